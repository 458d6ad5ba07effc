// apply-draft-groups, the last step of the apply flow: writes each edit group's parameters into the product's
// edit draft (never publishing), group after group, each write under a claim, with every attempt recorded in
// apply-result.json at once. A rerun replays only the groups not yet applied; one whose answer was lost is unknown.
#include "executor/write_answer.hpp"
#include "execpipeline/optimize/optimize_apply.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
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
#include "writeclaim/request_claim.hpp"
#include "writeclaim/write_claim.hpp"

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

// Whether a failed attempt's answer was lost: no reply at all, or one that
// cannot be read. The draft may have been written then.
bool applyAnswerLost(std::string_view reason, const std::string& raw) {
  if (reason.empty()) return false;
  if (raw.empty()) return applyContains(reason, kApplyLostMark);
  return !decodeJSONUseNumber(raw);
}

std::string applyClaimPath(std::string_view productId, std::string_view group) {
  return pathutils::JoinPath(optimizeStateDir(productId), fmt::format("apply-{}.claim", group));
}

// The request's claim of a group's draft write, as the edit file names it.
std::optional<writeclaim::ClaimFile> applyRequestClaim(const ctx::Context& context, std::string_view productId,
                                                       std::string_view group, std::string_view tool) {
  auto params = optimizeReadJSON(productId, applyEditFile(group));
  if (!params) return std::nullopt;
  auto request = writeclaim::RequestClaimOf(context, writeclaim::NameRequest(tool, *params));
  if (!request) return std::nullopt;
  return std::move(*request);
}

// A group whose write's outcome is unknown, with its folder's claim and the
// request's claim in the store where that stands too: either one keeps the
// group from being sent, so the step names both.
Json applyUnknownEntry(const ctx::Context& context, std::string_view productId, std::string_view group,
                       std::string_view tool, const std::string& claimPath) {
  Json entry{{"group", std::string(group)}, {"claimPath", claimPath}};
  auto request = applyRequestClaim(context, productId, group, tool);
  if (!request) return entry;
  if (auto found = request->Examine(); found && found->State() != writeclaim::Standing::Free) {
    entry["requestClaimPath"] = request->Path();
  }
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

OptimizeGroupOutcome optimizeCallEditDraft(const ctx::Context& context, std::string_view tool, const Json& params,
                                           errors::Error* limited, errors::Error* local) {
  // A claim store the configuration folder cannot hold is a local fault
  // every group meets alike: kept for the run to end with, naming the folder.
  const auto keepLocal = [local](const errors::Error& err) {
    const errors::Structured* why = err.Find();
    if (local != nullptr && why != nullptr && why->Reason == writeclaim::kReasonUnavailable) *local = err;
  };
  // The write's own claim in the configuration folder, beside the product
  // folder's: the same draft write from another HOME, or after a diagnose
  // cleared the product's folder, meets it and is not sent again.
  const writeclaim::Write request = WorkflowRequestNamer()(context, tool, params);
  const Json* product = jsonstrict::Member(params, "productId");
  const std::string productId =
      product == nullptr ? std::string("<productId>")
                         : (product->is_string() ? product->get<std::string>() : jsonstrict::Encode(*product));
  const writeclaim::UnknownOutcome how{
      .What = fmt::format("an earlier {} draft write with these values", tool),
      .Resend = fmt::format("Read the product with `sellbox ulvo product list-information --prod-id {} --format "
                            "json` to see whether the draft already holds the new values; once checked, delete the "
                            "claim and rerun apply",
                            productId),
      .Reason = "",
      .Subreason = "draft_write_outcome_unknown"};
  auto claim = writeclaim::RequestClaimOf(context, request);
  if (!claim) {
    keepLocal(claim.error());
    return {fmt::format("{} {}: {}", tool, kApplyNotSentMark, claim.error().Text()), ""};
  }
  auto ticket = writeclaim::BeginRequest(context, *claim, writeclaim::OutgoingOf(tool, params, request), how);
  if (auto& begun = ticket; !begun) {
    // Another run's claim of this very write: its outcome is unknown (or it
    // is being sent), so it is not sent again.
    const bool standing = writeclaim::IsOutcomeUnknown(begun.error());
    if (standing) {
      return {fmt::format("{} {}；同一写入的请求声明仍在，写入结果未知，未重发）: {}", tool, kApplyLostMark,
                          begun.error().Text()),
              ""};
    }
    keepLocal(begun.error());
    return {fmt::format("{} {}: {}", tool, kApplyNotSentMark, begun.error().Text()), ""};
  }
  // One attempt only: a draft write that timed out may have landed, and
  // attribute additions are not idempotent.
  auto reply = SendClaimedWrite(context, std::move(*ticket));
  const errors::Structured* why = reply ? nullptr : reply.error().Find();
  if (why != nullptr &&
      (why->Subreason == errors::reasons::kWriteNotSent || why->Reason == errors::reasons::kGatewayUnreachable)) {
    writeclaim::SettleOrWarn(*claim);  // nothing was sent
    const bool interrupted = why->Subreason == errors::reasons::kWriteNotSent;
    return {fmt::format("{} {}: {}", tool, interrupted ? kApplyInterruptedMark : kApplyNotSentMark,
                        reply.error().Text()),
            ""};
  }
  if (!reply && errors::FindRateLimit(reply.error())) {
    writeclaim::SettleOrWarn(*claim);  // turned away before it ran
    if (limited != nullptr) *limited = reply.error();
    return {fmt::format("{} {}: {}", tool, kApplyLimitedMark, reply.error().Text()), ""};
  }
  if (!reply) {
    // The claim stays: the write may have landed.
    return {fmt::format("{} 调用失败（传输层未自动重试，可能是网关/网络抖动，写入结果未知，核对草稿后按提示重发）: {}", tool,
                        reply.error().Text()),
            ""};
  }
  auto decoded = decodeJSONUseNumber(*reply);
  // An answer that cannot be read (empty, not JSON) proves nothing: the
  // claim stays and the write's outcome is unknown, as the rerun says.
  if (!decoded) {
    ir::Tool named;
    named.RPCName = std::string(tool);
    const executor::WriteAnswer read = executor::ReadWriteAnswer(reply, {}, {}, named);
    return {fmt::format("{} {}，返回无法读取，写入结果未知，核对草稿后按提示重发）: {}", tool, kApplyLostMark, read.Words),
            *reply};
  }
  std::string failReason = optimizeSubmitFailReason(*decoded);
  if (!failReason.empty()) {
    writeclaim::SettleOrWarn(*claim);  // refused: nothing was written
    return {std::move(failReason), *reply};
  }
  // Written: settled as made, so that a run whose own answer is then lost
  // still says so; a claim that cannot go stays marked made, and the run's
  // end says so.
  writeclaim::SettleMade(*claim, jsonstrict::Encode(*decoded));
  return {std::move(failReason), *reply};
}

OptimizeGroupOutcome optimizeApplyGroup(const ctx::Context& context, std::string_view productId,
                                        std::string_view group, std::string_view tool,
                                        std::vector<std::string>& warnings, errors::Error* limited,
                                        errors::Error* local) {
  auto params = optimizeReadJSON(productId, applyEditFile(group));
  if (params && !params->is_object()) params = std::unexpected(errors::New("内容不是 JSON 对象"));
  if (!params) return {fmt::format("读取 edit-{}.json 失败: {}", group, params.error().Text()), ""};

  auto first = optimizeCallEditDraft(context, tool, *params, limited, local);
  if (first.first.empty() || group != "basicInfo" || !optimizeIsAttrLimitError(first.first)) return first;

  auto [trimmed, removed] = optimizeTrimTrailingAddAttrs(*params);
  if (removed == 0) return first;
  warnings.push_back(fmt::format(
      "basicInfo 属性数量超限，已从尾部删除 {} 条 operationType=ADD 属性后重试（EDIT 条目与其他字段未触碰）", removed));
  // Written before the retry, so that a rerun sends the trimmed list too.
  if (auto written = optimizeWriteJSON(productId, applyEditFile(group), trimmed); !written) {
    return {fmt::format("{}；兜底改写参数文件失败: {}", first.first, written.error().Text()), first.second};
  }
  auto second = optimizeCallEditDraft(context, tool, trimmed, limited, local);
  if (second.first.empty()) return second;
  return {fmt::format("属性裁剪兜底重试仍失败: {}（首次失败: {}）", second.first, first.first), second.second};
}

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

  // Every group's claim is looked at before anything is sent: a damaged one
  // stops the whole apply. One of a run still going is waited for when its
  // group comes.
  for (const auto& g : groups) {
    if (auto found = writeclaim::ClaimFile(applyClaimPath(*productId, g.group)).Examine(); !found) {
      return std::unexpected(found.error());
    }
  }

  Json appliedNow = Json::array(), appliedBefore = Json::array(), failed = Json::array();
  Json responses = Json::object();
  Json unknown = Json::array();
  Json notSent = Json::array();
  bool interrupted = false;  // a group was not sent because the run was interrupted
  errors::Error limited;     // the rate limit that turned a group's write away
  errors::Error local;       // a claim store the configuration folder cannot hold
  std::vector<std::string> warnings;
  for (const auto& g : groups) {
    const writeclaim::ClaimFile claim(applyClaimPath(*productId, g.group));
    // A live run sending the identical write holds the request's claim: the
    // folder claim a dead run left is then not the one to answer by.
    if (auto found = claim.Examine(); found && found->State() == writeclaim::Standing::Orphaned) {
      if (auto request = applyRequestClaim(context, *productId, g.group, g.tool)) {
        if (auto held = request->Examine(); held && held->State() == writeclaim::Standing::InProgress) {
          return std::unexpected(writeclaim::InProgressError(*request, *held->Record()));
        }
      }
    }
    auto sentBytes = pathutils::ReadFile(pathutils::JoinPath(optimizeStateDir(*productId), applyEditFile(g.group)));
    // A run stopped with the write on its way gives the step its lost answer
    // gives: the folder's claim and the request's both stand then.
    Json onItsWay{{"group", g.group}, {"claimPath", claim.Path()}};
    if (auto request = applyRequestClaim(context, *productId, g.group, g.tool)) {
      onItsWay["requestClaimPath"] = request->Path();
    }
    writeclaim::UnknownOutcome how{.What = fmt::format("the {} draft write of product {}", g.tool, *productId),
                                   .Resend = "", .Reason = "", .Subreason = "draft_write_outcome_unknown"};
    const Json lost = Json::array({std::move(onItsWay)});
    how.Step = applyUnknownStep(*productId, lost);
    how.StepDetails = std::make_shared<const Json>(Json{{"outcomeUnknown", lost}});
    const writeclaim::Guard guard{
        writeclaim::NameWrite(fmt::format("{} productId={} group={}", g.tool, *productId, g.group),
                              sentBytes ? *sentBytes : std::string()),
        std::move(how)};
    // Under the claim the record on disk decides: another run may have sent
    // this group and recorded it since this run began.
    const auto decide = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
      auto current = readRecord();
      if (!current) return std::unexpected(current.error());
      record = std::move(*current);
      if (auto done = record.Groups.find(g.group);
          done != record.Groups.end() && optimizeApplyGroupStatus(done->second) == "applied") {
        return writeclaim::Decision{false, "applied"};
      }
      return writeclaim::Decision{};
    };
    std::optional<errors::Error> recordFailure;
    const auto send = [&] {
      auto [reason, raw] = optimizeApplyGroup(context, *productId, g.group, g.tool, warnings, &limited, &local);
      if (!reason.empty() && raw.empty() && applyContains(reason, kApplyInterruptedMark)) interrupted = true;
      if (!reason.empty() && raw.empty() &&
          (applyContains(reason, kApplyNotSentMark) || applyContains(reason, kApplyInterruptedMark) ||
           applyContains(reason, kApplyLimitedMark))) {
        notSent.push_back(Json{{"group", g.group}, {"failReason", reason}});
        return writeclaim::Ending::NotSent;  // left for the rerun, unrecorded
      }
      const bool lost = applyAnswerLost(reason, raw);
      if (!raw.empty()) {
        if (auto decoded = decodeJSONUseNumber(raw)) {
          // The reply decides the group's record; a response file that cannot
          // be written is only a warning, so the group is never sent twice.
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
      OptimizeApplyGroup entry{g.tool, applyNow(), "applied", ""};
      if (!reason.empty()) {
        entry.Status = "failed";
        entry.FailReason = reason;
        failed.push_back(Json{{"group", g.group}, {"failReason", reason}});
      } else {
        appliedNow.push_back(g.group);
      }
      // Entries another run recorded during the call are kept.
      if (auto latest = readRecord()) record = std::move(*latest);
      record.Groups[g.group] = optimizeEncodeRecord(entry);
      if (auto written = optimizeWriteJSON(*productId, "apply-result.json", optimizeEncodeRecord(record)); !written) {
        recordFailure = written.error();
        return writeclaim::Ending::Unknown;  // the claim stays: the answer is not recorded
      }
      if (lost) {
        unknown.push_back(applyUnknownEntry(context, *productId, g.group, g.tool, claim.Path()));
        return writeclaim::Ending::Unknown;
      }
      return writeclaim::Ending::Answered;
    };
    auto done = writeclaim::PerformClaim(context, claim, guard, decide, send);
    if (!done) {
      const errors::Structured* why = done.error().Find();
      if (why != nullptr && why->Reason == writeclaim::kReasonOutcomeUnknown) {
        // An earlier run sent this group and never recorded the answer: the
        // attributes it adds may already be in the draft.
        unknown.push_back(applyUnknownEntry(context, *productId, g.group, g.tool, claim.Path()));
        failed.push_back(Json{
            {"group", g.group},
            {"failReason", fmt::format("上次运行已发起 {} 写入但未记录结果（进程中断），写入结果未知，未自动重发", g.tool)}});
        continue;
      }
      if (why != nullptr && why->Subreason == errors::reasons::kWriteNotSent) {
        interrupted = true;
        notSent.push_back(Json{{"group", g.group}, {"failReason", done.error().Text()}});
        continue;
      }
      return std::unexpected(done.error());
    }
    if (recordFailure) {
      // The draft took the write; only its record failed: said as made,
      // with the service's answer, and the claim stays.
      Json answer = Json::object();
      answer["group"] = g.group;
      if (auto it = responses.find(g.group); it != responses.end()) answer["editResponse"] = *it;
      return std::unexpected(writeclaim::UnrecordedAnswerError(
          claim, fmt::format("the {} draft write of product {}", g.tool, *productId), answer, *recordFailure));
    }
    if (done->SettleFailure) warnings.push_back(done->SettleFailure->Text());
    if (!done->Sent) appliedBefore.push_back(g.group);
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
