// Pins building and loading the catalog: failed servers retried, recorded and fetched first next time, partial
// versus complete evidence, per-server deadlines, cancellation, refresh rules, background revalidation.
// BootstrapTest wires a FakeHTTP (by exact URL, replies late or after refusals) and a store on a moved clock.
#include "discovery/bootstrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "discovery/test_support.hpp"
#include "transport/http.hpp"

namespace sellbox::discovery {
namespace {

using Json = nlohmann::ordered_json;
using testing::kRegistryURL;
using testing::TempDir;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;


// Service and fake meet on this string: the registry entry names it as the detail URL, and
// FakeHTTP answers only on an exact match. Its host is also the one trusted domain that env()
// configures.
std::string detailURL(const std::string& key) { return "https://registry.example.com/detail/" + key; }

// Answers by exact URL; an unknown URL is a refused connection. A reply may
// come late (the wait ends early when the request is cancelled) or only
// after a number of refusals. Safe for concurrent requests.
class FakeHTTP final : public transport::HTTPClient {
 public:
  // The delay is served before the refusal check, so a reply with both set is late and then
  // refused. refuseFirst is compared with all requests the URL has had so far, not with those
  // since this reply was set.
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    int refuseFirst = 0;
  };

  // Replaces the reply but leaves the URL's count alone, so a test that changes a reply halfway
  // goes on counting from the earlier requests.
  void Serve(const std::string& url, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[url] = std::move(reply);
  }
  // Counts each attempt, including refused and cancelled ones and those to a URL with no reply; a
  // URL never asked for gives 0.
  [[nodiscard]] int Count(const std::string& url) {
    std::lock_guard lock(mu_);
    return counts_[url];
  }

  // Counting and copying the reply happen under the lock, the waiting after it is released.
  // Servers are fetched on threads of their own, so a delay spent holding the lock would make one
  // slow server block the others and spoil the deadline test.
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context& context,
                                                           const transport::HTTPRequest& request) override {
    std::optional<Reply> reply;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++counts_[request.url];
      if (auto it = replies_.find(request.url); it != replies_.end()) reply = it->second;
    }
    if (reply && reply->delay > 0ms) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      std::stop_token stop = context.StopToken();
      // The predicate is constantly false, so a spurious wakeup cannot cut the delay short: the
      // wait ends on the full delay or on a stop request, and the check below tells the two apart.
      cv.wait_for(lock, stop, reply->delay, [] { return false; });
      if (stop.stop_requested()) {
        return std::unexpected(
            errors::Typed("request canceled", transport::NetError{transport::NetOp::kCanceled, request.url}));
      }
    }
    if (!reply || n <= reply->refuseFirst) {
      return std::unexpected(errors::Typed("dial tcp: connect: connection refused",
                                           transport::NetError{transport::NetOp::kDial, request.url}));
    }
    transport::HTTPResponse response;
    response.status = reply->status;
    response.body = reply->body;
    response.final_url = request.url;
    return response;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
};


// One server entry as the registry lists it. Without an endpoint the call URL is derived from the
// key, so repeated calls give the same entry and a rebuild sees the server as unchanged; passing
// another endpoint simulates a move.
Json registryEnvelope(const std::string& key, const std::string& endpoint = "") {
  return {{"server",
           {{"domainName", key},
            {"callType", "mcp"},
            {"callUrl", endpoint.empty() ? "https://mcp.example.com/" + key : endpoint},
            {"detailUrl", detailURL(key)}}},
          {"cli", {{"command", key}}}};
}

std::string registryReply(const std::vector<Json>& envelopes) {
  return Json{{"success", true}, {"data", {{"servers", Json(envelopes)}}}}.dump();
}

// A detail with exactly one tool, named after the key: "alpha" gets "alpha_list".
std::string detailReply(const std::string& key) {
  return Json{{"success", true},
              {"data", {{"domainName", key}, {"tools", {{{"toolName", key + "_list"}, {"actionVersion", "1"}}}}}}}
      .dump();
}

// Common ground of the tests: a temporary cache directory, a clock that stands still until a test
// moves it, and a fake network. Real waits are measured with SteadyClock instead, so ageing the
// cache never disturbs a timing check.
struct BootstrapTest : ::testing::Test {
  TempDir dir;
  // Shared with the store, so a background run that outlives a test never
  // reads a dead fixture.
  std::shared_ptr<std::atomic<cache::TimePoint>> now =
      std::make_shared<std::atomic<cache::TimePoint>>(std::chrono::system_clock::now());
  // Members are initialised in declaration order, so the directory and the clock have to stay
  // declared above the store that takes both.
  std::optional<cache::Store> store{cache::Store(dir.path(), [now = now] { return now->load(); })};
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();

  // Builds a fresh environment on each call, so a test can alter its copy without affecting later
  // loads. The retry waits keep their defaults of 10 and 30 ms, while the server deadline drops
  // from 5 to 2 seconds.
  BootstrapEnv env() {
    BootstrapEnv e;
    e.runtime = [] {
      config::RuntimeConfig c;
      c.RegistryURL = kRegistryURL;
      c.TrustedDomains = {"registry.example.com"};
      return std::expected<config::RuntimeConfig, errors::Error>(c);
    };
    e.missingRegistryURL = [] {
      return errors::NewDiscovery("registry URL is not configured", {errors::WithReason("registry_url_missing")});
    };
    e.serviceOptions = {WithHTTPClient(http)};
    e.timings.serverDeadline = 2000ms;
    return e;
  }

  // Registry with the given servers, each answering its detail.
  void serve(const std::vector<std::string>& keys) {
    // The registry lists the servers in the order given here. Every detail reply is set to a
    // success, so a test that wants a failing server has to override its URL after this call, not
    // before.
    std::vector<Json> envelopes;
    for (const auto& key : keys) {
      envelopes.push_back(registryEnvelope(key));
      http->Serve(detailURL(key), {200, detailReply(key)});
    }
    http->Serve(kRegistryURL, {200, registryReply(envelopes)});
  }

  // Ages every snapshot written so far by moving the clock forward.
  void age(std::chrono::hours by) { *now = now->load() + by; }
};

std::vector<std::string> productKeys(const ir::Catalog& catalog) {
  std::vector<std::string> keys;
  for (const auto& p : catalog.Products) keys.push_back(p.ServerKey);
  return keys;
}

// The servers are listed as gamma, beta, alpha, yet products are expected in key order; the
// reversed list shows that the order comes from sorting and not from the registry's reply or from
// which thread ends first.
TEST_F(BootstrapTest, FailingServerIsRetriedRecordedAndFetchedFirstNextTime) {
  serve({"gamma", "beta", "alpha"});
  http->Serve(detailURL("beta"), {500, "down"});

  const auto started = SteadyClock::now();
  auto catalog = bootstrapCatalog(store, env());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  // The waits of 10 and 30 ms lie between beta's three tries, so the run cannot take less than 40
  // ms. Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(SteadyClock::now() - started, 40ms);  // both retry waits
  EXPECT_EQ(http->Count(detailURL("beta")), 3);
  EXPECT_EQ(productKeys(*catalog), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_EQ(catalog->CatalogStatus, "partial");
  EXPECT_EQ(catalog->CatalogSource, "live");

  auto failed = store->LoadFailedDomains();
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->Domains.size(), 1u);
  EXPECT_EQ(failed->Domains[0].DomainName, "beta");
  EXPECT_EQ(failed->Domains[0].DetailURL, detailURL("beta"));
  EXPECT_FALSE(failed->Domains[0].Message.empty());
  EXPECT_TRUE(failed->Domains[0].FailedAt.has_value());
  // The snapshots were written a moment ago, so it is the recorded failure, not age, that asks for
  // the rebuild.
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, *catalog));

  auto registry = DecodeServerConfigs(store->LoadRegistrySnapshot()->Payload);
  ASSERT_TRUE(registry.has_value());
  auto ordered = prioritizeFailedDomains(store, *registry);
  ASSERT_EQ(ordered.size(), 2u);
  // The stored registry holds just the two servers that answered, so beta is added by hand. It
  // goes in last, as alpha, gamma, beta, to show that its failure record moves it to the front
  // while alpha stays ahead of gamma.
  ServerConfig beta;
  beta.Key = beta.DomainName = "beta";
  ordered = prioritizeFailedDomains(store, {registry->at(0), registry->at(1), beta});
  EXPECT_EQ(ordered[0].Key, "beta");
  EXPECT_EQ(ordered[1].Key, "alpha");

  // Once the server answers, the record goes; the unchanged servers come from
  // the cache, which keeps the catalog partial.
  http->Serve(detailURL("beta"), {200, detailReply("beta")});
  auto again = bootstrapCatalog(store, env());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(productKeys(*again), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(again->CatalogStatus, "partial");
  EXPECT_EQ(http->Count(detailURL("alpha")), 1);
  // Three failed tries from the first run plus one success now. Alpha stays at its single fetch
  // because its cached tools are still fresh and its entry has not changed.
  EXPECT_EQ(http->Count(detailURL("beta")), 4);
  // Both a missing record and one with an empty list count as no failures.
  EXPECT_FALSE(store->LoadFailedDomains().has_value() && !store->LoadFailedDomains()->Domains.empty());
}

TEST_F(BootstrapTest, CompleteOnlyWhenEveryServerCameFromTheNetwork) {
  serve({"alpha", "beta"});
  auto first = bootstrapCatalog(store, env());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->CatalogStatus, "complete");
  ASSERT_EQ(first->Products.size(), 2u);
  EXPECT_EQ(first->Products[0].Tools.size(), 1u);
  // The counterpart of the failing case: with no failures recorded and all snapshots new, the same
  // check lets the cache be used.
  EXPECT_FALSE(shouldRefreshCachedCatalog(store, *first));
  auto tools = store->Get(ToolsEntryName("alpha"));
  ASSERT_TRUE(tools.has_value());
  // The tools are kept twice, as a plain entry and as a typed snapshot, and must agree: the cache
  // loader reads the typed ones first and falls back to the plain ones, so a difference would
  // change the catalog with the path taken.
  EXPECT_EQ(tools->Data, store->LoadToolsSnapshot("alpha")->Payload);

  // A moved endpoint voids the cached detail of that server only.
  http->Serve(kRegistryURL, {200, registryReply({registryEnvelope("alpha", "https://mcp.example.com/moved"), registryEnvelope("beta")})});
  auto second = bootstrapCatalog(store, env());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(http->Count(detailURL("alpha")), 2);
  EXPECT_EQ(http->Count(detailURL("beta")), 1);
  EXPECT_EQ(second->CatalogStatus, "partial");  // beta came from the cache

  // Without a store everything is fetched and nothing is cached.
  auto bare = bootstrapCatalog(std::nullopt, env());
  ASSERT_TRUE(bare.has_value()) << bare.error().Text();
  EXPECT_EQ(bare->CatalogStatus, "complete");
}

TEST_F(BootstrapTest, UnsafeServerKeysAreLeftOutWithAWarning) {
  http->Serve(detailURL("alpha"), {200, detailReply("alpha")});
  // No detail reply exists for the second key. It must be dropped before the fetch, with a
  // warning, and not turn up as a server that failed.
  http->Serve(kRegistryURL, {200, registryReply({registryEnvelope("alpha"), registryEnvelope("../escape")})});
  BootstrapEnv e = env();
  std::vector<std::string> warnings;
  // Capturing a local by reference works because the warnings arrive on this thread, before
  // bootstrapCatalog returns.
  e.warn = [&](const std::string& line) { warnings.push_back(line); };
  auto catalog = bootstrapCatalog(store, e);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  EXPECT_EQ(productKeys(*catalog), std::vector<std::string>{"alpha"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("../escape"), std::string::npos);
}

// Three ways for a load to fail, in growing depth: the registry cannot be reached, its address is
// blank, and it answers but no server does.
TEST_F(BootstrapTest, Failures) {
  // The registry's own error comes back unchanged.
  auto unreachable = bootstrapCatalog(store, env());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Text(), "fetch registry: dial tcp: connect: connection refused");

  BootstrapEnv blank = env();
  // A default configuration has no registry address, so the error has to come from the
  // environment's missingRegistryURL, recognised here by its reason.
  blank.runtime = [] { return std::expected<config::RuntimeConfig, errors::Error>(config::RuntimeConfig{}); };
  auto missing = bootstrapCatalog(store, blank);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Find()->Reason, "registry_url_missing");

  // Every server failing fails the load, and the failures are kept.
  serve({"alpha", "beta"});
  http->Serve(detailURL("alpha"), {503, ""});
  http->Serve(detailURL("beta"), {503, ""});
  auto none = bootstrapCatalog(store, env());
  ASSERT_FALSE(none.has_value());
  const errors::Structured* record = none.error().Find();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Reason, "catalog_load_failed");
  EXPECT_EQ(none.error().Text(), "load catalog failed");
  EXPECT_EQ(errors::ExitCode(none.error()), 51);
  auto failed = store->LoadFailedDomains();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Domains.size(), 2u);
  // A load in which no server answered leaves the failure record behind but no registry snapshot,
  // so it cannot pass for a usable cache later.
  EXPECT_FALSE(store->LoadRegistrySnapshot().has_value());
}

TEST_F(BootstrapTest, SlowServerEndsAtItsDeadlineWithoutHoldingUpOthers) {
  serve({"alpha", "slow"});
  http->Serve(detailURL("slow"), {200, detailReply("slow"), 10s});
  BootstrapEnv e = env();
  // Far below the 10 second delay and the 1 second limit checked below, so the run can pass only
  // if the deadline itself ends the request.
  e.timings.serverDeadline = 150ms;

  const auto started = SteadyClock::now();
  auto catalog = bootstrapCatalog(store, e);
  const auto took = SteadyClock::now() - started;
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(productKeys(*catalog), std::vector<std::string>{"alpha"});
  // The deadline covers the tries and waits: the first try used it up.
  EXPECT_EQ(http->Count(detailURL("slow")), 1);
  auto failed = store->LoadFailedDomains();
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->Domains.size(), 1u);
  EXPECT_EQ(failed->Domains[0].DomainName, "slow");
  // The fake reports a cancelled wait as "request canceled". The text looked for here is not its
  // own, so the record must name the deadline as the cause.
  EXPECT_NE(failed->Domains[0].Message.find("deadline exceeded"), std::string::npos) << failed->Domains[0].Message;
}

// Calls the retry loop directly, without a bootstrap around it. The three parts share one URL and
// therefore one running count: 1 request after the first, 4 after the second, 7 after the third.
TEST_F(BootstrapTest, RetryStopsWaitingWhenCancelled) {
  http->Serve(detailURL("alpha"), {500, "down"});
  ServerConfig server;
  server.Key = server.DomainName = "alpha";
  server.CallType = "mcp";
  server.Locator = {"alpha", detailURL("alpha")};
  Service service = NewService(store, {}, {WithHTTPClient(http)});
  BootstrapTimings timings;
  // The first try fails at once with status 500, so the stop after about 50 ms falls into this
  // long wait. Without the stop the test would run into its 2 second limit.
  timings.firstRetryWait = 10s;

  std::stop_source stop;
  // Declared after the stop source it refers to, so it is destroyed, and joined, before the source
  // goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = SteadyClock::now();
  auto got = fetchToolsWithRetry(ctx::Context().WithStopToken(stop.get_token()), service, server, timings);
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(SteadyClock::now() - started, 2s);
  EXPECT_TRUE(errors::Is(got.error(), errors::Condition::Canceled)) << got.error().Text();
  // Still one request: the stop ends the loop during the wait, and no second try is sent.
  EXPECT_EQ(http->Count(detailURL("alpha")), 1);

  // A third failure is the answer when nothing stops it.
  timings.firstRetryWait = 1ms;
  timings.secondRetryWait = 1ms;
  http->Serve(detailURL("alpha"), {500, "down", 0ms});
  auto third = fetchToolsWithRetry(ctx::Context(), service, server, timings);
  ASSERT_FALSE(third.has_value());
  // One request from the cancelled call and three from this one.
  EXPECT_EQ(http->Count(detailURL("alpha")), 4);
  // A success on the last try is a success.
  http->Serve(detailURL("alpha"), {200, detailReply("alpha"), 0ms, 6});
  auto late = fetchToolsWithRetry(ctx::Context(), service, server, timings);
  // Four requests were counted before this call and the reply refuses up to the sixth, so requests
  // 5 and 6 fail and the seventh, this call's third try, succeeds.
  ASSERT_TRUE(late.has_value()) << late.error().Text();
}

// Each step changes one condition on a catalog that was just found usable, so a true answer can be
// put down to that condition alone.
TEST_F(BootstrapTest, RefreshRules) {
  serve({"alpha", "beta"});
  auto catalog = bootstrapCatalog(store, env());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Text();
  ASSERT_FALSE(shouldRefreshCachedCatalog(store, *catalog));

  EXPECT_TRUE(shouldRefreshCachedCatalog(std::nullopt, *catalog));
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, ir::Catalog{}));
  ir::Catalog keyless = *catalog;
  keyless.Products[1].ServerKey.clear();
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, keyless));
  ir::Catalog unknown = *catalog;
  // A key that is present but has no tools snapshot must force a rebuild just like a missing key.
  unknown.Products[1].ServerKey = "never-saved";
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, unknown));

  // At 23 hours the registry is due for a background check but below the 24 hour limit, so the
  // cached catalog may still be used.
  age(23h);
  EXPECT_FALSE(shouldRefreshCachedCatalog(store, *catalog));
  age(2h);  // registry 25 hours old
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, *catalog));

  // Tools older than a week with a fresh registry.
  ASSERT_TRUE(store->SaveRegistrySnapshot(store->LoadRegistrySnapshot()->Payload).has_value());
  // Saving the registry again under the moved clock resets its age to zero, while the tools stay
  // 25 hours old, which is within their week.
  EXPECT_FALSE(shouldRefreshCachedCatalog(store, *catalog));
  // Brings the tools to 25 + 144 = 169 hours, one past the 168 of a week. The registry is saved
  // again right after, so that only the tools are stale.
  age(24h * 6);
  ASSERT_TRUE(store->SaveRegistrySnapshot(store->LoadRegistrySnapshot()->Payload).has_value());
  EXPECT_TRUE(shouldRefreshCachedCatalog(store, *catalog));
}

// Adds a counter that tells a rebuild on the caller's path from one in the background. Tests that
// fill the cache by calling bootstrapCatalog directly leave it at zero.
struct LoadTest : BootstrapTest {
  std::atomic<int> bootstraps{0};
  // Counts the runs of the real bootstrap.
  CatalogBootstrapFunc counted() {
    // Refers to the fixture by pointer, so the returned function must not be run after the test
    // has ended.
    return [this](const std::optional<cache::Store>& s, const BootstrapEnv& e) {
      ++bootstraps;
      return bootstrapCatalog(s, e);
    };
  }
};

TEST_F(LoadTest, EmptyCacheBootstrapsAndFailsWithTheRegistryError) {
  auto failed = loadCatalogWithRefresh(store, env(), counted());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "fetch registry: dial tcp: connect: connection refused");

  serve({"alpha"});
  auto loaded = loadCatalogWithRefresh(store, env(), counted());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->CatalogSource, "live");

  // A fresh cache costs no request at all.
  const int before = http->Count(kRegistryURL);
  auto cached = loadCatalogWithRefresh(store, env(), counted());
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  EXPECT_EQ(cached->CatalogSource, "last_good");
  EXPECT_EQ(http->Count(kRegistryURL), before);
  // The failed load and the first successful one; the cached load added none.
  EXPECT_EQ(bootstraps, 2);

  // The surface check and the runtime configuration can still refuse it.
  BootstrapEnv rejecting = env();
  rejecting.validateCatalog = [](const ir::Catalog&) {
    return errors::NewValidation("conflict", {errors::WithReason("catalog_surface_conflict")});
  };
  // The cache is fresh at this point, so it is the cached catalog that gets refused: the surface
  // check applies without a rebuild too.
  auto conflict = loadCatalogWithRefresh(store, rejecting, counted());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().Find()->Reason, "catalog_surface_conflict");
  BootstrapEnv broken = env();
  broken.runtime = [] { return std::expected<config::RuntimeConfig, errors::Error>(std::unexpected(errors::New("bad config"))); };
  // The configuration is asked for even when the cache could serve the load, and its error wins
  // over a usable catalog.
  auto noConfig = loadCatalogWithRefresh(store, broken, counted());
  ASSERT_FALSE(noConfig.has_value());
  EXPECT_EQ(noConfig.error().Text(), "bad config");
}

TEST_F(LoadTest, StaleCacheFallsBackWhenTheRebuildFails) {
  serve({"alpha"});
  ASSERT_TRUE(bootstrapCatalog(store, env()).has_value());
  // Past the 24 hour limit, so the rebuild is tried on the caller's path, as the count of 1 below
  // shows, and not in the background.
  age(25h);
  http->Serve(kRegistryURL, {500, "down"});
  auto loaded = loadCatalogWithRefresh(store, env(), counted());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(bootstraps, 1);
  EXPECT_EQ(loaded->CatalogSource, "last_good");
  EXPECT_EQ(productKeys(*loaded), std::vector<std::string>{"alpha"});
}

TEST_F(LoadTest, DueRevalidationRunsInTheBackgroundAndWaitsBriefly) {
  serve({"alpha"});
  ASSERT_TRUE(bootstrapCatalog(store, env()).has_value());
  // Inside the one to 24 hour range, where the cached catalog is returned and the registry is
  // checked alongside.
  age(2h);
  // The test clock does not tick, so a later save carries a time exactly two hours after this one;
  // any difference proves that a new snapshot was written.
  const auto savedBefore = store->LoadRegistrySnapshot()->SavedAt;
  // The registry answers late enough that waiting for it cannot pass for the
  // brief wait, even on a loaded two-core machine.
  http->Serve(kRegistryURL, {200, registryReply({registryEnvelope("alpha")}), 2s});

  BootstrapEnv e = env();
  e.timings.backgroundWait = 50ms;
  const auto started = SteadyClock::now();
  auto loaded = loadCatalogWithRefresh(store, e, counted());
  const auto took = SteadyClock::now() - started;
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->CatalogSource, "last_good");
  // The lower bound shows that the caller did wait for the background run; the upper one, half of
  // the registry's 2 second delay, shows that it did not wait for its end.
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(bootstraps, 0);  // the background never goes through the caller's function

  // The background run still refreshes the cache.
  const auto deadline = SteadyClock::now() + 15s;
  // Polls the saved time, since the load gives no handle on the background run. The limit keeps a
  // run that never saves from hanging the test.
  while (store->LoadRegistrySnapshot()->SavedAt == savedBefore && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(store->LoadRegistrySnapshot()->SavedAt, savedBefore);
  std::this_thread::sleep_for(50ms);  // the rest of its writes
}

TEST_F(LoadTest, CancellationEndsTheWaitForTheBackground) {
  serve({"alpha"});
  ASSERT_TRUE(bootstrapCatalog(store, env()).has_value());
  age(2h);
  http->Serve(kRegistryURL, {200, registryReply({registryEnvelope("alpha")}), 10s});

  std::stop_source stop;
  BootstrapEnv e = env();
  e.context = ctx::Context().WithStopToken(stop.get_token());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = SteadyClock::now();
  auto loaded = loadCatalogWithRefresh(store, e, counted());
  // The background wait is left at its default of 2 seconds and the registry takes 10, so
  // finishing within 1 second can only be the work of the stop. The load still succeeds, because
  // the cached catalog was usable all along.
  EXPECT_LT(SteadyClock::now() - started, 1s);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->CatalogSource, "last_good");
  // The cancelled background run leaves the cache as it was; give it a moment
  // to end before the directory goes.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace sellbox::discovery
