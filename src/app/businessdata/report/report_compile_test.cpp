// Pins the parity report compilation: coverage classification bound to the plan, the full SQL run on SQLite over
// seeded rows in and out of each window, only ready datasets becoming sections, values entering only as
// literals, and compile-report writing the narrowed request. BdrcFixture is a plan of eleven datasets with a
// primary window everywhere and a comparison window on the three comparison datasets.
#include "app/businessdata/report/report_compile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "app/businessdata/query_test_db.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace engine = storeengine;
namespace fs = std::filesystem;
using BdrcJson = nlohmann::ordered_json;
using BdrcAvailability = ReportDatasetAvailability;

// Doubles as the plan hash, the coverage request id and the coverage result id, since binding
// requires the three to be equal. Cases that break the binding swap in 64 copies of another
// letter.
const std::string kBdrcHash(64, 'a');
// Set on plan, request and result alike. The command tests also write it into their coverage
// answer, so the plan that the real plan command freezes has to carry this same namespace for
// compile-report to accept the answer.
constexpr std::string_view kBdrcNamespace = "veltrix_store_business_v3";
// Only passed through to the call's request_path argument. The pure tests create no file here; the
// command tests check the path of the file that is really written.
constexpr std::string_view kBdrcQueryPath = ".sellbox_tmp/business-data/report/report-query-coverage-request.json";

// The eleven datasets of a store report plan, deliberately not in id order.
const std::vector<std::string> kBdrcReportDatasets = {
    "store_overview",      "store_period_summary", "traffic_channels",      "buyer_distribution",
    "trade_orders",        "trade_order_items",    "account_performance",   "communication_summary",
    "product_performance", "product_health_layers", "visitor_detail"};

// Must match the sections that read a comparison period: a ready dataset of this kind without a
// comparison window fails with query_plan_window_missing. A dataset that gains a comparison
// section has to be added here.
bool bdrcHasComparison(std::string_view id) {
  return id == "store_overview" || id == "store_period_summary" || id == "traffic_channels";
}

// A plan with the primary window 2025-03-01..2025-03-08 everywhere and the
// comparison window 2025-02-22..2025-03-01 on the three comparison datasets
// (unless `withComparison` is false), and its coverage request.
struct BdrcFixture {
  // Both members are open to edits, and Result and Compile read them at call time. A test can
  // therefore change a window, hash or namespace after construction and see the effect.
  engine::LocalStoreAnalyticsDataPlan Plan;
  engine::LocalStoreAnalyticsCoverageRequest Request;

  // Plan and request are filled in the caller's order. As the shared dataset list is not sorted,
  // sorted output in a test comes from the code under test and not from the input.
  explicit BdrcFixture(const std::vector<std::string>& datasets, bool withComparison = true) {
    Plan.PlanHash = kBdrcHash;
    Plan.Namespace = std::string(kBdrcNamespace);
    Request.Schema = std::string(engine::localStoreAnalyticsCoverageRequestSchema);
    Request.Namespace = std::string(kBdrcNamespace);
    Request.RequestID = kBdrcHash;
    Request.OutputPath = ".sellbox_tmp/business-data/report/coverage.json";
    for (const auto& id : datasets) {
      engine::LocalStoreAnalyticsPlannedDataset planned;
      planned.Catalog.ID = id;
      planned.Windows = {{"2025-03-01", "2025-03-08", "primary"}};
      // The comparison window ends on 2025-03-01, the day the primary one starts. Ends are
      // exclusive, so the two windows touch without sharing a day, and a row of 2025-03-01 counts
      // as primary only.
      if (withComparison && bdrcHasComparison(id)) planned.Windows.push_back({"2025-02-22", "2025-03-01", "comparison"});
      Plan.Datasets.push_back(planned);
      // One requirement spans both windows, 2025-02-22 to 2025-03-08, and does so even for
      // datasets planned with the primary window alone. The statement takes its dates from the
      // plan's windows, not from this range.
      Request.Requirements.push_back({id, "2025-02-22", "2025-03-08", "", "", ""});
    }
  }

  // A coverage result bound to the plan in which `ready` are ready.
  [[nodiscard]] engine::LocalStoreAnalyticsCoverageCheckResult Result(const std::set<std::string>& ready) const {
    // Walks the planned datasets, so an id in `ready` that is not planned is dropped silently and
    // never reaches the result. The result-level ready flag is left unset because classification
    // does not read it.
    engine::LocalStoreAnalyticsCoverageCheckResult result;
    result.Schema = "local-data-coverage-check/v1";
    result.RequestID = kBdrcHash;
    result.Namespace = std::string(kBdrcNamespace);
    for (const auto& dataset : Plan.Datasets) {
      engine::LocalStoreAnalyticsCoverageDatasetResult entry;
      entry.Dataset = dataset.Catalog.ID;
      entry.Ready = ready.contains(entry.Dataset);
      // The range decides the reason: with it an unready dataset is classified "missing", and
      // without any range it would be "not_ready". The section tests rely on "missing".
      if (!entry.Ready) entry.Missing = {{"2025-03-01", "2025-03-08"}};
      result.Datasets.push_back(entry);
    }
    return result;
  }

  [[nodiscard]] std::expected<ReportCompilation, errors::Error> Compile(
      const std::set<std::string>& ready) const {
    // Follows the command's steps in memory: classify, narrow the request to the ready datasets,
    // then compile. The set that classification returns is used from here on, not the caller's
    // argument, and a classification error comes back unchanged.
    auto classified = classifyBusinessDataReportCoverage(Request, Plan, Result(ready));
    if (!classified) return std::unexpected(classified.error());
    return compileBusinessDataParityReportWithAvailability(
        reportQueryCoverageRequest(Request, classified->Ready), kBdrcQueryPath, classified->Availability,
        Plan, classified->Ready);
  }
};

// Gives "subreason: message" when the error has a structured entry, and falls back to the whole
// text otherwise. Expected strings in the tests are written in the first form.
std::string bdrcFailure(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? err.Text() : s->Subreason + ": " + s->Message;
}

// Reduces a result to one string, "ok" or the failure, so that a table of cases can hold successes
// and refusals in the same column.
template <typename T>
std::string bdrcOutcome(const std::expected<T, errors::Error>& got) {
  return got ? "ok" : bdrcFailure(got.error());
}

// Rows of every view, inside and outside the primary and comparison windows
// (daily rows out of date order, so that the records' order is the query's).
void bdrcSeed(testdb::Database& db) {
  using R = testdb::Row;
  // 2025-03-07 and 2025-03-01 fall in the primary window and 2025-02-28 in the comparison one.
  // 2025-03-08 is the exclusive end and must stay out; its 99 visitors would stand out if it were
  // let in.
  for (const auto& [date, visitors] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2025-03-07", 20}, {"2025-02-28", 5}, {"2025-03-08", 99}, {"2025-03-01", 10}}) {
    db.Insert("store_overview", R{{"metric_date", date},
                                  {"source_statistics_type", "day"},
                                  {"visitors", visitors},
                                  {"avg_reply_minutes", 3.5},
                                  {"inquiries", std::int64_t{2}}});
  }
  // The current and comparison periods carry different counts, 30 and 25, so that swapped period
  // labels would show up in the assertions.
  db.Insert("store_period_summary", R{{"record_type", "fact"}, {"period_start", "2025-03-01"},
                                      {"period_end_exclusive", "2025-03-08"}, {"visitors", std::int64_t{30}}});
  db.Insert("store_period_summary", R{{"record_type", "fact"}, {"period_start", "2025-02-22"},
                                      {"period_end_exclusive", "2025-03-01"}, {"visitors", std::int64_t{25}}});
  // An overlapping period is not the planned one and stays out.
  db.Insert("store_period_summary", R{{"record_type", "fact"}, {"period_start", "2025-03-01"},
                                      {"period_end_exclusive", "2025-03-09"}, {"visitors", std::int64_t{31}}});
  // Coverage rows share the view with the facts and are told apart by record_type. They come back
  // as their own "coverage" records, one for each period.
  db.Insert("store_period_summary", R{{"record_type", "coverage"}, {"period_start", "2025-03-01"},
                                      {"period_end_exclusive", "2025-03-08"}, {"source_state", "complete"},
                                      {"returned_rows", std::int64_t{1}}});
  db.Insert("store_period_summary", R{{"record_type", "coverage"}, {"period_start", "2025-02-22"},
                                      {"period_end_exclusive", "2025-03-01"}, {"source_state", "complete"},
                                      {"returned_rows", std::int64_t{1}}});
  // In the primary window the visitors are 7 + 3 + 2 = 12. The newest day there, 2025-03-06, has a
  // null rate, so the latest usable rate is 0.2 from 2025-03-05. 2025-02-25 is the one comparison
  // row, and 2025-03-09 lies past the end.
  for (const auto& [date, visitors, rate] : std::vector<std::tuple<std::string, std::int64_t, testdb::Cell>>{
           {"2025-02-25", 4, 0.5}, {"2025-03-02", 7, 0.1}, {"2025-03-05", 3, 0.2}, {"2025-03-06", 2, nullptr},
           {"2025-03-09", 50, 0.9}}) {
    db.Insert("traffic_channels", R{{"metric_date", date},
                                    {"channel_type", "search"},
                                    {"channel_root", "organic"},
                                    {"visitors", visitors},
                                    {"qk_visitors", std::int64_t{1}},
                                    {"inquiry_visitors", std::int64_t{1}},
                                    {"conversion_rate", rate}});
  }
  // Inside the window US has 3 + 3 = 6 and DE has 2, a total of 8, which makes DE's share 2 / 8 =
  // 0.25. The 100 on 2025-03-10 would turn that share upside down if the end date were not
  // applied.
  for (const auto& [date, region, count] : std::vector<std::tuple<std::string, std::string, double>>{
           {"2025-03-02", "US", 3}, {"2025-03-03", "US", 3}, {"2025-03-03", "DE", 2}, {"2025-03-10", "DE", 100}}) {
    db.Insert("buyer_distribution", R{{"record_type", "fact"}, {"metric_date", date}, {"dimension", "country"},
                                      {"region", region}, {"buyer_count", count}});
  }
  db.Insert("buyer_distribution", R{{"record_type", "coverage"}, {"period_start", "2025-03-01"},
                                    {"period_end_exclusive", "2025-03-08"}, {"dimension", "country"},
                                    {"source_state", "complete"}, {"returned_rows", std::int64_t{3}}});
  // No date is given for the orders, as the trade sections are not limited to a window. The paid
  // group is o1 and o2 with 100 + 50 = 150, and o3 is the only closed order.
  for (const auto& [id, status, amount] : std::vector<std::tuple<std::string, std::string, double>>{
           {"o1", "paid", 100}, {"o2", "paid", 50}, {"o3", "closed", 10}}) {
    db.Insert("trade_orders", R{{"order_id", id}, {"status", status}, {"buyer_country", "US"}, {"currency", "USD"},
                                {"total_amount", amount}});
  }
  // Two orders for the same product, to be merged into one item record: quantity 2 + 3 = 5,
  // highest unit price 12, two orders. The item rows set no currency; their orders do.
  db.Insert("trade_order_items",
            R{{"order_id", "o1"}, {"product_id", "p1"}, {"product_name", "Lamp"}, {"quantity", 2.0}, {"unit_price", 10.0}});
  db.Insert("trade_order_items",
            R{{"order_id", "o2"}, {"product_id", "p1"}, {"product_name", "Lamp"}, {"quantity", 3.0}, {"unit_price", 12.0}});
  // Two dates inside the window and one after it. A latest-snapshot section has to pick
  // 2025-03-06: 2025-03-03 would mean the oldest was taken, 2025-03-09 that the window was
  // ignored.
  for (const auto& date : {"2025-03-03", "2025-03-06", "2025-03-09"}) {
    db.Insert("account_performance", R{{"metric_date", date}, {"account_key", "main"}, {"reply_rate", 0.8}});
    db.Insert("communication_summary", R{{"snapshot_date", date}, {"unread_messages", std::int64_t{4}}});
    db.Insert("product_performance", R{{"metric_date", date}, {"product_id", "p1"}, {"visitors", std::int64_t{9}}});
    db.Insert("product_health_layers", R{{"metric_date", date}, {"stage_code", "A"}, {"product_count", std::int64_t{2}}});
  }
  // v1 is inside the window, while v2 sits exactly on the exclusive end day and must not be
  // reported.
  db.Insert("visitor_detail", R{{"metric_date", "2025-03-04"}, {"visitor_id", "v1"}, {"buyer_country", "US"}});
  db.Insert("visitor_detail", R{{"metric_date", "2025-03-08"}, {"visitor_id", "v2"}, {"buyer_country", "FR"}});
  // These rows are seeded although the shared dataset list lacks ad_performance. They must not
  // appear in the full-plan run and are read only by the case that adds the dataset to its plan.
  db.Insert("ad_performance", R{{"record_type", "fact"}, {"period_start", "2025-03-01"},
                                {"period_end_exclusive", "2025-03-08"}, {"campaign_type", "p4p"},
                                {"spend_amount", 12.5}});
  db.Insert("ad_performance", R{{"record_type", "coverage"}, {"period_start", "2025-03-01"},
                                {"period_end_exclusive", "2025-03-08"}, {"source_state", "complete"},
                                {"returned_rows", std::int64_t{1}}});
}

// The result rows keyed by "section/period_label/record_type", each the
// parsed `records` list.
std::map<std::string, BdrcJson> bdrcRun(testdb::Database& db, const std::string& sql) {
  // The checks here are EXPECT, not ASSERT, because GoogleTest's fatal assertions need a function
  // that returns void. After a failed query the caller goes on with whatever rows there are, and
  // its own checks then fail too.
  const auto result = db.Query(sql);
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.Columns, (std::vector<std::string>{"section", "period_label", "record_type", "payload_json"}));
  std::map<std::string, BdrcJson> rows;
  for (const auto& row : result.Rows) {
    const auto payload = BdrcJson::parse(row[3]);
    // The payload is an object with "records" as its one key, so only that list is kept.
    EXPECT_EQ(payload.size(), 1u);
    // The statement groups by these three columns, so a key is expected once. Were one repeated,
    // the later row would replace the earlier one in the map.
    rows[row[0] + "/" + row[1] + "/" + row[2]] = payload["records"];
  }
  return rows;
}

// The map iterates in key order, so callers must write their expected lists sorted. Availability
// rows are left out because their number follows the plan and not the ready set; tests count them
// separately.
std::vector<std::string> bdrcSectionKeys(const std::map<std::string, BdrcJson>& rows) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : rows) {
    if (!key.starts_with("availability/")) keys.push_back(key);
  }
  return keys;
}

TEST(BizReportCompileClassify, AvailabilityRules) {
  BdrcFixture fixture(kBdrcReportDatasets);
  // Taken for its header only, which is already bound to the plan. The generated entries are
  // cleared below and written by hand.
  auto result = fixture.Result({});
  result.Ready = true;  // the result-level flag is not consulted
  result.Datasets.clear();
  result.Datasets.reserve(8);  // entries are edited through references below
  // Returns a reference into the vector, valid only while the vector does not reallocate. Seven
  // entries are added against a reserve of eight; a test that adds more than eight and still holds
  // earlier references must raise the reserve.
  auto entry = [&](std::string id, bool ready) -> engine::LocalStoreAnalyticsCoverageDatasetResult& {
    result.Datasets.push_back({});
    result.Datasets.back().Dataset = std::move(id);
    result.Datasets.back().Ready = ready;
    return result.Datasets.back();
  };
  const engine::LocalStoreAnalyticsCoverageRange range{"2025-03-01", "2025-03-02"};
  // Stale and incomplete together give "incomplete", although the entry claims to be ready. With
  // the traffic_channels entry, where stale wins over missing, this fixes the precedence:
  // incomplete, stale, missing, then not_ready.
  auto& overview = entry("store_overview", true);
  overview.Stale = {range};
  overview.Incomplete = {range};
  entry("store_period_summary", true).Stale = {range};
  auto& traffic = entry("traffic_channels", false);
  traffic.Missing = {range};
  traffic.Stale = {range};
  // A listed gap outweighs the ready flag: this entry says ready, yet its missing range makes it
  // unavailable.
  entry("buyer_distribution", true).Missing = {range};
  // Not ready and without any range to explain it, so the reason falls through to "not_ready".
  entry("trade_orders", false);
  // Covered ranges are no gap and do not affect the state.
  entry("trade_order_items", true).Covered = {range};
  entry("visitor_detail", true);
  // account_performance, communication_summary and the product datasets
  // have no entry.

  const auto got = classifyBusinessDataReportCoverage(fixture.Request, fixture.Plan, result);
  ASSERT_TRUE(got.has_value()) << bdrcFailure(got.error());
  // Sorted by dataset id although the plan is not. trade_order_items comes before trade_orders
  // because the underscore sorts below the letter s.
  const std::vector<BdrcAvailability> want = {
      {"account_performance", "unavailable", "coverage_result_missing"},
      {"buyer_distribution", "unavailable", "missing"},
      {"communication_summary", "unavailable", "coverage_result_missing"},
      {"product_health_layers", "unavailable", "coverage_result_missing"},
      {"product_performance", "unavailable", "coverage_result_missing"},
      {"store_overview", "unavailable", "incomplete"},
      {"store_period_summary", "unavailable", "stale"},
      {"trade_order_items", "ready", ""},
      {"trade_orders", "unavailable", "not_ready"},
      {"traffic_channels", "unavailable", "stale"},
      {"visitor_detail", "ready", ""},
  };
  EXPECT_EQ(got->Availability, want);
  EXPECT_EQ(got->Ready, (std::set<std::string>{"trade_order_items", "visitor_detail"}));
}

TEST(BizReportCompileClassify, CoverageMustBelongToThePlan) {
  // One message serves every binding failure, whether the hash or the namespace differs and
  // whether the request or the result is at fault.
  const std::string bound = "report_coverage_result_mismatch: report coverage result is not bound to the frozen plan "
                            "and namespace";
  const std::string listed = "report_coverage_result_mismatch: report coverage contains a duplicate or unplanned "
                             "dataset";
  struct Case {
    std::string Name;
    // Edits may touch the fixture or the result, so either side of the binding can be broken while
    // the other stays intact.
    std::function<void(BdrcFixture&, engine::LocalStoreAnalyticsCoverageCheckResult&)> Edit;
    std::string Want;
  };
  // The request namespace with a leading space differs from the plan's by that space alone and is
  // still refused, so it is compared without trimming.
  const std::vector<Case> cases = {
      {"bound", [](auto&, auto&) {}, "ok"},
      {"result for another plan", [](auto&, auto& r) { r.RequestID = std::string(64, 'b'); }, bound},
      {"result in another namespace", [](auto&, auto& r) { r.Namespace = "veltrix_store"; }, bound},
      {"request for another plan", [](auto& f, auto&) { f.Request.RequestID = std::string(64, 'b'); }, bound},
      {"request in another namespace", [](auto& f, auto&) { f.Request.Namespace = " veltrix_store_business_v3"; },
       bound},
      {"blank plan namespace is the default",
       [](auto& f, auto& r) {
         // A plan namespace of blanks stands for "veltrix_store". Request and result must then
         // name that default explicitly; the next case keeps the business namespace on both and is
         // refused.
         f.Plan.Namespace = "  ";
         f.Request.Namespace = r.Namespace = "veltrix_store";
       },
       "ok"},
      {"blank plan namespace against the business one", [](auto& f, auto&) { f.Plan.Namespace = ""; }, bound},
      {"unplanned dataset",
       [](auto&, auto& r) {
         // A copy of a valid entry under another id, so that the unplanned name is the only thing
         // wrong with it.
         r.Datasets.push_back(r.Datasets.front());
         r.Datasets.back().Dataset = "ad_performance";
       },
       listed},
      {"dataset twice", [](auto&, auto& r) { r.Datasets.push_back(r.Datasets.front()); }, listed},
  };
  for (const auto& c : cases) {
    // Built anew for each case because Edit changes the fixture in place, and one case's damage
    // must not carry over to the next.
    BdrcFixture fixture({"store_overview", "trade_orders"});
    auto result = fixture.Result({"trade_orders"});
    c.Edit(fixture, result);
    EXPECT_EQ(bdrcOutcome(classifyBusinessDataReportCoverage(fixture.Request, fixture.Plan, result)), c.Want)
        << c.Name;
  }
}

TEST(BizReportCompileSQL, FullPlanRunsOnSQLite) {
  BdrcFixture fixture(kBdrcReportDatasets);
  const std::set<std::string> all(kBdrcReportDatasets.begin(), kBdrcReportDatasets.end());
  const auto got = fixture.Compile(all);
  ASSERT_TRUE(got.has_value()) << bdrcFailure(got.error());
  // The statement must open with the WITH clause and the availability rows, and end in the ORDER
  // BY without a semicolon. The ordering makes the saved rows come out the same way each time.
  EXPECT_TRUE(got->SQL.starts_with("WITH report_rows AS (\nSELECT 'availability' AS section"));
  EXPECT_TRUE(got->SQL.ends_with("ORDER BY section, period_label, record_type"));

  testdb::Database db;
  bdrcSeed(db);
  // Compared again after the run to show that the statement leaves the data as it was.
  const auto before = db.Snapshot();
  const auto rows = bdrcRun(db, got->SQL);
  EXPECT_EQ(db.Snapshot(), before);

  // Eleven availability rows, one for each planned dataset, plus the seventeen section rows listed
  // below. Eleven datasets give only nine section names, because trade_order_items reports under
  // trade_orders and product_health_layers under product_performance.
  EXPECT_EQ(rows.size(), 11u + 17u);
  EXPECT_EQ(bdrcSectionKeys(rows), (std::vector<std::string>{
                                       "account_performance/current/account",
                                       "buyer_distribution/current/coverage",
                                       "buyer_distribution/current/region",
                                       "communication_summary/current/snapshot",
                                       "product_performance/current/layer",
                                       "product_performance/current/product",
                                       "store_overview/comparison/daily",
                                       "store_overview/current/daily",
                                       "store_period_summary/comparison/coverage",
                                       "store_period_summary/comparison/period",
                                       "store_period_summary/current/coverage",
                                       "store_period_summary/current/period",
                                       "trade_orders/current/item",
                                       "trade_orders/current/status",
                                       "traffic_channels/comparison/channel",
                                       "traffic_channels/current/channel",
                                       "visitor_detail/current/visitor",
                                   }));
  // An availability row uses the dataset id as its record type and "current" as its period label,
  // which gives each dataset a row of its own after grouping.
  EXPECT_EQ(rows.at("availability/current/store_overview").dump(),
            R"([{"dataset":"store_overview","state":"ready","reason":""}])");

  // Daily rows of the half-open window only, ordered by their JSON text; the
  // reply-time key carries the minute column unchanged.
  const auto& daily = rows.at("store_overview/current/daily");
  ASSERT_EQ(daily.size(), 2u);
  // 2025-03-01 was inserted last of the daily rows and still comes first, so the order is made by
  // the statement and does not follow insertion.
  EXPECT_EQ(daily[0]["metric_date"], "2025-03-01");
  EXPECT_EQ(daily[1]["metric_date"], "2025-03-07");
  EXPECT_EQ(daily[0]["statistics_type"], "day");
  EXPECT_EQ(daily[0]["avg_reply_seconds"], 3.5);
  EXPECT_EQ(daily[0]["inquiries"], 2);
  EXPECT_EQ(daily[0]["visitors"], 10);
  // Only 2025-02-28 lies in the comparison window.
  EXPECT_EQ(rows.at("store_overview/comparison/daily").size(), 1u);

  // Exact periods only.
  ASSERT_EQ(rows.at("store_period_summary/current/period").size(), 1u);
  // The size check above already rules out the overlapping period with 31 visitors; the value
  // confirms that the one row left is the planned period.
  EXPECT_EQ(rows.at("store_period_summary/current/period")[0]["visitors"], 30);
  EXPECT_EQ(rows.at("store_period_summary/comparison/period")[0]["visitors"], 25);
  EXPECT_EQ(rows.at("store_period_summary/current/coverage")[0]["source_state"], "complete");

  // Channel sums inside the window, and the latest non-null rate in it.
  const auto& channel = rows.at("traffic_channels/current/channel");
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0]["sum_daily_visitors"], 12);
  // The row of 2025-03-06 is newer but its rate is null, so the value of 2025-03-05 is reported.
  EXPECT_EQ(channel[0]["latest_source_conversion_rate"], 0.2);
  EXPECT_EQ(rows.at("traffic_channels/comparison/channel")[0]["latest_source_conversion_rate"], 0.5);

  const auto& region = rows.at("buyer_distribution/current/region");
  // DE precedes US in the list, hence index 0 for DE's share and index 1 for the US sum of 3 + 3.
  ASSERT_EQ(region.size(), 2u);
  EXPECT_EQ(region[0]["region"], "DE");
  EXPECT_DOUBLE_EQ(region[0]["period_share"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(region[1]["sum_daily_dimension_value"].get<double>(), 6);

  // Trade sections read all rows.
  const auto& status = rows.at("trade_orders/current/status");
  ASSERT_EQ(status.size(), 2u);
  // "closed" sorts before "paid", so the paid group is at index 1.
  EXPECT_EQ(status[1]["status"], "paid");
  EXPECT_EQ(status[1]["order_count"], 2);
  EXPECT_DOUBLE_EQ(status[1]["total_amount"].get<double>(), 150);
  const auto& item = rows.at("trade_orders/current/item");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0]["order_count"], 2);
  EXPECT_EQ(item[0]["currency"], "USD");
  EXPECT_DOUBLE_EQ(item[0]["quantity"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(item[0]["unit_price_max"].get<double>(), 12);

  // Snapshot sections keep the latest date inside the window.
  for (const auto* key : {"account_performance/current/account", "product_performance/current/product",
                          "product_performance/current/layer"}) {
    ASSERT_EQ(rows.at(key).size(), 1u) << key;
    EXPECT_EQ(rows.at(key)[0]["metric_date"], "2025-03-06") << key;
  }
  EXPECT_EQ(rows.at("account_performance/current/account")[0]["latest_reply_rate"], 0.8);
  EXPECT_EQ(rows.at("communication_summary/current/snapshot")[0]["snapshot_date"], "2025-03-06");
  // Searches the whole serialized list, so v2 would be found in whichever field it turned up.
  EXPECT_EQ(rows.at("visitor_detail/current/visitor").dump().find("v2"), std::string::npos);
}

TEST(BizReportCompileSQL, OnlyReadyDatasetsBecomeSections) {
  struct Case {
    std::string Name;
    std::vector<std::string> Planned;
    std::set<std::string> Ready;
    std::vector<std::string> Sections;
  };
  // A copy, since the shared list must stay at the eleven datasets that the other tests count on.
  auto withAds = kBdrcReportDatasets;
  withAds.push_back("ad_performance");
  // Two datasets only add to another's section: items need trade_orders and layers need
  // product_performance. Ready alone, they yield no section and no error. Those two cases also
  // make visitor_detail ready, which leaves the statement one section to return.
  const std::vector<Case> cases = {
      {"only trade_orders", kBdrcReportDatasets, {"trade_orders"}, {"trade_orders/current/status"}},
      {"trade items too",
       kBdrcReportDatasets,
       {"trade_orders", "trade_order_items"},
       {"trade_orders/current/item", "trade_orders/current/status"}},
      {"items without orders", kBdrcReportDatasets, {"trade_order_items", "visitor_detail"},
       {"visitor_detail/current/visitor"}},
      {"layers without products", kBdrcReportDatasets, {"product_health_layers", "visitor_detail"},
       {"visitor_detail/current/visitor"}},
      {"products without layers", kBdrcReportDatasets, {"product_performance"},
       {"product_performance/current/product"}},
      {"ad performance when planned",
       withAds,
       {"ad_performance"},
       {"ad_performance/current/campaign", "ad_performance/current/coverage"}},
  };
  // One seeded database serves all cases, which works because the compiled statements only read.
  testdb::Database db;
  bdrcSeed(db);
  for (const auto& c : cases) {
    BdrcFixture fixture(c.Planned);
    const auto got = fixture.Compile(c.Ready);
    ASSERT_TRUE(got.has_value()) << c.Name << ": " << bdrcFailure(got.error());
    const auto rows = bdrcRun(db, got->SQL);
    EXPECT_EQ(bdrcSectionKeys(rows), c.Sections) << c.Name;
    // Every planned dataset is declared, ready or not.
    EXPECT_EQ(rows.size() - c.Sections.size(), c.Planned.size()) << c.Name;
    for (const auto& id : c.Planned) {
      const auto& records = rows.at("availability/current/" + id);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["state"], c.Ready.contains(id) ? "ready" : "unavailable") << c.Name << " " << id;
      // An unready dataset says "missing" here because the fixture gives it a missing range.
      EXPECT_EQ(records[0]["reason"], c.Ready.contains(id) ? "" : "missing") << c.Name << " " << id;
    }
    // The narrowed request lists every ready dataset, including items or layers that get no
    // section of their own. A std::set iterates in order, so it gives the sorted list expected
    // here.
    EXPECT_EQ(got->Datasets, std::vector<std::string>(c.Ready.begin(), c.Ready.end())) << c.Name;
  }
}

TEST(BizReportCompileSQL, ValuesEnterOnlyAsLiterals) {
  // A quote in a dataset or reason is doubled and comes back intact.
  const std::vector<BdrcAvailability> availability = {{"o'brien", "unavailable", "it's gone"}};
  // The availability list is handed over directly and not through Compile: classification returns
  // planned ids only, so a dataset named o'brien could not get this far. The statement builder
  // declares the entries it is given without checking them against the plan.
  BdrcFixture fixture({"visitor_detail"});
  // The start date closes its quote and adds a condition that is true for every row. If it were
  // pasted in raw, the filter would let rows through that the window excludes.
  fixture.Plan.Datasets[0].Windows = {{"2025-03-05' OR '1'='1", "2025-03-08", "primary"}};
  const auto sql = parityReportSQLForAvailability(availability, {"visitor_detail"}, fixture.Plan);
  ASSERT_TRUE(sql.has_value()) << bdrcFailure(sql.error());
  EXPECT_NE(sql->find("'o''brien' AS record_type"), std::string::npos);
  EXPECT_NE(sql->find("'it''s gone'"), std::string::npos);
  EXPECT_NE(sql->find("metric_date >= '2025-03-05'' OR ''1''=''1'"), std::string::npos);

  testdb::Database db;
  bdrcSeed(db);
  const auto rows = bdrcRun(db, *sql);
  EXPECT_EQ(rows.at("availability/current/o'brien").dump(),
            R"([{"dataset":"o'brien","state":"unavailable","reason":"it's gone"}])");
  // The injected date is one plain string: v1 (03-04) sorts before it, v2 is
  // past the end, so no row matches.
  EXPECT_EQ(rows.count("visitor_detail/current/visitor"), 0u);
}

TEST(BizReportCompileSQL, ReadySectionNeedsItsPlannedWindows) {
  // Every dataset keeps its primary window, so the failures below can come only from the lack of a
  // comparison window.
  BdrcFixture fixture(kBdrcReportDatasets, /*withComparison=*/false);
  EXPECT_EQ(bdrcOutcome(fixture.Compile({"store_overview"})),
            "query_plan_window_missing: frozen plan has no comparison window for dataset store_overview");
  // visitor_detail needs just the primary window, so the error names traffic_channels and the
  // whole compilation fails; the section is not dropped quietly.
  EXPECT_EQ(bdrcOutcome(fixture.Compile({"traffic_channels", "visitor_detail"})),
            "query_plan_window_missing: frozen plan has no comparison window for dataset traffic_channels");
  // Sections without comparison, and the trade sections without any window,
  // need nothing more.
  for (auto& dataset : fixture.Plan.Datasets) {
    // The prefix matches trade_orders and trade_order_items, whose sections read all rows and so
    // need no window at all.
    if (dataset.Catalog.ID.starts_with("trade_")) dataset.Windows.clear();
  }
  EXPECT_EQ(bdrcOutcome(fixture.Compile({"trade_orders", "trade_order_items", "visitor_detail"})), "ok");
  EXPECT_EQ(bdrcOutcome(fixture.Compile({"trade_orders", "account_performance"})), "ok");
}

TEST(BizReportCompileCompilation, DocumentAndExactCall) {
  BdrcFixture fixture(kBdrcReportDatasets);
  const auto got = fixture.Compile({"visitor_detail", "trade_orders"});
  ASSERT_TRUE(got.has_value()) << bdrcFailure(got.error());
  EXPECT_EQ(got->MaxRows, 128);
  // Taken from the narrowed request and sorted, in the same order as the set.
  EXPECT_EQ(got->Datasets, (std::vector<std::string>{"trade_orders", "visitor_detail"}));

  const auto json = reportCompilationJSON(*got);
  // Collected into a vector, so that the order of the keys is compared along with their names.
  // Datasets, SQL and MaxRows must not appear among them.
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "profile", "next"}));
  EXPECT_EQ(json["schema"], "business-data-report-compilation/v1");
  EXPECT_EQ(json["profile"], "legacy_parity_report");
  const auto& next = json["next"];
  EXPECT_EQ(next["kind"], "builtin_tool");
  EXPECT_EQ(next["name"], "local_data_query");
  // Fields that do not apply to a tool call are left out altogether, not written as empty values.
  EXPECT_FALSE(next.contains("argv"));
  EXPECT_FALSE(next.contains("serial_barrier"));
  // Comparing the serialized text pins the key order as well as the values. The SQL in the call
  // must be the very string held in the compilation.
  EXPECT_EQ(next["arguments"].dump(),
            BdrcJson({{"max_rows", 128},
                      {"mode", "json"},
                      {"question",
                       "Generate the complete Veltrix.com store business report data model with legacy fetch-all-data "
                       "parity."},
                      {"request_path", std::string(kBdrcQueryPath)},
                      {"sql", got->SQL}})
                .dump());
}

TEST(BizReportCompileCompilation, QueryRequestNarrowedAndBound) {
  BdrcFixture fixture(kBdrcReportDatasets);
  const auto narrowed = reportQueryCoverageRequest(fixture.Request, {"visitor_detail", "store_overview"});
  EXPECT_EQ(narrowed.Schema, fixture.Request.Schema);
  EXPECT_EQ(narrowed.RequestID, fixture.Request.RequestID);
  // The output path still names the original coverage file; narrowing changes the requirements and
  // nothing else.
  EXPECT_EQ(narrowed.OutputPath, fixture.Request.OutputPath);
  ASSERT_EQ(narrowed.Requirements.size(), 2u);
  EXPECT_EQ(narrowed.Requirements[0].Dataset, "store_overview");  // request order kept
  EXPECT_EQ(narrowed.Requirements[1].Dataset, "visitor_detail");

  const std::string unbound = "report_coverage_plan_mismatch: report coverage request is not bound to the frozen plan";
  struct Case {
    std::string Name;
    std::function<void(engine::LocalStoreAnalyticsCoverageRequest&)> Edit;
    std::string Want;
  };
  // Schema, namespace and request id are each enough to break the binding, and all three share one
  // message. The repeated requirement passes the binding and is refused later, by the check of the
  // query arguments, hence its different subreason.
  const std::vector<Case> cases = {
      {"bound", [](auto&) {}, "ok"},
      {"schema", [](auto& r) { r.Schema = "local-data-coverage-request/v2"; }, unbound},
      {"namespace", [](auto& r) { r.Namespace = "other"; }, unbound},
      {"request id", [](auto& r) { r.RequestID = std::string(64, 'c'); }, unbound},
      {"ready dataset twice",
       [](auto& r) { r.Requirements.push_back(r.Requirements.front()); },
       "query_dataset_not_planned: local query datasets must be unique and non-empty"},
  };
  const std::vector<BdrcAvailability> availability = {{"store_overview", "ready", ""}, {"visitor_detail", "ready", ""}};
  for (const auto& c : cases) {
    // Each case edits its own copy, leaving the narrowed request whole for the next.
    auto request = narrowed;
    c.Edit(request);
    EXPECT_EQ(bdrcOutcome(compileBusinessDataParityReportWithAvailability(
                  request, kBdrcQueryPath, availability, fixture.Plan, {"store_overview", "visitor_detail"})),
              c.Want)
        << c.Name;
  }
}

// compile-report over files a real plan command froze.
class BizReportCompileCmd : public ::testing::Test {
 protected:
  // Freezes a plan with the real command, so compile-report reads genuine plan and coverage
  // request files. GoogleTest skips the test body when a fatal assertion fails here, so the tests
  // can rely on the hash and ids being set.
  void SetUp() override {
    write("req.json",
          R"({"schema":"local-store-analytics-requirement/v1","timezone":"","needs":[)"
          R"({"dataset":"trade_orders","period":{"start":"2025-03-01","end_exclusive":"2025-03-08"}},)"
          R"({"dataset":"visitor_detail","period":{"start":"2025-03-01","end_exclusive":"2025-03-08"}}]})");
    const auto planned = run({"plan", "--requirements", "req.json", "--output-dir", "round", "--as-of", "2025-06-10"});
    ASSERT_FALSE(planned.error) << planned.error.Text();
    planHash_ = planned.data["plan_hash"].get<std::string>();
    // The ids are read back from the plan file and not copied from req.json, so that coverage()
    // answers for exactly what was planned.
    const auto plan = engine::readLocalStoreAnalyticsDataPlan((root_ / "round/plan.json").string());
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    for (const auto& dataset : plan->Datasets) planned_.push_back(dataset.Catalog.ID);
  }

  void write(const std::string& rel, std::string_view text) {
    strutil::WriteTestFile(root_ / rel, text);
  }

  // The host's coverage answer: `ready` ready, every other planned dataset
  // missing its whole window.
  void coverage(const std::set<std::string>& ready, std::string requestID = "") {
    // Overwrites round/coverage.json on each call, so only the latest answer counts. An empty
    // requestID means the real plan hash; any other value makes an answer that belongs to a
    // different plan.
    BdrcJson datasets = BdrcJson::array();
    for (const auto& id : planned_) {
      const bool isReady = ready.contains(id);
      datasets.push_back({{"dataset", id},
                          {"ready", isReady},
                          {"snapshot_id", isReady ? "snap-1" : ""},
                          {"covered", BdrcJson::array()},
                          {"missing", isReady ? BdrcJson::array()
                                              : BdrcJson::array({{{"start", "2025-03-01"},
                                                                  {"end_exclusive", "2025-03-08"}}})},
                          {"stale", BdrcJson::array()},
                          {"incomplete", BdrcJson::array()}});
    }
    // The document-level ready flag is false even when datasets are ready, and compile-report must
    // go by the entries alone.
    const BdrcJson doc = {{"schema", "local-data-coverage-check/v1"},
                          {"request_id", requestID.empty() ? planHash_ : requestID},
                          {"namespace", std::string(kBdrcNamespace)},
                          {"ready", false},
                          {"datasets", datasets}};
    write("round/coverage.json", doc.dump());
  }

  using Ran = bdtest::GroupRun;

  Ran run(std::vector<std::string> args) {
    // Every command gets the temporary directory as its workspace root, so the relative paths in
    // the tests resolve there.
    args.insert(args.end(), {"--workspace-root", root_.string()});
    return bdtest::RunGroup(bdtest::DepsAt(), args);
  }

  // Needs coverage() to have been called first. The coverage request needs no such step, as the
  // plan command in SetUp leaves it in the round directory.
  Ran compile() {
    return run({"compile-report", "--plan", "round/plan.json", "--coverage-request", "round/coverage-request.json",
                "--coverage-result", "round/coverage.json"});
  }

  [[nodiscard]] fs::path queryRequestFile() const { return root_ / "round/report-query-coverage-request.json"; }

  // Held for the life of the fixture, so the setting is already in place when SetUp runs its first
  // command.
  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
  // Must stay above root_, which is initialized from it: members are built in the order they are
  // declared.
  strutil::ScopedTempDir dir_{"bdrc"};
  fs::path root_ = dir_.path();
  std::string planHash_;
  std::vector<std::string> planned_;
};

TEST_F(BizReportCompileCmd, WritesTheNarrowedRequestAndPrintsTheCall) {
  // Guards the premise of the test: coverage() skips ids that were not planned, and the run would
  // then fail for lack of any ready dataset.
  ASSERT_TRUE(std::find(planned_.begin(), planned_.end(), "visitor_detail") != planned_.end());
  coverage({"visitor_detail"});
  const auto ran = compile();
  ASSERT_FALSE(ran.error) << ran.error.Text();
  EXPECT_EQ(ran.data["schema"], "business-data-report-compilation/v1");
  const auto& arguments = ran.data["next"]["arguments"];
  // Relative to the workspace, although the file itself is checked through its full path below.
  EXPECT_EQ(arguments["request_path"], "round/report-query-coverage-request.json");
  EXPECT_EQ(arguments["max_rows"], 128);

  std::ifstream in(queryRequestFile(), std::ios::binary);
  const BdrcJson written = BdrcJson::parse(in);
  EXPECT_EQ(written["request_id"], planHash_);
  EXPECT_EQ(written["namespace"], kBdrcNamespace);
  EXPECT_EQ(written["schema"], "local-data-coverage-request/v1");
  // Carried over from the request that the plan command wrote, like the id and namespace above.
  EXPECT_EQ(written["output_path"], "round/coverage.json");
  ASSERT_EQ(written["requirements"].size(), 1u);
  EXPECT_EQ(written["requirements"][0]["dataset"], "visitor_detail");
  // Exact equality, so any group, other or execute bit would fail the test: the file is readable
  // and writable by its owner only.
  EXPECT_EQ(fs::status(queryRequestFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The same inputs print the same compilation again.
  const auto again = compile();
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_EQ(again.data.dump(), ran.data.dump());

  testdb::Database db;
  bdrcSeed(db);
  // Runs the SQL taken from the printed document, which shows that it survives the JSON output and
  // works against the views.
  const auto rows = bdrcRun(db, arguments["sql"].get<std::string>());
  EXPECT_EQ(bdrcSectionKeys(rows), (std::vector<std::string>{"visitor_detail/current/visitor"}));
  // One availability row for each planned dataset plus the single visitor section.
  EXPECT_EQ(rows.size(), planned_.size() + 1);
}

TEST_F(BizReportCompileCmd, RefusalsWriteNothing) {
  struct Case {
    std::string Name;
    std::function<void()> Prepare;
    std::string Want;
  };
  // Each Prepare puts the round directory into the state its case needs. The unknown-key case
  // first writes a valid coverage answer and stores its altered request under a new name, so the
  // extra key is the only cause of refusal and the original request file stays intact.
  const std::vector<Case> cases = {
      {"another plan hash", [&] { coverage({"visitor_detail"}, std::string(64, 'f')); },
       "report_coverage_result_mismatch: report coverage result is not bound to the frozen plan and namespace"},
      {"nothing ready", [&] { coverage({}); },
       "report_coverage_empty: report has no ready LocalData datasets to query"},
      {"coverage request with an unknown key",
       [&] {
         coverage({"visitor_detail"});
         std::ifstream in(root_ / "round/coverage-request.json", std::ios::binary);
         BdrcJson request = BdrcJson::parse(in);
         request["extra"] = true;
         write("round/bad-request.json", request.dump());
       },
       "report_coverage_request_invalid"},
  };
  for (const auto& c : cases) {
    c.Prepare();
    // The choice hangs on the case's name: renaming that case, or starting another with the same
    // words, changes which request file is used and how the failure is compared.
    const bool badRequest = c.Name.starts_with("coverage request");
    const auto ran =
        run({"compile-report", "--plan", "round/plan.json", "--coverage-request",
             badRequest ? "round/bad-request.json" : "round/coverage-request.json", "--coverage-result",
             "round/coverage.json"});
    ASSERT_TRUE(ran.error) << c.Name;
    const std::string failure = bdrcFailure(ran.error);
    if (badRequest) {
      // Only the subreason is pinned, since the rest of the message comes from the strict reader.
      // It must still name the offending key.
      EXPECT_TRUE(failure.starts_with(c.Want + ": ")) << failure;
      EXPECT_NE(failure.find("extra"), std::string::npos) << failure;
    } else {
      EXPECT_EQ(failure, c.Want) << c.Name;
    }
    // The file is written only once everything has been accepted. All cases share one directory,
    // so a file left by one would fail the later ones as well.
    EXPECT_FALSE(fs::exists(queryRequestFile())) << c.Name;
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
