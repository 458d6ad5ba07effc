// The prepare flow after resolve-items: fetching the product's edit context, validating and merging the items into
// the task's productDiagnosis, recording the submit request and the single submission, and reading business
// failures and request keys in tool replies. The submission is a claimed write sent once; a new one clears
// the results of any earlier task.
#include "execpipeline/optimize/optimize_submit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_poll.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_select.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "writeclaim/door.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kContextTool = "product_query_information";
constexpr std::string_view kSubmitTool = "submit_product_diagnosis_optimize_task";
// Used for the error raised while the reply is read under the claim and for the halt at the end of
// the submit step, so both say the same.
constexpr std::string_view kNoRequestKey = "提交返回中未找到 requestKey（顶层/data/model 均无）";
// An earlier task's results never outlive a new submission.
constexpr std::array<std::string_view, 8> kLaterFiles{"submit.json",         "result.json",     "preview.json",
                                                      "edit-basicInfo.json", "edit-trade.json", "edit-detail.json",
                                                      "apply-result.json",   "poll-failed.json"};

// A static null, so that submitMember can return a reference even when there is nothing to refer
// to.
const Json& submitNull() {
  static const Json null;
  return null;
}

// An absent key and an explicit null look the same to callers, which then need one is_null() test.
// The reference points into value, so value must outlive it.
const Json& submitMember(const Json& value, std::string_view key) {
  const Json* v = jsonstrict::Member(value, key);
  return v == nullptr ? submitNull() : *v;
}

// Tells a data string that carries encoded JSON from one that is a plain message.
bool submitIsJSONText(const std::string& text) { return decodeJSONUseNumber(text).has_value(); }

errors::Error submitCallFailure(std::string message, std::string_view reason, std::string_view hint,
                                const errors::Error& cause) {
  return errors::NewAPI(std::move(message), {errors::WithReason(std::string(reason)),
                                             errors::WithHint(std::string(hint)), errors::WithCause(cause)});
}

errors::Error submitNotJSON(std::string_view tool, const errors::Error& cause) {
  return errors::Wrap(fmt::format("{} 返回不是合法 JSON: {}", tool, cause.Text()), cause);
}

Json submitStrings(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// An empty entry becomes a JSON null rather than being dropped, so the list keeps its length and
// order.
Json submitValues(const std::vector<ir::JSONValue>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v ? *v : Json());
  return out;
}

// Gathers the items that share one (itemType, optimizeCommand) pair. The vectors keep first-seen
// order for the output and the sets only answer whether a text was already added, so each pair has
// to be updated together.
struct MergedBucket {
  OptimizeComboKey combo;
  std::vector<std::string> identifiers;
  std::set<std::string, std::less<>> identSeen;
  std::vector<std::string> reasons;
  std::set<std::string, std::less<>> reasonSeen;
};

// Members appear in the order they are inserted, since Json is an ordered type. A reason is
// written only when the item has one, so an absent reason and an empty one stay different in the
// request.
Json submitDiagnosisJSON(const OptimizeProductDiagnosisDTO& dto) {
  Json items = Json::array();
  for (const auto& item : dto.diagnosisItems) {
    Json one = Json::object();
    one["itemType"] = item.itemType;
    one["optimizeCommand"] = item.optimizeCommand;
    if (item.reason) one["reason"] = *item.reason;
    one["itemIdentifier"] = submitStrings(item.itemIdentifier);
    items.push_back(std::move(one));
  }
  Json out = Json::object();
  // Written as number literals, so long ids keep their digits. An id that is no number turns into
  // null here, which optimizeValidateAndAssemble looks for before it serializes.
  out["productId"] = jsonstrict::MakeNumberLiteral(dto.productId);
  out["optimizeCategory"] = dto.optimizeCategory;
  out["categoryId"] = jsonstrict::MakeNumberLiteral(dto.categoryId);
  out["diagnosisItems"] = std::move(items);
  return out;
}

std::string submitTimeNow() {
  return strutil::FormatRFC3339(std::chrono::system_clock::now(), 0, /*wholeSeconds=*/true);
}

}  // namespace

// Asks for the product's edit context and leaves its category id in the state for the validation
// step. The arguments and the reply are each written to the task's folder before they are acted
// on, so a halt further down still leaves both there to look at.
std::expected<void, errors::Error> stepOptimizeFetchContext(const ctx::Context& context, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  // The sku component is requested only if some item needs it. Items of type text and sku_image
  // give five components, and text alone gives four.
  bool withSku = false;
  if (const Json* payload = state.Find<Json>(kOptimizeItemsPayloadKey)) {
    if (const Json* items = jsonstrict::Member(*payload, "items"); items != nullptr && items->is_array()) {
      for (const Json& item : *items) {
        // Items that are not objects count as having no type here; rejecting them is left to
        // optimizeValidateAndAssemble, which can name their index.
        const std::string type = item.is_object() ? optimizeStringMember(item, "itemType") : std::string();
        withSku = withSku || type == "sku_text" || type == "sku_image";
      }
    }
  }
  Json components{"productTitle", "productSellingPoint", "attr", "images"};
  if (withSku) components.push_back("sku");
  const Json args{{"productId", jsonstrict::MakeNumberLiteral(productId)},
                  {"queryType", "draftFirst"},
                  {"componentList", std::move(components)}};
  if (auto written = optimizeWriteJSON(productId, "context-params.json", args); !written) {
    return std::unexpected(written.error());
  }
  auto text = ReadThroughProxy(context, kContextTool, args);
  if (!text) {
    return std::unexpected(submitCallFailure(fmt::format("{} 调用失败", kContextTool), "optimize_context_query_failed",
                                             "可能是网关或网络抖动, 请等待后重试", text.error()));
  }
  // Decoded with numbers kept as written, because the category id is later taken from this reply
  // as text.
  auto reply = decodeJSONUseNumber(*text);
  if (!reply) return std::unexpected(submitNotJSON(kContextTool, reply.error()));
  if (auto written = optimizeWriteJSON(productId, "context.json", *reply); !written) {
    return std::unexpected(written.error());
  }
  state.Set(kOptimizeEditContextKey, *reply);

  // A failure reported by the service is checked before the category id is looked for; otherwise a
  // refused query would be reported as a context without a categoryId.
  if (std::string failure = optimizeSubmitFailReason(*reply); !failure.empty()) {
    return std::unexpected(
        haltPendingFix(state, fmt::format("查询商品编辑上下文失败（product_query_information）: {}", failure),
                       "请根据服务端失败原因确认商品状态与账号权限后重试；持续失败时向用户展示错误并终止"));
  }
  // A data string that does not parse as JSON is shown to the user as the service's message. One
  // that does parse passes on, and optimizeExtractCategoryID unwraps it.
  if (const Json* data = jsonstrict::Member(*reply, "data");
      data != nullptr && data->is_string() && !submitIsJSONText(data->get<std::string>())) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("查询商品编辑上下文失败，服务端返回异常消息: {}", data->get<std::string>()),
        "此类消息通常为上游瞬时故障，请稍后重试 sellbox optimizeflow prepare（建议 1~2 次）；仍失败则带 productId + "
        "时间点联系服务端排查 product_query_information"));
  }
  // The digest tells what data did hold, so the halt message shows more than the absence of an id.
  auto categoryId = optimizeExtractCategoryID(*reply);
  if (!categoryId) {
    return std::unexpected(haltPendingFix(
        state, categoryId.error().Text() + optimizeContextDataDigest(*reply),
        "编辑上下文缺少 "
        "categoryId，无法装配提交入参；请确认商品可编辑（草稿/在线数据存在）后重试；持续失败时向用户展示错误并终止"));
  }
  // Kept as a Json number, not a string: stepOptimizeValidateAssemble looks it up as Json and
  // ignores a value that is not a number.
  state.Set(kOptimizeCategoryIDKey, jsonstrict::MakeNumberLiteral(*categoryId));
  return {};
}

// Looks in the unwrapped reply, then in data, then in model. Within each place the direct
// categoryId is tried before basicInfo.categoryId, and the first positive one wins, so the order
// of places decides when they disagree.
std::expected<std::string, errors::Error> optimizeExtractCategoryID(const Json& reply) {
  std::vector<Json> places{decodeEnvelopeData(reply, jsonstrict::NumberMode::Exact)};
  if (reply.is_object()) {
    for (std::string_view key : {"data", "model"}) {
      const Json* v = jsonstrict::Member(reply, key);
      if (v != nullptr && !v->is_null()) places.push_back(decodeEnvelopeData(*v, jsonstrict::NumberMode::Exact));
    }
  }
  // Accepts JSON numbers only, so a quoted id is passed over. The value must parse as a 64-bit
  // integer above zero, but the original text is returned. With categoryId 0 beside
  // basicInfo.categoryId 50012, the zero is skipped and 50012 is the result.
  auto positive = [](const Json* v) -> std::optional<std::string> {
    if (v == nullptr || !jsonstrict::IsNumber(*v)) return std::nullopt;
    std::string text = jsonstrict::NumberText(*v);
    auto n = strutil::ParseInt64(text);
    if (!n || *n <= 0) return std::nullopt;
    return text;
  };
  for (const Json& place : places) {
    if (!place.is_object()) continue;
    if (auto id = positive(jsonstrict::Member(place, "categoryId"))) return *id;
    if (const Json* basic = jsonstrict::Member(place, "basicInfo"); basic != nullptr && basic->is_object()) {
      if (auto id = positive(jsonstrict::Member(*basic, "categoryId"))) return *id;
    }
  }
  return std::unexpected(errors::New("编辑上下文中未找到有效 categoryId（顶层、data/model、basicInfo 均未找到）"));
}

// Describes the shape of data in one bracketed phrase for an error message. A data of
// {"b":1,"a":2} gives the sorted keys "a, b"; arrays and scalars give their type only, so their
// contents are not printed.
std::string optimizeContextDataDigest(const Json& context) {
  if (!context.is_object()) return fmt::format("（payload 不是对象: {}）", valueKindLabel(context));
  const Json* data = jsonstrict::Member(context, "data");
  if (data == nullptr || data->is_null()) return "（data 为空）";
  // A copy, because a string that holds JSON is replaced below by what it decodes to.
  Json value = *data;
  if (data->is_string()) {
    const std::string& text = data->get_ref<const std::string&>();
    auto decoded = decodeJSONUseNumber(text);
    if (!decoded) {
      // Cut by runes rather than bytes, so a Chinese character is not split. A text of 81 runes is
      // shown as 80 plus "...", and one of exactly 80 is shown whole.
      std::string cut = strutil::RunePrefix(text, 80);
      if (strutil::RuneCount(text) > 80) cut += "...";
      return fmt::format("（data 为纯文本字符串: {}）", strutil::Quote(cut));
    }
    value = std::move(*decoded);
  }
  if (value.is_object())
    return fmt::format("（data 顶层 key: {}）", strutil::Join(jsonstrict::SortedKeys(value), ", "));
  return fmt::format("（data 类型: {}）", valueKindLabel(value));
}

// Turns the items payload into a submit request held in the state. It halts on invalid items and
// also when nothing is left to submit, so the steps after it can count on at least one diagnosis
// item.
std::expected<void, errors::Error> stepOptimizeValidateAssemble(const ctx::Context&, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  const Json* payload = state.Find<Json>(kOptimizeItemsPayloadKey);
  // A payload of another type is treated like an absent one, which the assembler reports as a
  // missing items array.
  if (payload != nullptr && !payload->is_object()) payload = nullptr;
  std::string categoryId;
  if (const Json* id = state.Find<Json>(kOptimizeCategoryIDKey);
      id != nullptr && jsonstrict::IsNumber(*id)) {
    categoryId = jsonstrict::NumberText(*id);
  }
  OptimizeAssembleResult result =
      optimizeValidateAndAssemble(productId, categoryId, payload, parseAllowScopes(state.Params));
  if (!result.Valid) {
    const Json details{{"errors", submitStrings(result.Errors)}, {"warnings", submitStrings(result.Warnings)}};
    return std::unexpected(haltPendingFix(state, "items 校验失败，未装配提交入参",
                                          "按 details.errors 修正后重试 prepare；禁止跳过校验直接提交", &details));
  }
  // A valid result can still be empty: each item may lie outside the allowed scopes, or the items
  // array may have been empty. Going on would submit a task with nothing in it.
  if (result.ItemCount == 0) {
    const Json details{{"outOfScope", submitValues(result.OutOfScope)}, {"warnings", submitStrings(result.Warnings)}};
    return std::unexpected(haltPendingFix(state, "选定集合内没有可提交的优化项（可能全部超出 --allow 授权范围）",
                                          "向用户说明超范围项（details.outOfScope），或调整 --allow / 选定集合后重试",
                                          &details));
  }
  // payload cannot be null here: the assembler reports an error for a null payload, and that case
  // has already returned.
  if (auto written = optimizeWriteJSON(productId, "items.json", *payload); !written) {
    return std::unexpected(written.error());
  }
  state.Set(kOptimizeAssembleResultKey, std::move(result));
  return {};
}

// Checks each item and merges those with the same combination. A faulty item adds its error and
// the loop goes on, so one run reports problems from the whole list; only a missing items array or
// an unknown scope stops early. Request fields are filled in after the last check, so on failure
// the result carries errors, warnings and out-of-scope items but no request.
OptimizeAssembleResult optimizeValidateAndAssemble(std::string_view productId, std::string_view categoryId,
                                                   const Json* payload,
                                                   const std::optional<std::vector<std::string>>& scopes) {
  OptimizeAssembleResult result;
  auto& errs = result.Errors;
  auto& warns = result.Warnings;
  const Json* items = payload == nullptr ? nullptr : jsonstrict::Member(*payload, "items");
  if (items == nullptr || !items->is_array()) {
    errs.emplace_back("中间格式缺少 items 数组");
    return result;
  }

  // Without scopes there is no restriction, while an empty list of scopes allows nothing and sends
  // every valid combination to OutOfScope. The optional keeps these two cases apart.
  std::optional<std::set<OptimizeComboKey>> allowed;
  if (scopes) {
    const auto& table = optimizeScopeCombos();
    std::vector<std::string> unknown;
    allowed.emplace();
    for (const std::string& scope : *scopes) {
      auto it = table.find(scope);
      if (it == table.end()) {
        unknown.push_back(scope);
      } else {
        // Several scopes add up: an item passes if at least one of them contains its combination.
        allowed->insert(it->second.begin(), it->second.end());
      }
    }
    if (!unknown.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, combos] : table) names.push_back(name);
      errs.push_back(
          fmt::format("--allow 含未知范围: {}，可选: {}", strutil::Join(unknown, ", "), strutil::Join(names, ", ")));
      return result;
    }
  }

  // A vector searched in order, not a map, so the submitted items follow the order in which their
  // combinations first appear.
  std::vector<MergedBucket> buckets;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    const std::string label = fmt::format("items[{}]", i);
    if (!item.is_object()) {
      errs.push_back(label + " 必须是对象");
      continue;
    }
    const OptimizeComboKey combo{optimizeStringMember(item, "itemType"), optimizeStringMember(item, "optimizeCommand")};
    if (!optimizeAllowedCombos().contains(combo)) {
      // This combination gets its own message because it has a separate workflow; the general text
      // would only call it illegal.
      if (combo.itemType == "detail" && combo.command == "aiDetailUpgrade") {
        errs.push_back(label +
                       " 是 AI 商详升级项，走商详优化独立流程：不得写入 items、不提交统一诊断优化接口，应加载 "
                       "desc-workflow.md 执行商详升级流程");
      } else {
        errs.push_back(fmt::format("{} 的 (itemType, optimizeCommand) 组合不合法: {} / {}", label,
                                   strutil::Quote(combo.itemType), strutil::Quote(combo.command)));
      }
      continue;
    }
    // Comes after the combination check and before the checks on reason and fields. An illegal
    // combination is therefore an error whatever the scopes, while an out-of-scope item is handed
    // back as given, even with a malformed reason.
    if (allowed && !allowed->contains(combo)) {
      result.OutOfScope.emplace_back(item);
      continue;
    }
    const Json& reasonValue = submitMember(item, "reason");
    if (!reasonValue.is_null() && !reasonValue.is_string()) {
      errs.push_back(label + " 的 reason 必须是字符串");
      continue;
    }
    if (const Json& fields = submitMember(item, "fields"); !fields.is_null()) {
      if (combo.itemType != "text" || combo.command != "optimizeTitleAndAttr") {
        errs.push_back(label + " 的 fields 仅适用于 text/optimizeTitleAndAttr");
        continue;
      }
      // The emptiness test is needed because all_of is true for an empty range. ["attr"] and
      // ["title","attr"] pass; [] and ["title","price"] do not.
      const bool subset =
          fields.is_array() && !fields.empty() &&
          std::all_of(fields.begin(), fields.end(), [](const Json& f) { return f == "title" || f == "attr"; });
      if (!subset) {
        errs.push_back(fmt::format("{} 的 fields 必须是 title/attr 的非空子集，收到: {}", label,
                                   plainValueText(fields, NumberForm::Written)));
        continue;
      }
    }
    const std::string reason = reasonValue.is_string() ? reasonValue.get<std::string>() : std::string();
    // Only a warning: the item is still submitted. sku_text is exempt and gets an empty reason
    // when the items are built below.
    if (reason.empty() && combo.itemType != "sku_text") warns.push_back(label + " 缺少 reason，已置空");

    // The builders add to errs themselves and the item still joins its bucket. That does no harm,
    // since a non-empty errs ends the function before any request is made.
    std::vector<std::string> identifiers;
    if (combo.itemType == "text") {
      identifiers = buildIdentifierText(item, errs);
    } else if (combo.itemType == "image") {
      identifiers = buildIdentifierImage(item, errs);
    } else {
      identifiers = buildIdentifierSku(item, errs, warns);
    }
    // Identifiers are derived by the builders alone; a list given directly is reported and not
    // used.
    if (const Json& given = submitMember(item, "itemIdentifier"); given.is_array() && !given.empty()) {
      warns.push_back(label + " 不应直接传 itemIdentifier，请改用 imageIndexes/pairs，已忽略");
    }

    // Two items of one combination with identifiers 1,2 and 2,3 end up as a single diagnosis item
    // with 1,2,3.
    auto bucket = std::find_if(buckets.begin(), buckets.end(), [&combo](const auto& b) { return b.combo == combo; });
    if (bucket == buckets.end()) {
      buckets.emplace_back();
      buckets.back().combo = combo;
      // Appending may move the vector's storage, so the iterator is taken again instead of reusing
      // the one from before.
      bucket = std::prev(buckets.end());
    }
    for (std::string& id : identifiers) {
      // insert(id) copies the text into the set first; only then may id be moved into the list.
      // The other way round, the set would remember an emptied string.
      if (bucket->identSeen.insert(id).second) bucket->identifiers.push_back(std::move(id));
    }
    if (!reason.empty() && bucket->reasonSeen.insert(reason).second) bucket->reasons.push_back(reason);
  }

  // optimizeCategory is not set here, so the request carries the type's default.
  OptimizeProductDiagnosisDTO dto;
  dto.productId = std::string(productId);
  dto.categoryId = std::string(categoryId);
  for (MergedBucket& b : buckets) {
    OptimizeDiagnosisItemDTO item{b.combo.itemType, b.combo.command, std::nullopt, std::move(b.identifiers)};
    // Reasons "a", "b", "a" were reduced to two and come out as "a；b". An item without reasons
    // leaves the member out, except sku_text, which sends an empty string.
    if (!b.reasons.empty() || b.combo.itemType == "sku_text") item.reason = strutil::Join(b.reasons, "；");
    dto.diagnosisItems.push_back(std::move(item));
  }

  // payload is known to be non-null at this point, because items was found through it.
  const Json& finalScore = payload->is_object() ? submitMember(*payload, "finalScore") : submitNull();
  if (!finalScore.is_null() && !jsonstrict::IsNumber(finalScore)) {
    errs.push_back(fmt::format("finalScore 必须是数值，收到: {}", plainValueText(finalScore, NumberForm::Written)));
  }
  if (!errs.empty()) return result;

  // Ids arrive as digits; anything else would not be a JSON number.
  const Json diagnosis = submitDiagnosisJSON(dto);
  // A null id means its text was no number. Checking here turns that into an error;
  // compactJSONString would otherwise write a null into the request. If both ids are bad, the
  // product id is the one named.
  std::expected<std::string, errors::Error> text =
      diagnosis.at("productId").is_null() || diagnosis.at("categoryId").is_null()
          ? std::unexpected(
                errors::New(fmt::format("json: invalid number literal {}",
                                        strutil::Quote(diagnosis.at("productId").is_null() ? productId : categoryId))))
          : compactJSONString(diagnosis);
  if (!text) {
    errs.push_back(fmt::format("productDiagnosis 序列化失败: {}", text.error().Text()));
    return result;
  }
  result.Valid = true;
  result.ItemCount = static_cast<std::int64_t>(dto.diagnosisItems.size());
  result.ProductDiagnosis = std::move(dto);
  // productDiagnosis is a string that holds compact JSON, not a nested object, while productId is
  // a plain number.
  result.SubmitRequest = Json{{"productId", jsonstrict::MakeNumberLiteral(productId)}, {"productDiagnosis", *text}};
  // An absent or null list becomes an empty array, so the answer has an array there; any other
  // value is passed through unchanged.
  auto listOrEmpty = [payload](std::string_view key) {
    const Json& v = submitMember(*payload, key);
    return v.is_null() ? Json::array() : v;
  };
  result.UnsupportedItems = listOrEmpty("unsupportedItems");
  result.ManualItems = listOrEmpty("manualItems");
  if (jsonstrict::IsNumber(finalScore)) result.FinalScore = finalScore;
  return result;
}

// Writes the request for the record and keeps the file's path in the state, where
// optimizePrepareBasePayload picks it up as paramsFile. stepOptimizeSubmitTask takes its request
// from the assemble result, not from this file.
std::expected<void, errors::Error> stepOptimizeWriteParams(const ctx::Context&, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  const auto* result = state.Find<OptimizeAssembleResult>(kOptimizeAssembleResultKey);
  const Json request = result != nullptr && result->SubmitRequest ? *result->SubmitRequest : Json::object();
  auto written = optimizeWriteJSON(productId, "submit-params.json", request);
  if (!written) return std::unexpected(written.error());
  state.Set(kOptimizeParamsFileKey, *written);
  return {};
}

// Builds the part of the prepare answer that does not depend on how the submission went; the
// submit step adds status, next_action and the reply. A state without an assemble result gives
// zero items and empty lists.
Json optimizePrepareBasePayload(const FlowState& state) {
  const auto* result = state.Find<OptimizeAssembleResult>(kOptimizeAssembleResultKey);
  // Must stay a named local: r may refer to it until the function returns.
  const OptimizeAssembleResult empty;
  const OptimizeAssembleResult& r = result != nullptr ? *result : empty;
  Json out = Json::object();
  out["valid"] = true;
  out["productId"] = state.GetString("product_id");
  out["itemCount"] = r.ItemCount;
  out["paramsFile"] = state.GetString(kOptimizeParamsFileKey);
  out["outOfScope"] = submitValues(r.OutOfScope);
  out["unsupportedItems"] = r.UnsupportedItems ? *r.UnsupportedItems : Json::array();
  out["manualItems"] = r.ManualItems ? *r.ManualItems : Json::array();
  out["warnings"] = submitStrings(r.Warnings);
  if (r.FinalScore) out["finalScore"] = *r.FinalScore;
  return out;
}

namespace {

// The step of a submission whose outcome is unknown: the run that lost the
// answer and every rerun its claim refuses give it alike.
std::string optimizeSubmitResend(const std::string& claim, const std::string& request) {
  // Names the claim files to delete, since a rerun is refused while either stands. The second path
  // and its separator are left out when request is empty.
  return fmt::format("提交结果未知, 云端可能已建任务。没有 sellbox 命令能查到该任务（结果须凭丢失的回答里的 "
                     "requestKey 查询，也没有按商品列出任务的工具）：请在卖家工作台查看该商品的诊断优化任务；"
                     "确认未建任务后删除 {}{} 再重跑 prepare",
                     claim, request.empty() ? std::string() : "、" + request);
}

}  // namespace

// Submits the assembled request through a write claim and turns the outcome into the command's
// answer. Send and Read are callbacks given to writeclaim::Perform: Send clears old results and
// makes the call, Read judges the reply and records the task. What follows Perform builds the
// output, either from this run's reply or from one kept by another run.
std::expected<void, errors::Error> stepOptimizeSubmitTask(const ctx::Context& context, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  // Every submission makes a task: one whose answer was lost (a kill, a
  // time-out) is claimed, and a rerun names the task that may exist
  // instead of making a second one on its own.
  const auto* result = state.Find<OptimizeAssembleResult>(kOptimizeAssembleResultKey);
  const Json request = result != nullptr && result->SubmitRequest ? *result->SubmitRequest : Json::object();
  writeclaim::Slot slot =
      writeclaim::SlotAt(pathutils::JoinPath(optimizeStateDir(productId), "submit.claim"),
                         fmt::format("{} productId={}", kSubmitTool, productId), jsonstrict::Encode(request),
                         writeclaim::AnswerName::AnswerJson);
  // Copied out now, because slot is moved into the door further down and the messages still need
  // the path.
  const std::string claimPath = slot.File.Path();
  // The request's own claim in the configuration folder: the same task asked
  // from another HOME, or after a diagnose cleared this product's folder,
  // meets it. Either claim standing keeps the task from being submitted.
  auto door = writeclaim::DoorOf(context, kSubmitTool, request, WorkflowRequestNamer());
  if (!door) return std::unexpected(door.error());
  const std::string requestPath = door->Request.Path();
  // One description for an unknown outcome, set on the door and copied by Read for the reply that
  // has no requestKey.
  const writeclaim::UnknownOutcome unknown{
      .What = fmt::format("an earlier prepare of product {} that was interrupted before its answer: an "
                          "optimization task may exist for it and was not submitted again",
                          productId),
      // Said as the run that lost the answer said it (see below).
      .Resend = optimizeSubmitResend(claimPath, requestPath),
      .Reason = "",
      .Subreason = "optimize_submit_outcome_unknown"};
  door->Rules.Unknown = unknown;
  door->Made = fmt::format("the optimization task submission of product {}", productId);
  door->Lost = door->Made;
  // A run that waited for the product's lock answers with what the holder
  // kept since the wait began, however long that run took.
  if (const auto* since = state.Find<std::chrono::system_clock::time_point>(kOptimizeLockWaitedSinceKey)) {
    // max can only widen the window. A run that waited 42 seconds looks back at least 43, the
    // extra second covering an answer kept right as the wait began.
    slot.Recent = std::max(slot.Recent, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now() - *since) + std::chrono::seconds(1));
  }
  door->InSlot = std::move(slot);
  // What records a task made: the service's answer and the task's
  // requestKey. Written before the claim goes, so that a task whose record
  // fails keeps its claim and is reported as made.
  std::string responsePath;
  // Called from Read for a reply this run received, and again after Perform for one found from
  // another run. It also sets responsePath, which the later messages quote, so it has to run
  // before them.
  const auto record = [&](const Json& reply) -> std::expected<void, errors::Error> {
    // The raw reply is stored whatever it says, so a refusal can be read afterwards too.
    auto responseFile = optimizeWriteJSON(productId, "submit-response.json", reply);
    if (!responseFile) return std::unexpected(responseFile.error());
    responsePath = *responseFile;
    // submit.json is written only for an accepted reply with a key. A refusal that happens to
    // carry a key must not leave a record that looks like a running task.
    if (const std::string key = optimizeExtractRequestKey(reply); !key.empty() && optimizeSubmitFailReason(reply).empty()) {
      const Json submit = optimizeEncodeRecord(OptimizeSubmitRecord{key, submitTimeNow()});
      if (auto written = optimizeWriteJSON(productId, "submit.json", submit); !written) {
        return std::unexpected(written.error());
      }
    }
    return {};
  };
  // The answer a made but unrecorded task is said with.
  const auto madeAnswer = [](const Json& reply) {
    Json answer = Json::object();
    answer["requestKey"] = optimizeExtractRequestKey(reply);
    answer["submitResponse"] = reply;
    return answer;
  };
  // The answer kept beside the claim: the same submission by a run launched
  // with this one is answered by the task that run made.
  std::expected<std::string, errors::Error> text = std::string();
  // Set by Read when the reply is not JSON, so that the switch below can tell this case from other
  // unknown outcomes.
  bool unreadable = false;
  door->Send = [&](writeclaim::SentUnderClaim ticket) {
    // The files of an earlier task go only when a new one is sent.
    for (std::string_view name : kLaterFiles) optimizeRemoveStateFile(productId, name);
    // The result is also kept in the outer text, because the code after Perform needs the reply
    // itself or the transport error, not just the verdict.
    text = SendClaimedWrite(context, std::move(ticket));
    return text;
  };
  // Sorts the result of the call into a verdict, and with it the fate of the claim. When it is not
  // certain that no task was made, the verdict is Unknown.
  door->Read = [&](const std::expected<std::string, errors::Error>& reply) {
    writeclaim::Reading read;
    if (!reply) {
      // A failed call counts as refused only if the error shows the request was turned down
      // outright; a time-out, say, may have reached the service and made a task.
      read.Is = writeclaim::RefusedOutright(reply.error()) ? writeclaim::Verdict::Refused : writeclaim::Verdict::Unknown;
      read.Error = reply.error();
      return read;
    }
    read.Answer = *reply;
    // An answer that cannot be read says nothing of the task: its claim stays.
    auto decoded = decodeJSONUseNumber(*reply);
    if (!decoded) {
      unreadable = true;
      read.Is = writeclaim::Verdict::Unknown;
      read.Error = decoded.error();
      return read;
    }
    const bool refused = !optimizeSubmitFailReason(*decoded).empty();
    // An accepted submission that names no task may still have made one:
    // its answer is recorded, and its claim stays.
    if (auto recorded = record(*decoded); !recorded) {
      read.Is = writeclaim::Verdict::Made;
      read.Answer = jsonstrict::Encode(madeAnswer(*decoded));
      read.Unrecorded = recorded.error();
      return read;
    }
    // Runs after record, so responsePath is already set and the message can point to the stored
    // reply.
    if (!refused && optimizeExtractRequestKey(*decoded).empty()) {
      // Copied so that Subreason stays the same while the text fits this case: here an answer did
      // arrive, it just cannot be polled.
      writeclaim::UnknownOutcome lost = unknown;
      lost.What = fmt::format("the optimization task submission of product {}, accepted with no requestKey", productId);
      lost.Resend = fmt::format("服务受理了提交但未返回 requestKey（原文见 {}），云端可能已建任务而本程序无法轮询它："
                                "请在卖家工作台查看该商品的诊断优化任务；确认未建任务后删除 {}、{} 再重跑 prepare",
                                responsePath, claimPath, requestPath);
      read.Is = writeclaim::Verdict::Unknown;
      read.LostAs = std::move(lost);
      // Carries the reply both as upstream text and in the details, since it is the only trace of
      // the task.
      read.Error = errors::NewAPI(
          std::string(kNoRequestKey),
          {errors::WithReason(errors::reasons::kMcpInvalidResponse),
           errors::WithUpstreamMessage(jsonstrict::Encode(*decoded)),
           errors::WithDetails(Json{{"submitResponse", *decoded}, {"submitResponseFile", responsePath}})});
      return read;
    }
    // A refusal made no task: the same prepare asked again is sent again,
    // never answered by it.
    read.Is = refused ? writeclaim::Verdict::Refused : writeclaim::Verdict::Made;
    return read;
  };
  const writeclaim::Outcome done = writeclaim::Perform(context, *door);
  switch (done.What) {
    case writeclaim::Happened::NotSent:
      return std::unexpected(done.Why);
    case writeclaim::Happened::Unknown:
      // Decodes the text a second time to get the parse error back, so the caller is told the
      // reply was not JSON instead of the general unknown outcome.
      if (unreadable && text) return std::unexpected(submitNotJSON(kSubmitTool, decodeJSONUseNumber(*text).error()));
      return std::unexpected(done.Why);
    case writeclaim::Happened::Refused:
    case writeclaim::Happened::Limited:
      // No text means the call itself failed. With text, the service answered and refused, and
      // that case goes on below, where its reason is put into the output.
      if (!text) {
        const std::string hint = "可能是网关或网络抖动; 提交未确认成功, 须向用户说明后由用户决定是否重跑 prepare 重新提交";
        return std::unexpected(submitCallFailure(fmt::format("{} 提交调用失败", kSubmitTool),
                                                 "optimize_submit_transport_failed", hint, text.error()));
      }
      break;
    case writeclaim::Happened::FoundDone:
      // Replaces text with the kept answer, so everything below reads one variable whichever run
      // made the submission.
      text = done.Answer;
      break;
    case writeclaim::Happened::Answered:
      break;
  }
  const bool sentHere = done.What != writeclaim::Happened::FoundDone;
  auto reply = decodeJSONUseNumber(*text);
  if (!reply) return std::unexpected(submitNotJSON(kSubmitTool, reply.error()));
  // A run answered by another's task records it as its own.
  if (!sentHere) {
    if (auto recorded = record(*reply); !recorded) {
      // Marked as not retryable because the task exists: the error hands over the request key and
      // the claim's path in its details instead of inviting another submission.
      return std::unexpected(errors::NewValidation(
          fmt::format("{} was made: the service accepted it, and its answer could not be recorded ({})", door->Made,
                      recorded.error().Text()),
          {errors::WithReason(std::string(writeclaim::kReasonUnrecorded)), errors::WithRetryable(false),
           errors::WithDetails(Json{{"answer", madeAnswer(*reply)}, {"claimPath", claimPath}}),
           errors::WithCause(recorded.error())}));
    }
  }
  const std::string* responseFile = &responsePath;

  Json out = optimizePrepareBasePayload(state);
  // Moves out into the state, so it has to be the last thing done with out; callers add
  // submitResponse and the like before they call it.
  auto halt = [&state, &out](std::string failReason, std::string_view next) {
    out["status"] = "submit_failed";
    // The service's refusal: the command ends with it (11), this in its details.
    out["reason"] = "mcp_upstream_rejected";
    out["failReason"] = std::move(failReason);
    out["next_action"] = next;
    state.Set(kOutputKey, std::move(out));
    return std::unexpected(ErrFlowHalted());
  };
  // Tested before the key, since a refusal need not carry one and would otherwise be reported as a
  // reply without a requestKey.
  if (std::string failure = optimizeSubmitFailReason(*reply); !failure.empty()) {
    out["submitResponse"] = *reply;
    return halt(
        std::move(failure),
        "向用户展示失败原因（failReason）；submitResponse 为提交接口原始返回，failReason 不足以解释问题时须阅读原文；"
        "参数缺失/格式错误等可修正问题修正后重试一次 prepare，仍失败则终止；禁止声称任务已提交");
  }
  const std::string requestKey = optimizeExtractRequestKey(*reply);
  if (requestKey.empty()) {
    out["submitResponse"] = *reply;
    out["submitResponseFile"] = *responseFile;
    return halt(
        std::string(kNoRequestKey),
        "展示提交返回原文（submitResponse/submitResponseFile）并向用户说明异常后终止；禁止声称任务已提交或已优化成功");
  }
  out["status"] = "submitted";
  out["requestKey"] = requestKey;
  out["submitResponse"] = *reply;
  // Names the apply command as the next step; it can find the key again through submit.json, which
  // record has written by now.
  out["next_action"] = fmt::format(
      "已提交诊断优化任务，执行 sellbox optimizeflow apply --productId {} 轮询到终态、编译并写入草稿（requestKey "
      "已落盘，轮询中断后重跑同命令续查）；submitResponse 为提交接口原始返回，若携带额外业务说明须阅读理解",
      productId);
  state.Set(kOutputKey, std::move(out));
  return {};
}

// Reduces an errorCode to text, with empty meaning no error. 0, "OK" and " success " all give
// empty, while 404 gives "404". The comparison ignores case, but the text is returned with its
// case unchanged.
std::string optimizeErrorCodeText(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  std::string text = strutil::Trim(plainValueText(*value, NumberForm::Written));
  if (text.empty() || text == "<nil>") return {};
  const std::string lower = strutil::Lower(text);
  if (lower == "0" || lower == "ok" || lower == "success") return {};
  return text;
}

// Takes the first non-blank string among errorMsg, message and msg, so an empty errorMsg does not
// hide a filled message. The code is read separately and may be present without any message.
std::pair<std::string, std::string> optimizePickErrorSignals(const Json& object, ErrorMessageKeys keys) {
  std::string message;
  for (std::string_view key : {"errorMsg", "message", "msg"}) {
    if (const Json* v = jsonstrict::Member(object, key);
        v != nullptr && v->is_string() && !strutil::Blank(v->get_ref<const std::string&>())) {
      message = strutil::Trim(v->get_ref<const std::string&>());
      break;
    }
    // Stops after errorMsg in the narrow mode. The last pass of optimizeSubmitFailReason needs
    // this: an ordinary message on a successful reply would otherwise count as a failure.
    if (keys == ErrorMessageKeys::ErrorMsgOnly) break;
  }
  return {message, optimizeErrorCodeText(jsonstrict::Member(object, "errorCode"))};
}

// An empty message with an empty code gives an empty string, which callers read as no failure.
// "denied" with code "E12" gives "denied (errorCode=E12)", and a code on its own gets a standard
// sentence in front.
std::string optimizeFormatFailReason(std::string_view message, std::string_view code) {
  if (code.empty()) return std::string(message);
  return fmt::format("{} (errorCode={})",
                     message.empty() ? std::string_view("返回携带 errorCode，服务端判定失败") : message, code);
}

// Returns the failure text, or an empty string when no failure is found. Three signs are tried
// from strongest to weakest: a success member that is not true, a non-empty errorDTO, then a bare
// errorMsg or errorCode.
std::string optimizeSubmitFailReason(const Json& reply) {
  if (!reply.is_object()) return {};
  // Anything that is not an object becomes an empty one, so the loops below can look up members
  // without checking each place.
  auto objectOr = [](Json value) { return value.is_object() ? std::move(value) : Json::object(); };
  const Json& errorDTO = submitMember(reply, "errorDTO");
  const std::array<Json, 4> places{
      reply, objectOr(errorDTO),
      objectOr(decodeEnvelopeData(submitMember(reply, "data"), jsonstrict::NumberMode::Exact)),
      objectOr(decodeEnvelopeData(submitMember(reply, "model"), jsonstrict::NumberMode::Exact))};
  // A missing success member says nothing and is skipped. {"success":false,"errorCode":"E1"} gives
  // the standard success=false sentence followed by (errorCode=E1).
  for (const Json& place : places) {
    const Json* success = jsonstrict::Member(place, "success");
    if (success == nullptr || optimizeIsTrue(*success)) continue;
    auto [message, code] = optimizePickErrorSignals(place, ErrorMessageKeys::Any);
    return optimizeFormatFailReason(message.empty() ? "服务端返回 success=false，未给出失败原因" : message, code);
  }
  // Reached when no success flag reported a failure; a filled errorDTO is then enough by itself,
  // even if it holds no message.
  if (errorDTO.is_object() && !errorDTO.empty()) {
    auto [message, code] = optimizePickErrorSignals(errorDTO, ErrorMessageKeys::Any);
    return optimizeFormatFailReason(message.empty() ? "返回携带非空 errorDTO，服务端判定失败" : message, code);
  }
  std::string message;
  std::string code;
  // Message and code are filled independently, each from the first place that has one, so they may
  // come from different levels of the reply.
  for (const Json& place : places) {
    auto [m, c] = optimizePickErrorSignals(place, ErrorMessageKeys::ErrorMsgOnly);
    if (message.empty()) message = std::move(m);
    if (code.empty()) code = std::move(c);
    if (!message.empty() && !code.empty()) break;
  }
  return optimizeFormatFailReason(message, code);
}

// Looks at the reply itself, then at its unwrapped data and model, and returns the first usable
// key. An empty result means no key was found; a blank string does not end the search but lets the
// next place be tried.
std::string optimizeExtractRequestKey(const Json& reply) {
  if (!reply.is_object()) return {};
  std::vector<Json> places{reply};
  for (std::string_view key : {"data", "model"}) {
    const Json* v = jsonstrict::Member(reply, key);
    if (v != nullptr && !v->is_null()) places.push_back(decodeEnvelopeData(*v, jsonstrict::NumberMode::Exact));
  }
  for (const Json& place : places) {
    const Json* key = jsonstrict::Member(place, "requestKey");
    if (key == nullptr) continue;
    // A numeric key is returned as its own digits, so a long one is not rounded.
    if (jsonstrict::IsNumber(*key)) return jsonstrict::NumberText(*key);
    if (key->is_string() && !strutil::Blank(key->get_ref<const std::string&>())) {
      return strutil::Trim(key->get_ref<const std::string&>());
    }
  }
  return {};
}

}  // namespace sellbox::execpipeline
