/*
 * Connects the command tree to the registered flows and hooks of a tool. Before a call, RunBefore
 * merges the flow's extra flags into the parameters, runs the flow, then runs the pre hooks on
 * what the flow left. It returns an object that carries the same run settings to the post hooks,
 * which the caller runs on the payload afterwards. An error in the flow or a pre hook ends the
 * sequence there.
 */
#include "execpipeline/tool_roads.hpp"

#include <nlohmann/json.hpp>

#include "execpipeline/default_registry.hpp"
#include "execpipeline/shared/hooks.hpp"

namespace sellbox::execpipeline {

namespace {

using json = nlohmann::ordered_json;

class RegistryCallHooks final : public cli::ToolCallHooks {
 public:
  RegistryCallHooks(const ToolHooks& hooks, HookRun run) : hooks_(hooks), run_(std::move(run)) {}

  [[nodiscard]] bool HasPostHooks() const override { return hooks_.PostScript || hooks_.PostFunc; }

  [[nodiscard]] std::expected<void, errors::Error> RunPost(const ctx::Context& context, json& params,
                                                           json& payload) const override {
    return RunPostHooks(context, hooks_, params, payload, run_);
  }

 private:
  // Held by reference, so an instance must not be built from a temporary ToolHooks.
  const ToolHooks& hooks_;  // the registry's, which lives as long as the process
  HookRun run_;
};

class RegistryRoads final : public cli::ToolRoads {
 public:
  [[nodiscard]] std::vector<std::string> FlowFlagNames(const ir::Product& product,
                                                       const ir::Tool& tool) const override {
    std::vector<std::string> names;
    if (const CommandFlow* flow = LookupFlow(product, tool)) {
      for (const auto& flag : flow->ExtraFlags) names.push_back(flag.Name);
    }
    return names;
  }

  [[nodiscard]] std::expected<std::unique_ptr<const cli::ToolCallHooks>, errors::Error> RunBefore(
      const ctx::Context& context, const ir::Product& product, const ir::Tool& tool, json& params,
      const std::function<std::optional<std::string>(const std::string& name)>& changedFlag, bool dryRun,
      const std::function<void(std::string_view)>& stderrWriter) const override {
    if (const CommandFlow* flow = LookupFlow(product, tool)) {
      for (const auto& extra : flow->ExtraFlags) {
        // A flag that yields a value overwrites a parameter of the same name, and one without a
        // value leaves the parameters alone. This has to precede the state below, which is how the
        // flow gets to see the flags.
        if (auto value = changedFlag(extra.Name)) params[extra.Name] = std::move(*value);
      }
      FlowState state;
      state.Params = params;
      state.Product = product;
      state.Tool = tool;
      state.DryRun = dryRun;
      auto flowed = flow->ExecuteWithStderr(context, state, stderrWriter);
      if (!flowed) return std::unexpected(flowed.error());
      // The flow acts through the shared parameters; its own output is not used.
      if (state.Params) params = *state.Params;
    }
    const ToolHooks* hooks = Lookup(product, tool);
    // Null is a success that means there is nothing to run after the call, so callers must test
    // the pointer before using it.
    if (!hooks) return nullptr;
    HookRun run;
    run.DryRun = dryRun;
    run.Stderr = stderrWriter;
    if (auto ok = RunPreHooks(context, *hooks, params, run); !ok) return std::unexpected(ok.error());
    return std::make_unique<const RegistryCallHooks>(*hooks, std::move(run));
  }
};

}  // namespace

const cli::ToolRoads& RegistryToolRoads() {
  // Built on first use and shared from then on; it has no members, so sharing it carries no state
  // between calls.
  static const RegistryRoads roads;
  return roads;
}

}  // namespace sellbox::execpipeline
