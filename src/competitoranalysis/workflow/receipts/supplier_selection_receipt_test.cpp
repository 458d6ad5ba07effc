/*
 * Exercises the write, load and reconcile path of the supplier selection receipt against real
 * files in a fixture's run directory. A test writes the frozen selection and the stage's input,
 * has the receipt written over them, then changes one thing and checks the exact error text of the
 * next load. The order matters: the receipt binds hashes, so a file rewritten after it makes it
 * stale, and several tests rely on that. The small helpers share the fixture's in-memory plan, so
 * a test that needs another plan assigns it before the first write.
 */
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <algorithm>
#include <functional>

#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/state/workflow_state_reconcile.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using test::dataSummaryPlan;
using test::json;
using test::RunFixture;

// Builds n rows with distinct domains and sets requested_count to n, so the two agree unless a
// test alters one. For n = 2 the domains are s0.en.veltrix.com and s1.en.veltrix.com. The run id,
// target, status and selected_count are not assigned here; tests that depend on them set them.
SupplierCandidateSelection selectionOf(std::int64_t n) {
  SupplierCandidateSelection s;
  s.requested_count = n;
  s.selection_metric = "gmv";
  for (std::int64_t i = 0; i < n; ++i) {
    SupplierCandidateSummaryRow row;
    row.domain = "s" + std::to_string(i) + ".en.veltrix.com";
    row.store_url = "https://" + row.domain + "/";
    s.suppliers.push_back(row);
  }
  return s;
}

// Replaces the whole selection file. Call it before writeReceipt, which binds the bytes found on
// disk; a later call with different content leaves the earlier receipt stale.
void writeSelection(RunFixture& f, const SupplierCandidateSelection& s) {
  f.write("selected_supplier_candidates.json", toJSON(s).dump(2) + "\n");
}

// A selection plan: six stores frozen, three analysed.
WorkflowPlan selectionPlan() {
  WorkflowPlan plan = dataSummaryPlan();
  // Six is a ceiling, not an exact number: the tests below freeze three or four stores under this
  // plan and the receipt is still written. An external selection must also repeat the six as its
  // target_count.
  plan.Parameters.SelectionCount = 6;
  plan.Parameters.AnalysisCount = 3;
  plan.Parameters.SelectionMode = "custom";
  plan.Parameters.SelectionPurpose = "delivery";
  return plan;
}

// Reads the plan from the fixture at the moment of the call, so loadReceipt compares against the
// same plan unless the test replaces it in between.
std::expected<std::string, errors::Error> writeReceipt(RunFixture& f, std::string_view stage,
                                                       const std::string& input) {
  return WriteCompetitorWorkflowSupplierSelectionReceiptContext(ctx::Context::Background(), f.out(), stage, input,
                                                                f.plan());
}

std::expected<WorkflowSupplierSelectionReceipt, errors::Error> loadReceipt(RunFixture& f) {
  return LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(ctx::Context::Background(), f.out(),
                                                                          f.plan());
}

// Shows which limit applies to which plan. A positive SelectionCount is an upper bound, so 4 of 3
// fails and 2 of 3 passes even though Count is 3. A store list takes 40 stores when its limit is 0
// and refuses 6 when it is 5. The full report without a SelectionCount needs exactly Count stores,
// so 4 against 5 fails.
TEST(WorkflowSupplierSelectionReceipt, SelectionAgainstPlan) {
  const auto plan = [](std::string level, std::int64_t count, std::int64_t selection, std::int64_t limit) {
    WorkflowPlan p;
    p.OutputLevel = std::move(level);
    p.Parameters.Count = count;
    p.Parameters.SelectionCount = selection;
    p.Parameters.StoreListLimit = limit;
    return p;
  };
  // Two rows that claim to be three. Its case uses a plan count of 3, which agrees with the claim
  // but not with the rows, and the expected text is the one for a malformed selection, not the one
  // for a count that differs from the plan.
  SupplierCandidateSelection malformed = selectionOf(2);
  malformed.requested_count = 3;
  const struct {
    const char* name;
    WorkflowPlan plan;
    SupplierCandidateSelection selection;
    const char* error;  // "" passes
  } cases[] = {
      {"over selection_count", plan("data_summary", 3, 3, 0), selectionOf(4),
       "selected supplier candidates exceed the immutable selection_count"},
      {"under selection_count", plan("data_summary", 3, 3, 0), selectionOf(2), ""},
      {"store list without limit", plan("store_list", 3, 0, 0), selectionOf(40), ""},
      {"over store list limit", plan("store_list", 3, 0, 5), selectionOf(6),
       "selected supplier candidates exceed the immutable store_list_limit"},
      {"count differs", plan("full_report", 5, 0, 0), selectionOf(4),
       "selected supplier candidates do not match the immutable workflow count"},
      {"count mismatch inside", plan("full_report", 3, 0, 0), malformed, "selected supplier candidates are malformed"},
  };
  for (const auto& c : cases) {
    auto got = validateCompetitorWorkflowSupplierSelection(c.plan, c.selection);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.error) << c.name;
  }
}

TEST(WorkflowSupplierSelectionReceipt, RankingReceiptFreezesItsThreeFiles) {
  RunFixture f(dataSummaryPlan());
  writeSelection(f, selectionOf(3));
  // The schema version alone is enough content for this stage: the receipt records the file's path
  // and hash, and the test needs no candidate rows in it.
  f.writeJSON("supplier_candidate_summary.json", {{"schema_version", "supplier_candidate_summary/v1"}});
  auto path = writeReceipt(f, "ranking", f.path("supplier_candidate_summary.json"));
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, f.path("supplier_selection_receipt.json"));
  const json file = json::parse(strutil::ReadTestFile(*path));
  EXPECT_EQ(file.at("candidate_summary").at("sha256"), f.sum("supplier_candidate_summary.json"));
  EXPECT_EQ(file.at("selection").at("path"), f.path("selected_supplier_candidates.json"));
  // Ranking records its input as candidate_summary, so selection_input stays out of the JSON;
  // applied_criteria is absent because the selection lists none.
  EXPECT_FALSE(file.contains("selection_input"));
  EXPECT_FALSE(file.contains("applied_criteria"));
  auto loaded = loadReceipt(f);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->producer_stage, "ranking");
  // selectionOf does not assign selected_count, so this 3 shows that the count is filled in
  // between writing the selection and loading the receipt.
  EXPECT_EQ(loaded->selected_count, 3);

  const struct {
    const char* file;
    const char* error;
  } changes[] = {
      {"supplier_candidate_summary.json", "supplier selection receipt candidate summary binding is invalid"},
      {"selected_supplier_candidates.json", "supplier selection receipt selection binding is invalid"},
      {"workflow_plan.json", "supplier selection receipt plan binding is invalid"},
  };
  // One trailing space keeps the JSON equivalent but changes its SHA-256, so a failure here comes
  // from the bytes and not from the meaning. Each file is restored before the next is touched;
  // otherwise an earlier broken binding could be reported in place of the one under test.
  for (const auto& c : changes) {
    const std::string kept = strutil::ReadTestFile(f.path(c.file));
    f.write(c.file, kept + " ");
    auto got = loadReceipt(f);
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_EQ(got.error().Text(), c.error) << c.file;
    f.write(c.file, kept);
  }
  // Putting the same bytes back is enough to make the receipt valid again, although all three
  // files have been rewritten since.
  EXPECT_TRUE(loadReceipt(f).has_value());
}

TEST(WorkflowSupplierSelectionReceipt, WriterTakesOnlyTheCanonicalInputOfItsStage) {
  RunFixture f(dataSummaryPlan());
  writeSelection(f, selectionOf(3));
  f.writeJSON("supplier_candidate_summary.json", {{"schema_version", "supplier_candidate_summary/v1"}});
  f.writeJSON("keyword_supplier_discovery_receipt.json", {{"stage", "keyword"}});
  // Carries the same content as the real summary, so its refusal below can only come from where it
  // lies.
  f.writeJSON("elsewhere.json", {{"schema_version", "supplier_candidate_summary/v1"}});
  const std::string alias = f.out() + "-alias";
  // The link gives the run directory a second name. Ranking accepts its input through it, while
  // discovery refuses it yet accepts a "/./" in the path: the first is matched by the file
  // reached, the second by the cleaned-up path. The two stages without input pass a blank path and
  // fail on what the plan lacks.
  fs::create_directory_symlink(f.out(), alias);
  const struct {
    const char* name;
    const char* stage;
    std::string input;
    const char* error;  // "" writes
  } cases[] = {
      {"ranking through a link", "ranking", alias + "/supplier_candidate_summary.json", ""},
      {"ranking elsewhere", "ranking", f.path("elsewhere.json"),
       "ranking supplier selection must bind the canonical candidate summary"},
      {"discovery by name", "discovery", f.out() + "/./keyword_supplier_discovery_receipt.json", ""},
      {"discovery through a link", "discovery", alias + "/keyword_supplier_discovery_receipt.json",
       "discovery supplier selection must bind its canonical discovery receipt"},
      {"explicit without URLs", "explicit_plan", "",
       "explicit supplier selection must be bound to explicit workflow URLs"},
      {"inherited without selection_count", "inherited_selection", "",
       "inherited supplier selection must be bound to a v2 extension plan"},
      {"stage in capitals", "Ranking", f.path("supplier_candidate_summary.json"),
       "unsupported supplier selection producer stage \"Ranking\""},
  };
  for (const auto& c : cases) {
    // Clears the receipt of the previous case, so the existence check below speaks for this case
    // alone. Removing a file that is not there is no error, which covers the first pass.
    fs::remove(f.path("supplier_selection_receipt.json"));
    auto got = writeReceipt(f, c.stage, c.input);
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.error) << c.name;
    // A refused write must leave no receipt behind, not merely return an error.
    EXPECT_EQ(fs::exists(f.path("supplier_selection_receipt.json")), got.has_value()) << c.name;
  }
  // Removes the link itself and not the directory it points to, which the rest of the test still
  // uses.
  fs::remove(alias);

  // The loader refuses what the writer would: a stage edited in place.
  ASSERT_TRUE(writeReceipt(f, "ranking", f.path("supplier_candidate_summary.json")).has_value());
  f.setJSON("supplier_selection_receipt.json", "producer_stage", "Ranking");
  EXPECT_EQ(loadReceipt(f).error().Text(), "supplier selection receipt producer stage is invalid");
}

TEST(WorkflowSupplierSelectionReceipt, ExternalSelectionKeepsItsInputAsAnAuditRecord) {
  RunFixture f(dataSummaryPlan());
  f.plan() = selectionPlan();
  SupplierCandidateSelection s = selectionOf(4);
  s.run_id = f.plan().RunID;
  // The target equals the plan's SelectionCount of 6 while four stores were found, which is why
  // the status is "partial".
  s.target_count = 6;
  s.selected_count = 4;
  s.selection_status = "partial";
  s.missing_reason_indexes = {2};
  writeSelection(f, s);
  const std::string input = f.path(".competitor-workflow/agent_supplier_selection.input.json");
  f.writeJSON(".competitor-workflow/agent_supplier_selection.input.json", {{"suppliers", json::array()}});
  ASSERT_TRUE(writeReceipt(f, "external", input).has_value());
  auto loaded = loadReceipt(f);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->selection_input->Path, input);
  EXPECT_EQ(loaded->missing_reason_indexes, std::vector<std::int64_t>{2});

  // The agent's own file may change afterwards: it is not hashed again.
  f.writeJSON(".competitor-workflow/agent_supplier_selection.input.json", {{"suppliers", json::array({1})}});
  EXPECT_TRUE(loadReceipt(f).has_value());

  // The receipt's copy of the selection's metadata is checked.
  const std::string kept = strutil::ReadTestFile(f.path("supplier_selection_receipt.json"));
  json receipt = json::parse(kept);
  // The selection file is untouched and its hash still matches, so only the comparison of
  // "complete" with the frozen "partial" can refuse this receipt.
  receipt["selection_status"] = "complete";
  f.writeJSON("supplier_selection_receipt.json", receipt);
  EXPECT_EQ(loadReceipt(f).error().Text(), "supplier selection receipt metadata does not match its frozen selection");
  f.write("supplier_selection_receipt.json", kept);

  // So is the external selection's own frame, selection and receipt together.
  s.target_count = 5;
  // The new target changes the file's hash, so the receipt is written again. Binding and copied
  // metadata then agree, and what remains is 5 against the plan's 6, which the writer lets pass
  // and the loader refuses.
  writeSelection(f, s);
  ASSERT_TRUE(writeReceipt(f, "external", input).has_value());
  EXPECT_EQ(loadReceipt(f).error().Text(), "external supplier selection metadata is invalid");
}

TEST(WorkflowSupplierSelectionReceipt, LegacyDiscoveryIsRefusedForSelectionPlans) {
  RunFixture f(dataSummaryPlan());
  f.plan() = selectionPlan();
  writeSelection(f, selectionOf(3));
  f.writeJSON("product_supplier_search_receipt.json", {{"stage", "product_supplier_search"}});
  // The write succeeds, as three stores fit within six and the input is accepted for the stage;
  // the refusal comes on loading, because the plan is a selection plan.
  ASSERT_TRUE(writeReceipt(f, "discovery", f.path("product_supplier_search_receipt.json")).has_value());
  EXPECT_EQ(loadReceipt(f).error().Text(), "new supplier-selection workflows do not accept legacy discovery receipts");
}

TEST(WorkflowSupplierSelectionReceipt, StatusEditIsSeenOnlyUnderASelectionCount) {
  RunFixture f(dataSummaryPlan());
  SupplierCandidateSelection s = selectionOf(3);
  s.selection_status = "complete";
  writeSelection(f, s);
  f.writeJSON("supplier_candidate_summary.json", {{"schema_version", "supplier_candidate_summary/v1"}});
  ASSERT_TRUE(writeReceipt(f, "ranking", f.path("supplier_candidate_summary.json")).has_value());
  // The same kind of edit fails in the external test, whose plan has a SelectionCount. Here the
  // plan has none, the copied status is not compared, and the loaded value is the receipt's
  // "partial", not the selection's "complete".
  f.setJSON("supplier_selection_receipt.json", "selection_status", "partial");
  auto loaded = loadReceipt(f);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->selection_status, "partial");
}

TEST(WorkflowSupplierSelectionReceipt, ReconcileKeepsTheSelectionOnlyWhileItsReceiptHolds) {
  RunFixture f(dataSummaryPlan());
  // This test does not write supplier_candidate_summary.json itself; the ranking receipt below
  // relies on the fixture for it.
  f.leafCandidates();
  SupplierCandidateSelection s = selectionOf(3);
  s.selection_status = "partial";
  writeSelection(f, s);
  ASSERT_TRUE(writeReceipt(f, "ranking", f.path("supplier_candidate_summary.json")).has_value());
  auto state = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), f.state(), f.plan());
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Artifacts.at("supplier_selection_receipt"), f.path("supplier_selection_receipt.json"));
  EXPECT_EQ(state->Artifacts.at("selected_suppliers"), f.path("selected_supplier_candidates.json"));
  EXPECT_NE(std::find(state->PartialStages.begin(), state->PartialStages.end(), "supplier_selection"),
            state->PartialStages.end());

  // Any change of content will do: the edited reason alters the file's hash, and the receipt is
  // deliberately not written again.
  s.suppliers[0].selection_reason = "edited";
  writeSelection(f, s);
  // Passes in the state that already lists both artifacts, so the checks below prove that
  // reconcile removes stale entries, not just that it fails to add them.
  state = ReconcileCompetitorWorkflowStateContext(ctx::Context::Background(), *state, f.plan());
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_FALSE(state->Artifacts.contains("supplier_selection_receipt"));
  EXPECT_FALSE(state->Artifacts.contains("selected_suppliers"));
  // The selection on disk still says "partial", yet the mark is gone: it depends on a receipt that
  // holds.
  EXPECT_TRUE(state->PartialStages.empty());
}

}  // namespace
}  // namespace sellbox::competitoranalysis
