/*
 * Pins down how one service reply is classified, first by ReadServiceAnswer for calls in general,
 * then by ReadWriteAnswer for calls that should have created something. Small helpers build
 * failures through the same wrapping and detecting functions the executor uses, and table rows
 * pass these, or raw reply text, in as a std::expected. One loop per table checks verdict, words
 * and error together, so a row is a full statement of what a caller sees. The product and tool
 * stay the same throughout, leaving the reply and, for writes, the contract as the only inputs
 * that vary.
 */
#include "executor/write_answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "errors/rate_limit.hpp"
#include "executor/exec_errors.hpp"
#include "executor/invocation.hpp"
#include "errors/reasons.hpp"
#include "transport/client.hpp"
#include "transport/http.hpp"

namespace sellbox::executor {
namespace {

const ir::Product kProduct{};

// A transport failure as the runner classifies it.
std::unexpected<errors::Error> failed(int status) {
  // The status is the only thing that varies: the invocation is empty and the body is plain text,
  // so the 400, 403, 429, 500 and 502 rows get their verdicts from the number alone.
  return std::unexpected(
      WrapExecutionError({}, transport::NewHTTPStatusError({"https://g/mcp/proxy", status, "body"}), Invocation{}));
}

ir::Tool publishTool() {
  ir::Tool tool;
  tool.RPCName = "ai_minisite_dezazazuz_publish_page";
  return tool;
}

// The runner's failure for a tool result, as the runner makes it.
std::unexpected<errors::Error> toolResult(std::string text, bool isError = false) {
  // With isError left false the refusal has to be found in the text itself, as in the
  // success:false row; only the "isError with words" row sets the flag and passes plain words.
  transport::ToolCallResult result;
  result.IsError = isError;
  result.Content.push_back({"text", std::move(text)});
  Invocation inv;
  // This tool name differs from the one publishTool gives the reader, so the rows built here carry
  // one tool in the failure and another in the call under test.
  inv.Tool.RPCName = "data_compass_industry_buyer_profile";
  return std::unexpected(DetectMCPBusinessError(&result, inv));
}

// The gateway's envelope saying success:false, as the gateway client reports it.
std::unexpected<errors::Error> envelope(std::string words) {
  // The service's words travel as the safe upstream message, apart from the fixed text. When they
  // are empty the reader has nothing to quote, and the table expects Unusable instead of Refused,
  // with exit 12 in both cases.
  return std::unexpected(errors::NewAPI("MCP call failed because the Tarvo Desktop gateway reported an error",
                                        {errors::WithReason(errors::reasons::kGatewayError),
                                         errors::WithOperation("tools/call"),
                                         errors::WithSafeUpstreamMessage(std::move(words))}));
}

TEST(ReadServiceAnswer, ReadsEachFormOfAnAnswerOnce) {
  using V = AnswerVerdict;
  struct Case {
    const char* name;
    // A string literal becomes the value, a reply that arrived; std::unexpected becomes a call
    // that failed. Several refusals appear in both forms and must end with the same verdict.
    std::expected<std::string, errors::Error> outcome;
    V verdict;
    const char* words;  // a part of the words, "" for none
    // Holds the service's errorCode when the reply has one, or the HTTP status as text, such as
    // "429", for a transport failure. It is compared whole, so "" demands that no code is
    // reported.
    const char* code;
    // Unset means the answer must carry no delay at all: the bare HTTP 429 row fails if a default
    // wait is made up for it.
    std::optional<std::int64_t> delay;
    int exit;  // of the error a command ends with; 0: none
  } cases[] = {
      {"data", R"({"success":true,"data":[{"a":1}]})", V::Data, "", "", {}, 0},
      {"an empty list is data", R"({"success":true,"data":[]})", V::Data, "", "", {}, 0},
      {"gateway success:false", envelope("额度不足"), V::Refused, "额度不足", "", {}, 12},
      {"gateway success:false without words", envelope(""), V::Unusable, "", "", {}, 12},
      {"tool text success:false", R"({"success":false,"errorMsg":"额度不足"})", V::Refused, "额度不足", "", {}, 11},
      {"tool text success:false through the runner", toolResult(R"({"success":false,"errorMsg":"额度不足"})"),
       V::Refused, "额度不足", "", {}, 11},
      {"businessSuccess:false beside success \"0\"",
       R"({"success":"0","businessSuccess":false,"errorMsg":"解析任务不存在"})", V::Refused, "解析任务不存在", "", {},
       11},
      {"businessSuccess:false through the runner", toolResult(R"({"businessSuccess":false,"errorMsg":"无权限"})"),
       V::Refused, "无权限", "", {}, 11},
      {"isError with words", toolResult("额度不足", true), V::Refused, "额度不足", "", {}, 11},
      {"an error code", R"({"success":false,"errorCode":"NO_PERMISSION"})", V::Refused, "", "NO_PERMISSION", {}, 11},
      {"429 in the answer, retryAfterMs", R"({"success":false,"errorCode":"RATE_LIMITED","retryAfterMs":1500})",
       V::Limited, "", "RATE_LIMITED", 1500, 11},
      {"429 in the answer, retry_after_ms in data",
       R"({"success":false,"errorMsg":"请求过于频繁","data":{"retry_after_ms":800}})", V::Limited, "请求过于频繁", "",
       800, 11},
      {"429 through the runner with its delay",
       std::unexpected(errors::NewRateLimited("slow down", 2500)), V::Limited, "slow down", "", 2500, 11},
      {"an HTTP 429 without a delay", failed(429), V::Limited, "", "429", {}, 11},
      {"empty", "", V::Unusable, "empty", "", {}, 12},
      {"HTML", "<!DOCTYPE html><html>login</html>", V::Unusable, "not JSON", "", {}, 12},
      {"{}", "{}", V::Unusable, "empty JSON object", "", {}, 12},
      {"success \"0\" with no data", R"({"success":"0","errorMsg":"稍后"})", V::Unusable, "稍后", "", {}, 12},
      {"success \"0\" with data", R"({"success":"0","data":{"model":"x"}})", V::Data, "", "", {}, 0},
      {"a refusal the service marks worth retrying",
       std::unexpected(errors::NewAPI("busy", {errors::WithReason(errors::reasons::kMcpUpstreamRejected),
                                               errors::WithRetryable(true)})),
       V::Lost, "busy", "", {}, 11},
      {"a 4xx", failed(403), V::Refused, "", "403", {}, 11},
      {"a 5xx", failed(502), V::Lost, "", "502", {}, 11},
      {"a plain fault", std::unexpected(errors::New("connection reset")), V::Lost, "connection reset", "", {}, 70},
  };
  for (const auto& c : cases) {
    // All rows share the same assertion lines, so without this trace a failure would not tell
    // which row caused it.
    SCOPED_TRACE(c.name);
    const ServiceAnswer a = ReadServiceAnswer(c.outcome, kProduct, publishTool());
    EXPECT_EQ(a.Verdict, c.verdict);
    // Searching for "" succeeds at position 0, so rows with blank words leave the text unchecked;
    // the real text is printed on a mismatch.
    EXPECT_NE(a.Words.find(c.words), std::string::npos) << a.Words;
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.DelayMS, c.delay);
    if (c.verdict == V::Data) {
      EXPECT_FALSE(a.Error);
      // For {"success":true,"data":[]} this means Data cannot be the bare inner list, since an
      // array would fail here.
      EXPECT_TRUE(a.Data.is_object());
    } else {
      // ASSERT leaves the whole test, so a missing error ends the loop and later rows do not run.
      // The exit code below is read from this error.
      ASSERT_TRUE(a.Error);
      EXPECT_EQ(errors::ExitCode(a.Error), c.exit);
    }
    if (c.verdict == V::Limited) {
      // The result is dereferenced next, so its presence is asserted first. The delay must be the
      // same in the error as in the answer, for example 1500 in both, because code further up may
      // see only the error.
      ASSERT_TRUE(errors::FindRateLimit(a.Error));
      EXPECT_EQ(errors::FindRateLimit(a.Error)->DelayMS, c.delay);
    }
  }
}

TEST(ReadWriteAnswer, ReadsEachFormOfAnAnswerByWhatTheWriteCreates) {
  // The three contracts set the proof a success needs: page wants a pageId, confirmed wants data
  // that is not empty, and nothing accepts a bare success. So {"success":true} is Made under
  // nothing but Unknown under page.
  const WriteContract page{{"pageId"}};
  const WriteContract confirmed{{}, true};
  const WriteContract nothing{};
  struct Case {
    const char* name;
    std::expected<std::string, errors::Error> outcome;
    WriteContract contract;
    WriteVerdict verdict;
    // Ids are compared as text, so the JSON number 77 must come back as "77". For contracts that
    // name no id, "" requires Id to stay empty.
    const char* id;     // Made
    const char* words;  // a part of the words, "" for none
  } cases[] = {
      {"the id at the top", R"({"businessSuccess":true,"pageId":77})", page, WriteVerdict::Made, "77", ""},
      {"the id in data", R"({"success":true,"data":{"pageId":"p-1"}})", page, WriteVerdict::Made, "p-1", ""},
      {"nothing to create", R"({"success":true})", nothing, WriteVerdict::Made, "", ""},
      {"confirmed by its data", R"({"success":true,"data":true})", confirmed, WriteVerdict::Made, "", ""},
      {"empty body", "", page, WriteVerdict::Unknown, "", "empty"},
      {"blank body", "  \n", nothing, WriteVerdict::Unknown, "", "empty"},
      {"an HTML page", "<html><body>Not Found</body></html>", page, WriteVerdict::Unknown, "", "not JSON"},
      {"an HTML page saying forbidden", "<h1>403 Forbidden</h1>", nothing, WriteVerdict::Unknown, "", "not JSON"},
      {"success \"0\"", R"({"success":"0","errorMsg":"x"})", page, WriteVerdict::Unknown, "", "success \"0\""},
      {"success \"0\" with nothing needed", R"({"success":"0"})", nothing, WriteVerdict::Unknown, "", "neither"},
      {"success without the id", R"({"success":true})", page, WriteVerdict::Unknown, "", "pageId"},
      {"empty data", R"({"success":true,"data":{}})", page, WriteVerdict::Unknown, "", "pageId"},
      {"businessSuccess without the id", R"({"businessSuccess":true})", page, WriteVerdict::Unknown, "", "pageId"},
      {"a blank id", R"({"success":true,"data":{"pageId":""}})", page, WriteVerdict::Unknown, "", "pageId"},
      {"empty data where data proves it", R"({"success":true,"data":{}})", confirmed, WriteVerdict::Unknown, "",
       "no data"},
      {"an empty object", "{}", nothing, WriteVerdict::Unknown, "", "empty"},
      {"a JSON list", "[1]", nothing, WriteVerdict::Unknown, "", "no JSON object"},
      {"success false", R"({"success":false,"errorMsg":"页面数量超限"})", page, WriteVerdict::Refused, "",
       "页面数量超限"},
      {"businessSuccess false with errorMsg", R"({"businessSuccess":false,"errorMsg":"page quota exceeded"})", page,
       WriteVerdict::Refused, "", "page quota exceeded"},
      {"businessSuccess false with businessErrorMsg", R"({"data":{"businessSuccess":false,"businessErrorMsg":"登录"}})",
       page, WriteVerdict::Refused, "", "登录"},
      {"refused inside a success", R"({"success":true,"data":{"success":false,"message":"no"}})", page,
       WriteVerdict::Refused, "", "no"},
      {"a limit with its delay", R"({"success":false,"errorCode":"RATE_LIMITED","retryAfterMs":1500})", page,
       WriteVerdict::Limited, "", ""},
      {"a 5xx", failed(500), page,
       WriteVerdict::Unknown, "", ""},
      {"a 4xx refusal", failed(400), page,
       WriteVerdict::Refused, "", ""},
      {"a 429", failed(429), page,
       WriteVerdict::Limited, "", ""},
      {"a plain fault", std::unexpected(errors::New("torn reply")), page, WriteVerdict::Unknown, "", "torn reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteAnswer a = ReadWriteAnswer(c.outcome, c.contract, kProduct, publishTool());
    EXPECT_EQ(a.Verdict, c.verdict);
    if (c.verdict == WriteVerdict::Made) {
      EXPECT_EQ(a.Id, c.id);
      EXPECT_FALSE(a.Error);
    } else {
      EXPECT_TRUE(a.Error);
    }
    EXPECT_NE(a.Words.find(c.words), std::string::npos) << a.Words;
    // c.outcome is true only for rows whose reply arrived as text. Failed calls such as the HTTP
    // 400 bring their own error, and their exit code is not checked here.
    if (c.verdict == WriteVerdict::Refused && c.outcome) {
      EXPECT_EQ(errors::ExitCode(a.Error), 11);
    }
    // An answer that shows nothing is never a refusal's exit.
    if (c.verdict == WriteVerdict::Unknown && c.outcome) {
      // The check is on the reason: an unclear reply labelled as rejected would tell a caller that
      // nothing was created, and a resend could then create it twice.
      EXPECT_NE(a.Error.Find()->Reason, "mcp_upstream_rejected");
    }
  }
}

// The table above checks only the verdict of its limit row, so the delay inside the error is
// covered here.
TEST(ReadWriteAnswer, ALimitKeepsTheDelayTheServiceNamed) {
  const WriteAnswer a = ReadWriteAnswer(
      std::expected<std::string, errors::Error>(R"({"success":false,"errorCode":"RATE_LIMITED","retryAfterMs":1500})"),
      WriteContract{{"taskId"}}, kProduct, publishTool());
  // The contract asks for a taskId that the reply lacks, yet the verdict must be Limited and not
  // Unknown: the limit is recognised before the missing id counts.
  ASSERT_EQ(a.Verdict, WriteVerdict::Limited);
  auto limit = errors::FindRateLimit(a.Error);
  ASSERT_TRUE(limit);
  // The 1500 comes from retryAfterMs and is in milliseconds; rebuilding the error without its rate
  // limit part would lose it.
  EXPECT_EQ(limit->DelayMS, 1500);
}

}  // namespace
}  // namespace sellbox::executor
