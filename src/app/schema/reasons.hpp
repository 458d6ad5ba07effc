// The reason ids app/schema puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::schema::reasons {

using errors::reasons::kCatalogLoadFailed;
using errors::reasons::kConfirmationRequired;
using errors::reasons::kInvalidArgumentCount;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kInvalidSchemaPath;
using errors::reasons::kJqEvalError;
using errors::reasons::kJqParseError;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kMissingEndpoint;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kRpcError;
using errors::reasons::kSchemaPathNotFound;
using errors::reasons::kTransportError;
using errors::reasons::kUnknownParameter;

}  // namespace sellbox::app::schema::reasons
