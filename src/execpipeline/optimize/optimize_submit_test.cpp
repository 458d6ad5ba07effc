// Tests of the prepare flow: assembly of the selected items into the task's productDiagnosis, fail reasons, request
// keys and category ids of replies, and the steps fetch-context to submit-task run against fixed context and submit
// replies with the state root in a temp dir. They pin that a submitted task records its key, a failed one leaves
// no submit file, and the claim of a run that died mid-submission stops any resubmission.
#include "execpipeline/optimize/optimize_submit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using jsonstrict::testing::MustDecode;

// Product 1601796199222 and category 201 are fixed, so expected texts can hold them literally.
// Leaving out scopes passes nullopt, which filters nothing; an engaged list limits the items to
// the named scopes.
OptimizeAssembleResult assemble(std::string_view payload, std::optional<std::vector<std::string>> scopes = {}) {
  const Json p = MustDecode(payload);
  return optimizeValidateAndAssemble("1601796199222", "201", &p, scopes);
}

using Strings = std::vector<std::string>;

// Six items become four entries, in order of first appearance. Items 0, 2 and 3 share (image,
// removeWatermark): indexes [0,1] and [1,2] unite to "0","1","2", and reasons A, B, A collapse to
// "A；B". Item 3 names no indexes and adds nothing to the list. The sku_text pair {pid 1, vid 2}
// becomes the identifier "1:2". The doubled "attr" is accepted, and fields leave the text entry's
// itemIdentifier empty.
TEST(OptimizeAssemble, MergesItemsOfOneCombination) {
  auto r = assemble(R"({"finalScore": 3.5, "manualItems": null, "unsupportedItems": [{"key": "price"}], "items": [
      {"itemType": "image", "optimizeCommand": "removeWatermark", "imageIndexes": [0, 1], "reason": "A"},
      {"itemType": "sku_text", "optimizeCommand": "optimizeSkuValueText", "pairs": [{"pid": 1, "vid": 2}]},
      {"itemType": "image", "optimizeCommand": "removeWatermark", "imageIndexes": [1, 2], "reason": "B"},
      {"itemType": "image", "optimizeCommand": "removeWatermark", "reason": "A"},
      {"itemType": "image", "optimizeCommand": "whiteBackground", "itemIdentifier": ["x"]},
      {"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "reason": "t", "fields": ["attr", "attr"]}]})");
  ASSERT_TRUE(r.Valid) << (r.Errors.empty() ? "" : r.Errors[0]);
  // ItemCount counts the entries after merging, not the six items of the payload.
  EXPECT_EQ(r.ItemCount, 4);
  // Both warnings concern item 4, and neither makes the result invalid. Its directly given
  // itemIdentifier ["x"] is dropped, so its entry goes out with an empty list. The sku_text item
  // also lacks a reason, but it gets "" and raises no warning.
  EXPECT_EQ(r.Warnings, (Strings{"items[4] 缺少 reason，已置空",
                                 "items[4] 不应直接传 itemIdentifier，请改用 imageIndexes/pairs，已忽略"}));
  // The comparison is on encoded text, so key order and number form count. productDiagnosis is
  // itself JSON carried as a string, hence the escaped quotes, and both ids are written as bare
  // numbers although the DTO holds them as digit strings.
  EXPECT_EQ(jsonstrict::Encode(*r.SubmitRequest),
            R"({"productId":1601796199222,"productDiagnosis":"{\"productId\":1601796199222,\"optimizeCategory\":)"
            R"(\"optimizeQuality\",\"categoryId\":201,\"diagnosisItems\":[{\"itemType\":\"image\",\"optimizeCommand\":)"
            R"(\"removeWatermark\",\"reason\":\"A；B\",\"itemIdentifier\":[\"0\",\"1\",\"2\"]},{\"itemType\":)"
            R"(\"sku_text\",\"optimizeCommand\":\"optimizeSkuValueText\",\"reason\":\"\",\"itemIdentifier\":)"
            R"([\"1:2\"]},{\"itemType\":\"image\",\"optimizeCommand\":\"whiteBackground\",\"itemIdentifier\":[]},)"
            R"({\"itemType\":\"text\",\"optimizeCommand\":\"optimizeTitleAndAttr\",\"reason\":\"t\",)"
            R"(\"itemIdentifier\":[]}]}"})");
  // A null manualItems comes out as an empty list, so a reader of the result can iterate it
  // without a null check.
  EXPECT_EQ(*r.ManualItems, Json::array());
  EXPECT_EQ(*r.UnsupportedItems, MustDecode(R"([{"key": "price"}])"));
  EXPECT_EQ(jsonstrict::NumberText(*r.FinalScore), "3.5");
}

// One bad item does not stop the pass: every item of the second payload is faulty and all eight
// faults are reported, followed by the one for finalScore. The detail item gets its own message,
// which points to a separate workflow, instead of the one for an illegal combination.
TEST(OptimizeAssemble, RefusalsAreCollected) {
  struct Case {
    const char* payload;
    Strings errors;
  };
  // The sku_image fault carries no item index and comes after the indexed ones. finalScore "4.8"
  // is refused because it is a string; it is not converted to a number.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"items": {}})", {"中间格式缺少 items 数组"}},
           {R"({"finalScore": "4.8", "items": [
                 3,
                 {"itemType": "detail", "optimizeCommand": "aiDetailUpgrade"},
                 {"itemType": "image", "optimizeCommand": "optimizeSkuValueText"},
                 {"itemType": "image", "optimizeCommand": "imageResize", "reason": 5},
                 {"itemType": "image", "optimizeCommand": "imageResize", "fields": ["title"]},
                 {"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "fields": []},
                 {"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "fields": ["body"]},
                 {"itemType": "sku_image", "optimizeCommand": "imageResize"}]})",
            {"items[0] 必须是对象",
             "items[1] 是 AI 商详升级项，走商详优化独立流程：不得写入 items、不提交统一诊断优化接口，应加载 "
             "desc-workflow.md 执行商详升级流程",
             "items[2] 的 (itemType, optimizeCommand) 组合不合法: \"image\" / \"optimizeSkuValueText\"",
             "items[3] 的 reason 必须是字符串", "items[4] 的 fields 仅适用于 text/optimizeTitleAndAttr",
             "items[5] 的 fields 必须是 title/attr 的非空子集，收到: []",
             "items[6] 的 fields 必须是 title/attr 的非空子集，收到: [body]",
             "sku_image 类 item 必须提供非空 pairs（pid/vid 明细），禁止凭空构造", "finalScore 必须是数值，收到: 4.8"}},
       }) {
    auto r = assemble(c.payload);
    EXPECT_FALSE(r.Valid);
    // Whole vectors are compared, so the order of the messages is pinned as well as their text.
    EXPECT_EQ(r.Errors, c.errors);
  }
  // A null payload gives the same single error as a payload whose items is not an array.
  EXPECT_EQ(optimizeValidateAndAssemble("1", "2", nullptr, std::nullopt).Errors, Strings{"中间格式缺少 items 数组"});
}

// The scopes are checked first, then the items, and the filter comes last. The middle item has an
// illegal combination on purpose, to show which of these stages is reached.
TEST(OptimizeAssemble, ScopesFilterOrRefuse) {
  constexpr std::string_view items = R"({"items": [
      {"itemType": "image", "optimizeCommand": "imageResize", "reason": "r"},
      {"itemType": "bogus", "optimizeCommand": "x"},
      {"itemType": "text", "optimizeCommand": "optimizeSellingpoint", "reason": "s"}]})";
  // "title" is known, so just body and price are named. The bogus item adds no error here, because
  // unknown scopes end the assembly before item faults are reported.
  auto unknown = assemble(items, Strings{"title", "body", "price"});
  EXPECT_EQ(unknown.Errors, (Strings{"--allow 含未知范围: body, price，可选: attribute, mainImage, sellingPoint, "
                                     "skuImage, skuText, title"}));
  auto filtered = assemble(items, Strings{"sellingPoint"});
  EXPECT_FALSE(filtered.Valid);  // the bogus combination is refused before the filter
  // An item outside the allowed scopes is moved to OutOfScope and the result stays valid. Valid
  // therefore does not mean there is something to submit; a caller must look at ItemCount too. The
  // item's missing reason gives no warning, since it will not be sent.
  auto onlyOut = assemble(R"({"items": [{"itemType": "image", "optimizeCommand": "imageResize"}]})", Strings{"title"});
  EXPECT_TRUE(onlyOut.Valid);
  EXPECT_EQ(onlyOut.ItemCount, 0);
  ASSERT_EQ(onlyOut.OutOfScope.size(), 1u);
  EXPECT_TRUE(onlyOut.Warnings.empty());
  EXPECT_FALSE(onlyOut.FinalScore.has_value());
}

// The flag is read loosely for text but not for digits: "True " is trimmed and matched in any
// case, the number 1 is true, yet the string "1" counts as false. A success that is present but
// null is a failure too.
TEST(OptimizeFailReason, ReadsSuccessFlagsErrorDTOAndCodes) {
  struct Case {
    const char* reply;
    const char* reason;
  };
  // With no flag, a failure can still come from a non-empty errorDTO, an errorMsg or an errorCode;
  // the codes 0, "OK" and "success" are not failures. A plain message counts only once something
  // else marks the reply as failed. A data field holding JSON as a string is decoded and checked
  // like an object.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"success": "True "})", ""},
           {R"({"success": 1, "data": {"ok": 1}})", ""},
           {R"({"success": "1"})", "服务端返回 success=false，未给出失败原因"},
           {R"({"success": null, "msg": " bad "})", "bad"},
           {R"({"success": false, "errorCode": "E1"})", "服务端返回 success=false，未给出失败原因 (errorCode=E1)"},
           {R"({"success": true, "data": "{\"success\": false, \"message\": \"inner\", \"errorCode\": 7}"})",
            "inner (errorCode=7)"},
           {R"({"errorDTO": {}})", ""},
           {R"({"errorDTO": {"code": 1}})", "返回携带非空 errorDTO，服务端判定失败"},
           {R"({"errorMsg": "top only"})", "top only"},
           {R"({"errorCode": 0, "model": {"errorCode": "OK"}, "data": {"errorCode": "success"}})", ""},
           {R"({"message": "not read without a failure flag", "model": {"errorCode": "X9"}})",
            "返回携带 errorCode，服务端判定失败 (errorCode=X9)"},
           {R"(["not an object"])", ""},
       }) {
    EXPECT_EQ(optimizeSubmitFailReason(MustDecode(c.reply)), c.reason) << c.reply;
  }
}

// The search goes on past a blank or missing key: " " at the top leads to data, which is decoded
// from its string and gives "k1" after trimming. A key inside errorDTO is not looked at.
TEST(OptimizeRequestKey, SearchesReplyDataAndModel) {
  struct Case {
    const char* reply;
    const char* key;
  };
  // 12345678901234567890 is above the signed 64-bit maximum and has more digits than a double can
  // hold, so the key must be kept as its exact digits.
  for (const Case& c :
       std::initializer_list<Case>{{R"({"requestKey": 12345678901234567890})", "12345678901234567890"},
                                   {R"({"requestKey": " ", "data": "{\"requestKey\": \" k1 \"}"})", "k1"},
                                   {R"({"data": null, "model": {"requestKey": "m"}})", "m"},
                                   {R"({"errorDTO": {"requestKey": "e"}})", ""},
                                   {R"("k")", ""}}) {
    EXPECT_EQ(optimizeExtractRequestKey(MustDecode(c.reply)), c.key) << c.reply;
  }
}

// Neither the string "123" nor the number 0 is accepted as a category id, so the first case finds
// none. The digest describes data alone: a category found under model still gives "data 为空". It
// lists the key names sorted, so b, a in the reply is shown as a, b.
TEST(OptimizeCategoryID, SearchAndDigest) {
  struct Case {
    const char* context;
    const char* id;  // "" when none
    const char* digest;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"categoryId": "123", "data": {"categoryId": 0, "b": 1, "a": 2}})", "",
            "（data 顶层 key: a, b, categoryId）"},
           {R"({"data": "{\"basicInfo\": {\"categoryId\": 98765432101}}"})", "98765432101",
            "（data 顶层 key: basicInfo）"},
           {R"({"model": {"basicInfo": {"categoryId": 7}}})", "7", "（data 为空）"},
           {R"({"data": "upstream busy"})", "", "（data 为纯文本字符串: \"upstream busy\"）"},
           {R"({"data": [1]})", "", "（data 类型: array）"},
           {R"([1])", "", "（payload 不是对象: array）"},
       }) {
    const Json context = MustDecode(c.context);
    auto id = optimizeExtractCategoryID(context);
    // An error becomes "" here, so one comparison covers both the found and the not found cases.
    EXPECT_EQ(id.value_or(""), c.id) << c.context;
    if (!id) {
      EXPECT_EQ(id.error().Text(), "编辑上下文中未找到有效 categoryId（顶层、data/model、basicInfo 均未找到）");
    }
    EXPECT_EQ(optimizeContextDataDigest(context), c.digest) << c.context;
  }
  // Ninety characters are one step past the limit: the digest keeps 80 and adds "...", which
  // bounds the length of the messages that embed it.
  const std::string longText(90, 'x');
  EXPECT_EQ(optimizeContextDataDigest(Json{{"data", longText}}),
            "（data 为纯文本字符串: \"" + std::string(80, 'x') + "...\"）");
}

// Runs the real steps with both proxy hooks replaced and the state and configuration folders in
// temp dirs. A test changes contextReply_ or submitReply_ to steer a run and reads calls_ to see
// what was sent, in order.
class OptimizePrepareSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are process-wide and these lambdas capture this, so they must not outlive the
    // fixture. Member initialisers run before SetUp, so savedCall_ and savedOnce_ are built while
    // the previous hooks are still in place.
    CallMCPProxy() = [this](const ctx::Context&, std::string_view tool,
                          const Json& args) -> std::expected<std::string, errors::Error> {
      calls_.push_back(jsonstrict::Encode(Json{{"tool", std::string(tool)}, {"args", args}}));
      return contextReply_;
    };
    // The submission uses the hook without retries, because sending it twice could create two
    // tasks. The context query only reads and goes through the other hook.
    CallMCPProxyNoRetry() = testsupport::WriteTransport([this](const ctx::Context&, std::string_view tool,
                                 const Json& args) -> std::expected<std::string, errors::Error> {
      calls_.push_back(jsonstrict::Encode(Json{{"tool", std::string(tool)}, {"args", args}}));
      return submitReply_;
    });
  }

  // Runs fetch-context to submit-task on the given items payload; the
  // error of the first step that did not succeed, halts included.
  std::expected<void, errors::Error> runSteps(FlowState& state, std::string_view payload) {
    // Supplies the product id and items payload that the earlier steps of the flow would have left
    // in the state, so a run can begin at fetch-context.
    state.Params = Json{{"productId", "5"}};
    state.Set("product_id", std::string("5"));
    state.Set(kOptimizeItemsPayloadKey, MustDecode(payload));
    // The order matters: assembly needs the category id from the context, the params file needs
    // the assembled request, and the submission comes last.
    for (auto* step : {&stepOptimizeFetchContext, &stepOptimizeValidateAssemble, &stepOptimizeWriteParams,
                       &stepOptimizeSubmitTask}) {
      // A halt comes back as an error as well, so it ends the loop like a failure does. Callers
      // tell the two apart with IsFlowHalted.
      if (auto r = (*step)(ctx::Context(), state); !r) return r;
    }
    return {};
  }
  bool has(std::string_view name) const { return fs::exists(dir_.path() / "5" / name); }
  // The request claims standing in the configuration folder's store.
  std::vector<fs::path> requestClaims() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and the folder may not exist before the first
    // claim, so that case returns an empty list.
    if (!fs::exists(config_.path() / "write-claims")) return out;
    for (const auto& entry : fs::directory_iterator(config_.path() / "write-claims")) {
      if (entry.path().extension() == ".claim") out.push_back(entry.path());
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The folders come first because
  // configDir_ and root_ use their paths, and so the environment variable is put back before its
  // folder is removed.
  strutil::ScopedTempDir dir_{"optimize-submit"};
  strutil::ScopedTempDir config_{"optimize-submit-config"};
  strutil::ScopedEnv configDir_{"SELLBOX_CONFIG_DIR", config_.str().c_str()};
  testsupport::OptimizeRootAt root_{dir_.path()};
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
  testsupport::RestoreOnExit<ProxyWrite> savedOnce_{CallMCPProxyNoRetry()};
  std::vector<std::string> calls_;
  std::expected<std::string, errors::Error> contextReply_ =
      R"({"success": true, "data": {"basicInfo": {"categoryId": 31}}})";
  std::expected<std::string, errors::Error> submitReply_ = R"({"success": true, "data": {"requestKey": "RK-1"}})";
};

// finalScore is written as 2.0, not 2, so that a test can see whether the number's text survives
// to the output.
constexpr std::string_view kSkuPayload = R"({"finalScore": 2.0, "items": [
    {"itemType": "sku_text", "optimizeCommand": "optimizeSkuValueText", "reason": "r", "pairs": [{"pid": 1, "vid": 2}]}],
    "unsupportedItems": [], "manualItems": []})";

TEST_F(OptimizePrepareSteps, SubmittedTaskRecordsItsKeyAndClearsLaterFiles) {
  // These stand for the results of an earlier task. A new submission has to remove them, or they
  // could be taken for results of the new task.
  ASSERT_TRUE(optimizeWriteJSON("5", "result.json", Json::object()));
  ASSERT_TRUE(optimizeWriteJSON("5", "apply-result.json", Json::object()));
  FlowState state;
  ASSERT_TRUE(runSteps(state, kSkuPayload).has_value());
  ASSERT_EQ(calls_.size(), 2u);
  // The product id is held as the string "5" in the state but sent as the number 5.
  EXPECT_EQ(calls_[0], R"({"tool":"product_query_information","args":{"productId":5,"queryType":"draftFirst",)"
                       R"("componentList":["productTitle","productSellingPoint","attr","images","sku"]}})");
  EXPECT_TRUE(calls_[1].starts_with(R"({"tool":"submit_product_diagnosis_optimize_task","args":{"productId":5,)"));
  for (const char* name : {"context-params.json", "context.json", "items.json", "submit-params.json",
                           "submit-response.json", "submit.json"}) {
    EXPECT_TRUE(has(name)) << name;
  }
  EXPECT_FALSE(has("result.json"));
  EXPECT_FALSE(has("apply-result.json"));
  auto submit = optimizeReadJSON("5", "submit.json");
  ASSERT_TRUE(submit.has_value());
  EXPECT_EQ((*submit)["requestKey"], "RK-1");
  EXPECT_TRUE((*submit)["submittedAt"].get<std::string>().ends_with("Z"));
  const Json& out = *optimizeFlowJSON(state, kOutputKey);
  EXPECT_EQ(out["status"], "submitted");
  EXPECT_EQ(out["requestKey"], "RK-1");
  EXPECT_EQ(out["itemCount"], 1);
  // Comparing the number's text catches a rewrite of 2.0 as 2, which a comparison of values would
  // let through.
  EXPECT_EQ(jsonstrict::NumberText(out["finalScore"]), "2.0");
  EXPECT_EQ(out["paramsFile"], (dir_.path() / "5" / "submit-params.json").string());
}

// Covers a transport error, an unreadable body, a refusal by the service and an acceptance with a
// blank key. Just the refusal is a settled outcome: it halts the flow with a status. The other
// three leave open whether a task exists, so they are step errors and keep their claims.
TEST_F(OptimizePrepareSteps, SubmitFailuresLeaveNoSubmitFile) {
  struct Case {
    std::expected<std::string, errors::Error> reply;
    const char* status;  // "" for a step error
    const char* failReason;
  };
  const std::vector<Case> cases{
      {std::unexpected(errors::New("connection reset")), "", ""},
      {"<html>", "", ""},
      {R"({"success": false, "errorMsg": "余额不足"})", "submit_failed", "余额不足"},
      // Accepted with no task named: a task may exist, as for a lost answer.
      {R"({"success": true, "data": {"requestKey": " "}})", "", ""},
  };
  for (const Case& c : cases) {
    // An old submit file is planted before each run, so its absence afterwards shows that the step
    // removed it and did not merely skip writing one.
    ASSERT_TRUE(optimizeWriteJSON("5", "submit.json", Json{{"requestKey", "old"}}));
    submitReply_ = c.reply;
    FlowState state;
    auto r = runSteps(state, R"({"items": [{"itemType": "image", "optimizeCommand": "imageResize", "reason": "x"}]})");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(has("submit.json")) << c.status;
    // A lost or unreadable answer leaves the task's claim standing; the
    // service's own answer settles it.
    const bool lost = std::string_view(c.status).empty();
    EXPECT_EQ(has("submit.claim"), lost) << c.status;
    // The request's claim in the store stands with it, and goes with it.
    ASSERT_EQ(requestClaims().size(), lost ? 1u : 0u) << c.status << r.error().Text();
    // All cases share product 5's folder. A claim left by one case would stop the next before its
    // reply is ever used.
    fs::remove(dir_.path() / "5" / "submit.claim");  // checked by hand
    for (const fs::path& request : requestClaims()) fs::remove(request);
    // The same submission moments later would be answered by the kept answer.
    fs::remove(dir_.path() / "5" / "submit.answer.json");
    if (lost) {
      EXPECT_FALSE(IsFlowHalted(r.error()));
      continue;
    }
    EXPECT_TRUE(IsFlowHalted(r.error()));
    const Json& out = *optimizeFlowJSON(state, kOutputKey);
    EXPECT_EQ(out["status"], c.status);
    EXPECT_EQ(out["failReason"], c.failReason);
    // The response file is named just for reasons that begin with "提交返回". The refusal's reason is
    // the service's own text, so the field must be absent.
    EXPECT_EQ(out.contains("submitResponseFile"), std::string_view(c.failReason).starts_with("提交返回"));
    // This payload has no finalScore, and the output leaves the key out instead of writing null.
    EXPECT_FALSE(out.contains("finalScore"));
  }
  // The claimed writes' one answer for a lost one, and for an accepted
  // submission that names no task.
  for (const char* why : {"lost", "keyless"}) {
    // The first round leaves both claims standing, so they are cleared before the second round can
    // submit.
    fs::remove(dir_.path() / "5" / "submit.claim");
    for (const auto& stale : requestClaims()) fs::remove(stale);
    if (std::string_view(why) == "lost") {
      submitReply_ = std::unexpected(errors::New("connection reset"));
    } else {
      // Here the key is missing altogether, where the table above had a blank one; both must count
      // as an unknown outcome.
      submitReply_ = R"({"success": true, "data": {}})";
    }
    FlowState state;
    auto r = runSteps(state, R"({"items": [{"itemType": "image", "optimizeCommand": "imageResize", "reason": "x"}]})");
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_EQ(r.error().Find()->Reason, "remote_write_outcome_unknown") << why;
    EXPECT_EQ(r.error().Find()->Subreason, "optimize_submit_outcome_unknown") << why;
    EXPECT_EQ(errors::ExitCode(r.error()), 11) << why;
    EXPECT_NE(r.error().Find()->Hint.find("submit.claim"), std::string::npos) << why;
    // The step names the request's claim too: both go before a new task.
    ASSERT_EQ(requestClaims().size(), 1u) << why;
    EXPECT_NE(r.error().Find()->Hint.find(requestClaims()[0].string()), std::string::npos) << r.error().Find()->Hint;
  }
  // The reply is kept on disk even though no submit file is written, so someone checking by hand
  // can see what the service answered.
  EXPECT_TRUE(has("submit-response.json"));
  EXPECT_NE(optimizeReadJSON("5", "submit-response.json")->dump(), "null");
}

// A claim left by a run that died during its submission: the rerun names
// it and submits nothing, until it is removed.
TEST_F(OptimizePrepareSteps, AClaimOfAGoneRunStopsTheResubmission) {
  // Makes a process id that belongs to no running process: the child exits at once and waitpid
  // reaps it. _exit skips the exit handlers and stream buffers copied from the test process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name ends in
  // a null even if it is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  fs::create_directories(dir_.path() / "5");
  const fs::path claim = dir_.path() / "5" / "submit.claim";
  // The claim names this host and the dead process. The temporary stream closes at the end of the
  // statement, so the file is complete before the steps read it.
  std::ofstream(claim) << R"({"schema":"sellbox.remote_write_claim.v1","target":"t","digest":")"
                       << std::string(64, 'a') << R"(","host":")" << host << R"(","pid":)" << gone << "}";
  FlowState state;
  auto r = runSteps(state, kSkuPayload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Find()->Reason, "remote_write_outcome_unknown");
  EXPECT_EQ(errors::ExitCode(r.error()), 11);
  EXPECT_NE(r.error().Text().find(claim.string()), std::string::npos);
  EXPECT_EQ(calls_.size(), 1u);  // the context query only
  fs::remove(claim);
  FlowState again;
  ASSERT_TRUE(runSteps(again, kSkuPayload).has_value());
  // One call from the stopped run plus two from this one, the context query and the submission.
  // The context is queried again because the new state starts empty.
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_FALSE(fs::exists(claim));
}

// The first three cases stop in fetch-context and the last two in the assembly. A reply without a
// success field is not a failure, so {"data": {"categoryId": 3}} gets past the context step. The
// category id "12" does not, being a string.
TEST_F(OptimizePrepareSteps, ContextHaltsAndEmptyAssembly) {
  struct Case {
    const char* context;
    const char* payload;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"success": false, "errorMsg": "无权限"})", R"({"items": []})",
            "查询商品编辑上下文失败（product_query_information）: 无权限"},
           {R"({"success": true, "data": "系统繁忙"})", R"({"items": []})",
            "查询商品编辑上下文失败，服务端返回异常消息: 系统繁忙"},
           {R"({"success": true, "data": {"z": 1, "categoryId": "12"}})", R"({"items": []})",
            "编辑上下文中未找到有效 categoryId（顶层、data/model、basicInfo 均未找到）（data 顶层 key: categoryId, "
            "z）"},
           {R"({"data": {"categoryId": 3}})", R"({"items": []})",
            "选定集合内没有可提交的优化项（可能全部超出 --allow 授权范围）"},
           {R"({"data": {"categoryId": 3}})", R"({"items": [1]})", "items 校验失败，未装配提交入参"},
       }) {
    contextReply_ = std::string(c.context);
    FlowState state;
    auto r = runSteps(state, c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsFlowHalted(r.error()));
    const Json& out = *optimizeFlowJSON(state, kOutputKey);
    EXPECT_EQ(out["message"], c.message);
    // A halted run writes no items file, so the cases can share one folder without disturbing this
    // check.
    EXPECT_FALSE(has("items.json"));
  }
  // A transport error, unlike a bad reply, is a step error with its own reason. The query's
  // parameters are still on disk afterwards.
  contextReply_ = std::unexpected(errors::New("timeout"));
  FlowState state;
  auto r = runSteps(state, kSkuPayload);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Find()->Reason, "optimize_context_query_failed");
  EXPECT_TRUE(has("context-params.json"));
}

}  // namespace
}  // namespace sellbox::execpipeline
