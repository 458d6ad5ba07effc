// Paths of the current user.
#pragma once

#include <expected>
#include <string>

#include "errors/error.hpp"

namespace sellbox::pathutils {

// The current user's home directory: HOME when set and not empty, else the
// password database entry. Trailing slashes are removed ("/" stays "/").
// Fails with "user home directory is unknown" when neither gives one.
[[nodiscard]] std::expected<std::string, errors::Error> UserHomeDir();

}  // namespace sellbox::pathutils
