#include "jobruntime/stage_finalizer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/work_items.hpp"
#include "errors/try.hpp"

namespace sellbox::jobruntime {
namespace {

namespace om = objectmodel;

om::RuntimeError sfItemError(std::string_view code, bool retryable) {
  // The stored message is always the code's stable message.
  return om::RuntimeError{std::string(code), persistedRuntimeErrorMessage(code), retryable};
}

nlohmann::ordered_json sfFailureRefToJSON(const StageFailureRef& ref) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["workItemId"] = ref.WorkItemID;
  doc["path"] = ref.Path;
  if (!ref.Code.empty()) doc["code"] = ref.Code;
  if (ref.Retryable) doc["retryable"] = true;
  return doc;
}

// Outcome of reading one plan entry: nothing (counted) or the error record
// that ends the scan.
std::optional<om::RuntimeError> sfScanEntry(const Storage& storage, const JobContext& context,
                                            const om::WorkItemRef& entry, StageManifest& manifest) {
  const std::string& job = context.DownloadJobID;
  const std::string fileName = entry.WorkItemID + ".json";

  auto checkpointPath = storage.StagingFilePath(job, {std::string(kCheckpointsDirName), fileName});
  if (!checkpointPath) return sfItemError(kCodeCheckpointUnreadable, true);
  auto read = readWorkCheckpointFile(storage, *checkpointPath);
  if (!read || !validateWorkCheckpointForJob(entry.WorkItemID, *read, context)) {
    return sfItemError(kCodeCheckpointUnreadable, true);
  }
  const om::WorkCheckpoint& checkpoint = *read;

  if (checkpoint.Status == om::WorkItemStatusSucceeded) {
    const std::optional<om::PublishedObjectRef>& ref =
        checkpoint.CommittedObject ? checkpoint.CommittedObject : checkpoint.ReusedObject;
    // The checkpoint check admits exactly one reference; guard anyway.
    if (!ref) return sfItemError(kCodeCheckpointUnreadable, true);
    if (ref->ObjectType != entry.ObjectType || ref->LogicalKey != entry.LogicalKey) {
      return sfItemError(kCodePublishedObjectInvalid, false);
    }
    manifest.Objects.push_back(*ref);
    ++manifest.SucceededCount;
    return std::nullopt;
  }

  // The checkpoint check leaves only "failed" here.
  auto failurePath = storage.StagingFilePath(job, {std::string(kFailuresDirName), fileName});
  if (!failurePath) return sfItemError(kCodeFailureArtifactUnreadable, true);
  auto failure = readWorkFailureFile(storage, *failurePath);
  if (!failure || !validateWorkFailureForJob(*failure, entry.WorkItemID, context) || !failure->Error) {
    return sfItemError(kCodeFailureArtifactUnreadable, true);
  }
  StageFailureRef ref;
  ref.WorkItemID = entry.WorkItemID;
  ref.Path = "staging/" + job + "/" + std::string(kFailuresDirName) + "/" + fileName;
  ref.Code = failure->Error->Code;
  ref.Retryable = failure->Error->Retryable;
  manifest.Failures.push_back(std::move(ref));
  ++manifest.FailedCount;
  return std::nullopt;
}

std::expected<StageManifest, errors::Error> sfWriteStageManifest(const Storage& storage, StageManifest manifest) {
  manifest.Coverage = stageCoverage(manifest.SucceededCount, manifest.FailedCount,
                                    static_cast<std::int64_t>(manifest.Objects.size()));
  manifest.Error = sanitizeRuntimeErrorForPersistence(manifest.Error, kCodeStageExecutionFailed);
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage.RunFilePath(manifest.DownloadJobID, {std::string(kStageManifestFileName)}));
  SELLBOX_TRY(storage.WriteJSON(path, StageManifestToJSON(manifest)));
  return manifest;
}

}  // namespace

nlohmann::ordered_json StageManifestToJSON(const StageManifest& manifest) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = manifest.SchemaVersion;
  doc["analysisRequestId"] = manifest.AnalysisRequestID;
  doc["downloadJobId"] = manifest.DownloadJobID;
  doc["stageId"] = manifest.StageID;
  doc["requestDigest"] = manifest.RequestDigest;
  doc["status"] = manifest.Status;
  doc["workItemCount"] = manifest.WorkItemCount;
  doc["succeededCount"] = manifest.SucceededCount;
  doc["failedCount"] = manifest.FailedCount;
  nlohmann::ordered_json objects = nlohmann::ordered_json::array();
  for (const auto& ref : manifest.Objects) objects.push_back(PublishedObjectRefToJSON(ref));
  doc["objects"] = std::move(objects);
  if (!manifest.Failures.empty()) {
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (const auto& ref : manifest.Failures) failures.push_back(sfFailureRefToJSON(ref));
    doc["failures"] = std::move(failures);
  }
  nlohmann::ordered_json coverage = nlohmann::ordered_json::object();
  coverage["succeededCount"] = manifest.Coverage.SucceededCount;
  coverage["failedCount"] = manifest.Coverage.FailedCount;
  coverage["objectCount"] = manifest.Coverage.ObjectCount;
  coverage["failureRatio"] = manifest.Coverage.FailureRatio;
  doc["coverage"] = std::move(coverage);
  if (manifest.Error) doc["error"] = om::RuntimeErrorToJSON(*manifest.Error);
  doc["createdAt"] = FormatRecordInstant(manifest.CreatedAt);
  return doc;
}

StageCoverage stageCoverage(std::int64_t succeeded, std::int64_t failed, std::int64_t objects) {
  StageCoverage coverage{succeeded, failed, objects, 0};
  const std::int64_t total = succeeded + failed;
  if (total > 0) coverage.FailureRatio = static_cast<double>(failed) / static_cast<double>(total);
  return coverage;
}

RuntimeStatus resolveStageStatus(bool allowEmpty, std::int64_t workItemCount, const StageCoverage& coverage,
                                 bool allowPartial, double maxFailureRatio) {
  const std::int64_t s = coverage.SucceededCount;
  const std::int64_t f = coverage.FailedCount;
  const std::int64_t o = coverage.ObjectCount;
  if (workItemCount == 0) {
    return std::string(allowEmpty && s == 0 && f == 0 && o == 0 ? RuntimeStatusReady : RuntimeStatusFailed);
  }
  if (o == 0) return std::string(RuntimeStatusFailed);
  if (s == workItemCount && f == 0) return std::string(RuntimeStatusReady);
  if (s > 0 && f > 0 && allowPartial && coverage.FailureRatio <= maxFailureRatio) {
    return std::string(RuntimeStatusPartialReady);
  }
  return std::string(RuntimeStatusFailed);
}

StageFinalizer StageFinalizer::WithNowFunc(StageFinalizerNowFunc now) const {
  StageFinalizer copy = *this;
  if (now) copy.now_ = std::move(now);
  return copy;
}

StageFinalizer StageFinalizer::WithObjectStore(std::shared_ptr<const objectmodel::ObjectResolver> objects) const {
  StageFinalizer copy = *this;
  copy.objects_ = std::move(objects);
  return copy;
}

StageFinalizer NewStageFinalizer(Storage storage) {
  StageFinalizer finalizer;
  finalizer.storage_ = std::move(storage);
  return finalizer;
}

std::expected<StageManifest, errors::Error> StageFinalizer::Finalize(
    const JobContext& context, const om::StagePlan& plan, bool allowPartial, double maxFailureRatio,
    const std::optional<om::RuntimeError>& failureCause) const {
  // Finalising reads only control files, but the object store is still part
  // of a complete finaliser.
  if (!storage_ || storage_->Root().empty() || !objects_) {
    return std::unexpected(
        objectcontract::WrapErrorKind(ErrInvalidDownloadRuntimePlan(), "Finalizer backend is required"));
  }
  const Storage& storage = *storage_;
  SELLBOX_TRY(validateWorkerInputs(storage.Root(), context, plan));

  StageManifest manifest;
  manifest.SchemaVersion = std::string(kStageManifestSchemaVersion);
  manifest.AnalysisRequestID = context.AnalysisRequestID;
  manifest.DownloadJobID = context.DownloadJobID;
  manifest.StageID = context.StageID;
  manifest.RequestDigest = context.RequestDigest;
  manifest.Status = std::string(RuntimeStatusFailed);
  manifest.WorkItemCount = static_cast<std::int64_t>(plan.WorkItems.size());
  // sys_time is UTC already.
  manifest.CreatedAt = now_ ? now_() : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now());

  for (const om::WorkItemRef& entry : plan.WorkItems) {
    if (auto stop = sfScanEntry(storage, context, entry, manifest)) {
      manifest.Error = std::move(stop);
      return sfWriteStageManifest(storage, std::move(manifest));
    }
  }

  const StageCoverage coverage = stageCoverage(manifest.SucceededCount, manifest.FailedCount,
                                               static_cast<std::int64_t>(manifest.Objects.size()));
  manifest.Status = resolveStageStatus(plan.AllowEmpty, manifest.WorkItemCount, coverage, allowPartial,
                                       maxFailureRatio);
  if (manifest.Status == RuntimeStatusFailed) {
    manifest.Error = failureCause ? om::cloneRuntimeError(failureCause)
                                   : std::optional<om::RuntimeError>(sfItemError(kCodeStageReadyPolicyFailed, true));
  }
  return sfWriteStageManifest(storage, std::move(manifest));
}

}  // namespace sellbox::jobruntime
