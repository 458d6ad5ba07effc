// The reason ids catalogrun puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::catalogrun::reasons {

using errors::reasons::kSourceContractInvalid;
using errors::reasons::kSourceContractUnavailable;

}  // namespace sellbox::catalogrun::reasons
