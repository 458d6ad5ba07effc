#include "localgateway/error.hpp"

namespace sellbox::localgateway {

std::string Error::Message() const {
  if (Code == kCodeInvalidConfig) return "local gateway client configuration is invalid";
  if (Code == kCodeAuthUnavailable) return "local gateway authentication is unavailable";
  if (Code == kCodeRequestRejected) return "local gateway request was rejected";
  if (Code == kCodeResponseTooLarge) return "local gateway response is too large";
  if (Code == kCodeGatewayUnavailable) return "local gateway is unavailable";
  return "local gateway response is invalid";
}

errors::Error NewError(std::string code) {
  Error record{std::move(code)};
  std::string text = record.Message();
  return errors::Typed(std::move(text), std::move(record));
}

const errors::Error& ErrEffectiveGatewayOriginInvalid() {
  static const errors::Error sentinel = errors::New("effective gateway origin is invalid");
  return sentinel;
}

const errors::Error& ErrEffectiveGatewayEnvironmentUnknown() {
  static const errors::Error sentinel = errors::New("effective gateway environment is unknown");
  return sentinel;
}

}  // namespace sellbox::localgateway
