// Pins the collect command from flags to envelope: option refusals before any collection, how engine failures
// map to one structured error, what a product or store run publishes. FakeCollection swaps the engine's collect
// operation for the test's life, records the config it was given, and writes a one-product or one-store snapshot.
#include "app/competitor/collect/collect_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/competitor/collect/collect_options.hpp"
#include "app/competitor/collect/collect_run.hpp"
#include "app/competitor/shared/command_test_support.hpp"
#include "app/competitor/shared/native_error.hpp"
#include "app/competitor/collect/product_context.hpp"
#include "cobracmd/command.hpp"
#include "competitoranalysis/artifacts/snapshot.hpp"
#include "competitoranalysis/collect.hpp"
#include "competitoranalysis/monitor/monitor.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/workflow/state/workflow_state_fixture.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

// Named, so the helpers stay apart from other tests compiled with them.
namespace sellbox::app::competitor::collect_cmd_testing {
namespace {

namespace ca = competitoranalysis;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

using Ran = testsupport::CommandRun;

// Builds a new command per call, so flag values from one run do not leak into the next. Empty
// inputs are enough because the product test replaces the fetch that would receive them.
Ran run(const std::vector<std::string>& args) {
  auto cmd = newCompetitorAnalysisCollectCommandWithRuntime({});
  return testsupport::runCapturing(*cmd, args);
}


// Uses EXPECT rather than ASSERT, since ASSERT needs a function that returns void. A failed run is
// reported here, but the parse below still happens and would throw on empty output.
ojson dataOf(const Ran& ran) {
  EXPECT_FALSE(ran.error) << ran.error.Text();
  ojson envelope = ojson::parse(ran.out);
  EXPECT_TRUE(envelope["success"].get<bool>());
  // Agent mode lifts the data object's members into the envelope.
  if (envelope.contains("data")) return envelope["data"];
  // What is left after dropping the two envelope members is the data object itself, so callers
  // read both shapes alike.
  envelope.erase("success");
  envelope.erase("meta");
  return envelope;
}

// Replaces one operation for the life of the object.
template <class F>
struct Swap {
  // The old value is copied before the slot is overwritten, and the destructor puts it back even
  // when an ASSERT leaves the test early.
  Swap(F& slot, F fake) : slot_(slot), saved_(slot) { slot_ = std::move(fake); }
  ~Swap() { slot_ = saved_; }
  F& slot_;
  F saved_;
};

// A collection that records its configuration and, for `mode`, publishes a
// data file of one product (product mode) or one store.
struct FakeCollection {
  // The installed lambda holds `this`, so the object has to stay where it was built, uncopied,
  // until the slot is restored. `mode` is copied into the lambda because the parameter ends with
  // the constructor.
  explicit FakeCollection(std::string mode = "product")
      : swap(analysisCollectOp(),
             [this, mode](const ctx::Context&,
                          const ca::Config& config) -> std::expected<ca::CollectSummary, errors::Error> {
               // Counted before an outcome is chosen, so a test that expects no collection can
               // rely on the count being 0.
               ++calls;
               seen = config;
               if (fail) return std::unexpected(fail);
               return publish(mode, config);
             }) {}

  // Writes the data file with the engine's own serialiser and returns a summary pointing at it, so
  // the command's later reads work on a real file in the test's directory.
  ca::CollectSummary publish(const std::string& mode, const ca::Config& config) {
    ca::AnalysisResult result;
    result.Metadata.Mode = mode;
    // Fixed ids: the product context directory is derived from them, so the product test can work
    // out its path.
    result.Metadata.RunID = "run-1";
    result.Metadata.InputFingerprint = "fp-1";
    if (mode == "product") {
      ca::Product p;
      // The digits after the underscore are the product id the fetch expects, 1601234567, and the
      // store host gives the owner id acme.
      p.ProductURL = "https://www.veltrix.com/product-detail/led_1601234567.html";
      p.Title = "LED strip";
      p.StoreURL = "https://acme.en.veltrix.com/";
      result.Products.push_back(p);
    } else {
      ca::StoreBenchmark s;
      s.Candidate.StoreURL = "https://acme.en.veltrix.com/";
      result.Stores.push_back(s);
    }
    const fs::path snapshot = fs::path(config.OutputDir) / "snap";
    fs::create_directories(snapshot);
    ojson j;
    ca::to_json(j, result);
    const fs::path data = snapshot / "veltrix_competitor_analysis_data.json";
    std::ofstream(data) << j.dump();
    ca::CollectSummary summary;
    summary.Mode = mode;
    summary.DataPath = data.string();
    summary.SnapshotPath = snapshot.string();
    summary.RunID = "run-1";
    summary.ReportFragmentIndex = fragments;
    return summary;
  }

  Swap<AnalysisCollectFunc> swap;
  int calls = 0;
  ca::Config seen;
  errors::Error fail;
  std::vector<ca::ReportFragmentDescriptor> fragments;
};

// The cases pin both the reason and the exact message. Afterwards the engine has not been called
// and the output directory, shared by the whole loop, does not exist, so a refusal leaves nothing
// behind.
TEST(CompetitorCollectTest, OptionChecksRefuseBeforeAnyCollection) {
  strutil::ScopedTempDir dir("collect-options");
  const std::string profile = (dir.path() / "profile.json").string();
  // A real file, so the profile cases are refused for the mode and not for a missing path.
  strutil::WriteTestFile(profile, "{}");
  const std::string out = (dir.path() / "out").string();
  const std::string store = "https://acme.en.veltrix.com/";
  FakeCollection fake;
  struct Case {
    std::vector<std::string> args;
    std::string reason, message;
  } cases[] = {
      {{"--mode", "AUTO", "--keyword", "lamp"},
       "invalid_parameter_value",
       "--mode must be auto, product, store, or benchmark"},
      {{"--own-store-url", store},
       "invalid_parameter_value",
       "provide --keyword, --store-url, or --supplier-search-json for store competitor discovery"},
      {{"--mode", "product", "--keyword", "lamp", "--customer-profile-json", profile},
       "invalid_parameter_value",
       "product mode does not accept --customer-profile-json"},
      {{"--mode", "store", "--keyword", "lamp", "--customer-profile-json", profile},
       "invalid_parameter_value",
       "keyword discovery does not accept --customer-profile-json before canonical suppliers are locked"},
      {{"--mode", "product", "--product-search-json", "/nonexistent.json"},
       "invalid_parameter_value",
       "search JSON file does not exist: /nonexistent.json"},
      {{"--product-url", "https://x/1", "--timeout", "4m31s"},
       "invalid_parameter_value",
       "--timeout must not exceed 4m30s for collect"},
      {{"--product-url", "https://x/1", "--timeout", "0s"},
       "invalid_parameter_value",
       "--timeout must be greater than zero"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output-dir", out});
    const Ran ran = run(args);
    ASSERT_TRUE(ran.error) << c.message;
    EXPECT_EQ(errors::ReasonOf(ran.error), c.reason) << c.message;
    EXPECT_EQ(ran.error.Find()->Message, c.message);
  }
  EXPECT_EQ(fake.calls, 0);
  EXPECT_FALSE(fs::exists(out));
}

// The arguments followed by `count` numbered store URLs.
std::vector<std::string> withStoreURLs(std::vector<std::string> args, int count) {
  for (int i = 0; i < count; ++i)
    args.insert(args.end(), {"--store-url", "https://s" + std::to_string(i) + ".en.veltrix.com/"});
  return args;
}

TEST(CompetitorCollectTest, StoreURLCountsAndRepeatableFlags) {
  strutil::ScopedTempDir dir("collect-counts");
  FakeCollection fake("store");
  // Seven URLs without explicit counts run with both counts at 5, yet the seven URLs all reach the
  // engine.
  ASSERT_FALSE(run(withStoreURLs({"--output-dir", dir.str(), "--worker-cdp-url", "http://127.0.0.1:9301,x"}, 7)).error);
  EXPECT_EQ(fake.seen.BenchmarkCount, 5);
  EXPECT_EQ(fake.seen.RequiredCount, 5);
  EXPECT_EQ(fake.seen.StoreURLs.size(), 7u);
  // The comma stays inside the one value: the flag is repeated to give more endpoints, not split.
  EXPECT_EQ(fake.seen.WorkerCDPURLs, (std::vector<std::string>{"http://127.0.0.1:9301,x"}));
  EXPECT_EQ(fake.seen.Timeout, 4min);

  // Explicit counts stay as given; the engine reads 0 as the benchmark count.
  ASSERT_FALSE(run(withStoreURLs({"--output-dir", dir.str(), "--benchmark-count", "3"}, 3)).error);
  EXPECT_EQ(fake.seen.BenchmarkCount, 3);
  EXPECT_EQ(fake.seen.RequiredCount, 0);
}

// Calls the mapping directly, with no command around it. The cases cover a typed timeout record, a
// deadline condition under a wrapper, and plain messages recognised by their text.
TEST(CompetitorCollectTest, EngineFailuresMapToOneStructuredError) {
  // The phase, the pending domain and the retry flag set here come back in the hint that is
  // checked at the end.
  ca::CollectionTimeoutError record{"collection", "90s", 1, 3, {"a.en.veltrix.com"}, "snap", "data", "", false};
  // The text cases pin two details: a message naming both a missing Chrome and a dead CDP endpoint
  // maps to chrome_not_found, and matching is case sensitive, since "no supplier matched" gives
  // no_data and "No supplier matched" does not.
  struct Case {
    errors::Error err;
    std::string reason;
    int code;
    std::string messagePart;
  } cases[] = {
      {errors::Typed("competitor analysis collection timed out", record, errors::New("deadline")), "timeout", 10,
       "must not be retried automatically"},
      {errors::Wrapf("open tab",
                     errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded)),
       "timeout", 10, "do not retry automatically"},
      {errors::New("Chrome executable not found; CDP endpoint down"), "chrome_not_found", 50, "collection failed"},
      {errors::New("connect CDP: refused"), "cdp_not_reachable", 50, "collection failed"},
      {errors::New("no supplier matched"), "no_data", 30, "collection failed"},
      {errors::New("No supplier matched"), "collection_failed", 70, "collection failed"},
  };
  for (const Case& c : cases) {
    const errors::Error mapped = analysisNativeError(c.err);
    EXPECT_EQ(errors::ReasonOf(mapped), c.reason) << c.err.Text();
    EXPECT_EQ(errors::ExitCode(mapped), c.code) << c.err.Text();
    EXPECT_NE(mapped.Find()->Message.find(c.messagePart), std::string::npos) << mapped.Find()->Message;
  }
  // A folder of the caller's that cannot be used is left for the frame to
  // name as a local fault; another failed call stays the collection's.
  const errors::Error local = errors::Wrapf("write report fragments", errors::FromErrno("mkdir", "/o/x", ENOTDIR));
  EXPECT_TRUE(analysisNativeError(local).SameValue(local));
  const errors::Error io = errors::Wrapf("write report fragments", errors::FromErrno("write", "/o/x", EIO));
  EXPECT_EQ(errors::ReasonOf(analysisNativeError(io)), "collection_failed");
  const errors::Error timeout = analysisNativeError(cases[0].err);
  const ojson hint = ojson::parse(timeout.Find()->Hint);
  EXPECT_EQ(hint["timeout_phase"], "collection");
  EXPECT_EQ(hint["pending_domains"], ojson::array({"a.en.veltrix.com"}));
  EXPECT_EQ(hint["retry_allowed"], false);
}

// The budget is extra time for one product's metrics. At 4m it is 30s, which together makes 4m30s;
// at 270s nothing is left, and two product URLs give none even at 2m.
TEST(CompetitorCollectTest, EnrichmentBudgetAndBoundedWarning) {
  struct Case {
    std::vector<std::string> productURLs;
    std::chrono::nanoseconds timeout, budget;
  } cases[] = {
      {{"https://x/1"}, 4min, 30s},
      {{"https://x/1"}, 2min, 30s},
      {{"https://x/1"}, 200s, 45s},
      {{"https://x/1"}, 270s, 0s},
      {{"https://x/1", "https://x/2"}, 2min, 0s},
  };
  for (const Case& c : cases) {
    AnalysisCollectOptions o = defaultCompetitorAnalysisCollectOptions();
    o.ProductURLs = c.productURLs;
    o.Timeout = c.timeout;
    EXPECT_EQ(analysisEnrichmentBudget(o), c.budget) << c.timeout.count();
  }
  // One product URL is not enough: naming an own store as well takes the budget away at the
  // default timeout.
  AnalysisCollectOptions store = defaultCompetitorAnalysisCollectOptions();
  store.ProductURLs = {"https://x/1"};
  store.OwnStoreURL = "https://acme.en.veltrix.com/";
  EXPECT_EQ(analysisEnrichmentBudget(store), 0s);

  // Two characters per round make 400 characters but 800 bytes, as 错 takes three bytes in UTF-8.
  // The cut at 300 characters keeps 150 pairs, or 600 bytes, so a limit counted in bytes would
  // fail here.
  std::string long400;
  for (int i = 0; i < 200; ++i) long400 += "错e";
  const std::string cut = boundedCompetitorAnalysisWarning("  " + long400 + " ", 300);
  EXPECT_EQ(cut, strutil::RunePrefix(long400, 300) + "…");
  EXPECT_EQ(boundedCompetitorAnalysisWarning(" short ", 300), "short");
  // A limit of zero gives an empty string, without the ellipsis.
  EXPECT_EQ(boundedCompetitorAnalysisWarning("x", 0), "");
}

// Runs the command on both sides of the point where the enrichment budget vanishes. At 4m30s the
// fetch is not called; at 4m it is called once and fails. Both runs still succeed and publish a
// context with failed metrics, so a metric failure shows up as a warning, not as an error.
TEST(CompetitorCollectTest, ProductRunPublishesItsContextAndShopStatus) {
  strutil::ScopedTempDir dir("collect-product");
  FakeCollection fake;
  int fetches = 0;
  Swap<AnalysisExactProductFetchFunc> fetch(
      analysisExactProductFetchOp(),
      [&](const ctx::Context&, const WorkflowGroupInputs&,
          const ca::MonitorTarget& target) -> std::expected<nlohmann::json, errors::Error> {
        ++fetches;
        EXPECT_EQ(target.Type, "product");
        EXPECT_EQ(target.ProductID, "1601234567");
        EXPECT_EQ(target.OwnerDomainID, "acme");
        // Longer than the warning limit, so the expected text is cut to 300 characters plus the
        // ellipsis.
        return std::unexpected(errors::New(std::string(400, 'x')));
      });
  struct Case {
    std::string timeout;
    std::string warning;
    int fetches;
  } cases[] = {
      {"4m30s", "exact_product_metrics_skipped: collect_total_budget_reserved_for_finalization", 0},
      {"4m", "exact_product_metrics_failed: " + std::string(300, 'x') + "…", 1},
  };
  for (const Case& c : cases) {
    fetches = 0;
    const ojson data = dataOf(run({"--product-url", "https://www.veltrix.com/product-detail/led_1601234567.html",
                                   "--output-dir", dir.str(), "--timeout", c.timeout}));
    EXPECT_EQ(fetches, c.fetches);
    const ojson& context = data["product_context"];
    EXPECT_EQ(context["coverage"]["product_metrics"], "failed");
    EXPECT_EQ(context["warnings"].back(), c.warning);
    const std::string path = data["product_context_path"];
    EXPECT_EQ(data["data_paths"]["product_context"], path);
    // The length is given because the text holds NUL separators at which a plain C string would
    // end: 29 characters, a NUL, 5, a NUL and 4 make 40. The first 24 hex digits of the hash name
    // the directory.
    const std::string digestDir =
        strutil::SHA256Hex(std::string("competitor_product_context/v1\0run-1\0fp-1", 40)).substr(0, 24);
    EXPECT_EQ(path, (dir.path() / ".competitor-product-context" / digestDir / "product_context.json").string());
    const std::string bytes = strutil::ReadTestFile(path);
    EXPECT_EQ(data["product_context_sha256"], strutil::SHA256Hex(bytes));
    const std::string shop = data["data_paths"]["shop_product_status"];
    EXPECT_EQ(shop, (dir.path() / "shop_product_requests.json").string());
    EXPECT_TRUE(fs::is_regular_file(shop));
  }
}

// One store instead of one product: the product context keys and the shop status are left out
// altogether rather than being present and empty.
TEST(CompetitorCollectTest, StoreRunNamesNoUnwrittenFiles) {
  strutil::ScopedTempDir dir("collect-store");
  FakeCollection fake("store");
  const ojson data = dataOf(run({"--store-url", "https://acme.en.veltrix.com/", "--output-dir", dir.str()}));
  for (const char* key : {"product_context", "product_context_path", "product_context_sha256", "analysis_entry"}) {
    EXPECT_FALSE(data.contains(key)) << key;
  }
  EXPECT_FALSE(data["data_paths"].contains("shop_product_status"));
  EXPECT_FALSE(fs::exists(dir.path() / "shop_product_requests.json"));
  // The CSV path sits in the snapshot directory, while the manifest path depends on the output
  // directory.
  EXPECT_EQ(data["data_paths"]["product_csv"], (dir.path() / "snap" / "veltrix_product_details.csv").string());
  EXPECT_EQ(data["data_paths"]["current_manifest"], ca::CurrentArtifactManifestPath(dir.str()));
}

// With the homepage focus and --output, agent mode stdout carries a short projection that names
// the receipt, and the receipt file keeps the full payload. Of the two fragments offered, the
// homepage one is listed.
TEST(CompetitorCollectTest, HomepageFocusProjectsStdoutAndKeepsTheFullReceipt) {
  strutil::ScopedTempDir dir("collect-homepage");
  FakeCollection fake("store");
  fake.fragments = {{"homepage-acme", "/r/homepage-acme.md", {}, 1, ""}, {"products", "/r/p.md", {}, 1, ""}};
  const std::string receipt = (dir.path() / "receipt.json").string();
  const std::vector<std::string> base = {"--store-url",      "https://acme.en.veltrix.com/",
                                         "--analysis-focus", "homepage",
                                         "--output-dir",     dir.str(),
                                         "--output",         receipt};
  const ojson projected = dataOf(run(base));
  EXPECT_EQ(projected["analysis_entry"]["files"], ojson::array({"/r/homepage-acme.md"}));
  EXPECT_EQ(projected["receipt_path"], receipt);
  EXPECT_FALSE(projected.contains("data_paths"));
  std::ifstream in(receipt);
  // The saved receipt keeps its `data` member, unlike the agent mode stdout that dataOf unpacks,
  // so it is read directly.
  const ojson full = ojson::parse(in)["data"];
  EXPECT_TRUE(full.contains("data_paths"));
  EXPECT_TRUE(full["analysis_entry"]["instruction"].get<std::string>().starts_with("装修分析只读取"));

  // Outside agent mode the full payload is printed as usual.
  const strutil::ScopedEnv agentOff("SELLBOX_AGENT_MODE", "0");
  const Ran plain = run(base);
  ASSERT_FALSE(plain.error) << plain.error.Text();
  // The text is searched as it stands; receipt_path belongs to the projection and must not show up
  // in the full payload.
  EXPECT_EQ(plain.out.find("receipt_path"), std::string::npos);
}

// No collection has run in this directory, so the lookup fails, and the hint has to name the
// manifest path.
TEST(CompetitorCollectTest, OfflineSnapshotLookupNamesTheMissingManifest) {
  strutil::ScopedTempDir dir("collect-current");
  auto got = currentCompetitorAnalysisCollection(ctx::Context::Background(), dir.str());
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::ReasonOf(got.error()), "artifact_not_found");
  EXPECT_NE(got.error().Find()->Hint.find(ca::CurrentArtifactManifestPath(dir.str())), std::string::npos);
}

// The binding cases follow the order of the checks. Flags checked earlier are set to match the
// plan, so that the intended check is the first to fail; those checked later may still be wrong.
// The plan here has mode benchmark, count 3 and stem led-strip-lights.
TEST(CompetitorCollectTest, WorkflowRunBindsTheFlagsToItsPlan) {
  ca::test::RunFixture runDir(ca::test::dataSummaryPlan());
  const std::string out = runDir.out();
  const std::string suppliers = out + "/supplier_selection_results.json";
  strutil::WriteTestFile(suppliers, "{}");
  // Sits beside the canonical file with the same content, so the refusal has to rest on its path.
  const std::string other = out + "/my_suppliers.json";
  strutil::WriteTestFile(other, "{}");
  FakeCollection fake("store");
  // The store URL case has an empty detail: option validation stops it before the binding is
  // looked at, so its message and hint are not compared.
  struct Case {
    std::vector<std::string> args;
    std::string reason, detail;
  } cases[] = {
      {{"--mode", "store", "--supplier-search-json", suppliers, "--customer-profile-json", suppliers},
       "invalid_data",
       "--mode must equal the current Workflow plan"},
      {{"--mode", "benchmark", "--supplier-search-json", suppliers, "--benchmark-count", "2", "--required-count", "2",
        "--customer-profile-json", suppliers},
       "invalid_data",
       "--benchmark-count and --required-count must equal the current frozen Workflow analysis count"},
      {{"--mode", "benchmark", "--supplier-search-json", suppliers, "--customer-profile-json", suppliers,
        "--benchmark-count", "3", "--required-count", "3", "--report-title", "other"},
       "invalid_data",
       "--report-title must equal the current Workflow report_stem"},
      {{"--mode", "benchmark", "--store-url", "https://acme.en.veltrix.com/", "--benchmark-count", "3"},
       "missing_required_parameter",
       ""},
      {{"--mode", "benchmark", "--keyword", "lamp", "--benchmark-count", "3", "--required-count", "3",
        "--report-title", "led-strip-lights"},
       "invalid_data",
       "Workflow collect must not accept --keyword; execute the returned discover-keyword-suppliers action first"},
      {{"--mode", "benchmark", "--supplier-search-json", other, "--customer-profile-json", suppliers,
        "--benchmark-count", "3", "--required-count", "3", "--report-title", "led-strip-lights"},
       "invalid_data",
       "--supplier-search-json must use the current Workflow artifact " + suppliers},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output-dir", out});
    const Ran ran = run(args);
    ASSERT_TRUE(ran.error) << c.detail;
    EXPECT_EQ(errors::ReasonOf(ran.error), c.reason) << ran.error.Text();
    if (!c.detail.empty()) {
      // Binding failures share one message; the hint says which flag is wrong.
      EXPECT_EQ(ran.error.Find()->Message, "bind collect inputs to the current Workflow");
      EXPECT_EQ(ran.error.Find()->Hint, c.detail);
    }
  }
  EXPECT_EQ(fake.calls, 0);
}

}  // namespace
}  // namespace sellbox::app::competitor::collect_cmd_testing
