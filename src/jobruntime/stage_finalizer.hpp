// The stage finaliser: turns the per-item files of one stage job (the
// checkpoint of every work item and the failure record of every failed one)
// into the stage's result, runs/<downloadJobId>/stage_manifest.json, whose
// status the ready policy of the caller decides.
//
// `Finalize` fails (with an empty manifest) only for a missing collaborator,
// job context or stage plan that fail the worker's input check, or a
// manifest that cannot be placed or written. A problem with one work item
// gives a written manifest with status "failed" and an error record instead.
//
// Thread safety: a StageFinalizer never changes after construction and keeps
// no state between calls; it takes no lock (the caller holds the stage job's
// lock while it runs).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobruntime/job_manager.hpp"
#include "objectmodel/interfaces.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

inline constexpr std::string_view kStageManifestSchemaVersion = "download_stage_manifest_v1";
inline constexpr std::string_view kStageManifestFileName = "stage_manifest.json";

// Error codes a finaliser puts into a "failed" manifest.
inline constexpr std::string_view kCodeCheckpointUnreadable = "checkpoint_unreadable";
inline constexpr std::string_view kCodePublishedObjectInvalid = "published_object_invalid";
inline constexpr std::string_view kCodeFailureArtifactUnreadable = "failure_artifact_unreadable";
inline constexpr std::string_view kCodeStageReadyPolicyFailed = "stage_ready_policy_failed";
inline constexpr std::string_view kCodeStageExecutionFailed = "stage_execution_failed";

// One failed work item of a stage. JSON keys beside the fields, in order.
struct StageFailureRef {
  std::string WorkItemID;  // "workItemId"
  std::string Path;        // "path": staging/<job>/failures/<workItemId>.json
  std::string Code;        // "code", left out when empty
  bool Retryable = false;  // "retryable", left out when false

  friend bool operator==(const StageFailureRef&, const StageFailureRef&) = default;
};

struct StageCoverage {
  std::int64_t SucceededCount = 0;  // "succeededCount"
  std::int64_t FailedCount = 0;     // "failedCount"
  std::int64_t ObjectCount = 0;     // "objectCount"
  double FailureRatio = 0;          // "failureRatio": failed / (succeeded + failed), 0 when both are 0

  friend bool operator==(const StageCoverage&, const StageCoverage&) = default;
};

// runs/<downloadJobId>/stage_manifest.json.
struct StageManifest {
  std::string SchemaVersion;      // "schemaVersion": kStageManifestSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string StageID;            // "stageId"
  std::string RequestDigest;      // "requestDigest"
  RuntimeStatus Status;           // "status": ready, partial_ready or failed
  std::int64_t WorkItemCount = 0;   // "workItemCount"
  std::int64_t SucceededCount = 0;  // "succeededCount"
  std::int64_t FailedCount = 0;     // "failedCount"
  std::vector<objectmodel::PublishedObjectRef> Objects;  // "objects", always written, plan order
  std::vector<StageFailureRef> Failures;                 // "failures", left out when empty, plan order
  StageCoverage Coverage;                                // "coverage"
  std::optional<objectmodel::RuntimeError> Error;        // "error", only when failed
  objectmodel::RuntimeInstant CreatedAt{};               // "createdAt", UTC

  friend bool operator==(const StageManifest&, const StageManifest&) = default;
};

// The file form of a manifest (members in field order).
[[nodiscard]] nlohmann::ordered_json StageManifestToJSON(const StageManifest& manifest);

// Counts and ratio of a stage.
[[nodiscard]] StageCoverage stageCoverage(std::int64_t succeeded, std::int64_t failed, std::int64_t objects);

// The stage status of a finished scan under the caller's ready policy: an
// empty plan is ready only with allowEmpty and nothing counted; no object is
// failed; all succeeded is ready; some of each is partial_ready when partial
// results are allowed and the ratio is at most the maximum; else failed.
[[nodiscard]] RuntimeStatus resolveStageStatus(bool allowEmpty, std::int64_t workItemCount,
                                               const StageCoverage& coverage, bool allowPartial,
                                               double maxFailureRatio);

using StageFinalizerNowFunc = std::function<objectmodel::RuntimeInstant()>;

class StageFinalizer {
 public:
  // Without storage: Finalize fails with "Finalizer backend is required".
  StageFinalizer() = default;

  // A copy with that collaborator set (an empty clock keeps the system clock).
  [[nodiscard]] StageFinalizer WithNowFunc(StageFinalizerNowFunc now) const;
  [[nodiscard]] StageFinalizer WithObjectStore(std::shared_ptr<const objectmodel::ObjectResolver> objects) const;

  // Reads each plan entry's checkpoint (and failure record) in plan order,
  // stopping at the first unusable one, decides the status and writes the
  // manifest. `failureCause` becomes the error of a manifest that ends
  // "failed" only by the ready policy. Returns the manifest as written.
  [[nodiscard]] std::expected<StageManifest, errors::Error> Finalize(
      const JobContext& context, const objectmodel::StagePlan& plan, bool allowPartial, double maxFailureRatio,
      const std::optional<objectmodel::RuntimeError>& failureCause) const;

 private:
  friend StageFinalizer NewStageFinalizer(Storage storage);

  std::optional<Storage> storage_;
  StageFinalizerNowFunc now_;
  std::shared_ptr<const objectmodel::ObjectResolver> objects_;
};

// A finaliser on the control storage, with no object store yet.
[[nodiscard]] StageFinalizer NewStageFinalizer(Storage storage);

}  // namespace sellbox::jobruntime
