// Pins the SQL the query profiles compile: every profile, with one and two windows, prepares on views with
// exactly the catalog columns, reads only and names period_label first; then each profile's rows on sample
// data, the morning brief's window rules and warning levels, and hostile filter values that never become SQL.
#include "app/businessdata/query_profiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/businessdata/query_test_db.hpp"

namespace sellbox::app::businessdata {
namespace {

using testdb::Database;

// The end date is exclusive, so 2025-03-01 belongs to this window and not to the comparison window
// that ends there. Both cover seven days.
const QueryWindow kBdqpCurrent{"current", "2025-03-01", "2025-03-08"};
const QueryWindow kBdqpComparison{"comparison", "2025-02-22", "2025-03-01"};
// The pair morning_brief accepts: one day, 2025-03-09, directly after the seven days from the 2nd
// to the 8th.
const std::vector<QueryWindow> kBdqpBriefWindows{{"current", "2025-03-09", "2025-03-10"},
                                                             {"comparison", "2025-03-02", "2025-03-09"}};

// Looks a profile up by id and compiles it. An unknown id throws from at(). A compile error marks
// the test as failed but does not stop it, and the caller goes on with an empty string.
std::string bdqpCompile(const std::string& profile, const QueryRequest& request,
                        const std::vector<QueryWindow>& windows) {
  auto profiles = queryProfiles();
  auto sql = profiles.at(profile).Compile(request, windows);
  // The message calls error() only when there is no value, since an expected that holds a value
  // has no error to read.
  EXPECT_TRUE(sql.has_value()) << profile << ": " << (sql ? "" : sql.error().Text());
  return sql.value_or("");
}

// Counts occurrences that do not overlap, resuming after each match. The searched part must not be
// empty, or the search would find the same position forever.
std::size_t bdqpCount(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every profile, with one and with two windows, prepares on views that have
// exactly the catalog columns, reads only, and names period_label first.
TEST(BizProfilesTable, EveryStatementRunsOnTheCatalogViews) {
  Database db;
  const auto profiles = queryProfiles();
  // A profile added to the table or removed from it fails here first, which calls for a look at
  // the filters set below.
  ASSERT_EQ(profiles.size(), 18u);
  // Fills the filter lists that the profiles read, so the IN clauses are prepared by SQLite too; a
  // wrong column name in one would show up as a query error.
  QueryRequest request;
  request.Filters.ChannelTypes = {"a"};
  request.Filters.Regions = {"US"};
  request.Filters.OrderStatuses = {"paid"};
  request.Filters.ProductIDs = {"p1"};
  request.Filters.SourceTypes = {"search"};
  request.Filters.ProfileTypes = {"country"};
  request.Filters.VisitorCountries = {"US"};
  request.Filters.AccountKeys = {"k1"};
  for (const auto& [id, profile] : profiles) {
    for (const auto& dataset : profile.Datasets) EXPECT_FALSE(dataset.empty()) << id;
    // The brief refuses any other windows, so it gets its own pair in both rounds, while the other
    // profiles run with one window and then with two.
    const bool brief = id == "morning_brief";
    for (const auto& windows : {brief ? kBdqpBriefWindows : std::vector{kBdqpCurrent},
                                brief ? kBdqpBriefWindows : std::vector{kBdqpCurrent, kBdqpComparison}}) {
      const auto sql = bdqpCompile(id, request, windows);
      // The row cap travels beside the statement, so a LIMIT in the text would be a second cap.
      EXPECT_EQ(sql.find("LIMIT"), std::string::npos) << id;
      for (const auto& dataset : profile.Datasets) {
        // Ties the declared dataset list to the SQL: a dataset that is listed but not read fails
        // here.
        EXPECT_NE(sql.find("local_" + dataset), std::string::npos) << id << " reads " << dataset;
      }
      // Runs the statement on the test views, which proves more than a text comparison: column
      // names, equal column counts across the union, and valid ORDER BY terms.
      const auto result = db.Query(sql);
      EXPECT_EQ(result.Error, "") << id << "\n" << sql;
      // This has to stop the test on failure, because front() on an empty vector is undefined.
      ASSERT_FALSE(result.Columns.empty()) << id;
      EXPECT_EQ(result.Columns.front(), "period_label") << id;
    }
  }
}

TEST(BizProfilesShape, WindowUnionAndFilterText) {
  QueryRequest request;
  const auto two = bdqpCompile("store_overview", request, {kBdqpCurrent, kBdqpComparison});
  // rfind with position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(two.rfind("SELECT 'current' AS period_label, metric_date, ", 0), 0u) << two;
  EXPECT_EQ(bdqpCount(two, "\nUNION ALL\n"), 1u);
  EXPECT_NE(two.find("\nUNION ALL\nSELECT 'comparison' AS period_label"), std::string::npos);
  EXPECT_TRUE(two.ends_with("\nORDER BY period_label, metric_date")) << two;
  // One ORDER BY for two windows shows that the sort sits after the union and not inside each
  // statement.
  EXPECT_EQ(bdqpCount(two, "ORDER BY"), 1u);
  // The trailing comma keeps the longer rival column names from satisfying the search.
  EXPECT_NE(two.find("avg_reply_minutes AS avg_reply_seconds,"), std::string::npos);

  // Without filter values the window predicate runs straight into GROUP BY, with no leftover AND.
  const auto none = bdqpCompile("traffic_channels", request, {kBdqpCurrent});
  EXPECT_NE(none.find("metric_date < '2025-03-08' GROUP BY channel_type, channel_root"), std::string::npos) << none;

  // The second value shows both steps of quoting: the outer blanks are cut and the inner quote is
  // doubled, so " b'c " becomes 'b''c'.
  request.Filters.ChannelTypes = {"a", " b'c "};
  const auto filtered = bdqpCompile("traffic_channels", request, {kBdqpCurrent});
  EXPECT_NE(filtered.find("metric_date < '2025-03-08' AND channel_type IN ('a', 'b''c') GROUP BY"),
            std::string::npos)
      << filtered;

  // The three helper rules the profiles lean on: an empty list adds no condition, strings are
  // trimmed and quoted, and duplicates are kept.
  EXPECT_EQ(sqlIn("x", {}), "");
  EXPECT_EQ(sqlString(" it's\t"), "'it''s'");
  EXPECT_EQ(sqlIn("x", {"a", "a"}), " AND x IN ('a', 'a')");
}

TEST(BizProfilesRun, TrafficChannelsGroupsSumsAndFilters) {
  Database db;
  // Two days of one channel test the summing, a second channel the grouping, and the row on the
  // exclusive end date the window. Its 100 visitors would stand out in any sum.
  for (const auto& [date, type, root, visitors] :
       {std::tuple{"2025-03-01", "search", "搜索", 10}, {"2025-03-02", "search", "搜索", 5},
        {"2025-03-02", "ad", "广告", 7}, {"2025-03-08", "search", "搜索", 100} /* outside the window */}) {
    // nullptr stores SQL NULL. No row has a value for inquiry_visitors, so its sum has to come
    // back as NULL and not as 0.
    db.Insert("traffic_channels", {{"metric_date", std::string(date)},
                                   {"channel_type", std::string(type)},
                                   {"channel_root", std::string(root)},
                                   {"visitors", std::int64_t{visitors}},
                                   {"qk_visitors", std::int64_t{1}},
                                   {"inquiry_visitors", nullptr}});
  }
  QueryRequest request;
  auto result = db.Query(bdqpCompile("traffic_channels", request, {kBdqpCurrent}));
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.Columns, (std::vector<std::string>{"period_label", "channel_type", "channel_root",
                                                      "sum_daily_visitors", "sum_daily_qk_visitors",
                                                      "sum_daily_inquiry_visitors"}));
  ASSERT_EQ(result.Rows.size(), 2u);
  // 10 + 5 = 15 visitors and 1 + 1 = 2 in the next column. This row leads because the larger sum
  // sorts first, although "ad" comes before "search" in the alphabet.
  EXPECT_EQ(result.Rows[0], (std::vector<std::string>{"current", "search", "搜索", "15", "2", "NULL"}));
  EXPECT_EQ(result.Rows[1], (std::vector<std::string>{"current", "ad", "广告", "7", "1", "NULL"}));

  // The blanks around the value are trimmed when it is quoted, so it still matches the stored
  // "ad".
  request.Filters.ChannelTypes = {" ad "};
  result = db.Query(bdqpCompile("traffic_channels", request, {kBdqpCurrent}));
  ASSERT_EQ(result.Rows.size(), 1u);
  EXPECT_EQ(result.Rows[0][1], "ad");
}

TEST(BizProfilesRun, LatestDayAndSnapshotOnly) {
  Database db;
  // Two days fall in the comparison window, two in the current one, and one after both. Each
  // window must pick its own latest day, not the latest of the table.
  for (const auto* date : {"2025-02-25", "2025-02-27", "2025-03-02", "2025-03-05", "2025-03-09"}) {
    db.Insert("account_performance", {{"metric_date", std::string(date)},
                                      {"account_key", std::string("k1")},
                                      {"source_row_key", std::string("r")}});
    db.Insert("communication_summary", {{"snapshot_date", std::string(date)}, {"unread_messages", std::int64_t{3}}});
  }
  QueryRequest request;
  // Both profiles select their date column first, so row[1] is the date whether it is called
  // metric_date or snapshot_date.
  for (const auto* profile : {"account_performance", "communication_summary"}) {
    const auto result = db.Query(bdqpCompile(profile, request, {kBdqpCurrent, kBdqpComparison}));
    ASSERT_EQ(result.Error, "") << profile;
    std::vector<std::string> got;
    for (const auto& row : result.Rows) got.push_back(row[0] + " " + row[1]);
    // 2025-03-09 lies in neither window.
    EXPECT_EQ(got, (std::vector<std::string>{"comparison 2025-02-27", "current 2025-03-05"})) << profile;
  }
}

TEST(BizProfilesRun, ServiceAccountFilterSparesShopRows) {
  Database db;
  db.Insert("service_shop_metrics", {{"snapshot_date", std::string("2025-03-03")},
                                     {"metric_name", std::string("响应率")},
                                     {"metric_value", std::string("90%")},
                                     {"metric_numeric", 0.9},
                                     {"rating", std::string("good")}});
  // Two accounts with identical figures, so the key alone decides which rows the filter keeps.
  for (const auto* key : {"k1", "k2"}) {
    db.Insert("service_account_metrics", {{"snapshot_date", std::string("2025-03-03")},
                                          {"account_key", std::string(key)},
                                          {"account_name", std::string("n")},
                                          {"new_buyer_num", std::int64_t{4}}});
    db.Insert("service_quality_issues", {{"snapshot_date", std::string("2025-03-03")},
                                         {"account_key", std::string(key)},
                                         {"account_name", std::string("n")},
                                         {"total_records", std::int64_t{2}}});
  }
  QueryRequest request;
  // With k2 requested, one account row and one quality row should remain, plus the shop row, which
  // has no account to match.
  request.Filters.AccountKeys = {"k2"};
  const auto sql = compileBusinessDataServiceQuery(request, {kBdqpCurrent});
  ASSERT_TRUE(sql.has_value());
  const auto result = db.Query(*sql);
  ASSERT_EQ(result.Error, "");
  std::vector<std::string> got;
  // The parts are record_type, account_key, name and value_numeric. The shop row has an empty key,
  // hence the double slash in "shop//".
  for (const auto& row : result.Rows) got.push_back(row[2] + "/" + row[3] + "/" + row[5] + "/" + row[7]);
  // The rows come in text order of record_type: account, quality, shop.
  EXPECT_EQ(got, (std::vector<std::string>{"account/k2/service_performance/4", "quality/k2/quality_issues/2",
                                           "shop//响应率/0.9"}));
}

TEST(BizProfilesRun, BuyerDistributionFactsThenCoverageRows) {
  Database db;
  // The two regions let the filter below keep one fact and drop the other.
  const struct {
    const char* region;
    double buyers;
    std::int64_t rank;
  } facts[] = {{"US", 5.0, 1}, {"DE", 3.0, 2}};
  for (const auto& fact : facts) {
    db.Insert("buyer_distribution", {{"record_type", std::string("fact")},
                                     {"metric_date", std::string("2025-03-02")},
                                     {"dimension", std::string("shop_uv")},
                                     {"region", std::string(fact.region)},
                                     {"buyer_count", fact.buyers},
                                     {"rank_no", fact.rank}});
  }
  // Its bounds equal those of the query window exactly, which is the condition for a coverage row
  // to be returned.
  db.Insert("buyer_distribution", {{"record_type", std::string("coverage")},
                                   {"period_start", std::string("2025-03-01")},
                                   {"period_end_exclusive", std::string("2025-03-08")},
                                   {"dimension", std::string("shop_uv")},
                                   {"source_state", std::string("complete")},
                                   {"returned_rows", std::int64_t{2}}});
  // A coverage row of another period is not this window's.
  db.Insert("buyer_distribution", {{"record_type", std::string("coverage")},
                                   {"period_start", std::string("2025-03-01")},
                                   {"period_end_exclusive", std::string("2025-03-09")},
                                   {"dimension", std::string("shop_uv")}});
  QueryRequest request;
  // Applies to the facts. The coverage row has no region and must survive the filter all the same.
  request.Filters.Regions = {"US"};
  const auto result = db.Query(bdqpCompile("buyer_distribution", request, {kBdqpCurrent}));
  ASSERT_EQ(result.Error, "");
  // One coverage row and the US fact: the DE fact is filtered out, and the coverage row ending on
  // 2025-03-09 belongs to another period.
  ASSERT_EQ(result.Rows.size(), 2u);
  // Coverage sorts before fact. The NULLs in the middle stand for fact columns, and the last two
  // for observed dates that were not inserted.
  EXPECT_EQ(result.Rows[0], (std::vector<std::string>{"current", "coverage", "NULL", "shop_uv", "NULL", "NULL",
                                                      "NULL", "NULL", "complete", "2", "NULL", "NULL"}));
  EXPECT_EQ(result.Rows[1][1], "fact");
  EXPECT_EQ(result.Rows[1][4], "US");
  // The reverse case: source_state belongs to coverage rows and is NULL on a fact.
  EXPECT_EQ(result.Rows[1][8], "NULL");
}

TEST(BizProfilesRun, MonthlyExportKeepsCalendarBoundsAndRecomputesRates) {
  Database db;
  // The January days have unequal traffic, so a ratio of sums and a mean of daily rates differ.
  // The February day is all zeros to reach the zero denominator.
  for (const auto& [date, exposures, clicks, visitors, leads] :
       {std::tuple{"2025-01-30", 100, 10, 10, 1}, {"2025-01-31", 300, 30, 30, 2}, {"2025-02-03", 0, 0, 0, 0}}) {
    db.Insert("store_overview", {{"metric_date", std::string(date)},
                                 {"search_exposures", std::int64_t{exposures}},
                                 {"search_clicks", std::int64_t{clicks}},
                                 {"visitors", std::int64_t{visitors}},
                                 {"business_leads", std::int64_t{leads}}});
  }
  QueryRequest request;
  // One window that crosses a month boundary must split into two rows.
  const auto result = db.Query(bdqpCompile("store_monthly_export", request, {{"current", "2025-01-30", "2025-02-05"}}));
  ASSERT_EQ(result.Error, "");
  ASSERT_EQ(result.Rows.size(), 2u);
  const auto& jan = result.Rows[0];
  // Skips the label and takes columns 1 to 9, from month to search_click_rate. The month ends at
  // 2025-02-01 by the calendar, and the observed end is the same date because the last January row
  // is the 31st. The rate is 40 / 400 = 0.1.
  EXPECT_EQ((std::vector<std::string>(jan.begin() + 1, jan.begin() + 10)),
            (std::vector<std::string>{"2025-01", "2025-01-01", "2025-02-01", "2", "2025-01-30", "2025-02-01", "400",
                                      "40", "0.1"}));
  EXPECT_EQ(jan[17], "0.075");  // (1 + 2) / (10 + 30), not the mean of daily rates
  const auto& feb = result.Rows[1];
  EXPECT_EQ(feb[1], "2025-02");
  EXPECT_EQ(feb[9], "NULL");   // no exposures: no rate rather than a division by zero
  // Zero visitors give no lead rate either, by the same rule.
  EXPECT_EQ(feb[17], "NULL");
}

TEST(BizProfilesMorningBrief, WindowRules) {
  QueryRequest request;
  struct Case {
    std::vector<QueryWindow> Windows;
    std::string Subreason;  // empty: compiles
  };
  // Each refused case breaks one rule. In order: the windows leave a gap on 2025-03-08, the
  // current window has two days, the prior one has six, an end date does not parse, the comparison
  // is missing, and the two windows are swapped. The first four are mismatches; the last two fail
  // the earlier check on count and labels.
  const std::vector<Case> cases = {
      {kBdqpBriefWindows, ""},
      {{{"current", "2025-03-09", "2025-03-10"}, {"comparison", "2025-03-01", "2025-03-08"}},
       "query_comparison_window_mismatch"},
      {{{"current", "2025-03-09", "2025-03-11"}, {"comparison", "2025-03-02", "2025-03-09"}},
       "query_comparison_window_mismatch"},
      {{{"current", "2025-03-09", "2025-03-10"}, {"comparison", "2025-03-03", "2025-03-09"}},
       "query_comparison_window_mismatch"},
      {{{"current", "2025-03-09", "bad"}, {"comparison", "2025-03-02", "2025-03-09"}},
       "query_comparison_window_mismatch"},
      {{{"current", "2025-03-09", "2025-03-10"}}, "query_comparison_required"},
      {{{"comparison", "2025-03-02", "2025-03-09"}, {"current", "2025-03-09", "2025-03-10"}},
       "query_comparison_required"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = compileBusinessDataMorningBriefQuery(request, cases[i].Windows);
    if (cases[i].Subreason.empty()) {
      EXPECT_TRUE(got.has_value()) << i;
    } else {
      // Stops the test if the query compiled after all, since the next line reads the error.
      ASSERT_FALSE(got.has_value()) << i;
      EXPECT_EQ(got.error().Find()->Subreason, cases[i].Subreason) << i;
    }
  }
}

TEST(BizProfilesMorningBrief, WarningLevelsAndChannelShares) {
  Database db;
  // Seven prior days: exposures 0, clicks 100, inquiries 10, leads 5, orders 2.
  for (int day = 2; day <= 8; ++day) {
    // One source row per day, with the date built from a single digit, so the loop has to stay
    // below 10. Identical days make each prior average equal to the daily value.
    db.Insert("store_overview", {{"metric_date", "2025-03-0" + std::to_string(day)},
                                 {"exposures", std::int64_t{0}},
                                 {"total_clicks", std::int64_t{100}},
                                 {"inquiries", std::int64_t{10}},
                                 {"business_leads", std::int64_t{5}},
                                 {"orders", nullptr}});
  }
  // The current day: clicks -10 %, inquiries -20 %, leads +20 %, orders unknown.
  db.Insert("store_overview", {{"metric_date", std::string("2025-03-09")},
                               {"exposures", std::int64_t{0}},
                               {"total_clicks", std::int64_t{90}},
                               {"inquiries", std::int64_t{8}},
                               {"business_leads", std::int64_t{6}},
                               {"orders", nullptr}});
  // Covers three kinds of root: a text, an empty string and NULL. The visitors add up to 40, the
  // base of the shares checked below.
  for (const auto& [type, root, visitors] :
       {std::tuple{"search", "搜索", 30}, {"ad", "", 10}, {"other", nullptr, 0}}) {
    db.Insert("traffic_channels", {{"metric_date", std::string("2025-03-09")},
                                   {"channel_type", std::string(type)},
                                   {"channel_root", root == nullptr ? testdb::Cell{nullptr} : std::string(root)},
                                   {"visitors", std::int64_t{visitors}}});
  }
  QueryRequest request;
  const auto sql = compileBusinessDataMorningBriefQuery(request, kBdqpBriefWindows);
  ASSERT_TRUE(sql.has_value());
  const auto result = db.Query(*sql);
  ASSERT_EQ(result.Error, "") << *sql;
  ASSERT_EQ(result.Columns.size(), 16u);
  EXPECT_EQ(result.Columns.back(), "comparison_observed_days");
  std::vector<std::string> got;
  for (const auto& row : result.Rows) {
    // Picks section, metric key, dimension key and label, current value, change rate, warning
    // level, share and the two day counts, so a mismatch shows the whole row at once.
    got.push_back(row[1] + ":" + row[2] + ":" + row[4] + ":" + row[5] + ":" + row[6] + ":" + row[8] + ":" + row[9] +
                  ":" + row[10] + ":" + row[14] + ":" + row[15]);
  }
  // Clicks fall from 100 to 90, exactly the yellow limit, and inquiries from 10 to 8, exactly the
  // red one. Exposures of 0 against 0 are green without a change rate. The click rate has no
  // exposures to divide by and orders are NULL, so both are unavailable. The shares are 30 / 40,
  // 10 / 40 and 0 / 40. The empty root stays an empty label, while the NULL root falls back to the
  // channel type "other".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "kpi:business_leads:::6:0.2:green:NULL:1:7",
                     "kpi:click_through_rate:::NULL:NULL:unavailable:NULL:1:7",
                     "kpi:clicks:::90:-0.1:yellow:NULL:1:7",
                     "kpi:exposures:::0:NULL:green:NULL:1:7",
                     "kpi:inquiries:::8:-0.2:red:NULL:1:7",
                     "kpi:orders:::NULL:NULL:unavailable:NULL:1:7",
                     "traffic_channel:channel_visitors:search:搜索:30:NULL:NULL:0.75:NULL:NULL",
                     "traffic_channel:channel_visitors:ad::10:NULL:NULL:0.25:NULL:NULL",
                     "traffic_channel:channel_visitors:other:other:0:NULL:NULL:0.0:NULL:NULL",
                 }));
}

// Hostile filter values stay values: the statement is still one read-only
// statement, matches only rows holding exactly that text, and even a host
// that runs every statement in the text changes nothing.
TEST(BizProfilesHostile, FilterValuesNeverBecomeSQL) {
  // Each value would change the statement if its quote or comment mark were read as SQL. None has
  // outer blanks, so trimming leaves them intact and they can match the stored text exactly.
  const std::vector<std::string> hostile = {
      "x'); DROP VIEW local_traffic_channels; --",
      "' OR '1'='1",
      "a' UNION ALL SELECT sql, 1, 1, 1, 1 FROM sqlite_master --",
      "/* open comment",
      "-- comment",
      "line\nbreak'; DELETE FROM t_traffic_channels; SELECT '",
      "\\'; DROP TABLE t_traffic_channels; --",
  };
  Database db;
  // Every value is also stored as a channel type, so a correct filter has exactly one row to find
  // for each.
  for (const auto& value : hostile) {
    db.Insert("traffic_channels", {{"metric_date", std::string("2025-03-02")},
                                   {"channel_type", value},
                                   {"channel_root", std::string("r")},
                                   {"visitors", std::int64_t{1}}});
  }
  // An ordinary row that no filter below asks for. It would appear as an extra result if a value
  // widened the condition.
  db.Insert("traffic_channels", {{"metric_date", std::string("2025-03-02")},
                                 {"channel_type", std::string("plain")},
                                 {"channel_root", std::string("r")},
                                 {"visitors", std::int64_t{1}}});
  // Taken once, before any of the compiled statements run, so the comparison in the loop also
  // catches changes that add up over several values.
  const auto before = db.Snapshot();
  for (const auto& value : hostile) {
    QueryRequest request;
    request.Filters.ChannelTypes = {value};
    const auto sql = bdqpCompile("traffic_channels", request, {kBdqpCurrent});
    const auto result = db.Query(sql);
    EXPECT_EQ(result.Error, "") << value;
    // One row rules out both failures: a filter that matches too much and one whose quoting
    // altered the value.
    ASSERT_EQ(result.Rows.size(), 1u) << value;
    EXPECT_EQ(result.Rows[0][1], value);
    // Unlike Query, this runs all the statements in the text, so a second one hidden behind a
    // semicolon would take effect and show in the snapshot.
    EXPECT_TRUE(db.ExecAll(sql)) << value;
    EXPECT_EQ(db.Snapshot(), before) << value;
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
