#include "cache/store.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace sellbox::cache {

// Saved catalogs and their metadata arrive with the catalog cache; until then
// the directory only has to exist.
std::expected<bool, errors::Error> Store::EnsureFormatVersion(int) {
  if (::mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(errors::FromErrno("mkdir", Dir, errno));
  }
  return false;
}

}  // namespace sellbox::cache
