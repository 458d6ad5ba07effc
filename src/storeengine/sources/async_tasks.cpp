// Sources that answer with a remote task instead of data: the task derived from a status-only page, its state for
// the checkpoint, the waiter that polls it with growing jittered waits until its deadline, and the resumption.
// The task is persisted before anyone waits, so a detached, timed-out or killed run polls the same task again rather
// than submitting anew; the manifest is saved before each poll and every poll response is stored as a raw page.
#include "storeengine/sources/async_tasks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "storedata/values.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/sources/raw_pages.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/sources/source_pages.hpp"
#include "storeengine/sources/source_request.hpp"
#include "asynctask/poller.hpp"
#include "ctx/context.hpp"
#include "errors/secrets.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using Value = jsonstrict::Value;
namespace chr = std::chrono;

// Builds the validation error shared by the task code. Actions and cause are attached only when
// given, so an error without them carries just its message, reason and subreason.
errors::Error saasyncError(std::string message, std::string reason, std::string subreason,
                           std::vector<std::string> actions = {}, errors::Error cause = {}) {
  errors::Options options = {errors::WithReason(std::move(reason)), errors::WithSubreason(std::move(subreason))};
  if (!actions.empty()) options.push_back(errors::WithActions(std::move(actions)));
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewValidation(std::move(message), options);
}

// Lives in a static, so the reference handed out stays valid for the rest of the program.
const std::vector<std::string>& saasyncDefaultRunning() {
  static const std::vector<std::string> states = {"queued",    "submitted", "started",   "executing",
                                                  "pending",   "running",   "processing"};
  return states;
}

// Persisted poll parameters had secret-like values blanked; a blanked value
// is left out rather than sent.
Value saasyncWithoutPlaceholders(const Value& value) {
  // Only objects are walked; a value of another type is copied as it is and ends the recursion.
  if (!value.is_object()) return value;
  Value out = Value::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // With {"reportId":"r1","accessToken":"[REDACTED]"} the second key is skipped and
    // {"reportId":"r1"} is sent. Sending the marker would pass it off as a real value.
    if (it->is_string() && it->get_ref<const std::string&>() == errors::kRedactedMarker) continue;
    out[it.key()] = saasyncWithoutPlaceholders(*it);
  }
  return out;
}

// Waits on a local condition variable that nobody notifies. The predicate is always false, so a
// spurious wakeup does not end the wait; only the elapsed time or a stop request does.
std::expected<void, errors::Error> saasyncDefaultSleep(const ctx::Context& context, chr::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  cv.wait_for(lock, token, d, [] { return false; });
  // Checked after the wait, so a stop that arrives as the time runs out is still reported as
  // cancellation.
  if (token.stop_requested()) {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  }
  return {};
}

// Spreads the waits of runs that poll in step. Without random bytes the wait is used unchanged, so
// a failing random source never stops the polling.
chr::nanoseconds saasyncDefaultJitter(chr::nanoseconds d) {
  std::array<std::byte, 8> bytes{};
  if (!localStoreAnalyticsCryptoRandom(bytes)) return d;
  std::uint64_t r = 0;
  for (std::byte b : bytes) r = (r << 8) | static_cast<std::uint64_t>(b);
  // The shift keeps 53 bits, which a double holds exactly; divided by 2^53 they give a fraction
  // from 0 up to 1. The factor then runs from about 0.8 to 1.2, so a 10 s wait becomes roughly 8
  // to 12 s.
  const double factor = 0.8 + 0.4 * (static_cast<double>(r >> 11) / static_cast<double>(1ULL << 53));
  return chr::nanoseconds{static_cast<std::int64_t>(static_cast<double>(d.count()) * factor)};
}

// A task on the page wins over the payload, even when its status is empty. An empty result means
// that no status was found, which the waiter turns into an error.
std::string saasyncStatusOf(const LocalStoreAnalyticsSourcePage& page, const std::string& statusPath) {
  if (page.Task) return strutil::Trim(page.Task->Status);
  if (!page.Payload.has_value()) return "";
  return strutil::Trim(localStoreAnalyticsPathString(*page.Payload, statusPath));
}

}  // namespace

// Returns a reference, either into the adapter or to the static defaults, so the adapter must
// outlive its use.
const std::vector<std::string>& localStoreAnalyticsRunningStates(const LocalStoreAnalyticsSourceAdapter& adapter) {
  return adapter.Async && !adapter.Async->Running.empty() ? adapter.Async->Running : saasyncDefaultRunning();
}

std::expected<std::optional<LocalStoreAnalyticsSourceTask>, errors::Error> localStoreAnalyticsSyntheticTask(
    const LocalStoreAnalyticsSourceAdapter& adapter, const jsonstrict::Value& params,
    const LocalStoreAnalyticsCheckpoint* checkpoint, const LocalStoreAnalyticsSourcePage& page) {
  using Result = std::expected<std::optional<LocalStoreAnalyticsSourceTask>, errors::Error>;
  // A page that already carries a task needs none derived, so the answer is nullopt here too.
  if (!adapter.Async || page.Task) return Result{std::nullopt};
  const auto& async = *adapter.Async;
  // Running states are of no use when the adapter doesn't say where to read the status, so this is
  // reported as an error of the adapter, whatever the page holds.
  if (!async.Running.empty() && async.StatusPaths.empty()) {
    return std::unexpected(saasyncError(
        fmt::format("async adapter {} lists running states but no status path", strutil::Quote(adapter.Name)),
        reasons::kSourceContractInvalid, "async_adapter_invalid"));
  }
  const Value payload = page.Payload.has_value() ? *page.Payload : Value();
  std::string status;
  // Paths are tried in order and the first non-empty value wins. With data.status before status,
  // the payload {"status":"running"} yields nothing for the first path and "running" for the
  // second.
  for (const auto& path : async.StatusPaths) {
    status = localStoreAnalyticsPathString(payload, path);
    if (!status.empty()) break;
  }
  // Falls back to the invoke status of the payload when no declared path gave one, as with
  // {"success":true,"data":{"invokeStatus":"done"}}.
  if (status.empty()) status = storedata::analysisBriefInvokeStatus(payload);

  // Success and failure are settled before the task id is looked up, so a page with a final status
  // needs no checkpoint.
  if (localStoreAnalyticsStateMatches(status, async.Success)) return Result{std::nullopt};
  if (localStoreAnalyticsStateMatches(status, async.Failed)) {
    return std::unexpected(saasyncError(fmt::format("source adapter {} failed with status {}",
                                                    strutil::Quote(adapter.Name), strutil::Quote(status)),
                                        reasons::kSourceTaskFailed, "async_terminal_failure"));
  }
  if (!localStoreAnalyticsStateMatches(status, async.Running)) {
    return std::unexpected(saasyncError(fmt::format("source adapter {} returned unknown async status {}",
                                                    strutil::Quote(adapter.Name), strutil::Quote(status)),
                                        reasons::kSourceContractInvalid, "async_status_unknown"));
  }
  std::string taskID;
  if (checkpoint != nullptr && checkpoint->Bindings.has_value() && checkpoint->Bindings->is_object()) {
    // The id comes from the checkpoint's bindings, not from the page. Keys are tried in the
    // adapter's order, and a missing, null or blank one passes the turn to the next.
    for (const auto& key : async.TaskIDPaths) {
      auto it = checkpoint->Bindings->find(key);
      if (it == checkpoint->Bindings->end()) continue;
      // Null is mapped to the text "<nil>", so the test below rejects a real null and a string
      // holding that text alike. A bound " t-9 " becomes "t-9".
      const std::string text = it->is_null() ? "<nil>" : strutil::Trim(localStoreAnalyticsIDString(*it));
      if (!text.empty() && text != "<nil>") {
        taskID = text;
        break;
      }
    }
  }
  // A pending task without an id can't be polled again, so it is refused here instead of being
  // persisted in a state that no resumption could use.
  if (taskID.empty()) {
    return std::unexpected(saasyncError(
        fmt::format("source adapter {} is pending but has no persisted task id", strutil::Quote(adapter.Name)),
        reasons::kSourceContractInvalid, "async_task_id_missing"));
  }
  LocalStoreAnalyticsSourceTask task;
  task.TaskID = taskID;
  task.Status = status;
  // Polls go to the command path that answered this page, with the same params as the first call.
  task.PollPath = page.CommandPath;
  task.PollIDParam = async.PollIDParam;
  task.StatusPath = async.StatusPaths.empty() ? "" : async.StatusPaths.front();
  task.SuccessStates = async.Success;
  task.FailureStates = async.Failed;
  task.PollParams = params;
  return Result{std::move(task)};
}

LocalStoreAnalyticsTaskState newLocalStoreAnalyticsTaskState(const LocalStoreAnalyticsSourceTask& task,
                                                             LocalStoreAnalyticsInstant at) {
  LocalStoreAnalyticsTaskState state;
  state.TaskID = task.TaskID;
  state.Status = task.Status;
  state.PollPath = task.PollPath;
  state.PollIDParam = task.PollIDParam;
  state.StatusPath = task.StatusPath;
  state.SuccessStates = task.SuccessStates;
  state.FailureStates = task.FailureStates;
  state.PollParams = task.PollParams;
  // Attempts counts polls, so the submission itself is not included. SchemaHash is not set here,
  // and until it holds a valid hash the polls carry no expected selection.
  state.Attempts = 0;
  state.SubmittedAt = at;
  state.UpdatedAt = at;
  return state;
}

// Each round counts the attempt, runs the BeforePoll steps, invokes the source, records the
// status, hands the page to OnPoll and only then judges the outcome. State is changed in place
// along the way, so the hooks see and can save the current values. An error from a hook ends the
// wait and is returned as it is.
std::expected<void, errors::Error> waitLocalStoreAnalyticsTask(const ctx::Context& context,
                                                               LocalStoreAnalyticsSourceInvoker* invoker,
                                                               const std::string& datasetID,
                                                               const LocalStoreAnalyticsSourceAdapter& adapter,
                                                               const LocalStoreAnalyticsTaskWaitOptions& options) {
  LocalStoreAnalyticsTaskState* state = options.State;
  // Every field that a poll or the judging of its status relies on must be set. The check comes
  // before the first change to the state, so a refused checkpoint stays as it was.
  if (state == nullptr || state->TaskID.empty() || state->PollPath.empty() || state->PollIDParam.empty() ||
      state->StatusPath.empty() || state->SuccessStates.empty() || state->FailureStates.empty()) {
    return std::unexpected(
        saasyncError("async task checkpoint is incomplete", reasons::kSourceContractInvalid, "async_checkpoint_invalid"));
  }
  // With zero or less the loop would never run and the result would look like a task that took too
  // long.
  if (options.Timeout <= chr::nanoseconds::zero()) {
    return std::unexpected(
        saasyncError("async wait timeout must be positive", reasons::kSourceContractInvalid, "async_wait_timeout_invalid"));
  }
  if (invoker == nullptr) {
    return std::unexpected(saasyncError("async waiter has no source invoker", reasons::kSourceRuntimeUnavailable,
                                        "source_invoker_unavailable"));
  }
  const auto& deps = options.Deps;
  auto now = deps.Now ? deps.Now : [] { return chr::system_clock::now(); };
  auto sleep = deps.Sleep ? deps.Sleep : saasyncDefaultSleep;
  auto jitter = deps.Jitter ? deps.Jitter : saasyncDefaultJitter;
  chr::nanoseconds backoff = deps.InitialBackoff > chr::nanoseconds::zero() ? deps.InitialBackoff : chr::seconds{1};
  chr::nanoseconds maxBackoff = deps.MaxBackoff > chr::nanoseconds::zero() ? deps.MaxBackoff : chr::seconds{30};
  // Raises the ceiling to the first wait when that is longer: an initial 60 s with the default
  // ceiling of 30 s stays at 60 s instead of shrinking after the first poll.
  maxBackoff = std::max(maxBackoff, backoff);
  const std::vector<std::string>& running = localStoreAnalyticsRunningStates(adapter);
  const std::string& id = state->TaskID;

  // The deadline counts from this call, not from the submission, so each resumption gets the full
  // timeout again.
  const auto deadline = now() + options.Timeout;
  while (now() < deadline) {
    // Checked before the attempt is counted, so a context that is already cancelled leaves the
    // state untouched and sends nothing.
    if (context.StopToken().stop_requested()) {
      return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
    }
    // Raised before the BeforePoll steps so that a save made there includes this attempt, even if
    // the run dies during the poll. The count carries on over resumptions.
    ++state->Attempts;
    for (const auto& step : options.BeforePoll) {
      if (auto ok = step(); !ok) return ok;
    }
    LocalStoreAnalyticsSourceRequest request;
    request.Dataset = datasetID;
    request.Adapter = adapter;
    // The markers are dropped from a copy; the params in the state keep them. Missing params
    // become an empty object.
    request.Params = state->PollParams.has_value() ? saasyncWithoutPlaceholders(*state->PollParams) : Value::object();
    LocalStoreAnalyticsSourceTask poll;
    poll.TaskID = state->TaskID;
    poll.PollPath = state->PollPath;
    poll.PollIDParam = state->PollIDParam;
    poll.StatusPath = state->StatusPath;
    poll.SuccessStates = state->SuccessStates;
    poll.FailureStates = state->FailureStates;
    poll.PollParams = request.Params;
    request.Poll = std::move(poll);
    request.Attempt = state->Attempts;
    // The path and schema hash are passed on as the expected selection only when the hash is well
    // formed; an empty one leaves the request open.
    if (strutil::IsSHA256Hex(state->SchemaHash, true)) {
      request.ExpectedSelection = LocalStoreAnalyticsSourceSelection{state->PollPath, state->SchemaHash};
    }
    auto page = invoker->Invoke(context, request);
    // A failed call ends the wait at once, without another try in this loop. The error keeps the
    // cause, and the task remains in the state for a later resumption.
    if (!page) {
      return std::unexpected(saasyncError(fmt::format("async source task {} poll invocation failed", id),
                                          reasons::kSourceTaskIncomplete, "async_poll_invocation_failed",
                                          {"Resume from the persisted manifest; the task id is preserved."},
                                          page.error()));
    }
    const std::string status = saasyncStatusOf(*page, state->StatusPath);
    if (status.empty()) {
      return std::unexpected(saasyncError(fmt::format("async source task {} poll response has no status", id),
                                          reasons::kSourceContractInvalid, "async_status_missing"));
    }
    // Set before OnPoll, whose own save then persists the new status; the handler also reads it
    // when the page has no task.
    state->Status = status;
    const bool succeeded = localStoreAnalyticsStateMatches(status, state->SuccessStates);
    // Success takes precedence if a status is in both lists.
    const bool failed = !succeeded && localStoreAnalyticsStateMatches(status, state->FailureStates);
    // A status in none of the three lists ends the wait before OnPoll is called, with the state
    // already holding that status.
    if (!succeeded && !failed && !localStoreAnalyticsStateMatches(status, running)) {
      return std::unexpected(saasyncError(
          fmt::format("async source task {} returned unknown status {}", id, strutil::Quote(status)),
          reasons::kSourceContractInvalid, "async_status_unknown"));
    }
    // Runs before the outcome is returned, so the page of a finished or failed task reaches the
    // handler as well. If the handler fails, its error is returned instead of the task's outcome.
    if (options.OnPoll) {
      if (auto ok = options.OnPoll(*page); !ok) return ok;
    }
    if (succeeded) return {};
    if (failed) {
      return std::unexpected(saasyncError(
          fmt::format("async source task {} failed with status {}", id, strutil::Quote(status)), reasons::kSourceTaskFailed,
          "async_terminal_failure"));
    }
    const auto left = chr::duration_cast<chr::nanoseconds>(deadline - now());
    if (left <= chr::nanoseconds::zero()) break;
    // The wait is cut to the time left. For a 10 minute timeout, with instant polls and no jitter,
    // the waits are 1, 2, 4, 8 and 16 s, then 18 times 30 s, which makes 571 s, and the last is
    // cut to 29 s.
    if (auto ok = sleep(context, std::min(jitter(backoff), left)); !ok) return ok;
    // Doubled only after the sleep, so the first wait is the initial backoff. The ceiling applies
    // before the jitter, which can still lengthen a 30 s wait to about 36 s.
    backoff = std::min(backoff * 2, maxBackoff);
  }
  return std::unexpected(saasyncError(
      fmt::format("async source task {} did not finish within {}", id, asynctask::FormatDuration(options.Timeout)),
      reasons::kSourceTaskIncomplete, "async_wait_timeout",
      {"Resume from the persisted manifest; the task id and latest status are preserved."}));
}

// Connects the waiter to the manifest: the state it updates lies inside `entry`, and the two hooks
// number, store and save around each poll. `entry` must belong to run.Manifest, since otherwise
// the saves would not contain these changes.
std::expected<void, errors::Error> resumeLocalStoreAnalyticsTask(const ctx::Context& context,
                                                                 const LocalStoreAnalyticsTaskRun& run,
                                                                 LocalStoreAnalyticsDatasetManifest& entry,
                                                                 const LocalStoreAnalyticsSourceAdapter& adapter,
                                                                 const LocalStoreAnalyticsPlanDataset& dataset,
                                                                 const LocalStoreAnalyticsPlannerDeps& deps) {
  // A missing plan and a timeout that doesn't parse get the same refusal, before the checkpoint is
  // touched.
  auto timeout = run.Plan == nullptr ? std::nullopt : asynctask::ParseDuration(run.Plan->WaitTimeout);
  if (!timeout) {
    return std::unexpected(
        invalidLocalStoreAnalyticsPersistedPlan("plan wait_timeout is invalid", "plan_wait_timeout_invalid"));
  }
  if (!entry.Checkpoint || !entry.Checkpoint->Task || run.Manifest == nullptr || run.Workspace == nullptr) {
    return std::unexpected(
        saasyncError("async task checkpoint is incomplete", reasons::kSourceContractInvalid, "async_checkpoint_invalid"));
  }
  auto now = deps.Now ? deps.Now : [] { return chr::system_clock::now(); };
  LocalStoreAnalyticsManifest& manifest = *run.Manifest;
  // Stamps the manifest even when no Save is given; that case counts as a success. The hooks below
  // capture this and other locals by reference, which holds because the waiter returns before they
  // go out of scope.
  auto save = [&]() -> std::expected<void, errors::Error> {
    manifest.UpdatedAt = now();
    if (!run.Save) return {};
    return run.Save(manifest);
  };
  const std::string runDir = manifest.WorkspaceBinding.RunDir;

  LocalStoreAnalyticsTaskWaitOptions options;
  // Points into the checkpoint, so the checkpoint and its task must not be replaced while the wait
  // lasts.
  options.State = &*entry.Checkpoint->Task;
  options.Timeout = *timeout;
  options.Deps = deps.Waiter;
  options.BeforePoll = {[&]() -> std::expected<void, errors::Error> {
    // The number is taken and saved before the request goes out. A run killed during the poll
    // therefore doesn't use it twice: from 4, the first poll is page 5 and the next one, also
    // after a restart, is page 6.
    ++entry.Checkpoint->PageSequence;
    return save();
  }};
  options.OnPoll = [&](LocalStoreAnalyticsSourcePage& page) -> std::expected<void, errors::Error> {
    // Comes first because it may change the page, and both the check and the storing below work on
    // the result.
    if (auto normalized = normalizeLocalStoreAnalyticsSourcePage(adapter, page); !normalized) return normalized;
    const LocalStoreAnalyticsTaskState& state = *entry.Checkpoint->Task;
    const Value pollParams = state.PollParams.has_value() ? *state.PollParams : Value::object();
    auto valid = validateLocalStoreAnalyticsSourcePayload(adapter, pollParams, dataset.Dataset, page);
    if (!valid) {
      // A page that fails its check is still stored, marked not importable, and the manifest is
      // saved. Errors from those two steps are joined to the check's error rather than replacing
      // it.
      std::vector<errors::Error> failures = {valid.error()};
      if (auto stored = appendLocalStoreAnalyticsRawPage(*run.Workspace, runDir, entry, adapter,
                                                         kLocalStoreAnalyticsPollPhase, pollParams, false, page);
          !stored) {
        failures.push_back(stored.error());
      }
      if (auto saved = save(); !saved) failures.push_back(saved.error());
      return std::unexpected(failures.size() == 1 ? failures.front() : errors::Join(std::move(failures)));
    }
    // Without a task on the page this is the status that the waiter has just written to the state.
    const std::string& status = page.Task ? page.Task->Status : state.Status;
    // Only the page of a finished task holds data to import; pages of a running or failed task are
    // kept as a record.
    const bool importable = localStoreAnalyticsStateMatches(status, state.SuccessStates);
    if (auto stored = appendLocalStoreAnalyticsRawPage(*run.Workspace, runDir, entry, adapter,
                                                       kLocalStoreAnalyticsPollPhase, pollParams, importable, page);
        !stored) {
      return stored;
    }
    // Saved after the page is stored, so the manifest on record lists the new file.
    return save();
  };
  // The invoker may be null here; the waiter checks for it before the first poll.
  return waitLocalStoreAnalyticsTask(context, deps.SourceInvoker.get(), dataset.Dataset, adapter, options);
}

}  // namespace sellbox::storeengine
