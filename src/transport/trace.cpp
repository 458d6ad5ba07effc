/*
 * Builds a trace record from environment variables, writes it out as JSON or request headers, and
 * reads trace and error details back from replies. LoadTraceContext gives the base record, Clone
 * gives a caller one to change, and ApplyHeaders sends it through SetHeader, which leaves one
 * entry per name. Two readers pick the same members out of a reply: the one for raw bytes gives up
 * on a mistyped member, the one for a decoded object passes over it. The functions keep no state
 * between calls.
 */
#include "transport/trace.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::transport {

namespace {

// An unset variable and one of blanks both come back as "", so callers need only one emptiness
// test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(strutil::TrimSpace(v)) : std::string();
}

// All or nothing: {"a":"x","n":1} gives nullopt because n is a number, and the text under "a" is
// dropped with it. An empty object {} still gives a map, present but without entries.
std::optional<std::map<std::string, std::string>> metadataFromEnv() {
  std::string raw = envTrimmed("SELLBOX_METADATA");
  if (raw.empty()) return std::nullopt;
  auto decoded = jsonstrict::Decode(raw);
  if (!decoded || !decoded->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : decoded->items()) {
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

}  // namespace

TraceContext LoadTraceContext() {
  TraceContext trace;
  trace.MessageID = envTrimmed("SELLBOX_MESSAGE_ID");
  trace.TraceID = envTrimmed("SELLBOX_TRACE_ID");
  // Must follow the MessageID line, whose trimmed value it borrows: with only SELLBOX_MESSAGE_ID="
  // m1 " set, both ids become "m1".
  if (trace.TraceID.empty()) trace.TraceID = trace.MessageID;
  trace.Source = envTrimmed("SELLBOX_SOURCE");
  // The assignment above has overwritten the member's own default, so it is put back here.
  if (trace.Source.empty()) trace.Source = "cli";
  trace.Metadata = metadataFromEnv();
  return trace;
}

std::shared_ptr<TraceContext> Clone(const TraceContext* trace) {
  if (!trace) return nullptr;
  // std::map copies deeply, so the clone's dictionary is its own.
  return std::make_shared<TraceContext>(*trace);
}

nlohmann::ordered_json TraceContextJSON(const TraceContext& trace) {
  // ordered_json keeps insertion order, so the order of the statements below is the key order of
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!trace.TraceID.empty()) out["traceId"] = trace.TraceID;
  if (!trace.MessageID.empty()) out["messageId"] = trace.MessageID;
  if (!trace.ExecutionID.empty()) out["executionId"] = trace.ExecutionID;
  out["source"] = trace.Source;
  if (trace.Metadata && !trace.Metadata->empty()) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *trace.Metadata) meta[k] = v;
    out["metadata"] = std::move(meta);
  }
  if (trace.ZelID != 0) out["zelId"] = trace.ZelID;
  return out;
}

// One pass over the list: the first match takes the value but keeps its own spelling of the name,
// and later matches are erased. Setting X-Trace-Id to t1 on [x-trace-id: old, Other: o,
// X-TRACE-ID: z] leaves [x-trace-id: t1, Other: o].
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!strutil::EqualFold(it->first, name)) {
      ++it;
      continue;
    }
    if (!placed) {
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      // erase returns the entry after the removed one, so the iterator must not be advanced again.
      it = headers.erase(it);
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

void ApplyHeaders(const TraceContext* trace, Headers& headers) {
  if (!trace) return;
  if (!trace->TraceID.empty()) SetHeader(headers, "X-Trace-Id", trace->TraceID);
  if (!trace->Source.empty()) SetHeader(headers, "X-Source", trace->Source);
  if (trace->Metadata && !trace->Metadata->empty()) {
    nlohmann::json meta = nlohmann::json::object();  // std::map: keys ascending
    for (const auto& [k, v] : *trace->Metadata) meta[k] = v;
    SetHeader(headers, "X-Metadata", jsonstrict::Encode(meta));
  }
  if (!trace->ExecutionID.empty()) SetHeader(headers, "X-Cli-Execution-Id", trace->ExecutionID);
  if (!trace->MessageID.empty()) SetHeader(headers, "X-Cli-Message-Id", trace->MessageID);
  // Only 0 means absent; a negative id such as -5 is sent as "-5".
  if (trace->ZelID != 0) SetHeader(headers, "X-Cli-Zel-Id", fmt::format("{}", trace->ZelID));
  // The account travels twice: as stored inside X-Metadata, and trimmed here, so " 42 " becomes
  // "42".
  if (trace->Metadata) {
    auto it = trace->Metadata->find("accountId");
    if (it != trace->Metadata->end()) {
      std::string account(strutil::TrimSpace(it->second));
      if (!account.empty()) SetHeader(headers, "tarvoId", std::move(account));
    }
  }
}

std::string ExtractTraceIDFromHeaders(const Headers& headers) {
  for (std::string_view name : {"X-Trace-Id", "X-Request-Id", "X-Chimely-Trace-Id"}) {
    std::string v = HeaderValue(headers, name);
    if (!v.empty()) return v;
  }
  return {};
}

errors::ServerDiagnostics ExtractServerDiagnostics(std::string_view body) {
  errors::ServerDiagnostics out;
  if (body.empty()) return out;
  auto decoded = jsonstrict::Decode(body);
  if (!decoded || !decoded->is_object()) return out;
  const auto& obj = *decoded;
  // A known member of the wrong type spoils the whole body (typed decoding);
  // null counts as missing.
  auto text = [&](const char* key, std::string& dst) {
    // Returns false only for a value that is present, not null and not a text; a missing member
    // leaves dst empty and passes.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  // Values wait in locals until every member has passed its check, so an early return hands back
  // an untouched result and never a half-filled one.
  std::string traceID, traceCamel, code, errorCode, detail;
  if (!text("trace_id", traceID) || !text("traceId", traceCamel) || !text("code", code) ||
      !text("errorCode", errorCode) || !text("technical_detail", detail)) {
    return out;
  }
  std::optional<bool> retryable;
  if (auto it = obj.find("retryable"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return out;
    retryable = it->get<bool>();
  }
  // An empty text counts as missing: trace_id "" with traceId "tc" gives "tc". The error code
  // falls back the same way.
  out.TraceID = !traceID.empty() ? traceID : traceCamel;
  out.ServerErrorCode = !code.empty() ? code : errorCode;
  out.TechnicalDetail = detail;
  out.ServerRetryable = retryable;
  return out;
}

errors::ServerDiagnostics ExtractServerDiagnosticsFromMap(const nlohmann::ordered_json& object) {
  errors::ServerDiagnostics out;
  if (!object.is_object() || object.empty()) return out;
  // A mistyped or empty member moves the search on to the next key: code 42 with errorCode "E2"
  // gives "E2".
  auto firstText = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* key : keys) {
      auto it = object.find(key);
      // The type test has to come first, since get_ref throws when the value is not a string.
      if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
    return {};
  };
  out.TraceID = firstText({"trace_id", "traceId"});
  out.ServerErrorCode = firstText({"code", "errorCode"});
  if (auto it = object.find("technical_detail"); it != object.end() && it->is_string()) {
    out.TechnicalDetail = it->get<std::string>();
  }
  if (auto it = object.find("retryable"); it != object.end() && it->is_boolean()) {
    out.ServerRetryable = it->get<bool>();
  }
  return out;
}

}  // namespace sellbox::transport
