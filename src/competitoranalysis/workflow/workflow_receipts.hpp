// The run receipts that the stage checks and reconcile read from the
// category, selection, delivery, extension and handoff steps. Their writers
// and full checks come with those steps; until then every loader reports its
// receipt as absent, so a stage that needs one is simply not done.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "competitoranalysis/workflow/category_receipt.hpp"
#include "competitoranalysis/workflow/delivery_receipt.hpp"
#include "competitoranalysis/workflow/parent_category_receipt.hpp"
#include "competitoranalysis/workflow/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct WorkflowPlan;
struct SupplierCandidateSelection;

struct WorkflowExtensionReceipt {
  std::map<std::string, WorkflowDeliveryArtifact> artifacts;
};
[[nodiscard]] std::expected<WorkflowExtensionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowExtensionReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                         const WorkflowPlan& plan);

struct StoreSelectionHandoffReceipt {
  std::string run_id;
};
[[nodiscard]] std::expected<StoreSelectionHandoffReceipt, errors::Error> ReadStoreSelectionHandoffContext(
    const ctx::Context& context, const std::string& handoff_path);

struct StoreListDeliveryReceipt {
  std::string delivery_status;
  WorkflowDeliveryArtifact workbook;
};
[[nodiscard]] std::expected<StoreListDeliveryReceipt, errors::Error> LoadAndValidateStoreListDeliveryReceiptContext(
    const ctx::Context& context, const std::string& output_dir, const std::string& run_id);

}  // namespace sellbox::competitoranalysis
