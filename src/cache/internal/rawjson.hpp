// Internal to cache; do not include from other packages.
//
// A byte-exact view of JSON documents: snapshot payloads are carried as the
// raw text of one value, so reading a snapshot must not re-encode them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::cache_internal {

// The value with insignificant white space removed; fails unless the text is
// exactly one JSON value (white space around it allowed).
[[nodiscard]] std::expected<std::string, errors::Error> CompactJSON(std::string_view text);

// The members of a top-level object as (decoded key, raw value text), in
// file order. Fails unless the text is exactly one JSON object.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string_view>>, errors::Error> ObjectMembers(
    std::string_view text);

// The decoded content of a raw JSON string token.
[[nodiscard]] std::expected<std::string, errors::Error> DecodeString(std::string_view raw);

[[nodiscard]] std::string EncodeString(std::string_view text);

}  // namespace sellbox::cache_internal
