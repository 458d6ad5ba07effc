// The --jq filter over libjq 1.6.
//
// libjq keeps every number as a double, so integers past 2^53, 25-digit ids
// and long decimal literals would come back rounded, and two of them that
// round to one double could no longer be told apart. Each such number of the
// input or of the filter therefore goes in as a stand-in double of its own
// (see NumberTable, output/internal/exact_numbers.hpp) and comes back out
// with its original digits.
//
// The gateway token lives in the environment and results are printed to an
// agent, so $ENV and env, further inputs, module directives (which read files
// at compile time) and halting are taken away: directives and $ENV are
// refused before compiling, the functions are shadowed by definitions that
// raise an error.

#include "output/internal/jqlib_calls.hpp"

#include "errors/secrets.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "artifact/provenance.hpp"
#include "jsonstrict/json.hpp"
#include "output/filters.hpp"
#include "output/internal/exact_numbers.hpp"
#include "output/reasons.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::output {
namespace {

using Value = nlohmann::ordered_json;
using errors::Error;
using output_internal::NumberTable;
using output_internal::shortestText;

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

bool digit(char c) { return c >= '0' && c <= '9'; }

// A variable reference (the span of its name, after "$") or a number literal
// of the program's code.
struct CodeToken {
  bool variable = false;
  size_t begin = 0;
  size_t end = 0;
};

// Walks code and strings (with \( ... ) interpolations nested to any depth),
// leaving comments and string text out. Numbers are those that start with a
// digit; one right after "." (as in .5) is left out, so a field chain is
// never taken apart.
std::vector<CodeToken> codeTokens(std::string_view s) {
  std::vector<CodeToken> tokens;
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
      if (j < s.size() && identStart(s[j])) tokens.push_back({true, j, j + identAt(s, j).size()});
      i++;
    } else if (identStart(c)) {
      i += identAt(s, i).size();
    } else if (digit(c)) {
      const size_t begin = i;
      while (i < s.size() && digit(s[i])) i++;
      if (i < s.size() && s[i] == '.') {
        i++;
        while (i < s.size() && digit(s[i])) i++;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) j++;
        if (j < s.size() && digit(s[j])) {
          i = j;
          while (i < s.size() && digit(s[i])) i++;
        }
      }
      if (begin == 0 || s[begin - 1] != '.') tokens.push_back({false, begin, i});
    } else {
      i++;
    }
  }
  return tokens;
}

// The first refused construct of the program, or "".
std::string refusedConstruct(std::string_view s) {
  size_t first = skipSpaceAndComments(s, 0);
  if (first < s.size() && identStart(s[first])) {
    const std::string word = identAt(s, first);
    if (word == "import" || word == "include" || word == "module") return "module directives are disabled";
  }
  for (const CodeToken& t : codeTokens(s)) {
    if (t.variable && s.substr(t.begin, t.end - t.begin) == "ENV") return "$ENV is disabled";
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

// Gathers the number literals of the filter; between gathering the input and
// assigning.
std::vector<std::pair<CodeToken, Value>> programNumbers(std::string_view expr, NumberTable& numbers) {
  std::vector<std::pair<CodeToken, Value>> found;
  for (const CodeToken& t : codeTokens(expr)) {
    if (t.variable) continue;
    auto decoded = jsonstrict::Decode(expr.substr(t.begin, t.end - t.begin));
    if (!decoded || !jsonstrict::IsNumber(*decoded)) continue;  // such as 007 or 1.
    numbers.gatherProgram(*decoded);
    found.emplace_back(t, std::move(*decoded));
  }
  return found;
}

// The filter with each literal that a double would change spelled as its
// stand-in, through a call so that libjq cannot fold an operator on it.
std::string withStandIns(std::string_view expr, const std::vector<std::pair<CodeToken, Value>>& literals,
                         const NumberTable& numbers) {
  std::string out;
  size_t done = 0;
  for (const auto& [token, value] : literals) {
    if (!numbers.isMoved(value)) continue;
    out.append(expr.substr(done, token.begin - done))
        .append("(")
        .append(shortestText(numbers.standIn(value)))
        .append(" | _sb_exact)");
    done = token.end;
  }
  if (done == 0) return std::string(expr);
  out.append(expr.substr(done));
  return out;
}

// ---- value conversion --------------------------------------------------------

// Repeated strings go in as one libjq string shared by reference: the keys of
// a list of records, and short values such as states and tags, would
// otherwise cost an allocation at each occurrence, which makes the filter's
// input larger than the reply it came from. libjq strings are values (an
// append to a shared one copies it), so sharing changes no result. The pool
// is bounded, so an object keyed by ids does not grow it without end; it
// must be let go of before the input is handed to another thread.
class SharedStrings {
 public:
  SharedStrings() = default;
  SharedStrings(const SharedStrings&) = delete;
  SharedStrings& operator=(const SharedStrings&) = delete;
  ~SharedStrings() {
    for (auto& [text, s] : pool_) jv_free(s);
  }

  jv key(std::string_view s) { return get(s, kLongestKey); }
  jv value(std::string_view s) { return get(s, kLongestValue); }

 private:
  static constexpr std::size_t kLongestKey = 256;
  static constexpr std::size_t kLongestValue = 32;
  static constexpr std::size_t kMaxEntries = 8192;

  jv get(std::string_view s, std::size_t longest) {
    if (s.size() > longest) return jv_string_sized(s.data(), static_cast<int>(s.size()));
    if (auto it = pool_.find(s); it != pool_.end()) return jv_copy(it->second);
    jv made = jv_string_sized(s.data(), static_cast<int>(s.size()));
    // The text is the pooled string's own, alive while the pool holds it.
    if (pool_.size() < kMaxEntries) pool_.emplace(std::string_view(jv_string_value(made), s.size()), jv_copy(made));
    return made;
  }

  std::unordered_map<std::string_view, jv> pool_;
};

// While one tree is converted into the other (the input into libjq's, its
// results back), the nodes freed from the first must serve the allocations
// of the second, which have other sizes. Small freed chunks would wait in the
// allocator's fast bins, which serve only their own size, and the heap would
// grow by about the whole input instead; with the fast bins off for that
// time, freed chunks merge and are reused at once. The setting is the
// process's: two conversions at once only lose some of the saving.
class FreedChunksMerge {
 public:
#ifdef __GLIBC__
  FreedChunksMerge() { (void)::mallopt(M_MXFAST, 0); }
  // The allocator's default bound on 64-bit targets.
  ~FreedChunksMerge() { (void)::mallopt(M_MXFAST, static_cast<int>(64 * sizeof(std::size_t) / 4)); }
#endif
  FreedChunksMerge(const FreedChunksMerge&) = delete;
  FreedChunksMerge& operator=(const FreedChunksMerge&) = delete;
};

// With Take, takes `v` over: each member is released once it is converted,
// so a large input is never held twice, once as JSON and once as libjq's.
// With `sortKeys` the members of each object go in in byte order, the order
// the shared form prints them in, so an object the filter passes through
// keeps the order it would have been printed in, while one it builds keeps
// the order it was built in.
template <bool Take>
jv toJV(std::conditional_t<Take, Value&, const Value&> v, const NumberTable& numbers, bool sortKeys,
        SharedStrings& strings) {
  auto release = [&v] {
    if constexpr (Take) v = nullptr;
  };
  switch (v.type()) {
    case Value::value_t::null:
      return jv_null();
    case Value::value_t::boolean:
      return jv_bool(v.template get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return jv_number(numbers.standIn(v));
    case Value::value_t::string: {
      jv out = strings.value(v.template get_ref<const std::string&>());
      release();
      return out;
    }
    case Value::value_t::array: {
      // Sized to fit: an empty libjq array has room for 16 values.
      jv arr = jv_array_sized(static_cast<int>(v.size()));
      for (auto& item : v) arr = jv_array_append(arr, toJV<Take>(item, numbers, sortKeys, strings));
      release();
      return arr;
    }
    case Value::value_t::object: {
      jv obj = jv_object();
      auto set = [&](const std::string& k, auto& member) {
        obj = jv_object_set(obj, strings.key(k), toJV<Take>(member, numbers, sortKeys, strings));
      };
      if (sortKeys && v.size() > 1) {
        std::vector<decltype(v.begin())> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
        for (const auto& it : members) set(it.key(), it.value());
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) set(it.key(), it.value());
      }
      release();
      return obj;
    }
    case Value::value_t::binary:
      if (jsonstrict::IsNumberLiteral(v)) return jv_number(numbers.standIn(v));
      return jv_null();
    default:
      return jv_null();
  }
}

// Deeper results could not be printed or freed without running out of stack;
// the same bound as for parsed JSON.
constexpr int kMaxResultDepth = 10000;

// Takes ownership of `v`. Past kMaxResultDepth sets `tooDeep` and yields null.
Value fromJV(jv v, const NumberTable& numbers, int depth, bool& tooDeep) {
  Value out;
  if (depth > kMaxResultDepth) {
    tooDeep = true;
    jv_free(v);
    return out;
  }
  switch (jv_get_kind(v)) {
    case JV_KIND_TRUE:
      out = true;
      break;
    case JV_KIND_FALSE:
      out = false;
      break;
    case JV_KIND_NUMBER: {
      const double d = jv_number_value(v);
      if (const Value* original = numbers.restore(d)) {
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
      out.get_ref<Value::array_t&>().reserve(static_cast<std::size_t>(std::max(n, 0)));
      for (int i = 0; i < n && !tooDeep; ++i) {
        // Each element is let go of once taken, so a large result is not
        // held whole twice, once as libjq's and once converted.
        jv item = jv_array_get(jv_copy(v), i);
        v = jv_array_set(v, i, jv_null());
        out.push_back(fromJV(item, numbers, depth + 1, tooDeep));
      }
      break;
    }
    case JV_KIND_OBJECT: {
      out = Value::object();
      // Growing an ordered object copies the members converted so far.
      out.get_ref<Value::object_t&>().reserve(static_cast<std::size_t>(std::max(jv_object_length(jv_copy(v)), 0)));
      for (int it = jv_object_iter(v); !tooDeep && jv_object_iter_valid(v, it); it = jv_object_iter_next(v, it)) {
        jv key = jv_object_iter_key(v, it);
        std::string k(jv_string_value(key), static_cast<size_t>(jv_string_length_bytes(jv_copy(key))));
        jv_free(key);
        out[k] = fromJV(jv_object_iter_value(v, it), numbers, depth + 1, tooDeep);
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
std::string messageText(jv msg, const NumberTable& numbers) {
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    std::string s(jv_string_value(msg));
    jv_free(msg);
    return s;
  }
  jsonstrict::EncodeOptions opts;
  opts.sort_keys = true;
  bool tooDeep = false;
  Value value = fromJV(msg, numbers, 1, tooDeep);
  if (tooDeep) return "error value nests too deeply";
  return jsonstrict::Encode(value, opts);
}

// ---- faults inside libjq ------------------------------------------------------
//
// A crash signal or a failed assertion inside libjq leaves its state, and
// maybe the allocator's, unusable: nothing more can be trusted to run, so the
// process ends at once with a fixed line on standard error and the internal
// failure code, before anything that would read as a result is printed.

// Above zero while this thread works inside libjq.
thread_local int jqLibraryDepth = 0;

struct InLibrary {
  InLibrary() { ++jqLibraryDepth; }
  ~InLibrary() { --jqLibraryDepth; }
  InLibrary(const InLibrary&) = delete;
  InLibrary& operator=(const InLibrary&) = delete;
};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction jqPreviousActions[std::size(kFaultSignals)] {};

struct sigaction* jqPreviousAction(int sig) {
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) {
    if (kFaultSignals[i] == sig) return &jqPreviousActions[i];
  }
  return nullptr;
}

void jqOutOfMemory(void*);

// Async-signal-safe: write and _exit only, or parking the thread.
void jqFault(int sig, siginfo_t*, void*) {
  const int cause = errno;
  if (jqLibraryDepth == 0) {
    // Not ours: put the earlier disposition back; the fault (or the abort)
    // goes on under it.
    if (struct sigaction* previous = jqPreviousAction(sig)) ::sigaction(sig, previous, nullptr);
    return;
  }
  // libjq aborts when an allocation fails (its own out-of-memory handler is
  // never installed by this version). Nothing is broken then: an evaluation
  // thread parks and the caller reports the filter's failure as an error.
  if (sig == SIGABRT && cause == ENOMEM) jqOutOfMemory(nullptr);
  static constexpr char kLine[] = "Error: the jq library failed while running the --jq filter; stopped without a result\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(EX_SOFTWARE);
}

void jqInstallFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = jqFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFaultSignals); ++i) ::sigaction(kFaultSignals[i], &sa, &jqPreviousActions[i]);
  });
}

// ---- compile and run ---------------------------------------------------------

struct StateDeleter {
  void operator()(jq_state* jq) const {
    InLibrary inside;
    jq_teardown(&jq);
  }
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

// `debug` messages go to standard error in the jq tool's form, away from the
// results on standard output.
void debugToStderr(void*, jv msg) {
  jv dumped = jv_dump_string(msg, 0);
  std::string line = "[\"DEBUG:\",";
  line.append(jv_string_value(dumped)).append("]\n");
  jv_free(dumped);
  // Past the masking stream of std::cerr: masked here.
  line = errors::MaskRegisteredSecrets(line);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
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

// The number tables the guard of numberGuard reads, as the variables
// $__sb_texts (jq's text of each stand-in, both signs: the digits printed for
// it) and $__sb_spelled (each text that spells a moved number: its stand-in).
// Bound values, not program text, so an input with a hundred thousand such
// ids compiles as fast as one with none. The keys are libjq's own texts, as
// its tostring makes them.
jv numberTables(const NumberTable* numbers) {
  jv texts = jv_object();
  jv spelled = jv_object();
  if (numbers != nullptr) {
    for (const auto& [d, text] : numbers->movedTexts()) {
      texts = jv_object_set(texts, jv_dump_string(jv_number(d), 0),
                            jv_string_sized(text.data(), static_cast<int>(text.size())));
    }
    for (const auto& [text, d] : numbers->movedSpellings()) {
      spelled = jv_object_set(spelled, jv_string_sized(text.data(), static_cast<int>(text.size())), jv_number(d));
    }
  }
  jv args = jv_object();
  args = jv_object_set(args, jv_string("__sb_texts"), texts);
  return jv_object_set(args, jv_string("__sb_spelled"), spelled);
}

Compiled compile(const std::string& program, const NumberTable* numbers = nullptr, bool guarded = false) {
  Compiled c;
  const output_internal::JQLib& lib = output_internal::jqlib();
  if (!lib.loaded) {
    c.messages.push_back("jq support is unavailable: " + lib.error);
    return c;
  }
  jqInstallFaultHandlers();
  InLibrary inside;
  c.state.reset(jq_init());
  if (!c.state) {
    c.messages.push_back("cannot initialise the jq evaluator");
    return c;
  }
  jq_set_error_cb(c.state.get(), collectError, &c.messages);
  // libjq calls the debug callback unchecked; without one `debug` crashes.
  jq_set_debug_cb(c.state.get(), debugToStderr, nullptr);
  // jq_init leaves the input callback unset, and `input` would call whatever
  // the memory held; without one it answers "No more inputs".
  jq_set_input_cb(c.state.get(), nullptr, nullptr);
  // No library directories: nothing on disk is searched.
  jq_set_attr(c.state.get(), jv_string("JQ_LIBRARY_PATH"), jv_array());
  const bool compiled = guarded ? jq_compile_args(c.state.get(), program.c_str(), numberTables(numbers)) != 0
                                 : jq_compile(c.state.get(), program.c_str()) != 0;
  if (!compiled) {
    c.state.reset();
    if (c.messages.empty()) c.messages.push_back("invalid expression");
  }
  return c;
}

Error parseError(const std::string& text) {
  return errors::NewValidation("parse jq expression: " + text,
                               {errors::WithReason(reasons::kJqParseError), errors::WithOperation("jq"),
                                errors::WithCause(errors::New(text))});
}

Error evalError(const std::string& text) {
  return errors::NewValidation("jq evaluation: " + text,
                               {errors::WithReason(reasons::kJqEvalError), errors::WithOperation("jq"),
                                errors::WithCause(errors::New(text))});
}

// Strings are read as numbers only by these two.
bool readsNumbersFromText(std::string_view expression) {
  return expression.find("tonumber") != std::string_view::npos ||
         expression.find("fromjson") != std::string_view::npos;
}

// The definitions put before every filter so that numbers a double cannot
// hold stay exact, or fail clearly, wherever the filter takes them.
//
// tonumber and fromjson: a text that spells a moved number (as the input or
// the filter has it, or an input string holding one) gives that number's
// stand-in; any other text whose number a double cannot hold (an integer past
// 2^53 that reads as a neighbour, one that reads as a stand-in) is refused.
//
// With stand-ins present, the texts jq makes of numbers (tostring, tojson,
// the @ formats and "\(...)", and join and INDEX, which call them) spell a
// stand-in with its original digits as they are made, so the filter itself
// reads those digits (endswith, slices, @base64), and strings of the input
// are never touched.
//
// Arithmetic on a stand-in would come out as a double near the stand-in (a
// 25-digit id plus 1 is the very same double, so it would print unchanged):
// the five operators are shadowed by definitions that refuse a stand-in
// operand and otherwise call the built-in one. Where the result is the other
// operand unchanged (null or 0 added, 0 taken away, times or divided by 1)
// it is that operand, which stays exact. Operands are bound in jq's own
// order (right outer, left inner) so generators yield as before. add is
// defined again over the shadowed "+": the built-in one would not see it.
// Literals of the filter are spelled as a call (see withStandIns): libjq
// folds an operator on two literals at compile time, past any definition.
std::string numberGuard(bool moved, bool readsText) {
  std::string out;
  out += "def _sb_moved: type == \"number\" and $__sb_texts[tostring] != null;";
  out += "def _sb_exact: .;";
  out += "def _sb_tojson: tojson; def _sb_tonumber: tonumber; def _sb_fromjson: fromjson;";
  out += "def _sb_format(f): format(f);";
  // A filter that names neither reader cannot reach the shadows, so the
  // common filter is not made to compile them.
  if (readsText) {
    out += R"jq(def _sb_number_of: . as $s | $__sb_spelled[$s] as $k | if $k != null then $k else _sb_tonumber as $n |
  if (($n | length) >= 9007199254740992 and ($n | _sb_tojson) != $s) or ($n | _sb_moved) then
    error("\($s | _sb_tojson) cannot be read exactly as a number (an integer past 2^53 or a long decimal that a " +
          "double cannot hold); compare it as a string instead")
  else $n end end;
def tonumber: if type == "string" then _sb_number_of else _sb_tonumber end;
def fromjson: if type != "string" then _sb_fromjson
  elif $__sb_spelled[.] != null then $__sb_spelled[.]
  else . as $s | _sb_fromjson |
    if any(..; type == "number" and (length >= 9007199254740992 or _sb_moved)) | not then .
    elif ($s | length) <= 65536 then
      $s | gsub("(?<s>\"(?:[^\"\\\\]|\\\\.)*\")|(?<n>-?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)";
                if .n != null then (.n | _sb_number_of | _sb_tojson) else .s end) | _sb_fromjson
    else error("fromjson: a text over 64 KiB that holds numbers past 2^53 cannot be read exactly") end
  end;
)jq";
  }
  if (!moved) return out;

  out += R"jq(def _sb_json: if type == "number" then _sb_tojson as $t | ($__sb_texts[$t] // $t)
  elif (type == "array" or type == "object") and any(..; _sb_moved) then
    if type == "array" then "[" + (map(_sb_json) | join(",")) + "]"
    else "{" + (to_entries | map((.key | _sb_tojson) + ":" + (.value | _sb_json)) | join(",")) + "}" end
  else _sb_tojson end;
def tojson: _sb_json;
def tostring: if type == "string" then . else _sb_json end;
def format(f): f as $f |
  if $f == "text" then tostring
  elif $f == "json" then tojson
  elif ($f == "csv" or $f == "tsv" or $f == "sh") and type == "array" and any(.[]; _sb_moved) then
    map(if _sb_moved then _sb_json else [.] | _sb_format($f) end) |
      join(if $f == "csv" then "," elif $f == "tsv" then "\t" else " " end)
  elif $f == "sh" and _sb_moved then _sb_json
  elif type == "string" or $f == "csv" or $f == "tsv" or $f == "sh" then _sb_format($f)
  else tostring | _sb_format($f) end;
def join($x): reduce .[] as $i (null; (if . == null then "" else . + $x end) +
  ($i | if type == "boolean" or type == "number" then tostring else . // "" end)) // "";
def INDEX(stream; idx_expr):
  reduce stream as $row ({}; .[$row | idx_expr | if type != "string" then tojson else . end] |= $row);
def INDEX(idx_expr): INDEX(.[]; idx_expr);
)jq";
  const struct {
    const char* name;
    const char* unchanged;  // jq conditions under which the result is $a or $b as they are
  } ops[] = {
      {"_plus", "if $a == null then $b elif $b == null then $a elif ($b | _sb_moved) and $a == 0 then $b "
                "elif ($a | _sb_moved) and $b == 0 then $a"},
      {"_minus", "if ($a | _sb_moved) and $b == 0 then $a"},
      {"_multiply", "if ($b | _sb_moved) and $a == 1 then $b elif ($a | _sb_moved) and $b == 1 then $a"},
      {"_divide", "if ($a | _sb_moved) and $b == 1 then $a"},
      {"_mod", ""},
  };
  for (const auto& op : ops) {
    const std::string name(op.name);
    const std::string guard = "if ($a | _sb_moved) or ($b | _sb_moved) then "
                              "error(\"arithmetic on a number that a double cannot hold exactly (an integer past "
                              "2^53 or a long decimal) would not be exact; compare, select or print it unchanged "
                              "instead\") else _sb" + name + "($a; $b) end";
    out += "def _sb" + name + "(a; b): " + name + "(a; b);";
    out += "def " + name + "(a; b): b as $b | a as $a | ";
    out += *op.unchanged == '\0' ? guard : std::string(op.unchanged) + " else " + guard + " end";
    out += ";";
  }
  out += "def add: reduce .[] as $x (null; . + $x);";
  return out;
}

std::expected<Compiled, Error> compileGuarded(std::string_view expression, const NumberTable* numbers = nullptr) {
  // A blank program means the identity, as on the jq command line.
  const std::string expr = strutil::TrimView(expression).empty() ? std::string(1, '.') : std::string(expression);
  if (std::string refused = refusedConstruct(expr); !refused.empty()) {
    return std::unexpected(parseError(refused));
  }
  const std::string numberDefs = numberGuard(numbers != nullptr && numbers->anyMoved(), readsNumbersFromText(expr));
  std::string guarded;
  guarded.reserve(numberDefs.size() + kPrelude.size() + expr.size() + 2);
  guarded.append(numberDefs).append(kPrelude).append(expr).append("\n)");
  Compiled program = compile(guarded, numbers, /*guarded=*/true);
  if (!program.state) {
    // Report the user's expression as written, not the guarded form. It is
    // free of directives, so compiling it alone touches nothing on disk.
    Compiled plain = compile(expr);
    return std::unexpected(parseError(compileMessage(plain.state ? program.messages : plain.messages)));
  }
  return program;
}

// ---- abandonable evaluation ---------------------------------------------------
//
// A filter may run forever or exhaust memory inside one libjq call, where
// nothing can be observed. It therefore runs on a thread of its own that the
// caller stops waiting for at its time limit or on an interrupt; a thread
// whose allocation failed reports that and parks until the process ends,
// instead of taking the process down.

// Generous, because libjq frees and dumps nested values recursively; only the
// pages touched are ever backed.
constexpr size_t kEvalStackBytes = size_t{512} << 20;

// Processor time of the evaluation thread, so a busy machine does not cut a
// filter short. Sorting a 300,000-record artifact takes about four seconds,
// and so does reaching an address-space limit of a gigabyte; a filter that
// builds without end grows by tens of megabytes a second.
constexpr std::chrono::seconds kEvalTimeLimit{10};

// How much the process may grow while a filter runs. libjq has no bound of
// its own on recursion (`def f: [f]; f` grows by hundreds of megabytes a
// second) and aborts the process when an allocation fails, so the wait below
// watches the process's resident size and gives up on the filter past this.
constexpr std::size_t kEvalMemoryLimit = std::size_t{1} << 30;
// How often the wait looks at the resident size.
constexpr std::chrono::milliseconds kEvalMemoryPoll{25};

// The process's resident size in bytes; 0 when it cannot be read.
std::size_t residentBytes() {
  static const long page = ::sysconf(_SC_PAGESIZE);
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long size = 0, resident = 0;
  if (std::sscanf(buf, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(page);
}

enum class EvalState : int { Running, Finished, OutOfMemory };

struct Evaluation {
  Compiled program;
  NumberTable numbers;
  jv input{};
  int wake = -1;  // eventfd, written when the evaluation ends in any way
  std::atomic<EvalState> state{EvalState::Running};
  std::expected<std::vector<Value>, Error> outcome;
  // The thread's processor-time clock, set by the thread itself: the kernel
  // answers for it safely even after the thread is gone.
  clockid_t cpuClock{};
  std::atomic<bool> cpuClockSet{false};

  ~Evaluation() {
    if (wake >= 0) ::close(wake);
  }
};

thread_local Evaluation* jqCurrentEvaluation = nullptr;

void jqWake(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// libjq aborts the process after this handler returns; an evaluation thread
// reports and never returns instead. Nothing is held here: the allocation
// has already failed.
void jqOutOfMemory(void*) {
  Evaluation* e = jqCurrentEvaluation;
  if (e == nullptr) return;
  e->state.store(EvalState::OutOfMemory, std::memory_order_release);
  jqWake(e->wake);
  for (;;) ::pause();
}

std::expected<std::vector<Value>, Error> jqRun(Evaluation& e) {
  jq_state* jq = e.program.state.get();
  jq_start(jq, e.input, 0);
  e.input = jv{};
  std::vector<Value> results;
  for (;;) {
    jv next = jq_next(jq);
    if (jv_is_valid(next)) {
      bool tooDeep = false;
      {
        // Only while converting: the filter's own work keeps the fast bins.
        const FreedChunksMerge merging;
        results.push_back(fromJV(next, e.numbers, 1, tooDeep));
      }
      if (tooDeep) {
        return std::unexpected(
            evalError("result exceeds maximum depth " + std::to_string(kMaxResultDepth)));
      }
      continue;
    }
    if (jv_invalid_has_msg(jv_copy(next))) {
      return std::unexpected(evalError(messageText(jv_invalid_get_msg(next), e.numbers)));
    }
    jv_free(next);
    return results;
  }
}

void* jqEvaluationMain(void* arg) {
  auto* handed = static_cast<std::shared_ptr<Evaluation>*>(arg);
  std::shared_ptr<Evaluation> e = std::move(*handed);
  delete handed;

  // Signals are the other threads' business; faults stay deliverable here.
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : kFaultSignals) sigdelset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // The fault handler needs a stack of its own when this one overflows.
  std::vector<char> altStack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);
  if (::pthread_getcpuclockid(::pthread_self(), &e->cpuClock) == 0) {
    e->cpuClockSet.store(true, std::memory_order_release);
  }

  {
    InLibrary inside;
    jqCurrentEvaluation = e.get();
    jq_set_nomem_handler(e->program.state.get(), jqOutOfMemory, nullptr);
    e->outcome = jqRun(*e);
    e->program.state.reset();
    jqCurrentEvaluation = nullptr;
  }

  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  const int wake = e->wake;
  e->state.store(EvalState::Finished, std::memory_order_release);
  jqWake(wake);
  return nullptr;
}

std::mutex& jqInterruptMutex() {
  static std::mutex mu;
  return mu;
}
std::stop_token& jqInterruptToken() {
  static std::stop_token token;
  return token;
}

Error interruptedError() {
  return errors::NewInternal("the --jq filter was interrupted before it finished",
                             {errors::WithReason(reasons::kCliWaitCancelled), errors::WithOperation("jq"),
                              errors::WithCause(errors::WithCondition("context canceled", errors::Condition::Canceled))});
}

Error memoryLimitError() {
  return evalError("the filter exceeded its memory limit of " + std::to_string(kEvalMemoryLimit >> 20) +
                   " MiB (a recursion without end, or a result too large to build)");
}

Error timeLimitError() {
  return evalError("the filter exceeded its time limit of " + std::to_string(kEvalTimeLimit.count()) +
                   " seconds of processor time");
}

std::chrono::nanoseconds cpuTimeOf(const Evaluation& e) {
  timespec used{};
  if (!e.cpuClockSet.load(std::memory_order_acquire) || ::clock_gettime(e.cpuClock, &used) != 0) {
    return std::chrono::nanoseconds{0};
  }
  return std::chrono::seconds{used.tv_sec} + std::chrono::nanoseconds{used.tv_nsec};
}

}  // namespace

std::expected<void, Error> ParseJQ(std::string_view expression) {
  auto program = compileGuarded(expression);
  if (!program) return std::unexpected(program.error());
  return {};
}

void InstallJQParser() { artifact::SetJQParser(ParseJQ); }

void SetJQInterrupt(std::stop_token token) {
  std::lock_guard lock(jqInterruptMutex());
  jqInterruptToken() = std::move(token);
}

namespace {

// `taken` is `value` when the caller hands it over, else null.
std::expected<std::vector<Value>, Error> applyJQ(const Value& value, Value* taken, std::string_view expression,
                                                 bool sortInputKeys) {
  auto compiled = compileGuarded(expression);
  if (!compiled) return std::unexpected(compiled.error());
  std::stop_token stop;
  {
    std::lock_guard lock(jqInterruptMutex());
    stop = jqInterruptToken();
  }
  if (stop.stop_requested()) return std::unexpected(interruptedError());

  auto e = std::make_shared<Evaluation>();
  e->numbers.gather(value);
  const auto literals = programNumbers(expression, e->numbers);
  e->numbers.assign(value, readsNumbersFromText(expression));
  if (std::string rewritten = withStandIns(expression, literals, e->numbers);
      rewritten != expression || e->numbers.anyMoved()) {
    compiled = compileGuarded(rewritten, &e->numbers);
    if (!compiled) return std::unexpected(compiled.error());
  }
  e->program = std::move(*compiled);
  // The callback was handed the address of the messages before the move.
  jq_set_error_cb(e->program.state.get(), collectError, &e->program.messages);
  e->wake = ::eventfd(0, EFD_CLOEXEC);
  if (e->wake < 0) return std::unexpected(evalError(std::string("cannot start: ") + std::strerror(errno)));
  {
    const FreedChunksMerge merging;
    InLibrary inside;
    SharedStrings strings;
    if (taken != nullptr) {
      e->input = toJV<true>(*taken, e->numbers, sortInputKeys, strings);
      *taken = nullptr;
    } else {
      e->input = toJV<false>(value, e->numbers, sortInputKeys, strings);
    }
  }

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kEvalStackBytes);
  auto* handed = new std::shared_ptr<Evaluation>(e);
  pthread_t thread;
  const int started = ::pthread_create(&thread, &attr, jqEvaluationMain, handed);
  ::pthread_attr_destroy(&attr);
  if (started != 0) {
    delete handed;
    InLibrary inside;
    jv_free(e->input);
    return std::unexpected(evalError(std::string("cannot start: ") + std::strerror(started)));
  }

  // Wakes the wait below on an interrupt. At the time limit or an interrupt
  // the thread is left behind, to end with the process.
  std::stop_callback onStop(stop, [fd = e->wake] { jqWake(fd); });
  const std::size_t residentAtStart = residentBytes();
  for (;;) {
    // One thread spends processor time no faster than the clock runs, so the
    // limit cannot be reached before this wait is over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kEvalTimeLimit - cpuTimeOf(*e)).count();
    pollfd p{e->wake, POLLIN, 0};
    const int ready =
        left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kEvalMemoryPoll.count()))) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(evalError(std::string("cannot wait for the evaluation: ") + std::strerror(errno)));
    }
    if (ready > 0) {
      std::uint64_t drained = 0;
      (void)!::read(e->wake, &drained, sizeof drained);
    }
    const EvalState state = e->state.load(std::memory_order_acquire);
    if (state == EvalState::Finished) return std::move(e->outcome);
    if (state == EvalState::OutOfMemory) return std::unexpected(evalError("the filter ran out of memory"));
    if (stop.stop_requested()) break;
    if (ready == 0 && cpuTimeOf(*e) >= kEvalTimeLimit) return std::unexpected(timeLimitError());
    // Left behind like a filter past its time limit.
    if (const std::size_t now = residentBytes(); residentAtStart > 0 && now > residentAtStart + kEvalMemoryLimit) {
      return std::unexpected(memoryLimitError());
    }
  }
  return std::unexpected(interruptedError());
}

}  // namespace

std::expected<std::vector<Value>, Error> ApplyJQ(const Value& value, std::string_view expression) {
  return applyJQ(value, nullptr, expression, false);
}

std::expected<std::vector<Value>, Error> ApplyJQ(const Value& value, std::string_view expression, bool sortInputKeys) {
  return applyJQ(value, nullptr, expression, sortInputKeys);
}

std::expected<std::vector<Value>, Error> ApplyJQ(Value&& value, std::string_view expression) {
  return applyJQ(value, &value, expression, false);
}

std::expected<std::vector<Value>, Error> ApplyJQ(Value&& value, std::string_view expression, bool sortInputKeys) {
  return applyJQ(value, &value, expression, sortInputKeys);
}

}  // namespace sellbox::output
