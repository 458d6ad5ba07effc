// Internal to the package: the canonical JSON form the manifest digests are
// taken over (the JSON layer's canonical values, written compactly) and
// constant-time comparison.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mcp2cli/shared/raw_tool.hpp"

namespace sellbox::mcpadapter::qmv::canonical {

// A copy with the keys of every object in byte order and every number as a
// double in the JSON layer's ECMAScript canonical form; fails on a number
// that is not finite.
[[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> Value(const nlohmann::ordered_json& value);

// Compact text with "<", ">", "&", U+2028 and U+2029 escaped.
[[nodiscard]] std::string Encode(const nlohmann::ordered_json& value);

struct FrozenEntry {
  std::string DomainName;
  std::string RPCName;
  std::string Command;
  std::string Group;
  std::string CLIName;
};

[[nodiscard]] std::expected<std::string, errors::Error> FrozenEntries(const std::vector<FrozenEntry>& entries);
[[nodiscard]] std::expected<std::string, errors::Error> RawTools(const std::vector<mcp2cli::RawTool>& tools);


}  // namespace sellbox::mcpadapter::qmv::canonical
