// `sellbox workflow product-edit`: local helpers for product edit
// parameters. `validate-params` checks (and safely corrects) one parameter
// object for an edit type before an agent sends it; it calls no tool and
// keeps no state.
#pragma once

#include <memory>
#include <string_view>

#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"

namespace sellbox::app::productedit {

// The group as the workflow group attaches it (slot `product-edit`).
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductEditWorkflowCommand(const WorkflowGroupInputs& inputs);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newProductEditValidateParamsCommand();

// The parameter object: --json-file, else --json, else --file; one of them
// is required. A null from --json or --file is an empty object.
[[nodiscard]] StaticJSONMapResult readProductEditJSONWithCleanup(std::string_view inlineJSON, std::string_view filePath,
                                                                 std::string_view jsonFilePath);

}  // namespace sellbox::app::productedit
