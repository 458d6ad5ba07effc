// Pins one dataset's collection: the pending marker found through wrappers, trade orders proved empty only with a
// bound total of zero, a resume continuing at the saved adapter and variant, a persisted task polled rather than
// refetched, and coverage short of the window end failing unless tolerated. SadatasetExecTest is a CollectRunTest
// (runs/r1 with a recording source runtime and a clock only the waiter's sleeps move) with one plan dataset.
#include "storeengine/collect/dataset_execution.hpp"
#include "storeengine/collect/run_ledger.hpp"

#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "storeengine/sources/source_request.hpp"
#include "storeengine/test_support.hpp"
#include "ctx/context.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storeengine {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using Value = jsonstrict::Value;

// The schema hash every page in these tests reports; the trade order test expects to find it again
// in the entry's source selections.
const std::string kSadatasetExecHash(64, 'b');

Value sadatasetExecJSON(const std::string& text) { return storetest::ParseJSON(text); }
// Failures are compared by reason path where the message wording is not what matters.
std::string sadatasetExecWhy(const errors::Error& err) { return storetest::ReasonPath(err); }

LocalStoreAnalyticsSourcePage sadatasetExecPage(const std::string& raw, const std::string& command) {
  return storetest::SourcePage(raw, command, kSadatasetExecHash);
}

// Covers the marker bare, wrapped, and joined behind an unrelated error. The two negative cases
// matter as much: a plain error with identical text and an empty error must both be refused, which
// pins the match to the type.
TEST(SadatasetExecMarker, PendingMarkerIsFoundThroughWrappers) {
  const auto marker = errLocalStoreAnalyticsSourceTaskPending();
  EXPECT_EQ(marker.Text(), "local store analytics source task pending");
  EXPECT_TRUE(isLocalStoreAnalyticsSourceTaskPending(marker));
  EXPECT_TRUE(isLocalStoreAnalyticsSourceTaskPending(errors::Wrapf("dataset trade_orders", marker)));
  EXPECT_TRUE(isLocalStoreAnalyticsSourceTaskPending(errors::Join({errors::New("other"), marker})));
  EXPECT_FALSE(isLocalStoreAnalyticsSourceTaskPending(errors::New("local store analytics source task pending")));
  EXPECT_FALSE(isLocalStoreAnalyticsSourceTaskPending(errors::Error()));
}

// Each row changes one condition of the first. A total given as the string "0" still counts as
// zero, while a total of 3, a unique item, an absent or null total and another dataset name each
// make the answer false.
TEST(SadatasetExecNoData, OnlyTradeOrdersWithABoundZeroTotal) {
  struct Case {
    std::string dataset;
    std::int64_t unique;
    const char* bindings;
    bool want;
  } cases[] = {
      {"trade_orders", 0, R"({"pagination_total:trade_orders_offset":0})", true},
      {"trade_orders", 0, R"({"pagination_total:trade_orders_offset":"0"})", true},
      {"trade_orders", 0, R"({"pagination_total:trade_orders_offset":3})", false},
      {"trade_orders", 1, R"({"pagination_total:trade_orders_offset":0})", false},
      {"trade_orders", 0, R"({})", false},
      {"trade_orders", 0, R"({"pagination_total:trade_orders_offset":null})", false},
      {"trade_order_history", 0, R"({"pagination_total:trade_orders_offset":0})", false},
  };
  for (const auto& c : cases) {
    LocalStoreAnalyticsPlanDataset dataset;
    dataset.Dataset = c.dataset;
    auto checkpoint = newLocalStoreAnalyticsCheckpoint("trade_orders_offset");
    checkpoint.UniqueItems = c.unique;
    checkpoint.Bindings = sadatasetExecJSON(c.bindings);
    EXPECT_EQ(localStoreAnalyticsDatasetProvedNoData(&checkpoint, dataset), c.want) << c.dataset << c.bindings;
  }
  // A dataset without a checkpoint has nothing to prove it empty, even when the name fits.
  LocalStoreAnalyticsPlanDataset trade;
  trade.Dataset = "trade_orders";
  EXPECT_FALSE(localStoreAnalyticsDatasetProvedNoData(nullptr, trade));
}

// Fixture that puts a single dataset into the plan and the manifest, runs it, and lets a test
// compare three views: the entry in memory, the manifest file on disk and the requests the invoker
// recorded.
class SadatasetExecTest : public storetest::CollectRunTest {
 protected:
  // One plan dataset and its manifest entry; the adapters default to the
  // capability table's.
  void Plan(const std::string& id, std::optional<std::string> start, std::string end,
            std::optional<std::vector<LocalStoreAnalyticsSourceAdapter>> adapters = std::nullopt) {
    // An id missing from the capability table is allowed: it gets a snapshot shape, a replacing
    // apply mode and order_id as its key. Such a test should pass its own adapters.
    auto [capability, known] = localStoreAnalyticsCapability(id);
    LocalStoreAnalyticsPlanDataset dataset;
    dataset.Dataset = id;
    dataset.DataShape = known ? capability.DataShape : "snapshot";
    dataset.FetchMode = "full_window";
    dataset.ApplyMode = known ? capability.ApplyMode : "replace_snapshot";
    dataset.BusinessKeys = known ? capability.BusinessKeys : std::vector<std::string>{"order_id"};
    dataset.RequestedWindow = {start, end};
    dataset.EffectiveFetchWindow = {start, end};
    dataset.SourceAdapters = adapters ? *adapters : capability.Adapters;
    dataset.Status = "planned";
    // The manifest entry repeats the plan's shape, modes, keys and windows, because the executor
    // expects both lists to describe the same dataset at the same index.
    LocalStoreAnalyticsDatasetManifest entry;
    entry.Dataset = id;
    entry.DataShape = dataset.DataShape;
    entry.Status = "planned";
    entry.FetchMode = dataset.FetchMode;
    entry.ApplyMode = dataset.ApplyMode;
    entry.BusinessKeys = dataset.BusinessKeys;
    entry.RequestedWindow = dataset.RequestedWindow;
    entry.EffectiveFetchWindow = dataset.EffectiveFetchWindow;
    // Both lists are replaced, not extended, so the dataset is at index 0 and a test that loops
    // over cases starts each round without the checkpoint of the round before.
    run_.Plan.Datasets = {dataset};
    run_.Manifest.Datasets = {entry};
  }

  std::expected<void, errors::Error> Execute() {
    return executeLocalStoreAnalyticsDataset(ctx::Context::Background(), run_, 0, "zel-1", deps_);
  }

  // Looks the entry up on each call, so it stays right after a test replaces the whole manifest.
  LocalStoreAnalyticsDatasetManifest& Entry() { return run_.Manifest.Datasets[0]; }

  // Reads the manifest file alone, without folding in ledger lines, so it shows the state of the
  // last whole save. Text that does not parse gives an empty value, which makes the comparisons
  // fail.
  Value Saved() const {
    auto saved = jsonstrict::Decode(strutil::ReadTestFile(run_.ManifestPath));
    return saved ? (*saved)["datasets"][0] : Value();
  }

  // Marks polls apart from fetches, so a polled task shows as report_task:poll and a fetched one
  // as report_task.
  std::vector<std::string> RequestedAdapters() const {
    std::vector<std::string> out;
    for (const auto& r : invoker_->requests) out.push_back(r.Adapter.Name + (r.Poll ? ":poll" : ""));
    return out;
  }
};

// Runs the same empty trade list with two reported totals. With 0 the dataset closes as no_data;
// with 3 it takes the ordinary ending, although no order was seen in either round.
TEST_F(SadatasetExecTest, EmptyTradeOrdersAreProvedEmptyOnlyWithATotalOfZero) {
  auto [capability, known] = localStoreAnalyticsCapability("trade_orders");
  ASSERT_TRUE(known);
  // The identity adapter comes first so that one adapter is completed, and the manifest saved,
  // before the first request is made.
  std::vector<LocalStoreAnalyticsSourceAdapter> adapters = {localStoreAnalyticsFixedIdentityAdapter()};
  adapters.push_back(capability.Adapters.at(0));
  for (int total : {0, 3}) {
    Plan("trade_orders", "2024-01-01", "2024-01-31", adapters);
    invoker_->requests.clear();
    Value savedAtRequest;
    invoker_->respond = [&](const LocalStoreAnalyticsSourceRequest&) {
      // Takes the file as it stands while the request is being answered. That is the save made on
      // completing the identity adapter, which already carries the pending status and the
      // collecting reason.
      savedAtRequest = Saved();
      return sadatasetExecPage(R"({"success":true,"data":{"tradeList":[],"totalCount":)" + std::to_string(total) + "}}",
                               "ulvo.trade.list-trade-list-mcp");
    };
    auto done = Execute();
    ASSERT_TRUE(done.has_value()) << total << ": " << done.error().Text();

    // The identity adapter has no variants: completed without a call.
    EXPECT_EQ(RequestedAdapters(), std::vector<std::string>{"trade_orders_offset"});
    EXPECT_EQ(savedAtRequest["checkpoint"]["completed_adapters"], sadatasetExecJSON(R"(["member_identity"])"));
    EXPECT_EQ(savedAtRequest["status"], "pending");
    EXPECT_EQ(savedAtRequest["stop_reason"], "collecting");

    const auto& entry = Entry();
    EXPECT_EQ(entry.Status, "ready");
    EXPECT_TRUE(entry.TaskComplete && entry.SourceComplete);
    EXPECT_FALSE(entry.Checkpoint.has_value());
    EXPECT_EQ(entry.SourceSelections.at("trade_orders_offset").SchemaHash, kSadatasetExecHash);
    // The stored page stays listed in both rounds; what differs is whether it may be imported and
    // whether its source path is kept.
    ASSERT_EQ(entry.Files.size(), 1U);
    ASSERT_TRUE(entry.WatermarkAfter.has_value());
    if (total == 0) {
      EXPECT_EQ(entry.StopReason, "no_data");
      EXPECT_TRUE(entry.Unchanged);
      EXPECT_TRUE(entry.SourcePaths.empty());
      EXPECT_FALSE(entry.Files[0].Importable);
      // The date is the end of the planned window, since an empty list has no date of its own.
      EXPECT_EQ(*entry.WatermarkAfter, (LocalStoreAnalyticsWatermark{"observed_empty_window", "2024-01-31"}));
    } else {
      EXPECT_EQ(entry.StopReason, "source_exhausted");
      EXPECT_FALSE(entry.Unchanged);
      EXPECT_EQ(entry.SourcePaths.size(), 1U);
      EXPECT_EQ(entry.WatermarkAfter->Kind, "observed_date");
    }
    // The time comes from the fixture's clock, which shows that the executor uses the injected
    // one.
    EXPECT_EQ(run_.Manifest.UpdatedAt, now_);
    const Value saved = Saved();
    EXPECT_EQ(saved["status"], "ready");
    EXPECT_EQ(saved["stop_reason"], total == 0 ? "no_data" : "source_exhausted");
    EXPECT_FALSE(saved.contains("checkpoint"));
  }
}

// Three adapters with two variants make six requests. The sixth fails, which leaves two adapters
// completed and the third at variant index 1; the second run must make that one request and no
// other.
TEST_F(SadatasetExecTest, ResumeContinuesAtTheSavedAdapterAndVariant) {
  // Three region adapters with two quarter variants each.
  Plan("buyer_distribution", "2024-01-01", "2024-04-30");
  ASSERT_EQ(run_.Plan.Datasets[0].SourceAdapters.size(), 3U);
  const std::string path = run_.Plan.Datasets[0].SourceAdapters[0].CandidatePaths.at(0);
  invoker_->respond =
      [&](const LocalStoreAnalyticsSourceRequest&) -> std::expected<LocalStoreAnalyticsSourcePage, errors::Error> {
    // The request being answered is already in the list, so this fails the sixth call after five
    // pages were given.
    if (invoker_->requests.size() == 6) return std::unexpected(errors::New("connection reset"));
    return sadatasetExecPage(R"({"success":true,"data":[]})", path);
  };
  auto interrupted = Execute();
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().Text(), "connection reset");
  ASSERT_EQ(invoker_->requests.size(), 6U);
  // Copied now, because the recorded requests are cleared before the second run and the parameters
  // are compared after it.
  const Value pendingParams = *invoker_->requests[5].Params;
  ASSERT_TRUE(Entry().Checkpoint.has_value());
  EXPECT_EQ(Entry().Checkpoint->CompletedAdapters.size(), 2U);
  EXPECT_EQ(Entry().Checkpoint->VariantIndex, 1);

  // Resumed from what the file and its page ledger hold.
  auto reread = readLocalStoreAnalyticsManifest(run_.ManifestPath);
  ASSERT_TRUE(reread.has_value()) << reread.error().Text();
  std::ifstream manifestIn(run_.ManifestPath, std::ios::binary);
  // The fold is given the file's exact bytes along with the parsed manifest, so they are read here
  // rather than encoded again.
  const std::string manifestBytes((std::istreambuf_iterator<char>(manifestIn)), std::istreambuf_iterator<char>());
  auto folded = foldLocalStoreAnalyticsRunLedger(run_.Workspace, run_.ManifestPath, manifestBytes, *reread);
  ASSERT_TRUE(folded.has_value()) << folded.error().Text();
  // The manifest in memory is dropped for the one rebuilt from disk, so a position that was not
  // saved would show up as a repeated request.
  run_.Manifest = *folded;
  run_.Resumed = true;
  // This also restarts the count that makes the sixth request fail, so the repeated request is now
  // the first and succeeds.
  invoker_->requests.clear();
  auto resumed = Execute();
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();

  const std::string third = run_.Plan.Datasets[0].SourceAdapters[2].Name;
  EXPECT_EQ(RequestedAdapters(), std::vector<std::string>{third});
  EXPECT_TRUE(localStoreAnalyticsJSONEqual(*invoker_->requests[0].Params, pendingParams));
  // Six requests came before, the last of them without a page, and the numbering goes on at 7. The
  // files are counted by pages: five from the first run and one from this, which makes 6.
  EXPECT_EQ(invoker_->requests[0].PageSequence, 7);
  EXPECT_EQ(Entry().Status, "ready");
  EXPECT_EQ(Entry().Files.size(), 6U);
}

// Each round first runs until the task is left open, then runs again under the round's policy.
// Detach must stop at once without a request; wait must poll the task and go on to the next
// adapter.
TEST_F(SadatasetExecTest, PersistedTaskIsLeftPendingOrAwaitedWithoutRefetching) {
  LocalStoreAnalyticsSourceAdapter task = storetest::TaskAdapter("ulvo.test.report");
  // A second adapter after the task shows whether the run really moves on once the task is done.
  LocalStoreAnalyticsSourceAdapter list;
  list.Name = "follow_up";
  list.Role = "primary";
  list.CandidatePaths = {"ulvo.test.list"};

  for (const std::string policy : {"detach", "wait"}) {
    Plan("unlisted_dataset", std::nullopt, "2024-01-31", std::vector{task, list});
    // The plan says detach and the override is empty, so the first run uses the plan's policy. In
    // the wait round the override set later has to win over it.
    run_.Plan.CompletionPolicy = "detach";
    run_.CompletionPolicy.clear();
    invoker_->requests.clear();
    invoker_->respond = [](const LocalStoreAnalyticsSourceRequest& request)
        -> std::expected<LocalStoreAnalyticsSourcePage, errors::Error> {
      // Fails on purpose: the run stops right after the task adapter was completed, while the
      // checkpoint is still there to be inspected.
      if (request.Adapter.Name == "follow_up") return std::unexpected(errors::New("stop here"));
      // A fetch reports a running task and a poll a finished one, so the first run ends with the
      // task open and a single poll is enough to finish it.
      const std::string status = request.Poll ? "done" : "running";
      auto page = sadatasetExecPage(R"({"success":true,"data":{"status":")" + status + "\"}}", "ulvo.test.report");
      page.Task = LocalStoreAnalyticsSourceTask{.Status = status,
                                                .SuccessStates = {"done"},
                                                .TaskID = "t-1",
                                                .PollPath = "ulvo.test.report",
                                                .PollIDParam = "taskId",
                                                .StatusPath = "data.status",
                                                .FailureStates = {"failed"}};
      return page;
    };
    // A first run leaves the task detached in the checkpoint.
    auto first = Execute();
    ASSERT_FALSE(first.has_value());
    ASSERT_TRUE(isLocalStoreAnalyticsSourceTaskPending(first.error())) << first.error().Text();
    EXPECT_EQ(Entry().StopReason, "async_task_pending");
    // The checkpoint is tested first, so a missing one fails the assertion rather than being read
    // through.
    ASSERT_TRUE(Entry().Checkpoint && Entry().Checkpoint->Task);

    // From here the list holds only what the second run asks for.
    invoker_->requests.clear();
    run_.CompletionPolicy = policy;
    auto second = Execute();
    ASSERT_FALSE(second.has_value()) << policy;
    if (policy == "detach") {
      EXPECT_TRUE(isLocalStoreAnalyticsSourceTaskPending(second.error()));
      // Not even a poll is sent: the open task in the checkpoint is enough to answer pending.
      EXPECT_TRUE(invoker_->requests.empty());
      const Value saved = Saved();
      EXPECT_EQ(saved["status"], "pending");
      EXPECT_EQ(saved["stop_reason"], "async_task_pending");
      EXPECT_EQ(saved["checkpoint"]["task"]["task_id"], "t-1");
    } else {
      // This error can only come from the second adapter, so it shows that the run got past the
      // task.
      EXPECT_EQ(second.error().Text(), "stop here");
      // The task is polled, its variant not fetched again.
      EXPECT_EQ(RequestedAdapters(), (std::vector<std::string>{"report_task:poll", "follow_up"}));
      const auto& checkpoint = *Entry().Checkpoint;
      EXPECT_FALSE(checkpoint.Task.has_value());
      EXPECT_EQ(checkpoint.CompletedAdapters, std::vector<std::string>{"report_task"});
      // Index 1 is the second adapter, where the run stopped; the task adapter at 0 is complete.
      EXPECT_EQ(checkpoint.AdapterIndex, 1);
      // The completion was saved before the second adapter was asked, so its failure does not lose
      // it.
      EXPECT_EQ(Saved()["checkpoint"]["completed_adapters"], sadatasetExecJSON(R"(["report_task"])"));
    }
  }
}

// Each payload holds one row for 2024-01-30 while the window ends on 2024-01-31, one day short.
// What differs is the dataset: the capability table tolerates partial coverage for the first and
// not for the second.
TEST_F(SadatasetExecTest, CoverageShortOfTheWindowEndFailsUnlessTolerated) {
  struct Case {
    std::string dataset;
    std::string payload;
    bool tolerated;
  } cases[] = {
      {"traffic_flow", R"({"success":true,"data":[{"statDate":"2024-01-30","flowType":"search","uvCnt":3}]})", true},
      {"account_performance", R"({"success":true,"data":[{"statDate":"2024-01-30","accountId":"a1","fbUv":2}]})",
       false},
  };
  for (const auto& c : cases) {
    Plan(c.dataset, "2024-01-30", "2024-01-31");
    invoker_->requests.clear();
    // Taken from the planned adapter, so the page names a command that adapter may use.
    const std::string path = run_.Plan.Datasets[0].SourceAdapters.at(0).CandidatePaths.at(0);
    invoker_->respond = [&](const LocalStoreAnalyticsSourceRequest&) { return sadatasetExecPage(c.payload, path); };
    auto done = Execute();
    if (c.tolerated) {
      ASSERT_TRUE(done.has_value()) << c.dataset << ": " << done.error().Text();
      EXPECT_EQ(Entry().Status, "ready");
      EXPECT_EQ(Entry().StopReason, "source_exhausted");
      // The watermark stays at the date observed; a tolerated gap is not hidden by moving it to
      // the window's end.
      EXPECT_EQ(*Entry().WatermarkAfter, (LocalStoreAnalyticsWatermark{"observed_date", "2024-01-30"}));
      EXPECT_FALSE(Entry().Checkpoint.has_value());
      // The entry copies the checkpoint's count, which is 0 here even though the payload has a
      // row.
      EXPECT_EQ(Entry().ItemsSeen, 0);
    } else {
      ASSERT_FALSE(done.has_value()) << c.dataset;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix and leaves the rest of the reason path open.
      EXPECT_EQ(sadatasetExecWhy(done.error()).rfind("source_completeness_invalid/", 0), 0U) << done.error().Text();
      // The coverage check fails before the watermark is set and the checkpoint dropped, so the
      // dataset can still be resumed.
      EXPECT_TRUE(Entry().Checkpoint.has_value());
      EXPECT_FALSE(Entry().WatermarkAfter.has_value());
      // The file agrees with memory: the failing path writes nothing, and the save made on
      // completing the adapter still holds the checkpoint.
      EXPECT_TRUE(Saved().contains("checkpoint"));
    }
  }
}

}  // namespace
}  // namespace sellbox::storeengine
