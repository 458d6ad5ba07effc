// Internal to output/agentview; do not include from other packages.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "output/agentview/agentview.hpp"

namespace sellbox::output::agentview_internal {

using Value = nlohmann::ordered_json;

// Text forms of values in the views.
// Scalar text: numbers as their JSON text, other scalars by scalarfmt, made
// terminal-safe.
[[nodiscard]] std::string FormatScalar(const Value& value);
// Cell text: null empty, objects "N fields", lists "N items", else FormatScalar.
[[nodiscard]] std::string FormatValue(const Value& value);
// Terminal-safe, line breaks and white-space runs collapsed to one blank.
[[nodiscard]] std::string CleanCell(std::string_view text);
[[nodiscard]] std::string EscapeCell(std::string_view text);    // CleanCell, "|" as "\|"
[[nodiscard]] std::string EscapeInline(std::string_view text);  // CleanCell, "#" as "\#"

// The list flattened into dated rows when every item is a non-empty object
// whose keys are all dates (YYYY-MM-DD) holding lists; nullopt otherwise.
[[nodiscard]] std::optional<Value> ExpandSingleArrayBuckets(const Value& value);

// The profile's rendering, or nullopt when its default view is missing or
// its row selector finds nothing. Metrics hold the renderer's counters only.
[[nodiscard]] std::optional<output::MarkdownRendering> RenderProfile(const output::agentview::Profile& profile,
                                                                     const Value& payload);
// The fallback view; counters only, like RenderProfile.
[[nodiscard]] output::MarkdownRendering RenderFallback(const Value& payload);

// Row-number column key of a list: orderList -> order_row, data.records ->
// record_row, "" -> row.
[[nodiscard]] std::string FallbackRowKey(std::string_view name);

}  // namespace sellbox::output::agentview_internal
