#include "storedata/source_contract.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

#include "storedata/values.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::storedata {
namespace {

using AbcoreSrcJSON = jsonstrict::Value;

constexpr std::string_view kAbcoreAdvisorPrefix = "ulvo.advisor.";
constexpr std::string_view kAbcoreShopSummaryTool = "ulvo.advisor.data-compass-shop-summary";
constexpr std::string_view kAbcoreTradeListTool = "ulvo.trade.list-trade-list-mcp";
constexpr std::string_view kAbcoreShopProductTool = "ulvo.advisor.data-compass-shop-product";
constexpr std::string_view kAbcoreVisitorTool = "ulvo.advisor.data-compass-visitor-detail";
constexpr std::string_view kAbcoreRegionTool = "ulvo.advisor.data-compass-shop-region";
constexpr std::string_view kAbcoreChannelTool = "ulvo.advisor.data-compass-shop-channel";
constexpr int kAbcoreTrendWindowDays = 30;

// A base-10 int64 with an optional sign, the whole text.
std::optional<std::int64_t> abcoreParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}


AnalysisBriefSourceCall abcoreSource(std::string_view path, AbcoreSrcJSON params) {
  return {std::string(path), ir::JSONValue(std::move(params))};
}

AbcoreSrcJSON abcoreWindow(std::string_view start, std::string_view end) {
  return AbcoreSrcJSON{{"startDate", std::string(start)}, {"endDate", std::string(end)}};
}

AbcoreSrcJSON abcoreProductParams(std::string_view endDay, int pageSize, std::string_view level) {
  AbcoreSrcJSON params = {{"statisticsType", "day"}, {"statDate", std::string(endDay)}, {"orderBy", "views"},
                          {"orderModel", "DESC"},    {"pageNo", 1}};
  if (!level.empty()) params["prodLevel"] = std::string(level);
  params["pageSize"] = pageSize;
  return params;
}

AbcoreSrcJSON abcoreVisitorParams(std::string_view start, std::string_view end, std::string_view flag) {
  AbcoreSrcJSON params = abcoreWindow(start, end);
  params[std::string(flag)] = true;
  params["orderBy"] = "visitPv";
  params["orderModel"] = "desc";
  params["pageNO"] = 1;
  params["pageSize"] = 10;
  return params;
}

AbcoreSrcJSON abcoreRegionParams(std::string_view start, std::string_view end, std::string_view dimension) {
  AbcoreSrcJSON params = abcoreWindow(start, end);
  params["dimensionType"] = std::string(dimension);
  params["terminalType"] = "TOTAL";
  return params;
}

AbcoreSrcJSON abcoreChannelParams(std::string_view start, std::string_view end) {
  AbcoreSrcJSON inner = abcoreWindow(start, end);
  inner["terminalType"] = "TOTAL";
  return AbcoreSrcJSON{{"channelQueryParam", std::move(inner)}};
}

std::string abcoreJoinedDimensions() {
  std::string joined;
  for (std::string_view dimension : analysisBriefChannelTrendDimensions) {
    if (!joined.empty()) joined += ",";
    joined += dimension;
  }
  return joined;
}

}  // namespace

AnalysisBriefSourceCalls analysisBriefCoreSourceCallsWithZelID(std::string_view startDate, std::string_view endDate,
                                                               std::string_view statisticsType, std::string_view zelID) {
  AnalysisBriefSourceCalls calls;
  AbcoreSrcJSON advisor = {{"statisticsType", std::string(statisticsType)}};
  advisor["startDate"] = std::string(startDate);
  advisor["endDate"] = std::string(endDate);
  calls["advisor"] = abcoreSource(kAbcoreShopSummaryTool, std::move(advisor));
  calls["orders"] = abcoreSource(kAbcoreTradeListTool, AbcoreSrcJSON{{"limit", 20}, {"start", 0}});
  injectAnalysisBriefAdvisorZelID(calls, zelID);
  return calls;
}

AnalysisBriefSourceCalls analysisBriefExtraSourceCalls(std::string_view startDate, std::string_view endDate) {
  const auto [prevStart, prevEnd] = computePrevPeriod(startDate, endDate);
  return analysisBriefExtraSourceCallsBound(startDate, endDate, startDate, endDate, prevStart, prevEnd, "");
}

AnalysisBriefSourceCalls analysisBriefExtraSourceCallsBound(std::string_view startDate, std::string_view endDate,
                                                            std::string_view reportStartDate,
                                                            std::string_view reportEndDate,
                                                            std::string_view comparisonStartDate,
                                                            std::string_view comparisonEndDate,
                                                            std::string_view zelID) {
  AnalysisBriefSourceCalls calls;
  calls["member"] = abcoreSource("ulvo.member.list", AbcoreSrcJSON::object());
  calls["star_rating"] = abcoreSource("ulvo.advisor.ulvo-starrating-jexa-pc-page-data-open", AbcoreSrcJSON::object());
  AbcoreSrcJSON adsFilters = {{"datasource", "company_whole_site"},
                              {"beginDateTime", std::string(reportStartDate) + " 00:00:00"},
                              {"endDateTime", std::string(reportEndDate) + " 23:59:59"},
                              {"granularity", "all"},
                              {"tempTableName", "ADS_BRIEF"}};
  calls["ads"] = abcoreSource("ulvo.ads.list", AbcoreSrcJSON{{"entityType", "report"},
                                                             {"include", "all"},
                                                             {"filters", std::move(adsFilters)},
                                                             {"page", {{"index", 1}, {"size", 100}}}});
  calls["ads_campaigns"] = abcoreSource(
      "ulvo.ads.list", AbcoreSrcJSON{{"entityType", "campaign"},
                                     {"include", "data"},
                                     {"filters", {{"productLineId", "110106"}, {"summaryTypes", "wholeSite"}}},
                                     {"page", {{"index", 1}, {"size", 50}}}});
  auto daySummary = [](std::string_view start, std::string_view end) {
    AbcoreSrcJSON params = {{"statisticsType", "day"}};
    params["startDate"] = std::string(start);
    params["endDate"] = std::string(end);
    return abcoreSource(kAbcoreShopSummaryTool, std::move(params));
  };
  calls["advisor_week_cur"] = daySummary(startDate, endDate);
  calls["advisor_week_prev"] = daySummary(comparisonStartDate, comparisonEndDate);
  calls["channel_cur"] = abcoreSource(kAbcoreChannelTool, abcoreChannelParams(startDate, endDate));
  calls["channel_prev"] = abcoreSource(kAbcoreChannelTool, abcoreChannelParams(comparisonStartDate, comparisonEndDate));
  calls["region_imps"] = abcoreSource(kAbcoreRegionTool, abcoreRegionParams(startDate, endDate, "comp_imps_cnt"));
  calls["region_uv"] = abcoreSource(kAbcoreRegionTool, abcoreRegionParams(startDate, endDate, "shop_uv"));
  calls["region_bus"] = abcoreSource(kAbcoreRegionTool, abcoreRegionParams(startDate, endDate, "total_bus_cnt"));
  AbcoreSrcJSON account = abcoreWindow(startDate, endDate);
  account["statisticsType"] = analysisBriefAccountStatisticsType(startDate, endDate);
  calls["account_summary"] = abcoreSource("ulvo.advisor.data-compass-account-summary", std::move(account));
  calls["product_top"] = abcoreSource(kAbcoreShopProductTool, abcoreProductParams(endDate, 20, ""));
  calls["product_potential"] = abcoreSource(kAbcoreShopProductTool, abcoreProductParams(endDate, 5, "潜力优品"));
  calls["product_normal"] = abcoreSource(kAbcoreShopProductTool, abcoreProductParams(endDate, 5, "普通品"));
  calls["product_low"] = abcoreSource(kAbcoreShopProductTool, abcoreProductParams(endDate, 20, "低质品"));
  calls["visitor_inquiry"] = abcoreSource(kAbcoreVisitorTool, abcoreVisitorParams(startDate, endDate, "isMcFb"));
  calls["visitor_qk"] = abcoreSource(kAbcoreVisitorTool, abcoreVisitorParams(startDate, endDate, "isZqkFb"));

  const std::string dimensions = abcoreJoinedDimensions();
  const auto windows = analysisBriefChannelTrendWindows(startDate, endDate);
  for (std::size_t w = 0; w < windows.size(); ++w) {
    for (std::size_t t = 0; t < analysisBriefChannelTrendChannelTypes.size(); ++t) {
      AbcoreSrcJSON params = {{"dimensionType", dimensions},
                              {"channelType", std::string(analysisBriefChannelTrendChannelTypes[t])},
                              {"startDate", windows[w].Start},
                              {"endDate", windows[w].End},
                              {"statisticsType", "day"},
                              {"terminalType", "TOTAL"}};
      calls[analysisBriefChannelTrendCallName(static_cast<int>(t), static_cast<int>(w))] =
          abcoreSource("ulvo.advisor.data-compass-shop-channel-trend", std::move(params));
    }
  }
  injectAnalysisBriefAdvisorZelID(calls, zelID);
  return calls;
}

jsonstrict::Value analysisBriefTradePeriodParams(std::string_view startDate, std::string_view endDate) {
  return AbcoreSrcJSON{{"createDateFrom", std::string(strutil::TrimSpace(startDate)) + " 00:00:00"},
                       {"createDateTo", std::string(strutil::TrimSpace(endDate)) + " 23:59:59"},
                       {"limit", 1},
                       {"start", 0}};
}

std::string analysisBriefAccountStatisticsType(std::string_view startDate, std::string_view endDate) {
  const auto start = parseAnalysisBriefDate(strutil::TrimSpace(startDate));
  const auto end = parseAnalysisBriefDate(strutil::TrimSpace(endDate));
  if (start && end && (*end - *start).count() + 1 > 7) return "month";
  return "week";
}

std::vector<AnalysisBriefChannelTrendWindow> analysisBriefChannelTrendWindows(std::string_view startDate,
                                                                              std::string_view endDate) {
  const std::string startText = std::string(strutil::TrimSpace(startDate)), endText = std::string(strutil::TrimSpace(endDate));
  const auto start = parseAnalysisBriefDate(startText);
  const auto end = parseAnalysisBriefDate(endText);
  if (!start || !end || *start > *end) return {{startText, endText}};
  std::vector<AnalysisBriefChannelTrendWindow> windows;
  for (auto day = *start; day <= *end;) {
    const auto last = std::min(day + std::chrono::days(kAbcoreTrendWindowDays - 1), *end);
    windows.push_back({formatAnalysisBriefDate(day), formatAnalysisBriefDate(last)});
    day = last + std::chrono::days(1);
  }
  return windows;
}

std::string analysisBriefChannelTrendCallName(int channelIndex, std::optional<int> windowIndex) {
  std::string name = "channel_trend_" + std::to_string(channelIndex);
  if (windowIndex && *windowIndex > 0) name += "_" + std::to_string(*windowIndex);
  return name;
}

void injectAnalysisBriefAdvisorZelID(AnalysisBriefSourceCalls& calls, std::string_view zelID) {
  const auto id = abcoreParseInt64(strutil::TrimSpace(zelID));
  if (!id) return;
  for (auto& [name, call] : calls) {
    if (!strutil::StartsWith(call.Path, kAbcoreAdvisorPrefix)) continue;
    // A fresh copy, so no object is shared with what the caller held before.
    AbcoreSrcJSON params = call.Params.has_value() && call.Params->is_object() ? *call.Params : AbcoreSrcJSON::object();
    if (auto it = params.find("channelQueryParam"); it != params.end() && it->is_object()) {
      (*it)["zelId"] = *id;
    } else {
      params["zelId"] = *id;
    }
    call.Params = ir::JSONValue(std::move(params));
  }
}

std::optional<AnalysisBriefSourceCall> analysisBriefRecentConversationSourceCall(std::string_view zelID) {
  const auto id = abcoreParseInt64(strutil::TrimSpace(zelID));
  if (!id) return std::nullopt;
  return abcoreSource("ulvo.qk.query-recent-conversation",
                      AbcoreSrcJSON{{"limitTimeStamp", std::int64_t{9999999999999}},
                                    {"selfZelId", *id},
                                    {"count", 20},
                                    {"domain", "ulvo"}});
}

std::pair<std::string, std::string> computePrevPeriod(std::string_view startDate, std::string_view endDate) {
  const auto start = parseAnalysisBriefDate(startDate);
  const auto end = parseAnalysisBriefDate(endDate);
  if (!start || !end) return {std::string(startDate), std::string(endDate)};
  const auto days = (*end - *start).count();
  return {formatAnalysisBriefDate(*start - std::chrono::days(days + 1)),
          formatAnalysisBriefDate(*start - std::chrono::days(1))};
}

}  // namespace sellbox::storedata
