// The durable records of a stage job's work: the work item that names one
// object to fetch or reuse, and the reference to the object a succeeded item
// ends with. JSON keys are given beside each field; members are written in
// field order.
//
// Values only; safe to share between threads once built.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sellbox::objectmodel {

// Instants of the runtime's records, in UTC; the zero value means unset.
using RuntimeInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] inline bool RuntimeInstantSet(const RuntimeInstant& instant) { return instant != RuntimeInstant{}; }

using WorkItemType = std::string;
inline constexpr std::string_view WorkItemTypeConversationSnapshot = "conversation_snapshot";
inline constexpr std::string_view WorkItemTypeMessageShard = "message_shard";

inline constexpr std::string_view kWorkItemSchemaVersion = "download_work_item_v2";

struct WorkItem {
  std::string SchemaVersion;               // "schemaVersion": kWorkItemSchemaVersion
  std::string AnalysisRequestID;           // "analysisRequestId"
  std::string DownloadJobID;               // "downloadJobId"
  std::string StageID;                     // "stageId"
  std::string WorkItemID;                  // "workItemId": "object__" + sha256 hex of the full key
  objectmodel::WorkItemType WorkItemType;  // "workItemType"
  std::string AccountID;                   // "accountId"
  std::string ObjectType;                  // "objectType": "conversation" or "message"
  std::string LogicalKey;                  // "logicalKey": the full key without its kind segment
  std::string TimeRangeStart;              // "timeRangeStart": canonical instant
  std::string TimeRangeEnd;                // "timeRangeEnd": canonical instant, exclusive
  std::string DependencyLogicalKey;        // "dependencyLogicalKey", left out when empty; Message items only
  std::string RequestDigest;               // "requestDigest"
  RuntimeInstant CreatedAt{};              // "createdAt", must be set

  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

// A stored object bound to a job.
struct PublishedObjectRef {
  std::string ObjectType;        // "objectType"
  std::string LogicalKey;        // "logicalKey": without the kind segment
  std::string Path;              // "path": objects/<kind>/<domain>/<accountId>/<leaf>.json
  std::string Checksum;          // "checksum": of the object's canonical bytes
  RuntimeInstant PublishedAt{};  // "publishedAt", must be set

  friend bool operator==(const PublishedObjectRef&, const PublishedObjectRef&) = default;
};

}  // namespace sellbox::objectmodel
