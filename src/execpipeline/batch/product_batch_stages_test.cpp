// Tests of the batch stages over a parent work directory with a split manifest, against fake gateway tools: the
// fixture answers obx_upload_file, new_publish_product, submissions and result queries, and records each call.
// They pin that a route with an open submission intent is never resubmitted and how routes sort into done,
// pending and failed.
#include "execpipeline/batch/product_batch_stages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
using Reply = std::expected<std::string, errors::Error>;
namespace fs = std::filesystem;

// Swaps the process-wide transport, download, probe and sleep hooks for in-memory fakes. Each test
// fills queries_, served_, onSubmit_ or submitFails_ first, then runs a flow through runStage,
// collect or collectUnknown and checks the payload, the state file on disk and the recorded calls.
class BatchStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probeURLReachable() = [](const ctx::Context&, const std::string&) -> std::expected<bool, errors::Error> {
      return true;
    };
    // Returns at once, so a wait inside a stage costs the test no time.
    sleepWithContext() = [](const ctx::Context&, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
      return {};
    };
    checkProxyClient() = []() -> std::expected<void, errors::Error> { return {}; };
    // The read transport knows only the analysis query. An id without an entry in queries_ makes
    // at() throw, so a query for a route that should have been skipped cannot pass unnoticed.
    CallMCPProxy() = [this](const ctx::Context&, std::string_view tool, const Json& args) -> Reply {
      // Routes run in parallel, so both transports take mu_ before they touch calls_ and the
      // counters.
      std::lock_guard hold(mu_);
      calls_.push_back(std::string(tool));
      if (tool == "query_material_analysis_result") return queries_.at(args.at("uniqueRequestId").get<std::string>());
      return std::unexpected(errors::New("unexpected tool"));
    };
    // The write transport records a call before deciding its answer, so failed submissions count
    // too. Any tool other than the upload and the publish is taken as a submission.
    CallMCPProxyNoRetry() = testsupport::WriteTransport([this](const ctx::Context&, std::string_view tool, const Json&) -> Reply {
      std::lock_guard hold(mu_);
      calls_.push_back(std::string(tool));
      if (tool == "obx_upload_file") return R"({"success":true,"data":{"url":"https://obx/m.zip"}})";
      if (tool == "new_publish_product") {
        // The raw string ends in 88000 and the counter is appended: the first product is 880001,
        // the second 880002.
        return R"({"success":true,"data":{"productId":"88000)" + std::to_string(++published_) + "\"}}";
      }
      // Runs after the stage has sent the submission and before it sees the answer. mu_ is held
      // here and is not recursive, so a callback must not call count().
      if (onSubmit_) onSubmit_();
      if (submitFails_) return std::unexpected(*submitFails_);
      // Reached only by accepted submissions, so a failed one uses up no number: after one failure
      // the next key is still K1.
      return fmt_key(++submits_);
    });
    // Reads served_ without mu_, which holds as long as tests fill the map before a stage starts.
    downloadURLBytes() = [this](const ctx::Context&, const std::string& url) -> Reply { return served_.at(url); };
  }
  static std::string fmt_key(int n) { return R"({"success":true,"data":{"unique_key":"K)" + std::to_string(n) + "\"}}"; }

  // Replaces the whole file; the temporary stream closes at the end of the statement, so the text
  // is on disk before the next flow runs.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((work_ / rel).parent_path());
    std::ofstream(work_ / rel, std::ios::binary) << text;
  }
  // Entries say split/r1 while the tests put the files in work_/r1 and expect the name r1: the
  // last path component identifies the route.
  void manifest(const std::vector<std::string>& routes) {
    Json products = Json::array();
    for (const auto& r : routes) products.push_back(Json{{"dir", "split/" + r}});
    write("split_manifest.json", Json{{"products", products}}.dump());
  }
  // Writes the two result files that batchExtractValid looks for, so collect finds the route
  // already extracted.
  void extracted(const std::string& route) {
    write(fs::path(route) / "result" / "extracted_texts.json", R"([{"filename":"a.docx","content":"pump"}])");
    write(fs::path(route) / "result" / "image_list.json", R"(["https://cdn/a.jpg"])");
  }
  // Reads from disk at each call, so assertions see what a stage really saved.
  Json state() { return Json::parse(strutil::ReadTestFile(work_ / "publishflow_batch_state.json")); }
  int count(std::string_view tool) {
    std::lock_guard hold(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), tool));
  }

  // Entries in extra override the defaults. The flow must succeed, which includes a pending_fix
  // halt, since that is stored as ordinary output. On failure it returns null, and a later at() on
  // that throws and ends the test.
  Json runStage(const CommandFlow& flow, Json extra) {
    FlowState s;
    Json params = {{"work_dir", work_.string()}, {"dirs", ""}, {"batch_index", 1}, {"batch_size", 50}, {"force", ""}};
    params.update(extra);
    s.Params = params;
    auto result = flow.ExecuteWithStderr(ctx::Context(), s, [](std::string_view) {});
    EXPECT_TRUE(result) << result.error().Text();
    return result ? std::any_cast<Json>(result->Payload) : Json();
  }
  Json collect(Json extra = Json::object()) {
    extra.update(Json{{"submit", true}, {"decoration_plan", "standard"}});
    return runStage(newBatchCollectFlow(), extra);
  }
  // A collect that names a submission of unknown outcome: it fails with
  // exit 11, the batch payload in the error's details.
  Json collectUnknown(Json extra = Json::object()) {
    FlowState s;
    Json params = {{"work_dir", work_.string()}, {"dirs", ""}, {"batch_index", 1}, {"batch_size", 50}, {"force", ""},
                   {"submit", true}, {"decoration_plan", "standard"}};
    params.update(extra);
    s.Params = params;
    auto result = newBatchCollectFlow().ExecuteWithStderr(ctx::Context(), s, [](std::string_view) {});
    EXPECT_FALSE(result);
    // EXPECT does not leave the function and ASSERT is not usable in one that returns a value, so
    // these explicit returns keep the code from reading a missing error or missing details.
    if (result) return Json();
    const errors::Structured* why = result.error().Find();
    EXPECT_NE(why, nullptr);
    if (why == nullptr || !why->Details) return Json();
    EXPECT_EQ(why->Reason, "remote_write_outcome_unknown");
    EXPECT_EQ(errors::ExitCode(result.error()), 11);
    return *why->Details;
  }

  // Member initializers run before SetUp, so these guards hold the original hooks and put them
  // back after each test. A hook newly replaced in SetUp needs its own guard here, or the fake
  // would leak into later tests with a dangling this.
  testsupport::RestoreOnExit<ProxyCall> savedCall_{CallMCPProxy()};
  testsupport::RestoreOnExit<ProxyWrite> savedCallNoRetry_{CallMCPProxyNoRetry()};
  testsupport::RestoreOnExit<ProbeURLFunc> savedProbe_{probeURLReachable()};
  testsupport::RestoreOnExit<DownloadURLFunc> savedDownload_{downloadURLBytes()};
  testsupport::RestoreOnExit<SleepFunc> savedSleep_{sleepWithContext()};
  testsupport::RestoreOnExit<CheckProxyFunc> savedCheck_{checkProxyClient()};
  // Must stay above work_ and config_, whose initializers read its path.
  strutil::ScopedTempDir tmp_{"product_batch_stages"};
  fs::path work_ = tmp_.path();
  strutil::ScopedEnv config_{"SELLBOX_CONFIG_DIR", (tmp_.path() / "config").c_str()};  // the store of request claims
  std::mutex mu_;
  std::vector<std::string> calls_;
  // Answer by uniqueRequestId; served_ below maps a download URL to its body.
  std::map<std::string, std::string> queries_;
  std::map<std::string, std::string> served_;
  std::function<void()> onSubmit_;
  // While set, every submission fails with this error; its kind decides whether the stage sees a
  // lost answer or a refusal.
  std::optional<errors::Error> submitFails_;
  int submits_ = 0;
  int published_ = 0;
};

TEST_F(BatchStagesTest, CollectNeverResubmitsARouteWithAnOpenIntent) {
  manifest({"r1", "r2", "r3"});
  for (const char* r : {"r1", "r2", "r3"}) extracted(r);
  // r1 has no entry and is submitted, r2 has an intent without an id and is held back, r3 has an
  // id and is skipped. Hence succeeded is 2 (r1 and r3), with one upload and one submission.
  write("publishflow_batch_state.json",
        R"({"r2":{"obxUrl":"https://obx/old.zip","submitIntentAt":"2026-12-17T10:00:00Z"},"r3":{"uniqueRequestId":"K0"}})");
  Json out = collectUnknown();
  EXPECT_EQ(out.at("outcomeUnknown"), Json::parse(R"([{"name":"r2","submitIntentAt":"2026-12-17T10:00:00Z"}])"));
  EXPECT_EQ(out.at("succeeded"), 2);
  EXPECT_EQ(out.at("skippedValid"), Json::array({"r3"}));
  ASSERT_EQ(out.at("failed").size(), 1u);
  EXPECT_EQ(out.at("failed")[0].at("name"), "r2");
  const std::string hint = out.at("failed")[0].at("error");
  EXPECT_NE(hint.find("2026-12-17T10:00:00Z"), std::string::npos) << hint;
  EXPECT_NE(hint.find("--force r2"), std::string::npos) << hint;
  EXPECT_EQ(count("obx_upload_file"), 1);
  EXPECT_EQ(count("analyze_merge_optimize_material"), 1);
  // Whole-object equality also proves that the intent is gone once the id is saved. ordered_json
  // compares keys in order, so obxUrl must come before uniqueRequestId.
  EXPECT_EQ(state().at("r1"), (Json{{"obxUrl", "https://obx/m.zip"}, {"uniqueRequestId", "K1"}}));
  EXPECT_EQ(out.at("submitted"), Json::parse(R"([{"name":"r1","uniqueRequestId":"K1"},
                                                 {"name":"r3","uniqueRequestId":"K0"}])"));

  // Forced, the route is submitted again, its intent closed and its old
  // analysis result dropped so that fetch gets the new one.
  write("r2/product.json", R"({"old":true})");
  // r1 and r3 now have ids and are skipped, so r2 gets the second key, K2, and a new upload
  // replaces old.zip.
  out = collect(Json{{"force", "r2"}});
  EXPECT_FALSE(fs::exists(work_ / "r2" / "product.json"));
  EXPECT_EQ(out.at("failed"), Json::array());
  EXPECT_EQ(state().at("r2"), (Json{{"obxUrl", "https://obx/m.zip"}, {"uniqueRequestId", "K2"}}));
  EXPECT_EQ(count("analyze_merge_optimize_material"), 2);
}

TEST_F(BatchStagesTest, CollectWhoseIdCannotBeSavedIsNotSubmittedAgain) {
  manifest({"r1"});
  extracted("r1");
  const fs::path file = work_ / "publishflow_batch_state.json";
  std::string withIntent;
  // The state file is blocked between the submission and the id's checkpoint.
  onSubmit_ = [&] {
    // Copied before the file is removed: this is the state as it stood during the submission, with
    // the intent already written.
    withIntent = strutil::ReadTestFile(file);
    fs::remove(file);
    // A directory under the file's name makes the next save fail.
    fs::create_directory(file);
  };
  // The id is known here, so the run itself succeeds. The route is listed as failed and as
  // submitted, and its error text carries the id that the state file could not take.
  Json out = collect();
  ASSERT_EQ(out.at("failed").size(), 1u);
  const std::string text = out.at("failed")[0].at("error");
  EXPECT_NE(text.find("uniqueRequestId=K1"), std::string::npos) << text;
  EXPECT_EQ(out.at("submitted"), Json::parse(R"([{"name":"r1","uniqueRequestId":"K1"}])"));

  onSubmit_ = nullptr;
  // Removes the directory, which works only while it is empty, so that the saved state can take
  // its place as after an interrupted run.
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << withIntent;
  out = collectUnknown();
  EXPECT_EQ(out.at("outcomeUnknown").size(), 1u);
  ASSERT_EQ(out.at("failed").size(), 1u);
  EXPECT_NE(out.at("failed")[0].at("error").get<std::string>().find("未记录 uniqueRequestId"), std::string::npos);
  EXPECT_EQ(count("analyze_merge_optimize_material"), 1);
}

TEST_F(BatchStagesTest, ALostSubmitAnswerIsAnUnknownOutcomeARefusalOnlyFailsTheRoute) {
  manifest({"r1"});
  extracted("r1");
  // Lost: the task may exist, so the run ends with exit 11 and the intent
  // stays for the rerun, which does not submit again.
  submitFails_ = errors::New("connection reset by peer");
  Json out = collectUnknown();
  EXPECT_EQ(out.at("outcomeUnknown").size(), 1u);
  EXPECT_EQ(out.at("outcomeUnknown")[0].at("name"), "r1");
  EXPECT_TRUE(state().at("r1").contains("submitIntentAt"));
  // The request's claim in the store stays too: the same submission from
  // anywhere (the catalog command, another work folder) is not sent.
  const auto claims = [&] {
    std::vector<fs::path> found;
    // The iterator throws when the directory is missing, so the lost submission must already have
    // created the store.
    for (const auto& e : fs::directory_iterator(tmp_.path() / "config" / "write-claims")) {
      if (e.path().extension() == ".claim") found.push_back(e.path());
    }
    return found;
  };
  EXPECT_FALSE(claims().empty());
  // The service would accept now, yet the count stays at 1: the open intent alone holds the route
  // back.
  submitFails_.reset();
  out = collectUnknown();
  EXPECT_EQ(count("analyze_merge_optimize_material"), 1);

  // Refused by the service: no task, no intent, a plain route failure; the
  // next run submits. (The lost one checked: its state and claims go.)
  fs::remove(work_ / "publishflow_batch_state.json");
  // claims() returns a finished list, so no file is deleted while the directory is being iterated.
  for (const fs::path& claim : claims()) fs::remove(claim);
  submitFails_ = errors::NewValidation("bad plan", {errors::WithReason("invalid_parameter_value")});
  out = collect();
  ASSERT_EQ(out.at("failed").size(), 1u);
  EXPECT_FALSE(out.contains("outcomeUnknown"));
  EXPECT_FALSE(state().at("r1").contains("submitIntentAt"));
  submitFails_.reset();
  out = collect();
  EXPECT_EQ(out.at("failed"), Json::array());
  // One lost, one refused and one accepted submission.
  EXPECT_EQ(count("analyze_merge_optimize_material"), 3);
}

TEST_F(BatchStagesTest, FetchSortsRoutesIntoDonePendingAndFailed) {
  manifest({"p1", "p2", "p3", "p4", "p5", "p6"});
  write("publishflow_batch_state.json",
        R"({"p1":{"uniqueRequestId":"Q1"},"p2":{"uniqueRequestId":"Q2"},"p4":{"uniqueRequestId":"Q4"},)"
        R"("p5":{"uniqueRequestId":"Q5"},"p6":{"uniqueRequestId":"Q6"}})");
  const std::string pending = R"({"success":true,"data":{"model":null}})";
  // Q5 is left out on purpose: p5 already has a result and must not be queried. A null model means
  // still processing, a URL means ready.
  queries_ = {{"Q1", pending}, {"Q2", pending}, {"Q4", R"({"success":true,"data":{"model":"https://cdn/4.json"}})"},
              {"Q6", R"({"success":true,"data":{"model":"https://cdn/6.json"}})"}};
  served_ = {{"https://cdn/4.json", R"([{"basicInfo":{"productTitle":"A"}}])"},
             {"https://cdn/6.json", R"({"basicInfo":{"productTitle":"B"}})"}};
  write("p5/product.json", R"({"basicInfo":{"productTitle":"done before"}})");
  write("p6/product.json", "{}");  // empty: fetched again
  Json out = runStage(newBatchFetchFlow(), Json{{"scene", "merge"}});
  EXPECT_EQ(out.at("status"), "pending_dependency");
  EXPECT_EQ(out.at("pending"), Json::array({"p1", "p2"}));
  EXPECT_EQ(out.at("retry_after_ms"), 10000);
  EXPECT_EQ(out.at("ready"), false);
  EXPECT_EQ(out.at("next_step"),
            "仍有 2 路处理中: 等待 10 秒后以相同参数重跑本命令 (自动跳过已 done 的路), 初次解析最多 25 轮");
  // Routes skipped as already done come first, then those fetched in this run, so p5 precedes p4
  // and p6.
  EXPECT_EQ(out.at("done"), Json::parse(R"([{"name":"p5"},{"name":"p4"},{"name":"p6"}])"));
  ASSERT_EQ(out.at("failed").size(), 1u);
  EXPECT_EQ(out.at("failed")[0].at("error"),
            "批状态里无 uniqueRequestId, 先执行 material-collect --batch --submit (可用 --dirs p3 只补本路)");
  // The download is stored byte for byte, not parsed and written out again.
  EXPECT_EQ(strutil::ReadTestFile(work_ / "p6" / "product.json"), served_.at("https://cdn/6.json"));
  // p1, p2, p4 and p6, once each; p3 has no id to ask for and p5 is skipped.
  EXPECT_EQ(count("query_material_analysis_result"), 4);
}

TEST_F(BatchStagesTest, PublishSkipsKnownProductsAndEmptyResults) {
  manifest({"a", "b", "c"});
  const std::string item = R"({"basicInfo":{"productTitle":"Cup","images":["https://cdn/x.jpg"]},)"
                           R"("trade":{"sku":[{"skuAttributes":[{"n":"c","v":"red"}],"unitPrice":12.5}]}})";
  write("publishflow_batch_state.json", R"({"a":{"productId":"900","publishType":"product"}})");
  write("a/product.json", "[" + item + "]");
  write("b/product.json", "{}");
  write("c/product.json", "[" + item + "]");
  // Without publish_type the stage publishes drafts, while skipped route a keeps the type recorded
  // in the state.
  Json out = runStage(newBatchPublishFlow(), Json::object());
  EXPECT_EQ(out.at("publishType"), "draft");
  EXPECT_EQ(out.at("skippedValid"), Json::array({"a"}));
  EXPECT_EQ(out.at("failed"), Json::parse(R"([{"name":"b","error":"product.json 不存在或为空, 先完成 fetch-material-result --batch"}])"));
  EXPECT_EQ(out.at("published"), Json::parse(R"([{"name":"a","productId":"900","publishType":"product"},
                                                 {"name":"c","productId":"880001","publishType":"draft"}])"));
  EXPECT_EQ(count("new_publish_product"), 1);

  // Forced, the known product is published after all (its receipts ignored).
  out = runStage(newBatchPublishFlow(), Json{{"force", "a"}, {"dirs", "a"}});
  EXPECT_EQ(out.at("skippedValid"), Json::array());
  EXPECT_EQ(out.at("published")[0].at("productId"), "880002");

  // An invalid publish type halts before any route.
  out = runStage(newBatchPublishFlow(), Json{{"publish_type", "Product"}});
  EXPECT_EQ(out.at("message"), "publish_type 参数值非法: Product");
  EXPECT_EQ(count("new_publish_product"), 2);
}

TEST_F(BatchStagesTest, PrepareItemsReportsCloudFailuresWithoutRetrying) {
  manifest({"c"});
  const std::string product = R"({"basicInfo":{"productTitle":"Cup","images":["https://cdn/x.jpg"]},)"
                              R"("trade":{"sku":[{"skuAttributes":[{"n":"c","v":"red"}],"unitPrice":12.5}]}})";
  // Item 1 failed in the cloud and item 2 got product 5501. The failure is reported per item, with
  // a 1-based index kept as text, and does not put the route in failed.
  write("c/product.json", "[{\"product\":" + product + R"(,"publish_result":{"success":false,"message":"类目不符"}},)" +
                              "{\"product\":" + product +
                              R"(,"publish_result":{"success":true,"model":{"productId":"5501"}}}])");
  Json out = runStage(newBatchPublishFlow(), Json{{"prepare_items", true}});
  EXPECT_EQ(out.at("mode"), "prepare-items");
  EXPECT_EQ(out.at("preparedRoutes"), 1);
  EXPECT_EQ(out.at("failed"), Json::array());
  ASSERT_EQ(out.at("cloudFailedItems").size(), 1u);
  EXPECT_EQ(out.at("cloudFailedItems")[0].at("itemIndex"), "1");
  EXPECT_EQ(out.at("published"), Json::parse(R"([{"name":"c","productId":"5501","itemIndex":"2"}])"));
  EXPECT_TRUE(out.at("next_step").get<std::string>().ends_with(
      "; cloudFailedItems 是云端发品失败的 item, 只如实向用户说明失败原因, 禁止自动重发"));
  EXPECT_EQ(count("new_publish_product"), 0);
}

// An item passes only with a numeric product id, so "x" counts as failed: items 2 and 3 give 2/3,
// and only the first error text is quoted. Entries that are not objects are ignored, which leaves
// no result at all.
TEST_F(BatchStagesTest, PublishFailureDetail) {
  struct Case {
    Json output;
    std::string text;
  } cases[] = {
      {Json::parse(R"({"results":[{"index":1,"productId":"11"},{"index":2,"error":"类目缺失"},)"
                   R"({"index":3,"productId":"x","error":"标题过长"}]})"),
       "2/3 个商品发品失败 (item 序号: 2,3): 类目缺失"},
      {Json::parse(R"({"results":[{"index":1}]})"), "发品未返回 productId, 详见该路 completeness 错误明细"},
      {Json::parse(R"({"results":[{"index":1,"productId":"12"}]})"), ""},
      {Json::parse(R"({"results":["not an object"]})"), "发品未返回任何商品结果"},
  };
  for (const Case& c : cases) EXPECT_EQ(publishRouteFailureDetail(ir::JSONValue(c.output)), c.text) << c.output;
  EXPECT_EQ(publishRouteFailureDetail(ir::JSONValue()), "发品无输出");
}

TEST_F(BatchStagesTest, NumbersOfRoutePayloads) {
  // -2.5 tells truncation (-2) from rounding down (-3), and a plain JSON string "7" gives 0, not
  // 7.
  const Json values = Json::parse(R"([7, 7.9, -2.5, "7", true, null])");
  std::vector<std::int64_t> got;
  for (const Json& v : values) got.push_back(intFromAny(&v));
  EXPECT_EQ(got, (std::vector<std::int64_t>{7, 7, -2, 0, 0, 0}));
  EXPECT_EQ(intFromAny(nullptr), 0);
}

}  // namespace
}  // namespace sellbox::execpipeline
