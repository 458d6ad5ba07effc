// Pins the business-data command group: its shape and help, plan freezing one round and printing the coverage
// call, prepare of a fully covered plan, next actions by status, and strict JSON files. BizGroupCmd runs a fresh
// group per call in a private workspace with agent mode off, its clock at 2025-06-11 01:00 China Standard Time,
// still 10 June in UTC.
#include "app/businessdata/group_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/businessdata/prepare_cmd.hpp"
#include "app/businessdata/test_support.hpp"
#include "errors/test_support.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::businessdata {
namespace {

namespace fs = std::filesystem;
using BdgtJson = nlohmann::ordered_json;

// The empty timezone takes the default zone, Asia/Shanghai. The period is relative, so the plan
// depends on its as-of date as well as on this text.
constexpr std::string_view kBdgtRequirement =
    R"({"schema":"local-store-analytics-requirement/v1","timezone":"","needs":[{"dataset":"trade_orders",)"
    R"("period":{"preset":"previous_complete_day"}}]})";

// A private workspace, the agent mode off, and one fresh group per run.
class BizGroupCmd : public ::testing::Test {
 protected:

  using Ran = bdtest::GroupRun;

  // `args` starts with the subcommand's name; an empty list runs the group itself. The instant is
  // 17:00 UTC on 10 June, which is 01:00 on 11 June at UTC+8, so a plan dated by UTC would be one
  // day off and fail the as_of check.
  Ran run(std::vector<std::string> args) {
    // 2025-06-11 01:00 in China Standard Time, still 10 June in UTC.
    return bdtest::RunGroupAt(std::chrono::sys_days{std::chrono::year{2025} / 6 / 10} + std::chrono::hours{17}, args);
  }

  // Plans from a requirement file named relative to the workspace. `extra` goes after the fixed
  // flags, and without --output-dir in it the round lands in the default plan directory.
  Ran plan(std::string_view requirementFile, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"plan", "--workspace-root", root_.string(), "--requirements",
                                  std::string(requirementFile)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  strutil::ScopedEnv agentMode_{"SELLBOX_AGENT_MODE", "off"};
  strutil::ScopedTempDir dir_{"bdgt"};
  // Initialised from dir_, so it has to stay declared after it: members are built in declaration
  // order.
  fs::path root_ = dir_.path();
};

// Also shows that the tree can be built from an empty GroupDeps, with no store, flags or runner.
TEST_F(BizGroupCmd, GroupShapeAndHelp) {
  auto group = newBusinessDataWorkflowCommandWithDeps({});
  EXPECT_EQ(group->Name(), "business-data");
  EXPECT_EQ(group->Short, "Run coverage-driven local business data workflows");
  std::vector<std::string> names;
  for (cobracmd::Command* child : group->Commands()) names.push_back(child->Name());
  // Sorted by name, unlike the order in which the group adds them.
  EXPECT_EQ(names, (std::vector<std::string>{"capabilities", "catalog", "collect-query", "compile-query",
                                             "compile-report", "format-brief", "plan", "plan-report", "prepare",
                                             "prepare-report", "resolve-query", "start-query",
                                             "translation-contract"}));

  const Ran help = run({});
  ASSERT_FALSE(help.error) << help.error.Text();
  EXPECT_NE(help.out.find("business-data"), std::string::npos) << help.out;

  // The alias reaches prepare; positional arguments are refused everywhere.
  const Ran alias = run({"prepare-query", "--coverage-result", "c.json", "--workspace-root", root_.string()});
  // This subreason comes from preparePlanPath, so reaching it proves that the alias runs prepare.
  // c.json does not exist, so the missing plan is reported ahead of the missing coverage file.
  EXPECT_EQ(errors::SubreasonOf(alias.error), "prepare_plan_missing") << alias.error.Text();
  strutil::WriteTestFile(root_ / "req.json", kBdgtRequirement);
  const std::string ws = root_.string();
  // The files named in the prepare row do not exist, so a bare failure would prove little; the
  // loop therefore looks for the word "extra" in each error.
  const std::vector<std::vector<std::string>> positional = {
      {"catalog", "extra"},
      {"plan", "extra", "--workspace-root", ws, "--requirements", "req.json"},
      {"prepare", "extra", "--workspace-root", ws, "--plan", "p.json", "--coverage-result", "c.json"},
  };
  for (const auto& args : positional) {
    const Ran ran = run(args);
    ASSERT_TRUE(ran.error) << args[0];
    EXPECT_NE(ran.error.Text().find("extra"), std::string::npos) << ran.error.Text();
  }
  // The plan row had a usable requirement and the default output directory, so a run that got past
  // its arguments would have created this directory.
  EXPECT_FALSE(fs::exists(root_ / ".sellbox_tmp"));
}

TEST_F(BizGroupCmd, CatalogFullOrPlanning) {
  const Ran full = run({"catalog"});
  const Ran planning = run({"catalog", "--planning"});
  ASSERT_FALSE(full.error || planning.error);
  // The default "" makes a missing schema fail the comparison instead of throwing.
  EXPECT_EQ(full.data.value("schema", ""), "local-store-analytics-dataset-catalog/v2");
  EXPECT_EQ(planning.data.value("schema", ""), "local-store-analytics-planning-catalog/v1");
  EXPECT_TRUE(full.data["datasets"].is_array() && !full.data["datasets"].empty());
}

TEST_F(BizGroupCmd, PlanFreezesOneRoundAndPrintsTheCoverageCall) {
  strutil::WriteTestFile(root_ / "req.json", kBdgtRequirement);
  // No --output-dir is given, so this round also pins the default directory.
  const Ran first = plan("req.json");
  ASSERT_FALSE(first.error) << first.error.Text();
  const std::string dir = ".sellbox_tmp/business-data/current";
  // The renderer sorts object keys, so the documents compare as values.
  EXPECT_EQ(nlohmann::json::parse(first.data.dump()), bdtest::PlannedRound(dir, first.data.value("plan_hash", "")));
  // The expected document above was built with the hash from this same output, so it cannot notice
  // a missing one. This line can: an absent hash reads as "" with size 0.
  EXPECT_EQ(first.data.value("plan_hash", "").size(), 64U);

  const BdgtJson frozen = BdgtJson::parse(strutil::ReadTestFile(root_ / dir / "plan.json"));
  // Spelled out instead of using kNamespace, so a change to the constant shows up here.
  EXPECT_EQ(frozen.value("namespace", ""), "veltrix_store_business_v3");
  EXPECT_EQ(frozen.value("as_of", ""), "2025-06-11");  // today in Asia/Shanghai, the default zone
  const BdgtJson request = BdgtJson::parse(strutil::ReadTestFile(root_ / dir / "coverage-request.json"));
  EXPECT_EQ(request.value("output_path", ""), dir + "/coverage.json");
  // Planning only names the coverage file in output_path; the host's answer has to be the first
  // thing written there.
  EXPECT_FALSE(fs::exists(root_ / dir / "coverage.json"));
  // owner_all is mode 0700. The mask keeps the nine permission bits and drops the set-id and
  // sticky bits, which a parent directory may pass on.
  EXPECT_EQ(fs::status(root_ / dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same requirement again: the same hash, both files rewritten.
  const Ran again = plan("req.json");
  ASSERT_FALSE(again.error) << again.error.Text();
  // Planning again is not refused while the hash is the same, and the whole output matches byte
  // for byte.
  EXPECT_EQ(again.data.dump(), first.data.dump());
}

TEST_F(BizGroupCmd, PlanRefusesAnotherPlanInItsRound) {
  strutil::WriteTestFile(root_ / "req.json", kBdgtRequirement);
  ASSERT_FALSE(plan("req.json", {"--output-dir", "r1"}).error);
  // Kept to compare with after the refusals below.
  const std::string frozen = strutil::ReadTestFile(root_ / "r1/plan.json");
  strutil::WriteTestFile(root_ / "junk/plan.json", "{not json");
  // Valid JSON with the plan's schema but a hash that cannot match, unlike the junk file, which
  // does not parse at all.
  strutil::WriteTestFile(root_ / "foreign/plan.json",
                         R"({"schema":"local-store-analytics-data-plan/v1","plan_hash":"x"})");

  struct Case {
    std::string name;
    std::vector<std::string> extra;
  };
  // The first case keeps the requirement and moves only the date, from the clock's 2025-06-11 to
  // 2025-05-01, which is enough to make another plan. The other two show that plan does not
  // overwrite a plan.json it cannot recognise as its own.
  const std::vector<Case> cases = {
      {"changed as-of date", {"--output-dir", "r1", "--as-of", "2025-05-01"}},
      {"unreadable plan.json", {"--output-dir", "junk"}},
      {"foreign plan.json", {"--output-dir", "foreign"}},
  };
  for (const Case& c : cases) {
    const Ran ran = plan("req.json", c.extra);
    EXPECT_EQ(errors::SubreasonOf(ran.error), "plan_already_frozen") << c.name << ": " << ran.error.Text();
    EXPECT_EQ(ran.error.Text(), "business-data output directory already contains a different frozen plan") << c.name;
  }
  // A refusal must leave the directory as it was, even when the file there is not readable as a
  // plan.
  EXPECT_EQ(strutil::ReadTestFile(root_ / "r1/plan.json"), frozen);
  EXPECT_EQ(strutil::ReadTestFile(root_ / "junk/plan.json"), "{not json");
}

TEST_F(BizGroupCmd, PlanInputErrors) {
  strutil::WriteTestFile(root_ / "req.json", kBdgtRequirement);
  strutil::WriteTestFile(root_ / "badzone.json",
            R"({"schema":"local-store-analytics-requirement/v1","timezone":"Mars/Olympus","needs":[{"dataset":)"
            R"("trade_orders","period":{"preset":"previous_complete_day"}}]})");
  // The file is well formed apart from its zone name, so the subreason can only come from the
  // zone.
  const Ran zone = plan("badzone.json");
  EXPECT_EQ(errors::SubreasonOf(zone.error), "requirement_timezone_invalid") << zone.error.Text();

  // Three ways to miss an isolated directory: climbing out of the workspace, an absolute path even
  // though it lies inside the workspace, and the workspace root itself.
  for (const std::string& outDir : {std::string("../outside"), (root_ / "abs").string(), std::string(".")}) {
    const Ran ran = plan("req.json", {"--output-dir", outDir});
    EXPECT_TRUE(ran.error) << outDir;
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside"));
  EXPECT_TRUE(plan("missing.json").error);
  // Has the shape of a date, but month 13 and day 40 are on no calendar.
  EXPECT_TRUE(plan("req.json", {"--as-of", "2025-13-40"}).error);
}

TEST_F(BizGroupCmd, PrepareOfAFullyCoveredPlanFromTheQuerySibling) {
  strutil::WriteTestFile(root_ / "req.json", kBdgtRequirement);
  const Ran planned = plan("req.json", {"--output-dir", "round"});
  ASSERT_FALSE(planned.error) << planned.error.Text();
  // The host's answer: every requested dataset ready over its whole window.
  const BdgtJson request = BdgtJson::parse(strutil::ReadTestFile(root_ / "round/coverage-request.json"));
  BdgtJson datasets = BdgtJson::array();
  for (const auto& d : request["requirements"]) {
    // One window equal to the requested one, from start up to but not including end_exclusive,
    // leaves no gap to fetch. BdgtJson::array is spelled out below because braces around a single
    // value can be read as that value instead of a list of one.
    const BdgtJson window = {{"start", d["start"]}, {"end_exclusive", d["end_exclusive"]}};
    datasets.push_back({{"dataset", d["dataset"]}, {"ready", true}, {"covered", BdgtJson::array({window})}});
  }
  // request_id has to be the plan's hash; that is what ties an answer to its plan, as the mismatch
  // case at the end shows.
  const BdgtJson coverage = {{"schema", "local-data-coverage-check/v1"},
                             {"request_id", planned.data["plan_hash"]},
                             {"namespace", "veltrix_store_business_v3"},
                             {"ready", true},
                             {"datasets", datasets}};
  strutil::WriteTestFile(root_ / "round/coverage.json", coverage.dump());

  const Ran ran = run({"prepare", "--workspace-root", root_.string(), "--query", "round/query.json",
                       "--coverage-result", "round/coverage.json"});
  ASSERT_FALSE(ran.error) << ran.error.Text() << "\n" << request.dump();
  EXPECT_EQ(ran.data.value("status", ""), "covered");
  // With everything covered there is nothing to import or resume, so no next action is given.
  EXPECT_FALSE(ran.data.contains("next"));

  // --plan wins over --query; a coverage result of another plan is refused.
  const Ran wrongPlan = run({"prepare", "--workspace-root", root_.string(), "--plan", "nowhere/plan.json", "--query",
                             "round/query.json", "--coverage-result", "round/coverage.json"});
  // The same --query succeeded above, so the failure shows that --plan was used and that there is
  // no fallback to the query's sibling.
  EXPECT_TRUE(wrongPlan.error);
  BdgtJson other = coverage;
  // As long as a real hash, so the refusal is about the mismatch and not the length.
  other["request_id"] = std::string(64, 'a');
  strutil::WriteTestFile(root_ / "round/other.json", other.dump());
  EXPECT_EQ(errors::SubreasonOf(run({"prepare", "--workspace-root", root_.string(), "--plan", "round/plan.json",
                                     "--coverage-result", "round/other.json"})
                                    .error),
            "prepare_coverage_plan_mismatch");
}

TEST(BizGroupPrepare, PlanPathFromFlags) {
  struct Case {
    std::string plan, query, want;  // want empty: refused
  };
  // A plan of blanks counts as not given and falls through to the query. A query without a
  // directory gives a bare "plan.json", not "./plan.json".
  const std::vector<Case> cases = {
      {" r/plan.json ", "q/query.json", "r/plan.json"},
      {"", " q/sub/query.json ", "q/sub/plan.json"},
      {"  ", "query.json", "plan.json"},
      {"", "q\\x\\query.json", "plan.json"},  // only "/" separates
      {"", "   ", ""},
  };
  for (const Case& c : cases) {
    auto got = preparePlanPath(c.plan, c.query);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "business-data prepare requires --plan or --query");
      EXPECT_EQ(errors::SubreasonOf(got.error()), "prepare_plan_missing");
    } else {
      ASSERT_TRUE(got.has_value()) << c.query;
      EXPECT_EQ(*got, c.want) << c.plan << "|" << c.query;
    }
  }
}

TEST(BizGroupPrepare, NextActionFollowsTheStatus) {
  struct Case {
    std::string status;
    std::string wantNext;  // compact JSON; empty: no next
  };
  // The expected text is compared as a string, so the order of the keys inside `next` is pinned as
  // well.
  const std::vector<Case> cases = {
      {"ready", R"({"kind":"builtin_tool","name":"local_data_import","arguments":{"bundle_path":"p/bundle.json"},)"
                R"("serial_barrier":true})"},
      {"in_progress", R"({"kind":"cli","argv":["sellbox","workflow","business-data","prepare","--resume","s.json"]})"},
      {"covered", ""},
      {"partial", ""},
  };
  for (const Case& c : cases) {
    storeengine::LocalStoreAnalyticsPrepareResult result;
    result.Status = c.status;
    // Both fields are filled whatever the status, so "covered" and "partial" prove that the status
    // alone decides whether there is a next action.
    result.BundlePath = "p/bundle.json";
    result.ResumeArgv = {"sellbox", "workflow", "business-data", "prepare", "--resume", "s.json"};
    const BdgtJson out = prepareResponseJSON(result);
    EXPECT_EQ(out.begin().key(), "status") << c.status;
    if (c.wantNext.empty()) {
      EXPECT_FALSE(out.contains("next")) << c.status;
    } else {
      ASSERT_TRUE(out.contains("next")) << c.status;
      EXPECT_EQ(out["next"].dump(), c.wantNext);
      // Together with the check on the first key this fixes the layout: status opens the response
      // and next closes it.
      EXPECT_EQ((--out.end()).key(), "next");
    }
  }
}

TEST(BizGroupPrepare, AllFailedIsAnErrorWithTheFailures) {
  storeengine::LocalStoreAnalyticsPrepareResult result;
  result.Status = "failed";
  storeengine::LocalStoreAnalyticsPrepareJobFailure failure;
  failure.SourceDataset = "trade_orders";
  failure.Datasets = {"trade_orders"};
  // The end is exclusive, so this window is the seven days from 1 to 7 June.
  failure.Start = "2025-06-01";
  failure.EndExclusive = "2025-06-08";
  result.Failures = {failure};
  cobracmd::Command cmd;
  std::ostringstream out;
  cmd.SetOut({&out, -1});
  auto done = finishBusinessDataPrepare(cmd, result);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(errors::SubreasonOf(done.error()), "prepare_failed");
  const errors::Structured* s = done.error().Find();
  // Stops the test here when the structured part or its details are missing, since the next line
  // dereferences both.
  ASSERT_TRUE(s != nullptr && s->Details);
  EXPECT_EQ((*s->Details)["failures"][0]["source_dataset"], "trade_orders") << s->Details->dump();
  // The failures travel in the error only; nothing may reach the output stream as if it were a
  // result.
  EXPECT_EQ(out.str(), "");
}

TEST(BizGroupDecode, StrictJSONFiles) {
  const strutil::ScopedTempDir tmp("bdgtdec");
  const fs::path& dir = tmp.path();
  // Writes the byte-order mark FF FE and then each character as its byte and a zero byte, so "a"
  // becomes 61 00. This holds for ASCII input only.
  const auto utf16le = [](std::string_view ascii) {
    std::string out("\xFF\xFE", 2);
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantError;  // empty: accepted; else the text after the path
  };
  // The byte-order mark case also ends in a newline, so it covers white space after the value. The
  // unknown key is the one failure here that comes from the filler; the three after it fail before
  // the filler is called.
  const std::vector<Case> cases = {
      {"plain", R"({"a":"x"})", ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"\xE4\xB8\xAD\"}\n", ""},
      {"UTF-16", utf16le(R"({"a":"x"})"), ""},
      {"unknown key", R"({"a":"x","b":1})", R"(unknown field "b")"},
      {"two values", R"({"a":"x"} {"a":"y"})", "trailing JSON"},
      {"trailing text", R"({"a":"x"} junk)", "trailing JSON"},
      {"malformed", R"({"a":)", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir / "in.json";
    strutil::WriteTestFile(p, c.bytes);
    std::string seen;
    // `seen` is set only after the key check passes, so a non-empty value later proves that the
    // filler ran and got the decoded text.
    auto got = decodeBusinessDataJSONFile(p.string(), [&](const BdgtJson& v) -> std::expected<void, errors::Error> {
      if (auto ok = refuseUnknownKeys(v, {"a"}); !ok) return ok;
      seen = v.value("a", "");
      return {};
    });
    if (c.wantError.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(seen.empty()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), "decode business-data JSON \"" + p.string() + "\": " + c.wantError) << c.name;
    }
  }
  auto missing = decodeBusinessDataJSONFile((dir / "none.json").string(), [](const BdgtJson&) {
    return std::expected<void, errors::Error>{};
  });
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, because the cause after it depends on the platform. "read"
  // instead of "decode" shows that the failure came before any parsing.
  EXPECT_TRUE(missing.error().Text().starts_with("read business-data JSON \"" + (dir / "none.json").string() + "\": "))
      << missing.error().Text();
}

}  // namespace
}  // namespace sellbox::app::businessdata
