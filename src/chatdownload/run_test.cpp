#include "chatdownload/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <stop_token>

#include "jobruntime/analysis_plan.hpp"
#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "chatdownload/source/remote_source.hpp"
#include "chatdownload/stage_execution.hpp"
#include "jsonstrict/json.hpp"
#include "chatdownload/test_support.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dr = sellbox::jobruntime;
namespace oc = sellbox::objectcontract;
namespace fs = std::filesystem;

struct RunTestRoot {
  explicit RunTestRoot(const std::string& name) : tmp(name), path(tmp.path() / "root") {}
  strutil::ScopedTempDir tmp;
  fs::path path;  // not made yet: a test makes it or leaves it to the run
};

Request runTestRequest(std::vector<std::string> accounts) {
  return downloadtest::RunRequest("req-run-1", std::move(accounts), "2024-05-01", "2024-05-02", false);
}

RunOptions runTestOptions(const fs::path& root) {
  RunOptions o;
  o.StorageRoot = root.string();
  auto at = strutil::ParseRFC3339("2024-05-03T12:00:00+08:00").value();
  o.Now = Instant(std::chrono::seconds(at.UnixSeconds));
  return o;
}

TEST(RunEntry, RefusesMissingOrEndedContextWithoutTouchingTheStore) {
  RunTestRoot root("run_ctx");
  auto none = chatdownload::Run(nullptr, nullptr, runTestRequest({"1001"}), runTestOptions(root.path));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "chat-analysis DownloadRuntime context is required");

  std::stop_source stop;
  stop.request_stop();
  ctx::Context cancelled = ctx::Context::Background().WithStopToken(stop.get_token());
  auto ended = chatdownload::Run(&cancelled, nullptr, runTestRequest({"1001"}), runTestOptions(root.path));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(errors::Is(ended.error(), errors::Condition::Canceled)) << ended.error().Text();
  EXPECT_FALSE(fs::exists(root.path));
}

TEST(RunEntry, PayloadRefsFollowTheBuilderFileNames) {
  dr::DownloadResult result{"download_result_v1", "ready", "r1", "r1", "ready/r1/dataset_manifest.json",
                            "sha256:00", "new_default", std::nullopt};
  ReadyMetadata names;
  names.ConversationsReadyPath = "conversations_ready.json";
  names.MessagesReadyPath = "  ";
  ReadyPayload got = buildReadyPayload(result, names);
  EXPECT_EQ(got.ConversationsReadyRef, "ready/r1/conversations_ready.json");
  EXPECT_EQ(got.MessagesReadyRef, "");
  EXPECT_EQ(got.Status, "ready");
  EXPECT_EQ(got.ReadyToken, "sha256:00");
  EXPECT_FALSE(got.Partial);
  EXPECT_TRUE(got.Warnings.empty());
}

// Without a source client every conversation item fails: the run fails on
// the first stage, yet its plan stays sealed, so a second run of the same id
// with another account set is refused before any stage runs.
TEST(RunEntry, FailedStageThenRebindingIsRefused) {
  RunTestRoot root("run_bind");
  fs::create_directories(root.path);
  ctx::Context background;
  auto first = chatdownload::Run(&background, nullptr, runTestRequest({"1001"}), runTestOptions(root.path));
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().Text().find("conversation_snapshot"), std::string::npos) << first.error().Text();
  EXPECT_TRUE(fs::exists(root.path / "runs/req-run-1__conversation_snapshot/job_record.json"));
  EXPECT_FALSE(fs::exists(root.path / "ready/req-run-1"));

  auto second = chatdownload::Run(&background, nullptr, runTestRequest({"1001", "1002"}), runTestOptions(root.path));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(oc::HasErrorKind(second.error(), dr::ErrAnalysisPlanBindingMismatch()));
  EXPECT_EQ(second.error().Text(),
            "analysis plan binding mismatch: analysisRequestId \"req-run-1\" is already bound to a different request");
}


TEST(RunEntry, ReadyRunThenCommittedDatasetIsReturnedWithoutSourceCalls) {
  RunTestRoot root("run_ready");
  fs::create_directories(root.path);
  ctx::Context background;
  auto client = std::make_shared<downloadtest::EmptySourceClient>();
  auto first = chatdownload::Run(&background, client, runTestRequest({"1001", "1002"}), runTestOptions(root.path));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Result.Status, "ready");
  EXPECT_EQ(first->Result.ReadyManifestRef, "ready/req-run-1/dataset_manifest.json");
  EXPECT_TRUE(first->Result.ReadyToken.starts_with("sha256:"));
  EXPECT_EQ(first->Ready.ConversationsReadyRef, "ready/req-run-1/conversations_ready.json");
  EXPECT_EQ(first->Ready.MessagesReadyRef, "ready/req-run-1/messages_ready.json");
  EXPECT_FALSE(first->Ready.Partial);
  EXPECT_EQ(first->Request.Scope.AccountIDs, (std::vector<std::string>{"1001", "1002"}));
  EXPECT_EQ(client->calls.load(), 2);
  const fs::path job = root.path / "staging/req-run-1__conversation_snapshot";
  std::ifstream contextFile(job / "job_context.json");
  const std::string contextText((std::istreambuf_iterator<char>(contextFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(contextText.find("\"wallMs\""), std::string::npos) << contextText;
  EXPECT_NE(contextText.find("\"startedAt\""), std::string::npos);
  EXPECT_FALSE(fs::exists(job / "checkpoints"));
  EXPECT_FALSE(fs::exists(job / "work_items"));
  EXPECT_TRUE(fs::exists(root.path / "runs/req-run-1__analysis/acquisition_stats.json"));

  fs::remove(root.path / "runs/req-run-1__analysis/acquisition_stats.json");
  auto again = chatdownload::Run(&background, client, runTestRequest({"1002", "1001"}), runTestOptions(root.path));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(client->calls.load(), 2);
  EXPECT_EQ(again->Result, first->Result);
  EXPECT_EQ(again->Ready, first->Ready);
  EXPECT_FALSE(fs::exists(root.path / "runs/req-run-1__analysis/acquisition_stats.json"));
}


// Conversation objects left by one run answer the same window of a later
// plan item straight from the store.
TEST(RunEntry, StoredConversationSnapshotIsReused) {
  RunTestRoot root("run_reuse");
  fs::create_directories(root.path);
  ctx::Context background;
  auto client = std::make_shared<downloadtest::EmptySourceClient>();
  ASSERT_TRUE(chatdownload::Run(&background, client, runTestRequest({"1001"}), runTestOptions(root.path)).has_value());
  auto storage = dr::OpenRuntimeStorage(root.path.string(), oc::DefaultResourceLimits());
  ASSERT_TRUE(storage.has_value());
  auto keys = storage->Objects->ListObjectKeys("conversation", "ulvo", "1001");
  ASSERT_EQ(keys.size(), 1u);
  dr::AnalysisPlanItem item;
  item.LogicalKey = keys[0];
  auto stored = storage->Objects->ReadMergedObject(keys[0]);
  ASSERT_TRUE(stored.has_value());
  auto object = oc::DecodePersistedConversationObject(stored->first, keys[0]);
  ASSERT_TRUE(object.has_value());
  item.Window = object->Window;
  auto window = chatAnalysisWindowTimes(item.Window.Start, item.Window.EndExclusive).value();

  auto reuser = newConversationSnapshotReuser("ulvo", storage->Objects);
  auto [candidate, hit] = reuser({"ulvo", "1001"}, window.first, window.second, item);
  EXPECT_TRUE(hit);
  EXPECT_FALSE(candidate.Object.empty());
  EXPECT_FALSE(reuser({"other", "1001"}, window.first, window.second, item).second);
  EXPECT_FALSE(reuser({"ulvo", "1001"}, window.first - std::chrono::hours(24), window.second, item).second);
  EXPECT_FALSE(reuser({"ulvo", "9999"}, window.first, window.second, item).second);
  EXPECT_FALSE(storage->Objects->Close());
}


// One message day keeps failing: the run ends partial_ready with that day
// skipped and named in a warning, and keeps the message stage's scratch.
class RunTestFlakyDayClient final : public SourceClient {
 public:
  explicit RunTestFlakyDayClient(std::int64_t failingStartMs) : failing_(failingStartMs) {}
  SourceResult ListConversations(const ctx::Context*, const jsonstrict::Value&) const override {
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}, {"hasMore", false}};
  }
  SourceResult ListActiveConversationMessages(const ctx::Context*, const jsonstrict::Value& params) const override {
    const std::int64_t start = params["activeStartTime"].get<std::int64_t>();
    if (start >= failing_ && start < failing_ + 86400000) {
      return std::unexpected(objectmodel::RuntimeErrorValue({"source_rate_limited", "slow down", true}));
    }
    return jsonstrict::Value{{"conversations", jsonstrict::Value::array()}};
  }

 private:
  std::int64_t failing_;
};

TEST(RunEntry, FailingMessageDayEndsPartialReady) {
  RunTestRoot root("run_partial");
  fs::create_directories(root.path);
  ctx::Context background;
  Request request = runTestRequest({"1001"});
  request.TimeRange.EndDate = "2024-05-03";
  request.Include.Messages = true;
  RunOptions options = runTestOptions(root.path);
  auto day2 = strutil::ParseRFC3339("2024-05-02T00:00:00+08:00").value();
  auto client = std::make_shared<RunTestFlakyDayClient>(day2.UnixSeconds * 1000);
  auto got = chatdownload::Run(&background, client, request, options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Result.Status, "partial_ready");
  EXPECT_TRUE(got->Ready.Partial);
  ASSERT_EQ(got->Ready.Warnings.size(), 1u);
  EXPECT_EQ(got->Ready.Warnings[0], "message_shard message/ulvo/1001/20240502 failed after retry (partial_ready)");
  EXPECT_TRUE(fs::exists(root.path / "staging/req-run-1__message_shard/failures"));
}

}  // namespace
}  // namespace sellbox::chatdownload
