// Pins the stage planner: the analysis plan is sealed once and racing seals all get the winner; a stage plan writes
// its items then the plan in key order, and a replay must match and may only grow. Message requests bind the
// conversation ids read through PltReader, a fake verified-Conversation reader that counts reads and can hold them;
// stores, contexts and work items come from planner_test_support.
#include "jobruntime/planner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "objectstore/durable_root.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/planner_test_support.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "jobruntime/work_items.hpp"

namespace sellbox::jobruntime {
// A named namespace of its own: test sources may share one translation unit.
namespace planner_tests {

using namespace stage_testing;

// A day inside the dependency's window.
constexpr std::string_view kPltMsgKey = "message/qk/acct0/20240429";
constexpr std::string_view kPltMsgStart = "2024-04-29T00:00:00+08:00";
constexpr std::string_view kPltMsgEnd = "2024-04-30T00:00:00+08:00";
constexpr std::string_view kPltDepKey = "conversation/qk/acct0/20240424_20240430";

// A verified-Conversation reader answering from a function; counts reads and
// can hold every read until released.
class PltReader final : public om::PlannerObjectStore {
 public:
  using ReadFunc = std::function<std::expected<om::VerifiedConversationSnapshot, errors::Error>(int call)>;
  explicit PltReader(ReadFunc read) : read_(std::move(read)) {}

  std::expected<om::VerifiedConversationSnapshot, errors::Error> ReadVerifiedConversationSnapshotContext(
      const ctx::Context*, const oc::LogicalKey&) const override {
    const int call = reads.fetch_add(1) + 1;
    if (gate.valid()) gate.wait();
    return read_(call);
  }
  std::expected<om::ReuseResult, errors::Error> ResolveContext(const ctx::Context*,
                                                               const om::ReuseRequest&) const override {
    return om::ReuseResult{std::string(om::ReuseNeedsFullRefetch), {}, {}, {}};
  }

  mutable std::atomic<int> reads{0};
  std::shared_future<void> gate;

 private:
  ReadFunc read_;
};

om::VerifiedConversationSnapshot pltSnapshot(std::string_view records) {
  return {StageObjectBytes(StageKey(kPltDepKey), kConvStart, kConvEnd, records), std::string(kConvEnd)};
}

std::shared_ptr<PltReader> pltReaderOf(std::string_view records) {
  const std::string copy(records);
  return std::make_shared<PltReader>([copy](int) { return pltSnapshot(copy); });
}

TEST(PlannerAnalysisPlanTest, SealsOnceThenReadsTheStoredPlan) {
  StageStore store;
  EXPECT_EQ(ErrText(NewPlanner(store.control()).ReadOrSealAnalysisPlan(StageAnalysisPlan("req-1", ConversationObjects(1)))),
            "invalid download runtime plan: AnalysisPlanStore is required");

  const Planner planner = NewPlanner(store.control()).WithAnalysisPlanStore(store.plans);
  auto first = planner.ReadOrSealAnalysisPlan(StageAnalysisPlan("req-1", ConversationObjects(2)));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->AlreadySealed);
  // A later run with another item list still gets the stored plan: the
  // caller, not the planner, decides whether it fits.
  auto again = planner.ReadOrSealAnalysisPlan(StageAnalysisPlan("req-1", ConversationObjects(3)));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->AlreadySealed);
  EXPECT_EQ(again->Sealed.Checksum(), first->Sealed.Checksum());
  EXPECT_EQ(again->Sealed.Plan().Items.size(), 2u);
}

TEST(PlannerAnalysisPlanTest, RacingSealsAllReturnTheWinner) {
  StageStore store;
  const Planner planner = NewPlanner(store.control()).WithAnalysisPlanStore(store.plans);
  constexpr int kRacers = 8;
  std::vector<std::expected<ReadOrSealAnalysisPlanResult, errors::Error>> results(kRacers);
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        results[i] = planner.ReadOrSealAnalysisPlan(StageAnalysisPlan("req-race", ConversationObjects(i + 1)));
      });
    }
  }
  std::set<std::string> checksums;
  int sealedHere = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().Text();
    checksums.insert(result->Sealed.Checksum());
    if (!result->AlreadySealed) ++sealedHere;
  }
  EXPECT_EQ(checksums.size(), 1u);
  EXPECT_EQ(sealedHere, 1);
}

TEST(PlannerStagePlanTest, FirstPlanWritesItemsAndPlanInKeyOrder) {
  StageStore store;
  const JobContext job = store.Job(kStageConversationSnapshot);
  std::vector<StageObject> objects = ConversationObjects(3);
  std::vector<PlannedWorkItem> input = StagePlannedItems(job, objects);
  std::reverse(input.begin(), input.end());
  const Planner planner = NewPlanner(store.control()).WithObjectStore(store.objects);

  auto planned = planner.Plan(input, job);
  ASSERT_TRUE(planned) << planned.error().Text();
  const om::StagePlan& plan = planned->StagePlan;
  EXPECT_EQ(plan.Status, "planned");
  EXPECT_FALSE(plan.AllowEmpty);
  EXPECT_EQ(plan.WorkItemCount, 3);
  EXPECT_EQ(plan.CreatedAt, job.CreatedAt);
  ASSERT_EQ(plan.WorkItems.size(), 3u);
  ASSERT_EQ(planned->ReuseRequests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      EXPECT_LT(plan.WorkItems[i - 1].WorkItemID, plan.WorkItems[i].WorkItemID);
    }
    const om::ReuseRequest& request = planned->ReuseRequests[i];
    EXPECT_EQ(WorkItemID(request.LogicalKey).value(), plan.WorkItems[i].WorkItemID);
    EXPECT_FALSE(request.ExpectedConversationIDs.has_value());
    EXPECT_EQ(request.RequiredCoverage.Window, (oc::ObjectWindow{std::string(kConvStart), std::string(kConvEnd)}));
    EXPECT_FALSE(store.readFile(store.stagingFile(job, "work_items", plan.WorkItems[i].WorkItemID + ".json")).empty());
  }
  auto stored = planner.existingPlan(job);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, plan);
}

TEST(PlannerStagePlanTest, LargeStagesPersistEveryItemAndReportAFailingOne) {
  for (const int count : {3, 20}) {  // one writer, then several
    StageStore store;
    const JobContext job = store.Job(kStageConversationSnapshot);
    const Planner planner = NewPlanner(store.control()).WithObjectStore(store.objects);
    std::vector<om::WorkItem> items;
    for (const PlannedWorkItem& planned : StagePlannedItems(job, ConversationObjects(count))) {
      items.push_back(planned.WorkItem);
    }
    auto refs = planner.PersistPreparedWorkItems(items, job);
    ASSERT_TRUE(refs) << refs.error().Text();
    ASSERT_EQ(refs->size(), items.size());
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < refs->size(); ++i) {
      if (i > 0) {
        EXPECT_LT((*refs)[i - 1].WorkItemID, (*refs)[i].WorkItemID);
      }
      bytes.push_back(store.readFile(store.stagingFile(job, "work_items", (*refs)[i].WorkItemID + ".json")));
      EXPECT_FALSE(bytes.back().empty()) << count << " " << (*refs)[i].WorkItemID;
    }
    // Persisting again keeps every stored file as it was.
    std::vector<om::WorkItem> later = items;
    for (om::WorkItem& item : later) item.CreatedAt += std::chrono::hours(1);
    ASSERT_TRUE(planner.PersistPreparedWorkItems(later, job));
    for (std::size_t i = 0; i < refs->size(); ++i) {
      EXPECT_EQ(store.readFile(store.stagingFile(job, "work_items", (*refs)[i].WorkItemID + ".json")), bytes[i]);
    }

    // An unreadable stored item fails the whole call, whichever thread met it.
    StageStore broken;
    const JobContext brokenJob = broken.Job(kStageConversationSnapshot);
    const std::string last = (*refs)[refs->size() - 1].WorkItemID;
    std::filesystem::create_directories(broken.stagingFile(brokenJob, "work_items", last + ".json"));
    auto failed = NewPlanner(broken.control()).WithObjectStore(broken.objects).PersistPreparedWorkItems(items, brokenJob);
    ASSERT_FALSE(failed) << count;
    EXPECT_NE(failed.error().Text().find("persisted WorkItem"), std::string::npos) << failed.error().Text();
  }
}

TEST(PlannerStagePlanTest, ReplayMustMatchAndMayOnlyGrow) {
  StageStore store;
  const JobContext job = store.Job(kStageConversationSnapshot);
  const Planner planner = NewPlanner(store.control()).WithObjectStore(store.objects);
  const std::vector<StageObject> objects = ConversationObjects(3);
  const std::vector<StageObject> firstTwo(objects.begin(), objects.begin() + 2);
  auto first = planner.Plan(StagePlannedItems(job, firstTwo), job);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string planFile = store.stagingFile(job, "plan", "stage_plan.json");
  const std::string firstBytes = store.readFile(planFile);

  // The same items, one with another createdAt: the stored plan comes back
  // untouched with the same requests.
  std::vector<PlannedWorkItem> replay = StagePlannedItems(job, firstTwo);
  replay[0].WorkItem.CreatedAt += std::chrono::hours(1);
  auto same = planner.Plan(replay, job);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->StagePlan, first->StagePlan);
  EXPECT_EQ(store.readFile(planFile), firstBytes);
  ASSERT_EQ(same->ReuseRequests.size(), first->ReuseRequests.size());
  for (std::size_t i = 0; i < same->ReuseRequests.size(); ++i) {
    EXPECT_EQ(same->ReuseRequests[i].LogicalKey, first->ReuseRequests[i].LogicalKey);
  }

  auto fewer = planner.Plan(StagePlannedItems(job, {objects[0]}), job);
  EXPECT_EQ(ErrText(fewer), "download runtime request digest mismatch: replay input set differs from sealed plan");
  EXPECT_TRUE(oc::HasErrorKind(fewer.error(), ErrDownloadRuntimeRequestDigestMismatch()));

  auto grown = planner.Plan(StagePlannedItems(job, objects), job);
  ASSERT_TRUE(grown) << grown.error().Text();
  EXPECT_EQ(grown->StagePlan.WorkItemCount, 3);
  EXPECT_EQ(grown->StagePlan.CreatedAt, first->StagePlan.CreatedAt);
  EXPECT_EQ(grown->ReuseRequests.size(), 3u);
  auto stored = planner.existingPlan(job);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(**stored, grown->StagePlan);
}

TEST(PlannerStagePlanTest, ReplayOfAChangedWindowIsRefused) {
  StageStore store;
  const JobContext job = store.Job(kStageMessageShard);
  const Planner planner = NewPlanner(store.control()).WithObjectStore(store.objects);
  // One open-tail key admits several ends within its hour bucket.
  const oc::LogicalKey key = StageKey("message/qk/acct0/20240501_2024050110");
  const StageObject early{key, std::string(kDayStart), "2024-05-01T10:15:00+08:00"};
  const StageObject late{key, std::string(kDayStart), "2024-05-01T10:30:00+08:00"};
  ASSERT_TRUE(planner.Plan(StagePlannedItems(job, {early}), job));

  auto changed = planner.Plan(StagePlannedItems(job, {late}), job);
  EXPECT_TRUE(oc::HasErrorKind(changed.error(), ErrDownloadRuntimeRequestDigestMismatch()));
  EXPECT_NE(ErrText(changed).find("differs from sealed fixed contract"), std::string::npos) << ErrText(changed);

  // Leftover item files of an interrupted run are checked the same way.
  auto prepared = planner.PersistPreparedWorkItems({StageWorkItem(job, late)}, job);
  EXPECT_NE(ErrText(prepared).find("differs from existing durable item"), std::string::npos) << ErrText(prepared);
}

TEST(PlannerStagePlanTest, OnlyTheMessageStageMayBeEmpty) {
  StageStore store;
  const Planner planner = NewPlanner(store.control());  // no object store: none is needed without items
  const JobContext messages = store.Job(kStageMessageShard);
  auto empty = planner.Plan({}, messages);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->StagePlan.AllowEmpty);
  EXPECT_EQ(empty->StagePlan.WorkItemCount, 0);
  EXPECT_TRUE(empty->ReuseRequests.empty());
  EXPECT_NE(store.readFile(store.stagingFile(messages, "plan", "stage_plan.json")).find("\"workItems\": null"),
            std::string::npos);
  auto replay = planner.Plan({}, messages);
  ASSERT_TRUE(replay) << replay.error().Text();
  EXPECT_EQ(replay->StagePlan, empty->StagePlan);

  EXPECT_EQ(ErrText(planner.Plan({}, store.Job(kStageConversationSnapshot))),
            "invalid download runtime plan: no work items for stage conversation_snapshot");
}

TEST(PlannerStagePlanTest, RefusesBadInputBeforeWriting) {
  StageStore store;
  const JobContext job = store.Job(kStageConversationSnapshot);
  const Planner planner = NewPlanner(store.control()).WithObjectStore(store.objects);
  const std::vector<PlannedWorkItem> good = StagePlannedItems(job, ConversationObjects(1));
  std::vector<PlannedWorkItem> duplicate = {good[0], good[0]};
  std::vector<PlannedWorkItem> withIDs = good;
  withIDs[0].ReuseRequest.ExpectedConversationIDs = std::vector<std::string>{};
  std::stop_source stop;
  stop.request_stop();
  const ctx::Context ended = ctx::Context().WithStopToken(stop.get_token());

  struct Case {
    const char* name;
    std::function<std::expected<StagePlanResult, errors::Error>()> run;
    std::string wantText;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"duplicate id", [&] { return planner.Plan(duplicate, job); },
       "duplicate work item \"" + good[0].WorkItem.WorkItemID + "\""},
      {"caller ids", [&] { return planner.Plan(withIDs, job); },
       "must not supply dynamic Conversation dependency data"},
      {"no object store", [&] { return NewPlanner(store.control()).Plan(good, job); }, "ObjectStore is required"},
      {"no storage", [&] { return Planner().Plan(good, job); }, "storage is required"},
      {"no context", [&] { return planner.Plan(nullptr, good, job); }, "Planner context is required"},
      {"ended context", [&] { return planner.Plan(&ended, good, job); }, "context canceled"},
  };
  for (const Case& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().Text().find(c.wantText), std::string::npos) << c.name << ": " << result.error().Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(store.root + "/staging"));
}

TEST(PlannerDependencyTest, MessageRequestsBindTheConversationIDs) {
  const JobContext job{};
  const StageObject message{StageKey(kPltMsgKey), std::string(kPltMsgStart), std::string(kPltMsgEnd)};
  om::WorkItem item = StageWorkItem(job, message, std::string(kPltDepKey));
  const ctx::Context background;

  EXPECT_EQ(ErrText(plannerReuseRequestForWorkItem(&background, nullptr, item)),
            "invalid download runtime plan: stage Conversation dependencies are required for Message planning");

  auto withIDs = pltReaderOf(R"([{"conversationId":"B"},{"conversationId":"A"},{"conversationId":"B"}])");
  StageConversationDependencies deps(withIDs);
  auto request = plannerReuseRequestForWorkItem(&background, &deps, item);
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->ExpectedConversationIDs, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(request->RequiredCoverage.Window.EndExclusive, kPltMsgEnd);

  StageConversationDependencies noRecords(pltReaderOf("[]"));
  auto none = plannerReuseRequestForWorkItem(&background, &noRecords, item);
  ASSERT_TRUE(none) << none.error().Text();
  ASSERT_TRUE(none->ExpectedConversationIDs.has_value());  // present and empty, not absent
  EXPECT_TRUE(none->ExpectedConversationIDs->empty());

  om::WorkItem foreign = item;
  foreign.DependencyLogicalKey = "conversation/qk/other/20240424_20240430";
  auto counting = pltReaderOf("[]");
  StageConversationDependencies countingDeps(counting);
  EXPECT_EQ(ErrText(plannerReuseRequestForWorkItem(&background, &countingDeps, foreign)),
            "invalid download runtime plan: Message dependency must be a same-scope Conversation logicalKey");
  EXPECT_EQ(counting->reads.load(), 0);

  auto missing = std::make_shared<PltReader>([](int) -> std::expected<om::VerifiedConversationSnapshot, errors::Error> {
    return std::unexpected(errors::WithCondition("open: no such file", errors::Condition::NotExist));
  });
  StageConversationDependencies missingDeps(missing);
  auto failed = plannerReuseRequestForWorkItem(&background, &missingDeps, item);
  ASSERT_FALSE(failed);
  const om::RuntimeError* code = om::FindRuntimeError(failed.error());
  ASSERT_NE(code, nullptr) << failed.error().Text();
  EXPECT_EQ(code->Code, "dependency_object_missing");
}

TEST(PlannerDependencyTest, PlanHandsOutTheBoundRequest) {
  StageStore store;
  const JobContext job = store.Job(kStageMessageShard);
  const StageObject message{StageKey(kPltMsgKey), std::string(kPltMsgStart), std::string(kPltMsgEnd)};
  const PlannedWorkItem planned = StagePlanned(StageWorkItem(job, message, std::string(kPltDepKey)));
  auto reader = pltReaderOf(R"([{"conversationId":"c2"},{"conversationId":"c1"}])");
  const Planner withoutCache = NewPlanner(store.control()).WithObjectStore(reader);

  EXPECT_NE(ErrText(withoutCache.Plan({planned}, job)).find("stage Conversation dependencies are required"),
            std::string::npos);
  auto result = withoutCache.WithStageConversationDependencies(NewStageConversationDependencies(reader))
                    .Plan({planned}, job);
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->ReuseRequests.size(), 1u);
  EXPECT_EQ(result->ReuseRequests[0].ExpectedConversationIDs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(result->StagePlan.WorkItems[0].DependencyLogicalKey, kPltDepKey);
}

TEST(PlannerDependencyTest, CacheLoadsEachKeyOnceAndForgetsFailures) {
  const oc::LogicalKey key = StageKey(kPltDepKey);
  const ctx::Context background;
  std::promise<void> release;
  std::atomic<bool> fail{true};
  auto reader = std::make_shared<PltReader>([&](int) -> std::expected<om::VerifiedConversationSnapshot, errors::Error> {
    if (fail.load()) return std::unexpected(errors::New("read failed"));
    return pltSnapshot(R"([{"conversationId":"c1"}])");
  });
  reader->gate = release.get_future().share();
  StageConversationDependencies deps(reader);

  std::expected<StageConversationDependency, errors::Error> a, b;
  {
    std::jthread first([&] { a = deps.Get(&background, key); });
    while (reader->reads.load() == 0) std::this_thread::yield();
    std::jthread second([&] { b = deps.Get(&background, key); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second caller start waiting
    release.set_value();
  }
  EXPECT_EQ(reader->reads.load(), 1);
  EXPECT_EQ(ErrText(a), "read failed");
  EXPECT_EQ(ErrText(b), "read failed");

  fail = false;
  auto third = deps.Get(&background, key);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(reader->reads.load(), 2);
  EXPECT_EQ(third->ConversationIDs, std::vector<std::string>{"c1"});
  EXPECT_EQ(third->Coverage.Kind, "conversation");
  ASSERT_TRUE(deps.Get(&background, key));
  EXPECT_EQ(reader->reads.load(), 2);

  EXPECT_TRUE(oc::HasErrorKind(deps.Get(&background, StageKey(kPltMsgKey)).error(), oc::ErrInvalidObjectContract()));
  EXPECT_TRUE(oc::HasErrorKind(deps.Get(nullptr, key).error(), oc::ErrInvalidObjectContract()));
  StageConversationDependencies noReader(nullptr);
  EXPECT_EQ(ErrText(noReader.Get(&background, key)),
            "invalid download runtime object: verified Conversation reader is required");
}

TEST(PlannerReuseRefTest, HitBecomesAReferenceOnlyWhenComplete) {
  const StageObject object = ConversationObjects(1)[0];
  const om::WorkItem item = StageWorkItem(JobContext{}, object);
  const std::string bytes = StageObjectBytes(object.Key, object.Start, object.End, "[]");
  const om::RuntimeInstant at = kJobCreated + std::chrono::minutes(5);
  const std::string hit(om::ReuseHit);

  auto ref = publishedObjectRefFromReuse(object.Key, at, item, {hit, bytes, ChecksumBytes(bytes), ""});
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->Path, "objects/conversation/qk/acct0/20240424_20240430.json");
  EXPECT_EQ(ref->ObjectType, "conversation");
  EXPECT_EQ(ref->LogicalKey, "qk/acct0/20240424_20240430");
  EXPECT_EQ(ref->PublishedAt, at);

  const std::vector<std::pair<om::ReuseResult, std::string>> bad = {
      {{std::string(om::ReuseRetryRead), bytes, ChecksumBytes(bytes), ""}, "reuse hit is incomplete"},
      {{hit, "", ChecksumBytes(bytes), ""}, "reuse hit is incomplete"},
      {{hit, bytes, "  ", ""}, "reuse hit is incomplete"},
      {{hit, bytes, ChecksumBytes("other"), ""}, "checksum mismatch: reuse object checksum differs"},
  };
  for (const auto& [result, want] : bad) {
    auto failed = publishedObjectRefFromReuse(object.Key, at, item, result);
    EXPECT_NE(ErrText(failed).find(want), std::string::npos) << ErrText(failed);
  }
  EXPECT_TRUE(oc::HasErrorKind(publishedObjectRefFromReuse(object.Key, at, item, bad[3].first).error(),
                               ErrChecksumMismatch()));
}

TEST(PlannerUpgradeTest, OnlyStrictExtensionsAreUpgrades) {
  StageStore store;
  const JobContext job = store.Job(kStageConversationSnapshot);
  std::vector<om::WorkItemRef> refs;
  for (const StageObject& object : ConversationObjects(3)) refs.push_back(workItemRefFromWorkItem(StageWorkItem(job, object)));
  std::sort(refs.begin(), refs.end(), [](auto& a, auto& b) { return a.WorkItemID < b.WorkItemID; });
  om::StagePlan stored{std::string(om::kStagePlanSchemaVersion), job.AnalysisRequestID, job.DownloadJobID, job.StageID,
                       job.RequestDigest, "planned", false, 2, {refs[0], refs[1]}, kJobCreated};
  om::StagePlan grown = stored;
  grown.WorkItems = refs;
  grown.WorkItemCount = 3;
  grown.CreatedAt += std::chrono::hours(1);  // not compared
  om::StagePlan changedEntry = grown;
  changedEntry.WorkItems[0].TimeRangeEnd = "2024-04-30T23:00:00+08:00";
  om::StagePlan otherDigest = grown;
  otherDigest.RequestDigest = ChecksumBytes("other");
  om::StagePlan nowEmptyAllowed = grown;
  nowEmptyAllowed.AllowEmpty = true;

  EXPECT_TRUE(isMonotonicStagePlanUpgrade(stored, grown));
  EXPECT_FALSE(isMonotonicStagePlanUpgrade(stored, stored));
  EXPECT_FALSE(isMonotonicStagePlanUpgrade(grown, stored));
  EXPECT_FALSE(isMonotonicStagePlanUpgrade(stored, changedEntry));
  EXPECT_FALSE(isMonotonicStagePlanUpgrade(stored, otherDigest));
  EXPECT_FALSE(isMonotonicStagePlanUpgrade(stored, nowEmptyAllowed));
}

}  // namespace planner_tests
}  // namespace sellbox::jobruntime
