/*
 * Checks the flag repairs against one small delete command: case folding of long flags,
 * typographic dashes, moving leaf flags behind the command path, and telling whether a
 * confirmation was typed. Each repair gets the arguments, the root flags and the command's spec,
 * and hands back new arguments with a list of transformations. The rule that ties the tests
 * together is that a repair may respell a flag but must not turn a near miss into a valid
 * confirmation.
 */
#include "compat/flag_repair.hpp"

#include <gtest/gtest.h>

namespace sellbox::compat {
namespace {

using FrArgs = std::vector<std::string>;

// The last field says whether the flag takes a value, which decides if the next token belongs to
// it: format takes json, debug takes nothing.
const std::vector<FlagSpec> kFrRootFlags = {{"format", "f", true}, {"debug", "v", false}};
const std::string kFrEmDash = "\xE2\x80\x94";
const std::string kFrEnDash = "\xE2\x80\x93";

// An empty confirmation still leaves yes registered as a flag, so a test can tell a flag that
// merely has that name from a declared confirmation.
CommandSpec frDeleteSpec(std::string confirmation = "yes") {
  CommandSpec spec;
  spec.Path = {"ulvo", "product", "delete"};
  spec.Flags = {{"page-size", "", true}, {"yes", "y", false}, {"limit", "", true}};
  spec.Mutating = true;
  spec.ConfirmationFlag = std::move(confirmation);
  return spec;
}

TEST(FlagCaseTest, RewritesAUniqueCaseFoldedLongFlag) {
  const FlagCaseRepair r =
      normalizeSelectedLongFlagCase({"ulvo", "product", "delete", "--Page-Size=20", "--FORMAT", "json"}, kFrRootFlags,
                                    false, frDeleteSpec());
  EXPECT_EQ(r.args, (FrArgs{"ulvo", "product", "delete", "--page-size=20", "--format", "json"}));
  ASSERT_EQ(r.transformations.size(), 2u);
  EXPECT_EQ(r.transformations[0].Type, kTransformCaseInsensitiveFlag);
  // From and To hold just the flag name; the inline =20 is carried over in args but not recorded.
  EXPECT_EQ(r.transformations[0].From, (FrArgs{"--Page-Size"}));
  EXPECT_EQ(r.transformations[0].To, (FrArgs{"--page-size"}));
  EXPECT_EQ(r.transformations[0].Evidence, kEvidenceFlagCasefold);
  EXPECT_FALSE(r.ambiguous || r.confusable || r.confirmationRemoved);
}

TEST(FlagCaseTest, FindingsAmbiguousAndConfusable) {
  CommandSpec spec = frDeleteSpec();
  // With limit and LIMIT both registered, --Limit folds onto two names and equals neither, so the
  // arguments stay as typed.
  spec.Flags.push_back({"LIMIT", "", true});
  FlagCaseRepair r = normalizeSelectedLongFlagCase({"ulvo", "--Limit", "3"}, kFrRootFlags, false, spec);
  EXPECT_TRUE(r.ambiguous);
  EXPECT_EQ(r.args, (FrArgs{"ulvo", "--Limit", "3"}));
  EXPECT_TRUE(r.transformations.empty());

  // A typed name with a non-ASCII letter, and a registered name that only
  // folds onto the typed one through the Kelvin sign.
  r = normalizeSelectedLongFlagCase({"ulvo", "--p\xC3\xA4ge"}, kFrRootFlags, false, frDeleteSpec());
  EXPECT_TRUE(r.confusable);
  CommandSpec kelvin = frDeleteSpec();
  // The literal is split because a hex escape runs on through hex digits: the e of ey would
  // otherwise be read as part of the last byte.
  kelvin.Flags.push_back({"\xE2\x84\xAA" "ey", "", true});
  r = normalizeSelectedLongFlagCase({"ulvo", "--KEY", "x"}, kFrRootFlags, false, kelvin);
  EXPECT_TRUE(r.confusable);
  EXPECT_TRUE(r.transformations.empty());
}

TEST(FlagCaseTest, ConfirmationIsNeverProducedByARepair) {
  // With protect set the em-dash yes is dropped; without it the token stays as typed. A dropped
  // confirmation takes its boolean word along, so --YES true x leaves x and no stray true. Exact
  // --yes and -y pass through.
  struct Case {
    FrArgs in;
    bool protect;
    FrArgs want;
    bool removed;
  } cases[] = {
      {{"ulvo", "--YES"}, false, {"ulvo"}, true},
      {{"ulvo", "--Yes=true"}, false, {"ulvo"}, true},
      {{"ulvo", "--YES", "true", "x"}, false, {"ulvo", "x"}, true},
      {{"ulvo", kFrEmDash + "yes"}, true, {"ulvo"}, true},
      {{"ulvo", kFrEmDash + "yes"}, false, {"ulvo", kFrEmDash + "yes"}, false},
      {{"ulvo", kFrEnDash + "y", "false"}, true, {"ulvo"}, true},
      {{"ulvo", "--yes"}, true, {"ulvo", "--yes"}, false},
      {{"ulvo", "-y"}, true, {"ulvo", "-y"}, false},
  };
  for (const auto& c : cases) {
    const FlagCaseRepair r = normalizeSelectedLongFlagCase(c.in, kFrRootFlags, c.protect, frDeleteSpec());
    EXPECT_EQ(r.args, c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.confirmationRemoved, c.removed) << ::testing::PrintToString(c.in);
    // A removal shows in confirmationRemoved and not in this list, so an empty list does not mean
    // unchanged arguments.
    EXPECT_TRUE(r.transformations.empty());
  }
  // With no declared confirmation flag, --YES is still not made --yes.
  const FlagCaseRepair r = normalizeSelectedLongFlagCase({"ulvo", "--YES"}, kFrRootFlags, true, frDeleteSpec(""));
  EXPECT_EQ(r.args, (FrArgs{"ulvo", "--YES"}));
  EXPECT_TRUE(r.transformations.empty());
}

TEST(FlagCaseTest, UnknownLongFlagTakesTheNextTokenUnlessItIsARegisteredFlag) {
  // --Format is not written exactly, so it is taken as --nope's value.
  FlagCaseRepair r = normalizeSelectedLongFlagCase({"--nope", "--Format", "json"}, kFrRootFlags, false, frDeleteSpec());
  EXPECT_EQ(r.args, (FrArgs{"--nope", "--Format", "json"}));
  // --format is an exact registered name, so --nope takes nothing and the walk goes on to reach
  // --Limit as a flag.
  r = normalizeSelectedLongFlagCase({"--nope", "--format", "json", "--Limit", "2"}, kFrRootFlags, false, frDeleteSpec());
  EXPECT_EQ(r.args, (FrArgs{"--nope", "--format", "json", "--limit", "2"}));
  r = normalizeSelectedLongFlagCase({"--nope", "--Limit", "2"}, kFrRootFlags, false, frDeleteSpec());
  EXPECT_EQ(r.args, (FrArgs{"--nope", "--Limit", "2"}));
}

TEST(BoundFlagDashesTest, RepairsBoundFlagsButNeverTheConfirmation) {
  const FrArgs in = {"ulvo", "product", "delete", kFrEmDash + "limit", "3", kFrEmDash + "yes", kFrEnDash + "v"};
  const FlagDashRepair r = normalizeBoundFlagDashes(in, kFrRootFlags, frDeleteSpec());
  // The long name limit gets two dashes and the one-letter v gets one, while the em-dash yes stays
  // in place and adds no transformation.
  EXPECT_EQ(r.args, (FrArgs{"ulvo", "product", "delete", "--limit", "3", kFrEmDash + "yes", "-v"}));
  ASSERT_EQ(r.transformations.size(), 2u);
  EXPECT_EQ(r.transformations[0].Type, kTransformUnicodeDash);
  EXPECT_EQ(r.transformations[0].Evidence, kEvidenceLeafFlagDash);
  EXPECT_EQ(r.transformations[0].From, (FrArgs{kFrEmDash + "limit"}));
  // An invalid parse changes nothing.
  EXPECT_EQ(normalizeBoundFlagDashes({"ulvo", kFrEmDash + "nope"}, kFrRootFlags, frDeleteSpec()).args,
            (FrArgs{"ulvo", kFrEmDash + "nope"}));
}

TEST(RelocateLeafFlagsTest, MovesLeafFlagsWithTheirValuesAfterThePath) {
  LeafFlagRelocation r = relocateLeafFlags({"ulvo", "product", "--limit", "5", "--format", "json", "delete", "--yes"},
                                           kFrRootFlags, frDeleteSpec());
  // --limit 5 moves as a pair behind delete and ahead of the --yes already there; --format json is
  // a root flag and keeps its place.
  EXPECT_EQ(r.args, (FrArgs{"ulvo", "product", "--format", "json", "delete", "--limit", "5", "--yes"}));
  EXPECT_TRUE(r.confirmationIsLeafFlag);
  ASSERT_EQ(r.transformations.size(), 1u);
  EXPECT_EQ(r.transformations[0].Type, kTransformRelocateLocalFlag);
  EXPECT_EQ(r.transformations[0].To, r.args);

  r = relocateLeafFlags({"ulvo", "product", "delete", "--limit", "5"}, kFrRootFlags, frDeleteSpec());
  EXPECT_TRUE(r.transformations.empty());
  EXPECT_FALSE(r.confirmationIsLeafFlag);
  // Words that are not the record's path: no change.
  r = relocateLeafFlags({"ulvo", "--limit", "5", "other"}, kFrRootFlags, frDeleteSpec());
  EXPECT_TRUE(r.transformations.empty());
}

TEST(ConfirmationIntentTest, OnlyTypedConfirmationsCount) {
  EXPECT_TRUE(preservesConfirmationIntent({"a"}, {"a"}));
  // -y and --yes are the same confirmation, so swapping them keeps the intent. --YES and the
  // em-dash form do not count as typed, so gaining --yes from them fails.
  EXPECT_TRUE(preservesConfirmationIntent({"a", "-y"}, {"a", "--yes"}));
  EXPECT_FALSE(preservesConfirmationIntent({"a", "--YES"}, {"a", "--yes"}));
  EXPECT_FALSE(preservesConfirmationIntent({"a", kFrEmDash + "yes"}, {"a", "--yes=true"}));
  // Behind -- the word is an operand, so its appearance there adds no confirmation.
  EXPECT_TRUE(preservesConfirmationIntent({"a"}, {"a", "--", "--yes"}));
  EXPECT_FALSE(hasYesIntent({"--", "--yes"}));
}

}  // namespace
}  // namespace sellbox::compat
