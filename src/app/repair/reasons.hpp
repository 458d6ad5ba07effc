// The reason ids app/repair puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::repair::reasons {

using errors::reasons::kConfirmationRequired;
using errors::reasons::kUnknownFlag;

}  // namespace sellbox::app::repair::reasons
