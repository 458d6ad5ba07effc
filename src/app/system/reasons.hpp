// The reason ids app/system puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::system::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kBinaryUnhealthy[] = "binary_unhealthy";
inline constexpr char kHealthCheckFailed[] = "health_check_failed";

}  // namespace sellbox::app::system::reasons
