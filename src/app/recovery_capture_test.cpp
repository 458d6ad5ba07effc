/*
 * Pins how a failed command run becomes a recovery record: which errors are skipped, what context
 * and replay arguments are derived from the command, how secrets are blanked and what ends up on
 * disk. Most tests build a small command tree, run it so that its leaf fails, and pass the command
 * that ExecuteC left behind to the capture functions. Those read flags and words from the parsed
 * state, so the tree has to run first. The fixture tests go on to write records under dir_ and
 * load them back by event ID.
 */
#include "app/recovery_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "app/test_support.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_temp_dir.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using Strings = std::vector<std::string>;

// sellbox (persistent --format, --token, --debug, --show-token)
//   ulvo product list [words] (local --api-key, --page)
// Running it fails, so the tree is left exactly as at the root execution.
struct RecoveryTree {
  // Owns every command of the tree; list is a borrowed pointer into it. The flags are bound to the
  // addresses of the members below, so a tree must stay where it was constructed.
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  cobracmd::Command* list = nullptr;
  std::string format, token, apiKey;
  bool debug = false, showToken = false;
  int page = 0;

  RecoveryTree() {
    root->Use = "sellbox";
    auto& pf = root->PersistentFlags();
    pf.StringVar(&format, "format", "f", "auto", "");
    pf.StringVar(&token, "token", "", "", "");
    pf.BoolVar(&debug, "debug", "v", false, "");
    pf.BoolVar(&showToken, "show-token", "", false, "");
    auto group = [](const char* use) {
      auto c = std::make_unique<cobracmd::Command>();
      c->Use = use;
      return c;
    };
    auto leaf = group("list");
    // One secret flag is local and the other, --token, is persistent on the root, so the argument
    // tests cover both sources in a single listing.
    leaf->Flags().StringVar(&apiKey, "api-key", "", "", "");
    leaf->Flags().IntVar(&page, "page", "", 1, "");
    leaf->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
      return std::unexpected(errors::New("boom"));
    };
    list = &root->AddCommand(group("ulvo")).AddCommand(group("product")).AddCommand(std::move(leaf));
  }

  cobracmd::Command* run(const Strings& args) {
    // The error of the run is dropped on purpose: tests pass an error of their own to the capture
    // functions and need just the command that was reached.
    root->SetArgs(args);
    return root->ExecuteC().command;
  }
};

TEST(RecoveryCaptureTest, WhichFailuresAreSkipped) {
  struct Case {
    std::string name;
    errors::Error err;
    bool skip;
  };
  // Validation errors are skipped with or without a reason, and also when wrapped. API errors are
  // told apart by reason: business_error is skipped while gateway_unreachable is captured.
  const std::vector<Case> cases = {
      {"validation", errors::NewValidation("bad", {errors::WithReason("unknown_flag")}), true},
      {"validation without reason", errors::NewValidation("bad"), true},
      {"wrapped validation", errors::Wrapf("outer", errors::NewValidation("bad")), true},
      {"business error", errors::NewAPI("no", {errors::WithReason("business_error")}), true},
      {"upstream rejected", errors::NewAPI("no", {errors::WithReason("mcp_upstream_rejected")}), true},
      {"recipient unavailable", errors::NewAPI("no", {errors::WithReason("recipient_unavailable")}), true},
      {"transport", errors::NewAPI("down", {errors::WithReason("gateway_unreachable")}), false},
      {"auth", errors::NewAuth("expired"), false},
      {"internal", errors::NewInternal("oops"), false},
      {"plain", errors::New("plain"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(skipRecoveryCapture(c.err), c.skip) << c.name;
}

TEST(RecoveryCaptureTest, PathProductToolAndKind) {
  RecoveryTree t;
  cobracmd::Command* cmd = t.run({"ulvo", "product", "list"});
  ASSERT_EQ(cmd, t.list);
  // The reason and the trace ID are padded to show that both are trimmed: "  auth_expired " has to
  // come out as "auth_expired".
  const errors::Error err = errors::NewAuth(
      "token expired",
      {errors::WithReason("  auth_expired "), errors::WithServerDiag(errors::ServerDiagnostics{" trace-1 ", "", "", std::nullopt})});
  const recovery::FailureContext ctx = recoveryContextFromError(cmd, err);
  EXPECT_THAT(ctx.CommandPath, ElementsAre("sellbox", "ulvo", "product", "list"));
  EXPECT_EQ(ctx.Product, "ulvo");
  EXPECT_EQ(ctx.Tool, "list");
  EXPECT_EQ(ctx.OperationKind, "read");
  EXPECT_EQ(ctx.ErrorCategory, "auth");
  EXPECT_EQ(ctx.FailureReason, "auth_expired");
  EXPECT_EQ(ctx.TraceID, "trace-1");
  EXPECT_EQ(ctx.RawError, "token expired");
  EXPECT_EQ(ctx.ExitCode, errors::ExitCode(err));
  EXPECT_EQ(ctx.EventID, "");

  // Without a command the path falls back to the root name alone, and an error without a reason
  // lends its message as the failure reason.
  const recovery::FailureContext bare = recoveryContextFromError(nullptr, errors::New("plain failure"));
  EXPECT_THAT(bare.CommandPath, ElementsAre("sellbox"));
  EXPECT_EQ(bare.Product, "");
  EXPECT_EQ(bare.Tool, "");
  EXPECT_EQ(bare.OperationKind, "unknown");
  EXPECT_EQ(bare.ErrorCategory, "unknown");
  EXPECT_EQ(bare.FailureReason, "plain failure");
  EXPECT_EQ(bare.ExitCode, 70);
  EXPECT_TRUE(recoveryCommandArguments(nullptr).empty());

  // Words are compared whole and without regard to case: History gives read and send gives mutate,
  // but send-msg is not split at its dash and stays unknown. An empty path is allowed.
  const std::vector<std::pair<Strings, std::string>> kinds = {
      {{"sellbox", "recovery", "History"}, "read"}, {{"sellbox", "auth", "logout"}, "mutate"},
      {{"sellbox", "ulvo", "qk", "send"}, "mutate"}, {{"sellbox", "ulvo", "qk", "send-msg"}, "unknown"},
      {{}, "unknown"}};
  for (const auto& [path, kind] : kinds) EXPECT_EQ(recoveryOperationKind(path), kind) << strutil::Join(path, " ");
}

TEST(RecoveryCaptureTest, ArgumentsInFlagOrderWithSecretsRedacted) {
  RecoveryTree t;
  // The token value starts with a dash and is still a value, because the parser has already bound
  // it to --token.
  cobracmd::Command* cmd =
      t.run({"ulvo", "--token", "-starts-with-dash", "product", "list", "word", "--format", "json", "--debug",
             "--api-key=k-1", "--show-token"});
  // Flags come out by name, not in the order typed, with the positional word last. --api-key=k-1
  // becomes two elements, set switches carry no value, and --page is absent because it was not
  // typed.
  EXPECT_THAT(recoveryCommandArguments(cmd),
              ElementsAre("--api-key", "k-1", "--debug", "--format", "json", "--show-token", "--token",
                          "-starts-with-dash", "word"));
  // The switch --show-token must not cause the next element to be blanked: --token survives, its
  // own value is replaced, and word stays readable.
  const recovery::Replay replay = recoveryReplayFromCommand(cmd);
  EXPECT_THAT(replay.Arguments, ElementsAre("--api-key", "<redacted>", "--debug", "--format", "json", "--show-token",
                                            "--token", "<redacted>", "word"));
  EXPECT_EQ(replay.RedactedArgs, replay.Arguments);
  EXPECT_EQ(replay.ArgsSummary, "--api-key <redacted> --debug --format json --show-token --token <redacted> word");
  EXPECT_EQ(recoveryArgsSummary(cmd), replay.ArgsSummary);
  EXPECT_THAT(replay.CommandPath, ElementsAre("sellbox", "ulvo", "product", "list"));
}

TEST(RecoveryCaptureTest, SecretPositionalsNeverRecorded) {
  RecoveryTree t;
  // The annotation has to be on the command before the arguments are read from it.
  t.list->Annotations["sellbox.secret_positionals"] = "true";
  cobracmd::Command* cmd = t.run({"ulvo", "product", "list", "AK-secret-value", "--page", "2"});
  // The positional is already blanked in the plain argument list, where secret flag values such as
  // k-1 in the test above still appear. The ordinary value of --page is kept.
  EXPECT_THAT(recoveryCommandArguments(cmd), ElementsAre("--page", "2", "<redacted>"));
  EXPECT_EQ(recoveryArgsSummary(cmd), "--page 2 <redacted>");
}

TEST(RecoveryCaptureTest, Redaction) {
  struct Case {
    Strings in;
    Strings out;
  };
  // The element after a secret flag is replaced whatever it looks like, even when empty or dashed.
  // In "--token --token v" the second --token is therefore the value, and v stays. A trailing
  // --token has nothing to replace. Flags match despite case and padding but keep their typed
  // spelling.
  const std::vector<Case> cases = {
      {{"--token", "-x"}, {"--token", "<redacted>"}},
      {{"--password", ""}, {"--password", "<redacted>"}},
      {{" --Client-Secret ", "v", "--format", "json"}, {" --Client-Secret ", "<redacted>", "--format", "json"}},
      {{"--format", "json", "--token"}, {"--format", "json", "--token"}},
      {{"--token", "--token", "v"}, {"--token", "<redacted>", "v"}},
      {{"--access-token", "a", "--refresh-token", "r", "--cookie", "c", "--authorization", "z", "--credential", "q"},
       {"--access-token", "<redacted>", "--refresh-token", "<redacted>", "--cookie", "<redacted>", "--authorization",
        "<redacted>", "--credential", "<redacted>"}},
      {{"--api-key=abc", "next"}, {"--api-key=<redacted>", "next"}},
      {{"--secret=", "x"}, {"--secret=<redacted>", "x"}},
      {{"--name", "token", "-t", "x", "token"}, {"--name", "token", "-t", "x", "token"}},
      // A set switch has no value: the next flag stays, a positional word does not.
      {{"--show-token", "--format", "json"}, {"--show-token", "--format", "json"}},
      {{"--show-token", "word"}, {"--show-token", "<redacted>"}},
  };
  for (const Case& c : cases) {
    const Strings before = c.in;
    // The second argument lists the switches that take no value; it is what lets --format survive
    // after --show-token.
    EXPECT_EQ(redactRecoveryArguments(c.in, {"--show-token"}), c.out) << strutil::Join(c.in, " ");
    EXPECT_EQ(c.in, before);
  }
  EXPECT_FALSE(isSensitiveRecoveryFlag("--format"));
  // The dashes are part of the match, which is why the bare word token in "--name token" is left
  // alone above.
  EXPECT_FALSE(isSensitiveRecoveryFlag("token"));
  EXPECT_TRUE(isSensitiveRecoveryFlag("--API-KEY"));
}

using RecoveryCaptureFixture = apptest::ConfigDirTest;

TEST_F(RecoveryCaptureFixture, CapturesQualifyingFailures) {
  RecoveryTree t;
  cobracmd::Command* cmd = t.run({"ulvo", "product", "list", "--token", "s3cret"});
  const errors::Error err = errors::NewAPI("gateway down", {errors::WithReason("gateway_unreachable")});

  // An empty error means there was no failure, so nothing is captured.
  EXPECT_EQ(captureRecoverySnapshot(cmd, {}, dir_), "");
  EXPECT_EQ(captureRecoverySnapshot(cmd, errors::NewValidation("bad"), dir_), "");
  EXPECT_EQ(captureRecoverySnapshot(cmd, errors::NewAPI("no", {errors::WithReason("business_error")}), dir_), "");
  // Has to be checked before the successful capture below, which creates the directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/recovery"));

  const std::string id = captureRecoverySnapshot(cmd, err, dir_);
  // The ID is evt_ and sixteen lowercase hex digits, and it is also the key that finds the record
  // again.
  EXPECT_THAT(id, MatchesRegex("evt_[0-9a-f]{16}"));
  auto record = recovery::NewStore(dir_).LoadByEventID(id);
  ASSERT_TRUE(record.has_value()) << record.error().Text();
  EXPECT_EQ(record->Snapshot.Error, "gateway down");
  EXPECT_EQ(record->Snapshot.ExitCode, 13);
  ASSERT_TRUE(record->Context.has_value());
  EXPECT_EQ(record->Context->FailureReason, "gateway_unreachable");
  EXPECT_EQ(record->Context->ArgsSummary, "--token <redacted>");
  ASSERT_EQ(record->Events.size(), 1u);
  ASSERT_TRUE(record->Events[0].Replay.has_value());
  EXPECT_THAT(record->Events[0].Replay->Arguments, ElementsAre("--token", "<redacted>"));
  // Each file is searched as raw text, so a token leaking through any field would be found, not
  // just through those checked above.
  for (const char* name : {"/recovery/last_error.json", "/recovery/history.jsonl", "/recovery/events.jsonl"}) {
    const std::string ss = strutil::ReadTestFile(dir_ + name);
    EXPECT_EQ(ss.find("s3cret"), std::string::npos) << name;
  }
}

TEST_F(RecoveryCaptureFixture, FailedCaptureGivesNoID) {
  // A regular file in place of the directory makes creating anything beneath it fail, without
  // relying on permissions. The failure must show as an empty ID, not as an exception.
  std::filesystem::remove_all(dir_);
  std::ofstream(dir_) << "a file where the directory should be";
  EXPECT_EQ(captureRecoverySnapshot(nullptr, errors::NewInternal("oops"), dir_), "");
  std::filesystem::remove(dir_);
}

TEST(RecoveryCaptureTest, EventIDLine) {
  // The ID is trimmed before it is printed, and a blank one writes nothing at all instead of a
  // line with an empty value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"evt_1", "RECOVERY_EVENT_ID=evt_1\n"}, {"  evt_2 \n", "RECOVERY_EVENT_ID=evt_2\n"}, {"   ", ""}, {"", ""}};
  for (const auto& [id, line] : cases) {
    std::ostringstream w;
    writeRecoveryEventID(w, id);
    EXPECT_EQ(w.str(), line) << id;
  }
}

}  // namespace
}  // namespace sellbox::app
