// The reason ids competitoranalysis puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::competitoranalysis::reasons {

using namespace ::sellbox::errors::reasons;

// A monitor run of a configuration another run still holds.
inline constexpr char kMonitorRunActive[] = "monitor_run_active";

}  // namespace sellbox::competitoranalysis::reasons
