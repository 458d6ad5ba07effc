/*
 * Drives the upload, the analysis submission and the output step against fake gateway transports,
 * so a case chooses the reply and then reads back what was sent. The fixture installs its fake in
 * the two shared proxy slots, and the list of recorded calls shows whether a request went out at
 * all. The claim scenarios depend on their order: a lost answer leaves a claim behind, and the
 * same request made next has to stop before it reaches the fake. The key extraction and output
 * tests need no transport and run without the fixture.
 */
#include "execpipeline/material/material_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "errors/display.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The saved copies of both slots are taken while the fixture is built, before a test body can call
// answer(), and put back when it is destroyed. A test may therefore call answer() as often as it
// likes without affecting the next one.
class UploadTest : public ::testing::Test {
 protected:
  // Every call answers `reply` (or fails with it when `fails`) and is kept.
  void answer(std::string reply, bool fails = false) {
    // The reply and the flag are captured by value because the stored function outlives the call
    // to answer(); the captured fixture lives until the slots are restored.
    auto call = [this, reply, fails](const ctx::Context&, std::string_view tool,
                                     const Json& args) -> std::expected<std::string, errors::Error> {
      calls_.push_back({{"tool", tool}, {"args", args}});
      // A plain error with no reason attached. The tests below see "context deadline exceeded" and
      // "gateway down", made this way, reported as an unknown outcome and not as a refusal.
      if (fails) return std::unexpected(errors::New(reply));
      return reply;
    };
    // Both slots get the same fake, so a call is recorded whichever of them the code under test
    // uses.
    CallMCPProxy() = call;
    CallMCPProxyNoRetry() = testsupport::WriteTransport(call);
  }
  testsupport::RestoreOnExit<ProxyCall> saved_{CallMCPProxy()};
  testsupport::RestoreOnExit<ProxyWrite> savedOnce_{CallMCPProxyNoRetry()};
  std::vector<Json> calls_;
};

TEST_F(UploadTest, ReplyReading) {
  // Not JSON and longer than the 200 character cut, so one string serves both the parse failure
  // row and the truncation check after the loop.
  const std::string long300(300, 'x');
  struct Case {
    std::string reply;
    std::string url;    // the result, or
    std::string error;  // the error text
  } cases[] = {
      {R"({"url":"","data":{"url":"https://obx/d"}})", "https://obx/d", ""},
      {R"({"url":"https://obx/top","data":{"url":"https://obx/d"}})", "https://obx/top", ""},
      {R"({"success":true,"url":"https://obx/s"})", "https://obx/s", ""},
      {R"({"success":false})", "", "obx_upload_file error: "},
      {R"({"success":false,"error":{"code":"E1"}})", "", R"(obx_upload_file error: {"code":"E1"})"},
      {R"({"success":true})", "", R"(obx_upload_file returned empty URL (raw: {"success":true}))"},
      {long300, "", "parse obx_upload_file response: "},
  };
  // The loop sends "PKa" to "PKg", which leaves plain "PK" as a package not yet uploaded when the
  // truncation check needs it.
  char package = 'a';
  for (const Case& c : cases) {
    answer(c.reply);
    // Each package another upload: one answered earlier in this run would
    // answer the same one again.
    auto got = uploadViaMCP(ctx::Context::Background(), std::string("PK") + package++, "material_upload.zip");
    // An empty url marks a row that must fail.
    if (!c.url.empty()) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error().Text();
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got) << c.reply;
      // Finding the text at position 0 makes this a prefix check, so a row can leave the end open,
      // as the one for {"success":false} without an error object does.
      EXPECT_EQ(got.error().Text().rfind(c.error, 0), 0u) << got.error().Text();
    }
  }
  // A long raw reply is cut to 200 characters.
  answer(long300);
  auto cut = uploadViaMCP(ctx::Context::Background(), "PK", "x.zip");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Text().find("(raw: " + std::string(200, 'x') + "...)"), std::string::npos);
  // "UEs=" is the base64 form of the two bytes "PK", so this also pins that the archive travels
  // encoded.
  EXPECT_EQ(calls_.back().at("args"), Json::parse(R"({"file_content":"UEs=","filename":"x.zip",
    "bucket_name":"tarvo-agent-skill","path_prefix":"product-publish","is_base64":true,
    "content_type":"application/zip"})"));
  EXPECT_EQ(calls_.back().at("tool"), "obx_upload_file");
}

TEST_F(UploadTest, FailuresByWhatTheyProve) {
  // Nothing stored (the gateway refused it, or never took the call): the
  // claim goes and the failure is the upload's own.
  for (auto [cause, hint] : {std::pair{"mcp proxy returned success=false: Unknown tool: obx_upload_file",
                                       "OBX 上传工具 (obx_upload_file) 未在网关注册"},
                             std::pair{"connection refused", "素材包上传 OBX 失败, 请等待后重试"}}) {
    // The two causes differ in kind: the gateway's own refusal is known by its wording alone,
    // while the refused connection carries the gateway-unreachable reason. Either one has to
    // release the claim.
    auto call = [cause](const ctx::Context&, std::string_view, const Json&) -> std::expected<std::string, errors::Error> {
      if (std::string_view(cause).starts_with("mcp proxy")) return std::unexpected(errors::New(cause));
      return std::unexpected(errors::NewAPI(cause, {errors::WithReason(errors::reasons::kGatewayUnreachable)}));
    };
    CallMCPProxyNoRetry() = testsupport::WriteTransport(call);
    for (int run = 0; run < 2; ++run) {  // sent again: nothing stands in its way
      auto got = uploadViaMCP(ctx::Context::Background(), "PK", "x.zip");
      ASSERT_FALSE(got);
      errors::Error mapped = uploadFailureError(got.error());
      const errors::Structured* s = mapped.Find();
      ASSERT_NE(s, nullptr);
      // Checked on both rounds: a claim left by the first would turn the second into a different
      // error with another message.
      EXPECT_EQ(s->Message, std::string("upload to OBX: mcp obx_upload_file failed: ") + cause);
      EXPECT_EQ(s->Hint.rfind(hint, 0), 0u) << s->Hint;
      EXPECT_EQ(s->ExitCode, 10);
    }
  }
  // Refused in the tool's answer: the service's words, exit 11.
  answer(R"({"success":false,"errorMsg":"quota exceeded","error":{"code":"QUOTA"}})");
  // The same package and name as above can be sent again because the failures before it released
  // their claim.
  auto refused = uploadViaMCP(ctx::Context::Background(), "PK", "x.zip");
  ASSERT_FALSE(refused);
  errors::Error mapped = uploadFailureError(refused.error());
  ASSERT_NE(mapped.Find(), nullptr);
  // The message quotes the error object, while the service's errorMsg text is looked for in the
  // public message below.
  EXPECT_EQ(mapped.Find()->Message, R"(upload to OBX: obx_upload_file error: {"code":"QUOTA"})");
  EXPECT_EQ(mapped.Find()->Reason, "mcp_upstream_rejected");
  EXPECT_EQ(mapped.Find()->ExitCode, 11);
  EXPECT_NE(errors::PublicMessage(mapped).find("quota exceeded"), std::string::npos) << errors::PublicMessage(mapped);

  // No answer after sending: the outcome is unknown and the claim stays;
  // the same upload is not sent again.
  answer("context deadline exceeded", /*fails=*/true);
  // Counted after the refused upload, so the final check measures the lost call and its repeat
  // alone.
  const std::size_t before = calls_.size();
  auto lost = uploadViaMCP(ctx::Context::Background(), "PK", "x.zip");
  ASSERT_FALSE(lost);
  errors::Error told = uploadFailureError(lost.error());
  const errors::Structured* s = told.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(s->Subreason, "obx_upload_outcome_unknown");
  EXPECT_EQ(s->ExitCode, 11);
  ASSERT_TRUE(s->Details && s->Details->contains("claimPath"));
  EXPECT_TRUE(fs::exists(s->Details->at("claimPath").get<std::string>()));
  EXPECT_NE(s->Hint.find("second copy under a new address"), std::string::npos) << s->Hint;
  EXPECT_FALSE(uploadViaMCP(ctx::Context::Background(), "PK", "x.zip"));
  // One more call for two attempts: the repeat failed on the kept claim without reaching the
  // transport.
  EXPECT_EQ(calls_.size(), before + 1);
}

// The rows fix the search rules: unique_key goes before uniqueRequestId, a blank value passes on
// to the next name, and content text is parsed as JSON with unparsable items skipped. A success of
// false at the top or inside data gives no key. A plain string in data is the key itself unless it
// holds JSON, and a key five objects below the top is out of reach.
TEST(UniqueKey, Extraction) {
  struct Case {
    const char* reply;
    const char* key;
  } cases[] = {
      {R"({"data":{"unique_key":"K1","uniqueRequestId":"K2"}})", "K1"},
      {R"({"data":{"unique_key":"  ","uniqueKey":"K3"}})", "K3"},
      {R"({"data":{"content":[{"text":"not json"},{"text":"{\"result\":{\"uniqueRequestId\":\" K4 \"}}"}]}})", "K4"},
      {R"({"success":false,"data":{"unique_key":"K5"}})", ""},
      {R"({"data":{"success":false,"unique_key":"K6"}})", ""},
      {R"({"data":" K7 "})", "K7"},
      {R"({"data":"{\"a\":1}"})", ""},
      {R"({"a":{"b":{"c":{"d":{"e":{"unique_key":"too deep"}}}}}})", ""},
      {R"(["K8"])", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractUniqueKey(c.reply), c.key) << c.reply;
}

// The three plans share one directory, but "standard" and "none" make different requests, so the
// kept answer K1 cannot serve the later submission.
TEST_F(UploadTest, SubmissionSendsThePlanAndHaltsWithoutOne) {
  const strutil::ScopedTempDir tmp("submit_result");
  const fs::path& dir = tmp.path();
  // The submission's request claim is kept in the configuration folder.
  const strutil::ScopedEnv config("SELLBOX_CONFIG_DIR", (dir / "config").c_str());
  auto run = [&](const std::string& plan) {
    // The temporary stream closes at the end of this statement, so the plan is on disk before the
    // step reads it.
    std::ofstream(dir / "decoration_plan.json") << plan;
    FlowState state;
    state.Params = Json{{"submit", true}};
    // Values is optional and has to be created before it is indexed.
    state.Values.emplace();
    (*state.Values)["obx_url"] = std::string("https://obx/a.zip");
    (*state.Values)["result_dir"] = dir.string();
    (*state.Values)["work_dir"] = dir.string();
    auto ran = stepSubmitMaterialAnalysis(ctx::Context::Background(), state);
    return std::make_pair(ran, std::move(state));
  };

  answer(R"({"data":{"unique_key":"K1"}})");
  auto [ok, state] = run(R"({"decorationPlan":" standard "})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(state.GetString("unique_request_id"), "K1");
  ASSERT_EQ(calls_.size(), 1u);
  // Comparing the dumped text pins the key order, the trimmed plan (" standard " becomes
  // "standard") and that extInfo is a JSON string, not a nested object.
  EXPECT_EQ(calls_[0].dump(),
            R"({"tool":"analyze_merge_optimize_material","args":{"obxUrl":"https://obx/a.zip","extInfo":"{\"decorationPlan\":\"standard\"}"}})");

  auto [blank, halted] = run(R"({"decorationPlan":"   "})");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(IsFlowHalted(blank.error()));
  // A halted step returns an error and still leaves its message for the caller in "_output".
  EXPECT_EQ(std::any_cast<Json>(halted.Values->at("_output")).at("message"),
            "decoration_plan.json 中未读到有效的 decorationPlan");
  // Still the one call from the first run: the halt came before anything was sent.
  EXPECT_EQ(calls_.size(), 1u);

  answer("gateway down", /*fails=*/true);
  auto [failed, _] = run(R"({"decorationPlan":"none"})");
  ASSERT_FALSE(failed);
  const errors::Structured* s = failed.error().Find();
  ASSERT_NE(s, nullptr);
  // A lost answer is the claimed writes' unknown outcome.
  EXPECT_EQ(s->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(s->Subreason, "material_submit_outcome_unknown");
  EXPECT_EQ(errors::ExitCode(failed.error()), 11);
  // The lost answer keeps the claims: nothing is sent again (here the
  // claim's owner still runs; a later process gets the outcome-unknown
  // error). The one named is the request's, found from any work folder.
  EXPECT_TRUE(fs::exists(dir / std::string(kMaterialSubmitClaim)));
  EXPECT_NE(s->Hint.find((dir / "config" / "write-claims").string()), std::string::npos) << s->Hint;
  auto [again, __] = run(R"({"decorationPlan":"none"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Find()->Reason, "remote_write_in_progress");
  // The K1 submission and the lost one make two; the repeat added none.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST(MaterialOutput, NeedsTheArchiveURL) {
  FlowState state;
  state.Values.emplace();
  auto missing = stepBuildProductMaterialOutput(ctx::Context::Background(), state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Find()->Reason, "flow_state_corrupted");
  (*state.Values)["obx_url"] = std::string("https://obx/a.zip");
  // The same state passes once the URL is there, so the earlier failure left nothing behind that
  // blocks the step.
  ASSERT_TRUE(stepBuildProductMaterialOutput(ctx::Context::Background(), state));
  // A missing work_dir is written as an empty string, while a missing task key leaves
  // uniqueRequestId out.
  EXPECT_EQ(std::any_cast<Json>(state.Values->at("_output")).dump(), R"({"obxUrl":"https://obx/a.zip","workDir":""})");
}

}  // namespace
}  // namespace sellbox::execpipeline
