// The business context of one invocation: which account profile is active,
// which catalog adapter composes and scopes the tool catalog for it, and the
// scope that adapter derives. Created lazily, resolved at most once; neither
// creating nor resolving makes a network call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/fwd.hpp"
#include "backend/kestrel/shared/scope.hpp"
#include "ctx/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::app {

using backend::kestrel::ActiveProfileContext;
using backend::kestrel::CatalogAdapter;
using backend::kestrel::ScopeSpec;

struct BusinessSessionResolution {
  ActiveProfileContext Active;
  std::shared_ptr<CatalogAdapter> Adapter;  // none unless an adapter was selected
  ScopeSpec Scope;                          // empty unless the adapter returned one
};

// What a session is created with; fixed for its life.
struct BusinessSessionDependencies {
  std::string profile;  // "qmv" or "default_jexa"
  // The current session trace text; the real one reads TARVO_TRACE_CONTEXT
  // on every call. May be empty (reads as no trace).
  std::function<std::string()> trace;
  std::shared_ptr<CatalogAdapter> jexaAdapter;
  std::shared_ptr<CatalogAdapter> qmvAdapter;
  errors::Error qmvAdapterErr;  // building the production qmv adapter failed
};

// What Snapshot returns: the stored resolution and error, and whether the
// resolution has run at all.
struct BusinessSessionSnapshot {
  BusinessSessionResolution Resolution;
  errors::Error Err;
  bool Resolved = false;
};

class BusinessSession {
 public:
  explicit BusinessSession(BusinessSessionDependencies dependencies);

  // Resolves on the first call (later callers wait for it) and returns the
  // stored outcome on every call. The error is already normalised; the
  // partial resolution of a failure is kept and visible through Snapshot.
  // Thread-safe.
  [[nodiscard]] std::expected<BusinessSessionResolution, errors::Error> Resolve(const ctx::Context& context);

  // Never resolves: before the first Resolve has finished it reports an
  // empty resolution, no error and Resolved false. Thread-safe.
  [[nodiscard]] BusinessSessionSnapshot Snapshot() const;

  [[nodiscard]] const BusinessSessionDependencies& Dependencies() const { return dependencies_; }

 private:
  BusinessSessionDependencies dependencies_;
  std::once_flag once_;
  mutable std::shared_mutex snapshotMu_;
  bool resolved_ = false;
  BusinessSessionResolution resolution_;
  errors::Error err_;
};

// The per-invocation slot in GlobalFlags: the session is built once, from
// the flags, on first use.
struct BusinessSessionHolder {
  std::once_flag once;
  std::shared_ptr<BusinessSession> session;
};

// The invocation's session: a fresh default session without flags, a fresh
// session per call when the flags have no holder, else the holder's one.
// Never null.
[[nodiscard]] std::shared_ptr<BusinessSession> businessSessionForInvocation(const GlobalFlags* flags);

// A session for the flags' businessProfile (flags may be null): "qmv" loads
// the production qmv adapter from the embedded manifests; every other
// profile is the default one and loads nothing.
[[nodiscard]] std::shared_ptr<BusinessSession> newDefaultBusinessSession(const GlobalFlags* flags);

// The error of asking an absent session (a new error on each call).
[[nodiscard]] errors::Error businessSessionUnavailableError();

struct SplitConnectID {
  std::string provider;
  std::string account;
  bool ok = false;
};
// Trimmed, cut at the first ":", both parts trimmed; ok when a ":" was
// present, both parts are non-empty and the account holds no further ":".
[[nodiscard]] SplitConnectID splitValidatedConnectID(std::string_view connectID);

// A structured discovery error (reason, subreason, hint, the input as cause)
// for an account-profile or isolated-toolkit failure; the very same value
// when `err` is empty, already structured, or not such a failure.
[[nodiscard]] errors::Error normalizeBusinessDomainError(errors::Error err);
// The settings an unavailable isolated toolkit lacks, as actions (the trace
// context when it is not set, the toolkit service); none for other reasons.
[[nodiscard]] std::vector<std::string> qmvSettingActions(std::string_view reason, std::string_view subreason);

// The subreason of the first authoritative-catalog-empty error of the chain
// ("pre_target_service_missing", "prod_target_service_missing",
// "target_service_missing"); "invalid_scoped_catalog" when there is none.
[[nodiscard]] std::string authoritativeCatalogEmptySubreason(const errors::Error& err);

}  // namespace sellbox::app
