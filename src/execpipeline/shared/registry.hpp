// The flow and hook registries, keyed by the command path of a catalog tool
// ("ulvo.product.publish-from-json"). Each road registers its flows into one;
// the process's registry (default_registry.hpp) is filled on first use and
// afterwards only read, without locks.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "execpipeline/shared/flow.hpp"
#include "execpipeline/shared/hooks.hpp"
#include "ir/model.hpp"

namespace sellbox::execpipeline {

class Registry {
 public:
  // Registers one record under every key in `keys`. Fails, registering
  // nothing, when `keys` is empty, a key is blank or already taken.
  [[nodiscard]] std::expected<void, errors::Error> RegisterFlow(const std::vector<std::string>& keys, CommandFlow flow);
  [[nodiscard]] std::expected<void, errors::Error> RegisterHooks(const std::vector<std::string>& keys, ToolHooks hooks);

  // The record for the tool's command path, or nullptr. Tried in order:
  // command.group.cli-name (with a group), command.cli-name, then both again
  // with productIDPrefix in place of the command when that differs.
  [[nodiscard]] const CommandFlow* LookupFlow(const ir::Product& product, const ir::Tool& tool) const;
  [[nodiscard]] const ToolHooks* Lookup(const ir::Product& product, const ir::Tool& tool) const;

 private:
  std::map<std::string, std::shared_ptr<const CommandFlow>, std::less<>> flows_;
  std::map<std::string, std::shared_ptr<const ToolHooks>, std::less<>> hooks_;
};

// The fallback key root of a product: its trimmed ID after the last "__",
// then after the last "-" of that ("a__b-c" gives "c", "a__b" gives "b",
// "d" gives "d"); "" for a blank ID.
[[nodiscard]] std::string productIDPrefix(const ir::Product& product);

// The keys tried for a tool, in lookup order.
[[nodiscard]] std::vector<std::string> LookupKeys(const ir::Product& product, const ir::Tool& tool);

}  // namespace sellbox::execpipeline
