// The frozen plan of a competitor-analysis run (`workflow_plan.json`), the
// fixed table of output levels, the accessors every stage reads the plan
// through (so a blank field always falls back to the same default) and the
// one validation every reader runs before trusting a plan.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kWorkflowPlanSchemaV1 = "competitor_workflow_plan/v1";
inline constexpr std::string_view kWorkflowPlanSchemaV2 = "competitor_workflow_plan/v2";

struct WorkflowPlanParameters {
  std::int64_t Count = 0;                     // "count"
  std::int64_t SelectionCount = 0;            // "selection_count"
  std::int64_t AnalysisCount = 0;             // "analysis_count"
  std::string SelectionMode;                  // "selection_mode"
  std::string SelectionPurpose;               // "selection_purpose"
  std::vector<std::string> RequiredRankings;  // "required_rankings"
  std::string RequestTurn;                    // "request_turn"
  std::string SelectionPolicy;                // "selection_policy"
  std::int64_t StoreListLimit = 0;            // "store_list_limit"
  std::string PlatformScope;                  // "platform_scope"
  std::vector<std::string> RequestedPlatforms;
  std::vector<std::string> ExcludedPlatforms;
  std::map<std::string, std::int64_t> PlatformTargets;  // a missing key counts as 0
  std::string SelectionMetric;
  std::string StatDate;
  std::string TargetMarket;
  std::string TargetMarketEffect;
  bool SelectionFilterApplied = false;
  bool IncludeOwnStore = false;             // "include_own_store"
  bool IncludeBoundOwnStoreData = false;    // "include_bound_own_store_data"
  std::string OwnStoreURL;                  // "own_store_url"
  std::string ProductURL;                   // "product_url"
  std::vector<std::string> CompetitorURLs;  // "competitor_urls"
};

struct WorkflowFocus {
  std::vector<std::string> Topics;  // "topics"
  std::string UserText;             // "user_text"
};

struct WorkflowModules {
  std::vector<std::string> Include;  // "include"
  std::vector<std::string> Exclude;  // "exclude"
};

struct WorkflowPlan {
  std::string SchemaVersion;        // "schema_version"
  std::string RunID;                // "run_id"
  std::string Mode;                 // "mode"
  std::string OutputLevel;          // "output_level"
  std::string CategoryDescription;  // "category_description"
  std::int64_t CategoryID = 0;      // "category_id"
  std::string ReportTitle;          // "report_title"
  std::string ReportStem;           // "report_stem"
  WorkflowPlanParameters Parameters;
  WorkflowFocus Focus;
  WorkflowModules Modules;
  std::vector<std::string> Renderers;   // "renderers"
  bool OpenAnalysisEnabled = false;     // "open_analysis_enabled"
  std::int64_t BrowserTaskVersion = 0;  // "browser_task_version"
  std::string CreatedAt;                // "created_at"
};

// One row of the output-level table; never stored.
struct WorkflowOutputLevelSpec {
  std::string Level;
  std::vector<std::string> AllowedModes;
  bool SupplierMetrics = false;
  bool ShopProducts = false;
  bool CustomerProfiles = false;
  bool PageCollection = false;
  bool CrossPlatform = false;
  bool AgentAnalysis = false;
  bool FormalRenderers = false;
  std::vector<std::string> ExcludedModules;

  // The mode, trimmed and lower-cased, is one of AllowedModes.
  [[nodiscard]] bool AllowsMode(std::string_view mode) const;
};

struct WorkflowOutputLevelLookup {
  WorkflowOutputLevelSpec Spec;
  bool Found = false;
};

// The row of a level (trimmed, lower-cased; blank is full_report); an
// unknown level gives an empty row and Found false.
[[nodiscard]] WorkflowOutputLevelLookup CompetitorWorkflowOutputLevelSpec(std::string_view level);

// The plan's output level trimmed and lower-cased; "full_report" when blank.
[[nodiscard]] std::string CompetitorWorkflowOutputLevel(const WorkflowPlan& plan);
// Whether a full report without a named own store adds the bound own store.
[[nodiscard]] bool IncludeBoundOwnStoreForFullReport(std::string_view own_store_url, const WorkflowPlan& plan);
// selection_mode trimmed and lower-cased; "legacy" when blank.
[[nodiscard]] std::string CompetitorWorkflowSelectionMode(const WorkflowPlan& plan);
// selection_purpose trimmed and lower-cased; blank is "full_report" for a
// full_report plan and "delivery" otherwise.
[[nodiscard]] std::string CompetitorWorkflowSelectionPurpose(const WorkflowPlan& plan);
// selection_count when positive, else a positive store_list limit of a
// store_list plan, else count.
[[nodiscard]] std::int64_t CompetitorWorkflowSelectionTarget(const WorkflowPlan& plan);
// selection_count when positive, else for store_list the limit (0 when
// none is set), else count.
[[nodiscard]] std::int64_t CompetitorWorkflowSelectionLimit(const WorkflowPlan& plan);
// The least number of qualified supplier candidates the run needs.
[[nodiscard]] std::int64_t CompetitorWorkflowCandidateRequirement(const WorkflowPlan& plan);

// The first failure of the plan's checks, or success. Never changes the plan.
[[nodiscard]] std::expected<void, errors::Error> ValidateCompetitorWorkflowPlan(const WorkflowPlan& plan);
// The required_rankings check of a rankings selection.
[[nodiscard]] std::expected<void, errors::Error> ValidateRequiredSupplierRankings(
    const std::vector<std::string>& rankings);
// The platform and mode inputs of a plan.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowPlatformPlan(const WorkflowPlan& plan);
// `a` normalised (trimmed, lower-cased, no blanks, no repeats) holds
// exactly the entries of `b` as written.
[[nodiscard]] bool sameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The plan under the delivery title and stem the state records. On an
// error the unchanged plan comes with it.
struct WorkflowDeliveryPlanResult {
  WorkflowPlan Plan;
  errors::Error Err;
};
[[nodiscard]] WorkflowDeliveryPlanResult EffectiveCompetitorWorkflowDeliveryPlan(const WorkflowState& state,
                                                                                 const WorkflowPlan& plan);

// The JSON form of workflow_plan.json (members in the file's order; an
// empty required list or object is null) and its reading (unknown keys
// ignored; null reads as empty; a member of another type fails).
[[nodiscard]] nlohmann::ordered_json WorkflowPlanJSON(const WorkflowPlan& plan);
[[nodiscard]] std::expected<WorkflowPlan, errors::Error> DecodeWorkflowPlan(const nlohmann::ordered_json& value);

}  // namespace sellbox::competitoranalysis
