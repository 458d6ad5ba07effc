/*
 * Builds small run directories on disk, damages one thing at a time and compares the exact error
 * text each stage check returns. Each test starts from a fixture whose files and receipt agree,
 * then edits a file or the in-memory plan and calls the check again. Files have to be written
 * before the receipt that holds their checksums, and damage has to come after it. Because whole
 * messages are compared, the tests also pin which fault is reported first when several could
 * apply.
 */
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "competitoranalysis/evidence/shop_products.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RunFixture;

std::string textOf(const errors::Error& err) { return err ? err.Text() : ""; }

// A run damaged in one place and the fault it must report ("" when it
// stays healthy).
struct DamageCase {
  // Printed when an expectation fails, since the loop alone would not tell which case broke.
  const char* name;
  // Runs after the healthy run has been built, so it may change files on disk or the plan that is
  // later passed to the check.
  std::function<void(RunFixture&)> damage;
  // Compared as the whole text in the candidate test but only as a prefix in the supplier metrics
  // test.
  const char* error;
};

TEST(WorkflowStageHealth, LeafCandidateReceiptBindsEveryFile) {
  // Some damage changes the plan file and some the plan in memory: the file's bytes are held to
  // the plan checksum, while the run id is compared with the plan passed in. A summary replaced by
  // "{}" is reported as a binding fault and not as bad content, so the checksum is judged before
  // the fields.
  const DamageCase cases[] = {
      {"untouched", [](RunFixture&) {}, ""},
      {"plan gains one space", [](RunFixture& f) { f.write("workflow_plan.json", "{\"run_id\":\"ca_20260102T030405_0123456789abcdef\"}\n "); },
       "fetch receipt plan binding is invalid"},
      {"other run", [](RunFixture& f) { f.plan().RunID = "ca_20260102T030405_ffffffffffffffff"; },
       "fetch receipt run binding is invalid"},
      {"category input changed", [](RunFixture& f) { f.write("category_infer_receipt.json", "{\"category_id\":8}\n"); },
       "fetch receipt input binding is invalid"},
      {"request file changed", [](RunFixture& f) { f.write("mcp-requests/gmv.json", "{}"); },
       "supplier candidate request-set binding is invalid"},
      {"summary changed", [](RunFixture& f) { f.write("supplier_candidate_summary.json", "{}"); },
       "supplier candidate summary binding is invalid"},
      {"empty receipt", [](RunFixture& f) { f.write("supplier_candidate_fetch_receipt.json", ""); },
       "supplier candidate receipt must be a non-empty regular file"},
      {"receipt behind a link",
       [](RunFixture& f) {
         // The real receipt moves aside first because a link cannot be created over an existing
         // name. Its bytes stay readable through the link and would pass the checksums, so this
         // shows that the check looks at the directory entry itself and does not follow it.
         fs::rename(f.path("supplier_candidate_fetch_receipt.json"), f.path("real.json"));
         fs::create_symlink(f.path("real.json"), f.path("supplier_candidate_fetch_receipt.json"));
       },
       "supplier candidate receipt must be a non-empty regular file"},
      {"other schema",
       [](RunFixture& f) {
         // The receipt's own bytes are not covered by the checksums inside it, so this edit leaves
         // the bindings intact and the schema test has to catch it.
         f.setJSON("supplier_candidate_fetch_receipt.json", "schema_version", "supplier_candidate_fetch_receipt/v2");
       },
       "supplier candidate receipt schema is invalid"},
  };
  // A new fixture for each case keeps one case's damage from showing up in the next.
  for (const auto& c : cases) {
    RunFixture f;
    f.leafCandidates();
    c.damage(f);
    EXPECT_EQ(textOf(competitorWorkflowSupplierCandidateHealthForStage(ctx::Context::Background(), f.out(), "leaf",
                                                                       f.plan())),
              c.error)
        << c.name;
  }
}

TEST(WorkflowStageHealth, CandidateSummaryMustBeOfTheStageAskedFor) {
  RunFixture leaf;
  // The error names the stage and not a binding, which means the altered summary still matches its
  // receipt. Passing an empty stage below must act as "leaf", so a summary marked "parent" is
  // refused.
  leaf.leafCandidates({{"discovery_stage", "parent"}});
  EXPECT_EQ(textOf(competitorWorkflowSupplierCandidateHealthForStage(ctx::Context::Background(), leaf.out(), "",
                                                                     leaf.plan())),
            "supplier candidate summary discovery stage is invalid");
  // Without a category receipt that holds, a parent stage is never healthy.
  RunFixture parent;
  parent.leafCandidates({{"discovery_stage", "parent"}}, "parent_");
  // The category receipt exists here but its identity does not hold; the next step removes it, so
  // both ways of lacking a usable one are covered.
  EXPECT_EQ(textOf(competitorWorkflowSupplierCandidateHealthForStage(ctx::Context::Background(), parent.out(), "parent",
                                                                     parent.plan())),
            "category receipt identity is invalid");
  // Tested by condition and not by text, so callers can still tell a missing file from a damaged
  // one whatever wording is wrapped around it.
  fs::remove(parent.path("category_infer_receipt.json"));
  EXPECT_TRUE(errors::Is(
      competitorWorkflowSupplierCandidateHealthForStage(ctx::Context::Background(), parent.out(), "parent", parent.plan()),
      errors::Condition::NotExist));
}

TEST(WorkflowStageHealth, RequestSetStaysInsideTheRunDirectory) {
  RunFixture f;
  f.write("mcp-requests/a.json", "a");
  // No requests is a valid set: nothing is fed to the hash, so the result is the SHA-256 of empty
  // input and not an error.
  auto empty = competitorWorkflowRequestSetSHA256(f.out(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, strutil::SHA256Hex(""));
  // The same file given once relative and once absolute resolves to the same bytes. Duplicates are
  // kept, so the digest covers two entries, not one.
  auto inside = competitorWorkflowRequestSetSHA256(f.out(), {{"mcp-requests/a.json"}, {f.path("mcp-requests/a.json")}});
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, f.requestSet({"mcp-requests/a.json", "mcp-requests/a.json"}));
  // The second path starts inside the run directory, but its two ".." steps climb first back to
  // the run directory and then above it, so testing the leading text alone would let it through.
  // The test never creates outside.json, yet the error is about escaping, so the location is
  // judged before the file is read.
  for (const std::string escape : {"../outside.json", "mcp-requests/../../outside.json", "/etc/hostname"}) {
    auto got = competitorWorkflowRequestSetSHA256(f.out(), {{escape}});
    ASSERT_FALSE(got.has_value()) << escape;
    EXPECT_EQ(got.error().Text(), "fetch request path escapes workflow output directory") << escape;
  }
}

// The customer-profile stage: receipt over status and summary, then the
// content of both.
void customerProfiles(RunFixture& f, const json& rows, const json& summary_warnings = json::array()) {
  // The selection results are the input that the receipt binds, and the request file goes into its
  // request set, so both must exist before the receipt is put together.
  f.write("supplier_selection_results.json", "{\"schema_version\":\"1.0\"}\n");
  f.write("mcp-requests/profile.json", "{}\n");
  f.writeJSON("customer_profile_requests.json",
              {{"schema_version", "customer_profile_evidence/v1"}, {"requests", rows}});
  f.writeJSON("customer_profile_summary.json",
              {{"schema_version", "customer_profile_summary/v1"},
               {"stores", json::array({{{"role", "competitor"}, {"domain", "a.en.veltrix.com"}}})},
               {"warnings", summary_warnings}});
  // Written last because its checksums are taken from the files as they stand on disk; a later
  // edit to any of them breaks the match.
  f.writeJSON("customer_profile_fetch_receipt.json",
              {{"schema_version", "customer_profile_fetch_receipt/v1"},
               {"binding", f.binding("supplier_selection_results.json")},
               {"request_set_sha256", f.requestSet({"mcp-requests/profile.json"})},
               {"status_sha256", f.sum("customer_profile_requests.json")},
               {"summary_sha256", f.sum("customer_profile_summary.json")},
               {"plan", {{"requests", json::array({{{"request_file", "mcp-requests/profile.json"}}})}}}});
}

// Role and domain are fixed to the one store listed in the summary, so two rows with the same
// dimension describe the same store and dimension.
json profileRow(const std::string& dimension, const std::string& status) {
  return {{"role", "competitor"}, {"domain", "a.en.veltrix.com"}, {"dimension", dimension}, {"status", status}};
}

TEST(WorkflowStageHealth, CustomerProfileReceiptAndContent) {
  RunFixture f;
  // The failed country row appears twice and the summary warnings hold a padded, an empty and a
  // repeated text. This feeds the clean-up checked below: two equal failures give one warning, and
  // " late ", "" and "late" give one "late".
  customerProfiles(f, json::array({profileRow("country", "failed"), profileRow("country", "failed"),
                                   profileRow("source", "success_with_data")}),
                   json::array({" late ", "", "late"}));
  const auto receipt = [&] {
    return textOf(competitorWorkflowStatusSummaryFetchHealth(
        f.out(), f.path("supplier_selection_results.json"), "customer_profile_requests.json",
        "customer_profile_summary.json", "customer_profile_fetch_receipt.json", {"customer_profile_fetch_receipt/v1"},
        f.plan()));
  };
  // The receipt check passes although a profile failed: it only compares bytes and bindings, and
  // the outcome of the rows is left to the content check.
  EXPECT_EQ(receipt(), "");
  auto content = competitorWorkflowCustomerProfileHealth(f.path("customer_profile_requests.json"),
                                                         f.path("customer_profile_summary.json"), f.plan());
  ASSERT_TRUE(content.has_value()) << content.error().Text();
  EXPECT_TRUE(content->partial);
  // The vector comparison fixes the order as well as the contents, with the failure warning ahead
  // of the summary's own.
  EXPECT_EQ(content->warnings, (std::vector<std::string>{"customer_profile_failed:competitor:a.en.veltrix.com:country", "late"}));

  // A bound own store must then cover all four dimensions.
  f.plan().Parameters.IncludeBoundOwnStoreData = true;
  // The rows cover only the competitor's country and source, so nothing here can satisfy the
  // coverage of a bound own store.
  auto uncovered = competitorWorkflowCustomerProfileHealth(f.path("customer_profile_requests.json"),
                                                           f.path("customer_profile_summary.json"), f.plan());
  ASSERT_FALSE(uncovered.has_value());
  EXPECT_EQ(uncovered.error().Text(), "customer profile bound own-store coverage is invalid");
  // The receipt was written while the flag was off and so carries no store identity. This check
  // reads just the receipt, which makes the missing identity show independently of the coverage
  // fault above.
  EXPECT_EQ(textOf(competitorWorkflowBoundStoreReceiptHealth(f.path("customer_profile_fetch_receipt.json"), f.plan())),
            "fetch receipt bound-store identity is missing");
  f.plan().Parameters.IncludeBoundOwnStoreData = false;

  // A trailing space leaves the JSON value the same but changes its bytes, so the checksum fails
  // even though the content check would read the same rows.
  f.write("customer_profile_requests.json", strutil::ReadTestFile(f.path("customer_profile_requests.json")) + " ");
  EXPECT_EQ(receipt(), "fetch status binding is invalid");

  RunFixture pending;
  customerProfiles(pending, json::array({profileRow("country", "pending")}));
  // A pending row refuses the whole stage, whereas failed rows above were accepted as a partial
  // result: only a finished fetch may be judged.
  auto refused = competitorWorkflowCustomerProfileHealth(pending.path("customer_profile_requests.json"),
                                                         pending.path("customer_profile_summary.json"), pending.plan());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "invalid customer profile status \"pending\"");
}

TEST(WorkflowStageHealth, DiscoveryReceiptStatuses) {
  const struct {
    const char* status;
    const char* error;
  } cases[] = {{"insufficient", ""}, {"complete", ""}, {"done", "supplier discovery receipt has invalid status \"done\""}};
  for (const auto& c : cases) {
    RunFixture f;
    // The receipt is written for the plan as it stands now, which is why the later change of count
    // makes it foreign to the run.
    f.keywordDiscovery(c.status);
    auto load = LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(ctx::Context::Background(), f.out(), "keyword",
                                                                      f.plan());
    EXPECT_EQ(textOf(load.err), c.error) << c.status;
    // Holds for "done" too: the decoded receipt is returned beside the error, so a caller can
    // still report what it said.
    EXPECT_EQ(load.receipt.status, c.status);
    // A receipt made for another candidate requirement is not this run's.
    f.plan().Parameters.Count = 2;
    // In the "done" case the status is still invalid, yet the identity error is the one returned,
    // so identity is checked before status.
    EXPECT_EQ(textOf(LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(ctx::Context::Background(), f.out(),
                                                                           "keyword", f.plan())
                         .err),
              "supplier discovery receipt identity is invalid");
  }
}

TEST(WorkflowStageHealth, CandidateBlockReasons) {
  RunFixture f;
  // Each call overwrites the same summary.json and returns the same path. The returned strings
  // therefore do not keep separate summaries: assertions on one must run before the next call, or
  // they would read the newer suppliers.
  const auto summary = [&](const json& suppliers) {
    f.writeJSON("summary.json", {{"schema_version", "supplier_candidate_summary/v1"},
                                 {"delivery_status", "success"},
                                 {"requests", json::array({{{"order_by", "rec_ord_amt"}, {"status", "success_with_data"}},
                                                           {{"order_by", "prepay_ord_cnt"}, {"status", "success_with_data"}},
                                                           {{"order_by", "ab_cnt"}, {"status", "success_with_data"}},
                                                           {{"order_by", "uv_detail"}, {"status", "success_with_data"}}})},
                                 {"candidate_count", suppliers.size()},
                                 {"suppliers", suppliers}});
    return f.path("summary.json");
  };
  const auto on = [](const std::string& domain, const json& ranks) {
    return json{{"domain", domain}, {"source_rankings", ranks}};
  };
  // Per ranking, one store written three ways counts once.
  const std::string same = summary(json::array({on("https://A.en.veltrix.com/", {{"rec_ord_amt", 1}}),
                                                on("a.en.veltrix.com", {{"rec_ord_amt", 2}}),
                                                on("http://a.en.veltrix.com/shop", {{"rec_ord_amt", 3}})}));
  // Scheme, letter case, trailing slash and path are ignored, so all three spellings become
  // a.en.veltrix.com and the ranking holds 1 store against the 2 required.
  EXPECT_EQ(competitorWorkflowCandidateBlockReasonWithPolicy(same, 2, "gmv", CandidateQuota::EachRanking),
            "no_qualified_candidates: requested 2 suppliers but the GMV ranking returned only 1");
  // The same file passes with 3 required because the overall count does not merge the spellings.
  EXPECT_EQ(competitorWorkflowCandidateBlockReasonWithPolicy(same, 3, "gmv", CandidateQuota::Overall), "");

  const std::string three = summary(json::array({on("a.en.veltrix.com", {{"rec_ord_amt", 1}}),
                                                 on("b.en.veltrix.com", {{"ab_cnt", 2}}),
                                                 on("c.en.veltrix.com", {{"uv_detail", 3}}),
                                                 on("d.en.veltrix.com", {{"rec_ord_amt", 0}})}));
  // The metric is trimmed and its case ignored. A rank of 0 does not count as ranked, so the store
  // d drops out and 3 remain of the 4 listed. Asking for 5 fails either way, so it is the number
  // in the message that proves the exclusion.
  EXPECT_EQ(competitorWorkflowCandidateBlockReasonWithPolicy(three, 5, " Balanced ", CandidateQuota::Overall),
            "no_qualified_candidates: requested 5 suppliers but the 四榜联合候选集 ranking returned only 3");
  // An empty list has its own message, so it is not reported as a shortage in one ranking.
  EXPECT_EQ(competitorWorkflowCandidateBlockReasonWithPolicy(summary(json::array()), 1, "gmv", CandidateQuota::Overall),
            "no_qualified_candidates: supplier discovery returned zero candidates");
  // An empty reason therefore does not prove that a usable summary exists; callers need the health
  // check for that.
  EXPECT_EQ(competitorWorkflowCandidateBlockReasonWithPolicy(f.path("missing.json"), 1, "gmv", CandidateQuota::Overall),
            "");
}

TEST(WorkflowStageHealth, SupplierMetricsBindSelectionOutputAndPlan) {
  // The rewritten output is valid JSON with the expected schema version, which shows that the
  // check compares bytes and not shape. In the last case only the in-memory plan changes, and the
  // inner error is appended to the stage's own text.
  const DamageCase cases[] = {
      {"untouched", [](RunFixture&) {}, ""},
      {"plan gains one space", [](RunFixture& f) { f.write("workflow_plan.json", strutil::ReadTestFile(f.path("workflow_plan.json")) + " "); },
       "supplier metrics receipt plan binding is invalid"},
      {"output gone", [](RunFixture& f) { fs::remove(f.path("supplier_selection_results.json")); },
       "validate supplier metrics output: "},
      {"output rewritten", [](RunFixture& f) { f.writeJSON("supplier_selection_results.json", {{"schema_version", "1.0"}}); },
       "supplier metrics receipt output binding is invalid"},
      {"bound own store expected", [](RunFixture& f) { f.plan().Parameters.IncludeBoundOwnStoreData = true; },
       "supplier metrics receipt bound-store identity is invalid: fetch receipt bound-store identity is missing"},
  };
  for (const auto& c : cases) {
    RunFixture f;
    f.supplierMetrics();
    c.damage(f);
    const std::string got = textOf(competitorWorkflowSupplierMetricsHealth(ctx::Context::Background(), f.out(), f.plan()));
    // A prefix is used because the missing-file message ends in text from the failed file access.
    // Every string starts with "", so the second half is what makes the untouched case demand an
    // empty result.
    EXPECT_TRUE(got.starts_with(c.error) && (got.empty() == std::string(c.error).empty())) << c.name << ": " << got;
  }
}

TEST(WorkflowStageHealth, ShopProductPlanIsRecomputedUnlessLegacy) {
  RunFixture f;
  f.writeJSON("supplier_selection_results.json",
              {{"schema_version", "1.0"},
               {"suppliers", json::array({{{"store_url", "https://a.en.veltrix.com/"}}})}});
  // Must be the same date as the one handed to the planner below, because the check plans again
  // from the run's parameters and compares the result with the receipt.
  f.plan().Parameters.StatDate = "2026-01-01";
  auto planned = PlanShopProductFetchWithBoundOwnStore(ctx::Context::Background(), f.path("supplier_selection_results.json"),
                                                      "", "2026-01-01", false);
  ASSERT_TRUE(planned.has_value()) << planned.error().Text();
  // The planner chooses the request file name, so the file is created under that name before the
  // receipt's request set is hashed.
  f.write(planned->requests[0].request_file, "{}\n");
  f.write("shop_product_requests.json", "{\"status\":1}\n");
  f.write("buyer_behavior_summary.json", "{\"summary\":1}\n");
  // The plan and the executed request are passed separately so that either can be made wrong
  // alone. All checksums are taken afresh on each call and stay true, leaving the plan, the
  // executed list and the results to decide the outcome.
  const auto receipt = [&](const ShopProductFetchPlan& plan, const ShopProductFetchSpec& executed, bool results) {
    f.writeJSON("shop_product_fetch_receipt.json",
                {{"schema_version", "shop_product_fetch_receipt/v2"},
                 {"binding", f.binding("supplier_selection_results.json")},
                 {"request_set_sha256", f.requestSet({planned->requests[0].request_file})},
                 {"status_sha256", f.sum("shop_product_requests.json")},
                 {"summary_sha256", f.sum("buyer_behavior_summary.json")},
                 {"plan", json::parse(toJSON(plan).dump())},
                 {"executed_requests", json::array({json::parse(toJSON(executed).dump())})},
                 {"results", results ? json::array({json::object()}) : json::array()}});
    return textOf(competitorWorkflowShopProductExecutionHealth(ctx::Context::Background(), f.out(),
                                                               f.path("supplier_selection_results.json"), f.plan()));
  };
  EXPECT_EQ(receipt(*planned, planned->requests[0], false), "");
  ShopProductFetchSpec other = planned->requests[0];
  // The receipt's plan is still correct here; one changed parameter in the executed request is
  // enough to refuse it, so what ran is compared with what was planned.
  other.params["pageSize"] = 10;
  EXPECT_EQ(receipt(*planned, other, false), "shop-product receipt plan is invalid");
  ShopProductFetchPlan legacy = *planned;
  // This kind takes the plan off the recomputed path: it no longer equals the planner's output,
  // yet the next line expects it to pass.
  legacy.requests[0].kind = "listing";
  EXPECT_EQ(receipt(legacy, legacy.requests[0], true), "");
  // Without recomputation the results carry the proof: one executed request with one result
  // passes, and the same receipt with no results is refused.
  EXPECT_EQ(receipt(legacy, legacy.requests[0], false), "legacy shop-product receipt plan is invalid");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
