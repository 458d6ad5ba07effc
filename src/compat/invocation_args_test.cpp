/*
 * Runs the argument walks over a small command tree that is rebuilt for each fixture test, then
 * checks value normalisation by flag type without any tree. The tree holds one case of each kind
 * the walks tell apart: inherited and local flags, boolean and value flags, a confirmation, and a
 * branch hidden from agent discovery. Most checks are tables of input and expected arguments,
 * where an equal pair means the input must come back untouched.
 */
#include "compat/invocation_args.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/value_normalise.hpp"

namespace sellbox::compat {
namespace {

using IaArgs = std::vector<std::string>;
const std::string kIaEmDash = "\xE2\x80\x94";
const std::string kIaEnDash = "\xE2\x80\x93";

// The parent takes ownership of the child, and the returned reference is what the fixture keeps as
// list and del.
Command& iaAddChild(Command& parent, std::string use) {
  auto child = std::make_unique<Command>();
  child->Use = std::move(use);
  return parent.AddCommand(std::move(child));
}

// sellbox  --format/-f string, --debug bool (persistent)
//   ulvo
//     product
//       list    --page-size int, --limit int64, --all bool, --ratio float64
//       delete  --yes/-y bool, --id string
//     vault (hidden from agent discovery)
//       open
class InvocationArgsTest : public ::testing::Test {
 protected:
  // The flags on the root are persistent, so lookupFlag finds them from list by walking up the
  // parents; the flags of list and delete are local and unknown at the root.
  void SetUp() override {
    root.Use = "sellbox";
    root.PersistentFlags().String("format", "f", "auto", "output format");
    root.PersistentFlags().Bool("debug", "", false, "debug");
    Command& ulvo = iaAddChild(root, "ulvo");
    Command& product = iaAddChild(ulvo, "product");
    list = &iaAddChild(product, "list");
    list->Flags().Int("page-size", "", 20, "page size");
    list->Flags().Int64("limit", "", 0, "limit");
    list->Flags().Bool("all", "", false, "all");
    list->Flags().Float64("ratio", "", 0, "ratio");
    del = &iaAddChild(product, "delete");
    del->Flags().Bool("yes", "y", false, "confirm");
    del->Flags().String("id", "", "", "id");
    Command& vault = iaAddChild(ulvo, "vault");
    // The capital T is deliberate input: the mark is compared without regard to case. open has no
    // mark of its own and is hidden through vault.
    vault.Annotations["sellbox.agent_discovery_hidden"] = "True";
    iaAddChild(vault, "open");
  }

  // The empty braces pass an empty rewrite, which the function skips.
  IaArgs normalize(const IaArgs& in) { return normalizeCommandPathArgs(root, in, {}); }

  // Owns the whole tree; list and del below point into it and are set by SetUp.
  Command root;
  Command* list = nullptr;
  Command* del = nullptr;
};

TEST_F(InvocationArgsTest, CommandPathsReachTheParserAsCanonicalNames) {
  // In "ulvo x Product" the word x names no child, so the walk ends there and Product keeps its
  // capital. In the --format row json is stepped over as a value, which leaves the dotted word as
  // the first command word.
  struct Case {
    IaArgs in, want;
  } cases[] = {
      {{"ULVO", "Product", "List"}, {"ulvo", "product", "list"}},
      {{"ulvo.product.list", "--page-size", "5"}, {"ulvo", "product", "list", "--page-size", "5"}},
      {{"--format", "json", "Ulvo.PRODUCT.list"}, {"--format", "json", "ulvo", "product", "list"}},
      {{"ulvo.vault.open"}, {"ulvo.vault.open"}},        // hidden: stays one word
      {{"ulvo.product.nope"}, {"ulvo.product.nope"}},    // missing segment: stays one word
      {{"ulvo", "vault", "open"}, {"ulvo", "vault", "open"}},  // the walk stops at a hidden command
      {{"ulvo", "x", "Product"}, {"ulvo", "x", "Product"}},
      {{"ulvo", "--", "Product"}, {"ulvo", "--", "Product"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << ::testing::PrintToString(c.in);

  bool called = false;
  const IaArgs out = normalizeCommandPathArgs(root, {"ulvo", "product", "list"}, [&](Command* r, IaArgs args) {
    // The rewrite must be handed the same root, and what it returns is what the final walk reads,
    // so the added --all survives to the result.
    called = r == &root;
    args.push_back("--all");
    return args;
  });
  EXPECT_TRUE(called);
  EXPECT_EQ(out, (IaArgs{"ulvo", "product", "list", "--all"}));
}

TEST_F(InvocationArgsTest, FlagDashesAreRepairedExceptOnTheConfirmation) {
  // The en-dash f is a root flag and is repaired before any command is reached. yes and y are
  // known to delete yet stay as typed, in long and short form; nope is left because list does not
  // know it.
  struct Case {
    IaArgs in, want;
  } cases[] = {
      {{"ulvo", "product", "list", kIaEmDash + "page-size", "5"}, {"ulvo", "product", "list", "--page-size", "5"}},
      {{kIaEnDash + "f", "json", "ulvo"}, {"-f", "json", "ulvo"}},
      {{"ulvo", "product", "delete", kIaEmDash + "yes"}, {"ulvo", "product", "delete", kIaEmDash + "yes"}},
      {{"ulvo", "product", "delete", kIaEnDash + "y"}, {"ulvo", "product", "delete", kIaEnDash + "y"}},
      {{"ulvo", "product", "list", kIaEmDash + "nope"}, {"ulvo", "product", "list", kIaEmDash + "nope"}},
      {{"ulvo", "--", kIaEmDash + "format"}, {"ulvo", "--", kIaEmDash + "format"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeInvocationFlagArgs(&root, c.in), c.want) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(normalizeFlagTokenDashes(kIaEmDash + kIaEmDash), "--");
  // The dash after the equals sign belongs to the value and must come through unchanged.
  EXPECT_EQ(normalizeFlagTokenDashes(kIaEmDash + "limit=" + kIaEmDash + "5"), "--limit=" + kIaEmDash + "5");
  EXPECT_EQ(normalizeFlagTokenDashes("--page" + kIaEnDash + "size"), "--page-size");
  EXPECT_EQ(lookupFlag(del, "\xC3\xBF", true), nullptr);  // one non-ASCII rune is no shorthand
  EXPECT_NE(lookupFlag(del, "y", true), nullptr);
  EXPECT_NE(lookupFlag(list, "format", false), nullptr);
}

TEST_F(InvocationArgsTest, CommandForPreParseArgsWalksPastFlagValues) {
  // The first ulvo is the value of --format and the second is the command; extra names no child of
  // list and ends the walk.
  EXPECT_EQ(commandForPreParseArgs(&root, {"--format", "ulvo", "ulvo", "product", "list", "extra"}), list);
  EXPECT_EQ(commandForPreParseArgs(&root, {"ulvo.product.delete", "--id", "x"}), del);
  // yes goes with --all as its boolean word, and delete is no child of list, so the walk stays at
  // list.
  EXPECT_EQ(commandForPreParseArgs(&root, {"ulvo", "product", "list", "--all", "yes", "delete"}), list);
  EXPECT_EQ(commandForPreParseArgs(nullptr, {"ulvo"}), nullptr);
  EXPECT_TRUE(preParseBoolFlagConsumesValue(list, "--all", "Off"));
  EXPECT_FALSE(preParseBoolFlagConsumesValue(list, "--all", "delete"));
  // The flag takes an integer, so this boolean-only check says no even though 1 could be its
  // value.
  EXPECT_FALSE(preParseBoolFlagConsumesValue(list, "--page-size", "1"));
}

TEST(PreParseFlagValuesTest, NormalisesByDeclaredType) {
  // The last field is the declared type, which picks the rule: the same "1,000" loses its comma
  // for page-size and keeps it for name.
  const std::vector<pipeline::FlagInfo> flags = {
      {"page-size", "", "int"}, {"limit", "", "int64"}, {"all", "", "bool"}, {"ratio", "", "float64"},
      {"name", "", "string"}};
  // A boolean word is joined to its flag, so "--all yes x" shrinks to "--all=true x" and the token
  // count changes; numbers are rewritten in place. "1.5e3" is accepted for an int64 because it
  // comes to the whole number 1500.
  struct Case {
    IaArgs in, want;
  } cases[] = {
      {{"--page-size", "1,000"}, {"--page-size", "1000"}},
      {{"--page-size=1_000"}, {"--page-size=1000"}},
      {{"--page-size", "1,0x"}, {"--page-size", "1,0x"}},  // not a number without separators
      {{"--limit", "1.5e3"}, {"--limit", "1500"}},
      {{"--limit=2,000"}, {"--limit=2000"}},
      {{"--ratio", "1,234.5"}, {"--ratio", "1234.5"}},
      {{"--all", "yes", "x"}, {"--all=true", "x"}},
      {{"--all", "TRUE"}, {"--all=true"}},
      {{"--all=off"}, {"--all=false"}},
      {{"--all", "maybe"}, {"--all", "maybe"}},
      {{"--name", "1,000"}, {"--name", "1,000"}},
      {{"--unknown", "1,000"}, {"--unknown", "1,000"}},
      {{"-p", "1,000"}, {"-p", "1,000"}},
      {{"--", "--page-size", "1,000"}, {"--", "--page-size", "1,000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePreParseFlagValues(c.in, flags), c.want) << ::testing::PrintToString(c.in);
  }
  // preParseBoolFlagConsumesValue relies on this: if "true" were reported as unchanged, the word
  // after --all would be left over and tried as a command.
  EXPECT_TRUE(normalizePreParseFlagValue("bool", "true").changed);  // even when already canonical
  // Twenty nines are more than 64 bits can hold, while the value on the next line is exactly 2^64
  // - 1 and still fits an unsigned one.
  EXPECT_FALSE(isNumericPreParseValue("int", "99999999999999999999"));
  EXPECT_TRUE(isNumericPreParseValue("integer", "18446744073709551615"));
  EXPECT_FALSE(isNumericPreParseValue("int", " "));
}

}  // namespace
}  // namespace sellbox::compat
