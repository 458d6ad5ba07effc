// The corrections applied to a command line before the parser sees it: command path repair by the resolver, the
// pre-parse handlers and the unknown-flag filters, each change told on standard error and in meta.warnings. A line
// the parser can take as typed skips it all; otherwise the phase reruns whenever its rewrite reaches another command.
#include "app/repair/precorrections.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "app/frame/annotations.hpp"
#include "app/frame/command_surface.hpp"
#include "app/repair/reasons.hpp"
#include "agentcontract/answer.hpp"
#include "app/repair/unknown_flags.hpp"
#include "app/frame/commands/version.hpp"
#include "cli/prepass.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "compat/command_path.hpp"
#include "compat/invocation_args.hpp"
#include "compat/records.hpp"
#include "compat/resolver.hpp"
#include "compat/command_records.hpp"
#include "compat/value_normalise.hpp"
#include "pipeline/engine.hpp"
#include "jsonstrict/lenient.hpp"

namespace sellbox::app {

namespace {

using PreParseArgs = std::vector<std::string>;

compat::ResolverInput preParseResolverInput(cobracmd::Command& root) {
  compat::ResolverInput in;
  in.RootName = root.Name();
  in.Commands = compat::compatibilityCommandSpecs(&root);
  for (const auto& spec : in.Commands) {
    if (spec.CandidateOnly) continue;
    in.KnownPaths.push_back(spec.Path);
    in.KnownPaths.insert(in.KnownPaths.end(), spec.Aliases.begin(), spec.Aliases.end());
  }
  in.RootFlags = compat::compatibilityRootFlagSpecs(&root);
  in.CLIVersion = buildInfo().version;
  if (in.CLIVersion.empty()) in.CLIVersion = "dev";
  return in;
}

// A command agents are not to discover carries no decision of an earlier
// resolution.
void clearCompatibilityDecision(cobracmd::Command& root) {
  for (std::string_view key :
       {compat::kAnnotationExecutionReceipt, compat::kAnnotationDecision, compat::kAnnotationRequestedPath,
        compat::kAnnotationSuggestion, compat::kAnnotationBlockReason, compat::kAnnotationBlockSubreason,
        compat::kAnnotationAmbiguousFlagError}) {
    root.Annotations.erase(std::string(key));
  }
}

bool decisionHasTransformation(const compat::Decision& d, const compat::TransformationType& type) {
  return std::any_of(d.Transformations.begin(), d.Transformations.end(),
                     [&](const compat::Transformation& t) { return t.Type == type; });
}

bool isAmbiguousFlagBlock(const compat::Decision& d) {
  return d.BlockingReason == repair::reasons::kUnknownFlag && (d.BlockingSubreason == "compatibility_flag_ambiguous" ||
                                                d.BlockingSubreason == "compatibility_flag_confusable");
}

void appendFlagInfos(std::vector<pipeline::FlagInfo>& out, std::set<std::string, std::less<>>& seen,
                     const std::vector<cobracmd::Flag*>& flags) {
  for (const cobracmd::Flag* f : flags) {
    if (!f || !seen.insert(f->Name).second) continue;
    out.push_back(pipeline::FlagInfo{f->Name, "", f->value ? f->value->Type() : std::string()});
  }
}

std::vector<cobracmd::Flag*> flagsOf(cobracmd::FlagSet& set) { return set.Sorted(); }

}  // namespace

PreParseArgs normalizePreParseCommandPath(cobracmd::Command& root, const PreParseArgs& args) {
  return compat::normalizeCommandPathArgs(root, args, cli::NormalizeDynamicEmptyStringArgs);
}

std::pair<PreParseArgs, PreParseArgs> splitArgsAtDelimiter(const PreParseArgs& args) {
  auto delim = std::find(args.begin(), args.end(), std::string("--"));
  return {PreParseArgs(args.begin(), delim), PreParseArgs(delim, args.end())};
}

cobracmd::Command* exactAgentDiscoveryHiddenCommand(cobracmd::Command* root, const PreParseArgs& args) {
  if (!root || args.empty()) return nullptr;
  cobracmd::Command* cur = root;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("-")) {
      if (compat::flagConsumesValue(cur, a) && i + 1 < args.size()) ++i;
      continue;
    }
    cobracmd::Command* child = compat::findCommandByName(cur, a);
    if (!child) return nullptr;
    cur = child;
    named = true;
  }
  return named && isHiddenFromAgentDiscovery(cur) ? cur : nullptr;
}

std::vector<pipeline::FlagInfo> collectCommandFlagInfo(cobracmd::Command* cmd) {
  std::vector<pipeline::FlagInfo> out;
  if (!cmd) return out;
  std::set<std::string, std::less<>> seen;
  appendFlagInfos(out, seen, flagsOf(cmd->Flags()));
  appendFlagInfos(out, seen, flagsOf(cmd->PersistentFlags()));
  appendFlagInfos(out, seen, cmd->InheritedFlags());
  return out;
}

namespace {

// `sellbox --version`, `sellbox --help -v`: root flags typed exactly, none
// waiting for a value in the next word. No repair, filter or correction
// changes such a line, and it is the one line every start-up check runs.
bool onlyExactRootFlags(cobracmd::Command& root, const PreParseArgs& args) {
  for (const std::string& token : args) {
    if (token.size() < 2 || token.front() != '-' || token == "--") return false;
    const bool isLong = token.starts_with("--");
    const std::string_view body = std::string_view(token).substr(isLong ? 2 : 1);
    const std::string_view name = body.substr(0, body.find('='));
    if (!isLong && name.size() != 1) return false;
    cobracmd::Flag* flag = compat::lookupFlag(&root, name, !isLong);
    if (!flag || !flag->value) return false;
    if (flag->NoOptDefVal.empty() && body.find('=') == std::string_view::npos) return false;
  }
  return true;
}

bool asciiFlagName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The command a line reaches when the parser can take it as typed: every
// word names a subcommand by its exact name, every flag is spelt exactly as
// one in force where it is typed, each value-taking flag has its value (one
// that does not look like a flag), and the words end at a command that runs
// (or ask for help). No repair changes such a line, so the resolver over
// every command spec and the unknown-flag filters are not needed for it.
// Anything else (aliases, case, dashes, dotted paths, positional words,
// "--") takes the long road.
cobracmd::Command* commandTakenAsTyped(cobracmd::Command& root, const PreParseArgs& args) {
  cobracmd::Command* cur = &root;
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (cur->DisableFlagParsing) return nullptr;
    if (!token.starts_with('-')) {
      cur = compat::findCommandByName(cur, token);
      if (!cur) return nullptr;
      continue;
    }
    if (token == "--") return nullptr;
    const bool isLong = token.starts_with("--");
    const std::string_view body = std::string_view(token).substr(isLong ? 2 : 1);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    if (!asciiFlagName(name) || (!isLong && (name.size() != 1 || eq != std::string_view::npos))) return nullptr;
    if (eq == std::string_view::npos && ((isLong && name == "help") || (!isLong && name == "h"))) {
      help = true;  // the parser's own help flag, added to every command
      continue;
    }
    cobracmd::Flag* flag = compat::lookupFlag(cur, name, !isLong);
    if (!flag || !flag->value || (isLong ? flag->Name != name : flag->Shorthand != name)) return nullptr;
    if (eq != std::string_view::npos || !flag->NoOptDefVal.empty()) continue;
    if (i + 1 >= args.size() || args[i + 1].starts_with('-')) return nullptr;
    ++i;
  }
  if (cur == &root || cur->DisableFlagParsing) return nullptr;
  if (!help && (!cur->Runnable() || cur->HasSubCommands())) return nullptr;
  return cur;
}

// A repaired or filtered command line runs as it was changed: standard error
// and the answer's meta.warnings say what was changed, so the agent fixes its
// own line and does not take the answer for the one it asked for.
void noteRepairWarnings(cobracmd::Command& cmd, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  for (const std::string& w : warnings) cmd.ErrOrStderr() << "warning: " << w << "\n";
  cmd.ErrOrStderr().flush();
  std::string& answer = cmd.Root().Annotations[std::string(agentcontract::kAnswerWarningsAnnotation)];
  answer = agentcontract::AppendWarnings(answer, warnings);
}

}  // namespace

std::expected<PreParseArgs, errors::Error> applyPreParseCorrections(cobracmd::Command& root, pipeline::Engine* engine,
                                                                    const PreParseArgs& args) {
  clearIgnoredUnknownFlags(&root);
  // A shell completion request carries the partial word being completed; a
  // half-typed flag must reach the completer, not be dropped as unknown.
  if (!args.empty() &&
      (args.front() == cobracmd::Command::kCompleteCmd || args.front() == cobracmd::Command::kCompleteNoDescCmd)) {
    return args;
  }
  if (onlyExactRootFlags(root, args)) return args;
  const compat::Mode mode = compat::ModeFromEnv();
  const bool safe = mode == compat::kModeSafe;
  cobracmd::Command* hidden = exactAgentDiscoveryHiddenCommand(&root, args);
  if (cobracmd::Command* leaf = commandTakenAsTyped(root, args)) {
    std::vector<pipeline::FlagInfo> flags = collectCommandFlagInfo(leaf);
    if (compat::normalizePreParseFlagValues(args, flags) == args) {
      // What the long road records for a line it leaves as it is.
      if (hidden) {
        clearCompatibilityDecision(root);
      } else {
        compat::Decision unchanged;
        unchanged.OriginalArgs = unchanged.NormalizedArgs = unchanged.ResolvedArgs = args;
        compat::setCompatibilityDecision(&root, mode, unchanged);
      }
      compat::configureCompatibilityAmbiguousFlagError(&root, false);
      // The pre-parse phase still sees the line; the default handlers leave
      // registered flags alone, and a rewrite by any other sends the line
      // down the long road.
      if (!engine || !engine->HasHandlers(pipeline::PhasePreParse)) return args;
      pipeline::Context ctx;
      ctx.Args = args;
      ctx.FlagSpecs = std::move(flags);
      if (auto r = engine->RunPhase(pipeline::PhasePreParse, ctx); !r) return std::unexpected(r.error());
      if (ctx.Args == args) return args;
      // The long road runs the handlers again and names their repairs.
    }
  }
  const compat::ResolverInput input = preParseResolverInput(root);

  PreParseArgs vec = args;
  if (hidden) {
    clearCompatibilityDecision(root);
    compat::configureCompatibilityAmbiguousFlagError(&root, false);
  } else {
    compat::Decision d = compat::Resolve(vec, input);
    compat::setCompatibilityDecision(&root, mode, d);
    const bool ambiguous = isAmbiguousFlagBlock(d);
    compat::configureCompatibilityAmbiguousFlagError(&root, safe && ambiguous);
    vec = d.ResolutionArgsForMode(mode);
    // The parser reports the flag; in mode "safe" the flag error handler
    // turns that into the block error.
    if (ambiguous) return vec;
    // A flag the resolver would repair is never dropped as unknown in a mode
    // that does not apply the repair.
    if (!safe && (decisionHasTransformation(d, compat::kTransformCaseInsensitiveFlag) ||
                  d.BlockingSubreason == "compatibility_confirmation_normalized")) {
      return vec;
    }
  }

  if (auto leaf = filterUnknownFlagsForUniqueDynamicLeaf(&root, vec, input); leaf.found) {
    setIgnoredUnknownFlags(&root, leaf.ignored);
    vec = std::move(leaf.args);
    if (safe) {
      compat::Decision again = compat::Resolve(vec, input);
      if (again.CanApplySafe() && !again.TargetChanged) {
        vec = again.ArgsForMode(mode);
        compat::setCompatibilityDecision(&root, mode, again);
      }
    }
  } else if (auto legacy = filterUnknownFlagsForUniqueDeclaredLegacyLeaf(&root, vec, mode, input); legacy.found) {
    compat::setCompatibilityDecision(&root, mode, legacy.decision);
    setIgnoredUnknownFlags(&root, legacy.ignored);
    vec = std::move(legacy.args);
  } else if (safe) {
    if (auto completed = filterUnknownFlagsForUniqueCompletedDynamicLeaf(&root, vec, input); completed.found) {
      compat::setCompatibilityDecision(&root, mode, completed.decision);
      setIgnoredUnknownFlags(&root, completed.ignored);
      vec = std::move(completed.args);
    }
  }

  if (!engine || !engine->HasHandlers(pipeline::PhasePreParse) || vec.empty()) {
    return normalizePreParseCommandPath(root, vec);
  }

  auto [head, tail] = splitArgsAtDelimiter(vec);
  cobracmd::Command* current = compat::commandForPreParseArgs(&root, head);
  pipeline::Context ctx;
  ctx.Args = std::move(head);
  std::set<cobracmd::Command*> visited{current};
  // The phase runs again whenever its rewrite reached another command, at
  // most once per command, so the loop ends.
  while (true) {
    ctx.FlagSpecs = collectCommandFlagInfo(current);
    if (auto r = engine->RunPhase(pipeline::PhasePreParse, ctx); !r) return std::unexpected(r.error());
    cobracmd::Command* reached = compat::commandForPreParseArgs(&root, ctx.Args);
    if (reached == current || visited.contains(reached)) {
      current = reached;
      break;
    }
    visited.insert(reached);
    current = reached;
  }

  noteRepairWarnings(root, ctx.Warnings);
  PreParseArgs out = compat::normalizePreParseFlagValues(ctx.Args, collectCommandFlagInfo(current));
  out = normalizePreParseCommandPath(root, out);

  cobracmd::Command* leaf = compat::commandForPreParseArgs(&root, out);
  if (shouldFilterUnknownLeafFlags(leaf)) {
    LeafFlagFilterResult filtered = filterUnknownLeafFlags(&root, leaf, out);
    setIgnoredUnknownFlags(&root, filtered.ignored);
    out = std::move(filtered.args);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

errors::Error compatibilityBlockError(cobracmd::Command* cmd) { return compat::compatibilityBlockError(cmd); }

void emitIgnoredUnknownFlagWarnings(cobracmd::Command* cmd) {
  if (!cmd) return;
  cobracmd::Command& root = cmd->Root();
  auto it = root.Annotations.find(std::string(kIgnoredUnknownFlags));
  if (it == root.Annotations.end()) return;
  auto flags = jsonstrict::DecodeOrDiscarded<nlohmann::json>(it->second);
  if (!flags.is_array() || !std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.is_string(); })) {
    return;
  }
  std::vector<std::string> warnings;
  for (const auto& f : flags) {
    warnings.push_back("ignored unknown flag " + f.get<std::string>() + " because it is not defined in the command schema");
  }
  root.Annotations.erase(it);
  noteRepairWarnings(*cmd, warnings);
}

}  // namespace sellbox::app
