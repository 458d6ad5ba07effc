// `workflow competitor-analysis extend`: a child run of a richer output
// level beside one delivered lightweight run, reusing what the parent froze
// without collecting it again. When the parent cannot be extended the answer
// is a fallback document (a success) that says whether the agent may go on
// by itself and with which receipt-bound stores.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

struct WorkflowExtendOptions {
  std::string FromRunDir;
  std::string OutputLevel;
  std::string RequestBase64;
  std::string RequestTurn;  // accepted, not read
  std::vector<std::string> CompetitorURLs;
};

// The decoded, trimmed continuation request (1..131072 bytes).
[[nodiscard]] std::expected<std::string, errors::Error> workflowExtendRequestText(const std::string& encoded);

// The fallback document for the parent directory and the reason.
[[nodiscard]] nlohmann::ordered_json workflowExtendFallbackDocument(const ctx::Context& context,
                                                                              const std::string& parentDir,
                                                                              const std::string& reason);

struct workflowExtendSelection {
  std::vector<std::string> URLs;  // canonical store URLs, in the child's order
  competitoranalysis::SupplierCandidateSelection Selection;
};

// The parent's frozen selection reduced to the stores the child covers: the
// requested ones in the requested order, or the first `maximum`.
[[nodiscard]] std::expected<workflowExtendSelection, errors::Error>
workflowExtendSelectedParentSelection(const ctx::Context& context, const std::string& path,
                                                std::int64_t maximum, const std::vector<std::string>& requested);

// "<parent dir>-<level>", with "-stores-<8 hex>" for an explicit subset.
[[nodiscard]] std::expected<std::string, errors::Error> workflowExtendOutputDirForSelection(
    const std::string& parentDir, const std::string& targetLevel, const std::vector<std::string>& explicitURLs);

[[nodiscard]] std::expected<competitoranalysis::WorkflowPlan, errors::Error> workflowExtendPlan(
    const std::string& targetLevel, const std::vector<std::string>& selectedURLs,
    const competitoranalysis::WorkflowPlan& parent);

[[nodiscard]] std::expected<nlohmann::json, errors::Error> workflowExtendScope(const ctx::Context& context,
                                                                                         const std::string& parentDir);
[[nodiscard]] std::expected<void, errors::Error> workflowBindV2ScopeCounts(
    nlohmann::json& scope, const competitoranalysis::WorkflowPlan& childPlan);

[[nodiscard]] std::map<std::string, std::string> workflowExtendInheritedArtifacts(
    const std::string& targetLevel, const competitoranalysis::WorkflowState& parentState,
    const competitoranalysis::WorkflowPlan& parentPlan);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorWorkflowExtendCommand();

}  // namespace sellbox::app::competitor
