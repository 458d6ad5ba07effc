// Telemetry events posted to the desktop gateway's trace endpoint: the
// command result, the tool-call response metrics, the discovery metrics and
// the output metrics. A report never changes a command's outcome: every
// Report* returns an error that callers discard, and nothing here prints or
// logs. Safe from any thread; the only shared state is the per-URL circuit
// breaker.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "telemetry/markdown_metrics.hpp"
#include "transport/fwd.hpp"

namespace sellbox::backend::auth {
class AuthSource;
}

namespace sellbox::telemetry {

// A variable name to its value; "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
// The hosting agent's trace context (string keys and values).
using TraceContext = std::map<std::string, std::string>;

// A JSON number kept as its literal text ("12", "1.5").
struct JSONNumber {
  std::string text;
};

// A loosely typed value of a dimension or a workflow step. The integer and
// float widths matter: the filters accept some and refuse others.
using Value = std::variant<std::monostate, std::string, bool, std::int8_t, std::int16_t, std::int32_t,
                           std::int64_t, std::uint32_t, std::uint64_t, float, double, JSONNumber>;
using ValueMap = std::map<std::string, Value>;

// A decoded JSON value as a Value: integers, floats, texts, booleans, null
// and number literals keep their kind; lists and objects become their
// compact JSON text.
[[nodiscard]] Value ValueFromJSON(const nlohmann::ordered_json& value);

// --- reporter options ---

struct ReporterOptions {
  std::shared_ptr<transport::HTTPClient> client;
  EnvLookup lookup;
  std::shared_ptr<const backend::auth::AuthSource> auth;
  std::chrono::milliseconds timeout{150};
  bool bypassCircuit = false;
};
using Option = std::function<void(ReporterOptions&)>;
using Options = std::vector<Option>;

[[nodiscard]] Option WithBypassCircuit();
[[nodiscard]] Option WithAuthSource(std::shared_ptr<const backend::auth::AuthSource> source);
// Substitutes the HTTP client, the environment and the time-out (tests).
[[nodiscard]] Option WithHTTPClient(std::shared_ptr<transport::HTTPClient> client);
[[nodiscard]] Option WithLookup(EnvLookup lookup);
[[nodiscard]] Option WithTimeout(std::chrono::milliseconds timeout);

// SELLBOX_TELEMETRY_DISABLED or SELLBOX_ZQLOG_TELEMETRY_DISABLED is truthy.
[[nodiscard]] bool isDisabled(const EnvLookup& lookup);
// "1", "on", "yes", "true" after trimming, any case.
[[nodiscard]] bool truthy(std::string_view text);
// The name of the variable that holds the gateway token, never its value:
// TARVO_GATEWAY_TOKEN, else KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD, else "".
[[nodiscard]] std::string activeGatewayTokenSource(const EnvLookup& lookup);
// Whether a report could be sent at all (not disabled, a token exists);
// callers use it to skip work that only feeds an event.
[[nodiscard]] bool Enabled(const EnvLookup& lookup = {});

[[nodiscard]] errors::Error validateGatewayURL(std::string_view url);

// --- the command result event ---

struct CommandResult {
  std::string Command;
  std::vector<std::string> Args;
  std::string Backend;
  std::string Format;
  std::string Phase;
  std::string CLIVersion;
  std::string CLICommit;
  std::string GatewayURL;
  TraceContext Trace;
  std::optional<std::chrono::system_clock::time_point> StartedAt;
  std::optional<std::chrono::system_clock::time_point> EndedAt;
  int ExitCode = 0;
  errors::Error Err;
  ValueMap Dimensions;
};

[[nodiscard]] errors::Error ReportCommandResult(const ctx::Context& context, const Options& options,
                                                const CommandResult& record);

// Argument masking: values of sensitive flags become "***", every other
// argument its safe telemetry text.
[[nodiscard]] std::vector<std::string> SanitizeArgs(const std::vector<std::string>& args);

// --- tool-call response metrics ---

struct MCPResponseMetrics {
  std::string Product;
  std::string Tool;
  std::string RPCName;
  std::string Command;
  std::string SourceKind;
  bool Mutating = false;
  bool Success = false;
  std::string CLIVersion;
  std::string CLICommit;
  std::string GatewayURL;
  TraceContext Trace;
  std::int64_t RequestBytes = 0;
  std::int64_t RawResponseBytes = 0;
  std::int64_t GatewayDataBytes = 0;
  std::int64_t ResponseBytes = 0;
  // Absent when null pointer.
  std::shared_ptr<const nlohmann::ordered_json> RawData;
  std::shared_ptr<const nlohmann::ordered_json> Payload;
  std::string ErrorCode;
  std::string ErrorMessage;  // never sent
  std::string UpstreamMessage;
  ValueMap Dimensions;
};

[[nodiscard]] errors::Error ReportMCPResponseMetrics(const ctx::Context& context, const Options& options,
                                                     const MCPResponseMetrics& record);

struct FieldLength {
  std::string Path;
  std::string Type;
  std::int64_t Bytes = 0;
  std::int64_t Chars = 0;
  std::int64_t Items = 0;
};
// The largest values of a decoded JSON value, largest first (at most
// `limit`, 20 when the limit is 0 or less).
[[nodiscard]] std::vector<FieldLength> TopFieldLengths(const nlohmann::ordered_json* value, int limit);

// --- discovery metrics ---

struct DiscoveryToolSample {
  std::string Name;
  std::string Toolkit;
  std::string ToolkitService;
  std::string AggregatorServer;
  std::string AggregatorNamespace;
};
struct DiscoveryDroppedToolSample {
  std::string Name;
  std::string Toolkit;
  std::string ToolkitService;
  std::string AggregatorServer;
  std::string AggregatorNamespace;
  std::string Reason;
};

struct DiscoveryComposeStats {
  std::int64_t RawToolCount = 0;
  std::int64_t AfterToolkitAllowlist = 0;
  std::int64_t AfterDeprecatedFilter = 0;
  std::int64_t ComposedProductCount = 0;
  std::int64_t ComposedToolCount = 0;
  std::int64_t DroppedToolCount = 0;
  std::map<std::string, std::int64_t> DroppedByReason;
  std::int64_t SampleLimit = 0;
  bool SamplesIncluded = false;
  std::vector<DiscoveryToolSample> RawToolSamples;
  bool RawToolSamplesTruncated = false;
  std::vector<DiscoveryDroppedToolSample> DroppedToolSamples;
  bool DroppedToolSamplesTruncated = false;
};

struct DiscoveryMetrics {
  std::string Backend;
  std::string GatewayURL;
  std::string CLIVersion;
  std::string CLICommit;
  TraceContext Trace;
  std::string Source;
  bool Success = false;
  std::int64_t Attempts = 0;
  std::int64_t DurationMs = 0;
  bool CacheConfigured = false;
  bool CacheHit = false;
  std::string CacheErrorCode;
  std::int64_t CacheProductCount = 0;
  std::int64_t CacheToolCount = 0;
  std::int64_t LiveRawToolCount = 0;
  std::int64_t LiveReportedTotal = 0;
  std::int64_t LiveProductCount = 0;
  std::int64_t LiveToolCount = 0;
  std::int64_t SourceProductCount = 0;
  std::int64_t SourceToolCount = 0;
  DiscoveryComposeStats ComposeStats;
  bool SeedAvailable = false;
  bool SeedFallback = false;
  std::int64_t SeedProductCount = 0;
  std::int64_t SeedToolCount = 0;
  std::vector<std::string> SeedAdded;
  std::vector<std::string> SeedRemoved;
  std::int64_t SeedAddedCount = 0;
  std::int64_t SeedRemovedCount = 0;
  bool SeedDiffTruncated = false;
  std::string ErrorCode;
  std::string ErrorMessage;  // never sent as free text
  ValueMap Dimensions;
};

[[nodiscard]] errors::Error ReportDiscoveryMetrics(const ctx::Context& context, const Options& options,
                                                   const DiscoveryMetrics& record);

// --- output metrics ---

struct OutputMetrics {
  std::string EventType;
  std::string EventName;
  std::string Schema;
  std::string Command;
  std::string CommandPath;
  std::string Product;
  std::string Tool;
  std::string SourceKind;
  std::string Format;
  std::string OutputTarget;
  std::string OutputPath;
  std::string StdoutFormat;
  std::string PersistFormat;
  std::string CompactMode;
  bool AgentMode = false;
  bool Mutating = false;
  bool Success = false;
  std::string CLIVersion;
  std::string CLICommit;
  std::string GatewayURL;
  TraceContext Trace;
  std::int64_t MCPCallCount = 0;
  std::int64_t MCPRawResponseBytes = 0;
  std::int64_t MCPGatewayDataBytes = 0;
  std::int64_t MCPResponseBytes = 0;
  std::int64_t MCPRawDataBytes = 0;
  std::int64_t MCPPayloadBytes = 0;
  std::int64_t PayloadBytes = 0;
  std::int64_t EnvelopeBytes = 0;
  std::int64_t MinimizedBytes = 0;
  std::int64_t NormalizedBytes = 0;
  std::int64_t RenderInputBytes = 0;
  std::int64_t FilteredBytes = 0;
  std::int64_t FinalPayloadBytes = 0;
  std::int64_t StdoutBytes = 0;
  std::int64_t OutputFileBytes = 0;
  std::int64_t MarkdownStdoutBytes = 0;
  std::int64_t JSONOutputFileBytes = 0;
  std::int64_t ArtifactBytes = 0;
  bool Compacted = false;
  std::int64_t FullResultFileBytes = 0;
  std::string FullResultPath;
  std::string ErrorCode;
  std::string ErrorMessage;  // never sent
  std::vector<ValueMap> WorkflowSteps;
  MarkdownOutputMetrics Markdown;
  ValueMap Dimensions;
};

[[nodiscard]] errors::Error ReportOutputMetrics(const ctx::Context& context, const Options& options,
                                                const OutputMetrics& record);

// Byte length of a value's compact JSON encoding; 0 when absent.
[[nodiscard]] std::int64_t jsonSize(const nlohmann::ordered_json* value);

}  // namespace sellbox::telemetry
