/*
 * Checks the flag plans through small made-up tools: which aliases each property wins, in what
 * order, and which one becomes the agent flag. Two helpers build a tool from a list of property
 * names and plan it with an empty product and default metadata, so paging and idempotency aliases
 * play no part. The other tests cover compatibility aliases, reserved names and the fixed tables.
 */
#include "cli/shared/flag_plan.hpp"

#include <gtest/gtest.h>

namespace sellbox::cli {
namespace {

using Strings = std::vector<std::string>;

ir::Tool planToolWith(std::string rpc, std::initializer_list<std::string> properties) {
  ir::Tool tool;
  tool.RPCName = std::move(rpc);
  tool.InputSchema = ir::Schema{};
  for (const auto& name : properties) tool.InputSchema->Properties[name].Type = "string";
  return tool;
}

FlagPlans plansOf(const ir::Tool& tool) { return buildParameterFlagPlans(ir::Product{}, tool, {}); }

// Aliases are compared as ordered lists, so a change in claim order fails here even when the same
// names are handed out. The row with blanks and capitals in the tool name shows that the fixed
// table is searched by the normalised name.
TEST(FlagPlanTest, PlansFollowTheClaimOrder) {
  struct Case {
    std::string rpc;
    std::initializer_list<std::string> properties;
    std::string property;
    bool primary;
    Strings aliases;
    std::string agent_flag;
  } cases[] = {
      {"t", {"format"}, "format", false, {}, ""},
      {"t", {"pageSize"}, "pageSize", true, {"page-size"}, "page-size"},
      {"t", {"keyword"}, "keyword", true, {}, "keyword"},
      {"t",
       {"contactZelId"},
       "contactZelId",
       true,
       {"contact-zel-id", "buyer-zel-id", "buyerZelId", "contact_zel_id", "buyer_zel_id"},
       "contact-zel-id"},
      {" GET_BUYER_BASIC_INFO ",
       {"contactZelId"},
       "contactZelId",
       true,
       {"contact-zel-id", "buyer-zel-id", "buyerZelId", "contact_zel_id", "buyer_zel_id", "zel-id", "zelId", "zelid"},
       "contact-zel-id"},
      {"t", {"productId", "prod_id"}, "prod_id", true, {"prod-id"}, "prod-id"},
      {"t", {"productId", "prod_id"}, "productId", true, {"product-id"}, "product-id"},
      {"t", {"page-size", "pageSize"}, "pageSize", true, {}, ""},
      {"query_recent_conversation", {"count"}, "count", true, {"page-size", "pageSize"}, "count"},
  };
  for (const auto& c : cases) {
    const FlagPlans plans = plansOf(planToolWith(c.rpc, c.properties));
    // ASSERT ends the whole test at the first absent property, because at() below would throw.
    ASSERT_TRUE(plans.contains(c.property)) << c.property;
    const ParameterFlagPlan& plan = plans.at(c.property);
    EXPECT_EQ(plan.PrimaryAvailable, c.primary) << c.rpc << "/" << c.property;
    EXPECT_EQ(plan.Aliases, c.aliases) << c.rpc << "/" << c.property;
    EXPECT_EQ(plan.AgentFlag, c.agent_flag) << c.rpc << "/" << c.property;
    EXPECT_EQ(plan.ParamsFileOnly, c.agent_flag.empty()) << c.rpc << "/" << c.property;
  }
}

TEST(FlagPlanTest, CompatibilityAliasesSkipReservedAndClaimedNames) {
  ir::Tool tool = planToolWith("t", {"shopName", "title"});
  tool.Compatibility = ir::CompatibilityMetadata{};
  tool.Compatibility->Version = 1;
  // Only "headline" may get through: "output" is a local flag, "shop-name" was already claimed by
  // shopName in the first pass, "bad name" is not a valid flag name and "missing" is no property.
  for (auto [alias, param] : {std::pair{"output", "title"}, std::pair{"shop-name", "title"},
                              std::pair{"headline", "title"}, std::pair{"bad name", "title"},
                              std::pair{"x", "missing"}}) {
    ir::ParameterAlias entry;
    entry.Alias = alias;
    entry.Parameter = param;
    tool.Compatibility->ParameterAliases.push_back(entry);
  }
  const FlagPlans plans = plansOf(tool);
  EXPECT_EQ(plans.at("title").Aliases, Strings{"headline"});
  // An alias from the compatibility metadata does not displace the agent flag.
  EXPECT_EQ(plans.at("title").AgentFlag, "title");
  EXPECT_EQ(plans.at("shopName").Aliases, Strings{"shop-name"});
}

TEST(FlagPlanTest, ReservedNamesAndTables) {
  ir::Tool bare;
  const ReservedFlagNames reserved = dynamicReservedParameterFlagNames(ir::Product{}, bare, {});
  EXPECT_EQ(reserved.at("input-artifact"), "semantic_local");
  EXPECT_EQ(reserved.at("select"), "semantic_local");
  EXPECT_FALSE(reserved.contains("yes"));
  EXPECT_TRUE(plansOf(bare).empty());

  // Declaring "select" frees that name from the semantic local flags, while dry-run support and
  // RequiresYes each reserve one more.
  ir::Tool occupied = planToolWith("t", {"select"});
  occupied.SupportsDryRun = true;
  overlay::ResolvedCommandMetadata mutating;
  mutating.RequiresYes = true;
  const ReservedFlagNames names = dynamicReservedParameterFlagNames(ir::Product{}, occupied, mutating);
  EXPECT_FALSE(names.contains("select"));
  EXPECT_TRUE(names.contains("dry-run") && names.contains("yes"));

  // Both lookups ignore case and outer blanks, and the parameter also ignores hyphens, so
  // "start-time" finds the row for "starttime".
  EXPECT_EQ(losslessCommandParameterAliases(" Query_Seller_Knowledge", "QUERY"), Strings{"keyword"});
  EXPECT_EQ(losslessCommandParameterAliases("query_conversation_msg_timerange", "start-time"),
            (Strings{"begin-time", "beginTime"}));
  EXPECT_EQ(commandNoopCompatibilityFlags("GET_SELLER_BASIC_INFO"), Strings{"domain"});
}

}  // namespace
}  // namespace sellbox::cli
