// Workbook edits that would break the workbook are refused; a rename takes
// every reference to the sheet with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/docs.hpp"
#include "docs/sheet_refs.hpp"
#include "docs/test_support.hpp"
#include "docs/zip.hpp"

namespace sellbox::docs {
namespace {

using ::testing::HasSubstr;

// Reads one entry out of a package that must open. A missing entry comes back as a marker text, so
// the comparison fails and shows it.
std::string partOf(const std::string& pkg, const std::string& name) {
  auto zip = ZipArchive::Open(pkg);
  return readZipEntry(*zip, name).value_or("<absent>");
}

// Two sheets, "Data" and "My Sheet", with references to Data from every
// place a workbook keeps them.
std::string referencingBook() {
  // Besides true references the parts hold near misses: DATA in another letter case, which must
  // follow a rename, and the literal "Data!A1" and the sheet name Database, which must not.
  // Formulas sit in XML, so their & is written as &amp;.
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

// Sheet carries the current name and Name the new one.
ApplyOperation renameOp(const std::string& from, const std::string& to) {
  ApplyOperation op;
  op.Op = "rename_sheet";
  op.Sheet = from;
  op.Name = to;
  return op;
}

// One edit is applied, then the parts are read back from the resulting package. The new name has a
// space, so it is quoted wherever it stands in front of "!" and bare where the file stores just a
// sheet name.
TEST(WorkbookEditTest, RenameMovesEveryReferenceToTheSheet) {
  const auto out = applyXLSX(referencingBook(), {renameOp("Data", "Q1 Sales")});
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::string wb = partOf(*out, "xl/workbook.xml");
  EXPECT_THAT(wb, HasSubstr("<sheet name=\"Q1 Sales\" sheetId=\"1\""));
  EXPECT_THAT(wb, HasSubstr(">'Q1 Sales'!$D$2</definedName>"));
  // DATA in the source matched Data, since sheet names ignore letter case.
  EXPECT_THAT(wb, HasSubstr(">'My Sheet'!$A$1+'Q1 Sales'!$A$1</definedName>"));
  // A string literal and another sheet whose name starts alike stay.
  const std::string sheet = partOf(*out, "xl/worksheets/sheet2.xml");
  // The rewritten formula must be escaped again on the way out, or the bare & would break the
  // part's XML.
  EXPECT_THAT(sheet, HasSubstr("<f>SUM('Q1 Sales'!A2:A6)&amp;\"Data!A1\"</f>"));
  EXPECT_THAT(sheet, HasSubstr("<f>'My Sheet'!A1+Database!A1</f>"));
  EXPECT_THAT(sheet, HasSubstr("location=\"'Q1 Sales'!A1\""));
  // Comparing the whole part also proves that nothing around the reference changed.
  EXPECT_EQ(partOf(*out, "xl/charts/chart1.xml"), "<c:chartSpace><c:f>'Q1 Sales'!$A$1:$A$3</c:f></c:chartSpace>");
  // This attribute holds a name, not a formula, so quotes here would become part of the name.
  EXPECT_THAT(partOf(*out, "xl/pivotCache/pivotCacheDefinition1.xml"), HasSubstr("sheet=\"Q1 Sales\""));
  EXPECT_THAT(partOf(*out, "xl/tables/table1.xml"), HasSubstr(">'Q1 Sales'!A1*2</calculatedColumnFormula>"));
  // The first title is the plain sheet name, the second a reference to a name on that sheet, hence
  // quotes on one only.
  EXPECT_EQ(partOf(*out, "docProps/app.xml"),
            "<Properties><vt:lpstr>Q1 Sales</vt:lpstr><vt:lpstr>'Q1 Sales'!Print_Area</vt:lpstr></Properties>");
  // The quoted name moves too, and a plain new name is written bare.
  const auto back = applyXLSX(*out, {renameOp("My Sheet", "Summary")});
  // This edit starts from the first one's output, so it also shows that a renamed package can be
  // edited again.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_THAT(partOf(*back, "xl/worksheets/sheet2.xml"), HasSubstr("<f>Summary!A1+Database!A1</f>"));
}

// A1 and R2C3 need quotes because bare they would read as cells in A1 and R1C1 notation. An
// apostrophe inside a name is doubled. In a 3-D pair the quotes enclose both names, so they appear
// when Q 4 arrives and vanish when Feb leaves two plain names. A sheet of another workbook,
// [1]Data, keeps its name.
TEST(WorkbookEditTest, FormulaSheetNamesAreRewrittenAsFormulasWriteThem) {
  struct Case {
    const char* formula;
    const char* from;
    const char* to;
    const char* want;
  };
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
    EXPECT_EQ(renameSheetInFormula(c.formula, c.from, c.to).Text, c.want) << c.formula;
  }
  // Changed stays false when no reference names the sheet, so a caller can tell an untouched
  // formula without comparing texts.
  EXPECT_FALSE(renameSheetInFormula("Other!A1", "Data", "X").Changed);
}

// Each operation goes one step past a limit or breaks a naming rule, and the full error text is
// compared: the operation, "refused:" and the reason.
TEST(WorkbookEditTest, EditsAWorkbookCannotHoldAreRefused) {
  auto op = [](const char* name) {
    ApplyOperation o;
    o.Op = name;
    return o;
  };
  ApplyOperation bigCell = op("set_cell");
  // X, F and E count 24, 6 and 5, so XFE is 24 * 676 + 6 * 26 + 5 = 16385, one past XFD.
  bigCell.Cell = "XFE1";
  bigCell.Value = "x";
  ApplyOperation lowCell = op("set_formula");
  lowCell.Cell = "A1048577";
  lowCell.Formula = "1+1";
  ApplyOperation wideColumn = op("add_column");
  wideColumn.Column = "XFE";
  wideColumn.Name = "h";
  ApplyOperation wideRow = op("append_rows");
  // 16385 values need one column more than the 16384 a sheet has.
  wideRow.Rows = {std::vector<std::string>(16385, "v")};
  ApplyOperation pushed = op("insert_rows");
  // The first new row would take row 1048576, the last there is, and the second would need row
  // 1048577.
  pushed.Row = 1048576;
  pushed.Rows = {{"a"}, {"b"}};
  struct Case {
    ApplyOperation op;
    std::string error;
  };
  // The cases hold copies of the operations, which is why bigCell can be changed and used again
  // below. In the messages a control character appears escaped, as \x01.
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
  for (const Case& c : cases) {
    // The same source package is used for each case, so no case depends on another.
    const auto out = applyXLSX(pkg, {c.op});
    // An assertion rather than an expectation, since error() may be read only when there is no
    // value.
    ASSERT_FALSE(out.has_value()) << c.op.Op;
    EXPECT_EQ(out.error(), c.error);
  }
  // A sheet may take its own name in another letter case; 31 characters fit.
  EXPECT_TRUE(applyXLSX(pkg, {renameOp("Data", "DATA")}).has_value());
  // Together with the refused name of 32 characters this pins the limit from both sides.
  EXPECT_TRUE(applyXLSX(pkg, {renameOp("Data", std::string(31, 'n'))}).has_value());
  // The last column and last row together are still a valid cell.
  bigCell.Cell = "XFD1048576";
  EXPECT_TRUE(applyXLSX(pkg, {bigCell}).has_value());
}

// A value becomes a number only if the number would give the same text back; otherwise it is
// stored as an inline string.
TEST(WorkbookEditTest, CellTextsStayAsWritten) {
  const std::string pkg = referencingBook();
  ApplyOperation set;
  set.Op = "set_cell";
  // No sheet is named in the operation, and the result is looked for in the first sheet's part.
  set.Cell = "C1";
  struct Case {
    const char* value;
    const char* cell;
  };
  // As numbers, 007 would lose its zeros, +8613800138000 its sign, and 1E3 would turn into 1000.
  // 12345678901234567 is odd and above 2^53, so a double cannot hold it. The vertical tab is not
  // allowed in XML 1.0 and is written as _x000B_. The literal holding it is split in two because
  // \x0Bb would be read as one longer hex escape.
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
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_THAT(partOf(*out, "xl/worksheets/sheet1.xml"), HasSubstr(c.cell)) << c.value;
  }
}

// The package collects several faults at once: u repeats U apart from letter case, Gone holds
// #REF!, Lost points at a sheet Data that is not listed, two cells lie one past the last column
// and row, and the shared strings carry a raw control character.
TEST(WorkbookEditTest, ValidationReportsWhatAWorkbookCannotHold) {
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
  // A finding is identified by its cell where it has one, otherwise by its value, such as a part,
  // sheet or defined name.
  for (const ValidationIssue& i : findings) got.emplace_back(i.Type, i.Cell.empty() ? i.Value : i.Cell);
  // ElementsAre fixes both the order and the number of findings. So Fine, whose sheet u exists,
  // must not be reported, and the same goes for the formula in A1.
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, std::string>{"invalid_xml_part", "xl/sharedStrings.xml"},
                                          std::pair<std::string, std::string>{"duplicate_sheet_name", "u"},
                                          std::pair<std::string, std::string>{"invalid_sheet_name", "Bad[name]"},
                                          std::pair<std::string, std::string>{"broken_defined_name", "Gone"},
                                          std::pair<std::string, std::string>{"broken_defined_name", "Lost"},
                                          std::pair<std::string, std::string>{"cell_out_of_range", "XFE1"},
                                          std::pair<std::string, std::string>{"cell_out_of_range", "A1048577"}));
}

// The first row has one cell and the second reaches column C, so the table takes its width from
// the widest row and pads the shorter one.
TEST(WorkbookEditTest, ReadKeepsEveryColumnOfEveryRow) {
  const std::string xlsx = testing::makeZip({
      {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Title</t></is></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>x_x000B_y</t></is></c></row>"
       "</sheetData></worksheet>"},
  });
  // B2 is absent from the XML and must still show as an empty cell, or the text of C2 would slip
  // into column B. The stored _x000B_ is read back as the character itself.
  EXPECT_EQ(ReadMarkdown("t.xlsx", xlsx).Markdown, "## Sheet: S\n\n| Title |  |  |\n| --- | --- | --- |\n| 1 |  | x\x0By |");
  // CSV follows the same rule: a title line of one field is widened to the three columns of the
  // line below it.
  EXPECT_EQ(ReadMarkdown("t.csv", "Title\na,b,c\n").Markdown, "| Title |  |  |\n| --- | --- | --- |\n| a | b | c |");
}

}  // namespace
}  // namespace sellbox::docs
