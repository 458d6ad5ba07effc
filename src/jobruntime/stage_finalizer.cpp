/*
 * Turns the checkpoints of a stage plan into one written manifest with a status. Finalize checks
 * its collaborators and inputs, fills a manifest that starts out failed, reads the checkpoints in
 * parallel and then judges them one by one in plan order. For each entry it reaches, sfScanEntry
 * either adds to that manifest or returns the error that ends the scan. Both endings go through
 * sfWriteStageManifest, which computes the coverage, settles the stored error and writes the file.
 * The FieldsOf tables fix the JSON form of the result.
 */
#include "jobruntime/stage_finalizer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "ctx/run_each.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "jobruntime/work_item_fields.hpp"
#include "jobruntime/work_items.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "errors/try.hpp"

namespace sellbox::jobruntime {

// The tag argument selects the table for one type. The return type is deduced from the body, so
// each table has to be defined before code that calls it. The static is built once, on the first
// call.
static const auto& FieldsOf(std::type_identity<StageFailureRef>) {
  namespace f = jsonstrict::fields;
  using R = StageFailureRef;
  static const auto table =
      f::Record<R>("StageFailureRef", f::Bytes::Frozen, f::Member("workItemId", &R::WorkItemID),
                   f::Member("path", &R::Path), f::Member("code", &R::Code, f::Emit::OmitEmpty),
                   f::Member("retryable", &R::Retryable, f::Emit::OmitEmpty));
  return table;
}

static const auto& FieldsOf(std::type_identity<StageCoverage>) {
  namespace f = jsonstrict::fields;
  using R = StageCoverage;
  // No member is omitted here, so a stage with nothing counted still writes four zeros.
  static const auto table =
      f::Record<R>("StageCoverage", f::Bytes::Frozen, f::Member("succeededCount", &R::SucceededCount),
                   f::Member("failedCount", &R::FailedCount), f::Member("objectCount", &R::ObjectCount),
                   f::Member("failureRatio", &R::FailureRatio));
  return table;
}

// The objects always written (an empty list as []), the failures and the
// error only when there are any.
static const auto& FieldsOf(std::type_identity<StageManifest>) {
  namespace f = jsonstrict::fields;
  using R = StageManifest;
  static const auto table = f::Record<R>(
      "StageManifest", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("downloadJobId", &R::DownloadJobID),
      f::Member("stageId", &R::StageID), f::Member("requestDigest", &R::RequestDigest),
      f::Member("status", &R::Status), f::Member("workItemCount", &R::WorkItemCount),
      f::Member("succeededCount", &R::SucceededCount), f::Member("failedCount", &R::FailedCount),
      f::Member("objects", &R::Objects), f::Member("failures", &R::Failures, f::Emit::OmitEmpty),
      f::Member("coverage", &R::Coverage), f::Member("error", &R::Error, f::Emit::OmitEmpty),
      f::MemberWith<RecordInstantText>("createdAt", &R::CreatedAt));
  return table;
}

namespace {

namespace om = objectmodel;

om::RuntimeError sfItemError(std::string_view code, om::Retry retry) {
  // The stored message is always the code's stable message.
  return om::RuntimeError{std::string(code), persistedRuntimeErrorMessage(code), retry == om::Retry::Yes};
}

// Outcome of reading one plan entry: nothing (counted) or the error record
// that ends the scan.
using SfCheckpointRead = std::optional<std::expected<om::WorkCheckpoint, errors::Error>>;

// An entry's checkpoint, or nothing when its path cannot be formed.
SfCheckpointRead sfReadCheckpoint(const Storage& storage, const JobContext& context, const om::WorkItemRef& entry) {
  // The file name is the work item id plus ".json", so an id that cannot form a path ends up as an
  // empty read, which sfScanEntry reports as an unreadable checkpoint.
  auto path =
      storage.StagingFilePath(context.DownloadJobID, {std::string(kCheckpointsDirName), entry.WorkItemID + ".json"});
  if (!path) return std::nullopt;
  return readWorkCheckpointFile(storage, *path);
}

// Each read checks and decodes one small file, and a stage has one per work
// item: they are read side by side, then judged in plan order as before.
constexpr std::size_t kSfParallelReaders = 4;
constexpr std::size_t kSfEntriesPerReader = 8;

std::vector<SfCheckpointRead> sfReadCheckpoints(const Storage& storage, const JobContext& context,
                                                const std::vector<om::WorkItemRef>& entries) {
  // Sized before the parallel part so that each callback assigns only the slot of its own index.
  // Nothing grows or moves while readers run, and the order in which they finish does not affect
  // the result. Appending instead would need a lock and would lose plan order.
  std::vector<SfCheckpointRead> reads(entries.size());
  ctx::RunEach(entries.size(), kSfParallelReaders, kSfEntriesPerReader,
               [&](std::size_t i) { reads[i] = sfReadCheckpoint(storage, context, entries[i]); });
  return reads;
}

// Returns nothing when the entry was counted, or the error that must end the scan. The manifest is
// touched only on the two counting paths, after their checks, so a stopping entry leaves no trace
// in it: if the second of three items stops, the lists and counts hold the first item only, while
// WorkItemCount stays 3.
std::optional<om::RuntimeError> sfScanEntry(const Storage& storage, const JobContext& context,
                                            const om::WorkItemRef& entry, SfCheckpointRead read,
                                            StageManifest& manifest) {
  const std::string& job = context.DownloadJobID;
  const std::string fileName = entry.WorkItemID + ".json";

  if (!read) return sfItemError(kCodeCheckpointUnreadable, om::Retry::Yes);
  // The first star opens the optional, the second the expected, so the order of these tests
  // matters: the checkpoint may be looked at only once both are known to hold a value.
  if (!*read || !validateWorkCheckpointForJob(entry.WorkItemID, **read, context)) {
    return sfItemError(kCodeCheckpointUnreadable, om::Retry::Yes);
  }
  const om::WorkCheckpoint& checkpoint = **read;

  if (checkpoint.Status == om::WorkItemStatusSucceeded) {
    // A newly committed object wins, otherwise the reused one is taken. The manifest does not
    // record which of the two it was.
    const std::optional<om::PublishedObjectRef>& ref =
        checkpoint.CommittedObject ? checkpoint.CommittedObject : checkpoint.ReusedObject;
    // The checkpoint check admits exactly one reference; guard anyway.
    if (!ref) return sfItemError(kCodeCheckpointUnreadable, om::Retry::Yes);
    // A valid checkpoint may still point at another object than the one planned, so type and key
    // are both compared with the plan entry. Unlike the unreadable cases, this one is marked as
    // not retryable.
    if (ref->ObjectType != entry.ObjectType || ref->LogicalKey != entry.LogicalKey) {
      return sfItemError(kCodePublishedObjectInvalid, om::Retry::No);
    }
    manifest.Objects.push_back(*ref);
    ++manifest.SucceededCount;
    return std::nullopt;
  }

  // The checkpoint check leaves only "failed" here.
  auto failurePath = storage.StagingFilePath(job, {std::string(kFailuresDirName), fileName});
  if (!failurePath) return sfItemError(kCodeFailureArtifactUnreadable, om::Retry::Yes);
  auto failure = readWorkFailureFile(storage, *failurePath);
  // The last test is needed because a record without an error would leave nothing to copy the code
  // and retryable flag from below.
  if (!failure || !validateWorkFailureForJob(*failure, entry.WorkItemID, context) || !failure->Error) {
    return sfItemError(kCodeFailureArtifactUnreadable, om::Retry::Yes);
  }
  StageFailureRef ref;
  ref.WorkItemID = entry.WorkItemID;
  // Spelled out as a relative path instead of reusing failurePath, and it has to keep matching the
  // layout StagingFilePath uses. Job "j" and item "w" give staging/j/failures/w.json.
  ref.Path = "staging/" + job + "/" + std::string(kFailuresDirName) + "/" + fileName;
  ref.Code = failure->Error->Code;
  ref.Retryable = failure->Error->Retryable;
  manifest.Failures.push_back(std::move(ref));
  ++manifest.FailedCount;
  return std::nullopt;
}

std::expected<StageManifest, errors::Error> sfWriteStageManifest(const Storage& storage, StageManifest manifest) {
  // Computed here as well as in Finalize because a stopped scan comes straight to this function
  // without any coverage set.
  manifest.Coverage = stageCoverage(manifest.SucceededCount, manifest.FailedCount,
                                    static_cast<std::int64_t>(manifest.Objects.size()));
  // Done before both the write and the return, so the caller sees the same error as the file. A
  // caller's cause may carry a code that is not registered; kCodeStageExecutionFailed is the
  // fallback for it.
  manifest.Error = sanitizeRuntimeErrorForPersistence(manifest.Error, kCodeStageExecutionFailed);
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage.RunFilePath(manifest.DownloadJobID, {std::string(kStageManifestFileName)}));
  SELLBOX_TRY(storage.WriteJSON(path, StageManifestToJSON(manifest)));
  return manifest;
}

}  // namespace

nlohmann::ordered_json StageManifestToJSON(const StageManifest& manifest) {
  return jsonstrict::fields::Encode(manifest);
}

StageCoverage stageCoverage(std::int64_t succeeded, std::int64_t failed, std::int64_t objects) {
  StageCoverage coverage{succeeded, failed, objects, 0};
  const std::int64_t total = succeeded + failed;
  // Both operands are cast first, since integer division would turn 2 failed of 3 into 0 instead
  // of about 0.67. With nothing counted the ratio stays 0 and no division by zero happens.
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
  // Tested before the partial rule, so a stage where everything failed stays failed even with
  // partial results allowed and a maximum ratio of 1.
  if (o == 0) return std::string(RuntimeStatusFailed);
  if (s == workItemCount && f == 0) return std::string(RuntimeStatusReady);
  // The limit is inclusive: one success and one failure give 0.5, which passes a maximum of 0.5
  // but not 0.4.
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
  // Replaces the store even when the argument is null, unlike the clock above; Finalize then
  // refuses to run.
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
    // Returned before storage_ is dereferenced below and before any manifest is written.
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
  // Starts as failed so that a stopped scan can be written as it is; only the policy after a full
  // scan can raise it.
  manifest.Status = std::string(RuntimeStatusFailed);
  manifest.WorkItemCount = static_cast<std::int64_t>(plan.WorkItems.size());
  // sys_time is UTC already.
  manifest.CreatedAt = now_ ? now_() : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now());

  // Reads every checkpoint up front, including those after an entry that will stop the scan.
  // Failure records are read later, inside the scan, so those of later entries stay unread.
  std::vector<SfCheckpointRead> checkpoints = sfReadCheckpoints(storage, context, plan.WorkItems);
  for (std::size_t i = 0; i < plan.WorkItems.size(); ++i) {
    if (auto stop = sfScanEntry(storage, context, plan.WorkItems[i], std::move(checkpoints[i]), manifest)) {
      manifest.Error = std::move(stop);
      return sfWriteStageManifest(storage, std::move(manifest));
    }
  }

  const StageCoverage coverage = stageCoverage(manifest.SucceededCount, manifest.FailedCount,
                                               static_cast<std::int64_t>(manifest.Objects.size()));
  manifest.Status = resolveStageStatus(plan.AllowEmpty, manifest.WorkItemCount, coverage, allowPartial,
                                       maxFailureRatio);
  if (manifest.Status == RuntimeStatusFailed) {
    // Reached only when each entry was usable. An error from the scan has already returned above,
    // so the caller's cause cannot hide it.
    manifest.Error = failureCause
                         ? om::cloneRuntimeError(failureCause)
                         : std::optional<om::RuntimeError>(sfItemError(kCodeStageReadyPolicyFailed, om::Retry::Yes));
  }
  return sfWriteStageManifest(storage, std::move(manifest));
}

}  // namespace sellbox::jobruntime
