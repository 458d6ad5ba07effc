// The flag names app/desktop registers and looks up in more than one place, one
// spelling each.
#pragma once

namespace sellbox::app::desktop::flagnames {

inline constexpr char kFlagAgentId[] = "agent-id";
inline constexpr char kFlagGatewayUrl[] = "gateway-url";
inline constexpr char kFlagRequestTimeout[] = "request-timeout";

}  // namespace sellbox::app::desktop::flagnames
