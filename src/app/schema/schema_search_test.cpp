/*
 * Checks keyword search, the related-tool lookup and deprecation marking against small catalogs
 * built in memory. One helper makes a tool, a second arranges such tools into a two-product
 * catalog, and a third reduces a result list to its paths so that its order can be compared
 * directly. The ranking, static-command and related tests each take a fresh copy of that catalog,
 * and the others build their own. The expected path lists are exact, so adding a tool to the
 * shared catalog can change several of them at once.
 */
#include "app/schema/schema_search.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "cobracmd/command.hpp"
#include "ir/test_support.hpp"

namespace sellbox::app {
namespace {

using T2Json = nlohmann::ordered_json;

ir::Tool t2Tool(std::string cli, std::string group, std::string description, std::string resource = "") {
  ir::Tool tool;
  tool.CLIName = std::move(cli);
  // Read from the member, since cli has already been moved from.
  tool.RPCName = tool.CLIName;
  tool.Group = std::move(group);
  tool.Description = std::move(description);
  tool.Workflow.Resource = std::move(resource);
  tool.MutatingOverride = false;
  return tool;
}

using ir::testing::product;

// Two products sharing a group name and a workflow resource, plus retired
// tools that must never surface.
ir::Catalog t2Catalog() {
  // The resource spellings "Order", " order " and "ORDER" differ in case and outer blanks, yet the
  // related tests expect them to count as one resource.
  ir::Tool list = t2Tool("list", "orders", "List the orders of a shop", "Order");
  list.Workflow.Phase = "discover";
  list.Workflow.Produces = {"order_id"};
  ir::Tool get = t2Tool("get", "orders", "Show one order", " order ");
  get.Workflow.Requires = {"order_id"};
  ir::Catalog catalog;
  // The second argument of product, where not empty, replaces the first in paths: the erp tools
  // appear as books.orders.sync, while shop keeps its own name. A tool without a group gets a
  // two-part path, as in shop.ping. The two retired tools are marked as such by their description
  // alone.
  catalog.Products = {
      product("shop", "",
              {list, get, t2Tool("list", "items", "Items for sale"), t2Tool("cancel", "orders", "Cancel it"),
               t2Tool("old-list", "orders", "DEPRECATED: order list", "order"), t2Tool("ping", "", "Health")}),
      product("erp", "books",
              {t2Tool("sync", "orders", "Sync ledger", "ORDER"), t2Tool("close", "orders", "Close ledger"),
               t2Tool("legacy", "orders", "已废弃 ledger", "order")}),
  };
  return catalog;
}

std::vector<std::string> t2Paths(const T2Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.at("path").get<std::string>());
  return out;
}

TEST(T2SchemaSearch, RanksByMatchedWordsThenPath) {
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> paths;
  };
  // Letter case and extra blanks in the query do not affect matching, and limit 0 falls back to
  // the default. A blank query filters nothing: it returns the seven usable tools of the nine, in
  // path order.
  const Case cases[] = {
      // "order" also matches the books tools through their group "orders".
      {" Order  LIST ", 100,
       {"shop.orders.list", "books.orders.close", "books.orders.sync", "shop.items.list", "shop.orders.cancel",
        "shop.orders.get"}},
      {"order list", 1, {"shop.orders.list"}},
      {"ledger", 0, {"books.orders.close", "books.orders.sync"}},
      {"ledger", 1, {"books.orders.close"}},
      {"list list", 100, {"shop.items.list", "shop.orders.list"}},
      {"nothing-here", 100, {}},
      {"   ", 100,
       {"books.orders.close", "books.orders.sync", "shop.items.list", "shop.orders.cancel", "shop.orders.get",
        "shop.orders.list", "shop.ping"}},
  };
  const ir::Catalog catalog = t2Catalog();
  for (const Case& c : cases) {
    const T2Json payload = searchPayload(catalog, c.limit, c.query);
    EXPECT_EQ(payload.at("query"), c.query);
    EXPECT_EQ(t2Paths(payload.at("matches")), c.paths) << c.query;
    // The count is taken after the cut: "order list" with limit 1 reports 1, although six tools
    // match.
    EXPECT_EQ(payload.at("count"), c.paths.size()) << c.query;
  }
}

TEST(T2SchemaSearch, DefaultLimitIsTwenty) {
  std::vector<ir::Tool> tools;
  for (int i = 0; i < 25; ++i) tools.push_back(t2Tool("t" + std::to_string(100 + i), "", "thing"));
  ir::Catalog catalog;
  catalog.Products = {product("p", "", tools)};
  for (int limit : {0, -3}) {
    const auto cut = searchPayload(catalog, limit, "thing");
    EXPECT_EQ(cut.at("count"), 20) << limit;
    EXPECT_EQ(cut.at("total"), 25) << limit;  // the answer says that more matched
    EXPECT_EQ(cut.at("truncated"), true) << limit;
  }
  // A limit above the number of matches cuts nothing, so count equals total.
  const auto all = searchPayload(catalog, 100, "thing");
  EXPECT_EQ(all.at("count"), 25);
  EXPECT_EQ(all.at("total"), 25);
  EXPECT_EQ(all.at("truncated"), false);
}

TEST(T2SchemaSearch, MatchObject) {
  struct Case {
    std::optional<bool> paginated;
    std::optional<std::string> outputProperty;
    bool want;
  };
  // An explicit Paginated value wins over the output schema, so false stays false despite
  // nextCursor. When it is unset, a property named nextCursor or next_cursor implies paging, but
  // plain cursor does not.
  const Case cases[] = {
      {false, "nextCursor", false}, {std::nullopt, "nextCursor", true}, {std::nullopt, "next_cursor", true},
      {std::nullopt, "cursor", false}, {std::nullopt, std::nullopt, false}, {true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    ir::Tool tool = t2Tool("list", "orders", "List orders");
    tool.MutatingOverride = true;
    tool.Paginated = c.paginated;
    if (c.outputProperty) {
      tool.OutputSchema = ir::Schema{};
      tool.OutputSchema->Properties[*c.outputProperty].Type = "string";
    }
    tool.InputSchema = ir::Schema{};
    tool.InputSchema->Properties["shop_id"].Type = "string";
    tool.InputSchema->Properties["page"].Type = "integer";
    // "ghost" is required but is not a declared property, and "page" is declared but not required;
    // neither may appear in required_params.
    tool.InputSchema->Required = {"shop_id", "ghost"};
    ir::Catalog catalog;
    catalog.Products = {product("shop", "", {tool})};
    const T2Json match = searchPayload(catalog, 10, "orders").at("matches").at(0);
    EXPECT_EQ(match.at("paginated"), c.want);
    EXPECT_EQ(match.at("command"), "sellbox shop orders list");
    EXPECT_EQ(match.at("description"), "List orders");
    EXPECT_EQ(match.at("required_params"), T2Json::array({"shop_id"}));
    EXPECT_EQ(match.at("mutating"), true);
  }
  ir::Catalog bare;
  bare.Products = {product("shop", "", {t2Tool("ping", "", "Health")})};
  // A tool with no input schema set still gets an empty array here, not null or a missing key.
  EXPECT_EQ(searchPayload(bare, 10, "ping").at("matches").at(0).at("required_params"), T2Json::array());
}

TEST(T2SchemaSearch, StaticCommandsUnderTheRootRankAmongTheTools) {
  cobracmd::Command root;
  root.Use = "sellbox";
  cobracmd::Command* flow = &root.AddCommand(newCommandGroup("workflow", "Run workflows"));
  attachStaticContract(flow, StaticCommandContract{});
  cobracmd::Command* chat = &flow->AddCommand(newCommandGroup("chat-analysis", "Chat analysis"));
  attachStaticContract(chat, StaticCommandContract{});
  // Either switch can keep a leaf out of the results: being hidden, or having no contract.
  auto leaf = [&](cobracmd::Command* parent, const char* name, bool contract, bool hidden) {
    auto cmd = cobracmd::NewCommand(name, "Fetch order messages");
    cmd->Hidden = hidden;
    if (contract) {
      StaticCommandContract c;
      c.Mutating = true;
      // The flag mapped to false must not show up in required_params.
      c.RequiredFlags = {{"input-file", true}, {"optional", false}};
      attachStaticContract(cmd.get(), c);
    }
    // The parent takes over the command here, so the contract has to be attached before this move.
    parent->AddCommand(std::move(cmd));
  };
  leaf(chat, "fetch-messages", true, false);
  leaf(chat, "hidden-fetch", true, true);
  leaf(chat, "uncontracted-fetch", false, false);
  // A group without a contract (a catalog group holding local commands) is walked too.
  cobracmd::Command* closed = &root.AddCommand(newCommandGroup("closed", "No contract"));
  leaf(closed, "fetch-closed", true, false);

  // The hyphenated term is matched whole: fetch-messages scores 2, while fetch-closed scores 1
  // through "order" in its text. Limit 10 leaves room for the excluded leaves as well, so their
  // absence below is not an effect of the cut.
  const T2Json payload = searchPayload(t2Catalog(), 10, "fetch-messages order", &root);
  const T2Json& matches = payload.at("matches");
  // Stops the test here, because at(0) would throw on an empty list.
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ(matches.at(0).at("path"), "workflow.chat-analysis.fetch-messages");
  EXPECT_EQ(matches.at(0).at("command"), "sellbox workflow chat-analysis fetch-messages");
  EXPECT_EQ(matches.at(0).at("description"), "Fetch order messages");
  EXPECT_EQ(matches.at(0).at("required_params"), T2Json::array({"input-file"}));
  EXPECT_EQ(matches.at(0).at("mutating"), true);
  const auto paths = t2Paths(matches);
  EXPECT_NE(std::ranges::find(paths, "closed.fetch-closed"), paths.end());
  for (const std::string& path : t2Paths(matches)) {
    EXPECT_EQ(path.find("hidden-fetch"), std::string::npos);
    EXPECT_EQ(path.find("uncontracted"), std::string::npos);
  }
  // Without a root only the catalog is searched.
  EXPECT_EQ(searchPayload(t2Catalog(), 10, "fetch-messages").at("count"), 0);
}

TEST(T2SchemaSearch, DeprecatedMarkers) {
  // Markers are found inside longer text and in any letter case; "do use" shows that part of a
  // phrase is not enough.
  const std::pair<std::string, bool> cases[] = {
      {"This is Deprecated", true}, {"do NOT use this", true}, {"已废弃", true}, {"请不要使用", true},
      {"禁止使用", true},         {"废弃接口", true},        {"List orders", false}, {"do use", false},
  };
  for (const auto& [description, want] : cases) {
    EXPECT_EQ(isDeprecatedSchemaTool(t2Tool("x", "", description)), want) << description;
  }
  // The title alone is enough, even with a harmless description.
  ir::Tool titled = t2Tool("x", "", "fine");
  titled.Title = "deprecated";
  EXPECT_TRUE(isDeprecatedSchemaTool(titled));
}

TEST(T2SchemaRelated, ListsSharedResourceAndSameProductGroup) {
  struct Entry {
    std::string path, reason;
  };
  struct Case {
    std::string target, foundPath;
    std::vector<Entry> entries;
  };
  // The target may be written with blanks or dots. A tool sharing both resource and group, such as
  // shop.orders.get, is listed once, with the resource as its reason. Empty values relate nothing:
  // shop.ping has neither and gets an empty list. The target itself and retired tools are left
  // out.
  const Case cases[] = {
      // Resource matches cross products in any case; the group match stays
      // within the product, so books.orders.close is not related here.
      {"shop orders  list", "shop.orders.list",
       {{"books.orders.sync", "same_workflow_resource"},
        {"shop.orders.cancel", "same_group"},
        {"shop.orders.get", "same_workflow_resource"}}},
      {"books.orders.close", "books.orders.close", {{"books.orders.sync", "same_group"}}},
      {"shop.ping", "shop.ping", {}},
  };
  const ir::Catalog catalog = t2Catalog();
  for (const Case& c : cases) {
    const T2Json payload = relatedPayload(catalog, c.target);
    EXPECT_EQ(payload.at("path"), c.foundPath) << c.target;
    // A size mismatch ends the test before the loop indexes past the shorter list.
    ASSERT_EQ(payload.at("related").size(), c.entries.size()) << c.target;
    EXPECT_EQ(payload.at("count"), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(payload.at("related").at(i).at("path"), c.entries[i].path) << c.target;
      EXPECT_EQ(payload.at("related").at(i).at("reason"), c.entries[i].reason) << c.target;
    }
  }
}

TEST(T2SchemaRelated, PayloadShape) {
  const ir::Catalog catalog = t2Catalog();
  const T2Json payload = relatedPayload(catalog, "shop.orders.get");
  EXPECT_EQ(payload.at("command"), "sellbox shop orders get");
  // The resource is returned as stored, blanks included, although it is compared without them.
  // Phase and produces are unset on this tool and are omitted.
  EXPECT_EQ(payload.at("workflow"), T2Json::parse(R"({"resource":" order ","requires":["order_id"]})"));
  const T2Json& list = payload.at("related").back();  // shop.orders.list
  // Unlike the workflow object above, a related entry keeps an empty requires, as null.
  EXPECT_EQ(list, T2Json::parse(R"({"command":"sellbox shop orders list","path":"shop.orders.list",
      "description":"List the orders of a shop","phase":"discover","requires":null,"produces":["order_id"],
      "reason":"same_workflow_resource"})"));

  // Comparing the dumped text also fixes the key order and shows that an unknown path gets no
  // count; its blanks are kept.
  EXPECT_EQ(relatedPayload(catalog, " nope.x ").dump(), R"({"path":" nope.x ","related":[]})");
  // A tool without workflow data yields an empty object, so the key can be read without a check.
  EXPECT_EQ(relatedPayload(catalog, "shop.ping").at("workflow"), T2Json::object());
}

}  // namespace
}  // namespace sellbox::app
