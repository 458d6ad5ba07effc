/*
 * Drives the desktop gateway client without a network: one fake answers HTTP requests by exact
 * URL, another hands out scripted WebSocket messages, and the real analyzer runs between them. The
 * fixture plugs both in through the analyzer's public fields, so a test sets `replies` and
 * `script_`, calls `analyze()`, then reads `sent`, `dialed_` and `written_` to see what went out.
 * The first tests need no fixture and check the pure helpers for thinking blocks, the socket
 * address and the comparison prompt. Error texts are compared literally or by prefix, so rewording
 * one in the client breaks these tests.
 */
#include "app/desktop/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "errors/test_support.hpp"

namespace sellbox::app::desktop {
namespace {

using JV = jsonstrict::Value;
using J = nlohmann::json;

TEST(DesktopClient, StripThinking) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Blocks do not nest: an opening tag pairs with the first closing tag after it, so in the fourth
  // case "<think>a<think>b</think>" goes as one block and "c</think>d" stays. Tags match by exact
  // case, and a closing tag with no opening one is ordinary text.
  const Case cases[] = {
      {"a<think>x</think>b", "ab"},
      {"a<think>x</think>b<think>y</think>c", "abc"},
      {"keep<think>never closed", "keep"},
      {"<think>a<think>b</think>c</think>d", "c</think>d"},
      {"<THINK>x</THINK>", "<THINK>x</THINK>"},
      {"</think>only", "</think>only"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripThinking(c.in), c.want) << c.in;
}

TEST(DesktopClient, WebSocketURL) {
  // The slash that ends the base path must not become a double slash before "websocket".
  EXPECT_EQ(*webSocketURL("https://gw.example/api/", "c1"), "wss://gw.example/api/websocket/connect?clientId=c1");
  EXPECT_EQ(*webSocketURL("http://127.0.0.1:4097", "c1"), "ws://127.0.0.1:4097/websocket/connect?clientId=c1");
  // The fragment is dropped, the old clientId is replaced rather than repeated, and the parameters
  // come out sorted as a, clientId, z. Values are query-encoded, so the space in "c 2" becomes a
  // plus sign.
  EXPECT_EQ(*webSocketURL("http://localhost:1/p?z=1&clientId=old&a=x+y#frag", "c 2"),
            "ws://localhost:1/p/websocket/connect?a=x+y&clientId=c+2&z=1");
  // The bracket around the IPv6 host is never closed, which makes the address unparsable.
  auto bad = webSocketURL("http://[::1", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse gateway URL: ")) << bad.error().Text();
  const std::string id = randomID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // Two draws of 32 random hex digits practically never match, so this check does not fail by
  // chance.
  EXPECT_NE(id, randomID());
}

TEST(DesktopClient, ComparisonPromptKeepsKeyOrderAbsentFromZeroAndEscapesMarkup) {
  ProductComparisonRequest request;
  request.Version = "1";
  request.Intent = "compare_products";
  ComparisonProduct first;
  first.ID = "p1";
  first.Title = "Cups <12oz> & lids";
  // A price of 0 and a false IsVerified are set values and must be written, while optionals left
  // unset drop out. The second product shows that id and title are written even when the title is
  // empty.
  first.Price = 0;
  first.PriceMax = 12.5;
  first.IsVerified = false;
  first.Tags = {"eco"};
  ComparisonProduct second;
  second.ID = "p2";
  second.Title = "";
  request.Products = {first, second};
  // Compared as text, because parsing would hide both the key order and the escapes. RequestID and
  // Locale are still empty here, so their keys are missing.
  EXPECT_EQ(encodeComparisonPrompt(request),
            "TARVO_WEB_PRODUCT_COMPARISON_V1\n"
            R"({"version":"1","intent":"compare_products","products":[{"id":"p1","title":"Cups \u003c12oz\u003e )"
            R"(\u0026 lids","price":0,"priceMax":12.5,"tags":["eco"],"isVerified":false},{"id":"p2","title":""}]})");
  request.RequestID = "r1";
  request.Locale = "en";
  request.Context = JV{{"page", "search"}};
  const JV encoded = comparisonRequestJSON(request);
  // The keys are collected in iteration order, since that order is what the check is about.
  std::vector<std::string> keys;
  for (const auto& item : encoded.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "requestId", "intent", "locale", "context", "products"}));
}

// Answers requests per base address; records what was sent.
class FakeHTTP final : public transport::HTTPClient {
 public:
  // A URL with no entry acts as a refused connection, which is how the tests make a port fail.
  // Entries are not used up, so one reply serves repeated calls.
  std::map<std::string, std::expected<transport::HTTPResponse, errors::Error>> replies;  // by URL
  std::vector<transport::HTTPRequest> sent;

  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    // Recorded before the lookup, so refused attempts count as sent too.
    sent.push_back(request);
    auto it = replies.find(request.url);
    if (it == replies.end()) return std::unexpected(errors::New("dial tcp: connection refused"));
    return it->second;
  }
};

// Hands out the scripted messages in turn and records what is written.
class FakeConn final : public transport::WebSocketConn {
 public:
  // The analyzer gets ownership of the connection, so a test cannot read the fake afterwards. What
  // it records therefore goes through these two borrowed pointers, whose targets must outlive it.
  explicit FakeConn(std::deque<std::string> script, std::vector<std::string>* written, bool* closed)
      : script_(std::move(script)), written_(written), closed_(closed) {}
  // Ignored, because Read never waits: it returns the next message or an error at once.
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  std::expected<void, errors::Error> WriteText(std::string_view data) override {
    written_->emplace_back(data);
    return {};
  }
  std::expected<transport::WebSocketMessage, errors::Error> Read() override {
    // An exhausted script looks like a dropped connection, so a client that reads too far gets an
    // error instead of hanging the test.
    if (script_.empty()) return std::unexpected(errors::New("websocket: close 1006 (abnormal closure)"));
    transport::WebSocketMessage m{true, script_.front()};
    script_.pop_front();
    return m;
  }
  void Close() override { *closed_ = true; }

 private:
  std::deque<std::string> script_;
  std::vector<std::string>* written_;
  bool* closed_;
};

transport::HTTPResponse reply(int status, std::string body) {
  transport::HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::string appendFrame(std::string_view text) {
  return JV{{"method", "append"}, {"payload", {{"content", text}}}}.dump();
}
// Ends the streamed answer. A script without it, or an error frame, runs into the abnormal close
// of FakeConn.
const std::string kFinished = R"({"method":"finished","payload":{}})";

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = std::make_shared<FakeHTTP>();
    analyzer_.agentID = "agent-1";
    analyzer_.client = http_;
    analyzer_.timeout = std::chrono::seconds(5);
    // Looks into env_ at call time, so a test can still set a variable after SetUp has run.
    analyzer_.env = [this](const std::string& name) { return env_.contains(name) ? env_.at(name) : ""; };
    // Credentials have their own lookup, apart from env_, in which only the token is set. That
    // keeps the expected Authorization header constant.
    analyzer_.auth = backend::auth::NewBasicEnvAuth({backend::auth::WithEnvLookup(
        [](const std::string& name) { return name == "TARVO_GATEWAY_TOKEN" ? std::string("tok") : ""; })});
    // Each dial gets a copy of script_, so a run does not use up the fixture's script, and
    // changing script_ between runs prepares the next one.
    analyzer_.dial = [this](const ctx::Context&, const transport::WebSocketDialOptions& options)
        -> std::expected<std::unique_ptr<transport::WebSocketConn>, errors::Error> {
      dialed_.push_back(options);
      return std::make_unique<FakeConn>(script_, &written_, &closed_);
    };
  }

  std::expected<AnalysisResult, errors::Error> analyze() {
    // The spaces around the name are deliberate: the request body is expected to carry it trimmed.
    return analyzer_.AnalyzePrompt(ctx::Context(), "question", "en", "  name  ");
  }

  std::shared_ptr<FakeHTTP> http_;
  GatewayDesktopAnalyzer analyzer_;
  std::map<std::string, std::string> env_;
  // By default the stream succeeds, so tests about the conversation step need not set a script.
  std::deque<std::string> script_ = {appendFrame("fine"), kFinished};
  std::vector<transport::WebSocketDialOptions> dialed_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

TEST_F(AnalyzerTest, TriesPort4097ThenMovesOnTo4098OnlyWhenTheConversationFails) {
  // Port 4097 has no reply and is refused, which forces the move to 4098. The empty top-level id
  // makes the client take the one under "data".
  http_->replies["http://127.0.0.1:4098/conversation"] = reply(200, R"({"id":"","data":{"id":"conv-9"}})");
  // The pieces are joined and the thinking block removed: "one " and "two" give "one two", with
  // the inner space kept.
  script_ = {appendFrame("one "), appendFrame("<think>hidden</think>"), appendFrame("two"), kFinished};
  auto result = analyze();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->ConversationID, "conv-9");
  EXPECT_EQ(result->Analysis, "one two");
  ASSERT_EQ(http_->sent.size(), 2u);
  EXPECT_EQ(http_->sent[0].url, "http://127.0.0.1:4097/conversation");
  const transport::HTTPRequest& created = http_->sent[1];
  EXPECT_EQ(created.body, R"({"agentId":"agent-1","name":"name","type":"dm"})");
  EXPECT_EQ(transport::HeaderValue(created.headers, "Content-Type"), "application/json");
  EXPECT_EQ(transport::HeaderValue(created.headers, "Authorization"), "Basic a2VzdHJlbDp0b2s=");
  EXPECT_EQ(created.max_response_bytes, kConversationReplyCap);

  ASSERT_EQ(dialed_.size(), 1u);
  // The client id differs on each run, so only its shape is checked. The port shows that the
  // socket goes to the address where the conversation was created.
  EXPECT_TRUE(std::regex_match(dialed_[0].url,
                               std::regex(R"(ws://127\.0\.0\.1:4098/websocket/connect\?clientId=[0-9a-f]{32})")));
  EXPECT_EQ(transport::HeaderValue(dialed_[0].headers, "Authorization"), "Basic a2VzdHJlbDp0b2s=");
  EXPECT_EQ(dialed_[0].handshakeTimeout, std::chrono::seconds(10));
  ASSERT_EQ(written_.size(), 1u);
  const J query = J::parse(written_[0]);
  EXPECT_EQ(query["method"], "sendQuery");
  EXPECT_EQ(query["type"], "req");
  EXPECT_EQ(query["payload"]["conversationId"], "conv-9");
  EXPECT_EQ(query["payload"]["language"], "en");
  EXPECT_EQ(query["payload"]["question"], J::parse(R"({"attachments":[],"query":"question"})"));
  // The analyzer's plugin list is empty in this fixture, so the default plugin id is sent in its
  // place.
  EXPECT_EQ(query["payload"]["referencedPluginIds"], J::array({"veltrix-com-storehand"}));
  EXPECT_EQ(query["payload"]["source"], J::parse(R"({"type":"cli"})"));
  EXPECT_TRUE(closed_);
}

TEST_F(AnalyzerTest, ConversationFailuresAndTheLastErrorWins) {
  struct Case {
    std::expected<transport::HTTPResponse, errors::Error> reply;
    std::string want;
  };
  const Case cases[] = {
      {reply(500, "  boom \n"), "create Desktop conversation: HTTP 500 boom"},
      {reply(200, R"({"id":"","data":{"id":""}})"), "create Desktop conversation: response has no conversation id"},
      {reply(200, "{nope"), "decode Desktop conversation: "},
      {std::unexpected(errors::New("dial tcp: refused")),
       "connect to Tarvo Desktop at http://127.0.0.1:4098: dial tcp: refused"},
  };
  // Port 4097 is refused in each round, yet the error comes from 4098: the last candidate tried
  // decides the result. Clearing the replies keeps rounds apart.
  for (const Case& c : cases) {
    http_->replies.clear();
    http_->replies["http://127.0.0.1:4098/conversation"] = c.reply;
    auto result = analyze();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Text().starts_with(c.want)) << result.error().Text();
  }
  // The WebSocket is not dialed unless a conversation exists.
  EXPECT_TRUE(dialed_.empty());
  // A long error body is cut to 4096 bytes.
  http_->replies["http://127.0.0.1:4098/conversation"] = reply(503, std::string(5000, 'x'));
  // Of the 5000 bytes 4096 remain, and the ellipsis is added on top of that limit.
  EXPECT_EQ(analyze().error().Text(), "create Desktop conversation: HTTP 503 " + std::string(4096, 'x') + "…");

  // Plain http off loopback is never sent to; its refusal is the result.
  env_["TARVO_LOCAL_GATEWAY_URL"] = "http://gateway.example:4097";
  http_->sent.clear();
  auto refused = analyze();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("plain HTTP on non-loopback host"), std::string::npos)
      << refused.error().Text();
  // Empty means that neither the named host nor the two local ports were tried, so the variable
  // takes the place of the default candidates.
  EXPECT_TRUE(http_->sent.empty());
}

TEST_F(AnalyzerTest, StreamOutcomes) {
  // Port 4098 has no reply, so a second attempt there would end in a connection error. The texts
  // expected below show that a failure after the conversation is created is final.
  http_->replies["http://127.0.0.1:4097/conversation"] = reply(201, R"({"id":"c1"})");
  struct Case {
    std::deque<std::string> script;
    std::string want;    // analysis, or "error: ..." prefix
    std::string reason;  // of the error: every failure is named
  };
  // The first case sends frames that are skipped without ending the stream: text that is not JSON,
  // an array, a method that is not a string, an unknown method, and content that is not a string.
  // The answer is trimmed, so " kept " becomes "kept". Text received before an error frame or a
  // dropped connection is not returned.
  const Case cases[] = {
      {{"not json", R"(["array"])", R"({"method":7})", R"({"method":"other","payload":{}})",
        R"({"method":"append","payload":{"content":5}})", appendFrame(" kept "), kFinished},
       "kept", ""},
      {{kFinished}, "error: Desktop agent returned an empty analysis", "mcp_invalid_response"},
      {{appendFrame("<think>only</think>"), kFinished}, "error: Desktop agent returned an empty analysis",
       "mcp_invalid_response"},
      {{appendFrame("x"), R"({"method":"error","payload":{"message":"agent broke"}})"},
       "error: agent broke", "mcp_upstream_rejected"},
      {{R"({"method":"error","payload":{"message":42}})"}, "error: Desktop agent returned an unknown error",
       "mcp_upstream_rejected"},
      {{appendFrame("x")}, "error: read Desktop response: websocket: close 1006", "gateway_transport_error"},
      {{R"({"method":"permission.query","payload":{"callId":"k"}})", kFinished},
       "error: Desktop requested a tool permission without conversationId/callId", "mcp_invalid_response"},
  };
  for (const Case& c : cases) {
    script_ = c.script;
    // Reset for each case, or a close from the previous one would satisfy the check at the end of
    // the loop.
    closed_ = false;
    auto result = analyze();
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(result) << c.want;
      // Skips the 7 characters of "error: ", which only mark the row as a failure.
      EXPECT_TRUE(result.error().Text().starts_with(c.want.substr(7))) << result.error().Text();
      EXPECT_EQ(errors::ReasonOf(result.error()), c.reason) << c.want;
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->Analysis, c.want);
    }
    EXPECT_TRUE(closed_);
  }
}

TEST_F(AnalyzerTest, PermissionPromptsAreAnsweredInPlace) {
  http_->replies["http://127.0.0.1:4097/conversation"] = reply(200, R"({"id":"c1"})");
  const std::string prompt = JV::parse(R"({"method":"permission.query","payload":{
      "conversationId":"c1","callId":"call-1","agentId":3,
      "userPermission":[{}, {"type":"tool","result":"allow_once","name":"x"}, {"result":"  "}, "odd"]}})")
                                 .dump();
  for (bool approve : {false, true}) {
    analyzer_.approvePermissions = approve;
    // The fake connections append to one shared list, so it must be emptied for index 0 to be this
    // run's query and index 1 its permission answer.
    written_.clear();
    script_ = {prompt, appendFrame("done"), kFinished};
    ASSERT_TRUE(analyze());
    ASSERT_EQ(written_.size(), 2u);
    const std::string verdict = approve ? "allow" : "denied";
    // Four entries go in and four come out. The empty object, the blank result and the bare string
    // each get the verdict, while the entry that already has a result passes unchanged under both
    // settings. The agentId 3 is not a string and is answered as "".
    EXPECT_EQ(J::parse(written_[1]),
              J::parse(R"({"method":"permission.result","type":"event","payload":{"agentId":"","callId":"call-1",
                  "conversationId":"c1","userPermission":[
                  {"type":"permission","result":")" + verdict + R"("},
                  {"type":"tool","result":"allow_once","name":"x"},
                  {"result":")" + verdict + R"(","type":"permission"},
                  {"type":"permission","result":")" + verdict + R"("}]}})"));
  }
  // No list at all is answered with an empty one.
  written_.clear();
  script_ = {R"({"method":"permission.query","payload":{"conversationId":"c1","callId":"k","agentId":"a"}})", kFinished,
             kFinished};
  (void)analyze();
  // The run's own result is ignored: the script has no text, so it ends as an empty analysis. Only
  // the second message written matters here.
  ASSERT_GE(written_.size(), 2u);
  EXPECT_EQ(J::parse(written_[1])["payload"]["userPermission"], J::array());
  EXPECT_EQ(J::parse(written_[1])["payload"]["agentId"], "a");
}

}  // namespace
}  // namespace sellbox::app::desktop
