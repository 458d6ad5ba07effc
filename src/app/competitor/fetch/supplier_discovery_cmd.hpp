// The two browser fallbacks of a category-discovery run whose supplier
// rankings fell short: the marketplace's supplier search, then its product
// search. Each records its outcome per run and stage in a discovery receipt
// and, when enough stores were found, freezes the run's supplier selection.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "cobracmd/fwd.hpp"
#include "competitoranalysis/shared/fwd.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {
struct DiscoveryResult;
}  // namespace sellbox::competitoranalysis

namespace sellbox::app::competitor {

using SupplierDiscoveryFunc = std::function<std::expected<competitoranalysis::DiscoveryResult, errors::Error>(
    const ctx::Context&, competitoranalysis::Config)>;

// Replaceable for tests; the engine's routines by default. Read when a
// command is built. Plain pointers, so nothing is built for them at start-up.
using SupplierDiscoveryRoutine = std::expected<competitoranalysis::DiscoveryResult, errors::Error> (*)(
    const ctx::Context&, competitoranalysis::Config);
extern SupplierDiscoveryRoutine competitorProductSupplierDiscovery;
extern SupplierDiscoveryRoutine competitorKeywordSupplierDiscovery;

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisSupplierDiscoveryCommand(
    std::string name, std::string shortHelp, std::string stage, std::string receiptFile,
    SupplierDiscoveryFunc discover);

[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisDiscoverProductSupplierCandidatesCommand();
[[nodiscard]] std::unique_ptr<cobracmd::Command> newCompetitorAnalysisDiscoverKeywordSuppliersCommand();

}  // namespace sellbox::app::competitor
