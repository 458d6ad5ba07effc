// Internal to src/validate: do not include from outside the package.
//
// Lexical path functions with one rule everywhere ("/" separators, "."
// dropped, ".." resolved against the previous component) and the few file
// system queries the checks need.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::validate_internal {

[[nodiscard]] std::string Clean(std::string_view path);
[[nodiscard]] bool IsAbs(std::string_view path);
[[nodiscard]] std::string Join(std::string_view dir, std::string_view name);
// Everything but the last element, cleaned ("." when none, "/" at the root).
[[nodiscard]] std::string Dir(std::string_view path);
// From the last "." of the last element; empty when it has none.
[[nodiscard]] std::string Ext(std::string_view path);
// The elements of a cleaned absolute path, root excluded.
[[nodiscard]] std::vector<std::string> Components(std::string_view absClean);

// The working directory as the system reports it.
[[nodiscard]] std::expected<std::string, errors::Error> Getwd();
// Clean(path) made absolute against the working directory.
[[nodiscard]] std::expected<std::string, errors::Error> Abs(std::string_view path);
// Every symbolic link resolved; fails for a missing path, a dangling link or a loop.
[[nodiscard]] std::expected<std::string, errors::Error> RealPath(const std::string& path);

enum class NodeKind { Missing, Link, Regular, Directory, Other, Unreadable };
struct Node {
  NodeKind kind = NodeKind::Missing;
  int err = 0;  // errno when Missing or Unreadable
};
// What is at the path, without following a final link. Only ENOENT counts
// as missing; other failures are Unreadable.
[[nodiscard]] Node Inspect(const std::string& path);

}  // namespace sellbox::validate_internal
