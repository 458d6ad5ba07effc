// Rules without a browser: the pool's address and launch rules, inference
// and scoring, the store-run bookkeeping and the homepage fragments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "competitoranalysis/pages/homepage.hpp"
#include "competitoranalysis/pages/pool.hpp"
#include "competitoranalysis/report/report_homepage.hpp"
#include "competitoranalysis/runs.hpp"
#include "competitoranalysis/shared/inference.hpp"

namespace sellbox::competitoranalysis {
namespace {

using namespace std::chrono_literals;

// The returned lookup owns its map, so it can outlive the call. The transparent comparator lets
// find take a string_view without building a string. A missing name gives an empty string, the
// same as a variable set to nothing.
std::function<std::string(std::string_view)> envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(PoolRulesTest, AddressesPortsAndProxyArguments) {
  // A port in the URL wins, as 9333 does over 1024. Without one the second argument is used, as
  // with 9400, but 80 is not accepted and gives the default 9222.
  EXPECT_EQ(cdpPort("http://127.0.0.1", 80), 9222);
  EXPECT_EQ(cdpPort("http://127.0.0.1:9333", 1024), 9333);
  EXPECT_EQ(cdpPort("http://127.0.0.1", 9400), 9400);
  EXPECT_TRUE(isLoopbackEndpoint("http://LOCALHOST:9222"));
  // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1. Host names match in any
  // letter case, and IPv6 addresses come in brackets.
  EXPECT_TRUE(isLoopbackEndpoint("http://127.8.0.1:9222"));
  EXPECT_TRUE(isLoopbackEndpoint("http://[::1]:9222"));
  EXPECT_FALSE(isLoopbackEndpoint("http://10.0.0.2:9222"));
  // The WebSocket address must agree with the endpoint in both host and port; a trailing slash on
  // the endpoint makes no difference. The two cases below change one part each.
  EXPECT_TRUE(checkWebSocketHost("http://127.0.0.1:9222/", "ws://127.0.0.1:9222/devtools/browser/x").has_value());
  EXPECT_FALSE(checkWebSocketHost("http://127.0.0.1:9222", "ws://evil.example:9222/devtools/browser/x").has_value());
  EXPECT_FALSE(checkWebSocketHost("http://127.0.0.1:9222", "ws://127.0.0.1:9333/devtools/browser/x").has_value());
  // The endpoint is trimmed before the check, so one made of blanks is reported as empty.
  EXPECT_EQ(fetchCDPVersionWithRoute(ctx::Context(), " / ").error().Text(), "CDP endpoint is empty");

  // The scheme is lower-cased. The bypass list is split at commas and semicolons, its entries are
  // trimmed and empty ones dropped, which leaves two hosts joined by a semicolon.
  auto args = chromeProxyArguments(envOf({{"HTTPS_PROXY", "HTTP://proxy:3128"}, {"NO_PROXY", " a.example; b.example ,, "}}));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (std::vector<std::string>{"--proxy-server=http://proxy:3128", "--proxy-bypass-list=a.example;b.example"}));
  EXPECT_TRUE(chromeProxyArguments(envOf({}))->empty());
  EXPECT_EQ(chromeProxyArguments(envOf({{"http_proxy", "socks5h://p:1"}})).error().Text(),
            "automatic Chrome proxy scheme \"socks5h\" is not supported");
  // Credentials in the proxy address lead to an error; they are not silently stripped.
  EXPECT_EQ(chromeProxyArguments(envOf({{"HTTP_PROXY", "http://u:p@p:1"}})).error().Text(),
            "authenticated proxy is not supported for automatic Chrome; use an unauthenticated proxy or start Chrome "
            "separately");
  // A configured path that does not exist is an error that names the path, and no other Chrome is
  // searched for instead.
  Config missing = DefaultConfig();
  missing.ChromePath = "/nonexistent/chrome";
  EXPECT_EQ(findChromePath(missing).error().Text(), "Chrome executable does not exist: /nonexistent/chrome");
}

TEST(PoolRulesTest, EnvironmentCheckInExistingModeHasNoChromeEntry) {
  // Stands in for the real endpoint check, so the test needs no browser and its failure text is
  // known.
  setCDPEndpointProbe([](const ctx::Context&, const std::string&) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::New("dial tcp: connection refused"));
  });
  Config c = DefaultConfig();
  c.BrowserMode = "existing";
  EnvironmentCheck got = CheckEnvironment(ctx::Context(), c);
  // The probe is set through a free function and would outlast this test, so it is cleared right
  // after the call, before any assertion.
  setCDPEndpointProbe(nullptr);
  EXPECT_FALSE(got.OK);
  // In existing mode the endpoint is the required check, and its detail carries the probe's error
  // text unchanged.
  EXPECT_FALSE(got.Checks->contains("chrome"));
  EXPECT_EQ((*got.Checks)["cdp_endpoint"]["required"], true);
  EXPECT_EQ((*got.Checks)["cdp_endpoint"]["detail"], "dial tcp: connection refused");
  EXPECT_EQ((*got.Runtime)["kind"], kRuntimeLabel);
}

TEST(InferenceTest, HomepageDefaultsAndModules) {
  // With no evidence, all six modules are listed as missing, and the style, focus and move lists
  // each get one fallback entry so that none is empty.
  StoreProfile empty;
  HomepageDeepDive d = inferHomepageDeepDive(empty);
  EXPECT_TRUE(d.DetectedModules.empty());
  EXPECT_EQ(d.MissingModules.size(), 6u);
  EXPECT_EQ(d.DesignStyleTags, std::vector<std::string>{"基础产品陈列型"});
  EXPECT_EQ(d.ConversionFocus, std::vector<std::string>{"页面可见转化信号有限，需结合截图复核首屏与橱窗。"});
  EXPECT_EQ(d.ReplicableMoves, std::vector<std::string>{"先补齐首页楼层证据，再判断可复制装修打法。"});
  StoreProfile p;
  p.HomepageTitle = "Products";
  p.TrustSignals = {"Gold member"};
  p.Images = std::vector<std::string>(8, "https://x/i.jpg");
  // A title, one trust signal and eight images are enough for three modules. The trust signal also
  // brings the line on certification, which must come second in the focus list.
  d = inferHomepageDeepDive(p);
  EXPECT_EQ(d.DetectedModules, (std::vector<std::string>{"首屏 Banner", "品类导航", "爆款/橱窗"}));
  EXPECT_EQ(d.ConversionFocus[1], "用认证、验厂、平台背书降低采购疑虑");
  EXPECT_EQ(d.ReplicableMoves.size(), 2u);
}

TEST(InferenceTest, VisualGapsScoreAndRecommendationCaps) {
  Product p;
  p.Title = "Lamp";
  p.Images = std::vector<std::string>(4, "https://x/i.jpg");
  VisualAnalysis v = inferProductVisualAnalysis(p);
  // The order of the routes is part of the result, so the first two are checked by position.
  EXPECT_EQ(v.OptimizationRoutes[0], "主图优化/生图");
  EXPECT_EQ(v.OptimizationRoutes[1], "场景图生成");
  Product bare;
  EXPECT_EQ(inferProductVisualAnalysis(bare).MainImageTypes, std::vector<std::string>{"主图类型待截图复核"});

  StoreProfile profile;
  profile.FloorSignals = std::vector<std::string>(6, "f");
  profile.TrustSignals = std::vector<std::string>(3, "t");
  SupplierCandidate c;
  c.Rank = 3;
  c.Badges = {"a", "b"};
  // Pins the total for 10 products, 6 floor signals, 3 trust signals, rank 3 and 2 badges, so a
  // changed weight shows up here.
  EXPECT_EQ(scoreStore(std::vector<StoreProduct>(10), profile, c).Score, 67);
  // Ninety floor signals would push the total far up, but the score stops at 100 even with no
  // products.
  profile.FloorSignals = std::vector<std::string>(90, "f");
  EXPECT_EQ(scoreStore({}, profile, c).Score, 100);

  Product rich;
  rich.Title = "Lamp";
  rich.Price = "US$1";
  rich.CertificationSignals = std::vector<std::string>{"CE"};
  rich.VisualAnalysis = inferProductVisualAnalysis(rich);
  // Six identical products would repeat the same advice many times; the list is held to eight
  // entries.
  auto recs = buildProductRecommendations(std::vector<Product>(6, rich), nullptr, "auto");
  EXPECT_EQ(recs.size(), 8u);
  // A named focus keeps just the matching advice, here the one entry on price and order quantity.
  auto priceOnly = buildProductRecommendations({rich}, nullptr, "price");
  ASSERT_EQ(priceOnly.size(), 1u);
  EXPECT_EQ(priceOnly[0].Theme, "明确价格与 MOQ 梯度");
  // Even with no products the list is not empty: its first entry advises building an evidence
  // base.
  EXPECT_EQ(buildProductRecommendations({}, nullptr, "auto")[0].Theme, "建立竞品证据库");
  // Three identical products produce the same themes, so counting by theme shows that repeats are
  // merged. The theme is printed when its count is not 1.
  auto combined = buildCombinedStoreRecommendations({}, nullptr, std::vector<Product>(3, rich), "full");
  std::map<std::string, int> themes;
  for (const auto& r : combined) ++themes[r.Theme];
  for (const auto& [t, n] : themes) EXPECT_EQ(n, 1) << t;
}

// The products are default-constructed, since only their number matters here. Each store has the
// same URL, so tests that need distinct stores must tell them apart in another way.
StoreBenchmark storeOf(const std::string& status, int samples, int floors) {
  StoreBenchmark s;
  s.Status.Status = status;
  s.Products.resize(static_cast<std::size_t>(samples));
  s.Profile.HomepageDeepDive.FloorCount = floors;
  s.Profile.StoreURL = "https://a.en.veltrix.com/";
  return s;
}

TEST(StoreRunTest, AttemptsSortingAndNotes) {
  // Status outranks sample count, so ok with 0 samples beats partial with 3. At equal status more
  // samples win, and a full tie gives false, which keeps the comparison strict.
  EXPECT_TRUE(betterStoreAttempt(storeOf("ok", 0, 0), storeOf("partial", 3, 0)));
  EXPECT_TRUE(betterStoreAttempt(storeOf("failed", 2, 0), storeOf("failed", 1, 0)));
  EXPECT_FALSE(betterStoreAttempt(storeOf("partial", 1, 2), storeOf("partial", 1, 2)));
  // The sample counts 0, 1 and 2 serve as labels that survive sorting. The 95 moves to the front,
  // and of the two stores with 80 the earlier one stays ahead.
  std::vector<StoreBenchmark> stores = {storeOf("ok", 0, 0), storeOf("ok", 1, 0), storeOf("ok", 2, 0)};
  stores[0].BenchmarkScore.Score = 80;
  stores[1].BenchmarkScore.Score = 95;
  stores[2].BenchmarkScore.Score = 80;
  sortStores(stores);
  EXPECT_EQ(stores[0].Products.size(), 1u);
  EXPECT_EQ(stores[1].Products.size(), 0u);
  EXPECT_EQ(storeDeepDiveSource(1, true, storeOf("ok", 4, 0)).Note,
            "Extracted profile and 4 product samples. Recovered by fresh-session serial retry attempt 1.");
  // The note is put together from the unavailable decoration, the 3 samples kept, the retry count
  // of 2, and the errors joined by semicolons.
  StoreBenchmark partial = storeOf("partial", 3, 0);
  partial.Profile.HomepageDeepDive.Decoration = std::make_shared<HomepageDecorationFacts>();
  partial.Profile.HomepageDeepDive.Decoration->Status = "unavailable";
  partial.Status.Errors = {"a", "b"};
  EXPECT_EQ(storeDeepDiveSource(2, false, partial).Note,
            "Homepage evidence remained unavailable; retained 3 product samples. after 2 fresh-session serial retries: a; b");
  // With no retries and no recorded errors, a failed store leaves the note empty.
  EXPECT_EQ(storeDeepDiveSource(0, false, storeOf("failed", 0, 0)).Note, "");
  // Repeated addresses are kept and the limit of 5 cuts the list. Ranks start at 1, and each URL
  // is reduced to the store root, so the path x is gone.
  auto seven = userStoreCandidates(std::vector<std::string>(7, "https://a.en.veltrix.com/x"), 5);
  EXPECT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven[4].Rank, 5);
  EXPECT_EQ(seven[0].StoreURL, "https://a.en.veltrix.com/");
  // The own store is recognised by its host, so a different path still removes all five
  // candidates. The host with the extra m label below counts as another store and removes none.
  auto kept = excludeOwnStoreCandidates(seven, "https://a.en.veltrix.com/about");
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(excludeOwnStoreCandidates(seven, "https://a.m.en.veltrix.com/").size(), 5u);
}

TEST(StoreRunTest, KeywordSelection) {
  std::vector<SupplierCandidate> five(5);
  for (int i = 0; i < 5; ++i) five[static_cast<std::size_t>(i)].StoreURL = "https://s" + std::to_string(i) + ".en.veltrix.com/";
  // Gives the fifth entry the host of the first, so five entries hold four distinct stores and a
  // request for 5 fails with 4 retained.
  five[4].StoreURL = "https://s0.en.veltrix.com/other";
  EXPECT_EQ(BuildKeywordSupplierSelection(five, 5, "").error().Text(),
            "no_qualified_candidates: keyword discovery retained 4 of 5 requested suppliers");
  // A request for 0 suppliers is refused, and this message gives the 5 candidates passed in, not
  // the 4 distinct ones.
  EXPECT_EQ(BuildKeywordSupplierSelection(five, 0, "").error().Text(),
            "no_qualified_candidates: keyword discovery returned 5 of 0 requested suppliers");
  // The own store s1 is skipped, leaving s0, s2 and s3 to fill the 3 places. That is why the
  // second supplier is s2.
  auto sel = BuildKeywordSupplierSelection(five, 3, "https://s1.en.veltrix.com/");
  ASSERT_TRUE(sel.has_value());
  auto doc = nlohmann::json::parse(*sel);
  EXPECT_EQ(doc["selection_metric"], "keyword_fallback");
  EXPECT_EQ(doc["suppliers"][1]["domain"], "s2.en.veltrix.com");
  // An empty location is left out of the JSON instead of being written as an empty string.
  EXPECT_FALSE(doc["suppliers"][0].contains("location"));
}

TEST(HomepageTest, DecorationSessionFetchesEachStoreOnceAndPacesCalls) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  // The fetch runs on two threads, so the mutex guards the list of start times. It fails on
  // purpose, to show that failures are remembered too.
  auto session = newHomepageDecorationSession([&](const ctx::Context&, const std::string&) {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return std::expected<std::string, errors::Error>(std::unexpected(errors::New("mcp tool error: down")));
  });
  // Must be set before the threads start, because their calls rely on it for the pause between
  // fetches.
  session->interval = 200ms;
  std::thread a([&] { (void)session->profile(ctx::Context(), "https://a.en.veltrix.com/"); });
  std::thread b([&] { (void)session->profile(ctx::Context(), "https://b.en.veltrix.com/"); });
  a.join();
  b.join();
  // The third call repeats the first store and gets the stored error, so the fetch count stays at
  // 2.
  auto again = session->profile(ctx::Context(), "https://a.en.veltrix.com/");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "mcp tool error: down");
  // Stops the test here if a start is missing, since both entries are read next. Either thread may
  // go first, hence the absolute difference.
  ASSERT_EQ(starts.size(), 2u);
  // The fetch records its start a moment after the session notes it, so a
  // busy machine shortens the measured gap a little.
  EXPECT_GE(std::chrono::abs(starts[1] - starts[0]), 150ms);
  // This error comes from the store identity check and not from the fetch, whose text would
  // differ.
  EXPECT_EQ(session->profile(ctx::Context(), "https://www.veltrix.com/").error().Text(),
            "decoration store identity: product_or_platform_url_not_store_domain");
}

TEST(HomepageTest, FragmentsAndFactLists) {
  ReportStoreFacts store;
  store.Domain = "acme.en.veltrix.com";
  store.StoreURL = "https://acme.en.veltrix.com/";
  // The index counts from 0 but the ID from 1, padded to two digits, and dots become hyphens. A
  // domain with no usable characters falls back to the word store.
  EXPECT_EQ(homepageFragmentID(0, store), "homepage-01-acme-en-veltrix-com");
  store.Domain = "!!!";
  EXPECT_EQ(homepageFragmentID(2, store), "homepage-03-store");
  std::vector<std::string> tags(12, "tag");
  // Twelve tags exceed the limit of 10, so the text opens with the total and the number shown. A
  // list exactly at its limit, as below, is joined without that notice.
  EXPECT_TRUE(homepageFactList(tags, 10).starts_with("共 12 项，仅展示前 10 项："));
  EXPECT_EQ(homepageFactList({"a", "b"}, 2), "a；b");
  // Square brackets would break the link text in Markdown, so the heading must carry them as
  // character references.
  store.SupplierName = "Acme [Lighting]";
  store.Homepage.Decoration = std::make_shared<HomepageDecorationFacts>();
  store.Homepage.Decoration->Source = "minisite_decoration_mcp";
  store.Homepage.Decoration->Status = "partial";
  store.Homepage.Decoration->ResolvedPath = "products.htm";
  std::string md = homepageStoreMarkdown(store);
  EXPECT_TRUE(md.starts_with("### [Acme &#91;Lighting&#93;](https://acme.en.veltrix.com/) 首页装修深拆\n\n| 深拆维度 | 页面事实 |"));
  // Two facts meet in this text: the resolved path products.htm gives the first sentence, and the
  // partial status gives the second.
  EXPECT_NE(md.find("接口实际返回商品页装修配置。部分配置字段或模块统计不完整，按实际返回内容展示。"), std::string::npos);
  // An address with a script scheme is not turned into a link; the label stays as plain text with
  // a note that no link was obtained.
  EXPECT_EQ(homepageDecorationLink("x", "javascript:alert(1)"), "x（链接未取得）");
  CollectSummary summary;
  // The homepage analysis is derived from the fragment index, so it has no value until an entry is
  // added, and then lists that entry's path.
  EXPECT_FALSE(summary.HomepageAnalysis().has_value());
  summary.ReportFragmentIndex.push_back({"homepage-01-acme", "report_fragments/homepage-01-acme.md", {}, 0, ""});
  EXPECT_EQ(summary.HomepageAnalysis()->Files, std::vector<std::string>{"report_fragments/homepage-01-acme.md"});
}

}  // namespace
}  // namespace sellbox::competitoranalysis
