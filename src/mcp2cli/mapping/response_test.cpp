#include "mcp2cli/mapping/response.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "mcp2cli/test_support.hpp"

namespace sellbox::mcp2cli {
namespace {

using testing::J;

Json textContent(const std::string& text) {
  Json item = {{"type", "text"}, {"text", text}};
  return {{"content", Json::array({item})}};
}

TEST(ToCLIResponse, UnwrapsEnvelopesStructuredAndTextContent) {
  struct Case {
    const char* name;
    Json in;
    Json payload;
    bool success;
    std::string message;
    std::int64_t code;
    std::string codeText;
  };
  std::vector<Case> cases = {
      {"non-object", J("[1,2]"), J("[1,2]"), true, "", 0, ""},
      {"data alone is no envelope", J(R"({"data":{"a":1}})"), J(R"({"data":{"a":1}})"), true, "", 0, ""},
      {"object member", J(R"({"success":true,"object":{"k":1}})"), J(R"({"k":1})"), true, "", 0, ""},
      {"envelope wins over content", J(R"({"success":true,"data":[1],"content":[{"type":"text","text":"[2]"}]})"),
       J("[1]"), true, "", 0, ""},
      {"structured content", J(R"({"structuredContent":{"success":true,"data":"x","chatLink":"http://l"}})"),
       J(R"({"data":"x","chatLink":"http://l"})"), true, "", 0, ""},
      {"scalar data alone", J(R"({"success":true,"data":"x","chatLink":" "})"), J(R"("x")"), true, "", 0, ""},
      {"invalid JSON text", textContent("not json"), J(R"("not json")"), true, "", 0, ""},
      {"two values", textContent("{} {}"), J(R"("{} {}")"), true, "", 0, ""},
      {"failed envelope in text",
       textContent(R"({"success":false,"errorMsg":"  bad thing  ","errorCode":"E_X"})"),
       J(R"({"success":false,"errorMsg":"  bad thing  ","errorCode":"E_X"})"), false, "  bad thing  ", 500, "E_X"},
      {"padded digit code", J(R"({"success":true,"code":" 42 ","data":1})"), J("1"), true, "", 42, "42"},
      {"text code on success", J(R"({"success":true,"code":"OK","data":1})"), J("1"), true, "", 0, "OK"},
      {"failure without code", J(R"({"success":false,"msg":"m"})"), J(R"({"success":false,"msg":"m"})"), false,
       "m", 500, ""},
      {"empty errorCode falls through", J(R"({"success":false,"errorCode":"","code":7.9,"data":0})"), J("0"), false,
       "", 7, "7"},
  };
  // The result mapped in place and moved out of give the same answer.
  for (const auto& c : cases) {
    for (bool moved : {false, true}) {
      SCOPED_TRACE(moved ? "moved" : "copied");
      Json in = c.in;
      auto r = moved ? ToCLIResponse(std::move(in), false) : ToCLIResponse(in, false);
      ASSERT_TRUE(r.Payload) << c.name;
      EXPECT_EQ(*r.Payload, c.payload) << c.name;
      EXPECT_EQ(r.Success, c.success) << c.name;
      EXPECT_EQ(r.Message, c.message) << c.name;
      EXPECT_EQ(r.Code, c.code) << c.name;
      EXPECT_EQ(r.CodeText, c.codeText) << c.name;
    }
  }
}

// Only an answer that says "success" itself is marked; the others are
// successes by assumption, which a caller deciding whether a message went out
// must not take as proof.
TEST(ToCLIResponse, SuccessMarkedOnlyWhenTheAnswerSaysSo) {
  struct Case {
    const char* name;
    Json in;
    bool marked;
  };
  const Case cases[] = {
      {"envelope with data", J(R"({"success":true,"data":{"messageId":"m"}})"), true},
      {"flat answer", J(R"({"success":true,"messageId":"m"})"), true},
      {"text content envelope", textContent(R"({"success":true,"data":1})"), true},
      {"no marker", J(R"({"messageId":"m"})"), false},
      {"marker that is not boolean", J(R"({"success":"true","data":1})"), false},
      {"errorCode only", J(R"({"errorCode":"","data":1})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToCLIResponse(c.in, false).SuccessMarked, c.marked) << c.name;
}

TEST(ToCLIResponse, NullTextContentFallsBackToTheValue) {
  Json in = textContent("null");
  auto r = ToCLIResponse(in, false);
  EXPECT_EQ(*r.Payload, in);
  // Only the first text item is read.
  Json two = {{"content", Json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "1"}},
                                       {{"type", "text"}, {"text", "2"}}})}};
  EXPECT_EQ(*ToCLIResponse(two, false).Payload, J("1"));
}

TEST(ToCLIResponse, PreciseNumbersKeepLiterals) {
  auto r = ToCLIResponse(textContent(R"({"id":12345678901234567890123,"x":1.50})"), true);
  EXPECT_EQ(jsonstrict::Encode(*r.Payload), R"({"id":12345678901234567890123,"x":1.50})");
}

TEST(ToCLIResponse, MCPErrorResultsAreNeverSuccess) {
  Json in = textContent("tool exploded: bad argument");
  in["isError"] = true;
  auto r = ToCLIResponse(in, false);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "tool exploded: bad argument");
  EXPECT_EQ(r.Code, 500);

  Json envelope = textContent(R"({"success":true,"code":"E1","data":{"a":1}})");
  envelope["isError"] = true;
  auto e = ToCLIResponse(envelope, false);
  EXPECT_FALSE(e.Success);
  EXPECT_EQ(e.CodeText, "E1");
  EXPECT_EQ(e.Code, 500);

  Json bare = {{"content", Json::array()}, {"isError", true}};
  EXPECT_FALSE(ToCLIResponse(bare, false).Message.empty());
  Json notError = textContent("fine");
  notError["isError"] = false;
  EXPECT_TRUE(ToCLIResponse(notError, false).Success);

  // Moved out of, a failed result still gives its text as the message: it
  // is read before the structured content goes.
  Json structured = textContent("structured tool exploded");
  structured["structuredContent"] = J(R"({"items":[1,2]})");
  structured["isError"] = true;
  auto m = ToCLIResponse(std::move(structured), false);
  EXPECT_FALSE(m.Success);
  EXPECT_EQ(m.Message, "structured tool exploded");
  ASSERT_TRUE(m.Payload);
  EXPECT_EQ(*m.Payload, J(R"({"items":[1,2]})"));
}

TEST(ToCLIResponse, MetaCarriesPaginationAndEmptyDataWarning) {
  auto warn = ToCLIResponse(J(R"({"success":true,"data":null})"), false);
  ASSERT_TRUE(warn.Meta);
  EXPECT_EQ(*warn.Meta, J(R"({"warning":"upstream returned success with empty data"})"));
  EXPECT_EQ(*warn.Payload, J(R"({"success":true,"data":null})"));
  EXPECT_FALSE(ToCLIResponse(J(R"({"success":true,"data":null,"payload":{"list":[1]}})"), false).Meta);
  EXPECT_FALSE(ToCLIResponse(J(R"({"success":false,"data":null})"), false).Meta);

  auto paged = ToCLIResponse(
      J(R"({"success":true,"pageNo":2,"nextCursor":"  c1 ","meta":{"pagination":{"page":3,"hasMore":true}},
           "data":{"total":99}})"),
      false);
  ASSERT_TRUE(paged.Meta);
  EXPECT_EQ(*paged.Meta, J(R"({"pagination":{"has_more":true,"next_cursor":"  c1 ","page":2},"next_cursor":"c1"})"));
  auto blankCursor = ToCLIResponse(J(R"({"success":true,"nextCursor":"  ","data":[1]})"), false);
  EXPECT_EQ(*blankCursor.Meta, J(R"({"pagination":{"next_cursor":"  "}})"));
}

}  // namespace
}  // namespace sellbox::mcp2cli
