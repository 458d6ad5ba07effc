/*
 * Builds small catalogs by hand, turns them into command trees and compares child names, texts and
 * annotations with what the merging and focusing rules should give. Most tree tests pass a plain
 * leaf factory and a null runner, so the shape of the tree is tested apart from the real tool
 * commands; the seed catalog test uses the real factory instead. Focusing is checked from two
 * sides: which tools the factory is asked for, and whether the reduced tree still matches the full
 * one. Trees are owned by the returned pointers, and the raw command pointers taken from them are
 * valid just as long as those live.
 */
#include "cli/tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "cli/containers.hpp"
#include "backend/kestrel/seed/seed.hpp"
#include "cli/shared/surface_names.hpp"
#include "cli/tool_command.hpp"
#include "errors/error.hpp"
#include "ir/test_support.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::cli {
namespace {

ir::Tool treeTool(std::string cli, std::string group = "", std::vector<std::string> aliases = {}) {
  ir::Tool t;
  // Copied before the next line moves cli away; in the other order RPCName would read a moved-from
  // string.
  t.RPCName = cli;
  t.CLIName = std::move(cli);
  t.Group = std::move(group);
  t.Aliases = std::move(aliases);
  return t;
}

using ir::testing::product;

// Stands in for the tool command builder: a plain leaf named by surface.
CommandPtr leaf(const RunnerPtr&, const SharedProduct& shared, const ir::Tool& t) {
  const ir::Product& p = *shared;
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = t.CLIName;
  cmd->Aliases = t.Aliases;
  // The product ID goes into the short text so that, after same-named trees merge, a test can tell
  // whose tool survived: "a:list" against "b:list".
  cmd->Short = p.ID + ":" + t.RPCName;
  cmd->Annotations[std::string(kAnnotationDynamicPath)] = surfaceCommandPath(p, t);
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
  return cmd;
}

// Children come in name order, not in the order they were added, so expected lists are written
// sorted: list, get and cancel read back as cancel, get, list.
std::vector<std::string> names(const cobracmd::Command* cmd) {
  std::vector<std::string> out;
  for (auto* child : cmd->Commands()) out.push_back(child->Name());
  return out;
}

TEST(SurfaceNamesTest, TokensAndAliases) {
  ir::Product ops = product("p1", "Ulvo_Ops", {});
  // The surfaced name is lower case with hyphens, and the catalog's own spelling stays usable as
  // an alias.
  EXPECT_EQ(surfaceProductCommand(ops), "ulvo-ops");
  EXPECT_EQ(surfaceProductAliases(ops), std::vector<std::string>{"Ulvo_Ops"});
  // With no command given, the name comes from the product ID, and the double underscore becomes a
  // single hyphen.
  EXPECT_EQ(surfaceProductCommand(product("veltrix__im", "", {})), "veltrix-im");

  // The declared alias equals the surfaced name and so drops out, while the differing CLI spelling
  // takes its place as the alias.
  ir::Tool query = treeTool("Query_List", "", {"query-list"});
  EXPECT_EQ(surfaceToolName(query), "query-list");
  EXPECT_EQ(surfaceToolAliases(query), std::vector<std::string>{"Query_List"});
  EXPECT_EQ(normalizeCommandPath("Ulvo. Order_Mgmt .List"), "ulvo.order-mgmt.list");
  // Empty segments, here from the double dot and the trailing one, disappear; case and underscores
  // are normalized in this function too.
  EXPECT_EQ(normalizeCommandPathLiteral(" ulvo..Order_Mgmt. "), "ulvo.order-mgmt");
  EXPECT_EQ(rootCommandSegment(" ulvo.qk.send "), "ulvo");
}

TEST(TreeTest, ProductsGroupsAndMerging) {
  ir::Catalog catalog;
  // Both group spellings normalize to order-mgmt, so the two tools must land in one container.
  catalog.Products.push_back(product("a", "ulvo", {treeTool("list", "Order_Mgmt"), treeTool("get", "order-mgmt"),
                                                   treeTool("secret", "", {}), treeTool("ping")}));
  catalog.Products[0].Tools[2].Hidden = true;
  catalog.Products[0].Description = "first";
  // Shares the root name of product a, so it merges into that command: its alias is added, but its
  // description is ignored because the first one is not blank.
  ir::Product second = product("b", "ulvo", {treeTool("list", "order-mgmt"), treeTool("cancel", "order-mgmt")});
  second.Aliases = {"u"};
  second.Description = "second";
  catalog.Products.push_back(second);
  ir::Product child = product("c", "reports", {treeTool("daily")});
  // Parent holds a product ID, not a command name: "a", not "ulvo".
  child.Parent = "a";
  catalog.Products.push_back(child);
  ir::Product skipped = product("d", "gone", {treeTool("x")});
  skipped.Skip = true;
  catalog.Products.push_back(skipped);

  std::vector<CommandPtr> top = buildCommands(catalog, nullptr, leaf);
  // Four products leave one top-level command: b merges into a, c moves under a, and d is skipped.
  ASSERT_EQ(top.size(), 1u);
  cobracmd::Command* ulvo = top[0].get();
  EXPECT_EQ(ulvo->Short, "first");
  EXPECT_EQ(ulvo->Aliases, std::vector<std::string>{"u"});
  EXPECT_EQ(names(ulvo), (std::vector<std::string>{"order-mgmt", "ping", "reports"}));
  cobracmd::Command* group = ChildByName(ulvo, "order-mgmt");
  EXPECT_EQ(names(group), (std::vector<std::string>{"cancel", "get", "list"}));
  // The first product's tool of a repeated name stays.
  EXPECT_EQ(ChildByName(group, "list")->Short, "a:list");
  EXPECT_EQ(group->Annotations.at(std::string(kAnnotationDynamicPath)), "ulvo.order-mgmt");
  EXPECT_EQ(group->Annotations.at(std::string(kAnnotationDynamicString)), "sellbox ulvo order-mgmt");
  // Annotations are set when the container is built and placement does not rewrite them, so a
  // nested product keeps its own segment rather than taking ulvo.
  EXPECT_EQ(ChildByName(ulvo, "reports")->Annotations.at(std::string(kAnnotationDynamicProduct)), "reports");

  // Catalog descriptions are keyed by command name and applied after merging, so this one replaces
  // even the non-empty "first".
  catalog.CommandDescriptions["ulvo"] = "marketplace";
  EXPECT_EQ(BuildDynamicCommands(catalog, nullptr, leaf)[0]->Short, "marketplace");
}

TEST(TreeTest, FocusedBuildsOnlyTheToolsTheWordsReach) {
  ir::Catalog catalog;
  catalog.Products.push_back(product("a", "ulvo", {treeTool("list", "Order_Mgmt"), treeTool("get", "order-mgmt"),
                                                   treeTool("ping", "", {"pong"})}));
  ir::Product second = product("b", "ulvo", {treeTool("list", "order-mgmt"), treeTool("cancel", "order-mgmt")});
  second.Aliases = {"u"};
  catalog.Products.push_back(second);
  catalog.Products.push_back(product("c", "other", {treeTool("daily", "reports")}));

  // In "u.order-mgmt.get" the dots yield three words, which fills the limit, so "extra" is not
  // looked at. The alias u belongs to product b, yet it selects the root name ulvo and thus
  // reaches a:get. A "--" after "ulvo" leaves one word, too few to focus.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> built;  // product:rpc of the tools built; nullopt: all of them
  } cases[] = {
      {{"ulvo", "order-mgmt"}, {{"a:list", "a:get", "b:list", "b:cancel"}}},
      {{"ulvo", "Order_Mgmt", "LIST", "--x", "1"}, {{"a:list", "b:list"}}},
      {{"u.order-mgmt.get", "extra"}, {{"a:get"}}},
      {{"ulvo", "pong"}, {{"a:ping"}}},
      {{"other", "reports", "--help"}, {{"c:daily"}}},
      {{"ulvo"}, std::nullopt},
      {{"--debug", "ulvo", "ping"}, std::nullopt},
      {{"ulvo", "order-mgmt", "nope"}, std::nullopt},
      {{"ulvo", "nope"}, std::nullopt},
      {{"ulvo", "--", "order-mgmt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> built;
    auto recording = [&](const RunnerPtr& r, const SharedProduct& p, const ir::Tool& t) {
      // Records requests, not survivors: b:list is built and then dropped when b merges into a, so
      // it still appears in the expected lists.
      built.push_back(p->ID + ":" + t.RPCName);
      return leaf(r, p, t);
    };
    const std::optional<ToolIndexSet> only = focusedToolIndexes(catalog, c.args);
    // No path is passed, so unreached tools are left out while their containers are still made.
    const std::vector<CommandPtr> top = buildCommands(catalog, nullptr, recording, only ? &*only : nullptr);
    ASSERT_EQ(top.size(), 2u);
    // Containers stand whatever is built.
    EXPECT_NE(ChildByName(top[0].get(), "order-mgmt"), nullptr);
    EXPECT_NE(ChildByName(top[1].get(), "reports"), nullptr);
    if (c.built) {
      EXPECT_EQ(built, *c.built) << c.args[0];
    } else {
      // Three tools of a, two of b and one of c: without a focus the factory is called for all
      // six.
      EXPECT_EQ(built.size(), 6u) << c.args[0];
    }
  }

  // A product placed under another moves the words down a level.
  catalog.Products[2].Parent = "a";
  // These words would reach a:ping alone if no product had a parent; one nested product is enough
  // to turn focusing off for the whole catalog.
  const std::vector<std::string> args = {"ulvo", "ping"};
  EXPECT_FALSE(focusedToolIndexes(catalog, args));
}

// A run gets the containers on the way to its tools, as the whole tree has
// them; help gets every container.
TEST(TreeTest, ARunBuildsOnlyThePathToItsTools) {
  ir::Catalog catalog;
  ir::Product first = product("a", "ulvo", {treeTool("list", "Order_Mgmt"), treeTool("ping")});
  first.Description = "first";
  catalog.Products.push_back(first);
  ir::Product second = product("b", "ulvo", {treeTool("cancel", "order-mgmt", {"void"}), treeTool("daily", "reports")});
  second.Aliases = {"u"};
  catalog.Products.push_back(second);
  catalog.Products.push_back(product("c", "other", {treeTool("x", "g")}));

  // Empty arguments mean no focus, so the same helper also builds the full tree used for
  // comparison.
  auto tree = [&](std::vector<std::string> args) {
    auto root = std::make_unique<cobracmd::Command>();
    root->Use = "sellbox";
    for (auto& cmd : BuildDynamicCommands(catalog, nullptr, leaf, args)) root->AddCommand(std::move(cmd));
    return root;
  };
  // Both u and void are aliases, so the path has to be found through aliases and still carry the
  // surfaced names.
  const auto run = tree({"u", "order-mgmt", "void", "--x", "1"});
  EXPECT_EQ(names(run.get()), std::vector<std::string>{"ulvo"});
  cobracmd::Command* ulvo = ChildByName(run.get(), "ulvo");
  EXPECT_EQ(names(ulvo), std::vector<std::string>{"order-mgmt"});
  EXPECT_EQ(names(ChildByName(ulvo, "order-mgmt")), std::vector<std::string>{"cancel"});

  const auto whole = tree({});
  cobracmd::Command* full = ChildByName(whole.get(), "ulvo");
  EXPECT_EQ(names(full), (std::vector<std::string>{"order-mgmt", "ping", "reports"}));
  // The containers on the way read as in the whole tree: names, texts, annotations.
  for (auto [got, want] :
       {std::pair{ulvo, full}, std::pair{ChildByName(ulvo, "order-mgmt"), ChildByName(full, "order-mgmt")}}) {
    EXPECT_EQ(got->Aliases, want->Aliases);
    // The text "first" comes from product a, which has no requested tool. This holds because
    // toolPathOf keeps every product sharing the root name; keeping just b would change the
    // container's text.
    EXPECT_EQ(got->Short, want->Short);
    EXPECT_EQ(got->Annotations, want->Annotations);
  }

  // Help lists every container (tool commands out of reach are not built).
  const auto help = tree({"ulvo", "order-mgmt", "cancel", "--help"});
  EXPECT_EQ(names(help.get()), (std::vector<std::string>{"other", "ulvo"}));
  // The ping command is missing because it is a tool out of reach, whereas reports is a container
  // and stays, though empty.
  EXPECT_EQ(names(ChildByName(help.get(), "ulvo")), (std::vector<std::string>{"order-mgmt", "reports"}));
}

// Every tool command built for its own words equals the one of the whole tree.
TEST(TreeTest, FocusedToolCommandsEqualTheFullTreeOnTheSeedCatalog) {
  auto seed = backend::kestrel::loadSeedCatalog();
  ASSERT_TRUE(seed) << seed.error().Text();
  // Flattens what a user or the program reads from a command into one string, so a difference in
  // any part shows up as a text mismatch.
  auto describe = [](cobracmd::Command* cmd) {
    std::string out = cmd->CommandPath() + "\n" + cmd->Short + "\n" + cmd->Example + "\n" + cmd->UsageString();
    for (const auto& alias : cmd->Aliases) out += "alias " + alias + "\n";
    for (const auto& [key, value] : cmd->Annotations) out += key + "=" + value + "\n";
    return out;
  };
  auto root = std::make_unique<cobracmd::Command>();
  root->Use = "sellbox";
  for (auto& cmd : BuildDynamicCommands(*seed, nullptr, newToolCommand)) root->AddCommand(std::move(cmd));
  std::vector<cobracmd::Command*> leaves;
  // A std::function is used because the lambda calls itself by name.
  std::function<void(cobracmd::Command*)> walk = [&](cobracmd::Command* cmd) {
    if (!cmd->HasSubCommands() && cmd->Annotations.contains(std::string(kAnnotationDynamicPath))) leaves.push_back(cmd);
    for (auto* child : cmd->Commands()) walk(child);
  };
  walk(root.get());
  // Guards the loop below, which would pass without checking anything if the walk found no leaves.
  ASSERT_GT(leaves.size(), 100u);
  for (cobracmd::Command* want : leaves) {
    const std::vector<std::string> words = strutil::Split(want->CommandPath(), " ");
    // The first word is the root's own name, sellbox, which is not part of the arguments.
    const std::vector<std::string> args(words.begin() + 1, words.end());
    auto focused = std::make_unique<cobracmd::Command>();
    // Must equal the full tree's root name, since the command path is part of the compared text.
    focused->Use = "sellbox";
    for (auto& cmd : BuildDynamicCommands(*seed, nullptr, newToolCommand, args)) focused->AddCommand(std::move(cmd));
    cobracmd::Command* got = focused.get();
    // ChildByName returns null for a null command, so a word missing midway carries through to the
    // assertion instead of crashing.
    for (const auto& word : args) got = ChildByName(got, word);
    ASSERT_NE(got, nullptr) << want->CommandPath();
    EXPECT_EQ(describe(got), describe(want));
  }
}

TEST(TreeTest, SurfaceConflictsNameBothTools) {
  ir::Catalog catalog;
  // Tools and groups differ in raw spelling but both surface as ulvo g list-items, which is the
  // conflict; the message quotes the raw spellings so each entry can be found in the catalog.
  catalog.Products.push_back(product("a", "ulvo", {treeTool("List_Items", "g"), treeTool("list-items", "G")}));
  errors::Error err = validateSurfaceCatalog(catalog);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Find()->Reason, "catalog_surface_conflict");
  EXPECT_NE(err.Text().find("\"ulvo.g.List_Items\""), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("\"ulvo.G.list-items\""), std::string::npos) << err.Text();

  // A hidden tool gets no command, so it no longer competes for the name.
  catalog.Products[0].Tools[1].Hidden = true;
  EXPECT_FALSE(validateSurfaceCatalog(catalog));
}

TEST(ContainerTest, ListingAndSuggestions) {
  ir::Catalog catalog;
  ir::Product p = product("a", "ulvo", {treeTool("list", "orders"), treeTool("ping")});
  p.Description = "shop";
  catalog.Products.push_back(p);
  ir::Product hidden_child = product("h", "hidden", {treeTool("x")});
  hidden_child.Parent = "a";
  // Hidden children stay out of the listing, which is why the payload below has two entries and
  // not three.
  hidden_child.Hidden = true;
  catalog.Products.push_back(hidden_child);
  std::vector<CommandPtr> top = buildCommands(catalog, nullptr, leaf);
  const nlohmann::ordered_json payload = dynamicContainerPayload(*top[0]);
  EXPECT_EQ(payload["node_type"], "product");
  EXPECT_EQ(payload["summary"], "shop");
  ASSERT_EQ(payload["children"].size(), 2u);
  EXPECT_EQ(payload["children"][0]["path"], "ulvo.orders");
  EXPECT_EQ(payload["children"][0]["node_type"], "group");
  EXPECT_EQ(payload["children"][0]["child_count"], 1);
  EXPECT_EQ(payload["children"][1]["node_type"], "command");
  EXPECT_FALSE(payload["children"][1].contains("child_count"));

  // Case is ignored, and "pin" is one edit from both candidates yet gives ping although pint is
  // listed first. The accented letter takes two bytes in UTF-8 but still matches its plain form.
  // Words with nothing in common, or an empty input, give an empty suggestion.
  struct Case {
    std::string input;
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {"ORDRS", {"orders", "ping"}, "orders"},
      {"abcd", {"wxyz"}, ""},
      {"pin", {"pint", "ping"}, "ping"},
      {"café", {"cafe"}, "cafe"},
      {"", {"x"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closestSuggestion(c.input, c.candidates), c.want) << c.input;

  // Candidates come from the container's own children, so the swapped letters in "ordres" lead to
  // the orders group.
  errors::Error err = unknownDynamicSubcommandError("ordres", *top[0]);
  ASSERT_TRUE(err.Find());
  EXPECT_EQ(err.Find()->Reason, "unknown_command");
  EXPECT_EQ(err.Find()->Hint, "Did you mean `orders`?");
}

}  // namespace
}  // namespace sellbox::cli
