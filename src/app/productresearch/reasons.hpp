// The reason ids app/productresearch puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::productresearch::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kReportValidationFailed[] = "report_validation_failed";

}  // namespace sellbox::app::productresearch::reasons
