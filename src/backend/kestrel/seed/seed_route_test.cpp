#include "backend/kestrel/seed/seed_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/kestrel/calls/runner.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::backend::kestrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

ir::Product product(std::string id, std::vector<std::string> tools, bool idempotent = true) {
  ir::Product p;
  p.ID = std::move(id);
  p.Aliases = {"old"};
  for (auto& name : tools) {
    ir::Tool t;
    t.CLIName = name;
    t.RPCName = name;
    t.Idempotent = idempotent;
    p.Tools.push_back(std::move(t));
  }
  return p;
}

ir::Catalog catalog(std::vector<ir::Product> products, std::string revision) {
  ir::Catalog c;
  c.Products = std::move(products);
  c.CatalogRevision = std::move(revision);
  return c;
}

std::shared_ptr<Runner> runner() { return newRunnerWithURLs({"http://127.0.0.1:4097/"}, nullptr, 0ms, {}); }

TEST(SeedRouteTest, LookupFallsBackFromCatalogToLastGoodToSeed) {
  auto r = runner();
  ir::Catalog lastGood = catalog({product("shop", {"get-a", "dup"}), product("shop", {"dup"})}, " lg-1 ");
  lastGood.CatalogFresh = true;
  r->setCatalogFallback(lastGood, true);
  r->setSeedFallback(catalog({product("shop", {"dup", "get-s"}), product("risky", {"put-x"}, false)}, "seed-1"),
                     true, false);
  const ir::Catalog live = catalog({product("live", {"get-l"})}, "live-1");

  struct Case {
    const char* path;
    const char* source;  // nullptr: not found
    const char* revision;
    const char* status;
  } cases[] = {
      {"live.get-l", "live", "live-1", ""},
      {" shop.get-a ", "last_good", "lg-1", "fallback"},
      // Two last-good tools share the path, so the seed decides.
      {"shop.dup", "seed", "seed-1", "fallback"},
      {"old.get-s", "seed", "seed-1", "fallback"},
      // The seed route takes only idempotent, non-sensitive tools.
      {"risky.put-x", nullptr, nullptr, nullptr},
      {"none.at-all", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = r->ResolveCatalogCommandWithProvenance(live, c.path);
    ASSERT_EQ(found.has_value(), c.source != nullptr);
    if (!found) continue;
    EXPECT_EQ(found->Catalog.Source, c.source);
    EXPECT_EQ(found->Catalog.Revision, c.revision);
    EXPECT_EQ(found->Catalog.Status, c.status);
    EXPECT_EQ(found->Catalog.Fresh, std::string_view(c.source) == "last_good");
  }

  // A seed command found by its alias is recorded as "seed_exact" under the
  // canonical path too.
  auto match = r->ResolveCatalogCommand(live, "old.get-s");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Path, "shop.get-s");
  executor::Invocation inv;
  inv.Product = match->Product;
  inv.Tool = match->Tool;
  EXPECT_EQ(r->catalogSourceForInvocation(inv), "seed_exact");
  inv.Tool.CLIName = "other";
  EXPECT_EQ(r->catalogSourceForInvocation(inv), "live");

  // Without seed permission nothing comes from the seed.
  r->setSeedFallback(ir::Catalog{}, false, false);
  EXPECT_FALSE(r->ResolveCatalogCommandWithProvenance(live, "shop.get-s"));
}

TEST(SeedRouteTest, UnknownToolShapes) {
  const std::string manager =
      "[MCPManager] Tool 'list_orders' not found in discovered tool routes after refresh (12 routes registered)";
  EXPECT_TRUE(managerUnknownToolError(Json(manager), " list_orders "));
  EXPECT_FALSE(managerUnknownToolError(Json(manager), "other_tool"));
  EXPECT_FALSE(managerUnknownToolError(Json(manager), " "));
  EXPECT_FALSE(managerUnknownToolError(
      Json("[MCPManager] Tool 'list_orders' not found in discovered tool routes after refresh (many routes registered)"),
      "list_orders"));
  EXPECT_FALSE(managerUnknownToolError(
      Json("[MCPManager] Tool 'list_orders' not found in discovered tool routes after refresh ( routes registered)"),
      "list_orders"));

  EXPECT_TRUE(managerUnknownToolResponse(Json{{"success", false}, {"error", manager}}.dump(), "list_orders"));
  EXPECT_FALSE(managerUnknownToolResponse(Json{{"success", true}, {"error", manager}}.dump(), "list_orders"));
  EXPECT_FALSE(managerUnknownToolResponse(Json{{"error", manager}}.dump(), "list_orders"));
  EXPECT_FALSE(managerUnknownToolResponse("not json", "list_orders"));

  const Json unknown = {{"isError", true}, {"content", {{{"type", "text"}, {"text", "Unknown tool: list_orders"}}}}};
  EXPECT_TRUE(mcpUnknownToolResult(unknown, "list_orders"));
  EXPECT_TRUE(mcpUnknownToolResult(Json{{"result", {{"result", unknown}}}}, "list_orders"));
  Json twoItems = unknown;
  twoItems["content"].push_back({{"type", "text"}, {"text", "more"}});
  EXPECT_FALSE(mcpUnknownToolResult(twoItems, "list_orders"));
  Json notError = unknown;
  notError["isError"] = "true";
  EXPECT_FALSE(mcpUnknownToolResult(notError, "list_orders"));
}

TEST(SeedRouteTest, IdentitiesTellCommandsAndAddressSetsApart) {
  executor::Invocation inv;
  inv.Product.ID = "ulvo";
  inv.Product.ServerKey = "key";
  inv.Tool.CLIName = "get-a";
  inv.Tool.RPCName = "get_a";
  inv.Catalog.Source = " seed_exact ";
  inv.Catalog.Revision = "rev";
  EXPECT_TRUE(isSeedExactInvocation(inv));
  EXPECT_EQ(seedCommandIdentity("set", inv), std::string("set\0rev\0ulvo.get-a\0get_a\0key\0", 29));
  EXPECT_EQ(seedCommandIdentity(" ", inv), "");
  inv.Catalog.Revision = " ";
  EXPECT_FALSE(isSeedExactInvocation(inv));
  EXPECT_EQ(seedCommandIdentity("set", inv), "");

  auto two = newRunnerWithURLs({" http://127.0.0.1:4097// ", "", "http://127.0.0.1:4098"}, nullptr, 0ms, {});
  EXPECT_EQ(two->seedRouteSetIdentity(), "http://127.0.0.1:4097/mcp/proxy\x1fhttp://127.0.0.1:4098/mcp/proxy");

  const errors::Error stale = seedCommandStaleError(" ");
  EXPECT_EQ(stale.Find()->Reason, "mcp_resource_not_found");
  EXPECT_EQ(stale.Find()->ServerDiag.ServerErrorCode, "");
  EXPECT_FALSE(stale.Find()->Retryable);
}

}  // namespace
}  // namespace sellbox::backend::kestrel
