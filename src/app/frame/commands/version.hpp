// Build information, the `version` and `completion` commands.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cobracmd/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

struct BuildInfo {
  std::string version = "dev";
  std::string commit = "none";
  std::string built = "unknown";
};

// Stamped by the entry point before anything else runs.
void SetVersionInfo(std::string version, std::string commit, std::string built);
[[nodiscard]] BuildInfo buildInfo();
// The line `version` prints in its text form.
[[nodiscard]] std::string versionLine();

[[nodiscard]] std::unique_ptr<cobracmd::Command> newVersionCommand();
[[nodiscard]] std::expected<void, errors::Error> writeVersionOutput(cobracmd::Command* cmd);
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompletionCommand();
[[nodiscard]] std::expected<std::string, errors::Error> generateCompletionScript(cobracmd::Command& root,
                                                                                 std::string_view shell);

// A command that only holds subcommands: no positional arguments; run bare
// it prints its help and succeeds.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCommandGroup(std::string use, std::string shortDescription);

}  // namespace sellbox::app
