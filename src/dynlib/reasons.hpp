// The reason ids dynlib puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and named here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::dynlib::reasons {

using errors::reasons::kEnvironmentNotReady;

}  // namespace sellbox::dynlib::reasons
