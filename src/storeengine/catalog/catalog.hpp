// The versioned catalog of every dataset store analytics can collect for
// the host's local data store, and the planning summary derived from it.
//
// Both are computed afresh on every call from read-only start-up tables:
// each result is the caller's own value, safe to change, and no call fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/catalog/catalog_annotations.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

inline constexpr std::string_view localStoreAnalyticsCatalogSchema = "local-store-analytics-dataset-catalog/v2";
inline constexpr std::string_view localStoreAnalyticsPlanningCatalogSchema =
    "local-store-analytics-planning-catalog/v1";

struct LocalStoreAnalyticsCompletenessRule {
  std::string Kind;  // the source's data shape
  bool RequiresTerminal = true;
  bool RequiresExhausted = false;

  friend bool operator==(const LocalStoreAnalyticsCompletenessRule&,
                         const LocalStoreAnalyticsCompletenessRule&) = default;
};

struct LocalStoreAnalyticsCatalogDataset {
  std::string ID;
  std::string View;
  std::string SourceDataset;
  std::string Description;
  std::string DateSemantics;
  std::vector<std::string> Limitations;
  std::string SchemaVersion;
  std::vector<LocalStoreAnalyticsCatalogColumn> Columns;
  std::string PartitionField;  // JSON key left out when empty
  std::string TimeGrain;       // "day", "period", "point" or "records"
  std::vector<std::string> BusinessKeys;
  std::int64_t FreshnessDelayDays = 0;
  std::int64_t MutableOverlapDays = 2;
  std::int64_t MaxSpanDays = 0;
  std::string ApplyMode;
  std::vector<std::string> SourceAdapters;
  LocalStoreAnalyticsCompletenessRule Completeness;
  std::string Availability;  // "proven" or "experimental"
  std::vector<std::string> Dependencies;

  friend bool operator==(const LocalStoreAnalyticsCatalogDataset&,
                         const LocalStoreAnalyticsCatalogDataset&) = default;
};

struct LocalStoreAnalyticsDatasetCatalog {
  std::string Schema;
  std::vector<LocalStoreAnalyticsCatalogDataset> Datasets;  // sorted by ID

  friend bool operator==(const LocalStoreAnalyticsDatasetCatalog&,
                         const LocalStoreAnalyticsDatasetCatalog&) = default;
};

struct LocalStoreAnalyticsPlanningCatalogDataset {
  std::string ID;
  std::string Description;
  std::string DateSemantics;
  std::vector<std::string> Limitations;
  std::string PartitionField;
  std::string TimeGrain;
  std::int64_t FreshnessDelayDays = 0;
  std::int64_t MaxSpanDays = 0;
  std::string Availability;
  std::vector<std::string> Dependencies;  // JSON null when empty

  friend bool operator==(const LocalStoreAnalyticsPlanningCatalogDataset&,
                         const LocalStoreAnalyticsPlanningCatalogDataset&) = default;
};

struct LocalStoreAnalyticsPlanningCatalog {
  std::string Schema;
  std::vector<LocalStoreAnalyticsPlanningCatalogDataset> Datasets;  // catalog order

  friend bool operator==(const LocalStoreAnalyticsPlanningCatalog&,
                         const LocalStoreAnalyticsPlanningCatalog&) = default;
};

// The 50 datasets, sorted by id.
[[nodiscard]] LocalStoreAnalyticsDatasetCatalog localStoreAnalyticsCatalog();
[[nodiscard]] LocalStoreAnalyticsPlanningCatalog localStoreAnalyticsPlanningCatalogSummary();

// One dataset from its entry arguments, with the fields derived from the
// source dataset's capability; the columns are annotated copies under `id`.
// Texts stay empty; the caller's lists are copied, never changed.
[[nodiscard]] LocalStoreAnalyticsCatalogDataset localStoreAnalyticsCatalogEntry(
    std::string_view id, std::string_view view, std::string_view sourceDataset, std::string_view partitionField,
    std::string_view timeGrain, std::string_view applyMode, const std::vector<std::string>& businessKeys,
    const std::vector<LocalStoreAnalyticsCatalogColumn>& columns);

// JSON forms, keys in field order.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCatalogColumnJSON(const LocalStoreAnalyticsCatalogColumn& c);
// As a bundle reads it: unknown keys ignored, a wrong type named.
[[nodiscard]] std::expected<LocalStoreAnalyticsCatalogColumn, errors::Error> localStoreAnalyticsCatalogColumnFromJSON(
    const jsonstrict::Value& value);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCatalogDatasetJSON(const LocalStoreAnalyticsCatalogDataset& d);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsCatalogJSON(const LocalStoreAnalyticsDatasetCatalog& catalog);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsPlanningCatalogJSON(
    const LocalStoreAnalyticsPlanningCatalog& catalog);

}  // namespace sellbox::storeengine
