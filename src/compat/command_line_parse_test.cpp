/*
 * Checks both parsers on small vectors against two root flags and one command record. The
 * parseCommandArgs tests look at words, positions and flag bindings, then at the inputs that make
 * a parse invalid. The parseSuffixCommandPaths tests compare the sets of word sequences left after
 * forking, and the branch limit on both sides of its edge.
 */
#include "compat/command_line_parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sellbox::compat {
namespace {

using SpArgs = std::vector<std::string>;

const std::vector<FlagSpec> kSpRootFlags = {{"format", "f", true}, {"debug", "v", false}};

CommandSpec spListSpec() {
  CommandSpec spec;
  spec.Path = {"ulvo", "product", "list"};
  // "debug" is declared here and among the root flags, so that a test can show its position
  // deciding which declaration it binds to.
  spec.Flags = {{"page-size", "", true}, {"all", "a", false}, {"debug", "", false}};
  return spec;
}

TEST(ParseCommandArgsTest, SeparatesWordsFlagsAndValues) {
  const ParsedCommandArgs p = parseCommandArgs({"--format", "json", "ulvo", "product", "list"}, kSpRootFlags, spListSpec());
  ASSERT_TRUE(p.valid);
  EXPECT_EQ(p.commandTokens, (SpArgs{"ulvo", "product", "list"}));
  // The words start at index 2 because "--format" and its value occupy 0 and 1.
  EXPECT_EQ(p.commandPositions, (std::vector<int>{2, 3, 4}));
  ASSERT_EQ(p.boundFlags.size(), 1u);
  EXPECT_EQ(p.boundFlags[0].name, "format");
  EXPECT_EQ(p.boundFlags[0].end, 1);
  EXPECT_FALSE(p.boundFlags[0].leaf);

  // A typographic dash is repaired for the lookup only; the bound flag keeps
  // what was typed. A flag known at both levels is a root flag before the
  // first command word and a leaf flag after it.
  const std::string enDashPageSize = "\xE2\x80\x93-page-size";
  // Indexes: 0 is the root's --debug, 1 "ulvo", 2 the page-size flag, 3 its value, 4 the empty
  // word, 5 the leaf's --debug.
  const ParsedCommandArgs q =
      parseCommandArgs({"--debug", "ulvo", enDashPageSize, "5", "", "--debug"}, kSpRootFlags, spListSpec());
  ASSERT_TRUE(q.valid);
  EXPECT_EQ(q.commandTokens, (SpArgs{"ulvo", ""}));  // an empty token is a command word
  ASSERT_EQ(q.boundFlags.size(), 3u);
  EXPECT_FALSE(q.boundFlags[0].leaf);
  EXPECT_EQ(q.boundFlags[1].token, enDashPageSize);
  EXPECT_EQ(q.boundFlags[1].name, "page-size");
  EXPECT_EQ(q.boundFlags[1].end, 3);
  EXPECT_TRUE(q.boundFlags[2].leaf);
}

TEST(ParseCommandArgsTest, BooleanFlagTakesOnlyAnExplicitBooleanWord) {
  // Mixed case and padding are included because the word is trimmed and lower-cased before it is
  // compared.
  for (const char* word : {"true", "YES", "0", "off", " On "}) {
    const ParsedCommandArgs p = parseCommandArgs({"ulvo", "--all", word}, kSpRootFlags, spListSpec());
    ASSERT_TRUE(p.valid);
    EXPECT_EQ(p.commandTokens, (SpArgs{"ulvo"})) << word;
  }
  // "product" is no boolean word, so it stays in the command path instead of becoming the value of
  // --all.
  const ParsedCommandArgs p = parseCommandArgs({"ulvo", "--all", "product"}, kSpRootFlags, spListSpec());
  EXPECT_EQ(p.commandTokens, (SpArgs{"ulvo", "product"}));
}

TEST(ParseCommandArgsTest, InvalidOnUnknownFlagMissingValueOrDelimiter) {
  for (const SpArgs& args : {SpArgs{"ulvo", "--nope"}, SpArgs{"ulvo", "--page-size"}, SpArgs{"ulvo", "--", "x"},
                             SpArgs{"--format"}}) {
    EXPECT_FALSE(parseCommandArgs(args, kSpRootFlags, spListSpec()).valid) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(skipBoundFlagValue({"--all", "true"}, 0, "all", "a", false, false), 1);
  // The inline value wins: the "true" that follows is left as a separate word.
  EXPECT_EQ(skipBoundFlagValue({"--all=true", "true"}, 0, "all", "a", false, true), 0);
  EXPECT_EQ(skipBoundFlagValue({"--page-size"}, 0, "page-size", "", true, false), 0);
}

// Sorted so that expectations do not depend on the order in which branches finish.
std::vector<SpArgs> sequencesOf(const std::vector<ParsedCommandArgs>& parses) {
  std::vector<SpArgs> out;
  for (const auto& p : parses) out.push_back(p.commandTokens);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParseSuffixCommandPathsTest, ForksOnUnknownFlags) {
  auto r = parseSuffixCommandPaths({"--nope", "product", "list"}, kSpRootFlags);
  ASSERT_TRUE(r.has_value());
  // If --nope stands alone both words remain; if it takes "product", only "list" does.
  EXPECT_EQ(sequencesOf(*r), (std::vector<SpArgs>{{"list"}, {"product", "list"}}));

  // Followed by a root flag, the unknown flag does not take it as its value.
  r = parseSuffixCommandPaths({"product", "--nope", "--format", "json", "list"}, kSpRootFlags);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sequencesOf(*r), (std::vector<SpArgs>{{"product", "list"}}));

  // The same words reached by different swallowings are returned once.
  r = parseSuffixCommandPaths({"--a", "--b", "x"}, kSpRootFlags);
  ASSERT_TRUE(r.has_value());
  // Three readings finish: --a takes "--b" and leaves x, neither flag takes a value and x is left
  // again, or --b takes x and nothing is left.
  EXPECT_EQ(sequencesOf(*r), (std::vector<SpArgs>{{}, {"x"}}));
}

TEST(ParseSuffixCommandPathsTest, FailsOnDelimiterMissingRootValueOrTooManyBranches) {
  EXPECT_FALSE(parseSuffixCommandPaths({"product", "--", "list"}, kSpRootFlags).has_value());
  EXPECT_FALSE(parseSuffixCommandPaths({"product", "--format"}, kSpRootFlags).has_value());

  SpArgs five;
  for (int k = 0; k < 5; ++k) {
    // Each word is different, so no two readings collapse and all 32 can be counted.
    five.push_back("--u" + std::to_string(k));
    five.push_back("w" + std::to_string(k));
  }
  auto r = parseSuffixCommandPaths(five, kSpRootFlags);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 32u);
  SpArgs six = five;
  // A sixth pair would make 64 readings, so the parser gives up once it holds more than 32.
  six.push_back("--u5");
  six.push_back("w5");
  EXPECT_FALSE(parseSuffixCommandPaths(six, kSpRootFlags).has_value());
}

}  // namespace
}  // namespace sellbox::compat
