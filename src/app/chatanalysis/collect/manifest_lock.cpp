// The lock file that gives one run at a time a parts manifest: created whole or not at all, refreshed by a
// heartbeat while held, released on destruction, and the refusal another run gets while it is held.
// A lock is stale only when its owner process is gone or it is over a day old; breaking one renames it away
// first and puts it back when it is not the content judged stale, so a fresh lock of another run survives.
#include "app/chatanalysis/collect/manifest_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "app/chatanalysis/shared/reasons.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/json_files.hpp"
#include "storedata/chat_values.hpp"
#include "jsonstrict/fields_detail.hpp"
#include "jsonstrict/fields_passfail.hpp"
#include "procspawn/detached.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using MlJSON = jsonstrict::Value;

constexpr std::string_view kManifestLockSchema = "chat_analysis_manifest_lock_v1";
constexpr std::int64_t kManifestLockStaleSeconds = 24 * 3600;
// Far below the staleness age, so a live run is never taken for stale.
constexpr std::chrono::minutes kManifestLockHeartbeat{10};

std::int64_t mlNowEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string mlFormatCST(std::int64_t epoch) {
  return ClockText(epoch);
}

// RFC 3339 with any offset to epoch seconds.
std::optional<std::int64_t> mlParseRFC3339(std::string_view s) {
  auto t = strutil::ParseRFC3339(s, /*lowerCaseAllowed=*/true);
  if (!t) return std::nullopt;
  return t->UnixSeconds;
}

std::optional<std::string> mlReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace mlf = jsonstrict::fields;

// The pid as any run wrote it: an integer, or text or a number read as one.
struct MlLoosePID : mlf::ValueCodec<std::optional<std::int64_t>> {
  template <class D>
  static mlf::Result<D> Read(const MlJSON& v, std::string_view /*key*/, std::optional<std::int64_t>& out) {
    auto pid = storedata::chatAnalysisInt64(v);
    out = pid ? std::optional<std::int64_t>(*pid) : std::nullopt;
    return {};
  }
};

// The lock file. Read back only to judge staleness, leniently: a member of
// another type (or that does not read) is as good as absent.
struct MlLockFile {
  std::optional<std::string> CreatedAt;
  std::string ManifestFile;
  std::optional<std::int64_t> PID;
  std::string Schema;
};

const auto& FieldsOf(std::type_identity<MlLockFile>) {
  using R = MlLockFile;
  static const auto table =
      mlf::Record<R>("manifest lock", mlf::Bytes::Frozen, mlf::Member("created_at", &R::CreatedAt),
                     mlf::Member("manifest_file", &R::ManifestFile), mlf::MemberWith<MlLoosePID>("pid", &R::PID),
                     mlf::Member("schema", &R::Schema));
  return table;
}

using MlLockReading = mlf::PassFail<mlf::Rules{.wrong_type_absent = true}>;

std::string mlLockContent(const std::string& manifestPath, std::int64_t epoch) {
  return encodeJSONFile(mlf::Encode(MlLockFile{mlFormatCST(epoch), manifestPath,
                                                           static_cast<std::int64_t>(::getpid()),
                                                           std::string(kManifestLockSchema)}));
}

errors::Error mlLockedError() {
  return errors::NewValidation(
      "manifest is locked by another all-pending run",
      {errors::WithReason(reasons::kManifestLocked),
       errors::WithHint("Poll the existing background job or retry after the current all-pending run finishes.")});
}

std::atomic<unsigned> mlBreakCounter{0};

// Creates the lock with its whole content or not at all: the content goes to
// a private file first and is hard-linked into place, which fails when a lock
// exists. A lock created empty and then written could be left torn by an exit
// between the two, and a torn lock only expires by age. False when another
// lock holds the name.
std::expected<bool, errors::Error> mlCreateWholeLock(const std::string& lockPath, std::string_view content) {
  const std::string tmp =
      fmt::format("{}.new-{}-{}", lockPath, static_cast<long>(::getpid()), mlBreakCounter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", tmp, errno));
  const bool wrote = pathutils::WriteAll(fd, content);
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    const int err = wrote ? errno : writeErrno;
    ::unlink(tmp.c_str());
    return std::unexpected(errors::FromErrno(wrote ? "close" : "write", lockPath, err));
  }
  const int linked = ::link(tmp.c_str(), lockPath.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked == EEXIST) return false;
  if (linked != 0) return std::unexpected(errors::FromErrno("open", lockPath, linked));
  return true;
}

// Breaks a stale lock without removing a fresh one that another run created
// meanwhile: the lock is renamed away first, and when what was moved is not
// the content judged stale it is put back (link refuses to overwrite).
void mlBreakStaleLock(const std::string& lockPath, const std::optional<std::string>& judged) {
  const std::string aside =
      fmt::format("{}.stale-{}-{}", lockPath, static_cast<long>(::getpid()), mlBreakCounter.fetch_add(1));
  if (::rename(lockPath.c_str(), aside.c_str()) != 0) return;  // gone already: retry creates
  const std::optional<std::string> moved = mlReadAll(aside);
  if (judged && moved != judged && !manifestLockIsStale(aside)) {
    (void)::link(aside.c_str(), lockPath.c_str());
  }
  ::unlink(aside.c_str());
}

}  // namespace

struct ManifestLock::State {
  std::string manifestPath;
  std::string lockPath;
  std::mutex mu;
  std::string written;  // the content we last wrote; tells our lock from another's
  bool held = false;
  std::condition_variable_any wake;
  std::jthread heartbeat;
};

namespace {

// Rewrites created_at through a temporary file and a rename, so the lock
// file never reads half-written. False once the file is no longer ours.
bool mlRefreshLock(ManifestLock::State& st) {
  std::lock_guard guard(st.mu);
  if (!st.held || mlReadAll(st.lockPath) != st.written) return false;
  const std::string content = mlLockContent(st.manifestPath, mlNowEpoch());
  // A failed beat leaves the old lock whole; still ours, the next beat retries.
  if (!pathutils::WriteFileAtomic(st.lockPath, content, {.mode = 0644, .applyUmask = true, .sync = false})) {
    return true;
  }
  st.written = content;
  return true;
}

}  // namespace

ManifestLock::ManifestLock() = default;
ManifestLock::~ManifestLock() { Release(); }
ManifestLock::ManifestLock(ManifestLock&&) noexcept = default;
ManifestLock& ManifestLock::operator=(ManifestLock&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ManifestLock::Held() const { return state_ && state_->held; }

bool ManifestLock::Refresh() { return state_ && mlRefreshLock(*state_); }

void ManifestLock::Release() {
  if (!state_) return;
  if (state_->heartbeat.joinable()) {
    state_->heartbeat.request_stop();
    state_->wake.notify_all();
    state_->heartbeat.join();
  }
  std::lock_guard guard(state_->mu);
  if (state_->held && mlReadAll(state_->lockPath) == state_->written) ::unlink(state_->lockPath.c_str());
  state_->held = false;
}

std::string nowCSTRFC3339() { return mlFormatCST(mlNowEpoch()); }

std::expected<ManifestLock, errors::Error> acquireManifestLock(
    std::string_view manifestPath) {
  const std::string manifest(manifestPath);
  const std::string lockPath = manifest + ".lock";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string content = mlLockContent(manifest, mlNowEpoch());
    auto created = mlCreateWholeLock(lockPath, content);
    if (!created) return std::unexpected(created.error());
    if (*created) {
      ManifestLock lock;
      lock.state_ = std::make_unique<ManifestLock::State>();
      ManifestLock::State* st = lock.state_.get();
      st->manifestPath = manifest;
      st->lockPath = lockPath;
      st->written = content;
      st->held = true;
      st->heartbeat = std::jthread([st](std::stop_token stop) {
        std::mutex waitMu;
        std::unique_lock waitLock(waitMu);
        while (!stop.stop_requested()) {
          st->wake.wait_for(waitLock, stop, kManifestLockHeartbeat, [] { return false; });
          if (stop.stop_requested() || !mlRefreshLock(*st)) break;
        }
      });
      return lock;
    }
    const std::optional<std::string> judged = mlReadAll(lockPath);
    if (!manifestLockIsStale(lockPath)) return std::unexpected(mlLockedError());
    mlBreakStaleLock(lockPath, judged);
  }
  return std::unexpected(mlLockedError());
}

bool manifestLockIsStale(std::string_view lockPath) {
  const std::string path(lockPath);
  const std::int64_t now = mlNowEpoch();
  if (const std::optional<std::string> text = mlReadAll(path)) {
    auto decoded = jsonstrict::DecodeFirst(*text);
    MlLockFile lock;
    if (decoded && decoded->is_object() && mlf::Decode<MlLockReading>(*decoded, lock)) {
      const std::optional<std::int64_t> created = lock.CreatedAt ? mlParseRFC3339(*lock.CreatedAt) : std::nullopt;
      if (created && now - *created > kManifestLockStaleSeconds) return true;
      if (lock.PID && *lock.PID > 0) {
        return !(*lock.PID == static_cast<std::int64_t>(::getpid()) || processAlive(*lock.PID));
      }
      if (created) return false;
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return true;
  return now - static_cast<std::int64_t>(st.st_mtime) > kManifestLockStaleSeconds;
}

bool processAlive(std::int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return procspawn::ProcessAlive(static_cast<int>(pid));
}

bool isManifestLocked(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s && s->Reason == reasons::kManifestLocked;
}

nlohmann::ordered_json manifestLockedPayload(const std::string& manifestPath, const errors::Error& err) {
  const errors::Structured* s = err.Find();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["status"] = "failed";
  payload["error_reason"] = reasons::kManifestLocked;
  payload["message"] = s ? s->Message : err.Text();
  payload["hint"] = s ? s->Hint : "";
  payload["manifest_file"] = manifestPath;
  payload["lock_file"] = manifestPath + ".lock";
  return payload;
}

errors::Error manifestLockedRefusal(const std::string& manifestPath, const errors::Error& err) {
  nlohmann::ordered_json payload = manifestLockedPayload(manifestPath, err);
  const std::string message = payload["message"].get<std::string>();
  std::string hint = payload["hint"].get<std::string>();
  if (hint.empty()) hint = "Retry once the run that holds the manifest has finished.";
  return errors::NewValidation(message, {errors::WithReason(reasons::kManifestLocked), errors::WithHint(std::move(hint)),
                                         errors::WithDetails(std::move(payload))});
}

StaticExitCode manifestLockedExit() {
  return {30, reasons::kManifestLocked,
          "Another run holds the manifest: nothing was done (error.details names the manifest and its lock file); "
          "run again once that run has finished"};
}

}  // namespace sellbox::app::chatanalysis
