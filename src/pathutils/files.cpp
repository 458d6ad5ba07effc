// The file primitives every store builds on: the atomic writer (a flocked temporary beside the target, renamed
// over it on commit), directory publishing, tree removal, file locks, and the sweep of what killed writers
// left. A directory of a checked output is entered step by step without following links, and a temporary is
// swept only when no live writer holds its lock.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "errors/secrets.hpp"
#include "pathutils/beneath.hpp"
#include "pathutils/dir_walk.hpp"
#include "pathutils/pathutils.hpp"
#include "pathutils/unique_fd.hpp"
#include "strutil/random.hpp"

namespace sellbox::pathutils {
namespace {

// The root to reach it from ("" for the working directory), when `path`
// (absolute, or relative to the working directory) lies at or below an
// output a path check passed.
std::optional<std::string> guardRoot(const std::string& path) {
  if (!path.empty() && path.front() == '/') return GuardedOutputRoot(CleanSlashPath(path));
  char buf[PATH_MAX];
  const char* cwd = ::getcwd(buf, sizeof buf);
  if (cwd == nullptr) return std::nullopt;
  return GuardedOutputRoot(CleanSlashPath(JoinPath(cwd, path)));
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Eight random bytes; a counter mixed with the pid when the kernel source
// fails, which only costs uniqueness across processes (O_EXCL still guards).
std::string randomPart() {
  std::uint64_t bits = 0;
  if (!strutil::RandomBytes(&bits, sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  return fmt::format("{:016x}", bits);
}

std::string randomDecimalPart() { return fmt::format("{}", std::stoull(randomPart(), nullptr, 16)); }

// rename(2) within one directory; without `replace` an existing name fails
// with EEXIST (a hard link stands in where the kernel lacks the flag).
int renameInDir(int dirFd, const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::renameat(dirFd, from.c_str(), dirFd, to.c_str());
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

// Whether `name` in `dirFd` still is the open file `fd`.
bool sameEntry(int dirFd, const std::string& name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the flock of a temporary just created, waiting out a sweeper that
// is judging it; false when the sweeper removed it meanwhile.
bool lockOwnTemporary(int dirFd, const std::string& name, int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // A file system without flock leaves the temporary unguarded, as before.
  if (rc != 0) return true;
  return sameEntry(dirFd, name, fd);
}

bool allOf(std::string_view s, bool hex) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The target whose writer names its temporaries or locks as `name`, in
// each form the atomic writer makes: "<target>.<16 hex>.tmp" (its own
// prefix), "<target>.tmp-<16 hex>.tmp" and "<target>.tmp-<decimal>" (the
// ".tmp-" prefix of writers whose readers know that form), and each of
// these behind a leading dot (hidden temporaries); or "<target>.lock".
// `hidden` is set when the name may also be the form behind a leading dot,
// so the target may be the candidate with its first dot dropped too.
std::string_view abandonedCandidateTarget(std::string_view name, bool& hidden) {
  hidden = false;
  if (name.size() > 5 && name.ends_with(".lock")) return name.substr(0, name.size() - 5);
  std::string_view stem;
  constexpr std::size_t kHexTail = 16 + 4;  // "<16 hex>.tmp"
  if (name.size() > kHexTail + 1 && name.ends_with(".tmp") &&
      allOf(name.substr(name.size() - kHexTail, 16), true)) {
    stem = name.substr(0, name.size() - kHexTail);
  } else {
    // A decimal suffix of a 64-bit random value (at least 8 digits, so a
    // mkstemp name of six characters is never taken for one).
    const std::size_t digits = name.size() - std::min(name.size(), name.find_last_not_of("0123456789") + 1);
    if (digits < 8 || digits > 20) return {};
    stem = name.substr(0, name.size() - digits);
    if (!stem.ends_with(".tmp-")) return {};
  }
  std::string_view target;
  if (stem.ends_with(".tmp-")) {
    target = stem.substr(0, stem.size() - 5);
  } else if (stem.ends_with('.')) {
    target = stem.substr(0, stem.size() - 1);
  } else {
    return {};
  }
  hidden = target.size() > 1 && target.front() == '.';
  return target;
}

// Removes `name` when it is a regular file whose flock nobody holds.
bool removeIfUnheld(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      sameEntry(dirFd, name, fd)) {
    removed = ::unlinkat(dirFd, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace

std::expected<void, errors::Error> SyncDirFd(int dirFd, const std::string& shown) {
  // Some file systems cannot sync a directory; the rename itself is done.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(errors::FromErrno("fsync", shown, errno));
  }
  return {};
}

std::expected<void, errors::Error> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  auto synced = SyncDirFd(fd, dir);
  ::close(fd);
  return synced;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string UniqueFilename(const std::string& dir, std::string_view name) {
  auto taken = [&dir](const std::string& candidate) {
    struct stat st;
    return ::lstat(JoinPath(dir, candidate).c_str(), &st) == 0;
  };
  std::string first(name);
  if (!taken(first)) return first;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (int k = 1;; ++k) {
    std::string candidate = fmt::format("{}_{}{}", stem, k, ext);
    if (!taken(candidate)) return candidate;
  }
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view SlashBase(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  return std::string(SlashBase(path));
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
      }
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string SlashDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::expected<void, errors::Error> MkdirAll(const std::string& dirIn, mode_t mode) {
  std::string dir = dirIn;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::unexpected(errors::FromErrno("mkdir", dirIn, ENOENT));
  // A checked output directory is made and entered from the working
  // directory without following links, so one swapped in after the check is
  // refused.
  if (auto root = guardRoot(dir)) {
    auto below = OpenDirBelow(*root, dir, /*create=*/true, mode);
    if (!below) {
      if (AsBeneathRefusal(below.error()) != nullptr) return std::unexpected(errors::Wrapf("mkdir " + dir, below.error()));
      // Never a second try by name: that would follow the link the walk
      // just lost a race with.
      return std::unexpected(below.error());
    }
    if (*below) return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::FromErrno("mkdir", dir, ENOTDIR));
  }
  // The part that exists is the caller's to trust; every directory made here
  // is entered relative to the one above it without following a link, so a
  // link planted under a name this call creates is refused, never walked.
  std::vector<std::string> missing;  // innermost first
  std::string existing = dir;
  for (;;) {
    missing.push_back(baseOf(existing));
    existing = dirOf(existing);
    if (existing == "." || existing == "/" || ::stat(existing.c_str(), &st) == 0) break;
  }
  int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", existing, errno));
  std::string shown = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    shown = JoinPath(shown, *it);
    if (it->empty()) continue;
    if (::mkdirat(fd, it->c_str(), mode) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno("mkdir", shown, err));
    }
    const int next = ::openat(fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(errors::FromErrno("mkdir", shown, err));
    fd = next;
  }
  ::close(fd);
  return {};
}

namespace {

// The file a path names once links in its last component are followed; a
// dangling link yields the missing file it points to, which is then created,
// as open(2) would.
std::expected<std::string, errors::Error> resolveFinalLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return std::unexpected(errors::FromErrno("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string link(4096, '\0');
    const ssize_t n = ::readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(errors::FromErrno("readlink", cur, errno));
    if (static_cast<std::size_t>(n) >= link.size()) return std::unexpected(errors::FromErrno("readlink", cur, ENAMETOOLONG));
    link.resize(static_cast<std::size_t>(n));
    cur = (!link.empty() && link.front() == '/') ? link : JoinPath(dirOf(cur), link);
  }
  return std::unexpected(errors::FromErrno("open", path, ELOOP));
}

}  // namespace

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(other.fd_), dirFd_(other.dirFd_), target_(std::move(other.target_)), name_(std::move(other.name_)),
      tmp_(std::move(other.tmp_)), tmpName_(std::move(other.tmpName_)), direct_(other.direct_), sync_(other.sync_),
      noReplace_(other.noReplace_), dirSyncBestEffort_(other.dirSyncBestEffort_), syncDir_(other.syncDir_),
      syncData_(other.syncData_), flushed_(other.flushed_),
      forWriter_(other.forWriter_), lockFd_(other.lockFd_), writerMode_(other.writerMode_) {
  other.fd_ = -1;
  other.lockFd_ = -1;
  other.dirFd_ = -1;
  other.tmp_.clear();
  other.tmpName_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Abort();
    if (dirFd_ >= 0) ::close(dirFd_);
    fd_ = other.fd_;
    dirFd_ = other.dirFd_;
    target_ = std::move(other.target_);
    name_ = std::move(other.name_);
    tmp_ = std::move(other.tmp_);
    tmpName_ = std::move(other.tmpName_);
    direct_ = other.direct_;
    sync_ = other.sync_;
    noReplace_ = other.noReplace_;
    dirSyncBestEffort_ = other.dirSyncBestEffort_;
    syncDir_ = other.syncDir_;
    syncData_ = other.syncData_;
    flushed_ = other.flushed_;
    forWriter_ = other.forWriter_;
    lockFd_ = other.lockFd_;
    writerMode_ = other.writerMode_;
    other.fd_ = -1;
    other.lockFd_ = -1;
    other.dirFd_ = -1;
    other.tmp_.clear();
    other.tmpName_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  Abort();
  if (dirFd_ >= 0) ::close(dirFd_);
}

void AtomicFile::Abort() {
  if (!tmpName_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, tmpName_.c_str(), 0);
  // Closed after the removal: the flock keeps a sweeper off the name meanwhile.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  releaseTempLock();
  tmp_.clear();
  tmpName_.clear();
}

void AtomicFile::releaseTempLock() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

namespace {

// The directory that holds `target`. For a checked output below the
// working directory it is reached one component at a time without
// following links, so a link swapped in for a directory after the check
// never carries the file elsewhere; any other directory is opened as named
// (and named after the target, as open(2) of the file itself would report
// it).
std::expected<UniqueFd, errors::Error> openTargetDir(const std::string& target) {
  const std::string dir = dirOf(target);
  if (auto root = guardRoot(target)) {
    auto below = OpenDirBelow(*root, dir, /*create=*/false, 0);
    if (!below) {
      if (AsBeneathRefusal(below.error()) != nullptr) return std::unexpected(errors::Wrapf("open " + target, below.error()));
      // Never a second try by name: that would follow the link the walk
      // just lost a race with.
      return std::unexpected(below.error());
    }
    if (*below) return std::move(**below);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", target, errno));
  return UniqueFd(fd);
}

}  // namespace

std::expected<AtomicFile, errors::Error> AtomicFile::Create(const std::string& path, const AtomicWriteOptions& opts) {
  std::string target = path;
  if (opts.followLinks) {
    auto resolved = resolveFinalLinks(path);
    if (!resolved) return std::unexpected(resolved.error());
    target = std::move(*resolved);
  }
  auto dirFd = openTargetDir(target);
  if (!dirFd) return std::unexpected(dirFd.error());
  auto file = createIn(dirFd->Get(), target, baseOf(target), opts);
  return file;
}

std::expected<AtomicFile, errors::Error> AtomicFile::OnDescriptor(int fd, const std::string& shown) {
  AtomicFile file;
  file.target_ = shown;
  file.name_ = shown;
  file.direct_ = true;
  file.sync_ = false;
  file.maskSecrets_ = true;
  file.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (file.fd_ < 0) return std::unexpected(errors::FromErrno("open", shown, errno));
  return file;
}

std::expected<AtomicFile, errors::Error> AtomicFile::CreateForWriter(const std::string& path,
                                                                     const AtomicWriteOptions& opts) {
  AtomicWriteOptions local = opts;
  local.followLinks = false;
  auto dirFd = openTargetDir(path);
  if (!dirFd) return std::unexpected(dirFd.error());
  return createIn(dirFd->Get(), path, baseOf(path), local, true);
}

std::expected<AtomicFile, errors::Error> AtomicFile::CreateAt(int dirFd, const std::string& name,
                                                              const AtomicWriteOptions& opts, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(errors::FromErrno("open", shown.empty() ? name : shown, EINVAL));
  }
  AtomicWriteOptions local = opts;
  local.followLinks = false;
  return createIn(dirFd, shown.empty() ? name : shown, name, local);
}

std::expected<AtomicFile, errors::Error> AtomicFile::createIn(int dirFd, std::string target, const std::string& name,
                                                              const AtomicWriteOptions& opts, bool forWriter) {
  AtomicFile file;
  file.forWriter_ = forWriter;
  file.sync_ = opts.sync;
  file.noReplace_ = opts.noReplace;
  file.dirSyncBestEffort_ = opts.dirSyncBestEffort;
  file.syncDir_ = opts.syncDir;
  file.syncData_ = opts.syncData;
  file.target_ = std::move(target);
  // A file a command's path flag named (or one inside a directory it named)
  // is that command's output: the secrets the process holds never reach it.
  file.maskSecrets_ = GuardedOutputRoot(CleanSlashPath(file.target_)).has_value();
  file.name_ = name;
  file.dirFd_ = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (file.dirFd_ < 0) return std::unexpected(errors::FromErrno("open", file.target_, errno));

  struct stat st {};
  const bool exists = ::fstatat(file.dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errors::FromErrno("stat", file.target_, errno));
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("open", file.target_, EISDIR));
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && forWriter) {
    // A writer of its own path cannot be pointed at a device.
    return std::unexpected(errors::FromErrno("open", file.target_, EINVAL));
  }
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A device or pipe: its directory entry must stay, so the bytes go to it.
    file.direct_ = true;
    file.fd_ = ::openat(file.dirFd_, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (file.fd_ < 0) return std::unexpected(errors::FromErrno("open", file.target_, errno));
    return file;
  }

  const std::string dir = dirOf(file.target_);
  const mode_t createMode = opts.applyUmask ? opts.mode : 0600;
  const std::string prefix = opts.tempPrefix.empty() ? name + "." : opts.tempPrefix;
  // A writer's temporary keeps the target's extension ("a.xlsx" gives
  // "a.xlsx.<random>.tmp.xlsx").
  std::string suffix;
  if (forWriter) {
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) suffix = name.substr(dot);
  }
  std::string tmpName;
  for (int attempt = 0; attempt < 8 && file.fd_ < 0; ++attempt) {
    tmpName = prefix + (opts.tempDecimal ? randomDecimalPart() : randomPart() + ".tmp") + suffix;
    file.fd_ = ::openat(file.dirFd_, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (file.fd_ < 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("open", JoinPath(dir, tmpName), errno));
    if (file.fd_ >= 0 && !forWriter && !lockOwnTemporary(file.dirFd_, tmpName, file.fd_)) {
      // A sweeper took the fresh name for a dead writer's before we locked
      // it: the file is gone, so start again under another name.
      ::close(file.fd_);
      file.fd_ = -1;
    }
  }
  if (file.fd_ < 0) return std::unexpected(errors::FromErrno("open", JoinPath(dir, tmpName), EEXIST));
  file.tmpName_ = tmpName;
  file.tmp_ = file.target_.find('/') == std::string::npos ? tmpName : JoinPath(dir, tmpName);

  std::optional<mode_t> finalMode;
  if (opts.keepExistingMode && exists && S_ISREG(st.st_mode)) {
    finalMode = st.st_mode & 0777;
  } else if (!opts.applyUmask) {
    finalMode = opts.mode;
  }
  if (forWriter) {
    // The writer opens the path itself (and may replace the file), so the
    // mode waits for Flush.
    file.writerMode_ = finalMode;
    ::close(file.fd_);
    file.fd_ = -1;
    return file;
  }
  if (finalMode && ::fchmod(file.fd_, *finalMode) != 0) {
    const int err = errno;
    const std::string shownTmp = file.tmp_;
    file.Abort();
    return std::unexpected(errors::FromErrno("chmod", shownTmp, err));
  }
  return file;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, errors::Error> AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(errors::FromErrno("write", direct_ ? target_ : tmp_, EBADF));
  std::string masked;
  if (maskSecrets_) {
    masked = errors::MaskRegisteredSecrets(data);
    data = masked;
  }
  if (!WriteAll(fd_, data)) return std::unexpected(errors::FromErrno("write", direct_ ? target_ : tmp_, errno));
  return {};
}

std::expected<void, errors::Error> AtomicFile::Flush() {
  if (forWriter_) return flushWriterFile();
  const std::string named = direct_ ? target_ : tmp_;
  if (fd_ < 0) return std::unexpected(errors::FromErrno("close", named, EBADF));
  auto fail = [&](std::string_view op, int err) -> std::expected<void, errors::Error> {
    auto e = errors::FromErrno(op, named, err);
    Abort();
    return std::unexpected(std::move(e));
  };
  if (sync_ && syncData_ && !direct_ && ::fsync(fd_) != 0) return fail("fsync", errno);
  // The flock belongs to the open file, so a duplicate keeps it past close.
  if (!direct_ && lockFd_ < 0) lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && !(direct_ && errno == EINTR)) return fail("close", errno);
  flushed_ = true;
  return {};
}

std::expected<void, errors::Error> AtomicFile::flushWriterFile() {
  if (tmpName_.empty()) return std::unexpected(errors::FromErrno("close", target_, EBADF));
  auto fail = [&](std::string_view op, int err) -> std::expected<void, errors::Error> {
    auto e = errors::FromErrno(op, tmp_, err);
    Abort();
    return std::unexpected(std::move(e));
  };
  // What the writer left must be a regular file: a link planted at the
  // temporary's name is refused by O_NOFOLLOW.
  const int fd = ::openat(dirFd_, tmpName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return fail("open", errno);
  struct stat st {};
  int err = 0;
  const char* op = "stat";
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (writerMode_ && ::fchmod(fd, *writerMode_) != 0) {
    err = errno;
    op = "chmod";
  } else if (sync_ && syncData_ && ::fsync(fd) != 0) {
    err = errno;
    op = "fsync";
  }
  ::close(fd);
  if (err != 0) return fail(op, err);
  flushed_ = true;
  return {};
}

std::expected<void, errors::Error> AtomicFile::Commit() {
  if (!flushed_) {
    if (auto flushed = Flush(); !flushed) return flushed;
  }
  if (direct_) return {};
  if (tmpName_.empty()) return std::unexpected(errors::FromErrno("rename", target_, EBADF));
  if (renameInDir(dirFd_, tmpName_, name_, !noReplace_) != 0) {
    auto e = errors::FromErrno("rename", target_, errno);
    Abort();
    return std::unexpected(std::move(e));
  }
  tmp_.clear();
  tmpName_.clear();
  releaseTempLock();
  if (sync_ && syncDir_) {
    auto synced = SyncDirFd(dirFd_, dirOf(target_));
    if (!synced && !dirSyncBestEffort_) return synced;
  }
  return {};
}

std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data,
                                                   const AtomicWriteOptions& opts) {
  auto file = AtomicFile::Create(path, opts);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(data); !w) return w;
  return file->Commit();
}

std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{});
}

}  // namespace sellbox::pathutils

namespace sellbox::pathutils {

std::expected<void, errors::Error> WriteFileAtomicAt(int dirFd, const std::string& name, std::string_view data,
                                                     const AtomicWriteOptions& opts, const std::string& shown) {
  auto file = AtomicFile::CreateAt(dirFd, name, opts, shown);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->Write(data); !w) return w;
  return file->Commit();
}

std::expected<void, errors::Error> RemoveTreeAt(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(errors::FromErrno("remove", name, errno));
  const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Another remover may have taken it meanwhile.
  if (sub < 0 && errno == ENOENT) return {};
  if (sub < 0) return std::unexpected(errors::FromErrno("open", name, errno));
  const UniqueFd subFd(sub);
  // A writer already inside may add an entry after the listing (its
  // temporary, or the rename that publishes it); such a writer finishes in
  // moments, so the directory is listed again a bounded number of times.
  constexpr int kRounds = 40;
  std::expected<void, errors::Error> result;
  for (int round = 1;; ++round) {
    std::vector<std::string> entries;
    if (auto walked = WalkDir(sub, [&](const DirEntry& e) { entries.emplace_back(e.name); });
        !walked && walked.error().stage == DirWalkFault::Stage::Open) {
      return std::unexpected(errors::FromErrno("open", name, walked.error().err));
    }
    for (const auto& entry : entries) {
      auto removed = RemoveTreeAt(sub, entry);
      if (!removed && result) result = std::unexpected(errors::Wrapf(name, removed.error()));
    }
    if (!result) break;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
    if ((errno != ENOTEMPTY && errno != EEXIST) || round == kRounds) {
      result = std::unexpected(errors::FromErrno("remove", name, errno));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(round, 10)));
  }
  return result;
}

std::expected<void, errors::Error> RemoveTreeAside(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  // The tree is moved aside in one rename first: writers from then on build
  // a fresh tree under the name, and only a writer already inside can still
  // touch the old one, for the moment its publishing rename takes.
  constexpr std::string_view kAsideSuffix = ".removing";
  const std::string asidePrefix = "." + base + ".";
  const std::string aside = asidePrefix + randomPart() + std::string(kAsideSuffix);
  std::string victim = base;
  if (renameInDir(parentFd, base, aside, /*replace=*/false) == 0) {
    victim = aside;
  } else if (errno == ENOENT) {
    ::close(parentFd);
    return {};
  }
  auto removed = RemoveTreeAt(parentFd, victim);
  // Trees of removals that were killed midway.
  std::vector<std::string> stale;
  (void)WalkDir(parentFd, [&](const DirEntry& e) {
    if (e.name.starts_with(asidePrefix) && e.name.ends_with(kAsideSuffix) && e.name != aside) stale.emplace_back(e.name);
  });
  for (const auto& name : stale) (void)RemoveTreeAt(parentFd, name);
  ::close(parentFd);
  if (!removed) return std::unexpected(errors::Wrapf(fmt::format("remove {}", path), removed.error()));
  return {};
}

std::expected<std::string, errors::Error> MakeStagingDirAt(int parentFd, const std::string& name,
                                                           const std::string& shown) {
  const std::string& label = shown.empty() ? name : shown;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string staged = "." + name + "." + randomPart() + ".tmp";
    if (::mkdirat(parentFd, staged.c_str(), 0700) == 0) return staged;
    if (errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", label + " staging", errno));
  }
  return std::unexpected(errors::FromErrno("mkdir", label + " staging", EEXIST));
}

std::expected<void, errors::Error> PublishDirectoryAt(int parentFd, const std::string& staged, const std::string& name,
                                                      const std::string& shown) {
  const std::string& label = shown.empty() ? name : shown;
  {
    const int fd = ::openat(parentFd, staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", staged, errno));
    auto synced = SyncDirFd(fd, staged);
    ::close(fd);
    if (!synced) return synced;
  }
  struct stat st {};
  const bool exists = ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errors::FromErrno("stat", label, errno));
  if (exists && !S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("rename", label, ENOTDIR));
  int rc = ::renameat2(parentFd, staged.c_str(), parentFd, name.c_str(), exists ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !exists) {
    // No flags on this file system: a plain rename over a missing name is the same.
    rc = ::renameat(parentFd, staged.c_str(), parentFd, name.c_str());
  }
  if (rc != 0) return std::unexpected(errors::FromErrno("rename", label, errno));
  if (auto synced = SyncDirFd(parentFd, label); !synced) return synced;
  // The new tree is in place; what is left at the staging name is the old
  // one, whose removal failing only leaves litter.
  if (exists) (void)RemoveTreeAt(parentFd, staged);
  return {};
}

std::expected<std::string, errors::Error> MakeStagingDir(const std::string& target) {
  const std::string dir = dirOf(target);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  auto staged = MakeStagingDirAt(fd, baseOf(target), target);
  ::close(fd);
  if (!staged) return staged;
  return JoinPath(dir, *staged);
}

std::expected<void, errors::Error> PublishDirectory(const std::string& staged, const std::string& target) {
  const std::string dir = dirOf(target);
  if (dirOf(staged) != dir) return std::unexpected(errors::FromErrno("rename", staged, EXDEV));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  auto published = PublishDirectoryAt(fd, baseOf(staged), baseOf(target), target);
  ::close(fd);
  return published;
}

std::expected<void, errors::Error> MoveDirectoryInto(const std::string& staged, const std::string& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(errors::FromErrno("rename", staged, errno));
  }
  if (auto ok = SyncDir(dirOf(target)); !ok) return ok;
  return SyncDir(dirOf(staged));
}

std::expected<FileLock, errors::Error> FileLock::Acquire(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errors::FromErrno("lock", path, err));
    }
    // The holder before us removes the file on release: the lock only counts
    // when the locked file is still the one at the path.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      FileLock lock;
      lock.fd_ = fd;
      lock.path_ = path;
      return lock;
    }
    ::close(fd);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held, so nobody can lock the old file after us.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, errors::Error> PublishFile(const std::string& temp, const std::string& target, bool replace) {
  const std::string dir = dirOf(target);
  auto fail = [&](std::string_view op, const std::string& where, int err) -> std::expected<void, errors::Error> {
    ::unlink(temp.c_str());
    return std::unexpected(errors::FromErrno(op, where, err));
  };
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open", dir, errno);
  int rc;
  if (dirOf(temp) == dir) {
    rc = renameInDir(fd, baseOf(temp), baseOf(target), replace);
  } else {
    // From a staging directory of the same file system.
    rc = ::renameat2(AT_FDCWD, temp.c_str(), fd, baseOf(target).c_str(), replace ? 0 : RENAME_NOREPLACE);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return fail("rename", target, err);
  }
  auto synced = SyncDirFd(fd, dir);
  ::close(fd);
  return synced;
}

}  // namespace sellbox::pathutils

namespace sellbox::pathutils {

namespace {

// The sweep of one open directory; with `subdirs`, only temporaries (no
// lock file: a lock of another kind may be held by its mere presence), and
// the names of its directories (links not followed) are gathered too.
std::size_t removeAbandonedIn(int dirFd, const std::function<bool(std::string_view target)>& isTarget,
                              std::vector<std::string>* subdirs) {
  std::vector<std::string> candidates;
  (void)WalkDir(dirFd, [&](const DirEntry& entry) {
    bool hidden = false;
    const std::string_view name = entry.name;
    if (subdirs != nullptr) {
      struct stat st {};
      if (entry.type == DT_DIR || (entry.type == DT_UNKNOWN &&
                                   ::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISDIR(st.st_mode))) {
        subdirs->emplace_back(name);
        return;
      }
      if (name.ends_with(".lock")) return;
    }
    const std::string_view target = abandonedCandidateTarget(name, hidden);
    if (target.empty()) return;
    if (isTarget(target) || (hidden && isTarget(target.substr(1)))) candidates.emplace_back(name);
  });
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    if (removeIfUnheld(dirFd, name)) ++removed;
  }
  return removed;
}

}  // namespace

std::optional<int> OwnStreamDescriptor(std::string_view path) {
  std::string_view number;
  if (path == "/dev/stdout") {
    number = "1";
  } else if (path == "/dev/stderr") {
    number = "2";
  } else if (path.starts_with("/dev/fd/")) {
    number = path.substr(8);
  } else if (path.starts_with("/proc/self/fd/")) {
    number = path.substr(14);
  } else {
    return std::nullopt;
  }
  if (number.empty() || number.size() > 6 || !allOf(number, false)) return std::nullopt;
  int fd = 0;
  for (const char c : number) fd = fd * 10 + (c - '0');
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return std::nullopt;
  return fd;
}

std::size_t RemoveAbandonedPrefixedTemporaries(const std::string& dir, std::string_view prefix) {
  if (prefix.empty()) return 0;
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  std::vector<std::string> candidates;
  constexpr std::size_t kTail = 16 + 4;  // "<16 hex>.tmp"
  (void)WalkDir(dirFd, [&](const DirEntry& entry) {
    const std::string_view name = entry.name;
    if (name.size() == prefix.size() + kTail && name.starts_with(prefix) && name.ends_with(".tmp") &&
        allOf(name.substr(prefix.size(), 16), true)) {
      candidates.emplace_back(name);
    }
  });
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    if (removeIfUnheld(dirFd, name)) ++removed;
  }
  ::close(dirFd);
  return removed;
}

std::size_t RemoveAbandonedWriterFiles(const std::string& dir,
                                       const std::function<bool(std::string_view target)>& isTarget) {
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  const std::size_t removed = removeAbandonedIn(dirFd, isTarget, nullptr);
  ::close(dirFd);
  return removed;
}

std::size_t RemoveAbandonedWriterFilesBelow(const std::string& root) {
  const auto any = [](std::string_view) { return true; };
  std::vector<int> pending;
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return 0;
  pending.push_back(rootFd);
  std::size_t removed = 0;
  while (!pending.empty()) {
    const int dirFd = pending.back();
    pending.pop_back();
    std::vector<std::string> subdirs;
    removed += removeAbandonedIn(dirFd, any, &subdirs);
    for (const std::string& name : subdirs) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) pending.push_back(sub);
    }
    ::close(dirFd);
  }
  return removed;
}

std::size_t RemoveAbandonedWriterFiles(const std::string& path) {
  const std::string target = baseOf(path);
  if (target.empty()) return 0;
  return RemoveAbandonedWriterFiles(dirOf(path), [&](std::string_view name) { return name == target; });
}

}  // namespace sellbox::pathutils
