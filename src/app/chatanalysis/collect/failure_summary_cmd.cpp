#include "app/chatanalysis/collect/failure_summary_cmd.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "app/chatanalysis/collect/failure_summary.hpp"
#include "app/chatanalysis/ready/ready_flags.hpp"
#include "app/chatanalysis/shared/flags.hpp"
#include "app/chatanalysis/shared/reasons.hpp"
#include "app/chatanalysis/shared/result_writer.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app::chatanalysis {
namespace {

struct FcSummaryFlags {
  std::string InputFile;
  std::string OutputDir = "data";
};

cobracmd::Result fcRun(cobracmd::Command& cmd, const FcSummaryFlags& flags) {
  const bool blank = std::all_of(flags.InputFile.begin(), flags.InputFile.end(),
                                 [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) {
    return std::unexpected(
        errors::NewValidation("--input-file is required", {errors::WithReason(reasons::kMissingRequiredParameter)}));
  }
  auto result = writeFailureSummary(flags.InputFile, flags.OutputDir);
  if (!result) return std::unexpected(result.error());
  return writeChatAnalysisWorkflowResult(cmd, *result, nullptr);
}

StaticCommandContract fcContract() {
  StaticCommandContract contract;
  contract.InputFiles = {
      conversationsInputFile("input-file", "A base messages_*.json fetch-messages wrote or conversations_*.json fetch-conversations wrote"),
  };
  contract.Idempotent = true;
  contract.RequiredFlags = {{"input-file", true}};
  contract.OutputFields = {
      {"summary_file", "string", "Failure summary JSON path"},
      {"merchant_file", "string", "Merchant-readable failure summary path"},
      {"total", "integer", "Total collection items"},
      {"totalFailures", "integer", "Failed collection items"},
      {"failureRatio", "number", "Failure ratio"},
      {"merchantMessage", "string", "Merchant-readable failure disclosure"},
  };
  contract.ExitCodes.push_back(invalidInputFileExit());
  return contract;
}

}  // namespace

std::unique_ptr<cobracmd::Command> newChatAnalysisFailureSummaryCommand() {
  auto cmd = cobracmd::NewCommand(
      "failure-summary", "Summarize chat collection failures",
      "Summarize failures from one messages_*.json or conversations_*.json file. --input-file is always required. "
      "This command reports failures only; it does not build retry inputs or merge retry results.");
  cmd->Example =
      "  sellbox workflow chat-analysis failure-summary --input-file ./data/conversations_self.json --output-dir data "
      "--format json";
  auto flags = std::make_shared<FcSummaryFlags>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&flags->InputFile, flagnames::kFlagInputFile, "", "",
              "Required base messages_*.json or conversations_*.json");
  f.StringVar(&flags->OutputDir, flagnames::kFlagOutputDir, "", "data", "Directory for failure summary files");
  registerOutputFlagsWithDefault(*cmd, "json");
  (void)describeInputFileFlag(*cmd, "input-file", "JSON");
  attachStaticContract(cmd.get(), fcContract);
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result { return fcRun(c, *flags); };
  return cmd;
}

}  // namespace sellbox::app::chatanalysis
