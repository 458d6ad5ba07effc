#include "competitoranalysis/workflow/workflow_plan.hpp"

#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

std::string CompetitorWorkflowOutputLevel(const WorkflowPlan& plan) {
  std::string level = strutil::Lower(strutil::Trim(plan.OutputLevel));
  return level.empty() ? std::string("full_report") : level;
}

}  // namespace sellbox::competitoranalysis
