#include "competitoranalysis/workflow/workflow_receipts.hpp"

#include <cerrno>

#include "pathutils/pathutils.hpp"

namespace sellbox::competitoranalysis {
namespace {

// The receipt's checks are not built yet: it reads as absent, whatever is
// on disk, so nothing is taken on trust.
errors::Error absentReceipt(const std::string& path) { return errors::FromErrno("open", path, ENOENT); }

}  // namespace

std::expected<WorkflowCategoryReceipt, errors::Error> LoadAndValidateCompetitorWorkflowCategoryReceiptContext(
    const ctx::Context&, const std::string& output_dir, const WorkflowPlan&) {
  return std::unexpected(absentReceipt(pathutils::JoinPath(output_dir, "category_infer_receipt.json")));
}

std::expected<std::vector<WorkflowParentCategoryReceipt>, errors::Error>
LoadCompetitorWorkflowParentCategoryReceiptsContext(const ctx::Context&, const std::string& output_dir,
                                                    const WorkflowPlan&) {
  return std::unexpected(
      absentReceipt(pathutils::JoinPath(output_dir, "parent_category_infer_attempt_1_receipt.json")));
}

std::expected<WorkflowParentCategoryResolution, errors::Error> ResolveCompetitorWorkflowParentCategoryContext(
    const ctx::Context&, const std::string& output_dir, const WorkflowPlan&) {
  return std::unexpected(
      absentReceipt(pathutils::JoinPath(output_dir, "parent_category_infer_attempt_1_receipt.json")));
}

std::expected<WorkflowSupplierSelectionReceipt, errors::Error>
LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(const ctx::Context&, const std::string& output_dir,
                                                                 const WorkflowPlan&) {
  return std::unexpected(absentReceipt(pathutils::JoinPath(output_dir, "supplier_selection_receipt.json")));
}

std::expected<WorkflowDeliveryReceipt, errors::Error> LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(
    const ctx::Context&, const std::string& output_dir, const WorkflowPlan&) {
  return std::unexpected(absentReceipt(pathutils::JoinPath(output_dir, "workflow_delivery_receipt.json")));
}

}  // namespace sellbox::competitoranalysis
