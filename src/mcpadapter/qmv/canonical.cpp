/*
 * Produces the stable JSON text that digests of frozen names and raw tool listings are taken over.
 * `FrozenEntries` and `RawTools` build arrays of records in a fixed key order and pass them to
 * `Encode`; free-form objects go through `Value` first, so their key order and number spelling
 * cannot affect the text. Array order is kept as given, so callers must supply a stable order.
 */
#include "mcpadapter/qmv/canonical.hpp"

#include <nlohmann/json.hpp>


#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::mcpadapter::qmv::canonical {

std::expected<nlohmann::ordered_json, errors::Error> Value(const nlohmann::ordered_json& value) {
  auto canonical = jsonstrict::CanonicalValue(value, jsonstrict::CanonicalNumbers::ECMAScript);
  if (!canonical) return std::unexpected(errors::New(canonical.error().text));
  return std::move(*canonical);
}

std::string Encode(const nlohmann::ordered_json& value) {
  jsonstrict::EncodeOptions options;
  // Part of the digested format: turning this off would change the text, and so the digest, of any
  // entry containing such a character.
  options.escape_html = true;
  return jsonstrict::Encode(value, options);
}

std::expected<std::string, errors::Error> FrozenEntries(const std::vector<FrozenEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FrozenEntry& entry : entries) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    // `ordered_json` writes keys in insertion order, so moving these assignments changes the
    // output bytes.
    record["domain_name"] = entry.DomainName;
    record["rpc_name"] = entry.RPCName;
    record["command"] = entry.Command;
    record["group"] = entry.Group;
    record["cli_name"] = entry.CLIName;
    list.push_back(std::move(record));
  }
  return Encode(list);
}

std::expected<std::string, errors::Error> RawTools(const std::vector<mcp2cli::RawTool>& tools) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const mcp2cli::RawTool& tool : tools) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = tool.Name;
    if (!tool.Description.empty()) record["description"] = tool.Description;
    const std::pair<const char*, const ir::JSONValue*> objects[] = {
        {"inputSchema", &tool.InputSchema},
        {"outputSchema", &tool.OutputSchema},
        {"meta", &tool.Meta},
        {"_meta", &tool.UnderMeta},
    };
    for (const auto& [key, object] : objects) {
      // Absent, null and empty objects are all left out, so a tool "a" without schemas encodes as
      // {"name":"a"} whichever of the three it had.
      if (!*object || (*object)->is_null() || ((*object)->is_object() && (*object)->empty())) continue;
      auto converted = Value(**object);
      // One object that cannot be made canonical fails the whole listing; no partial text is
      // returned.
      if (!converted) return std::unexpected(converted.error());
      record[key] = std::move(*converted);
    }
    list.push_back(std::move(record));
  }
  return Encode(list);
}

}  // namespace sellbox::mcpadapter::qmv::canonical
