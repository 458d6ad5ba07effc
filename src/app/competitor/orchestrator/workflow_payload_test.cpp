/*
 * Checks the public payload for runs in progress, blocked and settled, along with the handoff, the
 * discovery diagnostics and the store names it is built from. Most states are made in memory with
 * paths that are never opened, since the builder reads a file only when an artifact names a
 * candidate summary or, once settled, a handoff. The handoff test uses a complete run on disk and
 * the discovery test writes its own summaries.
 */
#include "app/competitor/orchestrator/workflow_payload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/competitor/shared/competitor_paths.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "competitoranalysis/workflow/workflow_plan.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using ojson = nlohmann::ordered_json;

// A state with every working path filled in, so that a key missing from the payload was hidden by
// the stage and not by an empty field. Revision 4 and the four command arguments are there to be
// found again in the output.
ca::WorkflowState payloadState(const std::string& stage, const std::string& status) {
  ca::WorkflowState s;
  s.SchemaVersion = "competitor_analysis_run/v1";
  s.RunID = "ca_20260102T030405_0123456789abcdef";
  s.Mode = "benchmark";
  s.Stage = stage;
  s.Status = status;
  s.Revision = 4;
  s.OutputDir = "/runs/r1";
  s.StateFile = "/runs/r1/workflow_state.json";
  s.PlanFile = "/runs/r1/workflow_plan.json";
  s.RequestFile = "/runs/r1/.competitor-workflow/request.txt";
  s.Artifacts = {{"category_response", "/runs/r1/category_response.json"}};
  s.NextAction.ID = "fetch_supplier_metrics";
  s.NextAction.Description = "d";
  s.NextAction.CommandArgs = {"sellbox", "workflow", "competitor-analysis", "fetch-supplier-metrics"};
  return s;
}

// Returns the keys as stored, without sorting. That makes the is_sorted check below meaningful,
// because ordered_json keeps the order in which keys were set.
std::vector<std::string> payloadKeys(const ojson& o) {
  std::vector<std::string> keys;
  for (const auto& item : o.items()) keys.push_back(item.key());
  return keys;
}

// The stage decides, not the status: a run with status "failed" at supplier_metrics still shows
// its files. In the table `retryable` says whether the key is present; its value is false whenever
// it is.
TEST(WorkflowPayloadTest, BlockedRunsHideFilesAndAreNotRetryable) {
  const ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  struct Case {
    std::string stage, status;
    bool files, retryable;
  } cases[] = {
      {"blocked", "continuation_failed", false, true},
      {"supplier_metrics", "failed", true, false},
      {"supplier_metrics", "running", true, false},
  };
  for (const Case& c : cases) {
    ca::WorkflowState state = payloadState(c.stage, c.status);
    // Set only for the blocked row, as the payload would print a reason at any stage.
    if (c.stage == "blocked") state.BlockReason = "workflow_no_progress: stuck";
    const ojson p = workflowPublicPayload(state, plan);
    EXPECT_EQ(p.contains("state_path"), c.files) << c.stage;
    EXPECT_EQ(p.contains("artifacts"), c.files) << c.stage;
    EXPECT_EQ(p.contains("request_path"), c.files) << c.stage;
    EXPECT_EQ(p.contains("retryable"), c.retryable) << c.stage;
    if (c.retryable) {
      EXPECT_EQ(p["retryable"], false);
      EXPECT_EQ(p["block_reason"], "workflow_no_progress: stuck");
    }
    EXPECT_EQ(p["revision"], 4);
    EXPECT_EQ(p["output_level"], "data_summary");
    // Index 3 is the last of the four arguments, which shows that they reach the payload as
    // separate elements.
    EXPECT_EQ(p["next_action"]["command_args"][3], "fetch-supplier-metrics");
    EXPECT_FALSE(p.contains("data_urls")) << c.stage;
    // The builder sets its keys in byte order.
    std::vector<std::string> keys = payloadKeys(p);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.stage;
  }
}

// After a rename the links must follow the files that were written. The state's recorded title and
// stem therefore win over those of the plan, in the title and stem fields as well as in all three
// URLs.
TEST(WorkflowPayloadTest, DeliveredFullReportLinksUseTheRecordedDeliveryStem) {
  ca::WorkflowPlan plan = ca::wrtest::fullPlan();
  ASSERT_TRUE(ca::ValidateCompetitorWorkflowPlan(plan));
  ca::WorkflowState state = payloadState("delivered", "delivered");
  state.DeliveryReportTitle = "重命名的报告";
  state.DeliveryReportStem = "renamed-report";
  state.DeliveryStatus = "complete";
  state.QualityStatus = "pass";
  const ojson p = workflowPublicPayload(state, plan);
  EXPECT_EQ(p["report_title"], "重命名的报告");
  EXPECT_EQ(p["report_stem"], "renamed-report");
  EXPECT_EQ(p["data_urls"]["report_md"], analysisFileURL("/runs/r1/renamed-report.md"));
  EXPECT_EQ(p["data_urls"]["report_html"], analysisFileURL("/runs/r1/renamed-report.html"));
  EXPECT_EQ(p["data_urls"]["report_xlsx"], analysisFileURL("/runs/r1/renamed-report.xlsx"));
  // Delivered runs hide the working files even though payloadState filled them in.
  EXPECT_FALSE(p.contains("artifacts"));
  EXPECT_EQ(p["delivery_status"], "complete");
  EXPECT_EQ(p["quality_status"], "pass");
}

// The title does not wait for the links: without a level_summary artifact there is no data_urls
// key, but the level's own title is already shown.
TEST(WorkflowPayloadTest, LightweightLinksNeedALevelSummary) {
  ca::WorkflowPlan plan = ca::test::dataSummaryPlan();
  plan.OutputLevel = "store_list";
  ca::WorkflowState state = payloadState("delivered", "delivered");
  state.LevelSummaryTitle = "蓝牙耳机标杆店铺清单";
  ojson p = workflowPublicPayload(state, plan);
  EXPECT_FALSE(p.contains("data_urls"));
  EXPECT_EQ(p["report_title"], "蓝牙耳机标杆店铺清单");

  state.Artifacts["level_summary"] = "/runs/r1/list.md";
  state.Artifacts["store_list_xlsx"] = "/runs/r1/list.xlsx";
  p = workflowPublicPayload(state, plan);
  // ordered_json compares members in sequence, so this checks the order of the two links as well
  // as their values.
  EXPECT_EQ(p["data_urls"], (ojson{{"store_list_xlsx", analysisFileURL("/runs/r1/list.xlsx")},
                                   {"summary", analysisFileURL("/runs/r1/list.md")}}));
}

// The edits prepare three results seen below: a name that needs cleaning, a name that is missing
// so that the domain stands in, and a list with one entry next to one left empty.
TEST(WorkflowPayloadTest, HandoffBlockOnlyForTheRunsOwnIntactHandoff) {
  ca::test::HandoffRun run([](ca::SupplierCandidateSelection& s) {
    s.suppliers[0].supplier_name = " Shenzhen\nAudio Co. ";
    s.suppliers[1].supplier_name = "";
    s.unavailable_criteria = {"MOQ"};
  });
  // Loaded from disk because the check compares artifact paths and the run ID, which have to be
  // those the run really recorded.
  ca::WorkflowStateLoad load = ca::LoadCompetitorWorkflowStateContext(ctx::Context::Background(), run.run.out());
  ASSERT_FALSE(load.Err) << load.Err.Text();
  auto handoff = workflowSelectionHandoffPayload(load.State);
  ASSERT_TRUE(handoff);
  EXPECT_EQ((*handoff)["schema_version"], "competitor_store_selection_handoff/v1");
  EXPECT_EQ((*handoff)["selected_count"], 3);
  EXPECT_EQ((*handoff)["target_count"], 3);
  EXPECT_EQ((*handoff)["selection_status"], "complete");
  EXPECT_EQ((*handoff)["unavailable_criteria"], ojson::array({"MOQ"}));
  // The empty list is printed as null, in contrast to the one-entry list above it.
  EXPECT_TRUE((*handoff)["missing_reason_indexes"].is_null());
  // " Shenzhen\nAudio Co. " loses its line break, its outer blanks and the final stop.
  EXPECT_EQ((*handoff)["suppliers"][0]["store_name"], "Shenzhen Audio Co");
  EXPECT_EQ((*handoff)["suppliers"][0]["order"], 1);
  EXPECT_EQ((*handoff)["suppliers"][1]["store_name"], "s2.en.veltrix.com");
  EXPECT_EQ((*handoff)["selection_path"], run.paths.Handoff);

  // Settled: the payload carries it, without the run's files.
  const ojson p = workflowPublicPayload(load.State, run.run.plan());
  EXPECT_EQ(p["selection_handoff"], *handoff);
  EXPECT_FALSE(p.contains("artifacts"));

  // From here each copy breaks one condition and leaves the rest intact: first the place of the
  // receipt, then the run ID, then the handoff file itself. Starting again from load.State keeps
  // the faults apart.
  ca::WorkflowState elsewhere = load.State;
  elsewhere.Artifacts["selection_handoff_receipt"] = run.run.path("other/store_selection_handoff_receipt.json");
  EXPECT_FALSE(workflowSelectionHandoffPayload(elsewhere));
  ca::WorkflowState otherRun = load.State;
  otherRun.RunID = "ca_20260102T030405_fedcba9876543210";
  EXPECT_FALSE(workflowSelectionHandoffPayload(otherRun));
  // A handoff of another run costs the payload only this key; the rest is still built.
  EXPECT_FALSE(workflowPublicPayload(otherRun, run.run.plan()).contains("selection_handoff"));
  ca::WorkflowState missing = load.State;
  missing.Artifacts["selection_handoff"] = run.run.path("gone.json");
  EXPECT_FALSE(workflowSelectionHandoffPayload(missing));
}

// Follows one state through the possible answers: no summary recorded, a file that is absent, one
// that does not decode, and finally a good parent summary.
TEST(WorkflowPayloadTest, SupplierDiscoveryDiagnostics) {
  strutil::ScopedTempDir dir("payload-discovery");
  ca::WorkflowState state = payloadState("supplier_candidates", "running");
  EXPECT_FALSE(workflowSupplierDiscoveryDiagnostics(state));

  const std::string leaf = (dir.path() / "leaf.json").string();
  const std::string parent = (dir.path() / "parent.json").string();
  // Recorded before the file exists and with blanks around it, so the answer must be a read error
  // that carries the trimmed path.
  state.Artifacts["supplier_candidate_summary"] = " " + leaf + " ";
  auto d = workflowSupplierDiscoveryDiagnostics(state);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["summary_path"], leaf);
  EXPECT_TRUE(d->contains("read_error"));

  // Valid JSON of the wrong shape: `requests` is a number where a list belongs. The parser accepts
  // it and the decoder refuses it, which gives decode_error through the second of the two ways.
  strutil::WriteTestFile(leaf, "{\"requests\": 3}");
  d = workflowSupplierDiscoveryDiagnostics(state);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->contains("decode_error"));
  EXPECT_FALSE(d->contains("read_error"));

  // The parent summary wins over the leaf.
  strutil::WriteTestFile(parent, R"({"schema_version": "supplier_candidate_summary/v1", "delivery_status": "partial",
    "fallback_state": "parent_category", "request_scope": {"discovery_stage": "parent", "cate_id": 77},
    "candidate_count": 2, "warnings": ["short"],
    "requests": [{"order_by": "rec_ord_amt", "status": "success_with_data", "attempts": 1},
                 {"order_by": "ab_cnt", "status": "failed", "attempts": 2, "error": "timeout"}]})");
  // The other artifact still points to the broken file, so any use of it would show as
  // decode_error instead of the values below.
  state.Artifacts["parent_supplier_candidate_summary"] = parent;
  d = workflowSupplierDiscoveryDiagnostics(state);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["summary_path"], parent);
  EXPECT_EQ((*d)["stage"], "parent");
  EXPECT_EQ((*d)["cate_id"], 77);
  // One of the two requests has data. The failed one is not dropped: it keeps its place in the
  // rankings with its error.
  EXPECT_EQ((*d)["available_ranking_count"], 1);
  EXPECT_EQ((*d)["ranking_count"], 2);
  EXPECT_EQ((*d)["candidate_count"], 2);
  EXPECT_EQ((*d)["warnings"], ojson::array({"short"}));
  EXPECT_EQ((*d)["rankings"][1],
            (ojson{{"attempts", 2}, {"error", "timeout"}, {"order_by", "ab_cnt"}, {"status", "failed"}}));
  EXPECT_EQ(workflowPublicPayload(state, ca::test::dataSummaryPlan())["supplier_discovery"], *d);
}

// Each row leaves one more source unusable, from the name through the domain to the URL. Text that
// is not a URL and a name of blanks around a stop both end in the fixed text.
TEST(WorkflowPayloadTest, StoreNames) {
  struct Case {
    std::string name, domain, url, want;
  } cases[] = {
      {"  Acme\r\nLighting  Ltd. ", "", "", "Acme Lighting Ltd"},
      {"...", "  a.en.veltrix.com ", "", "a.en.veltrix.com"},
      {"", "", " https://b.en.veltrix.com:8443/shop ", "b.en.veltrix.com"},
      {"", "", "not a url at all", "本次未取得"},
      {" . ", "", "", "本次未取得"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workflowCustomerStoreName(c.name, c.domain, c.url), c.want) << c.name;
  }
  // The ideographic space U+3000 separates words like a plain blank. The escape takes exactly four
  // hex digits, so the C after it is the letter, and the two stops at the end are both trimmed.
  EXPECT_EQ(workflowDisplayStoreName("\tA\n\nB\u3000C.."), "A B C");
}

}  // namespace
}  // namespace sellbox::app::competitor
