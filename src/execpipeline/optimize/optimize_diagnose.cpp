// Diagnosis of a product's quality score: the fetch-score and extract-candidates steps of the diagnose flow, and
// the extraction from the score detail of candidates (problems an optimisation command fixes), manual items and
// back-office items. Candidates come out in a fixed extraction order, labelled by problem type and command.
#include "execpipeline/optimize/optimize_diagnose.hpp"

#include "errors/rate_limit.hpp"
#include "errors/reasons.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/proxycall.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kScoreTool = "get_product_score_detail";
// The last place looked for a reason before the built-in text. It is also the first place for
// `imageText`, whose entry in optimizeReasonMapNames is this same map.
constexpr std::string_view kGeneralReason = "errorReasonMap";
// Reasons are joined with this mark and split at it again in optimizeLabelHint, so both sides have
// to use the same one.
constexpr std::string_view kSemicolon = "；";
// The bound belongs to the boost side: a score of 4.5 gives boost and 4.49 gives repair.
constexpr double kBoostThreshold = 4.5;

// `type` is a key of extendProblemMap, and `fallback` is the reason given when the score detail
// has no text for it. Both are views, so they must point at text that outlives the table, as the
// literals below do.
struct DiagProblem {
  std::string_view type;
  std::string_view fallback;
};
// optimizeTextReasonDefaults, in extraction order.
constexpr std::array<DiagProblem, 3> kTitleProblems{{
    {"title_word_miss_core_error", "标题缺少核心词"},
    {"title_word_error", "标题拼写错误"},
    {"imageText", "标题与属性冲突"},
}};
// optimizeUnsupportedProblems, in report order.
constexpr std::array<DiagProblem, 4> kUnsupportedProblems{{
    {"category", "类目错放，需后台处理"},
    {"price", "价格问题，需后台处理"},
    {"inventory", "库存问题，需后台处理"},
    {"freightRate", "运费设置问题，需后台处理"},
}};

// One keyword found anywhere in a reason is enough to choose the command.
struct DiagImageRoute {
  std::vector<std::string_view> keywords;
  std::string_view command;
};
// The order is part of the rule, because optimizeRouteImageCommand stops at the first route that
// matches. Keywords must be in lower case, since they are looked up in lowered text.
const std::vector<DiagImageRoute>& diagImageRoutes() {
  static const std::vector<DiagImageRoute> routes{
      {{"水印", "watermark"}, "removeWatermark"},
      {{"中文", "文字", "text"}, "imageTranslate"},
      {{"比例", "scale", "ratio"}, "imageResize"},
      {{"白底", "背景", "background"}, "whiteBackground"},
  };
  return routes;
}

// Reasons short enough to show in a candidate's label. They repeat the fallback texts of the text
// and image problems and are compared whole, so rewording a fallback without changing it here
// makes its hint disappear from the label.
const std::set<std::string, std::less<>>& diagHintLabels() {
  static const std::set<std::string, std::less<>> labels{"主图少于4张",  "主图比例不符合规范", "标题缺少核心词",
                                                         "标题拼写错误", "标题与属性冲突",     "卖点与属性冲突"};
  return labels;
}

// Treats an absent member and a JSON null alike; a value such as 0 or an empty text counts as
// present.
bool diagPresent(const Json* v) { return v != nullptr && !v->is_null(); }

std::string diagText(const Json& value) { return plainValueText(value, NumberForm::Written); }

// The three keys that every candidate has. The callers add `fields` or `pairs` where the command
// needs them.
Json diagCandidate(std::string_view itemType, std::string_view command, std::string_view reason) {
  return Json{{"itemType", itemType}, {"optimizeCommand", command}, {"reason", reason}};
}

Json diagKeyedItem(std::string_view key, std::string_view reason) { return Json{{"key", key}, {"reason", reason}}; }

// Accepts the text only if all of it is one number: "4.5" gives 4.5, while an empty text, "4.5x"
// and a value out of range give nothing. from_chars does not depend on the locale, so the decimal
// point is always a dot.
std::optional<double> diagDouble(std::string_view text) {
  double out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

bool diagListHas(const Json* list, std::string_view text) {
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& v : *list) {
    if (v.is_string() && v.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

}  // namespace


const Json* optimizeFlowJSON(const FlowState& state, std::string_view key) { return state.Find<Json>(key); }

// Absent, null and non-text values all read as an empty string, so callers need a single emptiness
// test.
std::string optimizeStringMember(const Json& value, std::string_view key) {
  const Json* v = jsonstrict::Member(value, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Short names for the rule scores. A key that is missing here is shown as itself by
// optimizeExtractRuleScores.
const std::map<std::string, std::string, std::less<>>& optimizeProblemLabels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"title_word_miss_core_error", "标题缺少核心词"},
      {"title_word_error", "标题拼写"},
      {"imageText", "标属冲突"},
      {"selling_point_attribute_conflict", "卖点与属性冲突"},
      {"image_num", "图片数量"},
      {"image_scale", "主图比例"},
      {"imageQualityBad", "主图质量"},
      {"sku_text", "SKU 文本"},
      {"sku_image", "SKU 图片"},
      {"category", "类目"},
      {"price", "价格"},
      {"inventory", "库存"},
      {"freightRate", "运费"},
  };
  return labels;
}

// Names the entry of `extend` that holds a problem's own reason. Problems without a line here,
// such as image_scale or price, go straight to the general map in optimizeReasonOf.
const std::map<std::string, std::string, std::less<>>& optimizeReasonMapNames() {
  static const std::map<std::string, std::string, std::less<>> names{
      {"title_word_miss_core_error", "errorReasonTitleWordMissErrorMap"},
      {"title_word_error", "errorReasonTitleWordErrorMap"},
      {"imageText", "errorReasonMap"},
      {"selling_point_attribute_conflict", "errorReasonSellingPointAttributeMap"},
      {"imageQualityBad", "errorReasonQualityBadMap"},
      {"sku_text", "errorReasonSkuTextMap"},
      {"sku_image", "errorReasonSkuImageMoreMap"},
      {"category", "errorReasonCategoryMap"},
  };
  return names;
}

// Command names for display. The one that already starts with 主图 has that prefix removed in
// optimizeCandidateLabel before it is put back, so that it is not doubled.
const std::map<std::string, std::string, std::less<>>& optimizeCommandLabels() {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"optimizeTitleAndAttr", "优化标题"}, {"optimizeSellingpoint", "优化卖点"}, {"expandImageNum", "主图扩图"},
      {"removeWatermark", "去水印"},        {"imageTranslate", "图片翻译"},       {"whiteBackground", "白底图"},
      {"imageResize", "图片比例调整"},
  };
  return labels;
}

namespace {

// The score query's failure under the step's reason: a rate limit is the
// limit the command ends with (its delay, the step's message kept), a refusal
// the service answered is the service's (its words and a step for them),
// anything else is the link's.
errors::Error optimizeScoreQueryError(const errors::Error& cause, std::string_view productId) {
  // The reason has to stay the first option, because the refusal branch below replaces it through
  // front().
  errors::Options options{errors::WithReason("optimize_score_query_failed"), errors::WithCause(cause)};
  // The rate limit is looked for first, so that it ends as a limit and is not reported as a
  // refusal or a link failure.
  if (errors::FindRateLimit(cause)) {
    return errors::EndingOfRateLimit(errors::NewAPI(fmt::format("{} 调用失败", kScoreTool), options));
  }
  const errors::Structured* why = cause.Find();
  // A refusal needs both the exit code and a structured error to take the words from. With either
  // missing, the failure is treated as one of the link.
  if (errors::ExitCode(cause) == 11 && why != nullptr) {
    // The service's own text is preferred, and the error's message stands in when there is none.
    const std::string words = why->UpstreamMessage.empty() ? why->Message : why->UpstreamMessage;
    options.front() = errors::WithReason(errors::reasons::kMcpUpstreamRejected);
    options.push_back(errors::WithUpstreamMessage(words));
    // Sending the same query again would not change a refusal, so the caller is told not to retry,
    // whereas the link failure below advises waiting and trying again.
    options.push_back(errors::WithRetryable(false));
    if (!why->ServerDiag.ServerErrorCode.empty()) options.push_back(errors::WithServerDiag(why->ServerDiag));
    options.push_back(errors::WithHint(fmt::format(
        "服务拒绝了商品 {} 的质量分查询（见 error.message 中服务的原话）：确认商品 ID 正确且为已发布品，按原话处理后再运行 "
        "sellbox optimizeflow diagnose --productId {}",
        productId, productId)));
    return errors::NewAPI(fmt::format("{} 被服务拒绝: {}", kScoreTool, words), options);
  }
  options.push_back(errors::WithHint("可能是网关或网络抖动, 请等待后重试"));
  return errors::NewAPI(fmt::format("{} 调用失败", kScoreTool), options);
}

}  // namespace

// The order protects the files on disk. The id and the lock come first, then the query, and the
// earlier cycle's files are touched only when a usable reply is in hand. A failed query therefore
// leaves the previous diagnosis as it was.
std::expected<void, errors::Error> stepOptimizeFetchScore(const ctx::Context& context, FlowState& state) {
  auto productId = optimizeStepProductID(state, "diagnose");
  if (!productId) return std::unexpected(productId.error());
  state.Set("product_id", *productId);
  if (auto locked = optimizeStepLock(state, *productId, "diagnose"); !locked) return locked;

  const Json args{{"productId", jsonstrict::MakeNumberLiteral(*productId)}};
  auto text = ReadThroughProxy(context, kScoreTool, args);
  // Filled just when the call, the decoding and the refusal check all succeed. The other paths
  // return before it is dereferenced.
  std::optional<Json> score;
  if (text) {
    auto decoded = decodeJSONUseNumber(*text);
    if (!decoded) {
      return std::unexpected(
          errors::Wrap(fmt::format("{} 返回不是合法 JSON: {}", kScoreTool, decoded.error().Text()), decoded.error()));
    }
    // A refusal in the text answer is read as one relayed as an object is.
    if (errors::Error refused = ToolAnswerRefusal(*decoded)) {
      // Turning the refusal into a failed `text` sends it through the same error mapping as a
      // failed call. The decoded reply is separate by now, so overwriting the text loses nothing
      // that is still needed.
      text = std::unexpected(std::move(refused));
    } else {
      score = std::move(*decoded);
    }
  }
  if (!text) return std::unexpected(optimizeScoreQueryError(text.error(), *productId));
  // Only a readable reply discards the previous cycle's files.
  if (auto reset = optimizeResetStateDir(*productId); !reset) return std::unexpected(reset.error());
  // Written after the reset, which would otherwise discard the new file with the old ones.
  if (auto written = optimizeWriteJSON(*productId, "score.json", *score); !written) {
    return std::unexpected(written.error());
  }
  // The move comes last because the file is written from the same value.
  state.Set(kOptimizeScoreKey, std::move(*score));
  return {};
}

// Runs after the fetch step and relies on the product id and the score that step left in the flow
// state. It writes the record to candidates.json and then hands it on in the state.
std::expected<void, errors::Error> stepOptimizeExtractCandidates(const ctx::Context&, FlowState& state) {
  const std::string productId = state.GetString("product_id");
  std::string scope = strutil::Trim(stringParam(state.Params, "scope", "general"));
  // A scope of blanks counts as not given, so "  " means general and " field " means field.
  if (scope.empty()) scope = "general";
  if (scope != "general" && scope != "field") {
    return std::unexpected(
        haltPendingFix(state, fmt::format("--scope 只支持 general/field，收到: {}", strutil::Quote(scope)),
                       "请改用 --scope general（泛化诉求，默认）或 --scope field（用户明确指定字段）后重试"));
  }
  const Json* score = optimizeFlowJSON(state, kOptimizeScoreKey);
  // With no score in the state a JSON null is passed on. optimizeUnwrapScore refuses it as not
  // being an object, so the step halts with a message instead of following a null pointer.
  auto record = extractDiagnosisCandidates(score == nullptr ? Json() : *score, scope);
  if (!record) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("质量分返回解析失败: {}", record.error().Text()),
        "质量分返回结构异常，请确认商品 ID 正确且为已发布品；若持续失败请向用户展示错误并终止本商品的优化"));
  }
  if (auto written = optimizeWriteJSON(productId, "candidates.json", *record); !written) {
    return std::unexpected(written.error());
  }
  state.Set(kOptimizeExtractionKey, std::move(*record));
  return {};
}

// Finds the object that holds finalScore or extend, at the top or one level down under `model` and
// then `data`. A member that cannot be used is passed over, not reported: for
// {"model":"oops","data":{"finalScore":3}} the text fails to decode and the object under `data` is
// returned. Having `extend` alone is enough here, but the caller goes on to require finalScore.
std::expected<Json, errors::Error> optimizeUnwrapScore(const Json& value) {
  if (!value.is_object()) return std::unexpected(errors::New("质量分返回必须是 JSON 对象"));
  auto isDetail = [](const Json& v) { return v.is_object() && (v.contains("finalScore") || v.contains("extend")); };
  if (isDetail(value)) return value;
  for (std::string_view key : {"model", "data"}) {
    const Json* inner = jsonstrict::Member(value, key);
    if (inner == nullptr) continue;
    if (inner->is_string()) {
      auto decoded = decodeJSONUseNumber(inner->get_ref<const std::string&>());
      if (decoded && isDetail(*decoded)) return std::move(*decoded);
    } else if (isDetail(*inner)) {
      return *inner;
    }
  }
  return std::unexpected(errors::New("返回中未找到 finalScore/extend（顶层与 model/data 内均未找到）"));
}

// Builds the whole record from one reply. The keys hit in extendProblemMap are collected first,
// and the extractors then consult that set and append to three shared lists. Each extractor
// ignores problems that were not hit, and trouble with a detail becomes a warning or a manual
// item, so errors arise just from a missing score or an unreadable reply.
std::expected<Json, errors::Error> extractDiagnosisCandidates(const Json& reply, std::string_view scope) {
  auto score = optimizeUnwrapScore(reply);
  if (!score) return std::unexpected(score.error());
  const Json* finalScore = jsonstrict::Member(*score, "finalScore");
  std::optional<double> value;
  // The score must be a JSON number. A quoted "4.6" is refused, and the message shows what was
  // received.
  if (finalScore != nullptr && jsonstrict::IsNumber(*finalScore))
    value = diagDouble(jsonstrict::NumberText(*finalScore));
  if (!value) {
    return std::unexpected(errors::New(fmt::format("无法获取 finalScore（质量分），收到: {}",
                                                   finalScore == nullptr ? "<nil>" : diagText(*finalScore))));
  }
  // Scope `field` rules out the boost branch whatever the score is. The branch does not limit the
  // extraction: problems that were hit are still listed for a product with a high score.
  const bool boost = scope != "field" && *value >= kBoostThreshold;

  const Json& extend = objectMember(*score, "extend");
  const Json& checkMap = objectMember(extend, "extendCheckMap");
  const Json& problemMap = objectMember(extend, "extendProblemMap");
  std::vector<std::string> warnings;
  OptimizeHitSet hit;
  Json hitKeys = Json::array();
  // Going through the keys in sorted order gives the same hit list and warnings however the reply
  // ordered its members.
  for (const std::string& key : jsonstrict::SortedKeys(problemMap)) {
    if (!optimizeIsTrue(problemMap.at(key))) continue;
    hit.insert(key);
    hitKeys.push_back(key);
    // The problem map decides. A contradicting check adds a warning but does not remove the hit,
    // and a key that the check map lacks raises no warning.
    if (const Json* check = jsonstrict::Member(checkMap, key); check != nullptr && !optimizeIsTrue(*check)) {
      warnings.push_back(
          fmt::format("{} 在 extendCheckMap 中 check=false 但 extendProblemMap 命中，按 problem 提取", key));
    }
  }

  Json candidates = Json::array();
  Json manual = Json::array();
  Json unsupported = Json::array();
  // The order of these calls is the order of the candidates: text, image, SKU text, SKU image.
  // Swapping them changes the record and whatever is shown from it.
  optimizeExtractTextItems(extend, hit, candidates);
  optimizeExtractImageItems(extend, hit, candidates, manual);
  optimizeExtractSkuTextItems(extend, hit, candidates, manual, warnings);
  optimizeExtractSkuImageItems(extend, hit, candidates, manual, warnings);
  optimizeExtractUnsupported(extend, hit, unsupported);
  // Looks at the lists and not at the hits, so a hit that no extractor knows also ends in this
  // warning, while its key stays in the hit list.
  if (candidates.empty() && unsupported.empty() && manual.empty()) warnings.emplace_back("未命中任何诊断维度");

  OptimizeDiagnosisRecord record;
  record.Valid = true;
  record.Warnings = std::move(warnings);
  // The number is stored as it came in the reply, not as the double used for the comparison.
  record.FinalScore = *finalScore;
  record.Branch = boost ? "boost" : "repair";
  record.BranchLabel = boost ? "效果提升" : "基础问题修复";
  record.Candidates = std::move(candidates);
  record.UnsupportedItems = std::move(unsupported);
  record.ManualItems = std::move(manual);
  record.RuleScores = optimizeExtractRuleScores(extend);
  record.HitProblemKeys = std::move(hitKeys);
  // Only the boost branch offers this upgrade; otherwise the field stays unset.
  if (boost) record.DescUpgrade = OptimizeDescUpgrade{true, "效果提升：AI 商详升级（需另选装修档位）"};
  return optimizeEncodeRecord(record);
}

// Tries the problem's own map, then the general map, then the fallback. A map that is present but
// yields no text does not end the search. Callers that pass an empty fallback do so to notice that
// the reply gave no reason at all.
std::string optimizeReasonOf(const Json& extend, std::string_view problem, std::string_view fallback) {
  auto pick = [&extend](std::string_view entry) -> std::optional<std::string> {
    const Json* v = jsonstrict::Member(extend, entry);
    return v == nullptr ? std::nullopt : optimizePickZhEn(*v);
  };
  const auto& names = optimizeReasonMapNames();
  if (auto it = names.find(problem); it != names.end()) {
    if (auto text = pick(it->second)) return *text;
  }
  if (auto text = pick(kGeneralReason)) return *text;
  return std::string(fallback);
}

// Returns the first entry among `keys` that yields a list, either as text holding JSON or as a
// list already. A bad entry does not stop the search, so a later key can still deliver. When none
// does, one warning is added and nothing is returned, which the callers turn into a manual item.
// An empty list counts as found.
std::optional<Json> optimizeParseDetailFromMaps(const Json& extend, const std::vector<std::string>& keys,
                                                std::vector<std::string>& warnings, std::string_view label) {
  // Holds one failure at a time: if two maps are bad, the warning names the second. It stays empty
  // when no entry was present or readable as text, and the warning then says that the map is
  // missing.
  std::string lastFailure;
  for (const std::string& key : keys) {
    const Json* entry = jsonstrict::Member(extend, key);
    if (!diagPresent(entry)) continue;
    if (auto text = optimizePickZhEn(*entry)) {
      auto decoded = optimizeLoadsMaybeTwice(*text);
      if (!decoded) {
        lastFailure = fmt::format("{} JSON 解析失败: {}", key, decoded.error().Text());
      } else if (decoded->is_array()) {
        return std::move(*decoded);
      } else {
        lastFailure = fmt::format("{} 解析结果不是数组", key);
      }
    } else if (entry->is_array()) {
      return *entry;
    }
  }
  warnings.push_back(fmt::format("{} 明细无法解析（{}），已转入 manualItems", label,
                                 lastFailure.empty() ? std::string("缺少相关 map") : lastFailure));
  return std::nullopt;
}

// All title problems share one command, so they become one candidate with their reasons joined.
// For title_word_error and imageText without texts in the reply, the reason is 标题拼写错误；标题与属性冲突.
void optimizeExtractTextItems(const Json& extend, const OptimizeHitSet& hit, Json& candidates) {
  std::vector<std::string> reasons;
  for (const auto& problem : kTitleProblems) {
    if (hit.contains(problem.type)) reasons.push_back(optimizeReasonOf(extend, problem.type, problem.fallback));
  }
  if (!reasons.empty()) {
    Json item = diagCandidate("text", "optimizeTitleAndAttr", strutil::Join(reasons, kSemicolon));
    // Attributes are included just for the conflict between title and attributes. The braces build
    // a list in both cases, so one field gives ["title"] and not a bare text, and diagListHas can
    // search it.
    item["fields"] = hit.contains("imageText") ? Json{"title", "attr"} : Json{"title"};
    candidates.push_back(std::move(item));
  }
  if (hit.contains("selling_point_attribute_conflict")) {
    candidates.push_back(diagCandidate("text", "optimizeSellingpoint",
                                       optimizeReasonOf(extend, "selling_point_attribute_conflict", "卖点与属性冲突")));
  }
}

// The three checks are independent, so one product can get several image candidates. Too few
// images has a fixed reason, while the other two take theirs from the reply.
void optimizeExtractImageItems(const Json& extend, const OptimizeHitSet& hit, Json& candidates, Json& manual) {
  if (hit.contains("image_num")) candidates.push_back(diagCandidate("image", "expandImageNum", "主图少于4张"));
  if (hit.contains("image_scale")) {
    candidates.push_back(
        diagCandidate("image", "imageResize", optimizeReasonOf(extend, "image_scale", "主图比例不符合规范")));
  }
  if (hit.contains("imageQualityBad")) {
    // The empty fallback matters here: the command is chosen from the reason, so a built-in text
    // must not take part in the choice. Without any reason the routing gives no command, and the
    // item becomes a manual one with its own message.
    const std::string reason = optimizeReasonOf(extend, "imageQualityBad", "");
    if (std::string command = optimizeRouteImageCommand(reason); !command.empty()) {
      candidates.push_back(diagCandidate("image", command, reason));
    } else {
      manual.push_back(
          diagKeyedItem("imageQualityBad",
                        reason.empty() ? std::string("主图质量检测未通过，无法匹配优化命令，请手动处理") : reason));
    }
  }
}

// Yields at most one candidate, holding the pid/vid pairs that can be used. Bad elements are
// skipped with a warning and the rest go on. If the list cannot be read or no pair remains, the
// problem becomes a manual item, so a hit does not vanish without a trace.
void optimizeExtractSkuTextItems(const Json& extend, const OptimizeHitSet& hit, Json& candidates, Json& manual,
                                 std::vector<std::string>& warnings) {
  if (!hit.contains("sku_text")) return;
  const std::string reason = optimizeReasonOf(extend, "sku_text", "");
  auto orElse = [&reason](std::string_view text) { return reason.empty() ? std::string(text) : reason; };
  auto detail =
      optimizeParseDetailFromMaps(extend, {"errorReasonSkuTextMoreMap"}, warnings, "errorReasonSkuTextMoreMap");
  if (!detail) {
    manual.push_back(diagKeyedItem("sku_text", orElse("SKU 文本检测未通过，明细解析失败，请手动处理")));
    return;
  }
  Json pairs = Json::array();
  for (std::size_t i = 0; i < detail->size(); ++i) {
    const Json& element = (*detail)[i];
    if (!element.is_object()) {
      warnings.push_back(fmt::format("sku_text 明细第 {} 项不是对象，已跳过: {}", i, diagText(element)));
      continue;
    }
    const Json* pid = jsonstrict::Member(element, "pid");
    const Json* vid = jsonstrict::Member(element, "vid");
    // Just absence and null disqualify an element; an id of 0 is kept. The values are copied in
    // the form in which they came, and repeated pairs are not merged.
    if (!diagPresent(pid) || !diagPresent(vid)) {
      warnings.push_back(fmt::format("sku_text 明细第 {} 项缺少 pid/vid，已跳过: {}", i, diagText(element)));
      continue;
    }
    pairs.push_back(Json{{"pid", *pid}, {"vid", *vid}});
  }
  if (pairs.empty()) {
    manual.push_back(diagKeyedItem("sku_text", orElse("SKU 文本检测未通过，明细无可用 pid/vid，请手动处理")));
    return;
  }
  // The reason may be empty here, as the built-in texts above are meant for manual items.
  Json item = diagCandidate("sku_text", "optimizeSkuValueText", reason);
  item["pairs"] = std::move(pairs);
  candidates.push_back(std::move(item));
}

// Unlike SKU texts, each element can need a different command, so elements are grouped by the
// command their reason leads to. A group becomes one candidate with all its pairs, and elements
// without a matching command become manual items.
void optimizeExtractSkuImageItems(const Json& extend, const OptimizeHitSet& hit, Json& candidates, Json& manual,
                                  std::vector<std::string>& warnings) {
  if (!hit.contains("sku_image")) return;
  auto detail = optimizeParseDetailFromMaps(extend, {"errorReasonSkuImageMap", "errorReasonSkuImageMoreMap"}, warnings,
                                            "sku_image 明细");
  if (!detail) {
    manual.push_back(diagKeyedItem("sku_image", "SKU 图片检测未通过，明细解析失败，请手动处理"));
    return;
  }
  // `reason` is that of the element that opened the bucket. Later elements with the same command
  // add their pairs, but their own wording is not kept.
  struct Bucket {
    std::string reason;
    Json pairs = Json::array();
  };
  std::vector<std::pair<std::string, Bucket>> buckets;  // in first-appearance order
  // Lets single values and lists be handled alike: a pid of 5 becomes [5], and an absent one
  // becomes [null].
  auto asList = [](const Json* v) {
    if (v != nullptr && v->is_array()) return *v;
    return Json::array({v == nullptr ? Json() : *v});
  };
  for (std::size_t i = 0; i < detail->size(); ++i) {
    const Json& element = (*detail)[i];
    if (!element.is_object()) {
      warnings.push_back(fmt::format("sku_image 明细第 {} 项不是对象，已跳过: {}", i, diagText(element)));
      continue;
    }
    const Json pids = asList(jsonstrict::Member(element, "pid"));
    const Json vids = asList(jsonstrict::Member(element, "vid"));
    // Pids and vids belong together by position, so lists of different lengths cannot be paired
    // and the whole element is skipped.
    if (pids.size() != vids.size()) {
      warnings.push_back(fmt::format("sku_image 明细第 {} 项 pid/vid 数组长度不一致，已跳过", i));
      continue;
    }
    Json skuIds = Json::array();
    if (const Json* sku = jsonstrict::Member(element, "skuId"); sku != nullptr && sku->is_array()) {
      skuIds = *sku;
    } else {
      // A single skuId applies to all pairs of the element: with pids [1,2] and skuId 9 the list
      // becomes [9,9]. An absent one gives nulls, which raise the warnings below.
      for (std::size_t j = 0; j < pids.size(); ++j) skuIds.push_back(sku == nullptr ? Json() : *sku);
    }
    std::string reason = optimizeStringMember(element, "reason");
    // The element's own reason comes first, because it can differ from one SKU to the next; the
    // shared map serves just when it is empty.
    if (reason.empty()) reason = optimizeReasonOf(extend, "sku_image", "");
    const std::string command = optimizeRouteImageCommand(reason);
    if (command.empty()) {
      // Added once per element, so the manual list can hold several entries with the key
      // sku_image.
      manual.push_back(diagKeyedItem(
          "sku_image", reason.empty() ? std::string("SKU 图片检测未通过，无法匹配优化命令，请手动处理") : reason));
      continue;
    }
    auto it = std::find_if(buckets.begin(), buckets.end(), [&command](const auto& b) { return b.first == command; });
    if (it == buckets.end()) {
      buckets.push_back({command, Bucket{reason}});
      // Adding to the vector may move its elements, so the iterator has to be taken anew.
      it = std::prev(buckets.end());
    }
    for (std::size_t j = 0; j < pids.size(); ++j) {
      Json pair{{"pid", pids[j]}, {"vid", vids[j]}};
      // The skuId list may be shorter than the pids, hence the bound check. For pids [1,2] and
      // skuIds [9] the second pair is kept without a skuId and a warning is added.
      if (j < skuIds.size() && !skuIds[j].is_null()) {
        pair["skuId"] = skuIds[j];
      } else {
        warnings.push_back(fmt::format("sku_image 明细第 {} 项第 {} 组缺少 skuId", i, j));
      }
      it->second.pairs.push_back(std::move(pair));
    }
  }
  for (auto& [command, bucket] : buckets) {
    Json item = diagCandidate("sku_image", command, bucket.reason);
    item["pairs"] = std::move(bucket.pairs);
    candidates.push_back(std::move(item));
  }
}

// Follows the order of kUnsupportedProblems and not that of the reply.
void optimizeExtractUnsupported(const Json& extend, const OptimizeHitSet& hit, Json& unsupported) {
  for (const auto& problem : kUnsupportedProblems) {
    if (hit.contains(problem.type)) {
      unsupported.push_back(diagKeyedItem(problem.type, optimizeReasonOf(extend, problem.type, problem.fallback)));
    }
  }
}

// Entries come out sorted by key. Scores that are zero or cannot be read as a number are left out,
// while negative ones stay.
Json optimizeExtractRuleScores(const Json& extend) {
  const Json& scores = objectMember(extend, "ruleScoreMap");
  const auto& labels = optimizeProblemLabels();
  Json out = Json::array();
  for (const std::string& key : jsonstrict::SortedKeys(scores)) {
    std::optional<double> value = optimizeToFloat(scores.at(key));
    if (!value || *value == 0) continue;
    auto label = labels.find(key);
    out.push_back(Json{{"key", key}, {"label", label == labels.end() ? key : label->second}, {"score", *value}});
  }
  return out;
}

// The order of the routes beats the position in the text: "Background contains text" goes to
// imageTranslate, because that route stands before the background one. An empty result means that
// no command fits, and the callers then make a manual item.
std::string optimizeRouteImageCommand(std::string_view reason) {
  if (reason.empty()) return {};
  // Lowering the reason lets "Watermark" match the keyword; Chinese text has no case and stays as
  // it is.
  const std::string lowered = strutil::LowerUTF8(reason);
  for (const DiagImageRoute& route : diagImageRoutes()) {
    for (std::string_view keyword : route.keywords) {
      if (lowered.find(keyword) != std::string::npos) return std::string(route.command);
    }
  }
  return {};
}

// Keeps the known parts of a joined reason and drops free text from the service, which could be
// too long for a label. A part must match a known label exactly, without trimming.
std::string optimizeLabelHint(const Json& candidate) {
  const std::string reason = optimizeStringMember(candidate, "reason");
  if (reason.empty()) return {};
  std::vector<std::string> kept;
  for (std::string& part : strutil::Split(reason, kSemicolon)) {
    if (diagHintLabels().contains(part)) kept.push_back(std::move(part));
  }
  return strutil::Join(kept, kSemicolon);
}

// The layout depends on the item type. An unknown command is shown under its own name, and an
// unknown type gets the bare command label.
std::string optimizeCandidateLabel(const Json& candidate) {
  const std::string type = optimizeStringMember(candidate, "itemType");
  const std::string command = optimizeStringMember(candidate, "optimizeCommand");
  const auto& labels = optimizeCommandLabels();
  auto found = labels.find(command);
  const std::string label = found == labels.end() ? command : found->second;
  const std::string hint = optimizeLabelHint(candidate);
  auto pairCount = [&candidate] {
    const Json* pairs = jsonstrict::Member(candidate, "pairs");
    return pairs != nullptr && pairs->is_array() ? pairs->size() : std::size_t{0};
  };
  if (type == "text") {
    std::vector<std::string> parts;
    if (!hint.empty()) parts.push_back(hint);
    if (command == "optimizeTitleAndAttr" && diagListHas(jsonstrict::Member(candidate, "fields"), "attr")) {
      parts.emplace_back("含属性优化");
    }
    // With a known hint and attributes included, this gives for example 优化标题（标题拼写错误，含属性优化）;
    // without parts there are no brackets.
    return parts.empty() ? label : label + "（" + strutil::Join(parts, "，") + "）";
  }
  if (type == "image") {
    std::string_view bare = label;
    // 主图扩图 is cut to 扩图 and gets its prefix back below, while 去水印 becomes 主图去水印. The length is
    // counted in bytes, so the whole prefix literal has to be measured.
    if (bare.starts_with("主图")) bare.remove_prefix(std::string_view("主图").size());
    const std::string s = "主图" + std::string(bare);
    const Json* indexes = jsonstrict::Member(candidate, "imageIndexes");
    // Selected positions take the place of the hint; the hint is shown just when there is no list
    // or it is empty.
    if (indexes != nullptr && indexes->is_array() && !indexes->empty()) {
      std::vector<std::string> shown;
      for (const Json& v : *indexes) {
        // Stored indexes start at 0 and shown ones at 1, so [0,2] reads 第1、3张. The largest integer
        // is left out because adding 1 would overflow, and values that are not integers are
        // skipped.
        if (auto n = optimizeAsInt(v); n && *n < std::numeric_limits<std::int64_t>::max()) {
          shown.push_back(std::to_string(*n + 1));
        }
      }
      return shown.empty() ? s : s + "（第" + strutil::Join(shown, "、") + "张）";
    }
    return hint.empty() ? s : s + "（" + hint + "）";
  }
  if (type == "sku_text") {
    const std::size_t n = pairCount();
    return n == 0 ? std::string("SKU 文本优化") : fmt::format("SKU 文本优化（{} 个规格）", n);
  }
  if (type == "sku_image") {
    const std::size_t n = pairCount();
    const std::string s = "SKU 图" + label;
    // Two pairs for removeWatermark give SKU 图去水印（2 个规格）, and with no pairs the count is omitted.
    return n == 0 ? s : fmt::format("{}（{} 个规格）", s, n);
  }
  return label;
}

// Goes back from a candidate to the problems it answers. Since title problems were merged into one
// candidate, the hit set is needed to tell which of them it covers.
std::vector<std::string> optimizeCandidateSourceKeys(const Json& candidate, const OptimizeHitSet& hit) {
  const std::string type = optimizeStringMember(candidate, "itemType");
  const std::string command = optimizeStringMember(candidate, "optimizeCommand");
  if (type == "text") {
    if (command == "optimizeTitleAndAttr") {
      std::vector<std::string> keys;
      for (const auto& problem : kTitleProblems) {
        if (hit.contains(problem.type)) keys.emplace_back(problem.type);
      }
      return keys;
    }
    if (command == "optimizeSellingpoint") return {"selling_point_attribute_conflict"};
    return {};
  }
  if (type == "image") {
    if (command == "imageResize") return {"image_scale"};
    if (command == "expandImageNum") return {"image_num"};
    // The remaining image commands are chosen by routing the reason of the quality check, so they
    // lead back to it.
    return {"imageQualityBad"};
  }
  // For SKU items the item type and the problem key are the same text.
  if (type == "sku_text" || type == "sku_image") return {type};
  return {};
}

// Works on the encoded record, so the hit set is rebuilt from hitProblemKeys. The passes run from
// candidates to manual and then back-office items, and a later one overwrites an earlier one. If
// sku_image has both a candidate and a manual item, it ends as 需手动处理, so remaining handwork is not
// hidden. Changing the order changes that precedence.
std::map<std::string, std::string, std::less<>> optimizeProblemHandling(const Json& record) {
  OptimizeHitSet hit;
  if (const Json* keys = jsonstrict::Member(record, "hitProblemKeys"); keys != nullptr && keys->is_array()) {
    for (const Json& k : *keys) {
      if (k.is_string()) hit.insert(k.get<std::string>());
    }
  }
  std::map<std::string, std::string, std::less<>> handling;
  // An absent list or one of another type is passed over, and so are elements that are not
  // objects.
  auto each = [&record](std::string_view list, const auto& visit) {
    const Json* items = jsonstrict::Member(record, list);
    if (items == nullptr || !items->is_array()) return;
    for (const Json& item : *items) {
      if (item.is_object()) visit(item);
    }
  };
  each("candidates", [&](const Json& c) {
    const std::string text = "可自动优化（" + optimizeCandidateLabel(c) + "）";
    // When several candidates lead to one problem, as SKU image groups do, the label of the last
    // one stands.
    for (const std::string& key : optimizeCandidateSourceKeys(c, hit)) handling[key] = text;
  });
  each("manualItems", [&](const Json& item) {
    if (std::string key = optimizeStringMember(item, "key"); !key.empty()) handling[key] = "需手动处理";
  });
  each("unsupportedItems", [&](const Json& item) {
    if (std::string key = optimizeStringMember(item, "key"); !key.empty()) handling[key] = "需后台处理";
  });
  return handling;
}

std::string optimizeFormatDeduction(const Json& value) {
  std::optional<double> number = optimizeToFloat(value);
  if (!number || *number == 0) return "—";
  return fmt::format("{:.4g}", *number);
}

}  // namespace sellbox::execpipeline
