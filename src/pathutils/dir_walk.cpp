/*
 * Duplicates the caller's descriptor and calls back as each entry is read, so entries before a
 * read error are already delivered when the fault returns.
 */
#include "pathutils/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sellbox::pathutils {

std::expected<void, DirWalkFault> WalkDir(int dirFd, const std::function<void(const DirEntry&)>& each) {
  const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(DirWalkFault{.stage = DirWalkFault::Stage::Open, .err = errno});
  // On success the stream owns `own` and closedir closes it.
  DIR* handle = ::fdopendir(own);
  if (handle == nullptr) {
    const int err = errno;
    ::close(own);
    return std::unexpected(DirWalkFault{.stage = DirWalkFault::Stage::Open, .err = err});
  }
  // A duplicate shares the read position of `dirFd`.
  ::rewinddir(handle);
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    // The name points into the stream's storage, which the next read may overwrite, so a callback
    // that keeps it must copy it.
    if (name != "." && name != "..") each(DirEntry{.name = name, .type = entry->d_type});
    // readdir returns null both at the end and on failure; clearing errno after the callback keeps
    // its leftovers from looking like a read error.
    errno = 0;
  }
  const int err = errno;
  ::closedir(handle);
  if (err != 0) return std::unexpected(DirWalkFault{.stage = DirWalkFault::Stage::Read, .err = err});
  return {};
}

}  // namespace sellbox::pathutils
