// Internal to the telemetry package and its tests; do not include from outside.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/telemetry.hpp"

namespace sellbox::telemetry_internal {

// --- command result ---

// Nothing when no gateway token is set or the trace context is empty.
[[nodiscard]] std::optional<Body> buildTraceBody(const EnvLookup& lookup, const telemetry::CommandResult& record);

struct ErrorDetails {
  std::string reason;
  std::string message;
};
// `exitCode` is the exit code the event reports.
[[nodiscard]] ErrorDetails errorDetails(const errors::Error& err, int exitCode);
[[nodiscard]] std::string errorSubreason(const errors::Error& err);
// Nothing for no error; ("cli", "internal") for a plain one.
[[nodiscard]] std::optional<errors::Attribution> errorAttribution(const errors::Error& err);
[[nodiscard]] std::string upstreamMessageFromError(const errors::Error& err);
[[nodiscard]] std::string invalidFlagFromError(const errors::Error& err);
[[nodiscard]] std::string safeCommandErrorMessage(std::string_view reason,
                                                  std::optional<errors::Category> category);
[[nodiscard]] std::vector<std::string> commandPathParts(std::string_view path);
[[nodiscard]] Body authSnapshot(const EnvLookup& lookup);
// RFC 3339 in the local zone with up to nine fractional digits.
[[nodiscard]] std::string formatEventTime(std::chrono::system_clock::time_point t);

// --- tool-call response metrics ---

[[nodiscard]] std::optional<Body> buildMCPResponseMetricsBody(const telemetry::MCPResponseMetrics& record);
[[nodiscard]] std::string safeMCPMetricsErrorMessage(std::string_view code);

struct ContentTextCounts {
  std::int64_t items = 0;
  std::int64_t bytes = 0;
  std::int64_t chars = 0;
};
// Text items of the content blocks in a decoded value, to depth 6.
[[nodiscard]] ContentTextCounts collectContentText(const nlohmann::ordered_json* value);
// A field-length record as its JSON object (path, type, bytes, chars, items).
[[nodiscard]] Body fieldLengthJSON(const telemetry::FieldLength& field);
// Code points of a text; each invalid byte counts as one.
[[nodiscard]] std::int64_t runeCount(std::string_view text);

// --- discovery metrics ---

[[nodiscard]] std::optional<Body> buildDiscoveryMetricsBody(const telemetry::DiscoveryMetrics& record);
[[nodiscard]] std::optional<Body> buildDiscoveryComposeStats(const telemetry::DiscoveryComposeStats& stats);
[[nodiscard]] std::vector<Body> discoveryToolSamples(const std::vector<telemetry::DiscoveryToolSample>& samples);
[[nodiscard]] std::vector<Body> discoveryDroppedToolSamples(
    const std::vector<telemetry::DiscoveryDroppedToolSample>& samples);
[[nodiscard]] std::string safeDiscoveryErrorMessage(std::string_view code);

// --- output metrics ---

[[nodiscard]] std::optional<Body> buildOutputMetricsBody(const telemetry::OutputMetrics& record);
void addWorkflowStepMetrics(Body& output, const std::vector<telemetry::ValueMap>& steps);
// Nothing for an empty step or one that keeps no key.
[[nodiscard]] std::optional<Body> safeWorkflowStepMetric(const telemetry::ValueMap& step);
// The step groups, sorted by key, at most 64, and how many were left out.
[[nodiscard]] std::pair<std::vector<Body>, std::int64_t> summarizeWorkflowStepMetrics(
    const std::vector<telemetry::ValueMap>& steps);
// Trimmed text form cut to 160 bytes on a character boundary; nothing when
// empty or "<nil>".
[[nodiscard]] std::optional<std::string> safeWorkflowStepString(const telemetry::Value& value);
[[nodiscard]] std::optional<std::int64_t> workflowStepInt64(const telemetry::Value& value);
[[nodiscard]] std::string safeOutputMetricsErrorMessage(std::string_view code);

inline constexpr std::size_t kWorkflowStepLimit = 64;
inline constexpr std::size_t kWorkflowStepStringBytes = 160;

}  // namespace sellbox::telemetry_internal
