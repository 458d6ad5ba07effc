// `workflow business-data format-brief`: the last step of the store report.
// It proves the saved report result against the frozen plan, writes the two
// detail files and returns the compact fact brief for the agent's context.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/report/brief.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/businessdata/report/report_values.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "storeengine/plans/data_plan.hpp"
#include "storeengine/workspace.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::app::businessdata {

namespace {

// Raw flag text for one command instance, filled by parsing and read by bdfmtbriefRun. The two
// input paths are resolved there, while outputDir is handed on as typed to the brief builder.
struct BdfmtbriefFlags {
  std::string queryResult;
  std::string plan;
  std::string workspaceRoot;
  std::string outputDir;
};

// Shown to callers as the description of the query-result input. It lists the accepted keys in
// prose, so it has to be kept in step with the schema named by kQueryResultSchema and with the
// decoder that bdfmtbriefRun calls.
constexpr std::string_view kBdfmtbriefQueryResultText =
    "The result that the agent host's own tool local_data_query returned when called with the next.arguments, "
    "unchanged, that compile-report printed; the agent saves it in the workspace and passes its workspace-relative "
    "path. No sellbox command writes it: it is one JSON object with exactly the keys namespace, columns (section, "
    "period_label, record_type, payload_json), rows, rowCount, truncated (false: the report is one complete page) "
    "and evidence {id, resultHash, snapshotIds, durationMs}; pass it on as the host returned it, never written by "
    "hand";

StaticCommandContract bdfmtbriefContract() {
  StaticCommandContract contract;
  // This assignment replaces the whole list, so it has to come before the push_back that adds the
  // query result; in the other order the second input would be lost.
  contract.InputFiles = {producedInputFile("plan", "json", "The workspace-relative frozen report plan (plan_path) business-data plan-report wrote")};
  // It answers the call compile-report prints: that step's example runs
  // before this one's.
  contract.InputFiles.push_back(
      {std::string(flagnames::kFlagQueryResult), "json", std::string(kBdfmtbriefQueryResultText),
       staticInputSchema(kQueryResultSchema), "",
       fmt::format("sellbox workflow business-data compile-report --coverage-request {0}/coverage-request.json "
                   "--coverage-result {0}/coverage.json --plan {0}/plan.json --format json",
                   kDefaultReportDir)});
  nameBusinessDataRoundFiles(contract, kDefaultReportDir, "sellbox workflow business-data plan-report --format json", {flagnames::kFlagPlan});
  // Set because a successful run leaves detail files in the output directory, although the caller
  // gets its answer from the envelope.
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"query-result", "plan", "workspace-root", "output-dir"},
       "The query result must be complete, evidence-bound, and match the frozen plan. The command only prepares "
       "facts; the Agent authors the final deliverables."},
  };
  // These names and types are a promise about what briefJSON prints. A field added or renamed
  // there needs the same change here.
  contract.OutputFields = {
      {"markdown", "string", "Compact Tier-1 fact brief for Agent context"},
      {"tier2_paths", "object", "Validated full detail files for on-demand reads"},
      {"status", "string", "ready or ready_empty"},
      {"limitations", "array", "Known missing data or analysis boundaries to disclose in the final report"},
      {"evidence_id", "string", "PC LocalData evidence identifier"},
      {"result_hash", "string", "PC LocalData result hash"},
  };
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

// Both input paths are resolved before either file is opened, and both files are decoded before
// the brief is built, so a missing or malformed input ends the run before the builder is given the
// output directory.
cobracmd::Result bdfmtbriefRun(cobracmd::Command& c, const BdfmtbriefFlags& f) {
  auto ws = storeengine::resolveLocalStoreAnalyticsWorkspace(f.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto resultPath = ws->resolveRelative(f.queryResult, "--query-result", storeengine::PathPresence::Required);
  // A missing query result usually means the earlier query step was not done, so this error gains
  // a hint naming compile-report. The plan path error below needs no such hint and passes
  // unchanged.
  if (!resultPath) return std::unexpected(withBusinessDataQueryResultHint(resultPath.error(), "compile-report"));
  auto planPath = ws->resolveRelative(f.plan, "--plan", storeengine::PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());

  auto plan = storeengine::readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());
  // The decoder's message is kept but recast as a parameter error with its own subreason, so
  // callers can tell a malformed saved result from a plan that cannot be read.
  auto result = decodeBusinessDataReportQueryResultFile(resultPath->Absolute);
  if (!result) {
    return std::unexpected(invalidBusinessDataParameter(result.error().Text(), "report_query_result_invalid"));
  }

  // Checking the result against the plan and writing the detail files both happen inside this
  // call, which is why it receives the workspace and the unresolved output directory along with
  // the decoded inputs.
  auto brief = buildBusinessDataReportBrief(*ws, f.outputDir, *plan, *result);
  if (!brief) return std::unexpected(brief.error());
  return writeSuccessEnvelopeJSON(&c, briefJSON(*brief));
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataFormatBriefCommand() {
  // The flag set stores pointers into this object and outlives the function. The callback below
  // captures the shared_ptr by value, which keeps those pointers valid until the command itself is
  // gone.
  auto flags = std::make_shared<BdfmtbriefFlags>();
  auto cmd = newNoArgsCommand(
      "format-brief",
      "Validate a complete LocalData report query and prepare a compact fact brief for Agent-authored delivery");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->queryResult, flagnames::kFlagQueryResult, "", "",
               "Workspace-relative JSON path returned by local_data_query mode=json");
  fs.StringVar(&flags->plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen report plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  // This flag has a default directory, so it is not marked required below, unlike the two input
  // files. Runs that rely on the default share one directory within a workspace.
  fs.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", ".sellbox_tmp/business-data/report/brief",
               "Workspace-relative fact brief directory");
  (void)cmd->MarkFlagRequired("query-result");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagQueryResult, "JSON");
  (void)cmd->MarkFlagRequired("plan");
  return finishBusinessDataCommand(
      std::move(cmd), bdfmtbriefContract,
      [flags](cobracmd::Command& c) -> cobracmd::Result { return bdfmtbriefRun(c, *flags); });
}

}  // namespace sellbox::app::businessdata
