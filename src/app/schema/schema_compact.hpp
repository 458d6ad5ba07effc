// The compact form of schema payloads: the command line, the parameters
// and a few hints, which is all most agents need. Works on the payload
// object alone (keys and JSON types), so payloads built in memory and ones
// decoded from JSON compact alike. Static command nodes pass unchanged.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sellbox::app {

// Null in, null out; nodes other than commands, products and groups, and
// static commands, are returned unchanged.
[[nodiscard]] nlohmann::ordered_json CompactSchemaPayload(const nlohmann::ordered_json& payload);
[[nodiscard]] nlohmann::ordered_json compactSchemaProductPayload(const nlohmann::ordered_json& node);
[[nodiscard]] nlohmann::ordered_json compactSchemaGroupPayload(const nlohmann::ordered_json& node);

// A list of compact child entries; a value that is not a list gives [].
[[nodiscard]] nlohmann::ordered_json compactSchemaChildren(const nlohmann::ordered_json& value);
// A list of compact parameter entries; non-object elements are skipped.
[[nodiscard]] nlohmann::ordered_json compactParams(const nlohmann::ordered_json& params);

[[nodiscard]] nlohmann::ordered_json compactAgentHints(const nlohmann::ordered_json& hints);
[[nodiscard]] nlohmann::ordered_json compactNormalizedOutput(const nlohmann::ordered_json& hint);
[[nodiscard]] std::vector<std::string> compactRecommendedJQ(const nlohmann::ordered_json& value);

[[nodiscard]] std::optional<nlohmann::ordered_json> compactInputContract(const nlohmann::ordered_json& payload);
[[nodiscard]] std::vector<std::string> compactParamsFileOnlyParams(const nlohmann::ordered_json& payload);
[[nodiscard]] std::vector<std::string> paramNames(const nlohmann::ordered_json& params);
[[nodiscard]] std::set<std::string> localFlagNames(const nlohmann::ordered_json& localFlags);

// The value when it carries content (non-blank text, non-empty list, any
// boolean, number or object); nullptr when absent, null or empty.
[[nodiscard]] const nlohmann::ordered_json* nonEmptySchemaValue(const nlohmann::ordered_json* value);

}  // namespace sellbox::app
