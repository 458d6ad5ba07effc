// Fetches an access token by calling get_auth_token on the local MCP proxy. Candidate base URLs come from the
// flag, else the environment, else the gateway's own; only a transport failure moves on to the next one.
// Loopback calls carry the gateway's basic credentials, and the fetched token is registered as a secret.
#include "auth/proxy_client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "auth/reasons.hpp"
#include "backend/auth/auth.hpp"
#include "errors/rate_limit.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "transport/gateway_address.hpp"

namespace sellbox::auth {
namespace {

using strutil::Trim;
using Json = jsonstrict::Value;

constexpr std::string_view kBadURLHint = "Set --backend-url or SELLBOX_AUTH_BACKEND_URL to a valid proxy base URL.";
constexpr std::string_view kLoopbackHint = "Use HTTPS or a loopback HTTP MCP proxy URL.";
constexpr std::string_view kTransportHint = "Check local MCP proxy availability and network connectivity.";
constexpr std::string_view kJSONHint = "Check whether the MCP proxy returned valid JSON.";
constexpr std::string_view kShapeHint = "Check the MCP proxy get_auth_token response shape.";
// Goes through mapAuthProxyError and contains none of the phrases matched there, so it becomes an
// authorization error only when the status is 401.
constexpr std::string_view kNoTokenText = "get_auth_token returned no access_token";

// For an empty list of base URLs, as opposed to a URL that was given and refused.
errors::Error backendURLError(std::string message, std::string_view hint) {
  return errors::NewDiscovery(std::move(message),
                              {errors::WithReason("backend_url_missing"), errors::WithHint(std::string(hint))});
}

// A base URL that was given but refused; the texts show it without
// credentials or query.
errors::Error refusedBackendURLError(std::string message, std::string_view hint) {
  return errors::NewDiscovery(std::move(message),
                              {errors::WithReason(reasons::kBackendUrlInvalid), errors::WithHint(std::string(hint))});
}

// The text names what failed on the way to the proxy; as the upstream
// message it is what the display line shows after the reason's label.
errors::Error transportError(std::string message, std::string_view hint, errors::Error cause = {}) {
  // The reason set here is what fetchTokenFromAuthProxy looks for before it tries the next URL, so
  // an error built here for an unreadable reply moves on just like a failed connection. The
  // message is copied into the options first and moved only in the last line.
  errors::Options options{errors::WithReason(reasons::kTransportError), errors::WithHint(std::string(hint)),
                          errors::WithUpstreamMessage(message)};
  if (cause) options.push_back(errors::WithCause(std::move(cause)));
  return errors::NewAPI(std::move(message), options);
}

// Not given the transport reason: the proxy did answer in a known shape, so this is not treated as
// a failure to reach it.
errors::Error missingTokenError() {
  return errors::NewInternal("proxy response did not include access_token",
                             {errors::WithHint(std::string(kShapeHint))});
}

// Member readers: absent and null are "not set"; another type fails the
// decoding of the whole shape.
template <class V, class Out>
bool optMember(const Json& object, std::string_view key, Out& out, std::string& why, bool (Json::*is)() const noexcept,
               std::string_view kind) {
  // For an absent or null member the function succeeds and leaves out as it was, so the caller's
  // initial value is the default. On a wrong type out is also untouched and why names the member;
  // callers rely on an empty why meaning that nothing failed.
  const Json* v = jsonstrict::Member(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!(v->*is)()) {
    why = fmt::format("member {} is not {}", strutil::Quote(key), kind);
    return false;
  }
  out = v->get<V>();
  return true;
}

bool optString(const Json& object, std::string_view key, std::optional<std::string>& out, std::string& why) {
  return optMember<std::string>(object, key, out, why, &Json::is_string, "a string");
}

// Unlike the optional form, this one overwrites out with "" when the member is absent or null, so
// it can't be used to keep an earlier value.
bool optString(const Json& object, std::string_view key, std::string& out, std::string& why) {
  std::optional<std::string> v;
  if (!optString(object, key, v, why)) return false;
  out = v.value_or("");
  return true;
}

// Takes true and false only; a 1 or a "true" fails the whole shape instead of being converted.
bool optBool(const Json& object, std::string_view key, bool& out, std::string& why) {
  return optMember<bool>(object, key, out, why, &Json::is_boolean, "a boolean");
}

bool optInt(const Json& object, std::string_view key, std::int64_t& out, std::string& why) {
  return optMember<std::int64_t>(object, key, out, why, &Json::is_number_integer, "an integer");
}

// A token result from a decoded value; null decodes as an empty result.
std::expected<ProxyResult, std::string> tokenResultFrom(const Json& v) {
  ProxyResult r;
  // The empty result has a blank access_token, which callers check for themselves, so null ends up
  // as "no token" and not as a parsing fault.
  if (v.is_null()) return r;
  if (!v.is_object()) return std::unexpected(std::string("token result is not an object"));
  std::string why;
  // The chain stops at the first member of a wrong type, and why describes that one. A valid
  // access_token beside a numeric provider is thus refused too; members not named here are
  // ignored.
  if (!optString(v, "provider", r.provider, why) || !optString(v, "tarvo_id", r.tarvo_id, why) ||
      !optString(v, "account_ref", r.account_ref, why) || !optString(v, "access_token", r.access_token, why) ||
      !optString(v, "token_type", r.token_type, why) || !optInt(v, "zel_id", r.zel_id, why) ||
      !optString(v, "created_at", r.created_at, why) || !optString(v, "expires_at", r.expires_at, why)) {
    return std::unexpected(why);
  }
  return r;
}

// data points into the decoded document and owns nothing, so a reply must not outlive the value it
// was read from. parseAuthProxyResponse keeps that value until it returns.
struct GatewayReply {
  bool success = false;
  const Json* data = nullptr;  // an object
  std::string error;
  std::string firstText;
};

std::optional<GatewayReply> gatewayReplyFrom(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  GatewayReply g;
  std::string why;
  // Nothing returned means "not this shape", and the caller goes on to the JSON-RPC envelope. A
  // reply such as {"error":{"code":1,"message":"x"}} leaves here, since its error is an object and
  // not a string.
  if (!optBool(v, "success", g.success, why) || !optString(v, "error", g.error, why)) return std::nullopt;
  if (const Json* data = jsonstrict::Member(v, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) return std::nullopt;
    g.data = data;
    if (const Json* content = jsonstrict::Member(*data, "content"); content != nullptr && !content->is_null()) {
      if (!content->is_array()) return std::nullopt;
      // All items are checked although just the first one's text is kept, so a malformed later
      // item rejects the shape as a whole.
      for (std::size_t i = 0; i < content->size(); ++i) {
        const Json& item = (*content)[i];
        if (!item.is_object()) return std::nullopt;
        std::string type, text;
        if (!optString(item, "type", type, why) || !optString(item, "text", text, why)) return std::nullopt;
        if (i == 0) g.firstText = text;
      }
    }
  }
  return g;
}

// The token inside a successful gateway reply, or nothing.
std::optional<ProxyResult> tokenFromGatewayReply(const GatewayReply& g) {
  // The tool's answer is JSON inside a JSON string and needs a second decoding. A first text of
  // {"success":true,"data":{"access_token":"t"}} yields the token "t".
  std::string text = Trim(g.firstText);
  if (text.empty()) return std::nullopt;
  auto inner = jsonstrict::Decode(text);
  if (!inner || !inner->is_object()) return std::nullopt;
  bool success = false;
  std::string why;
  // An absent success keeps its initial false, so the inner reply has to state its success
  // explicitly, as the outer one does.
  if (!optBool(*inner, "success", success, why) || !success) return std::nullopt;
  const Json* data = jsonstrict::Member(*inner, "data");
  if (data == nullptr || data->is_null()) return std::nullopt;
  auto result = tokenResultFrom(*data);
  if (!result || strutil::Blank(result->access_token)) return std::nullopt;
  return *result;
}

}  // namespace

std::expected<std::string, errors::Error> validateAuthProxyBaseURL(std::string_view text) {
  std::string trimmed = Trim(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto url = strutil::ParseURL(trimmed);
  if (!url) {
    return std::unexpected(refusedBackendURLError(
        fmt::format("invalid backend URL {}", strutil::Quote(strutil::URLForDisplay(text))), kBadURLHint));
  }
  std::string scheme = strutil::Lower(url->Scheme);
  // The lowered scheme serves the comparison only; the caller gets its own spelling back, trimmed.
  // HTTPS is accepted for any host.
  if (scheme == "https") return trimmed;
  if (scheme == "http") {
    std::string host = strutil::Lower(url->Hostname());
    // The call can carry a token and a password, which plain HTTP would send unencrypted, so it is
    // allowed only where the traffic stays on this machine.
    if (!strutil::IsLoopbackHost(host)) {
      return std::unexpected(refusedBackendURLError(
          fmt::format("HTTP not allowed for non-loopback host {}", strutil::Quote(host)), kLoopbackHint));
    }
    return trimmed;
  }
  return std::unexpected(
      refusedBackendURLError(fmt::format("unsupported backend URL scheme {}", strutil::Quote(url->Scheme)),
                             kLoopbackHint));
}

std::expected<std::vector<std::string>, errors::Error> resolveAuthBackendURLs(std::string_view backendURLFlag) {
  std::vector<std::string> candidates;
  // One source is used, never a mix: a flag that isn't blank hides the environment, and either of
  // them hides the gateway's list. A blank value counts as not set.
  if (std::string flag = Trim(backendURLFlag); !flag.empty()) {
    candidates.push_back(flag);
  } else if (std::string v = strutil::EnvTrimmed(kBackendURLEnv); !v.empty()) {
    candidates.push_back(v);
  } else {
    // Without an address of the auth proxy's own, it is the gateway's.
    candidates = transport::gateway::ResolveURLs();
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    auto valid = validateAuthProxyBaseURL(c);
    // A single bad candidate fails the whole list instead of being skipped, so a mistyped URL is
    // reported and not silently replaced by the next.
    if (!valid) return std::unexpected(valid.error());
    out.push_back(*valid);
  }
  return out;
}

// Text that doesn't parse counts as not loopback, which makes applyLocalGatewayBasicAuth withhold
// the password. The scheme plays no part.
bool isLoopbackBaseURL(std::string_view baseURL) {
  auto url = strutil::ParseURL(Trim(baseURL));
  return url && strutil::IsLoopbackHost(url->Hostname());
}

void applyLocalGatewayBasicAuth(transport::HTTPRequest& request, std::string_view baseURL) {
  std::string password = strutil::EnvTrimmed(backend::auth::kGatewayTokenEnv);
  // The debug password is a fallback, read only when the gateway token is unset or blank.
  if (password.empty()) password = strutil::EnvTrimmed(backend::auth::kGatewayDebugPasswordEnv);
  // This return comes before the request is touched: the local gateway's password must not go to
  // another host, even when it is set in the environment.
  if (password.empty() || !isLoopbackBaseURL(baseURL)) return;
  // Registered before it enters the request, so it is already known as a secret when sending fails
  // and an error text is built.
  errors::RegisterSecret(password);
  std::string user = strutil::EnvTrimmed(backend::auth::kGatewayUsernameEnv);
  request.basic_user = user.empty() ? std::string(backend::auth::kDefaultGatewayUsername) : user;
  request.basic_password = password;
}

errors::Error mapAuthProxyError(int status, std::string_view message) {
  std::string msg = Trim(message);
  std::string lower = strutil::Lower(msg);
  // The text counts as well as the status, because a refusal may arrive in a reply whose own
  // status is 200. The match ignores case and finds a phrase anywhere, so "Error: Unauthorized"
  // qualifies; a 403 without such a phrase does not.
  if (status == 401 || strutil::Contains(lower, "unauthorized") || strutil::Contains(lower, "authorization required") ||
      strutil::Contains(lower, "auth required") || strutil::Contains(lower, "forbidden")) {
    return errors::NewAuth(
        "authorization required; please complete authorization with the corresponding MCP tool, then retry sellbox "
        "auth login",
        {errors::WithReason(reasons::kAuthNotFound)});
  }
  // Gives the error a text when the proxy sent none, for instance "auth proxy returned HTTP 502".
  if (msg.empty()) msg = fmt::format("auth proxy returned HTTP {}", status);
  return errors::NewAPI(msg, {errors::WithReason(reasons::kMcpUpstreamRejected), errors::WithUpstreamMessage(msg)});
}

std::expected<ProxyResult, errors::Error> parseAuthProxyResponse(int status, std::string_view body) {
  // Three shapes are tried in turn: a bare token result, the gateway's reply, then a JSON-RPC
  // envelope. The HTTP status doesn't choose between them and is used only to classify errors.
  // decoded must live to the end, as the later pointers refer into it.
  auto decoded = jsonstrict::Decode(body);
  if (decoded) {
    // A result that parses but has a blank token is no match: an object of another shape also
    // reads as an empty token result, having none of its members.
    if (auto top = tokenResultFrom(*decoded); top && !strutil::Blank(top->access_token)) return *top;
    if (auto gateway = gatewayReplyFrom(*decoded)) {
      // A success with data settles the shape, so a missing token is reported here and not tried
      // as an envelope.
      if (gateway->success && gateway->data != nullptr) {
        if (auto token = tokenFromGatewayReply(*gateway)) return *token;
        return std::unexpected(mapAuthProxyError(status, kNoTokenText));
      }
      // An envelope without success and error also reads as a gateway reply, with false and "".
      // The blank error lets it pass on to the code below.
      if (!strutil::Blank(gateway->error)) return std::unexpected(mapAuthProxyError(status, gateway->error));
    }
  }
  // The JSON-RPC envelope.
  std::string why;
  // From here on why carries the state: it is empty while everything has parsed, and decoded is
  // dereferenced only then.
  if (!decoded) {
    why = decoded.error().message;
  } else if (!decoded->is_object()) {
    why = "reply is not a JSON object";
  }
  const Json* error = nullptr;
  const Json* result = nullptr;
  if (why.empty()) {
    std::string jsonrpc;
    std::int64_t id = 0;
    if (optString(*decoded, "jsonrpc", jsonrpc, why) && optInt(*decoded, "id", id, why)) {
      error = jsonstrict::Member(*decoded, "error");
      // Some replies carry both members with "error" set to null; that counts as no error, and
      // result is read.
      if (error != nullptr && error->is_null()) error = nullptr;
      if (error != nullptr) {
        std::int64_t code = 0;
        std::string message;
        // An error member that can't be read fills why and so ends as a parsing failure, even when
        // a result stands beside it, because why is checked before result.
        if (!error->is_object()) {
          why = "member \"error\" is not an object";
        } else if (optInt(*error, "code", code, why) && optString(*error, "message", message, why)) {
          return std::unexpected(mapAuthProxyError(status, message));
        }
      }
      result = jsonstrict::Member(*decoded, "result");
    }
  }
  if (!why.empty()) {
    // An HTML page from a 502, for example, ends here with the transport reason, so the next base
    // URL gets its turn.
    return std::unexpected(transportError(fmt::format("parse auth proxy response failed: {}", why), kJSONHint));
  }
  // Means an absent member, as in {}. A result of null passes this check, decodes as an empty
  // token result and ends in missingTokenError.
  if (result == nullptr) {
    return std::unexpected(transportError("auth proxy response did not include result", kShapeHint));
  }
  auto token = tokenResultFrom(*result);
  if (!token) {
    return std::unexpected(transportError(fmt::format("parse auth proxy result failed: {}", token.error()), kShapeHint));
  }
  if (strutil::Blank(token->access_token)) return std::unexpected(missingTokenError());
  return *token;
}

std::expected<ProxyResult, errors::Error> fetchTokenFromSingleAuthProxy(const ProxyCall& call,
                                                                            std::string_view baseURL,
                                                                            std::string_view provider,
                                                                            std::string_view accountRef) {
  Json arguments = Json::object();
  arguments["provider"] = std::string(provider);
  // An empty account reference is left out of the arguments instead of being sent as "".
  if (!accountRef.empty()) arguments["account_ref"] = std::string(accountRef);
  Json body = Json::object();
  body["name"] = std::string(kProxyTool);
  body["arguments"] = std::move(arguments);

  // Trimmed again here because this function may be called with a URL that did not pass through
  // validateAuthProxyBaseURL.
  std::string base = Trim(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  transport::HTTPRequest request;
  request.method = "POST";
  request.url = base + std::string(kProxyPath);
  // Parses the complete address with the path added, so a bad base is refused before any
  // credentials are attached or anything is sent.
  if (!strutil::ParseURL(request.url)) {
    return std::unexpected(
        refusedBackendURLError(fmt::format("invalid backend URL {}", strutil::Quote(strutil::URLForDisplay(baseURL))),
                               kBadURLHint));
  }
  request.body = jsonstrict::Encode(body);
  // A zero or negative timeout means "not set" and takes the default, not an unlimited wait.
  request.timeout = call.timeout.count() > 0 ? call.timeout : std::chrono::milliseconds(kProxyDefaultTimeout);
  request.max_response_bytes = kProxyMaxReplyBytes;
  request.headers.emplace_back("Content-Type", "application/json");
  applyLocalGatewayBasicAuth(request, base);

  std::shared_ptr<transport::HTTPClient> http = call.http ? call.http : transport::NewCurlClient();
  auto reply = http->Do(call.context, request);
  if (!reply) {
    // Both branches carry the transport reason and keep the cause; they differ in wording only, as
    // an oversized reply means that the proxy was reached and its answer could not be read in
    // full.
    const auto* net = errors::As<transport::NetError>(reply.error());
    if (net != nullptr && net->op == transport::NetOp::kTooLarge) {
      return std::unexpected(transportError(fmt::format("read auth proxy response failed: {}", reply.error().Text()),
                                            kTransportHint, reply.error()));
    }
    return std::unexpected(transportError(fmt::format("auth proxy request failed: {}", reply.error().Text()),
                                          kTransportHint, reply.error()));
  }
  // A limit is the service's to lift after its delay, whatever the body
  // holds: not a reply that failed to parse.
  if (reply->status == 429) {
    return std::unexpected(errors::NewRateLimited(
        reply->body, errors::RateLimitReplyDelayMS(transport::HeaderValue(reply->headers, "Retry-After"), reply->body)));
  }
  auto token = parseAuthProxyResponse(reply->status, reply->body);
  // Registered before the token leaves this function, so callers can't handle it before it is
  // known as a secret.
  if (token) errors::RegisterSecret(token->access_token);
  return token;
}

std::expected<ProxyResult, errors::Error> fetchTokenFromAuthProxy(const ProxyCall& call,
                                                                      const std::vector<std::string>& baseURLs,
                                                                      std::string_view provider,
                                                                      std::string_view accountRef) {
  // Without this check an empty list would not enter the loop at all; it is answered here with the
  // hint on how to set a URL.
  if (baseURLs.empty()) return std::unexpected(backendURLError("auth backend URL is not configured", kBadURLHint));
  for (std::size_t i = 0; i < baseURLs.size(); ++i) {
    auto result = fetchTokenFromSingleAuthProxy(call, baseURLs[i], provider, accountRef);
    if (result) return result;
    const errors::Structured* s = result.error().Find();
    // An error without structured details has no reason to compare and ends the search, as a
    // refusal by the proxy does: another address is no cure for missing authorization.
    bool transport = s != nullptr && s->Reason == reasons::kTransportError;
    // The last URL's error is returned as it is, and those of earlier URLs are dropped. With two
    // URLs, where the first can't be reached and the second answers 401, the caller sees the
    // authorization error.
    if (!transport || i + 1 == baseURLs.size()) return result;
  }
  return std::unexpected(backendURLError("auth backend URL is not configured", kBadURLHint));
}

}  // namespace sellbox::auth
