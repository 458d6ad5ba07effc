#include "chatdownload/stage_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "chatdownload/shared/reasons.hpp"
#include "errors/rate_limit.hpp"
#include "objectstore/durable_root.hpp"
#include "objectcontract/objects.hpp"
#include "chatdownload/source/normalise.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "jobruntime/fetch_byte_budget.hpp"
#include "jobruntime/worker.hpp"
#include "chatdownload/worker_adapter.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "jobruntime/work_items.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

namespace {

om::RuntimeError stexRuntimeError(std::string code, std::string message, bool retryable) {
  return om::RuntimeError{std::move(code), std::move(message), retryable};
}

std::string stexKindOf(const dr::AnalysisPlanItem& item) { return item.LogicalKey.ObjectKind(); }

std::optional<SnapshotInstant> stexParseInstant(std::string_view text) {
  auto parsed = strutil::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  return SnapshotInstant(std::chrono::seconds(parsed->UnixSeconds)) + std::chrono::nanoseconds(parsed->Nanos);
}

bool stexIsManifestTerminal(std::string_view status) {
  return status == dr::RuntimeStatusReady || status == dr::RuntimeStatusFailed ||
         status == dr::RuntimeStatusPartialReady;
}

// Codes that a retry cannot cure: the run must fail on them.
bool stexPermanentFailureCode(std::string_view code) {
  return code.empty() || code == "source_auth_failed" || code == kCodeSourceRequestRejected ||
         code == reasons::kSourceContractInvalid ||
         code == "source_required" || code.starts_with("object_");
}

}  // namespace

std::expected<StagePolicy, errors::Error> ResolveStagePolicy(std::string_view profile, std::string_view) {
  if (strutil::TrimView(profile) == kPolicyMessageShardInteractive) {
    return StagePolicy{true, kMaxStageWorkItemConcurrency, 1.0};
  }
  return std::unexpected(
      errors::New(fmt::format("unsupported chat-analysis policy profile {}", dr::QuoteText(profile))));
}

int resolveWorkItemConcurrencyFrom(std::string_view stageID, int policyMax,
                                   const std::optional<std::string>& envValue) {
  if (stageID != kStageMessageShard) return policyMax;
  if (envValue) {
    std::string_view text = strutil::TrimView(*envValue);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value > 0) {
      return static_cast<int>(std::min<long long>(value, 1 << 30));
    }
  }
  return kDefaultMessageWorkItemConcurrency;
}

int resolveWorkItemConcurrency(std::string_view stageID, int policyMax) {
  std::optional<std::string> env;
  if (const char* raw = std::getenv(std::string(kMsgWorkItemConcurrencyEnv).c_str())) env = std::string(raw);
  return resolveWorkItemConcurrencyFrom(stageID, policyMax, env);
}

int clampWorkItemConcurrency(int concurrency) { return std::clamp(concurrency, 1, kMaxStageWorkItemConcurrency); }

std::expected<std::vector<dr::AnalysisPlanItem>, errors::Error> analysisPlanItemsForStage(
    std::string_view stageID, const std::vector<dr::AnalysisPlanItem>& items) {
  std::string kind;
  if (stageID == kStageConversationSnapshot) {
    kind = "conversation";
  } else if (stageID == kStageMessageShard) {
    kind = "message";
  } else {
    return std::unexpected(errors::New(fmt::format("unsupported chat-analysis stage {}", dr::QuoteText(stageID))));
  }
  std::vector<dr::AnalysisPlanItem> out;
  for (const auto& item : items) {
    if (stexKindOf(item) == kind) out.push_back(item);
  }
  return out;
}

errors::Error stageAdvanceError(const dr::StageManifest& manifest) {
  const std::string& status = manifest.Status;
  if (status == dr::RuntimeStatusReady) return {};
  if (status == dr::RuntimeStatusFailed) {
    if (manifest.Error) {
      errors::Error inner = om::RuntimeErrorValue(*om::cloneRuntimeError(manifest.Error));
      return errors::Wrap(fmt::format("chat-analysis stage {} failed: {}", dr::QuoteText(manifest.StageID),
                                      inner.Text()),
                          inner);
    }
    return om::RuntimeErrorValue(
        stexRuntimeError(std::string(dr::kCodeStageReadyPolicyFailed), "stage did not satisfy ready policy", true));
  }
  if (status == dr::RuntimeStatusPartialReady || status == dr::RuntimeStatusBlocked ||
      status == dr::RuntimeStatusStale) {
    return om::RuntimeErrorValue(stexRuntimeError(std::string(dr::kCodeStageReadyPolicyFailed),
                                                  "stage is not ready for dependent execution", true));
  }
  return om::RuntimeErrorValue(
      stexRuntimeError("stage_not_terminal", "stage did not produce a terminal result", true));
}

errors::Error stageCompletionError(const errors::Error& attemptErr, const dr::StageManifest& manifest) {
  if (!attemptErr) return stageAdvanceError(manifest);
  if (stexIsManifestTerminal(manifest.Status)) {
    if (errors::Error advance = stageAdvanceError(manifest)) return errors::Join({advance, attemptErr});
  }
  return attemptErr;
}

bool isCompleteMessageWorkItemFailure(const std::vector<dr::AnalysisPlanItem>& stageItems,
                                      const errors::Error& attemptErr, std::string_view stageID,
                                      const dr::StageManifest& manifest) {
  if (attemptErr) return false;
  if (stageID != kStageMessageShard || manifest.StageID != stageID) return false;
  if (manifest.Status != dr::RuntimeStatusFailed) return false;
  const std::int64_t count = manifest.WorkItemCount;
  if (count == 0 || count != static_cast<std::int64_t>(stageItems.size())) return false;
  if (manifest.SucceededCount != 0 || manifest.FailedCount != count) return false;
  if (!manifest.Objects.empty() || static_cast<std::int64_t>(manifest.Failures.size()) != count) return false;
  if (!manifest.Error) return false;
  for (const auto& failure : manifest.Failures) {
    if (stexPermanentFailureCode(strutil::TrimView(failure.Code))) return false;
  }
  const auto& cov = manifest.Coverage;
  return cov.SucceededCount == 0 && cov.FailedCount == count && cov.ObjectCount == 0 && cov.FailureRatio == 1.0;
}

// A refused login or a refusal the source gave: its word on one item holds
// for the run, so the run fails rather than going partial.
errors::Error stageAuthenticationError(const dr::StageManifest& manifest) {
  for (const auto& failure : manifest.Failures) {
    const std::string_view code = strutil::TrimView(failure.Code);
    if (code != kCodeSourceAuthFailed && code != kCodeSourceRequestRejected) continue;
    const std::string text = code == kCodeSourceAuthFailed ? "source authentication failed" : "source refused the request";
    const errors::Error inner = om::RuntimeErrorValue(stexRuntimeError(
        std::string(code), fmt::format("{} for work item {}", text, failure.WorkItemID), failure.Retryable));
    return errors::Wrap(fmt::format("chat-analysis stage {} failed: {}", dr::QuoteText(manifest.StageID), inner.Text()),
                        inner);
  }
  return {};
}

std::set<std::string> stageManifestObjectKeys(const dr::StageManifest& manifest) {
  std::set<std::string> keys;
  for (const auto& ref : manifest.Objects) {
    if (ref.LogicalKey.empty()) continue;
    keys.insert(ref.ObjectType.empty() ? ref.LogicalKey : ref.ObjectType + "/" + ref.LogicalKey);
  }
  return keys;
}

std::optional<om::RuntimeError> classifyRuntimeError(const errors::Error& err) {
  if (!err) return std::nullopt;
  const std::string text = err.Text();
  for (const errors::Error* kind :
       {&dr::ErrDownloadRuntimeRequestDigestMismatch(), &dr::ErrAnalysisPlanAlreadySealed(),
        &dr::ErrAnalysisPlanBindingMismatch(), &dr::ErrSucceededCheckpointAlreadyCommitted(),
        &dr::ErrReadyDatasetAlreadyCommitted()}) {
    if (oc::HasErrorKind(err, *kind)) return stexRuntimeError("request_binding_mismatch", text, false);
  }
  if (oc::HasErrorKind(err, dr::ErrChecksumMismatch())) return stexRuntimeError("invalid_storage_contract", text, false);
  if (const om::RuntimeError* found = om::FindRuntimeError(err)) return *found;
  if (errors::Is(err, errors::Condition::Canceled)) return stexRuntimeError("context_canceled", "context canceled", true);
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) {
    return stexRuntimeError("deadline_exceeded", "context deadline exceeded", true);
  }
  if (oc::HasErrorKind(err, oc::ErrInvalidObjectContract())) {
    return stexRuntimeError("invalid_storage_contract", text, false);
  }
  if (oc::HasErrorKind(err, dr::ErrUnsafeDownloadRuntimePath())) {
    return stexRuntimeError("unsafe_storage_path", text, false);
  }
  if (oc::HasErrorKind(err, dr::ErrInvalidDownloadRuntimePlan()) ||
      oc::HasErrorKind(err, dr::ErrInvalidDownloadRuntimeObject())) {
    return stexRuntimeError("invalid_runtime_contract", text, false);
  }
  return stexRuntimeError(std::string(dr::kCodeStageExecutionFailed), text, true);
}

JobFinishState jobFinishOptions(const errors::Error& stageErr, std::string_view downloadJobID,
                                const dr::StageManifest& manifest) {
  if (stageErr) return {std::string(dr::RuntimeStatusFailed), "", classifyRuntimeError(stageErr)};
  if (manifest.Status == dr::RuntimeStatusFailed) {
    return {std::string(dr::RuntimeStatusFailed), "", om::cloneRuntimeError(manifest.Error)};
  }
  if (manifest.Status == dr::RuntimeStatusReady || manifest.Status == dr::RuntimeStatusPartialReady) {
    return {manifest.Status, fmt::format("runs/{}/{}", downloadJobID, dr::kStageManifestFileName), std::nullopt};
  }
  return {std::string(dr::RuntimeStatusFailed), "",
          stexRuntimeError("stage_not_terminal", "stage did not produce a terminal manifest", true)};
}

StageRetryWait stageRetryWaitOn(const ctx::Context* context) {
  return [context](std::chrono::milliseconds wait) {
    std::stop_token token = context != nullptr ? context->StopToken() : std::stop_token();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, token, wait, [] { return false; });
    return !token.stop_requested();
  };
}

namespace {

// The delay the source's rate limit asked for when one ended an item of
// the attempt.
std::optional<long long> stageAskedDelay(const dr::StageManifest& manifest) {
  const bool limited = std::any_of(manifest.Failures.begin(), manifest.Failures.end(), [](const auto& failure) {
    return strutil::TrimView(failure.Code) == kCodeSourceRateLimited;
  });
  if (!limited) return std::nullopt;
  return PeekSourceRateLimitDelay();
}

errors::Error stageRateLimitedError(std::string_view stageID, long long delayMS) {
  const errors::Error inner = om::RuntimeErrorValueWithDelay(
      stexRuntimeError(std::string(kCodeSourceRateLimited),
                       fmt::format("source rate limit asks for {} ms before the retry", delayMS), true),
      delayMS);
  return errors::Wrap(fmt::format("chat-analysis stage {} failed: {}", dr::QuoteText(stageID), inner.Text()), inner);
}

}  // namespace

std::expected<AcceptedStage, errors::Error> runStageAttempts(std::string_view stageID,
                                                             const std::vector<dr::AnalysisPlanItem>& stageItems,
                                                             const StageAttemptFunc& attempt,
                                                             const StageRetryWait& wait) {
  StageAttemptOutcome first = attempt(std::nullopt);
  if (errors::Error auth = stageAuthenticationError(first.Manifest)) return std::unexpected(auth);
  errors::Error firstErr = stageCompletionError(first.Err, first.Manifest);
  if (!firstErr) return AcceptedStage{std::move(first.Manifest), std::move(first.Requests), {}, {}};

  const bool firstPartial = first.Manifest.Status == dr::RuntimeStatusPartialReady;
  if (!firstPartial && !isCompleteMessageWorkItemFailure(stageItems, first.Err, stageID, first.Manifest)) {
    return std::unexpected(firstErr);
  }
  const std::set<std::string> firstObjects = stageManifestObjectKeys(first.Manifest);
  std::set<std::string> retrySet;
  for (const auto& item : stageItems) {
    if (!firstObjects.contains(item.LogicalKey.String())) retrySet.insert(item.LogicalKey.String());
  }

  // The retry never comes sooner than the source asked; a delay longer
  // than a run waits out stops the stage and hands the delay on.
  if (const std::optional<long long> asked = stageAskedDelay(first.Manifest)) {
    if (*asked > errors::kLongestInRunWaitMS) return std::unexpected(stageRateLimitedError(stageID, *asked));
    if (wait && !wait(std::chrono::milliseconds(*asked))) {
      return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
    }
  }
  StageAttemptOutcome second = attempt(retrySet);
  if (errors::Error auth = stageAuthenticationError(second.Manifest)) return std::unexpected(auth);
  errors::Error secondErr = stageCompletionError(second.Err, second.Manifest);
  if (!secondErr) return AcceptedStage{std::move(second.Manifest), std::move(second.Requests), {}, {}};

  const std::set<std::string> objects = stageManifestObjectKeys(second.Manifest);
  bool skipMissing = false;
  bool skipAll = false;
  if (second.Manifest.Status == dr::RuntimeStatusPartialReady) {
    // A conversation stage with nothing at all leaves message days with no
    // conversations to depend on: that is a failed run, not a partial one.
    if (stageID == kStageConversationSnapshot && objects.empty()) return std::unexpected(secondErr);
    skipMissing = true;
  } else if (isCompleteMessageWorkItemFailure(stageItems, second.Err, stageID, second.Manifest)) {
    skipAll = true;
  } else {
    return std::unexpected(secondErr);
  }
  AcceptedStage accepted{std::move(second.Manifest), std::move(second.Requests), {}, {}};
  for (const auto& item : stageItems) {
    const std::string& key = item.LogicalKey.String();
    if (skipAll || (skipMissing && !objects.contains(key))) {
      accepted.SkippedKeys.push_back(key);
      accepted.Warnings.push_back(fmt::format("{} {} failed after retry (partial_ready)", stageID, key));
    }
  }
  return accepted;
}

void recordStageAttemptTiming(const dr::Storage& control, std::string_view downloadJobID,
                              std::chrono::system_clock::time_point started,
                              std::chrono::system_clock::time_point finished) {
  auto context = dr::ReadJobContext(control, downloadJobID);
  if (!context) return;
  context->StartedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(started);
  context->FinishedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(finished);
  context->WallMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count());
  (void)dr::WriteJobContext(control, *context);
}

std::expected<runStagesResult, errors::Error> runStagesWith(const std::vector<StageRef>& stages,
                                                            const std::vector<dr::AnalysisPlanItem>& planItems,
                                                            const StageAttemptRunner& attempt,
                                                            const dr::Storage* control, const StageRetryWait& wait) {
  runStagesResult result;
  std::size_t covered = 0;
  for (const StageRef& stage : stages) {
    auto items = analysisPlanItemsForStage(stage.StageID, planItems);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) {
      return std::unexpected(
          errors::New(fmt::format("fixed AnalysisPlan has no items for requested stage {}", stage.StageID)));
    }
    covered += items->size();
    auto timed = [&](const std::optional<std::set<std::string>>& retrySet) {
      // An attempt starts from its job's context as the last one left it.
      if (result.timingWriter.joinable()) result.timingWriter.join();
      auto started = std::chrono::system_clock::now();
      StageAttemptOutcome outcome = attempt(stage, *items, retrySet);
      auto finished = std::chrono::system_clock::now();
      if (control != nullptr) {
        auto record = [control, job = stage.DownloadJobID, started, finished] {
          recordStageAttemptTiming(*control, job, started, finished);
        };
        try {
          result.timingWriter = std::jthread(record);
        } catch (const std::system_error&) {
          record();
        }
      }
      return outcome;
    };
    auto accepted = runStageAttempts(stage.StageID, *items, timed, wait);
    if (!accepted) return std::unexpected(accepted.error());
    result.manifests.push_back(std::move(accepted->Manifest));
    for (auto& req : accepted->Requests) result.requests.push_back(std::move(req));
    for (auto& key : accepted->SkippedKeys) result.skippedKeys[key] = true;
    for (auto& warning : accepted->Warnings) result.warnings.push_back(std::move(warning));
  }
  if (covered != planItems.size()) {
    return std::unexpected(errors::New(
        fmt::format("workflow stages cover {} of {} executable AnalysisPlan items", covered, planItems.size())));
  }
  return result;
}

void cleanupStageScratchBestEffort(const dr::Storage& control, const dr::AnalysisPlan& plan,
                                   std::string_view analysisRequestID) {
  bool hasConversation = false;
  bool hasMessage = false;
  for (const auto& item : plan.Items) {
    hasConversation = hasConversation || stexKindOf(item) == "conversation";
    hasMessage = hasMessage || stexKindOf(item) == "message";
  }
  std::vector<std::string_view> stages;
  if (hasConversation) stages.push_back(kStageConversationSnapshot);
  if (hasMessage) stages.push_back(kStageMessageShard);
  std::vector<std::string> jobs;
  for (std::string_view stage : stages) jobs.push_back(fmt::format("{}__{}", analysisRequestID, stage));
  // The stage plans go first: a plan whose work items are gone cannot be
  // replayed, and it would fail every later run of the request once its
  // Ready dataset has been removed. Without it a later run plans afresh.
  for (const std::string& job : jobs) (void)control.RemoveStagingSubtree(job, "plan");
  // The rest holds a file or two per work item. Each directory is emptied by
  // its own thread (a large one splits its files among several more); one
  // that cannot start is emptied here.
  std::vector<std::pair<std::string, std::string_view>> subtrees;
  for (const std::string& job : jobs) {
    for (std::string_view segment : {"checkpoints", "work_items", "failures"}) subtrees.emplace_back(job, segment);
  }
  std::vector<std::thread> removers;
  for (const auto& [job, segment] : subtrees) {
    auto remove = [&control, &job, segment] { (void)control.RemoveStagingSubtree(job, segment); };
    try {
      removers.emplace_back(remove);
    } catch (const std::system_error&) {
      remove();
    }
  }
  for (std::thread& remover : removers) remover.join();
}

bool conversationSnapshotCovers(SnapshotInstant storedStart, SnapshotInstant storedEnd, SnapshotInstant requestedStart,
                                SnapshotInstant requestedEnd, std::string_view observedThrough, SnapshotInstant now) {
  using namespace std::chrono;
  constexpr auto kCSTOffset = hours(8);
  // Today's midnight in UTC+08:00, as a UTC instant.
  const auto localNow = now + kCSTOffset;
  const SnapshotInstant midnight = floor<days>(localNow) - kCSTOffset;
  const auto observed = stexParseInstant(observedThrough);
  const bool fresh = observed && now - *observed < hours(1);

  if (storedStart > requestedStart) return false;
  if (storedEnd < requestedEnd) {
    const bool sameHour = floor<hours>(storedEnd) == floor<hours>(requestedEnd);
    return storedEnd > midnight && sameHour && fresh;
  }
  if (storedEnd > midnight && !fresh) return false;
  return true;
}

std::vector<jsonstrict::Value> filterConversationRecordsByWindow(const std::vector<jsonstrict::Value>& records,
                                                                SnapshotInstant start, SnapshotInstant end) {
  std::vector<jsonstrict::Value> kept;
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    auto latest = record.find("latestMessage");
    if (latest == record.end() || !latest->is_object()) continue;
    auto sentAt = latest->find("sentAt");
    if (sentAt == latest->end() || !sentAt->is_string()) continue;
    auto at = stexParseInstant(sentAt->get_ref<const std::string&>());
    if (!at || *at < start || *at >= end) continue;
    kept.push_back(record);
  }
  return kept;
}

std::expected<std::vector<jsonstrict::Value>, errors::Error> sortReusedConversationRecords(
    std::vector<jsonstrict::Value> records) {
  for (const auto& record : records) {
    if (!record.is_object() || !record.contains("conversationId") || !record["conversationId"].is_string()) {
      return std::unexpected(errors::New("conversation record has no string conversationId"));
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const jsonstrict::Value& a, const jsonstrict::Value& b) {
    return a["conversationId"].get_ref<const std::string&>() < b["conversationId"].get_ref<const std::string&>();
  });
  return records;
}

ConversationSnapshotReuser newConversationSnapshotReuser(std::string domain,
                                                         std::shared_ptr<dr::DurableObjectStore> store,
                                                         std::function<SnapshotInstant()> now) {
  if (!store) return {};
  if (!now) now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  return [domain = std::move(domain), store = std::move(store), now = std::move(now)](
             const oc::ObjectScope& scope, ChatInstant start, ChatInstant end,
             const dr::AnalysisPlanItem& item) -> std::pair<om::LatestObjectCandidate, bool> {
    if (scope.Domain != domain) return {{}, false};
    const SnapshotInstant at = now();
    for (const oc::LogicalKey& key : store->ListObjectKeys("conversation", scope.Domain, scope.AccountID)) {
      auto merged = store->ReadMergedObject(key);
      if (!merged) continue;
      auto object = oc::DecodePersistedConversationObject(merged->first, key);
      if (!object) continue;
      auto window = chatAnalysisWindowTimes(object->Window.Start, object->Window.EndExclusive);
      if (!window) continue;
      if (!conversationSnapshotCovers(window->first, window->second, start, end, merged->second, at)) continue;
      auto decoded = jsonstrict::Decode(object->Records);
      if (!decoded || !decoded->is_array()) continue;
      std::vector<jsonstrict::Value> records;
      bool allObjects = true;
      for (const auto& record : *decoded) {
        allObjects = allObjects && record.is_object();
        records.push_back(record);
      }
      if (!allObjects) continue;
      auto sorted = sortReusedConversationRecords(filterConversationRecordsByWindow(records, start, end));
      if (!sorted) continue;
      const std::string expected =
          item.ExpectedConversationIDsFromLogicalKey ? item.ExpectedConversationIDsFromLogicalKey->String() : "";
      auto candidate =
          buildChatAnalysisConversationCandidate(item.LogicalKey, item.Window, expected, std::move(*sorted));
      if (!candidate) continue;
      return {std::move(*candidate), true};
    }
    return {{}, false};
  };
}

namespace {

bool stexContextDone(const ctx::Context* context) { return context != nullptr && dr::ContextDone(*context); }

// The first calls of a fresh stage, begun as soon as its job is started and
// while its work items and plan are still being written: a call changes
// nothing durable, and its answer waits in memory until the worker, past
// the sealed plan and its own reuse check, asks for that item. At most
// `limit` calls run at once, these early ones included. A thread whose call
// ends goes on to the next candidate in the worker's feeding order, so the
// call slots stay busy however long the plan takes and while the worker
// commits what it took; an item the worker asks for before anyone called it
// the worker calls itself, and the early threads pass over it. They pause
// while twice `limit` answers wait untaken, as many items as the worker
// holds in flight. Each item is called once, early or by the worker.
class stexEarlyCallAdapter final : public om::WorkItemAdapter {
 public:
  // True when the store cannot serve the item, so that it needs a call.
  using NeedsCall = std::function<bool(const ctx::Context&, const dr::PlannedWorkItem&)>;

  stexEarlyCallAdapter(std::shared_ptr<const om::WorkItemAdapter> inner, int limit,
                           std::shared_ptr<dr::FetchByteBudget> budget)
      : inner_(std::move(inner)), limit_(std::max(1, limit)), free_(std::max(1, limit)), budget_(std::move(budget)) {}
  stexEarlyCallAdapter(const stexEarlyCallAdapter&) = delete;
  stexEarlyCallAdapter& operator=(const stexEarlyCallAdapter&) = delete;
  ~stexEarlyCallAdapter() override { stop(); }

  // Calls the candidates, in order, that `needsCall` picks, under
  // `context`, as many at once as there are free call slots. Each thread
  // picks its own first candidate, so that the store lookups of the first
  // calls run side by side and the caller, which goes on to write the plan,
  // never waits for them. Fewer threads than slots only means fewer early
  // calls: the worker calls the rest itself.
  // With `held`, each thread picks its first candidate and then waits for
  // `letGo` before it calls.
  void begin(const ctx::Context& context, std::vector<dr::PlannedWorkItem> candidates, NeedsCall needsCall,
             bool held = false) {
    link_.emplace(context.StopToken(), [this] { stop_.request_stop(); });
    early_.emplace(context.WithStopToken(stop_.get_token()));
    candidates_ = std::move(candidates);
    for (std::size_t i = 0; i < candidates_.size(); ++i) order_.emplace(candidates_[i].WorkItem.WorkItemID, i);
    needsCall_ = std::move(needsCall);
    known_ = std::make_unique<std::atomic<signed char>[]>(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) known_[i] = kUnknown;
    gone_ = !held;
    goneNow_ = !held;
    for (std::size_t started = 0; started < candidates_.size() && tryAcquire(); ++started) {
      try {
        threads_.emplace_back([this] {
          auto call = claimNext();
          if (!call) {
            release();
            return;
          }
          if (!waitToGo()) {
            release();
            finish(*call, std::unexpected(dr::ContextError(*early_)));
            return;
          }
          // Never wait for the budget while holding a slot or a claimed
          // call: the budget may be held by answers only a worker waiting
          // for this very slot would take. An item that does not fit goes
          // back to the worker, which calls it itself.
          std::shared_ptr<dr::FetchByteBudget::Share> share;
          if (budget_ && !(share = budget_->tryTake(estimate(), &call->awaited))) {
            release();
            handBack(*call);
            call.reset();
          }
          run(std::move(call), std::move(share));
        });
      } catch (const std::system_error&) {
        release();
        break;
      }
    }
  }

  // Lets held calls go out; nothing when they were not held.
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
    }
    goneNow_ = true;
    go_.notify_all();
  }

  // Ends the early calls (an answer nobody took is dropped) and waits for
  // their threads.
  void stop() {
    stop_.request_stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    link_.reset();
  }

  [[nodiscard]] std::expected<om::AdapterResult, errors::Error> Execute(
      const ctx::Context* context, const om::WorkItem& item,
      const std::optional<om::WorkCheckpoint>& previous) const override {
    std::shared_ptr<Call> call;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (auto found = calls_.find(item.WorkItemID); found != calls_.end()) {
        call = std::move(found->second);
        calls_.erase(found);
        --untaken_;
        taken_.notify_all();
      } else {
        // Nobody called this item early: the worker calls it itself, and
        // the early threads pass over it. From now on the worker makes the
        // calls: early answers it has not reached would hold memory beside
        // the budget its own calls count.
        claimed_.insert(item.WorkItemID);
        workerCalls_ = true;
      }
      if (call) {
        const std::stop_token token = context != nullptr ? context->StopToken() : std::stop_token();
        if (!call->done && budget_) {
          call->awaited = true;
          budget_->nudge();
        }
        call->answered.wait(lock, token, [&] { return call->done; });
        if (!call->done) return std::unexpected(dr::ContextError(*context));
        if (!call->handedBack) {
          if (const dr::FetchByteBudget::Share* share = shareOf(*call->result)) budget_->setUntaken(*share, false);
          return std::move(*call->result);
        }
      }
    }
    const std::stop_token token = context != nullptr ? context->StopToken() : std::stop_token();
    if (!acquire(token)) return std::unexpected(dr::ContextError(*context));
    std::shared_ptr<dr::FetchByteBudget::Share> share;
    if (budget_ && !(share = budget_->take(estimate(), token, &kAwaited, orderOf(item)))) {
      release();
      return std::unexpected(dr::ContextError(*context));
    }
    auto result = callWith(std::move(share), context, item, previous);
    release();
    return result;
  }

 private:
  struct Call {
    om::WorkItem item;
    bool done = false;
    std::optional<std::expected<om::AdapterResult, errors::Error>> result;
    // Done without a call: the worker calls the item itself.
    bool handedBack = false;
    // Set once the worker waits for this call: its share may then pass
    // answers it has not taken yet.
    std::atomic<bool> awaited{false};
    // Only the task that took this call waits for it: one shared condition
    // woke every waiting task at each answer, and the calling thread then
    // queued behind them for the lock before its next call.
    std::condition_variable_any answered;
  };

  // Runs `call`, holding the call slot taken for it, and then the next
  // candidates. The slot is freed between calls: a thread waiting for the
  // worker to take answers holds none, so the worker's own calls never wait
  // on it.
  // The share of the budget is taken before the next candidate is claimed,
  // so that the calls take their shares in the worker's feeding order.
  // With no `call`, it starts at the next candidate. It waits for room in
  // the budget holding neither a slot nor a call, and takes its share
  // without waiting once it holds a slot.
  void run(std::shared_ptr<Call> call, std::shared_ptr<dr::FetchByteBudget::Share> share) {
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      if (call) {
        auto result = callWith(std::move(share), &*early_, call->item, std::nullopt);
        release();
        finish(*call, std::move(result));
        call.reset();
      }
      if (!waitForRoom()) return;
      if (budget_ && !budget_->waitRoom(estimate(), stop)) return;
      if (!acquire(stop)) return;
      if (budget_ && !(share = budget_->tryTake(estimate()))) {
        // Another call took the room first.
        release();
        continue;
      }
      call = claimNext(/*roomChecked=*/true);
      if (!call) {
        release();
        return;
      }
    }
  }

  // Gives a claimed call back to the worker uncalled: it stays registered,
  // so that early threads pass over it and the worker, finding it, calls the
  // item itself.
  void handBack(Call& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      call.handedBack = true;
      call.done = true;
    }
    call.answered.notify_all();
  }

  // The inner call under `share`: settled to the bytes of the object it
  // brought, which then hold it until they go.
  std::expected<om::AdapterResult, errors::Error> callWith(std::shared_ptr<dr::FetchByteBudget::Share> share,
                                                           const ctx::Context* context, const om::WorkItem& item,
                                                           const std::optional<om::WorkCheckpoint>& previous) const {
    auto result = inner_->Execute(context, item, previous);
    if (share && result && result->LatestObjectCandidate) {
      om::LatestObjectCandidate& candidate = *result->LatestObjectCandidate;
      const std::size_t bytes = candidate.Object.size();
      budget_->settle(*share, bytes);
      std::size_t seen = stageLargest_.load();
      while (seen < bytes && !stageLargest_.compare_exchange_weak(seen, bytes)) {
      }
      candidate.Hold = std::move(share);
    }
    return result;
  }

  // The budget's share an answer holds; null for none.
  static const dr::FetchByteBudget::Share* shareOf(const std::expected<om::AdapterResult, errors::Error>& result) {
    if (!result || !result->LatestObjectCandidate) return nullptr;
    return static_cast<const dr::FetchByteBudget::Share*>(result->LatestObjectCandidate->Hold.get());
  }

  // A call's share before its object is known: what a call holds while its
  // answer is read (see kCallBytesPerObjectByte) for the largest object of
  // this stage so far, or before any the largest of the run (the stage
  // before it), the best guess at hand. Charging the object's bytes alone
  // let as many days as there are workers hold their trees at once, so the
  // peak followed the number of days up to the worker count.
  std::size_t estimate() const {
    const std::size_t seen = stageLargest_.load();
    return kCallBytesPerObjectByte * (seen > 0 ? seen : budget_->largestObject());
  }

  // The item's place in the feeding order; last for an item not fed early.
  std::size_t orderOf(const om::WorkItem& item) const {
    const auto found = order_.find(item.WorkItemID);
    return found != order_.end() ? found->second : dr::FetchByteBudget::kLastInOrder;
  }

  // False when a stop came while twice `limit` answers lay untaken.
  bool waitForRoom() {
    std::unique_lock<std::mutex> lock(mu_);
    return taken_.wait(lock, stop_.get_token(), [&] { return untaken_ < 2 * limit_; });
  }

  // False when a stop came before the calls were let go. Until then the
  // thread looks up which of the later candidates the store cannot serve,
  // so that the lookups are not made between calls. A lookup that the
  // store outdates only costs a call the worker does not take, or leaves an
  // item to the worker.
  bool waitToGo() {
    for (std::size_t i = looked_++; i < candidates_.size() && !goneNow_.load() && !stop_.stop_requested();
         i = looked_++) {
      known_[i] = needsCall_(*early_, candidates_[i]) ? kCall : kNoCall;
    }
    std::unique_lock<std::mutex> lock(mu_);
    return go_.wait(lock, stop_.get_token(), [&] { return gone_; });
  }

  void finish(Call& call, std::expected<om::AdapterResult, errors::Error> result) {
    if (const dr::FetchByteBudget::Share* share = shareOf(result)) budget_->setUntaken(*share, true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      call.result = std::move(result);
      call.done = true;
    }
    call.answered.notify_all();
  }

  // The next candidate that needs a call and that the worker has not called
  // itself, registered as called early; none once the candidates are used
  // up or a stop came.
  // None either while twice `limit` answers lie untaken, unless the caller
  // has waited for room itself (`roomChecked`), or once the worker makes its
  // own calls.
  std::shared_ptr<Call> claimNext(bool roomChecked = false) {
    const std::stop_token stop = stop_.get_token();
    for (;;) {
      const dr::PlannedWorkItem* candidate = nullptr;
      std::size_t at = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!roomChecked && untaken_ >= 2 * limit_) return nullptr;
        if (stop.stop_requested() || workerCalls_ || next_ >= candidates_.size()) return nullptr;
        at = next_++;
        candidate = &candidates_[at];
        if (claimed_.contains(candidate->WorkItem.WorkItemID)) continue;
      }
      const signed char known = known_[at].load();
      if (known == kNoCall || (known == kUnknown && !needsCall_(*early_, *candidate))) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (claimed_.contains(candidate->WorkItem.WorkItemID)) continue;
      auto call = std::make_shared<Call>();
      call->item = candidate->WorkItem;
      calls_.emplace(call->item.WorkItemID, call);
      ++untaken_;
      return call;
    }
  }

  bool tryAcquire() {
    std::lock_guard<std::mutex> lock(slotMu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  bool acquire(const std::stop_token& token) const {
    std::unique_lock<std::mutex> lock(slotMu_);
    if (!freed_.wait(lock, token, [&] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() const {
    {
      std::lock_guard<std::mutex> lock(slotMu_);
      ++free_;
    }
    freed_.notify_one();
  }

  std::shared_ptr<const om::WorkItemAdapter> inner_;
  const std::size_t limit_;
  mutable std::mutex slotMu_;
  mutable std::condition_variable_any freed_;
  mutable int free_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any taken_;
  std::condition_variable_any go_;
  bool gone_ = true;
  std::atomic<bool> goneNow_{true};
  // Per candidate: whether it needs a call, as looked up ahead while held.
  static constexpr signed char kUnknown = 0;
  static constexpr signed char kCall = 1;
  static constexpr signed char kNoCall = 2;
  std::unique_ptr<std::atomic<signed char>[]> known_;
  std::atomic<std::size_t> looked_{0};
  mutable std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
  mutable std::set<std::string, std::less<>> claimed_;
  mutable bool workerCalls_ = false;
  // The worker's own calls are always awaited.
  static inline const std::atomic<bool> kAwaited{true};
  std::shared_ptr<dr::FetchByteBudget> budget_;
  mutable std::atomic<std::size_t> stageLargest_{0};
  mutable std::size_t untaken_ = 0;
  std::vector<dr::PlannedWorkItem> candidates_;
  // Each candidate's place in the feeding order, set before any call.
  std::map<std::string, std::size_t, std::less<>> order_;
  std::size_t next_ = 0;
  NeedsCall needsCall_;
  std::stop_source stop_;
  std::optional<ctx::Context> early_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::vector<std::thread> threads_;
};

// The items of a fresh first attempt in the worker's feeding order (work
// item id), for the early calls to pick from. None on a retry or once the
// stage has a plan: an earlier attempt may have left items done or a plan
// that this one does not match.
std::vector<dr::PlannedWorkItem> stexEarlyCallCandidates(const ctx::Context* context, const dr::Storage& control,
                                                         const StageRunInput& input, const dr::JobContext& job,
                                                         const std::vector<dr::PlannedWorkItem>& planned) {
  std::vector<dr::PlannedWorkItem> out;
  if (input.RetrySet || !input.Source || !input.Objects || context == nullptr) return out;
  auto planPath = control.StagingFilePath(job.DownloadJobID, {std::string(dr::kPlanDirName),
                                                              std::string(dr::kStagePlanFileName)});
  if (!planPath) return out;
  nlohmann::ordered_json existing;
  if (auto read = control.ReadJSON(*planPath, existing); read || !errors::Is(read.error(), errors::Condition::NotExist)) {
    return out;
  }
  out = planned;
  std::stable_sort(out.begin(), out.end(), [](const dr::PlannedWorkItem& a, const dr::PlannedWorkItem& b) {
    return a.WorkItem.WorkItemID < b.WorkItem.WorkItemID;
  });
  return out;
}

// Whether the store cannot serve an item, so that it needs a call.
stexEarlyCallAdapter::NeedsCall stexNeedsCall(std::shared_ptr<dr::ObjectStore> objects) {
  return [objects = std::move(objects)](const ctx::Context& context, const dr::PlannedWorkItem& item) {
    auto resolved = objects->ResolveContext(&context, item.ReuseRequest);
    return resolved && resolved->Disposition == om::ReuseNeedsFullRefetch;
  };
}

// The stage's items as work items of `job`, each with its reuse request.
std::expected<std::vector<dr::PlannedWorkItem>, errors::Error> stexPlannedItems(const StageRunInput& input,
                                                                              const dr::JobContext& job) {
  std::vector<dr::PlannedWorkItem> planned;
  planned.reserve(input.Items.size());
  for (const auto& item : input.Items) {
    auto work = MapAnalysisPlanItemToWorkItem(item, job, job.CreatedAt);
    if (!work) return std::unexpected(work.error());
    om::ReuseRequest request;
    request.LogicalKey = item.LogicalKey;
    request.RequiredCoverage = item.RequiredCoverage();
    planned.push_back(dr::PlannedWorkItem{std::move(*work), std::move(request)});
  }
  return planned;
}

std::expected<int, errors::Error> stexStageConcurrency(const StageRunInput& input) {
  auto policy = ResolveStagePolicy(input.Stage.Spec.PolicyProfile, input.Stage.StageID);
  if (!policy) return std::unexpected(policy.error());
  return clampWorkItemConcurrency(resolveWorkItemConcurrency(input.Stage.StageID, policy->MaxWorkItemConcurrency));
}

}  // namespace

StageAnswerWatch::StageAnswerWatch(std::shared_ptr<const om::WorkItemAdapter> inner, std::size_t expected,
                                   std::function<void()> onAll)
    : inner_(std::move(inner)), expected_(expected), onAll_(std::move(onAll)) {}

std::expected<om::AdapterResult, errors::Error> StageAnswerWatch::Execute(
    const ctx::Context* context, const om::WorkItem& item, const std::optional<om::WorkCheckpoint>& previous) const {
  auto result = inner_->Execute(context, item, previous);
  bool tell = false;
  if (result && result->LatestObjectCandidate) {
    std::lock_guard<std::mutex> lock(mu_);
    answered_.insert(item.WorkItemID);
    tell = !told_ && answered_.size() == expected_;
    told_ = told_ || tell;
  }
  if (tell && onAll_) onAll_();
  return result;
}

bool StageAnswerWatch::told() const {
  std::lock_guard<std::mutex> lock(mu_);
  return told_;
}

class StageEarlyCalls {
 public:
  StageEarlyCalls(std::shared_ptr<const om::WorkItemAdapter> adapter, std::function<void()> stop,
                  std::function<void()> letGo = {})
      : adapter_(std::move(adapter)), stop_(std::move(stop)), letGo_(std::move(letGo)) {}
  StageEarlyCalls(const StageEarlyCalls&) = delete;
  StageEarlyCalls& operator=(const StageEarlyCalls&) = delete;
  ~StageEarlyCalls() { stop(); }

  const std::shared_ptr<const om::WorkItemAdapter>& adapter() const { return adapter_; }
  // Ends the calls and waits for their threads; answers nobody took are
  // dropped.
  void stop() {
    if (stop_) stop_();
  }
  void letGo() {
    if (letGo_) letGo_();
  }

 private:
  std::shared_ptr<const om::WorkItemAdapter> adapter_;
  std::function<void()> stop_;
  std::function<void()> letGo_;
};

void letStageEarlyCallsGo(StageEarlyCalls& calls) { calls.letGo(); }

std::shared_ptr<StageEarlyCalls> beginStageEarlyCalls(const ctx::Context* context, const dr::Storage& control,
                                                      const StageRunInput& input, std::string_view requestDigest,
                                                      bool held) {
  if (context == nullptr || input.RetrySet || !input.Source || !input.Objects) return nullptr;
  // The job is not started yet: its items take the identity it will have.
  // The calls read only an item's identity, never the job's record.
  dr::JobContext job;
  job.AnalysisRequestID = input.Stage.Spec.AnalysisRequestID;
  job.DownloadJobID = input.Stage.Spec.DownloadJobID;
  job.StageID = input.Stage.Spec.StageID;
  job.RequestDigest = std::string(requestDigest);
  job.CreatedAt = input.Now;
  auto planned = stexPlannedItems(input, job);
  if (!planned) return nullptr;
  auto candidates = stexEarlyCallCandidates(context, control, input, job, *planned);
  if (candidates.empty()) return nullptr;
  auto adapter = NewWorkerAdapter(input.Source, input.Items);
  if (!adapter) return nullptr;
  auto concurrency = stexStageConcurrency(input);
  if (!concurrency) return nullptr;
  auto early = std::make_shared<stexEarlyCallAdapter>(*adapter, *concurrency, input.Budget);
  early->begin(*context, std::move(candidates), stexNeedsCall(input.Objects), held);
  return std::make_shared<StageEarlyCalls>(early, [early] { early->stop(); }, [early] { early->letGo(); });
}

namespace {

// Steps 3..12 of an attempt once the job is started; fills the manifest.
errors::Error stexRunStartedStage(const ctx::Context* context, const dr::Storage& control, StageRunInput& input,
                                  const dr::JobSession& session, std::vector<om::ReuseRequest>& requestsOut) {
  const dr::JobContext& job = session.Context;
  auto mapped = stexPlannedItems(input, job);
  if (!mapped) return mapped.error();
  std::vector<dr::PlannedWorkItem> planned = std::move(*mapped);
  auto adapter = NewWorkerAdapter(input.Source, input.Items);
  if (!adapter) return adapter.error();
  auto policy = ResolveStagePolicy(input.Stage.Spec.PolicyProfile, input.Stage.StageID);
  if (!policy) return policy.error();
  auto resolved = stexStageConcurrency(input);
  if (!resolved) return resolved.error();
  const int concurrency = *resolved;
  // The first calls go out while the plan is written, unless they went out
  // before the job started; either way the calls' threads end before this
  // attempt does, whichever way it ends.
  std::shared_ptr<StageEarlyCalls> early;
  if (input.EarlyCalls && !input.RetrySet) {
    early = std::move(input.EarlyCalls);
  } else {
    auto fresh = std::make_shared<stexEarlyCallAdapter>(*adapter, concurrency, input.Budget);
    early = std::make_shared<StageEarlyCalls>(fresh, [fresh] { fresh->stop(); });
    if (context != nullptr) {
      fresh->begin(*context, stexEarlyCallCandidates(context, control, input, job, planned),
                   stexNeedsCall(input.Objects));
    }
  }
  input.EarlyCalls.reset();
  struct stexEarlyStop {
    StageEarlyCalls* calls;
    ~stexEarlyStop() { calls->stop(); }
  } earlyStop{early.get()};

  if (input.OnStarted) input.OnStarted(job);

  auto plan = input.Planner.Plan(context, planned, job);
  if (!plan) return plan.error();

  om::StagePlan workerPlan = plan->StagePlan;
  std::vector<om::ReuseRequest> workerRequests = plan->ReuseRequests;
  if (input.RetrySet) {
    const auto& retry = *input.RetrySet;
    std::erase_if(workerPlan.WorkItems, [&](const om::WorkItemRef& ref) {
      return !retry.contains(ref.ObjectType + "/" + ref.LogicalKey);
    });
    workerPlan.WorkItemCount = static_cast<std::int64_t>(workerPlan.WorkItems.size());
    std::erase_if(workerRequests,
                  [&](const om::ReuseRequest& req) { return !retry.contains(req.LogicalKey.String()); });
  }
  const om::RuntimeInstant now = input.Now;
  auto clock = [now] { return now; };
  // What follows the stage may begin once every answer is in: it needs
  // none of them saved. A save that fails still fails this attempt, and the
  // caller drops what began.
  std::shared_ptr<const om::WorkItemAdapter> adapterForWorker = early->adapter();
  std::shared_ptr<const StageAnswerWatch> watch;
  if (input.OnItemsDone && !workerPlan.WorkItems.empty()) {
    watch = std::make_shared<const StageAnswerWatch>(early->adapter(), workerPlan.WorkItems.size(),
                                                     [&input, &job] { input.OnItemsDone(job); });
    adapterForWorker = watch;
  }
  dr::Worker worker = dr::NewWorker(control, adapterForWorker)
                          .WithObjectStore(input.Objects)
                          .WithObjectCommitter(input.Objects)
                          .WithNowFunc(clock)
                          .WithPreparedReuseRequests(workerRequests)
                          .WithSucceededCheckpointBinding(input.Checkpoints)
                          .WithMaxConcurrency(concurrency);
  auto summary = worker.Run(context, job, workerPlan);
  if (!summary) return summary.error();
  if (input.Collector != nullptr) input.Collector->observeWorkerSummary(*summary, workerPlan);
  requestsOut = plan->ReuseRequests;
  if (stexContextDone(context)) return dr::ContextError(*context);
  // Every item is done and its object committed, and the answers did not
  // tell it before (an item was served without a call): what comes next may
  // begin while this stage writes its manifest and closes.
  if (input.OnItemsDone && (!watch || !watch->told()) && summary->FailedCount == 0 &&
      summary->SucceededCount == summary->WorkItemCount) {
    input.OnItemsDone(job);
  }

  auto manifest = dr::NewStageFinalizer(control).WithNowFunc(clock).WithObjectStore(input.Objects)
                      .Finalize(job, plan->StagePlan, policy->AllowPartialReady, policy->MaxFailureRatio,
                                summary->FailureCause);
  if (!manifest) return manifest.error();
  // The job record then says failed with the authentication code, as the run does.
  errors::Error auth = stageAuthenticationError(*manifest);
  if (input.Manifest != nullptr) *input.Manifest = std::move(*manifest);
  return auth;
}

}  // namespace

std::pair<std::vector<om::ReuseRequest>, errors::Error> runStage(const ctx::Context* context,
                                                                 const DownloadWorkflow& workflow,
                                                                 const dr::Storage& control, StageRunInput& input) {
  dr::StageManifest scratch;
  if (input.Manifest == nullptr) input.Manifest = &scratch;
  *input.Manifest = dr::StageManifest{};
  const om::RuntimeInstant now = input.Now;
  dr::JobManager manager = dr::NewJobManager(control);
  manager.WithNowFunc([now] { return now; });
  std::string owner = strutil::Trim(input.LockOwner);
  if (owner.empty()) owner = std::string(kDefaultStageLockOwner);
  dr::LockOptions lock;
  lock.Owner = owner;
  lock.RecoverOrphaned = true;
  auto session = manager.Start(workflow.RunID, workflow.LaunchID, lock, input.Stage.Spec);
  if (!session) return {{}, session.error()};

  std::vector<om::ReuseRequest> requests;
  errors::Error err = stexRunStartedStage(context, control, input, *session, requests);
  if (err) requests.clear();
  JobFinishState finish = jobFinishOptions(err, session->Context.DownloadJobID, *input.Manifest);
  std::vector<errors::Error> all;
  if (err) all.push_back(err);
  if (auto done = manager.Finish(*session, finish.Status, finish.StageManifestRef, finish.Error); !done) {
    all.push_back(done.error());
  }
  if (auto released = session->Release(); !released) all.push_back(released.error());
  if (all.size() == 1) return {std::move(requests), all.front()};
  if (all.size() > 1) return {std::move(requests), errors::Join(std::move(all))};
  return {std::move(requests), {}};
}

}  // namespace sellbox::chatdownload
