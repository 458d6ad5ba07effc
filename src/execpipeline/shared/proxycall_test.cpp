/*
 * Exercises an MCP proxy call from the raw reply to the caller's result: unwrapping the envelope,
 * cutting and redacting error texts, sending through a client, and keeping reads apart from
 * claimed writes. The unwrap tests pass strings straight in, while the fixture tests put the same
 * replies behind a real ProxyClient whose transport is scripted. The last two tests touch
 * process-wide state: the replaceable call slots, which are restored on exit, and the shared
 * client, whose failed construction stays for the rest of the process.
 */
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "writeclaim/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "transport/http.hpp"

namespace sellbox::execpipeline {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// Text is looked for in data.content and, when that gives none, in data.result.content; several
// texts are joined with a newline. When no non-empty text is found, the raw reply comes back as a
// success, even with isError set and just an image in the content. Text that is not a string keeps
// its JSON spelling, so a 23-digit number loses no digit.
TEST(UnwrapMCPToolResult, RepliesToTexts) {
  // Dumped as a JSON string in the third case, so data arrives as encoded text and has to be
  // parsed a second time.
  const std::string ok_text = R"({"content":[{"type":"text","text":"ok"}]})";
  struct Case {
    std::string raw;
    std::string want;  // the text returned; "=" means the raw reply unchanged
  } cases[] = {
      {"not json at all", "="},
      {R"({"success":true})", "="},  // no data
      {R"({"data":)" + Json(ok_text).dump() + "}", "ok"},
      {R"({"success":true,"data":{"result":{"content":[{"type":"text","text":"in result"}]}}})", "in result"},
      {R"({"data":{"content":[],"result":{"content":[{"type":"text","text":"fallback"}]}}})", "fallback"},
      {R"({"data":{"content":[{"type":"image","data":"AA=="},{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
       "a\nb"},
      {R"({"data":{"content":[{"type":"text","text":{"k":[1,2]}}]}})", R"({"k":[1,2]})"},
      {R"({"data":{"content":[{"type":"text","text":12345678901234567890123}]}})", "12345678901234567890123"},
      {R"({"data":{"content":[{"type":"text","text":null},{"type":"text","text":""}]}})", "="},
      {R"({"data":{"isError":true,"content":[{"type":"image"}]}})", "="},
      {R"({"data":{"content":"not a list"}})", "="},
      {R"({"data":"{broken"})", "="},
      {R"([1,2])", "="},
  };
  for (const auto& c : cases) {
    auto got = unwrapMCPToolResult(c.raw);
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Text();
    // "=" stands for the input itself, which spares repeating each raw reply in the table.
    EXPECT_EQ(*got, c.want == "=" ? c.raw : c.want) << c.raw;
  }
}

TEST(UnwrapMCPToolResult, FailuresCutTo300Characters) {
  // The error quotes the reply itself, so the 24 characters before the first x count too: the cut
  // keeps those and 276 of the 400 x.
  std::string long_reply = R"({"success":false,"msg":")" + std::string(400, 'x') + R"("})";
  auto refused = unwrapMCPToolResult(long_reply);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "mcp proxy returned success=false: " + long_reply.substr(0, 300) + "…");
  // The failure is a plain error, with no structured reason to match on.
  EXPECT_FALSE(refused.error().IsStructured());

  // Characters, not bytes: 301 two-byte characters lose only the last one.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\xc3\xa9";
  // The extra pair of braces around the type and text pairs makes content a list of one object
  // rather than an object.
  Json tool_error = {{"data", {{"isError", true}, {"content", {{{"type", "text"}, {"text", wide}}}}}}};
  auto failed = unwrapMCPToolResult(tool_error.dump());
  ASSERT_FALSE(failed.has_value());
  // 600 bytes are 300 characters of two bytes each; a cut by bytes would stop at 150 of them.
  EXPECT_EQ(failed.error().Text(), "mcp tool error: " + wide.substr(0, 600) + "…");

  // A token across the cut is redacted whole before it.
  const std::string token = "Kp2Xw9Lm4Qz7Rt1Vb8Nc3Hd6J";
  auto secret = unwrapMCPToolResult(R"({"success":false,"msg":")" + std::string(280, 'x') + " Bearer " + token + R"("})");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Text().find(token.substr(0, 4)), std::string::npos) << secret.error().Text();

  auto short_error = unwrapMCPToolResult(R"({"data":{"isError":true,"content":[{"type":"text","text":"denied"}]}})");
  ASSERT_FALSE(short_error.has_value());
  EXPECT_EQ(short_error.error().Text(), "mcp tool error: denied");
}

// The input is the JSON source of a text member, not a parsed value. Strings are decoded, and an
// empty source or null gives an empty text. Anything else keeps its own spelling apart from the
// outer blanks, so the space inside the object and the last zero of 3.50 survive.
TEST(MCPContentText, RawJSONForms) {
  struct Case {
    std::string raw, want;
  } cases[] = {{"", ""}, {" null ", ""}, {R"( "a\nb" )", "a\nb"}, {R"( {"a": 1} )", R"({"a": 1})"}, {"3.50", "3.50"}};
  for (const auto& c : cases) EXPECT_EQ(mcpContentText(c.raw), c.want) << c.raw;
}

// One scripted reply for every request.
class FakeHTTP : public transport::HTTPClient {
 public:
  // May hold an error as well, which Do then returns as it stands.
  std::expected<transport::HTTPResponse, errors::Error> reply;
  std::vector<transport::HTTPRequest> sent;
  std::expected<transport::HTTPResponse, errors::Error> Do(const ctx::Context&,
                                                           const transport::HTTPRequest& request) override {
    // Recorded before the size check, so a request whose reply is refused still counts as sent.
    sent.push_back(request);
    // The bound comes from the request, so this also checks that the caller set one. A body of
    // exactly that size passes.
    if (reply && reply->body.size() > request.max_response_bytes) {
      return std::unexpected(errors::Typed("response too large", transport::NetError{transport::NetOp::kTooLarge, request.url}));
    }
    return reply;
  }
};

struct ProxyCallFixture : ::testing::Test {
  std::shared_ptr<FakeHTTP> http = std::make_shared<FakeHTTP>();
  // Built after http, which is declared first; swapping the two members would hand the setup an
  // unset pointer.
  transport::ProxyClient client = [this] {
    transport::ProxyClientSetup setup{[](const std::string& n) { return n == "TARVO_GATEWAY_TOKEN" ? std::string("tok") : ""; },
                                      [] { return std::expected<std::string, errors::Error>("/nonexistent"); }, http,
                                      [](std::string_view) {}};
    auto c = transport::NewProxyClient(setup);
    // EXPECT and not ASSERT, because ASSERT returns void and this lambda returns a value.
    EXPECT_TRUE(c.has_value());
    return *c;
  }();
  void Reply(std::string body) { http->reply = transport::HTTPResponse{200, {}, std::move(body), ""}; }
};

TEST_F(ProxyCallFixture, CallsReturnTheToolTextOrItsError) {
  Reply(R"({"success":true,"data":{"content":[{"type":"text","text":"done"}]}})");
  // A write is passed as a claimed ticket that carries both tool and arguments; the read further
  // down passes them separately to another overload.
  auto ok = callMCPProxyWith(client, ctx::Context{}, writeclaim::testing::ClaimedForTest("publish_product", Json{{"id", 1}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "done");
  // Guards the index below and shows that the write went out exactly once.
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(Json::parse(http->sent[0].body).at("name"), "publish_product");

  // Here isError sits in data.result, one level deeper than in the unwrap tests, and still turns
  // the text into an error.
  Reply(R"({"data":{"result":{"isError":true,"content":[{"type":"text","text":"no such product"}]}}})");
  auto tool_error = callMCPProxyWith(client, ctx::Context{}, "get_product", Json::object());
  ASSERT_FALSE(tool_error.has_value());
  EXPECT_EQ(tool_error.error().Text(), "mcp tool error: no such product");
}

TEST_F(ProxyCallFixture, TooLargeReplyFailsAndNeverBecomesAResult) {
  std::string body = R"({"data":{"content":[{"type":"text","text":")";
  // 11 MiB of text puts the body over the limit the client sets on its requests.
  body.append(11 * 1024 * 1024, 'a');
  body.append(R"("}]}})");
  Reply(std::move(body));
  // True takes the overload for claimed writes and false the one for reads; both must report the
  // failure instead of unwrapping a partial body.
  for (bool once : {true, false}) {
    auto got = once ? callMCPProxyWith(client, ctx::Context{}, writeclaim::testing::ClaimedForTest("list_things", Json::object()))
                    : callMCPProxyWith(client, ctx::Context{}, "list_things", Json::object());
    ASSERT_FALSE(got.has_value()) << once;
    EXPECT_THAT(got.error().Text(), HasSubstr("response too large"));
  }
}

// The two sends are the door: a read that writes never reaches the
// transport, and a write reaches it only as the request it was claimed for.
TEST(ProxyDoor, AReadThatWritesIsRefusedAndAWriteGoesAsItsTicket) {
  // Both guards come before the slots are assigned. The lambdas below capture locals of this test,
  // so a slot left in place would refer to dead objects in later tests.
  testsupport::RestoreOnExit<ProxyCall> savedRead{CallMCPProxy()};
  testsupport::RestoreOnExit<ProxyWrite> savedWrite{CallMCPProxyNoRetry()};
  std::vector<std::string> reads;
  CallMCPProxy() = [&](const ctx::Context&, std::string_view tool, const Json&) -> std::expected<std::string, errors::Error> {
    reads.emplace_back(tool);
    return std::string("read");
  };
  // The arguments matter as well as the tool name: zel_logistics_util counts as a write for these
  // apiName values, in upper or lower case.
  const struct {
    const char* tool;
    Json args;
  } writes[] = {
      {"new_publish_product", Json{{"material", "{}"}}},
      {"submit_product_diagnosis_optimize_task", Json::object()},
      // Each upload stores its bytes anew: a write on every road.
      {"obx_upload_file", Json{{"file_content", "UEs="}, {"filename", "a.zip"}}},
      {"zel_logistics_util", Json{{"apiName", "logistics_start"}, {"params", "{}"}}},
      {"zel_logistics_util", Json{{"apiName", "LOGISTICS_CANCEL"}, {"params", "{}"}}},
  };
  for (const auto& w : writes) {
    auto refused = ReadThroughProxy(ctx::Context{}, w.tool, w.args);
    ASSERT_FALSE(refused.has_value()) << w.tool;
    EXPECT_EQ(refused.error().Find()->Category, errors::Category::Internal) << w.tool;
  }
  // The replaced read slot was not called once, so the refusals came before any send.
  EXPECT_TRUE(reads.empty());
  // The reads the workflows make go through.
  for (const char* tool : {"ai_minisite_get_home_page_decoration", "product_query_information",
                           "query_product_diagnosis_optimize_result", "get_product_score_detail", "predict_category",
                           "query_material_analysis_result", "ai_minisite_get_company_info", "query_product_by_id",
                           "get_template_files", "tw_get_company_id", "tw_page_info_list",
                           "ai_minisite_get_dezazazuz_page_list"}) {
    EXPECT_TRUE(ReadThroughProxy(ctx::Context{}, tool, Json::object()).has_value()) << tool;
  }
  // The same tool as in the table above passes when its apiName is a poll.
  EXPECT_TRUE(ReadThroughProxy(ctx::Context{}, "zel_logistics_util", Json{{"apiName", "logistics_poll"}}).has_value());

  std::vector<std::pair<std::string, std::string>> sent;
  CallMCPProxyNoRetry() = [&](const ctx::Context&,
                              const writeclaim::SentUnderClaim& ticket) -> std::expected<std::string, errors::Error> {
    sent.emplace_back(ticket.Tool(), ticket.Arguments());
    return std::string("made");
  };
  // The keys are given as b before a, and the check below expects that order in the text sent.
  writeclaim::SentUnderClaim ticket = writeclaim::testing::ClaimedForTest("new_publish_product", Json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(SendClaimedWrite(ctx::Context{}, std::move(ticket)).has_value());
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"new_publish_product", R"({"b":2,"a":1})"}}));
  // Sending consumes the ticket, so the moved-from object has no tool name left and cannot stand
  // for a second write.
  EXPECT_TRUE(ticket.Tool().empty());  // spent
}

TEST(SharedProxyClient, FailedConstructionIsRememberedAndNotRetried) {
  ::setenv("TARVO_LOCAL_GATEWAY_URL", "http://gateway.example.com:4097", 1);
  // This call has to run while the URL is set, because its outcome is what later calls get. The
  // environment is then changed before the next call, so a second attempt at construction could
  // end differently.
  auto first = getMCPProxyClient();
  ::unsetenv("TARVO_LOCAL_GATEWAY_URL");
  ::setenv("TARVO_GATEWAY_TOKEN", "tok", 1);
  ASSERT_FALSE(first.has_value());
  auto again = callMCPProxyDefault(ctx::Context{}, "x", Json::object());
  // Goes through the default routine in the write slot, which relies on the earlier test having
  // restored it.
  auto write = CallMCPProxyNoRetry()(ctx::Context{}, writeclaim::testing::ClaimedForTest("x", Json::object()));
  ::unsetenv("TARVO_GATEWAY_TOKEN");
  ASSERT_FALSE(again.has_value());
  ASSERT_FALSE(write.has_value());
  // The same error value from the read and the write shows that both use the one stored outcome.
  EXPECT_TRUE(again.error().SameValue(first.error()));
  EXPECT_TRUE(write.error().SameValue(first.error()));
}

}  // namespace
}  // namespace sellbox::execpipeline
