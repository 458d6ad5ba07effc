// The asynchronous form of `run`: records a launch of the request in the
// download store, starts the internal worker detached and answers with a
// poll handle at once.
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <filesystem>
#include <thread>

#include "app/chatanalysis/download/background_job.hpp"
#include "app/chatanalysis/download/download.hpp"
#include "app/chatanalysis/download/internal_worker.hpp"
#include "app/chatanalysis/download/worker_launch.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/launch_state.hpp"
#include "procspawn/spawn.hpp"
#include "strutil/strutil.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace fs = std::filesystem;
namespace dca = chatdownload;
namespace dr = jobruntime;
namespace om = objectmodel;
using DaClock = std::chrono::system_clock;

constexpr std::string_view kDaLockOwner = "chat-analysis-async-submit";
constexpr auto kDaLockWait = std::chrono::seconds(5);
constexpr auto kDaLockRetry = std::chrono::milliseconds(25);
constexpr std::int64_t kDaPollAfterMs = 10000;

dca::LaunchInstant daInstant(DaClock::time_point t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

errors::Error daWithNote(const errors::Error& err, std::string_view label, const errors::Error& note) {
  return errors::Wrap(fmt::format("{} ({}: {})", err.Text(), label, note.Text()), err);
}

void daWriteNote(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<std::string, errors::Error> daOwnExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(errors::New("resolve own executable: " + ec.message()));
  return exe.string();
}

std::expected<std::string, errors::Error> daHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return std::unexpected(errors::Wrapf("resolve async worker hostname", errors::FromErrno("gethostname", "", errno)));
  }
  std::string name = strutil::Trim(buf);
  if (name.empty()) return std::unexpected(errors::New("resolve async worker hostname: empty hostname"));
  return name;
}

// Removes what an unpublished launch left: its directory and, when nothing
// else of the request is left, the request directory.
errors::Error daRollback(const dr::Storage& storage, const std::string& id, const std::string& launchID,
                         const errors::Error& err) {
  if (auto removed = storage.RemoveAsyncLaunchSubtree(id, launchID); !removed) {
    return daWithNote(err, "rollback unpublished async launch", removed.error());
  }
  auto launches = storage.ListAsyncLaunchIDs(id);
  if (!launches || !launches->empty()) return err;
  auto pointer = dca::ReadCurrentLaunch(storage, id);
  if (pointer || !errors::Is(pointer.error(), errors::Condition::NotExist)) return err;
  if (auto removed = storage.RemoveAsyncRequestSubtree(id); !removed) {
    return daWithNote(err, "rollback empty async request", removed.error());
  }
  return err;
}

jsonstrict::Value daAcceptedReply(const std::string& id, const std::string& launchID, const std::string& storeRoot,
                                  const std::string& requestFile, const std::string& logFile, int pid) {
  jsonstrict::Value poll = jsonstrict::Value::array(
      {"sellbox", "workflow", "chat-analysis", "status", "--analysis-request-id", id, "--store-root", storeRoot,
       "--format", "json"});
  jsonstrict::Value reply = jsonstrict::Value::object();
  reply["status"] = "accepted";
  reply["analysisRequestId"] = id;
  reply["launchId"] = launchID;
  reply["runId"] = id;
  reply["runtimeMode"] = std::string(dca::kDefaultRuntimeMode);
  reply["storeRoot"] = storeRoot;
  reply["pollAfterMs"] = kDaPollAfterMs;
  reply["pollCommandArgs"] = poll;
  reply["requestFile"] = requestFile;
  reply["logFile"] = logFile;
  reply["pid"] = pid;
  return reply;
}

}  // namespace

// --- seams ------------------------------------------------------------------

AsyncLaunchOps defaultAsyncLaunchOps() {
  AsyncLaunchOps ops;
  ops.runTimeout = downloadRunTimeout;
  ops.prepare = prepareChatAnalysisRun;
  ops.executable = daOwnExecutable;
  ops.hostname = daHostname;
  return ops;
}

AsyncLaunchOps& asyncLaunchOpsRef() {
  static AsyncLaunchOps ops = defaultAsyncLaunchOps();
  return ops;
}

// --- mode, launch id and lock ----------------------------------------------------

std::expected<void, errors::Error> validateChatAnalysisDownloadRunMode(std::string_view mode) {
  const std::string m = strutil::Trim(mode);
  if (m.empty() || m == "blocking" || m == "async") return {};
  return std::unexpected(errors::NewValidation(
      "--mode must be \"blocking\" or \"async\"",
      {errors::WithReason(reasons::kInvalidParameterValue),
       errors::WithHint("Use --mode blocking to wait for completion, or --mode async to detach and poll with status.")}));
}

std::expected<std::string, errors::Error> newChatAnalysisAsyncLaunchID(DaClock::time_point now, int pid) {
  const auto hex = strutil::RandomHex(8);
  if (!hex) return std::unexpected(errors::FromErrno("getrandom", "", hex.error()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}_{}", ms, pid, *hex);
}

std::expected<dr::LockHandle, errors::Error> acquireChatAnalysisAsyncLaunchLock(const ctx::Context& context,
                                                                               const dr::Storage& storage,
                                                                               std::string_view analysisRequestID) {
  dr::LockOptions options;
  options.Owner = std::string(kDaLockOwner);
  options.RecoverOrphaned = true;
  const std::string name = dca::AsyncLaunchLockID(analysisRequestID);
  const dr::LockManager locks = storage.Locks();
  const auto deadline = std::chrono::steady_clock::now() + kDaLockWait;
  for (;;) {
    auto held = locks.Acquire(name, options);
    if (held) return held;
    if (!objectcontract::HasErrorKind(held.error(), dr::ErrDownloadRuntimeLockHeld())) return held;
    if (context.StopToken().stop_requested()) {
      return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
    }
    if (std::chrono::steady_clock::now() >= deadline) return held;
    std::this_thread::sleep_for(kDaLockRetry);
  }
}

// --- the launch ------------------------------------------------------------------

std::expected<jsonstrict::Value, errors::Error> startChatAnalysisDownloadAsync(
    cobracmd::Command& cmd, const DownloadRunOptions& options) {
  const AsyncLaunchOps& ops = asyncLaunchOpsRef();
  if (auto limit = ops.runTimeout(options.MaxRunSeconds); !limit) return std::unexpected(limit.error());
  const ctx::Context context = cli::CommandContext();
  auto prepared = ops.prepare(context, daInstant(DaClock::now()), options);
  if (!prepared) return std::unexpected(prepared.error());
  const std::string id = strutil::Trim(prepared->Request.AnalysisRequestID);
  if (id.empty()) {
    return std::unexpected(errors::NewValidation("analysisRequestId is required for async runs",
                                                 {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  auto launchID = newChatAnalysisAsyncLaunchID(DaClock::now(), static_cast<int>(::getpid()));
  if (!launchID) return std::unexpected(errors::Wrapf("generate async launch id", launchID.error()));
  auto host = ops.hostname();
  if (!host) return std::unexpected(host.error());
  auto opened = dr::OpenRuntimeStorage(prepared->StoreRoot, objectcontract::DefaultResourceLimits());
  if (!opened) return std::unexpected(errors::Wrapf("prepare async runtime storage", opened.error()));
  const dr::RuntimeStorage store = std::move(*opened);
  const dr::Storage& storage = store.Control;

  std::optional<dr::LockHandle> lock;
  bool rollbackArmed = false;  // the launch directory may exist, no accepted state yet
  bool accepted = false;
  bool startFailureRecorded = false;

  auto body = [&]() -> std::expected<jsonstrict::Value, errors::Error> {
    auto held = acquireChatAnalysisAsyncLaunchLock(context, storage, id);
    if (!held) return std::unexpected(errors::Wrapf("acquire async launch lock", held.error()));
    lock = *held;

    auto launchDir = storage.RunFilePath(dca::kAsyncRunsDirName, {id, *launchID});
    if (!launchDir) return std::unexpected(launchDir.error());
    rollbackArmed = true;
    if (auto made = storage.EnsureDir(*launchDir); !made) return std::unexpected(made.error());
    auto requestFile = storage.RunFilePath(dca::kAsyncRunsDirName, {id, *launchID, "request.json"});
    if (!requestFile) return std::unexpected(requestFile.error());
    if (auto written = storage.WriteJSON(*requestFile, downloadRequestJSON(prepared->Request)); !written) {
      return std::unexpected(written.error());
    }
    const DaClock::time_point acceptedAt = DaClock::now();
    dca::LaunchState state = dca::NewAcceptedLaunchState(id, *launchID, daInstant(acceptedAt));
    auto limit = ops.runTimeout(options.MaxRunSeconds);
    if (!limit) return std::unexpected(limit.error());
    if (limit->count() > 0) state.DeadlineAt = daInstant(acceptedAt) + *limit;
    if (auto written = dca::WriteLaunchState(storage, state); !written) {
      return std::unexpected(errors::Wrapf("write accepted async launch state", written.error()));
    }
    accepted = true;
    rollbackArmed = false;

    auto logFile = storage.RunFilePath(dca::kAsyncRunsDirName, {id, *launchID, "child.log"});
    if (!logFile) return std::unexpected(logFile.error());
    auto exe = ops.executable();
    if (!exe) return std::unexpected(exe.error());
    const std::string requestRef = "runs/" + std::string(dca::kAsyncRunsDirName) + "/" + id + "/" + *launchID + "/request.json";
    auto specPath = storage.RunFilePath(dca::kAsyncRunsDirName, {id, *launchID, "worker-spec"});
    if (!specPath) return std::unexpected(specPath.error());

    const WorkerRuntimeV1 runtime = workerRuntimeFromCommand(&cmd);
    DownloadWorkerRequestV1 request;
    request.AnalysisRequestID = id;
    request.LaunchID = *launchID;
    request.RuntimeRequestRef = requestRef;
    request.StoreRoot = prepared->StoreRoot;
    request.StorageScope = prepared->Binding ? "tarvo-session" : "";
    request.MaxRunSeconds = options.MaxRunSeconds;
    if (auto written = writeWorkerSpecV1(*specPath, kWorkerSpecSchema,
                                                     kWorkerKindDownload, runtime.Backend,
                                                     runtime.TimeoutSeconds, runtime.Debug, &request, nullptr, "", "");
        !written) {
      return std::unexpected(written.error());
    }
    if (auto published = dca::WriteCurrentLaunch(
            storage, dca::CurrentLaunch{std::string(dca::kCurrentLaunchSchemaVersion), id, *launchID, state.CreatedAt});
        !published) {
      return std::unexpected(errors::Wrapf("publish async current launch", published.error()));
    }
    auto released = lock->Release();
    lock.reset();
    if (!released) return std::unexpected(errors::Wrapf("release async launch lock", released.error()));

    auto logFd = storage.OpenAppendFile(*logFile);
    if (!logFd) return std::unexpected(logFd.error());
    const std::string kind(kWorkerKindDownload);
    logWorkerLaunch(logFd->Get(), kind, "v1", "selected", 0, nullptr);
    std::error_code ec;
    const std::string absSpec = fs::absolute(*specPath, ec).lexically_normal().string();
    auto pid = startDetachedOp()(*exe, {"__internal-worker", "--spec", ec ? *specPath : absSpec},
                                             procspawn::CurrentEnvironment(), logFd->Get());
    const errors::Error startErr = pid ? errors::Error{} : pid.error();
    logWorkerLaunch(logFd->Get(), kind, "v1", "finished", pid ? *pid : 0, pid ? nullptr : &startErr);

    if (!pid) {
      auto recorded = dca::TransitionLaunchState(&storage, id, *launchID, dca::kLaunchStatusFailed, 0, "",
                                                 om::RuntimeError{"worker_start_failed", "", true},
                                                 daInstant(DaClock::now()));
      if (recorded) {
        startFailureRecorded = true;
        return std::unexpected(startErr);
      }
      return std::unexpected(errors::Wrap(
          fmt::format("start async worker: {} (record failure: {})", startErr.Text(), recorded.error().Text()), startErr));
    }
    if (*pid <= 0) return std::unexpected(errors::New(fmt::format("detached async worker returned invalid pid {}", *pid)));
    auto running = dca::TransitionLaunchState(&storage, id, *launchID, dca::kLaunchStatusRunning, *pid, *host,
                                              std::nullopt, daInstant(DaClock::now()));
    if (!running) {
      // The child may have recorded itself, or even finished, first.
      auto current = dca::ReadLaunchState(storage, id, *launchID);
      const bool settled =
          current && ((current->Status == dca::kLaunchStatusRunning && current->PID == *pid &&
                       !strutil::Trim(current->Hostname).empty()) ||
                      current->Status == dca::kLaunchStatusReady || current->Status == dca::kLaunchStatusFailed);
      if (!settled) return std::unexpected(errors::Wrapf("record parent async launch running state", running.error()));
      daWriteNote(logFd->Get(), "record parent async launch running state: " + running.error().Text() + "\n");
    }
    (void)logFd->Close();
    return daAcceptedReply(id, *launchID, prepared->StoreRoot, *requestFile, *logFile, *pid);
  };

  auto result = body();
  if (!result) {
    errors::Error err = result.error();
    if (accepted && !startFailureRecorded) {
      auto marked = dca::TransitionLaunchState(&storage, id, *launchID, dca::kLaunchStatusFailed, 0, "",
                                               om::RuntimeError{"worker_setup_failed", "", true},
                                               daInstant(DaClock::now()));
      if (!marked) err = daWithNote(err, "record async setup failure", marked.error());
    }
    if (rollbackArmed) err = daRollback(storage, id, *launchID, err);
    result = std::unexpected(err);
  }
  if (lock) (void)lock->Release();
  (void)store.Close();
  return result;
}

}  // namespace sellbox::app::chatanalysis
