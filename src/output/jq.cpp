// The --jq filter over libjq 1.6.
//
// libjq keeps every number as a double, so integers past 2^53 and long
// decimal literals would come back rounded. Before a run every input number
// that a double cannot hold exactly is noted by the double it becomes; a
// result number equal to such a double (and to no other input number) is
// printed with its original digits.
//
// The gateway token lives in the environment and results are printed to an
// agent, so $ENV and env, further inputs, module directives (which read files
// at compile time) and halting are taken away: directives and $ENV are
// refused before compiling, the functions are shadowed by definitions that
// raise an error.

#include "output/internal/jqlib_calls.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifact/provenance.hpp"
#include "jsonstrict/json.hpp"
#include "output/filters.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output {
namespace {

using Value = nlohmann::ordered_json;
using errors::Error;

// ---- refused constructs ------------------------------------------------------

bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

size_t skipSpaceAndComments(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r') {
      i++;
    } else if (s[i] == '#') {
      while (i < s.size() && s[i] != '\n') i++;
    } else {
      break;
    }
  }
  return i;
}

std::string identAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && identChar(s[j])) j++;
  return std::string(s.substr(i, j - i));
}

// The first refused construct of the program, or "".
std::string refusedConstruct(std::string_view s) {
  size_t first = skipSpaceAndComments(s, 0);
  if (first < s.size() && identStart(s[first])) {
    const std::string word = identAt(s, first);
    if (word == "import" || word == "include" || word == "module") return "module directives are disabled";
  }
  // Walk code and strings (with \( ... ) interpolations nested to any depth)
  // looking for a reference to $ENV.
  std::vector<int> parenDepth;  // one entry per open interpolation
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (inString) {
      if (c == '\\' && i + 1 < s.size() && s[i + 1] == '(') {
        parenDepth.push_back(1);
        inString = false;
        i += 2;
      } else if (c == '\\') {
        i += 2;
      } else {
        if (c == '"') inString = false;
        i++;
      }
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') i++;
    } else if (c == '"') {
      inString = true;
      i++;
    } else if (c == '(' && !parenDepth.empty()) {
      parenDepth.back()++;
      i++;
    } else if (c == ')' && !parenDepth.empty()) {
      if (--parenDepth.back() == 0) {
        parenDepth.pop_back();
        inString = true;
      }
      i++;
    } else if (c == '$') {
      size_t j = skipSpaceAndComments(s, i + 1);
      if (j < s.size() && identStart(s[j]) && identAt(s, j) == "ENV") return "$ENV is disabled";
      i++;
    } else if (identStart(c)) {
      i += identAt(s, i).size();
    } else {
      i++;
    }
  }
  return {};
}

constexpr std::string_view kPrelude =
    "def env: error(\"env is disabled\");"
    "def input: error(\"input is disabled\");"
    "def inputs: error(\"inputs is disabled\");"
    "def halt: error(\"halt is disabled\");"
    "def halt_error: error(\"halt_error is disabled\");"
    "def halt_error(f): error(\"halt_error is disabled\");"
    "def modulemeta: error(\"modulemeta is disabled\");"
    "{} as $ENV | (\n";

// ---- exact numbers -----------------------------------------------------------

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long exponent = 0;   // value = digits * 10^exponent
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Parses "[-]int[.frac][(e|E)[+-]exp]" (JSON number syntax, or the %e form).
Decimal parseDecimal(std::string_view t) {
  Decimal d;
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) d.negative = t[i++] == '-';
  std::string digits;
  long fracDigits = 0;
  bool inFrac = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.') {
      inFrac = true;
    } else if (c >= '0' && c <= '9') {
      digits += c;
      if (inFrac) fracDigits++;
    } else {
      break;
    }
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) exp = std::strtol(std::string(t.substr(i + 1)).c_str(), nullptr, 10);
  exp -= fracDigits;
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Decimal{false, "", 0};
  digits.erase(0, lead);
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    exp++;
  }
  d.digits = std::move(digits);
  d.exponent = exp;
  return d;
}

bool doubleHoldsExactly(double x, std::string_view literal) {
  if (!std::isfinite(x)) return false;
  // A double's decimal expansion is finite; 800 significant digits cover it.
  std::vector<char> buf(1024);
  std::snprintf(buf.data(), buf.size(), "%.800e", x);
  return parseDecimal(buf.data()) == parseDecimal(literal);
}

uint64_t bitsOf(double d) {
  uint64_t b = 0;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

struct NotedNumber {
  Value original;
  bool hasInexact = false;
  bool ambiguous = false;  // several originals, or an exact input, share the double
};

class NumberNotes {
 public:
  // The double that jq gets for the number, noting it when it is inexact.
  double note(const Value& v) {
    double d = 0;
    bool exact = true;
    if (jsonstrict::IsNumberLiteral(v)) {
      const std::string text = jsonstrict::NumberText(v);
      d = std::strtod(text.c_str(), nullptr);
      exact = doubleHoldsExactly(d, text);
    } else if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      d = static_cast<double>(u);
      exact = d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == u;
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      d = static_cast<double>(n);
      exact = d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == n;
    } else {
      d = v.get<double>();
    }
    NotedNumber& entry = notes_[bitsOf(d)];
    if (exact) {
      entry.ambiguous = true;
    } else if (!entry.hasInexact) {
      entry.hasInexact = true;
      entry.original = v;
    } else if (jsonstrict::NumberText(entry.original) != jsonstrict::NumberText(v)) {
      entry.ambiguous = true;
    }
    return d;
  }

  const Value* restore(double d) const {
    auto it = notes_.find(bitsOf(d));
    if (it == notes_.end() || !it->second.hasInexact || it->second.ambiguous) return nullptr;
    return &it->second.original;
  }

 private:
  std::map<uint64_t, NotedNumber> notes_;
};

// ---- value conversion --------------------------------------------------------

jv toJV(const Value& v, NumberNotes& notes) {
  switch (v.type()) {
    case Value::value_t::null:
      return jv_null();
    case Value::value_t::boolean:
      return jv_bool(v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return jv_number(notes.note(v));
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return jv_string_sized(s.data(), static_cast<int>(s.size()));
    }
    case Value::value_t::array: {
      jv arr = jv_array();
      for (const Value& item : v) arr = jv_array_append(arr, toJV(item, notes));
      return arr;
    }
    case Value::value_t::object: {
      jv obj = jv_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        obj = jv_object_set(obj, jv_string_sized(k.data(), static_cast<int>(k.size())), toJV(it.value(), notes));
      }
      return obj;
    }
    case Value::value_t::binary:
      if (jsonstrict::IsNumberLiteral(v)) return jv_number(notes.note(v));
      return jv_null();
    default:
      return jv_null();
  }
}

// Takes ownership of `v`.
Value fromJV(jv v, const NumberNotes& notes) {
  Value out;
  switch (jv_get_kind(v)) {
    case JV_KIND_TRUE:
      out = true;
      break;
    case JV_KIND_FALSE:
      out = false;
      break;
    case JV_KIND_NUMBER: {
      const double d = jv_number_value(v);
      if (const Value* original = notes.restore(d)) {
        out = *original;
      } else if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
        out = static_cast<std::int64_t>(d);
      } else {
        out = d;
      }
      break;
    }
    case JV_KIND_STRING: {
      const char* s = jv_string_value(v);
      int len = jv_string_length_bytes(jv_copy(v));
      out = std::string(s, static_cast<size_t>(len));
      break;
    }
    case JV_KIND_ARRAY: {
      out = Value::array();
      int n = jv_array_length(jv_copy(v));
      for (int i = 0; i < n; ++i) out.push_back(fromJV(jv_array_get(jv_copy(v), i), notes));
      break;
    }
    case JV_KIND_OBJECT: {
      out = Value::object();
      for (int it = jv_object_iter(v); jv_object_iter_valid(v, it); it = jv_object_iter_next(v, it)) {
        jv key = jv_object_iter_key(v, it);
        std::string k(jv_string_value(key), static_cast<size_t>(jv_string_length_bytes(jv_copy(key))));
        jv_free(key);
        out[k] = fromJV(jv_object_iter_value(v, it), notes);
      }
      break;
    }
    default:
      break;
  }
  jv_free(v);
  return out;
}

// Text of an error value (consumed): strings as they are, else compact JSON.
std::string messageText(jv msg, const NumberNotes& notes) {
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    std::string s(jv_string_value(msg));
    jv_free(msg);
    return s;
  }
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  return jsonstrict::Encode(fromJV(msg, notes), opts);
}

// ---- compile and run ---------------------------------------------------------

struct StateDeleter {
  void operator()(jq_state* jq) const { jq_teardown(&jq); }
};
using StatePtr = std::unique_ptr<jq_state, StateDeleter>;

void collectError(void* data, jv msg) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  if (jv_get_kind(msg) == JV_KIND_INVALID) msg = jv_invalid_get_msg(msg);
  std::string text;
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    text = jv_string_value(msg);
  } else {
    jv dumped = jv_dump_string(jv_copy(msg), 0);
    text = jv_string_value(dumped);
    jv_free(dumped);
  }
  jv_free(msg);
  out->push_back(std::move(text));
}

// The parser's own words: each message's first line, without the tool's
// "jq: error: " prefix and without the closing error count.
std::string compileMessage(const std::vector<std::string>& messages) {
  std::vector<std::string> parts;
  for (std::string m : messages) {
    if (strutil::StartsWith(m, "jq: error: ")) m.erase(0, 11);
    if (strutil::StartsWith(m, "jq: ") && m.find("compile error") != std::string::npos) continue;
    m = m.substr(0, m.find('\n'));
    m = strutil::Trim(m);
    if (!m.empty() && m.back() == ':') m.pop_back();
    if (!m.empty()) parts.push_back(std::move(m));
  }
  if (parts.empty()) return "invalid expression";
  return strutil::Join(parts, "; ");
}

struct Compiled {
  StatePtr state;
  std::vector<std::string> messages;
};

Compiled compile(const std::string& program) {
  Compiled c;
  const output_internal::JQLib& lib = output_internal::jqlib();
  if (!lib.loaded) {
    c.messages.push_back("jq support is unavailable: " + lib.error);
    return c;
  }
  c.state.reset(jq_init());
  if (!c.state) {
    c.messages.push_back("cannot initialise the jq evaluator");
    return c;
  }
  jq_set_error_cb(c.state.get(), collectError, &c.messages);
  // No library directories: nothing on disk is searched.
  jq_set_attr(c.state.get(), jv_string("JQ_LIBRARY_PATH"), jv_array());
  if (!jq_compile(c.state.get(), program.c_str())) {
    c.state.reset();
    if (c.messages.empty()) c.messages.push_back("invalid expression");
  }
  return c;
}

Error parseError(const std::string& text) {
  return errors::NewValidation("parse jq expression: " + text,
                               {errors::WithReason("jq_parse_error"), errors::WithOperation("jq"),
                                errors::WithCause(errors::New(text))});
}

Error evalError(const std::string& text) {
  return errors::NewValidation("jq evaluation: " + text,
                               {errors::WithReason("jq_eval_error"), errors::WithOperation("jq"),
                                errors::WithCause(errors::New(text))});
}

std::expected<Compiled, Error> compileGuarded(std::string_view expression) {
  // A blank program means the identity, as on the jq command line.
  const std::string expr = strutil::TrimView(expression).empty() ? std::string(1, '.') : std::string(expression);
  if (std::string refused = refusedConstruct(expr); !refused.empty()) {
    return std::unexpected(parseError(refused));
  }
  std::string guarded;
  guarded.reserve(kPrelude.size() + expr.size() + 2);
  guarded.append(kPrelude).append(expr).append("\n)");
  Compiled program = compile(guarded);
  if (!program.state) {
    // Report the user's expression as written, not the guarded form. It is
    // free of directives, so compiling it alone touches nothing on disk.
    Compiled plain = compile(expr);
    return std::unexpected(parseError(compileMessage(plain.state ? program.messages : plain.messages)));
  }
  return program;
}

}  // namespace

std::expected<void, Error> ParseJQ(std::string_view expression) {
  auto program = compileGuarded(expression);
  if (!program) return std::unexpected(program.error());
  return {};
}

void InstallJQParser() { artifact::SetJQParser(ParseJQ); }

std::expected<std::vector<Value>, Error> ApplyJQ(const Value& value, std::string_view expression) {
  auto compiled = compileGuarded(expression);
  if (!compiled) return std::unexpected(compiled.error());
  Compiled& program = *compiled;

  NumberNotes notes;
  jq_start(program.state.get(), toJV(value, notes), 0);
  std::vector<Value> results;
  for (;;) {
    jv next = jq_next(program.state.get());
    if (jv_is_valid(next)) {
      results.push_back(fromJV(next, notes));
      continue;
    }
    if (jv_invalid_has_msg(jv_copy(next))) {
      std::string text = messageText(jv_invalid_get_msg(next), notes);
      return std::unexpected(evalError(text));
    }
    jv_free(next);
    break;
  }
  return results;
}

}  // namespace sellbox::output
