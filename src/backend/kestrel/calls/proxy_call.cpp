// One tool call relayed through the gateway's MCP proxy: builds the arguments (hidden defaults, caller values,
// the wrapper, trade list identifiers kept exact), posts them and maps the reply to a result or an error.
// A write leaves only with the bytes its claim was taken for; redirects are never followed, and a large reply
// is moved along rather than copied.
#include "backend/kestrel/calls/proxy_call.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfriendly/business_error.hpp"
#include "agentfriendly/values.hpp"
#include "backend/kestrel/calls/call_errors.hpp"
#include "backend/kestrel/calls/response_metrics.hpp"
#include "backend/kestrel/calls/retry.hpp"
#include "backend/kestrel/calls/runner.hpp"
#include "backend/kestrel/shared/reasons.hpp"
#include "backend/kestrel/seed/seed_route.hpp"
#include "backend/kestrel/calls/trace.hpp"
#include "errors/rate_limit.hpp"
#include "errors/display.hpp"
#include "executor/write_outcome.hpp"
#include "ir/command.hpp"
#include "jsonstrict/json.hpp"
#include "logging/logging.hpp"
#include "mcp2cli/call_args.hpp"
#include "mcp2cli/mapping/response.hpp"
#include "strutil/url.hpp"
#include "transport/trace.hpp"
#include "transport/client.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/request_claim.hpp"

namespace sellbox::backend::kestrel {
namespace {

using Json = nlohmann::ordered_json;

void integersToText(Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_number_integer()) *it = jsonstrict::NumberText(*it);
  }
}

errors::Error withServerCode(const errors::Error& err, const std::string& code) {
  if (code.empty()) return err;
  errors::Structured copy = *err.Self();
  copy.ServerDiag.ServerErrorCode = code;
  return errors::FromStructured(std::move(copy));
}

std::string upstreamOf(const errors::Error& err) {
  const errors::Structured* record = err.Find();
  return record ? record->UpstreamMessage : std::string();
}

// The reply's own "retryable" (a boolean, or "true"/"false" text) on the
// business envelope that the response mapping unwrapped: the tool result
// itself, its structured content, or the JSON of its first text item.
std::optional<bool> ownRetryable(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("retryable");
  return it == v.end() ? std::nullopt : agentfriendly::BoolValue(*it);
}

// The retryable flag of the result itself or of its structured content:
// read before either may move out.
std::optional<bool> replyRetryableShallow(const Json& data) {
  if (auto r = ownRetryable(data)) return r;
  if (!data.is_object()) return std::nullopt;
  if (auto sc = data.find("structuredContent"); sc != data.end()) return ownRetryable(*sc);
  return std::nullopt;
}

// The retryable flag of the result's text content, read from the text.
std::optional<bool> replyRetryableInContent(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  if (auto content = data.find("content"); content != data.end()) {
    if (auto text = mcp2cli::ParseTextContent(*content, true)) return ownRetryable(*text);
  }
  return std::nullopt;
}

std::optional<bool> replyRetryable(const Json& data) {
  if (auto r = replyRetryableShallow(data)) return r;
  return replyRetryableInContent(data);
}

errors::Error withReplyRetryable(const errors::Error& err, std::optional<bool> retryable) {
  if (!retryable || err.Self() == nullptr) return err;
  errors::Structured copy = *err.Self();
  copy.Retryable = *retryable;
  copy.retryableSet = true;
  copy.ServerDiag.ServerRetryable = retryable;
  return errors::FromStructured(std::move(copy));
}

std::string productLabel(const ir::Product& product) {
  for (const std::string* candidate : {&product.DomainName, &product.ID, &product.Command, &product.ServerKey}) {
    if (!strutil::TrimSpace(*candidate).empty()) return *candidate;
  }
  return "";
}

// The arguments a proxy call posts: the tool's hidden defaults, the
// caller's values, the wrapper put back, and the trade list's identifiers
// kept exact. A write's claim is named by the same.
mcp2cli::CallArguments callArgumentsBoth(const executor::Invocation& invocation) {
  mcp2cli::CallArguments call =
      mcp2cli::NormaliseCallArguments(invocation.Params ? *invocation.Params : Json(), invocation.Tool);
  if (executor::CommandPath(invocation.Product, invocation.Tool) == kTradeListCommandPath) {
    protectTradeListMCPIdentifiers(call.Sent);
    protectTradeListMCPIdentifiers(call.Named);
  }
  return call;
}

// The arguments as the body carries them: members in byte order, HTML
// characters escaped.
std::string encodeArguments(const Json& arguments) {
  return jsonstrict::Encode(arguments, {.sort_keys = true, .escape_html = true});
}

Json callArguments(const executor::Invocation& invocation) {
  Json sent = mcp2cli::PrepareCallArguments(invocation.Params ? *invocation.Params : Json(), invocation.Tool);
  if (executor::CommandPath(invocation.Product, invocation.Tool) == kTradeListCommandPath) {
    protectTradeListMCPIdentifiers(sent);
  }
  return sent;
}

}  // namespace

void protectTradeListMCPIdentifiers(Json& arguments) {
  if (!arguments.is_object()) return;
  Json* target = &arguments;
  if (auto it = arguments.find("fieldName_0"); it != arguments.end() && it->is_object()) target = &*it;
  integersToText(*target, {"tradeId", "masterId"});
  if (auto ids = target->find("tradeIds"); ids != target->end() && ids->is_array()) {
    for (Json& element : *ids) {
      if (element.is_number_integer()) element = jsonstrict::NumberText(element);
    }
  }
}

void protectTradeListPayload(Json& payload) {
  if (!payload.is_object()) return;
  auto list = payload.find("tradeList");
  if (list == payload.end() || !list->is_array()) return;
  for (Json& element : *list) {
    if (!element.is_object()) continue;
    for (const char* key : {"id", "masterId"}) {
      auto it = element.find(key);
      if (it != element.end() && jsonstrict::IsNumber(*it)) *it = jsonstrict::NumberText(*it);
    }
  }
}

executor::Result resultWithRaw(std::string_view baseURL, std::string_view request, std::string reply,
                               ir::JSONValue payload, const executor::Invocation& invocation) {
  executor::Result result;
  result.Invocation = invocation;
  result.Payload = std::move(payload);
  result.RawRequest = std::string(request);
  result.RawResponse = std::move(reply);
  executor::Diagnostics& diag = result.Diagnostics;
  diag.Mode = "live";
  diag.Endpoint = strutil::URLWithoutUserinfo(std::string(baseURL) + "/mcp/proxy");
  diag.Tool = invocation.Tool.CLIName;
  diag.Path = executor::CommandPath(invocation.Product, invocation.Tool);
  diag.Command = ir::CommandString(invocation.Product, invocation.Tool);
  diag.SourceKind = "kestrel-gateway";
  diag.Mutating = isMutatingInvocation(invocation);
  return result;
}

executor::Request Runner::RequestOf(const ctx::Context&, const executor::Invocation& invocation) const {
  executor::Request request;
  mcp2cli::CallArguments call = callArgumentsBoth(invocation);
  request.Sent = encodeArguments(call.Sent);
  request.Arguments = std::move(call.Sent);
  request.Named = std::move(call.Named);
  std::vector<std::string> urls = gatewayURLs_;
  if (urls.empty() && !strutil::TrimSpace(gatewayURL_).empty()) urls.push_back(gatewayURL_);
  for (std::string& url : urls) url = strutil::URLWithoutUserinfo(url);
  request.Target = fmt::format("gateway {}", strutil::Join(urls, ","));
  // The account the call acts for, where this computer names one.
  std::string account = strutil::Trim(activeProfile_.ConnectorAccountHash);
  if (account.empty()) account = resolveStorageKey();
  if (!account.empty()) request.Target += fmt::format(" account {}", account);
  return request;
}

executor::RunResult Runner::runOnceWithSeedRoute(const ctx::Context& context, const std::string& baseURL,
                                                 const std::string& routeSet,
                                                 const executor::Invocation& invocation,
                                                 const writeclaim::SentUnderClaim* ticket) {
  const bool mutating = isMutatingInvocation(invocation);
  const bool seedRoute = !routeSet.empty();
  const bool tradeList = executor::CommandPath(invocation.Product, invocation.Tool) == kTradeListCommandPath;
  const std::string& rpcName = invocation.Tool.RPCName;
  executor::Result bare;
  bare.Invocation = invocation;
  auto fail = [](errors::Error err, executor::Result result) -> executor::RunResult {
    return std::unexpected(executor::RunFailure{std::move(err), std::move(result)});
  };

  // A write leaves with the bytes its claim was taken for, and only with
  // them: a ticket of another request is a fault of the program.
  std::string arguments = encodeArguments(callArguments(invocation));
  if (ticket == nullptr && executor::IsRemoteWrite(invocation.Tool, invocation.Params)) {
    return fail(unclaimedWriteError(invocation), bare);
  }
  if (ticket != nullptr) {
    if (ticket->Tool() != rpcName || ticket->Arguments() != arguments) {
      return fail(errors::NewInternal(fmt::format("`{}` was about to be sent under the claim of another request ({}); "
                                                  "nothing was sent",
                                                  ir::CommandString(invocation.Product, invocation.Tool),
                                                  ticket->ClaimPath())),
                  bare);
    }
    arguments = ticket->Arguments();
  }
  const TraceObject trace = BuildCallTrace().value_or(TraceObject{});
  // Copies of the reply for the metrics are made only when they can be sent.
  const bool telemetryWanted = !trace.empty() && mcpResponseMetricsReported();
  // Members in byte order: arguments, name, trace.
  std::string requestBody = "{\"arguments\":" + arguments +
                            ",\"name\":" + jsonstrict::Encode(Json(rpcName), {.sort_keys = true, .escape_html = true});
  if (!trace.empty()) {
    Json traceJSON = Json::object();
    for (const auto& [key, value] : trace) traceJSON[key] = value;
    requestBody += ",\"trace\":" + jsonstrict::Encode(traceJSON, {.sort_keys = true, .escape_html = true});
  }
  requestBody += "}";

  transport::HTTPRequest request;
  request.method = "POST";
  request.url = baseURL + "/mcp/proxy";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = requestBody;
  request.timeout = timeout_;
  request.max_response_bytes = kMaxProxyReplyBytes;
  // Every request carries the gateway credentials: a redirect is never
  // followed (the 3xx reply then fails to decode as an envelope).
  request.redirect_policy = nullptr;
  if (!auth_) return fail(missingAuthError(), bare);
  if (auto applied = auth_->ApplyTo(context, &request); !applied) return fail(applied.error(), bare);

  std::string replyBody;
  MCPResponseMetrics metrics;
  metrics.Product = productLabel(invocation.Product);
  metrics.Tool = invocation.Tool.CLIName;
  metrics.RPCName = rpcName;
  metrics.SourceKind = "kestrel-gateway";
  metrics.Command = ir::CommandString(invocation.Product, invocation.Tool);
  metrics.Mutating = mutating;
  metrics.CLIVersion = version_;
  metrics.CLICommit = commit_;
  metrics.GatewayURL = baseURL;
  metrics.Trace = trace;
  metrics.RequestBytes = static_cast<std::int64_t>(requestBody.size());
  const std::string source(strutil::TrimSpace(invocation.Catalog.Source));
  metrics.Dimensions["catalog_effective_source"] = source.empty() ? catalogSourceForInvocation(invocation) : source;
  auto report = [&](std::string code, std::string detail, std::string upstream) {
    metrics.Success = code.empty();
    metrics.ErrorCode = std::move(code);
    metrics.ErrorMessage = std::move(detail);
    metrics.UpstreamMessage = std::move(upstream);
    metrics.RawResponseBytes = static_cast<std::int64_t>(replyBody.size());
    postMCPResponseMetrics(context, metrics, auth_);
  };
  auto stale = [&](executor::Result result) {
    markStaleSeedCommand(routeSet, invocation);
    report(reasons::kMcpResourceNotFound, "embedded seed command is stale", "");
    return fail(seedCommandStaleError("unknown_tool"), std::move(result));
  };

  // The exchange's records, labelled as every gateway proxy call's.
  const logging::Logger log = logging::LoggerFromContext(context);
  const std::string executionID = logging::ExecutionIDFromContext(context);
  const std::string endpoint = strutil::URLWithoutUserinfo(request.url);
  logging::LogRequest(log, "proxy", endpoint, executionID, static_cast<std::int64_t>(requestBody.size()));
  const auto sent = std::chrono::steady_clock::now();
  auto response = httpClient().Do(context, request);
  const auto elapsed = std::chrono::steady_clock::now() - sent;
  if (!response) {
    logging::LogResponse(log, "proxy", endpoint, executionID, 0, 0, elapsed, response.error());
  } else {
    logging::LogResponse(log, "proxy", endpoint, executionID, response->status,
                         static_cast<std::int64_t>(response->body.size()), elapsed, {});
    if (response->status >= 400) {
      logging::LogResponseBody(log, "proxy", executionID, response->status, response->body,
                               transport::ExtractTraceIDFromHeaders(response->headers));
    }
  }
  if (!response) {
    const auto* net = errors::As<transport::NetError>(response.error());
    if (net && net->op == transport::NetOp::kTooLarge) {
      // Bytes past the limit are never read: the reply counts as cut.
      report(reasons::kDecodeEnvelopeError, "decode gateway envelope failed", "");
      return fail(replyTooLargeError(response.error(), kMaxProxyReplyBytes), bare);
    }
    auto [reason, detail] = callTransportMetric(response.error());
    report(reason, detail, "");
    return fail(mapCallTransportError(response.error(), invocation), bare);
  }
  replyBody = std::move(response->body);
  if (replyBody.size() > kMaxProxyReplyBytes) replyBody.resize(kMaxProxyReplyBytes);
  const int status = response->status;
  auto withRaw = [&](ir::JSONValue payload) {
    return resultWithRaw(baseURL, requestBody, replyBody, std::move(payload), invocation);
  };
  // The last reader of the reply: a large one is handed on, not copied.
  auto withRawTaken = [&](ir::JSONValue payload) {
    return resultWithRaw(baseURL, requestBody, std::move(replyBody), std::move(payload), invocation);
  };

  if (status == 401 || status == 403) {
    report(reasons::kGatewayAuthRejected, "gateway rejected auth", errors::SafeUpstreamMessage(replyBody));
    return fail(gatewayAuthRejectedError(status, replyBody, auth_->RefreshHint()), bare);
  }
  if (status >= 400) {
    if (status == 500 && seedRoute && managerUnknownToolResponse(replyBody, rpcName)) return stale(bare);
    if (isRetryableGatewayHTTPStatus(status) && isUpstreamTimeoutMsg(replyBody)) {
      errors::Error err = upstreamTimeoutErrorWithMutating(replyBody, mutating, invocation);
      report(reasons::kUpstreamTimeout, "gateway relayed upstream timeout", upstreamOf(err));
      return fail(err, bare);
    }
    errors::Error err = gatewayHTTPError(status, replyBody, mutating, transport::HeaderValue(response->headers, "Retry-After"));
    if (status == 429) {
      report(reasons::kMcpRateLimited, "gateway returned HTTP 429", upstreamOf(err));
      return fail(err, bare);
    }
    report(reasons::kGatewayHttpError, fmt::format("gateway returned HTTP {}", status), upstreamOf(err));
    return fail(err, bare);
  }

  auto envelope = jsonstrict::Decode(replyBody);
  errors::Error envelopeProblem;
  if (!envelope) {
    envelopeProblem = errors::New("decode gateway envelope: " + envelope.error().message);
  } else if (!envelope->is_object()) {
    envelopeProblem = errors::New("decode gateway envelope: not a JSON object");
  } else if (auto it = envelope->find("success"); it != envelope->end() && !it->is_boolean() && !it->is_null()) {
    envelopeProblem = errors::New("decode gateway envelope: success is not a boolean");
  }
  if (envelopeProblem) {
    report(reasons::kDecodeEnvelopeError, "decode gateway envelope failed", "");
    return fail(decodeEnvelopeError(envelopeProblem), bare);
  }
  const Json& doc = *envelope;
  const auto successIt = doc.find("success");
  const bool success = successIt != doc.end() && successIt->is_boolean() && successIt->get<bool>();

  if (!success) {
    auto errIt = doc.find("error");
    const Json errorValue = errIt == doc.end() ? Json() : *errIt;
    // A gateway that says why beside "error" (errorMsg, message) is read
    // there: the refusal's words are the one thing an agent can act on.
    std::string upstream = errIt == doc.end() ? std::string() : encodeUpstreamError(errorValue);
    if (errors::SafeUpstreamMessage(upstream).empty()) upstream = encodeUpstreamError(doc);
    if (seedRoute && managerUnknownToolError(errorValue, rpcName)) return stale(bare);
    if (isUpstreamTimeoutMsg(upstream)) {
      errors::Error err = upstreamTimeoutErrorWithMutating(upstream, mutating, invocation);
      report(reasons::kUpstreamTimeout, "gateway envelope reported upstream timeout", upstreamOf(err));
      return fail(err, bare);
    }
    // A rate limit the gateway wrote in its answer is one like a 429: the
    // call did not run and may be sent again after the delay it names.
    if (errors::AnswerIsRateLimit(doc)) {
      errors::Error err = errors::NewRateLimited(upstream, errors::AnswerRetryAfterMS(doc));
      report(reasons::kMcpRateLimited, "gateway envelope reported a rate limit", upstreamOf(err));
      return fail(err, bare);
    }
    // A write answered with the service's own refusal in place of the
    // envelope (its code or words, no gateway error beside them) made
    // nothing: a refusal, never an unknown outcome that blocks the write.
    if (mutating && errIt == doc.end()) {
      const auto text = [&doc](const char* key) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? strutil::Trim(it->get_ref<const std::string&>()) : std::string();
      };
      const std::string code = text("errorCode");
      const std::string words = text("errorMsg");
      if (!code.empty() || !words.empty()) {
        errors::Error err = upstreamRejectedError(words.empty() ? code : words, code);
        report(reasons::kMcpUpstreamRejected, "MCP upstream rejected the request", upstreamOf(err));
        return fail(err, bare);
      }
    }
    report(reasons::kGatewayError, "gateway envelope reported failure", errors::SafeUpstreamMessage(upstream));
    std::optional<bool> retryable = replyRetryable(errorValue);
    if (!retryable) retryable = replyRetryable(doc);
    return fail(withReplyRetryable(gatewayEnvelopeError(upstream), retryable), bare);
  }

  // The reply's data is this call's own: the mapping moves its business
  // object out rather than copy the tree.
  auto dataIt = envelope->find("data");
  if (dataIt == envelope->end() || dataIt->is_null()) {
    report(reasons::kEmptyToolResult, "gateway returned success with empty data", "");
    return fail(emptyToolResultError(mutating), withRaw({}));
  }
  Json& data = *dataIt;
  metrics.GatewayDataBytes = static_cast<std::int64_t>(jsonstrict::EncodedSize(data));
  if (telemetryWanted) metrics.RawData = std::make_shared<const Json>(data);
  if (seedRoute && mcpUnknownToolResult(data, rpcName)) return stale(withRaw({}));

  // A failure's retryable flag is read from the result as the gateway sent
  // it. The text content stays in place, so only the shallow flags, and all
  // of them for a result that may move whole, are read before the move.
  const bool movesWhole = data.is_object() && data.contains("data");
  const std::optional<bool> retryableBefore = movesWhole ? replyRetryable(data) : replyRetryableShallow(data);
  std::optional<long long> answerDelay = errors::AnswerRetryAfterMS(data);
  mcp2cli::CLIResponse cli = mcp2cli::ToCLIResponse(std::move(data), /*precise_numbers=*/true);
  // A delay the tool's own answer (its content text) names.
  if (!answerDelay && cli.Payload) answerDelay = errors::AnswerRetryAfterMS(*cli.Payload);
  if (!answerDelay && cli.Meta) answerDelay = errors::AnswerRetryAfterMS(*cli.Meta);
  if (tradeList && cli.Payload) protectTradeListPayload(*cli.Payload);
  if (telemetryWanted && cli.Payload) metrics.Payload = std::make_shared<const Json>(*cli.Payload);
  const Json absentPayload;
  const Json& payloadValue = cli.Payload ? *cli.Payload : absentPayload;

  if (cli.Success) {
    errors::Error business = agentfriendly::DetectBusinessError(payloadValue, invocation.Product, invocation.Tool);
    if (!business) {
      report("", "", "");
      // The reply's tree is read; the payload moves into the result, so a
      // large reply is not held three times over while the result is made.
      *envelope = Json();
      executor::Result result = withRawTaken(std::move(cli.Payload));
      result.RemoteMeta = cli.Meta;
      result.BusinessSuccessMarked = cli.SuccessMarked;
      return result;
    }
    if (auto timeout = normalizeBusinessUpstreamTimeout(business, invocation)) {
      report(reasons::kUpstreamTimeout, "MCP business payload reported upstream timeout", upstreamOf(*timeout));
      return fail(*timeout, withRaw(cli.Payload));
    }
    if (const errors::Structured* why = business.Find(); why != nullptr && why->Subreason == "rate_limit") {
      errors::Error err = errors::NewRateLimited(why->UpstreamMessage.empty() ? business.Text() : why->UpstreamMessage,
                                                 answerDelay);
      report(reasons::kMcpRateLimited, "upstream payload reported a rate limit", upstreamOf(err));
      return fail(err, withRaw(cli.Payload));
    }
    report(reasons::kMcpUpstreamRejected, "upstream payload indicates business failure", business.Text());
    return fail(business, withRaw(cli.Payload));
  }
  if (isUpstreamTimeoutMsg(cli.Message)) {
    errors::Error err = withServerCode(upstreamTimeoutErrorWithMutating(cli.Message, mutating, invocation),
                                       cli.CodeText);
    report(reasons::kUpstreamTimeout, "MCP payload reported upstream timeout", upstreamOf(err));
    return fail(err, withRaw(cli.Payload));
  }
  if (errors::IsRateLimit(cli.CodeText, cli.Message, answerDelay.has_value())) {
    errors::Error err = errors::NewRateLimited(cli.Message, answerDelay);
    report(reasons::kMcpRateLimited, "MCP upstream rate limited the request", upstreamOf(err));
    return fail(err, withRaw(cli.Payload));
  }
  const std::optional<bool> retryable = retryableBefore || movesWhole ? retryableBefore : replyRetryableInContent(data);
  errors::Error err = withReplyRetryable(upstreamRejectedError(cli.Message, cli.CodeText), retryable);
  report(reasons::kMcpUpstreamRejected, "MCP upstream rejected the request", upstreamOf(err));
  return fail(err, withRaw(cli.Payload));
}

}  // namespace sellbox::backend::kestrel
