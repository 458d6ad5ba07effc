/*
 * Checks completion both as answers computed from a command tree and as scripts handed to real
 * shells. The first tests send hidden requests or call Complete on the tree and compare items,
 * order and directive. The shell tests write a generated script to a temporary directory, run a
 * shell on it and compare what it prints. They are skipped, wholly or in part, where that shell is
 * not installed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cobracmd/command.hpp"
#include "cobracmd/test_tree.hpp"
#include "strutil/scoped_temp_dir.hpp"

namespace sellbox::cobracmd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using fixture::Tree;

// The tree plus a command with static positional completions.
struct CompletionTree : Tree {
  // Points to the command that AddCommand placed in the tree; the fixture does not free it.
  Command* completion = nullptr;
  CompletionTree() {
    completion = &root.AddCommand(make("completion [bash|zsh|fish]", "Generate completion script"));
    completion->ValidArgs = {"bash", "zsh", "fish"};
    // Keeps the command out of the top-level lists expected below, while its arguments can still
    // be completed.
    completion->Hidden = true;
  }
};

TEST(CompleteRequest, PrintsOneLinePerCompletionThenTheDirective) {
  CompletionTree t;
  bool hookRan = false;
  // A completion request must not trigger the program's own hooks, so this one only records
  // whether it was called.
  t.root.PersistentPreRun = [&](Command&, const Args&) -> Result {
    hookRan = true;
    return {};
  };
  // The empty last word stands for a cursor after a space, with nothing typed yet.
  auto res = t.run({"__complete", ""});
  EXPECT_FALSE(res.error);
  EXPECT_EQ(t.out.str(),
            "group\tGroup of things\n"
            "help\tHelp about any command\n"
            "version\tShow version information\n"
            ":4\n");
  EXPECT_EQ(t.err.str(), "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  EXPECT_FALSE(hookRan);
  EXPECT_THAT(t.ran, IsEmpty());

  // A new tree for each request keeps the output streams and flag state of the earlier one out of
  // the comparison.
  CompletionTree n;
  ASSERT_FALSE(n.run({"__completeNoDesc", "group", "--t"}).error);
  EXPECT_EQ(n.out.str(), "--timeout\n:4\n");

  CompletionTree u;
  // An unknown command is no failure of the request itself: the reason goes to the error stream
  // and standard output carries just the directive.
  ASSERT_FALSE(u.run({"__complete", "nope", ""}).error);
  EXPECT_EQ(u.out.str(), ":0\n");
  EXPECT_EQ(u.err.str(),
            "[Error] unable to find a command for arguments: [nope]\n"
            "Completion ended with directive: ShellCompDirectiveDefault\n");
}

TEST(Complete, WordsToCompletions) {
  // The wanted items are compared in order, so the table also fixes which flags are listed first.
  const struct {
    const char* label;
    Args words;
    std::vector<std::string> want;
    int directive;
  } cases[] = {
      {"subcommand prefix", {"ver"}, {"version\tShow version information"}, ShellCompDirectiveNoFileComp},
      {"hidden command", {"sec"}, {}, ShellCompDirectiveNoFileComp},
      {"through an alias", {"-v", "g", ""}, {"leaf\tA leaf"}, ShellCompDirectiveNoFileComp},
      {"flag names, inherited first",
       {"version", "-"},
       {"--debug\tEnable debug logging", "-v\tEnable debug logging", "--format\tOutput format",
        "-f\tOutput format", "--timeout\tHTTP timeout in seconds", "--help\thelp for version",
        "-h\thelp for version"},
       ShellCompDirectiveNoFileComp},
      {"a given flag is not offered again", {"version", "--timeout", "5", "--t"}, {}, ShellCompDirectiveNoFileComp},
      {"a list flag is", {"group", "leaf", "--tags", "a", "--ta"}, {"--tags\tTags"}, ShellCompDirectiveNoFileComp},
      {"flag value", {"group", "leaf", "--name", ""}, {}, ShellCompDirectiveDefault},
      {"flag value after =", {"group", "leaf", "--name=x"}, {}, ShellCompDirectiveDefault},
      {"bool flag takes no value", {"-v", ""}, {"group\tGroup of things", "help\tHelp about any command",
                                                "version\tShow version information"},
       ShellCompDirectiveNoFileComp},
      {"after -- nothing is a flag", {"group", "leaf", "--", "-"}, {}, ShellCompDirectiveDefault},
      {"help given", {"version", "--help", ""}, {}, ShellCompDirectiveNoFileComp},
      {"help command completes commands", {"help", "gr"}, {"group\tGroup of things"}, ShellCompDirectiveNoFileComp},
      {"static positional values", {"completion", "z"}, {"zsh"}, ShellCompDirectiveNoFileComp},
      {"only for the first positional", {"completion", "bash", ""}, {}, ShellCompDirectiveDefault},
      {"bad flag value", {"version", "--timeout", "x", ""}, {}, ShellCompDirectiveDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for every case, because completing a line parses its flags into the tree and
    // given flags are not offered again.
    CompletionTree t;
    Completions got = t.root.Complete(c.words, true);
    EXPECT_THAT(got.items, ElementsAreArray(c.want));
    EXPECT_EQ(got.directive, c.directive);
  }
}

TEST(Complete, RequiredFlagsComeFirstAndFunctionsSeeThePositionals) {
  CompletionTree t;
  ASSERT_TRUE(t.leaf->MarkFlagRequired("name").has_value());
  // As the word being completed, "--" is a prefix and does not end the flags. Only the required
  // flag appears; the optional ones are held back.
  EXPECT_THAT(t.root.Complete({"group", "leaf", "--"}, true).items, ElementsAre("--name\tA name"));
  // With nothing typed, the required flag is offered even though no dash was entered.
  EXPECT_THAT(t.root.Complete({"group", "leaf", ""}, false).items, ElementsAre("--name"));

  Args seen;
  std::string typed;
  // The leaf has no static values, so the request reaches this function, which records what it was
  // given.
  t.leaf->ValidArgsFunction = [&](Command& c, const Args& args, std::string_view toComplete) {
    seen = args;
    typed = toComplete;
    return Completions{{c.Name() + "-value\tfrom " + c.Name()}, ShellCompDirectiveNoSpace};
  };
  // Everything but "b" is parsed: "n" and "3" go to their flags, which leaves "a" as the only
  // positional. Turning descriptions off cuts the item at its tab.
  Completions got = t.root.Complete({"group", "leaf", "--name", "n", "a", "--count", "3", "b"}, false);
  EXPECT_THAT(got.items, ElementsAre("leaf-value"));  // --name is given, so no longer offered
  EXPECT_EQ(got.directive, ShellCompDirectiveNoSpace);
  EXPECT_THAT(seen, ElementsAre("a"));
  EXPECT_EQ(typed, "b");
}

// Returns standard output only, so callers add 2>&1 to see errors as well. The exit status is
// dropped, and a shell that cannot be started gives an empty string.
std::string runShell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool have(const char* program) { return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0; }

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// a shell opens the path.
std::string writeTemp(const strutil::ScopedTempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.child(name);
  std::ofstream(path) << text;
  return path;
}

// Calls the completion function directly with hand-made COMP_WORDS, which needs no interactive
// terminal.
TEST(BashCompletion, CompletesFromTheTreeInARealBash) {
  if (!have("bash")) GTEST_SKIP() << "no bash";
  CompletionTree t;
  const strutil::ScopedTempDir tmp("bash_completion");
  const std::string script = writeTemp(tmp, "completion.bash", t.root.GenBashCompletion());
  // Each line: the words of a command line, the last being completed.
  const struct {
    // Pasted unquoted into the driver, so '' becomes an empty word. The case with separate
    // "--format", "=" and "json" mimics how bash splits a word at "=".
    const char* words;
    // Matches are joined by spaces; an empty string stands for a blank line, meaning no matches.
    const char* want;
  } cases[] = {
      {"sellbox ver", "version"},
      {"sellbox ''", "group help version"},
      {"sellbox g ''", "leaf"},
      {"sellbox group leaf --c", "--count"},
      {"sellbox --format json ver", "version"},
      {"sellbox --format = json gr", "group"},
      {"sellbox --bogus value ver", "version"},
      {"sellbox -v --format ''", ""},
      {"sellbox completion z", "zsh"},
      {"sellbox sec", ""},
      {"sellbox -- ver", ""},
      {"sellbox group leaf x ''", ""},
  };
  std::string driver = "source '" + script + "'\n";
  // Prints the registration, which becomes the first line of the expected output.
  driver += "complete -p sellbox\n";
  // The cursor is put on the last word: for three words COMP_CWORD is 2.
  driver += R"(t() { COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=();
  __sellbox_complete; echo "${COMPREPLY[*]}"; }
)";
  for (const auto& c : cases) driver += std::string("t ") + c.words + "\n";
  const std::string driverPath = writeTemp(tmp, "driver.bash", driver);
  // Startup files are skipped so that user settings cannot change the result, and shell errors
  // land in the compared text.
  const std::string out = runShell("bash --norc --noprofile '" + driverPath + "' 2>&1");
  std::string want = "complete -o default -F __sellbox_complete sellbox\n";
  for (const auto& c : cases) want += std::string(c.want) + "\n";
  EXPECT_EQ(out, want);
}

TEST(FishCompletion, AsksTheProgramAndOffersItsAnswer) {
  if (!have("fish")) GTEST_SKIP() << "no fish";
  CompletionTree t;
  const strutil::ScopedTempDir tmp("fish_completion");
  const std::string script = writeTemp(tmp, "completion.fish", t.root.GenFishCompletion(true));
  // Receives the arguments the script passes to the program, so the request can be checked as well
  // as the answer.
  const std::string log = tmp.child("fish_request");
  // A stand-in program that records its request and answers like the real one.
  const std::string cmd = "fish --no-config -c 'function sellbox; echo $argv > " + log +
                          "; printf \"version\\tShow version information\\n:4\\n\"; end; source " + script +
                          "; complete -C\"sellbox --debug ver\"'";
  // The directive line must be gone from what fish offers.
  EXPECT_EQ(runShell(cmd), "version\tShow version information\n");
  std::ifstream in(log);
  std::string request;
  std::getline(in, request);
  // The program name is removed, and the finished words come before the one being completed.
  EXPECT_EQ(request, "__complete --debug ver");
  EXPECT_NE(t.root.GenFishCompletion(false).find("__completeNoDesc"), std::string::npos);
}

// The text checks come before the skip and so run without zsh too. The shell then only parses the
// script, without executing it.
TEST(ZshCompletion, ScriptParsesAndAsksWithDescriptions) {
  CompletionTree t;
  const std::string text = t.root.GenZshCompletion();
  EXPECT_TRUE(text.starts_with("#compdef sellbox\n"));
  EXPECT_NE(text.find("__complete"), std::string::npos);
  if (!have("zsh")) GTEST_SKIP() << "no zsh";
  const strutil::ScopedTempDir tmp("zsh_completion");
  const std::string script = writeTemp(tmp, "completion.zsh", text);
  // The status is echoed because runShell does not return it; any parse message would also break
  // the match.
  EXPECT_EQ(runShell("zsh -n '" + script + "' 2>&1; echo rc=$?"), "rc=0\n");
}

}  // namespace
}  // namespace sellbox::cobracmd
