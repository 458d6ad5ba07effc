// The tool-call response metrics: sizes of each stage of one gateway call,
// the plain content text it carried and its largest fields (sizes and
// paths, never contents).
#include <nlohmann/json.hpp>

#include <algorithm>

#include "errors/display.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "telemetry/body.hpp"
#include "telemetry/events.hpp"

#include "telemetry/reasons.hpp"
namespace sellbox::telemetry_internal {
namespace {

using Json = nlohmann::ordered_json;
using telemetry::FieldLength;

// Shared by both collectors below. The root is depth 0, so seven levels (0 to 6) are read and
// anything nested deeper is ignored.
constexpr int kMaxWalkDepth = 6;
// Bounds how many values one FieldMetricCollector visits, which also bounds the cost of sizing
// them. Nulls and empty strings use up a visit although they yield no record.
constexpr int kFieldVisitBudget = 512;
// Used for the metrics body, and by TopFieldLengths when its caller passes zero or a negative
// limit.
constexpr int kDefaultFieldLimit = 20;

struct CodeMessage {
  std::string_view code;
  std::string_view message;
};

// Fixed texts by error code, matched exactly and in order by safeMCPMetricsErrorMessage. The body
// carries these instead of the record's own ErrorMessage, so a new code needs a row here or it
// gets the generic text.
constexpr CodeMessage kMCPMessages[] = {
    {telemetry::reasons::kGatewayError, "gateway envelope reported failure"},
    {telemetry::reasons::kBusinessError, "MCP upstream rejected the request"},
    {telemetry::reasons::kMcpUpstreamRejected, "MCP upstream rejected the request"},
    {telemetry::reasons::kMcpAuthFailed, "MCP upstream authentication failed"},
    {telemetry::reasons::kTransportError, "gateway request failed"},
    {"mcp_call_timeout", "MCP tool call timed out waiting for gateway response"},
    {telemetry::reasons::kMcpRateLimited, "MCP upstream rate limited the request"},
    {telemetry::reasons::kUpstreamTimeout, "upstream MCP server timed out"},
    {telemetry::reasons::kDecodeDataError, "decode gateway data failed"},
    {telemetry::reasons::kEmptyToolResult, "gateway returned success with empty data"},
    {"mcp_call_canceled", "MCP tool call canceled before gateway response"},
    {telemetry::reasons::kGatewayHttpError, "gateway returned HTTP error"},
    {telemetry::reasons::kReadResponseError, "read gateway response failed"},
    {telemetry::reasons::kMcpInvalidResponse, "MCP response was invalid"},
    {telemetry::reasons::kRecipientUnavailable, "recipient account is unavailable"},
    {telemetry::reasons::kDecodeEnvelopeError, "decode gateway envelope failed"},
    {telemetry::reasons::kGatewayAuthRejected, "gateway rejected auth"},
    {telemetry::reasons::kMcpResourceNotFound, "MCP resource was not found"},
    {telemetry::reasons::kMcpUnclassifiedError, "MCP call failed without a more specific upstream reason"},
    {telemetry::reasons::kMcpUpstreamInternalError, "MCP upstream returned an internal error"},
};

// Walks a JSON tree and adds up every string "text" member whose block counts as text. Use a fresh
// instance per tree, since counts is never reset.
class ContentTextCollector {
 public:
  void collect(const Json& value, int depth) {
    if (depth > kMaxWalkDepth) return;
    if (value.is_object()) {
      const Json* text = jsonstrict::Member(value, "text");
      if (text != nullptr && text->is_string() && typeCounts(jsonstrict::Member(value, "type"))) {
        const auto& s = text->get_ref<const std::string&>();
        counts.items += 1;
        // Bytes and characters differ for non-ASCII text: "héllo" adds 6 bytes and 5 characters.
        counts.bytes += static_cast<std::int64_t>(s.size());
        counts.chars += runeCount(s);
      }
      // The walk goes on below a block that was just counted, so blocks nested inside it count
      // too. The text string itself is neither object nor array and adds nothing a second time.
      for (const auto& [key, member] : value.items()) collect(member, depth + 1);
    } else if (value.is_array()) {
      for (const auto& element : value) collect(element, depth + 1);
    }
  }

  ContentTextCounts counts;

 private:
  // A text block, or a block that names no type at all.
  static bool typeCounts(const Json* type) {
    // A type that is not a string is treated like a missing one, so the block still counts.
    if (type == nullptr || !type->is_string()) return true;
    const std::string_view t = strutil::TrimSpace(type->get_ref<const std::string&>());
    return t.empty() || strutil::EqualFold(t, "text");
  }
};

// Records path, kind and size for each visited value, parents before children. Like the text
// collector it serves one walk, because both the records and the budget carry over.
class FieldMetricCollector {
 public:
  void collect(const Json& value, const std::string& path, int depth) {
    // The depth test comes before the decrement, so values that are too deep cost no budget.
    if (depth > kMaxWalkDepth || budget_ <= 0) return;
    --budget_;
    if (value.is_object()) {
      // A container's bytes are its whole encoded size, children included, so nested records
      // overlap and must not be summed. Items counts direct members only.
      records.push_back({path, "object", telemetry::jsonSize(&value), 0, static_cast<std::int64_t>(value.size())});
      // Sorted keys make the walk independent of member order. That fixes which fields fit the
      // budget and how equal sizes are ordered later.
      for (const std::string& key : jsonstrict::SortedKeys(value)) collect(value.at(key), path + "." + key, depth + 1);
    } else if (value.is_array()) {
      records.push_back({path, "array", telemetry::jsonSize(&value), 0, static_cast<std::int64_t>(value.size())});
      for (std::size_t i = 0; i < value.size(); ++i) {
        collect(value[i], path + "[" + std::to_string(i) + "]", depth + 1);
      }
    } else if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      // Strings are measured by their raw content, without quotes or escapes: "abc" is 3 bytes
      // here but 5 inside its parent's size.
      if (!s.empty()) records.push_back({path, "string", static_cast<std::int64_t>(s.size()), runeCount(s), 0});
    } else if (!value.is_null()) {
      const std::int64_t size = telemetry::jsonSize(&value);
      if (size < 1) return;
      std::string type = "scalar";
      // Either test is enough to make the value a number; "scalar" remains for what is neither
      // number nor boolean.
      if (value.is_number() || jsonstrict::IsNumberLiteral(value)) type = "number";
      else if (value.is_boolean()) type = "boolean";
      records.push_back({path, std::move(type), size, 0, 0});
    }
  }

  std::vector<FieldLength> records;

 private:
  int budget_ = kFieldVisitBudget;
};

// Takes the payload only when the raw data holds no text item. The two are never added together,
// so a text present in both is not counted twice.
ContentTextCounts contentTextOf(const telemetry::MCPResponseMetrics& record) {
  ContentTextCounts counts = collectContentText(record.RawData.get());
  if (counts.items == 0) counts = collectContentText(record.Payload.get());
  return counts;
}

}  // namespace

// Steps through the text by the decoded size of each character. An invalid byte counts as one, so
// "a\xff\xc3\xa9" gives 3.
std::int64_t runeCount(std::string_view text) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += strutil::DecodeRune(text, i).size) ++count;
  return count;
}

// A null value gives all-zero counts.
ContentTextCounts collectContentText(const Json* value) {
  ContentTextCollector collector;
  if (value != nullptr) collector.collect(*value, 0);
  return collector.counts;
}

// Zero chars and items are left out, so an empty array shows no "items" key at all.
Body fieldLengthJSON(const FieldLength& field) {
  Body out = Body::object();
  out["path"] = field.Path;
  out["type"] = field.Type;
  out["bytes"] = field.Bytes;
  if (field.Chars != 0) out["chars"] = field.Chars;
  if (field.Items != 0) out["items"] = field.Items;
  return out;
}

// A blank code gives an empty text, an unknown one the generic message. The code itself is never
// copied into the result.
std::string safeMCPMetricsErrorMessage(std::string_view code) {
  const std::string_view trimmed = strutil::TrimSpace(code);
  if (trimmed.empty()) return {};
  for (const auto& row : kMCPMessages) {
    if (row.code == trimmed) return std::string(row.message);
  }
  return "tool call failed";
}

// Returns nothing without a trace, which is the one condition for having no body.
std::optional<Body> buildMCPResponseMetricsBody(const telemetry::MCPResponseMetrics& record) {
  if (record.Trace.empty()) return std::nullopt;
  const std::int64_t rawDataBytes = telemetry::jsonSize(record.RawData.get());
  // The caller's count wins when it is not zero; otherwise the encoded raw data stands in, and
  // also becomes the divisor of the ratio below.
  const std::int64_t responseBytes = record.ResponseBytes != 0 ? record.ResponseBytes : rawDataBytes;
  const ContentTextCounts content = contentTextOf(record);

  std::vector<FieldLength> fields = telemetry::TopFieldLengths(record.Payload.get(), kDefaultFieldLimit);
  if (fields.empty()) fields = telemetry::TopFieldLengths(record.RawData.get(), kDefaultFieldLimit);
  // Stays JSON null, not an empty array, when neither payload nor raw data yields a field.
  Body topFields = nullptr;
  if (!fields.empty()) {
    topFields = Body::array();
    for (const FieldLength& field : fields) topFields.push_back(fieldLengthJSON(field));
  }

  Body body = newBody("sellbox.cli.mcp_response_metrics", "MCPResponseMetrics",
                      "sellbox.cli.mcp_response_metrics.v1", record.CLIVersion, record.CLICommit, record.Trace);
  body["input"] = Body{{"product", std::string(strutil::TrimSpace(record.Product))},     {"tool", std::string(strutil::TrimSpace(record.Tool))},
                       {"rpcName", std::string(strutil::TrimSpace(record.RPCName))},     {"command", std::string(strutil::TrimSpace(record.Command))},
                       {"sourceKind", std::string(strutil::TrimSpace(record.SourceKind))}, {"mutating", record.Mutating},
                       {"requestBytes", record.RequestBytes}};
  body["output"] = Body{{"success", record.Success},
                        {"rawResponseBytes", record.RawResponseBytes},
                        {"gatewayDataBytes", record.GatewayDataBytes},
                        {"responseBytes", responseBytes},
                        {"rawDataBytes", rawDataBytes},
                        {"payloadBytes", telemetry::jsonSize(record.Payload.get())},
                        {"contentTextBytes", content.bytes},
                        {"contentTextChars", content.chars},
                        {"contentTextItems", content.items},
                        {"topFieldLengths", std::move(topFields)},
                        {"ratios", Body{{"rawResponseToResponse", ratio(record.RawResponseBytes, responseBytes)}}}};
  addDimensions(body, record.Dimensions);
  copyTraceFields(body, record.Trace);

  // The error keys, upstreamMessage included, exist only with a non-blank code. An upstream text
  // on a record without a code is not sent.
  const std::string code = std::string(strutil::TrimSpace(record.ErrorCode));
  if (!code.empty()) {
    body["errorCode"] = code;
    body["reason"] = code;
    body["errorLayer"] = "mcp";
    body["errorPhase"] = "mcp_call";
    body["errorMessage"] = safeMCPMetricsErrorMessage(code);
    if (std::string upstream = errors::SafeTelemetryUpstreamMessage(record.UpstreamMessage); !upstream.empty()) {
      body["upstreamMessage"] = upstream;
    }
  }
  return body;
}

}  // namespace sellbox::telemetry_internal

namespace sellbox::telemetry {

// The budget applies before the sort: a large field that comes after the 512th visit is never
// seen, however high the limit.
std::vector<FieldLength> TopFieldLengths(const nlohmann::ordered_json* value, int limit) {
  if (value == nullptr) return {};
  telemetry_internal::FieldMetricCollector collector;
  collector.collect(*value, "$", 0);
  std::vector<FieldLength> records = std::move(collector.records);
  // Stable, so equal sizes keep walk order and a parent stays ahead of its child.
  std::stable_sort(records.begin(), records.end(),
                   [](const FieldLength& a, const FieldLength& b) { return a.Bytes > b.Bytes; });
  const std::size_t keep = static_cast<std::size_t>(limit > 0 ? limit : telemetry_internal::kDefaultFieldLimit);
  if (records.size() > keep) records.resize(keep);
  return records;
}

}  // namespace sellbox::telemetry
