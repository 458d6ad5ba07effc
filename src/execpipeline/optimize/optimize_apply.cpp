// apply-draft-groups, the last step of the apply flow: writes each edit group's parameters into the product's
// edit draft (never publishing), group after group, each write under a claim, with every attempt recorded in
// apply-result.json at once. A rerun replays only the groups not yet applied; one whose answer was lost is unknown.
#include "executor/write_answer.hpp"
#include "execpipeline/optimize/optimize_apply.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"
#include "execpipeline/optimize/optimize_reconcile.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/optimize_submit.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::execpipeline {

using Json = nlohmann::ordered_json;

namespace {

struct ApplyGroupDef {
  const char* group;
  const char* tool;
};

// The order in which the groups are written.
constexpr ApplyGroupDef kApplyGroups[] = {
    {"basicInfo", "product_edit_draft_basic_info"},
    {"trade", "product_edit_draft_trade"},
    {"detail", "product_edit_draft_detail"},
};

constexpr const char* kApplyReadEditResponses =
    "editResponses 为各组编辑接口的原始返回，须逐组阅读：其中任何业务报错/告警说明（如 invalid params、条目被忽略）"
    "必须如实向用户说明，不得因 status=applied 即声称全部生效；向用户交代结果时按 itemOutcomes "
    "逐项说明哪些选定项已改动、哪些本次无产出（status=empty），禁止笼统声称已全部优化";

std::string applyEditFile(std::string_view group) { return fmt::format("edit-{}.json", group); }

std::string applyNow() { return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0, true); }

bool applyContains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr std::string_view kApplyLostMark = "调用失败（传输层未自动重试";
// A call that never left this process (an interrupt before it started, a
// gateway that took no connection): nothing was written.
constexpr std::string_view kApplyNotSentMark = "未发送（本次运行未发出该写入）";
// The same, because the run was interrupted before the call.
constexpr std::string_view kApplyInterruptedMark = "未发送（运行已中断，本次未发出该写入）";
// The service turned the write away for a rate limit: nothing was written.
constexpr std::string_view kApplyLimitedMark = "被限流（服务未执行该写入）";

std::string applyClaimPath(std::string_view productId, std::string_view group) {
  return pathutils::JoinPath(optimizeStateDir(productId), fmt::format("apply-{}.claim", group));
}

// A group whose write's outcome is unknown, with its folder's claim and the
// request's claim in the store where that stands too: either one keeps the
// group from being sent, so the step names both.
Json applyUnknownEntry(std::string_view group, const std::string& claimPath, const std::string& requestPath) {
  Json entry{{"group", std::string(group)}, {"claimPath", claimPath}};
  if (!requestPath.empty()) entry["requestClaimPath"] = requestPath;
  return entry;
}

// The step of groups whose draft write has no known outcome: the run whose
// answer was lost, a run stopped with a write on its way and the rerun
// their claims refuse all give it, naming every claim that stands.
std::string applyUnknownStep(std::string_view productId, const Json& unknown) {
  std::vector<std::string> claims;
  for (const Json& u : unknown) {
    std::string paths = u["claimPath"].get<std::string>();
    if (u.contains("requestClaimPath")) paths += "、" + u["requestClaimPath"].get<std::string>();
    claims.push_back(fmt::format("{}: {}", u["group"].get<std::string>(), paths));
  }
  return fmt::format(
      "⚠ {} 个分组的草稿写入结果未知（详见 outcomeUnknown）：可能已写入，禁止直接重跑重发（属性 ADD 非幂等）。没有 sellbox "
      "命令能读出商品草稿的当前内容：请在卖家后台商品 {} 的草稿中核对这些分组：已写入则无需重发；确认未写入时删除对应 "
      "claimPath（及 requestClaimPath，如有；仍在的登记文件: {}）后重跑 sellbox optimizeflow apply --productId {}。{}",
      unknown.size(), productId, strutil::Join(claims, "; "), productId, kApplyReadEditResponses);
}

}  // namespace

std::string_view optimizeApplyGroupTool(std::string_view group) {
  for (const auto& g : kApplyGroups) {
    if (group == g.group) return g.tool;
  }
  return {};
}

bool optimizeIsAttrLimitError(std::string_view failReason) {
  if (applyContains(failReason, "属性") && (applyContains(failReason, "超") || applyContains(failReason, "上限"))) {
    return true;
  }
  std::string lower = strutil::Lower(failReason);
  return applyContains(lower, "attribute") &&
         (applyContains(lower, "exceed") || applyContains(lower, "limit") || applyContains(lower, "too many"));
}

std::pair<Json, int> optimizeTrimTrailingAddAttrs(const Json& params) {
  const Json* attr = jsonstrict::Member(params, "attr");
  if (!attr || !attr->is_array() || attr->empty()) return {params, 0};
  std::size_t keep = attr->size();
  while (keep > 0) {
    const Json& entry = (*attr)[keep - 1];
    const Json* op = jsonstrict::Member(entry, "operationType");
    if (!op || !op->is_string() || op->get_ref<const std::string&>() != "ADD") break;
    --keep;
  }
  int removed = static_cast<int>(attr->size() - keep);
  if (removed == 0) return {params, 0};
  Json trimmed = params;
  if (keep == 0) {
    trimmed.erase("attr");
  } else {
    Json kept = Json::array();
    for (std::size_t i = 0; i < keep; ++i) kept.push_back((*attr)[i]);
    trimmed["attr"] = std::move(kept);
  }
  return {std::move(trimmed), removed};
}

namespace {

// What one draft write through its group's slot came to.
struct ApplyDraft {
  writeclaim::Happened What = writeclaim::Happened::NotSent;
  std::string Reason;  // the fail reason ("" when written)
  std::string Raw;     // the reply as it came ("" when none)
  std::string Answer;  // FoundDone: what shows it ("applied": the record)
  std::optional<errors::Error> SettleFailure;  // a claim that could not be settled
  bool Interrupted = false;
  errors::Error Why;  // Unknown / NotSent / Limited: the door's
  // Unknown: the claims that stand (the request's "" when it does not).
  std::string RequestClaimPath;
  bool FromEarlierRun = false;  // Unknown: the slot an earlier run left
};

// Where the caller keeps what a written group shows: its record, written
// before the claims go so that a record that fails keeps them, marked made.
using ApplyRecordMade = std::function<std::expected<void, errors::Error>(const Json& reply, const std::string& raw)>;
using ApplyDecide = std::function<std::expected<writeclaim::Decision, errors::Error>(bool)>;

// One single-attempt draft write of `params` through the group's slot (the
// folder claim, named by the edit file's bytes) and the request's claim in
// the configuration folder: the same draft write from another HOME, or
// after a diagnose cleared the product's folder, meets it and is not sent
// again. A refusal or a turned-away call wrote nothing and settles both, so
// the slot is free for the group's next write (the trimmed retry).
ApplyDraft applyDraftWrite(const ctx::Context& context, std::string_view productId, std::string_view group,
                           std::string_view tool, const Json& params, const ApplyDecide& decide,
                           const ApplyRecordMade& made, errors::Error* local) {
  ApplyDraft out;
  auto door = writeclaim::DoorOf(context, tool, params, WorkflowRequestNamer());
  if (!door) {
    // A claim store the configuration folder cannot hold is a local fault
    // every group meets alike: kept for the run to end with, naming the folder.
    const errors::Structured* why = door.error().Find();
    if (local != nullptr && why != nullptr && why->Reason == writeclaim::kReasonUnavailable) *local = door.error();
    out.Reason = fmt::format("{} {}: {}", tool, kApplyNotSentMark, door.error().Text());
    out.Why = door.error();
    return out;
  }
  const std::string claimPath = applyClaimPath(productId, group);
  auto sentBytes = pathutils::ReadFile(pathutils::JoinPath(optimizeStateDir(productId), applyEditFile(group)));
  // A run stopped with the write on its way gives the step its lost answer
  // gives: the folder's claim and the request's both stand then.
  const Json lost = Json::array({applyUnknownEntry(group, claimPath, door->Request.Path())});
  writeclaim::UnknownOutcome how{.What = fmt::format("the {} draft write of product {}", tool, productId),
                                 .Resend = "", .Reason = "", .Subreason = "draft_write_outcome_unknown"};
  how.Step = applyUnknownStep(productId, lost);
  how.StepDetails = std::make_shared<const Json>(Json{{"outcomeUnknown", lost}});
  door->Rules.Unknown = std::move(how);
  door->Made = door->Rules.Unknown.What;
  door->SaysSettleFailure = true;  // said on the run's warnings
  door->InSlot = writeclaim::SlotAt(claimPath, fmt::format("{} productId={} group={}", tool, productId, group),
                                    sentBytes ? *sentBytes : std::string());
  door->InSlot->KeepOf = [](const writeclaim::Reading&) { return std::string(); };  // the record answers
  // Under the claim the record on disk decides: another run may have sent
  // this group and recorded it since this run began.
  door->Decide = decide;
  bool sent = false;
  door->Send = [&](writeclaim::SentUnderClaim ticket) {
    sent = true;
    return SendClaimedWrite(context, std::move(ticket));
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    if (!reply) {
      read.Error = reply.error();
      const errors::Structured* why = reply.error().Find();
      if (why != nullptr &&
          (why->Subreason == errors::reasons::kWriteNotSent || why->Reason == errors::reasons::kGatewayUnreachable)) {
        // Nothing left this process: nothing was written.
        out.Interrupted = why->Subreason == errors::reasons::kWriteNotSent;
        out.Reason = fmt::format("{} {}: {}", tool, out.Interrupted ? kApplyInterruptedMark : kApplyNotSentMark,
                                 reply.error().Text());
        read.Is = writeclaim::Verdict::Refused;
        return read;
      }
      if (errors::FindRateLimit(reply.error())) {
        out.Reason = fmt::format("{} {}: {}", tool, kApplyLimitedMark, reply.error().Text());
        read.Is = writeclaim::Verdict::Limited;
        return read;
      }
      // One attempt only: a draft write that failed on its way may have
      // landed, and attribute additions are not idempotent.
      out.Reason = fmt::format("{} 调用失败（传输层未自动重试，可能是网关/网络抖动，写入结果未知，核对草稿后按提示重发）: {}",
                               tool, reply.error().Text());
      read.Is = writeclaim::Verdict::Unknown;
      return read;
    }
    out.Raw = *reply;
    read.Answer = *reply;
    auto decoded = decodeJSONUseNumber(*reply);
    // An answer that cannot be read (empty, not JSON) proves nothing: the
    // claims stay and the write's outcome is unknown, as the rerun says.
    if (!decoded) {
      ir::Tool named;
      named.RPCName = std::string(tool);
      const executor::WriteAnswer words = executor::ReadWriteAnswer(reply, {}, {}, named);
      out.Reason = fmt::format("{} {}，返回无法读取，写入结果未知，核对草稿后按提示重发）: {}", tool, kApplyLostMark, words.Words);
      read.Is = writeclaim::Verdict::Unknown;
      read.Error = decoded.error();
      return read;
    }
    if (std::string failReason = optimizeSubmitFailReason(*decoded); !failReason.empty()) {
      out.Reason = std::move(failReason);
      read.Words = out.Reason;
      read.Is = writeclaim::Verdict::Refused;  // nothing was written
      return read;
    }
    read.Is = writeclaim::Verdict::Made;
    read.Answer = jsonstrict::Encode(*decoded);
    if (auto recorded = made(*decoded, *reply); !recorded) {
      // The draft took the write; only its record failed: said as made,
      // with the service's answer, and the claims stay.
      read.Unrecorded = recorded.error();
      read.Answer = jsonstrict::Encode(Json{{"group", std::string(group)}, {"editResponse", *decoded}});
    }
    return read;
  };
  writeclaim::Outcome done = writeclaim::Perform(context, *door);
  out.What = done.What;
  out.Why = done.Why;
  out.Answer = done.Answer;
  out.SettleFailure = done.SettleFailure;
  if (done.What == writeclaim::Happened::Unknown) {
    const errors::Structured* why = done.Why.Find();
    const Json* details = why != nullptr && why->Details ? why->Details.get() : nullptr;
    const std::string standing = details != nullptr ? details->value("claimPath", std::string()) : std::string();
    out.RequestClaimPath = details != nullptr ? details->value("requestClaimPath", std::string()) : std::string();
    if (!sent && standing == claimPath) {
      // An earlier run sent this group and never recorded the answer: the
      // attributes it adds may already be in the draft.
      out.FromEarlierRun = true;
      out.Reason = fmt::format("上次运行已发起 {} 写入但未记录结果（进程中断），写入结果未知，未自动重发", tool);
    } else if (!sent) {
      // Another run's claim of this very write: its outcome is unknown, so
      // it is not sent again.
      out.RequestClaimPath = standing;
      out.Reason = fmt::format("{} {}；同一写入的请求声明仍在，写入结果未知，未重发）: {}", tool, kApplyLostMark,
                               done.Why.Text());
    }
  }
  return out;
}

// A draft write that left nothing behind: it is left for the rerun.
bool applyLeftUnsent(const ApplyDraft& d) {
  return d.Raw.empty() && (applyContains(d.Reason, kApplyNotSentMark) || applyContains(d.Reason, kApplyInterruptedMark) ||
                           applyContains(d.Reason, kApplyLimitedMark));
}

}  // namespace

std::expected<void, errors::Error> stepOptimizeApplyDraftGroups(const ctx::Context& context, FlowState& state) {
  auto productId = optimizeStepProductID(state, "apply");
  if (!productId) return std::unexpected(productId.error());

  std::vector<ApplyGroupDef> groups;
  for (const auto& g : kApplyGroups) {
    if (optimizeStateFileExists(*productId, applyEditFile(g.group))) groups.push_back(g);
  }
  if (groups.empty()) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("商品 {} 没有可写入的编辑参数（状态目录无 edit-*.json）", *productId),
        fmt::format("请先执行 sellbox optimizeflow prepare --productId {} 提交任务，再执行 apply 完成轮询、编译与写草稿",
                    *productId)));
  }

  // An unreadable record must stop everything: replaying an applied group
  // would add its attributes a second time.
  const std::string recordPath = pathutils::JoinPath(optimizeStateDir(*productId), "apply-result.json");
  const auto readRecord = [&]() -> std::expected<OptimizeApplyRecord, errors::Error> {
    std::error_code ec;
    // A link there is not "no record": it is refused below, by name.
    if (!std::filesystem::exists(std::filesystem::symlink_status(recordPath, ec))) {
      return OptimizeApplyRecord{};
    }
    auto loaded = optimizeReadJSON(*productId, "apply-result.json");
    if (const auto* refusal = loaded ? nullptr : errors::As<pathutils::InputRefusal>(loaded.error());
        refusal != nullptr && refusal->kind == pathutils::InputRefusal::Kind::Link) {
      return std::unexpected(errors::NewValidation(
          fmt::format("apply-result.json 是符号链接，本程序的状态文件不跟随链接读取，已终止: {}", recordPath),
          {errors::WithReason(reasons::kOptimizeStateDamaged), errors::WithSubreason("state_file_is_link"),
           errors::WithHint(fmt::format("移走链接 {}，换回本程序写下的 apply-result.json 后再重跑 apply", recordPath)),
           errors::WithDetails(Json{{"path", recordPath}}), errors::WithCause(loaded.error())}));
    }
    std::optional<OptimizeApplyRecord> read;
    if (loaded) read = optimizeDecodeApplyRecord(*loaded);
    if (!read) {
      errors::Error cause = loaded ? errors::New("内容不是 {groups: {...}} 对象") : loaded.error();
      // Damaged local state, never reset: the person decides which groups
      // were written before the record is repaired or removed.
      return std::unexpected(errors::NewValidation(
          fmt::format("apply-result.json 存在但解析失败，为防止非幂等写入被重放已终止: {}", cause.Text()),
          {errors::WithReason(reasons::kOptimizeStateDamaged),
           errors::WithHint(fmt::format("检查商品草稿中已写入的分组后，修复或移走 {} 再重跑 apply", recordPath)),
           errors::WithDetails(Json{{"path", recordPath}}), errors::WithCause(cause)}));
    }
    return std::move(*read);
  };
  auto initial = readRecord();
  if (!initial) return std::unexpected(initial.error());
  OptimizeApplyRecord record = std::move(*initial);

  Json appliedNow = Json::array(), appliedBefore = Json::array(), failed = Json::array();
  Json responses = Json::object();
  Json unknown = Json::array();
  Json notSent = Json::array();
  bool interrupted = false;  // a group was not sent because the run was interrupted
  errors::Error limited;     // the rate limit that turned a group's write away
  errors::Error local;       // a claim store the configuration folder cannot hold
  std::vector<std::string> warnings;
  for (const auto& g : groups) {
    const std::string claimPath = applyClaimPath(*productId, g.group);
    // The reply decides the group's record; a response file that cannot be
    // written is only a warning, so the group is never sent twice.
    const auto recordGroup = [&](const OptimizeApplyGroup& entry, const std::string& raw) -> std::expected<void, errors::Error> {
      if (!raw.empty()) {
        if (auto decoded = decodeJSONUseNumber(raw)) {
          std::string name = fmt::format("edit-response-{}.json", g.group);
          if (auto written = optimizeWriteJSON(*productId, name, *decoded); !written) {
            warnings.push_back(fmt::format("{} 写入失败（分组结果仍按接口返回记录，不会重发）: {}", name,
                                           written.error().Text()));
          }
          responses[g.group] = std::move(*decoded);
        } else {
          responses[g.group] = raw;
        }
      }
      // Entries another run recorded during the call are kept.
      if (auto latest = readRecord()) record = std::move(*latest);
      record.Groups[g.group] = optimizeEncodeRecord(entry);
      auto written = optimizeWriteJSON(*productId, "apply-result.json", optimizeEncodeRecord(record));
      if (!written) return std::unexpected(written.error());
      return {};
    };
    const ApplyDecide decide = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
      auto current = readRecord();
      if (!current) return std::unexpected(current.error());
      record = std::move(*current);
      if (auto done = record.Groups.find(g.group);
          done != record.Groups.end() && optimizeApplyGroupStatus(done->second) == "applied") {
        return writeclaim::Decision{false, "applied"};
      }
      return writeclaim::Decision{};
    };
    const ApplyRecordMade made = [&](const Json&, const std::string& raw) {
      return recordGroup(OptimizeApplyGroup{g.tool, applyNow(), "applied", ""}, raw);
    };

    ApplyDraft draft;
    auto params = optimizeReadJSON(*productId, applyEditFile(g.group));
    if (params && !params->is_object()) params = std::unexpected(errors::New("内容不是 JSON 对象"));
    if (!params) {
      draft.What = writeclaim::Happened::Refused;  // nothing was sent
      draft.Reason = fmt::format("读取 edit-{}.json 失败: {}", g.group, params.error().Text());
    } else {
      draft = applyDraftWrite(context, *productId, g.group, g.tool, *params, decide, made, &local);
      // The attribute-limit fallback (basicInfo only, once): the refusal
      // wrote nothing, so the trimmed list is a write of its own through
      // the group's slot.
      if (draft.What == writeclaim::Happened::Refused && std::string_view(g.group) == "basicInfo" &&
          optimizeIsAttrLimitError(draft.Reason)) {
        if (auto [trimmed, removed] = optimizeTrimTrailingAddAttrs(*params); removed > 0) {
          warnings.push_back(fmt::format(
              "basicInfo 属性数量超限，已从尾部删除 {} 条 operationType=ADD 属性后重试（EDIT 条目与其他字段未触碰）",
              removed));
          // Written before the retry, so that a rerun sends the trimmed list too.
          if (auto written = optimizeWriteJSON(*productId, applyEditFile(g.group), trimmed); !written) {
            draft.Reason = fmt::format("{}；兜底改写参数文件失败: {}", draft.Reason, written.error().Text());
          } else {
            ApplyDraft second = applyDraftWrite(context, *productId, g.group, g.tool, trimmed, decide, made, &local);
            if (!second.Reason.empty()) {
              second.Reason = fmt::format("属性裁剪兜底重试仍失败: {}（首次失败: {}）", second.Reason, draft.Reason);
            }
            // The refusal's own unsettled claim is said before the retry's outcome replaces it.
            if (draft.SettleFailure) warnings.push_back(draft.SettleFailure->Text());
            draft = std::move(second);
          }
        }
      }
    }
    if (draft.Interrupted) interrupted = true;
    if (draft.SettleFailure) warnings.push_back(draft.SettleFailure->Text());
    if (draft.What == writeclaim::Happened::Limited) limited = draft.Why;
    switch (draft.What) {
      case writeclaim::Happened::Answered:
        appliedNow.push_back(g.group);
        break;
      case writeclaim::Happened::FoundDone:
        appliedBefore.push_back(g.group);
        // Answered by a run launched with this one (another HOME's): its
        // answer is this folder's record too, so the group is never resent.
        if (draft.Answer != "applied") {
          if (auto recorded = made(Json(), draft.Answer); !recorded) {
            return std::unexpected(writeclaim::StateUnwritableError(
                pathutils::JoinPath(optimizeStateDir(*productId), "apply-result.json"), recorded.error()));
          }
        }
        break;
      case writeclaim::Happened::NotSent:
        if (!draft.Reason.empty()) {
          notSent.push_back(Json{{"group", g.group}, {"failReason", draft.Reason}});
          break;
        }
        if (const errors::Structured* why = draft.Why.Find();
            why != nullptr && why->Subreason == errors::reasons::kWriteNotSent) {
          interrupted = true;
          notSent.push_back(Json{{"group", g.group}, {"failReason", draft.Why.Text()}});
          break;
        }
        return std::unexpected(draft.Why);
      case writeclaim::Happened::Refused:
      case writeclaim::Happened::Limited:
      case writeclaim::Happened::Unknown: {
        if (applyLeftUnsent(draft)) {
          notSent.push_back(Json{{"group", g.group}, {"failReason", draft.Reason}});  // left for the rerun, unrecorded
          break;
        }
        const bool lost = draft.What == writeclaim::Happened::Unknown;
        if (const errors::Structured* why = draft.Why.Find();
            lost && why != nullptr && why->Reason == writeclaim::kReasonUnrecorded) {
          // Written, and its record failed: said as made, the claims kept.
          return std::unexpected(draft.Why);
        }
        failed.push_back(Json{{"group", g.group}, {"failReason", draft.Reason}});
        if (lost) unknown.push_back(applyUnknownEntry(g.group, claimPath, draft.RequestClaimPath));
        if (lost && draft.FromEarlierRun) break;  // nothing of this run's to record
        if (auto recorded = recordGroup(OptimizeApplyGroup{g.tool, applyNow(), "failed", draft.Reason}, draft.Raw);
            !recorded) {
          const std::string path = pathutils::JoinPath(optimizeStateDir(*productId), "apply-result.json");
          // A refusal wrote nothing, and a lost answer's claims stand: only
          // the record is missing, and the run ends naming it.
          if (!lost) return std::unexpected(writeclaim::StateUnwritableError(path, recorded.error()));
          warnings.push_back(fmt::format("apply-result.json 写入失败（分组登记仍在，不会重发）: {}", recorded.error().Text()));
        }
        break;
      }
    }
    // The folder fails every group alike: with none written yet the run ends
    // with the local fault (30, naming the folder) and sends nothing more.
    if (local && appliedNow.empty() && failed.empty() && unknown.empty()) return std::unexpected(local);
  }

  Json output = {{"productId", *productId}};
  Json applied = appliedNow;
  for (const auto& g : appliedBefore) applied.push_back(g);
  output["applied"] = applied;
  output["failed"] = failed;
  output["warnings"] = warnings;
  if (!responses.empty()) output["editResponses"] = std::move(responses);
  if (auto file = optimizeReadJSON(*productId, "preview.json")) {
    OptimizePreviewRecord preview = optimizeDecodePreviewRecord(*file);
    // An item is applied only where its group's write was answered: the
    // outcomes the compile foresaw are settled against this run's writes.
    std::map<std::string, std::string, std::less<>> written;
    for (const Json& g : applied) written[g.get<std::string>()] = "applied";
    for (const Json& f : failed) written[f["group"].get<std::string>()] = "failed";
    for (const Json& n : notSent) written[n["group"].get<std::string>()] = "not_sent";
    for (const Json& u : unknown) written[u["group"].get<std::string>()] = "unknown";
    if (preview.ItemOutcomes.is_array() && !preview.ItemOutcomes.empty()) {
      Json settled = optimizeSettleItemOutcomes(preview.ItemOutcomes, written);
      // The table shown is made again only where an outcome changed.
      if (settled != preview.ItemOutcomes && preview.PreviewEntries.is_array()) {
        preview.Preview =
            optimizeRenderItemOutcomesMarkdown(settled) + "\n" + optimizeRenderPreviewMarkdown(preview.PreviewEntries);
      }
      preview.ItemOutcomes = std::move(settled);
    }
    if (!preview.Preview.empty()) output["preview"] = std::move(preview.Preview);
    if (preview.ItemOutcomes.is_array() && !preview.ItemOutcomes.empty()) {
      for (std::string& w : optimizeUnselectedFieldWarnings(preview.ItemOutcomes)) warnings.push_back(std::move(w));
      output["warnings"] = warnings;
      output["itemOutcomes"] = std::move(preview.ItemOutcomes);
    }
  }
  // A group left unsent is not written: the status and the step below say so.
  if (!notSent.empty()) {
    output["notSent"] = notSent;
    for (const Json& n : notSent) failed.push_back(n);
    output["failed"] = failed;
  }
  if (failed.empty()) {
    output["status"] = "applied";
    output["next_action"] = std::string(
                                "全部分组已写入草稿；展示 preview，按发布确认规则获得用户确认后执行 sellbox ulvo product "
                                "submit-draft 提交发布；用户拒绝时改动保留在草稿。") +
                            kApplyReadEditResponses;
  } else if (!applied.empty()) {
    output["status"] = "partial";
    output["next_action"] = fmt::format(
        "部分分组写入失败：向用户展示失败分组与原因（failed），预览只声称成功分组；可重跑 sellbox optimizeflow apply "
        "--productId {} 只重放失败组，或按失败原因终止。{}",
        *productId, kApplyReadEditResponses);
  } else {
    output["status"] = "apply_failed";
    output["next_action"] =
        std::string("全部分组写入失败：向用户展示失败原因（failed），不得声称优化已生效；可修正后重跑 apply 重试。") +
        kApplyReadEditResponses;
  }
  if (unknown.empty() && !notSent.empty() && (interrupted || context.StopToken().stop_requested())) {
    output["next_action"] = fmt::format(
        "运行被中断，{} 个分组未发送（详见 notSent，无登记残留）：直接重跑 sellbox optimizeflow apply --productId {} "
        "只发送这些分组，已写入的分组不会重发。{}",
        notSent.size(), *productId, kApplyReadEditResponses);
    const std::string next = output["next_action"].get<std::string>();
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("商品 {} 的 apply 被中断，{} 个分组未发送", *productId, notSent.size()),
        {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason("apply_interrupted"),
         errors::WithRetryable(true), errors::WithHint(next), errors::WithDetails(output)}));
  }
  if (!unknown.empty()) {
    output["outcomeUnknown"] = unknown;
    output["next_action"] = applyUnknownStep(*productId, unknown);
    const std::string next = output["next_action"].get<std::string>();
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("商品 {} 有 {} 个分组的草稿写入结果未知，未自动重发", *productId, unknown.size()),
        {errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown)),
         errors::WithSubreason("draft_write_outcome_unknown"), errors::WithRetryable(false), errors::WithHint(next),
         errors::WithDetails(output)}));
  }
  if (limited) {
    // The groups a limit turned away wrote nothing: the run ends with the
    // limit and its delay, and the rerun sends just those groups.
    return std::unexpected(errors::EndingOfRateLimit(errors::newError(
        errors::Category::API, fmt::format("商品 {} 的草稿写入被限流，{} 个分组未写入（详见 notSent）", *productId, notSent.size()),
        {errors::WithDetails(output), errors::WithCause(limited)})));
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] = std::move(output);
  return {};
}

}  // namespace sellbox::execpipeline
