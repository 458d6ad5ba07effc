/*
 * Checks rendered help by running the fixture tree with argument lists and comparing what lands in
 * its output and error streams. The tree also records which commands ran and their last arguments,
 * so a test can tell showing help for a command from executing it. Streams and records belong to
 * one Tree, and a test that needs a clean start builds a second one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cobracmd/command.hpp"
#include "cobracmd/test_tree.hpp"

namespace sellbox::cobracmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using fixture::Tree;

// The whole text is pinned, including blank lines and column widths. Command names are padded to
// 11 columns, and the flag column is set by "  -f, --format string".
TEST(Help, RootTextListsVisibleCommandsAndFlags) {
  Tree t;
  ASSERT_FALSE(t.run({"--help"}).error);
  EXPECT_EQ(t.out.str(),
            "Root long text\n"
            "\n"
            "Usage:\n"
            "  sellbox [flags]\n"
            "  sellbox [command]\n"
            "\n"
            "Available Commands:\n"
            "  group       Group of things\n"
            "  help        Help about any command\n"
            "  version     Show version information\n"
            "\n"
            "Flags:\n"
            "  -v, --debug           Enable debug logging\n"
            "  -f, --format string   Output format (default \"auto\")\n"
            "  -h, --help            help for sellbox\n"
            "      --timeout int     HTTP timeout in seconds (default 60)\n"
            "      --version         Show version information\n"
            "\n"
            "Use \"sellbox [command] --help\" for more information about a command.\n");
}

TEST(Help, SubcommandTextHasAliasesExamplesAndGlobalFlags) {
  Tree t;
  t.group->Example = "  sellbox group leaf\n  sellbox g leaf";
  // With its only child hidden, the group loses the "[command]" usage line, the command list and
  // the closing hint.
  t.leaf->Hidden = true;  // the group then has nothing to list
  // The group is called by its alias "g", yet the usage line shows the full name. Local and global
  // flags are aligned separately, so the two sections have different column widths.
  ASSERT_FALSE(t.run({"g", "-h"}).error);
  EXPECT_EQ(t.out.str(),
            "Group of things\n"
            "\n"
            "Usage:\n"
            "  sellbox group [flags]\n"
            "\n"
            "Aliases:\n"
            "  group, g\n"
            "\n"
            "Examples:\n"
            "  sellbox group leaf\n"
            "  sellbox g leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "  -v, --debug           Enable debug logging\n"
            "  -f, --format string   Output format (default \"auto\")\n"
            "      --timeout int     HTTP timeout in seconds (default 60)\n");
}

TEST(Help, HelpCommandShowsTheNamedCommand) {
  Tree t;
  auto res = t.run({"help", "group", "leaf"});
  ASSERT_FALSE(res.error);
  // The executed command is help itself, not the leaf it describes, and the empty run record below
  // confirms that the leaf was not started.
  EXPECT_EQ(res.command->Name(), "help");
  EXPECT_THAT(t.out.str(), HasSubstr("A leaf\n\nUsage:\n  sellbox group leaf [words] [flags]\n"));
  EXPECT_THAT(t.out.str(), HasSubstr("  -c, --count int"));
  EXPECT_TRUE(t.ran.empty());

  Tree u;
  // An unknown topic is reported on the error stream without failing the run.
  ASSERT_FALSE(u.run({"help", "nothing"}).error);
  EXPECT_THAT(u.err.str(), ::testing::StartsWith("Unknown help topic [`nothing`]\nUsage:"));
}

// Asking for the default help command on a command without children must not attach one, since
// that would turn it into a parent.
TEST(Help, NoHelpCommandWithoutSubcommands) {
  Command solo;
  solo.Use = "solo";
  solo.InitDefaultHelpCmd();
  EXPECT_FALSE(solo.HasSubCommands());
}

TEST(Help, SetHelpCommandReplacesTheDefault) {
  Tree t;
  auto mine = t.make("help [topic]", "My help");
  t.root.SetHelpCommand(std::move(mine));
  ASSERT_FALSE(t.run({"help", "x"}).error);
  EXPECT_THAT(t.ran, ElementsAre("help"));
  EXPECT_THAT(t.lastArgs, ElementsAre("x"));
  // Counting the entries shows that the default was not attached next to the replacement.
  int helps = 0;
  for (Command* c : t.root.Commands()) helps += c->Name() == "help" ? 1 : 0;
  EXPECT_EQ(helps, 1);

  // Replacing after the default was attached swaps it in place.
  Tree u;
  u.root.InitDefaultHelpCmd();
  u.root.SetHelpCommand(u.make("help", "Other help"));
  ASSERT_FALSE(u.run({"help"}).error);
  EXPECT_THAT(u.ran, ElementsAre("help"));
}

TEST(Help, HelpFuncIsInheritedByDescendants) {
  Tree t;
  std::vector<std::string> seen;
  t.root.SetHelpFunc([&](Command& c, const Args& args) { seen.push_back(c.Name() + ":" + std::to_string(args.size())); });
  ASSERT_FALSE(t.run({"group", "leaf", "--help"}).error);
  t.version->Help();
  // The --help path hands over all three typed arguments, flag included, while a direct Help()
  // call passes none.
  EXPECT_THAT(seen, ElementsAre("leaf:3", "version:0"));
  // The custom function replaces the default output completely.
  EXPECT_EQ(t.out.str(), "");
}

TEST(Help, HiddenFlagsAndCommandsStayOut) {
  Tree t;
  t.root.Help();
  const std::string text = t.out.str();
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("token")));
  // UsageString starts at the usage line; the long description belongs to the help text only.
  EXPECT_THAT(t.root.UsageString(), ::testing::StartsWith("Usage:\n  sellbox [flags]\n"));
}

}  // namespace
}  // namespace sellbox::cobracmd
