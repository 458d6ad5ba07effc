#include "backend/kestrel/seed/seed.hpp"

#include <gtest/gtest.h>

namespace sellbox::backend::kestrel {
namespace {

TEST(SeedCatalog, EmbeddedSeedComposesOnceAndIsStamped) {
  auto first = EmbeddedSeedCatalog();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Products.empty());
  EXPECT_EQ(first->CatalogStatus, "fallback");
  EXPECT_EQ(first->CatalogSource, "seed");
  EXPECT_EQ(first->CatalogRevision.size(), 32u);
  auto second = loadSeedCatalog();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

TEST(SeedCatalog, ComposeFailures) {
  struct Case {
    const char* listing;
    const char* error;
  };
  const Case cases[] = {
      {"{", "seed: decode seed_tools.json: "},
      {R"({"tools":[{"name":5}]})", "seed: decode seed_tools.json: "},
      // Tools of a toolkit outside the allow-list are dropped by the compiler.
      {R"({"tools":[{"name":"list_x","_meta":{"toolkit":"other","toolkit_service":"s"}}]})",
       "seed: composed catalog is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    auto catalog = composeSeedCatalog(c.listing);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().Text().rfind(c.error, 0), 0u) << catalog.error().Text();
  }
}

ir::Tool tool(std::string cli, std::optional<bool> idempotent, bool sensitive = false) {
  ir::Tool t;
  t.CLIName = std::move(cli);
  t.RPCName = t.CLIName;
  t.Group = "order";
  t.Idempotent = idempotent;
  t.Sensitive = sensitive;
  return t;
}

TEST(ResolveSeedCommand, OnlyOneSafeReadMatches) {
  ir::Catalog catalog;
  ir::Product product;
  product.ID = "veltrix__orders";
  product.Command = "ulvo";
  product.Aliases = {"shop"};
  product.Tools = {tool("list-orders", true), tool("get-secret", true, true), tool("get-undeclared", std::nullopt),
                   tool("update-order", false)};
  catalog.Products.push_back(product);

  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  };
  const Case cases[] = {
      {"ulvo.order.list-orders", "ulvo.order.list-orders"},
      {"  ulvo.order.list-orders ", "ulvo.order.list-orders"},
      {"shop.order.list-orders", "ulvo.order.list-orders"},
      {"ULVO.order.list-orders", nullptr},
      {"ulvo.order.get-secret", nullptr},
      {"ulvo.order.get-undeclared", nullptr},
      {"ulvo.order.update-order", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto match = resolveSeedCommand(catalog, c.path);
    if (c.found == nullptr) {
      EXPECT_FALSE(match);
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->Path, c.found);
    EXPECT_EQ(match->Tool.CLIName, "list-orders");
  }

  // A second product whose alias lands on the same path makes it ambiguous.
  ir::Product other;
  other.ID = "veltrix__other";
  other.Command = "shop";
  other.Aliases = {"ulvo"};
  other.Tools = {tool("list-orders", true)};
  catalog.Products.push_back(other);
  EXPECT_FALSE(resolveSeedCommand(catalog, "ulvo.order.list-orders"));
}

}  // namespace
}  // namespace sellbox::backend::kestrel
