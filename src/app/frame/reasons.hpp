// The reason ids app/frame puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::frame::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kAccountProfileUnavailable[] = "account_profile_unavailable";
inline constexpr char kQmvToolNotAllowed[] = "qmv_tool_not_allowed";

}  // namespace sellbox::app::frame::reasons
