/*
 * Builds small workbook packages in memory, runs them through applyXLSX and reads single entries
 * back out of the resulting zip. The checks compare XML substrings, so they cover what is written
 * to the package as well as how references are computed. One test puts a row inside a shared
 * formula group and follows the cells, link, defined name and calculation chain; the other puts
 * columns and rows around a table. Both tests assert that an edit succeeded before reading its
 * output.
 */
#include "docs/workbook/sheet_refs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/docs.hpp"
#include "docs/test_support.hpp"
#include "docs/package/zip.hpp"

namespace sellbox::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An entry that can't be read comes back as "<absent>", which lets a test assert with a plain
// comparison that a part was dropped.
std::string entry(const std::string& pkg, const std::string& name) {
  auto zip = ZipArchive::Open(pkg);
  return readZipEntry(*zip, name).value_or("<absent>");
}

TEST(SheetRefsPackageTest, InsertionsUnshareFormulasAndDropTheCalculationChain) {
  const std::string pkg = testing::makeZip({
      {"[Content_Types].xml",
       "<Types><Override PartName=\"/xl/calcChain.xml\" ContentType=\"c\"/><Default Extension=\"xml\"/></Types>"},
      {"xl/workbook.xml",
       "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets><definedNames><definedName name=\"n\">"
       "S!$A$2:$A$4</definedName></definedNames><calcPr calcId=\"1\"/></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId9\" "
       "Target=\"calcChain.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" ref=\"B2:B4\" si=\"0\">A1*2</f><v>2</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
       "<row r=\"4\"><c r=\"A4\"><v>4</v></c><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>"
       "</sheetData><hyperlinks><hyperlink ref=\"A4\" location=\"S!A4\"/></hyperlinks></worksheet>"},
      {"xl/calcChain.xml", "<calcChain><c r=\"B2\" i=\"1\"/></calcChain>"},
  });
  // Row 3 falls inside the shared group B2:B4, whose text is stored only in B2. B3 stands for A2*2
  // and B4 for A3*2. After the move B3 sits two rows below B2 but its reference still lies one row
  // below A1, so a shared text could no longer produce it and each member needs its own.
  ApplyOperation ins;
  ins.Op = "insert_row";
  ins.Row = 3;
  ins.Rows = {{"9"}};
  const auto out = applyXLSX(pkg, {ins});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  const std::string sheet = entry(*out, "xl/worksheets/sheet1.xml");
  // Each member keeps the cell it read: B3 (now B4) still reads A2, B4 (now
  // B5) reads A3 where it went.
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B2\"><f>A1*2</f>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B4\"><f>A2*2</f>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B5\"><f>A4*2</f>"));
  // Two separate steps meet here: the location is rewritten as a reference by the package walk,
  // the ref as an area of the edited sheet.
  EXPECT_THAT(sheet, HasSubstr("<hyperlink ref=\"A5\" location=\"S!A5\"/>"));
  // The part, its content type override and its relationship have to go together, or the package
  // would name an entry it doesn't hold.
  EXPECT_EQ(entry(*out, "xl/calcChain.xml"), "<absent>");
  EXPECT_THAT(entry(*out, "[Content_Types].xml"), Not(HasSubstr("calcChain")));
  EXPECT_THAT(entry(*out, "xl/_rels/workbook.xml.rels"), Not(HasSubstr("calcChain")));
  const std::string wb = entry(*out, "xl/workbook.xml");
  // Row 2 lies above the insertion and stays, row 4 becomes 5, so the range grows.
  EXPECT_THAT(wb, HasSubstr("S!$A$2:$A$5</definedName>"));
  EXPECT_THAT(wb, HasSubstr("<calcPr fullCalcOnLoad=\"1\" calcId=\"1\"/>"));
}

TEST(SheetRefsPackageTest, AColumnInsertedThroughATableIsRefused) {
  const std::string pkg = testing::makeZip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"B1\"><v>1</v></c></row></sheetData>"
                                   "</worksheet>"},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/relationships/table\" "
       "Target=\"../tables/table1.xml\"/></Relationships>"},
      {"xl/tables/table1.xml", "<table name=\"T\" ref=\"B1:C3\"><autoFilter ref=\"B1:C3\"/><tableColumns count=\"2\">"
                               "<tableColumn id=\"1\" name=\"a\"/><tableColumn id=\"2\" name=\"b\">"
                               "<calculatedColumnFormula>B2*2</calculatedColumnFormula></tableColumn></tableColumns>"
                               "</table>"},
  });
  // The table spans columns 2 to 3 and C is 3: past the first column and not past the last, hence
  // refused.
  ApplyOperation col;
  col.Op = "add_column";
  col.Column = "C";
  col.Name = "x";
  EXPECT_EQ(applyXLSX(pkg, {col}).error().Message, "add_column refused: column C falls inside table T");
  // Column 1 lies before the table, so both its edges move and its set of columns stays the same.
  col.Column = "A";
  const auto out = applyXLSX(pkg, {col});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  // The table's formulas read the cells of its own sheet, and move with them.
  EXPECT_THAT(entry(*out, "xl/tables/table1.xml"),
              HasSubstr("<table name=\"T\" ref=\"C1:D3\"><autoFilter ref=\"C1:D3\"/>"));
  EXPECT_THAT(entry(*out, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>C2*2<"));
  // Rows may go through a table: with the insertion at row 2, the header in row 1 stays and the
  // last row goes from 3 to 4.
  ApplyOperation rows;
  rows.Op = "insert_rows";
  rows.Row = 2;
  rows.Rows = {{"a"}};
  const auto grown = applyXLSX(pkg, {rows});
  ASSERT_TRUE(grown.has_value()) << grown.error().Message;
  EXPECT_THAT(entry(*grown, "xl/tables/table1.xml"), HasSubstr("ref=\"B1:C4\""));
  // B2 names no sheet, so it moves only because the walk treats the table's own sheet as its home.
  EXPECT_THAT(entry(*grown, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>B3*2<"));
}

}  // namespace
}  // namespace sellbox::docs
