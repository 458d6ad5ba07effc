// The exact single-product context a one-product collection adds: its time
// budget, the read of the collected snapshot, the enrichment with the
// product's shop metrics, and the run-bound file it is written to.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/competitor/shared/fwd.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/evidence/product_context.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// What is left of the primary budget after --timeout, at most a quarter of
// it and 45 seconds; zero unless the options aim at one exact product.
[[nodiscard]] std::chrono::nanoseconds analysisEnrichmentBudget(
    const AnalysisCollectOptions& options);

// The product's metric record (one snapshot of its shop data).
using AnalysisProductMetricFetch = std::function<std::expected<nlohmann::json, errors::Error>(
    const ctx::Context&, const competitoranalysis::MonitorTarget&)>;

// The collected result with its report facts, under a finalisation bound.
[[nodiscard]] std::expected<competitoranalysis::AnalysisResult, errors::Error>
readCompetitorAnalysisProductContextSource(const ctx::Context& context,
                                           const competitoranalysis::CollectSummary& summary);

// None unless the result is a product-mode collection of exactly one
// product. A failed fetch is recorded in the context, not returned, unless
// the command itself was stopped.
[[nodiscard]] std::expected<std::optional<competitoranalysis::AtomicProductContext>, errors::Error>
enrichCompetitorAnalysisProductContext(const ctx::Context& enrichment, const ctx::Context& command,
                                       const AnalysisProductMetricFetch& fetch,
                                       const competitoranalysis::AnalysisResult& result);

// Writes the context to its digest directory under the output directory's
// `.competitor-product-context`; "" when there is none.
[[nodiscard]] std::expected<std::string, errors::Error> writeCompetitorAnalysisProductContext(
    const ctx::Context& context, const std::string& outputDir,
    const std::optional<competitoranalysis::AtomicProductContext>& productContext);

// The trimmed text, cut to `maxRunes` code points followed by "…".
[[nodiscard]] std::string boundedCompetitorAnalysisWarning(std::string_view text, int maxRunes);

}  // namespace sellbox::app::competitor
