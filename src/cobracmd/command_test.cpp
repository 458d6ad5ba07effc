// Pins the command tree and ExecuteC: names and paths, lazy children built only when reached, flag forms,
// failure texts, args validators, hook order, required flags, help, persistent flag inheritance, streams.
// Most tests run on fixture::Tree (test_tree.hpp), a small sellbox/group/leaf tree that records what ran.
#include "cobracmd/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cobracmd/test_tree.hpp"

namespace sellbox::cobracmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fixture::Tree;

// Tree adds its children as version, group, secret, so the sorted and unsorted listings differ and
// each order can be told from the other.
TEST(CommandTree, NamesPathsAndSortedChildren) {
  Tree t;
  EXPECT_EQ(t.leaf->Name(), "leaf");
  EXPECT_EQ(t.leaf->CommandPath(), "sellbox group leaf");
  // The first word of Use gives way to the full path, the rest of it stays, and "[flags]" is
  // appended.
  EXPECT_EQ(t.leaf->UseLine(), "sellbox group leaf [words] [flags]");
  EXPECT_EQ(&t.leaf->Root(), &t.root);
  std::vector<std::string> names;
  for (Command* c : t.root.Commands()) names.push_back(c->Name());
  // The hidden secret is listed too: hiding a command affects IsAvailableCommand, not Commands().
  EXPECT_THAT(names, ElementsAre("group", "secret", "version"));
  // Switching sorting off brings back registration order, so the earlier sorted listing must not
  // have lost it.
  t.root.SetSortCommands(false);
  names.clear();
  for (Command* c : t.root.Commands()) names.push_back(c->Name());
  EXPECT_THAT(names, ElementsAre("version", "group", "secret"));
  EXPECT_FALSE(t.secret->IsAvailableCommand());

  // Ownership moves to `removed`, which keeps the command alive; that is why t.secret can still be
  // compared and passed in again below.
  std::unique_ptr<Command> removed = t.root.RemoveCommand(t.secret);
  ASSERT_EQ(removed.get(), t.secret);
  EXPECT_FALSE(removed->HasParent());
  // A pointer that is no longer a child gives nullptr rather than a failure, so a second removal
  // is harmless to the tree.
  EXPECT_EQ(t.root.RemoveCommand(t.secret), nullptr);
}

TEST(CommandTree, LazyAnnotationsAreComputedOnceOnFirstRead) {
  Command cmd;
  // Counts how often the text is computed, which the returned values alone would not show.
  int calls = 0;
  cmd.Annotations["k"] = "plain";
  cmd.SetLazyAnnotation("k", [&calls] {
    ++calls;
    return std::string("lazy");
  });
  EXPECT_FALSE(cmd.Annotations.contains("k"));  // the lazy value replaced the plain one
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(cmd.Annotation("k"), "lazy");
  // The trimmed read goes through the same stored text, so two reads through two methods leave the
  // count at 1.
  EXPECT_EQ(cmd.TrimmedAnnotation("k"), "lazy");
  EXPECT_EQ(calls, 1);
  // A plain entry set afterwards wins; other keys stay unset.
  cmd.Annotations["k"] = "later";
  // The plain entry is consulted first and hides the computed text; the count below stays at 1
  // because nothing is computed again.
  EXPECT_EQ(cmd.Annotation("k"), "later");
  // An unset key reads as an empty string, so callers cannot tell it from an annotation set to
  // empty text.
  EXPECT_EQ(cmd.Annotation("other"), "");
  EXPECT_EQ(calls, 1);
}

// A lazy child costs nothing until the parser or a listing reaches it; then
// it stands where it was registered, and one whose builder gives nothing is
// dropped.
TEST(CommandTree, LazyChildrenAreBuiltWhenReached) {
  Command root;
  root.Use = "sellbox";
  std::vector<std::string> built;
  // Makes a builder that logs its name when it is called, so `built` shows which children were
  // built and in what order. The builder outlives this call, hence its own copies of use, aliases
  // and runnable; only the log is shared by reference.
  auto lazy = [&built](std::string use, std::vector<std::string> aliases, bool runnable) {
    return [&built, use, aliases, runnable]() -> std::unique_ptr<Command> {
      built.push_back(use);
      auto cmd = std::make_unique<Command>();
      cmd->Use = use;
      cmd->Aliases = aliases;
      if (runnable) cmd->Run = [](Command&, const Args&) -> Result { return {}; };
      return cmd;
    };
  };
  root.AddLazyCommand("zeta", {}, lazy("zeta", {}, true));
  root.AddLazyCommand("alpha", {"al"}, lazy("alpha", {"al"}, true));
  // This builder logs its call and then gives no command, the case in which the placeholder has to
  // disappear.
  root.AddLazyCommand("none", {}, [&built] {
    built.push_back("none");
    return std::unique_ptr<Command>();
  });
  // An ordinary child registered after the lazy ones. Registration order is now zeta, alpha, none,
  // middle, which sorting by name would change.
  auto eager = std::make_unique<Command>();
  eager->Use = "middle";
  eager->Run = [](Command&, const Args&) -> Result { return {}; };
  root.AddCommand(std::move(eager));
  // Neither registering children nor asking whether there are some may run a builder, so the log
  // is still empty.
  EXPECT_TRUE(root.HasSubCommands());
  EXPECT_TRUE(built.empty());

  // The parser builds the child it reaches, by name or alias, and no other.
  root.SetArgs({"al"});
  // "al" is matched against the aliases declared with AddLazyCommand, since the command itself
  // does not exist yet; only then does alpha's builder run. Executing also attaches the `help`
  // child that turns up in the listing further down.
  Command::ExecResult ran = root.ExecuteC();
  ASSERT_FALSE(ran.error) << ran.error.Text();
  EXPECT_EQ(ran.command->Name(), "alpha");
  EXPECT_EQ(ran.command->Parent(), &root);
  EXPECT_THAT(built, ElementsAre("alpha"));
  // The built command has replaced its placeholder: a later lookup returns the same object, and
  // the log does not grow.
  EXPECT_EQ(root.ChildNamed("alpha"), ran.command);
  // With orAlias false only names count, so "al" finds nothing although alpha is already built.
  EXPECT_EQ(root.ChildNamed("al", false), nullptr);
  EXPECT_THAT(built, ElementsAre("alpha"));

  // A name whose builder gives nothing is not a command.
  EXPECT_EQ(root.ChildNamed("none"), nullptr);
  // The builder had to run to learn that there is no command. Its slot is then gone, so the
  // listing below does not call it a second time.
  EXPECT_THAT(built, ElementsAre("alpha", "none"));

  // Listing builds the rest, in registration order where sorting is off.
  root.SetSortCommands(false);
  std::vector<std::string> names;
  for (Command* c : root.Commands()) names.push_back(c->Name());
  // alpha was built first but keeps its registered place between zeta and middle; help comes last
  // because ExecuteC attached it after them.
  EXPECT_THAT(names, ElementsAre("zeta", "alpha", "middle", "help"));
  EXPECT_THAT(built, ElementsAre("alpha", "none", "zeta"));
}

// The parser picks a lazy child by its declared name before the command exists, so a builder that
// returns another name would make the tree answer to a word its command does not carry. Building
// checks this and throws.
TEST(CommandTree, ALazyChildBuiltUnderAnotherNameIsAFault) {
  Command root;
  root.AddLazyCommand("declared", {}, [] {
    auto cmd = std::make_unique<Command>();
    cmd->Use = "other";
    return cmd;
  });
  // Listing is what forces the build here; the cast discards a [[nodiscard]] result.
  EXPECT_ANY_THROW((void)root.Commands());
}

// One accepted command line and the check of what it left in the tree. `check` is a plain function
// pointer, so its lambdas cannot capture and must read what they need from the Tree.
struct FormCase {
  const char* label;
  Args args;
  void (*check)(const Tree&);
};

TEST(ExecuteC, FlagForms) {
  // Where a single-valued flag is repeated the last one wins: -v sets debug and the later
  // --debug=false clears it. The list flag adds up instead: "a,b" and then "c" give three tags.
  // After a shorthand, a leading "=" is not part of the value, so -c=6 gives 6.
  const FormCase cases[] = {
      {"long =", {"group", "leaf", "--count=3"}, [](const Tree& t) { EXPECT_EQ(t.count, 3); }},
      {"long separate", {"group", "leaf", "--count", "3"}, [](const Tree& t) { EXPECT_EQ(t.count, 3); }},
      {"short separate", {"group", "leaf", "-c", "4"}, [](const Tree& t) { EXPECT_EQ(t.count, 4); }},
      {"short attached", {"group", "leaf", "-c5"}, [](const Tree& t) { EXPECT_EQ(t.count, 5); }},
      {"short =", {"group", "leaf", "-c=6"}, [](const Tree& t) { EXPECT_EQ(t.count, 6); }},
      {"bool cluster", {"group", "leaf", "-xy"},
       [](const Tree& t) {
         EXPECT_TRUE(t.x);
         EXPECT_TRUE(t.y);
       }},
      {"bool cluster ending in a value", {"group", "leaf", "-xc7"},
       [](const Tree& t) {
         // x is boolean and takes no value, so the cluster goes on to c, which takes all that is
         // left, "7", as its value.
         EXPECT_TRUE(t.x);
         EXPECT_EQ(t.count, 7);
       }},
      {"bool takes no separate value", {"group", "leaf", "--debug", "false"},
       [](const Tree& t) {
         // A boolean takes a value only through "=". A separate "false" therefore leaves debug
         // true and becomes a positional word.
         EXPECT_TRUE(t.debug);
         EXPECT_THAT(t.lastArgs, ElementsAre("false"));
       }},
      {"bool with =", {"-v", "group", "leaf", "--debug=false"}, [](const Tree& t) { EXPECT_FALSE(t.debug); }},
      {"short bool with =", {"group", "leaf", "-v=true"}, [](const Tree& t) { EXPECT_TRUE(t.debug); }},
      {"double dash ends flags", {"group", "leaf", "a", "--", "--count", "5", "-x"},
       [](const Tree& t) {
         // The "--" itself is dropped, and what follows it stays as typed, even words that look
         // like known flags.
         EXPECT_EQ(t.count, 0);
         EXPECT_FALSE(t.x);
         EXPECT_THAT(t.lastArgs, ElementsAre("a", "--count", "5", "-x"));
       }},
      {"interspersed", {"group", "leaf", "a", "--count", "2", "b", "-", "--name="},
       [](const Tree& t) {
         // A lone "-" is a positional word, while "--name=" is a flag with an empty value and so
         // is missing from the arguments.
         EXPECT_EQ(t.count, 2);
         EXPECT_THAT(t.lastArgs, ElementsAre("a", "b", "-"));
       }},
      {"persistent before the path", {"--format", "json", "-v", "group", "--timeout=5", "leaf"},
       [](const Tree& t) {
         // The search for the command must know which flags take a value: "json" is skipped as the
         // value of --format, but "group" after the boolean -v is still a command name.
         EXPECT_EQ(t.format, "json");
         EXPECT_TRUE(t.debug);
         EXPECT_EQ(t.timeout, 5);
         EXPECT_THAT(t.ran, ElementsAre("leaf"));
       }},
      {"value named like a command", {"--format", "group", "version"},
       [](const Tree& t) {
         EXPECT_EQ(t.format, "group");
         EXPECT_THAT(t.ran, ElementsAre("version"));
       }},
      {"repeatable list", {"group", "leaf", "--tags", "a,b", "--tags=c"},
       [](const Tree& t) { EXPECT_THAT(t.tags, ElementsAre("a", "b", "c")); }},
      {"duration", {"group", "leaf", "--dur", "1h2m"}, [](const Tree& t) { EXPECT_EQ(t.dur, 1h + 2min); }},
      {"alias", {"g", "leaf"}, [](const Tree& t) { EXPECT_THAT(t.ran, ElementsAre("leaf")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new tree for each case, because flag values and the record of what ran would carry over
    // from one run to the next.
    Tree t;
    auto res = t.run(c.args);
    ASSERT_FALSE(res.error) << res.error.Text();
    c.check(t);
  }
}

// Checks the text, the reason and the command reported together, since callers print the first,
// derive the exit class from the second and name the third. "--debug=maybe version" is reported
// for version: flags before the path are parsed only once the command has been found.
TEST(ExecuteC, FailureTextsAndTheCommandReached) {
  // An omitted subreason is compared as empty, whereas an omitted hint is not compared at all.
  // Suggestions cover a near miss ("verson"), a prefix ("gr") and a difference in case ("VERSIO");
  // "zzz" is close to nothing and gets none.
  const struct {
    Args args;
    const char* want;
    const char* command;
    // The refusal's reason and subreason, and the hint that names the flag
    // typed where the parser gives one.
    const char* reason;
    const char* subreason = "";
    const char* hint = "";
  } cases[] = {
      {{"group", "leaf", "--nope"}, "unknown flag: --nope", "leaf", "unknown_flag", "",
       "Remove or correct --nope, or run the command with --help to inspect supported flags."},
      {{"group", "leaf", "--nope=1"}, "unknown flag: --nope", "leaf", "unknown_flag", "",
       "Remove or correct --nope, or run the command with --help to inspect supported flags."},
      {{"group", "leaf", "-z"}, "unknown shorthand flag: 'z' in -z", "leaf", "unknown_flag", "",
       "Remove or correct -z, or run the command with --help to inspect supported flags."},
      {{"group", "leaf", "-xz"}, "unknown shorthand flag: 'z' in -xz", "leaf", "unknown_flag", "",
       "Remove or correct -xz, or run the command with --help to inspect supported flags."},
      {{"group", "leaf", "--count"}, "flag needs an argument: --count", "leaf", "invalid_parameter_value",
       "missing_flag_value"},
      {{"group", "leaf", "-c"}, "flag needs an argument: 'c' in -c", "leaf", "invalid_parameter_value",
       "missing_flag_value"},
      {{"group", "leaf", "---x"}, "bad flag syntax: ---x", "leaf", "invalid_parameter_value", "bad_flag_syntax"},
      {{"--debug=maybe", "version"},
       R"(invalid argument "maybe" for "-v, --debug" flag: strconv.ParseBool: parsing "maybe": invalid syntax)",
       "version", "invalid_parameter_value", "invalid_boolean"},
      {{"version", "--timeout", "x"},
       R"(invalid argument "x" for "--timeout" flag: strconv.ParseInt: parsing "x": invalid syntax)", "version",
       "invalid_parameter_value", "invalid_number"},
      {{"group", "leaf", "--tags", "a,\"b"},
       R"(invalid argument "a,\"b" for "--tags" flag: parse error on line 1, column 5: extraneous or missing " in )"
       R"(quoted-field)",
       "leaf",
       "invalid_parameter_value", "invalid_flag_value"},
      {{"group", "leaf", "--dur", "x"}, R"(invalid argument "x" for "--dur" flag: time: invalid duration "x")",
       "leaf", "invalid_parameter_value", "invalid_flag_value"},
      // An unknown flag before the path takes the next word as its value.
      {{"--bogus", "version"}, "unknown flag: --bogus", "sellbox", "unknown_flag"},
      {{"verson"}, "unknown command \"verson\" for \"sellbox\"\n\nDid you mean this?\n\tversion\n", "sellbox",
       "unknown_command"},
      {{"gr"}, "unknown command \"gr\" for \"sellbox\"\n\nDid you mean this?\n\tgroup\n", "sellbox",
       "unknown_command"},
      {{"VERSIO"}, "unknown command \"VERSIO\" for \"sellbox\"\n\nDid you mean this?\n\tversion\n", "sellbox",
       "unknown_command"},
      {{"zzz"}, R"(unknown command "zzz" for "sellbox")", "sellbox", "unknown_command"},
      {{"secre"}, R"(unknown command "secre" for "sellbox")", "sellbox", "unknown_command"},  // hidden: never suggested
      {{"-v", "zzz", "--format", "x"}, R"(unknown command "zzz" for "sellbox")", "sellbox", "unknown_command"},
      {{"group", "foo"}, R"(unknown command "foo" for "sellbox group")", "group", "unknown_command"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto res = t.run(c.args);
    ASSERT_TRUE(res.error) << c.want;
    EXPECT_EQ(res.error.Text(), c.want);
    // The structured part may be absent, so it is tested before use. A failed ASSERT leaves the
    // whole test function, and the cases after it do not run.
    const errors::Structured* s = res.error.Self();
    ASSERT_NE(s, nullptr) << c.want;
    EXPECT_EQ(s->Category, errors::Category::Validation) << c.want;
    EXPECT_EQ(s->Reason, c.reason) << c.want;
    EXPECT_EQ(s->Subreason, c.subreason) << c.want;
    if (*c.hint != '\0') {
      EXPECT_EQ(s->Hint, c.hint);
    }
    ASSERT_NE(res.command, nullptr);
    EXPECT_EQ(res.command->Name(), c.command) << c.want;
    EXPECT_TRUE(t.ran.empty());
    EXPECT_EQ(t.out.str(), "");  // the parser prints neither errors nor usage
    EXPECT_EQ(t.err.str(), "");
  }
}

TEST(Find, WalksNamesAliasesAndSkipsFlagValues) {
  Tree t;
  // "json" is the value of -f, and "g" is group's alias. At group, --count is not a known flag, so
  // it takes the first "leaf" as its value and the second one names the command. The rest loses
  // only the words that named commands.
  auto f = t.root.Find({"-f", "json", "g", "--count", "leaf", "leaf", "word"});
  EXPECT_FALSE(f.error);
  EXPECT_EQ(f.command, t.leaf);
  EXPECT_THAT(f.rest, ElementsAre("-f", "json", "--count", "leaf", "word"));
  // "--" ends the search as well, so the "leaf" after it is not looked up and group is the answer.
  EXPECT_EQ(t.root.Find({"group", "--", "leaf"}).command, t.group);
  EXPECT_EQ(t.root.Find({}).command, &t.root);
}

TEST(ArgsValidators, Texts) {
  // The rules can be called without a tree; NoArgs takes the name in its text, "x", from this
  // command.
  Command c;
  c.Use = "x";
  const struct {
    ArgsValidator rule;
    Args args;
    const char* want;  // empty: accepted
    const char* reason = "";
  } cases[] = {
      // Too few words is a missing input; too many, a wrong count.
      {ExactArgs(1), {}, "accepts 1 arg(s), received 0", "missing_required_parameter"},
      {ExactArgs(1), {"a", "b"}, "accepts 1 arg(s), received 2", "invalid_argument_count"},
      {ExactArgs(1), {"a"}, ""},
      {MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1", "missing_required_parameter"},
      {MinimumNArgs(2), {"a", "b"}, ""},
      {MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2", "invalid_argument_count"},
      {MaximumNArgs(1), {}, ""},
      {RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3", "invalid_argument_count"},
      {RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0", "missing_required_parameter"},
      {NoArgs(), {"a b"}, R"(unknown command "a b" for "x")", "unknown_command"},
      {NoArgs(), {}, ""},
      {ArbitraryArgs(), {"a", "b"}, ""},
  };
  for (const auto& k : cases) {
    auto r = k.rule(c, k.args);
    if (std::string(k.want).empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << k.want;
      EXPECT_EQ(r.error().Text(), k.want);
      ASSERT_NE(r.error().Self(), nullptr) << k.want;
      EXPECT_EQ(r.error().Self()->Reason, k.reason) << k.want;
    }
  }
  // The same rule seen through ExecuteC: its text comes back unchanged, together with the command
  // that refused the words.
  Tree t;
  t.leaf->ArgsRule = ExactArgs(1);
  auto res = t.run({"group", "leaf"});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error.Text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(res.command, t.leaf);
}

// Puts a recording hook at each stage of root, group and leaf, so that a test can compare `calls`
// with the exact order expected.
class HookOrder : public ::testing::Test {
 protected:
  // The switch is process-wide and would change the hooks run by later tests. Resetting it here
  // also covers a test that an ASSERT ended early.
  void TearDown() override { SetEnableTraverseRunHooks(false); }

  Tree t;
  std::vector<std::string> calls;
  // Gives a hook that logs its name, the command it received and the first word, as in "pre(leaf
  // w)". It logs before it fails, so a failing hook is in the record too. Capturing `this` works
  // because the tree holding the hooks is a member of the same fixture.
  RunFunc note(std::string name, bool fail = false) {
    return [this, name, fail](Command& c, const Args& args) -> Result {
      calls.push_back(name + "(" + c.Name() + (args.empty() ? "" : " " + args[0]) + ")");
      if (fail) return std::unexpected(errors::New(name + " failed"));
      return {};
    };
  }
  void SetUp() override {
    t.root.PersistentPreRun = note("root.ppre");
    t.root.PersistentPostRun = note("root.ppost");
    t.group->PersistentPreRun = note("group.ppre");
    t.group->PersistentPostRun = note("group.ppost");
    t.leaf->PreRun = note("pre");
    t.leaf->Run = note("run");
    t.leaf->PostRun = note("post");
  }
};

TEST_F(HookOrder, NearestPersistentHooksOnly) {
  ASSERT_FALSE(t.run({"group", "leaf", "w"}).error);
  // The root's persistent hooks are set but do not appear: the search upward from leaf stops at
  // group. An inherited hook receives the command being run, hence "group.ppre(leaf w)" and not
  // "group.ppre(group w)".
  EXPECT_THAT(calls, ElementsAre("group.ppre(leaf w)", "pre(leaf w)", "run(leaf w)", "post(leaf w)",
                                 "group.ppost(leaf w)"));
}

TEST_F(HookOrder, TraverseRunsEveryAncestorRootFirstThenBackUp) {
  SetEnableTraverseRunHooks(true);
  ASSERT_TRUE(EnableTraverseRunHooks());
  ASSERT_FALSE(t.run({"group", "leaf"}).error);
  EXPECT_THAT(calls, ElementsAre("root.ppre(leaf)", "group.ppre(leaf)", "pre(leaf)", "run(leaf)", "post(leaf)",
                                 "group.ppost(leaf)", "root.ppost(leaf)"));
}

// No later stage makes up for a failure: the post-run hooks are skipped as well, so cleanup that
// must happen after a failed Run cannot live in them.
TEST_F(HookOrder, AFailingHookStopsAndIsReturned) {
  SetEnableTraverseRunHooks(true);
  t.group->PersistentPreRun = note("group.ppre", true);
  auto res = t.run({"group", "leaf"});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error.Text(), "group.ppre failed");
  EXPECT_EQ(res.command, t.leaf);
  EXPECT_THAT(calls, ElementsAre("root.ppre(leaf)", "group.ppre(leaf)"));

  calls.clear();
  // Assigning nullptr empties the hook, and the traversal passes over group instead of calling an
  // empty function.
  t.group->PersistentPreRun = nullptr;
  t.leaf->Run = note("run", true);
  ASSERT_TRUE(t.run({"group", "leaf"}).error);
  EXPECT_THAT(calls, ElementsAre("root.ppre(leaf)", "pre(leaf)", "run(leaf)"));
}

// Both refusals, a word that the rule rejects and an unknown flag, come before even the persistent
// pre-run hooks, so hooks may rely on parsed flags and checked arguments.
TEST_F(HookOrder, ArgumentFailuresComeBeforeAnyHook) {
  t.leaf->ArgsRule = NoArgs();
  ASSERT_TRUE(t.run({"group", "leaf", "x"}).error);
  ASSERT_TRUE(t.run({"group", "leaf", "--nope"}).error);
  EXPECT_TRUE(calls.empty());
}

// PreRun runs while required flags may still be missing, so it must not count on them; Run can.
TEST(ExecuteC, RequiredFlagsAfterPreRun) {
  Tree t;
  ASSERT_TRUE(t.leaf->MarkFlagRequired("name").has_value());
  ASSERT_TRUE(t.leaf->MarkFlagRequired("count").has_value());
  // Marking a name that is not defined is reported at once and leaves the later check with only
  // the two real flags.
  EXPECT_EQ(t.leaf->MarkFlagRequired("nope").error().Text(), "no such flag -nope");
  bool preRan = false;
  t.leaf->PreRun = [&](Command&, const Args&) -> Result {
    preRan = true;
    return {};
  };
  auto res = t.run({"group", "leaf"});
  ASSERT_TRUE(res.error);
  // The missing flags are named together and in name order: "name" was marked first, yet "count"
  // is listed first.
  EXPECT_EQ(res.error.Text(), R"(required flag(s) "count", "name" not set)");
  ASSERT_NE(res.error.Self(), nullptr);
  EXPECT_EQ(res.error.Self()->Reason, "missing_required_parameter");
  EXPECT_TRUE(preRan);
  EXPECT_TRUE(t.ran.empty());

  Tree ok;
  ASSERT_TRUE(ok.leaf->MarkFlagRequired("name").has_value());
  // Required means given on the command line, not filled in: an empty value satisfies the check.
  EXPECT_FALSE(ok.run({"group", "leaf", "--name", ""}).error);
  EXPECT_THAT(ok.ran, ElementsAre("leaf"));
}

TEST(ExecuteC, HelpFlagAndNonRunnableCommandsPrintHelp) {
  Tree t;
  auto res = t.run({"group", "leaf", "--help", "a"});
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.command, t.leaf);
  EXPECT_TRUE(t.ran.empty());
  EXPECT_THAT(t.out.str(), HasSubstr("Usage:\n  sellbox group leaf [words] [flags]"));

  Tree h;
  // -h must count as a flag without a value even before the path. If it took the next word,
  // "version" would be lost and the help shown would not be version's.
  ASSERT_FALSE(h.run({"-h", "version"}).error);
  EXPECT_THAT(h.out.str(), HasSubstr("  sellbox version [flags]"));

  Tree n;
  // Without Run the command is not runnable, and naming it prints its help and succeeds instead of
  // failing.
  n.group->Run = nullptr;
  auto nr = n.run({"group"});
  EXPECT_FALSE(nr.error);
  EXPECT_EQ(nr.command, n.group);
  EXPECT_THAT(n.out.str(), HasSubstr("Group of things\n\nUsage:\n  sellbox group [command]"));
}

TEST(ExecuteC, DisableFlagParsingPassesEveryWord) {
  Tree t;
  // AddCommand takes ownership and returns the stored command, so it can still be configured
  // through this reference.
  Command& raw = t.root.AddCommand(t.make("raw", "Raw words"));
  raw.DisableFlagParsing = true;
  auto res = t.run({"raw", "--x", "-h", "--help", "--", "y"});
  ASSERT_FALSE(res.error) << res.error.Text();
  EXPECT_THAT(t.ran, ElementsAre("raw"));
  // Even "--" is passed on, which normal parsing would drop, and the help flags are plain words
  // here: the empty output shows that no help was printed.
  EXPECT_THAT(t.lastArgs, ElementsAre("--x", "-h", "--help", "--", "y"));
  EXPECT_EQ(t.out.str(), "");
}

TEST(Flags, PersistentInheritanceAndShadowing) {
  Tree t;
  std::string groupFormat;
  // Redeclares the root's "format" for group and below, with no shorthand, so that the name is
  // shadowed but the letter is not.
  t.group->PersistentFlags().StringVar(&groupFormat, "format", "", "table", "Group format");
  EXPECT_EQ(t.leaf->LookupFlag("format"), t.group->PersistentFlags().Lookup("format"));
  EXPECT_EQ(t.version->LookupFlag("format"), t.root.PersistentFlags().Lookup("format"));
  // "f" still leads to the root's flag while "format" leads to group's, so under leaf a name and
  // its usual letter can stand for two different flags.
  EXPECT_EQ(t.leaf->LookupShorthand("f"), t.root.PersistentFlags().Lookup("format"));
  EXPECT_EQ(t.leaf->LookupShorthand("c"), t.leaf->Flags().Lookup("count"));

  std::vector<std::string> inherited;
  for (const Flag* f : t.leaf->InheritedFlags()) inherited.push_back(f->Name);
  EXPECT_THAT(inherited, ElementsAre("debug", "format", "timeout", "token"));
  // Index 1 is "format" in the sorted list above. It appears once, and it is group's flag: the
  // nearest declaration hides the root's.
  EXPECT_EQ(t.leaf->InheritedFlags()[1], t.group->PersistentFlags().Lookup("format"));
  std::vector<std::string> local;
  for (const Flag* f : t.group->LocalFlags()) local.push_back(f->Name);
  EXPECT_THAT(local, ElementsAre("format"));

  ASSERT_FALSE(t.run({"group", "leaf", "--format", "yaml"}).error);
  // The value goes to the variable of the flag in force only; the root's keeps its default,
  // "auto".
  EXPECT_EQ(groupFormat, "yaml");
  EXPECT_EQ(t.format, "auto");
  // The root's local flag is not inherited.
  EXPECT_EQ(t.run({"version", "--version"}).error.Text(), "unknown flag: --version");
}

TEST(Streams, FallBackToTheParentThenTheStandardStreams) {
  Tree t;
  EXPECT_EQ(&t.leaf->OutOrStdout(), &t.out);
  EXPECT_EQ(&t.leaf->ErrOrStderr(), &t.err);
  // 7 is the descriptor that Tree set along with its output stream; leaf has no stream of its own
  // and inherits both.
  EXPECT_EQ(t.leaf->OutFD(), 7);
  std::ostringstream mine;
  // SetOut keeps only a pointer, so the stream must outlive any printing by the command.
  t.leaf->SetOut({&mine, -1});
  EXPECT_EQ(&t.leaf->OutOrStdout(), &mine);
  // The descriptor belongs to the stream in force. Leaf's -1 means it has none and does not fall
  // back to the parent's 7, which would describe another stream.
  EXPECT_EQ(t.leaf->OutFD(), -1);
  // With no stream set and no parent to ask, the process's standard streams are used, and the
  // output descriptor is 1.
  Command alone;
  EXPECT_EQ(&alone.OutOrStdout(), &std::cout);
  EXPECT_EQ(&alone.ErrOrStderr(), &std::cerr);
  EXPECT_EQ(alone.OutFD(), 1);
}

}  // namespace
}  // namespace sellbox::cobracmd
