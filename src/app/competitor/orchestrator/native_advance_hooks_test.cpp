/*
 * Runs fake commands through the workflow command group and checks what its hooks do with their
 * output and with the run's saved state. Most tests build a run from one fixture plan, execute one
 * command by name, then compare the printed bytes and the state read back from disk. Two tests
 * call the run-directory lookup and the no-progress check directly, without the hooks. The last
 * one drives a group by hand, because it must execute the same command object several times.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/competitor/orchestrator_test_support.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace ot = orchestratortest;

// A stand-in for a native command that changes nothing: it prints its own
// line and declares the flags the real one has.
std::unique_ptr<cobracmd::Command> hooksFakeNative(const std::string& name, std::vector<std::string> flags) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = name;
  // The flags keep pointers into this vector, so it gets its full size at once; growing it later
  // would move the strings away from those pointers.
  auto values = std::make_shared<std::vector<std::string>>(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) cmd->Flags().StringVar(&(*values)[i], flags[i], "", "", "");
  // The cases that pass --output do not list it among their own flags; it is declared by this
  // registration.
  registerOutputFlagsWithDefault(*cmd, "json");
  // Capturing `values` keeps the flag storage alive for as long as the run function exists, after
  // this helper has returned.
  cmd->Run = [name, values](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    c.OutOrStdout() << "{\"own\":\"" << name << "\"}\n";
    return {};
  };
  return cmd;
}

// A braced initializer list copies its elements, which a unique_ptr does not allow, so the vector
// is filled by a move.
std::vector<std::unique_ptr<cobracmd::Command>> hooksOne(std::unique_ptr<cobracmd::Command> cmd) {
  std::vector<std::unique_ptr<cobracmd::Command>> v;
  v.push_back(std::move(cmd));
  return v;
}

// Each case reaches the pass-through by another road: a directory without a state file, a blank
// --run-dir that gives an empty directory, no directory flag, and a file name that resolves to
// ".".
TEST(NativeAdvanceHooksTest, OutsideARunTheOutputPassesThroughUnchanged) {
  strutil::ScopedTempDir plain("hooks-plain");
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  struct Case {
    std::string name;
    std::vector<std::string> flags, args;
  } cases[] = {
      {"collect", {"output-dir"}, {"--output-dir", plain.str()}},
      // A defined but blank --run-dir wins over --output-dir.
      {"fetch-shop-products", {"run-dir", "output-dir"}, {"--output-dir", run.out()}},
      {"fetch-shop-products", {}, {}},
      // A bare output file name looks in the working directory.
      {"select-suppliers", {}, {"--output", "selected.json"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ot::GroupRun r = ot::runGroup(args, hooksOne(hooksFakeNative(c.name, c.flags)));
    ASSERT_FALSE(r.error) << c.name << ": " << r.error.Text();
    EXPECT_EQ(r.out, "{\"own\":\"" + c.name + "\"}\n") << c.name;
  }
  // The second case named this real run in --output-dir. A revision still at 1 shows that the
  // blank --run-dir kept the hooks from advancing it.
  EXPECT_EQ(ot::stateOf(run).Revision, 1);
}

// The presence of a flag decides, not its value: a declared --run-dir is used even when blank. The
// chosen value is trimmed, so " /r1 " gives "/r1", and --output counts for select-suppliers only.
TEST(NativeAdvanceHooksTest, RunDirectoryOfANativeCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> flags, args;
    std::string want;
  } cases[] = {
      {"fetch-shop-products", {"run-dir", "output-dir"}, {"--run-dir", " /r1 ", "--output-dir", "/r2"}, "/r1"},
      {"fetch-shop-products", {"run-dir", "output-dir"}, {"--output-dir", "/r2"}, ""},
      {"collect", {"output-dir"}, {"--output-dir", "/r2 "}, "/r2"},
      {"select-suppliers", {}, {"--output", "/runs/r3/selected_supplier_candidates.json"}, "/runs/r3"},
      {"select-suppliers", {}, {"--output", "selected.json"}, "."},
      {"select-suppliers", {}, {}, "."},
      {"infer-category", {}, {"--output", "/runs/r3/x.json"}, ""},
  };
  for (const Case& c : cases) {
    auto cmd = hooksFakeNative(c.name, c.flags);
    // Only the flags are parsed; the command is not executed, so no hook takes part.
    ASSERT_TRUE(cmd->ParseFlags(c.args)) << c.name;
    EXPECT_EQ(workflowRunDirFromNativeCommand(*cmd), c.want) << c.name;
  }
}

// The fixture's next action is infer_category, so running another command that changes nothing is
// not a lack of progress. The run is saved again, from revision 1 to 2, and still asks for
// infer_category.
TEST(NativeAdvanceHooksTest, ACommandTheRunDidNotAskForIsAdvancedAndShowsThePayload) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  ot::GroupRun r = ot::runGroup({"fetch-shop-products", "--run-dir", run.out()},
                                hooksOne(hooksFakeNative("fetch-shop-products", {"run-dir"})));
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.out.find("\"own\""), std::string::npos) << r.out;
  EXPECT_EQ(r.data["completed_action"], "fetch-shop-products");
  EXPECT_EQ(r.data["revision"], 2);
  EXPECT_EQ(r.data["next_action"]["id"], "infer_category");
  EXPECT_EQ(ot::stateOf(run).Revision, 2);
}

// Here the fake is the very command the run asks for, and it leaves stage and artifacts alone, so
// the same action would come back. The hook saves a blocked state instead.
TEST(NativeAdvanceHooksTest, ANativeCommandWithoutProgressBlocksTheRunForGood) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  ot::GroupRun r = ot::runGroup({"infer-category", "--run-dir", run.out()},
                                hooksOne(hooksFakeNative("infer-category", {"run-dir"})));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(errors::ReasonOf(r.error), "workflow_no_progress");
  // Nothing of the command's own output reaches the writer.
  EXPECT_EQ(r.out.find("\"own\""), std::string::npos) << r.out;
  ca::WorkflowState blocked = ot::stateOf(run);
  EXPECT_EQ(blocked.Stage, "blocked");
  EXPECT_EQ(blocked.Status, "continuation_failed");
  EXPECT_EQ(blocked.BlockReason, "workflow_no_progress: native action completed without stage or artifact advancement");
  EXPECT_EQ(blocked.NextAction.ID, "workflow_no_progress");
  EXPECT_EQ(blocked.NextAction.Description,
            "This run is blocked and has no executable continuation. Do not retry the same action.");

  // Resuming succeeds and reports the block. The expected id is the one saved in the state;
  // workflowNextAction would give workflow_artifact_invalid for this reason, as no prefix in its
  // table matches.
  ot::GroupRun resume = ot::runGroup({"resume", "--run-dir", run.out()});
  ASSERT_FALSE(resume.error) << resume.error.Text();
  EXPECT_EQ(resume.data["next_action"]["id"], "workflow_no_progress");
  EXPECT_EQ(resume.data["stage"], "blocked");
  EXPECT_EQ(resume.data["retryable"], false);
  EXPECT_FALSE(resume.data.contains("artifacts"));
}

TEST(NativeAdvanceHooksTest, NoProgressNeedsSameStageSameArtifactsAndTheSameCommandNext) {
  ca::test::RunFixture run(ca::test::dataSummaryPlan());
  const ca::WorkflowState before = ot::stateOf(run);
  ca::WorkflowState stageMoved = before;
  stageMoved.Stage = "category_ready";
  ca::WorkflowState artifactAdded = before;
  artifactAdded.Artifacts["category_response"] = run.path("category_response.json");
  ca::WorkflowState artifactMoved = before;
  // Changes a path under an existing key, so the artifact counts stay equal and only the
  // comparison of paths can notice.
  artifactMoved.Artifacts.begin()->second += ".moved";
  ca::WorkflowState statusOnly = before;
  // Status and block reason are not compared, and "awaiting_input" is not a status that stops the
  // chooser, so this state still counts as no progress.
  statusOnly.Status = "awaiting_input";
  statusOnly.BlockReason = "anything";
  struct Case {
    std::string name;
    const ca::WorkflowState* after;
    bool none;
  } cases[] = {
      {"infer-category", &before, true},         {"INFER-CATEGORY", &before, true},
      {"infer-category", &statusOnly, true},     {"fetch-shop-products", &before, false},
      {"infer-category", &stageMoved, false},    {"infer-category", &artifactAdded, false},
      {"infer-category", &artifactMoved, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workflowNativeActionMadeNoProgress(c.name, before, *c.after, run.plan()), c.none) << c.name;
  }
}

// The same command object fails three times. Were its writer not restored after a failure, the
// next run would capture the old buffer as its writer, and the bytes would not reach `out`.
TEST(NativeAdvanceHooksTest, AFailingCommandGetsItsBytesBackOnEveryRun) {
  std::unique_ptr<cobracmd::Command> group = newCompetitorAnalysisWorkflowCommand({});
  (void)group->RemoveCommand(group->ChildNamed("collect", false));
  auto failing = std::make_unique<cobracmd::Command>();
  failing->Use = "collect";
  failing->Run = [](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    c.OutOrStdout() << "partial\n";
    return std::unexpected(errors::New("boom"));
  };
  group->AddCommand(std::move(failing));
  std::ostringstream out;
  group->SetOut({&out, -1});
  for (int i = 1; i <= 3; ++i) {
    group->SetArgs({"collect"});
    EXPECT_TRUE(group->ExecuteC().error);
    std::string want;
    // `out` is not cleared between rounds, so after round 2 it must hold exactly two lines: one
    // lost or printed twice would show.
    for (int k = 0; k < i; ++k) want += "partial\n";
    EXPECT_EQ(out.str(), want);
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
