#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "pathutils/pathutils.hpp"

namespace sellbox::pathutils {
namespace {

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
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  return fmt::format("{:016x}", bits);
}

std::expected<void, errors::Error> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", dir, errno));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename itself is done.
  if (rc != 0 && saved != EINVAL && saved != ENOTSUP) return std::unexpected(errors::FromErrno("fsync", dir, saved));
  return {};
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::expected<void, errors::Error> MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return std::unexpected(errors::FromErrno("mkdir", dir, ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::FromErrno("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto made = MkdirAll(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("mkdir", dir, errno));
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
    : fd_(other.fd_), target_(std::move(other.target_)), tmp_(std::move(other.tmp_)), direct_(other.direct_),
      sync_(other.sync_) {
  other.fd_ = -1;
  other.tmp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Abort();
    fd_ = other.fd_;
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    direct_ = other.direct_;
    sync_ = other.sync_;
    other.fd_ = -1;
    other.tmp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

std::expected<AtomicFile, errors::Error> AtomicFile::Create(const std::string& path, const AtomicWriteOptions& opts) {
  AtomicFile file;
  file.sync_ = opts.sync;
  if (opts.followLinks) {
    auto resolved = resolveFinalLinks(path);
    if (!resolved) return std::unexpected(resolved.error());
    file.target_ = std::move(*resolved);
  } else {
    file.target_ = path;
  }
  struct stat st {};
  const bool exists = ::lstat(file.target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errors::FromErrno("stat", file.target_, errno));
  if (exists && S_ISDIR(st.st_mode)) return std::unexpected(errors::FromErrno("open", file.target_, EISDIR));
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A device or pipe: its directory entry must stay, so the bytes go to it.
    file.direct_ = true;
    file.fd_ = ::open(file.target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (file.fd_ < 0) return std::unexpected(errors::FromErrno("open", file.target_, errno));
    return file;
  }

  const std::string dir = dirOf(file.target_);
  const mode_t createMode = opts.applyUmask ? opts.mode : 0600;
  std::string tmp;
  for (int attempt = 0; attempt < 8 && file.fd_ < 0; ++attempt) {
    tmp = JoinPath(dir, baseOf(file.target_) + "." + randomPart() + ".tmp");
    file.fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (file.fd_ < 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("open", tmp, errno));
  }
  if (file.fd_ < 0) return std::unexpected(errors::FromErrno("open", tmp, EEXIST));
  file.tmp_ = tmp;

  std::optional<mode_t> finalMode;
  if (opts.keepExistingMode && exists && S_ISREG(st.st_mode)) {
    finalMode = st.st_mode & 0777;
  } else if (!opts.applyUmask) {
    finalMode = opts.mode;
  }
  if (finalMode && ::fchmod(file.fd_, *finalMode) != 0) {
    const int err = errno;
    file.Abort();
    return std::unexpected(errors::FromErrno("chmod", tmp, err));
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
  if (!WriteAll(fd_, data)) return std::unexpected(errors::FromErrno("write", direct_ ? target_ : tmp_, errno));
  return {};
}

std::expected<void, errors::Error> AtomicFile::Commit() {
  const std::string& named = direct_ ? target_ : tmp_;
  if (fd_ < 0) return std::unexpected(errors::FromErrno("close", named, EBADF));
  auto fail = [&](std::string_view op, const std::string& where, int err) -> std::expected<void, errors::Error> {
    auto e = errors::FromErrno(op, where, err);
    Abort();
    return std::unexpected(std::move(e));
  };
  if (sync_ && !direct_ && ::fsync(fd_) != 0) return fail("fsync", named, errno);
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && !(direct_ && errno == EINTR)) return fail("close", named, errno);
  if (direct_) return {};
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail("rename", target_, errno);
  tmp_.clear();
  if (sync_) return syncDir(dirOf(target_));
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
