// Which catalog tool, with exactly which parameters, the analysis brief calls
// for each of its named data sources. Pure functions of their text
// arguments: dates are plain YYYY-MM-DD calendar dates without a zone. Every
// table is built fresh and belongs to the caller.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storedata/source_call.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// The channel types of the channel-trend calls, in call order.
inline constexpr std::array<std::string_view, 9> analysisBriefChannelTrendChannelTypes = {
    "搜索", "系统推荐", "会场", "站内收藏", "询盘&QK", "直接访问", "店内", "站外", "其他"};
// The metric dimensions of every channel-trend call, sent joined by ",".
inline constexpr std::array<std::string_view, 4> analysisBriefChannelTrendDimensions = {
    "shop_uv", "fb_mc_uv", "fb_uv", "visitor_to_fb_rate"};

// Both days included.
struct AnalysisBriefChannelTrendWindow {
  std::string Start;
  std::string End;
};

// "advisor" (store summary for the window and statistics type) and
// "orders" (limit 20, start 0), then the account id injected.
[[nodiscard]] AnalysisBriefSourceCalls analysisBriefCoreSourceCallsWithZelID(std::string_view startDate,
                                                                              std::string_view endDate,
                                                                              std::string_view statisticsType,
                                                                              std::string_view zelID);

// The extra table for the window; report window = analysis window,
// comparison window = computePrevPeriod of it; no account id.
[[nodiscard]] AnalysisBriefSourceCalls analysisBriefExtraSourceCalls(std::string_view startDate,
                                                                      std::string_view endDate);

// The 18 fixed extra sources plus nine channel-trend calls per window,
// dates used as passed, then the account id injected.
[[nodiscard]] AnalysisBriefSourceCalls analysisBriefExtraSourceCallsBound(
    std::string_view startDate, std::string_view endDate, std::string_view reportStartDate,
    std::string_view reportEndDate, std::string_view comparisonStartDate, std::string_view comparisonEndDate,
    std::string_view zelID);

// {createDateFrom: start + " 00:00:00", createDateTo: end + " 23:59:59",
// limit 1, start 0}, both dates trimmed.
[[nodiscard]] jsonstrict::Value analysisBriefTradePeriodParams(std::string_view startDate, std::string_view endDate);

// "month" when both dates parse and the window has more than 7 days (both
// ends counted); "week" otherwise.
[[nodiscard]] std::string analysisBriefAccountStatisticsType(std::string_view startDate, std::string_view endDate);

// Consecutive windows of at most 30 days covering the period; one window of
// the two trimmed texts when either does not parse or start > end.
[[nodiscard]] std::vector<AnalysisBriefChannelTrendWindow> analysisBriefChannelTrendWindows(std::string_view startDate,
                                                                                            std::string_view endDate);

// "channel_trend_<t>", with "_<w>" appended when w is given and above 0.
[[nodiscard]] std::string analysisBriefChannelTrendCallName(int channelIndex,
                                                            std::optional<int> windowIndex = std::nullopt);

// Sets zelId (a JSON integer) on every call whose path begins with
// "ulvo.advisor." (inside a copied channelQueryParam object when there is
// one), each on a deep copy of its parameters. An id that is blank or not a
// base-10 int64 leaves the table unchanged.
void injectAnalysisBriefAdvisorZelID(AnalysisBriefSourceCalls& calls, std::string_view zelID);

// The recent-conversation call of the account; nullopt when the trimmed id
// is not a base-10 int64.
[[nodiscard]] std::optional<AnalysisBriefSourceCall> analysisBriefRecentConversationSourceCall(
    std::string_view zelID);

// The period of equal length just before the window: it ends the day before
// start and starts (whole days start..end) + 1 days before start. Both texts
// come back unchanged when either does not parse as YYYY-MM-DD.
[[nodiscard]] std::pair<std::string, std::string> computePrevPeriod(std::string_view startDate,
                                                                    std::string_view endDate);

}  // namespace sellbox::storedata
