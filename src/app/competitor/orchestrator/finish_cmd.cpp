// The finish command: delivers the formal report of a run whose steps and analysis notes are done. A run with
// steps still to take answers with the next action, one with unfilled notes names the slots; a ranked Top N
// title whose frozen selection holds fewer stores goes out under the count it has, marked partial, since
// collecting again cannot add stores the selection does not hold.
#include "app/competitor/orchestrator/finish_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "app/competitor/shared/command_errors.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/orchestrator/next_action.hpp"
#include "app/competitor/orchestrator/plan_builder.hpp"
#include "app/competitor/orchestrator/workflow_payload.hpp"
#include "app/competitor/shared/reasons.hpp"
#include "app/competitor/report/run_report_cmd.hpp"
#include "app/competitor/shared/run_dir_command.hpp"
#include "app/competitor/shared/workflow_run_load.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"
#include "competitoranalysis/workflow/report/workflow_report.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/lenient.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::competitor {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;

namespace {

// Describes the command to callers. It is declared both mutating and idempotent because runFinish
// writes files and state for an undelivered run, yet returns early for a delivered one and only
// prints it. Exit codes 30 and 33 carry the same two reasons runFinish uses when it stops before
// delivery, so keep the texts here in step with those returns.
StaticCommandContract finishContract() {
  StaticCommandContract contract;
  contract.Mutating = true;
  contract.Idempotent = true;
  contract.RequiredFlags = {{"run-dir", true}};
  // Finish reads a run whose steps and analysis are done, not a fresh one.
  contract.InputFiles.push_back(advancedRunDirInput("finish"));
  contract.OutputFields = withCompetitorWorkflowPayloadFields({
      {"run_id", "string", "Stable workflow run identity"},
      {"status", "string", "Delivered only after all formal files exist"},
      {"data_urls", "object", "Formal MD, HTML, and XLSX file URLs"},
      {"delivery", "object", "Native run-report delivery receipt"},
      {"report_title", "string",
       "Title of the delivered report; a ranked Top N title whose frozen selection holds fewer stores is delivered "
       "as Top of the stores it holds, delivery_status partial with a coverage_partial warning"},
  });
  contract.ExitCodes.push_back(stateUpdateHeldExit());
  contract.ExitCodes.push_back({30, reasons::kWorkflowStepPending,
                                "The run has steps to take before its analysis: error.next_action is the next one "
                                "(run it, and those it hands out, until finish is the next action)"});
  contract.ExitCodes.push_back({33, reasons::kMissingRequiredParameter,
                                "The analysis notes are not all filled: error.details.cause names the slots"});
  contract.ExitCodes.push_back(reportedFailureExit(
      "Nothing of any store was obtained (no pages, products or business metrics; subreason "
      "no_store_data_obtained): the report is not delivered, the report's result is in error.details"));
  return contract;
}

// Used where the run's own data cannot be turned into a delivery: its title, its assembled report
// or its frozen count. Failures to write go through analysisInternalError instead, which keeps the
// two kinds apart for the caller.
errors::Error finishValidation(std::string message, std::string_view reason, const errors::Error& cause) {
  return analysisValidationError(std::move(message), reason, cause);
}

// Trims the recorded value, so a path made of blanks counts as absent. Callers rely on that when
// they test the result with empty().
std::string finishArtifact(const ca::WorkflowState& state, std::string_view key) {
  return strutil::Trim(workflowArtifact(state, key));
}

// The text a loosely typed status value reads as; a missing key is "<nil>".
std::string finishTextForm(const nlohmann::ordered_json& object, const char* key) {
  // Strings come back without quotes and other types as their JSON text, so true reads as "true".
  // The "<nil>" given for a missing or null key matches none of the accepted statuses, so
  // workflowDeliveryMetadata refuses it and the message shows what was found.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Builds a title from store names when the user named each store by URL. An unreadable or empty
// selection gives the plan back unchanged, as does a selection with a store from another source.
// Once the selection qualifies, problems with the results file are errors, not a quiet return to
// the plan's title.
std::expected<ca::WorkflowPlan, errors::Error> finishVerifiedStoreTitle(const ctx::Context& context,
                                                                        const ca::WorkflowState& state,
                                                                        const ca::WorkflowPlan& plan) {
  auto selection = ca::ReadSupplierCandidateSelectionContext(context, finishArtifact(state, "selected_suppliers"));
  if (!selection || selection->suppliers.empty()) return plan;
  // One store with another source is enough to keep the plan's title. The comparison ignores case
  // and surrounding blanks.
  for (const auto& s : selection->suppliers) {
    if (strutil::Lower(strutil::Trim(s.source)) != "explicit_url") return plan;
  }
  auto bytes = ca::readFileContext(context, finishArtifact(state, "supplier_selection_results"));
  if (!bytes) return std::unexpected(errors::Wrapf("read verified supplier results", bytes.error()));
  auto decodedResults = jsonstrict::Decode(*bytes, jsonstrict::kNativeNumbers);
  nlohmann::ordered_json results = decodedResults ? std::move(*decodedResults) : nlohmann::ordered_json();
  // The object test has to come before the key lookups. A missing or null "suppliers" is accepted
  // and means there are no verified names, so the labels then come from the selection; any other
  // non-array value is an error.
  if (!decodedResults || !results.is_object() ||
      (results.contains("suppliers") && !results["suppliers"].is_array() && !results["suppliers"].is_null())) {
    return std::unexpected(
        errors::Wrapf("decode verified supplier results", errors::New("invalid supplier preparation JSON")));
  }
  // Maps the trimmed, lowercased domain to its display name. Rows that are not objects or have no
  // domain are skipped, and when a domain occurs twice the later row replaces the earlier one.
  std::map<std::string, std::string> names;
  if (results.contains("suppliers") && results["suppliers"].is_array()) {
    for (const auto& row : results["suppliers"]) {
      if (!row.is_object()) continue;
      const std::string domain = strutil::Lower(strutil::Trim(row.value("domain", std::string())));
      if (domain.empty()) continue;
      names[domain] = workflowDisplayStoreName(row.value("supplier_name", std::string()));
    }
  }
  std::vector<std::string> labels;
  // Walks the selection rather than the results, so the title keeps the selection's order and has
  // one label per selected store. Each label falls back from the verified name to the selection's
  // supplier_name and then to the bare domain.
  for (const auto& s : selection->suppliers) {
    std::string name;
    if (auto it = names.find(strutil::Lower(strutil::Trim(s.domain))); it != names.end()) name = it->second;
    if (name.empty()) name = workflowDisplayStoreName(s.supplier_name);
    if (name.empty()) name = strutil::Trim(s.domain);
    labels.push_back(name);
  }
  // Works on a copy, so the caller can still compare the result with the original plan. The stem
  // is computed from the new title and must be set along with it, because the delivered files are
  // named after the stem.
  ca::WorkflowPlan titled = plan;
  titled.ReportTitle = strutil::Join(labels, "、") + "竞品分析报告";
  titled.ReportStem = analysisReportStem(titled.ReportTitle, plan.Mode, "", static_cast<int>(labels.size()));
  // The built title has to pass the same plan validation as any other, so a title the plan rules
  // refuse stops the delivery before a file carries its name.
  if (auto valid = ca::ValidateCompetitorWorkflowPlan(titled); !valid) {
    return std::unexpected(errors::Wrapf("validate verified-store delivery title", valid.error()));
  }
  return titled;
}

// A ranked title's Top N when it claims more stores than the frozen
// selection lets the run analyse (a selection frozen short of the request):
// {claimed N, analysed count}; nothing otherwise. The report may not claim
// a Top N its collection cannot prove, and collecting again cannot add
// stores the selection does not hold, so the delivery goes out under the
// count it has and is marked partial.
struct FinishCoverageShortfall {
  int Claimed = 0;
  // In a returned shortfall this is at least 1 and below Claimed.
  std::int64_t Analysed = 0;
  // Counted in bytes of the title that was searched, so they fit only that exact string. In "蓝牙耳机
  // top 3 标杆商家竞品分析报告" the four leading characters take 12 bytes and the space one, which gives At
  // 13 and Length 5.
  std::size_t At = 0, Length = 0;  // the "Top N" words in the title
};

// Answers both the title question in workflowResolveDeliveryPlan and the partial question in
// runFinish. Both pass the run's original plan, so they see the same claimed number and cannot
// disagree on whether the run falls short.
std::optional<FinishCoverageShortfall> finishShortfall(const ctx::Context& context, const ca::WorkflowState& state,
                                                       const ca::WorkflowPlan& plan) {
  // Product runs, runs below a full report and runs over URLs given by the user are left out
  // before the title is looked at.
  if (strutil::Lower(strutil::Trim(plan.Mode)) == "product" || strutil::Trim(plan.OutputLevel) != "full_report" ||
      !plan.Parameters.CompetitorURLs.empty()) {
    return std::nullopt;
  }
  // Takes one or two digits ending at a word boundary, in either letter case and with optional
  // blanks before the number. "top 3" and "Top10" match, while "Top100" does not, since its third
  // digit follows without a boundary.
  static const re2::RE2 kTop(R"((?i)\b(top\s*([0-9]{1,2}))\b)");
  // Both pieces point into plan.ReportTitle and copy nothing. That is what lets the offset below
  // be found by subtracting pointers, and the title must not change while they are in use.
  re2::StringPiece words, digits;
  if (!re2::RE2::PartialMatch(plan.ReportTitle, kTop, &words, &digits)) return std::nullopt;
  auto count = ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, state.OutputDir, plan);
  const int claimed = std::stoi(std::string(digits));
  // A count that cannot be read, or is not positive, is treated as no shortfall here; runFinish
  // resolves the count itself and reports a read error there. With a claimed 3, a count of 2 is a
  // shortfall and a count of 3 is not.
  if (!count || *count <= 0 || *count >= claimed) return std::nullopt;
  return FinishCoverageShortfall{claimed, *count, static_cast<std::size_t>(words.data() - plan.ReportTitle.data()),
                                 words.size()};
}

// Runs in a fixed order: check the stage and notes, settle the title, assemble the Markdown, run
// the report command, extend the workbook, write the receipt, reload the run and save the
// delivered state. Each failure returns at once, before the final save, and later steps read files
// the earlier ones produced.
cobracmd::Result runFinish(cobracmd::Command& cmd, const std::string& runDir) {
  const ctx::Context context = cli::CommandContext();
  auto run = loadAndReconcileCompetitorWorkflow(context, runDir);
  if (!run) return std::unexpected(run.error());
  ca::WorkflowState state = std::move(run->State);
  const ca::WorkflowPlan plan = std::move(run->Plan);
  // A delivered run is only printed. The next action is worked out afresh for the output, this
  // branch saves nothing, and the payload gets no "delivery" entry because no report ran.
  if (state.Stage == "delivered" || state.Stage == "delivered_partial") {
    state.NextAction = workflowNextAction(state, plan);
    return writeCompetitorWorkflowPayload(cmd, workflowPublicPayload(state, plan));
  }
  // A copy, because state may be replaced after the title is saved, while paths are built from
  // this directory until the end.
  const std::string out = state.OutputDir;
  // Before its facts are in, a run has no notes to fill: the step it is
  // waiting for leads on, not the notes.
  static const std::set<std::string, std::less<>> kFactsIn = {"facts_ready", "awaiting_analysis", "rendering",
                                                              "blocked"};
  // Stops only if the stage is outside the set, the next action is neither authoring the notes nor
  // finish itself, and there is a command to hand out. Without a command the run falls through to
  // the notes check, whose error tells the user what to fill in.
  if (const ca::WorkflowNextAction next = workflowNextAction(state, plan);
      !kFactsIn.contains(state.Stage) && next.ID != "author_analysis" && next.ID != "finish" &&
      !next.CommandArgs.empty()) {
    std::vector<std::string> words;
    // Each word is quoted for a POSIX shell, so the command in the hint can be pasted even when an
    // argument contains blanks.
    for (const std::string& word : next.CommandArgs) words.push_back(strutil::POSIXShellWord(word));
    return std::unexpected(analysisValidationError(
        fmt::format("competitor-analysis workflow is at stage {}, before its analysis", state.Stage),
        reasons::kWorkflowStepPending,
        fmt::format("Run the run's next step {} first: `{}`; take each step it hands out until finish is the next "
                    "action, then fill the analysis notes and run finish again.",
                    next.ID, strutil::Join(words, " "))));
  }
  // Uses the recorded notes path when there is one and otherwise the standard place inside the run
  // directory. The chosen path is also the one named in the hint.
  std::string notes = finishArtifact(state, "analysis_notes");
  if (notes.empty()) notes = (fs::path(out) / ca::kWorkflowInternalDir / ca::kAnalysisNotesFile).string();
  // Comes before the title is saved or a report file is assembled, so a run with an empty slot is
  // refused with its directory as it was.
  if (auto valid = ca::ValidateCompetitorWorkflowAnalysisNotes(notes, plan); !valid) {
    return std::unexpected(analysisValidationError(
        "competitor-analysis workflow is awaiting analysis", reasons::kMissingRequiredParameter, valid.error(),
        fmt::format("Complete the analysis notes in {} (error.details.cause says what is missing), then run "
                    "`sellbox workflow competitor-analysis finish --run-dir {}` again.",
                    notes, runDir)));
  }
  auto effective = workflowResolveDeliveryPlan(context, state, plan);
  if (!effective) {
    return std::unexpected(
        finishValidation("resolve competitor-analysis delivery title", reasons::kInvalidData, effective.error()));
  }
  // Two separate questions: does the delivery title differ from the plan's, and does the state
  // already hold it? For a plan saying "top 3" delivered as "Top2", the first finish saves the new
  // title, and a repeat after a failure finds it recorded and skips the save.
  const bool titleChanged = effective->ReportTitle != plan.ReportTitle || effective->ReportStem != plan.ReportStem;
  const bool titleRecorded =
      effective->ReportTitle == state.DeliveryReportTitle && effective->ReportStem == state.DeliveryReportStem;
  // Saved before any report file is written, so a finish repeated after a later failure resolves
  // to the same title and the same file names.
  if (titleChanged && !titleRecorded) {
    state.DeliveryReportTitle = effective->ReportTitle;
    state.DeliveryReportStem = effective->ReportStem;
    auto saved = ca::SaveCompetitorWorkflowStateContext(context, state);
    if (!saved) {
      return std::unexpected(analysisInternalError("persist competitor-analysis delivery title",
                                                             reasons::kWriteOutputFailed, saved.error()));
    }
    // Continue with the state as it was stored, not with the copy passed to the save.
    state = std::move(*saved);
  }
  auto markdown = ca::AssembleCompetitorWorkflowReportContext(context, out, *effective);
  if (!markdown)
    return std::unexpected(finishValidation("assemble competitor-analysis report", reasons::kInvalidData, markdown.error()));
  // Has to precede the report command, which is given this Markdown file through report-md, so
  // that the published output is made from the extended text.
  if (auto appended = ca::AppendFullSelectionReportContext(context, out, *markdown, *effective); !appended) {
    return std::unexpected(analysisInternalError("append full supplier selection to report",
                                                           reasons::kWriteOutputFailed, appended.error()));
  }

  std::unique_ptr<cobracmd::Command> report = newCompetitorAnalysisRunReportCommand();
  // Collects what the report command prints. It must not reach this command's own output, which is
  // a single payload; the text is decoded for statuses and warnings and then placed under
  // "delivery". Error output still goes straight to the user.
  std::ostringstream buffer;
  report->SetOut({&buffer, -1});
  report->SetErr({&cmd.ErrOrStderr(), -1});
  // The number of stores the report must cover comes from the frozen selection, not from the
  // title. A Top 3 request that froze two stores passes required-count 2, so the report is not
  // held to stores the run never had.
  auto count = ca::EffectiveCompetitorWorkflowAnalysisCountContext(context, out, plan);
  if (!count)
    return std::unexpected(finishValidation("resolve frozen competitor analysis count", reasons::kInvalidData, count.error()));
  // The HTML path here and the workbook path further down are both built from this stem, so the
  // delivered files share one base name.
  const std::string stem = effective->ReportStem;
  std::vector<std::pair<std::string, std::string>> flags = {
      {"timeout", "4m30s"},
      {"format", "json"},
      {"output-dir", out},
      {"required-count", std::to_string(*count)},
      {"report-title", stem},
      {"report-md", *markdown},
      {"html-output", (fs::path(out) / (stem + ".html")).string()},
  };
  // Optional: the flag is left alone when the state records no such file, rather than being set to
  // an empty path.
  if (const std::string status = finishArtifact(state, "shop_product_status"); !status.empty()) {
    flags.emplace_back("shop-product-status-json", status);
  }
  // The command is run directly, without a command line to parse, so its flags must be filled in
  // beforehand. The first refused value stops the delivery, and the error names the flag and the
  // state file to check.
  for (const auto& [name, value] : flags) {
    if (auto set = report->Flags().Set(name, value); !set) {
      return std::unexpected(analysisInternalError(
          "bind competitor-analysis delivery flag", reasons::kInvalidParameterValue,
          fmt::format("The run's value for the report's --{} was refused ({}); check what workflow_state.json "
                      "records for it, then run `sellbox workflow competitor-analysis finish --run-dir {}` again.",
                      name, set.error().Text(), runDir)));
    }
  }
  // The error is passed on unwrapped, so the reason and details set by the report command reach
  // the caller as they are.
  if (cobracmd::Result ran = report->Run(*report, {}); !ran) return std::unexpected(ran.error());
  // Possible only now, since the workbook to extend is published by the report command that just
  // ran.
  if (auto appended =
          ca::AppendFullSelectionWorkbookContext(context, out, (fs::path(out) / (stem + ".xlsx")).string(), *effective);
      !appended) {
    return std::unexpected(analysisInternalError("append full supplier selection to workbook",
                                                           reasons::kWriteOutputFailed, appended.error()));
  }
  // Decodes the statuses strictly before the receipt is written, so output with a missing or
  // unknown status never leads to a receipt.
  auto meta = workflowDeliveryMetadata(buffer.str());
  if (!meta)
    return std::unexpected(analysisInternalError("decode competitor-analysis delivery receipt",
                                                           reasons::kInvalidData, meta.error()));
  // Warnings kept in the state come first and the report's own follow, so those from earlier steps
  // are not lost when the list is stored again.
  std::vector<std::string> warnings = state.DeliveryWarnings;
  warnings.insert(warnings.end(), meta->Warnings.begin(), meta->Warnings.end());
  warnings = normalizedUniqueStrings(warnings);
  // Must be asked with the original plan. The effective title already says "Top2" for two stores,
  // so testing that one would find no shortfall and the delivery would not be marked partial.
  const std::optional<FinishCoverageShortfall> shortfall = finishShortfall(context, state, plan);
  if (shortfall) {
    warnings.push_back(fmt::format("coverage_partial: the frozen selection holds {} of the {} requested stores; "
                                   "the report is delivered as Top{}",
                                   shortfall->Analysed, shortfall->Claimed, shortfall->Analysed));
    warnings = normalizedUniqueStrings(warnings);
  }
  // The report's own status counts only when no earlier stage was partial and no store is missing.
  // A report that says "complete" over two of three requested stores is still recorded as
  // "partial".
  const std::string deliveryStatus = state.PartialStages.empty() && !shortfall ? meta->DeliveryStatus : "partial";
  if (auto receipt = ca::WriteCompetitorWorkflowDeliveryReceiptContext(context, out, *effective, deliveryStatus,
                                                                       meta->QualityStatus, warnings);
      !receipt) {
    return std::unexpected(analysisInternalError("persist competitor-analysis delivery receipt",
                                                           reasons::kWriteOutputFailed, receipt.error()));
  }
  // Read the run again now that the files and the receipt exist, so the stage is taken from the
  // reloaded run and not assumed.
  auto again = loadAndReconcileCompetitorWorkflow(context, out);
  if (!again) return std::unexpected(again.error());
  ca::WorkflowState delivered = std::move(again->State);
  // A reloaded stage of delivered_partial outranks the status worked out above, so stage and
  // delivery status cannot contradict each other in the saved state.
  delivered.DeliveryStatus = delivered.Stage == "delivered_partial" ? "partial" : deliveryStatus;
  delivered.QualityStatus = meta->QualityStatus;
  delivered.DeliveryWarnings = warnings;
  if (delivered.DeliveryStatus == "partial") {
    delivered.Stage = delivered.Status = "delivered_partial";
    // Listed once only, even if the reloaded state already names this stage.
    if (std::find(delivered.PartialStages.begin(), delivered.PartialStages.end(), "delivery") ==
        delivered.PartialStages.end()) {
      delivered.PartialStages.push_back("delivery");
    }
  }
  // A complete delivery must have been recognised as delivered by the reload. If it was not, the
  // run ends in an error and the state is not saved as delivered.
  if (delivered.Stage != "delivered" && delivered.Stage != "delivered_partial") {
    return std::unexpected(errors::NewInternal("competitor-analysis finish returned without all formal artifacts",
                                               {errors::WithReason("artifact_missing")}));
  }
  // Worked out after the stage is final and before the save, so the stored state and the printed
  // payload point to the same next step.
  delivered.NextAction = workflowNextAction(delivered, again->Plan);
  auto saved = ca::SaveCompetitorWorkflowStateContext(context, delivered);
  if (!saved) {
    return std::unexpected(analysisInternalError("persist delivered competitor-analysis workflow state",
                                                           reasons::kWriteOutputFailed, saved.error()));
  }
  nlohmann::ordered_json payload = workflowPublicPayload(*saved, again->Plan);
  // Adds the report command's own output to the payload. Text that does not parse is left out, and
  // the delivery still counts.
  nlohmann::ordered_json printed = jsonstrict::DecodeOrDiscarded<nlohmann::ordered_json>(strutil::Trim(buffer.str()));
  if (!printed.is_discarded()) payload["delivery"] = std::move(printed);
  return writeCompetitorWorkflowPayload(cmd, payload);
}

}  // namespace

// Tries the sources of a title in order: the one recorded in the state, then verified store names,
// then the plan's title with a corrected Top N, and last the plan as it is. It writes nothing;
// runFinish does the recording.
std::expected<ca::WorkflowPlan, errors::Error> workflowResolveDeliveryPlan(const ctx::Context& context,
                                                                                     const ca::WorkflowState& state,
                                                                                     const ca::WorkflowPlan& plan) {
  ca::WorkflowDeliveryPlanResult effective = ca::EffectiveCompetitorWorkflowDeliveryPlan(state, plan);
  if (effective.Err) return std::unexpected(effective.Err);
  // A recorded title or stem that differs from the plan's wins at once, so later finishes do not
  // work it out again.
  if (effective.Plan.ReportTitle != plan.ReportTitle || effective.Plan.ReportStem != plan.ReportStem) {
    return effective.Plan;
  }
  if (strutil::Lower(strutil::Trim(plan.Mode)) != "product" && strutil::Trim(plan.OutputLevel) == "full_report" &&
      !finishArtifact(state, "selected_suppliers").empty() &&
      !finishArtifact(state, "supplier_selection_results").empty()) {
    auto verified = finishVerifiedStoreTitle(context, state, plan);
    // The failed case is tested first, so the plan is read only when there is one. An error and a
    // new title are both returned as they are; an unchanged title falls through to the Top N
    // check.
    if (!verified || verified->ReportTitle != plan.ReportTitle || verified->ReportStem != plan.ReportStem) {
      return verified;
    }
  }
  if (const auto shortfall = finishShortfall(context, state, plan)) {
    ca::WorkflowPlan counted = plan;
    // Replaces only the matched words and keeps the rest of the title: "蓝牙耳机 top 3 标杆商家竞品分析报告"
    // with two stores becomes "蓝牙耳机 Top2 标杆商家竞品分析报告". The stem is then derived again with the
    // count 2.
    counted.ReportTitle.replace(shortfall->At, shortfall->Length, fmt::format("Top{}", shortfall->Analysed));
    counted.ReportStem = analysisReportStem(counted.ReportTitle, plan.Mode, plan.CategoryDescription,
                                                      static_cast<int>(shortfall->Analysed));
    if (auto valid = ca::ValidateCompetitorWorkflowPlan(counted); !valid) {
      return std::unexpected(errors::Wrapf("validate partial-coverage delivery title", valid.error()));
    }
    return counted;
  }
  return plan;
}

// Accepts exactly one JSON object and only the listed statuses. Anything else is an error, so the
// caller never has to deal with an unknown status.
std::expected<WorkflowDeliveryMeta, errors::Error> workflowDeliveryMetadata(
    std::string_view output) {
  auto parsed = jsonstrict::Decode(strutil::Trim(output), jsonstrict::kNativeNumbers);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(errors::New("decode run-report JSON: the output is not one JSON object"));
  }
  nlohmann::ordered_json decoded = std::move(*parsed);
  // Refers into decoded without copying, so decoded must outlive it. When "data" is missing or is
  // not an object, the fields are read from the top level.
  const nlohmann::ordered_json& body =
      decoded.contains("data") && decoded["data"].is_object() ? decoded["data"] : decoded;
  WorkflowDeliveryMeta meta;
  meta.DeliveryStatus = strutil::Trim(finishTextForm(body, "delivery_status"));
  if (meta.DeliveryStatus != "complete" && meta.DeliveryStatus != "partial") {
    return std::unexpected(
        errors::New("run-report returned unsupported delivery_status " + strutil::Quote(meta.DeliveryStatus)));
  }
  meta.QualityStatus = strutil::Trim(finishTextForm(body, "quality_status"));
  if (meta.QualityStatus != "pass" && meta.QualityStatus != "fallback") {
    return std::unexpected(
        errors::New("run-report returned unsupported quality_status " + strutil::Quote(meta.QualityStatus)));
  }
  std::vector<std::string> warnings;
  // Gathers the three lists in this order. A key that is missing or not an array adds nothing, an
  // item that is not a string is kept as its JSON text, and blank items are dropped.
  for (const char* key : {"quality_warnings", "compatibility_warnings", "monitor_seed_warnings"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) continue;
    for (const auto& item : *it) {
      std::string text = strutil::Trim(item.is_string() ? item.get<std::string>() : item.dump());
      if (!text.empty()) warnings.push_back(std::move(text));
    }
  }
  meta.Warnings = normalizedUniqueStrings(warnings);
  return meta;
}

std::unique_ptr<cobracmd::Command> newCompetitorWorkflowFinishCommand() {
  return newCompetitorRunDirCommand("finish", "Assemble analysis slots and perform formal MD/HTML/XLSX delivery",
                                        kRunDirStateUsage, finishContract, runFinish);
}

}  // namespace sellbox::app::competitor
