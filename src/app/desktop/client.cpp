// The desktop analyzer: a prompt (or a product comparison) is run as a conversation with a desktop agent, created
// over HTTP, then sent and streamed over a WebSocket whose appended text is the answer and whose permission queries
// are answered as configured. Link failures are named by their step with the cause under details; the agent's own
// refusals are its answer, not a fault here.
#include "app/desktop/client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <map>
#include <utility>

#include "cobracmd/flags.hpp"
#include "errors/reasons.hpp"
#include "errors/display.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"
#include "strutil/utf8.hpp"
#include "strutil/random.hpp"

namespace sellbox::app::desktop {
namespace {

using Json = jsonstrict::Value;
using Clock = std::chrono::steady_clock;

// Bounds the WebSocket handshake. The exchange that follows runs under the deadline
// runConversation sets from the analyzer's own timeout.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// Integral values print without a fraction ("12", not "12.0").
Json numberJSON(double x) {
  // The 1e15 limit keeps the cast inside the int64 range and among the whole numbers a double
  // holds exactly; casting NaN, infinity or a larger value would be undefined or lossy. So 12.0
  // becomes 12, while 12.5 and 1e15 itself stay doubles.
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15) return static_cast<std::int64_t>(x);
  return x;
}

// An empty string leaves the key out altogether, so the reader sees an absent field, not a blank
// one.
void putText(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
// The test is on presence, not on value: a price of 0 is still written, and an unset one is left
// out.
void putNumber(Json& out, const char* key, const std::optional<double>& value) {
  if (value) out[key] = numberJSON(*value);
}
void putInt(Json& out, const char* key, const std::optional<std::int64_t>& value) {
  if (value) out[key] = *value;
}
// A false that was set is written, so "known to be false" stays distinct from "not known", which
// has no key.
void putBool(Json& out, const char* key, const std::optional<bool>& value) {
  if (value) out[key] = *value;
}

// id and title are written even when empty; the other fields appear when they hold something.
Json productJSON(const ComparisonProduct& p) {
  Json out = Json::object();
  out["id"] = p.ID;
  out["title"] = p.Title;
  putText(out, "imageUrl", p.ImageURL);
  putNumber(out, "price", p.Price);
  putNumber(out, "priceMax", p.PriceMax);
  putText(out, "currency", p.Currency);
  putText(out, "moqText", p.MOQText);
  putText(out, "supplierName", p.SupplierName);
  putText(out, "supplierCountry", p.SupplierCountry);
  putInt(out, "supplierYears", p.SupplierYears);
  putNumber(out, "rating", p.Rating);
  putInt(out, "reviewCount", p.ReviewCount);
  if (!p.Tags.empty()) out["tags"] = p.Tags;
  putText(out, "category", p.Category);
  putInt(out, "deliveryDays", p.DeliveryDays);
  putBool(out, "easyReturns", p.EasyReturns);
  putBool(out, "isVerified", p.IsVerified);
  putBool(out, "isTradeAssurance", p.IsTradeAssurance);
  putText(out, "reason", p.Reason);
  putText(out, "selection", p.Selection);
  return out;
}

const Json* member(const Json& object, std::string_view key) { return jsonstrict::Member(object, key); }

// An absent key and a value of another type both come back as an empty string, so callers have one
// case to test. A reply of {"id": 7} therefore counts as having no id.
std::string stringMember(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string encodeFrame(const Json& frame) { return jsonstrict::Encode(frame); }

}  // namespace

// version, intent and products are always present, with products as an empty array when there are
// none; the remaining keys depend on the request.
Json comparisonRequestJSON(const ProductComparisonRequest& request) {
  Json out = Json::object();
  out["version"] = request.Version;
  putText(out, "requestId", request.RequestID);
  out["intent"] = request.Intent;
  putText(out, "locale", request.Locale);
  // A context that is not a JSON object, or is an object without keys, is dropped instead of being
  // passed on.
  if (request.Context.has_value() && request.Context->is_object() && !request.Context->empty()) {
    out["context"] = *request.Context;
  }
  Json products = Json::array();
  for (const ComparisonProduct& p : request.Products) products.push_back(productJSON(p));
  out["products"] = std::move(products);
  return out;
}

// The result is the header, a newline and the request as JSON. runConversation puts this text into
// a string field of its frame, so the JSON is encoded a second time there and reaches the agent as
// plain text.
std::string encodeComparisonPrompt(const ProductComparisonRequest& request) {
  jsonstrict::EncodeOptions opts;
  opts.escape_html = true;
  return std::string(kComparisonPromptHeader) + "\n" + jsonstrict::Encode(comparisonRequestJSON(request), opts);
}

// Cannot fail: without random data the ID is the wall clock in nanoseconds, written in decimal.
// runConversation uses one ID for the connection and a separate one for the request.
std::string randomID() {
  auto hex = strutil::RandomHex(16);
  if (!hex) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ns);
  }
  return std::move(*hex);
}

// Removes the agent's thinking blocks with their tags: "a<think>x</think>b" gives "ab". A closing
// tag that has no opening tag before it stays in the text.
std::string stripThinking(std::string_view text) {
  std::string out(text);
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  // The search restarts from the beginning because erasing shifts the text. Each pass removes an
  // opening tag or breaks out, so the loop ends.
  for (std::size_t open = out.find(kOpen); open != std::string::npos; open = out.find(kOpen)) {
    const std::size_t close = out.find(kClose, open + kOpen.size());
    // A block that is never closed takes the rest of the text with it: "a<think>x" gives "a". If
    // nothing stood before the tag, the result is empty, which runConversation reports as an
    // error.
    if (close == std::string::npos) {
      out.resize(open);
      break;
    }
    out.erase(open, close + kClose.size() - open);
  }
  return out;
}

// Derives the socket address from the HTTP one. With client ID c1, an http base with path /gw/ and
// query b=2&a=1 becomes a ws address with path /gw/websocket/connect and query
// a=1&b=2&clientId=c1.
std::expected<std::string, errors::Error> webSocketURL(std::string_view baseURL, std::string_view clientID) {
  auto url = strutil::ParseURL(baseURL);
  if (!url) return std::unexpected(errors::Wrapf("parse gateway URL", errors::New(url.error().Text())));
  std::string scheme = url->Scheme;
  // Schemes other than http and https pass through unchanged, so a base already given as ws or wss
  // keeps its scheme.
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  // Trailing slashes go before the suffix is added; otherwise /gw/ would turn into
  // /gw//websocket/connect.
  std::string path = url->RawPath;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/websocket/connect";

  // The map sorts the keys, and the vector keeps repeated values of one key in their given order:
  // b=2&a=1&b=3 is rebuilt as a=1&b=2&b=3.
  std::map<std::string, std::vector<std::string>> params;
  if (!url->RawQuery.empty()) {
    for (const std::string& pair : strutil::Split(url->RawQuery, "&")) {
      if (pair.empty()) continue;
      // The split is at the first equals sign, so k=a=b has the value a=b. A bare word such as
      // flag has no sign, is taken whole as the key, and is written back as flag= with an empty
      // value.
      const std::size_t eq = pair.find('=');
      const std::string key = strutil::QueryUnescapeKeepingBadEscapes(pair.substr(0, eq));
      const std::string value = eq == std::string::npos ? std::string() : strutil::QueryUnescapeKeepingBadEscapes(pair.substr(eq + 1));
      params[key].push_back(value);
    }
  }
  // Assigned, not appended: a clientId already in the base URL's query is replaced, and the
  // desktop receives exactly one.
  params["clientId"] = {std::string(clientID)};
  std::string query;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!query.empty()) query += '&';
      query += strutil::QueryEscape(key) + "=" + strutil::QueryEscape(value);
    }
  }
  std::string out = scheme + "://";
  if (url->HasUserinfo) out += url->Userinfo + "@";
  out += url->Host + path + "?" + query;
  return out;
}

namespace {

// An answer of the desktop that lacks what it must hold.
// The printed message of an upstream failure is the class's own, so the hint
// says what was wrong.
errors::Error invalidDesktopReply(std::string message) {
  // The hint has to be built before the return statement, which moves the message away.
  std::string hint = fmt::format("{}: Tarvo Desktop answered in a form this sellbox does not read; update Tarvo "
                                 "Desktop or sellbox.",
                                 message);
  return errors::NewAPI(std::move(message), {errors::WithReason(errors::reasons::kMcpInvalidResponse),
                                             errors::WithHint(std::move(hint))});
}

// A failed exchange with the desktop (connect, send, read): the link's
// failure, named, with the lower error's text under details.cause, since the
// printed message of a gateway failure is its class's label. A deadline is
// the wait's time-out, named with the bound that ran out; a cause that names
// its own reason (a cancellation) keeps it.
errors::Error linkError(std::string_view what, const errors::Error& cause,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds{0}) {
  // A time-out can show itself in two ways, as the deadline condition or as a network error that
  // reports one, so both are checked.
  const auto* net = errors::As<transport::NetError>(cause);
  const bool deadline = errors::Is(cause, errors::Condition::DeadlineExceeded) || (net != nullptr && net->Timeout());
  // With the default bound of zero there is no limit to name, so the error falls through to the
  // general cases below. This test comes before the structured one so that a structured deadline
  // error is also reported as a time-out.
  if (deadline && timeout.count() > 0) {
    const std::string bound = cobracmd::FormatDuration(timeout);
    return errors::NewAPI(
        fmt::format("{}: Tarvo Desktop gave no final answer within {}", what, bound),
        {errors::WithReason(errors::reasons::kGatewayTimeout), errors::WithSubreason("desktop_request_timeout"),
         errors::WithRetryable(true),
         errors::WithDetails(nlohmann::ordered_json{{"cause", cause.Text()}, {"timeout", bound},
                                                    {"timeout_ms", timeout.count()}}),
         errors::WithHint(fmt::format("Tarvo Desktop did not finish within --request-timeout {}; retry with a longer "
                                      "--request-timeout, or check the desktop is responsive.",
                                      bound)),
         errors::WithCause(cause)});
  }
  if (cause.IsStructured()) return errors::Wrapf(what, cause);
  return errors::NewAPI(fmt::format("{}: {}", what, cause.Text()),
                        {errors::WithReason(errors::reasons::kGatewayTransportError),
                         errors::WithDetails(nlohmann::ordered_json{{"cause", fmt::format("{}: {}", what, cause.Text())}}),
                         errors::WithHint("Tarvo Desktop stopped answering; check it is running, then retry."),
                         errors::WithCause(cause)});
}

}  // namespace

// Answers one permission.query frame on the same connection. The agent, call and conversation IDs
// are copied from the query so that the desktop can match the answer to it.
std::expected<void, errors::Error> respondDesktopPermission(transport::WebSocketConn& conn, const Json& payload,
                                                           bool approve) {
  const std::string conversationID = stringMember(payload, "conversationId");
  const std::string callID = stringMember(payload, "callId");
  const std::string agentID = stringMember(payload, "agentId");
  // A query without these two IDs cannot be answered, and the error ends the whole conversation in
  // runConversation. An empty agentId is accepted and sent back as it is.
  if (conversationID.empty() || callID.empty()) {
    return std::unexpected(invalidDesktopReply("Desktop requested a tool permission without conversationId/callId"));
  }
  // When the list is absent or not an array, the answer still goes out, with an empty array.
  Json permissions = Json::array();
  if (const Json* list = member(payload, "userPermission"); list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      // An element that is not an object is replaced by an empty one instead of being skipped, so
      // the answer has as many entries as the query, in the same order.
      Json entry = element.is_object() ? element : Json::object();
      if (!entry.contains("type")) entry["type"] = "permission";
      const Json* result = member(entry, "result");
      if (result == nullptr || !result->is_string() || strutil::TrimSpace(result->get<std::string>()).empty()) {
        entry["result"] = approve ? "allow" : "denied";
      }
      permissions.push_back(std::move(entry));
    }
  }
  Json answer = Json::object();
  answer["method"] = "permission.result";
  Json body = Json::object();
  body["agentId"] = agentID;
  body["callId"] = callID;
  body["conversationId"] = conversationID;
  body["userPermission"] = std::move(permissions);
  answer["payload"] = std::move(body);
  answer["type"] = "event";
  if (auto sent = conn.WriteText(encodeFrame(answer)); !sent) {
    return std::unexpected(linkError("respond to Desktop tool permission", sent.error()));
  }
  return {};
}

// A configured source wins. Otherwise a new default source is built on each call, which happens
// once for the HTTP request and once for the handshake.
std::shared_ptr<backend::auth::AuthSource> GatewayDesktopAnalyzer::authSource() const {
  if (auth) return auth;
  return backend::auth::NewBasicEnvAuth();
}

// Picks the advice by where the agent ID came from and whether there is another to fall back on.
// For agent a1 given by flag with a2 active, it suggests leaving the flag out; if the active one
// is a1 or empty, that would not help, so the last text is used.
std::string agentStep(std::string_view agent, bool fromFlag, std::string_view active) {
  if (!fromFlag) {
    return fmt::format("The active agent {} was refused: install and enable veltrix-com-storehand in Tarvo Desktop, "
                       "or pass --agent-id the id of an agent it runs, then retry.",
                       agent);
  }
  if (!active.empty() && active != agent) {
    return fmt::format("Check --agent-id {} names an agent of the desktop, or leave it out to use the active one "
                       "({}), then retry.",
                       agent, active);
  }
  return fmt::format("Check --agent-id {} names an agent Tarvo Desktop runs (there is no other active agent to fall "
                     "back to): pass the id of one, or install and enable veltrix-com-storehand, then retry.",
                     agent);
}

// A step supplied from outside takes precedence over this general text. It serves both a 4xx reply
// in createConversation and an error frame in runConversation.
std::string GatewayDesktopAnalyzer::refusedAgentStep() const {
  if (!agentRefusedStep.empty()) return agentRefusedStep;
  return "Check --agent-id names an agent of the desktop (leave it out to use the active one), then retry.";
}

// An explicit URL is the sole candidate, and the environment is then not consulted. Its trailing
// slashes are cut because createConversation appends /conversation directly.
std::vector<std::string> GatewayDesktopAnalyzer::gatewayCandidates() const {
  if (gatewayURL.empty()) return transport::gateway::ResolveURLs(env);
  std::string base = gatewayURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base};
}

// Opens the conversation over HTTP and returns its ID, which runConversation needs for its query.
// A failure here lets AnalyzePrompt move on to the next address.
std::expected<std::string, errors::Error> GatewayDesktopAnalyzer::createConversation(const ctx::Context& context,
                                                                                    const std::string& baseURL,
                                                                                    std::string_view name) const {
  Json body = Json::object();
  body["agentId"] = agentID;
  body["name"] = std::string(strutil::TrimSpace(name));
  body["type"] = "dm";
  transport::HTTPRequest request;
  request.method = "POST";
  request.url = baseURL + "/conversation";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = jsonstrict::Encode(body);
  // A negative timeout is passed on as zero.
  request.timeout = timeout > std::chrono::milliseconds(0) ? timeout : std::chrono::milliseconds(0);
  request.max_response_bytes = kConversationReplyCap;
  // Authentication is applied after the headers are assigned; in the other order the assignment
  // would overwrite any header it adds.
  if (auto applied = authSource()->ApplyTo(context, &request); !applied) return std::unexpected(applied.error());
  if (!client) return std::unexpected(errors::New("desktop client has no HTTP client"));
  auto response = client->Do(context, request);
  if (!response) {
    return std::unexpected(linkError(fmt::format("connect to Tarvo Desktop at {}", baseURL), response.error(), timeout));
  }
  // Any status outside 200 to 299 is a failure. A 404 counts as a refusal and gets the agent
  // advice, while a 503, or a 302 that gets this far, is a gateway error with advice to retry.
  if (response->status < 200 || response->status > 299) {
    // Redacted before the cut, which could otherwise keep part of a secret.
    const std::string text = errors::QuoteUpstream(response->body, static_cast<int>(kErrorTextCap));
    // A refusal of the request (an unknown agent) is the desktop's answer;
    // a failure on its side may pass.
    const bool refused = response->status >= 400 && response->status < 500;
    // The status and the desktop's words (redacted) reach the answer: the
    // printed message of the class is its label alone.
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = std::to_string(response->status);
    return std::unexpected(errors::NewAPI(
        fmt::format("create Desktop conversation: HTTP {} {}", response->status, text),
        {errors::WithReason(refused ? errors::reasons::kMcpUpstreamRejected : errors::reasons::kGatewayHttpError),
         errors::WithHttpStatus(response->status), errors::WithServerDiag(diag),
         errors::WithSafeUpstreamMessage(text),
         errors::WithDetails(nlohmann::ordered_json{{"http_status", response->status}}),
         errors::WithHint(refused ? refusedAgentStep()
                                  : "Tarvo Desktop failed to open the conversation; retry once it is running.")}));
  }
  // Taking the prefix is harmless for a body shorter than the cap, even an empty one, since the
  // view is cut at its own length.
  auto doc = jsonstrict::DecodeFirst(std::string_view(response->body).substr(0, kConversationReplyCap));
  if (!doc) return std::unexpected(invalidDesktopReply("decode Desktop conversation: " + doc.error().message));
  if (!doc->is_object()) {
    return std::unexpected(invalidDesktopReply("decode Desktop conversation: reply is not a JSON object"));
  }
  std::string id = stringMember(*doc, "id");
  // The ID may stand at the top level or inside data, and the top level wins: {"data":{"id":"c7"}}
  // gives c7.
  if (id.empty()) {
    if (const Json* data = member(*doc, "data"); data != nullptr && data->is_object()) id = stringMember(*data, "id");
  }
  if (id.empty()) {
    return std::unexpected(invalidDesktopReply("create Desktop conversation: response has no conversation id"));
  }
  return id;
}

// Sends one query over a fresh connection and reads frames until the desktop reports finished or
// error, or a step fails. Text gathered before a failure is discarded.
std::expected<std::string, errors::Error> GatewayDesktopAnalyzer::runConversation(
    const ctx::Context& context, const std::string& baseURL, const std::string& conversationID,
    std::string_view prompt, std::string_view language) const {
  // This request is never sent. It exists so that the authentication source can write its headers,
  // which are then copied into the dial options.
  transport::HTTPRequest handshake;
  if (auto applied = authSource()->ApplyTo(context, &handshake); !applied) return std::unexpected(applied.error());
  auto url = webSocketURL(baseURL, randomID());
  if (!url) return std::unexpected(url.error());

  transport::WebSocketDialOptions options;
  options.url = *url;
  options.headers = handshake.headers;
  options.handshakeTimeout = kHandshakeTimeout;
  // A dial function set on the analyzer replaces the real connection, with the same options.
  auto dialed = dial ? dial(context, options) : transport::DialWebSocket(context, options);
  if (!dialed) return std::unexpected(linkError("connect to Desktop WebSocket", dialed.error(), timeout));
  std::unique_ptr<transport::WebSocketConn> conn = std::move(*dialed);
  // Closes the connection on every return below. It is declared after conn and so destroyed before
  // it, which means the pointer is still valid when Close runs.
  struct Closer {
    transport::WebSocketConn* c;
    ~Closer() { c->Close(); }
  } closeOnReturn{conn.get()};
  // One fixed point in time, set before the send and not renewed in the loop, so the timeout
  // covers the exchange as a whole: a steady flow of frames does not extend it.
  conn->SetDeadline(Clock::now() + timeout);

  Json question = Json::object();
  question["attachments"] = Json::array();
  question["query"] = std::string(prompt);
  Json payload = Json::object();
  payload["agentId"] = agentID;
  payload["conversationId"] = conversationID;
  payload["language"] = std::string(language);
  payload["question"] = std::move(question);
  // An empty list is replaced by the single default ID, so the query always names at least one
  // plugin.
  payload["referencedPluginIds"] =
      referencedPluginIDs.empty() ? std::vector<std::string>{std::string(kDefaultReferencedPluginID)}
                                  : referencedPluginIDs;
  payload["requestId"] = randomID();
  Json source = Json::object();
  source["type"] = "cli";
  payload["source"] = std::move(source);
  Json frame = Json::object();
  frame["method"] = "sendQuery";
  frame["payload"] = std::move(payload);
  frame["type"] = "req";
  if (auto sent = conn->WriteText(encodeFrame(frame)); !sent) {
    return std::unexpected(linkError("send Desktop query", sent.error(), timeout));
  }

  std::string answer;
  // There is no limit on the number of frames; apart from the returns below, a failed read is what
  // ends the loop.
  for (;;) {
    auto message = conn->Read();
    if (!message) return std::unexpected(linkError("read Desktop response", message.error(), timeout));
    auto doc = jsonstrict::Decode(message->data);
    // A message that does not decode to an object, or has no text method, is passed over, so one
    // odd frame does not cost the whole answer.
    if (!doc || !doc->is_object()) continue;
    const Json* method = member(*doc, "method");
    if (method == nullptr || !method->is_string()) continue;
    const Json* body = member(*doc, "payload");
    // Stands in for a missing payload, so that finished works without one, while a permission
    // query without one fails its ID check. It must be a named variable, because event is a
    // reference and must not outlive what it refers to.
    const Json empty = Json::object();
    const Json& event = body != nullptr && body->is_object() ? *body : empty;
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "append") {
      // Pieces are joined in order of arrival with nothing between them; an append without text
      // content adds nothing.
      if (const Json* content = member(event, "content"); content != nullptr && content->is_string()) {
        answer += content->get_ref<const std::string&>();
      }
    } else if (name == "permission.query") {
      if (auto answered = respondDesktopPermission(*conn, event, approvePermissions); !answered) {
        return std::unexpected(answered.error());
      }
    } else if (name == "error") {
      const std::string text = stringMember(event, "message");
      // The agent's own refusal (an agent the desktop does not run, a tool
      // it may not use): its answer, not a fault here.
      const std::string said = text.empty() ? std::string("Desktop agent returned an unknown error") : text;
      return std::unexpected(errors::NewAPI(
          said, {errors::WithReason(errors::reasons::kMcpUpstreamRejected),
                 errors::WithHint(fmt::format("{}: {} Check too that the query is one it answers.", said,
                                              refusedAgentStep()))}));
    } else if (name == "finished") {
      // Thinking is stripped from the joined text, not frame by frame, because a tag may be split
      // between frames, such as "<thi" followed by "nk>".
      std::string result = std::string(strutil::TrimSpace(stripThinking(answer)));
      // An answer made up of nothing but thinking or white space is reported as an error and not
      // returned as an empty success.
      if (result.empty()) return std::unexpected(invalidDesktopReply("Desktop agent returned an empty analysis"));
      return result;
    }
  }
}

// Tries the addresses in order until one opens a conversation. If the first is invalid, the second
// cannot be reached and the third answers, the result is the third's.
std::expected<AnalysisResult, errors::Error> GatewayDesktopAnalyzer::AnalyzePrompt(
    const ctx::Context& context, std::string_view prompt, std::string_view language,
    std::string_view conversationName) const {
  // Holds the most recent failure, so when all candidates fail the caller sees the error of the
  // last one tried. It stays unset if there were no candidates, which the end of the method relies
  // on.
  errors::Error last;
  for (const std::string& base : gatewayCandidates()) {
    if (auto valid = transport::gateway::ValidateGatewayURL(base); !valid) {
      // --gateway-url is the caller's own value; an address from the
      // environment is the setup's.
      last = gatewayURL.empty()
                 ? errors::NewDiscovery("invalid gateway address: " + valid.error().Text(),
                                        {errors::WithReason(errors::reasons::kBackendUrlInvalid),
                                         errors::WithHint("Set TARVO_LOCAL_GATEWAY_URL to an https:// address, or "
                                                          "http:// on a loopback address.")})
                 : errors::NewValidation(valid.error().Text(),
                                         {errors::WithReason(errors::reasons::kInvalidParameterValue),
                                          errors::WithSubreason("gateway_url_invalid"),
                                          errors::WithHint("Give --gateway-url as https://host[:port], or http:// on "
                                                           "a loopback address.")});
      continue;
    }
    auto conversation = createConversation(context, base, conversationName);
    if (!conversation) {
      last = conversation.error();
      continue;
    }
    auto analysis = runConversation(context, base, *conversation, prompt, language);
    // From here a failure is final: the prompt may already have reached the agent, and going on to
    // another address could run it twice.
    if (!analysis) return std::unexpected(analysis.error());
    return AnalysisResult{*conversation, std::move(*analysis)};
  }
  // Unset means that the loop had nothing to try, which gets its own error about the desktop not
  // being ready.
  if (last) return std::unexpected(last);
  return std::unexpected(errors::NewDiscovery(
      "no Tarvo Desktop gateway address", {errors::WithReason(errors::reasons::kEnvironmentNotReady),
                                           errors::WithHint("Start Tarvo Desktop, or pass --gateway-url, then retry.")}));
}

// Runs a comparison as an ordinary prompt, with the request's locale as the answer language and
// its ID in the conversation name. The temporary strings passed as views live until the call
// returns, so AnalyzePrompt must not keep them.
std::expected<AnalysisResult, errors::Error> GatewayDesktopAnalyzer::Analyze(
    const ctx::Context& context, const ProductComparisonRequest& request) const {
  return AnalyzePrompt(context, encodeComparisonPrompt(request), request.Locale,
                       "Tarvo-Web-Compare-" + request.RequestID);
}

}  // namespace sellbox::app::desktop
