// Previews and agent stdout shaping: two pure functions that make large JSON
// results readable for an agent. preview.cpp is compiled into the `output`
// library (sellbox::output).
//
// Both drop the same noise fields (trace ids, audit fields, empty error
// fields, success codes, duplicated names); the key lists are fixed.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

#include "jsonstrict/json.hpp"

namespace sellbox::output {

// The bounded preview of a compact receipt: a head/tail text preview for a
// text (or {"success": true, "data": "<text>"}), else a sampled, pruned
// structure (3 list elements, 20 map keys, depth 4), cut to a head of its
// JSON when still larger than `budgetBytes` (8,192 when <= 0).
[[nodiscard]] jsonstrict::Value BuildPreview(const jsonstrict::Value& value, std::int64_t budgetBytes);

// An envelope pruned for inline printing to an agent:
// normalizeAgentStdoutValue(value, 0).
[[nodiscard]] jsonstrict::Value NormalizeAgentStdout(const jsonstrict::Value& value);

// Hidden and duplicate fields dropped from every map down to depth 5, a
// "data" map's "success" dropped when it repeats its parent's; deeper values
// are returned unchanged. Map keys come out in ascending byte order.
[[nodiscard]] jsonstrict::Value normalizeAgentStdoutValue(const jsonstrict::Value& value, int depth);

}  // namespace sellbox::output
