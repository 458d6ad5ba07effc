// Pins the buyer_distribution normaliser: row keys hashed from parts joined by NUL, fact rows per date and country
// in row-key order, periods that follow the window, each page's coverage state, and folding of one country and date
// across pages; region rows are walked from undated pages as copies. Each case builds a sync request for the
// dataset with its window and region dimensions, and JSON pages in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using SarowsBuyerValue = jsonstrict::Value;

// Builds the request that each case feeds to the normaliser. A null start stands for an absent
// start date, and the dimensions pair with the pages by position.
LocalStoreAnalyticsSyncRequest sarowsBuyerRequest(std::optional<std::string> start, std::string end,
                                                  std::vector<std::string> dimensions) {
  LocalStoreAnalyticsSyncRequest request;
  request.Dataset = "buyer_distribution";
  request.EffectiveFetchWindow.StartDate = std::move(start);
  request.EffectiveFetchWindow.EndDate = std::move(end);
  request.AdvisorRegionDimensions = std::move(dimensions);
  return request;
}

// Parses the pages in order and returns the merged rows of the one dataset, facts and coverage
// together.
std::vector<SarowsBuyerValue> sarowsBuyerRun(const std::vector<std::string_view>& pages,
                                             const LocalStoreAnalyticsSyncRequest& request) {
  LocalStoreAnalyticsPayloads payloads;
  for (std::string_view page : pages) payloads.push_back(storetest::ParseJSON(page));
  auto got = normalizeLocalStoreAnalyticsBuyerRows(payloads, request);
  return storetest::OnlyDatasetRows(got, "buyer_distribution");
}

// Copies the rows of one record type and keeps their order.
std::vector<SarowsBuyerValue> sarowsBuyerOfType(const std::vector<SarowsBuyerValue>& rows, std::string_view type) {
  std::vector<SarowsBuyerValue> out;
  for (const auto& row : rows) {
    if (row["record_type"] == type) out.push_back(row);
  }
  return out;
}

// Returns the first matching fact, or null when there is none. The pointer leads into rows, so the
// caller must keep that vector alive and unchanged. Dimension is not compared, so this suits runs
// with a single dimension.
const SarowsBuyerValue* sarowsBuyerFact(const std::vector<SarowsBuyerValue>& rows, std::string_view date,
                                        std::string_view region) {
  for (const auto& row : rows) {
    if (row["record_type"] == "fact" && row["metric_date"] == date && row["region"] == region) return &row;
  }
  return nullptr;
}

TEST(SarowsBuyerRowKey, HashesPartsJoinedByNul) {
  // The literal digest pins the separator, the order of the parts and the cut to 32 characters; a
  // change to one of them shows up here.
  EXPECT_EQ(localStoreAnalyticsBuyerRowKey({"fact", "2024-05-01", "shop_uv", "US"}),
            "e54a2147f785d75bd00ca34e33534ce4");
  EXPECT_EQ(localStoreAnalyticsBuyerRowKey({}), "e3b0c44298fc1c149afbf4c8996fb924");
  // The separator keeps neighbouring parts apart.
  EXPECT_NE(localStoreAnalyticsBuyerRowKey({"ab", "c"}), localStoreAnalyticsBuyerRowKey({"a", "bc"}));
}

// One page covers two dates, listed latest first, and mixes numbers with numeric text and
// different names for rate and rank.
TEST(SarowsBuyerRows, DatedPageGivesFactRowsPerDateAndCountry) {
  const auto rows = sarowsBuyerRun({R"({"success": true, "data": {
      "2024-05-02": [{"countryName": "US", "countryUv": 7, "countryUvRate": "35%", "rank": 1}],
      "2024-05-01": [{"countryName": "US", "countryUv": "5", "rank": 2},
                     {"countryName": "DE", "countryUv": 3, "ratio": 0.2, "rankNo": "3"}]}})"},
                                   sarowsBuyerRequest("2024-05-01", "2024-05-07", {"shop_uv"}));
  // Three source rows become three facts, and the page adds one coverage row.
  ASSERT_EQ(rows.size(), 4U);
  // Merged rows come in row-key order.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a["row_key"].template get<std::string>() < b["row_key"].template get<std::string>();
  }));

  const SarowsBuyerValue* us1 = sarowsBuyerFact(rows, "2024-05-01", "US");
  ASSERT_NE(us1, nullptr);
  // A fact has no coverage columns at all, while columns it could not fill, such as the rate here,
  // are still present as null.
  EXPECT_EQ(storetest::Keys(*us1),
            storetest::FixedColumnNames("buyer_distribution",
                                        {"source_state", "returned_rows", "observed_start", "observed_end_exclusive"}));
  EXPECT_EQ((*us1)["row_key"], localStoreAnalyticsBuyerRowKey({"fact", "2024-05-01", "shop_uv", "US"}));
  EXPECT_EQ((*us1)["period_start"], "2024-05-01");
  // The requested end, 2024-05-07, is inclusive, so the exclusive end is the next day.
  EXPECT_EQ((*us1)["period_end_exclusive"], "2024-05-08");
  EXPECT_EQ((*us1)["dimension"], "shop_uv");
  // The source count is the text "5", which is read as a number.
  EXPECT_DOUBLE_EQ((*us1)["buyer_count"].get<double>(), 5);
  // This source row has none of the accepted rate names.
  EXPECT_TRUE((*us1)["value_rate"].is_null());
  EXPECT_EQ((*us1)["rank_no"], 2);

  const SarowsBuyerValue* us2 = sarowsBuyerFact(rows, "2024-05-02", "US");
  ASSERT_NE(us2, nullptr);
  EXPECT_EQ((*us2)["period_start"], "2024-05-01");  // the window, not the row's own day
  // The text "35%" becomes the fraction 0.35, whereas the plain 0.2 of the DE row below is kept as
  // it is.
  EXPECT_DOUBLE_EQ((*us2)["value_rate"].get<double>(), 0.35);
  const SarowsBuyerValue* de = sarowsBuyerFact(rows, "2024-05-01", "DE");
  ASSERT_NE(de, nullptr);
  EXPECT_DOUBLE_EQ((*de)["value_rate"].get<double>(), 0.2);
  // Here the rank came as the text "3" under rankNo, the second name tried after rank.
  EXPECT_DOUBLE_EQ((*de)["rank_no"].get<double>(), 3);

  const auto coverage = sarowsBuyerOfType(rows, "coverage");
  ASSERT_EQ(coverage.size(), 1U);
  EXPECT_EQ(storetest::Keys(coverage[0]),
            storetest::FixedColumnNames("buyer_distribution", {"region", "buyer_count", "value_rate", "rank_no"}));
  // The key is made from the requested window, not from the narrower span of dates that were seen.
  EXPECT_EQ(coverage[0]["row_key"],
            localStoreAnalyticsBuyerRowKey({"coverage", "2024-05-01", "2024-05-08", "shop_uv"}));
  EXPECT_EQ(coverage[0]["metric_date"], "2024-05-01");
  EXPECT_EQ(coverage[0]["period_start"], "2024-05-01");
  EXPECT_EQ(coverage[0]["period_end_exclusive"], "2024-05-08");
  EXPECT_EQ(coverage[0]["source_state"], "ready");
  EXPECT_EQ(coverage[0]["returned_rows"], 3);
  EXPECT_EQ(coverage[0]["observed_start"], "2024-05-01");
  // The latest date seen is 2024-05-02, so the observed end is 2024-05-03 although the window runs
  // to 2024-05-08.
  EXPECT_EQ(coverage[0]["observed_end_exclusive"], "2024-05-03");
}

// Checks the fallbacks for the period: a full window, an end date alone, and no window at all.
// Facts and coverage are compared separately because they differ once the window is blank.
TEST(SarowsBuyerRows, PeriodsFollowTheWindow) {
  struct Case {
    std::string_view name;
    std::optional<std::string> start;
    std::string end;
    std::string_view page;
    // factDate picks the US fact to inspect; the others are the periods expected on that fact and
    // on the page's coverage row.
    std::string_view factDate, factStart, factEnd, coverageStart, coverageEnd;
  } cases[] = {
      {"undated rows take the window's end date", "2024-05-01", "2024-05-07",
       R"({"success": true, "data": [{"countryName": "US", "countryUv": 5}]})", "2024-05-07", "2024-05-01",
       "2024-05-08", "2024-05-01", "2024-05-08"},
      {"only an end date", std::nullopt, "2024-05-07", R"({"2024-05-03": [{"countryName": "US", "countryUv": 5}]})",
       "2024-05-03", "2024-05-07", "2024-05-08", "2024-05-07", "2024-05-08"},
      {"no window: each row its own day", std::nullopt, "",
       R"({"2024-05-03": [{"countryName": "US", "countryUv": 5}], "2024-05-01": [{"countryName": "FR", "countryUv": 1}]})",
       "2024-05-03", "2024-05-03", "2024-05-04", "2024-05-01", "2024-05-04"},
  };
  // In the last case the US fact covers its own day, 2024-05-03 to 2024-05-04, while coverage
  // takes both rows into account and runs from 2024-05-01 to 2024-05-04.
  for (const Case& c : cases) {
    const auto rows = sarowsBuyerRun({c.page}, sarowsBuyerRequest(c.start, c.end, {"shop_uv"}));
    const SarowsBuyerValue* fact = sarowsBuyerFact(rows, c.factDate, "US");
    ASSERT_NE(fact, nullptr) << c.name;
    EXPECT_EQ((*fact)["period_start"], c.factStart) << c.name;
    EXPECT_EQ((*fact)["period_end_exclusive"], c.factEnd) << c.name;
    const auto coverage = sarowsBuyerOfType(rows, "coverage");
    ASSERT_EQ(coverage.size(), 1U) << c.name;
    EXPECT_EQ(coverage[0]["period_start"], c.coverageStart) << c.name;
    // On a coverage row the metric date repeats the period start, so it follows the same
    // fallbacks.
    EXPECT_EQ(coverage[0]["metric_date"], c.coverageStart) << c.name;
    EXPECT_EQ(coverage[0]["period_end_exclusive"], c.coverageEnd) << c.name;
  }
}

TEST(SarowsBuyerRows, CoverageStateOfEachPage) {
  struct Case {
    std::string_view name;
    std::string_view page;
    std::vector<std::string> dimensions;
    std::string_view wantState;
    // Counts every source row found on the page, whether or not it became a fact.
    int wantReturned;
    std::size_t wantFacts;
    // Null means that no date was seen, and then both observed columns must be null.
    std::optional<std::string> wantObservedStart;
  } cases[] = {
      {"explicit success without rows",
       R"({"success": true, "data": []})",
       {"shop_uv"},
       "ready_empty",
       0,
       0,
       std::nullopt},
      {"rows that lack region or value still count",
       R"([{"statDate": "2024-05-01", "countryName": "US"}, {"statDate": "2024-05-02", "note": "x"}])",
       {"shop_uv"},
       "ready",
       2,
       0,
       "2024-05-01"},
      {"page without a dimension",
       R"({"2024-05-01": [{"countryName": "US", "countryUv": 5}]})",
       {},
       "ready",
       1,
       0,
       "2024-05-01"},
  };
  // In the second case one row lacks a value and the other a region too, so two rows are returned
  // and no facts come out, yet their dates still set the observed start to 2024-05-01.
  for (const Case& c : cases) {
    const auto rows = sarowsBuyerRun({c.page}, sarowsBuyerRequest("2024-05-01", "2024-05-07", c.dimensions));
    EXPECT_EQ(sarowsBuyerOfType(rows, "fact").size(), c.wantFacts) << c.name;
    const auto coverage = sarowsBuyerOfType(rows, "coverage");
    ASSERT_EQ(coverage.size(), 1U) << c.name;
    EXPECT_EQ(coverage[0]["source_state"], c.wantState) << c.name;
    EXPECT_EQ(coverage[0]["returned_rows"], c.wantReturned) << c.name;
    // Without a requested dimension the coverage row carries an empty string, not null.
    EXPECT_EQ(coverage[0]["dimension"], c.dimensions.empty() ? std::string() : c.dimensions[0]) << c.name;
    if (c.wantObservedStart) {
      EXPECT_EQ(coverage[0]["observed_start"], *c.wantObservedStart) << c.name;
    } else {
      EXPECT_TRUE(coverage[0]["observed_start"].is_null()) << c.name;
      EXPECT_TRUE(coverage[0]["observed_end_exclusive"].is_null()) << c.name;
    }
  }
}

TEST(SarowsBuyerRows, PageWithoutRowsNeedsAnExplicitSuccess) {
  // The three pages fail for different reasons: no success member, a success given as text, and a
  // boolean false.
  for (std::string_view page : {"[]", R"({"success": "true", "data": []})", R"({"success": false, "data": []})"}) {
    // The first page is a valid empty one for shop_uv, so the error must come from the second page
    // and name its dimension; one good page does not save the call.
    auto got = normalizeLocalStoreAnalyticsBuyerRows(
        {storetest::ParseJSON(R"({"success": true, "data": []})"), storetest::ParseJSON(page)},
        sarowsBuyerRequest("2024-05-01", "2024-05-07", {"shop_uv", "total_bus_cnt"}));
    ASSERT_FALSE(got.has_value()) << page;
    const auto* s = got.error().Find();
    ASSERT_NE(s, nullptr) << page;
    EXPECT_EQ(s->Subreason, "prepare_buyer_dimension_unavailable") << page;
    EXPECT_EQ(s->Reason, "invalid_parameter_value") << page;
    EXPECT_NE(got.error().Text().find("buyer distribution dimension \"total_bus_cnt\" returned no rows without an "
                                      "explicit successful source envelope"),
              std::string::npos)
        << got.error().Text();
  }
}

// The first two pages share dimension, date and country and so share a fact key; the third differs
// only by its dimension.
TEST(SarowsBuyerRows, SameCountryAndDateAcrossPagesFolds) {
  const auto rows =
      sarowsBuyerRun({R"({"2024-05-01": [{"countryName": "US", "countryUv": 5, "rank": 1, "rate": 0.1}]})",
                      R"({"2024-05-01": [{"countryName": "US", "countryUv": 9, "rate": null}]})",
                      R"({"2024-05-01": [{"countryName": "US", "busCnt": 2}]})"},
                     sarowsBuyerRequest("2024-05-01", "2024-05-07", {"shop_uv", "shop_uv", "total_bus_cnt"}));
  const auto facts = sarowsBuyerOfType(rows, "fact");
  ASSERT_EQ(facts.size(), 2U);  // one per dimension
  const auto coverage = sarowsBuyerOfType(rows, "coverage");
  // The coverage keys of the two shop_uv pages match as well, because window and dimension are the
  // same, so three pages leave two coverage rows.
  ASSERT_EQ(coverage.size(), 2U);
  for (const auto& fact : facts) {
    if (fact["dimension"] != "shop_uv") {
      // Only one page feeds this dimension, so its count of 2 must pass through the merge
      // untouched.
      EXPECT_DOUBLE_EQ(fact["buyer_count"].get<double>(), 2);
      continue;
    }
    // The later page wins where it has a value, so 9 replaces 5.
    EXPECT_DOUBLE_EQ(fact["buyer_count"].get<double>(), 9);
    // The second page has no rank and a null rate, and neither wipes out the 1 and 0.1 from the
    // first page.
    EXPECT_EQ(fact["rank_no"], 1);
    EXPECT_DOUBLE_EQ(fact["value_rate"].get<double>(), 0.1);
  }
}

// Calls the walk directly, without the dated reading that the normaliser tries first. That is why
// a member named by a date gives its rows the default date here.
TEST(SarowsBuyerRegionRows, WalksUndatedPages) {
  struct Case {
    std::string_view name;
    std::string_view page;
    std::string_view defaultDate;
    std::vector<std::string_view> wantRegions;  // in walk order
    // Pairs with wantRegions by index, so both lists need the same length; an empty string means
    // the row must have no statDate.
    std::vector<std::string_view> wantDates;
  } cases[] = {
      {"members in name order, lists in order",
       R"({"b": [{"countryName": "DE", "shopUv": 1}, {"countryName": "FR", "uv": 2}], "a": {"region": "US", "value": "3"}})",
       "2024-05-07",
       {"US", "DE", "FR"},
       {"2024-05-07", "2024-05-07", "2024-05-07"}},
      {"a row keeps its own date",
       R"([{"countryName": "US", "countryUv": 1, "statDate": "2024-05-02 00:00:00"}])",
       "2024-05-07",
       {"US"},
       {"2024-05-02 00:00:00"}},
      {"date member names give no date",
       R"({"2024-05-01": [{"countryName": "US", "countryUv": 1}]})",
       "2024-05-07",
       {"US"},
       {"2024-05-07"}},
      {"no default date sets none", R"([{"countryName": "US", "countryUv": 1}])", "", {"US"}, {""}},
      {"JSON text is parsed",
       R"({"data": " [{\"countryName\": \"JP\", \"countryUv\": 4}]"})",
       "2024-05-07",
       {"JP"},
       {"2024-05-07"}},
      {"broken JSON text ends the branch",
       R"({"data": "[{\"countryName\": ", "x": [{"countryName": "US", "uv": 1}]})",
       "2024-05-07",
       {"US"},
       {"2024-05-07"}},
      {"the first present value key decides",
       R"([{"countryName": "US", "shopUv": "n/a", "countryUv": 5}])",
       "2024-05-07",
       {},
       {}},
      {"a row without a region", R"([{"countryUv": 5}])", "2024-05-07", {}, {}},
  };
  // In the first case "a" is visited before "b" although the page lists it last, which gives US,
  // DE, FR. In the case with "n/a", shopUv is present but not a number, and the 5 under countryUv
  // is not used instead, so the row is dropped.
  for (const Case& c : cases) {
    const auto rows = localStoreAnalyticsBuyerRegionRows(storetest::ParseJSON(c.page), "shop_uv", c.defaultDate);
    // Stops the test on a wrong count, since the loop below indexes the expected lists by row
    // number.
    ASSERT_EQ(rows.size(), c.wantRegions.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Rows are copied with their source member names, so the region sits under whichever name
      // the page used.
      const std::string region = rows[i].contains("countryName") ? rows[i]["countryName"].get<std::string>()
                                                                 : rows[i]["region"].get<std::string>();
      EXPECT_EQ(region, c.wantRegions[i]) << c.name;
      // Compares the raw text: a row that came with "2024-05-02 00:00:00" keeps its time part.
      const std::string date = rows[i].contains("statDate") ? rows[i]["statDate"].get<std::string>() : "";
      EXPECT_EQ(date, c.wantDates[i]) << c.name;
    }
  }
}

// The US row holds another valid row, CA, among its children, so a walk that went on into
// collected rows would return two.
TEST(SarowsBuyerRegionRows, CollectedRowsAreCopiesAndNotDescended) {
  const SarowsBuyerValue page = storetest::ParseJSON(
      R"([{"countryName": "US", "countryUv": 1, "children": [{"countryName": "CA", "countryUv": 2}]}])");
  const auto rows = localStoreAnalyticsBuyerRegionRows(page, "shop_uv", "2024-05-07");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["countryName"], "US");
  // The default date was written to the returned copy only.
  EXPECT_FALSE(page[0].contains("statDate"));  // the page itself is left as it was
}

}  // namespace
}  // namespace sellbox::storeengine
