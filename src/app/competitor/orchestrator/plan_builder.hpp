// What a new run freezes: the plan, the analysis scope, the category
// request's input and an explicit selection of named stores; plus the small
// list and path helpers the workflow commands share.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/competitor/orchestrator/start_options.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct WorkflowPlanAndScope {
  std::shared_ptr<const nlohmann::json> Scope;          // analysis_scope.json, never null
  std::shared_ptr<const nlohmann::json> CategoryInput;  // {"categoryDesc": ...}; null with competitor URLs
  std::shared_ptr<const competitoranalysis::SupplierCandidateSelection> ExplicitSelection;  // null without URLs
  competitoranalysis::WorkflowPlan Plan;
};

// Builds everything a start freezes; `countGiven` tells whether --count was
// on the command line. Failures are plain errors (start reports them as
// invalid_parameter_value); nothing is written.
[[nodiscard]] std::expected<WorkflowPlanAndScope, errors::Error> buildCompetitorWorkflowPlanAndScope(
    const WorkflowStartOptions& options, bool countGiven);
// The same with the clock reading given (created_at and the default stat date).
[[nodiscard]] std::expected<WorkflowPlanAndScope, errors::Error> buildCompetitorWorkflowPlanAndScope(
    const WorkflowStartOptions& options, bool countGiven, std::chrono::system_clock::time_point now);

struct WorkflowRankings {
  std::vector<std::string> Required;  // canonical order
  std::string Metric;                 // the metric to store
};
// The required rankings of a selection mode and the metric to store.
[[nodiscard]] std::expected<WorkflowRankings, errors::Error> workflowRequiredRankings(
    std::string_view selectionMode, const std::vector<std::string>& requiredRankings, std::string_view metric);

// Focus topics, excluded modules and renderers of a start.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorWorkflowValues(
    const std::vector<std::string>& focusTopics, const std::vector<std::string>& excludedModules,
    const std::vector<std::string>& renderers);

// Every name is veltrix, wexo or the marketplace's domain (trimmed, any case).
[[nodiscard]] std::expected<void, errors::Error> validateWorkflowPlatformNames(const std::vector<std::string>& names,
                                                                               std::string_view flag);
// The canonical names (the domain becomes veltrix), others dropped, each once.
[[nodiscard]] std::vector<std::string> normalizedWorkflowPlatforms(const std::vector<std::string>& names);

// The title with " Top<count>" appended unless it already says so.
[[nodiscard]] std::string workflowReportTitleWithScope(std::string_view title, std::int64_t count);

// Trimmed, blanks and later repeats dropped, first-seen order.
[[nodiscard]] std::vector<std::string> normalizedUniqueStrings(const std::vector<std::string>& values);
// normalizedUniqueStrings(values) holds exactly the expected entries.
[[nodiscard]] bool sameWorkflowStringSet(const std::vector<std::string>& values,
                                         const std::vector<std::string>& expected);
// A run artifact is present: the trimmed path names a regular file (links
// followed) of at least one byte.
[[nodiscard]] bool nonEmptyPath(std::string_view path);

}  // namespace sellbox::app::competitor
