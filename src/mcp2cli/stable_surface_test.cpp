/*
 * Runs the surface step over small hand-built catalogs and checks names, groups, declarations and
 * revision afterwards. One shared fixture holds a conversation product and an upload product on
 * which both the legacy path and the alias apply; the case table changes one thing at a time and
 * states which of the two should still appear. The star-rating test builds its own product, since
 * it depends on group and command instead.
 */
#include "mcp2cli/stable_surface.hpp"

#include "ir/revision.hpp"
#include "mcp2cli/naming/naming.hpp"

#include <gtest/gtest.h>
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::product;
using testing::tool;

// The padded " query_conversation_info " checks that RPC names are trimmed before matching, and
// query_conversation_msg is a neighbour that no contract names. The default group "qk" gives the
// first tool the path `ulvo.qk.query-recent-conversation` once renamed, which the legacy path
// needs.
ir::Catalog imCatalog() {
  ir::Tool upload = tool("obx_upload_file", "upload-file", "other");
  upload.InputSchema = ir::Schema{"object", {{"filename", ir::Property{}}}, {}};
  ir::Catalog catalog;
  catalog.Products = {
      product("veltrix__ulvo-im-server", {tool("query_recent_conversation", "list-conversation"),
                                          tool(" query_conversation_info ", "list-conversation-2"),
                                          tool("query_conversation_msg", "list-conversation-msg")}),
      product("veltrix__veltrix-middleware", {upload}),
  };
  return catalog;
}

TEST(StableToolSurface, PinsNamesAndDeclarations) {
  ir::Catalog catalog = imCatalog();
  catalog.CatalogRevision = "stale";
  ApplyStableToolSurfaceCompatibility(&catalog);

  const auto& im = catalog.Products[0].Tools;
  EXPECT_EQ(im[0].CLIName, "query-recent-conversation");
  EXPECT_EQ(im[1].CLIName, "query-conversation-info");
  ASSERT_TRUE(catalog.Compatibility);
  EXPECT_EQ(catalog.Compatibility->Version, 1);
  ASSERT_EQ(catalog.Compatibility->LegacyPaths.size(), 1u);
  EXPECT_EQ(catalog.Compatibility->LegacyPaths[0].Path, "ulvo.qk.list-conversation");
  EXPECT_EQ(catalog.Compatibility->LegacyPaths[0].CanonicalPath, "ulvo.qk.query-recent-conversation");
  EXPECT_EQ(catalog.Compatibility->LegacyPaths[0].Equivalence, "exact");
  const auto& upload = catalog.Products[1].Tools[0];
  ASSERT_TRUE(upload.Compatibility);
  ASSERT_EQ(upload.Compatibility->ParameterAliases.size(), 1u);
  EXPECT_EQ(upload.Compatibility->ParameterAliases[0].Alias, "file_name");
  EXPECT_EQ(upload.Compatibility->ParameterAliases[0].Parameter, "filename");
  EXPECT_EQ(catalog.CatalogRevision, ir::ComputeCatalogRevision(catalog));

  // Running again changes nothing.
  ir::Catalog again = catalog;
  ApplyStableToolSurfaceCompatibility(&again);
  EXPECT_EQ(again, catalog);
  ApplyStableToolSurfaceCompatibility(nullptr);
}

// A catalog without a revision stays without one, as the first comparison shows; a non-empty one
// such as "old" is replaced.
TEST(StableToolSurface, RecomputesOnlyAStampedRevision) {
  ir::Catalog unrelated;
  unrelated.Products = {product("veltrix__x", {tool("query_x", "list-x")})};
  ir::Catalog before = unrelated;
  ApplyStableToolSurfaceCompatibility(&unrelated);
  EXPECT_EQ(unrelated, before);
  unrelated.CatalogRevision = "old";
  ApplyStableToolSurfaceCompatibility(&unrelated);
  // Computed from the unstamped copy, so the old stamp must not leak into the new revision.
  EXPECT_EQ(unrelated.CatalogRevision, ir::ComputeCatalogRevision(before));
}

// Each row starts from a fresh fixture and gives the expected outcome for the catalog's legacy
// path and the upload tool's alias. The two are independent, so a row that blocks one leaves the
// other in place. In the "other group" row the recent-conversation tool moves to "im", its path no
// longer equals the canonical one, and only the alias remains.
TEST(StableToolSurface, SkipsAmbiguousOrAlreadyDeclaredCases) {
  struct Case {
    const char* name;
    void (*change)(ir::Catalog&);
    bool legacyPath;
    bool alias;
  } cases[] = {
      {"two recent-conversation tools",
       [](ir::Catalog& c) {
         ir::Tool twin = tool("query_recent_conversation", "x");
         // Hidden tools still count as matches, so this twin makes the contract ambiguous.
         twin.Hidden = true;
         c.Products[0].Tools.push_back(twin);
       },
       false, true},
      {"declared on a tool",
       [](ir::Catalog& c) {
         // The same path declared on an unrelated tool is enough to stop the catalog from
         // declaring it; hasPath looks at the catalog level only and so is false.
         c.Products[0].Tools[2].Compatibility =
             ir::CompatibilityMetadata{1, {{"ulvo.qk.list-conversation", "ulvo.qk.query-recent-conversation", "exact", false, {}}}, {}, {}};
       },
       false, true},
      {"declared with another equivalence",
       [](ir::Catalog& c) {
         // Path, canonical path and equivalence must all match; "partial" makes this a different
         // declaration, so the "exact" one is still added.
         c.Products[0].Compatibility =
             ir::CompatibilityMetadata{1, {{"ulvo.qk.list-conversation", "ulvo.qk.query-recent-conversation", "partial", false, {}}}, {}, {}};
       },
       true, true},
      {"catalog metadata of version 2",
       [](ir::Catalog& c) { c.Compatibility = ir::CompatibilityMetadata{2, {}, {}, {}}; }, false, true},
      {"other group", [](ir::Catalog& c) { c.Products[0].Tools[0].Group = "im"; }, false, true},
      {"skipped product", [](ir::Catalog& c) { c.Products[0].Skip = true; }, false, true},
      {"file_name already a property",
       [](ir::Catalog& c) { c.Products[1].Tools[0].InputSchema->Properties["file_name"] = ir::Property{}; }, true, false},
      {"no filename property", [](ir::Catalog& c) { c.Products[1].Tools[0].InputSchema->Properties.clear(); }, true, false},
      {"no input schema", [](ir::Catalog& c) { c.Products[1].Tools[0].InputSchema.reset(); }, true, false},
      {"two upload tools", [](ir::Catalog& c) { c.Products[1].Tools.push_back(c.Products[1].Tools[0]); }, true, false},
      {"tool metadata of version 2",
       [](ir::Catalog& c) { c.Products[1].Tools[0].Compatibility = ir::CompatibilityMetadata{2, {}, {}, {}}; }, true, false},
  };
  for (const Case& c : cases) {
    ir::Catalog catalog = imCatalog();
    c.change(catalog);
    ApplyStableToolSurfaceCompatibility(&catalog);
    bool hasPath = catalog.Compatibility && !catalog.Compatibility->LegacyPaths.empty();
    EXPECT_EQ(hasPath, c.legacyPath) << c.name;
    const ir::Tool& upload = catalog.Products[1].Tools[0];
    bool hasAlias = upload.Compatibility && !upload.Compatibility->ParameterAliases.empty();
    EXPECT_EQ(hasAlias, c.alias) << c.name;
  }

  // With two matching tools neither takes the canonical name.
  ir::Catalog twins = imCatalog();
  // A name of its own, so that an unwanted rename would show. The second match sits in another
  // product, because matches are counted across the whole catalog.
  twins.Products[0].Tools[0].CLIName = "recent";
  twins.Products.push_back(product("veltrix__ulvo-im-server", {tool("query_recent_conversation", "y", "other")}));
  ApplyStableToolSurfaceCompatibility(&twins);
  EXPECT_EQ(twins.Products[0].Tools[0].CLIName, "recent");
  EXPECT_EQ(StableToolLegacyPaths(twins).size(), 0u);
}

TEST(StableToolSurface, RegroupsTheStarRatingTool) {
  const std::string rpc = "ulvo-starrating-jexa-pc-page-data-open";
  ir::Product star = product("veltrix__ulvo-supplier-starrating", {tool(rpc, rpc, "other")});
  // The product's group and its only definition both start as "other", so the tool's move must
  // carry the product along and drop the emptied group.
  star.Group = "other";
  star.GroupDefs = {{"other", "x"}};
  ir::Catalog catalog;
  catalog.Products = {star};
  ApplyStableToolSurfaceCompatibility(&catalog);
  const ir::Product& moved = catalog.Products[0];
  // The name "advisor" comes from the frozen name table for this tool, not from the fixture.
  EXPECT_EQ(moved.Tools[0].Group, "advisor");
  EXPECT_EQ(moved.Group, "advisor");
  EXPECT_EQ(moved.Description, GroupDescription("advisor"));
  EXPECT_EQ(moved.GroupDefs, (ir::StringMap{{"advisor", GroupDescription("advisor")}}));

  // "other" stays while another tool uses it; the product keeps its own group.
  ir::Product mixed = star;
  mixed.Group = "trade";
  mixed.Tools.push_back(tool("x", "x", "other"));
  catalog.Products = {mixed};
  ApplyStableToolSurfaceCompatibility(&catalog);
  EXPECT_EQ(catalog.Products[0].Tools[0].Group, "advisor");
  EXPECT_EQ(catalog.Products[0].Group, "trade");
  EXPECT_EQ(catalog.Products[0].GroupDefs.size(), 2u);

  // Left alone outside "other" or under another command.
  for (auto change : {+[](ir::Product& p) { p.Tools[0].Group = "qk"; }, +[](ir::Product& p) { p.Command = "tool"; }}) {
    ir::Product p = star;
    // The unary plus turns each lambda into a function pointer; two closure types could not share
    // one initializer list.
    change(p);
    catalog.Products = {p};
    ApplyStableToolSurfaceCompatibility(&catalog);
    EXPECT_EQ(catalog.Products[0], p);
  }
}

}  // namespace
}  // namespace sellbox::mcp2cli
