#include "compat/command_path.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cobracmd/command.hpp"

namespace sellbox::compat {
namespace {

using cobracmd::Command;

Command& addChild(Command& parent, std::string use, std::vector<std::string> aliases = {}, bool hidden = false) {
  auto child = std::make_unique<Command>();
  child->Use = std::move(use);
  child->Aliases = std::move(aliases);
  child->Hidden = hidden;
  return parent.AddCommand(std::move(child));
}

// sellbox
//   contact (alias ct)        --limit int
//     user
//       search
//   user-profile
//   secret (hidden)
//   schema [path]             (leaf)
// persistent: --format/-f string, --debug/-v bool
class CommandPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use = "sellbox";
    root.PersistentFlags().StringVar(&format, "format", "f", "auto", "output format");
    root.PersistentFlags().BoolVar(&debug, "debug", "v", false, "debug");
    contact = &addChild(root, "contact", {"ct"});
    contact->Flags().IntVar(&limit, "limit", "", 10, "limit");
    user = &addChild(*contact, "user");
    search = &addChild(*user, "search");
    addChild(root, "user-profile");
    addChild(root, "secret", {}, true);
    schema = &addChild(root, "schema [path]");
  }

  Command root;
  Command* contact = nullptr;
  Command* user = nullptr;
  Command* search = nullptr;
  Command* schema = nullptr;
  std::string format;
  bool debug = false;
  int limit = 0;
};

TEST(NormalizeCommandPathTokenTest, KebabCaseDashesAndFallbacks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Contact_User ", "contact-user"},
      {"HTTPServer", "http-server"},
      {"userID", "user-id"},
      {"v2Api", "v2-api"},
      {"ABC", "abc"},
      {"a__b", "a-b"},
      {"-lead-", "lead"},
      {"a\xE2\x80\x94" "b", "a-b"},  // em dash
      {"\xEF\xBC\x8Dx", "x"},        // full-width hyphen-minus
      {"---", "---"},                // kebab form empty: the lower-case text
      {"   ", ""},
      {"\xE5\x95\x86\xE5\x93\x81", "\xE5\x95\x86\xE5\x93\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCommandPathToken(c.in), c.want) << c.in;
}

TEST(NormalizeDashRunesTest, EveryLookAlikeBecomesHyphen) {
  const std::string all =
      "\xE2\x80\x90\xE2\x80\x91\xE2\x80\x92\xE2\x80\x93\xE2\x80\x94\xE2\x80\x95\xE2\x88\x92\xEF\xB9\x98\xEF\xB9\xA3"
      "\xEF\xBC\x8D";
  EXPECT_EQ(normalizeDashRunes(all), "----------");
  // Other characters of the same lead bytes stay.
  EXPECT_EQ(normalizeDashRunes("a\xE2\x80\x99z"), "a\xE2\x80\x99z");
}

TEST_F(CommandPathTest, MatchingSubcommandByNameAliasCaseAndNormalisedForm) {
  struct Case {
    std::string token;
    std::string want;  // empty: not found
  } cases[] = {
      {"contact", "contact"}, {"CONTACT", "contact"},         {"ct", "contact"},
      {"UserProfile", "user-profile"}, {"user_profile", "user-profile"}, {"secret", "secret"},
      {"nope", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    SubcommandMatch m = matchingSubcommand(&root, c.token);
    EXPECT_EQ(m.found, !c.want.empty()) << c.token;
    EXPECT_EQ(m.name, c.want) << c.token;
    if (m.found) {
      EXPECT_EQ(m.child->Name(), c.want);
    }
  }
  EXPECT_FALSE(matchingSubcommand(nullptr, "contact").found);
}

TEST_F(CommandPathTest, FlagConsumesValueForNonBoolFlagsInForce) {
  struct Case {
    Command* cmd;
    std::string token;
    bool want;
  } cases[] = {
      {search, "--format", true},  // inherited persistent
      {search, "-f", true},
      {search, "--debug", false},  // bool
      {search, "-v", false},
      {search, "--format=json", false},
      {search, "--nope", false},
      {contact, "--limit", true},  // local
      {search, "--limit", false},  // local flags do not inherit
      {search, "-fv", false},
      {search, "--", false},
      {search, "-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flagConsumesValue(c.cmd, c.token), c.want) << c.token;
  EXPECT_FALSE(flagConsumesValue(nullptr, "--format"));
}

TEST_F(CommandPathTest, FindCommandByNameIgnoresAliases) {
  EXPECT_EQ(findCommandByName(&root, "contact"), contact);
  EXPECT_EQ(findCommandByName(&root, "ct"), nullptr);
  EXPECT_EQ(findCommandByName(&root, "Contact"), nullptr);
  EXPECT_EQ(findCommandByName(nullptr, "contact"), nullptr);
}

TEST_F(CommandPathTest, NormalizeCommandPathArgs) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in, want;
  } cases[] = {
      {{"Contact", "User", "search"}, {"contact", "user", "search"}},
      {{"ct", "user"}, {"contact", "user"}},
      {{"contact.user.search", "--limit", "5"}, {"contact", "user", "search", "--limit", "5"}},
      {{"Contact.User"}, {"contact", "user"}},
      // A flag's value is never taken for a command word; a bool flag takes none.
      {{"--format", "Contact", "CONTACT"}, {"--format", "Contact", "contact"}},
      {{"-v", "CONTACT"}, {"-v", "contact"}},
      {{"contact", "--", "User"}, {"contact", "--", "User"}},
      // The rest of a dotted path becomes the argument of a leaf.
      {{"schema.contact.user.search"}, {"schema", "contact.user.search"}},
      // An unknown segment stays a word of its own, for the parser to name.
      {{"contact.nope.search"}, {"contact", "nope", "search"}},
      // After the first word that names no subcommand nothing is rewritten.
      {{"contact", "foo", "User"}, {"contact", "foo", "User"}},
      {{"schema", "Contact"}, {"schema", "Contact"}},
      {{"unknown.path"}, {"unknown.path"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCommandPathArgs(root, c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace sellbox::compat
