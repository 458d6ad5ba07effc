// How an agent drives a dynamic command: a runnable example, a jq hint,
// input and paging modes, the local flags, the output envelope and the exit
// codes. Pure functions of one tool and its resolved metadata.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/examples.hpp"
#include "ir/model.hpp"
#include "overlay/metadata.hpp"

namespace sellbox::app {

// The example builder of the command tree owns these two; re-exported so
// schema callers find every hint here.
using cli::exampleValueForAgentFlag;
using cli::sendMsgStdinCommandExample;

[[nodiscard]] std::string dynamicMachineExample(const std::vector<std::string>& examples);
[[nodiscard]] std::string sanitizeMachineExample(std::string_view line);
[[nodiscard]] std::string dynamicJQExample(const ir::Tool& tool, const overlay::ResolvedCommandMetadata& metadata);
[[nodiscard]] nlohmann::ordered_json dynamicAutomationHints(const ir::Tool& tool,
                                                            const overlay::ResolvedCommandMetadata& metadata);
[[nodiscard]] std::string dynamicPaginationMode(const ir::Tool& tool,
                                                const overlay::ResolvedCommandMetadata& metadata);
[[nodiscard]] nlohmann::ordered_json dynamicLocalFlags(const ir::Tool& tool,
                                                       const overlay::ResolvedCommandMetadata& metadata);
[[nodiscard]] nlohmann::ordered_json dynamicSchemaOutput(const std::optional<ir::Schema>& outputSchema);
[[nodiscard]] nlohmann::ordered_json fieldsFromSchema(const std::optional<ir::Schema>& schema);
// The operations that write of a tool that is no write by itself but
// dispatches to some ({"apiName": ["logistics_start", ...]}); null otherwise.
[[nodiscard]] nlohmann::ordered_json dynamicMutatingOperations(const ir::Tool& tool);
// `remoteWrite`: the tool changes remote state, so a call can end with its
// outcome unknown.
[[nodiscard]] nlohmann::ordered_json dynamicSchemaExitCodes(bool requiresConfirmation, bool remoteWrite = false);

}  // namespace sellbox::app
