// Tests of the gateway proxy client: construction and the token file, the request's shape, read retries and the
// alternate port, writes sent once as their ticket's bytes, oversized replies and unsafe headers. PerURLHTTP scripts
// the replies per URL (the last repeats, none is a refused connection) and records every request sent.
#include "strutil/scoped_temp_dir.hpp"
#include "transport/proxy_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "writeclaim/test_support.hpp"

namespace sellbox::transport {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Scripted replies per URL (the last one repeats; none means a refused
// connection). Header values with CR, LF or NUL are refused as the real
// client refuses them.
class PerURLHTTP : public HTTPClient {
 public:
  using Reply = std::expected<HTTPResponse, errors::Error>;
  // Keyed by the full URL, so the two ports are scripted apart and a test can leave one of them
  // refusing connections.
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<HTTPRequest> sent;

  // Appends to the URL's queue, so repeated calls script successive replies:
  // `ReadWithoutAlternatePort` queues 500, 502 and 503 for its three tries.
  void On(const std::string& url, int status, std::string body = "{}") {
    replies[url].push_back(HTTPResponse{status, {}, std::move(body), url});
  }
  void Fail(const std::string& url, NetOp op) { replies[url].push_back(failure(op, url)); }

  Reply Do(const ctx::Context&, const HTTPRequest& request) override {
    // Recorded before any check, so a request refused for its headers or given no reply still
    // counts in `sent`. The tests count tries this way.
    sent.push_back(request);
    for (const auto& [name, value] : request.headers) {
      // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
      // view would stop before it and look for CR and LF only.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return failure(NetOp::kBadHeader, request.url);
      }
    }
    auto it = replies.find(request.url);
    if (it == replies.end() || it->second.empty()) return failure(NetOp::kDial, request.url);
    Reply r = it->second.front();
    // The last reply stays queued, so one scripted 503 answers every retry.
    if (it->second.size() > 1) it->second.pop_front();
    // The cap comes from the request itself, and an oversized body is replaced by a failure rather
    // than shortened.
    if (r && r->body.size() > request.max_response_bytes) return failure(NetOp::kTooLarge, request.url);
    return r;
  }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    for (const auto& r : sent) out.push_back(r.url);
    return out;
  }

 private:
  // The operation travels as a typed `NetError` beside the text. The dial text is spelled out
  // because tests compare whole stderr messages that contain it.
  static Reply failure(NetOp op, const std::string& url) {
    std::string text = op == NetOp::kDial ? "dial tcp: connect: connection refused" : "failed";
    return std::unexpected(errors::Typed(text, NetError{op, url}));
  }
};

// The default endpoint and its alternate. They differ only in the port, and `alternatePortURL`
// must map one to the other for the routing tests to hold.
const std::string kA = "http://127.0.0.1:4097/mcp/proxy";
const std::string kB = "http://127.0.0.1:4098/mcp/proxy";

// GoogleTest builds a new fixture for each test, so scripts, variables and captured stderr start
// fresh. Within one test they are shared by every client made, and `stderr_text` keeps growing
// until it is cleared.
struct ProxyFixture : ::testing::Test {
  std::shared_ptr<PerURLHTTP> http = std::make_shared<PerURLHTTP>();
  std::map<std::string, std::string> env{{"TARVO_GATEWAY_TOKEN", "tok"}};
  std::string home = "/nonexistent-home";
  std::string stderr_text;

  ProxyClientSetup MakeSetup() {
    // The callbacks capture `this`, so a client must not outlive its fixture. An unset variable
    // reads as "", the same as one set to nothing.
    return ProxyClientSetup{[this](const std::string& n) { return env.count(n) ? env[n] : std::string(); },
                            [this] { return std::expected<std::string, errors::Error>(home); }, http,
                            [this](std::string_view t) { stderr_text += t; }};
  }
  // Builds a new client from the variables as they are now, so a test edits `env` or the token
  // file and calls this again to see the effect.
  ProxyClient Client() {
    auto c = NewProxyClient(MakeSetup());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return *c;
  }
  // Gives 0 when the error carries no HTTP status, such as a refused connection, so a comparison
  // with a real status fails plainly.
  static int Status(const errors::Error& err) {
    const auto* s = errors::As<HTTPStatusError>(err);
    return s ? s->StatusCode : 0;
  }
};

TEST_F(ProxyFixture, Construction) {
  EXPECT_EQ(Client().client().Endpoint, kA);
  // All trailing slashes go before the path is joined on: `:5000///` becomes `:5000/mcp/proxy`,
  // not `:5000////mcp/proxy`.
  env["TARVO_LOCAL_GATEWAY_URL"] = "http://localhost:5000///";
  EXPECT_EQ(Client().client().Endpoint, "http://localhost:5000/mcp/proxy");
  EXPECT_EQ(Client().basicUser(), "kestrel");
  EXPECT_EQ(Client().client().Timeout, std::chrono::seconds(60));

  // The address and the token are both wrong here, and the address error is the one expected, so
  // the endpoint has to be judged before a missing token is reported.
  env["TARVO_LOCAL_GATEWAY_URL"] = "http://192.168.1.2:4097";
  env.erase("TARVO_GATEWAY_TOKEN");
  auto bad = NewProxyClient(MakeSetup());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("uses plain HTTP on non-loopback host"));

  // Without the address variable the default endpoint applies again, leaving the token as the only
  // problem; the nonexistent home offers no token file either.
  env.erase("TARVO_LOCAL_GATEWAY_URL");
  auto none = NewProxyClient(MakeSetup());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().Text(), HasSubstr("TARVO_GATEWAY_TOKEN not set; run sellbox inside an Tarvo session"));
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_NE(none.error().Find(), nullptr);
  EXPECT_EQ(none.error().Find()->Reason, "desktop_not_attached");
  EXPECT_EQ(errors::ExitCode(none.error()), 20);
  EXPECT_THAT(none.error().Text(), ::testing::Not(HasSubstr("echo")));

  env["KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD"] = " spaced ";
  EXPECT_EQ(Client().basicPass(), " spaced ");  // environment values are not trimmed
}

TEST_F(ProxyFixture, TokenFile) {
  const strutil::ScopedTempDir tmp("proxytoken");
  home = tmp.str();
  // Drops the fixture's own token, which would otherwise be enough and leave the file unexamined.
  env.clear();
  fs::create_directories(home + "/.tarvo");
  const std::string path = home + "/.tarvo/gateway-token";
  const std::string real = home + "/real-token";
  // The temporary stream is destroyed at the end of the statement, so the text is written out and
  // the file closed before its mode is set and it is read.
  std::ofstream(real) << "linked\n";
  ::chmod(real.c_str(), 0600);

  // The link's target is a regular file with mode 0600 and a usable token, so only the link itself
  // can cause the refusal.
  fs::create_symlink(real, path);
  EXPECT_FALSE(NewProxyClient(MakeSetup()).has_value());
  EXPECT_EQ(stderr_text, "[warn] ignoring " + path + ": symlinked gateway token files are not trusted\n");

  // Removes the link, not its target. Left in place, the next write would go through it into
  // `real-token` and the path would still be a symlink.
  fs::remove(path);
  // Unlike an environment value, the file's text is trimmed: the spaces and the line break around
  // `secret-token` must be gone from the password.
  std::ofstream(path) << "  secret-token \n";
  ::chmod(path.c_str(), 0644);
  stderr_text.clear();
  // A loose mode only earns a warning; the token is still used. With 0600 below, the same token
  // comes without one.
  EXPECT_EQ(Client().basicPass(), "secret-token");
  EXPECT_EQ(stderr_text, "[warn] " + path + " is group/world readable (0644); restrict it with: chmod 600 " +
                             path + "\n");

  ::chmod(path.c_str(), 0600);
  stderr_text.clear();
  EXPECT_EQ(Client().basicPass(), "secret-token");
  EXPECT_EQ(stderr_text, "");

  fs::remove(path);
  fs::create_directory(path);
  // A directory at the path yields an empty token silently: the warning callback fails the test if
  // it is called at all.
  EXPECT_EQ(readGatewayTokenFile(path, [](std::string_view) { FAIL(); }), "");
}

TEST_F(ProxyFixture, TheTokenTakenIsRegisteredAsASecret) {
  const strutil::ScopedTempDir tmp("proxytoken");
  home = tmp.str();
  fs::create_directories(home + "/.tarvo");
  std::ofstream(home + "/.tarvo/gateway-token") << "file-token-7Hq2xLmP\n";
  ::chmod((home + "/.tarvo/gateway-token").c_str(), 0600);
  // The token file exists during all three cases, but only the last one, with no variables,
  // depends on it.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"TARVO_GATEWAY_TOKEN", "env-token-7Hq2xLmP"}}, "env-token-7Hq2xLmP"},
      {{{"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "debug-pw-7Hq2xLmP"}}, "debug-pw-7Hq2xLmP"},
      {{}, "file-token-7Hq2xLmP"},
  };
  for (const auto& [variables, token] : cases) {
    // The registry outlives a client, so it is emptied first; the masking below then has to come
    // from this case's construction and not from an earlier one.
    errors::ForgetRegisteredSecrets();
    env = variables;
    (void)Client();
    EXPECT_EQ(errors::MaskRegisteredSecrets("echo " + token), "echo [REDACTED]") << token;
  }
  // Leaves no registered token behind to mask text in later tests of the same process.
  errors::ForgetRegisteredSecrets();
}

TEST_F(ProxyFixture, RequestShape) {
  auto client = Client();
  http->On(kA, 200, R"({"success":true})");
  // nlohmann reads a braced list of string-first pairs as an object, so this is `{"k":1}` and not
  // an array.
  auto got = client.CallToolProxy(ctx::Context(), "tool_a", Json{{"k", 1}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"success":true})");
  // A reference into the `sent` vector: another request could reallocate it, so none may be made
  // while `req` is in use.
  const auto& req = http->sent.at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"name":"tool_a","arguments":{"k":1}})");
  // Guards the indexing below and leaves room for further headers after these four.
  ASSERT_GE(req.headers.size(), 4u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(req.headers[1], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  // Basic authentication is the user name, a colon and the password in Base64; the password here
  // is the fixture's token.
  EXPECT_EQ(req.headers[2], (std::pair<std::string, std::string>{"Authorization", "Basic a2VzdHJlbDp0b2s="}));
  EXPECT_EQ(req.headers[3], (std::pair<std::string, std::string>{"X-Cli-Source", "sellbox"}));
  EXPECT_TRUE(req.redirect_policy);

  // An empty trace object is left out of the body altogether, while null arguments are kept as
  // `null`.
  client.SetCallTrace(Json::object());
  EXPECT_EQ(*client.buildProxyBody("t", Json()), R"({"name":"t","arguments":null})");
  // A trace with content follows the arguments. `ordered_json` keeps insertion order, which is
  // what lets these bodies be compared as exact strings.
  client.SetCallTrace(Json{{"connectId", "shop:1"}});
  EXPECT_EQ(*client.buildProxyBody("t", Json::object()), R"({"name":"t","arguments":{},"trace":{"connectId":"shop:1"}})");
}

TEST_F(ProxyFixture, ReadRetriesThenOtherPort) {
  auto client = Client();
  http->On(kA, 503);
  http->On(kB, 200, "ok");
  auto start = std::chrono::steady_clock::now();
  auto got = client.CallToolProxy(ctx::Context(), "t", Json::object());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ok");
  // Checks that the client waits between tries: the pauses must add up to at least 30 ms. No upper
  // bound is set, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_THAT(http->URLs(), ElementsAre(kA, kA, kA, kB));
  EXPECT_EQ(stderr_text, "[proxy] retries exhausted on " + kA + ", trying alt port\n[proxy] trying " + kB +
                             "\n[proxy] alt port ok\n");
}

TEST_F(ProxyFixture, ReadFailureRoutes) {
  struct Case {
    const char* name;
    int status_a;
    std::vector<std::string> urls;
    std::string messages;
  };
  // Neither status is retried on its own port. A 401 is announced and the alternate's failure
  // reported, while a 404 moves on with just the `trying` line. kB has no script, so it refuses
  // the connection in both cases.
  const Case cases[] = {
      {"auth", 401, {kA, kB},
       "[proxy] auth err on " + kA + ", trying alt port\n[proxy] trying " + kB +
           "\n[proxy] alt port failed: proxy request: dial tcp: connect: connection refused\n"},
      {"not found", 404, {kA, kB}, "[proxy] trying " + kB + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http->replies.clear();
    http->sent.clear();
    stderr_text.clear();
    http->On(kA, c.status_a);
    auto got = Client().CallToolProxy(ctx::Context(), "t", Json::object());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Status(got.error()), c.status_a);  // the configured endpoint's failure
    EXPECT_EQ(http->URLs(), c.urls);
    EXPECT_EQ(stderr_text, c.messages);
  }
}

TEST_F(ProxyFixture, ReadWithoutAlternatePort) {
  env["TARVO_LOCAL_GATEWAY_URL"] = "http://127.0.0.1:5000";
  const std::string url = "http://127.0.0.1:5000/mcp/proxy";
  // Three different statuses show which try is reported: the last one, 503. Port 5000 has no
  // counterpart, so the count stays at three.
  http->On(url, 500, "first");
  http->On(url, 502, "second");
  http->On(url, 503, "third");
  auto got = Client().CallToolProxy(ctx::Context(), "t", Json::object());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Status(got.error()), 503);
  EXPECT_EQ(http->sent.size(), 3u);
  EXPECT_EQ(stderr_text, "[proxy] retries exhausted on " + url + ", trying alt port\n[proxy] no alt port available from " +
                             url + "\n[proxy] alt port failed: no alternate port available\n");
}

TEST_F(ProxyFixture, WritesAreSentOnceUnlessNotExecuted) {
  auto client = Client();
  // kA has no script and refuses the connection. The write therefore never reached a gateway, and
  // sending it to the other port cannot perform it twice.
  http->On(kB, 200, "done");
  auto got = client.CallToolProxyOnce(ctx::Context(), writeclaim::testing::ClaimedForTest("t", Json::object()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "done");
  EXPECT_THAT(http->URLs(), ElementsAre(kA, kB));
  EXPECT_EQ(stderr_text, "[proxy] proxy request: dial tcp: connect: connection refused on " + kA +
                             " (write op, request not executed), trying alt port\n[proxy] trying " + kB + "\n");

  // After a timeout or a lost reply the write may already have run, so a second send could repeat
  // it. The call has to fail after one request.
  for (auto failure : {NetOp::kTimeout, NetOp::kNoReply}) {
    http->sent.clear();
    http->replies.clear();
    http->Fail(kA, failure);
    EXPECT_FALSE(client.CallToolProxyOnce(ctx::Context(), writeclaim::testing::ClaimedForTest("t", Json::object())).has_value());
    EXPECT_EQ(http->sent.size(), 1u);
  }
  http->sent.clear();
  http->replies.clear();
  http->On(kA, 500);
  // kB would answer 200, so a wrongly repeated write would turn this call into a success instead
  // of the expected 500.
  http->On(kB, 200);
  auto failed = client.CallToolProxyOnce(ctx::Context(), writeclaim::testing::ClaimedForTest("t", Json::object()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Status(failed.error()), 500);
  EXPECT_EQ(http->sent.size(), 1u);
}

// A write leaves as the request its claim was taken for, byte for byte; a
// ticket already spent sends nothing.
TEST_F(ProxyFixture, AWriteSendsItsTicketsBytesAndASpentTicketNothing) {
  auto client = Client();
  http->On(kA, 200, "done");
  // Keys out of alphabetical order and angle brackets in a value would expose a body that was
  // sorted or escaped again on its way out.
  writeclaim::SentUnderClaim ticket =
      writeclaim::testing::ClaimedForTest("tool_a", Json{{"b", "<x>"}, {"a", Json{{"d", 2}, {"c", 1}}}});
  ASSERT_TRUE(client.CallToolProxyOnce(ctx::Context(), ticket).has_value());
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].body, R"({"name":"tool_a","arguments":{"b":"<x>","a":{"d":2,"c":1}}})");

  http->sent.clear();
  // Moving the claim into `taken` leaves `ticket` spent. The client must refuse it with an
  // internal error before the HTTP layer sees anything.
  const writeclaim::SentUnderClaim taken = std::move(ticket);
  auto again = client.CallToolProxyOnce(ctx::Context(), ticket);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Find()->Category, errors::Category::Internal);
  EXPECT_TRUE(http->sent.empty());
}

TEST_F(ProxyFixture, OversizedReplyIsAFailureNotACutBody) {
  // 12 MiB, or 12,582,912 bytes, has to stay above the client's `max_response_bytes`; under that
  // cap the fake would hand the body over whole.
  http->On(kA, 200, std::string(12 * 1024 * 1024, 'x'));
  auto got = Client().CallToolProxy(ctx::Context(), "t", Json::object());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("read proxy response"));
  EXPECT_THAT(http->URLs(), ElementsAre(kA, kB));  // not retried on the same port
}

TEST_F(ProxyFixture, HeaderWithLineBreakIsNeverSent) {
  // The token travels Base64-encoded; trace values from the environment do not.
  ::setenv("SELLBOX_TRACE_ID", "t1\r\nX-Evil: 1", 1);
  // The trace value must be read during construction, since the variable is removed straight
  // afterwards. It comes from the process environment, not the fixture's map, so leaving it set
  // would reach other tests.
  auto client = Client();
  ::unsetenv("SELLBOX_TRACE_ID");
  http->On(kA, 200, "ok");
  auto got = client.CallToolProxyOnce(ctx::Context(), writeclaim::testing::ClaimedForTest("t", Json::object()));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("build proxy request"));
  EXPECT_FALSE(IsRetryable(got.error()));
  EXPECT_EQ(http->sent.size(), 1u);  // refused by the client, not retried
}

TEST(AlternatePortTest, Swaps) {
  EXPECT_EQ(alternatePortURL("http://127.0.0.1:4097/mcp/proxy"), "http://127.0.0.1:4098/mcp/proxy");
  // ":4097" is looked for first, wherever it is.
  EXPECT_EQ(alternatePortURL("http://localhost:4098/x:4097"), "http://localhost:4098/x:4098");
  // The swap works in both directions, but 4098 is tried only when the URL holds no `:4097`.
  EXPECT_EQ(alternatePortURL("http://localhost:4098/p"), "http://localhost:4097/p");
  // Any other port gives "", which the client reports as having no alternate.
  EXPECT_EQ(alternatePortURL("http://localhost:5000/p"), "");
}

}  // namespace
}  // namespace sellbox::transport
