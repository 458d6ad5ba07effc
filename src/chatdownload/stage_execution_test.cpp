#include "chatdownload/stage_execution.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chatdownload/source/source_errors.hpp"
#include "jobruntime/analysis_plan.hpp"
#include "objectstore/durable_root.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectmodel/runtime_error.hpp"
#include "jobruntime/ready.hpp"
#include "objectstore/storage.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

// The fixtures name only the members they set; g++ before 14 warns on
// designated and partial aggregate initialisers for the members left at
// their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;
using namespace std::chrono;

dr::AnalysisPlanItem stexItem(const std::string& key) {
  dr::AnalysisPlanItem item;
  item.LogicalKey = oc::ParseLogicalKey(key).value();
  return item;
}

std::vector<dr::AnalysisPlanItem> stexMessageDays(int n) {
  std::vector<dr::AnalysisPlanItem> items;
  for (int i = 1; i <= n; ++i) items.push_back(stexItem("message/qk/a1/2024050" + std::to_string(i)));
  return items;
}

om::PublishedObjectRef stexRef(const std::string& rawKey) {
  auto slash = rawKey.find('/');
  return om::PublishedObjectRef{rawKey.substr(0, slash), rawKey.substr(slash + 1), "", "", {}};
}

// A manifest as the stage finaliser writes it for the given outcome.
dr::StageManifest stexManifest(std::string_view stage, const std::vector<dr::AnalysisPlanItem>& items,
                               const std::set<std::string>& succeeded, const std::string& failureCode) {
  dr::StageManifest m;
  m.StageID = std::string(stage);
  m.WorkItemCount = static_cast<std::int64_t>(items.size());
  for (const auto& item : items) {
    const std::string& key = item.LogicalKey.String();
    if (succeeded.contains(key)) {
      m.Objects.push_back(stexRef(key));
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

TEST(StexPolicy, OnlyTheInteractiveProfileResolves) {
  auto ok = ResolveStagePolicy("  messageShardInteractive\t", "whatever");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (StagePolicy{true, 32, 1.0}));
  for (std::string profile : {"MessageShardInteractive", "", "batch"}) {
    auto bad = ResolveStagePolicy(profile, "message_shard");
    ASSERT_FALSE(bad.has_value()) << profile;
    EXPECT_EQ(bad.error().Text(), "unsupported chat-analysis policy profile \"" + profile + "\"");
  }
}

TEST(StexConcurrency, EnvironmentOnlyTunesMessageDays) {
  struct Case {
    std::optional<std::string> env;
    int want;
  };
  for (const Case& c : {Case{std::nullopt, 8}, Case{"0", 8}, Case{"-3", 8}, Case{"abc", 8}, Case{"", 8},
                        Case{"4x", 8}, Case{" 4 ", 4}, Case{"100", 32}}) {
    EXPECT_EQ(clampWorkItemConcurrency(resolveWorkItemConcurrencyFrom("message_shard", 32, c.env)), c.want)
        << c.env.value_or("<unset>");
  }
  EXPECT_EQ(clampWorkItemConcurrency(resolveWorkItemConcurrencyFrom("conversation_snapshot", 32, "4")), 32);
  EXPECT_EQ(clampWorkItemConcurrency(0), 1);
}

TEST(StexStageItems, SplitsByKindInPlanOrder) {
  std::vector<dr::AnalysisPlanItem> plan{stexItem("conversation/qk/a1/20240501_20240503"),
                                         stexItem("message/qk/a1/20240501"), stexItem("message/qk/a1/20240502")};
  EXPECT_EQ(analysisPlanItemsForStage("conversation_snapshot", plan)->size(), 1u);
  auto msgs = analysisPlanItemsForStage("message_shard", plan);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].LogicalKey.String(), "message/qk/a1/20240502");
  EXPECT_EQ(analysisPlanItemsForStage("reply", plan).error().Text(), "unsupported chat-analysis stage \"reply\"");
}

TEST(StexAdvance, ErrorsByManifestStatus) {
  dr::StageManifest m;
  m.StageID = "message_shard";
  struct Case {
    std::string status;
    std::optional<om::RuntimeError> err;
    std::string want;
  };
  const std::vector<Case> cases{
      {"ready", std::nullopt, ""},
      {"failed", om::RuntimeError{"source_rate_limited", "slow down", true},
       "chat-analysis stage \"message_shard\" failed: source_rate_limited: slow down"},
      {"failed", std::nullopt, "stage_ready_policy_failed: stage did not satisfy ready policy"},
      {"partial_ready", std::nullopt, "stage_ready_policy_failed: stage is not ready for dependent execution"},
      {"stale", std::nullopt, "stage_ready_policy_failed: stage is not ready for dependent execution"},
      {"", std::nullopt, "stage_not_terminal: stage did not produce a terminal result"},
  };
  for (const Case& c : cases) {
    m.Status = c.status;
    m.Error = c.err;
    errors::Error got = stageAdvanceError(m);
    EXPECT_EQ(got ? got.Text() : "", c.want) << c.status;
  }
  // The manifest's record stays findable for classification.
  m.Status = "failed";
  m.Error = om::RuntimeError{"source_auth_failed", "denied", false};
  EXPECT_EQ(classifyRuntimeError(stageAdvanceError(m))->Code, "source_auth_failed");

  errors::Error attempt = errors::New("finaliser broke");
  m.Status = "running";
  EXPECT_EQ(stageCompletionError(attempt, m).Text(), "finaliser broke");
  m.Status = "partial_ready";
  errors::Error joined = stageCompletionError(attempt, m);
  EXPECT_NE(joined.Text().find("stage is not ready for dependent execution"), std::string::npos);
  EXPECT_NE(joined.Text().find("finaliser broke"), std::string::npos);
}

TEST(StexClassify, ErrorChainsMapToStableCodes) {
  struct Case {
    errors::Error err;
    std::string code;
    bool retryable;
  };
  const std::vector<Case> cases{
      {oc::WrapErrorKind(dr::ErrAnalysisPlanBindingMismatch(), "x"), "request_binding_mismatch", false},
      {errors::Wrapf("outer", oc::WrapErrorKind(dr::ErrReadyDatasetAlreadyCommitted(), "y")),
       "request_binding_mismatch", false},
      {oc::WrapErrorKind(dr::ErrChecksumMismatch(), "z"), "invalid_storage_contract", false},
      {errors::Wrapf("w", om::RuntimeErrorValue({"source_rate_limited", "m", true})), "source_rate_limited", true},
      {errors::WithCondition("context canceled", errors::Condition::Canceled), "context_canceled", true},
      {errors::WithCondition("late", errors::Condition::DeadlineExceeded), "deadline_exceeded", true},
      {oc::ContractError("bad"), "invalid_storage_contract", false},
      {oc::WrapErrorKind(dr::ErrUnsafeDownloadRuntimePath(), "p"), "unsafe_storage_path", false},
      {oc::WrapErrorKind(dr::ErrInvalidDownloadRuntimePlan(), "q"), "invalid_runtime_contract", false},
      {errors::New("disk on fire"), "stage_execution_failed", true},
  };
  for (const Case& c : cases) {
    auto got = classifyRuntimeError(c.err);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Code, c.code) << c.err.Text();
    EXPECT_EQ(got->Retryable, c.retryable) << c.err.Text();
  }
  EXPECT_EQ(classifyRuntimeError(errors::WithCondition("x", errors::Condition::Canceled))->Message, "context canceled");
  EXPECT_EQ(classifyRuntimeError(errors::New("disk on fire"))->Message, "disk on fire");
  EXPECT_FALSE(classifyRuntimeError({}).has_value());
}

TEST(StexJobFinish, TerminalStateOfTheJobRecord) {
  dr::StageManifest m;
  m.Status = "partial_ready";
  EXPECT_EQ(jobFinishOptions({}, "r1__message_shard", m),
            (JobFinishState{"partial_ready", "runs/r1__message_shard/stage_manifest.json", std::nullopt}));
  EXPECT_EQ(jobFinishOptions(errors::New("boom"), "j", m).Error->Code, "stage_execution_failed");
  EXPECT_EQ(jobFinishOptions(errors::New("boom"), "j", m).StageManifestRef, "");
  m.Status = "failed";
  m.Error = om::RuntimeError{"source_retryable", "again", true};
  EXPECT_EQ(jobFinishOptions({}, "j", m), (JobFinishState{"failed", "", m.Error}));
  m.Status = "running";
  EXPECT_EQ(jobFinishOptions({}, "j", m).Error,
            (om::RuntimeError{"stage_not_terminal", "stage did not produce a terminal manifest", true}));
}

// A fake stage: items in `failing` fail on every attempt with `code`; the
// retry set handed to each attempt is recorded.
struct StexFakeStage {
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
    return {{}, stexManifest(stage, items, ok, code), {}};
  }
};

TEST(StexAttempts, PartialMessageStageRetriesMissingThenSkipsThem) {
  StexFakeStage fake{"message_shard", stexMessageDays(5), {"message/qk/a1/20240504", "message/qk/a1/20240502"}};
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

TEST(StexAttempts, WholeMessageStageFailureDependsOnTheCodes) {
  auto days = stexMessageDays(3);
  std::set<std::string> all;
  for (const auto& d : days) all.insert(d.LogicalKey.String());

  StexFakeStage limited{"message_shard", days, all};
  auto accepted = runStageAttempts("message_shard", days, std::ref(limited));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(limited.calls.size(), 2u);
  EXPECT_EQ(accepted->SkippedKeys.size(), 3u);

  for (std::string code : {"source_auth_failed", "object_commit_failed", " "}) {
    StexFakeStage fatal{"message_shard", days, all, code};
    auto failed = runStageAttempts("message_shard", days, std::ref(fatal));
    EXPECT_FALSE(failed.has_value()) << code;
    EXPECT_EQ(fatal.calls.size(), 1u) << code;
  }
  // One auth failure among rate limits also fails the run.
  StexFakeStage mixed{"message_shard", days, all};
  auto mixedAttempt = [&](const std::optional<std::set<std::string>>& retry) {
    StageAttemptOutcome out = mixed(retry);
    out.Manifest.Failures[1].Code = "source_auth_failed";
    return out;
  };
  EXPECT_FALSE(runStageAttempts("message_shard", days, mixedAttempt).has_value());
}

// The stage's retry after a rate limit waits the delay the source named, or,
// when it is longer than a run waits out, stops with the limit and its delay.
TEST(StexAttempts, RetryAfterARateLimitWaitsTheSourcesDelay) {
  auto days = stexMessageDays(3);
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
    StexFakeStage fake{"message_shard", days, {"message/qk/a1/20240502"}};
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
  StexFakeStage fake{"message_shard", days, {"message/qk/a1/20240502"}};
  auto stopped = runStageAttempts("message_shard", days, std::ref(fake), [](std::chrono::milliseconds) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(errors::Is(stopped.error(), errors::Condition::Canceled));
  EXPECT_EQ(fake.calls.size(), 1u);
  (void)TakeSourceRateLimitDelay();
}

// One refused login among items that succeeded is no partial result: the
// run fails at once, without a retry, with the authentication code.
TEST(StexAttempts, AuthenticationFailureOfOneItemFailsTheStage) {
  struct Case {
    const char* stage;
    std::vector<dr::AnalysisPlanItem> items;
    std::string failing;
  };
  const std::vector<Case> cases{
      {"message_shard", stexMessageDays(3), "message/qk/a1/20240502"},
      {"conversation_snapshot",
       {stexItem("conversation/qk/a1/20240501_20240503"), stexItem("conversation/qk/a2/20240501_20240503")},
       "conversation/qk/a2/20240501_20240503"},
  };
  for (const Case& c : cases) {
    StexFakeStage fake{c.stage, c.items, {c.failing}, "source_auth_failed"};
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
  dr::StageManifest clean = stexManifest("message_shard", stexMessageDays(2), {"message/qk/a1/20240501"},
                                         "source_rate_limited");
  EXPECT_FALSE(stageAuthenticationError(clean));
}

TEST(StexAttempts, ConversationStageRules) {
  std::vector<dr::AnalysisPlanItem> accounts{stexItem("conversation/qk/a1/20240501_20240503"),
                                             stexItem("conversation/qk/a2/20240501_20240503")};
  StexFakeStage partial{"conversation_snapshot", accounts, {"conversation/qk/a2/20240501_20240503"}};
  auto got = runStageAttempts("conversation_snapshot", accounts, std::ref(partial));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SkippedKeys, (std::vector<std::string>{"conversation/qk/a2/20240501_20240503"}));

  // Every account failed: no retry, the run fails with the stage error.
  StexFakeStage failed{"conversation_snapshot", accounts,
                       {"conversation/qk/a1/20240501_20240503", "conversation/qk/a2/20240501_20240503"}};
  auto bad = runStageAttempts("conversation_snapshot", accounts, std::ref(failed));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(failed.calls.size(), 1u);
  EXPECT_EQ(bad.error().Text(), "chat-analysis stage \"conversation_snapshot\" failed: source_rate_limited: every item failed");

  // A partial retry that lists no object at all is not accepted.
  int n = 0;
  auto emptyRetry = [&](const std::optional<std::set<std::string>>&) {
    StageAttemptOutcome out{{}, stexManifest("conversation_snapshot", accounts, {"conversation/qk/a1/20240501_20240503"}, "x"), {}};
    if (n++ == 1) out.Manifest.Objects.clear();
    return out;
  };
  EXPECT_FALSE(runStageAttempts("conversation_snapshot", accounts, emptyRetry).has_value());
}

TEST(StexAttempts, AttemptErrorFailsWithoutRetry) {
  auto days = stexMessageDays(2);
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

TEST(StexStages, CollectsAcceptedStagesAndChecksCoverage) {
  std::vector<dr::AnalysisPlanItem> plan{stexItem("conversation/qk/a1/20240501_20240503"),
                                         stexItem("message/qk/a1/20240501"), stexItem("message/qk/a1/20240502")};
  std::vector<std::string> order;
  auto runner = [&](const StageRef& stage, const std::vector<dr::AnalysisPlanItem>& items,
                    const std::optional<std::set<std::string>>& retry) {
    order.push_back(stage.StageID + (retry ? "+retry" : ""));
    std::set<std::string> ok;
    for (const auto& item : items) {
      if (item.LogicalKey.String() != "message/qk/a1/20240502") ok.insert(item.LogicalKey.String());
    }
    StageAttemptOutcome out{{}, stexManifest(stage.StageID, items, ok, "source_retryable"), {}};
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

TEST(StexScratch, CleanupRemovesWorkerScratchAndTheStagePlan) {
  const strutil::ScopedTempDir tmp("stex_scratch");
  const auto& root = tmp.path();
  dr::Storage storage = dr::NewStorage(root.string());
  ASSERT_TRUE(storage.EnsureLayout().has_value());
  for (std::string job : {"r1__conversation_snapshot", "r1__message_shard"}) {
    for (std::string dir : {"plan", "checkpoints", "work_items", "failures"}) {
      std::filesystem::create_directories(root / "staging" / job / dir / "x");
    }
    std::ofstream(root / "staging" / job / "job_context.json") << "{}";
  }
  dr::AnalysisPlan plan{1, "r1", {stexItem("conversation/qk/a1/20240501_20240503")}};
  cleanupStageScratchBestEffort(storage, plan, "r1");
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/checkpoints"));
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/failures"));
  EXPECT_FALSE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/plan"));
  EXPECT_TRUE(std::filesystem::exists(root / "staging/r1__conversation_snapshot/job_context.json"));
  // No message item in the plan: the message job is left alone.
  EXPECT_TRUE(std::filesystem::exists(root / "staging/r1__message_shard/work_items"));
}

SnapshotInstant stexAt(const std::string& text) {
  auto p = strutil::ParseRFC3339(text).value();
  return SnapshotInstant(seconds(p.UnixSeconds));
}

TEST(StexReuse, SnapshotFreshnessAndCoverage) {
  // 11:00 in UTC+08:00 on 2024-05-03.
  const SnapshotInstant now = stexAt("2024-05-03T11:00:00+08:00");
  const SnapshotInstant rangeStart = stexAt("2024-05-01T00:00:00+08:00");
  const SnapshotInstant reqEnd = stexAt("2024-05-03T10:59:00+08:00");
  const SnapshotInstant storedEnd = stexAt("2024-05-03T10:15:00+08:00");
  const std::string fresh = "2024-05-03T10:20:00+08:00";  // 40 minutes old
  const std::string stale = "2024-05-03T09:59:00+08:00";  // 61 minutes old
  EXPECT_TRUE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, fresh, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, stale, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, stexAt("2024-05-03T09:59:00+08:00"), rangeStart, reqEnd, fresh, now));
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, storedEnd, rangeStart, reqEnd, "not a time", now));
  // Starting later than requested never covers.
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart + hours(1), reqEnd, rangeStart, reqEnd, fresh, now));
  // Covering today's data still needs freshness.
  EXPECT_FALSE(conversationSnapshotCovers(rangeStart, reqEnd + hours(1), rangeStart, reqEnd, stale, now));
  // A window closed by today's midnight needs none.
  const SnapshotInstant midnight = stexAt("2024-05-03T00:00:00+08:00");
  EXPECT_TRUE(conversationSnapshotCovers(rangeStart, midnight, rangeStart, midnight - hours(2), "", now));
}

TEST(StexReuse, RecordsFilteredByWindowAndSorted) {
  auto parsed = jsonstrict::Decode(R"([
    {"conversationId":"c3","latestMessage":{"sentAt":"2024-05-01T10:00:00.5+08:00"}},
    {"conversationId":"c1","latestMessage":{"sentAt":"2024-05-02T00:00:00+08:00"}},
    {"conversationId":"c2","latestMessage":{"sentAt":"2024-04-30T23:59:59+08:00"}},
    {"conversationId":"c4","latestMessage":{"sentAt":"yesterday"}},
    {"conversationId":"c5","latestMessage":{}},
    {"conversationId":"c6"},
    {"conversationId":"c0","latestMessage":{"sentAt":"2024-05-01T00:00:00+08:00"}}
  ])");
  ASSERT_TRUE(parsed.has_value());
  std::vector<jsonstrict::Value> records(parsed->begin(), parsed->end());
  auto kept = filterConversationRecordsByWindow(records, stexAt("2024-05-01T00:00:00+08:00"),
                                                stexAt("2024-05-02T00:00:00+08:00"));
  auto sorted = sortReusedConversationRecords(kept);
  ASSERT_TRUE(sorted.has_value());
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0]["conversationId"], "c0");
  EXPECT_EQ((*sorted)[1]["conversationId"], "c3");
  EXPECT_FALSE(sortReusedConversationRecords({jsonstrict::Value{{"conversationId", 7}}}).has_value());
}

// An inner adapter whose answer for an item is scripted: each call takes the
// next scripted answer of its item ("ok", "empty" without an object, "fail").
class StexScriptedAdapter final : public om::WorkItemAdapter {
 public:
  std::expected<om::AdapterResult, errors::Error> Execute(const ctx::Context*, const om::WorkItem& item,
                                                          const std::optional<om::WorkCheckpoint>&) const override {
    std::string answer = "ok";
    if (auto it = script.find(item.WorkItemID); it != script.end() && !it->second.empty()) {
      answer = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (answer == "fail") return std::unexpected(errors::New("remote side failed"));
    om::AdapterResult result;
    if (answer == "ok") result.LatestObjectCandidate = om::LatestObjectCandidate{};
    return result;
  }
  mutable std::map<std::string, std::vector<std::string>> script;
};

// The watch tells once, on the answer that completes the set of distinct
// items with an object, and never for failed or empty answers.
TEST(StexAnswerWatch, TellsOnceWhenEveryItemHasAnObject) {
  struct Case {
    const char* name;
    std::vector<std::string> calls;  // item ids in call order
    std::map<std::string, std::vector<std::string>> script;
    int toldAfterCall;  // 1-based call after which it has told; 0: never
  };
  const std::vector<Case> cases = {
      {"every item answered", {"a", "b", "c"}, {}, 3},
      {"a failed answer counts once it is answered again", {"a", "b", "c", "b"}, {{"b", {"fail", "ok"}}}, 4},
      {"an answer without an object is not counted", {"a", "b", "c"}, {{"c", {"empty"}}}, 0},
      {"an item answered twice counts once", {"a", "a", "b", "c", "c"}, {}, 4},
      {"fewer items than expected", {"a", "b"}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<StexScriptedAdapter>();
    inner->script = c.script;
    int told = 0;
    int toldAt = 0;
    int call = 0;
    StageAnswerWatch watch(inner, 3, [&] {
      ++told;
      toldAt = call;
    });
    ctx::Context background;
    for (const std::string& id : c.calls) {
      ++call;
      om::WorkItem item;
      item.WorkItemID = id;
      (void)watch.Execute(&background, item, std::nullopt);
    }
    EXPECT_EQ(told, c.toldAfterCall > 0 ? 1 : 0);
    EXPECT_EQ(toldAt, c.toldAfterCall);
    EXPECT_EQ(watch.told(), c.toldAfterCall > 0);
  }
}

}  // namespace
}  // namespace sellbox::chatdownload

#pragma GCC diagnostic pop
