/*
 * Checks how an invocation gets its defaults, how its names and async mode are derived, and how
 * diagnostics turn into JSON. The tests fill plain product, tool and diagnostics values and
 * compare whole results, with blank and padded input among the cases. They share no state, so
 * their order doesn't matter.
 */
#include "executor/invocation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "executor/result.hpp"
#include "ir/command.hpp"

namespace sellbox::executor {
namespace {

using Json = nlohmann::ordered_json;

TEST(InvocationTest, NewInvocationAppliesDefaultsAndLeavesTheRestZero) {
  ir::Product product;
  product.ID = "p";
  ir::Tool tool;
  tool.CLIName = "t";
  // Null params must come out as an empty object, while {"a":1} passes through unchanged; Params
  // is set in all three cases.
  for (const Json& params : {Json(), Json::object(), Json{{"a", 1}}}) {
    Invocation inv = NewInvocation(product, tool, params);
    ASSERT_TRUE(inv.Params.has_value());
    EXPECT_EQ(*inv.Params, params.is_null() ? Json::object() : params);
    EXPECT_EQ(inv.Product.ID, "p");
    EXPECT_EQ(inv.Tool.CLIName, "t");
    EXPECT_FALSE(inv.DryRun);
    EXPECT_EQ(inv.Async.Mode, AsyncMode::Auto);
    EXPECT_EQ(inv.Catalog, CatalogProvenance{});
    EXPECT_FALSE(inv.Compatibility.has_value());
  }
}

TEST(InvocationTest, AsyncModeFromFlags) {
  EXPECT_EQ(AsyncModeFromFlags(false, false), AsyncMode::Auto);
  EXPECT_EQ(AsyncModeFromFlags(true, false), AsyncMode::Submit);
  EXPECT_EQ(AsyncModeFromFlags(false, true), AsyncMode::Wait);
  // Wait wins when both flags are set.
  EXPECT_EQ(AsyncModeFromFlags(true, true), AsyncMode::Wait);
}

TEST(InvocationTest, DerivedNames) {
  struct Case {
    const char *id, *domain, *command, *group, *cli;
    const char *route, *path, *line;
  } cases[] = {
      {" shop ", "", "", "", "list", "shop", " shop .list", "sellbox shop  list"},
      {"shop", " \t", "ulvo", "trade", "list-trade", "shop", "ulvo.trade.list-trade", "sellbox ulvo trade list-trade"},
      {"shop", " dom ", "", "g", "", "dom", "shop.g", "sellbox shop g"},
      {"", "", "", "", "", "", "", "sellbox"},
  };
  for (const auto& c : cases) {
    ir::Product product;
    product.ID = c.id;
    product.DomainName = c.domain;
    product.Command = c.command;
    ir::Tool tool;
    tool.Group = c.group;
    tool.CLIName = c.cli;
    SCOPED_TRACE(c.path);
    // Blanks count as empty for the route: domain " \t" falls back to the id "shop", and " dom "
    // is trimmed to "dom". In the path, a command such as "ulvo" takes the place of the id, and an
    // empty group leaves no stray dot.
    EXPECT_EQ(RouteDomain(product), c.route);
    EXPECT_EQ(CommandPath(product, tool), c.path);
    EXPECT_EQ(ir::CommandString(product, tool), c.line);
  }
}

TEST(InvocationTest, DiagnosticsJSONKeepsFlagsAndDropsEmptyTexts) {
  EXPECT_EQ(DiagnosticsJSON(Diagnostics{}), Json::parse(R"({"mutating":false,"paginated":false,"idempotent":false})"));
  Diagnostics d;
  d.Mode = "local";
  d.Reason = "deprecated";
  d.Mutating = true;
  // Comparing the dumped text pins the key order too.
  EXPECT_EQ(DiagnosticsJSON(d).dump(),
            R"({"mode":"local","mutating":true,"paginated":false,"idempotent":false,"reason":"deprecated"})");
}

}  // namespace
}  // namespace sellbox::executor
