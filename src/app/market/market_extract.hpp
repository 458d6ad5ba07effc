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

inline constexpr std::string_view kMetricType = "abCnt(市场规模指数，非询盘原始值)";

// The product page prefix of an Amazon marketplace code ("us" for unknown ones).
[[nodiscard]] std::string_view amazonProductPrefix(std::string_view code);

struct ProductRows {
  std::vector<MJ> rows;  // sorted by gmvIdx, limited
  std::set<std::string> suppliers;
  std::vector<double> prices;
  std::vector<double> gmv;
};
[[nodiscard]] ProductRows extractProductRows(const MJ& items, int limit);

struct BatchEntries {
  std::vector<const MJ*> entries;
  bool isBatch = false;
};
[[nodiscard]] BatchEntries batchResultEntries(const MJ& value);
[[nodiscard]] bool hasAmazonQueryShape(const MJ& value);

// `path` is the positional argument as typed.
[[nodiscard]] std::expected<MJ, errors::Error> extractAmazonTopN(const MJ& value, int limit,
                                                                       std::string_view path);
[[nodiscard]] MJ extractGlobalTopN(const MJ& value, int limit);
[[nodiscard]] std::expected<MJ, errors::Error> extractVeltrixTopN(const MJ& value, int limit,
                                                                        std::string_view path);
[[nodiscard]] MJ extractVeltrixTopNBatch(const MJ& value, int limit);
[[nodiscard]] MJ extractTopN(const MJ& value, int limit);
[[nodiscard]] errors::Error amazonTopNEmptyError(const MJ& value, std::string_view path);
[[nodiscard]] errors::Error veltrixTopNEmptyError(const MJ& value, std::string_view path);

[[nodiscard]] MJ extractSupply(const MJ& first, const MJ& second, int limit);
[[nodiscard]] MJ extractBlueOceanOpportunity(const MJ& value, int limit);
// `source` is the normalised "amazon" or "global".
[[nodiscard]] MJ extractDemand(const MJ& value, std::string_view source, int limit);
[[nodiscard]] MJ extractMarket(const MJ& value, int limit);
[[nodiscard]] MJ extractOpportunity(const MJ& value, int limit);

[[nodiscard]] MJ extractDetail(const MJ& value, int limit);
[[nodiscard]] MJ extractTrend(const MJ& value);

[[nodiscard]] MJ extractSeller(const MJ& value, int limit);
[[nodiscard]] std::string detectBuyerType(const MJ& top);
[[nodiscard]] MJ extractBuyerProfile(const MJ& value, int limit);
[[nodiscard]] MJ extractBuyerChannel(const MJ& value, int limit);
[[nodiscard]] MJ extractBuyerCrowd(const MJ& value, int limit);

// Keeps the first `limit` elements when limit > 0 and there are more.
template <typename T>
void applyLimit(std::vector<T>& rows, int limit) {
  if (limit > 0 && rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
}

}  // namespace sellbox::app::market
