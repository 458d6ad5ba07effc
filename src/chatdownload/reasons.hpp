// The reason ids chatdownload puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::chatdownload::reasons {

using errors::reasons::kDecodeDataError;
using errors::reasons::kDecodeEnvelopeError;
using errors::reasons::kEnvironmentNotReady;
using errors::reasons::kGatewayError;
using errors::reasons::kGatewayTimeout;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMcpInvalidResponse;
using errors::reasons::kMcpRateLimited;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNotFound;
using errors::reasons::kRequestCanceled;
using errors::reasons::kSourceContractInvalid;
using errors::reasons::kUpstreamTimeout;
using errors::reasons::kValidationError;

}  // namespace sellbox::chatdownload::reasons
