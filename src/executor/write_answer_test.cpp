#include "executor/write_answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "errors/rate_limit.hpp"
#include "executor/exec_errors.hpp"
#include "executor/invocation.hpp"
#include "transport/http.hpp"

namespace sellbox::executor {
namespace {

const ir::Product kProduct{};

// A transport failure as the runner classifies it.
std::unexpected<errors::Error> failed(int status) {
  return std::unexpected(
      WrapExecutionError({}, transport::NewHTTPStatusError({"https://g/mcp/proxy", status, "body"}), Invocation{}));
}

ir::Tool publishTool() {
  ir::Tool tool;
  tool.RPCName = "ai_minisite_dezazazuz_publish_page";
  return tool;
}

TEST(ReadWriteAnswer, ReadsEachFormOfAnAnswerByWhatTheWriteCreates) {
  const WriteContract page{{"pageId"}};
  const WriteContract confirmed{{}, true};
  const WriteContract nothing{};
  struct Case {
    const char* name;
    std::expected<std::string, errors::Error> outcome;
    WriteContract contract;
    WriteVerdict verdict;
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
    if (c.verdict == WriteVerdict::Refused && c.outcome) {
      EXPECT_EQ(errors::ExitCode(a.Error), 11);
    }
    // An answer that shows nothing is never a refusal's exit.
    if (c.verdict == WriteVerdict::Unknown && c.outcome) {
      EXPECT_NE(a.Error.Find()->Reason, "mcp_upstream_rejected");
    }
  }
}

TEST(ReadWriteAnswer, ALimitKeepsTheDelayTheServiceNamed) {
  const WriteAnswer a = ReadWriteAnswer(
      std::expected<std::string, errors::Error>(R"({"success":false,"errorCode":"RATE_LIMITED","retryAfterMs":1500})"),
      WriteContract{{"taskId"}}, kProduct, publishTool());
  ASSERT_EQ(a.Verdict, WriteVerdict::Limited);
  auto limit = errors::FindRateLimit(a.Error);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->DelayMS, 1500);
}

}  // namespace
}  // namespace sellbox::executor
