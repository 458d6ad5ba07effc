// The advertising section of the analysis brief: the campaign snapshot
// (paged, with online and non-online counts), the report query followed
// from the report listing's link, the report rows wherever the answer
// carries them (object lists or tab-separated text) and the `ads` state.
#pragma once

// The result structs hold JSON values, so the full JSON type is needed here;
// only the collector and its tests include this header.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storedata/executor.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// The report columns the brief keeps, in this order.
inline constexpr std::array<std::string_view, 12> analysisBriefAdsDimensions = {
    "日期", "花费", "曝光量", "点击量", "点击率", "全站商机量", "全站商机成本", "全站商机转化率",
    "询盘量", "QK咨询量", "订单量", "L1+全站商机量"};

// The outcome of campaign paging: a snapshot (absent when the first page
// failed or was null) and an error (absent when complete).
struct AnalysisBriefAdsCampaignsResult {
  std::optional<jsonstrict::Value> snapshot;
  std::optional<errors::Error> err;
};

// Pages through the campaigns after the first page (value and error as the
// collector's extra call returned them) and builds the snapshot.
[[nodiscard]] AnalysisBriefAdsCampaignsResult collectAnalysisBriefAdsCampaigns(
    const jsonstrict::Value& firstPage, const std::optional<errors::Error>& firstErr,
    const AnalysisBriefExecutor& exec);

// Calls the report query named by the raw listing's report_sql link. Fails
// when no usable link exists, the call fails, or the answer holds a
// business failure entry.
[[nodiscard]] std::expected<jsonstrict::Value, errors::Error> fetchAdsReportSQL(
    const AnalysisBriefExecutor& exec, const jsonstrict::Value& listing);

// The brief's `ads` section. `report`, `snapshot`, `reportErr` and
// `campaignErr` may be null (none).
[[nodiscard]] jsonstrict::Value trimAnalysisBriefAdsReportState(const jsonstrict::Value& listing,
                                                                const jsonstrict::Value* report,
                                                                const jsonstrict::Value* snapshot,
                                                                const errors::Error* reportErr,
                                                                const errors::Error* campaignErr);

// {module "ads", code "ADS_API_DEPRECATED"/"ADS_UNAVAILABLE", message}.
[[nodiscard]] jsonstrict::Value analysisBriefAdsUnavailableIssue(const errors::Error& err);

// --- the steps, exposed for the collector's tests -------------------------

// Descends through success/data, jsonrpc/result and structuredContent.
[[nodiscard]] jsonstrict::Value unwrapAnalysisBriefAds(const jsonstrict::Value& answer);

struct AnalysisBriefAdsCampaignPageInfo {
  std::vector<jsonstrict::Value> entries;
  std::int64_t total = 0;     // the figure read (0 when none could be read)
  bool totalKnown = false;    // read and 0 or more
};
[[nodiscard]] AnalysisBriefAdsCampaignPageInfo analysisBriefAdsCampaignPage(const jsonstrict::Value& answer);

[[nodiscard]] jsonstrict::Value analysisBriefAdsCampaignSnapshot(const std::vector<jsonstrict::Value>& entries,
                                                                 std::int64_t total, bool complete);

// The report_sql link's invoke object; nullopt when no usable link.
[[nodiscard]] std::optional<jsonstrict::Value> analysisBriefAdsReportSQLParams(const jsonstrict::Value& listing);

[[nodiscard]] std::optional<errors::Error> analysisBriefAdsReportSQLBusinessError(const jsonstrict::Value& answer);

[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefAdsDataRows(const jsonstrict::Value& unwrapped);
[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefAdsRowsFromCandidate(const jsonstrict::Value& candidate);
[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefAdsRowsFromEmbeddedTSV(const jsonstrict::Value& object);
[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefAdsRowsFromTSV(std::string_view text);
[[nodiscard]] std::vector<jsonstrict::Value> analysisBriefPickAdsRows(const std::vector<jsonstrict::Value>& rows,
                                                                      std::size_t limit);
// The stated row count value (as received), or nullopt.
[[nodiscard]] std::optional<jsonstrict::Value> analysisBriefAdsReportMetadataRows(
    const jsonstrict::Value& unwrappedListing);

}  // namespace sellbox::storedata
