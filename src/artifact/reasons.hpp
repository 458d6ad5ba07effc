// The reason ids artifact puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::artifact::reasons {

using errors::reasons::kArtifactIntegrityMismatch;
using errors::reasons::kArtifactNotFound;
using errors::reasons::kInvalidParameterValue;

}  // namespace sellbox::artifact::reasons
