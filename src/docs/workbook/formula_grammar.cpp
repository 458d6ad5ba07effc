// The grammar of a stored formula: a recursive descent that names the first
// fault it meets, rewrites "@" and the spill "#" into their stored calls and
// notes the forms only some programs read. Quotes, brackets and nesting are
// balanced first (formulaSyntaxFault), so the descent meets only closed ones.
#include "docs/workbook/formula.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "docs/workbook/formula_functions.hpp"
#include "docs/workbook/formula_lex.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

bool isFormulaSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The grammar a stored formula follows, checked by recursive descent: every
// operator between two operands (a sign or "@" before one, "%" or "#"
// after one), ranges joined by ":" complete, sheet prefixes followed by a
// reference, arguments separated by "," inside a call, and a function named
// only to be called. Quotes and brackets were checked before.
class FormulaGrammar {
 public:
  explicit FormulaGrammar(std::string_view s) : s_(s) {}

  std::string Check() {
    expression(false);
    if (fault_.empty()) {
      skipSpace();
      if (p_ < s_.size()) {
        fault_ = s_[p_] == ','
                     ? at("\",\"", "separates nothing here: a comma belongs between a function's arguments")
                     : at(quoted(p_), "follows a complete formula with no operator before it");
      }
    }
    return fault_;
  }

 private:
  enum class Kind { None, Value, Reference };
  // What the last operand read as, for the ends of a range.
  enum class Shape { Other, Cell, Column, Row };

  std::string quoted(std::size_t i) const {
    std::size_t n = 1;
    if (static_cast<unsigned char>(s_[i]) >= 0x80) {
      while (i + n < s_.size() && (static_cast<unsigned char>(s_[i + n]) & 0xC0) == 0x80) ++n;
    }
    return "\"" + std::string(s_.substr(i, n)) + "\"";
  }
  std::string at(std::string_view what, std::string_view why) const {
    return fmt::format("{} at character {} {}", what, p_ + 1, why);
  }
  void skipSpace() {
    while (p_ < s_.size() && isFormulaSpace(s_[p_])) ++p_;
  }
  bool binaryOperatorAt(std::size_t& len) const {
    if (p_ >= s_.size()) return false;
    const std::string_view two = s_.substr(p_, 2);
    if (two == "<>" || two == "<=" || two == ">=") {
      len = 2;
      return true;
    }
    len = 1;
    return std::string_view("+-*/^&=<>:~").find(s_[p_]) != std::string_view::npos;
  }

  // Operands joined by operators; `inParens` lets "," join them as a union.
  // The kind of what the operands make: a value once an operator other
  // than a reference operator joined them.
  Kind expression(bool inParens) {
    Kind last = operand();
    Kind made = last;
    while (fault_.empty()) {
      const std::size_t before = p_;
      skipSpace();
      std::size_t len = 0;
      if (binaryOperatorAt(len) || (inParens && p_ < s_.size() && s_[p_] == ',')) {
        const std::string op(s_.substr(p_, len == 0 ? 1 : len));
        const std::size_t opAt = p_;
        if (op == "~") unions_.push_back(opAt);
        p_ += op.size();
        skipSpace();
        if (p_ >= s_.size() || std::string_view("),;}").find(s_[p_]) != std::string_view::npos ||
            (binaryOperatorAt(len) && s_[p_] != '+' && s_[p_] != '-')) {
          p_ = opAt;
          fault_ = op == ":" ? at("the range \":\"", "is not complete: no reference follows it")
                             : at("\"" + op + "\"", "has no operand after it");
          return Kind::None;
        }
        const Shape left = shape_;
        const std::size_t single = lastSingle_;
        last = operand();
        if (!fault_.empty()) return Kind::None;
        // "@" takes the whole range: @A1:A3 is one reference made single.
        if (op == ":" && single != std::string_view::npos && singles_[single].second == opAt) {
          singles_[single].second = p_;
          lastSingle_ = single;
        }
        // A1:B2, A:C and 1:3 join ends of one form; A1:B and 1:A1 none.
        if (op == ":" && left != shape_ && left != Shape::Other && shape_ != Shape::Other) {
          p_ = opAt;
          fault_ = at("the range \":\"", "is not complete: it joins a cell, a whole column and a whole row, "
                                          "whose ends must be of one form (A1:B2, A:B, 1:2)");
          return Kind::None;
        }
        shape_ = Shape::Other;
        made = op == ":" || op == "," || op == "~" ? Kind::Reference : Kind::Value;
        continue;
      }
      // Two references side by side intersect; anything else needs an operator.
      if (p_ > before && p_ < s_.size() && startsOperand()) {
        const std::size_t second = p_;
        const Kind next = operand();
        if (!fault_.empty()) return Kind::None;
        if (last != Kind::Reference || next != Kind::Reference) {
          p_ = second;
          fault_ = at(quoted(second), "follows another operand with no operator between them");
          return Kind::None;
        }
        last = next;
        made = Kind::Reference;
        shape_ = Shape::Other;
        continue;
      }
      p_ = before;
      return made;
    }
    return Kind::None;
  }

  bool startsOperand() const {
    const char c = s_[p_];
    return lex::isNameChar(c) || c == '"' || c == '\'' || c == '(' || c == '{' || c == '#' || c == '[' || c == '@' ||
           c == '+' || c == '-';
  }

  // One operand with its signs and postfix operators.
  Kind operand() {
    skipSpace();
    std::vector<std::size_t> ats;
    while (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-' || s_[p_] == '@')) {
      if (s_[p_] == '@') ats.push_back(p_);
      ++p_;
      skipSpace();
    }
    if (p_ >= s_.size()) {
      fault_ = p_ == 0 ? std::string("the formula is empty")
                       : at("the end", "comes where an operand is missing: an operator before it has none after it");
      return Kind::None;
    }
    const std::size_t start = p_;
    shape_ = Shape::Other;
    Kind k = primary();
    if (!fault_.empty()) return Kind::None;
    if (p_ == start) {
      fault_ = at(quoted(p_), p_ == 0 || s_.substr(0, p_).find_first_not_of(" \n\r\t") == std::string_view::npos
                                   ? "has no operand before it"
                                   : "comes where an operand is missing");
      return Kind::None;
    }
    while (p_ < s_.size() && (s_[p_] == '%' || s_[p_] == '#')) {
      if (s_[p_] == '#') spills_.push_back({start, p_});
      k = s_[p_] == '#' ? Kind::Reference : Kind::Value;
      shape_ = Shape::Other;
      ++p_;
    }
    lastSingle_ = std::string_view::npos;
    for (auto a = ats.rbegin(); a != ats.rend(); ++a) {
      lastSingle_ = singles_.size();
      singles_.push_back({*a, p_});
    }
    return k;
  }

  // The argument list of a call, `p_` on its "(".
  void arguments() {
    ++p_;
    for (;;) {
      skipSpace();
      if (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == ')')) {
        // An argument left out.
      } else {
        expression(false);
        if (!fault_.empty()) return;
        skipSpace();
      }
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == ')') {
        ++p_;
        return;
      }
      fault_ = p_ < s_.size() ? at(quoted(p_), "follows an argument with no operator or \",\" before it")
                              : std::string("a \"(\" is not closed");
      return;
    }
  }

  // An array constant, `p_` on its "{": constants separated by "," and ";".
  void arrayConstant() {
    const std::size_t open = p_++;
    for (;;) {
      skipSpace();
      while (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      const std::size_t item = p_;
      if (p_ < s_.size() && s_[p_] == '"') {
        p_ = lex::pastClose(s_, lex::closingQuote(s_, p_));
      } else {
        while (p_ < s_.size() && std::string_view(",;}").find(s_[p_]) == std::string_view::npos &&
               !isFormulaSpace(s_[p_])) {
          ++p_;
        }
      }
      if (p_ == item) {
        fault_ = at(quoted(p_ < s_.size() ? p_ : open), "leaves an element of an array constant empty");
        return;
      }
      skipSpace();
      if (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == ';')) {
        ++p_;
        continue;
      }
      if (p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return;
      }
      fault_ = "an array constant is not closed";
      return;
    }
  }

  Kind primary() {
    const char c = s_[p_];
    if (c == '"') {
      p_ = lex::pastClose(s_, lex::closingQuote(s_, p_));
      return Kind::Value;
    }
    if (c == '{') {
      arrayConstant();
      return Kind::Value;
    }
    if (c == '(') {
      const std::size_t open = p_++;
      skipSpace();
      if (p_ < s_.size() && s_[p_] == ')') {
        p_ = open;
        fault_ = at("\"()\"", "holds nothing");
        return Kind::None;
      }
      const Kind inner = expression(true);
      if (!fault_.empty()) return Kind::None;
      skipSpace();
      if (p_ >= s_.size() || s_[p_] != ')') {
        fault_ = p_ < s_.size() ? at(quoted(p_), "follows an operand with no operator before it")
                                : std::string("a \"(\" is not closed");
        return Kind::None;
      }
      ++p_;
      shape_ = Shape::Other;
      // Only what may hold a function (a LAMBDA, a name) is called.
      if (inner == Kind::Value && p_ < s_.size() && s_[p_] == '(') {
        fault_ = at("\"(\"", "calls a value, which is no function: an operator is missing before it");
        return Kind::None;
      }
      return calls(inner);
    }
    if (c == '#') {
      static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!",
                                                     "#VALUE!", "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!",
                                                     "#BLOCKED!", "#BUSY!", "#CONNECT!", "#UNKNOWN!"};
      for (std::string_view e : kErrors) {
        if (lex::upperAscii(s_.substr(p_, e.size())) == e) {
          p_ += e.size();
          return e == "#REF!" ? Kind::Reference : Kind::Value;
        }
      }
      fault_ = at("\"#\"", "starts no error value (#N/A, #REF!, ...)");
      return Kind::None;
    }
    if (lex::isDigit(c) || (c == '.' && p_ + 1 < s_.size() && lex::isDigit(s_[p_ + 1]))) {
      // A row range (1:3) reads as a reference, any other digits as a number.
      std::size_t q = p_;
      while (q < s_.size() && lex::isDigit(s_[q])) ++q;
      if (q < s_.size() && s_[q] == ':') {
        p_ = q;
        shape_ = Shape::Row;
        return Kind::Reference;
      }
      // The far end of a row range (1:3), or a number.
      if (q > p_ && (q >= s_.size() || (s_[q] != '.' && s_[q] != 'E' && s_[q] != 'e'))) shape_ = Shape::Row;
      while (p_ < s_.size() && lex::isDigit(s_[p_])) ++p_;
      if (p_ < s_.size() && s_[p_] == '.') ++p_;
      while (p_ < s_.size() && lex::isDigit(s_[p_])) ++p_;
      if (p_ < s_.size() && (s_[p_] == 'E' || s_[p_] == 'e')) {
        std::size_t e = p_ + 1;
        if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
        if (e >= s_.size() || !lex::isDigit(s_[e])) {
          fault_ = at("the number", "has an exponent with no digits");
          return Kind::None;
        }
        while (e < s_.size() && lex::isDigit(s_[e])) ++e;
        p_ = e;
      }
      if (p_ < s_.size() && (lex::isNameChar(s_[p_]) || s_[p_] == '(')) {
        fault_ = at(quoted(p_), "runs on from a number");
        return Kind::None;
      }
      return Kind::Value;
    }
    return reference();
  }

  // A call's result called again (a LAMBDA applied at once).
  Kind calls(Kind k) {
    while (fault_.empty() && p_ < s_.size() && s_[p_] == '(') {
      arguments();
      k = Kind::Reference;
    }
    return k;
  }

  // A name, a function call, a structured reference or a reference with
  // the sheet or workbook written in front.
  Kind reference() {
    const std::size_t start = p_;
    bool prefixed = false;
    for (;;) {
      if (p_ < s_.size() && s_[p_] == '[') {
        p_ = lex::pastClose(s_, lex::closingBracket(s_, p_));
        // A name or function of another workbook: [0]!Rate, [1]!Fn(A1).
        if (!prefixed && p_ < s_.size() && s_[p_] == '!') {
          const std::size_t word = ++p_;
          while (p_ < s_.size() && lex::isNameChar(s_[p_])) ++p_;
          if (p_ == word) {
            p_ = start;
            fault_ = at("the workbook prefix", "is not followed by a name");
            return Kind::None;
          }
          if (p_ < s_.size() && s_[p_] == '(') return calls(Kind::Reference);
          return Kind::Reference;
        }
        // A workbook in front of a sheet, or [@Col] on its own.
        if (p_ < s_.size() && (lex::isNameChar(s_[p_]) || s_[p_] == '\'')) continue;
        return Kind::Reference;
      }
      if (p_ < s_.size() && s_[p_] == '\'') {
        p_ = lex::pastClose(s_, lex::closingQuote(s_, p_));
        if (p_ < s_.size() && s_[p_] == ':') {
          ++p_;
          continue;
        }
        if (p_ >= s_.size() || s_[p_] != '!') {
          fault_ = at("the quoted sheet name", "is not followed by \"!\" and a reference");
          return Kind::None;
        }
      } else {
        const std::size_t word = p_;
        while (p_ < s_.size() && lex::isNameChar(s_[p_])) ++p_;
        if (p_ == word) return Kind::None;
        const std::string_view name = s_.substr(word, p_ - word);
        if (p_ < s_.size() && s_[p_] == '(' && !prefixed) {
          // Only a LAMBDA (or a name, which may hold one) returns what can
          // be called again.
          const std::string upper = lex::upperAscii(lex::strippedName(name));
          if (upper == "LAMBDA" || !lex::isKnownFunction(name)) return calls(Kind::Reference);
          arguments();
          if (fault_.empty() && p_ < s_.size() && s_[p_] == '(') {
            fault_ = at("\"(\"", fmt::format("calls what {} returns, which is no function: an operator is missing "
                                              "before it",
                                              name));
            return Kind::None;
          }
          return Kind::Reference;
        }
        if (p_ < s_.size() && s_[p_] == '[') {
          p_ = lex::pastClose(s_, lex::closingBracket(s_, p_));
          return Kind::Reference;
        }
        // The first sheet of a 3-D pair (Jan:Mar!A1).
        if (!prefixed && p_ < s_.size() && s_[p_] == ':') {
          std::size_t q = p_ + 1;
          std::string_view after = s_.substr(q);
          std::size_t m = q;
          if (m < s_.size() && s_[m] == '\'') {
            m = lex::pastClose(s_, lex::closingQuote(s_, m));
          } else {
            while (m < s_.size() && lex::isNameChar(s_[m])) ++m;
          }
          if (m > q && m < s_.size() && s_[m] == '!' && !after.empty()) {
            p_ = m;
          }
        }
        if (p_ >= s_.size() || s_[p_] != '!') {
          std::size_t end = 0;
          const bool area = lex::readArea(s_, word, end).has_value();
          // A function passed as a value (BYROW(A1:A3,_xleta.SUM)) carries its prefix.
          const bool eta = lex::upperAscii(name.substr(0, 7)) == "_XLETA.";
          if (!prefixed && !eta && lex::isKnownFunction(name) && lex::upperAscii(name) != "TRUE" &&
              lex::upperAscii(name) != "FALSE" && !area) {
            p_ = word;
            fault_ = at(std::string(name), fmt::format("is a function and is not called: write {}(...)", name));
            return Kind::None;
          }
          // "$" marks the absolute parts of a reference and nothing else:
          // a name never holds one.
          if (name.find('$') != std::string_view::npos) {
            if (!area) {
              p_ = word;
              fault_ = at("\"" + std::string(name) + "\"", "is no reference: \"$\" belongs only in front of a column or row (A$1, $A:$B)");
              return Kind::None;
            }
            p_ = std::max(p_, end);
          }
          if (area && end == p_) {
            std::size_t q = word;
            lex::RefEnd e;
            if (lex::readCell(s_, q, e) && q == p_) {
              shape_ = Shape::Cell;
            } else if (q = word; lex::readCol(s_, q, e) && q == p_) {
              shape_ = Shape::Column;
            } else {
              shape_ = Shape::Other;
            }
          } else if (!area) {
            std::size_t q = word;
            lex::RefEnd e;
            if (lex::readCol(s_, q, e) && q == p_) shape_ = Shape::Column;
          }
          const std::string upper = lex::upperAscii(name);
          return upper == "TRUE" || upper == "FALSE" ? Kind::Value : Kind::Reference;
        }
      }
      // On the "!" of a sheet prefix: a reference must follow.
      ++p_;
      if (p_ >= s_.size() || !(lex::isNameChar(s_[p_]) || s_[p_] == '#')) {
        p_ = start;
        fault_ = at("the sheet prefix", "is not followed by a reference");
        return Kind::None;
      }
      if (s_[p_] == '#') return primary();
      prefixed = true;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string fault_;
  Shape shape_ = Shape::Other;
  // The "@" operators (its place, the end of what it takes) and the spill
  // "#" operators (where their reference begins, the "#"), as read.
  std::vector<std::pair<std::size_t, std::size_t>> singles_, spills_;
  std::size_t lastSingle_ = std::string_view::npos;
  std::vector<std::size_t> unions_;  // where "~" joins references

 public:
  // Where the formula writes a form only some spreadsheet programs read.
  std::vector<std::string> PeerForms() {
    if (!Check().empty()) return {};
    std::vector<std::string> out;
    for (const std::size_t at : unions_) {
      out.push_back(fmt::format("\"~\" at character {} joins references as LibreOffice writes a union, which "
                                "LibreOffice computes and other spreadsheet programs do not read; a union reads "
                                "everywhere as references separated by \",\" in parentheses",
                                at + 1));
    }
    return out;
  }
  // The formula with "@x" stored as _xlfn.SINGLE(x) and "x#" as
  // _xlfn.ANCHORARRAY(x), the form the file format keeps them in.
  std::string StoredOperators() {
    if (!Check().empty() || (singles_.empty() && spills_.empty())) return std::string(s_);
    struct Edit {
      std::size_t At, Drop;
      int Order;  // at one place, closing before opening
      std::string Text;
    };
    std::vector<Edit> edits;
    for (const auto& [at, end] : singles_) {
      edits.push_back({at, 1, 1, "_xlfn.SINGLE("});
      edits.push_back({end, 0, 0, ")"});
    }
    for (const auto& [begin, hash] : spills_) {
      edits.push_back({begin, 0, 1, "_xlfn.ANCHORARRAY("});
      edits.push_back({hash, 1, 0, ")"});
    }
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.At != b.At ? a.At < b.At : a.Order < b.Order; });
    std::string out;
    std::size_t from = 0;
    for (const Edit& e : edits) {
      if (e.At > from) out.append(s_.substr(from, e.At - from));
      from = std::max(from, e.At);
      out += e.Text;
      from += e.Drop;
    }
    out.append(s_.substr(std::min(from, s_.size())));
    return out;
  }
};

}  // namespace

std::string storedOperators(std::string_view formula) { return FormulaGrammar(formula).StoredOperators(); }

std::vector<std::string> formulaPeerForms(std::string_view formula) { return FormulaGrammar(formula).PeerForms(); }

std::size_t formulaErrorValueAt(std::string_view formula, std::size_t i) { return lex::errorLiteralAt(formula, i); }

std::size_t formulaBracketEnd(std::string_view formula, std::size_t i) { return lex::closingBracket(formula, i); }

std::string formulaSyntaxFault(std::string_view s) {
  if (strutil::Trim(s).empty()) return "the formula is empty";
  std::vector<char> open;  // "(" and "{" in nesting order
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t j = lex::closingQuote(s, i);
      if (j == std::string_view::npos) {
        return c == '"' ? "a text in quotes is not closed" : "a quoted sheet name is not closed";
      }
      i = j + 1;
      continue;
    }
    if (c == '[') {
      const std::size_t j = lex::closingBracket(s, i);
      if (j == std::string_view::npos) return "a \"[\" is not closed";
      i = j + 1;
      continue;
    }
    switch (c) {
      case ']':
        return "a \"]\" closes nothing";
      case '(':
        if (!open.empty() && open.back() == '{') return "an array constant holds no parentheses";
        open.push_back(c);
        break;
      case '{':
        if (!open.empty() && open.back() == '{') return "array constants do not nest";
        open.push_back(c);
        break;
      case ')':
      case '}':
        if (open.empty() || open.back() != (c == ')' ? '(' : '{')) {
          return fmt::format("a \"{}\" at character {} closes nothing", c, i + 1);
        }
        open.pop_back();
        break;
      case ';':
        if (open.empty() || open.back() != '{') {
          return fmt::format("\";\" at character {} is no separator here: a stored formula separates arguments with \",\"",
                             i + 1);
        }
        break;
      default:
        break;
    }
    ++i;
  }
  if (!open.empty()) {
    return open.back() == '(' ? fmt::format("{} \"(\" not closed", open.size()) : "an array constant is not closed";
  }
  return FormulaGrammar(s).Check();
}

}  // namespace sellbox::docs
