// The kestrel gateway backend: lists the tools of the desktop app's local
// gateway, composes them into the catalog, and degrades in a fixed order
// when the gateway is down or still loading: a live listing from one of the
// gateway addresses (two passes at most, one second apart), else the last
// good snapshot in the catalog cache, else the seed built into the program.
// A backend bound to an account scope checks every catalog against it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/auth.hpp"
#include "backend/backend.hpp"
#include "backend/kestrel/calls/runner.hpp"
#include "backend/kestrel/shared/scope.hpp"
#include "cache/store.hpp"
#include "mcp2cli/filters.hpp"
#include "transport/http.hpp"

namespace sellbox::backend::kestrel {

inline constexpr std::string_view kDefaultCacheKey = "kestrel_tools_snapshot";
inline constexpr std::size_t kMaxListingBytes = 32 * 1024 * 1024;

// The byte cache the snapshot lives in; an absent key is an error. Discovery
// reads it from a second thread while the gateway is asked, so `Get` must be
// safe beside the caller's own `Get` (`Set` comes only after both).
class CatalogCache {
 public:
  virtual ~CatalogCache() = default;
  [[nodiscard]] virtual std::expected<cache::Entry, errors::Error> Get(std::string_view key) const = 0;
  [[nodiscard]] virtual std::expected<void, errors::Error> Set(std::string_view key, std::string_view data) const = 0;
};

// The catalog cache store as a CatalogCache.
[[nodiscard]] std::shared_ptr<CatalogCache> StoreCatalogCache(cache::Store store);

struct KestrelConfig {
  std::string URL;
  std::shared_ptr<auth::AuthSource> Auth;
  std::chrono::milliseconds Timeout{0};
  std::shared_ptr<transport::HTTPClient> Client;
  std::shared_ptr<CatalogCache> Cache;
  // Where compiled listings are kept (see compiled.hpp); none: every listing
  // is composed.
  std::shared_ptr<CatalogCache> Compiled;
  // What the caller works out from every live catalog it loads (the
  // revision after its own compatibility fixes, say), as text; with a
  // compiled cache it is worked out once per listing and kept beside the
  // compiled catalog. Absent: nothing is.
  std::function<std::string(const ir::Catalog&)> Derive;
  std::string Version;
  std::string Commit;
  std::shared_ptr<CatalogAdapter> Adapter;
  ScopeSpec Scope;
  ActiveProfileContext ActiveProfile;
  std::shared_ptr<InvocationGuard> Guard;
};

// What one listing request left for telemetry.
struct ListingStats {
  std::string URL;
  std::int64_t RawToolCount = 0;
  std::int64_t ReportedTotal = 0;
  mcp2cli::ComposeStats Compose;
};

struct CacheInspection {
  bool Configured = false;
  bool Hit = false;
  std::int64_t ProductCount = 0;
  std::int64_t ToolCount = 0;
  std::string ErrorCode;  // "not_configured", "miss", "decode_error", "scope_mismatch", "empty" or ""
};

class Backend final : public backend::Backend {
 public:
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> Discover(const ctx::Context& context) override;
  // Gateway reachability (GET /health, 5 s for the whole check), then the
  // credentials' Verify.
  [[nodiscard]] std::expected<void, errors::Error> HealthCheck(const ctx::Context& context) override;
  [[nodiscard]] std::string Name() const override { return std::string(kKestrelGateway); }
  [[nodiscard]] std::shared_ptr<executor::Runner> Runner() const override { return runner_; }
  [[nodiscard]] std::shared_ptr<kestrel::Runner> KestrelRunner() const { return runner_; }
  // The Derive text of the catalog the last Discover returned, when that was
  // the live listing as compiled; "" otherwise.
  [[nodiscard]] const std::string& LiveDerived() const { return liveDerived_; }

  [[nodiscard]] const std::vector<std::string>& urls() const { return urls_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
  [[nodiscard]] const std::string& scopeFingerprint() const { return scopeFingerprint_; }
  [[nodiscard]] bool scoped() const;

  // Snapshot cache.
  [[nodiscard]] std::string cacheNamespace() const;
  // `listingDigest`, when known, names the listing the catalog was composed
  // from: a snapshot already holding that listing's catalog, written within
  // the hour, is left as it is.
  [[nodiscard]] bool persistToolsSnapshot(const ir::Catalog& catalog, std::string_view listingDigest = {}) const;
  [[nodiscard]] std::expected<std::string, errors::Error> encodeCatalogSnapshot(const ir::Catalog& catalog) const;
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> decodeCatalogSnapshot(std::string_view bytes) const;
  // The snapshot decoded and repaired, with the revision of the repaired
  // catalog; kept compiled, since it is read back on every invocation and
  // rarely changes.
  struct RepairedSnapshot {
    ir::Catalog Catalog;
    std::string Revision;
    std::string Digest;  // compiledListingDigest of the bytes when compiling, else empty
  };
  // `digest`, when known, is compiledListingDigest of `bytes`.
  [[nodiscard]] std::expected<RepairedSnapshot, errors::Error> readRepairedSnapshot(std::string_view bytes,
                                                                                    std::string digest = {}) const;
  [[nodiscard]] std::optional<ir::Catalog> loadFreshCachedCatalog() const;
  // The fresh snapshot as discovery first reads it: decoded only when the
  // note of its last write does not say what it holds; otherwise its bytes
  // are kept, to be decoded should a candidate or a fallback need them.
  struct FreshSnapshot {
    std::optional<ir::Catalog> Catalog;          // decoded, with the last good evidence
    std::shared_ptr<const std::string> Bytes;    // not decoded: the snapshot's bytes,
    std::string Digest;                          // their digest
    std::vector<std::string> ServiceKeys;        // and the service keys the note records
  };
  [[nodiscard]] std::optional<FreshSnapshot> probeFreshCachedCatalog() const;
  // The catalog of a probed snapshot, as loadFreshCachedCatalog returns it.
  [[nodiscard]] std::optional<ir::Catalog> freshCatalog(const FreshSnapshot& fresh) const;
  // A copy holding only what reading the snapshot and the seed needs, for
  // readers that outlive the backend (pending candidates, the runner).
  [[nodiscard]] std::shared_ptr<const Backend> snapshotReader() const;
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> loadCachedCatalog() const;
  [[nodiscard]] CacheInspection inspectCachedCatalog() const;

  // Scope rules.
  [[nodiscard]] std::expected<void, errors::Error> validateScopedCatalog(const ir::Catalog& catalog) const;
  [[nodiscard]] std::expected<void, errors::Error> bindInvocationCatalog(const ir::Catalog& catalog) const;

  struct ConfiguredSeed {
    std::expected<ir::Catalog, errors::Error> Catalog;
    bool Global = false;
  };
  [[nodiscard]] ConfiguredSeed loadConfiguredSeedCatalog() const;

  struct ListingResult {
    ir::Catalog Catalog;
    ListingStats Stats;
    std::string Revision;  // the catalog's revision when already known, else empty
    std::string Digest;    // compiledListingDigest of the listing bytes when compiling, else empty
    std::string Derived;   // the Derive text when compiling, else empty
  };
  // Key of the compiled listing entry, beside the snapshot.
  [[nodiscard]] std::string compiledListingKey() const;
  // Key of the note of which listing the snapshot was last written from.
  [[nodiscard]] std::string snapshotSourceKey() const;
  // The embedded seed listing composed, or loaded compiled when this build
  // compiled it before.
  [[nodiscard]] std::expected<ir::Catalog, errors::Error> compiledSeedCatalog(std::string_view listing) const;
  // One listing request against one base address.
  [[nodiscard]] std::expected<ListingResult, errors::Error> discoverOnce(const ctx::Context& context,
                                                                         const std::string& baseURL) const;

 private:
  friend std::expected<std::unique_ptr<Backend>, errors::Error> New(KestrelConfig config);
  Backend() = default;

  std::string url_;
  std::vector<std::string> urls_;
  std::shared_ptr<auth::AuthSource> auth_;
  std::shared_ptr<transport::HTTPClient> client_;
  std::chrono::milliseconds timeout_{60000};
  std::shared_ptr<kestrel::Runner> runner_;
  std::shared_ptr<CatalogCache> cache_;
  std::shared_ptr<CatalogCache> compiled_;
  std::string buildIdentity_;
  std::function<std::string(const ir::Catalog&)> derive_;
  std::string liveDerived_;
  // The snapshot this invocation read as fresh: its bytes' digest and age.
  struct SnapshotSeen {
    std::string Digest;
    std::chrono::system_clock::time_point SavedAt;
  };
  mutable std::optional<SnapshotSeen> snapshotSeen_;
  [[nodiscard]] std::optional<ir::Catalog> freshFromEntry(const cache::Entry& entry, std::string digest) const;
  // Forgets the snapshot seen last; the cached snapshot's entry while it is
  // fresh (saved within the fresh window).
  [[nodiscard]] std::optional<cache::Entry> freshCacheEntry() const;
  std::string version_;
  std::string commit_;
  std::shared_ptr<CatalogAdapter> adapter_;
  ScopeSpec scope_;
  std::string cacheKey_;
  std::string scopeFingerprint_;
};

// Builds the backend. A gateway address that fails ValidateGatewayURL comes
// from the user's settings: it fails as CheckGatewayURLs does (discovery
// error, reason backend_url_missing). A broken precondition of the caller (no
// credentials, an adapter scope that differs from the configured one, a
// scoped adapter without cache namespace or with an incomplete fingerprint)
// panics: it is a programming error, not a state of the world.
[[nodiscard]] std::expected<std::unique_ptr<Backend>, errors::Error> New(KestrelConfig config);

// 64 lowercase hex digits tying a snapshot to one account scope, or "" when
// the profile and scope do not identify one completely.
[[nodiscard]] std::string catalogScopeFingerprint(const ActiveProfileContext& active, const ScopeSpec& scope);

// At least one tool whose product is not Skip and which is not Hidden.
[[nodiscard]] bool catalogHasUsableTools(const ir::Catalog& catalog);
// Every tool of every product, hidden and skipped ones included.
[[nodiscard]] std::int64_t catalogToolCount(const ir::Catalog& catalog);
// Whether a service key of the fresh cached catalog is missing from the live one.
[[nodiscard]] bool catalogMissingCachedService(const ir::Catalog& live, const ir::Catalog& cached);
// The service keys of the products that show a tool: a "__" key of the
// product's domain, server key or ID, else the first that is not blank.
[[nodiscard]] std::set<std::string> catalogServiceKeys(const ir::Catalog& catalog);

}  // namespace sellbox::backend::kestrel
