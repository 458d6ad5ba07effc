// The reason ids cli puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::cli::reasons {

using errors::reasons::kConfirmationRequired;
using errors::reasons::kConflictingParameterAliases;
using errors::reasons::kInvalidFlagCombination;
using errors::reasons::kInvalidParameterValue;
using errors::reasons::kJqEvalError;
using errors::reasons::kJqParseError;
using errors::reasons::kMissingRequiredParameter;
using errors::reasons::kRenderFailed;
using errors::reasons::kUnknownCommand;
using errors::reasons::kUnknownParameter;
using errors::reasons::kWriteOutputFailed;

}  // namespace sellbox::cli::reasons
