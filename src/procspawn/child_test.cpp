/*
 * Runs real shell commands through Child::Start and checks what comes back from WaitFor,
 * Interrupt, Kill and the destructor. Each test first asserts that a start gave the expected
 * outcome, since the result holds either a child or an error. Commands that would sleep for 30
 * seconds are paired with waits of 10 seconds or less, so a child that was not stopped shows up as
 * a failed wait.
 */
#include "procspawn/child.hpp"

#include <gtest/gtest.h>

#include <signal.h>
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
  // The keeper ignores SIGTERM, and an ignored signal stays ignored across exec; the shell dies of
  // it only because the dispositions are reset to default before the program runs.
  EXPECT_EQ(stopped->term_signal, SIGTERM);
}

TEST(ChildTest, MissingProgramFailsToStart) {
  // The slash skips the PATH lookup, so the failure comes from execve in the forked child and
  // travels back as an errno.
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
  // The file is complete only once the shell has ended, so the wait must come before the read.
  ASSERT_TRUE((*child)->WaitFor(5s).has_value());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "why\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

// A child that ends of itself leaves a process in a session of its own:
// killing the child once it has ended, or letting the object go, ends that
// process too, before the call returns; a child that kills its parent is
// told apart.
TEST(ChildTest, WhatAnEndedChildLeftBehindEndsWithIt) {
  char dir[] = "/tmp/sellbox-child-left-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  for (const bool byDestructor : {false, true}) {
    // One file per pass: a leftover mark would end the script's loop at once and give the pid of
    // the earlier process.
    const std::string mark = std::string(dir) + (byDestructor ? "/by-destructor" : "/by-kill");
    // The pid is written to a side file and renamed, so the waiting loop never sees an empty mark;
    // exec then keeps that pid for sleep.
    const std::string script =
        "setsid sh -c 'echo $$ > \"$0.t\" && mv \"$0.t\" \"$0\" && exec sleep 30' \"$1\" & "
        "while [ ! -e \"$1\" ]; do sleep 0.01; done";
    auto child = Child::Start({.program = "sh", .args = {"-c", script, "sh", mark}, .env = {}, .stderr_path = {}});
    ASSERT_TRUE(child.has_value());
    auto exit = (*child)->WaitFor(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->exit_code, 0);
    pid_t left = 0;
    std::ifstream(mark) >> left;
    // A failed read leaves 0, and kill(0, 0) would probe the test's own group and succeed.
    ASSERT_GT(left, 0);
    ASSERT_EQ(::kill(left, 0), 0) << "the process it left is not running";
    if (byDestructor) {
      child->reset();
    } else {
      (*child)->Kill();
    }
    // A zombie still answers signal 0, so this passes only if the process was also reaped by the
    // time the call returned.
    EXPECT_NE(::kill(left, 0), 0) << (byDestructor ? "destructor" : "Kill") << " left " << left << " running";
  }
  std::filesystem::remove_all(dir);

  // Killed before the keeper saw it run (the start fails), or after.
  auto killer = Child::Start({.program = "sh", .args = {"-c", "kill -9 $PPID; sleep 30"}, .env = {}, .stderr_path = {}});
  // The shell's $PPID is the keeper, not this test process, so either outcome is valid.
  if (!killer) {
    EXPECT_NE(killer.error().Text().find("sh killed its parent process"), std::string::npos) << killer.error().Text();
    return;
  }
  auto killed = (*killer)->WaitFor(10s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_TRUE(killed->killed_its_parent);
  EXPECT_NE(killed->Text().find("killed its parent process"), std::string::npos) << killed->Text();
}

}  // namespace
}  // namespace sellbox::procspawn
