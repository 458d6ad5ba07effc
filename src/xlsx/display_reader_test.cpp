/*
 * Checks the workbook reader at two levels: single numbers passed through FormatCellNumber, and
 * whole packages opened with DisplayWorkbook and read back. The workbook tests write only the XML
 * of the first sheet, and package() wraps it with fixed names, shared strings and styles before
 * zipping it in memory. Cell indices in a sheet (t="s" values and s attributes) therefore depend
 * on the order of the lists inside package(). Results are compared as whole row lists, so a
 * dropped or added empty cell fails a test as surely as a wrong text.
 */
#include "xlsx/display_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/package/zip.hpp"

namespace sellbox::xlsx {
namespace {

using ::testing::ElementsAre;
using Rows = std::vector<std::vector<std::string>>;

// Covers the number path without any workbook: each case is a stored text, a format code and the
// text expected from them.
TEST(XlsxDisplayTest, NumbersShowThroughTheirFormat) {
  struct Case {
    const char* raw;
    const char* code;
    const char* want;
  };
  // The order of cases carries no meaning. The \? escapes in the two-digit fraction codes stand
  // for plain question marks; they keep the old trigraph for a backslash out of the source. Serial
  // 60 expects 1900-02-29, a day the calendar never had but the 1900 date system counts, so later
  // serials depend on it.
  const Case cases[] = {
      {"12", "General", "12"},
      {"0.30000000000000004", "General", "0.3"},
      {"1234.5", "#,##0", "1,235"},
      {"1234.5", "#,##0.00", "1,234.50"},
      {"1.005", "0.00", "1.01"},
      {"0.0099", "0.00", "0.01"},
      {"0.00004", "0.00", "0.00"},
      {"999.96", "0.0", "1000.0"},
      {"1500000", "#,##0,", "1,500"},
      {"0.256", "0%", "26%"},
      {"0.256", "0.00%", "25.60%"},
      {"-3.5", "0.0", "-3.5"},
      {"-3.5", "0.0;(0.0)", "(3.5)"},
      {"0", "0;-0;\"-\"", "-"},
      {"1.5", "0.##", "1.5"},
      {"12345", "0.00E+00", "1.23E+04"},
      {"1", "[$¥-804]#,##0.00", "¥1.00"},
      {"7", "0\"件\"", "7件"},
      {"45306", "yyyy/m/d", "2024/1/15"},
      {"45306", "yyyy\"年\"m\"月\"d\"日\"", "2024年1月15日"},
      {"45306.5", "yyyy-mm-dd hh:mm:ss", "2024-01-15 12:00:00"},
      {"45306", "d-mmm-yy", "15-Jan-24"},
      {"0.75", "h:mm AM/PM", "6:00 PM"},
      {"60", "yyyy-mm-dd", "1900-02-29"},
      {"abc", "0.00", "abc"},
      {"42", "@", "42"},
      {"1.5", "# ?/?", "1 1/2"},
      {"0.75", "# ?/?", "3/4"},
      {"-2.25", "# ?/?", "-2 1/4"},
      {"3", "# ?/?", "3"},
      {"0", "# ?/?", "0"},
      {"0.333", "# ?/?", "1/3"},
      {"0.96", "# ?/?", "1"},
      {"3.14159", "# ?\?/?\?", "3 14/99"},
      {"0.3125", "# ?\?/?\?", "5/16"},
      {"1.5", "?/?", "3/2"},
      {"0.3", "# ?/4", "1/4"},
      {"2.5", "# ?/8", "2 4/8"},
      {"1.5", "0 ?/?\" kg\"", "1 1/2 kg"},
      // Elapsed parts count the whole duration (a value is days); the parts
      // after them stay in range.
      {"1.5", "[h]:mm:ss", "36:00:00"},     // 1.5 * 24 h
      {"1.5", "[hh]:mm", "36:00"},          // two letters pad to two digits at least
      {"0.0625", "[h]:mm", "1:30"},         // 0.0625 * 24 = 1.5 h
      {"1.25", "[h]", "30"},                // 1.25 * 24 h
      {"2.000011574", "[mm]:ss", "2880:01"},  // 2 * 1440 min, and 0.000011574 * 86400 = 1 s
      {"0.5", "[ss]", "43200"},             // 0.5 * 86400 s
      {"0.5", "[H]:MM", "12:00"},           // letters in either case
      // Each comma after the last digit placeholder divides by a thousand,
      // behind the decimals too; between integer digits it groups.
      {"12345678", "0.0,,\"M\"", "12.3M"},   // 12345678 / 10^6 = 12.345678
      {"1500000", "0.00,,\"M\"", "1.50M"},   // 1.5, two decimals kept
      {"12345678", "#,##0,", "12,346"},     // 12345.678 rounded, grouped
      {"1234567", "#,##0.0,,", "1.2"},      // 1.234567
      {"999", "0.0,", "1.0"},               // 0.999 rounds up
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed raw
  // text and code tell which case it was.
  for (const Case& c : cases) EXPECT_EQ(FormatCellNumber(c.raw, c.code), c.want) << c.raw << " " << c.code;
  // Serial 0 is the first day of the 1904 system, so this fails if the flag is not passed on to
  // the date conversion.
  EXPECT_EQ(FormatCellNumber("0", "yyyy-mm-dd", true), "1904-01-01");
  EXPECT_EQ(BuiltinNumberFormat(10), "0.00%");
  EXPECT_EQ(FormatCellNumber("1.25", BuiltinNumberFormat(12)), "1 1/4");
  // Id 13 allows two denominator digits; with the single digit of id 12 the nearest fraction to
  // 0.3125 would be 1/3.
  EXPECT_EQ(FormatCellNumber("0.3125", BuiltinNumberFormat(13)), "5/16");
  // The built-in dates share one convention, month before day.
  EXPECT_EQ(FormatCellNumber("45306", BuiltinNumberFormat(14)), "2024-01-15");
  // Half a day after serial 45306 is noon, so both the date and the time part of the one code are
  // exercised.
  EXPECT_EQ(FormatCellNumber("45306.5", BuiltinNumberFormat(22)), "1/15/24 12:00");
  EXPECT_EQ(FormatCellNumber("1.5", BuiltinNumberFormat(46)), "36:00:00");
  // An unknown id gives an empty code, not the word General; FormatCellNumber treats the empty
  // code as General.
  EXPECT_EQ(BuiltinNumberFormat(200), "");
}

// Builds the package in which `sheet1` becomes the sheet 商品. Shared strings are 0 名称, 1 Red
// (joined from two runs) and 2 " pad " with its spaces. Cell styles count within cellXfs alone:
// s="1" is a date, s="2" 0.00% and s="3" the custom 0.0. The entry in cellStyleXfs is there to
// catch a reader that counts it too, which would shift every style by one.
std::string package(const std::string& sheet1) {
  const std::vector<docs::ZipEntry> entries = {
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><sheets><sheet name=\"商品\" r:id=\"rId1\"/><sheet name=\"Other\" "
       "r:id=\"rId2\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Target=\"worksheets/sheet2.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", "<sst><si><t>名称</t></si><si><r><t>Re</t></r><r><t>d</t></r></si><si><t> pad </t></si></sst>"},
      {"xl/styles.xml",
       "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"0.0\"/></numFmts>"
       "<cellStyleXfs><xf numFmtId=\"10\"/></cellStyleXfs>"
       "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"10\"/><xf numFmtId=\"164\"/></cellXfs>"
       "</styleSheet>"},
      {"xl/worksheets/sheet1.xml", sheet1},
      {"xl/worksheets/sheet2.xml", "<worksheet><sheetData/></worksheet>"},
  };
  auto bytes = docs::writeZipArchive(entries);
  // A gtest ASSERT needs a function returning void, so a failed write is recorded here and the
  // test goes on to fail at its own ASSERT on Open.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(XlsxDisplayTest, RowsKeepTheirNumbersAndMergedRangesTheirFirstValue) {
  // Rows 2 and 5 are absent, B1 is skipped, E1 has no content and A6 holds an empty string, so
  // gaps inside the data and emptiness at its end are both present.
  const std::string sheet =
      "<worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>备注</t></is></c>"
      "<c r=\"D1\" t=\"s\"><v>2</v></c><c r=\"E1\"/></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>1</v></c><c r=\"B3\" s=\"1\"><v>45306</v></c>"
      "<c r=\"C3\" s=\"2\"><v>0.125</v></c><c r=\"D3\" s=\"3\"><v>2</v></c><c r=\"E3\" t=\"b\"><v>1</v></c>"
      "<c r=\"F3\" t=\"str\"><f>A3</f><v>Red</v></c></row>"
      "<row r=\"4\"><c r=\"B4\"><v>7</v></c></row>"
      "<row r=\"6\"><c r=\"A6\" t=\"inlineStr\"><is><t></t></is></c></row>"
      "</sheetData><mergeCells><mergeCell ref=\"A3:A5\"/><mergeCell ref=\"B1\"/><mergeCell ref=\"C9:D9\"/>"
      "</mergeCells></worksheet>";
  auto wb = DisplayWorkbook::Open(package(sheet));
  ASSERT_TRUE(wb.has_value()) << wb.error().Text();
  EXPECT_THAT(wb->SheetNames(), ElementsAre("商品", "Other"));

  auto rows = wb->Rows("商品");
  ASSERT_TRUE(rows.has_value());
  // Row 2 stays as an empty list to keep row 3 at index 2, and B1 stays as "" to keep C1 in its
  // column. E1 and the whole of row 6 vanish because nothing after them has text.
  EXPECT_EQ(*rows, (Rows{{"名称", "", "备注", " pad "}, {}, {"Red", "2024-01-15", "12.50%", "2.0", "TRUE", "Red"}, {"", "7"}}));

  auto merged = wb->MergedRanges("商品");
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0].Ref, "A3:A5");
  EXPECT_EQ((*merged)[0].Value, "Red");
  // B1 is a range of one cell that the sheet never writes, and C9 lies below the last row; both
  // ranges are still listed, with an empty value.
  EXPECT_EQ((*merged)[1].Value, "");
  EXPECT_EQ((*merged)[2].Value, "");

  auto empty = wb->Rows("Other");
  ASSERT_TRUE(empty.has_value());
  // A sheet without rows is a success with an empty list, unlike the two failed lookups below,
  // which differ from a real name by one space or by case.
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(wb->Rows("商品 ").has_value());
  EXPECT_FALSE(wb->Rows("other").has_value());
}

// A formula cell without a cached value shows its formula as the docs
// readers do, unless the reader asks for it as empty; a cached value always
// shows, whatever the formula.
TEST(XlsxDisplayTest, FormulaCellsWithoutACachedValueShowTheirFormula) {
  // D1 has an empty v element, which counts as no cached value, while C1 has a real one. B3 holds
  // a formula of blanks only.
  const std::string sheet =
      "<worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>10</v></c><c r=\"B1\"><f>A1*2</f></c>"
      "<c r=\"C1\" s=\"3\"><f>A1*3</f><v>30</v></c><c r=\"D1\"><f>_xlfn.CONCAT(A1,\"x\")</f><v></v></c>"
      "<c r=\"E1\" t=\"b\"><f>A1&gt;5</f></c></row>"
      // A shared group: its master and a member, the member with its own references.
      "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A3\" si=\"0\">B1+$A$1</f></c></row>"
      "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/></c><c r=\"B3\"><f>  </f></c></row>"
      "</sheetData><mergeCells><mergeCell ref=\"B1:B2\"/></mergeCells></worksheet>";
  auto wb = DisplayWorkbook::Open(package(sheet));
  ASSERT_TRUE(wb.has_value()) << wb.error().Text();

  auto shown = wb->Rows("商品");
  ASSERT_TRUE(shown.has_value());
  // The _xlfn. prefix is dropped and &gt; is decoded. A3 sits one row below its master, so B1
  // becomes B2 while $A$1 stays. The blank formula in B3 reads as empty and is trimmed from its
  // row.
  EXPECT_EQ(*shown, (Rows{{"10", "=A1*2", "30.0", "=CONCAT(A1,\"x\")", "=A1>5"}, {"=B1+$A$1"}, {"=B2+$A$1"}}));
  auto empty = wb->Rows("商品", FormulaWithoutValue::Empty);
  ASSERT_TRUE(empty.has_value());
  // B1 survives as "" only because C1 follows it; rows 2 and 3 hold nothing but uncached formulas
  // and disappear.
  EXPECT_EQ(*empty, (Rows{{"10", "", "30.0"}}));

  auto merged = wb->MergedRanges("商品");
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].Value, "=A1*2");
  auto mergedEmpty = wb->MergedRanges("商品", FormulaWithoutValue::Empty);
  ASSERT_TRUE(mergedEmpty.has_value());
  EXPECT_EQ((*mergedEmpty)[0].Value, "");
}

TEST(XlsxDisplayTest, BytesThatAreNoWorkbookFailToOpen) {
  EXPECT_FALSE(DisplayWorkbook::Open("not a zip").has_value());
  // A well-formed ZIP without a workbook part, so Open must fail on the contents here and not on
  // the archive format. The ASSERT below makes sure the archive itself was written.
  auto zipOnly = docs::writeZipArchive({{"readme.txt", "x"}});
  ASSERT_TRUE(zipOnly.has_value());
  EXPECT_FALSE(DisplayWorkbook::Open(*zipOnly).has_value());
}

}  // namespace
}  // namespace sellbox::xlsx
