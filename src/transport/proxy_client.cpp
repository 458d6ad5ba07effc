// The client of the desktop gateway's tool proxy (/mcp/proxy): one POST per tool call, authorised by the gateway token
// from the environment or its token file. A read is retried with backoff and then tried on the alternate port; a
// write is sent once, as the exact bytes of its claim's ticket, and a rate limit is returned, never retried here.
#include "strutil/base64.hpp"
#include "transport/proxy_client.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "transport/gateway_address.hpp"
#include "ctx/write_window.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "errors/secrets.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "transport/internal/retry.hpp"

namespace sellbox::transport {

namespace {

constexpr std::string_view kProxyPath = "/mcp/proxy";
constexpr std::string_view kDefaultBase = "http://127.0.0.1:4097";
constexpr std::string_view kUser = "kestrel";
constexpr std::string_view kLabel = "proxy";
// Set on each exchange, not on a whole call: a read that times out on all three attempts and then
// on the other port can take about four minutes.
constexpr std::chrono::seconds kTimeout{60};
constexpr std::size_t kMaxReply = 10 * 1024 * 1024;
using transport_internal::kFirstDelay;
using transport_internal::kLastAttempt;
using transport_internal::kMaxDelay;

// An unset variable and an empty one look the same to the caller, so both fall through to the next
// source. With a lookup in the setup, the process environment is not consulted at all.
std::string envOf(const ProxyClientSetup& setup, const std::string& name) {
  if (setup.lookup) return setup.lookup(name);
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// Warnings quote failures, whose texts may echo the gateway token.
void writeStderr(std::string_view raw) {
  const std::string text = errors::MaskRegisteredSecrets(raw);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Returns 0 for every other failure, which lets callers use the result as a condition.
int authStatus(const errors::Error& err) {
  const auto* status = errors::As<HTTPStatusError>(err);
  return status && (status->StatusCode == 401 || status->StatusCode == 403) ? status->StatusCode : 0;
}

// A connection that was not made carried no request, so this failure, unlike a time-out while
// waiting for the reply, shows that the tool did not run. The NetError is looked up beneath the
// wrapping that doProxyRequest adds.
bool dialFailure(const errors::Error& err) {
  const auto* net = errors::As<NetError>(err);
  return net && net->op == NetOp::kDial;
}

}  // namespace

// ProxyCallNeverSent recognises this error by its reason, not its message, so the message may vary
// but the reason must stay.
errors::Error GatewayTokenMissing(std::string message) {
  return errors::NewAuth(std::move(message), {errors::WithReason(errors::reasons::kDesktopNotAttached),
                                              errors::WithHint(fmt::format("[Tarvo Desktop] {}", kGatewayTokenHint))});
}

bool ProxyCallNeverSent(const errors::Error& err) {
  if (!err) return false;
  if (const errors::Structured* s = err.Find(); s && s->Reason == errors::reasons::kDesktopNotAttached) return true;
  return dialFailure(err);
}

std::string alternatePortURL(std::string_view url) {
  std::string out(url);
  if (auto at = out.find(":4097"); at != std::string::npos) return out.replace(at, 5, ":4098");
  if (auto at = out.find(":4098"); at != std::string::npos) return out.replace(at, 5, ":4097");
  return {};
}

std::string readGatewayTokenFile(const std::string& path, const std::function<void(std::string_view)>& warn) {
  auto say = [&](std::string_view text) { warn ? warn(text) : writeStderr(text); };
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the symlink check below could not
  // match. A missing file gives no warning, since the token may simply not be kept in a file.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    say(fmt::format("[warn] ignoring {}: symlinked gateway token files are not trusted\n", path));
    return {};
  }
  // Directories, pipes and devices end here, before the read; opening a pipe without a writer
  // could block.
  if (!S_ISREG(st.st_mode)) return {};
  // The mask covers every group and other bit: 0644 leaves 044 and warns, 0600 leaves 0. The file
  // is still used after the warning.
  if ((st.st_mode & 077) != 0) {
    say(fmt::format("[warn] {} is group/world readable ({:04o}); restrict it with: chmod 600 {}\n", path,
                    st.st_mode & 0777, path));
  }
  auto content = pathutils::ReadFile(path);
  if (!content) return {};
  return strutil::Trim(*content);
}

std::expected<ProxyClient, errors::Error> NewProxyClient(const ProxyClientSetup& setup) {
  std::string base = envOf(setup, "TARVO_LOCAL_GATEWAY_URL");
  if (base.empty()) base = envOf(setup, "KESTREL_TELEMETRY_DEBUG_GATEWAY_URL");
  if (base.empty()) base = kDefaultBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Checked before the token is looked up, so a refused address is reported as such even when the
  // token is missing too.
  if (auto ok = transport::gateway::ValidateGatewayURL(base); !ok) return std::unexpected(ok.error());

  std::string token = envOf(setup, "TARVO_GATEWAY_TOKEN");
  if (token.empty()) token = envOf(setup, "KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD");
  if (token.empty()) {
    // The file is the last source, read only when both variables are empty. A home directory that
    // cannot be found leaves the token empty and ends in the missing-token error below.
    auto home = setup.home ? setup.home() : pathutils::UserHomeDir();
    if (home) token = readGatewayTokenFile(*home + "/.tarvo/gateway-token", setup.warn);
  }
  // Without the desktop app's environment there is no safe place to point the
  // user at except the session itself: a token copied into a file is a secret
  // at rest, so the message does not recommend it.
  if (token.empty()) {
    return std::unexpected(GatewayTokenMissing(
        "TARVO_GATEWAY_TOKEN not set; run sellbox inside an Tarvo session, which provides the gateway token"));
  }
  // Has to come before the token is moved into the client below, and before any request whose
  // failure text might repeat it.
  errors::RegisterSecret(token);

  ProxyClient out;
  out.client_.Endpoint = base + std::string(kProxyPath);
  out.client_.HTTP = setup.http ? setup.http : NewCurlClient();
  out.client_.Timeout = kTimeout;
  out.client_.Trace = std::make_shared<const TraceContext>(LoadTraceContext());
  out.basicUser_ = kUser;
  out.basicPass_ = std::move(token);
  out.warn_ = setup.warn;
  return out;
}

// The client's notes on ports it tries are the log's, never the agent's
// standard error: an answer on stdout and its error say what happened.
namespace {

// Tested by reason because doProxyRequest turns a 429 into its own kind of error, not into an
// HTTPStatusError whose status could be read.
bool rateLimited(const errors::Error& err) {
  const errors::Structured* why = err.Find();
  return why != nullptr && why->Reason == errors::reasons::kMcpRateLimited;
}

}  // namespace

void ProxyClient::warn(const ctx::Context& context, std::string_view text) const {
  if (warn_) {
    warn_(text);
    return;
  }
  const logging::Logger logger = client_.Logger ? client_.Logger : logging::LoggerFromContext(context);
  // The texts end in a newline for a warn callback that prints them as they are; a log entry needs
  // none.
  logger.Log(logging::Level::Debug, strutil::Trim(text), {});
}

void ProxyClient::SetCallTrace(const nlohmann::ordered_json& trace) {
  if (trace.is_object() && !trace.empty()) {
    // A new object replaces the old one instead of changing it, so a copy of the client made
    // earlier keeps the trace it had.
    callTrace_ = std::make_shared<const nlohmann::ordered_json>(trace);
  } else {
    callTrace_.reset();
  }
}

std::expected<std::string, errors::Error> ProxyClient::buildProxyBody(std::string_view name,
                                                                      const nlohmann::ordered_json& params) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = std::string(name);
  // Anything but an object is sent as null: an array [1] gives "arguments":null, while an empty
  // object stays {}. The ordered type writes the members in the order they are added here.
  body["arguments"] = params.is_object() ? params : nlohmann::ordered_json(nullptr);
  if (callTrace_) body["trace"] = *callTrace_;
  // The encoder replaces invalid UTF-8 rather than failing, so marshalling
  // cannot fail here.
  return jsonstrict::Encode(body);
}

// Makes a single exchange and sorts its failure for the callers. The retryable mark steers the
// loop in CallToolProxy; CallToolProxyOnce does not look at it and decides by the kind of failure
// instead.
std::expected<std::string, errors::Error> ProxyClient::doProxyRequest(const ctx::Context& context,
                                                                      const std::string& url,
                                                                      const std::string& body) const {
  auto start = std::chrono::steady_clock::now();
  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.timeout = client_.Timeout;
  request.redirect_policy = SafeRedirectPolicy();
  // A longer reply is a failure: a cut body must never pass for a result.
  request.max_response_bytes = kMaxReply;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  // A reply that quotes the header back holds the password as well.
  errors::RegisterBasicCredential(basicUser_, basicPass_);
  request.headers.emplace_back("Authorization", "Basic " + strutil::Base64Encode(basicUser_ + ":" + basicPass_));
  // A blank version adds no header at all rather than an empty one.
  if (std::string v = strutil::Trim(client_.CLIVersion); !v.empty()) request.headers.emplace_back("X-Cli-Version", v);
  request.headers.emplace_back("X-Cli-Source", "sellbox");
  ApplyHeaders(client_.Trace.get(), request.headers);

  std::string execID = ResolveExecID(context, "proxy");
  auto reply = client_.HTTP->Do(context, request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!reply) {
    logging::LogResponse(client_.Logger, kLabel, client_.Endpoint, execID, 0, 0, elapsed, reply.error());
    // A bad header would be built the same way again, and an oversized reply means the gateway has
    // already answered. Neither gets the retryable mark, so a read does not repeat them on the
    // same port.
    const auto* net = errors::As<NetError>(reply.error());
    if (net && net->op == NetOp::kBadHeader) return std::unexpected(errors::Wrapf("build proxy request", reply.error()));
    if (net && net->op == NetOp::kTooLarge) {
      return std::unexpected(errors::Wrapf("read proxy response", reply.error()));
    }
    // Failed connects, time-outs and broken connections end here. The mark permits repeating a
    // read only; without a reply nobody knows whether the tool ran.
    return std::unexpected(MarkRetryable(errors::Wrapf("proxy request", reply.error())));
  }
  logging::LogResponse(client_.Logger, kLabel, client_.Endpoint, execID, reply->status,
                       static_cast<std::int64_t>(reply->body.size()), elapsed, {});
  const int status = reply->status;
  // Must precede the general branch for 400 and above, which would make it an HTTPStatusError that
  // rateLimited does not recognise.
  if (status == 429) {
    // The gateway turned the call away before it ran: the same request may
    // go again after the delay it asks for, on this port, not another.
    return std::unexpected(
        errors::NewRateLimited(reply->body, errors::RateLimitReplyDelayMS(HeaderValue(reply->headers, "Retry-After"), reply->body)));
  }
  if (status >= 400) {
    errors::Error err = NewHTTPStatusError({client_.Endpoint, status, reply->body});
    // A 503 is marked, a 404 is not: the same request would most likely meet the same refusal.
    if (status == 401 || status == 403 || status >= 500) return std::unexpected(MarkRetryable(std::move(err)));
    return std::unexpected(std::move(err));
  }
  return std::move(reply->body);
}

std::expected<std::string, errors::Error> ProxyClient::tryAlternatePort(const ctx::Context& context,
                                                                        const std::string& body) const {
  // Derived from the configured endpoint, so a client set to 4098 tries 4097. An address with
  // neither port fails here without sending anything.
  std::string alt = alternatePortURL(client_.Endpoint);
  if (alt.empty()) {
    warn(context, fmt::format("[proxy] no alt port available from {}\n", client_.Endpoint));
    return std::unexpected(errors::New("no alternate port available"));
  }
  warn(context, fmt::format("[proxy] trying {}\n", alt));
  return doProxyRequest(context, alt, body);
}

std::expected<std::string, errors::Error> ProxyClient::CallToolProxy(const ctx::Context& context,
                                                                     std::string_view name,
                                                                     const nlohmann::ordered_json& params) const {
  // Built once, so every attempt on either port sends the same bytes.
  auto body = buildProxyBody(name, params);
  if (!body) return std::unexpected(body.error());
  std::string execID = ResolveExecID(context, "proxy");
  logging::LogRequest(client_.Logger, kLabel, client_.Endpoint, execID, static_cast<std::int64_t>(body->size()));

  // When the other port fails as well, its error is only noted through warn; the caller gets the
  // failure of the configured endpoint.
  auto altAfter = [&](const errors::Error& failure) -> std::expected<std::string, errors::Error> {
    auto alt = tryAlternatePort(context, *body);
    if (alt) {
      warn(context, "[proxy] alt port ok\n");
      return alt;
    }
    warn(context, fmt::format("[proxy] alt port failed: {}\n", alt.error().Text()));
    return std::unexpected(failure);
  };

  auto delay = kFirstDelay;
  errors::Error last;
  for (int attempt = 0; attempt <= kLastAttempt; ++attempt) {
    if (attempt > 0) {
      logging::LogRetryAttempt(client_.Logger, kLabel, execID, attempt, kLastAttempt, transport_internal::StatusOf(last), delay, last);
      // A wait that is cut short ends the call with its own error, and the other port is not
      // tried.
      if (auto ok = transport_internal::SleepFor(context, delay); !ok) return std::unexpected(ok.error());
      // Doubled after the wait, so the log entry above names the delay really used: 10 ms before
      // the second attempt, 20 ms before the third.
      delay = std::min(delay * 2, kMaxDelay);
    }
    auto reply = doProxyRequest(context, client_.Endpoint, *body);
    if (reply) return reply;
    last = reply.error();
    // Leaves the loop at once despite the retryable mark, as a repeat here would only present the
    // same credentials again.
    if (authStatus(last)) {
      warn(context, fmt::format("[proxy] auth err on {}, trying alt port\n", client_.Endpoint));
      return altAfter(last);
    }
    // Must stay ahead of the next check, which would send a rate-limited call to the other port.
    // The caller gets the error with the delay to wait.
    if (rateLimited(last)) return std::unexpected(last);
    // A 404, for example, is not repeated here but still gets one try on the other port.
    if (!IsRetryable(last)) {
      auto alt = tryAlternatePort(context, *body);
      if (alt) return alt;
      return std::unexpected(last);
    }
  }
  warn(context, fmt::format("[proxy] retries exhausted on {}, trying alt port\n", client_.Endpoint));
  return altAfter(last);
}

std::expected<std::string, errors::Error> ProxyClient::CallToolProxyOnce(
    const ctx::Context& context, const writeclaim::SentUnderClaim& ticket) const {
  // A spent ticket shows as a blank tool or empty arguments. It is refused before anything is
  // logged or the write window is opened.
  if (strutil::TrimView(ticket.Tool()).empty() || ticket.Arguments().empty()) {
    return std::unexpected(errors::NewInternal("a write was about to be sent with a spent claim; nothing was sent"));
  }
  // The claimed bytes themselves, in the body's own member order.
  std::string request = "{\"name\":" + jsonstrict::Encode(nlohmann::ordered_json(ticket.Tool())) +
                        ",\"arguments\":" + ticket.Arguments();
  // The arguments are pasted in unparsed because encoding them again could change their bytes.
  // Tool "t" with {"a":1} gives {"name":"t","arguments":{"a":1}}, and a trace comes last, as in
  // buildProxyBody.
  if (callTrace_) request += ",\"trace\":" + jsonstrict::Encode(*callTrace_);
  request += "}";
  const std::string* const body = &request;
  // Open until the answer is in: a first interrupt lets it arrive, and once
  // an interrupt came no write is sent.
  const std::optional<ctx::OpenWrite> window = ctx::BeginWrite();
  // No window means an interrupt came first, and nothing has been sent. Once obtained, it stays
  // open until this function returns and so covers the try on the other port too.
  if (!window) return std::unexpected(NewWriteNotSentError());
  std::string execID = ResolveExecID(context, "proxy");
  logging::LogRequest(client_.Logger, kLabel, client_.Endpoint, execID, static_cast<std::int64_t>(body->size()));
  auto reply = doProxyRequest(context, client_.Endpoint, *body);
  if (reply) return reply;
  const errors::Error& failure = reply.error();
  // Only a refused login or a failed connect permits a second send. After a time-out or a 500 the
  // write may already have been carried out, and sending it again could do it twice.
  if (authStatus(failure) || dialFailure(failure)) {
    warn(context, fmt::format("[proxy] {} on {} (write op, request not executed), trying alt port\n", failure.Text(),
                     client_.Endpoint));
    auto alt = tryAlternatePort(context, *body);
    if (alt) return alt;
  }
  // Also reached when the other port failed: its error is dropped in favour of the first one.
  return std::unexpected(failure);
}

}  // namespace sellbox::transport
