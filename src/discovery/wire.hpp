// The remote registry's wire formats and the pure functions that turn them
// into the catalog model: the registry list (one envelope per MCP server with
// its CLI overlay), the per-server detail document, the normalised server
// configuration the program keeps and caches, and the catalog build.
//
// Decoding follows the registry's JSON: keys are case-sensitive, unknown keys
// are ignored, null counts as absent, a value of the wrong type fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "ir/model.hpp"

namespace sellbox::discovery {

struct CLIGroupDef {
  std::string Description;
  bool operator==(const CLIGroupDef&) const = default;
};

struct CLIFlagHint {
  std::string Alias;
  std::string Shorthand;
  bool operator==(const CLIFlagHint&) const = default;
};

// An asynchronous-task declaration as the registry writes it.
struct AsyncWire {
  std::string TaskIDPath;
  std::string PollTool;
  std::string PollIDParam;
  std::string StatusPath;
  ir::StringList SuccessStates;
  ir::StringList FailureStates;
  std::string DefaultInterval;
  std::string DefaultTimeout;
  bool operator==(const AsyncWire&) const = default;
};

// The overlay's refinement of one tool, keyed by the tool's RPC name.
struct CLITool {
  std::string Name;  // defaults to its key
  std::string CLIName;
  std::string Title;
  std::string Description;
  bool IsSensitive = false;
  std::string Group;
  std::string GroupDescription;
  ir::StringList Aliases;
  bool Hidden = false;
  std::optional<bool> SupportsDryRun;
  std::optional<bool> Paginated;
  std::string PaginationType;
  std::string PageParam;
  std::string CursorParam;
  std::string LimitParam;
  std::optional<bool> Idempotent;
  std::string IdempotencyKeyParam;
  ir::StringList ProtocolHints;
  std::map<std::string, CLIFlagHint> Flags;  // parameter name -> hint
  std::optional<AsyncWire> Async;
  std::optional<ir::CompatibilityMetadata> Compatibility;
  std::optional<ir::ArtifactInputSpec> ArtifactInput;
  std::optional<ir::ArtifactOutputSpec> ArtifactOutput;
  std::optional<ir::OutputSelectorMetadata> Selectors;
  bool operator==(const CLITool&) const = default;
};

using ToolMap = std::map<std::string, CLITool>;

// How one server's commands look on the command line.
struct CLIOverlay {
  std::string ID;
  std::string Command;
  std::string Parent;
  std::string Description;
  ir::StringList Prefixes;
  ir::StringList Aliases;
  std::string Group;
  bool Skip = false;
  bool Hidden = false;
  std::map<std::string, CLIGroupDef> Groups;
  std::optional<ir::CompatibilityMetadata> Compatibility;
  // Only in memory, only when the overlay came straight from a registry
  // reply: encoding never writes it.
  ToolMap Tools;
  bool operator==(const CLIOverlay&) const = default;
};

struct RegistryServer {
  std::string DomainName;
  std::string CallType;
  std::string CallURL;
  std::string DetailURL;
};

struct RegistryEnvelope {
  RegistryServer Server;
  CLIOverlay CLI;
};

struct RegistryListResult {
  std::string Version;
  std::vector<RegistryEnvelope> Servers;
};

struct RegistryListResponse {
  bool Success = false;
  std::string Message;
  std::optional<std::int64_t> Code;
  // After decoding: `data`, or `result` when only that one lists servers.
  RegistryListResult Data;
};

struct DetailTool {
  std::string ToolName;
  std::string ToolTitle;
  std::string ToolDesc;
  bool IsSensitive = false;
  std::optional<bool> SupportsDryRun;
  std::string ActionVersion;
  ir::StringList ProtocolHints;
  std::optional<bool> Paginated;
  std::string PaginationType;
  std::string PageParam;
  std::string CursorParam;
  std::string LimitParam;
  std::optional<bool> Idempotent;
  std::string IdempotencyKeyParam;
  std::string ToolRequest;   // JSON text of the input schema
  std::string ToolResponse;  // JSON text of the output schema
  std::optional<AsyncWire> Async;
  std::optional<ir::CompatibilityMetadata> Compatibility;
  std::optional<ir::ArtifactInputSpec> ArtifactInput;
  std::optional<ir::ArtifactOutputSpec> ArtifactOutput;
  std::optional<ir::OutputSelectorMetadata> Selectors;
};

struct DetailResult {
  std::string DomainName;
  std::string Name;
  std::string Description;
  std::vector<DetailTool> Tools;
  // Blank texts and no tools.
  [[nodiscard]] bool Empty() const;
};

struct DetailResponse {
  bool Success = false;
  std::string Message;
  std::optional<std::int64_t> Code;
  std::string Category;
  std::optional<bool> Retryable;
  std::string TraceID;
  // After decoding: `data`, or `result` when `data` is empty.
  DetailResult Data;
  // The reply as JSON text in its cached form (compact, `result` folded
  // into `data`); what the cache keeps.
  std::string Encoded;
};

struct DetailLocator {
  std::string DomainName;
  std::string DetailURL;
  bool operator==(const DetailLocator&) const = default;
};

// One normalised registry server.
struct ServerConfig {
  std::string Key;  // the trimmed domain name
  std::string DomainName;
  std::string CallType;  // lower case
  std::string Name;
  std::string Description;
  std::string Endpoint;
  std::string Command;
  CLIOverlay CLI;
  DetailLocator Locator;
  std::string Status;
  bool operator==(const ServerConfig&) const = default;
};

// Normalised servers and one warning line per server dropped because its key
// cannot safely name cache entries.
struct RegistryServers {
  std::vector<ServerConfig> Servers;
  std::vector<std::string> Warnings;
};

// Decoding of whole replies; a malformed one is an error for the caller to
// word.
[[nodiscard]] std::expected<RegistryListResponse, errors::Error> DecodeRegistryList(std::string_view text);
[[nodiscard]] std::expected<DetailResponse, errors::Error> DecodeDetail(std::string_view text);

// The stored form of server configurations (a JSON array); overlays are
// written without their tool map.
[[nodiscard]] std::string EncodeServerConfigs(const std::vector<ServerConfig>& servers);
[[nodiscard]] std::expected<std::vector<ServerConfig>, errors::Error> DecodeServerConfigs(std::string_view text);

// The reply's servers in order: trimmed, a server missing its domain name,
// call type, call URL, detail URL or overlay command dropped silently, one
// whose domain name is not a safe cache key dropped with a warning.
[[nodiscard]] RegistryServers NormalizeRegistryServers(const RegistryListResponse& reply);

// The overlay's tools with every empty name filled from its key; nothing
// when the overlay has none.
[[nodiscard]] std::optional<ToolMap> EffectiveToolMap(const CLIOverlay& overlay);

// A detail tool refined by its overlay entry (looked up by RPC name).
[[nodiscard]] ir::Tool BuildToolFromDetail(const std::optional<ToolMap>& tools, const DetailTool& detail,
                                           const ServerConfig& server);
// Every tool of the detail, in its order; equal names are all kept.
[[nodiscard]] std::vector<ir::Tool> BuildToolsFromDetail(const DetailResponse& detail, const ServerConfig& server);

// One product per server, in the given order, with the tools listed under
// its key.
[[nodiscard]] ir::Catalog BuildCatalog(const std::vector<ServerConfig>& servers,
                                       const std::map<std::string, std::vector<ir::Tool>>& tools);

// Exposed for the tool build's tests.
[[nodiscard]] ir::StringList MergeProtocolHints(const ir::StringList& base, const ir::StringList& extra);

}  // namespace sellbox::discovery
