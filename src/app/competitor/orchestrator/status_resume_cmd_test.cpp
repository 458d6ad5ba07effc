/*
 * Runs status and resume through the command group on a fixture's run directory and compares the
 * printed envelope with the state stored on disk. The revision number is the main probe: status
 * must leave it alone and resume must raise it by one. Other tests cover bad arguments, a resume
 * blocked by a lock that the test itself takes, and the flags the two commands expose. Each test
 * that runs a command builds its own fixture, so revisions and locks do not carry over between
 * tests.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/competitor/orchestrator/orchestrator_cmd.hpp"
#include "app/competitor/orchestrator_test_support.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "errors/error.hpp"
#include "objectstore/lock.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace ot = orchestratortest;

TEST(StatusResumeTest, StatusKeepsTheRevisionAndResumeRaisesIt) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  const std::int64_t start = ot::stateOf(run).Revision;
  // Two rounds, so that a write made by the first status would show up in the second one's printed
  // revision.
  for (int i = 0; i < 2; ++i) {
    ot::GroupRun status = ot::runGroup({"status", "--run-dir", run.out()});
    ASSERT_FALSE(status.error) << status.error.Text();
    EXPECT_EQ(status.envelope["success"], true) << status.out;
    EXPECT_EQ(status.data["revision"], start) << status.out;
    EXPECT_EQ(status.data["run_id"], run.plan().RunID);
    EXPECT_FALSE(status.data["next_action"]["id"].get<std::string>().empty());
  }
  // Reads the stored state again, which also catches a write made by the last status call.
  EXPECT_EQ(ot::stateOf(run).Revision, start);
  // Counting from 1 makes start + i the expected revision: with a start of 4, the two resumes must
  // give 5 and 6, both in the output and on disk.
  for (int i = 1; i <= 2; ++i) {
    ot::GroupRun resume = ot::runGroup({"resume", "--run-dir", run.out()});
    ASSERT_FALSE(resume.error) << resume.error.Text();
    EXPECT_EQ(resume.data["revision"], start + i);
    EXPECT_EQ(ot::stateOf(run).Revision, start + i);
  }
  // Status shows what resume stored, and the same next action.
  ot::GroupRun status = ot::runGroup({"status", "--run-dir", run.out()});
  // The order matters: status has to answer first, so that its unsaved next action is compared
  // with the one resume computes and stores afterwards.
  ot::GroupRun resume = ot::runGroup({"resume", "--run-dir", run.out()});
  EXPECT_EQ(status.data["next_action"], resume.data["next_action"]);
  EXPECT_EQ(ot::stateOf(run).NextAction.ID, resume.data["next_action"]["id"]);
}

TEST(StatusResumeTest, Errors) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  // The flag left out and a flag of blanks count as the same mistake, exit 33. A directory that
  // does not exist is a missing file instead, exit 30.
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    int exit;
  } cases[] = {
      {{"status"}, "missing_required_parameter", 33},
      {{"resume", "--run-dir", "  "}, "missing_required_parameter", 33},
      {{"status", "--run-dir", run.path("nowhere")}, "missing_required_file", 30},
  };
  // The failure messages print the last argument because it differs in every row, while "status"
  // appears in two of them.
  for (const Case& c : cases) {
    ot::GroupRun r = ot::runGroup(c.args);
    ASSERT_TRUE(r.error) << c.args[0];
    EXPECT_EQ(errors::ReasonOf(r.error), c.reason) << c.args.back();
    EXPECT_EQ(errors::ExitCode(r.error), c.exit) << c.args.back();
  }
  // A positional argument is refused.
  EXPECT_TRUE(ot::runGroup({"status", "--run-dir", run.out(), "extra"}).error);
}

// Another run updating the state is no disk fault: the resume answers at
// once that it is held, by whom, and that it is to be run again.
TEST(StatusResumeTest, ResumeWhileAnotherWriterHoldsTheStateFailsAtOnce) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  // Kept as raw text, so the later comparison notices any change to the file and not just a new
  // revision.
  const std::string before = strutil::ReadTestFile(run.path("workflow_state.json"));
  objectstore::LockOptions options;
  options.Owner = "another resume";
  // The lock is taken in the run directory under the name the state update uses. This process is
  // the holder, which is why holderPid is compared with getpid() below.
  auto held = objectstore::NewLockManager(run.out()).Acquire(ca::kWorkflowStateLockName, options);
  ASSERT_TRUE(held) << held.error().Text();
  ot::GroupRun resume = ot::runGroup({"resume", "--run-dir", run.out()});
  ASSERT_TRUE(resume.error);
  EXPECT_EQ(errors::ReasonOf(resume.error), "remote_write_in_progress");
  // Exit 30 is also what a missing file gives, so the reason string is what tells the two failures
  // apart.
  EXPECT_EQ(errors::ExitCode(resume.error), 30);
  EXPECT_NE(resume.error.Text().find("persist competitor-analysis workflow state"), std::string::npos);
  const errors::Structured* why = resume.error.Find();
  // Stops the test here on null, since the next lines dereference the pointer. The same goes for
  // Details.
  ASSERT_NE(why, nullptr);
  EXPECT_TRUE(why->Retryable);
  ASSERT_TRUE(why->Details);
  EXPECT_EQ((*why->Details)["holderPid"], ::getpid());
  // The refused resume must leave the state file byte for byte as it was.
  EXPECT_EQ(strutil::ReadTestFile(run.path("workflow_state.json")), before);
  // Status reads under the same hold.
  EXPECT_FALSE(ot::runGroup({"status", "--run-dir", run.out()}).error);
  // Once the lock is released the same command succeeds, which bears out the Retryable flag
  // checked above.
  ASSERT_TRUE(held->Release());
  EXPECT_FALSE(ot::runGroup({"resume", "--run-dir", run.out()}).error);
}

// Inspects the built commands without running them, so no run directory is needed.
TEST(StatusResumeTest, CommandSurface) {
  std::unique_ptr<cobracmd::Command> commands[] = {newCompetitorWorkflowStatusCommand(),
                                                   newCompetitorWorkflowResumeCommand()};
  for (const auto& cmd : commands) {
    EXPECT_FALSE(cmd->Hidden) << cmd->Name();  // next actions lead here
    // An ASSERT, because the usage check that follows dereferences the flag.
    ASSERT_NE(cmd->LookupFlag("run-dir"), nullptr);
    // The help says what the folder holds, and where schema says which step makes it.
    EXPECT_EQ(cmd->LookupFlag("run-dir")->Usage,
              "Workflow run directory containing workflow_state.json (" + app::inputFileUsageNote("Directory") + ")");
    ASSERT_NE(cmd->LookupFlag("format"), nullptr);
    EXPECT_EQ(cmd->LookupFlag("format")->DefValue, "json");
    EXPECT_NE(cmd->LookupFlag("output"), nullptr);
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
