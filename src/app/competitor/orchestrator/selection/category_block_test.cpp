/*
 * Exercises how a run is stopped at its category step, using real runs made by startRun. The cases
 * cover an empty answer, a failed inference and calls that must be refused. Where the stored
 * result matters, the run is loaded again from its output directory, so the tests check what was
 * saved as well as what was returned.
 */
#include "app/competitor/orchestrator/selection/category_block.hpp"

#include <gtest/gtest.h>

#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

using namespace nexttest;

// The category has a space on each side, so the reason expected below, which quotes it without
// them, shows that it is trimmed.
WorkflowStartOptions blockTestOptions() {
  WorkflowStartOptions o;
  o.Category = " 蓝牙耳机 ";
  o.SelectionPurpose = "full_report";
  return o;
}

TEST(CompetitorWorkflowCategoryBlock, AnEmptyAnswerIsKeptAndStopsTheRun) {
  auto started = startRun(blockTestOptions());
  const WorkflowRun& run = started->run;
  const std::string response = run.State.OutputDir + "/category-infer-response.json";
  const std::string bytes = R"({"success":true,"data":[]})";
  // The answer's bytes go in beside the path because the call itself writes the response file,
  // which is then read back byte for byte.
  auto saved = blockCompetitorWorkflowOnEmptyCategory(ctx::Context::Background(), response, bytes, " 蓝牙耳机 ", run);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(response), bytes);
  EXPECT_EQ(saved->Status, "blocked");
  EXPECT_EQ(saved->Stage, "blocked");
  EXPECT_EQ(saved->BlockReason,
            "no_category_match: category service returned no positive category ID for \"蓝牙耳机\"");
  EXPECT_EQ(saved->NextAction.ID, "no_category_match");
  EXPECT_EQ(saved->NextAction.RequiredInputs, Strings{saved->BlockReason});
  // Blocking is a single save, so the revision rises by exactly one.
  EXPECT_EQ(saved->Revision, run.State.Revision + 1);
  auto reloaded = loadAndReconcileCompetitorWorkflow(ctx::Context::Background(), run.State.OutputDir);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().Text();
  EXPECT_EQ(reloaded->State.BlockReason, saved->BlockReason);
  // The stop is worked out again from the reloaded state, so it does not depend on the object
  // returned above.
  EXPECT_EQ(workflowNextAction(reloaded->State, reloaded->Plan).ID, "no_category_match");
}

TEST(CompetitorWorkflowCategoryBlock, TheReasonStartsWithItsCodeOnce) {
  struct Case {
    std::string detail, want;
  } cases[] = {
      {"  tool timed out ", "category_infer_failed: tool timed out"},
      {"category_infer_failed: tool timed out", "category_infer_failed: tool timed out"},
  };
  // Both details must end as the same text: the first is trimmed and gets the code in front, the
  // second already starts with it. Each case blocks a run of its own.
  for (const Case& c : cases) {
    auto started = startRun(blockTestOptions());
    auto saved = blockCompetitorWorkflowOnCategoryFailure(ctx::Context::Background(), "category_infer_failed", c.detail,
                                                          started->run);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(saved->BlockReason, c.want);
    EXPECT_EQ(saved->NextAction.ID, "category_infer_failed");
  }
}

TEST(CompetitorWorkflowCategoryBlock, FailuresChangeNothing) {
  auto started = startRun(blockTestOptions());
  const WorkflowRun& run = started->run;
  const std::string response = run.State.OutputDir + "/category-infer-response.json";
  // Bytes that are not JSON are refused and leave no response file behind.
  auto bad = blockCompetitorWorkflowOnEmptyCategory(ctx::Context::Background(), response, "not json", "x", run);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("persist empty category response: ")) << bad.error().Text();
  EXPECT_FALSE(std::filesystem::exists(response));
  // A state saved meanwhile by someone else is not overwritten.
  WorkflowRun stale = run;
  // One below the real revision is what a writer holds when it loaded the run before somebody
  // else's save.
  stale.State.Revision -= 1;
  EXPECT_FALSE(blockCompetitorWorkflowOnCategoryFailure(ctx::Context::Background(), "category_infer_failed", "x", stale)
                   .has_value());
  auto reloaded = loadAndReconcileCompetitorWorkflow(ctx::Context::Background(), run.State.OutputDir);
  ASSERT_TRUE(reloaded.has_value());
  // Neither refused call may leave a reason in the stored state.
  EXPECT_TRUE(reloaded->State.BlockReason.empty());
}

}  // namespace
}  // namespace sellbox::app::competitor
