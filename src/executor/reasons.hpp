// The reason ids executor puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::executor::reasons {

using errors::reasons::kMcpAuthFailed;
using errors::reasons::kMcpInvalidResponse;
using errors::reasons::kMcpRateLimited;
using errors::reasons::kMcpResourceNotFound;
using errors::reasons::kMcpUpstreamInternalError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingEndpoint;
using errors::reasons::kRequestCanceled;
using errors::reasons::kRpcError;
using errors::reasons::kTransportError;
using errors::reasons::kUpstreamTimeout;

}  // namespace sellbox::executor::reasons
