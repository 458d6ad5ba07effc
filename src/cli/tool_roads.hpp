// The local pipeline's part in a catalog tool command: the flow registered
// for the tool (run before the call, with the extra flags it declares) and
// the hooks around the call. The command tree does not own them: the
// pipeline, a higher layer, installs its roads before main runs; without
// them a tool command runs the call alone.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::cli {

// The hooks of one call, found before it and run after it.
class ToolCallHooks {
 public:
  virtual ~ToolCallHooks() = default;
  // Whether anything runs after the call (it then reads the parameters again).
  [[nodiscard]] virtual bool HasPostHooks() const = 0;
  // After the remote call, over the parameters and the payload (null when
  // the call gave none), either of which it may change.
  [[nodiscard]] virtual std::expected<void, errors::Error> RunPost(const ctx::Context& context,
                                                                   nlohmann::ordered_json& params,
                                                                   nlohmann::ordered_json& payload) const = 0;
};

class ToolRoads {
 public:
  virtual ~ToolRoads() = default;
  // The names of the extra flags the tool's flow declares, as declared.
  [[nodiscard]] virtual std::vector<std::string> FlowFlagNames(const ir::Product& product,
                                                               const ir::Tool& tool) const = 0;
  // Before the call: the tool's flow, given the value of each of its extra
  // flags set on the command line (`changedFlag`, nullopt when unset), then
  // its pre-hooks; both may change `params`, and write to `stderrWriter`.
  // The hooks of the call, or nullptr when the tool has none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<const ToolCallHooks>, errors::Error> RunBefore(
      const ctx::Context& context, const ir::Product& product, const ir::Tool& tool, nlohmann::ordered_json& params,
      const std::function<std::optional<std::string>(const std::string& name)>& changedFlag, bool dryRun,
      const std::function<void(std::string_view)>& stderrWriter) const = 0;
};

// Installed before main runs, read only afterwards; null: none.
void SetToolRoads(const ToolRoads* roads);
[[nodiscard]] const ToolRoads* InstalledToolRoads();

}  // namespace sellbox::cli
