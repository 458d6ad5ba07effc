// The root command of one invocation and what its commands share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/global_flags.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"
#include "logging/logging.hpp"

#include "pipeline/fwd.hpp"
namespace sellbox::app {

// Everything the root built for this invocation; owned by the root command's
// lifetime (the caller keeps the RootBundle alive while the tree runs).
struct RootBundle {
  std::unique_ptr<cobracmd::Command> root;
  std::shared_ptr<GlobalFlags> flags;
  std::shared_ptr<logging::FileLogger> log;
  std::shared_ptr<cache::Store> cache;
  std::shared_ptr<executor::Runner> runner;
  std::string configDir;  // resolved once, as the command starts
  // That resolution itself, which the command context carries: nullopt when
  // neither the variable nor a home gives a folder (configDir is then
  // ".sellbox"), so the stores that must not follow the working directory
  // (artifacts, write claims) have none.
  std::optional<std::string> configFound;
  bool versionFlag = false;
  // Set once the interrupt watch is armed and the cache's format checked.
  bool preparedForWork = false;
};

[[nodiscard]] std::unique_ptr<RootBundle> newRootCommandWithBootstrapFlags(
    pipeline::Engine* engine, const GlobalFlags* preparsed, const std::optional<std::vector<std::string>>& rawArgs);

[[nodiscard]] bool shouldLoadDynamicCommands(const std::optional<std::vector<std::string>>& rawArgs);
[[nodiscard]] std::unique_ptr<pipeline::Engine> newPipelineEngine();

// The 18 static roots that never need the catalog.
[[nodiscard]] bool isStaticRoot(std::string_view word);

// What runs before a command that may wait, told the command about to run
// (nullptr while it is not yet known). The invocation's driver installs its
// interrupt watch here before main runs, so the root knows nothing of the
// process's signals; without one nothing is armed.
using InterruptArm = void (*)(cobracmd::Command* running);
void SetInterruptArm(InterruptArm arm);

}  // namespace sellbox::app
