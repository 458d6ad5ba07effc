// The round's arithmetic over its tables, apart from any file: the indicator
// framework analyze-indicators writes, and the order and shape of the ranked
// and merged product lists. An empty table gives each indicator's no-data value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"

namespace sellbox::app::productresearch {

// The CSV tables convert-data writes, by what they hold.
struct IndicatorTables {
  std::vector<JSCSVRow> keywords;     // keywords_market.csv
  std::vector<JSCSVRow> trends;       // keyword_trends.csv
  std::vector<JSCSVRow> competitors;  // competitors.csv
  std::vector<JSCSVRow> shares;       // market_concentration.csv
};

struct IndicatorFramework {
  JSJSON indicators;   // the framework itself
  JSJSON derivations;  // how the main figures were found, by indicator
};

// A blank keyword is taken from the table: the one with the highest exact search volume.
[[nodiscard]] IndicatorFramework computeIndicators(std::string_view keyword, const IndicatorTables& tables);

// Ranked recommendations: more dimensions first, then the higher revenue.
[[nodiscard]] bool rankedAhead(const JSJSON& a, const JSJSON& b);
// A Tier 3 product from a saved product search's attributes.
[[nodiscard]] JSJSON tier3Product(const std::string& asin, const JSJSON& attributes);

}  // namespace sellbox::app::productresearch
