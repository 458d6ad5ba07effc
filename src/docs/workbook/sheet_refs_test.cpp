/*
 * Feeds formula text through the shifting, copying, renaming and name-listing functions and
 * compares the returned text or names exactly. No workbook is built: an insertion's sheet name and
 * the onSheet flag alone say where a formula lives. Tables pair an input with its expected output,
 * and a failure prints the input so the row can be found.
 */
#include "docs/workbook/sheet_refs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sellbox::docs {
namespace {

// With two rows put in front of row 3, A2 stays and A3 becomes A5. B1:B10 spans the insertion, so
// only its end moves (B12), while B1:B2 ends before it. A1048575 would land on row 1048577, one
// past the last, and turns into #REF!.
TEST(SheetRefsTest, FormulasMoveAsASpreadsheetMovesThem) {
  const SheetInsertion rows{"Data", true, 3, 2};  // two rows in front of row 3
  const SheetInsertion cols{"Data", false, 2, 1};  // one column in front of B
  struct Case {
    const SheetInsertion* ins;
    bool onSheet;
    const char* in;
    const char* want;
  };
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
  // A1 lies before row 3, so nothing moves, yet the reference names Data: Mentions must not depend
  // on Changed.
  const ShiftedText untouched = shiftFormulaRefs("Data!A1+1", rows, false);
  EXPECT_FALSE(untouched.Changed);
  EXPECT_TRUE(untouched.Mentions);
  EXPECT_EQ(shiftAreaList("A1:B3 C5 D1", rows), "A1:B5 C7 D1");
  // A list has no place for #REF!, so a cell pushed past column XFD drops out of it.
  EXPECT_EQ(shiftAreaList("A1:B3 XFD1", cols), "A1:C3");
  // One column and two rows away, A1 becomes B3 and C3 becomes D5, while parts behind a $ keep
  // their value: B$2 turns into C$2.
  EXPECT_EQ(translateFormula("A1*$B$1+B$2+SUM($C1:C3)", 1, 2), "B3*$B$1+C$2+SUM($C3:D5)");
}

TEST(SheetRefsTest, SheetNamesAreReadAsTheEditReadsThem) {
  using ::testing::ElementsAre;
  // The bare A1 contributes no name, and "Total!" is string text.
  EXPECT_THAT(formulaSheetNames("SUM(Data!A1)+'Q1 Sales'!B2+IF(A1,\"Total!\",0)"), ElementsAre("Data", "Q1 Sales"));
  // Quoted names keep their doubled apostrophes as one; #REF! names no sheet.
  EXPECT_THAT(formulaSheetNames("'Bob''s'!A2+'It''s ''Q1'''!B1+Data!#REF!+#REF!*2"),
              ElementsAre("Bob's", "It's 'Q1'", "Data"));
  // Both ends of a 3-D reference; nothing of another workbook.
  EXPECT_THAT(formulaSheetNames("SUM('Sales 2026:Summary'!A1)+SUM(Jan:Mar!B2)"),
              ElementsAre("Sales 2026", "Summary", "Jan", "Mar"));
  EXPECT_THAT(formulaSheetNames("[1]Data!A1+'[Book.xlsx]Data'!A1+'C:\\x\\[b.xlsx]S'!A1+IF(A1=\"Data!x\",1,0)"),
              ElementsAre());
  // Error values hold no sheet prefix; a quoted path names another workbook.
  EXPECT_THAT(formulaSheetNames("#DIV/0!+#NULL!+[0]!Rate+['file:///t/x.xlsx']Tabelle1!A1+Data!#REF!"),
              ElementsAre("Data"));
}

// A new name that spells a cell, such as Q1 or D1, needs quotes, and one pair then encloses both
// ends: 'Jan:Q1'. The last row renames a sheet the formula lacks, so its text must come back
// untouched, literal included.
TEST(SheetRefsTest, RenamesReachEitherEndOfEverySpellingOfA3DReference) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* want;
  };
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
    EXPECT_EQ(renameSheetInFormula(c.in, c.from, c.to).Text, c.want) << c.in << " " << c.from << "->" << c.to;
  }
  using ::testing::ElementsAre;
  EXPECT_THAT(formulaSheetNames("SUM(Data:'Last One'!A1)+SUM('A b':C!A1)"), ElementsAre("Data", "Last One", "A b", "C"));
  // A range whose far end names a sheet is no 3-D pair.
  EXPECT_EQ(renameSheetInFormula("SUM(A1:'Data'!B2)", "Data", "X").Text, "SUM(A1:X!B2)");
}

}  // namespace
}  // namespace sellbox::docs
