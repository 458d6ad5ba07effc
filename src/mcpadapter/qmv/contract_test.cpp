/*
 * Pins down the safety contract from three sides: the lookup by name, the stamping of a tool and
 * the refusal of catalogs that deviate. The catalog cases share one valid two-tool catalog, built
 * afresh each time by `validIsolatedCatalog` and then altered by a single mutation. `contractTool`
 * stamps its tools through the real `applySafetyContract`, so a mutation breaks a contract that
 * was correct before.
 */
#include "mcpadapter/qmv/contract.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ir/model.hpp"
#include "mcpadapter/qmv/test_support.hpp"

namespace sellbox::mcpadapter::qmv {
namespace {

// The upper-case name has a lower-case row but must not find it, so it gets the sensitive,
// non-repeatable default. Blank names differ from unknown ones: they alone come back with `Found`
// false.
TEST(SafetyContractTest, TableRowsTrimmedNamesAndTheConservativeDefault) {
  struct Case {
    std::string name;
    SafetyContract want;
  } cases[] = {
      {"qmv_predict_category", {false, true, true}},
      {"  qmv_query_product_by_id\t", {false, true, true}},
      {"qmv_new_publish_product", {true, false, true}},
      {"qmv_start_url_product_generate", {true, false, true}},
      {"qmv_precheck_url_product_generate", {false, true, true}},
      {"qmv_unreviewed_tool", {true, false, true}},
      {"QMV_PREDICT_CATEGORY", {true, false, true}},
      {"", {false, false, false}},
      {"   ", {false, false, false}},
  };
  for (const auto& c : cases) {
    SafetyContract got = ToolSafetyContract(c.name);
    EXPECT_EQ(got.Sensitive, c.want.Sensitive) << c.name;
    EXPECT_EQ(got.Idempotent, c.want.Idempotent) << c.name;
    EXPECT_EQ(got.Found, c.want.Found) << c.name;
  }
}

TEST(SafetyContractTest, ApplySetsEveryContractField) {
  ir::Tool write;
  write.RPCName = "qmv_product_submit_draft";
  // A leftover hint shows that the list is replaced, not extended.
  write.ProtocolHints = {"stale"};
  ASSERT_TRUE(applySafetyContract(&write));
  EXPECT_TRUE(write.Sensitive);
  EXPECT_EQ(write.MutatingOverride, std::optional<bool>(true));
  EXPECT_EQ(write.Idempotent, std::optional<bool>(false));
  EXPECT_EQ(write.IdempotentSource, "qmv_reviewed_contract_v1");
  EXPECT_EQ(write.ProtocolHints, (ir::StringList{"bounded_output"}));
  EXPECT_EQ(write.SupportsDryRun, std::optional<bool>(false));

  ir::Tool read;
  read.RPCName = "qmv_list_products_by_name";
  // Set to the opposite of what the contract gives, so the checks below fail if a field is merely
  // left alone.
  read.Sensitive = true;
  read.SupportsDryRun = true;
  ASSERT_TRUE(applySafetyContract(&read));
  EXPECT_FALSE(read.Sensitive);
  EXPECT_EQ(read.MutatingOverride, std::optional<bool>(false));
  EXPECT_EQ(read.Idempotent, std::optional<bool>(true));
  EXPECT_EQ(read.ProtocolHints, (ir::StringList{"read_only", "bounded_output"}));
  EXPECT_FALSE(read.SupportsDryRun.has_value());

  ir::Tool blank;
  blank.RPCName = "  ";
  EXPECT_FALSE(applySafetyContract(&blank));
  // Holds the same blank name as the refused tool, so full equality proves that no field was
  // touched before the refusal.
  ir::Tool untouched;
  untouched.RPCName = "  ";
  EXPECT_EQ(blank, untouched);
  EXPECT_FALSE(applySafetyContract(nullptr));
}

// The RPC name has to be set before stamping because the contract is looked up by it. The group is
// the product's own, which keeps command paths comparable between tools.
ir::Tool contractTool(std::string rpc, std::string cli) {
  ir::Tool tool;
  tool.RPCName = std::move(rpc);
  tool.CLIName = std::move(cli);
  tool.Group = "product";
  EXPECT_TRUE(applySafetyContract(&tool));
  return tool;
}

ir::Catalog validIsolatedCatalog() {
  ir::Product product;
  product.ID = product.DomainName = std::string(kDomainName);
  product.Toolkit = std::string(kToolkit);
  product.ToolkitService = product.ServiceName = std::string(kToolkitService);
  product.Command = "ulvo-qmv";
  product.Group = "product";
  // The mutations address these by position: index 0 is the repeatable read and index 1 the
  // sensitive write. Swapping them would turn "read-only tool marked sensitive" into a change that
  // does nothing.
  product.Tools = {contractTool("qmv_predict_category", "predict-category"),
                   contractTool("qmv_new_publish_product", "new-publish-product")};
  ir::Catalog catalog;
  catalog.Products.push_back(std::move(product));
  return catalog;
}

TEST(ValidateCatalogTest, RefusesEveryStructuralOrContractDeviation) {
  // The unchanged catalog must pass first; otherwise a refusal below could come from the base and
  // not from the mutation.
  ASSERT_TRUE(ValidateCatalog(validIsolatedCatalog()).has_value());

  using Mutation = std::function<void(ir::Catalog&)>;
  // The explicit reference return type is needed: a deduced one would copy the vector, and the
  // mutations would then edit the copy.
  auto tools = [](ir::Catalog& c) -> std::vector<ir::Tool>& { return c.Products[0].Tools; };
  struct Case {
    const char* name;
    Mutation mutate;
    bool ok;
  } cases[] = {
      {"padded identity fields pass", [](ir::Catalog& c) { c.Products[0].Command = " ulvo-qmv "; }, true},
      {"unreviewed tool with the conservative contract",
       [&](ir::Catalog& c) { tools(c).push_back(contractTool("qmv_other", "other")); }, true},
      {"unreviewed tool marked read-only",
       [&](ir::Catalog& c) {
         ir::Tool t = contractTool("qmv_other", "other");
         // Undoes the default stamped on an unknown name. The catalog must refuse it, since a tool
         // without a row cannot be declared a repeatable read.
         t.Sensitive = false;
         t.MutatingOverride = false;
         t.Idempotent = true;
         tools(c).push_back(t);
       },
       false},
      {"second product", [](ir::Catalog& c) { c.Products.push_back(c.Products[0]); }, false},
      {"no product", [](ir::Catalog& c) { c.Products.clear(); }, false},
      {"under ulvo", [](ir::Catalog& c) { c.Products[0].Command = "ulvo"; }, false},
      {"blank command", [](ir::Catalog& c) { c.Products[0].Command = ""; }, false},
      {"other id", [](ir::Catalog& c) { c.Products[0].ID = "veltrix__other"; }, false},
      {"other service name", [](ir::Catalog& c) { c.Products[0].ServiceName = "other"; }, false},
      {"other group", [](ir::Catalog& c) { c.Products[0].Group = "goods"; }, false},
      {"no tools", [&](ir::Catalog& c) { tools(c).clear(); }, false},
      {"blank cli name", [&](ir::Catalog& c) { tools(c)[0].CLIName = " "; }, false},
      {"mutating override unset", [&](ir::Catalog& c) { tools(c)[1].MutatingOverride.reset(); }, false},
      {"idempotent unset", [&](ir::Catalog& c) { tools(c)[0].Idempotent.reset(); }, false},
      {"read-only tool marked sensitive", [&](ir::Catalog& c) { tools(c)[0].Sensitive = true; }, false},
      {"sensitive tool marked not sensitive", [&](ir::Catalog& c) { tools(c)[1].Sensitive = false; }, false},
      {"other contract source", [&](ir::Catalog& c) { tools(c)[0].IdempotentSource = "registry_declared"; }, false},
      {"padded contract source", [&](ir::Catalog& c) { tools(c)[0].IdempotentSource = " qmv_reviewed_contract_v1 "; },
       true},
      {"names differing by blanks",
       [&](ir::Catalog& c) {
         // Its CLI name is new, so the path is unique and only the trimmed RPC name can collide.
         // The path case does the reverse, reusing "predict-category" under another RPC name.
         ir::Tool t = contractTool(" qmv_predict_category ", "predict-again");
         tools(c).push_back(t);
       },
       false},
      {"same command path",
       [&](ir::Catalog& c) { tools(c).push_back(contractTool("qmv_query_product_by_id", "predict-category")); },
       false},
  };
  for (const auto& c : cases) {
    // Built inside the loop because mutations edit in place, and a reused catalog would carry one
    // case's damage into the next.
    ir::Catalog catalog = validIsolatedCatalog();
    c.mutate(catalog);
    auto got = ValidateCatalog(catalog);
    if (c.ok) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().SameValue(ErrInvalidCatalogStructure())) << c.name;
    }
  }
}

}  // namespace
}  // namespace sellbox::mcpadapter::qmv
