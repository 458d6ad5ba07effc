// Tests of the result fetch stage: reply classification, the result address, and the flow against a fake
// query_material_analysis_result and download. The fixture swaps in a fake clock that sleeps advance, so waits
// run instantly; it pins the timeout and give-up rules of --wait and that a done result is stored byte for byte.
#include "execpipeline/material/material_result_fetch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reply = std::expected<std::string, errors::Error>;

// Turns the state into a word so that a mismatch in the classification test prints "pending" or
// "failed" instead of an enum's raw value.
const char* stateName(GatewayBusinessState s) {
  switch (s) {
    case GatewayBusinessState::Pending: return "pending";
    case GatewayBusinessState::Done: return "done";
    case GatewayBusinessState::Failed: return "failed";
  }
  // Reached just for a value outside the three enumerators; the empty text then matches no
  // expected state.
  return "";
}

TEST(MaterialResultFetch, ClassifiesReplies) {
  struct Case {
    const char* reply;
    const char* state;
    const char* text;  // the result when done, the error when failed
  };
  // Besides the plain shapes, these rows pin the odd ones: an address is trimmed, a reply wrapped
  // as JSON inside a content text is unwrapped, and an object model comes back as compact JSON.
  // The text "null" counts as no result, so it stays pending. An errorDTO nested below data wins
  // over a usable model address, but an empty errorDTO is ignored and the same reply is done.
  const Case cases[] = {
      {R"({"success":true,"data":{"model":" https://cdn/r/p.json "}})", "done", "https://cdn/r/p.json"},
      {R"({"data":{"content":[{"type":"text","text":"{\"success\":true,\"model\":{\"u\":\"https://c/x.png\"}}"}]}})",
       "done", R"({"u":"https://c/x.png"})"},
      {R"({"model":null,"data":"null"})", "pending", ""},
      {R"({"success":"yes","data":{"model":""}})", "pending", ""},
      {R"({"success":true,"data":" https://cdn/a.json "})", "done", "https://cdn/a.json"},
      {R"({"success":false,"errorMsg":"quota used up"})", "failed", "quota used up"},
      {R"({"data":{"success":false,"message":"inner refused"}})", "failed", "inner refused"},
      {R"({"data":{"model":{"errorCode":"E1","errorMsg":"bad"}}})", "failed", "[E1] bad"},
      {R"({"data":{"a":{"b":{"errorDTO":"broken"}},"model":"https://x.json"}})", "failed", "broken"},
      {R"({"data":{"a":{"b":{"errorDTO":""}},"model":"https://x.json"}})", "done", "https://x.json"},
      {"not json", "failed", "响应不是合法 JSON"},
  };
  for (const Case& c : cases) {
    GatewayBusiness got = classifyGatewayBusiness(c.reply);
    EXPECT_STREQ(stateName(got.State), c.state) << c.reply;
    // A pending reply is compared through its Result, so the "" in those rows also requires that
    // pending carries no leftover result text.
    EXPECT_EQ(got.State == GatewayBusinessState::Failed ? got.Error : got.Result, c.text) << c.reply;
  }
}

TEST(MaterialResultFetch, FindsTheResultAddress) {
  struct Case {
    const char* result;
    const char* url;
  };
  const Case cases[] = {
      {R"( "https://cdn/a.json" )", "https://cdn/a.json"},
      {R"({"img":"https://cdn/p.png","doc":{"file":"https://cdn/R.JSON"}})", "https://cdn/R.JSON"},
      {R"(["ftp://x", "https://cdn/p.png"])", "https://cdn/p.png"},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":"https://six.json"}}}}}})", "https://six.json"},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":"https://seven.json"}}}}}}})", ""},
      {"plain words", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractOBXJSONURL(c.result), c.url) << c.result;
}

// Whole minutes print as minutes even from an hour up (1h gives "60m"), and other whole seconds
// stay in seconds (90s is not "1m30s"). Only a budget with a fraction of a second falls back to
// the compact text, as 90500ms gives "1m30.5s".
TEST(MaterialResultFetch, WaitBudgetText) {
  EXPECT_EQ(formatFetchWaitTimeout(10min), "10m");
  EXPECT_EQ(formatFetchWaitTimeout(1h), "60m");
  EXPECT_EQ(formatFetchWaitTimeout(90s), "90s");
  EXPECT_EQ(formatFetchWaitTimeout(90500ms), "1m30.5s");
  EXPECT_EQ(formatFetchWaitTimeout(500ms), "500ms");
}

// Runs the real flow with its five outside calls replaced. The hooks are shared by the whole
// process and the lambdas capture this fixture, so they must be put back before it is destroyed,
// or a later test would call into a dead object.
class FetchFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the first replacement, in the same order as the std::tie in TearDown and the
    // types of saved_; a new hook has to be added in all three places.
    saved_ = {CallMCPProxy(), downloadURLBytes(), sleepWithContext(), checkProxyClient(), fetchWaitNow()};
    fetchWaitNow() = [this] { return std::chrono::steady_clock::time_point(now_); };
    sleepWithContext() = [this](const ctx::Context&, std::chrono::milliseconds d) -> std::expected<void, errors::Error> {
      pauses_.push_back(d);
      now_ += d;
      return {};
    };
    checkProxyClient() = []() -> std::expected<void, errors::Error> { return {}; };
    CallMCPProxy() = [this](const ctx::Context&, std::string_view tool, const Json& args) -> Reply {
      EXPECT_EQ(tool, "query_material_analysis_result");
      // run() passes " K1 " with blanks, so this also checks that the id is trimmed before it is
      // sent.
      EXPECT_EQ(args, (Json{{"uniqueRequestId", "K1"}}));
      queries_.push_back(now_);
      // With nothing scripted the cloud answers pending forever, which is what the timeout test
      // relies on.
      if (replies_.empty()) return R"({"success":true,"data":{"model":null}})";
      Reply next = replies_.front();
      // The last scripted reply is never removed, so a single entry answers every later query,
      // across several runs too.
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      return next;
    };
    downloadURLBytes() = [this](const ctx::Context&, const std::string& url) -> Reply {
      EXPECT_EQ(url, "https://cdn/r.json");
      ++downloads_;
      return download_;
    };
    // The "sub" folder is not created here, so a successful run has to create the parent of its
    // output path itself.
    out_ = (dir_.path() / "sub" / "product.json").string();
  }
  void TearDown() override {
    std::tie(CallMCPProxy(), downloadURLBytes(), sleepWithContext(), checkProxyClient(), fetchWaitNow()) = saved_;
  }

  // A halted flow still returns a value here: its payload, with a status such as "pending_fix" or
  // "timeout". Only a real failure comes back as an error, so tests check has_value() first to
  // tell the two apart.
  std::expected<Json, errors::Error> run(Json extra = Json::object()) {
    FlowState state;
    Json params = {{"uniqueRequestId", " K1 "}, {"out", out_}, {"scene", "initial"}, {"wait", false},
                   {"wait_timeout", "10m"}};
    // Members of `extra` replace the defaults of the same name, so each test names just what it
    // changes.
    params.update(extra);
    state.Params = params;
    auto result = productFetchMaterialResultFlow().ExecuteWithStderr(ctx::Context::Background(), state);
    if (!result) return std::unexpected(result.error());
    return std::any_cast<Json>(result->Payload);
  }

  static std::string done() { return R"({"success":true,"data":{"model":"https://cdn/r.json"}})"; }

  std::tuple<ProxyCall, DownloadURLFunc, SleepFunc, CheckProxyFunc, SteadyNowFunc> saved_;
  std::chrono::steady_clock::duration now_{};
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::chrono::steady_clock::duration> queries_;
  std::vector<Reply> replies_;
  Reply download_ = std::string(R"([{"a":1}])");
  int downloads_ = 0;
  strutil::ScopedTempDir dir_{"fetch"};
  std::string out_;
};

// "<plain>" keeps an error without a structured record apart from one whose Reason is empty.
std::string reasonOf(const errors::Error& err) { return err.Find() ? err.Find()->Reason : "<plain>"; }
std::string hintOf(const errors::Error& err) { return err.Find() ? err.Find()->Hint : ""; }

TEST_F(FetchFlowTest, BadParametersHalt) {
  struct Case {
    Json params;
    const char* message;
  };
  // The scene is matched with its exact case, and wait_timeout is checked even when wait is false,
  // as the "0" and "ten" rows show.
  const Case cases[] = {
      {{{"uniqueRequestId", "  "}}, "缺少 uniqueRequestId 参数"},
      {{{"out", ""}}, "缺少 out 参数"},
      {{{"scene", "INITIAL"}}, "scene 参数值非法: INITIAL"},
      {{{"wait_timeout", "0"}}, "wait_timeout 参数值非法: 0"},
      {{{"wait_timeout", "-1s"}, {"wait", true}}, "wait_timeout 参数值非法: -1s"},
      {{{"wait_timeout", "ten"}}, "wait_timeout 参数值非法: ten"},
  };
  for (const Case& c : cases) {
    auto got = run(c.params);
    ASSERT_TRUE(got.has_value()) << c.params.dump();
    EXPECT_EQ((*got)["status"], "pending_fix");
    EXPECT_EQ((*got)["message"], c.message);
    EXPECT_FALSE(got->contains("workDir"));
  }
  // Checked after all rows: bad parameters stop the flow before anything is asked of the cloud.
  EXPECT_TRUE(queries_.empty());
}

TEST_F(FetchFlowTest, PendingWithoutWaitSuggestsTheSceneInterval) {
  for (const auto& [scene, ms] : {std::pair{"initial", 20000}, std::pair{"", 20000}, std::pair{"merge", 10000}}) {
    auto got = run({{"scene", scene}});
    ASSERT_TRUE(got.has_value());
    // The whole payload is compared, so an added member fails this too; ordered_json also compares
    // the order of members.
    EXPECT_EQ(*got, (Json{{"status", "pending_dependency"},
                          {"ready", false},
                          {"message", "素材解析仍在处理中"},
                          {"next_step", fmt::format("等待 {} 秒后重试本命令(相同参数)", ms / 1000)},
                          {"retry_after_ms", ms},
                          {"uniqueRequestId", "K1"}}));
  }
  EXPECT_EQ(queries_.size(), 3u);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(FetchFlowTest, WaitEndsInTimeoutAfterAQueryAtTheDeadline) {
  auto got = run({{"wait", true}, {"wait_timeout", "12s"}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)["status"], "timeout");
  EXPECT_EQ((*got)["message"], "等待 12s 后云端素材处理仍在进行中");
  EXPECT_EQ((*got)["waitTimeoutMs"], 12000);
  EXPECT_EQ((*got)["uniqueRequestId"], "K1");
  // Queries run at 0, 5, 10 and 12 seconds. After the third only 2 of the 12 seconds are left, so
  // the pause is cut from 5s to 2s, and one last query at the deadline comes before the timeout.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{5s, 5s, 2s}));
  ASSERT_EQ(queries_.size(), 4u);
  EXPECT_EQ(queries_.back(), std::chrono::steady_clock::duration(12s));
}

TEST_F(FetchFlowTest, WaitGivesUpAfterFourFailuresInARow) {
  const Reply down = std::unexpected(errors::New("connection refused"));
  // The pending reply in the middle resets the failure count. Two failures pause 1s and 2s,
  // pending pauses the usual 5s, then four failures pause 1s, 2s and 4s, and the fourth ends the
  // wait without a pause. That makes seven queries and six pauses.
  replies_ = {down, down, R"({"model":null})", down, down, down, down};
  auto got = run({{"wait", true}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(reasonOf(got.error()), "material_result_query_failed");
  EXPECT_NE(hintOf(got.error()).find("连续 4 次"), std::string::npos) << hintOf(got.error());
  EXPECT_NE(got.error().Text().find("connection refused"), std::string::npos) << got.error().Text();
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s, 5s, 1s, 2s, 4s}));
  EXPECT_EQ(queries_.size(), 7u);
}

TEST_F(FetchFlowTest, QueryFailuresThatWaitingCannotMend) {
  replies_ = {std::unexpected(errors::New("connection refused"))};
  auto once = run();
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(reasonOf(once.error()), "material_result_query_failed");
  EXPECT_EQ(hintOf(once.error()), "可能是网关问题或者网络抖动, 请等待后重试");
  EXPECT_EQ(queries_.size(), 1u);

  // The scripted query still fails, but now the gateway check fails as well, so even with wait on
  // the flow stops after one query and never sleeps.
  checkProxyClient() = []() -> std::expected<void, errors::Error> { return std::unexpected(errors::New("not logged in")); };
  auto noGateway = run({{"wait", true}});
  ASSERT_FALSE(noGateway.has_value());
  EXPECT_TRUE(hintOf(noGateway.error()).starts_with("本地网关不可用")) << hintOf(noGateway.error());
  EXPECT_EQ(queries_.size(), 2u);
  EXPECT_TRUE(pauses_.empty());

  checkProxyClient() = []() -> std::expected<void, errors::Error> { return {}; };
  replies_ = {R"({"model":null})"};
  // Replaces the recording sleep for the rest of this test; the runs after the cancelled one do
  // not wait, and TearDown restores the real hook.
  sleepWithContext() = [](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    return std::unexpected(errors::WithCondition("context canceled", errors::Condition::Canceled));
  };
  auto cancelled = run({{"wait", true}});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(reasonOf(cancelled.error()), "cli_wait_cancelled");
  EXPECT_EQ(errors::ExitCode(cancelled.error()), 70);
  EXPECT_NE(cancelled.error().Text().find("等待云端素材处理被中断: context canceled"), std::string::npos);

  replies_ = {R"({"success":false,"errorMsg":"material unreadable"})"};
  auto analysis = run();
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(reasonOf(analysis.error()), "material_analysis_failed");
  EXPECT_EQ(errors::ExitCode(analysis.error()), 10);

  // The reply counts as done because model holds text, but that text contains no address, so the
  // failure comes from the address search and not from the query.
  replies_ = {R"({"data":{"model":"{\"note\":\"no address\"}"}})"};
  auto noURL = run();
  ASSERT_FALSE(noURL.has_value());
  EXPECT_EQ(reasonOf(noURL.error()), "material_result_url_not_found");
}

TEST_F(FetchFlowTest, DoneWritesTheDownloadedBytesUnchanged) {
  replies_ = {done()};
  // The "12.50", the blanks after commas and the final newline would be lost if the JSON were
  // parsed and written again, so comparing bytes proves the download is stored raw. Only the first
  // of the three items has a publish_result, hence itemCount 3 but total 1.
  const std::string bytes =
      "[{\"product\":{\"p\":12.50},\"publish_result\":{\"success\":true,\"model\":{\"productId\":\"88\"}},"
      "\"publish_mode\":\"draft\"}, {\"p\":1}, {\"p\":2}]\n";
  download_ = bytes;
  auto got = run({{"wait", true}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ((*got)["status"], "done");
  EXPECT_EQ((*got)["productJsonPath"], out_);
  EXPECT_EQ((*got)["itemCount"], 3);
  EXPECT_EQ((*got)["obxJsonUrl"], "https://cdn/r.json");
  EXPECT_EQ((*got)["uniqueRequestId"], "K1");
  EXPECT_EQ((*got)["publishResults"][0]["publishType"], "draft");
  EXPECT_EQ((*got)["succeeded"], 1);
  EXPECT_EQ((*got)["total"], 1);
  EXPECT_EQ(strutil::ReadTestFile(out_), bytes);
  // Exactly one entry in the output folder: no temporary file stays beside the product.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(out_).parent_path()), fs::directory_iterator()), 1);

  // The second run writes to the same path and replaces the earlier file; a bare object counts as
  // one item.
  download_ = std::string(R"({"p":1})");
  got = run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["itemCount"], 1);
  EXPECT_FALSE(got->contains("publishResults"));
  EXPECT_EQ(strutil::ReadTestFile(out_), R"({"p":1})");
}

TEST_F(FetchFlowTest, DownloadFailuresLeaveNoFile) {
  replies_ = {done()};
  struct Case {
    Reply download;
    const char* reason;
    int attempts;
    const char* hint;
  };
  // A 403 is final after one attempt, while a 502 uses all four. The last two rows download fine
  // but hold broken JSON or a stated failure, so they are not retried and must not reach the
  // output path either.
  const Case cases[] = {
      {std::unexpected(newMaterialDownloadHTTPError(403)), "material_json_download_failed", 1, "OBX 地址被拒绝"},
      {std::unexpected(newMaterialDownloadHTTPError(502)), "material_json_download_failed", 4, "网络或 OBX 侧故障"},
      {std::string("{\"a\":"), "material_json_invalid", 1, "云端产出格式异常"},
      {std::string(R"({"errorCode":"E7","errorMsg":"bad material"})"), "material_analysis_failed", 1, "请根据失败原因"},
  };
  for (const Case& c : cases) {
    download_ = c.download;
    downloads_ = 0;
    pauses_.clear();
    auto got = run();
    ASSERT_FALSE(got.has_value()) << c.reason;
    EXPECT_EQ(reasonOf(got.error()), c.reason);
    EXPECT_TRUE(hintOf(got.error()).starts_with(c.hint)) << hintOf(got.error());
    EXPECT_EQ(downloads_, c.attempts) << c.reason;
    EXPECT_FALSE(fs::exists(out_)) << c.reason;
  }
  // pauses_ was cleared at the start of each row, so this sees only the last one, whose single
  // download needed no retry.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{}));
  download_ = std::unexpected(newMaterialDownloadHTTPError(502));
  pauses_.clear();
  (void)run();
  // Four attempts have three pauses between them; nothing is slept after the last failure.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
}

}  // namespace
}  // namespace sellbox::execpipeline
