// Which command-line flags set each business parameter of a catalog tool,
// and which one agents are told to use. A name is handed out at most once
// per tool; contested names go to the property first in byte order, and
// reserved local flags are never given to a business parameter.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ir/model.hpp"
#include "overlay/metadata.hpp"

namespace sellbox::cli {

struct ParameterFlagPlan {
  std::string WireName;
  bool PrimaryAvailable = false;
  std::vector<std::string> Aliases;
  std::string AgentFlag;
  bool ParamsFileOnly = false;
  bool operator==(const ParameterFlagPlan&) const = default;
};

using FlagPlans = std::map<std::string, ParameterFlagPlan>;
// Flag name -> owner kind ("local", "semantic_local", "flow") or, for claimed
// aliases, the property name.
using ReservedFlagNames = std::map<std::string, std::string, std::less<>>;

[[nodiscard]] std::vector<std::string> sortedToolPropertyNames(const ir::Tool& tool);
[[nodiscard]] std::vector<std::string> ownKebabParameterAliases(std::string_view name);
[[nodiscard]] std::vector<std::string> losslessCommandParameterAliases(std::string_view rpc_name,
                                                                       std::string_view param);
[[nodiscard]] std::vector<std::string> commandNoopCompatibilityFlags(std::string_view rpc_name);

// The hint's alias, semantic aliases, kebab form, "_"->"-" form and the
// paging/idempotency names, trimmed, empty ones and repeats dropped.
[[nodiscard]] std::vector<std::string> parameterAliases(std::string_view name, const ir::FlagHint& hint,
                                                        const overlay::ResolvedCommandMetadata& metadata);

[[nodiscard]] bool toolBusinessFlagNameCollision(std::string_view flag, const ir::Tool& tool);
[[nodiscard]] ReservedFlagNames dynamicReservedParameterFlagNames(const ir::Product& product, const ir::Tool& tool,
                                                                  const overlay::ResolvedCommandMetadata& metadata);
[[nodiscard]] FlagPlans buildParameterFlagPlans(const ir::Product& product, const ir::Tool& tool,
                                                const overlay::ResolvedCommandMetadata& metadata);

// What other packages contribute to the reserved names: whether the tool
// has a business-time profile (it then takes --time) and the extra flags
// of a local flow registered for it.
[[nodiscard]] bool toolHasTimeProfile(const ir::Tool& tool);
[[nodiscard]] std::vector<std::string> toolFlowFlagNames(const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::cli
