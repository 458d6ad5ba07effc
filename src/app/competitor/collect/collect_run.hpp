// What a collection run shares with the internal full report: the engine
// call with its homepage-decoration fetcher, the printed payload and its
// homepage projection, the current snapshot of an output directory as a
// collect summary, the bounded finalisation context, and the store-domain
// tests.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/competitor/shared/fwd.hpp"
#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The primary budget of one collect: page collection plus the exact-product
// enrichment; finalisation steps get their own bounded time after it.
inline constexpr std::chrono::seconds kAnalysisCollectBudget{270};
inline constexpr std::chrono::seconds kAnalysisFinalizeBound{15};

// The engine's collector with the managed browser pool and the gateway's
// storefront decoration tool (one attempt per store, no retry).
[[nodiscard]] std::expected<competitoranalysis::CollectSummary, errors::Error> collectCompetitorAnalysisWithDecoration(
    const ctx::Context& context, const competitoranalysis::Config& config);
using AnalysisCollectFunc = std::function<std::expected<competitoranalysis::CollectSummary, errors::Error>(
    const ctx::Context&, const competitoranalysis::Config&)>;
// The collection the commands run; tests replace it.
[[nodiscard]] AnalysisCollectFunc& analysisCollectOp();

// A context detached from `from`'s cancellation that ends after `bound`, or
// at `from`'s deadline when that comes sooner, so publication survives an
// exhausted run deadline.
class AnalysisFinalizeContext {
 public:
  AnalysisFinalizeContext(const ctx::Context& from, std::chrono::nanoseconds bound);
  [[nodiscard]] const ctx::Context& context() const { return limit_->context(); }

 private:
  ctx::Context detached_;
  std::unique_ptr<competitoranalysis::Timeout> limit_;
};

// The shop-product status file of a product-mode collection, written from
// the collected snapshot; "" in every other mode, where nothing is written.
[[nodiscard]] std::expected<std::string, errors::Error> prepareCompetitorAnalysisShopProductEvidence(
    const ctx::Context& context, const competitoranalysis::CollectSummary& summary,
    const AnalysisCollectOptions& options);

// The printed payload: the summary with absolute paths, the homepage entry,
// `data_paths` (`shop_product_status` only when that file was written), and
// the product context (`productContext` null for none).
[[nodiscard]] nlohmann::ordered_json normalizeCompetitorAnalysisCollectPayload(
    const std::string& shopProductStatusPath, const nlohmann::ordered_json* productContext,
    const std::string& productContextPath, const std::string& productContextSHA256,
    const competitoranalysis::CollectSummary& summary, const AnalysisCollectOptions& options);

// The success envelope of the payload; with a homepage focus and --output,
// the full envelope goes to the file and the projection to stdout.
[[nodiscard]] std::expected<void, errors::Error> writeCompetitorAnalysisCollectOutput(
    cobracmd::Command& cmd, const nlohmann::ordered_json& payload, const AnalysisCollectOptions& options);
[[nodiscard]] bool analysisHomepageProjectionEnabled(cobracmd::Command& cmd);

// The output directory's current snapshot read back as a collect summary.
[[nodiscard]] std::expected<competitoranalysis::CollectSummary, errors::Error> currentCompetitorAnalysisCollection(
    const ctx::Context& context, const std::string& outputDir);

// A store host under ".en." of the marketplace's domain (one trailing dot
// dropped, any letter case); never the bare domain or its www host.
[[nodiscard]] bool isCompetitorAnalysisVeltrixStoreDomain(std::string_view host);
// The lower-cased host (port and one trailing dot dropped) of the store's
// candidate URL, else of its profile URL; empty when there is none.
[[nodiscard]] std::string analysisStoreDomain(const competitoranalysis::StoreBenchmark& store);

}  // namespace sellbox::app::competitor
