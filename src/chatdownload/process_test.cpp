// Locks and launch records shared by real processes: a forked child plays the
// other runner, the detached worker or the process that went away.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "objectstore/lock.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/cleanup.hpp"
#include "chatdownload/launch_state.hpp"
#include "chatdownload/run.hpp"
#include "chatdownload/test_support.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::chatdownload {
namespace {

namespace dlp_fs = std::filesystem;
namespace dlp_dr = sellbox::jobruntime;

// One end of a pipe pair each way, so parent and child can wait on each other.
struct DlpChannel {
  // Index 0 is the read end and index 1 the write end, as pipe() fills them. The channel must
  // exist before the fork so that both processes inherit the same pipes.
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};
  DlpChannel() {
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::abort();
  }
  ~DlpChannel() {
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static bool send(int fd, char c) { return ::write(fd, &c, 1) == 1; }
  // Blocks until a byte arrives. '\0' stands for a closed pipe or a read error, so it must not be
  // used as a message.
  static char receive(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
  }
  // The parent uses tellChild and fromChild, the child uses tellParent and fromParent. Each pair
  // sticks to one direction, so a process does not read back its own byte.
  void tellChild(char c) { send(toChild[1], c); }
  char fromChild() { return receive(toParent[0]); }
  void tellParent(char c) { send(toParent[1], c); }
  char fromParent() { return receive(toChild[0]); }
};

// Runs `body` in a forked child whose exit code is its return value; the
// child never returns into the test runner.
pid_t dlpFork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Stays 99 when the body throws, which keeps an exception apart from the codes the bodies
    // return. The _exit below skips destructors and exit handlers, so the child does not tear down
    // objects that belong to the parent's test.
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int dlpWait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // An exit code lies between 0 and 255, so -1 for a failed wait and -2 for a child that did not
  // exit normally cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Child side: hold lock `name` in the store until the parent says 'x'.
int dlpHoldLock(const std::string& store, const std::string& name, DlpChannel& channel) {
  // The child opens the store itself, as a separate program would, instead of using a handle
  // inherited through the fork.
  auto storage = dlp_dr::OpenRuntimeStorage(store, {});
  if (!storage) return 10;
  auto held = storage->Control.Locks().Acquire(name, {.Owner = "dlp-other-process"});
  if (!held) {
    // Answers on failure too, so the parent's check for 'h' fails at once instead of waiting.
    channel.tellParent('f');
    return 11;
  }
  // Sent only after the lock is held. Until the parent has read it, a test cannot count on the
  // lock being taken.
  channel.tellParent('h');
  (void)channel.fromParent();
  // Releases before closing the store, and each step has its own exit code, so the parent's
  // failure output shows which one went wrong.
  if (!held->Release()) return 12;
  if (!storage->Close()) return 13;
  return 0;
}

TEST(DlpProcessLocks, StageJobLockHeldByAnotherProcessFailsAtOnce) {
  strutil::ScopedTempDir root{"sellbox-dlproc"};
  ASSERT_TRUE(dlp_fs::create_directories(root.child("store")));
  DlpChannel channel;
  // The name joins the request id and the stage. It must match the lock the run takes for request
  // req-dlp-1, otherwise the two would not meet.
  const pid_t child =
      dlpFork([&] { return dlpHoldLock(root.child("store"), "req-dlp-1__conversation_snapshot", channel); });
  ASSERT_EQ(channel.fromChild(), 'h');

  const Request request = downloadtest::RunRequest("req-dlp-1", {"1001"}, "2024-05-01", "2024-05-02", false);
  RunOptions options;
  options.StorageRoot = root.child("store");
  const auto at = strutil::ParseRFC3339("2024-05-03T12:00:00+08:00").value();
  // The run gets a fixed clock, 2024-05-03 04:00 UTC, after the requested days have ended, so the
  // result does not depend on when the test runs.
  options.Now = Instant(std::chrono::seconds(at.UnixSeconds));

  ctx::Context background;
  auto client = std::make_shared<downloadtest::EmptySourceClient>();
  const auto started = std::chrono::steady_clock::now();
  auto got = chatdownload::Run(&background, client, request, options);
  const auto took = std::chrono::steady_clock::now() - started;
  // The child is let go and reaped before any ASSERT on the result; a failed one would return
  // early and leave the child waiting.
  channel.tellChild('x');
  EXPECT_EQ(dlpWait(child), 0);

  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("download runtime lock held"), std::string::npos) << got.error().Text();
  // Waiting for the lock would take the 5 s a job record lock waits; the
  // run itself takes well under that even in a sanitized build under load.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The lock is taken before the source is asked for anything, so a refused run costs no requests.
  EXPECT_EQ(client->calls.load(), 0);

  // Once the other process let go, the same request runs through.
  auto after = chatdownload::Run(&background, client, request, options);
  // Also shows that the refused run left nothing in the store that blocks the next one.
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->Result.Status, "ready");
}

LaunchInstant dlpT(std::int64_t seconds) { return LaunchInstant{std::chrono::seconds(1'800'000'000 + seconds)}; }

// The submitter records the worker it spawned while the worker records
// itself: whichever lands second must see the first one's state, not fail.
// Rounds put the parent first, the child first, or let them race.
TEST(DlpProcessLaunch, ParentAndWorkerRaceToRunning) {
  strutil::ScopedTempDir root{"sellbox-dlproc"};
  auto storage = dlp_dr::OpenRuntimeStorage(root.child("store"), {});
  ASSERT_TRUE(storage) << storage.error().Text();
  // Both processes must give the same host name, because a running launch refuses a different
  // process identity.
  const std::string host = launchLocalHostname();
  enum class DlpOrder { ParentFirst, ChildFirst, Race };
  int parentWins = 0;
  int childWins = 0;
  for (int round = 0; round < 12; ++round) {
    // Rounds 0 and 1 put the parent first, 2 and 3 the child, and 4 to 11 are races.
    const DlpOrder order = round < 2 ? DlpOrder::ParentFirst : (round < 4 ? DlpOrder::ChildFirst : DlpOrder::Race);
    // Each round needs a new launch, since one that is running cannot return to accepted.
    const std::string launch = "L" + std::to_string(round);
    ASSERT_TRUE(WriteLaunchState(storage->Control, NewAcceptedLaunchState("req-race", launch, dlpT(0))));
    DlpChannel channel;
    const pid_t child = dlpFork([&] {
      auto own = dlp_dr::OpenRuntimeStorage(root.child("store"), {});
      if (!own) return 10;
      (void)channel.fromParent();
      // The child stamps lsT-style second 2 and the parent second 1. Only the first to get the
      // lock has its time stored, so StartedAt tells who won.
      auto mine = TransitionLaunchState(&own->Control, "req-race", launch, "running", ::getpid(), host,
                                        std::nullopt, dlpT(2));
      if (!mine || mine->Status != "running" || mine->PID != ::getpid()) {
        channel.tellParent('e');
        return 11;
      }
      // Report which start time the child saw, so the parent can compare.
      channel.tellParent(mine->StartedAt == dlpT(2) ? '2' : (mine->StartedAt == dlpT(1) ? '1' : '?'));
      return own->Close() ? 0 : 12;
    });
    const auto ourTransition = [&] {
      // Passes the child's PID, the same value the child gets from getpid(). The second report
      // therefore counts as a repeat and returns the stored state.
      return TransitionLaunchState(&storage->Control, "req-race", launch, "running", child, host, std::nullopt,
                                   dlpT(1));
    };
    std::expected<LaunchState, errors::Error> ours = std::unexpected(errors::New("not run"));
    char childSaw = '\0';
    if (order == DlpOrder::ParentFirst) {
      // The transition is complete before 'g' lets the child begin.
      ours = ourTransition();
      channel.tellChild('g');
      childSaw = channel.fromChild();
    } else if (order == DlpOrder::ChildFirst) {
      channel.tellChild('g');
      // Reading the child's answer here means its transition is finished before the parent's
      // begins.
      childSaw = channel.fromChild();
      ours = ourTransition();
    } else {
      // Both sides are free to run from here; the transition lock alone decides the order.
      channel.tellChild('g');
      ours = ourTransition();
      childSaw = channel.fromChild();
    }
    ASSERT_EQ(dlpWait(child), 0) << launch;
    ASSERT_TRUE(ours) << launch << ": " << ours.error().Text();
    auto stored = ReadLaunchState(storage->Control, "req-race", launch);
    ASSERT_TRUE(stored) << stored.error().Text();
    // Winner or loser, the parent must hold exactly what is on disk.
    EXPECT_EQ(*ours, *stored) << launch;
    EXPECT_EQ(stored->Status, "running");
    EXPECT_EQ(stored->PID, child);
    ASSERT_TRUE(stored->StartedAt.has_value());
    const char winner = *stored->StartedAt == dlpT(1) ? '1' : '2';
    // The child must have seen the winner's start time too, even when its own came too late.
    EXPECT_EQ(childSaw, winner) << launch;
    if (order == DlpOrder::ParentFirst) {
      EXPECT_EQ(winner, '1') << launch;
    }
    if (order == DlpOrder::ChildFirst) {
      EXPECT_EQ(winner, '2') << launch;
    }
    (winner == '1' ? parentWins : childWins)++;
  }
  // The forced rounds alone give each side two wins, so these checks do not depend on how the
  // races turn out.
  EXPECT_GE(parentWins, 2);
  EXPECT_GE(childWins, 2);
  EXPECT_TRUE(storage->Close());
}

TEST(DlpProcessLaunch, ExitedWorkerEvaluatesFailed) {
  const std::string host = launchLocalHostname();
  // An empty name would mean the host is unknown, and the local process check rests on the two
  // names matching.
  ASSERT_FALSE(host.empty());
  DlpChannel channel;
  // Waits on the pipe so that its PID stays in use during the evaluation. It is forked before the
  // other child is reaped, so it cannot be given that child's PID.
  const pid_t live = dlpFork([&] {
    (void)channel.fromParent();
    return 0;
  });
  const pid_t exited = dlpFork([] { return 0; });
  ASSERT_EQ(dlpWait(exited), 0);  // reaped: the pid no longer names a process

  LaunchState state = NewAcceptedLaunchState("req-exit", "L1", dlpT(0));
  state.Status = "running";
  state.Hostname = host;
  state.StartedAt = dlpT(1);
  state.UpdatedAt = dlpT(1);
  // Far beyond the evaluation at second 10, so the deadline rule cannot be what fails the launch.
  state.DeadlineAt = dlpT(1000);

  // The two evaluations differ in the PID alone, so the difference in status comes from the real
  // liveness check.
  state.PID = exited;
  auto gone = EvaluateLaunch(dlpT(10), host, dlp_dr::ProcessLiveness, state);
  state.PID = live;
  auto alive = EvaluateLaunch(dlpT(10), host, dlp_dr::ProcessLiveness, state);
  // Only after both evaluations; sent earlier, the live process could be gone before it is
  // examined.
  channel.tellChild('x');
  EXPECT_EQ(dlpWait(live), 0);

  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->Status, "failed");
  ASSERT_TRUE(gone->Error.has_value());
  EXPECT_EQ(gone->Error->Code, "async_worker_exited");
  ASSERT_TRUE(alive) << alive.error().Text();
  EXPECT_EQ(alive->Status, "running");
  EXPECT_FALSE(alive->Error.has_value());
}

TEST(DlpProcessGC, LaunchLockHeldElsewhereKeepsTheRequest) {
  strutil::ScopedTempDir root{"sellbox-dlproc"};
  auto storage = dlp_dr::OpenRuntimeStorage(root.child("store"), {});
  ASSERT_TRUE(storage) << storage.error().Text();
  const dlp_dr::Storage* control = &storage->Control;
  // Both requests get the same finished launch and pointer, so the held lock is the only thing
  // that sets them apart.
  for (const char* request : {"req-held", "req-free"}) {
    ASSERT_TRUE(WriteLaunchState(*control, NewAcceptedLaunchState(request, "L1", dlpT(0))));
    // Ready can only be reached through running, so a process is recorded first. Its PID need not
    // exist, because no step here evaluates it.
    ASSERT_TRUE(TransitionLaunchState(control, request, "L1", "running", 4242, "host-x", std::nullopt, dlpT(1)));
    ASSERT_TRUE(TransitionLaunchState(control, request, "L1", "ready", 0, "", std::nullopt, dlpT(2)));
    ASSERT_TRUE(WriteCurrentLaunch(*control, CurrentLaunch{std::string(kCurrentLaunchSchemaVersion), request, "L1",
                                                           dlpT(2)}));
  }
  const auto has = [&](const char* request) {
    return dlp_fs::exists(control->Root() + "/runs/.async/" + request);
  };
  // 100 days of 86,400 seconds after the epoch, long after the launches finished at second 2.
  const LaunchInstant now = dlpT(100 * 86'400);

  DlpChannel channel;
  // Holds the request's launch lock, the one a submitter takes, and not the transition lock of a
  // single launch.
  const pid_t child = dlpFork([&] { return dlpHoldLock(root.child("store"), AsyncLaunchLockID("req-held"), channel); });
  ASSERT_EQ(channel.fromChild(), 'h');
  auto busy = RunAsyncLaunchGC(control, now);
  channel.tellChild('x');
  // The child is released and reaped before the scan's result is checked, so a failing check does
  // not leave it behind.
  ASSERT_EQ(dlpWait(child), 0);
  ASSERT_TRUE(busy) << busy.error().Err.Text();
  EXPECT_EQ(busy->Removed, 1);
  // A held lock counts the request as kept and is not an error of the scan, which still removes
  // the free one.
  EXPECT_EQ(busy->Kept, 1);
  EXPECT_TRUE(has("req-held"));
  EXPECT_FALSE(has("req-free"));

  // Released: the next daily scan may take it.
  auto later = RunAsyncLaunchGC(control, now + std::chrono::hours(24));
  ASSERT_TRUE(later) << later.error().Err.Text();
  // One removal, req-held itself: the launch was old enough all along, and only the lock had saved
  // it.
  EXPECT_EQ(later->Removed, 1);
  EXPECT_FALSE(has("req-held"));
  EXPECT_TRUE(storage->Close());
}

}  // namespace
}  // namespace sellbox::chatdownload
