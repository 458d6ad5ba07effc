// Pins prepare-report: the runner that refuses only the advertising list tool, the advertising traces taken out
// of an answer, coverage binding and readiness, covered and partial answers that never fetch, and a fetch that
// writes the bundle without advertising. BdprtFixture holds a workspace, a frozen plan over November 2026 and a
// scripted runner answering each read-only tool, the advertising list included, were it ever sent.
#include "app/businessdata/report/prepare_report.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/report/report_plan.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/plans/requirement.hpp"
#include "errors/error.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/test_support.hpp"
#include "ir/command.hpp"
#include "ir/model.hpp"
#include "ir/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "writeclaim/test_support.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace engine = storeengine;
namespace fs = std::filesystem;
using BdprtJSON = jsonstrict::Value;

std::string bdprtFailure(const errors::Error& err) {
  const auto* s = err.Find();
  return s == nullptr ? err.Text() : s->Subreason + ": " + s->Message;
}

// Answers every call with `payload`, encoded as the raw body too.
executor::testing::ScriptedRunner::Answer bdprtAnswer(BdprtJSON payload) {
  std::string raw = jsonstrict::Encode(payload);
  return executor::testing::ScriptedRunner::payloadAnswer(std::move(payload), std::move(raw));
}

// Answers by dotted tool path from `byTool`, {} when none.
std::shared_ptr<executor::testing::ScriptedRunner> bdprtRunner() {
  return std::make_shared<executor::testing::ScriptedRunner>(bdprtAnswer(BdprtJSON::object()));
}

executor::Invocation bdprtInvocation(std::string id, std::string command, std::string group, std::string cli) {
  executor::Invocation invocation;
  invocation.Product.ID = std::move(id);
  invocation.Product.Command = std::move(command);
  invocation.Tool.Group = std::move(group);
  invocation.Tool.CLIName = std::move(cli);
  return invocation;
}

TEST(BizPrepareReportRunner, RefusesOnlyTheAdvertisingListTool) {
  struct Case {
    const char* name;
    executor::Invocation invocation;
    bool refused;
  } cases[] = {
      {"command, group and name", bdprtInvocation("x", "ulvo", "ads", "list"), true},
      {"id when the command is empty", bdprtInvocation("ulvo", "", "ads", "list"), true},
      {"another ads tool", bdprtInvocation("ulvo", "ulvo", "ads", "list-campaigns"), false},
      {"group only", bdprtInvocation("ulvo", "ulvo", "ads", ""), false},
      {"name only", bdprtInvocation("ulvo", "ulvo", "", "ads.list"), true},
      {"another product", bdprtInvocation("ulvo", "other", "ads", "list"), false},
      {"member list", bdprtInvocation("ulvo", "ulvo", "member", "list"), false},
  };
  for (Case& c : cases) {
    // The delegate's own error must come back unchanged.
    auto delegate = std::make_shared<executor::testing::ScriptedRunner>(
        [](const executor::Invocation& inv, std::size_t) {
          return executor::testing::failure(inv, errors::New("upstream down"));
        });
    NonAdvertisingRunner runner(delegate);
    auto got = runner.Run(ctx::Context{}, c.invocation);
    ASSERT_FALSE(got) << c.name;
    if (c.refused) {
      EXPECT_TRUE(delegate->tools().empty()) << c.name;
      EXPECT_EQ(got.error().Error.Text(), "business-data advertising performance collection is temporarily disabled")
          << c.name;
      EXPECT_EQ(got.error().Error.Find(), nullptr) << c.name << ": a plain error";
    } else {
      EXPECT_EQ(delegate->tools().size(), 1U) << c.name;
      EXPECT_EQ(got.error().Error.Text(), "upstream down") << c.name;
    }
  }
  auto delegate = bdprtRunner();
  delegate->byTool["ulvo.member.list"] = bdprtAnswer(BdprtJSON{{"ok", 1}});
  NonAdvertisingRunner runner(delegate);
  auto got = runner.Run(ctx::Context{}, bdprtInvocation("ulvo", "ulvo", "member", "list"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Payload, (BdprtJSON{{"ok", 1}}));
}

// A claimed write reaches the delegate's own write send with its ticket,
// never its Run; the advertising list is refused on that road as well.
TEST(BizPrepareReportRunner, HandsAClaimedWriteToTheDelegatesWriteSend) {
  struct Delegate final : executor::Runner {
    std::vector<std::string> runs, writes;
    executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
      runs.push_back(invocation.Tool.CLIName);
      return executor::ResultFor(invocation);
    }
    executor::RunResult RunWrite(const ctx::Context&, executor::Invocation invocation,
                                 writeclaim::SentUnderClaim ticket) override {
      writes.push_back(ticket.Tool());
      return executor::ResultFor(invocation);
    }
  };
  auto delegate = std::make_shared<Delegate>();
  NonAdvertisingRunner runner(delegate);
  const auto ticket = [] { return writeclaim::testing::ClaimedForTest("save_note", BdprtJSON::object()); };
  EXPECT_TRUE(runner.RunWrite(ctx::Context{}, bdprtInvocation("ulvo", "ulvo", "member", "save-note"), ticket()));
  EXPECT_FALSE(runner.RunWrite(ctx::Context{}, bdprtInvocation("ulvo", "ulvo", "ads", "list"), ticket()));
  EXPECT_EQ(delegate->writes, std::vector<std::string>{"save_note"});
  EXPECT_TRUE(delegate->runs.empty());
}

TEST(BizPrepareReportSuppress, RemovesAdvertisingAndRecomputesStatus) {
  const BdprtJSON advisor = {{"uvCnt", 5}};
  struct Case {
    const char* name;
    BdprtJSON summary;
    std::string status;
    BdprtJSON errors;  // null: no errors key
  } cases[] = {
      {"only advertising failed",
       {{"status", "partial_success"}, {"advisor", advisor}, {"errors", {"ads: E1: disabled"}}},
       "success",
       nullptr},
      {"another error stays",
       {{"status", "partial_success"}, {"advisor", advisor}, {"errors", {"ads: E1: disabled", "advisor: down"}}},
       "partial_success",
       {"advisor: down"}},
      {"errors that are not texts are dropped",
       {{"status", "partial_success"}, {"advisor", advisor}, {"errors", {1, "x"}}},
       "success",
       nullptr},
      {"no core data", {{"status", "partial_success"}, {"errors", {"ads: E: x"}}}, "no_data_found", nullptr},
      // The collector's own rules: an empty store summary and all-zero order
      // counts hold no data.
      {"empty core sections",
       {{"status", "partial_success"},
        {"advisor", BdprtJSON::object()},
        {"orders",
         {{"wait_buyer_payment_count", 0}, {"wait_seller_ship_count", 0}, {"wait_confirm_receipt_count", 0}}},
        {"errors", {"ads: E: x"}}},
       "no_data_found",
       nullptr},
      {"failed stays failed", {{"status", " failed "}, {"errors", {"ads: E: x"}}}, " failed ", nullptr},
  };
  for (Case& c : cases) {
    BdprtJSON summary = c.summary;
    summary["ads"] = {{"available", false}};
    summary["warnings"] = {"member: slow"};
    BdprtJSON sources = {{"advisor", advisor}, {"ads", 1}, {"ads_report_sql", 2}, {"ads_campaigns", 3},
                         {"_summary", {{"status", "old"}}}};
    suppressBusinessDataDisabledAdvertising(summary, sources);
    EXPECT_EQ(summary["status"], c.status) << c.name;
    EXPECT_TRUE(summary["ads"].is_null()) << c.name;
    EXPECT_EQ(summary.contains("errors") ? summary["errors"] : BdprtJSON(), c.errors) << c.name;
    EXPECT_FALSE(sources.contains("ads") || sources.contains("ads_report_sql")) << c.name;
    EXPECT_TRUE(sources.contains("ads_campaigns")) << c.name;
    BdprtJSON digest = {{"status", c.status}};
    if (!c.errors.is_null()) digest["errors"] = c.errors;
    digest["warnings"] = {"member: slow"};
    EXPECT_EQ(sources["_summary"], digest) << c.name;
  }
}

// --- the run ---------------------------------------------------------------

constexpr const char* kBdprtNames[] = {"store_overview",        "store_period_summary", "account_performance",
                                       "traffic_channel",       "buyer_distribution",   "trade_orders",
                                       "communication_summary", "product_performance",  "visitor_detail"};

// A frozen report plan over November 2026, store_period_summary and
// store_overview compared with October unless `withComparison` is false.
engine::LocalStoreAnalyticsDataPlan bdprtFrozenPlan(bool withComparison = true) {
  engine::LocalStoreAnalyticsDataRequirement requirement;
  requirement.Schema = std::string(engine::localStoreAnalyticsRequirementSchema);
  requirement.Timezone = std::string(engine::localStoreAnalyticsDefaultTimezone);
  requirement.DatePolicy = "strict";
  for (const char* name : kBdprtNames) {
    engine::LocalStoreAnalyticsRequirementNeed need;
    need.Dataset = name;
    need.Period = {"", 0, "2026-11-01", "2026-12-01"};
    if (withComparison && (std::string_view(name) == "store_period_summary" || std::string_view(name) == "store_overview")) {
      need.Comparison = engine::LocalStoreAnalyticsRequirementPeriod{"", 0, "2026-10-01", "2026-11-01"};
    }
    requirement.Needs.push_back(need);
  }
  auto planned = engine::planLocalStoreAnalyticsRequirement(requirement, "2026-12-10");
  EXPECT_TRUE(planned) << planned.error().Text();
  planned->OriginalQuestion = "How did the store do in November?";
  planned->ReportKind = "store_business_report";
  auto bound = engine::bindLocalStoreAnalyticsPlanNamespace(*planned, "veltrix_store_business_v3");
  EXPECT_TRUE(bound) << bound.error().Text();
  return *bound;
}

// Every tool the collection may call, read-only.
ir::Catalog bdprtCatalog() {
  return ir::testing::ulvoReadOnlyCatalog({
      "member.list",
      "advisor.data-compass-shop-summary",
      "ads.list",
      "trade.list-trade-list-mcp",
      "qk.query-recent-conversation",
  });
}

struct BdprtFixture {
  strutil::ScopedTempDir tempDir_{"bdprt"};
  std::string root;
  engine::LocalStoreAnalyticsDataPlan plan = bdprtFrozenPlan();
  std::shared_ptr<executor::testing::ScriptedRunner> runner = bdprtRunner();
  int loads = 0;
  PrepareReportOptions options;

  BdprtFixture() {
    root = tempDir_.str();
    options.Plan = "round/plan.json";
    options.CoverageResult = "round/coverage.json";
    options.WorkspaceRoot = root;
    options.OutputDir = "round/prepare";
    auto& a = runner->byTool;
    a["ulvo.member.list"] =
        bdprtAnswer(BdprtJSON::array({{{"self", true}, {"admin", true}, {"zelId", 42}, {"shopName", "S"}}}));
    a["ulvo.advisor.data-compass-shop-summary"] =
        bdprtAnswer(BdprtJSON{{"statDate", "2026-11-30"}, {"uvCnt", 120}, {"pvCnt", 300}, {"sucOrdCnt", 4}});
    a["ulvo.trade.list-trade-list-mcp"] = bdprtAnswer(BdprtJSON{{"totalCount", 0}, {"tradeList", BdprtJSON::array()}});
    // Were the advertising list ever sent, it would answer.
    a["ulvo.ads.list"] = bdprtAnswer(BdprtJSON{{"data", {{"rows", BdprtJSON::array()}}}});
  }

  void writePlan(const engine::LocalStoreAnalyticsDataPlan& p) {
    fs::create_directories(fs::path(root) / "round");
    auto wrote = engine::writeLocalStoreAnalyticsJSONAtomic((fs::path(root) / options.Plan).string(),
                                                             engine::localStoreAnalyticsDataPlanJSON(p));
    ASSERT_TRUE(wrote) << wrote.error().Text();
  }
  // A coverage result for the plan: every dataset in `ready` is fully
  // ready, every other one missing its requirement.
  BdprtJSON coverage(const std::vector<std::string>& ready, bool allReady = false) const {
    BdprtJSON datasets = BdprtJSON::array();
    for (const auto& d : plan.Datasets) {
      const bool isReady = std::find(ready.begin(), ready.end(), d.Catalog.ID) != ready.end();
      BdprtJSON range = {{"start", d.CoverageRequirement.Start}, {"end_exclusive", d.CoverageRequirement.EndExclusive}};
      datasets.push_back({{"dataset", d.Catalog.ID},
                          {"ready", isReady},
                          {"missing", isReady ? BdprtJSON::array() : BdprtJSON::array({range})},
                          {"stale", BdprtJSON::array()},
                          {"incomplete", BdprtJSON::array()}});
    }
    return {{"schema", "local-data-coverage-check/v1"},
            {"request_id", plan.PlanHash},
            {"namespace", "veltrix_store_business_v3"},
            {"ready", allReady},
            {"datasets", datasets}};
  }
  void writeCoverage(const BdprtJSON& doc) {
    fs::create_directories(fs::path(root) / "round");
    std::ofstream(fs::path(root) / options.CoverageResult) << doc.dump();
  }
  std::expected<PrepareReportResponse, errors::Error> run() {
    PrepareReportSessionLoader loader =
        [this]() -> std::expected<PrepareReportSession, errors::Error> {
      ++loads;
      return PrepareReportSession{bdprtCatalog(), runner};
    };
    return runBusinessDataPrepareReport(nullptr, options, loader, [] {
      return std::chrono::sys_days{std::chrono::year{2026} / 12 / 10} + std::chrono::hours{1};
    });
  }
  std::vector<std::string> planIDs() const {
    std::vector<std::string> ids;
    for (const auto& d : plan.Datasets) ids.push_back(d.Catalog.ID);
    return ids;
  }
};

TEST(BizPrepareReportCoverage, BindingAndReadiness) {
  const auto plan = bdprtFrozenPlan();
  auto coverageFor = [&](const std::function<void(engine::LocalStoreAnalyticsCoverageCheckResult&)>& edit) {
    engine::LocalStoreAnalyticsCoverageCheckResult c;
    c.Schema = "local-data-coverage-check/v1";
    c.RequestID = plan.PlanHash;
    c.Namespace = "veltrix_store_business_v3";
    for (const auto& d : plan.Datasets) c.Datasets.push_back({d.Catalog.ID, false, "", {}, {}, {}, {}});
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(engine::LocalStoreAnalyticsCoverageCheckResult&)> edit;
    std::string want;
  } cases[] = {
      {"bound", [](auto&) {}, "ok"},
      {"other request", [](auto& c) { c.RequestID = std::string(64, 'a'); },
       "report_coverage_result_mismatch: prepare-report coverage result is not bound to the frozen plan"},
      {"other namespace", [](auto& c) { c.Namespace = "veltrix_store"; },
       "report_coverage_result_mismatch: prepare-report coverage result is not bound to the frozen plan"},
      {"duplicate", [](auto& c) { c.Datasets.push_back(c.Datasets.front()); },
       "report_coverage_result_mismatch: prepare-report coverage contains a duplicate or unplanned dataset"},
      {"unplanned", [](auto& c) { c.Datasets.back().Dataset = "ad_performance"; },
       "report_coverage_result_mismatch: prepare-report coverage contains a duplicate or unplanned dataset"},
      {"omitted", [](auto& c) { c.Datasets.pop_back(); },
       "report_coverage_result_mismatch: prepare-report coverage is missing planned datasets"},
  };
  for (Case& c : cases) {
    auto got = validateBusinessDataPrepareReportCoverage(coverageFor(c.edit), plan);
    EXPECT_EQ(got ? std::string("ok") : bdprtFailure(got.error()), c.want) << c.name;
  }

  // Ready means ready with no missing, stale or incomplete range.
  auto state = reportCoverageState(coverageFor([](auto& c) {
    for (auto& d : c.Datasets) {
      d.Ready = d.Dataset == "store_overview" || d.Dataset == "trade_orders" || d.Dataset == "visitor_detail";
      if (d.Dataset == "trade_orders") d.Stale.push_back({"2026-11-01", "2026-11-02"});
      if (d.Dataset == "visitor_detail") d.Incomplete.push_back({"2026-11-01", "2026-11-02"});
    }
  }), plan);
  EXPECT_EQ(state.ReadyCount, 1);
  std::vector<std::string> others;
  for (const auto& d : plan.Datasets) {
    if (d.Catalog.ID != "store_overview") others.push_back(d.Catalog.ID);
  }
  std::sort(others.begin(), others.end());
  EXPECT_EQ(state.NotReady, others);
}

TEST(BizPrepareReportPlan, InternalPlanKeepsTheFrozenContext) {
  engine::LocalStoreAnalyticsDataPlan frozen = bdprtFrozenPlan();
  frozen.AnalysisLimitations = {"no advertising data"};
  auto got = buildBusinessDataInternalReportPlan("2026-11-01", "2026-12-01", legacyReportDatasets(), frozen);
  ASSERT_TRUE(got) << bdprtFailure(got.error());
  EXPECT_EQ(got->Namespace, "veltrix_store_business_v3");
  EXPECT_EQ(got->PlanHash, engine::hashLocalStoreAnalyticsDataPlan(*got).value_or(""));
  EXPECT_EQ(got->AsOf, frozen.AsOf);
  EXPECT_EQ(got->OriginalQuestion, frozen.OriginalQuestion);
  EXPECT_EQ(got->AnalysisLimitations, frozen.AnalysisLimitations);
  EXPECT_EQ(got->ReportKind, frozen.ReportKind);
  std::vector<std::string> ids;
  for (const auto& d : got->Datasets) {
    ids.push_back(d.Catalog.ID);
    bool compared = false;
    for (const auto& w : d.Windows) {
      if (w.Purpose == "comparison") {
        compared = true;
        EXPECT_EQ(w.Start + " " + w.EndExclusive, "2026-10-01 2026-11-01") << d.Catalog.ID;
      }
    }
    const bool wanted = d.Catalog.ID == "store_overview" || d.Catalog.ID == "store_period_summary" ||
                        d.Catalog.ID == "traffic_channels";
    EXPECT_EQ(compared, wanted) << d.Catalog.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"account_performance", "buyer_distribution", "communication_summary",
                                           "store_overview", "store_period_summary", "trade_order_items",
                                           "trade_orders", "traffic_channels"}));
}

TEST(BizPrepareReportRun, CoveredAndPartialAnswersNeverFetch) {
  {
    BdprtFixture fx;
    fx.writePlan(fx.plan);
    fx.writeCoverage(fx.coverage({}, true));
    auto got = fx.run();
    ASSERT_TRUE(got) << bdprtFailure(got.error());
    EXPECT_EQ(prepareReportResponseJSON(*got).dump(), R"({"status":"covered","rows":0})");
    EXPECT_EQ(fx.loads, 0);
    EXPECT_TRUE(fx.runner->tools().empty());
    EXPECT_FALSE(fs::exists(fs::path(fx.root) / "round/prepare"));
  }
  {
    BdprtFixture fx;
    fx.writePlan(fx.plan);
    fx.writeCoverage(fx.coverage({"trade_orders"}));
    auto got = fx.run();
    ASSERT_TRUE(got) << bdprtFailure(got.error());
    std::vector<std::string> missing = fx.planIDs();
    missing.erase(std::find(missing.begin(), missing.end(), "trade_orders"));
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(got->Status, "partial");
    EXPECT_EQ(got->MissingDatasets, missing);
    const BdprtJSON doc = prepareReportResponseJSON(*got);
    EXPECT_EQ(doc["rows"], 0);
    EXPECT_FALSE(doc.contains("next") || doc.contains("source_status")) << doc.dump();
    EXPECT_EQ(fx.loads, 0);
    EXPECT_FALSE(fs::exists(fs::path(fx.root) / "round/prepare"));
  }
}

TEST(BizPrepareReportRun, RefusesBeforeAnyCall) {
  {
    BdprtFixture fx;
    fx.plan = bdprtFrozenPlan(false);
    fx.writePlan(fx.plan);
    fx.writeCoverage(fx.coverage({}));
    auto got = fx.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(bdprtFailure(got.error()),
              "query_plan_window_missing: frozen plan has no comparison window for dataset store_period_summary");
    EXPECT_EQ(fx.loads, 0);
  }
  {
    BdprtFixture fx;
    fx.writePlan(fx.plan);
    BdprtJSON doc = fx.coverage({});
    doc["namespace"] = "veltrix_store";
    fx.writeCoverage(doc);
    auto got = fx.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(bdprtFailure(got.error()).starts_with("report_coverage_result_mismatch")) << bdprtFailure(got.error());
    EXPECT_EQ(fx.loads, 0);
  }
}

TEST(BizPrepareReportRun, FetchWritesTheBundleWithoutAdvertising) {
  struct Case {
    const char* outputDir;
    const char* bundlePath;
  } cases[] = {
      {"round/prepare", "round/prepare/fetch-all/bundle.json"},
      {"", "fetch-all/bundle.json"},
  };
  for (const Case& c : cases) {
    BdprtFixture fx;
    fx.options.OutputDir = c.outputDir;
    fx.writePlan(fx.plan);
    fx.writeCoverage(fx.coverage({}));
    auto got = fx.run();
    ASSERT_TRUE(got) << c.outputDir << ": " << bdprtFailure(got.error());
    EXPECT_EQ(fx.loads, 1);
    const auto calls = fx.runner->tools();
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ulvo.ads.list"), 0) << c.outputDir;

    // The advertising refusal is no failure of the collection.
    EXPECT_EQ(got->SourceStatus, "success") << c.outputDir;
    EXPECT_EQ(got->Status, "partial");
    for (const char* never : {"product_health_layers", "product_performance", "visitor_detail"}) {
      EXPECT_NE(std::find(got->MissingDatasets.begin(), got->MissingDatasets.end(), never), got->MissingDatasets.end())
          << never;
    }
    EXPECT_TRUE(std::is_sorted(got->MissingDatasets.begin(), got->MissingDatasets.end()));
    const BdprtJSON doc = prepareReportResponseJSON(*got);
    EXPECT_EQ(doc["next"], (BdprtJSON{{"kind", "builtin_tool"},
                                      {"name", "local_data_import"},
                                      {"arguments", {{"bundle_path", c.bundlePath}}},
                                      {"serial_barrier", true}}))
        << doc.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "rows", "source_status", "missing_datasets", "next"}));

    const fs::path bundleFile = fs::path(fx.root) / c.bundlePath;
    ASSERT_TRUE(fs::exists(bundleFile)) << bundleFile;
    const BdprtJSON bundle = *jsonstrict::Decode(strutil::ReadTestFile(bundleFile));
    std::int64_t rows = 0;
    for (const auto& entry : bundle["datasets"]) {
      EXPECT_NE(entry["id"], "ad_performance");
      rows += entry["coverage"]["segments"][0]["rowCount"].get<std::int64_t>();
      // Every written table is a table the bundle wrote, never one listed as missing.
      EXPECT_EQ(std::find(got->MissingDatasets.begin(), got->MissingDatasets.end(), entry["id"].get<std::string>()),
                got->MissingDatasets.end());
    }
    EXPECT_EQ(got->Rows, rows);
    // The comparison month and the report month, inclusive.
    EXPECT_EQ(bundle["collection"]["requestedWindow"], (BdprtJSON{{"endDate", "2026-11-30"}, {"startDate", "2026-10-01"}}));
  }
}

}  // namespace
}  // namespace sellbox::app::businessdata
