// The reason ids auth puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::auth::reasons {

using errors::reasons::kAuthNotFound;
using errors::reasons::kBackendUrlInvalid;
using errors::reasons::kMcpUpstreamRejected;
using errors::reasons::kTransportError;

}  // namespace sellbox::auth::reasons
