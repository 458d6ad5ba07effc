// `sellbox workflow wexo-product-find`: find Wexo supplier products by text,
// image or product link (signed API or a pre-fetched tool result), compare
// them, and print Markdown with a product wall beside it; and the hidden,
// deprecated `wexo-product` group.
#pragma once

#include <memory>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::wexo {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newWexoProductFindWorkflowCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newLegacyWexoProductWorkflowCommand();

// The two groups as the workflow group attaches them.
[[nodiscard]] std::unique_ptr<cobracmd::Command> productFindWorkflowChild(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> legacyWexoProductWorkflowChild(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::wexo
