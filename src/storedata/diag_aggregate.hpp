// Stateless condensing of chat service diagnostic rows into report tables:
// the shop metrics with their industry comparison and daily trend, the
// per-account table and the chat quality check table. Rows are the loose
// objects the diagnostic tools answer with; nothing here calls a tool, so
// the store analytics can feed them rows of its own.
#pragma once

#include <nlohmann/json.hpp>  // the shop result holds values

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// Shown wherever a figure is missing.
inline constexpr const char* kChatDiagNoData = "暂无数据";

// "暂无数据" when absent; a rate as percent with two decimals ("85.23%");
// otherwise two decimals ("1.50").
[[nodiscard]] std::string chatFmtMetric(std::optional<double> value, bool isRate);

// "⭐" at or beyond the industry top, "✅" at or beyond the average, "⚠️"
// within 20 % of a positive average, else "❌"; "—" without a value or an
// average. `lowerIsBetter` turns every comparison around.
[[nodiscard]] std::string chatComputeRating(std::optional<double> value, std::optional<double> top,
                                            std::optional<double> avg, bool lowerIsBetter);

// {value, industryTop, industryAvg, rating, raw_value, raw_top, raw_avg};
// absent raw figures are null.
[[nodiscard]] jsonstrict::Value chatDiagMetric(std::optional<double> value, std::optional<double> top,
                                               std::optional<double> avg, bool lowerIsBetter, bool isRate);

struct ChatDiagShopTables {
  jsonstrict::Value table;  // {fiveMinReplyRate, replyTime, buyerAb3Rate}
  jsonstrict::Value trend;  // one entry per row, in row order
};

// The shop table (means over the readable figures of all rows) and the daily
// trend of one buyer type. No rows: placeholder metrics and an empty trend.
[[nodiscard]] ChatDiagShopTables chatAnalysisAggregateShopBuyerType(const std::vector<jsonstrict::Value>& rows);

// `shopRows` holds the rows of all buyers under "all" and of L1+ buyers under
// "L1plus" (either may be missing). Gives {table_1_1, daily_trend,
// table_1_1_l1plus, daily_trend_l1plus}.
[[nodiscard]] jsonstrict::Value chatAnalysisAggregateShop(const jsonstrict::Value& shopRows);

// Accounts of the rows whose `_buyerType` reads as `buyerType`, one entry per
// non-empty loginId, largest newBuyerNum first.
[[nodiscard]] jsonstrict::Value chatAnalysisAggregateAcctBuyerType(const std::vector<jsonstrict::Value>& rows,
                                                                   std::int64_t buyerType);

// {table_2_1 (buyer type 0), table_2_1_l1plus (buyer type 1)}.
[[nodiscard]] jsonstrict::Value chatAnalysisAggregateAcct(const std::vector<jsonstrict::Value>& rows);

// {table_2_2}: the quality check counters per account, most records first.
[[nodiscard]] jsonstrict::Value chatAnalysisAggregateQuality(const std::vector<jsonstrict::Value>& rows);

}  // namespace sellbox::storedata
