// The stage policy a profile resolves to, the worker concurrency the
// environment may tune, and the plan items each stage takes.
#include "chatdownload/stage_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chatdownload/test_support.hpp"
#include "jobruntime/analysis_plan.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;

TEST(StagePolicy, OnlyTheInteractiveProfileResolves) {
  // The padding is trimmed before the comparison, and the made-up stage id shows that it plays no
  // part in the result.
  auto ok = ResolveStagePolicy("  messageShardInteractive\t", "whatever");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (StagePolicy{true, 32, 1.0}));
  // A different case, an empty profile and an unknown name all fail, and the message quotes each
  // one as given.
  for (std::string profile : {"MessageShardInteractive", "", "batch"}) {
    auto bad = ResolveStagePolicy(profile, "message_shard");
    ASSERT_FALSE(bad.has_value()) << profile;
    EXPECT_EQ(bad.error().Text(), "unsupported chat-analysis policy profile \"" + profile + "\"");
  }
}

TEST(StageConcurrency, EnvironmentOnlyTunesMessageDays) {
  struct Case {
    std::optional<std::string> env;
    int want;
  };
  // Resolver and clamp are checked together: "100" leaves the resolver as 100 and the clamp lowers
  // it to 32, while " 4 " is trimmed and parsed as 4. Zero, negative and unparsable values give
  // the default of 8.
  for (const Case& c : {Case{std::nullopt, 8}, Case{"0", 8}, Case{"-3", 8}, Case{"abc", 8}, Case{"", 8},
                        Case{"4x", 8}, Case{" 4 ", 4}, Case{"100", 32}}) {
    EXPECT_EQ(clampWorkItemConcurrency(resolveWorkItemConcurrencyFrom("message_shard", 32, c.env)), c.want)
        << c.env.value_or("<unset>");
  }
  // The same "4" has no effect on the conversation stage, which keeps the policy's 32.
  EXPECT_EQ(clampWorkItemConcurrency(resolveWorkItemConcurrencyFrom("conversation_snapshot", 32, "4")), 32);
  EXPECT_EQ(clampWorkItemConcurrency(0), 1);
}

TEST(StageItems, SplitsByKindInPlanOrder) {
  // One conversation item and two message days, so each stage must leave out the other's items.
  std::vector<dr::AnalysisPlanItem> plan{downloadtest::PlanItem("conversation/qk/a1/20240501_20240503"),
                                         downloadtest::PlanItem("message/qk/a1/20240501"), downloadtest::PlanItem("message/qk/a1/20240502")};
  EXPECT_EQ(analysisPlanItemsForStage("conversation_snapshot", plan)->size(), 1u);
  auto msgs = analysisPlanItemsForStage("message_shard", plan);
  ASSERT_EQ(msgs->size(), 2u);
  // The later day stays second, as in the plan.
  EXPECT_EQ((*msgs)[1].LogicalKey.String(), "message/qk/a1/20240502");
  // An unknown stage is an error even though the plan has items.
  EXPECT_EQ(analysisPlanItemsForStage("reply", plan).error().Text(), "unsupported chat-analysis stage \"reply\"");
}

}  // namespace
}  // namespace sellbox::chatdownload
