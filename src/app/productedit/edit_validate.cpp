// The validation frame (product id, unknown keys) and the rules of each
// edit type.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/productedit/edit_validator.hpp"
#include "app/productedit/edit_values.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/values.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::productedit {
namespace {

std::string kind(const Json& value) { return execpipeline::valueKindLabel(value); }
bool isString(const Json* value) { return value != nullptr && value->is_string(); }

// A number with a whole value, and that value.
std::optional<double> wholeNumber(const Json* value) {
  const std::optional<double> n = numberValue(value);
  // Accepts 5 and 5.0 but not 5.5. Zero and negative values pass, so callers that need a positive
  // number test for < 1 themselves.
  if (!n || std::floor(*n) != *n) return std::nullopt;
  return n;
}

// A missing key and a value that cannot be read as a boolean both count as false, so a context
// that says nothing about a field is treated as the product not having it.
bool contextTrue(const Json& context, std::string_view key) {
  const Json* m = editMember(context, key);
  if (m == nullptr) return false;
  const std::optional<bool> b = jsonstrict::boolFromAny(*m);
  return b.value_or(false);
}

// "123", "+7", "-2": an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> parseBase10(std::string_view text) {
  // from_chars understands a leading minus but not a plus, so the plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Comparing end with the end of the text refuses trailing characters: "12a" stops at the "a". A
  // number too large for 64 bits sets ec, so it is refused and not wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

using Rule = void (Validator::*)();

// Maps an edit type to the member function that holds its rules. submitDraft and deleteDraft have
// no entry, since they take only productId and the common checks cover that. The keys must be
// spelled as in allowedFields.
const std::map<std::string, Rule, std::less<>>& typeRules() {
  static const std::map<std::string, Rule, std::less<>> m{
      {"query", &Validator::validateQuery},
      {"basicInfo", &Validator::validateBasicInfo},
      {"trade", &Validator::validateTrade},
      {"fulfillment", &Validator::validateFulfillment},
      {"detail", &Validator::validateDetail},
      {"certificate", &Validator::validateCertificate},
      {"customization", &Validator::validateCustomization},
      {"sample", &Validator::validateSample},
      {"specialService", &Validator::validateSpecialService},
  };
  return m;
}

}  // namespace

void Validator::checkProductID() {
  const Json* id = editMember(params(), "productId");
  // An explicit JSON null counts as missing and gets the "required" message, not the "positive
  // integer" one.
  if (id == nullptr || id->is_null()) {
    Errors.emplace_back("productId 必填");
    return;
  }
  const std::optional<double> n = wholeNumber(id);
  if (!n || *n < 1) Errors.push_back(fmt::format("productId 必须为正整数，当前值: {}", editValueText(*id)));
}

// Gathers all unknown keys into one error instead of one for each, and names the allowed fields
// beside them. Sorted keys keep the message the same from run to run. A type that is not in the
// table adds no error here.
void Validator::checkUnknownFields(std::string_view editType) {
  const auto allowed = allowedFields().find(editType);
  if (allowed == allowedFields().end()) return;
  std::vector<std::string> unknown;
  for (const std::string& key : jsonstrict::SortedKeys(params())) {
    if (!allowed->second.contains(key)) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  const std::vector<std::string> all(allowed->second.begin(), allowed->second.end());
  Errors.push_back(
      fmt::format("{} 包含不支持的字段: {}，允许的字段: {}", editType, editListText(unknown), editListText(all)));
}

void Validator::validateQuery() {
  const Json* queryType = editMember(params(), "queryType");
  // isString also covers an absent member, so it must come first: get_ref needs a non-null pointer
  // to a string value. A failure here does not return, so a bad componentList is reported in the
  // same run.
  if (!isString(queryType) || queryType->get_ref<const std::string&>() != "draftFirst") {
    Errors.emplace_back("queryType 无效或缺失，需为 draftFirst");
  }
  const Json* components = editMember(params(), "componentList");
  // The loop below needs a real array, hence the return. After that each unsupported component
  // gets its own error.
  if (components == nullptr || !components->is_array() || components->empty()) {
    Errors.emplace_back("componentList 必须为非空数组");
    return;
  }
  for (const Json& c : *components) {
    if (!c.is_string() || !componentNames().contains(c.get_ref<const std::string&>())) {
      Errors.push_back(fmt::format("componentList 包含不支持的组件: {}", editValueText(c)));
    }
  }
}

// Checks the title, keywords and attributes, then the image list, and last how many images the
// product would have once the operations are applied. Title and keywords are optional, but must be
// strings when present.
void Validator::validateBasicInfo() {
  if (const Json* title = editMember(params(), "productTitle")) {
    if (title->is_string()) {
      checkMarketingText("标题", title->get_ref<const std::string&>(), 128, false);
    } else {
      Errors.push_back(fmt::format("productTitle 必须为字符串，当前类型: {}", kind(*title)));
    }
  }
  if (const Json* keywords = editMember(params(), "productKeywords"); keywords != nullptr && !keywords->is_string()) {
    Errors.push_back(fmt::format("productKeywords 必须为字符串，当前类型: {}", kind(*keywords)));
  }
  validateAttrs("attr");
  const Json* images = editMember(params(), "images");
  if (images == nullptr) return;
  validateImageList("images", *images, false);
  if (!images->is_array()) return;
  // The present number of images comes from the context, not from the parameters. Without a
  // positive count the final total cannot be worked out, so the 4 to 6 limit is not applied.
  const std::optional<double> count = numberValue(editMember(context(), "imageCount"));
  const double current = count ? std::trunc(*count) : 0;
  if (current <= 0) return;
  double n = current;
  for (const Json& entry : *images) {
    // Only ADD and DELETE change the total; EDIT and REPLACE leave it as it is. With 5 images, two
    // ADD and one REPLACE give 7, which is over the limit of 6; with 4 images, one DELETE gives 3,
    // which is too few.
    const Json* op = editMember(entry, "operationType");
    if (!isString(op)) continue;
    if (op->get_ref<const std::string&>() == "ADD") n += 1;
    if (op->get_ref<const std::string&>() == "DELETE") n -= 1;
  }
  if (n < 4) Errors.push_back(fmt::format("图片操作后剩余 {} 张，少于最低 4 张要求", editValueText(Json(n))));
  if (n > 6) Errors.push_back(fmt::format("图片操作后共 {} 张，超过最多 6 张限制", editValueText(Json(n))));
}

// Mixes checks that add to Errors with repairs that change params in place and are noted in Fixes.
// The sale type decides how batchNum is treated, and the operation of each SKU entry decides which
// of its fields are required or refused.
void Validator::validateTrade() {
  const Json* saleType = editMember(params(), "saleType");
  const std::string sale = isString(saleType) ? saleType->get<std::string>() : std::string();
  if (!sale.empty() && !saleTypes().contains(sale)) {
    Errors.push_back(fmt::format("saleType 无效: {}，需为 normal/batch", sale));
  }
  if (const Json* unit = editMember(params(), "priceUnit"); unit != nullptr && !wholeNumber(unit)) {
    Errors.push_back(fmt::format("priceUnit 必须为整数，当前值: {}", editValueText(*unit)));
  }
  // batchNum is required for batch sales. For normal sales it has no use, so it is removed and
  // noted as a fix, and the edit can still be valid.
  if (sale == "batch") {
    const std::optional<double> batch = numberValue(editMember(params(), "batchNum"));
    if (!batch || *batch < 1) Errors.emplace_back("saleType=batch 时 batchNum 必填且必须 ≥ 1");
  } else if (sale == "normal" && editMember(params(), "batchNum") != nullptr) {
    params().erase("batchNum");
    Fixes.emplace_back("saleType=normal 时不需要 batchNum，已移除");
  }
  validateLadder("ladderPrices", "minQuantity", "unitPrice", false);
  fixPositiveIntField("moq");
  fixNonNegativeIntField("inventory");

  // Looked up after the erase and the field fixes above, so that the iterator is not held across
  // changes to params. It is mutable because the entries are repaired in place.
  auto sku = params().find("sku");
  if (sku == params().end()) return;
  if (!sku->is_array()) {
    Errors.emplace_back("sku 必须为数组");
    return;
  }
  for (std::size_t i = 0; i < sku->size(); ++i) {
    Json& entry = (*sku)[i];
    const std::string path = fmt::format("sku[{}]", i);
    if (!entry.is_object()) {
      Errors.push_back(fmt::format("{} 必须为对象", path));
      continue;
    }
    const std::string op = requiredOp(entry, path, itemOps());
    // This points into entry, so the attribute checks that use it stay ahead of the calls at the
    // end of the loop, which may rewrite entry.
    const Json* attrs = editMember(entry, "skuAttributes");
    // A new SKU is described by its attributes and must not carry an id, while an existing one is
    // found by its skuId. Thus an ADD with skuId and an EDIT without it are both errors.
    if (op == "ADD") {
      if (attrs == nullptr || !attrs->is_array() || attrs->empty()) {
        Errors.push_back(fmt::format("{} ADD 操作需提供 skuAttributes", path));
      }
      if (editGiven(entry, "skuId")) Errors.push_back(fmt::format("{} ADD 操作禁止传入 skuId", path));
    } else if ((op == "EDIT" || op == "DELETE") && !editGiven(entry, "skuId")) {
      Errors.push_back(fmt::format("{} {} 操作需提供 skuId", path, op));
    }
    // Attributes are checked whenever they are present, whatever the operation, though only ADD
    // requires them.
    if (attrs != nullptr) validateSKUAttrs(path + ".skuAttributes", *attrs);
    fixDecimalInMap(entry, "unitPrice", path + ".unitPrice", 2);
    fixNonNegativeIntInMap(entry, "stock", path + ".stock");
  }
}

// Checks the delivery ladder, package figures, template and logistics list, then the rule that
// weight and size go together. The missing half may come from the same request or already exist on
// the product according to the context.
void Validator::validateFulfillment() {
  validateLadder("ladderPeriod", "quantity", "period", true);
  for (std::string_view key : {"pkgWeight", "pkgLength", "pkgWidth", "pkgHeight"}) fixDecimalField(key, 3);
  if (const Json* id = editMember(params(), "shippingTemplateId")) {
    const std::optional<double> n = wholeNumber(id);
    if (!n || *n < 1) Errors.push_back(fmt::format("shippingTemplateId 必须为正整数，当前值: {}", editValueText(*id)));
  }
  if (const Json* logistics = editMember(params(), "logisticsProperty")) {
    if (!logistics->is_array()) {
      Errors.emplace_back("logisticsProperty 必须为数组");
    } else {
      for (const Json& element : *logistics) {
        // Each element that is not a string adds its own error, so two bad elements give the same
        // message twice.
        if (!element.is_string()) Errors.emplace_back("logisticsProperty 中的元素必须为字符串");
      }
    }
  }
  const bool sizeSent =
      editGiven(params(), "pkgLength") || editGiven(params(), "pkgWidth") || editGiven(params(), "pkgHeight");
  const bool weightSent = editGiven(params(), "pkgWeight");
  // The context counts as having a size only when length, width and height are all true. If only
  // pkgWeight is sent and the context lacks pkgHeight, hasSize is false and the edit is refused.
  const bool hasSize =
      contextTrue(context(), "pkgLength") && contextTrue(context(), "pkgWidth") && contextTrue(context(), "pkgHeight");
  const bool hasWeight = contextTrue(context(), "pkgWeight");
  if (weightSent && !sizeSent && !hasSize) {
    Errors.emplace_back("修改重量时需同时提供尺寸（长/宽/高），当前缺少尺寸信息，请补充完整");
  }
  if (sizeSent && !weightSent && !hasWeight) {
    Errors.emplace_back("修改尺寸时需同时提供重量，当前缺少重量信息，请补充完整");
  }
}

void Validator::validateDetail() {
  if (const Json* points = editMember(params(), "productSellingPoint")) {
    if (points->is_string()) {
      const std::string& text = points->get_ref<const std::string&>();
      // Each non-empty line is one selling point, so blank lines between points do not count
      // towards the 3 to 5.
      const std::vector<std::string> lines = nonEmptyLines(text);
      if (lines.size() < 3 || lines.size() > 5)
        Errors.push_back(fmt::format("卖点需 3-5 条，当前 {} 条", lines.size()));
      // Lengths are counted in characters, not bytes, so a Chinese character counts as 1. The
      // total is taken over the raw text, line breaks included: five points of 400 characters
      // joined by four line breaks make 2004 and exceed the limit, although each point is within
      // its own.
      if (const std::size_t total = strutil::RuneCount(text); total > 2000) {
        Errors.push_back(fmt::format("卖点总长度 {} 超过 2000 字符上限", total));
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t length = strutil::RuneCount(lines[i]);
        if (length < 100 || length > 400) {
          // The number shown starts at 1 and counts only non-empty lines, so it can differ from
          // the line number in the text sent.
          Errors.push_back(fmt::format("卖点第{}条长度 {}，需 100-400 字符", i + 1, length));
        }
      }
      checkMarketingText("卖点", text, 0, true);
    } else {
      Errors.push_back(fmt::format("productSellingPoint 必须为字符串，当前类型: {}", kind(*points)));
    }
  }
  if (const Json* desc = editMember(params(), "companyDesc"); desc != nullptr && !desc->is_string()) {
    Errors.push_back(fmt::format("companyDesc 必须为字符串，当前类型: {}", kind(*desc)));
  }
  for (std::string_view key : {"detailImage", "companyImage"}) {
    if (const Json* images = editMember(params(), key)) validateImageList(key, *images, true);
  }
  if (const Json* faqs = editMember(params(), "faqs")) validateFAQList(*faqs);
}

void Validator::validateCertificate() {
  const Json* list = editMember(params(), "certificates");
  if (list == nullptr) return;
  if (!list->is_array()) {
    Errors.emplace_back("certificates 必须为数组");
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (!entry.is_object()) continue;
    const std::string path = fmt::format("certificates[{}]", i);
    (void)requiredOp(entry, path, addDeleteOps());
    // The id is required for ADD and DELETE alike.
    if (editMissingText(entry, "id")) Errors.push_back(fmt::format("{} 缺少 id 字段", path));
  }
}

// Runs the same checks over the light and the deep list; only the test on negative value ids is
// limited to the light one. Either list may be absent.
void Validator::validateCustomization() {
  for (std::string_view key : {"lightCustomizations", "deepCustomizations"}) {
    auto list = params().find(std::string(key));
    if (list == params().end()) continue;
    if (!list->is_array()) {
      Errors.push_back(fmt::format("{} 必须为数组", key));
      continue;
    }
    for (std::size_t j = 0; j < list->size(); ++j) {
      Json& entry = (*list)[j];
      if (!entry.is_object()) continue;
      const std::string path = fmt::format("{}[{}]", key, j);
      const std::string op = requiredOp(entry, path, itemOps());
      // Both ids are needed for every operation, including DELETE. The two name texts further down
      // are asked for only on ADD.
      if (!editGiven(entry, "customizationItemId")) {
        Errors.push_back(fmt::format("{} {} 操作需提供 customizationItemId（从 dataSource 获取）", path, op));
      }
      if (!editGiven(entry, "customizationValueId")) {
        Errors.push_back(
            fmt::format("{} {} 操作需提供 customizationValueId（从 dataSource 的 valueDataSource 获取）", path, op));
      }
      if (op == "ADD") {
        for (std::string_view field : {"customizationItemName", "customizationValue"}) {
          if (editMissingText(entry, field)) Errors.push_back(fmt::format("{} ADD 操作需提供 {}", path, field));
        }
      }
      // A negative customizationValueId marks a custom value, which light customization does not
      // support. An id of -1 is therefore an error in lightCustomizations but passes this step in
      // deepCustomizations.
      if (key == "lightCustomizations") {
        const std::optional<double> valueId = numberValue(editMember(entry, "customizationValueId"));
        if (valueId && *valueId < 0) {
          Errors.push_back(fmt::format(
              "{} 轻定制不支持自定义值，customizationValueId 不能为负数，需从 dataSource 的 valueDataSource 中选择",
              path));
        }
      }
      fixDecimalInMap(entry, "additionalPrice", path + ".additionalPrice", 2);
      fixPositiveIntInMap(entry, "minOrderQuantity", path + ".minOrderQuantity");
    }
  }
}

// Checks the flag, repairs the two top-level numbers, then goes through the optional per-SKU list.
// Entries are taken by mutable reference so that a corrected samplePrice lands in params.
void Validator::validateSample() {
  if (const Json* support = editMember(params(), "supportSample"); support != nullptr && !support->is_boolean()) {
    Errors.push_back(fmt::format("supportSample 必须为布尔值（true/false），当前类型: {}", kind(*support)));
  }
  fixPositiveIntField("maxSampleQuantity");
  fixDecimalField("samplePrice", 2);
  auto services = params().find("skuSampleServices");
  if (services == params().end()) return;
  if (!services->is_array()) {
    Errors.emplace_back("skuSampleServices 必须为数组");
    return;
  }
  for (std::size_t i = 0; i < services->size(); ++i) {
    Json& entry = (*services)[i];
    if (!entry.is_object()) continue;
    const std::string path = fmt::format("skuSampleServices[{}]", i);
    (void)requiredOp(entry, path, addDeleteOps());
    fixDecimalInMap(entry, "samplePrice", path + ".samplePrice", 2);
  }
}

void Validator::validateSpecialService() {
  for (std::string_view key : {"warrantyEnabled", "afterSaleEnabled", "showroomEnabled", "privateProductEnabled",
                               "dropshippingEnabled", "designEnabled", "sampleEnabled"}) {
    // Only a JSON boolean will do: the string "true" or the number 1 is an error, not something to
    // convert.
    if (const Json* flag = editMember(params(), key); flag != nullptr && !flag->is_boolean()) {
      Errors.push_back(fmt::format("{} 必须为布尔值（true/false），当前类型: {}", key, kind(*flag)));
    }
  }
  // The loop above has already reported flags of the wrong type, so this helper and the
  // privateProductEnabled check below can return on them without a second error.
  validateTemplateWhenEnabled("afterSaleEnabled", "afterSaleTemplateId");
  validateTemplateWhenEnabled("showroomEnabled", "showroomTemplateId");
  const Json* privateFlag = editMember(params(), "privateProductEnabled");
  if (privateFlag == nullptr || !privateFlag->is_boolean()) return;
  const Json* buyers = editMember(params(), "buyerIds");
  // The flag works both ways: true needs a non-empty buyerIds array, and false refuses buyerIds.
  if (privateFlag->get<bool>()) {
    if (buyers == nullptr || !buyers->is_array() || buyers->empty()) {
      Errors.emplace_back("privateProductEnabled=true 时必须提供 buyerIds 且至少 1 项");
    }
  } else if (editGiven(params(), "buyerIds")) {
    Errors.emplace_back("privateProductEnabled=false 时禁止传入 buyerIds");
  }
}

// Requires a template id once its flag is true, and turns an id sent as text into a number. A flag
// that is absent or false leaves the template key unchecked.
void Validator::validateTemplateWhenEnabled(std::string_view flagKey, std::string_view templateKey) {
  const Json* flag = editMember(params(), flagKey);
  if (flag == nullptr || !flag->is_boolean() || !flag->get<bool>()) return;
  if (editMissingText(params(), templateKey)) {
    Errors.push_back(fmt::format("{}=true 时必须提供 {}", flagKey, templateKey));
    return;
  }
  // operator[] would insert a null for a missing key, so this must stay behind the missing check
  // above. The reference is mutable because the id may be replaced in place.
  Json& id = params()[std::string(templateKey)];
  if (id.is_string()) {
    // A copy, not a reference: assigning the number to id destroys the string, and the fix message
    // still needs the old text.
    const std::string text = id.get<std::string>();
    const std::optional<std::int64_t> n = parseBase10(text);
    if (!n || *n < 1) {
      Errors.push_back(fmt::format("{} 必须为正整数，当前值: {}", templateKey, text));
      return;
    }
    // "123" becomes the number 123 and is noted as a fix. "0" and "12a" have already ended in an
    // error with params unchanged.
    id = *n;
    Fixes.push_back(fmt::format("{}: \"{}\" → {}（dataSource 返回字符串，已转为数字）", templateKey, text, *n));
    return;
  }
  const std::optional<double> n = wholeNumber(&id);
  if (!n || *n < 1) Errors.push_back(fmt::format("{} 必须为正整数，当前值: {}", templateKey, editValueText(id)));
}

// Takes params and context by value, so repairs are made on the validator's own copy. The common
// checks run first and their errors lead the list; then the rule for the edit type runs, if there
// is one. No step stops the next, so one call reports problems from all of them.
ValidationResult validateProductEditParams(std::string_view editType, Json params, Json context) {
  Validator validator(std::move(params), std::move(context));
  validator.checkProductID();
  validator.checkUnknownFields(editType);
  if (auto r = typeRules().find(editType); r != typeRules().end()) (validator.*(r->second))();
  ValidationResult result;
  // Read before the move below, which may leave validator.Errors empty. Warnings and fixes do not
  // affect validity.
  result.Valid = validator.Errors.empty();
  result.Errors = std::move(validator.Errors);
  result.Warnings = std::move(validator.Warnings);
  result.Fixes = std::move(validator.Fixes);
  // Tests result.Fixes because validator.Fixes has just been moved from. The repaired parameters
  // are returned whole, and only if something was changed; they can accompany errors, so their
  // presence does not mean the edit is valid.
  if (!result.Fixes.empty()) result.FixedData = std::move(validator.params());
  return result;
}

// The first four keys are always written, with empty lists kept. fixedData is left out when
// nothing was repaired, so readers must test for the key.
Json resultJSON(const ValidationResult& result) {
  Json out = Json::object();
  out["valid"] = result.Valid;
  out["errors"] = result.Errors;
  out["warnings"] = result.Warnings;
  out["fixes"] = result.Fixes;
  if (result.FixedData) out["fixedData"] = *result.FixedData;
  return out;
}

}  // namespace sellbox::app::productedit
