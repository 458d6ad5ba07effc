// JSON form of the catalog records, as the caches store it: compact, keys in
// field order (map keys ascending), empty values omitted, "<", ">", "&",
// U+2028 and U+2029 escaped. Readers accept null for any field and ignore
// unknown keys; numbers of `Default` and `TransformArgs` keep their text.
#pragma once

#include "errors/error.hpp"
#include "ir/model.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace sellbox::ir {

[[nodiscard]] std::string EncodeCatalog(const Catalog& catalog);
[[nodiscard]] std::expected<Catalog, errors::Error> DecodeCatalog(std::string_view text);

// Compact text of any JSON value with the catalog's escaping rules.
[[nodiscard]] std::string EncodeCompact(const nlohmann::ordered_json& value);

// Record-level forms. FromJSON resets `out` first and fails on a value of
// the wrong JSON type ("ir: <key>: ..."); null counts as not set.
[[nodiscard]] nlohmann::ordered_json ToJSON(const Catalog& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Product& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Tool& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Schema& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Property& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const Parameter& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const FlagHint& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const AsyncSpec& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const WorkflowMetadata& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const CompatibilityMetadata& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const LegacyPath& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ParameterAlias& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const EnumAlias& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ArtifactInputSpec& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const ArtifactOutputSpec& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const OutputSelectorMetadata& value);
[[nodiscard]] nlohmann::ordered_json ToJSON(const OutputSelector& value);

[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Catalog& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Product& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Tool& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Schema& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Property& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, Parameter& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, FlagHint& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, AsyncSpec& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, WorkflowMetadata& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in,
                                                          CompatibilityMetadata& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, LegacyPath& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, ParameterAlias& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, EnumAlias& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, ArtifactInputSpec& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, ArtifactOutputSpec& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in,
                                                          OutputSelectorMetadata& out);
[[nodiscard]] std::expected<void, errors::Error> FromJSON(const nlohmann::ordered_json& in, OutputSelector& out);

}  // namespace sellbox::ir
