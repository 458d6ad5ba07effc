/*
 * Checks the formula functions against tables of input and expected text, then checks the same
 * rules on whole workbooks. The first tests call the functions directly to move references, list
 * and rename sheets, add storage prefixes and refuse bad syntax. The last two build a small
 * package in memory with makeZip, run applyXLSX on it and look at single entries of the result
 * through entry. Each test builds its own data, so their order does not matter.
 */
#include "docs/sheet_refs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docs/docs.hpp"
#include "docs/test_support.hpp"
#include "docs/zip.hpp"

namespace sellbox::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SheetRefsTest, FormulasMoveAsASpreadsheetMovesThem) {
  // Row 3 is the first that moves, and it moves by two: A2 stays, A3 becomes A5, and B1:B10
  // becomes B1:B12 because only its far end lies at or beyond row 3.
  const SheetInsertion rows{"Data", true, 3, 2};  // two rows in front of row 3
  // Columns B and beyond move by one, so A:B grows to A:C, while 1:1 names no column and stays.
  const SheetInsertion cols{"Data", false, 2, 1};  // one column in front of B
  struct Case {
    const SheetInsertion* ins;
    // Decides who owns a reference without a sheet name. With false, A3 stays and only Data!A3
    // moves, to Data!A5.
    bool onSheet;
    const char* in;
    const char* want;
  };
  // The sheet ends at row 1048576 and column XFD. A1048575 would land on row 1048577 and becomes
  // #REF!, while A3:A1048576 keeps its far end at the edge and becomes A5:A1048576. LOG10, Tax_A3,
  // 1E3 and the quoted "A3" contain text shaped like a cell and must stay, as must [1]Data!A3,
  // whose sheet has the edited sheet's name but belongs to another workbook.
  const Case cases[] = {
      {&rows, true, "A2+A3+$A$3+A$4", "A2+A5+$A$5+A$6"},
      {&rows, true, "SUM(B1:B10)*SUM(B3:B4)/SUM(B1:B2)", "SUM(B1:B12)*SUM(B5:B6)/SUM(B1:B2)"},
      {&rows, true, "SUM(3:5)+SUM(A:A)+COUNT($1:$2)", "SUM(5:7)+SUM(A:A)+COUNT($1:$2)"},
      {&rows, true, "\"A3\"&LOG10(A3)&Other!A3&'Data'!A3&data!A9", "\"A3\"&LOG10(A5)&Other!A3&'Data'!A5&data!A11"},
      {&rows, true, "Table1[Qty]+[1]Data!A3+Tax_A3+1E3+A1048575", "Table1[Qty]+[1]Data!A3+Tax_A3+1E3+#REF!"},
      {&rows, true, "SUM(A3:A1048576)", "SUM(A5:A1048576)"},
      {&rows, false, "A3+Data!A3+'Other sheet'!A3", "A3+Data!A5+'Other sheet'!A3"},
      {&cols, true, "A1+B1+$C$1+SUM(A:B)+SUM(1:1)", "A1+C1+$D$1+SUM(A:C)+SUM(1:1)"},
      {&cols, true, "SUM(A1:XFD1)+XFD1", "SUM(A1:XFD1)+#REF!"},
  };
  for (const Case& c : cases) EXPECT_EQ(shiftFormulaRefs(c.in, *c.ins, c.onSheet).Text, c.want) << c.in;
  // Row 1 lies before the insertion, so nothing moves, yet the formula does point at Data. Changed
  // alone could not tell this from a formula that has nothing to do with the sheet.
  const ShiftedText untouched = shiftFormulaRefs("Data!A1+1", rows, false);
  EXPECT_FALSE(untouched.Changed);
  EXPECT_TRUE(untouched.Mentions);
  EXPECT_EQ(shiftAreaList("A1:B3 C5 D1", rows), "A1:B5 C7 D1");
  // An area list does not take #REF!: XFD1 is pushed past the last column and drops out, which
  // leaves only the grown range.
  EXPECT_EQ(shiftAreaList("A1:B3 XFD1", cols), "A1:C3");
  // One column right and two rows down. A part behind "$" stays, so B$2 becomes C$2 and $C1
  // becomes $C3. An insertion moves "$" parts too, so translateFormula and shiftFormulaRefs cannot
  // replace each other.
  EXPECT_EQ(translateFormula("A1*$B$1+B$2+SUM($C1:C3)", 1, 2), "B3*$B$1+C$2+SUM($C3:D5)");
}

TEST(SheetRefsTest, SheetNamesAreReadAsTheEditReadsThem) {
  using ::testing::ElementsAre;
  // The "!" in "Total!" is inside a string literal and must not make a sheet name of the text
  // before it.
  EXPECT_THAT(formulaSheetNames("SUM(Data!A1)+'Q1 Sales'!B2+IF(A1,\"Total!\",0)"), ElementsAre("Data", "Q1 Sales"));
  // Quoted names keep their doubled apostrophes as one; #REF! names no sheet.
  EXPECT_THAT(formulaSheetNames("'Bob''s'!A2+'It''s ''Q1'''!B1+Data!#REF!+#REF!*2"),
              ElementsAre("Bob's", "It's 'Q1'", "Data"));
  // Both ends of a 3-D reference; nothing of another workbook.
  EXPECT_THAT(formulaSheetNames("SUM('Sales 2026:Summary'!A1)+SUM(Jan:Mar!B2)"),
              ElementsAre("Sales 2026", "Summary", "Jan", "Mar"));
  // The first three references reach into other workbooks, one of them through a quoted path, and
  // the last "Data!" is text being compared. Listing them would mix them up with this workbook's
  // own sheets.
  EXPECT_THAT(formulaSheetNames("[1]Data!A1+'[Book.xlsx]Data'!A1+'C:\\x\\[b.xlsx]S'!A1+IF(A1=\"Data!x\",1,0)"),
              ElementsAre());
  // Error values hold no sheet prefix; a quoted path names another workbook.
  EXPECT_THAT(formulaSheetNames("#DIV/0!+#NULL!+[0]!Rate+['file:///t/x.xlsx']Tabelle1!A1+Data!#REF!"),
              ElementsAre("Data"));
}

TEST(SheetRefsTest, RenamesReachEitherEndOfEverySpellingOfA3DReference) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* want;
  };
  // A new name that needs quotes puts the whole pair in one set of quotes. Mar renamed to Q1 gives
  // 'Jan:Q1', because Q1 would otherwise read as a cell; D1 and R1C1 behave the same way. When the
  // first name turns plain, the second keeps its own quotes, as in A:'Last One'. The last case has
  // no matching name and must come back unchanged, string literal included.
  const Case cases[] = {
      {"SUM(Jan:Mar!A1)", "Jan", "Spring", "SUM(Spring:Mar!A1)"},
      {"SUM(Jan:Mar!A1)", "Mar", "Q1", "SUM('Jan:Q1'!A1)"},
      {"SUM(Data:'Last One'!A1:A1)", "Data", "My Data", "SUM('My Data:Last One'!A1:A1)"},
      {"SUM(Data:'Last One'!A1:A1)", "Data", "D1", "SUM('D1:Last One'!A1:A1)"},
      {"SUM(Data:'Last One'!A1:A1)", "Data", "TRUE", "SUM(TRUE:'Last One'!A1:A1)"},
      {"SUM(Data:'Last One'!A1:A1)", "Last One", "End", "SUM(Data:End!A1:A1)"},
      {"SUM(Data:'Last One'!A1:A1)", "Data", "Sales", "SUM(Sales:'Last One'!A1:A1)"},
      {"SUM(Data:End!A1:A1)", "End", "Last One", "SUM('Data:Last One'!A1:A1)"},
      {"SUM('Data:Last One'!A1:A1)", "Data", "R1C1", "SUM('R1C1:Last One'!A1:A1)"},
      {"SUM('First One':Last!B2)", "First One", "Jan", "SUM(Jan:Last!B2)"},
      {"SUM('First One':'Last One'!B2)", "Last One", "Z", "SUM('First One:Z'!B2)"},
      {"SUM('First One':'Last One'!B2)", "First One", "A", "SUM(A:'Last One'!B2)"},
      {"SUM(Data:'Last One'!A1)+\"Data:'x'!A1\"", "Other", "New", "SUM(Data:'Last One'!A1)+\"Data:'x'!A1\""},
  };
  for (const Case& c : cases) {
    // Several cases share one input, so the failure text needs both names to tell them apart.
    EXPECT_EQ(renameSheetInFormula(c.in, c.from, c.to).Text, c.want) << c.in << " " << c.from << "->" << c.to;
  }
  using ::testing::ElementsAre;
  EXPECT_THAT(formulaSheetNames("SUM(Data:'Last One'!A1)+SUM('A b':C!A1)"), ElementsAre("Data", "Last One", "A b", "C"));
  // A range whose far end names a sheet is no 3-D pair.
  EXPECT_EQ(renameSheetInFormula("SUM(A1:'Data'!B2)", "Data", "X").Text, "SUM(A1:X!B2)");
}

TEST(SheetRefsTest, FormulasAreStoredInTheFormatsOwnForm) {
  struct Prefix {
    const char* in;
    const char* stored;
  };
  // FILTER takes the longer prefix and textjoin is also put in capitals. Names followed by "("
  // inside strings, quoted sheet names and brackets are left alone. In the first LET case the last
  // x stands outside the call, so it gets no _xlpm. prefix.
  const Prefix prefixes[] = {
      {"CONCAT(A1,B1)", "_xlfn.CONCAT(A1,B1)"},
      {"textjoin(\"-\",TRUE,A2:A4)", "_xlfn.TEXTJOIN(\"-\",TRUE,A2:A4)"},
      {"IFS(A2>0,\"pos\",TRUE,\"neg\")", "_xlfn.IFS(A2>0,\"pos\",TRUE,\"neg\")"},
      {"XLOOKUP(1,A:A,B:B)+SUM(FILTER(A1:A3,A1:A3>1))", "_xlfn.XLOOKUP(1,A:A,B:B)+SUM(_xlfn._xlws.FILTER(A1:A3,A1:A3>1))"},
      {"_xlfn.CONCAT(A1)&\"CONCAT(x)\"&'IFS(1)'!A1", "_xlfn.CONCAT(A1)&\"CONCAT(x)\"&'IFS(1)'!A1"},
      {"SUM(A1:A3)+CONCATENATE(A1)+Tbl[CONCAT(]", "SUM(A1:A3)+CONCATENATE(A1)+Tbl[CONCAT(]"},
      {"IMAGE(\"https://x/a.png\")", "_xlfn.IMAGE(\"https://x/a.png\")"},
      // Parameters wherever their call uses them; a sheet, a table or a text of that name stays.
      {"LET(x,A1*2,y,x+1,x*y)+x", "_xlfn.LET(_xlpm.x,A1*2,_xlpm.y,_xlpm.x+1,_xlpm.x*_xlpm.y)+x"},
      {"LAMBDA(n,IF(n>1,n*x!A1,\"n\"))(3)", "_xlfn.LAMBDA(_xlpm.n,IF(_xlpm.n>1,_xlpm.n*x!A1,\"n\"))(3)"},
      {"LET(t,1,LET(t,t+1,t&n[t]))", "_xlfn.LET(_xlpm.t,1,_xlfn.LET(_xlpm.t,_xlpm.t+1,_xlpm.t&n[t]))"},
  };
  for (const Prefix& p : prefixes) {
    EXPECT_EQ(withFunctionPrefixes(p.in), p.stored) << p.in;
    // Text that is already stored has to pass through unchanged; otherwise each further save would
    // add another prefix.
    EXPECT_EQ(withFunctionPrefixes(p.stored), p.stored) << p.stored;
  }
  // The prefix inside the string literal is data and stays, while the two in front of function
  // names go.
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn._xlws.SORT(A1:A3)+_xlfn.CONCAT(\"_xlfn.x(\")"), "SORT(A1:A3)+CONCAT(\"_xlfn.x(\")");
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn.LET(_xlpm.x,1,_xlpm.x*2)"), "LET(x,1,x*2)");
  // "@" and the spill "#" in their stored form, whatever they apply to.
  const Prefix operators[] = {
      {"@A1:A3", "_xlfn.SINGLE(A1:A3)"},
      {"SUM(D1#)", "SUM(_xlfn.ANCHORARRAY(D1))"},
      {"@Data!A1:B2+'My Data'!C1#*2", "_xlfn.SINGLE(Data!A1:B2)+_xlfn.ANCHORARRAY('My Data'!C1)*2"},
      {"-A1%+@B1#*+2", "-A1%+_xlfn.SINGLE(_xlfn.ANCHORARRAY(B1))*+2"},
      {"IF(@Rate>0,\"@x#\",Tbl[@Qty])", "IF(_xlfn.SINGLE(Rate)>0,\"@x#\",Tbl[@Qty])"},
      {"SINGLE(A1:A3)+ANCHORARRAY(D1)", "_xlfn.SINGLE(A1:A3)+_xlfn.ANCHORARRAY(D1)"},
  };
  // "#" binds tighter than "@", so @B1# wraps the anchor first and SINGLE around it. "@" takes a
  // whole range, as in @A1:A3, but inside Tbl[@Qty] it belongs to the structured reference and is
  // not rewritten.
  for (const Prefix& p : operators) {
    EXPECT_EQ(withFunctionPrefixes(p.in), p.stored) << p.in;
    // The rewritten text must itself pass the syntax check, so the two functions have to agree on
    // the grammar.
    EXPECT_EQ(formulaSyntaxFault(p.stored), "") << p.stored;
  }

  struct Syntax {
    const char* in;
    const char* fault;  // empty: accepted
  };
  // Characters are counted from 1. In "1+*2" the fault is laid on "+" at character 2, because "*"
  // cannot begin an operand; "*2" alone lacks the operand before it. Near twins are listed on
  // purpose: IF(A1,,2) may leave an argument empty but {1,,2} may not leave an element empty, and
  // (A1)(B1) may be a call while (1)(2) calls a value.
  const Syntax syntax[] = {
      {"SUM(A2,A3)", ""},
      {"SUM({1,2;3,4})", ""},
      {"IF(A1=\")\",\"(\",'Q(1'!A1)", ""},
      {"Tbl[[#This Row],['[x']]]", ""},
      {"SUM(A2;A3)", "no separator here"},
      {"SUM(A2", "not closed"},
      {"SUM(A2))", "closes nothing"},
      {"\"open", "text in quotes is not closed"},
      {"'Data!A1", "quoted sheet name is not closed"},
      {"{1,{2}}", "do not nest"},
      {"Tbl[Qty", "is not closed"},
      {"  ", "empty"},
      // The grammar: operands around every operator, complete ranges and prefixes, functions called.
      {"A1+", "\"+\" at character 3 has no operand after it"},
      {"A1:", "range \":\" at character 3 is not complete"},
      {":A1", "\":\" at character 1 has no operand before it"},
      {"1+*2", "\"+\" at character 2 has no operand after it"},
      {"*2", "has no operand before it"},
      {"SUM(A1,)+", "has no operand after it"},
      {"Data!", "sheet prefix at character 1 is not followed by a reference"},
      {"'My Sheet'", "not followed by \"!\""},
      {"1 2", "\"2\" at character 3 follows another operand"},
      {"SUM", "SUM at character 1 is a function and is not called"},
      {"(A1)(B1)", ""},
      {"A1,B1", "separates nothing here"},
      {"1E", "exponent with no digits"},
      {"#OOPS", "starts no error value"},
      {"()", "holds nothing"},
      {"{1,,2}", "array constant empty"},
      {"-A1%+@B1#*+2", ""},
      {"SUM(A1:B2 B1:C3)", ""},
      {"IF(A1,,2)&\"x\"", ""},
      {"Jan:'Last One'!A1+[1]Data!$A$1+Tbl[@Qty]+[@Qty]", ""},
      {"SUM(1:3,A:A)+Data!#REF!+#N/A", ""},
      {"LAMBDA(_xlpm.x,_xlpm.x+1)(2)", ""},
      {"_xlfn.LET(_xlpm.a,1,_xlpm.a*2)<>-1.5E+3", ""},
      {"LOG10(100)>=TRUE", ""},
      {"{1,-2;\"a\",TRUE}", ""},
      // Error values are one operand each; other workbooks' names, functions and paths are references.
      {"#DIV/0!", ""},
      {"IF(A1,#N/A,#NULL!)&#NAME?&#GETTING_DATA&#SPILL!&#calc!&#NUM!&#VALUE!", ""},
      {"[0]!NR_Global_B2+[1]!HsGetValue(\"a\",A1)+[1]!LUCANET(\"Ist\")", ""},
      {"['file:///tmp/it''s/source_dummy.xlsx']Tabelle1!A1+SUM([1]Data!A1:B2)", ""},
      {"_xlfn.BYROW(A1:A3,_xleta.SUM)", ""},
      {"SUM($A$1:$B$2,$1:$3,Data!$A:$B,(LAMBDA(x,x+1))(2))", ""},
      {"$", "\"$\" at character 1 is no reference"},
      {"A$$1", "\"A$$1\" at character 1 is no reference"},
      {"SUM(A1,$B)", "is no reference"},
      {"(1)(2)", "calls a value"},
      {"(A1+1)(2)", "calls a value"},
      {"A1:B", "\":\" at character 3 is not complete"},
      {"1:A1", "is not complete"},
      {"SUM(A:B1)", "is not complete"},
      {"[1]!", "workbook prefix at character 1 is not followed by a name"},
      // Only a LAMBDA's (or a name's) result is called again; "~" joins references as a union.
      {"SUM()()", "calls what SUM returns"},
      {"IF(A1,B1,C1)(2)", "calls what IF returns"},
      {"MyFn(1)(2)+_xlfn.LAMBDA(_xlpm.x,_xlpm.x)(1)", ""},
      {"SUM(A1:A2~C1:C2)", ""},
      {"SUM(A1~)", "\"~\" at character 7 has no operand after it"},
  };
  for (const Syntax& c : syntax) {
    const std::string fault = formulaSyntaxFault(c.in);
    // Accepted formulas need their own branch: every string contains the empty string, so
    // HasSubstr("") would pass whatever fault came back.
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "") << c.in;
    } else {
      EXPECT_THAT(fault, HasSubstr(c.fault)) << c.in;
    }
  }
}

TEST(SheetRefsTest, FormsOnlySomeProgramsReadAreNamed) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  // Exactly one entry is expected, so the "~" inside the string literal must not be reported as a
  // second union.
  EXPECT_THAT(formulaPeerForms("SUM(A1:A2~C1:C2)+COUNT(\"~\")"),
              ElementsAre(HasSubstr("\"~\" at character 10 joins references as LibreOffice writes a union")));
  // A union written with a comma inside parentheses is the common form and is not listed.
  EXPECT_THAT(formulaPeerForms("SUM((A1:A2,C1:C2))"), IsEmpty());
  // The parenthesis is never closed, so the formula fails the syntax check and no forms are
  // reported for it.
  EXPECT_THAT(formulaPeerForms("SUM(A1~"), IsEmpty());
}

// Returns a marker for a missing entry, so that a test can check removal with a plain comparison.
std::string entry(const std::string& pkg, const std::string& name) {
  auto zip = ZipArchive::Open(pkg);
  return readZipEntry(*zip, name).value_or("<absent>");
}

TEST(SheetRefsTest, InsertionsUnshareFormulasAndDropTheCalculationChain) {
  // B2 holds the shared text A1*2, while B3 and B4 carry only the index si="0" and so read as A2*2
  // and A3*2. Each formula reads the cell one row up, a pattern that the insertion at row 3
  // breaks.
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
  ins.Op = "insert_row";
  ins.Row = 3;
  ins.Rows = {{"9"}};
  const auto out = applyXLSX(pkg, {ins});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  const std::string sheet = entry(*out, "xl/worksheets/sheet1.xml");
  // Each member keeps the cell it read: B3 (now B4) still reads A2, B4 (now
  // B5) reads A3 where it went.
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B2\"><f>A1*2</f>"));
  // The old B3 now reads two rows up while its neighbours still read one row up. No single shared
  // text fits all three, so each cell needs its own formula.
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B4\"><f>A2*2</f>"));
  EXPECT_THAT(sheet, HasSubstr("<c r=\"B5\"><f>A4*2</f>"));
  EXPECT_THAT(sheet, HasSubstr("<hyperlink ref=\"A5\" location=\"S!A5\"/>"));
  // The part, its content type override and its relationship have to go together; a leftover entry
  // would point at a part that no longer exists.
  EXPECT_EQ(entry(*out, "xl/calcChain.xml"), "<absent>");
  EXPECT_THAT(entry(*out, "[Content_Types].xml"), Not(HasSubstr("calcChain")));
  EXPECT_THAT(entry(*out, "xl/_rels/workbook.xml.rels"), Not(HasSubstr("calcChain")));
  const std::string wb = entry(*out, "xl/workbook.xml");
  EXPECT_THAT(wb, HasSubstr("S!$A$2:$A$5</definedName>"));
  // The cached values in the cells date from before the edit, and fullCalcOnLoad makes the
  // spreadsheet program compute them again when it opens the file.
  EXPECT_THAT(wb, HasSubstr("<calcPr fullCalcOnLoad=\"1\" calcId=\"1\"/>"));
}

TEST(SheetRefsTest, AColumnInsertedThroughATableIsRefused) {
  // The table covers B1:C3, so column C lies inside it and column A in front of it. The calculated
  // column formula names no sheet, which makes it a reference to the sheet that holds the table.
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
  EXPECT_EQ(applyXLSX(pkg, {col}).error().Message, "add_column refused: column C falls inside table T");
  // In front of the table the same operation is accepted and the table moves whole, from B1:C3 to
  // C1:D3.
  col.Column = "A";
  const auto out = applyXLSX(pkg, {col});
  ASSERT_TRUE(out.has_value()) << out.error().Message;
  // The table's formulas read the cells of its own sheet, and move with them.
  EXPECT_THAT(entry(*out, "xl/tables/table1.xml"),
              HasSubstr("<table name=\"T\" ref=\"C1:D3\"><autoFilter ref=\"C1:D3\"/>"));
  EXPECT_THAT(entry(*out, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>C2*2<"));
  // Rows may be inserted through a table. This starts again from the unchanged pkg: row 2 lies
  // inside B1:C3, so the table grows to B1:C4 and B2 in its formula becomes B3.
  ApplyOperation rows;
  rows.Op = "insert_rows";
  rows.Row = 2;
  rows.Rows = {{"a"}};
  const auto grown = applyXLSX(pkg, {rows});
  ASSERT_TRUE(grown.has_value()) << grown.error().Message;
  EXPECT_THAT(entry(*grown, "xl/tables/table1.xml"), HasSubstr("ref=\"B1:C4\""));
  EXPECT_THAT(entry(*grown, "xl/tables/table1.xml"), HasSubstr("<calculatedColumnFormula>B3*2<"));
}

}  // namespace
}  // namespace sellbox::docs
