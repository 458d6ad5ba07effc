/*
 * Pins the loader's refusals by message, reason, exit code and hint, using one table of
 * directories. The four cases stop the loader at four different points, listed in the order it
 * reaches them.
 */
#include "app/competitor/shared/workflow_run_load.hpp"

#include <gtest/gtest.h>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/orchestrator/next_action_test_support.hpp"

namespace sellbox::app::competitor {
namespace {

using namespace nexttest;

TEST(CompetitorWorkflowRunLoad, RefusalsOfTheLoader) {
  strutil::ScopedTempDir empty("run-load");
  auto started = startRun([] {
    WorkflowStartOptions o;
    o.Category = "蓝牙耳机";
    o.SelectionPurpose = "full_report";
    return o;
  }());
  const std::string run = started->run.State.OutputDir;
  // Only the plan of the started run is overwritten, so its state still loads and the refusal
  // comes from the plan step.
  strutil::WriteTestFile(std::filesystem::path(run) / "workflow_plan.json", "{}\n");
  strutil::ScopedTempDir damaged("run-load-damaged");
  // A lone brace is cut-off JSON. No plan lies beside it, yet the case expects the state to be
  // named, which also pins that the state is read first.
  strutil::WriteTestFile(std::filesystem::path(damaged.str()) / "workflow_state.json", "{");
  // file: the run file the step names; the loader's own words are the cause.
  struct Case {
    std::string dir, message, reason;
    int exit;
    std::string file;
  } cases[] = {
      {" \t", "--run-dir is required", "missing_required_parameter", 33, ""},
      // A folder no run was started in: the file it lacks, and start.
      {empty.str(), "load competitor-analysis workflow state: " + empty.str() + "/workflow_state.json does not exist",
       "missing_required_file", 30, "competitor-analysis start --request-text"},
      {damaged.str(), "load competitor-analysis workflow state", "invalid_data", 30, "/workflow_state.json"},
      {run, "load competitor-analysis workflow plan", "invalid_data", 30, "/workflow_plan.json"},
  };
  for (const Case& c : cases) {
    auto got = loadAndReconcileCompetitorWorkflow(ctx::Context::Background(), c.dir);
    ASSERT_FALSE(got.has_value()) << c.dir;
    EXPECT_EQ(got.error().Text(), c.message) << c.dir;
    EXPECT_EQ(errors::ReasonOf(got.error()), c.reason) << c.dir;
    EXPECT_EQ(errors::ExitCode(got.error()), c.exit) << c.dir;
    // The blank directory has no run file to name, so its hint is not looked at.
    if (c.file.empty()) continue;
    const errors::Structured* s = got.error().Find();
    EXPECT_NE(s->Hint.find(c.file), std::string::npos) << s->Hint;
    EXPECT_NE(s->Hint.find("competitor-analysis start"), std::string::npos) << s->Hint;
    if (c.reason != "invalid_data") continue;
    ASSERT_TRUE(s->Details) << c.dir;
    // The loader's fault belongs in the details. A hint that merely repeated it would leave the
    // user without a next step.
    EXPECT_NE(s->Hint, (*s->Details)["cause"].get<std::string>());
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
