/*
 * Checks the JSON metadata attached to a command, the filling and one-line rendering of error
 * payloads, and the complete error envelope written to a command's streams. The fixture builds a
 * small command tree and resets the environment, because the metadata reads process-wide trace
 * variables that would otherwise leak between tests. The table tests share one shape: input, call,
 * then comparison with the complete expected result, so an extra key fails as surely as a missing
 * one. The last test joins the pieces, following one failure from the error value to standard
 * output and standard error, including the case where the requested output file cannot be written.
 */
#include "app/json_envelope.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/annotations.hpp"
#include "app/args_annotations.hpp"
#include "app/static_contracts.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Clears the trace variables for each test; a test may set its own.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SELLBOX_TRACE_ID", "SELLBOX_MESSAGE_ID"}) {
      // The value is copied into a string before the unset, since the pointer from getenv may not
      // outlive a change to the environment.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    // Full envelopes here; the agent-mode minimisation has tests of its own.
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
  }
  void TearDown() override {
    ::unsetenv("SELLBOX_TRACE_ID");
    ::unsetenv("SELLBOX_MESSAGE_ID");
    ::unsetenv("SELLBOX_AGENT_MODE");
    // Only variables that were set before the test are put back; one that was absent stays absent
    // because of the unsets above.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // sellbox -> grp -> <leaf>
  cobracmd::Command& leaf(std::string name) {
    // Each call adds another "grp" under the current root, so a test may ask for several leaves.
    // The returned reference lives in the tree owned by root_ and dangles once root_ is replaced.
    root_->Use = "sellbox";
    auto grp = std::make_unique<cobracmd::Command>();
    grp->Use = "grp";
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = std::move(name);
    return root_->AddCommand(std::move(grp)).AddCommand(std::move(child));
  }

  std::unique_ptr<cobracmd::Command> root_ = std::make_unique<cobracmd::Command>();
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Plain nlohmann::json keeps its keys sorted, so the comparisons do not depend on the order in
// which the metadata was filled.
json meta(Command* cmd) { return json(commandEnvelopeMeta(cmd)); }

TEST_F(EnvelopeTest, StaticMetaWithoutContract) {
  ::setenv("SELLBOX_TRACE_ID", "  tr-1 ", 1);
  // Nothing but the name is given here, so "mutating" true can only come from the verb "delete";
  // the other flags fall back to false.
  cobracmd::Command& cmd = leaf("delete-thing");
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
  cobracmd::Command& other = leaf("list-things");
  EXPECT_EQ(meta(&other)["mutating"], false);
  EXPECT_FALSE(meta(&other).contains("trace_id"));
  // The root has an empty path, so path, command and the flags are all left out. A null command
  // without a trace variable gives an empty object, not null.
  EXPECT_EQ(meta(root_.get()), (json{{"source_kind", "static"}, {"output_version", 1}}));
  EXPECT_EQ(meta(nullptr), json::object());
}

TEST_F(EnvelopeTest, MessageIDStandsInForTheTraceID) {
  ::setenv("SELLBOX_MESSAGE_ID", "msg-7", 1);
  // The trace is added even without a command, and it is then the only member.
  EXPECT_EQ(meta(nullptr), (json{{"trace_id", "msg-7"}}));
  ::setenv("SELLBOX_TRACE_ID", "tr-2", 1);
  // Both variables are set at this point, so this shows that SELLBOX_TRACE_ID wins.
  EXPECT_EQ(meta(nullptr), (json{{"trace_id", "tr-2"}}));
}

TEST_F(EnvelopeTest, StaticMetaFromTheContract) {
  cobracmd::Command& cmd = leaf("delete-thing");
  // Mutating is left at its default, which is what lets the test tell the contract's answer from
  // that of the verb "delete".
  staticCommandContract c;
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
  // A contract may declare dry-run support, but the metadata does not carry it.
  EXPECT_FALSE(m.contains("supports_dry_run"));
}

// One non-blank annotation is enough to make the metadata dynamic. Then path, command, source_kind
// and mutating appear only when annotated, while paginated and idempotent default to false. Values
// are trimmed, and "TRUE" counts as true where "no" counts as false.
TEST_F(EnvelopeTest, DynamicMetaFromAnnotations) {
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
    // A fresh tree per case keeps annotations and leaves of the previous case out of this one.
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
  // Only the first word of Use names the command: "auth [flags]" contributes "auth", giving
  // "auth.login" for the grandchild.
  child->Use = "auth [flags]";
  cobracmd::Command& auth = root.AddCommand(std::move(child));
  auto grand = std::make_unique<cobracmd::Command>();
  grand->Use = "login";
  cobracmd::Command& login = auth.AddCommand(std::move(grand));
  EXPECT_EQ(staticCommandPath(&login), "auth.login");
  EXPECT_EQ(staticCommandPath(&root), "");
  EXPECT_EQ(staticCommandPath(nullptr), "");
  // A parentless command named "tool" yields its own name, where the parentless "sellbox" above
  // yields an empty path.
  cobracmd::Command other;
  other.Use = "tool";
  EXPECT_EQ(staticCommandPath(&other), "tool");
  EXPECT_EQ(CommandStringFromPath("auth.login"), "sellbox auth login");
}

// The message is the first usable text among the payload's message, its error and the error value;
// blank, "<nil>" and non-text entries are passed over. With message "  " and error "E" the message
// becomes "E". When nothing is usable, no message is added and the payload's error stays as it
// was.
TEST(EnsureErrorPayloadSummaryTest, FillsMessageErrorAndExitCode) {
  // The surrounding spaces make the expected "disk full" prove that the error's text is trimmed.
  const errors::Error plain = errors::New(" disk full ");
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
  // The loop variable is a mutable reference because the payload is completed in place.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ensureErrorPayloadSummary(c.payload, c.err);
    EXPECT_EQ(json(c.payload), c.want);
  }
  // A payload that is not an object must come back unchanged.
  ojson notObject = ojson::array();
  ensureErrorPayloadSummary(notObject, plain);
  EXPECT_EQ(notObject, ojson::array());
}

// The error text stands in for a message that is blank or not a string, and a reason is shown only
// when it is non-blank text. A reason alone prints nothing at all.
TEST(WriteStructuredErrorSummaryTest, Forms) {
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
  // No expectation follows: the case passes when a null stream is tolerated.
  writeStructuredErrorSummary(nullptr, {{"message", "m"}});
}

TEST_F(EnvelopeTest, ErrorEnvelopeAndItsFallback) {
  cobracmd::Command& cmd = leaf("thing");
  std::ostringstream out, err;
  root_->SetOut({&out, -1});
  root_->SetErr({&err, -1});
  const errors::Error failure = errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")});

  errors::Error counted = writeErrorEnvelopeJSON(&cmd, failure, "  ev-1 ");
  // When the envelope is written, the caller gets its own failure back; the second half of the
  // test shows the exception.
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
  // Both streams accumulate, so without clearing them the second parse would meet two documents
  // and the final check would still find the first event id.
  err.str("");
  // A regular file where the parent directory should be: the file cannot be created.
  const auto blocker = std::filesystem::temp_directory_path() / "sellbox-envelope-test-blocker";
  { std::ofstream(blocker) << "x"; }
  const auto missing = blocker / "out.json";
  // No flags are parsed in this test; the writer learns of --output from the arguments recorded on
  // the root.
  setRequestedArgs(root_.get(), {"grp", "thing", "--output", missing.string()});
  counted = writeErrorEnvelopeJSON(&cmd, failure, "");
  // An assertion that stops the test is needed, because the next line dereferences the result.
  ASSERT_TRUE(counted.Find());
  EXPECT_EQ(counted.Find()->Reason, "write_output_failed");
  envelope = json::parse(out.str());
  EXPECT_EQ(envelope["error"]["reason"], "write_output_failed");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_THAT(err.str(), HasSubstr("(reason: write_output_failed)\n"));
  // A blank event id leaves the recovery line out entirely.
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("RECOVERY_EVENT_ID")));
  std::filesystem::remove(blocker);
}

}  // namespace
}  // namespace sellbox::app
