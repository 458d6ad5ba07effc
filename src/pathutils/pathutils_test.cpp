// Pins the path helpers and the atomic writer: names and lexical cleaning, private dirs refusing links, the
// home directory and refused workspace roots (UserHomeDirTest restores HOME), descriptor reads, whole-file
// replacement, failure leaving the old content, and sweeps of killed writers' temporaries in AtomicWriteTest.
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <cstdlib>
#include <optional>

namespace sellbox::pathutils {
namespace {

// Restores HOME after each test.
class UserHomeDirTest : public ::testing::Test {
 protected:
  // getenv hands back a pointer that a later setenv may invalidate, so the value is copied into a
  // string before a test changes HOME.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    // An unset HOME and an empty one are different states. Writing back an empty string for the
    // first would leave later tests with a variable that was not there before.
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Stays empty when HOME was not set at the start of the test.
  std::optional<std::string> saved_;
};

TEST(PathNames, BaseNameTakesEitherSeparator) {
  // The name begins after the last separator of either kind, so "a/b\\c" gives "c", and a path
  // ending in a separator gives an empty name rather than the directory's.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b/c.json", "c.json"}, {"a\\b\\c.json", "c.json"}, {"a/b\\c", "c"}, {"c", "c"},
      {"", ""},                  {"dir/", ""},                 {"/", ""},        {".hidden", ".hidden"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(BaseName(path), want) << path;
}

TEST(PathNames, UniqueFilenameCountsPastTakenNames) {
  namespace fs = std::filesystem;
  const strutil::ScopedTempDir tmp("pathutils-unique");
  const fs::path& dir = tmp.path();
  for (const char* taken : {"1.png", "1_1.png", "a.tar.gz", "noext", "sub"}) {
    // A directory occupies a name just as a file does, which the "sub" case below relies on.
    if (std::string(taken) == "sub") {
      fs::create_directory(dir / taken);
    } else {
      std::ofstream(dir / taken) << "x";
    }
  }
  struct Case {
    const char* name;
    const char* want;
  };
  // The counter goes before the last dot only, so "a.tar.gz" turns into "a.tar_1.gz", and a name
  // without a dot gets it at the end. For "1.png" the first candidate "1_1.png" is also taken, so
  // the count moves on to "1_2.png".
  const Case cases[] = {
      {"2.png", "2.png"}, {"1.png", "1_2.png"}, {"a.tar.gz", "a.tar_1.gz"}, {"noext", "noext_1"}, {"sub", "sub_1"},
  };
  for (const Case& c : cases) EXPECT_EQ(UniqueFilename(dir.string(), c.name), c.want) << c.name;
}

// What the call creates is entered without following links: a link lying in
// wait under a name still to be made is refused, never walked into.
TEST(PrivateDirs, MkdirAllRefusesALinkWhereItCreates) {
  namespace fs = std::filesystem;
  const strutil::ScopedTempDir tmp("pathutils-mkdir");
  const fs::path victim = tmp.path() / "victim";
  fs::create_directories(tmp.path() / "work");
  fs::create_symlink(victim / "made", tmp.path() / "work" / "out");  // dangles: a name still to create
  const auto made = MkdirAll((tmp.path() / "work" / "out" / "b").string(), 0755);
  ASSERT_FALSE(made.has_value());
  // The error has to name the link itself, not just the full path that was asked for, so that a
  // user can find what blocked the call.
  EXPECT_NE(made.error().Text().find("work/out"), std::string::npos) << made.error().Text();
  // Following the dangling link would have created "victim" on the way to "victim/made/b", so its
  // absence shows that nothing was made through the link.
  EXPECT_FALSE(fs::exists(victim));
  // Plain trees, links above what exists and trailing slashes work as before.
  fs::create_directories(tmp.path() / "real");
  // This link already resolves to a directory, unlike the dangling one above. It is walked
  // through, and only "x" and "y" are created, inside "real".
  fs::create_symlink(tmp.path() / "real", tmp.path() / "alias");
  ASSERT_TRUE(MkdirAll((tmp.path() / "alias" / "x" / "y/").string(), 0755).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / "x" / "y"));
}

TEST(PrivateDirs, EnsurePrivateDirNarrowsAndRefusesLinks) {
  namespace fs = std::filesystem;
  const strutil::ScopedTempDir tmp("pathutils-private");
  const fs::path loose = tmp.path() / "cache" / "loose";
  fs::create_directories(loose);
  // Starts at 0775, so the call has group and other bits to take away from a directory that
  // already exists.
  fs::permissions(loose, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(EnsurePrivateDir(loose.string()).has_value());
  // perms::all masks out the set-id and sticky bits, leaving the nine access bits to compare with
  // 0700.
  EXPECT_EQ(fs::status(loose).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(EnsurePrivateDir((tmp.path() / "new" / "deep").string()).has_value());
  // Checks the intermediate directory, not the last one: each level created on the way must be
  // private too, or "deep" would sit in a directory others can list.
  EXPECT_EQ(fs::status(tmp.path() / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directories(tmp.path() / "theirs");
  // The link leads to a real directory, so a check that followed it would succeed. The refusal has
  // to come from looking at the last component itself.
  fs::create_symlink(tmp.path() / "theirs", tmp.path() / "planted");
  const auto refused = EnsurePrivateDir((tmp.path() / "planted").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("planted"), std::string::npos) << refused.error().Text();
}

TEST(PathNames, SlashBaseAndDir) {
  struct Case {
    std::string_view path, base, dir;
  };
  // Here only "/" separates, unlike BaseName, so "a\\b" stays whole. The split is at the last
  // slash with nothing trimmed first: "a/b/" gives an empty base and "a/b" as directory. A path
  // without a slash has directory ".", and one directly under the root keeps "/".
  for (const Case& c : {Case{"/a/b/c.json", "c.json", "/a/b"}, Case{"b/c", "c", "b"}, Case{"c", "c", "."},
                        Case{"/c", "c", "/"}, Case{"/", "", "/"}, Case{"", "", "."}, Case{"a/b/", "", "a/b"},
                        Case{"a\\b", "a\\b", "."}}) {
    EXPECT_EQ(SlashBase(c.path), c.base) << c.path;
    EXPECT_EQ(SlashDir(c.path), c.dir) << c.path;
  }
}

TEST(PathNames, CleanSlashPathIsTheShortestLexicalForm) {
  struct Case {
    std::string_view path, want;
  };
  // A ".." cancels the name before it and is kept only when nothing is left to cancel. In
  // "../a/../../b" the second ".." removes "a", the third has only ".." before it and stays,
  // giving "../../b". In a rooted path a ".." at the top is dropped, so "/../a" is "/a". An empty
  // result becomes ".", and "..a" is an ordinary name.
  for (const Case& c : {Case{"", "."}, Case{".", "."}, Case{"./", "."}, Case{"a//b/./c/", "a/b/c"},
                        Case{"a/b/../../..", ".."}, Case{"../a/../../b", "../../b"}, Case{"/../a", "/a"},
                        Case{"/a/b/..", "/a"}, Case{"///", "/"}, Case{"/./..", "/"}, Case{"a/..", "."},
                        Case{"a\\b/..", "."}, Case{"..a/b", "..a/b"}}) {
    EXPECT_EQ(CleanSlashPath(c.path), c.want) << c.path;
  }
}

TEST(PathNames, LastElementIgnoresTrailingSlashes) {
  struct Case {
    std::string_view path, want;
  };
  // Trailing slashes are dropped before the split, so "/c/" gives "c" where SlashBase would give
  // an empty string. A path of slashes alone gives "/", and an empty path gives ".".
  for (const Case& c : {Case{"/a/b/c.json", "c.json"}, Case{"a/b//", "b"}, Case{"c", "c"}, Case{"/", "/"},
                        Case{"///", "/"}, Case{"", "."}, Case{"/c/", "c"}, Case{"a\\b", "a\\b"}}) {
    EXPECT_EQ(LastElement(c.path), c.want) << c.path;
  }
}

TEST_F(UserHomeDirTest, FromHomeNormalised) {
  struct Case {
    const char* home;
    const char* want;
  };
  // Trailing slashes go, but the last remaining one is kept, so "///" becomes "/" and not an empty
  // path.
  for (const auto& c : {Case{"/home/ann", "/home/ann"}, Case{"/home/ann//", "/home/ann"}, Case{"/", "/"},
                        Case{"///", "/"}}) {
    setenv("HOME", c.home, 1);
    auto got = UserHomeDir();
    ASSERT_TRUE(got) << c.home;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(UserHomeDirTest, EmptyHomeFallsBackToPasswd) {
  const passwd* pw = getpwuid(getuid());
  // An account without a passwd entry or home directory, as can happen in a container, has nothing
  // to fall back to, so the test is skipped rather than failed.
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no passwd entry";
  // getpwuid returns storage that a later call may overwrite, so the directory is copied before
  // UserHomeDir runs.
  std::string want = pw->pw_dir;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  // An empty HOME must count as no HOME. Taken literally it would yield an empty path instead of
  // the passwd directory.
  for (bool unset : {false, true}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    auto got = UserHomeDir();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

// The root and the home directory are refused under every spelling; a
// project directory inside home, a sibling of home and a missing path pass.
TEST_F(UserHomeDirTest, BroadWorkspaceRootsAreRefusedHoweverSpelt) {
  const strutil::ScopedTempDir tmp("sellbox-wsroot");
  const std::string base = tmp.str();
  const std::string home = base + "/home";
  std::filesystem::create_directories(home + "/project");
  std::filesystem::create_directories(base + "/other");
  std::filesystem::create_directory_symlink("/", base + "/to-root");
  std::filesystem::create_directory_symlink(home, base + "/to-home");
  // The trailing slash and the link mean that comparing strings with HOME would match none of the
  // spellings below. Both sides must be resolved before they are compared.
  setenv("HOME", (base + "/to-home/").c_str(), 1);  // home itself reached through a link

  struct Case {
    std::string dir;
    const char* refusal;  // nullptr: accepted
  };
  // The ".." entry relies on the parent of the root being the root, so it reaches "/" from a
  // scratch directory up to three levels deep. "project/.." resolves to home and is refused, while
  // "project" itself passes.
  const Case cases[] = {
      {"/", "is the file-system root"},
      {"//", "is the file-system root"},
      {base + "/../../..", "is the file-system root"},
      {base + "/to-root", "is the file-system root"},
      {home, "is the home directory"},
      {home + "/.", "is the home directory"},
      {home + "/project/..", "is the home directory"},
      {base + "/to-home", "is the home directory"},
      {home + "/project", nullptr},
      {base + "/to-home/project", nullptr},
      {base + "/other", nullptr},
      {base + "/missing", nullptr},
  };
  for (const Case& c : cases) {
    auto got = RefuseBroadWorkspaceRoot(c.dir);
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.dir << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.dir;
    // The message quotes the directory as the caller spelt it, not its resolved form, so the user
    // recognises the setting at fault.
    EXPECT_EQ(got.error().Text(), c.dir + " " + c.refusal);
  }
}

// The descriptor is taken whether the read succeeds or fails: the caller's
// handle is left empty and the number is closed, so nothing closes it twice.
TEST(ReadDescriptor, TakesTheDescriptorOnEveryWayOut) {
  const strutil::ScopedTempDir temp("sellbox-readfd");
  const std::string file = temp.str() + "/f";
  ASSERT_TRUE(WriteFileAtomic(file, "bytes"));
  struct Case {
    std::string path;
    int flags;
    bool reads;
  };
  // One success and two different failures, since each way out of the function could leak the
  // descriptor separately.
  const std::vector<Case> cases = {
      {file, O_RDONLY, true},
      {temp.str(), O_RDONLY | O_DIRECTORY, false},  // refused before reading
      {file, O_WRONLY, false},                      // the read itself fails
  };
  for (const Case& c : cases) {
    UniqueFd fd(::open(c.path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid()) << c.path;
    // The number is noted before the move, because afterwards the handle no longer knows it and
    // the closing could not be checked.
    const int number = fd.Get();
    auto got = ReadDescriptor(std::move(fd), c.path);
    EXPECT_EQ(got.has_value(), c.reads) << c.path << " " << c.flags;
    if (got) {
      EXPECT_EQ(*got, "bytes");
    }
    EXPECT_FALSE(fd.Valid()) << c.path << " " << c.flags;
    // F_GETFD fails on a closed number. Nothing may open a descriptor between the read and this
    // line, since the kernel hands out the lowest free number and could reuse this one.
    EXPECT_EQ(::fcntl(number, F_GETFD), -1) << c.path << " " << c.flags;
  }
}

}  // namespace
}  // namespace sellbox::pathutils

namespace sellbox::pathutils {
namespace {

// A scratch directory holding a file "f" with old content and mode 0600.
class AtomicWriteTest : public strutil::TempDirTest<std::string> {
 protected:
  // Without options the writer creates the file with mode 0600. The failure cases compare against
  // that mode to show the old file was left alone.
  void SetUp() override {
    file_ = dir_ + "/f";
    ASSERT_TRUE(WriteFileAtomic(file_, "old"));
  }

  static std::string content(const std::string& path) {
    auto got = ReadFile(path);
    // A failed read yields a marker that matches none of the expected contents, so a vanished file
    // fails the comparison and shows up in its message.
    return got ? *got : "<missing>";
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    // stat follows links, so for a link this is the mode of its target. A missing file gives 0,
    // which no case expects.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Entries of the directory other than the ones a case expects.
  std::vector<std::string> strays(const std::vector<std::string>& expected) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // Comparing the result with an empty list, rather than counting entries, makes a failure
      // print the names that were left behind.
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  std::string file_;
};

TEST_F(AtomicWriteTest, ReplacesWholeFileWithRequestedModeAndLinks) {
  struct Case {
    const char* name;
    AtomicWriteOptions opts;
    bool viaLink;          // write through "link" -> "f"
    mode_t wantMode;       // of the file holding the new content
    bool wantLinkKept;     // "link" is still a symbolic link afterwards
  };
  // In "existing mode kept" the 0644 asked for is ignored in favour of the 0600 already on the
  // file. The two link cases differ only in followLinks: with it the target "f" is replaced,
  // without it the link itself gives way to a regular file.
  const Case cases[] = {
      {"exact mode", {.mode = 0640}, false, 0640, false},
      {"existing mode kept", {.mode = 0644, .keepExistingMode = true}, false, 0600, false},
      {"link followed", {.mode = 0600, .followLinks = true}, true, 0600, true},
      {"link replaced", {.mode = 0600}, true, 0600, false},
      {"unsynced", {.mode = 0600, .sync = false}, false, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets mode as well as content: the first case leaves "f" at 0640, and the next one expects
    // to find 0600 there.
    ASSERT_TRUE(WriteFileAtomic(file_, "old"));
    const std::string link = dir_ + "/link";
    // Removes the link itself and not what it points to. It also clears the regular file that
    // "link replaced" leaves, and does nothing when the name is absent.
    std::filesystem::remove(link);
    if (c.viaLink) std::filesystem::create_symlink("f", link);
    const std::string path = c.viaLink ? link : file_;

    auto wrote = WriteFileAtomic(path, "new content", c.opts);
    ASSERT_TRUE(wrote) << wrote.error().Text();

    EXPECT_EQ(content(path), "new content");
    const bool linkKept = c.viaLink && std::filesystem::is_symlink(link);
    EXPECT_EQ(linkKept, c.wantLinkKept);
    // When the link was replaced, the new content is in the file now named "link". Otherwise it is
    // in "f", whether written directly or through the link.
    const std::string holder = linkKept || !c.viaLink ? file_ : link;
    EXPECT_EQ(content(holder), "new content");
    EXPECT_EQ(modeOf(holder), c.wantMode);
    EXPECT_EQ(strays({"f", "link"}), std::vector<std::string>{});
  }
}

TEST_F(AtomicWriteTest, FailureKeepsOldContentAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;  // true when the write reported success
  };
  // Far above the 1024-byte limit set below, so the write cannot finish before the limit stops it.
  const std::string big(64 * 1024, 'x');
  const Case cases[] = {
      {"write fails midway",
       [&](const std::string& path) {
         // A file size limit makes the kernel refuse the write partway through.
         struct rlimit saved {};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         // Only the soft limit is lowered. An unprivileged process may raise that again up to the
         // hard limit, but could not undo a lowered hard limit, and later tests would inherit it.
         struct rlimit small = saved;
         small.rlim_cur = 1024;
         // By default SIGXFSZ kills the process when the limit is exceeded. Ignored, it lets write
         // fail with an error that the writer can report.
         auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &small);
         const bool ok = WriteFileAtomic(path, big, {.mode = 0644}).has_value();
         ::setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, oldHandler);
         return ok;
       }},
      {"writer gives up before commit",
       [](const std::string& path) {
         auto file = AtomicFile::Create(path, {.mode = 0644, .followLinks = true});
         // Returning true here makes the case fail: the test expects false, and a setup that broke
         // early must not pass for a writer that gave up.
         if (!file || !file->Write("half of the new")) return true;
         return false;  // dropped without Commit
       }},
      {"missing directory", [](const std::string&) { return WriteFileAtomic("/nonexistent-dir/f", "x").has_value(); }},
      {"target is a directory",
       [&](const std::string&) { return WriteFileAtomic(dir_, "x", {.followLinks = true}).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write(file_));
    // Content, mode and directory listing are checked together, as a failed write must neither
    // touch the old file nor leave its temporary beside it.
    EXPECT_EQ(content(file_), "old");
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(strays({"f"}), std::vector<std::string>{});
  }
}

// Writers killed at random points of a write, then a sweep: what they left
// goes, while a write still open and held locks stay.
TEST_F(AtomicWriteTest, SweepRemovesWhatKilledWritersLeftAndNothingLive) {
  ASSERT_TRUE(WriteFileAtomic(file_, "old"));
  // Runs 0, 2 and 4 die with the bytes written but not flushed, runs 1, 3 and 5 after the flush,
  // which makes six temporaries.
  for (int run = 0; run < 6; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = AtomicFile::Create(file_, {});
      // _exit ends the child without running the parent's exit handlers or the rest of the test.
      // The normal exit also fails the WIFSIGNALED check below, so a broken setup is noticed.
      if (!file || !file->Write("half")) ::_exit(1);
      // Killed before the rename, after the flush in some runs.
      if (run % 2 == 1 && !file->Flush()) ::_exit(1);
      ::raise(SIGKILL);
    }
    int status = 0;
    // The child has to be gone before the sweep, which spares live writers; a sweep running
    // earlier might still count it as one.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // A write of this process still under way, and one of another target.
  auto open = AtomicFile::Create(file_, {});
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->Write("in flight"));
  std::ofstream(dir_ + "/other.0123456789abcdef.tmp") << "x";
  // Session locks: one held, one left by a dead holder; and look-alikes.
  auto held = FileLock::Acquire(file_ + "x.lock");
  ASSERT_TRUE(held);
  // Created and closed without being locked, so it looks like the lock of a holder that died.
  std::ofstream(file_ + ".lock");
  // Upper-case digits here and a short suffix on the next line: names close to a temporary's,
  // which the sweep must not take for one.
  std::ofstream(file_ + ".0123456789ABCDEF.tmp") << "not ours";
  std::ofstream(file_ + ".0123.tmp") << "not ours";
  EXPECT_EQ(strays({"f", "fx.lock", "other.0123456789abcdef.tmp", "f.lock", "f.0123456789ABCDEF.tmp", "f.0123.tmp"})
                .size(),
            7u);  // six killed temporaries and the open one

  // This seven is not the seven above: it is the six killed temporaries plus the unheld "f.lock".
  // The open writer's temporary is not among them.
  EXPECT_EQ(RemoveAbandonedWriterFiles(file_), 7u);
  EXPECT_EQ(strays({"f", "fx.lock", "other.0123456789abcdef.tmp", "f.0123456789ABCDEF.tmp", "f.0123.tmp"}),
            std::vector<std::string>{pathutils::BaseName(open->TempPath()).data()});
  EXPECT_EQ(content(file_), "old");
  // The commit would fail had the sweep removed the temporary of the open write.
  ASSERT_TRUE(open->Commit());
  EXPECT_EQ(content(file_), "in flight");
  // A chosen set of targets: the held lock stays, the other's temporary goes.
  EXPECT_EQ(RemoveAbandonedWriterFiles(dir_, [](std::string_view t) { return t == "other" || t == "fx"; }), 1u);
  EXPECT_TRUE(std::filesystem::exists(file_ + "x.lock"));
}

// Every temporary form a writer of the target can be given is swept once
// its writer is dead; a live one of each form and look-alikes stay.
TEST_F(AtomicWriteTest, SweepKnowsEveryTemporaryFormOfTheTarget) {
  // Covers the default name, a prefix with the default suffix and a prefix with a decimal suffix,
  // each prefix also in a hidden variant. A new naming form needs an entry here, or its leftovers
  // could go unswept unnoticed.
  const AtomicWriteOptions forms[] = {
      {},
      {.tempPrefix = "f.tmp-"},
      {.tempPrefix = "f.tmp-", .tempDecimal = true},
      {.tempPrefix = ".f."},
      {.tempPrefix = ".f.tmp-", .tempDecimal = true},
  };
  for (const AtomicWriteOptions& form : forms) {
    SCOPED_TRACE(form.tempPrefix);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = AtomicFile::Create(file_, form);
      if (!file || !file->Write("half") || !file->Flush()) ::_exit(1);
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Uses the same form as the dead writer's file, so the two names have the same shape and only
    // the living writer tells them apart.
    auto live = AtomicFile::Create(file_, form);
    ASSERT_TRUE(live);
    // Each comes close to a real form but misses it: seven digits, a short mixed-case suffix, the
    // name of another target, an extra leading letter, or a dash where the dot belongs.
    const std::vector<std::string> lookAlikes = {"f.tmp-1234567", ".f.tmp-a1B2c3", "g.tmp-12345678901",
                                                 "xf.tmp-12345678901", "f-0123456789abcdef.tmp"};
    for (const std::string& name : lookAlikes) std::ofstream(dir_ + "/" + name) << "x";
    // Exactly one, the dead writer's file. A higher count means that the live temporary or a
    // look-alike was taken.
    EXPECT_EQ(RemoveAbandonedWriterFiles(file_), 1u);
    std::vector<std::string> left = lookAlikes;
    left.push_back("f");
    EXPECT_EQ(strays(left), std::vector<std::string>{pathutils::BaseName(live->TempPath()).data()});
    // The live temporary and the look-alikes are cleared away, so the next form starts with only
    // "f" and its counts stay exact.
    live->Abort();
    for (const std::string& name : lookAlikes) std::filesystem::remove(dir_ + "/" + name);
  }
}

// The sweep of a whole tree: what killed writers left at every depth goes;
// a write under way, lock files and what a link leads to stay.
TEST_F(AtomicWriteTest, TheTreeSweepReachesEveryFolderButFollowsNoLink) {
  namespace fs = std::filesystem;
  const std::string tree = dir_ + "/tree";
  const std::string outside = dir_ + "/outside";
  fs::create_directories(tree + "/a/b/c");
  fs::create_directories(outside);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed with three writes under way, at three depths.
    auto top = AtomicFile::Create(tree + "/top.json", {});
    auto deep = AtomicFile::Create(tree + "/a/b/c/deep.json", {});
    // Hidden prefix form, so the tree sweep has to recognise it without being told the target's
    // name.
    auto hidden = AtomicFile::Create(tree + "/a/obj", {.tempPrefix = ".obj.tmp-"});
    if (!top || !deep || !hidden || !top->Write("half") || !deep->Write("half") || !hidden->Write("half")) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto live = AtomicFile::Create(tree + "/a/b/live.json", {});
  ASSERT_TRUE(live);
  std::ofstream(tree + "/a/plain.lock");
  // Named like an abandoned temporary, so it would be swept if the walk went through the link made
  // on the next line.
  std::ofstream(outside + "/far.0123456789abcdef.tmp") << "x";
  fs::create_directory_symlink(outside, tree + "/a/link");
  const auto count = [&] {
    std::size_t n = 0;
    // is_regular_file looks through links, so links are excluded separately. The iterator does not
    // enter linked directories by default, which means the file in "outside" is counted once.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) n += e.is_regular_file() && !e.is_symlink();
    return n;
  };
  const std::size_t before = count();
  EXPECT_EQ(RemoveAbandonedWriterFilesBelow(tree), 3u);
  // The count spans "outside" too, so a removal beyond the three reported would show here even if
  // the function did not report it.
  EXPECT_EQ(count(), before - 3);
  EXPECT_TRUE(fs::exists(live->TempPath()));
  // The tree sweep leaves lock files alone even when nobody holds them, unlike
  // RemoveAbandonedWriterFiles, which removed the unheld "f.lock" in the earlier test.
  EXPECT_TRUE(fs::exists(tree + "/a/plain.lock"));
  EXPECT_TRUE(fs::exists(outside + "/far.0123456789abcdef.tmp"));
  live->Abort();
}

TEST_F(AtomicWriteTest, DecimalTemporaryNameBesideTarget) {
  auto file = AtomicFile::Create(file_, {.tempPrefix = ".f-", .tempDecimal = true});
  ASSERT_TRUE(file) << file.error().Text();
  const std::string name = std::filesystem::path(file->TempPath()).filename().string();
  // A fatal check, because the two below skip the prefix by its length of 3 and mean nothing if it
  // is absent.
  ASSERT_TRUE(name.starts_with(".f-")) << name;
  EXPECT_GT(name.size(), 3u);
  EXPECT_EQ(name.find_first_not_of("0123456789", 3), std::string::npos) << name;
  ASSERT_TRUE(file->Write("x"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(content(file_), "x");
  EXPECT_EQ(strays({"f"}), std::vector<std::string>{});
}

TEST_F(AtomicWriteTest, DevicesAreWrittenDirectly) {
  // The null device cannot be renamed over; writing to it must still succeed.
  auto wrote = WriteFileAtomic("/dev/null", "discarded", {.mode = 0644, .followLinks = true});
  ASSERT_TRUE(wrote) << wrote.error().Text();
  // Linux's /dev/full refuses each write with "no space left", which shows that a device is
  // written without a temporary and that its error reaches the caller at Write.
  auto full = AtomicFile::Create("/dev/full", {.mode = 0644, .followLinks = true});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Direct());
  EXPECT_FALSE(full->Write("x"));
}

TEST_F(AtomicWriteTest, WriterFilledTemporaryReplacesTargetOnCommitOnly) {
  const std::string book = dir_ + "/r.xlsx";
  ASSERT_TRUE(WriteFileAtomic(book, "old"));
  struct Case {
    const char* name;
    // What the writer does with the temporary path; true when the caller commits.
    std::function<bool(const std::string&)> fill;
    const char* want;
  };
  // The four cases differ in what sits at the temporary path when the writer is done: the same
  // file, a new file, a half-written one that is dropped, or a link.
  const Case cases[] = {
      {"writes in place",
       [](const std::string& tmp) {
         // The stream is a temporary object, closed at the end of the statement, so the bytes are
         // in the file before Commit looks at it.
         std::ofstream(tmp, std::ios::binary | std::ios::trunc) << "new";
         return true;
       },
       "new"},
      {"replaces the file under the path",
       [](const std::string& tmp) {
         ::unlink(tmp.c_str());
         // The path now names a different file from the one created for the writer. Commit has to
         // take what is under the path, since a descriptor opened earlier would still refer to the
         // unlinked file.
         std::ofstream(tmp, std::ios::binary) << "recreated";
         ::chmod(tmp.c_str(), 0600);
         return true;
       },
       "recreated"},
      {"fails and is dropped",
       [](const std::string& tmp) {
         std::ofstream(tmp, std::ios::binary | std::ios::trunc) << "half";
         return false;
       },
       "old"},
      {"leaves a link",
       [&](const std::string& tmp) {
         ::unlink(tmp.c_str());
         // Renaming this would turn the book into a link to another file, so Commit must refuse it
         // and the book keeps its old content.
         EXPECT_EQ(::symlink(file_.c_str(), tmp.c_str()), 0);
         return true;
       },
       "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old file gets 0600 while the writer asks for 0644, so the mode afterwards tells which of
    // the two files is in place.
    ASSERT_TRUE(WriteFileAtomic(book, "old", {.mode = 0600}));
    auto file = AtomicFile::CreateForWriter(book, {.mode = 0644});
    ASSERT_TRUE(file) << file.error().Text();
    // The temporary keeps the target's extension, for writers that choose a format by it.
    EXPECT_TRUE(file->TempPath().ends_with(".xlsx")) << file->TempPath();
    // It lies in the target's own directory, because a rename is atomic only within one file
    // system.
    EXPECT_EQ(file->TempPath().rfind(dir_ + "/", 0), 0u) << file->TempPath();
    EXPECT_FALSE(file->Write("x"));  // the writer owns the bytes
    if (c.fill(file->TempPath())) {
      const bool committed = file->Commit().has_value();
      // "old" as the wanted content means no replacement, so of the cases that reach Commit only
      // the link one expects it to fail.
      EXPECT_EQ(committed, std::string(c.want) != "old");
    } else {
      file->Abort();
    }
    EXPECT_EQ(content(book), c.want);
    // The recreated file was given 0600 by its writer and still ends at 0644, so the requested
    // mode has to be applied to whatever is at the path on commit.
    EXPECT_EQ(modeOf(book), std::string(c.want) == "old" ? 0600u : 0644u);
    EXPECT_EQ(strays({"f", "r.xlsx"}), std::vector<std::string>{});
  }
}

TEST_F(AtomicWriteTest, WriterFormRefusesDevicesAndKeepsNoReplace) {
  // A device has no temporary whose path could be handed to a writer, so this form fails where
  // Create falls back to direct writing.
  EXPECT_FALSE(AtomicFile::CreateForWriter("/dev/null", {}));
  // The target exists already, yet creation succeeds: the conflict is reported at Commit, which
  // also covers a target that appears while the writer is working.
  auto file = AtomicFile::CreateForWriter(file_, {.noReplace = true});
  ASSERT_TRUE(file) << file.error().Text();
  std::ofstream(file->TempPath(), std::ios::binary | std::ios::trunc) << "new";
  auto committed = file->Commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(errors::Is(committed.error(), errors::Condition::Exist)) << committed.error().Text();
  EXPECT_EQ(content(file_), "old");
  // Checked while the object is still in scope, so the failed Commit itself must have removed the
  // temporary, not the destructor.
  EXPECT_EQ(strays({"f"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace sellbox::pathutils
