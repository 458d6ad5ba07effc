// `fetch-supplier-candidates`: up to four category rankings of the
// supplier-selection tool (by sales amount, orders, inquiries, visitors),
// every request and exact reply kept as files, compacted into one candidate
// summary and bound with the requests by a receipt. Idempotent: a complete
// earlier result is printed again instead of fetching.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct SupplierRanking {
  std::string_view Name;      // as given to --required-ranking
  std::string_view OrderBy;   // the tool's metric field
  std::string_view FileStem;  // request and response file name without ".json"
};

// In canonical order.
[[nodiscard]] const std::vector<SupplierRanking>& supplierRankings();

// The metric fields of the named rankings in canonical order; none named
// means all four. Plain errors.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> requiredRankingOrder(
    const std::vector<std::string>& names);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierCandidatesCommand(
    const WorkflowGroupInputs& inputs);
// The same over another catalog (tests).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierCandidatesCommandWithLoader(
    FetchCatalogLoader loader);

}  // namespace sellbox::app::competitor
