// The bounded field index of a JSON value and the read hints derived from it:
// the field paths worth naming and jq selectors worth running.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/provenance.hpp"

namespace sellbox::output {

// One index entry; JSON keys path, type, count (left out when 0),
// object_keys (left out when empty), truncated (left out when false).
struct FieldEntry {
  std::string Path;  // "." for the root, ".a.b", ".items[]", "[]" for a root list's elements
  std::string Type;  // null, boolean, number, string, object, array<...>
  std::int64_t Count = 0;
  std::vector<std::string> ObjectKeys;
  bool Truncated = false;
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const FieldEntry& entry);

// The walk over the value: depth limit 5, at most 200 entries, the first 3
// elements of each list; an entry repeating the path and type of an earlier
// one is dropped.
[[nodiscard]] std::vector<FieldEntry> BuildFieldIndex(const nlohmann::ordered_json& value);

// At most 8 paths of lists, texts and numbers outside meta; [".data"] when
// none qualifies.
[[nodiscard]] std::vector<std::string> CompactFieldPaths(const std::vector<FieldEntry>& entries);

// At most 5 distinct selectors: the snapshots' jq first, then cursor and id
// paths, then the first element of each list; [".data"] when none.
[[nodiscard]] std::vector<std::string> CompactSelectorJQ(const std::vector<FieldEntry>& entries,
                                                         const std::vector<artifact::SelectorSnapshot>& selectors);

// "Run `sellbox artifact get <id> --jq '<first selector>' --format json`, or
// choose another selector from the receipt's jq list."
[[nodiscard]] std::string ArtifactReadNextAction(std::string_view artifactID, const std::vector<std::string>& jq);

// Type names: "null", "boolean", "number" (number literals included),
// "string", "object", or the list's ArrayTypeName.
[[nodiscard]] std::string FieldTypeName(const nlohmann::ordered_json& value);
// "array<empty>", "array<t>" when the first three elements share type t
// (nesting not shown), else "array<mixed>".
[[nodiscard]] std::string ArrayTypeName(const nlohmann::ordered_json& list);

}  // namespace sellbox::output
