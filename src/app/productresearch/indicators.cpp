// The indicator framework and the ranked order, worked out from parsed tables
// alone. Each figure reads its column with cellNumber, so a missing or
// unparsable cell counts as 0 and an empty table gives the no-data values.
#include "app/productresearch/indicators.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "app/productresearch/cells.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::productresearch {

namespace {

// Rows whose cell is missing, unparsable or 0 are left out of both the sum and the count, so they
// do not pull the average down: reviews of 10, 20 and 0 average 15, not 10. With no usable row the
// result is 0, which computeIndicators reads as "no figure".
double averageNonZero(const std::vector<JSCSVRow>& rows, const std::string& column) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& row : rows) {
    const double v = cellNumber(row, column);
    if (v != 0) {
      sum += v;
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0;
}

double averageWeight(const std::vector<JSCSVRow>& rows) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& row : rows) {
    const std::string w = cell(row, "weight");
    if (w.empty()) continue;
    const std::vector<std::string> runs = digitDotRuns(w);
    if (runs.empty()) continue;
    sum += parseFloat(runs.front());
    ++n;
  }
  return n ? sum / static_cast<double>(n) : 0;
}

// The rows come in by value because they are sorted here; the caller's share table keeps its order
// for the other indicators. Shares are fractions, so 0.31 is reported as 31.0%.
JSJSON monopolyIndicator(std::vector<JSCSVRow> rows) {
  JSJSON m = JSJSON::object();
  if (rows.empty()) {
    m["classification"] = "Data unavailable";
    m["emoji"] = "?";
    m["top_brand"] = nullptr;
    m["top1_share"] = 0;
    m["top3_share"] = 0;
    return m;
  }
  // The sort is stable, so brands with equal shares stay in table order and the first of them
  // becomes the top brand.
  std::stable_sort(rows.begin(), rows.end(), [](const JSCSVRow& a, const JSCSVRow& b) {
    return cellNumber(a, "combined_weighted_sov") > cellNumber(b, "combined_weighted_sov");
  });
  const double top = cellNumber(rows[0], "combined_weighted_sov");
  double top3 = 0;
  // With fewer than three brands the sum covers just those present.
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) top3 += cellNumber(rows[i], "combined_weighted_sov");
  const std::string brand = cell(rows[0], "brand");
  // The single-brand test runs before the top-three test, so a leader at 0.31 is a monopoly even
  // when the top three together hold 0.71. Both limits are strict: exactly 0.3 or 0.6 does not
  // pass.
  if (top > 0.3) {
    m["classification"] = "Single brand monopoly";
    m["emoji"] = "red";
    // The owner test ignores case and outer spaces, but the text below prints the brand as the
    // table spells it, as in "Amazon ' amazon ' holds 31.0% share".
    const std::string owner = strutil::EqualFold(strutil::Trim(brand), "amazon") ? "Amazon" : "Third-party";
    m["derivation"] = fmt::format("{} '{}' holds {:.1f}% share", owner, brand, 100 * top);
  } else if (top3 > 0.6) {
    m["classification"] = "Concentrated market";
    m["emoji"] = "yellow";
    m["derivation"] = fmt::format("Top 3 brands hold {:.1f}% combined share", 100 * top3);
  } else {
    m["classification"] = "Fragmented market";
    m["emoji"] = "green";
    m["derivation"] = "No dominant brand - market is dispersed";
  }
  m["top_brand"] = brand;
  m["top_brand_share"] = jungleScoutRound(100 * top, 1);
  m["top1_share"] = jungleScoutRound(100 * top, 1);
  m["top3_share"] = jungleScoutRound(100 * top3, 1);
  return m;
}

JSJSON seasonalityIndicator(const std::vector<JSCSVRow>& rows) {
  std::vector<double> points;
  for (const auto& row : rows) {
    const double v = cellNumber(row, "estimated_exact_search_volume");
    // A NaN point would turn the mean and the variation into NaN, so it is dropped before the
    // points are counted. A 0 is kept as a real point.
    if (!std::isnan(v)) points.push_back(v);
  }
  JSJSON s = JSJSON::object();
  if (points.size() < 12) {
    s["classification"] = "Insufficient data";
    s["cv"] = nullptr;
    s["derivation"] = fmt::format("Only {} data points (need >= 12)", points.size());
    return s;
  }
  double sum = 0;
  for (double p : points) sum += p;
  const double mean = sum / static_cast<double>(points.size());
  // This return must come before the division by the mean below.
  if (mean == 0) {
    s["classification"] = "No search volume";
    s["cv"] = nullptr;
    s["derivation"] = "Mean search volume is 0";
    return s;
  }
  double squares = 0;
  for (double p : points) squares += (p - mean) * (p - mean);
  // This is the population deviation (divided by n, not n - 1) over the mean. Six points of 0 and
  // six of 200 have mean 100 and deviation 100, so cv is 1.00.
  const double cv = std::sqrt(squares / static_cast<double>(points.size())) / mean;
  // The class is chosen from the unrounded cv, so 0.504 is Seasonal although the stored figure
  // reads 0.5.
  s["classification"] = cv > 0.5 ? "Seasonal" : "Non-seasonal";
  s["cv"] = jungleScoutRound(cv, 2);
  s["derivation"] = fmt::format("CV = {:.2f} {} 0.5 threshold", cv, cv > 0.5 ? ">" : "<=");
  return s;
}

JSJSON trafficRatioIndicator(const std::vector<JSCSVRow>& rows) {
  double organic = 0;
  double paid = 0;
  for (const auto& row : rows) {
    organic += cellNumber(row, "organic_weighted_sov");
    paid += cellNumber(row, "sponsored_weighted_sov");
  }
  JSJSON t = JSJSON::object();
  // Written as a negated "greater than" so that a NaN total also ends here instead of reaching the
  // divisions below.
  if (!(organic + paid > 0)) {
    t["organic_pct"] = 0;
    t["paid_pct"] = 0;
    t["is_high_ad_dependency"] = false;
    t["derivation"] = "No click share data available";
    return t;
  }
  const double paidPct = 100 * paid / (organic + paid);
  t["organic_pct"] = jungleScoutRound(100 * organic / (organic + paid), 1);
  t["paid_pct"] = jungleScoutRound(paidPct, 1);
  // The flag compares the unrounded share. Organic 1 and sponsored 4.1 give 100 * 4.1 / 5.1 =
  // 80.39, which is above 80 and is stored as 80.4.
  t["is_high_ad_dependency"] = paidPct > 80;
  t["derivation"] = fmt::format("From share_of_voice weighted SOV shares (organic: {:.2f}, sponsored: {:.2f})",
                                organic, paid);
  return t;
}

// Text counts as an integer only when stoll consumes all of it; otherwise parseFloat gets a try
// and the fraction is cut. "7" gives 7, "7.9" gives 7, "1,200" gives 1200, and null or "abc" gives
// 0.
std::int64_t intFromAny(const JSJSON& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  const std::string text = jungleScoutCSVValue(v);
  try {
    std::size_t used = 0;
    const long long n = std::stoll(text, &used, 10);
    if (used == text.size()) return n;
  } catch (...) {
  }
  const double f = parseFloat(text);
  return std::isfinite(f) ? static_cast<std::int64_t>(f) : 0;
}

// A stated 30-day revenue wins; when it is missing, unparsable or 0, price times units sold takes
// its place, so a price of 5 with 100 sales ranks as 500.
double revenueProxy(const JSJSON& rec) {
  const double revenue = parseFloat(cellText(rec, "revenue_30d"));
  if (revenue != 0) return revenue;
  return parseFloat(cellText(rec, "price")) * parseFloat(cellText(rec, "sales_cnt_30d"));
}

}  // namespace

// The main keyword is settled first because the search volume is looked up by it. The remaining
// figures do not depend on one another, and nothing here fails: missing data shows up as default
// values and in the derivation texts.
IndicatorFramework computeIndicators(std::string_view keyword, const IndicatorTables& tables) {
  JSJSON derivations = JSJSON::object();
  std::string mainKw = strutil::Trim(keyword);
  if (!mainKw.empty()) {
    derivations["main_kw"] = "User-specified keyword";
  } else {
    const JSCSVRow* best = nullptr;
    // Starting below every real volume lets the first row win even when all volumes are 0. The
    // strict comparison keeps the earlier row on a tie.
    double bestVolume = -std::numeric_limits<double>::infinity();
    for (const auto& row : tables.keywords) {
      const double v = cellNumber(row, "monthly_search_volume_exact");
      if (v > bestVolume) {
        bestVolume = v;
        best = &row;
      }
    }
    // Only the best row is asked for its keyword; if that cell is empty, no lower row is tried.
    if (best && !cell(*best, "keyword").empty()) {
      mainKw = cell(*best, "keyword");
      derivations["main_kw"] = fmt::format("Highest search volume ({:.0f}) in keywords_market.csv", bestVolume);
    } else {
      derivations["main_kw"] = "No keyword data available";
    }
  }
  if (mainKw.empty()) mainKw = "N/A";

  // dominantCategory
  std::map<std::string, int> counts;
  // The map sorts by name, so first-seen order is kept apart. With the strict comparison below, a
  // tie goes to the category that appears first in the table.
  std::vector<std::string> order;
  for (const auto& row : tables.competitors) {
    const std::string c = strutil::Trim(cell(row, "category"));
    if (c.empty()) continue;
    if (counts[c]++ == 0) order.push_back(c);
  }
  std::string category;
  int bestCount = 0;
  for (const auto& c : order) {
    if (counts[c] > bestCount) {
      bestCount = counts[c];
      category = c;
    }
  }
  // A literal "N/A" that wins the count is treated like having no category.
  if (category.empty() || category == "N/A") {
    category = "N/A";
    derivations["category"] = "No category data available";
  } else {
    derivations["category"] = fmt::format("Dominant category (mode) from {} products", tables.competitors.size());
  }

  // searchVolumeForKeyword
  double volume = 0;
  bool matched = false;
  for (const auto& row : tables.keywords) {
    // The match is exact, including case, and the first matching row decides, even if its volume
    // is 0.
    if (cell(row, "keyword") == mainKw) {
      volume = cellNumber(row, "monthly_search_volume_exact");
      matched = true;
      break;
    }
  }
  if (!matched) {
    for (const auto& row : tables.keywords) volume = std::max(volume, cellNumber(row, "monthly_search_volume_exact"));
  }
  derivations["search_volume"] = fmt::format("monthly_search_volume_exact for '{}'", mainKw);

  // topRevenue and countRevenueListings
  double topRevenue = 0;
  double topUnits = 0;
  double topPrice = 0;
  std::int64_t fiveK = 0;
  for (const auto& row : tables.competitors) {
    const double units = cellNumber(row, "sales_cnt_30d");
    const double price = cellNumber(row, "price");
    const double revenue = units * price;
    if (revenue > 0 && revenue > topRevenue) {
      topRevenue = revenue;
      topUnits = units;
      topPrice = price;
    }
    // Strictly above 5000: 1000 units at 5.00 is not counted, 1000 at 5.01 is.
    if (revenue > 5000) ++fiveK;
  }
  derivations["top1_revenue"] = tables.competitors.empty()
                                    ? std::string("No competitor data available")
                                    : fmt::format("30-Day Units Sold ({:.0f}) × Price (${:.2f})", topUnits, topPrice);

  const double avgPrice = averageNonZero(tables.competitors, "price");
  const double avgWeight = averageWeight(tables.competitors);
  // The fee estimate is 3 plus 0.5 per unit of average weight, so 1.5 gives 3.75. Without a usable
  // weight it is a flat 5.
  const double avgFBA = avgWeight > 0 ? 3 + 0.5 * avgWeight : 5;
  // Reviews and rating are averaged over the first 50 rows in table order, while price and weight
  // use the whole table. The min keeps the end iterator inside a shorter table.
  const std::vector<JSCSVRow> first50(tables.competitors.begin(),
                                      tables.competitors.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(50, tables.competitors.size())));

  double ppcMin = 0;
  double ppcMax = 0;
  // This marks whether a positive bid was seen; without it the starting 0 would always stay the
  // minimum. Bids of 0 and 2.5 give 2.5 for both ends.
  bool anyBid = false;
  for (const auto& row : tables.keywords) {
    const double bid = cellNumber(row, "ppc_bid_exact");
    if (!(bid > 0)) continue;
    ppcMin = anyBid ? std::min(ppcMin, bid) : bid;
    ppcMax = anyBid ? std::max(ppcMax, bid) : bid;
    anyBid = true;
  }

  JSJSON indicators = JSJSON::object();
  indicators["main_kw"] = mainKw;
  indicators["category"] = category;
  // The volume is cut, not rounded: 300.9 becomes 300, while the main_kw derivation prints the
  // same volume as 301.
  indicators["search_volume"] = std::isfinite(volume) ? static_cast<std::int64_t>(std::trunc(volume)) : 0;
  indicators["top1_revenue"] = jungleScoutRound(topRevenue, 2);
  indicators["five_k_listings"] = fiveK;
  indicators["avg_price"] = jungleScoutRound(avgPrice, 2);
  indicators["avg_weight"] = jungleScoutRound(avgWeight, 2);
  indicators["avg_fba"] = jungleScoutRound(avgFBA, 2);
  const double avgReviews = averageNonZero(first50, "reviews");
  if (std::isfinite(avgReviews)) {
    indicators["avg_reviews"] = static_cast<std::int64_t>(std::round(avgReviews));
  } else {
    indicators["avg_reviews"] = avgReviews;  // the framework's writer refuses it
  }
  indicators["avg_rating"] = jungleScoutRound(averageNonZero(first50, "rating"), 2);
  indicators["monopoly"] = monopolyIndicator(tables.shares);
  indicators["seasonality"] = seasonalityIndicator(tables.trends);
  indicators["traffic_ratio"] = trafficRatioIndicator(tables.shares);
  indicators["ppc_bid"] = JSJSON{{"min", jungleScoutRound(ppcMin, 2)}, {"max", jungleScoutRound(ppcMax, 2)}};
  indicators["conversion_rate"] = 10;  return {std::move(indicators), std::move(derivations)};
}

// A strict ordering: records equal on both keys are not ahead of each other, as a sort needs.
// Three dimensions beat two whatever the revenue. Both records must hold dimension_count, because
// the lookup on a const object cannot add a missing key.
bool rankedAhead(const JSJSON& a, const JSJSON& b) {
  const std::int64_t ca = intFromAny(a["dimension_count"]);
  const std::int64_t cb = intFromAny(b["dimension_count"]);
  if (ca != cb) return ca > cb;
  return revenueProxy(a) > revenueProxy(b);
}

// The saved search's names are mapped to the ones ranking reads, so revenueProxy finds
// revenue_30d, price and sales_cnt_30d. No dimension_count is set here; it has to be added before
// the product goes to rankedAhead.
JSJSON tier3Product(const std::string& asin, const JSJSON& attributes) {
  JSJSON p = JSJSON::object();
  p["asin"] = asin;
  for (std::string_view key : {"title", "brand", "price", "reviews", "rating", "seller_type", "category"}) {
    p[std::string(key)] = copied(attributes, key);
  }
  p["sales_cnt_30d"] = copied(attributes, "approximate_30_day_units_sold");
  p["revenue_30d"] = copied(attributes, "approximate_30_day_revenue");
  p["lqs"] = copied(attributes, "listing_quality_score");
  p["imageUrl"] = copied(attributes, "image_url");
  p["prodUrl"] = jungleScoutProductURL(asin);
  p["recommendation_source"] = "search";
  return p;
}

}  // namespace sellbox::app::productresearch
