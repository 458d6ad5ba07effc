#include "app/businessdata/query/query_result.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "app/businessdata/query_profiles.hpp"
#include "storeengine/plans/data_plan.hpp"

namespace sellbox::app::businessdata {
namespace {

using BdqrtJson = jsonstrict::Value;

std::string bdqrtOutcome(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? "plain: " + err.Text() : s->Subreason + ": " + s->Message;
}

template <class T>
std::string bdqrtOutcome(const std::expected<T, errors::Error>& got) {
  return got ? std::string("ok") : bdqrtOutcome(got.error());
}

// One row of two columns, evidence for one dataset, in the bound namespace.
ReportQueryResult bdqrtPage() {
  ReportQueryResult page;
  page.Namespace = "veltrix_store_business_v3";
  page.Columns = {"stat_date", "visitors"};
  page.Rows = {BdqrtJson::parse(R"({"stat_date":"2025-03-01","visitors":12})")};
  page.RowCount = 1;
  page.Evidence = {"ev-1", "hash-1", {"snap-1"}, 5};
  return page;
}

TEST(BizQueryResultPage, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* profile;
    const char* planNamespace;
    std::function<void(ReportQueryResult&)> edit;
    const char* want;
  };
  const auto none = [](ReportQueryResult&) {};
  const std::vector<Case> cases = {
      {"bound page", "traffic_channels", "veltrix_store_business_v3", none, "ok"},
      {"truncated page", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Truncated = true; }, "ok"},
      {"blank plan namespace means veltrix_store", "traffic_channels", "  ",
       [](auto& p) { p.Namespace = "veltrix_store"; }, "ok"},
      {"default namespace against a bound plan", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Namespace = "veltrix_store"; },
       "query_result_namespace_mismatch: focused query namespace is not bound to the frozen plan"},
      {"namespace compared exactly", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Namespace = " veltrix_store_business_v3"; },
       "query_result_namespace_mismatch: focused query namespace is not bound to the frozen plan"},
      {"row count before evidence", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) {
         p.RowCount = 2;
         p.Rows = {p.Rows[0], p.Rows[0], p.Rows[0]};
         p.Evidence = {};
       },
       "query_result_row_count_mismatch: focused query rowCount does not match rows"},
      {"blank evidence id", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Evidence.ID = " \t"; }, "query_result_evidence_missing: focused query result is missing evidence"},
      {"blank result hash", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Evidence.ResultHash = ""; },
       "query_result_evidence_missing: focused query result is missing evidence"},
      {"repeated snapshot for two datasets", "trade_order_items", "veltrix_store_business_v3",
       [](auto& p) { p.Evidence.SnapshotIDs = {"s1", " s1 "}; },
       "query_result_evidence_mismatch: focused query evidence does not cover exactly the profile datasets"},
      {"one snapshot per dataset, blanks ignored", "trade_order_items", "veltrix_store_business_v3",
       [](auto& p) { p.Evidence.SnapshotIDs = {"s1", "", "s2"}; }, "ok"},
      {"more snapshots than datasets", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Evidence.SnapshotIDs = {"s1", "s2"}; },
       "query_result_evidence_mismatch: focused query evidence does not cover exactly the profile datasets"},
      {"no columns with rows", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Columns = {}; },
       "query_result_columns_invalid: focused query columns are empty or duplicated"},
      {"columns equal after trimming", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) {
         p.Columns = {"visitors", " visitors"};
         p.Rows = {BdqrtJson::parse(R"({"visitors":1," visitors":2})")};
       },
       "query_result_columns_invalid: focused query columns are empty or duplicated"},
      {"blank column", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) {
         p.Columns = {"stat_date", " "};
         p.Rows = {BdqrtJson::parse(R"({"stat_date":"x"," ":2})")};
       },
       "query_result_columns_invalid: focused query columns are empty or duplicated"},
      {"row with a key more", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Rows[0]["extra"] = 1; },
       "query_result_columns_invalid: focused query row does not match the declared columns"},
      {"null row", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Rows = {BdqrtJson()}; },
       "query_result_columns_invalid: focused query row does not match the declared columns"},
      {"row keyed by another name", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) { p.Rows = {BdqrtJson::parse(R"({"stat_date":"2025-03-01","Visitors":12})")}; },
       "query_result_columns_invalid: focused query row is missing a declared column"},
      {"empty page without columns", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) {
         p.Rows = {};
         p.RowCount = 0;
         p.Columns = {};
       },
       "ok"},
      {"empty page with columns", "traffic_channels", "veltrix_store_business_v3",
       [](auto& p) {
         p.Rows = {};
         p.RowCount = 0;
       },
       "query_result_columns_invalid: empty focused query must use the PC empty-column contract"},
  };
  const auto profiles = queryProfiles();
  for (const auto& c : cases) {
    storeengine::LocalStoreAnalyticsDataPlan plan;
    plan.Namespace = c.planNamespace;
    auto page = bdqrtPage();
    c.edit(page);
    const auto got = validateBusinessDataFocusedQueryResultPage(profiles.at(c.profile), plan, page);
    EXPECT_EQ(bdqrtOutcome(got), c.want) << c.name;
  }
}

// --- semantic coverage ---------------------------------------------------------------

const std::vector<QueryWindow> kBdqrtOneWindow = {{"current", "2025-03-01", "2025-03-08"}};
const std::vector<QueryWindow> kBdqrtTwoWindows = {{"current", "2025-03-08", "2025-03-09"},
                                                               {"comparison", "2025-03-01", "2025-03-08"}};

ReportQueryResult bdqrtResult(std::vector<std::string> columns, const std::vector<std::string>& rows) {
  ReportQueryResult result;
  result.Namespace = "veltrix_store_business_v3";
  result.Columns = std::move(columns);
  for (const auto& row : rows) result.Rows.push_back(BdqrtJson::parse(row));
  result.RowCount = static_cast<std::int64_t>(result.Rows.size());
  result.Evidence = {"collection:abc", "digest", {"snap-1"}, 0};
  return result;
}

const std::vector<std::string> kBdqrtPeriodColumns = {"period_label", "record_type", "visitors", "source_state",
                                                      "returned_rows"};

TEST(BizQueryResultPeriodCoverage, FactsKeptCoverageRemoved) {
  auto result = bdqrtResult(
      kBdqrtPeriodColumns,
      {R"({"period_label":"current","record_type":"coverage","visitors":null,"source_state":"ready","returned_rows":"2"})",
       R"({"period_label":"current","record_type":"fact","visitors":7,"source_state":null,"returned_rows":null})",
       R"({"period_label":"comparison","record_type":"fact","visitors":3,"source_state":null,"returned_rows":null})",
       R"({"period_label":"comparison","record_type":"coverage","visitors":null,"source_state":"ready","returned_rows":1})"});
  result.Truncated = true;
  const auto got = projectBusinessDataSemanticCoverage("store_period_summary", kBdqrtTwoWindows, result);
  ASSERT_TRUE(got) << bdqrtOutcome(got);
  EXPECT_EQ(got->Columns, (std::vector<std::string>{"period_label", "visitors"}));
  ASSERT_EQ(got->Rows.size(), 2U);
  EXPECT_EQ(got->Rows[0].dump(), R"({"period_label":"current","visitors":7})");
  EXPECT_EQ(got->Rows[1].dump(), R"({"period_label":"comparison","visitors":3})");
  EXPECT_EQ(got->RowCount, 2);
  EXPECT_FALSE(got->Truncated);
  EXPECT_EQ(got->Namespace, result.Namespace);
  EXPECT_EQ(got->Evidence, result.Evidence);
}

TEST(BizQueryResultPeriodCoverage, EmptySourceProjectsToEmptyResult) {
  const auto result = bdqrtResult(
      kBdqrtPeriodColumns,
      {R"({"period_label":"current","record_type":"coverage","visitors":null,"source_state":"ready_empty","returned_rows":0})"});
  const auto got = projectBusinessDataSemanticCoverage("store_period_summary", kBdqrtOneWindow, result);
  ASSERT_TRUE(got) << bdqrtOutcome(got);
  EXPECT_EQ(got->Columns, (std::vector<std::string>{"period_label", "visitors"}));
  EXPECT_TRUE(got->Rows.empty());
  EXPECT_EQ(got->RowCount, 0);
}

// Rows over windows that a coverage check refuses, and its outcome.
struct CoverageCase {
  const char* name;
  std::vector<QueryWindow> windows;
  std::vector<std::string> rows;
  const char* want;
};

TEST(BizQueryResultPeriodCoverage, Refusals) {
  const std::string readyEmpty =
      R"({"period_label":"current","record_type":"coverage","source_state":"ready_empty","returned_rows":0})";
  const CoverageCase cases[] = {
      {"ready with nothing returned", kBdqrtOneWindow,
       {R"({"period_label":"current","record_type":"coverage","source_state":"ready","returned_rows":0})"},
       "query_semantic_coverage_invalid: period aggregate semantic coverage row is inconsistent"},
      {"ready_empty with rows returned", kBdqrtOneWindow,
       {R"({"period_label":"current","record_type":"coverage","source_state":"ready_empty","returned_rows":3})"},
       "query_semantic_coverage_invalid: period aggregate semantic coverage row is inconsistent"},
      {"negative count", kBdqrtOneWindow,
       {R"({"period_label":"current","record_type":"coverage","source_state":"ready","returned_rows":-1})"},
       "query_semantic_coverage_invalid: period aggregate semantic coverage row is inconsistent"},
      {"count not a number", kBdqrtOneWindow,
       {R"({"period_label":"current","record_type":"coverage","source_state":"ready","returned_rows":"many"})"},
       "query_semantic_coverage_invalid: period aggregate semantic coverage row is inconsistent"},
      {"no coverage row", kBdqrtOneWindow,
       {R"({"period_label":"current","record_type":"fact","source_state":null,"returned_rows":null})"},
       "query_semantic_coverage_missing: physical LocalData coverage is ready but the exact aggregate window is "
       "absent"},
      {"second window without coverage", kBdqrtTwoWindows, {readyEmpty},
       "query_semantic_coverage_missing: physical LocalData coverage is ready but the exact aggregate window is "
       "absent"},
      {"row of another window", kBdqrtOneWindow,
       {readyEmpty, R"({"period_label":"comparison","record_type":"fact"})"},
       "query_semantic_coverage_invalid: period aggregate row belongs to an unexpected window"},
      {"null row", kBdqrtOneWindow, {readyEmpty, "null"},
       "query_semantic_coverage_invalid: period aggregate row belongs to an unexpected window"},
      {"two coverage rows for one window", kBdqrtOneWindow, {readyEmpty, readyEmpty},
       "query_semantic_coverage_invalid: period aggregate has duplicate semantic coverage rows"},
      {"unknown record type", kBdqrtOneWindow, {readyEmpty, R"({"period_label":"current","record_type":"Fact"})"},
       "query_semantic_coverage_invalid: period aggregate row has an unknown record_type"},
  };
  for (const auto& c : cases) {
    const auto got =
        projectBusinessDataSemanticCoverage("store_period_summary", c.windows, bdqrtResult(kBdqrtPeriodColumns, c.rows));
    EXPECT_EQ(bdqrtOutcome(got), c.want) << c.name;
  }
}

std::vector<std::string> bdqrtMorningRows(int comparisonDaysOfOrders) {
  std::vector<std::string> rows;
  for (const char* key : {"exposures", "clicks", "click_through_rate", "inquiries", "business_leads", "orders"}) {
    const int comparison = std::string(key) == "orders" ? comparisonDaysOfOrders : 7;
    rows.push_back(fmt::format(
        R"({{"section":"kpi","metric_key":"{}","current_observed_days":1,"comparison_observed_days":"{}"}})", key,
        comparison));
  }
  rows.insert(rows.begin() + 2,
              R"({"section":"traffic_channel","metric_key":"search","current_observed_days":null,"comparison_observed_days":null})");
  rows.push_back(
      R"({"section":"traffic_channel","metric_key":"orders","current_observed_days":0,"comparison_observed_days":0})");
  return rows;
}

const std::vector<std::string> kBdqrtMorningColumns = {"section", "metric_key", "current_observed_days",
                                                       "comparison_observed_days"};

TEST(BizQueryResultMorningCoverage, CompleteKPIsPassUnchanged) {
  const auto result = bdqrtResult(kBdqrtMorningColumns, bdqrtMorningRows(7));
  const auto got = projectBusinessDataSemanticCoverage("morning_brief", kBdqrtTwoWindows, result);
  ASSERT_TRUE(got) << bdqrtOutcome(got);
  EXPECT_EQ(*got, result);
}

TEST(BizQueryResultMorningCoverage, Refusals) {
  auto duplicated = bdqrtMorningRows(7);
  duplicated.push_back(duplicated.front());
  auto unknown = bdqrtMorningRows(7);
  unknown.push_back(R"({"section":"kpi","metric_key":"gmv","current_observed_days":1,"comparison_observed_days":7})");
  auto five = bdqrtMorningRows(7);
  five.erase(five.begin());
  auto noCurrentDay = bdqrtMorningRows(7);
  noCurrentDay[0] = R"({"section":"kpi","metric_key":"exposures","comparison_observed_days":7})";
  const CoverageCase cases[] = {
      {"one window", kBdqrtOneWindow, bdqrtMorningRows(7),
       "query_semantic_coverage_invalid: morning brief windows are incomplete"},
      {"six comparison days", kBdqrtTwoWindows, bdqrtMorningRows(6),
       "query_semantic_coverage_missing: morning brief daily source does not contain exactly one current day and "
       "seven comparison days"},
      {"current days missing", kBdqrtTwoWindows, noCurrentDay,
       "query_semantic_coverage_missing: morning brief daily source does not contain exactly one current day and "
       "seven comparison days"},
      {"KPI twice", kBdqrtTwoWindows, duplicated,
       "query_semantic_coverage_invalid: morning brief KPI rows are missing or duplicated"},
      {"unknown KPI", kBdqrtTwoWindows, unknown,
       "query_semantic_coverage_invalid: morning brief KPI rows are missing or duplicated"},
      {"five KPIs", kBdqrtTwoWindows, five, "query_semantic_coverage_missing: morning brief KPI rows are incomplete"},
  };
  for (const auto& c : cases) {
    const auto got = projectBusinessDataMorningBriefCoverage(c.windows, bdqrtResult(kBdqrtMorningColumns, c.rows));
    EXPECT_EQ(bdqrtOutcome(got), c.want) << c.name;
  }
}

TEST(BizQueryResultCoverage, OtherProfilesUnchanged) {
  // Rows that would fail either rule pass untouched for profiles without one;
  // the dispatch compares the id exactly.
  const auto result = bdqrtResult({"record_type", "section"}, {R"({"record_type":"odd","section":"kpi"})"});
  for (const char* profile : {"traffic_channels", " store_period_summary", "Morning_Brief"}) {
    const auto got = projectBusinessDataSemanticCoverage(profile, kBdqrtOneWindow, result);
    ASSERT_TRUE(got) << profile << ": " << bdqrtOutcome(got);
    EXPECT_EQ(*got, result) << profile;
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
