// Internal to src/validate: do not include from outside the package.
#pragma once

#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::validate_internal {

// The output-path rules for names Windows would misinterpret, in their fixed
// order; the first that matches gives "<flag> path is invalid on Windows: ..."
// with its subreason and hint.
[[nodiscard]] std::expected<void, errors::Error> PlatformOutputPath(std::string_view path,
                                                                            std::string_view flag);

// Whether a path component names a Windows device (CON, nul.txt, COM1, LPT³...).
[[nodiscard]] bool IsWindowsReservedComponent(std::string_view component);

}  // namespace sellbox::validate_internal
