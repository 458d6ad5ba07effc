// The reason ids tarvostorage puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::tarvostorage::reasons {

using errors::reasons::kAuthError;
using errors::reasons::kCliInternalError;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMcpInvalidResponse;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kPathInvalid;
using errors::reasons::kTransportError;

}  // namespace sellbox::tarvostorage::reasons
