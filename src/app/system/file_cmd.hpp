// The `file` group and `file inspect`: a compact, read-only manifest of a
// local file (size and SHA-256) or directory tree (every file below it with
// its relative path and size, and the totals).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newFileCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newFileInspectCommand();

// The manifest of a path already checked as a safe input path. A missing
// path is a validation error (subreason path_not_found), so is anything but
// a regular file or a directory (subreason not_regular_file: devices, pipes
// and sockets are never opened for reading); any other status failure, or a
// file that cannot be read, comes back as the plain system error. Unreadable
// entries below a directory are left out silently.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> inspectLocalPath(const std::string& safePath);

}  // namespace sellbox::app
