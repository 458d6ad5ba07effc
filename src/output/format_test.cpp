/*
 * Checks format resolution, field splitting, the agent-mode switch and the output writer through
 * the public header. Terminal detection runs against a pipe and a pseudo-terminal, so the results
 * do not depend on where the tests are started. The writer tests use real files under dir_, plus
 * /dev/full for a write that must fail, so they need a system with that device.
 */
#include "output/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <ostream>

#include "output/test_support.hpp"

namespace sellbox::output {
namespace {

using testing::readText;
using testing::ReasonOf;
using testing::SubreasonOf;

// Only outer whitespace is trimmed: "js on" keeps its inner space and, like the unknown "yaml",
// falls back to Table.
TEST(ResolveFormat, Table) {
  const struct {
    const char* text;
    Format want;
  } cases[] = {
      {"json", Format::JSON},         {"JSON", Format::JSON},     {"raw", Format::Raw},
      {"auto", Format::Auto},         {"md", Format::Markdown},   {"MD", Format::Markdown},
      {"Markdown", Format::Markdown}, {" json", Format::JSON},     {" JSON \t", Format::JSON},
      {"\nmd ", Format::Markdown},    {"table", Format::Table},   {"", Format::Table},
      {"yaml", Format::Table},        {"js on", Format::Table},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveFormat(c.text), c.want) << c.text;
  EXPECT_EQ(static_cast<int>(Format::Table), 0);
  EXPECT_EQ(static_cast<int>(Format::Markdown), 4);
}

TEST(ResolveFormatForWriter, AutoIsTableOnlyOnATerminal) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A pipe is an open descriptor that is not a terminal, so auto becomes JSON.
  EXPECT_EQ(ResolveFormatForWriter("auto", pipefd[1]), Format::JSON);
  EXPECT_EQ(ResolveFormatForWriter("AUTO", -1), Format::JSON);
  EXPECT_EQ(ResolveFormatForWriter("raw", pipefd[1]), Format::Raw);
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt have to come before the other side is opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_EQ(ResolveFormatForWriter("auto", slave), Format::Table);
  EXPECT_EQ(ResolveFormatForWriter("json", slave), Format::JSON);
  ::close(slave);
  ::close(master);
}

TEST(FormatName, NamesEveryCode) {
  EXPECT_EQ(FormatName(Format::JSON), "json");
  EXPECT_EQ(FormatName(Format::Auto), "auto");
  EXPECT_EQ(FormatName(Format::Markdown), "markdown");
  // Format has a fixed underlying type, so 9 is a valid value without a name and reaches the
  // default case.
  EXPECT_EQ(FormatName(static_cast<Format>(9)), "table");
}

TEST(ParseFields, SplitsTrimsAndDropsEmptyParts) {
  EXPECT_TRUE(ParseFields("").empty());
  EXPECT_TRUE(ParseFields(" , ,, ").empty());
  // The parts are " id", " data.total ", an empty one and "id"; trimming leaves three names, and
  // the repeated id stays.
  EXPECT_EQ(ParseFields(" id, data.total ,,id"), (std::vector<std::string>{"id", "data.total", "id"}));
  // The first comma is inside the quoted name, and the escaped quote before b does not close it,
  // so the only split comes at the comma after .x.
  EXPECT_EQ(ParseFields(R"(.["a,\"b"].x, .items[].id)"),
            (std::vector<std::string>{R"(.["a,\"b"].x)", ".items[].id"}));
}

// "f" and "disabled" look negative but are not among the accepted words, so agent mode stays on,
// as it does for an empty value.
TEST(AgentModeFromEnv, OnlyExplicitFalseTurnsItOff) {
  const std::map<std::string, bool> cases = {
      {"0", false}, {"n", false}, {" No ", false}, {"off", false}, {"FALSE", false},
      {"1", true},  {"f", true},  {"disabled", true}, {"", true},
  };
  for (const auto& [text, want] : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "SELLBOX_AGENT_MODE");
      return text;
    };
    EXPECT_EQ(AgentModeFromEnv(lookup), want) << "'" << text << "'";
  }
  EXPECT_TRUE(AgentModeFromEnv([](std::string_view) { return std::optional<std::string>(); }));
}

class WriterTest : public testing::TempDirTest {};

TEST_F(WriterTest, CreatesParentsAndFinishesOnce) {
  const auto path = dir_ / "out" / "new" / "report.txt";
  auto w = Writer(path.string());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  *w->os << "hello\n";
  EXPECT_TRUE(w->finish().has_value());
  // The second call returns the stored result instead of committing again.
  EXPECT_TRUE(w->finish().has_value());
  EXPECT_EQ(readText(path), "hello\n");
}

TEST_F(WriterTest, ReplacesTheFileWholeOnFinish) {
  // An existing output keeps its old content until finish, then holds the
  // new content with its mode; a link in its place is refused, never
  // written through.
  const auto real = dir_ / "real.txt";
  const auto link = dir_ / "out.txt";
  testing::writeText(real, "old\n");
  ::chmod(real.c_str(), 0640);
  // A relative target is resolved from the directory of the link, so it names real.txt in dir_.
  std::filesystem::create_symlink("real.txt", link);
  auto refused = Writer(link.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Self()->Subreason, "symlink_output_path");
  EXPECT_EQ(readText(real), "old\n");

  auto w = Writer(real.string());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  *w->os << "new\n";
  // Rules out that the old text is still there merely because the new bytes were waiting in the
  // stream's buffer.
  w->os->flush();
  EXPECT_EQ(readText(real), "old\n");
  ASSERT_TRUE(w->finish().has_value());
  EXPECT_EQ(readText(real), "new\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // This is the mode set by chmod above; a newly created file would start from 0666 less the
  // umask.
  EXPECT_EQ(testing::modeOf(real), 0640u);

  // A writer dropped before finish (an interrupted command) changes nothing.
  {
    // Leaving the block releases both os and finish, and with them the last owners of the stream.
    auto dropped = Writer(real.string());
    ASSERT_TRUE(dropped.has_value());
    *dropped->os << "partial";
  }
  EXPECT_EQ(readText(real), "new\n");
  std::vector<std::string> names;  // no temporary left beside the file
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out.txt", "real.txt"}));
}

TEST_F(WriterTest, EmptyPathIsStandardOutput) {
  auto w = Writer("");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->os.get(), &std::cout);
  EXPECT_TRUE(w->finish().has_value());
}

TEST_F(WriterTest, FailuresAreOutputWriteErrors) {
  // A directory in the file's place cannot be opened for writing.
  std::filesystem::create_directory(dir_ / "taken");
  auto created = Writer((dir_ / "taken").string());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(ReasonOf(created.error()), "write_output_failed");
  EXPECT_EQ(SubreasonOf(created.error()), "create_output_file_failed");
  EXPECT_EQ(created.error().Text(), "create output file \"" + (dir_ / "taken").string() + "\"");

  // A full device accepts the open and refuses the bytes; finish reports it,
  // the same way on every call.
  auto full = Writer("/dev/full");
  ASSERT_TRUE(full.has_value());
  *full->os << std::string(1 << 16, 'x');
  auto first = full->finish();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(SubreasonOf(first.error()), "write_output_file_failed");
  auto again = full->finish();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameValue(first.error()));
}

TEST_F(WriterTest, PathChecksComeFirst) {
  auto w = Writer("   ");
  ASSERT_TRUE(w.has_value());  // blank is standard output
  auto bad = Writer("bad\rname.txt");
  ASSERT_FALSE(bad.has_value());
  // The path check's error is returned unchanged, so its reason differs from the
  // write_output_failed of a failed creation.
  EXPECT_EQ(ReasonOf(bad.error()), "invalid_parameter_value");
}

}  // namespace
}  // namespace sellbox::output
