// Reading the text answers of remote tools: the tool's own JSON object, or
// the gateway's tool envelope around it, with every number kept exactly.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::app::site {

// The first JSON value of the bytes, numbers kept as their exact decimal
// text; whatever follows that value is not examined.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeAppJSONUseNumber(std::string_view bytes);

// Always an object: the object in the first non-empty text item of
// data.content (or {"text": it} when it holds no object), else the whole
// text as an object, else {"raw": the text}.
[[nodiscard]] nlohmann::ordered_json parseMCPEnvelope(std::string_view text);

}  // namespace sellbox::app::site
