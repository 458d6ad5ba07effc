// The gate before every call of an isolated-profile invocation: the desktop
// account must still be the one the catalog was resolved for, and the exact
// shape of the called tool must come from a catalog that passed validation
// and was bound here for the same revision.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mcpadapter/adapter.hpp"

namespace sellbox::mcpadapter::qmv {

// Sentinels, compared with SameValue.
[[nodiscard]] const errors::Error& ErrAccountContextUnavailable();  // "QMV account context is unavailable"
[[nodiscard]] const errors::Error& ErrSessionContextChanged();      // "QMV session context changed"
[[nodiscard]] const errors::Error& ErrToolNotAllowed();             // "QMV tool is not allowed"

using Fingerprint = std::array<unsigned char, 32>;

// The current session trace text.
using TraceFunc = std::function<std::string()>;
// Reads TARVO_TRACE_CONTEXT anew on every call.
[[nodiscard]] TraceFunc EnvironmentSessionTrace();

class InvocationGuard final : public backend::kestrel::InvocationGuard, public backend::kestrel::CatalogBindingGuard {
 public:
  InvocationGuard(ActiveProfileContext active, ScopeSpec scope, TraceFunc currentTrace)
      : active_(std::move(active)), scope_(std::move(scope)), currentTrace_(std::move(currentTrace)) {}

  // Admits the tool shapes of the catalog and of its compatibility
  // candidates; a failure keeps the previous binding.
  [[nodiscard]] std::expected<void, errors::Error> BindCatalog(const ir::Catalog& catalog) override;
  // No error: the call may go out. The context is not used.
  [[nodiscard]] std::expected<void, errors::Error> Validate(const ctx::Context& context,
                                                            const executor::Invocation& invocation) override;

 private:
  struct AllowedShape {
    std::string Revision;
    Fingerprint Print{};
  };

  ActiveProfileContext active_;
  ScopeSpec scope_;
  TraceFunc currentTrace_;
  mutable std::shared_mutex membershipMu_;
  std::map<std::string, std::vector<AllowedShape>> allowedRPCs_;
};

[[nodiscard]] std::shared_ptr<InvocationGuard> NewInvocationGuard(ActiveProfileContext active, ScopeSpec scope,
                                                                  TraceFunc currentTrace);

// SHA-256 of the product's identity fields and the tool's catalog form
// without its aliases, title, description and compatibility metadata.
[[nodiscard]] std::expected<Fingerprint, errors::Error> invocationShapeFingerprint(const ir::Product& product,
                                                                                 const ir::Tool& tool);

// First 16 lower-case hex digits of SHA-256 over the trimmed connect id.
[[nodiscard]] std::string connectIDHash(std::string_view connectID);

}  // namespace sellbox::mcpadapter::qmv
