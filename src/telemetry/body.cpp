// The pieces every event body shares: the fixed keys and the ext block, the
// trace fields and the allow-listed dimensions.
#include "telemetry/body.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

#include "strutil/float_text.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include "telemetry/reasons.hpp"
namespace sellbox::telemetry_internal {
namespace {

using telemetry::JSONNumber;
using telemetry::Value;

// Only these names are copied to the top level by copyTraceFields. The two request ids are left
// out because they need the precedence rule handled there.
constexpr std::array<std::string_view, 14> kTraceFields = {
    "messageId", "conversationId", "agentId", "turnId",    "workflowId",  "toolCallId", "queryChainId",
    "traceId",   "parentSpanId",   "spanId",  "sessionId", "workspaceId", "clientId",   "channelId"};

// One key with the complete set of texts that may be sent for it. The views don't own their text,
// so entries must refer to literals or constants that live as long as the program.
struct Enumerated {
  std::string_view key;
  std::vector<std::string_view> allowed;
};

// Built on the first call and then shared. A text missing from a list is dropped without an error,
// so a new status or reason has to be added here before it can appear in an event.
const std::vector<Enumerated>& enumeratedDimensions() {
  static const std::vector<Enumerated> table = {
      {"agent_output_contract", {"v1", "v2"}},
      {"catalog_candidate", {"accepted", "suspect", "unusable"}},
      {"catalog_effective_source", {"live", "last_good", "seed_exact"}},
      {"catalog_cache_write", {"written", "skipped_suspect", "unchanged"}},
      {"shadow_unknown_reason",
       {"invalid_runtime_execution", "missing_runtime_execution", "missing_completion_signal",
        "missing_output_schema", "execution_conflict"}},
      {"status",
       {"success", "partial_success", "failed", "no_data_found", "resume_ready", "started", "running", "completed",
        "stale", "ok", "no_data", "partial_data"}},
      {"jobStatus", {"started", "running", "completed", "failed", "stale", "partial_success"}},
      {"errorReason",
       {"pending_conversations", "run_budget_exceeded", "part_already_attempted", "part_failed", "part_not_ready",
        telemetry::reasons::kManifestNotReady, telemetry::reasons::kManifestLocked, "merge_failed", "missing_final_artifact", telemetry::reasons::kCollectionFailed,
        "worker_start_failed", "worker_failed", "result_write_failed", "empty_result", "worker_heartbeat_timeout",
        "completed_without_result", "completed_without_analysis_ready"}},
      {"workflow", {"chat-analysis"}},
      {"sceneType", {"AUTO_RECEPTION", "CHAT_RECEPTION"}},
  };
  return table;
}

// Keys whose value must be a real bool. The text "true" or the number 1 is dropped, not converted.
const std::set<std::string, std::less<>>& booleanDimensions() {
  static const std::set<std::string, std::less<>> keys = {
      "v2_errors_enabled", "v2_execution_enabled", "contract_marker_emitted", "retryable_known",
      "retry_policy_present", "preflight_rejected", "async_state_persisted", "async_receipt_emitted",
      "compact_receipt_preserved", "execution_metadata_conflict", "hasReceipt", "hasWeeklyReport", "hasOutputFile",
      "hasCompactFile", "hasResumeManifest", "hasDebugFile", "hasFailureSummaryFile", "hasSummaryFile",
      "hasMergeCommand", "hasNextCommand", "hasRawResultOutput", "hasStrategyId", "hasResultSummary",
      "hasFailureSummary", "hasChatSOPDataFile", "hasManagerReviewFile", "hasConversationAnalysis", "hasJobFile",
      "hasLogFile", "hasResultFile", "hasNextCommandArgs", "hasPollCommandArgs", "analysisReady", "background",
      "allPending", "dryRun", "partial"};
  return keys;
}

// Counts and part numbers, read by wholeNumber and limited to 0 through kMaxIntegerDimension.
const std::set<std::string, std::less<>>& integerDimensions() {
  static const std::set<std::string, std::less<>> keys = {
      "totalAccounts", "totalFailedAccounts", "totalInputConversations", "totalConversations",
      "totalConversationsWithMessages", "totalMessages", "totalFailedConversations", "totalPendingConversations",
      "totalParts", "next_part", "part", "failed_part", "count", "partFileCount", "expectedMessageFileCount",
      "manifestPartCount", "manifestCompletedPartCount", "manifestPendingPartCount", "manifestTotalParts",
      "manifestPendingParts", "manifestSucceededParts", "manifestFailedParts", "manifestCompletedParts"};
  return keys;
}

constexpr std::string_view kFloatDimension = "failureRatio";
// Passed to wholeNumber as both the integer and the float limit; a double holds this value
// exactly, so the two agree.
constexpr std::int64_t kMaxIntegerDimension = 1'000'000'000;

// Since each character must pass safeWordChar, a command followed by arguments is dropped as a
// whole: the space in "workflow.chat-analysis.run --x" is enough to refuse it.
bool safeCommandDimension(std::string_view text) {
  constexpr std::string_view prefix = "workflow.chat-analysis.";
  if (text.size() < 23 || text.size() > 128 || !strutil::StartsWith(text, prefix)) return false;
  return std::all_of(text.begin(), text.end(), safeWordChar);
}

// Signed 32/64-bit integers, floats and number texts; unsigned refused.
std::optional<double> dimensionFloat(const Value& value) {
  // Stays empty for bools, texts and unsigned integers, which the check at the end then refuses.
  std::optional<double> f;
  // A 32-bit float is widened, not rounded: 0.1f goes out as about 0.100000001.
  if (const auto* v = std::get_if<std::int32_t>(&value)) f = *v;
  else if (const auto* v = std::get_if<std::int64_t>(&value)) f = static_cast<double>(*v);
  else if (const auto* v = std::get_if<float>(&value)) f = *v;
  else if (const auto* v = std::get_if<double>(&value)) f = *v;
  else if (const auto* v = std::get_if<JSONNumber>(&value)) f = parseFloat64(v->text);
  // The NaN test is needed because number parsing accepts "nan", and NaN compares false with both
  // bounds. Infinity is refused by the upper bound.
  if (!f || std::isnan(*f) || *f < 0 || *f > 1) return std::nullopt;
  return f;
}

}  // namespace


Body newBody(std::string_view type, std::string_view name, std::string_view schema, std::string_view cliVersion,
             std::string_view cliCommit, const telemetry::TraceContext& trace) {
  Body keys = Body::array();
  // Only the key names are listed, including those that copyTraceFields doesn't know. Their values
  // are not written here.
  for (const auto& entry : trace) keys.push_back(entry.first);  // std::map: ascending byte order
  Body body = Body::object();
  body["type"] = std::string(type);
  body["name"] = std::string(name);
  body["biz"] = "sellbox";
  // A braced list whose elements are pairs starting with a text becomes a JSON object; an element
  // of another shape would turn the whole block into an array.
  body["ext"] = Body{{"source", "sellbox"},
                     {"schema", std::string(schema)},
                     {"cliVersion", firstNonEmpty({cliVersion, "dev"})},
                     {"cliCommit", firstNonEmpty({cliCommit, "none"})},
                     {"traceContextKeys", std::move(keys)}};
  return body;
}

// safeMessage must not be null. It receives the trimmed code, so its lookup sees the same text
// that is sent as errorCode.
void addErrorCode(Body& body, std::string_view code, std::string (*safeMessage)(std::string_view)) {
  const std::string trimmed = std::string(strutil::TrimSpace(code));
  if (trimmed.empty()) return;
  body["errorCode"] = trimmed;
  body["errorMessage"] = safeMessage(trimmed);
}

void copyTraceFields(Body& body, const telemetry::TraceContext& trace) {
  if (trace.empty()) return;
  // A missing key and a blank value both come back as "", so callers need only one test.
  const auto field = [&](std::string_view key) {
    auto it = trace.find(std::string(key));
    return it == trace.end() ? std::string() : std::string(strutil::TrimSpace(it->second));
  };
  for (std::string_view key : kTraceFields) {
    std::string value = field(key);
    if (!value.empty()) body[std::string(key)] = std::move(value);
  }
  const std::string requestID = field("requestId");
  const std::string userRequestID = field("userRequestId");
  // The user's id takes the requestId slot when both exist. With requestId "r1" and userRequestId
  // "u1" the body gets requestId "u1" and toolRequestId "r1"; if both are "u1", toolRequestId is
  // left out.
  if (!userRequestID.empty()) {
    body["requestId"] = userRequestID;
    if (!requestID.empty() && requestID != userRequestID) body["toolRequestId"] = requestID;
  } else if (!requestID.empty()) {
    body["requestId"] = requestID;
  }
}

// The key alone selects the rule, and the value must then pass it. An unknown key or a refused
// value is skipped silently and the remaining entries are still read.
std::optional<Body> safeOutputDimensions(const telemetry::ValueMap& dimensions) {
  Body out = Body::object();
  for (const auto& [key, value] : dimensions) {
    const auto& table = enumeratedDimensions();
    auto enumerated = std::find_if(table.begin(), table.end(), [&](const Enumerated& e) { return e.key == key; });
    if (enumerated != table.end()) {
      // Values are compared as text after trimming, so " ok " passes for "status" and is stored as
      // "ok".
      const std::string text = std::string(strutil::TrimSpace(valueText(value)));
      if (std::find(enumerated->allowed.begin(), enumerated->allowed.end(), text) != enumerated->allowed.end()) {
        out[key] = text;
      }
    } else if (key == "command") {
      const std::string text = std::string(strutil::TrimSpace(valueText(value)));
      if (safeCommandDimension(text)) out[key] = text;
    } else if (booleanDimensions().contains(key)) {
      if (const auto* b = std::get_if<bool>(&value)) out[key] = *b;
    } else if (integerDimensions().contains(key)) {
      // The result is stored as an integer even when the input was a double: 3.0 becomes 3, and
      // 2.5 is dropped.
      if (auto n = wholeNumber(value, kMaxIntegerDimension, static_cast<double>(kMaxIntegerDimension))) {
        out[key] = *n;
      }
    } else if (key == kFloatDimension) {
      if (auto f = dimensionFloat(value)) out[key] = *f;
    }
  }
  // Returning nothing instead of {} keeps an empty "dimensions" key out of the body.
  if (out.empty()) return std::nullopt;
  return out;
}

void addDimensions(Body& body, const telemetry::ValueMap& dimensions) {
  if (auto dims = safeOutputDimensions(dimensions)) body["dimensions"] = std::move(*dims);
}

// Returns an owned copy, so the views passed in need to live only until the call ends. newBody
// puts its fallback last: a version of "  " gives "dev".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string_view trimmed = strutil::TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string valueText(const telemetry::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The bool case must precede the integer fallback, which would print 1 or 0. That fallback
        // widens by signedness, so a large unsigned 64-bit value doesn't turn negative.
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, JSONNumber>) return v.text;
        else if constexpr (std::is_floating_point_v<T>) return strutil::FloatText(v);
        else return std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
      },
      value);
}

// The whole text must be consumed: "12" gives 12, while "12a", " 12", "+12" and "3.0" give
// nothing. A value beyond 64 bits is also refused.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Same whole-text rule as parseInt64. "inf" and "nan" do parse, so callers have to check the range
// themselves.
std::optional<double> parseFloat64(std::string_view text) {
  double f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return f;
}

// Explicit ranges don't depend on the locale, and bytes of multi-byte UTF-8 characters are
// refused.
bool safeWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || strutil::IsASCIIDigit(c) || c == '-' || c == '.' ||
         c == '_';
}

// maxInt must not be negative, because it is cast to unsigned for the 64-bit comparison. maxFloat
// must lie within the int64 range, since it guards the cast from double.
std::optional<std::int64_t> wholeNumber(const Value& value, std::int64_t maxInt, double maxFloat) {
  if (const auto* v = std::get_if<double>(&value)) {
    // Tested before the cast, because converting NaN or an out-of-range double to an integer is
    // undefined.
    if (!std::isfinite(*v) || std::trunc(*v) != *v || *v < 0 || *v > maxFloat) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  std::optional<std::int64_t> n;
  if (const auto* v = std::get_if<std::int32_t>(&value)) n = *v;
  else if (const auto* v = std::get_if<std::int64_t>(&value)) n = *v;
  else if (const auto* v = std::get_if<std::uint32_t>(&value)) n = static_cast<std::int64_t>(*v);
  else if (const auto* v = std::get_if<std::uint64_t>(&value)) {
    // Compared while still unsigned; 2^63 cast first would become negative.
    if (*v <= static_cast<std::uint64_t>(maxInt)) n = static_cast<std::int64_t>(*v);
  } else if (const auto* v = std::get_if<JSONNumber>(&value)) {
    // Number texts must be written as integers: "3" passes and "3.0" doesn't, although the double
    // 3.0 does.
    n = parseInt64(v->text);
  }
  if (!n || *n < 0 || *n > maxInt) return std::nullopt;
  return n;
}

double ratio(std::int64_t numerator, std::int64_t denominator) {
  if (numerator <= 0 || denominator <= 0) return 0;
  // Both sides are cast before dividing; 3 / 4 in integers would give 0 instead of 0.75.
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace sellbox::telemetry_internal
