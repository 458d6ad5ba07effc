// The reason ids app/desktop puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::desktop::reasons {

using errors::reasons::kCliUnclassifiedError;
using errors::reasons::kDesktopNotAttached;
using errors::reasons::kInvalidArgumentCount;

}  // namespace sellbox::app::desktop::reasons
