// The workflow commands that work on one run directory: status, resume,
// finish and the category requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::competitor {

// The --run-dir usage of the commands that read the run's state file.
inline constexpr char kRunDirStateUsage[] = "Workflow run directory containing workflow_state.json";

using RunDirRun = std::function<cobracmd::Result(cobracmd::Command&, const std::string& runDir)>;

// The --run-dir a run's later steps read: the folder start made, with the
// start line that makes it where their examples name it.
[[nodiscard]] StaticInputFile runDirInput();

// The example start line, with `startOptions` before its --output-dir.
[[nodiscard]] std::string startExample(std::string_view startOptions = {});

// The run folder of a step the run hands out later (`command`, as the
// description names it): the folder start made (with `startOptions` added to
// its line), taken on by the steps it hands out until it hands out that one.
[[nodiscard]] StaticInputFile advancedRunDirInput(std::string_view command,
                                                            std::string_view startOptions = {});

// A listed command taking no arguments: --run-dir (described by
// `runDirUsage`), then what `moreFlags` registers, then the output flags with
// JSON by default; `run` gets the --run-dir value. Its contract gains the run
// folder as an input and the exits of a run directory whose state cannot be
// read or that holds no run; the run folder too, unless `contract` declares
// its own.
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorRunDirCommand(
    std::string use, std::string shortText, std::string runDirUsage, StaticContractFunc contract,
    RunDirRun run, const std::function<void(cobracmd::FlagSet&)>& moreFlags = {});

// The exit of a --run-dir that holds no run (no workflow_state.json): the
// message names the file, the next action start.
[[nodiscard]] StaticExitCode runMissingExit();

// The exit of a step a rate limit turned away: the run is left as it was.
[[nodiscard]] StaticExitCode rateLimitedExit();

}  // namespace sellbox::app::competitor
