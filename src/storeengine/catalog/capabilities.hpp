// Frozen description of how each store-analytics dataset is collected: data
// shape, apply mode, business keys, the ordered source adapters (tool paths,
// fixed parameters, paging) and whether partial data is tolerated, plus the
// canonical order of all dataset ids.
//
// The tables are built once on first use and are read-only afterwards; every
// accessor that hands out a record hands out a deep copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "ir/json_value.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsPaginationAdapter {
  std::string Kind;  // "page", "offset" or "cursor"
  std::vector<std::string> ItemsPaths;
  bool FirstPageOnly = false;
  std::string PageParam;
  std::string OffsetParam;
  std::string PageSizeParam;
  std::string CursorParam;
  std::vector<std::string> HasMorePaths;
  std::vector<std::string> NextPaths;
  std::vector<std::string> TotalPaths;
  std::int64_t DefaultPageSize = 0;

  friend bool operator==(const LocalStoreAnalyticsPaginationAdapter&,
                         const LocalStoreAnalyticsPaginationAdapter&) = default;
};

struct LocalStoreAnalyticsAsyncAdapter {
  std::vector<std::string> TaskIDPaths;
  std::vector<std::string> StatusPaths;
  std::vector<std::string> Success;
  std::vector<std::string> Failed;
  std::vector<std::string> Running;
  std::string PollIDParam;
  bool SameCommand = false;

  friend bool operator==(const LocalStoreAnalyticsAsyncAdapter&, const LocalStoreAnalyticsAsyncAdapter&) = default;
};

struct LocalStoreAnalyticsSourceAdapter {
  std::string Name;
  std::string Role;  // "primary", "dependency" or "identity"
  std::vector<std::string> CandidatePaths;
  ir::JSONValue StaticParams;  // an object when present
  std::optional<LocalStoreAnalyticsPaginationAdapter> Pagination;
  std::optional<LocalStoreAnalyticsAsyncAdapter> Async;

  friend bool operator==(const LocalStoreAnalyticsSourceAdapter&, const LocalStoreAnalyticsSourceAdapter&) = default;
};

struct LocalStoreAnalyticsDatasetCapability {
  std::string DataShape;  // "time_series", "snapshot" or "records"
  std::string ApplyMode;  // "merge_upsert", "replace_snapshot" or "replace_range"
  std::vector<std::string> BusinessKeys;
  std::vector<LocalStoreAnalyticsSourceAdapter> Adapters;
  bool ToleratePartial = false;

  friend bool operator==(const LocalStoreAnalyticsDatasetCapability&,
                         const LocalStoreAnalyticsDatasetCapability&) = default;
};

using LocalStoreAnalyticsCapabilityMap = std::map<std::string, LocalStoreAnalyticsDatasetCapability, std::less<>>;

// Dataset id -> capability (45 entries). Read-only.
[[nodiscard]] const LocalStoreAnalyticsCapabilityMap& localStoreAnalyticsDatasetCapabilities();
// The 45 dataset ids in canonical order. Read-only.
[[nodiscard]] const std::vector<std::string>& localStoreAnalyticsDatasetOrder();

// The capability of a dataset id (blanks around it ignored) as a deep copy,
// and whether it exists; an unknown id gives an empty capability and false.
[[nodiscard]] std::pair<LocalStoreAnalyticsDatasetCapability, bool> localStoreAnalyticsCapability(std::string_view id);

// Deep copies of every adapter (fresh lists, fresh parameter objects).
[[nodiscard]] std::vector<LocalStoreAnalyticsSourceAdapter> cloneLocalStoreAnalyticsAdapters(
    const std::vector<LocalStoreAnalyticsSourceAdapter>& adapters);

// A new paging record of the advertising report-SQL source.
[[nodiscard]] LocalStoreAnalyticsPaginationAdapter localStoreAnalyticsAdsReportSQLPagination();

// New adapter lists of buyer_distribution, traffic_flow_profile and
// traffic_to_products.
[[nodiscard]] std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsBuyerRegionAdapters();
[[nodiscard]] std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsFlowProfileAdapters();
[[nodiscard]] std::vector<LocalStoreAnalyticsSourceAdapter> localStoreAnalyticsToProductAdapters();

// JSON forms, keys in field order; empty/false/absent optional keys left out.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPaginationJSON(const LocalStoreAnalyticsPaginationAdapter& p);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsAsyncJSON(const LocalStoreAnalyticsAsyncAdapter& a);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSourceAdapterJSON(const LocalStoreAnalyticsSourceAdapter& adapter);
// Lenient about undeclared keys, strict about types; null counts as absent.
[[nodiscard]] std::expected<LocalStoreAnalyticsSourceAdapter, errors::Error> localStoreAnalyticsSourceAdapterFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsSourceAdaptersJSON(
    const std::vector<LocalStoreAnalyticsSourceAdapter>& adapters);

}  // namespace sellbox::storeengine
