/*
 * Builds run directories on disk and checks what the store-list delivery code writes, accepts and
 * refuses. StoreListRun lays down a whole delivery in its constructor; its tests then change files
 * or JSON members and compare the exact error text or the resulting state. FullSelection prepares
 * only a frozen selection, a report and a workbook, which the two append functions extend in
 * place. Both constructors check with EXPECT, because ASSERT needs a plain return that a
 * constructor does not allow, so a failed setup is reported while the test body still runs.
 */
#include "competitoranalysis/workflow/receipts/store_list_delivery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "xlsx/workbook.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::HandoffRun;
using test::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const ctx::Context kListBg;

// A delivered store list: Markdown, workbook, handoff and both receipts.
struct StoreListRun : HandoffRun {
  // Full paths inside the run directory, set in the constructor body because the base class must
  // have created the run first.
  std::string markdown, workbook;
  // The edit is passed to the base class, so it has taken effect before the body uses `selection`.
  // The Markdown name varies with both stem and ext, while the workbook always ends in a
  // lower-case ".xlsx".
  explicit StoreListRun(const std::function<void(SupplierCandidateSelection&)>& edit = {},
                        const std::string& stem = "stores", const std::string& ext = ".md")
      : HandoffRun(edit, "delivery") {
    markdown = run.path(stem + ext);
    workbook = run.path(stem + ".xlsx");
    run.write(stem + ext, "# 店铺清单\n");
    auto w = WriteStoreListWorkbookContext(kListBg, workbook, selection);
    EXPECT_TRUE(w) << w.error().Text();
    // Comes last because the receipt binds the Markdown and the workbook as they are on disk at
    // this moment; changes made afterwards are what the tests detect.
    auto r = WriteStoreListDeliveryReceiptContext(kListBg, run.out(), run.plan().RunID, markdown, workbook,
                                                  paths.Handoff, paths.Receipt, selection);
    EXPECT_TRUE(r) << r.error().Text();
  }
  // Loads the receipt from the run directory instead of keeping the written one, so whatever a
  // test has changed on disk since then is seen.
  std::expected<StoreListDeliveryReceipt, errors::Error> validate() {
    return LoadAndValidateStoreListDeliveryReceiptContext(kListBg, run.out(), run.plan().RunID);
  }
};

TEST(StoreListDelivery, WorkbookAndReceiptBindTheListUntilAFileChanges) {
  StoreListRun s([](SupplierCandidateSelection& sel) {
    // Index 1 is the second store. Its blank reason must also be listed in missing_reason_indexes,
    // since validatePublicStoreSelection refuses a blank reason that is not listed.
    sel.suppliers[1].selection_reason = "";
    sel.missing_reason_indexes = {1};
    sel.unavailable_criteria = {"评分", "回复率"};
    sel.selection_status = "partial";
  });
  auto receipt = s.validate();
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->DeliveryStatus, "partial");
  EXPECT_EQ(receipt->SelectionStatus, "partial");
  EXPECT_EQ(receipt->SelectedCount, 3);
  EXPECT_EQ(receipt->Workbook.Path, s.workbook);

  auto sheets = xlsx::ReadWorkbook(strutil::ReadTestFile(s.workbook));
  ASSERT_TRUE(sheets);
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].name, "Sheet1");
  const auto& rows = (*sheets)[0].rows;
  // One heading row, three stores and one closing row for the unavailable criteria.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(rows[0], ElementsAre("序号", "店铺/公司名称", "店铺链接", "入选原因"));
  // The heading takes row 0, so supplier index 1 lands in row 2, with a fixed text in place of its
  // blank reason.
  EXPECT_THAT(rows[2], ElementsAre("2", "Store 2", "https://s2.en.veltrix.com/", "入选原因未完整提供"));
  EXPECT_THAT(rows[4], ElementsAre("", "未共同验证条件", "评分；回复率"));
  EXPECT_NEAR((*sheets)[0].columnWidths.at(2), 50, 1);

  // New bytes in the workbook undo the delivery.
  s.run.write("stores.xlsx", strutil::ReadTestFile(s.workbook) + "x");
  // One appended byte changes the size and the hash but not the path, so the refusal comes from
  // the content binding.
  auto changed = s.validate();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "store-list delivery artifact changed after receipt creation");
}

TEST(StoreListDelivery, ReceiptStatusesAndShape) {
  // A blank selection status is delivered as complete; an upper-case
  // Markdown extension is still the list's Markdown.
  StoreListRun s([](SupplierCandidateSelection& sel) { sel.selection_status = ""; }, "LIST", ".MD");
  auto receipt = s.validate();
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->DeliveryStatus, "complete");
  EXPECT_EQ(receipt->SelectionStatus, "complete");

  const std::string path = s.run.path("store_list_delivery_receipt.json");
  const json original = json::parse(strutil::ReadTestFile(path));
  // Each edit breaks one rule of an otherwise valid receipt for three stores: a target of 2 is
  // below the 3 selected, and a partial selection contradicts the delivery status, which stays
  // complete. The last case uses a true fingerprint of an existing file, so only its path can be
  // the reason for refusal.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* error;
  } cases[] = {
      {"no store", [](json& r) { r["selected_count"] = 0; }, "invalid store-list delivery receipt"},
      {"target below selected", [](json& r) { r["target_count"] = 2; }, "invalid store-list delivery receipt"},
      {"complete over partial", [](json& r) { r["selection_status"] = "partial"; },
       "invalid store-list delivery receipt"},
      {"other run", [](json& r) { r["run_id"] = "ca_other"; }, "invalid store-list delivery receipt"},
      {"workbook elsewhere", [&](json& r) { r["workbook"] = json::parse(toJSON(*competitorWorkflowDeliveryArtifact(
                                                                s.paths.Receipt)).dump()); },
       "store-list delivery artifact paths are not canonical"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    json r = original;
    c.edit(r);
    s.run.writeJSON("store_list_delivery_receipt.json", r);
    auto got = s.validate();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(StoreListDelivery, ExtendFallbackRecoversTheUrlsOfADamagedParent) {
  StoreListRun s;
  // A handoff is accepted for reuse only from a delivered or resting run, so the stage has to be
  // moved first.
  test::moveRun(s.run, "delivered");
  auto direct = LoadStoreSelectionExtendFallbackContext(kListBg, s.run.out());
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->FallbackSource, "validated_handoff");
  ASSERT_TRUE(direct->Handoff);
  EXPECT_EQ(direct->Handoff->Suppliers.size(), 3u);

  // The state no longer parses, while the handoff, its receipt and the frozen selection stay
  // intact. That rules out the full validation but leaves enough to check the URLs again.
  s.run.write("workflow_state.json", "{damaged");
  auto recovered = LoadStoreSelectionExtendFallbackContext(kListBg, s.run.out());
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(recovered->FallbackSource, "revalidated_canonical_urls");
  EXPECT_EQ(recovered->ParentRunID, s.run.plan().RunID);
  // The recovered result carries URLs and a fingerprint but no handoff record, so a caller has to
  // test this member before using it.
  EXPECT_FALSE(recovered->Handoff);
  EXPECT_EQ(recovered->SelectionPath, s.paths.Handoff);
  EXPECT_EQ(recovered->SHA256, direct->SHA256);
  EXPECT_THAT(recovered->CanonicalURLs, ElementsAre("https://s1.en.veltrix.com/", "https://s2.en.veltrix.com/",
                                                    "https://s3.en.veltrix.com/"));

  // A trailing space leaves the JSON values as they were, so the refusal is about changed bytes
  // and not about a wrong member.
  s.run.write("store_selection_handoff_receipt.json", strutil::ReadTestFile(s.paths.Receipt) + " ");
  auto broken = LoadStoreSelectionExtendFallbackContext(kListBg, s.run.out());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "public store-list handoff receipt changed after delivery");
}

TEST(StoreListDelivery, ReconcileCountsTheListDeliveredOnlyWhileItsFilesHold) {
  // The level summary is the delivered Markdown list.
  StoreListRun s({}, "competitor_store_list_summary");
  WorkflowStateLoad load = LoadCompetitorWorkflowStateContext(kListBg, s.run.out());
  ASSERT_FALSE(load.Err);
  auto first = ReconcileCompetitorWorkflowStateContext(kListBg, load.State, s.run.plan());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Stage, "delivered");
  EXPECT_EQ(first->Artifacts.at("store_list_xlsx"), s.workbook);

  s.run.write("competitor_store_list_summary.xlsx", strutil::ReadTestFile(s.workbook) + "x");
  // This pass starts from a state already marked delivered, so it shows that reconciling takes the
  // stage back and does not merely decline to grant it.
  auto touched = ReconcileCompetitorWorkflowStateContext(kListBg, *first, s.run.plan());
  ASSERT_TRUE(touched) << touched.error().Text();
  // Pins only that the run has left "delivered", not which stage it falls back to.
  EXPECT_NE(touched->Stage, "delivered");
  EXPECT_FALSE(touched->Artifacts.contains("store_list_delivery_receipt"));
  EXPECT_FALSE(touched->Artifacts.contains("store_list_xlsx"));
}

// A full report of eight frozen stores of which five are analysed.
struct FullSelection {
  // Must stay the first member: report and workbook are initialised from it, and members are
  // initialised in declaration order.
  strutil::ScopedTempDir dir{"full-selection"};
  WorkflowPlan plan = workflowtest::StorePlan();
  std::string report = (dir.path() / "competitor_report.md").string();
  std::string workbook = (dir.path() / "competitor_report.xlsx").string();

  explicit FullSelection(int stores = 8) {
    // Eight selected against five analysed is the case where the two numbers differ. The `stores`
    // argument sets how many suppliers are really in the file, so 5 leaves none beyond the
    // analysed ones.
    plan.Parameters.SelectionCount = 8;
    plan.Parameters.Count = plan.Parameters.AnalysisCount = 5;
    SupplierCandidateSelection s = test::storeSelection(stores, plan.RunID);
    // A pipe, a backslash and a line break would each disturb a Markdown table row.
    s.suppliers[0].supplier_name = "A|B\\C\nD";
    s.suppliers[1].selection_reason = " ";
    s.unavailable_criteria = {"评分|高"};
    strutil::WriteTestFile(dir.path() / "selected_supplier_candidates.json", competitorJSONBytes(toJSON(s)));
    strutil::WriteTestFile(report, "# 报告\n");
    xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
    EXPECT_FALSE(wb.save(workbook));
  }
};

TEST(StoreListDelivery, FullSelectionIsAppendedOnceToReportAndWorkbook) {
  FullSelection f;
  // The second pass must change nothing; a section or sheet added twice would fail the exact
  // comparisons below.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(AppendFullSelectionReportContext(kListBg, f.dir.str(), f.report, f.plan));
    auto w = AppendFullSelectionWorkbookContext(kListBg, f.dir.str(), f.workbook, f.plan);
    ASSERT_TRUE(w) << w.error().Text();
  }
  const std::string md = strutil::ReadTestFile(f.report);
  // Rank 1 shows the escaping: the pipe gains a backslash, the backslash is doubled and the line
  // break becomes a space. Ranks 1 to 5 are marked as analysed and 6 to 8 as listed only.
  EXPECT_EQ(md,
            "# 报告\n\n\n<!-- competitor-full-selection/v1 -->\n## 完整入选店铺清单\n\n"
            "本轮共入选 8 家店铺；仅冻结顺序前 5 家进入深度分析，其余店铺不展示未经正式取数验证的深度指标。\n\n"
            "| 序号 | 店铺/公司名称 | 店铺链接 | 入选原因 | 分析范围 |\n|---:|---|---|---|---|\n"
            "| 1 | A\\|B\\\\C D | https://s1.en.veltrix.com/ | reason 1 | 进入本轮深度分析 |\n"
            "| 2 | Store 2 | https://s2.en.veltrix.com/ | 入选原因未完整提供 | 进入本轮深度分析 |\n"
            "| 3 | Store 3 | https://s3.en.veltrix.com/ | reason 3 | 进入本轮深度分析 |\n"
            "| 4 | Store 4 | https://s4.en.veltrix.com/ | reason 4 | 进入本轮深度分析 |\n"
            "| 5 | Store 5 | https://s5.en.veltrix.com/ | reason 5 | 进入本轮深度分析 |\n"
            "| 6 | Store 6 | https://s6.en.veltrix.com/ | reason 6 | 已入选清单，未进入本轮深度分析 |\n"
            "| 7 | Store 7 | https://s7.en.veltrix.com/ | reason 7 | 已入选清单，未进入本轮深度分析 |\n"
            "| 8 | Store 8 | https://s8.en.veltrix.com/ | reason 8 | 已入选清单，未进入本轮深度分析 |\n"
            "\n未共同验证条件：评分\\|高。\n");

  auto sheets = xlsx::ReadWorkbook(strutil::ReadTestFile(f.workbook));
  ASSERT_TRUE(sheets);
  ASSERT_EQ(sheets->size(), 2u);
  EXPECT_EQ((*sheets)[1].name, "入选店铺清单");
  const auto& rows = (*sheets)[1].rows;
  // One heading row, eight stores and one row for the unavailable criterion.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_THAT(rows[0], ElementsAre("序号", "店铺/公司名称", "店铺链接", "入选原因", "分析范围"));
  // Row 5 is rank 5, the last analysed store, and row 6 the first one past the limit.
  EXPECT_EQ(rows[5][4], "进入本轮深度分析");
  EXPECT_EQ(rows[6][4], "已入选清单，未进入本轮深度分析");
  EXPECT_NEAR((*sheets)[1].columnWidths.at(4), 34, 1);
}

TEST(StoreListDelivery, FullSelectionLeavesOtherPlansAndShortListsAlone) {
  {
    // Five stores with an analysis count of 5 leave nothing to add, which still counts as success.
    FullSelection f(5);
    ASSERT_TRUE(AppendFullSelectionReportContext(kListBg, f.dir.str(), f.report, f.plan));
    EXPECT_THAT(strutil::ReadTestFile(f.report), ::testing::Not(HasSubstr("本轮共入选")));
  }
  for (const auto& edit : std::vector<std::function<void(WorkflowPlan&)>>{
           [](WorkflowPlan& p) { p.Parameters.SelectionCount = 0; },
           [](WorkflowPlan& p) { p.OutputLevel = "store_list"; }}) {
    FullSelection f;
    edit(f.plan);
    // The edits touch only the plan, so these bytes are the fixture's own files, and both calls
    // must succeed without rewriting them.
    const std::string md = strutil::ReadTestFile(f.report), xl = strutil::ReadTestFile(f.workbook);
    ASSERT_TRUE(AppendFullSelectionReportContext(kListBg, f.dir.str(), f.report, f.plan));
    ASSERT_TRUE(AppendFullSelectionWorkbookContext(kListBg, f.dir.str(), f.workbook, f.plan));
    EXPECT_EQ(strutil::ReadTestFile(f.report), md);
    EXPECT_EQ(strutil::ReadTestFile(f.workbook), xl);
  }
}

}  // namespace
}  // namespace sellbox::competitoranalysis
