// Folders of a run's own in the temporary directory that no run leaves
// behind for long: each is marked as held while its maker lives (an flock on
// the folder, which the kernel drops when the process ends, however it
// ends), and a later run of the same kind removes the ones nobody holds.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/unique_fd.hpp"

namespace sellbox::pathutils {

class HeldTempDir {
 public:
  // Makes "<prefix>XXXXXX" (mode 0700) in the temporary directory (TMPDIR,
  // else /tmp) and holds it. Fails as FromErrno(`op`, the pattern, errno).
  [[nodiscard]] static std::expected<HeldTempDir, errors::Error> Make(std::string_view prefix, std::string_view op);

  // Destroying it lets go of the folder (it stays; removing it is the
  // owner's).

  [[nodiscard]] const std::string& Path() const { return path_; }
  // Marks the folder as kept on purpose past this process (a browser left
  // running with it): no sweep removes it.
  void Keep() const;

 private:
  std::string path_;
  UniqueFd fd_;
};

// Removes the folders "<prefix>XXXXXX" of the temporary directory that this
// user owns, that no live process holds, that were not kept and that
// `inUse` (when given) does not claim: what runs killed before they could
// remove them left. Returns how many it removed.
std::size_t RemoveAbandonedTempDirs(std::string_view prefix,
                                    const std::function<bool(const std::string& dir)>& inUse = {});

}  // namespace sellbox::pathutils
