/*
 * Runs the atomic file writers, the readers, the hash and the directory flush on real files inside
 * a scoped temporary directory. The tests share a few helpers that read back bytes, permission
 * bits and directory listings, so a check covers what is left on disk as well as the returned
 * result. Cancellation is tried twice: once with a context stopped before the call, and once with
 * a second thread that stops it while a write is under way. Expected cancellation text is taken
 * from the context itself, so these tests do not fix its wording.
 */
#include "competitoranalysis/shared/fileops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps just the permission bits. A failed stat gives 0, so a missing path can never pass for 0600
// or 0755.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Directory iteration has no set order, so the names are sorted before a test compares the whole
// listing. Comparing the whole listing is what exposes a leftover temporary file.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Requests the stop before the token is taken, so the returned context is already cancelled when
// the first operation sees it.
ctx::Context cancelled(std::stop_source& src) {
  src.request_stop();
  return ctx::Context::Background().WithStopToken(src.get_token());
}

TEST(CompetitorFileOps, CancelledContextStopsEveryOperationBeforeItTouchesTheDisk) {
  strutil::ScopedTempDir tmp("ca-fileops");
  const fs::path dir = tmp.path() / "new" / "sub";
  const std::string target = (dir / "f.json").string();
  std::stop_source src;
  const ctx::Context c = cancelled(src);
  const std::string want = ContextErr(c).Text();

  auto raw = WriteRawJSONAtomicContext(c, target, "{\"a\":");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Text(), "raw JSON output is invalid");  // the bytes are judged first
  for (auto result : {writeFileAtomicContext(c, target, "x", 0600), writeJSONAtomicContext(c, target, nlohmann::json{{"a", 1}}),
                      WriteRawJSONAtomicContext(c, target, "{}")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), want);
  }
  // The target lies in new/sub, and neither directory exists yet. Checking the upper one shows
  // that a cancelled write does not even create parents.
  EXPECT_FALSE(fs::exists(tmp.path() / "new"));

  const fs::path file = tmp.path() / "present";
  strutil::WriteTestFile(file, "data");
  // The file exists and is readable, so an error here can come only from the context and not from
  // the open.
  for (auto result : {readFileContext(c, file.string()), readRegularFileContext(c, file.string()),
                      fileSHA256Context(c, file.string())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), want);
  }
  // A missing file fails on the open first.
  auto missing = readFileContext(c, (tmp.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text(), want);
}

TEST(CompetitorFileOps, CancelDuringTheWriteLeavesTargetAndNoTemporary) {
  strutil::ScopedTempDir tmp("ca-fileops");
  const fs::path target = tmp.path() / "current.json";
  strutil::WriteTestFile(target, "old");
  std::stop_source src;
  const ctx::Context c = ctx::Context::Background().WithStopToken(src.get_token());
  // Written by the test thread and read by the watcher, hence atomic.
  std::atomic<bool> done{false};
  // Stops the writer as soon as its temporary shows up beside the target.
  std::thread watcher([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(tmp.path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".current.json-")) {
          // The prefix ".current.json-" is 14 characters long, so the search starts at the first
          // character of the suffix. Getting npos means the rest of the name holds nothing but
          // digits.
          EXPECT_EQ(name.find_first_not_of("0123456789", 14), std::string::npos) << name;
          src.request_stop();
          return;
        }
      }
    }
  });
  // 32 << 20 is 33,554,432 bytes, enough work to give the watcher a chance to see the temporary
  // before the write ends.
  const std::string data(32 << 20, 'x');
  auto wrote = writeFileAtomicContext(c, target.string(), data, 0600);
  // Must come before the join: if the watcher never saw the temporary, this flag is the only thing
  // that ends its loop. The join in turn precedes the ASSERT lines, because leaving the test with
  // a joinable thread would terminate the process.
  done = true;
  watcher.join();
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Text(), ContextErr(c).Text());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"current.json"});
}

TEST(CompetitorFileOps, WritersMakeParentsAndWriteTheCompetitorJSONForm) {
  strutil::ScopedTempDir tmp("ca-fileops");
  const ctx::Context c;
  const fs::path target = tmp.path() / "a" / "b" / "facts.json";
  // The ordered type keeps insertion order, so "z" is expected ahead of "a"; plain nlohmann::json
  // would sort the keys.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["z"] = "x < y & z > \u2028";
  doc["a"] = nlohmann::ordered_json::array();
  doc["m"] = nlohmann::ordered_json::object();
  doc["cn"] = "中文";
  ASSERT_TRUE(writeJSONAtomicContext(c, target.string(), doc));
  EXPECT_EQ(slurp(target),
            "{\n  \"z\": \"x \\u003c y \\u0026 z \\u003e \\u2028\",\n  \"a\": [],\n  \"m\": {},\n  \"cn\": \"中文\"\n}\n");
  // The JSON writer is given no mode, so 0600 is its own choice, as is 0755 for the parents it
  // creates.
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0755u);
  EXPECT_EQ(modeOf(tmp.path() / "a" / "b"), 0755u);

  // Raw bodies are kept byte for byte; a broken one writes nothing.
  const fs::path raw = tmp.path() / "raw.json";
  ASSERT_TRUE(WriteRawJSONAtomicContext(c, raw.string(), "{\"a\":1}"));
  EXPECT_EQ(slurp(raw), "{\"a\":1}");
  auto bad = WriteRawJSONAtomicContext(c, (tmp.path() / "bad.json").string(), "{\"a\":1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "raw JSON output is invalid");
  EXPECT_FALSE(fs::exists(tmp.path() / "bad.json"));

  // Empty data makes an empty file; a directory at the target fails cleanly.
  ASSERT_TRUE(writeFileAtomicContext(c, (tmp.path() / "empty").string(), "", 0600));
  EXPECT_EQ(fs::file_size(tmp.path() / "empty"), 0u);
  // "a" is the directory made by the first write in this test. The listing below then shows that
  // the failed replacement left no temporary beside it.
  EXPECT_FALSE(writeFileAtomicContext(c, (tmp.path() / "a").string(), "x", 0600));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"a", "empty", "raw.json"}));
}

TEST(CompetitorFileOps, ReadersHashAndRefuseLinksWhereAsked) {
  strutil::ScopedTempDir tmp("ca-fileops");
  const ctx::Context c;
  const fs::path file = tmp.path() / "f";
  const std::string big(200000, 'q');  // more than one chunk
  strutil::WriteTestFile(file, big);
  fs::create_symlink(file, tmp.path() / "link");
  const std::string link = (tmp.path() / "link").string();

  // The plain reader follows the symbolic link to its target, while the regular-file reader
  // refuses the same path and names the link in its message.
  auto viaLink = readFileContext(c, link);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, big);
  auto refused = readRegularFileContext(c, link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "path is not a regular file: " + link);
  auto dir = readRegularFileContext(c, tmp.path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "path is not a regular file: " + tmp.path().string());
  ASSERT_TRUE(readRegularFileContext(c, file.string()));

  strutil::WriteTestFile(tmp.path() / "empty", "");
  auto empty = fileSHA256Context(c, (tmp.path() / "empty").string());
  ASSERT_TRUE(empty);
  // The SHA-256 of zero bytes in lower-case hex: an empty file is hashed, not treated as an error.
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  strutil::WriteTestFile(tmp.path() / "abc", "abc");
  EXPECT_EQ(*fileSHA256Context(c, (tmp.path() / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CompetitorFileOps, DirectoryFlushIsSkippedOnWindowsOnly) {
  strutil::ScopedTempDir tmp("ca-fileops");
  const std::string missing = (tmp.path() / "missing").string();
  // The same missing path fails under "linux" below, so success here shows that the flush is
  // skipped without needing the directory to exist.
  EXPECT_TRUE(syncDirectoryForOS("windows", missing));
  EXPECT_FALSE(syncDirectoryForOS("linux", missing));
  EXPECT_TRUE(syncDirectoryForOS("linux", tmp.path().string()));
}

}  // namespace
}  // namespace sellbox::competitoranalysis
