#include "mcp2cli/overlays.hpp"

#include <nlohmann/json.hpp>

#include "ir/command.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

constexpr std::string_view kCursorParamNames[] = {"cursor",          "nextCursor",       "pageToken",
                                                  "nextPageToken",   "limitTimeStamp",   "limitTimestamp",
                                                  "pointTimeStamp",  "pointTimestamp",   "nextPointTimeStamp",
                                                  "nextPointTimestamp"};
constexpr std::string_view kPageParamNames[] = {"pageNo", "pageNum", "page", "pageNumber", "currentPage"};
constexpr std::string_view kLimitParamNames[] = {"pageSize", "limit", "count", "size", "perPage", "maxResults"};

}  // namespace

ProtocolOverlay DeriveProtocolOverlay(std::string_view rawName, std::string_view cliName) {
  // The verdict of the catalog model covers the write verbs of the naming
  // tables and the state-changing verbs they miss (save, pause, mutate, ...),
  // so confirmation and retries agree with what the runners decide.
  ir::Tool probe;
  probe.RPCName = std::string(rawName);
  probe.CLIName = std::string(cliName);
  ProtocolOverlay out;
  // Both runners answer a dry run locally, sending nothing, so every tool
  // can be previewed; a mutating one most usefully.
  out.SupportsDryRun = true;
  if (ir::IsMutatingTool(probe)) {
    out.IsSensitive = true;
    out.Idempotent = false;
    out.ProtocolHints = {"bounded_output"};
  } else {
    out.ProtocolHints = {"read_only", "bounded_output"};
  }
  return out;
}

std::string PickParam(const Json& properties, std::span<const std::string_view> names) {
  if (!properties.is_object()) return {};
  for (auto name : names) {
    if (properties.contains(name)) return std::string(name);
  }
  for (auto name : names) {
    for (const auto& [key, value] : properties.items()) {
      if (strutil::EqualFold(key, name)) return key;
    }
  }
  return {};
}

PaginationOverlay DerivePaginationOverlay(const Json& requestSchema) {
  PaginationOverlay out;
  if (!requestSchema.is_object()) return out;
  auto it = requestSchema.find("properties");
  if (it == requestSchema.end() || !it->is_object() || it->empty()) return out;
  std::string limit = PickParam(*it, kLimitParamNames);
  std::string cursor = PickParam(*it, kCursorParamNames);
  std::string page = PickParam(*it, kPageParamNames);
  if (!cursor.empty() && !limit.empty()) {
    out = {true, "cursor", cursor, "", limit};
  } else if (!page.empty() && !limit.empty()) {
    out = {true, "page", "", page, limit};
  }
  return out;
}

}  // namespace sellbox::mcp2cli
