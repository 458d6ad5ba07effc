// The reason ids chatdownload puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::chatdownload::reasons {

using namespace ::sellbox::errors::reasons;

}  // namespace sellbox::chatdownload::reasons
