/*
 * Exercises the manifest lock on real files: taking it, refusing a second holder, refreshing,
 * releasing and breaking a stale one. Other holders are imitated by writing lock files by hand
 * with a chosen time and pid, and old files by setting their modification time back. Each test
 * that creates files works in its own temporary directory, so no lock carries over from one test
 * to the next.
 */
#include "app/chatanalysis/collect/manifest_lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/chatanalysis/shared/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

namespace mltfs = std::filesystem;

// Writes just the two members staleness is judged by, without the schema and manifest path of a
// real lock. An existing file is replaced. `createdAt` goes in unescaped, so it must hold no quote
// or backslash.
void mltWriteLock(const mltfs::path& p, const std::string& createdAt, long long pid) {
  std::ofstream(p) << "{\"created_at\": \"" << createdAt << "\", \"pid\": " << pid << "}";
}

// Returns void because ASSERT_EQ needs it; a failure ends this helper but not the test that called
// it.
void mltAge(const mltfs::path& p, long seconds) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

TEST(ChatManifestLock, AcquireWritesLockAndExcludesSecondRun) {
  strutil::ScopedTempDir tmp{"chatsplit-lock"};
  const std::string manifest = (tmp.path() / "c_parts.manifest.json").string();
  auto first = acquireManifestLock(manifest);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const std::string lockPath = manifest + ".lock";
  ASSERT_TRUE(mltfs::exists(lockPath));
  // Masking with perms::all drops the set-id and sticky bits, leaving 0644 to compare.
  EXPECT_EQ(mltfs::status(lockPath).permissions() & mltfs::perms::all,
            mltfs::perms::owner_read | mltfs::perms::owner_write | mltfs::perms::group_read |
                mltfs::perms::others_read);

  const std::string text = strutil::ReadTestFile(lockPath);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto lock = jsonstrict::Decode(text);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(jsonstrict::SortedKeys(*lock), (std::vector<std::string>{"created_at", "manifest_file", "pid", "schema"}));
  EXPECT_EQ((*lock)["schema"], "chat_analysis_manifest_lock_v1");
  EXPECT_EQ((*lock)["manifest_file"], manifest);
  EXPECT_EQ((*lock)["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_TRUE((*lock)["created_at"].get<std::string>().ends_with("+08:00"));
  // Keys are written in byte order.
  EXPECT_LT(text.find("created_at"), text.find("manifest_file"));

  // The same process asking again is refused too: a run never locks twice.
  auto second = acquireManifestLock(manifest);
  // The first lock is still held, with a fresh time and a live pid, so there is nothing stale to
  // break and the call must fail.
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(isManifestLocked(second.error()));
  EXPECT_EQ(second.error().Find()->Message, "manifest is locked by another all-pending run");
  EXPECT_EQ(errors::ExitCode(second.error()), 30);

  // Refresh has to come before Release, while the file is still ours. The third acquisition then
  // shows that a released manifest can be locked again.
  EXPECT_TRUE(first->Refresh());
  first->Release();
  EXPECT_FALSE(mltfs::exists(lockPath));
  auto third = acquireManifestLock(manifest);
  EXPECT_TRUE(third.has_value());
}

// The takeover changes both the time and the pid, so this test does not tell which of them
// ownership is judged by.
TEST(ChatManifestLock, ReleaseLeavesAnotherRunsLockAlone) {
  strutil::ScopedTempDir tmp{"chatsplit-lock"};
  const std::string manifest = (tmp.path() / "m.json").string();
  auto held = acquireManifestLock(manifest);
  ASSERT_TRUE(held.has_value());
  // Someone broke our lock and took it over.
  mltWriteLock(manifest + ".lock", "2099-01-01T00:00:00+08:00", 1);
  EXPECT_FALSE(held->Refresh());
  held->Release();
  EXPECT_TRUE(mltfs::exists(manifest + ".lock"));
}

TEST(ChatManifestLock, Staleness) {
  strutil::ScopedTempDir tmp{"chatsplit-lock"};
  const mltfs::path lock = tmp.path() / "x.lock";
  const std::string fresh = nowCSTRFC3339();
  const long long self = ::getpid();
  const long long dead = chattest::ReapedChildPid();
  // Either sign is enough: an old time makes a lock stale despite a live pid, and a dead pid does
  // so despite a fresh time. Pid 0 names no holder, so the time alone decides. Pid 1 is always
  // running on a Unix system and usually belongs to another user, so it covers a live process that
  // is not ours.
  struct Case {
    const char* name;
    std::string createdAt;
    long long pid;
    bool stale;
  } cases[] = {
      {"old even with a live pid", "2000-01-01T00:00:00+08:00", self, true},
      {"own pid, fresh", fresh, self, false},
      {"live pid, fresh", fresh, 1, false},
      {"dead pid, fresh", fresh, dead, true},
      {"no pid, fresh time", fresh, 0, false},
      {"no pid, old time in UTC", "2000-01-01T00:00:00Z", 0, true},
  };
  for (const Case& c : cases) {
    mltWriteLock(lock, c.createdAt, c.pid);
    EXPECT_EQ(manifestLockIsStale(lock.string()), c.stale) << c.name;
  }
  // Not JSON: only the modification time counts.
  std::ofstream(lock) << "garbage";
  EXPECT_FALSE(manifestLockIsStale(lock.string()));
  mltAge(lock, 25 * 3600);
  EXPECT_TRUE(manifestLockIsStale(lock.string()));
  // A missing lock file counts as stale, not as held.
  EXPECT_TRUE(manifestLockIsStale((tmp.path() / "absent.lock").string()));
}

// The time is fresh, so only the dead pid lets this lock be broken.
TEST(ChatManifestLock, StaleLockIsBrokenAndRetaken) {
  strutil::ScopedTempDir tmp{"chatsplit-lock"};
  const std::string manifest = (tmp.path() / "m.json").string();
  mltWriteLock(manifest + ".lock", nowCSTRFC3339(), chattest::ReapedChildPid());
  auto lock = acquireManifestLock(manifest);
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  auto decoded = jsonstrict::Decode(strutil::ReadTestFile(manifest + ".lock"));
  ASSERT_TRUE(decoded.has_value());
  // Our pid in the file shows that a new lock was written rather than the old one kept.
  EXPECT_EQ((*decoded)["pid"], static_cast<std::int64_t>(::getpid()));
  // Nothing is left behind by the break.
  std::size_t entries = 0;
  // One entry, the new lock: the renamed stale file must be gone as well.
  for ([[maybe_unused]] const auto& e : mltfs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The parent directory does not exist, so creation fails for a reason other than an existing lock
// and must not be reported as a held manifest.
TEST(ChatManifestLock, OtherCreationFailuresAreReturned) {
  auto r = acquireManifestLock("/nonexistent-dir-chatsplit/m.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(isManifestLocked(r.error()));
}

// To kill(2), 0 and negative numbers stand for process groups rather than one process, hence false
// for both.
TEST(ChatManifestLock, ProcessAlive) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_FALSE(processAlive(chattest::ReapedChildPid()));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
