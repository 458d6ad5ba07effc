// Pins the resolver through a table of typed lines and their repaired lines and decisions: exact commands
// unchanged, the tail after "--" untouched, legacy paths and service aliases, completion, no confirmation made.
// ResolverTest holds a small spec tree (ulvo product list/delete, ulvo order get, schema) with live evidence.
#include "compat/resolver.hpp"

#include <gtest/gtest.h>

#include "compat/suffix.hpp"

namespace sellbox::compat {
namespace {

using Args = std::vector<std::string>;

// Its revision differs from the "r0" of the fixture's own catalog, so a test can tell whether a
// decision reports the selected record's evidence or that of the input.
const CatalogEvidence kLiveComplete{"r1", kCatalogStatusComplete, kCatalogSourceLive, false};

// The defaults pass the completion gates, so each test weakens only the field it is about. RPCName
// is built from the path, for example "rpc.ulvo.product.list": records for different paths are
// different identities, while a copied record keeps the same one.
CommandSpec resolverSpec(Args path, std::vector<FlagSpec> flags = {}) {
  CommandSpec s;
  s.Path = std::move(path);
  s.Flags = std::move(flags);
  s.Evidence = kLiveComplete;
  s.Executable = true;
  s.Idempotent = true;
  s.RPCName = "rpc." + dottedPath(s.Path);
  s.MCPServiceIdentity = "svc";
  s.ActionVersion = "v1";
  return s;
}

// sellbox (root flags --format/-f value, --debug/-v)
//   ulvo product list      --limit value, --page-size value; alias ulvo goods list;
//                          legacy old group list; service alias shop list
//   ulvo product delete    mutating, --id value, --yes/-y; legacy old group delete;
//                          service alias shop delete
//   ulvo order get         idempotency unknown; service alias orders get
//   schema                 --detail
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandSpec list = resolverSpec({"ulvo", "product", "list"}, {{"limit", "", true}, {"page-size", "", true}});
    list.Aliases = {{"ulvo", "goods", "list"}};
    // The false is SafeForMutation. It has no effect on this read-only command but matters for the
    // delete record below.
    list.LegacyPaths = {{{"old", "group", "list"}, false}};
    list.ServiceAliases = {{"shop", "list"}};
    CommandSpec del = resolverSpec({"ulvo", "product", "delete"}, {{"id", "", true}, {"yes", "y", false}});
    del.Mutating = true;
    del.Idempotent = false;
    del.ConfirmationFlag = "yes";
    del.LegacyPaths = {{{"old", "group", "delete"}, false}};
    del.ServiceAliases = {{"shop", "delete"}};
    CommandSpec get = resolverSpec({"ulvo", "order", "get"}, {{"id", "", true}});
    // Unset is a third state beside true and false. It makes this record the example of a command
    // whose idempotency nobody has stated.
    get.Idempotent.reset();
    get.ServiceAliases = {{"orders", "get"}};
    CommandSpec schema = resolverSpec({"schema"}, {{"detail", "", false}});
    in.RootName = "sellbox";
    in.RootFlags = {{"format", "f", true}, {"debug", "v", false}};
    // Tests address these records by position: 0 is list, 1 is delete, 2 is get and 3 is schema,
    // so the first record a test appends is number 4.
    in.Commands = {list, del, get, schema};
    for (const auto& c : in.Commands) {
      in.KnownPaths.push_back(c.Path);
      for (const auto& a : c.Aliases) in.KnownPaths.push_back(a);
    }
    // Group paths are known without having records of their own, so schema lookups such as "ulvo
    // product schema" have something to name.
    in.KnownPaths.push_back({"ulvo"});
    in.KnownPaths.push_back({"ulvo", "product"});
    // Partial seed evidence with its own revision: a decision that selects no record reports this
    // one.
    in.Catalog = {"r0", kCatalogStatusPartial, kCatalogSourceSeed, false};
  }
  // The input is read on each call, so a test may change `in` between two resolutions and see the
  // effect at once.
  Decision resolve(const Args& args) const { return Resolve(args, in); }
  ResolverInput in;
};

std::vector<std::string> typesOf(const Decision& d) {
  std::vector<std::string> out;
  for (const auto& t : d.Transformations) out.push_back(t.Type.str());
  return out;
}

// An empty line returns before any repair is tried, yet the decision still carries the evidence of
// the input catalog.
TEST_F(ResolverTest, EmptyVectorIsUnchanged) {
  const Decision d = resolve({});
  EXPECT_EQ(d.Outcome, kOutcomeUnchanged);
  EXPECT_TRUE(d.OriginalArgs.empty() && d.NormalizedArgs.empty() && d.ResolvedArgs.empty());
  EXPECT_TRUE(d.AllTokensConsumed);
  EXPECT_TRUE(d.Safe);
  EXPECT_EQ(d.Catalog, in.Catalog);
}

// The second line uses the alias "ulvo goods list". Its words stay as typed, but the resolved
// target is the record's main path.
TEST_F(ResolverTest, ExactCommandsStayUnchanged) {
  for (const Args& args : {Args{"ulvo", "product", "list", "--limit", "5"}, Args{"ulvo", "goods", "list", "-v"},
                           Args{"--format", "json", "ulvo", "product", "list"}}) {
    const Decision d = resolve(args);
    EXPECT_EQ(d.Outcome, kOutcomeUnchanged);
    EXPECT_TRUE(d.Transformations.empty());
    EXPECT_FALSE(d.TargetChanged);
    EXPECT_EQ(d.ResolvedTarget, "ulvo.product.list");
    EXPECT_EQ(d.Catalog, kLiveComplete);
    EXPECT_EQ(d.ResolvedArgs, args);
  }
}

// Typed line in, repaired line and decision out.
TEST_F(ResolverTest, RepairsTable) {
  // Counts and reasons default to "nothing", so a row spells them out only where a repair changes
  // the number of words or a gate blocks.
  struct Case {
    Args typed;
    Args resolved;
    Outcome outcome;
    std::vector<std::string> types;
    int generated = 0;
    int consumed = 0;
    std::string reason = {};
    std::string subreason = {};
  };
  // The counts follow the words: "ulvo.product.list" turns one word into three, giving 2
  // generated, while a legacy path of three words replaced by three others gives 0. In the legacy
  // row a flag stands inside the old path, so the path words are matched apart from the flags and
  // the flag ends up behind the new path.
  const std::vector<Case> cases{
      {{"ulvo.product.list", "--limit", "5"},
       {"ulvo", "product", "list", "--limit", "5"},
       kOutcomeAutoExecute,
       {"dotted_command_path"},
       2},
      {{"sellbox", "ulvo", "product", "list"}, {"ulvo", "product", "list"}, kOutcomeAutoExecute, {"duplicate_root"}, 0, 1},
      {{"sellbox", "sellbox", "ulvo.product.list"},
       {"ulvo", "product", "list"},
       kOutcomeAutoExecute,
       {"duplicate_root", "dotted_command_path"},
       2,
       2},
      {{"\u2014format", "json", "ulvo", "product", "list", "\u2013\u2013limit", "3"},
       {"--format", "json", "ulvo", "product", "list", "--limit", "3"},
       kOutcomeAutoExecute,
       {"unicode_dash", "unicode_dash"}},
      {{"ulvo", "product", "list", "--Page-Size=20"},
       {"ulvo", "product", "list", "--page-size=20"},
       kOutcomeAutoExecute,
       {"case_insensitive_flag"}},
      {{"ulvo", "--limit", "5", "product", "list"},
       {"ulvo", "product", "list", "--limit", "5"},
       kOutcomeAutoExecute,
       {"relocate_local_flag"}},
      {{"old", "--limit", "5", "group", "list"},
       {"ulvo", "product", "list", "--limit", "5"},
       kOutcomeAutoExecute,
       {"declared_legacy_path"}},
      {{"shop", "list", "--limit", "2"},
       {"ulvo", "product", "list", "--limit", "2"},
       kOutcomeAutoExecute,
       {"mcp_service_alias"},
       1},
      {{"product", "list"}, {"ulvo", "product", "list"}, kOutcomeAutoExecute, {"unique_missing_prefix"}, 1},
      {{"ulvo", "list"}, {"ulvo", "product", "list"}, kOutcomeAutoExecute, {"unique_missing_prefix"}, 1},
      {{"ulvo", "product", "schema"}, {"schema", "ulvo.product"}, kOutcomeAutoExecute, {"schema_operator_position"}, 0, 1},
      {{"schema", "sellbox.ulvo.product"}, {"schema", "ulvo.product"}, kOutcomeAutoExecute, {"schema_root_prefix"}},
      // Gates.
      {{"shop", "delete", "--id", "1"},
       {"ulvo", "product", "delete", "--id", "1"},
       kOutcomeReject,
       {"mcp_service_alias"},
       1,
       0,
       "confirmation_required",
       "compatibility_target_changed"},
      {{"orders", "get", "--id", "1"},
       {"ulvo", "order", "get", "--id", "1"},
       kOutcomeReject,
       {"mcp_service_alias"},
       1,
       0,
       "unknown_command",
       "compatibility_unsafe_candidate"},
      {{"product", "delete", "--id", "1"},
       {"ulvo", "product", "delete", "--id", "1"},
       kOutcomeReject,
       {"unique_missing_prefix"},
       1,
       0,
       "confirmation_required",
       "compatibility_target_changed"},
      {{"order", "get"},
       {"ulvo", "order", "get"},
       kOutcomeReject,
       {"unique_missing_prefix"},
       1,
       0,
       "unknown_command",
       "compatibility_unsafe_candidate"},
      {{"old", "group", "delete", "--id", "1", "--yes"},
       {"ulvo", "product", "delete", "--id", "1", "--yes"},
       kOutcomeReject,
       {"declared_legacy_path"},
       0,
       0,
       "confirmation_required",
       "compatibility_target_changed"},
      // A confirmation only a repair would produce is never passed on.
      {{"ulvo", "product", "delete", "--id", "1", "\u2014yes"},
       {"ulvo", "product", "delete", "--id", "1", "\u2014yes"},
       kOutcomeUnchanged,
       {}},
      {{"ulvo", "product", "delete", "--id", "1", "--YES"},
       {"ulvo", "product", "delete", "--id", "1"},
       kOutcomeReject,
       {},
       0,
       1,
       "confirmation_required",
       "compatibility_confirmation_normalized"},
  };
  for (const auto& c : cases) {
    // Adds the typed line to any failure message, as all rows share the same checks.
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    const Decision d = resolve(c.typed);
    EXPECT_EQ(d.ResolvedArgs, c.resolved);
    EXPECT_EQ(d.Outcome, c.outcome);
    EXPECT_EQ(typesOf(d), c.types);
    EXPECT_EQ(d.GeneratedTokens, c.generated);
    EXPECT_EQ(d.ConsumedSyntaxTokens, c.consumed);
    EXPECT_EQ(d.BlockingReason, c.reason);
    EXPECT_EQ(d.BlockingSubreason, c.subreason);
    // Safe follows the blocking reason in all these rows. The exception is a mutating legacy path
    // without a confirmation flag, which clears Safe with no reason and has its own test below.
    EXPECT_EQ(d.Safe, c.reason.empty());
    // Rejected rows have to account for their words as well, including the one where "--YES" was
    // removed.
    EXPECT_TRUE(d.AllTokensConsumed);
  }
}

TEST_F(ResolverTest, TargetsAndEvidence) {
  const Decision d = resolve({"product", "list"});
  // The original target is the typed words joined by dots, before the missing "ulvo" was added.
  EXPECT_EQ(d.OriginalTarget, "product.list");
  EXPECT_EQ(d.ResolvedTarget, "ulvo.product.list");
  EXPECT_TRUE(d.TargetChanged);
  EXPECT_EQ(d.Catalog, kLiveComplete);
  ASSERT_EQ(d.Transformations.size(), 1u);
  EXPECT_EQ(d.Transformations[0].Level, kProofC);
  // The evidence text names the rule, then the source and status of the record's catalog, then why
  // the command was eligible.
  EXPECT_EQ(d.Transformations[0].Evidence, "catalog_unique_contiguous_suffix:live:complete:read_only_idempotent");
  EXPECT_TRUE(d.CanApplySafe());

  const Decision unknown = resolve({"nothing", "here"});
  EXPECT_EQ(unknown.Outcome, kOutcomeUnchanged);
  // With no record selected the input's evidence stays, and the empty resolved target shows that
  // nothing was guessed.
  EXPECT_EQ(unknown.Catalog, in.Catalog);
  EXPECT_TRUE(unknown.ResolvedTarget.empty());
}

TEST_F(ResolverTest, TailAfterDelimiterIsNeverTouched) {
  // Each word after the delimiter would be a candidate for repair in front of it: a typographic
  // dash, a dotted word, the root name and a flag in the wrong case.
  const Args typed{"ulvo.product.list", "--", "\u2014limit", "a.b.c", "sellbox", "--Limit"};
  const Decision d = resolve(typed);
  EXPECT_EQ(d.ResolvedArgs, (Args{"ulvo", "product", "list", "--", "\u2014limit", "a.b.c", "sellbox", "--Limit"}));
  // The dotted word is expanded before the normalized copy is taken, so with no path repair after
  // it both vectors are the same.
  EXPECT_EQ(d.NormalizedArgs, d.ResolvedArgs);
  EXPECT_EQ(d.Outcome, kOutcomeAutoExecute);
}

TEST_F(ResolverTest, MutatingLegacyPathNeedsCatalogVouching) {
  Decision d = resolve({"old", "group", "delete", "--id", "1"});
  // The outcome alone does not permit unattended use. No block is recorded here, yet Safe is
  // false, and so kModeSafe hands back the line as typed.
  EXPECT_EQ(d.Outcome, kOutcomeAutoExecute);
  EXPECT_FALSE(d.Safe);
  EXPECT_FALSE(d.CanApplySafe());
  EXPECT_EQ(d.ArgsForMode(kModeSafe), d.OriginalArgs);

  // Record 1 is the delete command. Marking its legacy path is the only change, and it is enough
  // to let the repaired line through.
  in.Commands[1].LegacyPaths[0].SafeForMutation = true;
  d = resolve({"old", "group", "delete", "--id", "1"});
  EXPECT_TRUE(d.CanApplySafe());
  EXPECT_EQ(d.ArgsForMode(kModeSafe), (Args{"ulvo", "product", "delete", "--id", "1"}));
}

TEST_F(ResolverTest, LegacyPathsMatchExactlyAndUniquely) {
  // Letter case differs: a declared spelling is compared byte for byte.
  EXPECT_TRUE(resolve({"Old", "group", "list"}).Transformations.empty());
  // An unknown flag makes the parse against the record fail.
  EXPECT_TRUE(resolve({"old", "group", "list", "--bogus"}).Transformations.empty());
  // Two commands declaring one legacy path pick neither.
  CommandSpec other = resolverSpec({"ulvo", "shop", "list"});
  // This read-only command declares the same old path as the list record, so the path no longer
  // points to one command.
  other.LegacyPaths = {{{"old", "group", "list"}, false}};
  in.Commands.push_back(other);
  EXPECT_TRUE(resolve({"old", "group", "list"}).Transformations.empty());
}

TEST_F(ResolverTest, ServiceAliasCandidates) {
  // A copy of the same command identity merges; the higher-priority
  // evidence supplies the path.
  CommandSpec copy = in.Commands[0];
  // Complete seed evidence ranks at 10 and complete live evidence at 40, so the merged candidate
  // has to report the live one.
  copy.Evidence = {"r2", kCatalogStatusComplete, kCatalogSourceSeed, false};
  in.Commands.push_back(copy);
  Decision d = resolve({"shop", "list"});
  EXPECT_EQ(typesOf(d), (std::vector<std::string>{"mcp_service_alias"}));
  EXPECT_EQ(d.Catalog, kLiveComplete);

  // A different identity under the same alias: no repair.
  CommandSpec rival = resolverSpec({"qmv", "store", "items"});
  // The rival has another path and so another RPCName. It cannot merge with the list command, and
  // the alias becomes ambiguous.
  rival.ServiceAliases = {{"shop", "list"}};
  in.Commands.push_back(rival);
  EXPECT_TRUE(resolve({"shop", "list"}).Transformations.empty());
  // Only the rival is removed; the merged copy stays as record 4 and is used again below.
  in.Commands.pop_back();

  // The alias is read past an unknown flag, but the command refuses it.
  EXPECT_TRUE(resolve({"shop", "--bogus", "list"}).Transformations.empty());

  // Candidate-only records do not answer to a service alias. Both copies have to be marked, or the
  // other one would still match.
  in.Commands[0].CandidateOnly = true;
  in.Commands[4].CandidateOnly = true;  // the merged copy too
  EXPECT_TRUE(resolve({"shop", "list"}).Transformations.empty());
}

TEST_F(ResolverTest, CompletionNeedsUniqueTrustedCandidate) {
  // Untrusted evidence of the only candidate.
  for (const CatalogEvidence& e : {CatalogEvidence{"", kCatalogStatusComplete, kCatalogSourceLive, false},
                                   CatalogEvidence{"r", kCatalogStatusFallback, kCatalogSourceLive, false},
                                   CatalogEvidence{"r", kCatalogStatusComplete, kCatalogSourceLastGood, false}}) {
    // The three cases fail for different reasons: an empty revision, a fallback status on a live
    // source, and a last-good source whose fourth field is false.
    in.Commands[0].Evidence = e;
    EXPECT_TRUE(resolve({"product", "list"}).Transformations.empty());
  }
  in.Commands[0].Evidence = kLiveComplete;
  // A copy of the same identity from another catalog is one candidate.
  CommandSpec copy = in.Commands[0];
  copy.Evidence = {"r9", kCatalogStatusComplete, kCatalogSourceSeed, false};
  // The copy is candidate-only and from a weaker source. It must neither make the completion
  // ambiguous nor displace the live evidence of the regular record.
  copy.CandidateOnly = true;
  in.Commands.push_back(copy);
  const Decision merged = resolve({"product", "list"});
  EXPECT_EQ(merged.ResolvedArgs, (Args{"ulvo", "product", "list"}));
  EXPECT_EQ(merged.Catalog, kLiveComplete);
  // The copy is removed first so that the next check has exactly two different identities for the
  // same words.
  in.Commands.pop_back();
  // A second identity that completes the same words.
  in.Commands.push_back(resolverSpec({"qmv", "product", "list"}));
  EXPECT_TRUE(resolve({"product", "list"}).Transformations.empty());
  // Without full identity two copies of one path never merge.
  in.Commands.pop_back();
  CommandSpec anonymous = in.Commands[0];
  // The name is cleared on both records. They are then equal in every field, but without an
  // RPCName they count as two candidates and the completion is dropped.
  anonymous.RPCName.clear();
  in.Commands[0].RPCName.clear();
  in.Commands.push_back(anonymous);
  EXPECT_TRUE(resolve({"product", "list"}).Transformations.empty());
}

TEST_F(ResolverTest, CompletionWithAmbiguousFlagIsRejected) {
  // "--Limit" now equals both "limit" and "LIMIT" when case is ignored and neither of them
  // exactly, so no choice can be made.
  in.Commands[0].Flags.push_back({"LIMIT", "", true});
  const Decision d = resolve({"product", "list", "--Limit", "3"});
  // The path completion is still recorded although the line is rejected, and the flag stays in the
  // resolved line as it was typed.
  EXPECT_EQ(typesOf(d), (std::vector<std::string>{"unique_missing_prefix"}));
  EXPECT_EQ(d.ResolvedArgs, (Args{"ulvo", "product", "list", "--Limit", "3"}));
  EXPECT_EQ(d.Outcome, kOutcomeReject);
  EXPECT_EQ(d.BlockingReason, "unknown_flag");
  EXPECT_EQ(d.BlockingSubreason, "compatibility_flag_ambiguous");
  // The same flag on the exact command: rejected with nothing applied.
  const Decision exact = resolve({"ulvo", "product", "list", "--Limit", "3"});
  EXPECT_TRUE(exact.Transformations.empty());
  // Here the rejection comes from the block itself, since a decision without transformations does
  // not reach the final choice of outcome.
  EXPECT_EQ(exact.Outcome, kOutcomeReject);
  EXPECT_EQ(exact.BlockingSubreason, "compatibility_flag_ambiguous");
}

TEST_F(ResolverTest, NoRepairProducesAConfirmation) {
  // Even a root-level confirmation typed with a typographic dash is not
  // consent, on any command.
  in.RootFlags.push_back({"yes", "y", false});
  const Decision d = resolve({"\u2014yes", "ulvo", "product", "list"});
  // The repaired line is still reported, dash included. Counting confirmations gives none typed
  // and one produced, which is what blocks it; kModeSafe then returns the original words.
  EXPECT_EQ(d.ResolvedArgs, (Args{"--yes", "ulvo", "product", "list"}));
  EXPECT_EQ(d.Outcome, kOutcomeReject);
  EXPECT_EQ(d.BlockingReason, "confirmation_required");
  EXPECT_EQ(d.BlockingSubreason, "compatibility_confirmation_normalized");
  EXPECT_EQ(d.ArgsForMode(kModeSafe), d.OriginalArgs);
  // Typed exactly, the same flag counts once on both sides, so nothing is blocked.
  EXPECT_EQ(resolve({"--yes", "ulvo", "product", "list"}).Outcome, kOutcomeUnchanged);
}

TEST_F(ResolverTest, SpecsFromKnownPathsWhenNoCommands) {
  // Commands stays empty, which makes the resolver derive its records from the known paths and
  // default flags.
  ResolverInput bare;
  bare.KnownPaths = {{"ulvo"}, {"ulvo", "list"}};
  bare.DefaultFlags = {{"yes", "y", false}};
  bare.Catalog = kLiveComplete;
  const std::vector<CommandSpec> specs = commandSpecs(bare);
  ASSERT_EQ(specs.size(), 2u);
  // "ulvo" is extended by "ulvo list" and is therefore a group; the longer path has nothing below
  // it.
  EXPECT_FALSE(specs[0].Executable);
  EXPECT_TRUE(specs[1].Executable);
  EXPECT_EQ(specs[1].ConfirmationFlag, "yes");
  EXPECT_EQ(specs[1].Evidence, kLiveComplete);
  // The "-y" was typed as is, so it is counted once before and once after the dotted word is
  // expanded, and the repair may run.
  const Decision d = Resolve({"ulvo.list", "-y"}, bare);
  EXPECT_EQ(d.ResolvedArgs, (Args{"ulvo", "list", "-y"}));
  EXPECT_EQ(d.Outcome, kOutcomeAutoExecute);
}

// Covers the ranking and the acceptance rule for evidence, then merges two copies of one command
// that disagree.
TEST(ResolverCandidates, EvidencePriorityAndSupport) {
  EXPECT_EQ(catalogEvidencePriority({"r", kCatalogStatusComplete, kCatalogSourceLive, false}), 40);
  EXPECT_EQ(catalogEvidencePriority({"r", kCatalogStatusPartial, kCatalogSourceLive, false}), 30);
  EXPECT_EQ(catalogEvidencePriority({"r", kCatalogStatusComplete, kCatalogSourceLastGood, true}), 20);
  // Last-good evidence ranks only when its fourth field is true; with false it falls below the
  // seed catalog.
  EXPECT_EQ(catalogEvidencePriority({"r", kCatalogStatusComplete, kCatalogSourceLastGood, false}), 0);
  EXPECT_EQ(catalogEvidencePriority({"r", kCatalogStatusComplete, kCatalogSourceSeed, false}), 10);
  // The accepted statuses depend on the source. A seed catalog is accepted as fallback but not as
  // partial, and a revision of blanks is refused even for complete live evidence.
  EXPECT_TRUE(evidenceSupportsUniqueCompletionCandidate("r", kCatalogStatusFallback, kCatalogSourceSeed, false));
  EXPECT_FALSE(evidenceSupportsUniqueCompletionCandidate("r", kCatalogStatusPartial, kCatalogSourceSeed, false));
  EXPECT_TRUE(evidenceSupportsUniqueCompletionCandidate("r", kCatalogStatusFallback, kCatalogSourceLastGood, true));
  EXPECT_FALSE(evidenceSupportsUniqueCompletionCandidate(" ", kCatalogStatusComplete, kCatalogSourceLive, false));

  UniqueCompletionCandidate a, b;
  a.spec = resolverSpec({"x", "y"});
  // Copy `a` drops to seed evidence with a rank of 10, while `b` keeps live evidence at 40 but has
  // the more cautious flags.
  a.spec.Evidence.Source = kCatalogSourceSeed;
  b.spec = resolverSpec({"x", "y"});
  b.spec.Mutating = true;
  b.spec.Idempotent.reset();
  b.spec.CandidateOnly = true;
  const UniqueCompletionCandidate m = mergeUniqueCompletionCandidate(a, b);
  EXPECT_EQ(m.spec.Evidence, kLiveComplete);  // the higher priority copy is kept
  // The merged record must not look more harmless than the copies: mutation stays set and unknown
  // idempotency stays unknown.
  EXPECT_TRUE(m.spec.Mutating);
  EXPECT_FALSE(m.spec.Idempotent.has_value());
  // `b` has the stronger evidence and is candidate-only, yet the result is not, because `a` is a
  // regular record of the same command.
  EXPECT_FALSE(m.spec.CandidateOnly);
}

}  // namespace
}  // namespace sellbox::compat
