#include "pathutils/held_temp.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::pathutils {
namespace {

namespace fs = std::filesystem;

// A folder made by a process that was killed is removed by the next sweep;
// one still held, one kept on purpose and one whose name only looks alike
// stay.
TEST(HeldTempDir, TheSweepRemovesOnlyWhatAKilledMakerLeft) {
  const strutil::ScopedTempDir tmp("pathutils-held");
  const std::string before = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t maker = ::fork();
  if (maker == 0) {
    auto left = HeldTempDir::Make("held-test-", "mkdtemp");
    if (left) std::ofstream(left->Path() + "/file") << "x";
    const char done = left ? 1 : 0;
    (void)!::write(pipeFds[1], &done, 1);
    ::pause();
    ::_exit(0);
  }
  char done = 0;
  ASSERT_EQ(::read(pipeFds[0], &done, 1), 1);
  ASSERT_EQ(done, 1);
  ::kill(maker, SIGKILL);
  ::waitpid(maker, nullptr, 0);

  auto held = HeldTempDir::Make("held-test-", "mkdtemp");
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  auto kept = HeldTempDir::Make("held-test-", "mkdtemp");
  ASSERT_TRUE(kept.has_value());
  kept->Keep();
  const std::string keptPath = kept->Path();
  *kept = HeldTempDir();
  fs::create_directory(tmp.path() / "held-test-abcdefg");
  fs::create_directory(tmp.path() / "other-abcdef");
  EXPECT_EQ(fs::status(held->Path()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(RemoveAbandonedTempDirs("held-test-"), 1u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {held->Path(), keptPath, (tmp.path() / "held-test-abcdefg").string(),
                                   (tmp.path() / "other-abcdef").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  // Let go of, it is the next sweep's, unless the caller knows it in use.
  const std::string path = held->Path();
  *held = HeldTempDir();
  EXPECT_EQ(RemoveAbandonedTempDirs("held-test-", [&](const std::string& dir) { return dir == path; }), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(RemoveAbandonedTempDirs("held-test-"), 1u);
  EXPECT_FALSE(fs::exists(path));
  if (before.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", before.c_str(), 1);
  }
}

}  // namespace
}  // namespace sellbox::pathutils
