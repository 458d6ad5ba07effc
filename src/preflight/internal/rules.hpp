// Internal to src/preflight: do not include from outside the package.
//
// Name tests shared by the checks and the hints that announce them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ir/model.hpp"

namespace sellbox::preflight_internal {

// Each part lower-cased, trimmed and with "_" as "-"; empty parts dropped;
// the rest joined with single spaces.
[[nodiscard]] std::string normalizedName(std::initializer_list<std::string_view> parts);
// The normalised CLI and RPC names of a tool.
[[nodiscard]] std::string toolName(const ir::Tool& tool);
// Whether the tool's input schema declares a property of exactly this name.
[[nodiscard]] bool hasParam(const ir::Tool& tool, std::string_view name);

}  // namespace sellbox::preflight_internal
