/*
 * Runs applyPreParseCorrections over a fixture command tree and checks both the returned vector
 * and the annotations left on the root. Tests share a fixture holding the tree, an engine with the
 * default handlers and a guard on the mode variable; a test swaps the engine or the mode when that
 * is its subject. Annotations outlive a call, so assertions read them before the next call
 * replaces them, and some tests plant stale ones to prove that they are cleared. The last tests
 * cover two helpers on their own.
 */
#include "app/repair/precorrections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/repair/repair_test_tree.hpp"
#include "app/repair/unknown_flags.hpp"
#include "compat/records.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/handlers/handlers.hpp"
#include "strutil/scoped_env.hpp"

namespace sellbox::app {
namespace {

using repairfixture::Tree;
using ::testing::ElementsAre;
using PreParseStrings = std::vector<std::string>;

// On the long road, flag value normalisation and the final leaf filter come after the handler
// phase and are skipped when the engine has no pre-parse handler, so a bare engine would not
// exercise them.
std::unique_ptr<pipeline::Engine> defaultPreParseEngine() {
  auto engine = pipeline::NewEngine();
  pipeline::handlers::RegisterDefaultHandlers(*engine);
  return engine;
}

// Rewrites a placeholder word into a command path, recording the flags it
// was shown on every run, or fails when told to.
class ScriptedPreParseHandler final : public pipeline::Handler {
 public:
  // The vector is borrowed and written to in Handle, so it must outlive the last correction run,
  // though not the engine itself.
  explicit ScriptedPreParseHandler(std::vector<std::vector<std::string>>* seen, bool fail = false)
      : seen_(seen), fail_(fail) {}
  std::expected<void, errors::Error> Handle(pipeline::Context& ctx) override {
    if (fail_) return std::unexpected(errors::NewInternal("handler fault", {}));
    std::vector<std::string> names;
    for (const auto& f : ctx.FlagSpecs) names.push_back(f.Name);
    seen_->push_back(names);
    // Fires on the first word alone. The second run sees tools there and leaves the line as it is,
    // which lets the loop settle.
    if (!ctx.Args.empty() && ctx.Args.front() == "redirect") ctx.Args = {"tools", "show", "--verbose", "yes"};
    return {};
  }
  std::string_view Name() const override { return "scripted"; }
  pipeline::Phase Phase() const override { return pipeline::PhasePreParse; }

 private:
  std::vector<std::vector<std::string>>* seen_;
  bool fail_;
};

class PreParseCorrectionsTest : public ::testing::Test {
 protected:
  Tree t;
  std::unique_ptr<pipeline::Engine> engine = defaultPreParseEngine();
  // The mode is read from the environment during a correction, not stored, so a nested guard in a
  // test body takes effect from the next call on.
  strutil::ScopedEnv mode{"SELLBOX_COMPAT_MODE", ""};

  // On an error the expectation fails and an empty vector is returned, so a loop over several
  // lines still goes on to the remaining ones.
  PreParseStrings correct(const PreParseStrings& args) {
    auto r = applyPreParseCorrections(t.root, engine.get(), args);
    EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(args);
    return r.value_or(PreParseStrings{});
  }
};

TEST_F(PreParseCorrectionsTest, RepairsCommandLines) {
  struct Case {
    // ignored holds flag names without values: --pageSize 3 loses both words but is listed as
    // --pageSize, and --bogus=1 as --bogus. The parsed form of "--all yes" is the single word
    // --all=true, because a bare switch would leave yes behind as a positional.
    PreParseStrings typed, parsed, ignored;
  } cases[] = {
      {{"shop.items.list-items", "--limit", "1,000"}, {"shop", "items", "list-items", "--limit", "1000"}, {}},
      {{"shop", "items", "list-items", "--pageSize", "3", "--limit", "5"},
       {"shop", "items", "list-items", "--limit", "5"},
       {"--pageSize"}},
      {{"shop", "items", "list-items", "--all", "yes", "--bogus=1"},
       {"shop", "items", "list-items", "--all=true"},
       {"--bogus"}},
      // The tail after "--" is the command's own and never touched.
      {{"shop", "items", "list-items", "--bogus=1", "--", "--limit", "1,000"},
       {"shop", "items", "list-items", "--", "--limit", "1,000"},
       {"--bogus"}},
      // Unknown flags of mutating commands stay for the parser to refuse.
      {{"shop", "items", "delete-item", "--id", "7", "--nmae", "x"},
       {"shop", "items", "delete-item", "--id", "7", "--nmae", "x"},
       {}},
      {{"tools", "wipe", "--bogus"}, {"tools", "wipe", "--bogus"}, {}},
      {{"tools", "raw", "--bogus"}, {"tools", "raw", "--bogus"}, {}},
      {{"tools", "show", "--bogus", "--verbose"}, {"tools", "show", "--verbose"}, {"--bogus"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct(c.typed), c.parsed) << ::testing::PrintToString(c.typed);
    // Has to be read before the next round, since each correction starts by clearing this list.
    EXPECT_EQ(ignoredUnknownFlags(&t.root), c.ignored) << ::testing::PrintToString(c.typed);
  }
}

TEST_F(PreParseCorrectionsTest, LinesTheParserTakesAsTypedComeBackUnchanged) {
  // "shop items" is a group and is accepted because -h asks for help; otherwise the line must end
  // at a runnable command without subcommands.
  for (const PreParseStrings& typed : std::vector<PreParseStrings>{
           {"shop", "items", "list-items", "--limit", "5", "--name", "x y"},
           {"-f", "json", "shop", "items", "list-items", "--all", "--limit=5"},
           {"tools", "show", "--verbose", "-v", "--timeout", "9"},
           {"shop", "items", "delete-item", "--id", "7", "--yes"},
           {"shop", "items", "list-items", "--help"},
           {"shop", "items", "-h"},
       }) {
    // A leftover block reason must not survive: the short way records a fresh unchanged decision
    // in its place, without calling the resolver.
    t.root.Annotations[std::string(compat::kAnnotationBlockReason)] = "stale";
    EXPECT_EQ(correct(typed), typed) << ::testing::PrintToString(typed);
    EXPECT_TRUE(ignoredUnknownFlags(&t.root).empty()) << ::testing::PrintToString(typed);
    EXPECT_FALSE(compatibilityBlockError(&t.root)) << ::testing::PrintToString(typed);
    EXPECT_THAT(t.root.Annotation(compat::kAnnotationDecision), ::testing::HasSubstr("\"outcome\":\"unchanged\""));
  }
  // Exact names and flags whose values still need normalising, or a flag
  // typed before the command that owns it, go the long road and are repaired.
  EXPECT_EQ(correct({"shop", "items", "list-items", "--limit", "1,000"}),
            (PreParseStrings{"shop", "items", "list-items", "--limit", "1000"}));
  // Here yes is looked up as a subcommand, since --all takes no following word, so the line is not
  // accepted as typed. The 1,000 above passes that check and is turned away later, when its
  // normalised value differs from the typed one.
  EXPECT_EQ(correct({"shop", "items", "list-items", "--all", "yes"}),
            (PreParseStrings{"shop", "items", "list-items", "--all=true"}));
}

TEST_F(PreParseCorrectionsTest, NeverRepairsTowardsAConfirmation) {
  for (const PreParseStrings& typed : std::vector<PreParseStrings>{
           {"shop", "items", "delete-item", "--id", "7", "--ye"},
           {"shop", "items", "delete-item", "--id", "7", "--yess"},
           {"shop", "items", "delete-item", "--id", "7", "--YES"},
           {"tools", "wipe", "--Yes"},
           {"tools", "wipe", "--ye"},
           {"tools", "wipe", "\u2014yes"},
       }) {
    // The typo may be kept or dropped; what must not appear is a spelling that confirms. Repairing
    // --ye to --yes would approve a deletion nobody confirmed.
    for (const std::string& token : correct(typed)) {
      EXPECT_TRUE(token != "--yes" && token != "-y" && !token.starts_with("--yes=")) << ::testing::PrintToString(typed);
    }
  }
}

TEST_F(PreParseCorrectionsTest, AmbiguousFlagSpellingIsLeftForTheParser) {
  const PreParseStrings typed{"shop", "items", "pick-items", "--LIMIT", "3", "--bogus"};
  // An ambiguous flag ends the corrections right after the resolver, before the unknown-flag
  // filters, so even --bogus stays in the line and is not listed as ignored.
  EXPECT_EQ(correct(typed), typed);
  EXPECT_TRUE(ignoredUnknownFlags(&t.root).empty());
  EXPECT_EQ(t.root.Annotation(compat::kAnnotationAmbiguousFlagError), "true");
  EXPECT_TRUE(compatibilityBlockError(t.pickItems));

  // Outside mode "safe" the block is recorded but the parser's own error stands.
  strutil::ScopedEnv shadow{"SELLBOX_COMPAT_MODE", "shadow"};
  EXPECT_EQ(correct(typed), typed);
  // The first call set this annotation on the same root, so its absence shows that the second call
  // removed it.
  EXPECT_FALSE(t.root.Annotations.contains(std::string(compat::kAnnotationAmbiguousFlagError)));
}

TEST_F(PreParseCorrectionsTest, CompletionRequestsKeepTheWordBeingCompleted) {
  for (const PreParseStrings& typed : std::vector<PreParseStrings>{
           {"__complete", "shop", "items", "list-items", "--lim"},
           {"__completeNoDesc", "tools", "show", "--verb"},
       }) {
    // The check on the first word comes before any repair. Without it the half-typed --lim could
    // be dropped as an unknown flag and the completer would have nothing to complete.
    EXPECT_EQ(correct(typed), typed);
    EXPECT_TRUE(ignoredUnknownFlags(&t.root).empty());
  }
}

TEST_F(PreParseCorrectionsTest, EachCallStartsWithoutTheIgnoredFlagsOfTheLastOne) {
  (void)correct({"shop", "items", "list-items", "--bogus=1"});
  ASSERT_THAT(ignoredUnknownFlags(&t.root), ElementsAre("--bogus"));
  (void)correct({"shop", "items", "list-items"});
  // This line is taken as typed and never reaches the filters, so the clearing at the start of the
  // call is what empties the list.
  EXPECT_TRUE(ignoredUnknownFlags(&t.root).empty());
}

TEST_F(PreParseCorrectionsTest, HiddenCommandIsNotResolvedAndLeavesNoDecision) {
  for (std::string_view key : {compat::kAnnotationDecision, compat::kAnnotationBlockReason,
                               compat::kAnnotationAmbiguousFlagError, compat::kAnnotationExecutionReceipt}) {
    t.root.Annotations[std::string(key)] = "stale";
  }
  // The value of -f is stepped over; otherwise json would be looked up as a command name and end
  // the search.
  EXPECT_EQ(exactAgentDiscoveryHiddenCommand(&t.root, {"-f", "json", "internal", "probe"}), t.probe);
  EXPECT_EQ(correct({"internal", "probe"}), (PreParseStrings{"internal", "probe"}));
  for (std::string_view key : {compat::kAnnotationDecision, compat::kAnnotationBlockReason,
                               compat::kAnnotationAmbiguousFlagError, compat::kAnnotationExecutionReceipt}) {
    // For a hidden command the old entries are erased and no unchanged decision is written, unlike
    // for other lines taken as typed.
    EXPECT_FALSE(t.root.Annotations.contains(std::string(key))) << key;
  }
  EXPECT_FALSE(compatibilityBlockError(t.probe));

  // Only exact names count, and a positional after the path is no command.
  EXPECT_EQ(exactAgentDiscoveryHiddenCommand(&t.root, {"Internal", "probe"}), nullptr);
  EXPECT_EQ(exactAgentDiscoveryHiddenCommand(&t.root, {"internal", "probe", "word"}), nullptr);
  EXPECT_EQ(exactAgentDiscoveryHiddenCommand(&t.root, {"shop", "items"}), nullptr);
  // With flags alone no command has been named, so the root itself is not reported.
  EXPECT_EQ(exactAgentDiscoveryHiddenCommand(&t.root, {"-v"}), nullptr);
}

TEST_F(PreParseCorrectionsTest, PhaseRunsAgainOnTheCommandItsRewriteReaches) {
  std::vector<std::vector<std::string>> seen;
  engine = pipeline::NewEngine();
  engine->Register(std::make_unique<ScriptedPreParseHandler>(&seen));
  EXPECT_THAT(correct({"redirect"}), ElementsAre("tools", "show", "--verbose=true"));
  // "redirect" names no command, so the first run is shown the root's flags. Its rewrite reaches
  // "tools show", which is not visited yet, and the phase runs once more with that command's
  // flags. The second run stays there and the loop ends. Only then does "--verbose yes" become
  // --verbose=true.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0], ElementsAre("version", "debug", "format", "timeout"));
  EXPECT_THAT(seen[1], ElementsAre("verbose", "debug", "format", "timeout"));
}

TEST_F(PreParseCorrectionsTest, HandlerFailureIsReturned) {
  std::vector<std::vector<std::string>> seen;
  engine = pipeline::NewEngine();
  engine->Register(std::make_unique<ScriptedPreParseHandler>(&seen, true));
  // Called directly because the helper would report the expected error as a test failure.
  auto r = applyPreParseCorrections(t.root, engine.get(), {"tools", "show"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "handler fault");
}

TEST(CollectCommandFlagInfoTest, LocalThenInheritedFirstNameWins) {
  Tree t;
  std::vector<pipeline::FlagInfo> infos = collectCommandFlagInfo(t.listItems);
  std::vector<std::string> seen;
  for (const auto& f : infos) seen.push_back(f.Name + ":" + f.Type);
  // Names are sorted within the local group and again within the inherited one, not across both.
  // The root's version flag is missing because it is not persistent.
  EXPECT_THAT(seen, ElementsAre("all:bool", "limit:int", "name:string", "debug:bool", "format:string", "timeout:int"));
  EXPECT_TRUE(collectCommandFlagInfo(nullptr).empty());
}

TEST(SplitArgsAtDelimiterTest, SplitsAtTheFirstExactDelimiter) {
  // The delimiter stays at the front of the tail, so head followed by tail gives back the input;
  // the second "--" is an ordinary word of the tail.
  auto [head, tail] = splitArgsAtDelimiter({"a", "--x", "--", "b", "--"});
  EXPECT_THAT(head, ElementsAre("a", "--x"));
  EXPECT_THAT(tail, ElementsAre("--", "b", "--"));
  auto [whole, none] = splitArgsAtDelimiter({"a"});
  EXPECT_THAT(whole, ElementsAre("a"));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace sellbox::app
