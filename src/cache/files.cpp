/*
 * Reads and removes cache files, returning failures as error values; reading and tree removal are
 * handed to pathutils, while a single file is unlinked here.
 */
#include <unistd.h>

#include <cerrno>

#include "cache/internal/files.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::cache_internal {
std::expected<std::string, errors::Error> ReadFile(const std::string& path) { return pathutils::ReadFile(path); }

std::expected<void, errors::Error> RemoveFile(const std::string& path, Missing missing) {
  if (::unlink(path.c_str()) != 0) {
    // Only ENOENT is forgiven; ENOTDIR, for example, fails even under Allowed.
    if (missing == Missing::Allowed && errno == ENOENT) return {};
    return std::unexpected(errors::FromErrno("remove", path, errno));
  }
  return {};
}

std::expected<void, errors::Error> RemoveAll(const std::string& path) { return pathutils::RemoveTreeAside(path); }

}  // namespace sellbox::cache_internal
