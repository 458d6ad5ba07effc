/*
 * Turns the loosely shaped JSON replies of remote tools into values and error texts that the
 * pipeline can use. hasNonEmpty decides what counts as content, and gatewayErrorText and
 * formatUpstreamError rely on it to pass over blank members. The functions keep no state and leave
 * their input unchanged. unwrapBusinessObject returns a copy, while findJSONKey returns a pointer
 * into the caller's tree.
 */
#include "execpipeline/shared/gateway_replies.hpp"

#include <nlohmann/json.hpp>

#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

std::string trimmedText(const Json& value) { return std::string(strutil::TrimSpace(plainValueText(value))); }

}  // namespace

bool hasNonEmpty(const Json* value) { return value != nullptr && hasNonEmpty(*value); }

bool hasNonEmpty(const Json& value) {
  if (value.is_null()) return false;
  // Only the exact lower-case word counts as null here, so " null " is empty while "NULL" is
  // content.
  if (value.is_string()) {
    std::string_view s = strutil::TrimSpace(value.get_ref<const std::string&>());
    return !s.empty() && s != "null";
  }
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Depth-first, so a deep hit under an earlier member wins over a shallower one under a later
// member. The result is valid only while the searched tree lives unchanged.
const Json* findJSONKey(const Json* value, std::string_view key, int depth) {
  if (depth < 0 || value == nullptr) return nullptr;
  if (value->is_object()) {
    auto own = value->find(std::string(key));
    if (own != value->end()) return &*own;
    for (const auto& [k, v] : value->items()) {
      if (const Json* hit = findJSONKey(&v, key, depth - 1)) return hit;
    }
    return nullptr;
  }
  // Entering a list uses up a level: in [{"k":5}] the key needs depth 1, since at depth 0 the
  // elements are searched with -1 and give nothing.
  if (value->is_array()) {
    for (const Json& v : *value) {
      if (const Json* hit = findJSONKey(&v, key, depth - 1)) return hit;
    }
  }
  return nullptr;
}

Json unwrapBusinessObject(const Json& object) {
  auto data = object.is_object() ? object.find("data") : object.end();
  if (!object.is_object() || data == object.end() || !data->is_object()) return object;
  auto content = data->find("content");
  if (content != data->end() && content->is_array()) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      auto text = item.find("text");
      // The type check must come before get_ref, which throws on a value that is not a string.
      if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
      auto parsed = jsonstrict::Decode(text->get_ref<const std::string&>());
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
  }
  return *data;
}

std::string stringifyErrorValue(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* key : {"errorMsg", "message"}) {
      auto it = value.find(key);
      if (it != value.end() && !it->is_null()) return plainValueText(*it);
    }
  }
  return jsonstrict::Encode(value);
}

std::string gatewayErrorText(const Json& object) {
  if (!object.is_object()) return {};
  for (const char* key : {"errorMsg", "message", "msg"}) {
    auto it = object.find(key);
    if (it != object.end() && hasNonEmpty(*it)) return plainValueText(*it);
  }
  auto err = object.find("error");
  if (err != object.end() && hasNonEmpty(*err)) return stringifyErrorValue(*err);
  return {};
}

std::string formatUpstreamError(const Json& object) {
  std::string code;
  std::string message;
  if (object.is_object()) {
    if (auto it = object.find("errorCode"); it != object.end() && hasNonEmpty(*it)) code = trimmedText(*it);
    if (auto it = object.find("errorMsg"); it != object.end() && hasNonEmpty(*it)) message = trimmedText(*it);
  }
  if (!code.empty() && !message.empty()) return "[" + code + "] " + message;
  if (!code.empty()) return "[" + code + "]";
  return message;
}

// Trimming comes first, so line feeds at the ends vanish and only inner ones become blanks. The
// limit applies to the message alone; the prefix is added in full.
std::string sanitizeUpstreamMessage(std::string_view prefix, std::string_view message) {
  std::string m(strutil::TrimSpace(message));
  if (m.empty() || m == "<nil>") return std::string(prefix);
  for (char& c : m) {
    if (c == '\n') c = ' ';
  }
  return std::string(prefix) + ": " + strutil::RunePrefix(m, 200);
}

std::expected<Json, errors::Error> decodeJSONUseNumber(std::string_view text) {
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto value = jsonstrict::DecodeFirst(text, options);
  if (!value) return std::unexpected(errors::New(value.error().message));
  return std::move(*value);
}

// The match is case-sensitive and may hit anywhere in the text. "mcp tool error: item not found"
// satisfies both this and isMCPToolBusinessError, so the order in which a caller asks matters.
bool isMCPToolNotFound(const errors::Error& err) {
  if (!err) return false;
  std::string text = err.Text();
  return text.find("not found") != std::string::npos || text.find("not registered") != std::string::npos ||
         text.find("Unknown tool") != std::string::npos;
}

bool isMCPToolBusinessError(const errors::Error& err) {
  return err && err.Text().starts_with("mcp tool error:");
}

}  // namespace sellbox::execpipeline
