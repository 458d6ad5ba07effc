// The durable records of a stage job's work beside the work item itself:
// the stage plan that lists the items, the checkpoint of an item's latest
// execution and the failure record of a failed item. JSON keys are given
// beside each field; members are written in field order.
//
// Values only; safe to share between threads once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"

namespace sellbox::objectmodel {

inline constexpr std::string_view kStagePlanSchemaVersion = "download_stage_plan_v1";
inline constexpr std::string_view kWorkCheckpointSchemaVersion = "download_work_checkpoint_v1";
inline constexpr std::string_view kWorkFailureSchemaVersion = "download_work_failure_v1";

using WorkItemStatus = std::string;
inline constexpr std::string_view WorkItemStatusSucceeded = "succeeded";
inline constexpr std::string_view WorkItemStatusFailed = "failed";

using PlanStatus = std::string;
inline constexpr std::string_view PlanStatusPlanned = "planned";

// One entry of a stage plan: the item's identity, same values as the item.
struct WorkItemRef {
  std::string WorkItemID;            // "workItemId"
  objectmodel::WorkItemType WorkItemType;  // "workItemType"
  std::string Path;                  // "path": work_items/<workItemId>.json, "/" separated
  std::string AccountID;             // "accountId"
  std::string ObjectType;            // "objectType"
  std::string LogicalKey;            // "logicalKey"
  std::string TimeRangeStart;        // "timeRangeStart"
  std::string TimeRangeEnd;          // "timeRangeEnd"
  std::string DependencyLogicalKey;  // "dependencyLogicalKey", left out when empty

  friend bool operator==(const WorkItemRef&, const WorkItemRef&) = default;
};

// The sealed list of a stage's work items: staging/<job>/plan/stage_plan.json.
struct StagePlan {
  std::string SchemaVersion;      // "schemaVersion": kStagePlanSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string StageID;            // "stageId"
  std::string RequestDigest;      // "requestDigest"
  objectmodel::PlanStatus Status;  // "status": always "planned"
  bool AllowEmpty = false;        // "allowEmpty", left out when false
  std::int64_t WorkItemCount = 0;  // "workItemCount"
  std::vector<WorkItemRef> WorkItems;  // "workItems": by workItemId, byte-wise ascending
  RuntimeInstant CreatedAt{};     // "createdAt"

  friend bool operator==(const StagePlan&, const StagePlan&) = default;
};

// The terminal outcome of an item's latest execution:
// staging/<job>/checkpoints/<workItemId>.json.
struct WorkCheckpoint {
  std::string SchemaVersion;      // "schemaVersion": kWorkCheckpointSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string StageID;            // "stageId"
  std::string WorkItemID;         // "workItemId"
  objectmodel::WorkItemStatus Status;  // "status": "succeeded" or "failed"
  std::int64_t Attempt = 0;       // "attempt": from 1
  std::optional<PublishedObjectRef> ReusedObject;     // "reusedObject", left out when absent
  std::optional<PublishedObjectRef> CommittedObject;  // "committedObject", left out when absent
  std::optional<RuntimeError> Error;                  // "error", left out when absent
  RuntimeInstant UpdatedAt{};     // "updatedAt"

  friend bool operator==(const WorkCheckpoint&, const WorkCheckpoint&) = default;
};

// The failure record of a failed item: staging/<job>/failures/<workItemId>.json.
struct WorkFailure {
  std::string SchemaVersion;      // "schemaVersion": kWorkFailureSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string StageID;            // "stageId"
  std::string WorkItemID;         // "workItemId"
  std::optional<RuntimeError> Error;  // "error": always written (null when absent)
  RuntimeInstant CreatedAt{};     // "createdAt"
  // "cause": what failed behind a catch-all code (the upstream text or the
  // check that failed), redacted and cut; left out when there is none.
  std::string Cause;

  friend bool operator==(const WorkFailure&, const WorkFailure&) = default;
};

}  // namespace sellbox::objectmodel
