// The function-name table: which functions the format stores under a prefix
// ("_xlfn.", "_xlfn._xlws."), which every spreadsheet knows, and the rewrites
// adding or dropping those prefixes and the "_xlpm." of LET and LAMBDA
// parameters. A name counts as a function's only right before "(".
#include "docs/workbook/formula_functions.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "docs/workbook/formula.hpp"
#include "docs/workbook/formula_lex.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

// Newer functions and the prefix the file format stores them under.
const std::map<std::string, std::string_view, std::less<>>& futureFunctions() {
  // Built on the first call and never deleted, so the returned reference stays valid until the
  // process ends, even while other static objects are being destroyed.
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string_view, std::less<>>();
    for (const char* name :
         {"ACOT", "ACOTH", "AGGREGATE", "ARABIC", "ARRAYTOTEXT", "BASE", "BETA.DIST", "BETA.INV", "BINOM.DIST",
          "BINOM.DIST.RANGE", "BINOM.INV", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT", "BITXOR", "BYCOL", "BYROW",
          "CEILING.MATH", "CEILING.PRECISE", "CHISQ.DIST", "CHISQ.DIST.RT", "CHISQ.INV", "CHISQ.INV.RT",
          "CHISQ.TEST", "CHOOSECOLS", "CHOOSEROWS", "COMBINA", "CONCAT", "CONFIDENCE.NORM", "CONFIDENCE.T", "COT",
          "COTH", "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH", "DAYS", "DECIMAL", "DROP", "ERF.PRECISE",
          "ERFC.PRECISE", "EXPAND", "EXPON.DIST", "F.DIST", "F.DIST.RT", "F.INV", "F.INV.RT", "F.TEST",
          "FILTERXML", "FLOOR.MATH", "FLOOR.PRECISE", "FORECAST.ETS", "FORECAST.ETS.CONFINT",
          "FORECAST.ETS.SEASONALITY", "FORECAST.ETS.STAT", "FORECAST.LINEAR", "FORMULATEXT", "GAMMA", "GAMMA.DIST",
          "GAMMA.INV", "GAMMALN.PRECISE", "GAUSS", "HSTACK", "HYPGEOM.DIST", "IFNA", "IFS", "IMAGE", "IMCOSH", "IMCOT",
          "IMCSC", "IMCSCH", "IMSEC", "IMSECH", "IMSINH", "IMTAN", "ISFORMULA", "ISOMITTED", "ISOWEEKNUM",
          "LAMBDA", "LET", "LOGNORM.DIST", "LOGNORM.INV", "MAKEARRAY", "MAP", "MAXIFS", "MINIFS", "MODE.MULT",
          "MODE.SNGL", "MUNIT", "NEGBINOM.DIST", "NORM.DIST", "NORM.INV", "NORM.S.DIST", "NORM.S.INV",
          "NUMBERVALUE", "PDURATION", "PERCENTILE.EXC", "PERCENTILE.INC", "PERCENTRANK.EXC", "PERCENTRANK.INC",
          "PERMUTATIONA", "PHI", "POISSON.DIST", "QUARTILE.EXC", "QUARTILE.INC", "RANDARRAY", "RANK.AVG",
          "RANK.EQ", "REDUCE", "RRI", "SINGLE", "ANCHORARRAY", "SCAN", "SEC", "SECH", "SEQUENCE", "SHEET", "SHEETS", "SKEW.P", "SORTBY",
          "STDEV.P", "STDEV.S", "SWITCH", "T.DIST", "T.DIST.2T", "T.DIST.RT", "T.INV", "T.INV.2T", "T.TEST",
          "TAKE", "TEXTAFTER", "TEXTBEFORE", "TEXTJOIN", "TEXTSPLIT", "TOCOL", "TOROW", "UNICHAR", "UNICODE",
          "UNIQUE", "VALUETOTEXT", "VAR.P", "VAR.S", "VSTACK", "WEBSERVICE", "WEIBULL.DIST", "WRAPCOLS",
          "WRAPROWS", "XLOOKUP", "XMATCH", "XOR", "Z.TEST"}) {
      m->emplace(name, "_xlfn.");
    }
    // Two whose bare names an older function of a worksheet add-in held.
    m->emplace("FILTER", "_xlfn._xlws.");
    // `emplace` leaves an existing key untouched, so a name stored under the longer prefix must
    // stay out of the list above, or it would keep the plain "_xlfn.".
    m->emplace("SORT", "_xlfn._xlws.");
    return m;
  }();
  return *table;
}

// Function names of a formula (a name right before "("), outside string
// literals, quoted names and brackets: `fn` returns the name's new text.
std::string mapFunctionNames(std::string_view s, const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Quoted text is copied whole, so "CONCAT(x)" in a string or 'IFS(1)' as a sheet name is never
    // taken for a call.
    if (c == '"' || c == '\'') {
      i = lex::copyQuoted(s, i, out);
      continue;
    }
    if (c == '[') {
      i = lex::copyBracketed(s, i, out);
      continue;
    }
    if (lex::isNameChar(c)) {
      std::size_t k = i;
      while (k < s.size() && lex::isNameChar(s[k])) ++k;
      const std::string_view name = s.substr(i, k - i);
      // Only the very next character decides: cell references, sheet names and defined names reach
      // the output unchanged, as does a name with a space before its "(".
      if (k < s.size() && s[k] == '(') {
        out += fn(name);
      } else {
        out.append(name);
      }
      i = k;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// The parameters of the LET and LAMBDA calls of a formula, each written as
// the format writes them ("_xlpm.x", wherever the call uses them), or, with
// `strip`, without that prefix. A bare parameter reads elsewhere as a defined
// name of the workbook.
std::string mapParameters(std::string_view s, bool strip) {
  // The copy is edited in place, one call at a time from left to right, so every index below
  // refers to the current text and not to `s`.
  std::string out(s);
  // Each call's span, its parameters found first, then renamed within it.
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      i = lex::pastClose(out, lex::closingQuote(out, i));
      continue;
    }
    if (c == '[') {
      i = lex::pastClose(out, lex::closingBracket(out, i));
      continue;
    }
    if (!lex::isNameChar(c)) {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (k < out.size() && lex::isNameChar(out[k])) ++k;
    // Stripping before the comparison finds the call both as LET( and as _xlfn.LET(, so this pass
    // works on stored and on bare formulas alike.
    const std::string fn = lex::upperAscii(lex::strippedName(std::string_view(out).substr(i, k - i)));
    if (k >= out.size() || out[k] != '(' || (fn != "LET" && fn != "LAMBDA")) {
      i = k;
      continue;
    }
    // The call's arguments, split at its own commas.
    std::vector<std::pair<std::size_t, std::size_t>> args;
    // `depth` counts the parentheses and braces opened inside the call. Only a comma at depth 0
    // splits: in LET(x,MAX(1,2),x) the one between 1 and 2 stays within the second argument.
    std::size_t depth = 0, from = k + 1, j = k + 1;
    for (; j < out.size(); ++j) {
      const char d = out[j];
      if (d == '"' || d == '\'') {
        // One less than the place after the closing quote, because the loop's own ++j then steps
        // onto it.
        j = lex::pastClose(out, lex::closingQuote(out, j)) - 1;
      } else if (d == '[') {
        j = lex::pastClose(out, lex::closingBracket(out, j)) - 1;
      } else if (d == '(' || d == '{') {
        ++depth;
      } else if ((d == ')' || d == '}') && depth > 0) {
        --depth;
      } else if (d == ')') {
        break;
      } else if (d == ',' && depth == 0) {
        args.emplace_back(from, j);
        from = j + 1;
      }
    }
    // The last argument has no comma after it, so it is added here, ending at the ")" where the
    // loop stopped.
    args.emplace_back(from, j);
    std::set<std::string> params;
    // The last argument is the calculation and is never a parameter, hence a + 1. In
    // LET(x,A1*2,y,x+1,x*y) arguments 0 and 2 give x and y, 1 and 3 are their values and are
    // passed over, and 4 is not reached. LAMBDA has no values, so each argument before its last
    // may be a parameter.
    for (std::size_t a = 0; a + 1 < args.size(); ++a) {
      if (fn == "LET" && a % 2 == 1) continue;
      const auto [first, last] = args[a];
      const std::string name = strutil::Trim(std::string_view(out).substr(first, last - first));
      if (!name.empty() && std::all_of(name.begin(), name.end(), lex::isNameChar)) {
        // Kept in upper case and without prefix, so that X, x and _xlpm.x all match the same
        // parameter.
        params.insert(lex::upperAscii(lex::strippedName(name)));
      }
    }
    if (params.empty()) {
      i = k;
      continue;
    }
    std::string span;
    const std::size_t end = std::min(j, out.size());
    // Copying starts at the call's "(" and stops before its ")", so an x after the call, as in
    // LET(x,1,x)+x, keeps its spelling.
    for (std::size_t m = k; m < end;) {
      const char d = out[m];
      if (d == '"' || d == '\'' || d == '[') {
        const std::size_t n = d == '[' ? lex::pastClose(out, lex::closingBracket(out, m))
                                       : lex::pastClose(out, lex::closingQuote(out, m));
        span.append(out, m, n - m);
        m = n;
        continue;
      }
      if (!lex::isNameChar(d)) {
        span += d;
        ++m;
        continue;
      }
      std::size_t n = m;
      while (n < end && lex::isNameChar(out[n])) ++n;
      const std::string_view name = std::string_view(out).substr(m, n - m);
      // A name beside "!" belongs to a sheet prefix, and one before "[" is a table: in
      // LAMBDA(n,n*x!A1) or t&n[t] such names stay even when a parameter is spelled the same.
      const bool qualified = (m > 0 && out[m - 1] == '!') || (n < out.size() && (out[n] == '!' || out[n] == '['));
      if (!qualified && params.contains(lex::upperAscii(lex::strippedName(name)))) {
        // The bare name keeps the case it was written in. Taking any prefix off before adding
        // "_xlpm." keeps a parameter that is already stored from getting it twice.
        const std::string_view bare = name.substr(name.size() - lex::strippedName(name).size());
        span += strip ? std::string(bare) : "_xlpm." + std::string(bare);
      } else {
        span.append(name);
      }
      m = n;
    }
    out = out.substr(0, k) + span + out.substr(end);
    // The text before `k` has not changed, so `k` is still the call's "(". Going on from there,
    // and not from the call's end, lets a LET or LAMBDA nested in this one be found and renamed in
    // turn.
    i = k;
  }
  return out;
}

}  // namespace

// Prefixes may be stacked, so passes repeat until one removes nothing: _xlfn._xlws.SORT gives
// SORT. Case is ignored, and the result is a view into `name`, valid only as long as its text.
std::string_view lex::strippedName(std::string_view name) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view p : {"_xlfn.", "_xlws.", "_xlpm.", "_xleta."}) {
      // The strict ">" leaves a name that is nothing but a prefix as it is, so the result is empty
      // only for an empty name.
      if (name.size() > p.size() && lex::upperAscii(name.substr(0, p.size())) == lex::upperAscii(p)) {
        name.remove_prefix(p.size());
        again = true;
      }
    }
  }
  return name;
}

bool lex::isKnownFunction(std::string_view name) {
  static const std::set<std::string, std::less<>> kClassic = {
      "ABS", "AND", "AVERAGE", "AVERAGEIF", "AVERAGEIFS", "CHOOSE", "COLUMN", "CONCATENATE", "COUNT", "COUNTA",
      "COUNTBLANK", "COUNTIF", "COUNTIFS", "DATE", "DAY", "HLOOKUP", "IF", "IFERROR", "INDEX", "INDIRECT", "INT",
      "ISBLANK", "ISERROR", "ISNUMBER", "LEFT", "LEN", "LOOKUP", "LOWER", "MATCH", "MAX", "MID", "MIN", "MOD",
      "MONTH", "NOT", "NOW", "OFFSET", "OR", "PI", "PRODUCT", "RAND", "RIGHT", "ROUND", "ROUNDDOWN", "ROUNDUP",
      "ROW", "SUBSTITUTE", "SUBTOTAL", "SUM", "SUMIF", "SUMIFS", "SUMPRODUCT", "TEXT", "TODAY", "TRIM", "UPPER",
      "VALUE", "VLOOKUP", "YEAR"};
  // Callers may pass the name in any case and with or without its storage prefix.
  const std::string key = lex::upperAscii(lex::strippedName(name));
  return kClassic.contains(key) || futureFunctions().contains(key);
}


std::string withFunctionPrefixes(std::string_view formula) {
  // Operators go first, since they are read by the grammar from the formula as given. The SINGLE
  // and ANCHORARRAY calls this writes are in the table too, so the next step leaves them as they
  // are.
  const std::string stored = storedOperators(formula);
  return mapParameters(mapFunctionNames(stored, [](std::string_view name) {
                         const std::string key = lex::upperAscii(lex::strippedName(name));
                         const auto hit = futureFunctions().find(key);
                         if (hit == futureFunctions().end()) return std::string(name);
                         // Rebuilt from the upper-case key, so textjoin( becomes _xlfn.TEXTJOIN(
                         // and a name already prefixed comes out with one prefix. Names outside
                         // the table keep their case.
                         return std::string(hit->second) + key;
                       }),
                       false);
}

// Drops prefixes from whatever name stands before "(", in the table or not, and then "_xlpm." from
// the parameters of LET and LAMBDA.
std::string withoutFunctionPrefixes(std::string_view formula) {
  return mapParameters(
      mapFunctionNames(formula, [](std::string_view name) { return std::string(lex::strippedName(name)); }), true);
}

}  // namespace sellbox::docs
