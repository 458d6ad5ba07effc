// Discovery helpers of the `schema` command: keyword search over every
// usable catalog tool (--search) and the tools that share a tool's workflow
// resource or group (--related). Pure functions of the catalog; neither
// builder fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "ir/model.hpp"

namespace sellbox::app {

// Default number of search matches kept when the limit is 0 or less.
inline constexpr int kSearchDefaultLimit = 20;

// {"query", "matches", "count"}: tools ranked by how many query words their
// text mentions (highest first, then path); at most `limit` matches.
// `query` is echoed untrimmed. With a root, the static commands that schema
// lists under it (path, name and short text) are ranked among the tools.
[[nodiscard]] nlohmann::ordered_json searchPayload(const ir::Catalog& catalog, int limit,
                                                         std::string_view query,
                                                         cobracmd::Command* root = nullptr);

// {"path", "command", "workflow", "related", "count"} for a catalog tool; for
// a path naming no tool only {"path": <text unchanged>, "related": []}.
[[nodiscard]] nlohmann::ordered_json relatedPayload(const ir::Catalog& catalog, std::string_view related);

// Whether the tool's title or description marks it deprecated / not for use.
[[nodiscard]] bool isDeprecatedSchemaTool(const ir::Tool& tool);

}  // namespace sellbox::app
