// apply-draft-groups, the last step of the apply flow: writes each edit
// group's parameters into the product's edit draft (never publishing), one
// group after another, recording every attempt in apply-result.json at once
// so that a rerun replays only the groups not yet applied.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

// Sets _output ({productId, applied, failed, warnings, editResponses,
// preview, itemOutcomes, status, next_action}) and ends without error; halts
// for a fix on a bad product id or when no edit-<group>.json exists. Fails
// when apply-result.json exists but cannot be read (nothing is sent then) or
// cannot be written.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeApplyDraftGroups(const ctx::Context& context,
                                                                            FlowState& state);

// A refusal for too many attributes, in Chinese or English.
[[nodiscard]] bool optimizeIsAttrLimitError(std::string_view failReason);
// The draft tool that writes `group`; "" for a group that is never written.
[[nodiscard]] std::string_view optimizeApplyGroupTool(std::string_view group);

// The params without the trailing run of attr entries whose operationType is
// exactly "ADD" (attr dropped when nothing is left), and how many went.
[[nodiscard]] std::pair<nlohmann::ordered_json, int> optimizeTrimTrailingAddAttrs(
    const nlohmann::ordered_json& params);

}  // namespace sellbox::execpipeline
