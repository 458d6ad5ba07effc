/*
 * Checks the round trip of a decision through string annotations on a root command:
 * setCompatibilityDecision writes them, and the suggestion, block error and flag error handler
 * read them back. The RecordsTree fixture supplies a root with one leaf, so that tests can write
 * or read through either command while the annotations are always looked up on the root. State
 * carries over between the steps of a test, which is how the tests see that a later decision
 * clears what an earlier one left. The flag tests run the command tree for real and watch whether
 * the leaf body was reached.
 */
#include "compat/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"

namespace sellbox::compat {
namespace {

using cobracmd::Command;

// A missing key comes back as a visible marker, so that it can be told apart from a key stored
// with an empty value. BlockErrors relies on this: its last case expects an empty subreason to be
// present, not absent.
std::string recordsTestAnnotation(const Command& cmd, std::string_view key) {
  auto it = cmd.Annotations.find(std::string(key));
  return it == cmd.Annotations.end() ? "<absent>" : it->second;
}

// One dotted word becomes three, with no block and no parameter loss. Tests start from this
// decision and change a single field to show what that field alone does.
Decision recordsTestRepair() {
  Decision d;
  d.OriginalArgs = {"ulvo.orders.list"};
  d.ResolvedArgs = {"ulvo", "orders", "list"};
  d.Transformations.push_back(
      {kTransformDottedCommandPath, kProofA, {"ulvo.orders.list"}, {"ulvo", "orders", "list"}, std::string(kEvidenceDottedPath)});
  d.Outcome = kOutcomeAutoExecute;
  // The blanks around the target show that the requested path is stored trimmed: it is expected
  // back as "ulvo.orders.list".
  d.OriginalTarget = " ulvo.orders.list ";
  d.ResolvedTarget = "ulvo.orders.list";
  return d;
}

class RecordsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root.Use = "sellbox";
    auto child = std::make_unique<Command>();
    child->Use = "leaf";
    // The one registered flag is "--all", so "--al" in the flag tests is a near miss that the
    // parser refuses.
    child->Flags().Bool("all", "", false, "");
    // The lambda holds the fixture's address and sets `ran`, which is how a test learns that a
    // refused line did not reach the command body.
    child->Run = [this](Command&, const cobracmd::Args&) -> cobracmd::Result {
      ran = true;
      return {};
    };
    // The root takes ownership of the child. `leaf` merely points at it and is valid as long as
    // `root` is.
    leaf = &root.AddCommand(std::move(child));
  }

  errors::Error run(std::vector<std::string> args) {
    root.SetArgs(std::move(args));
    return root.ExecuteC().error;
  }

  Command root;
  Command* leaf = nullptr;
  bool ran = false;
};

TEST_F(RecordsTree, DecisionRecordAndRequestedPath) {
  // A receipt from an earlier stage is planted here; recording a decision has to remove it, as the
  // check below expects "<absent>".
  root.Annotations[std::string(kAnnotationExecutionReceipt)] = "{}";
  // The decision is given to the leaf but read from the root, so the function has to find the root
  // by itself.
  setCompatibilityDecision(leaf, kModeSafe, recordsTestRepair());
  // This compares text, so the order of the keys counts as well as their values.
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationDecision),
            R"({"mode":"safe","outcome":"auto_execute","transformations":["dotted_command_path"],)"
            R"("all_tokens_consumed":true,"parameter_loss":false,"target_changed":false,"blocked":false})");
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationRequestedPath), "ulvo.orders.list");
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationExecutionReceipt), "<absent>");
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationSuggestion), "<absent>");

  // The next decision replaces every key of the previous one.
  Decision none;
  none.OriginalTarget = "ulvo.orders.list";
  none.ResolvedTarget = "ulvo.orders.list";
  // With no transformations the list is left out of the record altogether instead of being written
  // as an empty array.
  setCompatibilityDecision(&root, kModeSuggest, none);
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationDecision),
            R"({"mode":"suggest","outcome":"unchanged","all_tokens_consumed":true,"parameter_loss":false,)"
            R"("target_changed":false,"blocked":false})");
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationRequestedPath), "<absent>");
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationSuggestion), "<absent>");

  setCompatibilityDecision(nullptr, kModeSafe, recordsTestRepair());  // nothing to write on
}

TEST_F(RecordsTree, SuggestionsInSuggestMode) {
  Decision d = recordsTestRepair();
  d.Catalog = {"rev-1", kCatalogStatusComplete, kCatalogSourceLive, true};
  setCompatibilityDecision(&root, kModeSuggest, d);
  // The same repair recorded a requested path under kModeSafe; under kModeSuggest it yields a
  // suggestion and no requested path.
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationRequestedPath), "<absent>");
  auto s = compatibilitySuggestionFromCommand(leaf);
  ASSERT_TRUE(s.has_value());
  // Both sides are parsed JSON, so key order does not matter here. The fourth catalog field, set
  // to true above, has no counterpart in the object.
  EXPECT_EQ(*s, nlohmann::json::parse(R"({
    "compatibility_version":1,"mode":"suggest","decision":"suggest","executed":false,
    "candidate":{"path":"ulvo.orders.list","canonical_command_prefix":"sellbox ulvo orders list",
                 "complete":false,"executed":false,"rebind_required":true},
    "transformations":[{"type":"dotted_command_path","proof":"A",
                        "evidence":"resolver_supplied_exact_known_command_path"}],
    "all_tokens_consumed":true,"parameter_loss":false,"target_changed":false,
    "catalog":{"revision":"rev-1","status":"complete","source":"live"}})"));

  // A schema lookup suggests the operand as it was moved into place; a block
  // is named in the suggestion.
  Decision schema;
  schema.Transformations.push_back(
      {kTransformSchemaOperatorPosition, kProofA, {"ulvo", "orders", "schema"}, {"schema", "ulvo.orders"}, "e"});
  // The resolved target is just "schema". The expected prefix "sellbox schema ulvo.orders"
  // therefore has to come from the words the transformation produced.
  schema.ResolvedTarget = "schema";
  schema.BlockingReason = "confirmation_required";
  setCompatibilityDecision(&root, kModeSuggest, schema);
  s = compatibilitySuggestionFromCommand(&root);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)["candidate"]["canonical_command_prefix"], "sellbox schema ulvo.orders");
  EXPECT_EQ((*s)["blocking_reason"], "confirmation_required");
  // Empty values are left out rather than written as empty strings: this decision has neither a
  // subreason nor catalog evidence.
  EXPECT_FALSE(s->contains("blocking_subreason"));
  EXPECT_FALSE(s->contains("catalog"));

  Decision lossy = recordsTestRepair();
  // A repair that loses a parameter is not suggested, and recording it also drops the schema
  // suggestion still stored from the step before.
  lossy.ParameterLoss = true;
  setCompatibilityDecision(&root, kModeSuggest, lossy);
  EXPECT_FALSE(compatibilitySuggestionFromCommand(&root).has_value());

  // Empty text, blanks, an array, an empty object and broken JSON must each read as no suggestion,
  // without an exception reaching the caller.
  for (const char* stored : {"", "  ", "[1]", "{}", "{"}) {
    root.Annotations[std::string(kAnnotationSuggestion)] = stored;
    EXPECT_FALSE(compatibilitySuggestionFromCommand(leaf).has_value()) << stored;
  }
  EXPECT_FALSE(compatibilitySuggestionFromCommand(nullptr).has_value());
}

TEST_F(RecordsTree, BlockErrors) {
  struct Case {
    const char* reason;
    const char* subreason;
    const char* message;
    const char* hintStart;
  };
  // The first and last rows share a reason but expect different messages, so the subreason picks
  // the text. Without a subreason the wording for a changed target is used.
  const Case cases[] = {
      {"unknown_command", "compatibility_unsafe_candidate",
       "the corrected command target is not proven read-only and idempotent", "Review the suggested canonical"},
      {"unknown_flag", "compatibility_flag_ambiguous", "the long flag spelling matches more than one registered flag",
       "Use the exact long flag spelling"},
      {"unknown_flag", "compatibility_flag_confusable",
       "the long flag spelling is not eligible for compatibility matching", "Use the exact registered flag spelling;"},
      {"confirmation_required", "compatibility_target_changed",
       "the corrected command target requires a new explicit confirmation", "Review the corrected command target"},
      {"unknown_command", "", "the corrected command target requires a new explicit confirmation",
       "Review the corrected command target"},
  };
  for (const Case& c : cases) {
    Decision d = recordsTestRepair();
    d.BlockingReason = c.reason;
    d.BlockingSubreason = c.subreason;
    // Blocks are recorded even in mode "off".
    setCompatibilityDecision(&root, kModeOff, d);
    EXPECT_EQ(recordsTestAnnotation(root, kAnnotationBlockSubreason), c.subreason);
    errors::Error err = compatibilityBlockError(leaf);
    ASSERT_TRUE(err) << c.reason;
    const errors::Structured* s = err.Find();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Category, errors::Category::Validation);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Reason, c.reason);
    EXPECT_EQ(s->Subreason, c.subreason);
    EXPECT_TRUE(s->Hint.starts_with(c.hintStart)) << s->Hint;
  }
  // The loop left a block behind. A decision without one must remove the keys, or the command
  // would go on being refused.
  setCompatibilityDecision(&root, kModeOff, recordsTestRepair());
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationBlockReason), "<absent>");
  EXPECT_FALSE(compatibilityBlockError(leaf));
  // A blank reason counts as no block.
  root.Annotations[std::string(kAnnotationBlockReason)] = "  ";
  EXPECT_FALSE(compatibilityBlockError(leaf));
  EXPECT_FALSE(compatibilityBlockError(nullptr));
}

TEST_F(RecordsTree, AmbiguousFlagSwitchReportsTheBlockInsteadOfTheFlagError) {
  int previousCalls = 0;
  // This handler is set before the switch is configured, so it is the one that gets wrapped. It
  // captures a local by reference, so the root must not be run after this test body ends.
  root.SetFlagErrorFunc([&](Command&, const errors::Error& err) {
    ++previousCalls;
    return err;
  });
  Decision d;
  d.BlockingReason = "unknown_flag";
  d.BlockingSubreason = "compatibility_flag_ambiguous";
  setCompatibilityDecision(&root, kModeSafe, d);

  for (int i = 0; i < 3; ++i) configureCompatibilityAmbiguousFlagError(&root, false);
  errors::Error err = run({"leaf", "--al"});
  ASSERT_TRUE(err);
  // The parser's own refusal passes through unchanged.
  EXPECT_EQ(err.Text(), "unknown flag: --al");
  ASSERT_NE(err.Find(), nullptr);
  EXPECT_EQ(err.Find()->Reason, "unknown_flag");
  EXPECT_EQ(err.Find()->Subreason, "");
  EXPECT_EQ(previousCalls, 1) << "the handler is wrapped once, however often it is configured";

  configureCompatibilityAmbiguousFlagError(&root, true);
  err = run({"leaf", "--al"});
  ASSERT_TRUE(err);
  ASSERT_NE(err.Find(), nullptr);
  EXPECT_EQ(err.Find()->Subreason, "compatibility_flag_ambiguous");
  // The count stays at 1 because the recorded block is answered directly, without asking the
  // wrapped handler.
  EXPECT_EQ(previousCalls, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(recordsTestAnnotation(root, kAnnotationFlagErrorInstalled), "true");

  // Without a recorded block the wrapped handler answers.
  setCompatibilityDecision(&root, kModeSafe, Decision{});
  // The switch is still on, yet the count rises to 2: both the switch and a recorded block are
  // needed to replace the parser's error.
  err = run({"leaf", "--al"});
  ASSERT_TRUE(err);
  EXPECT_EQ(previousCalls, 2);
}

TEST_F(RecordsTree, AFlagErrorIsNeverSwallowed) {
  // This handler answers with an empty error, which would turn a refused flag into success. The
  // original error text has to come back instead.
  root.SetFlagErrorFunc([](Command&, const errors::Error&) { return errors::Error{}; });
  configureCompatibilityAmbiguousFlagError(&root, true);
  errors::Error err = run({"leaf", "--al"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("--al"), std::string::npos) << err.Text();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace sellbox::compat
