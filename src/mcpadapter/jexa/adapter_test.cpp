/*
 * Checks which profiles get a scope and what it contains, and that composing gives the same
 * catalog and counts as calling the general compiler directly.
 */
#include "mcpadapter/jexa/adapter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp2cli/compose.hpp"

namespace sellbox::mcpadapter::jexa {
namespace {

// Serves only as a recognizable pointer; the scope test compares its address and loads nothing
// from it.
class StubSeed : public FallbackProvider {
 public:
  std::expected<ir::Catalog, errors::Error> LoadSeed() override { return ir::Catalog{}; }
};

TEST(JEXAAdapterTest, ScopeServesOnlyTheDefaultProfiles) {
  auto fallback = std::make_shared<StubSeed>();
  auto adapter = NewCatalogAdapter(fallback);
  EXPECT_EQ(adapter->ID(), "jexa");
  for (const char* profile : {"default_jexa", "jexa"}) {
    ActiveProfileContext active;
    active.Profile = profile;
    // Set to show that neither the key nor the environment reaches the scope: the namespace stays
    // the constant and the environment stays empty.
    active.CatalogScopeKey = "ignored";
    active.EffectiveEnvironment = "kestrel";
    auto scope = adapter->Scope(active);
    ASSERT_TRUE(scope.has_value()) << profile;
    EXPECT_EQ(scope->CacheNamespace, "kestrel_tools_snapshot");
    EXPECT_EQ(scope->RootCommand, "ulvo");
    EXPECT_TRUE(scope->Domain.Toolkit.empty() && scope->Domain.ToolkitService.empty());
    EXPECT_EQ(scope->Fallback, fallback);
    EXPECT_FALSE(scope->AuthoritativeLiveCatalogRequired);
    EXPECT_TRUE(scope->EffectiveEnvironment.empty());
  }
  // Near misses in case or spacing must fail just like foreign names, because the comparison is
  // exact.
  for (const char* profile : {"qmv", "unresolved", "JEXA", " jexa", ""}) {
    ActiveProfileContext active;
    active.Profile = profile;
    auto scope = adapter->Scope(active);
    ASSERT_FALSE(scope.has_value()) << profile;
    EXPECT_TRUE(scope.error().SameValue(ErrRequiresJEXAProfile())) << profile;
  }
  ActiveProfileContext jexaOnly;
  jexaOnly.Profile = "jexa";
  // Built without an argument, the adapter passes its null fallback through to the scope.
  EXPECT_EQ(NewCatalogAdapter()->Scope(jexaOnly)->Fallback, nullptr);
}

TEST(JEXAAdapterTest, ComposeIsTheGeneralCompilation) {
  mcp2cli::RawTool tool;
  tool.Name = "query_recent_conversation";
  tool.UnderMeta = nlohmann::ordered_json{{"toolkit", "veltrix"}, {"toolkit_service", "ulvo-im-server"}};
  mcp2cli::RawTool foreign;
  // Carries no metadata; it goes to both calls alike, since the adapter does no filtering of its
  // own.
  foreign.Name = "other";
  std::vector<mcp2cli::RawTool> listing{tool, foreign};
  auto got = NewCatalogAdapter()->Compose(listing);
  ASSERT_TRUE(got.has_value());
  mcp2cli::ComposeResult want = mcp2cli::ComposeWithStats(listing);
  EXPECT_EQ(got->Catalog, want.Catalog);
  EXPECT_EQ(got->Stats.DroppedByReason, want.Stats.DroppedByReason);
  EXPECT_EQ(got->Stats.ComposedToolCount, want.Stats.ComposedToolCount);
}

}  // namespace
}  // namespace sellbox::mcpadapter::jexa
