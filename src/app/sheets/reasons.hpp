// The reason ids app/sheets puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::sheets::reasons {

using errors::reasons::kFileNotReadable;
using errors::reasons::kInvalidData;
using errors::reasons::kInvalidInputFile;
using errors::reasons::kInvalidJsonStructure;
using errors::reasons::kMissingOutput;
using errors::reasons::kMissingRequiredFile;

}  // namespace sellbox::app::sheets::reasons
