/*
 * Runs the version, completion and group commands under a small root command and checks their
 * output, contracts and errors. SetUp builds a new tree with fixed build information for each
 * test; run executes one argument list and returns its error, and the test then reads what was
 * printed from out_. Build information is shared by the whole process, so TearDown puts the
 * defaults back.
 */
#include <cstdlib>
#include "app/frame/commands/version.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/frame/args_annotations.hpp"
#include "app/frame/output/error_normalize.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// sellbox (persistent --format auto, --jq) with version, completion and a
// group "grp" holding "leaf".
class VersionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    SetVersionInfo("v0.1.59", "aa87145", "2026-09-17T07:32:52Z");
    // Full envelopes here; the agent-mode minimisation has tests of its own.
    ::setenv("SELLBOX_AGENT_MODE", "off", 1);
    root_->Use = "sellbox";
    // Persistent on the root, so the subcommands take it as well, before or after their name: the
    // cases use both "-f=json version" and "version --format JSON".
    root_->PersistentFlags().StringVar(&format_, "format", "f", "auto", "Output format");
    root_->PersistentFlags().StringVar(&jq_, "jq", "", "", "jq filter expression");
    root_->AddCommand(newVersionCommand());
    root_->AddCommand(newCompletionCommand());
    auto group = newCommandGroup("grp", "A group");
    auto leaf = cobracmd::NewCommand("leaf", "The leaf");
    leaf->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
    group->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(group));
    root_->SetOut({&out_, -1});
    root_->SetErr({&err_, -1});
  }
  void TearDown() override {
    // The same three values as the defaults of BuildInfo; keep them in step.
    SetVersionInfo("dev", "none", "unknown");
    ::unsetenv("SELLBOX_AGENT_MODE");
  }

  // Runs one command line from a clean start. The error returned tests false on success, hence the
  // ASSERT_FALSE around many calls.
  errors::Error run(const Strings& args) {
    // Emptied first, so that out_ and err_ hold the text of this run alone.
    out_.str("");
    err_.str("");
    // Parsed values stay on the tree between runs; start each from the defaults.
    format_ = "auto";
    jq_.clear();
    root_->SetArgs(args);
    setRequestedArgs(root_.get(), args);
    return root_->ExecuteC().error;
  }

  std::unique_ptr<cobracmd::Command> root_ = std::make_unique<cobracmd::Command>();
  std::string format_, jq_;
  std::ostringstream out_, err_;
};

// Has to match the values SetUp stamps, byte for byte, with the line break at the end.
constexpr const char* kLine = "sellbox v0.1.59 (commit: aa87145, built: 2026-09-17T07:32:52Z)\n";

// The last case fixes a difference between the two commands: --jq alone leaves version as plain
// text, while completion answers it with a filtered envelope.
TEST_F(VersionRig, OnlyAnExplicitJSONFormatGivesTheEnvelope) {
  struct Case {
    Strings args;
    bool envelope;
  } cases[] = {
      // auto on a non-terminal would be JSON elsewhere; not for version.
      {{"version"}, false},
      {{"version", "--format", "JSON"}, true},
      {{"-f=json", "version"}, true},
      {{"version", "--format", "markdown"}, false},
      {{"version", "--jq", ".data"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    errors::Error err = run(c.args);
    ASSERT_FALSE(err) << err.Text();
    if (!c.envelope) {
      EXPECT_EQ(out_.str(), kLine);
      continue;
    }
    auto envelope = nlohmann::json::parse(out_.str());
    EXPECT_EQ(envelope["success"], true);
    EXPECT_EQ(envelope["data"],
              (nlohmann::json{{"version", "v0.1.59"}, {"commit", "aa87145"}, {"built", "2026-09-17T07:32:52Z"}}));
    // The path leaves out the root's name: "version", not "sellbox version".
    EXPECT_EQ(envelope["meta"]["path"], "version");
    EXPECT_EQ(envelope["meta"]["mutating"], false);
  }
}

TEST_F(VersionRig, ContractsAreAttached) {
  // The command is a temporary that is gone after this statement, so the lookup result must not
  // depend on it.
  ContractLookup version = staticCommandContractFor(newVersionCommand().get());
  ASSERT_TRUE(version.found);
  // Asserted before the indexing below, since reading past the end of a vector is undefined.
  ASSERT_EQ(version.contract.OutputFields.size(), 3u);
  EXPECT_EQ(version.contract.OutputFields[2].Name, "built");
  ContractLookup completion = staticCommandContractFor(newCompletionCommand().get());
  ASSERT_TRUE(completion.found);
  ASSERT_EQ(completion.contract.Positionals.size(), 1u);
  EXPECT_EQ(completion.contract.Positionals[0].Enum, (Strings{"bash", "zsh", "fish"}));
  ASSERT_EQ(completion.contract.ExitCodes.size(), 2u);
  // The declared code and reason are the ones CompletionFailures gets from a real run, so contract
  // and behaviour are held together.
  EXPECT_EQ(completion.contract.ExitCodes[1].Code, 36);
  EXPECT_EQ(completion.contract.ExitCodes[1].Reason, "unsupported_shell");
}

TEST_F(VersionRig, CompletionFailures) {
  // One argument, so the count rule passes; only the capital letter makes generateCompletionScript
  // refuse it.
  errors::Error unsupported = run({"completion", "Bash"});
  ASSERT_TRUE(unsupported.Find());
  EXPECT_EQ(unsupported.Find()->Reason, "unsupported_shell");
  EXPECT_EQ(errors::ExitCode(unsupported), 36);

  // Both lines break the same rule of exactly one argument, but normalizing tells them apart: too
  // few is a missing parameter, too many a wrong count.
  struct Case {
    Strings args;
    std::string text, reason;
  } cases[] = {
      {{"completion"}, "accepts 1 arg(s), received 0", "missing_required_parameter"},
      {{"completion", "bash", "zsh"}, "accepts 1 arg(s), received 2", "invalid_argument_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    errors::Error err = run(c.args);
    // Checks the raw text before normalizing, which is a separate step that run does not take.
    EXPECT_EQ(err.Text(), c.text);
    errors::Error normalized = normalizeExecutionError(err);
    ASSERT_TRUE(normalized.Find());
    EXPECT_EQ(normalized.Find()->Reason, c.reason);
  }
}

TEST_F(VersionRig, CompletionScriptBareUnlessJSONIsAskedFor) {
  // The rig's output is no terminal: the default format must still give the
  // bare script, or `source <(sellbox completion bash)` breaks.
  struct Case {
    Strings args;
    std::string script;
  } bare[] = {
      {{"completion", "bash"}, root_->GenBashCompletion()},
      {{"completion", "zsh"}, root_->GenZshCompletion()},
      {{"completion", "fish"}, root_->GenFishCompletion(true)},
      {{"completion", "zsh", "--format", "raw"}, root_->GenZshCompletion()},
  };
  for (const auto& c : bare) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_FALSE(run(c.args));
    EXPECT_EQ(out_.str(), c.script);
    // Keeps the test from passing when the generator and the command both give an empty script.
    EXPECT_THAT(out_.str(), HasSubstr("sellbox"));
  }

  ASSERT_FALSE(run({"completion", "fish", "--format", "JSON"}));
  auto envelope = nlohmann::json::parse(out_.str());
  EXPECT_EQ(envelope["data"]["shell"], "fish");
  // The argument true has to match the one generateCompletionScript passes for fish, or the texts
  // may differ.
  EXPECT_EQ(envelope["data"]["script"], root_->GenFishCompletion(true));
  EXPECT_EQ(envelope["meta"]["path"], "completion");

  // A filter works on the envelope.
  ASSERT_FALSE(run({"completion", "bash", "--jq", ".data.shell"}));
  // The filter's result is itself JSON: the string is printed with its quotes, so it is parsed
  // before the comparison.
  EXPECT_EQ(nlohmann::json::parse(out_.str()), "bash");
}

TEST_F(VersionRig, GroupPrintsHelpOrRejectsAStrayWord) {
  ASSERT_FALSE(run({"grp"}));
  EXPECT_THAT(out_.str(), HasSubstr("A group"));
  EXPECT_THAT(out_.str(), HasSubstr("leaf"));

  // A word that names no subcommand is an error, not a request for help, so a mistyped name does
  // not look like success.
  errors::Error err = run({"grp", "stray"});
  EXPECT_THAT(err.Text(), HasSubstr("unknown command"));
  errors::Error normalized = normalizeExecutionError(err);
  ASSERT_TRUE(normalized.Find());
  EXPECT_EQ(normalized.Find()->Reason, "unknown_command");
}

}  // namespace
}  // namespace sellbox::app
