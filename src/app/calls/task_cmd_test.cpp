// Tests of the task command's attach, status, list and wait over async task batches kept as files in a scratch
// state directory. The catalog is loaded through a counted hook, so tests pin which subcommands never need it, and
// a scripted runner answers each poll with the next body given ("!" fails the call).
#include "app/calls/task_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/catalog/cache_test_env.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/root_test_support.hpp"
#include "asynctask/poller.hpp"
#include "asynctask/state.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using TaskTestJSON = nlohmann::ordered_json;
using TaskTestStrings = std::vector<std::string>;

// Answers every call with the next scripted body (the last repeats); a
// body of "!" fails the call.
executor::testing::ScriptedRunner::Answer taskTestBodies(std::vector<std::string> bodies) {
  return [bodies = std::move(bodies)](const executor::Invocation& inv, std::size_t call) -> executor::RunResult {
    const std::string& body = bodies[std::min(call, bodies.size() - 1)];
    if (body == "!") return executor::testing::failure(inv, errors::New("transport down"));
    return executor::testing::rawReply(inv, body);
  };
}

ir::Tool taskTestTool(std::string cli, std::string rpc) {
  ir::Tool t;
  t.CLIName = std::move(cli);
  t.RPCName = std::move(rpc);
  return t;
}

class TaskCommandTest : public cachetest::CacheEnvTest, protected frametest::RootRig {
 protected:
  void SetUp() override {
    CacheEnvTest::SetUp();
    stateDir_ = (tmp_ / "tasks").string();
    ir::Product p;
    p.ID = "orders";
    p.Command = "shop";
    p.Tools = {taskTestTool("create-report", "create_report"), taskTestTool("get-task", "get_task")};
    catalog_.Products.push_back(p);
    runner_ = std::make_shared<executor::testing::ScriptedRunner>();
  }

  errors::Error run(const TaskTestStrings& args) {
    cobracmd::Command& root = newRoot("auto", &flags_.Format);
    TaskCommandDeps deps;
    deps.stateDir = stateDir_;
    deps.loadCatalog = [this](const ctx::Context&) -> std::expected<LoadedCatalog, errors::Error> {
      ++catalogLoads_;
      return LoadedCatalog{catalog_, runner_};
    };
    root.AddCommand(newTaskCommand(nullptr, flags_, nullptr, deps));
    return runRoot(args);
  }

  std::string attach(const TaskTestStrings& extra = {}) {
    TaskTestStrings args = {"task", "attach", "--task-id", " T-1 ", "--poll-command", "shop.get-task",
                            "--poll-id-param", " taskId ", "--status-path", "data.status"};
    args.insert(args.end(), extra.begin(), extra.end());
    errors::Error err = run(args);
    EXPECT_FALSE(err) << err.Text();
    return TaskTestJSON::parse(out_.str())["data"]["batch_id"].get<std::string>();
  }

  asynctask::BatchState saveBatch(const std::string& id, const std::vector<std::string>& statuses) {
    ir::AsyncSpec spec;
    spec.PollTool = "get_task";  // the RPC name is found as well
    spec.PollIDParam = "taskId";
    spec.StatusPath = "state";
    spec.SuccessStates = {"ok"};
    spec.FailureStates = {"bad"};
    std::vector<TaskTestJSON> inputs(statuses.size(), TaskTestJSON::object());
    auto st = asynctask::NewBatchState(stateDir_, id, "orders", "create-report", inputs, spec);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      st.Items[i].Status = statuses[i];
      st.Items[i].TaskID = "t" + std::to_string(i);
    }
    EXPECT_TRUE(st.Save().has_value());
    return st;
  }

  std::string stateDir_;
  ir::Catalog catalog_;
  std::shared_ptr<executor::testing::ScriptedRunner> runner_;
  int catalogLoads_ = 0;
  GlobalFlags flags_;
};

TEST(TaskFindToolByRef, MatchesTrimmedCLIOrRPCNameInOrder) {
  ir::Product p;
  p.Tools = {taskTestTool("get-task", "fetch"), taskTestTool("fetch", "get_task"), taskTestTool("b", "get-task")};
  struct {
    std::string ref;
    int want;  // index, -1 none
  } cases[] = {{"", -1}, {"   ", -1}, {" get-task ", 0}, {"get_task", 1}, {"fetch", 0}, {"GET-TASK", -1}};
  for (const auto& c : cases) {
    auto found = findToolByRef(c.ref, p);
    if (c.want < 0) {
      EXPECT_FALSE(found) << c.ref;
    } else {
      ASSERT_TRUE(found) << c.ref;
      EXPECT_EQ(*found, p.Tools[c.want]) << c.ref;
    }
  }
}

TEST_F(TaskCommandTest, AttachStoresOnePendingItemWithDefaults) {
  const std::string id = attach();
  auto envelope = TaskTestJSON::parse(out_.str());
  EXPECT_EQ(envelope["data"]["task_id"], " T-1 ");
  EXPECT_EQ(envelope["data"]["next_action"], "Resume polling with `sellbox task wait " + id + " --format json`.");
  EXPECT_TRUE(id.starts_with("attached-")) << id;

  auto st = asynctask::LoadBatchState(stateDir_, id);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Product, "orders");
  EXPECT_EQ(st->SubmitTool, "attached");
  EXPECT_EQ(st->Spec.TaskIDPath, "$.task_id");
  EXPECT_EQ(st->Spec.PollTool, "get-task");
  EXPECT_EQ(st->Spec.PollIDParam, " taskId ");
  EXPECT_EQ(st->Spec.SuccessStates, (ir::StringList{"SUCCESS", "success", "DONE", "FINISHED", "1"}));
  EXPECT_EQ(st->Spec.FailureStates, (ir::StringList{"FAILED", "failed", "ERROR", "-1"}));
  EXPECT_EQ(st->Spec.DefaultInterval, "5s");
  EXPECT_EQ(st->Spec.DefaultTimeout, "30m");
  ASSERT_EQ(st->Items.size(), 1u);
  EXPECT_EQ(st->Items[0].TaskID, "T-1");
  EXPECT_EQ(st->Items[0].Status, "pending");
  EXPECT_EQ(*st->Items[0].Input, (TaskTestJSON{{" taskId ", " T-1 "}}));

  const std::string custom = attach({"--success-state", "A,B", "--success-state", "C", "--failure-state", "X"});
  auto other = asynctask::LoadBatchState(stateDir_, custom);
  EXPECT_EQ(other->Spec.SuccessStates, (ir::StringList{"A", "B", "C"}));
  EXPECT_EQ(other->Spec.FailureStates, (ir::StringList{"X"}));
}

TEST_F(TaskCommandTest, AttachRefusesIncompleteFlagsBeforeLoadingTheCatalog) {
  struct {
    TaskTestStrings args;
    std::string message;
  } cases[] = {
      {{"--task-id", " ", "--poll-command", "p", "--poll-id-param", "i", "--status-path", "s"}, "task id is required"},
      {{"--task-id", "t", "--poll-id-param", "i", "--status-path", "s"},
       "poll command, poll id parameter, and status path are required"},
      {{"--task-id", "t", "--poll-command", "p", "--poll-id-param", " ", "--status-path", "s"},
       "poll command, poll id parameter, and status path are required"},
      {{"--task-id", "t", "--poll-command", "p", "--poll-id-param", "i"},
       "poll command, poll id parameter, and status path are required"},
  };
  for (const auto& c : cases) {
    TaskTestStrings args = {"task", "attach"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    errors::Error err = run(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Find()->Message, c.message);
    EXPECT_EQ(err.Find()->Reason, "missing_required_parameter");
    EXPECT_EQ(errors::ExitCode(err), 33);
  }
  EXPECT_EQ(catalogLoads_, 0);

  errors::Error unknown = run({"task", "attach", "--task-id", "t", "--poll-command", "shop.nope", "--poll-id-param",
                               "i", "--status-path", "s"});
  EXPECT_EQ(unknown.Text(), "command path \"shop.nope\" not found");
  EXPECT_FALSE(fs::exists(stateDir_));
}

TEST_F(TaskCommandTest, StatusPrintsTextOrTheStoredJSON) {
  saveBatch("b-1", {"success", "failed", "pending", "submit_failed"});
  ASSERT_FALSE(run({"task", "status", " b-1 "}));
  EXPECT_EQ(out_.str(),
            "batch_id:    b-1\nproduct:     orders\nsubmit_tool: create-report\n"
            "items:       4 total | 1 ok | 1 failed | 1 pending\n");

  // JSON is the envelope of the stored state, with its counts.
  ASSERT_FALSE(run({"task", "status", "b-1", "--format", "JSON"}));
  auto doc = TaskTestJSON::parse(out_.str());
  const TaskTestJSON& data = doc.contains("data") ? doc["data"] : doc;
  EXPECT_EQ(doc["success"], true);
  EXPECT_EQ(data["batch_id"], "b-1");
  EXPECT_EQ(data["items"].size(), 4u);
  EXPECT_EQ(data["counts"], (TaskTestJSON{{"failed", 1}, {"ok", 1}, {"pending", 1}, {"submit_failed", 1}, {"total", 4}}));

  errors::Error missing = run({"task", "status", "nope"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Find()->Reason, "batch_not_found");
  EXPECT_EQ(missing.Find()->Hint, "List local batches with `sellbox task list`.");
  EXPECT_EQ(errors::ExitCode(missing), 30);
}

TEST_F(TaskCommandTest, ListShowsEveryBatchAndGoesOnPastUnreadableOnes) {
  ASSERT_FALSE(run({"task", "list"}));
  EXPECT_EQ(out_.str(), "(no batches found)\n");

  saveBatch("b-1", {"success", "pending"});
  std::ofstream(fs::path(stateDir_) / "broken.json") << "{";
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(fs::path(stateDir_) / "b-1.json", old);
  ASSERT_FALSE(run({"task", "list"}));
  std::string text = out_.str();
  EXPECT_TRUE(text.starts_with("broken  (unreadable: parse batch state broken: ")) << text;
  EXPECT_TRUE(text.ends_with("\nb-1  orders.create-report  1 ok / 0 failed / 1 pending\n")) << text;
}

TEST_F(TaskCommandTest, ListInJSONIsOneJSONAnswerEvenWhenEmpty) {
  const auto batches = [this] {
    auto doc = TaskTestJSON::parse(out_.str());
    return doc.contains("data") ? doc["data"]["batches"] : doc["batches"];
  };
  ASSERT_FALSE(run({"task", "list", "--format", "json"}));
  EXPECT_EQ(batches(), TaskTestJSON::array()) << out_.str();

  saveBatch("b-1", {"success", "pending"});
  std::ofstream(fs::path(stateDir_) / "broken.json") << "{";
  ASSERT_FALSE(run({"task", "list", "--format", "json"}));
  const TaskTestJSON listed = batches();
  ASSERT_EQ(listed.size(), 2u) << out_.str();
  for (const auto& b : listed) {
    if (b["batch_id"] == "broken") {
      EXPECT_TRUE(b.contains("unreadable")) << b;
    } else {
      EXPECT_EQ(b["product"], "orders");
      EXPECT_EQ(b["submit_tool"], "create-report");
      EXPECT_EQ(b["ok"], 1);
      EXPECT_EQ(b["failed"], 0);
      EXPECT_EQ(b["pending"], 1);
    }
  }
}

TEST_F(TaskCommandTest, WaitOnATerminalBatchNeedsNoCatalog) {
  saveBatch("done-1", {"success", "failed", "submit_failed"});
  ASSERT_FALSE(run({"task", "wait", "done-1"}));
  EXPECT_EQ(out_.str(), "Batch done-1 already terminal: 1 ok / 1 failed\n");
  ASSERT_FALSE(run({"task", "wait", "done-1", "--format", "json"}));
  auto doc = TaskTestJSON::parse(out_.str());
  const TaskTestJSON& data = doc.contains("data") ? doc["data"] : doc;
  EXPECT_EQ(data["already_terminal"], true);
  EXPECT_EQ(data["message"], "Batch done-1 already terminal: 1 ok / 1 failed");
  EXPECT_EQ(catalogLoads_, 0);
}

TEST_F(TaskCommandTest, WaitPollsPendingItemsThroughTheRunner) {
  saveBatch("w-1", {"pending", "success", "pending"});
  runner_->fallback = taskTestBodies({R"({"state":"running"})", "!", R"({"state":"ok"})", R"({"state":"bad"})"});
  flags_.PollInterval = std::chrono::milliseconds(1);
  errors::Error err = run({"task", "wait", "w-1"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(asynctask::IsTasksFailed(err)) << err.Text();
  EXPECT_EQ(err.Text(), "1 task(s) failed in batch w-1 (0 submit_failed, total 3)");
  EXPECT_EQ(errors::ExitCode(err), 70);

  const std::vector<executor::Invocation> calls = runner_->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Tool.CLIName, "get-task");
    EXPECT_EQ(call.Product.ID, "orders");
    EXPECT_EQ(call.Async.Mode, executor::AsyncMode::Submit);
  }
  EXPECT_EQ(*calls[0].Params, (TaskTestJSON{{"taskId", "t0"}}));
  EXPECT_EQ(*calls[1].Params, (TaskTestJSON{{"taskId", "t2"}}));
  EXPECT_TRUE(err_.str().starts_with("Resuming batch w-1 (2 pending)...\n")) << err_.str();
  EXPECT_EQ(err_.str().find("Polling stopped"), std::string::npos);

  auto st = asynctask::LoadBatchState(stateDir_, "w-1");
  EXPECT_EQ(st->Items[0].Status, "success");
  EXPECT_EQ(st->Items[2].Status, "failed");
  EXPECT_EQ(st->Items[2].Error, "bad");
}

TEST_F(TaskCommandTest, WaitTimeOutLeavesAResumeHint) {
  saveBatch("w-2", {"pending"});
  runner_->fallback = taskTestBodies({R"({"state":"running"})"});
  flags_.PollInterval = std::chrono::milliseconds(5);
  flags_.WaitTimeout = std::chrono::milliseconds(20);
  errors::Error err = run({"task", "wait", "w-2"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "poll timeout after 20ms; batch_id=w-2");
  EXPECT_EQ(err.Find()->Reason, "timeout");
  EXPECT_NE(err_.str().find("Stopped before all done. 0 done | 0 failed | 1 still pending. batch_id=w-2\n"),
            std::string::npos)
      << err_.str();
  EXPECT_TRUE(err_.str().ends_with("Polling stopped. Resume again with: sellbox task wait w-2\n")) << err_.str();
  EXPECT_EQ(asynctask::LoadBatchState(stateDir_, "w-2")->Items[0].LastSeenStatus, "running");
}

TEST_F(TaskCommandTest, WaitReportsWhatLeftTheCatalog) {
  saveBatch("w-3", {"pending"});
  catalog_.Products[0].Tools.pop_back();
  errors::Error gone = run({"task", "wait", "w-3"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Find()->Message, "poll tool \"get_task\" for batch w-3 no longer in catalog");
  EXPECT_EQ(gone.Find()->Reason, "poll_tool_missing");
  EXPECT_EQ(errors::ExitCode(gone), 30);

  catalog_.Products.clear();
  errors::Error missing = run({"task", "wait", "w-3"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Find()->Message, "product \"orders\" for batch w-3 no longer in catalog");
  EXPECT_EQ(missing.Find()->Reason, "product_missing");
  EXPECT_EQ(errors::ExitCode(missing), 30);
  // The hint names the command that really drops the cached catalog.
  EXPECT_NE(missing.Find()->Hint.find("`sellbox cache refresh`"), std::string::npos) << missing.Find()->Hint;
  EXPECT_TRUE(runner_->calls().empty());
}

}  // namespace
}  // namespace sellbox::app
