// The shared vocabulary of the download runtime's records: status words, the
// runtime mode, the fixed table of error codes that may be written to disk
// with the rule that reduces any error to its persisted form, and the
// derivations every reader of a work item applies to it.
//
// All functions are pure and may be called from any thread; none changes
// its arguments.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jobruntime/reasons.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// --- statuses and modes ---

using RuntimeStatus = std::string;
inline constexpr std::string_view RuntimeStatusAccepted = "accepted";
inline constexpr std::string_view RuntimeStatusRunning = "running";
inline constexpr std::string_view RuntimeStatusReady = "ready";
inline constexpr std::string_view RuntimeStatusPartialReady = "partial_ready";
inline constexpr std::string_view RuntimeStatusFailed = "failed";
inline constexpr std::string_view RuntimeStatusBlocked = "blocked";
inline constexpr std::string_view RuntimeStatusStale = "stale";

// One of the seven values exactly; else "invalid runtime status %q".
[[nodiscard]] std::expected<void, errors::Error> ValidateRuntimeStatus(std::string_view status);
// "ready", "partial_ready" or "failed".
[[nodiscard]] bool isTerminalJobStatus(std::string_view status);

using RuntimeMode = std::string;
inline constexpr std::string_view RuntimeModeNewDefault = "new_default";

// Only "new_default"; else "invalid runtime mode %q".
[[nodiscard]] std::expected<void, errors::Error> ValidateRuntimeMode(std::string_view mode);

// --- persisted error codes ---

inline constexpr std::string_view kCodeJobFailed = "job_failed";
inline constexpr std::string_view kCodeRuntimeError = "runtime_error";
inline constexpr std::string_view kCodeObjectCommitFailed = "object_commit_failed";
inline constexpr std::string_view kCodeObjectChecksumMismatch = "object_checksum_mismatch";
inline constexpr std::string_view kCodeObjectCoverageMismatch = "object_coverage_mismatch";
inline constexpr std::string_view kCodeObjectIdentityMismatch = "object_identity_mismatch";
inline constexpr std::string_view kCodeObjectCanonicalizeFailed = "object_canonicalize_failed";
inline constexpr std::string_view kCodeObjectConversationSetMismatch = "object_conversation_set_mismatch";
inline constexpr std::string_view kCodeDependencyObjectMissing = "dependency_object_missing";
inline constexpr std::string_view kCodeDependencyObjectUnverified = "dependency_object_unverified";
inline constexpr std::string_view kCodeDependencyObjectReadFailed = "dependency_object_read_failed";

// Every code that may be written to disk. Files keep these texts: never
// rename or remove one.
inline constexpr std::array<std::string_view, 51> kPersistedRuntimeErrorCodes = {
    "job_failed",
    "worker_panic",
    "runtime_error",
    "adapter_failed",
    "source_required",
    "context_canceled",
    "source_retryable",
    "deadline_exceeded",
    "source_auth_failed",
    "stage_not_terminal",
    "worker_setup_failed",
    "worker_start_failed",
    "source_rate_limited",
    "unsafe_storage_path",
    "object_build_failed",
    "object_reuse_failed",
    "async_worker_exited",
    "async_worker_failed",
    "object_commit_failed",
    "checkpoint_unreadable",
    "stage_execution_failed",
    "work_item_not_terminal",
    "object_reuse_retry_read",
    reasons::kSourceContractInvalid,
    "invalid_runtime_contract",
    "invalid_storage_contract",
    "finalize_capture_changed",
    "published_object_invalid",
    "object_checksum_mismatch",
    "object_coverage_mismatch",
    "object_identity_mismatch",
    "request_binding_mismatch",
    "dependency_object_missing",
    "message_window_incomplete",
    "stage_ready_policy_failed",
    "object_canonicalize_failed",
    "failure_artifact_unreadable",
    "finalize_needs_full_refetch",
    "object_reuse_resolve_failed",
    "dependency_object_unverified",
    "source_transport_unavailable",
    "source_request_rejected",
    "dependency_generation_changed",
    "dependency_object_read_failed",
    "async_worker_deadline_exceeded",
    "source_resource_limit_exceeded",
    "object_conversation_set_mismatch",
    "conversation_pagination_incomplete",
    "finalize_succeeded_checkpoint_invalid",
    "finalize_succeeded_checkpoint_missing",
    "message_window_split_budget_exhausted",
};

// Exact comparison, no trimming.
[[nodiscard]] bool isPersistedRuntimeErrorCode(std::string_view code);

// The code with "_", "-" and "." read as spaces and runs of white space
// joined into one: "object_commit_failed" gives "object commit failed".
[[nodiscard]] std::string persistedRuntimeErrorMessage(std::string_view code);

// The form an error is stored in: the trimmed code when it is in the table,
// else the trimmed fallback when that is, else "runtime_error"; the code's
// stable message; the retryable flag unchanged. Absent stays absent. Never
// fails.
[[nodiscard]] std::optional<objectmodel::RuntimeError> SanitizeRuntimeErrorForPersistence(
    const std::optional<objectmodel::RuntimeError>& err, std::string_view fallbackCode);
[[nodiscard]] std::optional<objectmodel::RuntimeError> sanitizeRuntimeErrorForPersistence(
    const std::optional<objectmodel::RuntimeError>& err, std::string_view fallbackCode);

// Classifies why a Conversation object that a Message item depends on could
// not be obtained. No error, cancellation and deadline expiry come back
// unchanged; otherwise an error carrying the RuntimeError
// "dependency_object_unverified" (path safety, checksum, invalid object or
// contract; not retryable), "dependency_object_missing" (does not exist;
// retryable) or "dependency_object_read_failed" (anything else; retryable).
[[nodiscard]] errors::Error NormalizeDependencyObjectError(const errors::Error& err);

// --- work item derivations ---

// "commit identity mismatch": a committed object that names another object
// than its work item.
[[nodiscard]] const errors::Error& ErrCommitIdentityMismatch();

// The key text without its leading "<kind>/"; "%w: logicalKey has no
// object-kind prefix" (ErrInvalidDownloadRuntimeObject) when it has none
// or nothing follows it.
[[nodiscard]] std::expected<std::string, errors::Error> logicalKeyWithoutObjectKind(
    const objectcontract::LogicalKey& key);

struct WorkItemCoverage {
  objectcontract::LogicalKey Key;
  objectcontract::ObjectCoverage Coverage;  // the exact window the item names
};

// The item's full key and exact coverage. Failures wrap
// ErrInvalidDownloadRuntimePlan: "work item logicalKey: %v", "work item
// exact window: %v", "work item window does not match logicalKey".
[[nodiscard]] std::expected<WorkItemCoverage, errors::Error> workItemCoverage(const objectmodel::WorkItem& item);

// --- error wording ---

// `kind` worded "<kind>: <detail><cause>", matching both.
[[nodiscard]] errors::Error WrapKindWithCause(const errors::Error& kind, std::string_view detail,
                                              const errors::Error& cause);

// The first of a job's identity fields (analysisRequestId, downloadJobId,
// stageId) that is no path segment, as `kind` "<field>: <fault>"; none when
// all three are.
[[nodiscard]] errors::Error JobIdentitySegmentsError(const errors::Error& kind, std::string_view analysisRequestID,
                                                     std::string_view downloadJobID, std::string_view stageID);

}  // namespace sellbox::jobruntime
