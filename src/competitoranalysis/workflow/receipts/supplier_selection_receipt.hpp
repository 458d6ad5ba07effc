// The supplier selection receipt of a run (`supplier_selection_receipt.json`):
// how the frozen selection `selected_supplier_candidates.json` came about.
// It binds the plan, the selection and the producer's input by SHA-256
// under a named producer stage, and every later check binds them afresh.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowSelectionReceiptSchema = "competitor_workflow_selection_receipt/v1";
inline constexpr std::string_view kWorkflowSelectionReceiptFile = "supplier_selection_receipt.json";
inline constexpr std::string_view kWorkflowSelectedSuppliersFile = "selected_supplier_candidates.json";
// The agent's selection input, inside the run's internal directory.
inline constexpr std::string_view kWorkflowAgentSelectionInputFile = "agent_supplier_selection.input.json";

struct WorkflowSupplierSelectionReceipt {
  std::string schema_version;  // always kWorkflowSelectionReceiptSchema
  std::string run_id;
  std::string plan_sha256;
  // "ranking", "parent_ranking", "external", "discovery", "explicit_plan"
  // or "inherited_selection", exactly.
  std::string producer_stage;
  std::optional<WorkflowDeliveryArtifact> candidate_summary;  // ranking input or discovery receipt
  std::optional<WorkflowDeliveryArtifact> selection_input;    // "external" only
  WorkflowDeliveryArtifact selection;                         // selected_supplier_candidates.json
  std::int64_t requested_count = 0;
  std::string selection_metric;
  std::int64_t target_count = 0;                                     // left out when 0
  std::int64_t selected_count = 0;                                   // left out when 0
  std::string selection_status, selection_source, selection_method;  // left out when empty
  std::vector<std::string> applied_criteria, unavailable_criteria;   // left out when empty
  std::vector<std::int64_t> missing_reason_indexes;                  // left out when empty
  std::string completed_at;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const WorkflowSupplierSelectionReceipt& receipt);

// The frozen selection fits the plan's immutable counts.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowSupplierSelection(
    const WorkflowPlan& plan, const SupplierCandidateSelection& selection);

// Checks the frozen selection against the plan, binds the stage's input
// (`inputPath`, blank for the two stages that have none) and writes the
// receipt; returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> WriteCompetitorWorkflowSupplierSelectionReceiptContext(
    const ctx::Context& context, const std::string& outputDir, std::string_view producerStage,
    const std::string& inputPath, const WorkflowPlan& plan);

// The receipt, only while every binding still holds.
[[nodiscard]] std::expected<WorkflowSupplierSelectionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(const ctx::Context& context,
                                                                 const std::string& output_dir,
                                                                 const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
