// Tests of the batch command: results in spec order whatever order steps finish in, at most five at once, each kind
// of step failure, and spec problems refused before any call. StepRunner answers by tool name and counts calls in
// flight, over a catalog of one read (ads list) and one write (ads create, name required).
#include "app/calls/batch_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/frame/args_annotations.hpp"
#include "app/calls/collect_test_support.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "artifact/store.hpp"
#include "ctx/context.hpp"
#include "cobracmd/command.hpp"
#include "executor/result.hpp"
#include "ir/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/concurrency_gauge.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app::batch_cmd_test {

using JV = jsonstrict::Value;
// Printed objects come out with sorted keys; compare without key order.
nlohmann::json unordered(const JV& value) { return nlohmann::json::parse(value.dump()); }
using Strings = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Answers each call from reply(tool name, params); counts calls in flight.
class StepRunner final : public executor::Runner {
 public:
  using Reply = std::function<std::expected<JV, errors::Error>(const std::string& tool, const JV& params)>;
  explicit StepRunner(Reply reply) : reply_(std::move(reply)) {}

  // Steps run concurrently, so this is entered by several threads at once. The gauge is entered
  // before the reply and left after it, so a reply that sleeps counts as in flight for its whole
  // duration.
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    gauge.enter();
    // A step without parameters is recorded and answered as an empty object, which lets replies
    // call value() on it without a check.
    JV params = invocation.Params ? *invocation.Params : JV::object();
    {
      // The lock covers the append alone. Holding it across the reply would make the replies run
      // one after another and defeat the concurrency the tests measure.
      std::lock_guard guard(lock_);
      calls.emplace_back(invocation.Tool.CLIName, params);
    }
    // Called without the lock, so a reply must not change shared state unless it does its own
    // locking.
    auto reply = reply_(invocation.Tool.CLIName, params);
    gauge.leave();
    executor::Result result = executor::ResultFor(invocation);
    // A refused reply still hands back the result built for the invocation, next to the error.
    if (!reply) return std::unexpected(executor::RunFailure{reply.error(), result});
    result.Payload = *reply;
    return result;
  }
  // A write takes the same path as a read and the claim argument is ignored, so calls and gauge
  // cover both kinds and an empty calls list means that nothing at all was sent.
  executor::RunResult RunWrite(const ctx::Context& context, executor::Invocation invocation,
                               writeclaim::SentUnderClaim) override {
    return Run(context, std::move(invocation));
  }

  // Tool name and parameters in order of arrival, which need not be the order of the steps. Tests
  // read it without the lock, so only before or after a run.
  std::vector<std::pair<std::string, JV>> calls;
  strutil::ConcurrencyGauge gauge;

 private:
  Reply reply_;
  std::mutex lock_;
};

// `properties` maps each parameter name to its JSON type. Names in `required` go into the input
// schema, which is what a mutating step is validated against before it is sent.
ir::Tool adsTool(const std::string& cli, const std::string& rpc, std::map<std::string, std::string> properties,
                 Strings required = {}) {
  ir::Tool tool = ir::testing::objectTool("ads", cli, rpc, {properties.begin(), properties.end()});
  tool.InputSchema->Required = std::move(required);
  return tool;
}

// ulvo ads list (read-only) and ulvo ads create (mutating, `name` required).
ir::Catalog adsCatalog() {
  return ir::testing::ulvoCatalog({adsTool("list", "list_ads", {{"status", "string"}, {"count", "integer"}}),
                                   adsTool("create", "create_ad", {{"name", "string"}}, {"name"})});
}

class BatchCallCommandTest : public collecttest::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The lambda looks up reply_ on each call instead of copying it, so a test can assign its own
    // reply after SetUp. The assignment must come before run, because the steps' threads read it.
    runner_ = std::make_shared<StepRunner>([this](const std::string& tool, const JV& params) {
      return reply_(tool, params);
    });
  }
  // Every call writes the same spec.json, so a later spec replaces an earlier one. The temporary
  // stream closes at the end of its statement, so the text is on disk before the path is returned.
  std::string writeSpec(const JV& spec) {
    const std::filesystem::path path = tmp_ / "spec.json";
    std::ofstream(path) << spec.dump();
    return path.string();
  }

  // Returns the command's error, which is false when the command succeeded. The store and runner
  // arguments are null: the steps reach runner_ through the loaded catalog.
  errors::Error run(const Strings& args) {
    BatchCommandDeps deps;
    deps.loadCatalog = [this](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
      // Each load hands out a copy of the catalog but shares the one runner, so its calls add up
      // over several runs in a test.
      return LoadedCatalog{catalog_, runner_};
    };
    return runUnderRoot(newBatchCommand(nullptr, flags_, nullptr, deps), {"batch", "call"}, args);
  }

  std::vector<std::filesystem::path> artifactFiles() {
    std::vector<std::filesystem::path> files;
    const auto root = tmp_ / "config" / "artifacts";
    // The directory iterator throws on a missing root, and a run that stored nothing may never
    // have created it.
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  // The default reply echoes tool and parameters, so a test that doesn't set its own gets a
  // success for every step sent.
  StepRunner::Reply reply_ = [](const std::string& tool, const JV& params) -> std::expected<JV, errors::Error> {
    return JV{{"tool", tool}, {"echo", params}};
  };
  ir::Catalog catalog_ = adsCatalog();
  std::shared_ptr<StepRunner> runner_;
};

// One step succeeds and three fail in different ways: an unknown path, a refused write and an
// error from the call itself.
TEST_F(BatchCallCommandTest, StoresResultsInSpecOrderAndRecordsEachKindOfFailure) {
  reply_ = [](const std::string&, const JV& params) -> std::expected<JV, errors::Error> {
    if (params.value("status", "") == "busy") {
      return std::unexpected(errors::NewAPI("slow down", {errors::WithReason("mcp_rate_limited"),
                                                           errors::WithRetryable(true)}));
    }
    return JV{{"rows", JV::array({1, 2})}};
  };
  // The blank name makes the first step fall back to its path, and that path is written with
  // blanks while the others are dotted. The unknown members `other` and `extra` must be ignored.
  const std::string spec = writeSpec(JV::parse(R"({"other": 1, "steps": [
    {"name": "  ", "path": "ulvo ads list", "params": {"status": "on"}},
    {"name": "missing", "path": "ulvo.ads.nope"},
    {"name": "make", "path": "ulvo.ads.create", "params": {"name": "x"}},
    {"name": "busy", "path": "ulvo.ads.list", "params": {"status": "busy"}, "extra": true}
  ]})"));
  // One success out of four is enough for the command to return no error; the failures are only
  // reported in the result.
  ASSERT_FALSE(run({"--file", spec}));

  JV data = printedData();
  EXPECT_EQ(data["materialization_reason"], "batch_policy");
  EXPECT_EQ(unordered(data["summary"]), nlohmann::json::parse(R"({"total": 4, "succeeded": 1, "failed": 3})"));
  const std::string id = data["artifact_id"].get<std::string>();
  EXPECT_EQ(data["next_action"], "Use `sellbox artifact get " + id + " --jq '<expr>' --format json` to read batch results.");
  // Failures are listed in the order the steps finished, hence the comparison without order. An
  // unknown path has no structured reason, so error_reason is absent there, and retryable appears
  // only where it is true.
  EXPECT_THAT(unordered(data["failed"]), UnorderedElementsAre(
      nlohmann::json::parse(R"({"name": "missing", "path": "ulvo.ads.nope", "reason": "command path \"ulvo.ads.nope\" not found"})"),
      nlohmann::json::parse(R"({"name": "make", "path": "ulvo.ads.create", "reason": "mutating command is not allowed in batch",
                    "error_reason": "confirmation_required"})"),
      nlohmann::json::parse(R"({"name": "busy", "path": "ulvo.ads.list", "reason": "slow down",
                    "error_reason": "mcp_rate_limited", "retryable": true})")));

  auto stored = artifact::DefaultStore(ctx::Context()).Read(id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->second.Command, "sellbox batch call");
  const JV& results = stored->first["results"];
  ASSERT_EQ(results.size(), 4u);
  // The name keeps the path as the spec wrote it, while the path of a resolved step is given in
  // dotted form.
  EXPECT_EQ(results[0]["name"], "ulvo ads list");
  EXPECT_EQ(results[0]["path"], "ulvo.ads.list");
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[0]["output"]["data"], JV::parse(R"({"rows": [1, 2]})"));
  // A failed step keeps its place in the results but has no output member; its reason is found
  // only in the failure list.
  EXPECT_EQ(results[1], JV::parse(R"({"name": "missing", "path": "ulvo.ads.nope", "success": false})"));
  EXPECT_EQ(results[2]["success"], false);
  EXPECT_EQ(results[3], JV::parse(R"({"name": "busy", "path": "ulvo.ads.list", "success": false})"));
  // The refused mutating step never reached the runner.
  ASSERT_EQ(runner_->calls.size(), 2u);
  // Of four steps two were sent, the first and the busy one. The unknown path had no tool to call.
  EXPECT_TRUE(std::all_of(runner_->calls.begin(), runner_->calls.end(),
                          [](const auto& call) { return call.first == "list"; }));
}

TEST_F(BatchCallCommandTest, SixStepsRunAtMostFiveAtOnceAndKeepSpecOrder) {
  // The delay depends on count: step 1 sleeps 40 * 6 = 240 ms and step 6 only 40 ms. Results
  // stored as they finish would therefore come out in the wrong order.
  reply_ = [](const std::string&, const JV& params) -> std::expected<JV, errors::Error> {
    // Earlier steps finish later, so completion order is the reverse.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (7 - params.value("count", 0))));
    return JV{{"n", params.value("count", 0)}};
  };
  JV steps = JV::array();
  for (int i = 1; i <= 6; ++i) {
    // The count is the step's own number, which the reply returns as `n`, so each answer can be
    // traced to its step.
    steps.push_back({{"name", "s" + std::to_string(i)}, {"path", "ulvo.ads.list"}, {"params", {{"count", i}}}});
  }
  const std::string out = (tmp_ / "out.json").string();
  // Must be set before the run, as steps enter the gauge as soon as they are started.
  runner_->gauge.setGate(5);
  ASSERT_FALSE(run({"--file", writeSpec({{"steps", steps}}), "--output", out}));

  // Exactly five: a sixth at once would break the limit, and fewer would mean the steps did not
  // overlap as they may.
  EXPECT_EQ(runner_->gauge.peak(), 5);
  std::ifstream in(out);
  JV written = JV::parse(in);
  const JV& results = written["data"]["results"];
  ASSERT_EQ(results.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i]["name"], "s" + std::to_string(i + 1));
    // The name alone would show only that the labels are in order; `n` shows that each answer sits
    // with the step that asked for it.
    EXPECT_EQ(results[i]["output"]["data"]["n"], i + 1);
  }
  EXPECT_EQ(unordered(written["data"]["summary"]), nlohmann::json::parse(R"({"total": 6, "succeeded": 6, "failed": 0})"));
  EXPECT_FALSE(written["data"].contains("failed"));
  // With --output the file takes the place of the artifact, so nothing may be stored as well.
  EXPECT_TRUE(artifactFiles().empty());
}

TEST_F(BatchCallCommandTest, UnwritableArtifactStoreReturnsResultsInline) {
  // A regular file stands where a parent directory is needed, so creating the store below it fails
  // whatever the user's permissions are.
  std::ofstream(tmp_ / "blocker") << "x";
  setEnv("SELLBOX_ARTIFACT_DIR", (tmp_ / "blocker" / "artifacts").string());
  ASSERT_FALSE(run({"--file", writeSpec(JV::parse(R"({"steps": [{"path": "ulvo.ads.list"}]})"))}));
  JV data = printedData();
  EXPECT_EQ(unordered(data["summary"]), nlohmann::json::parse(R"({"total": 1, "succeeded": 1, "failed": 0})"));
  EXPECT_EQ(data["results"].size(), 1u);
  // The inline form keeps `failed` as null when no step failed, whereas the full record leaves the
  // member out.
  EXPECT_TRUE(data["failed"].is_null());
  EXPECT_FALSE(data["artifact_error"].get<std::string>().empty());
  EXPECT_EQ(data["warnings"], JV::array({"artifact storage is unavailable; returning inline batch results instead"}));
  EXPECT_THAT(data["next_action"].get<std::string>(), HasSubstr("SELLBOX_CONFIG_DIR"));
  EXPECT_FALSE(data.contains("artifact_id"));
}

TEST_F(BatchCallCommandTest, SpecProblemsFailBeforeAnyCall) {
  struct Case {
    std::string spec;  // empty: no --file
    std::string message;
    std::string reason;
    int exitCode;
  };
  // A spec without `steps` reads as zero steps, so it ends in the same error as an empty list. A
  // missing --file is a missing parameter with exit code 33; the others are invalid values with
  // 30.
  const std::vector<Case> cases = {
      {"", "batch spec is required", "missing_required_parameter", 33},
      {"{}", "batch spec must contain at least one step", "invalid_parameter_value", 30},
      {R"({"steps": []})", "batch spec must contain at least one step", "invalid_parameter_value", 30},
      {R"({"steps": {"path": "ulvo.ads.list"}})", "--file steps must be a list of step objects",
       "invalid_parameter_value", 30},
      {"[1]", "must contain a JSON object", "invalid_parameter_value", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Strings args;
    if (!c.spec.empty()) {
      // Written as raw text, because the cases include a document that is not an object.
      std::ofstream(tmp_ / "raw.json") << c.spec;
      args = {"--file", (tmp_ / "raw.json").string()};
    }
    errors::Error err = run(args);
    ASSERT_TRUE(err);
    ASSERT_NE(err.Find(), nullptr);
    EXPECT_THAT(err.Text(), HasSubstr(c.message));
    EXPECT_EQ(err.Find()->Reason, c.reason);
    EXPECT_EQ(errors::ExitCode(err), c.exitCode);
  }
  // Checked once after the loop, since the same runner serves every case.
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(BatchCallCommandTest, AllowedMutatingStepsNeedYesAndPassTheToolChecks) {
  const std::string spec = writeSpec(JV::parse(R"({"steps": [
    {"name": "read", "path": "ulvo.ads.list"},
    {"name": "make", "path": "ulvo.ads.create", "params": {"name": "x"}}
  ]})"));
  // Without --yes the whole batch is refused, the read step included, and the message names only
  // the step that resolves to a mutating tool.
  errors::Error refused = run({"--file", spec, "--allow-mutating"});
  ASSERT_TRUE(refused);
  ASSERT_NE(refused.Find(), nullptr);
  EXPECT_EQ(refused.Find()->Reason, "confirmation_required");
  EXPECT_EQ(refused.Text(), "mutating steps require explicit confirmation: make (ulvo.ads.create)");
  EXPECT_TRUE(runner_->calls.empty()) << "nothing runs before the batch is confirmed";

  // The same spec file with both flags now runs the read and the write.
  ASSERT_FALSE(run({"--file", spec, "--allow-mutating", "--yes"}));
  EXPECT_EQ(printedData()["summary"]["succeeded"], 2);

  // The create tool requires `name` and knows no `colour`: both are caught
  // locally, as the tool command would, and nothing is sent. No step
  // succeeded, so the batch failed, every step's failure in its details.
  runner_->calls.clear();
  errors::Error none = run({"--file", writeSpec(JV::parse(R"({"steps": [
    {"name": "bare", "path": "ulvo.ads.create"},
    {"name": "odd", "path": "ulvo.ads.create", "params": {"name": "x", "colour": "red"}}
  ]})")), "--allow-mutating", "--yes"});
  ASSERT_TRUE(none);
  ASSERT_NE(none.Find(), nullptr);
  EXPECT_EQ(none.Find()->Reason, "command_reported_failure");
  EXPECT_EQ(none.Find()->Subreason, "batch_all_failed");
  EXPECT_EQ(errors::ExitCode(none), 1);
  ASSERT_TRUE(none.Find()->Details);
  JV data = *none.Find()->Details;
  EXPECT_EQ(data["summary"]["failed"], 2);
  Strings reasons;
  for (const JV& failure : data["failed"]) reasons.push_back(failure["error_reason"].get<std::string>());
  // The first step lacks the required `name`; the second has it but adds an undeclared parameter.
  // The order depends on which step finished first.
  EXPECT_THAT(reasons, UnorderedElementsAre("missing_required_parameter", "unknown_parameter"));
  // The list was cleared after the confirmed run, so this speaks of the last batch alone.
  EXPECT_TRUE(runner_->calls.empty());
}

class BatchSpecReadTest : public cachetest::CacheEnvTest {};

TEST_F(BatchSpecReadTest, ReadsOnlyStepsFromTheNamedFile) {
  const std::filesystem::path file = tmp_ / "batch.json";
  // The number has 30 digits, more than a 64-bit integer or a double can hold exactly. The null
  // entry still counts as a step, with nothing set, so later steps keep their index.
  std::ofstream(file) << R"({"steps": [{"name": "a", "path": "x.y", "params": {"big": 123456789012345678901234567890}},
                                       null, {"path": "z"}], "ignored": {"deep": 1}})";
  // The file may be named with or without the leading "@"; both must read the same steps.
  for (const std::string& value : {file.string(), "@" + file.string()}) {
    SCOPED_TRACE(value);
    auto steps = readBatchSpec(value);
    ASSERT_TRUE(steps.has_value()) << steps.error().Text();
    ASSERT_EQ(steps->size(), 3u);
    EXPECT_EQ((*steps)[0].Name, "a");
    EXPECT_EQ((*steps)[0].Path, "x.y");
    // The number keeps its exact decimal text.
    EXPECT_EQ(jsonstrict::Encode(*(*steps)[0].Params), R"({"big":123456789012345678901234567890})");
    EXPECT_TRUE((*steps)[1].Path.empty());
    EXPECT_FALSE((*steps)[2].Params);
  }

  std::ofstream(tmp_ / "nosteps.json") << R"({"jobs": []})";
  auto none = readBatchSpec((tmp_ / "nosteps.json").string());
  // Reading a file without `steps` is not an error here; the empty list is refused later, when it
  // is to be run.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Inline JSON is a file name, never the steps themselves.
  auto inlineSpec = readBatchSpec(R"({"steps":[{"path":"x.y"}]})");
  ASSERT_FALSE(inlineSpec.has_value());
  ASSERT_NE(inlineSpec.error().Find(), nullptr);
  // The text is taken as a path, so the failure is that of a file that can't be read, not of bad
  // JSON.
  EXPECT_EQ(inlineSpec.error().Find()->Subreason, "json_file_read_failed");
}

// Each message names the offending member with a zero-based index, so the fault in the second step
// of the third case is reported as steps[1].
TEST_F(BatchSpecReadTest, RefusesStepsOfTheWrongShape) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"steps": [1]})", "--file steps[0] must be an object"},
      {R"({"steps": [{"name": 3, "path": "x"}]})", "--file steps[0].name must be a string"},
      {R"({"steps": [{"name": "a"}, {"path": ["x"]}]})", "--file steps[1].path must be a string"},
      {R"({"steps": [{"path": "x", "params": [1]}]})", "--file steps[0].params must be a JSON object"},
      {R"({"steps": "x"})", "--file steps must be a list of step objects"},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(spec);
    // The cases share one file, so each must replace the text of the one before.
    std::ofstream(tmp_ / "bad.json", std::ios::trunc) << spec;
    auto steps = readBatchSpec((tmp_ / "bad.json").string());
    ASSERT_FALSE(steps.has_value());
    ASSERT_NE(steps.error().Find(), nullptr);
    EXPECT_EQ(steps.error().Find()->Reason, "invalid_parameter_value");
    EXPECT_EQ(steps.error().Find()->Message, want);
    EXPECT_EQ(errors::ExitCode(steps.error()), 30);
  }
  std::ofstream(tmp_ / "nulls.json", std::ios::trunc)
      << R"({"steps": [null, {"name": null, "path": "p", "params": null, "extra": 1}]})";
  // An explicit null counts as absent for a step, its name and its parameters, unlike a value of
  // the wrong type, which is refused.
  auto steps = readBatchSpec((tmp_ / "nulls.json").string());
  ASSERT_TRUE(steps.has_value()) << steps.error().Text();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].Path, "p");
  EXPECT_FALSE((*steps)[1].Params.has_value());
}

TEST(BatchResultJSON, Bytes) {
  BatchResult result;
  // The summary is total, succeeded, failed, and is encoded as given: the total of 3 stands
  // although only two results follow.
  result.Summary = {3, 1, 2};
  result.Results = {{"a", "x.a", true, JV{{"data", 1}}}, {"b", "x.b", false, {}}};
  // Values are matched to the fields of BatchStepFailure by position, so a field added in the
  // middle would shift them. The three rows cover a bare reason, a retryable error and a write of
  // unknown outcome with its claim.
  result.Failed = {{"b", "x.b", "boom", "", false, "", "", {}},
                   {"c", "x.c", "slow", "mcp_rate_limited", true, "", "", {}},
                   {"d", "x.d", "lost", "remote_write_outcome_unknown", false, "Check first.", "/c/w.claim", {}}};
  // Compared as exact text, because here the order of the keys matters too. Empty strings, a false
  // retryable mark and unset values leave no key behind.
  EXPECT_EQ(jsonstrict::Encode(batchResultJSON(result)),
            R"({"summary":{"total":3,"succeeded":1,"failed":2},"results":[{"name":"a","path":"x.a","success":tr)"
            R"(ue,"output":{"data":1}},{"name":"b","path":"x.b","success":false}],"failed":[{"name":"b","path":"x.b","r)"
            R"(eason":"boom"},{"name":"c","path":"x.c","reason":"slow","error_reason":"mcp_rate_limited","retryable":true},)"
            R"({"name":"d","path":"x.d","reason":"lost","error_reason":"remote_write_outcome_unknown","next_action":"Chec)"
            R"(k first.","claim_path":"/c/w.claim"}]})");
  // An empty result keeps `results` as an empty list but drops `failed`; asked for on its own, the
  // empty failure list is null.
  EXPECT_EQ(jsonstrict::Encode(batchResultJSON(BatchResult{})), R"({"summary":{"total":0,"succeeded":0,"failed":0},"results":[]})");
  EXPECT_EQ(jsonstrict::Encode(batchFailuresOrNull({})), "null");
}

}  // namespace sellbox::app::batch_cmd_test
