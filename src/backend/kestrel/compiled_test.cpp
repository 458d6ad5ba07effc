/*
 * Checks that a catalog loaded from a compiled entry equals the one composed from the listing, and
 * that an entry serves only the bytes and build it was made for. The fixture builds a new backend
 * for each listing request and shares just the fake cache `compiled` between them, so what a later
 * request saves comes through that cache. The number of writes to it, `sets`, tells a hit from a
 * fresh composition. Further tests cover the encoding itself, repaired snapshots, derived text and
 * the seed catalog.
 */
#include "backend/kestrel/compiled.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/kestrel/discovery.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "backend/kestrel/test_support.hpp"
#include "backend/kestrel/testing_fakes.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/stable_surface.hpp"

namespace sellbox::backend::kestrel {
namespace seed_internal {
// Declared extern because a const at namespace scope is otherwise local to its source file. The
// array has no bound here, so its length comes as a constant of its own.
extern const char kSeedToolsJSON[];
extern const std::size_t kSeedToolsJSONSize;
}  // namespace seed_internal

namespace {

using testing::FakeAuth;
using testing::FakeCache;
using testing::FakeGateway;
using testing::kFirst;

std::string_view seedListing() {
  return std::string_view(seed_internal::kSeedToolsJSON, seed_internal::kSeedToolsJSONSize);
}

// The seed's tools as the gateway lists them.
std::string gatewayListing(nlohmann::ordered_json tools) {
  // Taken before the next line moves the tools away. The ordered JSON type keeps the members in
  // place, so the same tools give the same bytes, on which the digest depends.
  const auto total = static_cast<std::int64_t>(tools.size());
  return nlohmann::ordered_json{{"success", true}, {"data", {{"tools", std::move(tools)}, {"total", total}}}}.dump();
}

nlohmann::ordered_json seedTools() { return nlohmann::ordered_json::parse(seedListing()).at("tools"); }

class CompiledListingTest : public ::testing::Test {
 protected:
  // Keeps a value from the shell that runs the tests out of them.
  void SetUp() override { unsetenv("TARVO_LOCAL_GATEWAY_URL"); }

  // Settings whose one gateway answers `listing` at the first address.
  static KestrelConfig listingConfig(const std::string& listing, std::shared_ptr<CatalogCache> compiled) {
    auto gateway = std::make_shared<FakeGateway>();
    gateway->Serve(kFirst, {{200, listing}});
    KestrelConfig config;
    config.URL = kFirst;
    config.Auth = std::make_shared<FakeAuth>();
    config.Client = gateway;
    config.Compiled = std::move(compiled);
    // The same for all backends built here, as the version is part of the identity that entries
    // are tied to.
    config.Version = "1.2.3";
    return config;
  }

  std::unique_ptr<Backend> build(const std::string& listing, std::shared_ptr<CatalogCache> compiled) {
    KestrelConfig config = listingConfig(listing, std::move(compiled));
    // A new, empty catalog cache each time, so that nothing but the compiled entries passes from
    // one backend to the next.
    config.Cache = std::make_shared<FakeCache>();
    return New(config).value();
  }

  // What one listing request yields, composed afresh (no compiled entries).
  Backend::ListingResult fresh(const std::string& listing) {
    auto result = build(listing, nullptr)->discoverOnce(ctx::Context(), kFirst);
    EXPECT_TRUE(result) << result.error().Text();
    return std::move(*result);
  }

  // The same request as fresh(), but with the shared entries: the first call for a listing writes
  // one, a repeat loads it.
  Backend::ListingResult once(const std::string& listing) {
    auto result = build(listing, compiled)->discoverOnce(ctx::Context(), kFirst);
    EXPECT_TRUE(result) << result.error().Text();
    return std::move(*result);
  }

  // Leaves out Revision, which the tests check on its own where it matters.
  static void expectSame(const Backend::ListingResult& got, const Backend::ListingResult& want) {
    EXPECT_TRUE(got.Catalog == want.Catalog);
    EXPECT_EQ(got.Stats.RawToolCount, want.Stats.RawToolCount);
    EXPECT_EQ(got.Stats.ReportedTotal, want.Stats.ReportedTotal);
    const auto& a = got.Stats.Compose;
    const auto& b = want.Stats.Compose;
    EXPECT_EQ(a.RawToolCount, b.RawToolCount);
    EXPECT_EQ(a.AfterToolkitAllowlist, b.AfterToolkitAllowlist);
    EXPECT_EQ(a.AfterDeprecatedFilter, b.AfterDeprecatedFilter);
    EXPECT_EQ(a.ComposedProductCount, b.ComposedProductCount);
    EXPECT_EQ(a.ComposedToolCount, b.ComposedToolCount);
    EXPECT_EQ(a.DroppedByReason, b.DroppedByReason);
    EXPECT_EQ(a.RawToolSamples, b.RawToolSamples);
    EXPECT_EQ(a.DroppedToolSamples, b.DroppedToolSamples);
    EXPECT_EQ(a.RawToolSamplesTruncated, b.RawToolSamplesTruncated);
    EXPECT_EQ(a.DroppedToolSamplesTruncated, b.DroppedToolSamplesTruncated);
  }

  std::shared_ptr<FakeCache> compiled = std::make_shared<FakeCache>();
};

TEST_F(CompiledListingTest, SeedListingLoadsAsTheCatalogItComposesTo) {
  // Without a build ID nothing is compiled, and the counts below would fail with a less telling
  // message.
  ASSERT_FALSE(compiledBuildIdentity("1.2.3", "").empty()) << "the test binary carries no build ID";
  const std::string listing = gatewayListing(seedTools());
  const Backend::ListingResult want = fresh(listing);
  // Equality of nearly empty catalogs would prove little, and the planted entry below must be
  // visibly smaller.
  ASSERT_GT(want.Catalog.Products.size(), 10u);

  const Backend::ListingResult first = once(listing);
  expectSame(first, want);
  ASSERT_EQ(compiled->sets, 1);
  EXPECT_EQ(first.Revision, ir::ComputeCatalogRevision(want.Catalog));

  const Backend::ListingResult second = once(listing);
  expectSame(second, want);
  EXPECT_EQ(second.Revision, first.Revision);
  EXPECT_EQ(compiled->sets, 1) << "a hit writes nothing";

  // The second result came from the entry: an entry under the same digest
  // with another catalog is what the next load returns.
  const std::string key = std::string(kDefaultCacheKey) + ".compiled";
  // The digest is the first 32 bytes of the entry. Reusing it makes the planted entry match the
  // same listing.
  const std::string digest = compiled->entries.at(key).Data.substr(0, 32);
  // Filled in field order: catalog, revision, the two counts, then empty stats and empty derived
  // text.
  CompiledListing planted{want.Catalog, "planted", 1, 1, {}, {}};
  planted.Catalog.Products.resize(1);
  compiled->Put(key, encodeCompiledListing(digest, planted), std::chrono::seconds(0));
  const Backend::ListingResult third = once(listing);
  // Composing the listing again would give more than 10 products and a computed revision, so these
  // two values can only come from the planted entry.
  EXPECT_EQ(third.Catalog.Products.size(), 1u);
  EXPECT_EQ(third.Revision, "planted");
}

TEST_F(CompiledListingTest, ChangedListingIsComposedAgain) {
  nlohmann::ordered_json tools = seedTools();
  (void)once(gatewayListing(tools));
  tools.erase(tools.begin());
  // After the erase, index 0 is the former second tool, so the listing differs in both its length
  // and its text.
  tools[0]["description"] = "Changed.";
  const std::string changed = gatewayListing(tools);
  const Backend::ListingResult want = fresh(changed);

  const Backend::ListingResult got = once(changed);
  expectSame(got, want);
  EXPECT_EQ(compiled->sets, 2);
  expectSame(once(changed), want);
  // The repeated request was a hit: the changed listing was written once, after the first
  // listing's own write.
  EXPECT_EQ(compiled->sets, 2);
}

TEST_F(CompiledListingTest, FailedListingsAreNotCompiled) {
  // A failure reported by the gateway, broken JSON, and data of the wrong shape. None may leave an
  // entry, or a passing failure could be kept.
  for (const char* body : {R"({"success":false,"error":"loading"})", "{", R"({"success":true,"data":[]})"}) {
    auto result = build(body, compiled)->discoverOnce(ctx::Context(), kFirst);
    EXPECT_FALSE(result) << body;
  }
  EXPECT_EQ(compiled->sets, 0);
}

TEST_F(CompiledListingTest, SnapshotReadsAsDecodingAndRepairingIt) {
  const Backend::ListingResult composed = fresh(gatewayListing(seedTools()));
  const std::string first = ir::EncodeCatalog(ir::WithCatalogEvidence(composed.Catalog, "complete", "live"));
  ir::Catalog changed = composed.Catalog;
  changed.Products.pop_back();
  const std::string second = ir::EncodeCatalog(ir::WithCatalogEvidence(changed, "complete", "live"));
  // The listing body plays no part here, as the test hands the snapshots over directly.
  auto backend = build("{}", compiled);
  // Reading each snapshot twice in a row covers both composing and loading it, and the move to the
  // second one covers a change of bytes.
  for (const std::string* bytes : {&first, &first, &second, &second}) {
    auto want = ir::DecodeCatalog(*bytes);
    ASSERT_TRUE(want) << want.error().Text();
    // The expected catalog is worked out by hand in each round: decoded, then repaired by these
    // two steps.
    mcp2cli::ApplyBlockedToolCompatibility(&*want);
    mcp2cli::ApplyStableToolSurfaceCompatibility(&*want);
    auto got = backend->readRepairedSnapshot(*bytes);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Catalog == *want);
    EXPECT_EQ(got->Revision, ir::ComputeCatalogRevision(*want));
  }
  EXPECT_EQ(compiled->sets, 2) << "each snapshot is compiled once";
  EXPECT_FALSE(backend->readRepairedSnapshot("{").has_value());
}

TEST(CompiledListing, EntriesOnlyDecodeUnderTheirDigest) {
  const std::string build = compiledBuildIdentity("1.2.3", "abc");
  const std::string digest = compiledListingDigest(build, "listing");
  EXPECT_EQ(digest.size(), 32u);
  // One trailing space is enough to change the digest.
  EXPECT_NE(digest, compiledListingDigest(build, "listing "));
  EXPECT_NE(digest, compiledListingDigest(compiledBuildIdentity("1.2.4", "abc"), "listing"));

  auto seed = composeSeedCatalog(seedListing());
  ASSERT_TRUE(seed) << seed.error().Text();
  // The counts 3 and 4 differ on purpose of the check below: if the two fields changed places, it
  // would show.
  const std::string bytes = encodeCompiledListing(digest, CompiledListing{*seed, "rev", 3, 4, {}, "derived"});
  auto back = decodeCompiledListing(bytes, digest);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Catalog == *seed);
  EXPECT_EQ(back->Revision, "rev");
  EXPECT_EQ(back->RawToolCount, 3);
  EXPECT_EQ(back->ReportedTotal, 4);
  EXPECT_EQ(back->Derived, "derived");

  const std::string other = compiledListingDigest(build, "other");
  // Half an entry runs short while reading, one more byte is left over after the last field, a
  // bare digest line has no fields, and empty input lacks even the digest.
  const struct {
    const char* name;
    std::string bytes;
    std::string digest;
  } rejected[] = {
      {"other digest", bytes, other},
      {"truncated", bytes.substr(0, bytes.size() / 2), digest},
      {"trailing bytes", bytes + "x", digest},
      {"digest only", digest + "\n", digest},
      {"empty", "", digest},
  };
  for (const auto& c : rejected) EXPECT_FALSE(decodeCompiledListing(c.bytes, c.digest)) << c.name;

  // Decoded ahead of the listing, an entry is then held against its digest;
  // one that does not decode whole is no entry at all.
  auto ahead = decodeCompiledListingAhead(bytes);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->Digest, digest);
  EXPECT_TRUE(ahead->Listing.Catalog == *seed);
  EXPECT_EQ(ahead->Listing.Derived, "derived");
  EXPECT_TRUE(compiledListingMatches(*ahead, digest));
  // Another digest of the right length, then lengths 0 and 31, which are refused before any
  // comparison.
  for (const std::string& wrong : {other, std::string(), digest.substr(1)}) {
    EXPECT_FALSE(compiledListingMatches(*ahead, wrong)) << wrong;
  }
  for (const auto& c : rejected) {
    // The bytes of that case are intact and do decode; only the digest tells them apart.
    if (std::string_view(c.name) == "other digest") continue;
    EXPECT_FALSE(decodeCompiledListingAhead(c.bytes)) << c.name;
  }
}

// What the caller derives from a live catalog is worked out once per
// listing, and an invocation loading the compiled entry gets it back.
TEST_F(CompiledListingTest, DerivedTextIsWorkedOutOncePerListing) {
  int calls = 0;
  auto derive = [&calls](const ir::Catalog& catalog) {
    ++calls;
    // The catalog must already carry its final revision when the caller's function receives it.
    EXPECT_EQ(catalog.CatalogRevision, ir::ComputeCatalogRevision(catalog));
    return "derived " + catalog.CatalogRevision;
  };
  // Builds a new backend per call, so derived text can carry over only through the compiled
  // entries.
  auto discover = [&](const std::string& listing) {
    KestrelConfig config = listingConfig(listing, compiled);
    config.Derive = derive;
    auto backend = New(config).value();
    auto catalog = backend->Discover(ctx::Context());
    EXPECT_TRUE(catalog) << catalog.error().Text();
    return backend->LiveDerived();
  };
  const std::string listing = gatewayListing(seedTools());
  const std::string first = discover(listing);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(first.starts_with("derived ")) << first;
  EXPECT_EQ(discover(listing), first);
  // The count is still 1 although a second backend returned the same text, so the text was read
  // from the entry.
  EXPECT_EQ(calls, 1) << "a compiled listing is not derived again";

  nlohmann::ordered_json fewer = seedTools();
  fewer.erase(fewer.begin());
  const std::string changed = discover(gatewayListing(fewer));
  EXPECT_EQ(calls, 2) << "another listing is";
  EXPECT_NE(changed, first);
}

TEST(CompiledListing, SeedFromEntryEqualsComposedSeed) {
  auto gateway = std::make_shared<FakeGateway>();
  auto compiled = std::make_shared<FakeCache>();
  KestrelConfig config;
  config.URL = kFirst;
  config.Auth = std::make_shared<FakeAuth>();
  // The gateway is given nothing to serve, since the seed listing is passed in directly.
  config.Client = gateway;
  config.Compiled = compiled;
  auto backend = New(config).value();
  auto want = composeSeedCatalog(seedListing());
  ASSERT_TRUE(want);
  // Round 0 composes the seed and writes the entry, round 1 loads it; the count of writes is
  // therefore 1 after either.
  for (int round = 0; round < 2; ++round) {
    auto got = backend->compiledSeedCatalog(seedListing());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == *want) << "round " << round;
    EXPECT_EQ(compiled->sets, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace sellbox::backend::kestrel
