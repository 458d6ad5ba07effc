/*
 * Works out which optimizations a prepare run should carry out and stores them as an items payload
 * in the flow state. The step settles the product id and the lock, then takes one of two routes:
 * candidate ids chosen from a saved diagnosis, or command names given directly. Both routes write
 * the same state key and store nothing when they fail. The remaining functions supply the tables
 * of permitted combinations and turn an item's details into identifier strings, collecting errors
 * in a list rather than stopping at the first.
 */
#include "execpipeline/optimize/optimize_select.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "execpipeline/optimize/optimize_diagnose.hpp"
#include "execpipeline/optimize/optimize_records.hpp"
#include "execpipeline/optimize/optimize_state.hpp"
#include "execpipeline/optimize/optimize_values.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// An absent parameter and one holding only blanks both come back as "", so callers need a single
// emptiness test.
std::string selectParam(const FlowState& state, std::string_view key) {
  return strutil::Trim(stringParam(state.Params, key, ""));
}

// Split at commas, each part trimmed, empty parts dropped.
std::vector<std::string> selectCommaParts(std::string_view text) {
  std::vector<std::string> parts;
  for (const std::string& part : strutil::Split(text, ",")) {
    // For example, " 1, ,3" gives "1" and "3". Text made only of commas gives an empty list, which
    // callers have to handle even after checking that the text isn't empty.
    if (std::string trimmed = strutil::Trim(part); !trimmed.empty()) parts.push_back(std::move(trimmed));
  }
  return parts;
}

// Members copied as stored; a missing or null one becomes an empty list.
Json selectListOrEmpty(const Json& list) { return list.is_null() ? Json::array() : list; }

}  // namespace

// Pairs an item type with a command. The same command can be allowed for several types:
// removeWatermark appears under both image and sku_image, so the command name alone doesn't
// identify a pair.
const std::set<OptimizeComboKey>& optimizeAllowedCombos() {
  static const std::set<OptimizeComboKey> combos{
      {"text", "optimizeTitleAndAttr"}, {"text", "optimizeSellingpoint"},     {"image", "expandImageNum"},
      {"image", "removeWatermark"},     {"image", "imageTranslate"},          {"image", "whiteBackground"},
      {"image", "imageResize"},         {"sku_text", "optimizeSkuValueText"}, {"sku_image", "removeWatermark"},
      {"sku_image", "imageTranslate"},  {"sku_image", "whiteBackground"},     {"sku_image", "imageResize"},
  };
  return combos;
}

// Lists the pairs that belong to each scope name. Title and attribute share one pair, because a
// single command covers both; resolveItemsFromCommand tells them apart through `fields`. Together
// the scopes cover the same twelve pairs as optimizeAllowedCombos, so keep the two tables in step.
const std::map<std::string, std::vector<OptimizeComboKey>, std::less<>>& optimizeScopeCombos() {
  static const std::map<std::string, std::vector<OptimizeComboKey>, std::less<>> scopes{
      {"title", {{"text", "optimizeTitleAndAttr"}}},
      {"attribute", {{"text", "optimizeTitleAndAttr"}}},
      {"sellingPoint", {{"text", "optimizeSellingpoint"}}},
      {"mainImage",
       {{"image", "expandImageNum"},
        {"image", "removeWatermark"},
        {"image", "imageTranslate"},
        {"image", "whiteBackground"},
        {"image", "imageResize"}}},
      {"skuText", {{"sku_text", "optimizeSkuValueText"}}},
      {"skuImage",
       {{"sku_image", "removeWatermark"},
        {"sku_image", "imageTranslate"},
        {"sku_image", "whiteBackground"},
        {"sku_image", "imageResize"}}},
  };
  return scopes;
}

// Gives the item type for a command named on the command line. Commands shared with sku_image map
// to image here, and optimizeSkuValueText is absent, so the command route never produces a SKU
// item.
const std::map<std::string, std::string, std::less<>>& optimizeCommandItemType() {
  static const std::map<std::string, std::string, std::less<>> types{
      {"optimizeTitleAndAttr", "text"}, {"optimizeSellingpoint", "text"}, {"expandImageNum", "image"},
      {"removeWatermark", "image"},     {"imageTranslate", "image"},      {"whiteBackground", "image"},
      {"imageResize", "image"},
  };
  return types;
}

std::expected<void, errors::Error> stepOptimizeResolveItems(const ctx::Context& context, FlowState& state) {
  auto productId = optimizeStepProductID(state, "prepare");
  if (!productId) return std::unexpected(productId.error());
  // The id is stored before the lock is awaited, so it remains in the state even when the lock
  // step fails.
  state.Set("product_id", *productId);
  // This comes before either resolver, so candidates.json isn't read when the lock step returns an
  // error.
  if (auto locked = optimizeStepAwaitLock(context, state, *productId, "prepare"); !locked) return locked;
  const std::string select = selectParam(state, "select");
  const std::string command = selectParam(state, "command");
  // The two flags are equal when both options are given or both are blank, and either case halts.
  // Past this point exactly one of them has text.
  if (select.empty() == command.empty()) {
    return std::unexpected(
        haltPendingFix(state, "--select 与 --command 必须且只能提供其一",
                       "诊断选定入口用 --select <ids|all>；字段优化/用户坚持执行入口用 --command <optimizeCommand>"));
  }
  if (!select.empty()) return resolveItemsFromSelection(state, *productId, select);
  return resolveItemsFromCommand(state, *productId, command);
}

std::expected<void, errors::Error> resolveItemsFromSelection(FlowState& state, std::string_view productId,
                                                             std::string_view selection) {
  // A missing file means that diagnose has to run first, so it halts with that instruction. A file
  // that exists but can't be read takes the separate path below and returns a wrapped error.
  if (!optimizeStateFileExists(productId, "candidates.json")) {
    return std::unexpected(
        haltPendingFix(state, fmt::format("商品 {} 没有诊断候选（状态目录缺少 candidates.json）", productId),
                       fmt::format("请先执行 sellbox optimizeflow diagnose --productId {} 生成候选清单", productId)));
  }
  auto file = optimizeReadJSON(productId, "candidates.json");
  if (!file) {
    return std::unexpected(
        errors::Wrap(fmt::format("读取 candidates.json 失败: {}", file.error().Text()), file.error()));
  }
  const OptimizeDiagnosisRecord record = optimizeDecodeDiagnosisRecord(*file);
  std::vector<const Json*> candidates;
  if (record.Candidates.is_array()) {
    for (const Json& c : record.Candidates) {
      // Non-objects are dropped before counting, as in the numbering done by
      // stepOptimizeBuildDiagnoseOutput, so id n is element n-1 of this list.
      if (c.is_object()) candidates.push_back(&c);
    }
  }
  if (candidates.empty()) {
    return std::unexpected(haltPendingFix(state, "诊断候选为空，无可优化项",
                                          "按“未检测出可优化问题”话术收尾；如需重新诊断请再次执行 diagnose"));
  }
  Json items = Json::array();
  // The match ignores case, so "ALL" works too. It must be the whole value: "all,1" goes to the id
  // parser instead and halts on "all".
  if (strutil::Lower(selection) == "all") {
    for (const Json* c : candidates) items.push_back(*c);
  } else {
    std::vector<std::int64_t> taken;
    for (const std::string& part : selectCommaParts(selection)) {
      std::optional<std::int64_t> id = strutil::ParseInt64(part);
      // The range check has to come before the cast and the index below. With two candidates, 0
      // and 3 both halt, and one bad part rejects the whole selection, including ids already
      // accepted.
      if (!id || *id < 1 || *id > static_cast<std::int64_t>(candidates.size())) {
        return std::unexpected(haltPendingFix(
            state, fmt::format("--select 含非法编号 {}（有效范围 1-{}）", strutil::Quote(part), candidates.size()),
            "请按 diagnose 输出的候选 id 传入，如 --select 1,3 或 --select all"));
      }
      // Repeated ids are skipped and the typed order is kept, so "3,1,3" selects candidate 3 and
      // then candidate 1.
      if (std::find(taken.begin(), taken.end(), *id) != taken.end()) continue;
      taken.push_back(*id);
      items.push_back(*candidates[static_cast<std::size_t>(*id - 1)]);
    }
    // Reached when the selection held only separators, such as ",", since a bad id has already
    // returned above.
    if (items.empty()) {
      return std::unexpected(
          haltPendingFix(state, "--select 未选中任何候选项",
                         "请传入至少一个有效候选 id，或用户一项都不选时不执行 prepare、按诊断报告收尾"));
    }
  }
  Json payload = Json::object();
  // Only this route has a diagnosis to take the score from; the payload built by
  // resolveItemsFromCommand has no finalScore.
  payload["finalScore"] = record.FinalScore;
  payload["items"] = std::move(items);
  payload["unsupportedItems"] = selectListOrEmpty(record.UnsupportedItems);
  payload["manualItems"] = selectListOrEmpty(record.ManualItems);
  state.Set(kOptimizeItemsPayloadKey, std::move(payload));
  return {};
}

std::expected<void, errors::Error> resolveItemsFromCommand(FlowState& state, std::string_view,
                                                           std::string_view commandText) {
  std::vector<std::string> commands;
  for (std::string& c : selectCommaParts(commandText)) {
    // Keeps the first occurrence of a repeated command. The text is moved only after the search
    // has compared it.
    if (std::find(commands.begin(), commands.end(), c) == commands.end()) commands.push_back(std::move(c));
  }
  if (commands.empty()) {
    return std::unexpected(haltPendingFix(state, "--command 未提供有效命令",
                                          "请传入 --command <optimizeCommand>（多个用逗号分隔）后重试"));
  }
  Json indexes = Json::array();
  if (const Json* given = state.Params ? jsonstrict::Member(*state.Params, "imageIndexes") : nullptr;
      given != nullptr && given->is_array()) {
    for (const Json& v : *given) {
      // Only integers are kept. If none remain, the run continues as though no indexes had been
      // given. Negative integers still pass here; buildIdentifierImage is where they are reported.
      if (v.is_number_integer()) indexes.push_back(v);
    }
  }
  const bool withIndexes = !indexes.empty();
  // The indexes are attached to each item built in the loop below, so a second command would
  // receive the same picture numbers.
  if (withIndexes && commands.size() > 1) {
    return std::unexpected(
        haltPendingFix(state, "--image-index 仅支持单个 --command",
                       "用户坚持执行路径请每次只传一个 image 类命令，如 --command removeWatermark --image-index 1"));
  }
  const auto scopes = parseAllowScopes(state.Params);
  // An --allow value of "title,attribute" lets the title command touch attributes as well. Without
  // "attribute", or without any --allow, it is limited to the title.
  const bool withAttr = scopes && std::find(scopes->begin(), scopes->end(), "attribute") != scopes->end();
  const auto& table = optimizeCommandItemType();
  Json items = Json::array();
  for (const std::string& command : commands) {
    auto type = table.find(command);
    if (type == table.end()) {
      // This test sits inside the failed lookup so that SKU names get advice to use the diagnosis
      // route, rather than the general list of valid commands. SKU work needs pid/vid pairs, which
      // the command line can't carry.
      if (command == "optimizeSkuValueText" || command.starts_with("sku")) {
        return std::unexpected(
            haltPendingFix(state, fmt::format("--command {} 需要 pairs（pid/vid 明细），无法通过命令行提供", command),
                           "SKU 类优化请走诊断选定入口：先 diagnose 再 --select 对应候选"));
      }
      std::vector<std::string> names;
      // The map is sorted by key, so the suggested names appear in alphabetical order.
      for (const auto& [name, kind] : table) names.push_back(name);
      return std::unexpected(haltPendingFix(state, fmt::format("--command 不合法: {}", strutil::Quote(command)),
                                            "可用命令: " + strutil::Join(names, ", ")));
    }
    Json item{{"itemType", type->second}, {"optimizeCommand", command}, {"reason", selectParam(state, "reason")}};
    // `fields` is an array in both cases, even with one entry. The hasAttr test in the diagnose
    // step likewise looks for "attr" in an array.
    if (command == "optimizeTitleAndAttr") item["fields"] = withAttr ? Json{"title", "attr"} : Json{"title"};
    if (withIndexes) {
      // Text commands have no pictures to index. Halting here also discards the items built so
      // far, because the payload is stored only after the loop.
      if (type->second != "image") {
        return std::unexpected(haltPendingFix(
            state, fmt::format("--image-index 仅适用于 image 类命令，--command {} 不接受", command),
            "请移除 --image-index 或改用 image 类命令（removeWatermark/imageTranslate/whiteBackground/imageResize/"
            "expandImageNum）"));
      }
      item["imageIndexes"] = indexes;
    }
    items.push_back(std::move(item));
  }
  // The two empty lists keep the shape the selection route produces, although there is no
  // diagnosis to fill them.
  state.Set(kOptimizeItemsPayloadKey,
      Json{{"items", std::move(items)}, {"unsupportedItems", Json::array()}, {"manualItems", Json::array()}});
  return {};
}

// Returns nullopt when --allow is absent, blank or only commas, so a returned list is never empty.
// Names aren't checked against optimizeScopeCombos here.
std::optional<std::vector<std::string>> parseAllowScopes(const ir::JSONValue& params) {
  std::vector<std::string> scopes = selectCommaParts(stringParam(params, "allow", ""));
  if (scopes.empty()) return std::nullopt;
  return scopes;
}

// Text items have no identifiers, so the result is always empty and the call matters only for its
// check. A filled itemIdentifier array adds an error, while an absent or empty one passes.
std::vector<std::string> buildIdentifierText(const Json& item, std::vector<std::string>& errors) {
  if (const Json* ident = jsonstrict::Member(item, "itemIdentifier");
      ident != nullptr && ident->is_array() && !ident->empty()) {
    auto shown = [&item](std::string_view key) {
      const Json* v = jsonstrict::Member(item, key);
      return v == nullptr ? std::string("<nil>") : plainValueText(*v, NumberForm::Written);
    };
    errors.push_back(
        fmt::format("text 类 item 的 itemIdentifier 必须为空（{}/{}）", shown("itemType"), shown("optimizeCommand")));
  }
  return {};
}

std::vector<std::string> buildIdentifierImage(const Json& item, std::vector<std::string>& errors) {
  const Json* indexes = jsonstrict::Member(item, "imageIndexes");
  // Leaving the indexes out is valid and gives no identifiers and no error, unlike the SKU case,
  // where pairs are required.
  if (indexes == nullptr || indexes->is_null()) return {};
  if (!indexes->is_array()) {
    errors.emplace_back("image 类 item 的 imageIndexes 必须是数组");
    return {};
  }
  std::vector<std::string> out;
  for (const Json& v : *indexes) {
    // Zero is a valid index. A bad element is reported and skipped while the rest are kept: [0,
    // -1, 2] returns "0" and "2" with one error, so the caller must check `errors` before using
    // the result.
    if (auto n = optimizeAsInt(v); n && *n >= 0) {
      out.push_back(std::to_string(*n));
    } else {
      errors.push_back(fmt::format("image 类 item 的 imageIndexes 元素必须是非负整数，收到: {}",
                                   plainValueText(v, NumberForm::Written)));
    }
  }
  return out;
}

// Builds one "pid:vid" string per usable pair, for example "10:20" for pid 10 and vid 20. Faulty
// pairs are reported by their zero-based position and skipped, so the result can be shorter than
// the input.
std::vector<std::string> buildIdentifierSku(const Json& item, std::vector<std::string>& errors,
                                            std::vector<std::string>& warnings) {
  const std::string type = optimizeStringMember(item, "itemType");
  const Json* pairs = jsonstrict::Member(item, "pairs");
  if (pairs == nullptr || !pairs->is_array() || pairs->empty()) {
    errors.push_back(fmt::format("{} 类 item 必须提供非空 pairs（pid/vid 明细），禁止凭空构造", type));
    return {};
  }
  std::vector<std::string> out;
  for (std::size_t j = 0; j < pairs->size(); ++j) {
    const Json& pair = (*pairs)[j];
    if (!pair.is_object()) {
      errors.push_back(
          fmt::format("{} pairs[{}] 必须是对象，收到: {}", type, j, plainValueText(pair, NumberForm::Written)));
      continue;
    }
    // A missing key becomes JSON null, which gives the messages below a value to print and lets
    // the skuId check treat absent and null alike.
    auto valueOf = [&pair](std::string_view key) {
      const Json* v = jsonstrict::Member(pair, key);
      return v == nullptr ? Json() : *v;
    };
    const Json pid = valueOf("pid");
    const Json vid = valueOf("vid");
    auto p = optimizeAsInt(pid);
    if (!p) {
      errors.push_back(
          fmt::format("{} pairs[{}].pid 必须是整数，收到: {}", type, j, plainValueText(pid, NumberForm::Written)));
      // Moving on here means a pair with both values wrong reports only its pid; the vid error
      // shows up once the pid is corrected.
      continue;
    }
    auto v = optimizeAsInt(vid);
    if (!v) {
      errors.push_back(
          fmt::format("{} pairs[{}].vid 必须是整数，收到: {}", type, j, plainValueText(vid, NumberForm::Written)));
      continue;
    }
    // A missing skuId is only a warning, and the pair is still added below, because the identifier
    // is built from pid and vid alone.
    if (type == "sku_image" && valueOf("skuId").is_null()) {
      warnings.push_back(fmt::format("{} pairs[{}] 缺少 skuId，建议从诊断明细补齐", type, j));
    }
    out.push_back(fmt::format("{}:{}", *p, *v));
  }
  return out;
}

}  // namespace sellbox::execpipeline
