// Pins the prepare state: the resume argv follows the options, completed and remaining shards come from the slots,
// a written state reads back and binds the resumed invocation (plan, output directory, shard days), foreign or
// finished states are refused, only shards whose parts still check out carry over, and the stored bytes stay as they
// are. sastPlan holds two datasets of one source and one of another; file cases run in a WorkspaceTest.
#include "storeengine/prepare/prepare_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

namespace sastfs = std::filesystem;
using SastArgv = std::vector<std::string>;
using SastJobs = std::vector<LocalStoreAnalyticsPrepareJob>;

// Shared baseline for the cases below. The values not set here, such as the plan path, 5 parallel
// jobs, 7 shard days and 1 retry, come from storetest::PrepareOptions, so changing that helper
// changes the expected argument vectors. The forced datasets are deliberately out of alphabetical
// order, which lets the argv test see them sorted.
LocalStoreAnalyticsPrepareOptions sastOptions() {
  LocalStoreAnalyticsPrepareOptions o = storetest::PrepareOptions();
  o.TimeBudgetSeconds = 120;
  o.ForceDatasets = {"trade_orders", "ad_performance"};
  return o;
}

// Two planned datasets of one source and one of another; only the catalog
// ids and sources matter here.
LocalStoreAnalyticsDataPlan sastPlan() {
  LocalStoreAnalyticsDataPlan plan;
  plan.PlanHash = std::string(64, 'a');
  // Only the first element spells out the pair type; the other braced pairs take their type from
  // it, so it has to stay explicit for the loop to compile.
  for (auto [id, source] : {std::pair<std::string, std::string>{"trade_order_items", "trade_orders"},
                            {"trade_orders", "trade_orders"},
                            {"traffic_flow", "traffic_flow"}}) {
    LocalStoreAnalyticsPlannedDataset d;
    d.Catalog.ID = id;
    d.Catalog.SourceDataset = source;
    plan.Datasets.push_back(std::move(d));
  }
  return plan;
}

// The whole vector is compared, so the order of the flags counts as much as their values. The
// forced datasets go in as trade_orders, ad_performance and come out as one sorted, comma-joined
// argument.
TEST(SaprepState, ResumeArgvFollowsTheOptions) {
  EXPECT_EQ(localStoreAnalyticsPrepareResumeArgv("out/prep/prepare-state.json", sastOptions()),
            (SastArgv{"sellbox", "workflow", "local-store-analytics", "prepare", "--plan", "plans/p.json",
                      "--output-dir", "out/prep", "--max-parallel", "5", "--shard-days", "7", "--prepare-retries", "1",
                      "--time-budget-seconds", "120", "--resume", "out/prep/prepare-state.json",
                      "--provider-version", "sellbox/local-store-analytics", "--force-datasets",
                      "ad_performance,trade_orders", "--format", "json"}));

  // Each edit exercises one rule: the workflow name is trimmed, a coverage path adds its flag, a
  // workspace root of two blanks is still passed on untouched, zero shard days becomes 7, and an
  // empty provider version drops its flag.
  auto o = sastOptions();
  o.WorkflowName = "  business-data ";
  o.CoverageResultPath = "cov/c.json";
  o.WorkspaceRoot = "  ";
  o.ShardDays = 0;
  o.ProviderVersion.clear();
  // Entries are split at commas, trimmed and sorted, and blank pieces vanish, but duplicates stay.
  // The three entries give trade_orders, ad_performance, trade_orders and nothing, which joins to
  // "ad_performance,trade_orders,trade_orders".
  o.ForceDatasets = {"trade_orders, ad_performance", "trade_orders", " , "};
  EXPECT_EQ(localStoreAnalyticsPrepareResumeArgv("s.json", o),
            (SastArgv{"sellbox", "workflow", "business-data", "prepare", "--plan", "plans/p.json",
                      "--coverage-result", "cov/c.json", "--workspace-root", "  ", "--output-dir", "out/prep",
                      "--max-parallel", "5", "--shard-days", "7", "--prepare-retries", "1", "--time-budget-seconds",
                      "120", "--resume", "s.json", "--force-datasets", "ad_performance,trade_orders,trade_orders",
                      "--format", "json"}));

  // When no name survives the trimming, the flag itself must go too; otherwise the next argument,
  // --format, would be taken for its value or an empty one would be passed.
  o.ForceDatasets = {" ", ","};
  const auto noForce = localStoreAnalyticsPrepareResumeArgv("s.json", o);
  EXPECT_EQ(std::find(noForce.begin(), noForce.end(), "--force-datasets"), noForce.end());
}

TEST(SaprepState, CompletedAndRemainingShardsFromTheSlots) {
  const auto plan = sastPlan();
  // trade_order_items shares the source trade_orders but is not selected, so a trade_orders shard
  // may list only the dataset trade_orders, even though the plan holds both.
  const std::vector<std::string> selected{"trade_orders", "traffic_flow"};
  const SastJobs jobs{{"traffic_flow", "2024-01-01", "2024-01-08", 0},
                      {"traffic_flow", "2024-01-08", "2024-01-15", 1},
                      {"trade_orders", "2024-01-01", "2024-01-15", 2},
                      {"trade_orders", "2024-01-15", "2024-01-20", 3},
                      {"traffic_flow", "2024-01-15", "2024-01-20", 4}};
  // Four slots stand against five jobs, so the lookups for job 4 must be bounds-checked rather
  // than indexed blindly.
  std::vector<LocalStoreAnalyticsPrepareResult> results(4);
  results[0].BundlePath = "out/prep/parts/00-traffic_flow/bundle.json";
  results[1].BundlePath = "out/prep/parts/01-traffic_flow/bundle.json";  // failed anyway
  results[2].BundlePath = "out/prep/parts/02-trade_orders/bundle.json";
  std::vector<errors::Error> errs(4);
  // Job 1 names a bundle and has an error. The error wins, so a bundle path alone does not make a
  // shard complete.
  errs[1] = errors::New("boom");
  // Job 4 has no slot at all; job 3 was never started.
  const std::vector<bool> started{true, true, true, false};

  // Of the five jobs only 0 and 2 pass: job 1 has an error, job 3 was not started and job 4 has no
  // slot. The result keeps job order and the original index, hence 0 and then 2.
  const auto completed = localStoreAnalyticsCompletedPrepareShards(jobs, results, errs, started, selected, plan);
  ASSERT_EQ(completed.size(), 2U);
  EXPECT_EQ(completed[0], (LocalStoreAnalyticsPrepareShardState{"traffic_flow", {"traffic_flow"}, "2024-01-01",
                                                                "2024-01-08", 0, results[0].BundlePath}));
  EXPECT_EQ(completed[1].Datasets, (std::vector<std::string>{"trade_orders"}));
  EXPECT_EQ(completed[1].Index, 2);

  // Only job 3 has a slot that says not started. Job 1 was started and failed, so it is not listed
  // as remaining, and job 4, having no slot, appears in neither list.
  const auto remaining = localStoreAnalyticsRemainingPrepareShards(jobs, started, selected, plan);
  ASSERT_EQ(remaining.size(), 1U);
  EXPECT_EQ(remaining[0], (LocalStoreAnalyticsPrepareShardState{"trade_orders", {"trade_orders"}, "2024-01-15",
                                                                "2024-01-20", 3, ""}));
}

class SaprepStateFiles : public storetest::WorkspaceTest {};

// Writes a state with one shard of each kind, reads it back from disk, then uses that same decoded
// state to check which changes in the options or plan break the binding.
TEST_F(SaprepStateFiles, WrittenStateReadsBackAndBindsTheInvocation) {
  const auto plan = sastPlan();
  const std::vector<LocalStoreAnalyticsPrepareShardState> completed{
      {"traffic_flow", {"traffic_flow"}, "2024-01-01", "2024-01-08", 0, "out/prep/parts/00-traffic_flow/bundle.json"}};
  const std::vector<LocalStoreAnalyticsPrepareShardState> remaining{
      {"trade_orders", {"trade_order_items", "trade_orders"}, "2024-01-01", "2024-01-08", 1, ""}};
  LocalStoreAnalyticsPrepareJobFailure failure;
  failure.SourceDataset = "trade_orders";
  failure.Datasets = {"trade_orders"};
  failure.Start = "2024-01-01";
  failure.EndExclusive = "2024-01-08";
  failure.Error = {{"reason", "gateway_timeout"}};
  // A quarter of a second past the hour shows how fractions are stored: 250 milliseconds come back
  // as ".25Z", with the trailing zero dropped.
  const auto when = std::chrono::sys_days(std::chrono::year{2026} / 3 / 4) + std::chrono::hours(5) +
                    std::chrono::milliseconds(250);

  auto written = writeLocalStoreAnalyticsPrepareState(workspace_, completed, remaining, {failure}, sastOptions(), plan,
                                                      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(written->Path, "out/prep/prepare-state.json");
  // The written path is relative to the workspace and becomes the --resume argument, so the
  // expected vector has to be built from it and not from an absolute path.
  const auto argv = localStoreAnalyticsPrepareResumeArgv(written->Path, sastOptions());
  EXPECT_EQ(written->ResumeCommand, strutil::Join(argv, " "));

  const std::string text = ReadText("out/prep/prepare-state.json");
  ASSERT_FALSE(text.empty());
  // The file ends with a newline, which the reader must tolerate even though it refuses further
  // JSON after the document.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LT(text.find("\"completed_shards\""), text.find("\"updated_at\""));
  // Reading takes an absolute path, whereas writing reported a workspace-relative one, so the test
  // converts it first.
  auto state = readLocalStoreAnalyticsPrepareState(Abs("out/prep/prepare-state.json"));
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Schema, "local-store-analytics-prepare-state/v1");
  EXPECT_EQ(state->Status, "in_progress");
  EXPECT_EQ(state->PlanHash, plan.PlanHash);
  EXPECT_EQ(state->ShardDays, 7);
  EXPECT_EQ(state->ResumeArgv, argv);
  EXPECT_EQ(state->CompletedShards, completed);
  EXPECT_EQ(state->RemainingShards, remaining);
  ASSERT_EQ(state->FailedShards.size(), 1U);
  EXPECT_EQ(state->FailedShards[0].Error, failure.Error);
  EXPECT_EQ(state->UpdatedAt, "2026-03-04T05:00:00.25Z");

  // Binding: the plan, the output directory byte for byte and the shard
  // days after their default; parallelism and budget may change.
  struct Case {
    std::string name;
    // Receives copies of the options and the plan and changes just what the case is about.
    std::function<void(LocalStoreAnalyticsPrepareOptions&, LocalStoreAnalyticsDataPlan&)> edit;
    std::string message;  // empty: accepted
  };
  // The state holds 7 shard days, so 0 matches through its default while 14 does not. "out/prep/"
  // is refused although it names the same directory as "out/prep", because the comparison does not
  // normalise paths.
  const std::vector<Case> cases = {
      {"parallel and budget", [](auto& o, auto&) {
         o.MaxParallel = 1;
         o.TimeBudgetSeconds = 0;
         // Retries have no field of their own in the state, so a changed count has nothing to be
         // compared with.
         o.JobRetries = 5;
       }, ""},
      {"default shard days", [](auto& o, auto&) { o.ShardDays = 0; }, ""},
      {"other shard days", [](auto& o, auto&) { o.ShardDays = 14; },
       "prepare state shard_days does not match --shard-days"},
      {"trailing slash", [](auto& o, auto&) { o.OutputDir = "out/prep/"; },
       "prepare state output_dir does not match --output-dir"},
      {"other plan", [](auto&, auto& p) { p.PlanHash = std::string(64, 'b'); },
       "prepare state plan_hash does not match the current plan"},
  };
  for (const auto& c : cases) {
    // Fresh copies per case keep one edit from leaking into the next; the decoded state is shared
    // and stays unchanged.
    auto o = sastOptions();
    auto p = plan;
    c.edit(o, p);
    auto got = validateLocalStoreAnalyticsPrepareResumeState(*state, o, p);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      // This has to be an ASSERT, since the lines after it read the error, which exists only when
      // the result holds no value. A failure here also ends the test, so later cases do not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(storetest::Why(got.error()), "prepare_resume_state_mismatch") << c.name;
      EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
    }
  }
}

TEST_F(SaprepStateFiles, ReadRefusesForeignOrFinishedStates) {
  // Fields such as plan_path, shard_days and resume_argv are absent on purpose: leaving them out
  // does not make a state invalid, while an unknown key does.
  auto good = jsonstrict::Value{{"schema", "local-store-analytics-prepare-state/v1"},
                                {"status", "in_progress"},
                                {"plan_hash", std::string(64, 'a')},
                                {"completed_shards", jsonstrict::Value::array()},
                                {"remaining_shards", jsonstrict::Value::array()}};
  WriteText("ok.json", jsonstrict::Encode(good));
  // Proves the base document is accepted, so each refusal below can be put down to the single edit
  // made to it.
  ASSERT_TRUE(readLocalStoreAnalyticsPrepareState(Abs("ok.json")).has_value());

  auto extra = good;
  extra["extra"] = true;
  auto nestedExtra = good;
  // The strict key check must reach into the shard records and not stop at the top level.
  nestedExtra["completed_shards"].push_back({{"source_dataset", "traffic_flow"}, {"colour", "red"}});
  auto wrongType = good;
  // A number written as text is refused, not converted.
  wrongType["shard_days"] = "7";
  auto schema = good;
  schema["schema"] = "local-store-analytics-prepare-state/v2";
  auto ready = good;
  ready["status"] = "ready";
  struct Case {
    // Here an empty message means that only the prefix "prepare state is invalid: " is checked,
    // unlike the binding cases above, where it means acceptance.
    std::string name, text, message;
  };
  // Trailing JSON, a foreign schema and a finished status have messages of their own, without the
  // common prefix, but share the reason prepare_resume_state_invalid with the decoding errors.
  const std::vector<Case> cases = {
      {"extra key", jsonstrict::Encode(extra), "prepare state is invalid: json: unknown field \"extra\""},
      {"extra shard key", jsonstrict::Encode(nestedExtra), ""},
      {"wrong type", jsonstrict::Encode(wrongType), ""},
      {"not JSON", "{", ""},
      {"trailing", jsonstrict::Encode(good) + "\n{}", "prepare state contains trailing JSON"},
      {"schema", jsonstrict::Encode(schema), "prepare state schema is unsupported"},
      {"status", jsonstrict::Encode(ready), "prepare state is not resumable: status is not in_progress"},
  };
  for (const auto& c : cases) {
    WriteText("case.json", c.text);
    auto got = readLocalStoreAnalyticsPrepareState(Abs("case.json"));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(storetest::Why(got.error()), "prepare_resume_state_invalid") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Find()->Message, c.message) << c.name;
    } else {
      EXPECT_TRUE(strutil::StartsWith(got.error().Find()->Message, "prepare state is invalid: ")) << c.name;
    }
  }
  // An absent file keeps its NotExist condition through the added "read prepare state: " text, so
  // a caller can tell it from a damaged one.
  auto missing = readLocalStoreAnalyticsPrepareState(Abs("absent.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(strutil::StartsWith(missing.error().Text(), "read prepare state: "));
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
}

// Five completed entries meet four current jobs. Two carry over; the others fall out through a
// missing part file, a repeated identity or an empty bundle path.
TEST_F(SaprepStateFiles, CarryOverKeepsOnlyShardsWhosePartsStillCheckOut) {
  LocalStoreAnalyticsPrepareState state;
  const std::string kept = WritePartBundle("out/prep/parts/00-traffic_flow", {"traffic_flow"});
  const std::string stale = WritePartBundle("out/prep/parts/01-traffic_flow", {"traffic_flow"});
  // Removes only the rows file and leaves the bundle in place, so the carry-over check must look
  // at what the bundle refers to, not just whether it exists.
  sastfs::remove(Abs("out/prep/parts/01-traffic_flow/canonical/traffic_flow.rows.json"));
  const std::string older = WritePartBundle("out/prep/parts/05-trade_orders", {"trade_orders"});
  const std::string newer = WritePartBundle("out/prep/parts/02-trade_orders", {"trade_orders"});
  // The two trade_orders entries have the same source and dates and both parts are intact. The one
  // listed later is expected to win, although its index 2 is lower than 5.
  state.CompletedShards = {
      {"traffic_flow", {"traffic_flow"}, "2024-01-01", "2024-01-08", 0, kept},
      {"traffic_flow", {"traffic_flow"}, "2024-01-08", "2024-01-15", 1, stale},
      {"trade_orders", {"trade_orders"}, "2024-01-01", "2024-01-15", 5, older},
      {"trade_orders", {"trade_orders"}, "2024-01-01", "2024-01-15", 2, newer},
      {"traffic_flow", {"traffic_flow"}, "2024-01-15", "2024-01-20", 3, ""},
  };
  state.FailedShards.push_back({"trade_orders", {"trade_orders"}, "2024-01-15", "2024-01-20", {}});
  // The current run numbers the same shards differently.
  const SastJobs jobs{{"trade_orders", "2024-01-01", "2024-01-15", 0},
                      {"traffic_flow", "2024-01-01", "2024-01-08", 1},
                      {"traffic_flow", "2024-01-08", "2024-01-15", 2},
                      {"traffic_flow", "2024-01-15", "2024-01-20", 3}};
  const auto carried = localStoreAnalyticsResumeCompletedShardsByJobIndex(workspace_, jobs, state);
  // Jobs 2 and 3 get no entry, since their shards have a missing rows file and no bundle path, so
  // they are left to be prepared again.
  ASSERT_EQ(carried.size(), 2U);
  ASSERT_TRUE(carried.contains(0));
  EXPECT_EQ(carried.at(0).BundlePath, newer);
  ASSERT_TRUE(carried.contains(1));
  EXPECT_EQ(carried.at(1).BundlePath, kept);

  // An identity leaves out the dataset list and the error, which is why three texts are enough to
  // describe the failed shard.
  EXPECT_EQ(localStoreAnalyticsResumeFailedShardIdentities(state),
            (std::set<LocalStoreAnalyticsPrepareShardIdentity>{{"trade_orders", "2024-01-15", "2024-01-20"}}));
}

// Fixes the exact encoding, then the decoder's wording. A change in key order, omitted keys or
// messages shows up here.
TEST_F(SaprepStateFiles, StoredBytesAndFaultWordsStayAsTheyAre) {
  LocalStoreAnalyticsPrepareState s;
  s.Schema = "local-store-analytics-prepare-state/v1";
  s.Status = "in_progress";
  s.PlanPath = "plans/p.json";
  // Neither encoding nor reading checks the length of the hash, so two characters are enough for
  // the round trip below.
  s.PlanHash = "ab";
  s.OutputDir = "out/prep";
  s.ShardDays = 7;
  s.MaxParallel = 2;
  s.TimeBudgetSeconds = 120;
  s.ResumeCommand = "sellbox resume";
  s.ResumeArgv = {"sellbox", "resume"};
  s.CompletedShards = {{"traffic_flow", {"traffic_flow"}, "2024-01-01", "2024-01-08", 0, "parts/00/bundle.json"}};
  // The empty bundle path must leave the bundle_path key out of the record, while the completed
  // shard above still writes its index of 0.
  s.RemainingShards = {{"trade_orders", {"trade_orders"}, "2024-01-01", "2024-01-08", 1, ""}};
  s.UpdatedAt = "2024-01-09T00:00:00Z";
  // No shard has failed yet, so failed_shards must be missing altogether instead of appearing as
  // an empty list.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPrepareStateJSON(s)), R"({"schema":"local-store-analytics-prepare-state/v1","status":"in_progress","plan_path":"plans/p.json","plan_hash":"ab","output_dir":"out/prep","shard_days":7,"max_parallel":2,"time_budget_seconds":120,"resume_command":"sellbox resume","resume_argv":["sellbox","resume"],"completed_shards":[{"source_dataset":"traffic_flow","datasets":["traffic_flow"],"start":"2024-01-01","end_exclusive":"2024-01-08","index":0,"bundle_path":"parts/00/bundle.json"}],"remaining_shards":[{"source_dataset":"trade_orders","datasets":["trade_orders"],"start":"2024-01-01","end_exclusive":"2024-01-08","index":1}],"updated_at":"2024-01-09T00:00:00Z"})");
  LocalStoreAnalyticsPrepareJobFailure failure;
  failure.SourceDataset = "ads";
  failure.Datasets = {"ad_performance"};
  failure.Start = "2024-01-01";
  failure.EndExclusive = "2024-01-08";
  failure.Error = jsonstrict::Value{{"reason", "x"}};
  s.FailedShards = {failure};
  // With one failure the key appears between remaining_shards and updated_at, and the rest of the
  // text is unchanged.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPrepareStateJSON(s)), R"({"schema":"local-store-analytics-prepare-state/v1","status":"in_progress","plan_path":"plans/p.json","plan_hash":"ab","output_dir":"out/prep","shard_days":7,"max_parallel":2,"time_budget_seconds":120,"resume_command":"sellbox resume","resume_argv":["sellbox","resume"],"completed_shards":[{"source_dataset":"traffic_flow","datasets":["traffic_flow"],"start":"2024-01-01","end_exclusive":"2024-01-08","index":0,"bundle_path":"parts/00/bundle.json"}],"remaining_shards":[{"source_dataset":"trade_orders","datasets":["trade_orders"],"start":"2024-01-01","end_exclusive":"2024-01-08","index":1}],"failed_shards":[{"source_dataset":"ads","datasets":["ad_performance"],"start":"2024-01-01","end_exclusive":"2024-01-08","error":{"reason":"x"}}],"updated_at":"2024-01-09T00:00:00Z"})");
  WriteText("full.json", jsonstrict::Encode(localStoreAnalyticsPrepareStateJSON(s)));
  auto back = readLocalStoreAnalyticsPrepareState(Abs("full.json"));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing the encoded texts covers all stored fields at once, including the nested error
  // object.
  EXPECT_EQ(jsonstrict::Encode(localStoreAnalyticsPrepareStateJSON(*back)),
            jsonstrict::Encode(localStoreAnalyticsPrepareStateJSON(s)));

  // None of these inputs has a valid schema and status, yet each reports its decoding error, so
  // decoding comes before those checks. Values are not coerced: 1.5 is not cut to 1, and a null in
  // resume_argv does not become an empty text. The last case has two errors and shows that the
  // unknown key is reported ahead of the wrongly typed schema.
  const std::pair<std::string, std::string> cases[] = {
      {R"([])", "field prepare state: expected object"},
      {R"(null)", "field prepare state: expected object"},
      {R"({"schema":1})", "field schema: expected a text"},
      {R"({"shard_days":1.5})", "field shard_days: expected an integer"},
      {R"({"resume_argv":"x"})", "field resume_argv: expected a list of texts"},
      {R"({"resume_argv":[null]})", "field resume_argv: expected a list of texts"},
      {R"({"completed_shards":{}})", "field completed_shards: expected list"},
      {R"({"completed_shards":[null]})", "shard record must be a JSON object"},
      {R"({"completed_shards":[{"index":"1"}]})", "field index: expected an integer"},
      {R"({"failed_shards":[{"error":[]}]})", "field error: expected an object"},
      {R"({"remaining_shards":[{"colour":1}]})", R"(shard record has unknown field "colour")"},
      {R"({"extra":1,"schema":1})", R"(json: unknown field "extra")"},
  };
  for (const auto& [input, want] : cases) {
    auto got = decodeLocalStoreAnalyticsPrepareState(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().Find()->Message, "prepare state is invalid: " + want) << input;
  }
}

}  // namespace
}  // namespace sellbox::storeengine
