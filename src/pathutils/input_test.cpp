/*
 * Runs the readers and the directory check against real files, pipes, links and a socket in a
 * temporary directory that is new for each test. The fixture provides that directory and a helper
 * that fills files, while expectRefusal checks what the refusals have in common, from the typed
 * kind down to the exit code. The last test goes through the general ReadFile and looks at the
 * error's text instead.
 */
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/scoped_temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace sellbox::pathutils {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public ::testing::Test {
  strutil::ScopedTempDir tempDir_{"sellbox-input"};

 protected:
  // Must stay declared after tempDir_: members are initialised in order of declaration, and this
  // one reads the other.
  fs::path dir_ = tempDir_.str();

  std::string write(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p) << body;
    return p.string();
  }
};

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
// its next line.
void expectRefusal(const errors::Error& err, InputRefusal::Kind kind, std::string_view subreason) {
  const auto* refusal = errors::As<InputRefusal>(err);
  ASSERT_NE(refusal, nullptr) << err.Text();
  EXPECT_EQ(refusal->kind, kind) << err.Text();
  const errors::Structured* s = err.Find();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
  EXPECT_EQ(s->Subreason, subreason);
  EXPECT_EQ(errors::ExitCode(err), 30);
  EXPECT_NE(s->Message.find(refusal->path), std::string::npos) << s->Message;
}

TEST_F(InputFileTest, ReadsARegularFileWithinItsBound) {
  const std::string p = write("a.json", "{\"a\":1}");
  // The body is 7 bytes long, so a bound of 7 is met exactly and the bound of 6 below is exceeded
  // by one.
  auto data = ReadInputFile(p, {.bound = {7, "JSON"}});
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "{\"a\":1}");
  auto over = ReadInputFile(p, {.bound = {6, "JSON"}});
  ASSERT_FALSE(over);
  expectRefusal(over.error(), InputRefusal::Kind::TooLarge, "input_file_too_large");
}

TEST_F(InputFileTest, RefusesEveryNonRegularFileAtOnce) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir_ / "s").string();
  const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is enough to create the socket's entry in the directory; nothing has to listen on it.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto start = std::chrono::steady_clock::now();
  // The socket is refused by the failing open and the other three by the type check after it, yet
  // all must report the same kind. /dev/zero would never reach an end if it were read.
  for (const std::string& p : {fifo, std::string("/dev/zero"), dir_.string(), sock}) {
    auto data = ReadInputFile(p);
    ASSERT_FALSE(data) << p;
    expectRefusal(data.error(), InputRefusal::Kind::NotRegular, "input_file_unreadable");
  }
  // Catches refusals that are slow. A blocking open of the pipe, which has no writer, would not
  // get this far at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::close(sfd);
}

TEST_F(InputFileTest, MissingLongAndLinkedNamesAreNamed) {
  auto missing = ReadInputFile((dir_ / "absent.json").string());
  ASSERT_FALSE(missing);
  expectRefusal(missing.error(), InputRefusal::Kind::Missing, "input_file_unreadable");
  // Shows that the system's not-exist condition is still found beneath the validation error and
  // the typed refusal.
  EXPECT_TRUE(errors::Is(missing.error(), errors::Condition::NotExist));

  auto longName = ReadInputFile((dir_ / std::string(300, 'a')).string());
  ASSERT_FALSE(longName);
  expectRefusal(longName.error(), InputRefusal::Kind::NameTooLong, "input_file_unreadable");

  const std::string target = write("t.json", "{}");
  fs::create_symlink(target, dir_ / "link.json");
  // Links are followed by default, so the same path succeeds here and is refused once refuseLinks
  // is set.
  EXPECT_TRUE(ReadInputFile((dir_ / "link.json").string()));
  auto linked = ReadInputFile((dir_ / "link.json").string(), {.refuseLinks = true});
  ASSERT_FALSE(linked);
  expectRefusal(linked.error(), InputRefusal::Kind::Link, "input_file_unreadable");
}

TEST_F(InputFileTest, DirectoryChecksRefuseFilesAndLongNames) {
  const std::string file = write("f", "x");
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(CheckDirectoryPath(dir_.string(), true));
  EXPECT_TRUE(CheckDirectoryPath((dir_ / "new").string(), false));
  EXPECT_FALSE(CheckDirectoryPath((dir_ / "new").string(), true));
  // mustExist is false here, which excuses a missing path but not an existing one of the wrong
  // type.
  for (const std::string& p : {file, fifo, std::string("/dev/zero")}) {
    auto r = CheckDirectoryPath(p, false);
    ASSERT_FALSE(r) << p;
    expectRefusal(r.error(), InputRefusal::Kind::NotDirectory, "input_directory_unusable");
  }
  // The parent is a regular file, so stat gives ENOTDIR, which counts as Missing but is still
  // refused.
  auto below = CheckDirectoryPath(file + "/sub", false);
  ASSERT_FALSE(below);
  expectRefusal(below.error(), InputRefusal::Kind::Missing, "input_directory_unusable");
  // Too long even though its parent is missing too: the later mkdir would fail.
  auto longName = CheckDirectoryPath((dir_ / "missing" / std::string(300, 'd')).string(), false);
  ASSERT_FALSE(longName);
  expectRefusal(longName.error(), InputRefusal::Kind::NameTooLong, "input_directory_unusable");
}

TEST_F(InputFileTest, GeneralReadRefusesPipesWithoutWaiting) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto data = ReadFile(fifo);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().Text().find("named pipe"), std::string::npos) << data.error().Text();
  EXPECT_FALSE(ReadFile("/dev/zero"));
}

}  // namespace
}  // namespace sellbox::pathutils
