/*
 * Checks the catalog corrections one at a time through the helper functions, then through both
 * whole-catalog entry points. The whole-catalog cases start from a stamped single-tool catalog and
 * compare complete catalogs, so an unexpected change in any compared field shows up. The last test
 * covers the semantic parameter keys that the country correction relies on to find its parameter.
 */
#include "cli/compat/catalog_compat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/shared/semantic_params.hpp"
#include "ir/revision.hpp"
#include "cli/test_support.hpp"

namespace sellbox::cli {
namespace {

using testing::prop;

// Array property whose items have the given type; its own type stays "array".
ir::Property arrayOf(std::string item_type) {
  ir::Property p = prop("array");
  p.Items = prop(std::move(item_type));
  return p;
}

// The table pairs each accepted spelling with near misses. "UUID" and "paid" end in the letters
// "id" yet must keep their types, "productId" as a string shows that the name alone is not enough,
// and "tags" shows that items of an ordinary array are left alone.
TEST(CatalogCompatTest, IdentifierPropertiesBecomeExactIntegers) {
  struct Case {
    std::string name;
    ir::Property property;
    std::string want_type;  // of the property, or of its items for arrays
    bool want_int64;
  } cases[] = {
      {"productId", prop("number"), "integer", true},
      {"product_id", prop("JAVA.LANG.LONG"), "integer", true},
      {"productID", prop("long"), "integer", true},
      {"shop.id", prop("int"), "integer", true},
      {"UUID", prop("number"), "number", false},
      {"paid", prop("integer"), "integer", false},
      {"productId", prop("string"), "string", false},
      {"productIds", arrayOf("number"), "integer", true},
      {"ids", arrayOf("double"), "integer", true},
      {"product_id_list", arrayOf("long"), "integer", true},
      {"productIdSet", arrayOf("number"), "integer", true},
      {"tags", arrayOf("number"), "number", false},
  };
  for (const auto& c : cases) {
    ir::Property got = applyPropertyCompatibility(c.name, c.property);
    // For arrays the correction lands on the items, so those are checked in place of the array
    // itself.
    const ir::Property& checked = got.Items ? *got.Items : got;
    EXPECT_EQ(checked.Type, c.want_type) << c.name;
    EXPECT_EQ(checked.CLIInt64, c.want_int64) << c.name;
  }

  // The object's name is no identifier, so only the recursion into its properties can change
  // "productId".
  ir::Property filter = prop("object");
  filter.Properties["productId"] = prop("long");
  ir::Property nested = applyPropertyCompatibility("filter", filter);
  EXPECT_EQ(nested.Properties["productId"].Type, "integer");
  EXPECT_TRUE(nested.Properties["productId"].CLIInt64);
}

// Wraps one tool in a catalog that already carries evidence and a revision. The stamp matters,
// because a catalog without a revision is not given one by the corrections.
ir::Catalog catalogWith(ir::Tool tool) {
  ir::Product product;
  product.ID = "veltrix__ulvo-im-server";
  product.Tools.push_back(std::move(tool));
  ir::Catalog catalog;
  catalog.Products.push_back(std::move(product));
  return ir::WithCatalogEvidence(std::move(catalog), "live", "gateway");
}

TEST(CatalogCompatTest, ProductDetailDefaultsTheBuyerCountry) {
  ir::Tool tool;
  // Blanks and capitals check that the tool name is matched trimmed and without case.
  tool.RPCName = " GET_PRODUCT_DETAIL ";
  tool.InputSchema = ir::Schema{};
  tool.InputSchema->Properties["buyerCountryCode"] = prop("string");
  tool.InputSchema->Properties["buyer_country_code"] = prop("string");
  // Both spellings of the country parameter exist, and the required entry corresponds to the
  // snake-case one. That one must lose its required mark and gain the default, while
  // "buyerCountryCode" stays as it was.
  tool.InputSchema->Required = {"productId", " BUYER_COUNTRY_CODE "};
  applyDynamicToolContractCompatibility(&tool);
  EXPECT_EQ(tool.InputSchema->Required, ir::StringList{"productId"});
  EXPECT_EQ(*tool.InputSchema->Properties["buyer_country_code"].Default, "US");
  EXPECT_FALSE(tool.InputSchema->Properties["buyerCountryCode"].Default.has_value());
  ASSERT_EQ(tool.FlagHints.size(), 1u);
  EXPECT_EQ(tool.FlagHints[0].PropertyName, "buyer_country_code");
  EXPECT_EQ(tool.FlagHints[0].Default, "US");

  // With a single candidate that is not required, the contact spelling is still found and given
  // the default.
  ir::Tool only;
  only.RPCName = "get_product_detail";
  only.InputSchema = ir::Schema{};
  only.InputSchema->Properties["contactCountryCode"] = prop("string");
  applyDynamicToolContractCompatibility(&only);
  EXPECT_EQ(*only.InputSchema->Properties["contactCountryCode"].Default, "US");
}

// One case for each way the text is rebuilt: an empty description gets a full one, closing marks
// are stripped before the sentence is appended, and the old phrase is replaced where it stands.
TEST(CatalogCompatTest, ChatTokenSceneIsCorrectedOnce) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", "聊天场景；省略或传空时 CLI 默认传入 chat（Chirply 买家会话）。"},
      {"会话场景。 ", "会话场景；省略或传空时 CLI 默认传入 chat（Chirply 买家会话）。"},
      {"场景，Chirply 买家会话使用 chat", "场景，省略或传空时 CLI 默认传入 chat（Chirply 买家会话）"},
  };
  for (const auto& c : cases) {
    ir::Tool tool;
    tool.RPCName = "get_communication_chatToken";
    tool.InputSchema = ir::Schema{};
    ir::Property scene = prop("string");
    scene.Description = c.before;
    tool.InputSchema->Properties["scene"] = scene;
    tool.InputSchema->Required = {"scene"};
    ir::Catalog catalog = catalogWith(tool);
    ApplyCatalogCompatibility(&catalog);
    // The snapshot after the first run is compared with the result of the second, so repeated
    // application must leave the whole catalog unchanged.
    const ir::Catalog once = catalog;
    ApplyCatalogCompatibility(&catalog);
    EXPECT_EQ(catalog, once) << c.before;
    const ir::Tool& got = catalog.Products[0].Tools[0];
    EXPECT_EQ(got.InputSchema->Properties.at("scene").Description, c.after);
    EXPECT_TRUE(got.InputSchema->Required.empty());
    EXPECT_EQ(*got.InputSchema->Properties.at("scene").Default, "chat");
  }
}

TEST(CatalogCompatTest, RevisionDescribesTheCorrectedCatalog) {
  ir::Tool tool;
  tool.RPCName = "get_order";
  tool.InputSchema = ir::Schema{};
  // A numeric "orderId" is certain to be retyped, so the corrected content differs from what was
  // delivered and the revision has to change with it.
  tool.InputSchema->Properties["orderId"] = prop("number");
  ir::Catalog catalog = catalogWith(tool);
  const std::string delivered = catalog.CatalogRevision;
  ApplyCatalogCompatibility(&catalog);
  EXPECT_EQ(catalog.CatalogRevision, ir::ComputeCatalogRevision(catalog));
  EXPECT_NE(catalog.CatalogRevision, delivered);
  ApplyCatalogCompatibility(nullptr);

  // A revision known from before is stamped on the same fixed catalog.
  ir::Catalog again = catalogWith(tool);
  // Padding the status after stamping checks that the overload with a known revision trims it just
  // as the computing one does.
  again.CatalogStatus = " complete ";
  ApplyCatalogCompatibility(&again, catalog.CatalogRevision);
  ir::Catalog want = catalogWith(tool);
  want.CatalogStatus = " complete ";
  ApplyCatalogCompatibility(&want);
  EXPECT_EQ(again, want);
  // An unstamped catalog stays unstamped.
  ir::Catalog unstamped = catalogWith(tool);
  // Passing a known revision must not give one to a catalog that had none.
  unstamped.CatalogRevision.clear();
  ApplyCatalogCompatibility(&unstamped, catalog.CatalogRevision);
  EXPECT_TRUE(unstamped.CatalogRevision.empty());
}

// Different spellings reduce to one key: trimming, lower case and dashes come first, then aliases
// are folded, so buyer and contact names meet. A bare "countryCode" says neither and gets no key.
TEST(SemanticParamsTest, KeysAndLookup) {
  EXPECT_EQ(normalizedSemanticParamKey(" Product_ID "), "prod-id");
  EXPECT_EQ(normalizedSemanticParamKey("buyer-zel-id"), "contact-zel-id");
  EXPECT_EQ(normalizedSemanticParamKey("countryCode"), "");
  EXPECT_EQ(semanticParameterAliases("contactCountryCode").size(), 6u);
  EXPECT_TRUE(semanticParameterAliases("name").empty());
}

}  // namespace
}  // namespace sellbox::cli
