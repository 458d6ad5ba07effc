// The supplier selection receipt of a run (`supplier_selection_receipt.json`)
// as far as the run engine needs it today: the selection-against-plan rule
// and the writer's entry point. The receipt itself is not written yet: the
// writer reports that nothing was written, so readers find no receipt and
// the selection stage stays open.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct SupplierCandidateSelection;

// The frozen selection fits the plan's immutable counts.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowSupplierSelection(
    const WorkflowPlan& plan, const SupplierCandidateSelection& selection);

// The receipt's path, or "" when no receipt was written.
[[nodiscard]] std::expected<std::string, errors::Error> WriteCompetitorWorkflowSupplierSelectionReceiptContext(
    const ctx::Context& context, const std::string& outputDir, std::string_view producerStage,
    const std::string& inputPath, const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
