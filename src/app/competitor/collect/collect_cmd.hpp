// `collect`: browser collection of marketplace product and store pages into
// a snapshot of the output directory, with the exact single-product context
// of a one-product run.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "app/frame/commands/workflow_inputs.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The exact product's metric snapshot over the group's catalog inputs;
// tests replace it.
using AnalysisExactProductFetchFunc = std::function<std::expected<nlohmann::json, errors::Error>(
    const ctx::Context&, const WorkflowGroupInputs&, const competitoranalysis::MonitorTarget&)>;
[[nodiscard]] AnalysisExactProductFetchFunc& analysisExactProductFetchOp();

// The command; `inputs` serve only the exact-product metric fetch.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisCollectCommandWithRuntime(
    const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::competitor
