// The environment variables the program reads, with what each means and its
// default: the one list that the table of docs/reference.md is checked against.
#pragma once

#include <span>
#include <string_view>

namespace sellbox::config {

struct EnvironmentVariable {
  std::string_view Name;
  std::string_view Meaning;
  std::string_view Default;  // what holds while the variable is unset
};

// In the order docs/reference.md shows them: the program's own, then those shared
// with the desktop app and agent hosts, then the general ones.
[[nodiscard]] std::span<const EnvironmentVariable> EnvironmentVariables();

}  // namespace sellbox::config
