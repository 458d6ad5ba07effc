#include "chatdownload/shared/plan_item.hpp"

#include <string>

#include "objectcontract/errorkind.hpp"
#include "objectstore/durable_root.hpp"

namespace sellbox::chatdownload {

std::expected<void, errors::Error> validatePlanItem(const jobruntime::AnalysisPlanItem& item) {
  namespace wka_dr = jobruntime;
  namespace wka_oc = objectcontract;
  const wka_oc::ObjectCoverage coverage = item.RequiredCoverage();
  if (wka_oc::CompareObjectCoverage(coverage, coverage) != wka_oc::CoverageComparison::Equal) {
    return std::unexpected(wka_oc::ContractError("analysis plan item coverage is invalid"));
  }
  const std::string& kind = item.LogicalKey.ObjectKind();
  if (kind == wka_oc::ObjectKindMessage) {
    if (item.ExpectedConversationIDsFromLogicalKey) {
      return std::unexpected(wka_oc::ContractError("active Message item cannot declare a Conversation dependency"));
    }
  } else if (kind == wka_oc::ObjectKindConversation) {
    if (item.ExpectedConversationIDsFromLogicalKey) {
      return std::unexpected(wka_oc::ContractError("Conversation item cannot declare a dependency"));
    }
  } else {
    return std::unexpected(wka_oc::ContractError("unsupported object kind " + wka_dr::QuoteText(kind)));
  }
  return {};
}

}  // namespace sellbox::chatdownload
