// Paths of the current user, whole-file reads and atomic file replacement.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::pathutils {

// The current user's home directory: HOME when set and not empty, else the
// password database entry. Trailing slashes are removed ("/" stays "/").
// Fails with "user home directory is unknown" when neither gives one.
[[nodiscard]] std::expected<std::string, errors::Error> UserHomeDir();

// The whole content of a file. Failures name the step and the path
// ("open", "read"); a directory fails as a read with EISDIR.
[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);
// The rest of an open file, which is closed afterwards on every path; `path`
// only names it in errors.
[[nodiscard]] std::expected<std::string, errors::Error> ReadDescriptor(int fd, const std::string& path);

// dir + "/" + name (no slash doubled); name alone when dir is empty.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// Creates the directory and its missing parents with `mode`.
[[nodiscard]] std::expected<void, errors::Error> MkdirAll(const std::string& dir, mode_t mode);

// Writes through "<base>.<random>.tmp" in the target's directory: mode 0600,
// write, fsync, close, rename, fsync of the directory. On failure the
// temporary file is removed and the target is untouched, so readers and
// concurrent writers only ever see a whole file.
[[nodiscard]] std::expected<void, errors::Error> WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace sellbox::pathutils
