// Finds a business failure inside a successful tool answer (errorDTO, false success flags, negative status,
// failed task lists, or failure words in plain text) and turns it into an error with a subreason, hint and
// actions. The search takes the first signal, depth first through data, result, model and payload, and the
// subreason rules run in a fixed order, a limit's code or named delay first.
#include "agentfriendly/business_error.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentfriendly/task_list.hpp"
#include "agentfriendly/values.hpp"
#include "errors/rate_limit.hpp"
#include "errors/registry.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::agentfriendly {

namespace {

// One failure as found, before it becomes an error. An empty subreason asks toError to classify
// the message, code and path; a filled one skips that step. Texts taken from the answer may still
// have blanks around them, which toError trims.
struct Signal {
  std::string path;
  std::string subreason;
  std::string message;
  std::string code;
  std::string traceID;
  std::string detail;
  // Empty when the answer says nothing, which differs from an explicit false.
  std::optional<bool> retryable;
  std::optional<long long> delayMS;  // the retry delay the answer named
};

// The payload itself is depth 0, so data.result.model is still searched and an object below it
// isn't.
constexpr int kMaxDepth = 3;

// Plain substring search without word borders: "auth" also hits "unauthorized". Case counts, so
// the word lists are in lower case and an answer's text is lowered first.
bool containsAny(std::string_view text, Keys words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string joinPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Gathers what the failing object tells, with fallback for what it lacks: an errorDTO falls back
// to the object around it, while a failed flag passes the same object twice.
Signal signalFromObject(std::string path, const Json& source, const Json& fallback) {
  Signal s;
  s.path = std::move(path);
  s.message = FirstString(&source, &fallback, {"errorMsg", "message", "msg", "error", "detail", "reason"});
  s.code = FirstString(&source, &fallback, {"errorCode", "code", "status", "statusCode"});
  s.traceID = FirstString(&source, &fallback, {"trace_id", "traceId", "requestId", "request_id"});
  s.detail = FirstString(&source, &fallback, {"technical_detail", "technicalDetail", "stack", "exception"});
  if (const Json* v = FirstValue(&source, &fallback, {"retryable"})) s.retryable = BoolValue(*v);
  s.delayMS = errors::AnswerRetryAfterMS(source);
  if (!s.delayMS) s.delayMS = errors::AnswerRetryAfterMS(fallback);
  return s;
}

// An errorDTO without any code or message is a placeholder some services
// always send.
bool isNullishDTO(const Json& dto) {
  // Trace IDs and status don't count here: a DTO holding only a traceId is still a placeholder.
  for (std::string_view key : {"errorCode", "code", "errorMsg", "message", "msg", "error"}) {
    if (const Json* v = jsonstrict::Member(dto, key); v != nullptr && !IsBlank(*v)) return false;
  }
  return true;
}

// Only a negative number fails. 0, a positive status such as 500 and a value that yields no number
// pass.
bool failedStatus(const Json& value) {
  auto n = NumericAny(value);
  return n.has_value() && *n < 0;
}

// Tests an object's own fields before its nested objects, so an outer failure wins over an inner
// one, and the first nested branch with a failure ends the search. Arrays aren't entered. The path
// grows with the descent, as in "data.result.success".
std::optional<Signal> firstFailureSignalAt(const Json& object, const std::string& path, int depth) {
  if (depth > kMaxDepth || !object.is_object() || object.empty()) return std::nullopt;

  // A placeholder DTO falls through, so the flags, the status and the nested objects below are
  // still read.
  if (const Json* dto = jsonstrict::Member(object, "errorDTO");
      dto != nullptr && dto->is_object() && !dto->empty() && !isNullishDTO(*dto)) {
    return signalFromObject(joinPath(path, "errorDTO"), *dto, object);
  }
  for (std::string_view key : {"success", "isSuccess", "businessSuccess", "ok", "processResult"}) {
    if (const Json* v = jsonstrict::Member(object, key); v != nullptr && BoolValue(*v) == false) {
      return signalFromObject(joinPath(path, key), object, object);
    }
  }
  if (const Json* v = jsonstrict::Member(object, "status"); v != nullptr && failedStatus(*v)) {
    return signalFromObject(joinPath(path, "status"), object, object);
  }
  for (std::string_view key : {"error_info", "errorInfo"}) {
    if (const Json* v = jsonstrict::Member(object, key)) {
      // The whole word must match after trimming and lowering: "FAILED" is a failure, "no error"
      // isn't.
      const std::string word = strutil::Lower(strutil::TrimSpace(AnyString(*v)));
      if (word == "failed" || word == "fail" || word == "error") {
        return signalFromObject(joinPath(path, key), object, object);
      }
    }
  }
  for (std::string_view key : {"data", "result", "model", "payload"}) {
    if (const Json* v = jsonstrict::Member(object, key); v != nullptr && v->is_object()) {
      if (auto found = firstFailureSignalAt(*v, joinPath(path, key), depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// Reports one error for a task list with failures: the first failed task gives message and code,
// and the whole set goes into the detail. The subreason is set here, so the words of a task's
// message are never classified.
std::optional<Signal> asyncTaskFailureSignal(const Json& payload) {
  auto summary = SummarizeAsyncTask(payload);
  if (!summary || summary->Failures.empty()) return std::nullopt;
  const Json& first = *summary->Failures.front();
  Signal s;
  s.path = "data.data.taskList.status";
  s.subreason = "async_task_failed";
  if (const Json* m = jsonstrict::Member(first, "message")) s.message = AnyString(*m);
  if (s.message.empty()) s.message = "async product publish task failed";
  if (const Json* c = jsonstrict::Member(first, "code")) s.code = AnyString(*c);
  Json failures = Json::array();
  for (const ir::JSONValue& f : summary->Failures) failures.push_back(*f);
  s.detail = jsonstrict::Encode(Json{{"failures", std::move(failures)}}, {.sort_keys = true});
  return s;
}

// Judges an answer that isn't JSON by its words. The first matching group wins and sets subreason,
// code and retryable together; text with none of the words gives no signal, so ordinary prose
// passes as success.
std::optional<Signal> textFailureSignal(std::string_view text, const ir::Tool& tool) {
  const std::string lower = strutil::Lower(text);
  Signal s;
  s.path = "text";
  s.message = std::string(text);
  const auto set = [&](std::string subreason, std::string code, std::optional<bool> retryable) {
    s.subreason = std::move(subreason);
    s.code = std::move(code);
    s.retryable = retryable;
    return s;
  };
  if (containsAny(lower, {"token鉴权失败", "token auth", "unauthorized", "forbidden", "not authenticated"})) {
    return set("auth_failed", "AUTH_FAILED", std::nullopt);
  }
  // Must come before the quota words, because "rate limit exceeded" also contains "limit
  // exceeded". The code is empty, as plain text has none.
  if (errors::IsRateLimit("", lower)) return set("rate_limit", "RATE_LIMIT", true);
  if (containsAny(lower, {"quota", "limit exceeded", "上限", "额度不足"})) {
    return set("quota_or_limit", "QUOTA_OR_LIMIT", std::nullopt);
  }
  if (containsAny(lower, {"not found", "no such", "不存在", "未找到"})) {
    // For result and task lookups a missing record usually means "not yet".
    if (containsAny(lower, {"not ready", "not finished", "not complete", "稍后"}) ||
        containsAny(ToolNameKey(tool), {"result", "task"})) {
      // "Task 7 not found" from a tool with "task" in its name key ends here with retryable true;
      // from a tool with neither word it becomes a plain not_found.
      return set("async_not_ready", "ASYNC_NOT_READY", true);
    }
    return set("not_found", "NOT_FOUND", std::nullopt);
  }
  if (containsAny(lower, {"kvd", "http 500", "general.system.error", "nullpointer", "internal server error"})) {
    return set("upstream_error", "UPSTREAM_ERROR", true);
  }
  return std::nullopt;
}

// Rule order matters: "api key" is a material key problem before it is an
// auth one, and "url ... not found" an invalid URL. A code naming a limit, or
// a named delay, is the service's own word and comes first; a limit's words
// count only without a code (a title refused for quoting "限流阀" is no limit).
std::string classifyBusinessSubreason(std::string_view message, std::string_view code, std::string_view path,
                                      bool delayNamed) {
  if (errors::CodeNamesRateLimit(code) || delayNamed) return "rate_limit";
  // The path is searched too, so a new path name holding one of the words below, such as "key" or
  // "url", would change the outcome.
  const std::string text = strutil::Lower(std::string(message) + " " + std::string(code) + " " + std::string(path));
  // Needs both groups: "material url is required" is missing_material, but "material url is
  // broken" goes on to invalid_url.
  if (containsAny(text, {"material"}) && containsAny(text, {"empty", "required"})) return "missing_material";
  if (containsAny(text, {"url"})) return "invalid_url";
  if (containsAny(text, {"totalcount", "total count"})) return "invalid_total_count";
  if (containsAny(text, {"wrox", "key"})) return "invalid_material_key";
  if (containsAny(text, {"convert tool arguments", "target type"})) return "schema_error";
  // Stands above the not-found and quota rules, so "token not found" is an auth failure.
  if (containsAny(text, {"auth", "login", "token"})) return "auth_failed";
  if (containsAny(text, {"not ready", "not finished", "not complete"})) return "async_not_ready";
  if (containsAny(text, {"not found", "no such", "不存在", "未找到"})) return "not_found";
  if (containsAny(text, {"quota", "limit exceeded", "上限", "额度不足"})) return "quota_or_limit";
  if (errors::IsRateLimit(code, message)) return "rate_limit";
  if (containsAny(text, {"kvd", "http 500", "general.system.error", "internal server error"})) {
    return "upstream_error";
  }
  return "upstream_business_failed";
}

bool isMaterialGeneration(const ir::Tool& tool) {
  return ToolNameKey(tool).find("generate-by-material") != std::string::npos;
}

// Picks one fixed sentence by subreason. A subreason returned by the classifier or set in a signal
// needs its own rule here to get specific advice; async_task_failed and upstream_business_failed
// have none and get the general sentence at the end.
std::string businessHint(std::string_view subreason, const ir::Tool& tool) {
  if (subreason == "not_found") {
    return "Use a fresh ID/key returned by the current workflow; do not retry the missing identifier unchanged.";
  }
  if (subreason == "rate_limit") return "Retry with backoff after the upstream rate limit window resets.";
  if (subreason == "auth_failed") return "Refresh authentication with `sellbox auth login` or pass a valid token.";
  if (subreason == "invalid_url") {
    return "Check that every URL is absolute http(s), reachable, and separated by comma or newline.";
  }
  if (subreason == "schema_error") {
    return "Check the command schema and parameter types with `sellbox schema <command.path> --format json`.";
  }
  if (subreason == "quota_or_limit") {
    return "Reduce the requested amount or resolve the quota/limit in the upstream system before retrying.";
  }
  if (subreason == "upstream_error")
    return "Retry once. If it still fails, keep trace_id/request_id and report upstream.";
  if (subreason == "async_not_ready") {
    return "Poll the task/result command again after a short delay, or restart the upstream task if it never "
           "appears.";
  }
  if (subreason == "missing_material") {
    return "Provide a non-empty --material value. For large material payloads, prefer --material @material.json.";
  }
  if (subreason == "invalid_total_count") {
    return "Set --totalCount to the number of material items or URLs; it must be greater than 0.";
  }
  if (subreason == "invalid_material_key") {
    if (isMaterialGeneration(tool)) {
      return "Use the key returned by infer-prop as --productInfoForMaterial before starting material generation.";
    }
    return "Re-run the previous inference step and use the returned material/category/property key.";
  }
  if (strutil::Blank(subreason)) return "Inspect error.message and retry only after fixing the input or upstream state.";
  return "Inspect error.subreason and retry only after fixing the input or upstream state.";
}

// The steps that go with businessHint, matched by the same subreason names. An empty list is a
// valid result: toError then leaves the actions out.
std::vector<std::string> businessActions(std::string_view subreason, const ir::Tool& tool) {
  if (subreason == "not_found") {
    return {"Check that the ID/key came from the current sellbox workflow.",
            "Re-run the upstream step to obtain a fresh identifier."};
  }
  if (subreason == "rate_limit") return {"Retry later with exponential backoff."};
  if (subreason == "invalid_url") {
    return {"Normalize urlList into comma-separated absolute URLs.",
            "Run precheck-url-product-generate before start-url-product-generate."};
  }
  if (subreason == "quota_or_limit") {
    // Only a tool that takes a count can be asked for fewer items.
    if (tool.InputSchema && tool.InputSchema->Properties.contains("totalCount")) {
      return {"Retry with a smaller --totalCount.", "Resolve quota/limit in the upstream system before retrying."};
    }
    return {"Wait for the quota to renew or raise it in the upstream system, then retry the same command."};
  }
  if (subreason == "upstream_error")
    return {"Retry once, then report upstream with trace_id/request_id if it persists."};
  if (subreason == "async_not_ready") {
    return {"Wait briefly and poll the task/result command again.",
            "Only restart the upstream task if repeated polling keeps returning not ready/not found."};
  }
  if (subreason == "missing_material") {
    return {"Validate that the material file is not empty.", "Pass the file through --material @<file>.json."};
  }
  if (subreason == "invalid_total_count") {
    return {"Count the material items or URLs locally.", "Retry with --totalCount <positive_count>."};
  }
  if (subreason == "invalid_material_key" && isMaterialGeneration(tool)) {
    return {"Run infer-category, then infer-prop.", "Retry with --productInfoForMaterial <property_key>."};
  }
  return {};
}

// Turns a signal from any of the searches into the final error. The subreason is settled first,
// since the reason, the hint, the actions and the delay all depend on it.
errors::Error toError(const Signal& signal, const ir::Product& product, const ir::Tool& tool) {
  const std::string message(strutil::TrimSpace(signal.message));
  std::string subreason(strutil::TrimSpace(signal.subreason));
  // The default wording is also what gets classified; it holds none of the words listed there, so
  // the code and path decide.
  std::string text = message.empty() ? std::string("MCP upstream rejected the request") : message;
  if (subreason.empty()) subreason = classifyBusinessSubreason(text, signal.code, signal.path, signal.delayMS.has_value());

  errors::Options options = {
      errors::WithOperation("tools/call"),
      errors::WithServerKey(FirstNonEmpty({product.ID, product.ServerKey})),
      errors::WithReason(errors::MCPReasonForSubreason(subreason)),
      errors::WithSubreason(subreason),
      errors::WithServerDiag({
          .TraceID = std::string(strutil::TrimSpace(signal.traceID)),
          .ServerErrorCode = std::string(strutil::TrimSpace(signal.code)),
          .TechnicalDetail = std::string(strutil::TrimSpace(signal.detail)),
          .ServerRetryable = signal.retryable,
      }),
  };
  // Only the service's own words go here; the default wording isn't passed off as an upstream
  // message.
  if (!message.empty()) options.push_back(errors::WithUpstreamMessage(message));
  // A named delay alone makes the classifier say rate_limit, so a delay found with a failure
  // reaches the details, for example as {"retry_after_ms": 1500}.
  if (subreason == "rate_limit" && signal.delayMS) {
    options.push_back(errors::WithDetails(Json{{"retry_after_ms", *signal.delayMS}}));
  }
  options.push_back(errors::WithHint(businessHint(subreason, tool)));
  if (auto actions = businessActions(subreason, tool); !actions.empty()) {
    options.push_back(errors::WithActions(std::move(actions)));
  }
  return errors::NewAPI(std::move(text), options);
}

}  // namespace

// An empty Error means no failure was found. The general search runs first; it doesn't look inside
// taskList, so failed tasks need the second look, which is limited to the task listing tools by
// name.
errors::Error DetectBusinessError(const Json& payload, const ir::Product& product, const ir::Tool& tool) {
  if (!payload.is_object() || payload.empty()) return {};
  if (auto signal = firstFailureSignalAt(payload, "", 0)) return toError(*signal, product, tool);
  const std::string key = ToolNameKey(tool);
  if (containsAny(key, {"list-task-list", "query-task-list"})) {
    if (auto signal = asyncTaskFailureSignal(payload)) return toError(*signal, product, tool);
  }
  return {};
}

// Valid JSON is judged by its fields, so {"title":"item not found"} is no failure; the word search
// is kept for text that doesn't decode. JSON that isn't an object, such as a bare number, gives no
// error either.
errors::Error DetectBusinessErrorText(std::string_view text, const ir::Product& product, const ir::Tool& tool) {
  const std::string_view trimmed = strutil::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (auto decoded = jsonstrict::Decode(trimmed, {.numbers = jsonstrict::NumberMode::Native})) {
    return DetectBusinessError(*decoded, product, tool);
  }
  if (auto signal = textFailureSignal(trimmed, tool)) return toError(*signal, product, tool);
  return {};
}

// For a result already known to be a failure, so an error comes back even for blank text. The
// preset subreason skips the classifier, and with it any rate limit or auth reading of the words.
errors::Error ToolResultError(std::string_view text, const ir::Product& product, const ir::Tool& tool) {
  Signal signal;
  signal.path = "isError";
  signal.subreason = "upstream_business_failed";
  signal.message = std::string(text);
  return toError(signal, product, tool);
}

}  // namespace sellbox::agentfriendly
