// Pins access beneath a root without following links: a link planted at any step is refused, a directory
// swapped for a link after its check is never followed, traversal is refused, directories publish and move
// whole, file locks exclude. BeneathTest holds a root "ws" and a sibling "outside" that must never change.
#include "pathutils/beneath.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace sellbox::pathutils {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class BeneathTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-beneath"};

 protected:
  void SetUp() override {
    base_ = tempDir_.str();
    root_ = base_ / "ws";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "f") << "outside";
  }
  fs::path base_, root_, outside_;
};

// A link planted at any step, directory or file, dangling or not, is refused
// with a link refusal by every access, and nothing outside changes.
TEST_F(BeneathTest, LinkAtEveryStepIsRefused) {
  struct Plant {
    const char* at;  // where the link goes, below the root
    const char* rel;  // the path accessed
  };
  const std::vector<Plant> plants = {
      {"top", "top/f"},            // first component
      {"a/mid", "a/mid/f"},        // middle component
      {"a/b/f", "a/b/f"},          // the file itself
      {"a/b/deep", "a/b/deep/x/f"},  // a link above missing directories
  };
  using Access = std::function<std::expected<void, errors::Error>(const Beneath&, const std::string&)>;
  const std::vector<std::pair<const char*, Access>> accesses = {
      {"write", [](const Beneath& b, const std::string& rel) { return b.WriteFileAtomic(rel, "new"); }},
      {"read",
       [](const Beneath& b, const std::string& rel) -> std::expected<void, errors::Error> {
         auto got = b.ReadFile(rel);
         if (!got) return std::unexpected(got.error());
         return {};
       }},
      {"open for append",
       [](const Beneath& b, const std::string& rel) -> std::expected<void, errors::Error> {
         auto fd = b.OpenFile(rel, O_WRONLY | O_CREAT | O_APPEND);
         if (!fd) return std::unexpected(fd.error());
         return {};
       }},
      {"check", [](const Beneath& b, const std::string& rel) { return b.CheckNoLinks(rel); }},
  };
  for (const auto& plant : plants) {
    for (bool dangling : {false, true}) {
      const fs::path link = root_ / plant.at;
      const bool fileLink = std::string_view(plant.at) == "a/b/f";
      const fs::path target = dangling ? outside_ / "missing" : (fileLink ? outside_ / "f" : outside_);
      fs::remove_all(link);
      fs::create_symlink(target, link);
      auto b = Beneath::Open(root_);
      ASSERT_TRUE(b) << b.error().Text();
      for (const auto& [name, access] : accesses) {
        auto got = access(*b, plant.rel);
        ASSERT_FALSE(got) << name << " " << plant.rel << " dangling=" << dangling;
        const BeneathRefusal* why = AsBeneathRefusal(got.error());
        ASSERT_NE(why, nullptr) << name << " " << plant.rel << ": " << got.error().Text();
        EXPECT_EQ(why->kind, BeneathRefusal::Kind::Link);
        EXPECT_EQ(why->path, (root_ / plant.at).string()) << name;
      }
      auto dir = b->OpenDir(std::string(plant.at), true);
      EXPECT_FALSE(dir) << plant.at;
      EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"}) << plant.at;
      EXPECT_EQ(strutil::ReadTestFile(outside_ / "f"), "outside");
      fs::remove(link);
    }
  }
}

TEST_F(BeneathTest, ParentForWriteNeverFollowsALinkBelowTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  // Checked as a plain directory, then swapped for a link before the open:
  // the open refuses it instead of landing in the link's target.
  fs::create_directories(root_ / "out");
  auto fresh = OpenParentForWrite((root_ / "out" / "new" / "v.json").string(), 0755);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->name, "v.json");
  EXPECT_TRUE(fs::is_directory(root_ / "out" / "new"));
  fs::remove_all(root_ / "out");
  fs::create_directory_symlink(outside_, root_ / "out");
  auto swapped = OpenParentForWrite((root_ / "out" / "new" / "v.json").string(), 0755);
  ASSERT_FALSE(swapped);
  const BeneathRefusal* refusal = AsBeneathRefusal(swapped.error());
  ASSERT_NE(refusal, nullptr) << swapped.error().Text();
  EXPECT_EQ(refusal->kind, BeneathRefusal::Kind::Link);
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"});
  // A path elsewhere has its directory opened as named.
  auto elsewhere = OpenParentForWrite((outside_ / "g").string(), 0755);
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_EQ(elsewhere->name, "g");
  fs::current_path(saved);
}

// A checked output's writers never follow a directory swapped for a link
// after the check; files elsewhere keep their linked directories.
TEST_F(BeneathTest, WritersOfACheckedOutputNeverFollowALinkSwappedIn) {
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  GuardCheckedOutput((root_ / "out").string());
  GuardCheckedOutput((root_ / "r.html").string());
  fs::create_directory_symlink(outside_, root_ / "out");
  struct Write {
    const char* what;
    std::function<std::expected<void, errors::Error>()> run;
  };
  const std::vector<Write> writes = {
      {"file in it", [] { return WriteFileAtomic("./out//v.json", "new"); }},
      {"absolute", [this] { return WriteFileAtomic((root_ / "out" / "v.json").string(), "new"); }},
      {"directory in it", [] { return MkdirAll("out/x/y", 0755); }},
      {"directory itself", [this] { return MkdirAll((root_ / "out").string(), 0755); }},
  };
  for (const Write& w : writes) {
    auto done = w.run();
    ASSERT_FALSE(done) << w.what;
    EXPECT_NE(AsBeneathRefusal(done.error()), nullptr) << w.what << ": " << done.error().Text();
  }
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"});
  // The checked file itself, in a plain directory, is written.
  ASSERT_TRUE(WriteFileAtomic("r.html", "ok"));
  // Below a named root elsewhere, the walk starts at that root.
  const fs::path named = base_ / "named";
  fs::create_directories(named);
  GuardCheckedOutput((named / "out").string(), named.string());
  fs::create_directory_symlink(outside_, named / "out");
  auto elsewhere = WriteFileAtomic((named / "out" / "v.json").string(), "new");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(AsBeneathRefusal(elsewhere.error()), nullptr) << elsewhere.error().Text();
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"});
  // A linked directory no check named is followed as before.
  fs::create_directory_symlink(outside_, root_ / "cfg");
  ASSERT_TRUE(WriteFileAtomic("cfg/g", "g"));
  EXPECT_TRUE(fs::exists(outside_ / "g"));
  fs::current_path(saved);
}

TEST_F(BeneathTest, TraversalAndAbsolutePathsAreRefused) {
  auto b = Beneath::Open(root_);
  ASSERT_TRUE(b);
  const std::vector<std::pair<std::string, BeneathRefusal::Kind>> cases = {
      {"../outside/f", BeneathRefusal::Kind::Traversal},
      {"a/../../outside/f", BeneathRefusal::Kind::Traversal},
      {"a/b/..", BeneathRefusal::Kind::Traversal},
      {(outside_ / "f").string(), BeneathRefusal::Kind::Absolute},
      {"./", BeneathRefusal::Kind::Empty},
  };
  for (const auto& [rel, kind] : cases) {
    for (bool write : {false, true}) {
      std::expected<void, errors::Error> got;
      if (write) {
        got = b->WriteFileAtomic(rel, "x");
      } else if (auto read = b->ReadFile(rel); !read) {
        got = std::unexpected(read.error());
      }
      ASSERT_FALSE(got) << rel;
      const BeneathRefusal* why = AsBeneathRefusal(got.error());
      ASSERT_NE(why, nullptr) << rel << ": " << got.error().Text();
      EXPECT_EQ(why->kind, kind) << rel;
    }
  }
  EXPECT_FALSE(b->Relative((outside_ / "f").string()));
  EXPECT_EQ(strutil::ReadTestFile(outside_ / "f"), "outside");
}

// Writes create missing directories, replace whole files and leave only the
// target; "." and doubled slashes are plain spellings.
TEST_F(BeneathTest, WritesAndReadsBelowTheRoot) {
  auto b = Beneath::Open(root_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->WriteFileAtomic("./new//dir/state.json", "one"));
  ASSERT_TRUE(b->WriteFileAtomic("new/dir/state.json", "two"));
  EXPECT_EQ(*b->ReadFile("new/dir/state.json"), "two");
  EXPECT_EQ(listing(root_ / "new"), (std::vector<std::string>{"dir", "dir/state.json"}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "new" / "dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "new" / "dir" / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(b->WriteFileAtomic("absent/f", "x", {}, /*createParents=*/false));
  EXPECT_FALSE(fs::exists(root_ / "absent"));

  ASSERT_TRUE(WriteFileBeneath(root_, (root_ / "a" / "b" / "g").string(), "via abs"));
  EXPECT_EQ(*ReadFileBeneath(root_, (root_ / "a" / "b" / "g").string()), "via abs");
  EXPECT_FALSE(WriteFileBeneath(root_, (outside_ / "g").string(), "x"));
  EXPECT_FALSE(fs::exists(outside_ / "g"));
}

// The directory-relative writer: a failure leaves the old file and no
// temporary; a failing directory flush is reported.
TEST_F(BeneathTest, WriterAtDirectoryFailsCleanly) {
  const int dir = ::open((root_ / "a").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_TRUE(WriteFileAtomicAt(dir, "state", "old"));
  EXPECT_FALSE(WriteFileAtomicAt(dir, "b", "x"));          // a directory is there
  EXPECT_FALSE(WriteFileAtomicAt(dir, "b/state", "x"));    // not one entry
  {
    auto file = AtomicFile::CreateAt(dir, "state", {}, (root_ / "a" / "state").string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
    EXPECT_TRUE(fs::exists(file->TempPath()));
  }  // dropped without commit
  EXPECT_EQ(strutil::ReadTestFile(root_ / "a" / "state"), "old");
  EXPECT_EQ(listing(root_ / "a"), (std::vector<std::string>{"b", "state"}));
  ::close(dir);
  auto synced = SyncDirFd(-1, "nowhere");
  ASSERT_FALSE(synced);
  EXPECT_NE(synced.error().Text().find("fsync nowhere"), std::string::npos) << synced.error().Text();
}

// A published directory replaces the old one in one step: a reader polling
// the name never finds it missing, and neither the old tree nor a staging
// directory is left behind.
TEST_F(BeneathTest, PublishedDirectoryNeverGoesMissing) {
  const std::string target = (root_ / "snap").string();
  auto first = MakeStagingDir(target);
  ASSERT_TRUE(first) << first.error().Text();
  std::ofstream(fs::path(*first) / "gen") << "0";
  ASSERT_TRUE(PublishDirectory(*first, target));

  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!stop) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) ++missing;
    }
  });
  for (int gen = 1; gen <= 50; ++gen) {
    auto staged = MakeStagingDir(target);
    ASSERT_TRUE(staged);
    fs::create_directories(fs::path(*staged) / "sub");
    std::ofstream(fs::path(*staged) / "sub" / "gen") << gen;
    ASSERT_TRUE(PublishDirectory(*staged, target));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(strutil::ReadTestFile(root_ / "snap" / "sub" / "gen"), "50");
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"a", "a/b", "snap", "snap/sub", "snap/sub/gen"}));

  // A link in place of the directory is refused and left alone.
  fs::create_directory_symlink(outside_, root_ / "linked");
  auto staged = MakeStagingDir((root_ / "linked").string());
  ASSERT_TRUE(staged);
  EXPECT_FALSE(PublishDirectory(*staged, (root_ / "linked").string()));
  EXPECT_TRUE(fs::is_symlink(root_ / "linked"));
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"});
}

// A directory built under another parent moves to a new name whole; a name
// that is already taken is never replaced, and the staged tree stays.
TEST_F(BeneathTest, MovedDirectoryNeverReplacesATakenName) {
  fs::create_directories(root_ / "staging" / "run1" / "sub");
  std::ofstream(root_ / "staging" / "run1" / "sub" / "f") << "1";
  fs::create_directories(root_ / "runs");
  ASSERT_TRUE(MoveDirectoryInto((root_ / "staging" / "run1").string(), (root_ / "runs" / "run1").string()));
  EXPECT_EQ(strutil::ReadTestFile(root_ / "runs" / "run1" / "sub" / "f"), "1");
  EXPECT_FALSE(fs::exists(root_ / "staging" / "run1"));

  fs::create_directories(root_ / "staging" / "run2");
  auto taken = MoveDirectoryInto((root_ / "staging" / "run2").string(), (root_ / "runs" / "run1").string());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("rename"), std::string::npos) << taken.error().Text();
  EXPECT_TRUE(fs::is_directory(root_ / "staging" / "run2"));
  EXPECT_EQ(strutil::ReadTestFile(root_ / "runs" / "run1" / "sub" / "f"), "1");
}

// Removal of a tree does not follow links inside it.
TEST_F(BeneathTest, RemoveTreeKeepsLinkTargets) {
  fs::create_directories(root_ / "gone" / "x");
  fs::create_directory_symlink(outside_, root_ / "gone" / "x" / "out");
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(RemoveTreeAt(fd, "gone"));
  ASSERT_TRUE(RemoveTreeAt(fd, "gone"));  // already gone
  ::close(fd);
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_EQ(listing(outside_), std::vector<std::string>{"f"});
}


// Exclusive publishing refuses a name that exists, keeping the old file;
// a finished temporary is moved in from a staging directory.
TEST_F(BeneathTest, NoReplaceAndPublishFile) {
  const fs::path target = root_ / "a" / "report.json";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "first", {.noReplace = true}));
  auto again = WriteFileAtomic(target.string(), "second", {.noReplace = true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::Condition::Exist)) << again.error().Text();
  EXPECT_EQ(strutil::ReadTestFile(target), "first");
  std::ofstream(root_ / "a" / "b" / "staged") << "moved";
  ASSERT_TRUE(PublishFile((root_ / "a" / "b" / "staged").string(), target.string()));
  EXPECT_EQ(strutil::ReadTestFile(target), "moved");
  std::ofstream(root_ / "a" / "t") << "x";
  EXPECT_FALSE(PublishFile((root_ / "a" / "t").string(), target.string(), /*replace=*/false));
  EXPECT_EQ(listing(root_ / "a"), (std::vector<std::string>{"b", "report.json"}));
}

// A second holder waits for the first; the lock file goes with the last
// release, and a waiter that locked the removed file retries on a new one.
TEST_F(BeneathTest, FileLockExcludesAndLeavesNothing) {
  const std::string path = (root_ / "swap.lock").string();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        auto lock = FileLock::Acquire(path);
        ASSERT_TRUE(lock) << lock.error().Text();
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : holders) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(fs::exists(path));
  fs::create_symlink(outside_ / "f", path);
  EXPECT_FALSE(FileLock::Acquire(path));
}

}  // namespace
}  // namespace sellbox::pathutils
