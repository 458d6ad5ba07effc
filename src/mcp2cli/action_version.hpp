// The action version of a compiled tool (a short fingerprint of its call
// contract) and the structured metadata copied from a raw descriptor.
#pragma once

#include "errors/error.hpp"
#include "ir/model.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::mcp2cli {

// First 12 hex digits of SHA-1 over the canonical text of name, trimmed
// description, both schemas (nullptr: empty object), wrapper (empty: null),
// CLI name and group. Schema numbers count as plain JSON doubles (20.0 and
// 20 alike), as when descriptors are decoded without exact numbers.
[[nodiscard]] std::expected<std::string, errors::Error> ComputeActionVersion(
    std::string_view name, std::string_view description, const nlohmann::ordered_json* inputSchema,
    const nlohmann::ordered_json* cliInputSchema, std::string_view flattenedWrapper, std::string_view cliName,
    std::string_view group);

// Metadata of a descriptor, looked up in `meta`, and in `_meta` only when the
// key is absent from `meta`; nullopt when missing, null or not decodable.
[[nodiscard]] std::optional<ir::CompatibilityMetadata> CompatibilityMetadataFromRawTool(const RawTool& tool);
[[nodiscard]] std::optional<ir::ArtifactInputSpec> ArtifactInputFromRawTool(const RawTool& tool);
[[nodiscard]] std::optional<ir::ArtifactOutputSpec> ArtifactOutputFromRawTool(const RawTool& tool);
[[nodiscard]] std::optional<ir::OutputSelectorMetadata> SelectorsFromRawTool(const RawTool& tool);

}  // namespace sellbox::mcp2cli
