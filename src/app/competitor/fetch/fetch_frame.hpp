// What every workflow-bound competitor fetch shares: one fixed read-only
// catalog tool resolved and refused when missing or mutating, frozen
// parameters checked on its live schema, requests run with bounded attempts
// on a bounded pool of workers (all results gathered before anything is
// written), supplier-ranking replies checked and classified, the checks of
// an output directory and of every file a fetch creates, and the time
// budget of fetch commands that take --timeout. Nothing here writes files.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "executor/fwd.hpp"
#include "ir/model.hpp"

#include "tarvostorage/fwd.hpp"
namespace sellbox::app::competitor {

inline constexpr std::string_view kCategoryInferTool = "ulvo.product.data-compass-category-infer";
inline constexpr std::string_view kSupplierSelectionTool = "ulvo.product.data-compass-supplier-selection";
inline constexpr std::string_view kShopProductToolName = "ulvo.advisor.data-compass-shop-product";
inline constexpr std::string_view kShopCustomerProfileTool =
    "ulvo.advisor.data-compass-shop-customer-profile";

// The pool size of the shop-product, customer-profile and metrics fetches,
// and the attempts of every request.
inline constexpr int kFetchWorkers = 5;
inline constexpr int kFetchAttempts = 2;
// Kept back from --timeout for writing and publishing, and the detached
// deadline of that finalisation.
inline constexpr std::chrono::seconds kFetchFinalizeReserve{15};

inline constexpr std::string_view kSupplierFetchFailed = "failed";
inline constexpr std::string_view kSupplierFetchSuccessEmpty = "success_empty";
inline constexpr std::string_view kSupplierFetchSuccessWithData = "success_with_data";

struct FetchInvocationResult {
  std::string Raw;   // exact upstream bytes of the accepted attempt; empty on failure
  int Attempts = 0;  // 0 with an error: never started
  errors::Error Err;
};

struct ResolvedFetchTool {
  std::string Path;
  ir::Product Product;
  ir::Tool Tool;
};

// Rejects raw response bytes; a rejection counts as a failed attempt.
using FetchResponseCheck = std::function<std::expected<void, errors::Error>(std::string_view raw)>;

[[nodiscard]] std::expected<ResolvedFetchTool, errors::Error> resolveCompetitorFetchTool(
    const ir::Catalog& catalog, const executor::Runner* runner, std::string_view commandPath,
    const nlohmann::ordered_json& firstParams);

// `params` already adapted to the tool's schema.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorFetchParams(std::string_view commandPath,
                                                                               const nlohmann::ordered_json& params,
                                                                               const ir::Tool& tool);

// `params` adapted to the tool's schema, then validated against it.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> adaptCompetitorFetchParams(
    std::string_view commandPath, const nlohmann::ordered_json& params, const ir::Tool& tool);

// Attempts below 1 make one. No wait between attempts; only the context
// bounds the time.
[[nodiscard]] FetchInvocationResult runCompetitorFetchInvocationWithAttempts(
    const ctx::Context& context, executor::Runner& runner, const nlohmann::ordered_json& params,
    const FetchResponseCheck& check, int attempts, const ir::Product& product, const ir::Tool& tool);

// One result per request, in request order; never fails as a whole. At most
// `workers` requests run at once (at least one); `checks` may be shorter.
[[nodiscard]] std::vector<FetchInvocationResult> runCompetitorFetchInvocationsWithAttempts(
    const ctx::Context& context, executor::Runner& runner, const std::vector<nlohmann::ordered_json>& params,
    const std::vector<FetchResponseCheck>& checks, int workers, int attempts, const ir::Product& product,
    const ir::Tool& tool);

[[nodiscard]] std::expected<void, errors::Error> validateSupplierCandidateResponse(std::string_view raw);
[[nodiscard]] std::string_view supplierFetchResponseStatus(std::string_view raw);

// The checked absolute --output-dir.
[[nodiscard]] std::expected<std::string, errors::Error> fetchOutputDir(std::string_view raw);

// Every target inside the directory, named once, and absent or a non-empty
// regular file (never a link); then the output directory is made (0700) and
// a link or file where a target's directory goes is refused. Every fetch
// calls this last before its first remote call.
[[nodiscard]] std::expected<void, errors::Error> preflightCompetitorFetchTargets(
    const std::string& outputDir, const std::vector<std::string>& targets);

// "request_<n>:<error>" of every failed result joined with "; ".
[[nodiscard]] std::string fetchFailureSummary(const std::vector<FetchInvocationResult>& results);

// What the requests of a fetch with --timeout get: the value minus the
// finalisation reserve; a value of 15 s or less is refused.
[[nodiscard]] std::expected<std::chrono::nanoseconds, errors::Error> fetchRequestBudget(
    std::chrono::nanoseconds timeout);

// A new per-account storage resolver with the leaf "competitor_analysis".
// Made on first use; tests may replace it before any command runs.
using StorageResolverFactoryFunc = std::function<std::shared_ptr<const tarvostorage::Resolver>()>;
StorageResolverFactoryFunc& storageResolverFactory();

}  // namespace sellbox::app::competitor
