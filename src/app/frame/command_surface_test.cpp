// Pins the invocation's command surface: which root word a command line targets, the profile that root resolves
// to, the denial reasons by direction, dynamic commands kept only under allowed roots, and the placeholders and
// help guard a denied root gets. GuardRig is a sellbox root with "version" and "task" attached before the surface
// adds its placeholders.
#include "app/frame/command_surface.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/frame/annotations.hpp"
#include "app/frame/global_flags.hpp"
#include "cobracmd/command.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// An unknown profile marks the test failed and still returns a surface with a default policy: a
// function with a return value cannot use the ASSERT form, which returns nothing. Members other
// than policy keep their defaults.
InvocationCommandSurface surfaceFor(std::string_view profile) {
  InvocationCommandSurface s;
  auto policy = commandsurface::Resolve(profile);
  EXPECT_TRUE(policy.has_value()) << profile;
  if (policy) s.policy = *policy;
  return s;
}

// The help checks look for the "Runs <use>" text set here. Run returns an empty result, so any
// error a test sees comes from the surface or the parser and not from the command body.
std::unique_ptr<cobracmd::Command> runnable(std::string use) {
  auto cmd = std::make_unique<cobracmd::Command>();
  cmd->Use = std::move(use);
  cmd->Short = "Runs " + cmd->Use;
  cmd->Run = [](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result { return {}; };
  return cmd;
}

// The order is the one Commands() gives, and comparisons with this list are exact about order as
// well as content.
Strings childNames(cobracmd::Command& root) {
  Strings out;
  for (cobracmd::Command* c : root.Commands()) out.push_back(c->Name());
  return out;
}

// The rows cover three steps: global flags and their values are passed over, so "-f json" never
// yields "json"; help, schema and the completion words hand the target on to the word after them;
// a schema path is cut at its first dot and lowered, so "Task.list" gives "task".
TEST(InvocationSystemTargetTest, TargetRootWord) {
  struct Case {
    Strings args;
    std::string target;
  } cases[] = {
      {{}, ""},
      {{"version"}, "version"},
      {{"ulvo", "list"}, "ulvo"},
      {{"help", "doctor"}, "doctor"},
      {{"help"}, ""},
      {{"--debug", "help", "-f", "json", "ulvo-qmv"}, "ulvo-qmv"},
      {{"__complete", "ulvo-qmv", ""}, "ulvo-qmv"},
      {{"__completeNoDesc", "task", "x"}, "task"},
      {{"schema", "doctor"}, "doctor"},
      {{"schema"}, ""},
      {{"schema", "ulvo-qmv.publishflow"}, "ulvo-qmv"},
      {{"schema", "--related", "ulvo-qmv.x"}, "ulvo-qmv"},
      {{"schema", "--related=ulvo-qmv.x", "task"}, "ulvo-qmv"},
      // The first of a positional path and a --related value decides.
      {{"schema", "task", "--related", "ulvo-qmv.x"}, "task"},
      {{"schema", "--detail", "full", "--limit", "5", "--search", "x", "-v", "workflow.run"}, "workflow"},
      {{"--format", "json", "schema", "-f", "table", "Task.list"}, "task"},
      // Dash look-alikes in a schema path are typed hyphens.
      {{"schema", "ulvo\u2013qmv.publishflow"}, "ulvo-qmv"},
      {{"schema", "ulvo\uff0dqmv"}, "ulvo-qmv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(invocationSystemTarget(c.args), c.target);
  }
  // A command line that is not a schema call has no schema target, even when its first word is a
  // known root.
  EXPECT_EQ(schemaStaticTargetRoot({"doctor"}), "");
}

// A value that is no boolean is passed over and does not reset the answer: "--version
// --version=maybe" stays on, while "--version=maybe" alone stays off. Blanks around the word are
// ignored, "--" ends the flags, and the single-dash spelling does not count.
TEST(HasEnabledRootVersionFlagTest, LastOccurrenceWins) {
  struct Case {
    Strings args;
    bool on;
  } cases[] = {
      {{}, false},
      {{"--version"}, true},
      {{" --version "}, true},
      {{"--version=false"}, false},
      {{"--version=T"}, true},
      {{"--version", "--version=0"}, false},
      {{"--version=False", "--version"}, true},
      {{"--version", "--version=maybe"}, true},
      {{"--version=maybe"}, false},
      {{"--", "--version"}, false},
      {{"-version"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(hasEnabledRootVersionFlag(c.args), c.on);
  }
}

// The version flag counts only when no root is named: "--version" is system-only and "--version
// ulvo" is not. Help and schema take the answer of their target, so "schema doctor" is system-only
// while a bare "schema" is not.
TEST(CommandSurfaceSystemOnlyTest, SystemRootsAndVersionFlag) {
  struct Case {
    std::optional<Strings> args;
    bool systemOnly;
  } cases[] = {
      {std::nullopt, false},
      {Strings{}, false},
      {Strings{"version"}, true},
      {Strings{"doctor"}, true},
      {Strings{"health"}, true},
      {Strings{"memory", "list"}, true},
      {Strings{"desktop"}, true},
      {Strings{"help", "doctor"}, true},
      {Strings{"schema", "doctor"}, true},
      {Strings{"--version"}, true},
      {Strings{"--version=false"}, false},
      {Strings{"--version", "ulvo"}, false},
      {Strings{"ulvo"}, false},
      {Strings{"schema"}, false},
      {Strings{"completion", "bash"}, false},
      {Strings{"task"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(commandSurfaceSystemOnly(c.args), c.systemOnly);
  }
}

// A system root leaves the policy "unresolved" although the flags still receive "default_jexa".
// Matching the root is case-sensitive here: "ULVO-QMV" resolves to the default profile and not to
// "qmv".
TEST(ResolveInvocationCommandSurfaceTest, ProfileFromTheTargetRoot) {
  struct Case {
    std::optional<Strings> args;
    std::string profile, policy, requested;
    bool systemOnly;
  } cases[] = {
      {Strings{"version"}, "default_jexa", "unresolved", "", true},
      {Strings{"ulvo-qmv", "x"}, "qmv", "qmv", "ulvo-qmv", false},
      {Strings{"help", "ulvo-qmv"}, "qmv", "qmv", "ulvo-qmv", false},
      {Strings{"__complete", "ulvo-qmv", ""}, "qmv", "qmv", "ulvo-qmv", false},
      {Strings{"schema", "ulvo-qmv.publishflow"}, "qmv", "qmv", "ulvo-qmv", false},
      {Strings{"ulvo"}, "default_jexa", "default_jexa", "ulvo", false},
      {Strings{"ULVO-QMV"}, "default_jexa", "default_jexa", "ULVO-QMV", false},
      {std::nullopt, "default_jexa", "default_jexa", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh flags for each row, because the resolver writes the chosen profile into them and a
    // leftover value could hide a row that set nothing.
    GlobalFlags g;
    auto s = resolveInvocationCommandSurface(&g, c.args);
    EXPECT_EQ(g.businessProfile, c.profile);
    EXPECT_EQ(s->policy.Profile(), c.policy);
    EXPECT_EQ(s->requestedRoot, c.requested);
    EXPECT_EQ(s->systemOnly, c.systemOnly);
    EXPECT_FALSE(s->err);
  }
  // Discovery is not permitted for a denied requested root.
  auto qmv = resolveInvocationCommandSurface(nullptr, Strings{"ulvo-qmv"});
  // The surface above was resolved with null flags, which is accepted: the policy is still worked
  // out, there is just nowhere to store the profile.
  EXPECT_TRUE(qmv->permitsRequestedRootDiscovery(Strings{"ulvo-qmv"}));
  EXPECT_FALSE(qmv->permitsRequestedRootDiscovery(Strings{"task"}));
  EXPECT_TRUE(qmv->permitsRequestedRootDiscovery(std::nullopt));
  // A system-only surface refuses discovery even when no arguments are given, where the qmv
  // surface above permits it.
  EXPECT_FALSE(resolveInvocationCommandSurface(nullptr, Strings{"doctor"})->permitsRequestedRootDiscovery(std::nullopt));
}

// The reason depends on both the active profile and the root asked for. The qmv row with its own
// "ulvo-qmv" root asks for a denial the profile would not produce, and so reaches the general
// "business_root_not_allowed" wording. An unresolved profile gives the same Discovery error for
// any root in the table, with exit code 51 instead of 32.
TEST(DeniedErrorTest, ReasonsByDirection) {
  struct Case {
    std::string profile, root;
    errors::Category category;
    std::string reason, subreason, hint;
    int exitCode;
  } cases[] = {
      {"qmv", "task", errors::Category::Validation, "account_domain_mismatch",
       "jexa_command_not_available_for_qmv_account", "Use the sellbox ulvo-qmv namespace for this account.", 32},
      {"jexa", "ulvo-qmv", errors::Category::Validation, "account_domain_mismatch",
       "qmv_command_requires_qmv_account", "Connect a QMV account before using the sellbox ulvo-qmv namespace.", 32},
      {"default_jexa", "ulvo-qmv", errors::Category::Validation, "account_domain_mismatch",
       "qmv_command_requires_qmv_account", "Connect a QMV account before using the sellbox ulvo-qmv namespace.", 32},
      {"qmv", "ulvo-qmv", errors::Category::Validation, "account_domain_mismatch", "business_root_not_allowed",
       "Use a command namespace available to the active account.", 32},
      {"unresolved", "task", errors::Category::Discovery, "account_profile_unavailable", "profile_unavailable", "", 51},
      {"unresolved", "doctor", errors::Category::Discovery, "account_profile_unavailable", "profile_unavailable", "",
       51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.root);
    errors::Error err = surfaceFor(c.profile).deniedError(c.root);
    const errors::Structured* s = err.Self();
    // Stops this test before the pointer is used if the denial carries no structured part.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, c.category);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_EQ(s->Hint, c.hint);
    EXPECT_EQ(errors::ExitCode(err), c.exitCode);
  }
  // With err set, the same value must come back, although the qmv policy has a denial of its own
  // for "task".
  InvocationCommandSurface broken = surfaceFor("qmv");
  broken.err = errors::New("command surface profile is unknown");
  EXPECT_TRUE(broken.deniedError("task").SameValue(broken.err));
}

// Null entries are dropped without a failure. "weird" stays under default_jexa although it is no
// known root, so that profile excludes by name, while qmv keeps its own root alone and unresolved
// keeps nothing.
TEST(AddDynamicCommandsTest, KeepsOnlyAllowedRoots) {
  struct Case {
    std::string profile;
    Strings kept;
  } cases[] = {
      {"default_jexa", {"ulvo", "weird"}},
      {"qmv", {"ulvo-qmv"}},
      {"unresolved", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    cobracmd::Command root;
    root.Use = "sellbox";
    std::vector<std::unique_ptr<cobracmd::Command>> dynamic;
    dynamic.push_back(runnable("ulvo"));
    dynamic.push_back(runnable("weird"));
    dynamic.push_back(nullptr);
    dynamic.push_back(runnable("ulvo-qmv"));
    surfaceFor(c.profile).addDynamicCommands(root, std::move(dynamic));
    EXPECT_EQ(childNames(root), c.kept);
  }
}

// sellbox with "version", and "task" already attached, then the placeholders
// and the help guard of a surface.
struct GuardRig {
  std::unique_ptr<cobracmd::Command> root = std::make_unique<cobracmd::Command>();
  // The root writes into these two members through raw pointers, so a rig has to stay where it was
  // built while it is in use.
  std::ostringstream out, err;

  // The order matters: "task" must be attached before addDeniedPlaceholders runs, or that call
  // would find the name free and add a placeholder for it under qmv.
  explicit GuardRig(const InvocationCommandSurface& surface) {
    root->Use = "sellbox";
    root->AddCommand(runnable("version"));
    root->AddCommand(runnable("task"));
    surface.addDeniedPlaceholders(*root);
    surface.installHelpGuard(*root);
    root->SetOut({&out, -1});
    root->SetErr({&err, -1});
  }
  // Clears both buffers first, so each check sees the text of the latest run only. The returned
  // error tests false on success.
  errors::Error run(const Strings& args) {
    out.str("");
    err.str("");
    root->SetArgs(args);
    return root->ExecuteC().error;
  }
  // Null means the root has no such child, which the tests use to show that no placeholder was
  // added.
  cobracmd::Command* child(std::string_view name) {
    for (cobracmd::Command* c : root->Commands()) {
      if (c->Name() == name) return c;
    }
    return nullptr;
  }
};

// An error without a structured part becomes readable text, so a failed comparison prints what
// came back instead of crashing on a null pointer.
std::string reasonOf(const errors::Error& err) { return err.Find() ? err.Find()->Reason : "<plain: " + err.Text() + ">"; }

TEST(DeniedPlaceholdersTest, PlaceholdersOnlyForMissingDeniedRoots) {
  GuardRig qmv(surfaceFor("qmv"));
  Strings denied;
  for (cobracmd::Command* c : qmv.root->Commands()) {
    if (c->Annotations.count(std::string(kCommandSurfaceDenied))) {
      EXPECT_TRUE(c->Hidden);
      denied.push_back(c->Name());
    }
  }
  // task existed already and stays the real command.
  EXPECT_THAT(denied, ElementsAre("batch", "collect", "optimizeflow", "publishflow", "ulvo", "workflow"));
  // The denial lives in the placeholder, so a real command already attached still runs under a
  // profile that denies its root.
  EXPECT_FALSE(qmv.run({"task"}));

  // The unresolved policy allows no business root, yet a system-only surface must add no
  // placeholders at all.
  InvocationCommandSurface systemOnly = surfaceFor("unresolved");
  systemOnly.systemOnly = true;
  GuardRig none(systemOnly);
  EXPECT_EQ(none.child("ulvo"), nullptr);
  EXPECT_EQ(none.child("ulvo-qmv"), nullptr);
}

// The arguments include "--help" and an unknown "-z": the denial has to come before either help
// output or a flag error, and nothing may reach the output stream.
TEST(DeniedPlaceholdersTest, PlaceholderAndHelpFailWithTheDenial) {
  GuardRig rig(surfaceFor("default_jexa"));
  ASSERT_NE(rig.child("ulvo-qmv"), nullptr);
  for (const Strings& args : {Strings{"ulvo-qmv"}, Strings{"ulvo-qmv", "--help"}, Strings{"ulvo-qmv", "x", "-z"},
                              Strings{"help", "ulvo-qmv"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    errors::Error err = rig.run(args);
    EXPECT_EQ(reasonOf(err), "account_domain_mismatch");
    EXPECT_EQ(errors::ExitCode(err), 32);
    EXPECT_EQ(rig.out.str(), "");
  }
}

TEST(HelpGuardTest, OtherTopicsGetTheParsersHelp) {
  GuardRig rig(surfaceFor("default_jexa"));
  ASSERT_FALSE(rig.run({"help", "version"}));
  EXPECT_THAT(rig.out.str(), HasSubstr("Runs version"));

  ASSERT_FALSE(rig.run({"help"}));
  EXPECT_THAT(rig.out.str(), HasSubstr("task"));

  // An unknown topic is the parser's own answer, not the root's help.
  ASSERT_FALSE(rig.run({"help", "nosuch"}));
  // The run succeeds, and the message goes to the error stream, not to the output.
  EXPECT_THAT(rig.err.str(), HasSubstr("Unknown help topic"));
}

// Both commands are attached after the guard was installed, so it has to read annotations when
// help is asked for. An incomplete mark gives its own reason, "qmv_tool_not_allowed", while " TRUE
// " is no mark and gets ordinary help.
TEST(HelpGuardTest, MarksAreExactText) {
  GuardRig rig(surfaceFor("default_jexa"));
  auto incomplete = runnable("stub");
  incomplete->Annotations[std::string(kUlvoQMVStaticIncomplete)] = "true";
  rig.root->AddCommand(std::move(incomplete));
  auto loose = runnable("loose");
  loose->Annotations[std::string(kCommandSurfaceDenied)] = " TRUE ";
  rig.root->AddCommand(std::move(loose));

  EXPECT_EQ(reasonOf(rig.run({"help", "stub"})), "qmv_tool_not_allowed");
  EXPECT_FALSE(rig.run({"help", "loose"}));
  EXPECT_THAT(rig.out.str(), HasSubstr("Runs loose"));
}

// Hidden is copied down to descendants but not up or sideways, so the parent and the sibling stay
// visible.
TEST(AgentDiscoveryTest, HidingCoversDescendants) {
  cobracmd::Command root;
  root.Use = "sellbox";
  cobracmd::Command& workflow = root.AddCommand(runnable("workflow"));
  cobracmd::Command& group = workflow.AddCommand(runnable("local-store-analytics"));
  cobracmd::Command& leaf = group.AddCommand(runnable("run"));
  cobracmd::Command& sibling = workflow.AddCommand(runnable("market"));

  EXPECT_EQ(hideFromAgentDiscovery(nullptr), nullptr);
  EXPECT_EQ(hideFromAgentDiscovery(&group), &group);
  EXPECT_TRUE(group.Hidden);
  EXPECT_TRUE(leaf.Hidden);
  EXPECT_FALSE(workflow.Hidden);
  EXPECT_FALSE(sibling.Hidden);
  EXPECT_EQ(group.Annotations[std::string(kAgentDiscoveryHidden)], "true");
  // The leaf carries no annotation, so the positive answer for it below has to come from looking
  // at its ancestors.
  EXPECT_EQ(leaf.Annotations.count(std::string(kAgentDiscoveryHidden)), 0u);

  EXPECT_TRUE(isHiddenFromAgentDiscovery(&group));
  EXPECT_TRUE(isHiddenFromAgentDiscovery(&leaf));
  EXPECT_FALSE(isHiddenFromAgentDiscovery(&workflow));
  EXPECT_FALSE(isHiddenFromAgentDiscovery(&sibling));
  EXPECT_FALSE(isHiddenFromAgentDiscovery(nullptr));

  // This mark is read with blanks trimmed and case ignored, unlike the help guard's marks, but a
  // word such as "yes" still does not count.
  sibling.Annotations[std::string(kAgentDiscoveryHidden)] = "  TRUE ";
  EXPECT_TRUE(isHiddenFromAgentDiscovery(&sibling));
  sibling.Annotations[std::string(kAgentDiscoveryHidden)] = "yes";
  EXPECT_FALSE(isHiddenFromAgentDiscovery(&sibling));
}

}  // namespace
}  // namespace sellbox::app
