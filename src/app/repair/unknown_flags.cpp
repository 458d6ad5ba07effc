// Dropping unknown long flags from a command line before parsing: for the leaf the words reach, or for the one
// read-only command record the line can only mean. Only a long flag no candidate knows is dropped, never a value of
// a known flag, and never one the later spelling corrections would repair; workflow steps and file readers refuse.
#include "app/repair/unknown_flags.hpp"

#include "agentcontract/answer.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "app/frame/annotations.hpp"
#include "app/frame/args_annotations.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/repair/reasons.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/command_path.hpp"
#include "compat/invocation_args.hpp"
#include "compat/resolver.hpp"
#include "compat/command_records.hpp"
#include "compat/value_normalise.hpp"
#include "pipeline/engine.hpp"
#include "pipeline/handlers/handlers.hpp"
#include "strutil/strutil.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app {

namespace {

using LeafArgs = std::vector<std::string>;

bool isLongFlagToken(std::string_view token) { return token.size() > 2 && token.starts_with("--"); }

std::string longFlagName(std::string_view token) {
  std::string_view rest = token.substr(2);
  return std::string(rest.substr(0, rest.find('=')));
}

bool hasEquals(std::string_view token) { return token.find('=') != std::string_view::npos; }

void addIgnoredOnce(std::vector<std::string>& ignored, const std::string& name) {
  std::string text = "--" + name;
  if (std::find(ignored.begin(), ignored.end(), text) == ignored.end()) ignored.push_back(std::move(text));
}

// A flag token of `cmd` that takes the token after it as its value: a flag
// with a value type, or a boolean flag followed by an explicit boolean word.
bool leafFlagTakesNext(cobracmd::Command* cmd, const LeafArgs& args, size_t i) {
  if (i + 1 >= args.size()) return false;
  return compat::flagConsumesValue(cmd, args[i]) || compat::preParseBoolFlagConsumesValue(cmd, args[i], args[i + 1]);
}

bool leafHasLongFlag(cobracmd::Command* leaf, std::string_view name) {
  return compat::lookupFlag(leaf, name, false) != nullptr;
}

bool leafArgsRequestHelp(const LeafArgs& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// ---- candidate flag tables -------------------------------------------------

using CandidateFlagTable = std::map<std::string, compat::FlagSpec, std::less<>>;

CandidateFlagTable candidateFlagSpecs(const std::vector<compat::FlagSpec>& rootFlags,
                                      const std::vector<compat::FlagSpec>& specFlags) {
  CandidateFlagTable table;
  for (const auto* group : {&rootFlags, &specFlags}) {
    for (const auto& spec : *group) {
      std::string name = strutil::Trim(spec.Name);
      std::string shorthand = strutil::Trim(spec.Shorthand);
      if (!name.empty()) table["--" + name] = spec;
      if (!shorthand.empty()) table["-" + shorthand] = spec;
    }
  }
  table["--help"] = compat::FlagSpec{"help", "", false};
  table["-h"] = compat::FlagSpec{"help", "h", false};
  return table;
}

bool candidateExplicitBoolValue(std::string_view value) {
  const std::string v = strutil::Lower(strutil::Trim(value));
  for (const char* word : {"0", "1", "no", "on", "off", "yes", "true", "false"}) {
    if (v == word) return true;
  }
  return false;
}

struct CandidateFlagMatch {
  const compat::FlagSpec* spec = nullptr;
  bool withEquals = false;
};

CandidateFlagMatch candidateKnownFlag(std::string_view token, const CandidateFlagTable& table) {
  auto eq = token.find('=');
  auto it = table.find(token.substr(0, eq));
  if (it == table.end()) return {};
  return {&it->second, eq != std::string_view::npos};
}

// What the spelling corrections that run later make of an unknown long flag
// token: the known flag it becomes, if any, and whether they split a value
// off it. Dropping such a flag would lose a value the user did give.
struct CandidateRepair {
  const compat::FlagSpec* spec = nullptr;
  bool valueInToken = false;
  std::vector<std::string> tokens;  // the repaired form
};

CandidateRepair candidateRepairedFlag(const std::string& token, const CandidateFlagTable& table) {
  std::vector<pipeline::FlagInfo> infos;
  for (const auto& [key, spec] : table) {
    if (key.starts_with("--")) infos.push_back({spec.Name, "", spec.TakesValue ? "string" : "bool"});
  }
  pipeline::Engine engine;
  pipeline::handlers::RegisterDefaultHandlers(engine);
  pipeline::Context ctx{{token}, std::nullopt, std::move(infos), {}};
  if (!engine.RunPhase(pipeline::PhasePreParse, ctx) || ctx.Args.empty() || ctx.Args[0] == token) return {};
  const CandidateFlagMatch m = candidateKnownFlag(ctx.Args[0], table);
  if (!m.spec) return {};
  return {m.spec, m.withEquals || ctx.Args.size() > 1, std::move(ctx.Args)};
}

// Whether the known flag at `i` takes the next head token as its value.
bool candidateFlagTakesNext(const CandidateFlagMatch& m, const LeafArgs& head, size_t i) {
  if (m.withEquals || i + 1 >= head.size()) return false;
  return m.spec->TakesValue || candidateExplicitBoolValue(head[i + 1]);
}

bool isExecutableDynamicSpec(const compat::CommandSpec& spec) { return spec.Executable && !spec.CandidateOnly; }

bool hasTransformation(const compat::Decision& d, const compat::TransformationType& type) {
  return std::any_of(d.Transformations.begin(), d.Transformations.end(),
                     [&](const compat::Transformation& t) { return t.Type == type; });
}

struct LeafCandidate {
  UniqueLeafFilterResult result;
  bool mutating = false;
};

// Exactly one fitting candidate, and it runs no mutation. A mutating one
// still counts for uniqueness, so a read-only sibling is never chosen in its
// place.
UniqueLeafFilterResult uniqueReadOnlyCandidate(std::vector<LeafCandidate> candidates) {
  if (candidates.size() != 1 || candidates.front().mutating) return {};
  UniqueLeafFilterResult r = std::move(candidates.front().result);
  r.found = true;
  return r;
}

// Resolve is pure, and most records split a vector the same way: one
// resolution per distinct kept vector keeps large catalogs cheap.
class ResolutionMemo {
 public:
  explicit ResolutionMemo(const compat::ResolverInput& input) : input_(input) {}
  const compat::Decision& resolve(const LeafArgs& args) {
    auto it = decisions_.find(args);
    if (it == decisions_.end()) it = decisions_.emplace(args, compat::Resolve(args, input_)).first;
    return it->second;
  }

 private:
  const compat::ResolverInput& input_;
  std::map<LeafArgs, compat::Decision> decisions_;
};

bool specLeafMutating(const compat::CommandSpec& spec, cobracmd::Command* leaf) {
  return spec.Mutating || isMutatingDynamicLeaf(leaf);
}

}  // namespace

// ---- leaf filter -----------------------------------------------------------

bool isExecutableLeafCommand(cobracmd::Command* cmd) { return cmd && !cmd->HasSubCommands(); }

bool isMutatingDynamicLeaf(cobracmd::Command* cmd) {
  if (!cmd) return false;
  if (strutil::EqualFold(cmd->TrimmedAnnotation(kDynamicMutating), "true")) return true;
  return cmd->LookupFlag("yes") != nullptr;
}

bool shouldFilterUnknownLeafFlags(cobracmd::Command* leaf) {
  if (!isExecutableLeafCommand(leaf)) return false;
  if (isDynamicCommand(leaf)) return !isMutatingDynamicLeaf(leaf);
  if (refusesUnknownFlags(leaf)) return false;
  // A workflow step, or a command that reads an input file, refuses a flag it
  // does not know: run without it, it would read or write a folder other than
  // the one the caller meant.
  if (leaf->CommandPath().starts_with("sellbox workflow ")) return false;
  ContractLookup contract = staticCommandContractFor(leaf);
  return contract.found && !contract.contract.Mutating && contract.contract.InputFiles.empty();
}

int leafArgsStart(cobracmd::Command* root, cobracmd::Command* leaf, const LeafArgs& args) {
  if (!root || !leaf || root == leaf) return -1;
  cobracmd::Command* cur = root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return -1;
    if (a.starts_with("-")) {
      if (leafFlagTakesNext(cur, args, i)) ++i;
      continue;
    }
    compat::SubcommandMatch m = compat::matchingSubcommand(cur, a);
    if (!m.found) continue;
    if (m.child == leaf) return static_cast<int>(i + 1);
    cur = m.child;
  }
  return -1;
}

bool isKnownRawASCIIFlag(cobracmd::Command* leaf, std::string_view token) {
  if (!token.starts_with("-")) return false;
  const size_t nameStart = std::min(token.find_first_not_of('-'), token.size());
  std::string_view name = token.substr(nameStart);
  name = name.substr(0, name.find('='));
  if (name == "help" || token == "-h") return true;
  if (token.starts_with("--")) return leafHasLongFlag(leaf, name);
  if (name.size() == 1) return compat::lookupFlag(leaf, name, true) != nullptr;
  return false;
}

bool staticLeafPositionalsValid(cobracmd::Command* leaf, const LeafArgs& args) {
  if (!leaf || !leaf->ArgsRule || leafArgsRequestHelp(args)) return true;
  LeafArgs positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || !a.starts_with("-")) {
      positionals.push_back(a);
      continue;
    }
    if (leafFlagTakesNext(leaf, args, i)) ++i;
  }
  return leaf->ArgsRule(*leaf, positionals).has_value();
}

LeafFlagFilterResult filterUnknownLeafFlags(cobracmd::Command* root, cobracmd::Command* leaf, const LeafArgs& args) {
  int start = leafArgsStart(root, leaf, args);
  if (start < 0 || static_cast<size_t>(start) >= args.size()) return {args, {}};
  const auto first = static_cast<size_t>(start);
  LeafFlagFilterResult r;
  r.args.assign(args.begin(), args.begin() + start);
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      r.args.insert(r.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!isLongFlagToken(a)) {
      r.args.push_back(a);
      continue;
    }
    std::string name = longFlagName(a);
    if (name.empty() || name == "help" || leafHasLongFlag(leaf, name)) {
      r.args.push_back(a);
      // The value of a known flag is its own, even when it looks like a flag.
      if (!name.empty() && name != "help" && !hasEquals(a) && i + 1 < args.size() &&
          compat::flagConsumesValue(leaf, a)) {
        r.args.push_back(args[++i]);
      }
      continue;
    }
    addIgnoredOnce(r.ignored, name);
    if (!hasEquals(a) && i + 1 < args.size() && args[i + 1] != "--" && !isKnownRawASCIIFlag(leaf, args[i + 1])) ++i;
  }
  if (!r.ignored.empty() && !isDynamicCommand(leaf)) {
    LeafArgs after(r.args.begin() + start, r.args.end());
    if (!staticLeafPositionalsValid(leaf, after)) return {args, {}};
  }
  return r;
}

// ---- unique-leaf filters ---------------------------------------------------

CandidateFilterResult filterUnknownFlagsForCandidate(const LeafArgs& args,
                                                     const std::vector<compat::FlagSpec>& rootFlags,
                                                     const std::vector<compat::FlagSpec>& specFlags) {
  const CandidateFlagTable table = candidateFlagSpecs(rootFlags, specFlags);
  auto delim = std::find(args.begin(), args.end(), std::string("--"));
  LeafArgs head(args.begin(), delim);
  CandidateFilterResult r;
  for (size_t i = 0; i < head.size(); ++i) {
    const std::string& a = head[i];
    if (CandidateFlagMatch m = candidateKnownFlag(a, table); m.spec) {
      r.args.push_back(a);
      if (candidateFlagTakesNext(m, head, i)) r.args.push_back(head[++i]);
      continue;
    }
    if (!isLongFlagToken(a)) {
      r.args.push_back(a);
      continue;
    }
    std::string name = longFlagName(a);
    if (name.empty()) {
      r.args.push_back(a);
      continue;
    }
    if (CandidateRepair fixed = candidateRepairedFlag(a, table); fixed.spec) {
      // Repaired now rather than dropped, with its value.
      r.args.insert(r.args.end(), fixed.tokens.begin(), fixed.tokens.end());
      if (fixed.spec->TakesValue && !fixed.valueInToken && !hasEquals(a) && i + 1 < head.size()) {
        r.args.push_back(head[++i]);
      }
      continue;
    }
    addIgnoredOnce(r.ignored, name);
    if (!hasEquals(a) && i + 1 < head.size() && !candidateKnownFlag(head[i + 1], table).spec) ++i;
  }
  r.args.insert(r.args.end(), delim, args.end());
  return r;
}

LeafArgs candidateCommandTokens(const LeafArgs& args, const std::vector<compat::FlagSpec>& rootFlags,
                                const std::vector<compat::FlagSpec>& specFlags) {
  const CandidateFlagTable table = candidateFlagSpecs(rootFlags, specFlags);
  auto delim = std::find(args.begin(), args.end(), std::string("--"));
  LeafArgs head(args.begin(), delim);
  LeafArgs words;
  for (size_t i = 0; i < head.size(); ++i) {
    const std::string& a = head[i];
    if (CandidateFlagMatch m = candidateKnownFlag(a, table); m.spec) {
      if (candidateFlagTakesNext(m, head, i)) ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    words.push_back(a);
  }
  return words;
}

cobracmd::Command* commandAtCanonicalPath(cobracmd::Command* root, const LeafArgs& path) {
  cobracmd::Command* cur = root;
  for (const auto& segment : path) {
    if (!cur) return nullptr;
    cur = compat::findCommandByName(cur, segment);
  }
  return cur;
}

namespace {

// The vector's command words name the record by its path or an alias.
bool candidateWordsNameSpec(const LeafArgs& args, const std::vector<compat::FlagSpec>& rootFlags,
                            const compat::CommandSpec& spec) {
  auto delim = std::find(args.begin(), args.end(), std::string("--"));
  LeafArgs words = candidateCommandTokens(LeafArgs(args.begin(), delim), rootFlags, spec.Flags);
  return words == spec.Path ||
         std::any_of(spec.Aliases.begin(), spec.Aliases.end(), [&](const LeafArgs& alias) { return words == alias; });
}

// The record's command when it is a dynamic one, else null. Looked up last in
// each filter: walking the tree costs more than the textual checks.
cobracmd::Command* dynamicLeafOfSpec(cobracmd::Command* root, const compat::CommandSpec& spec) {
  cobracmd::Command* leaf = commandAtCanonicalPath(root, spec.Path);
  return isDynamicCommand(leaf) ? leaf : nullptr;
}

}  // namespace

bool candidateArgsResolveDynamicLeaf(cobracmd::Command* root, cobracmd::Command* leaf, const LeafArgs& args,
                                     const compat::CommandSpec& spec) {
  return candidateWordsNameSpec(args, compat::compatibilityRootFlagSpecs(root), spec) &&
         commandAtCanonicalPath(root, spec.Path) == leaf;
}

namespace {

// Only a long flag that a candidate does not know is ever dropped, and every
// candidate knows the root flags: a line whose long flags are all root flags
// (the common case) spares walking the candidates.
bool onlyRootLongFlags(const LeafArgs& args, const std::vector<compat::FlagSpec>& rootFlags) {
  const CandidateFlagTable table = candidateFlagSpecs(rootFlags, {});
  for (const std::string& a : args) {
    if (a == "--") break;
    if (isLongFlagToken(a) && !longFlagName(a).empty() && !candidateKnownFlag(a, table).spec) return false;
  }
  return true;
}

}  // namespace

UniqueLeafFilterResult filterUnknownFlagsForUniqueDynamicLeaf(cobracmd::Command* root, const LeafArgs& args) {
  if (!root || args.empty()) return {args, {}, {}, false};
  compat::ResolverInput input;
  input.Commands = compat::compatibilityCommandSpecs(root);
  input.RootFlags = compat::compatibilityRootFlagSpecs(root);
  return filterUnknownFlagsForUniqueDynamicLeaf(root, args, input);
}

UniqueLeafFilterResult filterUnknownFlagsForUniqueDynamicLeaf(cobracmd::Command* root, const LeafArgs& args,
                                                              const compat::ResolverInput& input) {
  if (!root || args.empty() || onlyRootLongFlags(args, input.RootFlags)) return {args, {}, {}, false};
  const std::vector<compat::FlagSpec>& rootFlags = input.RootFlags;
  // The words must name the record exactly, so a record one of whose path words
  // the line lacks altogether is passed over before its flags are looked at.
  const std::set<std::string_view> typed(args.begin(), args.end());
  auto mayName = [&](const std::vector<std::string>& path) {
    return std::all_of(path.begin(), path.end(), [&](const std::string& word) { return typed.contains(word); });
  };
  std::vector<LeafCandidate> candidates;
  for (const auto& spec : input.Commands) {
    if (!isExecutableDynamicSpec(spec)) continue;
    if (!mayName(spec.Path) && std::none_of(spec.Aliases.begin(), spec.Aliases.end(), mayName)) continue;
    CandidateFilterResult split = filterUnknownFlagsForCandidate(args, rootFlags, spec.Flags);
    if (split.ignored.empty() || !candidateWordsNameSpec(split.args, rootFlags, spec)) continue;
    cobracmd::Command* leaf = dynamicLeafOfSpec(root, spec);
    if (!leaf) continue;
    candidates.push_back({{std::move(split.args), std::move(split.ignored), {}, false}, specLeafMutating(spec, leaf)});
  }
  UniqueLeafFilterResult r = uniqueReadOnlyCandidate(std::move(candidates));
  if (!r.found) r.args = args;
  return r;
}

UniqueLeafFilterResult filterUnknownFlagsForUniqueDeclaredLegacyLeaf(cobracmd::Command* root, const LeafArgs& args,
                                                                     const compat::Mode& mode,
                                                                     const compat::ResolverInput& input) {
  if (!root || args.empty() || onlyRootLongFlags(args, input.RootFlags)) return {args, {}, {}, false};
  ResolutionMemo memo(input);
  std::vector<LeafCandidate> candidates;
  for (const auto& spec : input.Commands) {
    if (!spec.Executable || spec.LegacyPaths.empty()) continue;
    CandidateFilterResult split = filterUnknownFlagsForCandidate(args, input.RootFlags, spec.Flags);
    if (split.ignored.empty()) continue;
    const compat::Decision& d = memo.resolve(split.args);
    if (!hasTransformation(d, compat::kTransformDeclaredLegacyPath) || !d.AllTokensConsumed || d.ParameterLoss ||
        d.ResolvedTarget != compat::dottedPath(spec.Path)) {
      continue;
    }
    cobracmd::Command* leaf = dynamicLeafOfSpec(root, spec);
    if (!leaf) continue;
    LeafArgs resolved = d.ResolutionArgsForMode(mode);
    candidates.push_back({{std::move(resolved), std::move(split.ignored), d, false}, specLeafMutating(spec, leaf)});
  }
  UniqueLeafFilterResult r = uniqueReadOnlyCandidate(std::move(candidates));
  if (!r.found) {
    r.args = args;
    return r;
  }
  if (mode != compat::kModeSafe) {
    // Only the decision is recorded; nothing is dropped in a mode that does
    // not apply repairs.
    r.args = args;
    r.ignored.clear();
  }
  return r;
}

UniqueLeafFilterResult filterUnknownFlagsForUniqueCompletedDynamicLeaf(cobracmd::Command* root, const LeafArgs& args,
                                                                       const compat::ResolverInput& input) {
  if (!root || args.empty() || onlyRootLongFlags(args, input.RootFlags)) return {args, {}, {}, false};
  ResolutionMemo memo(input);
  std::vector<LeafCandidate> candidates;
  for (const auto& spec : input.Commands) {
    if (!isExecutableDynamicSpec(spec)) continue;
    CandidateFilterResult split = filterUnknownFlagsForCandidate(args, input.RootFlags, spec.Flags);
    if (split.ignored.empty()) continue;
    const compat::Decision& d = memo.resolve(split.args);
    if (!hasTransformation(d, compat::kTransformUniqueMissingPrefix) || !d.AllTokensConsumed || d.ParameterLoss ||
        d.ResolvedTarget != compat::dottedPath(spec.Path)) {
      continue;
    }
    const bool confirmationBlock =
        d.BlockingReason == repair::reasons::kConfirmationRequired && d.BlockingSubreason == "compatibility_target_changed";
    if (!d.CanApplySafe() && !confirmationBlock) continue;
    LeafArgs resolved = d.ResolutionArgsForMode(compat::kModeSafe);
    if (!candidateWordsNameSpec(resolved, input.RootFlags, spec)) continue;
    cobracmd::Command* leaf = dynamicLeafOfSpec(root, spec);
    if (!leaf || compat::commandForPreParseArgs(root, resolved) != leaf) continue;
    candidates.push_back({{std::move(resolved), std::move(split.ignored), d, false}, specLeafMutating(spec, leaf)});
  }
  UniqueLeafFilterResult r = uniqueReadOnlyCandidate(std::move(candidates));
  if (!r.found) r.args = args;
  return r;
}

// ---- the record on the root ------------------------------------------------

std::vector<std::string> ignoredUnknownFlags(cobracmd::Command* root) {
  if (!root) return {};
  std::string text = root->TrimmedAnnotation(kIgnoredUnknownFlags);
  if (text.empty()) return {};
  auto j = jsonstrict::DecodeOrDiscarded<nlohmann::json>(text);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

void setIgnoredUnknownFlags(cobracmd::Command* root, const std::vector<std::string>& ignored) {
  if (!root || ignored.empty()) return;
  std::vector<std::string> merged = ignoredUnknownFlags(root);
  for (const auto& flag : ignored) {
    if (std::find(merged.begin(), merged.end(), flag) == merged.end()) merged.push_back(flag);
  }
  try {
    root->Annotations[std::string(kIgnoredUnknownFlags)] = nlohmann::json(merged).dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be recorded; the record stays as it was.
  }
}

void clearIgnoredUnknownFlags(cobracmd::Command* root) {
  if (!root) return;
  root->Annotations.erase(std::string(kIgnoredUnknownFlags));
  root->Annotations.erase(std::string(agentcontract::kAnswerWarningsAnnotation));
}

}  // namespace sellbox::app
