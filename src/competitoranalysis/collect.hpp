// One competitor collection run: complete and check the configuration, load
// and fingerprint the search inputs, open the browser pool, run the product,
// store or benchmark collection, summarise quality and coverage, and hand
// the result to the artifact writer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "competitoranalysis/pages/pool.hpp"
#include "competitoranalysis/shared/collect_result.hpp"
#include "competitoranalysis/shared/config.hpp"
#include "competitoranalysis/shared/records.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// The timeout error as an error value; errors::As<CollectionTimeoutError>
// finds the record, unwrapping yields the cause.
[[nodiscard]] errors::Error timeoutError(const std::string& phase, Clock::time_point start, errors::Error cause,
                                         const Config& config, const AnalysisResult& partial);
[[nodiscard]] std::string formatElapsed(std::chrono::nanoseconds d);

// Raw response bytes of the storefront decoration tool for a store label.
using HomepageDecorationFetcher =
    std::function<std::expected<std::string, errors::Error>(const ctx::Context&, const std::string& store_label)>;
using BrowserPoolFactory = std::function<std::expected<std::shared_ptr<BrowserPool>, errors::Error>(
    const ctx::Context&, int workers, const Config&)>;
// The report facts of a finished result (representative products and
// customer profile inputs, when given).
using ReportFactsBuilder =
    std::function<AnyValue(const AnyValue& representative, const AnyValue& customer_profile, const AnalysisResult&)>;
// Publishes the result as a snapshot under the output directory.
using ArtifactWriter = std::function<std::expected<CollectSummary, errors::Error>(
    const ctx::Context&, const std::string& output_dir, const AnalysisResult&)>;
// Checks that a customer profile summary covers exactly the run's stores.
using CustomerProfileValidator = std::function<std::expected<void, errors::Error>(
    const AnyValue& profile, const AnyValue& supplier_search, const std::vector<std::string>& store_urls,
    const std::string& own_store_url)>;

class Collector {
 public:
  BrowserPoolFactory browserPoolFactory;
  HomepageDecorationFetcher decorationFetcher;
  ReportFactsBuilder reportFactsBuilder;
  ArtifactWriter artifactWriter;
  CustomerProfileValidator customerProfileValidator;

  [[nodiscard]] std::expected<CollectSummary, errors::Error> Collect(const ctx::Context& context, Config config) const;
};

[[nodiscard]] Collector NewCollector();

[[nodiscard]] Config normalizeConfig(Config config);
[[nodiscard]] std::string resolveMode(const Config& config);
struct CollectionPlan {
  bool Homepage = false;
  bool StoreProducts = false;
  bool ProductDetail = false;
  bool Price = false;
  bool Portfolio = false;
};
[[nodiscard]] CollectionPlan planFor(const std::string& mode, const std::string& focus);
[[nodiscard]] std::expected<void, errors::Error> ValidateConfig(const std::string& mode, const Config& config);
[[nodiscard]] std::expected<void, errors::Error> prepareSearchInputsContext(const ctx::Context& context,
                                                                            Config& config);
[[nodiscard]] std::expected<std::string, errors::Error> ConfigFingerprintContext(const ctx::Context& context,
                                                                                 Config config);
[[nodiscard]] CollectionQuality summarizeCollectionQuality(const AnalysisResult& result);
[[nodiscard]] CoverageReceipt summarizeCoverage(const AnalysisResult& result);
[[nodiscard]] Metadata buildMetadata(const std::string& mode, bool confident, const std::string& fingerprint,
                                     const Config& config);

// The runs (products.cpp, stores.cpp).
using RunResult = std::expected<AnalysisResult, std::pair<AnalysisResult, errors::Error>>;
[[nodiscard]] RunResult runProduct(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                                   const Config& config);
[[nodiscard]] RunResult runStore(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                                 const Config& config);
[[nodiscard]] RunResult runBenchmark(const ctx::Context& context, BrowserPool& pool, const std::string& fingerprint,
                                     const Config& config);

}  // namespace sellbox::competitoranalysis
