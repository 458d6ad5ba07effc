// The reason ids app/rfq puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::rfq::reasons {

using errors::reasons::kBackendBusinessError;
using errors::reasons::kBusinessError;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kDesktopNotAttached;
using errors::reasons::kGatewayUnreachable;
using errors::reasons::kInputLimitExceeded;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kManifestLocked;
using errors::reasons::kMcpUnclassifiedError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kUpstreamTimeout;

inline constexpr char kMissingSearchCondition[] = "missing_search_condition";
inline constexpr char kParamDependencyMissing[] = "param_dependency_missing";
inline constexpr char kRfqToolNotFound[] = "rfq_tool_not_found";

}  // namespace sellbox::app::rfq::reasons
