/*
 * Reads string metadata from a tool descriptor; a null, non-object, missing, non-string or empty
 * value comes back as an empty string, so the second object is asked in each of these cases.
 */
#include "mcp2cli/shared/raw_tool.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::mcp2cli {

namespace {

std::string nonEmptyString(const ir::JSONValue& object, std::string_view key) {
  if (!object || !object->is_object()) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string RawTool::MetaString(std::string_view key) const {
  if (std::string value = nonEmptyString(Meta, key); !value.empty()) return value;
  return nonEmptyString(UnderMeta, key);
}

}  // namespace sellbox::mcp2cli
