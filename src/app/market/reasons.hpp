// The reason ids app/market puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::market::reasons {

using errors::reasons::kInvalidInputFile;
using errors::reasons::kInvalidJsonStructure;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kMissingOutput;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kNoData;
using errors::reasons::kRequestCanceled;
using errors::reasons::kSourceContractUnavailable;
using errors::reasons::kWriteOutputFailed;

}  // namespace sellbox::app::market::reasons
