/*
 * Runs the delivery receipt's writer and loader against real files in a run directory. The base
 * fixture publishes a snapshot and puts three small report files beside it; the derived one adds a
 * frozen selection with its receipt and handoff. Most tests write a good receipt, change one thing
 * on disk or in the plan, and expect the loader to refuse with an exact text. One test follows the
 * receipt into the reconciled workflow state, and the last checks the counts without any files.
 */
#include "competitoranalysis/workflow/receipts/delivery_receipt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::competitoranalysis {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class WorkflowDeliveryReceiptTest : public wrtest::RunFixture {
 protected:
  // The plan comes first, since report() needs its stem. Each file holds "report" plus its
  // extension, so the workbook's bytes are just the text "report.xlsx"; the receipt code hashes
  // the files and does not parse them.
  void SetUp() override {
    wrtest::RunFixture::SetUp();
    init(wrtest::fullPlan());
    publish(wrtest::twoStoreFacts());
    for (const char* ext : {".md", ".html", ".xlsx"}) wrtest::write(report(ext), std::string("report") + ext);
  }
  fs::path report(const std::string& ext) const { return run_ / (plan_.ReportStem + ext); }
  fs::path receiptPath() const { return run_ / "workflow_delivery_receipt.json"; }
  // The defaults give a valid receipt, so a test names only the argument it is about.
  std::expected<std::string, errors::Error> writeReceipt(std::string_view status = "complete",
                                                         std::string_view quality = "pass",
                                                         const std::vector<std::string>& warnings = {}) {
    return WriteCompetitorWorkflowDeliveryReceiptContext(ctx::Context(), run_.string(), plan_, status, quality,
                                                         warnings);
  }
  // Reads plan_ at the time of the call, which lets a test change the plan after the receipt was
  // written.
  std::expected<WorkflowDeliveryReceipt, errors::Error> load() {
    return LoadAndValidateCompetitorWorkflowDeliveryReceiptContext(ctx::Context(), run_.string(), plan_);
  }
};

TEST_F(WorkflowDeliveryReceiptTest, BindsTheThreeReportFilesAndTheSnapshot) {
  // Four warnings go in and two come out: the blank one is dropped, and " thin data " is trimmed
  // and then merges with its duplicate. The order of the rest is kept.
  auto path = writeReceipt("partial", "fallback", {" ", " thin data ", "thin data", "no wexo"});
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, receiptPath().string());
  const json file = json::parse(wrtest::read(receiptPath()));
  EXPECT_EQ(file.at("schema_version"), "competitor_workflow_delivery_receipt/v1");
  EXPECT_EQ(file.at("warnings"), json::array({"thin data", "no wexo"}));
  // The hashed text is the file's content, which SetUp made to look like a file name.
  EXPECT_EQ(file.at("artifacts").at("report_xlsx").at("sha256"), strutil::SHA256Hex("report.xlsx"));
  EXPECT_EQ(file.at("artifacts").at("report_md").at("path"), report(".md").string());
  EXPECT_FALSE(file.contains("selection"));  // no frozen selection in this plan
  EXPECT_FALSE(file.contains("target_count"));
  auto snapshot = LoadCurrentArtifactSnapshotContext(ctx::Context(), run_.string());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(file.at("snapshot_fingerprint"), snapshot->Manifest.InputFingerprint);

  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->delivery_status, "partial");
  EXPECT_EQ(loaded->quality_status, "fallback");

  // Only a blank warning is given, so the list ends up empty and the key is left out. The write
  // also replaces the earlier receipt.
  ASSERT_TRUE(writeReceipt("complete", "pass", {" "}).has_value());
  EXPECT_FALSE(json::parse(wrtest::read(receiptPath())).contains("warnings"));
}

TEST_F(WorkflowDeliveryReceiptTest, WriterTakesOnlyTheExactStatuses) {
  // Both statuses are refused before the report files are looked at, so these two calls leave
  // nothing behind.
  EXPECT_EQ(writeReceipt("Complete").error().Text(), "unsupported workflow delivery status \"Complete\"");
  EXPECT_EQ(writeReceipt("complete", "ok").error().Text(), "unsupported workflow quality status \"ok\"");
  // The Markdown file still binds; the write stops at the second one, and the last assertion shows
  // that no partial receipt was written.
  fs::remove(report(".html"));
  auto missing = writeReceipt();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("bind report_html delivery artifact: ")) << missing.error().Text();
  // The wrapping adds the label but keeps the condition, so callers can still tell a missing file
  // from other failures.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
  EXPECT_FALSE(fs::exists(receiptPath()));
}

TEST_F(WorkflowDeliveryReceiptTest, LoaderRefusesAStaleOrEditedReceipt) {
  // Changes the receipt through parsed JSON, so the file stays well-formed and the refusal comes
  // from a check on its values, not from a syntax error.
  const auto edit = [this](const std::function<void(json&)>& change) {
    json doc = json::parse(wrtest::read(receiptPath()));
    change(doc);
    wrtest::write(receiptPath(), doc.dump(2));
  };
  // Each case makes one change and gives the full error expected. "report.htmX" is as long as
  // "report.html", so in the first case only the hash can tell them apart.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } cases[] = {
      {"report rewritten", [&] { wrtest::write(report(".html"), "report.htmX"); },
       "workflow delivery artifact report_html changed after run-report"},
      {"new snapshot", [&] { publish(wrtest::twoStoreFacts(), {}); },
       "workflow delivery receipt does not match the current immutable snapshot"},
      {"fourth artifact", [&] { edit([](json& d) { d["artifacts"]["report_pdf"] = d["artifacts"]["report_md"]; }); },
       "workflow delivery receipt must bind exactly MD, HTML, and XLSX"},
      {"label replaced",
       [&] {
         edit([](json& d) {
           // Adding one key and erasing another keeps the count at three, so this gets past the
           // size check and reaches the lookup by label.
           d["artifacts"]["report_doc"] = d["artifacts"]["report_md"];
           d["artifacts"].erase("report_md");
         });
       },
       "workflow delivery receipt is missing report_md"},
      {"path elsewhere",
       [&] { edit([&](json& d) { d["artifacts"]["report_md"]["path"] = (run_ / "other.md").string(); }); },
       "workflow delivery receipt report_md path does not match the current report stem"},
      {"date only", [&] { edit([](json& d) { d["completed_at"] = "2026-12-17"; }); },
       "workflow delivery receipt completed_at is invalid"},
      {"status case", [&] { edit([](json& d) { d["delivery_status"] = "Partial"; }); },
       "unsupported workflow delivery receipt status \"Partial\""},
      {"other stem", [&] { plan_.ReportStem = "other_report"; },
       "workflow delivery receipt identity does not match the current plan"},
  };
  // Every case first writes a receipt and loads it, so the later refusal can only come from that
  // case's change. A snapshot published by one case stays; the next receipt simply binds the newer
  // one.
  for (const auto& c : cases) {
    const WorkflowPlan plan = plan_;
    ASSERT_TRUE(writeReceipt().has_value()) << c.name;
    ASSERT_TRUE(load().has_value()) << c.name;
    c.change();
    auto got = load();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
    // Must come before the files are rewritten, because report() takes the stem from plan_. After
    // the "other stem" case they would otherwise land under other_report.
    plan_ = plan;
    for (const char* ext : {".md", ".html", ".xlsx"}) wrtest::write(report(ext), std::string("report") + ext);
  }
}

// The state takes over the receipt's path, status and warnings while the receipt loads, and must
// drop all three once it does not.
TEST_F(WorkflowDeliveryReceiptTest, ReconcileRecordsTheReceiptOnlyWhileItHolds) {
  ASSERT_TRUE(writeReceipt("partial", "pass", {"thin data"}).has_value());
  WorkflowStateLoad load = LoadCompetitorWorkflowStateContext(ctx::Context(), run_.string());
  ASSERT_FALSE(load.Err) << load.Err.Text();
  auto state = ReconcileCompetitorWorkflowStateContext(ctx::Context(), load.State, plan_);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Artifacts.at("delivery_receipt"), receiptPath().string());
  EXPECT_EQ(state->DeliveryStatus, "partial");
  EXPECT_EQ(state->DeliveryWarnings, std::vector<std::string>{"thin data"});

  // Same length, other bytes: the receipt file itself is untouched and goes stale only through the
  // workbook's hash.
  wrtest::write(report(".xlsx"), "report.xlsX");
  // Starts from the state that already records the delivery, so the checks below prove that old
  // entries are removed, not just never added.
  state = ReconcileCompetitorWorkflowStateContext(ctx::Context(), *state, plan_);
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_FALSE(state->Artifacts.contains("delivery_receipt"));
  EXPECT_EQ(state->DeliveryStatus, "");
  EXPECT_TRUE(state->DeliveryWarnings.empty());
}

// A full report over eight frozen stores, two analysed.
class WorkflowDeliveryFullSelectionTest : public WorkflowDeliveryReceiptTest {
 protected:
  // Calls the run fixture's SetUp and not the parent's, since the plan must have its selection
  // settings before init. The report files are therefore written again here.
  void SetUp() override {
    wrtest::RunFixture::SetUp();
    WorkflowPlan plan = wrtest::fullPlan();
    // A positive count on a full-report plan is what switches the selection binding on. Eight
    // frozen with two to analyse leaves six omitted.
    plan.Parameters.SelectionCount = 8;
    plan.Parameters.AnalysisCount = 2;
    plan.Parameters.SelectionMode = "custom";
    plan.Parameters.SelectionPurpose = "full_report";
    init(plan);
    publish(wrtest::twoStoreFacts());
    for (const char* ext : {".md", ".html", ".xlsx"}) wrtest::write(report(ext), std::string("report") + ext);
    selection_ = test::storeSelection(8, plan.RunID);
    wrtest::write(run_ / "selected_supplier_candidates.json", competitorJSONBytes(toJSON(selection_)));
    wrtest::write(internal("agent_supplier_selection.input.json"), "{\"stores\":8}\n");
    // Comes last because the selection receipt is made from the plan and the files written just
    // above.
    freeze();
  }
  // The selection receipt and the handoff, written afresh.
  void freeze() {
    // The order is fixed: the handoff is written from the receipt this call returns. ASSERT needs
    // a void function, and on failure it leaves only this helper.
    auto receipt = WriteCompetitorWorkflowSupplierSelectionReceiptContext(
        ctx::Context(), run_.string(), "external", internal("agent_supplier_selection.input.json").string(), plan_);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().Text();
    auto handoff = WriteStoreSelectionHandoffContext(ctx::Context(), run_.string(), plan_.RunID, *receipt, selection_);
    ASSERT_TRUE(handoff.has_value()) << handoff.error().Text();
  }
  SupplierCandidateSelection selection_;
};

TEST_F(WorkflowDeliveryFullSelectionTest, BindsTheFrozenSelectionAndItsHandoff) {
  ASSERT_TRUE(writeReceipt().has_value());
  const json file = json::parse(wrtest::read(receiptPath()));
  EXPECT_EQ(file.at("target_count"), 8);
  EXPECT_EQ(file.at("selected_count"), 8);
  // The smaller of 8 frozen and 2 to analyse is 2, which leaves 6 omitted. As some are omitted and
  // the plan gives no policy, the default is "frozen_top5".
  EXPECT_EQ(file.at("analyzed_count"), 2);
  EXPECT_EQ(file.at("omitted_count"), 6);
  EXPECT_EQ(file.at("selection_policy"), "frozen_top5");
  EXPECT_EQ(file.at("selection").at("path"), (run_ / "selected_supplier_candidates.json").string());
  // Compared with the bytes now on disk, so the receipt must have hashed the handoff receipt as it
  // was finally written.
  EXPECT_EQ(file.at("handoff_receipt").at("sha256"),
            strutil::SHA256Hex(wrtest::read(run_ / "store_selection_handoff_receipt.json")));
  ASSERT_TRUE(load().has_value()) << load().error().Text();

  // A new selection receipt and handoff that agree with each other still
  // are not the ones delivered.
  freeze();
  EXPECT_EQ(load().error().Text(), "workflow delivery receipt full selection binding is invalid");
  // Delivering again binds the new files, after which the same directory loads.
  ASSERT_TRUE(writeReceipt().has_value());
  ASSERT_TRUE(load().has_value());

  const std::string handoff = wrtest::read(run_ / "store_selection_handoff.json");
  // One added space leaves the JSON valid but changes the hash held in the handoff receipt. The
  // error therefore names that receipt and not the handoff.
  wrtest::write(run_ / "store_selection_handoff.json", handoff + " ");
  EXPECT_EQ(load().error().Text(),
            "validate full-report supplier selection: full-report store selection handoff receipt is invalid");
  // The writer rebuilds the same binding, so it refuses too; only the prefix differs from the
  // loader's.
  EXPECT_EQ(writeReceipt().error().Text(),
            "bind full-report supplier selection: full-report store selection handoff receipt is invalid");
}

// The rows cover some omitted, none omitted, a policy given with spaces and capitals, and no
// analysis count. In the last row the plan's own count of 2 is used, so 6 frozen leave 4 omitted.
TEST(WorkflowDeliveryFullSelection, CountsAndPolicy) {
  const struct {
    std::int64_t selected, analysis_count;
    const char* policy;
    std::int64_t analyzed, omitted;
    const char* want_policy;
  } cases[] = {
      {8, 5, "", 5, 3, "frozen_top5"},
      {4, 5, "", 4, 0, "all"},
      {8, 5, " Explicit_Subset ", 5, 3, "explicit_subset"},
      {6, 0, "", 2, 4, "frozen_top5"},  // analysis_count unset: the plan's count
  };
  for (const auto& c : cases) {
    WorkflowPlan plan = wrtest::fullPlan();
    // Differs from every selected value in the table, which shows that the target comes from the
    // plan and not from the number frozen.
    plan.Parameters.SelectionCount = 10;
    plan.Parameters.AnalysisCount = c.analysis_count;
    plan.Parameters.SelectionPolicy = c.policy;
    WorkflowFullSelectionBinding b = competitorWorkflowFullSelectionCounts(plan, c.selected);
    EXPECT_EQ(b.TargetCount, 10) << c.selected;
    EXPECT_EQ(b.SelectedCount, c.selected);
    EXPECT_EQ(b.AnalyzedCount, c.analyzed) << c.selected;
    EXPECT_EQ(b.OmittedCount, c.omitted) << c.selected;
    EXPECT_EQ(b.SelectionPolicy, c.want_policy) << c.selected;
  }
  // Needs both conditions: the plain plan has no selection count, three stores turn the binding
  // on, and a store list turns it off again although the count stays.
  WorkflowPlan plan = wrtest::fullPlan();
  EXPECT_FALSE(competitorWorkflowDeliveryBindsFullSelection(plan));
  plan.Parameters.SelectionCount = 3;
  EXPECT_TRUE(competitorWorkflowDeliveryBindsFullSelection(plan));
  plan.OutputLevel = "store_list";
  EXPECT_FALSE(competitorWorkflowDeliveryBindsFullSelection(plan));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
