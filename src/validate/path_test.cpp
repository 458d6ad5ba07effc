// Pins the checks on paths given to flags: control and spoofing characters, relative and absolute paths,
// symbolic links (refused anywhere on an output path), the Windows output rules, and lexical cleaning.
// PathTest runs each test from "work" inside a fresh real directory that also holds a sibling "outside".
#include "strutil/scoped_temp_dir.hpp"
#include "validate/path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "validate/input.hpp"

namespace sellbox::validate {
namespace {

namespace fs = std::filesystem;

// Runs each test inside a fresh real directory (links resolved) that holds
// a working directory "work" and a sibling "outside".
class PathTest : public ::testing::Test {
  // Declared before root_, so the directory outlives the strings that name it.
  strutil::ScopedTempDir tempDir_{"validate-path"};

 protected:
  void SetUp() override {
    // Expected results are built from root_ and compared with resolved paths, so root_ must not
    // contain a link itself. A link in it would also make SafeNoSymlinkOutputPathForFlag refuse
    // every path below.
    root_ = tempDir_.str();
    work_ = root_ + "/work";
    fs::create_directories(work_ + "/inner");
    fs::create_directories(root_ + "/outside");
    saved_ = fs::current_path();
    // The checks take relative paths against the process's working directory, so it has to be
    // work_ before a test body runs. The old one is saved first.
    fs::current_path(work_);
  }
  // The working directory belongs to the whole process; without this step later tests would
  // resolve relative paths inside this fixture's tree.
  void TearDown() override {
    fs::current_path(saved_);
  }
  std::string root_, work_;
  fs::path saved_;
};

// Compares the outermost structured error field by field. Leaving out `subreason` demands an empty
// one rather than skipping the check. A failed ASSERT here returns from this helper only, so the
// calling test carries on.
void expectInvalid(const errors::Error& err, const std::string& message, const std::string& hint,
                   const std::string& subreason = "") {
  const errors::Structured* s = err.Self();
  ASSERT_NE(s, nullptr) << err.Text();
  EXPECT_EQ(s->Category, errors::Category::Validation);
  EXPECT_EQ(s->Reason, "invalid_parameter_value");
  // Exit code 30 belongs to an invalid value; a blank path gives 33 and so cannot be checked with
  // this helper.
  EXPECT_EQ(errors::ExitCode(err), 30);
  EXPECT_EQ(s->Message, message);
  EXPECT_EQ(s->Hint, hint);
  EXPECT_EQ(s->Subreason, subreason);
}

TEST(RejectControlCharsTest, Table) {
  // Positions in the messages are byte offsets from 0: the escape after one three-byte character
  // is at position 3. The NUL row passes its length, since a plain literal would end at the NUL.
  // Some literals are split because a hex escape would take a following b as another digit.
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
  } cases[] = {
      {"plain.json", ""},
      {"a\tb\nc", ""},
      {"\xC2\x85"
       "nel",
       ""},  // U+0085 is not refused
      {"bad\xFF"
       "byte",
       ""},  // an invalid byte counts as U+FFFD
      {std::string("ab\0c", 4), "control character 0x00 at position 2"},
      {"abcd\rx", "control character 0x0D at position 4"},
      {"\xE4\xB8\xAD\x1B", "control character 0x1B at position 3"},
      {"del\x7F", "control character 0x7F at position 3"},
      {"a\xE2\x80\x8B"
       "b",
       "string contains dangerous Unicode codepoints"},                              // U+200B
      {"evil\xE2\x80\xAEnosj.exe", "string contains dangerous Unicode codepoints"},  // U+202E
      {"\xEF\xBB\xBFx", "string contains dangerous Unicode codepoints"},             // U+FEFF
      {"\xE2\x81\xA6x", "string contains dangerous Unicode codepoints"},             // U+2066
  };
  for (const auto& c : cases) {
    auto got = RejectControlChars(c.text);
    if (c.err.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_FALSE(IsDangerousUnicode(c.text)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
      // RejectControlChars returns a plain error; checkPath takes its text and builds the
      // validation error that names the flag.
      EXPECT_FALSE(got.error().IsStructured());
    }
  }
  EXPECT_TRUE(IsDangerousUnicode("x\xE2\x80\xA8"));  // U+2028
}

// pathExample knows --file and --plan and gives ./result.json for any other flag, which the
// --output row shows. Blanks and tabs count as empty because the path is trimmed first.
TEST_F(PathTest, EmptyPathHintNamesTheFlagExample) {
  struct Case {
    const char* flag;
    const char* example;
  } cases[] = {{"--file", "./input.json"}, {"--plan", "./docs-plan.json"}, {"--output", "./result.json"}};
  for (const auto& c : cases) {
    auto got = SafeInputPathForFlag(" \t ", c.flag);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Self()->Message, std::string(c.flag) + " path must not be empty");
    EXPECT_EQ(got.error().Self()->Hint,
              std::string("Use a local file path, such as ") + c.example + " or an absolute path.");
    // A blank path is a left-out flag, as everywhere else.
    EXPECT_EQ(got.error().Self()->Reason, "missing_required_parameter");
    EXPECT_EQ(errors::ExitCode(got.error()), 33);
  }
  // The Windows rules and the link walk both let a blank path through, so this refusal comes from
  // the input check that SafeOutputPathForFlag runs after them.
  auto out = SafeOutputPath("");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Self()->Hint, "Use a local file path, such as ./result.json or an absolute path.");
  auto readable = SafeReadablePathForFlag("", "--input");
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error().Self()->Message, "--input path must not be empty");
  EXPECT_EQ(errors::ExitCode(readable.error()), 33);
}

// The character check runs on the trimmed path before it is cleaned or looked up, so none of these
// files needs to exist.
TEST_F(PathTest, ControlAndSpoofingCharacters) {
  auto cr = SafeInputPath("abcd\rx.json");
  ASSERT_FALSE(cr);
  expectInvalid(cr.error(), "--file path is invalid: control character 0x0D at position 4",
                "Use a plain relative path without control characters or spoofing Unicode.");
  auto zw = SafeReadablePathForFlag("a\xE2\x80\x8B.json", "--filter");
  ASSERT_FALSE(zw);
  expectInvalid(zw.error(), "--filter path is invalid: string contains dangerous Unicode codepoints",
                "Use a plain local path without control characters or spoofing Unicode.");
  // A tab within the name is kept as it is; only tabs at the ends are trimmed away.
  auto tab = SafeInputPath("a\tb.json");
  ASSERT_TRUE(tab) << tab.error().Text();
  EXPECT_EQ(*tab, work_ + "/a\tb.json");
}

// None of the files named here exists, so each result is an existing directory's real path with
// the missing names put back. For out/new/report.json the walk climbs to work, then appends out,
// new and report.json in that order.
TEST_F(PathTest, RelativeAndAbsolutePaths) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused as outside
  } cases[] = {
      {"x.json", work_ + "/x.json"},
      {"  sub/../x.json  ", work_ + "/x.json"},
      {".//inner///a.json", work_ + "/inner/a.json"},
      {"out/new/report.json", work_ + "/out/new/report.json"},  // missing tail kept
      {"..cache/a.json", work_ + "/..cache/a.json"},            // only ".." itself climbs
      {".", work_},
      {"../x.json", ""},
      {"inner/../../outside/x.json", ""},
  };
  for (const auto& c : cases) {
    auto got = SafeInputPath(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      // The message quotes the path as it was given, not its cleaned form:
      // inner/../../outside/x.json appears in full although it cleans to ../outside/x.json.
      expectInvalid(got.error(), "--file \"" + c.path + "\" resolves outside the current working directory",
                    "Use a relative path that stays inside the current working directory.");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }

  // One absolute path outside work goes through all three checks. Input and output accept it and
  // return it without the "..", while the readable check holds absolute paths to the working
  // directory too.
  const std::string elsewhere = root_ + "/outside/../outside/x.json";
  auto in = SafeInputPathForFlag(elsewhere, "--file");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, root_ + "/outside/x.json");
  auto out = SafeOutputPathForFlag(elsewhere, "--out");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, root_ + "/outside/x.json");
  auto readable = SafeReadablePathForFlag(elsewhere, "--messages");
  ASSERT_FALSE(readable);
  expectInvalid(readable.error(), "--messages \"" + elsewhere + "\" resolves outside the current working directory",
                "Use a path that stays inside the current working directory.");
  auto readableInside = SafeReadablePathForFlag(work_ + "/inner/a.json", "--messages");
  ASSERT_TRUE(readableInside);
  EXPECT_EQ(*readableInside, work_ + "/inner/a.json");
}

// Covers a link that leads outside, one that leads back inside, and one whose target is missing.
// Where a link points decides the result for input paths.
TEST_F(PathTest, SymbolicLinks) {
  fs::create_directory_symlink(root_ + "/outside", work_ + "/escape");
  fs::create_directory_symlink(work_ + "/inner", work_ + "/alias");
  fs::create_symlink(work_ + "/nowhere.json", work_ + "/dangling.json");

  auto escape = SafeInputPath("escape/x.json");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().Self()->Message, "--file \"escape/x.json\" resolves outside the current working directory");
  auto escapeOut = SafeOutputPath("escape/new/x.json");
  ASSERT_FALSE(escapeOut);

  // The file is missing but the link above it exists, so alias is resolved to inner and a.json is
  // appended. The result therefore names the real directory.
  auto alias = SafeInputPath("alias/a.json");
  ASSERT_TRUE(alias) << alias.error().Text();
  EXPECT_EQ(*alias, work_ + "/inner/a.json");

  // A dangling link is itself an existing node, so it is resolved, and fails, instead of being
  // kept as part of a missing tail. Keeping it would return a path that still leads through the
  // link.
  auto dangling = SafeInputPath("dangling.json");
  ASSERT_FALSE(dangling);
  // Only the start is compared, because the rest is the text of the resolver's own error.
  EXPECT_EQ(dangling.error().Self()->Message.rfind("--file path is invalid: ", 0), 0u)
      << dangling.error().Self()->Message;
  EXPECT_EQ(dangling.error().Self()->Hint,
            "Use a local path without invalid symlinks or traversal through a missing parent directory.");
  // A missing name below the dangling link cannot be resolved either.
  EXPECT_FALSE(SafeInputPath("dangling.json/child"));
}

// Each refused row reaches the rule it names without breaking an earlier one, since the first
// broken rule sets the subreason. Among the accepted rows, COM0 is outside 1 to 9, and
// console.json passes because the whole stem is compared, not its beginning.
TEST_F(PathTest, WindowsOutputRules) {
  struct Case {
    std::string path;
    std::string subreason;  // empty: passes
    std::string detail = "";
  } cases[] = {
      {"C:result.json", "windows_drive_relative_path", "drive-relative paths such as C:result.json are ambiguous"},
      {"report.json:meta", "windows_ads_not_allowed", "alternate data stream syntax is not supported"},
      {"a<b.json", "windows_invalid_name", "path component \"a<b.json\" contains a reserved character"},
      {"out/what?.json", "windows_invalid_name", "path component \"what?.json\" contains a reserved character"},
      {"notes./x.json", "windows_trailing_dot_or_space", "path component \"notes.\" ends in a dot or space"},
      {"out/report.json ", ""},  // trimmed before the rules
      {"out\\CON.txt", "windows_reserved_name", "path component \"CON.txt\" is a reserved Windows device name"},
      {"out\\lpt3", "windows_reserved_name", "path component \"lpt3\" is a reserved Windows device name"},
      {"out\\COM\xC2\xB9.log", "windows_reserved_name",
       "path component \"COM\xC2\xB9.log\" is a reserved Windows device name"},
      {"nul.txt", "windows_reserved_name", "path component \"nul.txt\" is a reserved Windows device name"},
      {"Com1.json", "windows_reserved_name", "path component \"Com1.json\" is a reserved Windows device name"},
      {"conout$", "windows_reserved_name", "path component \"conout$\" is a reserved Windows device name"},
      {"//./pipe/x", "windows_device_namespace", "device and raw Windows namespaces are not supported"},
      {"\\\\?\\C:\\x.json", "windows_device_namespace", "device and raw Windows namespaces are not supported"},
      {"\\??\\C:\\x.json", "windows_device_namespace", "device and raw Windows namespaces are not supported"},
      {"out\\COM0.txt", ""},
      {"console.json", ""},
      {"C:\\data\\report.json", ""},
      {"\\\\server\\share\\report.json", ""},
      {"out/../x.json", ""},
  };
  for (const auto& c : cases) {
    auto got = SafeOutputPathForFlag(c.path, "--output");
    if (c.subreason.empty()) {
      // Accepted rows check only that the path passes, not which path is returned.
      EXPECT_TRUE(got) << c.path << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    const errors::Structured* s = got.error().Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Subreason, c.subreason) << c.path;
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Message, "--output path is invalid on Windows: " + c.detail) << c.path;
    EXPECT_FALSE(s->Hint.empty());
  }
  // Input paths are not subject to the output rules.
  EXPECT_TRUE(SafeInputPath("nul.txt"));
}

TEST_F(PathTest, NoSymlinkOutput) {
  fs::create_directories(root_ + "/outside/real");
  fs::create_directory_symlink(root_ + "/outside/real", root_ + "/outside/link");

  // The link lies outside the working directory and above the last component, so only the walk
  // from the root down can find it.
  auto viaLink = SafeNoSymlinkOutputPathForFlag(root_ + "/outside/link/receipt.json", "--receipt");
  ASSERT_FALSE(viaLink);
  expectInvalid(viaLink.error(), "--receipt path must not contain symlinks",
                "Use a regular local directory and receipt file.", "symlink_output_path");
  // A link deep in the missing part cannot exist; the walk stops there.
  auto fresh = SafeNoSymlinkOutputPathForFlag("runs/2024/receipt.json", "--receipt");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(*fresh, work_ + "/runs/2024/receipt.json");
  // The Windows and working-directory rules still apply afterwards.
  EXPECT_FALSE(SafeNoSymlinkOutputPathForFlag("../x.json", "--receipt"));
  // No link is involved: the walk ends at the missing aux.json, and the Windows rules then refuse
  // the name.
  auto reserved = SafeNoSymlinkOutputPathForFlag("aux.json", "--receipt");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().Self()->Subreason, "windows_reserved_name");
  // The link walk runs first and refuses a blank path itself.
  auto empty = SafeNoSymlinkOutputPathForFlag("  ", "--receipt");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Self()->Message, "--receipt path must not be empty");
  EXPECT_EQ(errors::ExitCode(empty.error()), 33);

  // An existing file that is itself a link is refused too.
  { std::ofstream(work_ + "/target.json") << "{}"; }
  // The link's target is a regular file inside the working directory, so the refusal is due to the
  // link and not to where it leads.
  fs::create_symlink(work_ + "/target.json", work_ + "/current.json");
  EXPECT_FALSE(SafeNoSymlinkOutputPathForFlag("current.json", "--receipt"));
  EXPECT_TRUE(SafeNoSymlinkOutputPathForFlag("target.json", "--receipt"));
  // The plain output rule refuses a link at the last component too, given
  // relative or absolute, with the path named; links above it stay usable.
  for (const std::string& given : {std::string("current.json"), work_ + "/current.json"}) {
    // The walk over directories leaves out the last component, so rejectFinalLink is what refuses
    // here. It has to inspect the path as given, because the resolved path already names
    // target.json.
    auto refused = SafeOutputPathForFlag(given, "--output");
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().Self()->Subreason, "symlink_output_path");
    EXPECT_NE(refused.error().Self()->Message.find(given), std::string::npos) << refused.error().Self()->Message;
  }
  // The same link that the strict check refused above is followed here, since the path is not
  // below the working directory. The caller gets the resolved location.
  auto above = SafeOutputPathForFlag(root_ + "/outside/link/new.json", "--output");
  ASSERT_TRUE(above) << above.error().Text();
  EXPECT_EQ(*above, root_ + "/outside/real/new.json");
}

TEST_F(PathTest, OutputRefusesALinkedDirectoryBelowTheWorkingDirectory) {
  fs::create_directory_symlink(root_ + "/outside", work_ + "/ldir");
  fs::create_directory_symlink(work_ + "/inner", work_ + "/inlink");
  // However the path is given, and wherever the link points (outside, or
  // back inside), a directory on the way that is a link is refused.
  for (const std::string& given : {std::string("ldir/v.json"), work_ + "/ldir/v.json", std::string("ldir/a/b.json"),
                                   std::string("inlink/v.json"), work_ + "/inner/../ldir/v.json"}) {
    auto refused = SafeOutputPathForFlag(given, "--output");
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().Self()->Subreason, "symlink_output_path") << given;
    EXPECT_EQ(errors::ExitCode(refused.error()), 30);
  }
  // Plain and missing directories both pass; the walk ends at the first missing component, here
  // fresh.
  EXPECT_TRUE(SafeOutputPathForFlag("inner/v.json", "--output"));
  EXPECT_TRUE(SafeOutputPathForFlag("fresh/deeper/v.json", "--output"));
  // The directory rule judges the last component as well.
  for (const std::string& given : {std::string("ldir"), work_ + "/ldir", std::string("ldir/x")}) {
    // This walk includes the last component, so ldir is refused even when it is the whole path.
    auto refused = RefuseLinksBelowWorkingDir(given, "--base-dir");
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().Self()->Subreason, "symlink_output_path") << given;
  }
  EXPECT_TRUE(RefuseLinksBelowWorkingDir("inner", "--base-dir"));
  // A path that is not below the working directory passes without being inspected.
  EXPECT_TRUE(RefuseLinksBelowWorkingDir(root_ + "/outside", "--base-dir"));
  // Below a named root elsewhere, the root's own rule holds.
  const std::string named = root_ + "/named";
  // Neither path below starts with work_, so the first check accepts both. With `named` as the
  // root the walk begins at lnk and refuses there, before the missing x/v.json matters.
  fs::create_directories(named + "/plain");
  fs::create_directory_symlink(root_ + "/outside", named + "/lnk");
  for (const std::string& given : {named + "/lnk", named + "/lnk/x/v.json"}) {
    EXPECT_TRUE(RefuseLinksBelowWorkingDir(given, "--output-dir")) << given;
    auto refused = RefuseLinksBelow(named, given, "--output-dir");
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().Self()->Subreason, "symlink_output_path") << given;
  }
  // plain is a real directory and x is missing, so the walk ends without finding a link.
  EXPECT_TRUE(RefuseLinksBelow(named, named + "/plain/x", "--output-dir"));
}

TEST(UnreadableInputFileErrorTest, NamesThePathOnce) {
  // A cause that already names the read of that path (a directory given for a
  // file) and one that does not.
  const errors::Error dir = UnreadableInputFileError("req.json", errors::FromErrno("read", "req.json", EISDIR));
  // The cause's text already starts with "read req.json: ", so it becomes the message unchanged.
  EXPECT_EQ(dir.Find()->Message, "read req.json: Is a directory");
  // This cause starts with "open", so the read prefix is added in front and both operations show.
  const errors::Error open = UnreadableInputFileError("req.json", errors::FromErrno("open", "req.json", ENOENT));
  EXPECT_EQ(open.Find()->Message, "read req.json: open req.json: No such file or directory");
  EXPECT_EQ(open.Find()->Subreason, "input_file_unreadable");
}

// Cleaning works on the text alone, so no fixture is needed. In a/../.. the first ".." removes a
// and the second has nothing left to remove, so it stays; after a root it is dropped instead. An
// empty path becomes ".", the working directory, which is why the checks test for blank before
// they clean.
TEST(CleanPathTest, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},  {"a//b/./c/", "a/b/c"}, {"/../x", "/x"}, {"a/../..", ".."}, {"../a/../b", "../b"},
               {"/", "/"}, {"//a//", "/a"},        {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace sellbox::validate
