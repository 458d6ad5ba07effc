// The store-summary section of the analysis brief: day records merged into
// one period record, then reduced to the fields the brief uses; and the
// star-rating section.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// The keys a trimmed summary keeps, in this order.
inline constexpr std::array<std::string_view, 35> advisorKeepKeys = {
    "statDate",     "statisticsType", "cateId",          "zhDisplay",       "enDisplay",          "uvCnt",
    "pvCnt",        "totalImpsCnt",   "totalClkCnt",     "seImpsCnt",       "seClkCnt",           "seCtr",
    "campImpsCnt",  "campClkCnt",     "p4pImpsCnt",      "p4pClkCnt",       "gytImpsCnt",         "gytClkCnt",
    "fbCnt",        "fbUv",           "fbQkUv",          "abCnt",           "crtOrdCnt",          "sucOrdCnt",
    "sucOrdAmt",    "sucByrCnt",      "uvAbRate",        "uvPayordRate",    "avgReplyTime30d",    "fstReplyRate30d",
    "fst5minReplyRate30d", "crtProdCnt", "validProdCnt", "goodProdCnt",     "topProdCnt"};

// A raw store-summary answer trimmed; the (unwrapped) value itself when it
// holds neither an object nor a list with an object.
[[nodiscard]] jsonstrict::Value trimAnalysisBriefAdvisor(const jsonstrict::Value& answer);

// Merges day objects into one record. Sorts `days` by statDate in place.
// No day: an empty object; one day: a copy of it unchanged.
[[nodiscard]] jsonstrict::Value aggregateAdvisorDaySlice(std::vector<jsonstrict::Value>& days);

// A new object with only the brief's fields, a `category` and a `rival`
// block.
[[nodiscard]] jsonstrict::Value trimAdvisorMap(const jsonstrict::Value& summary);

// The star-rating section; nullopt when the answer carries none of its keys.
[[nodiscard]] std::optional<jsonstrict::Value> trimAnalysisBriefStarRating(const jsonstrict::Value& answer);

}  // namespace sellbox::storedata
