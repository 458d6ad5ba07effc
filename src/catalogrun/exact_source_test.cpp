#include "catalogrun/exact_source.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "executor/result.hpp"
#include "jsonstrict/json.hpp"
#include "transport/client.hpp"

namespace sellbox::catalogrun {
namespace {

using Json = nlohmann::ordered_json;

Json exactSourceJSON(std::string_view text) { return *jsonstrict::Decode(text); }

// A tool whose input schema has the given top-level properties.
ir::Tool exactSourceTool(std::vector<std::string> properties) {
  ir::Tool tool;
  tool.CLIName = "source";
  ir::Schema schema;
  schema.Type = "object";
  for (auto& name : properties) schema.Properties[name].Type = "string";
  tool.InputSchema = schema;
  return tool;
}

TEST(ExactSourceAdaptTest, ReshapesParamsToTheSchema) {
  struct Case {
    const char* label;
    std::vector<std::string> schema;
    const char* params;
    const char* want;
  } cases[] = {
      {"flat keys into a wrapper, others dropped", {"accountQueryParam"},
       R"({"startDate":"2026-01-01","endDate":"2026-01-31","shopId":7})",
       R"({"accountQueryParam":{"startDate":"2026-01-01","endDate":"2026-01-31"}})"},
      {"wrapper without its keys stops the adaptation", {"accountQueryParam"}, R"({"shopId":7,"pageIndex":2})",
       R"({"shopId":7,"pageIndex":2})"},
      {"wrapper already given is kept", {"accountQueryParam"}, R"({"accountQueryParam":{"x":1},"startDate":"d"})",
       R"({"accountQueryParam":{"x":1},"startDate":"d"})"},
      {"wrapper object unwrapped to schema keys", {"startDate", "shopId"},
       R"({"visitorQueryParam":{"startDate":"d","shopId":7}})", R"({"startDate":"d"})"},
      {"earlier wrapper wins", {"shopProductQueryParam", "visitorQueryParam"}, R"({"pageSize":20,"startDate":"d"})",
       R"({"shopProductQueryParam":{"pageSize":20}})"},
      {"count dropped before the wrapper", {"request"}, R"({"count":10,"conversationId":"c"})",
       R"({"request":{"conversationId":"c"}})"},
      {"count and token dropped", {"shopId"}, R"({"count":10,"token":"t","shopId":7})", R"({"shopId":7})"},
      {"count kept when known", {"count", "shopId"}, R"({"count":10,"shopId":7})", R"({"count":10,"shopId":7})"},
      {"flat paging into a page object", {"page"}, R"({"pageIndex":2,"pageSize":20})",
       R"({"page":{"index":2,"size":20}})"},
      {"flat paging kept where known", {"page", "pageSize"}, R"({"pageIndex":2,"pageSize":20})",
       R"({"pageSize":20,"page":{"index":2,"size":20}})"},
      {"page object into flat paging", {"pageIndex", "pageSize"}, R"({"page":{"pageNo":3,"limit":50},"q":1})",
       R"({"q":1,"pageIndex":3,"pageSize":50})"},
      {"page object index preference", {"pageIndex", "page"}, R"({"page":{"page":9,"index":4}})",
       R"({"page":{"page":9,"index":4},"pageIndex":4})"},
      {"unknown paging dropped", {"shopId"}, R"({"shopId":7,"page":{"index":1},"pageSize":5})", R"({"shopId":7})"},
      {"channel wrapper built", {"channelQueryParam"}, R"({"startDate":"d","terminalType":"pc","shopId":7})",
       R"({"channelQueryParam":{"startDate":"d","terminalType":"pc"}})"},
      {"channel wrapper unwrapped", {"startDate", "other"}, R"({"channelQueryParam":{"startDate":"d","other":1}})",
       R"({"startDate":"d"})"},
      {"nothing applies", {"shopId"}, R"({"shopId":7,"x":1})", R"({"shopId":7,"x":1})"},
      {"empty params", {"accountQueryParam"}, R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    const Json params = exactSourceJSON(c.params);
    const Json got = adaptLocalStoreAnalyticsSourceParamsForSchema(params, exactSourceTool(c.schema));
    EXPECT_EQ(got, exactSourceJSON(c.want)) << c.label << ": " << jsonstrict::Encode(got);
    EXPECT_EQ(params, exactSourceJSON(c.params)) << c.label << ": input changed";
  }

  // No schema, or a schema without properties: unchanged.
  const Json params = exactSourceJSON(R"({"count":1,"pageIndex":2})");
  EXPECT_EQ(adaptLocalStoreAnalyticsSourceParamsForSchema(params, ir::Tool{}), params);
  EXPECT_EQ(adaptLocalStoreAnalyticsSourceParamsForSchema(params, exactSourceTool({})), params);
}

TEST(ExactSourceAdaptTest, KnownWrapperAppliedFlag) {
  std::map<std::string, ir::Property> withWrapper;
  withWrapper["w"].Type = "object";
  std::map<std::string, ir::Property> flat;
  flat["a"].Type = "string";
  const std::vector<std::string_view> keys = {"a", "b"};

  auto none = adaptLocalStoreAnalyticsKnownWrapperParams(withWrapper, exactSourceJSON(R"({"x":1})"), "w", keys);
  EXPECT_TRUE(none.Applied);
  EXPECT_EQ(*none.Params, exactSourceJSON(R"({"x":1})"));

  // Listed keys the schema lacks are not unwrapped; with none left, not applied.
  auto unwrapped = adaptLocalStoreAnalyticsKnownWrapperParams(flat, exactSourceJSON(R"({"w":{"a":1,"b":2}})"), "w", keys);
  EXPECT_TRUE(unwrapped.Applied);
  EXPECT_EQ(*unwrapped.Params, exactSourceJSON(R"({"a":1})"));
  auto nothing = adaptLocalStoreAnalyticsKnownWrapperParams(flat, exactSourceJSON(R"({"w":{"b":2}})"), "w", keys);
  EXPECT_FALSE(nothing.Applied);
  auto notObject = adaptLocalStoreAnalyticsKnownWrapperParams(flat, exactSourceJSON(R"({"w":"a"})"), "w", keys);
  EXPECT_FALSE(notObject.Applied);
  EXPECT_EQ(*notObject.Params, exactSourceJSON(R"({"w":"a"})"));
}

TEST(ExactSourceSchemaTest, FrozenParamsMustStayInTheSchema) {
  ir::Tool tool = exactSourceTool({"startDate"});
  ir::Property& query = tool.InputSchema->Properties["query"];
  query.Type = "object";
  query.Properties["keyword"].Type = "string";
  ir::Property& rows = tool.InputSchema->Properties["rows"];
  rows.Type = "array";
  ir::Property item;
  item.Type = "object";
  item.Properties["itemId"].Type = "string";
  item.Properties["nested"].Type = "object";
  item.Properties["nested"].Properties["deep"].Type = "string";
  rows.Items = item;

  EXPECT_TRUE(validateLocalStoreAnalyticsCatalogInputSchema("ulvo.a.b", Json::object(), ir::Tool{}));
  EXPECT_TRUE(validateLocalStoreAnalyticsCatalogInputSchema(
      "ulvo.a.b", exactSourceJSON(R"({"startDate":1,"keyword":2,"itemId":3})"), tool));

  auto missing = validateLocalStoreAnalyticsCatalogInputSchema(
      "ulvo.a.b", exactSourceJSON(R"({"zeta":1,"deep":2,"startDate":3,"Alpha":4})"), tool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(source command "ulvo.a.b" schema does not contain frozen params: Alpha, deep, zeta)");
  const errors::Structured* record = missing.error().Find();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Category, errors::Category::Validation);
  EXPECT_EQ(record->Reason, "source_contract_invalid");
  EXPECT_EQ(record->Subreason, "source_params_not_in_schema");
  EXPECT_EQ(record->Hint, "");
  EXPECT_EQ(errors::ExitCode(missing.error()), 30);

  for (const ir::Tool& unusable : {ir::Tool{}, exactSourceTool({})}) {
    auto err = validateLocalStoreAnalyticsCatalogInputSchema("ulvo.a.b", exactSourceJSON(R"({"x":1})"), unusable);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), R"(source command "ulvo.a.b" has no usable input schema)");
    EXPECT_EQ(err.error().Find()->Reason, "source_contract_unavailable");
    EXPECT_EQ(err.error().Find()->Subreason, "source_input_schema_missing");
    EXPECT_EQ(err.error().Find()->Hint,
              "Refresh discovery and review the adapter against the current command schema.");
  }
}

executor::Result exactSourceResult(std::string raw, std::vector<std::string> texts = {},
                                   std::optional<Json> payload = std::nullopt) {
  executor::Result result;
  result.RawResponse = std::move(raw);
  if (!texts.empty()) {
    auto response = std::make_shared<transport::ToolCallResult>();
    for (auto& text : texts) response->Content.push_back({"text", std::move(text)});
    result.Response = response;
  }
  if (payload) result.Payload = *payload;
  return result;
}

TEST(ExactSourceBytesTest, ExactBytesInOrderOfPreference) {
  const std::string inner = R"({"total":12345678901234567890})";
  const std::string direct = R"({"data":{"content":[{"type":"text","text":"{\"total\":12345678901234567890}"}]}})";
  const std::string nested =
      R"({"data":{"content":[],"result":{"content":[{"text":"{\"total\":12345678901234567890}"}]}}})";
  const std::string bare = R"({"success":true,"data":{"rows":[]}})";
  const std::string secondOnly = R"({"data":{"content":[{"type":"text"},{"text":"x"}]}})";
  struct Case {
    const char* label;
    executor::Result result;
    std::string want;
  } cases[] = {
      {"business text of data.content", exactSourceResult(direct, {"other"}), inner},
      {"business text of data.result.content", exactSourceResult(nested), inner},
      {"raw reply without business text", exactSourceResult(bare), bare},
      {"only the first block is read", exactSourceResult(secondOnly), secondOnly},
      {"raw reply that is no JSON", exactSourceResult("not json"), "not json"},
      {"first MCP content text", exactSourceResult("", {"[1]", "[2]"}), "[1]"},
      {"payload text", exactSourceResult("", {""}, Json("abc")), "abc"},
      {"payload bytes", exactSourceResult("", {}, Json::binary({'{', '}'})), "{}"},
      {"empty payload bytes", exactSourceResult("", {}, Json::binary({})), ""},
  };
  for (const Case& c : cases) {
    auto got = exactLocalStoreAnalyticsRunnerResponse(c.result);
    ASSERT_TRUE(got) << c.label << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.label;
  }

  for (const executor::Result& none :
       {exactSourceResult(""), exactSourceResult("", {""}, exactSourceJSON(R"({"rows":[]})")),
        exactSourceResult("", {}, jsonstrict::MakeNumberLiteral("12"))}) {
    auto err = exactLocalStoreAnalyticsRunnerResponse(none);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "runner did not expose the exact upstream response bytes");
    EXPECT_EQ(err.error().Find()->Reason, "source_contract_invalid");
    EXPECT_EQ(err.error().Find()->Subreason, "source_raw_bytes_unavailable");
    EXPECT_EQ(err.error().Find()->Hint, "Use a runner transport that preserves RawResponse or MCP content text.");
  }
}

TEST(ExactSourceBytesTest, BusinessBytesNeedTheReplyShape) {
  EXPECT_EQ(localStoreAnalyticsKestrelBusinessBytes(R"({"data":{"content":[{"text":"a"}]}})"), "a");
  EXPECT_EQ(localStoreAnalyticsKestrelBusinessBytes(
                R"({"data":{"content":[{"text":""}],"result":{"content":[{"text":"b"},{"text":"c"}]}}})"),
            "b");
  for (std::string_view unreadable : {"", "[]", R"({"data":[]})", R"({"data":{"content":"a"}})",
                                      R"({"data":{"content":[{"text":1}]}})", R"({"data":{"content":[]}})",
                                      R"({"data":{"content":[{"text":"a"}]}} {})"}) {
    EXPECT_EQ(localStoreAnalyticsKestrelBusinessBytes(unreadable), std::nullopt) << unreadable;
  }
}

TEST(ExactSourceDecodeTest, StrictSingleValueDecode) {
  auto big = decodeLocalStoreAnalyticsRawJSON("{\"id\":123456789012345678901234567890,\"p\":0.10}\n");
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*big), R"({"id":123456789012345678901234567890,"p":0.10})");

  struct Case {
    std::string_view bytes;
    std::string message;  // a prefix
    std::string subreason;
  } cases[] = {
      {"", "source returned an empty raw response", "source_raw_empty"},
      {R"({"a":1}{"b":2})", "source raw response contains multiple JSON values", "source_raw_json_invalid"},
      {R"({"a":1} x)", "source raw response contains multiple JSON values", "source_raw_json_invalid"},
      {R"({"a":)", "source raw response is not valid JSON: ", "source_raw_json_invalid"},
      {"   ", "source raw response is not valid JSON: ", "source_raw_json_invalid"},
  };
  for (const Case& c : cases) {
    auto got = decodeLocalStoreAnalyticsRawJSON(c.bytes);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().Text().rfind(c.message, 0), 0u) << got.error().Text();
    EXPECT_EQ(got.error().Find()->Reason, "source_contract_invalid");
    EXPECT_EQ(got.error().Find()->Subreason, c.subreason);
  }
  // Bytes that a payload gave as empty fail at the decode, not before.
  auto empty = exactLocalStoreAnalyticsRunnerResponse(exactSourceResult("", {}, Json::binary({})));
  ASSERT_TRUE(empty);
  EXPECT_EQ(decodeLocalStoreAnalyticsRawJSON(*empty).error().Text(), "source returned an empty raw response");
}

}  // namespace
}  // namespace sellbox::catalogrun
