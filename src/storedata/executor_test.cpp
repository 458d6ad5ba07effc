#include "storedata/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"

namespace sellbox::storedata {
namespace {

using AbcoreExecJSON = jsonstrict::Value;

constexpr std::string_view kAbcoreExecRaw = R"({"data":{"rows":[1]}})";

// Answers each call with its "reply" parameter (or {"rows": [1]}), fails
// when asked to, and can hold calls until `waitFor` of them are in flight.
class AbcoreExecRunner final : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    executor::Result result = executor::ResultFor(invocation);
    const AbcoreExecJSON params = invocation.Params ? *invocation.Params : AbcoreExecJSON::object();
    {
      std::unique_lock lock(mu);
      seen.push_back(params.value("name", ""));
      ++inFlight;
      maxInFlight = std::max(maxInFlight, inFlight);
      if (inFlight >= waitFor) released = true;
      cv.notify_all();
      // Held until `waitFor` calls were in flight at once (bounded, so a
      // fault fails the test instead of hanging it).
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    }
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    if (params.contains("fail")) {
      return std::unexpected(executor::RunFailure{errors::New("upstream down"), result});
    }
    result.Payload = params.contains("reply") ? params["reply"] : AbcoreExecJSON{{"rows", AbcoreExecJSON::array({1})}};
    result.RawResponse = std::string(kAbcoreExecRaw);
    return result;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  int inFlight = 0;
  int maxInFlight = 0;
  int waitFor = 0;
  bool released = false;
};

ir::Catalog abcoreExecCatalog() {
  ir::Product product;
  product.ID = "ulvo";
  product.Command = "ulvo";
  product.DomainName = "Ulvo";
  ir::Tool read;
  read.CLIName = "list";
  read.RPCName = "member_list";
  read.Group = "member";
  ir::Schema schema;
  schema.Type = "object";
  schema.Properties["name"].Type = "string";
  schema.Properties["fail"].Type = "boolean";
  schema.Properties["reply"].Type = "object";
  read.InputSchema = schema;
  product.Tools.push_back(read);
  ir::Tool write = read;
  write.CLIName = "update";
  write.RPCName = "member_update";
  write.MutatingOverride = true;
  product.Tools.push_back(write);
  ir::Catalog catalog;
  catalog.Products.push_back(product);
  return catalog;
}

struct AbcoreExecFixture {
  ir::Catalog catalog = abcoreExecCatalog();
  std::shared_ptr<AbcoreExecRunner> runner = std::make_shared<AbcoreExecRunner>();
  std::shared_ptr<AnalysisBriefMetrics> metrics = std::make_shared<AnalysisBriefMetrics>();
  AnalysisBriefExecutor exec() const {
    AnalysisBriefExecutor e;
    e.cat = &catalog;
    e.runner = runner;
    e.metrics = metrics;
    return e;
  }
};

TEST(AbcoreExecutorTest, PayloadSuccessRules) {
  struct Case {
    const char* payload;
    bool ok;
  } cases[] = {
      {R"({"success": true, "data": {"rows": []}})", true},
      {R"({"data": [1]})", true},
      {R"({"success": "false"})", true},
      {R"({"success": true, "error": null})", false},
      {R"({"success": false})", false},
      {R"({"success": true, "data": {"success": false}})", false},
      {R"([1, 2])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysisBriefPayloadSucceeded(AbcoreExecJSON::parse(c.payload)), c.ok) << c.payload;
  }
}

TEST(AbcoreExecutorTest, ErrorTextNamesTheErrorOrCutsThePayload) {
  EXPECT_EQ(analysisBriefErrorText(AbcoreExecJSON::parse(R"({"error": "quota"})")), "quota");
  EXPECT_EQ(analysisBriefErrorText(AbcoreExecJSON::parse(R"({"data": {"error": 7}})")), "7");
  EXPECT_FALSE(analysisBriefErrorText(AbcoreExecJSON::parse(R"({"error": {}})")).empty());
  EXPECT_EQ(analysisBriefErrorText(AbcoreExecJSON::parse(R"([1,2])")), "[1,2]");
  EXPECT_EQ(analysisBriefErrorText(AbcoreExecJSON("text")), "\"text\"");
  const AbcoreExecJSON big = {{"success", false}, {"blob", std::string(5000, 'x')}};
  EXPECT_EQ(analysisBriefErrorText(big).size(), 1000u + std::string_view("…").size());
}

TEST(AbcoreExecutorTest, CallRecordsOneStepPerRunnerCall) {
  AbcoreExecFixture fx;
  const auto exec = fx.exec();

  auto ok = exec.call("ulvo.member.list", AbcoreExecJSON{{"name", "a"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)["data"]["rows"], AbcoreExecJSON::array({1}));

  auto rejected = exec.call("ulvo.member.list", AbcoreExecJSON{{"reply", {{"success", false}, {"error", "bad day"}}}});
  ASSERT_FALSE(rejected.has_value());
  // The service's refusal, as the answer reader names it.
  EXPECT_EQ(rejected.error().Text(), "[tools/call] bad day");
  EXPECT_EQ(errors::ExitCode(rejected.error()), 11);

  auto failed = exec.call("ulvo.member.list", AbcoreExecJSON{{"fail", true}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "upstream down");

  // Not in the catalog: the resolver's error, no step.
  EXPECT_FALSE(exec.call("ulvo.member.nothing", AbcoreExecJSON::object()).has_value());

  const auto snap = fx.metrics->snapshot();
  ASSERT_EQ(snap.steps.size(), 3u);
  EXPECT_EQ(snap.mcpCallCount, 3);
  const auto& first = snap.steps[0];
  EXPECT_EQ(first["path"], "ulvo.member.list");
  EXPECT_EQ(first["commandPath"], "ulvo.member.list");
  EXPECT_EQ(first["command"], "sellbox ulvo member list");
  EXPECT_EQ(first["product"], "Ulvo");
  EXPECT_EQ(first["tool"], "list");
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["rawResponseBytes"], static_cast<std::int64_t>(kAbcoreExecRaw.size()));
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(snap.steps[1]["success"], false);
  EXPECT_GT(snap.steps[1]["payloadBytes"].get<std::int64_t>(), 0);
  // A runner failure: labels from the resolved command, no bytes.
  const auto& third = snap.steps[2];
  EXPECT_EQ(third["success"], false);
  EXPECT_EQ(third["commandPath"], "ulvo.member.list");
  EXPECT_EQ(third["product"], "Ulvo");
  EXPECT_EQ(third["rawResponseBytes"], 0);
  EXPECT_EQ(third["responseBytes"], 0);
  EXPECT_EQ(third["payloadBytes"], 0);
  EXPECT_EQ(snap.mcpRawResponseBytes, 2 * static_cast<std::int64_t>(kAbcoreExecRaw.size()));

  // Without a metrics record calls still work and nothing is kept.
  auto uncounted = fx.exec();
  uncounted.metrics = nullptr;
  EXPECT_TRUE(uncounted.call("ulvo.member.list", AbcoreExecJSON::object()).has_value());
  EXPECT_EQ(snapshotAnalysisBriefMetrics(nullptr).mcpCallCount, 0);
  EXPECT_EQ(fx.metrics->snapshot().mcpCallCount, 3);
}

TEST(AbcoreExecutorTest, MutatingToolIsRefusedBeforeTheRunner) {
  AbcoreExecFixture fx;
  auto got = fx.exec().call("ulvo.member.update", AbcoreExecJSON{{"name", "x"}});
  ASSERT_FALSE(got.has_value());
  const auto* record = got.error().Find();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Reason, "invalid_parameter_value");
  EXPECT_EQ(record->Subreason, "mutating_command");
  EXPECT_EQ(record->Message, "analysis brief only supports read-only commands");
  EXPECT_EQ(record->Category, errors::Category::Validation);
  EXPECT_TRUE(fx.runner->seen.empty());
  EXPECT_EQ(fx.metrics->snapshot().mcpCallCount, 0);
}

AnalysisBriefSourceCalls abcoreExecTable(std::initializer_list<std::string> names) {
  AnalysisBriefSourceCalls calls;
  for (const auto& name : names) calls[name] = {"ulvo.member.list", AbcoreExecJSON{{"name", name}}};
  return calls;
}

TEST(AbcoreExecutorTest, ParallelAnswersEveryNameInOrderWithLimit) {
  AbcoreExecFixture fx;
  EXPECT_TRUE(fx.exec().callParallelWithLimit({}, 4).empty());

  auto calls = abcoreExecTable({"c", "a", "b"});
  calls["d_fails"] = {"ulvo.member.list", AbcoreExecJSON{{"name", "d_fails"}, {"fail", true}}};
  calls["e_missing"] = {"ulvo.member.gone", AbcoreExecJSON::object()};
  const auto results = fx.exec().callParallelWithLimit(calls, 1);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(fx.runner->seen, (std::vector<std::string>{"a", "b", "c", "d_fails"}));
  EXPECT_EQ(fx.runner->maxInFlight, 1);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_FALSE(results.at(name).err.has_value()) << name;
    EXPECT_TRUE(results.at(name).value.has_value()) << name;
  }
  EXPECT_TRUE(results.at("d_fails").err.has_value());
  EXPECT_FALSE(results.at("d_fails").value.has_value());
  EXPECT_TRUE(results.at("e_missing").err.has_value());
}

TEST(AbcoreExecutorTest, ParallelLimitZeroOrTooLargeRunsAllAtOnce) {
  for (int limit : {0, -3, 99}) {
    AbcoreExecFixture fx;
    fx.runner->waitFor = 4;
    const auto results = fx.exec().callParallelWithLimit(abcoreExecTable({"w", "x", "y", "z"}), limit);
    EXPECT_EQ(results.size(), 4u) << limit;
    EXPECT_EQ(fx.runner->maxInFlight, 4) << limit;
    EXPECT_EQ(fx.metrics->snapshot().steps.size(), 4u) << limit;
  }
  AbcoreExecFixture fx;
  EXPECT_EQ(fx.exec().callParallelWithLimit(abcoreExecTable({"p", "q", "r", "s", "t"}), 2).size(), 5u);
  EXPECT_LE(fx.runner->maxInFlight, 2);
}

}  // namespace
}  // namespace sellbox::storedata
