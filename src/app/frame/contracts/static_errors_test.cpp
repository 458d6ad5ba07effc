/*
 * Pins the reason, message, hint and exit code of the shared command errors, so that a change to a
 * text or a code shows up here. Constructors are compared field by field in one table, while
 * normalisers are fed plain, wrapped and structured errors. Inputs a normaliser recognises must
 * come back as new structured errors, and the rest must come back as the same value, which is what
 * lets callers chain them. Failures are built from errno values or conditions instead of real
 * files, so the cases need nothing on disk.
 */
#include "app/frame/contracts/static_errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "config/config_error.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using errors::Category;

// Rows hold finished errors, so adding a constructor means adding a row. The paired rows matter
// most: a blank recovery outcome is a missing flag with exit 33, whereas "BOGUS" is a bad value
// with exit 30.
TEST(StaticErrorConstructorsTest, FixedFields) {
  // Expected when a schema path is not found and there is no name to suggest; with a suggestion
  // the message itself serves as the hint.
  const std::string generalSchemaHint =
      "Run sellbox schema to inspect the available paths before retrying. Use dot notation to join path segments "
      "(e.g. workflow.market.extract-topn), not spaces.";
  struct Case {
    errors::Error err;
    Category category;
    std::string reason, message, hint;
    int exitCode;
    // Both lists default to empty and are still compared, so a row that leaves them out asserts
    // that the error carries no actions and no suggestions.
    std::vector<std::string> actions = {};
    std::vector<std::string> suggestions = {};
  } cases[] = {
      {newMissingEventIDError(), Category::Validation, "missing_required_parameter", "--event-id is required",
       "Provide --event-id <id> to finalize a recovery event.", 33},
      {newMutuallyExclusiveFlagsError("--last", "--event-id"), Category::Validation, "conflicting_flags",
       "--last and --event-id cannot be used together", "Choose either --last or --event-id.", 39},
      {newMutuallyExclusiveFlagsError("--input-file", "Ready input"), Category::Validation, "conflicting_flags",
       "--input-file and Ready input cannot be used together", "Choose either --input-file or Ready input.", 39},
      {newMissingRecoverySelectorError(), Category::Validation, "missing_required_parameter",
       "either --last or --event-id is required",
       "Provide --last to use the most recent event, or --event-id <id> to target a specific event.", 33},
      {newInvalidRecoveryOutcomeError("BOGUS"), Category::Validation, "invalid_parameter_value",
       "--outcome must be one of recovered|failed|handoff (got \"BOGUS\")", "Use one of: recovered, failed, handoff.",
       30},
      {newInvalidRecoveryOutcomeError(" "), Category::Validation, "missing_required_parameter",
       "--outcome is required", "Use one of: recovered, failed, handoff.", 33},
      {newMissingRequiredFlagError("--path", "Provide a path."), Category::Validation, "missing_required_parameter",
       "--path is required", "Provide a path.", 33},
      {newInvalidChoiceError("--strategy", "BOGUS", {"auto", "fixed"}), Category::Validation,
       "invalid_parameter_value", "--strategy must be one of auto|fixed (got \"BOGUS\")", "Use one of: auto, fixed.",
       30},
      {newUnsupportedShellError("powershell"), Category::Validation, "unsupported_shell",
       "unsupported shell: powershell", "Supported shells: bash, zsh, fish.", 36},
      {newMissingRegistryURLError(), Category::Discovery, "registry_url_missing", "registry URL is not configured",
       "Reinstall or rebuild the package with a valid built-in discovery URL. Raw binaries may also provide an "
       "adjacent sellbox-runtime.json file.",
       50},
      {newDynamicCatalogAuthRequiredError(), Category::Auth, "not_authenticated",
       "dynamic command catalog requires authentication",
       "Run sellbox auth login, then execute a new sellbox command to load dynamic commands.", 20,
       {"sellbox auth login"}},
      // A schema path refusal's exit follows its reason, whatever the wording.
      {newInvalidSchemaPathError(" schema path must be command.path "), Category::Validation, "invalid_schema_path",
       "schema path must be command.path", "Use a product, group, or command.path such as contact.user.search.", 37},
      {newInvalidSchemaPathError("das ist kein Pfad"), Category::Validation, "invalid_schema_path",
       "das ist kein Pfad", "Use a product, group, or command.path such as contact.user.search.", 37},
      {newSchemaPathNotFoundError(R"(schema path "contact.usr" not found; did you mean "contact.user"?)", "contact.user"),
       Category::Validation, "schema_path_not_found",
       R"(schema path "contact.usr" not found; did you mean "contact.user"?)",
       R"(schema path "contact.usr" not found; did you mean "contact.user"?)", 38, {}, {"contact.user"}},
      {newSchemaPathNotFoundError("nothing answers to contact.usr, perhaps contact.user", "contact.user"),
       Category::Validation, "schema_path_not_found", "nothing answers to contact.usr, perhaps contact.user",
       "nothing answers to contact.usr, perhaps contact.user", 38, {}, {"contact.user"}},
      {newSchemaPathNotFoundError("no such path"), Category::Validation, "schema_path_not_found", "no such path",
       generalSchemaHint, 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const errors::Structured* s = c.err.Self();
    // Fatal on purpose, because the checks below dereference the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, c.category);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Hint, c.hint);
    // The exit code is computed from the error and is not a stored field, so this ties the reason
    // to its number, e.g. conflicting_flags to 39.
    EXPECT_EQ(errors::ExitCode(c.err), c.exitCode);
    EXPECT_EQ(s->Actions, c.actions);
    EXPECT_EQ(s->Suggestions, c.suggestions);
  }
}

// Covers the kinds that get translated, then the inputs that must pass through untouched.
TEST(RuntimeConfigErrorTest, KnownKindsBecomeDiscoveryErrorsKeepingTheCause) {
  const errors::Error cause = errors::New("bad scheme");
  // The path appears in parentheses only when there is one; an empty path must not leave "()" in
  // the text.
  EXPECT_EQ(config::MakeConfigError("registry_url_invalid", "/etc/rt.json", cause).Text(),
            "registry_url_invalid (/etc/rt.json): bad scheme");
  EXPECT_EQ(config::MakeConfigError("registry_url_invalid", "", cause).Text(), "registry_url_invalid: bad scheme");

  struct Case {
    std::string kind, message;
  } cases[] = {
      {"runtime_config_read_failed", "runtime config could not be read"},
      {"runtime_config_parse_failed", "runtime config is not valid JSON"},
      {"registry_url_invalid", "registry URL is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The extra layer proves that the configuration error is looked for down the chain, not just
    // at the top.
    const errors::Error in = errors::Wrapf("load runtime", config::MakeConfigError(c.kind, "/etc/rt.json", cause));
    const errors::Error out = normalizeRuntimeConfigError(in);
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, Category::Discovery);
    // The kind string is carried over as the reason unchanged, while the message is replaced by a
    // fixed sentence for that kind.
    EXPECT_EQ(s->Reason, c.kind);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(errors::ExitCode(out), 50);
    // The cause is the whole input with its "load runtime" layer, not the configuration error
    // found inside it, so no context is lost.
    EXPECT_TRUE(s->Cause.SameValue(in));
  }

  // An unknown kind, a plain error whose text merely equals a known kind, and an error that is
  // already structured are all left alone: recognition goes by type and kind, not by wording.
  for (const errors::Error& unchanged :
       {config::MakeConfigError("something_else", "", cause), errors::New("registry_url_invalid"),
        newMissingRegistryURLError()}) {
    EXPECT_TRUE(normalizeRuntimeConfigError(unchanged).SameValue(unchanged)) << unchanged.Text();
  }
  // No error in must give no error out, otherwise a chained call would turn success into failure.
  EXPECT_FALSE(normalizeRuntimeConfigError({}));
}

// Unlike the runtime configuration case, recognition here stops at the error itself and does not
// search the chain.
TEST(RecoveryLookupErrorTest, MissingHistoryAndUnknownEvent) {
  // A not-exist failure counts whether it comes from an errno or from an explicit condition, so a
  // store need not be backed by a system call to be understood.
  for (const errors::Error& missing : {errors::FromErrno("open", "/r/history.jsonl", ENOENT),
                                       errors::WithCondition("no such file", errors::Condition::NotExist)}) {
    const errors::Error out = normalizeRecoveryLookupError(missing);
    ASSERT_NE(out.Self(), nullptr) << missing.Text();
    EXPECT_EQ(out.Self()->Reason, "recovery_history_empty");
    EXPECT_EQ(out.Self()->Message, "no captured recovery events found");
    // An empty history exits with 30, not with the 33 of a missing selector: the flags were fine,
    // but there was nothing to find.
    EXPECT_EQ(errors::ExitCode(out), 30);
    // The original failure is dropped, not kept as cause, in contrast to the runtime configuration
    // errors.
    EXPECT_FALSE(out.Self()->Cause);
  }

  // The store names an unknown event itself; a plain text of that wording is
  // not recognised, so no reword can move an exit.
  // A not-exist condition under an added layer is not the lookup's own failure.
  for (const errors::Error& unchanged :
       {errors::Wrapf("read history", errors::FromErrno("open", "/r/history.jsonl", ENOENT)),
        errors::FromErrno("open", "/r/history.jsonl", EACCES), errors::New("disk full"),
        errors::New("recovery event not found: evt_1"),
        newMissingEventIDError()}) {
    EXPECT_TRUE(normalizeRecoveryLookupError(unchanged).SameValue(unchanged)) << unchanged.Text();
  }
  EXPECT_FALSE(normalizeRecoveryLookupError({}));
}

// Missing, unreadable and undecodable inputs differ in hint and message. The caller's hint
// replaces the default for a missing file only; a permission failure keeps its own advice.
TEST(InputFileErrorTest, MissingUnreadableAndUndecodableFiles) {
  const std::string path = "/w/round1/topn.json";
  const std::string defaultHint =
      "this input file is produced by an earlier workflow step; check the --base-dir/round directory completeness";
  // Wrapped once, so the not-exist condition has to be found below the top layer.
  const errors::Error missing = errors::Wrapf("read input", errors::FromErrno("open", path, ENOENT));

  struct Case {
    errors::Error err;
    std::string hint;
    // The column called reason is compared with Subreason below; the Reason of these rows is
    // invalid_parameter_value throughout.
    std::string reason, message, wantHint;
  } cases[] = {
      {missing, "", "input_file_unreadable", "required input file does not exist: " + path, defaultHint},
      {missing, "  run extract first ", "input_file_unreadable", "required input file does not exist: " + path,
       "run extract first"},
      {errors::FromErrno("open", path, EACCES), "ignored", "input_file_unreadable",
       "input file is not readable: " + path + " (open " + path + ": Permission denied)",
       "check file permissions and disk state, then retry"},
      {errors::FromErrno("read", path, EISDIR), "", "input_file_unreadable",
       "input file is not readable: " + path + " (read " + path + ": Is a directory)",
       "check file permissions and disk state, then retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const errors::Error out = classifyInputFileError(path, c.err, c.hint);
    const errors::Structured* s = out.Self();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, Category::Validation);
    EXPECT_EQ(s->Reason, "invalid_parameter_value");
    EXPECT_EQ(s->Subreason, c.reason);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Hint, c.wantHint);
    EXPECT_EQ(errors::ExitCode(out), 30);
    // The system's text is already part of the message where it helps, so no cause is attached.
    EXPECT_FALSE(s->Cause);
  }

  // The text is taken from a real parse of a truncated array, so the expectation holds whatever
  // wording the JSON library uses.
  std::string decoderText;
  try {
    auto parsed = nlohmann::json::parse(R"({"items": [1, 2)");
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    decoderText = e.what();
  }
  const errors::Error invalid = classifyInputFileError(path, errors::New(decoderText), "ignored");
  // Undecodable content has a Reason of its own, whereas the access failures above are told apart
  // by Subreason.
  EXPECT_EQ(invalid.Self()->Reason, "invalid_input_file");
  EXPECT_EQ(invalid.Self()->Message, "invalid input file " + path + ": " + decoderText);

  // No failure stays no failure, even with a path given.
  EXPECT_FALSE(classifyInputFileError(path, {}));
}

// A file error may pass through several steps that each classify it again; the first
// classification has to survive.
TEST(InputFileErrorTest, StructuredInputsComeBackInnerOrReHinted) {
  const errors::Error first = classifyInputFileError("/w/a.json", errors::FromErrno("open", "/w/a.json", ENOENT));
  const errors::Error wrapped = errors::Wrapf("step 2", first);

  // The path given here must lose: the message still names /w/a.json, the file that was really
  // missing, and the new hint is the one thing that changes.
  const errors::Error rehinted = classifyInputFileError("/other.json", wrapped, "run step 1 first");
  ASSERT_NE(rehinted.Self(), nullptr);
  EXPECT_FALSE(rehinted.SameValue(first));
  EXPECT_EQ(rehinted.Self()->Subreason, "input_file_unreadable");
  EXPECT_EQ(rehinted.Self()->Message, "required input file does not exist: /w/a.json");
  EXPECT_EQ(rehinted.Self()->Hint, "run step 1 first");

  // Without a hint the inner error itself comes back, so the "step 2" layer is gone.
  EXPECT_TRUE(classifyInputFileError("/w/a.json", wrapped).SameValue(first));
  const errors::Error other = newMissingEventIDError();
  // The hint applies to missing-file errors only; another structured error is unwrapped and keeps
  // its own hint.
  EXPECT_TRUE(classifyInputFileError("/w/a.json", errors::Wrapf("x", other), "hint").SameValue(other));

  // Access failures are not limited to permissions: a failed operation on a path, such as stat
  // with EIO, counts too, also under a wrapping layer. Decoder texts do not.
  EXPECT_TRUE(inputFileAccessError(errors::FromErrno("open", "/x", EACCES)));
  EXPECT_TRUE(inputFileAccessError(errors::Wrapf("x", errors::FromErrno("stat", "/x", EIO))));
  EXPECT_FALSE(inputFileAccessError(errors::New("unexpected end of input")));
}

}  // namespace
}  // namespace sellbox::app
