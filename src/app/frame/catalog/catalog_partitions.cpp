#include "app/frame/catalog/catalog_partitions.hpp"

#include <cstdlib>

#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "auth/token_cache.hpp"
#include "transport/gateway_address.hpp"
#include "keychain/keychain.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

}  // namespace

std::string DynamicCatalogAuthContext::partitionKey() const {
  if (!authenticated) return std::string(kAnonymousPartitionKey);
  std::string key = Trim(provider);
  if (key.empty()) key = kDefaultAuthProvider;
  const std::string id = Trim(tarvoID);
  return key + "/" + (id.empty() ? std::string("authenticated") : id);
}

DynamicCatalogAuthSources defaultDynamicCatalogAuthSources() {
  DynamicCatalogAuthSources sources;
  sources.tarvoID = [] { return auth::resolveTarvoID("", configDirectory()); };
  sources.preferredToken = [](std::string_view flagToken) { return auth::resolvePreferredAuthToken(flagToken); };
  sources.savedToken = [](const std::string& provider,
                          const std::string& tarvoID) -> std::expected<std::string, errors::Error> {
    auto entry = auth::TokenCache(keychain::System()).GetEntry(provider, tarvoID);
    if (!entry) return std::unexpected(entry.error());
    return *entry ? Trim((*entry)->access_token) : std::string();
  };
  return sources;
}

std::expected<config::BackendChoice, errors::Error> resolveBackendChoice(const GlobalFlags* flags) {
  config::BackendResolver resolver;
  resolver.Flag = flags ? flags->Backend : std::string();
  resolver.Env = config::ProcessEnv();
  resolver.ConfigDir = configDirectory(flags);
  return resolver.Resolve();
}

std::string resolveAuthProvider(std::string_view value) {
  std::string provider = Trim(value);
  if (provider.empty()) provider = strutil::EnvTrimmed("SELLBOX_AUTH_PROVIDER");
  if (provider.empty()) provider = kDefaultAuthProvider;
  return provider;
}

std::expected<DynamicCatalogAuthContext, errors::Error> resolveDynamicCatalogAuthContext(
    const GlobalFlags* flags, const DynamicCatalogAuthSources& sources) {
  DynamicCatalogAuthContext context;
  context.provider = resolveAuthProvider({});
  context.tarvoID = sources.tarvoID ? Trim(sources.tarvoID()) : std::string();
  if (flags && sources.preferredToken) context.token = Trim(sources.preferredToken(flags->Token));
  if (context.token.empty() && !context.tarvoID.empty() && sources.savedToken) {
    auto saved = sources.savedToken(context.provider, context.tarvoID);
    if (!saved) return std::unexpected(errors::Wrapf("resolve auth token for dynamic catalog", saved.error()));
    context.token = Trim(*saved);
  }
  context.authenticated = !context.tarvoID.empty() || !context.token.empty();
  context.partition = context.partitionKey();
  return context;
}

DynamicCatalogAuthContext authenticatedDynamicCatalogContext(std::string_view provider, std::string_view tarvoID) {
  DynamicCatalogAuthContext context;
  context.provider = resolveAuthProvider(provider);
  context.tarvoID = Trim(tarvoID);
  context.authenticated = true;
  context.partition = context.partitionKey();
  return context;
}

std::string dynamicCatalogPartition(const GlobalFlags* flags, const DynamicCatalogAuthContext& context) {
  const std::string key = Trim(context.partition);
  if (key.empty()) return {};
  auto choice = resolveBackendChoice(flags);
  const std::string kind = choice ? Trim(choice->Kind) : std::string(config::kChoiceDefault);
  return kind.empty() ? key : kind + "/" + key;
}

std::expected<DynamicCatalogStore, errors::Error> dynamicCatalogStore(const cache::Store* root,
                                                                      const GlobalFlags* flags,
                                                                      const DynamicCatalogAuthSources& sources) {
  auto context = resolveDynamicCatalogAuthContext(flags, sources);
  if (!context) return std::unexpected(context.error());
  if (!context->authenticated) return std::unexpected(newDynamicCatalogAuthRequiredError());
  DynamicCatalogStore out;
  out.context = *context;
  if (!root) return out;
  auto partition = root->WithPartition(dynamicCatalogPartition(flags, *context));
  if (!partition) return std::unexpected(partition.error());
  out.store = std::move(*partition);
  return out;
}

std::expected<void, errors::Error> clearDynamicCatalogPartition(const cache::Store* root,
                                                                const DynamicCatalogAuthContext& context) {
  const std::string key = Trim(context.partition);
  if (!root || key.empty()) return {};
  const std::string names[] = {key, std::string(config::kBackendKestrelGateway) + "/" + key,
                               std::string(config::kBackendRemoteRegistry) + "/" + key};
  for (const std::string& name : names) {
    auto partition = root->WithPartition(Trim(name));
    if (!partition) return std::unexpected(partition.error());
    if (auto removed = partition->Clean(); !removed) return removed;
  }
  return {};
}

cache::Store dynamicCatalogCacheStore(const std::string& configDir) { return cache::Store(configDir + "/cache"); }

std::expected<std::optional<cache::Store>, errors::Error> cachePartitionStore(
    const cache::Store* root, const GlobalFlags* flags, const DynamicCatalogAuthSources& sources) {
  if (!root) return std::optional<cache::Store>();
  auto context = resolveDynamicCatalogAuthContext(flags, sources);
  if (!context) return std::unexpected(context.error());
  if (Trim(context->partition).empty()) return std::optional<cache::Store>(*root);
  auto partition = root->WithPartition(dynamicCatalogPartition(flags, *context));
  if (!partition) return std::unexpected(partition.error());
  return std::optional<cache::Store>(std::move(*partition));
}

std::string kestrelGatewayPartitionAddress() {
  // The partition follows the environment's gateway, not whichever address
  // later answers, so every invocation against one gateway shares it.
  const std::vector<std::string> urls = transport::gateway::ResolveURLs();
  if (urls.empty() || urls.front().empty()) return std::string(kDefaultKestrelGatewayAddress);
  // The name becomes a directory and shows in cache listings: credentials
  // in the address stay out of it (they do not change the gateway anyway).
  return strutil::URLWithoutUserinfo(urls.front());
}

std::string kestrelGatewayCatalogPartition(std::string_view address) {
  return std::string(kKestrelGatewayPartitionPrefix) + std::string(address);
}

std::expected<cache::Store, errors::Error> kestrelGatewayCatalogStore(const cache::Store& root) {
  return root.WithPartition(kestrelGatewayCatalogPartition(kestrelGatewayPartitionAddress()));
}

}  // namespace sellbox::app
