/*
 * Creates temporary folders that stay claimed through an exclusive flock on an open descriptor,
 * and sweeps away the ones nobody claims any more. The kernel drops the lock once the descriptor
 * is closed, also when the process dies, so a lock the sweep can take marks a folder as abandoned.
 * Making and sweeping must agree on the temp root, the name shape and the lock.
 */
#include "pathutils/held_temp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "pathutils/dir_walk.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::pathutils {
namespace {

// Inside a kept folder: no sweep takes it.
constexpr const char* kKeptMark = ".sellbox-kept";
// Shared by the mkdtemp pattern and the name check, so that the sweep recognises what Make
// creates.
constexpr std::size_t kRandomPart = 6;

std::string tempRoot() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec || dir.empty() ? std::string("/tmp") : dir;
}

bool isHeldName(std::string_view name, std::string_view prefix) {
  // With prefix "ab-", "ab-x1Y2z3" passes (3 + 6 characters), while "ab-x1" and "ab-x1Y2z_" do
  // not.
  if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Whether `name` in `dirFd` still is the folder open as `fd`.
bool stillNamed(int dirFd, const char* name, int fd) {
  struct stat byName {}, byFd {};
  // Device and inode together identify a folder, so one recreated under the same name does not
  // match while `fd` is open.
  return ::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &byFd) == 0 &&
         byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

}  // namespace

std::expected<HeldTempDir, errors::Error> HeldTempDir::Make(std::string_view prefix, std::string_view op) {
  const std::string root = tempRoot();
  for (int attempt = 0;; ++attempt) {
    std::string pattern = JoinPath(root, std::string(prefix) + std::string(kRandomPart, 'X'));
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errors::FromErrno(op, pattern, errno));
    // A sweep may take the new folder for an abandoned one before it is
    // held: then it is gone, or the sweep holds it, and another is made.
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(AT_FDCWD, pattern.c_str(), fd)) {
      HeldTempDir held;
      held.path_ = std::move(pattern);
      held.fd_ = UniqueFd(fd);
      return held;
    }
    // A folder that opened but was lost to a sweep reports EBUSY; otherwise errno still comes from
    // open, and is saved before close can change it.
    const int err = fd >= 0 ? EBUSY : errno;
    if (fd >= 0) ::close(fd);
    // Attempts run from 0 to 8, so the ninth lost folder ends the loop. A failing mkdtemp is not
    // retried.
    if (attempt == 8) return std::unexpected(errors::FromErrno(op, pattern, err));
  }
}

void HeldTempDir::Keep() const {
  if (!fd_.Valid()) return;
  const int mark = ::openat(fd_.Get(), kKeptMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (mark >= 0) ::close(mark);
}

std::size_t RemoveAbandonedTempDirs(std::string_view prefix, const std::function<bool(const std::string& dir)>& inUse) {
  const std::string root = tempRoot();
  const int dirFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // Names are gathered first, so nothing is deleted from the root while it is being walked.
  std::vector<std::string> names;
  (void)WalkDir(dirFd, [&](const DirEntry& entry) {
    if (isHeldName(entry.name, prefix)) names.emplace_back(entry.name);
  });
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Already gone, not openable, or a symlink or plain file with a matching name.
    if (fd < 0) continue;
    struct stat st {};
    struct stat kept {};
    // Removed only while held here, and only while the name still is it.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(fd, kKeptMark, &kept, AT_SYMLINK_NOFOLLOW) != 0 && stillNamed(dirFd, name.c_str(), fd) &&
        !(inUse && inUse(JoinPath(root, name))) && RemoveTreeAt(dirFd, name)) {
      ++removed;
    }
    ::close(fd);
  }
  ::close(dirFd);
  return removed;
}

}  // namespace sellbox::pathutils
