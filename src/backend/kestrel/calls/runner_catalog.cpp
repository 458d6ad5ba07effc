// The runner's side of the seed route: which catalog a command path resolves
// in (live, last good, seed) and the probes of seed commands in flight.
#include "backend/kestrel/calls/runner.hpp"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "backend/kestrel/seed/seed.hpp"
#include "backend/kestrel/seed/seed_route.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"
#include "transport/gateway_address.hpp"

namespace sellbox::backend::kestrel {

// One probe of a seed command in flight; `done` is set once, with `stale`
// set just before it.
struct StaleSeedCall {
  // Guards `done` and `stale`. It is separate from the runner's staleSeedMu_, so a waiter blocks
  // on its own call without holding up probes of other commands.
  std::mutex mu;
  // The _any variant offers the wait that also takes a stop token, which beginSeedProbe uses to
  // let a canceled caller leave early.
  std::condition_variable_any cv;
  bool done = false;
  bool stale = false;
};

// Tries the live catalog, then the last good one, then a seed, and returns the first match with
// the provenance of the catalog it came from. A path found in an earlier catalog is never compared
// with a later one. Nothing is recorded here; ResolveCatalogCommand does that.
std::optional<executor::CatalogCommandResolution> Runner::ResolveCatalogCommandWithProvenance(
    const ir::Catalog& catalog, std::string_view path) const {
  if (auto match = resolveExactCommand(catalog.Products, path)) {
    std::string source = std::string(strutil::TrimSpace(catalog.CatalogSource));
    // A live catalog with a blank source still counts as live, so the provenance has a source to
    // record.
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
    // Copied under the shared lock, so the matching below runs without holding it.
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
  // The embedded catalog is used only when the scoped seed has no products at all. A scoped seed
  // that has products but lacks the path ends in nullopt, without a second look in the embedded
  // one.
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

// Resolves as above and also remembers the source, which catalogSourceForInvocation reads later.
// The provenance source "seed" is stored as kSourceSeedExact; other sources are stored as they
// are.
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
  // With no guard, or a guard that does not bind catalogs, the cast gives null and the call
  // succeeds without doing anything.
  if (auto* binder = dynamic_cast<CatalogBindingGuard*>(guard_.get())) return binder->BindCatalog(catalog);
  return {};
}

void Runner::recordCatalogSource(std::string_view requestedPath, std::string_view resolvedPath,
                                 std::string_view source) const {
  std::unique_lock lock(catalogMu_);
  const std::string value = std::string(strutil::TrimSpace(source));
  // Both the requested and the resolved path get the source, so a later lookup finds it under
  // either spelling. A newer resolution overwrites the older entry.
  catalogSources_[std::string(strutil::TrimSpace(requestedPath))] = value;
  catalogSources_[std::string(strutil::TrimSpace(resolvedPath))] = value;
}

std::string Runner::catalogSourceForInvocation(const executor::Invocation& invocation) const {
  const std::string path = executor::CommandPath(invocation.Product, invocation.Tool);
  std::shared_lock lock(catalogMu_);
  // The source recorded for this exact path wins over the runner-wide current source; live is the
  // last resort.
  if (auto it = catalogSources_.find(path); it != catalogSources_.end()) return it->second;
  if (!currentSource_.empty()) return currentSource_;
  return std::string(kSourceLive);
}

std::string Runner::seedRouteSetIdentity() const {
  std::vector<std::string> urls = gatewayURLs_;
  // The single address counts only when the list is empty. Addresses A and B give "A/mcp/proxy",
  // the \x1f separator, then "B/mcp/proxy", so a different set or order of addresses is a
  // different identity.
  if (urls.empty() && !strutil::TrimSpace(gatewayURL_).empty()) urls.push_back(gatewayURL_);
  std::vector<std::string> entries;
  for (const std::string& url : urls) {
    std::string normalized = transport::gateway::normalizeGatewayURL(url);
    if (normalized.empty()) continue;
    entries.push_back(normalized + "/mcp/proxy");
  }
  return strutil::Join(entries, "\x1f");
}

// Lets one caller per seed command probe the gateway while the others wait for its verdict. The
// first caller gets a function that it must run when its exchange ends, because waiters are
// released only by that or by their own cancellation. An empty identity means no seed call:
// nothing to run and not stale.
std::expected<Runner::SeedProbe, errors::Error> Runner::beginSeedProbe(const ctx::Context& context,
                                                                       const std::string& routeSet,
                                                                       const executor::Invocation& invocation) {
  const std::string identity = seedCommandIdentity(routeSet, invocation);
  if (identity.empty()) return SeedProbe{};
  std::shared_ptr<StaleSeedCall> inFlight;
  {
    std::lock_guard lock(staleSeedMu_);
    // The mark and the calls in flight are checked under one lock, so two callers cannot both
    // become the probe.
    if (staleSeedTools_.contains(identity)) return SeedProbe{{}, true};
    auto it = staleSeedCalls_.find(identity);
    if (it == staleSeedCalls_.end()) {
      auto call = std::make_shared<StaleSeedCall>();
      staleSeedCalls_.emplace(identity, call);
      // The function holds a plain pointer to the runner, so the runner must outlive it.
      return SeedProbe{[this, identity, call] {
                         bool stale = false;
                         {
                           // Reading the mark and removing the call happen in one step: a later
                           // caller finds either the mark or a free slot for its own probe. The
                           // verdict is read here, so markStaleSeedCommand has to run before this
                           // function.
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
    // This shared copy keeps the call alive after the probe has erased it from the map.
    inFlight = it->second;
  }
  std::unique_lock wait(inFlight->mu);
  // The wait returns false only if a stop was requested while `done` is still unset; a finished
  // probe wins over a stop.
  if (!inFlight->cv.wait(wait, context.StopToken(), [&] { return inFlight->done; })) {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  }
  // When the probe was not stale, the waiter gets no function to run and does its own exchange.
  return SeedProbe{{}, inFlight->stale};
}

void Runner::markStaleSeedCommand(const std::string& routeSet, const executor::Invocation& invocation) {
  const std::string identity = seedCommandIdentity(routeSet, invocation);
  // Without an identity there is nothing to mark, just as beginSeedProbe has nothing to look up.
  if (identity.empty()) return;
  std::lock_guard lock(staleSeedMu_);
  staleSeedTools_.insert(identity);
}

}  // namespace sellbox::backend::kestrel
