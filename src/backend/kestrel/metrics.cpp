/*
 * Turns one discovery outcome into a telemetry record and sends it through a single process-wide
 * reporter slot, or through the telemetry package when that slot is empty. The record is built
 * only when a call trace exists. It combines the outcome's own counters with a comparison of the
 * resulting catalog against the seed, and that comparison also helps decide whether tool samples
 * are attached. The seed diff therefore has to be computed before the compose section of the
 * record.
 */
#include "backend/kestrel/metrics.hpp"

#include <algorithm>
#include <set>

#include "backend/kestrel/discovery.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::backend::kestrel {
namespace {

// Caps each of the two key lists separately; the counts beside them are taken before the cut, so
// 120 added keys give a count of 120 and a list of 50.
constexpr std::size_t kDiffLimit = 50;

DiscoveryMetricsReporter& discoveryReporterSlot() {
  static DiscoveryMetricsReporter reporter;
  return reporter;
}

// Builds the identity by which two catalogs are compared: label, slash, tool name, each the first
// non-blank candidate in the listed order. Equal keys collapse into one, so the diff counts
// distinct keys rather than tools. The set's ascending order is what std::set_difference needs.
std::set<std::string> catalogToolKeySet(const ir::Catalog& catalog) {
  std::set<std::string> keys;
  for (const auto& product : catalog.Products) {
    const std::string label = strutil::FirstNonBlank(
        {product.Command, product.ID, product.DomainName, product.ServerKey, product.Group, "unknown-product"});
    // A product without tools still leaves a key, so that its arrival or loss shows in the diff.
    if (product.Tools.empty()) {
      keys.insert("product:" + label);
      continue;
    }
    for (const auto& tool : product.Tools) {
      keys.insert(label + "/" + strutil::FirstNonBlank({tool.CLIName, tool.RPCName, tool.Title, "unknown-tool"}));
    }
  }
  return keys;
}

std::vector<std::string> limitDiscoveryDiff(std::vector<std::string> keys) {
  if (keys.size() > kDiffLimit) keys.resize(kDiffLimit);
  return keys;
}

// Samples are attached only for a live listing with a nonzero raw count whose composition looks
// poor: nothing composed, the seed more than twice as large, at least 50 seed keys gone, or heavy
// dropping. With 20 composed tools, a seed of 41 qualifies and a seed of 40 does not.
bool shouldIncludeComposeSamples(const DiscoveryOutcome& outcome, const ListingStats& listing, bool seedAvailable,
                                 std::int64_t seedToolCount, const SeedDiff& diff) {
  if (outcome.Source != "live" || listing.RawToolCount == 0) return false;
  const std::int64_t composed = listing.Compose.ComposedToolCount;
  if (composed == 0) return true;
  if (seedAvailable && seedToolCount > 2 * composed) return true;
  if (diff.RemovedCount >= 50) return true;
  // Both limits must hold: with 12 composed tools 50 drops pass, since 50 > 48, while with 13 they
  // fail against 52.
  return listing.Compose.DroppedToolCount >= 50 && listing.Compose.DroppedToolCount > 4 * composed;
}

telemetry::DiscoveryToolSample toolSample(const mcp2cli::ToolSample& s) {
  return {s.Name, s.Toolkit, s.ToolkitService, s.AggregatorServer, s.AggregatorNamespace};
}

telemetry::DiscoveryComposeStats telemetryComposeMetrics(const ListingStats& listing, bool includeSamples) {
  const auto& stats = listing.Compose;
  telemetry::DiscoveryComposeStats out;
  // With no raw and no composed tools, as when no listing was attached, the section keeps its
  // default values.
  if (listing.RawToolCount == 0 && stats.ComposedToolCount == 0) return out;
  out.RawToolCount = stats.RawToolCount;
  out.AfterToolkitAllowlist = stats.AfterToolkitAllowlist;
  out.AfterDeprecatedFilter = stats.AfterDeprecatedFilter;
  out.ComposedProductCount = stats.ComposedProductCount;
  out.ComposedToolCount = stats.ComposedToolCount;
  out.DroppedToolCount = stats.DroppedToolCount;
  out.DroppedByReason = stats.DroppedByReason;
  out.SampleLimit = stats.SampleLimit;
  out.RawToolSamplesTruncated = stats.RawToolSamplesTruncated;
  out.DroppedToolSamplesTruncated = stats.DroppedToolSamplesTruncated;
  out.SamplesIncluded = includeSamples;
  if (includeSamples) {
    for (const auto& sample : stats.RawToolSamples) out.RawToolSamples.push_back(toolSample(sample));
    for (const auto& sample : stats.DroppedToolSamples) {
      telemetry::DiscoveryToolSample t = toolSample(sample.Tool);
      out.DroppedToolSamples.push_back(
          {t.Name, t.Toolkit, t.ToolkitService, t.AggregatorServer, t.AggregatorNamespace, sample.Reason});
    }
  }
  return out;
}

}  // namespace

void SetDiscoveryMetricsReporter(DiscoveryMetricsReporter reporter) { discoveryReporterSlot() = std::move(reporter); }

bool discoveryMetricsReported() { return static_cast<bool>(discoveryReporterSlot()) || telemetry::Enabled(); }

SeedDiff catalogDiffAgainstSeed(const ir::Catalog& result, const ir::Catalog& seed) {
  const auto live = catalogToolKeySet(result);
  const auto seeded = catalogToolKeySet(seed);
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::set_difference(live.begin(), live.end(), seeded.begin(), seeded.end(), std::back_inserter(added));
  std::set_difference(seeded.begin(), seeded.end(), live.begin(), live.end(), std::back_inserter(removed));
  SeedDiff diff;
  diff.ComparedToSeed = true;
  diff.AddedCount = static_cast<std::int64_t>(added.size());
  diff.RemovedCount = static_cast<std::int64_t>(removed.size());
  diff.Truncated = added.size() > kDiffLimit || removed.size() > kDiffLimit;
  diff.Added = limitDiscoveryDiff(std::move(added));
  diff.Removed = limitDiscoveryDiff(std::move(removed));
  return diff;
}

std::map<std::string, std::string> catalogTelemetryDimensions(const DiscoveryOutcome& outcome) {
  std::map<std::string, std::string> dims;
  // An explicit decision wins. Without one, only a successful live outcome counts as accepted;
  // cache, seed and failure outcomes become unusable.
  std::string candidate = strutil::Trim(outcome.CandidateDecision);
  if (candidate.empty()) candidate = outcome.Source == "live" && outcome.Success ? "accepted" : "unusable";
  dims["catalog_candidate"] = candidate;
  std::string write = strutil::Trim(outcome.CacheWrite);
  dims["catalog_cache_write"] = write.empty() ? "unchanged" : write;
  // The key is left out altogether when no effective source was given and the outcome isn't from
  // the cache, so readers must expect it to be missing.
  if (std::string effective = strutil::Trim(outcome.EffectiveSource); !effective.empty()) {
    dims["catalog_effective_source"] = effective;
  } else if (outcome.Source == "cache") {
    dims["catalog_effective_source"] = "last_good";
  }
  return dims;
}

std::optional<DiscoveryMetrics> buildDiscoveryMetrics(const MetricsTarget& target, const DiscoveryOutcome& outcome) {
  auto trace = BuildCallTrace();
  if (!trace) return std::nullopt;
  // Static empty objects give the references below something to bind to when a pointer is null;
  // missing data then reads as zeros and empty lists.
  static const ListingStats kNoListing;
  static const ir::Catalog kNoCatalog;
  const ListingStats& listing = outcome.Listing ? *outcome.Listing : kNoListing;
  const ir::Catalog& result = outcome.Result ? *outcome.Result : kNoCatalog;

  DiscoveryMetrics m;
  m.Backend = "kestrel-gateway";
  SeedDiff diff;
  const std::string listed = strutil::Trim(listing.URL);
  m.GatewayURL = listed.empty() ? target.FirstURL : listed;
  m.CLIVersion = target.Version;
  m.CLICommit = target.Commit;
  m.Trace = std::move(*trace);
  m.Source = outcome.Source.empty() ? "unknown" : outcome.Source;
  m.Success = outcome.Success;
  m.Attempts = outcome.Attempts;
  m.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       outcome.Started)
                     .count();
  m.CacheConfigured = outcome.CacheConfigured;
  m.CacheHit = outcome.CacheHit;
  m.CacheErrorCode = outcome.CacheErrorCode;
  m.CacheProductCount = outcome.CacheProductCount;
  m.CacheToolCount = outcome.CacheToolCount;
  m.LiveRawToolCount = listing.RawToolCount;
  m.LiveReportedTotal = listing.ReportedTotal;
  const auto resultProducts = static_cast<std::int64_t>(result.Products.size());
  const auto resultTools = catalogToolCount(result);
  if (outcome.Source == "live") {
    m.LiveProductCount = resultProducts;
    m.LiveToolCount = resultTools;
  }
  m.SourceProductCount = resultProducts;
  m.SourceToolCount = resultTools;
  // A seed counts as available only if it loaded without error and has products; otherwise the
  // diff stays at its defaults and no keys are reported as added or removed.
  m.SeedAvailable = outcome.Seed && !outcome.SeedError && !outcome.Seed->Products.empty();
  m.SeedFallback = outcome.Source == "seed";
  if (m.SeedAvailable) {
    m.SeedProductCount = static_cast<std::int64_t>(outcome.Seed->Products.size());
    m.SeedToolCount = catalogToolCount(*outcome.Seed);
    diff = catalogDiffAgainstSeed(result, *outcome.Seed);
  }
  m.SeedAdded = diff.Added;
  m.SeedRemoved = diff.Removed;
  m.SeedAddedCount = diff.AddedCount;
  m.SeedRemovedCount = diff.RemovedCount;
  m.SeedDiffTruncated = diff.Truncated;
  m.ComposeStats = telemetryComposeMetrics(
      listing, shouldIncludeComposeSamples(outcome, listing, m.SeedAvailable, m.SeedToolCount, diff));
  m.ErrorCode = outcome.ErrorCode;
  for (auto& [key, value] : catalogTelemetryDimensions(outcome)) m.Dimensions[key] = value;
  return m;
}

void reportDiscoveryMetrics(const ctx::Context& context, const MetricsTarget& target,
                            const DiscoveryOutcome& outcome) {
  auto metrics = buildDiscoveryMetrics(target, outcome);
  if (!metrics) return;
  // A registered reporter replaces the telemetry post entirely; the return keeps one outcome from
  // being sent twice.
  if (const auto& reporter = discoveryReporterSlot()) {
    reporter(context, *metrics, target.Auth);
    return;
  }
  (void)telemetry::ReportDiscoveryMetrics(context, {telemetry::WithAuthSource(target.Auth)}, *metrics);
}

}  // namespace sellbox::backend::kestrel
