#include "app/repair/unknown_flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/repair/precorrections.hpp"
#include "app/repair/repair_test_tree.hpp"

namespace sellbox::app {
namespace {

using repairfixture::Tree;
using ::testing::ElementsAre;
using UnknownFlagStrings = std::vector<std::string>;

UnknownFlagStrings listItemsArgs(UnknownFlagStrings rest) {
  UnknownFlagStrings args{"shop", "items", "list-items"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(UnknownLeafFlagsTest, DropsUnknownLongFlagsOfAReadOnlyToolAndTheirValues) {
  Tree t;
  struct Case {
    UnknownFlagStrings rest, kept, ignored;
  } cases[] = {
      {{"--bogus=1", "--limit", "5"}, {"--limit", "5"}, {"--bogus"}},
      {{"--bogus", "7", "--limit", "5"}, {"--limit", "5"}, {"--bogus"}},
      // A known flag is never taken as the unknown one's value.
      {{"--bogus", "--limit", "5"}, {"--limit", "5"}, {"--bogus"}},
      {{"--bogus", "-f", "json"}, {"-f", "json"}, {"--bogus"}},
      // An unknown single-dash token goes with the unknown flag as its value,
      // but is never dropped on its own.
      {{"--bogus", "-q"}, {}, {"--bogus"}},
      {{"-q", "--all"}, {"-q", "--all"}, {}},
      {{"--bogus=1", "--bogus=2", "--other"}, {}, {"--bogus", "--other"}},
      {{"--help", "-h", "--", "--bogus"}, {"--help", "-h", "--", "--bogus"}, {}},
      {{"--bogus", "--", "x"}, {"--", "x"}, {"--bogus"}},
      // The value of a known flag is its own, even when it looks like a flag.
      {{"--name", "--bogus"}, {"--name", "--bogus"}, {}},
  };
  for (const auto& c : cases) {
    LeafFlagFilterResult r = filterUnknownLeafFlags(&t.root, t.listItems, listItemsArgs(c.rest));
    EXPECT_EQ(r.args, listItemsArgs(c.kept)) << ::testing::PrintToString(c.rest);
    EXPECT_EQ(r.ignored, c.ignored) << ::testing::PrintToString(c.rest);
  }
}

TEST(UnknownLeafFlagsTest, OnlyReadOnlyLeavesAreFiltered) {
  Tree t;
  EXPECT_TRUE(shouldFilterUnknownLeafFlags(t.listItems));
  EXPECT_TRUE(shouldFilterUnknownLeafFlags(t.show));
  // Mutating leaves keep their unknown flags, so the parser refuses them.
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(t.deleteItem));
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(t.wipe));
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(t.raw));  // no contract
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(t.listItems->Parent()));
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(nullptr));
  // A read-only leaf that refuses unknown flags keeps them too.
  refuseUnknownFlags(t.show);
  EXPECT_FALSE(shouldFilterUnknownLeafFlags(t.show));
}

TEST(UnknownLeafFlagsTest, StaticLeafKeepsEverythingWhenItsPositionalsWouldBreak) {
  Tree t;
  // Without "=" the word is the flag's value and goes with it.
  LeafFlagFilterResult dropped = filterUnknownLeafFlags(&t.root, t.show, {"tools", "show", "--bogus", "word"});
  EXPECT_THAT(dropped.args, ElementsAre("tools", "show"));
  EXPECT_THAT(dropped.ignored, ElementsAre("--bogus"));
  // With "=" the word would stay as a positional that `show` refuses.
  UnknownFlagStrings typed{"tools", "show", "--bogus=1", "word"};
  LeafFlagFilterResult kept = filterUnknownLeafFlags(&t.root, t.show, typed);
  EXPECT_EQ(kept.args, typed);
  EXPECT_TRUE(kept.ignored.empty());
}

TEST(UnknownLeafFlagsTest, LeafArgsStartFollowsTheCommandPath) {
  Tree t;
  EXPECT_EQ(leafArgsStart(&t.root, t.listItems, {"-f", "json", "shop", "items", "list-items", "--x"}), 5);
  EXPECT_EQ(leafArgsStart(&t.root, t.listItems, {"shop", "-v", "items", "list-items"}), 4);
  EXPECT_EQ(leafArgsStart(&t.root, t.listItems, {"--", "shop", "items", "list-items"}), -1);
  EXPECT_EQ(leafArgsStart(&t.root, t.listItems, {"shop", "items"}), -1);
  EXPECT_EQ(leafArgsStart(&t.root, &t.root, {"shop"}), -1);
}

TEST(UnknownLeafFlagsTest, CandidateSplitterKeepsKnownFlagsWithTheirValues) {
  std::vector<compat::FlagSpec> rootFlags{{"format", "f", true}, {"debug", "v", false}};
  std::vector<compat::FlagSpec> specFlags{{"all", "", false}, {"limit", "", true}};
  struct Case {
    UnknownFlagStrings args, kept, ignored, words;
  } cases[] = {
      {{"a", "b", "--all", "yes", "--bogus", "1"}, {"a", "b", "--all", "yes"}, {"--bogus"}, {"a", "b"}},
      // A bool flag followed by any other word leaves it a command word.
      {{"--all", "a", "b"}, {"--all", "a", "b"}, {}, {"a", "b"}},
      {{"-f", "json", "a", "--bogus", "-x"}, {"-f", "json", "a"}, {"--bogus"}, {"a"}},
      {{"a", "--bogus", "--limit", "5", "--", "--bogus"}, {"a", "--limit", "5", "--", "--bogus"}, {"--bogus"}, {"a"}},
      {{"a", "--=x"}, {"a", "--=x"}, {}, {"a"}},
      // A misspelt known flag is repaired with its value, not dropped.
      {{"a", "--limt", "5", "--bogus", "1"}, {"a", "--limit", "5"}, {"--bogus"}, {"a"}},
      {{"a", "--limt=5"}, {"a", "--limit=5"}, {}, {"a"}},
  };
  for (const auto& c : cases) {
    CandidateFilterResult r = filterUnknownFlagsForCandidate(c.args, rootFlags, specFlags);
    EXPECT_EQ(r.args, c.kept) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.ignored, c.ignored) << ::testing::PrintToString(c.args);
    EXPECT_EQ(candidateCommandTokens(c.kept, rootFlags, specFlags), c.words) << ::testing::PrintToString(c.args);
  }
}

TEST(UnknownLeafFlagsTest, UniqueDynamicLeafFilterSparesMutatingTools) {
  Tree t;
  UniqueLeafFilterResult readOnly =
      filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {"shop", "items", "list-items", "--bogus", "1", "--limit", "2"});
  EXPECT_TRUE(readOnly.found);
  EXPECT_THAT(readOnly.args, ElementsAre("shop", "items", "list-items", "--limit", "2"));
  EXPECT_THAT(readOnly.ignored, ElementsAre("--bogus"));

  UnknownFlagStrings typed{"shop", "items", "delete-item", "--id", "7", "--nmae", "x"};
  UniqueLeafFilterResult mutating = filterUnknownFlagsForUniqueDynamicLeaf(&t.root, typed);
  EXPECT_FALSE(mutating.found);
  EXPECT_EQ(mutating.args, typed);
  EXPECT_TRUE(mutating.ignored.empty());

  // Two tools answering to the same words: the target is in doubt.
  t.listItems->Aliases = {"ls"};
  t.listItems->Parent()->AddCommand(Tree::tool("ls", false));
  EXPECT_FALSE(filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {"shop", "items", "ls", "--bogus", "1"}).found);
  EXPECT_TRUE(filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {"shop", "items", "list-items", "--bogus", "1"}).found);

  // Nothing unknown, or a path naming no tool: nothing found.
  EXPECT_FALSE(filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {"shop", "items", "list-items", "--all"}).found);
  EXPECT_FALSE(filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {"shop", "list-items", "--bogus"}).found);
  EXPECT_FALSE(filterUnknownFlagsForUniqueDynamicLeaf(&t.root, {}).found);
}

TEST(UnknownLeafFlagsTest, IgnoredFlagsMergeAndAreWarnedOnceThenCleared) {
  Tree t;
  setIgnoredUnknownFlags(&t.root, {"--a", "--b"});
  setIgnoredUnknownFlags(&t.root, {"--b", "--c"});
  setIgnoredUnknownFlags(&t.root, {});
  EXPECT_THAT(ignoredUnknownFlags(&t.root), ElementsAre("--a", "--b", "--c"));

  emitIgnoredUnknownFlagWarnings(t.listItems);
  EXPECT_EQ(t.err.str(),
            "warning: ignored unknown flag --a because it is not defined in the command schema\n"
            "warning: ignored unknown flag --b because it is not defined in the command schema\n"
            "warning: ignored unknown flag --c because it is not defined in the command schema\n");
  EXPECT_FALSE(t.root.Annotations.contains(std::string(kIgnoredUnknownFlags)));

  // A record that does not decode is neither printed nor removed.
  t.err.str("");
  t.root.Annotations[std::string(kIgnoredUnknownFlags)] = "[1]";
  emitIgnoredUnknownFlagWarnings(&t.root);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_EQ(t.root.Annotations[std::string(kIgnoredUnknownFlags)], "[1]");
}

}  // namespace
}  // namespace sellbox::app
