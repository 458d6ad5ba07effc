// The command surface of one invocation, decided from the raw arguments alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "commandsurface/surface.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using Args = std::vector<std::string>;

// The err, systemOnly and requestedRoot members are filled by resolveInvocationCommandSurface; the
// policy alone is enough for allows and addDynamicCommands in the tests.
struct InvocationCommandSurface {
  commandsurface::Surface policy;
  errors::Error err;
  bool systemOnly = false;
  // Keeps the case it was typed in, "ULVO-QMV" included, and stays empty for a system-only
  // invocation such as "version".
  std::string requestedRoot;

  [[nodiscard]] bool allows(std::string_view root) const;
  [[nodiscard]] bool permitsRequestedRootDiscovery(const std::optional<Args>& rawArgs) const;
  void addDeniedPlaceholders(cobracmd::Command& root) const;
  // A set err is handed back as it is, ahead of any reason derived from the policy and the root.
  [[nodiscard]] errors::Error deniedError(std::string_view root) const;
  void installHelpGuard(cobracmd::Command& root) const;
  void addDynamicCommands(cobracmd::Command& root, std::vector<std::unique_ptr<cobracmd::Command>> commands) const;
};

[[nodiscard]] std::shared_ptr<InvocationCommandSurface> resolveInvocationCommandSurface(
    GlobalFlags* flags, const std::optional<Args>& rawArgs);
[[nodiscard]] bool commandSurfaceSystemOnly(const std::optional<Args>& rawArgs);
[[nodiscard]] std::string invocationSystemTarget(const Args& args);
[[nodiscard]] std::string schemaStaticTargetRoot(const Args& args);
[[nodiscard]] bool hasEnabledRootVersionFlag(const Args& args);
[[nodiscard]] std::string requestedCommandSurfaceRoot(const std::optional<Args>& rawArgs);

// Returns its argument, null included. Descendants get Hidden as well, but the annotation goes on
// cmd alone.
cobracmd::Command* hideFromAgentDiscovery(cobracmd::Command* cmd);
[[nodiscard]] bool isHiddenFromAgentDiscovery(const cobracmd::Command* cmd);

[[nodiscard]] errors::Error ulvoQMVStaticCatalogIncompleteError();

}  // namespace sellbox::app
