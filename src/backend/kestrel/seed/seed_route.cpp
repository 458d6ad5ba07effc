#include "backend/kestrel/seed/seed_route.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "backend/kestrel/reasons.hpp"
#include "transport/gateway_address.hpp"
#include "backend/kestrel/calls/runner.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::backend::kestrel {

// One probe of a seed command in flight; `done` is set once, with `stale`
// set just before it.
struct staleSeedCall {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool stale = false;
};

namespace {


bool matchesPath(const ir::Product& product, const ir::Tool& tool, std::string_view path) {
  if (ir::ToolPath(product, tool) == path) return true;
  for (const std::string& alias : ir::CommandAliases(product, tool)) {
    if (alias == path) return true;
  }
  return false;
}

}  // namespace

std::string seedCommandIdentity(std::string_view routeSet, const executor::Invocation& invocation) {
  const ir::Product& product = invocation.Product;
  std::string domain;
  for (const std::string* candidate : {&product.ServiceName, &product.DomainName, &product.ServerKey}) {
    domain = std::string(strutil::TrimSpace(*candidate));
    if (!domain.empty()) break;
  }
  const std::vector<std::string> parts{std::string(strutil::TrimSpace(routeSet)),
                                       std::string(strutil::TrimSpace(invocation.Catalog.Revision)),
                                       std::string(strutil::TrimSpace(executor::CommandPath(product, invocation.Tool))),
                                       std::string(strutil::TrimSpace(invocation.Tool.RPCName)),
                                       domain,
                                       std::string(strutil::TrimSpace(invocation.Tool.ActionVersion))};
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty()) return "";
  }
  return strutil::Join(parts, std::string_view("\0", 1));
}

bool isSeedExactInvocation(const executor::Invocation& invocation) {
  return strutil::TrimSpace(invocation.Catalog.Source) == "seed_exact" &&
         !strutil::TrimSpace(invocation.Catalog.Revision).empty();
}

errors::Error seedCommandStaleError(std::string_view serverCode) {
  errors::Options options{
      errors::WithReason(reasons::kMcpResourceNotFound), errors::WithSubreason("seed_command_stale"),
      errors::WithOperation("tools/call"), errors::WithRetryable(false),
      errors::WithHint("Refresh the live command catalog and use a currently registered canonical command. This "
                       "process will not call the same stale seed command again.")};
  if (const std::string code = std::string(strutil::TrimSpace(serverCode)); !code.empty()) {
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = code;
    options.push_back(errors::WithServerDiag(diag));
  }
  return errors::NewAPI("Embedded seed command is no longer registered by the Tarvo Desktop gateway", options);
}

bool managerUnknownToolError(const nlohmann::ordered_json& errorValue, std::string_view rpcName) {
  const std::string name = std::string(strutil::TrimSpace(rpcName));
  if (name.empty() || !errorValue.is_string()) return false;
  const std::string& text = errorValue.get_ref<const std::string&>();
  const std::string prefix = "[MCPManager] Tool '" + name + "' not found in discovered tool routes after refresh (";
  constexpr std::string_view kSuffix = " routes registered)";
  if (text.size() <= prefix.size() + kSuffix.size() || !strutil::StartsWith(text, prefix) ||
      std::string_view(text).substr(text.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view count = std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - kSuffix.size());
  for (char c : count) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool managerUnknownToolResponse(std::string_view body, std::string_view rpcName) {
  auto doc = jsonstrict::Decode(body);
  if (!doc || !doc->is_object() || !doc->contains("success") || !doc->contains("error")) return false;
  const auto& success = (*doc)["success"];
  if (success.is_boolean() && success.get<bool>()) return false;
  return managerUnknownToolError((*doc)["error"], rpcName);
}

bool mcpUnknownToolResult(const nlohmann::ordered_json& data, std::string_view rpcName) {
  const std::string name = std::string(strutil::TrimSpace(rpcName));
  if (name.empty() || !data.is_object()) return false;
  if (auto it = data.find("result"); it != data.end() && mcpUnknownToolResult(*it, name)) return true;
  auto isError = data.find("isError");
  if (isError == data.end() || !isError->is_boolean() || !isError->get<bool>()) return false;
  auto content = data.find("content");
  if (content == data.end() || !content->is_array() || content->size() != 1) return false;
  const auto& item = content->front();
  if (!item.is_object()) return false;
  auto type = item.find("type");
  auto text = item.find("text");
  return type != item.end() && *type == "text" && text != item.end() && text->is_string() &&
         text->get_ref<const std::string&>() == "Unknown tool: " + name;
}

std::optional<executor::CatalogCommandMatch> resolveExactCommand(const std::vector<ir::Product>& products,
                                                                 std::string_view path) {
  const std::string wanted = std::string(strutil::TrimSpace(path));
  for (const auto& product : products) {
    for (const auto& tool : product.Tools) {
      if (matchesPath(product, tool, wanted)) {
        return executor::CatalogCommandMatch{product, tool, ir::ToolPath(product, tool)};
      }
    }
  }
  return std::nullopt;
}

std::optional<executor::CatalogCommandMatch> resolveUniqueExactCommand(const std::vector<ir::Product>& products,
                                                                       std::string_view path) {
  const std::string wanted = std::string(strutil::TrimSpace(path));
  std::optional<executor::CatalogCommandMatch> found;
  for (const auto& product : products) {
    for (const auto& tool : product.Tools) {
      if (!matchesPath(product, tool, wanted)) continue;
      if (found) return std::nullopt;
      found = executor::CatalogCommandMatch{product, tool, ir::ToolPath(product, tool)};
    }
  }
  return found;
}

std::optional<executor::CatalogCommandResolution> Runner::ResolveCatalogCommandWithProvenance(
    const ir::Catalog& catalog, std::string_view path) const {
  if (auto match = resolveExactCommand(catalog.Products, path)) {
    std::string source = std::string(strutil::TrimSpace(catalog.CatalogSource));
    if (source.empty()) source = std::string(kSourceLive);
    return executor::CatalogCommandResolution{
        match->Product, match->Tool, match->Path,
        executor::CatalogProvenance{source, std::string(strutil::TrimSpace(catalog.CatalogRevision)), std::string(strutil::TrimSpace(catalog.CatalogStatus)),
                                    catalog.CatalogFresh}};
  }
  ir::Catalog lastGood = this->lastGood();
  ir::Catalog scopedSeed;
  bool allowSeed = false;
  bool allowGlobalSeed = false;
  {
    std::shared_lock lock(catalogMu_);
    scopedSeed = scopedSeed_;
    allowSeed = allowSeed_;
    allowGlobalSeed = allowGlobalSeed_;
  }
  if (auto match = resolveUniqueExactCommand(lastGood.Products, path)) {
    return executor::CatalogCommandResolution{
        match->Product, match->Tool, match->Path,
        executor::CatalogProvenance{std::string(kSourceLastGood), std::string(strutil::TrimSpace(lastGood.CatalogRevision)), "fallback",
                                    lastGood.CatalogFresh}};
  }
  if (!allowSeed) return std::nullopt;
  const ir::Catalog* seedPtr = &scopedSeed;
  if (scopedSeed.Products.empty() && allowGlobalSeed) {
    const auto& embedded = sharedEmbeddedSeedCatalog();
    if (!embedded) return std::nullopt;
    seedPtr = &*embedded;
  }
  const ir::Catalog& seed = *seedPtr;
  if (seed.Products.empty()) return std::nullopt;
  auto command = resolveSeedCommand(seed, path);
  if (!command) return std::nullopt;
  return executor::CatalogCommandResolution{
      std::move(command->Product), std::move(command->Tool), std::move(command->Path),
      executor::CatalogProvenance{"seed", std::string(strutil::TrimSpace(seed.CatalogRevision)), "fallback", false}};
}

std::optional<executor::CatalogCommandMatch> Runner::ResolveCatalogCommand(const ir::Catalog& catalog,
                                                                           std::string_view path) const {
  auto resolution = ResolveCatalogCommandWithProvenance(catalog, path);
  if (!resolution) return std::nullopt;
  std::string source = resolution->Catalog.Source;
  if (source == "seed") source = std::string(kSourceSeedExact);
  recordCatalogSource(path, resolution->Path, source);
  return executor::CatalogCommandMatch{std::move(resolution->Product), std::move(resolution->Tool),
                                       std::move(resolution->Path)};
}

std::expected<void, errors::Error> Runner::BindCatalog(const ir::Catalog& catalog) const {
  if (auto* binder = dynamic_cast<CatalogBindingGuard*>(guard_.get())) return binder->BindCatalog(catalog);
  return {};
}

void Runner::recordCatalogSource(std::string_view requestedPath, std::string_view resolvedPath,
                                 std::string_view source) const {
  std::unique_lock lock(catalogMu_);
  const std::string value = std::string(strutil::TrimSpace(source));
  catalogSources_[std::string(strutil::TrimSpace(requestedPath))] = value;
  catalogSources_[std::string(strutil::TrimSpace(resolvedPath))] = value;
}

std::string Runner::catalogSourceForInvocation(const executor::Invocation& invocation) const {
  const std::string path = executor::CommandPath(invocation.Product, invocation.Tool);
  std::shared_lock lock(catalogMu_);
  if (auto it = catalogSources_.find(path); it != catalogSources_.end()) return it->second;
  if (!currentSource_.empty()) return currentSource_;
  return std::string(kSourceLive);
}

std::string Runner::seedRouteSetIdentity() const {
  std::vector<std::string> urls = gatewayURLs_;
  if (urls.empty() && !strutil::TrimSpace(gatewayURL_).empty()) urls.push_back(gatewayURL_);
  std::vector<std::string> entries;
  for (const std::string& url : urls) {
    std::string normalized = transport::gateway::normalizeGatewayURL(url);
    if (normalized.empty()) continue;
    entries.push_back(normalized + "/mcp/proxy");
  }
  return strutil::Join(entries, "\x1f");
}

std::expected<Runner::SeedProbe, errors::Error> Runner::beginSeedProbe(const ctx::Context& context,
                                                                       const std::string& routeSet,
                                                                       const executor::Invocation& invocation) {
  const std::string identity = seedCommandIdentity(routeSet, invocation);
  if (identity.empty()) return SeedProbe{};
  std::shared_ptr<staleSeedCall> inFlight;
  {
    std::lock_guard lock(staleSeedMu_);
    if (staleSeedTools_.contains(identity)) return SeedProbe{{}, true};
    auto it = staleSeedCalls_.find(identity);
    if (it == staleSeedCalls_.end()) {
      auto call = std::make_shared<staleSeedCall>();
      staleSeedCalls_.emplace(identity, call);
      return SeedProbe{[this, identity, call] {
                         bool stale = false;
                         {
                           std::lock_guard guard(staleSeedMu_);
                           stale = staleSeedTools_.contains(identity);
                           staleSeedCalls_.erase(identity);
                         }
                         {
                           std::lock_guard guard(call->mu);
                           call->stale = stale;
                           call->done = true;
                         }
                         call->cv.notify_all();
                       },
                       false};
    }
    inFlight = it->second;
  }
  std::unique_lock wait(inFlight->mu);
  if (!inFlight->cv.wait(wait, context.StopToken(), [&] { return inFlight->done; })) {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  }
  return SeedProbe{{}, inFlight->stale};
}

void Runner::markStaleSeedCommand(const std::string& routeSet, const executor::Invocation& invocation) {
  const std::string identity = seedCommandIdentity(routeSet, invocation);
  if (identity.empty()) return;
  std::lock_guard lock(staleSeedMu_);
  staleSeedTools_.insert(identity);
}

}  // namespace sellbox::backend::kestrel
