// The options record behind the browser collection flags, the browser flag
// group that the collection commands share, and its engine configuration.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/config.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {
struct CollectSummary;
}

namespace sellbox::app::competitor {

struct competitorAnalysisCollectOptions {
  std::string Mode;
  std::string BrowserMode;
  std::string CDPURL;
  std::vector<std::string> WorkerCDPURLs;
  int CDPBasePort = 0;
  std::string ChromePath;
  std::string ChromeUserDataRoot;
  bool Headless = false;
  bool KeepBrowser = false;
  int Concurrency = 0;
  std::string AnalysisFocus;
  std::string ReportTitle;  // stays with the command
  std::string Keyword;
  std::vector<std::string> ProductURLs;
  std::vector<std::string> StoreURLs;
  std::string OwnProductURL;
  std::string OwnStoreURL;
  std::string ProductSearchJSON;
  std::string SupplierSearchJSON;
  std::string RepresentativeProductsJSON;
  std::string CustomerProfileJSON;
  int BenchmarkCount = 0;
  int RequiredCount = 0;
  int ProductsPerStore = 0;
  int ScrollPasses = 0;
  std::string OutputDir;
  std::chrono::nanoseconds Timeout{0};
};

// A record filled from the engine's defaults, with the collection timeout
// of 4 minutes in place of the engine's own.
[[nodiscard]] competitorAnalysisCollectOptions defaultCompetitorAnalysisCollectOptions();

// --browser-mode, --cdp-url and --chrome-path over the record.
void addCompetitorAnalysisBrowserFlags(cobracmd::Command& cmd, competitorAnalysisCollectOptions& options);

// --mode, the browser group, then every other collect flag over the record
// (its current values are the defaults shown).
void addCompetitorAnalysisCollectFlags(cobracmd::Command& cmd, competitorAnalysisCollectOptions& options);

// Every option but the report title, lists copied.
[[nodiscard]] competitoranalysis::Config competitorAnalysisNativeConfig(
    const competitorAnalysisCollectOptions& options);

// With store URLs given and neither count set on the command line, both
// counts become the number of store URLs, at most 5.
void applyExplicitStoreURLCount(cobracmd::Command& cmd, competitorAnalysisCollectOptions& options);

// The checks that run before any browser work; the first failure, as a
// validation error. `context` bounds the workflow-run lookup.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisCollectOptions(
    const ctx::Context& context, const competitorAnalysisCollectOptions& options);

// Whether the options aim at exactly one product (product mode, one product
// URL, no keyword or product search file).
[[nodiscard]] bool competitorAnalysisProductContextCandidate(const competitorAnalysisCollectOptions& options);
// The same, once the engine reports that it ran in product mode.
[[nodiscard]] bool competitorAnalysisExactProductContextRequested(const competitorAnalysisCollectOptions& options,
                                                                  const competitoranalysis::CollectSummary& summary);

}  // namespace sellbox::app::competitor
