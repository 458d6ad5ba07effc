// For tests: a directory of the running test's own, and the small file and
// text helpers the workspace tests share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace sellbox::competitoranalysis::test {

// `prefix`-<pid>-<test name> under the test framework's temporary folder,
// with anything a previous run left there removed (the directory itself is
// not made, so a test can see its code make it).
inline std::filesystem::path emptyTestDir(std::string_view prefix) {
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// A test with a directory of its own (emptyTestDir), made before each test
// unless `made` is false, and removed after it.
class OwnDirTest : public ::testing::Test {
 protected:
  explicit OwnDirTest(std::string_view prefix, bool made = true) : prefix_(prefix), made_(made) {}
  void SetUp() override {
    dir_ = emptyTestDir(prefix_);
    if (made_) std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  bool made_;
};

// `s` with every `from` replaced by `to`.
inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// Sets both times of `p` (a link itself, not followed) `seconds` into the past.
inline void ageBy(const std::filesystem::path& p, int seconds) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= seconds;
  ts[1] = ts[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace sellbox::competitoranalysis::test
