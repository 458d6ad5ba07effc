// Test support for the store engine tests: a resolved workspace "ws" in a
// private directory per test, and readers of its files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "storeengine/atomic_files.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/catalog/capabilities.hpp"
#include "storeengine/catalog/catalog_columns.hpp"
#include "storeengine/collect/collect_run.hpp"
#include "storeengine/planner_deps.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "storeengine/shared/collect_checkpoint.hpp"
#include "storeengine/sources/payload_contract.hpp"
#include "storeengine/sources/source_request.hpp"
#include "storeengine/workspace.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::storeengine::storetest {

// The document `text` holds; a failed test and null when it is not JSON.
inline jsonstrict::Value ParseJSON(std::string_view text) { return jsonstrict::testing::MustDecode(text); }

// Writes `bytes` at `rel` under `root` and returns the reference a collect
// run records for an importable raw page: the path relative to the root,
// the adapter that fetched it and its lineage (given as JSON text).
inline LocalStoreAnalyticsFileReference ImportablePage(const std::string& root, const std::string& rel,
                                                       std::string_view bytes, std::string adapter,
                                                       std::string_view lineage = "{}") {
  auto written = writeLocalStoreAnalyticsBytesAtomic(root + "/" + rel, bytes);
  EXPECT_TRUE(written.has_value());
  auto ref = written.value_or(LocalStoreAnalyticsFileReference{});
  ref.Path = rel;
  ref.AdapterName = std::move(adapter);
  ref.Importable = true;
  ref.Lineage = ParseJSON(lineage);
  return ref;
}

// A source page of the `raw` bytes `command` answered under `schemaHash`.
inline LocalStoreAnalyticsSourcePage SourcePage(std::string raw, std::string command, std::string schemaHash) {
  LocalStoreAnalyticsSourcePage page;
  page.Raw = std::move(raw);
  page.CommandPath = std::move(command);
  page.SchemaHash = std::move(schemaHash);
  return page;
}

// The member names of an object row, in its order.
inline std::vector<std::string> Keys(const jsonstrict::Value& row) {
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The names of the fixed columns of `dataset` but those `without`, in
// catalog order.
inline std::vector<std::string> FixedColumnNames(std::string_view dataset, const std::set<std::string>& without = {}) {
  std::vector<std::string> names;
  for (const auto& spec : *localStoreAnalyticsFixedColumns(dataset)) {
    if (!without.contains(spec.Name)) names.push_back(spec.Name);
  }
  return names;
}

// The rows of `dataset` from a successful result that holds that dataset
// alone; a failed test and no rows otherwise.
inline std::vector<jsonstrict::Value> OnlyDatasetRows(const LocalStoreAnalyticsRowsResult& got,
                                                      std::string_view dataset) {
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
  if (!got) return {};
  EXPECT_EQ(got->size(), 1U);
  auto it = got->find(std::string(dataset));
  EXPECT_TRUE(it != got->end()) << dataset;
  return it == got->end() ? std::vector<jsonstrict::Value>{} : it->second;
}

// The subreason of a structured error, or the text of a plain one.
inline std::string Why(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? "<plain> " + err.Text() : errors::WrittenSubreason(*s);
}

// The reason of a structured error, or the text of a plain one.
inline std::string Reason(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? "<plain> " + err.Text() : s->Reason;
}

// Prepare options as the prepare tests start from: plans/p.json into
// out/prep, five jobs at once, weekly shards, one retry.
inline LocalStoreAnalyticsPrepareOptions PrepareOptions() {
  LocalStoreAnalyticsPrepareOptions o;
  o.PlanPath = "plans/p.json";
  o.OutputDir = "out/prep";
  o.ProviderVersion = "sellbox/local-store-analytics";
  o.MaxParallel = 5;
  o.ShardDays = 7;
  o.JobRetries = 1;
  return o;
}

// The plan, made on `asOf`, of traffic_flow (a day series) and trade_orders
// (orders and items of one source) from 2024-01-01 to `end`.
inline std::expected<LocalStoreAnalyticsDataPlan, errors::Error> TrafficAndOrdersPlan(const std::string& end,
                                                                                     std::string_view asOf) {
  LocalStoreAnalyticsDataRequirement r;
  r.Schema = std::string(localStoreAnalyticsRequirementSchema);
  r.Needs = {{"traffic_flow", {"", 0, "2024-01-01", end}, std::nullopt},
             {"trade_orders", {"", 0, "2024-01-01", end}, std::nullopt}};
  return planLocalStoreAnalyticsRequirement(r, asOf);
}

// The primary adapter "report_task" of `command`: an asynchronous task whose
// id is "taskId", polled by the same command until data.status is done or
// failed.
inline LocalStoreAnalyticsSourceAdapter TaskAdapter(const std::string& command) {
  LocalStoreAnalyticsSourceAdapter adapter;
  adapter.Name = "report_task";
  adapter.Role = "primary";
  adapter.CandidatePaths = {command};
  LocalStoreAnalyticsAsyncAdapter async;
  async.TaskIDPaths = {"taskId"};
  async.StatusPaths = {"data.status"};
  async.Success = {"done"};
  async.Failed = {"failed"};
  async.Running = {"running"};
  async.PollIDParam = "taskId";
  async.SameCommand = true;
  adapter.Async = async;
  return adapter;
}

// A checkpoint's running task `id`, polled at `pollPath` by its "taskId"
// until data.status is one of `success` or `failure`.
inline LocalStoreAnalyticsTaskState RunningTask(std::string id, std::string pollPath,
                                                std::vector<std::string> success = {"done"},
                                                std::vector<std::string> failure = {"failed"}) {
  LocalStoreAnalyticsTaskState task;
  task.TaskID = std::move(id);
  task.Status = "running";
  task.PollPath = std::move(pollPath);
  task.PollIDParam = "taskId";
  task.StatusPath = "data.status";
  task.SuccessStates = std::move(success);
  task.FailureStates = std::move(failure);
  return task;
}

// A source runtime for the tests: remembers every request, lets `onInvoke`
// see it, then answers from `script` in order and, once that is spent, by
// `respond`; with neither, the request fails.
class RecordingSourceInvoker : public LocalStoreAnalyticsSourceInvoker {
 public:
  using Answer = std::expected<LocalStoreAnalyticsSourcePage, errors::Error>;
  Answer Invoke(const ctx::Context&, const LocalStoreAnalyticsSourceRequest& request) override {
    requests.push_back(request);
    if (onInvoke) onInvoke(request);
    if (!script.empty()) {
      Answer next = std::move(script.front());
      script.pop_front();
      return next;
    }
    if (respond) return respond(request);
    return std::unexpected(errors::New("script exhausted"));
  }

  std::deque<Answer> script;
  std::function<Answer(const LocalStoreAnalyticsSourceRequest&)> respond;
  std::function<void(const LocalStoreAnalyticsSourceRequest&)> onInvoke;
  std::vector<LocalStoreAnalyticsSourceRequest> requests;
};

// "reason/subreason" of a structured error, "plain:" and the text of a plain one.
inline std::string ReasonPath(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s == nullptr ? "plain:" + err.Text() : s->Reason + "/" + errors::WrittenSubreason(*s);
}

// Public, so the table-driven tests' case functions can reach it too.
class WorkspaceTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-storeengine"};

 public:
  void SetUp() override {
    std::filesystem::create_directories(base_ / "ws");
    auto ws = resolveLocalStoreAnalyticsWorkspace((base_ / "ws").string());
    ASSERT_TRUE(ws.has_value()) << ws.error().Text();
    workspace_ = *ws;
  }

  // Paths are relative to the workspace root.
  std::string Abs(const std::string& rel) const { return (std::filesystem::path(workspace_.Root) / rel).string(); }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Abs(rel)); }
  std::string ReadText(const std::string& rel) const { return strutil::ReadTestFile(Abs(rel)); }
  jsonstrict::Value ReadJSON(const std::string& rel) const { return ParseJSON(ReadText(rel)); }
  // A full collection of `datasets` over the first week of June 2026 into
  // the workspace, waiting up to 30 minutes, one dataset at a time.
  LocalStoreAnalyticsCollectOptions FullCollect(std::vector<std::string> datasets) const {
    LocalStoreAnalyticsCollectOptions o;
    o.SyncMode = "full";
    o.Datasets = std::move(datasets);
    o.StartDate = "2026-06-01";
    o.EndDate = "2026-06-07";
    o.CompletionPolicy = "wait";
    o.WaitTimeout = std::chrono::minutes{30};
    o.WorkspaceRoot = workspace_.Root;
    o.OutputDir = ".sellbox_tmp/local-store-analytics";
    o.MaxParallel = 1;
    return o;
  }
  // Writes `text` at `rel`, making the folders on the way.
  void WriteText(const std::string& rel, std::string_view text) const {
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    std::ofstream(Abs(rel), std::ios::binary) << text;
  }
  // A prepare part bundle at `dir` holding `ids`, each with an empty rows
  // file; returns the bundle's path.
  std::string WritePartBundle(const std::string& dir, const std::vector<std::string>& ids) const {
    jsonstrict::Value datasets = jsonstrict::Value::array();
    for (const auto& id : ids) {
      const std::string rows = dir + "/canonical/" + id + ".rows.json";
      WriteText(rows, "[]\n");
      datasets.push_back({{"id", id}, {"rowsPath", rows}});
    }
    WriteText(dir + "/bundle.json", jsonstrict::Encode(jsonstrict::Value{{"version", 2}, {"datasets", datasets}}));
    return dir + "/bundle.json";
  }

  const std::filesystem::path base_ = tempDir_.path();
  LocalStoreAnalyticsWorkspace workspace_;
};

// A collect run "runs/r1" in the workspace that waits for its tasks, with a
// recording source runtime and a clock that only the waiter's sleeps move.
class CollectRunTest : public WorkspaceTest {
 public:
  void SetUp() override {
    WorkspaceTest::SetUp();
    run_.Workspace = workspace_;
    run_.Plan.CompletionPolicy = "wait";
    run_.Plan.WaitTimeout = "10m0s";
    run_.Manifest.WorkspaceBinding.RunDir = "runs/r1";
    run_.ManifestPath = run_.Workspace.Root + "/runs/r1/manifest.partial.json";
    invoker_ = std::make_shared<RecordingSourceInvoker>();
    deps_.SourceInvoker = invoker_;
    deps_.Now = [this] { return now_; };
    deps_.Waiter.Now = [this] { return now_; };
    deps_.Waiter.Sleep = [this](const ctx::Context&,
                                std::chrono::nanoseconds d) -> std::expected<void, errors::Error> {
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return {};
    };
    deps_.Waiter.Jitter = [](std::chrono::nanoseconds d) { return d; };
  }

  LocalStoreAnalyticsCollectRun run_;
  std::shared_ptr<RecordingSourceInvoker> invoker_;
  LocalStoreAnalyticsPlannerDeps deps_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds{1700000000}};
};

}  // namespace sellbox::storeengine::storetest
