/*
 * Runs the hybrid schema functions against a seeded toolkit catalog and a command tree built in
 * memory. Each test creates its own rig, so removing tools or adding commands in one does not
 * affect another. Tests that merge or search directly call `ensure()` first, while `path()` goes
 * through the lookup that ensures the root itself. Hand-written JSON covers malformed items and
 * absent keys.
 */
#include "app/schema/schema_hybrid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/frame/annotations.hpp"
#include "app/schema/schema_compact.hpp"
#include "app/schema/schema_paths.hpp"
#include "app/frame/ulvo_qmv_hybrid.hpp"
#include "cobracmd/command.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "mcpadapter/qmv/test_support.hpp"

namespace sellbox::app {
namespace {

using T3Json = nlohmann::ordered_json;

// The root owns the command tree, so the raw pointers handed out by `child()` are valid only while
// the rig lives. The catalog is a plain member so that a test can edit it before the tree is
// built.
struct T3Rig {
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  std::shared_ptr<executor::Runner> runner = std::make_shared<executor::testing::ScriptedRunner>();
  ir::Catalog catalog = mcpadapter::qmv::testing::seedCatalog();
  T3Rig() { root->Use = "sellbox"; }
  // Passes the same empty scope hash and environment as `path()`, so mixing the two describes one
  // and the same root.
  void ensure() { ensureULVOQMVHybridRoot(root.get(), catalog, runner, "", ""); }
  // Dereferences `parent`, so an outer lookup must have succeeded before its result is passed in
  // again.
  cobracmd::Command* child(cobracmd::Command* parent, std::string_view name) {
    for (cobracmd::Command* c : parent->Commands())
      if (c->Name() == name) return c;
    return nullptr;
  }
  // A failed lookup is recorded without ending the test and yields a null JSON value; a later
  // `at()` on that value then throws.
  T3Json path(std::string_view p, bool recursive) {
    auto got = qmvHybridPathPayload(root.get(), catalog, runner, "", "", p, recursive);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().Text());
    return got.value_or(T3Json());
  }
};

// Keeps the order of the list, so comparing the result checks sorting as well as content. An
// element without a string path throws.
std::vector<std::string> t3Paths(const T3Json& list) {
  std::vector<std::string> out;
  for (const T3Json& e : list) out.push_back(e.at("path").get<std::string>());
  return out;
}

TEST(SchemaHybrid, CompleteCatalogBuildsOneTreeOnceAndMergesOverview) {
  T3Rig rig;
  rig.ensure();
  rig.ensure();  // a second request changes nothing
  // One child after two calls shows that ensuring the root again does not add a second `ulvo-qmv`.
  ASSERT_EQ(rig.root->Commands().size(), 1u);
  cobracmd::Command* qmv = rig.child(rig.root.get(), "ulvo-qmv");
  ASSERT_NE(qmv, nullptr);
  cobracmd::Command* flow = rig.child(qmv, "publishflow");
  ASSERT_NE(flow, nullptr);
  EXPECT_FALSE(flow->Hidden);
  EXPECT_EQ(std::ranges::count_if(qmv->Commands(), [](auto* c) { return c->Name() == "publishflow"; }), 1);
  EXPECT_EQ(flow->Commands().size(), 4u);

  T3Json overview = {{"static_commands", T3Json::array({{{"path", "ulvo-qmv"}}, {{"path", "auth"}}})}};
  T3Json summary = CatalogSummaryPayload(rig.catalog);
  mergeQMVHybridCatalogSummary(rig.root.get(), rig.catalog, overview, summary);
  EXPECT_EQ(t3Paths(overview["static_commands"]), std::vector<std::string>{"auth"});
  // Points into `summary`, so `summary` must not change while the pointer is in use.
  const T3Json* entry = nullptr;
  for (const T3Json& p : summary.at("products"))
    if (p.value("path", "") == "ulvo-qmv") entry = &p;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->at("node_type"), "hybrid");
  EXPECT_EQ(entry->at("source_kind"), "hybrid");
  EXPECT_EQ(entry->at("child_count"), 2);
  EXPECT_EQ(t3Paths(entry->at("children")), (std::vector<std::string>{"ulvo-qmv.product", "ulvo-qmv.publishflow"}));
  // Equality depends on the catalog having a single product; for any other number the merge writes
  // 0.
  EXPECT_EQ(entry->at("children")[0].at("child_count"), rig.catalog.Products.front().Tools.size());
  EXPECT_EQ(entry->at("children")[1].at("source_kind"), "static");
}

TEST(SchemaHybrid, ToolkitPathsMergeDynamicAndStaticHalves) {
  T3Rig rig;
  // No explicit `ensure()`: this also checks that the path lookup builds the tree on its own.
  T3Json top = rig.path("ulvo-qmv", false);
  EXPECT_EQ(top.at("node_type"), "hybrid");
  EXPECT_EQ(t3Paths(top.at("children")), (std::vector<std::string>{"ulvo-qmv.product", "ulvo-qmv.publishflow"}));

  T3Json all = rig.path("ulvo-qmv", true);
  std::vector<std::string> paths = t3Paths(all.at("commands"));
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  // A count of exactly 1 catches both a missing command and one listed by both halves, since the
  // merge does not remove duplicates.
  for (std::string_view leaf : {"check-category", "fetch-material-result", "publish-from-json",
                                "query-template-info-by-id"})
    EXPECT_EQ(std::ranges::count(paths, "ulvo-qmv.publishflow." + std::string(leaf)), 1) << leaf;
  EXPECT_GT(paths.size(), 4u);  // the dynamic tools are there too

  T3Json publish = rig.path("ulvo-qmv.publishflow.publish-from-json", false);
  EXPECT_EQ(publish.at("source_kind"), "static");
  EXPECT_EQ(publish.at("node_type"), "command");
  // nlohmann reads a brace list of two plain strings as an array, not as a key and its value.
  EXPECT_EQ(publish.at("constraints")[0].at("params"), (T3Json{"input", "batch+work_dir"}));
}

TEST(SchemaHybrid, IncompleteCatalogGetsHiddenStubAndNoStaticHalf) {
  T3Rig rig;
  auto& tools = rig.catalog.Products.front().Tools;
  // Dropping one tool makes the toolkit incomplete while the catalog still validates, as the next
  // assertion confirms, so what follows tests the stub and not a rejected catalog.
  std::erase_if(tools, [](const ir::Tool& t) { return t.RPCName == "qmv_predict_category"; });
  ASSERT_TRUE(mcpadapter::qmv::ValidateCatalog(rig.catalog).has_value());
  rig.ensure();
  cobracmd::Command* flow = rig.child(rig.child(rig.root.get(), "ulvo-qmv"), "publishflow");
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(flow->Hidden);
  EXPECT_EQ(flow->Annotation(kUlvoQMVStaticIncomplete), "true");
  // Asserted, not just expected, because the next line calls it.
  ASSERT_TRUE(flow->Run);
  // A subcommand name and its flag are passed as plain arguments, the way someone would type the
  // real command; the stub must answer with its own error.
  auto ran = flow->Run(*flow, {"check-category", "--work_dir", "x"});
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().Text().find("catalog is incomplete"), std::string::npos);

  T3Json top = rig.path("ulvo-qmv", false);
  // The stub exists in the tree, yet the lookup must treat the static half as absent and return
  // the plain catalog node.
  EXPECT_NE(top.at("node_type"), "hybrid");
  T3Json search = qmvHybridSearchPayload(rig.root.get(), rig.catalog, "publish", 0);
  for (const T3Json& m : search.at("matches"))
    EXPECT_FALSE(m.at("path").get<std::string>().starts_with("ulvo-qmv.publishflow"));
}

TEST(SchemaHybrid, SearchRanksToolsAndStaticCommandsTogether) {
  T3Rig rig;
  rig.ensure();
  // Every match of one word scores 1, so the order is by path alone.
  T3Json out = qmvHybridSearchPayload(rig.root.get(), rig.catalog, "  Publish ", 0);
  // The query is echoed with its spaces and capital, although matching used the trimmed,
  // lowercased form.
  EXPECT_EQ(out.at("query"), "  Publish ");
  const T3Json& matches = out.at("matches");
  EXPECT_EQ(out.at("count"), matches.size());
  std::vector<std::string> paths = t3Paths(matches);
  EXPECT_TRUE(std::ranges::is_sorted(paths));
  EXPECT_EQ(std::ranges::count(paths, "ulvo-qmv.product.new-publish-product"), 1);
  auto stat = std::ranges::find(paths, "ulvo-qmv.publishflow.publish-from-json");
  ASSERT_NE(stat, paths.end());
  // `paths` was built from `matches` in order, so an index into one is valid for the other.
  const T3Json& publish = matches[static_cast<std::size_t>(stat - paths.begin())];
  EXPECT_EQ(publish.at("mutating"), true);
  // No single flag is required by itself: the command takes either `input` or `batch` with
  // `work_dir`, which is expressed as a constraint. An empty list is reported as null, not [].
  EXPECT_TRUE(publish.at("required_params").is_null());
  EXPECT_EQ(publish.at("command"), "sellbox ulvo-qmv publishflow publish-from-json");

  // Two words beat one: the template lookup names both.
  T3Json two = qmvHybridSearchPayload(rig.root.get(), rig.catalog, "template info", 1);
  // Limit 1 leaves only the top entry. The path alone contains "template" and "info", so this
  // command scores 2.
  ASSERT_EQ(two.at("count"), 1);
  EXPECT_EQ(two.at("matches")[0].at("path"), "ulvo-qmv.publishflow.query-template-info-by-id");
  EXPECT_EQ(two.at("matches")[0].at("required_params"), (T3Json{"productId", "work_dir"}));
}

TEST(SchemaHybrid, PayloadMergeAndCompactSafetyFields) {
  // The bare 7 stands for a malformed child and must vanish from the merged list; `extra` shows
  // that other dynamic keys survive.
  T3Json dyn = {{"path", "ulvo-qmv"}, {"node_type", "product"}, {"extra", 1},
                {"children", T3Json::array({{{"path", "b"}}, 7})}};
  T3Json stat = {{"path", "ulvo-qmv"}, {"only_static", true}, {"children", T3Json::array({{{"path", "a"}}})}};
  T3Json merged = mergeHybridSchemaPayload(dyn, stat, false);
  EXPECT_EQ(t3Paths(merged.at("children")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merged.at("extra"), 1);
  EXPECT_FALSE(merged.contains("only_static"));
  EXPECT_EQ(merged.at("source_kind"), "hybrid");

  // The padded path tests trimming, and `idempotent` is left out on purpose to check that no
  // default is filled in.
  T3Json full = {{"node_type", "command"}, {"path", " ulvo-qmv.product.x "}, {"mutating", true},
                 {"requires_yes", true}, {"sensitive", false}};
  T3Json compact = {{"path", "ulvo-qmv.product.x"}};
  preserveCompactQMVSafetyFields(&full, &compact);
  EXPECT_EQ(compact.at("mutating"), true);
  EXPECT_EQ(compact.at("requires_yes"), true);
  EXPECT_EQ(compact.at("sensitive"), false);
  EXPECT_FALSE(compact.contains("idempotent"));
  // A real toolkit tool keeps its safety fields through compact detail.
  T3Rig rig;
  T3Json tool = rig.path("ulvo-qmv.product.new-publish-product", false);
  ASSERT_EQ(tool.at("node_type"), "command");
  T3Json small = CompactSchemaPayload(tool);
  preserveCompactQMVSafetyFields(&tool, &small);
  // Compares only keys the full node has; the separate check on `mutating` after the loop pins one
  // concrete value.
  for (const char* key : {"mutating", "requires_yes", "sensitive", "idempotent"})
    if (tool.contains(key)) {
      EXPECT_EQ(small.at(key), tool.at(key)) << key;
    }
  EXPECT_EQ(small.at("mutating"), true);

  T3Json other = {{"path", "auth.login"}};
  // The node is still a command with the same fields; only the path moves outside the toolkit, so
  // the path test alone must stop the copy.
  full["path"] = "auth.login";
  preserveCompactQMVSafetyFields(&full, &other);
  EXPECT_FALSE(other.contains("mutating"));
  // Passes if it returns without touching the missing node.
  preserveCompactQMVSafetyFields(nullptr, &other);
}

}  // namespace
}  // namespace sellbox::app
