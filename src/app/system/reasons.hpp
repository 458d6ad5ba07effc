// The reason ids app/system puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::system::reasons {

using errors::reasons::kAuthNotFound;
using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kConflictingFlags;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kInvalidRecoveryOutcome;
using errors::reasons::kMissingEventId;
using errors::reasons::kMissingRecoverySelector;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNotFound;
using errors::reasons::kOutputWouldOverwriteInput;
using errors::reasons::kPathInvalid;
using errors::reasons::kQmvContextUnavailable;
using errors::reasons::kRecoveryEventNotFound;
using errors::reasons::kRecoveryHistoryEmpty;
using errors::reasons::kRenderFailed;
using errors::reasons::kReportMarkdownInvalid;
using errors::reasons::kTransportError;

inline constexpr char kBinaryUnhealthy[] = "binary_unhealthy";
inline constexpr char kHealthCheckFailed[] = "health_check_failed";

}  // namespace sellbox::app::system::reasons
