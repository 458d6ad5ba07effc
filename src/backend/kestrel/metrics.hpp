// Telemetry of discovery: how the catalog was obtained, how the live listing
// compared with the cache and the seed, and samples of what the compiler
// dropped when the listing looks wrong. This package assembles the record;
// the telemetry package shapes and posts the event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/auth/auth.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "ir/model.hpp"
#include "mcp2cli/filters.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::backend::kestrel {

struct ListingStats;
struct CacheInspection;

struct SeedDiff {
  bool ComparedToSeed = false;
  std::vector<std::string> Added;    // first 50, ascending
  std::vector<std::string> Removed;  // first 50, ascending
  std::int64_t AddedCount = 0;
  std::int64_t RemovedCount = 0;
  bool Truncated = false;
};

// The record handed to the reporter: the telemetry event record itself.
using DiscoveryMetrics = telemetry::DiscoveryMetrics;

// Posts one event; failures are the reporter's own business.
using DiscoveryMetricsReporter = std::function<void(const ctx::Context&, const DiscoveryMetrics&,
                                                    const std::shared_ptr<auth::AuthSource>&)>;
// Replaces the telemetry post (tests); an empty reporter restores it. Not
// synchronised: set before use.
void SetDiscoveryMetricsReporter(DiscoveryMetricsReporter reporter);
// Whether an event could be sent: otherwise discovery skips the work that
// only feeds the metrics.
[[nodiscard]] bool discoveryMetricsReported();

// One outcome of Discover.
struct DiscoveryOutcome {
  std::string Source;  // live, cache, seed, failure
  bool Success = false;
  std::int64_t Attempts = 0;
  std::chrono::steady_clock::time_point Started;
  bool CacheConfigured = false;
  bool CacheHit = false;
  std::int64_t CacheProductCount = 0;
  std::int64_t CacheToolCount = 0;
  std::string CacheErrorCode;
  const ListingStats* Listing = nullptr;  // live outcomes only
  const ir::Catalog* Result = nullptr;
  const ir::Catalog* Seed = nullptr;
  errors::Error SeedError;
  std::string ErrorCode;
  std::string CandidateDecision;  // accepted, suspect
  std::string CacheWrite;         // written, unchanged, skipped_suspect
  std::string EffectiveSource;
};

struct MetricsTarget {
  std::string FirstURL;
  std::string Version;
  std::string Commit;
  std::shared_ptr<auth::AuthSource> Auth;
};

// Assembles the record; nullopt when the call trace is empty (nothing is
// posted then).
[[nodiscard]] std::optional<DiscoveryMetrics> buildDiscoveryMetrics(const MetricsTarget& target,
                                                                     const DiscoveryOutcome& outcome);
// Builds and posts (through the replacement reporter when one is set).
void reportDiscoveryMetrics(const ctx::Context& context, const MetricsTarget& target,
                            const DiscoveryOutcome& outcome);

[[nodiscard]] SeedDiff catalogDiffAgainstSeed(const ir::Catalog& result, const ir::Catalog& seed);
[[nodiscard]] std::map<std::string, std::string> catalogTelemetryDimensions(const DiscoveryOutcome& outcome);

}  // namespace sellbox::backend::kestrel
