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

#include "competitoranalysis/workflow/workflow_artifact_binding.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct WorkflowPlan;
struct SupplierCandidateSelection;

struct WorkflowCategoryReceipt {
  std::int64_t category_id = 0;
};
[[nodiscard]] std::expected<WorkflowCategoryReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowCategoryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                        const WorkflowPlan& plan);

struct WorkflowParentCategoryReceipt {
  std::int64_t attempt = 0;
};
[[nodiscard]] std::expected<std::vector<WorkflowParentCategoryReceipt>, errors::Error>
LoadCompetitorWorkflowParentCategoryReceiptsContext(const ctx::Context& context, const std::string& output_dir,
                                                    const WorkflowPlan& plan);
struct WorkflowParentCategoryResolution {
  std::int64_t parent_category_id = 0;
  std::string receipt_name;  // relative to the run directory
};
[[nodiscard]] std::expected<WorkflowParentCategoryResolution, errors::Error>
ResolveCompetitorWorkflowParentCategoryContext(const ctx::Context& context, const std::string& output_dir,
                                               const WorkflowPlan& plan);

struct WorkflowSupplierSelectionReceipt {
  std::string selection_status, producer_stage;
  std::vector<std::int64_t> missing_reason_indexes;
};
[[nodiscard]] std::expected<WorkflowSupplierSelectionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(const ctx::Context& context,
                                                                 const std::string& output_dir,
                                                                 const WorkflowPlan& plan);

struct WorkflowDeliveryReceipt {
  std::string delivery_status, quality_status;
  std::vector<std::string> warnings;
};
[[nodiscard]] std::expected<WorkflowDeliveryReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(const ctx::Context& context, const std::string& output_dir,
                                                        const WorkflowPlan& plan);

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
