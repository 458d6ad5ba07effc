// poll-until-terminal, the first step of the apply flow: finds the task's request key and polls
// query_product_diagnosis_optimize_result through an ordinary async batch, storing the result as result.json.
// The batch is kept in ~/.sellbox/tasks, so an interrupted run resumes the same task; a dry run asks once,
// keeps no batch and hands the result to the compile step in memory.
#include "execpipeline/optimize/optimize_poll.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <system_error>

#include "asynctask/state.hpp"
#include "execpipeline/optimize/optimize_reconcile.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPollTool = "query_product_diagnosis_optimize_result";
constexpr std::string_view kPollSubmitTool = "submit_product_diagnosis_optimize_task";
// Answers in a row without data.status a wait takes before it stops: such an
// answer says nothing of the task, and waiting on it runs to the time-out.
constexpr int kStatuslessAnswersAllowed = 3;

// The last answer of a task that failed, beside its request key.
constexpr std::string_view kPollFailedFile = "poll-failed.json";

bool pollHasStatus(const Json& payload) {
  const Json* data = jsonstrict::Member(payload, "data");
  const Json* status = data != nullptr && data->is_object() ? jsonstrict::Member(*data, "status") : nullptr;
  if (status == nullptr || status->is_null()) return false;
  return !status->is_string() || !strutil::Blank(status->get_ref<const std::string&>());
}

ir::AsyncSpec pollSpec() {
  ir::AsyncSpec spec;
  spec.PollTool = std::string(kPollTool);
  spec.PollIDParam = "requestKey";
  spec.StatusPath = "data.status";
  spec.SuccessStates = {"1"};
  spec.FailureStates = {"-1", "-2"};
  spec.DefaultInterval = "20s";
  spec.DefaultTimeout = "10m";
  return spec;
}

// `data` of a decoded reply object opened when it holds JSON text.
Json pollOpenData(Json object, jsonstrict::NumberMode numbers) {
  if (object.is_object() && object.contains("data")) object["data"] = decodeEnvelopeData(object["data"], numbers);
  return object;
}

const Json* pollNonBlankString(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return jsonstrict::NonBlankString(v) ? v : nullptr;
}

// The loaded batch, or a new one saved at once. A file that exists but did
// not load is set aside: a new batch never overwrites an existing file.
std::expected<asynctask::BatchState, errors::Error> pollBatch(const std::string& dir, const std::string& id,
                                                             const std::string& productId,
                                                             const std::string& requestKey) {
  if (auto loaded = asynctask::LoadBatchState(dir, id)) return std::move(*loaded);
  std::error_code ec;
  std::filesystem::remove(pathutils::JoinPath(dir, id + ".json"), ec);
  asynctask::BatchState batch =
      asynctask::NewBatchState(dir, id, productId, std::string(kPollSubmitTool),
                               {Json{{"productId", productId}, {"requestKey", requestKey}}}, pollSpec());
  batch.Items[0].TaskID = requestKey;
  if (auto saved = batch.Save(); !saved) return std::unexpected(errors::Wrapf("持久化轮询状态失败", saved.error()));
  return batch;
}

}  // namespace

// The seams are made on first use and never destroyed, so neither start nor
// exit pays for them.
std::function<std::string()>& optimizePollBatchDir() {
  static auto* dir = new std::function<std::string()>([] { return asynctask::DefaultStateDir(); });
  return *dir;
}
asynctask::Clock& optimizePollClock() {
  static auto* clock = new asynctask::Clock();
  return *clock;
}

std::string optimizeStoredRequestKey(std::string_view productId) {
  auto submit = optimizeReadJSON(productId, "submit.json");
  if (!submit) return {};
  const Json key = optimizeDecodeSubmitRecord(*submit).RequestKey;
  if (key.is_string()) return strutil::Trim(key.get_ref<const std::string&>());
  if (jsonstrict::IsNumber(key)) return jsonstrict::NumberText(key);
  return {};
}

std::string optimizePollBatchID(std::string_view productId, std::string_view requestKey) {
  return fmt::format("optimize-{}-{}", productId, strutil::SHA256Hex(requestKey).substr(0, 8));
}

std::chrono::nanoseconds durationParam(const ir::JSONValue& params, std::string_view key,
                                       std::chrono::nanoseconds fallback) {
  std::string text = stringParam(params, key, "");
  if (text.empty()) return fallback;
  return asynctask::ParseDuration(text).value_or(fallback);
}

Json decodeEnvelopeData(const Json& value, jsonstrict::NumberMode numbers) {
  if (!value.is_string()) return value;
  std::string_view text = strutil::TrimView(value.get_ref<const std::string&>());
  if (text.empty()) return value;
  if (numbers == jsonstrict::NumberMode::Exact) {
    auto decoded = decodeJSONUseNumber(text);
    return decoded ? std::move(*decoded) : value;
  }
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(text, options);
  return decoded ? std::move(*decoded) : value;
}

Json normalizeOptimizePollPayload(const Json& value) {
  if (!value.is_object()) return value;
  if (value.contains("data")) return pollOpenData(value, jsonstrict::NumberMode::Native);
  if (value.contains("status")) return Json{{"data", value}};
  return value;
}

std::expected<Json, errors::Error> extractOptimizeResult(std::string_view lastReply) {
  if (strutil::Blank(lastReply)) return std::unexpected(errors::New("轮询终态返回为空"));
  auto decoded = decodeJSONUseNumber(lastReply);
  if (!decoded) return std::unexpected(errors::Wrapf("轮询终态返回解析失败", decoded.error()));
  if (!decoded->is_object()) return std::unexpected(errors::New("轮询终态返回不是 JSON 对象"));
  Json reply = pollOpenData(std::move(*decoded), jsonstrict::NumberMode::Exact);
  if (const Json* data = jsonstrict::Member(reply, "data"); data && data->is_object()) {
    if (const Json* r = jsonstrict::Member(*data, "result"); r && !r->is_null()) return *r;
  }
  if (const Json* r = jsonstrict::Member(reply, "result"); r && !r->is_null()) return *r;
  return std::unexpected(errors::New("轮询终态返回中未找到 data.result"));
}

std::string optimizePollFailReason(std::string_view lastReply, std::string_view status) {
  if (!strutil::Blank(lastReply)) {
    if (auto decoded = decodeJSONUseNumber(lastReply); decoded && decoded->is_object()) {
      Json reply = pollOpenData(std::move(*decoded), jsonstrict::NumberMode::Exact);
      const Json* data = jsonstrict::Member(reply, "data");
      for (const char* key : {"failReason", "errorMsg", "message", "msg"}) {
        if (data && data->is_object()) {
          if (const Json* v = pollNonBlankString(*data, key)) return v->get<std::string>();
        }
        if (const Json* v = pollNonBlankString(reply, key)) return v->get<std::string>();
      }
    }
  }
  if (status == "-2") return "任务处理超时失败（status=-2）";
  return fmt::format("任务处理失败（status={}），服务端未返回失败原因", status);
}

std::optional<Json> optimizeRawRespValue(std::string_view lastReply) {
  if (strutil::Blank(lastReply)) return std::nullopt;
  if (auto decoded = decodeJSONUseNumber(lastReply)) return std::move(*decoded);
  return Json(std::string(lastReply));
}

namespace {

// A dry run asks once and never waits, keeps no batch and writes no
// result.json: a finished task's result goes to the compile step in memory.
std::expected<void, errors::Error> optimizeDryRunPoll(const ctx::Context& context, FlowState& state,
                                                      const std::string& productId) {
  if (!stringParam(state.Params, "resultFile", "").empty()) return {};
  if (optimizeStateFileExists(productId, "result.json")) return {};
  std::string requestKey = stringParam(state.Params, "requestKey", "");
  if (requestKey.empty()) requestKey = optimizeStoredRequestKey(productId);
  if (requestKey.empty()) {
    return std::unexpected(haltPendingFix(
        state, "缺少 requestKey（状态目录无 submit.json）",
        fmt::format("请先执行 sellbox optimizeflow prepare --productId {} 提交优化任务（requestKey 自动落盘），或用 "
                    "--requestKey 显式指定",
                    productId)));
  }
  (*state.Values)["request_key"] = requestKey;
  const Json pollArgs = {{"productId", jsonstrict::MakeNumberLiteral(productId)}, {"requestKey", requestKey}};
  auto reply = ReadThroughProxy(context, kPollTool, pollArgs);
  if (!reply) return std::unexpected(reply.error());
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Native;
  auto decoded = jsonstrict::Decode(*reply, options);
  if (!decoded) {
    return std::unexpected(errors::NewAPI(
        fmt::format("优化结果查询返回不是合法 JSON: {}", decoded.error().message),
        {errors::WithReason(errors::reasons::kMcpInvalidResponse),
         errors::WithDetails(Json{{"requestKey", requestKey}, {"pollResponse", *reply}})}));
  }
  const Json payload = normalizeOptimizePollPayload(*decoded);
  std::string status;
  if (const Json* data = jsonstrict::Member(payload, "data"); data != nullptr && data->is_object()) {
    if (const Json* s = jsonstrict::Member(*data, "status"); s != nullptr && !s->is_null()) {
      status = strutil::Trim(plainValueText(*s, NumberForm::Written));
    }
  }
  if (status == "1") {
    auto result = extractOptimizeResult(*reply);
    if (result) {
      state.Set(kOptimizeDryRunResultKey, std::move(*result));
      return {};
    }
  }
  Json outcome = {{"productId", productId}, {"requestKey", requestKey}, {"dryRun", true}, {"failReason", nullptr}};
  if (auto raw = optimizeRawRespValue(*reply)) outcome["pollResponse"] = std::move(*raw);
  if (status == "1") {
    outcome["status"] = "failed";
    outcome["failReason"] = extractOptimizeResult(*reply).error().Text();
    outcome["next_action"] = "任务返回处理完成但未携带 result，向用户展示异常（含 pollResponse 原始返回）；预览未写入任何内容";
  } else if (status == "-1" || status == "-2") {
    outcome["status"] = "failed";
    outcome["failReason"] = optimizePollFailReason(*reply, status);
    outcome["next_action"] = "任务已失败，没有可预览的改动：向用户展示 failReason；禁止声称已优化成功";
  } else {
    outcome["status"] = "running";
    outcome["taskStatus"] = status.empty() ? Json() : Json(status);
    outcome["next_action"] = fmt::format(
        "任务尚未完成（status={}），预览只读一次、不等待：稍后重跑 sellbox optimizeflow apply --productId {} --dry-run "
        "查看将写入的字段，或去掉 --dry-run 轮询到终态并写入草稿",
        status.empty() ? std::string("缺失") : status, productId);
  }
  state.Set(kOutputKey, std::move(outcome));
  return std::unexpected(ErrFlowHalted());
}

}  // namespace

std::expected<void, errors::Error> stepOptimizePollUntilTerminal(const ctx::Context& context, FlowState& state) {
  auto productId = optimizeStepProductID(state, "apply");
  if (!productId) return std::unexpected(productId.error());
  if (!state.Values) state.Values.emplace();
  if (boolParam(state.Params, "dryRun", false)) return optimizeDryRunPoll(context, state, *productId);
  if (auto locked = optimizeStepAwaitLock(context, state, *productId, "apply"); !locked) return locked;
  if (!stringParam(state.Params, "resultFile", "").empty()) return {};

  std::string requestKey = stringParam(state.Params, "requestKey", "");
  if (requestKey.empty()) requestKey = optimizeStoredRequestKey(*productId);
  const bool haveResult = optimizeStateFileExists(*productId, "result.json");
  if (requestKey.empty()) {
    if (haveResult) return {};
    return std::unexpected(haltPendingFix(
        state, "缺少 requestKey（状态目录无 submit.json）",
        fmt::format("请先执行 sellbox optimizeflow prepare --productId {} 提交优化任务（requestKey 自动落盘），或用 "
                    "--requestKey 显式指定",
                    *productId)));
  }
  (*state.Values)["request_key"] = requestKey;
  // Polled to the end before: the stored result stands, whatever key came.
  if (haveResult) return {};

  auto interval = durationParam(state.Params, "pollInterval", std::chrono::nanoseconds{0});
  auto timeout = durationParam(state.Params, "waitTimeout", std::chrono::nanoseconds{0});
  auto batch = pollBatch(optimizePollBatchDir()(), optimizePollBatchID(*productId, requestKey), *productId, requestKey);
  if (!batch) return std::unexpected(batch.error());
  // A batch that reached its end while no result was kept (the state folder
  // could not be written then): the end answer is asked for again, a read,
  // rather than taken for an empty answer of the service. A failed task is
  // over: it is not asked about again, and its kept answer gives its words.
  std::string lastReply;
  for (asynctask::TaskItem& item : batch->Items) {
    if (item.Status == asynctask::kStatusSuccess) item.Status = std::string(asynctask::kStatusPending);
    if (item.Status == asynctask::kStatusFailed) {
      if (auto kept = optimizeReadJSON(*productId, kPollFailedFile); kept && kept->is_object()) {
        const Json* key = jsonstrict::Member(*kept, "requestKey");
        const Json* reply = jsonstrict::Member(*kept, "reply");
        if (key != nullptr && key->is_string() && key->get<std::string>() == requestKey && reply != nullptr &&
            reply->is_string()) {
          lastReply = reply->get<std::string>();
        }
      }
    }
  }

  // A poll that was never sent (no token, no connection) ends the wait at
  // once with its error: waiting out the time-out would report a task
  // still running that nothing was ever asked about. The wait stops through
  // its own token, which the caller's cancellation stops too.
  std::optional<errors::Error> neverSent;
  // A refusal the service answered a poll with (not a rate limit): it ends
  // the wait with the service's words.
  std::optional<errors::Error> refused;
  bool reached = false;
  int statusless = 0;
  // The rate limit the last poll met, if it met one: a time-out then says so.
  std::optional<errors::RateLimit> lastLimit;
  std::stop_source stopWait;
  std::stop_callback followCaller(context.StopToken(), [&stopWait] { stopWait.request_stop(); });
  const ctx::Context waitContext = context.WithStopToken(stopWait.get_token());
  Json pollArgs = {{"productId", jsonstrict::MakeNumberLiteral(*productId)}, {"requestKey", requestKey}};
  asynctask::PollFunc poll = [&](const ctx::Context& c, const std::string&) -> std::expected<Json, errors::Error> {
    auto reply = ReadThroughProxy(c, kPollTool, pollArgs);
    if (!reply) {
      lastLimit = errors::FindRateLimit(reply.error());
      // The service answered and refused: polling again is refused again.
      if (!lastLimit && errors::ExitCode(reply.error()) == 11) {
        refused = reply.error();
        stopWait.request_stop();
      }
      if (!reached && transport::ProxyCallNeverSent(reply.error())) {
        neverSent = reply.error();
        stopWait.request_stop();
      }
      return std::unexpected(reply.error());
    }
    reached = true;
    lastLimit.reset();
    lastReply = *reply;
    jsonstrict::DecodeOptions options;
    options.numbers = jsonstrict::NumberMode::Native;
    auto decoded = jsonstrict::Decode(*reply, options);
    if (!decoded) return std::unexpected(errors::New(fmt::format("轮询返回不是合法 JSON: {}", decoded.error().message)));
    Json payload = normalizeOptimizePollPayload(*decoded);
    // A text answer's refusal is read as one relayed as an object is; an
    // answer with a task status is the task's, whatever its envelope says.
    if (!pollHasStatus(payload)) {
      if (errors::Error no = ToolAnswerRefusal(*decoded)) {
        lastLimit = errors::FindRateLimit(no);
        if (!lastLimit) {
          refused = no;
          stopWait.request_stop();
        }
        return std::unexpected(std::move(no));
      }
    }
    if (pollHasStatus(payload)) {
      statusless = 0;
    } else if (++statusless >= kStatuslessAnswersAllowed) {
      stopWait.request_stop();
    }
    return payload;
  };
  auto polled = asynctask::PollUntilTerminal(waitContext, *batch, poll, interval, timeout, nullptr, optimizePollClock());
  if (neverSent && !context.StopToken().stop_requested()) {
    const errors::Structured* record = neverSent->Find();
    if (record != nullptr && record->Reason == errors::reasons::kDesktopNotAttached) {
      return std::unexpected(*neverSent);
    }
    return std::unexpected(errors::NewAPI(
        fmt::format("无法连接 Tarvo Desktop 网关，轮询未能发出: {}", neverSent->Text()),
        {errors::WithReason(errors::reasons::kTransportError), errors::WithRetryable(true),
         errors::WithHint(fmt::format("[Tarvo Desktop] 确认 Tarvo Desktop 正在运行后重跑 sellbox optimizeflow apply "
                                      "--productId {} 续查（requestKey 已落盘）",
                                      *productId)),
         errors::WithCause(*neverSent)}));
  }

  if (refused && !context.StopToken().stop_requested()) {
    const errors::Structured* why = refused->Find();
    const std::string words = why == nullptr ? refused->Text()
                                             : (why->UpstreamMessage.empty() ? why->Message : why->UpstreamMessage);
    errors::Options options{errors::WithReason(why == nullptr ? std::string(errors::reasons::kMcpUpstreamRejected) : why->Reason),
                            errors::WithUpstreamMessage(words), errors::WithRetryable(false),
                            errors::WithDetails(Json{{"requestKey", requestKey}}),
                            errors::WithHint(fmt::format(
                                "优化服务拒绝了结果查询（见 error.message 中服务的原话）；按原话处理后重跑 sellbox "
                                "optimizeflow apply --productId {} 续查（requestKey {} 已落盘）",
                                *productId, requestKey)),
                            errors::WithCause(*refused)};
    if (why != nullptr && !errors::WrittenSubreason(*why).empty()) {
      options.push_back(errors::WithSubreason(errors::WrittenSubreason(*why)));
    }
    if (why != nullptr && !why->ServerDiag.ServerErrorCode.empty()) options.push_back(errors::WithServerDiag(why->ServerDiag));
    return std::unexpected(errors::NewAPI(fmt::format("{} 被服务拒绝: {}", kPollTool, words), options));
  }

  if (statusless >= kStatuslessAnswersAllowed && !context.StopToken().stop_requested()) {
    return std::unexpected(errors::NewAPI(
        fmt::format("优化结果查询连续 {} 次返回中没有 data.status，无法判断任务状态", statusless),
        {errors::WithReason(errors::reasons::kMcpInvalidResponse), errors::WithSubreason("optimize_poll_status_missing"),
         errors::WithDetails(Json{{"requestKey", requestKey}, {"pollResponse", optimizeRawRespValue(lastReply).value_or(Json())}}),
         errors::WithHint(fmt::format("网关或优化服务的应答缺少任务状态；requestKey {} 已落盘，确认 Tarvo Desktop 与服务正常后"
                                      "重跑 sellbox optimizeflow apply --productId {} 续查",
                                      requestKey, *productId))}));
  }

  Json outcome = {{"productId", *productId}, {"requestKey", requestKey}, {"failReason", nullptr}};
  auto addPollResponse = [&] {
    if (auto raw = optimizeRawRespValue(lastReply)) outcome["pollResponse"] = std::move(*raw);
  };
  if (polled) {
    auto result = extractOptimizeResult(lastReply);
    if (result) {
      auto written = optimizeWriteJSON(*productId, "result.json", *result);
      if (!written) return std::unexpected(written.error());
      return {};
    }
    outcome["status"] = "failed";
    outcome["failReason"] = result.error().Text();
    addPollResponse();
    outcome["next_action"] =
        "任务返回处理完成但未携带 result，向用户展示异常（含 pollResponse 原始返回）并建议稍后重试 apply；"
        "禁止声称已优化成功";
  } else if (asynctask::IsTasksFailed(polled.error())) {
    std::string seen = strutil::Trim(batch->Items.empty() ? "" : batch->Items[0].LastSeenStatus);
    // Kept for a rerun, which reads the failure rather than asking again; a
    // file that cannot be written only loses the service's words there.
    (void)optimizeWriteJSON(*productId, kPollFailedFile, Json{{"requestKey", requestKey}, {"reply", lastReply}});
    outcome["status"] = "failed";
    outcome["failReason"] = optimizePollFailReason(lastReply, seen);
    addPollResponse();
    outcome["next_action"] =
        seen == "-2" ? fmt::format("任务处理超时失败，向用户说明并提供 requestKey {}，建议稍后重新提交优化任务；"
                                   "禁止声称已优化成功",
                                   requestKey)
                     : std::string("向用户展示失败原因（failReason），pollResponse 为轮询接口原始返回、failReason "
                                   "不足以解释问题时须阅读原文；不进入编译；禁止声称已优化成功");
  } else if (errors::Is(polled.error(), errors::Condition::Canceled) ||
             errors::Is(polled.error(), errors::Condition::DeadlineExceeded)) {
    outcome["status"] = "timeout";
    outcome["next_action"] = fmt::format(
        "轮询被中断，任务可能仍在处理；稍后重跑 sellbox optimizeflow apply --productId {} 即可续查（requestKey 已落盘）",
        *productId);
  } else {
    outcome["status"] = "timeout";
    outcome["failReason"] = polled.error().Text();
    outcome["next_action"] = fmt::format(
        "轮询超时，任务仍在处理中；告知用户并提供任务凭证 requestKey {}，稍后重跑 apply 续查或建议在商品编辑页查看",
        requestKey);
    if (lastLimit) {
      // The polls were turned away by a rate limit, not left unanswered.
      outcome["rateLimited"] = true;
      if (lastLimit->DelayMS) outcome["retry_after_ms"] = *lastLimit->DelayMS;
      outcome["failReason"] = fmt::format("{}（最后一次轮询被限流: {}）", polled.error().Text(),
                                          lastLimit->Upstream.empty() ? std::string("rate limited") : lastLimit->Upstream);
      outcome["next_action"] = fmt::format(
          "轮询被限流直至超时，任务可能仍在处理；等待 retry_after_ms 毫秒（缺省时数秒）后重跑 sellbox optimizeflow apply "
          "--productId {} 续查（requestKey {} 已落盘）",
          *productId, requestKey);
    }
  }
  (*state.Values)[std::string(kOutputKey)] = std::move(outcome);
  return std::unexpected(ErrFlowHalted());
}

}  // namespace sellbox::execpipeline
