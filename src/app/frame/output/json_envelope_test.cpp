// Pins the success and error envelopes: static and dynamic meta, when a result that reports its failure becomes
// the command's error, the counts record deciding whether a result made nothing, v2 retry fields, the recovery
// and analysis-brief contexts, and filters on error envelopes. EnvelopeTest clears the trace variables and keeps
// agent-mode minimisation off, over a sellbox > grp > leaf tree.
#include "app/frame/output/json_envelope.hpp"
#include "ir/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"
#include "strutil/scoped_env.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// `doc` as text with `key` set to `value`.
std::string dumpWith(json doc, const char* key, json value) {
  // Taking `doc` by value leaves the caller's document alone, so several table rows can each
  // derive one broken variant from the same good base.
  doc[key] = std::move(value);
  return doc.dump();
}

// Clears the trace variables for each test; a test may set its own.
class EnvelopeTest : public ::testing::Test {
 protected:
  // SetUp clears the names in this list before each test of the fixture. A test that sets another
  // variable should add it here, or its value stays set for the tests that run after it.
  static constexpr const char* kEnv[] = {"SELLBOX_TRACE_ID",
                                         "SELLBOX_MESSAGE_ID",
                                         "SELLBOX_AGENT_MODE",
                                         "SELLBOX_AGENT_OUTPUT_CONTRACT",
                                         "SELLBOX_AGENT_OUTPUT_V2_ERRORS",
                                         "SELLBOX_AGENT_ERROR_DETAIL"};
  void SetUp() override {
    // Clearing has to come before the setenv below: SELLBOX_AGENT_MODE is itself in the list, so
    // the other order would wipe the "off" again.
    cleared_.emplace(kEnv);
    // Full envelopes here; the agent-mode minimisation has tests of its own.
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
  }
  // The optional lets the clearing span exactly one test: SetUp opens the scope with emplace and
  // this reset closes it, before the fixture's own members go.
  void TearDown() override { cleared_.reset(); }

  // sellbox -> grp -> <leaf>
  cobracmd::Command& leaf(std::string name) {
    // Each call hangs a further `grp` under the same root, so two leaves made in one test sit in
    // separate groups with the same path prefix. The tree owns the returned command, and the
    // reference holds until `root_` is replaced.
    root_->Use = "sellbox";
    auto grp = std::make_unique<cobracmd::Command>();
    grp->Use = "grp";
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = std::move(name);
    return root_->AddCommand(std::move(grp)).AddCommand(std::move(child));
  }

  // A fresh tree whose leaf `grp thing` was invoked with `flags` after it.
  cobracmd::Command& invokedLeaf(const Strings& flags) {
    // Replacing the root destroys the previous tree, so a reference from an earlier call must not
    // be used after this. The table loops therefore take a new reference on each pass.
    root_ = std::make_unique<cobracmd::Command>();
    cobracmd::Command& cmd = leaf("thing");
    // The recorded arguments start after the program name: `--jq .error` gives {"grp", "thing",
    // "--jq", ".error"}.
    Strings args = {"grp", "thing"};
    args.insert(args.end(), flags.begin(), flags.end());
    // The arguments are only recorded on the root; no command is parsed or run. The functions
    // under test must work out flags from this record.
    setRequestedArgs(root_.get(), args);
    return cmd;
  }

  // Held by pointer so that a test can swap in an empty tree between cases and lose the
  // annotations and arguments of the last one.
  std::unique_ptr<cobracmd::Command> root_ = std::make_unique<cobracmd::Command>();
  std::optional<strutil::ScopedEnvClear> cleared_;
};

// Converting to the sorted json type makes the comparisons below blind to member order.
// ordered_json would compare the order as well.
json meta(Command* cmd) { return json(commandEnvelopeMeta(cmd)); }

// Without a contract the meta is worked out from the command alone: the path drops the root's
// name, and `mutating` follows from the verb "delete". The blanks around the trace ID are trimmed.
TEST_F(EnvelopeTest, StaticMetaWithoutContract) {
  ::setenv("SELLBOX_TRACE_ID", "  tr-1 ", 1);
  cobracmd::Command& cmd = leaf("delete-thing");
  // Comparing the whole object also catches a member that should not be there, which checks of
  // single keys would miss.
  EXPECT_EQ(meta(&cmd), (json{{"trace_id", "tr-1"},
                              {"path", "grp.delete-thing"},
                              {"command", "sellbox grp delete-thing"},
                              {"mutating", true},
                              {"requires_yes", false},
                              {"supports_stdin", false},
                              {"paginated", false},
                              {"idempotent", false},
                              {"source_kind", "static"},
                              {"output_version", 1}}));

  // The verb test looks at the last segment only.
  ::unsetenv("SELLBOX_TRACE_ID");
  // The second leaf goes into the same tree under another `grp`, so `cmd` from above stays valid.
  cobracmd::Command& other = leaf("list-things");
  EXPECT_EQ(meta(&other)["mutating"], false);
  EXPECT_FALSE(meta(&other).contains("trace_id"));
  // The root has an empty dotted path, so the path, the command string and the flags derived from
  // them are left out, and the two fixed members remain.
  EXPECT_EQ(meta(root_.get()), (json{{"source_kind", "static"}, {"output_version", 1}}));
  // With no command and no trace variable set there is nothing to report, not even `source_kind`;
  // the result is still an object, not null.
  EXPECT_EQ(meta(nullptr), json::object());
}

TEST_F(EnvelopeTest, MessageIDStandsInForTheTraceID) {
  ::setenv("SELLBOX_MESSAGE_ID", "msg-7", 1);
  // A null command isolates the trace lookup, because the environment is then the sole source of
  // meta.
  EXPECT_EQ(meta(nullptr), (json{{"trace_id", "msg-7"}}));
  ::setenv("SELLBOX_TRACE_ID", "tr-2", 1);
  // SELLBOX_MESSAGE_ID is still set at this point, so the result shows that the trace ID takes
  // precedence over it, not merely that it is read.
  EXPECT_EQ(meta(nullptr), (json{{"trace_id", "tr-2"}}));
}

TEST_F(EnvelopeTest, StaticMetaFromTheContract) {
  cobracmd::Command& cmd = leaf("delete-thing");
  // Only the three flags set below differ from the defaults. The leaf keeps the verb "delete" on
  // purpose, so that the contract and the verb disagree about `mutating`.
  StaticCommandContract c;
  c.RequiresYes = true;
  c.Paginated = true;
  c.SupportsDryRun = true;
  attachStaticContract(&cmd, c);
  json m = meta(&cmd);
  EXPECT_EQ(m["mutating"], false);  // the contract beats the verb
  EXPECT_EQ(m["requires_yes"], true);
  EXPECT_EQ(m["paginated"], true);
  EXPECT_EQ(m["supports_stdin"], false);
  EXPECT_EQ(m["idempotent"], false);
  // `contains` matters here: on a non-const json, `m["supports_dry_run"]` would insert a null
  // member instead of showing that it is missing.
  EXPECT_FALSE(m.contains("supports_dry_run"));
}

TEST_F(EnvelopeTest, DynamicMetaFromAnnotations) {
  // One annotation with text is enough to make the meta dynamic. The "tool only" row then has
  // `paginated` and `idempotent` as false even though neither was given, while `mutating`, `path`
  // and `source_kind` stay out. Flag texts are read without regard to case: "TRUE" is true and
  // "no" is false.
  struct Case {
    std::string name;
    std::map<std::string, std::string> annotations;
    json want;
  } cases[] = {
      {"tool only",
       {{std::string(kDynamicTool), " list_items "}},
       {{"tool", "list_items"}, {"paginated", false}, {"idempotent", false}, {"output_version", 1}}},
      {"full",
       {{std::string(kDynamicCommandPath), "ulvo.items.list"},
        {std::string(kDynamicCommandString), "sellbox ulvo items list"},
        {std::string(kDynamicSourceKind), "catalog"},
        {std::string(kDynamicProduct), "ulvo"},
        {std::string(kDynamicTool), "list"},
        {std::string(kDynamicRouteDomain), "items"},
        {std::string(kDynamicMutating), "TRUE"},
        {std::string(kDynamicPaginated), "no"},
        {std::string(kDynamicIdempotent), "true"}},
       {{"path", "ulvo.items.list"},
        {"command", "sellbox ulvo items list"},
        {"source_kind", "catalog"},
        {"product", "ulvo"},
        {"tool", "list"},
        {"route_domain", "items"},
        {"mutating", true},
        {"paginated", false},
        {"idempotent", true},
        {"output_version", 1}}},
      // Blank annotations contribute nothing, so the command is static.
      {"blank annotations",
       {{std::string(kDynamicTool), "  "}, {std::string(kDynamicMutating), ""}},
       {{"path", "grp.x"},
        {"command", "sellbox grp x"},
        {"mutating", false},
        {"requires_yes", false},
        {"supports_stdin", false},
        {"paginated", false},
        {"idempotent", false},
        {"source_kind", "static"},
        {"output_version", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Annotations live on the command, so a fresh tree keeps those of one case from reaching the
    // next.
    root_ = std::make_unique<cobracmd::Command>();
    cobracmd::Command& cmd = leaf("x");
    for (const auto& [k, v] : c.annotations) cmd.Annotations[k] = v;
    EXPECT_EQ(meta(&cmd), c.want);
  }
}

TEST(StaticCommandPathTest, DottedPath) {
  cobracmd::Command root;
  root.Use = "sellbox";
  auto child = std::make_unique<cobracmd::Command>();
  // Use holds a usage line, and only its first word is the name: "auth [flags]" adds the segment
  // "auth", which gives "auth.login" for the child.
  child->Use = "auth [flags]";
  cobracmd::Command& auth = root.AddCommand(std::move(child));
  auto grand = std::make_unique<cobracmd::Command>();
  grand->Use = "login";
  cobracmd::Command& login = auth.AddCommand(std::move(grand));
  EXPECT_EQ(staticCommandPath(&login), "auth.login");
  // The program's own name never becomes a segment, so the root alone gives an empty path. The
  // lone command "tool" below shows that a root with a different name is kept.
  EXPECT_EQ(staticCommandPath(&root), "");
  EXPECT_EQ(staticCommandPath(nullptr), "");
  cobracmd::Command other;
  other.Use = "tool";
  EXPECT_EQ(staticCommandPath(&other), "tool");
  // This is the way back from a path to a command line: the program name is put in front and the
  // dot becomes a blank.
  EXPECT_EQ(ir::CommandStringFromPath("auth.login"), "sellbox auth login");
}

TEST(EnsureErrorPayloadSummaryTest, FillsMessageErrorAndExitCode) {
  // The blanks around the text show that the message taken from an error is trimmed before it goes
  // into the payload.
  const errors::Error plain = errors::New(" disk full ");
  // The message comes from the first usable text among the payload's `message`, its `error` and
  // the error itself. Blank text, "<nil>" and non-text values are not usable. So {"message": "  ",
  // "error": "E"} gives "E", and {"message": 7} gives "disk full". When no source is usable no
  // message is added, but the exit code still is. An exit code already in the payload wins over
  // the error's, as the row with 5 shows.
  struct Case {
    std::string name;
    ojson payload;
    errors::Error err;
    json want;
  } cases[] = {
      {"empty payload", ojson::object(), plain, {{"message", "disk full"}, {"error", "disk full"}, {"exit_code", 70}}},
      {"blank message falls to error",
       {{"message", "  "}, {"error", "E"}},
       plain,
       {{"message", "E"}, {"error", "E"}, {"exit_code", 70}}},
      {"<nil> is empty",
       {{"message", "<nil>"}},
       plain,
       {{"message", "disk full"}, {"error", "disk full"}, {"exit_code", 70}}},
      {"existing exit code and error kept",
       {{"message", "m"}, {"error", "other"}, {"exit_code", 5}},
       plain,
       {{"message", "m"}, {"error", "other"}, {"exit_code", 5}}},
      {"non-text message",
       {{"message", 7}},
       plain,
       {{"message", "disk full"}, {"error", "disk full"}, {"exit_code", 70}}},
      {"nothing usable", {{"error", "<nil>"}}, errors::New("<nil>"), {{"error", "<nil>"}, {"exit_code", 70}}},
      {"structured exit code",
       ojson::object(),
       errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")}),
       {{"message", "bad"}, {"error", "bad"}, {"exit_code", 30}}},
  };
  // The loop variable is not const because the function fills in the case's payload in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ensureErrorPayloadSummary(c.payload, c.err);
    EXPECT_EQ(json(c.payload), c.want);
  }
  // A payload that is not an object must come back unchanged. Adding a member by key to an array
  // would throw in nlohmann::json.
  ojson notObject = ojson::array();
  ensureErrorPayloadSummary(notObject, plain);
  EXPECT_EQ(notObject, ojson::array());
}

TEST(WriteStructuredErrorSummaryTest, Forms) {
  // The line falls back from `message` to `error`, and a value that is not text counts as missing:
  // {"message": 5, "error": "e", "reason": 3} prints "Error: e". The reason is only an addition in
  // brackets, so a payload with nothing but a reason prints no line.
  struct Case {
    ojson payload;
    std::string want;
  } cases[] = {
      {{{"message", " m "}, {"reason", " r "}}, "Error: m (reason: r)\n"},
      {{{"message", " "}, {"error", "e"}}, "Error: e\n"},
      {{{"message", 5}, {"error", "e"}, {"reason", 3}}, "Error: e\n"},
      {{{"message", "m"}, {"reason", "  "}}, "Error: m\n"},
      {{{"reason", "r"}}, ""},
      {ojson::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    std::ostringstream w;
    writeStructuredErrorSummary(&w, c.payload);
    EXPECT_EQ(w.str(), c.want);
  }
  // A null stream has to be accepted quietly; the check is that this call returns.
  writeStructuredErrorSummary(nullptr, {{"message", "m"}});
}

TEST_F(EnvelopeTest, APayloadThatReportsItsFailureIsTheCommandsError) {
  cobracmd::Command& cmd = leaf("thing");
  std::ostringstream out;
  // The streams are set on the root while the writers get the leaf, so the capture relies on a
  // command using its parent's output.
  root_->SetOut({&out, -1});
  // A reason the registry knows stays the reason and brings its own exit code: "upstream_timeout"
  // exits 10. An unknown one, such as "empty_result", moves to the subreason under
  // "command_reported_failure", which exits 1. A message of several lines is cut to its first, as
  // the Markdown row shows.
  struct Case {
    const char* name;
    ojson data;
    std::string message, reason, subreason;
    int exitCode;
  } cases[] = {
      {"success false with a Markdown answer", {{"success", false}, {"markdown", "❌ AK 未就绪。\n\n获取 AK"}},
       "❌ AK 未就绪。", "command_reported_failure", "", 1},
      {"own reason the registry does not know", {{"success", false}, {"reason", "empty_result"}, {"error", "none"}},
       "none", "command_reported_failure", "empty_result", 1},
      {"own registered reason", {{"success", false}, {"error", {{"reason", "upstream_timeout"}, {"message", "slow"}}}},
       "slow", "upstream_timeout", "", 10},
      {"ok false", {{"ok", false}, {"error", "start 未返回 session_id"}}, "start 未返回 session_id",
       "command_reported_failure", "", 1},
      {"status error", {{"status", "error"}, {"message", "both inputs missing"}}, "both inputs missing",
       "command_reported_failure", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    auto written = writeSuccessEnvelopeJSONWithMeta(&cmd, c.data, nullptr);
    // ASSERT stops the test here if the write succeeded, because calling error() on an expected
    // that holds a value is undefined behaviour.
    ASSERT_FALSE(written);
    EXPECT_EQ(out.str(), "");  // nothing printed as a success
    const errors::Structured* s = written.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(errors::ExitCode(written.error()), c.exitCode);
    ASSERT_TRUE(s->Details);
    // Both sides are ordered_json, so the details must match the result in member order too, not
    // just in content.
    EXPECT_EQ(*s->Details, c.data);
  }
  // Halts and results that merely contain failures elsewhere stay successes.
  for (const ojson& data : {ojson{{"status", "pending_fix"}, {"ready", false}}, ojson{{"ok", true}, {"status", "failed"}},
                            ojson{{"items", {{{"success", false}}}}}}) {
    // Emptying the stream first matters for the parse below: json::parse rejects text left over
    // from an earlier envelope in front of or behind the new one.
    out.str("");
    EXPECT_TRUE(writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr)) << data.dump();
    EXPECT_EQ(json::parse(out.str())["success"], true);
  }
}

TEST_F(EnvelopeTest, AFailedStatusFailsOnlyACommandThatDeclaresIt) {
  cobracmd::Command& cmd = leaf("fetch-things");
  StaticCommandContract contract;
  // The first entry makes a failed status count for this command. The second declares a refusal of
  // its own, so a result naming "mcp_upstream_rejected" leads with that reason and exits 11
  // instead of 1.
  contract.ExitCodes = {reportedFailureExit("nothing fetched"), {11, "mcp_upstream_rejected", "refused"}};
  attachStaticContract(&cmd, contract);
  // This leaf gets no contract and serves as the counterexample after the loop.
  cobracmd::Command& silent = leaf("read-things");
  // The subreason is the result's own reason word if it has one, then a named status such as
  // "apply_failed". A bare "failed" falls back to the command's name with its hyphen turned into
  // an underscore: "fetch-things" gives "fetch_things_failed". The default message applies where
  // the result has no words of its own.
  struct Case {
    const char* name;
    ojson data;
    std::string reason, subreason;  // empty reason: a success
    int exitCode;
    std::string message = "fetch-things failed: nothing it attempted succeeded";
  } cases[] = {
      {"failed, nothing counted", {{"status", "failed"}}, "command_reported_failure", "fetch_things_failed", 1},
      {"a run's named failure", {{"status", "apply_failed"}, {"failed", {1}}}, "command_reported_failure",
       "apply_failed", 1},
      // The result's own words name the failure, a disclosure before a raw error.
      {"its disclosure", {{"status", "failed"}, {"merchantMessage", "all 2 accounts failed"}, {"error", "E500"}},
       "command_reported_failure", "fetch_things_failed", 1, "all 2 accounts failed"},
      {"its error text", {{"status", "failed"}, {"errorMsg", "backend down"}}, "command_reported_failure",
       "fetch_things_failed", 1, "backend down"},
      // A reason the registry files as a fault of the program names what
      // failed; a declared refusal leads with its own exit.
      {"own internal reason word", {{"status", "failed"}, {"error_reason", "collection_failed"}},
       "command_reported_failure", "collection_failed", 1},
      {"own declared refusal", {{"status", "failed"}, {"reason", "mcp_upstream_rejected"}}, "mcp_upstream_rejected",
       "", 11},
      {"one item made", {{"status", "failed"}, {"successCount", 1}}, "", "", 0},
      {"ok true", {{"status", "failed"}, {"ok", true}}, "", "", 0},
      {"partial", {{"status", "partial_success"}}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Error err = resultReportedFailure(&cmd, c.data);
    // For the success rows an empty error is the whole expectation; the checks below would have
    // nothing to look at.
    if (c.reason.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    const errors::Structured* s = err.Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(errors::ExitCode(err), c.exitCode);
    EXPECT_EQ(s->Message, c.message);
    ASSERT_TRUE(s->Details);
    EXPECT_EQ(*s->Details, c.data);
    // No row supplies a hint, so one has to be made for it. The test requires that there is some
    // text and leaves the wording free.
    EXPECT_FALSE(s->Hint.empty());
  }
  // Undeclared, or a run marked as a state read: the status is its outcome.
  EXPECT_FALSE(resultReportedFailure(&silent, {{"status", "failed"}}));
  // The mark changes `cmd` itself, so this has to follow the table. The result checked next is the
  // one that failed in the first row, so the mark alone makes the difference.
  keepFailedStatusAsOutcome(cmd);
  EXPECT_FALSE(resultReportedFailure(&cmd, {{"status", "failed"}}));
}

// One rule for every result that carries the counts record, declared or not:
// nothing made is the command's failure, with the items in the details; a
// partial result, one still on its way and one with nothing to do stay
// successes and say which they are.
TEST_F(EnvelopeTest, TheCountsRecordDecidesWhetherAResultMadeNothing) {
  // The leaf has no contract, which shows that the counts rule needs no declared exit, unlike the
  // failed status in the test above.
  cobracmd::Command& cmd = leaf("any-stage");
  std::ostringstream out;
  root_->SetOut({&out, -1});
  const ojson failed = ojson::array({{{"name", "r1"}, {"error", "refused"}}, {{"name", "r2"}, {"error", "refused"}}});
  // The status "done", the zero `succeeded` and the failed items are the same in each row, so a
  // different outcome can only come from the counts.
  auto result = [&](ojson counts) {
    return ojson{{"status", "done"}, {"succeeded", 0}, {"failed", failed}, {"next_step", "fix r1 and r2"},
                 {"outcomeCounts", std::move(counts)}};
  };
  // A result fails when `made` is 0, items failed and none is pending. With total 3, made 0,
  // failed 1 and skipped 2 the summary is "0 of 3 made, 1 failed, 2 left out". A `reason` inside
  // the counts takes the place of "nothing_made". Made 0 with 2 pending is still a success, and so
  // is a total of 0.
  struct Case {
    const char* name;
    ojson data;
    std::string subreason;  // empty: a success
    std::string summary;
  } cases[] = {
      {"every item failed", result({{"total", 2}, {"made", 0}, {"failed", 2}}), "nothing_made", "0 of 2 made, 2 failed"},
      {"failed and left out, own reason",
       result({{"total", 3}, {"made", 0}, {"failed", 1}, {"skipped", 2}, {"reason", "all_routes_failed"}}),
       "all_routes_failed", "0 of 3 made, 1 failed, 2 left out"},
      {"one made", result({{"total", 2}, {"made", 1}, {"failed", 1}}), "", "1 of 2 made, 1 failed"},
      {"still on its way", result({{"total", 2}, {"made", 0}, {"pending", 2}}), "", "0 of 2 made, 2 pending"},
      {"nothing to do", result({{"total", 0}, {"made", 0}}), "", "nothing to do: no items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    auto written = writeSuccessEnvelopeJSONWithMeta(&cmd, c.data, nullptr);
    if (c.subreason.empty()) {
      ASSERT_TRUE(written);
      const json printed = json::parse(out.str());
      EXPECT_EQ(printed["success"], true);
      // The input carries no summary; the writer adds it to the counts, so a partial success says
      // in words how partial it is.
      EXPECT_EQ(printed["data"]["outcomeCounts"]["summary"], c.summary);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(out.str(), "");
    const errors::Structured* s = written.error().Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, "command_reported_failure");
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(errors::ExitCode(written.error()), 1);
    // The message joins the command's name and the summary, so the stderr line alone tells how
    // much was lost.
    EXPECT_EQ(s->Message, "any-stage made nothing: " + c.summary);
    // The hint is the result's own `next_step`, which keeps the advice of the command that knows
    // the items.
    EXPECT_EQ(s->Hint, "fix r1 and r2");
    ASSERT_TRUE(s->Details);
    // The details cannot be compared whole with the input, as the test for reported failures does,
    // because the summary has been added to them. `at` throws if a member is missing.
    EXPECT_EQ(s->Details->at("failed"), failed);
    EXPECT_EQ(s->Details->at("outcomeCounts").at("summary"), c.summary);
  }
  // A state read prints what another run made as it stands.
  keepFailedStatusAsOutcome(cmd);
  EXPECT_FALSE(resultReportedFailure(&cmd, result({{"total", 2}, {"made", 0}, {"failed", 2}})));
}

TEST_F(EnvelopeTest, ErrorEnvelopeAndItsFallback) {
  cobracmd::Command& cmd = leaf("thing");
  // Two streams are needed because one call writes to both: the JSON envelope to standard output
  // and the summary lines to standard error.
  std::ostringstream out, err;
  root_->SetOut({&out, -1});
  root_->SetErr({&err, -1});
  const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});

  // The blanks around the event ID are trimmed in both places where it appears, the payload and
  // the stderr line.
  errors::Error counted = writeErrorEnvelopeJSON(&cmd, failure, "  ev-1 ");
  // When printing works, the caller gets back the error it passed in, so the exit code is that of
  // the failure itself.
  EXPECT_TRUE(counted.SameValue(failure));
  json envelope = json::parse(out.str());
  EXPECT_EQ(envelope["success"], false);
  EXPECT_EQ(envelope["error"]["recovery_event_id"], "ev-1");
  EXPECT_EQ(envelope["error"]["exit_code"], 30);
  EXPECT_EQ(envelope["meta"]["path"], "grp.thing");
  EXPECT_THAT(err.str(), HasSubstr("(reason: invalid_parameter_value)\nRECOVERY_EVENT_ID=ev-1\n"));

  // The output file cannot be created: the output failure is printed on
  // standard output instead and becomes the error that counts.
  out.str("");
  err.str("");
  // A regular file where the parent directory should be: the file cannot be created.
  const strutil::ScopedTempDir tmp("sellbox-envelope-test");
  // A file standing where a directory is needed makes creation fail for any user, whereas a
  // directory without write permission would not stop root.
  const auto blocker = tmp.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  const auto missing = blocker / "out.json";
  // Recording new arguments on the same root is enough to send the next envelope to a file; the
  // command tree stays as it is.
  setRequestedArgs(root_.get(), {"grp", "thing", "--output", missing.string()});
  counted = writeErrorEnvelopeJSON(&cmd, failure, "");
  ASSERT_TRUE(counted.Find());
  EXPECT_EQ(counted.Find()->Reason, "write_output_failed");
  // The parse also proves that standard output holds a single document, since json::parse throws
  // when a second one follows.
  envelope = json::parse(out.str());
  EXPECT_EQ(envelope["error"]["reason"], "write_output_failed");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_THAT(err.str(), HasSubstr("(reason: write_output_failed)\n"));
  // The second call passes an empty event ID, and the line is then left out altogether instead of
  // being printed without a value.
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("RECOVERY_EVENT_ID")));
}

TEST_F(EnvelopeTest, V2ErrorContractSetsOrRemovesTheRetryFields) {
  // The payload starts with all three retry fields filled with old values, so each case shows
  // whether a field is replaced or removed. `reason` is there to prove that other members are left
  // alone.
  const ojson stale = {{"reason", "r"}, {"retryable", true}, {"retry_policy", {{"strategy", "old"}}}, {"retry_after_ms", 9}};
  // `retryable` appears only if the error sets it explicitly. The policy and the delay are
  // separate: "business_error" yields a policy without attempts and no delay, while an explicit
  // true yields 2 attempts and 1000 ms.
  struct Case {
    std::string name;
    errors::Error err;
    json want;
  } cases[] = {
      {"no explicit retryability", errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")}),
       {{"reason", "r"}}},
      {"plain error", errors::New("x"), {{"reason", "r"}}},
      {"retryable",
       errors::NewAPI("down", {errors::WithRetryable(true)}),
       {{"reason", "r"},
        {"retryable", true},
        {"retry_policy", {{"strategy", "retry_with_backoff"}, {"retryable", true}, {"max_attempts", 2}}},
        {"retry_after_ms", 1000}}},
      {"policy without attempts",
       errors::NewAPI("rejected", {errors::WithReason("business_error")}),
       {{"reason", "r"}, {"retry_policy", {{"strategy", "fix_input_or_state"}, {"retryable", false}}}}},
      // The flag wins: no policy that retries, and no delay, beside it.
      {"explicitly not retryable: no delay, no retrying policy",
       errors::NewAPI("slow", {errors::WithSubreason("rate_limit"), errors::WithRetryable(false)}),
       {{"reason", "r"}, {"retryable", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("SELLBOX_AGENT_OUTPUT_CONTRACT");
    ::unsetenv("SELLBOX_AGENT_OUTPUT_V2_ERRORS");
    // The function edits the payload in place, so each call works on a new copy of the old fields.
    ojson payload = stale;
    applyV2ErrorContract(payload, c.err);
    EXPECT_EQ(json(payload), c.want);
    // Without the v2 error fields the payload is left as it was.
    for (auto [name, value] : {std::pair{"SELLBOX_AGENT_OUTPUT_V2_ERRORS", " Off "},
                               std::pair{"SELLBOX_AGENT_OUTPUT_CONTRACT", "v1"}}) {
      ::setenv(name, value, 1);
      // Either variable alone switches the v2 fields off, and " Off " shows that blanks and case
      // are ignored. The unset at the end of the pass keeps the two switches from being tested
      // together.
      payload = stale;
      applyV2ErrorContract(payload, c.err);
      EXPECT_EQ(payload, stale) << name;
      ::unsetenv(name);
    }
  }

  // End to end: v2 drops the implicit retryable, v1 keeps the payload's.
  cobracmd::Command& cmd = leaf("thing");
  const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});
  for (const char* contract : {"", "v1"}) {
    SCOPED_TRACE(contract);
    ::setenv("SELLBOX_AGENT_OUTPUT_CONTRACT", contract, 1);
    std::ostringstream out, err;
    root_->SetOut({&out, -1});
    root_->SetErr({&err, -1});
    (void)writeErrorEnvelopeJSON(&cmd, failure, "");
    json printed = json::parse(out.str());
    if (std::string(contract).empty()) {
      EXPECT_FALSE(printed["error"].contains("retryable"));
    } else {
      // Under v1 the false stems from the payload built for the error, as `failure` itself never
      // sets the flag. That is the value v2 drops.
      EXPECT_EQ(printed["error"]["retryable"], false);
    }
  }
}

TEST_F(EnvelopeTest, AnalysisBriefContextCopiesOnlyTheListedKeys) {
  // The list is spelled out here so that a key added to or removed from the code's own list shows
  // up as a failing test.
  const char* const listed[] = {
      "status",         "next_action",          "source_complete",    "row_count",          "pages_fetched",
      "stop_reason",    "reported_total",       "collected_orders",   "last_offset",        "effective_page_size",
      "failure_reason", "failure_message",      "failure_cause",      "failure_stage",      "failure_classification",
      "response_paths", "raw_row_count",        "deduplicated_orders", "requested_start_date", "requested_end_date",
      "effective_start_date", "effective_end_date", "data_compassy_date", "end_date_clamped"};
  // These two members are not on the list. Copying the whole context would replace the payload's
  // message "m" and let "unlisted" through.
  json context = {{"message", "from context"}, {"unlisted", 1}};
  json want = {{"message", "m"}};
  for (const char* key : listed) {
    // Every key gets a value made from its own name, so a value copied under the wrong key is
    // noticed.
    context[key] = std::string(key) + "-v";
    want[key] = std::string(key) + "-v";
  }
  cobracmd::Command& cmd = leaf("thing");
  cmd.Annotations["analysis_brief_detail_error_context"] = " " + context.dump() + " ";
  // The old status must give way to "status-v": a listed key overwrites what the payload already
  // has.
  ojson payload = {{"message", "m"}, {"status", "old"}};
  addAnalysisBriefDetailErrorContext(payload, &cmd);
  EXPECT_EQ(json(payload), want);

  // Blank text, broken JSON and JSON that is not an object must all leave the payload as it was,
  // because a bad annotation must not hide the error being reported.
  for (const char* text : {"", "   ", "{not json", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(text);
    cmd.Annotations["analysis_brief_detail_error_context"] = text;
    payload = {{"message", "m"}};
    addAnalysisBriefDetailErrorContext(payload, &cmd);
    EXPECT_EQ(json(payload), (json{{"message", "m"}}));
  }
  // The payload still holds the single message from the last pass, so it serves unchanged for the
  // null command.
  addAnalysisBriefDetailErrorContext(payload, nullptr);
  EXPECT_EQ(json(payload), (json{{"message", "m"}}));
}

TEST_F(EnvelopeTest, RecoveryContextOnlyWhenComplete) {
  // The three members belong together, and the rows below damage one at a time. A single missing,
  // empty or wrongly typed member keeps out the other two as well.
  const json complete = {{"manifest_path", "runs/r1/manifest.json"},
                         {"workspace_root", "/ws"},
                         {"resume_argv", {"sellbox", "workflow", "resume"}}};
  // Works on a copy, so `complete` stays whole for the later rows and for the expected value.
  auto without = [&](const char* key) {
    json c = complete;
    c.erase(key);
    return c.dump();
  };
  struct Case {
    std::string name;
    std::string annotation;
    bool added;
  } cases[] = {
      {"complete", complete.dump(), true},
      {"no manifest path", without("manifest_path"), false},
      {"empty workspace root", dumpWith(complete, "workspace_root", ""), false},
      {"empty resume argv", dumpWith(complete, "resume_argv", json::array()), false},
      {"resume argv not text", dumpWith(complete, "resume_argv", {"sellbox", 1}), false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = std::make_unique<cobracmd::Command>();
    cobracmd::Command& cmd = leaf("collect");
    cmd.Annotations[std::string(kLocalStoreAnalyticsRecoveryContext)] = c.annotation;
    ojson payload = {{"reason", "collection_incomplete"}};
    addLocalStoreAnalyticsRecoveryContext(payload, &cmd);
    json want = {{"reason", "collection_incomplete"}};
    // The expected payload gains all three members or none; its own reason stays in both cases.
    if (c.added) want.update(complete);
    EXPECT_EQ(json(payload), want);
  }
}

TEST_F(EnvelopeTest, FiltersApplyToErrorEnvelopesOnlyWhenTheyTargetTheError) {
  // An expression counts as aimed at the error when it starts there: ". error | .reason" does, but
  // "del(.error)" only mentions it. Field names are compared whole, so "errors" does not match
  // "error", while one matching entry in a list such as "data.id, error" is enough. With no
  // filter, or with plain ".", the answer is true.
  struct Case {
    Strings flags;
    bool apply;
  } cases[] = {
      {{}, true},
      {{"--jq", " . "}, true},
      {{"--jq", ".data.items[0]"}, false},
      {{"--jq", ".error.reason"}, true},
      {{"--jq", ". error | .reason"}, true},
      {{"--jq", "error"}, true},
      {{"--jq", "del(.error)"}, false},
      {{"--fields", "error.reason"}, true},
      {{"--fields", " .error "}, true},
      {{"--fields", "data.id, error"}, true},
      {{"--fields", "errors,data"}, false},
      // --fields decides when it is given, whatever --jq says.
      {{"--fields", "data.id", "--jq", ".error"}, false},
      {{"--fields", " , ", "--jq", ".error"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // Each row needs its own tree because the flags are read from the arguments recorded on the
    // root.
    cobracmd::Command& cmd = invokedLeaf(c.flags);
    EXPECT_EQ(shouldApplyFiltersToErrorEnvelope(&cmd), c.apply);
  }
}

TEST_F(EnvelopeTest, ErrorMetaCompatibilityBlocks) {
  const json receipt = {{"applied", true},
                        {"requested_path", " ulvo.product.lst "},
                        {"executed_path", "ulvo.product.list"},
                        {"canonical_command", "sellbox ulvo product list"},
                        {"transformations", {" subcommand_typo "}},
                        {"catalog_source", "live"}};
  // The block the receipt makes: the same members, their texts trimmed.
  json block = receipt;
  // Only these two members have blanks around them in the receipt; the rest of the block must
  // equal the receipt as it stands.
  block["requested_path"] = "ulvo.product.lst";
  block["transformations"] = {"subcommand_typo"};
  const json suggestion = {{"suggested_command", "sellbox ulvo product list"}};
  // A receipt is taken whole or not at all: one bad member, such as a doubled blank in the
  // canonical command or 17 transformations, drops the entire block. The receipt and the
  // suggestion are judged apart, and both need the v2 error fields to be on.
  struct Case {
    std::string name;
    std::string receipt, suggestion;
    std::string contract, v2Errors;
    bool hasCompatibility, hasSuggestion;
  } cases[] = {
      {"valid", receipt.dump(), suggestion.dump(), "", "", true, true},
      {"error fields off", receipt.dump(), suggestion.dump(), "", "false", false, false},
      {"v1", receipt.dump(), suggestion.dump(), "v1", "", false, false},
      {"canonical command with two blanks", dumpWith(receipt, "canonical_command", "sellbox ulvo  product list"), "",
       "", "", false, false},
      {"seventeen transformations", dumpWith(receipt, "transformations", json(std::vector<std::string>(17, "t"))), "",
       "", "", false, false},
      {"unknown catalog source", dumpWith(receipt, "catalog_source", "cache"), "", "", "", false, false},
      {"not applied", dumpWith(receipt, "applied", false), "", "", "", false, false},
      {"undecodable receipt, empty suggestion", "{", "{}", "", "", false, false},
      {"suggestion not an object", "", "[1]", "", "", false, false},
      {"suggestion not json", "", "oops", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SELLBOX_AGENT_OUTPUT_CONTRACT", c.contract.c_str(), 1);
    ::setenv("SELLBOX_AGENT_OUTPUT_V2_ERRORS", c.v2Errors.c_str(), 1);
    root_ = std::make_unique<cobracmd::Command>();
    cobracmd::Command& cmd = leaf("thing");
    // Both annotations are read from the root, not from the failing command.
    if (!c.receipt.empty()) root_->Annotations[std::string(kCompatibilityExecutionReceipt)] = c.receipt;
    // An empty column leaves the annotation unset, so those rows cover a missing annotation, not a
    // blank one.
    if (!c.suggestion.empty()) root_->Annotations[std::string(kCompatibilitySuggestion)] = c.suggestion;
    json m = errorEnvelopeMeta(&cmd);
    // The path is expected in every row, so a rejected receipt or suggestion costs no other part
    // of the meta.
    EXPECT_EQ(m["path"], "grp.thing");
    if (c.hasCompatibility) {
      EXPECT_EQ(m["compatibility"], block);
    } else {
      EXPECT_FALSE(m.contains("compatibility"));
    }
    if (c.hasSuggestion) {
      // The suggestion sits one level deeper than the receipt, under `agent_friendly`, so a reader
      // can tell a proposed command from one that was carried out.
      EXPECT_EQ(m["agent_friendly"], (json{{"compatibility", suggestion}}));
    } else {
      EXPECT_FALSE(m.contains("agent_friendly"));
    }
  }
  // Like the meta of successes, a null command yields an empty object here; the fixture has
  // cleared the trace variables that would otherwise add an ID.
  EXPECT_EQ(json(errorEnvelopeMeta(nullptr)), json::object());
}

TEST_F(EnvelopeTest, CommandResolvesJSON) {
  EXPECT_FALSE(commandResolvesJSON(nullptr));
  // Inside this struct `json` is the expected answer and hides the alias of the same name. Only
  // formats that end up as JSON give true, so "raw" and "markdown" are false just like "table".
  struct Case {
    Strings typed;
    bool json;
  } cases[] = {
      {{}, true},  // no format at all counts as json
      {{"--format", "json"}, true},
      {{"--format", "auto"}, true},  // not a terminal
      {{"--format", "table"}, false},
      {{"--format", "raw"}, false},
      {{"--format", "markdown"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    cobracmd::Command& cmd = invokedLeaf(c.typed);
    EXPECT_EQ(commandResolvesJSON(&cmd), c.json);
  }
}

}  // namespace
}  // namespace sellbox::app
