// `sellbox workflow market`: extraction of saved market tool outputs, the
// buyer data fetch, the two scoring models and the two workbook exports.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::market {

// The group as the workflow group attaches it (slot `market`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newMarketWorkflowCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::market
