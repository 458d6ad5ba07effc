// The reason ids transport/stdio puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::transport::stdio::reasons {

using errors::reasons::kCliInternalError;
using errors::reasons::kInputLimitExceeded;
using errors::reasons::kInvalidInput;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kUnknownParameter;

}  // namespace sellbox::transport::stdio::reasons
