// The extractors behind the extract commands: saved replies of the market
// tools become compact rows and summaries. Pure functions of decoded values;
// only the top-N extractors report an empty result as an error.
#pragma once

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/market/market_values.hpp"

namespace sellbox::app::market {

inline constexpr std::string_view kMarketMetricType = "abCnt(市场规模指数，非询盘原始值)";

// The product page prefix of an Amazon marketplace code ("us" for unknown ones).
[[nodiscard]] std::string_view marketAmazonProductPrefix(std::string_view code);

struct MarketProductRows {
  std::vector<MJ> rows;  // sorted by gmvIdx, limited
  std::set<std::string> suppliers;
  std::vector<double> prices;
  std::vector<double> gmv;
};
[[nodiscard]] MarketProductRows extractProductRows(const MJ& items, int limit);

struct MarketBatchEntries {
  std::vector<const MJ*> entries;
  bool isBatch = false;
};
[[nodiscard]] MarketBatchEntries marketBatchResultEntries(const MJ& value);
[[nodiscard]] bool marketHasAmazonQueryShape(const MJ& value);

// `path` is the positional argument as typed.
[[nodiscard]] std::expected<MJ, errors::Error> marketExtractAmazonTopN(const MJ& value, int limit,
                                                                       std::string_view path);
[[nodiscard]] MJ marketExtractGlobalTopN(const MJ& value, int limit);
[[nodiscard]] std::expected<MJ, errors::Error> marketExtractVeltrixTopN(const MJ& value, int limit,
                                                                        std::string_view path);
[[nodiscard]] MJ marketExtractVeltrixTopNBatch(const MJ& value, int limit);
[[nodiscard]] MJ marketExtractTopN(const MJ& value, int limit);
[[nodiscard]] errors::Error marketAmazonTopNEmptyError(const MJ& value, std::string_view path);
[[nodiscard]] errors::Error marketVeltrixTopNEmptyError(const MJ& value, std::string_view path);

[[nodiscard]] MJ marketExtractSupply(const MJ& first, const MJ& second, int limit);
[[nodiscard]] MJ marketExtractBlueOceanOpportunity(const MJ& value, int limit);
// `source` is the normalised "amazon" or "global".
[[nodiscard]] MJ marketExtractDemand(const MJ& value, std::string_view source, int limit);
[[nodiscard]] MJ marketExtractMarket(const MJ& value, int limit);
[[nodiscard]] MJ marketExtractOpportunity(const MJ& value, int limit);

[[nodiscard]] MJ marketExtractDetail(const MJ& value, int limit);
[[nodiscard]] MJ marketExtractTrend(const MJ& value);

[[nodiscard]] MJ marketExtractSeller(const MJ& value, int limit);
[[nodiscard]] std::string detectBuyerType(const MJ& top);
[[nodiscard]] MJ marketExtractBuyerProfile(const MJ& value, int limit);
[[nodiscard]] MJ marketExtractBuyerChannel(const MJ& value, int limit);
[[nodiscard]] MJ marketExtractBuyerCrowd(const MJ& value, int limit);

// Keeps the first `limit` elements when limit > 0 and there are more.
template <typename T>
void marketApplyLimit(std::vector<T>& rows, int limit) {
  if (limit > 0 && rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
}

}  // namespace sellbox::app::market
