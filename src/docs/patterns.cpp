#include "docs/patterns.hpp"

#include <re2/re2.h>

#include <cstdlib>

namespace sellbox::docs {
namespace {

// A pattern that does not compile is a defect of the program, found by the
// first test that reaches it.
const re2::RE2* compilePattern(const char* pattern) {
  auto* re = new re2::RE2(pattern);
  if (!re->ok()) std::abort();
  return re;
}

}  // namespace

#define SELLBOX_DOCS_PATTERN(fn, text)            \
  const re2::RE2& fn() {                          \
    static const re2::RE2* re = compilePattern(text); \
    return *re;                                   \
  }

SELLBOX_DOCS_PATTERN(reCommaWithoutSpace, R"re(([A-Za-z0-9]),([A-Za-z]))re")
SELLBOX_DOCS_PATTERN(reMarkdownHeading, R"re(^(#{1,6})\s+(.+?)\s*$)re")
SELLBOX_DOCS_PATTERN(reWebAddress, R"re(https?://\S+|www\.\S+)re")
SELLBOX_DOCS_PATTERN(reWhiteSpaceRun, R"re(\s+)re")
SELLBOX_DOCS_PATTERN(rePDFPage, R"re(/Type\s*/Page\b)re")
SELLBOX_DOCS_PATTERN(rePDFImage, R"re(/Subtype\s*/Image\b)re")
SELLBOX_DOCS_PATTERN(rePDFStream, R"re(\bstream\b)re")
SELLBOX_DOCS_PATTERN(reYAMLKey, R"re(^\s*(?:-\s*)?([A-Za-z0-9_.-]+)\s*:)re")
SELLBOX_DOCS_PATTERN(reFormulaSheetRef, R"re((?:'((?:[^']|'')+)'|([A-Za-z_][A-Za-z0-9_ ]*))!)re")
// A name as spreadsheet programs allow it: letters of any script, "_" or
// "\\" first, then letters, digits, "_", ".", "\\" and "?".
SELLBOX_DOCS_PATTERN(reFormulaName, R"re([\p{L}_\\][\p{L}\p{N}_\.\\?]*)re")
SELLBOX_DOCS_PATTERN(reFormulaCellRef, R"re(^\$?[A-Za-z]{1,3}\$?[0-9]+$)re")
SELLBOX_DOCS_PATTERN(rePDFFormField,
                     R"re((?s)<<[^>]*?/FT\s*/([A-Za-z]+)[^>]*?/T\s*\((.*?)\)(?:[^>]*?/V\s*\((.*?)\))?[^>]*?>>)re")

#undef SELLBOX_DOCS_PATTERN

const std::set<std::string>& knownFormulaFunctions() {
  static const auto* names = new std::set<std::string>{
      "ABS",   "AND",   "AVERAGE", "AVERAGEIF", "AVERAGEIFS", "COUNT",  "COUNTA", "COUNTIF", "COUNTIFS",
      "DATE",  "DAY",   "FALSE",   "IF",        "IFERROR",    "INDEX",  "LEFT",   "LEN",     "LOOKUP",
      "MATCH", "MAX",   "MIN",     "MONTH",     "OR",         "RIGHT",  "ROUND",  "SUM",     "SUMIF",
      "SUMIFS", "TODAY", "TRUE",   "VALUE",     "VLOOKUP",    "XLOOKUP", "YEAR"};
  return *names;
}

}  // namespace sellbox::docs
