/*
 * Checks both rewrites of a formula's names: a table of formulas with their stored forms for
 * adding prefixes, and two direct cases for removing them.
 */
#include "docs/workbook/formula.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sellbox::docs {
namespace {

TEST(FormulaFunctionsTest, NewerFunctionsAndParametersAreStoredWithTheirPrefixes) {
  struct Prefix {
    const char* in;
    const char* stored;
  };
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
  // Each row is checked twice. Feeding the stored form back in must change nothing, so a formula
  // read from a workbook can be stored again without its prefixes piling up.
  for (const Prefix& p : prefixes) {
    EXPECT_EQ(withFunctionPrefixes(p.in), p.stored) << p.in;
    EXPECT_EQ(withFunctionPrefixes(p.stored), p.stored) << p.stored;
  }
  // Both stacked prefixes of SORT go, while the same characters inside the string literal stay.
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn._xlws.SORT(A1:A3)+_xlfn.CONCAT(\"_xlfn.x(\")"), "SORT(A1:A3)+CONCAT(\"_xlfn.x(\")");
  // The parameter loses its prefix where it is declared and where it is used.
  EXPECT_EQ(withoutFunctionPrefixes("_xlfn.LET(_xlpm.x,1,_xlpm.x*2)"), "LET(x,1,x*2)");
}

}  // namespace
}  // namespace sellbox::docs
