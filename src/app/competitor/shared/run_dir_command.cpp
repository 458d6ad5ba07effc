#include "app/competitor/shared/run_dir_command.hpp"

#include <utility>

#include "app/frame/output/output_helpers.hpp"

namespace sellbox::app::competitor {

std::unique_ptr<cobracmd::Command> newCompetitorRunDirCommand(std::string use, std::string shortText,
                                                              std::string runDirUsage, staticContractFunc contract,
                                                              competitorRunDirRun run,
                                                              const std::function<void(cobracmd::FlagSet&)>& moreFlags) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = std::move(use);
  cmd->Short = std::move(shortText);
  cmd->Hidden = true;
  cmd->ArgsRule = cobracmd::NoArgs();
  auto runDir = std::make_shared<std::string>();
  cmd->Flags().StringVar(runDir.get(), "run-dir", "", "", std::move(runDirUsage));
  if (moreFlags) moreFlags(cmd->Flags());
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), std::move(contract));
  cmd->Run = [runDir, run = std::move(run)](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return run(c, *runDir);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
