/*
 * Builds a runner from gateway addresses and options, and keeps the catalogs, seed permissions and
 * current source that describe its fallback under one shared mutex. Setters of that state take the
 * mutex exclusively and readers take it shared, while the fields filled by the factory and the
 * options are written without it, before the runner is handed out.
 */
#include "backend/kestrel/runner.hpp"

#include <mutex>

#include "strutil/strutil.hpp"

namespace sellbox::backend::kestrel {

RunnerOption WithBuildInfo(std::string version, std::string commit) {
  return [version = strutil::Trim(version), commit = strutil::Trim(commit)](Runner& runner) {
    runner.version_ = version;
    runner.commit_ = commit;
  };
}

RunnerOption WithInvocationScope(ActiveProfileContext active, ScopeSpec scope, std::shared_ptr<InvocationGuard> guard) {
  return [active = std::move(active), scope = std::move(scope), guard = std::move(guard)](Runner& runner) {
    runner.activeProfile_ = active;
    runner.scope_ = scope;
    runner.guard_ = guard;
  };
}

std::shared_ptr<Runner> newRunnerWithURLs(std::vector<std::string> urls, std::shared_ptr<auth::AuthSource> auth,
                                          std::chrono::milliseconds timeout,
                                          const std::vector<RunnerOption>& options) {
  std::shared_ptr<Runner> runner(new Runner());
  runner->gatewayURLs_ = std::move(urls);
  if (!runner->gatewayURLs_.empty()) runner->gatewayURL_ = runner->gatewayURLs_.front();
  runner->auth_ = std::move(auth);
  // Zero or a negative timeout means the default of 60 seconds.
  runner->timeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(60000);
  // Options run last and in order, so a later one overrides an earlier one that sets the same
  // fields.
  for (const auto& option : options) option(*runner);
  return runner;
}

// Starts a fresh fallback state: it also empties the scoped seed, resets the source to live and
// clears catalogSources_. Call setSeedFallback after it, since the reverse order would lose the
// scoped seed.
void Runner::setCatalogFallback(ir::Catalog lastGood, bool allowSeed) {
  std::unique_lock lock(catalogMu_);
  lastGood_ = std::move(lastGood);
  allowSeed_ = allowSeed;
  allowGlobalSeed_ = allowSeed;
  scopedSeed_ = ir::Catalog{};
  currentSource_ = std::string(kSourceLive);
  catalogSources_.clear();
}

void Runner::setSeedFallback(ir::Catalog scopedSeed, bool allowSeed, bool allowGlobalSeed) {
  std::unique_lock lock(catalogMu_);
  scopedSeed_ = std::move(scopedSeed);
  allowSeed_ = allowSeed;
  allowGlobalSeed_ = allowGlobalSeed;
}

void Runner::setCurrentCatalogSource(std::string_view source) {
  std::unique_lock lock(catalogMu_);
  // An unrecognised name is stored as live rather than rejected.
  const bool known = source == kSourceLive || source == kSourceLastGood || source == kSourceSeedExact;
  currentSource_ = std::string(known ? source : kSourceLive);
}

std::string Runner::currentCatalogSource() const {
  std::shared_lock lock(catalogMu_);
  return currentSource_;
}

// Copies all five values under one lock, so a caller can't see the catalog of one update with the
// permissions of another.
Runner::FallbackState Runner::fallbackState() const {
  std::shared_lock lock(catalogMu_);
  return FallbackState{lastGood_, allowSeed_, scopedSeed_, allowGlobalSeed_, currentSource_};
}

executor::RunResult Runner::Run(const ctx::Context& /*context*/, executor::Invocation invocation) {
  // The proxy call with its attempts, address moves and seed route comes
  // with the call path of this package.
  executor::Result partial;
  partial.Invocation = std::move(invocation);
  return std::unexpected(executor::RunFailure{
      errors::NewInternal("kestrel runner: tool calls are not available in this build"), std::move(partial)});
}

}  // namespace sellbox::backend::kestrel
