/*
 * Runs a small command tree end to end to check hidden aliases and ignored flags. The fixture
 * binds the real flags to its own members, so a test can parse a command line and then read what
 * reached the canonical storage. Tests call install() to add the aliases, except where the
 * construction itself is under test. It may run only once per tree, because a second call would
 * find the aliases registered and panic; a loop over cases therefore calls rebuild() first.
 */
#include "compat/flag_aliases.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/panic.hpp"

namespace sellbox::compat {
namespace {

using cobracmd::Command;

// sellbox
//   fetch   --account-ids string, --unread bool, --domain string (real)
//           aliases seller-zel-ids -> account-ids, has-unread -> unread;
//           no-op flags domain (already real), channel
class FlagAliasesTree : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(); }

  // Replaces the whole tree and clears the recorded results, so neither flag marks nor a wrapped
  // validator carry over from an earlier case.
  void rebuild() {
    owner = std::make_unique<Command>();
    accountIDs.clear();
    unread = false;
    ran = false;
    Command& root = *owner;
    root.Use = "sellbox";
    auto child = std::make_unique<Command>();
    child->Use = "fetch";
    child->Run = [this](Command& c, const cobracmd::Args&) -> cobracmd::Result {
      ran = true;
      // Looks up a flag that only install() adds, so a test that lets the command run must install
      // first.
      seenChannel = c.Flags().Lookup("channel")->value->String();
      return {};
    };
    child->Flags().StringVar(&accountIDs, "account-ids", "", "", "Account ids");
    child->Flags().BoolVar(&unread, "unread", "", false, "Only unread");
    child->Flags().StringVar(&domain, "domain", "", "main", "Domain");
    // The tree owns the command; this pointer goes stale at the next rebuild().
    fetch = &root.AddCommand(std::move(child));
  }

  // The padded names check trimming. "domain" already exists and the blank name is empty, so of
  // the three ignored flags only "channel" is really added.
  void install() {
    addLosslessFlagAliases(fetch, {{" seller-zel-ids ", "account-ids"}, {"has-unread", "unread"}});
    addHiddenNoopStringFlags(fetch, {"domain", " channel ", "  "});
  }

  // An empty error converts to false, so ASSERT_FALSE on the result means that the command
  // succeeded.
  errors::Error run(std::vector<std::string> args) {
    owner->SetArgs(std::move(args));
    return owner->ExecuteC().error;
  }

  std::unique_ptr<Command> owner;
  Command* fetch = nullptr;
  std::string accountIDs;
  bool unread = false;
  std::string domain;
  bool ran = false;
  std::string seenChannel;
};

TEST_F(FlagAliasesTree, AliasWritesTheCanonicalValue) {
  install();
  // --has-unread stands without a value and must not swallow --channel; the alias takes this
  // behaviour from the bool flag it points to.
  ASSERT_FALSE(run({"fetch", "--seller-zel-ids", "1,2", "--has-unread", "--channel", "x"}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(accountIDs, "1,2");
  EXPECT_TRUE(unread);
  EXPECT_EQ(seenChannel, "x");
  EXPECT_EQ(domain, "main");

  const cobracmd::Flag* alias = fetch->Flags().Lookup("seller-zel-ids");
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->Hidden);
  EXPECT_EQ(alias->Usage, "Compatibility alias of --account-ids");
  // The type comes through the shared value, so the alias reports that of its target.
  EXPECT_EQ(alias->value->Type(), "string");
  // The real --domain keeps its definition.
  EXPECT_EQ(fetch->Flags().Lookup("domain")->Usage, "Domain");
  EXPECT_FALSE(fetch->Flags().Lookup("domain")->Hidden);
}

TEST_F(FlagAliasesTree, OneParameterThroughTwoSpellingsIsRefused) {
  install();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The first two cases swap the typing order yet expect the same message, and the second passes
  // equal values, which is still a conflict. In the last one --has-unread=false counts as given
  // although it sets the default value.
  const Case cases[] = {
      {{"fetch", "--seller-zel-ids", "1", "--account-ids", "2"},
       "parameter --account-ids was provided by multiple flags: --account-ids, --seller-zel-ids"},
      {{"fetch", "--account-ids", "1", "--seller-zel-ids", "1"},
       "parameter --account-ids was provided by multiple flags: --account-ids, --seller-zel-ids"},
      // Both groups conflict: the canonical name first in order is named.
      {{"fetch", "--unread", "--has-unread", "--account-ids", "1", "--seller-zel-ids", "1"},
       "parameter --account-ids was provided by multiple flags: --account-ids, --seller-zel-ids"},
      {{"fetch", "--unread", "--has-unread=false"}, "parameter --unread was provided by multiple flags: --unread, --has-unread"},
  };
  for (const Case& c : cases) {
    rebuild();
    install();
    errors::Error err = run(c.args);
    ASSERT_TRUE(err) << c.message;
    // The checks below dereference this pointer, so a null has to end the test here.
    ASSERT_NE(err.Find(), nullptr);
    EXPECT_EQ(err.Find()->Message, c.message);
    EXPECT_EQ(err.Find()->Reason, "conflicting_parameter_aliases");
    EXPECT_EQ(err.Find()->Hint, "Pass exactly one flag form for each parameter.");
    EXPECT_EQ(err.Find()->Category, errors::Category::Validation);
    // The conflict is found while arguments are validated, before the command's own code starts.
    EXPECT_FALSE(ran);
  }
}

TEST_F(FlagAliasesTree, PreviousValidatorStillRuns) {
  // The rule must be in place before install(), which captures whatever validator it finds at that
  // moment.
  fetch->ArgsRule = cobracmd::NoArgs();
  install();
  errors::Error err = run({"fetch", "--seller-zel-ids", "1", "extra"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("unknown command"), std::string::npos) << err.Text();
  // The alias alone passes both checks, which shows that the refusal above came from "extra" and
  // not from the alias.
  EXPECT_FALSE(run({"fetch", "--seller-zel-ids", "1"}));
}

TEST_F(FlagAliasesTree, HelpListsNeitherAliasesNorNoops) {
  install();
  std::ostringstream out;
  fetch->SetOut({&out});
  fetch->Help();
  const std::string help = out.str();
  EXPECT_NE(help.find("--account-ids"), std::string::npos) << help;
  // The names are searched without dashes, so a mention anywhere in the help text would be caught.
  for (const char* hidden : {"seller-zel-ids", "has-unread", "channel"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden << "\n" << help;
  }
}

TEST_F(FlagAliasesTree, MalformedTablesAreProgrammingFaults) {
  const std::pair<FlagAliasTable, const char*> cases[] = {
      {{{"", "unread"}}, "lossless flag aliases require distinct non-empty names"},
      {{{"unread", " unread "}}, "lossless flag aliases require distinct non-empty names"},
      {{{"old", "missing"}}, "canonical flag --missing is not registered"},
      {{{"domain", "unread"}}, "compatibility alias --domain is already registered"},
  };
  // Each table has a single entry and fails before a flag is added, so the same command can serve
  // all the cases.
  for (const auto& [table, message] : cases) {
    try {
      addLosslessFlagAliases(fetch, table);
      ADD_FAILURE() << "no fault for " << message;
    } catch (const errors::Panic& p) {
      EXPECT_EQ(std::string(p.what()), message);
    }
  }
  addLosslessFlagAliases(nullptr, {{"a", "b"}});
  addLosslessFlagAliases(fetch, {});
  addHiddenNoopStringFlags(nullptr, {"x"});
  // Neither the faulty tables nor the empty one got as far as wrapping the validator.
  EXPECT_FALSE(fetch->ArgsRule);
}

}  // namespace
}  // namespace sellbox::compat
