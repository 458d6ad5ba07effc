// The reason ids backend/auth puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::backend::auth::reasons {

using errors::reasons::kAuthStateInvalid;
using errors::reasons::kDesktopNotAttached;

}  // namespace sellbox::backend::auth::reasons
