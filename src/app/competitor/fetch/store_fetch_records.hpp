// The records of the two per-store fetches (ranked shop-product samples and
// 30-day customer profiles): their flags, receipts and printed payloads, and
// the reading of one request's outcome into its result row. Nothing here
// calls a tool or writes a file.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/evidence/customer_profile.hpp"
#include "competitoranalysis/evidence/shop_products.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

inline constexpr std::chrono::minutes kStoreFetchDefaultTimeout{4};

struct AnalysisFetchShopOptions {
  std::string SupplierInput, StatDate, OwnStoreURL, OutputDir;
  std::chrono::nanoseconds Timeout = kStoreFetchDefaultTimeout;
};

struct AnalysisFetchCustomerProfileOptions {
  std::string SupplierInput, OwnStoreURL, OutputDir;
  std::chrono::nanoseconds Timeout = kStoreFetchDefaultTimeout;
};

// The run's own store, fetched through the account's binding rather than a
// domain: exactly "own_store", "own_store:bound" and "current_bound_store".
[[nodiscard]] bool appBoundOwnStore(std::string_view role, std::string_view objectKey,
                                              std::string_view identityMode);

struct ShopProductFetchReceipt {
  std::string SchemaVersion = "shop_product_fetch_receipt/v2";
  nlohmann::ordered_json Binding = nlohmann::ordered_json::object();
  std::string RequestSetSHA256, StatusSHA256, SummarySHA256, CommandPath;
  nlohmann::ordered_json Plan = nlohmann::ordered_json::object();  // the frozen plan
  std::vector<competitoranalysis::ShopProductFetchSpec> ExecutedRequests;
  std::vector<competitoranalysis::ShopProductFetchResult> Results;
};
// executed_requests is left out when there are none.
[[nodiscard]] nlohmann::ordered_json toJSON(const ShopProductFetchReceipt& receipt);

struct CustomerProfileFetchReceipt {
  std::string SchemaVersion = "customer_profile_fetch_receipt/v1";
  nlohmann::ordered_json Binding = nlohmann::ordered_json::object();
  std::string RequestSetSHA256, StatusSHA256, SummarySHA256, CommandPath;
  nlohmann::ordered_json Plan = nlohmann::ordered_json::object();
  std::vector<competitoranalysis::CustomerProfileFetchResult> Results;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const CustomerProfileFetchReceipt& receipt);

// The outcome of one request as the worker pool hands it back.
struct StoreFetchOutcome {
  std::string_view Raw;
  std::int64_t Attempts = 0;
  std::optional<std::string> Err;  // the error's text; absent on success
};

// A shop-product result: the invocation error, else the inspection's error,
// else a success with the inspected counts.
[[nodiscard]] competitoranalysis::ShopProductFetchResult shopProductFetchResultFor(
    const competitoranalysis::ShopProductFetchSpec& executed, const StoreFetchOutcome& outcome);

// A customer-profile result: the invocation error, else the inspection's
// error, else the error of `keep` (which stores the accepted bytes), else a
// success with the inspected item count. `keep` is not called for a
// rejected response.
using ProfileResponseKeeper = std::function<std::optional<std::string>(std::string_view raw)>;
[[nodiscard]] competitoranalysis::CustomerProfileFetchResult customerProfileFetchResultFor(
    const competitoranalysis::CustomerProfileFetchSpec& executed, const StoreFetchOutcome& outcome,
    const ProfileResponseKeeper& keep);

struct StoreFetchPaths {
  std::string Status, Summary, Receipt;  // absolute
};

// The printed payload of a fresh shop-product fetch: all four status counts,
// "partial" when a store is partial or failed.
[[nodiscard]] nlohmann::ordered_json shopProductFetchPayload(const std::map<std::string, std::int64_t>& counts,
                                                             std::size_t storeCount, std::size_t requestCount,
                                                             const StoreFetchPaths& paths,
                                                             const std::vector<std::string>& warnings);

// The same for customer profiles: three status counts, "partial" when a
// request failed.
[[nodiscard]] nlohmann::ordered_json customerProfileFetchPayload(const std::map<std::string, std::int64_t>& counts,
                                                                 std::size_t storeCount, std::size_t requestCount,
                                                                 const StoreFetchPaths& paths,
                                                                 const std::vector<std::string>& warnings);

}  // namespace sellbox::app::competitor
