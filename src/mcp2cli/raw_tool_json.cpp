#include "mcp2cli/raw_tool_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"

namespace sellbox::mcp2cli {

namespace {

using Json = nlohmann::ordered_json;

std::expected<std::string, errors::Error> text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(errors::New(fmt::format("raw tool: {}: not a string", key)));
  return it->get<std::string>();
}

std::expected<ir::JSONValue, errors::Error> object(const Json& tool, const char* key) {
  auto it = tool.find(key);
  if (it == tool.end() || it->is_null()) return ir::JSONValue();
  if (!it->is_object()) return std::unexpected(errors::New(fmt::format("raw tool: {}: not an object", key)));
  return ir::JSONValue(*it);
}

}  // namespace

std::expected<RawTool, errors::Error> RawToolFromJSON(const Json& value) {
  if (!value.is_object()) return std::unexpected(errors::New("raw tool: not an object"));
  RawTool tool;
  auto name = text(value, "name");
  if (!name) return std::unexpected(name.error());
  tool.Name = std::move(*name);
  auto description = text(value, "description");
  if (!description) return std::unexpected(description.error());
  tool.Description = std::move(*description);
  struct Slot {
    const char* key;
    ir::JSONValue* out;
  } slots[] = {{"inputSchema", &tool.InputSchema},
               {"outputSchema", &tool.OutputSchema},
               {"meta", &tool.Meta},
               {"_meta", &tool.UnderMeta}};
  for (const auto& slot : slots) {
    auto v = object(value, slot.key);
    if (!v) return std::unexpected(v.error());
    *slot.out = std::move(*v);
  }
  return tool;
}

std::expected<std::vector<RawTool>, errors::Error> RawToolsFromJSON(const Json& value) {
  const Json* list = &value;
  if (value.is_object()) {
    auto it = value.find("tools");
    if (it == value.end() || it->is_null()) return std::vector<RawTool>{};
    list = &*it;
  }
  if (!list->is_array()) return std::unexpected(errors::New("raw tools: not a list"));
  std::vector<RawTool> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto tool = RawToolFromJSON((*list)[i]);
    if (!tool) return std::unexpected(errors::Wrapf(fmt::format("raw tools[{}]", i), tool.error()));
    out.push_back(std::move(*tool));
  }
  return out;
}

std::expected<std::vector<RawTool>, errors::Error> DecodeRawTools(std::string_view text) {
  auto decoded = jsonstrict::Decode(text, {.numbers = jsonstrict::NumberMode::Native});
  if (!decoded) return std::unexpected(errors::New("raw tools: " + decoded.error().message));
  return RawToolsFromJSON(*decoded);
}

Json RawToolToJSON(const RawTool& tool) {
  Json out = Json::object();
  out["name"] = tool.Name;
  if (!tool.Description.empty()) out["description"] = tool.Description;
  if (tool.InputSchema) out["inputSchema"] = *tool.InputSchema;
  if (tool.OutputSchema) out["outputSchema"] = *tool.OutputSchema;
  if (tool.Meta) out["meta"] = *tool.Meta;
  if (tool.UnderMeta) out["_meta"] = *tool.UnderMeta;
  return out;
}

}  // namespace sellbox::mcp2cli
