// The stage loop: each stage's attempts judged (a first attempt, one retry
// of what it missed, waiting out a rate limit the source named), the stages
// of a run collected in order, and each attempt's timing written to its job.
#include "chatdownload/stage_attempts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "chatdownload/source/source_errors.hpp"
#include "chatdownload/stage_errors.hpp"
#include "chatdownload/stage_policy.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "errors/rate_limit.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/ready.hpp"
#include "objectmodel/runtime_error.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;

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
std::optional<long long> AskedDelay(const dr::StageManifest& manifest) {
  const bool limited = std::any_of(manifest.Failures.begin(), manifest.Failures.end(), [](const auto& failure) {
    return strutil::TrimView(failure.Code) == kCodeSourceRateLimited;
  });
  if (!limited) return std::nullopt;
  return PeekSourceRateLimitDelay();
}

errors::Error RateLimitedError(std::string_view stageID, long long delayMS) {
  const errors::Error inner = om::RuntimeErrorValueWithDelay(
      om::RuntimeError{std::string(kCodeSourceRateLimited),
                       fmt::format("source rate limit asks for {} ms before the retry", delayMS), true},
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
  if (const std::optional<long long> asked = AskedDelay(first.Manifest)) {
    if (*asked > errors::kLongestInRunWaitMS) return std::unexpected(RateLimitedError(stageID, *asked));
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

std::expected<RunStagesResult, errors::Error> runStagesWith(const std::vector<StageRef>& stages,
                                                            const std::vector<dr::AnalysisPlanItem>& planItems,
                                                            const StageAttemptRunner& attempt,
                                                            const dr::Storage* control, const StageRetryWait& wait) {
  RunStagesResult result;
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

}  // namespace sellbox::chatdownload
