// Paths of the current user and whole-file reads.
#pragma once

#include <expected>
#include <string>

#include "errors/error.hpp"

namespace sellbox::pathutils {

// The current user's home directory: HOME when set and not empty, else the
// password database entry. Trailing slashes are removed ("/" stays "/").
// Fails with "user home directory is unknown" when neither gives one.
[[nodiscard]] std::expected<std::string, errors::Error> UserHomeDir();

// The whole content of a file. Failures name the step and the path
// ("open", "read"); a directory fails as a read with EISDIR.
[[nodiscard]] std::expected<std::string, errors::Error> ReadFile(const std::string& path);

}  // namespace sellbox::pathutils
