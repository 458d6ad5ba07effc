#include "pathutils/pathutils.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace sellbox::pathutils {
namespace {

// Restores HOME after each test.
class UserHomeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(UserHomeDirTest, FromHomeNormalised) {
  struct Case {
    const char* home;
    const char* want;
  };
  for (const auto& c : {Case{"/home/ann", "/home/ann"}, Case{"/home/ann//", "/home/ann"}, Case{"/", "/"},
                        Case{"///", "/"}}) {
    setenv("HOME", c.home, 1);
    auto got = UserHomeDir();
    ASSERT_TRUE(got) << c.home;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(UserHomeDirTest, EmptyHomeFallsBackToPasswd) {
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no passwd entry";
  std::string want = pw->pw_dir;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  for (bool unset : {false, true}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    auto got = UserHomeDir();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

}  // namespace
}  // namespace sellbox::pathutils
