// How a stage's outcome reads as an error. A manifest that is not ready
// keeps later stages from depending on it; a failure that no retry cures
// (authentication, a refusal, a broken contract) fails the run; and a stage
// job's record keeps a stable error code for whatever ended it.
#include "chatdownload/stage_errors.hpp"

#include <fmt/format.h>

#include "chatdownload/shared/reasons.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "jobruntime/job_manager.hpp"
#include "jobruntime/ready.hpp"
#include "jobruntime/succeeded_checkpoint.hpp"
#include "jobruntime/work_items.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = sellbox::jobruntime;
namespace om = sellbox::objectmodel;
namespace oc = sellbox::objectcontract;

namespace {

om::RuntimeError MakeRuntimeError(std::string code, std::string message, om::Retry retry) {
  return om::RuntimeError{std::move(code), std::move(message), retry == om::Retry::Yes};
}

bool IsManifestTerminal(std::string_view status) {
  return status == dr::RuntimeStatusReady || status == dr::RuntimeStatusFailed ||
         status == dr::RuntimeStatusPartialReady;
}

// Codes that a retry cannot cure: the run must fail on them.
bool IsPermanentFailureCode(std::string_view code) {
  return code.empty() || code == "source_auth_failed" || code == kCodeSourceRequestRejected ||
         code == reasons::kSourceContractInvalid ||
         code == "source_required" || code.starts_with("object_");
}

}  // namespace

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
    return om::RuntimeErrorValue(MakeRuntimeError(std::string(dr::kCodeStageReadyPolicyFailed),
                                                  "stage did not satisfy ready policy", om::Retry::Yes));
  }
  if (status == dr::RuntimeStatusPartialReady || status == dr::RuntimeStatusBlocked ||
      status == dr::RuntimeStatusStale) {
    return om::RuntimeErrorValue(MakeRuntimeError(std::string(dr::kCodeStageReadyPolicyFailed),
                                                  "stage is not ready for dependent execution", om::Retry::Yes));
  }
  return om::RuntimeErrorValue(
      MakeRuntimeError("stage_not_terminal", "stage did not produce a terminal result", om::Retry::Yes));
}

errors::Error stageCompletionError(const errors::Error& attemptErr, const dr::StageManifest& manifest) {
  if (!attemptErr) return stageAdvanceError(manifest);
  if (IsManifestTerminal(manifest.Status)) {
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
    if (IsPermanentFailureCode(strutil::TrimView(failure.Code))) return false;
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
    const errors::Error inner = om::RuntimeErrorValue(om::RuntimeError{
        std::string(code), fmt::format("{} for work item {}", text, failure.WorkItemID), failure.Retryable});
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
    if (oc::HasErrorKind(err, *kind)) return MakeRuntimeError("request_binding_mismatch", text, om::Retry::No);
  }
  if (oc::HasErrorKind(err, dr::ErrChecksumMismatch()))
    return MakeRuntimeError("invalid_storage_contract", text, om::Retry::No);
  if (const om::RuntimeError* found = om::FindRuntimeError(err)) return *found;
  if (errors::Is(err, errors::Condition::Canceled))
    return MakeRuntimeError("context_canceled", "context canceled", om::Retry::Yes);
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) {
    return MakeRuntimeError("deadline_exceeded", "context deadline exceeded", om::Retry::Yes);
  }
  if (oc::HasErrorKind(err, oc::ErrInvalidObjectContract())) {
    return MakeRuntimeError("invalid_storage_contract", text, om::Retry::No);
  }
  if (oc::HasErrorKind(err, dr::ErrUnsafeDownloadRuntimePath())) {
    return MakeRuntimeError("unsafe_storage_path", text, om::Retry::No);
  }
  if (oc::HasErrorKind(err, dr::ErrInvalidDownloadRuntimePlan()) ||
      oc::HasErrorKind(err, dr::ErrInvalidDownloadRuntimeObject())) {
    return MakeRuntimeError("invalid_runtime_contract", text, om::Retry::No);
  }
  return MakeRuntimeError(std::string(dr::kCodeStageExecutionFailed), text, om::Retry::Yes);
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
          MakeRuntimeError("stage_not_terminal", "stage did not produce a terminal manifest", om::Retry::Yes)};
}

}  // namespace sellbox::chatdownload
