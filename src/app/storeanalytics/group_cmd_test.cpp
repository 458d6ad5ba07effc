/*
 * Exercises the command group and its plan step from the outside, through the group command, its
 * path helpers and a captured run of plan. The helper tests drive tables of inputs against
 * expected results, while the file tests build real trees in temporary directories, because link
 * resolution and cleanup depend on what is on disk. A small helper turns such a directory into the
 * workspace that the plan functions take. The last test runs the whole command with a fixed clock
 * and checks the files it leaves behind.
 */
#include "app/storeanalytics/group_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/frame/command_surface.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/storeanalytics/shared/command_output.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::storeanalytics {
namespace {

namespace fs = std::filesystem;

// EXPECT is used because gtest's ASSERT macros need a function returning void. The empty fallback
// lets the test go on to report its own failures instead of reading a result that isn't there.
storeengine::LocalStoreAnalyticsWorkspace sacmdWorkspace(const fs::path& root) {
  auto ws = storeengine::resolveLocalStoreAnalyticsWorkspace(root.string());
  EXPECT_TRUE(ws.has_value());
  return ws.value_or(storeengine::LocalStoreAnalyticsWorkspace{});
}

TEST(SacmdGroup, SubcommandsInOrderAndAllHidden) {
  auto group = newLocalStoreAnalyticsWorkflowCommandWithDeps();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Name(), "local-store-analytics");
  EXPECT_EQ(group->Short, "Run deterministic local store analytics collection");
  std::vector<std::string> names;
  for (cobracmd::Command* child : group->Commands()) {
    names.push_back(child->Name());
    // Hidden children must stay hidden one by one, so a newly added subcommand fails here until it
    // is marked as well as listed below.
    EXPECT_TRUE(isHiddenFromAgentDiscovery(child)) << child->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"catalog", "collect", "export-query-results", "plan", "prepare"}));  // by name
  EXPECT_TRUE(isHiddenFromAgentDiscovery(group.get()));
  std::ostringstream help;
  group->SetOut({&help, -1});
  // Without a subcommand the group must succeed and print text that names itself, not return an
  // error.
  group->SetArgs({});
  ASSERT_FALSE(group->ExecuteC().error);
  EXPECT_NE(help.str().find("local-store-analytics"), std::string::npos) << help.str();
}

TEST(SacmdGroup, BindOutputToWorkspace) {
  struct Case {
    std::string given;
    std::string want;  // empty: flag left unset
  };
  // Relative values are trimmed, get forward slashes, are normalised and then joined to the root:
  // "./a/../plan.json" under "/w" becomes "/w/plan.json". Absolute and blank values must leave the
  // flag alone, which shows here as an empty string.
  const std::vector<Case> cases = {
      {"out/plan.json", "/w/out/plan.json"},
      {"  out\\plan.json ", "/w/out/plan.json"},
      {"./a/../plan.json", "/w/plan.json"},
      {"/abs/plan.json", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    // A new command for each case keeps a flag set by one case from showing up in the next.
    cobracmd::Command cmd;
    std::string output;
    cmd.Flags().StringVar(&output, "output", "o", "", "out");
    ASSERT_TRUE(localStoreAnalyticsBindCommandOutputToWorkspace(cmd, "/w", c.given).has_value()) << c.given;
    EXPECT_EQ(output, c.want) << c.given;
  }
}

TEST(SacmdGroup, FailedEnvelopeFile) {
  strutil::ScopedTempDir dir{"sacmd"};
  // A failed envelope is one object whose "success" is the boolean false and which has an "error"
  // key, even a null one. The string "false", a missing key, an enclosing array or a second
  // document after the first all disqualify the file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"success":false,"error":null})", true},
      {R"({"success":false,"error":{"message":"x"},"meta":{}})", true},
      {R"({"success":"false","error":{}})", false},
      {R"({"success":false})", false},
      {R"({"success":true,"error":{}})", false},
      {R"([{"success":false,"error":{}}])", false},
      {"not json", false},
      {R"({"success":false,"error":{}} {})", false},
  };
  int i = 0;
  for (const auto& [text, want] : cases) {
    const fs::path p = dir.path() / ("f" + std::to_string(i++) + ".json");
    strutil::WriteTestFile(p, text);
    EXPECT_EQ(localStoreAnalyticsFailedEnvelopeFile(p), want) << text;
  }
  // A missing file and a directory both give false, so callers need no existence check first.
  EXPECT_FALSE(localStoreAnalyticsFailedEnvelopeFile(dir.path() / "missing.json"));
  EXPECT_FALSE(localStoreAnalyticsFailedEnvelopeFile(dir.path()));
}

TEST(SacmdGroup, POSIXShellQuote) {
  // Text made only of letters, digits and the listed punctuation stays bare; the rest goes in
  // single quotes. An inner single quote closes the quoting, is added inside double quotes and
  // reopens it, so it's turns into three joined pieces. The empty string becomes a quoted pair,
  // otherwise the argument would vanish from the command line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"abc-1.2/x", "abc-1.2/x"},
      {"_@%+=:,./-", "_@%+=:,./-"},
      {"it's", "'it'\"'\"'s'"},
      {"a b", "'a b'"},
      {"\xe5\xba\x97", "'\xe5\xba\x97'"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
      {"~", "'~'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(localStoreAnalyticsPOSIXShellQuote(in), want) << in;
}

TEST(SacmdPlanFiles, CoveragePathsBesidePlanOutput) {
  strutil::ScopedTempDir dir{"sacmd"};
  fs::create_directories(dir.path() / "outside");
  fs::create_directories(dir.path() / "ws");
  // The link sits inside the workspace but points to its sibling, so "escape/plan.json" looks
  // contained until links are followed.
  fs::create_symlink(dir.path() / "outside", dir.path() / "ws" / "escape");
  const storeengine::LocalStoreAnalyticsWorkspace ws = sacmdWorkspace(dir.path() / "ws");
  const std::string defReq = ".sellbox_tmp/local-store-analytics/coverage-request.json";
  const std::string defAns = ".sellbox_tmp/local-store-analytics/coverage.json";
  struct Case {
    std::string output, request, answer;
  };
  // Both coverage files go beside the plan, as workspace-relative paths with forward slashes even
  // when the plan path was absolute. A blank output, or one that leaves the workspace by ".." or
  // through the link, gets the default pair.
  const std::vector<Case> cases = {
      {"", defReq, defAns},
      {"plan.json", "coverage-request.json", "coverage.json"},
      {".sellbox_tmp/local-store-analytics/r1/plan.json", ".sellbox_tmp/local-store-analytics/r1/coverage-request.json",
       ".sellbox_tmp/local-store-analytics/r1/coverage.json"},
      {"a\\b\\plan.json", "a/b/coverage-request.json", "a/b/coverage.json"},
      {(dir.path() / "ws" / "x" / "plan.json").string(), "x/coverage-request.json", "x/coverage.json"},
      {"../elsewhere/plan.json", defReq, defAns},
      {"escape/plan.json", defReq, defAns},
  };
  for (const Case& c : cases) {
    const LocalStoreAnalyticsCoveragePaths got = localStoreAnalyticsCoveragePathsForPlanOutput(ws, c.output);
    EXPECT_EQ(got.Request, c.request) << c.output;
    EXPECT_EQ(got.Answer, c.answer) << c.output;
  }
}

TEST(SacmdPlanFiles, RoundCleanupRemovesLaterOutputsOnlyInRoundDirectories) {
  strutil::ScopedTempDir dir{"sacmd"};
  const storeengine::LocalStoreAnalyticsWorkspace ws = sacmdWorkspace(dir.path());
  const fs::path base = dir.path() / ".sellbox_tmp/local-store-analytics";
  const fs::path round = base / "r1";
  // Only two of the four round names exist here, yet the warning checked below lists all four: its
  // text is fixed and does not report what was found.
  strutil::WriteTestFile(round / "coverage.json", "{}");
  strutil::WriteTestFile(round / "prepare" / "parts" / "a.json", "{}");
  strutil::WriteTestFile(round / "keep.txt", "x");
  // These sit in the store directory, outside the round. The two coverage files must go as
  // leftovers of the default location, while the prepare directory beside them must survive.
  strutil::WriteTestFile(base / "coverage-request.json", "{}");
  strutil::WriteTestFile(base / "coverage.json", "{}");
  strutil::WriteTestFile(base / "prepare" / "x.json", "{}");
  strutil::WriteTestFile(dir.path() / "coverage.json", "{}");

  std::ostringstream warn;
  ASSERT_TRUE(cleanLocalStoreAnalyticsRoundArtifactsForPlan(ws, ".sellbox_tmp/local-store-analytics/r1/plan.json", &warn)
                  .has_value());
  EXPECT_EQ(warn.str(),
            "warning: local-store-analytics plan is cleaning stale artifacts under "
            ".sellbox_tmp/local-store-analytics/r1: coverage-request.json, coverage.json, prepare, query_results\n");
  EXPECT_FALSE(fs::exists(round / "coverage.json"));
  EXPECT_FALSE(fs::exists(round / "prepare"));
  EXPECT_TRUE(fs::exists(round / "keep.txt"));
  EXPECT_FALSE(fs::exists(base / "coverage-request.json"));
  EXPECT_FALSE(fs::exists(base / "coverage.json"));
  EXPECT_TRUE(fs::exists(base / "prepare" / "x.json"));  // not the round's
  EXPECT_TRUE(fs::exists(dir.path() / "coverage.json"));

  // Nothing left: no warning the second time.
  std::ostringstream again;
  ASSERT_TRUE(cleanLocalStoreAnalyticsRoundArtifactsForPlan(ws, ".sellbox_tmp/local-store-analytics/r1/plan.json", &again)
                  .has_value());
  EXPECT_EQ(again.str(), "");

  // Not round directories: the store directory itself, the root, no output.
  strutil::WriteTestFile(base / "coverage.json", "{}");
  strutil::WriteTestFile(dir.path() / "prepare" / "y.json", "{}");
  // For each of these outputs the cleanup must succeed silently and leave the files alone; having
  // nothing to clean is not an error.
  for (std::string out : {".sellbox_tmp/local-store-analytics/plan.json", "plan.json", ""}) {
    std::ostringstream quiet;
    ASSERT_TRUE(cleanLocalStoreAnalyticsRoundArtifactsForPlan(ws, out, &quiet).has_value()) << out;
    EXPECT_EQ(quiet.str(), "") << out;
  }
  EXPECT_TRUE(fs::exists(base / "coverage.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "prepare" / "y.json"));
}

TEST(SacmdPlanFiles, PlanOutputCanRegenerate) {
  strutil::ScopedTempDir dir{"sacmd"};
  const storeengine::LocalStoreAnalyticsWorkspace ws = sacmdWorkspace(dir.path());
  strutil::WriteTestFile(dir.path() / "failed.json", R"({"success":false,"error":{"message":"x"}})");
  strutil::WriteTestFile(dir.path() / "junk.json", "junk");
  struct Case {
    fs::path path;
    bool want;
  };
  // A failed envelope may be replaced anywhere, junk only inside the store directory. Store paths
  // qualify without existing, since the path alone decides, and the "-other" sibling shows that a
  // shared name prefix is not enough.
  const std::vector<Case> cases = {
      {dir.path() / "failed.json", true},
      {dir.path() / "junk.json", false},
      {dir.path(), false},
      {dir.path() / ".sellbox_tmp/local-store-analytics", true},
      {dir.path() / ".sellbox_tmp/local-store-analytics/plan.json", true},
      {dir.path() / ".sellbox_tmp/local-store-analytics/r1/plan.json", true},
      {dir.path() / ".sellbox_tmp/local-store-analytics-other/plan.json", false},
      {dir.path() / ".sellbox_tmp/plan.json", false},
      {dir.path().parent_path() / "plan.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(localStoreAnalyticsPlanOutputCanRegenerate(ws, c.path), c.want) << c.path;
}

TEST(SacmdPlanCommand, DefaultAsOfIsTodayInTheRequirementZone) {
  strutil::ScopedTempDir dir{"sacmd"};
  // The blank timezone makes the command fall back to its default zone, which the expected date
  // below depends on.
  strutil::WriteTestFile(
      dir.path() / "req.json",
      R"({"schema":"local-store-analytics-requirement/v1","timezone":"","needs":[{"dataset":"trade_orders",)"
      R"("period":{"preset":"previous_complete_day"}}]})");
  // 2025-06-11 01:00 in China Standard Time, still 10 June in UTC.
  const auto clock = [] { return std::chrono::sys_days{std::chrono::year{2025} / 6 / 10} + std::chrono::hours{17}; };
  auto cmd = newLocalStoreAnalyticsPlanCommand(clock);
  const frametest::CapturedRun result = frametest::runCaptured(
      *cmd, {"--workspace-root", dir.path().string(), "--requirements", "req.json", "--output", "plan.json"});
  ASSERT_FALSE(result.error) << result.error.Text() << result.err;
  const std::string text = strutil::ReadTestFile(dir.path() / "plan.json");
  // With exceptions turned off, a parse failure gives a discarded value, which the object check
  // then reports together with the start of the text.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text.substr(0, 300);
  // The clock reads 17:00 UTC on 10 June; eight hours ahead that is 01:00 on 11 June, so a date
  // taken from UTC would fail here.
  EXPECT_EQ(doc.value("/data/as_of"_json_pointer, std::string()), "2025-06-11");
  EXPECT_TRUE(fs::exists(dir.path() / "coverage-request.json"));
}

}  // namespace
}  // namespace sellbox::app::storeanalytics
