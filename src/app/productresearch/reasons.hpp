// The reason ids app/productresearch puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::productresearch::reasons {

using errors::reasons::kFileNotReadable;
using errors::reasons::kGatewayTimeout;
using errors::reasons::kInvalidInputFile;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMissingOutput;
using errors::reasons::kMissingRequiredFile;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kUpstreamTimeout;
using errors::reasons::kWriteOutputFailed;

inline constexpr char kReportValidationFailed[] = "report_validation_failed";

}  // namespace sellbox::app::productresearch::reasons
