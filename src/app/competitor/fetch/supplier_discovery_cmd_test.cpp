/*
 * Runs the supplier discovery command against a real run directory, with an in-memory routine
 * standing in for the browser search. FakeDiscovery supplies the answer and counts the calls,
 * which lets a test tell a command that refused or reused a receipt from one that searched.
 * DiscoveryRun supplies arguments that agree with the run's frozen plan and reads the receipt back
 * from disk. The tests cover refusals that come before any search, a selection that is frozen and
 * reused, outcomes recorded without an error, and a receipt whose stage does not fit its name.
 */
#include "app/competitor/fetch/supplier_discovery_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/competitor/shared/command_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/receipts/supplier_selection_receipt.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "competitoranalysis/workflow/state/workflow_state_health.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
using nlohmann::json;
using testsupport::runCapturing;

// Goes to the command in keywordCommand() and to the reader in DiscoveryRun::receipt(), which must
// agree on the name.
constexpr const char* kKeywordReceipt = "keyword_supplier_discovery_receipt.json";

// The label becomes both name and host, so two equal labels make two rows of one store. The
// "collapse to fewer stores" case depends on this.
ca::SupplierCandidate discoveredStore(const std::string& label) {
  ca::SupplierCandidate c;
  c.SupplierName = label + " Lighting Co.";
  c.StoreURL = "https://" + label + ".en.veltrix.com/";
  c.MainProducts = "LED strip";
  c.Source = "veltrix_keyword_product_search";
  return c;
}

// A discovery routine that answers with `labels` (or `failure`) and records
// how it was called.
struct FakeDiscovery {
  // A non-empty failure wins over the labels. With both left empty the routine succeeds and finds
  // no store.
  explicit FakeDiscovery(std::vector<std::string> l = {}, std::string f = {})
      : labels(std::move(l)), failure(std::move(f)) {}
  std::vector<std::string> labels;
  std::string failure;
  int calls = 0;
  ca::Config seen;

  // The returned function keeps a pointer to this object, so the fake must outlive the commands
  // built from it and must not be moved after the call.
  SupplierDiscoveryFunc func() {
    return [this](const ctx::Context&, ca::Config config) -> std::expected<ca::DiscoveryResult, errors::Error> {
      // Counted before the failure check, so failed attempts show up in `calls` too.
      ++calls;
      seen = config;
      if (!failure.empty()) return std::unexpected(errors::New(failure));
      ca::DiscoveryResult r;
      for (const auto& l : labels) r.candidates.push_back(discoveredStore(l));
      r.sources.push_back({"keyword_supplier_discovery", "veltrix_product_search_page", "ok",
                           "Isolated keyword discovery found " + std::to_string(labels.size()) + " candidate stores."});
      return r;
    };
  }
  // Builds a new command each time. A rerun in a test therefore shares nothing with the first run
  // except the run directory and this fake.
  std::unique_ptr<cobracmd::Command> keywordCommand() {
    return newCompetitorAnalysisSupplierDiscoveryCommand("discover-keyword-suppliers", "keyword", "keyword",
                                                         kKeywordReceipt, func());
  }
};

// A category-discovery run of three stores for "LED strip lights".
struct DiscoveryRun {
  ca::test::RunFixture run{ca::test::dataSummaryPlan()};
  // The defaults match the plan's frozen category and count. A test that changes one of them gets
  // a refusal because of that value alone.
  std::vector<std::string> args(const std::string& keyword = "LED strip lights", const std::string& count = "3") {
    return {"--keyword", keyword, "--count", count, "--output-dir", run.out()};
  }
  json receipt() { return json::parse(strutil::ReadTestFile(std::filesystem::path(run.path(kKeywordReceipt)))); }
};

TEST(SupplierDiscoveryCommand, RefusesMissingValuesBeforeLookingAtTheDirectory) {
  FakeDiscovery fake;
  // Each row spoils one value: a zero count, a zero timeout, a keyword of spaces, and no output
  // directory. The directory named in the first three does not exist, so getting the parameter
  // message shows that the values are checked first.
  const std::vector<std::vector<std::string>> cases = {
      {"--keyword", "lamp", "--count", "0", "--output-dir", "/nonexistent/out"},
      {"--keyword", "lamp", "--count", "3", "--output-dir", "/nonexistent/out", "--timeout", "0s"},
      {"--keyword", "  ", "--count", "3", "--output-dir", "/nonexistent/out"},
      {"--keyword", "lamp", "--count", "3"},
  };
  for (const auto& args : cases) {
    auto cmd = fake.keywordCommand();
    auto run = runCapturing(*cmd, args);
    // args[3] is the count, used as the failure label. A new row needs at least four elements, and
    // the last one here has exactly four.
    ASSERT_TRUE(run.error) << args[3];
    EXPECT_EQ(run.error.Text(), "--keyword, --count, --output-dir, and positive --timeout are required");
    EXPECT_EQ(errors::ReasonOf(run.error), "missing_required_parameter");
  }
  EXPECT_EQ(fake.calls, 0);
}

TEST(SupplierDiscoveryCommand, WorksOnlyInACategoryDiscoveryRunWithItsFrozenValues) {
  FakeDiscovery fake;
  strutil::ScopedTempDir bare("bare");
  // These two factories carry the default routines, not the fake, so the refusal has to come
  // before the search starts.
  for (auto make : {newCompetitorAnalysisDiscoverProductSupplierCandidatesCommand,
                    newCompetitorAnalysisDiscoverKeywordSuppliersCommand}) {
    auto cmd = make();
    auto run = runCapturing(*cmd, {"--keyword", "lamp", "--count", "3", "--output-dir", bare.str()});
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error.Text(), "keyword discovery must use the immutable Workflow category, count, and own-store scope");
  }
  DiscoveryRun d;
  // Three departures from the frozen plan, one at a time: another keyword, another count, and an
  // own store the plan does not have.
  for (const auto& args : {d.args("LED lamps"), d.args("LED strip lights", "2"),
                           [&] {
                             auto a = d.args();
                             a.insert(a.end(), {"--own-store-url", "https://mine.en.veltrix.com/"});
                             return a;
                           }()}) {
    auto cmd = fake.keywordCommand();
    auto run = runCapturing(*cmd, args);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(errors::ReasonOf(run.error), "invalid_parameter_value");
  }
  // The keyword is taken from this run's own plan, so a category mismatch cannot be the cause.
  // What is refused is the kind of workflow, as the different message shows.
  ca::test::RunFixture selectionRun(ca::test::storeListSelectionPlan("delivery"));
  auto cmd = fake.keywordCommand();
  auto run = runCapturing(*cmd, {"--keyword", selectionRun.plan().CategoryDescription, "--count", "3", "--output-dir",
                                 selectionRun.out()});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "legacy supplier discovery is unavailable for new supplier-selection workflows");
  // One fake served the four keyword commands above, so a zero here covers each of those refusals.
  EXPECT_EQ(fake.calls, 0);
}

TEST(SupplierDiscoveryCommand, EnoughStoresFreezeTheSelectionAndARerunReusesIt) {
  DiscoveryRun d;
  FakeDiscovery fake({"alpha", "beta", "gamma"});
  auto cmd = fake.keywordCommand();
  // The padded keyword is accepted as the plan's category although the spaces are kept in what is
  // passed on and recorded.
  auto first = runCapturing(*cmd, d.args("  LED strip lights "));
  ASSERT_FALSE(first.error) << first.error.Text();
  const json data = testsupport::envelopeData<json>(first);
  EXPECT_EQ(data["status"], "complete");
  EXPECT_EQ(data["candidate_count"], 3);
  EXPECT_EQ(data["reused"], false);
  EXPECT_EQ(data["sources"][0]["phase"], "keyword_supplier_discovery");
  EXPECT_EQ(data["selected_suppliers_path"], d.run.path("selected_supplier_candidates.json"));
  EXPECT_EQ(data["selection_receipt_path"], d.run.path("supplier_selection_receipt.json"));
  // The routine sees the values as typed and the checked directory.
  EXPECT_EQ(fake.seen.Keyword, "  LED strip lights ");
  EXPECT_EQ(fake.seen.BenchmarkCount, 3);
  EXPECT_EQ(fake.seen.OutputDir, d.run.out());
  // args() passes no --timeout, so four minutes is the command's default.
  EXPECT_EQ(fake.seen.Timeout, std::chrono::minutes(4));

  const json receipt = d.receipt();
  EXPECT_EQ(receipt["query"], "  LED strip lights ");
  EXPECT_EQ(receipt["stage"], "keyword");
  EXPECT_EQ(receipt["requested_count"], 3);
  // A run without warnings leaves the key out instead of writing an empty array.
  EXPECT_FALSE(receipt.contains("warnings"));
  // Reconciliation reads the receipt back, and the frozen selection with it.
  auto load = ca::LoadCompetitorWorkflowSupplierDiscoveryReceiptContext(ctx::Context::Background(), d.run.out(),
                                                                        "keyword", d.run.plan());
  EXPECT_FALSE(load.err) << load.err.Text();
  // ASSERT, because the next line indexes the first element.
  ASSERT_EQ(load.receipt.sources.size(), 1U);
  EXPECT_EQ(load.receipt.sources[0].source, "veltrix_product_search_page");
  auto selection = ca::LoadAndValidateCompetitorWorkflowSupplierSelectionReceiptContext(ctx::Context::Background(),
                                                                                        d.run.out(), d.run.plan());
  EXPECT_TRUE(selection) << selection.error().Text();

  // The rerun asks without the padding that the receipt's query holds, and the receipt still
  // counts as the same request.
  auto again = fake.keywordCommand();
  auto second = runCapturing(*again, d.args());
  ASSERT_FALSE(second.error) << second.error.Text();
  const json reused = testsupport::envelopeData<json>(second);
  EXPECT_EQ(reused["reused"], true);
  EXPECT_EQ(reused["status"], "complete");
  EXPECT_EQ(reused["selection_receipt_path"], d.run.path("supplier_selection_receipt.json"));
  EXPECT_EQ(fake.calls, 1);
}

TEST(SupplierDiscoveryCommand, ShortAndFailedDiscoveriesAreRecordedNotRaised) {
  // "Too few" finds one row for three stores and is insufficient. "Collapse" finds three rows,
  // enough by number, but "alpha" occurs twice, so two stores remain and the outcome is failed
  // with a warning.
  const struct {
    const char* name;
    std::vector<std::string> labels;
    std::string failure;
    const char* status;
    const char* warning;
    // 1 means the rerun took its answer from the receipt; 2 means the routine was called again.
    int callsAfterRerun;
  } cases[] = {
      {"too few", {"alpha"}, "", "insufficient", "", 1},
      {"browser failed", {}, "prepare browser: Chrome executable does not exist", "failed",
       "prepare browser: Chrome executable does not exist", 2},
      {"collapse to fewer stores", {"alpha", "alpha", "beta"}, "", "failed",
       "no_qualified_candidates: keyword discovery retained 2 of 3 requested suppliers", 2},
  };
  for (const auto& c : cases) {
    DiscoveryRun d;
    FakeDiscovery fake(c.labels, c.failure);
    auto cmd = fake.keywordCommand();
    auto run = runCapturing(*cmd, d.args());
    ASSERT_FALSE(run.error) << c.name << ": " << run.error.Text();
    EXPECT_EQ(testsupport::envelopeData<json>(run)["status"], c.status) << c.name;
    EXPECT_FALSE(testsupport::envelopeData<json>(run).contains("selected_suppliers_path")) << c.name;
    const json receipt = d.receipt();
    EXPECT_EQ(receipt["status"], c.status) << c.name;
    // An empty expected warning stands for a receipt without the key.
    if (*c.warning) {
      EXPECT_EQ(receipt["warnings"], json::array({c.warning})) << c.name;
    } else {
      EXPECT_FALSE(receipt.contains("warnings")) << c.name;
    }
    // Without a frozen selection file, a later step cannot take a short result for a finished one.
    EXPECT_FALSE(std::filesystem::exists(d.run.path("selected_supplier_candidates.json"))) << c.name;
    // An insufficient outcome is final; a failed one is tried again.
    auto again = fake.keywordCommand();
    auto rerun = runCapturing(*again, d.args());
    ASSERT_FALSE(rerun.error) << c.name << ": " << rerun.error.Text();
    EXPECT_EQ(fake.calls, c.callsAfterRerun) << c.name;
  }
}

TEST(SupplierDiscoveryCommand, RefusesAReceiptOfAnotherStageUnderItsName) {
  DiscoveryRun d;
  FakeDiscovery fake({"alpha", "beta", "gamma"});
  // Schema version and run ID are right and only the stage is wrong, so the refusal must come from
  // the stage. Were the stage not compared, the insufficient status would be reused as a final
  // outcome.
  d.run.writeJSON("product_supplier_search_receipt.json",
                  {{"schema_version", "competitor_workflow_supplier_discovery_receipt/v1"},
                   {"run_id", d.run.plan().RunID},
                   {"stage", "keyword"},
                   {"status", "insufficient"}});
  auto cmd = newCompetitorAnalysisSupplierDiscoveryCommand("discover-product-supplier-candidates", "search",
                                                           "product_supplier_search",
                                                           "product_supplier_search_receipt.json", fake.func());
  auto run = runCapturing(*cmd, d.args());
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "existing supplier discovery receipt is invalid");
  EXPECT_EQ(errors::ReasonOf(run.error), "invalid_data");
  EXPECT_EQ(fake.calls, 0);
}

}  // namespace
}  // namespace sellbox::app::competitor
