#include "app/chatanalysis/selection/select_buyers_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/chatanalysis/selection/select_buyers_cmd.hpp"
#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;

std::expected<SelectBuyersRequest, errors::Error> sbstDecodeAndValidate(std::string_view text) {
  auto request = decodeSelectBuyersRequest(text, "req.json");
  if (!request) return request;
  if (auto ok = validateSelectBuyersRequest(*request); !ok) return std::unexpected(ok.error());
  return request;
}

TEST(SelectBuyersRequest, RefusesBadRequestsWithTheirMessageAndReason) {
  struct Case {
    std::string text;
    std::string message;  // substring
    std::string reason;
    bool hint;
  };
  const std::string conv = R"("conversation":{"unread":true})";
  const std::vector<Case> cases = {
      {R"({"schemaVersion":2,"description":"d",)" + conv + "}", "selection request schemaVersion must be 1",
       "invalid_parameter_value", false},
      {"null", "selection request schemaVersion must be 1", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"   ",)" + conv + "}", "selection request description is required",
       "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","selectionMode":"many",)" + conv + "}",
       "selectionMode must be set or single", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"d"})",
       "selection request requires conversation or messageBehavior criteria", "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","conversation":null,"messageBehavior":null})",
       "selection request requires conversation or messageBehavior criteria", "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","conversation":{"conversationIds":[]}})",
       "conversation.conversationIds must contain at least one value", "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","conversation":{"contactNames":["a"," "]}})",
       "conversation.contactNames cannot contain an empty value", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"d","conversation":{"contactZelIds":[]}})",
       "conversation.contactZelIds must contain at least one ZelID", "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","conversation":{"contactZelIds":[""]}})",
       "conversation.contactZelIds cannot contain an empty ZelID", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"d","conversation":{"contactZelId":"1","contactZelIds":["2"]}})",
       "conversation.contactZelId and conversation.contactZelIds are mutually exclusive",
       "conflicting_parameter_aliases", true},
      {R"({"schemaVersion":1,"description":"d","conversation":{"country":"US","countries":["DE"]}})",
       "conversation.country and conversation.countries are mutually exclusive", "conflicting_parameter_aliases",
       true},
      {R"({"schemaVersion":1,"description":"d","conversation":{"countries":["DE","Total"]}})",
       "conversation.countries cannot contain TOTAL", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"d","messageBehavior":{"behaviorIds":[],"behaviorCategories":[]}})",
       "messageBehavior requires behaviorIds or behaviorCategories", "missing_required_parameter", false},
      {R"({"schemaVersion":1,"description":"d","messageBehavior":{"behaviorIds":["no_such_behavior"]}})",
       "unsupported behavior id", "invalid_parameter_value", false},
      {R"({"schemaVersion":1,"description":"d","messageBehavior":{"behaviorIds":["price_inquiry"],"matchMode":"most"}})",
       "must be any or all", "invalid_parameter_value", false},
      // decoding
      {R"({"schemaVersion":1.0,"description":"d",)" + conv + "}", "decode --request-file \"req.json\":",
       "invalid_data", true},
      {R"({"schemaVersion":1,"description":"d","conversation":{"contactZelId":7}})", "contactZelId", "invalid_data",
       true},
      {R"({"schemaVersion":1,"description":"d","conversation":{"bogus":1}})", "unknown field \"conversation.bogus\"",
       "invalid_data", true},
      // Keys match in exact case only, and a repeated key is refused: a hidden
      // second conversationIds must not change the selection.
      {R"({"SchemaVersion":1,"description":"d",)" + conv + "}", "unknown field \"SchemaVersion\"", "invalid_data",
       true},
      {R"({"schemaVersion":1,"description":"d","conversation":{"conversationIds":["a"],"conversationIds":["b"]}})",
       "duplicate", "invalid_data", true},
      {"[]", "decode --request-file", "invalid_data", true},
      {"", "decode --request-file", "invalid_data", true},
      {R"({"schemaVersion":1} {"schemaVersion":1})", "--request-file \"req.json\" must contain one JSON object",
       "invalid_data", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = sbstDecodeAndValidate(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.message), std::string::npos) << got.error().Text();
    EXPECT_EQ(ReasonOf(got.error()), c.reason);
    const errors::Structured* s = got.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(!s->Hint.empty(), c.hint);
  }
}

TEST(SelectBuyersRequest, NormalisesValuesAndWritesOnlyKeysWithValues) {
  auto got = sbstDecodeAndValidate(R"({
    "schemaVersion": 1, "description": "  pick  ", "selectionMode": " SINGLE ",
    "conversation": {"conversationIds": ["a", " a", "b"], "countries": ["us", " US ", " De "],
                     "contactZelIds": ["7", "7 "], "country": "   ", "unread": false, "tags": null},
    "messageBehavior": {"behaviorIds": ["price_inquiry"], "matchMode": "ALL"}})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->description, "pick");
  EXPECT_EQ(got->selectionMode, "single");
  const auto& c = *got->conversation;
  EXPECT_EQ(*c.conversationIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*c.countries, (std::vector<std::string>{"us", "De"}));
  EXPECT_EQ(*c.contactZelIds, (std::vector<std::string>{"7"}));
  EXPECT_EQ(got->messageBehavior->matchMode, "all");

  const std::string written = jsonstrict::Encode(selectBuyersRequestJSON(*got));
  EXPECT_EQ(written,
            R"({"schemaVersion":1,"description":"pick","selectionMode":"single",)"
            R"("conversation":{"conversationIds":["a","b"],"unread":false,"countries":["us","De"],)"
            R"("contactZelIds":["7"]},"messageBehavior":{"behaviorIds":["price_inquiry"],"matchMode":"all"}})");

  auto defaults = sbstDecodeAndValidate(
      R"({"schemaVersion":1,"description":"d","selectionMode":"","messageBehavior":{"behaviorCategories":[)" +
      std::string("\"") + selectBuyerBehaviorCategorySchemaValues().front() + "\"]}}");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_EQ(defaults->selectionMode, "set");
  EXPECT_EQ(defaults->messageBehavior->matchMode, "any");
  // An empty conversation object is left to the predicate step.
  EXPECT_TRUE(sbstDecodeAndValidate(R"({"schemaVersion":1,"description":"d","conversation":{}})").has_value());
}

TEST(SelectBuyersRequest, DescriptionLimitCountsCodePointsAfterTrimming) {
  std::string cjk;
  for (int i = 0; i < 2000; ++i) cjk += "\xE5\x93\x81";  // one CJK character, three bytes
  struct Case {
    std::string description;
    bool ok;
  };
  const std::vector<Case> cases = {{std::string(2000, 'x'), true},
                                   {"  " + std::string(2000, 'x') + "\n", true},
                                   {std::string(2001, 'x'), false},
                                   {cjk, true},
                                   {cjk + "x", false}};
  for (const Case& c : cases) {
    SelectBuyersRequest r;
    r.schemaVersion = 1;
    r.description = c.description;
    r.conversation = SelectConversationCriteria{};
    auto got = validateSelectBuyersRequest(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.description.size();
    if (!got) {
      EXPECT_EQ(got.error().Text(), "selection request description cannot exceed 2000 characters");
    }
  }
}

TEST(SelectBuyersRequest, ReadsFilesInUnicodeEncodingsAndReportsReadFailures) {
  const strutil::ScopedTempDir tmp("sbst");
  const auto& dir = tmp.path();
  const std::string body = R"({"schemaVersion":1,"description":"d","conversation":{"unread":true}})";
  std::string utf16 = "\xFF\xFE";
  for (char ch : body) {
    utf16 += ch;
    utf16 += '\0';
  }
  for (const std::string& bytes : {body, "\xEF\xBB\xBF" + body, utf16}) {
    const auto path = dir / "request.json";
    std::ofstream(path, std::ios::binary) << bytes;
    auto got = readSelectBuyersRequest(path.string());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->description, "d");
    EXPECT_EQ(got->conversation->unread, std::optional<bool>(true));
  }
  auto missing = readSelectBuyersRequest((dir / "absent.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("read --request-file ", 0), 0u) << missing.error().Text();
  EXPECT_EQ(ReasonOf(missing.error()), "invalid_data");
}

TEST(SelectBuyersRequestSchema, IsStableAndHoldsTheContract) {
  const std::string id = selectBuyersRequestSchemaSHA256();
  EXPECT_EQ(id, selectBuyersRequestSchemaSHA256());
  ASSERT_EQ(id.size(), 7u + 64u);
  EXPECT_EQ(id.rfind("sha256:", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  const jsonstrict::Value schema = selectBuyersRequestJSONSchema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["$id"], "sellbox://workflow/chat-analysis/select-buyers/request/v1");
  EXPECT_EQ(schema["additionalProperties"], false);
  const auto& conv = schema["properties"]["conversation"];
  ASSERT_EQ(conv["anyOf"].size(), 21u);
  EXPECT_EQ(conv["anyOf"][20]["required"][0], "tags");
  ASSERT_EQ(conv["allOf"].size(), 8u);
  EXPECT_EQ(conv["allOf"][7]["not"]["required"], jsonstrict::Value::array({"sinceDays", "sinceDate"}));
  EXPECT_EQ(conv["properties"].size(), 22u);
  EXPECT_EQ(conv["properties"]["unread"]["const"], true);
  EXPECT_EQ(conv["dependentRequired"]["tagMatch"][0], "tags");

  const auto ids = selectBuyerBehaviorIDSchemaValues();
  const auto cats = selectBuyerBehaviorCategorySchemaValues();
  ASSERT_FALSE(ids.empty());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(std::adjacent_find(cats.begin(), cats.end()) == cats.end());
  const auto& beh = schema["properties"]["messageBehavior"]["properties"];
  EXPECT_EQ(beh["behaviorIds"]["items"]["enum"].size(), ids.size());
  EXPECT_EQ(beh["behaviorCategories"]["items"]["enum"].size(), cats.size());
}

TEST(SelectBuyersPublicPayload, KeepsOnlyPublicKeysAndCountsLists) {
  const jsonstrict::Value result = jsonstrict::Value::parse(R"({
    "status":"completed","snapshotMode":"selection","filter_id":"ab12cd34","selectionToken":"sha256:x",
    "buyerCount":2,"partial":null,"readyToken":"secret-ish","candidates":[{"a":1}],"behaviorMatches":[],
    "warnings":["w1","w2"],"failures":"not a list","description":"d"})");
  const jsonstrict::Value got = publicSelectBuyersPayload(result);
  EXPECT_EQ(jsonstrict::Encode(got),
            R"({"status":"completed","snapshotMode":"selection","filter_id":"ab12cd34","selectionToken":"sha256:x",)"
            R"("buyerCount":2,"partial":null,"warningCount":2,"failureCount":0})");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
