// The reason ids app/hotproduct puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::hotproduct::reasons {

using errors::reasons::kInvalidData;
using errors::reasons::kMissingOutput;
using errors::reasons::kMissingRequiredFile;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kPathInvalid;
using errors::reasons::kWriteOutputFailed;

}  // namespace sellbox::app::hotproduct::reasons
