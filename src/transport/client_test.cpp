// Tests of the tool endpoint client: endpoint, token, domain and redirect checks, event-stream replies, JSON-RPC
// calls with their retries (only safe calls, only on 5xx), stateful servers with sessions and cursors, and API mode.
// FakeHTTP answers from a script and then from a handler, recording each request; Records keeps the log records.
#include "transport/client.hpp"
#include "errors/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "jsonstrict/json.hpp"

namespace sellbox::transport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Replies from a script, or from a handler when the script runs out.
class FakeHTTP final : public HTTPClient {
 public:
  using Reply = std::expected<HTTPResponse, errors::Error>;
  // Holds a copy of each request, in sending order, so a test can still inspect one after the call
  // that made it has returned.
  std::vector<HTTPRequest> requests;
  std::deque<Reply> script;
  std::function<Reply(const HTTPRequest&)> handler;

  // The request is recorded before a reply is chosen, so refused and failing exchanges count in
  // requests too. Scripted replies go first, one per request; with neither script nor handler the
  // answer is a 500, which a repeatable call would retry.
  Reply Do(const ctx::Context&, const HTTPRequest& request) override {
    requests.push_back(request);
    if (!script.empty()) {
      Reply r = std::move(script.front());
      script.pop_front();
      return r;
    }
    if (handler) return handler(request);
    return HTTPResponse{500, {}, "no reply scripted", request.url};
  }
};

// The last field stays empty here, unlike the fallback reply of FakeHTTP, which puts the request
// URL there.
HTTPResponse reply(int status, std::string body, Headers headers = {}) {
  return HTTPResponse{status, std::move(headers), std::move(body), ""};
}

// Splices the result in as raw text, so it must be valid JSON itself. The id is fixed at 1 while
// the client counts its ids up, so these tests rely on the client accepting a reply whose id
// differs from the request's.
std::string rpcResult(std::string_view result) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(result) + "}";
}

// Keeps every log record, to check the retry records.
class Records final : public logging::Writer {
 public:
  std::vector<std::string> lines;
  // Reports the full length as written, so the logger sees neither a short write nor an error.
  std::expected<std::size_t, errors::Error> Write(std::string_view record) override {
    lines.emplace_back(record);
    return record.size();
  }
  // Parses each kept line afresh and throws if one is not JSON. A record without a msg key
  // compares as null and is left out.
  [[nodiscard]] std::vector<Json> Named(std::string_view msg) const {
    std::vector<Json> out;
    for (const auto& l : lines) {
      Json j = Json::parse(l);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }
};

// The test and the client share the fake and the log through shared pointers, so a test can add
// replies between calls and read what was sent. TrustedDomains stays empty, which means no token
// is sent until a test fills it.
struct Fixture {
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  std::shared_ptr<Records> records = std::make_shared<Records>();
  Client client;
  Fixture() {
    client.Endpoint = "https://tools.example.com/mcp";
    client.HTTP = http;
    client.Logger = logging::Logger(records, logging::Level::Debug);
  }
};

// Throws on a body that is not JSON. The ordered type keeps the keys in the order they were sent,
// which lets tests compare dumped text exactly.
Json body(const HTTPRequest& r) { return Json::parse(r.body); }

// --- checks --------------------------------------------------------------------

TEST(ValidateEndpoint, AcceptsHTTPSAndLoopbackHTTPOnly) {
  struct Case {
    const char* url;
    const char* err;  // "" when accepted
  } cases[] = {
      {"https://tools.example.com/mcp", ""},
      {"HTTPS://tools.example.com", ""},
      {"http://localhost:9/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://[::1]:8080/x", ""},
      // Host names ignore case: the one loopback rule of every check.
      {"http://LOCALHOST/x", ""},
      {"http://127.example.com/x", R"(HTTP not allowed for non-loopback host "127.example.com" — use HTTPS)"},
      {"http://example.com", R"(HTTP not allowed for non-loopback host "example.com" — use HTTPS)"},
      {"http://localhost.evil.com", R"(HTTP not allowed for non-loopback host "localhost.evil.com" — use HTTPS)"},
      {"ftp://example.com", R"(unsupported scheme "ftp" — use HTTPS)"},
      {"", R"(unsupported scheme "" — use HTTPS)"},
      {"https://h:port/", "invalid endpoint URL: "},
      {"https://exa mple.com", "invalid endpoint URL: "},
      {"https://h/\n", "invalid endpoint URL: "},
  };
  for (const auto& c : cases) {
    auto r = ValidateEndpoint(c.url);
    // An empty err string starts with the terminating zero, which marks a URL that must be
    // accepted.
    if (*c.err == 0) {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().Text();
    } else {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined, so the
      // test has to stop here.
      ASSERT_FALSE(r.has_value()) << c.url;
      // Compares just the start, because the texts for malformed URLs go on with detail from the
      // parser that is not pinned here.
      EXPECT_THAT(r.error().Text(), StartsWith(c.err)) << c.url;
    }
  }
}

// Offsets count from zero: in the first refused token five letters precede the line feed, hence
// byte 5. DEL (0x7f) is refused as well although it lies above the printable range, and an empty
// token passes.
TEST(SanitizeBearerToken, RefusesControlBytes) {
  EXPECT_TRUE(SanitizeBearerToken("").has_value());
  EXPECT_TRUE(SanitizeBearerToken("abc.DEF-~").has_value());
  auto lf = SanitizeBearerToken("abcde\nf");
  ASSERT_FALSE(lf.has_value());
  EXPECT_EQ(lf.error().Text(), "bearer token contains control character at byte 5 (0x0a)");
  auto del = SanitizeBearerToken("a\x7f");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Text(), "bearer token contains control character at byte 1 (0x7f)");
}

// Pins four rules: letter case is ignored, a wildcard also covers the bare domain and deeper
// subdomains, its suffix must begin at a dot (so badexample.com fails), and a lone star matches
// nothing but does not stop a later pattern from matching.
TEST(IsTrustedDomain, MatchesExactAndWildcardSuffix) {
  struct Case {
    const char* host;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"api.example.com", {"API.example.com"}, true},
      {"example.com", {"*.example.com"}, true},
      {"a.b.example.com", {"*.example.com"}, true},
      {"badexample.com", {"*.example.com"}, false},
      {"example.com", {"*"}, false},
      {"example.com", {}, false},
      {"other.com", {"*", "other.com"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTrustedDomain(c.host, c.patterns), c.want) << c.host;
}

TEST(SafeRedirectPolicy, LimitsHopsAndChecksEveryTarget) {
  RedirectPolicy policy = SafeRedirectPolicy();
  // The list holds the URLs already requested, the original included. Ten entries therefore mean
  // one first request and nine redirects followed, and the target being checked is the tenth.
  std::vector<std::string> via(10, "https://a.example.com/");
  EXPECT_TRUE(policy("https://b.example.com/", via).has_value());  // the tenth redirect
  via.push_back("https://a.example.com/");
  auto eleventh = policy("https://b.example.com/", via);
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error().Text(), "too many redirects");
  // The same host over plain HTTP is still refused, so a redirect cannot take a request off TLS
  // unless the target is loopback.
  auto downgrade = policy("http://a.example.com/", {"https://a.example.com/"});
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_THAT(downgrade.error().Text(), HasSubstr("HTTP not allowed for non-loopback host"));
  EXPECT_TRUE(policy("http://127.0.0.1:9/", {"http://127.0.0.1:8/"}).has_value());
}

// An event counts as the response by its content, not its position: the notification has a method
// but no id or result and is passed over. When lines are joined, a line feed goes between them, as
// in the fourth case.
TEST(ExtractSSEData, FindsTheResponseEvent) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"event: message\ndata: {\"id\":1,\"result\":{}}\n\n", R"({"id":1,"result":{}})"},
      {"data:{\"id\":1,\"result\":{}}\n\n", ""},
      // A priming event and a notification come before the response.
      {"id: p\ndata: \n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"a\":1}}\n\n",
       R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})"},
      // No single event is a response: every data line joined.
      {"data: {\"a\":\ndata: 1}\n", "{\"a\":\n1}"},
      {"data: {\"id\":1,\"result\":2}\r\n\r\n", "{\"id\":1,\"result\":2}\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSSEData(c.body), c.want) << c.body;
}

// --- JSON-RPC calls ----------------------------------------------------------

TEST(CallTool, SendsEnvelopeAndHeadersAndDecodesContent) {
  Fixture f;
  f.client.AuthToken = "tok";
  f.client.TrustedDomains = {"*.example.com"};
  // The spaces around the version must be trimmed before it becomes a header value; the header
  // list below expects it without them.
  f.client.CLIVersion = " 1.2.3 ";
  auto trace = std::make_shared<TraceContext>();
  trace->TraceID = "t1";
  f.client.Trace = trace;
  // A result with isError set is still a successful call: the tool's own failure arrives in
  // IsError, not as an error of CallTool.
  f.http->script.push_back(reply(200, rpcResult(R"({"content":[{"type":"text","text":"hi"}],"isError":true})")));
  auto r = f.client.CallTool(ctx::Context(), "echo", Json{{"message", "hi"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->Content.size(), 1u);
  EXPECT_EQ(r->Content[0].Text, "hi");
  EXPECT_TRUE(r->IsError);

  ASSERT_EQ(f.http->requests.size(), 1u);
  const HTTPRequest& req = f.http->requests[0];
  Json sent = body(req);
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_EQ(sent["method"], "tools/call");
  // Compares the dumped text, so name must come before arguments and no further key may appear.
  EXPECT_EQ(sent["params"].dump(), R"({"name":"echo","arguments":{"message":"hi"}})");
  EXPECT_EQ(req.method, "POST");
  // ElementsAre checks order and completeness, so adding, dropping or moving a header in the
  // client breaks this test. No session header is expected, as no handshake has taken place.
  EXPECT_THAT(req.headers,
              ::testing::ElementsAre(::testing::Pair("Content-Type", "application/json"),
                                     ::testing::Pair("Accept", "application/json, text/event-stream"),
                                     ::testing::Pair("X-Cli-Version", "1.2.3"),
                                     ::testing::Pair("Authorization", "Bearer tok"),
                                     ::testing::Pair("X-Cli-Source", "sellbox"), ::testing::Pair("X-Trace-Id", "t1"),
                                     ::testing::Pair("X-Source", "cli")));
  // Without a policy on the request, redirect targets would go unchecked by the client's own
  // rules.
  ASSERT_TRUE(req.redirect_policy);

  // The next call takes the next id.
  f.http->script.push_back(reply(200, rpcResult("{}")));
  ASSERT_TRUE(f.client.CallTool(ctx::Context(), "echo", nullptr).has_value());
  // Compared with the first id rather than with a constant, so the test does not depend on where
  // the counter starts.
  EXPECT_EQ(body(f.http->requests[1])["id"].get<std::int64_t>(), sent["id"].get<std::int64_t>() + 1);
  EXPECT_TRUE(body(f.http->requests[1])["params"]["arguments"].is_null());
}

TEST(CallTool, TokenGoesOnlyToTrustedHostsAndIsChecked) {
  Fixture f;
  f.client.AuthToken = "tok";
  f.http->handler = [](const HTTPRequest&) { return reply(200, rpcResult("{}")); };
  // An untrusted host is no error: the call goes out and succeeds, merely without the
  // Authorization header.
  ASSERT_TRUE(f.client.CallTool(ctx::Context(), "x", nullptr).has_value());
  EXPECT_EQ(HeaderValue(f.http->requests[0].headers, "Authorization"), "");

  // TrustedDomains is still empty here, so this also shows that a malformed token is refused even
  // when it would not have been sent.
  f.client.AuthToken = "bad\ntoken";
  auto r = f.client.CallTool(ctx::Context(), "x", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("bearer token contains control character at byte 3 (0x0a)"));
  // Cleared first, so that the next refusal can come from the endpoint alone and not from the bad
  // token.
  f.client.AuthToken.clear();
  f.client.Endpoint = "http://example.com/mcp";
  EXPECT_FALSE(f.client.CallTool(ctx::Context(), "x", nullptr).has_value());
  EXPECT_EQ(f.http->requests.size(), 1u);  // neither refused call was sent
}

// One row of the retry table. In options, a first member of false marks a call that changes
// nothing; the second is the idempotency key. Default options count as mutating, as the row
// mutating_not_retried shows.
struct RetryCase {
  const char* name;
  // Must hold at least wantRequests entries: a request beyond them would get the fake's fallback
  // 500, and the log check below indexes this list by retry.
  std::vector<int> statuses;  // replies in order; 200 ends the call
  CallOptions options;
  std::size_t wantRequests;
  int wantStatus;  // 0: success
};

class CallToolRetries : public ::testing::TestWithParam<RetryCase> {};

TEST_P(CallToolRetries, RetriesOnlySafeCallsOn5xx) {
  const RetryCase& c = GetParam();
  Fixture f;
  // A 200 needs a well-formed RPC result to end the call as a success; for other statuses plain
  // text will do, since the status decides.
  for (int s : c.statuses) f.http->script.push_back(reply(s, s == 200 ? rpcResult("{}") : "busy"));
  auto start = std::chrono::steady_clock::now();
  auto r = f.client.CallTool(ctx::Context(), "x", nullptr, c.options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.http->requests.size(), c.wantRequests);
  for (const auto& req : f.http->requests) EXPECT_EQ(req.body, f.http->requests[0].body);  // same id, same bytes
  if (c.wantStatus == 0) {
    EXPECT_TRUE(r.has_value());
  } else {
    ASSERT_FALSE(r.has_value());
    const auto* http = errors::As<HTTPStatusError>(r.error());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->StatusCode, c.wantStatus);
    // The mark follows from the status, not from what the client did: the mutating call that got a
    // 503 was sent once, yet its error is still retryable for the caller.
    EXPECT_EQ(IsRetryable(r.error()), c.wantStatus >= 500);
    EXPECT_THAT(r.error().Text(), StartsWith("HTTP "));
  }
  auto retries = f.records->Named("jsonrpc_retry");
  // One record for each request after the first. The subtraction cannot wrap, because each row
  // expects at least one request.
  ASSERT_EQ(retries.size(), c.wantRequests - 1);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    // A record names the attempt about to start and the status that caused it. For the replies
    // 500, 502, 200 that gives attempt 2 with status 500, then attempt 3 with status 502.
    EXPECT_EQ(retries[i]["attempt"], i + 2);
    EXPECT_EQ(retries[i]["max_attempts"], 3);
    EXPECT_EQ(retries[i]["status"], c.statuses[i]);
  }
  if (c.wantRequests == 3) {
    // Three requests have two pauses between them, which together must last at least 30 ms. There
    // is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
  }
  if (!c.options.idempotency_key.empty()) {
    EXPECT_EQ(HeaderValue(f.http->requests[0].headers, "Idempotency-Key"), c.options.idempotency_key);
  }
}

// The name of each row becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallToolRetries,
    ::testing::Values(RetryCase{"read_503_thrice", {503, 503, 503}, {false, ""}, 3, 503},
                      RetryCase{"read_503_then_ok", {503, 200}, {false, ""}, 2, 0},
                      RetryCase{"mutating_not_retried", {503, 200}, {}, 1, 503},
                      RetryCase{"mutating_with_key", {500, 502, 200}, {true, "k-1"}, 3, 0},
                      RetryCase{"status_401", {401}, {false, ""}, 1, 401},
                      RetryCase{"status_404", {404}, {false, ""}, 1, 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallTool, FailuresBelowHTTPAndRPCErrors) {
  Fixture f;
  // A failure below HTTP is not retried, even with options that allow it: one request is expected.
  // The NetError must also stay reachable through the added "http request: " prefix.
  f.http->script.push_back(std::unexpected(errors::Typed(
      "dial tcp 127.0.0.1:9: connect: connection refused", NetError{NetOp::kDial, "u"})));
  auto refused = f.client.CallTool(ctx::Context(), "x", nullptr, {false, ""});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "http request: dial tcp 127.0.0.1:9: connect: connection refused");
  ASSERT_NE(errors::As<NetError>(refused.error()), nullptr);
  EXPECT_EQ(f.http->requests.size(), 1u);

  // The reply carries two trace ids, one in the X-Request-Id header and one inside data. The
  // header's wins, while data is kept as raw JSON text.
  f.http->script.push_back(reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad","data":{"trace_id":"s"}}})",
                                 {{"X-Request-Id", "rid"}}));
  auto rpc = f.client.CallTool(ctx::Context(), "x", nullptr);
  ASSERT_FALSE(rpc.has_value());
  EXPECT_EQ(rpc.error().Text(), "RPC error -32602: bad");
  const auto* e = errors::As<RPCError>(rpc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->TraceID, "rid");
  EXPECT_EQ(e->Data.value_or(""), R"({"trace_id":"s"})");

  // Replies with status 200 that still fail. The prefix tells the stage: "parse response" for the
  // envelope, "parse tools/call" when the envelope was good but the tool result has the wrong
  // shape.
  struct Bad {
    HTTPResponse resp;
    const char* prefix;
  } bad[] = {
      {reply(200, "data:{\"id\":1,\"result\":{}}\n", {{"Content-Type", "text/event-stream"}}), "parse response: "},
      {reply(200, "[]"), "parse response: "},
      {reply(200, rpcResult(R"({"content":"text"})")), "parse tools/call: "},
  };
  for (auto& b : bad) {
    f.http->script.push_back(b.resp);
    auto r = f.client.CallTool(ctx::Context(), "x", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith(b.prefix));
  }

  // An event-stream reply decodes like a plain one.
  f.http->script.push_back(reply(200, "event: message\ndata: " + rpcResult(R"({"content":[]})") + "\n\n",
                                 {{"content-type", "text/event-stream; charset=utf-8"}}));
  // The header name in lower case and the charset parameter after the type must not keep the reply
  // from being recognised as an event stream.
  EXPECT_TRUE(f.client.CallTool(ctx::Context(), "x", nullptr).has_value());
}

TEST(CallTool, ContextEndingDuringRetryWaitStops) {
  Fixture f;
  std::stop_source stop;
  // Stops the context from inside the exchange, so the cancellation falls after the request and
  // before the retry wait on every run, with no second thread or timing involved.
  f.http->handler = [&](const HTTPRequest&) {
    stop.request_stop();
    return reply(503, "busy");
  };
  auto r = f.client.CallTool(ctx::Context().WithStopToken(stop.get_token()), "x", nullptr, {false, ""});
  ASSERT_FALSE(r.has_value());
  // The caller must see the cancellation, not the 503 that led to the wait.
  EXPECT_TRUE(errors::Is(r.error(), errors::Condition::Canceled));
  EXPECT_EQ(f.http->requests.size(), 1u);
}

TEST(HTTPStatusError, CutsLongBodies) {
  // The cut falls after 256 bytes of the body, and the ellipsis is added after them.
  EXPECT_EQ(NewHTTPStatusError({"e", 500, std::string(300, 'x')}).Text(),
            "HTTP 500: " + std::string(256, 'x') + "…");
  // A secret the body echoes across the cut is masked whole before the cut.
  errors::RegisterSecret("tkn-Q7wZ2pL9xR4mV8bN3cK6d");
  // The secret is 25 bytes long and follows one space. At a padding of 230 it ends exactly at byte
  // 256, the cut; at 231 its last byte lies beyond; at 256 it lies wholly beyond. The loop thus
  // covers each way the cut can split it.
  for (std::size_t pad = 230; pad <= 256; ++pad) {
    const std::string text =
        NewHTTPStatusError({"e", 401, std::string(pad, 'x') + " tkn-Q7wZ2pL9xR4mV8bN3cK6d"}).Text();
    // Looks for one piece from the front and one from the back of the secret, so a part left
    // standing is noticed too. EXPECT rather than ASSERT keeps the test running to the clean-up
    // below.
    EXPECT_EQ(text.find("tkn-Q7wZ"), std::string::npos) << text;
    EXPECT_EQ(text.find("mV8bN3cK"), std::string::npos) << text;
  }
  // Registered secrets outlive this test, so they are dropped here; otherwise they would go on
  // masking text in later tests of the same program.
  errors::ForgetRegisteredSecrets();
  EXPECT_EQ(NewHTTPStatusError({"e", 404, "nope"}).Text(), "HTTP 404: nope");
  // The retry mark is invisible to type tests and to the text.
  errors::Error marked = MarkRetryable(NewHTTPStatusError({"e", 503, "b"}));
  EXPECT_EQ(marked.Text(), "HTTP 503: b");
  EXPECT_NE(errors::As<HTTPStatusError>(marked), nullptr);
  // The status alone does not make an error retryable; the mark has to be put on with
  // MarkRetryable.
  EXPECT_FALSE(IsRetryable(NewHTTPStatusError({"e", 503, "b"})));
}

// --- stateful servers and paging ---------------------------------------------

// A server that refuses calls without the session it hands out on initialize.
FakeHTTP::Reply statefulServer(const HTTPRequest& req, int* sessions) {
  Json msg = body(req);
  std::string method = msg.value("method", "");
  std::string session = HeaderValue(req.headers, "Mcp-Session-Id");
  if (method == "initialize") {
    // The counter is the server's whole state: the current session is "s" plus its value, so each
    // initialize makes the earlier session invalid.
    ++*sessions;
    EXPECT_EQ(msg["params"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(msg["params"]["clientInfo"]["name"], "sellbox");
    // Answers with an older protocol version than the client offered. Later requests must carry
    // this one, which is checked further down.
    return reply(200, rpcResult(R"({"protocolVersion":"2025-03-26","capabilities":{}})"),
                 {{"Mcp-Session-Id", "s" + std::to_string(*sessions)}});
  }
  // While the counter is 0 no session has been handed out, so a request without the header gets
  // 400. After that a missing or outdated session gets 404.
  if (session != "s" + std::to_string(*sessions)) {
    return reply(*sessions == 0 ? 400 : 404,
                 R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})");
  }
  EXPECT_EQ(HeaderValue(req.headers, "MCP-Protocol-Version"), "2025-03-26");
  if (method == "notifications/initialized") return reply(202, "");
  // The first page is asked for without params, and value() throws on a null, so their presence is
  // tested first. A tools/call has params but no cursor and gets the first page as well.
  std::string cursor = msg.contains("params") ? msg["params"].value("cursor", "") : "";
  if (cursor.empty()) {
    // The number in the schema is too large for a signed 64-bit integer and would lose digits as a
    // double, so it shows whether the schema text passes through unchanged.
    return reply(200, rpcResult(R"({"tools":[{"name":"a","inputSchema":{"type":"object","n":12345678901234567890}}],"nextCursor":"p2"})"));
  }
  return reply(200, rpcResult(R"({"tools":[{"name":"b","description":"B"}]})"));
}

TEST(ListTools, InitializesASessionWhenRefusedAndFollowsCursors) {
  Fixture f;
  int sessions = 0;
  f.http->handler = [&](const HTTPRequest& r) { return statefulServer(r, &sessions); };
  auto tools = f.client.ListTools(ctx::Context());
  ASSERT_TRUE(tools.has_value()) << tools.error().Text();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].InputSchema, R"({"type":"object","n":12345678901234567890})");
  EXPECT_EQ((*tools)[1].Description, "B");
  std::vector<std::string> methods;
  for (const auto& r : f.http->requests) methods.push_back(body(r).value("method", ""));
  // The first list is refused with 400, which sets off the two handshake messages; then the same
  // list is sent again and the cursor p2 brings the second page.
  EXPECT_THAT(methods, ::testing::ElementsAre("tools/list", "initialize", "notifications/initialized", "tools/list",
                                              "tools/list"));
  EXPECT_FALSE(body(f.http->requests[0]).contains("params"));
  EXPECT_EQ(body(f.http->requests[4])["params"]["cursor"], "p2");

  // An expired session (404) is negotiated again once.
  sessions = 5;
  f.http->requests.clear();
  auto again = f.client.CallTool(ctx::Context(), "a", nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(f.http->requests.size(), 4u);
}

TEST(ListTools, PlainBadRequestIsReturnedWhenHandshakeFails) {
  Fixture f;
  // Initialize is answered with an RPC error, so this server has no sessions and its 400 was a
  // genuine refusal. The caller must get that 400, not the handshake's error, after two requests:
  // the list and the initialize.
  f.http->handler = [](const HTTPRequest& r) {
    return body(r)["method"] == "initialize" ? reply(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})")
                                             : reply(400, "bad input");
  };
  auto r = f.client.ListTools(ctx::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "HTTP 400: bad input");
  EXPECT_EQ(f.http->requests.size(), 2u);
}

// --- API mode ------------------------------------------------------------------

TEST(CallToolAPI, ValidPayloadsAreResultsWhateverTheStatus) {
  Fixture f;
  // A blank message gives way to msg, which is trimmed to "busy". The status is 500 and the
  // options allow retries, yet a valid payload ends the call after one request.
  f.http->script.push_back(reply(500, R"({"success":false,"message":"  ","msg":" busy ","data":{"id":12345678901234567890}})",
                                 {{"X-Trace-Id", "tr"}}));
  auto r = f.client.CallToolAPI(ctx::Context(), " veltrix__x ", "tool", Json{{"a", 1}}, "", {false, ""});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(f.http->requests.size(), 1u);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->EffectiveMessage(), "busy");
  EXPECT_EQ(r->TraceID, "tr");
  ASSERT_NE(r->Data, nullptr);
  EXPECT_EQ(jsonstrict::Encode(*r->Data), R"({"id":12345678901234567890})");
  // The domain is trimmed and travels inside params, and the body has neither a jsonrpc member nor
  // an id.
  EXPECT_EQ(r->RawRequest,
            R"({"method":"tools/call","params":{"name":"tool","arguments":{"a":1},"domainName":"veltrix__x"}})");
  EXPECT_EQ(HeaderValue(f.http->requests[0].headers, "Accept"), "application/json");
}

TEST(CallToolAPI, InvalidPayloads) {
  struct Case {
    int status;
    const char* body;
    std::size_t wantRequests;
    // Tells the two failures apart: a 200 whose JSON lacks the expected shape is a payload error
    // and is not retried, while an unreadable body with an error status stays a status error, sent
    // three times for 502 but once for 404.
    bool wantInvalidPayload;  // else an HTTPStatusError
  } cases[] = {
      {200, "[1]", 1, true},
      {200, R"("text")", 1, true},
      {200, R"({"other":1})", 1, true},
      {200, R"({"code":"E1"})", 1, true},
      {200, "null", 1, true},
      {404, "<html>", 1, false},
      {502, "<html>", 3, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so the request count starts at zero.
    Fixture f;
    f.http->handler = [&](const HTTPRequest&) { return reply(c.status, c.body); };
    auto r = f.client.CallToolAPI(ctx::Context(), "", "t", nullptr, "r1", {false, ""});
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(f.http->requests.size(), c.wantRequests) << c.body;
    if (c.wantInvalidPayload) {
      EXPECT_EQ(r.error().Text(), "parse api response: invalid payload");
      ASSERT_NE(errors::As<APIInvalidPayloadError>(r.error()), nullptr);
    } else {
      ASSERT_NE(errors::As<HTTPStatusError>(r.error()), nullptr) << c.body;
    }
  }
}

}  // namespace
}  // namespace sellbox::transport
