// Pins the saved catalog snapshot: fresh for under seven days, rewritten only when changed or an hour old,
// decoded lazily when its note describes it, scoped snapshots bound to their scope fingerprint, envelope bytes.
// SnapshotTest builds plain or scoped backends over a FakeGateway, FakeCache and a FixedAdapter for qmv.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/testing_fakes.hpp"
#include "errors/panic.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"

namespace sellbox::backend::kestrel {
namespace {

using testing::FakeAuth;
using testing::FakeCache;
using testing::FakeGateway;
using namespace std::chrono_literals;

// Saves small catalogs through backends that share one in-memory cache, then checks what later
// backends load, refuse or rewrite. The helpers below supply a one-product catalog, a scope and a
// profile that agree with each other, and tests change one value at a time to break that
// agreement. Unscoped tests pass "ulvo" as the command, while the default fits the scoped backend.
// Tests reach into the cache entries directly to age, swap or damage a snapshot between a save and
// a load. Discovery tests script the gateway and, where products matter, set the adapter's catalog
// first.
ir::Catalog scopedCatalog(const std::string& command = "ulvo-qmv") {
  ir::Tool tool;
  tool.RPCName = "list_products";
  tool.CLIName = "list-products";
  ir::Product product;
  product.ID = "veltrix-qmv__ulvo-qmv-product-agent";
  product.Toolkit = "veltrix-qmv";
  product.ToolkitService = "ulvo-qmv-product-agent";
  product.ServiceName = "ulvo-qmv-product-agent";
  product.Command = command;
  product.Tools = {tool};
  ir::Catalog catalog;
  catalog.Products = {product};
  return ir::WithCatalogEvidence(catalog, "complete", "live");
}

// The namespace is also the cache key that the scoped tests look their snapshot up by. RootCommand
// equals the default command of scopedCatalog, so a catalog built without arguments fits this
// scope.
ScopeSpec qmvScope() {
  ScopeSpec scope;
  scope.CacheNamespace = "scope-key-1";
  scope.RootCommand = "ulvo-qmv";
  scope.Domain = {"veltrix-qmv", "ulvo-qmv-product-agent"};
  scope.AuthoritativeLiveCatalogRequired = true;
  scope.EffectiveEnvironment = "prod";
  return scope;
}

// The values are positional strings, so a change in the order of the context's fields would shift
// them without a compile error. "prod" and "scope-key-1" repeat what qmvScope holds.
ActiveProfileContext qmvProfile() {
  return {"qmv", "connector_exact", "cid", "prov", "acct-hash", "prod", "scope-key-1"};
}

// Ignores both the raw tools and the profile it is given: the catalog comes from `composed` and
// the scope from the constructor. A test therefore chooses the live catalog independently of the
// listing its gateway serves.
class FixedAdapter final : public CatalogAdapter {
 public:
  explicit FixedAdapter(ScopeSpec scope) : scope_(std::move(scope)) {}
  std::expected<AdapterComposeResult, errors::Error> Compose(const std::vector<mcp2cli::RawTool>&) override {
    return AdapterComposeResult{composed, {}};
  }
  std::string ID() const override { return "qmv"; }
  std::expected<ScopeSpec, errors::Error> Scope(const ActiveProfileContext&) override { return scope_; }
  // Read at each Compose, so a test can set it after the backend is built; until then it has no
  // products.
  ir::Catalog composed;

 private:
  ScopeSpec scope_;
};

class SnapshotTest : public ::testing::Test {
 protected:
  // The fake gateway, cache and authority every backend of these tests uses.
  KestrelConfig baseConfig() {
    KestrelConfig config;
    config.URL = "http://127.0.0.1:4097";
    config.Auth = std::make_shared<FakeAuth>();
    config.Client = gateway;
    config.Cache = cache;
    return config;
  }
  std::unique_ptr<Backend> unscoped() {
    KestrelConfig config = baseConfig();
    return New(config).value();
  }
  // A backend of version 1.2.3 that keeps compiled entries in `compiled`.
  std::unique_ptr<Backend> compiledInto(std::shared_ptr<FakeCache> compiled) {
    KestrelConfig config = baseConfig();
    // Backends given the same compiled cache find each other's entries there, so a note written by
    // one can be used by the next.
    config.Compiled = std::move(compiled);
    config.Version = "1.2.3";
    return New(config).value();
  }
  // Gives the adapter and the config the same scope, since New panics when the two disagree. It
  // also keeps the adapter in the fixture so that a test can set `composed`; a second call
  // replaces it.
  std::unique_ptr<Backend> scoped(ScopeSpec scope = qmvScope()) {
    KestrelConfig config = baseConfig();
    config.Adapter = adapter = std::make_shared<FixedAdapter>(scope);
    config.Scope = scope;
    config.ActiveProfile = qmvProfile();
    return New(config).value();
  }

  // GoogleTest builds a new fixture for each test, so requests and entries do not carry over from
  // one test to another, but backends within a test share them.
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
  // Null until scoped() has run.
  std::shared_ptr<FixedAdapter> adapter;
};

// Age limits only loadFreshCachedCatalog. The plain load and the inspection must still accept a
// stale or undated entry, which is why their expectations are the same in all three cases.
TEST_F(SnapshotTest, FreshForLessThanSevenDaysStaleAfter) {
  struct Case {
    const char* name;
    std::optional<std::chrono::system_clock::duration> age;  // nullopt: no saved time
    bool fresh;
  };
  const Case cases[] = {
      {"6 days 23 hours", 24h * 6 + 23h, true},
      {"7 days", 24h * 7, false},
      {"no saved time", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = unscoped();
    // The cases share the fixture's cache, so the entry of the previous case must go first.
    cache->entries.clear();
    const std::string bytes = ir::EncodeCatalog(scopedCatalog("ulvo"));
    if (c.age) {
      // Time passes between this write and the load, so the "7 days" entry is judged at 168 hours
      // or slightly more, and the 167-hour one keeps nearly an hour of margin.
      cache->Put(std::string(kDefaultCacheKey), bytes, *c.age);
    } else {
      // Put stamps a time on what it stores, so the undated entry is written directly.
      cache->entries[std::string(kDefaultCacheKey)] = cache::Entry{bytes, std::nullopt};
    }
    EXPECT_EQ(backend->loadFreshCachedCatalog().has_value(), c.fresh);
    EXPECT_TRUE(backend->loadCachedCatalog());
    EXPECT_TRUE(backend->inspectCachedCatalog().Hit);
  }
}

TEST_F(SnapshotTest, AnUnchangedSnapshotIsRewrittenOnlyAfterAnHour) {
  auto compiled = std::make_shared<FakeCache>();
  // Builds a new backend on each call, so what one call leaves for the next lies in the two
  // caches. The load comes before the persist and its result is dropped; on the first call there
  // is no snapshot to find.
  auto invocation = [&] {
    auto backend = compiledInto(compiled);
    (void)backend->loadFreshCachedCatalog();
    return backend;
  };
  const ir::Catalog catalog = scopedCatalog("ulvo");
  const std::string key(kDefaultCacheKey);
  ASSERT_TRUE(invocation()->persistToolsSnapshot(catalog, "listing-a"));
  // A copy, not a reference, because later writes replace the entry it is compared with.
  const cache::Entry written = cache->entries.at(key);

  // The same listing again: nothing to write.
  EXPECT_FALSE(invocation()->persistToolsSnapshot(catalog, "listing-a"));
  EXPECT_EQ(cache->entries.at(key).SavedAt, written.SavedAt);
  // Without a listing digest, or from another listing, it is written.
  EXPECT_TRUE(invocation()->persistToolsSnapshot(catalog, ""));
  ir::Catalog other = catalog;
  other.Products[0].Tools[0].Description = "changed";
  EXPECT_TRUE(invocation()->persistToolsSnapshot(other, "listing-b"));
  EXPECT_EQ(cache->entries.at(key).Data, ir::EncodeCatalog(other));
  // An hour on, the same listing refreshes the saved time.
  cache->Put(key, cache->entries.at(key).Data, 61min);
  EXPECT_TRUE(invocation()->persistToolsSnapshot(other, "listing-b"));
  // A snapshot changed behind the note's back is written again.
  cache->Put(key, ir::EncodeCatalog(catalog), 1min);
  EXPECT_TRUE(invocation()->persistToolsSnapshot(other, "listing-b"));
  EXPECT_EQ(cache->entries.at(key).Data, ir::EncodeCatalog(other));
}

TEST_F(SnapshotTest, ASnapshotItsNoteDescribesIsDecodedOnlyWhenItsCatalogIsRead) {
  auto compiled = std::make_shared<FakeCache>();
  auto invocation = [&] { return compiledInto(compiled); };
  const std::string key(kDefaultCacheKey);
  const ir::Catalog catalog = scopedCatalog("ulvo");
  ASSERT_TRUE(invocation()->persistToolsSnapshot(catalog, "listing-a"));
  // A full load through a separate backend gives the reference that the lazy path is compared with
  // below.
  const auto decoded = invocation()->loadFreshCachedCatalog();
  ASSERT_TRUE(decoded);

  // A new backend has no catalog in memory from the calls above, so the probe has to work from the
  // caches.
  auto backend = invocation();
  auto probed = backend->probeFreshCachedCatalog();
  ASSERT_TRUE(probed);
  // An absent Catalog is how the probe shows that it has not decoded the snapshot.
  EXPECT_FALSE(probed->Catalog);
  const auto keys = catalogServiceKeys(*decoded);
  // The keys are available without decoding and must equal, in the same order, those computed from
  // the decoded catalog.
  EXPECT_EQ(probed->ServiceKeys, std::vector<std::string>(keys.begin(), keys.end()));
  EXPECT_EQ(probed->ServiceKeys, std::vector<std::string>{"veltrix-qmv__ulvo-qmv-product-agent"});
  // freshCatalog turns the probe result into the full catalog on demand.
  EXPECT_EQ(backend->freshCatalog(*probed), decoded);
  // The note still spares the unchanged snapshot its rewrite.
  EXPECT_FALSE(backend->persistToolsSnapshot(catalog, "listing-a"));

  // Bytes the note does not describe are decoded at once.
  ir::Catalog other = catalog;
  other.Products[0].Tools[0].Description = "changed";
  // At one minute old the entry is still fresh, so the probe must succeed and differ only in
  // decoding straight away.
  cache->Put(key, ir::EncodeCatalog(other), 1min);
  probed = invocation()->probeFreshCachedCatalog();
  ASSERT_TRUE(probed);
  ASSERT_TRUE(probed->Catalog);
  EXPECT_EQ(probed->Catalog->Products[0].Tools[0].Description, "changed");
}

TEST_F(SnapshotTest, UnscopedBackendCannotUseScopedSnapshot) {
  auto writer = scoped();
  ASSERT_TRUE(writer->persistToolsSnapshot(scopedCatalog()));
  // Same key, read by a plain backend: the wrapper object has no products.
  cache->entries[std::string(kDefaultCacheKey)] = cache->entries.at("scope-key-1");
  auto loaded = unscoped()->loadCachedCatalog();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "cached catalog is empty");
  EXPECT_EQ(unscoped()->inspectCachedCatalog().ErrorCode, "empty");
}

TEST_F(SnapshotTest, ScopedSnapshotRoundTripsAndRefusesTampering) {
  auto backend = scoped();
  EXPECT_EQ(backend->cacheNamespace(), "scope-key-1");
  ASSERT_EQ(backend->scopeFingerprint().size(), 64u);
  ASSERT_TRUE(backend->persistToolsSnapshot(scopedCatalog()));
  // Kept as a separate string because the loop below overwrites the entry.
  const std::string saved = cache->entries.at("scope-key-1").Data;
  // ordered_json keeps members in their written order, so begin() is the first one in the file.
  // The plain json type sorts its keys and would give "catalog" here.
  auto doc = nlohmann::ordered_json::parse(saved);
  EXPECT_EQ(doc.begin().key(), "version");
  auto back = backend->loadCachedCatalog();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Products.size(), 1u);

  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    const char* error;
    const char* code;
  };
  // Each edit breaks one check. The hand edit changes cli_name from "list-products" to "other" but
  // leaves the stored revision alone, so the content no longer matches it.
  const Case cases[] = {
      {"version 2", [](auto& d) { d["version"] = 2; }, "scope fingerprint mismatch", "decode_error"},
      {"other fingerprint", [](auto& d) { d["scope_fingerprint"] = std::string(64, 'a'); },
       "scope fingerprint mismatch", "decode_error"},
      {"blank revision", [](auto& d) { d["catalog"]["catalog_revision"] = " "; }, "revision is missing",
       "decode_error"},
      {"edited by hand", [](auto& d) { d["catalog"]["products"][0]["tools"][0]["cli_name"] = "other"; },
       "revision mismatch", "decode_error"},
      {"not JSON", nullptr, "snapshot JSON is invalid", "decode_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = "{";
    if (c.edit) {
      // Editing a copy means that each case starts from the valid document and damage does not add
      // up.
      auto edited = doc;
      c.edit(edited);
      bytes = edited.dump();
    }
    // Only the bytes change; the saved time stays recent, so loadFreshCachedCatalog below fails on
    // content and not on age.
    cache->entries["scope-key-1"].Data = bytes;
    auto loaded = backend->loadCachedCatalog();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), std::string("scoped catalog is invalid: ") + c.error);
    EXPECT_TRUE(loaded.error().Unwrap().SameValue(ErrScopedCatalogInvalid()));
    EXPECT_EQ(backend->inspectCachedCatalog().ErrorCode, c.code);
    EXPECT_FALSE(backend->loadFreshCachedCatalog());
  }
}

// The scoped snapshot's envelope bytes, and how each of its members is
// judged when it holds another type: snapshots written by other builds of
// this program sit in the same cache.
TEST_F(SnapshotTest, ScopedSnapshotEnvelopeGolden) {
  auto backend = scoped();
  ASSERT_TRUE(backend->persistToolsSnapshot(scopedCatalog()));
  const std::string saved = cache->entries.at("scope-key-1").Data;
  const auto doc = nlohmann::ordered_json::parse(saved);
  const std::string fingerprint = backend->scopeFingerprint();
  // Pins member order and the absence of whitespace, which a comparison of parsed JSON would miss.
  EXPECT_EQ(saved, R"({"version":1,"scope_fingerprint":")" + fingerprint + R"(","catalog":)" +
                       ir::EncodeCompact(doc["catalog"]) + "}");

  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // A null error means the snapshot must load. Shape is judged first, then version and
  // fingerprint, then the revision. A null or absent catalog passes the shape check and fails only
  // at the revision, while unknown members and blanks around the fingerprint are accepted.
  const std::pair<Edit, const char*> cases[] = {
      {[](auto& d) { d = nlohmann::ordered_json::array(); }, "snapshot JSON is invalid"},
      {[](auto& d) { d["catalog"] = nlohmann::ordered_json::array(); }, "snapshot JSON is invalid"},
      {[](auto& d) {
         // Two defects at once show the order: the catalog's wrong type is reported ahead of the
         // version's.
         d["catalog"] = 5;
         d["version"] = "1";
       },
       "snapshot JSON is invalid"},
      {[](auto& d) { d["catalog"] = nullptr; }, "revision is missing"},
      {[](auto& d) { d.erase("catalog"); }, "revision is missing"},
      {[](auto& d) { d["version"] = "1"; }, "scope fingerprint mismatch"},
      {[](auto& d) { d["version"] = 1.0; }, "scope fingerprint mismatch"},
      {[](auto& d) { d["version"] = 18446744073709551615ull; }, "scope fingerprint mismatch"},
      {[](auto& d) { d.erase("version"); }, "scope fingerprint mismatch"},
      {[](auto& d) { d["scope_fingerprint"] = 5; }, "scope fingerprint mismatch"},
      {[](auto& d) { d["scope_fingerprint"] = nullptr; }, "scope fingerprint mismatch"},
      {[](auto& d) {
         // The version is reported here, so it is checked before the blank revision.
         d["version"] = 2;
         d["catalog"]["catalog_revision"] = " ";
       },
       "scope fingerprint mismatch"},
      {[](auto& d) { d["extra"] = 1; }, nullptr},
      {[&](auto& d) { d["scope_fingerprint"] = " " + fingerprint + "\n"; }, nullptr},
  };
  for (const auto& [edit, error] : cases) {
    auto edited = doc;
    edit(edited);
    SCOPED_TRACE(edited.dump().substr(0, 120));
    cache->entries["scope-key-1"].Data = edited.dump();
    auto loaded = backend->loadCachedCatalog();
    if (error == nullptr) {
      EXPECT_TRUE(loaded) << loaded.error().Text();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), std::string("scoped catalog is invalid: ") + error);
  }
}

TEST_F(SnapshotTest, ScopeFingerprintNeedsACompleteIdentity) {
  EXPECT_EQ(catalogScopeFingerprint(qmvProfile(), qmvScope()).size(), 64u);
  // The connect-id hash and the provider are not part of it.
  auto other = qmvProfile();
  other.ConnectIDHash = "different";
  other.Provider = "different";
  EXPECT_EQ(catalogScopeFingerprint(other, qmvScope()), catalogScopeFingerprint(qmvProfile(), qmvScope()));
  // A hash of blanks counts as missing and gives an empty fingerprint, not a fingerprint of the
  // blank value.
  auto blankHash = qmvProfile();
  blankHash.ConnectorAccountHash = " ";
  EXPECT_EQ(catalogScopeFingerprint(blankHash, qmvScope()), "");
  auto wrongSource = qmvProfile();
  wrongSource.Source = "default_no_context";
  EXPECT_EQ(catalogScopeFingerprint(wrongSource, qmvScope()), "");

  // Construction refuses a scoped backend without a fingerprint.
  KestrelConfig config;
  config.URL = "http://127.0.0.1:4097";
  config.Auth = std::make_shared<FakeAuth>();
  config.Client = gateway;
  config.Adapter = std::make_shared<FixedAdapter>(qmvScope());
  config.Scope = qmvScope();
  config.ActiveProfile = blankHash;
  EXPECT_THROW((void)New(config), errors::Panic);
  // ... and one whose adapter disagrees with the configured scope.
  config.ActiveProfile = qmvProfile();
  config.Scope.RootCommand = "ulvo";
  EXPECT_THROW((void)New(config), errors::Panic);
}

TEST_F(SnapshotTest, ScopedLiveCatalogMustMatchTheScope) {
  auto backend = scoped();
  // "ulvo" differs from the scope's "ulvo-qmv", so the listing succeeds but the composed product
  // is refused. This has to follow scoped(), which creates the adapter.
  adapter->composed = scopedCatalog("ulvo");
  gateway->Serve("http://127.0.0.1:4097",
                 {{200, R"({"success":true,"data":{"tools":[{"name":"list_products"}],"total":1}})"}});
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().Text(), "scoped catalog is invalid: product identity mismatch");
  EXPECT_EQ(gateway->requests.size(), 1u);
}

TEST_F(SnapshotTest, AuthoritativeScopeWithEmptyListingHasNoFallback) {
  auto backend = scoped();
  // Saves a valid snapshot first, so a fallback is at hand and the failure below shows that
  // Discover did not take it.
  ASSERT_TRUE(backend->persistToolsSnapshot(scopedCatalog()));
  gateway->Serve("http://127.0.0.1:4097", {{200, R"({"success":true,"data":{"tools":[],"total":0}})"}});
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_FALSE(catalog);
  const auto* record = errors::As<AuthoritativeCatalogEmptyError>(catalog.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Environment, "prod");
  EXPECT_TRUE(catalog.error().Unwrap().SameValue(ErrProdTargetServiceMissing()));
}

TEST_F(SnapshotTest, ScopedBackendWithoutSeedReportsEmptyCatalog) {
  ScopeSpec lenient = qmvScope();
  // With this flag off, an empty listing ends in the general empty_tool_catalog reason instead of
  // the authoritative error.
  lenient.AuthoritativeLiveCatalogRequired = false;
  auto backend = scoped(lenient);
  auto seed = backend->loadConfiguredSeedCatalog();
  ASSERT_FALSE(seed.Catalog);
  EXPECT_EQ(seed.Catalog.error().Text(), "scoped seed is not configured");
  gateway->Serve("http://127.0.0.1:4097", {{200, R"({"success":true,"data":{"tools":[],"total":0}})"}});
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_FALSE(catalog);
  ASSERT_NE(catalog.error().Find(), nullptr);
  EXPECT_EQ(catalog.error().Find()->Reason, "empty_tool_catalog");
  EXPECT_EQ(catalog.error().Text(),
            "kestrel discover: gateway returned no usable dynamic tools (raw_tools=0, products=0, visible_tools=0)");
  // The script holds one reply, which the fake gateway repeats for the second request.
  EXPECT_EQ(gateway->requests.size(), 2u);
}

}  // namespace
}  // namespace sellbox::backend::kestrel
