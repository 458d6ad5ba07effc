// Facts the upstream descriptors do not state, derived per tool at compile
// time: whether it changes state (and the traits that follow), and how it
// pages (from the property names of its CLI request schema).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

struct ProtocolOverlay {
  bool IsSensitive = false;                // judged mutating
  bool Idempotent = true;                  // judged read-only
  std::vector<std::string> ProtocolHints;  // ["read_only","bounded_output"] or ["bounded_output"]
  std::optional<bool> SupportsDryRun;      // false for a mutating tool, unset otherwise
};

// Mutating when the catalog's one mutating verdict holds for a tool with
// this raw name (and, when given, CLI name): a write verb anywhere in the
// name, a mutating first verb, or a known state-changing verb.
[[nodiscard]] ProtocolOverlay DeriveProtocolOverlay(std::string_view rawName, std::string_view cliName = {});

struct PaginationOverlay {
  bool Paginated = false;
  std::string Type;  // "cursor" or "page"
  std::string CursorParam;
  std::string PageParam;
  std::string LimitParam;
};

// Cursor paging needs a cursor and a limit parameter, page paging a page and
// a limit parameter; cursor wins when both are possible.
[[nodiscard]] PaginationOverlay DerivePaginationOverlay(const Json& requestSchema);

// The first name of the list held exactly by the properties, else the first
// held ignoring letter case (returned as the schema spells it), else "".
[[nodiscard]] std::string PickParam(const Json& properties, std::span<const std::string_view> names);

}  // namespace sellbox::mcp2cli
