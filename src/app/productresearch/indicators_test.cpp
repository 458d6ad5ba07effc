// The indicator arithmetic on small tables: each case names the tables it
// changes from one mixed set and the figures it expects.
#include "app/productresearch/indicators.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "strutil/strutil.hpp"

namespace sellbox::app::productresearch {
namespace {

// Rows of a small CSV text: a header line, then one line a row (no quoting).
std::vector<JSCSVRow> table(std::string_view csv) {
  std::vector<std::string> lines = strutil::Split(csv, "\n");
  std::vector<JSCSVRow> rows;
  const std::vector<std::string> header = strutil::Split(lines.front(), ",");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A CSV text ending in a newline splits into one last empty line, which must not become a row.
    if (lines[i].empty()) continue;
    const std::vector<std::string> cells = strutil::Split(lines[i], ",");
    JSCSVRow row;
    // A line shorter than the header leaves the later columns out of the row altogether, and cells
    // beyond the header are ignored.
    for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c) row[header[c]] = cells[c];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Each pair is a repeat count and a cell value, so {{6, "0"}, {6, "200"}} builds a header and
// twelve rows, enough to pass the twelve-point minimum.
std::string trend(std::initializer_list<std::pair<int, const char*>> runs) {
  std::string csv = "estimated_exact_search_volume\n";
  for (const auto& [n, value] : runs) {
    for (int i = 0; i < n; ++i) csv += std::string(value) + "\n";
  }
  return csv;
}

TEST(Indicators, KnownTablesGiveKnownIndicators) {
  // The tables follow the member order of IndicatorTables: keywords, trends, competitors, shares.
  // The values sit on edges: volumes are all 0, one listing earns exactly 5000, one weight has no
  // digits, and the leading brand is neither first in its table nor cleanly spelled. Sponsored
  // shares add up to 4.1 of 5.1, just over the 80% limit.
  const IndicatorTables mixed{
      table("keyword,monthly_search_volume_exact,ppc_bid_exact\nk1,0,0\nk2,0,2.5\n"),
      table(trend({{12, "100"}})),
      table("category,sales_cnt_30d,price,weight,reviews,rating\nKitchen,1000,$5.00,1.5 pounds,10,4\n"
            "Kitchen,1000,5.01,n/a,20,5\nToys,10,1,,0,0\n"),
      table("brand,combined_weighted_sov,organic_weighted_sov,sponsored_weighted_sov\n"
            "b2,0.2,1,2\n amazon ,0.31,0,2.1\nb3,0.2,0,0\n")};
  // The change is applied to a copy, so each case differs from the mixed set in one table and the
  // mixed set itself stays as it was.
  auto with = [&](auto change) {
    IndicatorTables t = mixed;
    change(t);
    return t;
  };
  // The three shares add up to 0.6, which is the limit itself and so not above it; the leader at
  // 0.25 also stays under 0.3.
  const IndicatorTables fragmented =
      with([](IndicatorTables& t) { t.shares = table("brand,combined_weighted_sov\na,0.25\nb,0.2\nc,0.15\n"); });
  // Raising the third share to 0.2 brings the sum to 0.65, past the top-three limit, with the
  // leader unchanged.
  const IndicatorTables concentrated =
      with([](IndicatorTables& t) { t.shares = table("brand,combined_weighted_sov\na,0.25\nb,0.2\nc,0.2\n"); });
  // Mean 100 and deviation 100 give a variation of exactly 1.
  const IndicatorTables seasonal = with([](IndicatorTables& t) { t.trends = table(trend({{6, "0"}, {6, "200"}})); });
  // Twelve points pass the count check, so this reaches the zero-mean branch.
  const IndicatorTables silent = with([](IndicatorTables& t) { t.trends = table(trend({{12, "0"}})); });
  // One point short of the minimum, to hold the boundary from below.
  const IndicatorTables shortTrend = with([](IndicatorTables& t) { t.trends = table(trend({{11, "5"}})); });
  const IndicatorTables none{};
  // The fraction in 300.9 shows the two ways the volume is reported: cut to 300 in the indicator,
  // rounded to 301 in the derivation.
  const IndicatorTables volumes = with([](IndicatorTables& t) {
    t.keywords = table("keyword,monthly_search_volume_exact\nk1,100\nk2,300.9\n");
  });

  struct Case {
    const char* name;
    std::string keyword;
    // This is a reference, so a case has to point at a named table set that outlives the list; the
    // result of with() written directly into a case would be gone before the loop runs.
    const IndicatorTables& tables;
    std::vector<std::pair<const char*, JSJSON>> expected;  // JSON pointer into {indicators, derivations}
  };
  const std::vector<Case> cases = {
      {"mixed tables", "", mixed,
       {{"/indicators/main_kw", "k1"},  // all volumes 0: the first row
        {"/indicators/category", "Kitchen"},
        {"/indicators/five_k_listings", 1},  // 1000 x 5.00 is not above 5000
        {"/indicators/top1_revenue", 5010.0},
        {"/indicators/avg_weight", 1.5},
        {"/indicators/avg_fba", 3.75},
        {"/indicators/avg_reviews", 15},
        {"/indicators/monopoly/classification", "Single brand monopoly"},
        {"/indicators/monopoly/derivation", "Amazon ' amazon ' holds 31.0% share"},
        {"/indicators/monopoly/top3_share", 71.0},
        {"/indicators/seasonality/classification", "Non-seasonal"},
        {"/indicators/seasonality/cv", 0.0},
        {"/indicators/traffic_ratio/paid_pct", 80.4},
        {"/indicators/traffic_ratio/is_high_ad_dependency", true},
        {"/indicators/ppc_bid", JSJSON{{"min", 2.5}, {"max", 2.5}}},
        {"/derivations/top1_revenue", "30-Day Units Sold (1000) × Price ($5.01)"}}},
      {"no tables", "", none,
       {{"/indicators/main_kw", "N/A"},
        {"/indicators/avg_fba", 5.0},
        {"/indicators/monopoly/classification", "Data unavailable"},
        {"/indicators/traffic_ratio/derivation", "No click share data available"},
        {"/derivations/category", "No category data available"}}},
      {"three brands under 60%", "", fragmented, {{"/indicators/monopoly/classification", "Fragmented market"}}},
      {"three brands over 60%", "", concentrated, {{"/indicators/monopoly/classification", "Concentrated market"}}},
      {"varying trend", "", seasonal,
       {{"/indicators/seasonality/classification", "Seasonal"},
        {"/indicators/seasonality/cv", 1.0},
        {"/indicators/seasonality/derivation", "CV = 1.00 > 0.5 threshold"}}},
      {"zero trend", "", silent,
       {{"/indicators/seasonality/classification", "No search volume"}, {"/indicators/seasonality/cv", nullptr}}},
      {"eleven trend points", "", shortTrend,
       {{"/indicators/seasonality/derivation", "Only 11 data points (need >= 12)"}}},
      {"keyword from the table", "", volumes,
       {{"/indicators/main_kw", "k2"},
        {"/indicators/search_volume", 300},
        {"/derivations/main_kw", "Highest search volume (301) in keywords_market.csv"}}},
      {"keyword given, not in the table", " k9 ", volumes,
       {{"/indicators/main_kw", "k9"},
        {"/indicators/search_volume", 300},  // the highest volume stands in
        {"/derivations/main_kw", "User-specified keyword"}}},
      {"keyword given, in the table", "k1", volumes, {{"/indicators/search_volume", 100}}},
  };
  for (const Case& c : cases) {
    const IndicatorFramework f = computeIndicators(c.keyword, c.tables);
    // Both halves go under one root so that a single pointer can name an indicator or a
    // derivation.
    const JSJSON both{{"indicators", f.indicators}, {"derivations", f.derivations}};
    for (const auto& [pointer, value] : c.expected) {
      // A pointer that leads nowhere yields "absent", so a missing or misspelled key fails as a
      // mismatch with its name shown, and a null that is expected is told apart from a key that is
      // not there. Numbers compare by value, so an integer 5 equals 5.0.
      EXPECT_EQ(both.value(JSJSON::json_pointer(pointer), JSJSON("absent")), value) << c.name << ": " << pointer;
    }
  }
}

}  // namespace
}  // namespace sellbox::app::productresearch
