// The options record behind the browser collection flags, the browser flag
// group that the collection commands share, and its engine configuration.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/config.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {

// The engine's configuration as the flags fill it, and the report title,
// which stays with the command. What the engine fills in during a run is
// never set here.
struct AnalysisCollectOptions : competitoranalysis::Config {
  std::string ReportTitle;
};

// A record filled from the engine's defaults, with the collection timeout
// of 4 minutes in place of the engine's own.
[[nodiscard]] AnalysisCollectOptions defaultCompetitorAnalysisCollectOptions();

// --browser-mode, --cdp-url and --chrome-path over the record.
void addCompetitorAnalysisBrowserFlags(cobracmd::Command& cmd, AnalysisCollectOptions& options);

// --mode, the browser group, then every other collect flag over the record
// (its current values are the defaults shown).
void addCompetitorAnalysisCollectFlags(cobracmd::Command& cmd, AnalysisCollectOptions& options);

// Every option but the report title.
[[nodiscard]] competitoranalysis::Config analysisNativeConfig(
    const AnalysisCollectOptions& options);

// With store URLs given and neither count set on the command line, both
// counts become the number of store URLs, at most 5.
void applyExplicitStoreURLCount(cobracmd::Command& cmd, AnalysisCollectOptions& options);

// The checks that run before any browser work; the first failure, as a
// validation error. `context` bounds the workflow-run lookup.
[[nodiscard]] std::expected<void, errors::Error> validateCompetitorAnalysisCollectOptions(
    const ctx::Context& context, const AnalysisCollectOptions& options);

// Whether the options aim at exactly one product (product mode, one product
// URL, no keyword or product search file).
[[nodiscard]] bool analysisProductContextCandidate(const AnalysisCollectOptions& options);
// The same, once the engine reports that it ran in product mode.
[[nodiscard]] bool analysisExactProductContextRequested(const AnalysisCollectOptions& options,
                                                                  const competitoranalysis::CollectSummary& summary);

}  // namespace sellbox::app::competitor
