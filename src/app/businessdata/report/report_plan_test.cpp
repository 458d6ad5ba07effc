// Pins plan-report: the report's source datasets and canonical ids, the previous calendar period, comparison
// only on the comparison datasets, window flags checked before anything is written, the question bound into the
// plan's hash, and a frozen directory that stays frozen. BizReportPlanCmd runs the business-data group in a
// private workspace with the clock fixed at 2026-05-20 09:00 in Shanghai.
#include "app/businessdata/report/report_plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "errors/test_support.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
namespace engine = storeengine;
using BzrpJson = nlohmann::ordered_json;
using BzrpPeriod = engine::LocalStoreAnalyticsRequirementPeriod;
using BzrpStrings = std::vector<std::string>;

// The fields are filled by position: preset, days, start, end. A comparison has one of two shapes,
// dates without a preset or a preset without dates.
BzrpPeriod bzrpExplicit(std::string start, std::string end) { return {"", 0, std::move(start), std::move(end)}; }
BzrpPeriod bzrpPrevious() { return {"previous_period", 0, "", ""}; }

TEST(BizReportPlanSources, ListsAndCanonicalIDs) {
  EXPECT_EQ(reportSourceDatasets(),
            (BzrpStrings{"store_overview", "store_period_summary", "account_performance", "traffic_channel",
                         "buyer_distribution", "trade_orders", "communication_summary", "product_performance",
                         "visitor_detail"}));
  EXPECT_EQ(legacyReportDatasets(),
            (BzrpStrings{"store_overview", "store_period_summary", "account_performance", "traffic_channel",
                         "buyer_distribution", "trade_orders", "communication_summary"}));
  // Seven source names become eight ids because one source can expand to several, as
  // trade_order_items beside trade_orders shows. The ids are in alphabetical order, not in report
  // order.
  EXPECT_EQ(legacyReportCanonicalDatasets(),
            (BzrpStrings{"account_performance", "buyer_distribution", "communication_summary", "store_overview",
                         "store_period_summary", "trade_order_items", "trade_orders", "traffic_channels"}));
}

TEST(BizReportPlanSources, PreviousCalendarPeriod) {
  struct Case {
    std::string start, end;
    std::optional<BzrpPeriod> want;
  };
  // One month, a quarter and a year each step back by their own length, the quarter across a
  // year's end. White space round a date is ignored. The rest give nothing: days inside a month,
  // an end inside a month, a reversed range, an empty range, a month written with one digit, and
  // no dates.
  const std::vector<Case> cases = {
      {"2026-03-01", "2026-04-01", bzrpExplicit("2026-02-01", "2026-03-01")},
      {"2026-01-01", "2026-04-01", bzrpExplicit("2025-10-01", "2026-01-01")},
      {"2025-01-01", "2026-01-01", bzrpExplicit("2024-01-01", "2025-01-01")},
      {" 2026-04-01 ", "2026-05-01\n", bzrpExplicit("2026-03-01", "2026-04-01")},
      {"2026-03-05", "2026-03-12", std::nullopt},
      {"2026-03-01", "2026-03-15", std::nullopt},
      {"2026-04-01", "2026-03-01", std::nullopt},
      {"2026-03-01", "2026-03-01", std::nullopt},
      {"2026-3-01", "2026-04-01", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.end);
    // Preset and days stay empty because the function works from the dates alone.
    EXPECT_EQ(previousCalendarPeriod("", 0, c.start, c.end), c.want);
  }
}

TEST(BizReportPlanSources, RequirementComparesOnlyTheComparisonDatasets) {
  const auto sources = reportSourceDatasets();
  const BzrpStrings comparing{"store_overview", "store_period_summary", "traffic_channel"};
  struct Case {
    std::string name, preset;
    std::int64_t days;
    std::string start, end, policy;
    bool comparison;
    std::optional<BzrpPeriod> want;
  };
  // "month" is aligned to a calendar month and so gets dates, while "week" has dates too but falls
  // back to the preset. "off" expects no comparison even on the three comparing datasets.
  const std::vector<Case> cases = {
      {"days", "last_complete_days", 7, "", "", "latest_complete", true, bzrpPrevious()},
      {"month", "", 0, "2026-03-01", "2026-04-01", "strict", true, bzrpExplicit("2026-02-01", "2026-03-01")},
      {"week", "", 0, "2026-03-05", "2026-03-12", "strict", true, bzrpPrevious()},
      {"off", "last_complete_days", 30, "", "", "latest_complete", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = reportRequirementForSources(c.preset, c.days, c.start, c.end, c.policy, c.comparison,
                                                           sources);
    EXPECT_EQ(r.Schema, "local-store-analytics-requirement/v1");
    EXPECT_EQ(r.Timezone, "Asia/Shanghai");
    EXPECT_EQ(r.DatePolicy, c.policy);
    ASSERT_EQ(r.Needs.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const auto& need = r.Needs[i];
      EXPECT_EQ(need.Dataset, sources[i]);
      // The period is passed on unchanged whichever form it has, so a period given by preset keeps
      // its empty dates here.
      EXPECT_EQ(need.Period, (BzrpPeriod{c.preset, c.days, c.start, c.end}));
      const bool compares = std::find(comparing.begin(), comparing.end(), sources[i]) != comparing.end();
      // A dataset outside the comparing three must have no comparison at all, which is different
      // from an empty period.
      EXPECT_EQ(need.Comparison, compares ? c.want : std::nullopt) << sources[i];
    }
  }
}

// A private workspace and the clock fixed at 2026-05-20 09:00 in Shanghai.
class BizReportPlanCmd : public ::testing::Test {
 protected:

  using Ran = bdtest::GroupRun;

  // Reads now_ at each call, so a test can move the clock between two runs in the same workspace.
  Ran run(std::vector<std::string> extra) {
    std::vector<std::string> args{"plan-report", "--workspace-root", root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return bdtest::RunGroupAt(now_, args);
  }

  // The default is the directory plan-report uses when --output-dir is not given.
  fs::path dir(std::string_view rel = ".sellbox_tmp/business-data/report") const { return root_ / rel; }

  engine::LocalStoreAnalyticsDataRequirement requirement(const fs::path& d) const {
    // A helper that returns a value cannot use ASSERT, so a failed read is recorded with EXPECT
    // and an empty requirement is returned. The message is built only on failure, which keeps
    // error() from being called on a good result.
    auto r = engine::decodeLocalStoreAnalyticsRequirement(strutil::ReadTestFile(d / "requirement.json"));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(engine::LocalStoreAnalyticsDataRequirement{});
  }

  engine::LocalStoreAnalyticsDataPlan plan(const fs::path& d) const {
    auto p = engine::readLocalStoreAnalyticsDataPlan((d / "plan.json").string());
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p.value_or(engine::LocalStoreAnalyticsDataPlan{});
  }

  // Catalog id -> its comparison window (empty when it has none).
  static std::map<std::string, std::string> comparisonWindows(const engine::LocalStoreAnalyticsDataPlan& p) {
    std::map<std::string, std::string> out;
    for (const auto& ds : p.Datasets) {
      // The slot is made before the windows are looked at, so a dataset without a comparison still
      // counts in the map's size. NoFlagsFreezesTheWholeReport relies on that when it expects 11
      // entries.
      std::string& slot = out[ds.Catalog.ID];
      for (const auto& w : ds.Windows) {
        if (w.Purpose == "comparison") slot = w.Start + ".." + w.EndExclusive;
      }
    }
    return out;
  }

  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
  strutil::ScopedTempDir dir_{"bzrp"};
  // Initialised from dir_, so dir_ has to stay declared above it.
  fs::path root_ = dir_.path();
  // 01:00 UTC is 09:00 in Shanghai, which is eight hours ahead, so both places are on the same
  // date.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 5 / 20} + std::chrono::hours{1};
};

TEST_F(BizReportPlanCmd, NoFlagsFreezesTheWholeReport) {
  const Ran ran = run({});
  ASSERT_FALSE(ran.error) << ran.error.Text();
  const std::string base = ".sellbox_tmp/business-data/report";
  // The envelope does not keep key order, so compare the members only.
  nlohmann::json want = bdtest::PlannedRound(base, ran.data.value("plan_hash", ""));
  // The hash in `want` was taken from the run itself, so comparing the two objects proves nothing
  // about it. Its length and its match with plan.json are checked separately below.
  want["workspace_root"] = root_.string();
  want["requirement_path"] = base + "/requirement.json";
  EXPECT_EQ(nlohmann::json(ran.data), want);
  EXPECT_EQ(ran.data.value("plan_hash", "").size(), 64U);

  // Without flags the report means the last 7 complete days with comparison on. Building the
  // expected value with the same function ties the command to the builder that the tests above
  // pin.
  EXPECT_EQ(requirement(dir()), reportRequirementForSources("last_complete_days", 7, "", "",
                                                                         "latest_complete", true,
                                                                         reportSourceDatasets()));
  const auto p = plan(dir());
  EXPECT_EQ(p.PlanHash, ran.data["plan_hash"]);
  EXPECT_EQ(p.Namespace, "veltrix_store_business_v3");
  EXPECT_EQ(p.AsOf, "2026-05-20");
  // These fields are filled from a question, and this run has none.
  EXPECT_TRUE(p.OriginalQuestion.empty() && p.ReportKind.empty() && p.AnalysisLimitations.empty());
  const auto windows = comparisonWindows(p);
  // The nine sources expand to 11 catalog datasets, so the counts here and in the coverage request
  // are not the number of sources.
  ASSERT_EQ(windows.size(), 11U);
  for (const auto& [id, window] : windows) {
    const bool compares = id == "store_overview" || id == "store_period_summary" || id == "traffic_channels";
    EXPECT_EQ(!window.empty(), compares) << id;
  }
  for (const auto& ds : p.Datasets) {
    const auto primary = [](const auto& w) { return w.Purpose == "primary"; };
    EXPECT_TRUE(std::any_of(ds.Windows.begin(), ds.Windows.end(), primary)) << ds.Catalog.ID;
  }

  const BzrpJson request = BzrpJson::parse(strutil::ReadTestFile(dir() / "coverage-request.json"));
  EXPECT_EQ(request["schema"], "local-data-coverage-request/v1");
  // The plan's hash serves as the request id, which ties the coverage request to this one frozen
  // plan.
  EXPECT_EQ(request["request_id"], p.PlanHash);
  EXPECT_EQ(request["namespace"], "veltrix_store_business_v3");
  EXPECT_EQ(request["output_path"], base + "/coverage.json");
  EXPECT_EQ(request["requirements"].size(), 11U);
  // The request names coverage.json as the place for the answer, but planning must not create it.
  EXPECT_FALSE(fs::exists(dir() / "coverage.json"));
  // The mask keeps the nine permission bits, and the directory must be open to its owner alone
  // (0700).
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(BizReportPlanCmd, WindowFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string subreason;  // empty: succeeds
  };
  // 90 is the largest day count accepted, and 0 and 91 are refused. With both dates given, --days
  // 0 passes, because the explicit window takes its place. One date without the other, a reversed
  // window and a date with slashes are all refused.
  const std::vector<Case> cases = {
      {{"--days", "0"}, "report_days_invalid"},
      {{"--days", "91"}, "report_days_invalid"},
      {{"--days", "90"}, ""},
      {{"--days", "0", "--start", "2026-03-05", "--end-exclusive", "2026-03-12"}, ""},
      {{"--start", "2026-03-01"}, "query_period_invalid"},
      {{"--end-exclusive", "2026-03-01"}, "query_period_invalid"},
      {{"--start", "2026-03-12", "--end-exclusive", "2026-03-05"}, "query_period_invalid"},
      {{"--start", "2026/03/05", "--end-exclusive", "2026-03-12"}, "query_period_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    // Each case gets a directory of its own, since a plan frozen by an earlier case would make a
    // later one fail for a different reason.
    args.insert(args.end(), {"--output-dir", "r" + std::to_string(n++)});
    const Ran ran = run(args);
    if (c.subreason.empty()) {
      EXPECT_FALSE(ran.error) << ran.error.Text();
    } else {
      ASSERT_TRUE(ran.error);
      EXPECT_EQ(errors::SubreasonOf(ran.error), c.subreason) << ran.error.Text();
      // Window checks come before anything is written.
      EXPECT_FALSE(fs::exists(root_ / ("r" + std::to_string(n - 1))));
    }
  }
}

TEST_F(BizReportPlanCmd, ExplicitWindowsAndTheirComparison) {
  struct Case {
    std::string start, end;
    std::optional<BzrpPeriod> comparison;  // as the requirement states it
    std::string planned;                   // as the planner resolves it
  };
  // The week is stated as a preset in the requirement, and the planner resolves it to the same
  // length just before: 7 days back from 2026-03-05 is 2026-02-26, as February 2026 has 28 days.
  // The month and the quarter keep their dates in both places.
  const std::vector<Case> cases = {
      {"2026-03-01", "2026-04-01", bzrpExplicit("2026-02-01", "2026-03-01"), "2026-02-01..2026-03-01"},
      {"2026-01-01", "2026-04-01", bzrpExplicit("2025-10-01", "2026-01-01"), "2025-10-01..2026-01-01"},
      {"2026-03-05", "2026-03-12", bzrpPrevious(), "2026-02-26..2026-03-05"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string out = "e" + std::to_string(n++);
    // The space before the start is deliberate: the period read back below has none, so the
    // command must trim the flag before it builds the requirement.
    const Ran ran = run({"--start", " " + c.start, "--end-exclusive", c.end, "--output-dir", out});
    ASSERT_FALSE(ran.error) << ran.error.Text();
    const auto r = requirement(root_ / out);
    EXPECT_EQ(r.DatePolicy, "strict");
    ASSERT_FALSE(r.Needs.empty());
    EXPECT_EQ(r.Needs[0].Period, bzrpExplicit(c.start, c.end));
    EXPECT_EQ(r.Needs[0].Comparison, c.comparison);
    // The plan is keyed by catalog id, hence the plural name. A missing id would yield an empty
    // string and fail the comparison.
    EXPECT_EQ(comparisonWindows(plan(root_ / out))["traffic_channels"], c.planned);
  }
}

TEST_F(BizReportPlanCmd, ComparisonOff) {
  const Ran ran = run({"--include-comparison=false"});
  ASSERT_FALSE(ran.error) << ran.error.Text();
  // The switch is checked at both stages: the requirement must not ask for a comparison, and the
  // plan below must not add one by itself.
  for (const auto& need : requirement(dir()).Needs) EXPECT_FALSE(need.Comparison) << need.Dataset;
  for (const auto& [id, window] : comparisonWindows(plan(dir()))) EXPECT_EQ(window, "") << id;
}

TEST_F(BizReportPlanCmd, QuestionMustRouteToTheSameReport) {
  struct Case {
    std::string question;
    std::vector<std::string> args;
    std::string subreason;
    std::string message;
  };
  const std::string kRoute = "question does not resolve to the full report workflow";
  const std::string kMonth = "report period must equal resolve-query period [2026-04-01,2026-05-01)";
  const std::string kWeek = "report days must equal resolve-query report_days=7";
  // The first two questions, on buyers by country and on advertising spend, do not lead to the
  // full report. The third asks for last month's daily report, which is April with the clock in
  // May 2026, so the default 7 days and a start one day late are both refused. The weekly report
  // refuses 30 days, and also explicit dates, even when they span exactly seven days.
  const std::vector<Case> cases = {
      {"各国家的买家分布", {}, "report_query_route_mismatch", kRoute},
      {"广告花费怎么样", {}, "report_query_route_mismatch", kRoute},
      {"上个月的店铺日报", {}, "report_period_route_mismatch", kMonth},
      {"上个月的店铺日报", {"--start", "2026-04-02", "--end-exclusive", "2026-05-01"}, "report_period_route_mismatch",
       kMonth},
      {"店铺周报", {"--days", "30"}, "report_days_route_mismatch", kWeek},
      {"店铺周报", {"--start", "2026-05-01", "--end-exclusive", "2026-05-08"}, "report_days_route_mismatch", kWeek},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    std::vector<std::string> args{"--question", c.question, "--output-dir", "q" + std::to_string(n++)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run(args);
    ASSERT_TRUE(ran.error);
    EXPECT_EQ(errors::SubreasonOf(ran.error), c.subreason);
    EXPECT_EQ(ran.error.Text(), c.message);
    // The check here is for plan.json, the file that would freeze the directory.
    EXPECT_FALSE(fs::exists(root_ / ("q" + std::to_string(n - 1)) / "plan.json"));
  }
}

TEST_F(BizReportPlanCmd, QuestionIsBoundIntoThePlan) {
  // The dates repeat the month the question resolves to, which the route check demands. The spaces
  // round the question must be gone from the stored text.
  const Ran monthly = run({"--question", "  上个月的店铺日报 ", "--start", "2026-04-01", "--end-exclusive",
                           "2026-05-01", "--output-dir", "m"});
  ASSERT_FALSE(monthly.error) << monthly.error.Text();
  const auto m = plan(root_ / "m");
  EXPECT_EQ(m.OriginalQuestion, "上个月的店铺日报");
  // The kind follows the wording of the question, not the window's length: a daily report here
  // covers a whole month.
  EXPECT_EQ(m.ReportKind, "daily");
  EXPECT_TRUE(m.AnalysisLimitations.empty());

  // Asks for a weekly report with product trends, made into slides. No window flags are needed
  // because the default of 7 days is what a weekly question requires. The extra wishes do not stop
  // the plan but are recorded as two limitations.
  const Ran weekly = run({"--question", "店铺周报：商品趋势，做成PPT", "--output-dir", "w"});
  ASSERT_FALSE(weekly.error) << weekly.error.Text();
  const auto w = plan(root_ / "w");
  EXPECT_EQ(w.ReportKind, "weekly");
  ASSERT_EQ(w.AnalysisLimitations.size(), 2U);
  EXPECT_TRUE(w.AnalysisLimitations[0].starts_with("product_performance"));

  // The question is part of the hash: the same window without it is another plan.
  const Ran bare = run({"--output-dir", "w"});
  ASSERT_TRUE(bare.error);
  EXPECT_EQ(errors::SubreasonOf(bare.error), "plan_already_frozen");
}

TEST_F(BizReportPlanCmd, DirectoryStaysFrozen) {
  const Ran first = run({"--as-of", "2026-05-20"});
  // Planning the same thing twice succeeds and gives the same hash. The spaces round the date show
  // that it is trimmed before it is hashed.
  const Ran again = run({"--as-of", " 2026-05-20 "});
  ASSERT_FALSE(first.error || again.error) << first.error.Text() << again.error.Text();
  EXPECT_EQ(first.data["plan_hash"], again.data["plan_hash"]);

  // Without --as-of the date comes from the clock, which now says 2026-05-21. That makes a
  // different plan, so the directory refuses it.
  now_ += std::chrono::hours{24};
  const Ran nextDay = run({});
  ASSERT_TRUE(nextDay.error);
  EXPECT_EQ(errors::SubreasonOf(nextDay.error), "plan_already_frozen");
  EXPECT_EQ(nextDay.error.Text(), "business-data report directory already contains a different frozen plan");
  // A refused run must leave the first plan as it was.
  EXPECT_EQ(plan(dir()).PlanHash, first.data["plan_hash"]);

  // Something that is not a valid plan does not freeze the directory.
  std::ofstream(dir() / "plan.json", std::ios::trunc) << "{not a plan";
  const Ran replaced = run({});
  ASSERT_FALSE(replaced.error) << replaced.error.Text();
  // The clock is still one day ahead, so this date proves that the new plan replaced the broken
  // file.
  EXPECT_EQ(plan(dir()).AsOf, "2026-05-21");
}

TEST_F(BizReportPlanCmd, OutputDirMustStayInTheWorkspace) {
  // A path that climbs out, an absolute path and an empty one are all refused. The empty one shows
  // that a blank value is not the same as leaving the flag out, which selects the default
  // directory.
  for (const std::string bad : {"../outside", "/tmp/abs", ""}) {
    SCOPED_TRACE(bad);
    const Ran ran = run({"--output-dir", bad});
    EXPECT_TRUE(ran.error);
  }
  // This is where "../outside" would have landed, next to the workspace root.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside"));
}

}  // namespace
}  // namespace sellbox::app::businessdata
