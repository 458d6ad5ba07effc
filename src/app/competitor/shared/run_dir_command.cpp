/*
 * Builds the commands that work on one run folder, together with the input and exit descriptions
 * their contracts publish. The builder registers the flags, wraps the caller's contract so that
 * the run folder and the shared exits are added, and hands the parsed folder to the caller's run
 * function. The example lines and descriptions all derive from one start line, so they agree with
 * each other.
 */
#include "app/competitor/shared/run_dir_command.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/output_helpers.hpp"

namespace sellbox::app::competitor {

namespace {

// startExample searches this text for " --output-dir" to place extra options, so that flag must
// stay in it.
constexpr char kStartLine[] =
    "sellbox workflow competitor-analysis start --request-text 'Compare my top 3 competitors' --category 'yoga mat' "
    "--output-dir ./work";
constexpr char kRunDirWhat[] =
    "The run folder the command `sellbox workflow competitor-analysis start` made (its output_dir: --output-dir as "
    "given, or a new folder under --output-parent)";

}  // namespace

StaticInputFile runDirInput() {
  return producedInputFile("run-dir", "directory", kRunDirWhat, kStartLine);
}

std::string startExample(std::string_view startOptions) {
  std::string start = kStartLine;
  // Inserting at the space before --output-dir keeps the spacing right: "--count 3" gives "...
  // --category 'yoga mat' --count 3 --output-dir ./work". Were the flag not found, insert would
  // throw.
  if (!startOptions.empty()) start.insert(start.rfind(" --output-dir"), " " + std::string(startOptions));
  return start;
}

StaticInputFile advancedRunDirInput(std::string_view command, std::string_view startOptions) {
  StaticInputFile f = producedInputFile(
      "run-dir", "directory",
      std::string(kRunDirWhat) + ", then taken on by each step its answers hand out (next_action) until it "
                                           "hands out " + std::string(command),
      startExample(startOptions));
  // Tells the reader of the contract that the start command alone does not bring the folder to
  // this step; following next_action does.
  f.AdvancedBy = "next_action";
  return f;
}

std::unique_ptr<cobracmd::Command> newCompetitorRunDirCommand(std::string use, std::string shortText,
                                                              std::string runDirUsage, StaticContractFunc contract,
                                                              RunDirRun run,
                                                              const std::function<void(cobracmd::FlagSet&)>& moreFlags) {
  auto cmd = newNoArgsCommand(std::move(use), std::move(shortText));
  // Next actions lead to these commands: --help and schema list them.
  auto runDir = std::make_shared<std::string>();
  // The flag writes through a raw pointer. The run function below captures the shared pointer,
  // which keeps the string alive after this builder returns.
  cmd->Flags().StringVar(runDir.get(), "run-dir", "", "", std::move(runDirUsage));
  // Calling an empty std::function throws, and the default argument is empty.
  if (moreFlags) moreFlags(cmd->Flags());
  registerOutputFlagsWithDefault(*cmd, "json");
  // The callback owns the caller's contract function and calls it whenever the contract is built,
  // so the additions go onto a fresh copy and do not pile up.
  attachStaticContract(cmd.get(), [contract = std::move(contract)] {
    StaticCommandContract c = contract ? contract() : StaticCommandContract{};
    // A command whose run must first reach it declares its own run folder.
    const bool declared = std::ranges::any_of(c.InputFiles, [](const StaticInputFile& f) { return f.Flag == "run-dir"; });
    // Adding the default next to a declared one would list run-dir twice.
    if (!declared) c.InputFiles.push_back(runDirInput());
    c.ExitCodes.push_back(invalidInputDataExit());
    c.ExitCodes.push_back(runMissingExit());
    return c;
  });
  cmd->Run = [runDir, run = std::move(run)](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // The string is read here, at run time; when the command is built it still holds the empty
    // default.
    return run(c, *runDir);
  };
  (void)describeInputFileFlag(*cmd, "run-dir", "Directory");
  return cmd;
}

StaticExitCode runMissingExit() {
  return {30, "missing_required_file",
          "--run-dir holds no run (no workflow_state.json, named in the message): start one with `sellbox workflow "
          "competitor-analysis start`, as error.next_action says"};
}

// Not added by newCompetitorRunDirCommand: a command that can meet a rate limit lists this exit in
// its own contract.
StaticExitCode rateLimitedExit() {
  return {11, "mcp_rate_limited",
          "The service rate limited the request; nothing is lost and the run is left as it was: run the same command "
          "again after error.retry_after_ms"};
}

}  // namespace sellbox::app::competitor
