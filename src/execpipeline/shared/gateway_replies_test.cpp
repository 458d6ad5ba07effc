/*
 * Pins the edge cases of the reply readers with small literal JSON values: what counts as empty,
 * how depth is counted, when unwrapping falls back, and how error texts are chosen and cut. No
 * gateway or tool is involved; errors are built by hand from their text, which is what the
 * classification looks at.
 */
#include "execpipeline/shared/gateway_replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

TEST(GatewayReplies, HasNonEmpty) {
  for (const Json& v : {Json(nullptr), Json(" null "), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(hasNonEmpty(v)) << v.dump();
  }
  for (const Json& v : {Json(0), Json(false), Json("0"), Json::array({1})}) EXPECT_TRUE(hasNonEmpty(v)) << v.dump();
  // A bare nullptr picks the pointer overload, unlike Json(nullptr) above, which is a JSON null
  // passed by reference.
  EXPECT_FALSE(hasNonEmpty(nullptr));
}

TEST(GatewayReplies, FindJSONKeyDepths) {
  Json v = Json::parse(R"({"a":{"k":1},"l":[{"k":2}],"deep":{"x":{"k":3}}})");
  // At depth 0 only the root's own members are looked at, and it has no "k" itself.
  EXPECT_EQ(findJSONKey(&v, "k", 0), nullptr);
  const Json* one = findJSONKey(&v, "k", 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*one, 1);
  Json list = Json::parse(R"([{"k":5}])");
  EXPECT_EQ(findJSONKey(&list, "k", 0), nullptr);
  EXPECT_EQ(*findJSONKey(&list, "k", 1), 5);
  // The root's null "k" is the answer even though "a" holds a 1 further down.
  Json own = Json::parse(R"({"k":null,"a":{"k":1}})");
  ASSERT_NE(findJSONKey(&own, "k", 4), nullptr);
  EXPECT_TRUE(findJSONKey(&own, "k", 4)->is_null());
  Json deep = Json::parse(R"({"deep":{"x":{"k":3}}})");
  EXPECT_EQ(findJSONKey(&deep, "k", 1), nullptr);
  EXPECT_EQ(*findJSONKey(&deep, "k", 2), 3);
  EXPECT_EQ(findJSONKey(&deep, "k", -1), nullptr);
}

TEST(GatewayReplies, UnwrapBusinessObject) {
  Json reply = Json::parse(R"({"data":{"content":[{"text":"not json"},{"text":"{\"ok\":1}"}]}})");
  EXPECT_EQ(unwrapBusinessObject(reply), Json::parse(R"({"ok":1})"));
  // "[1]" parses but is a list, and "x" is not an object, so no item qualifies and the whole data
  // member comes back, content included.
  Json none = Json::parse(R"({"data":{"content":[{"text":"[1]"},"x"],"v":2}})");
  EXPECT_EQ(unwrapBusinessObject(none), none["data"]);
  Json flat = Json::parse(R"({"data":"x"})");
  EXPECT_EQ(unwrapBusinessObject(flat), flat);
}

TEST(GatewayReplies, ErrorTexts) {
  EXPECT_EQ(gatewayErrorText(Json::parse(R"({"errorMsg":"","message":"m"})")), "m");
  EXPECT_EQ(gatewayErrorText(Json::parse(R"({"error":{"errorMsg":"e"}})")), "e");
  // An error object with neither errorMsg nor message is shown as its JSON text.
  EXPECT_EQ(gatewayErrorText(Json::parse(R"({"error":{"code":7}})")), R"({"code":7})");
  EXPECT_EQ(gatewayErrorText(Json::parse(R"({"x":1})")), "");
  EXPECT_EQ(formatUpstreamError(Json::parse(R"({"errorCode":"E1"})")), "[E1]");
  EXPECT_EQ(formatUpstreamError(Json::parse(R"({"errorMsg":"bad"})")), "bad");
  EXPECT_EQ(formatUpstreamError(Json::parse(R"({"errorCode":7,"errorMsg":" bad "})")), "[7] bad");
  EXPECT_EQ(stringifyErrorValue(Json("plain")), "plain");

  std::string long300(300, 'x');
  EXPECT_EQ(sanitizeUpstreamMessage("p", long300), "p: " + std::string(200, 'x'));
  EXPECT_EQ(sanitizeUpstreamMessage("p", "<nil>"), "p");
  // The outer blanks are trimmed and the inner line feed becomes one blank.
  EXPECT_EQ(sanitizeUpstreamMessage("p", " a\nb "), "p: a b");
  // Characters, not bytes.
  EXPECT_EQ(sanitizeUpstreamMessage("p", "中" + std::string(250, 'x')), "p: 中" + std::string(199, 'x'));
}

TEST(GatewayReplies, ToolErrorClasses) {
  errors::Error business = errors::New("mcp tool error: x");
  EXPECT_TRUE(isMCPToolBusinessError(business));
  EXPECT_FALSE(isMCPToolNotFound(business));
  EXPECT_TRUE(isMCPToolNotFound(errors::New("proxy: Unknown tool foo")));
  // A default-constructed error means no error, so it belongs to neither class.
  EXPECT_FALSE(isMCPToolNotFound(errors::Error()));
  EXPECT_FALSE(isMCPToolBusinessError(errors::Error()));
}

}  // namespace
}  // namespace sellbox::execpipeline
