// `workflow competitor-analysis finish`: the formal delivery of a full-report
// run whose analysis notes are complete. It assembles the Markdown report,
// runs the internal `run-report` in this process to validate it and publish
// the HTML and the workbook, adds the full supplier list, writes the
// run-bound delivery receipt and stores the delivered state. A delivered run
// is shown, never delivered twice.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The plan whose title and stem the delivery uses: the recorded delivery
// title, or for a full report over explicitly named stores a title made of
// their verified names.
[[nodiscard]] std::expected<competitoranalysis::WorkflowPlan, errors::Error> workflowResolveDeliveryPlan(
    const ctx::Context& context, const competitoranalysis::WorkflowState& state,
    const competitoranalysis::WorkflowPlan& plan);

struct WorkflowDeliveryMeta {
  std::string DeliveryStatus;  // "complete" or "partial"
  std::string QualityStatus;   // "pass" or "fallback"
  std::vector<std::string> Warnings;
};

// What run-report printed: its statuses and warnings (at the top or under "data").
[[nodiscard]] std::expected<WorkflowDeliveryMeta, errors::Error> workflowDeliveryMetadata(
    std::string_view output);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowFinishCommand();

}  // namespace sellbox::app::competitor
