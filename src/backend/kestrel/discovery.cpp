// Discovery through the local gateway: lists its tools at each address, composes them into the catalog, and
// falls back to the saved snapshot, then the built-in seed. Up to two passes over the addresses; a pass where
// every address refused ends them at once. Candidates are read lazily, and a compiled copy of the same listing
// from the same build stands in for decoding and composing again.
#include "backend/kestrel/discovery.hpp"

#include <condition_variable>
#include <future>

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>

#include "errors/display.hpp"
#include "backend/kestrel/shared/reasons.hpp"
#include "transport/gateway_address.hpp"
#include "backend/kestrel/calls/call_errors.hpp"
#include "backend/kestrel/compiled.hpp"
#include "backend/kestrel/metrics.hpp"
#include "backend/kestrel/calls/retry.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "errors/panic.hpp"
#include "ir/revision.hpp"
#include "jsonstrict/json.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::backend::kestrel {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{60000};
constexpr std::chrono::milliseconds kPassDelay{1000};
constexpr std::chrono::milliseconds kHealthDeadline{5000};
constexpr int kMaxPasses = 2;

// Redacted before it is cut, so that no secret is quoted in part.
std::string cutBody(std::string_view body) { return errors::QuoteUpstream(body, 200); }

std::string valueText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return jsonstrict::Encode(value);
}

errors::Error contextError(const ctx::Context& context) {
  (void)context;
  return errors::WithCondition("context canceled", errors::Condition::Canceled);
}

// Waits for `delay` unless the context is stopped first; false when stopped.
bool sleepWithContext(const ctx::Context& context, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = context.StopToken();
  return !cv.wait_for(lock, token, delay, [] { return false; }) && !token.stop_requested();
}

errors::Error emptyLiveCatalogError(std::int64_t rawTools, const ir::Catalog& catalog) {
  std::int64_t visible = 0;
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    for (const auto& tool : product.Tools) visible += tool.Hidden ? 0 : 1;
  }
  return errors::NewDiscovery(
      fmt::format("kestrel discover: gateway returned no usable dynamic tools (raw_tools={}, products={}, "
                  "visible_tools={})",
                  rawTools, catalog.Products.size(), visible),
      {errors::WithReason(reasons::kEmptyToolCatalog),
       errors::WithHint("Retry after Tarvo Desktop finishes loading tools, or use the cached/seed catalog fallback.")});
}

std::string authoritativeErrorCode(std::string_view environment) {
  if (environment == "pre") return "pre_target_service_missing";
  if (environment == "prod") return "prod_target_service_missing";
  return "target_service_missing";
}

// ir::WithCatalogEvidence for a live listing, without computing again a
// revision the listing already carries.
ir::Catalog withLiveEvidence(ir::Catalog catalog, std::string_view status, std::string revision) {
  if (revision.empty()) return ir::WithCatalogEvidence(std::move(catalog), status, "live");
  catalog.CatalogStatus = std::string(status);
  catalog.CatalogSource = "live";
  catalog.CatalogFresh = false;
  catalog.CatalogRevision = std::move(revision);
  return catalog;
}

ir::Catalog withoutCandidates(ir::Catalog catalog) {
  catalog.CompatibilityCandidateCatalogs.clear();
  return catalog;
}

}  // namespace

bool catalogHasUsableTools(const ir::Catalog& catalog) {
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    for (const auto& tool : product.Tools) {
      if (!tool.Hidden) return true;
    }
  }
  return false;
}

std::int64_t catalogToolCount(const ir::Catalog& catalog) {
  std::int64_t count = 0;
  for (const auto& product : catalog.Products) count += static_cast<std::int64_t>(product.Tools.size());
  return count;
}

std::set<std::string> catalogServiceKeys(const ir::Catalog& catalog) {
  std::set<std::string> keys;
  for (const auto& product : catalog.Products) {
    if (product.Skip) continue;
    const bool visible = std::any_of(product.Tools.begin(), product.Tools.end(), [](const ir::Tool& t) { return !t.Hidden; });
    if (!visible) continue;
    // normalizedCatalogServiceKey: a "__" key wins, else the first non-blank.
    std::string key;
    for (const std::string* candidate : {&product.DomainName, &product.ServerKey, &product.ID}) {
      std::string normalized = strutil::Lower(strutil::Trim(*candidate));
      if (strutil::Contains(normalized, "__")) {
        key = normalized;
        break;
      }
    }
    if (key.empty()) {
      for (const std::string* candidate : {&product.DomainName, &product.ServerKey, &product.ID}) {
        std::string normalized = strutil::Lower(strutil::Trim(*candidate));
        if (!normalized.empty()) {
          key = normalized;
          break;
        }
      }
    }
    if (!key.empty()) keys.insert(key);
  }
  return keys;
}

bool catalogMissingCachedService(const ir::Catalog& live, const ir::Catalog& cached) {
  const auto liveKeys = catalogServiceKeys(live);
  for (const auto& key : catalogServiceKeys(cached)) {
    if (!liveKeys.contains(key)) return true;
  }
  return false;
}

std::expected<std::unique_ptr<Backend>, errors::Error> New(KestrelConfig config) {
  if (!config.Auth) errors::panic("kestrel backend: Auth is required");
  std::unique_ptr<Backend> b(new Backend());
  b->urls_ = transport::gateway::gatewayURLCandidates(config.URL);
  if (auto valid = transport::gateway::CheckGatewayURLs(b->urls_); !valid) return std::unexpected(valid.error());
  b->timeout_ = config.Timeout.count() > 0 ? config.Timeout : kDefaultTimeout;
  b->client_ = config.Client ? config.Client : transport::NewCurlClient();
  b->cacheKey_ = std::string(kDefaultCacheKey);
  if (config.Adapter) {
    auto scope = config.Adapter->Scope(config.ActiveProfile);
    const ScopeSpec& want = config.Scope;
    if (!scope || scope->CacheNamespace != want.CacheNamespace || scope->RootCommand != want.RootCommand ||
        scope->Domain.Toolkit != want.Domain.Toolkit || scope->Domain.ToolkitService != want.Domain.ToolkitService ||
        scope->AuthoritativeLiveCatalogRequired != want.AuthoritativeLiveCatalogRequired ||
        scope->EffectiveEnvironment != want.EffectiveEnvironment) {
      errors::panic("kestrel backend: CatalogAdapter scope does not match active profile");
    }
    if (strutil::Blank(want.CacheNamespace)) errors::panic("kestrel backend: scoped CatalogAdapter requires cache namespace");
    b->cacheKey_ = strutil::Trim(want.CacheNamespace);
    if (!strutil::Blank(want.Domain.Toolkit) || !strutil::Blank(want.Domain.ToolkitService)) {
      b->scopeFingerprint_ = catalogScopeFingerprint(config.ActiveProfile, want);
      if (b->scopeFingerprint_.empty()) errors::panic("kestrel backend: scoped catalog fingerprint is incomplete");
    }
  }
  std::vector<RunnerOption> options{WithBuildInfo(config.Version, config.Commit), WithHTTPClient(b->client_)};
  if (config.Guard || !config.ActiveProfile.Profile.empty()) {
    options.push_back(WithInvocationScope(config.ActiveProfile, config.Scope, config.Guard));
  }
  b->runner_ = newRunnerWithURLs(b->urls_, config.Auth, b->timeout_, options);
  b->url_ = b->urls_.front();
  b->auth_ = std::move(config.Auth);
  b->cache_ = std::move(config.Cache);
  // An adapter composes in ways the listing bytes alone do not determine.
  if (!config.Adapter && config.Compiled) {
    b->buildIdentity_ = compiledBuildIdentity(strutil::Trim(config.Version), strutil::Trim(config.Commit));
    if (!b->buildIdentity_.empty()) {
      b->compiled_ = std::move(config.Compiled);
      b->derive_ = std::move(config.Derive);
    }
  }
  b->version_ = std::move(config.Version);
  b->commit_ = std::move(config.Commit);
  b->adapter_ = std::move(config.Adapter);
  b->scope_ = std::move(config.Scope);
  return b;
}

bool Backend::scoped() const {
  return adapter_ && (!strutil::Blank(scope_.Domain.Toolkit) || !strutil::Blank(scope_.Domain.ToolkitService));
}

std::expected<void, errors::Error> Backend::validateScopedCatalog(const ir::Catalog& catalog) const {
  if (!adapter_ || scope_.Domain.Toolkit.empty() || scope_.Domain.ToolkitService.empty()) return {};
  if (auto* validator = dynamic_cast<CatalogValidator*>(adapter_.get())) {
    if (auto ok = validator->ValidateCatalog(catalog); !ok) return ok;
  }
  const std::string toolkit = strutil::Trim(scope_.Domain.Toolkit);
  const std::string service = strutil::Trim(scope_.Domain.ToolkitService);
  const std::string root = strutil::Trim(scope_.RootCommand);
  for (const auto& product : catalog.Products) {
    if (strutil::Trim(product.Toolkit) != toolkit || strutil::Trim(product.ToolkitService) != service ||
        strutil::Trim(product.ServiceName) != service || strutil::Trim(product.Command) != root) {
      return std::unexpected(errors::Wrap(ErrScopedCatalogInvalid().Text() + ": product identity mismatch",
                                          ErrScopedCatalogInvalid()));
    }
  }
  return {};
}

std::expected<void, errors::Error> Backend::bindInvocationCatalog(const ir::Catalog& catalog) const {
  auto guard = runner_->guard();
  if (!guard) return {};
  auto* binder = dynamic_cast<CatalogBindingGuard*>(guard.get());
  if (!binder) {
    return std::unexpected(errors::Wrap(
        ErrScopedCatalogInvalid().Text() + ": invocation guard cannot bind catalog membership",
        ErrScopedCatalogInvalid()));
  }
  return binder->BindCatalog(catalog);
}

Backend::ConfiguredSeed Backend::loadConfiguredSeedCatalog() const {
  if (!scoped()) return ConfiguredSeed{loadSeedCatalog(), true};
  if (!scope_.Fallback) return ConfiguredSeed{std::unexpected(errors::New("scoped seed is not configured")), false};
  auto seed = scope_.Fallback->LoadSeed();
  if (!seed) return ConfiguredSeed{std::move(seed), false};
  if (!validateScopedCatalog(*seed) || !catalogHasUsableTools(*seed)) {
    return ConfiguredSeed{std::unexpected(errors::New("scoped seed is empty")), false};
  }
  return ConfiguredSeed{std::move(seed), false};
}

std::expected<Backend::ListingResult, errors::Error> Backend::discoverOnce(const ctx::Context& context,
                                                                          const std::string& baseURL) const {
  transport::HTTPRequest request;
  request.method = "GET";
  request.url = baseURL + "/mcp/proxy/tools";
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = timeout_;
  // Read whole and cut below, so an oversized listing fails as undecodable
  // rather than as a transport failure that would move on to other addresses.
  request.max_response_bytes = 0;
  // Every request carries the gateway credentials: never follow a redirect.
  request.redirect_policy = nullptr;
  if (auto applied = auth_->ApplyTo(context, &request); !applied) return std::unexpected(applied.error());

  // The compiled copy is read and decoded while the gateway is asked; which
  // listing it was compiled from is compared once the listing is in.
  std::future<std::optional<CompiledListingAhead>> compiledAhead;
  if (compiled_) {
    auto readAhead = [this]() -> std::optional<CompiledListingAhead> {
      auto entry = compiled_->Get(compiledListingKey());
      if (!entry) return std::nullopt;
      return decodeCompiledListingAhead(entry->Data);
    };
    try {
      compiledAhead = std::async(std::launch::async, readAhead);
    } catch (const std::system_error&) {
      compiledAhead = std::async(std::launch::deferred, readAhead);  // no thread to spare: read it when needed
    }
  }

  auto response = client_->Do(context, request);
  if (!response) return std::unexpected(mapTransportError(response.error()));
  std::string body = std::move(response->body);
  if (body.size() > kMaxListingBytes) body.resize(kMaxListingBytes);
  const int status = response->status;

  if (status == 401 || status == 403) {
    return std::unexpected(errors::NewAuth("Tarvo Desktop gateway returned " + httpStatusLine(status),
                                           {errors::WithReason(reasons::kGatewayAuthRejected),
                                            errors::WithHint("[Tarvo Desktop] " + auth_->RefreshHint()),
                                            // The same password is refused again until it is refreshed.
                                            errors::WithRetryable(false)}));
  }
  if (status >= 400) {
    if (scope_.AuthoritativeLiveCatalogRequired && isRetryableGatewayHTTPStatus(status)) {
      errors::ServerDiagnostics diag;
      diag.ServerErrorCode = std::to_string(status);
      return std::unexpected(errors::NewAPI(
          "Tarvo Desktop gateway catalog request failed",
          {errors::WithReason(reasons::kGatewayHttpError), errors::WithHttpStatus(status),
           errors::WithRetryable(true), errors::WithServerDiag(diag)}));
    }
    return std::unexpected(errors::New(fmt::format("kestrel discover: HTTP {}: {}", status, cutBody(body))));
  }

  // The same bytes from the same build compose into the same catalog: a
  // compiled copy of it stands in for decoding and composing again.
  std::string digest;
  if (compiled_) {
    digest = compiledListingDigest(buildIdentity_, body);
    if (auto ahead = compiledAhead.get(); ahead && compiledListingMatches(*ahead, digest)) {
      CompiledListing& hit = ahead->Listing;
      ListingResult out;
      out.Stats.URL = baseURL;
      out.Stats.RawToolCount = hit.RawToolCount;
      out.Stats.ReportedTotal = hit.ReportedTotal;
      out.Stats.Compose = std::move(hit.Stats);
      out.Catalog = std::move(hit.Catalog);
      out.Revision = std::move(hit.Revision);
      out.Digest = std::move(digest);
      if (derive_) out.Derived = std::move(hit.Derived);
      return out;
    }
  }

  auto decodeError = [&](std::string_view why) {
    return errors::New(fmt::format("kestrel discover: decode envelope: {} (body={})", why, cutBody(body)));
  };
  auto doc = jsonstrict::Decode(body);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  if (!doc->is_object()) return std::unexpected(decodeError("envelope is not an object"));
  const auto success = doc->find("success");
  if (success != doc->end() && !success->is_boolean() && !success->is_null()) {
    return std::unexpected(decodeError("success is not a boolean"));
  }
  if (success == doc->end() || !success->is_boolean() || !success->get<bool>()) {
    const auto err = doc->find("error");
    if (success == doc->end() && err == doc->end()) {
      // A bare listing ({"tools": [...]}) without the gateway's envelope: an
      // answer that lacks what it must hold, named as such.
      return std::unexpected(errors::NewAPI(
          fmt::format("kestrel discover: the tool listing has no success envelope (body={})", cutBody(body)),
          {errors::WithReason(reasons::kMcpInvalidResponse),
           errors::WithHint("[Tarvo Desktop] The gateway's tool listing is not in the form {\"success\": true, "
                            "\"data\": {\"tools\": [...]}}; update Tarvo Desktop or sellbox so the two match.")}));
    }
    const std::string text = err == doc->end() ? std::string("<nil>") : valueText(*err);
    return std::unexpected(errors::New("kestrel discover: " + text));
  }
  std::vector<mcp2cli::RawTool> tools;
  std::int64_t total = 0;
  if (const auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return std::unexpected(decodeError("data is not an object"));
    if (const auto list = data->find("tools"); list != data->end() && !list->is_null()) {
      if (!list->is_array()) return std::unexpected(decodeError("tools is not an array"));
      auto raw = mcp2cli::RawToolsFromJSON(*list);
      if (!raw) return std::unexpected(decodeError(raw.error().Text()));
      tools = std::move(*raw);
    }
    if (const auto t = data->find("total"); t != data->end() && !t->is_null()) {
      if (!t->is_number_integer()) return std::unexpected(decodeError("total is not an integer"));
      total = t->get<std::int64_t>();
    }
  }

  ListingResult out;
  out.Stats.URL = baseURL;
  out.Stats.RawToolCount = static_cast<std::int64_t>(tools.size());
  out.Stats.ReportedTotal = total;
  if (adapter_) {
    auto composed = adapter_->Compose(tools);
    if (!composed) return std::unexpected(errors::Wrapf("kestrel discover: compose catalog", composed.error()));
    out.Catalog = std::move(composed->Catalog);
    out.Stats.Compose = std::move(composed->Stats);
  } else {
    auto composed = mcp2cli::ComposeWithStats(tools);
    out.Catalog = std::move(composed.Catalog);
    out.Stats.Compose = std::move(composed.Stats);
  }
  if (catalogHasUsableTools(out.Catalog)) {
    if (auto valid = validateScopedCatalog(out.Catalog); !valid) return std::unexpected(valid.error());
  }
  if (compiled_) {
    // A failed write only means the next invocation composes again.
    out.Revision = ir::ComputeCatalogRevision(out.Catalog);
    if (derive_) {
      // As the caller receives it: stamped, evidence aside (neither the
      // fixes nor the revision read it).
      ir::Catalog stamped = out.Catalog;
      stamped.CatalogRevision = out.Revision;
      out.Derived = derive_(stamped);
    }
    CompiledListing entry{out.Catalog, out.Revision, out.Stats.RawToolCount, out.Stats.ReportedTotal,
                          out.Stats.Compose, out.Derived};
    (void)compiled_->Set(compiledListingKey(), encodeCompiledListing(digest, entry));
    out.Digest = std::move(digest);
  }
  return out;
}

std::string Backend::compiledListingKey() const { return cacheNamespace() + ".compiled"; }

std::expected<ir::Catalog, errors::Error> Backend::compiledSeedCatalog(std::string_view listing) const {
  if (!compiled_) return composeSeedCatalog(listing);
  constexpr std::string_view kSeedKey = "embedded_seed.compiled";
  // The seed is embedded in the executable, so the build identity (which
  // holds the executable's build ID) already names it; only its size is
  // added, which spares hashing it on every invocation.
  const std::string digest = compiledListingDigest(buildIdentity_, fmt::format("embedded seed {}", listing.size()));
  if (auto entry = compiled_->Get(kSeedKey)) {
    if (auto hit = decodeCompiledListing(entry->Data, digest)) return std::move(hit->Catalog);
  }
  auto seed = composeSeedCatalog(listing);
  if (seed) (void)compiled_->Set(kSeedKey, encodeCompiledListing(digest, CompiledListing{*seed, {}, 0, 0, {}, {}}));
  return seed;
}

std::expected<ir::Catalog, errors::Error> Backend::Discover(const ctx::Context& context) {
  liveDerived_.clear();
  if (auto verified = auth_->Verify(); !verified) return std::unexpected(verified.error());

  // Reading the candidates (the snapshot, the built-in seed) is left to
  // whoever first needs them: a repair, a guard, a command the catalog
  // lacks. The reader outlives this backend, as they may.
  const std::shared_ptr<const Backend> reader = snapshotReader();
  const SeedSource composeSeed = [reader](std::string_view listing) { return reader->compiledSeedCatalog(listing); };

  DiscoveryOutcome base;
  base.Started = std::chrono::steady_clock::now();
  // The inspection decodes the snapshot a second time; only the metrics read it.
  const bool reporting = discoveryMetricsReported();
  if (reporting) {
    const CacheInspection inspection = inspectCachedCatalog();
    base.CacheConfigured = inspection.Configured;
    base.CacheHit = inspection.Hit;
    base.CacheProductCount = inspection.ProductCount;
    base.CacheToolCount = inspection.ToolCount;
    base.CacheErrorCode = inspection.ErrorCode;
  }
  const MetricsTarget target{url_, version_, commit_, auth_};

  // The snapshot is looked at while the gateway is asked; it is first
  // needed once the listing is in.
  std::future<std::optional<FreshSnapshot>> freshLoad =
      std::async(std::launch::async, [this] { return probeFreshCachedCatalog(); });
  std::shared_ptr<const FreshSnapshot> fresh;
  bool freshJoined = false;
  auto joinFresh = [&] {
    if (freshJoined) return;
    freshJoined = true;
    if (auto probed = freshLoad.get()) {
      if (probed->Catalog) probed->Catalog->CatalogFresh = true;
      fresh = std::make_shared<const FreshSnapshot>(std::move(*probed));
      runner_->setCatalogFallback(
          [reader, fresh] {
            auto catalog = reader->freshCatalog(*fresh);
            if (!catalog) return ir::Catalog{};
            catalog->CatalogFresh = true;
            return std::move(*catalog);
          },
          false);
    } else {
      runner_->setCatalogFallback(ir::Catalog{}, false);
    }
  };
  // The fresh snapshot's service keys are all the live path reads of it.
  auto freshMissingService = [&](const ir::Catalog& live) {
    if (fresh->Catalog) return catalogMissingCachedService(live, *fresh->Catalog);
    const auto liveKeys = catalogServiceKeys(live);
    return std::ranges::any_of(fresh->ServiceKeys, [&](const std::string& key) { return !liveKeys.contains(key); });
  };

  // The built-in seed is composed on first need (a candidate, a fallback, the
  // metrics, the runner's seed route), not up front. A scoped seed comes from
  // the adapter and is loaded at once, as the runner holds it.
  std::optional<ConfiguredSeed> scopedSeed;
  if (scoped()) {
    scopedSeed = loadConfiguredSeedCatalog();
    runner_->setSeedFallback(scopedSeed->Catalog ? *scopedSeed->Catalog : ir::Catalog{},
                             scopedSeed->Catalog.has_value(), scopedSeed->Global);
  } else {
    // An empty scoped seed sends the runner to the shared built-in one, which
    // finds nothing when the built-in seed fails to compose.
    runner_->setSeedFallback(ir::Catalog{}, true, true);
  }
  auto seedResult = [&]() -> const std::expected<ir::Catalog, errors::Error>& {
    return scopedSeed ? scopedSeed->Catalog : sharedEmbeddedSeedCatalog(composeSeed);
  };
  // The built-in seed already carries the "fallback"/"seed" evidence.
  auto seedWithEvidence = [&]() -> ir::Catalog {
    if (!scopedSeed) return *seedResult();
    return ir::WithCatalogEvidence(*seedResult(), "fallback", "seed");
  };
  if (reporting) {
    const auto& seed = seedResult();
    base.Seed = seed ? &*seed : nullptr;
    base.SeedError = seed ? errors::Error() : seed.error();
  }

  auto seedCandidate = [&]() -> std::optional<ir::Catalog> {
    const auto& seed = seedResult();
    if (!seed || !catalogHasUsableTools(*seed)) return std::nullopt;
    return withoutCandidates(seedWithEvidence());
  };
  auto fail = [&](errors::Error err, std::int64_t attempts) -> std::expected<ir::Catalog, errors::Error> {
    DiscoveryOutcome outcome = base;
    outcome.Source = "failure";
    outcome.Attempts = attempts;
    outcome.ErrorCode = "live_discovery_failed";
    reportDiscoveryMetrics(context, target, outcome);
    return std::unexpected(std::move(err));
  };

  std::int64_t attempts = 0;
  errors::Error lastErr;
  // Once a pass has failed, the built-in seed is likely to be the answer: it
  // is composed on a second thread while the next pass waits. A failure
  // there is left for its reader to meet; the thread ends before discovery.
  std::jthread seedWarmup;
  // A pass in which every address refused the connection ends the passes:
  // nothing listens there, and a second of waiting only delays the fallback
  // (the second pass is for a gateway that answered late, broke off or was
  // still loading its tools).
  bool refusedEverywhere = false;
  for (int pass = 0; pass < kMaxPasses && !refusedEverywhere; ++pass) {
    refusedEverywhere = true;
    if (pass > 0 && !scopedSeed && !seedWarmup.joinable()) {
      seedWarmup = std::jthread([composeSeed] {
        try {
          (void)sharedEmbeddedSeedCatalog(composeSeed);
        } catch (...) {
        }
      });
    }
    if (pass > 0 && !sleepWithContext(context, kPassDelay)) {
      return fail(mapTransportError(contextError(context)), attempts);
    }
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      const bool last = i + 1 == urls_.size();
      ++attempts;
      auto listing = discoverOnce(context, urls_[i]);
      joinFresh();
      if (!listing) {
        lastErr = listing.error();
        const errors::Structured* record = lastErr.Find();
        refusedEverywhere = refusedEverywhere && record != nullptr && record->Reason == reasons::kGatewayUnreachable;
        if (!last && shouldTryNextGatewayForRead(lastErr)) continue;
        if (isTransientError(lastErr)) break;
        return fail(lastErr, attempts);
      }
      refusedEverywhere = false;
      const bool usable = listing->Stats.RawToolCount >= 1 && catalogHasUsableTools(listing->Catalog);
      if (!usable) {
        DiscoveryOutcome outcome = base;
        outcome.Source = "live";
        outcome.Attempts = attempts;
        outcome.Listing = &listing->Stats;
        outcome.Result = &listing->Catalog;
        if (scope_.AuthoritativeLiveCatalogRequired) {
          const std::string environment = strutil::Trim(scope_.EffectiveEnvironment);
          outcome.ErrorCode = authoritativeErrorCode(environment);
          reportDiscoveryMetrics(context, target, outcome);
          return std::unexpected(NewAuthoritativeCatalogEmptyError(environment));
        }
        lastErr = emptyLiveCatalogError(listing->Stats.RawToolCount, listing->Catalog);
        outcome.ErrorCode = reasons::kEmptyToolCatalog;
        reportDiscoveryMetrics(context, target, outcome);
        if (!last) continue;
        break;
      }

      runner_->setCurrentCatalogSource(kSourceLive);
      const auto& stats = listing->Stats;
      const bool complete = stats.ReportedTotal > 0 && stats.ReportedTotal == stats.RawToolCount &&
                            !(fresh && freshMissingService(listing->Catalog));
      DiscoveryOutcome outcome = base;
      outcome.Source = "live";
      outcome.Success = true;
      outcome.Attempts = attempts;
      outcome.Listing = &listing->Stats;
      outcome.EffectiveSource = "live";
      ir::Catalog catalog;
      if (complete) {
        catalog = withLiveEvidence(std::move(listing->Catalog), "complete", std::move(listing->Revision));
        outcome.CandidateDecision = "accepted";
        outcome.CacheWrite = persistToolsSnapshot(catalog, listing->Digest) ? "written" : "unchanged";
      } else {
        catalog = withLiveEvidence(std::move(listing->Catalog), "partial", std::move(listing->Revision));
        outcome.CandidateDecision = "suspect";
        outcome.CacheWrite = "skipped_suspect";
      }
      if (scopedSeed) {
        // A scoped catalog is bound by its guard below, which reads every
        // candidate at once.
        if (fresh && fresh->Catalog && catalogHasUsableTools(*fresh->Catalog)) {
          ir::Catalog candidate = withoutCandidates(*fresh->Catalog);
          candidate.CatalogFresh = true;
          catalog.CompatibilityCandidateCatalogs.push_back(std::move(candidate));
        }
        if (auto candidate = seedCandidate()) catalog.CompatibilityCandidateCatalogs.push_back(std::move(*candidate));
      } else {
        catalog.CompatibilityCandidateCatalogs = ir::CandidateCatalogs::Pending([reader, fresh, composeSeed] {
          std::vector<ir::Catalog> candidates;
          if (fresh) {
            if (auto candidate = reader->freshCatalog(*fresh); candidate && catalogHasUsableTools(*candidate)) {
              candidate = withoutCandidates(std::move(*candidate));
              candidate->CatalogFresh = true;
              candidates.push_back(std::move(*candidate));
            }
          }
          // The built-in seed already carries the "fallback"/"seed" evidence.
          if (const auto& seed = sharedEmbeddedSeedCatalog(composeSeed); seed && catalogHasUsableTools(*seed)) {
            candidates.push_back(withoutCandidates(*seed));
          }
          return candidates;
        });
      }
      if (auto bound = bindInvocationCatalog(catalog); !bound) return std::unexpected(bound.error());
      liveDerived_ = std::move(listing->Derived);
      outcome.Result = &catalog;
      reportDiscoveryMetrics(context, target, outcome);
      return catalog;
    }
  }

  joinFresh();
  if (auto cached = loadCachedCatalog()) {
    std::optional<ir::Catalog> freshCopy;
    if (fresh) freshCopy = freshCatalog(*fresh);
    const bool wasFresh = freshCopy.has_value();
    ir::Catalog catalog = ir::WithCatalogEvidence(wasFresh ? std::move(*freshCopy) : std::move(*cached), "fallback",
                                                  "last_good");
    catalog.CatalogFresh = wasFresh;
    catalog.CompatibilityCandidateCatalogs.clear();
    if (auto candidate = seedCandidate()) catalog.CompatibilityCandidateCatalogs.push_back(std::move(*candidate));
    if (auto bound = bindInvocationCatalog(catalog); !bound) return std::unexpected(bound.error());
    runner_->setCurrentCatalogSource(kSourceLastGood);
    DiscoveryOutcome outcome = base;
    outcome.Source = "cache";
    outcome.Attempts = attempts;
    outcome.ErrorCode = "cache_fallback";
    outcome.CacheConfigured = true;
    outcome.CacheHit = true;
    outcome.CacheProductCount = static_cast<std::int64_t>(catalog.Products.size());
    outcome.CacheToolCount = catalogToolCount(catalog);
    outcome.Result = &catalog;
    reportDiscoveryMetrics(context, target, outcome);
    return catalog;
  }
  if (seedResult()) {
    ir::Catalog catalog = seedWithEvidence();
    if (auto bound = bindInvocationCatalog(catalog); !bound) return std::unexpected(bound.error());
    runner_->setCurrentCatalogSource(kSourceSeedExact);
    DiscoveryOutcome outcome = base;
    outcome.Source = "seed";
    outcome.Attempts = attempts;
    outcome.ErrorCode = "seed_fallback";
    outcome.Result = &catalog;
    reportDiscoveryMetrics(context, target, outcome);
    return catalog;
  }
  return fail(lastErr, attempts);
}

std::expected<void, errors::Error> Backend::HealthCheck(const ctx::Context& context) {
  const auto deadline = std::chrono::steady_clock::now() + kHealthDeadline;
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return std::unexpected(mapTransportError(
          errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded)));
    }
    transport::HTTPRequest request;
    request.method = "GET";
    request.url = urls_[i] + "/health";
    request.timeout = std::min(remaining, timeout_);
    request.redirect_policy = nullptr;
    auto response = client_->Do(context, request);
    if (!response) {
      errors::Error mapped = mapTransportError(response.error());
      if (i + 1 < urls_.size() && shouldTryNextGatewayForRead(mapped)) continue;
      return std::unexpected(mapped);
    }
    if (response->status == 200) return auth_->Verify();
    return std::unexpected(errors::New(fmt::format("kestrel health: HTTP {}", response->status)));
  }
  return std::unexpected(errors::New("kestrel health: no gateway address"));
}

}  // namespace sellbox::backend::kestrel
