// The report side of a competitor-analysis run: the Wexo browser task and
// the reference file the agent writes for it, the analysis slots the agent
// fills, the fact blocks the program owns, and the assembly of the formal
// report from the collect snapshot's facts and the filled slots.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// ---- Wexo reference supplier and browser task ----

// Host of Wexo product-detail pages: the task names it and every product
// link of a reference must point there.
inline constexpr std::string_view kWexoDetailHost = "detail.wexo.com";
inline constexpr std::string_view kWexoBrowserTaskFile = "wexo_browser_task.md";
inline constexpr std::string_view kWexoReferenceFile = "wexo_reference_supplier.json";

// What ties a browser task and its reference to one run, plan and scope.
struct CompetitorWorkflowWexoTaskBinding {
  std::string RunID;
  std::string TaskID;  // "wexo_" + 32 hex digits
  std::string PlanSHA256;
  std::string ScopeSHA256;
};

[[nodiscard]] std::expected<CompetitorWorkflowWexoTaskBinding, errors::Error> competitorWorkflowWexoBinding(
    std::string_view run_id, const std::string& plan_path, const std::string& scope_path);
// Version 1 for browser_task_version 0 or 1, version 2 for 2, "" otherwise.
[[nodiscard]] std::string competitorWorkflowWexoBrowserTask(const std::string& scope_path,
                                                            const std::string& reference_path,
                                                            const CompetitorWorkflowWexoTaskBinding& binding,
                                                            const WorkflowPlan& plan);
[[nodiscard]] std::string competitorWorkflowWexoBrowserTaskV1(const std::string& scope_path,
                                                              const std::string& reference_path,
                                                              const CompetitorWorkflowWexoTaskBinding& binding,
                                                              const WorkflowPlan& plan);
[[nodiscard]] std::string competitorWorkflowWexoBrowserTaskV2(const std::string& scope_path,
                                                              const std::string& reference_path,
                                                              const CompetitorWorkflowWexoTaskBinding& binding,
                                                              const WorkflowPlan& plan);
[[nodiscard]] std::expected<void, errors::Error> ValidateCompetitorWorkflowWexoReferenceForRun(
    const ctx::Context& context, const std::string& reference_path, const std::string& run_dir,
    const WorkflowPlan& plan);
// Without a binding the identity fields are not compared; `strict` allows at
// most one product.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowWexoReference(
    const ctx::Context& context, const std::string& reference_path,
    const std::optional<CompetitorWorkflowWexoTaskBinding>& binding, bool strict);
// The trimmed status, or "" when the file cannot be read or decoded.
[[nodiscard]] std::string competitorWorkflowWexoReferenceStatus(const std::string& reference_path);

struct CompetitorWorkflowWexoProduct {
  std::string ProductName;
  std::string DetailURL;
  Value Price;  // free JSON values, null when the page showed none
  Value MOQ;
  Value SoldCount;
  std::vector<std::string> ServiceSignals;
  std::vector<std::string> SellingPoints;
};

struct CompetitorWorkflowWexoAction {
  std::string PlatformPractice;
  std::string BorrowableAction;
};

// The reference file as the readers see it; unknown keys are ignored.
struct CompetitorWorkflowWexoReference {
  std::string Platform;
  std::string RunID;
  std::string TaskID;
  std::string PlanSHA256;
  std::string ScopeSHA256;
  std::string Query;
  std::string Status;
  std::string SupplierName;
  std::string SelectionBasis;
  std::vector<CompetitorWorkflowWexoProduct> Products;
  std::vector<CompetitorWorkflowWexoAction> BorrowableActions;
  std::string Error;
};

// ---- Report facts, fragments and fact blocks ----

// How the report side reads the plan: the mode compared trimmed and in any
// case, module exclusions exactly as listed, a missing Wexo target as 0.
[[nodiscard]] bool competitorWorkflowProductMode(const WorkflowPlan& plan);
[[nodiscard]] bool competitorWorkflowExcludes(const WorkflowPlan& plan, std::string_view module);
[[nodiscard]] bool competitorWorkflowWexoTargeted(const WorkflowPlan& plan);

[[nodiscard]] std::expected<ReportFacts, errors::Error> loadCompetitorWorkflowReportFacts(
    const ctx::Context& context, const std::string& path);
// Fragment id -> trimmed text of every fragment the plan's report needs.
[[nodiscard]] std::expected<std::map<std::string, std::string>, errors::Error>
loadRequiredCompetitorWorkflowFragments(const ctx::Context& context, const ArtifactSnapshot& snapshot,
                                        const WorkflowPlan& plan);
// Reads and decodes without validating.
[[nodiscard]] std::expected<CompetitorWorkflowWexoReference, errors::Error> loadCompetitorWorkflowWexoReference(
    const ctx::Context& context, const std::string& path);
// The decoding both readers share; the error says what was wrong.
[[nodiscard]] std::expected<CompetitorWorkflowWexoReference, errors::Error> decodeCompetitorWorkflowWexoReference(
    std::string_view bytes);
[[nodiscard]] std::string competitorWorkflowWexoFacts(const ctx::Context& context, const std::string& path);

[[nodiscard]] std::string competitorWorkflowDisplayValue(const Value& value);
[[nodiscard]] std::string competitorWorkflowLabeledAnalysis(std::string_view label, std::string_view text);
[[nodiscard]] std::string competitorWorkflowStoreLink(const ReportStoreFacts& store);
[[nodiscard]] std::string competitorWorkflowStoreSelectionFacts(const ReportFacts& facts);
[[nodiscard]] std::string competitorWorkflowHomepageFacts(const ReportFacts& facts);
[[nodiscard]] std::string competitorWorkflowListingFacts(const ReportFacts& facts);

// ---- Analysis slots and writing templates ----

inline constexpr std::string_view kAnalysisSlotPlaceholder =
    "<!-- 在此填写客户可读的业务分析；不得复制事实表或写内部字段名。 -->";
inline constexpr std::string_view kAnalysisInputFile = "analysis_input.md";
inline constexpr std::string_view kAnalysisNotesFile = "analysis_notes.md";

[[nodiscard]] std::vector<std::string> RequiredCompetitorWorkflowAnalysisSlots(const WorkflowPlan& plan);
struct AnalysisNotesCompleteness {
  bool complete = false;
  std::vector<std::string> missing;
};
[[nodiscard]] AnalysisNotesCompleteness CompetitorWorkflowAnalysisNotesComplete(
    const std::string& notes_path, const std::vector<std::string>& slot_ids);
[[nodiscard]] std::expected<void, errors::Error> ValidateCompetitorWorkflowAnalysisNotes(
    const std::string& notes_path, const WorkflowPlan& plan);
struct AnalysisSlots {
  std::map<std::string, std::string> filled;  // slot id -> trimmed body
  std::vector<std::string> missing;
};
[[nodiscard]] std::expected<AnalysisSlots, errors::Error> readCompetitorWorkflowAnalysisSlots(
    const ctx::Context& context, const std::string& notes_path, const std::vector<std::string>& slot_ids);
[[nodiscard]] std::string workflowAnalysisSlotInstruction(std::string_view slot_id, const WorkflowPlan& plan);
struct AnalysisTemplatePaths {
  std::string input;
  std::string notes;
};
[[nodiscard]] std::expected<AnalysisTemplatePaths, errors::Error> WriteCompetitorWorkflowAnalysisTemplatesContext(
    const ctx::Context& context, const std::string& run_dir, const WorkflowPlan& plan);
[[nodiscard]] std::string competitorWorkflowHomepageNotesTemplate(const ReportFacts& facts);
[[nodiscard]] std::string competitorWorkflowAnalysisFacts(const ctx::Context& context, const ReportFacts& facts,
                                                          const std::string& run_dir,
                                                          const ArtifactSnapshot& snapshot, const WorkflowPlan& plan);

// ---- Final report assembly ----

// Writes <run dir>/<report_stem>.md and returns its path.
[[nodiscard]] std::expected<std::string, errors::Error> AssembleCompetitorWorkflowReportContext(
    const ctx::Context& context, const std::string& run_dir, const WorkflowPlan& plan);
[[nodiscard]] std::string competitorWorkflowHomepageWithAnalysis(const ReportFacts& facts,
                                                                 std::string_view homepage_text);
[[nodiscard]] std::expected<std::string, errors::Error> competitorWorkflowCrossPlatformTables(
    const ctx::Context& context, const ReportFacts& facts, const std::string& reference_path);

}  // namespace sellbox::competitoranalysis
