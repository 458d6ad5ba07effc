/*
 * Takes one collected product from its stored snapshot to a published context file. Enrichment
 * builds a context from the result, asks the injected fetch for metrics and merges them, and the
 * writer files the outcome under a digest of its identity. The stages share no state: an empty
 * optional from enrichment simply becomes an empty path in the writer. A failed metric lookup
 * travels inside the context as a warning, so the rest can still be written.
 */
#include "app/competitor/collect/product_context.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "validate/path.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;

constexpr std::chrono::seconds kCollectEnrichmentCap{45};

void markProductMetricsFailed(ca::AtomicProductContext& context, std::string warning) {
  context.coverage.product_metrics = "failed";
  context.warnings.push_back(std::move(warning));
}

}  // namespace

std::chrono::nanoseconds analysisEnrichmentBudget(const AnalysisCollectOptions& options) {
  if (!analysisProductContextCandidate(options)) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds left = kAnalysisCollectBudget - options.Timeout;
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // The smallest limit wins: of the 270 s budget, a 240 s timeout leaves 30 s, while 200 s leaves
  // 70 s with a quarter of 50 s, so the 45 s cap applies.
  return std::min({left, options.Timeout / 4, std::chrono::nanoseconds(kCollectEnrichmentCap)});
}

std::expected<ca::AnalysisResult, errors::Error> readCompetitorAnalysisProductContextSource(
    const ctx::Context& context, const ca::CollectSummary& summary) {
  // Must stay alive for the whole read, because context() hands out a reference that comes from
  // the limit it owns.
  const AnalysisFinalizeContext finalize(context, kAnalysisFinalizeBound);
  return readCompetitorAnalysisResultWithFacts(finalize.context(), summary.DataPath, summary.ReportFactsPath);
}

std::expected<std::optional<ca::AtomicProductContext>, errors::Error> enrichCompetitorAnalysisProductContext(
    const ctx::Context& enrichment, const ctx::Context& command, const AnalysisProductMetricFetch& fetch,
    const ca::AnalysisResult& result) {
  if (!strutil::EqualFold(strutil::TrimSpace(result.Metadata.Mode), "product") || result.Products.size() != 1) {
    return std::optional<ca::AtomicProductContext>();
  }
  ca::AtomicProductContext context = ca::BuildAtomicProductContext(result);
  // Both ids are needed to address the metric record; without them the context goes back as built,
  // with no fetch and no added warning.
  if (context.product.product_id.empty() || context.supplier.domain_id.empty()) return context;
  if (!fetch) {
    markProductMetricsFailed(context, "exact_product_metrics_fetcher_unavailable");
    return context;
  }
  ca::MonitorTarget target;
  target.Type = "product";
  target.ProductID = context.product.product_id;
  target.ProductURL = context.product.product_url;
  target.OwnerDomainID = context.supplier.domain_id;
  auto record = fetch(enrichment, target);
  if (!record) {
    // Two contexts are in play: the fetch runs under `enrichment`, but only a stopped `command`
    // makes its failure fatal. If just the enrichment time ran out, the code falls through to the
    // warning.
    if (errors::Error stopped = ca::ContextErr(command)) return std::unexpected(stopped);
    // The 300 limit covers the error text alone, not the prefix. The outer trim drops the prefix's
    // trailing space when that text is empty.
    markProductMetricsFailed(
        context, std::string(strutil::TrimSpace("exact_product_metrics_failed: " +
                                                boundedCompetitorAnalysisWarning(record.error().Text(), 300))));
    return context;
  }
  return ca::MergeAtomicProductMetrics(*record, std::move(context));
}

std::expected<std::string, errors::Error> writeCompetitorAnalysisProductContext(
    const ctx::Context& context, const std::string& outputDir,
    const std::optional<ca::AtomicProductContext>& productContext) {
  if (!productContext) return std::string();
  const ca::AtomicProductContext& c = *productContext;
  if (c.schema_version != "competitor_product_context/v1" || strutil::TrimSpace(c.snapshot_run_id).empty() ||
      strutil::TrimSpace(c.input_fingerprint).empty()) {
    return std::unexpected(
        errors::New("product context requires schema_version, snapshot_run_id, and input_fingerprint"));
  }
  // NUL separators keep the parts apart, so "ab" with "c" and "a" with "bc" hash differently. The
  // same run and fingerprint lead to the same directory again.
  std::string identity = c.schema_version;
  identity += '\0';
  identity += c.snapshot_run_id;
  identity += '\0';
  identity += c.input_fingerprint;
  const std::string dir = pathutils::JoinPath(
      pathutils::JoinPath(analysisAbs(strutil::TrimSpace(outputDir).empty() ? "." : outputDir),
                          ".competitor-product-context"),
      strutil::SHA256Hex(identity).substr(0, 24));
  // Checked before MkdirAll, so a refused path creates no directory.
  auto path =
      validate::SafeOutputPathForFlag(pathutils::JoinPath(dir, "product_context.json"), "product context output");
  if (!path) return std::unexpected(path.error());
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) return std::unexpected(made.error());
  const AnalysisFinalizeContext finalize(context, kAnalysisFinalizeBound);
  if (auto written = ca::writeJSONAtomicContext(finalize.context(), *path, ca::toJSON(c)); !written) {
    return std::unexpected(written.error());
  }
  return *path;
}

std::string boundedCompetitorAnalysisWarning(std::string_view text, int maxRunes) {
  const std::string_view trimmed = strutil::TrimSpace(text);
  // Also keeps a negative limit away from the size casts below, where it would wrap to a huge
  // count.
  if (maxRunes <= 0) return {};
  if (strutil::RuneCount(trimmed) <= static_cast<std::size_t>(maxRunes)) return std::string(trimmed);
  // The cut may end in a space, hence the second trim: "ab cd" with a limit of 3 gives "ab…".
  const std::string prefix = strutil::RunePrefix(trimmed, static_cast<std::size_t>(maxRunes));
  return std::string(strutil::TrimSpace(prefix)) + "…";
}

}  // namespace sellbox::app::competitor
