#include "app/competitor/fetch/select_suppliers_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/orchestrator/selection/selection_candidate_input.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/workflow_binding.hpp"
#include "app/frame/annotations.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

constexpr const char* kSelectBindArtifact = "bind supplier selection artifact to Workflow";

std::string selectBaseName(std::string_view path) {
  std::string clean = strutil::Trim(path);
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The run checks of a bound selection: the run's current summary as input,
// its canonical selection file as output, the plan's count, metric and
// own store. Nothing is read from --input here.
std::expected<void, errors::Error> selectCheckBoundRun(const std::string& runDir,
                                                       const WorkflowBinding& binding,
                                                       const SelectSuppliersOptions& o,
                                                       const std::string& input, const std::string& output) {
  const std::string current = strutil::Trim(workflowSelectionCandidateInput(binding.State, binding.Plan));
  if (current.empty()) {
    return std::unexpected(analysisValidationError(
        kSelectBindArtifact, reasons::kPathInvalid,
        "the current Workflow has no leaf or parent supplier candidate summary to select from"));
  }
  const std::string expectedFile = selectBaseName(current);
  if (auto ok = validateCompetitorWorkflowBoundPath(runDir, input, expectedFile, "--input"); !ok) {
    return std::unexpected(analysisValidationError(
        kSelectBindArtifact, reasons::kPathInvalid,
        fmt::format("{}; the current Workflow selection stage expects {}, received {}", ok.error().Text(),
                    analysisAbs(pathutils::JoinPath(runDir, expectedFile)), input)));
  }
  if (auto ok = validateCompetitorWorkflowBoundPath(runDir, output, ca::kWorkflowSelectedSuppliersFile, "--output");
      !ok) {
    return std::unexpected(analysisValidationError(kSelectBindArtifact, reasons::kPathInvalid, ok.error().Text()));
  }
  if (o.Count != ca::CompetitorWorkflowSelectionLimit(binding.Plan) ||
      !strutil::EqualFold(strutil::Trim(o.SelectionMetric), strutil::Trim(binding.Plan.Parameters.SelectionMetric))) {
    return std::unexpected(analysisValidationError(
        "supplier selection count and metric must equal the current Workflow plan", reasons::kInvalidParameterValue));
  }
  if (auto ok = validateCompetitorWorkflowOwnStoreFlag(o.OwnStoreURL, binding.Plan); !ok) {
    return std::unexpected(analysisValidationError("bind supplier selection own store to Workflow",
                                                             reasons::kInvalidParameterValue, ok.error().Text()));
  }
  return {};
}

// Run metadata of a plan with an explicit selection count.
void selectStampRun(ca::SupplierCandidateSelection& selection, const ca::WorkflowPlan& plan) {
  selection.run_id = plan.RunID;
  selection.purpose = ca::CompetitorWorkflowSelectionPurpose(plan);
  selection.target_count = ca::CompetitorWorkflowSelectionTarget(plan);
  selection.selected_count = static_cast<std::int64_t>(selection.suppliers.size());
  selection.selection_source = "category_rankings";
  selection.selection_method = plan.Parameters.SelectionMetric;
  selection.selection_status = selection.selected_count < selection.target_count ? "partial" : "complete";
}

cobracmd::Result runSelectSuppliers(cobracmd::Command& cmd, const SelectSuppliersOptions& o) {
  auto input = validate::SafeInputPathForFlag(o.Input, "--input");
  if (!input) return std::unexpected(input.error());
  auto output = validate::SafeOutputPathForFlag(o.Output, "--output");
  if (!output) return std::unexpected(output.error());
  // The run and its bound paths are judged on the paths as given, links not
  // followed, so a link planted at a run's file is seen and refused.
  const std::string givenInput = analysisAbs(strutil::Trim(o.Input));
  const std::string givenOutput = analysisAbs(strutil::Trim(o.Output));
  const std::string runDir = pathutils::SlashDir(givenOutput);
  const ctx::Context context = cli::CommandContext();
  auto binding = loadOptionalCompetitorWorkflowBindingFor(context, runDir, "bind supplier selection to Workflow");
  if (!binding) return std::unexpected(binding.error());
  if (binding->Bound) {
    auto ok = selectCheckBoundRun(runDir, *binding, o, givenInput, givenOutput);
    if (!ok) return std::unexpected(ok.error());
  }
  // The summary an earlier step writes: waited for briefly, then refused by
  // its name rather than as a selection that failed;
  // a broken run is refused first, with no wait.
  if (auto present = execpipeline::awaitStepInputFile(
          context, *input, fmt::format("--input file does not exist: {}", givenInput),
          "Pass --input the supplier_candidate_summary.json that fetch-supplier-candidates wrote (or "
          "parent_supplier_candidate_summary.json of infer-parent-category), then run select-suppliers again.");
      !present) {
    return std::unexpected(present.error());
  }
  const bool stamped = binding->Bound && binding->Plan.Parameters.SelectionCount > 0;
  const bool openEnded =
      binding->Bound && (ca::CompetitorWorkflowOutputLevel(binding->Plan) == "store_list" || stamped);

  auto selection = ca::selectSupplierCandidatesContext(context, *input, o.Count, o.SelectionMetric, o.Domains,
                                                       o.OwnStoreURL, openEnded);
  if (!selection) {
    return std::unexpected(
        analysisValidationError(
        "select competitor suppliers", reasons::kInvalidData, selection.error(),
        "Mend what error.details.cause names: --count (1 to 5, at most the eligible candidates), "
        "--selection-metric, --domain, --own-store-url, or the candidate summary in --input; then run "
        "select-suppliers again."));
  }
  if (stamped) selectStampRun(*selection, binding->Plan);

  if (auto written = ca::writeJSONAtomicContext(context, *output, ca::toJSON(*selection)); !written) {
    return std::unexpected(outputWriteError("write selected supplier candidates", written.error(), *output));
  }
  std::string receiptPath;
  if (binding->Bound) {
    const std::string stage =
        selectBaseName(givenInput) == "parent_supplier_candidate_summary.json" ? "parent_ranking" : "ranking";
    auto receipt =
        ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(context, runDir, stage, givenInput, binding->Plan);
    if (!receipt) {
      return std::unexpected(runSaveError("write supplier selection receipt", receipt.error(), runDir));
    }
    receiptPath = std::move(*receipt);
  }

  nlohmann::ordered_json domains = nlohmann::ordered_json::array();
  for (const auto& row : selection->suppliers) domains.push_back(row.domain);
  nlohmann::ordered_json data;
  data["schema_version"] = selection->schema_version;
  data["selected_count"] = selection->suppliers.size();
  data["selection_metric"] = selection->selection_metric;
  data["output_path"] = analysisAbs(*output);
  data["receipt_path"] = receiptPath;
  data["selected_domains"] = std::move(domains);
  data["next_action"] = "Run workflow resume; do not edit selected_supplier_candidates.json.";
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSelectSuppliersCommand() {
  auto o = std::make_shared<SelectSuppliersOptions>();
  auto cmd = newNoArgsCommand("select-suppliers", "Select complete canonical supplier rows without hand-written JSON");
  // A run's next action leads here: --help and schema list it.
  // The selection file is this command's own output, never the envelope's.
  cmd->Annotations[std::string(kPreserveSuccessfulOutput)] = "true";
  cobracmd::FlagSet& flags = cmd->Flags();
  flags.StringVar(&o->Input, flagnames::kFlagInput, "", "", "CLI-generated supplier_candidate_summary.json");
  flags.StringVar(&o->Output, flagnames::kFlagOutput, "", "", "selected_supplier_candidates.json output path");
  flags.Int64Var(&o->Count, flagnames::kFlagCount, "", 3,
                 "Number of veltrix.com suppliers to select (1 to 5, default 3); a Workflow run takes its plan's "
                 "count; 0 means all candidates for a workflow store_list");
  flags.StringVar(&o->SelectionMetric, flagnames::kFlagSelectionMetric, "", "balanced",
                  "balanced, one metric, or a comma-separated subset of gmv,order,inquiry,visitor");
  flags.StringSliceVar(&o->Domains, "domain", "", {},
                       "Optional explicit candidate domain order; omit for primary-ranking selection");
  flags.StringVar(&o->OwnStoreURL, flagnames::kFlagOwnStoreUrl, "", "",
                  "Optional own veltrix.com store URL, excluded before the top-N selection");
  flags.String("format", "f", "json", "Output format: json/table/raw/markdown");
  (void)describeInputFileFlag(*cmd, "input", "JSON");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract contract;
    contract.Idempotent = true;
    // --count has a default (3): callers that leave it out rely on it.
    contract.RequiredFlags = {{"input", true}, {"output", true}};
    contract.InputFiles = {producedInputFile(
        "input", "json", "The supplier_candidate_summary.json a fetch-supplier-candidates run wrote in its --output-dir",
        "sellbox workflow competitor-analysis fetch-supplier-candidates --cate-id 10 --output-dir ./work --format json")};
    contract.Samples["input"] = "./work/supplier_candidate_summary.json";
    contract.OutputFields = {
        {"selected_count", "integer", "Number of complete selected supplier rows"},
        {"selection_metric", "string", "Deterministic four-ranking aggregate or explicit primary ranking"},
        {"output_path", "string", "Canonical selected_supplier_candidates.json path"},
        {"selected_domains", "array", "Selected domains in final order"}};
    contract.ExitCodes.push_back(invalidInputDataExit());
    contract.ExitCodes.push_back({30, errors::reasons::kMissingRequiredFile,
                                  "--input names no file (waited for about two seconds), named in the message"});
    return contract;
  });
  cmd->Run = [o](cobracmd::Command& c, const cobracmd::Args&) { return runSelectSuppliers(c, *o); };
  return cmd;
}

}  // namespace sellbox::app::competitor
