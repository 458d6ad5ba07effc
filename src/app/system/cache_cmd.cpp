/*
 * Builds the `cache` command group, whose status, refresh and clean commands all begin by working
 * out which cache the current invocation uses. One shared resolver turns the backend choice and
 * the account scope into a target: a store, plus an exact snapshot key for Kestrel. With a key,
 * status and refresh act on that one snapshot; without it, on the registry data of the login
 * partition. Clean removes one snapshot for a QMV account and otherwise empties the root store.
 * Resolution happens when a command runs, not when the tree is built, so the flags must outlive
 * the commands.
 */
#include "app/system/cache_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/frame/catalog/business_session.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/commands/version.hpp"
#include "app/system/reasons.hpp"
#include "backend/kestrel/discovery.hpp"
#include "cli/tool_run.hpp"
#include "cobracmd/command.hpp"
#include "ctx/context.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app {
namespace {

using strutil::Trim;

// Refresh fetches nothing itself; it only drops the cached data, and the next command that needs
// the catalog loads it again. The text form adds the newline.
constexpr const char* kRefreshMessage = "Current partition cache invalidated. Will refresh on next command.";

// The QMV context failures share one reason, so the subreason is what tells them apart:
// "kestrel_backend_required" for the wrong backend, "effective_gateway_untrusted" for a missing
// gateway address or namespace.
errors::Error qmvContextError(std::string message, std::string subreason) {
  return errors::NewDiscovery(
      std::move(message), {errors::WithReason(system::reasons::kQmvContextUnavailable), errors::WithSubreason(std::move(subreason))});
}

// A mistyped backend is the user's input, not an internal failure: keep the
// resolver's text and say how to fix it.
errors::Error invalidBackendChoiceError(const errors::Error& err) {
  return errors::NewValidation(
      err.Text(),
      {errors::WithReason(system::reasons::kInvalidParameterValue), errors::WithSubreason("invalid_backend"),
       errors::WithHint("Use --backend kestrel-gateway or --backend remote-registry, or fix SELLBOX_BACKEND or the "
                        "backend preference."),
       errors::WithCause(err)});
}

// The text must bring its own newline. The ordered JSON type keeps the keys as the callers list
// them, so "action" comes before "message".
std::expected<void, errors::Error> writeResult(cobracmd::Command* cmd, const nlohmann::ordered_json& data,
                                               const std::string& text) {
  if (commandRequestsJSON(cmd)) return writeSuccessEnvelopeJSONWithMeta(cmd, data, nullptr);
  return writeCommandOutput(cmd, text);
}

// The store must be set, as it is dereferenced at once; the status command checks this first. Any
// doubt counts as stale, so a snapshot that is missing or cannot be loaded is never reported as
// fresh.
std::string targetFreshness(const CacheCommandTarget& target) {
  const cache::Store& store = *target.store;
  if (!target.exactKey.empty()) {
    auto exact = store.LoadExactSnapshot(target.exactKey);
    return exact && exact->Freshness == cache::kFresh ? std::string(cache::kFresh) : std::string(cache::kStale);
  }
  // Two signs are accepted for a login partition. If the snapshot is absent or not fresh, the
  // store's own "registry" mark can still make the result fresh while it is inside the freshness
  // window.
  auto snapshot = store.LoadRegistrySnapshot();
  if (snapshot && snapshot->Freshness == cache::kFresh) return std::string(cache::kFresh);
  if (store.IsFresh("registry", cache::kRegistryFreshWindow)) return std::string(cache::kFresh);
  return std::string(cache::kStale);
}

// The field is called "registry" even when the state is that of a single Kestrel snapshot, so
// readers of the JSON need no second name.
StaticCommandContract statusContract() {
  StaticCommandContract c;
  c.OutputFields = {{"registry", "string", "Current auth partition registry freshness state"}};
  c.ExitCodes = {{0, "success", "Cache status returned successfully"}};
  return c;
}

// Shared by refresh and clean. Both are declared idempotent because clearing an already cleared
// cache leaves it as it was.
StaticCommandContract mutatingContract(std::string messageDescription, std::string exitDescription) {
  StaticCommandContract c;
  c.Mutating = true;
  c.Idempotent = true;
  c.OutputFields = {{"action", "string", "Action performed"}, {"message", "string", std::move(messageDescription)}};
  c.ExitCodes = {{0, "success", std::move(exitDescription)}};
  return c;
}

using TargetFn = std::function<std::expected<CacheCommandTarget, errors::Error>()>;

// The resolver is captured by value, so the command stays usable after newCacheCommand has
// returned.
std::unique_ptr<cobracmd::Command> newStatusCommand(TargetFn resolve) {
  auto cmd = newNoArgsCommand("status", "Show registry freshness for the current auth partition");
  cmd->Run = [resolve](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto target = resolve();
    if (!target) return std::unexpected(target.error());
    // An unset store is not an error: the Kestrel path leaves it unset when there is no root
    // store. The check has to precede targetFreshness, which dereferences the store.
    if (!target->store) return writeCommandOutput(&c, "Current partition registry: unavailable\n");
    const std::string state = targetFreshness(*target);
    // The environment appears only in the text form; the JSON result carries the state alone.
    const std::string text = target->scopedAccount
                                 ? fmt::format("Current scoped QMV catalog ({}): {}\n", target->environment, state)
                                 : fmt::format("Current partition registry: {}\n", state);
    return writeResult(&c, {{"registry", state}}, text);
  };
  attachStaticContract(cmd.get(), statusContract);
  return cmd;
}

std::unique_ptr<cobracmd::Command> newRefreshCommand(TargetFn resolve) {
  auto cmd = newNoArgsCommand("refresh", "Invalidate current partition cache before the next command");
  cmd->Run = [resolve](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    auto target = resolve();
    if (!target) return std::unexpected(target.error());
    if (!target->store) return writeCommandOutput(&c, "No cache partition available to refresh.\n");
    // The key decides how much goes. Kestrel targets have one, with or without a QMV account, and
    // lose just that snapshot; a login partition has none and loses its dynamic catalog snapshots.
    auto cleared = target->exactKey.empty() ? target->store->ClearDynamicCatalogSnapshots()
                                            : target->store->DeleteExactSnapshot(target->exactKey);
    if (!cleared) return std::unexpected(cleared.error());
    return writeResult(&c, {{"action", "refresh"}, {"message", kRefreshMessage}}, std::string(kRefreshMessage) + "\n");
  };
  attachStaticContract(cmd.get(),
                       [] { return mutatingContract("Human-readable refresh result", "Cache invalidated successfully"); });
  return cmd;
}

// Takes the root store besides the resolver because the global clean works on the whole store,
// while a target covers only one partition of it.
std::unique_ptr<cobracmd::Command> newCleanCommand(TargetFn resolve, std::shared_ptr<cache::Store> root) {
  auto cmd = newNoArgsCommand("clean", "Remove cache using the active account scope policy",
                              "Remove cached dynamic catalog data.\n\nFor DefaultJEXA and JEXA this "
                              "preserves the legacy global clean "
                              "behavior. For a\nconfirmed QMV account it removes only the current "
                              "account-scoped Kestrel\ncatalog snapshot; "
                              "other accounts, Gateways, and JEXA\ncache entries remain untouched.");
  cmd->Run = [resolve, root](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Resolved even when the global clean follows, so an invalid backend or an account that cannot
    // be resolved ends the command before anything is removed.
    auto target = resolve();
    if (!target) return std::unexpected(target.error());
    std::string message;
    // Tests scopedAccount and not exactKey. Kestrel without a QMV account also has a key, yet it
    // belongs to the global clean.
    if (target->scopedAccount) {
      // Without a store there is nothing to remove, and the command still reports success.
      if (target->store) {
        if (auto removed = target->store->DeleteExactSnapshot(target->exactKey); !removed) {
          return std::unexpected(removed.error());
        }
      }
      message = "Current scoped QMV catalog cache cleaned.";
    } else {
      // Default profiles keep the global clean: every partition goes,
      // the kestrel gateway ones included.
      if (root) {
        if (auto removed = root->Clean(); !removed) return std::unexpected(removed.error());
      }
      message = "Cache cleaned.";
    }
    return writeResult(&c, {{"action", "clean"}, {"message", message}}, message + "\n");
  };
  attachStaticContract(cmd.get(),
                       [] { return mutatingContract("Human-readable clean result", "Cache cleaned successfully"); });
  return cmd;
}

}  // namespace

// Settles the backend first, then the account, then the target, and returns the first error. The
// result is one of three: a QMV snapshot, the default Kestrel snapshot, or a login partition
// without a key.
std::expected<CacheCommandTarget, errors::Error> resolveCacheCommandTarget(const ctx::Context& context,
                                                                           const cache::Store* root,
                                                                           const GlobalFlags& flags,
                                                                           const CacheCommandDeps& deps) {
  auto choice = resolveBackendChoice(&flags);
  if (!choice) return std::unexpected(invalidBackendChoiceError(choice.error()));
  CacheAccountScope account;
  // Without an account function the scope stays empty, so its profile is not "qmv" and the target
  // follows from the backend alone.
  if (deps.account) {
    auto resolved = deps.account(context);
    if (!resolved) return std::unexpected(resolved.error());
    account = *resolved;
  }
  const bool kestrel = choice->Kind == config::kBackendKestrelGateway;
  CacheCommandTarget target;
  if (account.profile == "qmv") {
    // Refused outright, because falling through to the login partition would leave scopedAccount
    // false and let clean empty every partition.
    if (!kestrel) {
      return std::unexpected(
          qmvContextError("QMV cache maintenance requires the Kestrel Gateway backend", "kestrel_backend_required"));
    }
    // Trimmed before the check below, so a namespace made only of spaces counts as missing.
    target.exactKey = Trim(account.cacheNamespace);
    target.environment = Trim(account.environment);
    target.scopedAccount = true;
    // The address selects the partition and the key selects the snapshot, so both are needed. An
    // empty key let through here would make refresh clear the dynamic snapshots of the whole
    // partition instead of one account's.
    if (Trim(kestrelGatewayPartitionAddress()).empty() || target.exactKey.empty()) {
      return std::unexpected(qmvContextError("QMV cache context is unavailable", "effective_gateway_untrusted"));
    }
  } else if (kestrel) {
    // The kestrel backend reads its own snapshot in the partition of the
    // gateway address, not a login partition; status and refresh act on
    // the cache that the next load actually uses.
    target.exactKey = std::string(backend::kestrel::kDefaultCacheKey);
  } else {
    // Leaves exactKey empty, which tells status and refresh to use the partition's registry data.
    // It returns here because the code below would replace the store with the Kestrel one.
    auto partition = cachePartitionStore(root, &flags, deps.auth);
    if (!partition) return std::unexpected(partition.error());
    target.store = std::move(*partition);
    return target;
  }
  // Both Kestrel cases arrive here with their key set. Without a root the target is still
  // returned, with its store unset, and the commands handle that themselves.
  if (root) {
    auto partition = kestrelGatewayCatalogStore(*root);
    if (!partition) return std::unexpected(partition.error());
    target.store = std::move(*partition);
  }
  return target;
}

std::unique_ptr<cobracmd::Command> newCacheCommand(std::shared_ptr<cache::Store> root, const GlobalFlags& flags,
                                                   CacheCommandDeps deps) {
  auto cmd = newCommandGroup("cache", "Inspect or reset dynamic catalog cache");
  cmd->Long =
      "Inspect and invalidate cached registry and tool "
      "metadata.\n\nThis is a low-frequency escape hatch for agents "
      "when remote command metadata\nlooks stale or the local cache "
      "needs to be reset explicitly.\n\nScope:\n  - "
      "status: current auth partition only\n  - refresh: current auth "
      "partition only\n  - clean: legacy global for "
      "DefaultJEXA/JEXA; current exact scope for QMV\n\nFor a "
      "confirmed QMV account, status and refresh target only "
      "that account's\nKestrel catalog snapshot. JSON retains the "
      "legacy\n\"registry\" field name for output "
      "compatibility.";
  attachStaticContract(cmd.get(), StaticCommandContract{});

  // Kept as a pointer and read on each run, so the commands see the values parsed from the command
  // line and not those from when the tree was built. The caller must keep the flags alive as long
  // as the command.
  const GlobalFlags* flagsPtr = &flags;
  // Only fills a gap: an account function given by the caller is used as it is.
  if (!deps.account) {
    // The invocation's business session decides whether a confirmed qmv
    // account narrows the cache to its own snapshot.
    deps.account = [flagsPtr](const ctx::Context& context) -> std::expected<CacheAccountScope, errors::Error> {
      // A session that cannot be resolved makes all three commands fail, clean included, since the
      // scope is then unknown.
      auto resolved = businessSessionForInvocation(flagsPtr)->Resolve(context);
      if (!resolved) return std::unexpected(resolved.error());
      // The values are matched by position: profile, cache namespace, environment.
      return CacheAccountScope{resolved->Active.Profile, resolved->Scope.CacheNamespace,
                               resolved->Active.EffectiveEnvironment};
    };
  }
  // Moved only after the default account function is in place. The copies of the resolver held by
  // the three commands then share this one object.
  auto sharedDeps = std::make_shared<CacheCommandDeps>(std::move(deps));
  // The context is fetched inside the call, so each run uses the one current at that time.
  // Capturing root by value keeps the store alive along with the commands.
  TargetFn resolve = [root, flagsPtr, sharedDeps]() {
    return resolveCacheCommandTarget(cli::CommandContext(), root.get(), *flagsPtr, *sharedDeps);
  };
  cmd->AddCommand(newStatusCommand(resolve));
  cmd->AddCommand(newRefreshCommand(resolve));
  cmd->AddCommand(newCleanCommand(resolve, root));
  return cmd;
}

}  // namespace sellbox::app
