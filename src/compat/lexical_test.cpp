/*
 * Checks the lexical primitives and repairs on small argument vectors, most of them in tables of
 * input and expected result. The repair tests share one set of root flags and one resolver input,
 * so the known paths given there decide which lines may change. Cases that must stay as typed
 * stand beside those that are repaired, since leaving an unclear line alone is part of the
 * behaviour under test.
 */
#include "compat/lexical.hpp"

#include <gtest/gtest.h>

namespace sellbox::compat {
namespace {

using Args = std::vector<std::string>;

// Only format takes a value. The shorthand of debug is v, not d, which the "-v" cases depend on.
const std::vector<FlagSpec> kLexRootFlags{{"format", "f", true}, {"debug", "v", false}, {"yes", "y", false}};

TEST(LexicalFlagToken, TypographicDashesBecomeASCII) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  // The unchanged rows cover names made only of dashes, names already in ASCII, a word with a dash
  // inside it, and a token with nothing before "=".
  const std::vector<Case> cases{
      {"\u2014limit", "--limit", true},
      {"\u2013v", "-v", true},
      {"--page\u2013size=3", "--page-size=3", true},
      {"\u2014limit=a\u2013b", "--limit=a\u2013b", true},  // the value is never touched
      {"\u2212\u2212page\u2010size", "--page-size", true},
      {"\uFF0D\uFF0Dx", "-x", true},
      {"\u2014\u2014", "\u2014\u2014", false},
      {"\u2014-=x", "\u2014-=x", false},
      {"--limit", "--limit", false},
      {"limit\u2013x", "limit\u2013x", false},
      {"=x", "=x", false},
  };
  for (const auto& c : cases) {
    const UnicodeFlagToken r = normalizeUnicodeFlagToken(c.in);
    EXPECT_EQ(r.token, c.out) << c.in;
    EXPECT_EQ(r.changed, c.changed) << c.in;
  }
}

TEST(LexicalPrimitives, SegmentsCompareFoldedWithDashesEqual) {
  EXPECT_TRUE(equalPathSegment("Product", "product"));
  EXPECT_TRUE(equalPathSegment(" page\u2013size ", "page-size"));
  EXPECT_TRUE(equalPathSegment("\u212Aey", "key"));  // Kelvin sign folds to k
  // One text is a prefix of the other, which catches a comparison that stops at the shorter end.
  EXPECT_FALSE(equalPathSegment("list", "lists"));
  EXPECT_EQ(splitPath(" ulvo . product "), (Args{"ulvo", "product"}));
  EXPECT_TRUE(splitPath("ulvo..product").empty());
  EXPECT_TRUE(splitPath("ulvo.").empty());
  EXPECT_EQ(splitPath("ulvo"), (Args{"ulvo"}));
  EXPECT_TRUE(isFlagLikeToken("\u2014x"));
  EXPECT_FALSE(isFlagLikeToken(""));
  // Flag lookup is byte for byte.
  EXPECT_NE(findFlagSpec(kLexRootFlags, "--format"), nullptr);
  EXPECT_NE(findFlagSpec(kLexRootFlags, "-f"), nullptr);
  EXPECT_EQ(findFlagSpec(kLexRootFlags, "--Format"), nullptr);
  // A shorthand is found behind one dash only, and "--f" is not taken as a short form of
  // "--format".
  EXPECT_EQ(findFlagSpec(kLexRootFlags, "--f"), nullptr);
}

TEST(LexicalPrimitives, FirstCommandTokenIndex) {
  struct Case {
    Args args;
    int want;
  };
  // The -1 rows are a missing value, an unknown flag, the delimiter, and a line of flags with no
  // word after them.
  const std::vector<Case> cases{
      {{"ulvo", "list"}, 0},
      {{"--format", "json", "ulvo"}, 2},
      {{"--format=json", "ulvo"}, 1},
      {{"-v", "ulvo"}, 1},
      {{"--format"}, -1},
      {{"--unknown", "ulvo"}, -1},
      {{"--", "ulvo"}, -1},
      {{"\u2014format", "json"}, 0},  // typographic dash: a word here
      {{"", "ulvo"}, 0},
      {{"-v"}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(firstCommandTokenIndex(c.args, kLexRootFlags), c.want) << c.args.size();
}

TEST(LexicalPrimitives, DelimiterSuffix) {
  EXPECT_TRUE(delimiterSuffixPreserved({"a"}, {"b"}));
  EXPECT_FALSE(delimiterSuffixPreserved({"a", "--", "x"}, {"a", "x"}));
  EXPECT_TRUE(delimiterSuffixPreserved({"a", "--", "x"}, {"b", "c", "--", "x"}));
  EXPECT_FALSE(delimiterSuffixPreserved({"a", "--", "x"}, {"a", "--", "y"}));
  // The suffix must also end at the same place; an extra token behind it counts as a change.
  EXPECT_FALSE(delimiterSuffixPreserved({"a", "--", "x"}, {"a", "--", "x", "y"}));
}

TEST(LexicalRepairs, RootFlagDashesOnlyForRootFlags) {
  // The first token takes the second as its value, and the unknown third shields the fourth. Only
  // the fifth, the second debug, is again examined and rewritten.
  const LexicalRepair r = normalizeUnicodeFlagDashes(
      {"\u2014format", "\u2014json", "\u2014nope", "\u2014debug", "\u2014debug", "ulvo"}, kLexRootFlags);
  // The value of --format and the word an unknown flag may own stay as typed.
  EXPECT_EQ(r.args, (Args{"--format", "\u2014json", "\u2014nope", "\u2014debug", "--debug", "ulvo"}));
  // One record for each rewritten token, the first and the fifth.
  ASSERT_EQ(r.transformations.size(), 2u);
  EXPECT_EQ(r.transformations[0].From, (Args{"\u2014format"}));
  // The evidence is spelled out here instead of using its constant, so a change to the constant's
  // text fails this test.
  EXPECT_EQ(r.transformations[0].Evidence, "flag_dash_codepoint_equivalence");
}

ResolverInput lexInput() {
  ResolverInput in;
  in.RootName = "sellbox";
  in.RootFlags = kLexRootFlags;
  // The last path begins with the root name itself, which gives removeDuplicateRoot a line it must
  // not shorten.
  in.KnownPaths = {{"ulvo"}, {"ulvo", "product"}, {"ulvo", "product", "list"}, {"schema"}, {"sellbox", "x"}};
  return in;
}

TEST(LexicalRepairs, DuplicateRoot) {
  const ResolverInput in = lexInput();
  struct Case {
    Args args, want;
    int removed;
  };
  const std::vector<Case> cases{
      {{"sellbox", "ulvo", "product", "list"}, {"ulvo", "product", "list"}, 1},
      {{"sellbox", "sellbox", "ulvo", "product"}, {"ulvo", "product"}, 2},
      {{"--format", "json", "sellbox", "ulvo.product"}, {"--format", "json", "ulvo.product"}, 1},
      {{"sellbox"}, {"sellbox"}, 0},
      {{"sellbox", "--debug"}, {"sellbox", "--debug"}, 0},
      {{"sellbox", "x"}, {"sellbox", "x"}, 0},  // the root word starts a known path itself
      {{"sellbox", "nothing"}, {"sellbox", "nothing"}, 0},
      {{"Sellbox", "ulvo"}, {"Sellbox", "ulvo"}, 0},
  };
  for (const auto& c : cases) {
    const LexicalRepair r = removeDuplicateRoot(c.args, in);
    EXPECT_EQ(r.args, c.want);
    EXPECT_EQ(r.count, c.removed);
    // Two copies removed together still make a single transformation.
    EXPECT_EQ(r.transformations.size(), c.removed ? 1u : 0u);
  }
}

TEST(LexicalRepairs, SchemaRootPrefixAndDottedPath) {
  ResolverInput in = lexInput();
  EXPECT_EQ(normalizeSchemaRootPrefix({"schema", "sellbox.ulvo.product"}, in).args, (Args{"schema", "ulvo.product"}));
  // The root prefix is matched byte for byte, although the path behind it is compared with
  // folding.
  EXPECT_EQ(normalizeSchemaRootPrefix({"schema", "Sellbox.ulvo.product"}, in).args,
            (Args{"schema", "Sellbox.ulvo.product"}));
  EXPECT_TRUE(normalizeSchemaRootPrefix({"schema", "sellbox.nothing"}, in).transformations.empty());

  // The lookup folds case, but the words come out as typed. One token became three, so the count
  // is 2.
  const LexicalRepair dotted = expandKnownDottedPath({"-v", "Ulvo.Product.list", "--x"}, in);
  EXPECT_EQ(dotted.args, (Args{"-v", "Ulvo", "Product", "list", "--x"}));
  EXPECT_EQ(dotted.count, 2);
  EXPECT_TRUE(expandKnownDottedPath({"ulvo..product"}, in).transformations.empty());
  EXPECT_TRUE(expandKnownDottedPath({"ulvo.nothing"}, in).transformations.empty());

  // A legacy path written with dots splits only when byte-equal.
  CommandSpec legacy;
  legacy.Path = {"ulvo", "product", "list"};
  legacy.LegacyPaths = {{{"old", "list"}, false}};
  // "old.list" is not among the known paths, so only this declared legacy path can let it be
  // split.
  in.Commands = {legacy};
  EXPECT_EQ(expandKnownDottedPath({"old.list"}, in).args, (Args{"old", "list"}));
  EXPECT_TRUE(expandKnownDottedPath({"Old.list"}, in).transformations.empty());
}

}  // namespace
}  // namespace sellbox::compat
