// Internal to cache; do not include from other packages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::cache_internal {

// Creates the directory and its missing parents with mode 0755.
[[nodiscard]] std::expected<void, errors::Error> MkdirAll(const std::string& dir);

// Writes through "<base>.<random>.tmp" in the target's directory: mode 0600,
// write, fsync, close, rename, fsync of the directory. On failure the
// temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data);

[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);

// Removes one file; with missing_ok a file that does not exist is success.
[[nodiscard]] std::expected<void, errors::Error> RemoveFile(const std::string& path, bool missing_ok);

// Removes a tree; a missing tree is success.
[[nodiscard]] std::expected<void, errors::Error> RemoveAll(const std::string& path);

[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace sellbox::cache_internal
