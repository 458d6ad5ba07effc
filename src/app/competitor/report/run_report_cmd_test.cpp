/*
 * Runs the run-report command in process and checks either the error it returns or the payload it
 * prints. The fixture starts a full-plan run, publishes a two-store snapshot and writes the
 * authored Markdown and the shop-product manifest that match it. Each test then changes one part
 * of that valid state, through extra flags, rewritten files or a newly published snapshot. Where
 * rendering matters, a FakeReportEngine is created before the command runs, and its counter shows
 * whether control reached the renderer. The refresh test also swaps the process-wide collect
 * operation, which has to be restored before the next command.
 */
#include "app/competitor/report/run_report_cmd.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/report/delivery_checks.hpp"
#include "app/competitor/report/report_test_support.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/workflow/report/workflow_report_test_support.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "errors/display.hpp"

namespace sellbox::app::competitor {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using nlohmann::json;

// Holds one outcome: `data` stays null when `error` is set, so check the error before reading it.
struct ReportRan {
  errors::Error error;
  json data;
};

// Each call builds a new command, so flag values parsed by one run cannot carry over into the
// next.
ReportRan runReport(const std::vector<std::string>& args) {
  auto cmd = newCompetitorAnalysisRunReportCommand();
  const testsupport::CommandRun result = testsupport::runCapturing(*cmd, args);
  // Parsing runs with exceptions off: output that is not JSON gives a discarded value, which fails
  // a later is_object() check instead of throwing here.
  ReportRan ran{result.error, json()};
  // Outside the root command the payload is printed bare.
  if (!result.error) ran.data = json::parse(result.out, nullptr, false);
  return ran;
}

using testsupport::FakeReportEngine;

// A full-report benchmark run of two Veltrix stores whose collect snapshot
// is published, with its authored Markdown and shop-product manifest.
class RunReportTest : public ca::wrtest::RunFixture {
 protected:
  // The run is initialised before the snapshot and the Markdown go into run_. The manifest is kept
  // under base_ and reaches the command only through its flag.
  void SetUp() override {
    ca::wrtest::RunFixture::SetUp();
    init(ca::wrtest::fullPlan());
    publishStores(2);
    ca::wrtest::write(markdown(), "# 蓝牙耳机 Top2 竞品分析\n\n## 结论\n\n正文\n");
    // The labels must name the same stores that publishStores(2) creates, because a collected
    // store without a manifest entry is refused.
    ca::wrtest::write(manifest(), json{{"requests", json::array({competitor("a1"), competitor("a2")})}}.dump());
  }

  // The domain has to equal the host publishStores builds: label "a1" gives a1.en.veltrix.com, the
  // first store.
  static json competitor(const std::string& label) {
    return {{"role", "competitor"}, {"domain", label + ".en.veltrix.com"}, {"status", "success_empty"}};
  }
  // `obtained`: each store's pages were collected; without it nothing of
  // any store was (no pages, products or metrics).
  void publishStores(int n, bool obtained = true) {
    ca::AnalysisResult r;
    r.Metadata.Mode = "benchmark";
    r.Metadata.CreatedAt = "2026-12-17T00:00:00Z";
    r.Coverage.Status = "complete";
    // Coverage reads complete for n stores whatever `obtained` says. The flag changes only each
    // store's own status, so a test using false relies on the command looking at the stores and
    // not at coverage.
    r.Coverage.Required = r.Coverage.Attempted = r.Coverage.Complete = n;
    ca::ReportFacts facts;
    facts.SchemaVersion = std::string(ca::kReportFactsSchema);
    // Counting starts at 1 so that the domains come out as a1, a2 and so on, as the manifest
    // labels expect.
    for (int i = 1; i <= n; ++i) {
      const std::string domain = "a" + std::to_string(i) + ".en.veltrix.com";
      ca::StoreBenchmark store;
      store.Candidate.StoreURL = "https://" + domain + "/";
      store.Candidate.SupplierName = "Store " + std::to_string(i);
      store.Status.Status = obtained ? "ok" : "failed";
      r.Stores.push_back(store);
      facts.Stores.push_back(ca::wrtest::store("Store " + std::to_string(i), domain));
    }
    // The facts must be attached before the next statement moves `r` into the writer.
    r.ReportFacts = ca::reportFactsValue(facts);
    auto published = ca::WriteArtifactsContext(ctx::Context(), run_.string(), std::move(r), {});
    // A fatal assertion in a helper leaves only the helper: the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(published) << published.error().Text();
  }
  fs::path markdown() const { return run_ / "bluetooth_report.md"; }
  fs::path manifest() const { return base_ / "shop_product_status.json"; }
  // The flags `finish` passes, then `extra`.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    // The Markdown and HTML paths share the stem given as --report-title. Changing one of the
    // three alone creates a path mismatch.
    std::vector<std::string> out{"--timeout",
                                 "4m30s",
                                 "--format",
                                 "json",
                                 "--output-dir",
                                 run_.string(),
                                 "--required-count",
                                 "2",
                                 "--report-title",
                                 "bluetooth_report",
                                 "--report-md",
                                 markdown().string(),
                                 "--html-output",
                                 (run_ / "bluetooth_report.html").string(),
                                 "--shop-product-status-json",
                                 manifest().string()};
    // Extras go last because a repeated flag takes its later value: args({"--required-count",
    // "3"}) passes 2 and then 3, and the command reports 3.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

TEST_F(RunReportTest, RefusalsBeforeAnythingIsRendered) {
  // Created before the first case, so the zero render count checked at the end covers the whole
  // table and the pending Markdown as well.
  FakeReportEngine engine;
  // Names a1 but not a2, so one of the two published stores has no evidence.
  ca::wrtest::write(base_ / "bad_status.json", json{{"requests", json::array({competitor("a1")})}}.dump());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
    const char* message;  // a prefix
  };
  // Apart from the first, the cases start from valid flags and spoil one of them. Counts 6 and 3
  // share a reason, so the message tells them apart: 6 exceeds the limit of five, while 3 is
  // within it but differs from the two stores collected. The path messages stop at the opening
  // quote because a temporary path follows.
  const Case cases[] = {
      {"no workflow here",
       {"--output-dir", base_.string(), "--required-count", "2"},
       "workflow_required",
       "run-report is internal to a full_report Workflow"},
      {"markdown elsewhere", args({"--report-md", (base_ / "other.md").string()}), "report_path_mismatch",
       "report Markdown must use the exact collect-bound path \""},
      {"html elsewhere", args({"--html-output", (base_ / "other.html").string()}), "report_path_mismatch",
       "report HTML must use the exact collect-bound path \""},
      {"offline without a count", args({"--required-count", "0"}), "missing_required_parameter",
       "offline run-report requires --required-count between 1 and 20"},
      {"more than five stores asked", args({"--required-count", "6"}), "scope_mismatch",
       "one competitor report can include at most 5 Veltrix competitor stores"},
      {"another count", args({"--required-count", "3"}), "scope_mismatch",
       "--required-count 3 does not match the current collection scope 2"},
      {"no shop-product manifest", args({"--shop-product-status-json", " "}), "missing_required_parameter",
       "--shop-product-status-json is required for the collected Veltrix store objects"},
      {"manifest misses a store", args({"--shop-product-status-json", (base_ / "bad_status.json").string()}),
       "invalid_data", "shop_product evidence is invalid"},
  };
  for (const Case& c : cases) {
    const ReportRan ran = runReport(c.args);
    ASSERT_TRUE(ran.error) << c.name;
    EXPECT_EQ(errors::ReasonOf(ran.error), c.reason) << c.name << ": " << ran.error.Text();
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected prefix.
    EXPECT_EQ(ran.error.Find()->Message.rfind(c.message, 0), 0u) << c.name << ": " << ran.error.Find()->Message;
  }
  // Run again for its hint, which must give the expected shape first and then the context naming
  // the store that has no status.
  const ReportRan invalid = runReport(args({"--shop-product-status-json", (base_ / "bad_status.json").string()}));
  const std::string hint = invalid.error.Find()->Hint;
  EXPECT_EQ(hint.rfind("Expected {\"requests\":[{\"role\":\"competitor|own_store\",", 0), 0u) << hint;
  EXPECT_NE(hint.find(". context={\"actual_domains\":"), std::string::npos) << hint;
  EXPECT_NE(hint.find("missing shop_product status for competitor a2.en.veltrix.com"), std::string::npos) << hint;

  // The pending marker keeps the Markdown as it is.
  ca::wrtest::write(markdown(), "# 蓝牙耳机 Top2\n<!-- competitor-analysis-authored-content: pending -->\n");
  const ReportRan pending = runReport(args());
  EXPECT_EQ(errors::ReasonOf(pending.error), "report_markdown_missing");
  // Comparing the whole text catches even a small normalising edit made before the refusal.
  EXPECT_EQ(ca::wrtest::read(markdown()), "# 蓝牙耳机 Top2\n<!-- competitor-analysis-authored-content: pending -->\n");
  EXPECT_EQ(engine.renders, 0);
  EXPECT_FALSE(fs::exists(run_ / "bluetooth_report.html"));
  EXPECT_FALSE(fs::exists(run_ / "bluetooth_report.xlsx"));
}

// The directory does hold a workflow, but of another plan, and the answer is the same reason as
// for no workflow. Removing run_ also drops the Markdown and snapshot from SetUp, so the expected
// reason depends on the plan being judged before them.
TEST_F(RunReportTest, AnOtherLevelRunIsNotAFullReport) {
  fs::remove_all(run_);
  init(ca::test::dataSummaryPlan());
  const ReportRan ran = runReport(args());
  EXPECT_EQ(errors::ReasonOf(ran.error), "workflow_required") << ran.error.Text();
}

TEST_F(RunReportTest, DeliversMarkdownHTMLAndWorkbookWithTheirWarnings) {
  FakeReportEngine engine;
  // Without a title a different HTML path is aligned, not refused; offline,
  // a collection flag is named and ignored.
  std::vector<std::string> a = args({"--keyword", "耳机"});
  // The flag and its value are erased together, since a value left behind would be read as a
  // separate argument. args() includes the flag, so the iterator is valid.
  const auto title = std::find(a.begin(), a.end(), "--report-title");
  a.erase(title, title + 2);
  a.insert(a.end(), {"--html-output", (base_ / "elsewhere.html").string()});
  const ReportRan ran = runReport(a);
  ASSERT_FALSE(ran.error) << ran.error.Text();
  ASSERT_TRUE(ran.data.is_object()) << ran.data.dump();
  const json& d = ran.data;
  const std::string html = (run_ / "bluetooth_report.html").string();
  EXPECT_EQ(d.value("status", ""), "success");
  // The defaults passed to value() are the opposite of what is expected, so a missing key fails
  // the check instead of passing by accident.
  EXPECT_EQ(d.value("reused_data", false), true);
  EXPECT_EQ(d.value("refreshed", true), false);
  EXPECT_EQ(d.value("retry_allowed", true), false);
  EXPECT_EQ(d.value("coverage_status", ""), "complete");
  ASSERT_TRUE(d["compatibility_warnings"].is_array()) << d.dump();
  const json& compat = d["compatibility_warnings"];
  // The first two warnings are checked by position, alignment before the ignored flag. The table
  // synchronisation warning may stand anywhere.
  EXPECT_EQ(compat[0], "html_output_aligned_to_report_markdown:" + html);
  EXPECT_NE(compat[1].get<std::string>().find("--keyword"), std::string::npos) << compat.dump();
  EXPECT_NE(std::find(compat.begin(), compat.end(), "canonical_table_key_metrics_synchronized"), compat.end());
  // A short report does not validate: rendered anyway, as a fallback.
  EXPECT_EQ(d.value("quality_status", ""), "fallback");
  EXPECT_EQ(d.value("quality_fallback", false), true);
  // The count of remaining findings has to be the last quality warning, after any that earlier
  // steps added.
  const std::string last = d["quality_warnings"].back();
  EXPECT_NE(last.find("advisory product report quality finding(s) remain in the rendered report"), std::string::npos);
  EXPECT_EQ(d["data_paths"].value("report_md", ""), markdown().string());
  EXPECT_EQ(d["data_paths"].value("report_html", ""), html);
  EXPECT_EQ(d["data_paths"].value("report_xlsx", ""), (run_ / "bluetooth_report.xlsx").string());
  EXPECT_EQ(d["data_urls"].value("report_html", "").rfind("file:///", 0), 0u);
  EXPECT_EQ(d["shop_product_evidence"].value("request_count", 0), 2);
  EXPECT_TRUE(d["collect"].is_object());
  EXPECT_EQ(engine.renders, 1);
  EXPECT_EQ(ca::wrtest::read(html), "<html>rendered</html>");
  // An xlsx file is a ZIP archive, and those begin with "PK", so this shows a real workbook
  // container was written without opening it.
  EXPECT_EQ(ca::wrtest::read(run_ / "bluetooth_report.xlsx").substr(0, 2), "PK");

  // The strict gate refuses the same report before rendering again.
  fs::remove(html);
  // With the first run's HTML removed, its absence afterwards proves that the strict run wrote
  // none. The render count staying at 1 shows that the engine was not reached either.
  const ReportRan strict = runReport(args({"--strict-report-quality"}));
  ASSERT_TRUE(strict.error);
  EXPECT_EQ(errors::ReasonOf(strict.error), "report_markdown_invalid");
  // The hint is itself a JSON document holding the validation result, so it is parsed instead of
  // searched as text.
  EXPECT_EQ(json::parse(strict.error.Find()->Hint, nullptr, false).value("ok", true), false);
  EXPECT_EQ(engine.renders, 1);
  EXPECT_FALSE(fs::exists(html));
}

TEST_F(RunReportTest, AReportOfNothingObtainedIsNoDelivery) {
  FakeReportEngine engine;
  // Publishes again over the collected snapshot from SetUp, with the same two domains, so the
  // manifest still matches and the refusal can come only from the failed stores.
  publishStores(2, /*obtained=*/false);
  const ReportRan ran = runReport(args());
  ASSERT_TRUE(ran.error);
  const errors::Structured* s = ran.error.Find();
  ASSERT_NE(s, nullptr) << ran.error.Text();
  // The reason is the general one for a command that reports failure; the subreason is what
  // identifies the missing store data.
  EXPECT_EQ(s->Reason, "command_reported_failure");
  EXPECT_EQ(s->Subreason, "no_store_data_obtained");
  EXPECT_NE(s->Message.find("0 of 2 made, 2 failed"), std::string::npos) << s->Message;
  // The delivery warnings say why every metrics cell is empty.
  ASSERT_TRUE(s->Details);
  const json details = json::parse(s->Details->dump());
  // Searching the dumped array finds the warning at whatever position it has.
  const std::string warnings = details["quality_warnings"].dump();
  EXPECT_NE(warnings.find(std::string(kBusinessMetricsUnavailableWarning)), std::string::npos) << warnings;
}

TEST_F(RunReportTest, RefreshRunsOneCollectionAndBindsItsSnapshot) {
  FakeReportEngine engine;
  // Minimal inputs suffice, because the replaced collection ignores the configuration it is given.
  ca::wrtest::write(base_ / "suppliers.json", "{\"suppliers\":[]}");
  ca::wrtest::write(base_ / "profiles.json", "{}");
  const std::vector<std::string> refresh =
      args({"--refresh", "--mode", "benchmark", "--benchmark-count", "2", "--supplier-search-json",
            (base_ / "suppliers.json").string(), "--customer-profile-json", (base_ / "profiles.json").string()});
  struct Case {
    const char* name;
    std::string runID;  // of the summary the fake collection returns; "" keeps the snapshot's
    bool ok;
  };
  const Case cases[] = {{"summary of another run", "run_other", false}, {"summary of its snapshot", "", true}};
  for (const Case& c : cases) {
    int collections = 0;
    // The lambda captures `collections` and `c` by reference, so it must not outlive this
    // iteration. The saved operation is put back straight after the run and before the assertions,
    // since a fatal one would leave the test with the lambda still installed.
    const AnalysisCollectFunc saved = analysisCollectOp();
    analysisCollectOp() = [&](const ctx::Context& context,
                                        const ca::Config&) -> std::expected<ca::CollectSummary, errors::Error> {
      ++collections;
      // The fake returns the summary of the snapshot already on disk. In the failing case only
      // RunID is altered, so that field alone causes the refusal.
      auto current = currentCompetitorAnalysisCollection(context, run_.string());
      if (current && !c.runID.empty()) current->RunID = c.runID;
      return current;
    };
    const ReportRan ran = runReport(refresh);
    analysisCollectOp() = saved;
    // Holds for both cases: a mismatched summary is reported and does not start a second
    // collection.
    EXPECT_EQ(collections, 1) << c.name;
    if (!c.ok) {
      ASSERT_TRUE(ran.error) << c.name;
      EXPECT_EQ(errors::ReasonOf(ran.error), "collection_failed") << c.name;
      EXPECT_EQ(ran.error.Find()->Hint, "collected artifact summary does not match its immutable snapshot");
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so Find() is not dereferenced
    // on success.
    ASSERT_FALSE(ran.error) << c.name << ": " << ran.error.Text() << " / " << ran.error.Find()->Message;
    EXPECT_EQ(ran.data.value("reused_data", true), false);
    EXPECT_EQ(ran.data.value("refreshed", false), true);
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
