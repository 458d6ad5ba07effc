#include "procspawn/child.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace sellbox::procspawn {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, ExitIsReportedAndInterruptStopsTheGroup) {
  auto quick = Child::Start({.program = "sh", .args = {"-c", "exit 3"}, .env = {}});
  ASSERT_TRUE(quick.has_value());
  auto exit = (*quick)->WaitFor(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_code, 3);

  // A shell that started a grandchild: the group signal reaches both.
  auto slow = Child::Start({.program = "sh", .args = {"-c", "sleep 30 & wait"}, .env = {}});
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE((*slow)->WaitFor(100ms).has_value());
  (*slow)->Interrupt();
  auto stopped = (*slow)->WaitFor(5s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->term_signal, SIGTERM);
}

TEST(ChildTest, MissingProgramFailsToStart) {
  auto missing = Child::Start({.program = "/nonexistent/sellbox-no-such-program", .args = {}, .env = {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("start /nonexistent/sellbox-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace sellbox::procspawn
