#include "chatdownload/worker_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stop_token>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/test_support.hpp"
#include "objectmodel/runtime_error.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "chatdownload/test_support.hpp"

namespace sellbox::chatdownload {
namespace {

namespace wat_dr = jobruntime;
namespace wat_oc = objectcontract;
namespace wat_om = objectmodel;

using downloadtest::DayItem;
using downloadtest::kDayConvKey;
using downloadtest::kDayEnd;
using downloadtest::kDayMsgKey;
using downloadtest::kDayStart;

wat_oc::LogicalKey watKey(std::string_view text) { return wat_oc::testsupport::MustParseLogicalKey(text); }

wat_dr::JobContext watJob(std::string_view stage) {
  wat_dr::JobContext job;
  job.AnalysisRequestID = "req1";
  job.DownloadJobID = "req1__" + std::string(stage);
  job.StageID = std::string(stage);
  job.RequestDigest = "digest";
  return job;
}

const wat_om::RuntimeInstant kWatCreated{std::chrono::seconds(1'772'300'000)};

wat_om::WorkItem watWork(const wat_dr::AnalysisPlanItem& item, std::string_view stage) {
  auto work = MapAnalysisPlanItemToWorkItem(item, watJob(stage), kWatCreated);
  if (!work) throw std::runtime_error(work.error().Text());
  return *work;
}

// Answers with a candidate of `answerKey` (the asked item's key when empty)
// or with `failure`; counts calls per method.
class WatSource final : public CandidateSource {
 public:
  std::string answerKey;
  errors::Error failure;
  std::function<void()> during;
  mutable std::atomic<int> messageCalls{0};
  mutable std::atomic<int> conversationCalls{0};

  CandidateResult FetchActiveMessages(const ctx::Context*, const wat_dr::AnalysisPlanItem& item) const override {
    ++messageCalls;
    return answer(item);
  }
  CandidateResult FetchConversation(const ctx::Context*, const wat_dr::AnalysisPlanItem& item) const override {
    ++conversationCalls;
    return answer(item);
  }

 private:
  CandidateResult answer(const wat_dr::AnalysisPlanItem& item) const {
    if (during) during();
    if (failure) return std::unexpected(failure);
    return wat_om::LatestObjectCandidate{answerKey.empty() ? item.LogicalKey : watKey(answerKey), "{\"bytes\":1}", {}};
  }
};

template <class T>
std::string watErr(const std::expected<T, errors::Error>& result) {
  return result ? std::string("<ok>") : result.error().Text();
}

TEST(WorkerAdapterMapping, FillsEveryFieldFromItemAndJob) {
  auto work = MapAnalysisPlanItemToWorkItem(DayItem(kDayMsgKey), watJob("message_shard"), kWatCreated);
  ASSERT_TRUE(work) << watErr(work);
  EXPECT_EQ(work->SchemaVersion, "download_work_item_v2");
  EXPECT_EQ(work->AnalysisRequestID, "req1");
  EXPECT_EQ(work->DownloadJobID, "req1__message_shard");
  EXPECT_EQ(work->StageID, "message_shard");
  EXPECT_EQ(work->WorkItemID, *wat_dr::WorkItemID(watKey(kDayMsgKey)));
  EXPECT_EQ(work->WorkItemType, "message_shard");
  EXPECT_EQ(work->AccountID, "1001");
  EXPECT_EQ(work->ObjectType, "message");
  EXPECT_EQ(work->LogicalKey, "ulvo/1001/20260301");
  EXPECT_EQ(work->TimeRangeStart, kDayStart);
  EXPECT_EQ(work->TimeRangeEnd, kDayEnd);
  EXPECT_EQ(work->DependencyLogicalKey, "");
  EXPECT_EQ(work->RequestDigest, "digest");
  EXPECT_EQ(work->CreatedAt, kWatCreated);

  auto conv = MapAnalysisPlanItemToWorkItem(DayItem(kDayConvKey), watJob("conversation_snapshot"), kWatCreated);
  ASSERT_TRUE(conv) << watErr(conv);
  EXPECT_EQ(conv->WorkItemType, "conversation_snapshot");
  EXPECT_EQ(conv->LogicalKey, "ulvo/1001/20260301_20260301");
}

TEST(WorkerAdapterMapping, RefusesBadJobsAndItems) {
  const std::string p = "invalid object contract: ";
  auto padded = watJob("message_shard");
  padded.DownloadJobID = " job";
  auto blankDigest = watJob("message_shard");
  blankDigest.RequestDigest = "";
  auto withDependency = DayItem(kDayMsgKey);
  withDependency.ExpectedConversationIDsFromLogicalKey = watKey(kDayConvKey);
  auto badWindow = DayItem(kDayMsgKey);
  badWindow.Window.EndExclusive = "2026-03-03T00:00:00+08:00";
  struct Case {
    std::string name;
    wat_dr::AnalysisPlanItem item;
    wat_dr::JobContext job;
    wat_om::RuntimeInstant created;
    std::string want;
  } cases[] = {
      {"padded job id", DayItem(kDayMsgKey), padded, kWatCreated, p + "downloadJobId is required and canonical"},
      {"blank digest", DayItem(kDayMsgKey), blankDigest, kWatCreated, p + "requestDigest is required and canonical"},
      {"zero createdAt", DayItem(kDayMsgKey), watJob("message_shard"), {}, p + "WorkItem createdAt is required"},
      {"dependency", withDependency, watJob("message_shard"), kWatCreated,
       p + "active Message item cannot declare a Conversation dependency"},
      {"window off key", badWindow, watJob("message_shard"), kWatCreated,
       p + "analysis plan item coverage is invalid"},
      {"message in conversation stage", DayItem(kDayMsgKey), watJob("conversation_snapshot"), kWatCreated,
       p + "Message item requires stage \"message_shard\""},
      {"conversation in message stage", DayItem(kDayConvKey), watJob("message_shard"), kWatCreated,
       p + "Conversation item requires stage \"conversation_snapshot\""},
  };
  for (const auto& c : cases) {
    auto work = MapAnalysisPlanItemToWorkItem(c.item, c.job, c.created);
    ASSERT_FALSE(work) << c.name;
    EXPECT_EQ(work.error().Text(), c.want) << c.name;
    EXPECT_TRUE(wat_oc::HasErrorKind(work.error(), wat_oc::ErrInvalidObjectContract())) << c.name;
  }
}

TEST(WorkerAdapterBuild, RefusesEmptyAndDuplicateItems) {
  auto source = std::make_shared<WatSource>();
  EXPECT_EQ(watErr(NewWorkerAdapter(source, {})), "invalid object contract: Worker plan items are required");
  auto dup = NewWorkerAdapter(source, {DayItem(kDayMsgKey), DayItem(kDayConvKey), DayItem(kDayMsgKey)});
  EXPECT_EQ(watErr(dup), "invalid object contract: duplicate WorkItem \"" +
                             *wat_dr::WorkItemID(watKey(kDayMsgKey)) + "\"");
}

TEST(WorkerAdapterExecute, FetchesByKindAndReturnsCandidate) {
  auto source = std::make_shared<WatSource>();
  auto adapter = NewWorkerAdapter(source, {DayItem(kDayMsgKey), DayItem(kDayConvKey)});
  ASSERT_TRUE(adapter) << watErr(adapter);
  const ctx::Context context;

  auto msg = (*adapter)->Execute(&context, watWork(DayItem(kDayMsgKey), "message_shard"), std::nullopt);
  ASSERT_TRUE(msg) << watErr(msg);
  ASSERT_TRUE(msg->LatestObjectCandidate);
  EXPECT_EQ(msg->LatestObjectCandidate->LogicalKey.String(), kDayMsgKey);
  EXPECT_EQ(msg->LatestObjectCandidate->Object, "{\"bytes\":1}");
  EXPECT_EQ(source->messageCalls, 1);

  auto conv = (*adapter)->Execute(&context, watWork(DayItem(kDayConvKey), "conversation_snapshot"), std::nullopt);
  ASSERT_TRUE(conv) << watErr(conv);
  EXPECT_EQ(source->conversationCalls, 1);
}

TEST(WorkerAdapterExecute, RefusesBeforeCallingSource) {
  const std::string p = "invalid object contract: ";
  auto source = std::make_shared<WatSource>();
  auto adapter = NewWorkerAdapter(source, {DayItem(kDayMsgKey)});
  ASSERT_TRUE(adapter);
  const ctx::Context context;
  std::stop_source stopped;
  stopped.request_stop();
  const ctx::Context cancelled = ctx::Context().WithStopToken(stopped.get_token());

  const auto good = watWork(DayItem(kDayMsgKey), "message_shard");
  auto editedEnd = good;
  editedEnd.TimeRangeEnd = "2026-03-01T12:00:00+08:00";
  auto editedDependency = good;
  editedDependency.DependencyLogicalKey = std::string(kDayConvKey);
  auto unknown = watWork(DayItem(kDayConvKey), "conversation_snapshot");

  struct Case {
    std::string name;
    const ctx::Context* context;
    wat_om::WorkItem work;
    std::string want;
  } cases[] = {
      {"edited end", &context, editedEnd, p + "WorkItem identity differs from sealed AnalysisPlan item"},
      {"edited dependency", &context, editedDependency, p + "WorkItem identity differs from sealed AnalysisPlan item"},
      {"unknown id", &context, unknown,
       p + "WorkItem \"" + unknown.WorkItemID + "\" is not bound to the sealed AnalysisPlan"},
      {"no context", nullptr, good, p + "Worker context is required"},
      {"cancelled", &cancelled, good, "context canceled"},
  };
  for (const auto& c : cases) {
    auto result = (*adapter)->Execute(c.context, c.work, std::nullopt);
    EXPECT_EQ(watErr(result), c.want) << c.name;
  }
  EXPECT_EQ(source->messageCalls, 0);

  auto sourceless = NewWorkerAdapter(nullptr, {DayItem(kDayMsgKey)});
  ASSERT_TRUE(sourceless) << watErr(sourceless);
  EXPECT_EQ(watErr((*sourceless)->Execute(&context, good, std::nullopt)), p + "Worker adapter is not initialized");
}

TEST(WorkerAdapterExecute, ChecksWhatTheSourceAnswered) {
  const ctx::Context context;
  const auto work = watWork(DayItem(kDayMsgKey), "message_shard");

  auto wrongKey = std::make_shared<WatSource>();
  wrongKey->answerKey = "message/ulvo/1002/20260301";
  auto adapter = NewWorkerAdapter(wrongKey, {DayItem(kDayMsgKey)});
  ASSERT_TRUE(adapter);
  EXPECT_EQ(watErr((*adapter)->Execute(&context, work, std::nullopt)),
            "invalid object contract: source candidate logicalKey \"message/ulvo/1002/20260301\" differs from "
            "sealed item \"message/ulvo/1001/20260301\"");

  // A contract failure of the source comes back classified, not raw.
  auto failing = std::make_shared<WatSource>();
  failing->failure = SourceContractError("bad reply");
  adapter = NewWorkerAdapter(failing, {DayItem(kDayMsgKey)});
  ASSERT_TRUE(adapter);
  auto failed = (*adapter)->Execute(&context, work, std::nullopt);
  ASSERT_FALSE(failed);
  const auto* runtime = wat_om::FindRuntimeError(failed.error());
  ASSERT_NE(runtime, nullptr) << failed.error().Text();
  EXPECT_EQ(runtime->Code, kCodeSourceContractInvalid);
  EXPECT_FALSE(runtime->Retryable);

  // Cancelled while the fetch ran: the candidate is dropped.
  std::stop_source stop;
  const ctx::Context cancellable = ctx::Context().WithStopToken(stop.get_token());
  auto slow = std::make_shared<WatSource>();
  slow->during = [&stop] { stop.request_stop(); };
  adapter = NewWorkerAdapter(slow, {DayItem(kDayMsgKey)});
  ASSERT_TRUE(adapter);
  auto late = (*adapter)->Execute(&cancellable, work, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), errors::Condition::Canceled));
}

}  // namespace
}  // namespace sellbox::chatdownload
