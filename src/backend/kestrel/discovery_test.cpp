// Pins gateway discovery: a second address serving, suspect listings kept partial and uncached, lazily read
// candidates, failures without fallback, the snapshot then seed fallback, pass timing, health check.
// DiscoveryTest clears the gateway address variables and builds a backend over fake gateway, auth and cache.
#include "backend/kestrel/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "backend/kestrel/testing_fakes.hpp"
#include "errors/panic.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "mcp2cli/compose.hpp"
#include "mcp2cli/raw_tool_json.hpp"
#include "backend/kestrel/test_support.hpp"

namespace sellbox::backend::kestrel {
namespace {

using testing::FakeAuth;
using testing::FakeCache;
using testing::FakeGateway;
using namespace std::chrono_literals;

using testing::kFirst;
using testing::kSecond;

nlohmann::ordered_json rawTool(const std::string& name, const std::string& service) {
  return {{"name", name},
          {"description", "A tool."},
          {"inputSchema", {{"type", "object"}}},
          {"_meta", {{"toolkit", "veltrix"}, {"toolkit_service", service}}}};
}

nlohmann::ordered_json orderTools() {
  return nlohmann::ordered_json::array({rawTool("list_orders", "ulvo-order-server"),
                                        rawTool("get_order_detail", "ulvo-order-server")});
}

std::string listing(const nlohmann::ordered_json& tools, std::int64_t total) {
  return nlohmann::ordered_json{{"success", true}, {"data", {{"tools", tools}, {"total", total}}}}.dump();
}

// A catalog as discovery would have saved it.
std::string snapshotOf(const nlohmann::ordered_json& tools) {
  auto raw = mcp2cli::RawToolsFromJSON(tools);
  EXPECT_TRUE(raw);
  return ir::EncodeCatalog(ir::WithCatalogEvidence(mcp2cli::ComposeWithStats(*raw).Catalog, "complete", "live"));
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TARVO_LOCAL_GATEWAY_URL", "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "GATEWAY_PORT"}) {
      unsetenv(name);
    }
  }

  std::unique_ptr<Backend> build(bool withCache = true) {
    KestrelConfig config;
    config.Auth = auth;
    config.Client = gateway;
    if (withCache) config.Cache = cache;
    config.Version = " 1.2.3 ";
    return New(config).value();
  }

  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
};

TEST_F(DiscoveryTest, SecondAddressServesCompleteLiveCatalog) {
  gateway->Refuse(kFirst);
  gateway->Serve(kSecond, {{200, listing(orderTools(), 2)}});
  auto backend = build();
  ASSERT_EQ(backend->urls(), (std::vector<std::string>{kFirst, kSecond}));
  EXPECT_EQ(backend->KestrelRunner()->version(), "1.2.3");

  auto catalog = backend->Discover(ctx::Context());
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->CatalogStatus, "complete");
  EXPECT_EQ(catalog->CatalogSource, "live");
  EXPECT_FALSE(catalog->CatalogFresh);
  EXPECT_EQ(gateway->requests.size(), 2u);
  EXPECT_EQ(backend->KestrelRunner()->currentCatalogSource(), "live");

  const auto& request = gateway->requests.back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, std::string(kSecond) + "/mcp/proxy/tools");
  EXPECT_EQ(transport::HeaderValue(request.headers, "Accept"), "application/json");
  EXPECT_FALSE(transport::HeaderValue(request.headers, "Authorization").empty());
  EXPECT_FALSE(request.redirect_policy);
  EXPECT_EQ(request.timeout, 60s);

  // Only a complete live catalog becomes the snapshot, and it reads back.
  ASSERT_EQ(cache->sets, 1);
  auto stale = backend->loadCachedCatalog();
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(stale->CatalogRevision, catalog->CatalogRevision);
  // The embedded seed rides along as a compatibility candidate.
  ASSERT_FALSE(catalog->CompatibilityCandidateCatalogs.empty());
  EXPECT_EQ(catalog->CompatibilityCandidateCatalogs.back().CatalogSource, "seed");
}

TEST_F(DiscoveryTest, SuspectListingsArePartialAndNotCached) {
  struct Case {
    const char* name;
    std::int64_t total;
    bool freshCacheHasMoreServices;
  };
  const Case cases[] = {
      {"total above tool count", 3, false},
      {"total zero", 0, false},
      {"fresh cache has a service the live listing lacks", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeGateway>();
    cache = std::make_shared<FakeCache>();
    if (c.freshCacheHasMoreServices) {
      auto tools = orderTools();
      tools.push_back(rawTool("list_conversations", "ulvo-im-server"));
      cache->Put(std::string(kDefaultCacheKey), snapshotOf(tools), 1h);
    }
    gateway->Serve(kFirst, {{200, listing(orderTools(), c.total)}});
    auto backend = build();
    auto catalog = backend->Discover(ctx::Context());
    ASSERT_TRUE(catalog) << catalog.error().Text();
    EXPECT_EQ(catalog->CatalogStatus, "partial");
    EXPECT_EQ(catalog->CatalogSource, "live");
    EXPECT_EQ(cache->sets, 0);
    if (c.freshCacheHasMoreServices) {
      ASSERT_EQ(catalog->CompatibilityCandidateCatalogs.size(), 2u);
      EXPECT_TRUE(catalog->CompatibilityCandidateCatalogs.front().CatalogFresh);
    }
  }
}

TEST_F(DiscoveryTest, CompiledDiscoveryLeavesItsCandidatesUnreadUntilAsked) {
  auto compiled = std::make_shared<FakeCache>();
  auto invocation = [&] {
    KestrelConfig config;
    config.Auth = auth;
    config.Client = gateway;
    config.Cache = cache;
    config.Compiled = compiled;
    config.Version = "1.2.3";
    return New(config).value();
  };
  auto withChat = orderTools();
  withChat.push_back(rawTool("list_conversations", "ulvo-im-server"));
  gateway->Serve(kFirst, {{200, listing(withChat, 3)}});
  ASSERT_TRUE(invocation()->Discover(ctx::Context()));
  ASSERT_TRUE(invocation()->Discover(ctx::Context()));

  // The snapshot holds a service this listing lacks: the note tells without
  // decoding it, and the listing counts as partial.
  gateway->Serve(kFirst, {{200, listing(orderTools(), 2)}});
  auto backend = invocation();
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->CatalogStatus, "partial");
  EXPECT_TRUE(catalog->CompatibilityCandidateCatalogs.pending());
  const auto lastGood = backend->KestrelRunner()->fallbackState().LastGood;
  EXPECT_EQ(lastGood.CatalogSource, "last_good");
  EXPECT_TRUE(lastGood.CatalogFresh);
  EXPECT_EQ(lastGood.Products.size(), 2u);

  backend.reset();  // the candidates outlive the backend that found them
  ASSERT_EQ(catalog->CompatibilityCandidateCatalogs.size(), 2u);
  const ir::Catalog& fresh = catalog->CompatibilityCandidateCatalogs.front();
  EXPECT_TRUE(fresh.CatalogFresh);
  EXPECT_EQ(fresh.CatalogSource, "last_good");
  EXPECT_EQ(fresh.Products.size(), 2u);
  EXPECT_EQ(fresh.CatalogRevision, ir::ComputeCatalogRevision(fresh));
  EXPECT_EQ(catalog->CompatibilityCandidateCatalogs.back().CatalogSource, "seed");
}

TEST_F(DiscoveryTest, NonTransientFailuresEndDiscoveryWithoutFallback) {
  struct Case {
    const char* name;
    FakeGateway::Reply reply;
    const char* text;  // prefix
    const char* reason;
    int exit;
  };
  const std::string longBody(300, 'x');
  const Case cases[] = {
      {"404", {404, "no such route"}, "kestrel discover: HTTP 404: no such route", nullptr, 0},
      {"503 without authoritative scope", {503, longBody}, "kestrel discover: HTTP 503: ", nullptr, 0},
      {"401", {401, ""}, "Tarvo Desktop gateway returned 401 Unauthorized", "gateway_auth_rejected", 20},
      {"undecodable", {200, "<html>"}, "kestrel discover: decode envelope: ", nullptr, 0},
      {"refused", {200, R"({"success":false,"error":{"code":7}})"}, "kestrel discover: {\"code\":7}", nullptr, 0},
      // A bare listing, without the gateway's envelope around it.
      {"no envelope", {200, R"({"tools": []})"}, "kestrel discover: the tool listing has no success envelope",
       "mcp_invalid_response", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeGateway>();
    cache = std::make_shared<FakeCache>();
    cache->Put(std::string(kDefaultCacheKey), snapshotOf(orderTools()), 1h);
    gateway->Serve(kFirst, {c.reply});
    gateway->Serve(kSecond, {{200, listing(orderTools(), 2)}});
    auto catalog = build()->Discover(ctx::Context());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().Text().rfind(c.text, 0), 0u) << catalog.error().Text();
    EXPECT_EQ(gateway->requests.size(), 1u);
    // Plain failures are named by the catalog loader (catalog_load_failed).
    if (c.reason) {
      ASSERT_NE(catalog.error().Find(), nullptr);
      EXPECT_EQ(catalog.error().Find()->Reason, c.reason);
      EXPECT_EQ(errors::ExitCode(catalog.error()), c.exit);
    }
    if (c.exit == 20) {
      EXPECT_EQ(catalog.error().Find()->Hint, "[Tarvo Desktop] Launch the app.");
    }
  }
  // Bodies are cut after 200 bytes in the message.
  gateway = std::make_shared<FakeGateway>();
  gateway->Serve(kFirst, {{503, longBody}});
  auto catalog = build()->Discover(ctx::Context());
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().Text(), "kestrel discover: HTTP 503: " + longBody.substr(0, 200) + "…");
}

TEST_F(DiscoveryTest, FailedCredentialCheckSendsNothing) {
  auth->verifyError = errors::NewAuth("no token", {errors::WithReason("desktop_not_attached")});
  auto catalog = build()->Discover(ctx::Context());
  ASSERT_FALSE(catalog);
  EXPECT_TRUE(catalog.error().SameValue(auth->verifyError));
  EXPECT_TRUE(gateway->requests.empty());
}

// A gateway that timed out gets a second pass a real second later; one that
// refused every connection (nothing listens) falls back at once.
TEST_F(DiscoveryTest, GatewayDownFallsBackToSnapshotOfAnyAgeThenSeed) {
  struct Case {
    const char* name;
    std::optional<std::chrono::hours> snapshotAge;
    const char* source;
    bool fresh;
    const char* runnerSource;
    bool refused;
  };
  const Case cases[] = {
      {"stale snapshot", 24h * 8, "last_good", false, "last_good", false},
      {"fresh snapshot", 1h, "last_good", true, "last_good", false},
      {"no snapshot", std::nullopt, "seed", false, "seed_exact", false},
      {"no snapshot, refused", std::nullopt, "seed", false, "seed_exact", true},
      {"stale snapshot, refused", 24h * 8, "last_good", false, "last_good", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway = std::make_shared<FakeGateway>();
    if (!c.refused) {
      for (const char* url : {kFirst, kSecond}) gateway->Serve(url, {{0, "", transport::NetOp::kTimeout}});
    }
    cache = std::make_shared<FakeCache>();
    if (c.snapshotAge) cache->Put(std::string(kDefaultCacheKey), snapshotOf(orderTools()), *c.snapshotAge);
    auto backend = build();
    const auto started = std::chrono::steady_clock::now();
    auto catalog = backend->Discover(ctx::Context());
    ASSERT_TRUE(catalog) << catalog.error().Text();
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.refused) {
      EXPECT_LT(took, 1s);
      EXPECT_EQ(gateway->requests.size(), 2u);
    } else {
      EXPECT_GE(took, 1s);
      EXPECT_EQ(gateway->requests.size(), 4u);
    }
    EXPECT_EQ(catalog->CatalogStatus, "fallback");
    EXPECT_EQ(catalog->CatalogSource, c.source);
    EXPECT_EQ(catalog->CatalogFresh, c.fresh);
    EXPECT_EQ(backend->KestrelRunner()->currentCatalogSource(), c.runnerSource);
    EXPECT_EQ(cache->sets, 0);
  }
}

TEST_F(DiscoveryTest, EmptyListingTriesEveryAddressTwiceThenSeed) {
  gateway->Serve(kFirst, {{200, listing(nlohmann::ordered_json::array(), 0)}});
  gateway->Serve(kSecond, {{200, listing(nlohmann::ordered_json::array(), 0)}});
  auto backend = build(/*withCache=*/false);
  auto catalog = backend->Discover(ctx::Context());
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(gateway->requests.size(), 4u);
  EXPECT_EQ(catalog->CatalogSource, "seed");
}

TEST_F(DiscoveryTest, StoppedContextEndsTheWaitBetweenPasses) {
  for (const char* url : {kFirst, kSecond}) gateway->Serve(url, {{0, "", transport::NetOp::kTimeout}});
  std::stop_source stop;
  stop.request_stop();
  auto catalog = build()->Discover(ctx::Context().WithStopToken(stop.get_token()));
  ASSERT_FALSE(catalog);
  ASSERT_NE(catalog.error().Find(), nullptr);
  EXPECT_EQ(catalog.error().Find()->Reason, "request_canceled");
}

TEST_F(DiscoveryTest, HealthCheck) {
  gateway->Refuse(kFirst);
  gateway->Refuse(kSecond);
  auto down = build()->HealthCheck(ctx::Context());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Find()->Reason, "gateway_unreachable");
  EXPECT_EQ(gateway->requests.size(), 2u);

  gateway = std::make_shared<FakeGateway>();
  gateway->Serve(kFirst, {{503, ""}});
  auto unhealthy = build()->HealthCheck(ctx::Context());
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().Text(), "kestrel health: HTTP 503");
  EXPECT_EQ(gateway->requests.size(), 1u);
  EXPECT_EQ(gateway->requests[0].url, std::string(kFirst) + "/health");

  gateway = std::make_shared<FakeGateway>();
  gateway->Serve(kFirst, {{200, ""}});
  EXPECT_TRUE(build()->HealthCheck(ctx::Context()));
  auth->verifyError = errors::New("no token");
  auto unverified = build()->HealthCheck(ctx::Context());
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().SameValue(auth->verifyError));
}

TEST_F(DiscoveryTest, MissingCredentialsPanic) {
  KestrelConfig noAuth;
  noAuth.Client = gateway;
  EXPECT_THROW((void)New(noAuth), errors::Panic);
}

// The address is the user's setting, from the configuration or the
// environment: a refused one is an error to act on, not a crash.
TEST_F(DiscoveryTest, RefusedGatewayAddressIsAStructuredError) {
  struct Case {
    const char* url;
    const char* env;  // TARVO_LOCAL_GATEWAY_URL
  } cases[] = {
      {"http://example.com/", nullptr},
      {"", "http://example.com"},
      {"", "127.0.0.1:4097"},
      {"", "http://["},
      {"", "ftp://user:secret@127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + (c.env ? c.env : ""));
    if (c.env) setenv("TARVO_LOCAL_GATEWAY_URL", c.env, 1);
    KestrelConfig config;
    config.Auth = auth;
    config.Client = gateway;
    config.URL = c.url;
    auto built = New(config);
    unsetenv("TARVO_LOCAL_GATEWAY_URL");
    ASSERT_FALSE(built);
    const errors::Structured* s = built.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "backend_url_invalid");
    EXPECT_EQ(errors::ExitCode(built.error()), 50);
    EXPECT_EQ(built.error().Text().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(gateway->requests.empty());

  KestrelConfig fixed;
  fixed.Auth = auth;
  fixed.Client = gateway;
  fixed.URL = " https://gw.example.com// ";
  auto backend = New(fixed).value();
  EXPECT_EQ(backend->urls(), std::vector<std::string>{"https://gw.example.com"});
}

}  // namespace
}  // namespace sellbox::backend::kestrel
