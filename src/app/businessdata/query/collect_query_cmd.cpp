// `workflow business-data collect-query`: one saved local_data_query page per
// call, checked against the frozen query and the pages before it, until the
// last page turns the collection into a compact fact brief.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/businessdata/flags.hpp"
#include "app/businessdata/query/collect_query.hpp"
#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/businessdata/next_action.hpp"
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

namespace engine = storeengine;

// Flag values of one run. The flag set writes into these fields through pointers while it parses
// and bdcqcRun reads them afterwards, so the object has to stay at one address for as long as the
// command exists.
struct BdcqcFlags {
  std::string query;
  std::string queryResult;
  std::string plan;
  std::string coverageRequest;
  std::string workspaceRoot;
  std::string outputDir;
};

// Help text for --query-result. The adjacent literals are joined into one string, so each piece
// but the last must end in a space. The key list mirrors what the page decoder accepts: a page
// with a further key is refused as query_result_invalid.
constexpr std::string_view kBdcqcQueryResultText =
    "The page that the agent host's own tool local_data_query returned when called with the next.arguments, "
    "unchanged, that compile-query printed (the first page) or that the previous collect-query printed (each later "
    "page); the agent saves each page in the workspace as a file of its own and passes its workspace-relative path. "
    "No sellbox command writes it: it is one JSON object with exactly the keys namespace, columns, rows, rowCount, "
    "truncated and evidence {id, resultHash, snapshotIds, durationMs}; pass it on as the host returned it, never "
    "written by hand";

StaticCommandContract bdcqcContract() {
  StaticCommandContract contract;
  contract.InputFiles = {producedInputFile("plan", "json", "The workspace-relative plan.json (plan_path) business-data start-query froze")};
  // The first page answers the call compile-query prints: that step's
  // example runs before this one's.
  contract.InputFiles.push_back(
      {std::string(flagnames::kFlagQueryResult), "json", std::string(kBdcqcQueryResultText),
       staticInputSchema(kQueryResultSchema), "",
       fmt::format("sellbox workflow business-data compile-query --coverage-request {0}/coverage-request.json --plan "
                   "{0}/plan.json --query {0}/query.json --format json",
                   kDefaultQueryDir)});
  // The round files share kDefaultQueryDir, the directory the compile-query example above also
  // reads from. --query-result is not in this list, because the agent saves that file itself and
  // no sellbox command produces it.
  nameBusinessDataRoundFiles(contract, kDefaultQueryDir, "sellbox workflow business-data start-query --profile morning_brief --format json",
                             {flagnames::kFlagPlan, flagnames::kFlagCoverageRequest, flagnames::kFlagQuery});
  // Each accepted page rewrites the collection state, and the last one also writes the detail and
  // evidence files.
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.Constraints = {
      {"required",
       {"query", "query-result", "plan", "coverage-request", "workspace-root", "output-dir"},
       "Each page must be produced by the same frozen query, namespace, dataset snapshots, and ordered SQL."},
  };
  contract.OutputFields = {
      {"status", "string", "in_progress, ready, or ready_empty"},
      {"next", "object", "Exact next local_data_query page; execute unchanged when status=in_progress"},
      {"brief", "object", "Compact evidence-bound fact brief when the final page is collected"},
      {"summary", "string", "Compact machine-owned progress or completion summary"},
  };
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

// Resolves all four input paths first, then decodes the files, then collects; the first failure
// ends the call. A missing page is therefore reported as a path error even when query.json is also
// broken, and nothing is written before collectBusinessDataQueryPage is reached.
cobracmd::Result bdcqcRun(cobracmd::Command& c, const BdcqcFlags& f) {
  auto ws = engine::resolveLocalStoreAnalyticsWorkspace(f.workspaceRoot);
  if (!ws) return std::unexpected(ws.error());
  auto query = ws->resolveRelative(f.query, "--query", storeengine::PathPresence::Required);
  if (!query) return std::unexpected(query.error());
  auto result = ws->resolveRelative(f.queryResult, "--query-result", storeengine::PathPresence::Required);
  // The hint names the step that asks for the page, since this input has no producing command:
  // compile-query for the first page, the previous collect-query for later ones.
  if (!result) {
    return std::unexpected(withBusinessDataQueryResultHint(
        result.error(), "compile-query (or, for a later page, the previous collect-query)"));
  }
  auto planPath = ws->resolveRelative(f.plan, "--plan", storeengine::PathPresence::Required);
  if (!planPath) return std::unexpected(planPath.error());
  auto coveragePath = ws->resolveRelative(f.coverageRequest, "--coverage-request", storeengine::PathPresence::Required);
  if (!coveragePath) return std::unexpected(coveragePath.error());

  // Each decoder's plain error text is wrapped under a subreason of its own, so a caller can tell
  // which file to replace. With several broken files the first in this order is reported: query,
  // page, coverage request, plan.
  auto request = decodeBusinessDataQueryRequestFile(query->Absolute);
  if (!request) return std::unexpected(invalidBusinessDataParameter(request.error().Text(), "query_request_invalid"));
  auto page = decodeBusinessDataReportQueryResultFile(result->Absolute);
  if (!page) return std::unexpected(invalidBusinessDataParameter(page.error().Text(), "query_result_invalid"));
  auto coverage = decodeBusinessDataCoverageRequestFile(coveragePath->Absolute);
  if (!coverage) {
    return std::unexpected(invalidBusinessDataParameter(coverage.error().Text(), "query_coverage_request_invalid"));
  }
  // The plan reader's error is passed on as it is, without the wrapping the three decoders above
  // get.
  auto plan = engine::readLocalStoreAnalyticsDataPlan(planPath->Absolute);
  if (!plan) return std::unexpected(plan.error());

  // Relative paths go in here because they end up in the state file and the printed result; pages
  // are found again through them on the final call. The output directory is handed over as typed,
  // since it need not exist yet.
  const QueryCollectionPaths paths{query->Relative, result->Relative, planPath->Relative,
                                               coveragePath->Relative, f.outputDir};
  auto collected = collectBusinessDataQueryPage(*ws, paths, *request, *page, *plan, *coverage);
  if (!collected) return std::unexpected(collected.error());
  return writeSuccessEnvelopeJSON(&c, queryCollectionResultJSON(*collected));
}

}  // namespace

std::unique_ptr<cobracmd::Command> newBusinessDataCollectQueryCommand() {
  // Shared ownership keeps the flag values alive after this function returns: the flag set holds
  // raw pointers into them, and the closure at the end holds the reference that the later run
  // depends on.
  auto flags = std::make_shared<BdcqcFlags>();
  auto cmd = newNoArgsCommand(
      "collect-query",
      "Collect a focused query completely with deterministic 1,000-row PC pages and prepare a compact fact brief");
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->query, flagnames::kFlagQuery, "", "", "Workspace-relative business-data-query/v1 request");
  fs.StringVar(&flags->queryResult, flagnames::kFlagQueryResult, "", "",
               "Workspace-relative latest JSON path returned by local_data_query mode=json");
  fs.StringVar(&flags->plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen business-data plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  fs.StringVar(&flags->coverageRequest, flagnames::kFlagCoverageRequest, "", "",
               "Workspace-relative plan-bound coverage request");
  fs.StringVar(&flags->workspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  // The state file in this directory is bound to one frozen query. Collecting another query into
  // the same directory is refused with query_collection_state_mismatch, so parallel collections
  // need separate --output-dir values.
  fs.StringVar(&flags->outputDir, flagnames::kFlagOutputDir, "", std::string(kDefaultQueryArtifactsDir),
               "Workspace-relative collection and artifact directory");
  for (const char* name : {"query", "query-result", "plan", "coverage-request"}) (void)cmd->MarkFlagRequired(name);
  // --plan is absent because it was described right after its registration above.
  for (const char* name : {"query", "query-result", "coverage-request"}) (void)describeInputFileFlag(*cmd, name, "JSON");
  return finishBusinessDataCommand(std::move(cmd), bdcqcContract,
                                   [flags](cobracmd::Command& c) -> cobracmd::Result { return bdcqcRun(c, *flags); });
}

}  // namespace sellbox::app::businessdata
