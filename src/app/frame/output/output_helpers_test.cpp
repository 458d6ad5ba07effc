/*
 * Checks the registered flags, the precedence between parsed flags and typed words, the choice of
 * JSON, and the writing of output to a file or to standard output. Most tests build a fresh
 * OutputTree, feed it through typed, parsedLocal or parsedRoot, and then query the lookups on
 * `sub`. The two sources are set independently, so a test can make them disagree and see which one
 * wins.
 */
#include "app/frame/output/output_helpers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/root_test_support.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/temp_dir_test.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// sellbox (persistent --format auto, --jq, --fields, --output) with "sub",
// which has its own --format (default json) and --output.
struct OutputTree : frametest::OutputFlagsRoot {
  // Owned by the root's command tree; valid only while `root` lives.
  Command* sub = nullptr;
  std::ostringstream out;

  OutputTree() : OutputFlagsRoot("auto") {
    auto child = std::make_unique<Command>();
    child->Use = "sub";
    registerOutputFlagsWithDefault(*child, "json");
    sub = &root->AddCommand(std::move(child));
    // Output set on the root also receives what `sub` writes. The descriptor -1 is no terminal, so
    // auto resolves to JSON.
    root->SetOut({&out, -1});
  }
  // Only records the words; no flag is parsed from them, so flag values keep their defaults.
  void typed(const Strings& args) { setRequestedArgs(root.get(), args); }
  // A failed ASSERT leaves this helper only, and the calling test runs on.
  void parsedLocal(std::string_view name, std::string_view value) { ASSERT_TRUE(sub->Flags().Set(name, value)); }
  void parsedRoot(std::string_view name, std::string_view value) {
    ASSERT_TRUE(root->PersistentFlags().Set(name, value));
  }
};

TEST(OutputFlagsTest, RegisteredFlags) {
  OutputTree t;
  cobracmd::Flag* format = t.sub->Flags().Lookup("format");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->Shorthand, "f");
  EXPECT_EQ(format->DefValue, "json");
  EXPECT_EQ(format->Usage, "Output format: json/table/raw/markdown");
  cobracmd::Flag* output = t.sub->Flags().Lookup("output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->Shorthand, "o");
  EXPECT_EQ(output->DefValue, "");
  EXPECT_EQ(output->Usage, "Write output to file");
}

TEST(OutputLookupsTest, FormatJQAndFields) {
  {
    OutputTree t;  // the typed format beats the parsed one
    t.typed({"sub", "--format", "table"});
    t.parsedLocal("format", "json");
    EXPECT_EQ(commandFormatValue(t.sub), "table");
    EXPECT_FALSE(commandRequestsJSON(t.sub));
  }
  {
    OutputTree t;  // nothing typed: the sub's own default, not the root's auto
    EXPECT_EQ(commandFormatValue(t.sub), "json");
    EXPECT_EQ(commandFormatValue(t.root.get()), "auto");
    EXPECT_EQ(commandFormatValue(nullptr), "");
  }
  {
    OutputTree t;  // a parsed jq beats the typed one
    t.typed({"sub", "--jq", ".typed"});
    // The flag is set on the root and read through `sub`, which has no --jq of its own; the blanks
    // are trimmed on the way.
    t.parsedRoot("jq", " .parsed ");
    EXPECT_EQ(commandJQExpr(t.sub), ".parsed");
  }
  {
    OutputTree t;  // two typed --jq words, nothing parsed: the first
    // Both spellings are mixed, so the scan must stop at the first match whatever its form.
    t.typed({"sub", "--jq", ".first", "--jq=.second", "--jq", ".third"});
    EXPECT_EQ(commandJQExpr(t.sub), ".first");
  }
  {
    OutputTree t;  // a typed filter asks for JSON whatever the format
    t.typed({"sub", "--fields", " id,name ", "--format", "table"});
    EXPECT_EQ(commandFieldsValue(t.sub), "id,name");
    EXPECT_TRUE(commandHasStructuredFilters(t.sub));
    EXPECT_TRUE(commandRequestsJSON(t.sub));
  }
  {
    OutputTree t;  // blank filters are none
    // The blank word is trimmed to nothing, so the decision falls to the format, and raw is not
    // JSON.
    t.typed({"sub", "--jq", "  ", "--format", "raw"});
    EXPECT_FALSE(commandHasStructuredFilters(t.sub));
    EXPECT_FALSE(commandRequestsJSON(t.sub));
  }
  EXPECT_FALSE(commandRequestsJSON(nullptr));
}

TEST(OutputLookupsTest, RequestedStringFlagFromRawArgs) {
  OutputTree t;
  t.typed({"sub", "-x", " one ", "--name=two", "-x=three"});
  EXPECT_EQ(requestedStringFlagFromRawArgs(t.sub, "name", ""), "two");
  // The long name "x" stands for "--x", which the single-dash words do not match.
  EXPECT_EQ(requestedStringFlagFromRawArgs(t.sub, "x", ""), "");
  // No word is "--ex", so the short form decides: "-x" with " one " comes before "-x=three" and is
  // trimmed.
  EXPECT_EQ(requestedStringFlagFromRawArgs(t.sub, "ex", "x"), "one");
  EXPECT_EQ(requestedStringFlagFromRawArgs(t.sub, "missing", ""), "");
}

TEST(OutputLookupsTest, FormatDecidesJSON) {
  OutputTree t;
  struct Case {
    std::string format;
    bool json;
  } cases[] = {
      {"json", true}, {" JSON ", true}, {"md", true}, {"markdown", true}, {"Markdown", true},
      {"raw", false}, {"table", false}, {"yaml", false}, {"", false},
      // auto: the test's output is no terminal.
      {"auto", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(commandRequestsJSONForFormat(t.sub, c.format), c.json);
  }
  // On a terminal, auto is JSON only with an output file.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The table above has already run by now, so a skip loses only the terminal cases.
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
  // The terminal side can be opened only after it has been granted and unlocked.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  OutputTree term;
  // The descriptor only answers whether output is a terminal; text would still go to `term.out`.
  term.root->SetOut({&term.out, terminal});
  EXPECT_FALSE(commandRequestsJSONForFormat(term.sub, "auto"));
  term.typed({"sub", "-o", "x.json"});
  EXPECT_TRUE(commandRequestsJSONForFormat(term.sub, "auto"));
  ::close(terminal);
  ::close(master);
}

TEST(OutputLookupsTest, OutputPath) {
  {
    OutputTree t;  // two typed --output words: the later; raw keeps the blanks
    // The trailing --debug shows that the scan keeps the last path when further words follow.
    t.typed({"sub", "--output", "a.json", "-o=b.json", "--output", " c.json ", "--debug"});
    EXPECT_EQ(rawCommandOutputPath(t.sub), " c.json ");
    EXPECT_EQ(commandOutputPath(t.sub), "c.json");
  }
  {
    OutputTree t;  // a parsed path beats the typed one
    t.typed({"sub", "--output", "typed.json"});
    t.parsedLocal("output", "parsed.json");
    EXPECT_EQ(commandOutputPath(t.sub), "parsed.json");
  }
  {
    OutputTree t;  // parsed on the root only: the sub's empty flag does not hide it
    t.parsedRoot("output", "root.json");
    // The search passes the empty local flag and finds the value among the root's persistent
    // flags.
    EXPECT_EQ(rawParsedOutputPath(t.sub), "root.json");
    EXPECT_EQ(commandOutputPath(t.sub), "root.json");
  }
  {
    OutputTree t;  // a blank parsed value does not stop the search
    // Three blanks count as unset for the parsed search, and the root's flag is empty, so the
    // typed word is reached.
    t.parsedLocal("output", "   ");
    t.typed({"sub", "-o", "typed.json"});
    EXPECT_EQ(commandOutputPath(t.sub), "typed.json");
  }
  // The annotation is compared exactly: only "true" hides the path, while other case or a leading
  // blank leaves "x.json" in force.
  for (const char* mark : {"true", "TRUE", " true"}) {
    SCOPED_TRACE(mark);
    OutputTree t;
    t.typed({"sub", "--output", "x.json"});
    t.sub->Annotations[std::string(kPreserveSuccessfulOutput)] = mark;
    EXPECT_EQ(commandOutputPath(t.sub), std::string(mark) == "true" ? "" : "x.json");
  }
  EXPECT_EQ(commandOutputPath(nullptr), "");
}

class OutputWriterTest : public strutil::TempDirTest<std::string> {};

TEST_F(OutputWriterTest, WritesToTheFileOrStandardOutput) {
  OutputTree t;
  ASSERT_TRUE(writeCommandOutput(t.sub, "to stdout\n"));
  EXPECT_EQ(t.out.str(), "to stdout\n");

  const std::string path = dir_ + "/out.txt";
  t.typed({"sub", "--output", path});
  ASSERT_TRUE(writeCommandOutput(t.sub, "to file\n"));
  // Standard output still holds just the first text, so a file target replaces it and does not
  // copy to it.
  EXPECT_EQ(t.out.str(), "to stdout\n");
  const std::string content = strutil::ReadTestFile(path);
  EXPECT_EQ(content, "to file\n");

  { std::ofstream(dir_ + "/blocker") << "x"; }
  // `blocker` is a regular file, so no path beneath it can be opened, whatever rights the test
  // runs with.
  t.typed({"sub", "--output", dir_ + "/blocker/out.txt"});
  auto failed = writeCommandOutput(t.sub, "lost");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("blocker"));

  auto none = commandOutputWriter(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "command is not configured");
}

TEST(WriteAndFinalizeTest, FinishAlwaysRunsAndFailuresJoin) {
  auto closeFails = [] { return std::expected<void, errors::Error>(std::unexpected(errors::New("close x: EIO"))); };
  {
    std::ostringstream os;
    // `keep` stays null because the stream lives on the test's stack and outlives the target.
    OutputTarget target{&os, closeFails, nullptr};
    auto r = writeAndFinalizeCommandOutput(target, "text");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "close x: EIO");  // the close error alone
    EXPECT_EQ(os.str(), "text");
  }
  {
    std::ostringstream os;
    // A stream already marked bad writes nothing and makes no system call, so errno stays at the 0
    // set before the write and the message says "short write".
    os.setstate(std::ios::badbit);
    bool finished = false;
    OutputTarget target{&os, [&] {
                          finished = true;
                          return closeFails();
                        },
                        nullptr};
    auto r = writeAndFinalizeCommandOutput(target, "text");
    ASSERT_FALSE(r);
    EXPECT_TRUE(finished);
    // The joined text follows the order of the steps, write error first and close error second.
    EXPECT_EQ(r.error().Text(), "write command output: short write\nclose x: EIO");
    // The failed write is an output failure, not an unclassified one.
    ASSERT_NE(r.error().Find(), nullptr);
    EXPECT_EQ(r.error().Find()->Reason, "write_output_failed");
  }
}

}  // namespace
}  // namespace sellbox::app
