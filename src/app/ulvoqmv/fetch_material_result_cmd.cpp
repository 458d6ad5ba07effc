// `fetch-material-result`: ask once for the result of one material-analysis
// task (--taskId with --out), or of every selected route of a split work
// directory (--batch), whose task ids and progress live in the batch state.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/ulvoqmv/batch_outputs.hpp"
#include "app/ulvoqmv/batch_state.hpp"
#include "app/ulvoqmv/fetch_batch.hpp"
#include "app/ulvoqmv/flow.hpp"
#include "app/ulvoqmv/reasons.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::ulvoqmv {

namespace {

using Json = nlohmann::ordered_json;

// Flag parsing writes straight into these fields. taskID stays text so that an absent flag and a
// bad number can get different messages: an empty value is "required", while 0 is "must be a
// positive int64".
struct FetchFlagValues {
  std::string taskID, out, scene, taskMap;
  BatchFlags batch;
};

// An array counts its elements, anything else counts as one item. An empty array does not get
// here, because parseFetchResult reports it as pending.
std::int64_t fetchItemCount(const Json& value) {
  return value.is_array() ? static_cast<std::int64_t>(value.size()) : 1;
}

// Outcomes travel from the workers to the main flow; one slot per job, so a
// worker never waits to hand one over.
class FetchOutcomeQueue {
 public:
  // The lock ends before notify_one, so the woken reader does not run straight into a mutex that
  // is still held.
  void push(BatchFetchOutcome outcome) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(outcome));
    }
    cv_.notify_one();
  }
  BatchFetchOutcome pop() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and outcomes pushed before the wait began. There is no
    // timeout, so pop() may be called only while an outcome is still due.
    cv_.wait(lock, [&] { return !items_.empty(); });
    BatchFetchOutcome out = std::move(items_.front());
    items_.pop_front();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BatchFetchOutcome> items_;
};

// Hands the jobs out in order; stops handing out once asked to.
class FetchJobFeeder {
 public:
  explicit FetchJobFeeder(std::vector<BatchFetchJob> jobs) : jobs_(std::move(jobs)) {}
  std::optional<BatchFetchJob> next(const std::stop_token& stop) {
    std::lock_guard lock(mu_);
    // Stop flag and index are checked under the same lock that advances the index, so no job is
    // handed out twice. With 12 jobs the thirteenth request gets nullopt, which is also the answer
    // after a stop; workers treat both as the end.
    if (stop.stop_requested() || next_ >= jobs_.size()) return std::nullopt;
    return jobs_[next_++];
  }

 private:
  std::mutex mu_;
  std::vector<BatchFetchJob> jobs_;
  std::size_t next_ = 0;
};

// Runs on a worker thread and touches only its own job and outcome, never the batch state.
// Caller->Call therefore has to cope with as many simultaneous calls as there are workers.
BatchFetchOutcome fetchOne(const Dependencies& deps, const ctx::Context& context, BatchFetchJob job) {
  BatchFetchOutcome outcome;
  // The parameters are built before the job is moved into the outcome below; later the job would
  // be moved-from.
  Json params = {{"taskId", job.entry.taskId}};
  auto reply = deps.Caller->Call(context, CallRequest{std::string(kRPCQueryMaterialAnalysisResult), params});
  outcome.job = std::move(job);
  if (!reply) {
    outcome.err = reply.error();
    return outcome;
  }
  auto parsed = parseFetchResult(*reply);
  if (!parsed) {
    // err is set here as well, so invalid is what separates an unreadable reply from a failed
    // call.
    outcome.invalid = true;
    outcome.err = upstreamResponseError("material analysis result is invalid", "material_analysis_result_invalid",
                                        parsed.error());
    return outcome;
  }
  outcome.pending = parsed->pending;
  outcome.result = std::move(parsed->value);
  return outcome;
}

// Works in a fixed order: resolve the selection, check the output paths, claim the state,
// reconcile or create it, run the round, release, render. The steps before the claim can simply
// return their error; after it, each exit has to decide whether the claim is given back.
cobracmd::Result runFetchMaterialBatch(Command& cmd, const Dependencies& deps, const FetchFlagValues& v) {
  auto workDir = validateBatchWorkDir(v.batch.WorkDir);
  if (!workDir) return std::unexpected(workDir.error());
  auto routes = loadBatchManifestRoutes(deps, *workDir);
  if (!routes) return std::unexpected(routes.error());
  auto selection = selectBatchRoutes(deps, *routes, v.batch.Dirs, v.batch.BatchIndex, v.batch.BatchSize);
  if (!selection) return std::unexpected(selection.error());

  // Every output is checked before anything is claimed.
  BatchManagedOutputs managed = batchManagedOutputPaths(*workDir, *routes);
  std::vector<std::string> guarded = managed.files;
  // Both flags can name a JSON file as @path. Such input files join the guarded list, so that
  // framework output is not directed onto them.
  for (const std::string* flag : {&v.taskMap, &v.batch.Dirs}) {
    if (std::string ref = referencedJSONPath(*flag); !ref.empty()) guarded.push_back(std::move(ref));
  }
  if (auto ok = rejectFrameworkOutputCollision(cmd, guarded); !ok) return ok;
  if (auto ok = rejectFrameworkOutputTreeCollision(cmd, managed.directories); !ok) return ok;
  std::vector<std::string> productPaths;
  productPaths.reserve(selection->routes.size());
  for (const std::string& route : selection->routes) productPaths.push_back(batchProductPath(*workDir, route));
  const std::string statePath = batchStatePath(*workDir);
  if (auto ok = validateBatchOutputPaths(cmd, deps, statePath, productPaths); !ok) return ok;

  auto handle = acquireBatchState(deps, *workDir);
  if (!handle) return std::unexpected(handle.error());
  // Content errors give the claim back; a failed write keeps it, so nobody
  // goes on from a state that may not say what happened.
  auto releaseWith = [&](const errors::Error& err) -> cobracmd::Result {
    // If giving the claim back fails too, both errors are joined, so the first cause is not lost.
    if (auto released = handle->release(false); !released) return std::unexpected(errors::Join({err, released.error()}));
    return std::unexpected(err);
  };
  BatchPipelineState& state = handle->state;
  if (handle->exists) {
    if (auto ok = reconcileBatchRoutes(state, *routes); !ok) return releaseWith(ok.error());
    // Once a state exists it already holds the task ids, so the map is optional; if given, it has
    // to agree with the stored ids.
    if (!strutil::Blank(v.taskMap)) {
      auto taskMap = parseBatchTaskMap(deps, v.taskMap, *routes);
      if (!taskMap) return releaseWith(taskMap.error());
      if (auto ok = ensureStateTaskMapMatches(state, *taskMap); !ok) return releaseWith(ok.error());
    }
  } else {
    auto taskMap = parseBatchTaskMap(deps, v.taskMap, *routes);
    if (!taskMap) return releaseWith(taskMap.error());
    state = newBatchPipelineState(deps.Identity);
    // Entries are made for all manifest routes, not just the selected ones, so that a later run
    // with another selection finds its task ids in the state. at() throws on a missing key, so the
    // parsed map must cover every route.
    for (const std::string& route : *routes) {
      BatchRouteState entry;
      entry.name = route;
      entry.taskId = taskMap->at(route);
      entry.status = "pending";
      state.routes.emplace(route, std::move(entry));
    }
    // The task ids are saved before the first call, so an interrupted round can go on without a
    // new map.
    if (auto ok = checkpointBatchPipelineState(deps, handle->path, state); !ok) return ok;
  }

  std::vector<BatchFetchJob> jobs;
  for (const std::string& route : selection->routes) {
    auto it = state.routes.find(route);
    if (it == state.routes.end()) continue;
    // Pending and failed routes are asked again, finished ones only with --force. With a done, b
    // error and c pending, the jobs are b and c, or all three with --force.
    if (it->second.status == "done" && !v.batch.Force) continue;
    // The job gets a copy of the entry, so workers do not read the state while the main flow
    // changes it.
    jobs.push_back(BatchFetchJob{route, it->second});
  }

  auto applied = runBatchFetchRound(
      deps, cli::CommandContext(), std::move(jobs),
      [&](BatchFetchOutcome& outcome) -> std::expected<void, errors::Error> {
        // This runs on the calling thread while workers are still busy, so the state needs no
        // lock. The entry is changed as a copy and put back whole.
        BatchRouteState entry = state.routes.at(outcome.job.route);
        // Must come before the err test: an unreadable reply sets err as well and would otherwise
        // be recorded as a failed call.
        if (outcome.invalid) {
          entry.status = "error";
          entry.result_sha256.clear();
          entry.error_code = "material_analysis_result_invalid";
        } else if (outcome.err) {
          entry.status = "error";
          entry.result_sha256.clear();
          entry.error_code = safeBatchErrorCode(outcome.err);
        } else if (outcome.pending) {
          entry.status = "pending";
          entry.result_sha256.clear();
          entry.error_code.clear();
        } else if (auto written = deps.Writer->WriteJSON(batchProductPath(*workDir, outcome.job.route),
                                                         *outcome.result);
                   !written) {
          entry.status = "error";
          entry.error_code = "material_result_write_failed";
        } else {
          // Set only after the product file is written, because a later run skips routes marked
          // done.
          entry.status = "done";
          entry.result_sha256 = resultFingerprint(outcome.result);
          entry.error_code.clear();
        }
        state.routes[outcome.job.route] = std::move(entry);
        // Saving after each outcome means an interruption loses only outcomes not yet applied. A
        // failed call or product write is recorded and the round goes on; a failed save is
        // returned and ends it.
        return checkpointBatchPipelineState(deps, handle->path, state);
      });
  if (!applied) return std::unexpected(applied.error());
  if (auto released = handle->release(false); !released) return released;
  // The summary covers the whole selection, including routes skipped as done. Routes that ended in
  // error do not make the command fail; they show only in the state passed here.
  return deps.Renderer->Render(
      cmd, batchSummary(state, selection->routes, "fetch", v.batch.BatchIndex, selection->batchTotal));
}

cobracmd::Result runFetchMaterialResult(Command& cmd, const Dependencies& deps, const FetchFlagValues& v) {
  if (auto ok = checkDependencies(deps, kRPCQueryMaterialAnalysisResult); !ok) return ok;
  // The first list names the single-task flags, the second the batch flags, so the modes are told
  // apart before either one acts.
  if (auto ok = validateBatchModeFlags(cmd, v.batch.Enabled, {"taskId", "out", "scene"},
                                       {"work_dir", "dirs", "batch-index", "batch-size", "force", "task-map"});
      !ok) {
    return ok;
  }
  if (v.batch.Enabled) return runFetchMaterialBatch(cmd, deps, v);

  auto taskID = parsePositiveInt64(v.taskID, "--taskId");
  if (!taskID) return std::unexpected(taskID.error());
  if (strutil::Blank(v.out)) return std::unexpected(requiredError("--out"));
  // The comparison is exact: "Merge" and " merge" are both refused.
  if (v.scene != "initial" && v.scene != "merge") {
    return std::unexpected(validationError("scene must be initial or merge", "invalid_scene",
                                           "Use --scene initial or --scene merge."));
  }
  // The output path is checked before the call, so a refused path costs no query.
  if (auto ok = rejectFrameworkOutputCollision(cmd, {v.out}); !ok) return ok;
  if (auto ok = deps.PathValidator->ValidateBusiness(v.out); !ok) return ok;

  // The scene is not sent: it only chooses the retry hint.
  Json params = {{"taskId", *taskID}};
  auto reply = deps.Caller->Call(cli::CommandContext(), CallRequest{std::string(kRPCQueryMaterialAnalysisResult), params});
  if (!reply) return std::unexpected(reply.error());
  auto parsed = parseFetchResult(*reply);
  if (!parsed) {
    return std::unexpected(
        upstreamResponseError("material analysis query failed", reasons::kMaterialAnalysisFailed, parsed.error()));
  }
  Json out = Json::object();
  // Pending is a successful run that writes no file; retry_after_ms tells the caller when to ask
  // again, 10 seconds for merge and 20 for initial.
  if (parsed->pending) {
    out["status"] = "pending_dependency";
    out["ready"] = false;
    out["taskId"] = *taskID;
    out["retry_after_ms"] = v.scene == "merge" ? 10000 : 20000;
    return deps.Renderer->Render(cmd, out);
  }
  // The file is written before "done" is reported, so a failed write cannot be rendered as
  // success.
  if (auto ok = deps.Writer->WriteJSON(v.out, *parsed->value); !ok) return ok;
  out["status"] = "done";
  out["ready"] = true;
  out["taskId"] = *taskID;
  out["productJsonPath"] = v.out;
  out["itemCount"] = fetchItemCount(*parsed->value);
  return deps.Renderer->Render(cmd, out);
}

}  // namespace

std::expected<FetchResult, errors::Error> parseFetchResult(const ir::JSONValue& payload) {
  // Emptiness is tested before and after normalising, because a text reply such as "{}" may turn
  // out empty only once decoded. When pending is false, value therefore holds something, and
  // callers may dereference it.
  if (payloadEmpty(payload)) return FetchResult{ir::JSONValue(), true};
  auto normalized = normalizeJSONPayload(payload);
  if (!normalized) return std::unexpected(normalized.error());
  if (payloadEmpty(*normalized)) return FetchResult{ir::JSONValue(), true};
  return FetchResult{std::move(*normalized), false};
}

std::expected<void, errors::Error> runBatchFetchRound(
    const Dependencies& deps, const ctx::Context& context, std::vector<BatchFetchJob> jobs,
    const std::function<std::expected<void, errors::Error>(BatchFetchOutcome&)>& apply) {
  if (jobs.empty()) return {};
  const std::size_t total = jobs.size();
  // Twelve jobs get five workers, two jobs get two. The count is read before the jobs are moved
  // into the feeder.
  const std::size_t width = std::min(total, kBatchFetchWorkers);
  // The workers hold references to feeder and outcomes, so both are declared before the worker
  // vector: destruction runs in reverse and joins the threads first.
  FetchJobFeeder feeder(std::move(jobs));
  FetchOutcomeQueue outcomes;
  std::stop_source stop;
  std::vector<std::jthread> workers;
  workers.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    // All workers share the token of one stop source, so a single request stops them all. The
    // token is captured by value, the rest by reference.
    workers.emplace_back([&, token = stop.get_token()] {
      while (auto job = feeder.next(token)) outcomes.push(fetchOne(deps, context, std::move(*job)));
    });
  }
  std::expected<void, errors::Error> result;
  for (std::size_t received = 0; received < total; ++received) {
    // After a failure no further job starts, so fewer outcomes than jobs may
    // come; stop waiting once every worker has left.
    if (stop.stop_requested()) break;
    // This wait ends: until a stop is requested, the workers take every job and push exactly one
    // outcome for each.
    BatchFetchOutcome outcome = outcomes.pop();
    if (auto ok = apply(outcome); !ok) {
      result = std::unexpected(ok.error());
      // Makes the feeder refuse further jobs. Calls already running still push their outcomes, but
      // nobody pops them.
      stop.request_stop();
    }
  }
  stop.request_stop();
  // Joining here ends the use of deps, context and the queue before the function returns, so a
  // failed round also waits for its running calls.
  workers.clear();  // joins
  return result;
}

std::unique_ptr<Command> newFetchMaterialResultCommand(const Dependencies& deps) {
  auto cmd = newFlowCommand("fetch-material-result", "Query one QMV material-analysis task");
  // The flags keep pointers into this object, so it needs a fixed address. The Run closure holds a
  // shared_ptr to it and keeps it alive as long as the command.
  auto v = std::make_shared<FetchFlagValues>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->taskID, "taskId", "", "", "QMV material-analysis task ID (required integer)");
  f.StringVar(&v->out, "out", "", "", "Atomic output path for the completed product JSON");
  f.StringVar(&v->scene, "scene", "", "initial", "Polling scene: initial or merge");
  f.StringVar(&v->taskMap, "task-map", "", "", "First-run route-to-taskId JSON map, passed as @path");
  bindBatchFlags(*cmd, v->batch);
  cmd->Run = [deps, v](Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runFetchMaterialResult(c, deps, *v);
  };
  return cmd;
}

}  // namespace sellbox::app::ulvoqmv
