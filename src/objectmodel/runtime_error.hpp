// The error record of the download runtime: a stable code, a message and
// whether running the same work again may help. Records on disk hold it as
// their `error` member; errors of the runtime carry it so that callers can
// find it through any number of wrappers.
//
// Values only; safe to share between threads.
#pragma once

#include <optional>
#include <string>

#include "errors/error.hpp"

namespace sellbox::objectmodel {

struct RuntimeError {
  std::string Code;        // JSON "code"
  std::string Message;     // JSON "message"
  bool Retryable = false;  // JSON "retryable", written also when false

  // Code and message trimmed of white space: the message alone when the
  // code is empty, the code alone when the message is empty, else
  // "<code>: <message>".
  [[nodiscard]] std::string Error() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// Whether running the same work again may help, as the helpers that build a
// RuntimeError take it (the record itself keeps the bool it writes).
enum class Retry { No, Yes };

// The text of an optional error; "" when there is none.
[[nodiscard]] std::string RuntimeErrorText(const std::optional<RuntimeError>& err);

// An independent copy of the three fields (absent stays absent).
[[nodiscard]] std::optional<RuntimeError> cloneRuntimeError(const std::optional<RuntimeError>& err);

// An error whose text is err.Error() and that carries the record, so that
// FindRuntimeError finds it also when other errors wrap this one.
[[nodiscard]] errors::Error RuntimeErrorValue(const RuntimeError& err);

// The delay a rate limit asked for before the same work runs again, carried
// beside a RuntimeError for the retry (never written to a record).
struct RetryDelay {
  long long MS = 0;
};
// RuntimeErrorValue with the delay the service asked for.
[[nodiscard]] errors::Error RuntimeErrorValueWithDelay(const RuntimeError& err, long long delayMS);
// The delay carried in the chain of `err`, or nullopt.
[[nodiscard]] std::optional<long long> FindRetryDelay(const errors::Error& err);

// The first RuntimeError carried in the chain of `err`, or nullptr. The
// pointer stays valid while `err` (or a copy of it) lives.
[[nodiscard]] const RuntimeError* FindRuntimeError(const errors::Error& err);

}  // namespace sellbox::objectmodel
