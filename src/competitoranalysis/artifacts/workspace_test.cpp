/*
 * Exercises the artifact workspace on a real directory, from the claim of a root through locking
 * to the clean-up of leftovers. Ensure writes the owner manifest and the directories, and the
 * lock, heartbeat and recovery tests all start from that state. A lock is a JSON record in
 * write.lock whose token tells its holder from others, and a background beat keeps the file's time
 * fresh while it is held. Recovery takes the held lock as an argument, so a lock is acquired
 * before it. The lock and heartbeat tests shorten the timings and set file times back, so that
 * waits and expiry show quickly.
 */
#include "competitoranalysis/artifacts/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/test_files.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Keeps the test directory as the root to claim, while ws() names the workspace inside it. Ensure
// and load take the root; the lock and recovery calls take the workspace path.
class ArtifactWorkspaceTest : public test::OwnDirTest {
 protected:
  ArtifactWorkspaceTest() : OwnDirTest("ws") {}
  std::string ws() const { return (dir_ / ".competitor-analysis").string(); }
  ctx::Context bg_;
};

// The first call claims an empty root; the later ones find the manifest and must accept it, since
// a root is reused from run to run.
TEST_F(ArtifactWorkspaceTest, EnsureClaimsOnceAndValidatesAfterwards) {
  auto made = ensureArtifactWorkspace(bg_, dir_.string());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, ws());
  EXPECT_EQ(strutil::ReadTestFile(dir_ / ".competitor-analysis-owner.json"),
            "{\n  \"schema_version\": 1,\n  \"owner\": \"tarvo-cli/competitor-analysis\",\n  \"workspace\": "
            "\".competitor-analysis\",\n  \"owned_paths\": [\n    \".competitor-analysis-owner.json\",\n    "
            "\".competitor-analysis\",\n    \".competitor-analysis/current.json\",\n    \".competitor-analysis/runs\",\n"
            "    \".competitor-analysis/staging\",\n    \".competitor-analysis/write.lock\"\n  ]\n}\n");
  for (const char* p : {".competitor-analysis", ".competitor-analysis/runs", ".competitor-analysis/staging"}) {
    // The mask keeps the permission bits and drops file type and the like. What remains must be
    // exactly 0700, so neither group nor others may list or enter these directories.
    EXPECT_EQ(fs::status(dir_ / p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  // The manifest is held to 0600, readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir_ / ".competitor-analysis-owner.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  EXPECT_TRUE(loadArtifactWorkspace(bg_, dir_.string()));
}

// The cases share one root and build on each other: the directory made first stays, and only the
// manifest beside it changes from step to step.
TEST_F(ArtifactWorkspaceTest, RefusesWorkspacesItDoesNotOwn) {
  // A workspace directory without a manifest may hold someone's own files, so it must be refused
  // and not claimed by writing a manifest next to it.
  fs::create_directories(dir_ / ".competitor-analysis");
  auto unclaimed = ensureArtifactWorkspace(bg_, dir_.string());
  // Fatal, because reading error() from an expected that holds a value is undefined behaviour.
  ASSERT_FALSE(unclaimed);
  EXPECT_THAT(unclaimed.error().Text(), HasSubstr("refuse to take ownership of existing artifact workspace"));

  strutil::WriteTestFile(dir_ / ".competitor-analysis-owner.json", "{\"schema_version\":1,\"owner\":\"someone-else\"}");
  auto foreign = ensureArtifactWorkspace(bg_, dir_.string());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "artifact workspace owner manifest is not owned by tarvo-cli/competitor-analysis");
  // Cut off in the middle of a key, so this fails in decoding, before ownership can be judged.
  strutil::WriteTestFile(dir_ / ".competitor-analysis-owner.json", "{\"sche");
  EXPECT_THAT(ensureArtifactWorkspace(bg_, dir_.string()).error().Text(),
              HasSubstr("decode artifact workspace owner manifest: "));
  // The old file has to go first: create_symlink throws when the name is already taken.
  fs::remove(dir_ / ".competitor-analysis-owner.json");
  // The refusal must be about the link itself. The expected text speaks of the file type, not of
  // decoding or of ownership, so the target's contents play no part.
  fs::create_symlink("/etc/hostname", dir_ / ".competitor-analysis-owner.json");
  EXPECT_THAT(ensureArtifactWorkspace(bg_, dir_.string()).error().Text(),
              HasSubstr("artifact workspace owner manifest is not a regular file: "));

  // Loading never creates anything.
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  auto load = loadArtifactWorkspace(bg_, other.string());
  ASSERT_FALSE(load);
  EXPECT_THAT(load.error().Text(), HasSubstr("read artifact workspace owner manifest: "));
  // The failed load must leave the root as it was; a directory left here without a manifest would
  // make a later ensure refuse the root.
  EXPECT_FALSE(fs::exists(other / ".competitor-analysis"));
}

// Follows one lock file through three acquisitions: held, contended, then replaced by another
// record while its holder still believes it owns it.
TEST_F(ArtifactWorkspaceTest, LockIsExclusiveAndReleasedWhenOwned) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  auto lock = acquireArtifactWorkspaceLockContext(bg_, ws());
  ASSERT_TRUE(lock) << lock.error().Text();
  const std::string record = strutil::ReadTestFile(ws() + "/write.lock");
  // MatchesRegex must match the whole text, so the member order and the final newline are fixed
  // too. The token is 32 hex digits, that is 128 bits.
  EXPECT_THAT(record, MatchesRegex("\\{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"[0-9a-f]{32}\","
                                   "\"pid\":[0-9]+,\"created_at\":\"[0-9T:.-]+Z\"\\}\n"));
  // The call returns an error object that is false when there is no error, so EXPECT_FALSE here
  // means the lock is still owned. The same reading applies to release().
  EXPECT_FALSE((*lock)->assertOwned());

  ArtifactLockTiming quick;
  // Bounds how long the losing attempt waits; the same value appears in the message as "after
  // 200ms".
  quick.wait = 200ms;
  auto second = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "acquire artifact output lock " + ws() + "/write.lock: timed out after 200ms");

  EXPECT_FALSE((*lock)->release());
  // Release has to delete the file, since its presence is what keeps the next attempt out.
  EXPECT_FALSE(fs::exists(ws() + "/write.lock"));
  auto third = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
  ASSERT_TRUE(third);
  // Someone else's lock in its place: ownership fails and release leaves it.
  strutil::WriteTestFile(ws() + "/write.lock", "{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"other\"}\n");
  // The replacement names the same owner and differs in its token, so the token is what proves
  // possession. Comparing the owner alone would accept it.
  EXPECT_EQ((*third)->assertOwned().Text(), "artifact output lock ownership changed");
  EXPECT_EQ((*third)->release().Text(), "artifact output lock ownership changed");
  // Deleting the file here would take the lock away from whoever now holds it.
  EXPECT_TRUE(fs::exists(ws() + "/write.lock"));
}

// Both conditions are tried apart: our own record that is too young, and a very old record of
// another owner. Only a record that is ours and old may be removed.
TEST_F(ArtifactWorkspaceTest, StaleLocksAreReapedOnlyWhenOursAndOld) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const std::string lockPath = ws() + "/write.lock";
  ArtifactLockTiming quick;
  quick.wait = 200ms;
  // A dead holder's record, just over two minutes old: reaped at once.
  strutil::WriteTestFile(lockPath, "{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"dead\",\"pid\":1,\"created_at\":\"x\"}\n");
  // 121 seconds is just past the two-minute limit. The wait is only 200ms, so the acquisition
  // succeeds only if the record is removed and not waited out.
  test::ageBy(lockPath, 121);
  auto taken = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_FALSE((*taken)->release());
  // A fresh lock, or an old one of another owner, is waited for.
  strutil::WriteTestFile(lockPath, "{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"live\"}\n");
  // 100 seconds is still under the limit, so a holder whose beat is merely late keeps its lock.
  test::ageBy(lockPath, 100);
  EXPECT_THAT(acquireArtifactWorkspaceLockContext(bg_, ws(), quick).error().Text(), HasSubstr("timed out after"));
  strutil::WriteTestFile(lockPath, "{\"owner\":\"other\",\"token\":\"t\"}\n");
  test::ageBy(lockPath, 1000);
  EXPECT_THAT(acquireArtifactWorkspaceLockContext(bg_, ws(), quick).error().Text(), HasSubstr("timed out after"));
  // Timing out is not enough: the other owner's record must also be untouched, byte for byte.
  EXPECT_EQ(strutil::ReadTestFile(lockPath), "{\"owner\":\"other\",\"token\":\"t\"}\n");
}

TEST_F(ArtifactWorkspaceTest, HeartbeatRefreshesAndFailsWhenTheLockIsTaken) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const std::string lockPath = ws() + "/write.lock";
  ArtifactLockTiming quick;
  // A beat every 50ms gives the polling below many chances to see one.
  quick.heartbeat = 50ms;
  auto lock = acquireArtifactWorkspaceLockContext(bg_, ws(), quick);
  ASSERT_TRUE(lock);
  // Set back after acquiring, so a recent time can only come from a beat and not from the creation
  // of the file.
  test::ageBy(lockPath, 500);
  // Polled rather than slept: a loaded machine may delay a beat.
  auto waitFor = [](const std::function<bool()>& done) {
    // At most 200 sleeps of 25ms, about five seconds, and less as soon as the condition holds. The
    // condition is asked once more at the end, so a change during the last sleep still counts.
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(25ms);
    return done();
  };
  // The file was made to look 500 seconds old, so an age under 10 seconds shows that the beat has
  // touched it.
  EXPECT_TRUE(waitFor([&] { return fs::file_time_type::clock::now() - fs::last_write_time(lockPath) < 10s; }));
  EXPECT_FALSE((*lock)->assertOwned());
  // Replaced whole (as another writer would), so the beat never reads half a file.
  strutil::WriteTestFile(lockPath + ".new", "{\"owner\":\"tarvo-cli/competitor-analysis\",\"token\":\"thief\"}\n");
  // Rename swaps the whole file in one step on the same file system, so a reader sees either the
  // old record or the new one.
  fs::rename(lockPath + ".new", lockPath);
  // The heartbeat wording appears only once a later beat has met the replaced record, so it has to
  // be waited for.
  EXPECT_TRUE(waitFor([&] { return (*lock)->assertOwned().Text().starts_with("artifact output lock heartbeat failed"); }));
  EXPECT_EQ((*lock)->assertOwned().Text(), "artifact output lock heartbeat failed: artifact output lock ownership changed");
}

// Each leftover differs in its proof of ownership: a has a staging marker, b a snapshot manifest,
// c neither, and d a marker of another owner. Only a and b may go; whatever cannot be shown to be
// ours stays.
TEST_F(ArtifactWorkspaceTest, RecoveryRemovesOnlyOwnedLeftovers) {
  ASSERT_TRUE(ensureArtifactWorkspace(bg_, dir_.string()));
  const fs::path staging = fs::path(ws()) / "staging";
  strutil::WriteTestFile(staging / "a" / ".staging-owner.json",
      "{\"schema_version\":1,\"owner\":\"tarvo-cli/competitor-analysis\",\"kind\":\"staging\",\"token\":\"t\"}");
  strutil::WriteTestFile(staging / "a" / "data.json", "{}");
  strutil::WriteTestFile(staging / "b" / "manifest.json", "{\"schema_version\":1,\"owner\":\"tarvo-cli/competitor-analysis\"}");
  strutil::WriteTestFile(staging / "c" / "notes.txt", "mine");
  strutil::WriteTestFile(staging / "d" / ".staging-owner.json", "{\"schema_version\":1,\"owner\":\"x\",\"kind\":\"staging\",\"token\":\"t\"}");
  strutil::WriteTestFile(staging / "loose.txt", "file");
  strutil::WriteTestFile(fs::path(ws()) / ".current.json-123", "{\"schema_version\":1,\"owner\":\"tarvo-cli/competitor-analysis\"}\n");
  // Truncated JSON proves nothing about its owner, so this pointer file is kept while its
  // well-formed neighbour is removed.
  strutil::WriteTestFile(fs::path(ws()) / ".current.json-456", "{\"schema_vers");
  auto lock = acquireArtifactWorkspaceLockContext(bg_, ws());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(recoverArtifactTransactions(bg_, ws(), **lock));
  EXPECT_FALSE(fs::exists(staging / "a"));
  EXPECT_FALSE(fs::exists(staging / "b"));
  EXPECT_TRUE(fs::exists(staging / "c" / "notes.txt"));
  EXPECT_TRUE(fs::exists(staging / "d"));
  EXPECT_TRUE(fs::exists(staging / "loose.txt"));
  EXPECT_FALSE(fs::exists(fs::path(ws()) / ".current.json-123"));
  EXPECT_TRUE(fs::exists(fs::path(ws()) / ".current.json-456"));
  EXPECT_FALSE((*lock)->release());
}

// Two draws must differ, because the token is what tells one lock holder from the next.
TEST_F(ArtifactWorkspaceTest, TokensAreFreshHex) {
  auto a = newArtifactToken();
  auto b = newArtifactToken();
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace sellbox::competitoranalysis
