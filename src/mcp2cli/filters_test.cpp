/*
 * Checks the filter passes, the statistics record and the schema cleaning on hand-built input,
 * without the compiler on top. Descriptors come from a small factory and schemas from JSON
 * literals, so each expectation can be traced to one rule. The filters are chained toolkit, block
 * list, deprecation, and the order matters to the sample positions checked afterwards.
 */
#include "mcp2cli/filters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::J;

// The two metadata arguments fill separate fields, and a null pointer leaves its field untouched.
// This lets a test set either source alone or make the two disagree.
RawTool raw(std::string name, const char* meta, const char* underMeta = nullptr, std::string description = "") {
  RawTool t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  if (meta) t.Meta = J(meta);
  if (underMeta) t.UnderMeta = J(underMeta);
  return t;
}

TEST(Filters, DropByToolkitBlockListAndDeprecationWithReasons) {
  // "d" has a blank toolkit in Meta and is kept through UnderMeta. "c" fails on letter case, and
  // the number in "e" counts as a missing toolkit, not a refused one. The last tool stays because
  // its marker is in the name, not in the description.
  std::vector<RawTool> tools = {
      raw("a", nullptr, R"({"toolkit":"veltrix"})"),
      raw("b", R"({"toolkit":" veltrix "})"),
      raw("c", R"({"toolkit":"Veltrix"})"),
      raw("d", R"({"toolkit":""})", R"({"toolkit":"jungle_scout"})"),
      raw("e", R"({"toolkit":7})"),
      raw(" Store_Diagnose_Brief ", R"({"toolkit":"veltrix"})"),
      raw("f", R"({"toolkit":"veltrix"})", nullptr, "该工具已废弃"),
      raw("废弃_tool", R"({"toolkit":"veltrix"})", nullptr, "ok"),
  };
  ComposeStats stats = NewComposeStats(tools);
  // Passes a copy, since `tools` is filtered once more at the end of the test.
  auto kept = FilterByToolkitWithStats(tools, &stats);
  kept = FilterBlockedToolsWithStats(std::move(kept), &stats);
  kept = FilterDeprecatedWithStats(std::move(kept), &stats);
  std::vector<std::string> names;
  for (const auto& t : kept) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "废弃_tool"}));
  EXPECT_EQ(stats.DroppedToolCount, 4);
  EXPECT_EQ(stats.DroppedByReason, (std::map<std::string, std::int64_t>{
                                       {"toolkit_not_allowed", 1}, {"missing_toolkit", 1},
                                       {"blocked_tool", 1}, {"deprecated", 1}}));
  // The toolkit pass drops "c" and "e" first, so the blocked tool is the third sample. Its name is
  // trimmed but keeps its capitals; lower case is used only for the comparison.
  EXPECT_EQ(stats.DroppedToolSamples[2].Tool.Name, "Store_Diagnose_Brief");
  EXPECT_EQ(stats.DroppedToolSamples[2].Reason, "blocked_tool");
  // A null record is allowed and records nothing.
  EXPECT_EQ(FilterByToolkitWithStats(tools, nullptr).size(), 6u);
}

TEST(ComposeStats, SamplesStayBoundedAndCountsExact) {
  std::vector<RawTool> tools(250, raw("t", R"({"toolkit":"x","aggregator_server":" s "})"));
  ComposeStats stats = NewComposeStats(tools);
  EXPECT_EQ(stats.RawToolCount, 250);
  EXPECT_EQ(stats.RawToolSamples.size(), 200u);
  EXPECT_TRUE(stats.RawToolSamplesTruncated);
  EXPECT_EQ(stats.RawToolSamples[0].AggregatorServer, "s");
  // The first reason is blank and is filed under "unknown". With a limit of 200, the 201st drop
  // still counts but sets the truncated flag.
  for (int i = 0; i < 201; ++i) stats.RecordDrop(tools[0], i == 0 ? "  " : "x");
  EXPECT_EQ(stats.DroppedByReason["unknown"], 1);
  EXPECT_EQ(stats.DroppedToolCount, 201);
  EXPECT_EQ(stats.DroppedToolSamples.size(), 200u);
  EXPECT_TRUE(stats.DroppedToolSamplesTruncated);
}

TEST(StripInjectedFields, RemovesIdentityFieldsAtAnyDepth) {
  // Besides nested objects and `items`, the rows cover a non-string entry in `required`, which is
  // dropped, a list without properties, which disappears, and a null `required`, which is
  // preserved.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"properties":{"tarvoId":{},"keyword":{}},"required":["tarvoId","keyword"]})",
       R"({"properties":{"keyword":{}},"required":["keyword"]})"},
      {R"({"properties":{"zel_id":{},"q":{}},"required":["zel_id"]})", R"({"properties":{"q":{}}})"},
      {R"({"properties":{"o":{"properties":{"zelId":{},"x":{}},"required":["zelId","x",3]},
          "l":{"items":{"properties":{"veltrix_token":{}}}}}})",
       R"({"properties":{"o":{"properties":{"x":{}},"required":["x"]},"l":{"items":{"properties":{}}}}})"},
      {R"({"required":["a"]})", R"({})"},
      {R"({"properties":{},"required":null})", R"({"properties":{},"required":null})"},
  };
  for (const auto& c : cases) {
    Json schema = J(c.in);
    StripInjectedFields(&schema);
    EXPECT_EQ(schema, J(c.want)) << c.in;
  }
}

TEST(ApplyBlockedToolCompatibility, DropsEmptiedProductsButKeepsParents) {
  auto product = [](std::string id, std::vector<std::string> rpcs, std::string parent = "") {
    ir::Product p;
    p.ID = std::move(id);
    p.Parent = std::move(parent);
    for (auto& r : rpcs) {
      ir::Tool t;
      t.RPCName = r;
      p.Tools.push_back(t);
    }
    return p;
  };
  ir::Catalog catalog;
  catalog.CatalogRevision = "kept";
  // Each product stands for one outcome. "gone" loses its sole tool and is removed, "parent" loses
  // its tool too but is named by "child", "child" keeps one of two, and "empty" never had tools.
  // The capitals in the parent's RPC name show that matching ignores case here as well.
  catalog.Products = {product("gone", {"store_diagnose_brief"}), product("parent", {"QUERY_CATEGORY_MATCH"}),
                      product("child", {"keep", "global_hot_selling_products"}, "parent"), product("empty", {})};
  ApplyBlockedToolCompatibility(&catalog);
  std::vector<std::string> ids;
  for (const auto& p : catalog.Products) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"parent", "child", "empty"}));
  EXPECT_TRUE(catalog.Products[0].Tools.empty());
  ASSERT_EQ(catalog.Products[1].Tools.size(), 1u);
  EXPECT_EQ(catalog.Products[1].Tools[0].RPCName, "keep");
  EXPECT_EQ(catalog.CatalogRevision, "kept");
  // A null catalog must be a no-op; the test passes if this call returns.
  ApplyBlockedToolCompatibility(nullptr);
}

}  // namespace
}  // namespace sellbox::mcp2cli
