// The manifest lock file as written, byte for byte, and how a lock of any
// shape is judged stale.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/chatanalysis/collect/manifest_lock.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace mlgfs = std::filesystem;

TEST(ManifestLockGolden, ExactBytes) {
  strutil::ScopedTempDir tmp{"mlg"};
  const std::string manifest = (tmp.path() / "c<&>_parts.manifest.json").string();
  auto lock = acquireManifestLock(manifest);
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  const std::string written = strutil::ReadTestFile(manifest + ".lock");
  std::string text = written;
  const std::string root = tmp.path().string();
  text.replace(text.find(root), root.size(), "<dir>");
  static const std::regex stamp(R"("created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00")");
  text = std::regex_replace(text, stamp, R"("created_at": "<now>")");
  // The comma in the pattern keeps a pid of 12 from matching the start of 123.
  text = std::regex_replace(text, std::regex("\"pid\": " + std::to_string(::getpid()) + ","), R"("pid": <pid>,)");
  EXPECT_EQ(text, R"({
  "created_at": "<now>",
  "manifest_file": "<dir>/c\u003c\u0026\u003e_parts.manifest.json",
  "pid": <pid>,
  "schema": "chat_analysis_manifest_lock_v1"
}
)");
  // A beat rewrites the same members.
  ASSERT_TRUE(lock->Refresh());
  // Only the size is compared, since a beat may fall in a later second; the time text has a fixed
  // width, so the length must not change.
  EXPECT_EQ(strutil::ReadTestFile(manifest + ".lock").size(), written.size());
}

// Rows whose two answers differ are those where the file's own modification time decides: no
// readable time and no live pid.
TEST(ManifestLockGolden, StalenessOfEachShape) {
  strutil::ScopedTempDir tmp{"mlg"};
  const mlgfs::path lock = tmp.path() / "x.lock";
  const std::string fresh = nowCSTRFC3339();
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool stale;      // with a fresh modification time
    bool staleAged;  // the same file last modified 25 hours ago
  };
  // A readable old time wins over a live pid, even with a lower-case "t" and "z". A live pid or a
  // fresh `created_at` keeps an aged file valid, and text after the closing brace does not spoil
  // the object before it.
  const std::vector<Case> cases{
      {R"({"created_at":")" + fresh + R"(","pid":)" + self + "}", false, false},
      {R"({"created_at":")" + fresh + R"(","pid":")" + self + R"( "})", false, false},
      {R"({"created_at":")" + fresh + R"(","pid":1.5})", false, false},
      {R"({"created_at":")" + fresh + R"(","pid":true})", false, false},
      {R"({"created_at":")" + fresh + R"(","pid":0})", false, false},
      {R"({"created_at":")" + fresh + R"(","pid":-3})", false, false},
      {R"({"created_at":"2000-01-01t00:00:00z","pid":)" + self + "}", true, true},
      {R"({"created_at":"2000-01-01T00:00:00+08:00"})", true, true},
      {R"({"created_at":20000101,"pid":)" + self + "}", false, false},
      {R"({"created_at":"yesterday"})", false, true},
      {R"({"created_at":null,"pid":null})", false, true},
      {R"({"pid":)" + self + "}", false, false},
      {R"({})", false, true},
      {R"([])", false, true},
      {R"({"created_at":")" + fresh + R"("} trailing)", false, false},
      {"", false, true},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // check. Rewriting also brings the modification time back to now, undoing the ageing done for
    // the previous row.
    std::ofstream(lock, std::ios::trunc) << c.text;
    EXPECT_EQ(manifestLockIsStale(lock.string()), c.stale) << c.text;
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 25 * 3600;
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(lock.c_str(), times), 0);
    EXPECT_EQ(manifestLockIsStale(lock.string()), c.staleAged) << c.text << " (aged)";
  }
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
