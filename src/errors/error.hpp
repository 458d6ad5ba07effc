// The one error value of sellbox.
//
// `Error` is a cheap, copyable handle. It is either empty (no error), a plain
// error (a text, optionally wrapping causes, optionally carrying an OS-level
// condition or a typed detail record), or a structured error whose fields are
// the `Structured` record below. Copies share the same node, so a rewrite in
// place (the root execution does this for unknown-flag errors) is seen by every
// holder, and `SameValue` tells whether two handles are the very same error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sellbox::errors {

enum class Category : int { API = 1, Auth = 2, Validation = 3, Discovery = 4, Internal = 5 };

using Layer = std::string;
using Phase = std::string;

// Conditions of the platform that plain errors may carry (what a failed file
// or context operation reports), found through any number of wrappers.
enum class Condition { None, NotExist, Permission, Exist, Canceled, DeadlineExceeded, FileClosed, PathError };

struct ServerDiagnostics {
  std::string TraceID;
  std::string ServerErrorCode;
  std::string TechnicalDetail;
  std::optional<bool> ServerRetryable;

  [[nodiscard]] bool IsEmpty() const {
    return TraceID.empty() && ServerErrorCode.empty() && TechnicalDetail.empty() && !ServerRetryable.has_value();
  }
};

struct Structured;

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return node_ != nullptr; }

  // The error's text: "[operation] message" for a structured error with an
  // operation, its message otherwise; a plain error's own text.
  [[nodiscard]] std::string Text() const;

  // The first cause, the next link of the chain; empty when none.
  [[nodiscard]] Error Unwrap() const;
  // The accessors that hand out a pointer or reference into the error are
  // refused on a temporary: the record dies with the last handle to it, so a
  // reference kept past the statement would dangle.
  [[nodiscard]] const std::vector<Error>& Causes() const&;
  const std::vector<Error>& Causes() const&& = delete;

  // This node's structured record, or nullptr (does not search the chain).
  [[nodiscard]] Structured* Self() const&;
  Structured* Self() const&& = delete;
  // The first structured record met walking causes from the outside in.
  [[nodiscard]] Structured* Find() const&;
  Structured* Find() const&& = delete;
  // The handle whose node holds `Find()`'s record (empty when none).
  [[nodiscard]] Error FindError() const;
  [[nodiscard]] bool IsStructured() const { return Find() != nullptr; }

  // Whether this node itself (not the chain) carries the condition.
  [[nodiscard]] Condition OwnCondition() const;
  // The errno this node's failed system call gave; 0 when none.
  [[nodiscard]] int OwnErrno() const;
  [[nodiscard]] const std::any* OwnTyped() const&;
  const std::any* OwnTyped() const&& = delete;

  [[nodiscard]] bool SameValue(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  friend Error newNode(std::shared_ptr<Node> node);
  std::shared_ptr<Node> node_;
};

// The structured record. Field names follow the error model.
struct Structured {
  errors::Category Category = errors::Category::Internal;
  errors::Layer Layer;
  errors::Phase Phase;
  int ExitCode = 0;
  std::string Message;
  std::string UpstreamMessage;
  std::string Operation;
  std::string ServerKey;
  bool Retryable = false;
  std::string Reason;
  std::string Subreason;  // the error's own; WrittenSubreason adds its HTTP status's
  int HttpStatus = 0;     // the HTTP status a service answered with; 0 when none
  std::string Hint;
  std::vector<std::string> Suggestions;
  std::vector<std::string> Actions;
  std::string Snapshot;
  std::string JQExpr;
  std::string JQStage;
  ServerDiagnostics ServerDiag;
  Error Cause;
  // A JSON object; null pointer when there are no details. Const because
  // copies of a record share it: change details by replacing the pointer.
  std::shared_ptr<const nlohmann::ordered_json> Details;
  bool explicitExitCode = false;
  bool retryableSet = false;
};

using Option = std::function<void(Structured&)>;
using Options = std::vector<Option>;

// Structured constructors. Layer, phase and (unless explicit) exit code come
// from the final reason's registry entry.
[[nodiscard]] Error newError(Category category, std::string message, const Options& options = {});
[[nodiscard]] Error NewAPI(std::string message, const Options& options = {});
[[nodiscard]] Error NewAuth(std::string message, const Options& options = {});
[[nodiscard]] Error NewValidation(std::string message, const Options& options = {});
[[nodiscard]] Error NewDiscovery(std::string message, const Options& options = {});
[[nodiscard]] Error NewInternal(std::string message, const Options& options = {});
// A new handle over a copy of a record (callers that copy and change fields).
[[nodiscard]] Error FromStructured(Structured record);

[[nodiscard]] Option WithOperation(std::string operation);
[[nodiscard]] Option WithServerKey(std::string key);
[[nodiscard]] Option WithRetryable(bool retryable);
[[nodiscard]] Option WithReason(std::string reason);
[[nodiscard]] Option WithHint(std::string hint);
[[nodiscard]] Option WithUpstreamMessage(std::string raw);
// The upstream message alone (made safe as WithUpstreamMessage makes it), the
// record's message kept: for failures whose own text says what failed.
[[nodiscard]] Option WithSafeUpstreamMessage(std::string_view raw);
[[nodiscard]] Option WithSubreason(std::string subreason);
// The HTTP status a service answered with, kept as the number: every rule
// reads the number, and the written error names it (WrittenSubreason).
[[nodiscard]] Option WithHttpStatus(int status);
// The subreason an error is written with: its own, else "http_status_N" of
// the HTTP status it carries, else "". For writing the error only: a rule
// reads the status as the number.
[[nodiscard]] std::string WrittenSubreason(const Structured& record);
[[nodiscard]] Option WithSuggestions(std::vector<std::string> suggestions);
[[nodiscard]] Option WithActions(std::vector<std::string> actions);
[[nodiscard]] Option WithSnapshot(std::string path);
[[nodiscard]] Option WithDetails(const nlohmann::ordered_json& details);
[[nodiscard]] Option WithJQExpr(std::string expr);
[[nodiscard]] Option WithJQStage(std::string stage);
[[nodiscard]] Option WithCause(Error cause);
[[nodiscard]] Option WithExitCode(int code);
[[nodiscard]] Option WithServerDiag(ServerDiagnostics diagnostics);

// Plain errors.
[[nodiscard]] Error New(std::string text);
// A plain error whose text is `text` (already containing the cause's text
// where wanted) and which keeps `cause` reachable.
[[nodiscard]] Error Wrap(std::string text, Error cause);
// "prefix: <cause text>", keeping the cause reachable.
[[nodiscard]] Error Wrapf(std::string_view prefix, Error cause);
[[nodiscard]] Error WithCondition(std::string text, Condition condition, Error cause = {});
// Several failures as one: texts on separate lines, all reachable.
[[nodiscard]] Error Join(std::vector<Error> errs);
// A plain error carrying a typed record that `As<T>` finds in the chain.
template <class T>
[[nodiscard]] Error Typed(std::string text, T value, Error cause = {});
// From a failed system call: text "op path: strerror", condition from errno.
[[nodiscard]] Error FromErrno(std::string_view op, std::string_view path, int errnum);
// A plain error of a failed system call whose text the caller composed: the
// errno rides along as a number, so no reader has to parse the text.
[[nodiscard]] Error WithErrno(std::string text, int errnum, Error cause = {});
// The same from a std::error_code; a code of another category than the
// system's carries no errno.
[[nodiscard]] Error WithErrno(std::string text, const std::error_code& ec, Error cause = {});

// The errno of the first failed system call in the chain; 0 when none.
[[nodiscard]] int Errno(const Error& err);
// Whether an errno says a local file or folder cannot be used as it is: no
// permission, something else in its place, a link refused, a missing folder,
// a full or read-only disk. The caller's to mend, not the program's fault.
[[nodiscard]] bool LocalPathErrno(int errnum);

// Whether the chain (all causes, depth first) carries the condition.
[[nodiscard]] bool Is(const Error& err, Condition condition);
template <class T>
[[nodiscard]] const T* As(const Error& err);

// Exit code of an error: 0 for none, 70 without a structured record in the
// chain, else the record's code or its category default.
[[nodiscard]] int ExitCode(const Error& err);
struct RetryableResult {
  bool retryable = false;
  bool set = false;
};
[[nodiscard]] RetryableResult RetryableValue(const Error& err);

// Category tables.
[[nodiscard]] int categoryExitCode(Category category);
[[nodiscard]] std::string defaultReasonForCategory(Category category);
struct Attribution {
  Layer layer;
  Phase phase;
};
[[nodiscard]] Attribution defaultAttribution(Category category);

// --- implementation details of the templates ---
namespace detail {
[[nodiscard]] Error makeTyped(std::string text, std::any value, Error cause);
}

template <class T>
Error Typed(std::string text, T value, Error cause) {
  return detail::makeTyped(std::move(text), std::any(std::move(value)), std::move(cause));
}

namespace detail {
bool walk(const Error& err, const std::function<bool(const Error&)>& visit);
}

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::walk(err, [&](const Error& e) {
    if (const std::any* a = e.OwnTyped()) {
      if (const T* v = std::any_cast<T>(a)) {
        found = v;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace sellbox::errors
