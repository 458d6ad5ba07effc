/*
 * Runs ScanLeaseDir over real temporary directories and checks both its answer and what is left on
 * disk afterwards. fakeOptions supplies the callbacks: a liveness answer chosen by pid, so no real
 * process is probed, and a tiny lease format that stores an age instead of a date. Each test
 * writes its entries, opens the directory, scans through that descriptor and compares the returned
 * block with the files that remain. The tests cover takeover by owner and age, ranking against the
 * scanner's own lease, and entries that are not regular files.
 */
#include "objectstore/lease_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::objectstore {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLivePID = 100;
constexpr std::int64_t kDeadPID = 200;
constexpr std::int64_t kReusedPID = 300;  // now held by a process started an hour ago

LockInstant nowInstant() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(LockClock::now()); }

// A pid outside the three constants gets known = false, which JudgeLeaseOwner turns into Unknown,
// so its lease blocks as Held. The live pid's start lies 24 hours back, before any lease the tests
// give it, so it never looks reused.
ProcessLivenessAnswer fakeLiveness(std::int64_t pid) {
  if (pid == kLivePID) return {true, true, nowInstant() - std::chrono::hours(24)};
  if (pid == kReusedPID) return {true, true, nowInstant() - std::chrono::hours(1)};
  if (pid == kDeadPID) return {false, true};
  return {false, false};
}

// Lease files hold "<pid> <seconds ago created>"; names "p<pid>-..." carry a pid.
LeaseScanOptions fakeOptions() {
  LeaseScanOptions o;
  o.ownName = "own";
  o.skipDirectories = true;
  o.liveness = fakeLiveness;
  o.now = nowInstant;
  o.decode = [](std::string_view, std::string_view bytes) -> std::optional<LeaseRecord> {
    std::int64_t pid = 0, ago = 0;
    const char* end = bytes.data() + bytes.size();
    auto [mid, ec] = std::from_chars(bytes.data(), end, pid);
    // The order matters: mid == end must be tested before *mid is read, since bytes such as "100"
    // leave nothing after the number. Empty bytes already fail in from_chars.
    if (ec != std::errc() || mid == end || *mid != ' ') return std::nullopt;
    if (std::from_chars(mid + 1, end, ago).ec != std::errc()) return std::nullopt;
    // The creation time is counted back from the moment of decoding, so "100 5" is always five
    // seconds old. With no rank set, a live lease blocks.
    return LeaseRecord{pid, nowInstant() - std::chrono::seconds(ago), std::nullopt};
  };
  o.namePID = [](std::string_view name) -> std::optional<std::int64_t> {
    std::int64_t pid = 0;
    // Parsing stops at the first non-digit, so "p200-x.json" yields 200, while "a.json" carries no
    // pid and leaves damage to be judged by age.
    if (!name.starts_with("p") || std::from_chars(name.data() + 1, name.data() + name.size(), pid).ec != std::errc()) {
      return std::nullopt;
    }
    return pid;
  };
  return o;
}

void writeAged(const fs::path& path, std::string_view bytes, std::chrono::seconds age) {
  // The temporary stream closes at the end of this statement; the bytes must be on file before
  // utimensat, or the later write would reset the modification time.
  std::ofstream(path) << bytes;
  const auto at = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One entry beside the scanner's own lease: what blocks, and what is taken over.
TEST(LeaseDir, GoneOwnersAndAbandonedDamageAreTakenOverTheRestBlocksWithItsPath) {
  using namespace std::chrono_literals;
  // For readable leases the age that counts is the one in `bytes`; `age` sets only the file's
  // modification time. Pid 300 started 3600 s ago: a lease from 7200 s ago predates it by far more
  // than the two-second margin, so its owner is gone, while one from 60 s ago is its own.
  struct Case {
    const char* name;
    std::string entry;
    std::string bytes;
    std::chrono::seconds age;
    LeaseBlock want;  // None: taken over (removed)
  } cases[] = {
      {"live owner", "a.json", "100 5", 0s, LeaseBlock::Held},
      {"dead owner", "a.json", "200 5", 0s, LeaseBlock::None},
      {"pid reused after the lease", "a.json", "300 7200", 0s, LeaseBlock::None},
      {"pid holder started before the lease", "a.json", "300 60", 0s, LeaseBlock::Held},
      {"owner not judged", "a.json", "999 5", 0s, LeaseBlock::Held},
      {"empty, fresh", "a.json", "", 0s, LeaseBlock::Damaged},
      {"garbage, fresh", "a.json", "{not json", 5s, LeaseBlock::Damaged},
      {"garbage, abandoned by age", "a.json", "{not json", 90s, LeaseBlock::None},
      {"empty, named by a dead pid", "p200-x.json", "", 0s, LeaseBlock::None},
      {"empty, named by a live pid", "p100-x.json", "", 0s, LeaseBlock::Held},
      {"empty, named by a live pid, old", "p100-x.json", "", 300s, LeaseBlock::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strutil::ScopedTempDir tmp("lease-dir");
    const fs::path dir = tmp.path();
    // Live and unranked, this lease would itself block if ownName did not exclude it, and every
    // None case would fail.
    std::ofstream(dir / "own") << "100 0";
    writeAged(dir / c.entry, c.bytes, c.age);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto scan = ScanLeaseDir(fd, dir.string(), fakeOptions());
    ::close(fd);
    ASSERT_TRUE(scan) << scan.error().Text();
    EXPECT_EQ(scan->block, c.want);
    EXPECT_EQ(fs::exists(dir / c.entry), c.want != LeaseBlock::None);
    EXPECT_EQ(scan->path, c.want == LeaseBlock::None ? "" : (dir / c.entry).string());
    EXPECT_TRUE(fs::exists(dir / "own"));
  }
}

// With a rank of its own, the scanner passes over live leases ranked after
// it (they stand back for it); earlier or unranked ones still block, and a
// lease still being written is waited for and then ranked.
TEST(LeaseDir, LiveLeasesRankedAfterTheScannerArePassedOver) {
  using namespace std::chrono_literals;
  const LockInstant own = nowInstant() - 5s;
  LeaseScanOptions options = fakeOptions();
  options.ownRank = LeaseRank{own, "own"};
  options.settleWait = 2000ms;
  // Leases ranked by when they were created ("<pid> <seconds ago>"), ties by name.
  options.decode = [base = fakeOptions().decode](std::string_view name, std::string_view bytes) {
    auto record = base(name, bytes);
    // Against the scanner's rank of five seconds ago, "100 1" ranks later and is passed over,
    // while "100 60" ranks earlier and blocks.
    if (record) record->Rank = LeaseRank{*record->CreatedAt, std::string(name)};
    return record;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool unranked = false;
    LeaseBlock want = LeaseBlock::None;
  } cases[] = {
      {"live, ranked after", "100 1"},
      {"live, ranked before", "100 60", false, LeaseBlock::Held},
      {"live, unranked", "100 1", true, LeaseBlock::Held},
      {"still being written, then ranked after", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strutil::ScopedTempDir tmp("lease-dir");
    const fs::path dir = tmp.path();
    std::ofstream(dir / "own") << "100 5";
    // The name carries the live pid, so the empty file counts as a live owner's unfinished lease
    // and is read again during settleWait.
    const fs::path entry = dir / "p100-x.json";
    std::ofstream(entry) << c.bytes;
    // Declared after tmp, so it is joined before the directory is deleted, even when an assertion
    // leaves the loop body early. Its 50 ms delay is well inside the 2000 ms wait.
    std::jthread writer;
    if (c.bytes.empty()) {
      writer = std::jthread([entry] {
        std::this_thread::sleep_for(50ms);
        std::ofstream(entry) << "100 1";
      });
    }
    LeaseScanOptions o = options;
    if (c.unranked) o.decode = fakeOptions().decode;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto scan = ScanLeaseDir(fd, dir.string(), o);
    ::close(fd);
    ASSERT_TRUE(scan) << scan.error().Text();
    EXPECT_EQ(scan->block, c.want);
    EXPECT_TRUE(fs::exists(entry));  // passed over, never removed
  }
}

TEST(LeaseDir, LinksAndDirectoriesAreNeverRemoved) {
  strutil::ScopedTempDir tmp("lease-dir");
  const fs::path dir = tmp.path();
  fs::create_directory(dir / "sub");
  // A dead owner's lease, so following the link to it would lead to a takeover instead of a
  // Damaged block.
  writeAged(dir / "target", "200 5", std::chrono::seconds(600));
  fs::create_symlink("target", dir / "b.json");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LeaseScanOptions options = fakeOptions();
  auto skipped = ScanLeaseDir(fd, dir.string(), options);
  options.skipDirectories = false;
  auto blocked = ScanLeaseDir(fd, dir.string(), options);
  ::close(fd);
  ASSERT_TRUE(skipped && blocked);
  // "b.json" sorts first: the link blocks as damaged, and stays.
  EXPECT_EQ(skipped->block, LeaseBlock::Damaged);
  EXPECT_EQ(skipped->path, (dir / "b.json").string());
  EXPECT_TRUE(fs::is_symlink(dir / "b.json"));
  // With the link gone, "sub" comes first in name order, ahead of "target", and blocks because
  // skipDirectories is still false.
  fs::remove(dir / "b.json");
  const int again = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto onlyDir = ScanLeaseDir(again, dir.string(), options);
  ::close(again);
  ASSERT_TRUE(onlyDir);
  EXPECT_EQ(onlyDir->block, LeaseBlock::Damaged);
  EXPECT_EQ(onlyDir->path, (dir / "sub").string());
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  (void)blocked;
}

}  // namespace
}  // namespace sellbox::objectstore
