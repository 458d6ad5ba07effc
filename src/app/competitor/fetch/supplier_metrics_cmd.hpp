// `fetch-supplier-metrics`: the 30-day store metrics of every selected
// competitor supplier (and, in a full report that asks for it, of the bound
// own store), joined with the frozen selection into the canonical supplier
// input and published with a per-domain receipt as one transaction.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::competitor {

inline constexpr std::chrono::minutes kSupplierMetricsDefaultTimeout{3};
// A handoff may hold more suppliers; only this many are analysed.
inline constexpr std::size_t kSupplierMetricsMaxSuppliers = 5;

struct FetchSupplierMetricsOptions {
  std::string SelectedInput;
  std::vector<std::string> StoreURLs;
  std::string OwnStoreURL;
  std::string OutputDir;
  std::chrono::nanoseconds Timeout = kSupplierMetricsDefaultTimeout;
};

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierMetricsCommand(
    const WorkflowGroupInputs& inputs);
// The same over another catalog (tests).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchSupplierMetricsCommandWithLoader(
    FetchCatalogLoader loader);

}  // namespace sellbox::app::competitor
