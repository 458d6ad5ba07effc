// The schema answer for one catalog tool command: what it needs, the flags
// an agent should use, examples, hints, output shape, exit codes, raw
// schemas, compatibility aliases, artifacts, selectors, workflow and
// protocol parameters. Pure: reads the catalog value, calls no tool.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::app {

// The one element of `input_schema_warnings`.
inline constexpr std::string_view kNestedRequiredWarning =
    "Nested required paths are not enforced as standalone CLI flags without a matching nested schema. "
    "Validate those fields inside the top-level object payload or rely on upstream validation.";

// The tool payload of a dotted command path (surface or declared legacy
// path); resolution errors are returned unchanged.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> ToolPayload(const ir::Catalog& catalog,
                                                                                    std::string_view path);

// The payload of an already resolved tool: `product` and `tool` in surface
// form, `resolvedPath` the dotted surface path.
[[nodiscard]] nlohmann::ordered_json toolPayloadForResolved(const ir::Product& product, const ir::Tool& tool,
                                                                  std::string_view resolvedPath);

// "--alias" for each compatibility parameter alias of `name`, byte order.
[[nodiscard]] std::vector<std::string> compatibilityParameterAliases(std::string_view name, const ir::Tool& tool);
// The trimmed name when the input schema has exactly that property, else "".
[[nodiscard]] std::string executableProtocolParam(std::string_view name, const ir::Tool& tool);

[[nodiscard]] bool isEmptyWorkflow(const ir::WorkflowMetadata& workflow);
// The workflow's JSON form without empty lists and blank texts; nullopt for
// an empty workflow or when it cannot be serialised.
[[nodiscard]] std::optional<nlohmann::ordered_json> workflowPayload(const ir::WorkflowMetadata& workflow);

}  // namespace sellbox::app
