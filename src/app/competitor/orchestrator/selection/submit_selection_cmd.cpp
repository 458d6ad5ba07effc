// The submit-selection command: freezes the agent's own choice of stores from the selection file a custom run
// handed out, bound to that run by its run_id. Freezing happens once: a repeat submission answers with the frozen
// selection, an input rewritten since is refused by name, and an empty or unusable one ends the run as a stop.
#include "app/competitor/orchestrator/selection/submit_selection_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/shared/flags.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/selection/selection_action.hpp"
#include "app/competitor/orchestrator/workflow_advance.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "pathutils/input.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

namespace {

// Used for both input examples in the contract, so they start from the same kind of run.
constexpr char kCustomSelectionStart[] = "--selection-mode custom";

struct SubmitSelectionOptions {
  std::string RunDir;
  std::string Input;
};

// Describes the command for callers: its flags, the shape of the input file, the extra output
// fields and the exit codes. The input file is not the caller's to invent, so the contract also
// says which command makes it and what advances the run to that point.
StaticCommandContract submitSelectionContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  // Holds because a repeat submission of a frozen selection is answered from the stored files
  // instead of being frozen again.
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}, {"input", true}};
  contract.InputFiles = {
      {"input", "json",
       "The selection file the run wrote when it handed out its agent-side selection (next_action.selection_input_path, "
       "<run-dir>/.competitor-workflow/agent_supplier_selection.input.json), filled in by the agent: keep schema_version, run_id and requested_count as written, list at most "
       "requested_count chosen stores under suppliers (each a Veltrix store_url, optionally store_name and "
       "selection_reason) and any criteria the data could not judge under unavailable_criteria; at most 1 MiB",
       staticInputSchema(R"({"type":"object","required":["schema_version","run_id","requested_count","suppliers"],
  "properties":{"schema_version":{"const":"agent_supplier_selection/v1"},"run_id":{"type":"string"},
  "requested_count":{"type":"integer"},
  "suppliers":{"type":"array","items":{"type":"object","required":["store_url"],"properties":{
    "store_url":{"type":"string"},"store_name":{"type":"string"},"selection_reason":{"type":"string"}}}},
  "unavailable_criteria":{"type":"array","items":{"type":"string"}}},
  "example":{"schema_version":"agent_supplier_selection/v1","run_id":"ca-20261230-0001","requested_count":2,
             "suppliers":[{"store_url":"https://exampledrinkware.en.veltrix.com","store_name":"Example Drinkware",
                           "selection_reason":"Same bottle range at a lower MOQ"}],
             "unavailable_criteria":["factory audit"]}})"),
       ""}};
  // Only a run started with --selection-mode custom (or whose rankings fell
  // short) offers the selection, and the file it writes carries its run_id.
  contract.InputFiles.back().MadeBy = startExample(kCustomSelectionStart);
  contract.InputFiles.back().AdvancedBy = "next_action";
  contract.InputFiles.push_back(
      advancedRunDirInput("submit-selection (next_action.submit_action)", kCustomSelectionStart));
  // The path the run's next action names for the file, under --run-dir.
  contract.Samples["input"] = "./work/.competitor-workflow/agent_supplier_selection.input.json";
  // These come on top of the common workflow payload. The missing indexes are present only when a
  // reason is lacking.
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Bound workflow run"},
      {"selection_status", "string", "complete or partial after freezing"},
      {"missing_reason_indexes", "array", "Zero-based supplier indexes whose reason is still missing"},
      {"next_action", "object", "Only allowed continuation"},
  });
  // Exit 30 belongs to the pending-step error that runSubmitSelection returns when the run has not
  // yet written a selection file.
  contract.ExitCodes = {invalidInputDataExit(), runMissingExit(), stateUpdateHeldExit(),
                        {30, reasons::kWorkflowStepPending,
                         "The run has not offered its supplier selection yet (no selection file): error.next_action "
                         "is its next step (run it, and those it hands out, until next_action names "
                         "selection_input_path)"}};
  return contract;
}

// Compact JSON with the characters an HTML context would misread escaped,
// so the digest does not depend on the encoder's defaults.
std::string submitCompactJSON(const nlohmann::ordered_json& value) {
  // The arguments ask for output without indentation, keep non-ASCII text as UTF-8, and replace
  // invalid bytes instead of throwing, so a digest can be made even of badly encoded text.
  const std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // The line and paragraph separators take three bytes in UTF-8, E2 80 A8 and E2 80 A9, and
      // differ only in the last one.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the separator; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the input a fixed key order, which the repair digest relies on: changing the order or the
// set of keys would make digests already stored in a state stop matching.
nlohmann::ordered_json submitInputJSON(const ca::AgentSupplierSelectionInput& input) {
  nlohmann::ordered_json suppliers = nlohmann::ordered_json::array();
  for (const auto& s : input.Suppliers) {
    nlohmann::ordered_json row = {{"store_url", s.StoreURL}};
    // Empty names and reasons are left out, so a cleared reason gives the same JSON as one that
    // was never filled in.
    if (!s.StoreName.empty()) row["store_name"] = s.StoreName;
    if (!s.SelectionReason.empty()) row["selection_reason"] = s.SelectionReason;
    suppliers.push_back(std::move(row));
  }
  return {{"schema_version", input.SchemaVersion},
          {"run_id", input.RunID},
          {"requested_count", input.RequestedCount},
          {"suppliers", std::move(suppliers)},
          {"unavailable_criteria", input.UnavailableCriteria}};
}

nlohmann::ordered_json submitIndexesJSON(const std::vector<std::int64_t>& indexes) {
  // Starts as an array, so an empty list is written as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::int64_t i : indexes) list.push_back(i);
  return list;
}

// Builds the answer for a fresh freeze and for a repeat alike, so a caller that submits twice
// reads the same fields from the same kind of selection.
cobracmd::Result submitAnswerFrozen(cobracmd::Command& cmd, const ca::WorkflowState& state,
                                    const ca::WorkflowPlan& plan, const ca::SupplierCandidateSelection& selection) {
  nlohmann::ordered_json payload = workflowPublicPayload(state, plan);
  payload["selected_count"] = selection.suppliers.size();
  payload["selection_status"] = selection.selection_status;
  if (!selection.missing_reason_indexes.empty()) {
    payload["missing_reason_indexes"] = submitIndexesJSON(selection.missing_reason_indexes);
  }
  return writeCompetitorWorkflowPayload(cmd, payload);
}

// Takes one submission from file to frozen selection. A run already frozen by an agent is answered
// first; then come the stage, the input path, the content and, on a second attempt, the repair
// limits. After that the run is stopped, asked for missing reasons or frozen. The checks before
// that point return without saving anything from here, so a refused submission can be corrected
// and sent again.
cobracmd::Result runSubmitSelection(cobracmd::Command& cmd, const SubmitSelectionOptions& options) {
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, options.RunDir);
  if (!run) return std::unexpected(run.error());
  ca::WorkflowState& state = run->State;
  const ca::WorkflowPlan& plan = run->Plan;
  // A plan without a selection count gives no number of stores to freeze, so the command does not
  // apply to it.
  if (plan.Parameters.SelectionCount == 0) {
    return std::unexpected(analysisValidationError(
        "submit-selection is unavailable for a historical Workflow run", reasons::kInvalidParameterValue));
  }
  // Taken from the loaded state and not from the flag, so later paths and messages use the
  // directory as the run records it.
  const std::string out = state.OutputDir;
  const std::string expected =
      (fs::path(out) / ca::kWorkflowInternalDir / ca::kWorkflowAgentSelectionInputFile).string();

  // A selection already frozen from an agent submission answers again.
  const std::string frozenPath = workflowArtifact(state, "selected_suppliers");
  if (nonEmptyPath(frozenPath)) {
    auto receipt = ca::LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(context, out, plan);
    auto frozen = ca::ReadSupplierCandidateSelectionContext(context, strutil::Trim(frozenPath));
    // All three must hold. A selection frozen by another producer is not answered here and goes on
    // to the stage check.
    if (receipt && frozen && receipt->producer_stage == "external") {
      // The input may be tidied away after submitting; one rewritten since
      // is a new selection this run no longer takes, and is refused by name.
      if (receipt->selection_input && !strutil::Blank(options.Input)) {
        if (auto resolvedInput = validate::SafeInputPathForFlag(options.Input, "--input")) {
          std::error_code ec;
          if (fs::exists(*resolvedInput, ec)) {
            auto bytes = pathutils::ReadInputFile(*resolvedInput, {.bound = pathutils::kJSONInput});
            // The content is compared through its SHA-256, ignoring the case of the hex digits. A
            // file that exists but cannot be read counts as changed.
            if (!bytes || strutil::Lower(strutil::SHA256Hex(*bytes)) != strutil::Lower(receipt->selection_input->SHA256)) {
              return std::unexpected(errors::NewValidation(
                  fmt::format("the supplier selection of this run is already frozen with {} store(s); the input at {} "
                              "has changed since it was submitted and was not applied",
                              frozen->suppliers.size(), *resolvedInput),
                  {errors::WithReason(reasons::kScopeMismatch), errors::WithSubreason("selection_already_frozen"),
                   errors::WithHint(fmt::format(
                       "The frozen selection ({}) stands and the run goes on from it: run workflow competitor-analysis "
                       "status --run-dir {} for its next step. To analyse other stores, start a new run.",
                       strutil::Trim(frozenPath), out)),
                   errors::WithDetails(nlohmann::ordered_json{{"frozen_selection", strutil::Trim(frozenPath)},
                                                              {"selected_count", frozen->suppliers.size()},
                                                              {"input", *resolvedInput}})}));
            }
          }
        }
      }
      // Advancing again lets a repeat submission carry on a run that was frozen but had not yet
      // moved to its next step.
      auto advanced = workflowAdvanceState(context, state, plan);
      if (!advanced) {
        return std::unexpected(analysisInternalError("resume idempotent external supplier selection",
                                                               reasons::kWriteOutputFailed, advanced.error()));
      }
      return submitAnswerFrozen(cmd, *advanced, plan, *frozen);
    }
  }

  // The two earlier stages are let through here and sorted out below, depending on whether the
  // selection file exists.
  if (state.Stage != "scope_ready" && state.Stage != "discovery_ready" &&
      state.Stage != "awaiting_external_selection") {
    return std::unexpected(analysisValidationError("workflow is not awaiting external supplier selection",
                                                             reasons::kInvalidParameterValue, state.Stage));
  }
  // A run that has not offered its selection yet has written no file to
  // fill: its next step leads there, not the file.
  if (std::error_code ec; state.Stage != "awaiting_external_selection" && !fs::exists(expected, ec)) {
    // The pending answer is given only when the next step is a command to run and not itself a
    // submission. Otherwise the checks below report what is wrong with the input.
    if (const ca::WorkflowNextAction next = workflowNextAction(state, plan);
        !next.SubmitAction && !next.CommandArgs.empty()) {
      std::vector<std::string> words;
      // Each word is quoted for a POSIX shell, so the command in the message can be pasted even
      // when the run directory contains spaces.
      for (const std::string& word : next.CommandArgs) words.push_back(strutil::POSIXShellWord(word));
      return std::unexpected(analysisValidationError(
          fmt::format("competitor-analysis workflow is at stage {} and has not offered its supplier selection; no "
                      "selection file at {}",
                      state.Stage, expected),
          reasons::kWorkflowStepPending,
          fmt::format("Run the run's next step {} first: `{}`, and each step it hands out; when its next_action names "
                      "selection_input_path, fill that file and run its submit_action (a run that selects its "
                      "suppliers itself never offers one).",
                      next.ID, strutil::Join(words, " "))));
    }
  }
  auto resolved = validate::SafeInputPathForFlag(options.Input, "--input");
  if (!resolved) return std::unexpected(resolved.error());
  // Only the file at the run's own location is taken; a copy elsewhere is refused even if its
  // content is the same.
  if (!sameCompetitorAnalysisPathForOS(*resolved, expected, "windows")) {
    return std::unexpected(analysisValidationError(
        "submit-selection --input must be the current Workflow selection_input_path", reasons::kPathInvalid, expected));
  }
  // The run directory and the plan go along so that the file can be checked against this run and
  // not just for its form.
  auto input = ca::ReadAgentSupplierSelectionInputContext(context, *resolved, out, plan);
  if (!input) {
    return std::unexpected(analysisValidationError("validate external supplier selection input",
                                                             reasons::kInvalidData, input.error().Text()));
  }
  const bool rankings = ca::CompetitorWorkflowSelectionMode(plan) == "rankings";
  // Source and method are labels passed on to the frozen selection. They tell a choice made by
  // product search after short rankings from one the agent made in custom mode.
  const std::string source = rankings ? "product_supplier_search" : "external_supplier_selection";
  const std::string method =
      rankings ? "main_products_relevance_then_transactions_orders" : "agent_ordered_single_tool";

  // A first submission with missing reasons raises the counter to 1, so from then on an input is
  // treated as a repair.
  const bool repair = state.SelectionSubmitAttempts >= 1;
  if (repair) {
    // The digest is taken with the reported reasons emptied, so filling them in does not change
    // it. With three stores and index 1 reported, a new reason at 1 passes, while a new store_url
    // at 1 or another reason at 0 gives a different digest and is refused. A state without a
    // pending digest is refused too.
    auto digest = workflowSelectionRepairSHA256(*input, state.MissingReasonIndexes);
    const std::string pending = strutil::Trim(state.PendingSelectionRepairSHA256);
    if (!digest || pending.empty() || strutil::Lower(*digest) != strutil::Lower(pending)) {
      return std::unexpected(analysisValidationError(
          "the second submit may only fill the selection_reason values reported missing by the first submission",
          reasons::kScopeMismatch,
          "supplier rows, URLs, names, order, existing reasons, and unavailable_criteria must remain unchanged"));
    }
  }

  ca::SupplierCandidateSelection selection;
  // On success this returns the indexes of stores without a reason and fills selection; on failure
  // only the error is used.
  auto missing = ca::BuildAgentSupplierSelection(*input, source, method, plan, selection);
  if (!missing) {
    const std::string text = missing.error().Text();
    // The prefix of the error text decides. Other failures return before the state is touched, so
    // the run keeps waiting and the agent can correct the file.
    if (!text.starts_with("no_qualified_candidates")) {
      return std::unexpected(
          analysisValidationError("normalize external supplier selection", reasons::kInvalidData, text));
    }
    // An empty or wholly unusable submission ends the run; the answer is
    // a success whose payload carries the stop action.
    state.Status = "failed";
    state.Stage = "blocked";
    state.BlockReason = text;
    // Reset to an empty action first, so that no tool call or submit command from the selection
    // step survives beside the stop.
    state.NextAction = ca::WorkflowNextAction{};
    state.NextAction.ID = "no_qualified_candidates";
    state.NextAction.Description = "No legal supplier candidate was submitted; stop this run.";
    auto saved = ca::SaveCompetitorWorkflowStateContext(context, state);
    if (!saved)
      return std::unexpected(analysisInternalError("persist failed supplier selection",
                                                             reasons::kWriteOutputFailed, saved.error()));
    // Built from the state the save returned, so the answer matches what was stored.
    return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(*saved, plan));
  }

  // Only the first submission is sent back for reasons. If some are still missing the second time,
  // control passes on and the selection is frozen with those indexes recorded, so there is at most
  // one repair round.
  if (!missing->empty() && !repair) {
    // This becomes the baseline the second submission is compared with: the present input with the
    // reported reasons emptied.
    auto digest = workflowSelectionRepairSHA256(*input, *missing);
    if (!digest) {
      return std::unexpected(analysisInternalError("freeze supplier reason repair boundary",
                                                             reasons::kInvalidData, digest.error()));
    }
    state.SelectionSubmitAttempts += 1;
    // The same indexes must be kept with the digest, because the second submission empties exactly
    // these reasons before hashing.
    state.MissingReasonIndexes = *missing;
    state.PendingSelectionRepairSHA256 = *digest;
    state.Status = "awaiting_input";
    state.Stage = "awaiting_external_selection";
    // The action is worked out afresh from the state and plan, in place of whatever step was
    // stored before.
    state.NextAction = workflowV2SelectionAction(state, plan);
    auto saved = ca::SaveCompetitorWorkflowStateContext(context, state);
    if (!saved)
      return std::unexpected(analysisInternalError("persist missing supplier reasons",
                                                             reasons::kWriteOutputFailed, saved.error()));
    nlohmann::ordered_json payload = workflowPublicPayload(*saved, plan);
    payload["missing_reason_indexes"] = submitIndexesJSON(*missing);
    // Tells the caller that this success is not final and that the file may be completed and
    // submitted again.
    payload["retryable"] = true;
    return writeCompetitorWorkflowPayload(cmd, payload);
  }

  // The order matters from here on: selection file, receipt, then state. The state names the files
  // only after both are written, so if a write fails, the stored run does not point at a selection
  // that is not there.
  const std::string selectionPath = (fs::path(out) / ca::kWorkflowSelectedSuppliersFile).string();
  if (auto w = ca::writeJSONAtomicContext(context, selectionPath, ca::toJSON(selection)); !w) {
    return std::unexpected(
        analysisInternalError("write selected supplier candidates", reasons::kWriteOutputFailed, w.error()));
  }
  // The producer "external" written here is what the branch for repeat submissions looks for, and
  // the input path ties the receipt to the submitted file.
  auto receiptPath =
      ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(context, out, "external", *resolved, plan);
  if (!receiptPath) {
    return std::unexpected(analysisInternalError("write external supplier selection receipt",
                                                           reasons::kWriteOutputFailed, receiptPath.error()));
  }
  state.Artifacts["selected_suppliers"] = selectionPath;
  state.Artifacts["supplier_selection_receipt"] = *receiptPath;
  // Empty when the reasons are complete; otherwise it holds the ones still missing after the
  // repair, which the answer also reports.
  state.MissingReasonIndexes = selection.missing_reason_indexes;
  // The repair round is over once the selection is frozen, so its baseline is dropped.
  state.PendingSelectionRepairSHA256.clear();
  auto saved = ca::SaveCompetitorWorkflowStateContext(context, state);
  if (!saved)
    return std::unexpected(analysisInternalError("persist frozen supplier selection",
                                                           reasons::kWriteOutputFailed, saved.error()));
  // The run is loaded again after the save, so the advance starts from the stored and reconciled
  // state and not from the copy edited here.
  auto reloaded = loadAndReconcileCompetitorWorkflow(context, out);
  if (!reloaded) return std::unexpected(reloaded.error());
  auto advanced = workflowAdvanceState(context, reloaded->State, reloaded->Plan);
  if (!advanced) {
    return std::unexpected(analysisInternalError("advance external supplier selection",
                                                           reasons::kWriteOutputFailed, advanced.error()));
  }
  // The selection just built is reported together with the state after advancing, so the payload
  // already names the step that follows.
  return submitAnswerFrozen(cmd, *advanced, reloaded->Plan, selection);
}

}  // namespace

// Computes a digest that stays the same while the listed reasons are filled in and changes with
// other fields of the submission. It is called once to set the baseline and once to check the
// repair, and both calls need the same index list.
std::expected<std::string, errors::Error> workflowSelectionRepairSHA256(
    const ca::AgentSupplierSelectionInput& input, const std::vector<std::int64_t>& indexes) {
  // Converted to a signed type so that the range check compares like with like and a negative
  // index is caught as such.
  const auto count = static_cast<std::int64_t>(input.Suppliers.size());
  std::set<std::int64_t> seen;
  for (std::int64_t i : indexes) {
    // For three stores, an index of -1 or 3 is refused, and so is a list such as 1, 1. An empty
    // list passes and the digest then covers the input unchanged.
    if (i < 0 || i >= count || !seen.insert(i).second) {
      return std::unexpected(errors::New("missing supplier reason indexes are invalid"));
    }
  }
  // The reasons are emptied in a copy, since the caller still needs the original with its reasons
  // to build the selection.
  ca::AgentSupplierSelectionInput copy = input;
  for (std::int64_t i : indexes) copy.Suppliers[static_cast<std::size_t>(i)].SelectionReason.clear();
  return strutil::SHA256Hex(submitCompactJSON(submitInputJSON(copy)));
}

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowSubmitSelectionCommand() {
  auto cmd = newNoArgsCommand("submit-selection", "Validate and freeze the Workflow-bound external supplier selection");
  // Shared with the Run callback below, which keeps it alive as long as the command: the flags
  // write through plain pointers into this object.
  auto options = std::make_shared<SubmitSelectionOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&options->RunDir, flagnames::kFlagRunDir, "", "", "Workflow run directory");
  f.StringVar(&options->Input, flagnames::kFlagInput, "", "", "CLI-created agent_supplier_selection.input.json path");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagInput, "JSON");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagRunDir, "Directory");
  registerOutputFlagsWithDefault(*cmd, "json");
  // The contract is handed over as a function, not as a finished value.
  attachStaticContract(cmd.get(), submitSelectionContract);
  endHelpWithReportedOutcome(*cmd, "A selection with no qualified supplier (the run's status \"failed\", stage blocked)",
                             "read next_action, which says to stop the run");
  // Captures the options by shared pointer and reads them only when the command runs, after the
  // flags have been parsed into them.
  cmd->Run = [options](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    return runSubmitSelection(c, *options);
  };
  return cmd;
}

}  // namespace sellbox::app::competitor
