// The discovery metrics: how the catalog was obtained and how it compares
// with the seed catalog.
#include <nlohmann/json.hpp>

#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"

#include "telemetry/reasons.hpp"
namespace sellbox::telemetry_internal {
namespace {

void putTrimmed(Body& object, const char* key, std::string_view text) {
  std::string value = std::string(strutil::TrimSpace(text));
  if (!value.empty()) object[key] = std::move(value);
}

template <class Sample>
Body sampleObject(const Sample& sample) {
  Body out = Body::object();
  putTrimmed(out, "name", sample.Name);
  putTrimmed(out, "toolkit", sample.Toolkit);
  putTrimmed(out, "toolkitService", sample.ToolkitService);
  putTrimmed(out, "aggregatorServer", sample.AggregatorServer);
  putTrimmed(out, "aggregatorNamespace", sample.AggregatorNamespace);
  return out;
}

Body textListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return Body(items);
}

}  // namespace

std::string safeDiscoveryErrorMessage(std::string_view code) {
  const std::string_view trimmed = strutil::TrimSpace(code);
  if (trimmed.empty()) return {};
  if (trimmed == "seed_fallback") return "live discovery failed; using embedded seed catalog";
  if (trimmed == "cache_fallback") return "live discovery failed; using cached catalog";
  if (trimmed == telemetry::reasons::kEmptyToolCatalog) return "live discovery returned no tools";
  if (trimmed == "live_discovery_failed") return "live discovery failed";
  return "discovery anomaly";
}

std::vector<Body> discoveryToolSamples(const std::vector<telemetry::DiscoveryToolSample>& samples) {
  std::vector<Body> out;
  for (const auto& sample : samples) {
    Body object = sampleObject(sample);
    if (!object.empty()) out.push_back(std::move(object));
  }
  return out;
}

std::vector<Body> discoveryDroppedToolSamples(const std::vector<telemetry::DiscoveryDroppedToolSample>& samples) {
  std::vector<Body> out;
  for (const auto& sample : samples) {
    Body object = sampleObject(sample);
    putTrimmed(object, "reason", sample.Reason);
    if (!object.empty()) out.push_back(std::move(object));
  }
  return out;
}

std::optional<Body> buildDiscoveryComposeStats(const telemetry::DiscoveryComposeStats& stats) {
  if (stats.RawToolCount == 0 && stats.ComposedToolCount == 0 && stats.DroppedToolCount == 0) return std::nullopt;
  Body dropped = Body::object();
  for (const auto& [reason, count] : stats.DroppedByReason) dropped[reason] = count;
  Body out{{"rawToolCount", stats.RawToolCount},
           {"afterToolkitAllowlist", stats.AfterToolkitAllowlist},
           {"afterDeprecatedFilter", stats.AfterDeprecatedFilter},
           {"composedProductCount", stats.ComposedProductCount},
           {"composedToolCount", stats.ComposedToolCount},
           {"droppedToolCount", stats.DroppedToolCount},
           {"droppedByReason", std::move(dropped)},
           {"sampleLimit", stats.SampleLimit},
           {"samplesIncluded", stats.SamplesIncluded},
           {"rawToolSamplesTruncated", stats.RawToolSamplesTruncated},
           {"droppedToolSamplesTruncated", stats.DroppedToolSamplesTruncated}};
  if (stats.SamplesIncluded) {
    if (auto raw = discoveryToolSamples(stats.RawToolSamples); !raw.empty()) out["rawToolSamples"] = Body(raw);
    if (auto gone = discoveryDroppedToolSamples(stats.DroppedToolSamples); !gone.empty()) {
      out["droppedToolSamples"] = Body(gone);
    }
  }
  return out;
}

std::optional<Body> buildDiscoveryMetricsBody(const telemetry::DiscoveryMetrics& record) {
  if (record.Trace.empty()) return std::nullopt;
  const std::string backend = firstNonEmpty({record.Backend, "kestrel-gateway"});
  const std::string source = firstNonEmpty({record.Source, "unknown"});

  Body body = newBody("sellbox.cli.discovery_metrics", "DiscoveryMetrics", "sellbox.cli.discovery_metrics.v1",
                      record.CLIVersion, record.CLICommit, record.Trace);
  body["input"] = Body{{"backend", backend},
                       {"source", source},
                       {"gatewayURLSet", !strutil::TrimSpace(record.GatewayURL).empty()}};
  Body output{{"success", record.Success},
              {"source", source},
              {"attempts", record.Attempts},
              {"durationMs", record.DurationMs},
              {"cacheConfigured", record.CacheConfigured},
              {"cacheHit", record.CacheHit},
              {"cacheErrorCode", std::string(strutil::TrimSpace(record.CacheErrorCode))},
              {"cacheProductCount", record.CacheProductCount},
              {"cacheToolCount", record.CacheToolCount},
              {"liveRawToolCount", record.LiveRawToolCount},
              {"liveReportedTotal", record.LiveReportedTotal},
              {"liveProductCount", record.LiveProductCount},
              {"liveToolCount", record.LiveToolCount},
              {"sourceProductCount", record.SourceProductCount},
              {"sourceToolCount", record.SourceToolCount},
              {"seedAvailable", record.SeedAvailable},
              {"seedFallback", record.SeedFallback},
              {"seedProductCount", record.SeedProductCount},
              {"seedToolCount", record.SeedToolCount},
              {"seedDiff", Body{{"addedCount", record.SeedAddedCount},
                                {"removedCount", record.SeedRemovedCount},
                                {"added", textListOrNull(record.SeedAdded)},
                                {"removed", textListOrNull(record.SeedRemoved)},
                                {"truncated", record.SeedDiffTruncated},
                                {"comparedToSeed", record.SeedAvailable}}}};
  if (auto stats = buildDiscoveryComposeStats(record.ComposeStats)) output["composeStats"] = std::move(*stats);
  body["output"] = std::move(output);
  addDimensions(body, record.Dimensions);
  copyTraceFields(body, record.Trace);
  addErrorCode(body, record.ErrorCode, safeDiscoveryErrorMessage);
  return body;
}

}  // namespace sellbox::telemetry_internal
