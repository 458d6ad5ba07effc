// The launch state of a background chat download: the per-request current-launch pointer and each launch's state
// file, their strict codec and validation, the transition lock, and the evaluation of a launch's effective status.
// A launch only moves forward: accepted to running or failed, running to ready or failed; each transition runs under
// its lock, keeps the launch's fixed fields, and persists errors only in sanitised form.
#include "chatdownload/launch_state.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "jobruntime/job_manager.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectmodel/runtime_error_fields.hpp"
#include "jobruntime/runtime_contracts.hpp"
#include "errors/try.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::chatdownload {

namespace dr = jobruntime;
namespace om = objectmodel;
namespace oc = objectcontract;

namespace {

std::unexpected<errors::Error> lsFail(std::string text) { return std::unexpected(errors::New(std::move(text))); }

bool lsCanonicalText(std::string_view s) { return !s.empty() && !strutil::Untrimmed(s); }

std::optional<om::RuntimeError> lsSanitize(const std::optional<om::RuntimeError>& err) {
  return dr::SanitizeRuntimeErrorForPersistence(err, kAsyncWorkerFailedCode);
}

om::RuntimeError lsCodeError(std::string_view code) {
  return *dr::SanitizeRuntimeErrorForPersistence(om::RuntimeError{std::string(code), "", true}, code);
}

LaunchInstant lsZero() { return LaunchInstant{}; }

// Persisted instants carry no monotonic part and are UTC by construction;
// the optional ones are decoded as text first so absence stays visible.
std::expected<std::optional<LaunchInstant>, errors::Error> lsParseOptional(const std::optional<std::string>& text) {
  if (!text) return std::optional<LaunchInstant>{};
  SELLBOX_ASSIGN_OR_RETURN(LaunchInstant parsed, dr::ParseRecordInstant(*text));
  return std::optional<LaunchInstant>{parsed};
}

// The current-launch pointer as stored: its instant as record text.
struct LsCurrentFile {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string LaunchID;
  std::string UpdatedAt;
};

const auto& FieldsOf(std::type_identity<LsCurrentFile>) {
  namespace f = jsonstrict::fields;
  using R = LsCurrentFile;
  static const auto table = f::Record<R>("async current launch", f::Bytes::Frozen,
                                         f::Member("schemaVersion", &R::SchemaVersion),
                                         f::Member("analysisRequestId", &R::AnalysisRequestID),
                                         f::Member("launchId", &R::LaunchID), f::Member("updatedAt", &R::UpdatedAt));
  return table;
}

nlohmann::ordered_json lsCurrentToJSON(const CurrentLaunch& current) {
  return jsonstrict::fields::Encode(LsCurrentFile{current.SchemaVersion, current.AnalysisRequestID, current.LaunchID,
                                                  dr::FormatRecordInstant(current.UpdatedAt)});
}

// The launch state as stored: instants as record text, members of a phase
// not reached left out.
struct LsStateFile {
  std::string SchemaVersion;
  std::string AnalysisRequestID;
  std::string LaunchID;
  std::string Status;
  std::int64_t PID = 0;
  std::string Hostname;
  std::string CreatedAt;
  std::optional<std::string> StartedAt;
  std::optional<std::string> DeadlineAt;
  std::optional<std::string> FinishedAt;
  std::string UpdatedAt;
  std::optional<om::RuntimeError> Error;
};

const auto& FieldsOf(std::type_identity<LsStateFile>) {
  namespace f = jsonstrict::fields;
  using R = LsStateFile;
  static const auto table = f::Record<R>(
      "async launch state", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion),
      f::Member("analysisRequestId", &R::AnalysisRequestID), f::Member("launchId", &R::LaunchID),
      f::Member("status", &R::Status), f::Member("pid", &R::PID, f::Emit::OmitEmpty),
      f::Member("hostname", &R::Hostname, f::Emit::OmitEmpty), f::Member("createdAt", &R::CreatedAt),
      f::Member("startedAt", &R::StartedAt, f::Emit::OmitEmpty),
      f::Member("deadlineAt", &R::DeadlineAt, f::Emit::OmitEmpty),
      f::Member("finishedAt", &R::FinishedAt, f::Emit::OmitEmpty), f::Member("updatedAt", &R::UpdatedAt),
      f::Member("error", &R::Error, f::Emit::OmitEmpty));
  return table;
}

std::optional<std::string> lsFormatOptional(const std::optional<LaunchInstant>& instant) {
  if (!instant) return std::nullopt;
  return dr::FormatRecordInstant(*instant);
}

nlohmann::ordered_json lsStateToJSON(const LaunchState& state) {
  return jsonstrict::fields::Encode(LsStateFile{
      state.SchemaVersion, state.AnalysisRequestID, state.LaunchID, state.Status, state.PID, state.Hostname,
      dr::FormatRecordInstant(state.CreatedAt), lsFormatOptional(state.StartedAt), lsFormatOptional(state.DeadlineAt),
      lsFormatOptional(state.FinishedAt), dr::FormatRecordInstant(state.UpdatedAt), state.Error});
}

std::expected<LaunchState, errors::Error> lsReadStateFile(const dr::Storage& storage, const std::string& path) {
  LsStateFile file;
  SELLBOX_TRY(storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeStrictFields(data, file); }));
  LaunchState state;
  state.SchemaVersion = std::move(file.SchemaVersion);
  state.AnalysisRequestID = std::move(file.AnalysisRequestID);
  state.LaunchID = std::move(file.LaunchID);
  state.Status = std::move(file.Status);
  state.PID = file.PID;
  state.Hostname = std::move(file.Hostname);
  if (!file.CreatedAt.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(state.CreatedAt, dr::ParseRecordInstant(file.CreatedAt));
  }
  if (!file.UpdatedAt.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(state.UpdatedAt, dr::ParseRecordInstant(file.UpdatedAt));
  }
  SELLBOX_ASSIGN_OR_RETURN(state.StartedAt, lsParseOptional(file.StartedAt));
  SELLBOX_ASSIGN_OR_RETURN(state.DeadlineAt, lsParseOptional(file.DeadlineAt));
  SELLBOX_ASSIGN_OR_RETURN(state.FinishedAt, lsParseOptional(file.FinishedAt));
  state.Error = std::move(file.Error);
  return state;
}

bool lsBefore(const std::optional<LaunchInstant>& a, LaunchInstant b) { return a && *a < b; }

std::expected<void, errors::Error> lsValidateFailedFields(const LaunchState& state) {
  if (!state.FinishedAt || !state.Error) return lsFail("failed async launch terminal fields are required");
  if (state.PID < 0 || strutil::Untrimmed(state.Hostname)) {
    return lsFail("failed async launch process fields are invalid");
  }
  const bool beforeRun = state.PID == 0 && state.Hostname.empty() && !state.StartedAt;
  const bool afterRun = state.PID > 0 && lsCanonicalText(state.Hostname) && state.StartedAt.has_value();
  if (!beforeRun && !afterRun) return lsFail("failed async launch process fields are invalid");
  if (lsSanitize(state.Error) != state.Error) return lsFail("failed async launch error is not safe for persistence");
  return {};
}

std::expected<void, errors::Error> lsValidateStatusFields(const LaunchState& state) {
  const bool processFields = state.PID > 0 && lsCanonicalText(state.Hostname) && state.StartedAt.has_value();
  if (state.Status == kLaunchStatusAccepted) {
    if (state.PID != 0 || !state.Hostname.empty() || state.StartedAt || state.FinishedAt || state.Error) {
      return lsFail("accepted async launch contains running or terminal fields");
    }
    return {};
  }
  if (state.Status == kLaunchStatusRunning) {
    if (!processFields || state.FinishedAt || state.Error) return lsFail("running async launch fields are invalid");
    return {};
  }
  if (state.Status == kLaunchStatusReady) {
    if (!processFields || !state.FinishedAt || state.Error) return lsFail("ready async launch fields are invalid");
    return {};
  }
  if (state.Status == kLaunchStatusFailed) return lsValidateFailedFields(state);
  return lsFail("invalid async launch status " + strutil::Quote(state.Status));
}

std::string lsTransitionText(std::string_view from, std::string_view to) {
  return "invalid async launch transition " + strutil::Quote(from) + " -> " + strutil::Quote(to);
}

bool lsTerminal(std::string_view status) { return status == kLaunchStatusReady || status == kLaunchStatusFailed; }

bool lsAllowedTransition(std::string_view from, std::string_view to) {
  if (from == kLaunchStatusAccepted) return to == kLaunchStatusRunning || to == kLaunchStatusFailed;
  if (from == kLaunchStatusRunning) return to == kLaunchStatusReady || to == kLaunchStatusFailed;
  return false;
}

}  // namespace

std::string AsyncLaunchLockID(std::string_view analysisRequestID) {
  return "chat_analysis_async_" + strutil::SHA256Hex(strutil::TrimView(analysisRequestID));
}

std::string asyncLaunchTransitionLockID(std::string_view analysisRequestID, std::string_view launchID) {
  std::string material(strutil::TrimView(analysisRequestID));
  material.push_back('\0');
  material.append(strutil::TrimView(launchID));
  return "chat_analysis_async_transition_" + strutil::SHA256Hex(material);
}

LaunchState NewAcceptedLaunchState(std::string_view analysisRequestID, std::string_view launchID, LaunchInstant now) {
  LaunchState state;
  state.SchemaVersion = std::string(kLaunchStateSchemaVersion);
  state.AnalysisRequestID = strutil::Trim(analysisRequestID);
  state.LaunchID = strutil::Trim(launchID);
  state.Status = std::string(kLaunchStatusAccepted);
  state.CreatedAt = now;
  state.UpdatedAt = now;
  return state;
}

std::expected<void, errors::Error> validateCurrentLaunch(const CurrentLaunch& current) {
  if (current.SchemaVersion != kCurrentLaunchSchemaVersion) {
    return lsFail("unsupported async current launch schema " + strutil::Quote(current.SchemaVersion));
  }
  if (!lsCanonicalText(current.AnalysisRequestID)) return lsFail("async current launch analysisRequestId is invalid");
  if (!lsCanonicalText(current.LaunchID)) return lsFail("async current launch launchId is invalid");
  if (current.UpdatedAt == lsZero()) return lsFail("async current launch updatedAt is required");
  return {};
}

std::expected<void, errors::Error> validateLaunchState(const LaunchState& state) {
  if (state.SchemaVersion != kLaunchStateSchemaVersion) {
    return lsFail("unsupported async launch schema " + strutil::Quote(state.SchemaVersion));
  }
  if (!lsCanonicalText(state.AnalysisRequestID)) return lsFail("async launch analysisRequestId is invalid");
  if (!lsCanonicalText(state.LaunchID)) return lsFail("async launch launchId is invalid");
  if (state.CreatedAt == lsZero() || state.UpdatedAt == lsZero() || state.UpdatedAt < state.CreatedAt) {
    return lsFail("async launch timestamps are invalid");
  }
  if (lsBefore(state.DeadlineAt, state.CreatedAt)) return lsFail("async launch deadlineAt is invalid");
  SELLBOX_TRY(lsValidateStatusFields(state));
  if (state.StartedAt && (*state.StartedAt < state.CreatedAt || *state.StartedAt > state.UpdatedAt)) {
    return lsFail("async launch startedAt is invalid");
  }
  if (state.FinishedAt && (*state.FinishedAt < state.CreatedAt || *state.FinishedAt > state.UpdatedAt)) {
    return lsFail("async launch finishedAt is invalid");
  }
  if (state.FinishedAt && state.StartedAt && *state.FinishedAt < *state.StartedAt) {
    return lsFail("async launch finishedAt precedes startedAt");
  }
  return {};
}

bool sameLaunchImmutableFields(const LaunchState& stored, const LaunchState& next) {
  if (stored.CreatedAt != next.CreatedAt || stored.DeadlineAt != next.DeadlineAt) return false;
  if (stored.StartedAt) {
    return stored.PID == next.PID && stored.Hostname == next.Hostname && stored.StartedAt == next.StartedAt;
  }
  return true;
}

std::expected<std::string, errors::Error> currentLaunchPath(const dr::Storage& storage,
                                                            std::string_view analysisRequestID) {
  return storage.RunFilePath(kAsyncRunsDirName,
                             {strutil::Trim(analysisRequestID), std::string(kCurrentLaunchFileName)});
}

std::expected<std::string, errors::Error> launchStatePath(const dr::Storage& storage,
                                                          std::string_view analysisRequestID,
                                                          std::string_view launchID) {
  return storage.RunFilePath(kAsyncRunsDirName, {strutil::Trim(analysisRequestID), strutil::Trim(launchID),
                                                 std::string(kLaunchStateFileName)});
}

std::expected<void, errors::Error> WriteCurrentLaunch(const dr::Storage& storage, const CurrentLaunch& current) {
  SELLBOX_TRY(validateCurrentLaunch(current));
  SELLBOX_ASSIGN_OR_RETURN(std::string path, currentLaunchPath(storage, current.AnalysisRequestID));
  return storage.WriteJSON(path, lsCurrentToJSON(current));
}

std::expected<CurrentLaunch, errors::Error> ReadCurrentLaunch(const dr::Storage& storage,
                                                              std::string_view analysisRequestID) {
  const std::string id = strutil::Trim(analysisRequestID);
  SELLBOX_ASSIGN_OR_RETURN(std::string path, currentLaunchPath(storage, id));
  LsCurrentFile file;
  SELLBOX_TRY(storage.ReadJSONDecoded(path, [&](std::string_view data) { return oc::DecodeStrictFields(data, file); }));
  CurrentLaunch current{std::move(file.SchemaVersion), std::move(file.AnalysisRequestID), std::move(file.LaunchID), {}};
  if (!file.UpdatedAt.empty()) {
    SELLBOX_ASSIGN_OR_RETURN(current.UpdatedAt, dr::ParseRecordInstant(file.UpdatedAt));
  }
  SELLBOX_TRY(validateCurrentLaunch(current));
  if (current.AnalysisRequestID != id) return lsFail("async current launch analysisRequestId mismatch");
  return current;
}

std::expected<LaunchState, errors::Error> ReadLaunchState(const dr::Storage& storage,
                                                          std::string_view analysisRequestID,
                                                          std::string_view launchID) {
  const std::string request = strutil::Trim(analysisRequestID);
  const std::string launch = strutil::Trim(launchID);
  SELLBOX_ASSIGN_OR_RETURN(std::string path, launchStatePath(storage, request, launch));
  SELLBOX_ASSIGN_OR_RETURN(LaunchState state, lsReadStateFile(storage, path));
  SELLBOX_TRY(validateLaunchState(state));
  if (state.AnalysisRequestID != request || state.LaunchID != launch) {
    return lsFail("async launch state identity mismatch");
  }
  return state;
}

std::expected<void, errors::Error> WriteLaunchState(const dr::Storage& storage, const LaunchState& state) {
  SELLBOX_TRY(validateLaunchState(state));
  SELLBOX_ASSIGN_OR_RETURN(std::string path, launchStatePath(storage, state.AnalysisRequestID, state.LaunchID));
  auto storedRead = lsReadStateFile(storage, path);
  if (!storedRead) {
    if (errors::Is(storedRead.error(), errors::Condition::NotExist)) {
      if (state.Status != kLaunchStatusAccepted) return lsFail("async launch must begin in accepted state");
      return storage.WriteJSON(path, lsStateToJSON(state));
    }
    return std::unexpected(errors::Wrapf("read existing async launch state", storedRead.error()));
  }
  const LaunchState& stored = *storedRead;
  if (auto valid = validateLaunchState(stored); !valid) {
    return std::unexpected(errors::Wrapf("validate existing async launch state", valid.error()));
  }
  if (stored.AnalysisRequestID != state.AnalysisRequestID || stored.LaunchID != state.LaunchID) {
    return lsFail("async launch state identity mismatch");
  }
  if (stored.Status == kLaunchStatusRunning && state.Status == kLaunchStatusRunning && stored.PID == state.PID &&
      stored.CreatedAt == state.CreatedAt && stored.DeadlineAt == state.DeadlineAt) {
    return {};
  }
  if (!sameLaunchImmutableFields(stored, state)) return lsFail("async launch immutable fields changed");
  if (state.UpdatedAt < stored.UpdatedAt) return lsFail("async launch updatedAt moved backwards");
  if (lsTerminal(stored.Status) && stored.Status == state.Status) return {};
  if (lsAllowedTransition(stored.Status, state.Status)) return storage.WriteJSON(path, lsStateToJSON(state));
  return lsFail(lsTransitionText(stored.Status, state.Status));
}

std::expected<dr::LockHandle, errors::Error> acquireAsyncLaunchTransitionLock(const dr::Storage* storage,
                                                                             std::string_view analysisRequestID,
                                                                             std::string_view launchID) {
  if (storage == nullptr || storage->Root().empty()) return lsFail("async launch transition storage is required");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string name = asyncLaunchTransitionLockID(analysisRequestID, launchID);
  dr::LockOptions options;
  options.Owner = std::string(kAsyncTransitionLockOwner);
  options.RecoverOrphaned = true;
  const dr::LockManager locks = storage->Locks();
  for (;;) {
    auto handle = locks.Acquire(name, options);
    if (handle) return handle;
    const bool held = oc::HasErrorKind(handle.error(), dr::ErrDownloadRuntimeLockHeld());
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(errors::Wrapf("acquire async launch transition lock", handle.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<LaunchState, errors::Error> TransitionLaunchState(
    const dr::Storage* storage, std::string_view analysisRequestID, std::string_view launchID,
    std::string_view target, std::int64_t pid, std::string_view hostname,
    const std::optional<om::RuntimeError>& runtimeError, LaunchInstant now) {
  SELLBOX_ASSIGN_OR_RETURN(dr::LockHandle lock, acquireAsyncLaunchTransitionLock(storage, analysisRequestID, launchID));
  // Released on every way out; a release failure after a good write does
  // not undo the write, so it is not reported over the result.
  struct Releaser {
    dr::LockHandle handle;
    ~Releaser() { (void)handle.Release(); }
  } releaser{lock};

  SELLBOX_ASSIGN_OR_RETURN(LaunchState stored, ReadLaunchState(*storage, analysisRequestID, launchID));
  if (lsTerminal(stored.Status)) {
    if (stored.Status == target) return stored;
    return lsFail(lsTransitionText(stored.Status, target));
  }
  if (stored.Status == kLaunchStatusRunning && target == kLaunchStatusRunning) {
    if (stored.PID != pid) return lsFail("async launch running process identity changed");
    return stored;
  }
  LaunchState next = stored;
  if (target == kLaunchStatusReady) {
    next.Status = std::string(kLaunchStatusReady);
    next.FinishedAt = now;
    next.Error.reset();
  } else if (target == kLaunchStatusFailed) {
    next.Status = std::string(kLaunchStatusFailed);
    next.FinishedAt = now;
    next.Error = lsSanitize(runtimeError);
    if (!next.Error) next.Error = lsCodeError(kAsyncWorkerFailedCode);
  } else if (target == kLaunchStatusRunning) {
    next.Status = std::string(kLaunchStatusRunning);
    next.PID = pid;
    next.Hostname = strutil::Trim(hostname);
    next.StartedAt = now;
    next.Error.reset();
  } else {
    return lsFail("unsupported async launch transition target " + strutil::Quote(target));
  }
  next.UpdatedAt = now;
  SELLBOX_TRY(WriteLaunchState(*storage, next));
  return next;
}

std::expected<LaunchEvaluation, errors::Error> EvaluateLaunch(LaunchInstant now, std::string_view hostname,
                                                              const dr::ProcessLivenessFunc& liveness,
                                                              const LaunchState& state) {
  SELLBOX_TRY(validateLaunchState(state));
  if (now < state.CreatedAt || now < state.UpdatedAt) return lsFail("async launch timestamps are in the future");
  if (state.Status == kLaunchStatusAccepted) return LaunchEvaluation{std::string(kLaunchStatusAccepted), {}};
  if (state.Status == kLaunchStatusReady) return LaunchEvaluation{std::string(kLaunchStatusReady), {}};
  if (state.Status == kLaunchStatusFailed) {
    return LaunchEvaluation{std::string(kLaunchStatusFailed), om::cloneRuntimeError(state.Error)};
  }
  if (state.Status == kLaunchStatusRunning) {
    bool known = false;
    const std::string_view host = strutil::TrimView(hostname);
    if (!host.empty() && host == state.Hostname && liveness) {
      const dr::ProcessLivenessAnswer answer = liveness(state.PID);
      known = answer.known;
      if (answer.known && !answer.alive) {
        return LaunchEvaluation{std::string(kLaunchStatusFailed), lsCodeError(kAsyncWorkerExitedCode)};
      }
    }
    if (!known && state.DeadlineAt && now - *state.DeadlineAt > std::chrono::seconds(300)) {
      return LaunchEvaluation{std::string(kLaunchStatusFailed), lsCodeError(kAsyncWorkerDeadlineExceededCode)};
    }
    return LaunchEvaluation{std::string(kLaunchStatusRunning), {}};
  }
  return lsFail("unsupported async launch status " + strutil::Quote(state.Status));
}

std::string launchLocalHostname() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "";
  return strutil::Trim(buffer);
}

}  // namespace sellbox::chatdownload
