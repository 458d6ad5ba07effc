/*
 * Runs the real command group under a test root, with selected children swapped for fakes, to
 * check how output capture wraps a command. Each fake compares its writer with the root's stream,
 * prints one line and logs its run, while the root's hooks log around it. The tests then compare
 * the stream and the log after success, after failure and on a repeated run.
 */
#include "app/competitor/competitor_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cobracmd/command.hpp"
#include "errors/error.hpp"

namespace sellbox::app::competitor {
namespace {

// A root over the group with fake children that record what their writer
// was while they ran.
struct GroupHarness {
  cobracmd::Command root;
  cobracmd::Command* group = nullptr;
  std::ostringstream out;
  std::vector<std::string> log;
  // Set by the last fake that ran; it starts false, so a fake that never ran looks the same as one
  // that was not captured.
  bool childWasCaptured = false;

  GroupHarness() {
    root.Use = "sellbox";
    root.SetOut({&out, -1});
    root.PersistentPreRun = [this](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
      log.push_back("root-pre");
      return {};
    };
    root.PersistentPostRun = [this](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
      log.push_back("root-post");
      return {};
    };
    group = &root.AddCommand(newCompetitorAnalysisWorkflowCommand({}));
    // "fail-collect" has no special meaning to the group; its prefix is what makes the fake return
    // an error.
    for (const char* name : {"collect", "select-suppliers", "start", "status", "fail-collect"}) addChild(name);
  }

  void addChild(const std::string& name) {
    // The fake stands in for the group's own command of that name.
    if (cobracmd::Command* real = group->ChildNamed(name, false)) (void)group->RemoveCommand(real);
    auto child = std::make_unique<cobracmd::Command>();
    child->Use = name;
    child->Run = [this, name](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
      // Compares stream addresses, not text: any writer other than the harness's own stream counts
      // as captured.
      childWasCaptured = &c.OutOrStdout() != &out;
      c.OutOrStdout() << "printed by " << name << "\n";
      // Logged before the failure check, so a failing fake leaves its line and its log entry too.
      log.push_back("run");
      if (name.starts_with("fail")) return std::unexpected(errors::New("boom"));
      return {};
    };
    group->AddCommand(std::move(child));
  }

  cobracmd::Command::ExecResult run(std::vector<std::string> args) {
    root.SetArgs(std::move(args));
    return root.ExecuteC();
  }
};

TEST(CompetitorGroupTest, BareGroupAndAliasPrintHelp) {
  for (const char* name : {"competitor-analysis", "veltrix-competitor-analysis"}) {
    GroupHarness h;
    auto r = h.run({name});
    EXPECT_FALSE(r.error) << r.error.Text();
    EXPECT_NE(h.out.str().find("Veltrix competitor analysis workflow"), std::string::npos) << name;
  }
  // A stray argument must be an error, not a reason to print help.
  GroupHarness h;
  EXPECT_TRUE(h.run({"competitor-analysis", "stray"}).error);
}

TEST(CompetitorGroupTest, NativeCommandsAreCapturedAndPassedThrough) {
  // Lets persistent hooks of all ancestors run, not just the nearest ones; the expected log needs
  // the root's hooks to run as well as the group's.
  cobracmd::SetEnableTraverseRunHooks(true);
  struct Case {
    std::string name;
    bool captured;
  } cases[] = {{"collect", true}, {"select-suppliers", true}, {"start", false}, {"status", false}};
  for (const Case& c : cases) {
    GroupHarness h;
    auto r = h.run({"competitor-analysis", c.name});
    ASSERT_FALSE(r.error) << r.error.Text();
    EXPECT_EQ(h.childWasCaptured, c.captured) << c.name;
    EXPECT_EQ(h.out.str(), "printed by " + c.name + "\n") << c.name;
    // Checked before the second run, which appends to the same log.
    EXPECT_EQ(h.log, (std::vector<std::string>{"root-pre", "run", "root-post"})) << c.name;
    // Run again: the writer was given back.
    h.out.str("");
    // Reuses the same harness on purpose: a writer left replaced by the first run would keep this
    // output from reaching `out`.
    ASSERT_FALSE(h.run({"competitor-analysis", c.name}).error);
    EXPECT_EQ(h.out.str(), "printed by " + c.name + "\n") << c.name;
  }
}

TEST(CompetitorGroupTest, FailedNativeCommandGetsItsWriterBack) {
  GroupHarness h;
  // Name it as a native command so the hooks capture it.
  h.group->ChildNamed("fail-collect")->Use = "collect";
  // Two children answer to "collect" after the rename, so one has to go. The text expected below
  // shows that the failing fake is the one left, as it still prints the name it was created with.
  h.group->RemoveCommand(h.group->ChildNamed("collect", false));
  auto r = h.run({"competitor-analysis", "collect"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(h.out.str(), "printed by fail-collect\n");
  // What the frame prints for the failure reaches the real writer.
  r.command->OutOrStdout() << "error envelope";
  EXPECT_EQ(h.out.str(), "printed by fail-collect\nerror envelope");
}

TEST(CompetitorGroupTest, NativeSetIsTheTenCommandsByName) {
  const auto& native = analysisNativeCommands();
  // The count catches a name added to or dropped from the set; the loop catches a swap that brings
  // in one of these neighbours.
  EXPECT_EQ(native.size(), 10u);
  for (const char* name : {"monitor", "init", "run", "start", "status", "render-report", "check-env",
                           "prepare-suppliers", "summarize-shop-product"}) {
    EXPECT_FALSE(native.contains(name)) << name;
  }
}

}  // namespace
}  // namespace sellbox::app::competitor
