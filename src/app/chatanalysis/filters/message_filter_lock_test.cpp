// Tests of the message filter's lock: one lease per run, released whole; leases of dead owners removed, live or
// odd entries blocking, rival leases on disk before either scan letting exactly one run, links never followed.
// Leases are written by hand with mfltWriteLease (schema, owner token, pid, age) into a temporary filters
// directory, and the acquire hook puts a contender on disk between writing our lease and scanning.
#include "app/chatanalysis/filters/message_filter_lock.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "app/chatanalysis/shared/test_support.hpp"
#include "strutil/rfc3339.hpp"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "errors/error.hpp"
#include "errors/test_support.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app::chatanalysis {
namespace {

using errors::ReasonOf;

namespace mfltfs = std::filesystem;

// Names are sorted because directory iteration has no fixed order. A missing directory yields an
// empty list instead of an exception, so an empty result alone does not show that the directory
// exists.
std::vector<std::string> mfltEntries(const mfltfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : mfltfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A lease file named `name` with the given record fields, written now (the
// owner test compares its time with the owner process's start).
void mfltWriteLease(const mfltfs::path& dir, const std::string& name, const std::string& schema,
                    const std::string& token, long long pid,
                    std::chrono::system_clock::duration createdAgo = std::chrono::seconds(0)) {
  // Succeeds when the directory is already there, so a test can plant several leases in turn.
  mfltfs::create_directories(dir);
  // The JSON is pieced together without escaping, so name, schema and token must hold no quotes or
  // backslashes.
  std::ofstream(dir / name) << "{\"schema\":\"" << schema << "\",\"ownerToken\":\"" << token << "\",\"pid\":" << pid
                            << ",\"createdAt\":\""
                            << strutil::FormatRFC3339(std::chrono::system_clock::now() - createdAgo, 0) << "\"}\n";
}

// Follows one lock through its whole life, starting from a filters directory whose parents do not
// exist yet.
TEST(ChatMessageFilterLock, AcquireWritesOneLeaseAndReleaseRemovesEverything) {
  strutil::ScopedTempDir tmp{"msgfilter-lock"};
  const mfltfs::path filters = tmp.path() / "sessions" / "abcd1234" / "filters";
  auto release = acquireMessageFilterLockWithHook(filters.string(), nullptr);
  ASSERT_TRUE(release.has_value()) << release.error().Text();

  const mfltfs::path lockDir = filters / ".message-filter.lock";
  // The mask keeps the nine rwx bits, so this demands exactly 0700, and the check on the lease
  // below exactly 0600.
  EXPECT_EQ(mfltfs::status(lockDir).permissions() & mfltfs::perms::all, mfltfs::perms::owner_all);
  const std::vector<std::string> leases = mfltEntries(lockDir);
  ASSERT_EQ(leases.size(), 1u);
  const mfltfs::path lease = lockDir / leases[0];
  EXPECT_EQ(mfltfs::status(lease).permissions() & mfltfs::perms::all,
            mfltfs::perms::owner_read | mfltfs::perms::owner_write);

  const std::string text = strutil::ReadTestFile(lease);
  ASSERT_TRUE(text.ends_with("}\n"));
  // The first newline being the last character proves that there is a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one compact line";
  EXPECT_TRUE(text.starts_with("{\"schema\":\"chat_analysis_message_filter_lock_v2\",\"ownerToken\":\"")) << text;
  EXPECT_LT(text.find("\"pid\":"), text.find("\"createdAt\":"));
  auto record = jsonstrict::Decode(text);
  ASSERT_TRUE(record.has_value());
  const std::string token = (*record)["ownerToken"].get<std::string>();
  EXPECT_EQ(leases[0], token + ".json");
  EXPECT_EQ((*record)["pid"].get<long long>(), static_cast<long long>(::getpid()));
  // <unix nanos>-<pid>-<32 hex>
  const auto dash1 = token.find('-');
  // For a token starting "17-42-", dash1 is 2 and dash2 is 5, so the pid is the 2 characters from
  // position 3, "42", and the random part is whatever follows position 5.
  const auto dash2 = token.find('-', dash1 + 1);
  ASSERT_NE(dash2, std::string::npos);
  EXPECT_EQ(token.substr(dash1 + 1, dash2 - dash1 - 1), std::to_string(::getpid()));
  EXPECT_EQ(token.size() - dash2 - 1, 32u);
  EXPECT_TRUE((*record)["createdAt"].get<std::string>().ends_with("Z"));

  // A second acquisition of the same process is refused while the first holds.
  auto again = acquireMessageFilterLockWithHook(filters.string(), nullptr);
  // The lock is not reentrant: a live lease of the same process blocks like that of a stranger.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(ReasonOf(again.error()), "message_filter_locked");
  EXPECT_EQ(mfltEntries(lockDir).size(), 1u) << "the refused contender leaves no lease";

  (*release)();
  (*release)();  // safe to repeat
  // Release takes away the lock directory but leaves the filters directory, even though acquiring
  // created both.
  EXPECT_FALSE(mfltfs::exists(lockDir));
  EXPECT_TRUE(mfltfs::is_directory(filters));
}

// Both leases on disk before either scan: the first ranked runs, the other
// is refused (each used to refuse for the other).
TEST(ChatMessageFilterLock, LeasesWrittenBeforeEitherScanLetExactlyOneRun) {
  strutil::ScopedTempDir tmp{"msgfilter-lock"};
  const std::string filters = (tmp.path() / "filters").string();
  // Which thread ranks first may differ from round to round, so the checks below accept either
  // winner.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Each hook waits until both leases are on disk, so neither scan can start early. Both calls
    // must reach the hook, since one that returned before it would leave the other waiting.
    std::barrier written(2);
    // The slots start as errors because a default-made expected holds a value, and a slot that was
    // never written would then count as a winner.
    std::vector<std::expected<MessageFilterLockRelease, errors::Error>> got(
        2, std::unexpected(errors::New("not run")));
    {
      // Leaving this scope joins both threads, so the results are read after both calls have
      // ended. Each thread writes its own slot, which is why no mutex is needed.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
          got[i] = acquireMessageFilterLockWithHook(filters, [&] { written.arrive_and_wait(); });
        });
      }
    }
    // Two equal answers fail here, whether both ran or both were refused. The winner has to
    // release at the end of the round, or its live lease would block both contenders of the next
    // one.
    ASSERT_NE(got[0].has_value(), got[1].has_value());
    const auto& refused = got[0] ? got[1] : got[0];
    EXPECT_EQ(ReasonOf(refused.error()), "message_filter_locked");
    (*(got[0] ? got[0] : got[1]))();
  }
}

// Two leases of one dead pid are proven abandoned in different ways: "1-2-dead" lacks the token
// shape, so its pid comes from the record, while the empty file has no record and its pid comes
// from the name.
TEST(ChatMessageFilterLock, DeadOwnerLeaseIsRemovedOnTheWay) {
  strutil::ScopedTempDir tmp{"msgfilter-lock"};
  const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
  // The child must have been waited for, as a zombie still counts as alive.
  const long long dead = chattest::ReapedChildPid();
  mfltWriteLease(lockDir, "1-2-dead.json", "chat_analysis_message_filter_lock_v2", "1-2-dead", dead);
  // The empty lease a contender leaves when it dies between creating and
  // writing it: its name is all that tells its owner.
  const std::string empty = "5-" + std::to_string(dead) + "-" + std::string(32, 'f') + ".json";
  // Opening the stream creates the file; nothing is written, so it stays at zero bytes.
  std::ofstream(lockDir / empty).flush();
  auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  EXPECT_FALSE(mfltfs::exists(lockDir / "1-2-dead.json"));
  EXPECT_FALSE(mfltfs::exists(lockDir / empty));
  (*release)();
  EXPECT_FALSE(mfltfs::exists(lockDir));
}

TEST(ChatMessageFilterLock, EntriesThatMayBeLiveBlockAndStay) {
  // The parent is alive and is not this process, which keeps the "live owner" row apart from the
  // "same process" row.
  const long long live = ::getppid();
  const long long dead = chattest::ReapedChildPid();
  struct Case {
    std::string what;
    std::string name;
    std::string schema;
    std::string token;
    long long pid;
  };
  const std::string v2 = "chat_analysis_message_filter_lock_v2";
  // Two rows record a dead pid and still block. Their records are invalid (token not matching the
  // name, other schema), so the pid in them proves nothing, and their names lack the token shape
  // that could give one.
  const std::vector<Case> cases = {
      {"live owner", "a-live.json", v2, "a-live", live},
      {"name differs from token", "a-other.json", v2, "a-token", dead},
      {"foreign schema", "a-schema.json", "chat_analysis_message_filter_lock_v1", "a-schema", dead},
      {"pid zero", "a-zero.json", v2, "a-zero", 0},
      {"same process", "a-self.json", v2, "a-self", static_cast<long long>(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    mfltWriteLease(lockDir, c.name, c.schema, c.token, c.pid);
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(ReasonOf(release.error()), "message_filter_locked");
    EXPECT_EQ(release.error().Text(),
              (lockDir / c.name).string() + ": another message filter is already running for this filter ID");
    // The planted entry is untouched and the refused call has taken its own lease back.
    EXPECT_EQ(mfltEntries(lockDir), std::vector<std::string>{c.name});
  }
  {
    SCOPED_TRACE("unreadable garbage and a subdirectory");
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    // "b-sub" sorts before "c-junk.json", so the error names the subdirectory, and neither entry
    // is removed.
    mfltfs::create_directories(lockDir / "b-sub");
    std::ofstream(lockDir / "c-junk.json") << "not json";
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
    ASSERT_FALSE(release.has_value());
    EXPECT_TRUE(release.error().Text().starts_with((lockDir / "b-sub").string() + ": ")) << release.error().Text();
    EXPECT_EQ(mfltEntries(lockDir), (std::vector<std::string>{"b-sub", "c-junk.json"}));
  }
  {
    SCOPED_TRACE("a cut-short lease whose owner may still be writing it");
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    mfltfs::create_directories(lockDir);
    // The record is cut short, so the pid in the name has to speak for the owner. It is the
    // parent's, which is alive, so the lease stays; the empty lease of a dead pid in the test
    // above is removed by the same rule.
    const std::string name = "7-" + std::to_string(::getppid()) + "-" + std::string(32, '0') + ".json";
    std::ofstream(lockDir / name) << "{";
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(ReasonOf(release.error()), "message_filter_locked");
    EXPECT_EQ(mfltEntries(lockDir), std::vector<std::string>{name});
  }
}

TEST(ChatMessageFilterLock, TwoLiveLeasesNameTheFirstInOrder) {
  strutil::ScopedTempDir tmp{"msgfilter-lock"};
  const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
  const std::string v2 = "chat_analysis_message_filter_lock_v2";
  // Written in reverse, so that naming "1-a.json" shows name order and not the order of creation.
  mfltWriteLease(lockDir, "9-z.json", v2, "9-z", ::getppid());
  mfltWriteLease(lockDir, "1-a.json", v2, "1-a", ::getppid());
  auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
  ASSERT_FALSE(release.has_value());
  EXPECT_TRUE(release.error().Text().starts_with((lockDir / "1-a.json").string() + ":"));
}

TEST(ChatMessageFilterLock, LockPathThatIsNoDirectoryIsLocked) {
  for (const bool symlink : {false, true}) {
    SCOPED_TRACE(symlink ? "symlink to a directory" : "regular file");
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    // The link leads to an ordinary empty directory, so the refusal can come only from the path
    // being a link.
    if (symlink) {
      mfltfs::create_directories(tmp.path() / "elsewhere");
      mfltfs::create_directory_symlink(tmp.path() / "elsewhere", lockDir);
    } else {
      std::ofstream(lockDir) << "x";
    }
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(ReasonOf(release.error()), "message_filter_locked");
    EXPECT_TRUE(release.error().Text().starts_with(lockDir.string() + ": ")) << release.error().Text();
    if (symlink) {
      // No lease was made through the link.
      EXPECT_TRUE(mfltEntries(tmp.path() / "elsewhere").empty());
    }
  }
}

TEST(ChatMessageFilterLock, HookRunsAfterOwnLeaseAndBeforeScan) {
  // A live contender that appears while we scan: ranked before us (its
  // lease older than ours) it makes us back off; ranked after us it is
  // passed over, as it stands back for us when it scans.
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "ranked before" : "ranked after");
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    std::size_t seenLeases = 0;
    // The count is taken before the rival is planted, so it covers just the lease this call wrote.
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), [&] {
      seenLeases = mfltEntries(lockDir).size();
      // Suppose our lease is stamped at 100 ms and the hook runs at 101 ms. Backdated by 50 ms the
      // rival carries 51 and ranks first; without backdating it carries 101 and ranks after us.
      // The margin must exceed the time between our stamp and the hook.
      mfltWriteLease(lockDir, "0-rival.json", "chat_analysis_message_filter_lock_v2", "0-rival", ::getppid(),
                     earlier ? std::chrono::milliseconds(50) : std::chrono::milliseconds(0));
    });
    // A 0 would mean that the hook ran before the lease existed or did not run at all.
    EXPECT_EQ(seenLeases, 1u);
    EXPECT_EQ(release.has_value(), !earlier);
    if (release) (*release)();
    // The outcome on disk is the same either way: our lease is gone, by refusal or by release, and
    // the live rival keeps the lock directory from being removed.
    EXPECT_EQ(mfltEntries(lockDir), std::vector<std::string>{"0-rival.json"});
  }
}

TEST(ChatMessageFilterLock, ALockDirectorySwappedForALinkIsNotFollowed) {
  strutil::ScopedTempDir tmp{"msgfilter-lock"};
  const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
  const mfltfs::path elsewhere = tmp.path() / "elsewhere";
  mfltfs::create_directories(elsewhere);
  // What a link would lead the scan to: a dead owner's lease it would remove.
  mfltWriteLease(elsewhere, "1-2-dead.json", "chat_analysis_message_filter_lock_v2", "1-2-dead", chattest::ReapedChildPid());
  auto release = acquireMessageFilterLockWithHook(tmp.path().string(), [&] {
    // The rename moves the directory together with our lease, and the old path then leads to the
    // link. Acquire and release must therefore work on the directory they hold, not look the path
    // up again.
    mfltfs::rename(lockDir, tmp.path() / "moved");
    mfltfs::create_directory_symlink(elsewhere, lockDir);
  });
  ASSERT_TRUE(release.has_value()) << release.error().Text();
  (*release)();
  // A scan through the path would have removed this dead owner's lease.
  EXPECT_EQ(mfltEntries(elsewhere), std::vector<std::string>{"1-2-dead.json"});
  EXPECT_TRUE(mfltEntries(tmp.path() / "moved").empty()) << "the own lease went from the directory it was made in";
  // Release leaves the link standing too, since it is not the directory that was made.
  EXPECT_TRUE(mfltfs::is_symlink(lockDir));
}

TEST(ChatMessageFilterLock, OddEntriesBlockWithoutBeingFollowed) {
  struct Case {
    std::string what;
    std::string name;
  };
  const std::vector<Case> cases = {
      // A token-shaped name whose pid passes the 64-bit range.
      {"pid past 64 bits", "5-9999999999999999999-" + std::string(32, 'f') + ".json"},
      // A link to a dead owner's lease outside: not read through.
      {"link to a lease", "a-link.json"},
  };
  // In both rows nothing proves the owner gone, so the entry blocks and stays. The content "x" is
  // no record and the oversized pid cannot be read from the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strutil::ScopedTempDir tmp{"msgfilter-lock"};
    const mfltfs::path lockDir = tmp.path() / ".message-filter.lock";
    mfltfs::create_directories(lockDir);
    if (c.name == "a-link.json") {
      // The target would be a valid lease of a dead owner, under the same file name as the link.
      // Reading through the link would thus get the entry removed, which the last check rules out.
      mfltWriteLease(tmp.path() / "outside", c.name, "chat_analysis_message_filter_lock_v2", "a-link", chattest::ReapedChildPid());
      mfltfs::create_symlink(tmp.path() / "outside" / c.name, lockDir / c.name);
    } else {
      std::ofstream(lockDir / c.name) << "x";
    }
    auto release = acquireMessageFilterLockWithHook(tmp.path().string(), nullptr);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(ReasonOf(release.error()), "message_filter_locked");
    EXPECT_EQ(mfltEntries(lockDir), std::vector<std::string>{c.name});
  }
}

TEST(ChatMessageFilterLock, ProcessDeadOnlyWhenReportedGone) {
  EXPECT_FALSE(processDefinitelyDead(::getpid()));
  // To kill(), 0 means the caller's own process group and -5 the group 5, so an answer for such
  // numbers says nothing about one owner.
  EXPECT_FALSE(processDefinitelyDead(0));
  EXPECT_FALSE(processDefinitelyDead(-5));
  EXPECT_TRUE(processDefinitelyDead(chattest::ReapedChildPid()));
}

}  // namespace
}  // namespace sellbox::app::chatanalysis
