/*
 * Holds a frozen supplier selection against the counts its plan fixed. The shape is checked first,
 * then exactly one count rule applies, chosen in the order selection count, store list, plain
 * count.
 */
#include "competitoranalysis/workflow/supplier_selection_receipt.hpp"

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

std::expected<void, errors::Error> validateCompetitorWorkflowSupplierSelection(
    const WorkflowPlan& plan, const SupplierCandidateSelection& selection) {
  // The recorded count must equal the list's length: 3 requested with 2 suppliers is malformed.
  // The rules below can then rely on requested_count alone.
  if (selection.schema_version != "selected_supplier_candidates/v1" || selection.requested_count <= 0 ||
      selection.requested_count != static_cast<std::int64_t>(selection.suppliers.size()) ||
      strutil::Blank(selection.selection_metric)) {
    return std::unexpected(errors::New("selected supplier candidates are malformed"));
  }
  const auto& p = plan.Parameters;
  // An upper bound that overrides Count: with SelectionCount 5, a selection of 3 passes.
  if (p.SelectionCount > 0) {
    if (selection.requested_count > p.SelectionCount) {
      return std::unexpected(errors::New("selected supplier candidates exceed the immutable selection_count"));
    }
    return {};
  }
  // Also an upper bound; a limit of 0 or less sets none.
  if (CompetitorWorkflowOutputLevel(plan) == "store_list") {
    if (p.StoreListLimit > 0 && selection.requested_count > p.StoreListLimit) {
      return std::unexpected(errors::New("selected supplier candidates exceed the immutable store_list_limit"));
    }
    return {};
  }
  // Every other run needs the exact number, so fewer suppliers fail as well as more.
  if (selection.requested_count != p.Count) {
    return std::unexpected(errors::New("selected supplier candidates do not match the immutable workflow count"));
  }
  return {};
}

std::expected<std::string, errors::Error> WriteCompetitorWorkflowSupplierSelectionReceiptContext(
    const ctx::Context&, const std::string&, std::string_view, const std::string&, const WorkflowPlan&) {
  return std::string();
}

}  // namespace sellbox::competitoranalysis
