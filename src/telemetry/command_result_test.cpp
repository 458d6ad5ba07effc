// The command result event body and its error and argument helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

#include "errors/error.hpp"
#include "telemetry/events.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/test_support.hpp"

namespace sellbox::telemetry {
namespace {

namespace ti = telemetry_internal;
using Json = nlohmann::ordered_json;
using testing::env;
using testing::RecordingClient;
using testing::tokenEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using SysClock = std::chrono::system_clock;

CommandResult commandRecord() {
  CommandResult record;
  record.Command = " sellbox  ulvo product list ";
  record.Backend = " kestrel-gateway ";
  record.Format = "json";
  record.CLIVersion = "v0.1.59";
  record.CLICommit = "abc123";
  record.GatewayURL = "http://127.0.0.1:4097";
  record.Trace = {{"traceId", "t-1"}, {"agentId", "a-1"}};
  const SysClock::time_point start{std::chrono::seconds(1'700'000'000)};
  record.StartedAt = start;
  record.EndedAt = start + std::chrono::milliseconds(1500);
  return record;
}

Json commandBody(const CommandResult& record, std::map<std::string, std::string> vars = tokenEnv()) {
  auto body = ti::buildTraceBody(env(std::move(vars)), record);
  return body ? *body : Json();
}

const std::vector<std::string> kErrorKeys = {"errorCode",  "reason",     "errorMessage",    "errorSubreason",
                                             "errorLayer", "errorPhase", "upstreamMessage", "invalidFlag"};

TEST(CommandResultBody, SuccessfulRun) {
  auto client = std::make_shared<RecordingClient>();
  EXPECT_FALSE(ReportCommandResult({}, {WithLookup(env(tokenEnv())), WithHTTPClient(client), WithBypassCircuit()},
                                   commandRecord()));
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(client->requests()[0].url, "http://127.0.0.1:4097/trace");
  const Json body = client->lastBody();

  EXPECT_EQ(body["type"], "sellbox.cli.command_result");
  EXPECT_EQ(body["name"], "CLI");
  EXPECT_EQ(body["biz"], "sellbox");
  EXPECT_EQ(body["ext"]["schema"], "sellbox.cli.command_result.v1");
  EXPECT_EQ(body["ext"]["cliVersion"], "v0.1.59");
  EXPECT_EQ(body["traceId"], "t-1");
  EXPECT_EQ(body["costTime"], 1500);
  // Decoded in the order written: keys ascending by bytes.
  EXPECT_EQ(body["input"], (Json{{"args", nullptr},
                                 {"argumentCount", 0},
                                 {"backend", "kestrel-gateway"},
                                 {"command", "sellbox  ulvo product list"},
                                 {"commandPath", {"sellbox", "ulvo", "product", "list"}},
                                 {"format", "json"}}));
  EXPECT_EQ(body["output"], (Json{{"auth",
                                   {{"authProvider", ""},
                                    {"gatewayTokenSource", "TARVO_GATEWAY_TOKEN"},
                                    {"hasGatewayToken", true},
                                    {"hasSellboxToken", false}}},
                                  {"durationMs", 1500},
                                  {"exitCode", 0},
                                  {"phase", "complete"},
                                  {"success", true}}));
  for (const auto& key : kErrorKeys) EXPECT_FALSE(body.contains(key)) << key;
  EXPECT_FALSE(body.contains("dimensions"));

  // RFC 3339 with the local offset; the fraction only when not zero.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  const std::string start = body["startTime"].get<std::string>();
  const std::string end = body["endTime"].get<std::string>();
  EXPECT_TRUE(std::regex_match(start, rfc3339)) << start;
  EXPECT_TRUE(std::regex_match(end, rfc3339)) << end;
  EXPECT_THAT(start, Not(HasSubstr(".")));
  EXPECT_THAT(end, HasSubstr(".5"));
}

TEST(CommandResultBody, UnknownFlagFailure) {
  CommandResult record = commandRecord();
  record.Err = errors::NewValidation("unknown flag: --fooo", {errors::WithReason("unknown_flag")});
  const errors::Structured* s = record.Err.Find();
  ASSERT_FALSE(s->Layer.empty());

  const Json body = commandBody(record);
  EXPECT_EQ(body["errorCode"], "unknown_flag");
  EXPECT_EQ(body["reason"], "unknown_flag");
  EXPECT_EQ(body["errorMessage"], "validation error");
  EXPECT_EQ(body["invalidFlag"], "--fooo");
  EXPECT_EQ(body["errorLayer"], s->Layer);
  EXPECT_EQ(body["errorPhase"], s->Phase);
  EXPECT_EQ(body["output"]["success"], false);
  EXPECT_EQ(body["output"]["exitCode"], 31);  // from the error when none is given
  EXPECT_EQ(body["output"]["phase"], "unknown");
}

TEST(CommandResultBody, PlainErrorIsExit70) {
  CommandResult record = commandRecord();
  record.Err = errors::New("open /home/me/secret.txt: permission denied");
  const Json body = commandBody(record);
  EXPECT_EQ(body["errorCode"], "exit_70");
  EXPECT_EQ(body["reason"], "exit_70");
  EXPECT_EQ(body["errorMessage"], "command failed");
  EXPECT_EQ(body["errorLayer"], "cli");
  EXPECT_EQ(body["errorPhase"], "internal");
  EXPECT_EQ(body["output"]["exitCode"], 70);
  EXPECT_FALSE(body.contains("invalidFlag"));
  EXPECT_FALSE(body.contains("upstreamMessage"));
  EXPECT_THAT(ti::encodeBody(body), Not(HasSubstr("secret.txt")));

  // An exit code without an error is a failure too, without error keys.
  CommandResult exited = commandRecord();
  exited.ExitCode = 2;
  const Json b = commandBody(exited);
  EXPECT_EQ(b["output"]["success"], false);
  EXPECT_EQ(b["output"]["exitCode"], 2);
  EXPECT_FALSE(b.contains("errorCode"));
}

TEST(CommandResultBody, MCPFailureCarriesTheSanitisedUpstreamMessage) {
  CommandResult record = commandRecord();
  record.Err = errors::NewAPI("x", {errors::WithReason("upstream_timeout"), errors::WithSubreason(" slow "),
                                    errors::WithUpstreamMessage("timed out for bob@example.com at 10.0.0.8")});
  ASSERT_EQ(record.Err.Find()->Layer, "mcp");
  const Json body = commandBody(record);
  EXPECT_EQ(body["errorMessage"], "upstream MCP timeout");
  EXPECT_EQ(body["errorSubreason"], "slow");
  ASSERT_TRUE(body.contains("upstreamMessage"));
  const std::string upstream = body["upstreamMessage"].get<std::string>();
  EXPECT_THAT(upstream, HasSubstr("timed out for"));
  EXPECT_THAT(upstream, Not(HasSubstr("bob@example.com")));
  EXPECT_THAT(upstream, Not(HasSubstr("10.0.0.8")));

  // Only the mcp layer sends an upstream text.
  CommandResult local = commandRecord();
  local.Err = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value"),
                                            errors::WithUpstreamMessage("upstream said no")});
  EXPECT_FALSE(commandBody(local).contains("upstreamMessage"));
}

TEST(CommandResultBody, ArgumentsAreMasked) {
  CommandResult record = commandRecord();
  record.Args = {"--password", "hunter2", "--client-secret=abc", "list"};
  const Json body = commandBody(record);
  EXPECT_EQ(body["input"]["args"], (Json{"--password", "***", "--client-secret=***", "list"}));
  EXPECT_EQ(body["input"]["argumentCount"], 4);

  EXPECT_EQ(SanitizeArgs({"--API-KEY", "k", "--verbose", "--token"}),
            (std::vector<std::string>{"--API-KEY", "***", "--verbose", "--token"}));
  EXPECT_TRUE(SanitizeArgs({}).empty());
  const std::vector<std::string> params = SanitizeArgs({R"(--params={"password":"hunter2"})"});
  ASSERT_EQ(params.size(), 1u);
  EXPECT_THAT(params[0], Not(HasSubstr("hunter2")));
  const std::vector<std::string> url = SanitizeArgs({"https://example.com/x?sig=1"});
  EXPECT_THAT(url[0], Not(HasSubstr("example.com")));
}

TEST(CommandResultBody, TimesWhenUnsetOrOutOfOrder) {
  const auto now = SysClock::now();
  CommandResult backwards = commandRecord();
  backwards.StartedAt = now - std::chrono::seconds(5);
  backwards.EndedAt = now - std::chrono::seconds(10);
  const Json b = commandBody(backwards);
  EXPECT_GE(b["costTime"].get<std::int64_t>(), 5000);
  EXPECT_LT(b["costTime"].get<std::int64_t>(), 6000);
  EXPECT_EQ(b["output"]["durationMs"], b["costTime"]);

  CommandResult unset = commandRecord();
  unset.StartedAt.reset();
  unset.EndedAt.reset();
  EXPECT_LT(commandBody(unset)["costTime"].get<std::int64_t>(), 1000);
}

TEST(CommandResultBody, PanicOutsideTheRootExecution) {
  CommandResult record = commandRecord();
  record.Command = "sellbox";
  record.Phase = "panic";
  record.Format = "";
  record.Err = errors::NewInternal("boom", {errors::WithReason("cli_panic")});
  record.ExitCode = errors::ExitCode(record.Err);
  const Json body = commandBody(record);
  EXPECT_EQ(body["input"]["command"], "sellbox");
  EXPECT_EQ(body["input"]["commandPath"], (Json{"sellbox"}));
  EXPECT_TRUE(body["input"]["args"].is_null());
  EXPECT_EQ(body["input"]["argumentCount"], 0);
  EXPECT_EQ(body["input"]["format"], "");
  EXPECT_EQ(body["output"]["phase"], "panic");
  EXPECT_EQ(body["output"]["exitCode"], 70);
  EXPECT_EQ(body["errorMessage"], "panic recovered");

  CommandResult empty = commandRecord();
  empty.Command = "  ";
  EXPECT_TRUE(commandBody(empty)["input"]["commandPath"].is_null());
}

TEST(CommandResultBody, AuthSnapshotAndGates) {
  const Json blanks = commandBody(commandRecord(), {{"KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", "pw"},
                                                    {"SELLBOX_TOKEN", "   "},
                                                    {"SELLBOX_AUTH_PROVIDER", " keychain "}});
  EXPECT_EQ(blanks["output"]["auth"], (Json{{"hasGatewayToken", true},
                                            {"gatewayTokenSource", "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD"},
                                            {"hasSellboxToken", false},
                                            {"authProvider", "keychain"}}));
  EXPECT_EQ(commandBody(commandRecord(), {{"TARVO_GATEWAY_TOKEN", "t"}, {"SELLBOX_TOKEN", "s"}})["output"]["auth"]
                ["hasSellboxToken"],
            true);
  EXPECT_THAT(ti::encodeBody(commandBody(commandRecord(), {{"TARVO_GATEWAY_TOKEN", "tok-value"}})),
              Not(HasSubstr("tok-value")));

  EXPECT_FALSE(ti::buildTraceBody(env({}), commandRecord()).has_value());
  CommandResult noTrace = commandRecord();
  noTrace.Trace.clear();
  EXPECT_FALSE(ti::buildTraceBody(env(tokenEnv()), noTrace).has_value());

  CommandResult dims = commandRecord();
  dims.Dimensions = {{"agent_output_contract", std::string("v2")}, {"v2_errors_enabled", true},
                     {"contract_marker_emitted", std::string("true")}};
  EXPECT_EQ(commandBody(dims)["dimensions"], (Json{{"agent_output_contract", "v2"}, {"v2_errors_enabled", true}}));
}

TEST(CommandResultHelpers, SafeMessagesAndInvalidFlags) {
  EXPECT_EQ(ti::safeCommandErrorMessage("gateway_timeout", errors::Category::API), "gateway request timeout");
  EXPECT_EQ(ti::safeCommandErrorMessage(" cli_panic ", std::nullopt), "panic recovered");
  EXPECT_EQ(ti::safeCommandErrorMessage("Gateway_Timeout", errors::Category::API), "API error");
  EXPECT_EQ(ti::safeCommandErrorMessage("whatever", errors::Category::Auth), "auth error");
  EXPECT_EQ(ti::safeCommandErrorMessage("whatever", errors::Category::Discovery), "discovery error");
  EXPECT_EQ(ti::safeCommandErrorMessage("whatever", errors::Category::Internal), "internal error");
  EXPECT_EQ(ti::safeCommandErrorMessage("exit_70", std::nullopt), "command failed");

  struct Case {
    std::string reason;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown_flag", "Unknown Flag: --x-y.z_1 more words", "--x-y.z_1"},
      {" unknown_flag ", "bad input; unknown flag:   -v", "-v"},
      {"unknown_flag", "unknown flag: fooo", ""},
      {"unknown_flag", "unknown flag: --fo$o", ""},
      {"unknown_flag", "unknown flag: --" + std::string(127, 'a'), ""},
      {"unknown_flag", "unknown flag:", ""},
      {"unknown_command", "unknown flag: --fooo", ""},
  };
  for (const auto& c : cases) {
    const errors::Error err = errors::NewValidation(c.message, {errors::WithReason(c.reason)});
    EXPECT_EQ(ti::invalidFlagFromError(err), c.want) << c.message;
  }
  EXPECT_EQ(ti::invalidFlagFromError(errors::New("unknown flag: --x")), "");

  EXPECT_EQ(ti::errorDetails({}, 0).reason, "");
  const errors::Error noReason = errors::FromStructured(errors::Structured{});
  EXPECT_EQ(ti::errorDetails(noReason, 70).reason, "exit_70");
  EXPECT_EQ(ti::errorDetails(noReason, 70).message, "internal error");
  EXPECT_EQ(ti::errorDetails(errors::New("x"), 0).reason, "exit_70");
  EXPECT_FALSE(ti::errorAttribution({}).has_value());
}

}  // namespace
}  // namespace sellbox::telemetry
