// Tests of the root command's start-up: pre-parsed bootstrap flags, finding the root word, which invocations load
// the dynamic catalog, inherited flags and the configuration directory. RootConstructionTest builds real roots
// against a private configuration directory and pins that commands which read no contract build none.
#include "app/root.hpp"
#include "app/frame/contracts/static_contracts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/commands/version.hpp"
#include "app/frame/root_test_support.hpp"
#include "app/test_support.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pipeline/engine.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

using strutil::ScopedEnv;

// Tokens are trimmed and the first of two wins, so "a" then "b" gives "a". Backends match
// case-sensitively, so "Kestrel-Gateway" gives nothing. A timeout that is zero, negative or not a
// plain integer falls back to 60, as "3s" does.
TEST(PreparseBootstrapFlagsTest, TokenBackendAndTimeout) {
  struct Case {
    Strings args;
    std::string token, backend;
    int timeout;
  } cases[] = {
      {{}, "", "", 60},
      {{"--timeout", "30"}, "", "", 30},
      {{"--timeout=30"}, "", "", 30},
      {{"--timeout", "0"}, "", "", 60},
      {{"--timeout", "-5"}, "", "", 60},
      {{"--timeout=-5"}, "", "", 60},
      {{"--timeout", "soon"}, "", "", 60},
      {{"--timeout", "3s"}, "", "", 60},
      {{"--backend", "kestrel-gateway"}, "", "kestrel-gateway", 60},
      {{"--backend=remote-registry"}, "", "remote-registry", 60},
      {{"--backend", "Kestrel-Gateway"}, "", "", 60},
      {{"--backend", "other"}, "", "", 60},
      // "--" ends the scan: nothing after it is pre-parsed.
      {{"ulvo", "--", "--backend", "kestrel-gateway", "--timeout", "5"}, "", "", 60},
      {{"--token"}, "", "", 60},
      {{"--token", "--debug"}, "--debug", "", 60},
      {{"--token", "  abc  "}, "abc", "", 60},
      {{"--token", "a", "--token", "b"}, "a", "", 60},
      {{"--token", "--", "x"}, "", "", 60},
      {{"--token", "", "x"}, "", "", 60},
      {{" --token=t1 ", "--backend", " kestrel-gateway ", "--timeout", " 45 "}, "t1", "kestrel-gateway", 45},
      // Only the long spellings count.
      {{"-t", "x"}, "", "", 60},
  };
  for (const auto& c : cases) {
    // All rows share the same expectation lines, so the trace names the arguments of the row that
    // failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    GlobalFlags g = preparseBootstrapFlags(c.args);
    EXPECT_EQ(g.Token, c.token);
    EXPECT_EQ(g.Backend, c.backend);
    EXPECT_EQ(g.Timeout, c.timeout);
  }
}

TEST(FindFlagValueTest, EmptyInputsGiveNothing) {
  EXPECT_EQ(findFlagValue({}, "--token"), "");
  EXPECT_EQ(findFlagValue({"--token", "x"}, ""), "");
  // A name made of blanks counts as empty and matches no argument.
  EXPECT_EQ(findFlagValue({"--token", "x"}, "   "), "");
  // A flag whose name merely starts with the asked one is not it.
  EXPECT_EQ(findFlagValue({"--token-file", "x"}, "--token"), "");
  // The "=" form with nothing after it is an empty value; the search must not go on to take "x"
  // from the next argument.
  EXPECT_EQ(findFlagValue({"--token=", "x"}, "--token"), "");
}

// Finding the root word depends on knowing which flags take a value: in "-f json ulvo" the word
// "json" belongs to -f, so "ulvo" is the root. Arguments are trimmed, blank ones are skipped, and
// "--" ends the search with no root.
TEST(InvocationRootArgTest, FindsTheRootWord) {
  struct Case {
    Strings args;
    std::string root;
  } cases[] = {
      {{}, ""},
      {{"ulvo"}, "ulvo"},
      {{"-f", "json", "ulvo"}, "ulvo"},
      {{"--format=json", "ulvo"}, "ulvo"},
      // An unknown flag is skipped alone, so its value becomes the root word.
      {{"--mystery", "value", "ulvo"}, "value"},
      {{"", "   ", "--debug", "task"}, "task"},
      {{" -o ", "out.json", " doctor "}, "doctor"},
      {{"--token", "x", "--timeout", "5", "--jq", ".a", "schema"}, "schema"},
      {{"--", "ulvo"}, ""},
      {{"--token", "x"}, ""},
      {{"-v"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(invocationRootArg(c.args), c.root);
  }
}

TEST(InvocationFlagConsumesValueTest, KnownSpellingsAndExtraSet) {
  for (const char* f : {"--backend", "--compact-output", "--fields", "--format", "--jq", "--output",
                        "--poll-interval", "--timeout", "--token", "--wait-timeout", "-f", "-o", "  --jq  "}) {
    EXPECT_TRUE(invocationFlagConsumesValue(f)) << f;
  }
  // "--format=json" already carries its value, so the argument after it must stay available as the
  // root word. "-F" shows that case matters.
  for (const char* f : {"--debug", "-v", "--format=json", "--detail", "--async", "-F"}) {
    EXPECT_FALSE(invocationFlagConsumesValue(f)) << f;
  }
  // The same "--detail" was refused just above; only the extra set passed by pointer makes it take
  // a value.
  const Strings extra = {"--detail"};
  EXPECT_TRUE(invocationFlagConsumesValue("--detail", &extra));
}

// The answer is false only when the root word is in kStaticRoots. "completion" and "desktop" are
// attached by the root too but are not in that list, so they give true, and "Version" does as well
// because the comparison is case-sensitive. With "--debug schema ulvo", --debug takes no value, so
// the root is "schema" and the answer is false.
TEST(ShouldLoadDynamicCommandsTest, StaticRootsSkipTheCatalog) {
  struct Case {
    std::optional<Strings> args;
    bool load;
  } cases[] = {
      {std::nullopt, true},
      {Strings{}, true},
      {Strings{"-f", "json"}, true},
      {Strings{"version"}, false},
      {Strings{"--debug", "schema", "ulvo"}, false},
      {Strings{"doctor"}, false},
      {Strings{"workflow", "run"}, false},
      {Strings{"publishflow"}, false},
      {Strings{"completion", "zsh"}, true},
      {Strings{"desktop"}, true},
      {Strings{"ulvo", "list"}, true},
      {Strings{"Version"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(shouldLoadDynamicCommands(c.args), c.load);
  }
}

TEST(RegisterDynamicInheritedFlagsTest, BindsTheSixFlags) {
  cobracmd::FlagSet fs;
  GlobalFlags g;
  // These fields are filled before registration so the checks below can tell which values
  // registration keeps and which it overwrites.
  g.Token = "pre-token";
  g.Backend = "kestrel-gateway";
  g.PollInterval = std::chrono::seconds(5);
  g.WaitTimeout = std::chrono::minutes(1);
  registerDynamicInheritedFlags(fs, g);

  Strings names, types;
  for (const cobracmd::Flag* f : fs.All()) {
    names.push_back(f->Name);
    types.push_back(f->value->Type());
    EXPECT_EQ(f->Shorthand, "") << f->Name;
    EXPECT_EQ(f->Hidden, f->Name == "token") << f->Name;
  }
  // ElementsAre checks order as well as content, so adding, dropping or moving an inherited flag
  // fails here.
  EXPECT_THAT(names, ElementsAre("token", "backend", "async", "wait", "poll-interval", "wait-timeout"));
  EXPECT_THAT(types, ElementsAre("string", "string", "bool", "bool", "duration", "duration"));
  // Strings keep the field's value as default; durations are reset to zero.
  EXPECT_EQ(fs.Lookup("token")->DefValue, "pre-token");
  EXPECT_EQ(fs.Lookup("backend")->DefValue, "kestrel-gateway");
  // Registration itself wrote these fields: the 5 seconds and 1 minute set above are gone before
  // any flag is parsed.
  EXPECT_EQ(g.PollInterval.count(), 0);
  EXPECT_EQ(g.WaitTimeout.count(), 0);

  // Setting a flag by name must write through to the bound field of g, which the expectations
  // below read directly.
  ASSERT_TRUE(fs.Set("token", "t2"));
  ASSERT_TRUE(fs.Set("backend", "remote-registry"));
  ASSERT_TRUE(fs.Set("async", "true"));
  ASSERT_TRUE(fs.Set("wait", "true"));
  ASSERT_TRUE(fs.Set("poll-interval", "2s"));
  ASSERT_TRUE(fs.Set("wait-timeout", "30m"));
  EXPECT_EQ(g.Token, "t2");
  EXPECT_EQ(g.Backend, "remote-registry");
  EXPECT_TRUE(g.Async);
  EXPECT_TRUE(g.Wait);
  EXPECT_EQ(g.PollInterval, std::chrono::seconds(2));
  EXPECT_EQ(g.WaitTimeout, std::chrono::minutes(30));
}

TEST(ConfigDirectoryTest, EnvironmentThenHome) {
  {
    ScopedEnv dir("SELLBOX_CONFIG_DIR", " /odd/dir/ ");
    EXPECT_EQ(configDirectory(), "/odd/dir/");  // surrounding white space dropped
  }
  // HOME is pinned before the fallback cases, so the expected folder does not depend on the
  // account running the test.
  ScopedEnv home("HOME", "/home/tester");
  for (const char* blank : {"", "  \t"}) {  // a blank value counts as unset
    ScopedEnv dir("SELLBOX_CONFIG_DIR", blank);
    EXPECT_EQ(configDirectory(), "/home/tester/.sellbox");
  }
  ScopedEnv dir("SELLBOX_CONFIG_DIR", nullptr);
  EXPECT_EQ(configDirectory(), "/home/tester/.sellbox");
}

// Builds real roots against a private configuration directory.
class RootConstructionTest : public apptest::ConfigDirTest {
 protected:

  // newRootCommandWithBootstrapFlags ignores its engine argument, so the bundle keeps no pointer
  // to engine_. That matters when a test builds twice: the second call replaces engine_ while the
  // first bundle is still alive.
  std::unique_ptr<RootBundle> build(const std::optional<Strings>& args, const GlobalFlags* preparsed = nullptr) {
    engine_ = newPipelineEngine();
    return newRootCommandWithBootstrapFlags(engine_.get(), preparsed, args);
  }

  // Builds the root for `args` and runs them; what went to standard output,
  // the run expected to succeed.
  std::string runOK(const Strings& args) {
    // The same arguments are used twice: here they decide which groups are attached and whether
    // the catalog loads, then the run parses them. The bundle must outlive the run, because the
    // root's callbacks hold a raw pointer to it.
    auto bundle = build(args);
    frametest::CapturedRun result = frametest::runCaptured(*bundle->root, args, true);
    EXPECT_FALSE(result.error) << result.error.Text();
    // A member of a local is not moved implicitly on return, so without std::move the captured
    // text would be copied.
    return std::move(result.out);
  }

  // The pointer returned belongs to the command tree and is valid only while its bundle lives;
  // null means no child has that name.
  static cobracmd::Command* child(cobracmd::Command& parent, std::string_view name) {
    for (cobracmd::Command* c : parent.Commands()) {
      if (c->Name() == name) return c;
    }
    return nullptr;
  }
  // Besides collecting names, this checks that each denied placeholder is hidden and leaves its
  // flags unparsed, so every caller tests that rule too.
  static Strings deniedChildren(cobracmd::Command& root) {
    Strings out;
    for (cobracmd::Command* c : root.Commands()) {
      // find leaves the annotations as they are, where operator[] would add an empty entry to each
      // command looked at.
      auto it = c->Annotations.find(std::string(kCommandSurfaceDenied));
      if (it != c->Annotations.end() && it->second == "true") {
        EXPECT_TRUE(c->Hidden) << c->Name();
        EXPECT_TRUE(c->DisableFlagParsing) << c->Name();
        out.push_back(c->Name());
      }
    }
    // Sorting lets callers list the expected names alphabetically, whatever order the root
    // attached them in.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<pipeline::Engine> engine_;
};

TEST_F(RootConstructionTest, SystemOnlyInvocationHasNoBusinessRoots) {
  auto bundle = build(Strings{"version"});
  cobracmd::Command& root = *bundle->root;
  EXPECT_EQ(root.Name(), "sellbox");
  EXPECT_NE(child(root, "version"), nullptr);
  EXPECT_NE(child(root, "completion"), nullptr);
  EXPECT_EQ(child(root, "ulvo"), nullptr);
  EXPECT_EQ(child(root, "ulvo-qmv"), nullptr);
  // A system-only invocation leaves the business roots out altogether, without the placeholders
  // that the isolated profile gets.
  EXPECT_THAT(deniedChildren(root), ::testing::IsEmpty());
  EXPECT_EQ(bundle->flags->businessProfile, "default_jexa");
}

TEST_F(RootConstructionTest, IsolatedProfileDeniesTheDefaultSet) {
  auto bundle = build(Strings{"ulvo-qmv"});
  cobracmd::Command& root = *bundle->root;
  EXPECT_EQ(bundle->flags->businessProfile, "qmv");
  EXPECT_THAT(deniedChildren(root),
              ElementsAre("batch", "collect", "optimizeflow", "publishflow", "task", "ulvo", "workflow"));
  // The ulvo placeholder is no storefront group.
  cobracmd::Command* ulvo = child(root, "ulvo");
  // The assertion ends the test here, since the next line dereferences the pointer.
  ASSERT_NE(ulvo, nullptr);
  EXPECT_EQ(child(*ulvo, "storefront"), nullptr);
}

TEST_F(RootConstructionTest, DefaultProfileInjectsTheStorefrontAndPrintsHelp) {
  // An empty list names no root word, so shouldLoadDynamicCommands gives true, unlike the
  // "version" builds.
  auto bundle = build(Strings{});
  cobracmd::Command& root = *bundle->root;
  EXPECT_EQ(bundle->flags->businessProfile, "default_jexa");
  cobracmd::Command* ulvo = child(root, "ulvo");
  ASSERT_NE(ulvo, nullptr);
  cobracmd::Command* storefront = child(*ulvo, "storefront");
  ASSERT_NE(storefront, nullptr);
  // If the annotation is missing, operator[] yields an empty string and the comparison fails, so
  // no separate lookup is needed.
  EXPECT_EQ(ulvo->Annotations[std::string(kDynamicBootstrapFallback)], "true");
  EXPECT_EQ(storefront->Annotations[std::string(kDynamicBootstrapFallback)], "true");
  EXPECT_THAT(deniedChildren(root), ElementsAre("ulvo-qmv"));

  // With no arguments the root's own Run is reached with versionFlag false, so it prints help,
  // which includes the Long text.
  const frametest::CapturedRun result = frametest::runCaptured(root, {});
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_THAT(result.out, HasSubstr("For machine-readable discovery, run:\n  sellbox schema --format json"));
}

TEST_F(RootConstructionTest, PreparsedFlagsSeedTheRootFlags) {
  GlobalFlags pre;
  pre.Token = "tok";
  pre.Backend = "remote-registry";
  pre.Timeout = 30;
  auto bundle = build(Strings{"version"}, &pre);
  EXPECT_EQ(bundle->flags->Token, "tok");
  EXPECT_EQ(bundle->flags->Backend, "remote-registry");
  EXPECT_EQ(bundle->flags->Timeout, 30);
  // The default reads "30" because the preparsed value is stored before IntVar registers the flag
  // with g.Timeout as its default. Seeding after registration would leave 60 here.
  EXPECT_EQ(bundle->root->PersistentFlags().Lookup("timeout")->DefValue, "30");

  // Only a timeout above zero replaces the built-in one, so 0 leaves 60 standing; token and
  // backend are copied without such a test.
  pre.Timeout = 0;
  auto fallback = build(Strings{"version"}, &pre);
  EXPECT_EQ(fallback->flags->Timeout, 60);
}

// Contracts are for schema discovery and the envelope meta: the start of a
// command that reads none (the version, completion scripts) builds none.
TEST_F(RootConstructionTest, CommandsThatReadNoContractBuildNone) {
  for (const Strings& args : {Strings{"--version"}, Strings{"version"}, Strings{"completion", "bash"},
                              Strings{"__complete", "ver"}}) {
    SCOPED_TRACE(args.front());
    // The count is compared with its value just before the run, since contracts built earlier in
    // the same process may already have raised it.
    const std::size_t before = staticContractsBuilt();
    // Requiring output keeps a command that did nothing from passing as one that built no
    // contract.
    EXPECT_FALSE(runOK(args).empty());
    EXPECT_EQ(staticContractsBuilt(), before);
  }
  // The count does move when a contract is read.
  auto bundle = build(Strings{"version"});
  // Taken after the root is built, so the expected rise of exactly one comes from the lookup below
  // and not from construction.
  const std::size_t before = staticContractsBuilt();
  cobracmd::Command* version = child(*bundle->root, "version");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(staticCommandContractFor(version).found);
  EXPECT_EQ(staticContractsBuilt(), before + 1);
}

TEST_F(RootConstructionTest, VersionFlagPrintsTheVersionCommandOutput) {
  // The version values outlive this test's root, so the last line puts the defaults back for later
  // tests. The checks between are EXPECTs, which carry on after a failure and so still reach that
  // reset.
  SetVersionInfo("v9.9.9", "c0ffee1", "2026-09-17T07:32:52Z");
  const std::string viaFlag = runOK({"--version"});
  EXPECT_EQ(viaFlag, "sellbox v9.9.9 (commit: c0ffee1, built: 2026-09-17T07:32:52Z)\n");
  // The flag is answered by the root's Run and the word by its own command, yet both must print
  // identical text.
  EXPECT_EQ(runOK({"version"}), viaFlag);
  SetVersionInfo("dev", "none", "unknown");
}

}  // namespace
}  // namespace sellbox::app
