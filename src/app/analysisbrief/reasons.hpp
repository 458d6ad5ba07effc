// The reason ids app/analysisbrief puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::analysisbrief::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kResponseStructureConflict[] = "response_structure_conflict";

}  // namespace sellbox::app::analysisbrief::reasons
