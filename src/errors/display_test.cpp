// Pins error display: public message forms and cuts, upstream message search and redaction, a secret on the cut
// never shown in part, telemetry's stricter patterns, detail mode from the environment (EnvTest restores it),
// payload fields in order, retry guidance and next-action precedence. withRecord builds a bare record.
#include <set>
#include "errors/display.hpp"
#include "errors/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

namespace sellbox::errors {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

Error withRecord(Layer layer, Phase phase, std::string reason, std::string message) {
  Structured s;
  s.Layer = std::move(layer);
  s.Phase = std::move(phase);
  s.Reason = std::move(reason);
  s.Message = std::move(message);
  return FromStructured(std::move(s));
}

TEST(PublicMessage, Forms) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"no error", Error{}, "CLI 内部错误"},
      {"plain error keeps its text", Wrapf("ctx", New("disk full")), "CLI 内部错误：ctx: disk full"},
      {"mcp label", NewAPI("boom", {WithReason("mcp_rate_limited")}), "MCP 调用失败：上游限流"},
      {"mcp upstream text",
       NewAPI("boom", {WithReason("mcp_rate_limited"), WithUpstreamMessage(" too  many\nrequests ")}),
       "MCP 调用失败：上游限流（too many requests）"},
      {"mcp without label", NewAPI("boom", {WithReason("business_error")}), "MCP 调用失败：上游调用未成功"},
      {"mcp reason on validation error", NewValidation("x", {WithReason("gateway_timeout")}), "MCP 调用失败：网关响应超时"},
      {"validation message trimmed", NewValidation("  bad value \n"), "CLI 参数校验失败：bad value"},
      {"blank message", NewValidation(" \t"), "CLI 参数校验失败"},
      {"command resolution", NewValidation("no such flag", {WithReason("unknown_flag")}), "CLI 命令解析失败：no such flag"},
      {"wrapped auth", Wrapf("outer", NewAuth("expired", {WithReason("auth_expired")})), "CLI 认证失败：expired"},
      {"discovery", NewDiscovery("catalog gone"), "CLI 命令目录加载失败：catalog gone"},
      {"output", NewValidation("bad jq", {WithReason("jq_eval_error")}), "CLI 输出处理失败：bad jq"},
      {"internal keeps its redacted text", NewInternal(" open x: token=abc123 "), "CLI 内部错误：open x: token=[REDACTED]"},
      {"internal blank", NewInternal("  "), "CLI 内部错误"},
      {"panic", NewInternal("nil deref", {WithReason("cli_panic")}), "CLI 内部错误：已恢复 panic"},
      {"timeout", NewInternal(" took 30s ", {WithReason("timeout")}), "CLI 执行超时：took 30s"},
      {"timeout blank", NewInternal("  ", {WithReason("timeout")}), "CLI 执行失败"},
      {"interrupted wait names its cause", NewInternal(" jq filter interrupted ", {WithReason("cli_wait_cancelled")}),
       "CLI 执行已中断：jq filter interrupted"},
      {"failed health checks are counted",
       NewInternal("2 diagnostic check(s) failed", {WithReason("health_check_failed")}),
       "CLI 健康检查未通过：2 diagnostic check(s) failed"},
      {"an own-worded message is still redacted",
       NewInternal("interrupted: token=abc123", {WithReason("cli_wait_cancelled")}),
       "CLI 执行已中断：interrupted: token=[REDACTED]"},
      {"a held lock names its holder, path and all",
       NewValidation("/" + repeat("d", 240) + ": another message filter is already running",
                     {WithReason("message_filter_locked")}),
       "CLI 消息筛选已在运行：/" + repeat("d", 240) + ": another message filter is already running"},
      {"a cut keeps the cause after a long path",
       NewInternal("read /" + repeat("L", 300) + ": File name too long"),
       "CLI 内部错误：read /" + repeat("L", 174) + "…: File name too long"},
      {"a damaged write claim is a damaged state file, not a bad parameter",
       NewValidation("remote write claim \"/s/c.json\" is damaged: not one JSON object",
                     {WithReason("remote_write_claim_damaged")}),
       "CLI 本地写入记录已损坏：remote write claim \"/s/c.json\" is damaged: not one JSON object"},
      {"an unknown send outcome says so, with what this run found",
       NewAPI("m", {WithReason("send_outcome_unknown"),
                    WithDetails(nlohmann::ordered_json{{"cause", "this run's send attempt has status \"attempting\""}})}),
       "MCP 调用失败：发送结果未知（this run's send attempt has status \"attempting\"）"},
      {"mcp without upstream text shows the cause found here",
       NewAPI("x", {WithReason("mcp_invalid_response"),
                    WithDetails(nlohmann::ordered_json{{"cause", " record has no time, password=hunter2 "}})}),
       "MCP 调用失败：MCP 响应无效（record has no time, password=[REDACTED]）"},
      {"upstream text comes before the cause found here",
       NewAPI("x", {WithReason("gateway_http_error"), WithUpstreamMessage("queue down"),
                    WithDetails(nlohmann::ordered_json{{"cause", "other"}})}),
       "MCP 调用失败：网关返回 HTTP 错误（queue down）"},
      {"startup phase", withRecord("cli", "startup", "x", "m"), "CLI 启动失败：m"},
      {"unknown phase", withRecord("cli", "weird", "x", " m "), "CLI 执行失败：m"},
      {"reason compared as stored", withRecord("mcp", "mcp_call", " rpc_error", ""), "MCP 调用失败：上游调用未成功"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicMessage(c.err), c.want) << c.name;
  }
}

TEST(PublicMessage, LongUpstreamTextIsCut) {
  Error e = NewAPI("boom", {WithReason("mcp_rate_limited"), WithUpstreamMessage(repeat("a", 250))});
  EXPECT_EQ(PublicMessage(e), "MCP 调用失败：上游限流（" + repeat("a", 200) + "…）");
}

TEST(TruncateDisplayMessage, Cases) {
  struct Case {
    std::string in;
    int limit;
    std::string want;
  };
  const std::string x200 = repeat("x", 200);
  const Case cases[] = {
      {"  a \n\t b  ", 0, "a b"},
      {"a\u3000\u00a0b\u2003", 10, "a b"},
      {x200, 200, x200},
      {"  " + x200 + "\n", 200, x200},
      {x200 + "y", 200, x200 + "…"},
      {repeat("界", 201), 200, repeat("界", 200) + "…"},
      {repeat("界", 200), 200, repeat("界", 200)},
      {"a界b", 2, "a界…"},
      {"aaaa bbbb", 5, "aaaa…"},
      {"aaaa   bbbb", 4, "aaaa…"},
      {"abc", -1, "abc"},
      // Invalid bytes are characters of their own and are never split off.
      {"\xff\xfe" "ab", 3, "\xff\xfe" "a…"},
      {"\xe7\x95" "xy", 3, "\xe7\x95" "x…"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateDisplayMessage(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
}

TEST(SafeUpstreamMessage, MessageSearch) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"plain  text\nhere", "plain text here"},
      {R"({"error": {"message": "  quota exceeded "}})", "quota exceeded"},
      {R"({"error": "flat text"})", "flat text"},
      {R"(  "just a string"  )", "just a string"},
      {"42", ""},
      {"null", ""},
      {R"(["message"])", ""},
      {R"({"code": 7, "status": "failed"})", ""},
      {R"({"message": 5, "errorMsg": "  ", "detail": "from detail"})", "from detail"},
      {R"({"message": "first", "errorMessage": "second"})", "first"},
      {R"({"error": {}, "data": {"message": "from data"}})", "from data"},
      {R"({"message": "", "result": {"error_msg": "from result"}})", "from result"},
      {R"({"error": {"error": {"error": {"message": "depth three"}}}})", "depth three"},
      {R"({"error": {"error": {"error": {"error": {"message": "five deep"}}}}})", ""},
      {R"({"data": [{"message": "in a list"}]})", ""},
      {R"({"message": "<html><body>oops</body></html>"})", ""},
      {"<!DOCTYPE html><html><body>502</body></html>", ""},
      {"  <!doctype HTML>", ""},
      {"<HTML>", ""},
      {"<htm", "<htm"},
      // Not one JSON value: shown as text.
      {R"({"message": "x")", R"({"message": "x")"},
      {R"({"a":1} {"b":2})", R"({"a":1} {"b":2})"},
      // JSON with broken text is still JSON, so it is not shown raw.
      {"{\"code\": \"\xff\"}", ""},
      {R"({"code": "\ud800"})", ""},
      {R"({"message": "pair \ud83d\ude00 ok"})", "pair \xf0\x9f\x98\x80 ok"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(SafeUpstreamMessage(raw), want) << raw;
  }
}

TEST(SafeUpstreamMessage, Redaction) {
  const std::pair<std::string, std::string> cases[] = {
      {"call with bearer abc.DEF-123", "call with Bearer [REDACTED]"},
      {"BEARER    tok/+=", "Bearer [REDACTED]"},
      {"Authorization: bearer abc123", "Authorization:[REDACTED] [REDACTED]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop end", "jwt [REDACTED] end"},
      {"password = hunter2, next", "password=[REDACTED], next"},
      {"PASSWORD:x;y", "PASSWORD:[REDACTED];y"},
      {"api-key='abc def' rest", "api-key=[REDACTED] rest"},
      {"client_secret=\"a b\" rest", "client_secret=[REDACTED] rest"},
      {"x-user-access-token=t1&refresh_token=t2", "x-user-access-token=[REDACTED]&refresh_token=[REDACTED]"},
      {"secret=abc\xff" "def rest", "secret=[REDACTED] rest"},
      {"tokens: 5 and mytoken=abc", "tokens: 5 and mytoken=abc"},
      // Quoted member names as in JSON fragments keep the value quoted.
      {R"(failed {"access_token":"abc","user":"u"})", R"(failed {"access_token":"[REDACTED]","user":"u"})"},
      {R"(failed: "password": "a\"b c", "n": 1)", R"(failed: "password":"[REDACTED]", "n": 1)"},
      {R"(failed {"Cookie" : 'k=v'})", R"(failed {"Cookie":'[REDACTED]'})"},
      {R"(failed {"token":12345, "x":1})", R"(failed {"token":[REDACTED], "x":1})"},
      {R"(failed "api_key"="k")", R"(failed "api_key"="[REDACTED]")"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(SafeUpstreamMessage(raw), want) << raw;
  }
  // Redaction applies to the message found inside JSON as well.
  EXPECT_EQ(SafeUpstreamMessage(R"({"error": {"message": "token=abc expired"}})"), "token=[REDACTED] expired");
  EXPECT_EQ(SafeUpstreamMessage(repeat("word ", 100)), repeat("word ", 40).substr(0, 199) + "…");
}

// A secret anywhere around the cut is redacted whole before the cut: no
// piece of it is ever left at the end of the quoted text.
TEST(QuoteUpstream, ASecretOnTheCutIsNeverShownInPart) {
  const std::string registered = "Rg7kQ2mZx9VwL4tB8nC3pD6sF";
  RegisterSecret(registered);
  const std::pair<std::string, std::string> tokens[] = {
      {registered, registered},
      {"Bearer Kp2Xw9Lm4Qz7Rt1Vb8Nc3Hd6J", "Kp2Xw9Lm4Qz7Rt1Vb8Nc3Hd6J"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop", "eyJzdWIiOiIxMjM0NTY3ODkwIn0"},
      {"access_token=Zq8Wn3Vt6Yp1Ms4Kd7Hf2Gx5C", "Zq8Wn3Vt6Yp1Ms4Kd7Hf2Gx5C"},
  };
  constexpr int kLimit = 60;
  for (const auto& [token, secret] : tokens) {
    for (int at = 0; at <= kLimit + 2; ++at) {
      const std::string raw = std::string(static_cast<std::size_t>(at), 'a') + " " + token + " tail";
      const std::string quoted = QuoteUpstream(raw, kLimit);
      SCOPED_TRACE(quoted);
      for (std::size_t n = 4; n <= secret.size(); ++n) {
        EXPECT_EQ(quoted.find(secret.substr(0, n)), std::string::npos) << token << " at " << at;
      }
    }
  }
  ForgetRegisteredSecrets();
}

TEST(SafeTelemetryUpstreamMessage, StricterPatterns) {
  const std::pair<std::string, std::string> cases[] = {
      {"see https://bob@x.example/a?b=1 now", "see [REDACTED_URL] now"},
      {"mail Bob.Smith@Example.COM today", "mail [REDACTED_EMAIL] today"},
      {"from 10.0.0.12 port 8080", "from [REDACTED_IP] port 8080"},
      {"order 12345678 and 123456", "order [REDACTED_ID] and 123456"},
      {"--params '{\"password\":\"x\",\"id\":\"1234567\"}'",
       "--params '{\"password\":\"[REDACTED]\",\"id\":\"[REDACTED_ID]\"}'"},
      {"<html>a@b.cc</html>", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(SafeTelemetryUpstreamMessage(raw), want) << raw;
  }
  // The display form keeps what only telemetry hides.
  EXPECT_EQ(SafeUpstreamMessage("mail a@b.cc from 10.0.0.1"), "mail a@b.cc from 10.0.0.1");
}

// Sets or clears the two variables for one test and restores them after.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"SELLBOX_AGENT_ERROR_DETAIL", "SELLBOX_AGENT_MODE"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(EnvTest, DetailMode) {
  struct Case {
    std::optional<std::string> detail;
    std::optional<std::string> agent;
    std::string mode;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "compact"},
      {std::nullopt, "off", "verbose"},
      {std::nullopt, " FALSE ", "verbose"},
      {"auto", "no", "verbose"},
      {" Auto ", "yes", "compact"},
      {std::nullopt, "garbage", "compact"},
      {"full", std::nullopt, "verbose"},
      {"full", "0", "verbose"},
      {" Minimal ", "off", "compact"},
      {"compact", "n", "compact"},
      {"Fancy", std::nullopt, "fancy"},
  };
  Error e = NewAPI("boom");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail.value_or("<unset>") + " / " + c.agent.value_or("<unset>"));
    set("SELLBOX_AGENT_ERROR_DETAIL", c.detail);
    set("SELLBOX_AGENT_MODE", c.agent);
    EXPECT_EQ(DetailModeFromEnv(), c.mode);
    EXPECT_EQ(Payload(e).contains("category"), c.mode != "compact");
  }
}

TEST(EnvWords, Tables) {
  for (const char* v : {"0", "n", "NO", " off ", "False"}) {
    EXPECT_TRUE(explicitlyFalse(v)) << v;
    EXPECT_FALSE(truthy(v)) << v;
  }
  for (const char* v : {"1", "y", "On", " yes", "TRUE"}) {
    EXPECT_TRUE(truthy(v)) << v;
    EXPECT_FALSE(explicitlyFalse(v)) << v;
  }
  for (const char* v : {"", "maybe", "2"}) {
    EXPECT_FALSE(truthy(v)) << v;
    EXPECT_FALSE(explicitlyFalse(v)) << v;
  }
  EXPECT_FALSE(errorDetailVerbose(" COMPACT "));
  EXPECT_FALSE(errorDetailVerbose("minimal"));
  EXPECT_TRUE(errorDetailVerbose(""));
  EXPECT_TRUE(errorDetailVerbose("verbose"));
  EXPECT_TRUE(errorDetailVerbose("compactish"));
}

ServerDiagnostics fullDiag() {
  ServerDiagnostics d;
  d.TraceID = "t1";
  d.ServerErrorCode = "E1";
  d.TechnicalDetail = "stack";
  d.ServerRetryable = true;
  return d;
}

TEST(Payload, MCPErrorWithoutOperation) {
  Error e = NewAPI("boom", {WithReason("mcp_rate_limited"), WithServerDiag(fullDiag())});
  const std::string next = "Retry the MCP operation with backoff after the upstream rate-limit window resets.";
  nlohmann::ordered_json compact = {
      {"error", "MCP 调用失败：上游限流"},
      {"message", "MCP 调用失败：上游限流"},
      {"exit_code", 11},
      {"error_layer", "mcp"},
      {"error_phase", "mcp_call"},
      {"reason", "mcp_rate_limited"},
      {"operation", "tools/call"},
      {"retryable", true},
      {"trace_id", "t1"},
      {"server_error_code", "E1"},
      {"next_action", next},
  };
  EXPECT_EQ(PayloadWithDetail(e, "compact").dump(), compact.dump());

  nlohmann::ordered_json verbose = {
      {"error", "MCP 调用失败：上游限流"},
      {"category", 1},
      {"error_layer", "mcp"},
      {"error_phase", "mcp_call"},
      {"exit_code", 11},
      {"message", "MCP 调用失败：上游限流"},
      {"reason", "mcp_rate_limited"},
      {"retryable", true},
      {"next_action", next},
      // A rate limit is retried with backoff after the rate-limit delay.
      {"retry_policy", {{"strategy", "exponential_backoff"}, {"max_attempts", 3}, {"retryable", true}}},
      {"retry_after_ms", 5000},
      {"trace_id", "t1"},
      {"server_error_code", "E1"},
      {"technical_detail", "stack"},
  };
  EXPECT_EQ(PayloadWithDetail(Wrapf("w", e), "verbose").dump(), verbose.dump());
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

TEST(Payload, EveryFieldInOrder) {
  Error e = NewValidation(
      "bad", {WithReason("business_error"), WithSubreason("rate_limit"), WithUpstreamMessage("slow down"),
              WithOperation("op"), WithServerKey("srv"), WithHint("h"), WithSuggestions({"s"}),
              WithActions({"a1", "a2"}), WithDetails({{"k", "v"}}), WithSnapshot("/tmp/snap"), WithJQExpr(".x"), WithJQStage("eval"),
              WithServerDiag(fullDiag())});
  EXPECT_EQ(keysOf(PayloadWithDetail(e, "compact")),
            (std::vector<std::string>{"error", "message", "exit_code", "error_layer", "error_phase", "reason",
                                      "subreason", "upstream_message", "operation", "server_key", "retryable",
                                      "trace_id", "server_error_code", "details", "next_action"}));
  nlohmann::ordered_json verbose = PayloadWithDetail(e, "whatever");
  EXPECT_EQ(keysOf(verbose),
            (std::vector<std::string>{"error", "category", "error_layer", "error_phase", "exit_code", "message",
                                      "operation", "server_key", "reason", "subreason", "upstream_message",
                                      "retryable", "hint", "suggestions", "actions", "details", "next_action",
                                      "retry_policy", "retry_after_ms", "snapshot_path", "jq_expr", "jq_stage",
                                      "trace_id", "server_error_code", "technical_detail"}));
  EXPECT_EQ(verbose["message"], "MCP 调用失败：上游调用未成功（slow down）");
  EXPECT_EQ(verbose["category"], 3);
  EXPECT_EQ(verbose["next_action"], "a1");
  EXPECT_EQ(verbose["details"].dump(), R"({"k":"v"})");
  EXPECT_EQ(verbose["retry_policy"]["strategy"], "exponential_backoff");
  EXPECT_EQ(verbose["retry_after_ms"], 5000);
}

TEST(Payload, SubstituteForMissingRecord) {
  for (const Error& err : {Error{}, New("disk full")}) {
    for (const char* mode : {"compact", "verbose"}) {
      SCOPED_TRACE(std::string(err.Text()) + "/" + mode);
      nlohmann::ordered_json p = PayloadWithDetail(err, mode);
      EXPECT_EQ(p["reason"], "cli_internal_error");
      EXPECT_EQ(p["message"], err ? "CLI 内部错误：disk full" : "CLI 内部错误：unknown CLI error");
      EXPECT_EQ(p["exit_code"], 70);
      EXPECT_EQ(p["error_phase"], "internal");
      EXPECT_EQ(p["retryable"], false);
      EXPECT_EQ(p["next_action"], "Keep the recovery event or trace ID and inspect local CLI logs before retrying.");
      EXPECT_FALSE(p.contains("operation"));
    }
  }
}

TEST(Payload, ExplicitZeroExitCodeShowsCategoryDefault) {
  Error e = NewAuth("m", {WithExitCode(0)});
  EXPECT_EQ(PayloadWithDetail(e, "compact")["exit_code"], 20);
  EXPECT_EQ(PayloadWithDetail(e, "verbose")["exit_code"], 20);
}

TEST(RetryGuidance, PolicyAndDelay) {
  struct Case {
    const char* name;
    Error err;
    std::optional<RetryPolicy> policy;
    std::optional<long long> delay;
  };
  const RetryPolicy backoff{"retry_with_backoff", 2, true};
  const Case cases[] = {
      {"no error", Error{}, std::nullopt, std::nullopt},
      {"plain", New("x"), std::nullopt, std::nullopt},
      {"rate limit", NewAPI("m", {WithSubreason("rate_limit")}), RetryPolicy{"exponential_backoff", 3, true}, 5000},
      {"subreason beats reason", NewAPI("m", {WithReason("business_error"), WithSubreason(" rate_limit ")}),
       RetryPolicy{"exponential_backoff", 3, true}, 5000},
      {"async", NewAPI("m", {WithSubreason("async_not_ready")}), RetryPolicy{"poll", 6, true}, 3000},
      {"upstream error", NewAPI("m", {WithSubreason("upstream_error")}), backoff, 1000},
      {"transport", NewAPI("m", {WithReason("transport_error")}), backoff, std::nullopt},
      {"rpc trimmed", NewAPI("m", {WithReason(" rpc_error ")}), backoff, std::nullopt},
      {"retryable", NewValidation("m", {WithRetryable(true)}), backoff, 1000},
      {"rejected", NewAPI("m", {WithReason("mcp_upstream_rejected")}), RetryPolicy{"fix_input_or_state", 0, false},
       std::nullopt},
      {"recipient", NewAPI("m", {WithReason("recipient_unavailable")}), RetryPolicy{"fix_input_or_state", 0, false},
       std::nullopt},
      {"binary", NewDiscovery("m", {WithReason("binary_unhealthy")}), RetryPolicy{"fix_environment", 0, false},
       std::nullopt},
      {"gateway timeout", NewAPI("m", {WithReason("gateway_timeout")}), std::nullopt, 3000},
      {"gateway timeout, retryable", NewAPI("m", {WithReason("gateway_timeout"), WithRetryable(true)}), backoff, 3000},
      {"upstream timeout, not retryable", NewAPI("m", {WithRetryable(false), WithReason("upstream_timeout")}),
       std::nullopt, std::nullopt},
      {"validation", NewValidation("m"), std::nullopt, std::nullopt},
      {"gateway 429", NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(429)}),
       RetryPolicy{"exponential_backoff", 3, true}, 5000},
      {"Retry-After honoured",
       NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(429), WithRetryable(true),
                    WithDetails({{"retry_after_ms", 7000}})}),
       RetryPolicy{"exponential_backoff", 3, true}, 7000},
      {"write outcome unknown", NewAPI("m", {WithReason("remote_write_outcome_unknown"), WithRetryable(false)}),
       RetryPolicy{"check_remote_state", 0, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = RetryPolicyValue(Wrapf("w", c.err));
    ASSERT_EQ(policy.has_value(), c.policy.has_value());
    if (policy) {
      EXPECT_EQ(policy->strategy, c.policy->strategy);
      EXPECT_EQ(policy->max_attempts, c.policy->max_attempts);
      EXPECT_EQ(policy->retryable, c.policy->retryable);
    }
    EXPECT_EQ(RetryAfterMSValue(c.err), c.delay);
  }
}

TEST(RetryGuidance, ExplicitlyNotRetryableHasNoDelayOrRetryingPolicy) {
  // Flag, policy and delay agree: an error marked not retryable shows no
  // delay to wait before a retry, and no policy that retries.
  Error e = NewAPI("m", {WithRetryable(false), WithReason("upstream_timeout")});
  EXPECT_EQ(RetryAfterMSValue(e), std::nullopt);
  nlohmann::ordered_json p = PayloadWithDetail(e, "verbose");
  EXPECT_FALSE(p.contains("retry_after_ms"));
  EXPECT_FALSE(p.contains("retry_policy"));
  nlohmann::ordered_json limited =
      PayloadWithDetail(NewAPI("m", {WithRetryable(false), WithSubreason("rate_limit")}), "verbose");
  EXPECT_FALSE(limited.contains("retry_after_ms"));
  EXPECT_FALSE(limited.contains("retry_policy"));
  EXPECT_EQ(limited["retryable"], false);
  nlohmann::ordered_json fix = PayloadWithDetail(NewAPI("m", {WithReason("business_error")}), "verbose");
  EXPECT_EQ(fix["retry_policy"].dump(), R"({"strategy":"fix_input_or_state","retryable":false})");
}

TEST(NextAction, Precedence) {
  ServerDiagnostics traced;
  traced.TraceID = "t-1";
  const std::string inspect = "Inspect error.subreason and retry only after fixing the input or upstream state.";
  const std::pair<Error, std::string> cases[] = {
      {NewAPI("m", {WithReason("rpc_error"), WithHint("hint"), WithActions({"act1", "act2"})}), "act1"},
      {NewAPI("m", {WithReason("rpc_error"), WithHint("  use hint \n")}), "use hint"},
      {NewAPI("m", {WithReason("rpc_error"), WithHint("  ")}), "Retry with backoff or inspect upstream availability."},
      {NewValidation("m", {WithReason("unknown_flag")}), "Remove or correct the unknown flag."},
      {NewAPI("m", {WithReason("business_error"), WithSubreason("quota_or_limit")}),
       "Reduce the requested amount or resolve the quota/limit in the upstream system before retrying."},
      {NewAPI("m", {WithReason("mcp_upstream_rejected"), WithSubreason("async_not_ready")}),
       "Use a fresh identifier returned by the current workflow or poll again after a short delay if the task is "
       "still running."},
      // Without a subreason there is none to inspect.
      {NewAPI("m", {WithReason("mcp_upstream_rejected")}),
       "Inspect error.message and retry only after fixing the input or upstream state."},
      {NewAPI("m", {WithReason("business_error"), WithSubreason(" quota_or_limit")}), inspect},
      // The trace ID is asked for only when the error carries one.
      {NewAPI("m", {WithReason("mcp_unclassified_error"), WithServerDiag(traced)}),
       "Keep the trace ID and server error code, then report the unclassified MCP failure."},
      {NewAPI("m", {WithReason("mcp_unclassified_error")}),
       "Keep the error message and any server error code, then report the unclassified MCP failure."},
      {NewAPI("m", {WithReason("mcp_invalid_response")}),
       "Retry once; if the response remains invalid, report the error message to the MCP owner."},
      // An error marked not retryable is never told to retry.
      {NewAPI("m", {WithReason("mcp_invalid_response"), WithRetryable(false)}),
       "Do not retry automatically; report the error message to the MCP owner."},
      {NewAPI("m", {WithReason("mcp_upstream_internal_error"), WithServerDiag(traced), WithRetryable(false)}),
       "Do not retry automatically; report the trace ID and server error code to the MCP owner."},
      {NewAPI("m", {WithReason("business_error"), WithSubreason("upstream_error"), WithRetryable(false)}),
       "Do not retry automatically; report the upstream error message."},
      {NewAPI("m", {WithReason("mcp_invalid_response"), WithRetryable(true)}),
       "Retry once; if the response remains invalid, report the error message to the MCP owner."},
      // A command's own hint is held to the same rule.
      {NewAPI("m", {WithReason("mcp_invalid_response"), WithRetryable(false),
                    WithHint("Retry once; if it stays invalid, report details.cause.")}),
       "Do not retry automatically; report details.cause."},
      {NewAPI("m", {WithReason("mcp_invalid_response"), WithHint("Retry once; if it stays invalid, report it.")}),
       "Retry once; if it stays invalid, report it."},
      // A reason carrying blanks is registered but not in the table; the phase
      // of a remote call has no next action.
      {NewAPI("m", {WithReason(" rpc_error")}), ""},
      {NewAPI("m", {WithReason("gateway_error")}), ""},
      {NewValidation("m", {WithReason("jq_parse_error")}),
       "Check the jq expression, output format, and destination permissions, then retry locally."},
      {NewDiscovery("m"), "Refresh the CLI command catalog and verify the local environment, then retry."},
      {NewAuth("m"), ""},
  };
  for (const auto& [err, want] : cases) {
    SCOPED_TRACE(err.Self()->Reason);
    EXPECT_EQ(nextActionForError(*err.Self()), want);
    EXPECT_EQ(PayloadWithDetail(err, "compact").contains("next_action"), !want.empty());
  }
}


TEST(NextAction, FallbackNamesAStepForEveryCategory) {
  const Error errs[] = {NewValidation("m"), NewAuth("m"), NewAPI("m", {WithReason("gateway_error")}), NewInternal("m"),
                        NewDiscovery("m")};
  std::set<std::string> seen;
  for (const Error& err : errs) {
    const std::string text = fallbackNextActionForError(*err.Self());
    EXPECT_FALSE(text.empty());
    seen.insert(text);
  }
  // An auth failure has no specific next action; the fallback says what to restore.
  const Error auth = NewAuth("m");
  EXPECT_EQ(nextActionForError(*auth.Self()), "");
  EXPECT_EQ(seen.size(), 5u);
}

TEST(NextAction, AgreesWithTheRetryableFlag) {
  // (error, the step retries the same request)
  const std::pair<Error, bool> cases[] = {
      {NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(503), WithRetryable(true)}), true},
      {NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(429), WithRetryable(true)}), true},
      {NewAPI("m", {WithReason("gateway_transport_error"), WithRetryable(true)}), true},
      {NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(404), WithRetryable(false)}), false},
      {NewAPI("m", {WithReason("gateway_error"), WithRetryable(true)}), true},
      {NewAPI("m", {WithReason("gateway_error")}), false},
  };
  for (const auto& [err, retries] : cases) {
    const Structured& s = *err.Self();
    std::string step = nextActionForError(s);
    if (step.empty()) step = fallbackNextActionForError(s);
    SCOPED_TRACE(err.Text() + " " + s.Subreason + ": " + step);
    EXPECT_EQ(step.find("etry the same command") != std::string::npos, retries);
    EXPECT_EQ(step.find("change the request") != std::string::npos, !retries);
    EXPECT_EQ(RetryableAdvice(err).value_or(false), retries);
  }
}

}  // namespace
}  // namespace sellbox::errors
