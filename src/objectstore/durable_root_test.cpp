// Tests of the durable root: path rules, openers that refuse bad roots and links, hooks at fixed points, atomic
// whole-file writes, grouped directory flushes, bounded reads and removals. Each fixture test gets a fresh
// canonical directory; the pinned order is that an ordered write flushes every pending directory before its rename.
#include "objectstore/durable_root.hpp"

#include "objectcontract/errorkind.hpp"
#include "pathutils/beneath.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/sha256.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

namespace sellbox::objectstore {
namespace {

namespace fs = std::filesystem;
using objectcontract::ErrInvalidObjectContract;
using objectcontract::HasErrorKind;

// A fresh canonical directory per test, removed afterwards.
class DurableRootTest : public ::testing::Test {
  // Declared ahead of `base` and `store`, so it is destroyed after them. A root opened in a test
  // body is a local there and has closed its handles before this directory is removed.
  strutil::ScopedTempDir tempDir_{"durable-root"};

 protected:
  // The store itself is not created here. Most tests leave that to the creating opener, and tests
  // that need a bare store directory make it themselves.
  void SetUp() override {
    base = tempDir_.str();
    store = base + "/store";
  }
  // Returns null on failure after recording the error, so callers check with ASSERT_TRUE before
  // use. The streamed `root.error()` is evaluated only when the expectation fails, so it is never
  // asked of a result holding a value.
  std::shared_ptr<DurableObjectRoot> open() {
    auto root = openRuntimeStorageDurableObjectRoot(store);
    EXPECT_TRUE(root.has_value()) << root.error().Text();
    return root ? *root : nullptr;
  }
  // Reads through the ordinary path rather than the root under test, so a check does not lean on
  // the code it checks. A file that cannot be opened gives an empty string, not a failure.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The order is whatever the directory iteration yields, so callers compare single-entry lists or
  // sizes. A missing directory throws.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  // Uses lstat, so a link would show its own mode and not its target's. When the call fails, `st`
  // is still zeroed and the result is 0.
  static unsigned perms(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string base;
  // A test may reassign this before calling `open()`, which reads it at the time of the call.
  std::string store;
};

TEST(DurableRootPathRules, SplitObjectStoreRelativePath) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Two different checks show in the messages. "a/../b" has a shorter equivalent form, so it is
  // refused as non-canonical; "../x" is already in its shortest form and is caught only by the
  // segment check. In the backslash case the message doubles the backslash because the path is
  // quoted with escapes.
  const std::vector<Case> cases = {
      {"objects/a.json", ""},
      {"locks/x.lock", ""},
      {"a/b/c/d", ""},
      {"single", "unsafe download runtime path: object store path must have a namespace and target"},
      {"", "unsafe download runtime path: non-canonical object store relative path \"\""},
      {"/abs/x", "unsafe download runtime path: non-canonical object store relative path \"/abs/x\""},
      {"a//b", "unsafe download runtime path: non-canonical object store relative path \"a//b\""},
      {"a/./b", "unsafe download runtime path: non-canonical object store relative path \"a/./b\""},
      {"a/b/", "unsafe download runtime path: non-canonical object store relative path \"a/b/\""},
      {"a/../b", "unsafe download runtime path: non-canonical object store relative path \"a/../b\""},
      {"a\\b/c", "unsafe download runtime path: non-canonical object store relative path \"a\\\\b/c\""},
      {"../x", "unsafe download runtime path: invalid object store path segment \"..\""},
  };
  for (const auto& c : cases) {
    auto got = splitObjectStoreRelativePath(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.path;
    } else {
      // ASSERT rather than EXPECT: reading `error()` from a result that holds a value is
      // undefined, so the test has to stop here.
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_TRUE(HasErrorKind(got.error(), ErrUnsafeDownloadRuntimePath()));
    }
  }
  EXPECT_EQ(*splitObjectStoreRelativePath("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DurableRootPathRules, RootPathPredicates) {
  // "/a/..b/c" is accepted because "..b" is an ordinary name; only a whole component of ".." is
  // relative.
  for (const char* good : {"/tmp/store", "/a", "/a/..b/c"}) EXPECT_TRUE(isCanonicalAbsoluteRuntimePath(good)) << good;
  for (const char* bad : {"", "/", "rel/x", "/a/", "/a//b", "/a/./b", "/a/../b", "./a"})
    EXPECT_FALSE(isCanonicalAbsoluteRuntimePath(bad)) << bad;
  EXPECT_TRUE(isFilesystemRoot("/"));
  // Repeated slashes still name the filesystem root, so a plain comparison with "/" would not be
  // enough.
  EXPECT_TRUE(isFilesystemRoot("//"));
  EXPECT_FALSE(isFilesystemRoot("/a"));

  struct Within {
    const char* base;
    const char* target;
    bool want;
  };
  // Containment goes by whole components after resolving "..": "/a/bc" shares the text prefix
  // "/a/b" but is a sibling, and "/a/b/../c" means "/a/c". A name such as "..c" stays inside, and
  // a relative target is never within an absolute base.
  for (const auto& c : std::vector<Within>{{"/a/b", "/a/b", true},
                                           {"/a/b", "/a/b/c/d", true},
                                           {"/a/b", "/a/b/..c", true},
                                           {"/a/b", "/a", false},
                                           {"/a/b", "/a/bc", false},
                                           {"/a/b", "/a/b/../c", false},
                                           {"/a/b", "a/b", false}})
    EXPECT_EQ(pathWithin(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(DurableRootPathRules, SegmentValidation) {
  // An `Error` tests true when it holds a failure, so EXPECT_FALSE means success here and
  // throughout these tests. Outer blanks are ignored by this validator, which is also why " "
  // below counts as empty.
  EXPECT_FALSE(validatePathSegment("  good-name_1.x  "));
  EXPECT_EQ(validatePathSegment("..").Text(), "unsafe download runtime path: empty or relative path segment");
  EXPECT_EQ(validatePathSegment(" ").Text(), "unsafe download runtime path: empty or relative path segment");
  EXPECT_EQ(validatePathSegment("a/b").Text(), "unsafe download runtime path: path segment \"a/b\" contains separator");
  // The blank here lies inside the name, so trimming does not remove it and the character check
  // refuses it.
  EXPECT_EQ(validatePathSegment("a b").Text(),
            "unsafe download runtime path: path segment \"a b\" contains unsupported character ' '");
  // The two bytes C3 A9 are reported as one character, so the message never cuts a UTF-8 sequence
  // in half.
  EXPECT_EQ(validatePathSegment("caf\xC3\xA9").Text(),
            "unsafe download runtime path: path segment \"caf\xC3\xA9\" contains unsupported character '\xC3\xA9'");
  EXPECT_TRUE(HasErrorKind(validatePathSegment("a b"), ErrUnsafeDownloadRuntimePath()));

  EXPECT_FALSE(validateObjectPathSegment("good"));
  // Unlike `validatePathSegment`, this one does not trim: the outer blank that was accepted there
  // is an unsupported character here.
  EXPECT_EQ(validateObjectPathSegment(" good ").Text(),
            "unsafe download runtime path: object path segment \" good \" contains unsupported character ' '");
  EXPECT_EQ(validateObjectPathSegment(".").Text(),
            "unsafe download runtime path: empty or relative object path segment");
  EXPECT_EQ(validateObjectPathSegment("a\\b").Text(),
            "unsafe download runtime path: object path segment \"a\\\\b\" contains separator");

  // Blanks are trimmed around every segment, not only around the whole key, so " d " becomes "d".
  EXPECT_EQ(*objectLogicalKeySegments(" message/ d /acc/20240501 "),
            (std::vector<std::string>{"message", "d", "acc", "20240501"}));
  // Empty, blank, rooted and backslashed keys all share one message, which does not quote the key.
  for (const char* bad : {"", "  ", "/message/d", "a\\b/c"}) {
    auto got = objectLogicalKeySegments(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "unsafe download runtime path: invalid object logical key");
  }
  EXPECT_FALSE(objectLogicalKeySegments("a//b").has_value());
  // The segments are trimmed, not checked: " a " and "b\t" lose their blanks while "../c" comes
  // back as it was given.
  EXPECT_EQ(mustSafeSegments({" a ", "b\t", "../c"}), (std::vector<std::string>{"a", "b", "../c"}));
}

TEST_F(DurableRootTest, CreatingOpenerMakesPrivateTreeAndStableIdentity) {
  // Three levels are missing below `base`, so the opener has to make the parents as well as the
  // root.
  store = base + "/deep/er/store";
  auto root = open();
  ASSERT_TRUE(root);
  EXPECT_EQ(perms(base + "/deep"), 0700u);
  EXPECT_EQ(perms(store), 0700u);
  EXPECT_EQ(perms(store + "/locks"), 0700u);
  EXPECT_EQ(root->path(), store);

  // Same directory, same identity; another directory, another one.
  auto again = openExistingRuntimeStorageDurableObjectRoot(store);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The first root is still open, so this also shows that two roots on one store can exist side by
  // side in a process.
  EXPECT_EQ((*again)->identity(), root->identity());
  EXPECT_EQ(*computeWindowsFileIdentity(store), root->identity());
  auto other = openRuntimeStorageDurableObjectRoot(base + "/other");
  ASSERT_TRUE(other.has_value());
  // Both directories exist at this moment, so neither can have been given the other's freed inode
  // number.
  EXPECT_NE((*other)->identity(), root->identity());

  EXPECT_FALSE(root->close());
  EXPECT_FALSE(root->close());  // a second close does nothing
}

TEST_F(DurableRootTest, OpenersRefuseBadRoots) {
  const std::string canonical =
      "unsafe download runtime path: object store root must be a canonical absolute non-filesystem-root path";
  // `base` is canonical, so each path built on it fails only for the part added here: a trailing
  // slash, a "." or a "..". "/" is absolute and clean but is refused as the filesystem root.
  for (const std::string& bad : {std::string("relative/store"), std::string("/"), store + "/", base + "/./store",
                                 base + "/x/../store"}) {
    auto a = openRuntimeStorageDurableObjectRoot(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().Text(), canonical);
    auto b = openExistingRuntimeStorageDurableObjectRoot(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), canonical);
  }

  // A link anywhere on the way is refused before anything is created.
  fs::create_directory(base + "/real");
  fs::create_directory_symlink(base + "/real", base + "/link");
  // The link is a middle component and "sub/store" does not exist behind it. A parent-creating
  // walk that followed the link would make "sub" in `real`, which the check below would reveal.
  auto via = openRuntimeStorageDurableObjectRoot(base + "/link/sub/store");
  ASSERT_FALSE(via.has_value());
  EXPECT_EQ(via.error().Text(),
            "unsafe download runtime path: object store root path traverses a reparse point at " + base + "/link");
  EXPECT_FALSE(fs::exists(base + "/real/sub"));
  // The refusal travels inside the returned error, so the path can be taken from it as data
  // instead of being parsed out of the message.
  const pathutils::BeneathRefusal* why = pathutils::AsBeneathRefusal(via.error());
  ASSERT_NE(why, nullptr);  // callers name the linked path from it
  EXPECT_EQ(why->path, base + "/link");

  // A root that is itself a link: the creating opener sees the link first,
  // the plain opener refuses it as not a real directory.
  auto self = openRuntimeStorageDurableObjectRoot(base + "/link");
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(HasErrorKind(self.error(), ErrUnsafeDownloadRuntimePath()));
  auto plain = openDurableObjectRoot(base + "/link");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), "unsafe download runtime path: object store root must be a real directory");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the opener looks at it.
  std::ofstream(base + "/file") << "x";
  EXPECT_EQ(openDurableObjectRoot(base + "/file").error().Text(),
            "unsafe download runtime path: object store root must be a real directory");

  // Opening an existing store without locks creates nothing.
  fs::create_directory(store);
  // The store directory exists, so the failure can only come from the absent `locks`. It surfaces
  // as a plain not-exist error, which lets callers tell an unfinished store from an unsafe path.
  auto existing = openExistingRuntimeStorageDurableObjectRoot(store);
  ASSERT_FALSE(existing.has_value());
  EXPECT_TRUE(errors::Is(existing.error(), errors::Condition::NotExist)) << existing.error().Text();
  EXPECT_FALSE(fs::exists(store + "/locks"));
}

// The path is checked for links first; a link swapped in afterwards (here
// from the hook, between the check and the root's creation) is never
// walked: the root is made in the directory that was checked, and nothing
// lands where the link leads.
TEST_F(DurableRootTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  fs::create_directories(base + "/parent");
  fs::create_directories(base + "/outside");
  store = base + "/parent/store";
  WriteHook swap = [&](std::string_view phase, std::string_view) {
    // The hook also runs for later phases of the same open; without this test the swap would be
    // tried again on names that have already moved.
    if (phase == kPhaseBeforeRootCreate) {
      // The rename comes first because the link needs the name `parent` to be free. The directory
      // that passed the check lives on as `moved`.
      fs::rename(base + "/parent", base + "/moved");
      fs::create_directory_symlink(base + "/outside", base + "/parent");
    }
    return errors::Error{};
  };
  auto root = openRuntimeStorageDurableObjectRoot(store, swap);
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_TRUE(names(base + "/outside").empty());
  EXPECT_TRUE(fs::is_directory(base + "/moved/store/locks"));
  // `store` now spells a path through the link, yet these calls reach the moved directory because
  // they start from the root handle and not from the path text.
  ASSERT_FALSE((*root)->ensureDirectory("ready"));
  ASSERT_FALSE((*root)->writeAtomic("ready/x.json", "{}"));
  EXPECT_TRUE(fs::exists(base + "/moved/store/ready/x.json"));
  EXPECT_TRUE(names(base + "/outside").empty());

  // Opened again through the link that is there now, the store is refused.
  auto again = openExistingRuntimeStorageDurableObjectRoot(store);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(HasErrorKind(again.error(), ErrUnsafeDownloadRuntimePath())) << again.error().Text();
}

TEST_F(DurableRootTest, HooksRunAtFixedPointsAndAbort) {
  std::vector<std::string> seen;
  // Both views are copied into a string, so the record does not depend on how long the arguments
  // live after the call.
  WriteHook record = [&](std::string_view phase, std::string_view path) {
    seen.push_back(std::string(phase) + " " + std::string(path));
    return errors::Error{};
  };
  auto root = openRuntimeStorageDurableObjectRoot(store, record);
  ASSERT_TRUE(root.has_value());
  // Both "jobs" and "jobs/a" are missing, yet the expected list holds one pair of directory hooks
  // carrying the full path: the hooks run per call, not per directory made.
  ASSERT_FALSE((*root)->ensureDirectory("jobs/a", record));
  ASSERT_FALSE((*root)->writeAtomic("jobs/a/f.json", "{}", record));
  EXPECT_EQ(seen, (std::vector<std::string>{"before_root_create .", "after_root_sync .",
                                            "before_directory_create jobs/a", "after_directory_sync jobs/a",
                                            "before_rename jobs/a/f.json", "after_rename jobs/a/f.json"}));

  // A hook error is returned unchanged and stops the work at that point.
  errors::Error stop = errors::New("stop");
  auto failing = [&](std::string_view phase) {
    // `phase` is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns. `stop` is captured by reference and outlives every hook made here.
    return [&, phase](std::string_view p, std::string_view) { return p == phase ? stop : errors::Error{}; };
  };
  auto refused = openRuntimeStorageDurableObjectRoot(base + "/other", failing(kPhaseBeforeRootCreate));
  ASSERT_FALSE(refused.has_value());
  // Comparing the value rather than the text shows that the hook's error comes back without any
  // wrapping.
  EXPECT_TRUE(refused.error().SameValue(stop));
  EXPECT_FALSE(fs::exists(base + "/other"));
  EXPECT_TRUE((*root)->ensureDirectory("jobs/b", failing(kPhaseBeforeDirectoryCreate)).SameValue(stop));
  EXPECT_FALSE(fs::exists(store + "/jobs/b"));
  // An error at this phase does not mean that the old file is still there. Callers that get one
  // cannot assume the write was undone.
  EXPECT_TRUE((*root)->writeAtomic("jobs/a/f.json", "new", failing(kPhaseAfterRename)).SameValue(stop));
  EXPECT_EQ(slurp(store + "/jobs/a/f.json"), "new");  // after the rename the new content stays
}

TEST_F(DurableRootTest, AtomicWriteReplacesWholeAndCleansUp) {
  auto root = open();
  ASSERT_TRUE(root);
  // None of the directories above the file exist yet; the write makes them, with the private mode
  // checked next.
  ASSERT_FALSE(root->writeAtomic("objects/m/d/a/x.json", "first version"));
  EXPECT_EQ(perms(store + "/objects/m/d/a"), 0700u);
  EXPECT_EQ(perms(store + "/objects/m/d/a/x.json"), 0600u);

  // The temporary lies beside the target as ".<name>.tmp-<16 hex>.tmp".
  std::vector<std::string> during;
  errors::Error veto = errors::New("veto");
  auto hook = [&](std::string_view phase, std::string_view) {
    if (phase != kPhaseBeforeRename) return errors::Error{};
    // The listing has to be taken inside the hook: the temporary exists only until the rename or,
    // as here, until the refused write cleans up.
    during = names(store + "/objects/m/d/a");
    return veto;
  };
  EXPECT_TRUE(root->writeAtomic("objects/m/d/a/x.json", "second", hook).SameValue(veto));
  ASSERT_EQ(during.size(), 2u);
  // The listing order is not fixed, so the temporary is found as the entry that is not the target.
  std::string tmp = during[0] == "x.json" ? during[1] : during[0];
  EXPECT_EQ(tmp.rfind(".x.json.tmp-", 0), 0u) << tmp;
  // The prefix has 12 characters, so the name is 12 + 16 + 4 = 32 long.
  EXPECT_EQ(tmp.size(), std::string(".x.json.tmp-").size() + 16 + 4);
  // Searching from index 12 skips the prefix. The first character that is not a lowercase hex
  // digit must then be the dot of the closing ".tmp", at index 28 of 32.
  EXPECT_EQ(tmp.find_first_not_of("0123456789abcdef", 12), tmp.size() - 4);
  EXPECT_TRUE(tmp.ends_with(".tmp")) << tmp;
  // The refused write left the old file and no temporary.
  EXPECT_EQ(slurp(store + "/objects/m/d/a/x.json"), "first version");
  EXPECT_EQ(names(store + "/objects/m/d/a"), std::vector<std::string>{"x.json"});

  ASSERT_FALSE(root->writeAtomic("objects/m/d/a/x.json", "v3"));
  EXPECT_EQ(*root->read("objects/m/d/a/x.json", 100), "v3");
  EXPECT_EQ(names(store + "/objects/m/d/a"), std::vector<std::string>{"x.json"});

  // A directory in the target's place makes the rename fail; nothing is left.
  fs::create_directories(store + "/objects/dir.json/inner");
  EXPECT_TRUE(root->writeAtomic("objects/dir.json", "x"));
  // The two entries are "m" from the earlier writes and "dir.json". A third would be a temporary
  // that was left behind.
  EXPECT_EQ(names(store + "/objects").size(), 2u);
}

// Deferred writes leave their directory pending, once per directory; an
// ordered write flushes them all before its own rename, an own-directory
// write leaves them alone, and closing the root flushes what is left.
TEST_F(DurableRootTest, DeferredDirectoryFlushesAreGroupedAndOrdered) {
  auto root = open();
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->writeAtomic("staging/j/checkpoints/a.json", "a", {}, DirectorySync::Deferred));
  ASSERT_FALSE(root->writeAtomic("staging/j/checkpoints/b.json", "b", {}, DirectorySync::Deferred));
  ASSERT_FALSE(root->writeAtomic("staging/k/c.json", "c", {}, DirectorySync::Deferred));
  // Three writes, two directories: "staging/j/checkpoints" counts once for a.json and b.json,
  // "staging/k" once for c.json. Parents created on the way, such as "staging/j", do not add to
  // the count.
  EXPECT_EQ(root->deferredDirectoryCount(), 2u);
  EXPECT_EQ(*root->read("staging/j/checkpoints/b.json", 10), "b");  // readable at once

  ASSERT_FALSE(root->writeAtomic("objects/o.json", "o", {}, DirectorySync::Own));
  EXPECT_EQ(root->deferredDirectoryCount(), 2u);

  // A refused ordered write has flushed them all the same: its rename was
  // next, and it must never be durable ahead of them.
  std::size_t pendingAtRename = 99;
  errors::Error veto = errors::New("veto");
  auto hook = [&](std::string_view phase, std::string_view) {
    if (phase != kPhaseBeforeRename) return errors::Error{};
    // The hook calls back into the root, so a write must not hold a lock that
    // `deferredDirectoryCount` needs while it runs a hook.
    pendingAtRename = root->deferredDirectoryCount();
    return veto;
  };
  // "staging/k" is already pending, so this adds no entry; it only makes sure there is work for
  // the ordered write.
  ASSERT_FALSE(root->writeAtomic("staging/k/d.json", "d", {}, DirectorySync::Deferred));
  EXPECT_TRUE(root->writeAtomic("runs/manifest.json", "m", hook).SameValue(veto));
  EXPECT_EQ(pendingAtRename, 0u);
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);

  ASSERT_FALSE(root->writeAtomic("staging/k/e.json", "e", {}, DirectorySync::Deferred));
  EXPECT_EQ(root->deferredDirectoryCount(), 1u);
  EXPECT_FALSE(root->flushDeferredDirectories());
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);
  // Several directories are flushed side by side, each once.
  for (const char* path : {"staging/k/g.json", "staging/l/g.json", "staging/m/g.json", "staging/n/g.json",
                           "staging/o/g.json", "staging/l/h.json"}) {
    ASSERT_FALSE(root->writeAtomic(path, "g", {}, DirectorySync::Deferred));
  }
  EXPECT_EQ(root->deferredDirectoryCount(), 5u);
  EXPECT_FALSE(root->flushDeferredDirectories());
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);
  // Left pending on purpose, so that `close` has something to flush. The count is still readable
  // after closing.
  ASSERT_FALSE(root->writeAtomic("staging/k/f.json", "f", {}, DirectorySync::Deferred));
  EXPECT_FALSE(root->close());
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);
  EXPECT_EQ(slurp(store + "/staging/k/f.json"), "f");
}

// Writes racing into one directory share its flushes; none may hang
// waiting for a flush that nobody starts, and every write lands.
TEST_F(DurableRootTest, ConcurrentWritesIntoOneDirectoryAllLand) {
  auto root = open();
  ASSERT_TRUE(root);
  // A multiple of three, so that the integer divisions in the expected counts below come out
  // exact.
  constexpr int kThreads = 12;
  constexpr int kWrites = 10;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads are already running.
    writers.emplace_back([&, t] {
      // Two threads in three share one directory; the rest write another.
      const std::string dir = t % 3 == 2 ? "objects/m/b" : "objects/m/a";
      for (int i = 0; i < kWrites; ++i) {
        // Writes 3 and 7 of each thread are ordered and the other eight flush only their own
        // directory, so both kinds meet in the same directory at the same time.
        const DirectorySync sync = i % 4 == 3 ? DirectorySync::Ordered : DirectorySync::Own;
        if (root->writeAtomic(fmt::format("{}/{}_{}.json", dir, t, i), fmt::format("{}:{}", t, i), {}, sync)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // 12 * 2 / 3 * 10 = 80 files, and 12 / 3 * 10 = 40 in the other directory. An exact match also
  // rules out leftover temporaries, which would add entries.
  EXPECT_EQ(root->readDir("objects/m/a")->size(), static_cast<std::size_t>(kThreads * 2 / 3 * kWrites));
  EXPECT_EQ(root->readDir("objects/m/b")->size(), static_cast<std::size_t>(kThreads / 3 * kWrites));
  // Thread 5 writes to "b" because 5 % 3 is 2, and 9 is its last write.
  EXPECT_EQ(*root->read("objects/m/b/5_9.json", 10), "5:9");
}

TEST_F(DurableRootTest, DeferredDirectoriesAndVolatileFilesWaitForTheNextOrderedWrite) {
  auto root = open();
  ASSERT_TRUE(root);
  // The default is an ordered creation, so the new name is flushed at once and nothing is pending
  // before the deferred part begins.
  ASSERT_FALSE(root->ensureDirectory("staging"));
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);
  // Two new directories: their parents wait, each once.
  ASSERT_FALSE(root->ensureDirectory("staging/n/plan", {}, DirectorySync::Deferred));
  EXPECT_EQ(root->deferredDirectoryCount(), 2u);
  // Everything exists already, so no parent gains an entry. The next call adds "work" to
  // "staging/n", which is already waiting, and the count stays at 2.
  ASSERT_FALSE(root->ensureDirectory("staging/n/plan", {}, DirectorySync::Deferred));
  ASSERT_FALSE(root->ensureDirectory("staging/n/work", {}, DirectorySync::Deferred));
  EXPECT_EQ(root->deferredDirectoryCount(), 2u);

  // Lock metadata is written whole and flushes nothing.
  ASSERT_FALSE(root->ensureDirectory("locks"));
  ASSERT_FALSE(root->writeAtomic("locks/x.lock", "held", {}, DirectorySync::Volatile));
  EXPECT_EQ(*root->read("locks/x.lock", 10), "held");
  EXPECT_EQ(root->deferredDirectoryCount(), 2u);

  // The record written into them flushes their names first.
  std::size_t pendingAtRename = 99;
  auto hook = [&](std::string_view phase, std::string_view) {
    if (phase == kPhaseBeforeRename) pendingAtRename = root->deferredDirectoryCount();
    return errors::Error{};
  };
  ASSERT_FALSE(root->writeAtomic("staging/n/plan/stage_plan.json", "p", hook));
  EXPECT_EQ(pendingAtRename, 0u);
  EXPECT_EQ(root->deferredDirectoryCount(), 0u);
}

TEST_F(DurableRootTest, BoundedReadAndRemoval) {
  auto root = open();
  ASSERT_TRUE(root);
  // Exactly ten bytes, so that a limit of 10 and one of 9 fall on either side of the bound: the
  // limit itself is still allowed.
  ASSERT_FALSE(root->writeAtomic("a/ten", "0123456789"));
  EXPECT_EQ(*root->read("a/ten", 10), "0123456789");
  auto over = root->read("a/ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "invalid object contract: persisted file \"a/ten\" exceeds 9-byte limit");
  EXPECT_TRUE(HasErrorKind(over.error(), ErrInvalidObjectContract()));

  auto missing = root->read("a/none", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));
  auto info = root->statFile("a/ten");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 10);
  EXPECT_TRUE(errors::Is(root->statFile("a/none").error(), errors::Condition::NotExist));

  EXPECT_FALSE(root->remove("a/none"));
  // Here even the parent is missing, and removal still counts as done.
  EXPECT_FALSE(root->remove("zz/none"));
  EXPECT_FALSE(root->removeSubtree("a/none"));
  // Listing differs from removal: an absent directory is an error, not an empty result.
  EXPECT_TRUE(errors::Is(root->readDir("a/none").error(), errors::Condition::NotExist));

  ASSERT_FALSE(root->writeAtomic("t/sub/x/1", "1"));
  ASSERT_FALSE(root->writeAtomic("t/sub/2", "2"));
  EXPECT_EQ(root->readDir("t/sub")->size(), 2u);
  ASSERT_FALSE(root->removeSubtree("t/sub"));
  EXPECT_FALSE(fs::exists(store + "/t/sub"));
  // Directories large enough to be emptied by several threads at once, one
  // nested in the other, go whole.
  for (int i = 0; i < 70; ++i) {
    ASSERT_FALSE(root->writeAtomic(fmt::format("t/big/f{}", i), "x"));
    if (i < 20) {
      ASSERT_FALSE(root->writeAtomic(fmt::format("t/big/nested/g{}", i), "y"));
    }
  }
  EXPECT_EQ(root->readDir("t/big")->size(), 71u);
  ASSERT_FALSE(root->removeSubtree("t/big"));
  EXPECT_FALSE(fs::exists(store + "/t/big"));
  // The subtree goes together with its own top directory, but the parent stays.
  EXPECT_TRUE(fs::exists(store + "/t"));
  ASSERT_FALSE(root->remove("a/ten"));
  EXPECT_FALSE(fs::exists(store + "/a/ten"));

  EXPECT_FALSE(root->validateExistingDirectory("t"));
  // No trimming here, unlike `validatePathSegment`: a blank that the segment check would ignore
  // makes the name non-canonical.
  EXPECT_EQ(root->validateExistingDirectory(" t").Text(),
            "unsafe download runtime path: existing runtime directory name must be canonical");
  EXPECT_EQ(root->validateExistingDirectory("locks/x").Text(),
            "unsafe download runtime path: path segment \"locks/x\" contains separator");
  EXPECT_TRUE(errors::Is(root->validateExistingDirectory("nope"), errors::Condition::NotExist));
  // The link leads to a real directory inside the store and is refused all the same, because the
  // entry itself is examined and not its target.
  fs::create_directory_symlink(store + "/t", store + "/tl");
  EXPECT_EQ(root->validateExistingDirectory("tl").Text(), "unsafe download runtime path: \"tl\" is not a directory");
}

// Run on both kinds of confined open: openat2 and the per-component walk.
class DurableRootConfinementTest : public DurableRootTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DurableRootTest::SetUp();
    // Set before the test body opens its root, so every operation in the body uses the chosen kind
    // of open.
    forceComponentWiseOpensForTesting(GetParam());
  }
  void TearDown() override {
    // The switch is process-wide. Without this reset, tests that run later in the same process
    // would keep the component-wise walk.
    forceComponentWiseOpensForTesting(false);
    DurableRootTest::TearDown();
  }
};

// `Bool()` gives false and true. False means detect, so on a kernel without openat2 both runs take
// the component walk.
INSTANTIATE_TEST_SUITE_P(OpenKinds, DurableRootConfinementTest, ::testing::Bool());

TEST_P(DurableRootConfinementTest, NoOperationFollowsLinksOutOfTheStore) {
  auto root = open();
  ASSERT_TRUE(root);
  const std::string outside = base + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/secret") << "secret";
  // Made after `open()`, which creates the store. This link is crossed as a middle component,
  // while "file-link" below is a final one, so both places are covered.
  fs::create_directory_symlink(outside, store + "/objects");
  fs::create_symlink(outside + "/secret", store + "/locks/file-link");

  EXPECT_TRUE(root->writeAtomic("objects/x/y.json", "data"));
  EXPECT_FALSE(root->read("objects/secret", 100).has_value());
  EXPECT_FALSE(root->read("locks/file-link", 100).has_value());
  EXPECT_FALSE(root->readDir("objects/x").has_value());
  EXPECT_TRUE(root->ensureDirectory("objects/z"));
  // Removing a missing entry is normally success, and `outside` has no "x". The error shows that
  // the link on the way is refused before absence is considered.
  EXPECT_TRUE(root->removeSubtree("objects/x"));
  // The link itself may be removed, its target never.
  EXPECT_FALSE(root->removeSubtree("locks/file-link"));
  // The only entry is still the one put there by hand, so none of the refused calls created or
  // removed anything behind the link.
  EXPECT_EQ(names(outside), std::vector<std::string>{"secret"});
  EXPECT_EQ(slurp(outside + "/secret"), "secret");

  // Paths inside the store still work.
  ASSERT_FALSE(root->writeAtomic("inside/a/b.json", "ok"));
  EXPECT_EQ(*root->read("inside/a/b.json", 10), "ok");
  EXPECT_EQ(*root->readDir("inside/a"), std::vector<std::string>{"b.json"});
  // "inside/a" exists thanks to the write above; creating a file through `openFile` needs its
  // parent in place.
  auto fd = root->openFile("inside/a/log", O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(perms(store + "/inside/a/log"), 0600u);
}

TEST_F(DurableRootTest, KeyLocksConflictPerHandleAndWaitCancellably) {
  auto root = open();
  ASSERT_TRUE(root);
  // Kept held until the releaser thread further down lets it go, so every attempt on this key
  // before then meets a held lock.
  auto first = root->tryLockLogicalKey("message/d/a/20240501");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // Every key locks a byte of one shared file, made private once.
  EXPECT_EQ(names(store + "/locks"), std::vector<std::string>{"logical-keys.ranges"});
  EXPECT_EQ(perms(store + "/locks/logical-keys.ranges"), 0600u);

  // A second lock on the same key in this very process conflicts.
  auto second = root->tryLockLogicalKey("message/d/a/20240501");
  ASSERT_FALSE(second.has_value());
  // The sentinel comes back bare, so it can be compared by value without unwrapping.
  EXPECT_TRUE(second.error().SameValue(ErrDownloadRuntimeLockHeld()));
  // A different key is free while the first is held. The lock is a temporary, released by its
  // destructor at the end of this statement.
  EXPECT_TRUE(root->tryLockLogicalKey("other-key").has_value());

  std::stop_source stop;
  ctx::Context context = ctx::Context().WithStopToken(stop.get_token());
  auto started = std::chrono::steady_clock::now();
  // Declared after `stop`, which it uses by reference, so it is joined before `stop` is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto waited = root->lockLogicalKeyContext(&context, "message/d/a/20240501");
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(errors::Is(waited.error(), errors::Condition::Canceled));
  // The cancel comes after about 50 ms and waiting polls every 10 ms. The wide bound only tells an
  // ended wait from a hanging one and leaves room for slow machines.
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  auto none = root->lockLogicalKeyContextMode(nullptr, "k", LockWait::Block);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "invalid object contract: logical-key file-lock context is required");

  // A waiter gets the lock once the holder lets go.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(first->release());
  });
  auto after = root->lockLogicalKey("message/d/a/20240501");
  ASSERT_TRUE(after.has_value());
  // `first` is changed by the releaser thread. The join has to come before it is touched again
  // below, or the two threads would race on it.
  releaser.join();
  EXPECT_FALSE(first->release());  // released twice: nothing happens
  EXPECT_FALSE(after->release());
  // Nothing per key is left behind.
  EXPECT_EQ(names(store + "/locks"), std::vector<std::string>{"logical-keys.ranges"});

}

// Children increment a shared counter under the key lock; any lost update
// shows that two processes held the key at once.
TEST_F(DurableRootTest, KeyLockSerialisesProcesses) {
  auto root = open();
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->writeAtomic("c/counter", "0"));
  constexpr int kChildren = 4;
  constexpr int kRounds = 40;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own root instead of using the inherited one. Lock ownership goes with
      // the open file description, which fork shares, so separate opens are what makes the
      // children contend.
      auto mine = openExistingRuntimeStorageDurableObjectRoot(store);
      // `_exit` skips destructors and the test framework's teardown, so a child cannot remove the
      // directory the parent still uses. The distinct codes show in the parent's status which step
      // failed.
      if (!mine) ::_exit(2);
      for (int i = 0; i < kRounds; ++i) {
        auto lock = (*mine)->lockLogicalKey("counter");
        if (!lock) ::_exit(3);
        // Read, increment and write all lie inside the lock. The write is atomic by itself, but
        // without the lock two children could both read 7 and both write 8.
        auto value = (*mine)->read("c/counter", 64);
        if (!value) ::_exit(4);
        if ((*mine)->writeAtomic("c/counter", std::to_string(std::stoi(*value) + 1))) ::_exit(5);
        if (lock->release()) ::_exit(6);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // 4 children times 40 rounds must give exactly 160.
  EXPECT_EQ(*root->read("c/counter", 64), std::to_string(kChildren * kRounds));
  EXPECT_EQ(names(store + "/locks"), std::vector<std::string>{"logical-keys.ranges"});
}

// Writers killed at arbitrary moments: every file reads back whole (old or
// new, never torn), and a lock held by a killed process is free again.
TEST_F(DurableRootTest, KilledWritersLeaveWholeFilesAndFreeLocks) {
  auto root = open();
  ASSERT_TRUE(root);
  constexpr int kFiles = 4;
  // Self-checking content: a length-prefixed run of one repeated character.
  auto content = [](int file, int version) {
    // The size runs from 1000 to 31000 bytes and the letter from a to z. Version 9, for example,
    // gives 11000 times "j", so a mix of two versions would show in the length or the letters.
    std::string body(1000 + 5000 * (version % 7), static_cast<char>('a' + (version % 26)));
    return std::to_string(file) + ":" + std::to_string(body.size()) + ":" + body;
  };
  auto whole = [](const std::string& text) {
    auto a = text.find(':');
    // For "2:11000:jjj..." the colons are at 1 and 7, and the text between them is "11000". If the
    // first colon is missing, `a + 1` wraps to 0 and the search simply fails again.
    auto b = text.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    std::string body = text.substr(b + 1);
    return std::to_string(body.size()) == text.substr(a + 1, b - a - 1) &&
           body.find_first_not_of(body[0]) == std::string::npos;
  };
  // A fixed seed gives the same sequence of delays on every run; where in a write the kill lands
  // still depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto mine = openExistingRuntimeStorageDurableObjectRoot(store);
      if (!mine) ::_exit(2);
      // No way out except an error exit or the kill, which is why the parent expects a signal as
      // the cause of death. Adding `round` to the version makes each round start from different
      // content.
      for (int v = 0;; ++v) {
        int f = v % kFiles;
        auto lock = (*mine)->lockLogicalKey("file-" + std::to_string(f));
        if (!lock) ::_exit(3);
        (void)(*mine)->writeAtomic("data/f" + std::to_string(f), content(f, v + round));
        (void)lock->release();
      }
    }
    // Between 200 and 20199 microseconds, so some writers die while still starting up and others
    // after many writes.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first matters: by then its descriptors are closed and its lock has gone
    // with them, so the non-waiting attempt below cannot meet a process that is still exiting.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;

    for (int f = 0; f < kFiles; ++f) {
      // The 1 MiB limit is far above the largest content of about 31 KB, so a refusal here cannot
      // be due to size.
      auto got = root->read("data/f" + std::to_string(f), 1 << 20);
      if (!got) {
        // A writer killed early may never have reached this file. Absence is fine, any other error
        // is not.
        EXPECT_TRUE(errors::Is(got.error(), errors::Condition::NotExist)) << got.error().Text();
        continue;
      }
      EXPECT_TRUE(whole(*got)) << "torn file f" << f << " in round " << round;
      // Does not wait, so a lock that outlived its holder fails the test at once instead of
      // hanging it.
      auto lock = root->tryLockLogicalKey("file-" + std::to_string(f));
      ASSERT_TRUE(lock.has_value()) << "lock of a killed writer stayed held";
      EXPECT_FALSE(lock->release());
    }
  }
}

}  // namespace
}  // namespace sellbox::objectstore
