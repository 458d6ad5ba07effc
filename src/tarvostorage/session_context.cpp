// Fetches the session's storage context from the local gateway: the current space, the connector account the
// connectId names, then the space again. The storage key must read the same both times, or the snapshot is
// refused as unstable; only a transport failure moves on to the next gateway address.
#include "tarvostorage/session_context.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"

#include "tarvostorage/reasons.hpp"
namespace sellbox::tarvostorage {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxBody = 65536;
constexpr std::chrono::seconds kRequestTimeout{20};

Json details(std::string_view stage, std::string_view kind) {
  Json d = Json::object();
  d["stage"] = std::string(stage);
  d["failure_kind"] = std::string(kind);
  return d;
}

errors::Error mcpError(std::string message, std::string reason, std::string subreason, std::string_view stage,
                       std::string_view kind) {
  return errors::NewAPI(std::move(message), {errors::WithReason(std::move(reason)),
                                             errors::WithSubreason(std::move(subreason)),
                                             errors::WithDetails(details(stage, kind))});
}

errors::Error transportError(errors::Error cause, std::string_view stage, std::string kind) {
  std::string text = "session context transport: " + cause.Text();
  return errors::Typed(std::move(text), TransportError{std::string(stage), std::move(kind)}, std::move(cause));
}

// A gateway value read for a member: the member when present and not null.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string stringMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads a reply envelope: "success", "data", "error". Members of the wrong
// type make the reply unreadable, as a typed decoder would.
struct Envelope {
  bool success = false;
  Json data;  // null when absent
  std::string errorReason;
};

bool typesOK(const Json& object, std::initializer_list<std::pair<std::string_view, Json::value_t>> want) {
  for (auto [key, type] : want) {
    const Json* v = member(object, key);
    if (!v) continue;
    bool ok = type == Json::value_t::number_integer ? jsonstrict::IsNumber(*v) : v->type() == type;
    if (!ok) return false;
  }
  return true;
}

std::optional<Envelope> readEnvelope(std::string_view body) {
  auto doc = jsonstrict::DecodeFirst(body);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  Envelope env;
  if (doc->is_null()) return env;
  if (!typesOK(*doc, {{"success", Json::value_t::boolean},
                      {"data", Json::value_t::object},
                      {"error", Json::value_t::object}})) {
    return std::nullopt;
  }
  if (const Json* s = member(*doc, "success")) env.success = s->get<bool>();
  if (const Json* d = member(*doc, "data")) env.data = *d;
  if (const Json* e = member(*doc, "error")) {
    if (!typesOK(*e, {{"reason", Json::value_t::string}, {"message", Json::value_t::string}})) {
      return std::nullopt;
    }
    env.errorReason = stringMember(*e, "reason");
  }
  return env;
}

std::string subreasonOr(const std::string& reason) {
  return reason.empty() ? std::string("session_context_invalid") : reason;
}

// One URL path segment: unreserved characters and the sub-delimiters that a
// segment may hold stay, everything else is percent-encoded.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The auth result as a JSON text: a JSON string is unwrapped to its content.
std::string unwrapAuthResult(const std::string& raw) {
  std::string text = strutil::Trim(raw);
  if (!text.empty() && text.front() == '"') {
    auto decoded = jsonstrict::Decode(text);
    if (decoded && decoded->is_string()) return decoded->get<std::string>();
  }
  return text;
}

std::string numberText(const Json& v) {
  if (jsonstrict::IsNumber(v)) return jsonstrict::NumberText(v);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!jsonstrict::MakeNumberLiteral(s).is_null()) return s;
  }
  return {};
}

}  // namespace

std::string sanitizeLoginID(std::string_view id) {
  std::string_view t = strutil::TrimView(id);
  if (t.empty() || t.size() > 256) return {};
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return {};
  return std::string(t);
}

std::string ConnectorAccount::zelID() const {
  std::string text = unwrapAuthResult(AuthResult);
  if (text.empty()) return {};
  auto doc = jsonstrict::DecodeFirst(text);
  if (!doc || !doc->is_object()) return {};
  const Json* z = member(*doc, "zel_id");
  return z ? numberText(*z) : std::string();
}

std::string ConnectorAccount::loginID() const {
  if (!FieldsLoginID.empty()) return sanitizeLoginID(FieldsLoginID);
  std::string text = unwrapAuthResult(AuthResult);
  if (text.empty()) return {};
  auto doc = jsonstrict::Decode(text);
  if (!doc || !doc->is_object()) return {};
  return sanitizeLoginID(stringMember(*doc, "login_id"));
}

std::string transportFailureKind(const errors::Error& err) {
  if (errors::Is(err, errors::Condition::DeadlineExceeded)) return "timeout";
  if (errors::Is(err, errors::Condition::Canceled)) return "canceled";
  if (const auto* net = errors::As<transport::NetError>(err)) {
    if (net->op == transport::NetOp::kCanceled) return "canceled";
    if (net->Timeout()) return "timeout";
  }
  return "transport";
}

SessionContextClient::SessionContextClient(std::shared_ptr<transport::HTTPClient> http,
                                           std::shared_ptr<const backend::auth::AuthSource> auth,
                                           transport::gateway::EnvLookup lookup)
    : http_(std::move(http)), auth_(std::move(auth)), lookup_(std::move(lookup)) {}

std::expected<std::string, errors::Error> SessionContextClient::getJSON(const ctx::Context& context,
                                                                        const std::string& url,
                                                                        std::string_view stage) const {
  transport::HTTPRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = kRequestTimeout;
  // The client fails with kTooLarge past this, so an oversized reply is never
  // mistaken for a complete one.
  request.max_response_bytes = kMaxBody;
  if (auto applied = auth_->ApplyTo(context, &request); !applied) return std::unexpected(applied.error());
  request.headers.emplace_back("Accept", "application/json");

  auto reply = http_->Do(context, request);
  if (!reply) {
    const auto* net = errors::As<transport::NetError>(reply.error());
    if (net && net->op == transport::NetOp::kTooLarge) {
      return std::unexpected(mcpError("session context response too large", reasons::kMcpInvalidResponse,
                                      "session_context_invalid", stage, "response_too_large"));
    }
    if (net && net->op == transport::NetOp::kBadHeader) {
      return std::unexpected(errors::NewInternal(
          "build session context request",
          {errors::WithReason(reasons::kCliInternalError), errors::WithSubreason("session_context_invalid"),
           errors::WithDetails(details(stage, "request_build")), errors::WithCause(reply.error())}));
    }
    return std::unexpected(transportError(reply.error(), stage, transportFailureKind(reply.error())));
  }
  const int status = reply->status;
  if (status == 401 || status == 403) {
    return std::unexpected(errors::NewAuth(
        "session context authentication rejected",
        {errors::WithReason(reasons::kAuthError), errors::WithSubreason("session_context_auth_rejected"),
         errors::WithDetails(details(stage, "auth_rejected"))}));
  }
  if (status >= 500) return std::unexpected(transportError(errors::New("gateway 5xx"), stage, "gateway_5xx"));
  if (status >= 200 && status <= 299) return std::move(reply->body);
  return std::unexpected(mcpError("session context request rejected", reasons::kMcpInvalidResponse,
                                  "session_context_invalid", stage, "http_status"));
}

std::expected<Json, errors::Error> SessionContextClient::getSpaceCurrent(const ctx::Context& context,
                                                                         const std::string& base,
                                                                         std::string_view stage) const {
  auto body = getJSON(context, base + "/space/current", stage);
  if (!body) return std::unexpected(body.error());
  auto env = readEnvelope(*body);
  if (!env || !typesOK(env->data, {{"accountId", Json::value_t::string}, {"storageKey", Json::value_t::string}})) {
    return std::unexpected(mcpError("space current response is not valid JSON", reasons::kMcpInvalidResponse,
                                    "session_context_invalid", stage, "decode"));
  }
  if (env->success && env->data.is_object() && !strutil::TrimView(stringMember(env->data, "storageKey")).empty()) {
    return env->data;
  }
  return std::unexpected(mcpError("space current unavailable", reasons::kMcpUpstreamRejected,
                                  subreasonOr(env->errorReason), stage, "business_response"));
}

std::expected<ConnectorAccount, errors::Error> SessionContextClient::matchConnectorAccount(
    const ctx::Context& context, const std::string& base, const std::string& provider,
    const std::string& account) const {
  constexpr std::string_view stage = "connector_accounts";
  auto body = getJSON(context, base + "/connectors/" + escapePathSegment(provider), stage);
  if (!body) return std::unexpected(body.error());
  auto invalid = [&] {
    return std::unexpected(mcpError("connectors response is not valid JSON", reasons::kMcpInvalidResponse,
                                    "session_context_invalid", stage, "decode"));
  };
  auto env = readEnvelope(*body);
  if (!env || !typesOK(env->data, {{"id", Json::value_t::string}, {"accounts", Json::value_t::array}})) {
    return invalid();
  }
  if (!env->success || env->data.is_null()) {
    return std::unexpected(mcpError("connectors listing unavailable", reasons::kMcpUpstreamRejected,
                                    subreasonOr(env->errorReason), stage, "business_response"));
  }
  std::vector<ConnectorAccount> accounts;
  if (const Json* list = member(env->data, "accounts")) {
    for (const Json& item : *list) {
      if (item.is_null()) {
        accounts.emplace_back();
        continue;
      }
      if (!item.is_object() || !typesOK(item, {{"accountId", Json::value_t::string},
                                               {"status", Json::value_t::string},
                                               {"fields", Json::value_t::object}})) {
        return invalid();
      }
      ConnectorAccount acc;
      acc.AccountID = stringMember(item, "accountId");
      acc.Status = stringMember(item, "status");
      if (const Json* fields = member(item, "fields")) {
        if (!typesOK(*fields, {{"login_id", Json::value_t::string}})) return invalid();
        acc.FieldsLoginID = stringMember(*fields, "login_id");
      }
      if (auto it = item.find("authResult"); it != item.end()) acc.AuthResult = jsonstrict::Encode(*it);
      accounts.push_back(std::move(acc));
    }
  }
  for (auto& acc : accounts) {
    if (acc.AccountID == account) return std::move(acc);
  }
  return std::unexpected(mcpError("stamped connector account not found", reasons::kMcpUpstreamRejected,
                                  "connector_not_connected", stage, "account_not_found"));
}

std::expected<SessionStorageContext, errors::Error> SessionContextClient::assemble(
    const ctx::Context& context, const std::string& base, const std::string& connect_id,
    const std::string& provider, const std::string& account) const {
  auto first = getSpaceCurrent(context, base, "space_current");
  if (!first) return std::unexpected(first.error());
  auto matched = matchConnectorAccount(context, base, provider, account);
  if (!matched) return std::unexpected(matched.error());
  auto again = getSpaceCurrent(context, base, "space_recheck");
  if (!again) return std::unexpected(again.error());

  std::string key = stringMember(*first, "storageKey");
  if (strutil::TrimView(key) != strutil::TrimView(stringMember(*again, "storageKey"))) {
    return std::unexpected(mcpError("session space changed while assembling the storage snapshot",
                                    reasons::kMcpUpstreamRejected, "session_context_unstable", "space_recheck",
                                    "snapshot_changed"));
  }
  SessionStorageContext out;
  out.StorageKey = std::move(key);
  out.ConnectID = connect_id;
  out.Provider = provider;
  out.ConnectorAccountID = account;
  out.ConnectorStatus = matched->Status;
  out.ZelID = matched->zelID();
  out.LoginID = matched->loginID();
  return out;
}

std::expected<SessionStorageContext, errors::Error> SessionContextClient::fetch(const ctx::Context& context,
                                                                                std::string_view connect_id) const {
  if (auto ok = auth_->Verify(); !ok) return std::unexpected(ok.error());
  auto colon = connect_id.find(':');
  std::string provider;
  std::string account;
  if (colon != std::string_view::npos) {
    provider = strutil::Trim(connect_id.substr(0, colon));
    account = strutil::Trim(connect_id.substr(colon + 1));
  }
  if (provider.empty() || account.empty()) {
    return std::unexpected(errors::NewValidation(
        "malformed connectId in session trace",
        {errors::WithReason(reasons::kInvalidParameterValue), errors::WithSubreason("invalid_session_connect_id")}));
  }

  std::string lastStage;
  std::string lastKind;
  for (const std::string& base : transport::gateway::ResolveURLs(lookup_)) {
    if (auto valid = transport::gateway::ValidateGatewayURL(base); !valid) {
      lastStage = "gateway_resolution";
      lastKind = "invalid_gateway_url";
      continue;
    }
    auto snapshot = assemble(context, base, std::string(connect_id), provider, account);
    if (snapshot) return snapshot;
    const auto* te = errors::As<TransportError>(snapshot.error());
    if (!te) return std::unexpected(snapshot.error());
    lastStage = te->stage;
    lastKind = te->failureKind;
  }
  return std::unexpected(mcpError("session context gateway unavailable", reasons::kTransportError,
                                  "session_context_unavailable", lastStage, lastKind));
}

std::shared_ptr<const SessionContextClient> newSessionContextClient() {
  return std::make_shared<const SessionContextClient>(transport::NewCurlClient(), backend::auth::NewBasicEnvAuth(),
                                                      transport::gateway::EnvLookup{});
}

}  // namespace sellbox::tarvostorage
