// What the worker adapter and the ready builder both require of one item of
// an analysis plan.
#pragma once

#include <expected>

#include "errors/error.hpp"
#include "jobruntime/analysis_plan.hpp"

namespace sellbox::chatdownload {

// An active item: its coverage valid, a Message or Conversation key, and no
// Conversation dependency declared. Failures wrap ErrInvalidObjectContract.
[[nodiscard]] std::expected<void, errors::Error> validatePlanItem(const jobruntime::AnalysisPlanItem& item);

}  // namespace sellbox::chatdownload
