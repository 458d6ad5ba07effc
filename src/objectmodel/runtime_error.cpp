/*
 * Turns the runtime's error record into text and into general errors that carry it, and finds it
 * again by type with errors::As. A retry delay travels as a second typed value in the same chain,
 * so each can be looked up independently.
 */
#include "objectmodel/runtime_error.hpp"

#include "strutil/utf8.hpp"

namespace sellbox::objectmodel {

std::string RuntimeError::Error() const {
  // A code of only white space is empty after trimming, so the message then stands alone without a
  // leading colon.
  const std::string_view code = strutil::TrimSpace(Code);
  const std::string_view message = strutil::TrimSpace(Message);
  if (code.empty()) return std::string(message);
  if (message.empty()) return std::string(code);
  std::string text(code);
  text += ": ";
  text += message;
  return text;
}

std::string RuntimeErrorText(const std::optional<RuntimeError>& err) { return err ? err->Error() : std::string(); }

std::optional<RuntimeError> cloneRuntimeError(const std::optional<RuntimeError>& err) {
  if (!err) return std::nullopt;
  return RuntimeError{err->Code, err->Message, err->Retryable};
}

errors::Error RuntimeErrorValue(const RuntimeError& err) { return errors::Typed(err.Error(), err); }

errors::Error RuntimeErrorValueWithDelay(const RuntimeError& err, long long delayMS) {
  // The delay sits behind the record, so the outer text stays err.Error().
  return errors::Typed(err.Error(), err, errors::Typed("retry delay", RetryDelay{delayMS}));
}

std::optional<long long> FindRetryDelay(const errors::Error& err) {
  if (const RetryDelay* d = errors::As<RetryDelay>(err)) return d->MS;
  return std::nullopt;
}

const RuntimeError* FindRuntimeError(const errors::Error& err) { return errors::As<RuntimeError>(err); }

}  // namespace sellbox::objectmodel
