/*
 * Runs the preparation engine for a frozen plan and turns its result into a response, an error and
 * a next step. Parsed flags go almost unchanged into the engine's options; the plan path and
 * workflow name are filled in at run time. The result's status then decides the outcome: "failed"
 * becomes an error that carries the response, and other statuses are printed as success. On an
 * error, an annotation on the command marks that earlier successful output has to be kept.
 */
#include "app/businessdata/prepare_cmd.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/businessdata/commands.hpp"
#include "app/businessdata/files.hpp"
#include "app/businessdata/flags.hpp"
#include "app/businessdata/next_action.hpp"
#include "app/frame/annotations.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "storeengine/prepare/prepare.hpp"
#include "storeengine/shared/prepare_records.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/context.hpp"

namespace sellbox::app::businessdata {

namespace {

namespace engine = storeengine;

// The plan path comes from --plan or --query when the command runs; the
// other options are the flags as given.
struct BdprepFlags {
  // Exactly one of plan and query is meant to be given. They stay outside the prepare options
  // because preparePlanPath first has to turn them into the single PlanPath the engine takes.
  std::string plan;
  std::string query;
  engine::LocalStoreAnalyticsPrepareOptions prepare;
};

StaticCommandContract bdprepContract() {
  StaticCommandContract contract;
  setPlanAndCoverageResultInputs(contract, "The workspace-relative plan.json (plan_path) business-data plan froze");
  // Uses the same default directory constant as the plan command's --output-dir, so the files
  // named in this contract are those a plan run with default flags leaves behind.
  nameBusinessDataRoundFiles(contract, kDefaultPlanDir, "sellbox workflow business-data plan --requirements input.json --format json", {flagnames::kFlagPlan, flagnames::kFlagCoverageResult});
  contract.Mutating = true;
  contract.Idempotent = true;
  // Matches the error finishBusinessDataPrepare returns for status "failed".
  contract.ExitCodes.push_back(preparedNothingExit());
  contract.Constraints = {
      {"required",
       {"plan-or-query", "coverage-result", "workspace-root"},
       "The coverage result must be produced by PC from the plan-bound request. --query is a compatibility alias "
       "that resolves the sibling plan.json."},
      oneOfFlags({"plan", "query"}),
  };
  contract.OutputFields = {
      {"status", "string", "covered, ready, partial, failed, or in_progress"},
      {"bundle_path", "string", "Bundle v2 path only when status=ready"},
      {"next", "object", "Exact local_data_import or resume action"},
  };
  contract.ExitCodes.push_back(workspaceContextMissingExit());
  contract.ExampleNeeds = std::string(kWorkspaceExampleNeeds);
  return contract;
}

cobracmd::Result bdprepRun(cobracmd::Command& c, const BdprepFlags& f, const GroupDeps& deps) {
  const std::string preserve(kPreserveSuccessfulOutput);
  // Cleared first, so a mark left on this command object by an earlier failed run cannot affect a
  // run that succeeds.
  c.Annotations.erase(preserve);
  auto planPath = preparePlanPath(f.plan, f.query);
  cobracmd::Result done;
  if (!planPath) {
    done = std::unexpected(planPath.error());
  } else {
    // Works on a copy, so the parsed flags keep their values and the fields set below exist only
    // for this run.
    engine::LocalStoreAnalyticsPrepareOptions o = f.prepare;
    o.PlanPath = *planPath;
    o.WorkflowName = std::string(kWorkflowName);
    auto result = engine::prepareLocalStoreAnalyticsRequirement(cli::CommandContext(), o, deps.planner);
    // Two kinds of failure meet here: the engine returning an error, and the engine returning a
    // result with status "failed", which finishBusinessDataPrepare also turns into an error. Both
    // therefore reach the annotation below.
    done = result ? finishBusinessDataPrepare(c, *result) : std::unexpected(result.error());
  }
  // The error envelope goes to standard output; an --output file written by
  // an earlier successful run stays as it was.
  if (!done) c.Annotations[preserve] = "true";
  return done;
}

}  // namespace

// The status strings are matched exactly. "covered" and "partial" fall through to the empty
// action, so their responses have no next key.
NextAction prepareNextAction(const engine::LocalStoreAnalyticsPrepareResult& result) {
  if (result.Status == "ready") return importAction(result.BundlePath);
  if (result.Status == "in_progress") return cliAction(result.ResumeArgv);
  return {};
}

nlohmann::ordered_json prepareResponseJSON(const engine::LocalStoreAnalyticsPrepareResult& result) {
  nlohmann::ordered_json out = engine::localStoreAnalyticsPrepareResultJSON(result);
  const NextAction next = prepareNextAction(result);
  if (!next.empty()) out["next"] = nextActionJSON(next);
  return out;
}

// The response is built before the status is looked at because both outcomes need it. A "partial"
// result still counts as success here, so a caller has to read the status as well as the exit
// code.
std::expected<void, errors::Error> finishBusinessDataPrepare(cobracmd::Command& cmd,
                                                             const engine::LocalStoreAnalyticsPrepareResult& result) {
  const nlohmann::ordered_json data = prepareResponseJSON(result);
  if (result.Status == "failed") {
    return std::unexpected(newPreparedNothingError("business-data prepare", result.Failures.size(), data));
  }
  return writeSuccessEnvelopeJSON(&cmd, data);
}

std::unique_ptr<cobracmd::Command> newBusinessDataPrepareCommand(const GroupDeps& deps) {
  auto flags = std::make_shared<BdprepFlags>();
  auto cmd = newNoArgsCommand("prepare", "Fetch only coverage gaps and emit a deterministic LocalData Bundle v2");
  cmd->Aliases = {"prepare-query"};
  // The options are bound straight to the engine's own struct, so numbers such as max-parallel
  // reach the engine as parsed. The ranges in the help texts are not applied by these
  // registrations.
  cobracmd::FlagSet& fs = cmd->Flags();
  fs.StringVar(&flags->plan, flagnames::kFlagPlan, "", "", "Workspace-relative frozen business-data plan");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagPlan, "JSON");
  // This flag and --plan are both registered as optional, because either one can supply the plan
  // path. The choice between them is made in preparePlanPath when the command runs.
  fs.StringVar(&flags->query, flagnames::kFlagQuery, "", "",
               "Compatibility: workspace-relative query request whose sibling plan.json is used");
  fs.StringVar(&flags->prepare.CoverageResultPath, flagnames::kFlagCoverageResult, "", "",
               "Workspace-relative PC coverage result");
  fs.StringVar(&flags->prepare.WorkspaceRoot, flagnames::kFlagWorkspaceRoot, "", "", "Absolute Tarvo workspace root");
  fs.StringVar(&flags->prepare.OutputDir, flagnames::kFlagOutputDir, "", std::string(kDefaultPrepareDir),
               "Workspace-relative bundle output directory");
  fs.StringVar(&flags->prepare.ProviderVersion, flagnames::kFlagProviderVersion, "", "sellbox/business-data",
               "Traceable provider version");
  fs.Int64Var(&flags->prepare.MaxParallel, "max-parallel", "", 5, "Independent source concurrency (1-5)");
  fs.Int64Var(&flags->prepare.ShardDays, "shard-days", "", 7, "Time-series gap shard size (1-31 days)");
  fs.Int64Var(&flags->prepare.JobRetries, "prepare-retries", "", 1, "Retries per failed source shard (0-5)");
  fs.Int64Var(&flags->prepare.TimeBudgetSeconds, "time-budget-seconds", "", 120,
              "Return resumable state before this budget expires");
  fs.StringVar(&flags->prepare.ResumeStatePath, "resume", "", "", "Workspace-relative prepare-state.json");
  (void)cmd->MarkFlagRequired("coverage-result");
  (void)describeInputFileFlag(*cmd, "coverage-result", "JSON");
  return finishBusinessDataCommand(
      std::move(cmd), bdprepContract,
      [flags, deps](cobracmd::Command& c) -> cobracmd::Result { return bdprepRun(c, *flags, deps); });
}

}  // namespace sellbox::app::businessdata
