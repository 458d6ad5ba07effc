// Tests of named locks, plain and durable: metadata on acquire, held locks failing at once, the breaking rules,
// reused pids, and several processes contending or killed while holding. Plain tests plant lock files as another
// holder would have left them; what is pinned is that one holder at a time ever holds a name and a dead one's
// lock is recovered (the durable lock at once, the plain one by the orphan rule).
#include "objectstore/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "objectstore/durable_store.hpp"
#include "objectcontract/canonicaljson.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectstore/runtime_storage_test_support.hpp"
#include "objectstore/storage.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::objectstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using objectcontract::HasErrorKind;

// The cast gives the nanosecond type that the metadata and the injected clocks use, whatever the
// tick of the system clock.
LockInstant lockTestNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(LockClock::now()); }

// Writes a lock file as another holder would have left it.
void lockTestPlant(const std::string& path, std::int64_t pid, std::string hostname, LockInstant createdAt) {
  LockMetadata meta;
  meta.SchemaVersion = std::string(kLockSchemaVersion);
  // A fixed id, where managers draw random ones, so comparing ids tells a planted file from an
  // acquired one.
  meta.LockID = "0123456789abcdef0123456789abcdef";
  meta.DownloadJobID = "job";
  meta.Owner = "someone";
  meta.Hostname = std::move(hostname);
  meta.PID = pid;
  meta.CreatedAt = createdAt;
  auto bytes = MarshalLockMetadata(meta);
  // A failed assertion here returns from this helper alone; the calling test runs on.
  ASSERT_TRUE(bytes.has_value());
  strutil::WriteTestFile(path, *bytes);
}

LockOptions lockTestOptions(std::chrono::nanoseconds staleAfter, bool recoverOrphaned) {
  LockOptions options;
  options.StaleAfter = staleAfter;
  options.RecoverOrphaned = recoverOrphaned;
  return options;
}

std::string lockTestHostname() {
  // Zero-filled, with one byte withheld from the call, so the text ends properly even if the host
  // name is cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

std::vector<std::string> lockTestNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with literal lists.
  // Subdirectories are listed too.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LockManagerTest, RefusesBadNamesAndMissingDirectory) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const LockManager manager = NewLockManager(dir.str());
  // Covers both kinds of slash, the two dot names, the empty name, a space and bytes outside
  // ASCII. Each must be refused as an unsafe path, not merely fail.
  for (const std::string name : {"a/b", ".", "..", "", "a b", "caf\xc3\xa9", "a\\b"}) {
    auto handle = manager.Acquire(name, {});
    ASSERT_FALSE(handle.has_value()) << name;
    EXPECT_TRUE(HasErrorKind(handle.error(), ErrUnsafeDownloadRuntimePath())) << name;
  }
  // Blank text and "." both count as no directory here; NewLockManagerAt is the one that accepts
  // the working directory.
  for (const LockManager& bare : {LockManager(), NewLockManager("  "), NewLockManager(".")}) {
    auto handle = bare.Acquire("job", {});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().Text(), "unsafe download runtime path: lock dir is required");
  }
  EXPECT_EQ(Storage().Locks().Dir(), "");
}

TEST(LockManagerTest, PlainAcquireWritesMetadataAndReleaseRemovesIt) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const std::string lockDir = dir.child("nested/locks");
  // The half second shows up in the file as ".5", without padding zeros.
  const LockInstant fixed = LockInstant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}} + 13h + 500ms;
  // The outer spaces and the trailing slash must vanish from Path, and the nested directory does
  // not exist yet, so Acquire has to create it.
  const LockManager manager = NewLockManager("  " + lockDir + "/ ").WithNowFunc([&] { return fixed; });
  // An owner of spaces counts as blank, so the process id is recorded instead.
  auto handle = manager.Acquire("job-1", {.Owner = "  "});
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  EXPECT_EQ(handle->Path(), lockDir + "/job-1.lock");
  // The guard file stays beside the lock and also outlives the release below; listings in these
  // tests have to allow for it.
  EXPECT_EQ(lockTestNames(lockDir), (std::vector<std::string>{"job-1.lock", "job-1.lock.guard"}));
  // Readable and writable by the owner, with no access for group or others.
  EXPECT_EQ(fs::status(lockDir + "/job-1.lock").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string bytes = strutil::ReadTestFile(handle->Path());
  // The whole file is compared, so a change of member order, indentation or the final line feed
  // fails here.
  const std::string expected = "{\n  \"schemaVersion\": \"download_runtime_lock_v1\",\n  \"lockId\": \"" + handle->LockID() +
                               "\",\n  \"downloadJobId\": \"job-1\",\n  \"owner\": \"pid:" + std::to_string(::getpid()) +
                               "\",\n  \"hostname\": \"" + lockTestHostname() + "\",\n  \"pid\": " +
                               std::to_string(::getpid()) + ",\n  \"createdAt\": \"2024-05-01T13:00:00.5Z\"\n}\n";
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(handle->LockID().size(), 32u);

  bool ran = false;
  handle->SetBeforeReleaseRemove([&] { ran = true; });
  ASSERT_TRUE(handle->Release().has_value());
  // The hook runs inside Release, on the calling thread, so no waiting is needed.
  EXPECT_TRUE(ran);
  EXPECT_EQ(lockTestNames(lockDir), (std::vector<std::string>{"job-1.lock.guard"}));
  // Repeating a release and releasing an unset handle are both successes, so callers need no check
  // beforehand.
  EXPECT_TRUE(handle->Release().has_value());
  EXPECT_TRUE(LockHandle().Release().has_value());
  EXPECT_EQ(LockHandle().Path(), "");
}

TEST(LockManagerTest, HeldPlainLockFailsAtOnceWithHeldKind) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const LockManager manager = NewLockManager(dir.str());
  auto first = manager.Acquire("job", {});
  ASSERT_TRUE(first.has_value());
  // Same process, same manager: a plain lock is not reentrant. With default options no breaking
  // rule applies either.
  auto second = manager.Acquire("job", {});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(HasErrorKind(second.error(), ErrDownloadRuntimeLockHeld()));
  // The kind is what callers should test; the text pins that the name follows it.
  EXPECT_EQ(second.error().Text(), "download runtime lock held: job");
  // The failed attempt left nothing but the held lock and its guard.
  EXPECT_EQ(lockTestNames(dir.str()), (std::vector<std::string>{"job.lock", "job.lock.guard"}));
  ASSERT_TRUE(first->Release().has_value());
  EXPECT_TRUE(manager.Acquire("job", {}).has_value());
}

TEST(LockManagerTest, BreakingRules) {
  const std::string host = lockTestHostname();
  const LockInstant now = lockTestNow();
  auto dead = [](std::int64_t) { return ProcessLivenessAnswer{false, true}; };
  auto alive = [](std::int64_t) { return ProcessLivenessAnswer{true, true}; };
  auto unknown = [](std::int64_t) { return ProcessLivenessAnswer{false, false}; };
  // A live process that began at `start`.
  auto aliveSince = [](LockInstant start) {
    return [start](std::int64_t) { return ProcessLivenessAnswer{true, true, start}; };
  };
  struct Case {
    const char* label;
    LockOptions options;
    // A readable file with this pid, host and age, or an unreadable one aged
    // by its modification time.
    bool readable;
    std::int64_t pid;
    std::string host;
    std::chrono::nanoseconds age;
    ProcessLivenessFunc liveness;
    // Expected outcome: true means the old lock gives way and Acquire succeeds, false means it is
    // refused as held.
    bool broken;
  };
  // Limits are exclusive: an unreadable file aged 30 s stays and one aged 31 s goes. Without
  // RecoverOrphaned, age alone decides, so a live holder loses its lock after 2 min against a 1
  // min limit. With it, a live holder keeps the lock even at 1000 h against 1 s. For reused pids,
  // a process started 1 h after the lock proves the holder gone, while one started exactly 1 s
  // after does not. A holder on another host is kept even past the limit.
  const std::vector<Case> cases = {
      {"stale after 1m, 2m old", lockTestOptions(1min, false), true, 4242, host, 2min, alive, true},
      {"stale after 1m, 30s old", lockTestOptions(1min, false), true, 4242, host, 30s, alive, false},
      {"stale, unreadable aged by mtime", lockTestOptions(1min, false), false, 0, "", 2min, alive, true},
      {"defaults never break", lockTestOptions(0s, false), true, 4242, host, 1000h, dead, false},
      {"orphan unreadable 31s", lockTestOptions(0s, true), false, 0, "", 31s, alive, true},
      {"orphan unreadable 30s", lockTestOptions(0s, true), false, 0, "", 30s, alive, false},
      {"orphan dead on this host", lockTestOptions(0s, true), true, 4242, host, 1s, dead, true},
      {"orphan dead elsewhere", lockTestOptions(0s, true), true, 4242, host + "-other", 1s, dead, false},
      {"orphan pid 0", lockTestOptions(0s, true), true, 0, host, 1s, dead, false},
      {"orphan unknown liveness", lockTestOptions(0s, true), true, 4242, host, 1s, unknown, false},
      {"orphan live and old", lockTestOptions(1s, true), true, 4242, host, 1000h, alive, false},
      {"orphan pid reused by a younger process", lockTestOptions(0s, true), true, 4242, host, 1h, aliveSince(now),
       true},
      {"orphan holder older than its lock", lockTestOptions(0s, true), true, 4242, host, 1h, aliveSince(now - 2h),
       false},
      {"orphan start within a second of the lock", lockTestOptions(0s, true), true, 4242, host, 1s,
       aliveSince(now), false},
      {"orphan unknown past stale limit", lockTestOptions(1min, true), true, 4242, host, 2min, unknown, true},
      {"orphan unknown within stale limit", lockTestOptions(1min, true), true, 4242, host, 30s, unknown, false},
      {"orphan pid 0 past stale limit", lockTestOptions(1min, true), true, 0, host, 2min, alive, true},
      {"orphan elsewhere past stale limit", lockTestOptions(1min, true), true, 4242, host + "-other", 2min, unknown,
       false},
  };
  for (const Case& c : cases) {
    strutil::ScopedTempDir dir{"sellbox-lock"};
    const std::string path = dir.child("job.lock");
    // Age is measured back from the same `now` the manager is given below, so a slow run cannot
    // push a 30 s case over its limit.
    const LockInstant stamp = now - c.age;
    if (c.readable) {
      lockTestPlant(path, c.pid, c.host, stamp);
    } else {
      // Text that fails to decode, so no pid, host or creation time can be read and only the
      // file's own time is left to judge by.
      strutil::WriteTestFile(path, "{not json");
    }
    // Pin the file's mtime so unreadable files age exactly.
    const auto since = stamp.time_since_epoch();
    // The first entry sets the access time, the second the modification time. Flooring splits the
    // instant into whole seconds and a non-negative rest: 10.25 s becomes 10 and 250000000.
    const struct timespec times[2] = {
        {static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count()),
         static_cast<long>((since - std::chrono::floor<std::chrono::seconds>(since)).count())},
        {static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count()),
         static_cast<long>((since - std::chrono::floor<std::chrono::seconds>(since)).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const LockManager manager =
        NewLockManager(dir.str()).WithNowFunc([&] { return now; }).WithProcessLivenessFunc(c.liveness);
    auto handle = manager.Acquire("job", c.options);
    EXPECT_EQ(handle.has_value(), c.broken) << c.label;
    if (handle) {
      // Breaking must end with the new holder's file under the name, not just with the old one
      // gone.
      auto meta = DecodeLockMetadata(strutil::ReadTestFile(path));
      ASSERT_TRUE(meta.has_value()) << c.label;
      EXPECT_EQ(meta->LockID, handle->LockID()) << c.label;
    } else {
      EXPECT_TRUE(HasErrorKind(handle.error(), ErrDownloadRuntimeLockHeld())) << c.label;
    }
    // Nothing but the lock and the guard stays behind either way.
    EXPECT_EQ(lockTestNames(dir.str()), (std::vector<std::string>{"job.lock", "job.lock.guard"})) << c.label;
  }
}

TEST(LockManagerTest, ReleaseAfterBreakLeavesNewHolder) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const LockInstant now = lockTestNow();
  // The clock set back ten minutes makes this lock look old at once; the second manager uses the
  // real clock, so its one minute limit has passed.
  auto first = NewLockManager(dir.str()).WithNowFunc([&] { return now - 10min; }).Acquire("job", {});
  ASSERT_TRUE(first.has_value());
  auto second = NewLockManager(dir.str()).Acquire("job", lockTestOptions(1min, false));
  ASSERT_TRUE(second.has_value());
  // The first holder has lost the lock without being told. Its release still succeeds, but finds
  // another id in the file and must not remove it.
  ASSERT_TRUE(first->Release().has_value());
  auto meta = DecodeLockMetadata(strutil::ReadTestFile(dir.child("job.lock")));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->LockID, second->LockID());
}

// A lock file replaced between judging and removing (by a process that
// ignored the guard) is not the stale one: the breaker must leave it.
TEST(LockManagerTest, BreakerKeepsALockThatReplacedTheStaleOne) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const std::string path = dir.child("job.lock");
  const std::string host = lockTestHostname();
  lockTestPlant(path, 4242, host, lockTestNow());
  std::string freshID;
  // The liveness test runs after the lock file was read and before it is removed, which makes it
  // the point at which to swap the file.
  const LockManager manager = NewLockManager(dir.str()).WithProcessLivenessFunc([&](std::int64_t) {
    fs::remove(path);
    // Taken in a directory of its own, so it has its own guard and does not meet the one the outer
    // Acquire is working under.
    auto fresh = NewLockManager(dir.str() + "/other").Acquire("job", {});
    EXPECT_TRUE(fresh.has_value());
    freshID = fresh->LockID();
    fs::rename(fresh->Path(), path);
    // Reports the planted holder as dead, so the outer Acquire goes on to break what it judged and
    // has to notice that the file is now a different one.
    return ProcessLivenessAnswer{false, true};
  });
  auto handle = manager.Acquire("job", lockTestOptions(0s, true));
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(HasErrorKind(handle.error(), ErrDownloadRuntimeLockHeld()));
  auto meta = DecodeLockMetadata(strutil::ReadTestFile(path));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->LockID, freshID);
  // "other" is the directory of the swapped-in lock; no temporary of the refused attempt may
  // remain next to it.
  EXPECT_EQ(lockTestNames(dir.str()), (std::vector<std::string>{"job.lock", "job.lock.guard", "other"}));
}

TEST(LockManagerTest, ProcessLivenessOfRealProcesses) {
  // Zero and negative numbers address process groups when signalling, so they must be answered as
  // unknown rather than as some process.
  EXPECT_EQ(ProcessLiveness(0).known, false);
  EXPECT_EQ(ProcessLiveness(-5).known, false);
  const ProcessLivenessAnswer self = ProcessLiveness(::getpid());
  EXPECT_TRUE(self.alive && self.known);
  const pid_t child = ::fork();
  // Leaves at once, so the child does not run the exit handlers or the remaining tests it
  // inherited.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Reaping first makes this the case of a pid that no longer exists, rather than that of a
  // zombie.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const ProcessLivenessAnswer gone = ProcessLiveness(child);
  EXPECT_TRUE(!gone.alive && gone.known);
  ASSERT_TRUE(self.startedAt.has_value());
  // The second of slack allows for a start time that comes out slightly ahead of the clock.
  EXPECT_LE(*self.startedAt, lockTestNow() + 1s);
}

// This process holds a lock file written before it started: the pid was
// reused, and the lock is broken without any waiting. A lock it wrote
// itself stays.
TEST(LockManagerTest, PidReusedByAYoungerProcessCountsAsGone) {
  const std::string host = lockTestHostname();
  // Needs a system that reports start times; the dereference has no fallback.
  const LockInstant started = *ProcessLiveness(::getpid()).startedAt;
  struct Case {
    LockInstant createdAt;
    bool broken;
  };
  // Both locks name this live process. One dated an hour before it started must belong to an
  // earlier owner of the pid and is broken; one dated now is its own and stays.
  for (const Case& c : {Case{started - 1h, true}, Case{lockTestNow(), false}}) {
    strutil::ScopedTempDir dir{"sellbox-lock"};
    lockTestPlant(dir.child("job.lock"), ::getpid(), host, c.createdAt);
    // Uses the real liveness test, unlike the table of breaking rules above.
    auto handle = NewLockManager(dir.str()).Acquire("job", lockTestOptions(0s, true));
    EXPECT_EQ(handle.has_value(), c.broken);
  }
}

// --- several processes ---

enum class LockTestMode { Plain, Durable };

// Each child takes the lock many times; while it holds it, it creates a
// marker file exclusively, so a second holder would find the marker.
TEST(LockManagerTest, ProcessesContendingHoldOneAtATime) {
  for (const LockTestMode mode : {LockTestMode::Plain, LockTestMode::Durable}) {
    strutil::ScopedTempDir dir{"sellbox-lock"};
    const std::string root = dir.child("store");
    if (mode == LockTestMode::Durable) {
      // Creates the store and closes it again before forking, so the children find it ready and
      // inherit no open store from this process.
      auto opened = OpenRuntimeStorage(root, {});
      ASSERT_TRUE(opened.has_value()) << opened.error().Text();
      ASSERT_TRUE(opened->Close().has_value());
    }
    const std::string marker = dir.child("holder");
    const std::string tally = dir.child("tally");
    constexpr int kChildren = 4;
    constexpr int kRounds = 25;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Test failures recorded in a child are lost to the parent, so a child reports by exit
        // code: 10 to 14 tell which step went wrong.
        int code = 0;
        std::optional<RuntimeStorage> runtime;
        // In durable mode this is a placeholder, replaced once the store is open.
        LockManager manager = NewLockManager(root + "/plain-locks");
        if (mode == LockTestMode::Durable) {
          auto opened = OpenExistingRuntimeStorage(root, {});
          if (!opened) ::_exit(10);
          runtime = std::move(*opened);
          manager = runtime->Control.Locks();
        }
        // A round counts once the lock was taken and let go, so refused attempts are retried until
        // 25 succeed or a code is set.
        for (int taken = 0; taken < kRounds && code == 0;) {
          auto handle = manager.Acquire("shared", {.Owner = "child"});
          if (!handle) {
            // Being refused as held is expected under contention. Another error sets the code, and
            // the loop condition then ends the child.
            if (!HasErrorKind(handle.error(), ErrDownloadRuntimeLockHeld())) code = 11;
            std::this_thread::sleep_for(200us);
            continue;
          }
          // Exclusive creation fails if the file exists, so an overlap of two holders is caught by
          // the file system, independently of the lock under test.
          const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (fd < 0) {
            code = 12;  // someone else holds it too
          } else {
            ::close(fd);
            // One byte is appended per hold, giving a count that survives the children.
            const int t = ::open(tally.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            (void)!::write(t, "x", 1);
            ::close(t);
            // Staying inside for a moment gives the other children a chance to collide.
            std::this_thread::sleep_for(100us);
            ::unlink(marker.c_str());
          }
          // The marker must be gone before the release; the other way round, the next holder could
          // find it and report an overlap that never was.
          if (!handle->Release()) code = 13;
          ++taken;
        }
        // The last handle went out of scope with its loop round, so no lease is left for Close to
        // wait on.
        if (runtime && !runtime->Close()) code = 14;
        ::_exit(code);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
    }
    // Four children with 25 rounds each leave 100 bytes; fewer would mean that holds were lost.
    EXPECT_EQ(strutil::ReadTestFile(tally).size(), static_cast<std::size_t>(kChildren * kRounds));
  }
}

// A holder killed with SIGKILL: the durable lock is free at once (the OS
// dropped its file lock); the plain lock is broken by the orphan rule.
TEST(LockManagerTest, KilledHolderRecovers) {
  for (const LockTestMode mode : {LockTestMode::Plain, LockTestMode::Durable}) {
    strutil::ScopedTempDir dir{"sellbox-lock"};
    const std::string root = dir.child("store");
    std::optional<RuntimeStorage> runtime;
    // Parent and child build their managers on the same directory, so they compete for the same
    // file.
    LockManager manager = NewLockManager(root + "/plain-locks");
    if (mode == LockTestMode::Durable) {
      auto opened = OpenRuntimeStorage(root, {});
      ASSERT_TRUE(opened.has_value());
      runtime = std::move(*opened);
      manager = runtime->Control.Locks();
    }
    // Tells the parent that the child holds the lock, so the kill cannot come too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      LockManager childManager = NewLockManager(root + "/plain-locks");
      std::optional<RuntimeStorage> childRuntime;
      if (mode == LockTestMode::Durable) {
        // The child opens the store itself instead of using the one inherited through fork, so the
        // hold belongs to the child's process.
        auto opened = OpenExistingRuntimeStorage(root, {});
        if (!opened) ::_exit(10);
        childRuntime = std::move(*opened);
        childManager = childRuntime->Control.Locks();
      }
      auto handle = childManager.Acquire("job", {});
      // The child reports either outcome, then sleeps with the lock in hand until it is killed.
      const char ok = handle ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that exits early ends this read with 0
    // bytes instead of leaving it hanging.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    // Orphan recovery is requested while the holder still lives, so the lock must stand. The
    // durable manager does not consult these options at all.
    auto whileAlive = manager.Acquire("job", lockTestOptions(0s, true));
    ASSERT_FALSE(whileAlive.has_value());
    EXPECT_TRUE(HasErrorKind(whileAlive.error(), ErrDownloadRuntimeLockHeld()));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped its files are closed and its pid is gone, so both kinds of lock can
    // be judged without a race.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    if (mode == LockTestMode::Plain) {
      // Without a breaking rule the dead holder's file stays held.
      auto stuck = manager.Acquire("job", {});
      ASSERT_FALSE(stuck.has_value());
      EXPECT_TRUE(HasErrorKind(stuck.error(), ErrDownloadRuntimeLockHeld()));
    }
    // The durable lock must come free with default options; the plain one needs the orphan rule.
    const LockOptions options = mode == LockTestMode::Plain ? lockTestOptions(0s, true) : LockOptions{};
    auto after = manager.Acquire("job", options);
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    ASSERT_TRUE(after->Release().has_value());
    // The close follows the release, since it would otherwise wait for the lease of a lock held by
    // this same thread.
    if (runtime) {
      ASSERT_TRUE(runtime->Close().has_value());
    }
  }
}

// A holder killed while its lock file is still a temporary leaves that
// temporary; the next acquire of the lock removes it.
TEST(LockManagerTest, AcquireSweepsTheTemporaryOfAWriterKilledMidWrite) {
  strutil::ScopedTempDir dir{"sellbox-lock"};
  const std::string locks = dir.child("locks");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // The callback runs with the temporary written but not yet linked, then never returns, so the
    // kill lands in exactly that window.
    const LockManager paused = NewLockManager(locks).WithBeforeLockCommit([&] {
      (void)!::write(ready[1], "y", 1);
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    });
    (void)paused.Acquire("job", {});
    ::_exit(1);
  }
  ::close(ready[1]);
  char ok = 0;
  // Returns once the temporary is on disk.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  auto isTemporary = [](const std::string& name) { return name.ends_with(".tmp"); };
  const auto left = lockTestNames(locks);
  // Checks the starting point: without a leftover, the sweep below would pass while proving
  // nothing.
  ASSERT_EQ(std::count_if(left.begin(), left.end(), isTemporary), 1) << "the kill left no temporary to sweep";

  // No breaking option is needed, because the killed writer never got as far as the lock's name.
  // Its hold on the guard ended with its process.
  auto handle = NewLockManager(locks).Acquire("job", {});
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  const auto after = lockTestNames(locks);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), isTemporary), 0);
  EXPECT_EQ(after, (std::vector<std::string>{"job.lock", "job.lock.guard"}));
  ASSERT_TRUE(handle->Release().has_value());
}

TEST(LockManagerTest, DurableLockHeldInProcessAndAcrossStoreClose) {
  const storage_testing::TempRuntimeStorage store("sellbox-lock");
  const std::string& root = store.root();
  const RuntimeStorage& runtime = store.storage();
  const LockManager manager = runtime.Control.Locks();
  EXPECT_EQ(manager.Dir(), root + "/locks");
  // The folder read off a manager the store hands back outlives that manager.
  const std::string& folder = runtime.Control.Locks().Dir();
  // On a temporary manager Dir returns a copy, and binding it to a const reference keeps that copy
  // alive to the end of the test. A reference into the manager would dangle here.
  EXPECT_EQ(folder, root + "/locks");

  auto first = manager.Acquire("job", {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Path(), root + "/locks/job.lock");
  auto meta = DecodeLockMetadata(strutil::ReadTestFile(first->Path()));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->LockID, first->LockID());
  // Default options leave the owner blank, which is recorded as the process id.
  EXPECT_EQ(meta->Owner, "pid:" + std::to_string(::getpid()));

  // Another open of the same store in this process shares the in-process lock.
  auto again = OpenExistingRuntimeStorage(root, {});
  ASSERT_TRUE(again.has_value());
  // Two managers with two sets of options make four attempts. Even a 1 ns limit with orphan
  // recovery changes nothing, as the durable path reads neither option.
  for (const LockManager& other : {manager, again->Control.Locks()}) {
    for (const LockOptions& options : {LockOptions{}, lockTestOptions(1ns, true)}) {
      auto second = other.Acquire("job", options);
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().Text(), "download runtime lock held: job");
    }
  }
  // This open can close although "job" is held through the other one: the lease belongs to the
  // open that took the lock, and the refused attempts gave theirs back.
  ASSERT_TRUE(again->Close().has_value());

  // Close waits for the held lock's lease.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(runtime.Close().has_value());
    closed = true;
  });
  // Time for a Close that does not wait to return. A slow thread could at most hide such a fault,
  // not make a correct run fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());
  // Ending the lease is what lets the closer thread finish, so the release has to come before the
  // join.
  ASSERT_TRUE(first->Release().has_value());
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(fs::exists(root + "/locks/job.lock"));
  // The stored first result is returned without touching the store, which is closed by now.
  EXPECT_TRUE(first->Release().has_value());

  auto afterClose = manager.Acquire("job", {});
  ASSERT_FALSE(afterClose.has_value());
  // The refusal of the lease is passed on as it is, without the lock name.
  EXPECT_TRUE(afterClose.error().SameValue(ErrObjectStoreClosed()));
}

TEST(LockManagerTest, DurableReleaseLeavesAReplacedMetadataFile) {
  const storage_testing::TempRuntimeStorage store("sellbox-lock");
  const RuntimeStorage& runtime = store.storage();
  auto handle = runtime.Control.Locks().Acquire("job", {});
  ASSERT_TRUE(handle.has_value());
  // Overwrites the metadata with a foreign id while the operating-system lock is still held.
  lockTestPlant(handle->Path(), 1, "h", lockTestNow());
  // Success means that the locks were given back; leaving a foreign file in place is not an error.
  ASSERT_TRUE(handle->Release().has_value());
  EXPECT_TRUE(fs::exists(handle->Path()));
  // The name is free again all the same.
  auto next = runtime.Control.Locks().Acquire("job", {});
  // The leftover file does not block the name, because the durable protocol decides by its locks
  // and not by the metadata.
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->Release().has_value());
  ASSERT_TRUE(runtime.Close().has_value());
}

// A durable handle dropped without Release still frees the name and the
// store's lease, so the store can close.
TEST(LockManagerTest, DroppedDurableHandleGivesBackItsHold) {
  const storage_testing::TempRuntimeStorage store("sellbox-lock");
  const RuntimeStorage& runtime = store.storage();
  {
    // The only copy of the handle ends with this block, and its destructor gives back the locks
    // and the lease. The metadata file stays behind, and the next holder replaces it.
    auto handle = runtime.Control.Locks().Acquire("job", {});
    ASSERT_TRUE(handle.has_value());
  }
  auto next = runtime.Control.Locks().Acquire("job", {});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_TRUE(next->Release().has_value());
  // Would not return if the dropped handle had kept its lease.
  ASSERT_TRUE(runtime.Close().has_value());
}

// The probe tells a lock held here or by another process from a free one,
// and leaves nothing behind: no file, and the name free for the next holder.
TEST(LockManagerTest, DurableProbeTellsHeldFromFreeAndLeavesNothing) {
  const storage_testing::TempRuntimeStorage store("sellbox-lock");
  const std::string& root = store.root();
  const RuntimeStorage& runtime = store.storage();
  const LockManager manager = runtime.Control.Locks();
  auto locksDir = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root + "/locks")) names.push_back(entry.path().filename());
    return names;
  };
  // Taken before any lock of this test, as the state to which the directory must return.
  const auto before = locksDir();

  auto free = manager.Held("job");
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_FALSE(*free);
  EXPECT_EQ(locksDir(), before);

  auto mine = manager.Acquire("job", {});
  ASSERT_TRUE(mine.has_value());
  // The in-process lock refuses a second taker even from the holding manager, so a caller's own
  // hold is reported as held.
  auto heldHere = manager.Held("job");
  ASSERT_TRUE(heldHere.has_value());
  EXPECT_TRUE(*heldHere);
  ASSERT_TRUE(mine->Release().has_value());

  // Another process holds it until told to let go.
  int toChild[2];
  // One pipe for each direction: the child says that it has the lock, the parent says when to let
  // go.
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = OpenExistingRuntimeStorage(root, {});
    if (!other) ::_exit(10);
    auto held = other->Control.Locks().Acquire("job", {.Owner = "other"});
    // The answer is sent even if the lock was refused, so the parent is not left waiting; the
    // child then blocks until the parent writes.
    char c = held ? 'h' : 'f';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    if (held && !held->Release()) ::_exit(11);
    ::_exit(other->Close() ? 0 : 12);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');
  // Probed between the child's report and the signal to let go, so the lock is surely held. The
  // result is asserted after the child is reaped, since stopping here would leave the child
  // waiting.
  auto heldThere = manager.Held("job");
  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
  ASSERT_TRUE(heldThere.has_value()) << heldThere.error().Text();
  EXPECT_TRUE(*heldThere);

  // Succeeds only if both the child's release and the probe above left the name free.
  auto next = manager.Acquire("job", {});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  ASSERT_TRUE(next->Release().has_value());
  EXPECT_EQ(locksDir(), before);

  // The name is checked before the kind of manager or the state of the store.
  EXPECT_FALSE(manager.Held("a/b").has_value());
  // A plain manager has no binding to probe through, so it fails rather than answer "free".
  EXPECT_FALSE(NewLockManager(store.dir() + "/plain").Held("job").has_value());
  ASSERT_TRUE(runtime.Close().has_value());
  auto closed = manager.Held("job");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().SameValue(ErrObjectStoreClosed()));
}

TEST(LockManagerTest, MetadataDecodingIsLenient) {
  bool set = true;
  // Member names match regardless of case, an unknown member is skipped together with its nested
  // value, and null counts as absent.
  auto meta = DecodeLockMetadata(
      R"({"LOCKID":"abc","pid":7,"extra":{"x":[1]},"createdAt":"2024-05-01T15:00:00.25+02:00","hostname":null})",
      &set);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(meta->LockID, "abc");
  EXPECT_EQ(meta->PID, 7);
  EXPECT_TRUE(set);
  // 15:00:00.25 at two hours ahead of UTC is 13:00:00.25 in UTC.
  EXPECT_EQ(meta->CreatedAt, LockInstant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}} + 13h + 250ms);
  ASSERT_TRUE(DecodeLockMetadata(R"({"pid":1})", &set).has_value());
  // The flag was true before the call, so the decoder has to write false and not merely leave it
  // alone.
  EXPECT_FALSE(set);
  // An array, a number given as a string, text that is no time, and a document cut short.
  for (const char* bad : {"[]", R"({"pid":"7"})", R"({"createdAt":"yesterday"})", "{"}) {
    EXPECT_FALSE(DecodeLockMetadata(bad).has_value()) << bad;
  }
}

// Lock files outlive the process that wrote them: their bytes and the
// faults a damaged one reports are held exactly.
TEST(LockManagerTest, MetadataBytesAndFaults) {
  LockMetadata full;
  full.SchemaVersion = std::string(kLockSchemaVersion);
  full.LockID = "0123456789abcdef0123456789abcdef";
  full.DownloadJobID = "job-1";
  // Quotes inside a value have to come out escaped.
  full.Owner = "stage \"a\"";
  full.Hostname = "host-x";
  full.PID = 4242;
  // 250 ms is written as ".25", with no trailing zero.
  full.CreatedAt = LockInstant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}} + 13h + 250ms;
  auto fullBytes = MarshalLockMetadata(full);
  ASSERT_TRUE(fullBytes);
  EXPECT_EQ(*fullBytes, "{\n  \"schemaVersion\": \"download_runtime_lock_v1\",\n  \"lockId\": \"0123456789abcdef0123456789abcdef\",\n  \"downloadJobId\": \"job-1\",\n  \"owner\": \"stage \\\"a\\\"\",\n  \"hostname\": \"host-x\",\n  \"pid\": 4242,\n  \"createdAt\": \"2024-05-01T13:00:00.25Z\"\n}\n");
  auto minimalBytes = MarshalLockMetadata(LockMetadata{});
  ASSERT_TRUE(minimalBytes);
  // An empty host name is the one member left out; the other empty strings and the zero pid are
  // written, and the zero instant appears as the start of 1970.
  EXPECT_EQ(*minimalBytes, "{\n  \"schemaVersion\": \"\",\n  \"lockId\": \"\",\n  \"downloadJobId\": \"\",\n  \"owner\": \"\",\n  \"pid\": 0,\n  \"createdAt\": \"1970-01-01T00:00:00Z\"\n}\n");
  bool set = true;
  auto back = DecodeLockMetadata(*fullBytes, &set);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(set);
  // Decoding and writing again must give the same bytes, so nothing is lost or reformatted on the
  // way.
  EXPECT_EQ(*MarshalLockMetadata(*back), *fullBytes);
  auto minimal = DecodeLockMetadata(*minimalBytes, &set);
  ASSERT_TRUE(minimal);
  // The missing host name decodes to empty and is therefore left out again.
  EXPECT_EQ(*MarshalLockMetadata(*minimal), *minimalBytes);
  // Of a repeated key the last one holds.
  auto repeated = DecodeLockMetadata(R"({"pid":1,"pid":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->PID, 2);

  // With two faults in one document, the one at "owner" is reported and not the later one at
  // "pid". A fraction is refused for the pid rather than rounded, and the message quotes the
  // number.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"pid":"7"})", R"(json: cannot unmarshal string into field "pid" of type int64)"},
      {R"({"pid":7.5})", R"(json: cannot unmarshal number 7.5 into field "pid" of type int64)"},
      {R"({"owner":true,"pid":"7"})", R"(json: cannot unmarshal bool into field "owner" of type string)"},
      {R"({"createdAt":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: invalid format)"},
      {R"({"createdAt":5})", R"(json: cannot unmarshal number into field "createdAt" of type string)"},
      {"[]", "json: cannot unmarshal array into record"},
      {"7", "json: cannot unmarshal number into record"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : faults) {
    auto got = DecodeLockMetadata(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want) << text;
  }
  // A bare null passes as a record without members, whereas an array or a number at the top level
  // is refused.
  ASSERT_TRUE(DecodeLockMetadata("null", &set));
  EXPECT_FALSE(set);
}

}  // namespace
}  // namespace sellbox::objectstore
