// The reason ids output puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::output::reasons {

using errors::reasons::kCliWaitCancelled;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kJqEvalError;
using errors::reasons::kJqParseError;
using errors::reasons::kWriteOutputFailed;

}  // namespace sellbox::output::reasons
