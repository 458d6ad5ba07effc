// The per-account storage root: where workflows keep data of the seller's
// current connector account, under
//   ~/.tarvo/accounts/<storage key>/download/<domain>/<account segment>/<leaf>
// Every segment is made safe, and a root that would leave the accounts
// directory, lexically or through links, is refused. Nothing is created and
// nothing is cached: each call asks the gateway and the file system again.
//
// A Resolver holds no mutable state after construction; calls may overlap.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::tarvostorage {

struct AccountBinding {
  std::string BusinessZelID;
  std::string Provider;
  std::string ConnectorAccountID;
  bool HasZelID = false;  // BusinessZelID is not empty
};

struct ResolvedStorage {
  std::string StorageKey;  // trimmed
  std::string Domain;      // as passed
  std::string Provider;
  std::string ConnectID;  // trimmed
  std::string ConnectorAccountID;
  std::string ZelID;  // 1-20 decimal digits, or ""
  std::string LoginID;
  std::string AccountSegment;
  std::string StorageRoot;  // absolute

  [[nodiscard]] AccountBinding Binding() const;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The storage root of `domain` for the current session. Failures are
  // structured validation, MCP, authentication or internal errors; the first
  // failing check wins.
  [[nodiscard]] virtual std::expected<ResolvedStorage, errors::Error> Resolve(const ctx::Context& context,
                                                                              std::string_view domain) const = 0;
  // The binding of a full Resolve (root checks included).
  [[nodiscard]] virtual std::expected<AccountBinding, errors::Error> ResolveCurrentAccountBinding(
      const ctx::Context& context, std::string_view domain) const = 0;
};

// The session trace of the invocation (text members of the trace context).
using SessionTraceLoader = std::function<std::optional<std::map<std::string, std::string>>()>;

struct ResolverSettings {
  std::string leaf = "chat_analysis";
  SessionTraceLoader trace;
};
using ResolverOption = std::function<void(ResolverSettings&)>;

// The last directory of the root ("chat_analysis" by default).
[[nodiscard]] ResolverOption WithLeaf(std::string leaf);
// The session trace loader. The trace lives with the gateway backend, a layer
// above this package, so the application passes its loader
// (backend::kestrel::LoadMcpTraceContext) here.
[[nodiscard]] ResolverOption WithSessionTraceLoader(SessionTraceLoader loader);

// A resolver on the gateway session context client, the session trace
// loader and the user's home directory; options apply in order. Without a
// trace loader every Resolve fails with an internal error.
[[nodiscard]] std::shared_ptr<const Resolver> NewResolver(const std::vector<ResolverOption>& options = {});

// Whether the chain holds the record of an unsafe or unresolvable storage
// path; callers pass such errors on unchanged.
[[nodiscard]] bool IsPathResolveError(const errors::Error& err);

}  // namespace sellbox::tarvostorage
