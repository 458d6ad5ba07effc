// The result fetch stage: validate-fetch-params, query-material-result (once, or with wait until done or the wait
// budget is spent) and download-material-json, which stores the produced product JSON byte for byte.
// The query is a read: with wait, a failed query backs off and is retried, but a gateway that is down, or several
// failures in a row, end the wait; the uniqueRequestId stays valid, so the answer is to query again, never resubmit.
#include "execpipeline/material/material_result_fetch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "cobracmd/flags.hpp"
#include "execpipeline/publish/cloud_publish.hpp"
#include "executor/write_answer.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {

// Made on first use and never destroyed, so neither start nor exit pays for it.
SteadyNowFunc& fetchWaitNow() {
  // Handing out a reference lets a caller replace the clock. The query step and
  // sleepWithinWaitBudget both read time through it, so the deadline and the time left are
  // measured on the same clock.
  static auto* now = new SteadyNowFunc([] { return std::chrono::steady_clock::now(); });
  return *now;
}

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kQueryTool = "query_material_analysis_result";
constexpr std::string_view kQueryFailed = "查询素材解析结果失败";
constexpr std::string_view kQueryFailedReason = "material_result_query_failed";
// Counts failures in a row within one polling round: pauses of 1, 2 and 4 seconds follow the first
// three, and the fourth ends the wait.
constexpr int kMaxQueryFailures = 4;
// Total tries including the first, so at most three pauses, 7 seconds together.
constexpr int kMaxDownloadAttempts = 4;
constexpr std::chrono::nanoseconds kDefaultWaitBudget = 10min;
// Pause between two answers that report work still in progress; cut short when less of the budget
// is left.
constexpr std::chrono::seconds kWaitPollInterval = 5s;


// Reads a typed value from the state and returns a copy, or the fallback when Find yields nothing.
template <class T>
T fetchValue(const FlowState& state, std::string_view key, T fallback) {
  const T* v = state.Find<T>(key);
  return v != nullptr ? *v : fallback;
}

// Builds the API error this stage reports. The upstream text and the cause are attached only when
// given, so an error without them does not carry empty fields.
errors::Error mcpFailure(std::string_view message, std::string_view reason, std::string_view hint,
                         std::string_view upstream = {}, const errors::Error& cause = {}) {
  errors::Options options{errors::WithReason(std::string(reason)), errors::WithHint(std::string(hint))};
  if (!upstream.empty()) options.push_back(errors::WithUpstreamMessage(std::string(upstream)));
  if (cause) options.push_back(errors::WithCause(cause));
  return errors::NewAPI(std::string(message), options);
}

errors::Error fetchIOError(std::string message, const errors::Error& cause) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kCliIoError), errors::WithCause(cause)});
}

// failures must be at least 1, as a shift by a negative count is undefined. Both callers give up
// at the fourth failure before pausing, so they pass 1 to 3.
std::chrono::milliseconds backoffPause(int failures) {
  return std::chrono::milliseconds(1000LL << (failures - 1));  // 1 s, 2 s, 4 s
}

bool isHTTPAddress(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// Gives nothing both for text that is not JSON and for valid JSON that is not an object, such as
// an array or a bare string.
std::optional<Json> parseObject(std::string_view text) {
  auto value = jsonstrict::Decode(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Matches a literal boolean false alone: a missing key, the text "false" or the number 0 does not
// count.
bool isFalse(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

// A JSON null may arrive as the four-letter text, which means no result just as an empty string
// does.
bool emptyOrNull(std::string_view text) { return text.empty() || text == "null"; }

}  // namespace

// Sorts one gateway reply into failed, done or still running. Every sign of refusal is looked for
// first, on the outer object and on the business object unwrapped from it; a result is searched
// for only after that. The order matters because a refusal usually carries no result and would
// otherwise pass for work in progress, keeping a waiting caller polling until its budget is gone.
GatewayBusiness classifyGatewayBusiness(std::string_view reply) {
  auto failed = [](std::string text) { return GatewayBusiness{GatewayBusinessState::Failed, {}, std::move(text)}; };
  std::optional<Json> top = parseObject(reply);
  if (!top) return failed("响应不是合法 JSON");
  if (isFalse(*top, "success")) return failed(gatewayErrorText(*top));
  const Json inner = unwrapBusinessObject(*top);
  if (isFalse(inner, "success")) return failed(gatewayErrorText(inner));
  // The service's refusal in any form it gives one (businessSuccess:false
  // beside a success of "0", an error code) is a failed read, never work in
  // progress.
  static const ir::Tool kQuery = [] {
    ir::Tool tool;
    tool.RPCName = tool.CLIName = std::string(kQueryTool);
    return tool;
  }();
  // Both levels are asked, since either may hold the refusal. The cast gives the two list elements
  // the same pointer type, which the braced list needs.
  for (const Json* object : {static_cast<const Json*>(&*top), &inner}) {
    const executor::ServiceAnswer read = executor::ReadServiceAnswer(*object, ir::Product{}, kQuery);
    // The service's own words are preferred; the error text stands in when there are none.
    if (read.Declined()) return failed(read.Words.empty() ? read.Error.Text() : read.Words);
  }
  if (const Json* errorDTO = findJSONKey(&inner, "errorDTO", 4); hasNonEmpty(errorDTO)) {
    return failed(stringifyErrorValue(*errorDTO));
  }
  std::string result;
  if (const Json* model = findJSONKey(&inner, "model", 4); model != nullptr && !model->is_null()) {
    // A string model is used trimmed; an object or array is encoded back to JSON text, so that
    // later code handles one form, from which extractOBXJSONURL can dig out the address.
    result = model->is_string() ? strutil::Trim(model->get_ref<const std::string&>()) : jsonstrict::Encode(*model);
  }
  // Second place to look when the model is absent, null or blank: a string under "data", outer
  // object first. The first usable text wins, and data of another type is skipped.
  if (emptyOrNull(result)) {
    for (const Json* holder : {static_cast<const Json*>(&*top), &inner}) {
      const Json* data = jsonstrict::Member(*holder, "data");
      if (data == nullptr || !data->is_string()) continue;
      std::string text = strutil::Trim(data->get_ref<const std::string&>());
      if (!emptyOrNull(text)) {
        result = std::move(text);
        break;
      }
    }
  }
  // Neither a refusal nor a result: the default value is returned, never a Done with empty text.
  if (emptyOrNull(result)) return {};
  // A result may itself be an object that reports an error, in which case it is a failure and not
  // a product. A plain address or an array does not parse as an object and passes through.
  if (std::optional<Json> object = parseObject(result)) {
    if (hasNonEmpty(jsonstrict::Member(*object, "errorCode")) || hasNonEmpty(jsonstrict::Member(*object, "errorMsg"))) {
      return failed(formatUpstreamError(*object));
    }
  }
  return {GatewayBusinessState::Done, std::move(result), {}};
}

// Walks the value depth first and appends web addresses in document order; object keys are not
// looked at. With depth 6 a string inside six nested containers is still found and one inside
// seven is not, which also bounds the recursion.
void collectURLStrings(const Json& value, std::vector<std::string>& urls, int depth) {
  if (depth < 0) return;
  if (value.is_string()) {
    if (isHTTPAddress(value.get_ref<const std::string&>())) urls.push_back(value.get<std::string>());
  } else if (value.is_object() || value.is_array()) {
    for (const Json& inner : value) collectURLStrings(inner, urls, depth - 1);
  }
}

// Finds the address of the product JSON in a result that is either the address itself, perhaps in
// quotes, or JSON holding it somewhere. Returns an empty string when there is none, which the
// query step turns into an error.
std::string extractOBXJSONURL(std::string_view result) {
  std::string_view bare = strutil::TrimSpace(result);
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
  // Trimmed again because blanks may have stood inside the quotes.
  bare = strutil::TrimSpace(bare);
  if (isHTTPAddress(bare)) return std::string(bare);
  // Decodes the untouched text, because bare may have lost quotes that belong to the JSON.
  auto value = jsonstrict::Decode(result);
  if (!value) return {};
  std::vector<std::string> urls;
  collectURLStrings(*value, urls, 6);
  // An address with .json anywhere in it, in any letter case, beats earlier ones, so a picture
  // link listed first does not win and a query string after the extension does no harm. Without
  // such an address the first one found is taken.
  for (const std::string& url : urls) {
    if (strutil::Contains(strutil::Lower(url), ".json")) return url;
  }
  return urls.empty() ? std::string() : urls.front();
}

// Uses the largest of minutes and seconds that divides the budget evenly: 600 s gives 10m, 90 s
// gives 90s and one hour gives 60m. Fractions of a second go to the general formatter.
std::string formatFetchWaitTimeout(std::chrono::nanoseconds budget) {
  if (budget % 1min == 0ns) return fmt::format("{}m", budget / 1min);
  if (budget % 1s == 0ns) return fmt::format("{}s", budget / 1s);
  return cobracmd::FormatDuration(budget);
}

// Stores the timeout answer as the flow's output and returns the halt marker, so running out of
// budget ends the flow as an answer with a next step, not as a failure. Callers must return the
// marker at once, or a later step could replace the output.
errors::Error haltFetchWaitTimeout(FlowState& state, std::string_view key, std::chrono::nanoseconds budget) {
  Json out = Json::object();
  out["status"] = "timeout";
  out["ready"] = false;
  out["message"] = fmt::format("等待 {} 后云端素材处理仍在进行中", formatFetchWaitTimeout(budget));
  out["waitTimeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  out["uniqueRequestId"] = key;
  out["next_step"] =
      "uniqueRequestId 仍有效: 用相同参数(含 --wait)再次调用本命令继续等待; 禁止重新提交素材, "
      "否则可能重复创建云端任务或重复发品";
  state.Set(kOutputKey, std::move(out));
  return ErrFlowHalted();
}

// The one pause used for both backoff and polling, so the two draw on the same budget. With 3 s
// left a 5 s pause lasts 3 s; the caller then queries once more, and only its next call here finds
// nothing left and halts with the timeout answer.
std::expected<void, errors::Error> sleepWithinWaitBudget(const ctx::Context& context, FlowState& state,
                                                         std::string_view key, std::chrono::nanoseconds pause,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::chrono::nanoseconds budget) {
  const auto left = deadline - fetchWaitNow()();
  if (left <= 0ns) return std::unexpected(haltFetchWaitTimeout(state, key, budget));
  const auto taken = std::min<std::chrono::nanoseconds>(pause, left);
  // Rounded up, so a pause cut to the deadline really reaches it.
  if (auto slept = sleepWithContext()(context, std::chrono::ceil<std::chrono::milliseconds>(taken)); !slept) {
    // An interrupted sleep is reported as an error of its own and not as a timeout, since the
    // budget was not used up.
    return std::unexpected(errors::NewInternal(fmt::format("等待云端素材处理被中断: {}", slept.error().Text()),
                                               {errors::WithReason(reasons::kCliWaitCancelled),
                                                errors::WithCause(slept.error())}));
  }
  return {};
}

// Tries the download up to four times and returns the bytes, or the error of the last try.
std::expected<std::string, errors::Error> downloadMaterialJSONWithRetry(const ctx::Context& context,
                                                                      const std::string& url) {
  errors::Error last;
  for (int attempt = 1;; ++attempt) {
    auto bytes = downloadURLBytes()(context, url);
    if (bytes) return bytes;
    last = bytes.error();
    const auto* http = errors::As<MaterialDownloadHTTPError>(last);
    // A status below 500 would come back the same on a repeat, so it ends the loop at once. Errors
    // without an HTTP status, such as a broken connection, leave http null and are tried again.
    if (context.StopToken().stop_requested() || (http != nullptr && http->StatusCode < 500) ||
        attempt >= kMaxDownloadAttempts) {
      break;
    }
    // When the pause is interrupted, the download error is still what the caller gets, as it says
    // more than the interruption.
    if (!sleepWithContext()(context, backoffPause(attempt))) break;
  }
  return std::unexpected(last);
}

// Checks the parameters in turn and halts with a pending-fix answer at the first bad one. The
// state is written only after all checks have passed, so later steps find either the full set of
// keys or none.
std::expected<void, errors::Error> stepValidateFetchMaterialParams(const ctx::Context&, FlowState& state) {
  const std::string key = strutil::Trim(stringParam(state.Params, "uniqueRequestId", ""));
  if (key.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 uniqueRequestId 参数",
                                          "请传入 --uniqueRequestId <素材处理提交返回的 unique_key> 后重试 "
                                          "fetch-material-result"));
  }
  const std::string out = strutil::Trim(stringParam(state.Params, "out", ""));
  if (out.empty()) {
    return std::unexpected(
        haltPendingFix(state, "缺少 out 参数", "请传入 --out <product.json 输出路径> 后重试 fetch-material-result"));
  }
  std::error_code ec;
  // A relative path is resolved against the current directory. The error_code form reports a
  // failure without throwing.
  const fs::path absolute = fs::absolute(out, ec);
  if (ec) {
    return std::unexpected(haltPendingFix(state, fmt::format("out 路径无法解析: {}", out),
                                          "请检查输出路径合法性后重试 fetch-material-result"));
  }
  std::string scene = stringParam(state.Params, "scene", "");
  // A blank scene means the default, but a filled one is compared untrimmed, so "merge" with a
  // space before it is refused.
  if (strutil::Blank(scene)) scene = "initial";
  if (scene != "initial" && scene != "merge") {
    return std::unexpected(haltPendingFix(state, fmt::format("scene 参数值非法: {}", scene),
                                          "--scene 只支持 'initial'(初次解析, 默认) 或 'merge'(用户修改合并), 请修正后重试"));
  }
  const bool wait = boolParam(state.Params, "wait", false);
  const std::string timeoutText = strutil::Trim(stringParam(state.Params, "wait_timeout", ""));
  std::chrono::nanoseconds budget = kDefaultWaitBudget;
  // Checked even when wait is off, so a malformed duration never goes unnoticed. Zero and negative
  // values are refused as well, because they would place the deadline at or before the start.
  if (!timeoutText.empty()) {
    auto parsed = cobracmd::ParseDuration(timeoutText);
    if (!parsed || *parsed <= 0ns) {
      return std::unexpected(haltPendingFix(state, fmt::format("wait_timeout 参数值非法: {}", timeoutText),
                                            "--wait-timeout 必须是正的时长 (如 10m、90s、1h), 请修正后重试 "
                                            "fetch-material-result"));
    }
    budget = *parsed;
  }
  state.Set("unique_request_id", key);
  // Normalised on the text alone, without touching the disk: a/../b.json becomes b.json under the
  // current directory.
  state.Set("out_path", absolute.lexically_normal().string());
  state.Set("scene", scene);
  state.Set("wait_enabled", wait);
  // Kept as nanoseconds, the type stepQueryMaterialResult asks for; change both together.
  state.Set("wait_timeout", budget);
  return {};
}

// The outer loop makes one round per answered query, the inner loop repeats a query that failed.
// It leaves with the address in the state, with a halt (still pending, or budget spent) or with an
// error.
std::expected<void, errors::Error> stepQueryMaterialResult(const ctx::Context& context, FlowState& state) {
  const std::string key = state.GetString("unique_request_id");
  const bool merge = state.GetString("scene") == "merge";
  const bool wait = fetchValue(state, "wait_enabled", false);
  const auto budget = fetchValue<std::chrono::nanoseconds>(state, "wait_timeout", kDefaultWaitBudget);
  // Fixed once before the first query, so the time the queries take counts against the budget as
  // well as the pauses.
  const auto deadline = fetchWaitNow()() + budget;
  const Json args = {{"uniqueRequestId", key}};
  for (;;) {
    std::expected<std::string, errors::Error> reply;
    // Declared inside the round, so an answered query resets the count: three failures, a pending
    // answer and three more failures do not end the wait.
    for (int failures = 0;;) {
      reply = ReadThroughProxy(context, kQueryTool, args);
      if (reply) break;
      if (!wait) {
        return std::unexpected(
            mcpFailure(kQueryFailed, kQueryFailedReason, "可能是网关问题或者网络抖动, 请等待后重试", {}, reply.error()));
      }
      // Asked before the failure is counted, because no pause brings back a local gateway that is
      // down; waiting would only use up the budget.
      if (auto proxy = checkProxyClient()(); !proxy) {
        return std::unexpected(mcpFailure(kQueryFailed, kQueryFailedReason,
                                          "本地网关不可用(如未登录或网关未就绪), 重试无法自愈: 请先排除网关/登录问题, "
                                          "再用相同参数(含 --wait)续查; uniqueRequestId 仍有效, 禁止重新提交素材",
                                          proxy.error().Text(), proxy.error()));
      }
      if (++failures >= kMaxQueryFailures) {
        return std::unexpected(mcpFailure(
            kQueryFailed, kQueryFailedReason,
            fmt::format("等待期间连续 {} 次查询失败, 判定为持续性网关/网络故障; uniqueRequestId 仍有效, "
                        "恢复后用相同参数(含 --wait)续查即可, 禁止重新提交素材",
                        kMaxQueryFailures),
            reply.error().Text(), reply.error()));
      }
      // Passes on whatever ended the pause, be it the timeout halt or an interruption.
      if (auto slept = sleepWithinWaitBudget(context, state, key, backoffPause(failures), deadline, budget); !slept) {
        return slept;
      }
    }
    GatewayBusiness business = classifyGatewayBusiness(*reply);
    switch (business.State) {
      // The service has given its verdict, so this ends the wait at once; only failed reads are
      // repeated.
      case GatewayBusinessState::Failed:
        return std::unexpected(mcpFailure("云端素材解析失败", reasons::kMaterialAnalysisFailed,
                                          "云端解析任务失败, 请根据失败原因修正素材后重新提交素材处理任务",
                                          business.Error));
      case GatewayBusinessState::Done: {
        std::string url = extractOBXJSONURL(business.Result);
        if (url.empty()) {
          return std::unexpected(mcpFailure("未能从解析结果中提取 OBX JSON 地址", "material_result_url_not_found",
                                            "解析已完成但结果格式异常, 请改用 list-material-analysis-result "
                                            "查看原始返回并人工提取地址"));
        }
        // Hands the address to stepDownloadMaterialJSON.
        state.Set("obx_json_url", std::move(url));
        return {};
      }
      case GatewayBusinessState::Pending:
        // Leaves the switch, not the loop; the code below decides between answering now and
        // polling again.
        break;
    }
    if (!wait) {
      // The scene affects nothing but this advice: 10 s or 10000 ms for a merge, 20 s or 20000 ms
      // for an initial analysis.
      const int seconds = merge ? 10 : 20;
      Json out = Json::object();
      out["status"] = "pending_dependency";
      out["ready"] = false;
      out["message"] = "素材解析仍在处理中";
      out["next_step"] = fmt::format("等待 {} 秒后重试本命令(相同参数)", seconds);
      out["retry_after_ms"] = seconds * 1000;
      out["uniqueRequestId"] = key;
      state.Set(kOutputKey, std::move(out));
      return std::unexpected(ErrFlowHalted());
    }
    if (auto slept = sleepWithinWaitBudget(context, state, key, kWaitPollInterval, deadline, budget); !slept) {
      return slept;
    }
  }
}

// Downloads, checks and stores the product JSON. All checks come before the write, so a bad
// document never replaces a file already at the output path. The parsed form serves for checks and
// counts only; what is written are the received bytes.
std::expected<void, errors::Error> stepDownloadMaterialJSON(const ctx::Context& context, FlowState& state) {
  const std::string url = state.GetString("obx_json_url");
  auto bytes = downloadMaterialJSONWithRetry(context, url);
  if (!bytes) {
    const auto* http = errors::As<MaterialDownloadHTTPError>(bytes.error());
    // Selects the advice: after a status below 500 a new run fetches a new address, while other
    // failures are described as network or storage trouble.
    const bool refused = http != nullptr && http->StatusCode < 500;
    return std::unexpected(mcpFailure(
        "下载素材解析结果 JSON 失败", "material_json_download_failed",
        refused ? "OBX 地址被拒绝(可能已过期或签名失效), 重试无法自愈: 用相同 uniqueRequestId 重新执行本命令可取到新地址, "
                  "禁止重新提交素材"
                : "网络或 OBX 侧故障(已在进程内有界重试后仍失败); 云端产物已生成, 用相同 uniqueRequestId "
                  "重新执行本命令即可续取, 禁止重新提交素材",
        bytes.error().Text(), bytes.error()));
  }
  auto top = decodeJSONUseNumber(*bytes);
  if (!top) {
    return std::unexpected(mcpFailure("素材解析结果不是合法 JSON", "material_json_invalid",
                                      "云端产出格式异常, 请重新执行素材处理任务", {}, top.error()));
  }
  // Valid JSON can still be an error report in place of a product. The test applies to a top-level
  // object, not to the elements of an array.
  if (top->is_object() &&
      (hasNonEmpty(jsonstrict::Member(*top, "errorCode")) || hasNonEmpty(jsonstrict::Member(*top, "errorMsg")))) {
    return std::unexpected(mcpFailure("云端素材解析返回错误", reasons::kMaterialAnalysisFailed,
                                      "请根据失败原因修正素材后重新提交素材处理任务", formatUpstreamError(*top)));
  }
  // An array of three products counts 3 and an empty one 0; any other document counts as a single
  // item.
  const long long itemCount = top->is_array() ? static_cast<long long>(top->size()) : 1;
  CloudPublishResults cloud = extractCloudPublishResults(*top);

  const std::string outPath = state.GetString("out_path");
  if (auto made = pathutils::MkdirAll(fs::path(outPath).parent_path().string(), 0755); !made) {
    return std::unexpected(fetchIOError(fmt::format("create out dir: {}", made.error().Text()), made.error()));
  }
  // Through a temporary file and a rename: a reader never sees half a document.
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto written = pathutils::WriteFileAtomic(outPath, *bytes, opts); !written) {
    return std::unexpected(
        fetchIOError(fmt::format("write {}: {}", outPath, written.error().Text()), written.error()));
  }

  Json out = Json::object();
  out["status"] = "done";
  out["productJsonPath"] = outPath;
  out["itemCount"] = itemCount;
  out["obxJsonUrl"] = url;
  out["uniqueRequestId"] = state.GetString("unique_request_id");
  // Added only when the document holds publish results, so a reader can tell no results from zero
  // successes.
  if (cloud.Found) {
    out["publishResults"] = cloud.Rows;
    out["succeeded"] = cloud.Succeeded;
    out["failed"] = cloud.Failed;
    out["total"] = cloud.Total;
  }
  // Set last, so a "done" answer is given only after the file has been written.
  state.Set(kOutputKey, std::move(out));
  return {};
}

// The order follows from the state: the first step stores the request id, output path and wait
// settings, the second reads them and stores obx_json_url, and the third needs that address
// together with the path.
CommandFlow productFetchMaterialResultFlow() {
  return AbortingFlow({
      {"validate-fetch-params", stepValidateFetchMaterialParams, false},
      {"query-material-result", stepQueryMaterialResult, false},
      {"download-material-json", stepDownloadMaterialJSON, true},
  });
}

}  // namespace sellbox::execpipeline
