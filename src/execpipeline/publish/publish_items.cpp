// The publish-from-JSON flow: validate-publish-input, validate-publish-items and publish-items, which write
// publish_items/item_NNN.json and publish each item once through new_publish_product under a claim beside its file.
// The receipt decides under the claim, so an item another run just published is reported with that product id,
// never created twice; an answer without an id keeps the claim and the item is listed as outcome unknown.
#include "execpipeline/publish/publish_items.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agentfriendly/task_list.hpp"
#include "execpipeline/publish/cloud_publish.hpp"
#include "execpipeline/publish/item_validation.hpp"
#include "execpipeline/publish/publish_receipts.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/canonical.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPublishTool = "new_publish_product";

// Flow values handed from step to step.
constexpr std::string_view kInputPath = "input_path";
constexpr std::string_view kPublishType = "publish_type";
constexpr std::string_view kItems = "publish_items";
constexpr std::string_view kTopIsList = "publish_items_top_is_list";
constexpr std::string_view kCloudResults = "cloud_publish_results";
constexpr std::string_view kCloudDetected = "cloud_publish_detected";


void piSetPayload(FlowState& state, Json payload) { state.Set(kOutputKey, std::move(payload)); }

errors::Error piIoError(std::string message) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kCliIoError)});
}

pathutils::AtomicWriteOptions piPublishFileOptions() {
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  return opts;
}

std::string piParentDir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Base-10 integer text with an optional sign.
bool piParseInteger(std::string_view text, long long& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The conflicts of every item, removed from the items; the written file's
// path, or "" when there was nothing to write or the write failed.
std::string piExtractConflicts(Json& items, const std::string& inputPath) {
  Json recorded = Json::array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Json& item = items[i];
    auto it = item.find("conflicts");
    if (it == item.end()) continue;
    Json conflicts = std::move(*it);
    item.erase("conflicts");
    if (hasNonEmpty(conflicts)) recorded.push_back(Json{{"item_index", i + 1}, {"conflicts", std::move(conflicts)}});
  }
  if (recorded.empty()) return {};
  const std::string path = pathutils::JoinPath(piParentDir(inputPath), "template_conflicts.json");
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  enc.sort_keys = true;
  enc.escape_html = true;
  if (auto w = pathutils::WriteFileAtomic(path, jsonstrict::Encode(recorded, enc), piPublishFileOptions()); !w) {
    std::cerr << fmt::format("WARN: write template_conflicts.json: {}\n", w.error().Text());
    return {};
  }
  return path;
}

std::string piItemFileName(long long n) { return fmt::format("item_{:03d}.json", n); }

constexpr std::string_view kReceiptHaltNext =
    "该收据是防重复建品的唯一凭证。请人工确认该商品是否已发布(可按标题在商品列表/草稿箱查): 已发布则按收据格式重建该文件"
    "({\"productId\":\"...\",\"publishType\":\"...\"}), 未发布则删除该收据文件, 然后重试本命令";

constexpr std::string_view kRetryFailedNext =
    "存在发品失败的 item: 读取其 errorCode/error 进入完整性补全流程(解析全部缺失字段→用户选 Excel 补全或参考品回填→更新该 "
    "item JSON→用 --input <itemJsonPath> 单独重发, 最多 3 轮); 3 轮仍失败或用户放弃时, 再用 --input <itemJsonPath> "
    "--publish_type draft 回退为草稿";

// {} is the number of items, then the holder.
constexpr std::string_view kInProgressNext =
    "{} 个 item 正由另一个运行 ({}) 发品中, 本次未发送: 等它结束后重跑本命令即可, 它发布的 item 会复用收据, 不会重复建品";

// {} is the number of items, then the title searches, then each item's
// standing claims.
constexpr std::string_view kOutcomeUnknownNext =
    "⚠ {} 个 item 的发品结果未知 (详见 outcomeUnknown): 云端可能已建品, 禁止直接重发。请按标题核对 ({}"
    "`sellbox ulvo product list-task-list` 查发品任务, 或在商品列表/草稿箱人工核对): "
    "已建品则按收据格式补建 item_XXX.receipt.json ({{\"productId\":\"...\",\"publishType\":\"...\"}}) 后删除对应 "
    "claimPath (仍在的登记文件: {}); 确认未建品则删除这些登记文件后重跑本命令 (批量模式也可 --force <route> 整路重发)";

// The same for the items of a batch's routes.
constexpr std::string_view kBatchOutcomeUnknownNext =
    "⚠ {} 个 item 的发品结果未知 (详见 outcomeUnknown, 含 name/index/claimPath): 云端可能已建品, 禁止直接重跑重发。"
    "请按标题核对 ({}`sellbox ulvo product list-task-list` 查发品任务, 或在商品列表/草稿箱人工核对): 已建品则按收据格式"
    "补建该 item 的 receipt 后删除其 claimPath; 确认未建品则删除其 claimPath (仍在的登记文件: {}; 或 --force <route> "
    "整路重发) 后重跑";

}  // namespace

std::string publishDraftURL(std::string_view productId) {
  return std::string(agentfriendly::kProductPublishSite) + fmt::format(fmt::runtime(kPublishDraftPathFormat), productId);
}

std::string encodePublishItem(const Json& item) {
  jsonstrict::EncodeOptions enc;
  enc.sort_keys = true;
  enc.escape_html = true;
  return jsonstrict::Encode(item, enc);
}

PublishItemIdentity identifyPublishItem(const Json& item, std::string_view bytes) {
  auto canonical = jsonstrict::CanonicalValue(item, jsonstrict::CanonicalNumbers::Decimal);
  PublishItemIdentity id;
  id.Bytes = canonical ? encodePublishItem(*canonical) : std::string(bytes);
  id.Fingerprint = fingerprintBytes(id.Bytes);
  return id;
}

Json publishItemArgs(std::string_view material, std::string_view publishType) {
  return Json{{"material", material}, {"publishType", publishType}};
}

PublishOutcome publishOutcomeOf(const std::expected<std::string, errors::Error>& reply) {
  if (reply && !strutil::TrimSpace(*reply).empty()) return parsePublishResponse(*reply);
  if (!reply && isMCPToolNotFound(reply.error())) {
    return publishFailure("发品工具未在网关注册, 可能是网关工具目录未就绪, 请稍后重试或重启 Tarvo 后重试", reasons::kMcpToolNotFound);
  }
  if (!reply && isMCPToolBusinessError(reply.error())) {
    return publishFailure(sanitizeUpstreamMessage(kPublishFailPrefix, reply.error().Text()), "mcp_tool_error");
  }
  if (!reply) {
    if (auto limit = errors::FindRateLimit(reply.error())) {
      // A limit, not a refusal of the item: nothing was made, and the same
      // item is sent again once the delay has passed.
      PublishOutcome limited = publishFailure(fmt::format("发品被限流, 未建品: {}", reply.error().Text()), "publish_rate_limited");
      limited.Limit = std::move(*limit);
      return limited;
    }
  }
  if (!reply && writeclaim::RefusedOutright(reply.error())) {
    // Nothing reached the service (an interrupt came before the call, or
    // the gateway could not be reached): no product was created.
    PublishOutcome unsent = publishFailure(fmt::format("发品未发送, 请重试该商品: {}", reply.error().Text()), "publish_not_sent");
    const errors::Structured* why = reply.error().Find();
    unsent.Interrupted = why != nullptr && why->Subreason == errors::reasons::kWriteNotSent;
    return unsent;
  }
  // No answer: the product may or may not have been created.
  PublishOutcome lost = publishFailure("发品调用失败, 可能是网关问题或者网络抖动, 请重试该商品");
  lost.Unknown = true;
  return lost;
}

std::string publishClaimPath(std::string_view itemPath) {
  std::string_view base = itemPath;
  if (base.ends_with(".json")) base.remove_suffix(5);
  return std::string(base) + ".publish.claim";
}

long long parseItemFileIndex(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::string base = p.filename().string();
  if (!base.starts_with("item_") || !base.ends_with(".json") || base.ends_with(".receipt.json")) return 0;
  if (p.parent_path().filename().string() != "publish_items") return 0;
  const std::string_view middle = std::string_view(base).substr(5, base.size() - 5 - 5);
  long long n = 0;
  if (base.size() < 10 || !piParseInteger(middle, n) || n <= 0) return 0;
  return n;
}

std::expected<void, errors::Error> syncRetriedItemIntoProduct(const std::string& productPath, long long n,
                                                              const Json& item) {
  auto raw = pathutils::ReadInputFile(productPath, {.bound = pathutils::kJSONInput});
  if (!raw) {
    if (errors::Is(raw.error(), errors::Condition::NotExist)) return {};
    return std::unexpected(raw.error());
  }
  auto text = normalizeExternalBytes(*raw, productPath);
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(text ? *text : *raw, options);
  if (!decoded) return std::unexpected(errors::New(fmt::format("product.json 不是合法 JSON: {}", decoded.error().message)));
  Json doc = std::move(*decoded);
  if (doc.is_object()) {
    if (n != 1) return std::unexpected(errors::New(fmt::format("product.json 是单对象但补发 index={}", n)));
    doc = item;
  } else if (doc.is_array()) {
    if (n < 1 || static_cast<std::size_t>(n) > doc.size()) {
      return std::unexpected(errors::New(fmt::format("item index {} 超出 product.json 的 {} 个商品", n, doc.size())));
    }
    doc[static_cast<std::size_t>(n - 1)] = item;
  } else {
    return std::unexpected(errors::New("product.json 顶层必须是对象或数组"));
  }
  pathutils::AtomicWriteOptions opts = piPublishFileOptions();
  opts.tempPrefix = "product.json.tmp-";
  return pathutils::WriteFileAtomic(productPath, encodePublishItem(doc), opts);
}

std::expected<void, errors::Error> stepValidatePublishInput(const ctx::Context& context, FlowState& state) {
  const std::string input = stringParam(state.Params, "input", "");
  if (input.empty()) {
    return std::unexpected(haltPendingFix(
        state, "缺少 input 参数", "请传入 --input <product.json 或 product_edited.json 路径> 后重试 publish-from-json"));
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(input, ec);
  if (ec) {
    return std::unexpected(haltPendingFix(state, fmt::format("input 路径无法解析: {}", input),
                                          "请检查路径合法性后重试 publish-from-json"));
  }
  const std::string inputPath = abs.lexically_normal().string();
  const std::string publishType = stringParam(state.Params, "publish_type", "product");
  if (publishType != "product" && publishType != "draft") {
    return std::unexpected(haltPendingFix(state, fmt::format("publish_type 参数值非法: {}", publishType),
                                          "--publish_type 只支持 'product'(默认, 正式发布) 或 'draft'(发草稿), 请修正后重试"));
  }
  if (auto present = awaitStepInputFile(
          context, inputPath, fmt::format("发品 JSON 文件尚不可访问: {}", inputPath),
          "--input 应指向上游步骤产出的 product.json (fetch-material-result --out 或 parse-product-excel 写出); "
          "先产出该文件或改正路径, 再运行 publish-from-json");
      !present) {
    return std::unexpected(present.error());
  }
  // A file an earlier step is still writing reads empty or cut short: it is
  // read again for as long as a missing one is waited for, then refused by
  // name (a retry of the same bytes cannot help).
  std::expected<Json, std::string> decoded = std::unexpected(std::string());
  constexpr std::chrono::milliseconds kReread{100};
  for (std::chrono::milliseconds waited{0};; waited += kReread) {
    auto raw = pathutils::ReadInputFile(inputPath, {.bound = pathutils::kJSONInput});
    if (!raw) return std::unexpected(raw.error());
    auto converted = normalizeExternalBytes(*raw, inputPath);
    const std::string content = converted ? std::move(*converted) : std::move(*raw);
    if (strutil::TrimSpace(content).empty()) {
      decoded = std::unexpected(std::string("the file is empty"));
    } else {
      jsonstrict::DecodeOptions options;
      options.numbers = jsonstrict::NumberMode::Exact;
      auto value = jsonstrict::DecodeFirst(content, options);
      if (value) {
        decoded = std::move(*value);
        break;
      }
      decoded = std::unexpected(value.error().message);
    }
    if (waited >= kLateInputFileWait) break;
    if (auto slept = sleepWithContext()(context, kReread); !slept) return std::unexpected(slept.error());
  }
  if (!decoded) {
    return std::unexpected(errors::NewValidation(
        fmt::format("发品 JSON 不是合法 JSON: {}: {}", inputPath, decoded.error()),
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint("请修复 JSON 语法错误(引号、逗号、括号等), 或重新运行产出它的步骤 (fetch-material-result --out 或 "
                          "parse-product-excel), 再运行 publish-from-json")}));
  }
  Json top = std::move(*decoded);
  const bool topIsList = top.is_array();
  Json items = Json::array();
  if (top.is_object()) {
    items.push_back(std::move(top));
  } else if (top.is_array()) {
    for (std::size_t i = 0; i < top.size(); ++i) {
      if (!top[i].is_object()) {
        return std::unexpected(haltPendingFix(state, fmt::format("第 {} 个商品不是 JSON 对象", i + 1),
                                              "数组中的每个元素必须是单品 JSON 对象, 请修正后重试 publish-from-json"));
      }
    }
    if (top.empty()) {
      return std::unexpected(
          haltPendingFix(state, "商品数组为空", "请确认素材解析产出非空后重试 publish-from-json"));
    }
    items = std::move(top);
  } else {
    return std::unexpected(haltPendingFix(state, "发品 JSON 顶层既非对象也非数组",
                                          "顶层必须是单品对象 {} 或商品数组 [], 请修正后重试 publish-from-json"));
  }
  Json cloudResults = Json::array();
  bool cloudDetected = false;
  for (Json& item : items) {
    CloudProduct unwrapped = unwrapCloudProduct(item);
    if (unwrapped.Product.has_value()) item = *unwrapped.Product;
    if (unwrapped.PublishResult.has_value()) {
      cloudDetected = true;
      cloudResults.push_back(*unwrapped.PublishResult);
    } else {
      cloudResults.push_back(nullptr);
    }
  }
  if (cloudDetected) {
    if (boolParam(state.Params, "validate_only", false)) {
      return std::unexpected(haltPendingFix(
          state,
          "输入是云端已发品的素材解析产物 (含 publish_result), --validate-only 会把纯商品数组覆盖写回原文件, "
          "抹掉发布凭证并使防重复建品闸门失效",
          "云端已自动发品, 无需再做发品校验: 需按 item 物化 (落盘 item 文件与发品收据) 请改用 --prepare-items; "
          "只想判读发品结果请看 fetch-material-result 返回的 publishResults 或 product.json 内的 publish_result"));
    }
    if (!boolParam(state.Params, "prepare_items", false)) {
      return std::unexpected(haltPendingFix(
          state, "输入是云端已发品的素材解析产物 (含 publish_result), 直接发品会重复建品",
          "云端已自动发品: 先判读 fetch-material-result 返回的 publishResults (或 product.json 内 publish_result); "
          "需物化 item 请用 --prepare-items (仅落盘不发品); 失败 item 的原因已随物化输出, 如实告知用户即可, 不要自动重发"));
    }
  }
  state.Set(kInputPath, inputPath);
  state.Set(kPublishType, publishType);
  state.Set(kItems, std::move(items));
  state.Set(kTopIsList, topIsList);
  state.Set(kCloudResults, std::move(cloudResults));
  state.Set(kCloudDetected, cloudDetected);
  return {};
}

std::expected<void, errors::Error> stepValidatePublishItems(const ctx::Context&, FlowState& state) {
  Json* items = state.Find<Json>(kItems);
  if (items == nullptr) return std::unexpected(errors::New("publish items are missing"));
  const bool strip = boolParam(state.Params, "strip_agent_edit_ai_detail", false);
  std::vector<std::string> notes;
  Json issues = Json::array();
  for (std::size_t i = 0; i < items->size(); ++i) {
    ProductItemCheck check = validateAndFixProductItem((*items)[i], strip);
    for (const std::string& note : check.FixNotes) notes.push_back(fmt::format("item_{}: {}", i + 1, note));
    for (Json& issue : check.Issues) {
      issue["item"] = i + 1;
      issues.push_back(std::move(issue));
    }
  }
  if (!notes.empty()) {
    std::string joined;
    for (const std::string& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    std::cerr << fmt::format("AUTO-FIX: {}\n", joined);
  }
  if (boolParam(state.Params, "prepare_items", false)) return {};
  if (!issues.empty()) {
    return std::unexpected(haltPendingFix(
        state, "发品 JSON 校验未通过",
        "请根据 details 中的错误明细修正对应商品字段后重试 publish-from-json(字段结构参照 sample_stripped.json / "
        "sample_edit_result.json)",
        &issues));
  }
  if (!boolParam(state.Params, "validate_only", false)) return {};
  const std::string inputPath = *state.Find<std::string>(kInputPath);
  const bool topIsList = *state.Find<bool>(kTopIsList);
  const Json& doc = items->size() == 1 && !topIsList ? (*items)[0] : *items;
  jsonstrict::EncodeOptions enc;
  enc.indent = 2;
  enc.sort_keys = true;
  enc.escape_html = true;
  // Replaced whole through a temporary: a torn rewrite would lose the input.
  if (auto w = pathutils::WriteFileAtomic(inputPath, jsonstrict::Encode(doc, enc) + "\n", piPublishFileOptions()); !w) {
    return std::unexpected(piIoError(fmt::format("write {}: {}", inputPath, w.error().Text())));
  }
  piSetPayload(state, Json{{"status", "validated"}, {"validatedPath", inputPath}, {"itemCount", items->size()}});
  return std::unexpected(ErrFlowHalted());
}

namespace {

struct PublishSlot {
  Json entry;
  std::string itemPath;
  std::string fingerprint;
  std::string identity;       // what the item is (numbers by value): its indexed receipt's key
  bool twinInRun = false;     // another item of this document is the same item: each is published on its own
  std::optional<PublishItemReceipt> reused;
  bool publish = false;
  PublishOutcome outcome;
  std::string receiptError;
  Json nameArgs;             // the request it is named by: the same item from any folder is one write
  std::string claimPath;     // the item's folder claim: one outstanding publish per item file
  std::string standingClaim; // the claim that makes this item's outcome unknown (the request's, wherever it came from)
  bool itemClaimStands = false; // the item folder's claim stands beside it
  bool otherWrite = false;   // that claim is of another publish through this item file
  bool unknown = false;      // an earlier run's publish of this item has no known outcome
  std::string stoppedStep;   // that run was stopped with it on its way: the step it answered with
  std::string blockedCode;   // not sent because of its claim (unknown, in progress, damaged)
  std::string blockedError;
  Json holder;               // blocked by a live run's claim: who holds it
  std::string seenReceipt;   // with receipts ignored: the receipt there before this run (id and time)
  std::string settleError;   // a claim that should have gone and could not be removed
  std::string madeEarlier;   // made by an earlier run whose record could not be kept: the product id its claim keeps
  std::string title;         // the item's productTitle ("" when it has none): what its draft is found by
  std::string route;         // in a batch, the route's name
  bool notSent = false;      // the run was interrupted before this item's call
  std::string localFault;    // not sent because a local file could not be written: the fix for it
};
// The receipt that stands for an item: its own when it fits the item file;
// when its own receipt is another item's (another document published
// through this directory since, or the same item with its numbers spelled
// otherwise), the indexed receipt of what the item is, if `useIndex`. The
// item's own receipt is then made to agree (same product and time, this
// file's fingerprint), so that what reads receipts by item number sees this
// item's product; a failure there loses nothing, the index still holds it.
// No receipt of its own at all is no receipt: removing an item's receipt
// by hand publishes it again.
std::expected<std::optional<PublishItemReceipt>, errors::Error> itemOrIndexedReceipt(const PublishSlot& s,
                                                                                    const std::string& dir,
                                                                                    bool useIndex) {
  auto own = readItemReceipt(s.itemPath);
  if (!own || !*own) return own;
  const std::string& fingerprint = (**own).Fingerprint;
  if (fingerprint.empty() || s.fingerprint.empty() || fingerprint == s.fingerprint) return own;
  if (!useIndex) return std::nullopt;
  auto indexed = indexedItemReceipt(dir, s.identity);
  if (!indexed || !*indexed) return indexed;
  PublishItemReceipt agreeing = **indexed;
  agreeing.Fingerprint = s.fingerprint;
  (void)writeItemReceiptRecord(s.itemPath, agreeing);
  return indexed;
}

// The product id a made write's claim kept (error details or the claim's
// own answer); "" when it kept none.
std::string madeProductOf(const Json& answerOrDetails) {
  const Json* answer = answerOrDetails.is_object() ? jsonstrict::Member(answerOrDetails, "answer") : nullptr;
  if (answer == nullptr) answer = &answerOrDetails;
  const Json* id = answer->is_object() ? jsonstrict::Member(*answer, "productId") : nullptr;
  // The tool's whole answer may be what was kept: its id sits in `data`.
  if (id == nullptr && answer->is_object()) {
    if (const Json* data = jsonstrict::Member(*answer, "data"); data != nullptr && data->is_object()) {
      id = jsonstrict::Member(*data, "productId");
    }
  }
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// An item whose publish has no known outcome, as outcomeUnknown lists it:
// the request's claim (`claimPath`), the item folder's when it stands too,
// and the title its draft is found by.
Json unknownItemOf(const PublishSlot& s, const std::string& requestClaim, bool itemClaimStands) {
  Json lost = {{"index", s.entry["index"]}, {"itemJsonPath", s.itemPath}, {"claimPath", requestClaim}};
  if (itemClaimStands && s.claimPath != requestClaim) lost["itemClaimPath"] = s.claimPath;
  if (!s.title.empty()) lost["productTitle"] = s.title;
  return lost;
}

// One item's publish through the door, its folder's claim the slot: under
// it the receipt decides, so an item another run has just published is
// reported with that run's product id and never created twice; an orphan
// the receipt shows done, or one the operator sends again (--force), goes.
void publishClaimedItem(const ctx::Context& context, PublishSlot& s, const std::string& dir,
                        const std::string& publishType, bool ignoreReceipts) {
  auto door = writeclaim::DoorOf(context, kPublishTool, s.nameArgs);
  if (!door) {
    s.publish = false;
    s.blockedCode = "publish_claim_failed";
    const errors::Structured* why = door.error().Find();
    s.blockedError = door.error().Text() + (why != nullptr && !why->Hint.empty() ? "; " + why->Hint : "");
    if (why != nullptr && why->Reason == writeclaim::kReasonUnavailable) s.localFault = why->Hint;
    return;
  }
  const std::string requestPath = door->Request.Path();
  // A run stopped with the publish on its way, and a rerun its claims
  // refuse, give the step its lost answer gives: both claims stand then.
  door->Rules.Unknown = {.What = fmt::format("the publish ({}) of {}", kPublishTool, s.itemPath),
                         .Resend = "", .Reason = "", .Subreason = "publish_outcome_unknown"};
  {
    Json item = unknownItemOf(s, requestPath, true);
    if (!s.route.empty()) item["name"] = s.route;  // as the batch lists it
    const Json lost = Json::array({std::move(item)});
    door->Rules.Unknown.Step = PublishOutcomeUnknownStep(lost);
    door->Rules.Unknown.StepDetails = std::make_shared<const Json>(Json{{"outcomeUnknown", lost}});
  }
  // An item already reused from its receipt only lets go of what an earlier
  // run left; a live run holding it is not waited for.
  const bool reconcileOnly = s.reused.has_value();
  if (reconcileOnly) door->Rules.Wait = std::chrono::milliseconds(0);
  std::optional<PublishItemReceipt> theirs;
  const auto receiptShows = [&](bool) -> std::expected<writeclaim::Decision, errors::Error> {
    if (reconcileOnly) return writeclaim::Decision{false, jsonstrict::Encode(Json{{"productId", s.reused->ProductID}})};
    // The same item, spelled otherwise or from another document, may just
    // have been published through this directory by a run we waited for.
    auto receipt = itemOrIndexedReceipt(s, dir, !ignoreReceipts && !s.twinInRun);
    if (!receipt) return std::unexpected(receipt.error());
    if (!*receipt || (ignoreReceipts && (*receipt)->ProductID + " " + (*receipt)->PublishedAt == s.seenReceipt)) {
      return writeclaim::Decision{};
    }
    theirs = std::move(*receipt);
    return writeclaim::Decision{false, jsonstrict::Encode(Json{{"productId", theirs->ProductID}})};
  };
  door->Decide = receiptShows;
  door->Reconcile = receiptShows;
  door->SaysSettleFailure = true;  // said on the item's entry
  // Twins of one document are published each on its own: an answer this
  // process kept answers only runs launched with it.
  door->Kept.OwnRun = false;
  // A product made whose request claim cannot go still names its id.
  door->MarkMadeFirst = true;
  bool unreadable = false;
  bool sent = false;
  const auto base = door->Sends;
  writeclaim::Slot slot = writeclaim::SlotAt(s.claimPath);
  // The receipt is the item's record: the slot keeps no answer of its own.
  slot.KeepOf = [](const writeclaim::Reading&) { return std::string(); };
  slot.Discards = ignoreReceipts;
  // What is sent is the item file as it stands under the claim.
  slot.SendsNow = [&]() -> std::expected<writeclaim::Outgoing, errors::Error> {
    auto material = pathutils::ReadInputFile(s.itemPath, {.bound = pathutils::kJSONInput});
    if (!material) {
      unreadable = true;
      return std::unexpected(material.error());
    }
    auto now = base;
    now.Arguments = jsonstrict::Encode(publishItemArgs(*material, publishType));
    return now;
  };
  door->InSlot = std::move(slot);
  door->Send = [&](writeclaim::SentUnderClaim ticket) {
    sent = true;
    return SendClaimedWrite(context, std::move(ticket));
  };
  door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    s.outcome = publishOutcomeOf(reply);
    if (!s.outcome.ProductID.empty()) {
      // The product exists: what records it is written before the claims
      // go; failing that, they stay marked made, and which.
      read.Is = writeclaim::Verdict::Made;
      read.Answer = jsonstrict::Encode(Json{{"productId", s.outcome.ProductID}});
      if (auto w = writeItemReceipt(s.itemPath, s.outcome.ProductID, publishType, s.fingerprint); !w) {
        s.receiptError = w.error().Text();
        read.Unrecorded = w.error();
      } else if (auto indexed = writeIndexedItemReceipt(dir, s.identity, s.outcome.ProductID, publishType); !indexed) {
        s.receiptError = indexed.error().Text();
        read.Unrecorded = indexed.error();
      }
      return read;
    }
    read.Answer = reply.value_or(std::string());
    read.Error = reply ? errors::New(s.outcome.ErrText) : reply.error();
    if (s.outcome.Unknown) {
      read.Is = writeclaim::Verdict::Unknown;
      return read;
    }
    read.Words = s.outcome.ErrText;
    read.Is = s.outcome.Limit ? writeclaim::Verdict::Limited : writeclaim::Verdict::Refused;
    s.notSent = s.outcome.ErrCode == "publish_not_sent";
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(context, *door);
  if (done.SettleFailure && s.settleError.empty()) s.settleError = done.SettleFailure->Text();
  if (reconcileOnly) return;  // the receipt is the outcome, whatever stood beside it
  if (sent) {
    // Sent: what the answer showed is the item's outcome (a product whose
    // receipt failed is reported made, its claims kept).
    s.publish = true;
    if (done.What == writeclaim::Happened::Unknown && s.outcome.ProductID.empty()) {
      s.outcome.Unknown = true;
      s.standingClaim = requestPath;
      s.itemClaimStands = true;
    }
    return;
  }
  if (done.What == writeclaim::Happened::FoundDone) {
    s.publish = false;
    if (theirs) {
      s.reused = std::move(theirs);
      return;
    }
    // Answered by the kept answer of a run launched with this one (from
    // another folder): its product is recorded here as well.
    auto kept = jsonstrict::Decode(done.Answer);
    const std::string id = kept ? madeProductOf(*kept) : std::string();
    if (!id.empty()) {
      PublishItemReceipt made;
      made.ProductID = id;
      made.PublishType = publishType;
      s.reused = made;
      if (auto w = writeItemReceipt(s.itemPath, id, publishType, s.fingerprint); !w) {
        s.receiptError = w.error().Text();
      } else if (auto indexed = writeIndexedItemReceipt(dir, s.identity, id, publishType); !indexed) {
        s.receiptError = indexed.error().Text();
      }
      return;
    }
    s.unknown = true;
    s.standingClaim = requestPath;
    return;
  }
  if (done.What == writeclaim::Happened::Refused || done.What == writeclaim::Happened::Limited) {
    s.publish = true;  // read by Read: s.outcome says it
    return;
  }
  s.publish = false;
  if (unreadable) {
    s.publish = true;
    s.outcome = publishFailure("商品 JSON 读取失败, 请确认 item 文件存在后重试");
    return;
  }
  const errors::Structured* why = done.Why.Find();
  const Json* details = why != nullptr && why->Details ? why->Details.get() : nullptr;
  // The claim named: the request's (the one to check and delete), and the
  // item folder's beside it when it stands.
  const auto standing = [&] {
    s.standingClaim = why != nullptr && !why->Snapshot.empty() ? why->Snapshot : s.claimPath;
    if (details != nullptr && details->contains("requestClaimPath")) {
      s.standingClaim = (*details)["requestClaimPath"].get<std::string>();
    }
    s.itemClaimStands = details != nullptr && (details->contains("slotClaimPath") || details->contains("requestClaimPath"));
    if (s.standingClaim == s.claimPath) s.itemClaimStands = true;
  };
  if (why != nullptr && why->Reason == writeclaim::kReasonUnrecorded) {
    standing();
    s.madeEarlier = madeProductOf(details != nullptr ? *details : Json());
    if (!s.madeEarlier.empty()) return;
  }
  if (done.What == writeclaim::Happened::Unknown || (why != nullptr && why->Reason == writeclaim::kReasonUnrecorded)) {
    standing();
    s.unknown = true;
    s.otherWrite = details != nullptr && details->value("differentWrite", false);
    // An earlier run's claims both standing: said with the step that run
    // gave (the one its item's claims keep).
    if (!s.otherWrite && s.itemClaimStands && why != nullptr) s.stoppedStep = why->Hint;
    return;
  }
  if (why != nullptr && why->Subreason == errors::reasons::kWriteNotSent) {
    s.publish = true;
    s.notSent = true;
    s.outcome = publishFailure(fmt::format("发品未发送, 请重试该商品: {}", done.Why.Text()), "publish_not_sent");
    s.outcome.Interrupted = true;
    return;
  }
  const bool held = why != nullptr && why->Reason == writeclaim::kReasonInProgress;
  const bool damaged = why != nullptr && why->Reason == writeclaim::kReasonDamaged;
  s.blockedCode = held ? "publish_in_progress" : damaged ? "publish_claim_damaged" : "publish_claim_failed";
  if (held && details != nullptr) s.holder = *details;
  s.blockedError = done.Why.Text() + (why != nullptr && !why->Hint.empty() ? "; " + why->Hint : "");
  // No claim could be kept (its folder cannot be written): a local fault.
  if (why != nullptr && why->Reason == writeclaim::kReasonUnavailable) s.localFault = why->Hint;
}

}  // namespace

std::string PublishOutcomeUnknownStep(const Json& unknown) {
  // Each search is the one the item's own title makes, run as printed; every
  // claim that stands is named.
  std::string searches;
  std::vector<std::string> claims;
  bool batch = false;
  for (const Json& u : unknown) {
    const std::string route = u.contains("name") ? plainValueText(u["name"]) + " " : std::string();
    batch = batch || !route.empty();
    if (u.contains("productTitle") && u["productTitle"].is_string()) {
      searches += fmt::format("`sellbox ulvo product search --keyword {} --format json` 查 {}item {} 的草稿, ",
                              strutil::POSIXShellWord(u["productTitle"].get<std::string>()), route,
                              plainValueText(u["index"]));
    }
    if (!u.contains("claimPath")) continue;
    std::string paths = plainValueText(u["claimPath"]);
    if (u.contains("itemClaimPath")) paths += "、" + plainValueText(u["itemClaimPath"]);
    claims.push_back(fmt::format("{}item {}: {}", route, u.contains("index") ? plainValueText(u["index"]) : "?", paths));
  }
  if (batch) {
    return fmt::format(fmt::runtime(kBatchOutcomeUnknownNext), unknown.size(), searches, strutil::Join(claims, "; "));
  }
  return fmt::format(fmt::runtime(kOutcomeUnknownNext), unknown.size(), searches, strutil::Join(claims, "; "));
}

std::expected<void, errors::Error> stepPublishItems(const ctx::Context& context, FlowState& state) {
  if (boolParam(state.Params, "prepare_items", false)) return preparePublishItemsOnly(context, state);
  Json* items = state.Find<Json>(kItems);
  if (items == nullptr) return std::unexpected(errors::New("publish items are missing"));
  const std::string inputPath = *state.Find<std::string>(kInputPath);
  const std::string publishType = *state.Find<std::string>(kPublishType);
  const bool ignoreReceipts = boolParam(state.Params, "ignore_receipts", false);

  const long long fileIndex = parseItemFileIndex(inputPath);
  const bool singleItemFile = fileIndex > 0 && items->size() == 1;
  const std::string dir =
      singleItemFile ? piParentDir(inputPath) : pathutils::JoinPath(piParentDir(inputPath), "publish_items");
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    // No folder for the items' claims: nothing is sent unclaimed.
    return std::unexpected(writeclaim::StateUnwritableError(dir, made.error()));
  }
  const std::string conflictsPath = piExtractConflicts(*items, inputPath);


  // Temporaries a killed run left while writing an item file, its receipt
  // or its claim.
  (void)pathutils::RemoveAbandonedWriterFiles(dir, [](std::string_view name) {
    return name.starts_with("item_") && (name.ends_with(".json") || name.ends_with(".claim"));
  });
  (void)pathutils::RemoveAbandonedWriterFiles(pathutils::JoinPath(dir, "receipt_index"),
                                              [](std::string_view name) { return name.ends_with(".receipt.json"); });
  std::vector<PublishSlot> slots(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    PublishSlot& s = slots[i];
    const long long number = singleItemFile ? fileIndex : static_cast<long long>(i + 1);
    s.itemPath = pathutils::JoinPath(dir, piItemFileName(number));
    s.claimPath = publishClaimPath(s.itemPath);
    s.entry = Json{{"index", number}, {"itemJsonPath", s.itemPath}};
    s.route = stringParam(state.Params, "route", "");
    if (const Json* title = findJSONKey(&(*items)[i], "productTitle", 2); title != nullptr && title->is_string() &&
                                                                         !strutil::TrimSpace(title->get<std::string>()).empty()) {
      s.title = title->get<std::string>();
    }
    const std::string bytes = encodePublishItem((*items)[i]);
    if (auto w = pathutils::WriteFileAtomic(s.itemPath, bytes, piPublishFileOptions()); !w) {
      // Nothing is sent from an item file that could not be written.
      const errors::Error local = writeclaim::StateUnwritableError(s.itemPath, w.error());
      s.entry["error"] = "商品 JSON 落盘失败";
      s.entry["errorCode"] = "publish_item_unwritable";
      s.entry["localError"] = local.Text();
      s.localFault = local.Find()->Hint;
      continue;
    }
    s.fingerprint = fingerprintBytes(bytes);
    const PublishItemIdentity identity = identifyPublishItem((*items)[i], bytes);
    s.identity = identity.Fingerprint;
    // Named by the request, the item by its value: the same item spelled
    // otherwise, or copied to another folder, is the same write.
    s.nameArgs = Json{{"material", identity.Bytes}, {"publishType", publishType}};
    if (!ignoreReceipts) {
      auto receipt = itemOrIndexedReceipt(s, dir, true);
      if (!receipt) {
        // No call has been made yet: a receipt that cannot be trusted stops
        // everything until a person decides.
        return std::unexpected(haltPendingFix(state, receipt.error().Text(), kReceiptHaltNext));
      }
      // The receipt is the outcome: the door lets go of what a run left
      // beside it, and sends nothing.
      if (*receipt) s.reused = std::move(*receipt);
    } else if (auto seen = reusableItemReceipt(s.itemPath, s.fingerprint); seen && *seen) {
      s.seenReceipt = (*seen)->ProductID + " " + (*seen)->PublishedAt;
    }
    // Every other item goes through the door: an earlier run's claim, a
    // live run's or a damaged one is its to say.
    s.publish = true;
  }

  for (PublishSlot& s : slots) {
    for (const PublishSlot& other : slots) {
      if (&other != &s && !s.identity.empty() && other.identity == s.identity) s.twinInRun = true;
    }
  }

  {
    std::vector<std::jthread> tasks;
    bool spacing = true;
    bool first = true;
    for (PublishSlot& s : slots) {
      if (!s.publish) continue;
      // Only sends are spaced; an item its receipt answers sends nothing.
      if (!s.reused && !std::exchange(first, false) && spacing &&
          !sleepWithContext()(context, std::chrono::milliseconds(500))) {
        spacing = false;  // interrupted: the rest start at once
      }
      auto task = [&context, &s, &dir, &publishType, ignoreReceipts] {
        publishClaimedItem(context, s, dir, publishType, ignoreReceipts);
      };
      try {
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // no thread to be had: this item is published on the calling thread
      }
    }
  }  // every task joined

  Json results = Json::array();
  Json receiptFailures = Json::array();
  long long succeeded = 0;
  long long failed = 0;
  std::string fatalNext;
  Json unknown = Json::array();
  Json inProgress = Json::array();
  long long notSent = 0;
  long long localFaults = 0;
  std::string localFix;
  long long rateLimited = 0;
  std::optional<errors::RateLimit> longestLimit;
  bool interrupted = context.StopToken().stop_requested();
  for (PublishSlot& s : slots) {
    Json& e = s.entry;
    if (!s.settleError.empty()) e["claimSettleError"] = s.settleError;
    if (s.notSent) ++notSent;
    if (!s.localFault.empty()) {
      ++localFaults;
      if (localFix.empty()) localFix = s.localFault;
    }
    if (s.notSent && s.outcome.Interrupted) interrupted = true;
    if (s.reused) {
      e["productId"] = s.reused->ProductID;
      e["publishType"] = s.reused->PublishType;
      e["reusedReceipt"] = true;
      if (s.reused->PublishType == "draft") e["draftUrl"] = publishDraftURL(s.reused->ProductID);
      if (!s.receiptError.empty()) {
        // Made by a run launched with this one; its record here failed.
        e["receiptPersisted"] = false;
        e["receiptError"] = s.receiptError;
        receiptFailures.push_back(Json{{"index", e["index"]}, {"productId", s.reused->ProductID}, {"error", s.receiptError}});
      }
      ++succeeded;
    } else if (!s.madeEarlier.empty()) {
      // Said as the run that made it said it: the product, and the record
      // that could not be kept.
      e["productId"] = s.madeEarlier;
      e["publishType"] = publishType;
      e["receiptPersisted"] = false;
      e["receiptError"] = fmt::format("此前的运行已建品但未能记录 (登记文件 {} 仍在), 本命令未重发", s.standingClaim);
      e["claimPath"] = s.standingClaim;
      receiptFailures.push_back(Json{{"index", e["index"]}, {"productId", s.madeEarlier}, {"error", e["receiptError"]}});
      ++succeeded;
    } else if (s.publish && !s.outcome.ProductID.empty()) {
      e["productId"] = s.outcome.ProductID;
      e["publishType"] = publishType;
      if (publishType == "draft") e["draftUrl"] = publishDraftURL(s.outcome.ProductID);
      if (s.outcome.Quality.has_value()) {
        for (const auto& [k, v] : s.outcome.Quality->items()) e[k] = v;
      }
      if (!s.receiptError.empty()) {
        e["receiptPersisted"] = false;
        e["receiptError"] = s.receiptError;
        receiptFailures.push_back(
            Json{{"index", e["index"]}, {"productId", s.outcome.ProductID}, {"error", s.receiptError}});
      }
      ++succeeded;
    } else if (s.unknown || (s.publish && s.outcome.Unknown)) {
      std::string earlier =
          s.unknown ? std::string("此前的运行 (可能来自另一目录中的同一商品) 已发起该 item 的发品调用但未记录结果 (进程中断, 或调用结果未知)")
                    : s.outcome.ErrText;
      // The folder claim guards the item file: while another publish through
      // it has no known outcome, this one waits too.
      if (s.otherWrite) earlier = "该 item 文件上一次发品的内容与本次不同且结果未知 (每个 item 文件同时只允许一个结果未知的发品)";
      const std::string& claimPath = s.standingClaim.empty() ? s.claimPath : s.standingClaim;
      e["error"] = fmt::format(
          "{}; 发品结果未知, 云端可能已建品, 本命令不会自动重发 (登记文件 {})", earlier, claimPath);
      e["errorCode"] = "publish_outcome_unknown";
      e["claimPath"] = claimPath;
      unknown.push_back(unknownItemOf(s, claimPath, s.itemClaimStands));
      ++failed;
    } else if (!s.blockedCode.empty()) {
      e["error"] = s.blockedError;
      e["errorCode"] = s.blockedCode;
      e["claimPath"] = s.claimPath;
      if (s.blockedCode == "publish_in_progress") {
        Json held = {{"index", e["index"]}, {"itemJsonPath", s.itemPath}, {"claimPath", s.claimPath}};
        if (s.holder.is_object() && s.holder.contains("holderPid")) held["holderPid"] = s.holder["holderPid"];
        inProgress.push_back(std::move(held));
      }
      ++failed;
    } else {
      if (s.publish) {
        e["error"] = s.outcome.ErrText;
        if (!s.outcome.ErrCode.empty()) e["errorCode"] = s.outcome.ErrCode;
        if (s.outcome.Limit) {
          ++rateLimited;
          if (s.outcome.Limit->DelayMS) e["retry_after_ms"] = *s.outcome.Limit->DelayMS;
          if (!longestLimit || s.outcome.Limit->DelayMS.value_or(0) > longestLimit->DelayMS.value_or(0)) {
            longestLimit = s.outcome.Limit;
          }
        }
        if (fatalNext.empty() && !s.outcome.ErrCode.empty()) {
          const auto& fatal = fatalPublishErrorMessages();
          if (auto it = fatal.find(s.outcome.ErrCode); it != fatal.end()) fatalNext = it->second;
        }
      }
      ++failed;
    }
  }

  std::string nextStep;
  if (failed > 0) nextStep = fatalNext.empty() ? std::string(kRetryFailedNext) : fatalNext;
  // Items stopped by a local fault were never sent: their step is the fix of
  // the folder, not the item's fields.
  if (localFaults > 0) {
    nextStep = localFaults == failed
                   ? fmt::format("{} 个 item 因本地文件无法写入而未发送 (不是服务端拒绝): {}", localFaults, localFix)
                   : fmt::format("{} 个 item 因本地文件无法写入而未发送 (不是服务端拒绝): {} 其余失败的 item: {}",
                                 localFaults, localFix, nextStep);
  }
  if (!receiptFailures.empty()) {
    nextStep = fmt::format(
        "⚠ {} 个商品已在云端创建成功但发品收据落盘失败 (详见 receiptFailures, 含 productId): 请先人工记录这些 productId "
        "并排查磁盘/权限问题, 手工按格式补建对应 item_XXX.receipt.json 后再继续; 在收据补建前禁止重跑本命令或 --batch "
        "(会重复建品)",
        receiptFailures.size());
  }
  if (singleItemFile) {
    Json& e = slots[0].entry;
    const std::string id = e.contains("productId") ? plainValueText(e["productId"]) : std::string();
    if (!id.empty() && id != "<nil>") {
      const std::string productPath = pathutils::JoinPath(piParentDir(dir), "product.json");
      if (auto synced = syncRetriedItemIntoProduct(productPath, fileIndex, (*items)[0]); !synced) {
        e["productSyncError"] = synced.error().Text();
        nextStep = fmt::format(
            "⚠ 商品已发布成功 (productId={}) 但回写 {} 失败: {}; 请人工把该 item 的最新内容同步进 product.json 第 {} "
            "个元素后再跑 --batch, 否则该 item 会被重复发品",
            id, productPath, synced.error().Text(), fileIndex);
      }
    }
  }
  for (PublishSlot& s : slots) results.push_back(std::move(s.entry));

  Json payload = {{"status", "done"},  {"publishType", publishType}, {"total", items->size()},
                  {"succeeded", succeeded}, {"failed", failed},     {"results", std::move(results)}};
  if (!conflictsPath.empty()) payload["templateConflictsPath"] = conflictsPath;
  if (!receiptFailures.empty()) payload["receiptFailures"] = std::move(receiptFailures);
  std::string holderText;
  if (!inProgress.empty()) {
    const Json& first = inProgress[0];
    holderText = first.contains("holderPid") ? fmt::format("进程 {}", first["holderPid"].dump()) : "另一进程";
    payload["inProgress"] = inProgress;
    nextStep = fmt::format(fmt::runtime(kInProgressNext), inProgress.size(), holderText);
  }
  if (!unknown.empty()) {
    payload["outcomeUnknown"] = unknown;
    nextStep = PublishOutcomeUnknownStep(unknown);
    // A run stopped with an item's publish on its way answered with its own
    // step, kept on the item's claim: the rerun that claim refuses says the
    // same, as that run said it.
    for (const PublishSlot& s : slots) {
      if (s.unknown && !s.otherWrite && !s.stoppedStep.empty()) {
        nextStep = s.stoppedStep;
        break;
      }
    }
  }
  if (!nextStep.empty()) payload["next_step"] = nextStep;
  if (payload.contains("receiptFailures")) {
    // Products were created and what records them could not be written: the
    // write was made, said so with the service's answer (the product ids),
    // as every write whose record fails; the claims stay until the receipt
    // is rebuilt, so no rerun creates them again.
    const Json& first = payload["receiptFailures"][0];
    return std::unexpected(errors::NewValidation(
        fmt::format("{} 个商品已在云端创建 (productId {} …), 但发品收据无法写入: {}", payload["receiptFailures"].size(),
                    plainValueText(first["productId"]), plainValueText(first["error"])),
        {errors::WithReason(std::string(writeclaim::kReasonUnrecorded)), errors::WithSubreason("publish_receipt_unwritten"),
         errors::WithRetryable(false), errors::WithHint(nextStep), errors::WithDetails(payload)}));
  }
  if (unknown.empty() && notSent > 0 && interrupted) {
    // Stopped before every item was sent: the rest are left for the rerun,
    // which publishes only them.
    payload["status"] = "interrupted";
    payload["next_step"] = fmt::format(
        "运行被中断, {} 个 item 未发送 (无登记残留): 直接重跑同一命令即可, 已发布的 item 会复用收据, 不会重复建品", notSent);
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("发品运行被中断, {} 个 item 未发送", notSent),
        {errors::WithReason(errors::reasons::kRequestCanceled), errors::WithSubreason("publish_interrupted"),
         errors::WithRetryable(true), errors::WithHint(payload["next_step"].get<std::string>()),
         errors::WithDetails(payload)}));
  }
  if (unknown.empty() && !inProgress.empty()) {
    // A live run is publishing these very items: waiting it out is the
    // caller's, and the rerun answers them from that run's receipts.
    payload["status"] = "in_progress";
    const Json& first = inProgress[0];
    Json details = payload;
    if (first.contains("holderPid")) details["holderPid"] = first["holderPid"];
    details["claimPath"] = first["claimPath"];
    return std::unexpected(errors::NewValidation(
        fmt::format("{} 个 item 正由另一个运行 ({}) 发品中, 本次未发送", inProgress.size(), holderText),
        {errors::WithReason(std::string(writeclaim::kReasonInProgress)), errors::WithSubreason("publish_in_progress"),
         errors::WithRetryable(true), errors::WithSnapshot(first["claimPath"].get<std::string>()),
         errors::WithHint(nextStep), errors::WithDetails(details)}));
  }
  if (unknown.empty() && succeeded == 0 && failed > 0 && localFaults == failed) {
    // Nothing was sent, for a local reason alone: named as local.
    payload["status"] = "failed";
    return std::unexpected(errors::NewValidation(
        fmt::format("{} 个 item 均未发送: 本地文件无法写入", failed),
        {errors::WithReason(std::string(writeclaim::kReasonUnavailable)), errors::WithSubreason("all_publish_items_failed"),
         errors::WithRetryable(false), errors::WithHint(nextStep), errors::WithDetails(payload)}));
  }
  if (unknown.empty() && succeeded == 0 && failed > 0 && rateLimited == failed && longestLimit) {
    // Every item met the rate limit: nothing was made and no field is at
    // fault; the same command goes again after the service's delay.
    payload["status"] = "failed";
    payload["next_step"] = std::string(errors::kRateLimitedNextAction);
    if (longestLimit->DelayMS) payload["retry_after_ms"] = *longestLimit->DelayMS;
    errors::Options extra{errors::WithDetails(payload)};
    return std::unexpected(errors::NewRateLimited(
        longestLimit->Upstream.empty() ? fmt::format("{} 个 item 均被限流, 未发布任何商品", failed) : longestLimit->Upstream,
        longestLimit->DelayMS, extra));
  }
  if (unknown.empty() && succeeded == 0 && failed > 0) {
    // Not one item was published: a failed run is never reported as done.
    payload["status"] = "failed";
    // The service's words for the first refused item ride in the message:
    // a batch that reports the route by its message alone keeps them.
    std::string refusal;
    for (const Json& r : payload["results"]) {
      if (auto e = r.find("error"); e != r.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
        refusal = e->get<std::string>();
        break;
      }
    }
    errors::Options options{errors::WithReason(reasons::kMcpUpstreamRejected),
                            errors::WithSubreason("all_publish_items_failed"), errors::WithRetryable(false),
                            errors::WithHint(nextStep), errors::WithDetails(payload)};
    if (!refusal.empty()) options.push_back(errors::WithUpstreamMessage(refusal));
    return std::unexpected(
        errors::newError(errors::Category::API, fmt::format("{} 个 item 均发品失败, 未发布任何商品", failed), options));
  }
  if (!unknown.empty()) {
    // Every other item has been dealt with; the run still ends in the
    // outcome-unknown error so that no caller takes it for done.
    const std::size_t count = unknown.size();
    return std::unexpected(errors::newError(
        errors::Category::API, fmt::format("{} 个 item 的发品结果未知 (上次调用未留下结果), 未自动重发", count),
        {errors::WithReason(std::string(writeclaim::kReasonOutcomeUnknown)),
         errors::WithSubreason("publish_outcome_unknown"), errors::WithRetryable(false),
         errors::WithHint(nextStep), errors::WithDetails(payload)}));
  }
  piSetPayload(state, std::move(payload));
  return {};
}

std::expected<void, errors::Error> preparePublishItemsOnly(const ctx::Context&, FlowState& state) {
  Json* items = state.Find<Json>(kItems);
  if (items == nullptr) return std::unexpected(errors::New("publish items are missing"));
  const std::string inputPath = *state.Find<std::string>(kInputPath);
  const Json& cloud = *state.Find<Json>(kCloudResults);
  const std::string dir = pathutils::JoinPath(piParentDir(inputPath), "publish_items");
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    // No folder for the items' claims: nothing is sent unclaimed.
    return std::unexpected(writeclaim::StateUnwritableError(dir, made.error()));
  }
  const std::string conflictsPath = piExtractConflicts(*items, inputPath);
  Json entries = Json::array();
  long long succeeded = 0;
  long long failed = 0;
  bool anyCloud = false;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const long long number = static_cast<long long>(i + 1);
    const std::string itemPath = pathutils::JoinPath(dir, piItemFileName(number));
    const std::string bytes = encodePublishItem((*items)[i]);
    if (auto w = pathutils::WriteFileAtomic(itemPath, bytes, piPublishFileOptions()); !w) {
      return std::unexpected(piIoError(fmt::format("write {}: {}", itemPath, w.error().Text())));
    }
    const std::string fingerprint = fingerprintBytes(bytes);
    Json entry = {{"index", number}, {"itemJsonPath", itemPath}};
    const Json* result = i < cloud.size() && !cloud[i].is_null() ? &cloud[i] : nullptr;
    if (result == nullptr) {
      removeStaleItemReceipt(itemPath, fingerprint);
      entries.push_back(std::move(entry));
      continue;
    }
    anyCloud = true;
    Json row = cloudPublishResultFromItem(number, *result);
    if (row.value("success", false)) {
      const std::string id = row.value("productId", "");
      if (auto w = writeItemReceipt(itemPath, id, row.value("publishType", ""), fingerprint); !w) {
        entry["receiptError"] = w.error().Text();
      } else if (auto indexed = writeIndexedItemReceipt(dir, identifyPublishItem((*items)[i], bytes).Fingerprint, id,
                                                        row.value("publishType", ""));
                 !indexed) {
        entry["receiptError"] = indexed.error().Text();
      }
      entry["cloudPublished"] = true;
      entry["productId"] = id;
      ++succeeded;
    } else {
      removeStaleItemReceipt(itemPath, fingerprint);
      entry["cloudPublished"] = false;
      if (auto it = row.find("error"); it != row.end() && hasNonEmpty(*it)) entry["cloudError"] = *it;
      ++failed;
    }
    entries.push_back(std::move(entry));
  }
  cleanupStalePublishItems(dir, static_cast<long long>(items->size()));
  Json payload = {{"status", "prepared"}, {"itemCount", items->size()}, {"items", std::move(entries)}};
  if (anyCloud) {
    payload["succeeded"] = succeeded;
    payload["failed"] = failed;
    if (failed > 0) {
      payload["next_step"] = "云端发品失败的 item: 失败原因见 items[].cloudError, 如实向用户说明即可; 不要自动重发, "
                             "是否修改后重发由用户决定";
    }
  }
  if (!conflictsPath.empty()) payload["conflictsPath"] = conflictsPath;
  piSetPayload(state, std::move(payload));
  return {};
}

CommandFlow newPublishFromJSONFlow() {
  return AbortingFlow({{"validate-publish-input", stepValidatePublishInput, false},
                       {"validate-publish-items", stepValidatePublishItems, true},
                       {"publish-items", stepPublishItems, true}});
}

}  // namespace sellbox::execpipeline
