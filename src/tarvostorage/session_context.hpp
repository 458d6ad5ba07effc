// The desktop gateway's view of the seller's current session: which storage
// space is current and what the connector account of the session's connect
// ID looks like. The storage resolver takes one snapshot per resolution.
//
// A SessionContextClient holds no mutable state and may be shared; its
// requests run one after the other.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "backend/auth/auth.hpp"
#include "transport/gateway_address.hpp"
#include "ctx/context.hpp"
#include "errors/error.hpp"
#include "transport/http.hpp"

namespace sellbox::tarvostorage {

struct SessionStorageContext {
  std::string StorageKey;  // as the first space reply gave it
  std::string ConnectID;
  std::string Provider;            // trimmed
  std::string ConnectorAccountID;  // trimmed
  std::string ConnectorStatus;     // as the gateway gave it
  std::string ZelID;               // number text, or ""
  std::string LoginID;             // sanitised, or ""
  std::string SessionRevision;     // always ""
};

// A failure after which the next gateway address may be tried. Found with
// errors::As<TransportError>; the error text is "session context transport:
// <cause>" and the cause stays reachable.
struct TransportError {
  std::string stage;
  std::string failureKind;  // timeout, canceled, transport, gateway_5xx, response_read
};

// One member of a connectors reply. `AuthResult` is the raw JSON text of
// "authResult" ("" when absent).
struct ConnectorAccount {
  std::string AccountID;
  std::string Status;
  std::string FieldsLoginID;
  std::string AuthResult;

  // "zel_id" of the auth result as number text, or "".
  [[nodiscard]] std::string zelID() const;
  // The login id of `fields`, else of the auth result, sanitised; or "".
  [[nodiscard]] std::string loginID() const;
};

// Trimmed; "" unless 1-256 bytes without CR, LF or NUL.
[[nodiscard]] std::string sanitizeLoginID(std::string_view id);

// "timeout", "canceled" or "transport" for a failure below HTTP.
[[nodiscard]] std::string transportFailureKind(const errors::Error& err);

class SessionContextClient {
 public:
  // `auth` supplies the gateway's Basic credentials; `lookup` finds the
  // gateway addresses (empty: the process environment).
  SessionContextClient(std::shared_ptr<transport::HTTPClient> http,
                       std::shared_ptr<const backend::auth::AuthSource> auth, transport::gateway::EnvLookup lookup);

  // The snapshot for `connect_id` ("provider:account"), trying the gateway
  // addresses in order while failures are transport failures. The token
  // check comes first, then the connect ID (a validation error). Rejections
  // at one address end the search (authentication error for 401/403, MCP
  // errors for unusable replies); when every address failed in transport the
  // error is "session context gateway unavailable". Structured errors carry
  // the details "stage" and "failure_kind".
  [[nodiscard]] std::expected<SessionStorageContext, errors::Error> fetch(const ctx::Context& context,
                                                                          std::string_view connect_id) const;

  // The snapshot at one address: space, connector account, space again.
  [[nodiscard]] std::expected<SessionStorageContext, errors::Error> assemble(const ctx::Context& context,
                                                                             const std::string& base,
                                                                             const std::string& connect_id,
                                                                             const std::string& provider,
                                                                             const std::string& account) const;

  // The "data" object of a usable space reply.
  [[nodiscard]] std::expected<nlohmann::ordered_json, errors::Error> getSpaceCurrent(const ctx::Context& context,
                                                                                      const std::string& base,
                                                                                      std::string_view stage) const;

  [[nodiscard]] std::expected<ConnectorAccount, errors::Error> matchConnectorAccount(const ctx::Context& context,
                                                                                      const std::string& base,
                                                                                      const std::string& provider,
                                                                                      const std::string& account) const;

  // The body of a 2xx reply of at most 65,536 bytes.
  [[nodiscard]] std::expected<std::string, errors::Error> getJSON(const ctx::Context& context, const std::string& url,
                                                                  std::string_view stage) const;

 private:
  std::shared_ptr<transport::HTTPClient> http_;
  std::shared_ptr<const backend::auth::AuthSource> auth_;
  transport::gateway::EnvLookup lookup_;
};

// The production client: the curl HTTP client, the gateway's Basic
// environment credentials and the process environment.
[[nodiscard]] std::shared_ptr<const SessionContextClient> newSessionContextClient();

}  // namespace sellbox::tarvostorage
