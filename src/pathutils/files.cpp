#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = JoinPath(dir, baseOf(path) + "." + randomPart() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errors::FromErrno("open", tmp, errno));
  }
  if (fd < 0) return std::unexpected(errors::FromErrno("open", tmp, EEXIST));

  auto fail = [&](std::string_view op, int errnum) -> std::expected<void, errors::Error> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errors::FromErrno(op, tmp, errnum));
  };
  // The umask may have narrowed the mode further; the store wants 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errors::FromErrno("rename", path, saved));
  }
  return syncDir(dir);
}

}  // namespace sellbox::pathutils
