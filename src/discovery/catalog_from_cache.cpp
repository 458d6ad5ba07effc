/*
 * Rebuilds a catalog from the store in two stages: the typed snapshots first, then the plain
 * entries if the typed registry cannot be used. In both, the decoder turns the registry text into
 * keys and a build function, the tools are collected by key, and the build joins them. A server
 * whose tools are missing or unreadable keeps its place without tools; only an unusable registry
 * is an error.
 */
#include "discovery/catalog_from_cache.hpp"

#include <nlohmann/json.hpp>

#include "discovery/wire.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::discovery {
namespace {

ir::Catalog stampFromCache(ir::Catalog catalog, bool fresh) {
  ir::Catalog stamped = ir::WithCatalogEvidence(std::move(catalog), "fallback", "last_good");
  stamped.CatalogFresh = fresh;
  return stamped;
}

}  // namespace

StoredRegistryDecoder storedServerConfigDecoder() {
  return [](std::string_view json) -> std::expected<StoredServers, errors::Error> {
    auto configs = discovery::DecodeServerConfigs(json);
    if (!configs) return std::unexpected(configs.error());
    StoredServers servers;
    servers.keys.reserve(configs->size());
    for (const auto& config : *configs) servers.keys.push_back(config.Key);
    // The keys are copied before the configurations are moved into the build function, which then
    // owns them and can run after the decoder has returned.
    servers.build = [configs = std::move(*configs)](const ToolsByServerKey& tools) {
      return discovery::BuildCatalog(configs, tools);
    };
    return servers;
  };
}

CacheLoader::CacheLoader(cache::Store store, StoredRegistryDecoder decoder)
    : store_(std::move(store)), decoder_(std::move(decoder)) {}

std::optional<std::vector<ir::Tool>> decodeTypedToolsSnapshotPayload(std::string_view payload) {
  const std::string_view trimmed = strutil::TrimView(payload);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  auto doc = jsonstrict::Decode(trimmed);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<ir::Tool> tools;
  tools.reserve(doc->size());
  for (const auto& item : *doc) {
    ir::Tool tool;
    // One unreadable tool rejects the whole list, so a server never shows part of its tools. An
    // empty array is a valid list of none and, unlike a rejected payload, does not cost the
    // catalog its freshness.
    if (!ir::FromJSON(item, tool)) return std::nullopt;
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::expected<ir::Catalog, errors::Error> CacheLoader::loadTypedSnapshots() const {
  auto registry = store_.LoadRegistrySnapshot();
  if (!registry) return std::unexpected(registry.error());
  auto servers = decoder_(registry->Payload);
  if (!servers) return std::unexpected(errors::Wrapf("parse typed registry snapshot", servers.error()));
  bool fresh = registry->Freshness == cache::kFresh;
  ToolsByServerKey tools;
  for (const std::string& key : servers->keys) {
    auto snapshot = store_.LoadToolsSnapshot(key);
    // Two keys can share one sanitised file name; a snapshot saved for the
    // other key is not this server's.
    if (!snapshot || snapshot->ServerKey != key) {
      fresh = false;
      continue;
    }
    // Stale tools are still used and only clear the flag, which never returns to true within a
    // load.
    if (snapshot->Freshness != cache::kFresh) fresh = false;
    auto decoded = decodeTypedToolsSnapshotPayload(snapshot->Payload);
    if (!decoded) {
      fresh = false;
      continue;
    }
    tools[key] = std::move(*decoded);
  }
  return stampFromCache(servers->build(tools), fresh);
}

std::expected<ir::Catalog, errors::Error> CacheLoader::Load() const {
  // The typed error is dropped here; a load that fails reports the plain entry's error.
  if (auto typed = loadTypedSnapshots()) return typed;
  auto registry = store_.Get("registry");
  if (!registry) return std::unexpected(errors::Wrapf("load registry from cache", registry.error()));
  auto servers = decoder_(registry->Data);
  if (!servers) return std::unexpected(errors::Wrapf("parse registry", servers.error()));
  ToolsByServerKey tools;
  for (const std::string& key : servers->keys) {
    auto entry = store_.Get("tools_" + key);
    if (!entry) continue;
    if (auto decoded = decodeTypedToolsSnapshotPayload(entry->Data)) tools[key] = std::move(*decoded);
  }
  // The age of the plain entries is not examined, so the result is never called fresh.
  return stampFromCache(servers->build(tools), false);
}

}  // namespace sellbox::discovery
