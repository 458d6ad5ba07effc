/*
 * Stores the resolver's decision as annotations on the root command and reads them back as a
 * suggestion or an error. setCompatibilityDecision has to run first;
 * compatibilitySuggestionFromCommand and compatibilityBlockError find nothing until it has
 * written. Writer and readers go through Root(), so any command of the tree can be passed.
 * configureCompatibilityAmbiguousFlagError puts a handler on the root that reports a recorded
 * block in place of the ordinary flag error.
 */
#include "compat/records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "cobracmd/command.hpp"
#include "compat/reasons.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::compat {

namespace {

using cobracmd::Command;
using strutil::Trim;

// A missing key and an empty value look the same to callers, which treat both as not set.
std::string recordsAnnotation(const Command& cmd, std::string_view key) {
  auto it = cmd.Annotations.find(std::string(key));
  return it == cmd.Annotations.end() ? std::string() : it->second;
}

std::string recordsDecisionRecord(const Mode& mode, const Decision& d) {
  jsonstrict::Value record = jsonstrict::Value::object();
  record["mode"] = mode.str();
  record["outcome"] = d.Outcome.str();
  // The key is left out when nothing was transformed, so a reader must not expect an empty list.
  if (!d.Transformations.empty()) {
    jsonstrict::Value types = jsonstrict::Value::array();
    for (const Transformation& t : d.Transformations) types.push_back(t.Type.str());
    record["transformations"] = std::move(types);
  }
  record["all_tokens_consumed"] = d.AllTokensConsumed;
  record["parameter_loss"] = d.ParameterLoss;
  record["target_changed"] = d.TargetChanged;
  // Only the fact of a block goes into this record; its reason and subreason are kept in
  // annotations of their own.
  record["blocked"] = !d.BlockingReason.empty();
  return jsonstrict::Encode(record);
}

// The command line an agent can rerun: words after the program name; for a
// schema lookup whose operand was moved into place, that operand as typed.
std::string recordsCommandPrefix(const std::string& target, const Decision& d) {
  if (target == "schema") {
    // The size is tested before To[0] is read, and it also makes To[1] valid below. With a second
    // word "ulvo.product" the operand keeps its dot; without such a transformation the general
    // form below is used.
    auto moved = std::ranges::find_if(d.Transformations, [](const Transformation& t) {
      return t.Type == kTransformSchemaOperatorPosition && t.To.size() == 2 && t.To[0] == "schema";
    });
    if (moved != d.Transformations.end()) return "sellbox schema " + moved->To[1];
  }
  std::string words = target;
  // The target "ulvo.product.list" becomes the words "ulvo product list".
  std::ranges::replace(words, '.', ' ');
  return "sellbox " + words;
}

nlohmann::json recordsSuggestion(const std::string& target, const Decision& d) {
  nlohmann::json s = nlohmann::json::object();
  s["compatibility_version"] = 1;
  s["mode"] = "suggest";
  s["decision"] = kOutcomeSuggest.str();
  s["executed"] = false;
  // The flags in this object are constants and do not depend on the decision: a suggestion is
  // reported as not executed and not complete.
  s["candidate"] = {{"path", target},
                    {"canonical_command_prefix", recordsCommandPrefix(target, d)},
                    {"complete", false},
                    {"executed", false},
                    {"rebind_required", true}};
  nlohmann::json transformations = nlohmann::json::array();
  for (const Transformation& t : d.Transformations) {
    transformations.push_back({{"type", t.Type.str()}, {"proof", t.Level.str()}, {"evidence", t.Evidence}});
  }
  s["transformations"] = std::move(transformations);
  s["all_tokens_consumed"] = d.AllTokensConsumed;
  s["parameter_loss"] = d.ParameterLoss;
  s["target_changed"] = d.TargetChanged;
  // One known field is enough to include the catalog, so the others may be empty strings.
  if (!d.Catalog.Revision.empty() || !d.Catalog.Status.empty() || !d.Catalog.Source.empty()) {
    s["catalog"] = {{"revision", d.Catalog.Revision}, {"status", d.Catalog.Status.str()},
                    {"source", d.Catalog.Source.str()}};
  }
  if (!d.BlockingReason.empty()) s["blocking_reason"] = d.BlockingReason;
  if (!d.BlockingSubreason.empty()) s["blocking_subreason"] = d.BlockingSubreason;
  return s;
}

// The views refer to string literals or constants, so a row owns no text.
struct RecordsBlockText {
  std::string_view reason;
  std::string_view subreason;
  std::string_view message;
  std::string_view hint;
};

// Matched in order; the last row takes every other block, which are the
// confirmation blocks of a changed or normalised target.
constexpr RecordsBlockText kRecordsBlockTexts[] = {
    {reasons::kUnknownCommand, "compatibility_unsafe_candidate",
     "the corrected command target is not proven read-only and idempotent",
     "Review the suggested canonical command and rerun that exact path; automatic target completion is disabled for "
     "commands with unknown or unsafe execution properties."},
    {reasons::kUnknownFlag, "compatibility_flag_ambiguous", "the long flag spelling matches more than one registered flag",
     "Use the exact long flag spelling shown by the canonical command schema."},
    {reasons::kUnknownFlag, "compatibility_flag_confusable", "the long flag spelling is not eligible for compatibility matching",
     "Use the exact registered flag spelling; Unicode lookalikes are never normalized."},
};
constexpr std::string_view kRecordsConfirmationMessage = "the corrected command target requires a new explicit confirmation";
constexpr std::string_view kRecordsConfirmationHint =
    "Review the corrected command target and rerun it with --yes only after confirming that exact target.";

}  // namespace

void setCompatibilityDecision(Command* root, const Mode& mode, const Decision& decision) {
  if (root == nullptr) return;
  // The annotations go to the top of the tree even if a subcommand was passed in.
  auto& a = root->Root().Annotations;
  a.erase(std::string(kAnnotationExecutionReceipt));
  a[std::string(kAnnotationDecision)] = recordsDecisionRecord(mode, decision);

  // Each optional annotation is erased before its condition is tested. Otherwise a value from an
  // earlier decision would remain when the new one does not set it.
  a.erase(std::string(kAnnotationRequestedPath));
  const std::string requested = Trim(decision.OriginalTarget);
  if (mode == kModeSafe && decision.CanApplySafe() && !requested.empty()) {
    a[std::string(kAnnotationRequestedPath)] = requested;
  }

  a.erase(std::string(kAnnotationSuggestion));
  const std::string target = Trim(decision.ResolvedTarget);
  // A suggestion needs a target and at least one transformation, and it is withheld if a token was
  // left over or a parameter lost.
  if (mode == kModeSuggest && !decision.Transformations.empty() && !target.empty() && decision.AllTokensConsumed &&
      !decision.ParameterLoss) {
    a[std::string(kAnnotationSuggestion)] = jsonstrict::Encode(recordsSuggestion(target, decision));
  }

  // Blocks are recorded in every mode: a typed vector that parses must still
  // be refused when its repair was found unsafe.
  a.erase(std::string(kAnnotationBlockReason));
  a.erase(std::string(kAnnotationBlockSubreason));
  if (!decision.BlockingReason.empty()) {
    a[std::string(kAnnotationBlockReason)] = decision.BlockingReason;
    a[std::string(kAnnotationBlockSubreason)] = decision.BlockingSubreason;
  }
}

std::optional<nlohmann::json> compatibilitySuggestionFromCommand(Command* cmd) {
  if (cmd == nullptr) return std::nullopt;
  const std::string raw = Trim(recordsAnnotation(cmd->Root(), kAnnotationSuggestion));
  if (raw.empty()) return std::nullopt;
  nlohmann::json decoded = jsonstrict::DecodeOrDiscarded<nlohmann::json>(raw);
  // Text that does not decode, a value that is not an object, and an empty object all count as no
  // suggestion, so callers need not tell these apart.
  if (decoded.is_discarded() || !decoded.is_object() || decoded.empty()) return std::nullopt;
  return decoded;
}

errors::Error compatibilityBlockError(Command* cmd) {
  if (cmd == nullptr) return {};
  const Command& root = cmd->Root();
  const std::string reason = Trim(recordsAnnotation(root, kAnnotationBlockReason));
  // An empty error means no block was recorded; the flag error handler below tests for exactly
  // that.
  if (reason.empty()) return {};
  const std::string subreason = Trim(recordsAnnotation(root, kAnnotationBlockSubreason));
  // The confirmation texts are the starting values and stay if no row matches.
  std::string_view message = kRecordsConfirmationMessage;
  std::string_view hint = kRecordsConfirmationHint;
  for (const RecordsBlockText& row : kRecordsBlockTexts) {
    // Both parts must match, because two rows share the reason for an unknown flag and differ only
    // in subreason.
    if (row.reason == reason && row.subreason == subreason) {
      message = row.message;
      hint = row.hint;
      break;
    }
  }
  return errors::NewValidation(std::string(message), {errors::WithReason(reason), errors::WithSubreason(subreason),
                                                      errors::WithHint(std::string(hint))});
}

void configureCompatibilityAmbiguousFlagError(Command* root, bool enabled) {
  if (root == nullptr) return;
  Command& r = root->Root();
  // The switch is set on each call, while the handler below is installed once and reads the switch
  // when an error occurs. Turning it off therefore works without removing the handler.
  if (enabled) {
    r.Annotations[std::string(kAnnotationAmbiguousFlagError)] = "true";
  } else {
    r.Annotations.erase(std::string(kAnnotationAmbiguousFlagError));
  }
  // Without this test a second call would take our own handler as the previous one and wrap it
  // again.
  if (recordsAnnotation(r, kAnnotationFlagErrorInstalled) == "true") return;
  cobracmd::FlagErrorFunc previous = r.GetFlagErrorFunc();
  // The previous handler is captured by value, as the local variable is gone by the time a flag
  // error occurs.
  r.SetFlagErrorFunc([previous](Command& c, const errors::Error& err) -> errors::Error {
    if (recordsAnnotation(c.Root(), kAnnotationAmbiguousFlagError) == "true") {
      // A recorded block replaces the flag error; with none recorded, the error goes on to the
      // previous handler.
      if (errors::Error blocked = compatibilityBlockError(&c)) return blocked;
    }
    return previous(c, err);
  });
  r.Annotations[std::string(kAnnotationFlagErrorInstalled)] = "true";
}

}  // namespace sellbox::compat
