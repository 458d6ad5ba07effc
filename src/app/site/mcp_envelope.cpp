#include "app/site/mcp_envelope.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "execpipeline/shared/gateway_replies.hpp"

namespace sellbox::app::site {
namespace {

using Json = nlohmann::ordered_json;

// A member that is absent or null counts as missing; any other value must
// have the expected type for the envelope to be read at all.
bool envMemberFits(const Json& object, const char* key, bool (Json::*is)() const noexcept) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || ((*it).*is)();
}

// The text of the first "text" item with a non-empty text; nullopt when the
// value is not the envelope shape (or has no such item).
std::optional<std::string> envFirstText(const Json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  if (!envMemberFits(envelope, "data", &Json::is_object)) return std::nullopt;
  auto data = envelope.find("data");
  if (data == envelope.end() || data->is_null()) return std::nullopt;
  if (!envMemberFits(*data, "content", &Json::is_array)) return std::nullopt;
  auto content = data->find("content");
  if (content == data->end() || content->is_null()) return std::nullopt;
  // Shape first: one malformed item makes the whole text no envelope.
  for (const Json& item : *content) {
    if (item.is_null()) continue;
    if (!item.is_object() || !envMemberFits(item, "type", &Json::is_string) ||
        !envMemberFits(item, "text", &Json::is_string)) {
      return std::nullopt;
    }
  }
  for (const Json& item : *content) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto text = item.find("text");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    return text->get<std::string>();
  }
  return std::nullopt;
}

// An object, null read as an empty one; nullopt for anything else.
std::optional<Json> envObject(std::string_view text) {
  auto value = decodeAppJSONUseNumber(text);
  if (!value) return std::nullopt;
  if (value->is_null()) return Json::object();
  if (!value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::expected<Json, errors::Error> decodeAppJSONUseNumber(std::string_view bytes) {
  return execpipeline::decodeJSONUseNumber(bytes);
}

Json parseMCPEnvelope(std::string_view text) {
  if (auto envelope = decodeAppJSONUseNumber(text)) {
    if (auto inner = envFirstText(*envelope)) {
      if (auto object = envObject(*inner)) return std::move(*object);
      return Json{{"text", *inner}};
    }
  }
  if (auto object = envObject(text)) return std::move(*object);
  return Json{{"raw", std::string(text)}};
}

}  // namespace sellbox::app::site
