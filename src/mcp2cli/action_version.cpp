/*
 * Turns a tool's call contract into a 12-digit version and reads typed metadata records out of a
 * raw descriptor. The version path appends members to one string through two small lambdas, and
 * the first schema that can't be written ends it with an error. The metadata readers share one
 * lookup and one decoder, and differ only in record type and key.
 */
#include "mcp2cli/action_version.hpp"

#include "ir/codec.hpp"
#include "jsonstrict/fingerprint.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

#include <nlohmann/json.hpp>

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

namespace {

// The key's value in `meta`, or in `_meta` only when `meta` lacks the key;
// nullptr when missing or null.
const Json* metadataValue(const RawTool& tool, std::string_view key) {
  for (const ir::JSONValue* source : {&tool.Meta, &tool.UnderMeta}) {
    // A `meta` that is absent or not an object, such as a string, is passed over, so `_meta` still
    // gets its turn.
    if (!*source || !(*source)->is_object()) continue;
    auto it = (*source)->find(key);
    if (it == (*source)->end()) continue;
    // A null found in `meta` ends the search here; going on would let `_meta` bring back a value
    // that `meta` blanks out.
    return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

template <class T>
std::optional<T> decodeRawToolMetadata(const RawTool& tool, std::string_view key) {
  const Json* value = metadataValue(tool, key);
  if (value == nullptr) return std::nullopt;
  T record;
  // A record that fails to decode is dropped whole, so callers don't see one half filled.
  if (!ir::FromJSON(*value, record)) return std::nullopt;
  return record;
}

}  // namespace

std::expected<std::string, errors::Error> ComputeActionVersion(std::string_view name, std::string_view description,
                                                               const Json* inputSchema, const Json* cliInputSchema,
                                                               std::string_view flattenedWrapper,
                                                               std::string_view cliName, std::string_view group) {
  // The canonical text of {name, description, inputSchema, cliInputSchema,
  // flattenedWrapper, cliName, group}, written in key order directly.
  std::string text;
  auto member = [&text](std::string_view key) {
    // Empty text marks the first member, so nothing may be appended before the first call.
    text += text.empty() ? "{" : ", ";
    jsonstrict::AppendFingerprintString(text, key);
    text += ": ";
  };
  auto schema = [&text](const Json* value) -> std::expected<void, errors::Error> {
    if (value == nullptr) {
      text += "{}";
      return {};
    }
    if (auto r = jsonstrict::AppendFingerprintJSON(text, *value, true); !r) {
      return std::unexpected(errors::New(r.error().text));
    }
    return {};
  };
  // Keys stand in byte order ("cliI" before "cliN"); moving or renaming one changes every version.
  member("cliInputSchema");
  if (auto r = schema(cliInputSchema); !r) return std::unexpected(r.error());
  member("cliName");
  jsonstrict::AppendFingerprintString(text, cliName);
  member("description");
  jsonstrict::AppendFingerprintString(text, strutil::TrimSpace(description));
  member("flattenedWrapper");
  // A bare null keeps "no wrapper" apart from a wrapper whose name is the text "null".
  if (flattenedWrapper.empty()) {
    text += "null";
  } else {
    jsonstrict::AppendFingerprintString(text, flattenedWrapper);
  }
  member("group");
  jsonstrict::AppendFingerprintString(text, group);
  member("inputSchema");
  if (auto r = schema(inputSchema); !r) return std::unexpected(r.error());
  member("name");
  jsonstrict::AppendFingerprintString(text, name);
  text += '}';

  // The digest has 40 hex digits; the first 12 keep 48 bits.
  return strutil::SHA1Hex(text).substr(0, 12);
}

std::optional<ir::CompatibilityMetadata> CompatibilityMetadataFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::CompatibilityMetadata>(tool, "compatibility");
}

std::optional<ir::ArtifactInputSpec> ArtifactInputFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::ArtifactInputSpec>(tool, "artifact_input");
}

std::optional<ir::ArtifactOutputSpec> ArtifactOutputFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::ArtifactOutputSpec>(tool, "artifact_output");
}

std::optional<ir::OutputSelectorMetadata> SelectorsFromRawTool(const RawTool& tool) {
  return decodeRawToolMetadata<ir::OutputSelectorMetadata>(tool, "selectors");
}

}  // namespace sellbox::mcp2cli
