/*
 * Exercises the JSON readers and writers against real files in a temporary working directory. The
 * fixture fixes the working directory and the umask, so relative paths and permission bits come
 * out the same on every machine. The tests then check decoding, the exact bytes written, what is
 * left behind by failed or dropped writes, link refusal, job updates, and input from files and
 * streams. Where a failure is expected they often compare the error's reason or subreason, which
 * callers can act on, and not just that it failed.
 */
#include "app/chatanalysis/shared/json_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::app::chatanalysis::json_files_test {
namespace {

using FJ = jsonstrict::Value;
namespace fs = std::filesystem;

// Keeps the permission bits and masks off the file type. A path that cannot be read gives 0, since
// the struct starts zeroed, so a missing file shows up as a wrong mode.
mode_t filesMode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test runs in its own working directory (relative paths resolve there).
class ChatJSONFilesTest : public strutil::TempDirTest<std::filesystem::path> {
  // A member of the derived class is built after the base's tempDir_ and destroyed before it, so
  // the directory exists for as long as this object does.
  strutil::ScopedWorkingDir cwd_{tempDir_.path()};

 protected:
  void SetUp() override {
    // With 022 the requested 0755 and 0600 survive whole; a stricter mask such as 077 would turn
    // 0755 into 0700 and fail the mode checks. The mask belongs to the whole process, hence the
    // saved value put back in TearDown.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
  }
  mode_t oldMask_ = 0;
};

TEST_F(ChatJSONFilesTest, DecodeJSONMap) {
  EXPECT_EQ(*decodeJSONMap("null"), FJ::object());
  EXPECT_EQ(*decodeJSONMap("{} trailing text"), FJ::object());
  // For a repeated key the later value wins, in contrast to decodeRequestFileJSON, which refuses
  // it.
  EXPECT_EQ(decodeJSONMap(R"({"a":1,"a":2})")->at("a"), 2);
  for (std::string_view bad : {"[1,2]", "", "{\"a\":", "\"text\"", "12"}) {
    EXPECT_FALSE(decodeJSONMap(bad).has_value()) << bad;
  }
  // Numbers that a double cannot carry keep their decimal text.
  FJ decoded = *decodeJSONMap(R"({"n":1.50,"big":123456789012345678901234567890})");
  EXPECT_TRUE(jsonstrict::IsNumberLiteral(decoded["n"]));
  EXPECT_EQ(jsonstrict::NumberText(decoded["big"]), "123456789012345678901234567890");
}

TEST_F(ChatJSONFilesTest, WritersEncodeSortedEscapedWithFinalNewline) {
  FJ value = FJ::object();
  value["b"] = 1;
  value["a"] = "<&>";
  // The values sit on both sides of the limits for plain notation: 1e-6 is still plain and 1e21 no
  // longer is. 3.0 shows that no ".0" is added.
  value["f"] = FJ::array({3.0, 0.0000001, 1e21, 2.5, 1e-6});
  value["lit"] = jsonstrict::MakeNumberLiteral("1.50");
  const std::string want =
      "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"b\": 1,\n  \"f\": [\n    3,\n    1e-7,\n    1e+21,\n    2.5,\n"
      "    0.000001\n  ],\n  \"lit\": 1.50\n}\n";
  ASSERT_TRUE(writeJSONFile("out/plain.json", value).has_value());
  ASSERT_TRUE(writeJSONFileAtomic("out/atomic.json", value).has_value());
  EXPECT_EQ(strutil::ReadTestFile(dir_ / "out/plain.json"), want);
  EXPECT_EQ(strutil::ReadTestFile(dir_ / "out/atomic.json"), want);
  EXPECT_EQ(filesMode(dir_ / "out/plain.json"), 0600u);
  EXPECT_EQ(filesMode(dir_ / "out/atomic.json"), 0600u);
  EXPECT_EQ(filesMode(dir_ / "out"), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "out/atomic.json.tmp"));

  // Default arguments are not part of a function pointer's type, so the flush must be passed here.
  for (auto write : {&writeJSONFile, &writeJSONFileAtomic}) {
    auto blank = write("  ", value, ChatFileFlush::Durable);
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().Text(), "output path is empty");
  }
}

TEST_F(ChatJSONFilesTest, FailedAtomicWriteLeavesTarget) {
  // A directory in the target's place makes the rename fail.
  fs::create_directories(dir_ / "target.json");
  std::ofstream(dir_ / "target.json" / "keep") << "x";
  auto failed = writeJSONFileAtomic("target.json", FJ::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "target.json"));
  // Nothing but the untouched directory: no temporary is left behind.
  std::vector<std::string> names;
  // Listing the whole directory finds a leftover temporary whatever its name is.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.json"});
}

TEST_F(ChatJSONFilesTest, StagedWriteReplacesOnlyOnCommit) {
  ASSERT_TRUE(writeWorkspaceFile("out/state.json", "old"));
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) out.push_back(e.path().filename().string());
    return out;
  };
  {
    // Flushed but dropped uncommitted: the old content, no temporary left.
    auto staged = stageWorkspaceFile("out/state.json", "new", 0644, ChatFileFlush::DirectoryLater);
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    // Flushing writes the temporary out but does not rename it, so the target must still read
    // "old".
    ASSERT_TRUE(staged->Flush());
    EXPECT_EQ(strutil::ReadTestFile(dir_ / "out/state.json"), "old");
  }
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
  auto staged = stageWorkspaceFile("out/state.json", "new", 0644, ChatFileFlush::Durable);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(strutil::ReadTestFile(dir_ / "out/state.json"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});

  // A link in the target's place is refused when staging, as when writing.
  fs::create_symlink(dir_ / "elsewhere.json", dir_ / "out/link.json");
  auto linked = stageWorkspaceFile("out/link.json", "x", 0644, ChatFileFlush::Durable);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Find()->Subreason, "symlink_output_path");
  // The link points to a file that does not exist. Had the write followed it, that file would now
  // be there.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.json"));
}

TEST_F(ChatJSONFilesTest, UpdateJobFileMergesUpdates) {
  ASSERT_TRUE(writeJSONFileAtomic("job.json", *decodeJSONMap(
                                                              R"({"status":"running","pid":1,"keep":"k"})"))
                  .has_value());
  ASSERT_TRUE(updateJobFile("job.json", *decodeJSONMap(R"({"status":"completed","pid":null,"n":2})"))
                  .has_value());
  // Both sides are parsed again as ordinary JSON, because readJSONFile keeps numbers as exact
  // text, which need not compare equal to a plain integer. The null removed "pid", "status" was
  // replaced, "n" was added and "keep" stayed.
  EXPECT_EQ(nlohmann::json::parse(readJSONFile("job.json")->dump()),
            nlohmann::json::parse(R"({"status":"completed","keep":"k","n":2})"));
  EXPECT_TRUE(updateJobFile("  ", FJ::object()).has_value());
  EXPECT_FALSE(updateJobFile("missing.json", FJ::object()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing.json"));
}

TEST_F(ChatJSONFilesTest, ReadInputFromFilesAndStream) {
  // UTF-16 with a byte-order mark is converted before decoding.
  std::string utf16 = "\xFF\xFE";
  // Little-endian UTF-16 for ASCII text: each character is followed by a zero byte, after the mark
  // FF FE.
  for (char c : std::string(R"({"k":"v"})")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  std::ofstream("u16.json", std::ios::binary) << utf16;
  EXPECT_EQ(readJSONFile(" u16.json ")->at("k"), "v");

  auto outside = readJSONFile("../elsewhere.json");
  ASSERT_FALSE(outside.has_value());
  ASSERT_NE(outside.error().Find(), nullptr);
  EXPECT_EQ(outside.error().Find()->Reason, "invalid_parameter_value");

  cobracmd::Command cmd;
  std::istringstream in("\xEF\xBB\xBF{\"s\":1}");
  cmd.SetIn(&in);
  // The blank path selects the stream, whose leading UTF-8 byte-order mark must not reach the
  // decoder.
  EXPECT_EQ(readJSONInput(cmd, "  ")->at("s"), 1);
  EXPECT_EQ(readJSONInput(cmd, "u16.json")->at("k"), "v");

  // Standard input that holds nothing, or no JSON, is the caller's input at
  // fault, never the program's.
  for (const char* given : {"", "  \n", "{", "not json"}) {
    // The command is handed a pointer to the stream, so the stream must live until the read below
    // is done.
    std::istringstream bad(given);
    cmd.SetIn(&bad);
    auto read = readJSONInput(cmd, "");
    ASSERT_FALSE(read.has_value()) << given;
    ASSERT_NE(read.error().Find(), nullptr) << given;
    EXPECT_EQ(read.error().Find()->Reason, "invalid_input") << given;
  }
}

TEST_F(ChatJSONFilesTest, EnsureDirDefaultsAndCreatesParents) {
  EXPECT_EQ(*ensureChatAnalysisDir("  "), (dir_ / "data").string());
  EXPECT_EQ(*ensureChatAnalysisDir("a/b/c"), (dir_ / "a/b/c").string());
  EXPECT_EQ(filesMode(dir_ / "a/b"), 0755u);
  EXPECT_TRUE(ensureChatAnalysisDir("a/b/c").has_value());
  std::ofstream("file") << "x";
  // "file" is a regular file, so no directory can be made beneath it.
  EXPECT_FALSE(ensureChatAnalysisDir("file/sub").has_value());
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::json_files_test
