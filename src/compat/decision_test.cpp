/*
 * Checks the decision record of a compatibility pass: which argument vector each mode runs and
 * which one it searches with, how mode text is read, and how command specs travel through JSON.
 * The decision tests start from one fully repaired record and change single conditions on copies
 * of it, so a failure points at the condition that was changed. The JSON test fixes the exact
 * text, decodes it back, and then feeds sparse, null and malformed input. The mode test sets a
 * process-wide environment variable and unsets it again before its last check.
 */
#include "compat/decision.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>

namespace sellbox::compat {
namespace {

using Strings = std::vector<std::string>;

// Meets every condition of CanApplySafe with one transformation and an auto_execute outcome; the
// favourable defaults cover the rest. The typed vector has three tokens and the resolved one five,
// so a comparison shows which of them was picked.
Decision repairedDecision() {
  Decision d;
  d.OriginalArgs = {"ulvo.orders.list", "--limit", "5"};
  d.NormalizedArgs = {"ulvo", "orders", "list", "--limit", "5"};
  d.ResolvedArgs = d.NormalizedArgs;
  d.Transformations.push_back(
      {kTransformDottedCommandPath, kProofA, {"ulvo.orders.list"}, {"ulvo", "orders", "list"}, std::string(kEvidenceDottedPath)});
  d.Outcome = kOutcomeAutoExecute;
  return d;
}

// Favourable defaults are not enough: a new record has no transformation, and the "nothing
// repaired" case further down shows that this alone makes CanApplySafe false.
TEST(CompatDecisionModel, NewDecisionStartsUnchangedAndSafe) {
  const Decision d;
  EXPECT_EQ(d.Outcome, kOutcomeUnchanged);
  EXPECT_TRUE(d.AllTokensConsumed);
  EXPECT_TRUE(d.Safe);
  EXPECT_FALSE(d.CanApplySafe());
}

TEST(CompatDecisionModel, CanApplySafeNeedsEveryCondition) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and work only
    // on the record passed in.
    void (*spoil)(Decision&);
  };
  const Case cases[] = {
      {"rejected", [](Decision& d) { d.Outcome = kOutcomeReject; }},
      {"tokens left over", [](Decision& d) { d.AllTokensConsumed = false; }},
      {"parameter lost", [](Decision& d) { d.ParameterLoss = true; }},
      {"unsafe", [](Decision& d) { d.Safe = false; }},
      {"blocked", [](Decision& d) { d.BlockingReason = "confirmation_required"; }},
      {"nothing repaired", [](Decision& d) { d.Transformations.clear(); }},
  };
  // The untouched record has to pass first; otherwise the refusals in the loop would prove nothing
  // about the spoiled condition.
  EXPECT_TRUE(repairedDecision().CanApplySafe());
  for (const Case& c : cases) {
    // A fresh record for each case keeps exactly one condition broken at a time.
    Decision d = repairedDecision();
    c.spoil(d);
    EXPECT_FALSE(d.CanApplySafe()) << c.name;
    // A refusal must also reach the vector that runs: the three typed tokens come back, not the
    // five resolved ones.
    EXPECT_EQ(d.ArgsForMode(kModeSafe), d.OriginalArgs) << c.name;
  }
}

TEST(CompatDecisionModel, VectorsPerMode) {
  const Decision ok = repairedDecision();
  EXPECT_EQ(ok.ArgsForMode(kModeSafe), ok.ResolvedArgs);
  EXPECT_EQ(ok.ResolutionArgsForMode(kModeSafe), ok.ResolvedArgs);

  // A blocked repair keeps the typed vector for running but searches the
  // tree with the resolved one, so that the block is reported on it.
  Decision blocked = repairedDecision();
  blocked.Outcome = kOutcomeReject;
  blocked.Safe = false;
  blocked.BlockingReason = "confirmation_required";
  EXPECT_EQ(blocked.ArgsForMode(kModeSafe), blocked.OriginalArgs);
  EXPECT_EQ(blocked.ResolutionArgsForMode(kModeSafe), blocked.ResolvedArgs);

  // With a lost parameter or a token left over, the resolved vector is not even fit for searching
  // the tree, so the search falls back to the typed one. Each condition is tested alone, which is
  // why ParameterLoss is reset before AllTokensConsumed is cleared.
  Decision lossy = blocked;
  lossy.ParameterLoss = true;
  EXPECT_EQ(lossy.ResolutionArgsForMode(kModeSafe), lossy.OriginalArgs);
  lossy.ParameterLoss = false;
  lossy.AllTokensConsumed = false;
  EXPECT_EQ(lossy.ResolutionArgsForMode(kModeSafe), lossy.OriginalArgs);

  // Outside safe mode even the good repair changes neither vector. The records are listed by
  // pointer, so the loop reads the two built above without copying them.
  for (const Mode mode : {kModeOff, kModeShadow, kModeSuggest}) {
    for (const Decision* d : std::initializer_list<const Decision*>{&ok, &blocked}) {
      EXPECT_EQ(d->ArgsForMode(mode), d->OriginalArgs) << mode.str();
      EXPECT_EQ(d->ResolutionArgsForMode(mode), d->OriginalArgs) << mode.str();
    }
  }
}

// The named values are built at compile time (nothing runs for them at
// start-up or exit) and behave as the kind's own values.
TEST(CompatDecisionModel, NamedValuesAreCompileTimeAndActAsTheirKind) {
  static_assert(std::is_trivially_destructible_v<decltype(kModeSafe)>);
  // Proof levels are ordered, with A lowest; the comparison has to work in a constant expression
  // as well as at run time.
  static_assert(kProofA < kProofB && kProofB < kProofC);
  const ProofLevel b = kProofB;
  // Equality is tried with the constant on each side, so both operand orders must compile and
  // agree.
  EXPECT_EQ(b, kProofB);
  EXPECT_EQ(kProofB, b);
  EXPECT_NE(b, kProofC);
  EXPECT_LT(b, kProofC);
  EXPECT_GT(b, kProofA);
  EXPECT_EQ(b.str(), "B");
  const Outcome o = kOutcomeAutoExecute;
  // An outcome compares directly with plain text, without a call to str().
  EXPECT_EQ(o, "auto_execute");
  EXPECT_EQ(Mode(kModeShadow), Mode("shadow"));
}

// Blank text means safe, while letter case and surrounding spaces do not matter. A word that is
// not a mode gives off instead of the default, so a typing error switches repairs off. "safest"
// makes sure that a mere prefix match is not accepted.
TEST(CompatDecisionModel, ParseMode) {
  const std::pair<const char*, Mode> cases[] = {
      {"", kModeSafe},          {"  ", kModeSafe},       {"safe", kModeSafe},     {" Shadow ", kModeShadow},
      {"SUGGEST", kModeSuggest}, {"off", kModeOff},        {"auto", kModeOff},      {"safest", kModeOff},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseMode(text), want) << '"' << text << '"';

  ::setenv("SELLBOX_COMPAT_MODE", "shadow", 1);
  // ModeFromEnv has to read the variable on each call: after the unset below, the same call must
  // give safe and not a remembered shadow.
  EXPECT_EQ(ModeFromEnv(), kModeShadow);
  ::unsetenv("SELLBOX_COMPAT_MODE");
  // A missing variable counts the same as blank text.
  EXPECT_EQ(ModeFromEnv(), kModeSafe);
}

TEST(CompatDecisionModel, CommandSpecsTravelAsJSON) {
  CommandSpec full;
  full.Path = {"ulvo", "orders", "list"};
  full.Aliases = {{"u", "orders", "list"}};
  full.ServiceAliases = {{"order-svc", "list"}};
  full.Flags = {{"limit", "l", true}, {"all", "", false}};
  full.Evidence = {"rev-7", kCatalogStatusPartial, kCatalogSourceLastGood, true};
  full.RPCName = "list_orders";
  full.MCPServiceIdentity = "order-svc";
  full.ActionVersion = "2";
  full.Executable = true;
  full.CandidateOnly = true;
  full.Mutating = true;
  // A set false differs from an unset optional: this one is written as false, while the second
  // spec leaves the member unset and is written as null.
  full.Idempotent = false;
  full.ConfirmationFlag = "yes";
  full.LegacyPaths = {{{"orders", "list"}, true}};
  CommandSpec unknownIdempotency;
  unknownIdempotency.Path = {"ulvo"};

  const std::string text = encodeCommandSpecs({full, unknownIdempotency});
  // Keys in byte order, every member written.
  EXPECT_EQ(text,
            R"([{"ActionVersion":"2","Aliases":[["u","orders","list"]],"CandidateOnly":true,"ConfirmationFlag":"yes","Evidence":{"Fresh":true,"Revision":"rev-7","Source":"last_good","Status":"partial"},"Executable":true,"Flags":[{"Name":"limit","Shorthand":"l","TakesValue":true},{"Name":"all","Shorthand":"","TakesValue":false}],"Idempotent":false,"LegacyPaths":[{"Path":["orders","list"],"SafeForMutation":true}],"MCPServiceIdentity":"order-svc","Mutating":true,"Path":["ulvo","orders","list"],"RPCName":"list_orders","ServiceAliases":[["order-svc","list"]]})"
            R"(,{"ActionVersion":"","Aliases":[],"CandidateOnly":false,"ConfirmationFlag":"","Evidence":{"Fresh":false,"Revision":"","Source":"","Status":""},"Executable":false,"Flags":[],"Idempotent":null,"LegacyPaths":[],"MCPServiceIdentity":"","Mutating":false,"Path":["ulvo"],"RPCName":"","ServiceAliases":[]}])");
  // EXPECT_EQ does not stop the test, so these narrower checks and the decoding still run when the
  // full text differs.
  EXPECT_NE(text.find("\"Idempotent\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"MCPServiceIdentity\":\"order-svc\""), std::string::npos) << text;
  auto back = decodeCommandSpecs(text);
  ASSERT_TRUE(back.has_value());
  // The size has to be certain before the elements are indexed, hence the ASSERT.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], full);
  EXPECT_EQ((*back)[1], unknownIdempotency);

  // Missing keys keep their zero values; wrong shapes fail the whole text.
  auto sparse = decodeCommandSpecs(R"([{"Path":["a","b"],"Executable":true}])");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ((*sparse)[0].Path, (Strings{"a", "b"}));
  // A missing key leaves the optional unset, just as an explicit null does.
  EXPECT_FALSE((*sparse)[0].Idempotent.has_value());
  // A null alias path reads as an empty one; null members and unknown keys are passed over.
  auto nulls = decodeCommandSpecs(
      R"([{"Aliases":[null,["x"]],"Evidence":null,"LegacyPaths":[{"Path":null,"zz":1}],"Idempotent":null,"zz":2}])");
  ASSERT_TRUE(nulls.has_value());
  // The null path keeps its place in the list, so two entries come back and not one.
  EXPECT_EQ((*nulls)[0].Aliases, (std::vector<Strings>{{}, {"x"}}));
  ASSERT_EQ((*nulls)[0].LegacyPaths.size(), 1u);
  EXPECT_TRUE((*nulls)[0].LegacyPaths[0].Path.empty());
  // Null is tolerated for a member or a whole alias path, but not for a spec, a flag or a word
  // inside a path. A single wrong type, even in a nested member such as Evidence.Status, refuses
  // the entire text.
  for (const char* bad : {"", "{}", "[1]", R"([{"Path":"a.b"}])", R"([{"Idempotent":"yes"}])",
                          R"([{"Flags":[{"Name":3}]}])", R"([{"Evidence":[]}])", "[null]", R"([{"Path":[null]}])",
                          R"([{"Flags":[null]}])", R"([{"Aliases":[[1]]}])", R"([{"Evidence":{"Status":1}}])",
                          R"([{"LegacyPaths":[{"SafeForMutation":"y"}]}])", R"([{"ServiceAliases":{}}])"}) {
    EXPECT_FALSE(decodeCommandSpecs(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sellbox::compat
