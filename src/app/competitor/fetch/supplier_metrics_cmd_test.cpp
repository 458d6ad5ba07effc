// Pins the fetch-supplier-metrics command: refusals before any file or call, failed stores kept out and named
// while their neighbours go on, reruns that ask only for what is missing, and a run taking only its frozen
// selection. MetricsFixture loads a one-tool catalog whose MetricsRunner answers one row per domain id and fails
// the ids it is told to.
#include "app/competitor/fetch/supplier_metrics_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/fetch/fetch_test_support.hpp"
#include "app/competitor/fetch/fetch_transaction.hpp"
#include "app/competitor/orchestrator/next_action_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/evidence/supplier_candidates.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/workflow/receipts/receipts_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state.hpp"
#include "executor/invocation.hpp"
#include "executor/result.hpp"
#include "executor/runner.hpp"
#include "executor/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::competitor {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The tool declares four parameters, yet the request files checked below hold just domainId and
// statisticsType; orderBy and countryId go unsent.
ir::Catalog metricsCatalog() {
  return fetchtest::catalogOf(fetchtest::serviceTool("data-compass-supplier-selection", "data_compass_supplier_selection",
                                                     {"domainId", "statisticsType", "orderBy", "countryId"}));
}

// One metrics row per asked domain id; the ids in `failing` get a runner
// failure.
class MetricsRunner final : public executor::testing::ScriptedRunner {
 public:
  // Read again at each call, so a test may change it between two runs of one fixture. Holds bare
  // ids such as "acme", not hosts or URLs.
  std::set<std::string> failing;

  // The call ordinal is ignored: a reply depends on the domain id and `failing` alone, so tests
  // hold whatever order the stores are asked in. The lambda captures `this`, so a copied runner
  // would still answer from the original's `failing`.
  MetricsRunner()
      : ScriptedRunner([this](const executor::Invocation& invocation, std::size_t) { return answer(invocation); }) {}

  // The domain id of every call, sorted.
  std::vector<std::string> domainIds() const {
    // Duplicates are kept, which is how retries show: a store asked twice appears twice.
    std::vector<std::string> out;
    // A call that carries no domainId is recorded as an empty string rather than dropped, so an
    // unexpected own-store call would still break the expected lists.
    for (const ojson& call : params()) out.push_back(call.value("domainId", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  executor::RunResult answer(const executor::Invocation& invocation) const {
    const std::string id = executor::testing::paramsOf(invocation).value("domainId", "");
    if (failing.count(id)) return executor::testing::failure(invocation, errors::New("gateway refused " + id));
    const ojson reply = {{"success", true},
                         {"data",
                          {{{"companyName", id + " Co."},
                            {"domainId", id},
                            {"url", "https://" + id + ".en.veltrix.com/"},
                            {"uvDetailIndex", {{{"ds", "20260101"}, {"tagValue", 3}}}}}}}};
    return executor::testing::rawReply(invocation, reply.dump());
  }
};

// One fixture stands for one output directory over several command runs: files and recorded calls
// outlive a run, which is what the rerun tests build on.
struct MetricsFixture : testsupport::OutputDirFixture {
  // Shared with the catalog that run() hands to the command, so the test can set failures before a
  // run and read the calls after it.
  std::shared_ptr<MetricsRunner> runner = std::make_shared<MetricsRunner>();

  MetricsFixture() : OutputDirFixture("supplier-metrics") {}
  testsupport::CommandRun run(const std::vector<std::string>& args) {
    // A new command per run keeps parsed flags from leaking into the next one; what a rerun knows
    // comes from the files on disk.
    auto cmd = newCompetitorAnalysisFetchSupplierMetricsCommandWithLoader(
        [this](const ctx::Context&) -> std::expected<FetchCatalog, errors::Error> {
          return FetchCatalog{metricsCatalog(), runner};
        });
    return testsupport::runCapturing(*cmd, args);
  }
  testsupport::CommandRun stores(const std::vector<std::string>& labels) {
    std::vector<std::string> args = {"--output-dir", dir};
    for (const std::string& l : labels) {
      args.push_back("--store-url");
      args.push_back("https://" + l + ".en.veltrix.com/");
    }
    return run(args);
  }
};

ojson metricsData(const testsupport::CommandRun& run) { return testsupport::envelopeData(run); }

// Three runs over one directory: the first asks for every store, the second is answered from disk,
// the third is refused because its store set differs.
TEST(SupplierMetricsFetchCommand, FetchesEveryExplicitStoreAndAnswersTheRerunFromThePublishedPair) {
  MetricsFixture f;
  auto run = f.stores({"acme", "lumen", "nova"});
  ASSERT_FALSE(run.error) << run.error.Text() << run.out;
  const ojson data = metricsData(run);
  EXPECT_EQ(data["delivery_status"], "complete");
  EXPECT_EQ(data["store_count"], 3);
  EXPECT_EQ(data["selected_count"], 3);
  EXPECT_EQ(data["omitted_count"], 0);
  // Stores given by URL are frozen into a selection file first, and that file is reported as the
  // input, just as a handoff path would be.
  EXPECT_EQ(data["selected_input"], f.file("explicit_supplier_selection.json"));
  EXPECT_EQ(data["output_path"], f.file("supplier_selection_results.json"));
  EXPECT_EQ(data["next_action"],
            "Use output_path as --supplier-input for only the atomic evidence commands required by the current question.");
  EXPECT_EQ(f.runner->domainIds(), (std::vector<std::string>{"acme", "lumen", "nova"}));

  EXPECT_EQ(f.json("mcp-requests/supplier-domain-lumen.json"), (ojson{{"domainId", "lumen"}, {"statisticsType", "30d"}}));
  // Owner-only access, 0700. Masking with perms::all drops special bits such as setgid, which a
  // directory may inherit from its parent.
  EXPECT_EQ(fs::status(f.file("mcp-requests")).permissions() & fs::perms::all, fs::perms::owner_all);
  const ojson output = f.json("supplier_selection_results.json");
  EXPECT_EQ(output["source"], "data_compass_supplier_selection");
  EXPECT_EQ(output["accepted_count"], 3);
  EXPECT_FALSE(output.contains("own_store"));
  const ojson receipt = f.json("supplier_metrics_fetch_receipt.json");
  EXPECT_EQ(receipt["schema_version"], "supplier_metrics_fetch_receipt/v1");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(receipt["output_sha256"].get<std::string>().size(), 64u);
  ASSERT_EQ(receipt["requests"].size(), 3u);
  const ojson& row = receipt["requests"][1];
  // Compares the whole row, so an added or missing field fails. Equality of ordered_json also
  // respects key order, which pins the order in the file.
  EXPECT_EQ(row, (ojson{{"role", "competitor"},
                        {"domain", "lumen.en.veltrix.com"},
                        {"domain_id", "lumen"},
                        {"status", "success_with_data"},
                        {"attempts", 1},
                        {"request_file", f.file("mcp-requests/supplier-domain-lumen.json")},
                        {"response_file", f.file("supplier-domain-lumen.json")}}));

  // Forgets the first run's calls; without this the emptiness check below would see them.
  f.runner->clear();
  auto again = f.stores({"acme", "lumen", "nova"});
  ASSERT_FALSE(again.error) << again.error.Text();
  EXPECT_EQ(metricsData(again)["recovered"], true);
  EXPECT_TRUE(f.runner->domainIds().empty());

  // Another store set rewrites the explicit selection, which no longer
  // matches what was published.
  auto other = f.stores({"acme", "orbit"});
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error.Text(), "validate existing supplier metric fetch");
  EXPECT_EQ(errors::ReasonOf(other.error), "invalid_data");
  // "orbit" has never been fetched, yet nothing is asked for: the mismatch with the published pair
  // is found before any call.
  EXPECT_TRUE(f.runner->domainIds().empty());
}

// A command line the fetch refuses: what the error says, and its reason.
struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  // Matched as a substring in the bad-arguments test, but as the full error text in the
  // managed-run test.
  const char* message;
  const char* reason;
};

TEST(SupplierMetricsFetchCommand, BadArgumentsAreRefusedBeforeAnyFileOrCall) {
  MetricsFixture f;
  // One more than kSupplierMetricsMaxSuppliers. Too many explicit stores are refused, whereas a
  // handoff that is too long is cut to its first five.
  const std::string six[] = {"a", "b", "c", "d", "e", "f"};
  std::vector<std::string> sixStores = {"--output-dir", f.dir};
  for (const std::string& s : six) {
    sixStores.push_back("--store-url");
    sixStores.push_back(s + ".en.veltrix.com");
  }
  // Never created: the cases using it must fail on the flag combination, before the path is
  // opened.
  const std::string handoff = (fs::path(f.tmp.path()) / "handoff.json").string();
  // Edge cases worth noting: a timeout of exactly 15s is refused, since the bound is exclusive;
  // a.m.en.veltrix.com counts as the same store as a.en.veltrix.com; and an own store written as a
  // URL is recognised as a bare host inside a comma-separated list.
  const RefusalCase cases[] = {
      {"no output dir", {"--store-url", "a.en.veltrix.com"}, "--output-dir is required", "missing_required_parameter"},
      {"blank output dir", {"--output-dir", " ", "--store-url", "a.en.veltrix.com"}, "--output-dir is required",
       "missing_required_parameter"},
      {"no source", {"--output-dir", f.dir}, "provide exactly one of --selected-input or --store-url",
       "invalid_parameter_value"},
      {"both sources",
       {"--output-dir", f.dir, "--selected-input", handoff, "--store-url", "a.en.veltrix.com"},
       "provide exactly one of --selected-input or --store-url", "invalid_parameter_value"},
      {"own store with handoff",
       {"--output-dir", f.dir, "--selected-input", handoff, "--own-store-url", "own.en.veltrix.com"},
       "--own-store-url cannot be combined with the frozen --selected-input handoff", "invalid_parameter_value"},
      {"six stores", sixStores, "--store-url accepts at most 5 veltrix.com stores", "invalid_parameter_value"},
      {"short timeout", {"--output-dir", f.dir, "--store-url", "a.en.veltrix.com", "--timeout", "15s"},
       "--timeout must be greater than 15s", "invalid_parameter_value"},
      {"own store among competitors",
       {"--output-dir", f.dir, "--store-url", "a.en.veltrix.com,own.en.veltrix.com,c.en.veltrix.com",
        "--own-store-url", "https://own.en.veltrix.com/"},
       "normalize explicit competitor stores", "invalid_parameter_value"},
      {"duplicate store", {"--output-dir", f.dir, "--store-url", "a.en.veltrix.com", "--store-url", "a.m.en.veltrix.com"},
       "normalize explicit competitor stores", "invalid_parameter_value"},
  };
  for (const auto& c : cases) {
    auto run = f.run(c.args);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_NE(run.error.Text().find(c.message), std::string::npos) << c.name << ": " << run.error.Text();
    EXPECT_EQ(errors::ReasonOf(run.error), c.reason) << c.name;
    // The cases share one directory, so checking inside the loop names the case that left a file
    // behind.
    EXPECT_TRUE(f.entries().empty()) << c.name;
  }
  EXPECT_TRUE(f.runner->domainIds().empty());
}

TEST(SupplierMetricsFetchCommand, FailedStoresKeepTheirNeighboursAndTheRerunAsksOnlyForThem) {
  MetricsFixture f;
  f.runner->failing = {"acme", "nova"};
  // The failing stores go on without their metrics, named; the pair is
  // published partial.
  auto first = f.stores({"acme", "lumen", "nova"});
  ASSERT_FALSE(first.error) << first.error.Text();
  // A failing store is tried twice within one run and a good one once: 2 + 1 + 2 = 5 calls.
  EXPECT_EQ(f.runner->domainIds(), (std::vector<std::string>{"acme", "acme", "lumen", "nova", "nova"}));
  EXPECT_TRUE(fs::exists(f.file("supplier-domain-lumen.json")));
  EXPECT_TRUE(fs::exists(f.file("mcp-requests/supplier-domain-acme.json")));
  // A request without a reply marks a store still to be asked, and the rerun accepts that state.
  // The reverse, a reply without its request, is refused.
  EXPECT_FALSE(fs::exists(f.file("supplier-domain-acme.json")));
  const ojson partial = f.json("supplier_metrics_fetch_receipt.json")["requests"];
  EXPECT_EQ(partial[0]["status"], "failed");
  EXPECT_EQ(partial[1]["status"], "success_with_data");
  // Failed stores still count as accepted; their failure shows in the receipt's status.
  EXPECT_EQ(f.json("supplier_selection_results.json")["accepted_count"], 3);

  f.runner->failing.clear();
  f.runner->clear();
  auto rerun = f.stores({"acme", "lumen", "nova"});
  ASSERT_FALSE(rerun.error) << rerun.error.Text();
  EXPECT_EQ(f.runner->domainIds(), (std::vector<std::string>{"acme", "nova"}));
  const ojson rows = f.json("supplier_metrics_fetch_receipt.json")["requests"];
  // Counts the calls of this run, not the total: "acme" shows 1 although the first run had already
  // tried it twice.
  EXPECT_EQ(rows[0]["attempts"], 1);
  EXPECT_EQ(rows[1]["attempts"], 0);  // reused
}

TEST(SupplierMetricsFetchCommand, AStoredReplyWithoutItsRequestIsInconsistent) {
  MetricsFixture f;
  // Writes the reply alone, with no file under mcp-requests. It parses and reports success, so a
  // refusal has to come from the missing request.
  std::ofstream(f.file("supplier-domain-acme.json")) << R"({"success":true,"data":[]})";
  auto run = f.stores({"acme"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error.Text(), "recover supplier metric requests");
  EXPECT_EQ(errors::ReasonOf(run.error), "invalid_data");
  EXPECT_TRUE(f.runner->domainIds().empty());
}

TEST(SupplierMetricsFetchCommand, APublicationCutShortIsCompletedWithoutAsking) {
  for (const char* step : {"recorded", "moved:1"}) {
    MetricsFixture f;
    // The child dies in mid-publication while the parent lives on to rerun. The child's calls go
    // to its own copy of the runner, so the parent's record starts empty and covers just the
    // rerun.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Set after the fork, so the parent's rerun has no hook to stop it.
      fetchTransactionStepHook() = [step](std::string_view at) {
        // _exit skips destructors, so the child cannot clean up the directory that the parent
        // still needs.
        if (at == step) ::_exit(9);
      };
      (void)f.stores({"acme", "lumen"});
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 9 proves the named step was reached; a run that never passed it would exit with 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << step;

    auto rerun = f.stores({"acme", "lumen"});
    ASSERT_FALSE(rerun.error) << step << ": " << rerun.error.Text();
    EXPECT_EQ(metricsData(rerun)["recovered"], true) << step;
    EXPECT_EQ(metricsData(rerun)["store_count"], 2) << step;
    EXPECT_TRUE(f.runner->domainIds().empty()) << step;
  }
}

// A full-report run whose plan asks for the bound own store, with its
// frozen analysis selection of two stores.
struct MetricsRun {
  std::unique_ptr<nexttest::StartedRun> started;
  MetricsFixture f;
  std::string selection;

  MetricsRun() {
    WorkflowStartOptions o;
    o.Category = "蓝牙耳机";
    o.SelectionPurpose = "full_report";
    started = nexttest::startRun(o);
    // Points the fixture's file helpers at the run's own output directory, which makes the command
    // see a managed run.
    f.dir = started->run.State.OutputDir;
    // The path is derived from the plan because a managed run accepts its selection at that place
    // alone.
    selection = competitoranalysis::AnalysisSupplierSelectionPath(f.dir, started->run.Plan);
    auto chosen = competitoranalysis::BuildExplicitSupplierSelection({"acme.en.veltrix.com", "lumen.en.veltrix.com"}, "");
    if (!chosen || !competitoranalysis::writeJSONAtomicContext(ctx::Context::Background(), selection,
                                                               competitoranalysis::toJSON(*chosen))) {
      // Thrown because ASSERT macros return from the function and cannot be used in a constructor.
      throw std::runtime_error("cannot freeze the test selection");
    }
  }
};

TEST(SupplierMetricsFetchCommand, ARunTakesOnlyItsFrozenSelection) {
  MetricsRun r;
  const std::string foreign = (fs::path(r.started->parent.path()) / "elsewhere.json").string();
  // An identical copy, so the refusal can rest on the path alone and not on the content.
  fs::copy_file(r.selection, foreign);
  const RefusalCase cases[] = {
      {"store urls", {"--store-url", "acme.en.veltrix.com"}, "--store-url is only available outside a managed Workflow",
       "invalid_parameter_value"},
      {"another selection", {"--selected-input", foreign}, "bind supplier metric input to Workflow", "path_invalid"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--output-dir", r.f.dir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = r.f.run(args);
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error.Text(), c.message) << c.name;
    EXPECT_EQ(errors::ReasonOf(run.error), c.reason) << c.name;
  }
  // The run's directory has files of its own, so the test looks for the specific ones a fetch
  // would have written instead of expecting it empty.
  EXPECT_FALSE(fs::exists(r.f.file("explicit_supplier_selection.json")));
  EXPECT_FALSE(fs::exists(r.f.file("mcp-requests/supplier-domain-acme.json")));
  EXPECT_TRUE(r.f.runner->domainIds().empty());
}

TEST(SupplierMetricsFetchCommand, AnUnidentifiedBoundStoreFailsItsRowButNotTheFetch) {
  MetricsRun r;
  auto run = r.f.run({"--output-dir", r.f.dir, "--selected-input", r.selection});
  ASSERT_FALSE(run.error) << run.error.Text() << run.out;
  const ojson data = metricsData(run);
  // Counts competitors; the own store adds a third receipt row but not a third store.
  EXPECT_EQ(data["store_count"], 2);
  EXPECT_EQ(data["next_action"], "Run workflow resume; do not rebuild supplier_selection_results.json.");
  // No empty id appears, so the own store was not asked for without an identity.
  EXPECT_EQ(r.f.runner->domainIds(), (std::vector<std::string>{"acme", "lumen"}));

  const ojson receipt = r.f.json("supplier_metrics_fetch_receipt.json");
  EXPECT_EQ(receipt["binding"]["workflow_run_id"], r.started->run.Plan.RunID);
  EXPECT_EQ(receipt["binding"]["bound_store_identity_ref"], "unavailable");
  ASSERT_EQ(receipt["requests"].size(), 3u);
  // Zero attempts and no response_file: the row fails before any call, though its request file is
  // still written.
  EXPECT_EQ(receipt["requests"][2], (ojson{{"role", "own_store"},
                                           {"object_key", "own_store:bound"},
                                           {"identity_mode", "current_bound_store"},
                                           {"status", "failed"},
                                           {"attempts", 0},
                                           {"request_file", r.f.file("mcp-requests/supplier-own-store.json")},
                                           {"error", "bound_store_identity_unavailable"}}));
  EXPECT_EQ(r.f.json("mcp-requests/supplier-own-store.json"), (ojson{{"statisticsType", "30d"}}));
  EXPECT_EQ(r.f.json("supplier_selection_results.json")["own_store"]["status"], "failed");

  r.f.runner->clear();
  auto again = r.f.run({"--output-dir", r.f.dir, "--selected-input", r.selection});
  ASSERT_FALSE(again.error) << again.error.Text();
  // Unlike a failed competitor, which a rerun asks for again, this failed own-store row does not
  // stop the published pair from being reused.
  EXPECT_EQ(metricsData(again)["recovered"], true);
  EXPECT_TRUE(r.f.runner->domainIds().empty());
}

TEST(SupplierMetricsFetchCommand, AHandoffOfEightStoresHasItsFirstFiveAnalysed) {
  competitoranalysis::test::HandoffRun delivered([](competitoranalysis::SupplierCandidateSelection& s) {
    s = competitoranalysis::test::storeSelection(8, s.run_id);
    // Ids run s1 to s8, single digits, so the sorted call list matches the selection order and
    // shows that the first five were taken.
    for (std::size_t i = 0; i < s.suppliers.size(); ++i) s.suppliers[i].domain_id = "s" + std::to_string(i + 1);
  });
  MetricsFixture f;
  auto run = f.run({"--output-dir", f.dir, "--selected-input", delivered.paths.Handoff});
  ASSERT_FALSE(run.error) << run.error.Text() << run.out;
  const ojson data = metricsData(run);
  // 8 selected = 5 analysed + 3 omitted; store_count follows the analysed ones.
  EXPECT_EQ(data["selected_count"], 8);
  EXPECT_EQ(data["analyzed_count"], 5);
  EXPECT_EQ(data["omitted_count"], 3);
  EXPECT_EQ(data["store_count"], 5);
  EXPECT_EQ(f.runner->domainIds(), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  const ojson receipt = f.json("supplier_metrics_fetch_receipt.json");
  EXPECT_EQ(receipt["requests"].size(), 5u);
  EXPECT_EQ(receipt["selected_input"], delivered.paths.Handoff);
  EXPECT_EQ(f.json("supplier_selection_results.json")["accepted_count"], 5);
}

}  // namespace
}  // namespace sellbox::app::competitor
