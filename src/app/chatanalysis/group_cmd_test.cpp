/*
 * Checks the group's help, its lazy children and the compact usage on a small sellbox command tree
 * whose output goes to a string stream. The store and the runner are null throughout: the tests
 * look up commands and print help, but run no command that would need them. Expected texts are
 * compared in full where the layout matters.
 */
#include "app/chatanalysis/group_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/frame/global_flags.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"

namespace sellbox::app::chatanalysis::group_cmd_test {
namespace {

using cobracmd::Command;

// sellbox -> workflow -> chat-analysis, with two shared output flags.
struct GroupTestTree {
  // The group keeps the address of this object. Members are destroyed in reverse order, so
  // standing before root it outlives the commands.
  GlobalFlags flags;
  Command root;
  Command* group = nullptr;
  std::ostringstream out;
  std::string jq;
  std::string format;

  GroupTestTree() {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&jq, "jq", "", "", "jq expression");
    root.PersistentFlags().StringVar(&format, "format", "f", "auto", "Output format");
    auto workflow = std::make_unique<Command>();
    workflow->Use = "workflow";
    auto built = newChatAnalysisWorkflowCommand(nullptr, flags, nullptr);
    // The raw pointer is taken before ownership moves into the tree, and serves the tests as long
    // as root lives.
    group = built.get();
    workflow->AddCommand(std::move(built));
    root.AddCommand(std::move(workflow));
    root.SetOut({&out, -1});
  }

  Command::ExecResult run(std::vector<std::string> args) {
    // Output of an earlier run is dropped, so out holds the text of the latest run alone.
    out.str("");
    root.SetArgs(std::move(args));
    return root.ExecuteC();
  }
};

TEST(ChatGroupCmdTest, GroupHelpListsCommandsByName) {
  GroupTestTree tree;
  auto res = tree.run({"workflow", "chat-analysis"});
  ASSERT_FALSE(res.error) << res.error.Text();
  std::string want =
      "Veltrix chat and reception analysis workflow\n\nUsage:\n  sellbox workflow chat-analysis [command]\n\n"
      "Commands:";
  std::vector<std::string> names;
  for (Command* child : tree.group->Commands()) names.push_back(child->Name());
  ASSERT_FALSE(names.empty());
  // The expected text copies whatever order Commands() gives, so the order needs a check of its
  // own.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& name : names) want += "\n  " + name;
  want +=
      "\n\nRun \"sellbox workflow chat-analysis [command] --help\" for command flags.\n"
      "Shared global flags remain available; run \"sellbox --help\" for details.\n";
  EXPECT_EQ(tree.out.str(), want);

  // An unknown word after the group must be an error and not fall back to the group's help.
  EXPECT_TRUE(tree.run({"workflow", "chat-analysis", "stray"}).error);
}

TEST(ChatGroupCmdTest, EachChildIsFoundByItsNameBeforeAnyIsBuilt) {
  // Children are built when first reached: the name each is listed under
  // before it is built must be the one its command carries.
  std::vector<std::string> names;
  {
    GroupTestTree listed;
    for (Command* child : listed.group->Commands()) names.push_back(child->Name());
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    // A new tree for each name, because listing or an earlier lookup would already have built
    // children.
    GroupTestTree fresh;
    Command* child = fresh.group->ChildNamed(name);
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->Name(), name);
    // Listing after the lookup must give the same count: the child built on its own is neither
    // lost nor listed twice.
    EXPECT_EQ(fresh.group->Commands().size(), names.size()) << name;
  }
}

TEST(ChatGroupCmdTest, ChildrenKeepTheStandardHelp) {
  GroupTestTree tree;
  Command* fetch = compat::findCommandByName(tree.group, "fetch-messages");
  if (fetch == nullptr) GTEST_SKIP() << "fetch-messages is not part of this build";
  ASSERT_FALSE(tree.run({"workflow", "chat-analysis", "fetch-messages", "--help"}).error);
  // This heading belongs to the standard usage; together with the next check it shows that the
  // compact help did not reach the child.
  EXPECT_NE(tree.out.str().find("Global Flags:"), std::string::npos) << tree.out.str();
  EXPECT_EQ(tree.out.str().find("Shared output flags"), std::string::npos);
}

TEST(ChatGroupCmdTest, CompactCommandUsage) {
  GroupTestTree tree;
  auto cmd = std::make_unique<Command>();
  cmd->Use = "send-message [flags]";
  cmd->Example = "  sellbox workflow chat-analysis send-message --content-file c.txt";
  std::string content;
  bool hidden = false;
  cmd->Flags().StringVar(&content, "content-file", "", "", "File with the message   ");
  cmd->Flags().BoolVar(&hidden, "secret-switch", "", false, "never listed");
  ASSERT_TRUE(cmd->Flags().MarkHidden("secret-switch").has_value());
  cmd->Run = [](Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
  Command* ptr = cmd.get();
  // Attached to the group so that the full path and the inherited jq and format flags come from
  // the tree; they bring in the shared-flags line.
  tree.group->AddCommand(std::move(cmd));

  const std::string usage = compactCommandUsage(*ptr);
  EXPECT_EQ(usage,
            "Usage:\n  sellbox workflow chat-analysis send-message [flags]\n\nExamples:\n"
            "  sellbox workflow chat-analysis send-message --content-file c.txt\n\nFlags:\n"
            "      --content-file string   File with the message\n\n"
            "Shared output flags: --compact-output, --fields, --jq; see \"sellbox --help\" for all globals.\n");

  // Without local or inherited flags only the use line is left.
  Command bare;
  bare.Use = "bare";
  // bare has no Run function, so the use line is left out as well and the heading stands alone.
  EXPECT_EQ(compactCommandUsage(bare), "Usage:\n");
}

}  // namespace
}  // namespace sellbox::app::chatanalysis::group_cmd_test
