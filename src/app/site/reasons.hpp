// The reason ids app/site puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "sitebuilder/reasons.hpp"

namespace sellbox::app::site::reasons {

using namespace ::sellbox::sitebuilder::reasons;

}  // namespace sellbox::app::site::reasons
