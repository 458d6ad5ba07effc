// The pure parts of submit-selection, finish and extend: the repair digest,
// the reading of run-report's answer, and the extension's selection, names,
// plan and scope.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/competitor/orchestrator/extend_cmd.hpp"
#include "app/competitor/orchestrator/finish_cmd.hpp"
#include "app/competitor/orchestrator/selection/submit_selection_cmd.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using nlohmann::json;

// Pins exact results and error texts of the helpers that submit-selection, finish and extend rely
// on, by calling them directly instead of running a command. Inputs are built in memory; the
// extension-selection fixture also writes its selection to a temporary directory, because the
// reducer takes a path. Where an expected digest appears, the test hashes a hand-written string,
// so a change in key order, escaping or separators shows up as a failure. Most refusals are
// compared by their full text, which makes a reworded message a test change too.
ca::AgentSupplierSelectionInput agentInput() {
  ca::AgentSupplierSelectionInput in;
  in.SchemaVersion = "agent_supplier_selection/v1";
  in.RunID = "ca_1";
  in.RequestedCount = 3;
  // The first name holds characters the digest's JSON must escape, the second row has no reason
  // and the third has no name. The expected text below therefore also shows that an empty field is
  // left out, not written as an empty string.
  in.Suppliers = {{"https://a.en.veltrix.com/", "A&B <1>", "good"},
                  {"https://b.en.veltrix.com/", "B", ""},
                  {"https://c.en.veltrix.com/", "", "fine"}};
  return in;
}

// Index 1 is zero-based and names supplier B, whose reason is missing. The digest has to stay the
// same while that one reason is filled in and change on any other edit tried here.
TEST(CompetitorWorkflowSelectionRepair, DigestBindsEverythingButTheListedReasons) {
  const ca::AgentSupplierSelectionInput base = agentInput();
  auto digest = workflowSelectionRepairSHA256(base, {1});
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  // The compact form with the HTML-sensitive characters escaped.
  EXPECT_EQ(
      *digest,
      strutil::SHA256Hex(
          R"({"schema_version":"agent_supplier_selection/v1","run_id":"ca_1","requested_count":3,"suppliers":[)"
          R"({"store_url":"https://a.en.veltrix.com/","store_name":"A\u0026B \u003c1\u003e","selection_reason":"good"},)"
          R"({"store_url":"https://b.en.veltrix.com/","store_name":"B"},)"
          R"({"store_url":"https://c.en.veltrix.com/","selection_reason":"fine"}],"unavailable_criteria":[]})"));

  // Supplying the reason at a listed index leaves the digest equal to the one taken before, so the
  // two can be compared across a repair.
  ca::AgentSupplierSelectionInput filled = base;
  filled.Suppliers[1].SelectionReason = "now given";
  EXPECT_EQ(workflowSelectionRepairSHA256(filled, {1}).value_or(""), *digest);

  // Each edit touches one thing outside the listed reason: a URL, a name, an unlisted reason, the
  // order of suppliers, or the unavailable criteria.
  const std::function<void(ca::AgentSupplierSelectionInput&)> edits[] = {
      [](auto& in) { in.Suppliers[0].StoreURL = "https://z.en.veltrix.com/"; },
      [](auto& in) { in.Suppliers[2].StoreName = "C"; },
      [](auto& in) { in.Suppliers[0].SelectionReason = "better"; },
      [](auto& in) { std::swap(in.Suppliers[0], in.Suppliers[2]); },
      [](auto& in) { in.UnavailableCriteria = {"gmv"}; },
  };
  for (const auto& edit : edits) {
    ca::AgentSupplierSelectionInput changed = filled;
    edit(changed);
    // The fallback is the original digest, so a call that returns an error fails this check
    // instead of passing as "different".
    EXPECT_NE(workflowSelectionRepairSHA256(changed, {1}).value_or(*digest), *digest);
  }
  // With three suppliers the valid indexes are 0 to 2: 3 is one past the end, -1 is below the
  // range, and {1, 1} repeats a valid index.
  for (const std::vector<std::int64_t>& bad : {std::vector<std::int64_t>{3}, {-1}, {1, 1}}) {
    auto refused = workflowSelectionRepairSHA256(base, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "missing supplier reason indexes are invalid");
  }
}

// The first answer wraps its fields in "data", while the refused ones below put them at the top
// level. Statuses come back trimmed. The three warning lists merge in order with blanks dropped
// and repeats removed, so "thin" appears once although two lists carry it, and the number 3
// becomes the text "3".
TEST(CompetitorWorkflowFinish, ReadsRunReportAnswer) {
  auto nested = workflowDeliveryMetadata(
      R"( {"data":{"delivery_status":" partial ","quality_status":"fallback","quality_warnings":[" thin ",""],
           "compatibility_warnings":["thin","old layout"],"monitor_seed_warnings":[3]}} )");
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  EXPECT_EQ(nested->DeliveryStatus, "partial");
  EXPECT_EQ(nested->QualityStatus, "fallback");
  EXPECT_EQ(nested->Warnings, (std::vector<std::string>{"thin", "old layout", "3"}));

  struct Case {
    const char* output;
    const char* error;
  };
  // "[1]" parses as JSON but is not an object, and is refused as a decode failure. An absent
  // delivery_status is reported as "<nil>", not as an empty string.
  const Case cases[] = {
      {"[1]", "decode run-report JSON"},
      {R"({"quality_status":"pass"})", "run-report returned unsupported delivery_status \"<nil>\""},
      {R"({"delivery_status":"complete","quality_status":"good"})",
       "run-report returned unsupported quality_status \"good\""},
  };
  for (const Case& c : cases) {
    auto got = workflowDeliveryMetadata(c.output);
    ASSERT_FALSE(got.has_value()) << c.output;
    // A prefix match lets the decode error carry further detail after the fixed words.
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
  }
}

// Stores a selection as JSON and runs the reducer on the file, with 5 as the largest number of
// stores an extension may take. GoogleTest builds a new fixture object for each test, so no
// directory is shared between tests.
class WorkflowExtendSelection : public ::testing::Test {
 protected:
  // The path is the same on every call, so each reduction must read the selection written just
  // before it; a test cannot keep two parents on disk at once.
  std::string write(const ca::SupplierCandidateSelection& s) {
    const fs::path path = dir_.path() / "selected_supplier_candidates.json";
    ca::workflowtest::WriteFile(path, ca::competitorJSONBytes(ca::toJSON(s)));
    return path.string();
  }
  std::expected<workflowExtendSelection, errors::Error> reduce(const ca::SupplierCandidateSelection& s,
                                                                         const std::vector<std::string>& urls = {}) {
    return workflowExtendSelectedParentSelection(ctx::Context::Background(), write(s), 5, urls);
  }
  strutil::ScopedTempDir dir_{"extend-selection"};
};

// Covers three ways to reduce seven stores: a parent bound to a run, one without that binding, and
// an explicit request. In the first, URLs is cut to five while the selection itself stays whole.
TEST_F(WorkflowExtendSelection, TakesTheFirstFiveOrTheRequestedStores) {
  ca::SupplierCandidateSelection seven = ca::test::storeSelection(7, "ca_parent");
  auto top = reduce(seven);
  ASSERT_TRUE(top.has_value()) << top.error().Text();
  ASSERT_EQ(top->URLs.size(), 5u);
  EXPECT_EQ(top->URLs[0], "https://s1.en.veltrix.com/");
  EXPECT_EQ(top->Selection.suppliers.size(), 7u);  // bound to a run: kept whole

  // Without a run ID and target count the selection itself is cut as well, and requested_count
  // drops to 5 to match the shortened list.
  ca::SupplierCandidateSelection legacy = seven;
  legacy.run_id.clear();
  legacy.target_count = 0;
  auto cut = reduce(legacy);
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->Selection.suppliers.size(), 5u);
  EXPECT_EQ(cut->Selection.requested_count, 5);

  // Index 4 is the fifth store. The request below puts that store first, so the index must be
  // remapped to 0; left at 4 it would point outside a list of two.
  seven.missing_reason_indexes = {4};
  // An upper-case host, a missing trailing slash and a missing scheme all resolve to the frozen
  // stores. The result follows the order of the request, store 5 before store 2, not the parent's
  // order.
  auto picked = reduce(seven, {"https://S5.en.veltrix.com", "s2.en.veltrix.com"});
  ASSERT_TRUE(picked.has_value()) << picked.error().Text();
  EXPECT_EQ(picked->URLs, (std::vector<std::string>{"https://s5.en.veltrix.com/", "https://s2.en.veltrix.com/"}));
  EXPECT_EQ(picked->Selection.suppliers.size(), 2u);
  EXPECT_EQ(picked->Selection.suppliers[0].supplier_name, "Store 5");
  EXPECT_EQ(picked->Selection.requested_count, 2);
  EXPECT_EQ(picked->Selection.missing_reason_indexes, std::vector<std::int64_t>{0});
}

// Positions in the messages count from one: the copied URL sits at index 2 and is reported as
// supplier 3.
TEST_F(WorkflowExtendSelection, Refusals) {
  const ca::SupplierCandidateSelection three = ca::test::storeSelection(3, "ca_parent");
  ca::SupplierCandidateSelection dup = three;
  dup.suppliers[2].store_url = dup.suppliers[0].store_url;
  // Three suppliers against a requested count of 2 make the parent inconsistent, which is refused
  // even though no store was asked for by name.
  ca::SupplierCandidateSelection malformed = three;
  malformed.requested_count = 2;
  struct Case {
    ca::SupplierCandidateSelection selection;
    std::vector<std::string> urls;
    const char* error;
  };
  const std::string s1 = "https://s1.en.veltrix.com/";
  // Six copies of one URL give the limit error, not the duplicate error, so the count is checked
  // first. The pair after it differs only in the case of the host and still counts as a duplicate,
  // because URLs are compared in normalised form.
  const Case cases[] = {
      {malformed, {}, "parent selected suppliers are malformed"},
      {dup, {}, "parent selected supplier 3 has an invalid or duplicate Veltrix store URL"},
      {three, {s1, s1, s1, s1, s1, s1}, "extension selects at most 5 frozen stores"},
      {three,
       {s1, "https://S1.en.veltrix.com/"},
       "requested extension supplier 2 has an invalid or duplicate Veltrix store URL"},
      {three,
       {"https://other.en.veltrix.com/"},
       "requested extension supplier \"https://other.en.veltrix.com/\" is not in the frozen parent store list"},
  };
  for (const Case& c : cases) {
    auto got = reduce(c.selection, c.urls);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Follows one extension from directory name to plan, scope and inherited artifacts. A trailing
// slash on the parent directory is dropped before the level is appended.
TEST(CompetitorWorkflowExtend, ChildDirectoryPlanAndScope) {
  auto plain = workflowExtendOutputDirForSelection("/runs/shoes/", "full_report", {});
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, "/runs/shoes-full_report");
  // The order is deliberate: the directory suffix is the first 8 hex digits of a SHA-256 over the
  // URLs joined by newlines, so the same stores in another order would give another directory.
  const std::vector<std::string> urls = {"https://s2.en.veltrix.com/", "https://s1.en.veltrix.com/"};
  auto subset = workflowExtendOutputDirForSelection("/runs/shoes", "full_report", urls);
  ASSERT_TRUE(subset.has_value());
  EXPECT_EQ(*subset, "/runs/shoes-full_report-stores-" +
                         strutil::SHA256Hex("https://s2.en.veltrix.com/\nhttps://s1.en.veltrix.com/").substr(0, 8));

  // The parent is a store list with settings a full report must not keep: a list limit, excluded
  // modules, no renderers and a target of five stores. Each differs from the value expected in the
  // child, so a field copied by mistake is noticed.
  ca::WorkflowPlan parent = ca::workflowtest::StorePlan();
  parent.OutputLevel = "store_list";
  parent.Parameters.SelectionCount = 7;
  parent.Parameters.SelectionMode = "rankings";
  parent.Mode = "benchmark";
  parent.Parameters.IncludeOwnStore = false;
  parent.Parameters.OwnStoreURL.clear();
  parent.Parameters.RequiredRankings = {"gmv"};
  parent.Parameters.StoreListLimit = 7;
  parent.Parameters.PlatformTargets = {{"veltrix", 5}, {"wexo", 0}};
  parent.Modules.Exclude = {"buyer_profile", "product_richness", "top_products",
                            "homepage",      "listing",          "cross_platform"};
  parent.Renderers.clear();
  parent.OpenAnalysisEnabled = false;
  auto child = workflowExtendPlan("full_report", urls, parent);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_NE(child->RunID, parent.RunID);
  EXPECT_EQ(child->OutputLevel, "full_report");
  // Count and AnalysisCount follow the two requested URLs, while SelectionCount keeps the parent's
  // 7.
  EXPECT_EQ(child->Parameters.Count, 2);
  EXPECT_EQ(child->Parameters.AnalysisCount, 2);
  EXPECT_EQ(child->Parameters.SelectionCount, 7);
  EXPECT_EQ(child->Parameters.SelectionPurpose, "full_report");
  EXPECT_EQ(child->Parameters.StoreListLimit, 0);
  EXPECT_TRUE(child->Parameters.IncludeBoundOwnStoreData);
  EXPECT_EQ(child->Parameters.CompetitorURLs, urls);
  EXPECT_EQ(child->Renderers, (std::vector<std::string>{"md", "html", "xlsx"}));
  EXPECT_TRUE(child->Modules.Exclude.empty());
  EXPECT_EQ(child->ReportTitle, parent.ReportTitle + " 完整报告续分析");
  EXPECT_EQ(child->ReportStem, parent.ReportStem + "-full_report");
  // Open analysis was off in the parent and stays off, although the output level has risen to
  // full_report.
  EXPECT_FALSE(child->OpenAnalysisEnabled);

  // Binding edits the scope in place and takes its counts from the child plan, so the two URLs
  // give 2 for both totals and for the veltrix target.
  json scope = {{"mode", "benchmark"}, {"requested_platforms", nullptr}};
  ASSERT_TRUE(workflowBindV2ScopeCounts(scope, *child).has_value());
  EXPECT_EQ(scope["required_count"], 2);
  EXPECT_EQ(scope["effective_total_count"], 2);
  EXPECT_EQ(scope["platform_targets"], (json{{"veltrix", 2}, {"wexo", 0}}));
  // A count of 3 against platform targets that add up to 2 is refused instead of either number
  // being preferred.
  ca::WorkflowPlan inconsistent = *child;
  inconsistent.Parameters.Count = 3;
  EXPECT_EQ(workflowBindV2ScopeCounts(scope, inconsistent).error().Text(),
            "extended v2 plan count and platform targets are inconsistent");
  json empty = json::object();
  EXPECT_EQ(workflowBindV2ScopeCounts(empty, *child).error().Text(), "extended analysis scope is empty");

  // Selection files are passed on under a parent_ prefix, which keeps them apart from the child's
  // own. The padded path arrives trimmed, the blank one is dropped, and snapshot_data is not
  // handed on.
  ca::WorkflowState state;
  state.Artifacts = {{"selected_suppliers", " /p/sel.json "},
                     {"selection_handoff", "/p/h.json"},
                     {"shop_product_status", "/p/sps.json"},
                     {"snapshot_data", "/p/data.json"},
                     {"customer_profile_summary", ""}};
  EXPECT_EQ(workflowExtendInheritedArtifacts("full_report", state, parent),
            (std::map<std::string, std::string>{{"parent_selected_suppliers", "/p/sel.json"},
                                                {"parent_selection_handoff", "/p/h.json"},
                                                {"shop_product_status", "/p/sps.json"}}));
  // The same state under a page_audit parent hands on shop_product_status alone; the selection
  // files stay behind.
  ca::WorkflowPlan audit = parent;
  audit.OutputLevel = "page_audit";
  EXPECT_EQ(workflowExtendInheritedArtifacts("data_summary", state, audit),
            (std::map<std::string, std::string>{{"shop_product_status", "/p/sps.json"}}));
}

TEST(CompetitorWorkflowExtend, RequestText) {
  EXPECT_EQ(workflowExtendRequestText("IOe7reWBmiA=").value_or(""), "续做");
  // Both inputs fail the length rule, which reports differently from text that is not Base64 at
  // all, as in the last case.
  for (const std::string& bad : {std::string(""), std::string("IA==")}) {
    auto got = workflowExtendRequestText(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Find()->Message, "continuation request must contain 1..131072 UTF-8 bytes");
  }
  auto undecodable = workflowExtendRequestText("%%%");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().Find()->Message, "decode --request-base64");
}

}  // namespace
}  // namespace sellbox::app::competitor
