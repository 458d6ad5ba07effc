/*
 * Runs finish on real run directories and checks the titles it would deliver under. One fixture
 * publishes a product run with unfilled notes, so a test can call finish before and after filling
 * them and compare the directory's contents around the call. The title tests skip the command and
 * call workflowResolveDeliveryPlan with a state, once over hand-written selection files and once
 * over a selection frozen through the library's own steps.
 */
#include "app/competitor/orchestrator/finish_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/shared/competitor_paths.hpp"
#include "app/competitor/report/report_test_support.hpp"
#include "app/competitor/report/run_report_cmd.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "competitoranalysis/workflow/receipts/external_selection.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using nlohmann::json;

// A product run whose collect snapshot is published and whose analysis
// slots are written; `fill` completes them.
class FinishRunTest : public ca::wrtest::RunFixture {
 protected:
  // The order matters: the run is initialised first, then the snapshot is published, then the note
  // templates are written. The slots are left unfilled, which is the state the refusal test needs.
  void SetUp() override {
    ca::wrtest::RunFixture::SetUp();
    init(ca::wrtest::productPlan());
    publishProduct();
    auto paths = ca::WriteCompetitorWorkflowAnalysisTemplatesContext(ctx::Context(), run_.string(), plan_);
    ASSERT_TRUE(paths) << paths.error().Text();
    notes_ = paths->notes;
  }
  // Publishes a snapshot of one product through the library's artifact writer, with hooks that
  // supply fixed facts and fragments. The assertion inside ends only this helper, not the test
  // that called it.
  void publishProduct() {
    ca::AnalysisResult r;
    r.Metadata.Mode = "product";
    r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
    r.Coverage.Status = "complete";
    // All three counts are 1 to agree with the single product added below and the "complete"
    // status.
    r.Coverage.Required = r.Coverage.Attempted = r.Coverage.Complete = 1;
    ca::Product product;
    product.ProductURL = plan_.Parameters.ProductURL;
    product.Title = "TWS 耳机";
    r.Products.push_back(product);
    ca::ReportFacts facts;
    facts.SchemaVersion = std::string(ca::kReportFactsSchema);
    const std::map<std::string, std::string> fragments = ca::wrtest::allFragments();
    ca::ArtifactReportHooks h;
    h.buildReportFacts = [facts](const ca::AnalysisResult&) -> std::expected<ca::AnyValue, errors::Error> {
      return ca::reportFactsValue(facts);
    };
    // The id-to-path rule here must match the file names used by writeFragments, or the
    // descriptors would refer to files that were not written.
    h.fragmentPaths = [fragments](const std::string& dir, const ca::AnyValue&) {
      std::map<std::string, std::string> out;
      for (const auto& [id, text] : fragments) out[id] = dir + "/report_fragments/" + id + ".md";
      return out;
    };
    // Writes below the staging directory it is given, not directly into the run, and stops at the
    // first failed write.
    h.writeFragments = [fragments](const ctx::Context& c, const std::string& staging,
                                   const ca::AnalysisResult&) -> std::expected<void, errors::Error> {
      for (const auto& [id, text] : fragments) {
        if (auto w = ca::writeFileAtomicContext(c, staging + "/report_fragments/" + id + ".md", text, 0600); !w)
          return w;
      }
      return {};
    };
    h.fragmentDescriptors = [](const std::string& dir, const std::map<std::string, std::string>& map,
                               const std::vector<ca::ArtifactManifestFile>& files) {
      std::vector<ca::ReportFragmentManifestEntry> manifest;
      // Path, size and hash are carried over from the files the writer lists, so the descriptors
      // describe what was really written.
      for (const ca::ArtifactManifestFile& f : files) manifest.push_back({f.Path, f.Size, f.SHA256});
      return ca::reportFragmentDescriptors(dir, map, manifest);
    };
    auto published = ca::WriteArtifactsContext(ctx::Context(), run_.string(), std::move(r), h);
    ASSERT_TRUE(published) << published.error().Text();
  }
  // Puts text into each slot the plan requires and saves the file once at the end. Each text
  // contains its slot id, so no two slots hold the same text.
  void fill() {
    std::string notes = ca::wrtest::read(notes_);
    for (const std::string& id : ca::RequiredCompetitorWorkflowAnalysisSlots(plan_)) {
      const std::string start = "<!-- workflow-slot:" + id + ":start -->";
      const std::size_t s = notes.find(start) + start.size();
      const std::size_t e = notes.find("<!-- workflow-slot:" + id + ":end -->");
      // Replaces only what lies between the two markers. The markers themselves stay, since the
      // notes are divided into slots by them.
      notes.replace(s, e - s, "\n解读-" + id + "\n");
    }
    ca::wrtest::write(notes_, notes);
  }
  testsupport::CommandRun finish() {
    auto cmd = newCompetitorWorkflowFinishCommand();
    return testsupport::runCapturing(*cmd, {"--run-dir", run_.string()});
  }
  // Maps each regular file's path to its contents, so comparing two results reveals files that
  // were added, removed or changed.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(run_)) {
      if (e.is_regular_file()) out[e.path().string()] = ca::wrtest::read(e.path());
    }
    return out;
  }
  std::string notes_;
};

// The notes keep their empty slots, so finish must stop at the notes check. Comparing whole
// directories shows that it stopped before saving state or writing a report.
TEST_F(FinishRunTest, AnEmptySlotStopsBeforeAnyReportFile) {
  const auto before = files();
  const testsupport::CommandRun ran = finish();
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(errors::ReasonOf(ran.error), "missing_required_parameter");
  EXPECT_EQ(ran.error.Find()->Message, "competitor-analysis workflow is awaiting analysis");
  EXPECT_EQ(files(), before);
}

TEST_F(FinishRunTest, DeliversTheReportFilesWithAReceiptOnce) {
  testsupport::FakeReportEngine renderer(std::vector<std::string>{});
  fill();
  const testsupport::CommandRun ran = finish();
  // Prints the hint as well as the message, because finish puts the next thing to do in the hint.
  ASSERT_FALSE(ran.error) << ran.error.Text() << " " << (ran.error.Find() ? ran.error.Find()->Hint : "");
  const json payload = json::parse(ran.out);
  // The payload may be wrapped in "data" or stand at the top, so both shapes are accepted.
  const json data = payload.contains("data") ? payload["data"] : payload;
  EXPECT_EQ(data["next_action"]["id"], "complete");
  ASSERT_TRUE(data.contains("delivery"));
  // All three files must carry the plan's stem, as a product run keeps the plan's own title.
  for (const char* ext : {".md", ".html", ".xlsx"}) {
    EXPECT_TRUE(fs::exists(run_ / (plan_.ReportStem + ext))) << ext;
  }
  const json receipt = json::parse(ca::wrtest::read(run_ / "workflow_delivery_receipt.json"));
  EXPECT_EQ(receipt["schema_version"], "competitor_workflow_delivery_receipt/v1");
  EXPECT_EQ(receipt["artifacts"]["report_html"]["path"], (run_ / (plan_.ReportStem + ".html")).string());
  const json state = json::parse(ca::wrtest::read(run_ / "workflow_state.json"));
  // Either delivered stage is accepted; this test is about the files and the receipt, not about
  // how complete the report is.
  EXPECT_TRUE(state["stage"] == "delivered" || state["stage"] == "delivered_partial") << state["stage"];

  // A delivered run is shown again, nothing written.
  const auto before = files();
  const testsupport::CommandRun again = finish();
  ASSERT_FALSE(again.error) << again.error.Text();
  const json shown = json::parse(again.out);
  // "delivery" holds the output of a report that ran in the same call, so its absence shows that
  // the second finish did not run one.
  EXPECT_FALSE((shown.contains("data") ? shown["data"] : shown).contains("delivery"));
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace sellbox::app::competitor

namespace sellbox::app::competitor {
namespace {

// Covers both ways a label is found: the first store has a row in the results file, while the
// second has none and falls back to the name in the selection.
TEST(CompetitorWorkflowDeliveryTitle, ExplicitStoresAreNamedByTheirVerifiedNames) {
  strutil::ScopedTempDir dir("delivery-title");
  ca::WorkflowPlan plan = ca::wrtest::fullPlan();
  ca::SupplierCandidateSelection selection;
  for (const char* host : {"a1.en.veltrix.com", "b2.en.veltrix.com"}) {
    ca::SupplierCandidateSummaryRow row;
    row.domain = host;
    row.store_url = std::string("https://") + host + "/";
    row.supplier_name = std::string(host) + " raw";
    row.source = "explicit_url";
    selection.suppliers.push_back(row);
  }
  selection.requested_count = 2;
  const fs::path selected = dir.path() / "selected_supplier_candidates.json";
  const fs::path results = dir.path() / "supplier_selection_results.json";
  ca::wrtest::write(selected, ca::competitorJSONBytes(ca::toJSON(selection)));
  ca::wrtest::write(
      results,
      json{{"suppliers", json::array({{{"domain", "A1.en.veltrix.com"}, {"supplier_name", " 甲电子\n有限公司. "}}})}}
          .dump());
  // Holds just the two artifact paths and no recorded delivery title, so the title has to be built
  // from the store names.
  ca::WorkflowState state;
  state.Artifacts = {{"selected_suppliers", selected.string()}, {"supplier_selection_results", results.string()}};

  auto titled = workflowResolveDeliveryPlan(ctx::Context(), state, plan);
  ASSERT_TRUE(titled.has_value()) << titled.error().Text();
  EXPECT_EQ(titled->ReportTitle, "甲电子 有限公司、b2.en.veltrix.com raw竞品分析报告");
  EXPECT_EQ(titled->ReportStem, analysisReportStem(titled->ReportTitle, plan.Mode, "", 2));

  // One store from a ranking keeps the plan's title.
  selection.suppliers[1].source = "ranking";
  ca::wrtest::write(selected, ca::competitorJSONBytes(ca::toJSON(selection)));
  auto kept = workflowResolveDeliveryPlan(ctx::Context(), state, plan);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_EQ(kept->ReportTitle, plan.ReportTitle);
  EXPECT_EQ(kept->ReportStem, plan.ReportStem);
}

}  // namespace
}  // namespace sellbox::app::competitor

namespace sellbox::app::competitor {
namespace {

// A ranked Top3 run whose selection froze two stores cannot prove Top3:
// the delivery title claims the two it has, so finish does not refuse it
// for ever.
class ShortSelectionTitleTest : public ca::wrtest::RunFixture {};

// Goes through the real steps of freezing a selection, because the analysed count is resolved from
// the run directory and not passed in.
TEST_F(ShortSelectionTitleTest, ARankedTitleClaimsTheStoresTheSelectionHolds) {
  ca::WorkflowPlan plan = ca::wrtest::fullPlan();
  // The request is for three stores throughout, matching the "top 3" in the title, so only the
  // number frozen below makes a case fall short.
  plan.Parameters.Count = plan.Parameters.SelectionCount = plan.Parameters.AnalysisCount = 3;
  plan.Parameters.PlatformTargets = {{"veltrix", 3}, {"wexo", 1}};
  plan.Parameters.SelectionMode = "custom";
  plan.Parameters.SelectionPurpose = "full_report";
  plan.Parameters.SelectionMetric = "gmv";
  plan.ReportTitle = "蓝牙耳机 top 3 标杆商家竞品分析报告";
  plan.ReportStem = analysisReportStem(plan.ReportTitle, plan.Mode, "", 3);
  struct Case {
    int frozen;
    std::string title;
  };
  // Two frozen stores turn "top 3" into "Top2". With three the title must stay exactly as written,
  // small letters and space included, which shows that it is not rewritten when nothing is
  // missing.
  for (const Case& c : {Case{2, "蓝牙耳机 Top2 标杆商家竞品分析报告"}, Case{3, plan.ReportTitle}}) {
    SCOPED_TRACE(c.frozen);
    // Each case starts from an empty run, so a selection frozen by the case before cannot supply
    // the count.
    fs::remove_all(run_);
    init(plan);
    const ctx::Context bg;
    auto slot = ca::EnsureAgentSupplierSelectionInputContext(bg, run_.string(), plan);
    ASSERT_TRUE(slot) << slot.error().Text();
    json input = json::parse(ca::wrtest::read(*slot));
    input["suppliers"] = json::array();
    // Lists as many stores as the case freezes, each with its own host so that none repeats
    // another.
    for (int i = 1; i <= c.frozen; ++i) {
      input["suppliers"].push_back(
          {{"store_url", "https://s" + std::to_string(i) + ".en.veltrix.com/"}, {"selection_reason", "reason"}});
    }
    ca::wrtest::write(*slot, input.dump());
    auto read = ca::ReadAgentSupplierSelectionInputContext(bg, *slot, run_.string(), plan);
    ASSERT_TRUE(read) << read.error().Text();
    ca::SupplierCandidateSelection selection;
    ASSERT_TRUE(ca::BuildAgentSupplierSelection(*read, "external_supplier_selection", "agent_ordered_single_tool",
                                                plan, selection));
    ca::wrtest::write(run_ / "selected_supplier_candidates.json", ca::competitorJSONBytes(ca::toJSON(selection)));
    // Written after the selection file and before the state is loaded, so the state is read from a
    // run whose selection is already frozen.
    auto receipt = ca::WriteCompetitorWorkflowSupplierSelectionReceiptContext(bg, run_.string(), "external", *slot, plan);
    ASSERT_TRUE(receipt) << receipt.error().Text();
    auto state = ca::LoadCompetitorWorkflowStateContext(bg, run_.string());
    ASSERT_FALSE(state.Err) << state.Err.Text();
    auto titled = workflowResolveDeliveryPlan(ctx::Context(), state.State, plan);
    ASSERT_TRUE(titled.has_value()) << titled.error().Text();
    EXPECT_EQ(titled->ReportTitle, c.title);
    // The full case keeps the plan's stem untouched, while the short one must derive it from the
    // new title and the count of two.
    EXPECT_EQ(titled->ReportStem, c.frozen == 3 ? plan.ReportStem
                                                : analysisReportStem(c.title, plan.Mode, "", c.frozen));
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
