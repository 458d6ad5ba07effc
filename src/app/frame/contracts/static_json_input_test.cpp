// Pins how a command's JSON input is read: flag precedence, conflicts and missing input, positioned syntax errors,
// file encodings, the legacy path policy, and which one-use files are deleted and which kept. StaticJSONInputTest
// runs in a working directory "work" with its own TMPDIR "tmp" and a UTF-8 locale, all restored afterwards.
#include "app/frame/contracts/static_json_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cobracmd/command.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A working directory "work", a temporary directory "tmp" (TMPDIR) and a
// UTF-8 locale, all restored afterwards.
class StaticJSONInputTest : public ::testing::Test {
  // Declared before the other members, so it is constructed first and destroyed last. TearDown has
  // by then moved the process out of the directory.
  strutil::ScopedTempDir tempDir_{"static-json"};

 protected:
  // The original directory and environment are saved before anything is changed, since TearDown
  // has only these copies to restore from. "outside" is a sibling of "work", which lets a test
  // reach a real file through "..".
  void SetUp() override {
    root_ = tempDir_.str();
    work_ = root_ + "/work";
    tmp_ = root_ + "/tmp";
    fs::create_directories(work_);
    fs::create_directories(tmp_);
    fs::create_directories(root_ + "/outside");
    savedCwd_ = fs::current_path();
    // Bare names such as "legacy.json" now resolve here both for write() and for the reader under
    // test, so the tests need no absolute paths.
    fs::current_path(work_);
    // LC_CTYPE and LANG are saved too, although the fixture changes only TMPDIR and LC_ALL.
    for (const char* n : {"TMPDIR", "LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* v = std::getenv(n);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // empty optional means the variable was not set, which differs from being set to an empty
      // string.
      savedEnv_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    setenv("TMPDIR", tmp_.c_str(), 1);
    // LC_ALL overrides LC_CTYPE and LANG, so this one variable fixes the code set whatever the
    // host uses. Under a Chinese host locale the GB18030 file in FileEncodings would otherwise be
    // accepted where the test expects a refusal.
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        // Setting an empty value here would leave behind a variable that did not exist before the
        // test.
        unsetenv(name.c_str());
      }
    }
  }
  // Binary mode and the std::string overload keep CR LF pairs and zero bytes exactly as given. The
  // temporary stream is closed at the end of its statement, so the file is complete before the
  // path is returned.
  std::string write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string encoded(const std::shared_ptr<jsonstrict::Value>& v) {
    return v ? jsonstrict::Encode(*v) : "<none>";
  }

  std::string root_, work_, tmp_;
  fs::path savedCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// A null record is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The static empty record then lets the caller's comparisons fail normally instead of
// dereferencing null. Callers keep the error in a named local while they use the reference.
const errors::Structured& record(const errors::Error& err) {
  static const errors::Structured none;
  const errors::Structured* s = err.Self();
  EXPECT_NE(s, nullptr) << err.Text();
  return s ? *s : none;
}

TEST_F(StaticJSONInputTest, Precedence) {
  write("legacy.json", R"({"from":"legacy"})");
  write("preferred.json", R"({"from":"preferred"})");
  // An empty string means that the source is not given. In the last row only "preferred.json" was
  // written, so on a case-sensitive file system the row passes only if the two paths are compared
  // without regard to case and the legacy spelling is never opened.
  struct Case {
    const char* name;
    std::string inlineJSON, legacy, jsonFile;
    bool inlineFirst;
    std::string wantFlag, wantValue;
  } cases[] = {
      {"json file wins over inline first", R"({"from":"inline"})", "", "preferred.json", true, "--json-file",
       R"({"from":"preferred"})"},
      {"legacy file over inline", R"({"from":"inline"})", "legacy.json", "", false, "--file", R"({"from":"legacy"})"},
      {"inline first", R"({"from":"inline"})", "legacy.json", "", true, "--json", R"({"from":"inline"})"},
      {"inline alone", R"(  {"from":"inline"}  )", "", "", false, "--json", R"({"from":"inline"})"},
      {"same file in both flags, other letter case", "", "PREFERRED.JSON", "preferred.json", false, "--json-file",
       R"({"from":"preferred"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticJSONInputRequest req;
    req.InlineJSON = c.inlineJSON;
    req.LegacyFilePath = c.legacy;
    req.JSONFilePath = c.jsonFile;
    // Left blank, this name would fall back to "--file", and the rows won by the JSON file could
    // not be told from those won by the legacy file.
    req.JSONFileFlag = "--json-file";
    req.InlineFirst = c.inlineFirst;
    auto got = readStaticJSONValueWithCleanup(req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Found);
    EXPECT_EQ(got->Source.Flag, c.wantFlag);
    // This holds in every row, also where inline text or the legacy file wins: the preferred flag
    // describes where hints should point, not what was read.
    EXPECT_EQ(got->Source.PreferredFlag, "--json-file");
    EXPECT_EQ(encoded(got->Value), c.wantValue);
  }
}

TEST_F(StaticJSONInputTest, ConflictAndMissing) {
  // Both files have the same content, so the conflict below depends on the paths and not on what
  // the files hold.
  write("a.json", "{}");
  write("b.json", "{}");
  StaticJSONInputRequest req;
  req.LegacyFilePath = "a.json";
  req.JSONFilePath = "b.json";
  req.JSONFileFlag = "--json-file";
  auto conflict = readStaticJSONValueWithCleanup(req);
  ASSERT_FALSE(conflict);
  const auto& c = record(conflict.error());
  EXPECT_EQ(c.Message, "--json-file and --file point to different files");
  EXPECT_EQ(c.Reason, "invalid_parameter_value");
  EXPECT_EQ(c.Subreason, "json_file_flag_conflict");
  EXPECT_EQ(c.Hint, "Keep one input file flag. Prefer --json-file <file.json>; use --file only for compatibility.");
  ASSERT_EQ(c.Actions.size(), 1u);
  EXPECT_EQ(c.Actions[0], "Remove one of --json-file or --file, or make both point to the same JSON file.");

  // With no source and Required unset, the reader succeeds with Found false. The map reader turns
  // the same request into an empty object.
  StaticJSONInputRequest none;
  none.JSONFileFlag = "--json-file";
  auto optional = readStaticJSONValueWithCleanup(none);
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->Found);
  auto emptyMap = readStaticJSONMapOrEmpty(none);
  ASSERT_TRUE(emptyMap);
  EXPECT_EQ(jsonstrict::Encode(*emptyMap), "{}");

  none.Required = true;
  auto missing = readStaticJSONValueWithCleanup(none);
  ASSERT_FALSE(missing);
  const auto& m = record(missing.error());
  EXPECT_EQ(m.Message, "--json-file or --json is required");
  EXPECT_EQ(m.Reason, "missing_required_parameter");
  EXPECT_EQ(m.Hint, "Pass --json-file <file.json> to avoid shell quoting issues on Windows.");
  EXPECT_EQ(errors::ExitCode(missing.error()), 33);
  // The blanks around a custom message are trimmed before it is reported.
  none.MissingMessage = "  --spec is required ";
  none.JSONFileFlag.clear();  // defaults to the legacy flag's name
  auto custom = readStaticJSONValueWithCleanup(none);
  ASSERT_FALSE(custom);
  EXPECT_EQ(record(custom.error()).Message, "--spec is required");
  // A custom message replaces only the message. The hint is still built from the file flag, which
  // is now "--file".
  EXPECT_EQ(record(custom.error()).Hint, "Pass --file <file.json> to avoid shell quoting issues on Windows.");
}

TEST_F(StaticJSONInputTest, NullAndObjects) {
  StaticJSONInputRequest inlineNull;
  inlineNull.InlineJSON = "null";
  inlineNull.AllowNull = true;
  auto empty = readStaticJSONMapOrEmpty(inlineNull);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*empty), "{}");

  const std::string disposable = write(tmp_ + "/sellbox-json-null.json", "null");
  StaticJSONInputRequest fileNull;
  fileNull.JSONFilePath = disposable;
  fileNull.JSONFileFlag = "--json-file";
  fileNull.AllowNull = true;  // applies to inline and legacy sources only
  StaticJSONMapResult r = readStaticJSONMapWithCleanup(fileNull);
  // The file was read and decoded, and only the object check failed. That is why Err is set here
  // while Found, Cleanup and CleanupPath below still describe the file.
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Object, nullptr);
  const auto& s = record(r.Err);
  EXPECT_EQ(s.Message, "--json-file \"" + disposable + "\" must contain a JSON object");
  EXPECT_EQ(s.Subreason, "json_file_not_json_object");
  EXPECT_EQ(s.Hint,
            "Write a JSON object such as {\"key\":\"value\"} to a file and rerun with --json-file <file.json>.");
  // The caller can still delete the one-use file.
  EXPECT_TRUE(r.Found);
  EXPECT_TRUE(r.Cleanup);
  EXPECT_EQ(r.CleanupPath, disposable);

  StaticJSONInputRequest inlineList;
  inlineList.InlineJSON = "[1]";
  // This flag is only the suggested alternative. The message below still names "--json", the
  // source that was actually read.
  inlineList.JSONFileFlag = "--params-file";
  StaticJSONMapResult list = readStaticJSONMapWithCleanup(inlineList);
  ASSERT_TRUE(list.Err);
  EXPECT_EQ(record(list.Err).Message, "--json must contain a JSON object");
  EXPECT_EQ(record(list.Err).Subreason, "inline_json_not_json_object");
  // Inline text has no file behind it, so even a failed read leaves nothing to delete.
  EXPECT_FALSE(list.Cleanup);
}

TEST_F(StaticJSONInputTest, JSONCutShortAsksForTheMissingBracket) {
  StaticJSONInputRequest req;
  // The list is closed but the object is not. The trailing blanks check that the text still counts
  // as cut short when it does not end directly after the last token.
  req.InlineJSON = "{\"keywords\": [\"x\"]  ";
  req.JSONFileFlag = "--json-file";
  auto cut = readStaticJSONValueWithCleanup(req);
  ASSERT_FALSE(cut);
  const std::string& message = record(cut.error()).Message;
  EXPECT_NE(message.find("add the missing } ] or \""), std::string::npos) << message;
  // The general hint about Python NaN values must give way to the bracket advice, since it would
  // send the user after the wrong cause.
  EXPECT_EQ(message.find("Python"), std::string::npos) << message;
}

TEST_F(StaticJSONInputTest, InvalidJSONIsPositionedWithContext) {
  StaticJSONInputRequest req;
  // The first object fills bytes 1 and 2 and the blank is byte 3, so the second value starts at
  // byte 4, which is also column 4.
  req.InlineJSON = "{} {}";
  req.JSONFileFlag = "--json-file";
  auto two = readStaticJSONValueWithCleanup(req);
  ASSERT_FALSE(two);
  const auto& s = record(two.error());
  EXPECT_EQ(s.Message,
            "--json invalid JSON at line 1 column 4 (byte 4): multiple JSON values\n"
            "  Context: ...{} {}...\n"
            "  Hint: Common causes: Python NaN/None, N/A placeholders. Use null for missing values.");
  EXPECT_EQ(s.Subreason, "inline_json_invalid_json");
  EXPECT_EQ(
      s.Hint,
      "Put the JSON in a file and rerun with --json-file <file.json>; do not pass complex JSON inline on Windows.");
  // The underlying decoding error stays attached as the cause, beside the rewritten message.
  EXPECT_TRUE(s.Cause);

  write("bad.json", "{\r\n  \"a\": NaN\n}");
  // Clears the inline text and the "--json-file" name left from the first part. With no flag name
  // given, the hint below falls back to "--file".
  req = {};
  req.LegacyFilePath = "bad.json";
  auto nan = readStaticJSONValueWithCleanup(req);
  ASSERT_FALSE(nan);
  const auto& f = record(nan.error());
  // Only the first line is compared here; the context line has its own check.
  EXPECT_EQ(f.Message.substr(0, f.Message.find('\n')),
            "--file \"bad.json\" invalid JSON at line 2 column 8 (byte 11): invalid character 'N' looking for "
            "beginning of value");
  // The CR LF pair becomes one blank, which with the two blanks of indentation gives the three
  // after the brace.
  EXPECT_NE(f.Message.find("\n  Context: ...{   \"a\": NaN }...\n"), std::string::npos) << f.Message;
  EXPECT_EQ(f.Subreason, "json_file_invalid_json");
  EXPECT_EQ(f.Hint, "Fix the JSON syntax in the file and rerun with --file <file.json>; do not change shell quoting.");

  StaticJSONInputRequest raw;
  // The byte FF cannot occur in UTF-8, so the text is rejected for its encoding and the message
  // carries no line or column.
  raw.InlineJSON = "{\"a\":\"\xFF\"}";
  auto bytes = readStaticJSONValueWithCleanup(raw);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(record(bytes.error()).Message, "--json must contain valid JSON: invalid JSON text encoding");
}

TEST(JSONContextSnippetTest, Window) {
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 bytes
  // The window ends at 10 + 30 = 40, and its start is clamped to the beginning of the text.
  EXPECT_EQ(jsonContextSnippet(line, 10), line.substr(0, 40));
  // The window starts at 45 - 30 = 15, and its end is clamped to the 50 bytes there are.
  EXPECT_EQ(jsonContextSnippet(line, 45), line.substr(15));
  EXPECT_EQ(jsonContextSnippet("a\r\nb", 1), "a b");
  EXPECT_EQ(jsonContextSnippet("", 1), "");
  // Never starts or ends inside a character.
  const std::string wide = std::string(29, 'x') + "\xE4\xB8\xAD" + "y";
  // The three-byte character fills indexes 29 to 31. A window ending at 1 + 30 = 31 would cut off
  // its last byte, so the whole character is dropped.
  EXPECT_EQ(jsonContextSnippet(wide, 1), std::string(29, 'x'));
  // The window would start at 60 - 30 = 30, inside the character, so it moves forward to the "y"
  // at index 32.
  EXPECT_EQ(jsonContextSnippet(wide, 60), "y");
}

TEST_F(StaticJSONInputTest, FileEncodings) {
  // A little-endian byte order mark followed by two 2-byte units, six bytes in all. The s suffix
  // keeps the zero bytes, at which a plain C string would end.
  const std::string utf16 =
      "\xFF\xFE"
      "{\0}\0"s;
  write("even.json", utf16);
  // The newline is added as a single byte, which makes seven and leaves half a UTF-16 unit at the
  // end.
  write("odd.json", utf16 + "\n");
  // D6 D0 is one character in GB18030 and malformed as UTF-8, so whether this file can be read
  // depends on the locale alone.
  write("gb.json", "{\"k\":\"\xD6\xD0\"}");
  write("bom.json", "\xEF\xBB\xBF{\"k\":1}");
  // Path is left empty, yet the messages below name the file, so they take it from the path
  // argument. The blank preferred flag makes the hints use Flag.
  const StaticJSONSource src{"--json-file", "", true, "", false};

  auto even = readStaticJSONFileForSource("even.json", src);
  ASSERT_TRUE(even) << even.error().Text();
  EXPECT_EQ(jsonstrict::Encode(even->first), "{}");
  EXPECT_EQ(even->second, work_ + "/even.json");
  EXPECT_TRUE(readStaticJSONFileForSource("bom.json", src));

  auto odd = readStaticJSONFileForSource("odd.json", src);
  ASSERT_FALSE(odd);
  EXPECT_EQ(record(odd.error()).Message,
            "--json-file \"odd.json\" has invalid text encoding: invalid JSON text encoding: UTF-16 text has odd byte "
            "length");
  EXPECT_EQ(record(odd.error()).Subreason, "json_file_read_failed");
  EXPECT_NE(record(odd.error()).Hint.find("Save the JSON parameter file as UTF-8 or UTF-16 text."), std::string::npos);

  auto gbRefused = readStaticJSONFileForSource("gb.json", src);
  ASSERT_FALSE(gbRefused);
  // Bytes that fit no accepted encoding are classed as invalid JSON, whereas the odd UTF-16 length
  // above is classed as a failed read.
  EXPECT_EQ(record(gbRefused.error()).Subreason, "json_file_invalid_json");
  EXPECT_EQ(record(gbRefused.error()).Message,
            "--json-file \"gb.json\" has invalid text encoding: invalid JSON text encoding");

  // Only the environment changes between the two reads of gb.json, so the locale must be looked up
  // on each call and not remembered from the first.
  setenv("LC_ALL", "zh_CN.GB18030", 1);
  auto gb = readStaticJSONFileForSource("gb.json", src);
  ASSERT_TRUE(gb) << gb.error().Text();
  EXPECT_EQ(gb->first["k"].get<std::string>(), "\xE4\xB8\xAD");
  // The explicit form ignores the locale.
  EXPECT_FALSE(readStaticJSONFileForSourceWithOptions("gb.json", src, false, false));

  auto missing = readStaticJSONFileForSource("missing.json", src);
  ASSERT_FALSE(missing);
  const auto& m = record(missing.error());
  // Searching backwards from position 0 tests for a prefix, so any text after the absolute path is
  // left open.
  EXPECT_EQ(m.Message.rfind("--json-file \"missing.json\" could not be read: no such file or directory: " + work_ +
                                "/missing.json", 0), 0u)
      << m.Message;
  EXPECT_EQ(m.Subreason, "json_file_read_failed");
  EXPECT_EQ(m.Hint, "Check that the file exists and rerun with --json-file <file.json>.");
}

TEST_F(StaticJSONInputTest, LegacyPathPolicy) {
  write(root_ + "/outside/spec.json", R"({"a":1})");
  StaticJSONInputRequest req;
  req.LegacyFilePath = "../outside/spec.json";
  auto refused = readStaticJSONValueWithCleanup(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(record(refused.error()).Message,
            "--file \"../outside/spec.json\" resolves outside the current working directory");
  // The request is otherwise unchanged, so this setting alone decides whether the path is
  // accepted.
  req.LegacyPathPolicy = true;
  auto accepted = readStaticJSONValueWithCleanup(req);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(encoded(accepted->Value), R"({"a":1})");
  EXPECT_FALSE(accepted->Cleanup);
  // The JSON file flag never takes the legacy policy.
  StaticJSONInputRequest preferred;
  preferred.JSONFilePath = "../outside/spec.json";
  preferred.LegacyPathPolicy = true;
  EXPECT_FALSE(readStaticJSONValueWithCleanup(preferred));
}

TEST_F(StaticJSONInputTest, MapArgs) {
  write("args.json", R"({"x":[1,2]})");
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"", "{}"}, {"   ", "{}"}, {"null", "{}"}, {"@args.json", R"({"x":[1,2]})"}, {R"( {"y":true} )", R"({"y":true})"},
  };
  for (const auto& c : cases) {
    auto got = readJSONMapArgForFlag(c.value, "--params", "--params-file");
    ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
    EXPECT_EQ(jsonstrict::Encode(*got), c.want) << c.value;
  }
  // An empty list is not treated like blank text or null: it is a value of the wrong type and is
  // refused.
  auto list = readJSONMapArgForFlag("[]", "--params", "--params-file");
  ASSERT_FALSE(list);
  EXPECT_EQ(record(list.error()).Hint,
            "Write a JSON object such as {\"key\":\"value\"} to a file and rerun with --params-file <file.json>.");
  auto badFile = readJSONMapArgForFlag("@nope.json", "--params", "--params-file");
  ASSERT_FALSE(badFile);
  // The message names "--params", the flag through which the path came, and shows the path without
  // its "@".
  EXPECT_EQ(record(badFile.error()).Message.rfind("--params \"nope.json\" could not be read", 0), 0u);

  // The blanks around the path are trimmed, and the inline value is ignored rather than merged
  // with the file's object.
  auto viaFile = readJSONMapArgWithFile(R"({"ignored":1})", "--params", " args.json ", "--params-file");
  ASSERT_TRUE(viaFile) << viaFile.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*viaFile), R"({"x":[1,2]})");
  auto viaInline = readJSONMapArgWithFile(R"({"y":2})", "--params", "", "--params-file");
  ASSERT_TRUE(viaInline);
  EXPECT_EQ(jsonstrict::Encode(*viaInline), R"({"y":2})");
}

TEST_F(StaticJSONInputTest, KeepFlagAndCleanup) {
  cobracmd::Command cmd;
  cmd.Use = "spec";
  addStaticJSONFileKeepFlag(cmd);
  addStaticJSONFileKeepFlag(cmd);  // a second call keeps the one flag
  cobracmd::Flag* keep = cmd.Flags().Lookup("keep-json-file");
  ASSERT_NE(keep, nullptr);
  EXPECT_TRUE(keep->Hidden);
  EXPECT_EQ(keep->DefValue, "false");
  EXPECT_EQ(keep->Usage, "Keep temp parameter JSON files after successful parse");
  EXPECT_FALSE(staticJSONFileKeepRequested(cmd));

  const std::string viaJSONFile = write(tmp_ + "/sellbox-params-1.json", R"({"a":1})");
  StaticJSONInputRequest req;
  req.JSONFilePath = viaJSONFile;
  req.JSONFileFlag = "--json-file";
  StaticJSONMapResult read = readStaticJSONMapWithCleanup(req);
  ASSERT_FALSE(read.Err) << read.Err.Text();
  ASSERT_TRUE(read.Cleanup);

  // Kept while --keep-json-file is given on the command line.
  bool ran = false;
  // Run is called from within ExecuteC once the flags are parsed, so the clean-up sees the keep
  // flag as given on the command line. The ran variable shows that the file survived a real
  // clean-up call and not a command that never ran.
  cmd.Run = [&](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    ran = true;
    cleanupStaticJSONFileForCommand(c, read.CleanupPath, read.Cleanup, {});
    return {};
  };
  cmd.SetArgs({"--keep-json-file"});
  auto exec = cmd.ExecuteC();
  ASSERT_FALSE(exec.error) << exec.error.Text();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(fs::exists(viaJSONFile));

  // The parsed value stays on the command after it has run. Left at true, it would also be what
  // spares the files in the later clean-ups with cmd, hiding the rules those checks are about.
  ASSERT_TRUE(cmd.Flags().Set("keep-json-file", "false"));
  cleanupStaticJSONFileForCommand(cmd, read.CleanupPath, read.Cleanup, {});
  EXPECT_FALSE(fs::exists(viaJSONFile));

  // Through any other flag the same kind of file is never deleted.
  const std::string viaFile = write(tmp_ + "/sellbox-params-2.json", R"({"a":1})");
  StaticJSONInputRequest legacy;
  // The file is in the same directory and named like the one just deleted, so the flag is the only
  // relevant difference.
  legacy.LegacyFilePath = viaFile;
  StaticJSONMapResult legacyRead = readStaticJSONMapWithCleanup(legacy);
  ASSERT_FALSE(legacyRead.Err);
  EXPECT_FALSE(legacyRead.Cleanup);
  cleanupStaticJSONFileForCommand(cmd, viaFile, legacyRead.Cleanup, {});
  cleanupStaticJSONFilePathForCommand(cmd, viaFile, "--file", {});
  cleanupStaticJSONFilePathWithKeep(viaFile, "--spec-file", false, {});
  EXPECT_TRUE(fs::exists(viaFile));
  // The trimmed flag makes the file a candidate this time, so only the keep argument saves it.
  cleanupStaticJSONFilePathWithKeep(viaFile, " --json-file ", true, {});
  EXPECT_TRUE(fs::exists(viaFile));
  cleanupStaticJSONFilePathWithKeep(viaFile, "--json-file", false, {viaFile});  // protected
  EXPECT_TRUE(fs::exists(viaFile));
  // The same call without the protected path deletes the file, which shows that the protection
  // alone saved it just before.
  cleanupStaticJSONFilePathWithKeep(viaFile, "--json-file", false, {});
  EXPECT_FALSE(fs::exists(viaFile));

  // A link to a disposable file is left alone, and so is its target.
  const std::string target = write(tmp_ + "/sellbox-json-target.json", "{}");
  fs::create_symlink(target, work_ + "/link.json");
  StaticJSONInputRequest linked;
  linked.JSONFilePath = work_ + "/link.json";  // absolute: accepted wherever the link points
  linked.JSONFileFlag = "--json-file";
  StaticJSONMapResult linkRead = readStaticJSONMapWithCleanup(linked);
  ASSERT_FALSE(linkRead.Err) << linkRead.Err.Text();
  // The clean-up path is the link as given. Were it resolved, the clean-up would be handed the
  // disposable target instead.
  EXPECT_EQ(linkRead.CleanupPath, work_ + "/link.json");
  cleanupStaticJSONFileForCommand(cmd, linkRead.CleanupPath, linkRead.Cleanup, {});
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(work_ + "/link.json"));
}

TEST(StaticJSONHelpersTest, PreferredFlagAndCandidate) {
  EXPECT_EQ(preferredStaticJSONFileFlag({"--file", "x", true, " --spec-file ", false}), "--spec-file");
  EXPECT_EQ(preferredStaticJSONFileFlag({"--file", "x", true, "", false}), "--file");
  // Inline text has no file flag of its own to fall back on, so the general "--json-file" is
  // suggested.
  EXPECT_EQ(preferredStaticJSONFileFlag({"--json", "", false, "", false}), "--json-file");
  using Candidate = std::pair<std::string, bool>;
  EXPECT_EQ(staticJSONFileCleanupCandidate("/tmp/a.json", " --json-file "), Candidate("/tmp/a.json", true));
  EXPECT_EQ(staticJSONFileCleanupCandidate("  ", "--json-file"), Candidate("", false));
  // When the flag rules the file out, the path is dropped as well, so the caller is not left
  // holding a path it might delete.
  EXPECT_EQ(staticJSONFileCleanupCandidate("/tmp/a.json", "--file"), Candidate("", false));
}

}  // namespace
}  // namespace sellbox::app
