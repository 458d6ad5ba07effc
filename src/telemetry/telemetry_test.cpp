// The poster: switches and gates, URL checks, delivery over loopback HTTP,
// the circuit breaker, and the body pieces every event shares.
#include "telemetry/telemetry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "backend/auth/auth.hpp"
#include "jsonstrict/json.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"
#include "telemetry/poster.hpp"
#include "telemetry/test_support.hpp"
#include "transport/http.hpp"

namespace sellbox::telemetry {
namespace {

namespace ti = telemetry_internal;
using Json = nlohmann::ordered_json;
using testing::env;
using testing::Receiver;
using testing::RecordingClient;
using testing::tokenEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

OutputMetrics outputRecord(std::string url) {
  OutputMetrics record;
  record.GatewayURL = std::move(url);
  record.Trace = {{"traceId", "t-1"}};
  record.Command = "ulvo product list";
  return record;
}

TEST(Switches, TruthyTextsAndDisabledVariables) {
  for (const char* on : {" TRUE ", "1", "on", "Yes", "\ttrue\n"}) EXPECT_TRUE(truthy(on)) << on;
  for (const char* off : {"0", "false", "off", "no", "y", "", "2"}) EXPECT_FALSE(truthy(off)) << off;

  EXPECT_TRUE(isDisabled(env({{"SELLBOX_TELEMETRY_DISABLED", "  TRUE  "}})));
  EXPECT_TRUE(isDisabled(env({{"SELLBOX_ZQLOG_TELEMETRY_DISABLED", "on"}})));
  EXPECT_FALSE(isDisabled(env({{"SELLBOX_TELEMETRY_DISABLED", "y"}})));

  EXPECT_EQ(activeGatewayTokenSource(env({{"TARVO_GATEWAY_TOKEN", "a"},
                                          {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "b"}})),
            "TARVO_GATEWAY_TOKEN");
  EXPECT_EQ(activeGatewayTokenSource(env({{"TARVO_GATEWAY_TOKEN", "  "},
                                          {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "b"}})),
            "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD");
  EXPECT_EQ(activeGatewayTokenSource(env({})), "");

  EXPECT_TRUE(Enabled(env(tokenEnv())));
  EXPECT_FALSE(Enabled(env({{"TARVO_GATEWAY_TOKEN", "t"}, {"SELLBOX_TELEMETRY_DISABLED", "1"}})));
  EXPECT_FALSE(Enabled(env({})));
}

TEST(Gating, NothingIsSentWhenOffWithoutTokenTraceOrURL) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool emptyTrace = false;
    std::string url = "http://127.0.0.1:4097";
  };
  const std::vector<Case> cases = {
      {"disabled", {{"TARVO_GATEWAY_TOKEN", "t"}, {"SELLBOX_TELEMETRY_DISABLED", " TRUE "}}},
      {"zqlog disabled", {{"TARVO_GATEWAY_TOKEN", "t"}, {"SELLBOX_ZQLOG_TELEMETRY_DISABLED", "yes"}}},
      {"no token", {}},
      {"blank token", {{"TARVO_GATEWAY_TOKEN", "   "}}},
      {"empty trace", tokenEnv(), true},
      {"blank url", tokenEnv(), false, " / "},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<RecordingClient>();
    OutputMetrics record = outputRecord(c.url);
    if (c.emptyTrace) record.Trace.clear();
    const Options options = {WithLookup(env(c.vars)), WithHTTPClient(client)};
    EXPECT_FALSE(ReportOutputMetrics({}, options, record)) << c.name;
    DiscoveryMetrics discovery;
    discovery.GatewayURL = c.url;
    discovery.Trace = record.Trace;
    EXPECT_FALSE(ReportDiscoveryMetrics({}, options, discovery)) << c.name;
    EXPECT_TRUE(client->requests().empty()) << c.name;
  }
}

TEST(GatewayURL, SchemesAndLoopbackHosts) {
  for (const char* ok : {"http://localhost:4097", "http://[::1]:4097", "http://127.0.0.1", "https://10.1.2.3",
                         "HTTPS://example.com/base"}) {
    EXPECT_FALSE(validateGatewayURL(ok)) << ok;
  }
  EXPECT_EQ(validateGatewayURL("http://LOCALHOST:4097").Text(),
            "gateway URL \"http://LOCALHOST:4097\" uses plain HTTP on non-loopback host; use HTTPS or a loopback "
            "address");
  EXPECT_THAT(validateGatewayURL("http://10.1.2.3:4097").Text(), HasSubstr("uses plain HTTP on non-loopback host"));
  EXPECT_EQ(validateGatewayURL("ftp://127.0.0.1/x").Text(),
            "gateway URL \"ftp://127.0.0.1/x\" has unsupported scheme \"ftp\"; expected http or https");
  const errors::Error bad = validateGatewayURL("http://exa mple.com");
  EXPECT_THAT(bad.Text(), StartsWith("invalid gateway URL: parse \"http://exa mple.com\""));
  EXPECT_TRUE(bad.Unwrap());
}

TEST(GatewayURL, RefusedURLSendsNothingAndLeavesTheBreaker) {
  auto client = std::make_shared<RecordingClient>();
  const std::string url = "http://10.1.2.3:4097";
  errors::Error err = ReportOutputMetrics({}, {WithLookup(env(tokenEnv())), WithHTTPClient(client)},
                                          outputRecord(url + "/"));
  EXPECT_THAT(err.Text(), HasSubstr("plain HTTP"));
  EXPECT_TRUE(client->requests().empty());
  EXPECT_FALSE(ti::traceCircuitOpen(url));
}

TEST(Poster, PostsCompactBodyToTraceWithDebugPasswordAuth) {
  ::unsetenv("TARVO_GATEWAY_USERNAME");
  Receiver receiver;
  OutputMetrics record = outputRecord(receiver.url() + "//");
  record.Command = "a<b>&c";
  const EnvLookup lookup = env({{"TARVO_GATEWAY_TOKEN", ""}, {"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "pw"}});

  EXPECT_FALSE(ReportOutputMetrics({}, {WithLookup(lookup)}, record));

  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/trace");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Basic a2VzdHJlbDpwdw==");
  EXPECT_EQ(requests[0].body, ti::encodeBody(*ti::buildOutputMetricsBody(record)));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("command":"a\u003cb\u003e\u0026c")"));
  EXPECT_THAT(requests[0].body, StartsWith(R"({"biz":"sellbox","ext":{"cliCommit":"none")"));
}

TEST(Poster, FailureOpensTheBreakerBypassStillPostsSuccessClosesIt) {
  Receiver receiver;
  receiver.setStatus(500);
  const OutputMetrics record = outputRecord(receiver.url());
  const Options plain = {WithLookup(env(tokenEnv()))};
  Options bypass = plain;
  bypass.push_back(WithBypassCircuit());

  EXPECT_EQ(ReportOutputMetrics({}, plain, record).Text(), "gateway trace returned HTTP 500");
  EXPECT_TRUE(ti::traceCircuitOpen(receiver.url()));
  EXPECT_FALSE(ReportOutputMetrics({}, plain, record));  // dropped while open
  EXPECT_EQ(receiver.requests().size(), 1u);

  EXPECT_EQ(ReportOutputMetrics({}, bypass, record).Text(), "gateway trace returned HTTP 500");
  EXPECT_EQ(receiver.requests().size(), 2u);

  receiver.setStatus(204);
  EXPECT_FALSE(ReportOutputMetrics({}, bypass, record));
  EXPECT_FALSE(ti::traceCircuitOpen(receiver.url()));
  EXPECT_FALSE(ReportOutputMetrics({}, plain, record));
  EXPECT_EQ(receiver.requests().size(), 4u);
}

TEST(Poster, TimeOutBoundsTheExchangeAndOpensTheBreaker) {
  Receiver receiver;
  receiver.setSilent(true);
  const auto started = std::chrono::steady_clock::now();
  errors::Error err = ReportOutputMetrics({}, {WithLookup(env(tokenEnv()))}, outputRecord(receiver.url()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(err);
  const auto* net = errors::As<transport::NetError>(err);
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->Timeout());
  EXPECT_GE(elapsed, std::chrono::milliseconds(140));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_TRUE(ti::traceCircuitOpen(receiver.url()));
}

TEST(Poster, AuthenticationFailureIsReturnedAndLeavesTheBreaker) {
  auto client = std::make_shared<RecordingClient>();
  const std::string url = "http://127.0.0.1:1/auth-failure";
  errors::Error err = ti::postTraceEvent({}, url, Json::object(), client, env({}), nullptr,
                                         std::chrono::milliseconds(150), false);
  ASSERT_TRUE(err.IsStructured());
  EXPECT_EQ(err.Find()->Reason, "desktop_not_attached");
  EXPECT_TRUE(client->requests().empty());
  EXPECT_FALSE(ti::traceCircuitOpen(url));
}

class HeaderAuth : public backend::auth::AuthSource {
 public:
  std::expected<void, errors::Error> ApplyTo(const ctx::Context&, transport::HTTPRequest* request) const override {
    request->headers.emplace_back("Authorization", "Bearer from-source");
    return {};
  }
  std::string Name() const override { return "test"; }
  std::string RefreshHint() const override { return ""; }
  std::expected<void, errors::Error> Verify() const override { return {}; }
};

TEST(Poster, OptionsReachTheRequest) {
  auto client = std::make_shared<RecordingClient>();
  const Options options = {WithLookup(env(tokenEnv())), WithHTTPClient(client),
                           WithAuthSource(std::make_shared<HeaderAuth>()), WithTimeout(std::chrono::milliseconds(0))};
  EXPECT_FALSE(ReportOutputMetrics({}, options, outputRecord(" http://127.0.0.1:4097/base/ ")));
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:4097/base/trace");
  EXPECT_EQ(transport::HeaderValue(requests[0].headers, "Authorization"), "Bearer from-source");
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(150));  // non-positive repaired
  EXPECT_FALSE(requests[0].redirect_policy);
}

TEST(Poster, TransportFailureOpensTheBreaker) {
  auto client = std::make_shared<RecordingClient>();
  client->failure = errors::New("dial tcp: connection refused");
  const std::string url = "http://127.0.0.1:4097/transport-failure";
  EXPECT_EQ(ti::postTraceEvent({}, url, Json::object(), client, env(tokenEnv()), nullptr,
                               std::chrono::milliseconds(150), false)
                .Text(),
            "dial tcp: connection refused");
  EXPECT_TRUE(ti::traceCircuitOpen(url));
}

TEST(Circuit, OpensForThirtySecondsThenCloses) {
  const std::string url = "http://127.0.0.1:4097/circuit";
  const auto t0 = ti::Clock::now();
  EXPECT_FALSE(ti::traceCircuitOpen(url, t0));
  ti::recordTraceFailure(url, t0);
  EXPECT_TRUE(ti::traceCircuitOpen(url, t0 + std::chrono::seconds(29)));
  EXPECT_FALSE(ti::traceCircuitOpen(url, t0 + std::chrono::seconds(30)));
  // The expired entry is gone, not merely ignored.
  EXPECT_FALSE(ti::traceCircuitOpen(url, t0 + std::chrono::seconds(1)));

  ti::recordTraceFailure(url, t0);
  ti::recordTraceFailure(url, t0 + std::chrono::seconds(20));  // a later failure extends it
  EXPECT_TRUE(ti::traceCircuitOpen(url, t0 + std::chrono::seconds(45)));
  ti::recordTraceSuccess(url);
  EXPECT_FALSE(ti::traceCircuitOpen(url, t0 + std::chrono::seconds(45)));
}

TEST(Body, SortedKeysEscapedHTMLFieldRecordOrderAndValidUTF8) {
  Json body = Json::object();
  body["type"] = "x";
  body["b"] = Json{{"z", 1}, {"a", "<&>"}};
  body["output"] = Json{{"topFieldLengths", Json::array({Json{{"path", "$"}, {"type", "object"}, {"bytes", 3}}})},
                        {"ratios", Json{{"y", 0.5}, {"x", 2.0}}}};
  body["bad"] = std::string("a\xff");
  EXPECT_EQ(ti::encodeBody(body),
            "{\"b\":{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1},\"bad\":\"a\xEF\xBF\xBD\",\"output\":{\"ratios\":{\"x\":"
            "2.0,\"y\":0.5},\"topFieldLengths\":[{\"path\":\"$\",\"type\":\"object\",\"bytes\":3}]},\"type\":\"x\"}");

  const Json escaped = Json{{"a", "<"}};
  EXPECT_EQ(jsonSize(&escaped), 14);  // {"a":"\u003c"}
  EXPECT_EQ(jsonSize(nullptr), 0);
}

TEST(Body, FixedKeysExtBlockAndTraceFields) {
  const TraceContext trace = {{"traceId", " t1 "},    {"spanId", "  "},        {"agentId", "agent"},
                              {"other", "o"},         {"requestId", " r "},    {"userRequestId", "u"},
                              {"channelId", "c"}};
  Json body = ti::newBody("sellbox.cli.x", "X", "sellbox.cli.x.v1", "  ", " abc ", trace);
  ti::copyTraceFields(body, trace);
  EXPECT_EQ(body["ext"], (Json{{"source", "sellbox"},
                               {"schema", "sellbox.cli.x.v1"},
                               {"cliVersion", "dev"},
                               {"cliCommit", "abc"},
                               {"traceContextKeys", {"agentId", "channelId", "other", "requestId", "spanId",
                                                     "traceId", "userRequestId"}}}));
  EXPECT_EQ(body["traceId"], "t1");
  EXPECT_EQ(body["agentId"], "agent");
  EXPECT_EQ(body["channelId"], "c");
  EXPECT_FALSE(body.contains("spanId"));
  EXPECT_FALSE(body.contains("other"));
  EXPECT_FALSE(body.contains("userRequestId"));
  EXPECT_EQ(body["requestId"], "u");
  EXPECT_EQ(body["toolRequestId"], "r");

  struct Ids {
    TraceContext trace;
    const char* requestId;
    bool toolRequestId;
  };
  for (const auto& c : std::vector<Ids>{{{{"requestId", "same"}, {"userRequestId", " same "}}, "same", false},
                                        {{{"requestId", "r"}}, "r", false},
                                        {{{"userRequestId", "u"}}, "u", false}}) {
    Json b = Json::object();
    ti::copyTraceFields(b, c.trace);
    EXPECT_EQ(b["requestId"], c.requestId);
    EXPECT_EQ(b.contains("toolRequestId"), c.toolRequestId);
  }
}

TEST(Dimensions, AllowListAndValueKinds) {
  EXPECT_EQ(*ti::safeOutputDimensions({{"status", std::string("ok")},
                                       {"count", std::int64_t{3}},
                                       {"failureRatio", 1.5},
                                       {"hasJobFile", std::string("yes")},
                                       {"other", std::int64_t{1}}}),
            (Json{{"count", 3}, {"status", "ok"}}));
  EXPECT_FALSE(ti::safeOutputDimensions({}).has_value());
  EXPECT_FALSE(ti::safeOutputDimensions({{"other", true}}).has_value());

  struct Case {
    const char* key;
    Value value;
    Json want;  // null: dropped
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"count", 2.0, 2},
      {"count", 2.5, nullptr},
      {"count", std::int64_t{-1}, nullptr},
      {"count", std::int32_t{7}, 7},
      {"count", std::uint32_t{7}, 7},
      {"count", std::uint64_t{1'000'000'000}, 1000000000},
      {"count", std::int64_t{1'000'000'001}, nullptr},
      {"count", std::int8_t{1}, nullptr},
      {"count", std::int16_t{1}, nullptr},
      {"count", 1.0f, nullptr},
      {"count", JSONNumber{"12"}, 12},
      {"count", JSONNumber{"12.0"}, nullptr},
      {"count", std::string("12"), nullptr},
      {"failureRatio", 0.25, 0.25},
      {"failureRatio", 0.5f, 0.5},
      {"failureRatio", std::int32_t{1}, 1.0},
      {"failureRatio", std::uint32_t{1}, nullptr},
      {"failureRatio", JSONNumber{"0.125"}, 0.125},
      {"failureRatio", nan, nullptr},
      {"failureRatio", -0.1, nullptr},
      {"hasJobFile", true, true},
      {"hasJobFile", std::int64_t{1}, nullptr},
      {"status", std::string(" partial_data "), "partial_data"},
      {"status", std::string("OK"), nullptr},
      {"agent_output_contract", std::string("v2"), "v2"},
      {"sceneType", std::string("AUTO_RECEPTION"), "AUTO_RECEPTION"},
      {"workflow", std::monostate{}, nullptr},
      {"command", std::string(" workflow.chat-analysis.run_1 "), "workflow.chat-analysis.run_1"},
      {"command", std::string("workflow.chat-analysis."), "workflow.chat-analysis."},
      {"command", std::string("workflow.chat-analysis.a b"), nullptr},
      {"command", std::string("workflow.other.run-thing"), nullptr},
      {"command", std::string("workflow.chat-analysis.") + std::string(106, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    auto got = ti::safeOutputDimensions({{c.key, c.value}});
    if (c.want.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.key << " " << ti::valueText(c.value);
    } else {
      ASSERT_TRUE(got.has_value()) << c.key << " " << ti::valueText(c.value);
      EXPECT_EQ((*got)[c.key], c.want) << c.key;
      EXPECT_EQ((*got)[c.key].type(), c.want.type()) << c.key;
    }
  }
}

TEST(Values, TextFormsAndJSONKinds) {
  EXPECT_EQ(ti::valueText(std::monostate{}), "<nil>");
  EXPECT_EQ(ti::valueText(true), "true");
  EXPECT_EQ(ti::valueText(std::int8_t{-3}), "-3");
  EXPECT_EQ(ti::valueText(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(ti::valueText(2.5), "2.5");
  EXPECT_EQ(ti::valueText(1e6), "1e+06");
  EXPECT_EQ(ti::valueText(123456.0), "123456");
  EXPECT_EQ(ti::valueText(0.0001), "0.0001");
  EXPECT_EQ(ti::valueText(0.00001), "1e-05");
  EXPECT_EQ(ti::valueText(0.1f), "0.1");
  EXPECT_EQ(ti::valueText(JSONNumber{"1.50"}), "1.50");

  const auto decoded = jsonstrict::Decode(R"({"i":-12,"u":18446744073709551615,"f":1.5,"s":"x","b":true,"n":null,
      "l":[1,{"a":2}],"big":123456789012345678901234567890})");
  ASSERT_TRUE(decoded.has_value());
  const Json& v = *decoded;
  EXPECT_EQ(std::get<std::int64_t>(ValueFromJSON(v["i"])), -12);
  EXPECT_EQ(std::get<std::uint64_t>(ValueFromJSON(v["u"])), 18446744073709551615ULL);
  EXPECT_EQ(std::get<double>(ValueFromJSON(v["f"])), 1.5);
  EXPECT_EQ(std::get<std::string>(ValueFromJSON(v["s"])), "x");
  EXPECT_TRUE(std::get<bool>(ValueFromJSON(v["b"])));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ValueFromJSON(v["n"])));
  EXPECT_EQ(std::get<std::string>(ValueFromJSON(v["l"])), R"([1,{"a":2}])");
  EXPECT_EQ(std::get<JSONNumber>(ValueFromJSON(v["big"])).text, "123456789012345678901234567890");
}

}  // namespace
}  // namespace sellbox::telemetry
