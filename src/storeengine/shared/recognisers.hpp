// Recognisers of the business rows of each store-analytics source (store
// summary, traffic channels, accounts, flows, flow profiles, products,
// advertising, buyer regions, chat diagnostics) and readers of a row's
// identity. Free of side effects; only the two diagnostic date validators
// fail, with a source-contract refusal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// --- store summary -------------------------------------------------------

// Number of store overview groups (0-8) and conversion groups (0-7) that
// hold a number.
[[nodiscard]] int localStoreAnalyticsStoreOverviewMetricCount(const jsonstrict::Value& row);
[[nodiscard]] int localStoreAnalyticsConversionMetricCount(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsStoreOverviewCandidate(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsConversionCandidate(const jsonstrict::Value& row);
// A record date and at least two store overview groups.
[[nodiscard]] bool localStoreAnalyticsStoreOverviewRowValid(const jsonstrict::Value& row);

// --- whole replies ----------------------------------------------------------

[[nodiscard]] bool localStoreAnalyticsHasStoreOverviewRow(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasPeriodSummaryMetrics(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasTrafficRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasAccountSummaryRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasFlowRows(const jsonstrict::Value& payload);
// `params` is the request's parameter object; its endDate dates undated rows.
[[nodiscard]] bool localStoreAnalyticsHasFlowProfileRows(const jsonstrict::Value& payload,
                                                         const jsonstrict::Value& params);
[[nodiscard]] bool localStoreAnalyticsHasToProductRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasAdsRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsAdsRegionReportRecognized(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsAdsRegionSQLPayloadRecognized(const jsonstrict::Value& payload);

// --- row keys and identities -------------------------------------------------

[[nodiscard]] bool localStoreAnalyticsVisitorRowValid(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsTradeRowValid(const jsonstrict::Value& row);

// The text of the first non-empty identity member, "" when none.
[[nodiscard]] std::string localStoreAnalyticsAccountKey(const jsonstrict::Value& row);
[[nodiscard]] std::string localStoreAnalyticsFlowType(const jsonstrict::Value& row);
[[nodiscard]] std::string localStoreAnalyticsProfileName(const jsonstrict::Value& row);
[[nodiscard]] std::string localStoreAnalyticsProductIdentity(const jsonstrict::Value& row);

struct LocalStoreAnalyticsAccountKeyValue {
  std::string key;     // "id:<id>", "name:<24 hex>" or ""
  std::string source;  // the id member's name, "name_fallback" or ""
};
[[nodiscard]] LocalStoreAnalyticsAccountKeyValue localStoreAnalyticsCanonicalAccountKey(const jsonstrict::Value& row);

// --- shop products -------------------------------------------------------------

[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdvisorProductCandidateRows(
    const jsonstrict::Value& payload);
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsAdvisorProductRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsHasAdvisorProductRows(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsAdvisorProductRowsComplete(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsProductRecordHasKeyAndMetric(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsProductRecordHasKey(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsProductRecordHasDisplayName(const jsonstrict::Value& row);
[[nodiscard]] bool localStoreAnalyticsProductRecordHasMetric(const jsonstrict::Value& row);

// --- buyer regions ---------------------------------------------------------------

[[nodiscard]] std::string localStoreAnalyticsBuyerRegionName(const jsonstrict::Value& row);
// `dimension` is the request's dimensionType ("shop_uv", "comp_clk_cnt", ...).
[[nodiscard]] std::optional<double> localStoreAnalyticsBuyerRegionValue(const jsonstrict::Value& row,
                                                                        std::string_view dimension);
[[nodiscard]] bool localStoreAnalyticsBuyerRegionRowValid(const jsonstrict::Value& row, std::string_view dimension);

struct LocalStoreAnalyticsBuyerRegionScan {
  std::vector<std::string> dates;  // sorted ascending, distinct
  bool found = false;
  bool valid = true;
};
[[nodiscard]] LocalStoreAnalyticsBuyerRegionScan localStoreAnalyticsScanBuyerRegionDates(
    const jsonstrict::Value& payload, std::string_view dimension);
[[nodiscard]] bool localStoreAnalyticsHasBuyerRegionRows(const jsonstrict::Value& payload, std::string_view dimension);
[[nodiscard]] bool localStoreAnalyticsBuyerRegionEmptyDimensionPayload(const jsonstrict::Value& payload);
[[nodiscard]] bool localStoreAnalyticsBuyerRegionEmptyDimensionObject(const jsonstrict::Value& payload);

// --- chat service diagnostics -----------------------------------------------------

// `rows` is the payload's data list (chatAnalysisDataList).
[[nodiscard]] bool localStoreAnalyticsHasDiagnosticRows(std::string_view adapter,
                                                        const std::vector<jsonstrict::Value>& rows);
[[nodiscard]] bool localStoreAnalyticsDiagnosticPayloadValid(std::string_view adapter, const jsonstrict::Value& payload,
                                                             const std::vector<jsonstrict::Value>& rows);
// Refused with subreason diagnostic_query_date_missing or
// diagnostic_response_date_mismatch.
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsDiagnosticResponseDates(
    std::string_view adapter, const std::vector<jsonstrict::Value>& rows, std::string_view queryDate);
[[nodiscard]] std::expected<void, errors::Error> validateLocalStoreAnalyticsQualityDiagnosticResponseDates(
    std::string_view adapter, const std::vector<jsonstrict::Value>& rows, std::string_view queryDate);

}  // namespace sellbox::storeengine
