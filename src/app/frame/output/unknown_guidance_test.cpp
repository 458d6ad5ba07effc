// Pins the guidance an unknown command or flag gets: rewritten messages and actions, closest-name suggestions,
// and a stored catalog failure that replaces or hints an unknown command only when the parser's reason (never
// the text) says so. GuidanceTest builds a small sellbox tree with static groups, a leaf, a hidden command and a
// fallback group for dynamic commands.
#include "app/frame/output/unknown_guidance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/output/error_normalize.hpp"
#include "cobracmd/command.hpp"
#include "errors/display.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using Args = std::vector<std::string>;

// The sentence health guidance adds. It stands alone where the failure carries no hint and
// otherwise follows the trimmed hint after one space, so the expectations below build on it
// instead of spelling it again.
constexpr const char* kHealthHint = "Run `sellbox health` to diagnose, then retry the command.";

// Moves the child into `parent`, so the tree owns it, and returns the reference AddCommand gives.
// That lets calls nest: the inner call makes the parent the outer one adds to.
Command& addChild(Command& parent, std::string use, bool hidden = false) {
  auto child = std::make_unique<Command>();
  child->Use = std::move(use);
  child->Hidden = hidden;
  return parent.AddCommand(std::move(child));
}

// The refusal as the parser would raise it. The default empty hint is the blank case, which
// guidance may fill; a caller passes its own to check whether it survives.
errors::Error unknownFlag(std::string message, std::string hint = {}) {
  return errors::NewValidation(std::move(message), {errors::WithReason("unknown_flag"), errors::WithHint(std::move(hint))});
}

// sellbox (--format/-f string, --yes/-y bool)
//   ulvo > alpha, product, zeta (hidden)
//   schema (leaf)
//   auth > login
//   workflow > jungle-scout > export-recommendations
//   market (fallback group for dynamic commands)
//   provider
class GuidanceTest : public ::testing::Test {
 protected:
  // Children go in out of alphabetical order (product before alpha), so the "alpha, product" lists
  // expected below also pin the sorting. The hidden zeta must appear in none of them.
  void SetUp() override {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&format, "format", "f", "auto", "format");
    root.PersistentFlags().BoolVar(&yes, "yes", "y", false, "yes");
    ulvo = &addChild(root, "ulvo");
    addChild(*ulvo, "product");
    addChild(*ulvo, "alpha");
    addChild(*ulvo, "zeta", true);
    // Use carries an argument placeholder, yet the command lists expect the bare name `schema`:
    // the first word is the name.
    addChild(root, "schema [path]");
    addChild(addChild(root, "auth"), "login");
    addChild(addChild(addChild(root, "workflow"), "jungle-scout"), "export-recommendations");
    // Padded and upper case, so the market row of the stored-failure test passes only if the value
    // is trimmed and compared without regard to case.
    addChild(root, "market").Annotations[std::string(kDynamicBootstrapFallback)] = " TRUE ";
    addChild(root, "provider");
  }

  // Records a command line on the root without parsing or running it; the guidance reads this
  // record to learn what was typed. Tests call it again to move to another command line.
  void request(Args args) { setRequestedArgs(&root, args); }

  Command root;
  // Points into the tree that `root` owns; it is there to pass a command other than the root.
  Command* ulvo = nullptr;
  std::string format;
  bool yes = false;
};

// The flag is the token after the marker, which matches in any case: `--foo while parsing sellbox`
// gives `--foo`. For a shorthand the whole token after "in" wins, so `'x' in -xyz` gives `-xyz`,
// and only without it is `-x` built from the quoted letter. With neither a quoted letter nor a
// token the result is empty.
TEST(UnknownFlagFromMessageTest, LongAndShorthandTexts) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"unknown flag: --foo", "--foo"},
      {"UNKNOWN FLAG: --foo while parsing sellbox", "--foo"},
      {"unknown shorthand flag: 'x' in -xyz", "-xyz"},
      {"unknown shorthand flag: 'x'", "-x"},
      {"unknown shorthand flag: abc", ""},
      {"unknown flag:   ", ""},
      {"unknown shorthand flag: 'q' in -q; unknown flag: --z", "--z"},  // the long marker is looked for first
      {"nothing to see", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unknownFlagFromMessage(c.text), c.want) << c.text;
}

// The typed words are matched down the tree and the first one without a command is reported under
// the last that matched. In row one `json` is dropped as the value of --format, `ulvo` matches and
// `foo` does not, so both message and actions speak of `sellbox ulvo`. In row two nothing matches,
// so the root's commands are listed and no schema action is expected.
TEST_F(GuidanceTest, UnregisteredSubcommandRewritesMessageAndActions) {
  struct Case {
    Args args;
    std::string message;
    std::vector<std::string> actions;
  } cases[] = {
      {{"--format", "json", "ulvo", "foo", "--bar"},
       "unknown flag: --bar while parsing sellbox ulvo; requested subcommand \"foo\" is not registered under sellbox "
       "ulvo. Available subcommands under sellbox ulvo: alpha, product.",
       {"Run `sellbox ulvo --help` to inspect registered subcommands.",
        "Run `sellbox schema ulvo.foo --format json` to verify whether the dynamic command is loaded."}},
      {{"foo", "--bar"},
       "unknown flag: --bar while parsing sellbox; requested subcommand \"foo\" is not registered under sellbox. "
       "Available subcommands under sellbox: auth, market, provider, schema, ulvo, workflow.",
       {"Run `sellbox --help` to inspect registered subcommands."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    request(c.args);
    // A blank hint becomes the first action; a set one stays.
    const errors::Error blank = unknownFlag("unknown flag: --bar");
    // `ulvo` is passed in both rows, though row two must report the root: the path comes from the
    // record kept on the root, not from the command given. The error is changed in place, so the
    // const handle shows the new text.
    augmentUnknownFlagWithCommandContext(ulvo, blank);
    EXPECT_EQ(blank.Self()->Message, c.message);
    EXPECT_EQ(blank.Self()->Actions, c.actions);
    EXPECT_EQ(blank.Self()->Hint, c.actions.front());

    const errors::Error hinted = unknownFlag("unknown flag: --bar", "keep me");
    augmentUnknownFlagWithCommandContext(&root, hinted);
    EXPECT_EQ(hinted.Self()->Hint, "keep me");
  }
}

// With each word matched there is no missing subcommand to report, so message and actions stay as
// they were. Only a blank hint is filled, naming the flag and the deepest command, `sellbox ulvo
// product`, even though `ulvo` is passed.
TEST_F(GuidanceTest, FullyMatchedPathOnlyFillsBlankHint) {
  request({"ulvo", "product", "--bogus"});
  const errors::Error blank = unknownFlag("unknown flag: --bogus");
  augmentUnknownFlagWithCommandContext(ulvo, blank);
  EXPECT_EQ(blank.Self()->Message, "unknown flag: --bogus");
  EXPECT_TRUE(blank.Self()->Actions.empty());
  EXPECT_EQ(blank.Self()->Hint, "Remove or correct --bogus, or run `sellbox ulvo product --help` to inspect supported flags.");

  const errors::Error hinted = unknownFlag("unknown flag: --bogus", "keep me");
  augmentUnknownFlagWithCommandContext(ulvo, hinted);
  EXPECT_EQ(hinted.Self()->Hint, "keep me");

  request({"workflow", "jungle-scout", "export-recommendations", "--bad"});
  // `hinted` still holds "keep me" from above. This one leaf has a fixed usage line, and it
  // overwrites even a hint that was set.
  augmentUnknownFlagWithCommandContext(ulvo, hinted);
  EXPECT_EQ(hinted.Self()->Hint,
            "Usage: sellbox workflow jungle-scout export-recommendations --base-dir <dir> --file <json>. Run --help "
            "for details.");

  // No flag in the message: nothing changes.
  const errors::Error other = unknownFlag("something else");
  augmentUnknownFlagWithCommandContext(ulvo, other);
  EXPECT_EQ(other.Self()->Hint, "");
}

// Three edits is the limit: "abcdef" loses three letters to reach "abc" and is matched, "abcdefg"
// loses four and is not. "abe" and "abd" are both one edit from "abc", so the smaller in byte
// order wins whichever comes first in the list.
TEST(ClosestCommandSuggestionTest, NearestWithinThreeTiesToByteOrder) {
  EXPECT_EQ(closestCommandSuggestion("abc", {"abe", "abd"}), "abd");
  EXPECT_EQ(closestCommandSuggestion("abc", {"abd", "abe"}), "abd");
  EXPECT_EQ(closestCommandSuggestion("Auht", {"auth", "ulvo"}), "auth");
  EXPECT_EQ(closestCommandSuggestion("abcdefg", {"abc"}), "");  // distance 4
  EXPECT_EQ(closestCommandSuggestion("abcdef", {"abc"}), "abc");
  // A blank word is within three edits of "abc", so distance alone would suggest it; blank input
  // has to be turned away before any comparison.
  EXPECT_EQ(closestCommandSuggestion("  ", {"abc"}), "");
  EXPECT_EQ(closestCommandSuggestion("abc", {}), "");
}

// The flag definitions decide what is a value: --format and -f take the next word (`json`,
// `table`), while the boolean -y takes none, so `ulvo` stays. Reading stops at `--`, which drops
// `bar`.
TEST_F(GuidanceTest, RequestedNonFlagArgsSkipsFlagValues) {
  request({"--format", "json", "-y", "ulvo", "-f", "table", "foo", "--", "bar"});
  EXPECT_EQ(requestedNonFlagArgs(&root), (Args{"ulvo", "foo"}));
  EXPECT_TRUE(requestedNonFlagArgs(ulvo).empty());  // only the command's own record counts
}

// What the parser raises: the reason, not the text, says what was refused.
errors::Error guidanceParserRefusal(const char* reason, std::string text) {
  return errors::NewValidation(std::move(text), {errors::WithReason(reason)});
}

// With a stored catalog failure, two or more unmatched words at the root, or an unknown word under
// a fallback group, replace the parser's error. A single unmatched word keeps it and gains a hint,
// since it may be a plain typo. A static group, `provider` or a near match to a static name gets
// neither. The filler words are more than three edits from the static names, so they never count
// as near matches.
TEST_F(GuidanceTest, StoredCatalogFailureReplacesOrHintsUnknownCommands) {
  setDynamicBootstrapError(&root, errors::New("registry offline"));
  // A plain error is stored as its bare text. Decoding such text yields the generic catalog
  // failure, which is why the replaced rows expect "load catalog failed" and not "registry
  // offline".
  EXPECT_EQ(root.Annotations.at(std::string(kDynamicBootstrapError)), "registry offline");
  const std::string catalogHint =
      "Dynamic command catalog is unavailable. Check registry availability or cached registry data and try again.";

  struct Case {
    Args args;
    bool replaced;  // dynamicBootstrapError gives the stored failure
    bool hinted;    // the unknown-command error gets the catalog hint
  } cases[] = {
      {{"qqqqqq"}, false, true},
      {{"--format", "json", "qqqqqq"}, false, true},
      {{"qqqqqq", "wwwwww"}, true, false},
      {{"qqqqqq", "wwwwww", "eeeeee"}, true, false},
      {{"market", "qqqqqq"}, true, false},      // fallback group
      {{"Provider", "qqqqqq"}, false, false},  // never for provider
      {{"provider"}, false, false},
      {{"auth", "qqqqqq"}, false, false},      // a static command owns the unknown word
      {{"auht"}, false, false},                // near a static name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    request(c.args);
    // The text names `x`, a word no row contains, so the outcomes can only come from the reason
    // and the recorded words.
    const errors::Error parserErr = guidanceParserRefusal("unknown_command", R"(unknown command "x" for "sellbox")");

    const errors::Error replaced = dynamicBootstrapError(&root, parserErr);
    // An empty Error converts to false and means the parser's own error stands.
    EXPECT_EQ(static_cast<bool>(replaced), c.replaced);
    if (replaced) {
      const errors::Structured* s = replaced.Self();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Reason, "catalog_load_failed");
      EXPECT_EQ(errors::ExitCode(replaced), 51);
      EXPECT_EQ(s->Message, "load catalog failed");
      EXPECT_EQ(s->Hint, "Check registry availability or cached registry data and try again. " + std::string(kHealthHint));
      // Without actions of its own the hint is the next step, and it names the health check.
      EXPECT_TRUE(s->Actions.empty());
    }

    // The parser's error is normalized first and the hint is then added to the result. This path
    // is checked for replaced rows too, where no catalog hint may appear.
    const errors::Error normalized = normalizeExecutionErrorWithCommand(&root, parserErr);
    const errors::Error out = augmentUnknownCommandWithDynamicBootstrapContext(&root, normalized);
    const errors::Structured* s = out.Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "unknown_command");
    // The hint applies only to the single-word rows, with or without flags before the word.
    if (c.hinted) {
      EXPECT_EQ(s->Hint, catalogHint + " " + kHealthHint);
      EXPECT_TRUE(s->Actions.empty());
    } else {
      EXPECT_EQ(s->Hint, "");
      EXPECT_TRUE(s->Actions.empty());
    }
  }

  // A flag after catalog words the tree lacks is refused before the words
  // are: the stored failure is still the cause. A flag a known command
  // lacks, or another failure, is not replaced.
  for (const Args& words : {Args{"qqqqqq", "wwwwww", "--x"}, Args{"--format", "json", "qqqqqq", "wwwwww", "eeeeee", "-k"}}) {
    request(words);
    EXPECT_TRUE(dynamicBootstrapError(&root, guidanceParserRefusal("unknown_flag", "unknown flag: --x")))
        << words.back();
    // The same word lists are tried with a shorthand text, though the first ends in `--x`: the
    // flag named in the message need not match the one typed.
    EXPECT_TRUE(
        dynamicBootstrapError(&root, guidanceParserRefusal("unknown_flag", "unknown shorthand flag: 'k' in -k")))
        << words.back();
  }
  // Both words match commands, so the unknown flag is a mistake about `login` and has nothing to
  // do with the catalog.
  request({"auth", "login", "--x"});
  EXPECT_FALSE(dynamicBootstrapError(&root, guidanceParserRefusal("unknown_flag", "unknown flag: --x")));
  request({"qqqqqq", "wwwwww"});
  // The words are ones that were replaced above; only the reason differs, and that is enough to
  // keep the parser's error.
  EXPECT_FALSE(dynamicBootstrapError(
      &root, guidanceParserRefusal("invalid_parameter_value", "invalid argument \"x\" for --timeout")));
  // A null command is accepted and gives an empty error.
  EXPECT_FALSE(dynamicBootstrapError(nullptr, guidanceParserRefusal("unknown_command", "unknown command")));
  // The text alone replaces nothing: only the parser's reason does.
  request({"qqqqqq", "wwwwww"});
  EXPECT_FALSE(dynamicBootstrapError(&root, errors::New(R"(unknown command "x" for "sellbox")")));
  EXPECT_FALSE(dynamicBootstrapError(&root, errors::New("unknown flag: --x")));
  // None of the usual wording is in this text, yet the reason alone brings the replacement.
  EXPECT_TRUE(dynamicBootstrapError(&root, guidanceParserRefusal("unknown_command", "no such word")));
}

TEST_F(GuidanceTest, CompactPayloadDecodesAsDiscoveryWithOnlyHealthGuidance) {
  // Written straight to the annotation to feed the decoder a payload that has no category and no
  // hint. The missing category decodes as Discovery, while reason, message and exit code 50 are
  // taken over as given.
  root.Annotations[std::string(kDynamicBootstrapError)] =
      R"({"error":"bad url","message":"bad url","exit_code":50,"reason":"registry_url_invalid","retryable":false})";
  request({"qqqqqq", "wwwwww"});
  const errors::Error out =
      dynamicBootstrapError(&root, guidanceParserRefusal("unknown_command", "unknown command \"qqqqqq\""));
  const errors::Structured* s = out.Self();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Category, errors::Category::Discovery);
  EXPECT_EQ(s->Reason, "registry_url_invalid");
  EXPECT_EQ(s->Message, "bad url");
  EXPECT_EQ(errors::ExitCode(out), 50);
  // There is no hint to append to and no action list to extend, so the health sentence becomes the
  // whole hint. The catalog advice about cached registry data is not added for this reason.
  EXPECT_EQ(s->Hint, kHealthHint);
  EXPECT_TRUE(s->Actions.empty());

  // The decoded hint is blank, so the single-word case gets no catalog hint.
  request({"qqqqqq"});
  const errors::Error unknown =
      normalizeExecutionError(guidanceParserRefusal("unknown_command", "unknown command \"qqqqqq\""));
  const errors::Error hinted = augmentUnknownCommandWithDynamicBootstrapContext(&root, unknown);
  // With nothing to add, the error passed in comes back as it was.
  EXPECT_TRUE(hinted.SameValue(unknown));
  EXPECT_EQ(hinted.Self()->Hint, "");
  EXPECT_TRUE(hinted.Self()->Actions.empty());
}

// The annotation is the only carrier of the failure between storing and showing it, so its
// encoding must keep category, reason, subreason, hint, actions and exit code whichever detail
// level the environment asks for.
TEST_F(GuidanceTest, StoredFailureRoundTripsInEveryDetailMode) {
  const char* old = std::getenv("SELLBOX_AGENT_ERROR_DETAIL");
  // Copied at once, because a later setenv or unsetenv may invalidate what getenv returned. `old`
  // itself is afterwards only tested for null.
  const std::string saved = old ? old : "";
  const errors::Error stored = errors::NewAuth(
      "dynamic command catalog requires authentication",
      {errors::WithReason("not_authenticated"), errors::WithSubreason("token_expired"), errors::WithHint("log in"),
       errors::WithActions({"sellbox auth login"})});
  for (const char* mode : {"compact", "verbose"}) {
    SCOPED_TRACE(mode);
    ::setenv("SELLBOX_AGENT_ERROR_DETAIL", mode, 1);
    setDynamicBootstrapError(&root, stored);
    // Decoding the annotation directly adds no health guidance, so the single login action is
    // expected here and two actions further down.
    const errors::Error out = decodeDynamicBootstrapError(root.Annotations.at(std::string(kDynamicBootstrapError)));
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, errors::Category::Auth);
    EXPECT_EQ(s->Reason, "not_authenticated");
    EXPECT_EQ(s->Subreason, "token_expired");
    // The record's own text: the display adds the label once.
    EXPECT_EQ(s->Message, "dynamic command catalog requires authentication");
    EXPECT_EQ(errors::PublicMessage(out), errors::PublicMessage(stored));
    EXPECT_EQ(s->Hint, "log in");
    EXPECT_THAT(s->Actions, ElementsAre("sellbox auth login"));
    EXPECT_EQ(errors::ExitCode(out), errors::ExitCode(stored));
    // Retryability is restated only where the error stated it.
    EXPECT_FALSE(errors::RetryableValue(out).set);
    // Overwrites the stored failure with one that states its retryability.
    setDynamicBootstrapError(&root, errors::NewAuth("refused", {errors::WithRetryable(false)}));
    const errors::RetryableResult refused =
        errors::RetryableValue(decodeDynamicBootstrapError(root.Annotations.at(std::string(kDynamicBootstrapError))));
    // `set` tells a stated "not retryable" apart from an error that says nothing; checking
    // `retryable` alone would let a lost value pass.
    EXPECT_TRUE(refused.set && !refused.retryable);
    // Puts the first failure back, since the checks below expect its actions and subreason.
    setDynamicBootstrapError(&root, stored);
    // Shown in place of an unknown command, the session's first action stays first.
    request({"qqqqqq", "wwwwww"});
    const errors::Error shown =
        dynamicBootstrapError(&root, guidanceParserRefusal("unknown_command", "unknown command \"qqqqqq\""));
    ASSERT_NE(shown.Self(), nullptr);
    // An error with actions gets the health check as a further action, not as a sentence in its
    // hint.
    EXPECT_THAT(shown.Self()->Actions, ElementsAre("sellbox auth login", "sellbox health"));
    EXPECT_EQ(shown.Self()->Subreason, "token_expired");
  }
  // A variable that was unset is removed again instead of being left as an empty string.
  if (old) {
    ::setenv("SELLBOX_AGENT_ERROR_DETAIL", saved.c_str(), 1);
  } else {
    ::unsetenv("SELLBOX_AGENT_ERROR_DETAIL");
  }
}

TEST(DecodeDynamicBootstrapErrorTest, PayloadFieldsAndFallbacks) {
  // Blank text means no failure was stored, so the result is an empty error.
  EXPECT_FALSE(decodeDynamicBootstrapError("  \n"));

  // An exitCode of 0 means the payload gives no usable code, and an empty reason means the reason
  // is not checked. The rows cover the fallbacks: an empty message yields to "error", an unknown
  // category number (9) or a quoted one ("2") becomes Discovery, 44.9 is cut to 44, text after the
  // object is ignored, and blank or non-string actions are dropped.
  struct Case {
    std::string text;
    errors::Category category;
    std::string reason, message;
    int exitCode;
    std::vector<std::string> actions = {};
  } cases[] = {
      {R"({"message":"m","category":1,"reason":"transport_error"})", errors::Category::API, "transport_error", "m", 13},
      {R"({"error":"e","category":2})", errors::Category::Auth, "", "e", 0},
      // An exit code written as a string is not a number.
      {R"({"message":"","error":"e","category":3,"exit_code":"41"})", errors::Category::Validation, "", "e", 0},
      {R"({"message":"m","category":5,"exit_code":-1})", errors::Category::Internal, "", "m", 0},
      {R"({"message":"m","category":9,"exit_code":"abc"})", errors::Category::Discovery, "", "m", 0},
      {R"({"message":"m","category":"2","exit_code":44.9})", errors::Category::Discovery, "", "m", 44},
      {R"({"message":"m","actions":["a"," ",7,"b"]} trailing text)", errors::Category::Discovery, "", "m", 0,
       {"a", "b"}},
      // Not a payload with a message: a catalog failure, whatever its words say.
      {"token is required: login first", errors::Category::Discovery, "catalog_load_failed", "load catalog failed",
       51},
      {R"({"reason":"x"})", errors::Category::Discovery, "catalog_load_failed", "load catalog failed", 51},
      {"[1,2]", errors::Category::Discovery, "catalog_load_failed", "load catalog failed", 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Error out = decodeDynamicBootstrapError(c.text);
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, c.category);
    if (!c.reason.empty()) {
      EXPECT_EQ(s->Reason, c.reason);
    }
    EXPECT_EQ(s->Message, c.message);
    if (c.exitCode > 0) {
      EXPECT_EQ(errors::ExitCode(out), c.exitCode);
    } else {
      // The default code depends on category and reason, so it is read from a fresh error with the
      // same two instead of being written out per row.
      const errors::Error expected = errors::newError(c.category, "x", {errors::WithReason(s->Reason)});
      EXPECT_EQ(errors::ExitCode(out), expected.Self()->ExitCode);
    }
    EXPECT_EQ(s->Actions, c.actions);
  }
}

// Truncation goes toward zero, so -3.7 gives -3 and not -4. 1e2 is a number and gives 100, while a
// quoted 51 is a string and gives 0.
TEST(IntPayloadTest, NumbersTruncateOthersAreZero) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"51", 51}, {"-3.7", -3}, {"51.9", 51}, {"1e2", 100}, {"\"51\"", 0}, {"true", 0}, {"null", 0}};
  for (const auto& c : cases) EXPECT_EQ(intPayload(nlohmann::ordered_json::parse(c.json)), c.want) << c.json;
}

TEST(CatalogGuidanceTest, HealthGuidanceIsAddedOnceAndSchemaLoadNormalises) {
  const errors::Error base = errors::NewDiscovery("x", {errors::WithReason("catalog_load_failed"), errors::WithHint("  Try later. ")});
  const errors::Error wrapped = errors::Wrapf("load", base);
  const errors::Error once = ensureCatalogHealthGuidance(wrapped);
  // Guidance works on the structured error inside the wrap and returns that one, without the outer
  // "load".
  EXPECT_TRUE(once.SameValue(base));
  const errors::Error twice = ensureCatalogHealthGuidance(once);
  // The hint's outer blanks are trimmed before one space and the health sentence are added. The
  // second call finds the sentence there and adds nothing.
  EXPECT_EQ(twice.Self()->Hint, std::string("Try later. ") + kHealthHint);
  EXPECT_TRUE(twice.Self()->Actions.empty());
  const errors::Error withActions = errors::NewDiscovery("x", {errors::WithActions({"retry later"})});
  const errors::Error guided = ensureCatalogHealthGuidance(ensureCatalogHealthGuidance(withActions));
  // With actions present the check joins the list, and again only once over two calls.
  EXPECT_THAT(guided.Self()->Actions, ElementsAre("retry later", "sellbox health"));

  const errors::Error plain = errors::New("plain");
  // A plain error has no structured fields to carry guidance and comes back unchanged.
  EXPECT_TRUE(ensureCatalogHealthGuidance(plain).SameValue(plain));

  EXPECT_FALSE(normalizeSchemaLoadError({}));
  // An error that already holds a structured one is returned with its wrapper intact, unlike in
  // the guidance call above.
  EXPECT_TRUE(normalizeSchemaLoadError(wrapped).SameValue(wrapped));
  // Words alone name no reason: a plain text that reads like an auth refusal is a load failure.
  const errors::Error auth = normalizeSchemaLoadError(errors::New("token is required: x"));
  EXPECT_EQ(auth.Self()->Reason, "catalog_load_failed");
  const errors::Error cause = errors::New("dial tcp: refused");
  const errors::Error failed = normalizeSchemaLoadError(cause);
  EXPECT_EQ(failed.Self()->Reason, "catalog_load_failed");
  // No health sentence yet: normalizing gives only the catalog advice, and
  // ensureCatalogHealthGuidance is the step that adds the check.
  EXPECT_EQ(failed.Self()->Hint, "Check registry availability or cached registry data and try again.");
  // The original error stays reachable as the cause, because the new message no longer carries its
  // text.
  EXPECT_TRUE(failed.Self()->Cause.SameValue(cause));
}

}  // namespace
}  // namespace sellbox::app
