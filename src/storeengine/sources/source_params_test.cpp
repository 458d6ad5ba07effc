/*
 * Runs the parameter and variant builders and their date helpers on small hand-made plans and
 * compares the results with literal JSON or dates. Helpers build an adapter and a one-dataset
 * plan, so a table row needs to state only what matters to its branch. Base parameters are
 * compared as JSON values, while variant lists are compared as dumped text in order, because the
 * sequence of requests matters as much as their content. Failures are checked by message and by
 * reason path.
 */
#include "storeengine/sources/source_params.hpp"
#include "storeengine/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sellbox::storeengine {
namespace {

// A page size of 0 leaves pagination unset instead of storing a zero, so the default also covers
// adapters without pagination. The role is filled in but plays no part in the parameters.
LocalStoreAnalyticsSourceAdapter saspAdapter(std::string name, std::string staticParams = "{}",
                                             std::int64_t pageSize = 0) {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = std::move(name);
  adapter.Role = "primary";
  adapter.StaticParams = storetest::ParseJSON(staticParams);
  if (pageSize > 0) {
    LocalStoreAnalyticsPaginationAdapter pagination;
    pagination.Kind = "page";
    pagination.DefaultPageSize = pageSize;
    adapter.Pagination = pagination;
  }
  return adapter;
}

// An empty start stands for a plan that has only an end date. The dataset name matters for
// ads_report alone, where "ad_region_performance" selects a different request shape.
LocalStoreAnalyticsPlanDataset saspScope(std::optional<std::string> start, std::string end,
                                         std::string dataset = "store_overview") {
  LocalStoreAnalyticsPlanDataset planned;
  planned.Dataset = std::move(dataset);
  planned.EffectiveFetchWindow = {.StartDate = std::move(start), .EndDate = std::move(end)};
  return planned;
}

std::vector<std::string> saspDump(const std::vector<jsonstrict::Value>& variants) {
  std::vector<std::string> out;
  for (const auto& v : variants) out.push_back(v.dump());
  return out;
}

TEST(SasourceParams, BaseParametersByAdapterName) {
  struct Case {
    std::string adapter;
    std::string staticParams;
    std::int64_t pageSize;
    std::optional<std::string> start;
    std::string want;
  };
  // Each row shows a different way of treating the static parameters: kept and extended, kept
  // without the dates, or dropped altogether, as the "dropped" keys show. "other" matches no
  // branch and so shows the plain base. The order history row has no start, so its bounds are the
  // first and last second of the same day.
  const std::vector<Case> cases = {
      {"shop_flow", R"({"a":1})", 0, "2025-03-01", R"({"a":1,"startDate":"2025-03-01","endDate":"2025-03-07","terminalType":"TOTAL"})"},
      {"other", "{}", 0, std::nullopt, R"({"endDate":"2025-03-07"})"},
      {"shop_product", R"({"x":"y"})", 20, "2025-03-01",
       R"({"x":"y","statisticsType":"day","statDate":"2025-03-07","orderBy":"views","orderModel":"DESC","pageNo":1,"pageSize":20})"},
      {"visitor_detail", "{}", 30, "2025-03-01", R"({"startDate":"2025-03-01","endDate":"2025-03-07","pageNO":1,"pageSize":30})"},
      {"shop_diagnostics", "{}", 0, "2025-03-01", R"({"queryDate":"2025-03-07"})"},
      {"to_product_search_traffic", R"({"sourceType":"search"})", 0, "2025-03-01", R"({"sourceType":"search"})"},
      {"trade_orders_history_offset", R"({"dropped":true})", 50, std::nullopt,
       R"({"createDateFrom":"2025-03-07 00:00:00","createDateTo":"2025-03-07 23:59:59","start":0,"limit":50})"},
      {"communication_contacts", R"({"dropped":true})", 0, "2025-03-01", R"({"type":0,"startVersion":0})"},
      // Without a numeric own account id the static parameters stay.
      {"communication_conversations", R"({"k":1})", 20, "2025-03-01",
       R"({"k":1,"startDate":"2025-03-01","endDate":"2025-03-07"})"},
      // Without the binding the report-SQL adapter keeps its own parameters.
      {"ads_report_sql", "{}", 0, "2025-03-01", R"({"startDate":"2025-03-01","endDate":"2025-03-07"})"},
  };
  for (const auto& c : cases) {
    // The empty account and null checkpoint are deliberate inputs: they send the conversation and
    // report-SQL rows down their fallback paths.
    auto got = buildLocalStoreAnalyticsSourceParams(saspAdapter(c.adapter, c.staticParams, c.pageSize), "", nullptr,
                                                    saspScope(c.start, "2025-03-07"));
    EXPECT_EQ(got, storetest::ParseJSON(c.want)) << c.adapter << ": " << got.dump();
  }
}

TEST(SasourceParams, ParametersFromTheBriefSourceTables) {
  // The static "x" must vanish, because this branch begins a new object. With no start, both
  // filter times fall on the end day.
  auto regionAds = buildLocalStoreAnalyticsSourceParams(saspAdapter("ads_report", R"({"x":1})"), "", nullptr,
                                                        saspScope(std::nullopt, "2025-03-07", "ad_region_performance"));
  EXPECT_EQ(regionAds, storetest::ParseJSON(R"({"entityType":"report","filters":{"datasource":"region_whole_site",)"
                                R"("beginDateTime":"2025-03-07 00:00:00","endDateTime":"2025-03-07 23:59:59"},"include":"data"})"));

  // These adapters take their parameters from the brief's call tables. The "static" key is a
  // marker: if it survives, the base was extended instead of replaced. The tables' own values are
  // not pinned here.
  for (const char* name : {"ads_report", "shop_channel", "shop_summary", "account_summary", "trade_orders_offset"}) {
    auto got = buildLocalStoreAnalyticsSourceParams(saspAdapter(name, R"({"static":1})"), "", nullptr,
                                                    saspScope("2025-03-01", "2025-03-07"));
    EXPECT_TRUE(got.is_object()) << name;
    EXPECT_FALSE(got.contains("static")) << name << ": " << got.dump();
  }

  // The spaces around the account test the trimming; without it the digit check would fail and the
  // static parameters and dates would be kept.
  auto conversations = buildLocalStoreAnalyticsSourceParams(saspAdapter("communication_conversations", "{}", 25),
                                                            " 12345 ", nullptr, saspScope("2025-03-01", "2025-03-07"));
  EXPECT_EQ(conversations["count"], 25);
  EXPECT_FALSE(conversations.contains("startDate")) << conversations.dump();
  auto summary = buildLocalStoreAnalyticsSourceParams(saspAdapter("recent_conversations_summary", "{}", 25), "12345",
                                                      nullptr, saspScope("2025-03-01", "2025-03-07"));
  // The summary keeps the call's own count; only the export sets the page size.
  EXPECT_EQ(summary["count"], 20) << summary.dump();
  // Compared with a number, so an account sent as text would fail here.
  EXPECT_EQ(summary["selfZelId"], 12345) << summary.dump();
}

TEST(SasourceParams, VariantLists) {
  struct Case {
    std::string adapter;
    std::optional<std::string> start;
    std::string end;
    std::vector<std::string> want;
  };
  // The full year splits into four quarters that meet without overlap, and a missing start gives
  // one single-day window. Shop diagnostics covers only the end day, giving two variants for seven
  // days, while account diagnostics covers each day, giving six for three. Keys are written in the
  // order the builder assigns them, which is why endDate precedes startDate in the row without a
  // start.
  const std::vector<Case> cases = {
      {"member_identity", "2025-03-01", "2025-03-07", {}},
      {"shop_region_country", std::nullopt, "2025-03-07",
       {R"({"endDate":"2025-03-07","startDate":"2025-03-07"})"}},
      {"shop_region_country", "2024-01-01", "2024-12-31",
       {R"({"startDate":"2024-01-01","endDate":"2024-03-31"})", R"({"startDate":"2024-04-01","endDate":"2024-06-30"})",
        R"({"startDate":"2024-07-01","endDate":"2024-09-30"})", R"({"startDate":"2024-10-01","endDate":"2024-12-31"})"}},
      {"shop_diagnostics", "2025-03-01", "2025-03-07",
       {R"({"queryDate":"2025-03-07","dateType":0,"buyerType":0})", R"({"queryDate":"2025-03-07","dateType":0,"buyerType":1})"}},
      {"account_diagnostics", "2025-03-01", "2025-03-03",
       {R"({"queryDate":"2025-03-01","buyerType":0,"dateType":0})", R"({"queryDate":"2025-03-01","buyerType":1,"dateType":0})",
        R"({"queryDate":"2025-03-02","buyerType":0,"dateType":0})", R"({"queryDate":"2025-03-02","buyerType":1,"dateType":0})",
        R"({"queryDate":"2025-03-03","buyerType":0,"dateType":0})", R"({"queryDate":"2025-03-03","buyerType":1,"dateType":0})"}},
      {"quality_diagnostics", std::nullopt, "2025-03-07", {R"({"queryDate":"2025-03-07"})"}},
      {"shop_flow", std::nullopt, "2025-03-07", {R"({"endDate":"2025-03-07","terminalType":"TOTAL"})"}},
  };
  for (const auto& c : cases) {
    auto got = buildLocalStoreAnalyticsSourceVariants(saspAdapter(c.adapter), "", nullptr, saspScope(c.start, c.end));
    ASSERT_TRUE(got.has_value()) << c.adapter << ": " << got.error().Text();
    std::vector<std::string> want;
    // Parsing and dumping the expected text puts it through the same writer as the result, so
    // spacing in the literals does not matter.
    for (const auto& w : c.want) want.push_back(storetest::ParseJSON(w).dump());
    EXPECT_EQ(saspDump(*got), want) << c.adapter;
  }
}

TEST(SasourceParams, ReportSQLVariantNeedsTheBinding) {
  auto adapter = saspAdapter("ads_report_sql", R"({"own":1})");
  // A null checkpoint must give an error even though the adapter has static parameters to fall
  // back on.
  auto missing = buildLocalStoreAnalyticsSourceVariants(adapter, "", nullptr, saspScope("2025-03-01", "2025-03-07"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(storetest::ReasonPath(missing.error()), "source_contract_invalid/ads_report_sql_link_missing");

  auto checkpoint = newLocalStoreAnalyticsCheckpoint("ads_report_sql");
  // The key must match the binding name the builder looks up, and the value must be an object, or
  // it counts as absent.
  localStoreAnalyticsCheckpointBindings(checkpoint)["ads_report_sql_params"] = storetest::ParseJSON(R"({"filters":{"sql1":"q"}})");
  auto bound = buildLocalStoreAnalyticsSourceVariants(adapter, "", &checkpoint, saspScope("2025-03-01", "2025-03-07"));
  ASSERT_TRUE(bound.has_value());
  // Neither "own" nor the dates may appear: the binding is sent exactly as stored.
  EXPECT_EQ(saspDump(*bound), std::vector<std::string>{R"({"filters":{"sql1":"q"}})"});
}

TEST(SasourceParams, WindowsAndRanges) {
  // Three months after 2024-11-30 would be 2025-02-30, which rolls to 2025-03-02. The first window
  // therefore ends on 2025-03-01 and the second starts a day later.
  auto roll = localStoreAnalyticsQuarterWindows(std::string("2024-11-30"), "2025-06-30");
  ASSERT_TRUE(roll.has_value());
  ASSERT_GE(roll->size(), 2U);
  EXPECT_EQ((*roll)[0], (LocalStoreAnalyticsDateWindow{"2024-11-30", "2025-03-01"}));
  EXPECT_EQ((*roll)[1].Start, "2025-03-02");

  // A full quarter would run to 2025-04-14, so the end date cuts it.
  auto short_ = localStoreAnalyticsQuarterWindows(std::string("2025-01-15"), "2025-02-20");
  ASSERT_TRUE(short_.has_value());
  EXPECT_EQ(*short_, (std::vector<LocalStoreAnalyticsDateWindow>{{"2025-01-15", "2025-02-20"}}));

  struct Bad {
    std::optional<std::string> start;
    std::string end;
    bool quarters;
    std::string message;
  };
  // One row per way to fail: a month of 13, an end before its start, a start that is no date, and
  // an empty end. The flag picks the helper, as the two word the same faults differently.
  const std::vector<Bad> bad = {
      {"2025-13-01", "2025-03-01", true, "buyer window start is invalid"},
      {"2025-03-02", "2025-03-01", true, "buyer window end is invalid"},
      {"x", "2025-03-01", false, "effective window start date is invalid"},
      {"2025-03-01", "", false, "effective window date range is invalid"},
  };
  for (const auto& b : bad) {
    // Each row has to fail, because error() may be read only from a result that holds an error.
    errors::Error err = b.quarters ? localStoreAnalyticsQuarterWindows(b.start, b.end).error()
                                   : localStoreAnalyticsDateRange(b.start, b.end).error();
    EXPECT_EQ(err.Find()->Message, b.message);
    EXPECT_EQ(storetest::ReasonPath(err), "resume_manifest_invalid/plan_window_invalid");
  }

  struct Stat {
    std::optional<std::string> start;
    std::string end;
    std::string want;
  };
  // Covers both sides of the one-day limit. The reversed and unreadable periods give "custom", not
  // an error.
  for (const auto& s : std::vector<Stat>{{std::nullopt, "2025-03-01", "day"},
                                         {"2025-03-01", "2025-03-01", "day"},
                                         {"2025-03-01", "2025-03-02", "custom"},
                                         {"2025-03-02", "2025-03-01", "custom"},
                                         {"bad", "2025-03-01", "custom"}}) {
    EXPECT_EQ(localStoreAnalyticsPeriodStatisticsType(s.start, s.end), s.want) << s.end;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
