/*
 * Finds the current user's home, configuration and cache directories, and checks directories
 * before they are used. UserHomeDir is the base: ConfigDir and UserCacheDir fall back to it when
 * their own variable gives nothing usable, and RefuseBroadWorkspaceRoot compares against it.
 * WithConfigDir stores a resolved configuration folder in a context, and ConfigDirOf reads it back
 * or resolves it afresh when the context has none. EnsurePrivateDir and RefuseBroadWorkspaceRoot
 * go by what the file system reports, not by how a path is spelled.
 */
#include "pathutils/pathutils.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <any>
#include <cstdlib>
#include <vector>

#include "ctx/context.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::pathutils {
namespace {

std::string passwdHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, and 16384 bytes are tried then.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and on, until it has
    // reached 1 MiB; from there ERANGE counts as a failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null result, so both have to be tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buf; the conversion to a string copies it before buf is destroyed.
    return found->pw_dir;
  }
}

// Whether two paths name the same directory, links followed; false when
// either cannot be examined.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one file system, so the device has to match too.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Stops at one character so that the root survives: "/home/u//" becomes "/home/u" and "///"
// becomes "/".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::expected<std::string, errors::Error> RunningExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return std::unexpected(errors::FromErrno("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating null, so the length must come from its result.
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.find_first_not_of(" \t\r\n") == std::string::npos) return std::unexpected(errors::New("empty executable path"));
  return path;
}

std::expected<std::string, errors::Error> UserHomeDir() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr) home = env;
  if (home.empty()) home = passwdHome();
  if (home.empty()) return std::unexpected(errors::New("user home directory is unknown"));
  return withoutTrailingSlash(std::move(home));
}

std::optional<std::string> ConfigDir() {
  if (const char* env = std::getenv("SELLBOX_CONFIG_DIR"); env != nullptr) {
    std::string dir = strutil::Trim(env);
    if (!dir.empty()) return dir;
  }
  auto home = UserHomeDir();
  if (!home) return std::nullopt;
  return JoinPath(*home, ".sellbox");
}

namespace {
constexpr std::string_view kConfigDirKey = "pathutils.config_dir";
}  // namespace

ctx::Context WithConfigDir(const ctx::Context& context, std::optional<std::string> dir) {
  // Stored as an optional string, the exact type the any_cast in ConfigDirOf asks for. With
  // another type the cast would give null and the environment would be read again.
  return context.WithValue(std::string(kConfigDirKey), std::move(dir));
}

std::optional<std::string> ConfigDirOf(const ctx::Context& context) {
  if (const std::any* value = context.Value(kConfigDirKey); value != nullptr) {
    // A stored nullopt is returned as it is; only a missing value or one of another type falls
    // through to ConfigDir.
    if (const auto* dir = std::any_cast<std::optional<std::string>>(value); dir != nullptr) return *dir;
  }
  return ConfigDir();
}

std::expected<std::string, errors::Error> UserCacheDir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return withoutTrailingSlash(xdg);
  }
  auto home = UserHomeDir();
  if (!home) return home;
  return JoinPath(*home, ".cache");
}

// An existing folder is narrowed, not rejected, for its mode: 0755 becomes 0700, 0550 becomes
// 0500, and 0500 is left alone.
std::expected<void, errors::Error> EnsurePrivateDir(const std::string& dir) {
  if (auto made = MkdirAll(dir, 0700); !made) return made;
  // Opened without following a final link, then judged by what was opened,
  // so a swap after the check changes nothing.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // With O_DIRECTORY and O_NOFOLLOW together, a final link may be reported by either errno, so
    // both lead to the same message.
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected(errors::New(dir + " is not a private directory: it is a link or not a directory"));
    }
    return std::unexpected(errors::FromErrno("open", dir, err));
  }
  struct stat st {};
  // Starts as success. Failures are stored here instead of returned at once, so that each path
  // reaches the close below.
  std::expected<void, errors::Error> out;
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(errors::FromErrno("stat", dir, errno));
  } else if (st.st_uid != ::geteuid()) {
    out = std::unexpected(errors::New(dir + " is not a private directory: another user owns it"));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    // Only the others' access is taken: a folder its owner made read-only
    // stays so.
    out = std::unexpected(errors::FromErrno("chmod", dir, errno));
  }
  ::close(fd);
  return out;
}

std::expected<void, errors::Error> RefuseBroadWorkspaceRoot(const std::string& dir) {
  // Identity, not spelling: "/tmp/..", a link to "/" or a home reached
  // through a link all name the same directory.
  if (sameDirectory(dir, "/")) return std::unexpected(errors::New(dir + " is the file-system root"));
  // When the home directory is unknown this comparison is skipped and the directory passes.
  if (auto home = UserHomeDir(); home && sameDirectory(dir, *home)) {
    return std::unexpected(errors::New(dir + " is the home directory"));
  }
  return {};
}

}  // namespace sellbox::pathutils
