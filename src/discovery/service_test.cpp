// Pins the discovery service: registry servers, warnings and failures, error bodies, the bearer token only to
// trusted secure or loopback hosts, detail fetches and what the cache keeps of them, and snapshot ages.
// Fixture: a FakeRegistry answering by exact URL and recording requests, and a store on a temp dir and clock.
#include "discovery/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "discovery/test_support.hpp"
#include "transport/http.hpp"

namespace sellbox::discovery {
namespace {

using Json = nlohmann::ordered_json;
using testing::kRegistryURL;
using testing::TempDir;
using namespace std::chrono_literals;

// Answers by exact URL; an unknown URL is a refused connection. Records
// every request.
class FakeRegistry final : public transport::HTTPClient {
 public:
  // Serving a URL a second time replaces its reply, so the table tests below can reuse one address
  // row after row.
  void Serve(const std::string& url, int status, std::string body) { replies_[url] = {status, std::move(body)}; }

  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    // Recorded before the lookup, so a refused connection still counts as a request that went out.
    requests.push_back(request);
    auto it = replies_.find(request.url);
    if (it == replies_.end()) {
      // The error carries a typed NetError beside its text. The Failures test looks for that type
      // again after the service has put its own prefix on the text.
      return std::unexpected(errors::Typed("dial tcp: connect: connection refused",
                                           transport::NetError{transport::NetOp::kDial, request.url}));
    }
    transport::HTTPResponse response;
    response.status = it->second.first;
    response.body = it->second.second;
    // The final address is the requested one, so no reply here looks redirected. The redirect
    // policy is tested by calling it directly on a recorded request.
    response.final_url = request.url;
    return response;
  }

  std::vector<transport::HTTPRequest> requests;

 private:
  std::map<std::string, std::pair<int, std::string>> replies_;
};


constexpr const char* kDetailURL = "https://registry.example.com/detail/orders";

// The tests read an empty result as "no token was sent".
std::string authHeader(const transport::HTTPRequest& request) {
  return transport::HeaderValue(request.headers, "Authorization");
}

// The JSON library turns a braced list into an object when each element is a pair that starts with
// a string, which is what makes these nested braces an object. An empty `tools` gives a successful
// reply with an empty array, which the cache tests use as a detail not worth keeping.
Json detailReply(const std::vector<Json>& tools) {
  return {{"success", true}, {"data", {{"domainName", "orders"}, {"tools", Json(tools)}}}};
}

// An empty version is written out as "actionVersion":"" and not left out. The tests use it for a
// tool that declares no version.
Json detailTool(const std::string& name, const std::string& version, const std::string& title = "") {
  return {{"toolName", name}, {"actionVersion", version}, {"toolTitle", title}};
}

// The key "orders" ends up in the cache entry names checked below, such as detail_orders,
// versions_orders and tools_orders. Pass another detail URL to reach a different reply, or "" for
// a server without one.
ServerConfig ordersServer(const std::string& detailURL = kDetailURL) {
  ServerConfig s;
  s.Key = s.DomainName = "orders";
  s.CallType = "mcp";
  s.Name = s.Command = "order";
  s.Endpoint = "https://mcp.example.com/orders";
  s.Locator = {"orders", detailURL};
  return s;
}

struct Fixture : ::testing::Test {
  TempDir dir;
  // Time stands still at this value until a test assigns a new one.
  cache::TimePoint now = std::chrono::system_clock::now();
  // Declared after `dir` and `now` because members are built in this order and the store takes the
  // directory's path at once. Its clock reads `now` through `this`, so a copy of the clock still
  // follows this fixture's time.
  cache::Store store{dir.path(), [this] { return now; }};
  std::shared_ptr<FakeRegistry> http = std::make_shared<FakeRegistry>();

  // The token is padded with blanks, so a header of exactly "Bearer tok-123" also proves the
  // trimming. Each call builds a new service, so what one call leaves for the next must have gone
  // through the store.
  Service service(std::optional<cache::Store> s, std::string token = "tok-123") {
    return NewService(std::move(s), {"registry.example.com"}, {WithAuthToken(" " + token + " "), WithHTTPClient(http)});
  }
  Service service() { return service(store); }
};

using RegistryTest = Fixture;

TEST_F(RegistryTest, ServersAndWarnings) {
  // The entry needs all five of domain name, call type, call URL, detail URL and command, since
  // the normaliser drops an entry lacking one of them without a warning.
  Json env = {{"server",
               {{"domainName", "orders"}, {"callType", "mcp"}, {"callUrl", "https://m"}, {"detailUrl", kDetailURL}}},
              {"cli", {{"command", "order"}}}};
  Json bad = env;
  // Used in a cache entry name, this value would climb out of the cache directory. That one server
  // is skipped with a warning and its neighbour is still returned.
  bad["server"]["domainName"] = "../../etc";
  // A reply that says it failed but gives no reason is used as it stands.
  http->Serve(kRegistryURL, 200, Json{{"success", false}, {"data", {{"servers", {env, bad}}}}}.dump());
  auto got = service().FetchRegistry(ctx::Context(), kRegistryURL);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Servers.size(), 1u);
  EXPECT_EQ(got->Servers[0].Key, "orders");
  EXPECT_EQ(got->Warnings.size(), 1u);
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].method, "GET");
  EXPECT_EQ(authHeader(http->requests[0]), "Bearer tok-123");
}

TEST_F(RegistryTest, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string wantText;    // prefix of the error text
    std::string wantReason;  // empty: a plain error
  };
  // A 401 or 403 picks the reason by status, and the body gives at most the text. In a 200 reply
  // with success false the words of the message decide, so "Access denied for seller" becomes
  // auth_forbidden and "maintenance" stays a plain error. The 404 row shows that such words do not
  // count under another status: "forbidden" there is still a plain HTTP error.
  const Case cases[] = {
      {401, R"({"message":" token expired "})", "token expired", "auth_expired"},
      {403, "", "dynamic catalog discovery unauthorized", "auth_forbidden"},
      {401, R"({"error":{"message":"session gone"}})", "session gone", "auth_expired"},
      {500, "oops", "fetch registry: HTTP 500", ""},
      {404, R"({"message":"forbidden"})", "fetch registry: HTTP 404", ""},
      {200, R"({"success":false,"message":" Authorization Required "})", "Authorization Required", "auth_expired"},
      {200, R"({"success":false,"message":"Access denied for seller"})", "Access denied for seller", "auth_forbidden"},
      {200, R"({"success":false,"message":"maintenance"})", "fetch registry: maintenance", ""},
      {200, "{not json", "parse registry: ", ""},
  };
  for (const auto& c : cases) {
    http->Serve(kRegistryURL, c.status, c.body);
    auto got = service().FetchRegistry(ctx::Context(), kRegistryURL);
    ASSERT_FALSE(got.has_value()) << c.body;
    const errors::Error& err = got.error();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The "parse registry: " row needs it, as the parser's own wording follows the prefix.
    EXPECT_EQ(err.Text().rfind(c.wantText, 0), 0u) << err.Text();
    const errors::Structured* record = err.Find();
    // Callers tell the two kinds apart by the structured record, so a plain error must have none
    // and the checks below do not apply to it.
    if (c.wantReason.empty()) {
      EXPECT_EQ(record, nullptr) << err.Text();
      continue;
    }
    ASSERT_NE(record, nullptr) << err.Text();
    EXPECT_EQ(record->Category, errors::Category::Auth);
    EXPECT_EQ(record->Reason, c.wantReason);
    // Both auth reasons share one exit code; the hint and the suggested command tell them apart.
    EXPECT_EQ(errors::ExitCode(err), 20);
    bool expired = c.wantReason == "auth_expired";
    EXPECT_EQ(record->Hint, expired ? kAuthExpiredHint : kAuthForbiddenHint);
    EXPECT_EQ(record->Actions,
              std::vector<std::string>{expired ? "sellbox auth login" : "sellbox auth status"});
  }

  // This address was never served, so the fake refuses it. The wrapped error must keep the
  // transport's full text after the prefix and still give up its NetError.
  auto refused = service().FetchRegistry(ctx::Context(), "https://elsewhere.example.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "fetch registry: dial tcp: connect: connection refused");
  EXPECT_NE(errors::As<transport::NetError>(refused.error()), nullptr);

  // The blank in the host makes the address unusable. The prefix differs from "fetch registry: ",
  // which shows that building the request failed and not the exchange.
  auto unbuildable = service().FetchRegistry(ctx::Context(), "https://bad host/");
  ASSERT_FALSE(unbuildable.has_value());
  EXPECT_EQ(unbuildable.error().Text().rfind("create registry request: ", 0), 0u) << unbuildable.error().Text();
}

TEST(ErrorBody, MessageFieldsInOrder) {
  // `message` is tried first, then `error` as a text, then the message inside `error`, and last
  // the whole trimmed body. A blank or non-text field is passed over: with "message":1 and an
  // inner " inner " the result is "inner". When an object has no usable text, as in
  // {"error":{"code":3}}, the body itself is returned.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"({"message":" m ","error":"e"})", "m"},
      {R"({"message":" ","error":"e"})", "e"},
      {R"({"message":1,"error":{"message":" inner "}})", "inner"},
      {R"({"error":{"code":3}})", R"({"error":{"code":3}})"},
      {" plain text ", "plain text"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(ErrorMessage(body), want) << body;
  // Only the first MiB is read: a long body loses its tail.
  std::string huge = "x" + std::string(2 * 1024 * 1024, ' ') + "tail";
  // The 2 MiB of blanks push "tail" beyond the cut, and trimming then removes the blanks before
  // it. Reading the whole body would give a text ending in "tail".
  EXPECT_EQ(ErrorMessage(huge), "x");
}

TEST_F(RegistryTest, BearerTokenOnlyToTrustedSecureOrLoopbackHosts) {
  struct Case {
    std::vector<std::string> trusted;
    std::string url;
    std::string token;
    bool sent;
  };
  // The host must match the trusted list regardless of case, the address must be HTTPS or
  // loopback, and the token must not be blank. "*.example.com" covers cdn.example.com and
  // example.com itself but not badexample.com, and a bare "*" matches nothing.
  const Case cases[] = {
      {{"registry.example.com"}, "https://REGISTRY.example.com/x", "t", true},
      {{"registry.example.com"}, "http://registry.example.com/x", "t", false},  // clear text off loopback
      {{"127.0.0.1"}, "http://127.0.0.1:8080/x", "t", true},
      {{"localhost"}, "http://localhost/x", "t", true},
      {{"*.example.com"}, "https://cdn.example.com/x", "t", true},
      {{"*.example.com"}, "https://example.com/x", "t", true},
      {{"*.example.com"}, "https://badexample.com/x", "t", false},
      {{"*"}, "https://any.example.com/x", "t", false},
      {{"registry.example.com"}, "https://other.example.com/x", "t", false},
      {{"registry.example.com"}, "https://registry.example.com/x", "  ", false},
  };
  for (const auto& c : cases) {
    http->requests.clear();
    // The reply does not matter here, as only the request that went out is examined.
    http->Serve(c.url, 500, "");
    Service s = NewService(std::nullopt, c.trusted, {WithAuthToken(c.token), WithHTTPClient(http)});
    (void)s.FetchRegistry(ctx::Context(), c.url);
    // Withholding the token does not stop the request; it goes out without the header.
    ASSERT_EQ(http->requests.size(), 1u);
    const auto& request = http->requests[0];
    EXPECT_EQ(!authHeader(request).empty(), c.sent) << c.url;
    ASSERT_TRUE(request.redirect_policy) << c.url;
    // With a token every hop must stay HTTPS or loopback; the HTTP client
    // drops the header on any change of origin.
    auto toPlain = request.redirect_policy("http://evil.example.net/x", {c.url});
    // `toPlain` holds a value when the policy allows the hop. A request without a token may move
    // to plain HTTP, so the result must be the opposite of `sent`.
    EXPECT_EQ(toPlain.has_value(), !c.sent) << c.url;
    // Another scheme is refused with or without a token, and so is an HTTPS hop once eleven
    // addresses have been visited.
    EXPECT_FALSE(request.redirect_policy("ftp://x/", {c.url}).has_value());
    EXPECT_FALSE(request.redirect_policy("https://x/", std::vector<std::string>(11, c.url)).has_value());
  }
}

using DetailTest = Fixture;

TEST_F(DetailTest, DetailFailures) {
  struct Case {
    int status;
    std::string body;
    std::string wantText;
    std::string wantReason;
  };
  // Without a message the error text is built from the code, and a missing code reads as 0. The
  // words that mark an auth failure are matched regardless of case. In the last row the tool name
  // is a number where the field table wants a string, so decoding fails.
  const Case cases[] = {
      {200, R"({"success":false,"code":7})", "detail failed: code 7", ""},
      {200, R"({"success":false})", "detail failed: code 0", ""},
      {200, R"({"success":false,"code":7,"message":"Permission DENIED"})", "Permission DENIED", "auth_forbidden"},
      {200, R"({"success":false,"message":"Unauthorized"})", "Unauthorized", "auth_expired"},
      {401, "", "dynamic catalog detail unauthorized", "auth_expired"},
      {404, "", "fetch detail: HTTP 404", ""},
      {200, R"({"success":true,"data":{"tools":[{"toolName":3}]}})", "parse detail: ", ""},
  };
  for (const auto& c : cases) {
    http->Serve(kDetailURL, c.status, c.body);
    // Without a store each row has to come from the fake, and nothing kept from an earlier row can
    // answer.
    auto got = service(std::nullopt).FetchTools(ctx::Context(), false, ordersServer());
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text().rfind(c.wantText, 0), 0u) << got.error().Text();
    const errors::Structured* record = got.error().Find();
    if (c.wantReason.empty()) {
      EXPECT_EQ(record, nullptr);
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Reason, c.wantReason);
    }
  }
  auto refused = service(std::nullopt).FetchTools(ctx::Context(), false, ordersServer("https://gone.example.com/d"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text().rfind("fetch detail: ", 0), 0u);

  http->requests.clear();
  // Empty and blank addresses differ: "" gives no tools and sends no request, while "  " is an
  // error.
  auto none = service().FetchTools(ctx::Context(), false, ordersServer(""));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(http->requests.empty());
  auto blank = service().FetchTools(ctx::Context(), false, ordersServer("  "));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "detail URL is empty");
}

TEST_F(DetailTest, TokenWithheldFromPlainHTTPDetailAddress) {
  // The host is on the fixture's trusted list, so the plain scheme alone is what withholds the
  // token.
  const std::string plain = "http://registry.example.com/detail/orders";
  http->Serve(plain, 200, detailReply({detailTool("list_orders", "1")}).dump());
  auto got = service().FetchTools(ctx::Context(), false, ordersServer(plain));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(authHeader(http->requests[0]), "");
}

TEST_F(DetailTest, NetworkFetchStoresDetailAndKeepsOneToolPerName) {
  http->Serve(kDetailURL, 200,
              detailReply({detailTool("a", "1", "first"), detailTool("b", ""), detailTool("a", "2", "second")}).dump());
  auto got = service().FetchToolsCacheFirst(ctx::Context(), ordersServer());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->FromCache);
  ASSERT_EQ(got->Tools.size(), 2u);
  // A repeated name keeps the place of its first listing and the content of its last, so "a" stays
  // first but has the title "second".
  EXPECT_EQ(got->Tools[0].RPCName, "a");
  EXPECT_EQ(got->Tools[0].Title, "second");
  EXPECT_EQ(got->Tools[1].RPCName, "b");

  auto versions = store.Get("versions_orders");
  ASSERT_TRUE(versions.has_value());
  // Tools without a version are left out of the record and the later listing wins, so "b" is
  // absent and "a" is "2". The extra parentheses keep the macro from splitting the braces at the
  // comma.
  EXPECT_EQ(Json::parse(versions->Data), (Json{{"a", "2"}}));
  EXPECT_TRUE(store.Get("detail_orders").has_value());
  EXPECT_TRUE(store.LoadDetailSnapshot("orders").has_value());

  // Now the snapshot serves; no further request.
  http->requests.clear();
  auto again = service().FetchToolsCacheFirst(ctx::Context(), ordersServer());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->FromCache);
  EXPECT_EQ(again->Tools.size(), 3u);  // the cached build keeps every listed tool
  EXPECT_TRUE(http->requests.empty());
}

TEST_F(DetailTest, SnapshotAgeDecidesBetweenCacheAndForcedFetch) {
  std::string cached = detailReply({detailTool("cached_tool", "1")}).dump();
  // The cached and the served tool have different names, so the name in the result tells where it
  // came from.
  http->Serve(kDetailURL, 200, detailReply({detailTool("network_tool", "1")}).dump());
  cache::TimePoint saved = now;

  // Both the snapshot and the plain entry are written, so neither can serve the old detail
  // unnoticed in the second half of the test.
  ASSERT_TRUE(store.SaveDetailSnapshot("orders", cached).has_value());
  ASSERT_TRUE(store.Set("detail_orders", cached).has_value());
  now = saved + 30min;
  auto young = service().FetchToolsCacheFirst(ctx::Context(), ordersServer());
  ASSERT_TRUE(young.has_value());
  EXPECT_TRUE(young->FromCache);
  ASSERT_EQ(young->Tools.size(), 1u);
  EXPECT_EQ(young->Tools[0].RPCName, "cached_tool");
  EXPECT_TRUE(http->requests.empty());

  // Two hours on, neither the snapshot nor the plain entry may serve.
  now = saved + 2h;
  auto old = service().FetchToolsCacheFirst(ctx::Context(), ordersServer());
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_FALSE(old->FromCache);
  ASSERT_EQ(old->Tools.size(), 1u);
  EXPECT_EQ(old->Tools[0].RPCName, "network_tool");
  EXPECT_EQ(http->requests.size(), 1u);

  // FetchTools alone also forces the request when revalidation is due.
  now = saved + 3h;
  // The snapshot is written with a clock set back to `saved` and is three hours old at the next
  // call. The one left by the fetch above would be one hour old.
  ASSERT_TRUE(store.WithNowFunc([&] { return saved; }).SaveDetailSnapshot("orders", cached).has_value());
  http->requests.clear();
  auto tools = service().FetchTools(ctx::Context(), false, ordersServer());
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ((*tools)[0].RPCName, "network_tool");
  EXPECT_EQ(http->requests.size(), 1u);
}

TEST_F(DetailTest, CachedDetailWithoutToolsOrFailedIsPassedOver) {
  http->Serve(kDetailURL, 200, detailReply({detailTool("network_tool", "1")}).dump());
  // A successful reply with no tools, a failed reply and a text that is not JSON must each lead to
  // one request, not to an empty list or a parse error.
  for (const std::string& cached : {detailReply({}).dump(), std::string(R"({"success":false})"),
                                    std::string("{broken")}) {
    // A new directory for each round, because a fetch stores its reply and that would serve the
    // next round.
    TempDir fresh;
    cache::Store s(fresh.path());
    ASSERT_TRUE(s.Set("detail_orders", cached).has_value());
    http->requests.clear();
    auto got = service(s).FetchToolsCacheFirst(ctx::Context(), ordersServer());
    ASSERT_TRUE(got.has_value()) << cached;
    EXPECT_FALSE(got->FromCache) << cached;
    EXPECT_EQ(http->requests.size(), 1u) << cached;
  }
}

TEST_F(DetailTest, ActionVersionChangeVoidsStoredTools) {
  // An empty list is enough, as the test looks only at whether the entries are still there. An
  // ASSERT inside a lambda leaves the lambda and not the test.
  auto seedTools = [&] {
    ASSERT_TRUE(store.Set("tools_orders", "[]").has_value());
    ASSERT_TRUE(store.SaveToolsSnapshot("orders", "[]").has_value());
  };
  // True only when the plain entry and the snapshot both survive. A false result may mean that
  // just one is gone, so the changed-version case checks each by itself.
  auto toolsKept = [&] { return store.Get("tools_orders").has_value() && store.LoadToolsSnapshot("orders").has_value(); };
  auto fetchWith = [&](const std::vector<Json>& tools) {
    http->Serve(kDetailURL, 200, detailReply(tools).dump());
    // The cases depend on each call reading the newly served list and not a stored detail, hence
    // the `true`.
    auto got = service().FetchTools(ctx::Context(), true, ordersServer());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  };

  seedTools();
  fetchWith({detailTool("b", "")});
  EXPECT_TRUE(toolsKept()) << "no versions, none stored";

  // This records {"a":"1"}. The first appearance of a version is itself a change, so the tools are
  // seeded after this call and not before it.
  fetchWith({detailTool("a", "1"), detailTool("b", "")});
  seedTools();
  fetchWith({detailTool("a", "1"), detailTool("b", "")});
  EXPECT_TRUE(toolsKept()) << "unchanged versions";

  fetchWith({detailTool("a", "2"), detailTool("b", "")});
  EXPECT_FALSE(store.Get("tools_orders").has_value()) << "changed version";
  EXPECT_FALSE(store.LoadToolsSnapshot("orders").has_value());

  // The stored tools are gone by now and must be seeded again. Next "b" goes from no version to
  // "1" while "a" stays at "2", so a new key alone must void them.
  seedTools();
  fetchWith({detailTool("a", "2"), detailTool("b", "1")});
  EXPECT_FALSE(toolsKept()) << "added version";
}

TEST_F(DetailTest, CacheWriteFailuresDoNotFailTheFetch) {
  std::string file = dir.path() + "/not-a-dir";
  // A regular file stands where the cache's parent directory would be, so no directory can be made
  // below it and each write must fail.
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  http->Serve(kDetailURL, 200, detailReply({detailTool("a", "1")}).dump());
  auto got = service(cache::Store(file + "/cache")).FetchToolsCacheFirst(ctx::Context(), ordersServer());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Tools.size(), 1u);
}

TEST_F(RegistryTest, CacheRegistryStoresServerList) {
  // With no store there is nothing to write, and that counts as success.
  EXPECT_TRUE(service(std::nullopt).CacheRegistry({ordersServer()}).has_value());
  ASSERT_TRUE(service().CacheRegistry({ordersServer()}).has_value());
  auto entry = store.Get("registry");
  ASSERT_TRUE(entry.has_value());
  // Reading back through the real decoder covers the fields that are left out when empty, which
  // must return as their defaults for the comparison to hold.
  auto back = DecodeServerConfigs(entry->Data);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], ordersServer());
}

TEST(CacheKeys, DetailEntrySanitisesTheDomain) {
  // The outer blanks are trimmed first; then each slash, backslash, colon, blank, question mark,
  // ampersand and equals sign inside becomes an underscore.
  EXPECT_EQ(DetailEntryName(" a/b\\c:d e?f&g=h "), "detail_a_b_c_d_e_f_g_h");
  EXPECT_EQ(VersionsEntryName("k"), "versions_k");
  EXPECT_EQ(ToolsEntryName("k"), "tools_k");
}

}  // namespace
}  // namespace sellbox::discovery
