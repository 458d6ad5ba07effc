/*
 * Checks formula handling through tables of text: each row holds an input and either its stored
 * form or a piece of the expected fault. The first two tests cover the rewriting to and from the
 * stored form, and the second also runs the syntax check, both on rewritten formulas and on a long
 * list of its own. The last test covers the report of forms that only some programs read. The rows
 * are independent, and nearly all of the checks print the formula that failed.
 */
#include "docs/workbook/formula.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sellbox::docs {
namespace {

using ::testing::HasSubstr;

// A formula as written and as the file stores it.
struct Prefix {
  const char* in;
  const char* stored;
};

TEST(FormulaTest, NewerFunctionsAndParametersAreStoredWithTheirPrefixes) {
  // The rows pair names that change with lookalikes that must not. CONCATENATE stays although it
  // begins with CONCAT, and so do function names inside quoted text, a quoted sheet name or table
  // brackets. Lower-case textjoin is stored in capitals, and FILTER takes two prefixes. The x
  // after the closed LET stays bare because it is outside the call that defines it.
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
    // Text already in stored form must come back unchanged, so that running the rewrite twice
    // never doubles a prefix.
    EXPECT_EQ(withFunctionPrefixes(p.stored), p.stored) << p.stored;
  }
  // Both prefixes in front of SORT go, while the same characters inside quoted text stay.
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn._xlws.SORT(A1:A3)+_xlfn.CONCAT(\"_xlfn.x(\")"), "SORT(A1:A3)+CONCAT(\"_xlfn.x(\")");
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn.LET(_xlpm.x,1,_xlpm.x*2)"), "LET(x,1,x*2)");
}

TEST(FormulaTest, FormulasAreStoredInTheFormatsOwnForm) {
  // "@" and the spill "#" in their stored form, whatever they apply to.
  const Prefix operators[] = {
      {"@A1:A3", "_xlfn.SINGLE(A1:A3)"},
      {"SUM(D1#)", "SUM(_xlfn.ANCHORARRAY(D1))"},
      {"@Data!A1:B2+'My Data'!C1#*2", "_xlfn.SINGLE(Data!A1:B2)+_xlfn.ANCHORARRAY('My Data'!C1)*2"},
      {"-A1%+@B1#*+2", "-A1%+_xlfn.SINGLE(_xlfn.ANCHORARRAY(B1))*+2"},
      {"IF(@Rate>0,\"@x#\",Tbl[@Qty])", "IF(_xlfn.SINGLE(Rate)>0,\"@x#\",Tbl[@Qty])"},
      {"SINGLE(A1:A3)+ANCHORARRAY(D1)", "_xlfn.SINGLE(A1:A3)+_xlfn.ANCHORARRAY(D1)"},
  };
  // Two rows fix how far each operator reaches: "@Data!A1:B2" wraps the whole range, and in "@B1#"
  // the spill reference ends up inside SINGLE.
  for (const Prefix& p : operators) {
    EXPECT_EQ(withFunctionPrefixes(p.in), p.stored) << p.in;
    // The stored form must also pass the syntax check, so the rewrite and the checker have to
    // agree on these names.
    EXPECT_EQ(formulaSyntaxFault(p.stored), "") << p.stored;
  }

  struct Syntax {
    const char* in;
    // Otherwise a piece of the expected message, so a row pins only the wording it quotes.
    const char* fault;  // empty: accepted
  };
  // Positions in the messages count from 1: the "+" of "A1+" is at offset 2 and is reported at
  // character 3. Several rows work as pairs that mark a boundary. A semicolon is accepted between
  // array rows but not between arguments, a space between two ranges but not between two numbers,
  // and a second call after (A1) but not after (1).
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
    // Accepted formulas need an exact comparison, because every string contains the empty one and
    // HasSubstr would let any fault through.
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "") << c.in;
    } else {
      EXPECT_THAT(fault, HasSubstr(c.fault)) << c.in;
    }
  }
}

TEST(FormulaTest, FormsOnlySomeProgramsReadAreNamed) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  // ElementsAre with one matcher demands exactly one report, so the "~" in quotes must not add a
  // second.
  EXPECT_THAT(formulaPeerForms("SUM(A1:A2~C1:C2)+COUNT(\"~\")"),
              ElementsAre(HasSubstr("\"~\" at character 10 joins references as LibreOffice writes a union")));
  // The same union written with a comma inside its own parentheses is not reported.
  EXPECT_THAT(formulaPeerForms("SUM((A1:A2,C1:C2))"), IsEmpty());
  // A formula that is never closed gives an empty list, even though it contains a "~".
  EXPECT_THAT(formulaPeerForms("SUM(A1~"), IsEmpty());
}

}  // namespace
}  // namespace sellbox::docs
