/*
 * Exercises the output writers against a real temporary directory, checking the outcome on disk
 * (bytes, permission bits, leftover temporaries) as well as the returned value or error. The
 * fixture puts the process under a strict umask for the length of each test, so modes that come
 * out wider must have been set explicitly. Failures are provoked with an injected chmod, a
 * directory or plain file standing in the way, a symbolic link and the full device. They are then
 * told apart by reason, subreason and exit code. The last test covers the claim files that guard
 * receipts.
 */
#include "output/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "output/test_support.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::output {
namespace {

namespace fs = std::filesystem;
using Value = jsonstrict::Value;
using testing::J;
using testing::modeOf;
using testing::readText;
using testing::ReasonOf;
using testing::SubreasonOf;
using testing::writeText;

class FilesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base set-up runs first and the base tear-down last, so the changed mask is in force only
    // while the temporary directory exists.
    TempDirTest::SetUp();
    oldMask_ = ::umask(077);  // the writers set exact bits whatever the mask
  }
  void TearDown() override {
    ::umask(oldMask_);
    TempDirTest::TearDown();
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  // Matches on the common part of the temporary names, because the rest of each name varies from
  // write to write.
  bool hasTempFiles() const {
    for (const auto& name : listing(dir_)) {
      if (name.find(".sellbox-output-") != std::string::npos) return true;
    }
    return false;
  }
  // The umask belongs to the whole process, so the previous value is kept here and put back, or
  // later tests in the same binary would inherit 077.
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, ModesByWriter) {
  const Value v = J(R"({"b":1,"a":"<x>"})");
  // The two existing files start with the opposite of the mode a new file would get from their
  // writer: 0600 under the plain writer, 0644 under the secure one. That separates keeping a mode
  // from forcing one.
  writeText(at("kept.json"), "old");
  ::chmod(at("kept.json").c_str(), 0600);
  writeText(at("secure.json"), "old");
  ::chmod(at("secure.json").c_str(), 0644);

  ASSERT_TRUE(WriteJSONFile(at("kept.json"), v).has_value());
  ASSERT_TRUE(WriteJSONFile(at("new.json"), v).has_value());
  ASSERT_TRUE(WriteSecureJSONFile(at("secure.json"), v).has_value());
  ASSERT_TRUE(WriteJSONFileNoFollow(at("nofollow.json"), v).has_value());
  ASSERT_TRUE(WriteSecureJSONFileNoFollow(at("receipts/r.json"), v).has_value());

  EXPECT_EQ(modeOf(at("kept.json")), 0600u);
  // Under the fixture's mask a plain create with 0644 would end as 0600 (0644 & ~077), so this
  // value shows that the bits were set after creation.
  EXPECT_EQ(modeOf(at("new.json")), 0644u);
  EXPECT_EQ(modeOf(at("secure.json")), 0600u);
  EXPECT_EQ(modeOf(at("nofollow.json")), 0644u);
  EXPECT_EQ(modeOf(at("receipts/r.json")), 0600u);
  EXPECT_EQ(readText(at("kept.json")), "{\"a\":\"<x>\",\"b\":1}\n");
  // A receipt keeps its record's field order.
  EXPECT_EQ(readText(at("receipts/r.json")), "{\"b\":1,\"a\":\"<x>\"}\n");
  EXPECT_FALSE(hasTempFiles());
}

TEST_F(FilesTest, ReturnsSizeAndDigestOfTheEncodedBytes) {
  auto w = writeJSONOutputFileWithPermissions(at("deep/er/out.json"), J(R"({"a":1})"), false);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // Seven characters of {"a":1} plus the closing newline; the digest below covers that newline
  // too.
  EXPECT_EQ(w->bytes, 8);
  EXPECT_EQ(w->sha256, strutil::SHA256Hex("{\"a\":1}\n"));
  EXPECT_EQ(w->sha256.size(), 64u);

  // A device target is not replaced; the result still describes the content.
  auto dev = writeJSONOutputFileWithPermissions("/dev/null", J(R"({"a":1})"), false);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ(dev->sha256, w->sha256);
  // Had the write renamed a temporary over the device, the path would now be a regular file.
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  writeText(at("out.json"), "previous");
  // Refuses every call whatever the path, so the failure does not depend on the user or file
  // system the test runs under.
  auto refuse = [](const std::string&, unsigned) { return EPERM; };
  auto failed = writeJSONOutputFileWithPermissions(at("out.json"), J("[1]"), false, refuse);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ReasonOf(failed.error()), "write_output_failed");
  EXPECT_EQ(SubreasonOf(failed.error()), "chmod_temp_file_failed");
  EXPECT_EQ(readText(at("out.json")), "previous");
  EXPECT_FALSE(hasTempFiles());

  // The same refusal with ignorePermissionErrors set: the write goes through and the old content
  // is replaced.
  auto tolerated = writeJSONOutputFileWithPermissions(at("out.json"), J("[1]"), true, refuse);
  ASSERT_TRUE(tolerated.has_value());
  EXPECT_EQ(readText(at("out.json")), "[1]\n");

  // A file cannot be renamed over a directory, so this target fails even though its parent is
  // writable.
  fs::create_directory(at("dir.json"));
  auto replaced = WriteJSONFile(at("dir.json"), J("[1]"));
  ASSERT_FALSE(replaced.has_value());
  // A directory named as the file is the caller's to mend, and said so.
  EXPECT_EQ(ReasonOf(replaced.error()), "invalid_parameter_value");
  EXPECT_EQ(SubreasonOf(replaced.error()), "output_path_unusable");
  EXPECT_EQ(errors::ExitCode(replaced.error()), 30);
  EXPECT_NE(replaced.error().Text().find("is a directory"), std::string::npos);
  EXPECT_FALSE(hasTempFiles());
}

TEST_F(FilesTest, ParentThatIsAFileFailsBeforeWriting) {
  writeText(at("plain"), "x");
  // The parent "plain" is a regular file, so creating the directory fails with ENOTDIR, and the
  // message names the parent rather than the output file.
  auto w = WriteJSONFile(at("plain/out.json"), J("{}"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(SubreasonOf(w.error()), "create_parent_directory_failed");
  EXPECT_EQ(w.error().Text(), "create output directory \"" + at("plain") + "\": mkdir " + at("plain") +
                                  ": Not a directory");
}

// A file or folder the caller named that cannot be written is the caller's
// to mend (30, the path named); a write that fails for another cause, and
// the standard output, stay the program's.
TEST_F(FilesTest, ALocalPathFaultOfAnOutputFileEnds30) {
  writeText(at("plain"), "x");
  // A full disk appears twice on purpose: through /dev/full, a path the caller named, it exits 30,
  // while the same ENOSPC on the standard output exits 70. The permission and I/O cases build
  // their errors directly, so no such fault has to be staged. The first two take error() at once
  // and therefore rely on those writes failing.
  const struct {
    const char* name;
    errors::Error err;
    int exit;
  } cases[] = {
      {"a file in its folder's place", WriteJSONFile(at("plain/out.json"), J("{}")).error(), 30},
      {"a full disk", WriteJSONFile("/dev/full", J("{}")).error(), 30},
      {"no permission", newOutputWriteError("create_temp_file_failed", "create temporary output file for /w/a",
                                            errors::FromErrno("open", "/w/.a.tmp", EACCES)), 30},
      {"an I/O fault", newOutputWriteError("write_failed", "write /w/a", errors::FromErrno("write", "/w/a", EIO)), 70},
      {"the standard output", newResultWriteError(ENOSPC), 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReasonOf(c.err), "write_output_failed");
    EXPECT_EQ(errors::ExitCode(c.err), c.exit);
  }
}

TEST_F(FilesTest, NoFollowWritersRefuseLinkedDirectories) {
  fs::create_directory(at("real"));
  fs::create_directory_symlink(at("real"), at("link"));
  auto w = WriteSecureJSONFileNoFollow(at("link/r.json"), J("{}"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(ReasonOf(w.error()), "invalid_parameter_value");
  EXPECT_EQ(SubreasonOf(w.error()), "symlink_output_path");
  EXPECT_EQ(w.error().Text(), "receipt path must not contain symlinks");
  // Nothing was created behind the link, so the refusal came before any file reached the real
  // directory.
  EXPECT_TRUE(listing(at("real")).empty());
  // The plain writer resolves the link and writes through it.
  ASSERT_TRUE(WriteJSONFile(at("link/r.json"), J("{}")).has_value());
  EXPECT_EQ(readText(at("real/r.json")), "{}\n");
}

TEST_F(FilesTest, WriteFileKeepsBytesAndDropsUTF8Mark) {
  ASSERT_TRUE(WriteFile(at("notes.md"), "\xEF\xBB\xBF# Title\n", 0640).has_value());
  EXPECT_EQ(readText(at("notes.md")), "# Title\n");
  // 0640 would shrink to 0600 under the mask if it were only passed at creation.
  EXPECT_EQ(modeOf(at("notes.md")), 0640u);
  auto empty = WriteFile("  ", "x", 0644);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(ReasonOf(empty.error()), "missing_required_parameter");  // a blank path is a path left out
}

TEST_F(FilesTest, ReceiptClaimsAreExclusive) {
  const std::string receipt = at("claims/receipt.json");
  ASSERT_TRUE(AcquireSecureJSONClaimNoFollow(receipt).has_value());
  EXPECT_EQ(modeOf(receipt + ".claim"), 0600u);
  // The second attempt comes from the same process and still fails: the claim is held by the
  // file's existence, not by who made it.
  auto second = AcquireSecureJSONClaimNoFollow(receipt);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), errors::Condition::Exist));
  ASSERT_TRUE(ReleaseSecureJSONClaimNoFollow(receipt).has_value());
  EXPECT_FALSE(fs::exists(receipt + ".claim"));
  // Releasing twice is harmless, so a clean-up path need not know whether the claim is still
  // there; afterwards the receipt can be claimed again.
  EXPECT_TRUE(ReleaseSecureJSONClaimNoFollow(receipt).has_value());
  EXPECT_TRUE(AcquireSecureJSONClaimNoFollow(receipt).has_value());
}

}  // namespace
}  // namespace sellbox::output
