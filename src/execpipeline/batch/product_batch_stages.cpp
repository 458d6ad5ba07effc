// The five batch stages (extract, collect, fetch, publish, render-excel): each a flow step that picks the routes
// of a split material, skips those already through, runs its single-route flow for the rest in parallel and
// prints one batch payload. A collect route checkpoints its submission intent first and is never resubmitted while
// it stands; an interrupted batch ends in an error, never in "done".
#include "agentcontract/outcome_counts.hpp"
#include "execpipeline/batch/product_batch_stages.hpp"

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentcontract/outcome_counts.hpp"
#include "ctx/same_write.hpp"
#include "ctx/write_window.hpp"
#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/material/material_collect.hpp"
#include "execpipeline/material/material_extract.hpp"
#include "execpipeline/material/material_result_fetch.hpp"
#include "execpipeline/material/material_upload.hpp"
#include "execpipeline/publish/cloud_publish.hpp"
#include "execpipeline/publish/publish_items.hpp"
#include "execpipeline/publish/publish_receipts.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/write_claim.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBsStateUnreadableNext =
    "批状态文件不可读或已损坏: 请修复该文件后重跑; 删除会丢失各路的 uniqueRequestId";
// Takes the place of the stage's own advice when the lock is held: nothing is damaged then, and
// telling the user to repair the state file would mislead.
constexpr std::string_view kBsStateBusyNext =
    "同一父工作目录上另有批量命令在运行: 等它结束后以相同参数重跑本命令; 不要并发运行同一目录的批量命令";

// Anything stat can reach counts, a directory included; a path it cannot reach counts as absent.
bool bsFileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string bsRouteDir(const std::string& workDir, const std::string& route) {
  return pathutils::JoinPath(workDir, route);
}

// A member of a route payload printed as text and trimmed; "<nil>" when
// absent, which every emptiness test below counts as empty.
std::string bsFieldText(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  if (v == nullptr) return "<nil>";
  return std::string(strutil::TrimSpace(plainValueText(*v)));
}

// The counterpart of bsFieldText and bsItemText, which give "<nil>" for an absent member; testing
// only for an empty string would take that marker for a real id or error text.
bool bsBlankText(std::string_view text) { return text.empty() || text == "<nil>"; }

// ASCII digits only, at least one. Besides judging whether an item was published, this guards the
// file name <productId>.xlsx in the render stage: an id that passes can hold no path separator.
bool bsValidProductID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool bsAllDigits(std::string_view text) { return bsValidProductID(text); }

// Null stands both for an empty payload and for a missing member. The pointer refers into the
// payload and is good only as long as that lives.
const Json* bsPayloadMember(const ir::JSONValue& payload, std::string_view key) {
  return payload ? jsonstrict::Member(*payload, key) : nullptr;
}

// The object elements of a payload's list member.
std::vector<const Json*> bsObjectElements(const ir::JSONValue& payload, std::string_view key) {
  // The elements are pointers into the payload, which must outlive the list. Elements that are not
  // objects are left out, so a position here counts objects only.
  std::vector<const Json*> out;
  const Json* list = bsPayloadMember(payload, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (e.is_object()) out.push_back(&e);
  }
  return out;
}

// A halt for a failure of the state store: its own next step when another
// command holds the lock.
// A manifest, list or state file that is a pipe, a device, a directory or too
// large is refused with its named reason, not reported as a step to redo.
bool bsInputRefused(const errors::Error& err) {
  const auto* refusal = errors::As<pathutils::InputRefusal>(err);
  // A missing file is excluded because the callers can name a step that creates it or a parameter
  // to correct; the other refusals go back unchanged.
  return refusal != nullptr && refusal->kind != pathutils::InputRefusal::Kind::Missing;
}

// The batch's state store; one that cannot be opened halts the run, told
// `unreadableNext` when the file is damaged.
std::expected<std::shared_ptr<BatchStateStore>, errors::Error> bsOpenStates(FlowState& state,
                                                                            const std::string& workDir,
                                                                            std::string_view unreadableNext) {
  auto store = newBatchStateStore(workDir);
  if (store) return store;
  const errors::Error& err = store.error();
  if (bsInputRefused(err)) return std::unexpected(err);
  // The busy case is told apart by the error's type. The remaining failures get the advice of the
  // calling stage, because what is lost with a damaged file differs between collect, fetch and
  // publish.
  return std::unexpected(haltPendingFix(state, err.Text(), batchStateBusy(err) ? kBsStateBusyNext : unreadableNext));
}

void bsSetOutput(FlowState& state, Json payload) { state.Set(kOutputKey, std::move(payload)); }

// A route error whose own text the batch payload shows.
errors::Error bsRouteError(std::string message, std::string reason) {
  return errors::newError(errors::Category::Internal, std::move(message), {errors::WithReason(std::move(reason))});
}

std::string bsNowRFC3339() { return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0, true); }

CommandFlow bsOneStepFlow(const char* name, decltype(FlowStep::Run) run, FailPolicy onFail = {}) {
  CommandFlow flow;
  flow.Steps.push_back({.Name = name, .Run = std::move(run), .OnFail = std::move(onFail)});
  return flow;
}

// The collect route flow with the submission bracketed by the state: an
// intent is checkpointed before the analysis is submitted (no submission
// when it cannot be recorded), and withdrawn when the submit step halts
// before calling the cloud.
CommandFlow bsCollectRouteFlow(const std::shared_ptr<BatchStateStore>& store, const std::string& route) {
  CommandFlow flow = newProductMaterialCollectFlow();
  // The step is found by its name, so this text and the name used in newProductMaterialCollectFlow
  // must stay equal: the intent is recorded only through the replacement made below.
  auto submit = std::find_if(flow.Steps.begin(), flow.Steps.end(),
                             [](const FlowStep& s) { return s.Name == "submit-material-analysis"; });
  if (submit == flow.Steps.end()) return flow;
  // Captures by value: the flow keeps the store, and with it the directory's lock, alive for as
  // long as the step can run.
  submit->Run = [store, route](const ctx::Context& context, FlowState& state) -> std::expected<void, errors::Error> {
    const std::string obx = state.GetString("obx_url");
    // Saved before the cloud is called. If the process dies during the call, the file keeps an
    // intent without an id, and stepBatchCollect then refuses to submit the route again on its
    // own.
    auto recorded = store->Checkpoint(route, [&obx](BatchRouteState& e) {
      e.SubmitIntentAt = bsNowRFC3339();
      // An empty value does not overwrite an address recorded by an earlier run.
      if (!obx.empty()) e.ObxURL = obx;
    });
    // Without a recorded intent a lost answer would leave no trace, so the route ends here and
    // nothing is submitted.
    if (!recorded) {
      return std::unexpected(bsRouteError(
          fmt::format("提交前写入批状态失败, 本路未提交云端解析: {}", recorded.error().Text()), "batch_state_write_failed"));
    }
    auto submitted = stepSubmitMaterialAnalysisUnclaimed(context, state);
    const errors::Structured* why = submitted ? nullptr : submitted.error().Find();
    const bool refused = why != nullptr && why->Subreason == kMaterialSubmitRefused;
    // A halt or a refusal means no task was made, so the intent is withdrawn and a rerun may
    // submit. After another error the outcome is open and the intent stays.
    if (!submitted && (IsFlowHalted(submitted.error()) || refused)) {
      (void)store->Checkpoint(route, [](BatchRouteState& e) { e.SubmitIntentAt.clear(); });
    }
    // After a success the intent is still in place; the hook in stepBatchCollect clears it in the
    // same save that records the id.
    return submitted;
  };
  return flow;
}

// A batch stopped by an interrupt before every route was through ends in an
// error, never in "done": the routes left are for the rerun, and the next
// step says so rather than send them to content fixes.
std::expected<void, errors::Error> bsEndInterrupted(const ctx::Context& context, Json& payload,
                                                    const std::vector<BatchFailure>& failures,
                                                    std::string_view stage) {
  // The first interrupt stops new writes at once but holds its cancellation
  // back until the write in flight has its answer: either means the routes
  // left were not sent because of it.
  if (!(context.StopToken().stop_requested() || ctx::NewWritesStopped()) || failures.empty()) return {};
  // Reached only when an interrupt met at least one failed route. An interrupt that arrives after
  // every route was made leaves the batch as done.
  const std::string next = fmt::format(
      "运行被中断, {} 路未完成 (详见 failed): 直接重跑同一命令即可, 已完成的路会被跳过, 不会重复提交", failures.size());
  // Changes the caller's payload in place, replacing "done", before that payload is copied into
  // the error's details. The details and the hint thus give the same next step.
  payload["status"] = "interrupted";
  payload["next_step"] = next;
  return std::unexpected(errors::newError(
      errors::Category::API, fmt::format("批量 {} 运行被中断, {} 路未完成", stage, failures.size()),
      {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason("batch_interrupted"),
       errors::WithRetryable(true), errors::WithHint(next), errors::WithDetails(payload)}));
}

}  // namespace

// Reads a count or delay from a payload. An absent value, another type or a number outside the
// int64 range gives 0, which the callers take as "nothing" or "not given".
std::int64_t intFromAny(const Json* value) {
  if (value == nullptr) return 0;
  // Tested first because is_number_integer is true for unsigned values too; a value above
  // INT64_MAX read through that branch would wrap to a negative number.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3.
    double d = std::trunc(value->get<double>());
    // The bounds are 2^63 and -2^63. The upper one does not fit in int64 and the lower one does,
    // hence >= on one side and < on the other. Casting a double outside them is undefined
    // behaviour.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
  }
  // Covers numbers the JSON reader keeps as text instead of converting; text that does not parse
  // as an int64 gives 0.
  if (jsonstrict::IsNumberLiteral(*value)) return strutil::ParseInt64(jsonstrict::NumberText(*value)).value_or(0);
  return 0;
}


// The common start of extract, collect, fetch and publish: the directory, then the routes, then
// the forced names, stopping at the first that fails. A bad parameter or manifest becomes a halt
// with a next step, while refused input files keep their own error.
std::expected<BatchPrelude, errors::Error> batchStagePrelude(FlowState& state) {
  BatchPrelude p;
  auto wd = resolveBatchWorkDir(state);
  if (!wd) {
    return std::unexpected(
        haltPendingFix(state, wd.error().Text(), "请传 --work_dir <包含 split_manifest.json 的父工作目录> 后重试"));
  }
  p.WorkDir = *wd;
  auto sel = resolveBatchRoutes(state, p.WorkDir);
  if (!sel) {
    if (bsInputRefused(sel.error())) return std::unexpected(sel.error());
    return std::unexpected(haltPendingFix(
        state, sel.error().Text(),
        "请先执行 split-material 产出 split_manifest.json; --dirs/--batch-index/--batch-size 需与 manifest 匹配"));
  }
  p.Routes = std::move(sel->Routes);
  p.BatchTotal = sel->BatchTotal;
  auto force = batchForceSet(state);
  if (!force) {
    if (bsInputRefused(force.error())) return std::unexpected(force.error());
    return std::unexpected(
        haltPendingFix(state, force.error().Text(), "--force 接受逗号分隔目录名或 @<JSON数组文件>"));
  }
  p.Force = std::move(*force);
  return p;
}

namespace {

// False also for a file that is unreadable, malformed or not an array, so a damaged list makes the
// route run again instead of being skipped.
bool nonEmptyListFile(const std::string& path) {
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kJSONInput});
  if (!bytes) return false;
  auto value = jsonstrict::Decode(*bytes);
  return value && value->is_array() && !value->empty();
}

}  // namespace

// An extraction that produced nothing leaves both lists empty: that route
// was not made, and a rerun extracts it again rather than skip it as valid.
bool batchExtractValid(const std::string& workDir, const std::string& route) {
  const std::string result = pathutils::JoinPath(bsRouteDir(workDir, route), "result");
  const std::string texts = pathutils::JoinPath(result, "extracted_texts.json");
  const std::string images = pathutils::JoinPath(result, "image_list.json");
  // Both files must exist but one filled list is enough: texts [] with one image is valid, while
  // [] in both is not.
  return bsFileExists(texts) && bsFileExists(images) && (nonEmptyListFile(texts) || nonEmptyListFile(images));
}

// Returns the parsed document and whether it holds anything. The flag is what decides in the fetch
// stage that a route is done.
std::pair<Json, bool> batchRouteProductTop(const std::string& workDir, const std::string& route) {
  auto bytes = pathutils::ReadInputFile(pathutils::JoinPath(bsRouteDir(workDir, route), "product.json"),
                                        {.bound = pathutils::kJSONInput});
  if (!bytes) return {Json(), false};
  auto top = decodeJSONUseNumber(*bytes);
  if (!top) return {Json(), false};
  // {}, [], null and plain values count as not filled, so such a file does not stop the route from
  // being fetched again. The flag is computed before the document is moved out below.
  const bool filled = (top->is_object() || top->is_array()) && !top->empty();
  return {std::move(*top), filled};
}

Json batchFetchDoneEntry(const std::string& workDir, const std::string& route) {
  Json entry = {{"name", route}};
  auto [top, filled] = batchRouteProductTop(workDir, route);
  if (!filled) return entry;
  CloudPublishResults results = extractCloudPublishResults(top);
  if (!results.Found) return entry;
  entry["publishResults"] = Json(results.Rows);
  entry["succeeded"] = results.Succeeded;
  entry["failed"] = results.Failed;
  entry["total"] = results.Total;
  return entry;
}

// --- extract ----------------------------------------------------------------

std::expected<void, errors::Error> stepBatchExtract(const ctx::Context& context, FlowState& state) {
  auto p = batchStagePrelude(state);
  if (!p) return std::unexpected(p.error());
  std::vector<std::string> running;
  std::vector<std::string> skipped;
  for (const std::string& r : p->Routes) {
    // Only the files on disk decide here: this stage neither opens the batch state nor takes its
    // lock.
    if (!p->Force.contains(r) && batchExtractValid(p->WorkDir, r)) {
      skipped.push_back(r);
    } else {
      running.push_back(r);
    }
  }
  const std::string workDir = p->WorkDir;
  auto outcomes = runBatchRoutes(
      context, running, 0ms,
      [&workDir](const ctx::Context& c, const std::string& route) {
        // The lambda may hold references to locals of this function because runBatchRoutes joins
        // its tasks before it returns.
        return runRouteFlow(c, newMaterialExtractFlow(), Json{{"work_dir", bsRouteDir(workDir, route)}});
      },
      {});
  std::vector<BatchFailure> failures;
  for (const BatchRouteOutcome& o : outcomes) {
    std::string text = routeFailureText(o);
    if (text.empty()) {
      // A flow can end without an error and still have found nothing. Absent counts read as 0, so
      // 0 images, 3 texts and no pages sum to 3 and pass, while a sum of 0 makes the route a
      // failure.
      const std::int64_t produced = intFromAny(bsPayloadMember(o.Payload, "imageCount")) +
                                    intFromAny(bsPayloadMember(o.Payload, "textCount")) +
                                    intFromAny(bsPayloadMember(o.Payload, "pdfPagesCount"));
      if (produced == 0) text = "提取产物全为 0 (imageCount/textCount/pdfPagesCount), 素材可能缺失或目录错误";
    }
    if (!text.empty()) failures.push_back({o.Name, std::move(text)});
  }
  bsSetOutput(state, buildBatchPayload("extract", state, p->Routes, p->BatchTotal, failures, skipped,
                                     Json{{"next_step", "失败路修复素材后重跑本命令 (幂等跳过已成功路); 全部成功后执行图片 "
                                                        "CDN 化 (read 工具), 再 material-collect --batch --submit"}}));
  return {};
}

// --- collect ----------------------------------------------------------------


namespace {

// Every failed route turned away by a rate limit, and none made: the stage
// is that limit with its delay (nothing was done, nothing is resent), its
// routes in the details; empty otherwise.
errors::Error bsEveryRouteLimited(const std::vector<BatchRouteOutcome>& outcomes,
                                  const std::vector<BatchFailure>& failures, std::size_t routes, const Json& payload,
                                  std::string_view what) {
  // Counts routes rather than entries, as one route may have several failures. If even one route
  // did not fail, something was done and the batch is not reported as a rate limit.
  std::set<std::string> failedRoutes;
  for (const BatchFailure& f : failures) failedRoutes.insert(f.Name);
  if (routes == 0 || failedRoutes.size() < routes) return {};
  errors::Error limitMet;
  std::size_t limited = 0;
  for (const BatchRouteOutcome& o : outcomes) {
    if (!o.Err || !errors::FindRateLimit(o.Err)) continue;
    if (!limitMet) limitMet = o.Err;
    ++limited;
  }
  // Each outcome is one route, so the two counts agree only when every failed route ran and was
  // limited. With 3 routes, 2 limited and 1 held back by an old intent, they are 2 and 3, and the
  // usual payload is given instead.
  if (!limitMet || limited != failedRoutes.size()) return {};
  // The first limit met becomes the cause, and the full payload goes along in the details so the
  // routes are still named.
  return errors::EndingOfRateLimit(errors::newError(errors::Category::API,
                                                    fmt::format("{} 路{}均被限流, 未做成任何一路", limited, what),
                                                    {errors::WithDetails(payload), errors::WithCause(limitMet)}));
}

}  // namespace

// Works in phases whose order matters: parameters, local seeding, the state lock, sorting the
// routes, submitting, and reading the state again to report. Nothing is sent to the cloud before
// each route is seeded and the lock is held.
std::expected<void, errors::Error> stepBatchCollect(const ctx::Context& context, FlowState& state) {
  auto p = batchStagePrelude(state);
  if (!p) return std::unexpected(p.error());
  // Checked before any route directory is touched, so a call without --submit leaves no seeded
  // files behind.
  if (!boolParam(state.Params, "submit", false)) {
    return std::unexpected(haltPendingFix(
        state, "批量采集必须带 --submit",
        "批量模式下打包上传与提交解析一步完成, 请加 --submit 后重试 material-collect --batch"));
  }
  const std::string plan = stringParam(state.Params, "decoration_plan", "");
  if (!decorationPlans().contains(plan)) {
    return std::unexpected(
        haltPendingFix(state, fmt::format("decoration-plan 缺失或非法: {}", strutil::Quote(plan)),
                       "请传 --decoration-plan <premium|standard|none|minimal> (来自唯一一次 plan_select) 后重试"));
  }
  auto seeded = seedQueryParam(state);
  if (!seeded) return std::unexpected(seeded.error());
  const std::string query = std::move(*seeded);

  // Seeding gate: all or nothing, before anything reaches the cloud.
  std::vector<BatchFailure> gate;
  for (const std::string& r : p->Routes) {
    // Seeds each route even after one has failed, so a single run names all the directories to
    // repair.
    auto seeded = seedResultDir(pathutils::JoinPath(bsRouteDir(p->WorkDir, r), "result"), query, plan);
    if (!seeded) gate.push_back({r, seeded.error().Text()});
  }
  if (!gate.empty()) {
    // All or nothing: no route went further, so none was made.
    const auto total = static_cast<std::int64_t>(p->Routes.size());
    const auto failed = static_cast<std::int64_t>(gate.size());
    // Gives its own counts record: with 5 routes and 2 failed gates it says failed 2 and skipped
    // 3. The default in buildBatchPayload would count those 3 as made, though they went no
    // further.
    bsSetOutput(state, buildBatchPayload(
                           "collect", state, p->Routes, p->BatchTotal, gate, {},
                           Json{{"next_step", "播种/GATE 失败, 修复后重跑本命令 (未进入打包上传, 无云端副作用)"},
                                {agentcontract::kOutcomeCountsKey,
                                 agentcontract::OutcomeCountsJSON({.total = total,
                                                                   .failed = failed,
                                                                   .skipped = total - failed,
                                                                   .reason = std::string(kAllRoutesFailed)})}}));
    return {};
  }

  // Opened only after the gate, so a run that stops at seeding neither takes the lock nor reads
  // the state file.
  auto store = bsOpenStates(state, p->WorkDir,
                            "批状态文件不可读或已损坏: 请修复该文件后重跑; 若确认要放弃已有进度, "
                            "删除该文件前必须人工核对哪些路已提交, 否则会重复创建云端解析任务");
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<BatchStateStore> states = *store;

  std::vector<std::string> running;
  std::vector<std::string> skipped;
  std::vector<BatchFailure> failures;
  for (const std::string& r : p->Routes) {
    const auto entry = states->Get(r);
    const bool forced = p->Force.contains(r);
    // A recorded id means the analysis was already submitted, so the route is left for the fetch
    // stage. --force passes over this test and the next one.
    if (!forced && entry && !entry->UniqueRequestID.empty()) {
      skipped.push_back(r);
      continue;
    }
    if (!forced && entry && !entry->SubmitIntentAt.empty()) {
      // The last submission of this route may have created a cloud task
      // whose id never reached the state file: submitting again could make
      // a second one.
      failures.push_back(
          {r, fmt::format("该路上次已发起云端解析提交 ({}) 但未记录 uniqueRequestId, 云端可能已建任务; 为免重复提交本次未重提: "
                          "请人工核对该路的解析任务, 已知 uniqueRequestId 时写入 {} 该路的 uniqueRequestId 后执行 "
                          "fetch-material-result --batch; 确认云端未建任务时用 material-collect --batch --submit --force {} 重提",
                          entry->SubmitIntentAt, kBatchStateFile, r)});
      continue;
    }
    // Removes the result of the earlier analysis. Left in place, a filled product.json would make
    // the next fetch list the route as done and never ask for the new result.
    if (forced) ::unlink(pathutils::JoinPath(bsRouteDir(p->WorkDir, r), "product.json").c_str());
    running.push_back(r);
  }

  const std::string workDir = p->WorkDir;
  // Routes holding the same material upload and submit it once, each
  // answered by that one write.
  auto outcomes = runBatchRoutes(
      ctx::WithSameWrites(context), running, 500ms,
      [&workDir, &states](const ctx::Context& c, const std::string& route) {
        // Each route gets a flow of its own, because the submit step inside it is bound to that
        // route's state entry.
        return runRouteFlow(c, bsCollectRouteFlow(states, route),
                            Json{{"work_dir", bsRouteDir(workDir, route)}, {"submit", true}});
      },
      [&states](const std::string& route, const ir::JSONValue& payload, const errors::Error& err) -> errors::Error {
        if (err || !payload) return {};
        const std::string id = bsFieldText(*payload, "uniqueRequestId");
        // Without an id the intent is left standing; the loop over the outcomes below reports the
        // route as failed, and the state keeps it from being submitted again unforced.
        if (bsBlankText(id)) return {};
        const std::string obx = bsFieldText(*payload, "obxUrl");
        // The id goes in and the intent goes out in one save. In two saves, a process stopped
        // between them could leave a file that shows a finished submission as open, or a
        // submission with no trace at all.
        auto saved = states->Checkpoint(route, [&](BatchRouteState& e) {
          e.UniqueRequestID = id;
          if (!bsBlankText(obx)) e.ObxURL = obx;
          e.SubmitIntentAt.clear();
        });
        if (saved) return {};
        // The cloud task exists but the file does not know its id, so the id is put in the error
        // text. Without it the user could neither fetch the result nor avoid a second submission.
        return bsRouteError(fmt::format("云端解析已提交 (uniqueRequestId={}) 但写入批状态失败: {}; 请人工把该 id 写入 {} "
                                      "该路的 uniqueRequestId 后执行 fetch-material-result --batch, 不要重提该路",
                                      id, saved.error().Text(), kBatchStateFile),
                          "batch_state_write_failed");
      });

  for (const BatchRouteOutcome& o : outcomes) {
    std::string text = routeFailureText(o);
    if (text.empty()) {
      // The hooks ran inside the tasks, which have all been joined, so this reads the state as
      // this run left it.
      const auto entry = states->Get(o.Name);
      if (!entry || entry->UniqueRequestID.empty()) {
        text = fmt::format("提交未返回 uniqueRequestId, 稍后仅重试本路 (--dirs {})", o.Name);
      }
    }
    if (!text.empty()) failures.push_back({o.Name, std::move(text)});
  }
  Json submitted = Json::array();
  // Goes over the selected routes rather than the outcomes, so routes skipped because of an
  // earlier submission are listed with their ids too.
  for (const std::string& r : p->Routes) {
    if (auto entry = states->Get(r); entry && !entry->UniqueRequestID.empty()) {
      submitted.push_back(Json{{"name", r}, {"uniqueRequestId", entry->UniqueRequestID}});
    }
  }
  // A route whose submission began without its id being recorded (a kill,
  // a lost answer) may have made a cloud task: the run says so in its exit,
  // as the publish stage does, rather than succeed with it under `failed`.
  Json unknown = Json::array();
  for (const std::string& r : p->Routes) {
    // Covers routes held back above as well as those whose submission in this run got no clear
    // answer. A route whose id could not be saved is not among them: the change stays in memory,
    // so it has its id and no intent.
    if (auto entry = states->Get(r); entry && entry->UniqueRequestID.empty() && !entry->SubmitIntentAt.empty()) {
      unknown.push_back(Json{{"name", r}, {"submitIntentAt", entry->SubmitIntentAt}});
    }
  }
  Json payload = buildBatchPayload("collect", state, p->Routes, p->BatchTotal, failures, skipped,
                                   Json{{"submitted", std::move(submitted)},
                                        {"next_step", "执行 fetch-material-result --batch 轮询 (单轮命令, 有 pending 则按 "
                                                      "retry_after_ms 等待后重跑)"}});
  if (!unknown.empty()) {
    const std::string next = fmt::format(
        "⚠ {} 路的云端解析提交结果未知 (详见 outcomeUnknown): 云端可能已建任务, 未自动重提。请人工核对各路解析任务: "
        "已知 uniqueRequestId 时写入 {} 该路的 uniqueRequestId 后执行 fetch-material-result --batch; 确认云端未建任务时用 "
        "material-collect --batch --submit --force <route> 重提",
        unknown.size(), kBatchStateFile);
    payload["outcomeUnknown"] = unknown;
    payload["next_step"] = next;
    // Comes before the interrupt and rate limit endings, which tell the user to run the command
    // again. Here a task may already exist, so the error is marked as not retryable.
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("{} 路的云端解析提交结果未知, 未自动重提", unknown.size()),
        {errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown)),
         errors::WithSubreason("material_submit_outcome_unknown"), errors::WithRetryable(false),
         errors::WithHint(next), errors::WithDetails(payload)}));
  }
  if (auto ended = bsEndInterrupted(context, payload, failures, "collect"); !ended) return ended;
  if (errors::Error limited = bsEveryRouteLimited(outcomes, failures, p->Routes.size(), payload, "云端解析提交")) {
    return std::unexpected(std::move(limited));
  }
  // Reached when no special ending applies. Single failed routes do not turn the stage into an
  // error; they are listed under failed in the payload.
  bsSetOutput(state, std::move(payload));
  return {};
}

// --- fetch ------------------------------------------------------------------

std::expected<void, errors::Error> stepBatchFetch(const ctx::Context& context, FlowState& state) {
  auto p = batchStagePrelude(state);
  if (!p) return std::unexpected(p.error());
  const std::string scene = stringParam(state.Params, "scene", "initial");
  auto store = bsOpenStates(state, p->WorkDir,
                            "批状态文件不可读或已损坏: 请修复该文件后重跑 (各路 uniqueRequestId "
                            "存于其中); 删除该文件会导致必须重新提交解析任务");
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<BatchStateStore> states = *store;

  std::vector<std::string> alreadyDone;
  std::vector<std::string> running;
  std::map<std::string, std::string, std::less<>> ids;
  std::vector<BatchFailure> failures;
  for (const std::string& r : p->Routes) {
    // A filled product.json settles the route without the state or the cloud, so repeated polling
    // asks only for the routes still open.
    if (!p->Force.contains(r) && batchRouteProductTop(p->WorkDir, r).second) {
      alreadyDone.push_back(r);
      continue;
    }
    if (auto entry = states->Get(r); entry && !entry->UniqueRequestID.empty()) {
      // The map is complete before the tasks start and is only read by them through at(), so it
      // needs no lock.
      ids[r] = entry->UniqueRequestID;
      running.push_back(r);
      continue;
    }
    failures.push_back({r, fmt::format("批状态里无 uniqueRequestId, 先执行 material-collect --batch --submit (可用 "
                                       "--dirs {} 只补本路)",
                                       r)});
  }

  const std::string workDir = p->WorkDir;
  auto outcomes = runBatchRoutes(
      context, running, 0ms,
      [&](const ctx::Context& c, const std::string& route) {
        return runRouteFlow(c, productFetchMaterialResultFlow(),
                            Json{{"uniqueRequestId", ids.at(route)},
                                 {"out", pathutils::JoinPath(bsRouteDir(workDir, route), "product.json")},
                                 {"scene", scene}});
      },
      {});

  Json done = Json::array();
  for (const std::string& r : alreadyDone) done.push_back(batchFetchDoneEntry(workDir, r));
  Json pending = Json::array();
  std::int64_t retryAfter = 0;
  for (const BatchRouteOutcome& o : outcomes) {
    const std::string status = o.Payload ? bsFieldText(*o.Payload, "status") : "<nil>";
    if (!o.Err && status == "done") {
      const Json* items = bsPayloadMember(o.Payload, "itemCount");
      // Only a count that is present and below 1 fails the route: itemCount 0 is a failure, while
      // a payload without itemCount is accepted as done.
      if (items != nullptr && intFromAny(items) < 1) {
        failures.push_back({o.Name, fmt::format("解析完成但 itemCount=0, 视为解析失败: 用 material-collect --batch "
                                                "--submit --force {} 重提",
                                                o.Name)});
      } else {
        done.push_back(batchFetchDoneEntry(workDir, o.Name));
      }
    } else if (!o.Err && status == "pending_dependency") {
      // Handled before the general failure branch because routeFailureText also gives a text for
      // pending_dependency, and a route still being processed would be listed as failed.
      pending.push_back(o.Name);
      // The batch waits for its slowest route: 5000 and 20000 give 20000.
      retryAfter = std::max(retryAfter, intFromAny(bsPayloadMember(o.Payload, "retry_after_ms")));
    } else {
      std::string text = routeFailureText(o);
      if (text.empty()) {
        text = fmt::format("解析失败或输出不可解析: 可用 material-collect --batch --submit --force {} 重提", o.Name);
      }
      failures.push_back({o.Name, std::move(text)});
    }
  }

  // The list of pending names is also what buildBatchPayload counts, so these routes are not
  // reported as made. It is copied, not moved, because the code below still asks whether it is
  // empty.
  Json extra = {{"done", std::move(done)}, {"pending", pending}};
  if (!pending.empty()) {
    // Applies when no pending route named a delay. The text shows seconds, so 20000 is printed as
    // 20 while the retry_after_ms member keeps milliseconds.
    if (retryAfter <= 0) retryAfter = scene == "merge" ? 10000 : 20000;
    extra["next_step"] = fmt::format("仍有 {} 路处理中: 等待 {} 秒后以相同参数重跑本命令 (自动跳过已 done 的路), "
                                     "初次解析最多 25 轮",
                                     pending.size(), retryAfter / 1000);
    extra["retry_after_ms"] = retryAfter;
    extra["ready"] = false;
  } else if (!failures.empty() && extra["done"].empty()) {
    // The test for this branch looks at extra["done"] because the local list was moved into it
    // above.
    extra["next_step"] = fmt::format(
        "{} 路全部失败, 没有 done 的路: 按 failed 原因逐路修复后以相同参数重跑本命令", failures.size());
  } else if (!failures.empty()) {
    extra["next_step"] = fmt::format(
        "无处理中路, 但有 {} 路失败: 按 failed 原因逐路修复; 其余 done 路可先行 publish-from-json --batch",
        failures.size());
  } else {
    extra["next_step"] = "全部完成, 执行 publish-from-json --batch";
  }
  // The skipped list is empty on purpose: routes that already had a product.json are listed under
  // done, next to those finished in this run.
  Json payload = buildBatchPayload("fetch", state, p->Routes, p->BatchTotal, failures, {}, extra);
  // Set after the payload is built, since buildBatchPayload starts with "done". One pending route
  // is enough to make the whole batch pending, whatever the others did.
  if (!pending.empty()) payload["status"] = "pending_dependency";
  bsSetOutput(state, std::move(payload));
  return {};
}

// --- publish ----------------------------------------------------------------

std::string publishRouteFailureDetail(const ir::JSONValue& output) {
  // Returns an empty text only when there is at least one result and each has a valid product id;
  // no output and an empty result list are failures of their own.
  if (!output) return "发品无输出";
  const auto results = bsObjectElements(output, "results");
  if (results.empty()) return "发品未返回任何商品结果";
  std::vector<std::string> failedItems;
  std::string firstError;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Json& r = *results[i];
    if (bsValidProductID(bsFieldText(r, "productId"))) continue;
    const std::string index = bsFieldText(r, "index");
    // Prefers the index the item carries and falls back to its position, counted from 1, when that
    // is missing or not a number.
    failedItems.push_back(bsAllDigits(index) ? index : std::to_string(i + 1));
    if (const std::string err = bsFieldText(r, "error"); firstError.empty() && !bsBlankText(err)) firstError = err;
  }
  if (failedItems.empty()) return {};
  if (firstError.empty()) firstError = "发品未返回 productId, 详见该路 completeness 错误明细";
  if (results.size() == 1) return firstError;
  // With three results of which item 2 failed with the error E, the text is "1/3 个商品发品失败 (item 序号:
  // 2): E". Only the first error is quoted; the other items are named by index.
  return fmt::format("{}/{} 个商品发品失败 (item 序号: {}): {}", failedItems.size(), results.size(),
                     strutil::Join(failedItems, ","), firstError);
}

namespace {

std::string bsItemText(const Json& object, std::string_view key) {
  const Json* v = jsonstrict::Member(object, key);
  return v == nullptr ? "<nil>" : std::string(strutil::TrimSpace(plainValueText(*v)));
}

// Builds the payload of the prepare mode from the items of each route. It takes `failures` by
// value because routes without a product.json are already in it and more are added here.
void bsFinishBatchPrepareItems(FlowState& state, const BatchPrelude& p, std::vector<BatchFailure> failures,
                             const std::vector<BatchRouteOutcome>& outcomes) {
  Json published = Json::array();
  Json cloudFailed = Json::array();
  std::int64_t prepared = 0;
  for (const BatchRouteOutcome& o : outcomes) {
    if (std::string text = routeFailureText(o); !text.empty()) {
      failures.push_back({o.Name, std::move(text)});
      continue;
    }
    // Counts routes whose flow ended without a failure, even if single items of theirs are
    // reported as failed below.
    ++prepared;
    for (const Json* item : bsObjectElements(o.Payload, "items")) {
      const std::string index = bsItemText(*item, "index");
      const std::string id = bsItemText(*item, "productId");
      const std::string receiptError = bsItemText(*item, "receiptError");
      const Json* cloud = jsonstrict::Member(*item, "cloudPublished");
      // Tested first because such an item was created in the cloud: listed as merely published, it
      // would hide that no receipt protects it from being created a second time.
      if (!bsBlankText(receiptError)) {
        failures.push_back({o.Name, fmt::format("receipt_persist_failed: item {} 云端已建品 productId={} 但收据落盘失败 "
                                                "({}); 请人工登记该 productId 并补建收据文件, 修复前禁止重跑该路",
                                                index, id, receiptError)});
      } else if (cloud != nullptr && cloud->is_boolean() && !cloud->get<bool>()) {
        // An item the cloud turned down goes into its own list and not into the failures, so its
        // route still counts as made. The next step asks to explain these items, not to send them
        // again.
        Json entry = {{"name", o.Name}, {"itemIndex", index}};
        if (const std::string err = bsItemText(*item, "cloudError"); !bsBlankText(err)) entry["error"] = err;
        cloudFailed.push_back(std::move(entry));
      } else if (cloud != nullptr && cloud->is_boolean() && bsValidProductID(id)) {
        published.push_back(Json{{"name", o.Name}, {"productId", id}, {"itemIndex", index}});
      }
    }
  }
  std::string next =
      "各路 item 与发品收据已物化: 接着跑 render-product-excel --batch --work_dir <父目录> 按收据渲染 <productId>.xlsx, "
      "再做 unified present";
  if (!cloudFailed.empty()) next += "; cloudFailedItems 是云端发品失败的 item, 只如实向用户说明失败原因, 禁止自动重发";
  bsSetOutput(state, buildBatchPayload("publish", state, p.Routes, p.BatchTotal, failures, {},
                                     Json{{"mode", "prepare-items"},
                                          {"preparedRoutes", prepared},
                                          {"published", std::move(published)},
                                          {"cloudFailedItems", std::move(cloudFailed)},
                                          {"next_step", std::move(next)}}));
}

}  // namespace

std::expected<void, errors::Error> stepBatchPublish(const ctx::Context& context, FlowState& state) {
  auto p = batchStagePrelude(state);
  if (!p) return std::unexpected(p.error());
  const bool prepareItems = boolParam(state.Params, "prepare_items", false);
  std::string publishType = stringParam(state.Params, "publish_type", "");
  // In the prepare mode the publish type is passed on as given, blank included. Otherwise a blank
  // one becomes draft, so a formal publication has to be asked for by name.
  if (!prepareItems) {
    if (publishType.empty()) publishType = "draft";
    if (publishType != "draft" && publishType != "product") {
      return std::unexpected(haltPendingFix(
          state, fmt::format("publish_type 参数值非法: {}", publishType),
          "--publish_type 只支持 'draft'(批量默认, 发草稿) 或 'product'(整批正式发布), 请修正后重试"));
    }
  }
  // Opened in both modes, although the prepare mode looks up no entry: its lock keeps a second
  // batch command on the same directory from running beside this one.
  auto store = bsOpenStates(state, p->WorkDir, kBsStateUnreadableNext);
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<BatchStateStore> states = *store;

  std::vector<std::string> running;
  std::vector<std::string> skipped;
  std::vector<BatchFailure> failures;
  Json published = Json::array();
  for (const std::string& r : p->Routes) {
    const std::string dir = bsRouteDir(p->WorkDir, r);
    if (!prepareItems && !p->Force.contains(r)) {
      auto entry = states->Get(r);
      // A product id in the state skips the route only when its directory has no item receipts.
      // With receipts the route runs, and its results show through reusedReceipt what was answered
      // from them.
      if (entry && !strutil::TrimSpace(entry->ProductID).empty() && !routeItemReceipts(dir)) {
        skipped.push_back(r);
        published.push_back(Json{{"name", r}, {"productId", entry->ProductID}, {"publishType", entry->PublishType}});
        continue;
      }
    }
    struct stat st{};
    // A file of two bytes can hold no more than {} or [], so sizes 0 to 2 are treated like a
    // missing file.
    if (::stat(pathutils::JoinPath(dir, "product.json").c_str(), &st) != 0 || st.st_size < 3) {
      failures.push_back({r, "product.json 不存在或为空, 先完成 fetch-material-result --batch"});
      continue;
    }
    running.push_back(r);
  }

  const std::string workDir = p->WorkDir;
  const auto& force = p->Force;
  auto outcomes = runBatchRoutes(
      context, running, prepareItems ? 0ms : 500ms,
      [&](const ctx::Context& c, const std::string& route) {
        // Only forced routes ignore their receipts. The others pass false, so a rerun after a
        // partial failure does not ask for items with a receipt to be created again.
        return runRouteFlow(c, newPublishFromJSONFlow(),
                            Json{{"input", pathutils::JoinPath(bsRouteDir(workDir, route), "product.json")},
                                 {"publish_type", publishType},
                                 {"ignore_receipts", force.contains(route)},
                                 {"prepare_items", prepareItems},
                                 {"route", route}});
      },
      {});
  if (prepareItems) {
    // The prepare mode ends here with its own payload; the endings below for unknown outcomes,
    // interrupts, running items and rate limits apply to direct publishing only.
    bsFinishBatchPrepareItems(state, *p, std::move(failures), outcomes);
    return {};
  }

  std::string stopMessage;
  const auto& fatal = fatalPublishErrorMessages();
  Json unknown = Json::array();
  Json inProgress = Json::array();
  // Adds a route's items that have a valid product id to the published list. It is used for failed
  // routes too, so products that exist in the cloud are named even when the route ends in an
  // error.
  auto collectPublished = [&published](const std::string& route, const std::vector<const Json*>& results) {
    for (const Json* r : results) {
      const std::string id = bsFieldText(*r, "productId");
      if (!bsValidProductID(id)) continue;
      Json entry = {{"name", route}, {"productId", id}, {"publishType", bsFieldText(*r, "publishType")}};
      // The index is given only when the route had several results; a single one is identified by
      // the route name.
      if (results.size() > 1) entry["itemIndex"] = bsFieldText(*r, "index");
      published.push_back(std::move(entry));
    }
  };
  for (const BatchRouteOutcome& o : outcomes) {
    if (const errors::Structured* why = o.Err.Find();
        why != nullptr && why->Reason == writeclaim::kReasonOutcomeUnknown && why->Details) {
      // The route ran its other items; its result rides in the error.
      const ir::JSONValue routePayload(*why->Details);
      // Each entry gets the route's name, because item indexes repeat between routes and would be
      // ambiguous in one common list.
      for (const Json* u : bsObjectElements(routePayload, "outcomeUnknown")) {
        Json entry = *u;
        entry["name"] = o.Name;
        unknown.push_back(std::move(entry));
      }
      failures.push_back({o.Name, errors::PublicMessage(o.Err)});
      collectPublished(o.Name, bsObjectElements(routePayload, "results"));
      continue;
    }
    // Comes after the branch for unknown outcomes, which also has details. The errors left here
    // are definite, so the route is a plain failure, with a special text when receipts could not
    // be saved.
    if (const errors::Structured* why = o.Err.Find(); why != nullptr && why->Details) {
      // A route that ended in an error still names what it published.
      const ir::JSONValue routePayload(*why->Details);
      if (const Json* receiptFailures = bsPayloadMember(routePayload, "receiptFailures"); receiptFailures != nullptr) {
        failures.push_back({o.Name, fmt::format("receipt_persist_failed: 商品已在云端创建但收据落盘失败 {}; 请人工登记 "
                                                "productId 并补建收据文件, 修复前禁止重跑该路 (会重复建品)",
                                                jsonstrict::Encode(*receiptFailures))});
      } else {
        failures.push_back({o.Name, errors::PublicMessage(o.Err)});
      }
      // Kept apart from the failures as well as listed among them, so that the stage can end with
      // the "in progress" error below when no outcome is unknown.
      if (why->Reason == writeclaim::kReasonInProgress) {
        for (const Json* held : bsObjectElements(routePayload, "inProgress")) {
          Json entry = *held;
          entry["name"] = o.Name;
          inProgress.push_back(std::move(entry));
        }
      }
      collectPublished(o.Name, bsObjectElements(routePayload, "results"));
      continue;
    }
    const auto results = bsObjectElements(o.Payload, "results");
    // Takes the first fatal code in route order. All routes have finished by now, so this stops
    // none of them; it only decides the next step shown to the user.
    if (stopMessage.empty()) {
      for (const Json* r : results) {
        const Json* code = jsonstrict::Member(*r, "errorCode");
        if (code == nullptr || !code->is_string()) continue;
        if (auto it = fatal.find(code->get<std::string>()); it != fatal.end()) {
          stopMessage = it->second;
          break;
        }
      }
    }
    if (std::string text = routeFailureText(o); !text.empty()) {
      failures.push_back({o.Name, std::move(text)});
      continue;
    }
    // A product without a saved receipt makes the route a failure even though it was created. Its
    // id still reaches the published list through the call at the end of the loop.
    if (const Json* receiptFailures = bsPayloadMember(o.Payload, "receiptFailures"); receiptFailures != nullptr) {
      failures.push_back({o.Name, fmt::format("receipt_persist_failed: 商品已在云端创建但收据落盘失败 {}; 请人工登记 "
                                              "productId 并补建收据文件, 修复前禁止重跑该路 (会重复建品)",
                                              jsonstrict::Encode(*receiptFailures))});
    } else if (std::string detail = publishRouteFailureDetail(o.Payload); !detail.empty()) {
      failures.push_back({o.Name, std::move(detail)});
    } else if (!results.empty() && std::all_of(results.begin(), results.end(), [](const Json* r) {
                 const Json* reused = jsonstrict::Member(*r, "reusedReceipt");
                 return reused != nullptr && reused->is_boolean() && reused->get<bool>();
               })) {
      // Each result came from an existing receipt, so nothing was sent for this route. It is
      // listed as skipped and its products still appear under published.
      skipped.push_back(o.Name);
    }
    collectPublished(o.Name, results);
  }
  std::set<std::string> failedRoutes;
  for (const BatchFailure& f : failures) failedRoutes.insert(f.Name);
  // The test for an empty selection is needed because 0 >= 0 would otherwise report that no route
  // was made.
  const bool noRouteMade = !p->Routes.empty() && failedRoutes.size() >= p->Routes.size();
  // The next step is chosen in this order: the message of a fatal code, the advice for a batch in
  // which no route was made, then the usual advice for single failures.
  Json payload = buildBatchPayload("publish", state, p->Routes, p->BatchTotal, failures, skipped,
                                   Json{{"publishType", publishType},
                                        {"published", std::move(published)},
                                        {"next_step", !stopMessage.empty() ? stopMessage
                                                      : noRouteMade
                                                          ? std::string("没有一路发品成功: 逐路阅读 failed 中的原因; "
                                                                        "服务拒绝的路先按其原因处理 (限流等待后重跑, "
                                                                        "额度或权限先解决), 字段不全的路才进 "
                                                                        "completeness_check 补全流程")
                                                          : std::string("失败路进 completeness_check 补全流程 "
                                                                        "(重发单品沿用本次 publish_type); 全部批次"
                                                                        "完成后 unified present")}});
  // The endings are ordered by how much a blind rerun could harm. Items that may already exist in
  // the cloud come first, as not retryable; the interrupt, the items held by another run and the
  // rate limit follow and leave the rerun open.
  if (!unknown.empty()) {
    const std::string next = PublishOutcomeUnknownStep(unknown);
    payload["outcomeUnknown"] = unknown;
    payload["next_step"] = next;
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("{} 个 item 的发品结果未知, 未自动重发", unknown.size()),
        {errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown)),
         errors::WithSubreason("publish_outcome_unknown"), errors::WithRetryable(false), errors::WithHint(next),
         errors::WithDetails(payload)}));
  }
  if (auto ended = bsEndInterrupted(context, payload, failures, "publish"); !ended) return ended;
  if (!inProgress.empty()) {
    // Items another live run is publishing: the same answer as a single
    // publish (retry once it ends; its receipts answer the rerun).
    const Json& first = inProgress[0];
    // Only the first held item names the process in the message; the full list goes into the
    // payload under inProgress.
    const std::string who = first.contains("holderPid") ? fmt::format("进程 {}", first["holderPid"].dump()) : "另一进程";
    const std::string next = fmt::format(
        "{} 个 item 正由另一个运行 ({}) 发品中, 本次未发送 (详见 inProgress): 等它结束后重跑本命令即可, 已发布的 item "
        "会复用收据, 不会重复建品",
        inProgress.size(), who);
    payload["inProgress"] = inProgress;
    payload["next_step"] = next;
    if (first.contains("holderPid")) payload["holderPid"] = first["holderPid"];
    return std::unexpected(errors::NewValidation(
        fmt::format("{} 个 item 正由另一个运行 ({}) 发品中, 本次未发送", inProgress.size(), who),
        {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithSubreason("publish_in_progress"),
         errors::WithRetryable(true), errors::WithHint(next), errors::WithDetails(payload)}));
  }
  if (errors::Error limited = bsEveryRouteLimited(outcomes, failures, p->Routes.size(), payload, "发品")) {
    return std::unexpected(std::move(limited));
  }
  bsSetOutput(state, std::move(payload));
  return {};
}

// --- render -----------------------------------------------------------------

std::expected<RenderPrelude, errors::Error> renderExcelPrelude(FlowState& state) {
  // Accepts two layouts. A manifest gives one directory per route; without one, a work directory
  // with item receipts of its own is treated as a single route. With neither, the halt explains
  // both ways to get there.
  RenderPrelude p;
  auto wd = resolveBatchWorkDir(state);
  if (!wd) {
    return std::unexpected(haltPendingFix(state, wd.error().Text(),
                                          "请传 --work_dir 后重试 (多品并行管线: 含 split_manifest.json 的父工作目录; "
                                          "本地直发: 含 publish_items/ 的工作目录)"));
  }
  p.WorkDir = *wd;
  // The manifest decides first, so a directory that has both a manifest and receipts is handled as
  // a split material.
  if (bsFileExists(pathutils::JoinPath(p.WorkDir, kSplitManifestFile))) {
    auto sel = resolveBatchRoutes(state, p.WorkDir);
    if (!sel) {
      if (bsInputRefused(sel.error())) return std::unexpected(sel.error());
      return std::unexpected(
          haltPendingFix(state, sel.error().Text(), "--dirs/--batch-index/--batch-size 需与 split_manifest.json 匹配"));
    }
    p.Routes = std::move(sel->Routes);
    p.BatchTotal = sel->BatchTotal;
    // RouteDirs runs parallel to Routes: the same index gives a route and its directory, and
    // stepBatchRenderExcel pairs them that way.
    for (const std::string& r : p.Routes) p.RouteDirs.push_back(bsRouteDir(p.WorkDir, r));
    return p;
  }
  if (routeItemReceipts(p.WorkDir)) {
    // The single layout has nothing to select from, so a list of routes is refused instead of
    // being ignored.
    if (!stringParam(state.Params, "dirs", "").empty()) {
      return std::unexpected(haltPendingFix(
          state,
          fmt::format("--dirs 需要 {} 分路, 本地直发链路只有单路 ({}/publish_items)", kSplitManifestFile, p.WorkDir),
          "去掉 --dirs 重试: 本地直发下本命令渲染该目录内全部已发品成功的 item"));
    }
    if (const std::int64_t index = intParam(state.Params, "batch_index", 1); index != 1) {
      return std::unexpected(haltPendingFix(
          state, fmt::format("--batch-index {} 超界: 本地直发链路只有单路 (共 1 批)", index), "去掉 --batch-index 重试"));
    }
    // The directory's last element serves as the route name, while the route's directory is the
    // work directory itself rather than a child of it.
    p.Routes.emplace_back(pathutils::BaseName(p.WorkDir));
    p.RouteDirs.push_back(p.WorkDir);
    p.BatchTotal = 1;
    return p;
  }
  return std::unexpected(haltPendingFix(
      state,
      fmt::format("{} 下既没有 {} (多品并行管线), 也没有 publish_items/item_NNN.receipt.json 发品收据 (本地直发链路)",
                  p.WorkDir, kSplitManifestFile),
      "多品并行管线: 先执行 split-material 产出 split_manifest.json; 本地直发链路: 先执行 publish-from-json --input "
      "<工作目录>/product.json 发品 (成功 item 自动落收据), 再重跑本命令"));
}

std::expected<void, errors::Error> stepBatchRenderExcel(const ctx::Context& context, FlowState& state) {
  auto p = renderExcelPrelude(state);
  if (!p) return std::unexpected(p.error());
  // Filled before the tasks start and only read by them afterwards. The tasks need it because in
  // the single layout a route's directory cannot be built from its name.
  std::map<std::string, std::string, std::less<>> dirOf;
  std::vector<std::string> running;
  std::vector<std::string> skipped;
  for (std::size_t i = 0; i < p->Routes.size(); ++i) {
    dirOf[p->Routes[i]] = p->RouteDirs[i];
    // A route without receipts has no published item to render, so it is skipped rather than
    // failed. The state file is not opened in this stage.
    if (routeItemReceipts(p->RouteDirs[i])) {
      running.push_back(p->Routes[i]);
    } else {
      skipped.push_back(p->Routes[i]);
    }
  }
  const std::string workDir = p->WorkDir;
  auto outcomes = runBatchRoutes(
      context, running, 0ms,
      [&](const ctx::Context& c, const std::string& route) -> std::pair<ir::JSONValue, errors::Error> {
        const std::string& dir = dirOf.at(route);
        auto receipts = routeItemReceipts(dir).value_or(std::map<std::string, PublishItemReceipt>{});
        std::vector<std::pair<long long, PublishItemReceipt>> ordered;
        // The keys are text and would sort "10" before "2"; turned into numbers they give the
        // order 2, 10.
        for (auto& [index, receipt] : receipts) ordered.emplace_back(strutil::ParseInt64(index).value_or(0), receipt);
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json rendered = Json::array();
        Json itemErrors = Json::array();
        for (const auto& [index, receipt] : ordered) {
          const std::string id(strutil::TrimSpace(receipt.ProductID));
          if (!bsValidProductID(id)) {
            itemErrors.push_back(fmt::format("item {} 的收据 productId 非法 ({}), 只接受纯数字", index,
                                             strutil::Quote(receipt.ProductID)));
            // One bad receipt or failed item does not end the route: the loop goes on and the
            // remaining items are still rendered.
            continue;
          }
          // The workbook goes into the parent directory under its product id, so the files of all
          // routes end up side by side.
          const std::string out = pathutils::JoinPath(workDir, id + ".xlsx");
          // Borrowed as a holder for the item's result, so that routeFailureText can judge an item
          // by the same rules as a route.
          BatchRouteOutcome item;
          // The input name pads the index to three digits: item 7 reads
          // publish_items/item_007.json.
          std::tie(item.Payload, item.Err) = runRouteFlow(
              c, newRenderProductExcelFlow(),
              Json{{"in", pathutils::JoinPath(pathutils::JoinPath(dir, "publish_items"),
                                              fmt::format("item_{:03d}.json", index))},
                   {"out", out}});
          if (std::string text = routeFailureText(item); !text.empty()) {
            itemErrors.push_back(fmt::format("item {} (productId {}): {}", index, id, text));
            continue;
          }
          rendered.push_back(Json{{"name", route}, {"itemIndex", index}, {"productId", id}, {"excelPath", out}});
        }
        // Returns no error even when items failed. Their texts travel in itemErrors, so the files
        // that were rendered are not lost with them.
        return {ir::JSONValue(Json{{"renderedItems", std::move(rendered)}, {"itemErrors", std::move(itemErrors)}}),
                errors::Error()};
      },
      {});
  std::vector<BatchFailure> failures;
  Json rendered = Json::array();
  for (const BatchRouteOutcome& o : outcomes) {
    if (std::string text = routeFailureText(o); !text.empty()) {
      failures.push_back({o.Name, std::move(text)});
      continue;
    }
    if (const Json* items = bsPayloadMember(o.Payload, "renderedItems"); items != nullptr) {
      // Taken before the item errors are looked at, so a route with one failed item still lists
      // its finished workbooks.
      for (const Json& e : *items) rendered.push_back(e);
    }
    if (const Json* errs = bsPayloadMember(o.Payload, "itemErrors"); errs != nullptr && !errs->empty()) {
      std::vector<std::string> texts;
      for (const Json& e : *errs) texts.push_back(e.get<std::string>());
      // Joins the texts into one failure, so a route with three bad items counts as one failed
      // route. The elements can be read as strings because the task above adds nothing else.
      failures.push_back({o.Name, strutil::Join(texts, "; ")});
    }
  }
  bsSetOutput(state, buildBatchPayload("render-excel", state, p->Routes, p->BatchTotal, failures, skipped,
                                     Json{{"rendered", std::move(rendered)},
                                          {"next_step", "把 rendered[] 中各 <productId>.xlsx 的文件名随 unified present "
                                                        "告知用户; 失败路修复后重跑本命令 (每次按收据全量重渲染)"}}));
  return {};
}

// --- flows ------------------------------------------------------------------

CommandFlow newBatchExtractFlow() { return bsOneStepFlow("batch-extract", stepBatchExtract); }
// The only one of the five flows that names a failure policy for its step; the others take the
// default of bsOneStepFlow.
CommandFlow newBatchCollectFlow() { return bsOneStepFlow("batch-collect", stepBatchCollect, FailPolicy(kFailAbort)); }
CommandFlow newBatchFetchFlow() { return bsOneStepFlow("batch-fetch", stepBatchFetch); }
CommandFlow newBatchPublishFlow() { return bsOneStepFlow("batch-publish", stepBatchPublish); }
CommandFlow newBatchRenderExcelFlow() { return bsOneStepFlow("batch-render-excel", stepBatchRenderExcel); }

}  // namespace sellbox::execpipeline
