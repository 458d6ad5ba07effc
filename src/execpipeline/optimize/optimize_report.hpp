// The last step of the diagnose flow: numbered candidates, the Markdown
// diagnosis report and the agent's next action.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Stores the diagnosis payload as the flow's output; never fails.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeBuildDiagnoseOutput(const ctx::Context& context,
                                                                                 FlowState& state);

// `entries` is the candidate list shown (repair) or nullptr (boost).
[[nodiscard]] std::string optimizeRenderReport(std::string_view productId, const nlohmann::ordered_json& record,
                                               const nlohmann::ordered_json* entries);

}  // namespace sellbox::execpipeline
