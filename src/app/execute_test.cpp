/*
 * Runs small command trees through executeRoot and Execute and checks the exit code, both output
 * streams and the log. Most tests build a Rig, whose only child returns a chosen result or throws,
 * so the text printed can be traced to one known cause. The configuration directory comes from the
 * fixture, which has to be set up before a command runs. The later tests call the error writer and
 * the panic error factory directly, and Execute is tested with the real standard streams
 * redirected.
 */
#include "app/execute.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "app/frame/args_annotations.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/global_flags.hpp"
#include "cobracmd/command.hpp"
#include "errors/display.hpp"
#include "errors/panic.hpp"
#include "app/test_support.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Points the configuration directory (log, cache) at a private directory.
class ConfigDirFixture : public apptest::ConfigDirTest {
 protected:
  // The base runs first because it prepares the directory that the tests use as dir_.
  void SetUp() override {
    ConfigDirTest::SetUp();
    // Full envelopes here; the agent-mode minimisation has tests of its own.
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
  }
  // Undone in reverse order of SetUp. The variable belongs to the whole process, so leaving it set
  // would change tests that run later.
  void TearDown() override {
    ::unsetenv("SELLBOX_AGENT_MODE");
    ConfigDirTest::TearDown();
  }
  // Reads the file at the time of the call, so call it after the commands whose records are
  // wanted.
  std::string logText() const {
    return strutil::ReadTestFile(dir_ + "/logs/sellbox.log");
  }
};

// sellbox (persistent --format, default auto) with one runnable child "thing".
struct Rig {
  // Owns the whole tree; `thing` below is only a borrowed pointer into it and is valid as long as
  // root is.
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  cobracmd::Command* thing = nullptr;
  std::string format;
  std::ostringstream out, err;

  // The root is given the addresses of format, out and err, so a Rig has to stay where it was
  // constructed.
  explicit Rig(cobracmd::RunFunc run) {
    root->Use = "sellbox";
    root->PersistentFlags().StringVar(&format, "format", "f", "auto", "Output format");
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = "thing";
    child->Run = std::move(run);
    thing = &root->AddCommand(std::move(child));
    root->SetOut({&out, -1});
    root->SetErr({&err, -1});
  }
  // Does the two steps a run needs: hand the arguments to the parser, and record them on the root
  // as typed.
  int execute(const Strings& args) {
    root->SetArgs(args);
    // Recorded before the run, because a parser that stops at a bad flag never reaches a later
    // --format; the record still shows it.
    setRequestedArgs(root.get(), args);
    return executeRoot(root.get(), configDirectory());
  }
};

// Builds an equal error on each call, so a test can compute the expected message from a second
// instance.
errors::Error invalidValue() {
  return errors::NewValidation("bad size", {errors::WithReason("invalid_parameter_value"),
                                            errors::WithHint("Pass a positive --size.")});
}

// Captures the error by value because the returned function outlives this call's parameter.
cobracmd::RunFunc failWith(errors::Error e) {
  return [e](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return std::unexpected(e); };
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int lineCount(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

using ExecuteRootTest = ConfigDirFixture;

TEST_F(ExecuteRootTest, NoRootAndSuccess) {
  // A null root is a success, not an error.
  EXPECT_EQ(executeRoot(nullptr, dir_), 0);
  Rig rig([](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; });
  EXPECT_EQ(rig.execute({"thing"}), 0);
  EXPECT_EQ(rig.out.str(), "");
  EXPECT_EQ(rig.err.str(), "");
}

TEST_F(ExecuteRootTest, FailureWithJSONRequestedPrintsOneEnvelope) {
  Rig rig(failWith(invalidValue()));
  EXPECT_EQ(rig.execute({"thing", "--format", "json"}), 30);
  // ASSERT stops the test here, since parsing text that is not one envelope would only add a
  // confusing second failure.
  ASSERT_EQ(lineCount(rig.out.str()), 1) << rig.out.str();
  auto envelope = nlohmann::json::parse(rig.out.str());
  EXPECT_EQ(envelope["success"], false);
  EXPECT_EQ(envelope["error"]["reason"], "invalid_parameter_value");
  EXPECT_EQ(envelope["error"]["exit_code"], 30);
  // The path leaves out the root's own name: "thing", not "sellbox thing".
  EXPECT_EQ(envelope["meta"]["path"], "thing");
  // With JSON on standard output, standard error still gets one short line with the reason,
  // without the hint or exit code.
  EXPECT_EQ(rig.err.str(), "Error: " + errors::PublicMessage(invalidValue()) + " (reason: invalid_parameter_value)\n");
}

TEST_F(ExecuteRootTest, ParserFailureBeforeTheFormatIsStillJSON) {
  Rig rig([](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; });
  // The command itself would succeed, so exit code 31 can only come from rejecting --bogus, and 30
  // is not used for it.
  EXPECT_EQ(rig.execute({"thing", "--bogus", "--format", "json"}), 31);
  auto envelope = nlohmann::json::parse(rig.out.str());
  EXPECT_EQ(envelope["error"]["reason"], "unknown_flag");
  EXPECT_THAT(rig.err.str(), EndsWith("(reason: unknown_flag)\n"));
}

TEST_F(ExecuteRootTest, FailureWithoutJSONPrintsTheHumanLines) {
  Rig rig(failWith(invalidValue()));
  EXPECT_EQ(rig.execute({"thing", "--format", "table"}), 30);
  EXPECT_EQ(rig.out.str(), "");
  const std::string err = rig.err.str();
  // Only the start of the error_layer field is matched, so its value is left open here.
  EXPECT_THAT(err, StartsWith("Error: " + errors::PublicMessage(invalidValue()) + " (error_layer="));
  EXPECT_THAT(err, HasSubstr(" reason=invalid_parameter_value exit_code=30)\nNext action: Pass a positive --size.\n"));
  // Two lines: the error with its fields, then the hint as "Next action".
  EXPECT_EQ(lineCount(err), 2);
}

TEST_F(ExecuteRootTest, PanicInACommandBecomesCliPanic) {
  struct Case {
    std::string name;
    cobracmd::RunFunc run;
    Strings args;
    bool json;
  } cases[] = {
      {"panic, json", [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { errors::panic("boom"); },
       {"thing", "-f", "json"}, true},
      {"panic, human",
       [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { errors::panic("boom"); },
       {"thing", "-f", "table"}, false},
      {"foreign exception, human",
       [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { throw std::runtime_error("secret"); },
       {"thing", "--format=table"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case keeps the output of one case out of the checks of the next.
    Rig rig(c.run);
    EXPECT_EQ(rig.execute(c.args), 70);
    if (c.json) {
      auto envelope = nlohmann::json::parse(rig.out.str());
      EXPECT_EQ(envelope["error"]["reason"], "cli_panic");
      EXPECT_EQ(envelope["error"]["exit_code"], 70);
      // Reported on the root: the parser never returned the command.
      EXPECT_FALSE(envelope["meta"].contains("path"));
      // A caught panic is captured like any other internal failure.
      EXPECT_THAT(rig.err.str(), ::testing::ContainsRegex("\\(reason: cli_panic\\)\nRECOVERY_EVENT_ID=evt_[0-9a-f]+\n$"));
      // The identifier in the envelope has to be the one printed last on standard error, so that
      // either output leads to the same event.
      EXPECT_THAT(rig.err.str(), EndsWith(envelope["error"]["recovery_event_id"].get<std::string>() + "\n"));
    } else {
      EXPECT_EQ(rig.out.str(), "");
      EXPECT_THAT(rig.err.str(), HasSubstr("reason=cli_panic exit_code=70)"));
    }
    // The thrown value is neither printed nor logged.
    EXPECT_THAT(rig.out.str() + rig.err.str(), Not(HasSubstr("boom")));
    EXPECT_THAT(rig.out.str() + rig.err.str(), Not(HasSubstr("secret")));
  }
  // Read once after the loop, so these checks cover the records of all three cases together.
  const std::string log = logText();
  EXPECT_THAT(log, HasSubstr("cli_panic_recovered"));
  EXPECT_THAT(log, HasSubstr("\"stack\""));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

// Writes to a plain string stream, so no fixture or command tree is needed.
TEST(WriteHumanErrorTest, Forms) {
  errors::ServerDiagnostics diag;
  diag.ServerErrorCode = "E42";
  diag.TraceID = "trace-9";
  struct Case {
    std::string name;
    errors::Error err;
    std::vector<std::string> has;
    // Defaults to empty, so a case without forbidden texts can leave it out.
    std::vector<std::string> hasNot = {};
  } cases[] = {
      {"mcp without operation",
       errors::NewAPI("rejected", {errors::WithReason("mcp_upstream_rejected"), errors::WithServerDiag(diag)}),
       {"error_layer=mcp ", " operation=tools/call server_error_code=E42 trace_id=trace-9)\n"}},
      {"mcp with operation",
       errors::NewAPI("rejected", {errors::WithReason("mcp_upstream_rejected"), errors::WithOperation("resources/read")}),
       {" operation=resources/read)\n"},
       {"tools/call", "server_error_code", "trace_id"}},
      {"validation without operation", errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")}),
       {" reason=invalid_parameter_value exit_code=30)\n"},
       {"operation="}},
      {"wrapped structured error",
       errors::Wrapf("outer", errors::NewValidation("bad", {errors::WithReason("invalid_parameter_value")})),
       {" reason=invalid_parameter_value exit_code=30)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream w;
    writeHumanError(w, c.err);
    EXPECT_THAT(w.str(), StartsWith("Error: " + errors::PublicMessage(c.err) + " (error_layer="));
    for (const auto& s : c.has) EXPECT_THAT(w.str(), HasSubstr(s));
    // Forbidden texts prove that a missing field is left out altogether rather than printed with
    // an empty value.
    for (const auto& s : c.hasNot) EXPECT_THAT(w.str(), Not(HasSubstr(s)));
  }

  // An error without a structured record gets neither the parenthesised fields nor a "Next action"
  // line.
  std::ostringstream plain;
  writeHumanError(plain, errors::New("disk on fire"));
  EXPECT_EQ(plain.str(), "Error: CLI 内部错误：disk on fire\n");
}

TEST(RecoveredPanicErrorTest, Fields) {
  errors::Error err = recoveredPanicError();
  const errors::Structured* s = err.Self();
  // ASSERT, because the lines below dereference the pointer.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Category, errors::Category::Internal);
  EXPECT_EQ(s->Message, "internal panic recovered");
  EXPECT_EQ(s->Reason, "cli_panic");
  EXPECT_EQ(s->Hint, "Retry the command. If it repeats, inspect CLI logs and telemetry for this request.");
  EXPECT_EQ(errors::ExitCode(err), 70);
}

// Redirects a standard stream into a string for the scope.
class Capture {
 public:
  explicit Capture(std::ostream& s) : s_(s), old_(s.rdbuf(buf_.rdbuf())) {}
  // Puts the old buffer back before buf_ is destroyed, so the stream never points at a dead
  // buffer.
  ~Capture() { s_.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::ostream& s_;
  // Has to be declared before old_: members are initialised in declaration order, and the
  // initialiser of old_ already installs this buffer in the stream.
  std::ostringstream buf_;
  std::streambuf* old_;
};

using ExecuteTest = ConfigDirFixture;

TEST_F(ExecuteTest, InternalWorkerFormErrorsExitWith30) {
  // Three ways to lack a usable spec: a relative path, no flag at all, and a blank value. All must
  // give the same reason and exit code.
  for (const Strings& args : {Strings{"__internal-worker", "--spec", "rel/spec.json"}, Strings{"__internal-worker"},
                              Strings{"__internal-worker", "--spec", "  "}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Capture err(std::cerr);
    Capture out(std::cout);
    EXPECT_EQ(Execute(args), 30);
    EXPECT_THAT(err.text(), StartsWith("Error: "));
    EXPECT_THAT(err.text(), HasSubstr("reason=invalid_parameter_value exit_code=30)"));
    EXPECT_EQ(out.text(), "");
  }
  // No command tree was built, so nothing was logged or cached.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cache"));
}

TEST_F(ExecuteTest, VersionRunsTheTree) {
  // The version is set through a free function and outlives this test, so the last line replaces
  // it. The checks between are EXPECT, which lets that line run even when one fails.
  SetVersionInfo("v1.2.3", "abc1234", "2026-01-02T03:04:05Z");
  Capture out(std::cout);
  EXPECT_EQ(Execute({"version"}), 0);
  EXPECT_EQ(out.text(), "sellbox v1.2.3 (commit: abc1234, built: 2026-01-02T03:04:05Z)\n");
  SetVersionInfo("dev", "none", "unknown");
}

}  // namespace
}  // namespace sellbox::app
