// Named exclusive locks: the plain manager that links <dir>/<name>.lock into place under a per-name guard, the
// metadata kept in each lock file, the liveness test of its holder, and the handle that releases it.
// A plain lock is broken only when a `LockOptions` rule says its holder is gone (a holder on another host is
// never judged); durable managers hand acquire and release over to the key-file-lock path.
#include "objectstore/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>
#include <random>

#include "objectstore/durable_root.hpp"
#include "objectstore/lock_internal.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/logicalkey.hpp"
#include "objectcontract/strict_fields.hpp"
#include "objectstore/storage.hpp"
#include "objectstore/lease_dir.hpp"
#include "objectstore/storage_paths.hpp"
#include "pathutils/pathutils.hpp"
#include "procspawn/detached.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::objectstore {
namespace {

namespace si = storage_internal;
using objectcontract::WrapErrorKind;

constexpr std::chrono::seconds kLockOrphanUnreadableAge{30};
constexpr std::int64_t kLockReadLimit = 4 * 1024 * 1024;

// --- instants ---------------------------------------------------------------

std::string lockFormatInstant(const LockInstant& instant) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(instant);
  return objectcontract::FormatRFC3339UTC(secs.time_since_epoch().count(),
                                          static_cast<std::int32_t>((instant - secs).count()));
}

// RFC 3339 with any offset; the instant saturates at the representable range
// so that an ancient or far-future stamp still ages sensibly. `zero` tells
// the all-zero instant 0001-01-01T00:00:00Z, which stands for "not set".
std::expected<LockInstant, errors::Error> lockParseInstant(std::string_view text, bool& zero) {
  using namespace std::chrono;
  auto parsed = objectcontract::ParseRFC3339Instant(text);
  if (!parsed) {
    return std::unexpected(errors::New("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format"));
  }
  const std::int64_t secs = parsed->UnixSeconds;
  const std::int64_t nanos = parsed->Nanos;
  zero = secs == static_cast<std::int64_t>(sys_days{year{1} / 1 / 1}.time_since_epoch().count()) * 86400 && nanos == 0;
  const __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  const __int128 lo = std::numeric_limits<std::int64_t>::min();
  const __int128 hi = std::numeric_limits<std::int64_t>::max();
  const std::int64_t clamped = static_cast<std::int64_t>(total < lo ? lo : (total > hi ? hi : total));
  return LockInstant{nanoseconds{clamped}};
}

// now - then, saturating.
std::chrono::nanoseconds lockAge(const LockInstant& now, const LockInstant& then) {
  const __int128 diff = static_cast<__int128>(now.time_since_epoch().count()) - then.time_since_epoch().count();
  const __int128 lo = std::numeric_limits<std::int64_t>::min();
  const __int128 hi = std::numeric_limits<std::int64_t>::max();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(diff < lo ? lo : (diff > hi ? hi : diff))};
}

LockInstant lockSystemNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(LockClock::now()); }

// --- guard ------------------------------------------------------------------

// Serialises every attempt and release of one plain lock name across
// processes and across tasks of this process (each opens its own handle, and
// the byte lock belongs to the open file).
class LockPathGuard {
 public:
  static std::expected<LockPathGuard, errors::Error> acquire(const std::string& lockPath) {
    const std::string guardPath = lockPath + ".guard";
    pathutils::UniqueFd fd(::open(guardPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      return std::unexpected(errors::Wrapf("open lock path guard", errors::FromErrno("open", guardPath, errno)));
    }
    if (errors::Error err = lockFileByte0(fd.Get())) {
      return std::unexpected(errors::Wrapf("acquire lock path guard", err));
    }
    return LockPathGuard(std::move(fd));
  }

  LockPathGuard(LockPathGuard&&) noexcept = default;
  LockPathGuard& operator=(LockPathGuard&&) noexcept = default;
  ~LockPathGuard() { (void)release(); }

  // Unlocks and closes; both failures joined.
  [[nodiscard]] errors::Error release() {
    if (!fd_.Valid()) return {};
    std::vector<errors::Error> errs;
    if (errors::Error err = unlockFileByte0(fd_.Get())) errs.push_back(err);
    if (errors::Error err = fd_.Close()) errs.push_back(err);
    if (errs.empty()) return {};
    if (errs.size() == 1) return errs.front();
    return errors::Join(errs);
  }

 private:
  explicit LockPathGuard(pathutils::UniqueFd fd) : fd_(std::move(fd)) {}
  pathutils::UniqueFd fd_;
};

errors::Error lockJoinErrors(const errors::Error& first, const errors::Error& second) {
  if (!first) return second;
  if (!second) return first;
  return errors::Join({first, second});
}

std::expected<void, errors::Error> lockResult(const errors::Error& err) {
  if (err) return std::unexpected(err);
  return {};
}

// --- plain files ------------------------------------------------------------

struct LockFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const LockFileIdentity&, const LockFileIdentity&) = default;
};

struct LockFileStat {
  LockFileIdentity identity;
  LockInstant modTime{};
};

std::optional<LockFileStat> lockStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  LockFileStat out;
  out.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  out.modTime = LockInstant{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
  return out;
}

// The whole lock file; the error keeps the system's condition.
std::expected<std::string, errors::Error> lockReadFile(const std::string& path) {
  pathutils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(errors::FromErrno("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errors::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A lock file is a few hundred bytes; a huge one is not ours.
    if (static_cast<std::int64_t>(out.size()) > kLockReadLimit) {
      return std::unexpected(errors::New("lock file " + path + " exceeds size limit"));
    }
  }
  return out;
}

std::string lockRandomDecimal() {
  std::uint32_t bits = 0;
  if (!strutil::RandomBytes(&bits, sizeof bits)) {
    // Uniqueness only: the aside name is still created exclusively.
    static std::atomic<std::uint32_t> counter{0};
    bits = static_cast<std::uint32_t>(::getpid()) * 2654435761U + counter.fetch_add(1);
  }
  return std::to_string(bits);
}

// A started-at reading may lie up to a second early (the boot time is kept
// in whole seconds), and the wall clock may have been stepped since the lock
// was written: only a start clearly after the lock's creation means reuse.
constexpr std::chrono::seconds kLockPidReuseMargin{2};

enum class LockHolder { Alive, Dead, Undetermined };

// The holder of a readable lock created at `createdAt`, as this host can
// judge it. A holder on another host is left alone: its liveness is not ours
// to test.
LockHolder lockJudgeHolder(const LockMetadata& meta, const LockInstant& createdAt,
                           const ProcessLivenessFunc& liveness) {
  if (meta.PID <= 0 || strutil::TrimSpace(meta.Hostname).empty()) return LockHolder::Undetermined;
  const std::string local = lock_internal::localHostname();
  if (local.empty()) return LockHolder::Undetermined;
  if (local != meta.Hostname) return LockHolder::Alive;
  switch (JudgeLeaseOwner(meta.PID, createdAt, liveness)) {
    case LeaseOwner::Alive:
      return LockHolder::Alive;
    case LeaseOwner::Gone:
      return LockHolder::Dead;
    case LeaseOwner::Unknown:
      break;
  }
  return LockHolder::Undetermined;
}

}  // namespace

LeaseOwner JudgeLeaseOwner(std::int64_t pid, const LockInstant& createdAt, const ProcessLivenessFunc& liveness) {
  if (pid <= 0) return LeaseOwner::Unknown;
  const ProcessLivenessAnswer answer = liveness ? liveness(pid) : ProcessLiveness(pid);
  if (!answer.known) return LeaseOwner::Unknown;
  if (!answer.alive) return LeaseOwner::Gone;
  if (answer.startedAt && lockAge(*answer.startedAt, createdAt) > kLockPidReuseMargin) return LeaseOwner::Gone;
  return LeaseOwner::Alive;
}

// --- metadata ---------------------------------------------------------------

namespace {

// The metadata as its file holds it: the instant as RFC 3339 text.
struct LockFileRecord {
  std::string SchemaVersion;
  std::string LockID;
  std::string DownloadJobID;
  std::string Owner;
  std::string Hostname;
  std::int64_t PID = 0;
  std::optional<std::string> CreatedAt;
};

const auto& FieldsOf(std::type_identity<LockFileRecord>) {
  namespace f = jsonstrict::fields;
  using R = LockFileRecord;
  static const auto table = f::Record<R>(
      "lock metadata", f::Bytes::Frozen, f::Member("schemaVersion", &R::SchemaVersion), f::Member("lockId", &R::LockID),
      f::Member("downloadJobId", &R::DownloadJobID), f::Member("owner", &R::Owner),
      f::Member("hostname", &R::Hostname, f::Emit::OmitEmpty), f::Member("pid", &R::PID),
      f::Member("createdAt", &R::CreatedAt));
  return table;
}

}  // namespace

std::expected<std::string, errors::Error> MarshalLockMetadata(const LockMetadata& metadata) {
  const LockFileRecord file{metadata.SchemaVersion, metadata.LockID, metadata.DownloadJobID, metadata.Owner,
                            metadata.Hostname,      metadata.PID,    lockFormatInstant(metadata.CreatedAt)};
  return MarshalPersistedJSON(jsonstrict::fields::Encode(file));
}

std::expected<LockMetadata, errors::Error> DecodeLockMetadata(std::string_view bytes, bool* createdAtSet) {
  LockFileRecord file;
  if (auto decoded = objectcontract::DecodeLenientFields(bytes, file); !decoded) return std::unexpected(decoded.error());
  LockMetadata meta{std::move(file.SchemaVersion), std::move(file.LockID), std::move(file.DownloadJobID),
                    std::move(file.Owner),         std::move(file.Hostname), file.PID, {}};
  bool set = false;
  if (file.CreatedAt) {
    bool zero = false;
    auto instant = lockParseInstant(*file.CreatedAt, zero);
    if (!instant) return std::unexpected(instant.error());
    meta.CreatedAt = *instant;
    set = !zero;
  }
  if (createdAtSet != nullptr) *createdAtSet = set;
  return meta;
}

// --- liveness ---------------------------------------------------------------

ProcessLivenessAnswer ProcessLiveness(std::int64_t pid) {
  switch (procspawn::ProbeProcess(pid)) {
    case procspawn::ProcessPresence::Alive: {
      ProcessLivenessAnswer answer{true, true, std::nullopt};
      if (auto started = procspawn::ProcessStartTime(pid)) {
        answer.startedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(*started);
      }
      return answer;
    }
    case procspawn::ProcessPresence::Gone:
      return {false, true};
    case procspawn::ProcessPresence::Unknown:
      break;
  }
  return {false, false};
}

std::optional<LockMetadata> ReadLockMetadata(const std::string& path) {
  auto bytes = lockReadFile(path);
  if (!bytes) return std::nullopt;
  auto decoded = DecodeLockMetadata(*bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

namespace lock_internal {

std::string localHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::expected<std::string, errors::Error> newLockID() {
  auto hex = strutil::RandomHex(16);
  if (!hex) return std::unexpected(errors::New("random source failed"));
  return std::move(*hex);
}

LockMetadata newLockMetadata(const std::string& name, const LockOptions& options, const LockInstant& now,
                             const std::string& lockID) {
  LockMetadata meta;
  meta.SchemaVersion = std::string(kLockSchemaVersion);
  meta.LockID = lockID;
  meta.DownloadJobID = name;
  meta.Owner = std::string(strutil::TrimSpace(options.Owner));
  if (meta.Owner.empty()) meta.Owner = "pid:" + std::to_string(::getpid());
  meta.Hostname = localHostname();
  meta.PID = ::getpid();
  meta.CreatedAt = now;
  return meta;
}

}  // namespace lock_internal

// --- handle -----------------------------------------------------------------

std::string LockHandle::Path() const { return state_ ? state_->path : std::string(); }

std::string LockHandle::LockID() const { return state_ ? state_->lockID : std::string(); }

void LockHandle::SetBeforeReleaseRemove(std::function<void()> action) const {
  if (!state_) return;
  std::lock_guard lock(state_->hookMu);
  state_->beforeReleaseRemove = std::move(action);
}

std::expected<void, errors::Error> LockHandle::Release() const {
  if (!state_ || state_->path.empty()) return {};
  if (state_->durable) return lock_internal::releaseDurable(*state_);

  auto guard = LockPathGuard::acquire(state_->path);
  if (!guard) return std::unexpected(guard.error());
  errors::Error result;
  auto bytes = lockReadFile(state_->path);
  if (!bytes) {
    if (!errors::Is(bytes.error(), errors::Condition::NotExist)) result = bytes.error();
  } else {
    auto meta = DecodeLockMetadata(*bytes);
    // A file we cannot read, or one with another id, belongs to whoever
    // broke our lock and took it: leave it.
    if (meta && meta->LockID == state_->lockID) {
      state_->runBeforeReleaseRemove();
      if (::unlink(state_->path.c_str()) != 0 && errno != ENOENT) {
        result = errors::FromErrno("remove", state_->path, errno);
      }
    }
  }
  return lockResult(lockJoinErrors(result, guard->release()));
}

// --- manager ----------------------------------------------------------------

LockManager::LockManager() : now_(lockSystemNow), processLiveness_(ProcessLiveness) {}

LockManager NewLockManager(std::string_view dir) {
  LockManager manager;
  const std::string_view trimmed = strutil::TrimSpace(dir);
  manager.dir_ = trimmed.empty() ? std::string() : si::cleanPath(trimmed);
  return manager;
}

LockManager NewLockManagerAt(std::string_view dir) {
  const std::string_view trimmed = strutil::TrimSpace(dir);
  if (trimmed.empty()) return NewLockManager(trimmed);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  // Without a current directory the relative name stays and Acquire refuses it.
  return NewLockManager(ec ? trimmed : std::string_view(absolute.native()));
}

LockManager LockManager::WithNowFunc(LockNowFunc now) const {
  LockManager copy = *this;
  if (now) copy.now_ = std::move(now);
  return copy;
}

LockManager LockManager::WithProcessLivenessFunc(ProcessLivenessFunc liveness) const {
  LockManager copy = *this;
  if (liveness) copy.processLiveness_ = std::move(liveness);
  return copy;
}

LockManager LockManager::WithBeforeLockCommit(std::function<void()> action) const {
  LockManager copy = *this;
  copy.beforeLockCommit_ = std::move(action);
  return copy;
}

std::expected<LockHandle, errors::Error> LockManager::Acquire(std::string_view name,
                                                              const LockOptions& options) const {
  if (errors::Error err = validatePathSegment(name)) return std::unexpected(err);
  if (strutil::TrimSpace(dir_).empty() || dir_ == ".") {
    return std::unexpected(WrapErrorKind(ErrUnsafeDownloadRuntimePath(), "lock dir is required"));
  }
  const std::string lockName(name);
  if (durable_) return acquireDurable(lockName, options);
  return acquirePlain(lockName, options);
}

std::expected<LockHandle, errors::Error> LockManager::acquirePlain(const std::string& name,
                                                                   const LockOptions& options) const {
  if (auto made = pathutils::MkdirAll(dir_, 0700); !made) {
    return std::unexpected(errors::Wrapf("create lock dir", made.error()));
  }
  const std::string lockPath = si::joinPaths(dir_, name + ".lock");
  auto guard = LockPathGuard::acquire(lockPath);
  if (!guard) return std::unexpected(guard.error());
  // Temporaries of this lock's file that a killed holder left; a live
  // writer's is under its flock and stays.
  const std::string hiddenTarget = "." + name + ".lock";
  (void)pathutils::RemoveAbandonedWriterFiles(dir_, [&](std::string_view target) { return target == hiddenTarget; });

  // One try: a new metadata file linked into place; false when a lock file
  // is already there.
  auto tryCreate = [&]() -> std::expected<std::optional<LockHandle>, errors::Error> {
    auto lockID = lock_internal::newLockID();
    if (!lockID) return std::unexpected(errors::Wrapf("generate lock id", lockID.error()));
    const LockMetadata meta = lock_internal::newLockMetadata(name, options, now_(), *lockID);
    auto bytes = MarshalLockMetadata(meta);
    if (!bytes) return std::unexpected(bytes.error());

    // Through the atomic writer, whose temporary (".<name>.lock.<hex>.tmp")
    // it holds under flock until the rename, so one left by a killed holder
    // is known to the shared sweep. The rename refuses an existing lock
    // file, so creation is atomic even without the guard; once it is done
    // the lock is taken, so a directory flush that fails afterwards does not
    // undo it.
    pathutils::AtomicWriteOptions writeOptions;
    writeOptions.tempPrefix = "." + name + ".lock.";
    writeOptions.noReplace = true;
    writeOptions.dirSyncBestEffort = true;
    auto file = pathutils::AtomicFile::Create(lockPath, writeOptions);
    if (!file) return std::unexpected(file.error());
    if (auto written = file->Write(*bytes); !written) return std::unexpected(written.error());
    if (auto flushed = file->Flush(); !flushed) return std::unexpected(flushed.error());
    if (beforeLockCommit_) beforeLockCommit_();
    if (auto committed = file->Commit(); !committed) {
      if (errors::Is(committed.error(), errors::Condition::Exist)) return std::optional<LockHandle>{};
      return std::unexpected(committed.error());
    }
    LockHandle handle;
    handle.state_ = std::make_shared<lock_internal::HandleState>();
    handle.state_->path = lockPath;
    handle.state_->lockID = *lockID;
    return std::optional<LockHandle>{std::move(handle)};
  };

  // Breaks the existing lock when a rule applies; true when it was removed.
  auto tryBreak = [&]() -> bool {
    const auto first = lockStat(lockPath);
    if (!first) return false;
    bool createdAtSet = false;
    std::optional<LockMetadata> meta;
    if (auto bytes = lockReadFile(lockPath)) {
      if (auto decoded = DecodeLockMetadata(*bytes, &createdAtSet)) meta = std::move(*decoded);
    }
    const LockInstant reference = meta && createdAtSet ? meta->CreatedAt : first->modTime;
    const std::chrono::nanoseconds age = lockAge(now_(), reference);
    bool breakIt = false;
    if (!options.RecoverOrphaned) {
      breakIt = options.StaleAfter > std::chrono::nanoseconds::zero() && age > options.StaleAfter;
    } else if (!meta) {
      breakIt = age > kLockOrphanUnreadableAge;
    } else {
      switch (lockJudgeHolder(*meta, reference, processLiveness_)) {
        case LockHolder::Dead:
          breakIt = true;
          break;
        case LockHolder::Undetermined:
          breakIt = options.StaleAfter > std::chrono::nanoseconds::zero() && age > options.StaleAfter;
          break;
        case LockHolder::Alive:
          break;
      }
    }
    if (!breakIt) return false;

    // Move the judged file aside and make sure it is the very file judged
    // before deleting it, so a breaker never removes a fresh lock that
    // replaced the stale one.
    const std::string aside = si::joinPaths(dir_, "." + name + ".lock." + lockRandomDecimal() + ".stale");
    if (::rename(lockPath.c_str(), aside.c_str()) != 0) return false;
    const auto moved = lockStat(aside);
    bool same = moved && moved->identity == first->identity;
    if (same && meta) {
      auto movedBytes = lockReadFile(aside);
      auto movedMeta = movedBytes ? DecodeLockMetadata(*movedBytes) : std::unexpected(movedBytes.error());
      same = movedMeta && movedMeta->LockID == meta->LockID;
    }
    if (!same) {
      // Put the other holder's file back; if a newer one took the name, the
      // newer one stays.
      (void)::link(aside.c_str(), lockPath.c_str());
      ::unlink(aside.c_str());
      return false;
    }
    return ::unlink(aside.c_str()) == 0;
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto created = tryCreate();
    if (!created) return std::unexpected(created.error());
    // The guard lets go when it goes out of scope; closing its file ends
    // the byte lock even if the unlock call fails.
    if (created->has_value()) return std::move(**created);
    // At most one break per attempt: a lock retaken between the break and
    // the second try stays with its new holder.
    if (attempt == 1 || !tryBreak()) break;
  }
  return std::unexpected(WrapErrorKind(ErrDownloadRuntimeLockHeld(), name));
}

}  // namespace sellbox::objectstore
