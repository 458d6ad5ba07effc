// Before a full report is rendered: the collected data covers exactly the
// requested scope and the report's H1 claims no more than that. After the
// report validation: the warnings that make a delivery "partial".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentcontract/outcome_counts.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// Reads the data file (without report facts), then the checks below.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisDeliverySafety(
    const ctx::Context& context, const std::string& markdownPath, const std::string& dataPath);
// The checks on an analysis result already read: coverage receipt, scope,
// collected objects, and the H1 of the Markdown file against the scope.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisDeliverySafetyFor(
    const competitoranalysis::AnalysisResult& result, const std::string& markdownPath);
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisCollectedObjects(
    int required, const competitoranalysis::AnalysisResult& result);
[[nodiscard]] bool analysisUsesExplicitStoreSelection(const competitoranalysis::AnalysisResult& result);

// The head of the delivery warning that the report's key-metrics section
// holds no figure (no store's business metrics were obtained); the labels of
// its rows follow it.
inline constexpr std::string_view kBusinessMetricsUnavailableWarning = "business_metrics_unavailable:";

[[nodiscard]] std::vector<std::string> analysisDeliveryWarnings(
    const std::vector<std::string>& incoming, const competitoranalysis::AnalysisResult& result,
    const competitoranalysis::ShopProductEvidenceValidation& validation);
// The report's stores and what came of them: a store is made when anything
// of it was obtained (its pages, its products or its business metrics). None
// for a product report, which has no stores.
[[nodiscard]] std::optional<agentcontract::OutcomeCounts> analysisStoreOutcomeCounts(
    const competitoranalysis::AnalysisResult& result);
// The warnings of the output directory's customer-profile summary; nothing
// when it is missing, unreadable or of another schema.
[[nodiscard]] std::vector<std::string> analysisCustomerProfileWarnings(const std::string& outputDir);

}  // namespace sellbox::app::competitor
