// One MCP tool descriptor as the gateway lists it (or the seed catalog
// holds it): the compiler's input.
#pragma once

#include "ir/json_value.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace sellbox::mcp2cli {

struct RawTool {
  std::string Name;             // "name"; becomes the RPC name unchanged
  std::string Description;      // "description"
  ir::JSONValue InputSchema;    // "inputSchema", absent when not listed
  ir::JSONValue OutputSchema;   // "outputSchema"
  ir::JSONValue Meta;           // "meta"
  ir::JSONValue UnderMeta;      // "_meta"

  // The key's non-empty string in Meta, else in UnderMeta, else "";
  // returned as stored, not trimmed.
  [[nodiscard]] std::string MetaString(std::string_view key) const;
};

}  // namespace sellbox::mcp2cli
