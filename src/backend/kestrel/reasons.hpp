// The reason ids backend/kestrel puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::backend::kestrel::reasons {

using errors::reasons::kDecodeEnvelopeError;
using errors::reasons::kEmptyToolCatalog;
using errors::reasons::kEmptyToolResult;
using errors::reasons::kGatewayAuthRejected;
using errors::reasons::kGatewayError;
using errors::reasons::kGatewayHttpError;
using errors::reasons::kGatewayTimeout;
using errors::reasons::kGatewayTransportError;
using errors::reasons::kGatewayUnreachable;
using errors::reasons::kMcpResourceNotFound;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kReadResponseError;
using errors::reasons::kRequestCanceled;
using errors::reasons::kScopeMismatch;
using errors::reasons::kUpstreamTimeout;

}  // namespace sellbox::backend::kestrel::reasons
