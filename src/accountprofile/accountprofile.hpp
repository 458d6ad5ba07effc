// Which account profile, and so which catalog surface, an invocation works
// under, and the seller's connector identity read from the session trace
// (the text of TARVO_TRACE_CONTEXT, read by the callers). Every function is
// pure.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::accountprofile {

// Profile values.
using Profile = std::string;
inline constexpr std::string_view kProfileDefaultJEXA = "default_jexa";
inline constexpr std::string_view kProfileJEXA = "jexa";
inline constexpr std::string_view kProfileQMV = "qmv";
inline constexpr std::string_view kProfileUnresolved = "unresolved";

// Source values: how the profile was chosen.
using Source = std::string;
inline constexpr std::string_view kSourceDefaultNoContext = "default_no_context";
inline constexpr std::string_view kSourceConnectorExact = "connector_exact";
inline constexpr std::string_view kSourceExplicitQMVNamespace = "explicit_qmv_namespace";
inline constexpr std::string_view kSourceInvalidConnectID = "invalid_connect_id";

inline constexpr std::string_view kEnvironmentKestrel = "kestrel";
inline constexpr std::string_view kQMVScopeKeyPrefix = "kestrel_qmv_product_snapshot_v2_";

// Exact comparisons, no trimming: default_jexa and jexa; qmv only.
[[nodiscard]] bool AllowsJEXASurface(std::string_view profile);
[[nodiscard]] bool AllowsQMVSurface(std::string_view profile);

struct ActiveProfileContext {
  accountprofile::Profile Profile;
  accountprofile::Source Source;
  std::string ConnectIDHash;         // 16 hex digits of the trimmed connect id
  std::string Provider;              // text before the first ":"
  std::string ConnectorAccountHash;  // 16 hex digits of provider, NUL, account
  std::string EffectiveEnvironment;  // "kestrel" for qmv scopes, else ""
  std::string CatalogScopeKey;       // "" when the profile has no scope of its own

  // Source connector_exact or explicit_qmv_namespace with profile jexa or qmv.
  [[nodiscard]] bool HasAccountContext() const;
};

inline constexpr std::string_view kCodeInvalidSessionConnectID = "invalid_session_connect_id";

// The typed record of a failed resolution (errors::As<ResolutionError>). Its
// context is the unresolved one, which still carries the connect id's hash.
struct ResolutionError {
  std::string Code;
  ActiveProfileContext Context;
};

// The sentinels, each one shared handle with a typed record so that callers
// find them through any wrapping: IsMalformedSessionTrace and
// IsCatalogScopeIdentityInvalid. Texts "malformed session trace context" and
// "catalog scope identity is invalid".
[[nodiscard]] const errors::Error& ErrMalformedSessionTraceContext();
[[nodiscard]] const errors::Error& ErrCatalogScopeIdentityInvalid();
[[nodiscard]] bool IsMalformedSessionTrace(const errors::Error& err);
[[nodiscard]] bool IsCatalogScopeIdentityInvalid(const errors::Error& err);

enum class TraceStatus { Absent, Valid };

struct SessionTrace {
  TraceStatus Status = TraceStatus::Absent;
  std::string ConnectID;  // trimmed; "" unless HasConnectID
  bool HasConnectID = false;
};

inline constexpr std::size_t kMaxSessionTraceBytes = 65536;

// An empty or blank trace is Absent. Otherwise it must be one JSON object of
// at most 64 KiB with no repeated key, whose optional member connectId is a
// string holding a valid connect id; anything else (the "malformed" status)
// fails with ErrMalformedSessionTraceContext.
[[nodiscard]] std::expected<SessionTrace, errors::Error> ParseSessionTrace(std::string_view trace);

// The qmv context of a valid connect id. An invalid one fails with a
// ResolutionError of code invalid_session_connect_id ("account profile
// resolution failed: invalid session connect id").
[[nodiscard]] std::expected<ActiveProfileContext, errors::Error> ResolveExplicitQMVNamespace(
    std::string_view connect_id);

struct CatalogScope {
  std::string ScopeKey;              // kQMVScopeKeyPrefix + AccountHash
  std::string EffectiveEnvironment;  // "kestrel"
  std::string AccountHash;           // 16 hex digits of provider, NUL, account
};

// Parts that break the connect-id part rules fail with
// ErrCatalogScopeIdentityInvalid.
[[nodiscard]] std::expected<CatalogScope, errors::Error> BuildQMVKestrelCatalogScope(std::string_view provider,
                                                                                   std::string_view account);

struct ConnectID {
  std::string Provider;  // trimmed
  std::string Account;   // trimmed
  bool Valid = false;
};

// At most 1,024 bytes, cut at the first ":"; provider 1-128 bytes, account
// 1-512 bytes without ":", no control character (U+0000-U+001F,
// U+007F-U+009F) in either part.
[[nodiscard]] ConnectID parseConnectID(std::string_view connect_id);

// The first n lowercase hex digits of the SHA-256 of text; n outside 1-64
// gives all 64.
[[nodiscard]] std::string identityHash(std::string_view text, int n);
[[nodiscard]] std::string shortSHA256(std::string_view text, int n);

}  // namespace sellbox::accountprofile
