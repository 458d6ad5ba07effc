// The reason ids app/rfq puts on its errors, one spelling each: the wire
// values agents match on. The ids other packages use too are defined in
// errors/reasons.hpp and reached through here.
#pragma once

#include "errors/reasons.hpp"

namespace sellbox::app::rfq::reasons {

using namespace ::sellbox::errors::reasons;

inline constexpr char kMissingSearchCondition[] = "missing_search_condition";
inline constexpr char kParamDependencyMissing[] = "param_dependency_missing";
inline constexpr char kToolNotFound[] = "rfq_tool_not_found";
// rfq_run_state.json is there but cannot be read as the run's budget.
inline constexpr char kRunStateDamaged[] = "rfq_run_state_damaged";

}  // namespace sellbox::app::rfq::reasons
