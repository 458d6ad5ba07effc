// Internal to jsonstrict; do not include from other packages.
//
// The decoder's two ways. The direct reader builds the value in one pass
// and takes only the common case: text it accepts is exactly what the
// checked way accepts, and it gives the very same value. On anything else
// (a fault, a limit reached, a duplicate key, bad UTF-8, an unpaired
// surrogate, a number past the double range) it gives up, and the checked
// way, whose errors carry the texts and positions callers rely on, decodes
// the text from the start.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "jsonstrict/json.hpp"

namespace sellbox::jsonstrict_internal {

// The value of the first JSON value of `text`, and with `single` nothing but
// white space after it; nullopt when the direct reader gives up.
[[nodiscard]] std::optional<jsonstrict::Value> DirectDecode(std::string_view text,
                                                            const jsonstrict::DecodeOptions& options, bool single);

// The checked way alone: the scanner first, then nlohmann's parser.
[[nodiscard]] std::expected<jsonstrict::Value, jsonstrict::DecodeError> CheckedDecode(
    std::string_view text, const jsonstrict::DecodeOptions& options, bool single);

}  // namespace sellbox::jsonstrict_internal
