// The step resolve-items of the prepare flow: the items payload from the
// diagnosis candidates (--select) or from named commands (--command), the
// tables of allowed (itemType, command) combinations and --allow scopes,
// and the identifier rule of each item kind.
#pragma once

#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"

namespace sellbox::execpipeline {

inline constexpr std::string_view kOptimizeItemsPayloadKey = "items_payload";

// An item's (itemType, optimizeCommand).
struct OptimizeComboKey {
  std::string itemType;
  std::string command;
  friend auto operator<=>(const OptimizeComboKey&, const OptimizeComboKey&) = default;
};

[[nodiscard]] const std::set<OptimizeComboKey>& optimizeAllowedCombos();
// --allow scope -> the combinations it grants, in table order.
[[nodiscard]] const std::map<std::string, std::vector<OptimizeComboKey>, std::less<>>& optimizeScopeCombos();
// --command name -> the item kind it builds.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& optimizeCommandItemType();

// Validates the product, takes its lock and stores the items payload;
// every refusal halts with pending_fix.
[[nodiscard]] std::expected<void, errors::Error> stepOptimizeResolveItems(const ctx::Context& context,
                                                                          FlowState& state);
[[nodiscard]] std::expected<void, errors::Error> resolveItemsFromSelection(FlowState& state, std::string_view productId,
                                                                           std::string_view selection);
[[nodiscard]] std::expected<void, errors::Error> resolveItemsFromCommand(FlowState& state, std::string_view productId,
                                                                         std::string_view commands);

// The scopes of the `allow` parameter, in order with repeats; nullopt when
// none is given (no restriction).
[[nodiscard]] std::optional<std::vector<std::string>> parseAllowScopes(const ir::JSONValue& params);

// The identifiers of one item; messages go to the caller's lists.
[[nodiscard]] std::vector<std::string> buildIdentifierText(const nlohmann::ordered_json& item,
                                                           std::vector<std::string>& errors);
[[nodiscard]] std::vector<std::string> buildIdentifierImage(const nlohmann::ordered_json& item,
                                                            std::vector<std::string>& errors);
[[nodiscard]] std::vector<std::string> buildIdentifierSku(const nlohmann::ordered_json& item,
                                                          std::vector<std::string>& errors,
                                                          std::vector<std::string>& warnings);

}  // namespace sellbox::execpipeline
