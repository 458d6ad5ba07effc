/*
 * Checks the renaming passes by comparing the CLI names of all tools, hidden and skipped ones
 * included, with a full expected list. The names helper flattens products and then their tools in
 * vector order, so expected entries are matched by position.
 */
#include "mcp2cli/cli_name_conflicts.hpp"

#include <gtest/gtest.h>
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::product;
using testing::tool;

std::vector<std::string> names(const std::vector<ir::Product>& products) {
  std::vector<std::string> out;
  for (const ir::Product& p : products) {
    for (const ir::Tool& t : p.Tools) out.push_back(t.CLIName);
  }
  return out;
}

TEST(EnforceUniqueCLINames, StableThenFrozenThenRPCOrderWins) {
  std::vector<ir::Product> products = {
      product("veltrix__other-service", {tool("a_query_recent_conversation", "query-recent-conversation"),
                                         tool("b_tool", "send-msg"), tool("a_tool", "send-msg"),
                                         tool("z_tool", "list-conversation"), tool("b-tool", "b-tool")}),
      product("veltrix__ulvo-im-server", {tool("query_recent_conversation", "query-recent-conversation"),
                                          tool("send_msg", "send-msg")}),
  };
  // Tools of the first product lose here to tools of the second, which works only because both
  // products share one command and group.
  EnforceUniqueCLINames(products);
  EXPECT_EQ(names(products), (std::vector<std::string>{
                                 "a-query-recent-conversation",  // loses to the stable tool
                                 "b-tool-2",                     // kebab form taken by "b-tool"
                                 "a-tool",                       // loses to the frozen tool
                                 "z-tool",                       // the legacy name is reserved
                                 "b-tool",                       // RPC name "b-tool" sorts before "b_tool"
                                 "query-recent-conversation", "send-msg"}));
}

TEST(EnforceUniqueCLINames, BucketsAreCommandAndGroupOfVisibleTools) {
  ir::Tool hidden = tool("c", "x");
  hidden.Hidden = true;
  ir::Product skipped = product("d3", {tool("a", "x")});
  skipped.Skip = true;
  std::vector<ir::Product> products = {
      product("d1", {tool("b", "x"), tool("c", "x", "ads"), hidden}),
      product("d2", {tool("a", "x")}),
      skipped,
  };
  // A different command alone keeps d2 out of d1's bucket, so both keep "x".
  products[1].Command = "tool";
  EnforceUniqueCLINames(products);
  EXPECT_EQ(names(products), (std::vector<std::string>{"x", "x", "x", "x", "x"}));

  products[1].Command = "ulvo";
  EnforceUniqueCLINames(products);
  // Now "a" and "b" compete for "x". RPC name "a" ranks first, so d2 keeps it and d1's first tool
  // falls back to "b". The "ads", hidden and skipped tools lie outside that bucket.
  EXPECT_EQ(names(products), (std::vector<std::string>{"b", "x", "x", "x", "x"}));
}

TEST(EnforceStableToolSurfaceConflicts, OnlyTouchesBucketsWithStableTools) {
  std::vector<ir::Product> products = {
      product("veltrix__ulvo-im-server", {tool("query_conversation_info", "info"), tool("b", "info")}),
      product("d", {tool("b", "same", "ads"), tool("a", "same", "ads")}),
  };
  EnforceStableToolSurfaceConflicts(products);
  // The stable tool keeps "info" and its rival becomes "b". The "ads" bucket has a duplicate but
  // no stable tool, so both names stay "same".
  EXPECT_EQ(names(products), (std::vector<std::string>{"info", "b", "same", "same"}));
}

}  // namespace
}  // namespace sellbox::mcp2cli
