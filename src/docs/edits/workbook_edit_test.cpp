// Workbook edits that would break the workbook are refused; a rename takes
// every reference to the sheet with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "docs/docs.hpp"
#include "docs/package/xml.hpp"
#include "docs/package/zip.hpp"
#include "docs/test_support.hpp"
#include "docs/workbook/sheet_refs.hpp"

namespace sellbox::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The archive has to open, because the result of Open is dereferenced without a check. An entry
// that isn't there comes back as the text <absent>, so a lookup of a dropped part can be compared
// like any other part, as the calculation chain test does.
std::string partOf(const std::string& pkg, const std::string& name) {
  auto zip = ZipArchive::Open(pkg);
  return readZipEntry(*zip, name).value_or("<absent>");
}

// Two sheets, "Data" and "My Sheet", with references to Data from every
// place a workbook keeps them.
std::string referencingBook() {
  // Near misses sit beside the real references: a string literal that spells Data!A1, a sheet
  // called Database, and DATA in capitals, which does mean the sheet. No relationship here names
  // the chart, table or pivot part, so a rename has to reach them without one.
  return testing::makeZip({
      {"xl/workbook.xml",
       "<workbook><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"My Sheet\" sheetId=\"2\" "
       "r:id=\"rId2\"/></sheets><definedNames><definedName name=\"Total\">Data!$D$2</definedName>"
       "<definedName name=\"Both\">'My Sheet'!$A$1+DATA!$A$1</definedName></definedNames></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Target=\"worksheets/sheet2.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><f>SUM(Data!A2:A6)&amp;\"Data!A1\"</f><v>0</v></c>"
       "<c r=\"B1\"><f>'My Sheet'!A1+Database!A1</f><v>0</v></c></row></sheetData>"
       "<hyperlinks><hyperlink ref=\"A1\" location=\"Data!A1\"/></hyperlinks></worksheet>"},
      {"xl/charts/chart1.xml", "<c:chartSpace><c:f>Data!$A$1:$A$3</c:f></c:chartSpace>"},
      {"xl/tables/table1.xml", "<table><tableColumn><calculatedColumnFormula>Data!A1*2</calculatedColumnFormula>"
                               "</tableColumn></table>"},
      {"xl/pivotCache/pivotCacheDefinition1.xml",
       "<pivotCacheDefinition><cacheSource><worksheetSource ref=\"A1:B3\" sheet=\"Data\"/></cacheSource>"
       "</pivotCacheDefinition>"},
      {"docProps/app.xml", "<Properties><vt:lpstr>Data</vt:lpstr><vt:lpstr>Data!Print_Area</vt:lpstr></Properties>"},
  });
}

// Sheet holds the name the sheet has now and Name the one it is to get, so swapping the arguments
// asks for the reverse rename.
ApplyOperation renameOp(const std::string& from, const std::string& to) {
  ApplyOperation op;
  op.Op = "rename_sheet";
  op.Sheet = from;
  op.Name = to;
  return op;
}

TEST(WorkbookEditTest, RenameMovesEveryReferenceToTheSheet) {
  // The new name has a space in it, which forces quotes wherever it stands in a formula but not
  // where it stands as a plain name. The expectations below depend on that difference.
  const auto out = applyXLSX(referencingBook(), {renameOp("Data", "Q1 Sales")});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  const std::string wb = partOf(*out, "xl/workbook.xml");
  // The sheet's name attribute takes the bare name, and sheetId stays 1: a rename changes what the
  // sheet is called, not its identity.
  EXPECT_THAT(wb, HasSubstr("<sheet name=\"Q1 Sales\" sheetId=\"1\""));
  EXPECT_THAT(wb, HasSubstr(">'Q1 Sales'!$D$2</definedName>"));
  // DATA matches Data because sheet names compare without regard to letter case. The other half of
  // the sum names a different sheet and keeps its own quotes.
  EXPECT_THAT(wb, HasSubstr(">'My Sheet'!$A$1+'Q1 Sales'!$A$1</definedName>"));
  // A string literal and another sheet whose name starts alike stay.
  const std::string sheet = partOf(*out, "xl/worksheets/sheet2.xml");
  // The formula is stored as XML text, so its & operator has to come out as &amp; again after the
  // rewrite.
  EXPECT_THAT(sheet, HasSubstr("<f>SUM('Q1 Sales'!A2:A6)&amp;\"Data!A1\"</f>"));
  EXPECT_THAT(sheet, HasSubstr("<f>'My Sheet'!A1+Database!A1</f>"));
  EXPECT_THAT(sheet, HasSubstr("location=\"'Q1 Sales'!A1\""));
  // The whole part is compared, not a fragment, so an edit that touched anything beyond the sheet
  // name would show up here.
  EXPECT_EQ(partOf(*out, "xl/charts/chart1.xml"), "<c:chartSpace><c:f>'Q1 Sales'!$A$1:$A$3</c:f></c:chartSpace>");
  // The sheet attribute of a pivot source holds a name, not a formula. Quotes in it would become
  // part of the name, so it is written bare.
  EXPECT_THAT(partOf(*out, "xl/pivotCache/pivotCacheDefinition1.xml"), HasSubstr("sheet=\"Q1 Sales\""));
  EXPECT_THAT(partOf(*out, "xl/tables/table1.xml"), HasSubstr(">'Q1 Sales'!A1*2</calculatedColumnFormula>"));
  // Both forms meet in one part: the title Data is a plain name and becomes Q1 Sales, while
  // Data!Print_Area is a reference and gets the quoted form.
  EXPECT_EQ(partOf(*out, "docProps/app.xml"),
            "<Properties><vt:lpstr>Q1 Sales</vt:lpstr><vt:lpstr>'Q1 Sales'!Print_Area</vt:lpstr></Properties>");
  // The quoted name moves too, and a plain new name is written bare.
  const auto back = applyXLSX(*out, {renameOp("My Sheet", "Summary")});
  ASSERT_TRUE(back.has_value()) << back.error().Message;
  // This second rename runs on the output of the first, so it also shows that an edited package
  // can be read and edited again.
  EXPECT_THAT(partOf(*back, "xl/worksheets/sheet2.xml"), HasSubstr("<f>Summary!A1+Database!A1</f>"));
}

// These cases call the rewriter directly, without a package, so a failure here points at formula
// scanning and quoting rather than at the walk over the parts.
TEST(WorkbookEditTest, FormulaSheetNamesAreRewrittenAsFormulasWriteThem) {
  struct Case {
    const char* formula;
    const char* from;
    const char* to;
    const char* want;
  };
  // Quotes are worked out afresh for the new name. Bob''s turns into a bare Ann, and Ann's needs
  // quotes with its apostrophe doubled. A1 and R2C3 are quoted because bare they would read as
  // cell addresses. A span of sheets shares one pair of quotes around both ends, as in 'Jan:Q 4'.
  // [1]Data belongs to another workbook, so it stays, as do #REF! and the string literal.
  const Case cases[] = {
      {"Data!A1+data!B2", "Data", "New", "New!A1+New!B2"},
      {"'Bob''s'!A1", "Bob's", "Ann", "Ann!A1"},
      {"Data!A1", "Data", "Ann's", "'Ann''s'!A1"},
      {"Data!A1", "Data", "A1", "'A1'!A1"},
      {"Data!A1", "Data", "R2C3", "'R2C3'!A1"},
      {"Data!A1", "Data", "数据", "'数据'!A1"},
      {"SUM(Jan:Data!A1)", "Data", "Q 4", "SUM('Jan:Q 4'!A1)"},
      {"SUM('Jan:Data'!A1)", "Jan", "Feb", "SUM(Feb:Data!A1)"},
      {"[1]Data!A1+#REF!+\"Data!A1\"", "Data", "X", "[1]Data!A1+#REF!+\"Data!A1\""},
      {"Data!Rate*2", "Data", "X", "X!Rate*2"},
      {"Data!A1:Data!B2", "Data", "Q 1", "'Q 1'!A1:'Q 1'!B2"},
  };
  for (const Case& c : cases) {
    // The formula is printed on failure because the loop otherwise gives no hint which row of the
    // table went wrong.
    EXPECT_EQ(renameSheetInFormula(c.formula, c.from, c.to).Text, c.want) << c.formula;
  }
  // Changed tells a caller that no reference matched, which the text alone would show only by
  // comparing it with the input.
  EXPECT_FALSE(renameSheetInFormula("Other!A1", "Data", "X").Changed);
}

TEST(WorkbookEditTest, EditsAWorkbookCannotHoldAreRefused) {
  // Only the kind is set, so these operations name no sheet. They still have to get as far as the
  // range checks, whose messages are expected below.
  auto op = [](const char* name) {
    ApplyOperation o;
    o.Op = name;
    return o;
  };
  ApplyOperation bigCell = op("set_cell");
  // XFE is column 16385: X is 24, F is 6 and E is 5, so 24*676 + 6*26 + 5. That is one past XFD,
  // the last column a sheet has.
  bigCell.Cell = "XFE1";
  bigCell.Value = "x";
  ApplyOperation lowCell = op("set_formula");
  // Row 1048577 is one past the last row, 1048576. The column is valid, so the refusal can come
  // only from the row.
  lowCell.Cell = "A1048577";
  lowCell.Formula = "1+1";
  ApplyOperation wideColumn = op("add_column");
  wideColumn.Column = "XFE";
  wideColumn.Name = "h";
  ApplyOperation wideRow = op("append_rows");
  // A single row of 16385 values reaches one column too far although no cell address is given. The
  // width of the data has to be checked, not just the addresses in the operation.
  wideRow.Rows = {std::vector<std::string>(16385, "v")};
  ApplyOperation pushed = op("insert_rows");
  // The first of the two rows would still fit at 1048576 and the second would land on 1048577. A
  // check of Row alone would let this through; the number of inserted rows counts too.
  pushed.Row = 1048576;
  pushed.Rows = {{"a"}, {"b"}};
  struct Case {
    // The expected error is the full message, so a change to its wording has to be made here as
    // well.
    ApplyOperation op;
    std::string error;
  };
  // The first case collides although the spelling differs, since my sheet and My Sheet are one
  // name to a workbook. The 32-character name is one over the limit of 31. The control character
  // is printed as \x01 in the message, so the error text itself stays readable.
  const Case cases[] = {
      {renameOp("Data", "my sheet"),
       "rename_sheet refused: sheet name \"my sheet\" is taken by sheet \"My Sheet\" (sheet names differ by more "
       "than letter case)"},
      {renameOp("Data", "Bad[name]"), "rename_sheet refused: sheet name \"Bad[name]\" contains one of []:*?/\\"},
      {renameOp("Data", "a/b"), "rename_sheet refused: sheet name \"a/b\" contains one of []:*?/\\"},
      {renameOp("Data", std::string(32, 'n')),
       "rename_sheet refused: sheet name \"" + std::string(32, 'n') + "\" is longer than 31 characters"},
      {renameOp("Data", "'quoted"), "rename_sheet refused: sheet name \"'quoted\" starts or ends with an apostrophe"},
      {renameOp("Data", "tab\x01"), "rename_sheet refused: sheet name \"tab\\x01\" contains a control character"},
      {bigCell, "set_cell refused: cell XFE1 lies beyond the sheet's last column XFD"},
      {lowCell, "set_formula refused: cell A1048577 lies beyond the sheet's last row 1048576"},
      {wideColumn, "add_column refused: the last column after the insertion lies beyond the sheet's last column XFD"},
      {wideRow, "append_rows refused: the last new row lies beyond the sheet's last column XFD"},
      {pushed, "insert_rows refused: the last row after the insertion lies beyond the sheet's last row 1048576"},
  };
  const std::string pkg = referencingBook();
  // Each case starts from the same untouched package, so no refusal depends on an earlier one.
  for (const Case& c : cases) {
    const auto out = applyXLSX(pkg, {c.op});
    // The assertion stops the test before error() is read on a result that holds a package
    // instead.
    ASSERT_FALSE(out.has_value()) << c.op.Op;
    EXPECT_EQ(out.error().Message, c.error);
  }
  // A sheet may take its own name in another letter case; 31 characters fit.
  EXPECT_TRUE(applyXLSX(pkg, {renameOp("Data", "DATA")}).has_value());
  // This is the other side of the limit tested above: 31 characters pass where 32 were refused.
  EXPECT_TRUE(applyXLSX(pkg, {renameOp("Data", std::string(31, 'n'))}).has_value());
  // The case table holds its own copy of this operation, so reusing it here changes none of the
  // cases. XFD1048576 is the very last cell of a sheet, valid in both directions.
  bigCell.Cell = "XFD1048576";
  EXPECT_TRUE(applyXLSX(pkg, {bigCell}).has_value());
}

TEST(WorkbookEditTest, CellTextsStayAsWritten) {
  const std::string pkg = referencingBook();
  ApplyOperation set;
  // No sheet is named, and the write is expected in sheet1.xml, the part of the workbook's first
  // sheet.
  set.Op = "set_cell";
  set.Cell = "C1";
  struct Case {
    const char* value;
    const char* cell;
  };
  // A value is stored as a number only if that keeps its text. 42 and -0.5 do; 007 would lose its
  // zeros, the phone number its plus sign and 1E3 its spelling. 12345678901234567 lies above 2^53,
  // so a double can't hold it exactly. XML 1.0 has no way to write a vertical tab, so it is stored
  // as _x000B_. The literal is split because the hex escape would otherwise take the b as another
  // digit.
  const Case cases[] = {
      {"42", "<c r=\"C1\"><v>42</v></c>"},
      {"-0.5", "<c r=\"C1\"><v>-0.5</v></c>"},
      {"007", "<c r=\"C1\" t=\"inlineStr\"><is><t>007</t></is></c>"},
      {"12345678901234567", "<c r=\"C1\" t=\"inlineStr\"><is><t>12345678901234567</t></is></c>"},
      {"+8613800138000", "<c r=\"C1\" t=\"inlineStr\"><is><t>+8613800138000</t></is></c>"},
      {"1E3", "<c r=\"C1\" t=\"inlineStr\"><is><t>1E3</t></is></c>"},
      {"a\x0B" "b", "<c r=\"C1\" t=\"inlineStr\"><is><t>a_x000B_b</t></is></c>"},
  };
  for (const Case& c : cases) {
    set.Value = c.value;
    const auto out = applyXLSX(pkg, {set});
    ASSERT_TRUE(out.has_value()) << out.error().Message;
    EXPECT_THAT(partOf(*out, "xl/worksheets/sheet1.xml"), HasSubstr(c.cell)) << c.value;
  }
}

TEST(WorkbookEditTest, ValidationReportsWhatAWorkbookCannotHold) {
  // Each fault is planted once and stands next to something valid. U and u collide by letter case,
  // only rId1 has a relationship, Gone points at #REF!, and Lost names a sheet Data that isn't in
  // the book. Fine and the formula in A1 name sheets that exist, quoted and bare, and must cause
  // no finding. The raw vertical tab makes the shared strings part invalid XML.
  const std::string pkg = testing::makeZip({
      {"xl/workbook.xml",
       "<workbook><sheets><sheet name=\"U\" r:id=\"rId1\"/><sheet name=\"u\" r:id=\"rId2\"/>"
       "<sheet name=\"Bad[name]\" r:id=\"rId3\"/></sheets><definedNames>"
       "<definedName name=\"Gone\">#REF!$A$1</definedName><definedName name=\"Lost\">Data!$D$2</definedName>"
       "<definedName name=\"Fine\">'u'!$A$1:$A$3</definedName></definedNames></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c><c r=\"A1\"><f>U!A2+'U'!A3</f></c></row>"
       "<row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row></sheetData></worksheet>"},
      {"xl/sharedStrings.xml", "<sst><si><t>a\x0B" "b</t></si></sst>"},
  });
  std::vector<ValidationIssue> findings;
  (void)validateXLSX(pkg, findings);
  std::vector<std::pair<std::string, std::string>> got;
  // Each finding is reduced to its type and one locating text: the cell if there is one, otherwise
  // the value. The missing sheet parts carry neither, which is why an empty string is expected for
  // them.
  for (const ValidationIssue& i : findings) got.emplace_back(i.Type, i.Cell.empty() ? i.Value : i.Cell);
  // ElementsAre also fixes the order: broken parts come first, then sheet names, missing sheet
  // parts, defined names and last the cells. A new check has to find its place in this order, and
  // an extra finding fails the test.
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, std::string>{"invalid_xml_part", "xl/sharedStrings.xml"},
                                          std::pair<std::string, std::string>{"duplicate_sheet_name", "u"},
                                          std::pair<std::string, std::string>{"invalid_sheet_name", "Bad[name]"},
                                          // u and Bad[name] have no relationship naming a part.
                                          std::pair<std::string, std::string>{"xlsx_sheet_part_missing", ""},
                                          std::pair<std::string, std::string>{"xlsx_sheet_part_missing", ""},
                                          std::pair<std::string, std::string>{"broken_defined_name", "Gone"},
                                          std::pair<std::string, std::string>{"broken_defined_name", "Lost"},
                                          std::pair<std::string, std::string>{"cell_out_of_range", "XFE1"},
                                          std::pair<std::string, std::string>{"cell_out_of_range", "A1048577"}));
}

TEST(WorkbookEditTest, ReadKeepsEveryColumnOfEveryRow) {
  // Row 1 has one cell and row 2 reaches column C with no B2. The table must be as wide as its
  // widest row, not as wide as its first.
  const std::string xlsx = testing::makeZip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Title</t></is></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>x_x000B_y</t></is></c></row>"
       "</sheetData></worksheet>"},
  });
  // The title row is padded to three columns and the gap at B2 stays an empty cell, so x keeps its
  // place under the third column. The stored _x000B_ is decoded to the control character on
  // reading, the reverse of what set_cell writes.
  EXPECT_EQ(ReadMarkdown("t.xlsx", xlsx).Markdown, "## Sheet: S\n\n| Title |  |  |\n| --- | --- | --- |\n| 1 |  | x\x0By |");
  // CSV input follows the same width rule: the one-field title line is widened to the three fields
  // of the line below it.
  EXPECT_EQ(ReadMarkdown("t.csv", "Title\na,b,c\n").Markdown, "| Title |  |  |\n| --- | --- | --- |\n| a | b | c |");
}

constexpr const char* kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The kind decides where the value goes: set_formula fills Formula and leaves Value unset, while
// any other kind fills Value. A test that wants a cached result beside a formula has to set Value
// itself.
ApplyOperation cellOp(const char* kind, const char* sheet, const char* cell, const char* value) {
  ApplyOperation o;
  o.Op = kind;
  o.Sheet = sheet;
  o.Cell = cell;
  (o.Op == "set_formula" ? o.Formula : o.Value) = value;
  return o;
}

// The ids run from rId1 and match the part numbers, so a workbook using this must give its sheets
// r:id values in the same order. For 2 sheets the result maps rId1 to sheet1.xml and rId2 to
// sheet2.xml.
std::string relsFor(int sheets) {
  std::string rels = "<Relationships>";
  for (int k = 1; k <= sheets; ++k) {
    rels += "<Relationship Id=\"rId" + std::to_string(k) + "\" Target=\"worksheets/sheet" + std::to_string(k) +
            ".xml\"/>";
  }
  return rels + "</Relationships>";
}

// Every sheet edit on a workbook whose parts carry a namespace prefix (x: on
// the workbook and the data sheet, s: on the sheet that reads it): the parts
// stay well-formed, new elements take the prefix, and prefixed formulas
// follow the sheet they read.
TEST(WorkbookEditTest, PrefixedPartsAreEditedByNamespace) {
  const std::string ns = kMainNS;
  // The two sheets use different prefixes for one namespace, so code that looked for a fixed
  // prefix, or carried the workbook's prefix over to each sheet, would fail on one of them.
  const std::string pkg = testing::makeZip({
      {"xl/workbook.xml",
       "<x:workbook xmlns:x=\"" + ns + "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships\"><x:sheets><x:sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/><x:sheet name=\"Sum\" "
       "sheetId=\"2\" r:id=\"rId2\"/></x:sheets><x:definedNames><x:definedName name=\"T\">Data!$A$1</x:definedName>"
       "</x:definedNames></x:workbook>"},
      {"xl/_rels/workbook.xml.rels", relsFor(2)},
      {"xl/worksheets/sheet1.xml",
       "<x:worksheet xmlns:x=\"" + ns + "\"><x:dimension ref=\"A1:B3\"/><x:sheetData><x:row r=\"1\"><x:c r=\"A1\">"
       "<x:v>1</x:v></x:c><x:c r=\"B1\"><x:v>2</x:v></x:c></x:row><x:row r=\"2\"><x:c r=\"A2\"><x:v>3</x:v></x:c>"
       "</x:row><x:row r=\"3\"><x:c r=\"A3\"><x:f>SUM(A1:A2)</x:f><x:v>4</x:v></x:c></x:row></x:sheetData>"
       "<x:mergeCells count=\"1\"><x:mergeCell ref=\"A5:B5\"/></x:mergeCells></x:worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<s:worksheet xmlns:s=\"" + ns + "\"><s:sheetData><s:row r=\"1\"><s:c r=\"A1\"><s:f>Data!A1+SUM(Data!A1:A3)"
       "</s:f><s:v>5</s:v></s:c></s:row></s:sheetData></s:worksheet>"},
  });
  ApplyOperation insert;
  insert.Op = "insert_rows";
  insert.Sheet = "Data";
  insert.Row = 2;
  insert.Rows = {{"7"}};
  // The copy keeps Row at 2, but the appended row is expected as row 4, after the last row in use.
  // append_rows takes its place from the data, not from Row.
  ApplyOperation append = insert;
  append.Op = "append_rows";
  ApplyOperation column;
  column.Op = "add_column";
  column.Sheet = "Data";
  column.Column = "A";
  column.Name = "h";
  struct Case {
    ApplyOperation op;
    std::vector<std::pair<std::string, std::string>> want;  // part, text it holds
  };
  // The set_formula case drops the leading = and widens the dimension from A1:B3 to A1:C3.
  // Inserting at row 2 moves the formula from A3 to A4 and stretches its range from A1:A2 to
  // A1:A3, because the new row falls inside it; the other sheet's A1:A3 becomes A1:A4 the same
  // way. Inserting column A shifts each reference to A over to B without widening it. The workbook
  // has no calcPr, so one is added with the x: prefix.
  const Case cases[] = {
      {cellOp("set_cell", "Data", "B2", "x"),
       {{"xl/worksheets/sheet1.xml", "<x:row r=\"2\"><x:c r=\"A2\"><x:v>3</x:v></x:c><x:c r=\"B2\" t=\"inlineStr\">"
                                     "<x:is><x:t>x</x:t></x:is></x:c></x:row>"}}},
      {cellOp("set_formula", "Data", "C1", "=A1*2"),
       {{"xl/worksheets/sheet1.xml", "<x:c r=\"C1\"><x:f>A1*2</x:f></x:c></x:row>"},
        {"xl/worksheets/sheet1.xml", "<x:dimension ref=\"A1:C3\"/>"}}},
      {insert,
       {{"xl/worksheets/sheet1.xml", "<x:row r=\"2\"><x:c r=\"A2\"><x:v>7</x:v></x:c></x:row><x:row r=\"3\">"},
        {"xl/worksheets/sheet1.xml", "<x:c r=\"A4\"><x:f>SUM(A1:A3)</x:f>"},
        {"xl/worksheets/sheet1.xml", "<x:mergeCell ref=\"A6:B6\"/>"},
        {"xl/worksheets/sheet2.xml", "<s:f>Data!A1+SUM(Data!A1:A4)</s:f>"},
        {"xl/workbook.xml", "</x:definedNames><x:calcPr fullCalcOnLoad=\"1\"/></x:workbook>"}}},
      {append, {{"xl/worksheets/sheet1.xml", "<x:row r=\"4\"><x:c r=\"A4\"><x:v>7</x:v></x:c></x:row></x:sheetData>"}}},
      {column,
       {{"xl/worksheets/sheet1.xml", "<x:c r=\"B3\"><x:f>SUM(B1:B2)</x:f>"},
        {"xl/worksheets/sheet1.xml", "<x:mergeCell ref=\"B5:C5\"/>"},
        {"xl/worksheets/sheet2.xml", "<s:f>Data!B1+SUM(Data!B1:B3)</s:f>"},
        {"xl/workbook.xml", ">Data!$B$1</x:definedName>"}}},
      {renameOp("Data", "Sales"),
       {{"xl/workbook.xml", "<x:sheet name=\"Sales\" sheetId=\"1\""},
        {"xl/workbook.xml", ">Sales!$A$1</x:definedName>"},
        {"xl/worksheets/sheet2.xml", "<s:f>Sales!A1+SUM(Sales!A1:A3)</s:f>"}}},
  };
  for (const Case& c : cases) {
    const auto out = applyXLSX(pkg, {c.op});
    ASSERT_TRUE(out.has_value()) << c.op.Op << ": " << out.error().Message;
    // A part may be listed more than once for a case, each time with another fragment it must
    // hold.
    for (const auto& [part, text] : c.want) EXPECT_THAT(partOf(*out, part), HasSubstr(text)) << c.op.Op << " " << part;
    // Well-formed, one root and nothing after it.
    const std::pair<const char*, const char*> roots[] = {{"xl/workbook.xml", "</x:workbook>"},
                                                         {"xl/worksheets/sheet1.xml", "</x:worksheet>"},
                                                         {"xl/worksheets/sheet2.xml", "</s:worksheet>"}};
    // The parts the edit should not have touched are checked too, since a rewrite may pass through
    // them while following references.
    for (const auto& [part, end] : roots) {
      const std::string xml = partOf(*out, part);
      std::string fault;
      // The walk is used only for its verdict here; the fault text says what broke if the markup
      // is not well-formed.
      EXPECT_TRUE(walkXML(xml, {}, &fault)) << c.op.Op << " " << part << ": " << fault;
      // The first match of the closing root tag must also be the end of the text. That rules out a
      // second root as well as markup appended after the root was closed.
      EXPECT_TRUE(xml.ends_with(end) && xml.find(end) == xml.size() - std::strlen(end)) << c.op.Op << " " << xml;
    }
  }
}

// A worksheet "S" (sheet1) with the given sheet data and what follows it.
std::string sheetBook(const std::string& data, const std::string& after = "",
                      std::vector<std::pair<std::string, std::string>> more = {}) {
  // The second sheet, R, always reads the tables Stock and Other by column name. Tests that define
  // no such table can ignore it; the header test adds Stock and uses these formulas to see which
  // references follow.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/><sheet name=\"R\" r:id=\"rId2\"/>"
                          "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", relsFor(2)},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + data + "</sheetData>" + after + "</worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><f>SUM(Stock[Qty])+Stock[[#This Row],[Qty]]+Other[Qty]</f>"
       "</c></row></sheetData></worksheet>"},
  };
  parts.insert(parts.end(), more.begin(), more.end());
  return testing::makeZip(parts);
}

// Overwriting any cell of a shared formula leaves every other cell of the
// group its own formula, the master's moved by its distance.
TEST(WorkbookEditTest, SharedFormulaGroupsKeepTheirMembersFormulas) {
  // Only B1 carries the formula text and the range B1:B4. B2 to B4 hold nothing but the group
  // index 0, so once B1 is overwritten their formulas exist nowhere unless they were written out
  // first.
  std::string data;
  for (int r = 1; r <= 4; ++r) {
    const std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\">" +
            (r == 1 ? "<f t=\"shared\" ref=\"B1:B4\" si=\"0\">A1*2</f>" : "<f t=\"shared\" si=\"0\"/>") + "<v>" +
            std::to_string(2 * r) + "</v></c></row>";
  }
  const std::string pkg = sheetBook(data);
  struct Case {
    ApplyOperation op;
    std::vector<std::string> want;
  };
  // B3 lies two rows below the master, so A1*2 becomes A3*2 there. When the master gets a new
  // formula, the others still follow the old one. B2 keeps its cached 4 because it reads A2, which
  // the write to B1 doesn't change.
  const Case cases[] = {
      {cellOp("set_cell", "S", "B1", "5"),
       {"<c r=\"B1\"><v>5</v></c>", "<c r=\"B2\"><f>A2*2</f><v>4</v>", "<c r=\"B4\"><f>A4*2</f>"}},
      {cellOp("set_formula", "S", "B1", "A1+1"), {"<c r=\"B1\"><f>A1+1</f></c>", "<c r=\"B3\"><f>A3*2</f>"}},
      {cellOp("set_cell", "S", "B3", "x"),
       {"<c r=\"B1\"><f>A1*2</f>", "<c r=\"B2\"><f>A2*2</f>", "<c r=\"B3\" t=\"inlineStr\">", "<c r=\"B4\"><f>A4*2</f>"}},
  };
  for (const Case& c : cases) {
    const auto out = applyXLSX(pkg, {c.op});
    ASSERT_TRUE(out.has_value()) << out.error().Message;
    const std::string sheet = partOf(*out, "xl/worksheets/sheet1.xml");
    for (const std::string& w : c.want) EXPECT_THAT(sheet, HasSubstr(w)) << c.op.Cell;
    // The group is dissolved as a whole, even when only a member such as B3 was overwritten. A
    // leftover shared marker would point at a group with no master or with a wrong range.
    EXPECT_THAT(sheet, Not(HasSubstr("shared"))) << c.op.Cell;
  }
}

// An array formula's other cells and a merged range's hidden cells refuse a
// write by name, with the operation's number; a table header's new text
// renames its column and the structured references to it.
TEST(WorkbookEditTest, CellsOwnedByAStructureAreCarriedThroughOrRefused) {
  // C2 has a style and a cached result but no formula of its own; only the range C1:C3 on C1 shows
  // that it belongs to the array. Row 8 holds the header cells of the table defined below.
  const std::string data =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><f t=\"array\" ref=\"C1:C3\">A1:A3*2</f><v>2</v></c></row>"
      "<row r=\"2\"><c r=\"C2\" s=\"3\"><v>4</v></c></row><row r=\"3\"><c r=\"C3\"><v>6</v></c></row>"
      "<row r=\"8\"><c r=\"A8\" t=\"inlineStr\"><is><t>Item</t></is></c><c r=\"B8\" t=\"inlineStr\"><is><t>Qty</t>"
      "</is></c></row>";
  // The table has both a name, Table1, and a displayName, Stock. Formulas and the expected
  // messages use Stock. The sheet reaches its table through its own relationships part, whose
  // target is relative to the worksheets folder.
  const std::string pkg = sheetBook(
      data, "<mergeCells count=\"1\"><mergeCell ref=\"A5:B6\"/></mergeCells>",
      {{"xl/worksheets/_rels/sheet1.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/relationships/table\" "
        "Target=\"../tables/table1.xml\"/></Relationships>"},
       {"xl/tables/table1.xml",
        "<table name=\"Table1\" displayName=\"Stock\" ref=\"A8:B10\"><autoFilter ref=\"A8:B10\"/><tableColumns "
        "count=\"2\"><tableColumn id=\"1\" name=\"Item\"/><tableColumn id=\"2\" name=\"Qty\"/></tableColumns></table>"}});
  struct Refused {
    // A case holds a whole plan rather than one operation, so that the operation number in the
    // message can be tested with a first step that succeeds.
    std::vector<ApplyOperation> ops;
    std::string error;
  };
  const std::string emptied =
      "starts the array formula C1:C3, whose other cells a write of this cell alone would empty; rewrite the array as a "
      "whole with set_formula and its new formula in braces ({=...})";
  // Writing A5 is allowed because it is the visible first cell of the merged range, so the plan
  // fails only at operation 2, on the hidden B6. The header item is refused because it equals Item
  // apart from letter case, and a lone space counts as no name at all.
  std::vector<Refused> refused = {
      {{cellOp("set_cell", "S", "C1", "9")}, "docs apply plan operation 1 (set_cell): cell C1 " + emptied},
      {{cellOp("set_formula", "S", "C1", "A1*5")}, "docs apply plan operation 1 (set_formula): cell C1 " + emptied},
      {{cellOp("set_formula", "S", "A1", "{=B1:B3}")},
       "docs apply plan operation 1 (set_formula): cell A1 starts no array formula; a formula in braces ({=...}) "
       "rewrites the array formula of the cell it starts"},
      {{cellOp("set_cell", "S", "C2", "9")},
       "docs apply plan operation 1 (set_cell): cell C2 lies inside the array formula C1:C3 of cell C1; an array formula is "
       "changed as a whole, from its first cell"},
      {{cellOp("set_cell", "S", "A5", "top"), cellOp("set_formula", "S", "B6", "1")},
       "docs apply plan operation 2 (set_formula): cell B6 is hidden under the merged range A5:B6; write its first cell A5 "
       "instead"},
      {{cellOp("set_formula", "S", "A8", "1")},
       "docs apply plan operation 1 (set_formula): cell A8 is a header of table Stock, which holds a column name, not a "
       "formula"},
      {{cellOp("set_cell", "S", "B8", "item")},
       "docs apply plan operation 1 (set_cell): cell B8 is a header of table Stock, which has a column named \"item\" already"},
      {{cellOp("set_cell", "S", "B8", " ")},
       "docs apply plan operation 1 (set_cell): cell B8 is a header of table Stock, whose columns need a name"},
  };
  ApplyOperation through;
  through.Op = "insert_rows";
  through.Sheet = "S";
  // Row 2 would split the array over C1:C3. Inserting at row 1 would move it whole, so what
  // matters is whether the row falls behind the array's first cell.
  through.Row = 2;
  through.Rows = {{"x"}};
  refused.push_back({{through}, "docs apply plan operation 1 (insert_rows): row 2 falls inside the array formula C1:C3 of "
                                "cell C1, which changes only as a whole"});
  for (const Refused& c : refused) {
    const auto out = applyXLSX(pkg, c.ops);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().Message, c.error);
  }
  // The array's first cell takes a new array formula over the same range; the
  // results the old one left go with it.
  const auto array = applyXLSX(pkg, {cellOp("set_formula", "S", "C1", "{=A1:A3*5}")});
  ASSERT_TRUE(array.has_value()) << array.error().Message;
  // The braces mark the request as an array formula and are not stored. C2 loses its old result
  // but keeps style 3, and C3 stays as an empty cell, so no number from the former formula is left
  // in the range.
  EXPECT_THAT(partOf(*array, "xl/worksheets/sheet1.xml"),
              HasSubstr("<c r=\"C1\"><f t=\"array\" ref=\"C1:C3\">A1:A3*5</f></c></row><row r=\"2\"><c r=\"C2\" "
                        "s=\"3\"/></row><row r=\"3\"><c r=\"C3\"/></row>"));
  // The text 2026 would become a number in an ordinary cell, as 42 does. In a header it must stay
  // text, because it has to equal the column name in the table part.
  const auto header = applyXLSX(pkg, {cellOp("set_cell", "S", "B8", "2026")});
  ASSERT_TRUE(header.has_value()) << header.error().Message;
  // The column keeps id 2 and changes only its name, in step with the cell.
  EXPECT_THAT(partOf(*header, "xl/tables/table1.xml"), HasSubstr("<tableColumn id=\"2\" name=\"2026\"/>"));
  EXPECT_THAT(partOf(*header, "xl/worksheets/sheet1.xml"),
              HasSubstr("<c r=\"B8\" t=\"inlineStr\"><is><t>2026</t></is></c>"));
  // Both the simple and the nested form of the reference follow the new name. Other also has a
  // column Qty, but it is a different table and stays.
  EXPECT_THAT(partOf(*header, "xl/worksheets/sheet2.xml"),
              HasSubstr("<f>SUM(Stock[2026])+Stock[[#This Row],[2026]]+Other[Qty]</f>"));
}

TEST(WorkbookEditTest, StructuredReferencesFollowARenamedColumn) {
  struct Case {
    const char* formula;
    const char* want;
  };
  // Table and column match without regard to letter case, and the table name keeps the spelling it
  // had. The # in the new name is special inside brackets, so it is written as '#. The text in
  // quotation marks, the table Stocks, the sheet 'Stock' and the column Qty 2 only resemble the
  // target and must not change.
  const Case cases[] = {
      {"SUM(stock[QTY])", "SUM(stock[Units '#])"},
      {"Stock[@Qty]*2", "Stock[@Units '#]*2"},
      {"Stock[[#Headers],[Qty]]&\"Stock[Qty]\"", "Stock[[#Headers],[Units '#]]&\"Stock[Qty]\""},
      {"SUM(Stock[[Item]:[Qty]])+Stocks[Qty]", "SUM(Stock[[Item]:[Units '#]])+Stocks[Qty]"},
      {"'Stock'!A1+Stock[Qty 2]", "'Stock'!A1+Stock[Qty 2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renameTableColumnInFormula(c.formula, "Stock", "Qty", "Units #").Text, c.want) << c.formula;
  }
}

// Shapes and charts sit on cells: their anchors move with inserted rows and
// columns, a shape spanning the insertion grows, an absolute one stays.
TEST(WorkbookEditTest, DrawingAnchorsMoveWithInsertedRowsAndColumns) {
  // Anchor rows and columns count from 0, unlike cell addresses: column 4, row 9 is cell E10. Both
  // the input and the expected drawings go through this builder, so they can be compared as whole
  // texts.
  auto corner = [](const char* tag, int col, int row) {
    return std::string("<xdr:") + tag + "><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>0</xdr:colOff>"
           "<xdr:row>" + std::to_string(row) + "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:" + tag + ">";
  };
  auto drawing = [&](const std::vector<std::string>& anchors) {
    std::string d = "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\">";
    for (const std::string& a : anchors) d += a;
    return d + "</xdr:wsDr>";
  };
  // An empty editAs leaves the attribute out, which means the shape moves and sizes with its
  // cells, the default of the drawing format.
  auto two = [&](const char* editAs, int c1, int r1, int c2, int r2) {
    return std::string("<xdr:twoCellAnchor") + (*editAs ? std::string(" editAs=\"") + editAs + "\"" : "") + ">" +
           corner("from", c1, r1) + corner("to", c2, r2) + "<xdr:clientData/></xdr:twoCellAnchor>";
  };
  auto one = [&](int c, int r) {
    return "<xdr:oneCellAnchor>" + corner("from", c, r) + "<xdr:ext cx=\"1\" cy=\"1\"/><xdr:clientData/>"
           "</xdr:oneCellAnchor>";
  };
  // The anchors cover a shape behind the insertion, one wholly before it and one across it, then
  // an absolute one, one that keeps its size, and one with a single corner.
  const std::string pkg = sheetBook(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "<drawing r:id=\"rId1\"/>",
      {{"xl/worksheets/_rels/sheet1.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/relationships/drawing\" "
        "Target=\"../drawings/drawing1.xml\"/></Relationships>"},
       {"xl/drawings/drawing1.xml",
        drawing({two("", 4, 9, 10, 14), two("", 0, 0, 2, 2), two("", 1, 1, 3, 6), two("absolute", 4, 9, 10, 14),
                 two("oneCell", 1, 3, 2, 4), one(5, 5)})}});
  ApplyOperation rows;
  rows.Op = "insert_rows";
  rows.Sheet = "S";
  rows.Row = 4;  // 0-based row 3 and on
  rows.Rows = {{"a"}, {"b"}};
  const auto down = applyXLSX(pkg, {rows});
  ASSERT_TRUE(down.has_value()) << down.error().Message;
  // Two rows go in at row 3. The shape on rows 9 to 14 moves to 11 to 16, and the one on rows 1 to
  // 6 grows to 1 to 8 because only its lower corner lies behind the insertion. The oneCell shape
  // starts exactly at row 3, so it moves as a whole to 5 and 6.
  EXPECT_EQ(partOf(*down, "xl/drawings/drawing1.xml"),
            drawing({two("", 4, 11, 10, 16), two("", 0, 0, 2, 2), two("", 1, 1, 3, 8), two("absolute", 4, 9, 10, 14),
                     two("oneCell", 1, 5, 2, 6), one(5, 7)}));
  ApplyOperation col;
  col.Op = "add_column";
  col.Sheet = "S";
  col.Column = "C";  // 0-based column 2 and on
  col.Name = "h";
  const auto right = applyXLSX(pkg, {col});
  ASSERT_TRUE(right.has_value()) << right.error().Message;
  // One column goes in at column 2. The shape from column 0 to 2 grows to 3, since a corner on the
  // insertion column moves too. The oneCell shape spans 1 to 2 and stays as it is: its first
  // corner does not move, and it must not be stretched.
  EXPECT_EQ(partOf(*right, "xl/drawings/drawing1.xml"),
            drawing({two("", 5, 9, 11, 14), two("", 0, 0, 3, 2), two("", 1, 1, 4, 6), two("absolute", 4, 9, 10, 14),
                     two("oneCell", 1, 3, 2, 4), one(6, 5)}));
}

// A value edit leaves no cached value it contradicts: each formula that reads
// what changed, directly, through another formula or from another sheet,
// loses its value; every other keeps its own, and the workbook asks to be
// recalculated.
TEST(WorkbookEditTest, FormulasReadingWhatChangedLoseTheirCachedValues) {
  auto f = [](const char* ref, const char* formula, const char* value) {
    return std::string("<c r=\"") + ref + "\"><f>" + formula + "</f><v>" + value + "</v></c>";
  };
  // The formulas form a chain across the sheets: B3 on S reads B1:B2, A1 on R reads S!B3, and C1
  // on R reads its neighbour A1. C2 reaches A2 only through the defined name Two, and C1 on S
  // reads no cell at all.
  const std::string pkg = testing::makeZip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/><sheet name=\"R\" r:id=\"rId2\"/>"
                          "</sheets><definedNames><definedName name=\"Two\">S!$A$2</definedName></definedNames>"
                          "</workbook>"},
      {"xl/_rels/workbook.xml.rels", relsFor(2)},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c>" + f("B1", "A1*2", "2") + f("C1", "5*2", "10") +
           "</row><row r=\"2\"><c r=\"A2\"><v>2</v></c>" + f("B2", "A2*2", "4") + f("C2", "Two+1", "3") +
           "</row><row r=\"3\">" + f("B3", "SUM(B1:B2)", "6") + "</row></sheetData></worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<worksheet><sheetData><row r=\"1\">" + f("A1", "S!B3+1", "7") + f("B1", "'S'!A1", "1") + f("C1", "A1*2", "14") +
           "</row></sheetData></worksheet>"},
  });
  struct Case {
    ApplyOperation op;
    // The digit before the colon picks the worksheet part and the rest is the markup to find
    // there. A stale formula is listed without a value element, a kept one with its old value.
    std::vector<std::string> stale, kept;  // "sheet part:cell markup"
  };
  // Writing A2 makes B2 stale, then B3 through B2, then A1 on R through S!B3, and last C1 on R.
  // The unsheeted A1 in that last formula means R's own A1. B1 on R reads S!A1, which did not
  // change, so it keeps its 1.
  const Case cases[] = {
      {cellOp("set_cell", "S", "A2", "10"),
       {"1:<c r=\"B2\"><f>A2*2</f></c>", "1:<c r=\"B3\"><f>SUM(B1:B2)</f></c>", "1:<c r=\"C2\"><f>Two+1</f></c>",
        "2:<c r=\"A1\"><f>S!B3+1</f></c>", "2:<c r=\"C1\"><f>A1*2</f></c>"},
       {"1:" + f("B1", "A1*2", "2"), "1:" + f("C1", "5*2", "10"), "2:" + f("B1", "'S'!A1", "1")}},
      // The written formula keeps the value the plan gave it.
      {[] {
         // cellOp fills only Formula for this kind, so the cached result is added here by hand.
         // The other formulas reading B1 still lose theirs, even though B1 itself has a value.
         ApplyOperation o = cellOp("set_formula", "S", "B1", "A1*3");
         o.Value = "3";
         return o;
       }(),
       {"1:<c r=\"B3\"><f>SUM(B1:B2)</f></c>", "2:<c r=\"A1\"><f>S!B3+1</f></c>"},
       {"1:" + f("B1", "A1*3", "3"), "1:" + f("B2", "A2*2", "4"), "2:" + f("B1", "'S'!A1", "1")}},
  };
  for (const Case& c : cases) {
    const auto out = applyXLSX(pkg, {c.op});
    ASSERT_TRUE(out.has_value()) << out.error().Message;
    for (const auto* list : {&c.stale, &c.kept}) {
      for (const std::string& w : *list) {
        // The first character is the sheet number, and substr(2) skips it together with the colon.
        // This works for single-digit sheet numbers only.
        EXPECT_THAT(partOf(*out, "xl/worksheets/sheet" + w.substr(0, 1) + ".xml"), HasSubstr(w.substr(2))) << c.op.Op;
      }
    }
    // The workbook had no calcPr. The new element has to follow definedNames directly, because the
    // order of a workbook's children is fixed by its schema.
    EXPECT_THAT(partOf(*out, "xl/workbook.xml"), HasSubstr("</definedNames><calcPr fullCalcOnLoad=\"1\"/>"));
  }
}

// A chart sheet is walked for references like any sheet, but takes no cells.
TEST(WorkbookEditTest, AChartSheetTakesNoCells) {
  // Both sheet parts are called sheet1.xml and differ only in their folder, so a lookup by file
  // name alone would confuse them.
  const std::string pkg = testing::makeZip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/><sheet name=\"Chart\" r:id=\"rId2\"/>"
                          "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Target=\"chartsheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>"},
      {"xl/chartsheets/sheet1.xml", "<chartsheet><drawing r:id=\"rId1\"/></chartsheet>"},
  });
  EXPECT_EQ(applyXLSX(pkg, {cellOp("set_cell", "Chart", "A1", "x")}).error().Message,
            "docs apply plan operation 1 (set_cell): sheet \"Chart\" is not a worksheet and holds no cells");
  // The second operation addresses the sheet as T, the name the first one gave it. Operations of a
  // plan run in order, each on the result of the one before.
  const auto out = applyXLSX(pkg, {renameOp("S", "T"), cellOp("set_cell", "T", "A1", "x")});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  EXPECT_EQ(partOf(*out, "xl/chartsheets/sheet1.xml"), "<chartsheet><drawing r:id=\"rId1\"/></chartsheet>");
}

// A part nested past any workbook's depth is refused by name, not walked.
TEST(WorkbookEditTest, APartNestedTooDeepIsRefused) {
  // 200000 levels are far past the limit of 512 named in the message. A walk that called itself
  // once for each level could run out of stack on such a part.
  std::string deep = "<c:chartSpace>";
  for (int k = 0; k < 200000; ++k) deep += "<c:x>";
  for (int k = 0; k < 200000; ++k) deep += "</c:x>";
  const std::string pkg = sheetBook("", "", {{"xl/charts/chart1.xml", deep + "</c:chartSpace>"}});
  // Nothing is wrong with the renamed sheet itself. The rename reads the chart because its
  // formulas may name the sheet, and so meets the deep nesting there.
  const auto out = applyXLSX(pkg, {renameOp("S", "T")});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message, "read xlsx part xl/charts/chart1.xml: XML elements nest past 512 levels");
}

TEST(SheetRefsTest, FormulaReadsNameTheCellsAFormulaReads) {
  const FormulaReads plain = formulaReads("SUM(B1:B2)+'My Sheet'!$C$3+Data!A:A+2:3+\"Total\"+IF(TRUE,1,0)");
  // The string "Total", the constant TRUE and the plain numbers are not areas, so four remain. The
  // count is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(plain.Areas.size(), 4u);
  EXPECT_FALSE(plain.Opaque);
  // An area without a sheet means the formula named none, which is kept apart from any named
  // sheet.
  EXPECT_FALSE(plain.Areas[0].Sheet.has_value());
  EXPECT_EQ(plain.Areas[1].Sheet.value_or(""), "My Sheet");
  // Whole columns and rows are stored as ordinary areas that run to the edge of the sheet: A:A
  // ends at the last row, and 2:3 at the last column.
  EXPECT_EQ(plain.Areas[2].LastRow, kMaxSheetRows);
  EXPECT_EQ(plain.Areas[3].LastCol, kMaxSheetColumns);
  // The cells these read can't be told from the formula text alone: a name, a table column, a span
  // of sheets, or an address computed at run time. Opaque says that the list of areas may be
  // incomplete, so a caller must not take an empty list to mean that nothing is read.
  for (const char* opaque : {"Total*2", "SUM(Stock[Qty])", "SUM(Jan:Mar!A1)", "INDIRECT(\"A1\")", "OFFSET(A1,1,0)"}) {
    EXPECT_TRUE(formulaReads(opaque).Opaque) << opaque;
  }
  // A prefixed function name and an error constant look much like defined names. Taking them for
  // names would mark this formula opaque although its cells are all known.
  EXPECT_FALSE(formulaReads("_xlfn.CONCAT(A1,B1)&#N/A").Opaque);
}

TEST(WorkbookEditTest, InsertionsUnshareFormulasAndDropTheCalculationChain) {
  // The calculation chain is mentioned in three places: its own part, the content types and the
  // workbook's relationships. All three have to go together, or the package would name a part it
  // no longer holds.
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
  ApplyOperation ins;
  // The singular insert_row is accepted here as a kind, next to the insert_rows used in the other
  // tests.
  ins.Op = "insert_row";
  ins.Row = 3;
  ins.Rows = {{"9"}};
  const auto out = applyXLSX(pkg, {ins});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  const std::string sheet = partOf(*out, "xl/worksheets/sheet1.xml");
  // Each member keeps the cell it read: B3 (now B4) still reads A2, B4 (now
  // B5) reads A3 where it went.
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B2\"><f>A1*2</f>"));
  // The formulas have to be written out before the rows move. Had the group stayed shared, this
  // cell would now lie two rows below the master and read A3 instead of A2.
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B4\"><f>A2*2</f>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B5\"><f>A4*2</f>"));
  // Both the cell a link sits on and the cell it leads to lie below the insertion, so both go from
  // A4 to A5.
  EXPECT_THAT(sheet, HasSubstr("<hyperlink ref=\"A5\" location=\"S!A5\"/>"));
  EXPECT_EQ(partOf(*out, "xl/calcChain.xml"), "<absent>");
  EXPECT_THAT(partOf(*out, "[Content_Types].xml"), Not(HasSubstr("calcChain")));
  EXPECT_THAT(partOf(*out, "xl/_rels/workbook.xml.rels"), Not(HasSubstr("calcChain")));
  const std::string wb = partOf(*out, "xl/workbook.xml");
  // The new row 3 falls inside A2:A4, so the end of the range moves while its start stays.
  EXPECT_THAT(wb, HasSubstr("S!$A$2:$A$5</definedName>"));
  // An existing calcPr is kept with its other attributes and gains the recalculation flag; a
  // second element is not added.
  EXPECT_THAT(wb, HasSubstr("<calcPr fullCalcOnLoad=\"1\" calcId=\"1\"/>"));
}

TEST(WorkbookEditTest, AColumnInsertedThroughATableIsRefused) {
  // This table has no displayName, so the refusal below names it by its name, T. Its columns are B
  // and C.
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
  ApplyOperation col;
  col.Op = "add_column";
  col.Column = "C";
  col.Name = "x";
  // Column C lies between the table's two columns. Inserting there would need a new table column
  // as well, so the edit is refused.
  EXPECT_EQ(applyXLSX(pkg, {col}).error().Message, "add_column refused: column C falls inside table T");
  // Column A lies before the table, so the same operation now moves the table one column to the
  // right and leaves its shape alone.
  col.Column = "A";
  const auto out = applyXLSX(pkg, {col});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  // The table's formulas read the cells of its own sheet, and move with them.
  EXPECT_THAT(partOf(*out, "xl/tables/table1.xml"),
              HasSubstr("<table name=\"T\" ref=\"C1:D3\"><autoFilter ref=\"C1:D3\"/>"));
  // The formula names no sheet, yet it must move: B2 becomes C2 along with the table's first
  // column.
  EXPECT_THAT(partOf(*out, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>C2*2<"));
  ApplyOperation rows;
  rows.Op = "insert_rows";
  rows.Row = 2;
  rows.Rows = {{"a"}};
  const auto grown = applyXLSX(pkg, {rows});
  ASSERT_TRUE(grown.has_value()) << grown.error().Message;
  // Unlike a column, a row may go in through the table: it lands at row 2, between header and end,
  // and the range grows from B1:C3 to B1:C4. The column formula follows the old row 2 down, so B2
  // becomes B3.
  EXPECT_THAT(partOf(*grown, "xl/tables/table1.xml"), HasSubstr("ref=\"B1:C4\""));
  EXPECT_THAT(partOf(*grown, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>B3*2<"));
}

}  // namespace
}  // namespace sellbox::docs
