// The two per-store fetch commands of the competitor-analysis group: the
// ranked Top-20 shop-product sample of every selected store, and the 30-day
// customer profile of every selected store in four dimensions. Both are
// bound to the run of their output directory, reuse what an earlier run
// left there, and publish status, summary and receipt as one transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/competitor/fetch/fetch_frame.hpp"
#include "app/competitor/fetch/infer_category_cmd.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app::competitor {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchShopProductsCommand(
    const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchCustomerProfilesCommand(
    const WorkflowGroupInputs& inputs);
// The same over another catalog (tests).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchShopProductsCommandWithLoader(
    FetchCatalogLoader loader);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisFetchCustomerProfilesCommandWithLoader(
    FetchCatalogLoader loader);

// The shop-product requests as run: parameters fitted to the tool's schema,
// their files, what each invocation returned and the result read from it,
// all in plan order.
struct ShopProductFetchBatch {
  std::vector<competitoranalysis::ShopProductFetchSpec> Executed;
  std::vector<std::string> RequestPaths, ResponsePaths;
  std::vector<FetchInvocationResult> Invocations;
  std::vector<competitoranalysis::ShopProductFetchResult> Results;
};

// A non-empty `blockedReason` keeps the bound own store's request unsent,
// failed with that reason.
[[nodiscard]] std::expected<ShopProductFetchBatch, errors::Error> runCompetitorShopProductFetchBatch(
    const ctx::Context& context, executor::Runner& runner, const std::string& commandPath,
    const std::string& outputDir, const std::vector<competitoranalysis::ShopProductFetchSpec>& requests,
    const std::string& blockedReason, const ResolvedFetchTool& tool);

}  // namespace sellbox::app::competitor
