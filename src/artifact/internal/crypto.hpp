// Internal to src/artifact; do not include from other packages.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::artifact_internal {

// 64 lowercase hexadecimal digits of the SHA-256 of `data`.

// `n` bytes from the operating system's cryptographic random source, as
// 2*n lowercase hexadecimal digits.
[[nodiscard]] std::expected<std::string, errors::Error> RandomHex(std::size_t n);

// The text equals its trimmed form and is not empty.
[[nodiscard]] bool Exact(std::string_view s);

}  // namespace sellbox::artifact_internal
