/*
 * Exercises the outcome log through its public functions against a real directory that is fresh
 * for each test. The fixture wraps append and lookup, and can also write raw bytes behind the
 * library's back to imitate torn or foreign lines. The tests then cover lookup order, file modes,
 * the JSON shape, recovery after a torn line, parallel writers and a directory that cannot be
 * made.
 */
#include "app/system/memory_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pathutils/pathutils.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class MemoryOutcomeTest : public ::testing::Test {
  // Declared before dir_ and env_, so it is destroyed after them.
  strutil::ScopedTempDir tempDir_{"sellbox-memory"};

 protected:
  void SetUp() override {
    // Left uncreated on purpose: the first append has to make the whole path, and the mode checks
    // rely on that.
    dir_ = tempDir_.path() / "config";  // made by the command
    env_.emplace("SELLBOX_CONFIG_DIR", dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
  }

  MemoryOutcome append(const std::string& skill, const ojson& summary = ojson::object()) {
    auto r = appendMemoryOutcome(dir_.string(), skill, "ok", "", summary, std::chrono::system_clock::now());
    // The error text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(MemoryOutcome{});
  }

  std::optional<std::string> latestSkill(const std::string& skill = "") {
    auto r = latestMemoryOutcome(dir_.string(), skill);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // Folds a failed read and an empty result into nullopt; the check above has already flagged
    // the failed one.
    if (!r || !*r) return std::nullopt;
    return (*r)->Skill;
  }

  void appendRaw(const std::string& bytes) {
    // Opens in append mode without creating directories, so a test calls append() first.
    std::ofstream(memoryOutcomePath(dir_.string()), std::ios::app | std::ios::binary) << bytes;
  }

  std::string log() {
    auto text = pathutils::ReadFile(memoryOutcomePath(dir_.string()));
    return text.value_or("");
  }

  fs::path dir_;
  std::optional<strutil::ScopedEnv> env_;
};

TEST_F(MemoryOutcomeTest, LatestIsTheLastRecordOverallOrForTheSkill) {
  EXPECT_EQ(latestSkill(), std::nullopt);  // no log yet
  append("a", {{"n", 1}});
  append("b");
  EXPECT_EQ(latestSkill(), "b");
  // The blanks around the requested skill are trimmed, and the search passes over the newer "b"
  // record.
  EXPECT_EQ(latestSkill(" a "), "a");
  EXPECT_EQ(latestSkill("c"), std::nullopt);

  EXPECT_EQ(memoryOutcomePath(dir_.string()), (dir_ / "memory" / "outcomes.jsonl").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "memory").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(memoryOutcomePath(dir_.string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One compact line per record, the summary kept as given and left out
  // when empty.
  std::istringstream lines(log());
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  auto a = ojson::parse(first);
  EXPECT_EQ(a["summary"], ojson({{"n", 1}}));
  EXPECT_EQ(ojson::parse(second).contains("summary"), false);
  // The record holds no text with blanks, so a space could only come from loose JSON formatting.
  EXPECT_EQ(first.find(' '), std::string::npos);
}

TEST_F(MemoryOutcomeTest, RecordJSONKeepsFieldOrderAndDropsEmptyOptionals) {
  MemoryOutcome r;
  r.Skill = "s";
  r.Status = "unknown";
  // Whole seconds plus 120,000,000 ns, which is 0.12 s; the expected text shows that trailing
  // zeros of the fraction are dropped.
  r.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
                std::chrono::nanoseconds(120000000);
  EXPECT_EQ(memoryOutcomeJSON(r).dump(), R"({"skill":"s","status":"unknown","created_at":"2026-01-01T00:00:00.12Z"})");
  r.ArtifactID = "art_1";
  r.Summary = std::make_shared<const ojson>(ojson{{"k", "v"}});
  EXPECT_EQ(memoryOutcomeJSON(r).dump(),
            R"({"skill":"s","status":"unknown","artifact_id":"art_1","summary":{"k":"v"},)"
            R"("created_at":"2026-01-01T00:00:00.12Z"})");
}

TEST_F(MemoryOutcomeTest, LinesThatAreNoRecordAreSkippedWithoutHidingOthers) {
  append("good");
  const char* bad[] = {
      "{\"skill\":\"torn\",\"sta",                       // a torn write
      "not json",
      "[1,2]",
      "{\"skill\":5}",
      "{\"skill\":\"x\",\"summary\":[1]}",
      "{\"skill\":\"x\",\"created_at\":\"yesterday\"}",
      "{\"skill\":\"x\"} trailing",
      "   ",
  };
  for (const char* line : bad) appendRaw(std::string(line) + "\n");
  // The eight bad lines are newer than "good", so the backward scan has to pass over them to reach
  // it.
  EXPECT_EQ(latestSkill(), "good");
  // Three of the bad lines name skill "x", and none of them may count as a match.
  EXPECT_EQ(latestSkill("x"), std::nullopt);
}

TEST_F(MemoryOutcomeTest, AppendAfterATornLastLineStartsOnALineOfItsOwn) {
  append("before");
  appendRaw("{\"skill\":\"torn");  // no newline: a write cut short
  append("after");
  EXPECT_EQ(latestSkill(), "after");
  EXPECT_EQ(latestSkill("before"), "before");
  // The torn text stays in the log, closed by the newline the next append put in front of its
  // record.
  EXPECT_NE(log().find("{\"skill\":\"torn\n{\"skill\":\"after\""), std::string::npos);
}

TEST_F(MemoryOutcomeTest, ConcurrentAppendsNeverInterleave) {
  // Creates the directory and the file before the threads start, so they compete on appends alone.
  append("seed");
  constexpr int kThreads = 8, kEach = 40;
  // Lines of more than 3000 bytes give a split write room to show.
  const ojson big = {{"text", std::string(3000, 'x')}};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)appendMemoryOutcome(dir_.string(), "t" + std::to_string(t), "ok", "", big,
                                  std::chrono::system_clock::now());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(log());
  int decoded = 0;
  for (std::string line; std::getline(lines, line);) {
    // A writer that saw another's line half-way may start with a newline of
    // its own; the blank line that leaves is harmless.
    if (line.empty()) continue;
    // With exceptions off, a line that does not parse comes back as a discarded value that the
    // assertion can report.
    auto v = ojson::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << line.substr(0, 80);
    ++decoded;
  }
  // One seed plus 8 times 40 records gives 321; fewer would mean a lost append.
  EXPECT_EQ(decoded, 1 + kThreads * kEach);
}

TEST_F(MemoryOutcomeTest, AppendFailureIsReported) {
  // The memory directory cannot be made: a file sits where it belongs.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "memory") << "x";
  auto r = appendMemoryOutcome(dir_.string(), "s", "ok", "", ojson::object(), std::chrono::system_clock::now());
  ASSERT_FALSE(r.has_value());
  // The same code the write command's contract lists for a log that cannot be created or written.
  EXPECT_EQ(errors::ExitCode(r.error()), 70);
}

}  // namespace
}  // namespace sellbox::app
