// The tool-call, discovery and output metrics bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "telemetry/body.hpp"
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

// The body builders return nothing for an empty trace, so every record that should produce a body
// needs this one.
const TraceContext kTrace = {{"traceId", "t-1"}};

// Decodes with the project's own parser. Text that fails to decode becomes a marker string, so a
// typo in a fixture shows up as a failed expectation and not as access to an empty result.
std::shared_ptr<const Json> decoded(std::string_view text) {
  auto value = jsonstrict::Decode(text);
  return std::make_shared<const Json>(value ? *value : Json("<undecodable>"));
}

// Goes through fieldLengthJSON, so comparisons also cover which keys are left out, such as "chars"
// on a container.
Json fieldRecords(const std::vector<FieldLength>& fields) {
  Json out = Json::array();
  for (const auto& f : fields) out.push_back(ti::fieldLengthJSON(f));
  return out;
}

// --- tool-call response metrics ---

TEST(MCPMetrics, TopFieldLengthsLargestFirst) {
  // The encoded sizes nest: the inner object takes 14 bytes, the array around it 16 and the whole
  // payload 36.
  const auto payload = decoded(R"({"total":1,"items":[{"name":"abc"}]})");
  const std::vector<FieldLength> fields = TopFieldLengths(payload.get(), 20);
  // The name is listed with 3 bytes because strings are measured without their quotes, and total
  // comes last with its single digit.
  EXPECT_EQ(fieldRecords(fields), Json::parse(R"([
      {"path":"$","type":"object","bytes":36,"items":2},
      {"path":"$.items","type":"array","bytes":16,"items":1},
      {"path":"$.items[0]","type":"object","bytes":14,"items":1},
      {"path":"$.items[0].name","type":"string","bytes":3,"chars":3},
      {"path":"$.total","type":"number","bytes":1}])",
                                                  nullptr, true, false)
                                          .get<Json>());

  // The body keeps each record's own member order.
  MCPResponseMetrics record;
  record.Trace = kTrace;
  record.Payload = payload;
  // Checked on the encoded text, since the order of path, type, bytes and items has to survive
  // encoding.
  EXPECT_THAT(ti::encodeBody(*ti::buildMCPResponseMetricsBody(record)),
              HasSubstr(R"("topFieldLengths":[{"path":"$","type":"object","bytes":36,"items":2},)"));
}

TEST(MCPMetrics, TopFieldLengthsBoundsAndKinds) {
  // The array holds more values than one walk may visit, so the first expectation is set by the
  // budget and not by the limit of 100000.
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  // The array itself takes one visit and 511 of its elements take the rest.
  EXPECT_EQ(TopFieldLengths(&many, 100000).size(), 512u);  // the visit budget
  // A limit of zero selects the default of 20 and does not mean "no fields".
  EXPECT_EQ(TopFieldLengths(&many, 0).size(), 20u);
  EXPECT_EQ(TopFieldLengths(&many, 3).size(), 3u);

  // The root is depth 0 and f is depth 6, so g and h are never reached. Each level encodes smaller
  // than its parent, which puts the deepest visited path last.
  const auto deep = decoded(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":"x"}}}}}}}})");
  std::vector<std::string> paths;
  for (const auto& f : TopFieldLengths(deep.get(), 50)) paths.push_back(f.Path);
  EXPECT_EQ(paths.back(), "$.a.b.c.d.e.f");  // depth 6 is the last visited

  // The null and the empty string must leave no record, and the 30-digit value, too large for a
  // 64-bit integer, must still be reported as a number.
  const auto kinds = decoded(R"({"n":null,"b":true,"e":"","big":123456789012345678901234567890})");
  Json types = Json::object();
  for (const auto& f : TopFieldLengths(kinds.get(), 50)) types[f.Path] = f.Type;
  // Members are expected largest first: the object, the 30 digits, then the 4 bytes of true.
  // ordered_json compares objects in member order, so this checks the sort as well.
  EXPECT_EQ(types, (Json{{"$", "object"}, {"$.big", "number"}, {"$.b", "boolean"}}));
  EXPECT_TRUE(TopFieldLengths(nullptr, 20).empty());
}

TEST(MCPMetrics, ContentTextCounts) {
  // The accented letter takes two bytes in UTF-8, which is why bytes and characters differ by one.
  const auto accented = decoded(R"({"content":[{"type":"text","text":"héllo"}]})");
  const ti::ContentTextCounts one = ti::collectContentText(accented.get());
  EXPECT_EQ(one.items, 1);
  EXPECT_EQ(one.bytes, 6);
  EXPECT_EQ(one.chars, 5);

  // The image block is skipped. A missing type, a padded upper-case one and an empty one all count
  // as text, giving 3 + 2 + 1 = 6 bytes.
  const auto mixed = decoded(
      R"({"content":[{"type":"image","text":"zz"},{"text":"abc"},{"type":" TEXT ","text":"de"},{"type":"","text":"f"}]})");
  const ti::ContentTextCounts counts = ti::collectContentText(mixed.get());
  EXPECT_EQ(counts.items, 3);
  EXPECT_EQ(counts.bytes, 6);

  // Seven arrays fill depths 0 to 6, which puts the object at depth 7, one past the last level
  // read.
  const auto tooDeep = decoded(R"([[[[[[[{"text":"x"}]]]]]]])");
  EXPECT_EQ(ti::collectContentText(tooDeep.get()).items, 0);
  // Counts the letter, the invalid byte and the two-byte character as one each.
  EXPECT_EQ(ti::runeCount("a\xff\xc3\xa9"), 3);

  // Raw data without content text falls back to the payload.
  MCPResponseMetrics record;
  record.Trace = kTrace;
  // The raw data is present but has no text member, so this covers the fallback on zero items and
  // not the one for a null pointer.
  record.RawData = decoded(R"({"x":1})");
  record.Payload = decoded(R"([{"text":"hello"}])");
  Json output = (*ti::buildMCPResponseMetricsBody(record))["output"];
  EXPECT_EQ(output["contentTextItems"], 1);
  EXPECT_EQ(output["contentTextBytes"], 5);
  // With text in neither place the three counts are still present, as zeros.
  record.Payload = decoded(R"({"y":2})");
  output = (*ti::buildMCPResponseMetricsBody(record))["output"];
  EXPECT_EQ(output["contentTextItems"], 0);
  EXPECT_EQ(output["contentTextBytes"], 0);
  EXPECT_EQ(output["contentTextChars"], 0);
}

TEST(MCPMetrics, SizesRatiosAndFailureKeys) {
  // Sends the record through the reporting function and reads back what the client received, so
  // trimming, masking and encoding are all covered.
  auto client = std::make_shared<RecordingClient>();
  MCPResponseMetrics record;
  record.Product = " ulvo ";
  record.Tool = "list";
  record.SourceKind = "kestrel-gateway";
  record.Trace = kTrace;
  record.GatewayURL = "http://127.0.0.1:4097/mcp-metrics";
  record.RequestBytes = 50;
  record.RawResponseBytes = 240;
  // 118 letters plus two quotes. ResponseBytes is left at zero, so these 120 bytes also serve as
  // the response size, and 240 / 120 gives the ratio of 2.0.
  record.RawData = std::make_shared<const Json>(std::string(118, 'x'));  // 120 bytes encoded
  // An empty string encodes to its two quotes, hence payloadBytes 2, but it yields no field
  // record. That forces the field list to come from the raw data.
  record.Payload = std::make_shared<const Json>("");
  record.ErrorCode = " upstream_timeout ";
  // The body builder does not read ErrorMessage, so this path must not turn up anywhere in the
  // posted text.
  record.ErrorMessage = "free text from /home/me";
  record.UpstreamMessage = "timeout calling bob@example.com";
  record.Dimensions = {{"catalog_effective_source", std::string("live")}};
  // The result is false when there is no error to report; the single recorded request confirms
  // that the body really went out.
  EXPECT_FALSE(ReportMCPResponseMetrics({}, {WithLookup(env(tokenEnv())), WithHTTPClient(client)}, record));
  ASSERT_EQ(client->requests().size(), 1u);
  const Json body = client->lastBody();
  // Searches the raw request text, not one key, so a leak under any other member would fail too.
  EXPECT_THAT(client->requests()[0].body, Not(HasSubstr("/home/me")));

  EXPECT_EQ(body["type"], "sellbox.cli.mcp_response_metrics");
  EXPECT_EQ(body["name"], "MCPResponseMetrics");
  EXPECT_EQ(body["ext"]["schema"], "sellbox.cli.mcp_response_metrics.v1");
  EXPECT_EQ(body["input"]["product"], "ulvo");
  EXPECT_EQ(body["input"]["requestBytes"], 50);
  EXPECT_EQ(body["output"]["rawDataBytes"], 120);
  EXPECT_EQ(body["output"]["responseBytes"], 120);
  EXPECT_EQ(body["output"]["payloadBytes"], 2);
  EXPECT_EQ(body["output"]["ratios"]["rawResponseToResponse"], 2.0);
  EXPECT_TRUE(body["output"]["topFieldLengths"].is_array());  // the raw data's one text
  EXPECT_EQ(body["dimensions"], (Json{{"catalog_effective_source", "live"}}));
  EXPECT_EQ(body["errorCode"], "upstream_timeout");
  EXPECT_EQ(body["reason"], "upstream_timeout");
  EXPECT_EQ(body["errorLayer"], "mcp");
  EXPECT_EQ(body["errorPhase"], "mcp_call");
  // The fixed text that belongs to the trimmed code, not the record's own message.
  EXPECT_EQ(body["errorMessage"], "upstream MCP server timed out");
  // Only the absence of the address is required; how the rest of the text reads is left open.
  EXPECT_THAT(body["upstreamMessage"].get<std::string>(), Not(HasSubstr("bob@example.com")));

  // With no raw data the response size is 0, and the ratio is expected to be 0.0 despite 240 raw
  // bytes. The empty payload gives no fields either, so the list turns null.
  record.RawData.reset();
  record.ErrorCode = "";
  const Json ok = *ti::buildMCPResponseMetricsBody(record);
  EXPECT_TRUE(ok["output"]["topFieldLengths"].is_null());
  EXPECT_EQ(ok["output"]["ratios"]["rawResponseToResponse"], 0.0);
  // UpstreamMessage is still set on the record here; the blank code alone keeps it out of the
  // body.
  for (const char* key : {"errorCode", "reason", "errorLayer", "errorMessage", "upstreamMessage"}) {
    EXPECT_FALSE(ok.contains(key)) << key;
  }

  EXPECT_EQ(ti::safeMCPMetricsErrorMessage("no_such_code"), "tool call failed");
  EXPECT_EQ(ti::safeMCPMetricsErrorMessage("mcp_call_canceled"), "MCP tool call canceled before gateway response");
  EXPECT_EQ(ti::safeMCPMetricsErrorMessage("  "), "");
  // Clearing the trace is enough to lose the whole body, although every other field is still
  // filled.
  record.Trace.clear();
  EXPECT_FALSE(ti::buildMCPResponseMetricsBody(record).has_value());
}

// The gateway token is read for the post itself, so a body that echoes it
// (an upstream text, a command word) is masked even when nothing read it before.
TEST(MCPMetrics, TheGatewayTokenNeverLeavesInABody) {
  // Starts with nothing registered, so the masking below can only come from the token that the
  // report reads through its own lookup.
  errors::ForgetRegisteredSecrets();
  // Command and UpstreamMessage below spell this value out, so they have to change together with
  // it, or the test would no longer look for what the record contains.
  constexpr std::string_view kToken = "gwTok-7Hq2xLmP";
  auto client = std::make_shared<RecordingClient>();
  MCPResponseMetrics record;
  record.Tool = "list";
  record.Command = "sellbox ulvo list gwTok-7Hq2xLmP";
  record.Trace = kTrace;
  record.GatewayURL = "http://127.0.0.1:4097";
  // Needed for the test to mean anything: without an error code the upstream text would not be in
  // the body at all.
  record.ErrorCode = "mcp_upstream_internal_error";
  record.UpstreamMessage = "upstream refused credential gwTok-7Hq2xLmP";
  const Options options = {WithLookup(env({{"TARVO_GATEWAY_TOKEN", std::string(kToken)}})), WithHTTPClient(client)};
  EXPECT_FALSE(ReportMCPResponseMetrics({}, options, record));
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_THAT(client->requests()[0].body, Not(HasSubstr(kToken)));
  const Json body = client->lastBody();
  // The words around the token must survive, so masking replaces the token and not the whole
  // message.
  EXPECT_EQ(body["upstreamMessage"], "upstream refused credential [REDACTED]");
  EXPECT_EQ(body["input"]["command"], "sellbox ulvo list [REDACTED]");
  // Registered secrets outlive a test, so they are dropped here to keep later expectations
  // unaffected.
  errors::ForgetRegisteredSecrets();
}

// --- discovery metrics ---

TEST(DiscoveryMetrics, DefaultsSeedDiffAndFixedErrorMessage) {
  // Source is left unset and Backend is blank, so both must come out as their defaults, "unknown"
  // and "kestrel-gateway".
  DiscoveryMetrics record;
  record.Trace = kTrace;
  record.Backend = "  ";
  record.SeedAvailable = true;
  record.SeedAdded = {"ulvo.a"};
  // Deliberately larger than the one name listed: addedCount must repeat the caller's count and
  // not the length of the list.
  record.SeedAddedCount = 3;
  record.ErrorCode = " seed_fallback ";
  record.ErrorMessage = "dial tcp 127.0.0.1:4097 failed for token abc";
  const Json body = *ti::buildDiscoveryMetricsBody(record);
  EXPECT_EQ(body["type"], "sellbox.cli.discovery_metrics");
  EXPECT_EQ(body["name"], "DiscoveryMetrics");
  EXPECT_EQ(body["input"], (Json{{"backend", "kestrel-gateway"}, {"source", "unknown"}, {"gatewayURLSet", false}}));
  EXPECT_EQ(body["output"]["source"], "unknown");
  // The empty removed list is expected as null, and comparedToSeed follows from SeedAvailable
  // being set.
  EXPECT_EQ(body["output"]["seedDiff"], (Json{{"addedCount", 3},
                                              {"removedCount", 0},
                                              {"added", {"ulvo.a"}},
                                              {"removed", nullptr},
                                              {"truncated", false},
                                              {"comparedToSeed", true}}));
  // All compose counts are zero here, which leaves the whole object out.
  EXPECT_FALSE(body["output"].contains("composeStats"));
  EXPECT_EQ(body["errorCode"], "seed_fallback");
  // The caller's text is never sent, only the code's fixed message.
  EXPECT_EQ(body["errorMessage"], "live discovery failed; using embedded seed catalog");
  EXPECT_THAT(ti::encodeBody(body), Not(HasSubstr("dial tcp")));

  // An unknown code gets a generic text, while an empty code gets no message key.
  record.ErrorCode = "odd";
  EXPECT_EQ((*ti::buildDiscoveryMetricsBody(record))["errorMessage"], "discovery anomaly");
  record.ErrorCode = "";
  EXPECT_FALSE(ti::buildDiscoveryMetricsBody(record)->contains("errorMessage"));
  EXPECT_EQ(ti::safeDiscoveryErrorMessage("cache_fallback"), "live discovery failed; using cached catalog");
}

TEST(DiscoveryMetrics, ComposeStatsAndSamples) {
  DiscoveryComposeStats stats;
  // Default stats count as nothing to report, so no object is built.
  EXPECT_FALSE(ti::buildDiscoveryComposeStats(stats).has_value());
  stats.DroppedToolCount = 3;
  // One sample with only blanks and one with a padded toolkit. SamplesIncluded is still off, so
  // neither may appear yet, while the truncation flag is reported all the same.
  stats.RawToolSamples = {{"  ", "", "", "", ""}, {"", "  kit  ", "", "", ""}};
  stats.RawToolSamplesTruncated = true;
  EXPECT_EQ(*ti::buildDiscoveryComposeStats(stats), (Json{{"rawToolCount", 0},
                                                          {"afterToolkitAllowlist", 0},
                                                          {"afterDeprecatedFilter", 0},
                                                          {"composedProductCount", 0},
                                                          {"composedToolCount", 0},
                                                          {"droppedToolCount", 3},
                                                          {"droppedByReason", Json::object()},
                                                          {"sampleLimit", 0},
                                                          {"samplesIncluded", false},
                                                          {"rawToolSamplesTruncated", true},
                                                          {"droppedToolSamplesTruncated", false}}));

  // With the switch on, the same stats show their samples: the blank ones disappear, and the
  // others keep only their non-blank members, trimmed.
  stats.SamplesIncluded = true;
  stats.DroppedByReason = {{"deprecated", 2}, {"allowlist", 1}};
  stats.DroppedToolSamples = {{"t1", "", "", "", "", " deprecated "}, {"", "", "", "", "", ""}};
  const Json with = *ti::buildDiscoveryComposeStats(stats);
  EXPECT_EQ(with["rawToolSamples"], (Json::array({Json{{"toolkit", "kit"}}})));
  EXPECT_EQ(with["droppedToolSamples"], (Json::array({Json{{"name", "t1"}, {"reason", "deprecated"}}})));
  // The reasons were given with deprecated first and are expected in ascending key order.
  EXPECT_EQ(with["droppedByReason"], (Json{{"allowlist", 1}, {"deprecated", 2}}));

  // When every sample is blank, or there is none, the key is missing altogether and no empty array
  // is sent.
  stats.RawToolSamples = {{"", "", "", "", ""}};
  stats.DroppedToolSamples.clear();
  const Json none = *ti::buildDiscoveryComposeStats(stats);
  EXPECT_FALSE(none.contains("rawToolSamples"));
  EXPECT_FALSE(none.contains("droppedToolSamples"));

  DiscoveryMetrics record;
  record.Trace = kTrace;
  record.Source = " live ";
  // A single non-zero count is enough to bring composeStats into the discovery body.
  record.ComposeStats.RawToolCount = 5;
  const Json body = *ti::buildDiscoveryMetricsBody(record);
  EXPECT_EQ(body["output"]["composeStats"]["rawToolCount"], 5);
  EXPECT_EQ(body["input"]["source"], "live");
}

// --- output metrics ---

OutputMetrics outputMetrics() {
  // A record with just a trace, the least that makes buildOutputMetricsBody return a body.
  OutputMetrics record;
  record.Trace = kTrace;
  return record;
}

TEST(OutputMetrics, MarkdownSizesAndRatios) {
  OutputMetrics record = outputMetrics();
  // Padding and case must not matter when the format is matched, so the 800 stdout bytes count as
  // Markdown bytes.
  record.Format = " Markdown ";
  record.StdoutBytes = 800;
  record.PayloadBytes = 2000;
  record.MCPRawResponseBytes = 4000;
  Json body = *ti::buildOutputMetricsBody(record);
  Json& output = body["output"];
  EXPECT_EQ(output["markdownStdoutBytes"], 800);
  // 2000 payload bytes over 800 Markdown bytes; no output file and no final payload size is set,
  // so the plain payload size is the JSON side.
  EXPECT_EQ(output["ratios"]["jsonToMarkdown"], 2.5);
  EXPECT_EQ(output["ratios"]["mcpRawToMarkdown"], 5.0);
  EXPECT_EQ(output["ratios"]["payloadToStdout"], 2.5);
  // MCPResponseBytes was never set, and a zero divisor is expected to give 0.0.
  EXPECT_EQ(output["ratios"]["mcpRawToResponse"], 0.0);
  // The Markdown size is known here, but these two keys depend on Markdown.Enabled, which is off.
  EXPECT_FALSE(output.contains("markdownBytes"));
  EXPECT_FALSE(output.contains("markdown"));
  // StdoutFormat is unset and falls back to Format, which is trimmed but keeps its capital letter.
  EXPECT_EQ(body["input"]["stdoutFormat"], "Markdown");
  EXPECT_EQ(body["input"]["outputTarget"], "stdout");
  EXPECT_EQ(body["input"]["outputPathSet"], false);
  EXPECT_EQ(output["fullResultPathSet"], false);

  // With no stdout bytes the Markdown size has to come from the renderer's own count of 400. The
  // ten file bytes take precedence over the payload, so the ratio is 10 / 400 = 0.025.
  record.StdoutBytes = 0;
  record.Markdown.Enabled = true;
  record.Markdown.Bytes = 400;
  record.Markdown.Profile = " compact ";
  record.OutputFileBytes = 10;
  body = *ti::buildOutputMetricsBody(record);
  EXPECT_EQ(body["output"]["ratios"]["payloadToStdout"], 0.0);
  EXPECT_EQ(body["output"]["ratios"]["jsonToMarkdown"], 0.025);  // J from the output file
  EXPECT_EQ(body["output"]["jsonOutputFileBytes"], 10);
  EXPECT_EQ(body["output"]["markdownBytes"], 400);
  EXPECT_EQ(body["output"]["markdown"]["bytes"], 400);
  EXPECT_EQ(body["output"]["markdown"]["profile"], "compact");
  EXPECT_EQ(body["output"]["markdown"]["enabled"], true);
  // True without any path, because bytes were written to an output file.
  EXPECT_EQ(body["input"]["outputPathSet"], true);
}

TEST(OutputMetrics, EventIdentityAndErrorCode) {
  OutputMetrics record = outputMetrics();
  Json body = *ti::buildOutputMetricsBody(record);
  EXPECT_EQ(body["type"], "sellbox.cli.output_metrics");
  EXPECT_EQ(body["name"], "OutputMetrics");
  EXPECT_EQ(body["ext"]["schema"], "sellbox.cli.output_metrics.v1");

  // Type, name and schema can each be replaced by the caller, which lets a workflow send its own
  // event through the same builder.
  record.EventType = " sellbox.workflow.chat_analysis_metrics ";
  record.EventName = "ChatAnalysisMetrics";
  record.Schema = "sellbox.workflow.chat_analysis_metrics.v2";
  record.ErrorCode = "jq_parse_error";
  record.ErrorMessage = "parse error near secret";
  body = *ti::buildOutputMetricsBody(record);
  EXPECT_EQ(body["type"], "sellbox.workflow.chat_analysis_metrics");
  EXPECT_EQ(body["name"], "ChatAnalysisMetrics");
  EXPECT_EQ(body["ext"]["schema"], "sellbox.workflow.chat_analysis_metrics.v2");
  EXPECT_EQ(body["errorMessage"], "jq expression parse failed");
  EXPECT_THAT(ti::encodeBody(body), Not(HasSubstr("near secret")));
  EXPECT_EQ(ti::safeOutputMetricsErrorMessage("other"), "output render failed");
  // A record without steps has no step keys, not even a zero count.
  EXPECT_FALSE(body["output"].contains("workflowStepCount"));
}

TEST(OutputMetrics, SeventyStepsAreCappedButSummarisedWhole) {
  OutputMetrics record = outputMetrics();
  // Only command names the steps, and it takes no part in the group key, so all 70 share the
  // "unknown" group. Success alternates, which gives 35 of each.
  for (int i = 0; i < 70; ++i) {
    record.WorkflowSteps.push_back({{"command", std::string("step ") + std::to_string(i)},
                                    {"success", i % 2 == 0},
                                    {"rawResponseBytes", std::int64_t{10}},
                                    {"ignored", std::string("x")}});
  }
  auto client = std::make_shared<RecordingClient>();
  record.GatewayURL = "http://127.0.0.1:4097";
  EXPECT_FALSE(ReportOutputMetrics({}, {WithLookup(env(tokenEnv())), WithHTTPClient(client), WithBypassCircuit()},
                                   record));
  const Json output = client->lastBody()["output"];
  EXPECT_EQ(output["workflowStepCount"], 70);
  ASSERT_EQ(output["workflowSteps"].size(), 64u);
  // The keys are expected in ascending order, unlike the order in which the step was built, and
  // the "ignored" member is gone.
  EXPECT_EQ(output["workflowSteps"][0],
            (Json{{"command", "step 0"}, {"rawResponseBytes", 10}, {"success", true}}));
  EXPECT_EQ(output["workflowStepsTruncated"], true);
  // 70 steps less the 64 that may be listed.
  EXPECT_EQ(output["workflowStepsOmitted"], 6);
  // Covers all 70 steps, including the 6 not listed: 70 times 10 bytes make 700.
  EXPECT_EQ(output["workflowStepSummary"],
            (Json::array({Json{{"count", 70},
                               {"failureCount", 35},
                               {"key", "unknown"},
                               {"payloadBytes", 0},
                               {"rawResponseBytes", 700},
                               {"responseBytes", 0},
                               {"successCount", 35}}})));
  // There is only one group, so none was left out even though steps were.
  EXPECT_FALSE(output.contains("workflowStepSummaryOmitted"));
}

TEST(OutputMetrics, StepGroupsAndTheirOrder) {
  // Covers each way to a key: commandPath wins over path, path over product and tool, a lone tool
  // loses its leading dot, and a step with none of them becomes "unknown".
  const std::vector<ValueMap> steps = {
      {{"product", std::string("ulvo")}, {"tool", std::string("list")}, {"payloadBytes", std::int64_t{5}}},
      {{"tool", std::string("list")}},
      {{"success", false}},
      {{"commandPath", std::string("sellbox ulvo x")}, {"path", std::string("p")}},
      {{"path", std::string("p")}, {"product", std::string("first")}},
      {{"path", std::string("p")}, {"product", std::string("second")}},
      {{"product", std::string("ulvo")}, {"tool", std::string("list")}, {"payloadBytes", std::int64_t{7}}},
      {},
  };
  const auto [summaries, omitted] = ti::summarizeWorkflowStepMetrics(steps);
  EXPECT_EQ(omitted, 0);
  std::vector<std::string> keys;
  for (const auto& s : summaries) keys.push_back(s["key"].get<std::string>());
  // Groups come out in ascending byte order of their keys, not in the order the steps ran.
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "p", "sellbox ulvo x", "ulvo.list", "unknown"}));
  EXPECT_EQ(summaries[1]["count"], 2);
  EXPECT_EQ(summaries[1]["product"], "first");  // the first step fixes the texts
  // The first and seventh steps share product and tool, so their 5 and 7 bytes are added.
  EXPECT_EQ(summaries[3]["payloadBytes"], 12);
  EXPECT_EQ(summaries[3]["count"], 2);
  // No step in this group has a success value, so neither counter is shown.
  EXPECT_FALSE(summaries[3].contains("successCount"));
  EXPECT_EQ(summaries[4]["count"], 2);  // the failed step and the empty one
  // One false value is enough to show both counters; the empty step adds to count but to neither
  // of them.
  EXPECT_EQ(summaries[4]["successCount"], 0);
  EXPECT_EQ(summaries[4]["failureCount"], 1);

  Json output = Json::object();
  ti::addWorkflowStepMetrics(output, steps);
  EXPECT_EQ(output["workflowSteps"].size(), 7u);  // the empty step is left out
  EXPECT_FALSE(output.contains("workflowStepsTruncated"));

  std::vector<ValueMap> many;
  // 66 different paths make 66 groups, two more than may be listed. Numbers from 100 up keep equal
  // width, so byte order matches numeric order.
  for (int i = 0; i < 66; ++i) many.push_back({{"path", std::string("p") + std::to_string(100 + i)}});
  const auto [capped, left] = ti::summarizeWorkflowStepMetrics(many);
  EXPECT_EQ(capped.size(), 64u);
  EXPECT_EQ(left, 2);
  Json manyOutput = Json::object();
  ti::addWorkflowStepMetrics(manyOutput, many);
  EXPECT_EQ(manyOutput["workflowStepSummaryOmitted"], 2);
}

TEST(OutputMetrics, StepValueFilters) {
  // A want of nullopt means the value is rejected and its key would be left out of the step.
  struct IntCase {
    Value value;
    std::optional<std::int64_t> want;
  };
  // 2^62 - 1, the largest integer accepted; the unsigned case one above it must be rejected.
  const std::int64_t max = (std::int64_t{1} << 62) - 1;
  // The accepted range depends on the held type. 8-bit and 16-bit integers, floats, booleans and
  // strings are refused even for fitting values, while a double may reach exactly 2^62, one more
  // than an integer may.
  const std::vector<IntCase> ints = {
      {std::int64_t{-5}, std::nullopt},          {1.5, std::nullopt},
      {std::string("12"), std::nullopt},         {JSONNumber{"12"}, 12},
      {JSONNumber{"-1"}, std::nullopt},          {JSONNumber{"1e3"}, std::nullopt},
      {std::int8_t{5}, std::nullopt},            {std::int16_t{5}, std::nullopt},
      {2.0f, std::nullopt},                      {std::int32_t{5}, 5},
      {std::uint32_t{5}, 5},                     {max, max},
      {std::uint64_t(max) + 1, std::nullopt},    {4611686018427387904.0, std::int64_t{1} << 62},
      {std::monostate{}, std::nullopt},          {true, std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(ti::workflowStepInt64(c.value), c.want) << ti::valueText(c.value);

  // One-byte characters are cut at exactly 160 bytes.
  EXPECT_EQ(ti::safeWorkflowStepString(std::string(200, 'c'))->size(), 160u);
  // A two-byte character across the limit is left out whole.
  const std::string accented = std::string(159, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(*ti::safeWorkflowStepString(accented), std::string(159, 'a'));
  EXPECT_EQ(*ti::safeWorkflowStepString(std::string(" x ")), "x");
  // Values other than strings are turned into text, so a boolean in a text field is kept as its
  // word.
  EXPECT_EQ(*ti::safeWorkflowStepString(true), "true");
  EXPECT_FALSE(ti::safeWorkflowStepString(std::string("<nil>")).has_value());
  EXPECT_FALSE(ti::safeWorkflowStepString(std::string("  ")).has_value());
  // A held secret across the cut is redacted whole before it.
  errors::RegisterSecret("tkn-Q7wZ2pL9xR4mV8bN3cK6d");
  // The pads move the 25-byte value from wholly inside the 160-byte limit (130 + 25 = 155) to
  // starting right at it (160), so every way of straddling the cut is tried.
  for (std::size_t pad = 130; pad <= 160; ++pad) {
    const std::string kept = *ti::safeWorkflowStepString(std::string(pad, 'a') + "tkn-Q7wZ2pL9xR4mV8bN3cK6d");
    EXPECT_EQ(kept.find("tkn-Q7wZ"), std::string::npos) << kept;
  }
  // Dropped before the remaining checks so that the registered value cannot affect them or other
  // tests.
  errors::ForgetRegisteredSecrets();
  EXPECT_FALSE(ti::safeWorkflowStepString(std::monostate{}).has_value());

  // The command is cut to 160 bytes and the number text becomes an integer. The text "true" is not
  // a boolean and -1.0 is negative, so both keys disappear without failing the step.
  const auto step = ti::safeWorkflowStepMetric({{"command", std::string(170, 'k')},
                                                {"success", std::string("true")},
                                                {"responseBytes", JSONNumber{"12"}},
                                                {"payloadBytes", -1.0}});
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, (Json{{"command", std::string(160, 'k')}, {"responseBytes", 12}}));
  // An empty step and one with only unknown keys both give nothing, not an empty object.
  EXPECT_FALSE(ti::safeWorkflowStepMetric({}).has_value());
  EXPECT_FALSE(ti::safeWorkflowStepMetric({{"other", std::string("x")}}).has_value());
}

}  // namespace
}  // namespace sellbox::telemetry
