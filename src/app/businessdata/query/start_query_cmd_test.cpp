// Pins start-query: the four documents it writes and its one coverage action, the frozen plan a repeat meets,
// the morning brief planned from the Shanghai morning cutoff, refusals before anything is written, and workspace
// resolution. BizStartQuery runs in a temporary workspace with agent mode off and TARVO_WORKSPACE_ROOT unset,
// restoring both and the working directory afterwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "errors/test_support.hpp"
#include "storeengine/catalog/catalog.hpp"
#include "storeengine/plans/requirement.hpp"
#include "cobracmd/command.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
using BdsqtJson = nlohmann::ordered_json;
using namespace std::chrono;

// Spelled out here instead of reusing the production constant, so that a change of the default
// directory makes these tests fail.
constexpr std::string_view kBdsqtDir = ".sellbox_tmp/business-data/query";

// A wall-clock instant given as Shanghai local time (UTC+8).
system_clock::time_point bdsqtShanghai(int y, unsigned m, unsigned d, int hour, int minute) {
  // The hour may go negative, and chrono carries it into the previous day: 2025-06-10 07:59
  // becomes midnight minus one hour plus 59 minutes, which is 2025-06-09 23:59 UTC.
  return sys_days{year{y} / month{m} / day{d}} + hours{hour - 8} + minutes{minute};
}

// The date must be a valid ISO date, because the parse result is dereferenced unchecked.
std::string bdsqtShift(std::string_view date, std::int64_t days) {
  const auto parsed = strutil::ParseISODate(date);
  return storeengine::formatLocalStoreAnalyticsDate(storeengine::addLocalStoreAnalyticsDays(*parsed, days));
}

// Works out the delay from the catalog, by the same rule as the command: the larger of the two
// datasets wins. Expected dates then follow a change of the catalog. It gives 0 when neither
// dataset is listed, which the caller has to rule out.
std::int64_t bdsqtMorningDelay() {
  std::int64_t delay = 0;
  for (const auto& d : storeengine::localStoreAnalyticsCatalog().Datasets) {
    if (d.ID == "store_overview" || d.ID == "traffic_channels") delay = std::max(delay, d.FreshnessDelayDays);
  }
  return delay;
}

// Each test gets its own temporary workspace and a clock it can set. The process environment and
// working directory are shared with other tests in the same binary, which is why both are saved
// and put back.
class BizStartQuery : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"bdsqt"};

 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may stop being valid when the
    // setenv and unsetenv calls below change the environment. The optional keeps "unset" apart
    // from "set to an empty value".
    if (const char* v = std::getenv("SELLBOX_AGENT_MODE")) savedMode_ = v;
    if (const char* v = std::getenv("TARVO_WORKSPACE_ROOT")) savedRoot_ = v;
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
    ::unsetenv("TARVO_WORKSPACE_ROOT");
    root_ = tempDir_.path();
    savedCwd_ = fs::current_path();
  }
  void TearDown() override {
    // The working directory is moved out first, because a test may have changed into the temporary
    // directory, which is removed when the fixture is destroyed after TearDown.
    fs::current_path(savedCwd_);
    bdsqtRestore("SELLBOX_AGENT_MODE", savedMode_);
    bdsqtRestore("TARVO_WORKSPACE_ROOT", savedRoot_);
  }
  // A variable that was not set before is unset again instead of being left as an empty string,
  // which code may read differently.
  static void bdsqtRestore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // On success error tests as false and data holds the command's answer. Tests therefore check
  // error before they read data.
  struct Ran {
    errors::Error error;
    BdsqtJson data;
  };

  // start-query in the fixture's workspace unless the arguments name one.
  Ran start(std::vector<std::string> args, bool withRoot = true) {
    std::vector<std::string> full{"start-query"};
    // Pass withRoot as false when the arguments bring their own --workspace-root, so that the flag
    // appears once.
    if (withRoot) full.insert(full.end(), {"--workspace-root", root_.string()});
    full.insert(full.end(), args.begin(), args.end());
    // now_ is read at each call, so a test can move the clock between two runs.
    bdtest::GroupRun ran = bdtest::RunGroupAt(now_, full);
    return {std::move(ran.error), std::move(ran.data)};
  }

  // With exceptions turned off in the parser, a missing or malformed file yields a discarded JSON
  // value instead of a parse exception.
  BdsqtJson file(std::string_view name) const {
    std::ifstream in(root_ / kBdsqtDir / name, std::ios::binary);
    return BdsqtJson::parse(in, nullptr, false);
  }

  // Midday keeps the default clock away from the 08:00 cutoff, so tests that do not care about it
  // see an ordinary day.
  system_clock::time_point now_ = bdsqtShanghai(2025, 6, 10, 12, 0);
  std::optional<std::string> savedMode_, savedRoot_;
  fs::path savedCwd_;
  fs::path root_;
};

// Runs four starts in one directory, and each builds on what the one before left on disk: a first
// plan, the same plan again, a different plan that is refused, and that different plan once
// plan.json has been damaged.
TEST_F(BizStartQuery, WritesTheFourDocumentsAndOneCoverageAction) {
  // The profile is padded with spaces on purpose. The answer and query.json are expected to carry
  // the trimmed name.
  const Ran ran = start({"--profile", "  store_traffic_comparison ", "--start", "2025-06-01", "--end-exclusive",
                         "2025-06-08", "--comparison-start", "2025-05-25", "--comparison-end-exclusive",
                         "2025-06-01", "--question", "两周流量对比"});
  ASSERT_FALSE(ran.error) << ran.error.Text();
  std::vector<std::string> keys;
  // Collected and sorted so that the check pins the exact set of fields without depending on their
  // order. A field that is added or dropped fails here.
  for (const auto& [key, value] : ran.data.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"coverage_request_path", "coverage_result_path", "next", "plan_hash",
                                            "plan_path", "profile", "query_path", "requirement_path", "schema",
                                            "workspace_root"}));
  const std::string dir(kBdsqtDir);
  EXPECT_EQ(ran.data["schema"], "business-data-start-query/v1");
  EXPECT_EQ(ran.data["profile"], "store_traffic_comparison");
  EXPECT_EQ(ran.data["workspace_root"], root_.string());
  EXPECT_EQ(ran.data["requirement_path"], dir + "/requirement.json");
  EXPECT_EQ(ran.data["query_path"], dir + "/query.json");
  EXPECT_EQ(ran.data["plan_path"], dir + "/plan.json");
  EXPECT_EQ(ran.data["coverage_result_path"], dir + "/coverage.json");
  // Converted to plain json because ordered_json treats objects with the same keys in another
  // order as different. The order inside next is not part of what is pinned.
  EXPECT_EQ(nlohmann::json(ran.data["next"]), nlohmann::json::parse(R"({"kind":"builtin_tool","name":"local_data_check_coverage",)"
                                               R"("arguments":{"request_path":")" +
                                               dir + R"(/coverage-request.json"}})"));

  const BdsqtJson requirement = file("requirement.json");
  EXPECT_EQ(requirement["schema"], "local-store-analytics-requirement/v1");
  EXPECT_EQ(requirement["timezone"], "Asia/Shanghai");
  EXPECT_EQ(requirement["date_policy"], "strict");
  ASSERT_EQ(requirement["needs"].size(), 2u);
  // The order is fixed because the command sorts dataset ids: "store_overview" comes before
  // "traffic_channels".
  EXPECT_EQ(requirement["needs"][0]["dataset"], "store_overview");
  EXPECT_EQ(requirement["needs"][1]["dataset"], "traffic_channels");
  for (const auto& need : requirement["needs"]) {
    // Unlike the check of next, this compares ordered objects, so it also pins that end_exclusive
    // is written ahead of start.
    EXPECT_EQ(need["period"], BdsqtJson::parse(R"({"end_exclusive":"2025-06-08","start":"2025-06-01"})"));
    EXPECT_EQ(need["comparison"], BdsqtJson::parse(R"({"end_exclusive":"2025-06-01","start":"2025-05-25"})"));
  }

  // The plan hash ties the documents together. The plan file, the answer and the request id of the
  // coverage request have to agree on it.
  EXPECT_EQ(file("plan.json")["plan_hash"], ran.data["plan_hash"]);
  EXPECT_EQ(file("plan.json")["namespace"], "veltrix_store_business_v3");
  const BdsqtJson coverage = file("coverage-request.json");
  EXPECT_EQ(coverage["output_path"], dir + "/coverage.json");
  EXPECT_EQ(coverage["request_id"], ran.data["plan_hash"]);

  const BdsqtJson query = file("query.json");
  EXPECT_EQ(query["schema"], "business-data-query/v1");
  EXPECT_EQ(query["profile"], "store_traffic_comparison");
  EXPECT_EQ(query["filters"], BdsqtJson::object());
  EXPECT_EQ(query["question"], "两周流量对比");
  EXPECT_EQ(query["comparison"]["start"], "2025-05-25");
  // Optional fields without a value are left out altogether, not written as null or as empty
  // lists.
  EXPECT_FALSE(query.contains("limitations") || query.contains("limit") || query.contains("include_comparison"));
  EXPECT_EQ(query["required_metrics"][0], "sum_daily_visitors");
  EXPECT_EQ(query["required_dimensions"].size(), 4u);

  // The same start again reproduces the plan; other dates hit the frozen one
  // and leave the requirement as it was.
  const Ran again = start({"--profile", "store_traffic_comparison", "--start", "2025-06-01", "--end-exclusive",
                           "2025-06-08", "--comparison-start", "2025-05-25", "--comparison-end-exclusive",
                           "2025-06-01", "--question", "两周流量对比"});
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_EQ(again.data["plan_hash"], ran.data["plan_hash"]);
  const Ran other = start({"--profile", "store_traffic_comparison", "--start", "2025-06-02", "--end-exclusive",
                           "2025-06-09", "--comparison-start", "2025-05-26", "--comparison-end-exclusive",
                           "2025-06-02"});
  // These windows are shifted by one day, so they pass the flag checks and produce a different
  // plan. The refusal comes from the plan already on disk.
  EXPECT_EQ(errors::SubreasonOf(other.error), "plan_already_frozen") << other.error.Text();
  // The refused run asked for 2025-06-02. Still finding 06-01 in the requirement and the query
  // shows that it replaced neither of them.
  EXPECT_EQ(file("requirement.json")["needs"][0]["period"]["start"], "2025-06-01");
  EXPECT_EQ(file("plan.json")["plan_hash"], ran.data["plan_hash"]);
  EXPECT_EQ(file("query.json")["period"]["start"], "2025-06-01");

  // A plan.json that is no valid plan is not a frozen plan: it is replaced.
  std::ofstream(root_ / kBdsqtDir / "plan.json", std::ios::trunc) << "{not json";
  // Exactly the dates that were refused a moment ago. The only thing that changed is that
  // plan.json no longer holds a valid plan.
  const Ran replaced = start({"--profile", "store_traffic_comparison", "--start", "2025-06-02", "--end-exclusive",
                              "2025-06-09", "--comparison-start", "2025-05-26", "--comparison-end-exclusive",
                              "2025-06-02"});
  ASSERT_FALSE(replaced.error) << replaced.error.Text();
  EXPECT_EQ(file("plan.json")["plan_hash"], replaced.data["plan_hash"]);
}

// Checks the cutoff from both sides to the minute, and that --as-of overrides it.
TEST_F(BizStartQuery, MorningBriefPlansFromTheShanghaiMorningCutoff) {
  const std::int64_t delay = bdsqtMorningDelay();
  // A delay of zero would make the command refuse the profile, so the cases below make sense only
  // with a positive one.
  ASSERT_GT(delay, 0);
  struct Case {
    system_clock::time_point now;
    std::string asOf;
    std::string planningDate;
  };
  // At 07:59 the planning date is still the previous day, and at 08:00 it is the current one. The
  // third case repeats 07:59 with a padded --as-of, which has to be trimmed and then wins over the
  // cutoff.
  const std::vector<Case> cases = {
      {bdsqtShanghai(2025, 6, 10, 7, 59), "", "2025-06-09"},
      {bdsqtShanghai(2025, 6, 10, 8, 0), "", "2025-06-10"},
      {bdsqtShanghai(2025, 6, 10, 7, 59), " 2025-06-10 ", "2025-06-10"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each case has to start from an empty directory. The first two lead to different dates, so a
    // plan left over from the first would make the second fail as already frozen.
    fs::remove_all(root_ / ".sellbox_tmp", ec);
    now_ = c.now;
    std::vector<std::string> args{"--profile", "morning_brief"};
    if (!c.asOf.empty()) args.insert(args.end(), {"--as-of", c.asOf});
    const Ran ran = start(args);
    ASSERT_FALSE(ran.error) << ran.error.Text();
    // With a delay of 1, for example, a planning date of 2025-06-10 gives 06-09 as the reported
    // day, so the period ends at 06-10 and the comparison runs from 06-02 to 06-09.
    const std::string day = bdsqtShift(c.planningDate, -delay);
    const BdsqtJson query = file("query.json");
    EXPECT_EQ(query["period"]["start"], day) << c.planningDate;
    EXPECT_EQ(query["period"]["end_exclusive"], bdsqtShift(day, 1));
    EXPECT_EQ(query["comparison"]["start"], bdsqtShift(day, -7));
    EXPECT_EQ(query["comparison"]["end_exclusive"], day);
    EXPECT_EQ(query["question"], "Execute the frozen morning_brief business-data query.");
    // Only the store overview carries the comparison.
    const BdsqtJson needs = file("requirement.json")["needs"];
    ASSERT_EQ(needs.size(), 2u);
    EXPECT_EQ(needs[0]["dataset"], "store_overview");
    EXPECT_TRUE(needs[0].contains("comparison"));
    EXPECT_EQ(needs[1]["dataset"], "traffic_channels");
    EXPECT_FALSE(needs[1].contains("comparison"));
  }
}

// Each case breaks one rule and expects that rule's own subreason. The workspace must stay
// untouched, down to the temporary directory not being created.
TEST_F(BizStartQuery, RefusalsBeforeAnythingIsWritten) {
  // A valid seven-day window. Appending it to a case leaves the rule under test as the reason for
  // the refusal, not missing dates.
  const std::vector<std::string> week = {"--start", "2025-06-01", "--end-exclusive", "2025-06-08"};
  // Puts the case's own arguments first, so the profile value stays at index 1, where the failure
  // message below picks it up.
  const auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    std::string subreason;
  };
  // Some cases pin less obvious rules. A bad --as-of is refused even when explicit dates are
  // given, equal start and end dates count as an invalid period, and a comparison start without
  // its end is an error. The unequal pair is 7 days against 6.
  const std::vector<Case> cases = {
      {with({"--profile", "ad_performance"}, week), "query_profile_invalid"},
      {with({"--profile", "ad_region_performance"}, week), "query_profile_invalid"},
      {with({"--profile", "no_such_profile"}, week), "query_profile_invalid"},
      {with({"--profile", "  "}, week), "query_profile_invalid"},
      {{"--profile", "morning_brief", "--start", "2025-06-01"}, "query_period_invalid"},
      {{"--profile", "morning_brief", "--comparison-end-exclusive", "2025-06-01"}, "query_period_invalid"},
      {{"--profile", "morning_brief", "--as-of", "2025-6-10"}, "query_period_invalid"},
      {with({"--profile", "store_overview", "--as-of", "yesterday"}, week), "query_period_invalid"},
      {{"--profile", "store_overview"}, "query_period_invalid"},
      {{"--profile", "store_overview", "--start", "2025-06-08", "--end-exclusive", "2025-06-08"},
       "query_period_invalid"},
      {with({"--profile", "store_overview", "--comparison-start", "2025-05-25"}, week), "query_period_invalid"},
      {with({"--profile", "store_traffic_comparison"}, week), "query_comparison_required"},
      {with({"--profile", "store_traffic_comparison", "--comparison-start", "2025-05-25",
             "--comparison-end-exclusive", "2025-05-31"},
            week),
       "query_comparison_window_mismatch"},
      // The explicit local query must route to the profile given.
      {with({"--profile", "store_overview", "--question", "本地经营分析：各国家的买家分布"}, week),
       "query_route_mismatch"},
      {with({"--profile", "store_overview", "--question", "SQLite 广告花费怎么样"}, week), "query_route_mismatch"},
      {with({"--profile", "store_overview", "--question", "LocalData 店铺周报"}, week), "query_route_mismatch"},
  };
  for (const Case& c : cases) {
    const Ran ran = start(c.args);
    ASSERT_TRUE(ran.error) << c.args[1];
    // Asserted, not just expected, because the reason check below dereferences the result of Find.
    ASSERT_NE(ran.error.Find(), nullptr) << ran.error.Text();
    EXPECT_EQ(errors::SubreasonOf(ran.error), c.subreason) << ran.error.Text();
    EXPECT_EQ(ran.error.Find()->Reason, "invalid_parameter_value");
    // The parent of the output directory is checked, so a run that created an empty directory
    // before refusing would fail here too.
    EXPECT_FALSE(fs::exists(root_ / ".sellbox_tmp")) << ran.error.Text();
  }
}

// The first question asks for buyer distribution under the store_overview profile and is accepted.
// The refusal test above puts a phrase naming the local analysis in front of the same question and
// expects a route mismatch, so that phrase alone turns the check on.
TEST_F(BizStartQuery, QuestionIsCheckedOnlyWhenItNamesTheLocalQuery) {
  const std::vector<std::string> week = {"--start", "2025-06-01", "--end-exclusive", "2025-06-08"};
  auto args = [&](std::string profile, std::string question) {
    std::vector<std::string> out{"--profile", profile, "--question", question};
    out.insert(out.end(), week.begin(), week.end());
    return out;
  };
  // Evidence only: a question routed elsewhere is kept as written.
  Ran ran = start(args("store_overview", "  各国家的买家分布 "));
  ASSERT_FALSE(ran.error) << ran.error.Text();
  // The surrounding blanks are trimmed, and the rest of the text is stored unchanged.
  EXPECT_EQ(file("query.json")["question"], "各国家的买家分布");
  EXPECT_FALSE(file("query.json").contains("limitations"));

  // Named explicitly and matching: the resolution's limitations travel along.
  std::error_code ec;
  // The next start uses another profile and so another plan, which the plan frozen by the first
  // start would refuse.
  fs::remove_all(root_ / ".sellbox_tmp", ec);
  ran = start(args("buyer_distribution", "本地经营分析：各国家的询盘人数"));
  ASSERT_FALSE(ran.error) << ran.error.Text();
  const BdsqtJson limitations = file("query.json")["limitations"];
  // Pins that there is a single limitation and that it names the profile, while leaving its
  // wording free to change.
  ASSERT_EQ(limitations.size(), 1u);
  EXPECT_NE(limitations[0].get<std::string>().find("buyer_distribution"), std::string::npos);
}

// Covers how the workspace root is chosen: "." means the working directory, an empty flag follows
// TARVO_WORKSPACE_ROOT, and with that variable unset a blank flag falls back to the working
// directory.
TEST_F(BizStartQuery, EntryWorkspaceResolution) {
  const std::vector<std::string> base = {"--profile", "store_overview", "--start", "2025-06-01", "--end-exclusive",
                                         "2025-06-08"};
  const fs::path other = root_ / "other";
  fs::create_directories(root_ / "cwd");
  fs::create_directories(other);
  // The working directory, the variable's target and the fixture root are three different
  // directories, so the reported root shows which rule was applied.
  fs::current_path(root_ / "cwd");

  auto withRoot = [&](std::string value) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--workspace-root", value});
    return start(args, false);
  };
  Ran dot = withRoot(".");
  ASSERT_FALSE(dot.error) << dot.error.Text();
  EXPECT_EQ(dot.data["workspace_root"], (root_ / "cwd").string());

  ::setenv("TARVO_WORKSPACE_ROOT", other.c_str(), 1);
  // The working directory is still cwd here, so getting other back proves that the variable goes
  // first when the flag is empty.
  Ran empty = withRoot("");
  ASSERT_FALSE(empty.error) << empty.error.Text();
  EXPECT_EQ(empty.data["workspace_root"], other.string());
  EXPECT_TRUE(fs::exists(other / kBdsqtDir / "query.json"));

  ::unsetenv("TARVO_WORKSPACE_ROOT");
  // This lands in the directory where the "." run has already frozen a plan. It succeeds because
  // the same arguments lead to the same plan.
  Ran unset = withRoot(" ");
  ASSERT_FALSE(unset.error) << unset.error.Text();
  EXPECT_EQ(unset.data["workspace_root"], (root_ / "cwd").string());

  // A relative root other than "." is refused, and the check below makes sure that the path was
  // not created on the way.
  Ran relative = withRoot("work/x");
  EXPECT_TRUE(relative.error);
  EXPECT_FALSE(fs::exists(root_ / "cwd" / "work"));

  // The output directory stays inside the workspace.
  std::vector<std::string> escape = base;
  escape.insert(escape.end(), {"--output-dir", "../escape"});
  Ran escaped = start(escape);
  EXPECT_TRUE(escaped.error);
  // The directory "../escape" would land next to the fixture root, so that is the place to look
  // for one created by mistake.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape"));
}

}  // namespace
}  // namespace sellbox::app::businessdata
