// Pins the auth proxy client: candidate URLs by source, refused base URLs, request shape with basic
// credentials on loopback only, secrets registered, fallback on transport failures only, accepted replies.
// ProxyEnv clears and restores every variable the client reads; FakeHTTP scripts replies per URL.
#include "auth/proxy_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "errors/display.hpp"
#include "errors/secrets.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Clears every variable the client reads, then sets the given ones; puts
// all of them back afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(std::map<std::string, std::string> values = {}) {
    for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  strutil::ScopedEnvClear cleared_{"SELLBOX_AUTH_BACKEND_URL", "TARVO_LOCAL_GATEWAY_URL",
                                   "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "GATEWAY_PORT", "TARVO_GATEWAY_TOKEN",
                                   "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "TARVO_GATEWAY_USERNAME"};
};

// Scripted replies per URL; a URL without replies refuses the connection.
class FakeHTTP : public transport::HTTPClient {
 public:
  using Reply = std::expected<transport::HTTPResponse, errors::Error>;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<transport::HTTPRequest> sent;

  void On(const std::string& url, int status, std::string body) {
    replies[url].push_back(transport::HTTPResponse{status, {}, std::move(body), url});
  }
  void Fail(const std::string& url, transport::NetOp op) {
    replies[url].push_back(std::unexpected(errors::Typed("failed", transport::NetError{op, url})));
  }
  Reply Do(const ctx::Context&, const transport::HTTPRequest& request) override {
    sent.push_back(request);
    auto it = replies.find(request.url);
    if (it == replies.end() || it->second.empty()) {
      return std::unexpected(errors::Typed("dial tcp: connect: connection refused",
                                           transport::NetError{transport::NetOp::kDial, request.url}));
    }
    Reply r = it->second.front();
    it->second.pop_front();
    return r;
  }
  Strings URLs() const {
    Strings out;
    for (const auto& r : sent) out.push_back(r.url);
    return out;
  }
};

std::string reasonOf(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  return s ? s->Reason : "";
}

const std::string kToken = R"({"provider":"veltrix","tarvo_id":"42","access_token":"tok-1234567890abcdef"})";
const std::string k4097 = "http://127.0.0.1:4097/mcp/proxy";
const std::string k4098 = "http://127.0.0.1:4098/mcp/proxy";

TEST(AuthBackendURLsTest, CandidatesBySource) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string flag;
    Strings want;
  } cases[] = {
      {{}, "", {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"GATEWAY_PORT", " 5000 "}}, "", {"http://127.0.0.1:5000"}},
      // A port that is no decimal 1-65535 could steer the host; it is ignored.
      {{{"GATEWAY_PORT", "1@evil.example"}}, "", {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"GATEWAY_PORT", "65536"}}, "", {"http://127.0.0.1:4097", "http://127.0.0.1:4098"}},
      {{{"KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "http://localhost:9/"}, {"GATEWAY_PORT", "5000"}},
       "",
       {"http://localhost:9"}},
      {{{"TARVO_LOCAL_GATEWAY_URL", "https://gw.example///"}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_URL", "x"}},
       "",
       {"https://gw.example"}},
      {{{"SELLBOX_AUTH_BACKEND_URL", " http://[::1]:7 "}, {"TARVO_LOCAL_GATEWAY_URL", "x"}},
       "",
       {"http://[::1]:7"}},
      {{{"SELLBOX_AUTH_BACKEND_URL", "x"}}, "  HTTPS://proxy.example/base/ ", {"HTTPS://proxy.example/base"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ProxyEnv env(c.env);
    auto urls = resolveAuthBackendURLs(c.flag);
    ASSERT_TRUE(urls.has_value()) << urls.error().Text();
    EXPECT_EQ(*urls, c.want);
  }
}

TEST(AuthBackendURLsTest, RefusedBaseURLs) {
  struct Case {
    std::string url, message;
  } cases[] = {
      {"http://proxy.example:80", R"(HTTP not allowed for non-loopback host "proxy.example")"},
      {"http://LOCALHOST.evil.example", R"(HTTP not allowed for non-loopback host "localhost.evil.example")"},
      {"ftp://127.0.0.1", R"(unsupported backend URL scheme "ftp")"},
      {"127.0.0.1:4097", R"(invalid backend URL "127.0.0.1:4097")"},
      {"localhost:4097", R"(unsupported backend URL scheme "localhost")"},
      {"http://bad host", R"(invalid backend URL "http://bad host")"},
      {"http://u:pw@bad host/?token=abc", R"(invalid backend URL "http://bad host/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ProxyEnv env({{"SELLBOX_AUTH_BACKEND_URL", c.url}});
    auto urls = resolveAuthBackendURLs("");
    ASSERT_FALSE(urls.has_value());
    EXPECT_EQ(urls.error().Text(), c.message);
    EXPECT_EQ(reasonOf(urls.error()), "backend_url_invalid");
    EXPECT_EQ(errors::ExitCode(urls.error()), 50);
  }
}

struct FetchTest : ::testing::Test {
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  ProxyCall call{ctx::Context::Background(), http, std::chrono::seconds(7)};
};

TEST_F(FetchTest, RequestShapeAndBasicCredentialsOnLoopbackOnly) {
  ProxyEnv env({{"TARVO_GATEWAY_TOKEN", " gw-secret "}, {"TARVO_GATEWAY_USERNAME", " alice "}});
  http->On(k4097, 200, kToken);
  http->On("https://proxy.example/mcp/proxy", 200, kToken);

  auto local = fetchTokenFromSingleAuthProxy(call, "http://127.0.0.1:4097//", "veltrix", "");
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  auto remote = fetchTokenFromSingleAuthProxy(call, "https://proxy.example/", "shopline", "demo-store");
  ASSERT_TRUE(remote.has_value()) << remote.error().Text();

  ASSERT_THAT(http->URLs(), ElementsAre(k4097, "https://proxy.example/mcp/proxy"));
  const auto& a = http->sent[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.body, R"({"name":"get_auth_token","arguments":{"provider":"veltrix"}})");
  EXPECT_EQ(transport::HeaderValue(a.headers, "Content-Type"), "application/json");
  EXPECT_EQ(a.basic_user, "alice");
  EXPECT_EQ(a.basic_password, "gw-secret");
  EXPECT_EQ(a.timeout, std::chrono::seconds(7));
  EXPECT_EQ(a.max_response_bytes, 1024u * 1024u);

  const auto& b = http->sent[1];
  EXPECT_EQ(b.body, R"({"name":"get_auth_token","arguments":{"provider":"shopline","account_ref":"demo-store"}})");
  EXPECT_EQ(b.basic_user, "");
  EXPECT_EQ(b.basic_password, "");
  EXPECT_EQ(transport::HeaderValue(b.headers, "Authorization"), "");
}

TEST_F(FetchTest, BasicUserDefaultsAndFallbackPassword) {
  ProxyEnv env(std::map<std::string, std::string>{{"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "dbg"}});
  transport::HTTPRequest req;
  applyLocalGatewayBasicAuth(req, "http://localhost:4097");
  EXPECT_EQ(req.basic_user, "kestrel");
  EXPECT_EQ(req.basic_password, "dbg");

  ProxyEnv none;
  transport::HTTPRequest bare;
  applyLocalGatewayBasicAuth(bare, "http://127.0.0.1:4097");
  EXPECT_EQ(bare.basic_user, "");
}

TEST_F(FetchTest, TheGatewayPasswordAndTheFetchedTokenAreRegisteredAsSecrets) {
  errors::ForgetRegisteredSecrets();
  ProxyEnv env(std::map<std::string, std::string>{{"TARVO_GATEWAY_TOKEN", "gw-secret-7Hq2xLmP"}});
  http->On(k4097, 200, kToken);
  ASSERT_TRUE(fetchTokenFromSingleAuthProxy(call, "http://127.0.0.1:4097", "veltrix", "").has_value());
  EXPECT_EQ(errors::MaskRegisteredSecrets("gw-secret-7Hq2xLmP tok-1234567890abcdef"), "[REDACTED] [REDACTED]");
  errors::ForgetRegisteredSecrets();
}

TEST_F(FetchTest, OnlyTransportFailuresMoveToTheNextCandidate) {
  const Strings both = {"http://127.0.0.1:4097", "http://127.0.0.1:4098"};
  {
    ProxyEnv env;
    http->On(k4098, 200, kToken);
    auto got = fetchTokenFromAuthProxy(call, both, "veltrix", "");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->access_token, "tok-1234567890abcdef");
    EXPECT_THAT(http->URLs(), ElementsAre(k4097, k4098));
  }
  http->sent.clear();
  {
    http->On(k4097, 401, R"({"error":"denied"})");
    auto got = fetchTokenFromAuthProxy(call, both, "veltrix", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(reasonOf(got.error()), "auth_not_found");
    EXPECT_EQ(errors::ExitCode(got.error()), 25);
    EXPECT_THAT(http->URLs(), ElementsAre(k4097));
  }
  http->sent.clear();
  {
    auto got = fetchTokenFromAuthProxy(call, both, "veltrix", "");  // both refuse
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("auth proxy request failed: dial tcp"));
    EXPECT_THAT(errors::PublicMessage(got.error()), HasSubstr("（auth proxy request failed: dial tcp"));
    EXPECT_EQ(reasonOf(got.error()), "transport_error");
    EXPECT_EQ(errors::ExitCode(got.error()), 13);
    EXPECT_THAT(http->URLs(), ElementsAre(k4097, k4098));
  }
  {
    http->Fail(k4097, transport::NetOp::kTooLarge);
    auto got = fetchTokenFromAuthProxy(call, {"http://127.0.0.1:4097"}, "veltrix", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("read auth proxy response failed"));
  }
  auto none = fetchTokenFromAuthProxy(call, {}, "veltrix", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "auth backend URL is not configured");
  EXPECT_EQ(reasonOf(none.error()), "backend_url_missing");
}

std::string gatewayReply(const std::string& innerText) {
  nlohmann::ordered_json v = {{"success", true},
                              {"data", {{"content", {{{"type", "text"}, {"text", innerText}}}}, {"isError", false}}}};
  return v.dump();
}

TEST(ParseAuthProxyResponseTest, AcceptedShapes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  } cases[] = {
      {"top level, even with 500", 500, kToken},
      {"gateway reply", 200, gatewayReply(R"({"success":true,"data":)" + kToken + "}")},
      {"json-rpc envelope", 200, R"({"jsonrpc":"2.0","id":1,"result":)" + kToken + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAuthProxyResponse(c.status, c.body);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->access_token, "tok-1234567890abcdef");
    EXPECT_EQ(got->tarvo_id, "42");
    EXPECT_EQ(got->provider, "veltrix");
  }
  auto full = parseAuthProxyResponse(
      200, R"({"access_token":"t","account_ref":null,"zel_id":12,"expires_at":"2027-01-01","token_type":"bearer"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->account_ref.has_value());
  EXPECT_EQ(full->zel_id, 12);
  EXPECT_EQ(full->expires_at, std::optional<std::string>("2027-01-01"));
}

TEST(ParseAuthProxyResponseTest, Failures) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string text;
    std::string reason;
    int exit;
  } cases[] = {
      {"gateway false with Unauthorized", 200, R"({"success":false,"error":"Unauthorized: login first"})",
       "authorization required; please complete authorization with the corresponding MCP tool, then retry sellbox "
       "auth login",
       "auth_not_found", 25},
      {"gateway false with other text", 502, R"({"success":false,"error":" upstream down "})", "upstream down",
       "mcp_upstream_rejected", 11},
      {"gateway success without token", 200, gatewayReply(R"({"success":true,"data":{"access_token":" "}})"),
       "get_auth_token returned no access_token", "mcp_upstream_rejected", 11},
      {"gateway success with inner failure", 200, gatewayReply(R"({"success":false,"error":"x"})"),
       "get_auth_token returned no access_token", "mcp_upstream_rejected", 11},
      {"gateway success with no content, 401", 401, R"({"success":true,"data":{}})",
       "authorization required; please complete authorization with the corresponding MCP tool, then retry sellbox "
       "auth login",
       "auth_not_found", 25},
      {"envelope error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Forbidden"}})",
       "authorization required; please complete authorization with the corresponding MCP tool, then retry sellbox "
       "auth login",
       "auth_not_found", 25},
      {"envelope error without message", 418, R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})",
       "auth proxy returned HTTP 418", "mcp_upstream_rejected", 11},
      {"null result", 200, R"({"jsonrpc":"2.0","id":1,"result":null})", "proxy response did not include access_token",
       "", 70},
      {"no result", 200, R"({"jsonrpc":"2.0","id":1})", "auth proxy response did not include result",
       "transport_error", 13},
      {"result of the wrong type", 200, R"({"jsonrpc":"2.0","id":1,"result":"tok"})",
       "parse auth proxy result failed: token result is not an object", "transport_error", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAuthProxyResponse(c.status, c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    if (!c.reason.empty()) {
      EXPECT_EQ(reasonOf(got.error()), c.reason);
    }
    EXPECT_EQ(errors::ExitCode(got.error()), c.exit);
    // The display line names the cause after the remote-call label.
    if (c.reason == "mcp_upstream_rejected" || c.reason == "transport_error") {
      EXPECT_THAT(errors::PublicMessage(got.error()), HasSubstr("（" + c.text + "）"));
    }
  }

  auto notJSON = parseAuthProxyResponse(200, "<html>bad gateway</html>");
  ASSERT_FALSE(notJSON.has_value());
  EXPECT_THAT(notJSON.error().Text(), HasSubstr("parse auth proxy response failed: "));
  EXPECT_EQ(reasonOf(notJSON.error()), "transport_error");
  EXPECT_EQ(notJSON.error().Find()->Hint, "Check whether the MCP proxy returned valid JSON.");
}

}  // namespace
}  // namespace sellbox::auth
