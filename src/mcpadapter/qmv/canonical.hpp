// Internal to the package: the canonical JSON form the manifest digests are
// taken over, SHA-256 helpers and constant-time comparison.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mcp2cli/raw_tool.hpp"

namespace sellbox::mcpadapter::qmv::canonical {

// The shortest decimal that reads back to the same double, laid out by the
// ECMAScript number-to-string rules ("1e+21", "1e-7", "0.000001", "100").
[[nodiscard]] std::string NumberText(double value);

// A copy with the keys of every object in byte order and every number as a
// double written by NumberText; fails on a number that is not finite.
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

[[nodiscard]] std::string SHA256Hex(std::string_view bytes);
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sellbox::mcpadapter::qmv::canonical
