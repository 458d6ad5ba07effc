#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sellbox::strutil {
namespace {

namespace stdfs = std::filesystem;

// Each object has a directory of its own, named after its maker, canonical,
// and gone with everything in it (read-only files too) when the object goes.
TEST(ScopedTempDir, OwnsAFreshCanonicalDirectoryUntilItGoes) {
  stdfs::path kept;
  {
    const ScopedTempDir a("sellbox-stdt");
    const ScopedTempDir b("sellbox-stdt");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(stdfs::is_directory(a.path()));
    EXPECT_TRUE(stdfs::is_empty(a.path()));
    EXPECT_EQ(a.path(), stdfs::canonical(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("sellbox-stdt-", 0), 0u) << a.str();
    EXPECT_EQ(a.str(), a.path().string());
    EXPECT_EQ(a.child("x.json"), a.str() + "/x.json");
    EXPECT_EQ(a.child("sub/x.json"), a.str() + "/sub/x.json");
    EXPECT_FALSE(stdfs::exists(a.child("x.json")));

    WriteTestFile(a.path() / "sub" / "deep" / "f.txt", "bytes");
    EXPECT_EQ(ReadTestFile(a.child("sub/deep/f.txt")), "bytes");
    stdfs::permissions(a.path() / "sub" / "deep" / "f.txt", stdfs::perms::owner_read);
  }
  EXPECT_FALSE(stdfs::exists(kept));
}

// The working directory is the given one while the object lives, nested ones
// unwind in turn, and the first is back at the end.
TEST(ScopedWorkingDir, EntersTheDirectoryAndRestoresTheOneBefore) {
  const stdfs::path start = stdfs::current_path();
  const ScopedTempDir dir("sellbox-swd");
  stdfs::create_directories(dir.path() / "inner");
  {
    const ScopedWorkingDir outer(dir.path());
    EXPECT_EQ(stdfs::current_path(), dir.path());
    {
      const ScopedWorkingDir inner("inner");  // relative to the outer one
      EXPECT_EQ(stdfs::current_path(), dir.path() / "inner");
    }
    EXPECT_EQ(stdfs::current_path(), dir.path());
  }
  EXPECT_EQ(stdfs::current_path(), start);
}

}  // namespace
}  // namespace sellbox::strutil
