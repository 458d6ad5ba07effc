// The checks a stage job applies to its work records before trusting them
// (job context, stage plan, work item, checkpoint, failure record, object
// reference), the JSON forms of those records, and the worker's small file
// operations on them below staging/<job>/.
//
// A record that fails a check is never repaired: the caller stops with the
// error. Failures wrap ErrInvalidDownloadRuntimePlan (records, reads of
// these files) or ErrInvalidDownloadRuntimeObject (object references,
// logical-key text) unless stated otherwise; a check stops at its first
// failing rule and writes nothing.
//
// Thread safety: the checks hold no state; the file operations touch only
// one item's files (plus two shared directories created idempotently), and
// every write is an atomic replacement.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jobruntime/job_manager.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectmodel/work_items_extra.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"


namespace sellbox::jobruntime {

// --- file names below staging/<job>/ ---

inline constexpr std::string_view kWorkItemsDirName = "work_items";
inline constexpr std::string_view kCheckpointsDirName = "checkpoints";
inline constexpr std::string_view kFailuresDirName = "failures";
inline constexpr std::string_view kPlanDirName = "plan";
inline constexpr std::string_view kStagePlanFileName = "stage_plan.json";

// --- JSON forms (member order as the records declare; instants as
// FormatRecordInstant) and their strict readers ---

[[nodiscard]] nlohmann::ordered_json WorkItemToJSON(const objectmodel::WorkItem& item);
[[nodiscard]] nlohmann::ordered_json WorkItemRefToJSON(const objectmodel::WorkItemRef& ref);
[[nodiscard]] nlohmann::ordered_json StagePlanToJSON(const objectmodel::StagePlan& plan);
[[nodiscard]] nlohmann::ordered_json PublishedObjectRefToJSON(const objectmodel::PublishedObjectRef& ref);
[[nodiscard]] nlohmann::ordered_json WorkCheckpointToJSON(const objectmodel::WorkCheckpoint& checkpoint);
[[nodiscard]] nlohmann::ordered_json WorkFailureToJSON(const objectmodel::WorkFailure& failure);

// Each record read strictly from its control file (member names in any
// ASCII case, unknown members refused, a null member left unset), with no
// check of its values. A missing file keeps the not-exist condition; faults
// read "decode runtime JSON <path>: ...".
[[nodiscard]] std::expected<objectmodel::WorkItem, errors::Error> readWorkItemFile(const Storage& storage,
                                                                                  const std::string& path);
[[nodiscard]] std::expected<objectmodel::StagePlan, errors::Error> readStagePlanFile(const Storage& storage,
                                                                                    const std::string& path);
[[nodiscard]] std::expected<objectmodel::WorkCheckpoint, errors::Error> readWorkCheckpointFile(
    const Storage& storage, const std::string& path);
[[nodiscard]] std::expected<objectmodel::WorkFailure, errors::Error> readWorkFailureFile(const Storage& storage,
                                                                                        const std::string& path);

// --- derivations ---

// Copies the item's identity fields; path = "work_items/<workItemId>.json".
[[nodiscard]] objectmodel::WorkItemRef workItemRefFromWorkItem(const objectmodel::WorkItem& item);
// Whether the two agree in every field but CreatedAt (compact JSON bytes).
[[nodiscard]] bool sameWorkItemFixedContract(const objectmodel::WorkItem& a, const objectmodel::WorkItem& b);

// --- checks ---

// The job context against the store root in use (trimmed, then cleaned).
// The digest failure wraps ErrDownloadRuntimeRequestDigestMismatch instead.
[[nodiscard]] std::expected<void, errors::Error> validateJobContextForPlanning(std::string_view storeRoot,
                                                                              const JobContext& context);
// The context, then the plan: schema, identity, status and count, no id twice.
[[nodiscard]] std::expected<void, errors::Error> validateWorkerInputs(std::string_view storeRoot,
                                                                     const JobContext& context,
                                                                     const objectmodel::StagePlan& plan);
// The persisted item against the job and the plan's ref: identity, ref,
// coverage, key-derived identity and the kind's execution type/dependency.
[[nodiscard]] std::expected<void, errors::Error> validateWorkItemForExecution(const JobContext& context,
                                                                             const objectmodel::WorkItemRef& expected,
                                                                             const objectmodel::WorkItem& item);
// Present, a registered code (exact), its stable message (at most 1,024
// bytes). These three errors wrap nothing.
[[nodiscard]] std::expected<void, errors::Error> validatePersistedRuntimeError(
    const std::optional<objectmodel::RuntimeError>& err);
[[nodiscard]] std::expected<void, errors::Error> validateWorkCheckpointForJob(
    std::string_view expectedWorkItemID, const objectmodel::WorkCheckpoint& checkpoint, const JobContext& context);
[[nodiscard]] std::expected<void, errors::Error> validateWorkFailureForJob(const objectmodel::WorkFailure& failure,
                                                                          std::string_view expectedWorkItemID,
                                                                          const JobContext& context);
// The canonical object path of its key, a canonical sha256 checksum and a
// set publishedAt (ErrInvalidDownloadRuntimeObject).
[[nodiscard]] std::expected<void, errors::Error> validateCanonicalPublishedObjectRef(
    const objectmodel::PublishedObjectRef& ref);
// Canonical, and naming the item's object and the committed candidate's
// key; an identity difference wraps ErrInvalidDownloadRuntimeObject and
// ErrCommitIdentityMismatch.
[[nodiscard]] std::expected<void, errors::Error> validateCommittedObjectRef(
    const objectmodel::PublishedObjectRef& ref, const objectmodel::WorkItem& item,
    const objectcontract::LogicalKey& candidateKey);

// --- the worker's file operations ---

// Creates staging/<job>/checkpoints and staging/<job>/failures (0700).
[[nodiscard]] std::expected<void, errors::Error> ensureWorkerDirs(const Storage& storage, std::string_view jobID);
// Reads work_items/<id>.json strictly and checks it; any read failure, a
// missing file included, is "persisted WorkItem: %v".
[[nodiscard]] std::expected<objectmodel::WorkItem, errors::Error> readWorkItem(const Storage& storage,
                                                                              const JobContext& context,
                                                                              const objectmodel::WorkItemRef& ref);
// The item's checked checkpoint; nullopt (no error) when it has none.
[[nodiscard]] std::expected<std::optional<objectmodel::WorkCheckpoint>, errors::Error> readPreviousCheckpoint(
    const Storage& storage, std::string_view workItemID, const JobContext& context);
// Deletes failures/<id>.json; a missing file is success.
[[nodiscard]] std::expected<void, errors::Error> removeFailureArtifact(const Storage& storage, std::string_view jobID,
                                                                       std::string_view workItemID);
// Atomically replaces checkpoints/<its workItemId>.json of its job.
[[nodiscard]] std::expected<void, errors::Error> writeCheckpoint(const Storage& storage,
                                                                 const objectmodel::WorkCheckpoint& checkpoint);

}  // namespace sellbox::jobruntime
