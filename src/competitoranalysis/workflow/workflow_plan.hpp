// The workflow plan of a competitor-analysis run (`workflow_plan.json`), as
// far as the evidence layer reads it; the run engine fills in the rest.
#pragma once

#include <string>

namespace sellbox::competitoranalysis {

struct WorkflowPlanParameters {
  bool IncludeOwnStore = false;           // "include_own_store"
  bool IncludeBoundOwnStoreData = false;  // "include_bound_own_store_data"
  std::string OwnStoreURL;                // "own_store_url"
};

struct WorkflowPlan {
  std::string OutputLevel;  // "output_level"
  WorkflowPlanParameters Parameters;
};

// The plan's output level trimmed and lower-cased; "full_report" when blank.
[[nodiscard]] std::string CompetitorWorkflowOutputLevel(const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
