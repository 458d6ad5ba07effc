// The small path language of async specs: "$.data.list[0].status".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::asynctask {

// The value the path names, or nullptr when it names nothing or null. An
// optional leading "$." is dropped and "$" is the whole value; "." and
// "[N]" separate segments, empty segments are skipped, and an unclosed "["
// drops the rest of the path.
[[nodiscard]] const nlohmann::ordered_json* Extract(const nlohmann::ordered_json& value, std::string_view path);

// The segments of a path as Extract reads them ("data", "[0]"), or an error
// saying why it can never name a scalar: it names the whole value, a "[" is
// not closed, or an index is no number of 0 or more.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> PathSegments(std::string_view path);

// Text form of a scalar (task ids and statuses): texts trimmed, integers
// and exact number literals as their digits, floats in fixed notation
// without trailing zeros, booleans as true/false; "" for anything else.
[[nodiscard]] std::string AsString(const nlohmann::ordered_json& value);

}  // namespace sellbox::asynctask
