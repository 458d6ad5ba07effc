// Pins the runtime runner: account and trace injection only where the schema asks, a claimed write sent once
// under its ticket, local answers (deprecated tool, exhausted message window), endpoint and token failures,
// async submit, resume and wait. The Runner fixture serves a shop product through FakeHTTP in a temp dir.
#include "executor/runtime_runner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "asynctask/state.hpp"
#include "executor/runner_fake_test.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "writeclaim/test_support.hpp"

namespace sellbox::executor {
namespace {

using testing::FakeHTTP;
using testing::Json;
using testing::rpcText;
namespace fs = std::filesystem;

ir::Property prop(std::string type) {
  ir::Property p;
  p.Type = std::move(type);
  return p;
}

class Runner : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"runner-test"};

 protected:
  void SetUp() override {
    ::unsetenv("SELLBOX_FORCE_CHAT_TOKEN");
    dir_ = (tempDir_.path() / "runner").string();  // made by the runner
    product_.ID = "shop";
    product_.Endpoint = "https://tools.example/mcp";
    ir::Tool echo;
    echo.RPCName = "get_report";
    echo.CLIName = "get-report";
    echo.InputSchema = ir::Schema{"object", {{"q", prop("string")}, {"selfZelId", prop("integer")}}, {}};
    ir::Tool submit;
    submit.RPCName = "create_report_task";
    submit.CLIName = "create_report_task";
    submit.Async = ir::AsyncSpec{"data.taskId", "get-task", "taskId", "data.status", {"done"}, {"failed"}, "", ""};
    ir::Tool poll;
    poll.RPCName = "get_task";
    poll.CLIName = "get-task";
    product_.Tools = {echo, submit, poll};
    settings_.DefaultClient = testing::clientFor(http_);
    settings_.AuthToken = "static-token";
    settings_.Stderr = &err_;
    settings_.PollClock = {[this] { return now_; },
                           [this](const ctx::Context&, std::chrono::nanoseconds d) {
                             now_ += d;
                             return true;
                           }};
  }
  void TearDown() override { ::unsetenv("SELLBOX_FORCE_CHAT_TOKEN"); }

  Invocation inv(std::size_t tool, Json params = Json::object()) {
    Invocation i;
    i.Product = product_;
    i.Tool = product_.Tools[tool];
    i.Params = std::move(params);
    i.Async.StateDir = dir_;
    return i;
  }
  RunResult run(Invocation i) { return RuntimeRunner(settings_).Run({}, std::move(i)); }

  // The submit tool answers a task id; the poll tool walks `statuses`.
  void scriptAsync(std::vector<std::string> statuses) {
    http_->byTool["create_report_task"] = [](const FakeHTTP::Call&) {
      return rpcText(R"({"data":{"taskId":98765432109876543210}})");
    };
    http_->byTool["get_task"] = [this, statuses](const FakeHTTP::Call& c) {
      EXPECT_EQ((*c.body)["params"]["arguments"].dump(), R"({"taskId":"98765432109876543210"})");
      std::string s = statuses[std::min(polls_++, statuses.size() - 1)];
      return rpcText(Json{{"data", {{"status", s}, {"result", "report-" + s}}}}.dump());
    };
  }

  std::shared_ptr<FakeHTTP> http_ = std::make_shared<FakeHTTP>();
  ir::Product product_;
  RuntimeRunnerSettings settings_;
  std::ostringstream err_;
  std::chrono::steady_clock::time_point now_{};
  std::size_t polls_ = 0;
  std::string dir_;
};

TEST_F(Runner, LiveCallInjectsAccountAndTrace) {
  settings_.ZelID = 7;
  settings_.ZelIDs = [](const ctx::Context&) { return std::int64_t{4242}; };
  settings_.EndpointTokens = [](const ctx::Context&, std::string_view endpoint) -> std::expected<std::string, errors::Error> {
    EXPECT_EQ(endpoint, "https://tools.example/mcp");
    return "resolved-token";
  };
  auto base = std::make_shared<transport::Client>(*testing::clientFor(http_));
  base->Trace = std::make_shared<transport::TraceContext>();
  settings_.DefaultClient = base;
  ::setenv("SELLBOX_FORCE_CHAT_TOKEN", "forced", 1);
  http_->byTool["get_report"] = [](const FakeHTTP::Call&) { return rpcText(R"({"rows":[1]})"); };

  auto r = run(inv(0, Json{{"q", "x"}, {"chatToken", "mine"}}));
  ASSERT_TRUE(r.has_value()) << r.error().Error.Text();
  const auto& call = http_->calls.at(0);
  // The account id goes only where the schema asks for it; the forced chat
  // token goes nowhere the schema does not take one.
  EXPECT_EQ((*call.body)["params"]["arguments"].dump(), R"({"q":"x","chatToken":"mine","selfZelId":4242})");
  EXPECT_EQ(transport::HeaderValue(call.request.headers, "Authorization"), "Bearer resolved-token");
  EXPECT_TRUE(transport::HeaderValue(call.request.headers, "X-Cli-Execution-Id").starts_with("exec-"));
  EXPECT_EQ(transport::HeaderValue(call.request.headers, "X-Cli-Zel-Id"), "4242");
  EXPECT_EQ(base->Trace->ExecutionID, "");  // the shared trace is never changed
  EXPECT_EQ(r->Diagnostics.Mode, "live");
  EXPECT_EQ(r->Invocation.Params->at("selfZelId"), 4242);
  EXPECT_EQ((**r->OutputPayload()).dump(), R"({"rows":[1]})");
  EXPECT_TRUE(err_.str().empty());

  // A tool that declares chatToken gets the forced one, replacing the caller's;
  // a caller's selfZelId is kept.
  product_.Tools[0].InputSchema->Properties["chatToken"] = prop("string");
  r = run(inv(0, Json{{"chatToken", "mine"}, {"selfZelId", 1}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*http_->calls.at(1).body)["params"]["arguments"].dump(), R"({"chatToken":"forced","selfZelId":1})");
}

// A claimed write leaves once, with the bytes its ticket was claimed for;
// the same call as a read is tried again after a failure.
TEST_F(Runner, AClaimedWriteIsSentOnceAndOnlyByTheTicketOfItsRequest) {
  int answered = 0;
  http_->byTool["get_report"] = [&](const FakeHTTP::Call&) -> std::expected<transport::HTTPResponse, errors::Error> {
    ++answered;
    return transport::HTTPResponse{503, {}, "busy", ""};
  };
  RuntimeRunner runner(settings_);
  const Invocation call = inv(0, Json{{"q", "x"}});
  const auto ticketOf = [&](const Json& args) {
    Request request = runner.RequestOf({}, call);
    request.Arguments = args;
    return writeclaim::testing::ClaimedForTest(OutgoingOf(call.Tool, request, writeclaim::NameRequest("get_report", args)));
  };

  auto other = runner.RunWrite({}, call, ticketOf(Json{{"q", "y"}}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Error.Find()->Category, errors::Category::Internal);
  EXPECT_TRUE(http_->calls.empty());

  auto write = runner.RunWrite({}, call, ticketOf(*runner.RequestOf({}, call).Arguments));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(answered, 1);
  EXPECT_EQ((*http_->calls.at(0).body)["params"]["arguments"].dump(), R"({"q":"x"})");

  ASSERT_FALSE(runner.Run({}, call).has_value());
  EXPECT_GT(answered, 2);
}

// A runner with no send of its own for a claimed write refuses it, naming
// itself, rather than run it as a read.
TEST(RunnerWithoutAWriteSend, RefusesAClaimedWriteAndSendsNothing) {
  struct ReadsOnly final : executor::Runner {
    int runs = 0;
    RunResult Run(const ctx::Context&, Invocation invocation) override {
      ++runs;
      return ResultFor(invocation);
    }
  } runner;
  Invocation call;
  call.Product.ID = "ulvo";
  call.Tool.RPCName = "send_msg";
  call.Tool.CLIName = "send-msg";
  auto refused = runner.RunWrite({}, call, writeclaim::testing::ClaimedForTest("send_msg", Json::object()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Error.Find()->Category, errors::Category::Internal);
  EXPECT_NE(refused.error().Error.Text().find("ReadsOnly"), std::string::npos) << refused.error().Error.Text();
  EXPECT_NE(refused.error().Error.Text().find("nothing was sent"), std::string::npos);
  EXPECT_EQ(runner.runs, 0);
}

TEST_F(Runner, LocalAnswersWithoutACall) {
  ::setenv("SELLBOX_FORCE_CHAT_TOKEN", "forced", 1);
  product_.Tools[0].InputSchema->Properties["chatToken"] = prop("string");
  product_.Endpoint = "";
  Invocation dry = inv(0, Json{{"q", "x"}});
  dry.DryRun = true;
  auto r = run(dry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Preview->dump(),
            R"({"dry_run":true,"endpoint":"","route_domain":"shop","tool":"get-report","rpc_name":"get_report",)"
            R"("path":"shop.get-report","command":"sellbox shop get-report","source_kind":"dynamic","params":{"q":"x"}})");
  EXPECT_EQ(r->Diagnostics.Mode, "dry_run");

  // A deprecated tool answers locally even for a dry run.
  product_.ID = "veltrix__ulvo-im-server";
  product_.Tools[0].RPCName = "query_conversation_msg";
  dry = inv(0);
  dry.DryRun = true;
  r = run(dry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Payload->dump(), R"({"messages":[],"hasMore":false})");
  EXPECT_EQ(r->RemoteMeta->at("reason"), "tool_deprecated");
  EXPECT_EQ(r->Diagnostics.SourceKind, "sellbox-policy");
  EXPECT_TRUE(r->Diagnostics.Paginated);

  // Exhausted message window: no call either.
  product_.ID = "shop";
  product_.Endpoint = "https://tools.example/mcp";
  std::int64_t old = (std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()) -
                      std::chrono::hours(24 * 40))
                         .count();
  r = run(inv(0, Json{{"conversationId", "c1"}, {"limitTimeStamp", old}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RemoteMeta->at("messageWindow").at("reason"), "history_window_exhausted");
  EXPECT_EQ(r->Diagnostics.Reason, "history_window_exhausted");
  EXPECT_TRUE(http_->calls.empty());

  // Clamped window on a successful call: the notice rides along.
  http_->byTool["query_conversation_msg"] = [](const FakeHTTP::Call&) { return rpcText("{}"); };
  r = run(inv(0, Json{{"conversationId", "c1"}, {"limitTimeStamp", old}, {"forward", true}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RemoteMeta->at("messageWindow").at("nextAction"), "continue");
  EXPECT_GT((*http_->calls.at(0).body)["params"]["arguments"]["limitTimeStamp"].get<std::int64_t>(), old);
}

TEST_F(Runner, EndpointAndTokenFailures) {
  product_.Endpoint = "";
  auto r = run(inv(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Reason, "missing_endpoint");
  EXPECT_EQ(r.error().Error.Find()->Category, errors::Category::Discovery);
  EXPECT_EQ(errors::ExitCode(r.error().Error), 50);

  product_.Endpoint = "   ";  // not missing: the transport refuses it
  r = run(inv(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Find()->Reason, "transport_error");

  product_.Endpoint = "https://tools.example/mcp";
  errors::Error denied = errors::New("keychain locked");
  settings_.Tokens = [&](const ctx::Context&) -> std::expected<std::string, errors::Error> {
    return std::unexpected(denied);
  };
  r = run(inv(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Error.SameValue(denied));
  EXPECT_TRUE(http_->calls.empty());
}

TEST_F(Runner, AsyncSubmitStoresTheBatchAndResumes) {
  scriptAsync({"running", "done"});
  Invocation submit = inv(1, Json{{"name", "r"}, {"accessToken", "secret"}});
  submit.Async.Mode = AsyncMode::Submit;
  auto r = run(submit);
  ASSERT_TRUE(r.has_value()) << r.error().Error.Text();
  ASSERT_TRUE(r->Execution.has_value());
  EXPECT_EQ(r->Execution->State, "submitted");
  EXPECT_EQ(r->Execution->TaskID, "98765432109876543210");
  const std::string batch = r->Execution->BatchID;
  EXPECT_TRUE(batch.starts_with("create-report-task-")) << batch;
  EXPECT_EQ(err_.str(), "Submitted. task_id=98765432109876543210 batch_id=" + batch +
                            "\nResume polling with: sellbox task wait " + batch + "\n");
  EXPECT_EQ(polls_, 0u);

  // A later process resumes from the file.
  auto state = asynctask::LoadBatchState(dir_, batch);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Items[0].Input->at("accessToken"), "[REDACTED]");
  RuntimeRunner runner(settings_);
  asynctask::PollFunc poll = [&](const ctx::Context& c, const std::string& id) -> std::expected<Json, errors::Error> {
    Invocation p = inv(2, Json{{"taskId", id}});
    auto got = runner.Run(c, p);
    if (!got) return std::unexpected(got.error().Error);
    return **got->AsyncResolvePayload();
  };
  ASSERT_TRUE(asynctask::PollUntilTerminal({}, *state, poll, std::chrono::seconds(1), {}, nullptr, settings_.PollClock));
  EXPECT_EQ(asynctask::LoadBatchState(dir_, batch)->Items[0].Status, "success");
}

TEST_F(Runner, AsyncWaitReturnsTheFinalPayload) {
  scriptAsync({"queued", "running", "done"});
  auto r = run(inv(1));
  ASSERT_TRUE(r.has_value()) << r.error().Error.Text();
  EXPECT_FALSE(r->Execution.has_value());
  EXPECT_EQ((**r->OutputPayload()).dump(), R"({"data":{"status":"done","result":"report-done"}})");
  EXPECT_EQ(polls_, 4u);  // three passes, then the final fetch
  std::string out = err_.str();
  EXPECT_NE(out.find(" batch_id=create-report-task-"), std::string::npos);
  EXPECT_NE(out.find(" \u2014 polling...\n"), std::string::npos);
  EXPECT_NE(out.find(R"("pending":1,"elapsed":"00:00","final":false})"), std::string::npos);
  EXPECT_NE(out.find(R"("succeeded":1,"failed":0,"pending":0,"elapsed":"00:10","final":true})"), std::string::npos);
}

TEST_F(Runner, AsyncWaitFailures) {
  scriptAsync({"failed"});
  auto r = run(inv(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(asynctask::IsTasksFailed(r.error().Error));
  EXPECT_EQ((**r.error().Partial.OutputPayload()).at("data").at("status"), "failed");
  EXPECT_EQ(err_.str().find("Polling stopped"), std::string::npos);

  scriptAsync({"running"});
  Invocation slow = inv(1);
  slow.Async.WaitTimeout = std::chrono::seconds(3);
  slow.Async.PollInterval = std::chrono::seconds(2);
  r = run(slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Error.Text().starts_with("poll timeout after 3s; batch_id=")) << r.error().Error.Text();
  EXPECT_NE(err_.str().find("Polling stopped. Resume with: sellbox task wait create-report-task-"), std::string::npos);

  product_.Tools.pop_back();  // the poll tool is gone
  polls_ = 0;
  r = run(inv(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Error.Text(),
            "poll tool \"get-task\" declared in async metadata but not found in product \"shop\"");
  EXPECT_EQ(polls_, 0u);
  EXPECT_EQ(asynctask::ListBatches(dir_)->size(), 3u);  // the submit was still recorded
}

TEST_F(Runner, AsyncReplyWithoutTaskIDIsAPlainResult) {
  http_->byTool["create_report_task"] = [](const FakeHTTP::Call&) { return rpcText(R"({"data":{}})"); };
  Invocation submit = inv(1);
  submit.Async.Mode = AsyncMode::Submit;
  auto r = run(submit);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Execution.has_value());
  EXPECT_TRUE(err_.str().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace sellbox::executor
