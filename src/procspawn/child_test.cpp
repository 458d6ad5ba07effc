#include "procspawn/child.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace sellbox::procspawn {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, ExitIsReportedAndInterruptStopsTheGroup) {
  auto quick = Child::Start({.program = "sh", .args = {"-c", "exit 3"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(quick.has_value());
  auto exit = (*quick)->WaitFor(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_code, 3);

  // A shell that started a grandchild: the group signal reaches both.
  auto slow = Child::Start({.program = "sh", .args = {"-c", "sleep 30 & wait"}, .env = {}, .stderr_path = {}});
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE((*slow)->WaitFor(100ms).has_value());
  (*slow)->Interrupt();
  auto stopped = (*slow)->WaitFor(5s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->term_signal, SIGTERM);
}

TEST(ChildTest, MissingProgramFailsToStart) {
  auto missing = Child::Start({.program = "/nonexistent/sellbox-no-such-program", .args = {}, .env = {}, .stderr_path = {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("start /nonexistent/sellbox-no-such-program"), std::string::npos);
}

TEST(ChildTest, StderrGoesToTheNamedFileOnly) {
  char dir[] = "/tmp/sellbox-child-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/stderr.log";
  auto child = Child::Start(
      {.program = "sh", .args = {"-c", "echo out; echo why >&2; exit 1"}, .env = {}, .stderr_path = path});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->WaitFor(5s).has_value());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "why\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sellbox::procspawn
