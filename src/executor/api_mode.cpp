/*
 * Runs one tool invocation through the transport client, either as an API call or as an MCP call,
 * and turns the reply into a result or a failure. Both paths wrap transport errors first, then
 * look for failures reported inside a reply that arrived, and only then fill in the payload or
 * response. The API path may also repeat the call under a second tool name when the reply says the
 * first is unknown. A failure carries a partial result next to its error.
 */
#include "executor/api_mode.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "agentfriendly/business_error.hpp"
#include "errors/registry.hpp"
#include "executor/exec_errors.hpp"
#include "executor/reasons.hpp"
#include "executor/result.hpp"
#include "ir/command.hpp"
#include "strutil/strutil.hpp"
#include "transport/client.hpp"
#include "transport/trace.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::executor {

namespace {

using Json = nlohmann::ordered_json;

// The order matters when an error text is chosen, because the first key with non-blank text wins.
constexpr const char* kMessageKeys[] = {"data", "message", "msg", "error", "errorMsg"};
constexpr std::string_view kRejected = "MCP upstream rejected the request";

bool unknownToolString(const Json* v) {
  return v != nullptr && v->is_string() && IsUnknownToolMessage(v->get_ref<const std::string&>());
}

RunFailure failure(errors::Error err, Result partial) { return RunFailure{std::move(err), std::move(partial)}; }

// Keeps the raw request and body with the result, so a refusal found inside a reply still shows
// what was exchanged.
Result withRaw(const Invocation& inv, const transport::APIToolCallResult& reply) {
  Result r = ResultFor(inv);
  r.RawRequest = reply.RawRequest;
  r.RawResponse = reply.RawBody;
  return r;
}

const Json* dataOf(const transport::APIToolCallResult& reply) { return reply.Data.get(); }

}  // namespace

// Takes the request id from the parameter that the tool names as its idempotency key. An unnamed
// key, a missing parameter or a value that is not text gives an empty id; the number 42, for
// instance, is not turned into "42".
std::string APIRequestID(const Json* params, const ir::Tool& tool) {
  std::string key = strutil::Trim(tool.IdempotencyKeyParam);
  if (key.empty() || params == nullptr) return "";
  const Json* v = jsonstrict::Member(*params, key);
  if (v == nullptr || !v->is_string()) return "";
  return strutil::Trim(v->get_ref<const std::string&>());
}

std::string APIToolCallName(const ir::Tool& tool) {
  std::string name = strutil::Trim(tool.RPCName);
  return name.empty() ? strutil::Trim(tool.CLIName) : name;
}

// Gives the second name to try after an unknown-tool reply. With RPCName "get_item" and CLIName
// "item" it is "item"; it is empty when CLIName is blank or equals RPCName after trimming.
std::string APIFallbackToolName(const ir::Tool& tool) {
  std::string cli = strutil::Trim(tool.CLIName);
  if (cli.empty() || cli == strutil::Trim(tool.RPCName)) return "";
  return cli;
}

// Matches only at the start, ignoring case and outer blanks: " Unknown Tool: x" matches, "error:
// unknown tool" does not. This keeps longer messages that merely mention the phrase from
// triggering a second call.
bool IsUnknownToolMessage(std::string_view text) {
  return strutil::StartsWith(strutil::Lower(strutil::TrimView(text)), "unknown tool");
}

// Looks at a bare text, at the direct message keys of an object, and at the text of its content
// items. Deeper nesting is not searched.
bool APIUnknownToolPayload(const Json* data) {
  if (data == nullptr) return false;
  if (data->is_string()) return IsUnknownToolMessage(data->get_ref<const std::string&>());
  if (!data->is_object()) return false;
  for (const char* key : kMessageKeys)
    if (unknownToolString(jsonstrict::Member(*data, key))) return true;
  if (const Json* content = jsonstrict::Member(*data, "content"); content != nullptr && content->is_array()) {
    for (const Json& item : *content)
      if (unknownToolString(jsonstrict::Member(item, "text"))) return true;
  }
  return false;
}

errors::Error APIUnknownToolError(const Json* data, const Invocation& inv) {
  std::string message;
  if (data != nullptr && data->is_object()) {
    for (const char* key : kMessageKeys) {
      const Json* v = jsonstrict::Member(*data, key);
      // Blank texts are passed over: {"data":" ","message":" unknown tool x "} gives "unknown tool
      // x".
      if (v != nullptr && v->is_string() && !strutil::TrimView(v->get_ref<const std::string&>()).empty()) {
        message = strutil::Trim(v->get_ref<const std::string&>());
        break;
      }
    }
  } else if (data != nullptr && data->is_string()) {
    message = strutil::Trim(data->get_ref<const std::string&>());
  }
  // Reached for null data, and for an object whose notice sits only in its content items, as those
  // are not read here.
  if (message.empty()) message = "unknown tool";
  return errors::NewAPI(
      message, {errors::WithOperation("tools/call"), errors::WithServerKey(inv.Product.ID),
                errors::WithReason(reasons::kMcpResourceNotFound), errors::WithSubreason("unknown_tool"),
                errors::WithHint("Refresh sellbox schema or verify the command name with `sellbox schema --format json`.")});
}

errors::Error APIBusinessError(const transport::APIToolCallResult* reply, const Invocation& inv) {
  if (reply == nullptr) {
    return errors::NewAPI(std::string(kRejected), {errors::WithOperation("tools/call"),
                                                    errors::WithServerKey(inv.Product.ID),
                                                    errors::WithReason(reasons::kMcpUpstreamRejected)});
  }
  errors::ServerDiagnostics diag;
  diag.TraceID = strutil::Trim(reply->TraceID);
  // Zero stands for no code, so it is left out of the diagnostics and not reported as "0".
  if (reply->Code != 0) diag.ServerErrorCode = std::to_string(reply->Code);
  diag.TechnicalDetail = strutil::Trim(reply->Category);
  diag.ServerRetryable = reply->Retryable;
  errors::Options options = {errors::WithOperation("tools/call"), errors::WithServerKey(inv.Product.ID),
                             errors::WithReason(errors::MCPReasonForSubreason(reply->Category)),
                             errors::WithServerDiag(diag)};
  // The diagnostics keep all three states of the flag: absent, false and true. The error itself is
  // marked retryable only on an explicit true.
  if (reply->Retryable.value_or(false)) options.push_back(errors::WithRetryable(true));
  const std::string message = reply->EffectiveMessage();
  if (!message.empty()) options.push_back(errors::WithUpstreamMessage(message));
  return errors::NewAPI(message.empty() ? std::string(kRejected) : message, options);
}

// Finds a failure inside an MCP reply that arrived normally. An empty error means none was found,
// which callers test as a condition. A reply flagged as an error is reported from its joined text
// blocks; otherwise the text blocks are examined in order and the first failure wins.
errors::Error DetectMCPBusinessError(const transport::ToolCallResult* result, const Invocation& inv) {
  if (result == nullptr) return {};
  if (result->IsError) {
    std::vector<std::string> texts;
    for (const transport::ContentBlock& block : result->Content)
      if (block.Type == "text" && !block.Text.empty()) texts.push_back(block.Text);
    return agentfriendly::ToolResultError(strutil::Join(texts, "\n"), inv.Product, inv.Tool);
  }
  for (const transport::ContentBlock& block : result->Content) {
    if (block.Type != "text" || block.Text.empty()) continue;
    // The shared detector goes first; the check for a success member below only sees texts it did
    // not recognise.
    if (errors::Error found = agentfriendly::DetectBusinessErrorText(block.Text, inv.Product, inv.Tool)) return found;
    auto decoded = DecodeJSONUseNumber(block.Text);
    if (!decoded || !decoded->is_object()) continue;
    const Json* success = jsonstrict::Member(*decoded, "success");
    // Only a literal false counts as failure. A missing member, or one of another type such as the
    // text "false", moves on to the next block.
    if (success == nullptr || !success->is_boolean() || success->get<bool>()) continue;
    errors::ServerDiagnostics diag = transport::ExtractServerDiagnosticsFromMap(*decoded);
    errors::Options options = {errors::WithOperation("tools/call"), errors::WithServerKey(inv.Product.ID),
                               errors::WithReason(reasons::kMcpUpstreamRejected)};
    const Json* errorMsg = jsonstrict::Member(*decoded, "errorMsg");
    const Json* errorCode = jsonstrict::Member(*decoded, "errorCode");
    if (errorMsg != nullptr && errorMsg->is_string() && !errorMsg->get_ref<const std::string&>().empty()) {
      const std::string& msg = errorMsg->get_ref<const std::string&>();
      options.push_back(errors::WithUpstreamMessage(msg));
      options.push_back(errors::WithServerDiag(diag));
      return errors::NewAPI(msg, options);
    }
    options.push_back(errors::WithServerDiag(diag));
    if (errorCode != nullptr && errorCode->is_string() && !errorCode->get_ref<const std::string&>().empty()) {
      // Without an errorMsg the code is added to the fixed text:
      // {"success":false,"errorCode":"E1"} gives "MCP upstream rejected the request: E1".
      return errors::NewAPI(fmt::format("{}: {}", kRejected, errorCode->get_ref<const std::string&>()), options);
    }
    return errors::NewAPI(std::string(kRejected), options);
  }
  return {};
}

transport::CallOptions CallOptionsFor(const Invocation& inv) {
  transport::CallOptions options;
  // Whether the call changes data is judged from the parameters as well as the tool, so these
  // options must be built from the final parameters.
  options.mutating = ir::IsMutatingCall(inv.Tool, inv.Params);
  options.idempotency_key = APIRequestID(inv.Params.get(), inv.Tool);
  return options;
}

// Performs at most two requests. The reply kept at the end decides the outcome: first its success
// flag, then an unknown-tool notice, then a business error inside its data.
RunResult ExecuteAPICall(const ctx::Context& context, const transport::Client& client, const Invocation& inv,
                         const overlay::ResolvedCommandMetadata& metadata) {
  // Gives the reference below something to bind to when the invocation has no parameters; the call
  // then sends an empty object.
  const Json empty = Json::object();
  const Json& params = inv.Params.has_value() ? *inv.Params : empty;
  const std::string requestID = APIRequestID(inv.Params.get(), inv.Tool);
  std::string domain = strutil::Trim(inv.Product.DomainName);
  if (domain.empty()) domain = strutil::Trim(inv.Product.ID);
  const transport::CallOptions options = CallOptionsFor(inv);

  auto reply = client.CallToolAPI(context, domain, APIToolCallName(inv.Tool), params, requestID, options);
  if (!reply) return std::unexpected(failure(WrapExecutionError(context, reply.error(), inv), ResultFor(inv)));
  // Tested before the success flag, so a reply that reports failure with an unknown-tool notice
  // still gets its second try.
  if (APIUnknownToolPayload(dataOf(*reply))) {
    if (std::string fallback = APIFallbackToolName(inv.Tool); !fallback.empty()) {
      // Uses the same request id and options as the first call, so both attempts count as one
      // request.
      auto second = client.CallToolAPI(context, domain, fallback, params, requestID, options);
      if (!second) return std::unexpected(failure(WrapExecutionError(context, second.error(), inv), ResultFor(inv)));
      // The first reply is dropped here, so raw data, trace and errors below all come from the
      // second.
      reply = std::move(second);
    }
  }
  // Precedes the unknown-tool check, so an unsuccessful reply is reported through its code and
  // message even if its data also names an unknown tool.
  if (!reply->Success) return std::unexpected(failure(APIBusinessError(&*reply, inv), withRaw(inv, *reply)));
  if (APIUnknownToolPayload(dataOf(*reply)))
    return std::unexpected(failure(APIUnknownToolError(dataOf(*reply), inv), withRaw(inv, *reply)));
  if (reply->Data) {
    if (errors::Error found = agentfriendly::DetectBusinessError(*reply->Data, inv.Product, inv.Tool))
      return std::unexpected(failure(std::move(found), withRaw(inv, *reply)));
  }
  Result r = withRaw(inv, *reply);
  Json meta = Json::object();
  if (std::string trace = strutil::Trim(reply->TraceID); !trace.empty()) meta["trace_id"] = trace;
  std::string requestOut = strutil::Trim(reply->RequestID);
  // The alternative id is used only when the main one is blank. Blank ids are left out, so the
  // metadata may end up as an empty object.
  if (requestOut.empty()) requestOut = strutil::Trim(reply->RequestIDAlt);
  if (!requestOut.empty()) meta["request_id"] = requestOut;
  r.RemoteMeta = std::move(meta);
  if (reply->Data) r.Payload = *reply->Data;
  r.Diagnostics = BuildDiagnostics(inv, metadata);
  return r;
}

// Sends the RPCName as it stands, with no second name to fall back on. An unknown tool is
// therefore reported like any other failure found in the reply.
RunResult ExecuteMCPCall(const ctx::Context& context, const transport::Client& client, const Invocation& inv,
                         const overlay::ResolvedCommandMetadata& metadata) {
  const Json empty = Json::object();
  const Json& params = inv.Params.has_value() ? *inv.Params : empty;
  auto reply = client.CallTool(context, inv.Tool.RPCName, params, CallOptionsFor(inv));
  if (!reply) return std::unexpected(failure(WrapExecutionError(context, reply.error(), inv), ResultFor(inv)));
  // Moved into shared ownership before it is checked, so the successful result can hold the same
  // object without copying its content.
  auto response = std::make_shared<const transport::ToolCallResult>(std::move(*reply));
  if (errors::Error found = DetectMCPBusinessError(response.get(), inv))
    return std::unexpected(failure(std::move(found), ResultFor(inv)));
  Result r = ResultFor(inv);
  r.Response = std::move(response);
  r.Diagnostics = BuildDiagnostics(inv, metadata);
  return r;
}

}  // namespace sellbox::executor
