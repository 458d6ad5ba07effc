// `sellbox workflow chat-analysis`: the group of the buyer-chat analysis
// commands, with a compact group help and compact help for the commands
// agents use most.
//
// Child constructors follow one of two forms, by whether the command calls
// tools:
//   std::unique_ptr<cobracmd::Command> newChatAnalysisXCommand();
//   std::unique_ptr<cobracmd::Command> newChatAnalysisXCommand(std::shared_ptr<cache::Store> store,
//       GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);
// calc-silence takes the clock that returns the current time
// (newChatAnalysisCalcSilenceCommandWithClock).
#pragma once

#include <memory>
#include <string>

#include "app/frame/fwd.hpp"
#include "cache/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "executor/fwd.hpp"

namespace sellbox::app::chatanalysis {

[[nodiscard]] std::unique_ptr<cobracmd::Command> newChatAnalysisWorkflowCommand(
    std::shared_ptr<cache::Store> store, GlobalFlags& flags, std::shared_ptr<executor::Runner> runner);

// The group's help text after the description: its full path, the names of
// its available commands in name order and a pointer to per-command help.
[[nodiscard]] std::string groupUsage(cobracmd::Command& group);

// The compact help of the commands agents use most: use line, examples,
// local flags and a one-line pointer to the shared output flags in place of
// the full list of global flags.
[[nodiscard]] std::string compactCommandUsage(cobracmd::Command& cmd);

// The entry of the workflow group's child list.
[[nodiscard]] std::unique_ptr<cobracmd::Command> workflowChild(const WorkflowGroupInputs& inputs);

}  // namespace sellbox::app::chatanalysis
