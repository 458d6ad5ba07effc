/*
 * Builds the `workflow` command group and runs batch files step by step. The group registers its
 * children by name with a builder, and each builder draws on one shared set of inputs. For `run`,
 * the parsed flags go to the shared batch driver together with two functions from here: one
 * executes the steps and returns a BatchResult, the other turns that result into output. A step
 * that fails ends the run but is recorded in the result, while missing steps and unconfirmed
 * changes are errors of the whole command.
 */
#include "app/workflow_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <utility>

#include "app/analysisbrief/commands.hpp"
#include "app/reasons.hpp"
#include "catalogrun/catalog_command.hpp"
#include "app/chatanalysis/group_cmd.hpp"
#include "app/competitor/competitor_cmd.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/system/render_report_cmd.hpp"
#include "app/businessdata/group_cmd.hpp"
#include "app/hotproduct/group_cmd.hpp"
#include "app/sheets/xlsx_cmd.hpp"
#include "app/logistics/logistics.hpp"
#include "app/market/commands.hpp"
#include "app/productedit/commands.hpp"
#include "app/productpublish/commands.hpp"
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/storeanalytics/commands.hpp"
#include "app/rfq/commands.hpp"
#include "app/wexo/commands.hpp"
#include "app/root.hpp"
#include "app/frame/commands/version.hpp"
#include "artifact/store.hpp"
#include "cache/store.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "errors/try.hpp"
#include "output/compact.hpp"
#include "writeclaim/kept_answer.hpp"

namespace sellbox::app {
namespace {

using WorkflowJSON = nlohmann::ordered_json;

// The inputs hold the flags by pointer while the command takes a reference, so the pointer must be
// set before this child is built.
std::unique_ptr<cobracmd::Command> workflowRunChild(const WorkflowGroupInputs& in) {
  return newWorkflowRunCommand(in.store, *in.flags, in.runner, in.runDeps);
}

std::unique_ptr<cobracmd::Command> workflowRenderReportChild(const WorkflowGroupInputs&) {
  return newRenderReportCommand();
}

// The children of `workflow`, in attachment order. A workflow family joins
// by putting its name and constructor into its slot below; the slots still
// commented out are families that are not part of this build. Only the child
// an invocation names is built (see WorkflowChild).
const WorkflowChild kWorkflowChildren[] = {
    {"run", {}, workflowRunChild},
    {"analysis-brief", {}, newAnalysisBriefWorkflowCommand},
    {"local-store-analytics", {}, storeanalytics::newLocalStoreAnalyticsWorkflowCommand},  // hidden
    {"business-data", {}, businessdata::newBusinessDataWorkflowCommand},
    {"chat-analysis", {}, chatanalysis::workflowChild},
    {"logistics", {}, logistics::newLogisticsWorkflowCommand},
    {"jungle-scout", {}, productresearch::newJungleScoutWorkflowCommand},
    {"competitor-analysis", {"veltrix-competitor-analysis"}, competitor::newCompetitorAnalysisWorkflowCommand},
    {"market", {}, market::newMarketWorkflowCommand},
    {"product-publish", {}, productpublish::newProductPublishWorkflowCommand},
    {"product-edit", {}, productedit::newProductEditWorkflowCommand},
    {"wexo-product-find", {}, wexo::productFindWorkflowChild},
    {"wexo-product", {}, wexo::legacyWexoProductWorkflowChild},  // hidden
    {"rfq", {}, rfq::newRFQWorkflowCommand},
    {"xlsx", {}, sheets::newXlsxWorkflowCommand},
    {"hot-product", {}, hotproduct::newHotProductWorkflowCommand},
    {"render-report", {}, workflowRenderReportChild},  // always last
};

// The children of `analysis-brief`, in attachment order.
const std::array kAnalysisBriefChildren = std::to_array<WorkflowChildConstructor>({
    analysisbrief::newAnalysisBriefGetDateCommand,
    analysisbrief::newAnalysisBriefFetchAllDataCommand,
    analysisbrief::newAnalysisBriefCollectDefaultReportDataCommand,
    analysisbrief::newAnalysisBriefFormatBriefCommand,
    analysisbrief::newAnalysisBriefFormatFollowupCommand,
    analysisbrief::newAnalysisBriefPrepareContextCommand,
    analysisbrief::newAnalysisBriefExportDetailCommand,
});

// A constructor may return nullptr to stay out of the group, and such a child is skipped.
void attachWorkflowChild(cobracmd::Command& group, std::unique_ptr<cobracmd::Command> child) {
  if (child) group.AddCommand(std::move(child));
}

cobracmd::Result runWorkflowRunCommand(cobracmd::Command& cmd, const BatchSpecRunFlags& flags,
                                       const BatchCatalogLoader& load) {
  // Checked before the driver is called, so a missing file name is reported without loading a
  // catalog.
  if (flags.File.empty()) {
    return std::unexpected(errors::NewValidation(
        "workflow spec is required",
        {errors::WithReason(reasons::kMissingRequiredParameter), errors::WithHint("Pass --file workflow.json.")}));
  }
  return runBatchSpecFile(cmd, flags, load, runWorkflowSpec, writeWorkflowRunResult);
}

}  // namespace

// Works in passes: confirm the mutating steps, prepare every step, refuse unsendable parameters,
// then execute. Nothing is sent to the runner until the first three are done.
std::expected<BatchResult, errors::Error> runWorkflowSpec(const ctx::Context& context, const ir::Catalog& catalog,
                                                         executor::Runner* runner, const std::vector<BatchStep>& steps,
                                                         const BatchMutationPolicy& policy) {
  if (steps.empty()) {
    return std::unexpected(errors::NewValidation("workflow spec must contain at least one step",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // Steps run in order and are not rolled back, so an unconfirmed mutating
  // step is refused before the first one runs.
  if (errors::Error refused = requireMutatingStepConfirmation(catalog, runner, steps, policy)) {
    return std::unexpected(refused);
  }

  BatchResult result;
  // Total counts the steps asked for, including those never reached. With three steps of which the
  // second fails, the summary reads 3 total, 1 succeeded, 1 failed.
  result.Summary.Total = static_cast<int>(steps.size());
  std::vector<PreparedBatchStep> ready;
  ready.reserve(steps.size());
  // One entry is pushed per step, so ready[i] belongs to steps[i] in the loop below.
  for (const BatchStep& step : steps) ready.push_back(prepareBatchStep(catalog, runner, step, policy, "workflow"));
  // A step whose parameters cannot be sent as written stops the workflow
  // before its first step: what ran before it would be sent again by the
  // rerun that follows the fix.
  for (const PreparedBatchStep& prepared : ready) {
    // Match is dereferenced just below, so prepareBatchStep has to set it whenever it sets
    // ParamsRefused.
    if (!prepared.ParamsRefused) continue;
    result.Failed.push_back(toBatchStepFailure(prepared.Name, prepared.Match->Path, prepared.Err));
    result.Results.push_back(BatchStepResult{prepared.Name, prepared.Match->Path, false, {}});
    // This return skips the counting at the end of the function, so Failed is set by hand and
    // Succeeded keeps its initial value.
    result.Summary.Failed = 1;
    return result;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BatchStep& step = steps[i];
    PreparedBatchStep& prepared = ready[i];
    // Other preparation errors wait for their turn, so the steps before this one have already run.
    // If step 2 cannot be prepared, step 1 is still executed and its output kept.
    if (prepared.Err) {
      // When no command matched, the path written in the step is the one reported.
      const std::string path = jsonstrict::firstNonEmptyString({prepared.Match ? prepared.Match->Path : "", step.Path});
      BatchStepFailure refused;
      refused.Name = prepared.Name;
      refused.Path = path;
      refused.Reason = prepared.Err.Text();
      result.Failed.push_back(std::move(refused));
      result.Results.push_back(BatchStepResult{prepared.Name, path, false, {}});
      break;
    }
    // Relies on Match being set for every step that was prepared without an error.
    const executor::CatalogCommandMatch& match = *prepared.Match;
    // Starts out as an error, so a null runner takes the same failure branch as a failed call.
    std::expected<ir::JSONValue, errors::Error> ran =
        std::unexpected(errors::New("workflow requires a command runner"));
    if (runner) ran = runBatchStepCall(context, *runner, prepared, std::cerr);
    if (!ran) {
      result.Failed.push_back(toBatchStepFailure(prepared.Name, match.Path, ran.error()));
      result.Results.push_back(BatchStepResult{prepared.Name, match.Path, false, {}});
      break;
    }
    result.Results.push_back(BatchStepResult{prepared.Name, match.Path, true, std::move(*ran)});
  }
  // Both ways out of the loop, by break or by reaching the end, arrive here, so the counts come
  // from the recorded lists and not from counters kept along the way.
  for (const BatchStepResult& step : result.Results) result.Summary.Succeeded += step.Success ? 1 : 0;
  result.Summary.Failed = static_cast<int>(result.Failed.size());
  return result;
}

// Ends in one of three ways: an error when batchNothingSucceeded gives one, the full record for a
// requested output path, or a short reference to a stored artifact.
std::expected<void, errors::Error> writeWorkflowRunResult(cobracmd::Command& cmd, const BatchResult& result) {
  // Returns before anything is written or stored.
  if (errors::Error none = batchNothingSucceeded(result, "workflow")) return std::unexpected(std::move(none));
  const WorkflowJSON full = batchResultJSON(result);
  // With an output path the complete result goes out directly and no artifact is created.
  if (!commandOutputPath(&cmd).empty()) return writeSuccessEnvelopeJSONWithMeta(&cmd, full, nullptr);

  artifact::WriteOptions write;
  write.Command = "sellbox workflow run";
  write.Path = "workflow.run";
  write.TTL = artifact::kDefaultTTL;
  // The macro returns the store's error from this function, so the lines below can count on a
  // stored artifact.
  SELLBOX_ASSIGN_OR_RETURN(artifact::StoredArtifact stored, artifact::DefaultStore(cli::CommandContext()).Write(full, write));
  WorkflowJSON data = output::ArtifactReferenceFields(stored);
  // Indexing a JSON array or string by key throws, so anything but an object is replaced before
  // fields are added.
  if (!data.is_object()) data = WorkflowJSON::object();
  data["materialization_reason"] = "workflow_policy";
  // The summary and the failures are repeated beside the reference, so the outcome can be read
  // without opening the artifact. The step outputs are only in the stored record.
  data["summary"] = full["summary"];
  data["failed"] = batchFailuresOrNull(result.Failed);
  data["next_action"] = batchNextAction(
      result, "workflow",
      fmt::format("Use `sellbox artifact get {} --jq '<expr>' --format json` to read workflow outputs.", stored.ID));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

std::unique_ptr<cobracmd::Command> newWorkflowRunCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                         std::shared_ptr<executor::Runner> runner,
                                                         BatchCommandDeps deps) {
  auto cmd = newNoArgsCommand("run", "Run a JSON workflow spec sequentially");

  // Shared ownership keeps the flag values alive after this function returns: parsing fills them
  // later, and the Run closure below reads them.
  auto values = std::make_shared<BatchSpecRunFlags>();
  addBatchSpecRunFlags(*cmd, *values, "workflow");
  registerOutputFlagsWithDefault(*cmd, "json");
  refuseUnknownFlags(attachStaticContract(cmd.get(), [] {
    StaticCommandContract c = batchSpecRunContract("workflow");
    // Overwrites the first exit code of the shared batch contract, so that contract must list at
    // least one and keep the entry for a completed run in front. A workflow stopped by a failed
    // step can still fall under this code.
    c.ExitCodes.front().Description = "The workflow ran; the first failed step stops it and is listed in failed";
    c.ExitCodes.push_back({70, reasons::kCliUnclassifiedError, "The workflow result could not be stored"});
    return c;
  }));

  // The loader is built from the command's dependencies while the store and the runner are still
  // at hand. The Run closure then needs only the loader and the flag values.
  BatchCatalogLoader load = batchCatalogLoaderOr(std::move(deps.loadCatalog), store, flags, runner);
  // Captures by value, because the locals of this function are gone by the time the command runs.
  cmd->Run = [values, load](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runWorkflowRunCommand(c, *values, load);
  };
  return cmd;
}

std::unique_ptr<cobracmd::Command> newAnalysisBriefWorkflowCommand(const WorkflowGroupInputs& inputs) {
  auto group = newCommandGroup("analysis-brief", "Veltrix.com store analysis brief workflow");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  // Each constructor receives the same inputs, and those that return nullptr leave no trace in the
  // group.
  for (WorkflowChildConstructor build : kAnalysisBriefChildren) attachWorkflowChild(*group, build(inputs));
  // An empty group would only advertise commands that cannot run.
  if (!group->HasSubCommands()) return nullptr;
  return group;
}

std::unique_ptr<cobracmd::Command> newWorkflowCommand(std::shared_ptr<cache::Store> store, GlobalFlags& flags,
                                                      std::shared_ptr<executor::Runner> runner,
                                                      BatchCommandDeps runDeps) {
  auto group = newCommandGroup("workflow", "Run a lightweight multi-step workflow");
  attachStaticContract(group.get(), StaticCommandContract{});  // schema walks through it
  // One constant copy of the inputs is shared by all the builders below and lives as long as any
  // of them. It holds only a pointer to the flags, so the caller's GlobalFlags must outlive the
  // group.
  auto inputs = std::make_shared<const WorkflowGroupInputs>(
      WorkflowGroupInputs{std::move(store), &flags, std::move(runner), std::move(runDeps)});
  for (const WorkflowChild& child : kWorkflowChildren) {
    // Only the name and aliases are registered now; the builder runs later, when the child is
    // needed. It copies the constructor pointer and the shared inputs, so it does not depend on
    // the loop variable.
    group->AddLazyCommand(child.name, std::vector<std::string>(child.aliases.begin(), child.aliases.end()),
                          [inputs, build = child.build] { return build(*inputs); });
  }
  return group;
}

}  // namespace sellbox::app
