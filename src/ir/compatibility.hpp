// Compatibility windows and the declarations of a tool that are active for
// the running program. Everything malformed, unsafe or ambiguous is dropped.
#pragma once

#include "ir/model.hpp"

#include <optional>
#include <string_view>

namespace sellbox::ir {

// Version texts: [v]MAJOR.MINOR.PATCH[-pre][+build].
[[nodiscard]] bool ValidCLIVersion(std::string_view version);
// <0, 0, >0; nullopt when either is not a valid version.
[[nodiscard]] std::optional<int> CompareCLIVersions(std::string_view a, std::string_view b);

[[nodiscard]] bool CompatibilityWindowActive(const CompatibilityWindow& window, std::string_view cliVersion,
                                             std::string_view actionVersion);

// Non-empty, no surrounding blanks, [A-Za-z0-9_][A-Za-z0-9_-]*.
[[nodiscard]] bool ValidCompatibilityFlagName(std::string_view name);

// Version 1 with the surviving entries, or empty metadata (version 0).
[[nodiscard]] CompatibilityMetadata ActiveToolCompatibility(std::string_view cliVersion, const Tool& tool);

}  // namespace sellbox::ir
