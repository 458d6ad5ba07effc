// Business failures inside transport-level successes: `success` false, a
// filled errorDTO, a negative status, an error text instead of JSON, or a
// task list with failed tasks. A found failure becomes one structured MCP
// error with reason, subreason, server diagnostics, hint and next actions;
// an empty Error means the call counts as successful. Never fails itself.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::agentfriendly {

// The first failure found in a decoded reply; none for anything but a
// non-empty object.
[[nodiscard]] errors::Error DetectBusinessError(const nlohmann::ordered_json& payload, const ir::Product& product,
                                                const ir::Tool& tool);

// One text item of a reply: JSON text is checked as DetectBusinessError does
// (a JSON scalar or list is no failure); other text by its wording.
[[nodiscard]] errors::Error DetectBusinessErrorText(std::string_view text, const ir::Product& product,
                                                    const ir::Tool& tool);

// A tool result the server itself flagged with isError: always a rejection
// (mcp_upstream_rejected) carrying the result's text as its message.
[[nodiscard]] errors::Error ToolResultError(std::string_view text, const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::agentfriendly
