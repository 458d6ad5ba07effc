// The client of a tool endpoint: MCP JSON-RPC calls over HTTP POST (plain or event-stream replies), tools listed by
// cursor, API-mode calls, and the endpoint, token, domain and redirect checks every request passes first. A stateful
// server's session is negotiated on its first refusal and shared by copies of the client; only a call safe to repeat
// (not a write, or one with an idempotency key) is retried, and only on a failure marked retryable (a 5xx).
#include "transport/client.hpp"

#include "errors/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "errors/reasons.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "jsonstrict/raw.hpp"
#include "strutil/url.hpp"
#include "transport/internal/retry.hpp"

namespace sellbox::transport_internal {

// What a stateful MCP server handed out on initialize. Guarded because copies
// of one client may run calls on several threads.
struct Session {
  // Covers both strings below. It is not recursive and headers() takes it for each JSON-RPC
  // request, so it must be released before a request is sent.
  std::mutex mu;
  std::string id;
  std::string protocolVersion;
};

// Lives here because the header only forward-declares Session, and make_shared needs the complete
// type.
std::shared_ptr<Session> NewSession() { return std::make_shared<Session>(); }

// Waits out the delay between attempts but wakes at once when the context is stopped. The
// predicate is constantly false, so a spurious wake-up cannot shorten the wait; only the timeout
// or a stop ends it. A stop, before or during the wait, is reported as a canceled error.
std::expected<void, errors::Error> SleepFor(const ctx::Context& context, std::chrono::milliseconds delay) {
  auto canceled = [] { return errors::WithCondition("context canceled", errors::Condition::Canceled); };
  std::stop_token stop = context.StopToken();
  if (stop.stop_requested()) return std::unexpected(canceled());
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, delay, [] { return false; });
  if (stop.stop_requested()) return std::unexpected(canceled());
  return {};
}

// The HTTP status behind an error, or 0 when it holds no HTTPStatusError. It also works on errors
// marked retryable, since the mark keeps the wrapped error reachable.
int StatusOf(const errors::Error& err) {
  const auto* http = errors::As<transport::HTTPStatusError>(err);
  return http ? http->StatusCode : 0;
}

}  // namespace sellbox::transport_internal

namespace sellbox::transport {

namespace {

using Json = nlohmann::ordered_json;
using jsonstrict::RawElements;
using jsonstrict::RawMember;

// Offered in initialize(), and kept as the session's version when the server's result names none.
constexpr std::string_view kProtocolVersion = "2025-06-18";
using transport_internal::kFirstDelay;
using transport_internal::kLastAttempt;
using transport_internal::kMaxDelay;

std::atomic<std::int64_t> gRequestCounter{0};

// An empty tag: its presence in an error, looked up by type in IsRetryable, is the whole signal.
struct RetryMark {};


// Typed-member readers in the manner of a struct decoder: a missing or null
// member keeps the default, a member of another type fails.
std::expected<void, errors::Error> readString(const Json& obj, const char* key, std::string& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(errors::New(fmt::format("member \"{}\": not a string", key)));
  dst = it->get<std::string>();
  return {};
}

// Fills an optional so that a missing member stays distinct from false. Callers choose: "success"
// and "isError" fall back to false, while "retryable" stays unset.
std::expected<void, errors::Error> readBool(const Json& obj, const char* key, std::optional<bool>& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return std::unexpected(errors::New(fmt::format("member \"{}\": not a boolean", key)));
  dst = it->get<bool>();
  return {};
}

std::expected<void, errors::Error> readInt(const Json& obj, const char* key, std::int64_t& dst) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // An unsigned value also counts as an integer in nlohmann::json, so anything above INT64_MAX is
  // ruled out before the conversion: 9223372036854775808 is an error here instead of turning
  // negative.
  bool fits = it->is_number_integer() &&
              !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  if (fits) {
    dst = it->get<std::int64_t>();
    return {};
  }
  return std::unexpected(errors::New(fmt::format("member \"{}\": not an integer", key)));
}

std::expected<Json, errors::Error> decodeJSON(std::string_view text) {
  auto v = jsonstrict::Decode(text);
  if (!v) return std::unexpected(errors::New(v.error().message));
  return std::move(*v);
}

// A value that is an object, or an error naming what it is instead.
std::expected<void, errors::Error> wantObject(const Json& v) {
  if (v.is_object()) return {};
  return std::unexpected(errors::New(fmt::format("expected an object, got {}", v.type_name())));
}

// Builds the request text once per call. A null `params` leaves the member out altogether, and the
// ordered object writes the members in the order they are set here.
std::string jsonrpcEnvelope(std::int64_t id, std::string_view method, const Json* params) {
  Json env = Json::object();
  env["jsonrpc"] = "2.0";
  env["id"] = id;
  env["method"] = method;
  if (params) env["params"] = *params;
  return jsonstrict::Encode(env);
}

// The result bytes of one exchange with the reply headers it came with.
struct Reply {
  std::string result;
  Headers headers;
};

// Runs one public client call: request building, checks, sending, retries and the session
// handshake. It holds references to the client and the context, so both must outlive it; the
// public methods create it on their stack and drop it on return.
class Call {
 public:
  Call(const Client& client, const ctx::Context& context) : c_(client), ctx_(context) {}

  // The shared attempt loop: up to three attempts with waits of 10 and 20 ms,
  // taken only for failures marked retryable and only when `mayRetry`.
  template <class Attempt>
  auto withRetries(std::string_view method, std::string_view kind, bool mayRetry, Attempt attempt)
      -> decltype(attempt()) {
    auto delay = kFirstDelay;
    errors::Error last;
    for (int retry = 0; retry <= kLastAttempt; ++retry) {
      if (retry > 0) {
        // Logged before the wait, with the error and status of the attempt that just failed and
        // the delay about to be taken.
        logging::LogRetryAttempt(c_.Logger, method, ResolveExecID(ctx_, kind), retry, kLastAttempt, transport_internal::StatusOf(last),
                                 delay, last);
        // An interruption during the wait replaces the earlier failure with the canceled error,
        // and no further attempt is sent.
        if (auto ok = transport_internal::SleepFor(ctx_, delay); !ok) return std::unexpected(ok.error());
        delay = std::min(delay * 2, kMaxDelay);
      }
      auto result = attempt();
      if (result) return result;
      last = result.error();
      // A failure goes back unchanged as soon as one condition rules out another attempt. For a
      // write without an idempotency key that is after the first attempt, even on a 503.
      if (!mayRetry || !IsRetryable(last) || retry == kLastAttempt) return result;
    }
    // The last pass of the loop returns by itself, so this is reached only if the loop never runs.
    return std::unexpected(last);
  }

  // Runs at the start of each attempt, before headers() puts the token into a header. An empty
  // token passes and simply yields no Authorization header.
  std::expected<void, errors::Error> checks() const {
    if (auto ok = ValidateEndpoint(c_.Endpoint); !ok) return ok;
    return SanitizeBearerToken(c_.AuthToken);
  }

  // Built afresh for each attempt, so a repeat after initialize() picks up the new session values
  // without any change to the body.
  Headers headers(bool jsonrpc, const CallOptions* options) const {
    Headers h;
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Accept", jsonrpc ? "application/json, text/event-stream" : "application/json");
    if (std::string v(strutil::TrimSpace(c_.CLIVersion)); !v.empty()) h.emplace_back("X-Cli-Version", v);
    if (!c_.AuthToken.empty()) {
      auto url = strutil::ParseURL(c_.Endpoint);
      // The token goes out only to a host matching TrustedDomains. For another host the request is
      // still sent, just without Authorization, so the caller sees whatever the server answers to
      // an anonymous call.
      if (url && IsTrustedDomain(url->Hostname(), c_.TrustedDomains)) {
        h.emplace_back("Authorization", "Bearer " + c_.AuthToken);
      }
    }
    h.emplace_back("X-Cli-Source", "sellbox");
    ApplyHeaders(c_.Trace.get(), h);
    // API-mode requests carry no session headers. The lock is needed because a copy of this client
    // on another thread may be renegotiating the same session.
    if (jsonrpc && c_.session) {
      std::lock_guard lock(c_.session->mu);
      if (!c_.session->id.empty()) SetHeader(h, "Mcp-Session-Id", c_.session->id);
      if (!c_.session->protocolVersion.empty()) SetHeader(h, "MCP-Protocol-Version", c_.session->protocolVersion);
    }
    if (options && !options->idempotency_key.empty()) SetHeader(h, "Idempotency-Key", options->idempotency_key);
    return h;
  }

  // Sends one POST; logs the request and response records. The error is the
  // "http request: ..." failure.
  std::expected<HTTPResponse, errors::Error> post(std::string_view label, std::string_view kind,
                                                  const std::string& body, Headers h, std::string& execID) const {
    // Set before anything can fail, so the caller can log a later status error under the same id
    // as the request record.
    execID = ResolveExecID(ctx_, kind);
    logging::LogRequest(c_.Logger, label, c_.Endpoint, execID, static_cast<std::int64_t>(body.size()));
    auto start = std::chrono::steady_clock::now();
    if (!c_.HTTP) return std::unexpected(errors::Wrapf("create request", errors::New("no HTTP client")));
    HTTPRequest req;
    req.method = "POST";
    req.url = c_.Endpoint;
    req.headers = std::move(h);
    req.body = body;
    req.timeout = c_.Timeout;
    req.redirect_policy = SafeRedirectPolicy();
    auto resp = c_.HTTP->Do(ctx_, req);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!resp) {
      // No reply arrived, so the record carries status 0 and size 0 together with the error.
      logging::LogResponse(c_.Logger, label, c_.Endpoint, execID, 0, 0, elapsed, resp.error());
      return std::unexpected(errors::Wrapf("http request", resp.error()));
    }
    logging::LogResponse(c_.Logger, label, c_.Endpoint, execID, resp->status,
                         static_cast<std::int64_t>(resp->body.size()), elapsed, {});
    return resp;
  }

  // Logs the reply body and turns the reply into an error. Only a status of 500 or more gets the
  // retry mark: a 503 may be repeated by withRetries, a 429 is returned to the caller at once.
  errors::Error statusError(std::string_view label, const std::string& execID, const HTTPResponse& resp) const {
    logging::LogResponseBody(c_.Logger, label, execID, resp.status, resp.body,
                             ExtractTraceIDFromHeaders(resp.headers));
    errors::Error err = NewHTTPStatusError({c_.Endpoint, resp.status, resp.body});
    return resp.status >= 500 ? MarkRetryable(std::move(err)) : err;
  }

  // One JSON-RPC exchange.
  std::expected<Reply, errors::Error> jsonrpc(const std::string& body, const CallOptions* options) const {
    if (auto ok = checks(); !ok) return std::unexpected(ok.error());
    std::string execID;
    auto resp = post("jsonrpc", "rpc", body, headers(true, options), execID);
    if (!resp) return std::unexpected(resp.error());
    // Even other 2xx replies are errors here, because a call needs a response body. The
    // initialized notification, which has none to wait for, therefore uses post() directly.
    if (resp->status != 200) return std::unexpected(statusError("jsonrpc", execID, *resp));
    std::string payload = resp->body;
    if (strutil::Contains(HeaderValue(resp->headers, "Content-Type"), "text/event-stream")) {
      payload = ExtractSSEData(payload);
    }
    auto env = decodeJSON(payload);
    if (env) {
      if (auto ok = wantObject(*env); !ok) env = std::unexpected(ok.error());
    }
    if (!env) return std::unexpected(errors::Wrapf("parse response", env.error()));
    // A null "error" counts as absent, so a reply with both "error": null and a result succeeds.
    if (auto it = env->find("error"); it != env->end() && !it->is_null()) {
      RPCError rpc;
      // The slice of the original text, not a re-encoding, so that "data" below is kept exactly as
      // the server wrote it.
      std::string_view rawErr = RawMember(payload, "error");
      auto parsed = [&]() -> std::expected<void, errors::Error> {
        SELLBOX_TRY(wantObject(*it));
        SELLBOX_TRY(readInt(*it, "code", rpc.Code));
        return readString(*it, "message", rpc.Message);
      }();
      if (!parsed) return std::unexpected(errors::Wrapf("parse response", parsed.error()));
      if (std::string_view data = RawMember(rawErr, "data"); !data.empty()) rpc.Data = std::string(data);
      rpc.TraceID = ExtractTraceIDFromHeaders(resp->headers);
      return std::unexpected(NewRPCError(std::move(rpc)));
    }
    return Reply{std::string(RawMember(payload, "result")), std::move(resp->headers)};
  }

  // One API-mode exchange.
  std::expected<APIToolCallResult, errors::Error> api(const std::string& body, const CallOptions* options) const {
    if (auto ok = checks(); !ok) return std::unexpected(ok.error());
    std::string execID;
    auto resp = post("tools/call", "api", body, headers(false, options), execID);
    if (!resp) return std::unexpected(resp.error());
    auto result = decodeAPIResult(resp->body);
    if (result) {
      // A trace id in the body takes precedence over the one in the reply headers.
      if (result->TraceID.empty()) result->TraceID = ExtractTraceIDFromHeaders(resp->headers);
      result->RawRequest = body;
      result->RawBody = resp->body;
      return std::move(*result);
    }
    // A 200 with an unusable body is a payload error without a retry mark; another status goes to
    // statusError, which may mark it.
    if (resp->status == 200) return std::unexpected(NewAPIInvalidPayloadError({resp->body}));
    return std::unexpected(statusError("tools/call", execID, *resp));
  }

  // nullopt when the body is not a valid API payload.
  static std::optional<APIToolCallResult> decodeAPIResult(std::string_view body) {
    auto v = decodeJSON(body);
    if (!v || !v->is_object()) return std::nullopt;
    static constexpr const char* kMarkers[] = {"success", "data",    "msg",       "message",
                                               "code",    "traceId", "requestId", "request_id"};
    // One known member is enough, but there must be one: {} and {"status":"ok"} are both turned
    // down, so an unrelated JSON object is not taken for a failed call.
    if (std::none_of(std::begin(kMarkers), std::end(kMarkers), [&](const char* k) { return v->contains(k); })) {
      return std::nullopt;
    }
    APIToolCallResult r;
    std::optional<bool> success;
    // One member of the wrong type rejects the whole payload: {"success":"yes"} gives nullopt, not
    // a partly filled result.
    auto ok = [&]() -> std::expected<void, errors::Error> {
      SELLBOX_TRY(readBool(*v, "success", success));
      SELLBOX_TRY(readString(*v, "message", r.Message));
      SELLBOX_TRY(readString(*v, "msg", r.MessageAlt));
      SELLBOX_TRY(readInt(*v, "code", r.Code));
      SELLBOX_TRY(readString(*v, "category", r.Category));
      SELLBOX_TRY(readBool(*v, "retryable", r.Retryable));
      SELLBOX_TRY(readString(*v, "traceId", r.TraceID));
      SELLBOX_TRY(readString(*v, "requestId", r.RequestID));
      return readString(*v, "request_id", r.RequestIDAlt);
    }();
    if (!ok) return std::nullopt;
    // A payload that doesn't state success counts as not successful.
    r.Success = success.value_or(false);
    if (auto it = v->find("data"); it != v->end() && !it->is_null()) r.Data = std::make_shared<const Json>(*it);
    return r;
  }

  // The standard MCP handshake, for servers that refuse calls outside a
  // session: initialize, remember the session id and protocol version, then
  // notifications/initialized.
  std::expected<void, errors::Error> initialize() const {
    Json params = {{"protocolVersion", kProtocolVersion},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "sellbox"}, {"version", clientVersion()}}}};
    {
      // Old values are cleared first so that headers() sends initialize without a stale session
      // id. The block ends before the request because headers() locks the same mutex and would
      // otherwise deadlock.
      std::lock_guard lock(c_.session->mu);
      c_.session->id.clear();
      c_.session->protocolVersion.clear();
    }
    // Goes straight to jsonrpc(), so the handshake gets a single attempt, and carries no
    // idempotency key from the call that triggered it.
    auto reply = jsonrpc(jsonrpcEnvelope(NextRequestID(), "initialize", &params), nullptr);
    if (!reply) return std::unexpected(errors::Wrapf("initialize", reply.error()));
    // The version the server answers with replaces this one; a result that is missing, malformed
    // or silent on the version leaves it in place.
    std::string version(kProtocolVersion);
    if (auto result = decodeJSON(reply->result); result && result->is_object()) {
      if (auto it = result->find("protocolVersion"); it != result->end() && it->is_string()) {
        version = it->get<std::string>();
      }
    }
    {
      // Stored before the notification goes out, because its headers must already name the new
      // session.
      std::lock_guard lock(c_.session->mu);
      c_.session->id = HeaderValue(reply->headers, "Mcp-Session-Id");
      c_.session->protocolVersion = version;
    }
    std::string execID;
    // A notification has no id and so gets no JSON-RPC response: only the status is examined, and
    // any 2xx such as 202 will do. The endpoint and token checks are not repeated, since the
    // initialize request above has just passed them.
    auto note = post("jsonrpc", "rpc", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     headers(true, nullptr), execID);
    if (!note) return std::unexpected(errors::Wrapf("initialize", note.error()));
    if (note->status < 200 || note->status >= 300) {
      return std::unexpected(errors::Wrapf("initialize", statusError("jsonrpc", execID, *note)));
    }
    return {};
  }

  // Whether a failure is a stateful server's refusal of a call without (or
  // with an expired) session.
  bool wantsSession(const errors::Error& err, bool hadSession) const {
    if (const auto* http = errors::As<HTTPStatusError>(err)) {
      // A 400 counts only when no session was held and a 404 only when one was. A 404 without a
      // session is an ordinary "not found", and a handshake would not help.
      return (http->StatusCode == 400 && !hadSession) || (http->StatusCode == 404 && hadSession);
    }
    if (const auto* rpc = errors::As<RPCError>(err)) {
      // Some servers refuse with a JSON-RPC error instead of a status. The text is compared in
      // lower case and in both spellings, whether or not a session was held.
      std::string msg = strutil::Lower(rpc->Message);
      return strutil::Contains(msg, "not initialized") || strutil::Contains(msg, "not initialised");
    }
    return false;
  }

  // Sends one JSON-RPC method and returns its raw result. If the server turns the call down for
  // want of a session, it negotiates one and sends the call again, at most once per call.
  std::expected<std::string, errors::Error> callJSONRPC(std::string_view method, const Json* params,
                                                        bool mayRetry, const CallOptions* options) {
    // Encoded outside the loop, so each attempt, including those after a handshake, carries the
    // same request id.
    std::string body = jsonrpcEnvelope(NextRequestID(), method, params);
    auto run = [&] {
      return withRetries(method, "rpc", mayRetry, [&] { return jsonrpc(body, options); });
    };
    bool hadSession = false;
    {
      // Read before sending, because another thread may change the session meanwhile and
      // wantsSession() must know the state the call started from.
      std::lock_guard lock(c_.session->mu);
      hadSession = !c_.session->id.empty();
    }
    auto reply = run();
    // This repeat does not depend on mayRetry: the server has refused the call for its missing
    // session, so even a write is sent again. The second run has its own full set of attempts.
    if (!reply && wantsSession(reply.error(), hadSession)) {
      // When the handshake fails its error is dropped, and the caller gets the original refusal.
      if (initialize()) reply = run();
    }
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->result);
  }

  // The handshake needs some version, so a blank one becomes "dev"; headers() omits X-Cli-Version
  // in that case.
  std::string clientVersion() const {
    std::string v(strutil::TrimSpace(c_.CLIVersion));
    return v.empty() ? "dev" : v;
  }

 private:
  const Client& c_;
  const ctx::Context& ctx_;
};

// Default options give a single attempt, as they describe a write without a key. A read, or a
// write with a key, may be repeated.
bool mayRetry(const CallOptions& options) { return !options.mutating || !options.idempotency_key.empty(); }

// Decodes the raw "content" array element by element. A null element becomes an empty block, so
// later blocks keep their positions; an element that is not an object, or has a non-string "type"
// or "text", fails the whole list.
std::expected<std::vector<ContentBlock>, errors::Error> decodeContent(std::string_view raw) {
  std::vector<ContentBlock> out;
  for (std::string_view element : RawElements(raw)) {
    auto block = decodeJSON(element);
    if (!block) return std::unexpected(block.error());
    if (block->is_null()) {
      out.emplace_back();
      continue;
    }
    SELLBOX_TRY(wantObject(*block));
    ContentBlock b;
    SELLBOX_TRY(readString(*block, "type", b.Type));
    SELLBOX_TRY(readString(*block, "text", b.Text));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// --- error records -----------------------------------------------------------

std::string HTTPStatusError::Text() const {
  // Redacted before the cut, which could otherwise leave part of a secret
  // that the reply echoes.
  return fmt::format("HTTP {}: {}", StatusCode, errors::QuoteUpstream(Body, 256));
}

std::string RPCError::Text() const { return fmt::format("RPC error {}: {}", Code, Message); }

std::string APIInvalidPayloadError::Text() const { return "parse api response: invalid payload"; }

errors::Error NewHTTPStatusError(HTTPStatusError record) {
  // Rendered first, because the next line moves the record away. The other two constructors below
  // keep the same order.
  std::string text = record.Text();
  return errors::Typed(std::move(text), std::move(record));
}

errors::Error NewRPCError(RPCError record) {
  std::string text = record.Text();
  return errors::Typed(std::move(text), std::move(record));
}

errors::Error NewAPIInvalidPayloadError(APIInvalidPayloadError record) {
  std::string text = record.Text();
  return errors::Typed(std::move(text), std::move(record));
}

// Uses the same canceled condition as SleepFor for its cause, but adds the reason and subreason
// that tell an unsent write from an interrupted wait.
errors::Error NewWriteNotSentError() {
  return errors::NewAPI("the write was not sent: the run was interrupted before it started",
                        {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason(errors::reasons::kWriteNotSent),
                         errors::WithRetryable(false),
                         errors::WithHint("Nothing reached the service; run the command again when it may finish."),
                         errors::WithCause(errors::WithCondition("context canceled", errors::Condition::Canceled))});
}

errors::Error MarkRetryable(errors::Error err) {
  // Copied before `err` is moved into the new error. Keeping `err` inside is what lets StatusOf
  // and wantsSession still find the HTTP status.
  std::string text = err.Text();
  return errors::Typed(std::move(text), RetryMark{}, std::move(err));
}

bool IsRetryable(const errors::Error& err) { return errors::As<RetryMark>(err) != nullptr; }

std::string APIToolCallResult::EffectiveMessage() const {
  // A message of blanks counts as missing: "  " with a "msg" of " busy " gives "busy". If both are
  // blank the result is empty.
  std::string_view m = strutil::TrimSpace(Message);
  if (m.empty()) m = strutil::TrimSpace(MessageAlt);
  return std::string(m);
}

// --- client ------------------------------------------------------------------

Client NewClientWithTimeout(std::string endpoint, std::string token, std::chrono::milliseconds timeout,
                            std::shared_ptr<HTTPClient> http) {
  // TrustedDomains starts empty and an empty list matches no host, so the token is not sent until
  // the caller adds a pattern. The trace is loaded once here and shared by later copies.
  Client c;
  c.Endpoint = std::move(endpoint);
  c.AuthToken = std::move(token);
  c.HTTP = http ? std::move(http) : NewCurlClient();
  c.Timeout = timeout;
  c.Trace = std::make_shared<const TraceContext>(LoadTraceContext());
  return c;
}

Client Client::WithAuth(std::string token) const {
  Client c = *this;
  c.AuthToken = std::move(token);
  // The plain copy above shares the session pointer. A session negotiated under the old token must
  // not be used with the new one, so the copy starts without one.
  c.session = transport_internal::NewSession();
  return c;
}

// A tool that reports its own failure is still a successful return, with IsError set; the error
// side is for calls that could not be completed or read.
std::expected<ToolCallResult, errors::Error> Client::CallTool(const ctx::Context& context, std::string_view name,
                                                              const nlohmann::ordered_json& arguments,
                                                              const CallOptions& options) const {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments;
  Call call(*this, context);
  auto raw = call.callJSONRPC("tools/call", &params, mayRetry(options), &options);
  if (!raw) return std::unexpected(raw.error());
  ToolCallResult out;
  auto decoded = [&]() -> std::expected<void, errors::Error> {
    SELLBOX_ASSIGN_OR_RETURN(Json v, decodeJSON(*raw));
    // A null result is accepted as an empty one: no content and IsError false.
    if (v.is_null()) return {};
    SELLBOX_TRY(wantObject(v));
    if (auto it = v.find("content"); it != v.end() && !it->is_null()) {
      if (!it->is_array()) return std::unexpected(errors::New("member \"content\": not an array"));
      SELLBOX_ASSIGN_OR_RETURN(out.Content, decodeContent(RawMember(*raw, "content")));
    }
    std::optional<bool> isError;
    SELLBOX_TRY(readBool(v, "isError", isError));
    out.IsError = isError.value_or(false);
    return {};
  }();
  // Decoding happens after the retry loop has ended, so an unreadable result never causes the call
  // to be sent again.
  if (!decoded) return std::unexpected(errors::Wrapf("parse tools/call", decoded.error()));
  return out;
}

// Gathers the tools of successive pages in server order. A failed request or an unreadable page
// discards what was gathered and returns the error.
std::expected<std::vector<ToolDescriptor>, errors::Error> Client::ListTools(const ctx::Context& context) const {
  constexpr int kMaxPages = 1000;
  std::vector<ToolDescriptor> tools;
  // Cursors already handed out. If the pages return "a", "b" and "a" again, three requests are
  // made and the third page's tools are kept before the loop stops.
  std::set<std::string> seen;
  std::string cursor;
  Call call(*this, context);
  // Bounds a server that keeps inventing new cursors: after 1000 pages the tools gathered so far
  // are returned.
  for (int page = 0; page < kMaxPages; ++page) {
    Json params = {{"cursor", cursor}};
    // The first request has no params at all, since there is no cursor yet. Listing changes
    // nothing on the server, so retries are allowed.
    auto raw = call.callJSONRPC("tools/list", cursor.empty() ? nullptr : &params, true, nullptr);
    if (!raw) return std::unexpected(raw.error());
    std::string next;
    auto decoded = [&]() -> std::expected<void, errors::Error> {
      SELLBOX_ASSIGN_OR_RETURN(Json v, decodeJSON(*raw));
      SELLBOX_TRY(wantObject(v));
      SELLBOX_TRY(readString(v, "nextCursor", next));
      auto it = v.find("tools");
      if (it == v.end() || it->is_null()) return {};
      if (!it->is_array()) return std::unexpected(errors::New("member \"tools\": not an array"));
      for (std::string_view element : RawElements(RawMember(*raw, "tools"))) {
        SELLBOX_ASSIGN_OR_RETURN(Json t, decodeJSON(element));
        ToolDescriptor d;
        // A null element still adds a descriptor, with its strings empty.
        if (!t.is_null()) {
          SELLBOX_TRY(wantObject(t));
          SELLBOX_TRY(readString(t, "name", d.Name));
          SELLBOX_TRY(readString(t, "description", d.Description));
          // Cut from the element's own text so that the schema keeps its original bytes, including
          // number spelling and member order.
          d.InputSchema = std::string(RawMember(element, "inputSchema"));
        }
        tools.push_back(std::move(d));
      }
      return {};
    }();
    if (!decoded) return std::unexpected(errors::Wrapf("parse tools/list", decoded.error()));
    // A server that hands back a cursor it gave before would page forever.
    if (next.empty() || !seen.insert(next).second) break;
    cursor = std::move(next);
  }
  return tools;
}

std::expected<APIToolCallResult, errors::Error> Client::CallToolAPI(const ctx::Context& context,
                                                                    std::string_view domainName,
                                                                    std::string_view toolName,
                                                                    const nlohmann::ordered_json& arguments,
                                                                    std::string_view requestID,
                                                                    const CallOptions& options) const {
  Json params = Json::object();
  params["name"] = toolName;
  params["arguments"] = arguments;
  // A blank domain or request id is left out rather than sent as an empty string; others are sent
  // trimmed.
  if (auto d = strutil::TrimSpace(domainName); !d.empty()) params["domainName"] = d;
  if (auto r = strutil::TrimSpace(requestID); !r.empty()) params["requestId"] = r;
  Json request = Json::object();
  request["method"] = "tools/call";
  request["params"] = std::move(params);
  // Encoded once, so repeats send identical bytes and RawRequest shows exactly what was sent.
  std::string body = jsonstrict::Encode(request);
  Call call(*this, context);
  return call.withRetries("tools/call", "api", mayRetry(options), [&] { return call.api(body, &options); });
}

// --- checks ------------------------------------------------------------------

std::expected<void, errors::Error> ValidateEndpoint(std::string_view endpoint) {
  auto url = strutil::ParseURL(endpoint);
  if (!url) return std::unexpected(errors::Wrapf("invalid endpoint URL", errors::New(url.error().Text())));
  const std::string& scheme = url->Scheme;
  if (scheme == "https") return {};
  if (scheme == "http") {
    std::string host = url->Hostname();
    if (strutil::IsLoopbackHost(host)) return {};
    return std::unexpected(
        errors::New(fmt::format("HTTP not allowed for non-loopback host {} — use HTTPS", strutil::Quote(host))));
  }
  return std::unexpected(errors::New(fmt::format("unsupported scheme {} — use HTTPS", strutil::Quote(url->Scheme))));
}

std::expected<void, errors::Error> SanitizeBearerToken(std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and wrongly count as below
    // 0x20. The error names the position and byte, not the token: a newline after "ab" is reported
    // as byte 2 (0x0a).
    auto b = static_cast<unsigned char>(token[i]);
    if (b < 0x20 || b == 0x7F) {
      return std::unexpected(
          errors::New(fmt::format("bearer token contains control character at byte {} (0x{:02x})", i, b)));
    }
  }
  return {};
}

bool IsTrustedDomain(std::string_view host, const std::vector<std::string>& patterns) {
  std::string h = strutil::Lower(host);
  for (const std::string& raw : patterns) {
    std::string p = strutil::Lower(raw);
    if (p == "*") continue;
    if (p == h) return true;
    if (p.starts_with("*.")) {
      // Keeping the dot makes the match stop at a label boundary: "*.shop.test" gives
      // ".shop.test", which accepts "api.shop.test" but not "myshop.test". Dropping the dot for
      // the second comparison accepts "shop.test" itself.
      std::string_view dotSuffix = std::string_view(p).substr(1);
      if (h.ends_with(dotSuffix) || h == dotSuffix.substr(1)) return true;
    }
  }
  return false;
}

RedirectPolicy SafeRedirectPolicy() {
  return [](const std::string& next, const std::vector<std::string>& via) -> std::expected<void, errors::Error> {
    // `via` holds the requests made so far: the eleventh redirect stops.
    if (via.size() > 10) return std::unexpected(errors::New("too many redirects"));
    // Without this a permitted HTTPS endpoint could pass the request on to a plain HTTP host.
    if (auto ok = ValidateEndpoint(next); !ok) return std::unexpected(errors::Wrapf("redirect refused", ok.error()));
    return {};
  };
}

std::string ExtractSSEData(std::string_view body) {
  std::vector<std::string> all;
  std::string event;
  bool inEvent = false;
  std::optional<std::string> response;
  // Closes the current event and keeps its data if it is the first response. Notifications lack an
  // id and server requests lack a result or error, so both are passed over.
  auto endEvent = [&] {
    if (inEvent && !response) {
      auto v = jsonstrict::Decode(event);
      if (v && v->is_object() && v->contains("id") && !(*v)["id"].is_null() &&
          (v->contains("result") || v->contains("error"))) {
        response = event;
      }
    }
    event.clear();
    inEvent = false;
  };
  for (std::string_view line : strutil::Split(body, "\n")) {
    // A blank line ends an event. Splitting on "\n" leaves "\r" on the blank lines of a CRLF
    // stream, hence the second test.
    if (line.empty() || line == "\r") {
      endEvent();
      continue;
    }
    if (!line.starts_with("data: ")) continue;
    std::string_view part = line.substr(6);
    all.emplace_back(part);
    // Several data lines of one event form one text, joined by newlines.
    if (inEvent) event += '\n';
    event += part;
    inEvent = true;
  }
  // The stream may end without a closing blank line, and the last event must still be examined.
  endEvent();
  if (response) return *response;
  // With no matching event the joined data goes to the caller's parser, so a lone error reply with
  // a null id is still read as an RPC error.
  return strutil::Join(all, "\n");
}

std::string ResolveExecID(const ctx::Context& context, std::string_view kind) {
  std::string id = logging::ExecutionIDFromContext(context);
  if (!id.empty()) return id;
  // Reads the counter without advancing it: after request 7 is numbered, an "rpc" call without a
  // context id logs as "rpc-7".
  return fmt::format("{}-{}", kind, CurrentRequestCounter());
}

// fetch_add returns the old value, so adding 1 gives the new one; the atomic step keeps numbers
// distinct across threads and clients.
std::int64_t NextRequestID() { return gRequestCounter.fetch_add(1) + 1; }
std::int64_t CurrentRequestCounter() { return gRequestCounter.load(); }

}  // namespace sellbox::transport
