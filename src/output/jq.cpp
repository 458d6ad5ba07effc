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

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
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

// Deeper results could not be printed or freed without running out of stack;
// the same bound as for parsed JSON.
constexpr int kMaxResultDepth = 10000;

// Takes ownership of `v`. Past kMaxResultDepth sets `tooDeep` and yields null.
Value fromJV(jv v, const NumberNotes& notes, int depth, bool& tooDeep) {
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
      for (int i = 0; i < n && !tooDeep; ++i) out.push_back(fromJV(jv_array_get(jv_copy(v), i), notes, depth + 1, tooDeep));
      break;
    }
    case JV_KIND_OBJECT: {
      out = Value::object();
      for (int it = jv_object_iter(v); !tooDeep && jv_object_iter_valid(v, it); it = jv_object_iter_next(v, it)) {
        jv key = jv_object_iter_key(v, it);
        std::string k(jv_string_value(key), static_cast<size_t>(jv_string_length_bytes(jv_copy(key))));
        jv_free(key);
        out[k] = fromJV(jv_object_iter_value(v, it), notes, depth + 1, tooDeep);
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
  bool tooDeep = false;
  Value value = fromJV(msg, notes, 1, tooDeep);
  if (tooDeep) return "error value nests too deeply";
  return jsonstrict::Encode(value, opts);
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

// `debug` messages go to standard error in the jq tool's form, away from the
// results on standard output.
void debugToStderr(void*, jv msg) {
  jv dumped = jv_dump_string(msg, 0);
  std::string line = "[\"DEBUG:\",";
  line.append(jv_string_value(dumped)).append("]\n");
  jv_free(dumped);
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
  // libjq calls the debug callback unchecked; without one `debug` crashes.
  jq_set_debug_cb(c.state.get(), debugToStderr, nullptr);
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

// ---- abandonable evaluation ---------------------------------------------------
//
// A filter may run forever or exhaust memory or stack inside one libjq call,
// where nothing can be observed. It therefore runs on a thread of its own that
// the caller stops waiting for on an interrupt; a thread whose allocation
// failed or whose stack overflowed reports that and parks until the process
// ends, instead of taking the process down.

// Generous, because libjq frees and dumps nested values recursively; only the
// pages touched are ever backed.
constexpr size_t kEvalStackBytes = size_t{512} << 20;

enum class EvalState : int { Running, Finished, OutOfMemory, Crashed };

struct Evaluation {
  Compiled program;
  NumberNotes notes;
  jv input{};
  int wake = -1;  // eventfd, written when the evaluation ends in any way
  std::atomic<EvalState> state{EvalState::Running};
  std::expected<std::vector<Value>, Error> outcome;

  ~Evaluation() {
    if (wake >= 0) ::close(wake);
  }
};

thread_local Evaluation* jqCurrentEvaluation = nullptr;

void jqWake(int fd) {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Not marked noreturn: a sanitized build would then treat the call from the
// fault handler's alternate stack as a stack switch it cannot follow.
void jqPark() {
  for (;;) ::pause();
}

// libjq aborts the process after this handler returns; an evaluation thread
// reports and never returns instead.
void jqOutOfMemory(void*) {
  Evaluation* e = jqCurrentEvaluation;
  if (e == nullptr) return;
  e->state.store(EvalState::OutOfMemory, std::memory_order_release);
  jqWake(e->wake);
  jqPark();
}

struct sigaction jqPreviousSegv {};
struct sigaction jqPreviousBus {};
struct sigaction jqPreviousAbort {};

struct sigaction* jqPreviousAction(int sig) {
  if (sig == SIGSEGV) return &jqPreviousSegv;
  if (sig == SIGBUS) return &jqPreviousBus;
  return &jqPreviousAbort;
}

// A stack overflow faults; a failed allocation on some libjq paths aborts
// without calling the out-of-memory handler.
void jqFault(int sig, siginfo_t*, void*) {
  Evaluation* e = jqCurrentEvaluation;
  if (e == nullptr) {
    // Not ours: put the earlier disposition back; the fault (or the abort)
    // goes on under it.
    ::sigaction(sig, jqPreviousAction(sig), nullptr);
    return;
  }
  e->state.store(sig == SIGABRT ? EvalState::OutOfMemory : EvalState::Crashed, std::memory_order_release);
  jqWake(e->wake);
  jqPark();
}

void jqInstallFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = jqFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, &jqPreviousSegv);
    ::sigaction(SIGBUS, &sa, &jqPreviousBus);
    ::sigaction(SIGABRT, &sa, &jqPreviousAbort);
  });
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
      results.push_back(fromJV(next, e.notes, 1, tooDeep));
      if (tooDeep) {
        return std::unexpected(
            evalError("result exceeds maximum depth " + std::to_string(kMaxResultDepth)));
      }
      continue;
    }
    if (jv_invalid_has_msg(jv_copy(next))) {
      return std::unexpected(evalError(messageText(jv_invalid_get_msg(next), e.notes)));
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
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // The fault handler needs a stack of its own when this one overflows.
  std::vector<char> altStack(std::max<size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);

  jqCurrentEvaluation = e.get();
  jq_set_nomem_handler(e->program.state.get(), jqOutOfMemory, nullptr);
  e->outcome = jqRun(*e);
  e->program.state.reset();
  jqCurrentEvaluation = nullptr;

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
                             {errors::WithReason("cli_wait_cancelled"), errors::WithOperation("jq"),
                              errors::WithCause(errors::WithCondition("context canceled", errors::Condition::Canceled))});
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

std::expected<std::vector<Value>, Error> ApplyJQ(const Value& value, std::string_view expression) {
  auto compiled = compileGuarded(expression);
  if (!compiled) return std::unexpected(compiled.error());
  std::stop_token stop;
  {
    std::lock_guard lock(jqInterruptMutex());
    stop = jqInterruptToken();
  }
  if (stop.stop_requested()) return std::unexpected(interruptedError());

  auto e = std::make_shared<Evaluation>();
  e->program = std::move(*compiled);
  // The callback was handed the address of the messages before the move.
  jq_set_error_cb(e->program.state.get(), collectError, &e->program.messages);
  e->wake = ::eventfd(0, EFD_CLOEXEC);
  if (e->wake < 0) return std::unexpected(evalError(std::string("cannot start: ") + std::strerror(errno)));
  e->input = toJV(value, e->notes);
  jqInstallFaultHandlers();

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
    jv_free(e->input);
    return std::unexpected(evalError(std::string("cannot start: ") + std::strerror(started)));
  }

  // Wakes the wait below on an interrupt; the thread is then left behind.
  std::stop_callback onStop(stop, [fd = e->wake] { jqWake(fd); });
  for (;;) {
    pollfd p{e->wake, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(evalError(std::string("cannot wait for the evaluation: ") + std::strerror(errno)));
    }
    std::uint64_t drained = 0;
    (void)!::read(e->wake, &drained, sizeof drained);
    const EvalState state = e->state.load(std::memory_order_acquire);
    if (state == EvalState::Finished) return std::move(e->outcome);
    if (state == EvalState::OutOfMemory) return std::unexpected(evalError("the filter ran out of memory"));
    if (state == EvalState::Crashed) return std::unexpected(evalError("the filter exhausted the evaluation stack"));
    if (stop.stop_requested()) break;
  }
  return std::unexpected(interruptedError());
}

}  // namespace sellbox::output
