// The full-selection binding of a delivered full report: the frozen
// selection, its receipt and the run's public handoff, re-validated as one.
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"

#include <algorithm>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// Pure arithmetic on the plan and the number frozen; it reads no files. With 8 frozen and an
// AnalysisCount of 5, 5 are analysed and 3 omitted.
WorkflowFullSelectionBinding competitorWorkflowFullSelectionCounts(const WorkflowPlan& plan, std::int64_t selected) {
  const auto& p = plan.Parameters;
  WorkflowFullSelectionBinding b;
  b.TargetCount = CompetitorWorkflowSelectionTarget(plan);
  b.SelectedCount = selected;
  // An AnalysisCount below 1 counts as unset and gives way to Count. The minimum keeps the omitted
  // count from going negative: 4 frozen with 5 to analyse gives 4 and 0.
  b.AnalyzedCount = std::min(selected, p.AnalysisCount >= 1 ? p.AnalysisCount : p.Count);
  b.OmittedCount = b.SelectedCount - b.AnalyzedCount;
  b.SelectionPolicy = strutil::Lower(strutil::Trim(p.SelectionPolicy));
  // A policy given in the plan is kept, trimmed and in lower case. Only a blank one is derived,
  // and then from whether anything was omitted, not from how many were analysed: 2 of 8 also gives
  // "frozen_top5".
  if (b.SelectionPolicy.empty()) b.SelectionPolicy = b.OmittedCount > 0 ? "frozen_top5" : "all";
  return b;
}

std::expected<WorkflowFullSelectionBinding, errors::Error> competitorWorkflowFullSelectionBindingContext(
    const ctx::Context& context, const std::string& output_dir, const WorkflowPlan& plan) {
  // Errors from the calls go back unwrapped, since the delivery writer and loader each add a
  // prefix of their own.
  auto dir = canonicalCompetitorWorkflowOutputDir(output_dir);
  if (!dir) return std::unexpected(dir.error());
  auto receipt = LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(context, *dir, plan);
  if (!receipt) return std::unexpected(receipt.error());
  auto selection =
      ReadSupplierCandidateSelectionContext(context, pathutils::JoinPath(*dir, kWorkflowSelectedSuppliersFile));
  if (!selection) return std::unexpected(selection.error());
  auto receipt_file = competitorWorkflowDeliveryArtifact(pathutils::JoinPath(*dir, kWorkflowSelectionReceiptFile));
  if (!receipt_file) return std::unexpected(receipt_file.error());
  const std::string handoff_path = pathutils::JoinPath(*dir, kStoreSelectionHandoffFile);
  auto handoff_file = competitorWorkflowDeliveryArtifact(handoff_path);
  if (!handoff_file) return std::unexpected(handoff_file.error());
  const std::string handoff_receipt_path = pathutils::JoinPath(*dir, kStoreSelectionHandoffReceiptFile);
  auto handoff_receipt_file = competitorWorkflowDeliveryArtifact(handoff_receipt_path);
  if (!handoff_receipt_file) return std::unexpected(handoff_receipt_file.error());

  // Ties the chain together: the handoff receipt must name this run, the handoff by path and hash,
  // and the selection receipt as bound above. A failed read or decode gives the same false, so the
  // caller sees one error for all of these.
  const auto receiptHolds = [&] {
    auto bytes = readFileContext(context, handoff_receipt_path);
    if (!bytes) return false;
    auto r = decodeStoreSelectionHandoffReceipt(*bytes);
    return r && r->SchemaVersion == kStoreSelectionHandoffReceiptSchema && r->RunID == plan.RunID &&
           sameCompetitorWorkflowPath(r->SelectionPath, handoff_path) &&
           strutil::EqualFold(r->SelectionSHA256, handoff_file->SHA256) && r->SourceSelectionReceipt == *receipt_file;
  };
  if (!receiptHolds()) return std::unexpected(errors::New("full-report store selection handoff receipt is invalid"));
  // The matching hash shows only that this is the receipted file; here its content is checked,
  // alone and against the frozen selection.
  const auto handoffHolds = [&] {
    auto bytes = readFileContext(context, handoff_path);
    if (!bytes) return false;
    auto h = decodeStoreSelectionHandoff(*bytes);
    return h && validatePublicStoreSelection(*h) && validateStoreSelectionIdentityBinding(*h, *selection);
  };
  if (!handoffHolds()) return std::unexpected(errors::New("full-report store selection handoff is invalid"));

  // Counts the suppliers actually frozen, which may differ from the plan's target.
  WorkflowFullSelectionBinding b =
      competitorWorkflowFullSelectionCounts(plan, static_cast<std::int64_t>(selection->suppliers.size()));
  // The moves must stay below both checks, as the lambdas read these same objects by reference.
  b.Selection = receipt->selection;
  b.SelectionReceipt = std::move(*receipt_file);
  b.SelectionHandoff = std::move(*handoff_file);
  b.HandoffReceipt = std::move(*handoff_receipt_file);
  return b;
}

}  // namespace sellbox::competitoranalysis
