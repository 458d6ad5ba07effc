/*
 * Maps a gateway failure code to a fixed sentence and wraps both in one error: the sentence
 * becomes its text and the code stays in the typed record.
 */
#include "localgateway/error.hpp"

#include "errors/sentinel.hpp"

namespace sellbox::localgateway {

std::string Error::Message() const {
  // Codes are compared exactly, so an empty code or one in different case reaches the last line.
  if (Code == kCodeInvalidConfig) return "local gateway client configuration is invalid";
  if (Code == kCodeAuthUnavailable) return "local gateway authentication is unavailable";
  if (Code == kCodeRequestRejected) return "local gateway request was rejected";
  if (Code == kCodeResponseTooLarge) return "local gateway response is too large";
  if (Code == kCodeGatewayUnavailable) return "local gateway is unavailable";
  return "local gateway response is invalid";
}

errors::Error NewError(std::string code) {
  Error record{std::move(code)};
  // The text has to be built before the record is moved from, because Message reads its code.
  std::string text = record.Message();
  return errors::Typed(std::move(text), std::move(record));
}

const errors::Error& ErrEffectiveGatewayOriginInvalid() {
  return errors::Sentinel<"effective gateway origin is invalid">();
}

const errors::Error& ErrEffectiveGatewayEnvironmentUnknown() {
  return errors::Sentinel<"effective gateway environment is unknown">();
}

}  // namespace sellbox::localgateway
