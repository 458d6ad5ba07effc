// The reason ids app puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::reasons {

using errors::reasons::kAuthExpired;
using errors::reasons::kAuthForbidden;
using errors::reasons::kAuthNotFound;
using errors::reasons::kAuthStateInvalid;
using errors::reasons::kAuthStorageAccessDenied;
using errors::reasons::kAuthStorageCorrupted;
using errors::reasons::kAuthStorageUnavailable;
using errors::reasons::kBusinessError;
using errors::reasons::kCatalogLoadFailed;
using errors::reasons::kCliInternalError;
using errors::reasons::kCliPanic;
using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kCliWaitCancelled;
using errors::reasons::kCommandReportedFailure;
using errors::reasons::kEmptyToolResult;
using errors::reasons::kGatewayAuthRejected;
using errors::reasons::kGatewayError;
using errors::reasons::kGatewayHttpError;
using errors::reasons::kGatewayTimeout;
using errors::reasons::kGatewayTransportError;
using errors::reasons::kGatewayUnreachable;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kJqEvalError;
using errors::reasons::kJqParseError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingAuthConfig;
using errors::reasons::kMissingAuthToken;
using errors::reasons::kMissingEndpoint;
using errors::reasons::kMissingLoginProvider;
using errors::reasons::kMissingRefreshProvider;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNotAuthenticated;
using errors::reasons::kProviderBinaryMissing;
using errors::reasons::kRecipientUnavailable;
using errors::reasons::kRpcError;
using errors::reasons::kTransportError;
using errors::reasons::kUpstreamTimeout;

}  // namespace sellbox::app::reasons
