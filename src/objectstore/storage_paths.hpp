// Internal to the objectstore package: do not include from outside it.
// Lexical path helpers of the control storage and the lock manager, with the
// semantics the store's path rules are written in ("/" separators only).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::objectstore::storage_internal {

// The shortest lexically equal path: no doubled or trailing "/", no "."
// element, ".." resolved against its parent where one exists; "" gives ".".
[[nodiscard]] std::string cleanPath(std::string_view path);
[[nodiscard]] bool isAbsPath(std::string_view path);
// cleanPath(cwd + "/" + path) for a relative path, cleanPath(path) otherwise.
[[nodiscard]] std::expected<std::string, errors::Error> absPath(std::string_view path);
// The relative path from base to target (both absolute or both relative);
// nothing when none can be formed.
[[nodiscard]] std::optional<std::string> relPath(std::string_view base, std::string_view target);
// cleanPath of the non-empty parts joined by "/".
[[nodiscard]] std::string joinPaths(std::string_view a, std::string_view b);
// The parent directory, as cleaned ("." for a bare name).
[[nodiscard]] std::string dirPath(std::string_view path);
// Whether rel is ".." or begins with the ".." element.
[[nodiscard]] bool startsWithDotDot(std::string_view rel);
// All links resolved (realpath); system errors keep their condition.
[[nodiscard]] std::expected<std::string, errors::Error> evalSymlinks(const std::string& path);

}  // namespace sellbox::objectstore::storage_internal
