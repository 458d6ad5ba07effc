// Pins the XLSX writer: cell text and numeric forms, escaping, widths, empty-column pruning, shared strings,
// byte-exact fixed parts and worksheets, a package written in order with no time inside (same sheets, same
// bytes), bad sheet lists refused before anything is written, no temporary left. readArchive reopens the zip.
#include "xlsx/sheet_config_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <sstream>

#include "docs/docs.hpp"

#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "ziplib/ziplib.hpp"

namespace sellbox::xlsx {
namespace {

using nlohmann::ordered_json;

// Spelled out again because the writer's constants are private to its source file. The expected
// bytes therefore do not follow a change made there by mistake.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Has no trailing slash, so the expected relationship types below add "/worksheet" and the like
// themselves.
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A Cell can itself be built from a braced list, which makes it a JSON array. Going through this
// helper makes each item one cell of the row.
std::vector<Cell> cells(std::initializer_list<Cell> list) { return std::vector<Cell>(list); }

// One table drives the value rules together, since a cell's text, its number mark and its
// emptiness must agree. The false row shows they are separate questions: its text is "false", it
// is no number, and yet it counts as empty.
TEST(XlsxValues, TextFormsAndNumericTest) {
  struct Case {
    Cell value;
    std::string text;
    bool numeric;
    bool empty;
  };
  const std::vector<Case> cases = {
      {Cell(), "", false, true},
      {Cell(true), "true", false, false},
      {Cell(false), "false", false, true},
      {Cell(3.0), "3", true, false},
      {Cell(0.1), "0.1", true, false},
      {Cell(1e20), "100000000000000000000", true, false},
      // Past 1e21 the positional digits would be hundreds of zeros.
      {Cell(1e21), "1e+21", true, false},
      {Cell(-1e308), "-1e+308", true, false},
      {Cell(1.7976931348623157e308), "1.7976931348623157e+308", true, false},
      {Cell(1.5e-7), "0.00000015", true, false},
      {Cell(-2.5), "-2.5", true, false},
      {Cell(std::int64_t{-42}), "-42", true, false},
      {jsonstrict::MakeNumberLiteral("12.50"), "12.50", true, false},
      {Cell("12"), "12", true, false},
      {Cell("-3.5"), "-3.5", true, false},
      {Cell(".5"), ".5", true, false},
      {Cell("5."), "5.", true, false},
      // A text stays text when the number would change it: leading zeros,
      // more than 15 significant digits, a sign of zero, a range a double
      // cannot hold.
      {Cell("007"), "007", false, false},
      {Cell("00.5"), "00.5", false, false},
      {Cell("0"), "0", true, false},
      {Cell("0.05"), "0.05", true, false},
      {Cell("-0"), "-0", false, false},
      {Cell("123456789012345"), "123456789012345", true, false},
      {Cell("1234567890123456"), "1234567890123456", false, false},
      {Cell("12345678901234.50"), "12345678901234.50", true, false},
      {Cell("1000000000000000000000"), "1000000000000000000000", true, false},
      {Cell("1e5"), "1e5", false, false},
      {Cell("+5"), "+5", false, false},
      {Cell("Inf"), "Inf", false, false},
      {Cell("0x10"), "0x10", false, false},
      {Cell(" 12"), " 12", false, false},
      {Cell("1,000"), "1,000", false, false},
      {Cell("12-15"), "12-15", false, false},
      {Cell("-"), "-", false, true},
      {Cell(" - "), " - ", false, true},
      {Cell("  "), "  ", false, true},
      {Cell("1.5e+06"), "1.5e+06", false, false},
      {ordered_json::parse(R"({"a":[1,"x"]})"), R"({"a":[1,"x"]})", false, false},
  };
  for (const Case& c : cases) {
    // Names the value in any failure, as all rows share the same expectations.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(toString(c.value), c.text);
    EXPECT_EQ(isNumeric(c.value), c.numeric);
    EXPECT_EQ(isEmpty(c.value), c.empty);
    // numericStr is checked only where isNumeric holds, which is the input it is meant for, and
    // there it must equal toString.
    if (c.numeric) {
      EXPECT_EQ(numericStr(c.value), c.text);
    }
  }
  // All three texts lie outside what a double can hold. The first is too large, the second too
  // small to differ from zero, and the third is too large although it has a single significant
  // digit, so counting digits alone would not refuse it.
  EXPECT_FALSE(isNumeric(Cell(std::string(400, '9'))));
  EXPECT_FALSE(isNumeric(Cell("0." + std::string(400, '0') + "1")));
  EXPECT_FALSE(isNumeric(Cell("1" + std::string(400, '0'))));
}

TEST(XlsxValues, EscapingReferencesAndWidths) {
  EXPECT_EQ(xmlEscape("a&<b>\"c'\n"), "a&amp;&lt;b&gt;&quot;c'\n");
  // Text that already looks escaped is escaped again, so a reader gets back the five characters
  // "&lt;" hidden in it and not a bare bracket.
  EXPECT_EQ(xmlEscape("&lt;"), "&amp;lt;");
  // The pairs sit on both sides of each change in length: 25 and 26 go from Z to AA, 701 and 702
  // from ZZ to AAA.
  for (auto [col, letters] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}}) {
    EXPECT_EQ(colLetter(col), letters);
  }
  EXPECT_EQ(cellRef(0, 0), "A1");
  EXPECT_EQ(cellRef(9, 27), "AB10");
  EXPECT_EQ(displayWidth("商品名"), 6u);
  EXPECT_EQ(displayWidth("a　（"), 5u);  // ideographic space, full-width parenthesis
  EXPECT_EQ(displayWidth("é"), 1u);
  // Neither byte can occur in valid UTF-8, so each counts as one place.
  EXPECT_EQ(displayWidth("\xff\xfe"), 2u);
}

// Column B holds null, a dash, a space and false, one of each kind of empty cell, and must go. C
// survives on "x" and "y" alone.
TEST(XlsxPrune, DropsColumnsWithOnlyEmptyCells) {
  SheetConfig s{"S", cells({"A", "B", "C"}),
                {cells({1.0, Cell(), "x"}), cells({2.0, "-"}), cells({Cell(), " ", "y", "extra"}),
                 cells({Cell(), false})}};
  pruneEmptyColumns(s);
  EXPECT_EQ(ordered_json(s.Headers), ordered_json::parse(R"(["A","C"])"));
  // The second row had no third cell and gets a null in its place, while "extra", which had no
  // header, is gone because the rows were rebuilt.
  EXPECT_EQ(ordered_json(s.Rows), ordered_json::parse(R"([[1.0,"x"],[2.0,null],[null,"y"],[null,null]])"));

  SheetConfig full{"S", cells({"A"}), {cells({"x", "beyond"})}};
  pruneEmptyColumns(full);
  EXPECT_EQ(full.Rows[0].size(), 2u);  // nothing pruned: extra cells stay

  // When every column is empty the headers vanish but the rows remain, each without cells, so the
  // row count is unchanged.
  SheetConfig none{"S", cells({"A", "B"}), {cells({"-", Cell()}), {}}};
  pruneEmptyColumns(none);
  EXPECT_TRUE(none.Headers.empty());
  ASSERT_EQ(none.Rows.size(), 2u);
  EXPECT_TRUE(none.Rows[0].empty());

  // With no data there is nothing to judge the columns by, and both headers stay.
  SheetConfig noRows{"S", cells({"A", "B"}), {}};
  pruneEmptyColumns(noRows);
  EXPECT_EQ(noRows.Headers.size(), 2u);
}

// The "x" in the second sheet's header is the one already met in the first sheet's row and gets no
// second entry, while " x" with its space is a different text. The number 5.0 enters as "5".
TEST(XlsxParts, SharedStringsKeepFirstPlaceAcrossSheets) {
  std::vector<SheetConfig> sheets = {{"One", cells({"h", 5.0}), {cells({"x", Cell(), 2.0})}},
                                     {"Two", cells({"x"}), {cells({" x", "a<b"})}}};
  const SharedStrings ss = buildSharedStrings(sheets);
  // A null is no cell, so no string.
  EXPECT_EQ(ss.texts, (std::vector<std::string>{"h", "5", "x", "2", " x", "a<b"}));
  EXPECT_EQ(buildSharedStringsXML(ss),
            kDecl + "<sst xmlns=\"" + kMain +
                "\" count=\"6\" uniqueCount=\"6\"><si><t>h</t></si><si><t>5</t></si><si><t>x</t></si>"
                "<si><t>2</t></si><si><t xml:space=\"preserve\"> x</t></si>"
                "<si><t>a&lt;b</t></si></sst>");
  // Only a space at either end asks for preservation, so the tab here must not set it.
  SharedStrings tab;
  tab.add("x\t");
  EXPECT_EQ(buildSharedStringsXML(tab).find("preserve"), std::string::npos);
  // What XML cannot carry goes in the workbook's _xHHHH_ escape; a text
  // that looks like one keeps its underscore.
  SharedStrings controls;
  // The literal is split after \x0B because a hex escape takes every hex digit that follows, and
  // the "b" would become part of it. The last three bytes are U+FFFF in UTF-8.
  controls.add("a\x0B" "b\x01\n_x0041_\xEF\xBF\xBF");
  EXPECT_NE(buildSharedStringsXML(controls).find("<si><t>a_x000B_b_x0001_\n_x005F_x0041__xFFFF_</t></si>"),
            std::string::npos);
  // Reading the escaped form back must give the original, including the text that only looked like
  // an escape.
  EXPECT_EQ(docs::unescapeOOXMLControls("a_x000B_b_x0001_\n_x005F_x0041__xFFFF_"), controls.texts.front());
}

// Compares whole parts, not fragments, because a moved attribute or a renumbered style would
// change the file while it still opened.
TEST(XlsxParts, FixedPartsAreByteExact) {
  EXPECT_EQ(buildStyles(),
            kDecl + "<styleSheet xmlns=\"" + kMain +
                "\"><fonts count=\"3\"><font><b/><color rgb=\"FF000000\"/><sz val=\"11\"/><name val=\"Calibri\"/>"
                "</font><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><sz val=\"11\"/><name "
                "val=\"Calibri\"/></font></fonts><fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill>"
                "<fill><patternFill patternType=\"gray125\"/></fill><fill><patternFill patternType=\"solid\">"
                "<fgColor rgb=\"FF4472C4\"/></patternFill></fill></fills><borders count=\"1\"><border><left "
                "style=\"thin\"/><right style=\"thin\"/><top style=\"thin\"/><bottom style=\"thin\"/><diagonal/>"
                "</border></borders><cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" "
                "borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\"/><xf numFmtId=\"0\" "
                "fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" "
                "borderId=\"0\" xfId=\"0\" applyAlignment=\"1\"><alignment wrapText=\"1\"/></xf></cellXfs>"
                "</styleSheet>");
  EXPECT_EQ(buildRels(),
            kDecl +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                "Id=\"rId1\" Type=\"" + kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  const std::string ws = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  EXPECT_EQ(buildContentTypes(2),
            kDecl +
                "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
                "Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/><Override "
                "PartName=\"/xl/sharedStrings.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ws +
                "\"/><Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"" + ws + "\"/></Types>");
  // Both names hold markup characters, to show that they are escaped inside the attribute.
  // buildWorkbook does not check names itself; generateXLSX does that earlier.
  std::vector<SheetConfig> sheets = {{"A&B", {}, {}}, {"<2>", {}, {}}};
  EXPECT_EQ(buildWorkbook(sheets), kDecl + "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                                           "\"><sheets><sheet name=\"A&amp;B\" sheetId=\"1\" r:id=\"rId1\"/><sheet "
                                           "name=\"&lt;2&gt;\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>");
  // With one sheet the worksheet takes rId1, so the shared strings must get rId2 and the styles
  // rId3.
  EXPECT_EQ(buildWorkbookRels(1),
            kDecl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"" + kRel +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
                "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + kRel +
                "/styles\" Target=\"styles.xml\"/></Relationships>");
}

// Column A's longest text is 60 places, which with padding is 62 and is cut to 40. Column B's is
// "true" with 4, giving 6, raised to 10. The third cell of the last row has no header: it gets no
// width but is still written as C3, and as a number it shows its value 1 and not its position 5.
TEST(XlsxParts, WorksheetBytes) {
  std::vector<SheetConfig> sheets = {
      {"S", cells({"商品", "N"}), {cells({"007", true}), cells({std::string(60, 'x'), Cell(), 1.0})}, true}};
  const SharedStrings ss = buildSharedStrings(sheets);
  // 0 商品, 1 N, 2 007, 3 true, 4 60×x, 5 1; the null is no cell
  EXPECT_EQ(buildSheet(sheets[0], ss),
            kDecl + "<worksheet xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols><col min=\"1\" "
                "max=\"1\" width=\"40\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"10\" customWidth=\"1\"/>"
                "</cols><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\" s=\"0\"><v>0</v></c><c r=\"B1\" t=\"s\" "
                "s=\"0\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\" t=\"s\" s=\"2\"><v>2</v></c><c r=\"B2\" t=\"b\" s=\"2\">"
                "<v>1</v></c></row><row r=\"3\"><c r=\"A3\" t=\"s\" s=\"2\"><v>4</v></c>"
                "<c r=\"C3\"><v>1</v></c></row></sheetData></worksheet>");

  // Without headers there is neither a column list nor a row 1, yet the pane is still frozen and
  // the data begins at row 2. The empty second row leaves an empty row element.
  SheetConfig bare{"B", {}, {cells({"x"}), {}}};
  bare.FreezePanes = true;
  SharedStrings one = buildSharedStrings({bare});
  EXPECT_EQ(buildSheet(bare, one),
            kDecl + "<worksheet xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                "\"><sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><sheetData><row r=\"2\"><c "
                "r=\"A2\" t=\"s\" s=\"2\"><v>0</v></c></row><row r=\"3\"></row></sheetData></worksheet>");
}

// What the tests need to know of one archive entry. The extra field counts matter because such
// fields are where zip tools store further timestamps.
struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  int extraLocal = 0;
  int extraCentral = 0;
};

std::vector<Entry> readArchive(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // A function that returns a value cannot use the ASSERT macros, so the failure is recorded here
  // and an empty list is returned below.
  EXPECT_NE(za, nullptr);
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The buffer takes the uncompressed size up front, so the read below can fill it in one call.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    // The local header and the central directory keep separate extra fields, and one can be clean
    // while the other is not, so both are counted.
    e.extraLocal = zip_file_extra_fields_count(za, i, ZIP_FL_LOCAL);
    e.extraCentral = zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

TEST(XlsxGenerate, WritesThePackageInOrderAndPrunesInPlace) {
  strutil::ScopedTempDir dir;
  // Neither "new" nor "deeper" exists, so the call has to create the whole chain of directories.
  const std::string path = dir.str() + "/new/deeper/out.xlsx";
  std::vector<SheetConfig> sheets = {{"Data", cells({"A", "B"}), {cells({"x", "-"}), cells({"y"})}, true},
                                     {"Two", {}, {}}};
  ASSERT_TRUE(generateXLSX(sheets, path).has_value());
  // Column B holds only a dash and a missing cell, so it is pruned in the caller's own sheet.
  EXPECT_EQ(sheets[0].Headers.size(), 1u);
  EXPECT_EQ(sheets[0].Rows[0].size(), 1u);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves just the permission bits, dropping the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const auto entries = readArchive(path);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.extraLocal, 0) << e.name;
    // The archive's date has no time zone and libzip reads it as local time, so it is turned back
    // with the local zone to get the stored fields. The expected value is midnight on 1 January
    // 1980, the earliest date the format can hold; tm_year counts from 1900 and tm_mon from zero.
    std::tm tm{};
    ::localtime_r(&e.mtime, &tm);
    EXPECT_EQ(std::make_tuple(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
              std::make_tuple(80, 0, 1, 0, 0, 0))
        << e.name;
    EXPECT_EQ(e.extraCentral, 0) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/sharedStrings.xml",
                                             "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
  EXPECT_EQ(entries[4].data, buildStyles());
  // The sheets are already pruned by the call, so building them again gives the same columns. This
  // also holds the two buildSheet forms to the same bytes: the archive uses the prepared one, this
  // line the one that remaps positions.
  EXPECT_EQ(entries[6].data, buildSheet(sheets[0], buildSharedStrings(sheets)));

  // Two runs over the same sheets give the same bytes: no time inside.
  std::ifstream a(path, std::ios::binary);
  std::stringstream first;
  first << a.rdbuf();
  // A fresh list is needed because the first call pruned its own. The second run then starts from
  // the same unpruned input and writes over the same path.
  std::vector<SheetConfig> again = {{"Data", cells({"A", "B"}), {cells({"x", "-"}), cells({"y"})}, true},
                                    {"Two", {}, {}}};
  ASSERT_TRUE(generateXLSX(again, path).has_value());
  std::ifstream b(path, std::ios::binary);
  std::stringstream second;
  second << b.rdbuf();
  // The first content was read into memory before the second run replaced the file, so this
  // compares two separate writes.
  EXPECT_EQ(first.str(), second.str());
}

// The path lies in a directory that does not exist yet, so its absence afterwards proves that each
// refusal came before anything was created.
TEST(XlsxGenerate, RefusesBadSheetListsBeforeWritingAnything) {
  strutil::ScopedTempDir dir;
  const std::string path = dir.str() + "/sub/out.xlsx";
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // Each message carries a zero-based sheet number. The name of 32 characters is one over the
  // limit, and "DATA" and "history" show that letter case makes no difference.
  const std::vector<Case> cases = {
      {{}, "sheets config must contain at least one sheet"},
      {{"a", "", "c"}, "sheet 1 missing name"},
      {{"a", "b", ""}, "sheet 2 missing name"},
      {{"ok", std::string(32, 'n')}, "sheet 1 name \"" + std::string(32, 'n') + "\" is longer than 31 characters"},
      {{"a/b"}, "sheet 0 name \"a/b\" contains one of []:*?/\\"},
      {{"Data", "x", "DATA"}, "sheet 2 name \"DATA\" repeats the name of sheet 0"},
      {{"Data", "history"}, "sheet 1 name \"history\" is reserved"},
  };
  for (const Case& c : cases) {
    std::vector<SheetConfig> sheets;
    for (const auto& n : c.names) sheets.push_back({n, {}, {}});
    auto r = generateXLSX(sheets, path);
    ASSERT_FALSE(r.has_value());
    // The structured error is fetched from the returned one so that message and reason can be
    // compared as separate fields.
    const errors::Error inner = r.error().FindError();
    const errors::Structured* s = inner.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Reason, "invalid_data");
    EXPECT_EQ(errors::ExitCode(r.error()), 30);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/sub"));
  // Both names must be accepted: one is exactly 31 characters, the other is longer than 31 bytes
  // in UTF-8 but not in characters, so the limit has to count characters.
  std::vector<SheetConfig> wide = {{std::string(31, 'w') , {}, {}}, {"商品名称很长很长很长很长很长很长很长很长很长很长很长很长", {}, {}}};
  EXPECT_TRUE(generateXLSX(wide, path).has_value());
}

TEST(XlsxGenerate, AFailedWriteLeavesNoTemporary) {
  strutil::ScopedTempDir dir;
  // A directory in the way: the rename over it fails whoever runs the test.
  const std::string path = dir.str() + "/out.xlsx";
  // The inner directory makes the target non-empty, which a rename cannot replace even with full
  // privileges.
  std::filesystem::create_directories(path + "/inside");
  std::vector<SheetConfig> sheets = {{"S", {}, {}}};
  auto r = generateXLSX(sheets, path);
  ASSERT_FALSE(r.has_value());
  const errors::Error inner = r.error().FindError();
  const errors::Structured* s = inner.Self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "write_output_failed");
  EXPECT_EQ(errors::ExitCode(r.error()), 70);
  // Only the start is compared, since the system's own explanation follows in the brackets and can
  // differ between platforms.
  EXPECT_TRUE(s->Message.starts_with("writing XLSX output failed: " + path + " (")) << s->Message;
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  // The blocking directory is the one entry allowed. A temporary file left beside it would make
  // the count two.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Keys differ in case, an unknown key is present, a row is null and one sheet has two names. None
// of these is an error: the null becomes an empty row, so two rows are counted, and the later name
// "c" wins.
TEST(XlsxDecode, LenientConfig) {
  auto c = decodeXLSXConfig(R"({"Sheets":[{"NAME":"a","headers":["h",1],"rows":[[1,"x"],null],
      "Freeze_Panes":true,"extra":{}},{"name":"b","name":"c"}]})");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(c->Sheets.size(), 2u);
  EXPECT_EQ(c->Sheets[0].Name, "a");
  EXPECT_TRUE(c->Sheets[0].FreezePanes);
  // An integer keeps its digits, as a plan's number does.
  EXPECT_TRUE(c->Sheets[0].Headers[1].is_number_integer());
  // Every other number reads as a double, whatever its literal.
  auto n = decodeXLSXConfig(R"({"sheets":[{"name":"a","rows":[[1e+20,0.10000000000000001,123456789012345678901234]]}]})");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  for (const Cell& v : n->Sheets[0].Rows[0]) EXPECT_TRUE(v.is_number_float()) << v.dump();
  // The exponent form is gone: the double prints in positional digits, as cell text does below
  // 1e21.
  EXPECT_EQ(numericStr(n->Sheets[0].Rows[0][0]), "100000000000000000000");
  EXPECT_EQ(c->Sheets[0].Rows.size(), 2u);
  EXPECT_EQ(c->Sheets[1].Name, "c");
  EXPECT_TRUE(decodeXLSXConfig("null")->Sheets.empty());
  // Covers wrong types at each level, from the top value down to a single row, and then text that
  // ends early or goes on after the object.
  for (const char* bad : {R"({"sheets":[{"rows":"x"}]})", R"({"sheets":{}})", R"({"sheets":[{"name":1}]})",
                          R"({"sheets":[{"rows":[1]}]})", "[1]", "{", R"({"sheets":[]} x)"}) {
    EXPECT_FALSE(decodeXLSXConfig(bad).has_value()) << bad;
  }
  EXPECT_EQ(decodeXLSXConfig(R"({"sheets":[{"rows":"x"}]})").error().Text(),
            "cannot decode string into field sheets[0].rows (want array)");
}

}  // namespace
}  // namespace sellbox::xlsx
