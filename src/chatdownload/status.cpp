// The status of a chat download: from the launch, each stage's manifest and job records, and the committed Ready
// dataset, the one result a poller reads, with the cause behind a stage's fixed failure codes.
// A run whose job lock names an owner on this host that has exited reads as stopped; a stage that failed while its
// launch still runs is not the outcome, since the worker retries its items before settling the launch.
#include "chatdownload/status.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>

#include "chatdownload/ready/provenance.hpp"
#include "chatdownload/shared/reasons.hpp"
#include "chatdownload/stage_workflows.hpp"
#include "jobruntime/job_manager.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "jobruntime/stage_finalizer.hpp"
#include "jobruntime/work_items.hpp"
#include "objectstore/lock.hpp"
#include "errors/try.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::chatdownload {

namespace dr = jobruntime;
namespace om = objectmodel;
namespace oc = objectcontract;

namespace {

constexpr std::string_view kStRuntimeMode = "new_default";
constexpr std::string_view kStResultSchema = "download_result_v1";

std::unexpected<errors::Error> stFail(std::string text) { return std::unexpected(errors::New(std::move(text))); }

dr::DownloadResult stBaseResult(std::string_view id) {
  dr::DownloadResult result;
  result.SchemaVersion = std::string(kStResultSchema);
  result.AnalysisRequestID = std::string(id);
  result.RuntimeMode = std::string(kStRuntimeMode);
  return result;
}

std::string stRunDir(std::string_view id, std::string_view stage) {
  return std::string(id) + "__" + std::string(stage);
}

// Only the members the status needs; the manifest's other members are
// ignored so that a newer writer does not break the reader.
struct StManifest {
  std::string Status;
  std::int64_t WorkItemCount = 0;
  std::int64_t SucceededCount = 0;
  std::int64_t FailedCount = 0;
  double FailureRatio = 0;
  std::optional<om::RuntimeError> Error;
  LaunchInstant CreatedAt{};
  std::string DownloadJobID;
  std::vector<std::string> FailedItemIDs;  // the first few, in manifest order
};

// The manifest as stored, as far as the status reads it.
struct StManifestFile {
  std::string Status;
  std::int64_t WorkItemCount = 0;
  std::int64_t SucceededCount = 0;
  std::int64_t FailedCount = 0;
  std::string Coverage;  // its bytes as written
  std::optional<om::RuntimeError> Error;
  std::string CreatedAt;
  std::string DownloadJobID;
  std::string Failures;  // its bytes as written
};

const auto& FieldsOf(std::type_identity<StManifestFile>) {
  namespace f = jsonstrict::fields;
  using R = StManifestFile;
  static const auto table = f::Record<R>(
      "stage manifest", f::Bytes::Free, f::Member("status", &R::Status), f::Member("workItemCount", &R::WorkItemCount),
      f::Member("succeededCount", &R::SucceededCount), f::Member("failedCount", &R::FailedCount),
      f::MemberWith<f::RawText>("coverage", &R::Coverage),
      f::MemberWith<f::OptionalWith<oc::StrictRecordOf<om::RuntimeError>>>("error", &R::Error),
      f::Member("createdAt", &R::CreatedAt), f::Member("downloadJobId", &R::DownloadJobID),
      f::MemberWith<f::RawText>("failures", &R::Failures));
  return table;
}

// A stage with thousands of failed items names its cause from the first
// few: they share one source in practice, and status must stay cheap.
constexpr std::size_t kStCauseProbeLimit = 16;

std::vector<std::string> stFailedItemIDs(std::string_view raw) {
  std::vector<std::string> ids;
  if (raw.empty() || raw == "null") return ids;
  const auto decoded = jsonstrict::Decode(raw, jsonstrict::kNativeNumbers);
  if (!decoded || !decoded->is_array()) return ids;
  for (const auto& ref : *decoded) {
    if (ids.size() == kStCauseProbeLimit) break;
    const jsonstrict::Value* id = ref.is_object() ? jsonstrict::Member(ref, "workItemId") : nullptr;
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

// What failed behind the stage's fixed codes, from its failure files; empty
// when none kept one. A damaged or missing file only loses its cause.
std::string stFailureCause(const dr::Storage& storage, std::string_view downloadJobID,
                           const std::vector<std::string>& itemIDs) {
  if (downloadJobID.empty()) return {};
  for (const std::string& id : itemIDs) {
    auto path = storage.StagingFilePath(downloadJobID, {std::string(dr::kFailuresDirName), id + ".json"});
    if (!path) continue;
    auto failure = dr::readWorkFailureFile(storage, *path);
    if (failure && !failure->Cause.empty()) return failure->Cause;
  }
  return {};
}

std::expected<StManifest, errors::Error> stReadManifest(const dr::Storage& storage, std::string_view id,
                                                        std::string_view stage) {
  SELLBOX_ASSIGN_OR_RETURN(std::string path,
                           storage.RunFilePath(stRunDir(id, stage), {std::string(dr::kStageManifestFileName)}));
  StManifestFile file;
  SELLBOX_TRY(storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeLenientFields(data, file); }));
  StManifest manifest;
  manifest.Status = std::move(file.Status);
  manifest.WorkItemCount = file.WorkItemCount;
  manifest.SucceededCount = file.SucceededCount;
  manifest.FailedCount = file.FailedCount;
  manifest.Error = std::move(file.Error);
  manifest.DownloadJobID = std::move(file.DownloadJobID);
  manifest.FailedItemIDs = stFailedItemIDs(file.Failures);
  const std::string& coverageRaw = file.Coverage;
  const std::string& createdAt = file.CreatedAt;
  if (!coverageRaw.empty() && coverageRaw != "null") {
    // Only the ratio is needed; the coverage's other members are not checked.
    const auto decoded = jsonstrict::Decode(coverageRaw, jsonstrict::kNativeNumbers);
    if (!decoded || !decoded->is_object()) return stFail("stage manifest coverage is not an object");
    const nlohmann::json coverage = *decoded;
    if (auto it = coverage.find("failureRatio"); it != coverage.end()) {
      if (!it->is_number()) return stFail("stage manifest failureRatio is not a number");
      manifest.FailureRatio = it->get<double>();
    }
  }
  if (!createdAt.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(manifest.CreatedAt, dr::ParseRecordInstant(createdAt));
  }
  return manifest;
}

bool stIsMissing(const errors::Error& err) { return errors::Is(err, errors::Condition::NotExist); }

// Whether the run a job lock names is gone. The lock holds its owner (host,
// pid, when it was taken) while the run holds it, and stays behind when the
// run is killed: an owner on this host that has exited (or whose pid now
// belongs to a younger process) is a run stopped before it finished. No lock
// file, an owner on another host, or one whose liveness cannot be told, is
// taken to be running.
bool stLockOwnerGone(const dr::Storage& storage, std::string_view lockName, const dr::ProcessLivenessFunc& liveness) {
  const std::string root = storage.Root();
  if (root.empty() || lockName.empty()) return false;
  const std::string path = root + "/locks/" + std::string(lockName) + ".lock";
  const std::optional<objectstore::LockMetadata> owner = objectstore::ReadLockMetadata(path);
  if (!owner || owner->PID < 1) return false;
  if (!owner->Hostname.empty() && owner->Hostname != launchLocalHostname()) return false;
  const objectstore::ProcessLivenessAnswer answer =
      liveness ? liveness(owner->PID) : objectstore::ProcessLiveness(owner->PID);
  if (!answer.known) return false;
  if (!answer.alive) return true;
  return answer.startedAt && owner->CreatedAt != objectstore::LockInstant{} && *answer.startedAt > owner->CreatedAt;
}

// A "running" job record's run: its stage's job lock names it from the
// run's start until after its last record.
bool stRunStopped(const dr::Storage& storage, const dr::JobRecord& record, const dr::ProcessLivenessFunc& liveness) {
  return stLockOwnerGone(storage, record.DownloadJobID, liveness);
}

om::RuntimeError stRunStoppedError() {
  return om::RuntimeError{std::string(kDownloadRunStoppedCode), "download run stopped", true};
}

bool stTerminalStage(std::string_view status) {
  return status == "ready" || status == "partial_ready" || status == "failed";
}

// A failed launch explains the failure only when the stage runs that carry
// a launch id all belong to it.
bool stFailedLaunchOverrides(const std::vector<StageStatus>& stages, std::string_view launchID) {
  if (launchID.empty()) return false;
  bool anyRunning = false;
  bool allRunningMatch = true;
  bool anyRecord = false;
  bool allRecordsMatch = true;
  for (const StageStatus& stage : stages) {
    if (!stage.JobRecordPresent) continue;
    anyRecord = true;
    if (stage.LaunchID != launchID) allRecordsMatch = false;
    if (stage.Status == "running") {
      anyRunning = true;
      if (stage.LaunchID != launchID) allRunningMatch = false;
    }
  }
  if (anyRunning) return allRunningMatch;
  return anyRecord && allRecordsMatch;
}

// A stage that failed while its launch still runs is not the outcome: the
// worker retries the stage's failed items and settles the launch when it is
// done, so a poller reading "failed" in between would stop on a failure the
// run then mends.
void stKeepRunningLaunch(dr::DownloadResult& result, const AsyncLaunchProjection& launch) {
  if (!launch.Found || launch.Status != kLaunchStatusRunning || result.Status != "failed") return;
  result.Status = "running";
  result.Error.reset();
}

void stApplyFailedLaunch(dr::DownloadResult& result, const std::vector<StageStatus>& stages,
                         const AsyncLaunchProjection& launch) {
  if (launch.Status != kLaunchStatusFailed) return;
  if (!stFailedLaunchOverrides(stages, launch.LaunchID)) return;
  result.Status = "failed";
  result.Error = om::cloneRuntimeError(launch.Error);
}

}  // namespace

jsonstrict::Value RuntimeErrorJSON(const om::RuntimeError& err) { return jsonstrict::fields::Encode(err); }

errors::Error unknownAnalysisRequestIDError(std::string_view analysisRequestID) {
  return errors::NewValidation(
      "no download runtime found for analysisRequestId " + strutil::Quote(analysisRequestID),
      {errors::WithReason(reasons::kNotFound), errors::WithSubreason("unknown_analysis_request_id"),
       errors::WithHint("Submit a run for this analysisRequestId first, or verify the id. If you just submitted an "
                        "async run, poll again shortly.")});
}

std::expected<StageStatus, errors::Error> probeStage(const dr::Storage& storage, std::string_view analysisRequestID,
                                                     std::string_view stageID, const dr::ProcessLivenessFunc& liveness) {
  StageStatus stage;
  stage.StageID = std::string(stageID);
  std::optional<dr::JobRecord> record;
  if (auto read = dr::ReadJobRecord(storage, stRunDir(analysisRequestID, stageID)); read) {
    record = std::move(*read);
  } else if (!stIsMissing(read.error())) {
    return std::unexpected(errors::Wrap(
        "read job_record for stage " + std::string(stageID) + ": " + read.error().Text(), read.error()));
  }
  std::optional<StManifest> manifest;
  if (auto read = stReadManifest(storage, analysisRequestID, stageID); read) {
    manifest = std::move(*read);
  } else if (!stIsMissing(read.error())) {
    return std::unexpected(errors::Wrap(
        "read stage_manifest for stage " + std::string(stageID) + ": " + read.error().Text(), read.error()));
  }
  // A running job record newer than the manifest is a new run of the stage.
  const bool useManifest =
      manifest && !(record && record->Status == "running" && record->UpdatedAt > manifest->CreatedAt);
  stage.JobRecordPresent = record.has_value();
  if (record) stage.LaunchID = record->LaunchID;
  if (!useManifest) {
    if (!record) {
      stage.Status = "accepted";
      return stage;
    }
    stage.Status = record->Status.empty() ? "accepted" : record->Status;
    stage.Error = om::cloneRuntimeError(record->Error);
    if (stage.Status == "running" && stRunStopped(storage, *record, liveness)) {
      // Not running for ever: the run is named as stopped, and retry
      // continues it.
      stage.Status = "failed";
      stage.Error = stRunStoppedError();
    }
    return stage;
  }
  stage.Status = manifest->Status;
  stage.SucceededCount = manifest->SucceededCount;
  stage.FailedCount = manifest->FailedCount;
  stage.WorkItemCount = manifest->WorkItemCount;
  stage.FailureRatio = manifest->FailureRatio;
  stage.Error = manifest->Error;
  if (stage.FailedCount > 0) stage.Cause = stFailureCause(storage, manifest->DownloadJobID, manifest->FailedItemIDs);
  return stage;
}

std::expected<std::vector<StageStatus>, errors::Error> probeStages(const dr::Storage& storage,
                                                                   const dr::AnalysisPlan& plan,
                                                                   const dr::ProcessLivenessFunc& liveness) {
  bool conversations = false;
  bool messages = false;
  for (const dr::AnalysisPlanItem& item : plan.Items) {
    if (item.LogicalKey.ObjectKind() == oc::ObjectKindConversation) conversations = true;
    if (item.LogicalKey.ObjectKind() == oc::ObjectKindMessage) messages = true;
  }
  std::vector<StageStatus> stages;
  for (auto [wanted, stageID] : {std::pair{conversations, kStageConversationSnapshot},
                                 std::pair{messages, kStageMessageShard}}) {
    if (!wanted) continue;
    SELLBOX_ASSIGN_OR_RETURN(StageStatus stage, probeStage(storage, plan.AnalysisRequestID, stageID, liveness));
    stages.push_back(std::move(stage));
  }
  return stages;
}

std::string extractRunID(const dr::Storage& storage, std::string_view analysisRequestID) {
  for (std::string_view stageID : {kStageConversationSnapshot, kStageMessageShard}) {
    auto record = dr::ReadJobRecord(storage, stRunDir(analysisRequestID, stageID));
    if (record && !record->RunID.empty()) return record->RunID;
  }
  return "";
}

dr::DownloadResult aggregateDownloadStatus(const dr::Storage& storage, std::string_view analysisRequestID,
                                           const std::vector<StageStatus>& stages,
                                           const dr::ProcessLivenessFunc& liveness) {
  dr::DownloadResult result = stBaseResult(analysisRequestID);
  if (stages.empty()) {
    result.Status = "accepted";
    return result;
  }
  result.RunID = extractRunID(storage, analysisRequestID);
  bool anyFailed = false, anyRunning = false, allAccepted = true;
  std::optional<om::RuntimeError> failedError;
  for (const StageStatus& stage : stages) {
    if (stage.Status == "failed") {
      if (stage.Error && !failedError) failedError = stage.Error;
      anyFailed = true;
    }
    if (stage.Status == "running") anyRunning = true;
    if (stage.Status != "accepted") allAccepted = false;
  }
  if (anyFailed) {
    result.Status = "failed";
    result.Error = failedError;
  } else if (anyRunning) {
    result.Status = "running";
  } else if (allAccepted) {
    result.Status = "accepted";
  } else if (stLockOwnerGone(storage, runOwnerLockName(analysisRequestID), liveness)) {
    // No stage job runs, yet the run that was between them, or publishing
    // the dataset, is gone: retry continues it.
    result.Status = "failed";
    result.Error = stRunStoppedError();
  } else {
    // A stage finished and the next has not begun, or every stage finished
    // and no Ready dataset is committed yet.
    result.Status = "running";
  }
  return result;
}

std::expected<AsyncLaunchProjection, errors::Error> projectAsyncLaunch(const dr::Storage& storage,
                                                                       std::string_view analysisRequestID,
                                                                       LaunchInstant now,
                                                                       const dr::ProcessLivenessFunc& liveness) {
  AsyncLaunchProjection projection;
  auto launches = storage.ListAsyncLaunchIDs(analysisRequestID);
  if (!launches) {
    if (stIsMissing(launches.error())) return projection;
    return std::unexpected(errors::Wrapf("list async launches", launches.error()));
  }
  std::optional<CurrentLaunch> current;
  if (auto read = ReadCurrentLaunch(storage, analysisRequestID); read) {
    current = std::move(*read);
  } else if (!stIsMissing(read.error())) {
    return std::unexpected(errors::Wrapf("read async current launch", read.error()));
  }
  const std::string host = launchLocalHostname();
  const dr::ProcessLivenessFunc probe = liveness ? liveness : dr::ProcessLivenessFunc(dr::ProcessLiveness);

  bool anyReady = false, anyRunning = false, anyAccepted = false, anyFailed = false;
  bool missingState = false, currentSeen = false, keptIsCurrent = false;
  LaunchInstant keptUpdatedAt{};
  for (const std::string& launch : *launches) {
    const bool isCurrent = current && current->LaunchID == launch;
    if (isCurrent) currentSeen = true;
    auto state = ReadLaunchState(storage, analysisRequestID, launch);
    if (!state) {
      if (stIsMissing(state.error())) {
        if (isCurrent) return stFail("async current launch " + strutil::Quote(launch) + " has no lifecycle state");
        missingState = true;
        continue;
      }
      return std::unexpected(errors::Wrap("read async launch state " + launch + ": " + state.error().Text(),
                                          state.error()));
    }
    auto evaluated = EvaluateLaunch(now, host, probe, *state);
    if (!evaluated) {
      return std::unexpected(errors::Wrap("evaluate async launch " + launch + ": " + evaluated.error().Text(),
                                          evaluated.error()));
    }
    const std::string& status = evaluated->Status;
    if (status == kLaunchStatusReady) {
      anyReady = true;
    } else if (status == kLaunchStatusRunning) {
      anyRunning = true;
    } else if (status == kLaunchStatusAccepted) {
      anyAccepted = true;
    } else if (status == kLaunchStatusFailed) {
      const bool replace = isCurrent || (!keptIsCurrent && (!anyFailed || state->UpdatedAt > keptUpdatedAt));
      if (replace) {
        projection.LaunchID = launch;
        projection.Error = om::cloneRuntimeError(evaluated->Error);
        keptUpdatedAt = state->UpdatedAt;
        keptIsCurrent = isCurrent;
      }
      anyFailed = true;
    } else {
      return stFail("unsupported async launch projection " + strutil::Quote(status));
    }
  }
  if (current && !currentSeen) {
    return stFail("async current launch points to missing launch " + strutil::Quote(current->LaunchID));
  }
  projection.Found = true;
  if (anyRunning) {
    projection.Status = std::string(kLaunchStatusRunning);
  } else if (anyAccepted) {
    projection.Status = std::string(kLaunchStatusAccepted);
  } else if (current || (!launches->empty() && !missingState)) {
    if (anyReady) {
      projection.Status = std::string(kLaunchStatusReady);
    } else if (anyFailed) {
      projection.Status = std::string(kLaunchStatusFailed);
    } else {
      projection.Status = std::string(kLaunchStatusAccepted);
    }
  } else {
    projection.Status = std::string(kLaunchStatusAccepted);
  }
  if (projection.Status != kLaunchStatusFailed) {
    projection.LaunchID.clear();
    projection.Error.reset();
  }
  return projection;
}

std::expected<DownloadStatusResult, errors::Error> Status(std::string_view analysisRequestID,
                                                          std::string_view storeRoot, LaunchInstant now) {
  if (now == LaunchInstant{}) {
    now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  const std::string id(analysisRequestID);
  const std::string root(storeRoot);
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(unknownAnalysisRequestIDError(id));
    return std::unexpected(errors::FromErrno("stat", root, err));
  }
  auto opened = dr::OpenExistingRuntimeStorage(root, {});
  // A folder that holds no runtime store (no locks, no objects) has no run of
  // this id either.
  if (!opened && stIsMissing(opened.error())) return std::unexpected(unknownAnalysisRequestIDError(id));
  if (!opened) return std::unexpected(opened.error());
  dr::RuntimeStorage store = std::move(*opened);
  struct StClose {
    dr::RuntimeStorage& store;
    ~StClose() { (void)store.Close(); }
  } closer{store};
  const dr::Storage& storage = store.Control;

  SELLBOX_ASSIGN_OR_RETURN(std::string readyRef, dr::ReadyManifestRef(id));
  SELLBOX_ASSIGN_OR_RETURN(dr::AnalysisPlanStore plans, dr::NewAnalysisPlanStore(store.Objects, {}));
  auto sealed = plans.Read(id);
  if (!sealed) {
    if (!stIsMissing(sealed.error())) return std::unexpected(sealed.error());
    SELLBOX_ASSIGN_OR_RETURN(AsyncLaunchProjection launch, projectAsyncLaunch(storage, id, now));
    if (!launch.Found) return std::unexpected(unknownAnalysisRequestIDError(id));
    if (launch.Status == kLaunchStatusReady) return stFail("async launch is ready but no sealed analysis plan exists");
    DownloadStatusResult out;
    out.Result = stBaseResult(id);
    out.Result.Status = launch.Status;
    if (launch.Status == kLaunchStatusFailed) out.Result.Error = om::cloneRuntimeError(launch.Error);
    return out;
  }
  const dr::AnalysisPlan plan = sealed->Plan();
  SELLBOX_ASSIGN_OR_RETURN(std::optional<dr::ReadySnapshot> ready, dr::FindCommittedReady(&storage, readyRef, *sealed));
  SELLBOX_ASSIGN_OR_RETURN(std::vector<StageStatus> stages, probeStages(storage, plan));

  DownloadStatusResult out;
  if (ready) {
    const std::size_t covered = ready->Manifest.ObjectChecksums.size();
    const std::size_t planned = plan.Items.size();
    bool progressing = false;
    for (const StageStatus& stage : stages) {
      if (!stTerminalStage(stage.Status)) progressing = true;
    }
    if (covered < planned && progressing) {
      out.Result = aggregateDownloadStatus(storage, id, stages);
      SELLBOX_ASSIGN_OR_RETURN(AsyncLaunchProjection launch, projectAsyncLaunch(storage, id, now));
      stApplyFailedLaunch(out.Result, stages, launch);
      stKeepRunningLaunch(out.Result, launch);
      out.Stages = std::move(stages);
      return out;
    }
    SELLBOX_TRY(ValidateReadyContract(*ready));
    out.Result = stBaseResult(id);
    out.Result.Status = covered < planned ? "partial_ready" : "ready";
    out.Result.RunID = extractRunID(storage, id);
    out.Result.ReadyManifestRef = readyRef;
    out.Result.ReadyToken = ready->ReadyToken;
    out.Stages = std::move(stages);
    return out;
  }

  out.Result = aggregateDownloadStatus(storage, id, stages);
  SELLBOX_ASSIGN_OR_RETURN(AsyncLaunchProjection launch, projectAsyncLaunch(storage, id, now));
  if (launch.Found) {
    if (launch.Status == kLaunchStatusReady) {
      return stFail("async launch is ready but no committed Ready manifest exists");
    }
    if (launch.Status == kLaunchStatusFailed) {
      if (out.Result.Status == "accepted") {
        out.Result.Status = "failed";
        out.Result.Error = om::cloneRuntimeError(launch.Error);
      } else if (out.Result.Status == "running" ||
                 (out.Result.Error && out.Result.Error->Code == kDownloadRunStoppedCode)) {
        // A stage stopped with its launch: the launch's own code says how.
        stApplyFailedLaunch(out.Result, stages, launch);
      }
    } else if (launch.Status == kLaunchStatusRunning && out.Result.Status == "accepted") {
      out.Result.Status = "running";
    }
    stKeepRunningLaunch(out.Result, launch);
  }
  out.Stages = std::move(stages);
  return out;
}

}  // namespace sellbox::chatdownload
