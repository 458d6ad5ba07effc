/*
 * Checks how the isolated catalog adapter turns a raw listing into a catalog and a scope. Each
 * composition test builds descriptors with `isolatedRaw`, bends their metadata through `withMeta`,
 * passes the list to `Compose` and reads back the product, the tool names and the drop counts. The
 * admission and deprecation helpers are also called directly, so their edge cases show up apart
 * from the counting. The scope test starts from one confirmed context and changes its profile,
 * source and key to reach each refusal.
 */
#include "mcpadapter/qmv/adapter.hpp"

#include <gtest/gtest.h>

#include "mcpadapter/qmv/test_support.hpp"

namespace sellbox::mcpadapter::qmv {
namespace {

using testing::isolatedRaw;
using testing::Json;

// A null argument leaves that metadata field absent, while "{}" makes it a present but empty
// object. The difference matters because a present `meta`, even an empty one, hides `_meta`. Both
// fields are overwritten, so whatever metadata `isolatedRaw` supplied is gone afterwards.
mcp2cli::RawTool withMeta(mcp2cli::RawTool tool, const char* meta, const char* underMeta) {
  tool.Meta = meta ? ir::JSONValue(Json::parse(meta)) : ir::JSONValue();
  tool.UnderMeta = underMeta ? ir::JSONValue(Json::parse(underMeta)) : ir::JSONValue();
  return tool;
}

TEST(QMVAdapterComposeTest, AdmitsOnlyTheToolkitServiceAndCountsEveryDrop) {
  const char* service = R"("toolkit_service":"ulvo-qmv-product-agent")";
  // Each entry reaches a different branch of the filter, so the counts below depend on this exact
  // list: a new entry shifts `RawToolCount` and at least one other number. The joined strings are
  // temporaries, but `withMeta` parses them before they are destroyed.
  std::vector<mcp2cli::RawTool> listing{
      isolatedRaw("qmv_query_product_by_id"),
      // meta present (even empty) hides _meta
      withMeta(isolatedRaw("qmv_meta_empty"), "{}", R"({"toolkit":"veltrix-qmv","toolkit_service":"x"})"),
      withMeta(isolatedRaw("qmv_padded"), R"({"toolkit":" veltrix-qmv ","toolkit_service":" ulvo-qmv-product-agent "})",
               nullptr),
      withMeta(isolatedRaw("qmv_upper"), (std::string(R"({"toolkit":"Veltrix-QMV",)") + service + "}").c_str(), nullptr),
      withMeta(isolatedRaw("other_tool"), R"({"toolkit":"veltrix","toolkit_service":"ulvo-qmv-product-agent"})", nullptr),
      withMeta(isolatedRaw("qmv_no_service"), R"({"toolkit":"veltrix-qmv"})", nullptr),
      withMeta(isolatedRaw("qmv_wrong_service"), R"({"toolkit":"veltrix-qmv","toolkit_service":"x"})", nullptr),
      isolatedRaw("store_diagnose_brief"),
      withMeta(isolatedRaw("qmv_flagged"), nullptr,
               (std::string(R"({"toolkit":"veltrix-qmv","deprecated":true,)") + service + "}").c_str()),
      withMeta(isolatedRaw("qmv_flag_text"), nullptr,
               (std::string(R"({"toolkit":"veltrix-qmv","is_deprecated":"true",)") + service + "}").c_str()),
      isolatedRaw("qmv_old", "  已废弃，请改用新工具"),
      isolatedRaw("qmv_product_edit_draft_specialService"),
  };
  // No fallback provider and no resolver: composing a listing needs neither, and the CLI names are
  // then derived from the RPC names.
  auto adapter = NewCatalogAdapter(nullptr);
  auto got = adapter->Compose(listing);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto& stats = got->Stats;
  EXPECT_EQ(stats.RawToolCount, 12);
  // Only the three toolkit drops are taken off here: 12 - 1 missing - 2 not allowed = 9. The two
  // service drops and the blocked tool come off afterwards and have no stage count of their own.
  EXPECT_EQ(stats.AfterToolkitAllowlist, 9);
  // From the 9 left, two service mismatches, one blocked name and two deprecated tools go: 9 - 2 -
  // 1 - 2 = 4. `qmv_flag_text` survives because its flag is the text "true", not a boolean.
  EXPECT_EQ(stats.AfterDeprecatedFilter, 4);
  EXPECT_EQ(stats.DroppedByReason, (std::map<std::string, std::int64_t>{{"missing_toolkit", 1},
                                                                        {"toolkit_not_allowed", 2},
                                                                        {"missing_toolkit_service", 1},
                                                                        {"toolkit_service_not_allowed", 1},
                                                                        {"blocked_tool", 1},
                                                                        {"deprecated", 2}}));
  // The reasons add up to the total, 1 + 2 + 1 + 1 + 1 + 2 = 8, and with the 4 composed tools they
  // account for all 12 raw ones. A tool is therefore counted under one reason, the first that
  // applies.
  EXPECT_EQ(stats.DroppedToolCount, 8);
  EXPECT_EQ(stats.ComposedProductCount, 1);
  EXPECT_EQ(stats.ComposedToolCount, 4);

  ASSERT_EQ(got->Catalog.Products.size(), 1u);
  const ir::Product& product = got->Catalog.Products[0];
  EXPECT_EQ(product.ID, "veltrix-qmv__ulvo-qmv-product-agent");
  EXPECT_EQ(product.ServerKey, product.ID);
  EXPECT_EQ(product.CallType, "api");
  EXPECT_EQ(product.DisplayName, "QMV Product");
  EXPECT_EQ(product.Command, "ulvo-qmv");
  EXPECT_EQ(product.GroupDefs.at("product"), kProductDescription);
  EXPECT_EQ(got->Catalog.CommandDescriptions.at("ulvo-qmv"), kProductDescription);
  // Collected as pairs in product order, so the comparison checks the sorting as well as the
  // names. The listing put `qmv_flag_text` after `qmv_padded`, yet it comes out first.
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& tool : product.Tools) names.emplace_back(tool.RPCName, tool.CLIName);
  // sorted by RPC name; without frozen names the prefix is cut and kebab-cased
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"qmv_flag_text", "flag-text"},
                       {"qmv_padded", "padded"},
                       {"qmv_product_edit_draft_specialService", "product-edit-draft-special-service"},
                       {"qmv_query_product_by_id", "query-product-by-id"},
                   }));
  // Ties the two halves together: what `Compose` stamps must satisfy the structure and contract
  // check without further work.
  EXPECT_TRUE(adapter->ValidateCatalog(got->Catalog).has_value());
}

// Blanks and tabs around a value are ignored, but case is significant, and a service given as the
// number 7 does not count as a match.
TEST(QMVAdapterTest, AdmissionComparesTrimmedValuesExactly) {
  struct Case {
    const char* meta;
    bool want;
  } cases[] = {
      {R"({"toolkit":" veltrix-qmv ","toolkit_service":"ulvo-qmv-product-agent\t"})", true},
      {R"({"toolkit":"Veltrix-QMV","toolkit_service":"ulvo-qmv-product-agent"})", false},
      {R"({"toolkit":"veltrix-qmv","toolkit_service":"ULVO-qmv-product-agent"})", false},
      {R"({"toolkit":"veltrix-qmv","toolkit_service":7})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedTool(withMeta(isolatedRaw("qmv_x"), c.meta, nullptr)), c.want) << c.meta;
  }
}

TEST(QMVAdapterComposeTest, FrozenNamesWinOverDerivedNames) {
  auto names = std::make_shared<const FrozenNameResolver>(
      std::map<std::string, std::string>{{"qmv_query_product_by_id", "product-lookup"}});
  // The padded RPC name shows that trimming happens before the frozen lookup. Without the resolver
  // the same tool would be called "query-product-by-id"; with it the frozen "product-lookup" is
  // used, and the group and contract source are still stamped.
  auto got = NewCatalogAdapter(nullptr, {WithFrozenNameResolver(names)})->Compose({isolatedRaw(" qmv_query_product_by_id ")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Catalog.Products[0].Tools[0].CLIName, "product-lookup");
  EXPECT_EQ(got->Catalog.Products[0].Tools[0].Group, "product");
  EXPECT_EQ(got->Catalog.Products[0].Tools[0].IdempotentSource, "qmv_reviewed_contract_v1");
}

// One bad identity refuses the whole listing instead of dropping the tool. "qmv_" counts as empty
// because nothing is left once the prefix is cut, and " qmv_a" collides with "qmv_a" because names
// are compared trimmed.
TEST(QMVAdapterComposeTest, IdentityFailuresFailTheWholeComposition) {
  struct Case {
    const char* name;
    std::vector<mcp2cli::RawTool> listing;
    const errors::Error* want;
  } cases[] = {
      {"blank name", {isolatedRaw("  ")}, &ErrEmptyRPCIdentity()},
      {"prefix only", {isolatedRaw("qmv_")}, &ErrEmptyRPCIdentity()},
      {"same trimmed name", {isolatedRaw("qmv_a"), isolatedRaw(" qmv_a")}, &ErrDuplicateRPCIdentity()},
      // the identity test runs before the lifecycle filter
      {"deprecated twin", {isolatedRaw("qmv_a"), isolatedRaw("qmv_a", "禁止使用")}, &ErrDuplicateRPCIdentity()},
  };
  for (const auto& c : cases) {
    auto got = NewCatalogAdapter(nullptr)->Compose(c.listing);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().SameValue(*c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(QMVAdapterComposeTest, ListingWithoutIsolatedToolsComposesEmpty) {
  std::vector<mcp2cli::RawTool> listing;
  // 205 is chosen to pass the sample limit of 200: the drop count must stay exact while the sample
  // list stops and sets its truncated flag.
  for (int i = 0; i < 205; ++i) {
    listing.push_back(withMeta(isolatedRaw("tool_" + std::to_string(i)), nullptr, R"({"toolkit":"veltrix"})"));
  }
  auto got = NewCatalogAdapter(nullptr)->Compose(listing);
  ASSERT_TRUE(got.has_value());
  // With nothing admitted there is no product at all, rather than one without tools, and the
  // composition still succeeds.
  EXPECT_TRUE(got->Catalog.Products.empty());
  EXPECT_EQ(got->Stats.DroppedToolCount, 205);
  EXPECT_EQ(got->Stats.DroppedToolSamples.size(), 200u);
  EXPECT_TRUE(got->Stats.DroppedToolSamplesTruncated);
  EXPECT_EQ(got->Stats.ComposedProductCount, 0);
}

// One true boolean under any of the tested keys is enough, so a false `deprecated` does not cancel
// a true `isDeprecated`. The number 1 and the text "true" are not flags. A description counts when
// the phrase opens it after leading blanks; the last case mentions a deprecated field mid-sentence
// and stays active.
TEST(QMVAdapterTest, DeprecationNeedsABooleanFlagOrALeadingPhrase) {
  struct Case {
    const char* meta;
    const char* description;
    bool want;
  } cases[] = {
      {R"({"deprecated":true})", "", true},
      {R"({"deprecated":false,"isDeprecated":true})", "", true},
      {R"({"is_deprecated":1})", "", false},
      {R"({"deprecated":"true"})", "", false},
      {R"({})", " 该工具已废弃", true},
      {R"({})", "废弃，请勿使用", true},
      {R"({})", "查询商品，已废弃的字段不返回", false},
  };
  for (const auto& c : cases) {
    mcp2cli::RawTool tool = withMeta(isolatedRaw("qmv_x", c.description), c.meta, nullptr);
    EXPECT_EQ(explicitlyDeprecated(tool), c.want) << c.meta << " " << c.description;
  }
}

TEST(QMVAdapterScopeTest, OnlyAConfirmedQMVContextWithAScopeKeyHasAScope) {
  auto fallback = std::make_shared<SeedProvider>(std::vector<mcp2cli::RawTool>{}, nullptr);
  auto adapter = NewCatalogAdapter(fallback);
  ActiveProfileContext active = testing::confirmedContext();
  auto scope = adapter->Scope(active);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->CacheNamespace, active.CatalogScopeKey);
  EXPECT_EQ(scope->RootCommand, "ulvo-qmv");
  EXPECT_EQ(scope->Domain.Toolkit, "veltrix-qmv");
  EXPECT_EQ(scope->Domain.ToolkitService, "ulvo-qmv-product-agent");
  // Compares pointers: the scope hands on the very provider the adapter was built with.
  EXPECT_EQ(scope->Fallback, fallback);
  EXPECT_TRUE(scope->AuthoritativeLiveCatalogRequired);
  EXPECT_EQ(scope->EffectiveEnvironment, "kestrel");

  // A null `want` marks the case that must succeed. " qmv" is refused because the profile is
  // compared untrimmed, whereas a key of two blanks is treated as missing, so the two checks
  // follow different rules.
  struct Case {
    const char* profile;
    const char* source;
    const char* key;
    const errors::Error* want;
  } cases[] = {
      {"qmv", "connector_exact", "k", nullptr},
      {"qmv", "invalid_connect_id", "k", &ErrRequiresConfirmedProfile()},
      {"jexa", "connector_exact", "k", &ErrRequiresConfirmedProfile()},
      {" qmv", "connector_exact", "k", &ErrRequiresConfirmedProfile()},
      {"qmv", "explicit_qmv_namespace", "", &ErrScopeUnavailable()},
      {"qmv", "explicit_qmv_namespace", "  ", &ErrScopeUnavailable()},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy of the confirmed context, so a refusal can only come from the three
    // fields set below.
    ActiveProfileContext ctx = active;
    ctx.Profile = c.profile;
    ctx.Source = c.source;
    ctx.CatalogScopeKey = c.key;
    auto got = adapter->Scope(ctx);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.profile << "/" << c.source;
    } else {
      ASSERT_FALSE(got.has_value()) << c.profile << "/" << c.source;
      EXPECT_TRUE(got.error().SameValue(*c.want)) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace sellbox::mcpadapter::qmv
