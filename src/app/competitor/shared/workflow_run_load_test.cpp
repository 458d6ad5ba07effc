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
    competitorWorkflowStartOptions o;
    o.Category = "蓝牙耳机";
    o.SelectionPurpose = "full_report";
    return o;
  }());
  const std::string run = started->run.State.OutputDir;
  strutil::WriteTestFile(std::filesystem::path(run) / "workflow_plan.json", "{}\n");
  struct Case {
    std::string dir, message, reason;
    int exit;
  } cases[] = {
      {" \t", "--run-dir is required", "missing_required_parameter", 33},
      {empty.str(), "load competitor-analysis workflow state", "invalid_data", 30},
      {run, "load competitor-analysis workflow plan", "invalid_data", 30},
  };
  for (const Case& c : cases) {
    auto got = loadAndReconcileCompetitorWorkflow(ctx::Context::Background(), c.dir);
    ASSERT_FALSE(got.has_value()) << c.dir;
    EXPECT_EQ(got.error().Text(), c.message) << c.dir;
    EXPECT_EQ(errors::ReasonOf(got.error()), c.reason) << c.dir;
    EXPECT_EQ(errors::ExitCode(got.error()), c.exit) << c.dir;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
