// The Data Compass metrics block of a supplier: the daily series of its four
// business indices normalised, their window summary, derived ratios and
// trends, quality flags; the bound own store's metrics record; and the small
// operations on decoded JSON the whole evidence layer shares.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

using Value = nlohmann::json;

struct SupplierMetricSpec {
  std::string_view responseKey;   // "uvDetailIndex"
  std::string_view canonicalKey;  // "uv_detail_index"
};
// Visitors, inquiries, orders, order amount: the order of every loop.
[[nodiscard]] const std::array<SupplierMetricSpec, 4>& supplierMetricSpecs();

struct SupplierMetricPoint {
  std::string DS;
  const Value* RawValue = nullptr;  // into the series it came from
  double Number = 0;
};

// The supplier row list of any response shape; nullptr when there is none.
[[nodiscard]] const Value* extractSupplierRows(const Value& value);
// A deep copy; null for null.
[[nodiscard]] Value cloneSupplierMetric(const Value& value);
[[nodiscard]] std::optional<double> supplierMetricNumber(const Value& value);
// Rounded to four places, halves away from zero; whole values as integers.
[[nodiscard]] Value supplierMetricRounded(double value);

struct NormalizedSupplierSeries {
  Value series;  // list of {"ds", "tag_value"}
  std::vector<SupplierMetricPoint> points;
};
[[nodiscard]] NormalizedSupplierSeries normalizeSupplierMetricSeries(const Value& value);
[[nodiscard]] Value supplierMetricWindowSummary(const std::map<std::string, std::vector<SupplierMetricPoint>>& points);
[[nodiscard]] Value supplierDerivedMetrics(const Value& window_summary, bool low_base);
[[nodiscard]] Value supplierRequestScope(const Value& row);
// An object, or null.
[[nodiscard]] Value supplierRankPositions(const Value& row);
[[nodiscard]] Value supplierMetricRatio(const Value& a, const Value& b);
[[nodiscard]] bool supplierMetricLowBase(const Value& window_summary);
[[nodiscard]] std::vector<std::string> supplierMissingDates(std::string_view first, std::string_view latest,
                                                            const std::vector<std::string>& present);
// A list of texts (elements printed), or nullopt.
[[nodiscard]] std::optional<std::vector<std::string>> anyStringSlice(const Value& value);

// The block of a supplier row; null when the row has none.
[[nodiscard]] Value buildSupplierDataCompassMetrics(const Value& row);

struct BoundOwnStoreSupplierMetrics {
  std::string role, object_key, identity_mode, status;
  Value metrics;  // null when absent
};
[[nodiscard]] std::expected<BoundOwnStoreSupplierMetrics, errors::Error> PrepareBoundOwnStoreSupplierMetrics(
    std::string_view response);

[[nodiscard]] bool hasAnySupplierMetricSeries(const Value& block);
[[nodiscard]] std::expected<std::string, errors::Error> LatestSupplierMetricDate(const Value& block);
[[nodiscard]] std::string latestSharedSupplierMetricDate(const Value& block);
// "yyyy-MM-dd" from "yyyy-MM-dd" or "yyyyMMdd"; "" otherwise.
[[nodiscard]] std::string normalizeSupplierBusinessDate(std::string_view text);

}  // namespace sellbox::competitoranalysis
