// Whether an output directory is a workflow run, and the checks that bind a
// collection in a run directory to the run's frozen plan and its canonical
// evidence files.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "competitoranalysis/workflow/workflow_state.hpp"
#include "errors/error.hpp"

namespace sellbox::ctx {
class Context;
}

namespace sellbox::app::competitor {

struct competitorAnalysisCollectOptions;

struct competitorWorkflowBinding {
  bool Bound = false;
  competitoranalysis::WorkflowState State;
  competitoranalysis::WorkflowPlan Plan;
};

// Not bound when the directory holds neither workflow_state.json nor
// workflow_plan.json; both must be there otherwise, loaded, with one run id.
// The state is not reconciled.
[[nodiscard]] std::expected<competitorWorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir);

// Nothing outside a run; in a run, the collect flags must match the frozen
// plan and name only the run's canonical inputs. Plain errors.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowCollectBinding(
    const ctx::Context& context, const competitorAnalysisCollectOptions& options);

// Whether a collection in this output directory needs a customer profile:
// false outside a run; true when the run's output level is unknown or takes
// buyer profiles that its modules do not exclude.
[[nodiscard]] bool competitorWorkflowCollectRequiresCustomerProfile(const ctx::Context& context,
                                                                    const competitorAnalysisCollectOptions& options);

[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowOwnStoreFlag(
    std::string_view ownStoreURL, const competitoranalysis::WorkflowPlan& plan);

// The input must be the run's own file `expectedFile`, or the copy an
// extension receipt lists for it; never a symbolic link.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowBoundPath(const ctx::Context& context,
                                                                                     const std::string& outputDir,
                                                                                     std::string_view input,
                                                                                     std::string_view expectedFile,
                                                                                     std::string_view flag);

}  // namespace sellbox::app::competitor
