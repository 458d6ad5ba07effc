// The reason ids telemetry puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::telemetry::reasons {

using errors::reasons::kBusinessError;
using errors::reasons::kCliInternalError;
using errors::reasons::kCliPanic;
using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kCollectionFailed;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kDecodeDataError;
using errors::reasons::kDecodeEnvelopeError;
using errors::reasons::kEmptyToolCatalog;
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
using errors::reasons::kManifestLocked;
using errors::reasons::kManifestNotReady;
using errors::reasons::kMcpAuthFailed;
using errors::reasons::kMcpInvalidResponse;
using errors::reasons::kMcpRateLimited;
using errors::reasons::kMcpResourceNotFound;
using errors::reasons::kMcpUnclassifiedError;
using errors::reasons::kMcpUpstreamInternalError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kReadResponseError;
using errors::reasons::kRecipientUnavailable;
using errors::reasons::kRenderFailed;
using errors::reasons::kRequestCanceled;
using errors::reasons::kTransportError;
using errors::reasons::kUnknownCommand;
using errors::reasons::kUnknownFlag;
using errors::reasons::kUnknownParameter;
using errors::reasons::kUnsupportedShell;
using errors::reasons::kUpstreamTimeout;
using errors::reasons::kWriteOutputFailed;

}  // namespace sellbox::telemetry::reasons
