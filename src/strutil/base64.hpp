// Base64 for the whole program: the standard alphabet with padding (HTTP
// Basic credentials, cache entries) and the unpadded URL-safe alphabet
// (markers embedded in Markdown).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::strutil {

// Standard alphabet, padded to whole quanta of four.
[[nodiscard]] std::string Base64Encode(std::string_view data);

struct Base64Error {
  std::size_t offset = 0;   // the input byte refused
  bool badLength = false;   // the text ends inside a quantum
};

// Standard padded text; CR and LF are skipped wherever they fall. Padding
// is accepted only in the last two places of the final quantum.
[[nodiscard]] std::expected<std::string, Base64Error> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// Unpadded URL-safe text only: padding, line breaks and any other byte
// outside the alphabet are refused, as is a dangling sixth of a byte.
[[nodiscard]] std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace sellbox::strutil
