#include "pathutils/scratch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::pathutils {
namespace {

// Bytes written anywhere read back; the folder never shows the file; a
// TMPDIR that is gone falls back to /tmp; reading past the end is an error.
TEST(ScratchFile, HoldsItsBytesWithoutANameAndFallsBackWhenTMPDIRIsGone) {
  const strutil::ScopedTempDir tmp("pathutils-scratch");
  const std::string dir = tmp.path().string();
  auto file = ScratchFile::Open(dir);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ASSERT_TRUE(file->WriteAt(0, "hello ").has_value());
  ASSERT_TRUE(file->WriteAt(6, "world").has_value());
  std::string back(11, '\0');
  ASSERT_TRUE(file->ReadAt(0, back.data(), back.size()).has_value());
  EXPECT_EQ(back, "hello world");
  EXPECT_FALSE(file->ReadAt(6, back.data(), 6).has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("TMPDIR", (dir + "/gone").c_str(), 1);
  auto fallback = ScratchFile::Open();
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(fallback.has_value()) << fallback.error().Text();
  EXPECT_TRUE(fallback->IsOpen());
  EXPECT_FALSE(ScratchFile::Open(dir + "/gone").has_value());
}

}  // namespace
}  // namespace sellbox::pathutils
