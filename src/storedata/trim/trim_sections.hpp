// Small sections of the analysis brief: recent conversations, product and
// visitor rows, traffic channels, the channel-trend bundle, buyer regions
// and the account summary; and the display names of call keys in warnings.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storedata/executor.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

inline constexpr std::array<std::string_view, 21> analysisBriefProductKeepKeys = {
    "id",          "subject",           "prodLevel3",         "fullName",   "sumProdShowNum",
    "sumProdClickNum", "sumProdClickRate", "sumProdVisitorCnt", "sumProdFbNum", "sumProdFbRate",
    "sumProdShowNumCoc", "sumProdClickNumCoc", "sumProdVisitorCntCoc", "atmFbUv", "crtOrd",
    "rtsOnlineAmt", "addCartCnt",       "isP4pProd",          "isWending",  "isShowcase",
    "abCnt30d"};

inline constexpr std::array<std::string_view, 13> analysisBriefVisitorKeepKeys = {
    "visitorId", "buyerCountryId", "visitPv",  "staySecond",        "serKeywords",      "levelTag",     "logTime",
    "isMcFb",    "isAtmFb",        "isClickPlaceOrder", "isAddInquiryCart", "totalMcFbCnt", "totalAtmFbCnt"};

// The answer keys of one channel-trend dimension.
struct AnalysisBriefChannelTrendFieldSet {
  std::string_view value;
  std::string_view rivalAvg;
  std::string_view rivalGood;
};
// Dimension name -> its keys.
[[nodiscard]] const std::map<std::string_view, AnalysisBriefChannelTrendFieldSet>&
analysisBriefChannelTrendFieldSets();

// {total, sample_count, unread}.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefIM(const jsonstrict::Value& answer);
// {items (at most 20), stat_date (when not empty), record_count}.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefProductQuery(const jsonstrict::Value& answer);
// {items (at most 20, flags as booleans), record_count}.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefVisitorQuery(const jsonstrict::Value& answer);

// Row sections: each a JSON list of reduced rows, empty when none is kept.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefChannel(const jsonstrict::Value& answer);
[[nodiscard]] jsonstrict::Value trimAnalysisBriefRegion(const jsonstrict::Value& answer);
[[nodiscard]] jsonstrict::Value trimAnalysisBriefAccountSummary(const jsonstrict::Value& answer);

// The day records of one dimension of a channel-trend answer, by date.
[[nodiscard]] std::vector<jsonstrict::Value> trimAnalysisBriefChannelTrend(const jsonstrict::Value& answer,
                                                                           std::string_view dimension);

// The `channel_trend` section from the results so far (entries with an
// error count as absent); nullopt when no series has a record.
[[nodiscard]] std::optional<jsonstrict::Value> trimAnalysisBriefChannelTrendBundle(
    const AnalysisBriefCallResults& results, std::string_view startDate, std::string_view endDate);

// "channel_trend[搜索/四指标]" and the like for channel-trend keys; any
// other key as it stands.
[[nodiscard]] std::string analysisBriefSourceDisplayName(std::string_view key);

}  // namespace sellbox::storedata
