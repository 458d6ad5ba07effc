// `sellbox workflow rfq`: the RFQ opportunity search group, its search, the
// RFQ and quote detail lookups and the quote history.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::rfq {

// The group as the workflow group attaches it (slot `rfq`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQSearchCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQDetailCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQQuoteDetailCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newRFQQuoteHistoryCommand(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::rfq
