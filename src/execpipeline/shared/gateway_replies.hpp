// Readers of the business replies the pipeline's remote tools give through
// the gateway proxy, and the classification of a failed tool call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::execpipeline {

// False for an absent value, null, a text that is empty or "null" once
// trimmed, an empty list or object; true otherwise (0 and false included).
[[nodiscard]] bool hasNonEmpty(const nlohmann::ordered_json* value);
[[nodiscard]] bool hasNonEmpty(const nlohmann::ordered_json& value);

// Searches `depth` levels down (an object's own member first, even a null
// one; list elements in order); nullptr when not found.
[[nodiscard]] const nlohmann::ordered_json* findJSONKey(const nlohmann::ordered_json* value, std::string_view key,
                                                        int depth);

// The real answer inside {data: {content: [{text: "<json object>"}]}}: the
// first content item whose text parses as an object; else `data` when it is
// an object; else the input.
[[nodiscard]] nlohmann::ordered_json unwrapBusinessObject(const nlohmann::ordered_json& object);

[[nodiscard]] std::string stringifyErrorValue(const nlohmann::ordered_json& value);
// The first of errorMsg, message, msg with content, else `error`.
[[nodiscard]] std::string gatewayErrorText(const nlohmann::ordered_json& object);
// "[code] message", "[code]" or the message.
[[nodiscard]] std::string formatUpstreamError(const nlohmann::ordered_json& object);
// "prefix: message" with line feeds as blanks and the message cut to 200
// characters; the prefix alone for an empty or "<nil>" message.
[[nodiscard]] std::string sanitizeUpstreamMessage(std::string_view prefix, std::string_view message);

// The first JSON value of `text`, numbers as exact decimal text; whatever
// follows it is not looked at. Empty or malformed text gives the decoder's
// message ("unexpected end of JSON input", ...).
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> decodeJSONUseNumber(std::string_view text);

[[nodiscard]] bool isMCPToolNotFound(const errors::Error& err);
[[nodiscard]] bool isMCPToolBusinessError(const errors::Error& err);

}  // namespace sellbox::execpipeline
