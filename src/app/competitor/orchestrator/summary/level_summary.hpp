// The delivery of a lightweight output level (store_list, data_summary,
// page_audit): a Chinese Markdown summary in the run directory, its JSON
// twin in the run's internal directory and, for a store list, the public
// handoff, a workbook and the delivery receipt that binds them. Everything
// comes from what earlier stages froze; nothing remote is called.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Summary inputs above this size read as unavailable.
inline constexpr std::size_t kWorkflowSummaryMaxBytes = 524288;

struct WorkflowLevelDelivery {
  std::string Title;
  std::string File;  // the Markdown file name, inside the run directory
};

// Writes the level's files and records them in `state` (artifacts, title and
// file name); the caller saves the state. The first failing step's error is
// returned as it came ("nil workflow state" without a state); files written
// before it stay on disk and `state` is left unchanged.
[[nodiscard]] std::expected<void, errors::Error> writeCompetitorWorkflowLevelSummary(
    const ctx::Context& context, const std::string& runDir, competitoranalysis::WorkflowState* state,
    const competitoranalysis::WorkflowPlan& plan);

// The title and Markdown file name of the plan's level; a full report fails.
[[nodiscard]] std::expected<WorkflowLevelDelivery, errors::Error> workflowLevelSummaryDelivery(
    const ctx::Context& context, const competitoranalysis::WorkflowState& state,
    const competitoranalysis::WorkflowPlan& plan);

// One customer-facing name per frozen selected supplier, preferring the
// prepared supplier's name for its domain; empty without a readable selection.
[[nodiscard]] std::vector<std::string> workflowResolvedStoreNames(
    const ctx::Context& context, const competitoranalysis::WorkflowState& state);

// Trimmed, "|" escaped, line breaks as spaces; "本次未取得" when empty.
[[nodiscard]] std::string workflowMarkdownCell(std::string_view text);

// The fact sections that follow the selection table of a data_summary or
// page_audit summary ("" for other levels).
[[nodiscard]] std::string workflowLevelMarkdownFacts(std::string_view level,
                                                               const competitoranalysis::WorkflowState& state);

// The report facts of a data summary, built from the prepared suppliers, the
// shop-product and the customer-profile summaries; nothing when any of them
// is unreadable or no prepared supplier has a store URL.
[[nodiscard]] std::optional<competitoranalysis::ReportFacts> workflowDataSummaryReportFacts(
    const competitoranalysis::WorkflowState& state);

// Compact facts of one summary file; {"status": "unavailable"} when the file
// is blank, unreadable, too large or not of its type.
[[nodiscard]] nlohmann::json workflowCompactSupplierMetrics(const std::string& path);
[[nodiscard]] nlohmann::json workflowCompactShopProducts(const std::string& path);
[[nodiscard]] nlohmann::json workflowCompactCustomerProfiles(const std::string& path);
[[nodiscard]] nlohmann::json workflowCompactPageFacts(const std::string& path);

// "DUV 指数=…；询盘指数=…；订单指数=…；GMV 指数=…" from the metrics' window sum,
// the keys present only; "本次未取得" when none is.
[[nodiscard]] std::string workflowBusinessMetricSummary(const nlohmann::json& metrics);

// The file's JSON value when its trimmed path is set, it is readable and at
// most kWorkflowSummaryMaxBytes long, and it parses as one JSON
// object.
[[nodiscard]] std::optional<nlohmann::json> workflowReadSummaryJSON(const std::string& path);

}  // namespace sellbox::app::competitor
