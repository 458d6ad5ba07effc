// One stage job of many work items run by the stage worker against a fake
// source with a fixed latency per fetch, on a real store (commits, checkpoints
// and succeeded checkpoints are all written). The wall time of the run is
// set against the ideal: total source latency divided by the concurrency.
// A second row per concurrency swaps the object store for one in memory
// (every item misses and its commit writes nothing), leaving the worker's
// own scheduling and its checkpoint files as the only cost beside the
// source. Set TMPDIR to place the store (a tmpfs shows the cost without
// flushes to disk).
//
//   runtime_worker_bench [items=256] [latency_ms=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jobruntime/planner_test_support.hpp"
#include "jobruntime/worker.hpp"

namespace {

using namespace sellbox::jobruntime;
using namespace sellbox::jobruntime::stage_testing;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

// Misses every request and accepts every commit without storing anything.
class BenchMemoryStore final : public om::PlannerObjectStore, public om::WorkItemObjectCommitter {
 public:
  std::expected<om::VerifiedConversationSnapshot, sellbox::errors::Error> ReadVerifiedConversationSnapshotContext(
      const sellbox::ctx::Context*, const oc::LogicalKey&) const override {
    return std::unexpected(sellbox::errors::New("not used"));
  }
  std::expected<om::ReuseResult, sellbox::errors::Error> ResolveContext(const sellbox::ctx::Context*,
                                                                        const om::ReuseRequest&) const override {
    return om::ReuseResult{std::string(om::ReuseNeedsFullRefetch), {}, {}, {}};
  }
  std::expected<om::PublishedObjectRef, sellbox::errors::Error> CommitObject(
      const sellbox::ctx::Context*, const om::WorkItemObjectCommit& commit) const override {
    auto path = oc::ObjectRelativePath(commit.LatestObjectCandidate->LogicalKey);
    if (!path) return std::unexpected(path.error());
    return om::PublishedObjectRef{commit.WorkItem.ObjectType, commit.WorkItem.LogicalKey, *path, commit.Checksum,
                                  kJobCreated};
  }
};

struct BenchRun {
  double wallMs = 0;
  long long succeeded = 0;
};

BenchRun benchRun(const Worker& worker, const PlannedStage& stage) {
  const auto start = std::chrono::steady_clock::now();
  auto summary = worker.Run(stage.Job, stage.Planned.StagePlan);
  const auto end = std::chrono::steady_clock::now();
  if (!summary) {
    std::fprintf(stderr, "run failed: %s\n", summary.error().Text().c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(), static_cast<long long>(summary->SucceededCount)};
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 256;
  const int latencyMs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (items < 1 || latencyMs < 0) {
    std::fprintf(stderr, "usage: runtime_worker_bench [items>0] [latency_ms>=0]\n");
    return 2;
  }
  std::printf("%-12s %6s %6s %10s %10s %7s %10s\n", "store", "items", "tasks", "ideal_ms", "wall_ms", "ratio",
              "reuse_ms");
  for (int concurrency : {kConversationStageConcurrency, kMessageStageDefaultConcurrency}) {
    for (bool memory : {false, true}) {
      StageStore store;
      const PlannedStage stage = PlanStage(store, kStageConversationSnapshot, ConversationObjects(items));
      auto adapter = std::make_shared<FakeAdapter>(std::chrono::milliseconds(latencyMs));
      Worker worker = StageWorker(store, stage, adapter, concurrency);
      if (memory) {
        auto fake = std::make_shared<BenchMemoryStore>();
        worker = worker.WithObjectStore(fake).WithObjectCommitter(fake);
      }
      const BenchRun fetch = benchRun(worker, stage);
      // The same job again. With the real store every item is now a reuse
      // hit: the store's own cost per item with no source latency at all.
      const BenchRun again = memory ? BenchRun{} : benchRun(worker, stage);
      if (fetch.succeeded != items || adapter->calls.load() != items || (!memory && again.succeeded != items)) {
        std::fprintf(stderr, "unexpected outcome: %lld/%lld succeeded, %d fetches\n", fetch.succeeded,
                     again.succeeded, adapter->calls.load());
        return 1;
      }
      const double ideal = static_cast<double>(items) * latencyMs / concurrency;
      std::printf("%-12s %6d %6d %10.1f %10.1f %7.2f %10s\n", memory ? "memory" : "durable", items, concurrency,
                  ideal, fetch.wallMs, ideal > 0 ? fetch.wallMs / ideal : 0.0,
                  memory ? "-" : std::to_string(static_cast<int>(again.wallMs)).c_str());
    }
  }
  return 0;
}
