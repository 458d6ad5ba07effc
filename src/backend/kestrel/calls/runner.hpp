// The kestrel runner: sends the tool calls of a discovered catalog through
// the desktop gateway's proxy endpoint. One runner serves every concurrent
// call of a process; discovery hands it the fallback catalogs that its seed
// route resolves commands against.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auth.hpp"
#include "backend/kestrel/shared/scope.hpp"
#include "executor/runner.hpp"
#include "ir/model.hpp"
#include "transport/http.hpp"

namespace sellbox::backend::kestrel {

inline constexpr std::string_view kSourceLive = "live";
inline constexpr std::string_view kSourceLastGood = "last_good";
inline constexpr std::string_view kSourceSeedExact = "seed_exact";

class Runner;
using RunnerOption = std::function<void(Runner&)>;

// Version and commit, each trimmed.
[[nodiscard]] RunnerOption WithBuildInfo(std::string version, std::string commit);
[[nodiscard]] RunnerOption WithInvocationScope(ActiveProfileContext active, ScopeSpec scope,
                                               std::shared_ptr<InvocationGuard> guard);
// The client the calls go through (the backend shares its own); without one
// the runner makes a libcurl client on first use.
[[nodiscard]] RunnerOption WithHTTPClient(std::shared_ptr<transport::HTTPClient> client);
// The pause before a read-only call's second attempt (one second); tests
// shorten it.
[[nodiscard]] RunnerOption WithAttemptPause(std::chrono::milliseconds pause);

struct StaleSeedCall;

class Runner : public executor::Runner,
               public executor::CatalogCommandResolver,
               public executor::CatalogCommandProvenanceResolver {
 public:
  // Guard, deprecated-tool policy, message window, dry run, seed probe,
  // credentials, then up to two attempts over the gateway addresses (one for
  // a mutating call, which also moves on only from an unreachable address).
  // A remote write (executor::IsRemoteWrite) is refused here, an internal
  // error with nothing sent: it leaves only through RunWrite.
  [[nodiscard]] executor::RunResult Run(const ctx::Context& context, executor::Invocation invocation) override;
  // The same for a write, sending the bytes `ticket` was claimed for: a
  // ticket of another tool or other arguments is refused, nothing sent.
  [[nodiscard]] executor::RunResult RunWrite(const ctx::Context& context, executor::Invocation invocation,
                                             writeclaim::SentUnderClaim ticket) override;
  // The gateway addresses, the account this computer acts for where it names
  // one, and the arguments runOnceWithSeedRoute posts.
  [[nodiscard]] executor::Request RequestOf(const ctx::Context& context,
                                            const executor::Invocation& invocation) const override;

  // One exchange with one gateway address. `routeSet` is seedRouteSetIdentity
  // for a seed-route invocation, else empty. A write is sent only with the
  // ticket of its claimed request (its bytes); without one it is refused.
  [[nodiscard]] executor::RunResult runOnceWithSeedRoute(const ctx::Context& context, const std::string& baseURL,
                                                         const std::string& routeSet,
                                                         const executor::Invocation& invocation,
                                                         const writeclaim::SentUnderClaim* ticket = nullptr);

  // Catalog lookups for a command path the loaded catalog lacks: the given
  // catalog, then the last good one (a unique match only), then the seed.
  [[nodiscard]] std::optional<executor::CatalogCommandResolution> ResolveCatalogCommandWithProvenance(
      const ir::Catalog& catalog, std::string_view path) const override;
  // The same, recording the source ("seed" as "seed_exact") of the requested
  // and the resolved path.
  [[nodiscard]] std::optional<executor::CatalogCommandMatch> ResolveCatalogCommand(
      const ir::Catalog& catalog, std::string_view path) const override;
  // Hands the catalog to the invocation guard when it binds catalogs.
  [[nodiscard]] std::expected<void, errors::Error> BindCatalog(const ir::Catalog& catalog) const;

  void recordCatalogSource(std::string_view requestedPath, std::string_view resolvedPath,
                           std::string_view source) const;
  // The source recorded for the invocation's command path, else the
  // process's current source, else "live".
  [[nodiscard]] std::string catalogSourceForInvocation(const executor::Invocation& invocation) const;

  // The gateway proxy addresses, normalised, joined with 0x1F: a command
  // found stale through one set of addresses is not stale for another.
  [[nodiscard]] std::string seedRouteSetIdentity() const;
  struct SeedProbe {
    std::function<void()> complete;  // empty when this call does not probe
    bool stale = false;
  };
  // Registers this call as the probe of its seed command, or waits for the
  // probe in flight; fails only when the context ends while waiting.
  [[nodiscard]] std::expected<SeedProbe, errors::Error> beginSeedProbe(const ctx::Context& context,
                                                                       const std::string& routeSet,
                                                                       const executor::Invocation& invocation);
  void markStaleSeedCommand(const std::string& routeSet, const executor::Invocation& invocation);

  // Fallback state, reset by every discovery in this order.
  void setCatalogFallback(ir::Catalog lastGood, bool allowSeed);
  // The same with a last good catalog made when first read: only a command
  // the catalog lacks reads it.
  void setCatalogFallback(std::function<ir::Catalog()> lastGood, bool allowSeed);
  void setSeedFallback(ir::Catalog scopedSeed, bool allowSeed, bool allowGlobalSeed);
  // "live", "last_good" or "seed_exact"; anything else counts as "live".
  void setCurrentCatalogSource(std::string_view source);

  [[nodiscard]] std::string currentCatalogSource() const;
  [[nodiscard]] const std::vector<std::string>& gatewayURLs() const { return gatewayURLs_; }
  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const std::string& commit() const { return commit_; }
  [[nodiscard]] std::shared_ptr<InvocationGuard> guard() const { return guard_; }
  [[nodiscard]] const ScopeSpec& scope() const { return scope_; }

  struct FallbackState {
    ir::Catalog LastGood;
    bool AllowSeed = false;
    ir::Catalog ScopedSeed;
    bool AllowGlobalSeed = false;
    std::string CurrentSource;
  };
  [[nodiscard]] FallbackState fallbackState() const;

 private:
  friend std::shared_ptr<Runner> newRunnerWithURLs(std::vector<std::string>, std::shared_ptr<auth::AuthSource>,
                                                   std::chrono::milliseconds, const std::vector<RunnerOption>&);
  friend RunnerOption WithBuildInfo(std::string, std::string);
  friend RunnerOption WithInvocationScope(ActiveProfileContext, ScopeSpec, std::shared_ptr<InvocationGuard>);
  friend RunnerOption WithHTTPClient(std::shared_ptr<transport::HTTPClient>);
  friend RunnerOption WithAttemptPause(std::chrono::milliseconds);
  Runner() = default;
  [[nodiscard]] transport::HTTPClient& httpClient();
  [[nodiscard]] executor::RunResult runCall(const ctx::Context& context, executor::Invocation invocation,
                                            const writeclaim::SentUnderClaim* ticket);

  std::string gatewayURL_;
  std::vector<std::string> gatewayURLs_;
  std::shared_ptr<auth::AuthSource> auth_;
  std::shared_ptr<transport::HTTPClient> client_;
  std::once_flag clientOnce_;
  std::chrono::milliseconds timeout_{60000};
  std::chrono::milliseconds attemptPause_{1000};
  std::string version_;
  std::string commit_;
  ActiveProfileContext activeProfile_;
  ScopeSpec scope_;
  std::shared_ptr<InvocationGuard> guard_;

  [[nodiscard]] ir::Catalog lastGood() const;

  mutable std::shared_mutex catalogMu_;
  mutable ir::Catalog lastGood_;
  mutable std::function<ir::Catalog()> lastGoodLoad_;  // set while lastGood_ is still to be made
  mutable std::uint64_t lastGoodGeneration_ = 0;
  bool allowSeed_ = false;
  std::string currentSource_;
  mutable std::map<std::string, std::string> catalogSources_;
  ir::Catalog scopedSeed_;
  bool allowGlobalSeed_ = false;

  // Never held together with catalogMu_, nor while waiting.
  std::mutex staleSeedMu_;
  std::set<std::string> staleSeedTools_;
  std::map<std::string, std::shared_ptr<StaleSeedCall>> staleSeedCalls_;
};

// A timeout of zero or less means 60 seconds; it bounds every request. An
// empty address list takes the resolved gateway candidates.
[[nodiscard]] std::shared_ptr<Runner> newRunnerWithURLs(std::vector<std::string> urls,
                                                        std::shared_ptr<auth::AuthSource> auth,
                                                        std::chrono::milliseconds timeout,
                                                        const std::vector<RunnerOption>& options);

}  // namespace sellbox::backend::kestrel
