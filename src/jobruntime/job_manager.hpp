// The job manager of the download runtime: opens and closes one run of one
// stage job. `Start` checks the caller's workflow description, takes the job's
// exclusive lock, creates the job's directories, writes the job context once
// (later runs must present the same context) and a "running" job record;
// `Finish` writes the terminal status under a short job-record lock after
// checking that the session still owns the job.
//
// Files below the store root: staging/<job>/job_context.json (the immutable
// description of the job) and runs/<job>/job_record.json (the latest run).
//
// Thread safety: a JobManager keeps no mutable state and may be shared; a
// JobSession belongs to the task that started it. The free functions are
// pure unless they name a Storage.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "objectstore/lock.hpp"
#include "objectmodel/runtime_error.hpp"
#include "objectmodel/work_item.hpp"
#include "objectstore/storage.hpp"
#include "errors/error.hpp"
#include "jobruntime/store_names.hpp"

namespace sellbox::jobruntime {

// --- error kinds (test with objectcontract::HasErrorKind) ---

// "invalid download workflow spec"
[[nodiscard]] const errors::Error& ErrInvalidDownloadWorkflowSpec();
// "download runtime request digest mismatch": the data of another request.
[[nodiscard]] const errors::Error& ErrDownloadRuntimeRequestDigestMismatch();
// "download runtime account binding mismatch": the data of another account.
[[nodiscard]] const errors::Error& ErrDownloadRuntimeAccountBindingMismatch();

// --- contract texts ---

inline constexpr std::string_view kWorkflowSpecSchemaVersion = "download_workflow_spec_v1";
inline constexpr std::string_view kJobContextSchemaVersion = "download_job_context_v1";
inline constexpr std::string_view kJobRecordSchemaVersion = "download_job_record_v1";
inline constexpr std::string_view kJobContextFileName = "job_context.json";
inline constexpr std::string_view kJobRecordFileName = "job_record.json";
inline constexpr std::string_view kJobRecordLockSuffix = "__job_record";
inline constexpr std::string_view kJobRecordLockOwner = "job-record-update";

using objectmodel::RuntimeInstant;

// --- instants of the runtime's records ---

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped;
// the unset instant is written as "0001-01-01T00:00:00Z".
[[nodiscard]] std::string FormatRecordInstant(const RuntimeInstant& instant);
// RFC 3339 with any offset, converted to UTC; "0001-01-01T00:00:00Z" gives
// the unset instant. Failure: "parsing time %q as RFC 3339: invalid format".
[[nodiscard]] std::expected<RuntimeInstant, errors::Error> ParseRecordInstant(std::string_view text);

// --- records ---

// The seller account a request was made for.
struct AccountBinding {
  std::string BusinessZelID;       // "businessZelId", left out when empty
  std::string Provider;            // "provider", left out when empty; kept, never compared
  std::string ConnectorAccountID;  // "connectorAccountId", left out when empty
  bool HasZelID = false;           // "hasZelId": which id identifies the account

  friend bool operator==(const AccountBinding&, const AccountBinding&) = default;
};

// The caller's description of one job run: the input of Start.
struct WorkflowSpec {
  std::string SchemaVersion;      // "schemaVersion": kWorkflowSpecSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId": names the job's directories and lock
  std::string StageID;            // "stageId"
  std::string NormalizedRequest;  // "normalizedRequest": one raw JSON value
  std::string RequestDigest;      // "requestDigest": filled in when empty
  std::string RuntimeMode;        // "runtimeMode"
  std::string StorageRoot;        // "storageRoot"
  std::optional<jobruntime::AccountBinding> AccountBinding;  // "accountBinding", left out when absent
  std::string PolicyProfile;      // "policyProfile"
  RuntimeInstant CreatedAt{};     // "createdAt": replaced by Start

  friend bool operator==(const WorkflowSpec&, const WorkflowSpec&) = default;
};

// The immutable description of a job: staging/<job>/job_context.json.
struct JobContext {
  std::string SchemaVersion;      // "schemaVersion": kJobContextSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string StageID;            // "stageId"
  std::string NormalizedRequest;  // "normalizedRequest": compact raw JSON (indented in the file)
  std::string RequestDigest;      // "requestDigest"
  std::string RuntimeMode;        // "runtimeMode"
  std::string StorageRoot;        // "storageRoot": as the caller gave it
  std::optional<jobruntime::AccountBinding> AccountBinding;  // "accountBinding", left out when absent
  std::string PolicyProfile;      // "policyProfile"
  RuntimeInstant CreatedAt{};     // "createdAt"
  // Timing of the latest stage run, kept by the download pipeline.
  std::optional<RuntimeInstant> StartedAt;   // "startedAt", left out when absent
  std::optional<RuntimeInstant> FinishedAt;  // "finishedAt", left out when absent
  std::optional<double> WallMs;              // "wallMs", left out when absent

  friend bool operator==(const JobContext&, const JobContext&) = default;
};

// The status of the job's latest run: runs/<job>/job_record.json.
struct JobRecord {
  std::string SchemaVersion;      // "schemaVersion": kJobRecordSchemaVersion
  std::string AnalysisRequestID;  // "analysisRequestId"
  std::string DownloadJobID;      // "downloadJobId"
  std::string RunID;              // "runId", left out when empty
  std::string LaunchID;           // "launchId", left out when empty
  std::string Status;             // "status": "running", then one terminal status
  std::string RuntimeMode;        // "runtimeMode", left out when empty
  std::string RequestDigest;      // "requestDigest", left out when empty
  std::string ReadyManifestRef;   // "readyManifestRef", left out when empty
  std::optional<objectmodel::RuntimeError> Error;  // "error", left out when absent; "failed" only
  RuntimeInstant CreatedAt{};     // "createdAt", always written
  RuntimeInstant UpdatedAt{};     // "updatedAt": strictly increasing over the record's writes

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

// A copy whose error is a copy too.
[[nodiscard]] JobRecord cloneJobRecord(const JobRecord& record);

// An open run. Owns the job lock until Release.
struct JobSession {
  JobContext Context;
  JobRecord Record;                // as written by Start
  std::optional<LockHandle> Lock;  // the job lock

  // Releases a present lock; does nothing otherwise.
  [[nodiscard]] std::expected<void, errors::Error> Release() const;
};

// --- JSON forms (member order as in the field tables above) ---

[[nodiscard]] nlohmann::ordered_json AccountBindingToJSON(const AccountBinding& binding);
[[nodiscard]] nlohmann::ordered_json JobRecordToJSON(const JobRecord& record);
// The exact file bytes of a job context: control JSON with the request's
// tokens kept byte for byte (only re-indented).
[[nodiscard]] std::expected<std::string, errors::Error> MarshalJobContext(const JobContext& context);

// Reads a control file (lenient member matching; a missing file keeps the
// not-exist condition) into a record. A job context's request comes back
// compacted when it is one JSON value, else as the file holds it.
[[nodiscard]] std::expected<JobContext, errors::Error> ReadJobContextFile(const Storage& storage,
                                                                          const std::string& path);
[[nodiscard]] std::expected<JobRecord, errors::Error> ReadJobRecordFile(const Storage& storage,
                                                                        const std::string& path);
// staging/<job>/job_context.json and runs/<job>/job_record.json of a job.
[[nodiscard]] std::expected<JobContext, errors::Error> ReadJobContext(const Storage& storage, std::string_view jobID);
[[nodiscard]] std::expected<JobRecord, errors::Error> ReadJobRecord(const Storage& storage, std::string_view jobID);
// Replaces staging/<job>/job_context.json atomically (the download pipeline
// records the timing members this way; the job manager writes it once).
[[nodiscard]] std::expected<void, errors::Error> WriteJobContext(const Storage& storage, const JobContext& context);

// --- checks and derivations ---

struct CompactJSON {
  std::string Bytes;     // white space between tokens removed, tokens byte for byte
  std::string Checksum;  // ChecksumBytes(Bytes)
};

// Fails (ErrInvalidDownloadWorkflowSpec) with "normalizedRequest is
// required" for blank input and "normalizedRequest JSON: <parser error>"
// for anything but exactly one JSON value.
[[nodiscard]] std::expected<CompactJSON, errors::Error> compactJSONDigest(std::string_view raw);

// With hasZelId the business id must be non-blank; without it the
// connector id must be non-blank and the business id blank. Absent passes.
[[nodiscard]] std::expected<void, errors::Error> validateAccountBinding(const std::optional<AccountBinding>& binding);
// Both absent, or the same HasZelID and the identifying id equal (Provider
// is ignored).
[[nodiscard]] bool accountBindingEqual(const std::optional<AccountBinding>& a, const std::optional<AccountBinding>& b);

// The checked workflow with a compact request, its digest and CreatedAt = now.
[[nodiscard]] std::expected<WorkflowSpec, errors::Error> normalizeWorkflowSpec(std::string_view storeRoot,
                                                                              RuntimeInstant now,
                                                                              const WorkflowSpec& spec);

// --- the manager ---

using JobNowFunc = std::function<RuntimeInstant()>;
using JobLockReleaseFunc = std::function<std::expected<void, errors::Error>(const std::optional<LockHandle>&)>;

// Releases a present handle; nothing for an absent one.
[[nodiscard]] std::expected<void, errors::Error> releaseJobStartLock(const std::optional<LockHandle>& lock);

class JobManager {
 public:
  // A manager without storage: Start and Finish fail.
  JobManager() = default;

  // Replaces the clock when `now` is set; returns this manager.
  JobManager& WithNowFunc(JobNowFunc now);
  // Replaces the lock manager's process-liveness test for the job lock.
  JobManager& WithProcessLivenessFunc(ProcessLivenessFunc liveness);
  // Replaces how Start gives the job lock back after a failure (tests).
  JobManager& WithStartLockReleaseFunc(JobLockReleaseFunc release);

  // Opens a run: takes the job lock (never waits: a held lock fails with
  // ErrDownloadRuntimeLockHeld and nothing of the job changes), creates the
  // job's directories, reads or creates the job context and writes a
  // "running" record. A failure after the lock was taken gives the lock back.
  [[nodiscard]] std::expected<JobSession, errors::Error> Start(std::string_view runID, std::string_view launchID,
                                                               const LockOptions& lockOptions,
                                                               const WorkflowSpec& spec) const;

  // Writes the terminal status ("ready", "partial_ready" or "failed") after
  // checking that the session still owns the job and the record is its own.
  // A repeated Finish with the stored status returns the stored record
  // without writing; any other change of a terminal status is refused.
  [[nodiscard]] std::expected<JobRecord, errors::Error> Finish(
      const JobSession& session, std::string_view status, std::string_view readyManifestRef,
      const std::optional<objectmodel::RuntimeError>& err) const;

  [[nodiscard]] const std::optional<Storage>& storage() const { return storage_; }

 private:
  friend JobManager NewJobManager(Storage storage);

  [[nodiscard]] RuntimeInstant now() const;
  [[nodiscard]] LockManager jobLocks() const;
  [[nodiscard]] std::expected<LockHandle, errors::Error> acquireJobRecordLock(std::string_view jobID) const;
  [[nodiscard]] std::expected<void, errors::Error> ensureJobDirs(std::string_view jobID) const;
  [[nodiscard]] std::expected<JobContext, errors::Error> readOrCreateJobContext(const WorkflowSpec& spec) const;
  [[nodiscard]] std::expected<JobRecord, errors::Error> writeRunningJobRecord(std::string_view runID,
                                                                              std::string_view launchID,
                                                                              const WorkflowSpec& spec) const;
  [[nodiscard]] std::expected<JobSession, errors::Error> startLocked(std::string_view runID,
                                                                     std::string_view launchID,
                                                                     const WorkflowSpec& spec,
                                                                     const LockHandle& jobLock) const;
  [[nodiscard]] std::expected<JobRecord, errors::Error> finishLocked(
      const JobSession& session, std::string_view status, std::string_view readyManifestRef,
      const std::optional<objectmodel::RuntimeError>& err) const;

  std::optional<Storage> storage_;
  JobNowFunc now_;
  ProcessLivenessFunc processLiveness_;
  JobLockReleaseFunc releaseStartLock_;
};

// A manager on the control storage with the system clock and the default
// start-lock release.
[[nodiscard]] JobManager NewJobManager(Storage storage);

// The stored lock's metadata must still name this session's lock and job;
// failures wrap ErrDownloadRuntimeLockHeld.
[[nodiscard]] std::expected<void, errors::Error> validateSessionLock(const Storage& storage,
                                                                    const JobSession& session);
// The stored record must belong to the session's run.
[[nodiscard]] std::expected<void, errors::Error> validateJobRecordSessionIdentity(const JobRecord& stored,
                                                                                 const JobSession& session);

}  // namespace sellbox::jobruntime
