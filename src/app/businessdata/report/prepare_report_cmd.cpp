// `workflow business-data prepare-report`: answers "covered" or "partial"
// from the host's coverage result, or fetches the report data once and hands
// back the parity bundle to import.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/businessdata/next_action.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/report/prepare_report.hpp"
#include "app/frame/catalog/catalog_load.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"
#include "discovery/bootstrap.hpp"

namespace sellbox::app::businessdata {

namespace {

StaticCommandContract bdprrcmdContract() {
  StaticCommandContract contract;
  setPlanAndCoverageResultInputs(contract, "The workspace-relative frozen report plan (plan_path) business-data plan-report wrote");
  nameBusinessDataRoundFiles(contract, kDefaultReportDir, "sellbox workflow business-data plan-report --format json", {flagnames::kFlagPlan, flagnames::kFlagCoverageResult});
  contract.Mutating = true;
  contract.Idempotent = false;
  contract.Constraints = {
      {"required",
       {"plan", "coverage-result", "workspace-root", "output-dir"},
       "Any ready report table may compile a partial report; fetch-all-data is used only when the report has no "
       "ready local table."},
  };
  contract.OutputFields = {
      {"status", "string", "covered, ready, or partial"},
      {"bundle_path", "string", "Bundle produced directly from fetch-all-data source results"},
      {"missing_datasets", "array", "Canonical tables not represented by the source result"},
      {"source_errors", "array", "Sources that failed, each \"source: why\" with the service's words (only when one did)"},
      {"next", "object", "Exact local_data_import action"},
  };
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

// The catalog session of the invocation: its cache, flags and runner.
PrepareReportSessionLoader bdprrcmdSessionLoader(const GroupDeps& deps) {
  std::shared_ptr<cache::Store> store = deps.store;
  GlobalFlags* flags = deps.flags;
  std::shared_ptr<executor::Runner> runner = deps.runner;
  return [store, flags, runner]() -> std::expected<PrepareReportSession, errors::Error> {
    if (flags == nullptr) {
      return std::unexpected(errors::New("prepare-report cannot load the tool catalog without the invocation's flags"));
    }
    auto loaded = loadCatalogFromBackendWithBootstrap(cli::CommandContext(), store.get(), *flags, runner,
                                                      discovery::bootstrapCatalog);
    if (!loaded) return std::unexpected(loaded.error());
    return PrepareReportSession{std::move(loaded->catalog), std::move(loaded->runner)};
  };
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataPrepareReportCommand(const GroupDeps& deps) {
  auto options = std::make_shared<PrepareReportOptions>();
  auto cmd = newNoArgsCommand(
      "prepare-report", "Prepare missing core report tables while allowing optional enrichments to remain unavailable");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&options->Plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen plan-report plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  fs.StringVar(&options->CoverageResult, flagnames::kFlagCoverageResult, "", "",
               "Workspace-relative PC coverage result");
  fs.StringVar(&options->WorkspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  fs.StringVar(&options->OutputDir, flagnames::kFlagOutputDir, "",
               std::string(kPrepareReportDefaultOutputDir),
               "Workspace-relative parity bundle directory");
  fs.StringVar(&options->ProviderVersion, flagnames::kFlagProviderVersion, "",
               std::string(kPrepareReportDefaultProviderVersion), "Traceable provider version");
  (void)cmd->MarkFlagRequired("plan");
  (void)cmd->MarkFlagRequired("coverage-result");
  (void)describeInputFileFlag(*cmd, "coverage-result", "JSON");
  const PrepareReportSessionLoader loader = bdprrcmdSessionLoader(deps);
  const auto now = deps.now;
  auto run = [options, loader, now](cobracmd::Command& c) -> cobracmd::Result {
    auto response = runBusinessDataPrepareReport(&c, *options, loader, now);
    if (!response) return std::unexpected(response.error());
    return writeSuccessEnvelopeJSON(&c, prepareReportResponseJSON(*response));
  };
  return finishBusinessDataCommand(std::move(cmd), bdprrcmdContract, std::move(run));
}

}  // namespace sellbox::app::businessdata
