// Tests of the JSON parameter file and of parameters from standard input: reading and selecting the file, output
// flags promoted from it (the command line winning), refused keys, and --yes in a file never confirming. The fixture
// is a `sellbox list` tool command with the local flags a parameter file interacts with, over a scratch directory.
#include "cli/params/params_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/prepass.hpp"
#include "cli/params/stdin_params.hpp"
#include "jsonstrict/json.hpp"
#include "cli/test_support.hpp"

namespace sellbox::cli {
namespace {

using testing::record;

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A tool command with the local flags a parameter file interacts with.
struct ParamsToolCommand {
  // Each flag is bound to the address of a member, so a value set through the flag set shows up
  // directly in jsonFile, format and the rest. An instance therefore has to stay where it was
  // constructed: moving it would leave the flags writing to the old addresses.
  ParamsToolCommand() {
    root = std::make_unique<cobracmd::Command>();
    root->Use = "sellbox";
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = "list";
    cmd = &root->AddCommand(std::move(child));
    auto& f = cmd->Flags();
    f.StringVar(&jsonFile, "json-file", "", "", "");
    f.StringVar(&paramsFile, "params-file", "", "", "");
    f.StringVar(&format, "format", "", "", "");
    f.StringVar(&fields, "fields", "", "", "");
    f.StringVar(&jq, "jq", "", "", "");
    f.BoolVar(&yes, "yes", "", false, "");
  }
  // Setting goes through the flag set rather than the member, so the flag also counts as given on
  // the command line, which the precedence checks depend on. ASSERT_TRUE returns from this helper
  // only; after a failed set the calling test keeps running.
  void set(std::string_view name, std::string_view value) { ASSERT_TRUE(cmd->Flags().Set(name, value)); }

  // Owns the whole command tree. cmd below points at the child inside it and is valid only as long
  // as root lives.
  std::unique_ptr<cobracmd::Command> root;
  cobracmd::Command* cmd = nullptr;
  std::string jsonFile, paramsFile, format, fields, jq;
  bool yes = false;
};

// Assigning an empty Schema makes the schema present even for an empty list. That differs from a
// plain ir::Tool{}, which collectParamsFile refuses with params_file_schema_missing.
ir::Tool toolWith(std::initializer_list<std::pair<const char*, const char*>> properties) {
  ir::Tool tool;
  tool.InputSchema = ir::Schema{};
  for (const auto& [name, type] : properties) tool.InputSchema->Properties[name].Type = type;
  return tool;
}

class ParamsFileTest : public testing::FileDirTest {
 protected:
  // The flag name is passed without its dashes; error texts still show it as --json-file. gb18030
  // switches on the fallback decoding for this one read, so the result does not depend on the
  // machine's code page.
  std::expected<JSONObjectFile, errors::Error> read(const std::string& path, bool gb18030 = false) {
    return readJSONObjectFileWithDependencies(path, "json-file", {gb18030}, readInputFileLimited);
  }
};

TEST_F(ParamsFileTest, ReadingAnObjectFile) {
  // The frame {"a":""} takes 8 bytes, so 10485752 letters bring the text to exactly 10485760, the
  // largest size accepted. The resize pins that length if the frame changes. One more space, in
  // over.json, must tip it over the limit.
  std::string padded = "{\"a\":\"" + std::string(kMaxParamInputBytes - 8, 'x') + "\"}";
  padded.resize(kMaxParamInputBytes, ' ');
  // The explicit length 2 covers just the byte order mark. Each ASCII character then gets a zero
  // high byte, so the 7 characters of {"a":1} become 14 bytes, 16 with the mark. cut.json drops
  // the last byte, leaving half a code unit; that counts as a failed read, not as bad JSON.
  std::string utf16("\xFF\xFE", 2);
  for (char c : std::string(R"({"a":1})")) utf16 += std::string{c, '\0'};
  // The two GB18030 rows hold the same bytes and differ only in the switch: with the fallback off,
  // the bytes are refused as invalid JSON. The other pair to keep apart is two.json, where a
  // second value follows the first, and array.json, which is valid JSON of the wrong kind.
  struct Case {
    std::string name;
    std::string bytes;
    bool gb18030;
    std::string subreason;  // empty: accepted
  } cases[] = {
      {"cap.json", padded, false, ""},
      {"over.json", padded + " ", false, "params_file_too_large"},
      {"utf16.json", utf16, false, ""},
      {"cut.json", utf16.substr(0, utf16.size() - 1), false, "params_file_read_failed"},
      {"gb.json", "{\"a\":\"\xD6\xD0\"}", true, ""},
      {"gb-off.json", "{\"a\":\"\xD6\xD0\"}", false, "params_file_invalid_json"},
      {"two.json", "{} {}", false, "params_file_invalid_json"},
      {"array.json", "[1]", false, "params_file_not_json_object"},
  };
  for (const auto& c : cases) {
    auto got = read(write(c.name, c.bytes), c.gb18030);
    if (c.subreason.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_TRUE(got->Object->is_object());
      EXPECT_EQ(got->CleanupPath, (dir_ / c.name).string());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(record(got.error()).Subreason, c.subreason) << c.name << ": " << got.error().Text();
      EXPECT_EQ(record(got.error()).Reason, "invalid_parameter_value");
    }
  }
  // Checks the converted text, not just acceptance: the two GB18030 bytes D6 D0 must come out as
  // the three UTF-8 bytes E4 B8 AD.
  EXPECT_EQ((*read(write("gb2.json", "{\"a\":\"\xD6\xD0\"}"), true)->Object)["a"], "\xE4\xB8\xAD");

  // Reads the file the loop left behind. In "{} {}" the first object fills bytes 1 and 2 and the
  // space is byte 3, so the stray value starts at column 4, counted from 1.
  auto two = read((dir_ / "two.json").string());
  EXPECT_EQ(record(two.error()).Hint,
            "Fix the JSON syntax in the file. Keep exactly one JSON object in the parameter file.");
  EXPECT_NE(two.error().Text().find("must contain one JSON value at line 1 column 4 (byte 4)"), std::string::npos)
      << two.error().Text();

  // A path of blanks counts as no path and gets its own subreason, separate from a read failure.
  auto empty = readJSONObjectFileWithDependencies("  ", "json-file", {}, readInputFileLimited);
  EXPECT_EQ(empty.error().Text(), "--json-file path must not be empty");
  EXPECT_EQ(record(empty.error()).Subreason, "params_file_missing");
}

TEST_F(ParamsFileTest, SelectingTheFile) {
  // Only P.json is written; p.json is just a path that differs in letter case.
  const std::string upper = write("P.json", "{}");
  const std::string lower = (dir_ / "p.json").string();
  {
    ParamsToolCommand t;
    EXPECT_FALSE(selectedParamsFile(t.cmd).Selected);
    t.set("params-file", lower);
    auto s = selectedParamsFile(t.cmd);
    EXPECT_TRUE(s.Selected);
    EXPECT_EQ(s.DisplayFlag, "--params-file");
    EXPECT_FALSE(s.FileValuesWin);
  }
  {
    // Both flags are given, with paths that differ only in case. They are expected to count as one
    // file, so there is no conflict and --json-file, with its file-wins rule, is the one selected.
    ParamsToolCommand t;
    t.set("json-file", upper);
    t.set("params-file", lower);
    auto s = selectedParamsFile(t.cmd);
    EXPECT_FALSE(s.Err) << s.Err.Text();
    EXPECT_EQ(s.FlagName, "json-file");
    EXPECT_TRUE(s.FileValuesWin);
  }
  {
    // Two paths that really differ are refused instead of one quietly overriding the other. The
    // error travels in the selection's Err field.
    ParamsToolCommand t;
    t.set("json-file", upper);
    t.set("params-file", (dir_ / "other.json").string());
    auto s = selectedParamsFile(t.cmd);
    ASSERT_TRUE(s.Err);
    EXPECT_EQ(record(s.Err).Subreason, "params_file_flag_conflict");
  }
}

TEST_F(ParamsFileTest, CollectingPromotesOutputFlagsAndConvertsProperties) {
  ir::Tool tool = toolWith({{"count", "integer"}, {"name", "string"}});
  ParamsToolCommand t;
  // Covers several conversions at once: 12.0 becomes the integer 12, " JSON " is trimmed and
  // lowercased to json, and the fields array is trimmed and joined to "id,name". The promoted keys
  // must also be gone from Params, or they would reach the tool as business values.
  t.set("json-file", write("ok.json", R"({"count": 12.0, "name": "x", "format": " JSON ", "fields": ["id", " name"]})"));
  auto got = collectParamsFile(t.cmd, {}, tool);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(jsonstrict::Encode(*got->Params), R"({"count":12,"name":"x"})");
  EXPECT_EQ(t.format, "json");
  EXPECT_EQ(t.fields, "id,name");
  // Promotion has to mark the flag as changed as well as store its value, so that it looks the
  // same as one typed by the user.
  EXPECT_TRUE(t.cmd->Flags().Lookup("format")->Changed);
  EXPECT_TRUE(got->FileValuesWin);
  EXPECT_EQ(got->CleanupPath, (dir_ / "ok.json").string());
  EXPECT_EQ(got->DisplayFlag, "--json-file");

  // A flag given on the command line keeps its value.
  ParamsToolCommand typed;
  // The format flag is set before collecting, so the file's json must not replace table.
  // CleanupPath stays empty here because the same file now comes through --params-file.
  typed.set("format", "table");
  typed.set("params-file", (dir_ / "ok.json").string());
  auto legacy = collectParamsFile(typed.cmd, {}, tool);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(typed.format, "table");
  EXPECT_EQ(legacy->CleanupPath, "");

  // A schema property named like an output flag is a business value.
  ir::Tool withFormat = toolWith({{"format", "string"}});
  // The value xml would be refused as an output format, as the next test shows. It passes here
  // because the schema's own property takes the key first, and the local flag stays untouched.
  ParamsToolCommand business;
  business.set("json-file", write("fmt.json", R"({"format":"xml"})"));
  auto asParam = collectParamsFile(business.cmd, {}, withFormat);
  ASSERT_TRUE(asParam);
  EXPECT_EQ((*asParam->Params)["format"], "xml");
  EXPECT_EQ(business.format, "");
}

TEST_F(ParamsFileTest, CollectingRefusesLocalFlagsAndUnknownKeys) {
  ir::Tool tool = toolWith({{"count", "integer"}});
  // An empty message or actionPart skips that check, and an empty hintPart matches any hint. Rows
  // for refused flags also fix how the value is echoed: yes appears as --yes=true, while timeout
  // shows the placeholder <seconds> instead of the 30 in the file.
  struct Case {
    std::string content;
    std::string subreason;
    std::string message;
    std::string hintPart;
    std::string actionPart;
  } cases[] = {
      {R"({"format":"xml"})", "params_file_local_flag_invalid_value",
       "JSON parameter file local flag \"format\" has invalid value \"xml\"", "auto/json/table/raw/markdown", ""},
      {R"({"format":5})", "params_file_local_flag_type_mismatch",
       "JSON parameter file local flag \"format\" expects string, got number", "--format <value>", ""},
      {R"({"fields":["id",1]})", "params_file_local_flag_type_mismatch",
       "JSON parameter file local flag \"fields\" expects string or string array, got array", "", ""},
      {R"({"yes":true})", "local_flag_in_params_file_not_promoted",
       "JSON parameter file contains local sellbox flag \"yes\", which cannot be promoted automatically",
       "pass it on the command line as --yes=true", "rerun with --json-file <file.json> --yes=true"},
      {R"({"token":"s3cret"})", "local_flag_in_params_file_not_promoted", "", "Do not put credentials", ""},
      {R"({"timeout":30})", "local_flag_in_params_file_not_promoted", "",
       "Move \"timeout\" out of the JSON parameter file and pass it on the command line as --timeout <seconds>.", ""},
      {R"({"json-file":"x.json"})", "local_flag_in_params_file_not_promoted", "", "Nested JSON file references",
       "Remove the nested \"json-file\" key"},
      {R"({"count":1,"bogus":2})", "unknown_params_file_key", "--json-file contains unknown parameter \"bogus\"", "",
       ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    ParamsToolCommand t;
    // The counter gives each row its own file; case0.json is read again after the loop.
    t.set("json-file", write("case" + std::to_string(i++) + ".json", c.content));
    auto got = collectParamsFile(t.cmd, {}, tool);
    ASSERT_FALSE(got) << c.content;
    const auto& r = record(got.error());
    EXPECT_EQ(r.Subreason, c.subreason) << c.content;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message, c.message);
    }
    EXPECT_NE(r.Hint.find(c.hintPart), std::string::npos) << c.content << ": " << r.Hint;
    if (!c.actionPart.empty()) {
      // Stops the test before Actions[0] is indexed in an empty list.
      ASSERT_EQ(r.Actions.size(), 1u);
      EXPECT_NE(r.Actions[0].find(c.actionPart), std::string::npos) << r.Actions[0];
    }
    EXPECT_EQ(r.Reason, c.subreason == "unknown_params_file_key" ? "unknown_parameter" : "invalid_parameter_value");
  }

  // The same file gave an invalid-value error for format above. Without a schema the answer is
  // params_file_schema_missing, so the schema is checked before any key is looked at.
  ParamsToolCommand noSchema;
  noSchema.set("json-file", (dir_ / "case0.json").string());
  auto missing = collectParamsFile(noSchema.cmd, {}, ir::Tool{});
  EXPECT_EQ(record(missing.error()).Subreason, "params_file_schema_missing");
}

TEST_F(ParamsFileTest, YesInTheFileNeverConfirms) {
  const std::string file = write("yes.json", R"({"yes":true})");
  ParamsToolCommand t;
  t.set("json-file", file);
  errors::Error refused = rejectParamsFileYesBeforeConfirmation(t.cmd, toolWith({{"count", "integer"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(record(refused).Subreason, "local_flag_in_params_file_not_promoted");
  // When the schema declares yes, the key is an ordinary parameter and this check lets it pass.
  EXPECT_FALSE(rejectParamsFileYesBeforeConfirmation(t.cmd, toolWith({{"yes", "boolean"}})));

  // An unreadable file yields no error at this stage; collectParamsFile is the one that reports
  // read errors.
  ParamsToolCommand unreadable;
  unreadable.set("json-file", (dir_ / "missing.json").string());
  EXPECT_FALSE(rejectParamsFileYesBeforeConfirmation(unreadable.cmd, toolWith({})));
}

TEST(StdinParamsTest, ReadingAnObjectFromInput) {
  // The long integer is 2^53 + 1, which a double would round to 9007199254740992, so it shows that
  // integers keep full precision. The last row is 10485761 blanks: blank input normally means
  // nothing was found, yet here the size limit has to win.
  struct Case {
    std::string input;
    std::string want;  // compact JSON, "" for nothing found, "!" + subreason
  } cases[] = {
      {" \n\t", ""},
      {R"({"a":9007199254740993})", R"({"a":9007199254740993})"},
      {"{} {}", "!stdin_params_invalid_json"},
      {"{", "!stdin_params_invalid_json"},
      {"[1]", "!stdin_params_not_json_object"},
      {std::string("\xFF\xFE{", 3), "!stdin_params_read_failed"},
      {std::string(kMaxParamInputBytes + 1, ' '), "!stdin_params_too_large"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = readParamsStdinWithOptions(&in, {});
    if (c.want.starts_with("!")) {
      // Only the first 20 characters are printed, since one input is over 10 MB.
      ASSERT_FALSE(got) << c.input.substr(0, 20);
      EXPECT_EQ(record(got.error()).Subreason, c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // The outer expected carries errors and the inner optional says whether an object was found.
      // An empty string can stand for "nothing found" because even an empty object encodes as {}.
      EXPECT_EQ(got->has_value() ? jsonstrict::Encode(**got) : "", c.want);
    }
  }
  std::istringstream two("{} {}");
  EXPECT_EQ(record(readParamsStdinWithOptions(&two, {}).error()).Hint,
            "Pipe one JSON object into stdin, not multiple JSON values.");
  EXPECT_FALSE(stdinMayHaveData(nullptr));
}

TEST(StdinParamsTest, CollectingChecksKeysAndTypes) {
  ir::Tool tool = toolWith({{"count", "integer"}});
  // Standard input is stricter about keys than a parameter file: format is not promoted but
  // refused as unknown. The string "3" is not turned into a number, while 3.0 is accepted and
  // becomes 3.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"count":"3"})", "!stdin_param_type_mismatch"},
      {R"({"count":3,"format":"json"})", "!unknown_stdin_parameter"},
      {R"({"count":3.0})", R"({"count":3})"},
  };
  for (const auto& c : cases) {
    ParamsToolCommand t;
    std::istringstream in(c.input);
    // The command reads from this stream by address, so it has to outlive the collect call below.
    t.cmd->SetIn(&in);
    auto got = collectStdinParams(t.cmd, {}, tool);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(record(got.error()).Subreason, c.want.substr(1));
    } else {
      ASSERT_TRUE(got && got->has_value()) << c.input;
      EXPECT_EQ(jsonstrict::Encode(**got), c.want);
    }
  }
}

// A console on the process's own standard input is never read.
TEST(StdinParamsTest, ConsoleIsNeverRead) {
  // Keeps a duplicate of descriptor 0 so the real standard input can be put back. /dev/null takes
  // its place because it is a character device, as a terminal is, and needs no real console on the
  // test machine.
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  std::FILE* null = std::fopen("/dev/null", "r");
  ASSERT_NE(null, nullptr);
  ::dup2(::fileno(null), 0);
  // No SetIn here, so the command uses the process's own standard input.
  ParamsToolCommand t;
  auto got = collectStdinParams(t.cmd, {}, toolWith({{"count", "integer"}}));
  ::dup2(saved, 0);
  ::close(saved);
  std::fclose(null);
  // Checked only after descriptor 0 is restored: a failing ASSERT returns at once and would leave
  // later tests in this process reading from /dev/null.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace sellbox::cli
