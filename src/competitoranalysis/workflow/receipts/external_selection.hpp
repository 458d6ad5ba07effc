// What surrounds a run's frozen supplier selection besides the ranking fetch:
// the one-time marker that the rankings were attempted, the agent's own
// selection (its input slot, strict reader and conversion into a frozen
// selection), and the subset of the selection that the in-depth analysis
// covers.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

inline constexpr std::string_view kAgentSupplierSelectionSchema = "agent_supplier_selection/v1";
inline constexpr std::string_view kSupplierRankingAttemptFile = "supplier_ranking_attempt.json";
inline constexpr std::int64_t kMaxAgentSupplierSelectionBytes = 1048576;

struct AgentSupplierSelectionSupplier {
  std::string StoreURL;         // "store_url", always written
  std::string StoreName;        // "store_name", left out when empty
  std::string SelectionReason;  // "selection_reason", left out when empty
};

struct AgentSupplierSelectionInput {
  std::string SchemaVersion;   // "schema_version"
  std::string RunID;           // "run_id"
  std::int64_t RequestedCount = 0;  // "requested_count"
  std::vector<AgentSupplierSelectionSupplier> Suppliers;  // "suppliers", never null
  std::vector<std::string> UnavailableCriteria;           // "unavailable_criteria", never null
};

// Compared by identity (through wrapping): the marker already exists.
[[nodiscard]] const errors::Error& ErrSupplierRankingsAlreadyAttempted();

// Creates `.competitor-workflow/supplier_ranking_attempt.json` exactly once
// with `record`; a second call gets ErrSupplierRankingsAlreadyAttempted and
// leaves the first marker as it was.
[[nodiscard]] std::expected<void, errors::Error> CreateSupplierRankingAttemptContext(
    const ctx::Context& context, const std::string& runDir, const nlohmann::ordered_json& record);

// AnalysisCount when positive, otherwise Count.
[[nodiscard]] std::int64_t competitorWorkflowBaseAnalysisCount(const WorkflowPlan& plan);
// How many stores the in-depth analysis covers: the base count, capped by
// the validated frozen selection when the plan sets a selection count.
[[nodiscard]] std::expected<std::int64_t, errors::Error> EffectiveCompetitorWorkflowAnalysisCountContext(
    const ctx::Context& context, const std::string& runDir, const WorkflowPlan& plan);
// Writes the first base-count stores of the frozen selection to the
// analysis subset path (nothing when that is the frozen selection itself);
// returns that path.
[[nodiscard]] std::expected<std::string, errors::Error> EnsureAnalysisSupplierSelectionContext(
    const ctx::Context& context, const std::string& runDir, const WorkflowPlan& plan);

// Creates the agent's input slot from its template, or checks an existing
// one without rewriting it; returns the slot path.
[[nodiscard]] std::expected<std::string, errors::Error> EnsureAgentSupplierSelectionInputContext(
    const ctx::Context& context, const std::string& runDir, const WorkflowPlan& plan);
// The slot's content, read strictly: the run's own regular file of at most
// 1 MiB, one JSON object without unknown keys, bound to the run and target.
[[nodiscard]] std::expected<AgentSupplierSelectionInput, errors::Error> ReadAgentSupplierSelectionInputContext(
    const ctx::Context& context, const std::string& inputPath, const std::string& runDir, const WorkflowPlan& plan);

// The frozen selection of the agent's stores (first occurrence of a store
// wins); `selection` receives it. Returns the zero-based positions, in the
// submitted list, of stores without a reason.
[[nodiscard]] std::expected<std::vector<std::int64_t>, errors::Error> BuildAgentSupplierSelection(
    const AgentSupplierSelectionInput& input, std::string_view selectionSource, std::string_view selectionMethod,
    const WorkflowPlan& plan, SupplierCandidateSelection& selection);

// Trimmed, blank-free, case-insensitively de-duplicated (first kept).
[[nodiscard]] std::vector<std::string> normalizedSelectionStrings(const std::vector<std::string>& values);

}  // namespace sellbox::competitoranalysis
