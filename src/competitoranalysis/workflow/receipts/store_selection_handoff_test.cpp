/*
 * Runs selection handoffs through writing, reading back, reconciling and shape checking, mostly
 * against real files in a run directory. The handoff sits at the end of a chain: a frozen
 * selection, the supplier selection receipt that binds it, then the handoff with its own receipt,
 * and the workflow state that names them. The tests break one link at a time and expect the reader
 * to refuse with a fixed text. Those texts are compared whole, so rewording an error in the
 * production code breaks these tests.
 */
#include "competitoranalysis/workflow/receipts/store_selection_handoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"
#include "competitoranalysis/workflow/workflow_test_fixtures.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::RunFixture;
using ::testing::HasSubstr;

using test::HandoffRun;

TEST(StoreSelectionHandoff, WrittenHandoffIsReadBackWithItsOwnNames) {
  // A blank name is handed off as the store's domain.
  HandoffRun h([](SupplierCandidateSelection& s) { s.suppliers[1].supplier_name = " "; });
  EXPECT_EQ(h.paths.Handoff, h.run.path("store_selection_handoff.json"));
  // The selection comes back through the out parameter, while the return value carries the
  // handoff's receipt. Both are checked, because the names live in the first and the bindings in
  // the second.
  SupplierCandidateSelection got;
  auto receipt = h.read(&got);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_EQ(receipt->RunID, h.run.plan().RunID);
  EXPECT_EQ(receipt->SelectionPath, h.paths.Handoff);
  EXPECT_EQ(receipt->SourceSelectionReceipt.Path, h.run.path("supplier_selection_receipt.json"));
  ASSERT_EQ(got.suppliers.size(), 3u);
  EXPECT_EQ(got.suppliers[0].supplier_name, "Store 1");
  EXPECT_EQ(got.suppliers[1].supplier_name, "s2.en.veltrix.com");
  EXPECT_EQ(got.selection_status, "complete");
  auto handoff = decodeStoreSelectionHandoff(strutil::ReadTestFile(h.paths.Handoff));
  ASSERT_TRUE(handoff);
  // Ranks count from 1 and the vector from 0, so the third supplier, at index 2, has rank 3.
  EXPECT_EQ(handoff->Suppliers[2].Rank, 3);
}

TEST(StoreSelectionHandoff, ReaderRefusesWhatIsNoLongerTheDeliveredHandoff) {
  const struct {
    const char* name;
    std::function<std::string(HandoffRun&)> change;  // returns the path to read
    const char* error;
  } cases[] = {
      {"copied elsewhere",
       [](HandoffRun& h) {
         // The copy has the same bytes as the handoff and the original stays in place, so only the
         // file's location can be the reason for the refusal.
         fs::copy_file(h.paths.Handoff, h.run.path("handoff_copy.json"));
         return h.run.path("handoff_copy.json");
       },
       "--selected-input must be the CLI-generated store_selection_handoff.json"},
      {"handoff edited",
       [](HandoffRun& h) {
         // One trailing space leaves the JSON meaning the same but changes the bytes. The refusal
         // shows that the delivered bytes count, not the parsed content.
         h.run.write("store_selection_handoff.json", strutil::ReadTestFile(h.paths.Handoff) + " ");
         return h.paths.Handoff;
       },
       "store selection handoff changed after Workflow delivery"},
      {"frozen selection edited",
       [](HandoffRun& h) {
         // The handoff itself is untouched here. It is refused through its source, since the
         // frozen selection no longer equals the artifact that the supplier selection receipt
         // bound.
         h.run.write("selected_supplier_candidates.json",
                     strutil::ReadTestFile(h.run.path("selected_supplier_candidates.json")) + " ");
         return h.paths.Handoff;
       },
       "store selection handoff source receipt changed or is unavailable"},
      {"run still collecting",
       [](HandoffRun& h) {
         // The files stay intact and only the stage moves, so matching files alone are not enough
         // to reuse a handoff.
         test::moveRun(h.run, "collecting");
         return h.paths.Handoff;
       },
       "store selection handoff is not bound to one delivered store_list Workflow run"},
      {"state forgot the handoff",
       [](HandoffRun& h) {
         // The counterpart of the case above: the stage is selection_ready, but the state's entry
         // for the handoff is blank. Both cases end in the same error text.
         test::moveRun(h.run, "selection_ready", {{"selection_handoff", ""}});
         return h.paths.Handoff;
       },
       "store selection handoff is not bound to one delivered store_list Workflow run"},
  };
  for (const auto& c : cases) {
    // Each case damages its run, so each one starts from a new HandoffRun, and the damage of one
    // cannot explain the refusal of the next.
    HandoffRun h;
    const std::string path = c.change(h);
    auto got = ReadStoreSelectionHandoffContext(ctx::Context::Background(), path);
    // An ASSERT, because the next line reads error(), which a successful result does not have. It
    // also ends the test, so the cases after a failing one are not run.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

// With the purpose full_report, the same files are refused at selection_ready and accepted at
// delivered_partial. The stage at which a handoff may be reused therefore depends on what the run
// is for.
TEST(StoreSelectionHandoff, AFullReportHandoffIsReusableOnlyOnceDelivered) {
  WorkflowPlan plan = workflowtest::StorePlan();
  plan.Parameters.SelectionCount = 3;
  plan.Parameters.AnalysisCount = plan.Parameters.Count;
  plan.Parameters.SelectionMode = "custom";
  plan.Parameters.SelectionPurpose = "full_report";
  RunFixture run(plan);
  SupplierCandidateSelection selection = test::storeSelection(3, plan.RunID);
  // The freeze has to precede the handoff, which is written against
  // supplier_selection_receipt.json in the run directory.
  test::freezeSelection(run, selection);
  auto paths = WriteStoreSelectionHandoffContext(ctx::Context::Background(), run.out(), plan.RunID,
                                                 run.path("supplier_selection_receipt.json"), selection);
  ASSERT_TRUE(paths) << paths.error().Text();
  const std::map<std::string, std::string> artifacts = {
      {"selection_handoff", paths->Handoff},
      {"selection_handoff_receipt", paths->Receipt},
      {"supplier_selection_receipt", run.path("supplier_selection_receipt.json")}};
  test::moveRun(run, "selection_ready", artifacts);
  EXPECT_FALSE(ReadStoreSelectionHandoffContext(ctx::Context::Background(), paths->Handoff));
  // Only the stage is passed this time, so the refused read and the accepted one differ in nothing
  // else.
  test::moveRun(run, "delivered_partial");
  EXPECT_TRUE(ReadStoreSelectionHandoffContext(ctx::Context::Background(), paths->Handoff));
}

// The road of a selection-only run: the agent fills its slot, the selection
// is frozen with its receipt, the handoff published; reconcile then rests the
// run at selection_ready, and no longer once the handoff changes.
TEST(StoreSelectionHandoff, ReconcileRestsAtSelectionReadyOnlyWhileTheHandoffHolds) {
  const ctx::Context bg;
  RunFixture run(test::storeListSelectionPlan("selection"));
  // The returned slot is the path for the agent's input file. The same path is given to the
  // receipt writer below, whose external stage accepts no other input.
  auto slot = EnsureAgentSupplierSelectionInputContext(bg, run.out(), run.plan());
  ASSERT_TRUE(slot) << slot.error().Text();
  test::json input = {{"schema_version", "agent_supplier_selection/v1"},
                      {"run_id", run.plan().RunID},
                      {"requested_count", 3},
                      {"suppliers", test::json::array()},
                      {"unavailable_criteria", test::json::array()}};
  // Fills in suppliers 1 to 3, in step with the requested_count of 3 above.
  for (int i = 1; i <= 3; ++i) {
    input["suppliers"].push_back({{"store_url", "https://s" + std::to_string(i) + ".en.veltrix.com/"},
                                  {"selection_reason", "reason"}});
  }
  strutil::WriteTestFile(*slot, input.dump());
  auto read = ReadAgentSupplierSelectionInputContext(bg, *slot, run.out(), run.plan());
  ASSERT_TRUE(read) << read.error().Text();
  SupplierCandidateSelection selection;
  ASSERT_TRUE(BuildAgentSupplierSelection(*read, "external_supplier_selection", "agent_ordered_single_tool",
                                          run.plan(), selection));
  // The receipt writer reads the selection from this file and not from the variable, so the file
  // must be there before the call below.
  run.write("selected_supplier_candidates.json", competitorJSONBytes(toJSON(selection)));
  auto receipt = WriteCompetitorWorkflowSupplierSelectionReceiptContext(bg, run.out(), "external", *slot, run.plan());
  ASSERT_TRUE(receipt) << receipt.error().Text();
  auto paths = WriteStoreSelectionHandoffContext(bg, run.out(), run.plan().RunID, *receipt, selection);
  ASSERT_TRUE(paths) << paths.error().Text();
  test::moveRun(run, "selection_ready",
                {{"selection_handoff", paths->Handoff},
                 {"selection_handoff_receipt", paths->Receipt},
                 {"supplier_selection_receipt", *receipt}});
  // The state is loaded once and handed to both reconcile calls, which leaves the edited handoff
  // file as the difference between them.
  WorkflowStateLoad load = LoadCompetitorWorkflowStateContext(bg, run.out());
  ASSERT_FALSE(load.Err);

  auto resting = ReconcileCompetitorWorkflowStateContext(bg, load.State, run.plan());
  ASSERT_TRUE(resting) << resting.error().Text();
  EXPECT_EQ(resting->Stage, "selection_ready");
  EXPECT_EQ(resting->Artifacts.at("selection_handoff"), paths->Handoff);

  run.write("store_selection_handoff.json", strutil::ReadTestFile(paths->Handoff) + " ");
  auto changed = ReconcileCompetitorWorkflowStateContext(bg, load.State, run.plan());
  // A changed handoff is not an error for reconcile: the call succeeds, but with another stage and
  // without the handoff artifact.
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_NE(changed->Stage, "selection_ready");
  EXPECT_FALSE(changed->Artifacts.contains("selection_handoff"));
}

// Covers two checks that work in memory: the public shape of a handoff, and its binding to the
// selection it came from. Error texts count suppliers from 1, while the edits below index them
// from 0.
TEST(StoreSelectionHandoff, PublicShapeNamesTheFirstBadSupplier) {
  const SupplierCandidateSelection base = test::storeSelection(3, "run");
  const struct {
    const char* name;
    std::function<void(StoreSelectionHandoff&)> edit;
    const char* error;
  } cases[] = {
      {"valid", [](StoreSelectionHandoff&) {}, ""},
      {"rank skips", [](StoreSelectionHandoff& h) { h.Suppliers[1].Rank = 3; },
       "store selection supplier 2 does not contain one canonical Veltrix identity"},
      {"no trailing slash", [](StoreSelectionHandoff& h) { h.Suppliers[2].StoreURL = "https://s3.en.veltrix.com"; },
       "store selection supplier 3 does not contain one canonical Veltrix identity"},
      {"mobile host", [](StoreSelectionHandoff& h) { h.Suppliers[0].StoreURL = "https://s1.m.en.veltrix.com/"; },
       "store selection supplier 1 does not contain one canonical Veltrix identity"},
      {"other store's domain", [](StoreSelectionHandoff& h) { h.Suppliers[0].Domain = "s2.en.veltrix.com"; },
       "store selection supplier 1 does not contain one canonical Veltrix identity"},
      {"reason missing", [](StoreSelectionHandoff& h) { h.Suppliers[1].SelectionReason = " "; },
       "store selection supplier 2 is missing name or selection reason"},
      {"reason allowed missing",
       [](StoreSelectionHandoff& h) {
         // missing_reason_indexes counts from 0, so {1} excuses the empty reason of the second
         // supplier. Without that entry, the previous case fails for the same supplier.
         h.Suppliers[1].SelectionReason = "";
         h.MissingReasonIndexes = {1};
       },
       ""},
      {"index past the end", [](StoreSelectionHandoff& h) { h.MissingReasonIndexes = {3}; },
       "invalid missing_reason_indexes in public store selection"},
      {"negative index", [](StoreSelectionHandoff& h) { h.MissingReasonIndexes = {-1}; },
       "invalid missing_reason_indexes in public store selection"},
      {"repeated index", [](StoreSelectionHandoff& h) { h.MissingReasonIndexes = {0, 0}; },
       "invalid missing_reason_indexes in public store selection"},
      {"duplicate store",
       [](StoreSelectionHandoff& h) {
         // URL and domain are changed together so that the identity check still passes and the
         // duplicate check is reached. The capital S shows that domains are compared without
         // regard to case, and the error prints the lower-case form.
         h.Suppliers[2].StoreURL = h.Suppliers[0].StoreURL;
         h.Suppliers[2].Domain = "S1.en.veltrix.com";
       },
       "store selection supplier 3 duplicates s1.en.veltrix.com"},
      {"count mismatch", [](StoreSelectionHandoff& h) { h.SelectedCount = 2; }, "invalid public store selection shape"},
      {"target below selected", [](StoreSelectionHandoff& h) { h.TargetCount = 2; },
       "invalid public store selection shape"},
  };
  for (const auto& c : cases) {
    // Each edit starts from a handoff built anew from the same base, so edits do not add up.
    StoreSelectionHandoff h = newStoreSelectionHandoff(base);
    c.edit(h);
    auto ok = validatePublicStoreSelection(h);
    // Success is turned into an empty string, which lets the valid cases share the table with the
    // failing ones.
    EXPECT_EQ(ok ? std::string() : ok.error().Text(), c.error) << c.name;
  }
  // The identity binding compares URLs and reasons, not names.
  StoreSelectionHandoff h = newStoreSelectionHandoff(base);
  h.Suppliers[0].StoreName = "Another name";
  EXPECT_TRUE(validateStoreSelectionIdentityBinding(h, base));
  // Supplier 1 still carries its changed name at this point, yet the error names supplier 2, which
  // confirms that names are left out of the comparison.
  h.Suppliers[1].SelectionReason = "other";
  EXPECT_EQ(validateStoreSelectionIdentityBinding(h, base).error().Text(),
            "store selection handoff supplier 2 differs from its source selection");
}

}  // namespace
}  // namespace sellbox::competitoranalysis
