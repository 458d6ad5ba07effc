// The catalog compiler: a flat listing of raw MCP tool descriptors becomes
// the command catalog of one invocation, one product per business domain
// (products by domain key, tools by RPC name), with CLI names unique on each
// command path, agent-fillable input schemas, output schemas, traits and
// action versions.
//
// A pure function of its input and the package's fixed tables: it never
// fails, several compilations may run at once, and descriptors that cannot
// be placed are dropped and counted in the statistics. The compiled catalog
// carries no revision: callers stamp it with ir::WithCatalogEvidence once
// they know where it came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ir/model.hpp"
#include "mcp2cli/filters.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

namespace sellbox::mcp2cli {

struct ComposeResult {
  ir::Catalog Catalog;
  ComposeStats Stats;
};

[[nodiscard]] ComposeResult ComposeWithStats(const std::vector<RawTool>& tools);

// Unique CLI names per bucket, then the stable tool surface pass. Shared with
// adapters that build their own products.
[[nodiscard]] ir::Catalog FinalizeCatalog(std::vector<ir::Product> products, ir::StringMap commandDescriptions);

// One tool from a descriptor, placed in `group` under `cliName`; the
// descriptor is not changed.
[[nodiscard]] ir::Tool BuildTool(const RawTool& raw, std::string_view group, std::string_view cliName);

// For the Jungle Scout toolkit: the trimmed raw name without one leading
// "js_", in kebab form; "" for any other toolkit.
[[nodiscard]] std::string ExternalToolkitToolName(std::string_view toolkit, std::string_view rawName);

// The first non-blank description (of tools sorted by name), cut at its
// first sentence and to 60 characters; "" when none.
[[nodiscard]] std::string FirstToolSummary(const std::vector<RawTool>& sorted);

}  // namespace sellbox::mcp2cli
