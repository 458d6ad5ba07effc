// One pass over the entries of an open folder, for the sweeps, removals and
// listings that work below a descriptor rather than a path.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

namespace sellbox::pathutils {

struct DirEntry {
  std::string_view name;
  // The dirent type (DT_DIR, DT_REG, ...); DT_UNKNOWN where the file
  // system does not say, and the caller stats the name when it matters.
  unsigned char type = 0;
};

// Why a walk stopped: opening the folder for reading, or reading it; `err`
// is the errno.
struct DirWalkFault {
  enum class Stage { Open, Read };
  Stage stage = Stage::Open;
  int err = 0;
};

// Hands `each` every entry of the folder open as `dirFd`, from its start,
// "." and ".." left out. The walk reads through a descriptor of its own, so
// `dirFd` stays the caller's and may be walked again.
[[nodiscard]] std::expected<void, DirWalkFault> WalkDir(int dirFd, const std::function<void(const DirEntry&)>& each);

}  // namespace sellbox::pathutils
