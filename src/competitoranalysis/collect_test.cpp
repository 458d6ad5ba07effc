/*
 * Runs the collector against a browser pool that never opens a browser. FakePool hands out
 * FakeSession tabs with canned replies, and Harness plugs that pool and a recording artifact
 * writer into a Collector, so a test can read both the returned summary and the result as it
 * reached the writer. Tabs count themselves in and out on the pool's shared counter, which must be
 * back at zero after a run. Two tests set their own pool factory to fail at startup, and the rest
 * call the configuration, validation and coverage functions directly.
 */
#include "competitoranalysis/collect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "competitoranalysis/devtools/connection.hpp"
#include "competitoranalysis/pages/scripts.hpp"
#include "competitoranalysis/runs.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A tab whose pages are canned: store product lists for any store, except
// that a store whose address holds "slow" never finishes loading.
class FakeSession : public BrowserSession {
 public:
  // The counter belongs to the pool and is held by raw pointer, so a tab must not outlive the pool
  // that made it.
  explicit FakeSession(std::atomic<int>* open) : open_(open) { ++*open_; }
  ~FakeSession() override { Close(); }
  void Close() override {
    // exchange lets only the first Close count down; the destructor calls Close again, and without
    // the flag a tab closed by hand would be subtracted twice.
    if (!closed_.exchange(true)) --*open_;
  }
  // Scripts are recognised by comparing their whole text with the script builders. Anything else
  // gets the JSON text "true", so page checks that wait for a condition succeed at once.
  std::expected<std::string, errors::Error> Evaluate(const ctx::Context&, const std::string& expression, EvalTarget,
                                                     std::chrono::nanoseconds) override {
    if (expression == storeProductsScript()) {
      // The first row carries page metadata and is not a product. Three products follow, one more
      // than the two per store that benchmarkConfig asks for.
      json rows = json::array({{{"page_metadata", true}, {"page_title", "Products"}, {"page_raw_body", "list"}}});
      for (int i = 1; i <= 3; ++i) {
        rows.push_back({{"url", url_ + "product/" + std::to_string(i) + ".html"},
                        {"title", "Solar Garden Lamp Model " + std::to_string(i)},
                        {"price", "US$2.00"},
                        {"raw", "Solar Garden Lamp\nMOQ: 10 pieces"}});
      }
      return rows.dump();
    }
    if (expression == productDetailScript()) {
      return json{{"url", url_}, {"title", "Solar Garden Lamp"}, {"price", "US$2.00"}, {"body_text", "CE"}}.dump();
    }
    return std::string("true");
  }
  std::expected<void, errors::Error> Navigate(const ctx::Context& context, const std::string& url) override {
    url_ = url.substr(0, url.find('/', 8) + 1);
    // Holds the worker until the context is stopped, then reports a deadline whatever the reason
    // for the stop. A context that is never stopped would hang here.
    if (url.find("slow") != std::string::npos) {
      while (!context.StopToken().stop_requested()) std::this_thread::sleep_for(5ms);
      return std::unexpected(errors::Wrapf("navigate " + url, devtools::DeadlineExceeded()));
    }
    std::this_thread::sleep_for(20ms);
    return {};
  }
  std::expected<void, errors::Error> Scroll(const ctx::Context&, int, bool) override { return {}; }

 private:
  std::atomic<int>* open_;
  std::atomic<bool> closed_{false};
  std::string url_;
};

class FakePool : public BrowserPool {
 public:
  std::atomic<int> open{0};
  // Guards workerSlots, since workers may ask for their tabs from several threads at once.
  std::mutex mu;
  std::set<int> workerSlots;
  bool closed = false;
  bool refuseSlot1 = true;
  void Close() override { closed = true; }
  std::expected<std::unique_ptr<BrowserSession>, errors::Error> Coordinator(const ctx::Context&) override {
    return std::make_unique<FakeSession>(&open);
  }
  std::string CoordinatorURL() const override { return "http://127.0.0.1:9222"; }
  std::expected<std::unique_ptr<BrowserSession>, errors::Error> Worker(const ctx::Context&, int slot) override {
    std::lock_guard lock(mu);
    // The slot is recorded before the refusal below, so a refused slot still shows that its worker
    // was started.
    workerSlots.insert(slot);
    if (slot == 1 && refuseSlot1) return std::unexpected(errors::New("tab refused"));
    return std::make_unique<FakeSession>(&open);
  }
  std::vector<std::string> WorkerURLs() const override { return {}; }
};

// The mode is set outright and the benchmark count equals the number of stores given, so a test
// changes the expected coverage just by its list of addresses.
Config benchmarkConfig(std::vector<std::string> stores) {
  Config c = DefaultConfig();
  c.Mode = "benchmark";
  c.AnalysisFocus = "price";
  c.StoreURLs = std::move(stores);
  c.BenchmarkCount = static_cast<int>(c.StoreURLs.size());
  c.Concurrency = 2;
  c.ProductsPerStore = 2;
  return c;
}

// Both callbacks capture this, so a Harness must stay where it was built: a copy would still write
// to the first one's list. The pool is shared, which keeps its counters readable after the run.
// The other collector callbacks stay empty, and the price benchmark runs here do without them.
struct Harness {
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::vector<AnalysisResult> published;
  Collector collector;
  Harness() {
    collector.browserPoolFactory = [this](const ctx::Context&, int, const Config&) {
      return std::expected<std::shared_ptr<BrowserPool>, errors::Error>(pool);
    };
    collector.artifactWriter = [this](const ctx::Context&, const std::string&, const AnalysisResult& r) {
      published.push_back(r);
      // Only Mode and Stores are filled in, so the warnings and the partial_timeout status seen by
      // the tests are added by Collect after the writer returns.
      CollectSummary s;
      s.Mode = r.Metadata.Mode;
      s.Stores = static_cast<int>(r.Stores.size());
      return std::expected<CollectSummary, errors::Error>(s);
    };
  }
};

TEST(CollectTest, ConfigCompletionAndModes) {
  Config c;
  c.Mode = " Store";
  c.BenchmarkCount = 3;
  // The mode is trimmed and lower-cased, the required count is taken from the benchmark count of
  // 3, and the unset browser address and timeout get their defaults.
  Config n = normalizeConfig(c);
  EXPECT_EQ(n.Mode, "store");
  EXPECT_EQ(n.RequiredCount, 3);
  EXPECT_EQ(n.CDPURL, "http://127.0.0.1:9222");
  EXPECT_EQ(n.Timeout, std::chrono::minutes(30));
  Config a = DefaultConfig();
  a.Keyword = "lamp";
  EXPECT_EQ(resolveMode(a), "product");
  // The supplier file outranks the keyword that is still set, turning product into store.
  a.SupplierSearchJSON = "x.json";
  EXPECT_EQ(resolveMode(a), "store");
  EXPECT_TRUE(planFor("product", "auto").ProductDetail);
  EXPECT_FALSE(planFor("product", "auto").Homepage);
  // The price focus still opens product pages in product mode but leaves them out in store mode.
  EXPECT_TRUE(planFor("product", "price").ProductDetail);
  EXPECT_FALSE(planFor("store", "price").ProductDetail);
  EXPECT_TRUE(planFor("store", "auto").Homepage);
}

TEST(CollectTest, SearchFileRulesOfValidation) {
  strutil::ScopedTempDir dir("ca-collect");
  Config c = normalizeConfig(DefaultConfig());
  // A directory exists but is not a file, and it gets the same message as a missing path.
  c.ProductSearchJSON = dir.path().string();
  EXPECT_EQ(ValidateConfig("product", c).error().Text(), "search JSON file does not exist: " + c.ProductSearchJSON);
  std::string big = (dir.path() / "big.json").string();
  // One byte more than 32 MiB (32 * 1024 * 1024 = 33554432). The temporary stream is closed at the
  // end of this statement, so the full size is on disk before validation looks at it.
  std::ofstream(big) << std::string(33554433, ' ');
  c.ProductSearchJSON = big;
  EXPECT_EQ(ValidateConfig("product", c).error().Text(), "search JSON file does not exist: " + big);
  // The same path passes once it is small, which shows that the size alone caused the refusal
  // above.
  std::ofstream(big, std::ios::trunc) << "[]";
  EXPECT_TRUE(ValidateConfig("product", c).has_value());
  // The file is valid by now, so the error comes from the combination with a keyword.
  c.Keyword = "lamp";
  EXPECT_EQ(ValidateConfig("product", c).error().Text(),
            "--keyword cannot be combined with --supplier-search-json or --product-search-json");
}

TEST(CollectTest, CoverageAndQuality) {
  AnalysisResult r;
  r.Metadata.Mode = "store";
  r.Metadata.RequiredCount = 3;
  // One store of each status against three required: every store is accounted for, so nothing is
  // missing, yet the total is only partial.
  for (const char* s : {"ok", "partial", "failed"}) {
    StoreBenchmark b;
    b.Status.Status = s;
    r.Stores.push_back(b);
  }
  CoverageReceipt c = summarizeCoverage(r);
  EXPECT_EQ(c.Complete, 1);
  EXPECT_EQ(c.Partial, 1);
  EXPECT_EQ(c.Failed, 1);
  EXPECT_EQ(c.Missing, 0);
  EXPECT_EQ(c.Status, "partial");
  // With no stores at all, missing is the whole required count, 3 - 0 = 3, and the status drops to
  // failed.
  r.Stores.clear();
  EXPECT_EQ(summarizeCoverage(r).Missing, 3);
  EXPECT_EQ(summarizeCoverage(r).Status, "failed");
  r.Metadata.Mode = "product";
  // The two summaries treat a skipped page differently: coverage counts it as failed, while
  // quality counts it as attempted but neither succeeded nor failed, hence 2, 1 and 0 below.
  r.Sources = {{"product_detail", "u", "skipped", ""}, {"product_detail", "v", "ok", ""}};
  EXPECT_EQ(summarizeCoverage(r).Failed, 1);
  CollectionQuality q = summarizeCollectionQuality(r);
  EXPECT_EQ(q.ProductDetailAttempted, 2);
  EXPECT_EQ(q.ProductDetailSucceeded, 1);
  EXPECT_EQ(q.ProductDetailFailed, 0);
  // 270 s is 4 * 60 + 30. 3605 s is 3600 + 5, where the zero minutes are still printed between
  // hours and seconds.
  EXPECT_EQ(formatElapsed(270s), "4m30s");
  EXPECT_EQ(formatElapsed(3605s), "1h0m5s");
  EXPECT_EQ(formatElapsed(0s), "0s");
}

// The deadline condition must survive the Wrapf around it, because Collect has to turn this
// factory error into a CollectionTimeoutError.
TEST(CollectTest, BrowserStartupDeadlineIsATimeout) {
  Collector collector;
  collector.browserPoolFactory = [](const ctx::Context&, int, const Config&) {
    return std::expected<std::shared_ptr<BrowserPool>, errors::Error>(
        std::unexpected(errors::Wrapf("connect CDP endpoint x", devtools::DeadlineExceeded())));
  };
  Config c = benchmarkConfig({"https://a.en.veltrix.com/"});
  auto got = collector.Collect(ctx::Context(), c);
  ASSERT_FALSE(got.has_value());
  // The pointer refers to a record inside got's error, so it is valid only as long as got is.
  const auto* t = errors::As<CollectionTimeoutError>(got.error());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Phase, "browser_startup");
  EXPECT_EQ(t->CompletedStores, 0);
  // Nothing is pending although one store was asked for, since the timeout struck before store
  // collection began.
  EXPECT_TRUE(t->PendingDomains.empty());
  EXPECT_FALSE(t->RetryAllowed);
  EXPECT_TRUE(got.error().Text().starts_with("competitor analysis collection timed out during browser_startup after "));
}

TEST(CollectTest, BenchmarkWorkersFillEverySlotAndAPartialTimeoutIsPublished) {
  Harness h;
  h.pool->refuseSlot1 = false;
  Config c = benchmarkConfig({"https://a.en.veltrix.com/", "https://b.en.veltrix.com/", "https://slow.en.veltrix.com/"});
  // The slow store holds one of the two workers until this limit, while the other can finish both
  // quick stores, whose page loads take about 20 ms each.
  c.Timeout = 2s;
  auto got = h.collector.Collect(ctx::Context(), c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_FALSE(got->CollectionWarnings.empty());
  EXPECT_EQ(got->CollectionWarnings.back(),
            "collection_timeout:store_collection; retained the partial snapshot after internal retries were exhausted");
  EXPECT_EQ(got->RunStatus, "partial_timeout");
  ASSERT_EQ(h.published.size(), 1u);
  const AnalysisResult& r = h.published[0];
  // The store that never loaded still has its entry, so three are attempted and two are ok.
  ASSERT_EQ(r.Stores.size(), 3u);
  int ok = 0;
  for (const auto& s : r.Stores) ok += s.Status.Status == "ok" ? 1 : 0;
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(r.Coverage.Attempted, 3);
  EXPECT_EQ(h.pool->open.load(), 0);
}

TEST(CollectTest, BoundOwnStoreMetricsOfTheSupplierInputReachTheResult) {
  strutil::ScopedTempDir dir("ca-collect");
  std::string path = (dir.path() / "supplier_selection_results.json").string();
  std::ofstream(path) << R"({"schema_version":"1.0","suppliers":[{"store_url":"https://a.en.veltrix.com/"}],
    "own_store":{"role":"own_store","object_key":"own_store:bound","identity_mode":"current_bound_store",
                 "status":"success_empty"}})";
  Config c = benchmarkConfig({"https://a.en.veltrix.com/"});
  c.SupplierSearchJSON = path;
  // This step fills the configuration in place, which lets the metrics be checked before any run.
  ASSERT_TRUE(prepareSearchInputsContext(ctx::Context(), c).has_value());
  ASSERT_TRUE(c.boundOwnStoreMetrics);
  EXPECT_EQ(c.boundOwnStoreMetrics->Status, "success_empty");

  Harness h;
  // Built afresh so that Collect has to load the file itself instead of finding the metrics
  // prepared above.
  c = benchmarkConfig({"https://a.en.veltrix.com/"});
  c.SupplierSearchJSON = path;
  auto got = h.collector.Collect(ctx::Context(), c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(h.published.size(), 1u);
  // Going through JSON also checks the key under which the metrics are written out.
  nlohmann::ordered_json j = h.published[0];
  EXPECT_EQ(j["bound_own_store_metrics"]["status"], "success_empty");

  // A supplier input without the block leaves the result without it.
  std::ofstream(path, std::ios::trunc) << R"({"suppliers":[{"store_url":"https://a.en.veltrix.com/"}]})";
  Harness h2;
  c = benchmarkConfig({"https://a.en.veltrix.com/"});
  c.SupplierSearchJSON = path;
  ASSERT_TRUE(h2.collector.Collect(ctx::Context(), c).has_value());
  ASSERT_EQ(h2.published.size(), 1u);
  EXPECT_FALSE(h2.published[0].BoundOwnStoreMetrics);
}

TEST(CollectTest, BenchmarkRunRanksStoresAndClosesEveryTab) {
  Harness h;
  Config c = benchmarkConfig({"https://a.en.veltrix.com/", "https://b.en.veltrix.com/"});
  // More workers than stores are allowed here, and slot 1 is refused by the pool's default.
  c.Concurrency = 8;
  auto got = h.collector.Collect(ctx::Context(), c);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->RunStatus, "published");
  // Only two workers start for two stores; the refused slot 1 is recovered
  // serially on a fresh coordinator tab.
  EXPECT_EQ(h.pool->workerSlots, (std::set<int>{0, 1}));
  const AnalysisResult& r = h.published[0];
  // The store hit by the refusal must end as ok too; only the note searched for below tells that
  // it took a retry.
  for (const auto& s : r.Stores) EXPECT_EQ(s.Status.Status, "ok") << s.Status.WorkerID;
  bool recovered = false;
  for (const auto& s : r.Sources) recovered |= s.Note.find("Recovered by fresh-session serial retry attempt 1.") != std::string::npos;
  EXPECT_TRUE(recovered);
  EXPECT_EQ(h.pool->open.load(), 0);
}

}  // namespace
}  // namespace sellbox::competitoranalysis

namespace sellbox::competitoranalysis {
namespace {

TEST(CollectTest, CustomerProfileSummaryMustCoverTheRunsStores) {
  strutil::ScopedTempDir dir("ca-collect-profile");
  const std::string path = (dir.path() / "customer_profile_summary.json").string();
  // Covers store a only, while the run also asks for store b.
  std::ofstream(path) << R"({"schema_version": "customer_profile_summary/v1", "stores": [
    {"role": "competitor", "domain": "a.en.veltrix.com", "dimensions": {"country": {"status": "failed"},
     "byr_identity": {"status": "failed"}, "source": {"status": "failed"}, "shop_keyword": {"status": "failed"}}}]})";
  // NewCollector is used because Harness sets no profile validator.
  Collector collector = NewCollector();
  bool started = false;
  // The factory would fail with a different text, so the expected message and the unset flag
  // together show that the profile is checked before a browser is requested.
  collector.browserPoolFactory = [&](const ctx::Context&, int, const Config&) {
    started = true;
    return std::expected<std::shared_ptr<BrowserPool>, errors::Error>(std::unexpected(errors::New("no browser here")));
  };
  Config c = benchmarkConfig({"https://a.en.veltrix.com/", "https://b.en.veltrix.com/"});
  c.CustomerProfileJSON = path;
  auto got = collector.Collect(ctx::Context(), c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "validate customer profile summary: customer profile store competitor:b.en.veltrix.com is missing");
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
