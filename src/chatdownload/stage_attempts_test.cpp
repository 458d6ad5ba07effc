// The attempt loop over fake stages: a first attempt, one retry of what it
// missed, then acceptance with skipped items or the stage's error.
#include "chatdownload/stage_attempts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chatdownload/source/source_errors.hpp"
#include "chatdownload/stage_errors.hpp"
#include "chatdownload/test_support.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "jobruntime/ready.hpp"
#include "objectmodel/runtime_error.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
using namespace std::chrono;

std::vector<dr::AnalysisPlanItem> messageDays(int n) {
  std::vector<dr::AnalysisPlanItem> items;
  for (int i = 1; i <= n; ++i) items.push_back(downloadtest::PlanItem("message/qk/a1/2024050" + std::to_string(i)));
  return items;
}

om::PublishedObjectRef objectRef(const std::string& rawKey) {
  auto slash = rawKey.find('/');
  return om::PublishedObjectRef{rawKey.substr(0, slash), rawKey.substr(slash + 1), "", "", {}};
}

// A manifest as the stage finaliser writes it for the given outcome.
dr::StageManifest manifestOf(std::string_view stage, const std::vector<dr::AnalysisPlanItem>& items,
                               const std::set<std::string>& succeeded, const std::string& failureCode) {
  dr::StageManifest m;
  m.StageID = std::string(stage);
  m.WorkItemCount = static_cast<std::int64_t>(items.size());
  for (const auto& item : items) {
    const std::string& key = item.LogicalKey.String();
    if (succeeded.contains(key)) {
      m.Objects.push_back(objectRef(key));
    } else {
      m.Failures.push_back(dr::StageFailureRef{key, "", failureCode, true});
    }
  }
  m.SucceededCount = static_cast<std::int64_t>(m.Objects.size());
  m.FailedCount = static_cast<std::int64_t>(m.Failures.size());
  m.Coverage = dr::stageCoverage(m.SucceededCount, m.FailedCount, m.SucceededCount);
  m.Status = m.FailedCount == 0 ? "ready" : (m.SucceededCount == 0 ? "failed" : "partial_ready");
  if (m.Status == "failed") m.Error = om::RuntimeError{failureCode, "every item failed", true};
  return m;
}

// A fake stage: items in `failing` fail on every attempt with `code`; the
// retry set handed to each attempt is recorded.
struct FakeStage {
  std::string stage;
  std::vector<dr::AnalysisPlanItem> items;
  std::set<std::string> failing;
  std::string code = "source_rate_limited";
  std::vector<std::optional<std::set<std::string>>> calls;

  StageAttemptOutcome operator()(const std::optional<std::set<std::string>>& retry) {
    calls.push_back(retry);
    std::set<std::string> ok;
    for (const auto& item : items) {
      if (!failing.contains(item.LogicalKey.String())) ok.insert(item.LogicalKey.String());
    }
    return {{}, manifestOf(stage, items, ok, code), {}};
  }
};

TEST(StageAttempts, PartialMessageStageRetriesMissingThenSkipsThem) {
  FakeStage fake{"message_shard", messageDays(5), {"message/qk/a1/20240504", "message/qk/a1/20240502"}};
  auto got = runStageAttempts("message_shard", fake.items, std::ref(fake));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_FALSE(fake.calls[0].has_value());
  EXPECT_EQ(*fake.calls[1], fake.failing);
  EXPECT_EQ(got->SkippedKeys, (std::vector<std::string>{"message/qk/a1/20240502", "message/qk/a1/20240504"}));
  EXPECT_EQ(got->Warnings, (std::vector<std::string>{
                               "message_shard message/qk/a1/20240502 failed after retry (partial_ready)",
                               "message_shard message/qk/a1/20240504 failed after retry (partial_ready)"}));
  EXPECT_EQ(got->Manifest.Status, "partial_ready");
}

TEST(StageAttempts, WholeMessageStageFailureDependsOnTheCodes) {
  auto days = messageDays(3);
  std::set<std::string> all;
  for (const auto& d : days) all.insert(d.LogicalKey.String());

  FakeStage limited{"message_shard", days, all};
  auto accepted = runStageAttempts("message_shard", days, std::ref(limited));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(limited.calls.size(), 2u);
  EXPECT_EQ(accepted->SkippedKeys.size(), 3u);

  for (std::string code : {"source_auth_failed", "object_commit_failed", " "}) {
    FakeStage fatal{"message_shard", days, all, code};
    auto failed = runStageAttempts("message_shard", days, std::ref(fatal));
    EXPECT_FALSE(failed.has_value()) << code;
    EXPECT_EQ(fatal.calls.size(), 1u) << code;
  }
  // One auth failure among rate limits also fails the run.
  FakeStage mixed{"message_shard", days, all};
  auto mixedAttempt = [&](const std::optional<std::set<std::string>>& retry) {
    StageAttemptOutcome out = mixed(retry);
    out.Manifest.Failures[1].Code = "source_auth_failed";
    return out;
  };
  EXPECT_FALSE(runStageAttempts("message_shard", days, mixedAttempt).has_value());
}

// The stage's retry after a rate limit waits the delay the source named, or,
// when it is longer than a run waits out, stops with the limit and its delay.
TEST(StageAttempts, RetryAfterARateLimitWaitsTheSourcesDelay) {
  auto days = messageDays(3);
  struct Case {
    std::optional<long long> delay;
    std::size_t attempts;
    std::vector<long long> waits;
    bool accepted;
  };
  const Case cases[] = {{std::nullopt, 2, {}, true}, {2000, 2, {2000}, true}, {9000, 1, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.value_or(-1));
    (void)TakeSourceRateLimitDelay();
    if (c.delay) RememberSourceRateLimitDelay(*c.delay);
    FakeStage fake{"message_shard", days, {"message/qk/a1/20240502"}};
    std::vector<long long> waits;
    auto got = runStageAttempts("message_shard", days, std::ref(fake), [&](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      return true;
    });
    EXPECT_EQ(fake.calls.size(), c.attempts);
    EXPECT_EQ(waits, c.waits);
    ASSERT_EQ(got.has_value(), c.accepted);
    if (!c.accepted) {
      const om::RuntimeError* record = om::FindRuntimeError(got.error());
      ASSERT_NE(record, nullptr) << got.error().Text();
      EXPECT_EQ(record->Code, "source_rate_limited");
      EXPECT_EQ(om::FindRetryDelay(got.error()), 9000);
      // The delay stays for the run's own error.
      EXPECT_EQ(PeekSourceRateLimitDelay(), 9000);
    }
  }
  (void)TakeSourceRateLimitDelay();
  // Stopped while it waits: no second attempt.
  RememberSourceRateLimitDelay(1000);
  FakeStage fake{"message_shard", days, {"message/qk/a1/20240502"}};
  auto stopped = runStageAttempts("message_shard", days, std::ref(fake), [](std::chrono::milliseconds) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(errors::Is(stopped.error(), errors::Condition::Canceled));
  EXPECT_EQ(fake.calls.size(), 1u);
  (void)TakeSourceRateLimitDelay();
}

// One refused login among items that succeeded is no partial result: the
// run fails at once, without a retry, with the authentication code.
TEST(StageAttempts, AuthenticationFailureOfOneItemFailsTheStage) {
  struct Case {
    const char* stage;
    std::vector<dr::AnalysisPlanItem> items;
    std::string failing;
  };
  const std::vector<Case> cases{
      {"message_shard", messageDays(3), "message/qk/a1/20240502"},
      {"conversation_snapshot",
       {downloadtest::PlanItem("conversation/qk/a1/20240501_20240503"), downloadtest::PlanItem("conversation/qk/a2/20240501_20240503")},
       "conversation/qk/a2/20240501_20240503"},
  };
  for (const Case& c : cases) {
    FakeStage fake{c.stage, c.items, {c.failing}, "source_auth_failed"};
    auto got = runStageAttempts(c.stage, c.items, std::ref(fake));
    ASSERT_FALSE(got.has_value()) << c.stage << " accepted with " << got->SkippedKeys.size() << " skipped";
    EXPECT_EQ(fake.calls.size(), 1u) << c.stage;
    const om::RuntimeError* record = om::FindRuntimeError(got.error());
    ASSERT_NE(record, nullptr) << got.error().Text();
    EXPECT_EQ(record->Code, "source_auth_failed");
    EXPECT_EQ(got.error().Text(), fmt::format("chat-analysis stage \"{}\" failed: source_auth_failed: source "
                                              "authentication failed for work item {}",
                                              c.stage, c.failing));
  }
  dr::StageManifest clean = manifestOf("message_shard", messageDays(2), {"message/qk/a1/20240501"},
                                         "source_rate_limited");
  EXPECT_FALSE(stageAuthenticationError(clean));
}

TEST(StageAttempts, ConversationStageRules) {
  std::vector<dr::AnalysisPlanItem> accounts{downloadtest::PlanItem("conversation/qk/a1/20240501_20240503"),
                                             downloadtest::PlanItem("conversation/qk/a2/20240501_20240503")};
  FakeStage partial{"conversation_snapshot", accounts, {"conversation/qk/a2/20240501_20240503"}};
  auto got = runStageAttempts("conversation_snapshot", accounts, std::ref(partial));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SkippedKeys, (std::vector<std::string>{"conversation/qk/a2/20240501_20240503"}));

  // Every account failed: no retry, the run fails with the stage error.
  FakeStage failed{"conversation_snapshot", accounts,
                       {"conversation/qk/a1/20240501_20240503", "conversation/qk/a2/20240501_20240503"}};
  auto bad = runStageAttempts("conversation_snapshot", accounts, std::ref(failed));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(failed.calls.size(), 1u);
  EXPECT_EQ(bad.error().Text(), "chat-analysis stage \"conversation_snapshot\" failed: source_rate_limited: every item failed");

  // A partial retry that lists no object at all is not accepted.
  int n = 0;
  auto emptyRetry = [&](const std::optional<std::set<std::string>>&) {
    StageAttemptOutcome out{{}, manifestOf("conversation_snapshot", accounts, {"conversation/qk/a1/20240501_20240503"}, "x"), {}};
    if (n++ == 1) out.Manifest.Objects.clear();
    return out;
  };
  EXPECT_FALSE(runStageAttempts("conversation_snapshot", accounts, emptyRetry).has_value());
}

TEST(StageAttempts, AttemptErrorFailsWithoutRetry) {
  auto days = messageDays(2);
  int calls = 0;
  auto broken = [&](const std::optional<std::set<std::string>>&) {
    ++calls;
    return StageAttemptOutcome{errors::New("lock held"), {}, {}};
  };
  auto got = runStageAttempts("message_shard", days, broken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "lock held");
  EXPECT_EQ(calls, 1);
}

TEST(StageLoop, CollectsAcceptedStagesAndChecksCoverage) {
  std::vector<dr::AnalysisPlanItem> plan{downloadtest::PlanItem("conversation/qk/a1/20240501_20240503"),
                                         downloadtest::PlanItem("message/qk/a1/20240501"), downloadtest::PlanItem("message/qk/a1/20240502")};
  std::vector<std::string> order;
  auto runner = [&](const StageRef& stage, const std::vector<dr::AnalysisPlanItem>& items,
                    const std::optional<std::set<std::string>>& retry) {
    order.push_back(stage.StageID + (retry ? "+retry" : ""));
    std::set<std::string> ok;
    for (const auto& item : items) {
      if (item.LogicalKey.String() != "message/qk/a1/20240502") ok.insert(item.LogicalKey.String());
    }
    StageAttemptOutcome out{{}, manifestOf(stage.StageID, items, ok, "source_retryable"), {}};
    out.Requests.resize(items.size());
    return out;
  };
  const std::vector<StageRef> both{{"conversation_snapshot", "r__conversation_snapshot"}, {"message_shard", "r__message_shard"}};
  auto got = runStagesWith(both, plan, runner);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(order, (std::vector<std::string>{"conversation_snapshot", "message_shard", "message_shard+retry"}));
  EXPECT_EQ(got->manifests.size(), 2u);
  EXPECT_EQ(got->requests.size(), 3u);
  EXPECT_EQ(got->skippedKeys, (std::map<std::string, bool>{{"message/qk/a1/20240502", true}}));
  EXPECT_EQ(got->warnings.size(), 1u);

  auto uncovered = runStagesWith({both[0]}, plan, runner);
  ASSERT_FALSE(uncovered.has_value());
  EXPECT_EQ(uncovered.error().Text(), "workflow stages cover 1 of 3 executable AnalysisPlan items");

  auto noItems = runStagesWith(both, {plan[0]}, runner);
  ASSERT_FALSE(noItems.has_value());
  EXPECT_EQ(noItems.error().Text(), "fixed AnalysisPlan has no items for requested stage message_shard");
}

}  // namespace
}  // namespace sellbox::chatdownload

#pragma GCC diagnostic pop
