#include "errors/rate_limit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::errors {
namespace {

using Json = nlohmann::ordered_json;

TEST(RateLimit, ReadFromTheSignalsThatMeanIt) {
  struct Case {
    const char* name;
    const char* answer;
    bool limited;
  } cases[] = {
      {"a code naming another condition quotes the word", R"({"success":false,"errorCode":"TITLE_FORBIDDEN_WORD","errorMsg":"标题含禁用词：恒压限流阀"})", false},
      {"a code naming another condition mentions a limit", R"({"success":false,"errorCode":"TITLE_INVALID","errorMsg":"title too long; also note rate limit is 10 per minute"})", false},
      {"a numeric code of another condition", R"({"success":false,"code":4000,"message":"too many requests in the title"})", false},
      {"a code naming a limit", R"({"success":false,"errorCode":"RATE_LIMITED","errorMsg":"slow down"})", true},
      {"a code spelled another way", R"({"success":false,"code":"too-many-requests"})", true},
      {"code 429", R"({"success":false,"code":429,"message":"busy"})", true},
      {"a status naming a limit", R"({"success":false,"status":"THROTTLED"})", true},
      {"a named delay", R"({"success":false,"errorCode":"BUSY","retryAfterMs":2000})", true},
      {"a delay in the error object", R"({"success":false,"error":{"code":"E9","retry_after_ms":500}})", true},
      {"words without a code", R"({"success":false,"errorMsg":"Too Many Requests"})", true},
      {"words with only a failure mark", R"({"success":false,"status":-1,"msg":"接口限流"})", true},
      {"words in the gateway's error text", R"({"success":false,"error":"rate limit exceeded"})", true},
      {"a code in the error object blocks the words", R"({"success":false,"error":{"code":"BAD_TITLE","message":"限流阀"}})", false},
      {"no refusal words", R"({"success":false,"errorMsg":"product not found"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerIsRateLimit(Json::parse(c.answer)), c.limited) << c.name;
  }
  EXPECT_TRUE(IsRateLimit("", "", false, 429));
  EXPECT_FALSE(IsRateLimit("", "", false, 503));
}

TEST(RateLimit, A429ReplyGivesItsDelayInEitherForm) {
  EXPECT_EQ(RateLimitReplyDelayMS("7", R"({"retryAfterMs":100})"), 7000);  // the header first
  EXPECT_EQ(RateLimitReplyDelayMS("", R"({"retryAfterMs":2500})"), 2500);
  EXPECT_EQ(RateLimitReplyDelayMS("", "slow down"), std::nullopt);
  EXPECT_EQ(RateLimitReplyDelayMS("soon", "{}"), std::nullopt);
}

TEST(RateLimit, OneRecordTestForEveryForm) {
  EXPECT_TRUE(IsRateLimitRecord("mcp_rate_limited", ""));
  EXPECT_TRUE(IsRateLimitRecord("business_error", " rate_limit "));
  EXPECT_TRUE(IsRateLimitRecord("gateway_http_error", "http_status_429"));
  EXPECT_FALSE(IsRateLimitRecord("gateway_http_error", "http_status_503"));
  const Error limited = NewRateLimited("slow down", 9000);
  auto found = FindRateLimit(Wrap("step failed", limited));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DelayMS, 9000);
}

}  // namespace
}  // namespace sellbox::errors
