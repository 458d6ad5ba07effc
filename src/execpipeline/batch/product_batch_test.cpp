/*
 * Drives a product batch from its inputs to its payload, in a temporary directory and with fake
 * routes. Route names come from a manifest, are narrowed by batch index or by an explicit list,
 * are run by runBatchRoutes, and end up as failure texts and counts in a payload; a state file
 * carries per-route progress between runs. Many messages are compared in full, so rewording one
 * means editing it here too.
 */
#include "execpipeline/batch/product_batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>

#include "execpipeline/shared/step_conventions.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class BatchTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& text) { std::ofstream(work_ / rel, std::ios::binary) << text; }
  std::string err(const auto& result) { return result ? std::string("<ok>") : result.error().Text(); }

  strutil::ScopedTempDir tmp_{"product_batch"};
  fs::path work_ = tmp_.path();
  // The sleep function is process-wide, and one test replaces it with a lambda that holds
  // references to its locals; left in place, it would dangle in the next test.
  testsupport::RestoreOnExit<SleepFunc> savedSleep_{sleepWithContext()};
};

std::vector<std::string> routesOf(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("r" + std::to_string(i));
  return out;
}

TEST_F(BatchTest, RouteNamesAreLastPathElementsAndMustStayDistinct) {
  // Outer blanks go first and empty entries are dropped; a backslash separates like a slash, and a
  // trailing slash is ignored, so c/d/ gives d.
  auto ok = NormalizeProductBatchRoutes({" a/split_product_001 ", "", "b\\split_product_002", "c/d/", "  "});
  ASSERT_TRUE(ok) << err(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"split_product_001", "split_product_002", "d"}));

  // Both paths shorten to one name, which could not tell the routes apart, so the error quotes the
  // two full paths.
  auto clash = NormalizeProductBatchRoutes({"a/split_product_001", "b/split_product_001"});
  EXPECT_EQ(err(clash),
            "split_manifest.json 的 products[] 中 \"a/split_product_001\" 与 \"b/split_product_001\" 的目录名折叠为同一个 "
            "\"split_product_001\", 无法区分路; 请修正 manifest 后重跑");
  EXPECT_EQ(err(NormalizeProductBatchRoutes({" ", ""})), "split_manifest.json 的 products[] 为空");

  // The manifest reader takes products[].dir only.
  write("split_manifest.json", R"({"products":[{"dir":"x/p1","row":1},{"dir":"x/p2"}],"other":3})");
  auto loaded = loadBatchDirs(work_.string());
  ASSERT_TRUE(loaded) << err(loaded);
  EXPECT_EQ(*loaded, (std::vector<std::string>{"p1", "p2"}));
}

TEST_F(BatchTest, SelectionByIndexOrByList) {
  const auto routes = routesOf(120);
  // 120 routes in batches of 50 make 3 batches; batch 3 starts after (3 - 1) * 50 = 100 routes and
  // holds the 20 left over, r101 to r120.
  auto third = SelectProductBatchRoutes(routes, {}, 3, 50);
  ASSERT_TRUE(third) << err(third);
  EXPECT_EQ(third->BatchTotal, 3);
  ASSERT_EQ(third->Routes.size(), 20u);
  EXPECT_EQ(third->Routes.front(), "r101");
  EXPECT_EQ(third->Routes.back(), "r120");

  struct Case {
    std::vector<std::string> dirs;
    std::int64_t index, size;
    std::string error;
  } failing[] = {
      {{}, 4, 50, "--batch-index 4 超界 (共 3 批, 每批 50 路)"},
      {{}, 0, 50, "--batch-index 0 超界 (共 3 批, 每批 50 路)"},
      {{}, 1, 0, "--batch-size 必须 ≥1"},
      {{"r1"}, 4, 50, "--batch-index 4 超界 (共 3 批, 每批 50 路)"},
      {{"r1", "r9", "r1"}, 1, 50,
       "--dirs 中的 \"r1\" 重复出现; 每路只能出现一次 (重复会导致该路被执行两次并产生重复的云端写操作)"},
      {{"r2", "zz", "r2"}, 1, 50, "--dirs 中的 \"zz\" 不在 split_manifest.json 的 products[] 里 (目录名以 manifest 为唯一权威来源)"},
  };
  // Batch numbers start at 1, so 0 is out of range like 4, and the range is checked even when a
  // list is given. In the last case zz is reported and not the repeated r2: the unknown name comes
  // before the repeat in the list.
  for (const Case& c : failing) EXPECT_EQ(err(SelectProductBatchRoutes(routes, c.dirs, c.index, c.size)), c.error);

  // A list keeps its own order and still reports the manifest's batch count.
  auto listed = SelectProductBatchRoutes(routes, {"r7", "r3"}, 2, 50);
  ASSERT_TRUE(listed) << err(listed);
  // Batch 2 would cover r51 to r100, yet r7 and r3 are accepted: with a list, the index is
  // range-checked but does not filter.
  EXPECT_EQ(listed->Routes, (std::vector<std::string>{"r7", "r3"}));
  EXPECT_EQ(listed->BatchTotal, 3);
}

TEST_F(BatchTest, RouteListTexts) {
  auto commas = parseBatchList("  a , b,, c ");
  ASSERT_TRUE(commas) << err(commas);
  EXPECT_EQ(*commas, (std::vector<std::string>{"a", "b", "c"}));
  // Blank text is a success with no entries, which selection then reads as choosing by index.
  EXPECT_TRUE(parseBatchList("   ")->empty());

  // A list file's entries are taken as they are, so " b" then names no route.
  write("list.json", R"(["a", " b"])");
  auto file = parseBatchList("@" + (work_ / "list.json").string());
  ASSERT_TRUE(file) << err(file);
  EXPECT_EQ(*file, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(err(SelectProductBatchRoutes({"a", "b"}, *file, 1, 50)),
            "--dirs 中的 \" b\" 不在 split_manifest.json 的 products[] 里 (目录名以 manifest 为唯一权威来源)");

  const std::string hint = "; 列表文件必须是 JSON 字符串数组, 例如 [\"split_product_001\",\"split_product_002\"]";
  write("obj.json", R"({"dirs":["a"]})");
  const std::string objErr = err(parseBatchList("@" + (work_ / "obj.json").string()));
  EXPECT_TRUE(objErr.ends_with(hint)) << objErr;
  const std::string missing = err(parseBatchList("@" + (work_ / "none.json").string()));
  EXPECT_TRUE(missing.ends_with(hint) && missing.find("none.json") != std::string::npos) << missing;
}

TEST_F(BatchTest, StateFileRoundTripAndDamage) {
  auto empty = loadBatchState(work_.string());
  ASSERT_TRUE(empty) << err(empty);
  EXPECT_TRUE(empty->empty());

  // An unknown key is read past and gone after the next checkpoint.
  write("publishflow_batch_state.json", R"({"r2":{"uniqueRequestId":"K2","note":"x"},"r1":{"obxUrl":"u1"}})");
  {
    auto store = newBatchStateStore(work_.string());
    ASSERT_TRUE(store) << err(store);
    EXPECT_EQ((*store)->Get("r2")->UniqueRequestID, "K2");
    EXPECT_FALSE((*store)->Get("r3"));
    // The callback edits the entry loaded from the file, so r1 keeps its obxUrl u1 and gains K1.
    auto saved = (*store)->Checkpoint("r1", [](BatchRouteState& e) { e.UniqueRequestID = "K1"; });
    ASSERT_TRUE(saved) << err(saved);
  }
  const fs::path file = work_ / "publishflow_batch_state.json";
  // The whole file is compared byte for byte: two-space indent, r1 before r2 although the input
  // had r2 first, unset fields left out, and a newline at the end.
  EXPECT_EQ(strutil::ReadTestFile(file),
            "{\n  \"r1\": {\n    \"obxUrl\": \"u1\",\n    \"uniqueRequestId\": \"K1\"\n  },\n"
            "  \"r2\": {\n    \"uniqueRequestId\": \"K2\"\n  }\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(work_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  write("publishflow_batch_state.json", R"({"r1":{}} {"r2":{}})");
  // A second object after the first is refused; reading just the first would silently lose r2.
  EXPECT_NE(err(loadBatchState(work_.string())).find("多余内容"), std::string::npos);
  write("publishflow_batch_state.json", R"({"r1":{"uniqueRequestId":7}})");
  EXPECT_NE(err(loadBatchState(work_.string())).find("uniqueRequestId 不是字符串"), std::string::npos);
  write("publishflow_batch_state.json", "null");
  EXPECT_TRUE(loadBatchState(work_.string())->empty());
}

TEST_F(BatchTest, SecondStoreOnOneDirectoryIsRefusedWhileTheFirstLives) {
  auto first = newBatchStateStore(work_.string());
  ASSERT_TRUE(first) << err(first);
  auto second = newBatchStateStore(work_.string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(batchStateBusy(second.error())) << second.error().Text();
  // The arrow reaches the pointer inside the expected value, so reset destroys the store itself
  // and with it the hold on the directory.
  first->reset();
  auto third = newBatchStateStore(work_.string());
  EXPECT_TRUE(third) << err(third);
}

TEST_F(BatchTest, RouterOutcomesAndFailureTexts) {
  const Json halt = {{"status", "pending_fix"}, {"message", " 缺图 "}, {"next_step", "补图后重跑"}};
  auto run = [&](const ctx::Context&, const std::string& route) -> std::pair<ir::JSONValue, errors::Error> {
    // An exception stays within its route: it becomes an error with no payload, and the other
    // routes still run.
    if (route == "fault") throw std::runtime_error("boom");
    if (route == "halt") return {ir::JSONValue(halt), {}};
    // Neither payload nor error still counts as a failure, reported as a command without output.
    if (route == "silent") return {ir::JSONValue(), {}};
    if (route == "fails") return {ir::JSONValue(), errors::NewValidation("素材目录不存在")};
    return {ir::JSONValue(Json{{"status", "done"}}), {}};
  };
  std::atomic<int> hooked{0};
  auto after = [&](const std::string& route, const ir::JSONValue&, const errors::Error& e) -> errors::Error {
    ++hooked;
    // A hook error turns a route that finished into a failed one.
    if (route == "ok2") return errors::New("checkpoint failed");
    // For a route that has already failed, the hook's error must not replace the first cause; the
    // expected text for fails checks this.
    return e ? errors::New("ignored: the route already failed") : errors::Error();
  };
  auto outcomes =
      runBatchRoutes(ctx::Context(), {"ok", "fault", "halt", "silent", "fails", "ok2"}, std::chrono::milliseconds(0),
                     run, after);
  ASSERT_EQ(outcomes.size(), 6u);
  std::vector<std::string> texts;
  for (const auto& o : outcomes) texts.push_back(routeFailureText(o));
  // Texts are compared by position, so outcomes must follow the input order. For halt the text is
  // the trimmed message joined to next_step.
  EXPECT_EQ(texts, (std::vector<std::string>{"", "CLI 内部错误：route panic: boom", "缺图; 补图后重跑", "命令无输出",
                                             "CLI 参数校验失败：素材目录不存在", "CLI 内部错误：checkpoint failed"}));
  EXPECT_EQ(outcomes[1].Name, "fault");
  EXPECT_FALSE(outcomes[1].Payload);
  EXPECT_NE(outcomes[1].Err.Text().find("route panic: boom"), std::string::npos);
  EXPECT_EQ(hooked, 5);  // the faulting route never reached its hook
}

TEST_F(BatchTest, InterruptedSpacingStartsTheRestAtOnce) {
  std::stop_source stop;
  int sleeps = 0;
  sleepWithContext() = [&](const ctx::Context& c, std::chrono::milliseconds) -> std::expected<void, errors::Error> {
    ++sleeps;
    stop.request_stop();  // an interrupt during the first wait
    if (c.StopToken().stop_requested()) return std::unexpected(errors::New("cancelled"));
    return {};
  };
  auto run = [](const ctx::Context&, const std::string&) -> std::pair<ir::JSONValue, errors::Error> {
    return {ir::JSONValue(Json{{"status", "done"}}), {}};
  };
  auto outcomes = runBatchRoutes(ctx::Context().WithStopToken(stop.get_token()), routesOf(4),
                                 std::chrono::milliseconds(500), run, {});
  // Spacing four starts would take three waits; the first is cut short and the others are dropped,
  // while all four routes still run and succeed.
  EXPECT_EQ(sleeps, 1);
  ASSERT_EQ(outcomes.size(), 4u);
  for (const auto& o : outcomes) EXPECT_EQ(routeFailureText(o), "") << o.Name;
}

TEST_F(BatchTest, PayloadBaseKeysThenExtras) {
  FlowState state;
  state.Params = ir::JSONValue(Json{{"batch_index", 2}});
  Json payload = buildBatchPayload("extract", state, {"a", "b", "c"}, 4, {{"b", "坏"}}, {"c", "a"},
                                   Json{{"next_step", "n"}, {"status", "pending_dependency"}});
  // The extra status replaces the base value in first place, while next_step is added after the
  // base keys. Skipped routes count as made: b failed, so a and c give 3 - 1 = 2, and the skipped
  // count stays 0.
  EXPECT_EQ(payload.dump(),
            R"({"status":"pending_dependency","stage":"extract","batchIndex":2,"batchTotal":4,"total":3,"succeeded":2,)"
            R"("failed":[{"name":"b","error":"坏"}],"skippedValid":["a","c"],"next_step":"n",)"
            R"("outcomeCounts":{"total":3,"made":2,"failed":1,"pending":0,"skipped":0}})");
  Json none = buildBatchPayload("fetch", FlowState{}, {}, 1, {}, {}, Json::object());
  EXPECT_EQ(none.at("batchIndex"), 1);
  EXPECT_TRUE(none.at("failed").is_array() && none.at("skippedValid").is_array());
  EXPECT_EQ(none.at("outcomeCounts").at("total"), 0);
  // A route named twice among the failures is one route failed; a route still
  // being processed is neither made nor failed.
  Json fetch = buildBatchPayload("fetch", FlowState{}, {"a", "b", "c"}, 1, {{"a", "x"}, {"a", "y"}},
                                 {}, Json{{"pending", {"b", "c"}}});
  // 3 routes less 1 failed and 2 pending leaves 0 made.
  EXPECT_EQ(fetch.at("outcomeCounts"),
            (Json{{"total", 3}, {"made", 0}, {"failed", 1}, {"pending", 2}, {"skipped", 0}}));
  Json refused = buildBatchPayload("publish", FlowState{}, {"a", "b"}, 1, {{"a", "x"}, {"b", "y"}}, {}, Json::object());
  EXPECT_EQ(refused.at("outcomeCounts").at("reason"), "all_routes_failed");
}

}  // namespace
}  // namespace sellbox::execpipeline
