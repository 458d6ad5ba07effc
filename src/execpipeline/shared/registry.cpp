/*
 * Keeps flow and hook records under command-path keys and finds them for a catalog tool.
 * Registration checks the full key list before it changes the table, then lets the keys share one
 * record. A lookup builds its candidate keys from the most specific to the least and returns the
 * first match as a pointer that the registry still owns.
 */
#include "execpipeline/shared/registry.hpp"

#include <fmt/format.h>

#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

// The grouped key goes first, so it wins over a record registered for the bare command name.
void appendKeys(std::vector<std::string>& keys, const std::string& root, const ir::Tool& tool) {
  if (!tool.Group.empty()) keys.push_back(root + "." + tool.Group + "." + tool.CLIName);
  keys.push_back(root + "." + tool.CLIName);
}

template <class Record>
std::expected<void, errors::Error> registerUnder(std::map<std::string, std::shared_ptr<const Record>, std::less<>>& table,
                                                 const std::vector<std::string>& keys, Record record,
                                                 std::string_view kind) {
  if (keys.empty()) return std::unexpected(errors::New(fmt::format("register {}: no key given", kind)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (strutil::TrimView(key).empty()) return std::unexpected(errors::New(fmt::format("register {}: blank key", kind)));
    bool repeated = false;
    // Compares with the earlier keys of the same list, which are not in the table yet; otherwise
    // emplace would silently drop the repeat.
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || keys[j] == key;
    if (repeated || table.contains(key)) {
      return std::unexpected(errors::New(fmt::format("register {}: {} is already registered", kind, strutil::Quote(key))));
    }
  }
  auto shared = std::make_shared<const Record>(std::move(record));
  for (const auto& key : keys) table.emplace(key, shared);
  return {};
}

template <class Record>
const Record* find(const std::map<std::string, std::shared_ptr<const Record>, std::less<>>& table,
                   const ir::Product& product, const ir::Tool& tool) {
  if (table.empty()) return nullptr;
  for (const auto& key : LookupKeys(product, tool)) {
    if (auto it = table.find(key); it != table.end()) return it->second.get();
  }
  return nullptr;
}

}  // namespace

std::string productIDPrefix(const ir::Product& product) {
  std::string_view id = strutil::TrimView(product.ID);
  if (id.empty()) return "";
  auto sep = id.rfind("__");
  if (sep == std::string_view::npos) return std::string(id);
  // An ID that ends in "__" or "-" leaves an empty tail, and LookupKeys then adds no fallback
  // keys.
  std::string_view tail = id.substr(sep + 2);
  if (auto dash = tail.rfind('-'); dash != std::string_view::npos) tail = tail.substr(dash + 1);
  return std::string(tail);
}

std::vector<std::string> LookupKeys(const ir::Product& product, const ir::Tool& tool) {
  std::vector<std::string> keys;
  appendKeys(keys, product.Command, tool);
  // With command ulvo, ID "x__y-shop", group product and name publish, the order is
  // ulvo.product.publish, ulvo.publish, shop.product.publish, shop.publish. A prefix equal to the
  // command would just repeat the first two.
  if (std::string prefix = productIDPrefix(product); !prefix.empty() && prefix != product.Command) {
    appendKeys(keys, prefix, tool);
  }
  return keys;
}

std::expected<void, errors::Error> Registry::RegisterFlow(const std::vector<std::string>& keys, CommandFlow flow) {
  return registerUnder(flows_, keys, std::move(flow), "flow");
}

std::expected<void, errors::Error> Registry::RegisterHooks(const std::vector<std::string>& keys, ToolHooks hooks) {
  return registerUnder(hooks_, keys, std::move(hooks), "hooks");
}

const CommandFlow* Registry::LookupFlow(const ir::Product& product, const ir::Tool& tool) const {
  return find(flows_, product, tool);
}

const ToolHooks* Registry::Lookup(const ir::Product& product, const ir::Tool& tool) const {
  return find(hooks_, product, tool);
}

}  // namespace sellbox::execpipeline
