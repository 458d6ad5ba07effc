/*
 * Checks which failure message an error leads to and how finder outputs are nested. The failure
 * cases vary the error text and the AK marker separately, since both decide the wording; the shape
 * cases cover outputs with and without an inner result.
 */
#include "app/wexo/output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transport/http.hpp"

namespace sellbox::app::wexo {
namespace {

std::string markdownOf(const Value& out) { return out.at("markdown").get<std::string>(); }

TEST(WexoOutput, FailureOutputsByOrigin) {
  struct Case {
    std::string text;
    bool oauth;
  };
  // Mixed case must not hide the English words, and a bare 403 must not count as an authorization
  // failure.
  for (const Case& c : std::vector<Case>{{"签名无效或已过期（401）", true},
                                         {"uNaUtHoRiZeD request", true},
                                         {"OAuth token gone", true},
                                         {"请重新授权", true},
                                         {"HTTP 错误 403", false}}) {
    EXPECT_EQ(findWexoIsOAuthFailure(errors::New(c.text)), c.oauth) << c.text;
  }
  // No reply, whatever its text holds: the address in it is ours.
  const errors::Error refused = errors::Wrap(
      "网络异常，已重试3次: dial tcp 127.0.0.1:34015/oauth: connect: connection refused",
      errors::Typed("dial tcp 127.0.0.1:34015/oauth: connect: connection refused",
                    transport::NetError{transport::NetOp::kDial, "http://127.0.0.1:34015/oauth"}));
  EXPECT_FALSE(findWexoIsOAuthFailure(refused));
  // Even with the AK marker, a refused connection gets the general message and no advice to
  // configure a key.
  EXPECT_EQ(markdownOf(findWexoErrorOutput(findWexoAKChannelError(refused))).rfind("❌ 操作失败：网络异常", 0), 0u);
  // The same text means the access key on the API road and the connector on the pre-fetched one.
  const errors::Error api = errors::Wrapf("outer", findWexoAKChannelError(errors::New("签名无效或已过期（401）")));
  // The marker lies below an outer wrapper, so the whole chain has to be searched.
  EXPECT_TRUE(findWexoIsAKChannelError(api));
  Value akOut = findWexoErrorOutput(api);
  EXPECT_EQ(akOut["success"], false);
  EXPECT_EQ(markdownOf(akOut).rfind("❌ AK 凭证无效或已过期", 0), 0u);
  EXPECT_EQ(akOut["data"]["data"], Value({{"action", "run_configure"}}));
  // The text is the one used above, without the marker, so the advice switches to the connector
  // and the action member disappears.
  Value connector = findWexoErrorOutput(errors::New("签名无效或已过期（401）"));
  EXPECT_EQ(markdownOf(connector).rfind("❌ MCP 连接器授权无效或已过期", 0), 0u);
  EXPECT_EQ(connector["data"]["data"], Value::object());
  EXPECT_EQ(markdownOf(findWexoErrorOutput(findWexoAKChannelError(errors::New("HTTP 错误 500")))),
            "❌ 操作失败：HTTP 错误 500");
  EXPECT_EQ(markdownOf(findWexoParamErrorOutput(errors::New("x"))), "❌ 参数错误：x");
}

TEST(WexoOutput, ShapesAndInnerResult) {
  Value inner = Value::object();
  inner["search_type"] = "text_search";
  Value out = findWexoWrapResult(Outcome::Success, "", inner);
  // Empty Markdown leaves no key behind, and members keep the order in which they were added.
  EXPECT_EQ(jsonstrict::Encode(out), R"({"success":true,"data":{"data":{"search_type":"text_search"}}})");
  ASSERT_NE(findWexoInnerResult(out), nullptr);
  EXPECT_EQ(findWexoInnerResult(findWexoMakeOutput(Outcome::Failure, "m", nullptr)), nullptr);
  Value notMap = Value::object();
  // An array under data has no inner object to point to.
  notMap["data"] = Value::array();
  EXPECT_EQ(findWexoInnerResult(findWexoMakeOutput(Outcome::Success, "m", &notMap)), nullptr);
}

}  // namespace
}  // namespace sellbox::app::wexo
