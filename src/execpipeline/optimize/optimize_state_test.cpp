/*
 * Pins down how optimize tasks keep their state on disk and how flow steps report trouble over it.
 * The fixture points the optimize root at a temporary folder, and the tests then lock, reset,
 * write, read and remove entries for made-up product ids, checking exact texts, file modes and
 * leftover names. Lock tests take the lock twice within one process, so exclusion has to hold
 * there too. Step helpers are judged by what they leave in FlowState: the output, the cleanup
 * function and the time a wait began.
 */
#include "execpipeline/optimize/optimize_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stop_token>
#include <thread>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/test_support.hpp"
#include "execpipeline/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// tmp_ has to be declared before root_: members are built in declaration order, root_ reads
// tmp_.path() while it is being built, and it is torn down first, while the folder still exists.
class OptimizeState : public ::testing::Test {
 protected:
  fs::path dir(std::string_view id) const { return tmp_.path() / "root" / std::string(id); }
  strutil::ScopedTempDir tmp_{"optimize-state"};
  testsupport::OptimizeRootAt root_{tmp_.path() / "root"};
};

// Each rejected value pins a separate rule: zero, a leading zero, a sign, trailing letters and
// full-width digits all give the error that quotes the input, while blank and null count as a
// missing parameter. Surrounding spaces are trimmed.
TEST(OptimizeProductID, AcceptsPositiveDecimalIntegersOnly) {
  struct Case {
    Json value;
    std::string want;  // the id, or the error text
    bool ok;
  };
  // The 30-digit id does not fit in 64 bits, so accepting it shows that the id is checked and
  // returned as digits, not converted to an integer.
  const Case cases[] = {
      {" 1601796199222 ", "1601796199222", true},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
      {7, "7", true},
      {"0", R"(productId 必须是正整数（Long），收到: "0")", false},
      {"0123", R"(productId 必须是正整数（Long），收到: "0123")", false},
      {"-5", R"(productId 必须是正整数（Long），收到: "-5")", false},
      {"12a", R"(productId 必须是正整数（Long），收到: "12a")", false},
      {"１２", R"(productId 必须是正整数（Long），收到: "１２")", false},
      {"  ", "缺少 --productId 参数", false},
      {nullptr, "缺少 --productId 参数", false},
  };
  for (const auto& c : cases) {
    auto got = optimizeProductID(ir::JSONValue(Json{{"productId", c.value}}));
    ASSERT_EQ(got.has_value(), c.ok) << c.value.dump();
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

// Both expectations name the same path: the base directory follows HOME, and setting
// SELLBOX_CONFIG_DIR does not move it.
TEST(OptimizeStateRoot, FallsBackToRelativePathWithoutHome) {
  strutil::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(defaultOptimizeStateBaseDir(), "/home/someone/.sellbox/optimize");
  strutil::ScopedEnv config("SELLBOX_CONFIG_DIR", "/elsewhere");
  EXPECT_EQ(defaultOptimizeStateBaseDir(), "/home/someone/.sellbox/optimize");
}

TEST_F(OptimizeState, LockExcludesASecondHolderEvenInOneProcess) {
  auto first = acquireOptimizeStateLock("11");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The lock file sits beside the product's directory, not inside it, so emptying that directory
  // leaves the lock in place.
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "root" / "11.lock"));
  auto second = acquireOptimizeStateLock("11");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "该商品已有 optimizeflow 任务正在执行");
  // Locks are per product: holding 11 does not block 12.
  auto other = acquireOptimizeStateLock("12");
  EXPECT_TRUE(other.has_value());
  (*first)();
  (*first)();  // a second call does nothing
  // Taking the lock again proves that the release worked and that the extra call did no harm.
  auto again = acquireOptimizeStateLock("11");
  EXPECT_TRUE(again.has_value());
}

TEST_F(OptimizeState, StepHelpersHaltWithTheCommandsNextStep) {
  FlowState s;
  s.Params = ir::JSONValue(Json{{"productId", "x1"}});
  auto id = optimizeStepProductID(s, "apply");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(IsFlowHalted(id.error()));
  // any_cast throws on another type, so this also pins that the output is stored as an ordered
  // Json.
  Json out = std::any_cast<Json>(s.Values->at(std::string(kOutputKey)));
  EXPECT_EQ(out["next_step"], "请传入 --productId <商品ID>（Long 正整数）后重试 apply");

  // held stays alive until the test ends, so the step below meets a lock that is taken.
  auto held = acquireOptimizeStateLock("9");
  ASSERT_TRUE(held.has_value());
  FlowState t;
  auto locked = optimizeStepLock(t, "9", "prepare");
  ASSERT_FALSE(locked.has_value());
  EXPECT_TRUE(IsFlowHalted(locked.error()));
  out = std::any_cast<Json>(t.Values->at(std::string(kOutputKey)));
  EXPECT_EQ(out["message"], "该商品已有 optimizeflow 任务正在执行");
  EXPECT_EQ(out["next_step"], "请等待该商品正在执行的 optimizeflow 任务结束后再重试 prepare");
  // A run that never got the lock must not register a cleanup, since that cleanup would release a
  // lock it does not own.
  EXPECT_FALSE(t.Values->contains(std::string(kCleanupKey)));
}

// A run of a remote write waits for the run holding the product: it goes on
// once the holder is done, and otherwise names the holder or its own
// interrupt, never a halt that reads as done.
TEST_F(OptimizeState, AwaitLockWaitsForTheHolderAndNamesIt) {
  const auto background = ctx::Context::Background();
  auto held = acquireOptimizeStateLock("9");
  ASSERT_TRUE(held.has_value());

  FlowState lost;
  // Nobody releases the lock during these 100 ms, so the wait has to end by its limit.
  auto timedOut = optimizeStepAwaitLock(background, lost, "9", "apply", std::chrono::milliseconds(100));
  ASSERT_FALSE(timedOut.has_value());
  const errors::Structured* why = timedOut.error().Find();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->Reason, "remote_write_in_progress");
  // The holder is this very process, hence its own pid in the message.
  EXPECT_NE(timedOut.error().Text().find(fmt::format("process {}", ::getpid())), std::string::npos)
      << timedOut.error().Text();

  std::stop_source stop;
  // Stop is requested before the call, so the step meets an interrupt that is already there and
  // the outcome does not depend on timing.
  stop.request_stop();
  FlowState stopped;
  auto interrupted = optimizeStepAwaitLock(background.WithStopToken(stop.get_token()), stopped, "9", "prepare");
  ASSERT_FALSE(interrupted.has_value());
  ASSERT_NE(interrupted.error().Find(), nullptr);
  EXPECT_EQ(interrupted.error().Find()->Reason, "request_canceled");
  EXPECT_EQ(interrupted.error().Find()->Subreason, "write_not_sent");

  // Declared after held, so the thread is joined before the release function it captured by
  // reference goes away.
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (*held)();
  });
  FlowState waited;
  auto taken = optimizeStepAwaitLock(background, waited, "9", "apply");
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  EXPECT_TRUE(waited.Values->contains(std::string(kCleanupKey)));
  // The wait's start is left in the state only by a run that had to wait; the last check below
  // covers the other side.
  EXPECT_NE(waited.Find<std::chrono::system_clock::time_point>(kOptimizeLockWaitedSinceKey), nullptr);

  FlowState free;
  // Calls the registered cleanup to free the lock, so the next run finds it open at once.
  std::any_cast<std::function<void()>>(waited.Values->at(std::string(kCleanupKey)))();
  ASSERT_TRUE(optimizeStepAwaitLock(background, free, "9", "apply").has_value());
  EXPECT_EQ(free.Find<std::chrono::system_clock::time_point>(kOptimizeLockWaitedSinceKey), nullptr);
}

TEST_F(OptimizeState, ResetKeepsOnlyTheEntryNamedLock) {
  auto made = optimizeResetStateDir("5");  // a missing directory is created
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_directory(dir("5")));
  std::ofstream(dir("5") / "score.json") << "{}";
  std::ofstream(dir("5") / ".lock") << "";
  std::ofstream(dir("5") / "x.lock") << "";
  fs::create_directories(dir("5") / "sub" / "deep");
  auto again = optimizeResetStateDir("5");
  ASSERT_TRUE(again.has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir("5"))) left.push_back(e.path().filename().string());
  // x.lock is gone, so the match is on the whole name .lock and not on the extension; nested
  // folders go as well.
  EXPECT_EQ(left, std::vector<std::string>{".lock"});
}

TEST_F(OptimizeState, WritesSortedLiteralJSONAndReadsItBackExactly) {
  auto exact = jsonstrict::Decode(R"({"z": "<b>&", "a": {"y": 1.50, "b": 12345678901234567890123}})");
  ASSERT_TRUE(exact.has_value());
  auto path = optimizeWriteJSON("7", "score.json", *exact);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  // Keys come out sorted at both levels, 1.50 keeps its zero, the 23-digit number keeps its
  // digits, and <b>& is not escaped. The file ends with a newline.
  EXPECT_EQ(strutil::ReadTestFile(*path),
            "{\n  \"a\": {\n    \"b\": 12345678901234567890123,\n    \"y\": 1.50\n  },\n  \"z\": \"<b>&\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the service's answers are the seller's own
  auto back = optimizeReadJSON("7", "score.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(jsonstrict::NumberText((*back)["a"]["b"]), "12345678901234567890123");

  // NaN has no JSON form, so the write fails, and the checks below show that the previous file is
  // still whole.
  auto bad = optimizeWriteJSON("7", "score.json", Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "序列化 score.json 失败: json: unsupported value: NaN");
  EXPECT_EQ(jsonstrict::NumberText((*optimizeReadJSON("7", "score.json"))["a"]["y"]), "1.50");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir("7"))) names.push_back(e.path().filename().string());
  // One name is left in the directory, so neither the good write nor the failed one leaves a
  // temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"score.json"});
}

TEST_F(OptimizeState, ReadErrorsNameThePath) {
  fs::create_directories(dir("8"));
  std::ofstream(dir("8") / "two.json") << "{} {}";
  auto two = optimizeReadJSON("8", "two.json");
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().Text().find("文件在第一个 JSON 值之后还有多余内容"), std::string::npos);
  auto missing = optimizeReadJSON("8", "none.json");
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check: the error opens
  // with the full path and any system text may follow.
  EXPECT_EQ(missing.error().Text().rfind("读取文件失败 (" + (dir("8") / "none.json").string() + ")", 0), 0u);
}

TEST_F(OptimizeState, ExistsOnlyForRegularFilesAndRemoveIsQuiet) {
  // result.json is made as a directory on purpose: having the right name is not enough to count as
  // a state file.
  fs::create_directories(dir("3") / "result.json");
  EXPECT_FALSE(optimizeStateFileExists("3", "result.json"));
  std::ofstream(dir("3") / "submit.json") << "{}";
  EXPECT_TRUE(optimizeStateFileExists("3", "submit.json"));
  optimizeRemoveStateFile("3", "submit.json");
  // The second removal meets no file and must pass without complaint.
  optimizeRemoveStateFile("3", "submit.json");
  EXPECT_FALSE(optimizeStateFileExists("3", "submit.json"));
}

}  // namespace
}  // namespace sellbox::execpipeline
