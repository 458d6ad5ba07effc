/*
 * Pins down how a rate limit is recognised, how its delay is read and how it ends a command. The
 * checks follow a limit's path: first the raw JSON answer or HTTP status, then the delay in a
 * reply, then the error record and its cause chain, and last the error a command returns. Each
 * test builds its own values, so they can run in any order.
 */
#include "errors/rate_limit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sellbox::errors {
namespace {

using Json = nlohmann::ordered_json;

// Evidence is ranked: code 4000 outweighs "too many requests" in the message, yet a delay makes
// even code BUSY a limit. Status -1 names no condition, so the words beside it decide.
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
    // EXPECT with the row's name streamed in lets the remaining rows run and shows which one
    // failed.
    EXPECT_EQ(AnswerIsRateLimit(Json::parse(c.answer)), c.limited) << c.name;
  }
  // With both texts empty the status alone decides, and 503 shows that not every failing status
  // counts.
  EXPECT_TRUE(IsRateLimit("", "", false, 429));
  EXPECT_FALSE(IsRateLimit("", "", false, 503));
}

TEST(RateLimit, A429ReplyGivesItsDelayInEitherForm) {
  // The header counts seconds and the body milliseconds: "7" becomes 7 * 1000 = 7000 and beats the
  // body's 100.
  EXPECT_EQ(RateLimitReplyDelayMS("7", R"({"retryAfterMs":100})"), 7000);  // the header first
  EXPECT_EQ(RateLimitReplyDelayMS("", R"({"retryAfterMs":2500})"), 2500);
  // A body that is not JSON yields no delay rather than an exception.
  EXPECT_EQ(RateLimitReplyDelayMS("", "slow down"), std::nullopt);
  EXPECT_EQ(RateLimitReplyDelayMS("soon", "{}"), std::nullopt);
}

TEST(RateLimit, OneRecordTestForEveryForm) {
  EXPECT_TRUE(IsRateLimitRecord("mcp_rate_limited", ""));
  EXPECT_TRUE(IsRateLimitRecord("business_error", " rate_limit "));
  // The two records differ in status alone, so the reason gateway_http_error cannot be what marks
  // a limit.
  const Error http429 = NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(429)});
  const Error http503 = NewAPI("m", {WithReason("gateway_http_error"), WithHttpStatus(503)});
  EXPECT_TRUE(IsRateLimitRecord(*http429.Find()));
  EXPECT_FALSE(IsRateLimitRecord(*http503.Find()));
  const Error limited = NewRateLimited("slow down", 9000);
  // The limit sits beneath the wrapper, so the search has to follow causes and bring the 9000 ms
  // back unchanged.
  auto found = FindRateLimit(Wrap("step failed", limited));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DelayMS, 9000);
}

TEST(RateLimit, ACommandEndsWithTheLimitAStepWrapped) {
  const Error limited = NewRateLimited("slow down", 9000);
  const Error step = NewAPI("提交云端素材解析任务失败", {WithReason("material_submit_failed"),
                                                      WithDetails(Json{{"obxUrl", "u"}}), WithCause(limited)});
  // The reason and exit code come from the limit, replacing material_submit_failed and its 10,
  // while the message stays the step's own.
  const Error ending = EndingOfRateLimit(step);
  const Structured* s = ending.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "mcp_rate_limited");
  EXPECT_TRUE(s->Retryable);
  EXPECT_EQ(ExitCode(ending), 11);
  EXPECT_EQ(s->Message, "提交云端素材解析任务失败");
  ASSERT_TRUE(s->Details);
  // The delay is added after the step's details; ordered_json compares members in order, so obxUrl
  // must stay first.
  EXPECT_EQ(*s->Details, (Json{{"obxUrl", "u"}, {"retry_after_ms", 9000}}));
  // Left as they are: a step that already says the limit, a write whose
  // outcome is unknown, and a failure with no limit in it.
  const Error marked = NewAPI("diagnose failed", [] {
    Options o{WithReason("optimize_score_query_failed")};
    // The limit is carried by these options, since the reason stays optimize_score_query_failed.
    for (Option& r : RateLimitOptions({"slow down", 9000})) o.push_back(std::move(r));
    return o;
  }());
  EXPECT_TRUE(EndingOfRateLimit(marked).SameValue(marked));
  // mcp_rate_limited implies Refused, so rewriting this error would claim that a write which may
  // have happened did not.
  const Error unknown = NewAPI("lost", {WithReason("remote_write_outcome_unknown"), WithCause(limited)});
  EXPECT_TRUE(EndingOfRateLimit(unknown).SameValue(unknown));
  const Error plain = NewAPI("refused", {WithReason("mcp_upstream_rejected")});
  EXPECT_TRUE(EndingOfRateLimit(plain).SameValue(plain));
}

}  // namespace
}  // namespace sellbox::errors
