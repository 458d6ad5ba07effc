/*
 * Decides from the words of an invocation which command roots it may use, and shapes the command
 * tree to match. The argument scan reduces the words to one root, from which
 * resolveInvocationCommandSurface picks a profile and its policy, noting the profile in the flags.
 * The surface then applies that policy to dynamic commands, to hidden placeholders that fail for
 * denied roots, and to a guard around help. The guard recognises a placeholder by its annotation
 * when help runs. A separate pair of functions marks commands as hidden from agent discovery and
 * finds that mark again.
 */
#include "app/frame/command_surface.hpp"

#include <algorithm>

#include "app/frame/annotations.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/reasons.hpp"
#include "cobracmd/command.hpp"
#include "compat/command_path.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

constexpr std::string_view kSurfaceDenied = "sellbox.command_surface_denied";

// The match is exact and case-sensitive. Help and schema are not listed because
// invocationSystemTarget looks through them to the root they ask about.
bool isSystemRoot(std::string_view word) {
  static const char* const roots[] = {"artifact", "auth",   "cache",    "desktop", "docs", "doctor",
                                      "file",     "health", "memory",   "recovery", "time", "version"};
  return std::any_of(std::begin(roots), std::end(roots), [&](const char* r) { return word == r; });
}

// Accepts the same spellings as Go's strconv.ParseBool. Anything else, such as "yes", gives no
// value, so the caller can keep what it had.
std::optional<bool> parseBoolWord(std::string_view w) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (w == y) return true;
  }
  for (const char* n : no) {
    if (w == n) return false;
  }
  return std::nullopt;
}

void hideTree(cobracmd::Command* cmd) {
  cmd->Hidden = true;
  for (cobracmd::Command* child : cmd->Commands()) hideTree(child);
}

}  // namespace

// Looks through help, completion and schema to the command they concern: `help auth login` gives
// "auth". Help without a topic has no target.
std::string invocationSystemTarget(const Args& args) {
  std::string root = invocationRootArg(args);
  if (root == "help" || root == "__complete" || root == "__completeNoDesc") {
    for (size_t i = 0; i < args.size(); ++i) {
      if (Trim(args[i]) == root) return invocationRootArg(Args(args.begin() + static_cast<long>(i) + 1, args.end()));
    }
    return {};
  }
  if (root == "schema") return schemaStaticTargetRoot(args);
  return root;
}

std::string schemaStaticTargetRoot(const Args& args) {
  // One more than the largest possible start, so it means that schema was not found. With two
  // arguments this is 3, while schema as the last word gives a start of 2 and an empty scan.
  size_t start = args.size() + 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (Trim(args[i]) == "schema") {
      start = i + 1;
      break;
    }
  }
  if (start > args.size()) return {};
  static const std::vector<std::string> schemaFlags = {"--detail", "--limit", "--search", "--related"};
  std::string target;
  for (size_t i = start; i < args.size(); ++i) {
    std::string a = Trim(args[i]);
    if (strutil::StartsWith(a, "--related=")) {
      // Skips the 10 characters of "--related=". The first target found wins, here and below.
      if (target.empty()) target = a.substr(10);
      continue;
    }
    // Must come before the general flag check, which would skip the value although it can name the
    // target.
    if (a == "--related") {
      if (i + 1 < args.size()) {
        if (target.empty()) target = Trim(args[i + 1]);
        ++i;
      }
      continue;
    }
    // Steps over the flag's value, so that the 5 of `--limit 5` is not taken for the target.
    if (invocationFlagConsumesValue(a, &schemaFlags)) {
      ++i;
      continue;
    }
    // This also passes over a bare "--"; words after it still count.
    if (strutil::StartsWith(a, "-")) continue;
    if (!a.empty() && target.empty()) target = a;
  }
  // Only the part before the first dot names the root: "ulvo.qk" becomes "ulvo".
  if (auto dot = target.find('.'); dot != std::string::npos) target = target.substr(0, dot);
  return compat::normalizeCommandPathToken(target);
}

// The last readable setting wins: `--version --version=false` is off, and a value that
// parseBoolWord does not know changes nothing. Words after "--" are not looked at.
bool hasEnabledRootVersionFlag(const Args& args) {
  bool on = false;
  for (const auto& raw : args) {
    std::string a = Trim(raw);
    if (a == "--") break;
    if (a == "--version") {
      on = true;
    } else if (strutil::StartsWith(a, "--version=")) {
      if (auto v = parseBoolWord(a.substr(10))) on = *v;
    }
  }
  return on;
}

bool commandSurfaceSystemOnly(const std::optional<Args>& rawArgs) {
  if (!rawArgs) return false;
  // The version flag counts only when no command is named, so `ulvo --version` is still judged by
  // its root.
  if (hasEnabledRootVersionFlag(*rawArgs) && invocationRootArg(*rawArgs).empty()) return true;
  return isSystemRoot(invocationSystemTarget(*rawArgs));
}

std::string requestedCommandSurfaceRoot(const std::optional<Args>& rawArgs) {
  return rawArgs ? invocationSystemTarget(*rawArgs) : std::string();
}

// Returns a surface even when no policy resolves; the error is kept in it and comes out later
// through deniedError.
std::shared_ptr<InvocationCommandSurface> resolveInvocationCommandSurface(GlobalFlags* flags,
                                                                          const std::optional<Args>& rawArgs) {
  auto surface = std::make_shared<InvocationCommandSurface>();
  if (commandSurfaceSystemOnly(rawArgs)) {
    // The flags name the default profile although the policy set next is the unresolved one.
    // requestedRoot is not set on this path.
    if (flags) flags->businessProfile = "default_jexa";
    surface->policy = *commandsurface::Resolve("unresolved");
    surface->systemOnly = true;
    return surface;
  }
  std::string target = requestedCommandSurfaceRoot(rawArgs);
  // Only the exact root "ulvo-qmv" selects the qmv profile; any other root, or none, gets the
  // default.
  std::string profile = target == "ulvo-qmv" ? "qmv" : "default_jexa";
  if (flags) flags->businessProfile = profile;
  auto policy = commandsurface::Resolve(profile);
  if (policy) {
    surface->policy = *policy;
  } else {
    surface->err = policy.error();
  }
  surface->requestedRoot = target;
  return surface;
}

// Demands RootAllowed, whereas permitsRequestedRootDiscovery refuses only RootDenied; a root
// classed as neither fails here and passes there.
bool InvocationCommandSurface::allows(std::string_view root) const {
  return policy.ClassifyBusinessRoot(root) == commandsurface::RootClass::RootAllowed;
}

bool InvocationCommandSurface::permitsRequestedRootDiscovery(const std::optional<Args>& rawArgs) const {
  if (systemOnly) return false;
  // Without known arguments there is no root to deny, so discovery goes ahead.
  if (!rawArgs) return true;
  return policy.ClassifyBusinessRoot(requestedCommandSurfaceRoot(rawArgs)) != commandsurface::RootClass::RootDenied;
}

errors::Error InvocationCommandSurface::deniedError(std::string_view root) const {
  // A policy that failed to resolve explains the denial better than its classification could, so
  // its error comes first.
  if (err) return err;
  commandsurface::Denial direction = policy.DenialDirection(root);
  if (direction == commandsurface::Denial::DenialProfileUnresolved || policy.Profile() == "unresolved") {
    return errors::NewDiscovery("account profile is unavailable", {errors::WithReason(frame::reasons::kAccountProfileUnavailable),
                                                                   errors::WithSubreason("profile_unavailable")});
  }
  // These values stand for any denial that is not a plain mix-up between the two account kinds.
  std::string subreason = "business_root_not_allowed";
  std::string hint = "Use a command namespace available to the active account.";
  if (direction == commandsurface::Denial::DenialRootNeedsJexa) {
    subreason = "jexa_command_not_available_for_qmv_account";
    hint = "Use the sellbox ulvo-qmv namespace for this account.";
  } else if (direction == commandsurface::Denial::DenialRootNeedsQMV) {
    subreason = "qmv_command_requires_qmv_account";
    hint = "Connect a QMV account before using the sellbox ulvo-qmv namespace.";
  }
  return errors::NewValidation("command is not available for the active account domain",
                               {errors::WithReason("account_domain_mismatch"), errors::WithSubreason(subreason),
                                errors::WithHint(hint)});
}

// Gives denied roots a command of their own, so that using one reports the account mismatch
// instead of an unknown command.
void InvocationCommandSurface::addDeniedPlaceholders(cobracmd::Command& root) const {
  if (systemOnly) return;
  for (const std::string& word : commandsurface::AllBusinessRoots()) {
    if (policy.ClassifyBusinessRoot(word) != commandsurface::RootClass::RootDenied) continue;
    // A command already in the tree keeps its word, so the outcome depends on what was added
    // before this call.
    if (compat::findCommandByName(&root, word)) continue;
    auto placeholder = std::make_unique<cobracmd::Command>();
    placeholder->Use = word;
    placeholder->Hidden = true;
    // With parsing off, `ulvo-qmv --count 5` reaches Run and gets the denial, not an unknown flag
    // error.
    placeholder->DisableFlagParsing = true;
    placeholder->Annotations[std::string(kSurfaceDenied)] = "true";
    // Built now and captured by value, so the placeholder does not need this surface to stay
    // alive.
    errors::Error denial = deniedError(word);
    placeholder->Run = [denial](cobracmd::Command&, const cobracmd::Args&) -> cobracmd::Result {
      return std::unexpected(denial);
    };
    root.AddCommand(std::move(placeholder));
  }
}

void InvocationCommandSurface::installHelpGuard(cobracmd::Command& root) const {
  // The guard wraps the help command the parser provides, so `help ulvo-qmv`
  // under the default profile fails like the placeholder itself while every
  // other topic (an unknown one included) keeps the parser's own answer.
  root.InitDefaultHelpCmd();
  cobracmd::Command* help = compat::findCommandByName(&root, "help");
  if (!help || !help->Run) return;
  // The handler may outlive this surface, so it holds a copy.
  auto self = std::make_shared<InvocationCommandSurface>(*this);
  // The old handler is copied before the assignment replaces it, so the guard calls the parser's
  // help and not itself.
  help->Run = [self, old = help->Run](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    cobracmd::Command* target = &c.Root();
    if (!args.empty()) {
      auto found = c.Root().Find(args);
      // No topic, or one that is not found, leaves the target at the root command.
      if (!found.error && found.command) target = found.command;
    }
    auto ann = [&](std::string_view key) {
      auto it = target->Annotations.find(std::string(key));
      return it != target->Annotations.end() && it->second == "true";
    };
    if (ann(kSurfaceDenied)) return std::unexpected(self->deniedError(target->Name()));
    if (ann(kUlvoQMVStaticIncomplete)) return std::unexpected(ulvoQMVStaticCatalogIncompleteError());
    return old(c, args);
  };
}

void InvocationCommandSurface::addDynamicCommands(cobracmd::Command& root,
                                                  std::vector<std::unique_ptr<cobracmd::Command>> commands) const {
  for (auto& cmd : commands) {
    // Null entries and refused commands stay in the vector and are destroyed with it when the call
    // ends.
    if (cmd && policy.AllowsDynamicRoot(cmd->Name())) root.AddCommand(std::move(cmd));
  }
}

cobracmd::Command* hideFromAgentDiscovery(cobracmd::Command* cmd) {
  if (!cmd) return nullptr;
  // The annotation on the top command is enough, as isHiddenFromAgentDiscovery walks up the
  // parents. The Hidden flag has to be set on each descendant, so a child added later gets only
  // the first.
  cmd->Annotations[std::string(kAgentDiscoveryHidden)] = "true";
  hideTree(cmd);
  return cmd;
}

// A null command counts as not hidden.
bool isHiddenFromAgentDiscovery(const cobracmd::Command* cmd) {
  for (const cobracmd::Command* c = cmd; c; c = c->Parent()) {
    auto it = c->Annotations.find(std::string(kAgentDiscoveryHidden));
    if (it != c->Annotations.end() && strutil::EqualFold(Trim(it->second), "true")) return true;
  }
  return false;
}

errors::Error ulvoQMVStaticCatalogIncompleteError() {
  return errors::NewAPI("ULVO QMV publishflow is unavailable because its catalog is incomplete",
                        {errors::WithReason(frame::reasons::kQmvToolNotAllowed),
                         errors::WithSubreason("static_publishflow_catalog_incomplete"), errors::WithRetryable(false)});
}

}  // namespace sellbox::app
