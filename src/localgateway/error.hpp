// The failure kind of the desktop app's local gateway client: a code that
// says which part of talking to the gateway went wrong. Carried as the typed
// record of a plain error, so callers find it through any wrapping with
// errors::As<localgateway::Error>.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::localgateway {

inline constexpr std::string_view kCodeInvalidConfig = "invalid_config";
inline constexpr std::string_view kCodeAuthUnavailable = "auth_unavailable";
inline constexpr std::string_view kCodeRequestRejected = "request_rejected";
inline constexpr std::string_view kCodeResponseTooLarge = "response_too_large";
inline constexpr std::string_view kCodeGatewayUnavailable = "gateway_unavailable";

struct Error {
  std::string Code;

  // The fixed message of the code; any unlisted code reads as an invalid
  // response.
  [[nodiscard]] std::string Message() const;
};

// A plain error whose text is the code's message and which carries the record.
[[nodiscard]] errors::Error NewError(std::string code);

// Sentinels of the gateway origin and environment checks of the isolated
// toolkit, compared with SameValue: "effective gateway origin is invalid",
// "effective gateway environment is unknown".
[[nodiscard]] const errors::Error& ErrEffectiveGatewayOriginInvalid();
[[nodiscard]] const errors::Error& ErrEffectiveGatewayEnvironmentUnknown();

}  // namespace sellbox::localgateway
