// Pins how execution errors are normalised into reasons and exit classes: a plain text classifies nothing, the
// raiser or the parser names the reason, and the errno (never the words) makes a local path fault the caller's
// (30) rather than the program's (70). WithCommandTest builds a sellbox > ulvo > product tree to check the command
// context that jq and unknown-flag errors gain.
#include "app/frame/output/error_normalize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>

#include "app/frame/args_annotations.hpp"
#include "cobracmd/command.hpp"
#include "config/environment.hpp"
#include "keychain/keychain.hpp"
#include "pathutils/beneath.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using errors::Category;

struct Row {
  std::string text;
  std::string reason;  // empty: not recognised, the same value comes back
  Category category = Category::Validation;
  int exitCode = 0;
  std::string hint = {};
};

TEST(NormalizeExecutionErrorTest, PlainTextsChooseNoReason) {
  const Row rows[] = {
      // Texts that once chose a reason: a plain error's words classify
      // nothing, whatever they say; its raiser names the reason.
      {"parse jq expression: unexpected token", ""},
      {"jq evaluation: cannot index", ""},
      {"missing required parameter: --id", ""},
      {"token is required: run login", ""},
      {"unknown parameter foo", ""},
      {"missing auth configuration: x", ""},
      {"save encrypted token data: permission denied", ""},
      {"Write Keychain Entry: Interaction Not Allowed", ""},
      {"authentication is corrupted", ""},
      {"  authentication not found\n", ""},
      // Case-sensitive rows and parser texts that no row knows.
      {"Authentication not found", ""},
      {"Authentication is corrupted", ""},
      // The parser names its own refusals where it raises them: their texts
      // alone classify nothing.
      {"unknown flag: --foo", ""},
      {"unknown shorthand flag: 'x' in -xyz", ""},
      {R"(unknown command "foo" for "sellbox")", ""},
      {"accepts 1 arg(s), received 0", ""},
      {"accepts 1 arg(s), received 2", ""},
      {R"(required flag(s) "id", "plan" not set)", ""},
      {"flag needs an argument: --format", ""},
      {"bad flag syntax: ---x", ""},
      {R"(invalid argument "x" for "--timeout" flag: strconv.ParseInt: parsing "x": invalid syntax)", ""},
      {"   ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const errors::Error in = errors::New(row.text);
    const errors::Error out = normalizeExecutionError(in);
    if (row.reason.empty()) {
      EXPECT_TRUE(out.SameValue(in));
      continue;
    }
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, row.reason);
    EXPECT_EQ(s->Category, row.category);
    EXPECT_EQ(errors::ExitCode(out), row.exitCode);
    EXPECT_EQ(s->Message, strutil::Trim(row.text));
    if (!row.hint.empty()) {
      EXPECT_EQ(s->Hint, row.hint);
    }
    EXPECT_FALSE(s->Cause);
  }
}

// A storage failure's hint must send the user to settings that change the
// outcome, not to a variable the program merely reports.
TEST(NormalizeExecutionErrorTest, AuthStorageHintsNameHonouredVariables) {
  const std::regex variable("`([A-Z][A-Z0-9_]+)`");
  auto set = keychain::NewUnavailable()->Set("sellbox", "acct", "token");
  ASSERT_FALSE(set);
  const errors::Error out = normalizeExecutionError(set.error());
  ASSERT_NE(out.Find(), nullptr);
  EXPECT_EQ(out.Find()->Reason, "auth_storage_unavailable");
  EXPECT_EQ(errors::ExitCode(out), 20);
  const std::string& hint = out.Find()->Hint;
  EXPECT_THAT(hint, ::testing::HasSubstr("`sellbox auth login`"));
  int named = 0;
  for (std::sregex_iterator it(hint.begin(), hint.end(), variable), end; it != end; ++it, ++named) {
    const std::string name = (*it)[1].str();
    const auto vars = config::EnvironmentVariables();
    const auto found = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.Name == name; });
    ASSERT_NE(found, vars.end()) << name << " is not a variable the program reads";
    EXPECT_FALSE(found->Meaning.starts_with("only reported")) << name << " changes nothing";
  }
  EXPECT_GT(named, 0) << hint;
}

TEST(NormalizeExecutionErrorTest, InvalidFlagValueSubreasonHintAndActions) {
  const std::string general =
      "Check the flag value type in `sellbox schema <command.path> --format json`, then retry with a valid value.";
  struct Case {
    std::string text, subreason, hint;  // the subreason the parser gave
    std::vector<std::string> actions;
  } cases[] = {
      {R"(invalid argument "abc" for "--timeout" flag: strconv.ParseInt: parsing "abc": invalid syntax)",
       "invalid_number",
       "For --timeout, expected integer seconds (e.g. --timeout 180). " + general,
       {"For --timeout, pass integer seconds (e.g. --timeout 180).",
        "Convert the value to the declared type before retrying."}},
      // A flag with a one-letter form is written "-t, --timeout" by the parser.
      {R"(invalid argument "abc" for "-t, --timeout" flag: strconv.ParseInt: parsing "abc": invalid syntax)",
       "invalid_number",
       "For --timeout, expected integer seconds (e.g. --timeout 180). " + general,
       {"For --timeout, pass integer seconds (e.g. --timeout 180).",
        "Convert the value to the declared type before retrying."}},
      {R"(invalid argument "maybe" for "-v, --debug" flag: strconv.ParseBool: parsing "maybe": invalid syntax)",
       "invalid_boolean", general,
       {"Find the flag in the command schema params list.", "Convert the value to the declared type before retrying."}},
      {R"(invalid argument "maybe" for "--debug" flag: strconv.ParseBool: bad value)", "invalid_boolean", general,
       {"Find the flag in the command schema params list.", "Convert the value to the declared type before retrying."}},
      // A --timeout that is a duration asks for a unit, not for seconds alone.
      {R"(invalid argument "180" for "--timeout" flag: time: missing unit in duration "180")", "invalid_flag_value",
       "For --timeout, expected a duration with a unit (e.g. --timeout 180s or --timeout 3m). " + general,
       {"For --timeout, pass a duration with a unit (e.g. --timeout 180s).",
        "Convert the value to the declared type before retrying."}},
      {R"(invalid argument "5x" for "--wait" flag: time: invalid duration "5x")", "invalid_flag_value", general,
       {"Find the flag in the command schema params list.", "Convert the value to the declared type before retrying."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Error in = errors::NewValidation(
        c.text, {errors::WithReason("invalid_parameter_value"), errors::WithSubreason(c.subreason)});
    const errors::Error out = normalizeExecutionError(in);
    EXPECT_TRUE(out.SameValue(in));
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Category, Category::Validation);
    EXPECT_EQ(errors::ExitCode(out), 30);
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(s->Hint, c.hint);
    EXPECT_EQ(s->Actions, c.actions);
  }
}

TEST(InvalidFlagArgumentTextTest, Name) {
  struct NameCase {
    std::string text, want;
  } names[] = {
      {R"(invalid argument "1" for "--timeout" flag: x)", "timeout"},
      {R"(invalid argument "1" for "-t, --timeout" flag: x)", "timeout"},
      {R"(invalid argument "1" for "---odd" flag: x)", "odd"},
      {R"(invalid argument "1" for "--a" flag, then for "--b" flag)", "a"},
      {R"(invalid argument "1" for "--open)", ""},
      {R"(invalid argument "1" for flag)", ""},
      // The quoted value escapes its own quotes, so it cannot fake the mark.
      {R"(invalid argument "x for \"--fake" for "--real" flag: y)", "real"},
  };
  for (const auto& c : names) EXPECT_EQ(invalidFlagArgumentName(c.text), c.want) << c.text;
}

TEST(NormalizeExecutionErrorTest, EmptyAndStructuredInputsPassThrough) {
  EXPECT_FALSE(normalizeExecutionError({}));
  EXPECT_FALSE(normalizeExecutionErrorWithCommand(nullptr, {}));
  EXPECT_FALSE(ensureStructuredExecutionError({}));

  const errors::Error inner = errors::NewValidation("unknown flag: --x", {errors::WithReason("conflicting_flags")});
  const errors::Error outer = errors::Wrapf("run", inner);
  EXPECT_TRUE(normalizeExecutionError(outer).SameValue(outer));
  EXPECT_TRUE(ensureStructuredExecutionError(outer).SameValue(outer));
}

TEST(EnsureStructuredExecutionErrorTest, UnrecognisedBecomesUnclassifiedWithCause) {
  const errors::Error plain = errors::New("  something broke \n");
  const errors::Error out = ensureStructuredExecutionError(normalizeExecutionError(plain));
  const errors::Structured* s = out.Self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Category, Category::Internal);
  EXPECT_EQ(s->Reason, "cli_unclassified_error");
  EXPECT_EQ(errors::ExitCode(out), 70);
  EXPECT_EQ(s->Message, "something broke");
  EXPECT_TRUE(s->Cause.SameValue(plain));
}

// A folder or file that cannot be used is the caller's to fix (30, its path
// in the message), never a fault of the program.
TEST(EnsureStructuredExecutionErrorTest, ALocalPathFaultIsTheFoldersNotTheProgramsFault) {
  const struct {
    const char* name;
    errors::Error err;
  } cases[] = {
      {"no permission", errors::Wrapf("save snapshot", errors::FromErrno("open", "/w/snap/a.json", EACCES))},
      {"a file in its folder's place", errors::FromErrno("mkdir", "/w/snap", ENOTDIR)},
      {"disk full", errors::Wrapf("build site", errors::FromErrno("write", "/w/site/dist/a.js", ENOSPC))},
      {"link refused", errors::Typed("refuse symbolic link /w/d", pathutils::BeneathRefusal{
                                                                      pathutils::BeneathRefusal::Kind::Link, "/w/d"})},
      {"a link where the file goes", errors::FromErrno("open", "/w/out/a.json", ELOOP)},
      {"a missing folder", errors::Wrapf("save", errors::FromErrno("open", "/w/gone/a.json", ENOENT))},
      {"a composed text with its errno",
       errors::WithErrno("create job directory /w/jobs: Read-only file system", std::make_error_code(std::errc::read_only_file_system))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error out = ensureStructuredExecutionError(c.err);
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(errors::ExitCode(out), 30);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, "local_path_unusable");
    EXPECT_THAT(s->Message, ::testing::HasSubstr("/w/"));
  }
}

// The errno decides, never the words: a text that merely quotes a system
// message (an upstream answer, a child's output) is no local fault.
TEST(EnsureStructuredExecutionErrorTest, TheErrnoDecidesNotTheText) {
  for (const char* text : {"worker said: No space left on device", "mkdir /w/a: Not a directory",
                           "render: Is a directory"}) {
    SCOPED_TRACE(text);
    const errors::Error out = ensureStructuredExecutionError(errors::New(text));
    ASSERT_NE(out.Self(), nullptr);
    EXPECT_EQ(out.Self()->Reason, "cli_unclassified_error");
    EXPECT_EQ(errors::ExitCode(out), 70);
  }
  // A failed call whose errno is no local fault stays the program's.
  EXPECT_EQ(errors::ExitCode(ensureStructuredExecutionError(errors::FromErrno("read", "/w/a", EIO))), 70);
}

// A file a step writes that its folder cannot take is the caller's (30),
// whichever step built the error; any other write failure stays 70.
TEST(NormalizeExecutionErrorTest, AnOutputWriteOfALocalPathFaultEnds30) {
  const auto written = [](errors::Error cause) {
    return normalizeExecutionError(errors::NewInternal(
        "write buyer raw dump files", {errors::WithReason("write_output_failed"), errors::WithCause(cause)}));
  };
  EXPECT_EQ(errors::ExitCode(written(errors::FromErrno("open", "/w/dump/a.json", EACCES))), 30);
  EXPECT_EQ(errors::ExitCode(written(errors::Typed("dump target /w/dump/a.json is a symlink",
                                                   pathutils::BeneathRefusal{pathutils::BeneathRefusal::Kind::Link,
                                                                             "/w/dump/a.json"}))),
            30);
  EXPECT_EQ(errors::ExitCode(written(errors::FromErrno("write", "/w/dump/a.json", EIO))), 70);
  EXPECT_EQ(errors::ExitCode(written(errors::New("foreign record"))), 70);
  // The standard output on a full disk names no path of the caller's.
  EXPECT_EQ(errors::ExitCode(normalizeExecutionError(errors::NewInternal(
                "write command output", {errors::WithReason("write_output_failed"),
                                         errors::WithSubreason("write_result_failed"),
                                         errors::WithCause(errors::FromErrno("write", "", ENOSPC))}))),
            70);
}

// sellbox (persistent --jq) > ulvo > product
class WithCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&jq, "jq", "", "", "jq filter");
    auto u = std::make_unique<Command>();
    u->Use = "ulvo";
    ulvo = &root.AddCommand(std::move(u));
    auto p = std::make_unique<Command>();
    p->Use = "product";
    ulvo->AddCommand(std::move(p));
  }
  Command root;
  Command* ulvo = nullptr;
  std::string jq;
};

TEST_F(WithCommandTest, JQFailuresGetExpressionAndLoseOuterWrappers) {
  struct Case {
    std::string reason, stage;
  } cases[] = {{"jq_eval_error", "eval"}, {"jq_parse_error", "parse"}, {"conflicting_flags", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const errors::Error inner = errors::NewValidation("boom", {errors::WithReason(c.reason)});
    const errors::Error outer = errors::Wrapf("render", inner);

    jq.clear();
    EXPECT_TRUE(normalizeExecutionErrorWithCommand(ulvo, outer).SameValue(outer));
    EXPECT_EQ(inner.Self()->JQExpr, "");

    jq = "  .data.items ";
    const errors::Error out = normalizeExecutionErrorWithCommand(ulvo, outer);
    EXPECT_TRUE(out.SameValue(inner));
    EXPECT_EQ(inner.Self()->JQStage, c.stage);
    EXPECT_EQ(inner.Self()->JQExpr, c.stage.empty() ? "" : ".data.items");
  }
}

// Only the evaluator's own error, which names its reason, is annotated; a
// plain text that reads like one is not taken for it.
TEST_F(WithCommandTest, PlainJQTextIsNotTakenForTheEvaluatorsError) {
  jq = ".x";
  const errors::Error in = errors::New("jq evaluation: bad");
  const errors::Error out = normalizeExecutionErrorWithCommand(&root, in);
  EXPECT_EQ(out.Self(), nullptr);
  EXPECT_TRUE(out.SameValue(in));
}

TEST_F(WithCommandTest, UnknownFlagGetsCommandContextAndIsStableWhenReapplied) {
  setRequestedArgs(&root, {"ulvo", "foo", "--bar"});
  const auto parsed = ulvo->ParseFlags({"--bar"});
  ASSERT_FALSE(parsed.has_value());
  const errors::Error first = normalizeExecutionErrorWithCommand(ulvo, parsed.error());
  const errors::Structured* s = first.Self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Message,
            "unknown flag: --bar while parsing sellbox ulvo; requested subcommand \"foo\" is not registered under "
            "sellbox ulvo. Available subcommands under sellbox ulvo: product.");
  EXPECT_EQ(s->Hint, "Remove or correct --bar, or run the command with --help to inspect supported flags.");
  EXPECT_THAT(s->Actions,
              ElementsAre("Run `sellbox ulvo --help` to inspect registered subcommands.",
                          "Run `sellbox schema ulvo.foo --format json` to verify whether the dynamic command is loaded."));

  const std::string message = s->Message;
  const std::vector<std::string> actions = s->Actions;
  const errors::Error again = normalizeExecutionErrorWithCommand(ulvo, first);
  EXPECT_TRUE(again.SameValue(first));
  EXPECT_EQ(again.Self()->Message, message);
  EXPECT_EQ(again.Self()->Actions, actions);
}

// The exit class follows the reason the parser gave, whatever the text says:
// the parser's own refusals, then the same reasons under other words.
TEST(NormalizeExecutionErrorTest, ParserRefusalsKeepTheirExitWhateverTheirText) {
  // sellbox > product [1-2 words] --count, required --name
  struct Rig {
    Command root;
    Command* product = nullptr;
    int count = 0;
    std::string name;
    Rig() {
      root.Use = "sellbox";
      auto p = std::make_unique<Command>();
      p->Use = "product";
      product = &root.AddCommand(std::move(p));
      product->Flags().IntVar(&count, "count", "c", 0, "");
      product->Flags().StringVar(&name, "name", "", "", "");
      EXPECT_TRUE(product->MarkFlagRequired("name").has_value());
      product->ArgsRule = cobracmd::RangeArgs(1, 2);
      product->Run = [](Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
    }
  };
  const struct {
    std::vector<std::string> args;
    std::string reason;
    int exitCode;
  } cases[] = {
      {{"product", "a", "--name", "n", "--nope"}, "unknown_flag", 31},
      {{"product", "a", "--name", "n", "-z"}, "unknown_flag", 31},
      {{"product", "a"}, "missing_required_parameter", 33},
      {{"product", "--name", "n"}, "missing_required_parameter", 33},
      {{"product", "a", "b", "c", "--name", "n"}, "invalid_argument_count", 30},
      {{"product", "a", "--name", "n", "--count", "x"}, "invalid_parameter_value", 30},
      {{"product", "a", "--name"}, "invalid_parameter_value", 30},
      {{"product", "a", "---x"}, "invalid_parameter_value", 30},
      {{"nothing"}, "unknown_command", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strutil::Join(c.args, " "));
    Rig rig;
    rig.root.SetArgs(c.args);
    const auto result = rig.root.ExecuteC();
    ASSERT_TRUE(result.error);
    const errors::Error out = ensureStructuredExecutionError(normalizeExecutionErrorWithCommand(
        result.command ? result.command : &rig.root, result.error));
    ASSERT_NE(out.Find(), nullptr);
    EXPECT_EQ(out.Find()->Reason, c.reason);
    EXPECT_EQ(errors::ExitCode(out), c.exitCode);

    const errors::Structured* raised = result.error.Find();
    ASSERT_NE(raised, nullptr);
    const errors::Error reworded = errors::NewValidation(
        "the command line was refused", {errors::WithReason(raised->Reason), errors::WithSubreason(raised->Subreason)});
    const errors::Error again =
        ensureStructuredExecutionError(normalizeExecutionErrorWithCommand(&rig.root, reworded));
    EXPECT_EQ(again.Find()->Reason, c.reason);
    EXPECT_EQ(errors::ExitCode(again), c.exitCode);
  }
}

}  // namespace
}  // namespace sellbox::app
