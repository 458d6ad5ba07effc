// What an error shows: the one-line public message (labels by layer, phase and reason), the compact or verbose
// payload, and the redaction of upstream texts (bearer tokens, JWTs, secret pairs, emails, URLs). Every text is
// redacted before it is cut, so no part of a secret survives the cut, and registered secrets are masked last.
#include "errors/display.hpp"

#include "errors/rate_limit.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "errors/registry.hpp"
#include "errors/secrets.hpp"
#include "errors/text.hpp"

namespace sellbox::errors {

namespace {

using detail::asciiLower;
using detail::decodeRune;
using detail::isBlank;
using detail::trimSpace;

constexpr std::array<ReasonLabel, 42> kMCPReasonLabels{{
    {"empty_tool_result", "MCP 返回空结果"},
    {"gateway_timeout", "网关响应超时"},
    {"request_canceled", "请求已取消"},
    {"upstream_timeout", "上游服务超时"},
    {"obx_upload_failed", "MCP 文件上传失败"},
    {"upload_command_not_found", "MCP 上传命令不存在"},
    {"mcp_upstream_rejected", "上游拒绝请求"},
    {"mcp_auth_failed", "上游鉴权失败"},
    {"mcp_rate_limited", "上游限流"},
    {"mcp_resource_not_found", "上游资源不存在"},
    {"mcp_upstream_internal_error", "上游内部错误"},
    {"mcp_unclassified_error", "上游错误未分类"},
    {"gateway_transport_error", "网关传输失败"},
    {"gateway_unreachable", "网关不可达"},
    {"gateway_http_error", "网关返回 HTTP 错误"},
    {"read_response_error", "读取网关响应失败"},
    {"transport_error", "MCP 传输失败"},
    {"decode_data_error", "MCP 响应数据无效"},
    {"decode_envelope_error", "网关响应格式无效"},
    {"gateway_error", "网关返回失败"},
    {"rpc_error", "RPC 调用错误"},
    {"mcp_invalid_response", "MCP 响应无效"},
    {"monitor_live_data_unavailable", "监控未获得可用实时数据"},
    {"recipient_unavailable", "接收方不可用"},
    {"qmv_publish_outcome_ambiguous", "QMV 发品结果待核对"},
    {"qmv_publish_business_failed", "QMV 发品业务校验失败"},
    {"gateway_auth_rejected", "网关鉴权失败"},
    {"reception_strategy_mutation_outcome_unknown", "MCP 写操作结果未知"},
    {"remote_write_outcome_unknown", "远程写操作结果未知"},
    {"send_outcome_unknown", "发送结果未知"},
    {"partial_stage_failure", "下载阶段部分失败"},
    {"mcp_tool_not_found", "MCP 工具未注册"},
    {"material_submit_failed", "素材解析提交失败"},
    {"material_submit_no_key", "素材解析未返回任务标识"},
    {"material_result_query_failed", "素材解析结果查询失败"},
    {"material_analysis_failed", "云端素材解析任务失败"},
    {"material_result_url_not_found", "素材解析产物地址缺失"},
    {"material_json_download_failed", "素材解析产物下载失败"},
    {"material_json_invalid", "素材解析产物不是合法 JSON"},
    {"optimize_score_query_failed", "商品质量分查询失败"},
    {"optimize_context_query_failed", "商品编辑上下文查询失败"},
    {"optimize_submit_transport_failed", "诊断优化任务提交失败"},
}};

struct PhaseLabel {
  std::string_view phase;
  std::string_view label;
};

constexpr std::array<PhaseLabel, 7> kPhaseLabels{{
    {"startup", "CLI 启动失败"},
    {"command_resolution", "CLI 命令解析失败"},
    {"validation", "CLI 参数校验失败"},
    {"auth", "CLI 认证失败"},
    {"discovery", "CLI 命令目录加载失败"},
    {"output", "CLI 输出处理失败"},
    {"internal", "CLI 内部错误"},
}};

constexpr std::string_view kInternalLabel = "CLI 内部错误";

// Internal failures whose message says in the program's own words what
// happened (a time-out, an interrupted wait, failed health checks): their
// message, redacted, follows their own label. Any other internal failure
// shows its redacted message after the phase label: the label alone tells an
// agent nothing to act on.
constexpr std::array<ReasonLabel, 10> kOwnInternalLabels{{
    {"timeout", "CLI 执行超时"},
    {"cli_wait_cancelled", "CLI 执行已中断"},
    {"health_check_failed", "CLI 健康检查未通过"},
    {"message_filter_locked", "CLI 消息筛选已在运行"},
    {"send_outcome_unknown", "CLI 发送结果未知"},
    // A damaged local state file is no parameter of the caller's.
    {"remote_write_claim_damaged", "CLI 本地写入记录已损坏"},
    {"remote_write_claim_unavailable", "CLI 本地写入记录无法保存"},
    {"remote_write_in_progress", "CLI 同一写操作正在进行或刚完成"},
    {"send_in_progress", "CLI 同一消息正在发送"},
    {"remote_write_unrecorded", "远程写操作已完成，结果未能记录"},
}};

std::string_view ownInternalLabel(std::string_view reason) {
  for (const auto& row : kOwnInternalLabels) {
    if (row.reason == reason) return row.label;
  }
  return {};
}

std::string_view phaseLabel(std::string_view phase) {
  for (const auto& row : kPhaseLabels) {
    if (row.phase == phase) return row.label;
  }
  return "CLI 执行失败";
}

struct TextRow {
  std::string_view key;
  std::string_view text;
};

constexpr TextRow kReasonActions[] = {
    {"rpc_error", "Retry with backoff or inspect upstream availability."},
    {"transport_error", "Retry with backoff or inspect upstream availability."},
    {"unknown_flag", "Remove or correct the unknown flag."},
    {"unknown_command", "Run `sellbox schema --format json` to discover available command paths, then retry with a valid command."},
    {"unknown_parameter", "Remove the positional argument or bind it to a named flag."},
    {"missing_required_parameter", "Read the command schema and provide all required parameters."},
    {"invalid_parameter_value", "Fix the invalid local parameter before retrying; no upstream request was sent."},
    {"binary_corrupt", "The sellbox binary failed integrity or launch checks. Do not retry; run `sellbox doctor binary` to diagnose, then reinstall the binary or fix SELLBOX_BIN."},
    {"binary_unhealthy", "sellbox doctor binary diagnosed the sellbox binary as unusable. Do not retry; follow the diagnosis recommendations, then reinstall the binary or fix SELLBOX_BIN."},
    {"provider_binary_missing", "The sellbox binary could not be located. Do not retry; set SELLBOX_BIN to a valid native sellbox executable or reinstall."},
    {"gateway_timeout", "Local gateway did not respond in time. Wait a few seconds and retry. If persistent, check if Tarvo Desktop is responsive."},
    {"upstream_timeout", "The upstream MCP server did not respond within the timeout window. Retry after 3-5 seconds, or reduce batch concurrency."},
    {"mcp_auth_failed", "Refresh authentication with `sellbox auth login`, then retry the MCP operation."},
    {"mcp_rate_limited", "Retry the MCP operation with backoff after the upstream rate-limit window resets."},
    {"mcp_invalid_response", "Retry once; if the response remains invalid, report the trace ID to the MCP owner."},
    {"mcp_resource_not_found", "Refresh `sellbox schema`, verify the tool or resource identifier, then retry."},
    {"mcp_unclassified_error", "Keep the trace ID and server error code, then report the unclassified MCP failure."},
    {"mcp_upstream_internal_error", "Retry once; if it still fails, report the trace ID and server error code to the MCP owner."},
    {"recipient_unavailable", "The recipient account is unavailable. Do not retry automatically; refresh the recipient list before sending again."},
};

// The same advice for an error that carries no trace ID: a hint never asks
// for what the error does not print.
constexpr TextRow kReasonActionsWithoutTrace[] = {
    {"mcp_invalid_response", "Retry once; if the response remains invalid, report the error message to the MCP owner."},
    {"mcp_unclassified_error", "Keep the error message and any server error code, then report the unclassified MCP failure."},
    {"mcp_upstream_internal_error", "Retry once; if it still fails, report the error message and any server error code to the MCP owner."},
};

constexpr TextRow kSubreasonActions[] = {
    {"not_found", "Use a fresh identifier returned by the current workflow or poll again after a short delay if the task is still running."},
    {"async_not_ready", "Use a fresh identifier returned by the current workflow or poll again after a short delay if the task is still running."},
    {"rate_limit", "Retry with backoff after the upstream rate limit window resets."},
    {"auth_failed", "Refresh authentication with `sellbox auth login`, then retry the command."},
    {"quota_or_limit", "Reduce the requested amount or resolve the quota/limit in the upstream system before retrying."},
    {"upstream_error", "Retry once; if it still fails, keep trace_id/request_id and report the upstream error."},
};

template <std::size_t N>
std::string_view lookupText(const TextRow (&rows)[N], std::string_view key) {
  for (const auto& row : rows) {
    if (row.key == key) return row.text;
  }
  return {};
}

// --- redaction ----------------------------------------------------------

// The patterns are ASCII, so matching bytes (Latin-1) is the same as matching
// code points on valid UTF-8, and an invalid byte still counts as part of a
// value instead of ending it early and leaving the rest of a secret behind.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& bearerPattern() {
  static const RE2 re(R"re((?i)\bbearer\s+[a-z0-9._~+/=-]+)re", byteOptions());
  return re;
}

const RE2& jwtPattern() {
  static const RE2 re(R"re(\beyJ[a-zA-Z0-9_-]{10,}\.[a-zA-Z0-9_-]{10,}(?:\.[a-zA-Z0-9_-]{10,})?\b)re",
                      byteOptions());
  return re;
}

// Secret key, separator and value. The key may carry the closing quote of a
// JSON member name, so `"password": "x"` is caught as well as `password=x`;
// a double-quoted value may contain JSON escapes such as \".
// Groups: 1 key, 2 closing quote of the key, 3 separator, 4 double-quoted
// value, 5 single-quoted value (6 the bare value, unused).
const RE2& secretPairPattern() {
  static const RE2 re(
      R"re((?i)\b(authorization|x-user-access-token|client[_-]?secret|access[_-]?token|refresh[_-]?token|)re"
      R"re(api[_-]?key|password|cookie|credential|secret|token)("?)\s*([:=])\s*)re"
      R"re((?:("(?:[^"\\]|\\.)*")|('[^']*')|([^\s,;&]+)))re",
      byteOptions());
  return re;
}

const RE2& emailPattern() {
  static const RE2 re(R"re((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)re", byteOptions());
  return re;
}

const RE2& urlPattern() {
  static const RE2 re(R"re((?i)\bhttps?://[^\s<>]+)re", byteOptions());
  return re;
}

const RE2& ipv4Pattern() {
  static const RE2 re(R"re(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b)re", byteOptions());
  return re;
}

const RE2& longNumberPattern() {
  static const RE2 re(R"re(\b[0-9]{7,}\b)re", byteOptions());
  return re;
}

void replaceAll(std::string& text, const RE2& re, std::string_view marker) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(marker.data(), marker.size()));
}

// The scheme stays in front of a blanked bearer token.
const std::string& bearerMarker() {
  static const std::string marker = "Bearer " + std::string(kRedactedMarker);
  return marker;
}

// Keeps key, key quote and separator and drops the blanks around the
// separator. When the key is a quoted JSON member name, a quoted value keeps
// its quotes ("access_token":"[REDACTED]"), so a JSON fragment stays valid
// JSON and the quotes of the rest of the text stay balanced for whoever reads
// or parses it next; every other form reads key, separator and the bare
// marker (token=[REDACTED]).
std::string redactSecretPairs(std::string_view text) {
  const RE2& re = secretPairPattern();
  constexpr int kGroups = 7;
  re2::StringPiece groups[kGroups];
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, kGroups)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out.append(groups[1].data(), groups[1].size());
    out.append(groups[2].data(), groups[2].size());
    out.append(groups[3].data(), groups[3].size());
    const bool jsonKey = !groups[2].empty();
    const bool quoted = groups[4].data() != nullptr || groups[5].data() != nullptr;
    if (jsonKey && quoted) {
      const char quote = groups[4].data() != nullptr ? '"' : '\'';
      out += quote;
      out += kRedactedMarker;
      out += quote;
    } else {
      out += kRedactedMarker;
    }
    pos = start + groups[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

// --- upstream message search ------------------------------------------------

// Lone UTF-16 surrogate escapes become \ufffd so that the parser accepts what
// a lenient decoder would (it replaces them); paired ones stay.
std::string replaceLoneSurrogates(std::string_view text) {
  const auto hex4 = [&](std::size_t at, unsigned& value) {
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    unsigned unit = 0;
    if (text[i + 1] != 'u' || !hex4(i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && hex4(i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

// Parses the whole text as one JSON value. Invalid UTF-8 inside strings is
// replaced rather than rejected, so a JSON reply is recognised as JSON (and
// then never shown raw) even when it carries broken bytes.
std::optional<nlohmann::json> parseWhole(std::string_view text) {
  std::string cleaned = replaceLoneSurrogates(detail::validUTF8(text));
  try {
    nlohmann::json value = nlohmann::json::parse(cleaned, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::string searchMessage(const nlohmann::json& value, int depth) {
  if (depth > 3 || value.is_null()) return {};
  if (value.is_string()) return std::string(trimSpace(value.get_ref<const std::string&>()));
  if (!value.is_object()) return {};
  for (const char* key : {"message", "errorMessage", "error_message", "errorMsg", "error_msg", "detail"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!isBlank(text)) return std::string(trimSpace(text));
  }
  for (const char* key : {"error", "data", "result"}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    std::string found = searchMessage(*it, depth + 1);
    if (!found.empty()) return found;
  }
  return {};
}

bool looksLikeHTML(std::string_view text) {
  const std::string lower = asciiLower(trimSpace(text));
  return lower.starts_with("<!doctype") || lower.starts_with("<html");
}

// --- payloads -----------------------------------------------------------------

std::string getenvString(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

nlohmann::ordered_json policyJSON(const RetryPolicy& policy) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["strategy"] = policy.strategy;
  if (policy.max_attempts > 0) out["max_attempts"] = policy.max_attempts;
  out["retryable"] = policy.retryable;
  return out;
}

bool hasDetails(const Structured& s) { return s.Details && s.Details->is_object() && !s.Details->empty(); }

nlohmann::ordered_json compactPayload(const Error& err, const Structured& s) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  const std::string message = PublicMessage(err);
  if (!message.empty()) {
    p["error"] = message;
    p["message"] = message;
  }
  p["exit_code"] = s.ExitCode != 0 ? s.ExitCode : categoryExitCode(s.Category);
  if (!s.Layer.empty()) p["error_layer"] = s.Layer;
  if (!s.Phase.empty()) p["error_phase"] = s.Phase;
  p["reason"] = s.Reason.empty() ? defaultReasonForCategory(s.Category) : s.Reason;
  if (std::string subreason = WrittenSubreason(s); !subreason.empty()) p["subreason"] = std::move(subreason);
  if (!s.UpstreamMessage.empty()) p["upstream_message"] = s.UpstreamMessage;
  std::string operation = s.Operation;
  if (operation.empty() && s.Layer == "mcp") operation = "tools/call";
  if (!operation.empty()) p["operation"] = operation;
  if (!s.ServerKey.empty()) p["server_key"] = s.ServerKey;
  p["retryable"] = RetryableAdvice(err).value_or(false);
  if (!s.ServerDiag.TraceID.empty()) p["trace_id"] = s.ServerDiag.TraceID;
  if (!s.ServerDiag.ServerErrorCode.empty()) p["server_error_code"] = s.ServerDiag.ServerErrorCode;
  if (hasDetails(s)) p["details"] = *s.Details;
  if (std::string next = nextActionForError(s); !next.empty()) p["next_action"] = next;
  return p;
}

nlohmann::ordered_json verbosePayload(const Error& err, const Structured& s) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  const std::string message = PublicMessage(err);
  p["error"] = message;
  p["category"] = static_cast<int>(s.Category);
  p["error_layer"] = s.Layer;
  p["error_phase"] = s.Phase;
  p["exit_code"] = ExitCode(err);
  p["message"] = message;
  if (!s.Operation.empty()) p["operation"] = s.Operation;
  if (!s.ServerKey.empty()) p["server_key"] = s.ServerKey;
  if (!s.Reason.empty()) p["reason"] = s.Reason;
  if (std::string subreason = WrittenSubreason(s); !subreason.empty()) p["subreason"] = std::move(subreason);
  if (!s.UpstreamMessage.empty()) p["upstream_message"] = s.UpstreamMessage;
  p["retryable"] = RetryableAdvice(err).value_or(false);
  if (!s.Hint.empty()) p["hint"] = s.Hint;
  if (!s.Suggestions.empty()) p["suggestions"] = s.Suggestions;
  if (!s.Actions.empty()) p["actions"] = s.Actions;
  if (hasDetails(s)) p["details"] = *s.Details;
  if (std::string next = nextActionForError(s); !next.empty()) p["next_action"] = next;
  if (auto policy = retryPolicyForError(s)) p["retry_policy"] = policyJSON(*policy);
  if (long long delay = retryAfterMSForError(s); delay > 0) p["retry_after_ms"] = delay;
  if (!s.Snapshot.empty()) p["snapshot_path"] = s.Snapshot;
  if (!s.JQExpr.empty()) p["jq_expr"] = s.JQExpr;
  if (!s.JQStage.empty()) p["jq_stage"] = s.JQStage;
  if (!s.ServerDiag.TraceID.empty()) p["trace_id"] = s.ServerDiag.TraceID;
  if (!s.ServerDiag.ServerErrorCode.empty()) p["server_error_code"] = s.ServerDiag.ServerErrorCode;
  if (!s.ServerDiag.TechnicalDetail.empty()) p["technical_detail"] = s.ServerDiag.TechnicalDetail;
  return p;
}

}  // namespace

std::span<const ReasonLabel> mcpReasonLabels() { return kMCPReasonLabels; }

// --- display ----------------------------------------------------------------

namespace {

std::size_t runeCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decodeRune(text, i).size;
  return n;
}

// Cut to `limit` characters, keeping a short last ": cause" whole: in
// "read /long/path: File name too long" the cause is what matters, and a
// long path before it must not push it out.
std::string cutKeepingCause(std::string_view text, int limit) {
  const std::string joined = truncateDisplayMessage(text, 0);
  if (runeCount(joined) <= static_cast<std::size_t>(limit)) return joined;
  if (const std::size_t colon = joined.rfind(": "); colon != std::string::npos && colon > 0) {
    const std::string_view cause = std::string_view(joined).substr(colon + 2);
    const std::size_t n = runeCount(cause);
    if (n > 0 && n <= static_cast<std::size_t>(limit) / 2) {
      return truncateDisplayMessage(std::string_view(joined).substr(0, colon), limit - static_cast<int>(n) - 2) +
             ": " + std::string(cause);
    }
  }
  return truncateDisplayMessage(joined, limit);
}

// The label, then the redacted text cut for display; the label alone when
// the text is blank.
std::string labelledRedacted(std::string_view label, std::string_view text) {
  std::string out(label);
  if (isBlank(text)) return out;
  return out + "：" + cutKeepingCause(RedactSecrets(trimSpace(text)), 200);
}

std::string publicMessage(const Error& err) {
  const Structured* s = err.Find();
  if (!s) return labelledRedacted(kInternalLabel, err ? err.Text() : std::string());
  if (s->Layer == "mcp") {
    std::string_view label = "上游调用未成功";
    for (const auto& row : kMCPReasonLabels) {
      if (row.reason == s->Reason) {
        label = row.label;
        break;
      }
    }
    std::string out = "MCP 调用失败：";
    out += label;
    // Redacted before the cut, which could otherwise leave half a secret behind.
    std::string upstream = RedactSecrets(trimSpace(s->UpstreamMessage));
    // Without upstream text, the cause this program found (details.cause).
    if (upstream.empty() && hasDetails(*s)) {
      if (auto it = s->Details->find("cause"); it != s->Details->end() && it->is_string()) {
        upstream = RedactSecrets(trimSpace(it->get_ref<const std::string&>()));
      }
    }
    if (!upstream.empty()) {
      out += "（";
      out += truncateDisplayMessage(upstream, 200);
      out += "）";
    }
    return out;
  }
  if (std::string_view label = ownInternalLabel(s->Reason); !label.empty() && !isBlank(s->Message)) {
    // These texts are the program's own and may name a path, which a cut at
    // 200 characters would lose; the bound only stops a runaway text.
    return std::string(label) + "：" + truncateDisplayMessage(RedactSecrets(trimSpace(s->Message)), 1000);
  }
  std::string out(phaseLabel(s->Phase));
  if (s->Reason == "cli_panic") return out + "：已恢复 panic";
  if (s->Phase == "internal") return labelledRedacted(out, s->Message);
  if (isBlank(s->Message)) return out;
  return out + "：" + std::string(trimSpace(s->Message));
}

}  // namespace

std::string PublicMessage(const Error& err) { return MaskRegisteredSecrets(publicMessage(err)); }

std::string SafeUpstreamMessage(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return {};
  if (auto value = parseWhole(text)) {
    text = searchMessage(*value, 0);
    if (text.empty()) return {};
  }
  if (looksLikeHTML(text)) return {};
  text = MaskRegisteredSecrets(text);
  replaceAll(text, bearerPattern(), bearerMarker());
  replaceAll(text, jwtPattern(), kRedactedMarker);
  text = redactSecretPairs(text);
  return truncateDisplayMessage(text, 200);
}

std::string RedactSecrets(std::string_view raw) {
  std::string text = MaskRegisteredSecrets(raw);
  replaceAll(text, bearerPattern(), bearerMarker());
  replaceAll(text, jwtPattern(), kRedactedMarker);
  return redactSecretPairs(text);
}

std::string QuoteUpstream(std::string_view raw, int limit) { return truncateDisplayMessage(RedactSecrets(raw), limit); }

std::string SafeTelemetryUpstreamMessage(std::string_view raw) {
  std::string text = SafeUpstreamMessage(raw);
  if (text.empty()) return {};
  replaceAll(text, urlPattern(), "[REDACTED_URL]");
  replaceAll(text, emailPattern(), "[REDACTED_EMAIL]");
  replaceAll(text, ipv4Pattern(), "[REDACTED_IP]");
  replaceAll(text, longNumberPattern(), "[REDACTED_ID]");
  return truncateDisplayMessage(text, 200);
}

std::string truncateDisplayMessage(std::string_view text, int limit) {
  // Collapse white space runs; an invalid byte is a character of its own and
  // never white space, so byte sequences are copied whole.
  std::string joined;
  joined.reserve(text.size());
  bool pendingBlank = false;
  std::size_t count = 0;
  std::size_t cut = std::string::npos;  // byte offset after `limit` characters
  for (std::size_t i = 0; i < text.size();) {
    const auto rune = decodeRune(text, i);
    if (rune.valid && detail::isSpace(rune.cp)) {
      pendingBlank = !joined.empty();
      i += rune.size;
      continue;
    }
    if (pendingBlank) {
      if (limit > 0 && count == static_cast<std::size_t>(limit)) cut = joined.size();
      joined += ' ';
      ++count;
      pendingBlank = false;
    }
    if (limit > 0 && count == static_cast<std::size_t>(limit)) cut = joined.size();
    joined.append(text.substr(i, rune.size));
    ++count;
    i += rune.size;
  }
  if (limit <= 0 || count <= static_cast<std::size_t>(limit)) return joined;
  std::string out(trimSpace(std::string_view(joined).substr(0, cut)));
  out += "…";
  return out;
}

// --- payloads -----------------------------------------------------------------

nlohmann::ordered_json Payload(const Error& err) { return PayloadWithDetail(err, DetailModeFromEnv()); }

nlohmann::ordered_json PayloadWithDetail(const Error& err, std::string_view mode) {
  Error target = err.FindError();
  if (!target) {
    target = err ? NewInternal(err.Text(), {WithCause(err)}) : NewInternal("unknown CLI error");
  }
  const Structured& s = *target.Self();
  nlohmann::ordered_json payload = errorDetailVerbose(mode) ? verbosePayload(target, s) : compactPayload(target, s);
  MaskRegisteredSecretsIn(payload);
  return payload;
}

std::string DetailModeFromEnv() {
  const std::string value = asciiLower(trimSpace(getenvString("SELLBOX_AGENT_ERROR_DETAIL")));
  if (value.empty() || value == "auto") return agentModeFromEnv() ? "compact" : "verbose";
  if (value == "compact" || value == "minimal") return "compact";
  if (value == "verbose" || value == "full") return "verbose";
  return value;
}

bool errorDetailVerbose(std::string_view mode) {
  const std::string value = asciiLower(trimSpace(mode));
  return value != "compact" && value != "minimal";
}

bool agentModeFromEnv() { return !explicitlyFalse(getenvString("SELLBOX_AGENT_MODE")); }

bool explicitlyFalse(std::string_view value) {
  const std::string v = asciiLower(trimSpace(value));
  return v == "0" || v == "n" || v == "no" || v == "off" || v == "false";
}

bool truthy(std::string_view value) {
  const std::string v = asciiLower(trimSpace(value));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

// --- retry guidance -----------------------------------------------------------

namespace {

// A reason that says a write's outcome is unknown: nothing about it is worth
// retrying; what happened is checked first.
bool outcomeUnknown(std::string_view reason) { return ImpliedOutcomeOf(reason) == ImpliedOutcome::Unknown; }

// A delay the service asked for (its Retry-After), kept in the details.
long long askedDelay(const Structured& e) {
  if (!e.Details || !e.Details->is_object()) return 0;
  auto it = e.Details->find("retry_after_ms");
  if (it == e.Details->end() || !it->is_number_integer()) return 0;
  const long long ms = it->get<long long>();
  return ms > 0 ? ms : 0;
}

bool explicitlyNotRetryable(const Structured& e) { return e.retryableSet && !e.Retryable; }

}  // namespace

// The one table of retry guidance: policy, delay and (below) the next step
// are all read from the same reason, subreason and retryable flag, so an
// error marked not retryable never comes with a retrying policy or a delay.
std::optional<RetryPolicy> retryPolicyForError(const Structured& e) {
  const std::string_view reason = trimSpace(e.Reason);
  const std::string_view subreason = trimSpace(e.Subreason);
  if (outcomeUnknown(reason)) return RetryPolicy{"check_remote_state", 0, false};
  const bool mayRetry = !explicitlyNotRetryable(e);
  if (mayRetry && IsRateLimitRecord(e)) return RetryPolicy{"exponential_backoff", 3, true};
  if (mayRetry && subreason == "async_not_ready") return RetryPolicy{"poll", 6, true};
  const ReasonSpec* spec = LookupReason(reason);
  const RetryDefault retry = spec != nullptr ? spec->Retry : RetryDefault::Unset;
  if (mayRetry && (subreason == "upstream_error" || retry == RetryDefault::WithBackoff || e.Retryable)) {
    return RetryPolicy{"retry_with_backoff", 2, true};
  }
  if (retry == RetryDefault::FixInputOrState) return RetryPolicy{"fix_input_or_state", 0, false};
  if (retry == RetryDefault::FixEnvironment) return RetryPolicy{"fix_environment", 0, false};
  return std::nullopt;
}

long long retryAfterMSForError(const Structured& e) {
  const std::string_view reason = trimSpace(e.Reason);
  const std::string_view subreason = trimSpace(e.Subreason);
  if (outcomeUnknown(reason) || explicitlyNotRetryable(e)) return 0;
  if (const long long asked = askedDelay(e); asked > 0) return asked;
  if (reason == "gateway_timeout") return 3000;
  if (reason == "upstream_timeout") return 5000;
  if (subreason == "upstream_error") return 1000;
  if (subreason == "async_not_ready") return 3000;
  if (IsRateLimitRecord(e)) return 5000;
  if (e.Retryable) return 1000;
  return 0;
}

std::optional<bool> RetryableDecided(const Error& err) {
  const Structured* s = err.Find();
  if (!s) return std::nullopt;
  if (outcomeUnknown(trimSpace(s->Reason))) return false;
  if (s->retryableSet) return s->Retryable;
  return std::nullopt;
}

std::optional<bool> RetryableAdvice(const Error& err) {
  if (auto decided = RetryableDecided(err)) return decided;
  const Structured* s = err.Find();
  if (!s) return std::nullopt;
  // Unset: what the policy says, so flag and policy never disagree.
  if (auto policy = retryPolicyForError(*s)) return policy->retryable;
  return std::nullopt;
}

std::optional<RetryPolicy> RetryPolicyValue(const Error& err) {
  const Structured* s = err.Find();
  if (!s) return std::nullopt;
  auto policy = retryPolicyForError(*s);
  if (!policy || isBlank(policy->strategy)) return std::nullopt;
  return policy;
}

std::optional<long long> RetryAfterMSValue(const Error& err) {
  const Structured* s = err.Find();
  if (!s) return std::nullopt;
  if (s->retryableSet && !s->Retryable) return std::nullopt;
  const long long delay = retryAfterMSForError(*s);
  if (delay <= 0) return std::nullopt;
  return delay;
}

namespace {

// A table text that says "Retry once; if ..., <what to report>" for an error
// marked not retryable: the advice to report stays, the retry goes.
std::string withoutRetry(const Structured& e, std::string_view text) {
  constexpr std::string_view lead = "Retry once; if ";
  if (!e.retryableSet || e.Retryable || !text.starts_with(lead)) return std::string(text);
  const std::size_t comma = text.find(", ", lead.size());
  if (comma == std::string_view::npos) return std::string(text);
  return "Do not retry automatically; " + std::string(text.substr(comma + 2));
}

}  // namespace

std::string nextActionForError(const Structured& e) {
  // A hint or action that advises a retry the error rules out is told as
  // the tables are: the advice to report stays.
  if (!e.Actions.empty()) return withoutRetry(e, e.Actions.front());
  if (!isBlank(e.Hint)) return withoutRetry(e, trimSpace(e.Hint));
  // A gateway failure that says nothing of its own: the flag decides
  // between sending the same request again and changing it.
  if (e.Reason == "gateway_http_error" || e.Reason == "gateway_transport_error" || e.Reason == "read_response_error") {
    if (IsRateLimitRecord(e) && !explicitlyNotRetryable(e)) {
      return "Rate limited: retry the same command after error.retry_after_ms milliseconds (a few seconds when it is "
             "absent).";
    }
    if (e.Retryable) {
      return "Retry the same command after error.retry_after_ms milliseconds (a few seconds when it is absent); if it "
             "keeps failing, check that Tarvo Desktop and the upstream service are up.";
    }
  }
  if (e.Reason == "mcp_upstream_rejected" || e.Reason == "business_error") {
    const std::string subreason = WrittenSubreason(e);
    std::string_view text = lookupText(kSubreasonActions, subreason);
    // Only a subreason that is there can be inspected.
    if (text.empty()) {
      text = isBlank(subreason) ? "Inspect error.message and retry only after fixing the input or upstream state."
                                : "Inspect error.subreason and retry only after fixing the input or upstream state.";
    }
    if (subreason == "upstream_error" && e.ServerDiag.TraceID.empty()) {
      text = "Retry once; if it still fails, report the upstream error message.";
    }
    return withoutRetry(e, text);
  }
  if (e.ServerDiag.TraceID.empty()) {
    if (std::string_view text = lookupText(kReasonActionsWithoutTrace, e.Reason); !text.empty()) {
      return withoutRetry(e, text);
    }
  }
  if (std::string_view text = lookupText(kReasonActions, e.Reason); !text.empty()) return withoutRetry(e, text);
  if (e.Phase == "output") {
    return "Check the jq expression, output format, and destination permissions, then retry locally.";
  }
  if (e.Phase == "internal") return "Keep the recovery event or trace ID and inspect local CLI logs before retrying.";
  if (e.Phase == "discovery") return "Refresh the CLI command catalog and verify the local environment, then retry.";
  return {};
}

std::string fallbackNextActionForError(const Structured& e) {
  switch (e.Category) {
    case Category::Validation:
      return "Fix the input error.message names (see the command's --help or sellbox schema), then run it again.";
    case Category::Auth: return "Restore the login or the desktop connection error.message names, then run it again.";
    case Category::API:
      if (e.Retryable) return "Retry the same command after a short pause; if it keeps failing, read error.message.";
      return "Read error.message for what the service refused; change the request before sending it again.";
    case Category::Discovery: return "Refresh the CLI command catalog and verify the local environment, then retry.";
    case Category::Internal: return "Keep the recovery event or trace ID and inspect local CLI logs before retrying.";
  }
  return "Read error.message and error.reason, fix the cause, then run the command again.";
}

}  // namespace sellbox::errors
