// A competitor-analysis run directory and its mutable record,
// `workflow_state.json`: the record, its loads with their identity checks,
// the save under the run's state lock with an optimistic revision check, the
// run id, and the path conventions every stage, receipt and check shares.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowStateSchema = "competitor_analysis_run/v1";
// The run's internal directory under R.
inline constexpr std::string_view kWorkflowInternalDir = ".competitor-workflow";
inline constexpr std::string_view kWorkflowPlanFile = "workflow_plan.json";
inline constexpr std::string_view kWorkflowStateFile = "workflow_state.json";
inline constexpr std::string_view kWorkflowScopeFile = "analysis_scope.json";
inline constexpr std::string_view kWorkflowRequestFile = "request.txt";  // internal
inline constexpr std::string_view kWorkflowStateLockName = "competitor-workflow-state";

struct WorkflowExternalToolCall {
  std::string Tool;                                          // "tool"
  std::shared_ptr<const nlohmann::json> Arguments;           // "arguments", an object; left out when absent or empty
  std::vector<std::string> Rules;                            // "rules"
  std::string FallbackWhen;                                  // "fallback_when"
  std::shared_ptr<const WorkflowExternalToolCall> Fallback;  // "fallback"
};

struct WorkflowSubmitAction {
  std::vector<std::string> CommandArgs;  // "command_args"
};

struct WorkflowNextAction {
  std::string Type;                                  // "type", left out when empty
  std::string ID;                                    // "id", always written
  std::string Description;                           // "description", always written
  std::vector<std::string> CommandArgs;              // "command_args"
  std::vector<std::string> RequiredInputs;           // "required_inputs"
  std::optional<WorkflowExternalToolCall> ToolCall;  // "tool_call"
  std::string SelectionInputPath;                    // "selection_input_path"
  std::optional<WorkflowSubmitAction> SubmitAction;  // "submit_action"
};

struct WorkflowState {
  std::string SchemaVersion;  // "schema_version"
  std::string RunID;          // "run_id"
  std::string Mode;
  std::string Status;
  std::string Stage;
  std::string BlockReason;
  std::vector<std::string> PartialStages;
  std::string DeliveryStatus;
  std::string QualityStatus;
  std::vector<std::string> DeliveryWarnings;
  std::string DeliveryReportTitle;
  std::string DeliveryReportStem;
  std::string LevelSummaryTitle;
  std::string LevelSummaryFile;
  std::string OutputDir;    // the canonical run directory R
  std::string RequestFile;  // R/.competitor-workflow/request.txt
  std::string PlanFile;     // R/workflow_plan.json
  std::string StateFile;    // R/workflow_state.json
  std::int64_t Revision = 0;
  std::int64_t SelectionSubmitAttempts = 0;
  std::vector<std::int64_t> MissingReasonIndexes;
  std::string PendingSelectionRepairSHA256;
  std::vector<std::string> CompletedStages;      // null when empty
  std::map<std::string, std::string> Artifacts;  // artifact name -> path
  WorkflowNextAction NextAction;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The JSON form of workflow_state.json and its reading (unknown keys
// ignored, null reads as empty, a member of another type fails).
[[nodiscard]] nlohmann::ordered_json WorkflowStateJSON(const WorkflowState& state);
[[nodiscard]] std::expected<WorkflowState, errors::Error> DecodeWorkflowState(const nlohmann::ordered_json& value);

// "ca_<yyyymmddThhmmss UTC>_<16 hex digits of fresh randomness>".
[[nodiscard]] std::expected<std::string, errors::Error> NewCompetitorWorkflowRunID();

// A load gives what it decoded even when a check failed, so a caller can
// report what it found: `Err` set means the record is not to be trusted.
struct WorkflowPlanLoad {
  WorkflowPlan Plan;
  errors::Error Err;
};
struct WorkflowStateLoad {
  WorkflowState State;
  errors::Error Err;
};

// workflow_plan.json of the directory as given, decoded and validated.
[[nodiscard]] WorkflowPlanLoad LoadCompetitorWorkflowPlanContext(const ctx::Context& context,
                                                                 const std::string& outputDir);
// workflow_state.json of the canonical directory, with its identity checks.
[[nodiscard]] WorkflowStateLoad LoadCompetitorWorkflowStateContext(const ctx::Context& context,
                                                                   const std::string& outputDir);
// Stores the state as revision + 1 under the run's state lock, provided the
// file still holds the caller's revision. The run directory and its state
// file must still be there: a save never re-creates a run. On failure the
// file is as it was.
[[nodiscard]] std::expected<WorkflowState, errors::Error> SaveCompetitorWorkflowStateContext(
    const ctx::Context& context, const WorkflowState& state);

// The summary file of a lightweight level ("" for full_report).
[[nodiscard]] std::expected<std::string, errors::Error> CompetitorWorkflowLevelSummaryPath(const WorkflowState& state,
                                                                                           const WorkflowPlan& plan);

// --- paths -------------------------------------------------------------------

// Absolute, links resolved; a directory not made yet gets the form it will
// have under its resolved parent. Fails only when the path cannot be made
// absolute.
[[nodiscard]] std::expected<std::string, errors::Error> canonicalCompetitorWorkflowOutputDir(std::string_view path);
// Whether two paths name one place on `os` (absolute, cleaned, links
// resolved where they resolve; "windows" compares without letter case).
[[nodiscard]] bool sameCompetitorWorkflowPathForOS(std::string_view a, std::string_view b, std::string_view os);
// The platform this program runs on, as the same-path test takes it.
[[nodiscard]] std::string_view competitorWorkflowOS();
// Whether two paths name one place on the platform this program runs on.
[[nodiscard]] bool sameCompetitorWorkflowPath(std::string_view a, std::string_view b);
// R/.competitor-workflow/NAME.
[[nodiscard]] std::string competitorWorkflowInternalPath(const std::string& runDir, std::string_view name);
// A regular file (links followed) holding at least one byte.
[[nodiscard]] bool nonEmptyRegularFile(const std::string& path);
// R/.competitor-workflow/NAME, or R/NAME when only the older layout has it.
[[nodiscard]] std::string competitorWorkflowExistingInternalArtifactPath(const std::string& runDir,
                                                                         std::string_view name);
// The selection the in-depth analysis covers.
[[nodiscard]] std::string AnalysisSupplierSelectionPath(const std::string& runDir, const WorkflowPlan& plan);
// Trimmed, blanks and later repeats dropped; always a list.
[[nodiscard]] std::vector<std::string> normalizedWorkflowReceiptWarnings(const std::vector<std::string>& warnings);

}  // namespace sellbox::competitoranalysis
