/*
 * Tests inspectLocalPath against real files in a temporary directory. The cases cover file
 * digests, the order and totals of a directory walk, and three kinds of failure: a missing path,
 * something that is neither file nor directory, and a file whose read fails. The first two
 * failures must be structured validation errors with exit code 30, the last a plain error with
 * exit code 70.
 */
#include "app/system/file_cmd.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;

class FileInspectTest : public strutil::TempDirTest<std::filesystem::path> {
 protected:

  // Tests pass nested paths such as a/deep/x.bin without making the directories first, so this
  // relies on WriteTestFile to create them.
  void put(const fs::path& rel, const std::string& bytes) {
    strutil::WriteTestFile(dir_ / rel, bytes);
  }

};

TEST_F(FileInspectTest, FileGivesSizeAndDigestOfTheWholeContent) {
  // The empty file pins the zero-length case: it must give size 0 and a digest of no bytes, not an
  // error or a missing field.
  put("empty.txt", "");
  put("abc.txt", "abc");
  struct Case {
    const char* name;
    int size;
    const char* sha;
  } cases[] = {
      {"empty.txt", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc.txt", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.name).string();
    auto payload = inspectLocalPath(path);
    ASSERT_TRUE(payload.has_value()) << payload.error().Text();
    // Comparing the whole object also catches extra keys, and ordered_json compares keys in order,
    // so path, type, size, sha256 is part of what is tested.
    EXPECT_EQ(*payload, nlohmann::ordered_json({{"path", path}, {"type", "file"}, {"size", c.size}, {"sha256", c.sha}}))
        << c.name;
  }
}

TEST_F(FileInspectTest, DirectoryListsEveryFileBelowInLexicalWalkOrder) {
  put("b.txt", "bb");
  put("a/z.txt", "zzz");
  put("a/deep/x.bin", "x");
  put("A.md", "1234");
  fs::create_directories(dir_ / "empty");
  // A link to a directory is one entry, never walked into (no loops, no
  // files from outside the tree).
  fs::create_directory_symlink(dir_ / "a", dir_ / "link");

  auto payload = inspectLocalPath(dir_.string());
  ASSERT_TRUE(payload.has_value()) << payload.error().Text();
  const auto& files = (*payload)["files"];
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["path"]);
  // Upper case sorts before lower case in byte order, so A.md leads. Inside a, the directory deep
  // comes before z.txt, and the empty directory does not appear at all.
  EXPECT_EQ(paths, (std::vector<std::string>{"A.md", "a/deep/x.bin", "a/z.txt", "b.txt", "link"}));
  EXPECT_EQ((*payload)["type"], "directory");
  EXPECT_EQ((*payload)["file_count"], 5);
  // The link was created with the absolute path of a as its target, and lstat gives a link's size
  // as the length of that text. The total is therefore 4 for A.md, 1 for x.bin, 3 for z.txt, 2 for
  // b.txt, plus that length.
  const auto linkSize = static_cast<std::int64_t>((dir_ / "a").string().size());
  EXPECT_EQ((*payload)["total_size"], 4 + 1 + 3 + 2 + linkSize);
  EXPECT_EQ(files[1], nlohmann::ordered_json({{"path", "a/deep/x.bin"}, {"size", 1}}));

  auto empty = inspectLocalPath((dir_ / "empty").string());
  ASSERT_TRUE(empty.has_value());
  // An empty directory must still give an empty array and zero totals, so that readers can loop
  // over files without testing for the key.
  EXPECT_EQ(*empty, nlohmann::ordered_json({{"path", (dir_ / "empty").string()},
                                            {"type", "directory"},
                                            {"file_count", 0},
                                            {"total_size", 0},
                                            {"files", nlohmann::ordered_json::array()}}));
}

TEST_F(FileInspectTest, MissingPathIsAValidationErrorWithNextSteps) {
  // The parent directory is missing as well, which stat reports in the same way as a missing file.
  const std::string path = (dir_ / "nope" / "x.md").string();
  auto payload = inspectLocalPath(path);
  ASSERT_FALSE(payload.has_value());
  const errors::Structured* s = payload.error().Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Message, "file or directory not found: " + path);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
  EXPECT_EQ(s->Subreason, "input_file_unreadable");
  EXPECT_EQ(s->ExitCode, 30);
  EXPECT_EQ(s->Actions, (std::vector<std::string>{"Run `pwd` to confirm the current directory.",
                                                   "Run `ls` to find the relative path before retrying."}));
}

TEST_F(FileInspectTest, AnythingButAFileOrDirectoryIsRefusedUnread) {
  // A socket cannot be opened for reading at all; the null device reads as
  // empty and would pass for an empty file.
  const std::string sock = (dir_ / "s.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address field has a small fixed size. The strict comparison leaves room for the
  // terminating zero, which the zero-initialised struct already holds after the copied bytes.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  // Binding is what creates the socket's entry in the file system, so it must come before the
  // inspection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& path : {sock, std::string("/dev/null")}) {
    auto payload = inspectLocalPath(path);
    ASSERT_FALSE(payload.has_value()) << path;
    const errors::Structured* s = payload.error().Find();
    ASSERT_NE(s, nullptr) << path << ": " << payload.error().Text();
    EXPECT_EQ(s->Message, "not a regular file or directory: " + path);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, "not_regular_file");
    EXPECT_EQ(s->ExitCode, 30);
  }
  ::close(fd);
}

TEST_F(FileInspectTest, ARegularFileWhoseReadFailsIsAPlainError) {
  // A regular file whose first read fails: the start of this process's own
  // memory is never mapped, so reading it gives EIO.
  auto result = inspectLocalPath("/proc/self/mem");
  ASSERT_FALSE(result.has_value());
  // The status says regular file, so the call gets past both kind checks and fails in the hashing
  // step. The error must stay unstructured, which sets it apart from the refusals above, and its
  // text must name the read.
  EXPECT_FALSE(result.error().IsStructured());
  EXPECT_EQ(errors::ExitCode(result.error()), 70);
  EXPECT_NE(result.error().Text().find("read"), std::string::npos) << result.error().Text();
}

}  // namespace
}  // namespace sellbox::app
