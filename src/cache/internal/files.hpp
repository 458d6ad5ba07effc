// Internal to cache; do not include from other packages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "pathutils/pathutils.hpp"

namespace sellbox::cache_internal {

// Cache directories are the user's alone, like the rest of the
// configuration folder.
[[nodiscard]] inline std::expected<void, errors::Error> MkdirAll(const std::string& dir) {
  return pathutils::MkdirAll(dir, 0700);
}
using pathutils::WriteFileAtomic;

[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);

// Removes one file; when a Missing file is Allowed, one that does not exist
// is success.
enum class Missing { Refused, Allowed };
[[nodiscard]] std::expected<void, errors::Error> RemoveFile(const std::string& path, Missing missing);

// Removes a tree; a missing tree is success. Writers of the tree meanwhile
// neither fail the removal nor have a half entry left: what they publish
// after it began lands in a fresh tree, or in the old one and goes with it.
[[nodiscard]] std::expected<void, errors::Error> RemoveAll(const std::string& path);

using pathutils::JoinPath;

}  // namespace sellbox::cache_internal
