// Whether an output directory is a workflow run, and the checks every road
// makes of a run directory: the own store flag against the frozen plan, an
// input against the run's canonical evidence files. What binds a collection
// is in collect/collect_binding.hpp, the seller store bound when the run
// began fetching in fetch/bound_store.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct WorkflowBinding {
  bool Bound = false;
  competitoranalysis::WorkflowState State;
  competitoranalysis::WorkflowPlan Plan;
};

// Not bound when the directory holds neither workflow_state.json nor
// workflow_plan.json; both must be there otherwise, loaded, with one run id.
// The state is not reconciled.
[[nodiscard]] std::expected<WorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBinding(
    const ctx::Context& context, const std::string& outputDir);

// loadOptionalCompetitorWorkflowBinding, its fault refused as the validation
// error `what` (invalid_data) with the fault's text as the hint.
[[nodiscard]] std::expected<WorkflowBinding, errors::Error> loadOptionalCompetitorWorkflowBindingFor(
    const ctx::Context& context, const std::string& outputDir, std::string what);

[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowOwnStoreFlag(
    std::string_view ownStoreURL, const competitoranalysis::WorkflowPlan& plan);

// The input must be the run's own file `expectedFile`, or the copy an
// extension receipt lists for it; never a symbolic link.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowBoundPath(const std::string& outputDir,
                                                                                     std::string_view input,
                                                                                     std::string_view expectedFile,
                                                                                     std::string_view flag);

// Both trimmed, absolute and clean, compared ignoring letter case; a path
// that cannot be made absolute matches nothing.
[[nodiscard]] bool sameWorkflowBoundPath(std::string_view a, std::string_view b);

}  // namespace sellbox::app::competitor
