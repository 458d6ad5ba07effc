// Pins the production source runtime: the exact bytes of a tool's answer kept, refusals made before any call, a
// checkpointed selection that must still match, polls and async submissions, and one catalog load shared by
// concurrent first calls, a failed load cached. SasinvtTest builds an invoker over a hand-made tool catalog whose
// loader counts loads; SasinvtRunner answers each call with the next scripted bytes and records what it was sent.
#include "storeengine/sources/source_invoker.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "storeengine/sources/source_request.hpp"
#include "executor/runner.hpp"
#include "jsonstrict/json.hpp"
#include "storeengine/test_support.hpp"

namespace sellbox::storeengine {
namespace {

using Json = nlohmann::ordered_json;

ir::Property sasinvtProperty(const std::string& type) {
  ir::Property property;
  property.Type = type;
  return property;
}

// The two paths fit answers shaped like {"data":{"taskId":"ab-1","status":"done"}}; the scripted
// answers in the tests below rely on that shape.
ir::AsyncSpec sasinvtAsync(const std::string& pollTool) {
  ir::AsyncSpec spec;
  spec.TaskIDPath = "data.taskId";
  spec.PollTool = pollTool;
  spec.PollIDParam = "taskId";
  spec.StatusPath = "data.status";
  spec.SuccessStates = {"done"};
  spec.FailureStates = {"failed"};
  return spec;
}

// The RPC name is derived from the CLI name, so "orders" becomes "orders_rpc". Every listed
// property is a string and none is marked as required.
ir::Tool sasinvtTool(const std::string& cli, std::vector<std::string> props) {
  ir::Tool tool;
  tool.CLIName = cli;
  tool.RPCName = cli + "_rpc";
  ir::Schema schema;
  schema.Type = "object";
  for (const auto& p : props) schema.Properties[p] = sasinvtProperty("string");
  tool.InputSchema = schema;
  return tool;
}

// The product has an ID but no command, so its tools are reached as "ulvo.orders" and so on. Tests
// pick tools by index, with orders at 0 and shop-summary at 1, so new tools belong at the end.
ir::Catalog sasinvtCatalog() {
  ir::Product product;
  product.ID = "ulvo";
  auto report = sasinvtTool("report-task", {"region"});
  report.Async = sasinvtAsync("task-status");
  auto orphan = sasinvtTool("orphan-task", {});
  // No tool here is named "gone", so a submission to this tool cannot be given a poll path.
  orphan.Async = sasinvtAsync("gone");
  auto overridden = sasinvtTool("list-flagged", {});
  // Nothing in the name list-flagged suggests a change of state; the override alone has to make it
  // count as mutating. For delete-report it is the other way round: it carries no override.
  overridden.MutatingOverride = true;
  product.Tools = {sasinvtTool("orders", {"limit", "offset", "startDate", "endDate"}),
                   sasinvtTool("shop-summary", {"startDate"}),
                   report,
                   sasinvtTool("task-status", {"taskId", "extra"}),
                   orphan,
                   sasinvtTool("delete-report", {}),
                   overridden};
  ir::Catalog catalog;
  catalog.Products = {product};
  return catalog;
}

// Answers every call with the next scripted bytes and records what it was sent.
class SasinvtRunner : public executor::Runner {
 public:
  executor::RunResult Run(const ctx::Context&, executor::Invocation invocation) override {
    // Needed because the concurrency test calls this runner from four threads at once.
    std::lock_guard lock(mu);
    // Recorded before the answer is picked, so an empty `sent` proves that no call got this far.
    sent.push_back(invocation.Params ? *invocation.Params : Json());
    modes.push_back(invocation.Async.Mode);
    auto result = executor::ResultFor(invocation);
    // With no script left, the answer is a small valid JSON object, so tests that don't care about
    // the content need not set one.
    result.RawResponse = answers.empty() ? std::string(R"({"ok":true})") : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return result;
  }
  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<Json> sent;
  std::vector<executor::AsyncMode> modes;
};

class SasinvtTest : public ::testing::Test {
 protected:
  std::shared_ptr<LocalStoreAnalyticsCatalogSourceInvoker> make(ir::Catalog catalog = sasinvtCatalog()) {
    // The loader copies the catalog but reads loads, loadError and runner through the fixture when
    // it runs. An error set after make() still takes effect, provided it comes before the first
    // call.
    return std::make_shared<LocalStoreAnalyticsCatalogSourceInvoker>(
        [this, catalog](const ctx::Context&) -> std::expected<catalogrun::LoadedCatalog, errors::Error> {
          ++loads;
          if (loadError) return std::unexpected(loadError);
          return catalogrun::LoadedCatalog{catalog, runner};
        });
  }
  // The parameters are given as JSON text. The adapter name matters only for
  // "trade_orders_offset", which makes Invoke drop the date range.
  static LocalStoreAnalyticsSourceRequest request(std::vector<std::string> paths, const std::string& params = "{}",
                                                  const std::string& adapter = "shop") {
    LocalStoreAnalyticsSourceRequest req;
    req.Adapter.Name = adapter;
    req.Adapter.CandidatePaths = std::move(paths);
    req.Params = Json::parse(params);
    return req;
  }
  std::shared_ptr<SasinvtRunner> runner = std::make_shared<SasinvtRunner>();
  std::atomic<int> loads{0};
  errors::Error loadError;
  ctx::Context context = ctx::Context::Background();
};

// Covers the whole path of a plain page. The first candidate is absent, so the second must be
// chosen, and the same invoker then serves another adapter.
TEST_F(SasinvtTest, TradeFirstPageDropsDatesOnSecondCandidateAndKeepsExactBytes) {
  auto invoker = make();
  auto req = request({"ulvo.absent", "ulvo.orders"},
                     R"({"startDate":"2026-01-01","endDate":"2026-01-31","limit":50})", "trade_orders_offset");
  // Snapshot for the later check that Invoke removed the dates from its own copy and not from the
  // request.
  const Json before = *req.Params;
  // The odd spacing and the final newline would be lost if the answer were decoded and encoded
  // again. The total has 23 digits, more than a 64-bit integer or a double can hold exactly.
  runner->answers = {"{\"total\": 12345678901234567890123 ,\"rows\":[]}\n"};
  auto page = invoker->Invoke(context, req);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  ASSERT_EQ(runner->sent.size(), 1U);
  EXPECT_EQ(runner->sent[0], Json::parse(R"({"limit":50})"));
  EXPECT_EQ(runner->modes[0], executor::AsyncMode::Submit);
  EXPECT_EQ(*req.Params, before);
  EXPECT_EQ(page->CommandPath, "ulvo.orders");
  EXPECT_EQ(*page->Raw, "{\"total\": 12345678901234567890123 ,\"rows\":[]}\n");
  // The decoded form must keep every digit as well, not just the raw bytes.
  EXPECT_EQ(jsonstrict::NumberText(page->Payload->at("total")), "12345678901234567890123");
  // Recomputed from a fresh catalog, which shows that the fingerprint depends on the command's
  // content and not on one particular invoker.
  EXPECT_EQ(page->SchemaHash, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", sasinvtCatalog().Products[0].Tools[0]));
  EXPECT_EQ(page->SchemaHash.size(), 64U);
  EXPECT_FALSE(page->Task.has_value());
  // Other adapters keep their dates.
  ASSERT_TRUE(invoker->Invoke(context, request({"ulvo.shop-summary"}, R"({"startDate":"2026-01-01"})")));
  EXPECT_EQ(runner->sent[1], Json::parse(R"({"startDate":"2026-01-01"})"));
  // Two calls for two different commands still share a single load.
  EXPECT_EQ(loads, 1);
}

// Goes through the refusals for mutating tools, missing commands and unknown parameters, and
// checks the reason of each.
TEST_F(SasinvtTest, RefusalsHappenBeforeAnyCall) {
  struct Case {
    std::vector<std::string> paths;
    std::string params;
    std::string why;
    std::string message;
  };
  // The override and the name of a tool are tried separately as grounds for a refusal. An empty
  // candidate list gets the same error as unknown paths, only with nothing after the colon.
  const std::vector<Case> cases = {
      {{"ulvo.delete-report"}, "{}", "source_contract_invalid/source_not_read_only",
       R"(local store analytics source "ulvo.delete-report" is mutating)"},
      {{"ulvo.list-flagged"}, "{}", "source_contract_invalid/source_not_read_only",
       R"(local store analytics source "ulvo.list-flagged" is mutating)"},
      {{"ulvo.nope", "ulvo.gone"}, "{}", "source_contract_unavailable/source_command_missing",
       "none of the frozen source command candidates are present: ulvo.nope, ulvo.gone"},
      {{}, "{}", "source_contract_unavailable/source_command_missing",
       "none of the frozen source command candidates are present: "},
      {{"ulvo.shop-summary"}, R"({"unknownParam":1})", "source_contract_invalid/source_params_not_in_schema", ""},
  };
  auto invoker = make();
  for (const auto& c : cases) {
    auto page = invoker->Invoke(context, request(c.paths, c.params));
    ASSERT_FALSE(page.has_value()) << c.why;
    EXPECT_EQ(storetest::ReasonPath(page.error()), c.why);
    // An empty expected message means that the text is not compared, only the reason and the exit
    // code.
    if (!c.message.empty()) {
      EXPECT_EQ(page.error().Find()->Message, c.message);
    }
    EXPECT_EQ(errors::ExitCode(page.error()), 30) << c.why;
  }
  // Checked once after the loop, since one runner serves all cases: a single call from any of them
  // would show up here.
  EXPECT_TRUE(runner->sent.empty());
}

// Runs one unchanged command against three remembered selections, to show that path and hash are
// each compared.
TEST_F(SasinvtTest, CheckpointedSelectionMustStillMatch) {
  auto invoker = make();
  const auto tool = sasinvtCatalog().Products[0].Tools[1];
  const std::string hash = *hashLocalStoreAnalyticsSourceSchema("ulvo.shop-summary", tool);
  std::string upper = hash;
  // The cast to unsigned char is required because toupper has undefined behaviour for negative
  // char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    LocalStoreAnalyticsSourceSelection selection;
    bool ok;
  };
  // The uppercase hash must pass, since letter case is ignored. A wrong hash under the right path
  // and a wrong path with the right hash must each be refused.
  const std::vector<Case> cases = {
      {{"ulvo.shop-summary", upper}, true},
      {{"ulvo.shop-summary", std::string(64, '0')}, false},
      {{"ulvo.orders", hash}, false},
  };
  for (const auto& c : cases) {
    auto req = request({"ulvo.shop-summary"});
    req.ExpectedSelection = c.selection;
    auto page = invoker->Invoke(context, req);
    EXPECT_EQ(page.has_value(), c.ok) << c.selection.CommandPath << " " << c.selection.SchemaHash;
    if (!page) {
      EXPECT_EQ(storetest::ReasonPath(page.error()), "source_contract_invalid/source_selection_drift");
      // The message names the command found now, not the remembered one, so it reads the same for
      // both refusals.
      EXPECT_EQ(page.error().Find()->Message,
                R"(source adapter selection changed after checkpoint: got "ulvo.shop-summary")");
      EXPECT_EQ(page.error().Find()->Hint,
                "Refresh the collection with a new run after reviewing the changed source schema.");
    }
  }
  // Only the accepted case may reach the runner; the two refusals must stop before it.
  EXPECT_EQ(runner->sent.size(), 1U);
}

TEST_F(SasinvtTest, PollSendsTaskIdOnlyWithoutOwnParamsAndReadsStatus) {
  auto invoker = make();
  LocalStoreAnalyticsSourceTask poll{.Status = "",
                                     .SuccessStates = {"done"},
                                     .TaskID = "t-9",
                                     .PollPath = "ulvo.task-status",
                                     .PollIDParam = "taskId",
                                     .StatusPath = "data.status",
                                     .FailureStates = {"failed"}};
  // The path and the limit given here must both be ignored once a poll is attached, so neither may
  // appear in what is sent.
  auto req = request({"ulvo.orders"}, R"({"limit":5})");
  req.Poll = poll;
  // Used up in order: the first poll sees "running", the second "done".
  runner->answers = {R"({"data":{"status":"running"}})", R"({"data":{"status":"done"}})"};
  auto first = invoker->Invoke(context, req);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(runner->sent[0], Json::parse(R"({"taskId":"t-9"})"));
  EXPECT_EQ(first->CommandPath, "ulvo.task-status");
  ASSERT_TRUE(first->Task.has_value());
  EXPECT_EQ(first->Task->Status, "running");
  EXPECT_EQ(first->Task->TaskID, "t-9");
  EXPECT_EQ(first->Task->PollPath, "ulvo.task-status");
  // The poll settings must come back in the page's task, not just the new status.
  EXPECT_EQ(first->Task->FailureStates, std::vector<std::string>{"failed"});

  // Now the poll has parameters of its own. They are sent as they stand, and the task ID is not
  // added to them.
  req.Poll->PollParams = Json::parse(R"({"extra":"x"})");
  auto second = invoker->Invoke(context, req);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(runner->sent[1], Json::parse(R"({"extra":"x"})"));
  EXPECT_EQ(second->Task->Status, "done");
}

// Submits to async tools and checks either the task on the page or the reason why there is none.
TEST_F(SasinvtTest, AsyncSubmissionDeclaresItsTask) {
  struct Case {
    std::string path;
    std::string answer;
    std::string taskID;  // empty: refused with `why`
    std::string why;
  };
  // The ID comes once as a number and once as a string, and both must end up as text. The orphan
  // answer does contain an ID, so its refusal can only come from the search for the poll command.
  const std::vector<Case> cases = {
      {"ulvo.report-task", R"({"data":{"taskId":4711}})", "4711", ""},
      {"ulvo.report-task", R"({"data":{"taskId":"ab-1"}})", "ab-1", ""},
      {"ulvo.report-task", R"({"data":{}})", "", "source_contract_invalid/async_task_id_missing"},
      {"ulvo.orphan-task", R"({"data":{"taskId":"x"}})", "", "source_contract_invalid/async_poll_command_missing"},
  };
  auto invoker = make();
  for (const auto& c : cases) {
    // Assigning a new list drops anything left from the case before, so each call gets exactly its
    // own answer.
    runner->answers = {c.answer};
    auto page = invoker->Invoke(context, request({c.path}));
    if (c.taskID.empty()) {
      ASSERT_FALSE(page.has_value()) << c.answer;
      EXPECT_EQ(storetest::ReasonPath(page.error()), c.why);
      continue;
    }
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    ASSERT_TRUE(page->Task.has_value());
    EXPECT_EQ(page->Task->TaskID, c.taskID);
    EXPECT_EQ(page->Task->Status, "");
    // The tool declares just "task-status"; the page must carry the full path, which a later poll
    // can look up in the catalog.
    EXPECT_EQ(page->Task->PollPath, "ulvo.task-status");
    EXPECT_EQ(page->Task->PollIDParam, "taskId");
    EXPECT_EQ(page->Task->StatusPath, "data.status");
    EXPECT_EQ(page->Task->SuccessStates, std::vector<std::string>{"done"});
    EXPECT_FALSE(page->Task->PollParams.has_value());
  }
}

TEST_F(SasinvtTest, FailedLoadIsCachedAndBadAnswersGiveNoPage) {
  loadError = errors::New("catalog offline");
  auto failing = make();
  // The second round must get the same error from the cache. The count of one load below proves
  // that the loader was not asked again.
  for (int i = 0; i < 2; ++i) {
    auto page = failing->Invoke(context, request({"ulvo.orders"}));
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().Text(), "catalog offline");
  }
  EXPECT_EQ(loads, 1);

  loadError = {};
  // A new invoker is needed: clearing the error does not revive the first one, which keeps its
  // failed load.
  auto invoker = make();
  // Plain text, two JSON values in a row and an empty answer must each fail to decode. The empty
  // string is still a scripted entry, so the runner returns it rather than its default object.
  for (const std::string answer : {"not json", R"({"a":1} {"b":2})", ""}) {
    runner->answers = {answer};
    auto page = invoker->Invoke(context, request({"ulvo.orders"}));
    ASSERT_FALSE(page.has_value()) << answer;
    EXPECT_EQ(errors::ExitCode(page.error()), 30) << answer;
  }
}

TEST_F(SasinvtTest, ConcurrentFirstCallsLoadOnce) {
  auto invoker = make();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // All four threads use an invoker that has not loaded yet, so they compete for the first load.
  // Successes are counted in an atomic and compared only after every thread has joined.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (invoker->Invoke(context, request({"ulvo.orders"}))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  // Asking for the load directly afterwards must return the stored outcome, with the same catalog
  // content and the very same runner object, and must not raise the load count.
  auto loaded = invoker->load(context);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->catalog, sasinvtCatalog());
  EXPECT_EQ(loaded->runner, runner);
  EXPECT_EQ(loads, 1);
}

TEST(SasinvtFunctions, MissingInvokerAndSiblingPaths) {
  // An empty request is enough, because a null invoker is refused before the request is read.
  auto err = invokeLocalStoreAnalyticsSource(nullptr, ctx::Context::Background(), {});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(storetest::ReasonPath(err.error()), "source_runtime_unavailable/source_invoker_unavailable");
  EXPECT_EQ(err.error().Find()->Message, "source invoker is not configured");
  EXPECT_EQ(err.error().Find()->Actions,
            std::vector<std::string>{
                "Keep the persisted partial manifest and resume after a verified source runtime is available."});
  EXPECT_EQ(errors::ExitCode(err.error()), 30);

  ir::Product product;
  product.ID = "ulvo";
  // With a command set, it replaces the ID at the front of the path, so this tool's path starts
  // with "shop" and not with "ulvo".
  product.Command = "shop";
  ir::Tool status;
  status.CLIName = "status";
  status.RPCName = "task_status";
  status.Group = "task";
  product.Tools = {status};
  // The CLI name, the RPC name and the full path must all lead to the same full path.
  for (const std::string name : {"status", "task_status", "shop.task.status"}) {
    auto path = localStoreAnalyticsSiblingCommandPath(name, product);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_EQ(*path, "shop.task.status");
  }
  // Spelled with the product ID, which is not part of the path while a command is set, so it
  // matches none of the three forms.
  auto missing = localStoreAnalyticsSiblingCommandPath("ulvo.task.status", product);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Message, R"(async poll command "ulvo.task.status" is missing from the source product)");
}

// Each variant below changes just one of the three hashed inputs, so a hash that left one of them
// out would fail exactly one kind of comparison.
TEST(SasinvtFunctions, SchemaFingerprintFollowsPathNameAndSchema) {
  auto tool = sasinvtTool("orders", {"limit"});
  const std::string base = *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", tool);
  // The same input must give the same hash again, or a stored selection could never match on a
  // later run.
  EXPECT_EQ(base, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", tool));
  auto renamed = tool;
  renamed.RPCName = "orders_v2";
  auto widened = tool;
  widened.InputSchema->Properties["offset"] = sasinvtProperty("integer");
  auto bare = tool;
  // Removes the schema altogether, the case that is hashed as null.
  bare.InputSchema.reset();
  EXPECT_NE(base, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders2", tool));
  EXPECT_NE(base, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", renamed));
  EXPECT_NE(base, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", widened));
  EXPECT_NE(base, *hashLocalStoreAnalyticsSourceSchema("ulvo.orders", bare));
}

}  // namespace
}  // namespace sellbox::storeengine
