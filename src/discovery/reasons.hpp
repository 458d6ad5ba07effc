// The reason ids discovery puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::discovery::reasons {

using errors::reasons::kAuthExpired;
using errors::reasons::kAuthForbidden;
using errors::reasons::kCatalogLoadFailed;

}  // namespace sellbox::discovery::reasons
