// The business session of one invocation: which account profile the catalog is scoped to (the default JEXA
// profile, or the isolated QMV toolkit bound to the desktop's session trace) and the normalisation of its
// failures into named discovery errors. A session resolves once and remembers its result, failure included;
// every later call in the invocation, and every snapshot, sees that same answer.
#include "app/frame/catalog/business_session.hpp"

#include <utility>
#include <vector>

#include "accountprofile/accountprofile.hpp"
#include "app/frame/global_flags.hpp"
#include "app/frame/reasons.hpp"
#include "ctx/context.hpp"
#include "localgateway/error.hpp"
#include "mcpadapter/jexa/adapter.hpp"
#include "mcpadapter/qmv/adapter.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "mcpadapter/qmv/guard.hpp"
#include "mcpadapter/qmv/manifest.hpp"
#include "mcpadapter/select.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app {
namespace {

namespace ap = accountprofile;

// The initialiser is positional, so its order has to match the field order of the target struct;
// swapping two fields of the same type would still compile.
ActiveProfileContext toSessionActive(const ap::ActiveProfileContext& in) {
  return ActiveProfileContext{in.Profile,
                              in.Source,
                              in.ConnectIDHash,
                              in.Provider,
                              in.ConnectorAccountHash,
                              in.EffectiveEnvironment,
                              in.CatalogScopeKey};
}

// Only the profile marker and the source are set; no hash, environment or scope key is claimed for
// an account that was not settled.
ActiveProfileContext unresolvedSessionActive(std::string_view source) {
  ActiveProfileContext active;
  active.Profile = std::string(ap::kProfileUnresolved);
  active.Source = std::string(source);
  return active;
}

// Carries the resolution and the error together, because a failed session still reports the
// context it got to.
struct SessionOutcome {
  BusinessSessionResolution resolution;
  errors::Error err;
};

SessionOutcome failedSession(ActiveProfileContext active, errors::Error err) {
  SessionOutcome out;
  out.resolution.Active = std::move(active);
  out.err = std::move(err);
  return out;
}

// Select the profile's adapter and ask it for the scope; shared by both
// profiles once the active context is settled.
SessionOutcome selectAndScope(const BusinessSessionDependencies& deps, ActiveProfileContext active) {
  // `active` is still needed here and by Scope below, so it is moved into the result only after
  // both have read it.
  auto adapter = mcpadapter::Select(active, deps.jexaAdapter, deps.qmvAdapter);
  if (!adapter) return failedSession(std::move(active), adapter.error());
  SessionOutcome out;
  // Stored before the scope is requested, so a scope failure still shows which adapter was
  // selected.
  out.resolution.Adapter = *adapter;
  auto scope = (*adapter)->Scope(active);
  out.resolution.Active = std::move(active);
  if (!scope) {
    out.err = scope.error();
    return out;
  }
  out.resolution.Scope = std::move(*scope);
  return out;
}

SessionOutcome resolveDefaultSession(const BusinessSessionDependencies& deps) {
  // The default profile needs no account: the session trace is not read.
  ActiveProfileContext active;
  active.Profile = std::string(ap::kProfileDefaultJEXA);
  active.Source = std::string(ap::kSourceDefaultNoContext);
  return selectAndScope(deps, std::move(active));
}

// Goes from trace to connect ID, namespace, catalog scope and adapter, and stops at the first
// failure. Each failure returns an active context whose source tells where the resolution stopped.
SessionOutcome resolveQMVSession(const BusinessSessionDependencies& deps) {
  // Without a trace function the text is empty, and the parser below decides what that means.
  const std::string text = deps.trace ? deps.trace() : std::string();
  auto trace = ap::ParseSessionTrace(text);
  if (!trace) return failedSession(unresolvedSessionActive(ap::kSourceInvalidConnectID), trace.error());
  // A trace that is absent and one that names no connect ID are the same failure here: there is no
  // identity to scope the catalog to.
  if (trace->Status == ap::TraceStatus::Absent || !trace->HasConnectID) {
    return failedSession(unresolvedSessionActive(ap::kSourceInvalidConnectID), ap::ErrCatalogScopeIdentityInvalid());
  }
  auto resolved = ap::ResolveExplicitQMVNamespace(trace->ConnectID);
  if (!resolved) {
    // The refusal carries the unresolved context it computed (with the hash).
    const auto* refusal = errors::As<ap::ResolutionError>(resolved.error());
    // Falls back to a bare unresolved context when the error is not a ResolutionError.
    return failedSession(refusal ? toSessionActive(refusal->Context) : unresolvedSessionActive(ap::kSourceInvalidConnectID),
                         resolved.error());
  }
  ActiveProfileContext active = toSessionActive(*resolved);
  const SplitConnectID parts = splitValidatedConnectID(trace->ConnectID);
  if (!parts.ok) {
    return failedSession(unresolvedSessionActive(ap::kSourceInvalidConnectID), ap::ErrCatalogScopeIdentityInvalid());
  }
  auto scope = ap::BuildQMVKestrelCatalogScope(parts.provider, parts.account);
  if (!scope) return failedSession(unresolvedSessionActive(ap::kSourceInvalidConnectID), scope.error());
  // The environment and key of the built scope replace those from the namespace resolution, so the
  // context and the catalog scope agree.
  active.EffectiveEnvironment = scope->EffectiveEnvironment;
  active.CatalogScopeKey = scope->ScopeKey;
  // Checked only after the identity steps, so a bad trace or account is reported ahead of an
  // adapter that could not be built.
  if (deps.qmvAdapterErr) {
    return failedSession(unresolvedSessionActive(ap::kSourceExplicitQMVNamespace), deps.qmvAdapterErr);
  }
  return selectAndScope(deps, std::move(active));
}

// Whether the chain holds this very error value (sentinels are compared by
// identity, whatever wraps them).
bool businessChainHolds(const errors::Error& err, const errors::Error& sentinel) {
  // An explicit stack walks the causes depth first, each entry with its distance from the start.
  std::vector<std::pair<errors::Error, int>> stack{{err, 0}};
  while (!stack.empty()) {
    // Copied out, not referenced, because the pop below destroys the entry.
    auto [e, depth] = stack.back();
    stack.pop_back();
    // The depth limit ends the walk on a chain that leads back to itself.
    if (!e || depth > 256) continue;
    if (e.SameValue(sentinel)) return true;
    // A structured record keeps its next link in Cause, other errors in Causes(), so the walk has
    // to handle both.
    if (errors::Structured* record = e.Self()) {
      stack.push_back({record->Cause, depth + 1});
      continue;
    }
    const auto& causes = e.Causes();
    // Pushed in reverse so that the first cause is popped, and searched, first.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back({*it, depth + 1});
  }
  return false;
}

// Takes pointers because an initializer_list cannot hold references, and a copy is not needed for
// a comparison by identity.
bool businessChainHoldsAny(const errors::Error& err, std::initializer_list<const errors::Error*> sentinels) {
  for (const errors::Error* sentinel : sentinels) {
    if (businessChainHolds(err, *sentinel)) return true;
  }
  return false;
}

constexpr std::string_view kBusinessDomainHint = "Refresh the desktop account connection, then run the command again.";
constexpr std::string_view kAccountProfileUnavailable = "Account profile is unavailable";
constexpr std::string_view kQMVSurfaceUnavailable = "QMV command surface is unavailable";

// What the isolated toolkit needs and lacks, named: the trace context the
// desktop sets, and the toolkit service the gateway must list.
std::vector<std::string> qmvActionsFor(std::string_view reason, std::string_view subreason) {
  std::vector<std::string> actions;
  // Other reasons get no actions, which leaves the general hint to stand alone.
  if (reason != frame::reasons::kQmvCatalogUnavailable && reason != frame::reasons::kQmvContextUnavailable) return actions;
  // Read from the process environment, not from a session, so the advice describes the setting the
  // user can change.
  const std::string trace = strutil::EnvTrimmed("TARVO_TRACE_CONTEXT");
  if (strutil::Blank(trace)) {
    actions.push_back(
        "Set TARVO_TRACE_CONTEXT: Tarvo Desktop sets it for the QMV account when it starts the agent; the ulvo-qmv "
        "commands cannot be loaded without it.");
  } else if (auto parsed = ap::ParseSessionTrace(trace); parsed && !parsed->HasConnectID) {
    // The trace names no account, so no toolkit listing can be matched to it.
    actions.push_back(
        "TARVO_TRACE_CONTEXT holds no connectId: start the agent from Tarvo Desktop for the QMV account, which "
        "sets the trace with its connectId.");
    return actions;
  }
  // The suffix match covers "target_service_missing" and its "pre_" and "prod_" forms. With no
  // trace set and "invalid_scoped_catalog", the user gets two actions: set the trace, then check
  // the service.
  if (subreason.ends_with("target_service_missing") || subreason == "invalid_scoped_catalog") {
    actions.push_back("Check that the gateway lists the toolkit service " +
                      std::string(mcpadapter::qmv::kToolkitService) + " for this account and environment.");
  }
  return actions;
}

errors::Error businessDomainError(std::string_view message, std::string_view reason, std::string subreason,
                                  errors::Error cause) {
  // The subreason is copied here, not moved, because the choice of actions below still reads it.
  errors::Options options{errors::WithReason(std::string(reason)), errors::WithSubreason(subreason),
                          errors::WithHint(std::string(kBusinessDomainHint))};
  // Actions are attached only when there are some, so the error never carries an empty list.
  if (auto actions = qmvActionsFor(reason, subreason); !actions.empty()) {
    options.push_back(errors::WithActions(std::move(actions)));
  }
  options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewDiscovery(std::string(message), options);
}

}  // namespace

// Gives other source files access to the same advice, as the function behind it is local to this
// one.
std::vector<std::string> qmvSettingActions(std::string_view reason, std::string_view subreason) {
  return qmvActionsFor(reason, subreason);
}

// ---------------------------------------------------------------------------
// Session

BusinessSession::BusinessSession(BusinessSessionDependencies dependencies) : dependencies_(std::move(dependencies)) {}

std::expected<BusinessSessionResolution, errors::Error> BusinessSession::Resolve(const ctx::Context&) {
  // Concurrent first callers wait here until one has finished. An exception leaving the lambda
  // would not count as done, so the next call would try again; an error value does count and is
  // kept.
  std::call_once(once_, [this] {
    // Runs without holding snapshotMu_, so Snapshot can answer "not resolved yet" during a slow
    // resolution instead of waiting for it.
    SessionOutcome outcome = dependencies_.profile == ap::kProfileQMV ? resolveQMVSession(dependencies_)
                                                                      : resolveDefaultSession(dependencies_);
    errors::Error err = normalizeBusinessDomainError(std::move(outcome.err));
    // Result, error and flag are published under one exclusive lock, so a reader can't see the
    // flag without the matching result.
    std::unique_lock lock(snapshotMu_);
    resolution_ = std::move(outcome.resolution);
    err_ = std::move(err);
    resolved_ = true;
  });
  std::shared_lock lock(snapshotMu_);
  // A failed resolution returns only the error here; its partial context can be read through
  // Snapshot.
  if (err_) return std::unexpected(err_);
  return resolution_;
}

// Never starts a resolution. Before one it returns a default snapshot; afterwards the last field
// is true, and a failure is told by the error beside it.
BusinessSessionSnapshot BusinessSession::Snapshot() const {
  std::shared_lock lock(snapshotMu_);
  if (!resolved_) return {};
  return BusinessSessionSnapshot{resolution_, err_, true};
}

std::shared_ptr<BusinessSession> newDefaultBusinessSession(const GlobalFlags* flags) {
  BusinessSessionDependencies deps;
  // Null flags and every profile value other than the QMV one select the default profile.
  deps.profile = flags && flags->businessProfile == ap::kProfileQMV ? std::string(ap::kProfileQMV)
                                                                    : std::string(ap::kProfileDefaultJEXA);
  deps.trace = mcpadapter::qmv::EnvironmentSessionTrace();
  deps.jexaAdapter = mcpadapter::jexa::NewCatalogAdapter();
  deps.qmvAdapter = mcpadapter::qmv::NewCatalogAdapter(nullptr);
  // Only the isolated profile pays for parsing the embedded manifests.
  if (deps.profile == ap::kProfileQMV) {
    auto production = mcpadapter::qmv::NewProductionCatalogAdapter();
    if (production) {
      deps.qmvAdapter = std::move(*production);
    } else {
      // The failure is stored instead of returned, since this function has no error result;
      // resolveQMVSession reports it when its turn comes.
      deps.qmvAdapter = nullptr;
      deps.qmvAdapterErr = production.error();
    }
  }
  return std::make_shared<BusinessSession>(std::move(deps));
}

std::shared_ptr<BusinessSession> businessSessionForInvocation(const GlobalFlags* flags) {
  // Without flags or without a holder there is nowhere to remember the session, so each such call
  // builds a new one that shares nothing with the others.
  if (!flags) return newDefaultBusinessSession(nullptr);
  const std::shared_ptr<BusinessSessionHolder>& holder = flags->businessSession;
  if (!holder) return newDefaultBusinessSession(flags);
  // The holder's once flag makes all callers with the same holder share one session, built from
  // the flags of the first caller.
  std::call_once(holder->once, [&] { holder->session = newDefaultBusinessSession(flags); });
  return holder->session;
}

errors::Error businessSessionUnavailableError() { return errors::New("business session is unavailable"); }

// Splits at the first colon and trims both halves: " p : 42 " gives "p" and "42". "p:a:b" is
// refused, because the account part "a:b" still holds a colon.
SplitConnectID splitValidatedConnectID(std::string_view connectID) {
  const std::string_view id = strutil::TrimSpace(connectID);
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return {};
  SplitConnectID out;
  out.provider = std::string(strutil::TrimSpace(id.substr(0, colon)));
  out.account = std::string(strutil::TrimSpace(id.substr(colon + 1)));
  out.ok = !out.provider.empty() && !out.account.empty() && out.account.find(':') == std::string::npos;
  // Returns a blank result instead of the half that was found, so a caller can't use a provider
  // without its account.
  if (!out.ok) return {};
  return out;
}

// ---------------------------------------------------------------------------
// Error normalisation

std::string authoritativeCatalogEmptySubreason(const errors::Error& err) {
  const auto* empty = errors::As<backend::kestrel::AuthoritativeCatalogEmptyError>(err);
  // The general subreason is the answer for an error that does not say the catalog was empty.
  if (!empty) return "invalid_scoped_catalog";
  if (empty->Environment == "pre") return "pre_target_service_missing";
  if (empty->Environment == "prod") return "prod_target_service_missing";
  // An environment other than "pre" and "prod" gets the name without a prefix, which still ends in
  // the text that qmvActionsFor looks for.
  return "target_service_missing";
}

errors::Error normalizeBusinessDomainError(errors::Error err) {
  // No error stays no error, and a structured one keeps the reason it already has. From here on
  // the order of the checks decides which name wins when a chain matches more than one.
  if (!err || err.IsStructured()) return err;
  namespace qmv = mcpadapter::qmv;

  // Account-profile failures first: they win over toolkit failures in the
  // same chain.
  if (ap::IsMalformedSessionTrace(err)) {
    return businessDomainError(kAccountProfileUnavailable, frame::reasons::kAccountProfileUnavailable, "malformed_session_trace", err);
  }
  // The resolution's own code becomes the subreason, so different refusals stay distinguishable
  // under one reason.
  if (const auto* resolution = errors::As<ap::ResolutionError>(err)) {
    return businessDomainError(kAccountProfileUnavailable, frame::reasons::kAccountProfileUnavailable, resolution->Code, err);
  }
  const auto* gateway = errors::As<localgateway::Error>(err);
  if (gateway || businessChainHoldsAny(err, {&mcpadapter::ErrAccountProfileUnresolved(),
                                             &mcpadapter::ErrAccountProfileUnknown()})) {
    // A gateway error with a code passes it on as the subreason; one without a code, or a bare
    // sentinel, repeats the reason there.
    std::string subreason = gateway && !gateway->Code.empty() ? gateway->Code : frame::reasons::kAccountProfileUnavailable;
    return businessDomainError(kAccountProfileUnavailable, frame::reasons::kAccountProfileUnavailable, std::move(subreason), err);
  }

  if (businessChainHolds(err, qmv::ErrAccountContextUnavailable())) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvContextUnavailable, "context_unavailable", err);
  }
  if (businessChainHolds(err, qmv::ErrSessionContextChanged())) {
    return businessDomainError(kQMVSurfaceUnavailable, "session_context_changed", "session_changed", err);
  }
  if (businessChainHolds(err, qmv::ErrToolNotAllowed())) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvToolNotAllowed, "toolkit_service_not_allowed", err);
  }
  // Tested before the empty-catalog error below, so a chain that holds both is named as invalid
  // rather than as a missing service.
  if (businessChainHoldsAny(err, {&qmv::ErrInvalidCatalogStructure(), &backend::kestrel::ErrScopedCatalogInvalid(),
                                  &qmv::ErrDuplicateRPCIdentity(), &qmv::ErrEmptyRPCIdentity()})) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvCatalogUnavailable, "invalid_scoped_catalog", err);
  }
  if (errors::As<backend::kestrel::AuthoritativeCatalogEmptyError>(err)) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvCatalogUnavailable,
                               authoritativeCatalogEmptySubreason(err), err);
  }
  if (businessChainHoldsAny(err, {&localgateway::ErrEffectiveGatewayOriginInvalid(),
                                  &localgateway::ErrEffectiveGatewayEnvironmentUnknown()})) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvCatalogUnavailable, "effective_gateway_untrusted", err);
  }
  if (ap::IsCatalogScopeIdentityInvalid(err) ||
      businessChainHoldsAny(err, {&qmv::ErrRequiresConfirmedProfile(), &qmv::ErrScopeUnavailable(),
                                  &mcpadapter::ErrCatalogAdapterUnavailable()})) {
    return businessDomainError(kQMVSurfaceUnavailable, frame::reasons::kQmvCatalogUnavailable, "invalid_scoped_catalog", err);
  }
  // An error that matches none of the checks is returned as it came, without a guessed reason.
  return err;
}

}  // namespace sellbox::app
