// Shared fixtures of the tests that need a catalog; not part of the library.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ir/model.hpp"

namespace sellbox::ir::testing {

inline FlagHint flagHint(std::string property, std::string shorthand, std::string alias = "", std::string def = "") {
  FlagHint hint;
  hint.PropertyName = std::move(property);
  hint.Shorthand = std::move(shorthand);
  hint.Alias = std::move(alias);
  hint.Default = std::move(def);
  return hint;
}

// A tool of `group` with an object input schema whose properties have the
// given types.
inline Tool objectTool(std::string group, std::string cliName, std::string rpcName,
                       std::vector<std::pair<std::string, std::string>> properties = {}) {
  Tool tool;
  tool.CLIName = std::move(cliName);
  tool.RPCName = std::move(rpcName);
  tool.Group = std::move(group);
  Schema schema;
  schema.Type = "object";
  for (auto& [name, type] : properties) schema.Properties[name].Type = std::move(type);
  tool.InputSchema = std::move(schema);
  return tool;
}

// The product `id` under the command word `command`, holding `tools`.
inline Product product(std::string id, std::string command, std::vector<Tool> tools) {
  Product p;
  p.ID = std::move(id);
  p.Command = std::move(command);
  p.Tools = std::move(tools);
  return p;
}

// A catalog of the one product `ulvo` (domain `domainName`) with `tools`.
inline Catalog ulvoCatalog(std::vector<Tool> tools, std::string domainName = "") {
  Product ulvo = product("ulvo", "ulvo", std::move(tools));
  ulvo.DomainName = std::move(domainName);
  Catalog catalog;
  catalog.Products.push_back(std::move(ulvo));
  return catalog;
}

// The catalog of `ulvo` with read-only tools named "group.cli-name" (RPC
// name "group_cli-name"), each taking any object.
inline Catalog ulvoReadOnlyCatalog(std::initializer_list<std::string_view> paths, std::string domainName = "") {
  std::vector<Tool> tools;
  for (std::string_view path : paths) {
    const auto dot = path.find('.');
    std::string group(path.substr(0, dot)), cliName(path.substr(dot + 1));
    Tool tool = objectTool(group, cliName, group + "_" + cliName);
    tool.MutatingOverride = false;
    tools.push_back(std::move(tool));
  }
  return ulvoCatalog(std::move(tools), std::move(domainName));
}

}  // namespace sellbox::ir::testing
