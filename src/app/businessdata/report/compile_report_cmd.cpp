// `workflow business-data compile-report`: the frozen report plan and the
// host's coverage result become one read-only report statement over the
// ready datasets, bound to a coverage request narrowed to them.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/businessdata/next_action.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/report/report_compile.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/atomic_files.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// Raw flag text for one command instance. Parsing fills the fields through pointers handed to the
// flag set, and bdcrRun reads them later; the three file paths mean nothing until they are
// resolved against the workspace.
struct BdcrFlags {
  std::string plan;
  std::string coverageRequest;
  std::string coverageResult;
  std::string workspaceRoot;
};

// The constraint list spells flag names as plain strings, so the compiler cannot notice when they
// drift from the flags registered in newBusinessDataCompileReportCommand. Rename a flag in both
// places.
StaticCommandContract bdcrContract() {
  StaticCommandContract contract;
  setPlanAndCoverageResultInputs(contract, "The workspace-relative frozen report plan (plan_path) business-data plan-report wrote");
  nameBusinessDataRoundFiles(contract, kDefaultReportDir, "sellbox workflow business-data plan-report --format json",
                             {flagnames::kFlagPlan, flagnames::kFlagCoverageRequest, flagnames::kFlagCoverageResult});
  // Repeating the command with the same inputs writes its request file to the same place, because
  // the directory comes from --coverage-request and the file name is a constant.
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"plan", "coverage-request", "coverage-result", "workspace-root"},
       "Compile only ready datasets from the frozen plan and embed a deterministic availability manifest for every "
       "missing/stale/incomplete dataset."},
  };
  contract.OutputFields = {
      {"next", "object",
       "Only executable output: exact local_data_query action using the plan-bound coverage request_path plus "
       "CLI-compiled SQL"},
  };
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

// The directory part of a workspace-relative path ("" for a bare name).
std::string bdcrDir(const std::string& relative) {
  // The last slash decides: "a/b/request.json" gives "a/b", and "request.json", which has no
  // slash, gives the empty directory.
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Works in three stages: resolve the paths, decode the three inputs, then classify, write and
// compile. The first error returns at once, so a bad path or an unreadable input is reported
// before anything is written.
cobracmd::Result bdcrRun(cobracmd::Command& c, const BdcrFlags& f) {
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(f.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto planPath = ws->resolveRelative(f.plan, "--plan", storeengine::PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());
  auto requestPath = ws->resolveRelative(f.coverageRequest, "--coverage-request", storeengine::PathPresence::Required);
  if (!requestPath) return std::unexpected(requestPath.error());
  // The coverage result goes through a resolver of its own instead of resolveRelative, so a change
  // to how --plan and --coverage-request are accepted does not carry over to this flag.
  auto resultPath = engine::resolveLocalStoreAnalyticsCoverageResultPath(*ws, f.coverageResult);
  if (!resultPath) return std::unexpected(resultPath.error());

  auto plan = engine::readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());
  // A decoding error is turned into a parameter error with a fixed subreason, which lets a caller
  // tell a bad request file from a bad plan or coverage result, whose errors pass through
  // unchanged.
  auto request = decodeBusinessDataCoverageRequestFile(requestPath->Absolute);
  if (!request) {
    return std::unexpected(invalidBusinessDataParameter(request.error().Text(), "report_coverage_request_invalid"));
  }
  auto result = engine::readLocalStoreAnalyticsCoverageResult(resultPath->Absolute);
  if (!result) return std::unexpected(result.error());

  // Splits the plan's datasets by what the host reported: Ready feeds both the narrowed request
  // and the SQL, while Availability travels into the compilation so the report can state what is
  // lacking.
  auto classified = classifyBusinessDataReportCoverage(*request, *plan, *result);
  if (!classified) return std::unexpected(classified.error());
  // Checked before the write below, so a round with nothing to query leaves no narrowed request
  // file behind.
  if (classified->Ready.empty()) {
    return std::unexpected(
        invalidBusinessDataParameter("report has no ready LocalData datasets to query", "report_coverage_empty"));
  }

  const engine::LocalStoreAnalyticsCoverageRequest queryRequest =
      reportQueryCoverageRequest(*request, classified->Ready);
  // The narrowed request lands beside the request it came from: "r/1/coverage-request.json" puts
  // it in "r/1". Presence is optional because a first run has not created the file yet.
  auto queryPath =
      ws->resolveRelative(joinRelative(bdcrDir(requestPath->Relative),
                                                   businessDataReportQueryCoverageRequestFile),
                          "report query coverage request", storeengine::PathPresence::Optional);
  if (!queryPath) return std::unexpected(queryPath.error());
  // Must precede compilation, since the compiled result is given this file's relative path. If
  // compilation then fails, the file stays on disk.
  auto wrote = engine::writeLocalStoreAnalyticsJSONAtomic(queryPath->Absolute,
                                                          engine::localStoreAnalyticsCoverageRequestJSON(queryRequest));
  if (!wrote) return std::unexpected(errors::Wrapf("write report query coverage request", wrote.error()));

  // Takes queryRequest, not the original request, together with the path of the file just written
  // from it. Passing the wider request here would make the statement and the file on disk cover
  // different datasets.
  auto compilation = compileBusinessDataParityReportWithAvailability(queryRequest, queryPath->Relative,
                                                                     classified->Availability, *plan, classified->Ready);
  if (!compilation) return std::unexpected(compilation.error());
  return writeSuccessEnvelopeJSON(&c, reportCompilationJSON(*compilation));
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataCompileReportCommand() {
  // Shared ownership is needed because the flag set keeps raw pointers to these fields after this
  // function returns. The run callback copies the shared_ptr and so keeps the fields alive as long
  // as the command can run.
  auto flags = std::make_shared<BdcrFlags>();
  auto cmd = newNoArgsCommand("compile-report",
                              "Compile one legacy-parity report query whose full rows stay out of LLM context");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen report plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  fs.StringVar(&flags->coverageRequest, flagnames::kFlagCoverageRequest, "", "",
               "Workspace-relative plan-bound coverage request");
  fs.StringVar(&flags->coverageResult, flagnames::kFlagCoverageResult, "", "",
               "Workspace-relative PC coverage result; ready and unavailable datasets are classified deterministically");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  (void)cmd->MarkFlagRequired("plan");
  (void)cmd->MarkFlagRequired("coverage-request");
  (void)cmd->MarkFlagRequired("coverage-result");
  (void)describeInputFileFlag(*cmd, "coverage-result", "JSON");
  (void)describeInputFileFlag(*cmd, "coverage-request", "JSON");
  return finishBusinessDataCommand(std::move(cmd), bdcrContract,
                                   [flags](cobracmd::Command& c) -> cobracmd::Result { return bdcrRun(c, *flags); });
}

}  // namespace sellbox::app::businessdata
