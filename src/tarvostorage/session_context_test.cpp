/*
 * Exercises SessionContextClient and ConnectorAccount against scripted replies, without a network.
 * A test queues replies by full URL in FakeHTTP, calls the fixture's Fetch, then checks the
 * returned snapshot or error, often together with the requests the fake recorded. A successful
 * fetch reads /space/current, then the provider's /connectors path, then /space/current again, so
 * the order of replies queued for one URL decides what the first read and the recheck see. The
 * fixture and the client share the fake transport, the fake auth source and the environment map,
 * so a test can change them between fetches.
 */
#include "tarvostorage/session_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>

namespace sellbox::tarvostorage {
namespace {

using transport::HTTPRequest;
using transport::HTTPResponse;
using transport::NetError;
using transport::NetOp;

// Replies per URL, consumed in order; the last one repeats. Records every
// request made.
class FakeHTTP : public transport::HTTPClient {
 public:
  using Reply = std::expected<HTTPResponse, errors::Error>;
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<HTTPRequest> sent;

  void On(const std::string& url, Reply reply) { replies[url].push_back(std::move(reply)); }

  std::expected<HTTPResponse, errors::Error> Do(const ctx::Context&, const HTTPRequest& request) override {
    // Recorded before the lookup, so refused and oversized calls appear in URLs() too.
    sent.push_back(request);
    auto it = replies.find(request.url);
    // A URL without a script acts like a port where nothing listens; a test makes an address
    // refuse by leaving it out.
    if (it == replies.end() || it->second.empty()) return netFailure(NetOp::kDial, request.url);
    Reply r = it->second.front();
    // Keeping the last reply lets the single /space/current reply from Serve answer both the first
    // read and the recheck.
    if (it->second.size() > 1) it->second.pop_front();
    // A limit of 0 means no limit here. The comparison is strict: with a limit of 65536, a body of
    // 65536 bytes passes and one of 65537 becomes kTooLarge.
    if (r && request.max_response_bytes && r->body.size() > request.max_response_bytes) {
      return netFailure(NetOp::kTooLarge, request.url);
    }
    return r;
  }

  static Reply netFailure(NetOp op, const std::string& url) {
    // The text is the same for every op; only the NetError record tells a refused dial from a
    // timeout or an oversized body.
    return std::unexpected(errors::Typed("dial tcp: failure", NetError{op, url}));
  }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.url);
    return out;
  }
};

class FakeAuth : public backend::auth::AuthSource {
 public:
  bool has_token = true;
  std::expected<void, errors::Error> ApplyTo(const ctx::Context&, HTTPRequest* request) const override {
    // Delegates to Verify so that a missing token gives the same error through both entry points.
    if (!has_token) return Verify();
    // The snapshot test compares this header value literally, so the two must change together.
    request->headers.emplace_back("Authorization", "Basic a2VzdHJlbDp0");
    return {};
  }
  std::string Name() const override { return "fake"; }
  std::string RefreshHint() const override { return ""; }
  std::expected<void, errors::Error> Verify() const override {
    if (has_token) return {};
    return std::unexpected(errors::NewAuth("no token", {errors::WithReason("desktop_not_attached")}));
  }
};

// Despite the name it builds a reply of any status; tests pass 401, 502 and 302 as well.
HTTPResponse ok(const std::string& body, int status = 200) { return HTTPResponse{status, {}, body, ""}; }

const std::string kA = "http://127.0.0.1:4097";
const std::string kB = "http://127.0.0.1:4098";
const std::string kSpace = R"({"success":true,"data":{"accountId":"x","storageKey":"key-1"}})";
// The wanted account comes second, so a lookup has to skip "other". Its authResult is JSON text
// inside a JSON string, and the zel_id there has 20 digits, more than a 64-bit integer can hold.
const std::string kConnectors =
    R"({"success":true,"data":{"id":"shop","accounts":[
      {"accountId":"other","status":"connected"},
      {"accountId":"12345","status":"Connected","fields":{"login_id":" seller "},
       "authResult":"{\"zel_id\":98765432109876543210,\"login_id\":\"ignored\"}"}]}})";

// Members are initialised in declaration order, so http, auth and env must stay above client. The
// lambda reads env at each call, which lets a test set a variable after the client has been built.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
  std::map<std::string, std::string> env;
  SessionContextClient client{http, auth, [this](const std::string& n) {
                                auto it = env.find(n);
                                return it == env.end() ? std::string() : it->second;
                              }};

  // Appends to the queues instead of replacing them; a test that scripts the same address twice
  // has to clear replies first.
  void Serve(const std::string& base, const std::string& space = kSpace) {
    http->On(base + "/space/current", ok(space));
    http->On(base + "/connectors/shop", ok(kConnectors));
  }
  std::expected<SessionStorageContext, errors::Error> Fetch(std::string_view id = "shop:12345") {
    return client.fetch(ctx::Context(), id);
  }
};

// The details are compared only when a stage is given; without one, the kind argument is ignored.
// An ASSERT failure leaves this helper but not the calling test.
void ExpectError(const std::expected<SessionStorageContext, errors::Error>& got, const std::string& message,
                 const std::string& reason, const std::string& subreason, const std::string& stage = "",
                 const std::string& kind = "") {
  ASSERT_FALSE(got.has_value());
  const errors::Structured* s = got.error().Find();
  ASSERT_NE(s, nullptr) << got.error().Text();
  EXPECT_EQ(s->Message, message);
  EXPECT_EQ(s->Reason, reason);
  EXPECT_EQ(s->Subreason, subreason);
  if (!stage.empty()) {
    ASSERT_TRUE(s->Details);
    EXPECT_EQ((*s->Details)["stage"], stage);
    EXPECT_EQ((*s->Details)["failure_kind"], kind);
  }
}

// Port A has no script and refuses, so the search moves to port B and stays there for the
// remaining three requests. The blanks around both halves of the id must be trimmed for the lookup
// to match.
TEST_F(Fixture, SnapshotFromSecondPortWhenFirstRefuses) {
  Serve(kB);
  auto got = Fetch(" shop : 12345 ");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->StorageKey, "key-1");
  EXPECT_EQ(got->Provider, "shop");
  EXPECT_EQ(got->ConnectorAccountID, "12345");
  EXPECT_EQ(got->ConnectorStatus, "Connected");
  EXPECT_EQ(got->ZelID, "98765432109876543210");  // exact, not through a double
  EXPECT_EQ(got->LoginID, "seller");              // fields win over authResult
  EXPECT_THAT(http->URLs(), ::testing::ElementsAre(kA + "/space/current", kB + "/space/current",
                                                   kB + "/connectors/shop", kB + "/space/current"));
  const auto& req = http->sent.back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(transport::HeaderValue(req.headers, "Accept"), "application/json");
  EXPECT_EQ(transport::HeaderValue(req.headers, "Authorization"), "Basic a2VzdHJlbDp0");
  EXPECT_FALSE(req.redirect_policy);
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
}

// Port B would serve a full snapshot, so a client that went on after the 401 would succeed and
// fail this test.
TEST_F(Fixture, RejectionsAtOneAddressEndTheSearch) {
  http->On(kA + "/space/current", ok("", 401));
  Serve(kB);
  auto got = Fetch();
  ExpectError(got, "session context authentication rejected", "auth_error", "session_context_auth_rejected",
              "space_current", "auth_rejected");
  EXPECT_EQ(got.error().Find()->Category, errors::Category::Auth);
  EXPECT_EQ(http->sent.size(), 1u);
}

// A 502 counts as a transport failure and lets the search continue. The error then carries the
// kind of the last address tried: "timeout" from port B, not the 502 from port A.
TEST_F(Fixture, TransportFailuresOnEveryAddress) {
  http->On(kA + "/space/current", ok("", 502));
  http->On(kB + "/space/current", FakeHTTP::netFailure(NetOp::kTimeout, kB));
  ExpectError(Fetch(), "session context gateway unavailable", "transport_error", "session_context_unavailable",
              "space_current", "timeout");

  env["TARVO_LOCAL_GATEWAY_URL"] = "http://10.1.1.1:4097";
  // Drops the requests of the first fetch; otherwise the emptiness check below would see them.
  http->sent.clear();
  ExpectError(Fetch(), "session context gateway unavailable", "transport_error", "session_context_unavailable",
              "gateway_resolution", "invalid_gateway_url");
  EXPECT_TRUE(http->sent.empty());  // credentials never went to the non-loopback host
}

TEST_F(Fixture, ConnectIDCheckedAfterTokenAndBeforeRequests) {
  // One id without a colon, one with an empty provider and one whose account is blank after
  // trimming.
  for (const char* bad : {"shop12345", ":12345", "shop: "}) {
    ExpectError(Fetch(bad), "malformed connectId in session trace", "invalid_parameter_value",
                "invalid_session_connect_id");
  }
  // This id is malformed too, so getting the token error proves that the token is checked first.
  auth->has_token = false;
  ExpectError(Fetch("nocolon"), "no token", "desktop_not_attached", "");
  EXPECT_TRUE(http->sent.empty());
}

// Each row breaks one reply from port A. The status applies to the space reply only; the
// connectors reply is sent with 200.
TEST_F(Fixture, ReplyFailures) {
  struct Case {
    const char* name;
    std::string space;
    std::string connectors;
    int status;
    const char* message;
    const char* reason;
    const char* subreason;
    const char* stage;
    const char* kind;
  };
  // In "gateway reason" the reply's own error.reason becomes the subreason, where the other space
  // failures report session_context_invalid. In "no account" the listed id 1234 is a prefix of the
  // wanted 12345 and must not match.
  const Case cases[] = {
      {"blank key", R"({"success":true,"data":{"storageKey":"  "}})", kConnectors, 200, "space current unavailable",
       "mcp_upstream_rejected", "session_context_invalid", "space_current", "business_response"},
      {"gateway reason", R"({"success":false,"error":{"reason":"no_space","message":"m"}})", kConnectors, 200,
       "space current unavailable", "mcp_upstream_rejected", "no_space", "space_current", "business_response"},
      {"not json", "{oops", kConnectors, 200, "space current response is not valid JSON", "mcp_invalid_response",
       "session_context_invalid", "space_current", "decode"},
      {"wrong type", R"({"success":"yes"})", kConnectors, 200, "space current response is not valid JSON",
       "mcp_invalid_response", "session_context_invalid", "space_current", "decode"},
      {"redirect", kSpace, kConnectors, 302, "session context request rejected", "mcp_invalid_response",
       "session_context_invalid", "space_current", "http_status"},
      {"too large", R"({"success":true,"data":{"storageKey":"k"},"pad":")" + std::string(65536, 'x') + "\"}",
       kConnectors, 200, "session context response too large", "mcp_invalid_response", "session_context_invalid",
       "space_current", "response_too_large"},
      {"no account", kSpace, R"({"success":true,"data":{"accounts":[{"accountId":"1234"}]}})", 200,
       "stamped connector account not found", "mcp_upstream_rejected", "connector_not_connected",
       "connector_accounts", "account_not_found"},
      {"listing refused", kSpace, R"({"success":false,"data":null})", 200, "connectors listing unavailable",
       "mcp_upstream_rejected", "session_context_invalid", "connector_accounts", "business_response"},
      {"listing garbage", kSpace, "[1,2]", 200, "connectors response is not valid JSON", "mcp_invalid_response",
       "session_context_invalid", "connector_accounts", "decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On appends, so without this the replies of the previous row would be served first.
    http->replies.clear();
    http->On(kA + "/space/current", ok(c.space, c.status));
    http->On(kA + "/connectors/shop", ok(c.connectors));
    Serve(kB);  // never reached: these failures are not transport failures
    ExpectError(Fetch(), c.message, c.reason, c.subreason, c.stage, c.kind);
  }
}

TEST_F(Fixture, BodyOfExactlyTheLimitIsAccepted) {
  std::string body = R"({"success":true,"data":{"storageKey":"key-1"},"pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the total to 65536 bytes.
  body += std::string(65536 - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), 65536u);
  http->On(kA + "/space/current", ok(body));
  http->On(kA + "/connectors/shop", ok(kConnectors));
  EXPECT_TRUE(Fetch().has_value());
}

// Two replies are queued for one URL: the first fetch step takes the first, the recheck takes the
// second.
TEST_F(Fixture, SpaceChangeBetweenReads) {
  http->On(kA + "/space/current", ok(kSpace));
  http->On(kA + "/space/current", ok(R"({"success":true,"data":{"storageKey":" key-1 "}})"));
  http->On(kA + "/connectors/shop", ok(kConnectors));
  EXPECT_TRUE(Fetch().has_value());  // blanks alone are no change

  // One reply per URL is still queued from the fetch above and would otherwise come first.
  http->replies.clear();
  http->On(kA + "/space/current", ok(kSpace));
  http->On(kA + "/space/current", ok(R"({"success":true,"data":{"storageKey":"key-2"}})"));
  http->On(kA + "/connectors/shop", ok(kConnectors));
  ExpectError(Fetch(), "session space changed while assembling the storage snapshot", "mcp_upstream_rejected",
              "session_context_unstable", "space_recheck", "snapshot_changed");
}

// The connectors URL has no script, so the fetch fails; only the URL that was built matters.
// Space, slash and question mark become %20, %2F and %3F, which keeps the provider from adding a
// path segment or a query.
TEST_F(Fixture, ProviderIsOnePathSegment) {
  http->On(kA + "/space/current", ok(kSpace));
  auto got = Fetch("my shop/eu?:1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(http->sent.at(1).url, kA + "/connectors/my%20shop%2Feu%3F");
}

TEST(ConnectorAccountTest, Identifiers) {
  struct Case {
    std::string auth_result;
    std::string fields_login;
    std::string zel;
    std::string login;
  };
  // The first row is an object encoded as a JSON string, so it has to be parsed twice. A quoted
  // "12a" is refused, while the bare number 1.5e3 keeps its source text. A login id may have 256
  // characters but not 257, and an escaped newline in it is refused.
  const Case cases[] = {
      {R"("{\"zel_id\":12345}")", "", "12345", ""},
      {R"({"zel_id":"12345","login_id":" l "})", "", "12345", "l"},
      {R"({"zel_id":"12a"})", "", "", ""},
      {R"({"zel_id":1.5e3})", "", "1.5e3", ""},
      {R"({"login_id":"a\nb"})", "", "", ""},
      {R"({"login_id":")" + std::string(257, 'x') + "\"}", "", "", ""},
      {R"({"login_id":")" + std::string(256, 'x') + "\"}", "", "", std::string(256, 'x')},
      {R"({"zel_id":7} trailing)", "", "7", ""},  // zel id reads the first value; login id needs one value
      {"", "f", "", "f"},
      {"null", "", "", ""},
  };
  for (const auto& c : cases) {
    // The aggregate takes the login field before the auth result, the reverse of the order in
    // Case.
    ConnectorAccount acc{"id", "connected", c.fields_login, c.auth_result};
    EXPECT_EQ(acc.zelID(), c.zel) << c.auth_result;
    EXPECT_EQ(acc.loginID(), c.login) << c.auth_result;
  }
}

}  // namespace
}  // namespace sellbox::tarvostorage
