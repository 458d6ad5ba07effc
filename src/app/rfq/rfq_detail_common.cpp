// What both RFQ lookup commands share: the call budget and bounded
// attempts, the readers that find a failure or a detail inside a reply
// however it is wrapped, the batch maps, the classification of codes and
// texts, and the per-target results with their result, raw and target files.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "app/frame/commands/no_args_command.hpp"
#include "app/frame/contracts/static_contracts.hpp"
#include "errors/rate_limit.hpp"
#include "app/frame/contracts/static_json_input.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/rfq/command_frame.hpp"
#include "app/rfq/flags.hpp"
#include "app/rfq/lookup.hpp"
#include "app/rfq/reasons.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::rfq {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 8;
constexpr std::string_view kWrapperKeys[] = {"data", "result", "payload", "value", "response", "body"};
constexpr std::string_view kListKeys[] = {"items", "rfqs", "rfqList", "rfq_list", "list", "results"};
constexpr std::string_view kCodeKeys[] = {"errorCode", "error_code", "msgCode", "msg_code", "code"};
constexpr std::string_view kMessageKeys[] = {"errorMsg", "errorMessage", "error_message",
                                             "msgInfo",  "msg_info",     "message"};

bool successIsFalse(const Json& object) {
  const Json* s = member(object, "success");
  return s != nullptr && s->is_boolean() && !s->get<bool>();
}

const Json* firstPresent(const Json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* v = member(object, key)) return v;
  }
  return nullptr;
}

// Every usable MCP text content of an object, parsed, in order.
std::vector<Json> mcpTextValues(const Json& object) {
  std::vector<Json> values;
  const Json* content = member(object, "content");
  if (content == nullptr || !content->is_array()) return values;
  for (const Json& entry : *content) {
    if (!entry.is_object()) continue;
    const Json* type = member(entry, "type");
    const Json* text = member(entry, "text");
    if (type == nullptr || !type->is_string() || *type != "text" || text == nullptr || !text->is_string()) continue;
    auto parsed = jsonstrict::Decode(text->get_ref<const std::string&>());
    if (parsed) values.push_back(std::move(*parsed));
  }
  return values;
}

std::string upperTrim(std::string_view text) { return strutil::UpperUTF8(strutil::Trim(text)); }

}  // namespace

std::string firstText(const Json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = anyString(member(object, key));
    if (!strutil::Blank(text)) return strutil::Trim(text);
  }
  return "";
}

// --- budget and calls -------------------------------------------------------------

bool WorkflowCallBudget::Take() {
  std::lock_guard lock(mu_);
  if (limit_ > 0 && used_ >= limit_) return false;
  ++used_;
  return true;
}

std::int64_t WorkflowCallBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool isRetryableReason(std::string_view reason) { return isRetryableCode(reason); }

CallOutcome invokeWorkflowToolWithMaxAttempts(const ctx::Context& context, const ToolCaller& call,
                                                    const Json& params, WorkflowCallBudget& budget,
                                                    const PayloadInspector& inspect, std::int64_t maxAttempts,
                                                    const ExecHooks& hooks) {
  if (maxAttempts < 1) maxAttempts = 1;
  const auto ended = [&] { return context.StopToken().stop_requested(); };
  CallOutcome out;
  for (std::int64_t i = 1;; ++i) {
    if (ended()) {
      out.reason = "global_timeout";
      return out;
    }
    if (!budget.Take()) {
      out.reason = "not_dispatched";
      return out;
    }
    ++out.attempts;
    std::expected<Json, errors::Error> reply = std::unexpected(errors::New("no tool caller"));
    try {
      if (call) reply = call(context, cloneParams(params));
    } catch (const std::exception& e) {
      reply = std::unexpected(errors::New(fmt::format("system error: {}", e.what())));
    }
    if (!reply) {
      std::tie(out.code, out.message) = extractErrorDetail(reply.error());
      if (auto byCode = classifyDetailBusinessCode(out.code)) {
        out.reason = *byCode;
      } else {
        out.reason = classifyError(reply.error(), ended());
      }
    } else {
      out.payload = std::move(*reply);
      out.hasPayload = true;
      Inspection found = inspect ? inspect(out.payload) : Inspection{};
      out.reason = found.reason;
      out.code = found.code;
      out.message = found.message;
    }
    if (out.reason.empty() || !isRetryableReason(out.reason) || i >= maxAttempts) return out;
    const auto delay = retryBackoff(out.reason, i, hooks.random);
    const bool waited = hooks.wait ? hooks.wait(context, delay) : waitBackoff(context, delay);
    if (!waited) {
      out.reason = "global_timeout";
      return out;
    }
  }
}

CallOutcome invokeSingleDetailToolWithInspector(const ctx::Context& context, const ToolCaller& call,
                                                      const Json& params, WorkflowCallBudget& budget,
                                                      const PayloadInspector& inspect, const ExecHooks& hooks) {
  CallOutcome first = invokeWorkflowToolWithMaxAttempts(context, call, params, budget, inspect, 2, hooks);
  if (first.reason != "malformed_detail_response" || first.attempts >= 2) return first;
  // A malformed single reply is often a transient half answer: one more try.
  const auto delay = retryBackoff(first.reason, first.attempts, hooks.random);
  const bool waited = hooks.wait ? hooks.wait(context, delay) : waitBackoff(context, delay);
  if (!waited) {
    first.reason = "global_timeout";
    return first;
  }
  CallOutcome second = invokeWorkflowToolWithMaxAttempts(context, call, params, budget, inspect, 1, hooks);
  second.attempts += first.attempts;
  return second;
}

// --- inspection and unwrapping ------------------------------------------------------

Inspection inspectExplicitDetailFailure(const Json& value, int depth) {
  if (!value.is_object() || depth > kMaxDepth) return {};
  if (successIsFalse(value)) {
    Inspection f;
    f.code = firstText(value, kCodeKeys);
    f.message = firstText(value, kMessageKeys);
    f.reason = classifyDetailBusinessFailure(f.code, f.message);
    return f;
  }
  for (const Json& inner : mcpTextValues(value)) {
    Inspection f = inspectExplicitDetailFailure(inner, depth + 1);
    if (!f.reason.empty()) return f;
  }
  for (std::string_view key : kWrapperKeys) {
    if (const Json* inner = member(value, key)) {
      Inspection f = inspectExplicitDetailFailure(*inner, depth + 1);
      if (!f.reason.empty()) return f;
    }
  }
  return {};
}

Inspection inspectDetailPayload(const Json& payload) { return inspectExplicitDetailFailure(payload, 0); }
Inspection inspectQuotePayload(const Json& payload) { return inspectExplicitDetailFailure(payload, 0); }

Inspection inspectSingleDetailPayload(const Json& payload) {
  Inspection f = inspectExplicitDetailFailure(payload, 0);
  if (!f.reason.empty()) return f;
  auto detail = extractRFQSingleDetail(payload);
  return {detail ? std::string() : detail.error().reason, "", ""};
}

bool looksLikeRFQDetail(const Json& object) {
  if (!object.is_object()) return false;
  for (const char* key : {"rfqId", "rfqName", "rfqDetailUrl", "detail", "buyerName", "buyerBehaviorInfo",
                          "purchaseInfo", "companyInfo"}) {
    if (object.contains(key)) return true;
  }
  return false;
}

std::expected<Json, ReplyFault> unwrapRFQDetailPayloadWithMatcher(const Json& value, DetailShape shape,
                                                                        int depth, const DetailMatcher& matcher) {
  const auto fault = [](std::string reason) { return std::unexpected(ReplyFault{std::move(reason)}); };
  if (depth > kMaxDepth) return fault("max_unwrap_depth");
  const bool batch = shape == DetailShape::Batch;
  if (value.is_null()) return fault("empty_result");
  if (value.is_object()) {
    if (!batch && value.empty()) return fault("empty_result");
    if (successIsFalse(value)) {
      const std::string code = firstText(value, kCodeKeys);
      const std::string message = firstText(value, kMessageKeys);
      return fault(classifyDetailBusinessFailure(code, message));
    }
    if (batch) {
      if (const Json* list = firstPresent(value, kListKeys)) {
        return unwrapRFQDetailPayloadWithMatcher(*list, DetailShape::Batch, depth + 1, matcher);
      }
    } else {
      if (matcher && matcher(value)) return value;
      if (const Json* list = firstPresent(value, kListKeys)) {
        return unwrapRFQDetailPayloadWithMatcher(*list, DetailShape::Single, depth + 1, matcher);
      }
    }
    std::string remembered;
    for (const Json& inner : mcpTextValues(value)) {
      auto found = unwrapRFQDetailPayloadWithMatcher(inner, shape, depth + 1, matcher);
      if (found) return found;
      if (remembered.empty() || found.error().reason == "empty_result") remembered = found.error().reason;
    }
    if (const Json* inner = firstPresent(value, kWrapperKeys)) {
      return unwrapRFQDetailPayloadWithMatcher(*inner, shape, depth + 1, matcher);
    }
    if (!remembered.empty()) return fault(remembered);
    return fault(batch ? "missing_detail_batch_items" : "malformed_detail_response");
  }
  if (value.is_array()) {
    if (batch) return value;
    if (value.empty()) return fault("empty_result");
    if (value.size() == 1) {
      return unwrapRFQDetailPayloadWithMatcher(value[0], DetailShape::Single, depth + 1, matcher);
    }
    return fault("malformed_detail_response");
  }
  return fault(batch ? "malformed_detail_batch_response" : "malformed_detail_response");
}

std::expected<Json, ReplyFault> extractRFQSingleDetail(const Json& payload) {
  auto value = unwrapRFQDetailPayloadWithMatcher(payload, DetailShape::Single, 0, looksLikeRFQDetail);
  if (!value) return value;
  if (!looksLikeRFQDetail(*value)) return std::unexpected(ReplyFault{"malformed_detail_response"});
  return cloneParams(*value);
}

std::expected<std::vector<Json>, ReplyFault> extractRFQBatchDetails(const Json& payload) {
  auto value = unwrapRFQDetailPayloadWithMatcher(payload, DetailShape::Batch, 0, looksLikeRFQDetail);
  if (!value) return std::unexpected(std::move(value).error());
  if (!value->is_array()) return std::unexpected(ReplyFault{"malformed_detail_batch_response"});
  std::vector<Json> details;
  for (const Json& element : *value) {
    if (!looksLikeRFQDetail(element)) return std::unexpected(ReplyFault{"malformed_detail_batch_item"});
    details.push_back(cloneParams(element));
  }
  return details;
}

std::optional<Json> firstMCPTextJSON(const Json& object) {
  std::vector<Json> values = mcpTextValues(object);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

BatchMaps extractBatchMapsAtDepth(const Json& value, int depth) {
  BatchMaps maps;
  if (depth > kMaxDepth) {
    maps.reason = "max_unwrap_depth";
    return maps;
  }
  if (!value.is_object()) return maps;
  if (auto inner = firstMCPTextJSON(value)) return extractBatchMapsAtDepth(*inner, depth + 1);
  const Json* success = member(value, "successMap");
  const Json* failure = member(value, "failedMap");
  if (success != nullptr || failure != nullptr) {
    maps.found = true;
    if (success != nullptr && !success->is_object()) {
      maps.reason = "malformed_batch_success_map";
      return maps;
    }
    if (failure != nullptr && !failure->is_object()) {
      maps.reason = "malformed_batch_failed_map";
      return maps;
    }
    if (success != nullptr) maps.success = *success;
    if (failure != nullptr) maps.failure = *failure;
    for (auto it = maps.success.begin(); it != maps.success.end(); ++it) {
      if (maps.failure.contains(it.key())) {
        maps.reason = "batch_map_key_overlap";
        return maps;
      }
    }
    return maps;
  }
  for (std::string_view key : kWrapperKeys) {
    if (const Json* inner = member(value, key)) {
      BatchMaps found = extractBatchMapsAtDepth(*inner, depth + 1);
      if (found.found || !found.reason.empty()) return found;
    }
  }
  return maps;
}

std::expected<BatchKeyIndex, ReplyFault> validateBatchMapKeys(const std::vector<PreparedTarget>& targets,
                                                                       const Json& success, const Json& failure) {
  BatchKeyIndex index;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto key = targetBatchMapKey(targets[i]);
    if (!key) return std::unexpected(ReplyFault{"invalid_numeric_target"});
    index[*key].push_back(i);
  }
  for (const Json* map : {&success, &failure}) {
    if (!map->is_object()) continue;
    for (auto it = map->begin(); it != map->end(); ++it) {
      if (!index.contains(it.key())) return std::unexpected(ReplyFault{"unexpected_batch_map_key"});
    }
  }
  return index;
}

std::optional<std::pair<std::string, std::string>> batchFailureText(const Json& value) {
  if (!value.is_string() || strutil::Blank(value.get_ref<const std::string&>())) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::make_pair(std::string(), strutil::Trim(text));
  return std::make_pair(strutil::Trim(text.substr(0, colon)), strutil::Trim(text.substr(colon + 1)));
}

std::optional<std::string> classifyDetailBusinessCode(std::string_view raw) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> table = {
      {{"429", "RATE_LIMIT"}, "rfq_rate_limited"},
      {{"500", "SYSTEM_ERROR"}, "system_error"},
      {{"4000", "PARAM_ERROR", "PARAM_INVALID", "INVALID_PARAMETER_VALUE"}, "param_invalid"},
      {{"4003", "URL_DECRYPT_FAILED"}, "url_decrypt_failed"},
      {{"4004", "SELLER_NOT_FOUND", "ACCOUNT_NOT_FOUND", "COMPANY_NOT_FOUND"}, "company_not_found"},
      {{"4005", "RFQ_NOT_FOUND"}, "rfq_not_found"},
      {{"QUOTATION_NOT_FOUND"}, "not_found"},
      {{"FORBIDDEN", "UNAUTHORIZED", "NO_PERMISSION"}, "forbidden"},
  };
  const std::string code = upperTrim(raw);
  for (const auto& [codes, reason] : table) {
    for (std::string_view c : codes) {
      if (c == code) return std::string(reason);
    }
  }
  return std::nullopt;
}

std::string classifyDetailBusinessFailure(std::string_view code, std::string_view message) {
  if (auto byCode = classifyDetailBusinessCode(code)) return *byCode;
  const std::string text = upperTrim(fmt::format("{} {}", code, message));
  const auto has = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
      if (text.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"COMPANY_NOT_FOUND", "ACCOUNT_NOT_FOUND", "SELLER_NOT_FOUND"})) return "company_not_found";
  if (has({"QUOTATION_NOT_FOUND", "RFQ_NOT_FOUND", "NOT_FOUND", "NOT FOUND"})) return "not_found";
  if (has({"NO_PERMISSION", "FORBIDDEN", "UNAUTHORIZED"})) return "forbidden";
  if (has({"PARAM", "INVALID", "ONLY ONE QUERY"})) return "invalid";
  if (has({"URL_DECRYPT_FAILED"})) return "url_decrypt_failed";
  // Its words name a limit only when its code names nothing else.
  if (errors::IsRateLimit(code, message)) return "rfq_rate_limited";
  if (has({"TIMEOUT"})) return reasons::kUpstreamTimeout;
  if (!has({"SYSTEM", "NETWORK", "GATEWAY", "5XX"})) return "upstream_error";
  return "system_error";
}

bool detailHasNonEmptyField(const Json& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!strutil::Blank(anyString(member(object, key)))) return true;
  }
  return false;
}

errors::Error missingDetailToolError(std::string_view tool) {
  return errors::NewValidation(
      fmt::format("RFQ tool {} not found in catalog", tool),
      {errors::WithReason(reasons::kToolNotFound),
       errors::WithHint("Run sellbox schema --search rfq --format json to inspect available tools.")});
}

// --- results ------------------------------------------------------------------------

std::string statusForReason(std::string_view raw) {
  const std::string reason = strutil::Trim(raw);
  if (reason.empty()) return "success";
  static const std::set<std::string, std::less<>> invalid = {
      "invalid", "param_error", "param_invalid", "url_decrypt_failed", reasons::kInvalidParameterValue,
      reasons::kMissingSearchCondition, "encrypted_rfq_id_decrypt_failed"};
  if (invalid.contains(reason)) return "invalid";
  if (reason == "forbidden" || reason == "no_permission") return "forbidden";
  if (reason == "not_found" || reason == "empty_result" || reason == "rfq_not_found") return "not_found";
  return "unresolved";
}

DetailItemResult failedResult(std::string_view targetRef, std::string_view status, std::string_view reason,
                                    Failure failure) {
  DetailItemResult r;
  r.TargetRef = std::string(targetRef);
  r.Status = std::string(status);
  r.Attempts = failure.attempts;
  r.HasError = true;
  r.ErrorReason = std::string(reason);
  r.ErrorRetryable = failure.retryable;
  return r;
}

DetailItemResult resultFromOutcome(std::string_view targetRef, std::string_view reason, std::int64_t attempts) {
  const std::string status = statusForReason(reason);
  if (status == "success") {
    DetailItemResult r;
    r.TargetRef = std::string(targetRef);
    r.Status = status;
    r.Attempts = attempts;
    return r;
  }
  std::string trimmed = strutil::Trim(reason);
  if (trimmed.empty()) trimmed = status;
  return failedResult(targetRef, status, trimmed,
                         {.retryable = isRetryableReason(trimmed), .attempts = attempts});
}

Json detailItemJSON(const DetailItemResult& item, PayloadFor target) {
  Json out = Json::object();
  out["target_ref"] = item.TargetRef;
  if (target == PayloadFor::File && item.HasTarget) out["target"] = Json{{"type", item.TargetType}, {"value", item.TargetValue}};
  out["status"] = item.Status;
  if (item.Attempts != 0) out["attempts"] = item.Attempts;
  if (!item.Detail.is_null()) out["detail"] = jsonstrict::SortedDeep(item.Detail);
  if (item.HasError) out["error"] = Json{{"reason", item.ErrorReason}, {"retryable", item.ErrorRetryable}};
  return out;
}

std::vector<DetailItemResult> expandTargetResults(const std::vector<PreparedTarget>& prepared,
                                                        const ResultsByKey* results) {
  std::vector<DetailItemResult> items;
  for (const PreparedTarget& t : prepared) {
    DetailItemResult item;
    if (!t.Invalid.empty()) {
      item = failedResult(t.TargetRef, "invalid", t.Invalid);
    } else if (results != nullptr && results->contains(t.Key)) {
      item = results->at(t.Key);
    } else {
      item = failedResult(t.TargetRef, "unresolved", "not_dispatched");
    }
    item.TargetRef = t.TargetRef;
    item.HasTarget = true;
    item.TargetType = t.Type;
    item.TargetValue = t.Value;
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

std::string outputDirOf(std::string_view runRoot) {
  return strutil::Blank(runRoot) ? std::string(".") : std::string(runRoot);
}

}  // namespace

Json detailWorkflowPayload(const DetailEmitRequest& request, PayloadFor target) {
  const bool printed = target == PayloadFor::Stdout;
  std::int64_t counts[6] = {0, 0, 0, 0, 0, 0};  // success recovered not_found invalid forbidden unresolved
  for (const DetailItemResult& item : request.items) {
    const std::string& s = item.Status;
    const int slot = s == "success" ? 0 : s == "recovered" ? 1 : s == "not_found" ? 2 : s == "invalid" ? 3
                                          : s == "forbidden" ? 4 : 5;
    ++counts[slot];
  }
  const std::string dir = outputDirOf(request.runRoot);
  std::string resultFile = (fs::path(dir) / request.fileName).lexically_normal().string();
  const bool inline_ = printed && !request.contactsIncluded && request.inlineLimit > 0 &&
                       static_cast<std::int64_t>(request.items.size()) <= request.inlineLimit;
  Json out = Json::object();
  out["success"] = true;
  out["complete"] = counts[5] == 0;
  if (!printed || inline_) {
    Json items = Json::array();
    for (const DetailItemResult& item : request.items) items.push_back(detailItemJSON(item, target));
    if (!items.empty()) out["items"] = std::move(items);
  }
  out["items_mode"] = inline_ ? "inline" : "file_only";
  out["result_file"] = resultFile;
  out["summary"] = Json{{"requested", static_cast<std::int64_t>(request.items.size())},
                        {"success", counts[0]},
                        {"recovered", counts[1]},
                        {"not_found", counts[2]},
                        {"invalid", counts[3]},
                        {"forbidden", counts[4]},
                        {"unresolved", counts[5]}};
  out["calls_used"] = request.callsUsed;
  if (request.cleanupFailed) out["target_input_cleanup_failed"] = true;
  if (!request.complianceNotice.empty()) out["compliance_notice"] = request.complianceNotice;
  return out;
}

std::expected<void, errors::Error> emitDetailWorkflowResult(cobracmd::Command& cmd,
                                                              const DetailEmitRequest& request) {
  const std::string dir = outputDirOf(request.runRoot);
  if (auto made = pathutils::MkdirAll(dir, 0700); !made) {
    return std::unexpected(errors::Wrapf("create RFQ workflow output directory", made.error()));
  }
  const std::string path = (fs::path(dir) / request.fileName).string();
  if (auto w = output::WriteSecureJSONFile(path, detailWorkflowPayload(request, PayloadFor::File)); !w) {
    return std::unexpected(errors::Wrapf("write secure RFQ detail result", w.error()));
  }
  return writeSuccessEnvelopeJSONWithMeta(&cmd, detailWorkflowPayload(request, PayloadFor::Stdout), nullptr);
}

bool regularFileInsideRoot(std::string_view path, std::string_view root) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(fs::path(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const fs::path realRoot = fs::canonical(strutil::Blank(root) ? fs::current_path(ec) : fs::path(root), ec);
  if (ec) return false;
  const fs::path realFile = fs::canonical(fs::path(path), ec);
  if (ec) return false;
  const fs::path rel = realFile.lexically_relative(realRoot);
  const std::string text = rel.string();
  if (text.empty() || rel.is_absolute() || text == ".." || text.starts_with("../")) return false;
  return true;
}

bool pathMatchesAny(std::string_view path, const std::vector<std::string>& paths) {
  std::error_code ec;
  const fs::path file = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return true;
  for (const std::string& p : paths) {
    if (strutil::Blank(p)) continue;
    const fs::path other = fs::absolute(fs::path(strutil::Trim(p)), ec).lexically_normal();
    if (!ec && other == file) return true;
  }
  return false;
}

namespace {

// Whether the file is still there, or its state cannot be read for a
// reason other than its absence.
bool stillPresent(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

bool cleanupTargetInput(cobracmd::Command& cmd, const LoadedTargets& loaded, std::string_view runRoot,
                           const std::vector<std::string>& protectedPaths) {
  const std::string_view path = loaded.cleanupPath;
  if (!loaded.cleanup || strutil::Blank(path) || staticJSONFileKeepRequested(cmd)) return false;
  cleanupStaticJSONFileForCommand(cmd, path, loaded.cleanup, protectedPaths);
  const std::string file(path);
  if (!stillPresent(file)) return false;
  const std::string base = strutil::Lower(std::string(pathutils::BaseName(path)));
  if ((base == "rfq_detail_targets.json" || base == "rfq_quote_detail_targets.json") &&
      regularFileInsideRoot(path, runRoot) && !pathMatchesAny(path, protectedPaths)) {
    std::error_code ec;
    fs::remove(fs::path(file), ec);
  }
  return stillPresent(file);
}

void writeSecureRaw(std::string_view runRoot, std::string_view kind, std::int64_t seq, const Json& payload) {
  const std::string dir = (fs::path(outputDirOf(runRoot)) / "rfq_raw").string();
  if (!pathutils::MkdirAll(dir, 0700)) return;
  if (::chmod(dir.c_str(), 0700) != 0) return;
  (void)output::WriteSecureJSONFile((fs::path(dir) / fmt::format("{}_{:03d}.json", kind, seq)).string(), payload);
}

std::vector<bool> runInOrderBounded(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& task,
                                       const std::function<bool(std::size_t)>& finished) {
  std::vector<bool> started(n, false);
  // Workers report here; there is room for one message per task, so none
  // ever waits to report.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::size_t> done;
  std::vector<std::jthread> workers;
  workers.reserve(n);
  std::size_t next = 0;
  std::size_t running = 0;
  const auto start = [&](std::size_t i) {
    started[i] = true;
    ++running;
    workers.emplace_back([&, i] {
      task(i);
      std::lock_guard lock(mu);
      done.push_back(i);
      ready.notify_one();
    });
  };
  while (next < n && running < std::max<std::size_t>(width, 1)) start(next++);
  bool stop = false;
  while (running > 0) {
    std::size_t i = 0;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return !done.empty(); });
      i = done.front();
      done.pop_front();
    }
    --running;
    stop = finished(i) || stop;
    if (!stop && next < n) start(next++);
  }
  return started;  // the workers join as they go out of scope
}

// --- the lookup commands -------------------------------------------------------------

std::expected<LookupStart, errors::Error> startLookup(cobracmd::Command& cmd,
                                                           const DetailWorkflowOptions& options,
                                                           const LookupKind& kind) {
  LookupStart start;
  SELLBOX_ASSIGN_OR_RETURN(start.loaded, loadTargetInput(options.JSONFile));
  SELLBOX_ASSIGN_OR_RETURN(start.prepared, prepareTargets(start.loaded.input.Targets, kind.accepted));
  start.kept = dedupTargets(start.prepared);
  if (kind.needsConfirmation(start.kept) && !options.Yes) {
    // Nothing was cleaned up or called: the target file stays for the rerun.
    return std::unexpected(
        errors::NewValidation(kind.confirmationMessage,
                              {errors::WithReason(reasons::kConfirmationRequired),
                               errors::WithHint("Confirm the read-only batch request, then rerun with --yes.")}));
  }
  start.emit.runRoot = options.RunRoot;
  start.emit.fileName = kind.resultFile;
  start.emit.inlineLimit = options.InlineLimit;
  start.emit.cleanupFailed = cleanupTargetInput(cmd, start.loaded, options.RunRoot, {commandOutputPath(&cmd)});
  if (start.kept.empty()) start.emit.items = expandTargetResults(start.prepared, nullptr);
  return start;
}

std::unique_ptr<cobracmd::Command> newRFQLookupCommand(const WorkflowGroupInputs& inputs,
                                                       const LookupCommandText& text, LookupRunFunc run) {
  auto cmd = newNoArgsCommand(text.use, text.shortText);
  auto options = std::make_shared<DetailWorkflowOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&options->JSONFile, flagnames::kFlagJsonFile, "", "", text.jsonFileHelp);
  addStaticJSONFileKeepFlag(*cmd);
  (void)describeInputFileFlag(*cmd, flagnames::kFlagJsonFile, "JSON");
  f.StringVar(&options->RunRoot, flagnames::kFlagRunRoot, "", "",
              "Output directory (typically the current delivery dir)");
  f.BoolVar(&options->Yes, "yes", "", false, text.yesHelp);
  f.Int64Var(&options->MaxTotalSeconds, flagnames::kFlagMaxTotalSeconds, "", text.maxTotalSeconds,
             "Global timeout in seconds");
  f.Int64Var(&options->InlineLimit, flagnames::kFlagInlineItemsLimit, "", 10, "Max items to inline in stdout");
  f.BoolVar(&options->KeepRaw, flagnames::kFlagKeepRaw, "", false, "Write private raw files for debugging");
  StaticCommandContract contract;
  contract.RequiredFlags["json-file"] = true;
  {
    nlohmann::ordered_json schema = nlohmann::ordered_json::parse(R"({"type":"object","required":["targets"],
      "properties":{"include_contacts":{"type":"boolean"},"targets":{"type":"array","minItems":1,"items":{
        "type":"object","required":["target_ref","type","value"],"properties":{
          "target_ref":{"type":"string","description":"The agent's own unique name of the target"},
          "type":{"type":"string"},"value":{"type":"string","minLength":1}}}}}})");
    schema["properties"]["targets"]["items"]["properties"]["type"]["enum"] = text.targetTypes;
    schema["example"] = {{"include_contacts", false},
                         {"targets", {{{"target_ref", "t1"}, {"type", text.exampleType}, {"value", text.exampleValue}}}}};
    contract.InputFiles = {{"json-file", "json",
                            "The targets the agent writes, one per lookup: target_ref names it in the results "
                            "(unique), type says what value holds (an id as digits, or a full http(s) URL of that "
                            "kind)",
                            std::make_shared<nlohmann::ordered_json>(std::move(schema)), ""}};
  }
  contract.ExitCodes = {gatewayTokenMissingExit()};
  contract.OutputFields = {{"success", "boolean", "Whether every lookup succeeded"},
                           {"complete", "boolean", "Whether every target was looked up"},
                           {"summary", "object", "Counts of the lookups"},
                           {"items_mode", "string", "Whether the items are inline or only in the result file"},
                           {"items", "array", "The looked-up items, up to --inline-items-limit"},
                           {"result_file", "string", "The result file in --run-root"},
                           {"calls_used", "integer", "Tool calls made"},
                           {"compliance_notice", "string", "What the seller may do with the buyer data"},
                           {"target_input_cleanup_failed", "boolean", "The --json-file could not be removed"}};
  finishCommand(*cmd, inputs, options, run, std::move(contract));
  return cmd;
}

SingleLookup runSingleLookup(const ctx::Context& context, const ToolCaller& call,
                                   const PreparedTarget& target, WorkflowCallBudget& budget,
                                   const PayloadInspector& inspect, const DetailExtractor& extract,
                                   std::string_view paramFailure, const ExecHooks& hooks) {
  SingleLookup out;
  auto params = targetSingleParams(target);
  if (!params) {
    out.result = failedResult(target.TargetRef, "invalid", paramFailure);
    return out;
  }
  const CallOutcome outcome = invokeSingleDetailToolWithInspector(context, call, *params, budget, inspect, hooks);
  out.raw = outcome.payload;
  out.hasRaw = outcome.hasPayload;
  // A malformed single reply was already tried twice; worth a later rerun.
  const auto retryable = [](const std::string& reason) {
    return reason == "malformed_detail_response" || isRetryableReason(reason);
  };
  out.result = resultFromOutcome(target.TargetRef, outcome.reason, outcome.attempts);
  if (out.result.HasError) out.result.ErrorRetryable = retryable(out.result.ErrorReason);
  if (out.result.Status == "success") {
    auto detail = extract(outcome.payload);
    if (detail) {
      out.result.Detail = std::move(*detail);
    } else {
      const std::string& reason = detail.error().reason;
      out.result = failedResult(target.TargetRef, statusForReason(reason), reason,
                                   {.retryable = retryable(reason), .attempts = outcome.attempts});
    }
  }
  return out;
}

}  // namespace sellbox::app::rfq
