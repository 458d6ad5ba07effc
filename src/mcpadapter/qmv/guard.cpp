/*
 * Decides whether one tool call may run under the confirmed session. `BindCatalog` checks a
 * catalog and its compatibility candidates and records, per RPC name, the revision and fingerprint
 * of every admitted tool. `Validate` then checks the scope, the product, the current session and
 * finally that record, so a catalog must be bound before calls can pass. The record is shared
 * between threads: binding replaces it under an exclusive lock, and validation copies from it
 * under a shared one.
 */
#include "mcpadapter/qmv/guard.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

#include "accountprofile/accountprofile.hpp"
#include "errors/sentinel.hpp"
#include "ir/codec.hpp"
#include "ir/revision.hpp"
#include "mcpadapter/qmv/canonical.hpp"
#include "mcpadapter/qmv/contract.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcpadapter::qmv {

namespace {

// An exact match without trimming; any other source leaves the context unconfirmed and `Validate`
// refuses the call.
bool confirmedSource(std::string_view source) {
  return source == "connector_exact" || source == "explicit_qmv_namespace";
}

bool isIsolatedProduct(const ir::Product& product) {
  using strutil::TrimView;
  return TrimView(product.Toolkit) == kToolkit && TrimView(product.ToolkitService) == kToolkitService &&
         TrimView(product.ServiceName) == kToolkitService && TrimView(product.Command) == kRootCommand;
}

}  // namespace

const errors::Error& ErrAccountContextUnavailable() { return errors::Sentinel<"QMV account context is unavailable">(); }

const errors::Error& ErrSessionContextChanged() { return errors::Sentinel<"QMV session context changed">(); }

const errors::Error& ErrToolNotAllowed() { return errors::Sentinel<"QMV tool is not allowed">(); }

// The variable is read at each call of the returned function, not when it is created, so a later
// change of session is noticed. An unset variable gives an empty string.
TraceFunc EnvironmentSessionTrace() {
  return [] {
    const char* value = std::getenv("TARVO_TRACE_CONTEXT");
    return value == nullptr ? std::string() : std::string(value);
  };
}

// Trimmed first, so padding around the id does not look like a change of session.
std::string connectIDHash(std::string_view connectID) {
  return accountprofile::identityHash(strutil::TrimView(connectID), 16);
}

// Hashes what determines the call, so a changed endpoint, schema or safety flag gives another
// print. Values go in untrimmed: a product with the command " ulvo-qmv " passes
// `isIsolatedProduct`, but its print differs from that of "ulvo-qmv". Binding and validation must
// both use this function, or their prints would not agree.
std::expected<Fingerprint, errors::Error> invocationShapeFingerprint(const ir::Product& product, const ir::Tool& tool) {
  nlohmann::ordered_json shape = nlohmann::ordered_json::object();
  nlohmann::ordered_json identity = nlohmann::ordered_json::object();
  identity["id"] = product.ID;
  identity["domain_name"] = product.DomainName;
  identity["toolkit"] = product.Toolkit;
  identity["toolkit_service"] = product.ToolkitService;
  identity["service_name"] = product.ServiceName;
  identity["call_type"] = product.CallType;
  identity["server_key"] = product.ServerKey;
  identity["endpoint"] = product.Endpoint;
  identity["command"] = product.Command;
  identity["parent"] = product.Parent;
  identity["group"] = product.Group;
  shape["product"] = std::move(identity);
  // Presentation and compatibility metadata may change without changing
  // what the call does.
  ir::Tool stripped = tool;
  // Works on a copy, so the caller's tool keeps its texts. A field cleared here can differ between
  // the bound tool and the invoked one without refusing the call; a field left in cannot.
  stripped.Aliases.clear();
  stripped.Title.clear();
  stripped.Description.clear();
  stripped.Compatibility.reset();
  shape["tool"] = ir::ToJSON(stripped);
  const std::string encoded = canonical::Encode(shape);
  return strutil::SHA256(encoded);
}

std::expected<void, errors::Error> InvocationGuard::BindCatalog(const ir::Catalog& catalog) {
  std::vector<const ir::Catalog*> catalogs{&catalog};
  // One level deep: candidates listed inside a candidate are not followed.
  for (const ir::Catalog& candidate : catalog.CompatibilityCandidateCatalogs) catalogs.push_back(&candidate);
  // Filled locally and installed at the end, so a failure in any catalog leaves the previous
  // membership in force.
  std::map<std::string, std::vector<AllowedShape>> admitted;
  for (const ir::Catalog* current : catalogs) {
    if (auto valid = ValidateCatalog(*current); !valid) return valid;
    const std::string revision = strutil::Trim(current->CatalogRevision);
    // A stored revision that no longer matches the content means the
    // catalog was changed after it was stamped.
    const std::string recomputed = strutil::Trim(ir::ComputeCatalogRevision(*current));
    if (revision.empty() || !strutil::ConstantTimeEqual(revision, recomputed)) {
      return std::unexpected(ErrInvalidCatalogStructure());
    }
    for (const ir::Product& product : current->Products) {
      if (!isIsolatedProduct(product)) return std::unexpected(ErrToolNotAllowed());
      for (const ir::Tool& tool : product.Tools) {
        const std::string rpc = strutil::Trim(tool.RPCName);
        if (rpc.empty()) return std::unexpected(ErrToolNotAllowed());
        auto print = invocationShapeFingerprint(product, tool);
        if (!print) return std::unexpected(ErrInvalidCatalogStructure());
        // A tool may have several shapes. If the main catalog has revision r1 and a candidate r2,
        // and both list `qmv_predict_category`, that name gets two entries, each tied to its own
        // revision.
        admitted[rpc].push_back(AllowedShape{revision, *print});
      }
    }
  }
  if (admitted.empty()) return std::unexpected(ErrToolNotAllowed());
  // Held just for the swap; the hashing above runs without blocking validations. The new map
  // replaces the old one, so tools of an earlier binding are no longer admitted.
  std::unique_lock lock(membershipMu_);
  allowedRPCs_ = std::move(admitted);
  return {};
}

std::expected<void, errors::Error> InvocationGuard::Validate(const ctx::Context& /*context*/,
                                                             const executor::Invocation& invocation) {
  // A blank key is refused even if the scope's namespace is blank too; otherwise two missing
  // values would count as agreement.
  const std::string scopeKey = strutil::Trim(active_.CatalogScopeKey);
  if (active_.Profile != "qmv" || !confirmedSource(active_.Source) || scopeKey.empty() ||
      scopeKey != strutil::TrimView(scope_.CacheNamespace) || scope_.Domain.Toolkit != kToolkit ||
      scope_.Domain.ToolkitService != kToolkitService || strutil::TrimView(scope_.RootCommand) != kRootCommand) {
    return std::unexpected(ErrAccountContextUnavailable());
  }
  const std::string rpc = strutil::Trim(invocation.Tool.RPCName);
  if (!isIsolatedProduct(invocation.Product) || rpc.empty()) return std::unexpected(ErrToolNotAllowed());

  if (!currentTrace_) return std::unexpected(ErrAccountContextUnavailable());
  // The session is parsed anew for each invocation. A trace that is missing, malformed or without
  // a connect id means the context is unavailable, which is reported differently from a valid
  // trace with another id.
  auto trace = accountprofile::ParseSessionTrace(currentTrace_());
  if (!trace || trace->Status != accountprofile::TraceStatus::Valid || !trace->HasConnectID) {
    return std::unexpected(ErrAccountContextUnavailable());
  }
  if (connectIDHash(trace->ConnectID) != strutil::TrimView(active_.ConnectIDHash)) {
    return std::unexpected(ErrSessionContextChanged());
  }

  // Copied under the lock so that a concurrent binding cannot change the list during the
  // comparison. An unknown name leaves it empty, the loop does not run and the call is refused.
  std::vector<AllowedShape> shapes;
  {
    std::shared_lock lock(membershipMu_);
    if (auto it = allowedRPCs_.find(rpc); it != allowedRPCs_.end()) shapes = it->second;
  }
  auto print = invocationShapeFingerprint(invocation.Product, invocation.Tool);
  if (!print) return std::unexpected(ErrToolNotAllowed());
  const std::string revision = strutil::Trim(invocation.Catalog.Revision);
  // Every shape is compared in full so the time taken tells nothing about
  // which one matched.
  bool allowed = false;
  for (const AllowedShape& shape : shapes) {
    const bool sameRevision = strutil::ConstantTimeEqual(shape.Revision, revision);
    const bool samePrint = CRYPTO_memcmp(shape.Print.data(), print->data(), print->size()) == 0;
    // Revision and print must match within the same shape. With (r1, p1) and (r2, p2) bound, a
    // call with r1 and p2 is refused although both values are known.
    allowed = (sameRevision && samePrint) || allowed;
  }
  if (!allowed) return std::unexpected(ErrToolNotAllowed());
  return {};
}

std::shared_ptr<InvocationGuard> NewInvocationGuard(ActiveProfileContext active, ScopeSpec scope,
                                                    TraceFunc currentTrace) {
  return std::make_shared<InvocationGuard>(std::move(active), std::move(scope), std::move(currentTrace));
}

}  // namespace sellbox::mcpadapter::qmv
