// Resolves a typed command line the tree does not take as is into a Decision: exact match first, then path
// repairs (legacy paths, service aliases, completion), lexical and flag repairs, each step recorded as a
// transformation. Tokens after "--" are never touched, and no repair may produce a confirmation not typed exactly.
#include "compat/resolver.hpp"

#include <algorithm>
#include <set>

#include "compat/flag_repair.hpp"
#include "compat/legacy_paths.hpp"
#include "compat/lexical.hpp"
#include "compat/command_line_parse.hpp"
#include "compat/reasons.hpp"
#include "compat/suffix.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::compat {

namespace {

// A path of equal length does not count, so a path is not an extension of itself. commandSpecs
// depends on that when it compares each known path with the whole list, itself included.
bool resolverStartsWithPath(const std::vector<std::string>& longer, const std::vector<std::string>& prefix) {
  if (longer.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!equalPathSegment(longer[i], prefix[i])) return false;
  }
  return true;
}

// A later call replaces the reason of an earlier one, so the order of the checks in Resolve
// decides which reason is reported. Callers that must keep an earlier reason test BlockingReason
// first. Recorded transformations stay, so a rejected decision still shows what was attempted.
void resolverBlock(Decision& d, std::string_view reason, std::string_view subreason) {
  d.BlockingReason = std::string(reason);
  d.BlockingSubreason = std::string(subreason);
  d.Outcome = kOutcomeReject;
  d.Safe = false;
}

// Only the difference in word count is booked. {"shop","list"} becoming {"ulvo","product","list"}
// adds one generated token; three words replaced by three others add nothing. Resolve later checks
// the length of the repaired line against these sums.
void resolverAccountPathTokens(Decision& d, const Transformation& t) {
  const int from = static_cast<int>(t.From.size()), to = static_cast<int>(t.To.size());
  if (from > to) d.ConsumedSyntaxTokens += from - to;
  if (from < to) d.GeneratedTokens += to - from;
}

void resolverAppend(std::vector<Transformation>& into, const std::vector<Transformation>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

std::vector<std::string> resolverConcat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Confirmation tokens before "--": "--yes", "-y", and the selected command's
// own confirmation flag in long or short form, name part written exactly.
int resolverConfirmationCount(const std::vector<std::string>& args, const CommandSpec* spec) {
  // Both names stay empty without a record or a confirmation flag, and the comparisons below skip
  // empty names.
  std::string longName, shortName;
  if (spec) {
    const std::string confirmation = strutil::Trim(spec->ConfirmationFlag);
    if (!confirmation.empty()) {
      longName = "--" + confirmation;
      for (const FlagSpec& flag : spec->Flags) {
        if (flag.Name == confirmation && !flag.Shorthand.empty()) shortName = "-" + flag.Shorthand;
      }
    }
  }
  int count = 0;
  for (const std::string& token : args) {
    if (token == "--") break;
    // Without "=" the search gives npos and the whole token is compared; with it, "--yes=false" is
    // counted under "--yes". The value is ignored, since the question is only whether a
    // confirmation token was typed or produced.
    const std::string_view name = std::string_view(token).substr(0, token.find('='));
    if (name == "--yes" || name == "-y" || (!longName.empty() && name == longName) ||
        (!shortName.empty() && name == shortName)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

// The fallback knows nothing about mutation or idempotency, so those fields keep their defaults.
// Each record gets its own copy of the default flags and the evidence of the whole catalog.
std::vector<CommandSpec> commandSpecs(const ResolverInput& input) {
  if (!input.Commands.empty()) return input.Commands;
  std::vector<CommandSpec> specs;
  specs.reserve(input.KnownPaths.size());
  const bool hasYes = findFlagSpec(input.DefaultFlags, "--yes") != nullptr;
  for (const auto& path : input.KnownPaths) {
    CommandSpec spec;
    spec.Path = path;
    spec.Flags = input.DefaultFlags;
    spec.Evidence = input.Catalog;
    // A path that another known path extends is a group. With {"ulvo"} and {"ulvo","list"}, the
    // first is not executable and the second is.
    spec.Executable = std::none_of(input.KnownPaths.begin(), input.KnownPaths.end(),
                                   [&](const auto& other) { return resolverStartsWithPath(other, path); });
    // The name is stored without dashes, because resolverConfirmationCount puts "--" in front of
    // it.
    if (hasYes) spec.ConfirmationFlag = "yes";
    specs.push_back(std::move(spec));
  }
  return specs;
}

ExactSpecMatch findExactCommandSpec(const std::vector<std::string>& args, const std::vector<CommandSpec>& specs,
                                    const std::vector<FlagSpec>& rootFlags) {
  ExactSpecMatch out;
  bool textFixed = false;
  for (std::size_t s = 0; s < specs.size(); ++s) {
    const CommandSpec& spec = specs[s];
    if (spec.CandidateOnly) continue;
    // The line is parsed anew for each record, because its flags decide whether a word is a flag's
    // value or part of the command path.
    const ParsedCommandArgs parsed = parseCommandArgs(args, rootFlags, spec);
    if (!parsed.valid) continue;
    const std::string joined = strutil::Join(parsed.commandTokens, ".");
    // The first valid parse supplies the text reported when nothing matches. A separate marker is
    // needed because the joined words may themselves be empty.
    if (!textFixed) {
      out.text = joined;
      textFixed = true;
    }
    // A match reports the words as parsed with its own flags, which may differ from the text kept
    // above. The earliest matching record wins.
    if (commandSpecMatchesPath(parsed.commandTokens, spec)) return {static_cast<int>(s), joined, true};
  }
  return out;
}

ExactSpecMatch findExactCommandSpecIgnoringUnboundFlags(const std::vector<std::string>& args,
                                                        const std::vector<CommandSpec>& specs,
                                                        const std::vector<FlagSpec>& rootFlags) {
  const std::optional<std::vector<ParsedCommandArgs>> sequences = parseSuffixCommandPaths(args, rootFlags);
  if (!sequences) return {};
  // Records are counted by index, so one record reached through several readings counts once. Two
  // records that fit make the result ambiguous even if they share a path.
  std::set<std::size_t> indexes;
  ExactSpecMatch first;
  for (const ParsedCommandArgs& sequence : *sequences) {
    for (std::size_t s = 0; s < specs.size(); ++s) {
      if (specs[s].CandidateOnly || !commandSpecMatchesPath(sequence.commandTokens, specs[s])) continue;
      // The match is kept only when it is the first distinct record. A second one leaves it in
      // place, and the size check after the loops then discards it.
      if (indexes.insert(s).second && indexes.size() == 1) {
        first = {static_cast<int>(s), strutil::Join(sequence.commandTokens, "."), true};
      }
    }
  }
  if (indexes.size() != 1) return {};
  return first;
}

namespace {

// An empty spec means either that nothing was found or that the line became a schema lookup; in
// both cases Resolve skips its flag repairs. The spec is a copy, so it does not depend on the
// record list.
struct ResolverSelection {
  std::optional<CommandSpec> spec;
  bool protect = false;  // found only by reading unknown flags either way
};

// Takes over a path repair that reached another command: its one
// transformation, the repaired words and the new target.
const Transformation& resolverApplyPathRepair(Decision& d, std::vector<std::string>& head, PathRepair& repair) {
  // The caller must have checked that the repair carries a spec and a transformation; front() on
  // an empty list is undefined. The returned reference points into `repair`, whose transformations
  // stay in place while its args are moved out.
  const Transformation& t = repair.transformations.front();
  d.Transformations.push_back(t);
  resolverAccountPathTokens(d, t);
  head = std::move(repair.args);
  d.ResolvedTarget = dottedPath(repair.spec->Path);
  d.TargetChanged = true;
  return t;
}

// Path resolution, first success wins; each attempted step overwrites the
// typed target with the text it reports. Repairs `head` in place.
ResolverSelection resolverSelectCommand(Decision& d, std::vector<std::string>& head, const std::vector<CommandSpec>& specs,
                        const ResolverInput& input) {
  const std::vector<FlagSpec>& rootFlags = input.RootFlags;
  const ExactSpecMatch exact = findExactCommandSpec(head, specs, rootFlags);
  d.OriginalTarget = exact.text;
  // An exact line gets no path transformation and leaves TargetChanged false. Resolve fills in the
  // resolved target from the record.
  if (exact.found) return {specs[exact.index], false};

  const ExactSpecMatch loose = findExactCommandSpecIgnoringUnboundFlags(head, specs, rootFlags);
  d.OriginalTarget = loose.text;
  if (loose.found) return {specs[loose.index], true};

  PathRepair legacy = resolveDeclaredLegacyPath(head, specs, rootFlags);
  d.OriginalTarget = legacy.target;
  if (legacy.spec) {
    const Transformation& t = resolverApplyPathRepair(d, head, legacy);
    if (legacy.spec->Mutating) {
      // The words the repair replaced are looked up among the declared legacy paths to find the
      // entry that was used. Without an entry, or with one not marked SafeForMutation, Safe is
      // cleared but no blocking reason is set, so the outcome can still be auto_execute while
      // CanApplySafe refuses.
      const auto entry = std::find_if(legacy.spec->LegacyPaths.begin(), legacy.spec->LegacyPaths.end(),
                                      [&](const LegacyPathSpec& l) { return l.Path == t.From; });
      // The catalog has to vouch for reaching a mutation by an old path.
      if (entry == legacy.spec->LegacyPaths.end() || !entry->SafeForMutation) d.Safe = false;
    }
    return {std::move(legacy.spec), false};
  }

  PathRepair alias = resolveMCPServiceAlias(head, specs, rootFlags);
  d.OriginalTarget = alias.target;
  if (alias.spec) {
    (void)resolverApplyPathRepair(d, head, alias);
    // A service alias must not lead to a mutation unasked. A read also needs sufficient evidence
    // and known idempotency; otherwise the repaired line is kept for display but rejected.
    if (alias.spec->Mutating) {
      resolverBlock(d, reasons::kConfirmationRequired, "compatibility_target_changed");
    } else if (!evidenceSupportsUniqueCompletionCandidate(alias.spec->Evidence) ||
               !readOnlyIdempotentForUniqueCompletion(*alias.spec)) {
      resolverBlock(d, reasons::kUnknownCommand, "compatibility_unsafe_candidate");
    }
    return {std::move(alias.spec), false};
  }

  LexicalRepair schema = normalizeSchemaOperator(head, specs, input);
  if (!schema.transformations.empty()) {
    // A schema lookup, not a command: no record is selected.
    resolverAppend(d.Transformations, schema.transformations);
    // {"ulvo","product","schema"} becomes {"schema","ulvo.product"}: three words turn into two, so
    // one is booked as consumed.
    d.ConsumedSyntaxTokens += schema.count;
    head = std::move(schema.args);
    d.ResolvedTarget = "schema";
    d.TargetChanged = true;
    return {};
  }

  PathRepair completion = completeUniqueSuffix(head, specs, rootFlags);
  d.OriginalTarget = completion.target;
  if (!completion.spec) return {};
  resolverAppend(d.Transformations, completion.transformations);
  d.GeneratedTokens += completion.inserted;
  head = std::move(completion.args);
  d.ResolvedTarget = dottedPath(completion.spec->Path);
  d.TargetChanged = true;
  // Here an unknown idempotency counts as false, so completing "order get" to a command that does
  // not state it is rejected.
  if (completion.spec->Mutating) {
    resolverBlock(d, reasons::kConfirmationRequired, "compatibility_target_changed");
  } else if (!completion.spec->Idempotent.value_or(false)) {
    resolverBlock(d, reasons::kUnknownCommand, "compatibility_unsafe_candidate");
  }
  return {std::move(completion.spec), false};
}

}  // namespace

Decision Resolve(const std::vector<std::string>& args, const ResolverInput& input) {
  Decision d;
  d.OriginalArgs = args;
  d.NormalizedArgs = args;
  d.ResolvedArgs = args;
  d.Catalog = input.Catalog;
  if (args.empty()) return d;

  // Tokens after "--" belong to the command, never to a repair.
  const auto delimiter = std::find(args.begin(), args.end(), "--");
  // The tail begins with "--" itself and is empty when there is none, so joining head and tail
  // restores the line without special handling.
  std::vector<std::string> head(args.begin(), delimiter);
  const std::vector<std::string> tail(delimiter, args.end());

  {
    LexicalRepair r = normalizeUnicodeFlagDashes(head, input.RootFlags);
    head = std::move(r.args);
    resolverAppend(d.Transformations, r.transformations);
  }
  // A repair that changed nothing leaves the head as it was; `tally`, where
  // given, counts the tokens it removed or added.
  const auto take = [&](LexicalRepair r, int* tally) {
    // Leaving early keeps the head and the tallies as they are when a step reports no change.
    if (r.transformations.empty()) return;
    head = std::move(r.args);
    if (tally != nullptr) *tally += r.count;
    resolverAppend(d.Transformations, r.transformations);
  };
  // The root word goes first so that the dotted word comes to the front. For "sellbox sellbox
  // ulvo.product.list" two tokens are consumed and two generated: 3 + 2 - 2 = 3 words. The schema
  // prefix is cut inside a single token, so it has no tally.
  take(removeDuplicateRoot(head, input), &d.ConsumedSyntaxTokens);
  take(normalizeSchemaRootPrefix(head, input), nullptr);
  take(expandKnownDottedPath(head, input), &d.GeneratedTokens);
  // This copy is taken before path repair, so NormalizedArgs shows the tidied spelling of what was
  // typed and not the words of another command.
  std::vector<std::string> normalizedHead = head;
  d.NormalizedArgs = resolverConcat(normalizedHead, tail);

  const std::vector<CommandSpec> specs = commandSpecs(input);
  const std::vector<FlagSpec>& rootFlags = input.RootFlags;

  ResolverSelection selection = resolverSelectCommand(d, head, specs, input);
  std::optional<CommandSpec>& selected = selection.spec;
  const bool protect = selection.protect;

  if (selected) {
    const CommandSpec& spec = *selected;
    d.Catalog = spec.Evidence;
    // A path repair has already set the target; exact and loose matches arrive here with it empty.
    if (d.ResolvedTarget.empty()) d.ResolvedTarget = dottedPath(spec.Path);

    FlagCaseRepair flagCase = normalizeSelectedLongFlagCase(head, rootFlags, protect || d.TargetChanged, spec);
    resolverAppend(d.Transformations, flagCase.transformations);
    if (flagCase.ambiguous) {
      resolverBlock(d, reasons::kUnknownFlag, "compatibility_flag_ambiguous");
    } else if (flagCase.confusable) {
      resolverBlock(d, reasons::kUnknownFlag, "compatibility_flag_confusable");
    } else if (flagCase.confirmationRemoved) {
      // The dropped confirmation is booked as consumed so that the lengths add up: six typed words
      // with "--YES" become five. This must run before `head` is replaced below, as it needs the
      // old size.
      d.ConsumedSyntaxTokens += static_cast<int>(head.size()) - static_cast<int>(flagCase.args.size());
      resolverBlock(d, reasons::kConfirmationRequired, "compatibility_confirmation_normalized");
    }
    head = std::move(flagCase.args);

    FlagDashRepair dashes = normalizeBoundFlagDashes(head, rootFlags, spec);
    resolverAppend(d.Transformations, dashes.transformations);
    head = std::move(dashes.args);
    d.NormalizedArgs = resolverConcat(normalizeBoundFlagDashes(normalizedHead, rootFlags, spec).args, tail);

    LeafFlagRelocation relocated = relocateLeafFlags(head, rootFlags, spec);
    resolverAppend(d.Transformations, relocated.transformations);
    head = std::move(relocated.args);
    // A confirmation typed for one path is not consent for another, so "old group delete --id 1
    // --yes" is blocked even though the flag exists on the new command. This replaces any earlier
    // reason.
    if (d.TargetChanged && relocated.confirmationIsLeafFlag) {
      resolverBlock(d, reasons::kConfirmationRequired, "compatibility_target_changed");
    }

    // This runs only when nothing has blocked yet, so that a more specific reason from the steps
    // above survives.
    if (spec.Mutating && d.BlockingReason.empty() && !preservesConfirmationIntent(d.OriginalArgs, head)) {
      resolverBlock(d, reasons::kConfirmationRequired, "compatibility_confirmation_normalized");
    }
  }

  // No repair may produce a confirmation the user did not type exactly,
  // whatever the command: a repaired dash or case never stands for consent.
  if (d.BlockingReason.empty() &&
      resolverConfirmationCount(head, selected ? &*selected : nullptr) >
          resolverConfirmationCount(d.OriginalArgs, selected ? &*selected : nullptr)) {
    resolverBlock(d, reasons::kConfirmationRequired, "compatibility_confirmation_normalized");
  }

  d.ResolvedArgs = resolverConcat(std::move(head), tail);
  d.ParameterLoss = false;
  // Every repair has to account for the words it added or removed. If the sum does not fit,
  // AllTokensConsumed turns false and a repaired line is rejected.
  const bool lengthsAdd = static_cast<long>(d.ResolvedArgs.size()) ==
                          static_cast<long>(d.OriginalArgs.size()) + d.GeneratedTokens - d.ConsumedSyntaxTokens;
  d.AllTokensConsumed = d.AllTokensConsumed && lengthsAdd && delimiterSuffixPreserved(d.OriginalArgs, d.ResolvedArgs);
  // Without transformations the outcome set so far stands: unchanged, or reject if a block was
  // recorded, as for a dropped "--YES".
  if (!d.Transformations.empty()) {
    d.Outcome = (!d.AllTokensConsumed || d.ParameterLoss || !d.BlockingReason.empty()) ? kOutcomeReject
                                                                                       : kOutcomeAutoExecute;
  }
  return d;
}

}  // namespace sellbox::compat
