// Validation and repair of the product items of a product JSON document before publishing: SKU prices, ladder
// quantities, attribute glyph variants and limits, and the back-fill from the AI-edited detail block.
// Everything is repaired in place and nothing fails: what cannot be fixed without guessing comes back as an
// issue {code, error, hint}, and in a list every element is checked before any is repaired.
#include "execpipeline/publish/item_validation.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/product_excel.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAIDetailKey = "agentEditAiDetailDTO";

// Symbols beyond ASCII and the currency block that the marketplace accepts
// in attribute text.
constexpr std::array<char32_t, 15> kAttrAllowedSymbols = {0x33A1, 0x2264, 0x2265, 0x003C, 0x2030,
                                                          0x00B1, 0x2103, 0x2109, 0x00B0, 0x03BC,
                                                          0x03A9, 0x2126, 0x00E9, 0x00B3, 0x00B2};

// Both sides are single code points, since each replacement is one symbol for one symbol. The
// target has to be a character that attrCharAllowed accepts, otherwise the repaired text would be
// rejected right after the repair.
struct RuneSwap {
  char32_t from;
  char32_t to;
};
// Look-alikes replaced automatically: they mean the very same symbol.
constexpr std::array<RuneSwap, 5> kAttrGlyphVariants = {
    {{0x00B5, 0x03BC}, {0x2267, 0x2265}, {0x2266, 0x2264}, {0x2A7E, 0x2265}, {0x2A7D, 0x2264}}};

// The suggestion is text and not a code point because one symbol may need several characters:
// U+338F becomes "kg" and U+2026 becomes three dots. It is shown in the issue hint and never
// written to the document.
struct RuneHint {
  char32_t from;
  std::string_view suggested;
};
// Only suggested in the hint: replacing them could change the meaning.
constexpr std::array<RuneHint, 37> kAttrPunctuationHints = {{
    {0x3001, ","},  {0x3002, "."},   {0xFF0C, ","},   {0xFF1A, ":"},   {0xFF1B, ";"},   {0xFF1C, "<"},
    {0xFF1E, ">"},  {0xFF08, "("},   {0xFF09, ")"},   {0xFF0B, "+"},   {0xFF0D, "-"},   {0xFF0F, "/"},
    {0x00A0, " "},  {0xFF5E, "~"},   {0x2013, "-"},   {0x2014, "-"},   {0x2018, "'"},   {0x2019, "'"},
    {0x201C, "\""}, {0x201D, "\""},  {0x2026, "..."}, {0x00D7, "x"},   {0x00F7, "/"},   {0x00B9, "1"},
    {0x2070, "0"},  {0x2074, "4"},   {0x338F, "kg"},  {0x3383, "mA"},  {0x339C, "mm"},  {0x339D, "cm"},
    {0x339E, "km"}, {0x33A5, "m3"},  {0x3396, "ml"},  {0x2113, "L"},   {0x00BD, "1/2"}, {0x00BC, "1/4"},
    {0x00BE, "3/4"},
}};

// The order is a priority. fixSKUPrices walks the list from the left and the first usable value
// becomes unitPrice, whatever the order in the JSON: with both skuPriceDTO and sku_price present,
// sku_price is taken.
constexpr std::string_view kPriceAliases[] = {"price", "skuPrice", "sku_price", "unit_price", "skuPriceDTO"};

Json issue(std::string_view code, std::string error, std::string_view hint) {
  Json out = Json::object();
  out["code"] = code;
  out["error"] = std::move(error);
  out["hint"] = hint;
  return out;
}

const Json* memberOf(const Json& object, std::string_view key) { return jsonstrict::Member(object, key); }

bool isNonEmptyList(const Json* value) { return value != nullptr && value->is_array() && !value->empty(); }

// A number as the messages print it.
std::string numberText(double d) { return plainValueText(Json(d)); }

// Pads to at least four hex digits, so 0xB5 prints as U+00B5, while code points above U+FFFF print
// with as many digits as they need.
std::string codePoint(char32_t c) { return fmt::format("U+{:04X}", static_cast<unsigned>(c)); }

// Expects text that has already been through normalizeAttrText: the table holds U+03BC but not its
// look-alike U+00B5, which would be refused here if it had not been replaced first.
bool attrCharAllowed(char32_t c) {
  return c <= 127 || (c >= 0x20A0 && c <= 0x20CF) ||
         std::find(kAttrAllowedSymbols.begin(), kAttrAllowedSymbols.end(), c) != kAttrAllowedSymbols.end();
}

// The order of the keys is their priority, and an explicit null counts as absent:
// {"fixedPrice":null,"unitPrice":"9.9"} yields "9.9". The pointer refers into the object and is
// valid only while that object is unchanged.
const Json* firstPresent(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json* v = memberOf(object, key); v != nullptr && !v->is_null()) return v;
  }
  return nullptr;
}

// Works in two stages whose order matters: first the aliases are folded into unitPrice, then a
// textual unitPrice is turned into a number. A price that arrived as alias text is thus converted
// too: {"skuPrice":{"price":"7"}} becomes "7" and then 7.0, with one note for each stage.
void fixSKUPrices(Json& sku, std::size_t i, ProductItemCheck& out) {
  // Issue texts count SKUs from 1, while fix notes use the 0-based array index.
  const std::size_t n = i + 1;
  for (std::string_view alias : kPriceAliases) {
    auto it = sku.find(std::string(alias));
    if (it == sku.end()) continue;
    // The value is moved out before the erase, which destroys the member and invalidates the
    // iterator. The alias goes in every case, even when its value is not used.
    Json value = std::move(*it);
    sku.erase(it);
    if (value.is_object()) {
      // The inner value lives inside the object about to be overwritten, so a copy is made before
      // the assignment.
      if (const Json* inner = firstPresent(value, {"fixedPrice", "unitPrice", "price"})) value = Json(*inner);
    }
    // A filled unitPrice wins over any alias, and a null alias must not create a null unitPrice.
    // In both cases the alias is dropped with a note and its value is lost.
    if (hasNonEmpty(memberOf(sku, "unitPrice")) || value.is_null()) {
      out.FixNotes.push_back(fmt::format("sku[{}] 删除非法价格字段 {}", i, alias));
    } else {
      sku["unitPrice"] = std::move(value);
      out.FixNotes.push_back(fmt::format("sku[{}].{} → unitPrice", i, alias));
    }
  }
  // Looked up only after the loop, because erasing and adding members invalidates iterators into
  // the SKU. A missing price or one that is not text is left as it is and raises no issue here.
  auto price = sku.find("unitPrice");
  if (price == sku.end() || !price->is_string()) return;
  const std::string raw = price->get<std::string>();
  if (auto number = strutil::ParseFloat64(strutil::TrimView(raw))) {
    *price = *number;
    out.FixNotes.push_back(fmt::format("sku[{}].unitPrice 字符串转数字", i));
  } else {
    // The unreadable text stays in the document, so "12元" is reported and can still be seen in
    // place; no number is guessed from its leading digits.
    out.Issues.push_back(issue(kJSONValSKUBadPrice,
                               fmt::format("SKU{} 的 unitPrice 不是合法数字: {}", n, strutil::QuotePrintable(raw)),
                               "将 trade.sku[].unitPrice 改为数字类型, 如 120.0"));
  }
}

// Ladder quantities start at the minimum order quantity and rise strictly.
void fixLadders(Json& trade, ProductItemCheck& out) {
  // An absent, non-array or empty ladder list ends the method here, and moq then stays in the
  // trade block.
  Json* ladders = nullptr;
  if (auto it = trade.find("ladderPrices"); it != trade.end() && it->is_array() && !it->empty()) ladders = &*it;
  if (ladders == nullptr) return;
  // Without a readable moq there is no starting point, so no quantity is changed, not even in a
  // falling sequence such as 5, 1. With moq 10 the quantities 5, 8, 20 become 10, 11, 20.
  if (auto moq = toFloat(memberOf(trade, "moq"))) {
    Json& first = (*ladders)[0];
    if (first.is_object()) {
      // Only a readable quantity that differs is aligned; a first step without one does not get
      // one added.
      if (auto old = toFloat(memberOf(first, "minQuantity")); old && *old != *moq) {
        first["minQuantity"] = *moq;
        out.FixNotes.push_back(
            fmt::format("ladderPrices[0].minQuantity {} → {} (对齐 moq)", numberText(*old), numberText(*moq)));
      }
    }
    // Starting from moq keeps the later steps above it even when the first step is no object or
    // has no readable quantity. With moq 2.5 and only the third step readable as 2, that step is
    // raised to 3.5.
    double prev = *moq;
    for (std::size_t k = 0; k < ladders->size(); ++k) {
      Json& ladder = (*ladders)[k];
      if (!ladder.is_object()) continue;
      auto q = toFloat(memberOf(ladder, "minQuantity"));
      if (!q) continue;
      // The first step was set to moq just above, so it equals prev and would fail the strict
      // comparison; it is accepted as it stands.
      if (k == 0 || *q > prev) {
        prev = *q;
        continue;
      }
      const double raised = prev + 1;
      ladder["minQuantity"] = raised;
      out.FixNotes.push_back(fmt::format("ladderPrices[{}].minQuantity {} → {} (必须大于前一档)", k, numberText(*q),
                                         numberText(raised)));
      // The raised value becomes the new floor, so that a run of low steps keeps rising: after 10,
      // the quantities 8 and 8 become 11 and 12.
      prev = raised;
    }
  }
  // The field is removed whether or not it was readable. This comes last because erasing a member
  // of an ordered_json shifts the ones after it, and the ladders pointer refers into trade.
  if (trade.contains("moq")) {
    trade.erase("moq");
    out.FixNotes.emplace_back("存在 ladderPrices, 删除互斥字段 moq");
  }
}

// Builds exactly one entry per URL and pairs it by position with the old entry, whose other
// members survive. With three old entries and two URLs the third old entry disappears.
void rebuildImages(Json& detail, std::string_view field, const std::vector<std::string>& urls,
                   std::string_view defaultSetID) {
  // This points into detail, so the new list is built separately and stored only after the last
  // read of the old one.
  const Json* existing = memberOf(detail, field);
  Json rebuilt = Json::array();
  for (std::size_t j = 0; j < urls.size(); ++j) {
    Json entry = Json::object();
    if (existing != nullptr && existing->is_array() && j < existing->size() && (*existing)[j].is_object()) {
      entry = (*existing)[j];
    }
    // The index is always rewritten to the 0-based position, so an old entry numbered 9 in first
    // place becomes 0.
    entry["imageIndex"] = j;
    entry["newImageUrl"] = urls[j];
    // An imageSetId that the old entry already carried is kept; the default fills only an absent
    // or empty one.
    if (!hasNonEmpty(memberOf(entry, "imageSetId"))) entry["imageSetId"] = defaultSetID;
    rebuilt.push_back(std::move(entry));
  }
  detail[std::string(field)] = std::move(rebuilt);
}

// Returns a pointer into the object to avoid a copy, valid until the object changes. A member of
// another type counts as absent, so a numeric answer such as 5 is treated like a missing one.
const std::string* stringMember(const Json& object, std::string_view key) {
  const Json* v = memberOf(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The empty result lets callers tell "no readable number" from zero, and they then leave the value
// alone. Text is trimmed first, so " 2.5 " reads as 2.5.
std::optional<double> toFloat(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (jsonstrict::IsNumberLiteral(*value)) return strutil::ParseFloat64(jsonstrict::NumberText(*value));
  if (value->is_string()) return strutil::ParseFloat64(strutil::TrimView(value->get_ref<const std::string&>()));
  return std::nullopt;
}

// The result decides which limits validateProductAttrs applies. The texts " 7 " and "+9" are real
// ids, while "", "x" and "0" mark a custom attribute.
bool isCustomProductAttr(const Json* id) {
  if (id == nullptr || id->is_null()) return true;
  auto positiveInteger = [](std::string_view text) {
    auto n = strutil::ParseInt64(text);
    return n && *n >= 1;
  };
  if (id->is_string()) return !positiveInteger(strutil::TrimView(id->get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(*id)) return !positiveInteger(jsonstrict::NumberText(*id));
  // Must stand before the signed branch: is_number_integer is also true for unsigned values, and
  // an id above the signed 64-bit range would come out negative there and look custom.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>() < 1;
  if (id->is_number_integer()) return id->get<std::int64_t>() < 1;
  // A decoded double was written with a point or an exponent (5.0, 2.5):
  // not a base-10 integer id, so custom, as such number text is.
  return true;
}

// Copies the text rune by rune, swapping the look-alikes and recording each swap, repeated ones
// included. "≧5kg" gives "≥5kg" with the single change '≧'(U+2267)→'≥'.
NormalizedAttrText normalizeAttrText(std::string_view text) {
  NormalizedAttrText out;
  out.Text.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    // Bytes that do not decode are never compared with the table. They are copied through
    // unchanged, so the repair neither drops nor alters malformed input.
    const auto* swap = r.valid ? std::find_if(kAttrGlyphVariants.begin(), kAttrGlyphVariants.end(),
                                              [&](const RuneSwap& s) { return s.from == r.cp; })
                               : kAttrGlyphVariants.end();
    if (swap == kAttrGlyphVariants.end()) {
      out.Text.append(text.substr(i, r.size));
    } else {
      strutil::AppendRune(out.Text, swap->to);
      out.Changes.push_back(
          fmt::format("{}({})→{}", strutil::QuoteRune(swap->from), codePoint(swap->from), strutil::QuoteRune(swap->to)));
    }
    i += r.size;
  }
  return out;
}

std::string normalizeAttrFieldInPlace(Json& attr, std::string_view field, std::size_t index,
                                      std::vector<std::string>& notes) {
  const Json* value = memberOf(attr, field);
  if (value == nullptr || value->is_null()) return {};
  NormalizedAttrText normalized = normalizeAttrText(jsonScalarText(*value));
  // Writing back only on a change keeps the JSON type of untouched values: a numeric 5.0 stays a
  // number although its text is what gets checked.
  if (!normalized.Changes.empty()) {
    attr[std::string(field)] = normalized.Text;
    notes.push_back(
        fmt::format("attr[{}].{} 字形变体归一化 {}", index, field, strutil::Join(normalized.Changes, " ")));
  }
  return std::move(normalized.Text);
}

// The text must be the one returned by normalizeAttrFieldInPlace, or look-alikes that are repaired
// automatically would be reported. Empty text raises nothing, so a missing name or value is not an
// issue here.
void validateAttrField(std::vector<Json>& issues, std::size_t index, std::string_view text, std::string_view field,
                       std::size_t limit, std::string_view label) {
  if (text.empty()) return;
  for (std::size_t i = 0; i < text.size();) {
    const strutil::Rune r = strutil::DecodeRune(text, i);
    // Advances before the test so that the continue below moves on to the next rune.
    i += r.size;
    if (attrCharAllowed(r.cp)) continue;
    const auto* hint = std::find_if(kAttrPunctuationHints.begin(), kAttrPunctuationHints.end(),
                                    [&](const RuneHint& h) { return h.from == r.cp; });
    // A character without a table entry, such as the full-width digit '５', gets only the general
    // advice to rewrite it.
    const std::string suggestion =
        hint == kAttrPunctuationHints.end()
            ? std::string("请改写为允许的字符")
            : fmt::format("将 {}({}) 替换为 {}", strutil::QuoteRune(r.cp), codePoint(r.cp),
                          strutil::QuotePrintable(hint->suggested));
    issues.push_back(issue(
        kJSONValAttrForbiddenChar,
        fmt::format("basicInfo.attr[{}].{}({})含不允许的字符 {}({}): {}", index, field, label, strutil::QuoteRune(r.cp),
                    codePoint(r.cp), strutil::QuotePrintable(text)),
        fmt::format("{}; {}。修正 basicInfo.attr[{}].{} 后重试", suggestion,
                    "仅允许 ASCII 字符、货币符号(€ 等 U+20A0–U+20CF)与 ㎡≤≥‰±℃℉°μΩé²³", index, field)));
    // Stopping here means that a text which is both too long and has a forbidden character reports
    // only the character; the length shows up on the next run, once that is corrected.
    return;
  }
  // Counts code points and not bytes, so "中" is 1 although it takes three bytes in UTF-8. The
  // limit itself is allowed: with a limit of 40, 40 characters pass and 41 fail.
  const std::size_t length = strutil::RuneCount(text);
  if (length > limit) {
    issues.push_back(issue(kJSONValAttrTooLong,
                           fmt::format("basicInfo.attr[{}].{}({})长度 {} 超过上限 {}: {}", index, field, label, length,
                                       limit, strutil::QuotePrintable(text)),
                           fmt::format("将 basicInfo.attr[{}].{} 缩短到 {} 个字符以内(当前 {})后重试", index, field,
                                       limit, length)));
  }
}

// Repairs and checks each element independently, so a bad one does not hide problems in the
// others. An absent attr, or one that is not an array, gives an empty result.
ProductItemCheck validateProductAttrs(Json& basicInfo) {
  ProductItemCheck out;
  if (!basicInfo.is_object()) return out;
  auto attrs = basicInfo.find("attr");
  if (attrs == basicInfo.end() || !attrs->is_array()) return out;
  for (std::size_t i = 0; i < attrs->size(); ++i) {
    Json& attr = (*attrs)[i];
    if (!attr.is_object()) {
      out.Issues.push_back(issue(kJSONValAttrBadType, fmt::format("basicInfo.attr[{}] 不是对象", i),
                                 "attr 的每个元素必须是形如 {\"attrNameId\":..., \"attrName\":\"...\", "
                                 "\"attrValue\":\"...\"} 的 JSON 对象"));
      continue;
    }
    const bool custom = isCustomProductAttr(memberOf(attr, "attrNameId"));
    // The name is normalised for every attribute, but its characters and length are checked only
    // for custom ones; with a real attrNameId only the value is checked, and against a tighter
    // limit of 50 instead of 70.
    const std::string name = normalizeAttrFieldInPlace(attr, "attrName", i, out.FixNotes);
    const std::string value = normalizeAttrFieldInPlace(attr, "attrValue", i, out.FixNotes);
    if (custom) {
      validateAttrField(out.Issues, i, name, "attrName", 40, "自定义属性名");
      validateAttrField(out.Issues, i, value, "attrValue", 70, "自定义属性值");
    } else {
      validateAttrField(out.Issues, i, value, "attrValue", 50, "属性值");
    }
  }
  return out;
}

// The steps depend on their order: blocks are created first, the AI block is read before it is
// removed, and members are examined only once basicInfo and trade are known to be objects. Apart
// from those early exits, one problem does not stop the later checks, so a single call reports as
// much as it can.
ProductItemCheck validateAndFixProductItem(Json& item, bool strip) {
  ProductItemCheck out;
  if (!item.is_object()) {
    // Callers hand only objects; anything else would have no blocks to repair.
    Json bad = Json::object();
    bad["code"] = kJSONValItemBadType;
    bad["error"] = "product item is not a JSON object";
    out.Issues.push_back(std::move(bad));
    return out;
  }
  for (const char* block : {"basicInfo", "trade", "fulfillment", "detail"}) {
    // Only an absent block is created. A block that is present but null is kept and, for basicInfo
    // and trade, reported below.
    if (!item.contains(block)) item[block] = Json::object();
  }
  if (strip) {
    // The back-fill must run before the strip, which deletes the block it reads from. The null
    // keep set lets it overwrite every field for which the block has content.
    if (Json& detail = item["detail"]; detail.is_object()) backfillFromAIDetailExcept(detail, nullptr);
    stripAgentEditAIDetail(item);
  }
  // These references are taken only after the blocks were added and the strip has run, since
  // adding or erasing members of an ordered_json can move the others and leave earlier references
  // dangling.
  Json& basicInfo = item["basicInfo"];
  Json& trade = item["trade"];
  if (!basicInfo.is_object()) {
    out.Issues.push_back(issue(kJSONValMissingBlock, "basicInfo 不是对象", "确保 basicInfo 为 JSON 对象"));
  }
  if (!trade.is_object()) {
    out.Issues.push_back(issue(kJSONValMissingBlock, "trade 不是对象", "确保 trade 为 JSON 对象"));
  }
  // Both blocks are tested before returning, so two bad blocks give two issues. The code below
  // searches them as objects and must not run on anything else.
  if (!out.Issues.empty()) return out;

  if (!hasNonEmpty(memberOf(basicInfo, "productTitle"))) {
    out.Issues.push_back(
        issue(kJSONValMissingTitle, "缺少必填字段: 标题(productTitle)", "在 basicInfo.productTitle 中补充英文标题"));
  }
  if (!isNonEmptyList(memberOf(basicInfo, "images"))) {
    out.Issues.push_back(issue(kJSONValMissingImage, "缺少商品图片", "在 basicInfo.images[] 中至少补充 1 张图片 URL"));
  }
  ProductItemCheck attrs = validateProductAttrs(basicInfo);
  // Nothing has written a fix note before this point, so the assignment loses none.
  out.FixNotes = std::move(attrs.FixNotes);
  for (Json& i : attrs.Issues) out.Issues.push_back(std::move(i));

  auto skus = trade.find("sku");
  if (skus == trade.end() || !skus->is_array() || skus->empty()) {
    out.Issues.push_back(
        issue(kJSONValEmptySKU, "SKU 列表为空", "至少构造 1 个 SKU 对象(含 skuCode 和 skuAttributes)"));
  } else {
    for (std::size_t i = 0; i < skus->size(); ++i) {
      Json& sku = (*skus)[i];
      const std::size_t n = i + 1;
      if (!sku.is_object()) {
        out.Issues.push_back(issue(kJSONValSKUBadType, fmt::format("SKU{} 不是对象", n), "每个 SKU 必须是 JSON 对象"));
        continue;
      }
      if (!isNonEmptyList(memberOf(sku, "skuAttributes"))) {
        out.Issues.push_back(issue(kJSONValSKUNoAttr, fmt::format("SKU{} 缺少 skuAttributes", n),
                                   "为每个 SKU 补充 skuAttributes 数组(至少 1 项)"));
      }
      // Runs even when skuAttributes is missing, so the price is repaired anyway and one SKU can
      // yield two issues.
      fixSKUPrices(sku, i, out);
    }
  }
  // Kept after the SKU loop because it may erase moq from trade, which would invalidate the skus
  // iterator.
  fixLadders(trade, out);
  return out;
}

// Collects pointers to the items first and repairs them afterwards. The pointers stay usable only
// as long as the document lives and its list is not resized. An empty list gives no items and no
// issues.
PreparedProductItems PrepareProductPublishItems(Json& document, bool strip) {
  PreparedProductItems out;
  if (document.is_object()) {
    out.Items.push_back(&document);
  } else if (document.is_array()) {
    // Every element is checked before any is repaired: a bad list changes nothing.
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (!document[i].is_object()) {
        Json bad = Json::object();
        bad["code"] = kJSONValItemBadType;
        bad["error"] = "product item is not a JSON object";
        bad["item"] = i + 1;
        out.Issues.push_back(std::move(bad));
        return out;
      }
    }
    for (Json& element : document) out.Items.push_back(&element);
  } else {
    Json bad = Json::object();
    bad["code"] = kJSONValTopBadType;
    bad["error"] = "product JSON must be an object or array";
    out.Issues.push_back(std::move(bad));
    return out;
  }
  for (std::size_t n = 0; n < out.Items.size(); ++n) {
    ProductItemCheck check = validateAndFixProductItem(*out.Items[n], strip);
    for (std::string& note : check.FixNotes) out.FixNotes.push_back(std::move(note));
    for (Json& found : check.Issues) {
      // The item check does not know its position, so the 1-based number is added here, also for a
      // document that is a single object. Fix notes carry no item number.
      found["item"] = n + 1;
      out.Issues.push_back(std::move(found));
    }
  }
  return out;
}

// Flattens extend[] → value[] → componentList[] into one list in document order, skipping parts of
// the wrong type. The pointers must be used up before detail is changed.
std::vector<const Json*> aiExtendEntries(const Json& detail, std::string_view key) {
  std::vector<const Json*> out;
  const Json* dto = memberOf(detail, kAIDetailKey);
  if (dto == nullptr || !dto->is_object()) return out;
  const Json* extend = memberOf(*dto, "extend");
  if (extend == nullptr || !extend->is_array()) return out;
  for (const Json& entry : *extend) {
    const std::string* entryKey = stringMember(entry, "key");
    if (entryKey == nullptr || *entryKey != key) continue;
    const Json* values = memberOf(entry, "value");
    if (values != nullptr && values->is_array()) {
      for (const Json& value : *values) {
        const Json* components = memberOf(value, "componentList");
        if (components == nullptr || !components->is_array()) continue;
        for (const Json& component : *components) {
          if (component.is_object()) out.push_back(&component);
        }
      }
    }
    // Only the first entry with the key counts, even if it held no components; a second
    // "highlights" entry is never read.
    break;
  }
  return out;
}

// Takes the non-empty src texts of the "SingleImg" components in document order; image URLs listed
// under other component types are ignored.
std::vector<std::string> aiExtendImages(const Json& detail, std::string_view key) {
  std::vector<std::string> out;
  for (const Json* component : aiExtendEntries(detail, key)) {
    const std::string* type = stringMember(*component, "componentType");
    if (type == nullptr || *type != "SingleImg") continue;
    const Json* urls = memberOf(*component, "imageUrls");
    if (urls == nullptr || !urls->is_array()) continue;
    for (const Json& url : *urls) {
      if (const std::string* src = stringMember(url, "src"); src != nullptr && !src->empty()) out.push_back(*src);
    }
  }
  return out;
}

// Unlike the image and FAQ readers this does not look at componentType: the first component with a
// non-empty text wins.
std::string aiExtendText(const Json& detail, std::string_view key) {
  for (const Json* component : aiExtendEntries(detail, key)) {
    if (const std::string* text = stringMember(*component, "text"); text != nullptr && !text->empty()) return *text;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> aiExtendFAQs(const Json& detail) {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = [](const Json& object, std::string_view key) {
    const std::string* s = stringMember(object, key);
    return s != nullptr ? *s : std::string();
  };
  for (const Json* component : aiExtendEntries(detail, "faq")) {
    const std::string* type = stringMember(*component, "componentType");
    if (type == nullptr || *type != "FAQ") continue;
    const Json* list = memberOf(*component, "faqList");
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& faq : *list) {
      if (!faq.is_object()) continue;
      std::string question = text(faq, "question");
      std::string answer = text(faq, "answers");
      // The "answers" member has priority; "answer" is read only when the first is absent, empty
      // or not text.
      if (answer.empty()) answer = text(faq, "answer");
      if (question.empty() && answer.empty()) continue;
      out.emplace_back(std::move(question), std::move(answer));
    }
  }
  return out;
}

// Each reader walks detail again and returns copies, so writing one field cannot disturb the
// reading of the next. A field is replaced only when the block has content for it; an empty result
// leaves the old value.
void backfillFromAIDetailExcept(Json& detail, const std::set<std::string, std::less<>>* keep) {
  if (!detail.is_object() || !detail.contains(kAIDetailKey)) return;
  // A null keep set means that nothing is protected and every field may be filled.
  auto wanted = [keep](std::string_view field) { return keep == nullptr || !keep->contains(field); };
  if (wanted("productSellingPoint")) {
    if (std::string text = aiExtendText(detail, "highlights"); !text.empty()) detail["productSellingPoint"] = text;
  }
  // The field name is also the key looked up in the block; the second text is the imageSetId given
  // to entries that have none.
  const std::pair<std::string_view, std::string_view> imageFields[] = {{"detailImage", "350"}, {"companyImage", "750"}};
  for (const auto& [field, setID] : imageFields) {
    if (!wanted(field)) continue;
    if (std::vector<std::string> urls = aiExtendImages(detail, field); !urls.empty()) {
      rebuildImages(detail, field, urls, setID);
    }
  }
  if (wanted("companyDesc")) {
    if (std::string text = aiExtendText(detail, "company_desc"); !text.empty()) detail["companyDesc"] = text;
  }
  if (wanted("faqs")) {
    std::vector<std::pair<std::string, std::string>> pairs = aiExtendFAQs(detail);
    if (!pairs.empty()) {
      Json faqs = Json::array();
      for (std::size_t k = 0; k < pairs.size(); ++k) {
        // The numbering starts at 1 and runs over the pairs already filtered by aiExtendFAQs, so
        // dropped pairs leave no gap.
        faqs.push_back(Json{{"question", pairs[k].first}, {"answer", pairs[k].second}, {"sortOrder", k + 1}});
      }
      detail["faqs"] = std::move(faqs);
    }
  }
}

void stripAgentEditAIDetail(Json& value) {
  if (value.is_object()) {
    // The flag is reset only where it stands beside the block, so this test has to come before the
    // erase. An isAiEdit without the block keeps its value.
    if (value.contains(kAIDetailKey) && value.contains("isAiEdit")) value["isAiEdit"] = false;
    value.erase(std::string(kAIDetailKey));
    // The block is already gone when the descent starts, so its own content is not walked.
    for (Json& inner : value) stripAgentEditAIDetail(inner);
  } else if (value.is_array()) {
    for (Json& element : value) stripAgentEditAIDetail(element);
  }
}

}  // namespace sellbox::execpipeline
