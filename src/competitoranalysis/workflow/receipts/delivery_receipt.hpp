// The last receipt of a run (`workflow_delivery_receipt.json`): it ties the
// report's Markdown, HTML and workbook to the plan, to the collect snapshot
// the report was built from, to the report run's statuses and, for a full
// report over a frozen selection, to that selection and its public handoff.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowDeliveryReceiptSchema = "competitor_workflow_delivery_receipt/v1";
inline constexpr std::string_view kWorkflowDeliveryReceiptFile = "workflow_delivery_receipt.json";

struct WorkflowDeliveryReceipt {
  std::string schema_version;  // always kWorkflowDeliveryReceiptSchema
  std::string run_id;
  std::string report_stem;
  std::string snapshot_run_id;        // of the current collect snapshot
  std::string snapshot_fingerprint;   // its input fingerprint
  std::string delivery_status;        // "complete" or "partial"
  std::string quality_status;         // "pass" or "fallback"
  std::vector<std::string> warnings;  // normalised; left out when empty
  // "report_md", "report_html", "report_xlsx".
  std::map<std::string, WorkflowDeliveryArtifact> artifacts;
  // The full-selection binding; all left out when empty.
  std::int64_t target_count = 0, selected_count = 0, analyzed_count = 0, omitted_count = 0;
  std::string selection_policy;
  std::optional<WorkflowDeliveryArtifact> selection, selection_receipt, selection_handoff, handoff_receipt;
  std::string completed_at;
};

// What a full report delivered over a frozen selection; no file of its own.
struct WorkflowFullSelectionBinding {
  std::int64_t TargetCount = 0;
  std::int64_t SelectedCount = 0;
  std::int64_t AnalyzedCount = 0;
  std::int64_t OmittedCount = 0;
  std::string SelectionPolicy;
  WorkflowDeliveryArtifact Selection;         // as the selection receipt bound it
  WorkflowDeliveryArtifact SelectionReceipt;  // supplier_selection_receipt.json
  WorkflowDeliveryArtifact SelectionHandoff;  // store_selection_handoff.json
  WorkflowDeliveryArtifact HandoffReceipt;    // store_selection_handoff_receipt.json
};

// Whether a delivery receipt of this plan carries the full-selection binding.
[[nodiscard]] bool competitorWorkflowDeliveryBindsFullSelection(const WorkflowPlan& plan);
// The binding's counts and policy for `selected` frozen suppliers (its
// files left empty).
[[nodiscard]] WorkflowFullSelectionBinding competitorWorkflowFullSelectionCounts(const WorkflowPlan& plan,
                                                                                 std::int64_t selected);
// Validates the selection receipt and the run's public handoff.
[[nodiscard]] std::expected<WorkflowFullSelectionBinding, errors::Error> competitorWorkflowFullSelectionBindingContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan);

// Writes the receipt for the report files of the plan's stem; returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> WriteCompetitorWorkflowDeliveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan,
    std::string_view delivery_status, std::string_view quality_status, const std::vector<std::string>& warnings);

// The receipt, only while everything it binds is unchanged.
[[nodiscard]] std::expected<WorkflowDeliveryReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                        const WorkflowPlan& plan);

}  // namespace sellbox::competitoranalysis
