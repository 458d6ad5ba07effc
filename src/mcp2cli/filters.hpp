// What never becomes a command: tools of toolkits outside the allow-list,
// blocked tools and deprecated tools; and the identity fields the gateway
// fills in itself, stripped from every input schema. Every drop is counted
// by reason with bounded samples for discovery telemetry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ir/model.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

namespace sellbox::mcp2cli {

using Json = nlohmann::ordered_json;

struct ToolSample {
  std::string Name;  // trimmed
  std::string Toolkit;
  std::string ToolkitService;
  std::string AggregatorServer;
  std::string AggregatorNamespace;
  bool operator==(const ToolSample&) const = default;
};

struct DroppedToolSample {
  ToolSample Tool;
  std::string Reason;
  bool operator==(const DroppedToolSample&) const = default;
};

// The statistics of one compilation; owned by the task that compiles.
struct ComposeStats {
  std::int64_t RawToolCount = 0;
  std::int64_t AfterToolkitAllowlist = 0;
  std::int64_t AfterDeprecatedFilter = 0;
  std::int64_t ComposedProductCount = 0;
  std::int64_t ComposedToolCount = 0;
  std::int64_t DroppedToolCount = 0;
  std::map<std::string, std::int64_t> DroppedByReason;
  std::int64_t SampleLimit = 200;
  std::vector<ToolSample> RawToolSamples;
  bool RawToolSamplesTruncated = false;
  std::vector<DroppedToolSample> DroppedToolSamples;
  bool DroppedToolSamplesTruncated = false;

  void RecordRawSample(const RawTool& tool);
  // A blank reason counts as "unknown".
  void RecordDrop(const RawTool& tool, std::string_view reason);
  // Product and tool counts of the finished catalog (hidden tools included).
  void Finalize(const ir::Catalog& catalog);
};

inline constexpr std::string_view kDropToolkitNotAllowed = "toolkit_not_allowed";
inline constexpr std::string_view kDropMissingToolkit = "missing_toolkit";
inline constexpr std::string_view kDropBlockedTool = "blocked_tool";
inline constexpr std::string_view kDropDeprecated = "deprecated";
inline constexpr std::string_view kDropMissingToolkitService = "missing_toolkit_service";

[[nodiscard]] ComposeStats NewComposeStats(const std::vector<RawTool>& tools);
[[nodiscard]] ToolSample ToolSampleFromRaw(const RawTool& tool);

// Each keeps the passing descriptors in listing order and records the
// others in `stats` (which may be null).
[[nodiscard]] std::vector<RawTool> FilterByToolkitWithStats(std::vector<RawTool> tools, ComposeStats* stats);
[[nodiscard]] std::vector<RawTool> FilterBlockedToolsWithStats(std::vector<RawTool> tools, ComposeStats* stats);
[[nodiscard]] std::vector<RawTool> FilterDeprecatedWithStats(std::vector<RawTool> tools, ComposeStats* stats);

// The single tests behind the filters, for passes that keep their own lists.
[[nodiscard]] bool ToolkitAllowed(const RawTool& tool, std::string_view* dropReason);
[[nodiscard]] bool ToolDeprecated(const RawTool& tool);

// The trimmed, lower-cased name is on the blocked list.
[[nodiscard]] bool ToolBlocked(std::string_view name);
// Removes blocked tools from a catalog built earlier, and products left
// without tools unless another product names them as parent. The revision
// is not recomputed.
void ApplyBlockedToolCompatibility(ir::Catalog* catalog);

// Removes the gateway's identity fields from `properties` (recursively, in
// `items` too) and prunes `required` to known, non-identity names.
void StripInjectedFields(Json* schema);
void PruneRequired(Json* schema);

}  // namespace sellbox::mcp2cli
