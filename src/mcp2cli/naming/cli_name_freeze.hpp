// The frozen CLI-name manifest: the published command path of known tools,
// kept whatever the upstream listing says.
#pragma once

#include "errors/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sellbox::mcp2cli {

struct FrozenCLINameMapping {
  std::string DomainName;
  std::string RPCName;
  std::string Command;
  std::string Group;
  std::string CLIName;
};

struct FrozenCLINameManifest {
  std::int64_t Version = 0;
  std::string SourceURL;     // informational
  std::string SourceSHA256;  // informational, not verified
  std::int64_t SourceToolCount = 0;
  std::int64_t FrozenToolCount = 0;
  std::vector<FrozenCLINameMapping> Tools;
};

using FrozenCLINameTable = std::unordered_map<std::string, FrozenCLINameMapping>;

// Trimmed domain key, NUL, trimmed RPC name.
[[nodiscard]] std::string FrozenCLIIdentity(std::string_view domainName, std::string_view rpcName);

// The embedded manifest as shipped.
[[nodiscard]] const FrozenCLINameManifest& EmbeddedFrozenCLINameManifest();

// Validates a manifest and builds its table (rows trimmed, keyed by
// identity). Fails on a wrong version or count, an incomplete row, a
// duplicate identity or a duplicate command path.
[[nodiscard]] std::expected<FrozenCLINameTable, errors::Error> LoadFrozenCLINameMappings(
    const FrozenCLINameManifest& manifest);

// The embedded table, validated on first use; a defective manifest stops the
// program.
[[nodiscard]] const FrozenCLINameTable& FrozenCLINames();
// The row for a domain key and RPC name; nullptr when not frozen.
[[nodiscard]] const FrozenCLINameMapping* LookupFrozenCLIName(std::string_view domainName,
                                                              std::string_view rpcName);

}  // namespace sellbox::mcp2cli
