// The arguments a tool call sends and the name a write's claim is taken under. Runtime defaults and the
// conversation message window are applied first; the sent bytes keep the caller's values as typed, while the
// name coerces every value to its schema type, fills listed defaults and drops secrets, so equal writes match.
#include "mcp2cli/call_args.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "jsonstrict/values.hpp"
#include "logging/redact.hpp"
#include "mcp2cli/mapping/schema.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::mcp2cli {

namespace {

constexpr std::string_view kConversationMsg = "query_conversation_msg";
constexpr std::string_view kConversationMsgTimeRange = "query_conversation_msg_timeRange";

const Json& callDefaults() {
  static const Json table = [] {
    Json t = Json::object();
    t["query_recent_conversation"] = {{"domain", "ulvo"}};
    t["query_conversation_msg"] = {{"domain", "ulvo"}, {"forward", false}};
    t["query_contact"] = {{"type", 0}, {"startVersion", 0}};
    t["send_msg"] = {{"chatTypeEnum", "SINGLE"}, {"messageType", "CUSTOMER_TEXT"}, {"entranceSource", "tarvo-cli"}};
    return t;
  }();
  return table;
}

std::int64_t unixMillis(TimePoint now) {
  if (now == TimePoint{}) now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Json copyObject(const Json& args) { return args.is_object() ? args : Json::object(); }

bool isTool(const ir::Tool& tool, std::string_view name) {
  return strutil::EqualFold(strutil::TrimView(tool.RPCName), name);
}

}  // namespace

namespace {

Json applyRuntimeDefaultsTo(Json out, TimePoint now, const ir::Tool& tool);

}  // namespace

Json ApplyRuntimeDefaults(const Json& args, TimePoint now, const ir::Tool& tool) {
  return applyRuntimeDefaultsTo(copyObject(args), now, tool);
}

Json ApplyRuntimeDefaults(Json&& args, TimePoint now, const ir::Tool& tool) {
  // An object is taken over as it is: a large parameter set is not copied.
  if (args.is_object()) return applyRuntimeDefaultsTo(std::move(args), now, tool);
  return applyRuntimeDefaultsTo(copyObject(args), now, tool);
}

namespace {

Json applyRuntimeDefaultsTo(Json out, TimePoint now, const ir::Tool& tool) {
  if (!tool.InputSchema) return out;
  const auto& props = tool.InputSchema->Properties;
  if (isTool(tool, kConversationMsgTimeRange)) {
    auto it = props.find("domain");
    if (it != props.end() && !out.contains("domain") && it->second.Default && it->second.Default->is_string()) {
      const auto& def = it->second.Default->get_ref<const std::string&>();
      if (!strutil::TrimView(def).empty()) out["domain"] = def;
    }
  } else if (isTool(tool, kConversationMsg) && props.contains("limitTimeStamp")) {
    auto ts = out.find("limitTimeStamp");
    bool missing = ts == out.end() || ts->is_null();
    auto fwd = out.find("forward");
    bool forward = fwd != out.end() && fwd->is_boolean() && fwd->get<bool>();
    if (missing && !forward) out["limitTimeStamp"] = unixMillis(now);
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> ConversationMessageInt64(const Json& value) {
  if (value.is_number_integer()) return jsonstrict::integerInt64(value);
  if (value.is_number_float()) return jsonstrict::wholeDoubleInt64(value.get<double>());
  if (jsonstrict::IsNumberLiteral(value)) return strutil::ParseInt64(jsonstrict::NumberText(value));
  return std::nullopt;
}

ConversationMessageWindowResult ApplyConversationMessageWindow(ir::JSONValue&& args, TimePoint now,
                                                               const ir::Tool& tool) {
  if (!args || !isTool(tool, kConversationMsg)) {
    ConversationMessageWindowResult out;
    out.Arguments = std::move(args);
    return out;
  }
  return ApplyConversationMessageWindow(args.get(), now, tool);
}

ConversationMessageWindowResult ApplyConversationMessageWindow(const Json* args, TimePoint now,
                                                               const ir::Tool& tool) {
  ConversationMessageWindowResult out;
  if (args == nullptr || !isTool(tool, kConversationMsg)) {
    if (args != nullptr) out.Arguments = *args;
    return out;
  }
  out.Arguments = copyObject(*args);
  Json* work = out.Arguments.get() == nullptr ? nullptr : &*out.Arguments;
  if (auto it = work->find("request"); it != work->end() && it->is_object()) work = &*it;

  auto conv = work->find("conversationId");
  if (conv == work->end() || !conv->is_string() || strutil::TrimView(conv->get_ref<const std::string&>()).empty()) {
    return out;
  }
  auto tsIt = work->find("limitTimeStamp");
  if (tsIt == work->end()) return out;
  auto requested = ConversationMessageInt64(*tsIt);
  if (!requested) return out;
  bool forward = false;
  if (auto f = work->find("forward"); f != work->end() && !f->is_null()) {
    if (!f->is_boolean()) return out;
    forward = f->get<bool>();
  }
  const TimePoint current = now == TimePoint{} ? std::chrono::system_clock::now() : now;
  const std::int64_t boundary = unixMillis(current - kConversationHistoryWindow);
  if (*requested >= boundary) return out;

  out.Applied = true;
  out.RequestedTimestamp = *requested;
  out.BoundaryTimestamp = boundary;
  if (forward) {
    (*work)["limitTimeStamp"] = boundary;
    out.Reason = "history_window_clamped";
    out.NextAction = "continue";
  } else {
    out.Terminal = true;
    out.Reason = "history_window_exhausted";
    out.NextAction = "stop_pagination";
  }
  return out;
}

DeprecatedToolDecision DeprecatedToolPolicy(const ir::Product& product, const ir::Tool& tool) {
  std::string domain = strutil::Trim(product.DomainName);
  if (domain.empty()) domain = strutil::Trim(product.ID);
  if (domain == "veltrix__ulvo-im-server" && strutil::TrimView(tool.RPCName) == kConversationMsg) {
    return {true, "tool_deprecated", "sellbox ulvo qk list-conversation-msg-time-range"};
  }
  return {};
}

std::string DeprecatedToolNotice(const DeprecatedToolDecision& decision) {
  if (!decision.Deprecated) return {};
  return "Deprecated: answered locally without calling the service (an empty list, meta.skipped true); use `" +
         decision.Replacement + "` instead.";
}

namespace {


// A string holding exactly one JSON number (no blanks, no sign but '-', no
// leading zeros), decoded with its digits kept; nullopt otherwise.
std::optional<Json> numberInText(const std::string& text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::size_t digits = text[0] == '-' ? 1 : 0;
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return std::nullopt;
  auto decoded = jsonstrict::Decode(text);
  if (!decoded || !jsonstrict::IsNumber(*decoded) || jsonstrict::NumberText(*decoded).empty()) return std::nullopt;
  if (strutil::TrimView(text).size() != text.size()) return std::nullopt;
  return std::move(*decoded);
}

bool integral(const Json& number) {
  if (number.is_number_integer()) return true;
  if (number.is_number_float()) return false;
  const std::string text = jsonstrict::NumberText(number);
  return !text.empty() && text.find_first_of(".eE") == std::string::npos;
}

// A number read as text: its canonical form first, so 2, 2.0 and 2e0 are
// the one text "2" (a string-or-integer member names them alike); one past
// the canonical limits as written.
std::string numberAsText(const Json& number) {
  auto canonical = jsonstrict::CanonicalValue(number, jsonstrict::CanonicalNumbers::Decimal);
  return jsonstrict::NumberText(canonical ? *canonical : number);
}

void coerceObject(Json& object, const std::map<std::string, ir::Property>& properties);

// One value brought to its schema's type where its text says the same thing
// ("42" for an integer, "true" for a boolean, 42 for a string), at every
// depth; a value that says something else is left for the checks to refuse.
void coerceValue(Json& value, const ir::Property& property) {
  if (value.is_null()) return;
  const std::string type = NormalizeCLIType(property.Type);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (type == "integer") {
      if (auto n = numberInText(text); n && integral(*n)) value = std::move(*n);
    } else if (type == "number") {
      if (auto n = numberInText(text)) value = std::move(*n);
    } else if (type == "boolean") {
      if (text == "true") value = true;
      else if (text == "false") value = false;
    }
    return;
  }
  if (type == "string" && (value.is_boolean() || jsonstrict::IsNumber(value))) {
    value = value.is_boolean() ? std::string(value.get<bool>() ? "true" : "false") : numberAsText(value);
    return;
  }
  if (value.is_array() && property.Items) {
    for (Json& element : value) coerceValue(element, *property.Items);
    return;
  }
  if (value.is_object() && !property.Properties.empty()) coerceObject(value, property.Properties);
}

void coerceObject(Json& object, const std::map<std::string, ir::Property>& properties) {
  for (auto& [key, member] : object.items()) {
    if (auto it = properties.find(key); it != properties.end()) coerceValue(member, it->second);
  }
}

// Secrets sent with a request (a chat token) do not change what it writes,
// and a claim never holds them: they are left out of its name at every depth.
void dropSecrets(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) dropSecrets(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (logging::IsSensitiveKey(it.key())) {
      it = value.erase(it);
    } else {
      dropSecrets(*it);
      ++it;
    }
  }
}

void fillDefaults(Json& object, const std::map<std::string, ir::Property>& properties);

// The defaults the schema lists for members left out, at every depth of a
// value that is there; each default coerced as a value the caller typed.
void fillValueDefaults(Json& value, const ir::Property& property) {
  if (value.is_array() && property.Items) {
    for (Json& element : value) fillValueDefaults(element, *property.Items);
  } else if (value.is_object() && !property.Properties.empty()) {
    fillDefaults(value, property.Properties);
  }
}

void fillDefaults(Json& object, const std::map<std::string, ir::Property>& properties) {
  for (const auto& [key, property] : properties) {
    auto it = object.find(key);
    if ((it == object.end() || it->is_null()) && property.Default) {
      Json value = *property.Default;
      coerceValue(value, property);
      object[key] = std::move(value);
      continue;
    }
    if (it != object.end()) fillValueDefaults(*it, property);
  }
}

}  // namespace

namespace {

// The arguments as sent: the program's own defaults, the caller's values,
// the wrapper put back; `insideWrapper` says where the schema's members are.
Json sentArguments(const Json& args, const ir::Tool& tool, bool& insideWrapper) {
  Json out = Json::object();
  const Json& table = callDefaults();
  if (auto it = table.find(tool.RPCName); it != table.end()) {
    for (const auto& [key, value] : it->items()) {
      if (!tool.InputSchema || tool.InputSchema->Properties.contains(key)) out[key] = value;
    }
  }
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) out[key] = value;
  }
  const std::string wrapper = strutil::Trim(tool.FlattenedWrapper);
  // The flattened schema describes what goes inside the wrapper: a caller who
  // wrote the wrapper himself has its members read there.
  insideWrapper = !wrapper.empty() && out.contains(wrapper) && out[wrapper].is_object() &&
                  !(tool.InputSchema && tool.InputSchema->Properties.contains(wrapper));
  if (!wrapper.empty() && !out.contains(wrapper)) {
    Json wrapped = Json::object();
    wrapped[wrapper] = std::move(out);
    out = std::move(wrapped);
    insideWrapper = true;
  }
  return out;
}

}  // namespace

namespace {

// The name reads every value by the schema's type, at every depth, with the
// listed defaults in: "42" and 42, or a default spelled out, are one write.
Json readAsNamed(Json sent, const ir::Tool& tool, bool insideWrapper) {
  if (tool.InputSchema && sent.is_object()) {
    Json& members = insideWrapper ? sent[strutil::Trim(tool.FlattenedWrapper)] : sent;
    coerceObject(members, tool.InputSchema->Properties);
    fillDefaults(members, tool.InputSchema->Properties);
  }
  dropSecrets(sent);
  return sent;
}

}  // namespace

Json ArgumentsAsRead(Json sent, const ir::Tool& tool) {
  // Sent arguments carry the wrapper whenever the tool has one; the schema's
  // members are inside it unless the schema lists the wrapper itself.
  const std::string wrapper = strutil::Trim(tool.FlattenedWrapper);
  const bool insideWrapper = !wrapper.empty() && sent.is_object() && sent.contains(wrapper) &&
                             sent[wrapper].is_object() &&
                             !(tool.InputSchema && tool.InputSchema->Properties.contains(wrapper));
  return readAsNamed(std::move(sent), tool, insideWrapper);
}

CallArguments NormaliseCallArguments(const Json& args, const ir::Tool& tool) {
  bool insideWrapper = false;
  Json out = sentArguments(args, tool, insideWrapper);
  CallArguments call;
  // The bytes go as the caller's values give them (the flags were already
  // read by their types; a workflow sends ids as the text the service takes).
  call.Sent = out;
  call.Named = readAsNamed(std::move(out), tool, insideWrapper);
  return call;
}

Json PrepareCallArguments(const Json& args, const ir::Tool& tool) {
  // Every call sends; only a write's claim needs the name, so it is not made here.
  bool insideWrapper = false;
  return sentArguments(args, tool, insideWrapper);
}

}  // namespace sellbox::mcp2cli
