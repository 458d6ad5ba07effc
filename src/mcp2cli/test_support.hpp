// Shared fixtures of the mcp2cli tests; not part of the library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ir/model.hpp"

namespace sellbox::mcp2cli::testing {

// Malformed text throws, so a broken fixture fails its test at once; ordered_json keeps the keys
// in the order written.
inline nlohmann::ordered_json J(const char* text) { return nlohmann::ordered_json::parse(text); }

inline ir::Tool tool(std::string rpc, std::string cli, std::string group = "qk") {
  ir::Tool t;
  t.RPCName = std::move(rpc);
  t.CLIName = std::move(cli);
  t.Group = std::move(group);
  return t;
}

inline ir::Product product(std::string domain, std::vector<ir::Tool> tools) {
  ir::Product p;
  // Copied before the next line moves domain away; in the other order the ID would be unspecified.
  p.ID = domain;
  p.DomainName = std::move(domain);
  p.Command = "ulvo";
  p.Tools = std::move(tools);
  return p;
}

}  // namespace sellbox::mcp2cli::testing
