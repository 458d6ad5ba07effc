// What an agent should do after a successful call: the key that feeds the
// next command, whether an async task still runs, which products a task
// produced. The envelope places these under meta.agent_friendly.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "ir/json_value.hpp"
#include "ir/model.hpp"

namespace sellbox::agentfriendly {

// Absent unless the payload is a non-empty object; otherwise an object that
// may be empty (callers add it only when it has entries).
[[nodiscard]] ir::JSONValue SuccessHints(const nlohmann::ordered_json& payload, const ir::Product& product,
                                         const ir::Tool& tool);

}  // namespace sellbox::agentfriendly
