// The checks and corrections that the per-type rules share: numbers,
// rounding fixes, operation types, entry keys, marketing texts and the
// operation lists (ladders, attributes, images, FAQs).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/productedit/edit_validator.hpp"
#include "app/productedit/edit_values.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::app::productedit {
namespace {

// Gives the place of a list entry as messages show it: key "faqs" with index 0 becomes faqs[0], so
// list positions count from zero.
std::string entryPath(std::string_view key, std::size_t i) { return fmt::format("{}[{}]", key, i); }

// The code points of a text, each as its UTF-8 form.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    // The decoded size moves pos forward, so a three-byte character becomes one element and pos
    // goes from 0 to 3.
    const strutil::Rune r = strutil::DecodeRune(text, pos);
    out.emplace_back(text.substr(pos, r.size));
    pos += r.size;
  }
  return out;
}

}  // namespace

// Tries native JSON numbers first, then the literals that jsonstrict keeps as text. A null pointer
// or a value that is no number gives nullopt, which decimalFix and intFix turn into an error.
std::optional<double> numberValue(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() || value->is_number_unsigned() || value->is_number_float()) {
    return value->get<double>();
  }
  if (!jsonstrict::IsNumberLiteral(*value)) return std::nullopt;
  const std::string text = jsonstrict::NumberText(*value);
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The literal must be consumed to its end and fit a double: 1e999 is out of range and gives
  // nullopt, not infinity.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Rounds half up to the given number of places. With two places, 12.346 scales to 1234.6, floors
// to 1235 after adding 0.5, and gives 12.35 with a message. An unchanged value has an empty
// message, and a negative one is refused.
DecimalFixResult decimalFix(const Json* value, std::string_view path, int places) {
  const std::optional<double> n = numberValue(value);
  if (!n || *n < 0) return {fmt::format("{} 必须为非负数，当前值: {}", path, editValueText(value)), false, 0};
  const double p = std::pow(10.0, places);
  const double r = std::floor(*n * p + 0.5) / p;
  // A value so large that scaling overflows has no decimals to round.
  if (r == *n || !std::isfinite(r)) return {"", true, *n};
  return {fmt::format("{}: {} → {}（四舍五入到{}位小数）", path, editValueText(*n), editValueText(r), places), true, r};
}

IntFixResult intFix(const Json* value, std::string_view path, bool positiveOnly) {
  const std::optional<double> n = numberValue(value);
  if (!n) return {0, fmt::format("{} 必须为数字，当前值: {}", path, editValueText(value)), false};
  const double r = std::floor(*n + 0.5);
  if (positiveOnly && r <= 0) return {0, fmt::format("{} 必须为正整数，当前值: {}", path, editValueText(value)), false};
  if (!positiveOnly && r < 0)
    return {0, fmt::format("{} 必须为非负整数，当前值: {}", path, editValueText(value)), false};
  // A whole number returns Value 0 with an empty message. That 0 is not a result: recordFix
  // ignores the replacement when there is no message.
  if (r == *n) return {0, "", true};
  // A value with a fraction is far below 2^63, so the integer is exact.
  const auto rounded = static_cast<std::int64_t>(r);
  return {rounded, fmt::format("{}: {} → {}（四舍五入为整数）", path, editValueText(*n), rounded), true};
}

// Trims each line and drops blank ones, so "a", an empty line and " b " give two entries.
// Positions in the result therefore count non-empty lines, not lines of the source text.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : strutil::Split(text, "\n")) {
    std::string_view line = strutil::TrimSpace(piece);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Validator::Validator(Json params, Json context)
    : params_(std::move(params)), context_(std::move(context)) {}

// Sorts a fixer's outcome into three cases. A refusal adds an error and leaves the value alone, a
// message on an accepted value replaces it and logs the fix, and an empty message changes nothing,
// so the value keeps its original form.
void Validator::recordFix(Json& value, bool accepted, std::string message, Json replacement) {
  if (!accepted) {
    Errors.push_back(std::move(message));
  } else if (!message.empty()) {
    value = std::move(replacement);
    Fixes.push_back(std::move(message));
  }
}

void Validator::fixDecimalAt(Json& object, std::string_view key, std::string_view path, int places) {
  auto it = object.find(std::string(key));
  // A missing key is skipped without an error, so these fixers can be called on optional fields;
  // presence has to be checked separately.
  if (it == object.end()) return;
  DecimalFixResult r = decimalFix(&*it, path, places);
  recordFix(*it, r.Accepted, std::move(r.Message), Json(r.Rounded));
}

void Validator::fixIntAt(Json& object, std::string_view key, std::string_view path, bool positiveOnly) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return;
  IntFixResult r = intFix(&*it, path, positiveOnly);
  recordFix(*it, r.Accepted, std::move(r.Message), Json(r.Value));
}

// For top-level fields the key also serves as the path in messages. The InMap variants take a
// separate path because their key sits inside a list entry.
void Validator::fixDecimalField(std::string_view key, int places) {
  fixDecimalAt(params(), key, key, places);
}
void Validator::fixPositiveIntField(std::string_view key) { fixIntAt(params(), key, key, true); }
void Validator::fixNonNegativeIntField(std::string_view key) { fixIntAt(params(), key, key, false); }
void Validator::fixDecimalInMap(Json& entry, std::string_view key, std::string_view path, int places) {
  fixDecimalAt(entry, key, path, places);
}
void Validator::fixPositiveIntInMap(Json& entry, std::string_view key, std::string_view path) {
  fixIntAt(entry, key, path, true);
}
void Validator::fixNonNegativeIntInMap(Json& entry, std::string_view key, std::string_view path) {
  fixIntAt(entry, key, path, false);
}

// Returns the text even when it is not allowed. Callers compare it with the operation names, so an
// unknown one matches no branch and its field checks are skipped. An operationType that is not a
// string counts as missing.
std::string Validator::requiredOp(const Json& entry, std::string_view path, const NameSet& allowed) {
  const Json* op = editMember(entry, "operationType");
  std::string text = op != nullptr && op->is_string() ? op->get<std::string>() : std::string();
  if (text.empty()) {
    Errors.push_back(fmt::format("{} operationType 必填", path));
  } else if (!allowed.contains(text)) {
    Errors.push_back(fmt::format("{} operationType 无效: {}", path, text));
  }
  return text;
}

void Validator::checkUnknownMapFields(const Json& entry, const NameSet& allowed, std::string_view path) {
  std::vector<std::string> unknown;
  // Sorted keys keep the message the same whatever order the input had. All unknown keys of one
  // entry share a single error.
  for (const std::string& key : jsonstrict::SortedKeys(entry)) {
    if (!allowed.contains(key)) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  std::string message = fmt::format("{} 含无效字段 {}", path, editListText(unknown));
  std::vector<std::string> hints;
  for (const std::string& key : unknown) {
    // Only keys with a known alias get a hint; the others are just listed as invalid.
    auto alias = attrKeyAliases().find(key);
    if (alias != attrKeyAliases().end()) hints.push_back(key + "→" + alias->second);
  }
  if (!hints.empty()) message += "，请修正: " + strutil::Join(hints, ", ");
  Errors.push_back(std::move(message));
}

// Appends errors and never changes the text. With perLine, each non-empty line has its first word
// checked and the repeat count is skipped; otherwise the text is handled as one piece. A maxChars
// of 0 turns the length limit off, which counts code points, not bytes.
void Validator::checkMarketingText(std::string_view label, std::string_view text, std::size_t maxChars,
                                              bool perLine) {
  if (maxChars > 0) {
    const std::size_t count = strutil::RuneCount(text);
    if (count > maxChars) Errors.push_back(fmt::format("{}长度 {} 超过 {} 字符上限", label, count, maxChars));
  }
  const std::string lower = strutil::LowerUTF8(text);
  for (const std::string& word : forbiddenWords()) {
    // This is a substring search, so a listed word is also found inside a longer one. The text is
    // lowered first, so an entry with capitals in the word list would not match.
    if (lower.find(word) != std::string::npos) Errors.push_back(fmt::format("{}包含敏感词: {}", label, word));
  }
  std::vector<std::string> symbols;
  for (const std::string& c : characters(text)) {
    // Each symbol is reported once, in order of first appearance, however often it occurs.
    if (forbiddenSymbols().contains(c) && std::find(symbols.begin(), symbols.end(), c) == symbols.end()) {
      symbols.push_back(c);
    }
  }
  if (!symbols.empty()) Errors.push_back(fmt::format("{}包含特殊符号: {}", label, strutil::Join(symbols, "")));

  const std::vector<std::string> lines = perLine ? nonEmptyLines(text) : std::vector<std::string>{std::string(text)};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view head = lines[i];
    // Only the part before the first colon is examined, so "With lid: keeps heat" is judged by
    // "with". A line that starts with a colon has no words left and is skipped.
    if (const std::size_t colon = head.find(':'); colon != std::string_view::npos) head = head.substr(0, colon);
    const std::vector<std::string> words = strutil::SpaceFields(strutil::TrimSpace(head));
    if (words.empty()) continue;
    const std::string first = strutil::LowerUTF8(words.front());
    if (!smallWords().contains(first)) continue;
    Errors.push_back(perLine ? fmt::format("{}第{}条首词为介词: {}", label, i + 1, first)
                             : fmt::format("{}首词为介词: {}", label, first));
  }
  if (perLine) return;
  // Counted per word, reported in order of first occurrence.
  std::vector<std::string> order;
  std::map<std::string, int, std::less<>> counts;
  // Words are split at white space alone, so "bottle" and "bottle," count separately. Counting
  // uses the lowered text, so "Bottle" and "bottle" are one word.
  for (const std::string& word : strutil::SpaceFields(lower)) {
    if (counts[word]++ == 0) order.push_back(word);
  }
  for (const std::string& word : order) {
    const int n = counts[word];
    // Three uses pass and the fourth is an error. Small words are exempt, as they repeat
    // naturally.
    if (n >= 4 && !smallWords().contains(word)) {
      Errors.push_back(fmt::format("{}中单词 '{}' 重复 {} 次（上限 3 次）", label, word, n));
    }
  }
}

// Checks one list of quantity tiers, either prices or delivery periods, and corrects its numbers
// in place. The field checks run per entry, while the order check at the end compares the tiers
// being added with each other.
void Validator::validateLadder(std::string_view key, std::string_view quantityKey, std::string_view valueKey,
                                          bool period) {
  auto it = params().find(std::string(key));
  if (it == params().end()) return;
  if (!it->is_array()) {
    Errors.push_back(fmt::format("{} 必须为数组", key));
    return;
  }
  std::vector<double> tiers;
  std::size_t objects = 0;
  // Stays true only if every object entry is a DELETE; a missing or invalid operation clears it.
  // Entries that are not objects are not counted, and objects keeps an empty list from raising the
  // warning.
  bool allDelete = true;
  for (std::size_t i = 0; i < it->size(); ++i) {
    Json& entry = (*it)[i];
    if (!entry.is_object()) continue;
    ++objects;
    const std::string path = entryPath(key, i);
    const std::string op = requiredOp(entry, path, itemOps());
    if (op != "DELETE") allDelete = false;
    if (op == "ADD") {
      for (std::string_view k : {quantityKey, valueKey}) {
        if (!editGiven(entry, k)) Errors.push_back(fmt::format("{}[{}] ADD 操作需提供 {}", key, i, k));
      }
    } else if ((op == "EDIT" || op == "DELETE") && !editGiven(entry, "ladderIndex")) {
      Errors.push_back(fmt::format("{}[{}] {} 操作需提供 ladderIndex", key, i, op));
    }
    const std::string valuePath = fmt::format("{}.{}", path, valueKey);
    // Prices are rounded to two decimals; the other value is a whole positive number.
    if (valueKey == "unitPrice") {
      fixDecimalInMap(entry, valueKey, valuePath, 2);
    } else {
      fixPositiveIntInMap(entry, valueKey, valuePath);
    }
    fixPositiveIntInMap(entry, quantityKey, fmt::format("{}.{}", path, quantityKey));
    if (op == "ADD") {
      // Read after the fix above, so the order check sees corrected numbers: prices 1.999 and
      // 2.004 both become 2 and pass as equal. A value that is no number adds no tier, as its
      // error is already recorded.
      if (std::optional<double> n = numberValue(editMember(entry, valueKey))) tiers.push_back(*n);
    }
  }
  if (objects > 0 && allDelete) {
    Warnings.emplace_back(
        key == "ladderPrices"
            ? "阶梯价将全部删除。商品价格为必填字段，全部删除后缺失价格会影响商品发布，请确认是否需要重新设置价格"
            : "交期将全部删除。商品交期为必填字段，全部删除后缺失交期会影响商品发布");
  }
  // Compares neighbours, and equal ones pass. Prices 5 then 6 are an error because price may not
  // rise with quantity; periods of 7 then 5 days are an error because they may not shrink. Writing
  // k + 1 < size avoids wrapping below zero when tiers is empty.
  for (std::size_t k = 0; k + 1 < tiers.size(); ++k) {
    if (!period && tiers[k] < tiers[k + 1]) {
      Errors.push_back(fmt::format("阶梯价不递减: 第{}档 {} < 第{}档 {}，数量越大价格应越低", k,
                                   editValueText(tiers[k]), k + 1, editValueText(tiers[k + 1])));
    } else if (period && tiers[k] > tiers[k + 1]) {
      Errors.push_back(fmt::format("交期不递增: 第{}档 {}天 > 第{}档 {}天，数量越大交期应越长", k,
                                   editValueText(tiers[k]), k + 1, editValueText(tiers[k + 1])));
    }
  }
}

void Validator::validateAttrs(std::string_view key) {
  const Json* list = editMember(params(), key);
  if (list == nullptr) return;
  if (!list->is_array()) {
    Errors.push_back(fmt::format("{} 必须为数组", key));
    return;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (!entry.is_object()) continue;
    const std::string path = entryPath(key, i);
    checkUnknownMapFields(entry, attrKeys(), path);
    (void)requiredOp(entry, path, itemOps());
    // Either the id or the name is enough to match an attribute; the error appears when both are
    // missing.
    if (!editGiven(entry, "attrNameId") && editMissingText(entry, "attrName")) {
      Errors.push_back(fmt::format("{}[{}] 缺少 attrNameId 和 attrName，至少提供一个用于匹配", key, i));
    }
  }
}

// Unlike validateAttrs, this asks for no operationType and checks against its own key set. The
// caller supplies the path, which prefixes the index in messages.
void Validator::validateSKUAttrs(std::string_view path, const Json& value) {
  if (!value.is_array()) {
    Errors.push_back(fmt::format("{} 必须为数组", path));
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& entry = value[i];
    if (!entry.is_object()) continue;
    checkUnknownMapFields(entry, skuAttrKeys(), entryPath(path, i));
    if (!editGiven(entry, "attrNameId") && editMissingText(entry, "attrName")) {
      Errors.push_back(fmt::format("{}[{}] 缺少 attrNameId 和 attrName，至少提供一个", path, i));
    }
  }
}

// The operation decides which fields an entry needs: ADD a new URL and an index, EDIT the original
// URL and an index, DELETE the original URL, REPLACE both URLs. Entries that are not objects are
// passed over.
void Validator::validateImageList(std::string_view key, const Json& value, bool imageSetRequired) {
  if (!value.is_array()) {
    Errors.push_back(fmt::format("{} 必须为数组", key));
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& entry = value[i];
    if (!entry.is_object()) continue;
    const std::string op = requiredOp(entry, entryPath(key, i), imageOps());
    auto needText = [&](std::string_view field) {
      if (editMissingText(entry, field)) Errors.push_back(fmt::format("{}[{}] {} 操作需提供 {}", key, i, op, field));
    };
    auto needGiven = [&](std::string_view field) {
      if (!editGiven(entry, field)) Errors.push_back(fmt::format("{}[{}] {} 操作需提供 {}", key, i, op, field));
    };
    if (op == "ADD") {
      needText("newImageUrl");
      needGiven("imageIndex");
    } else if (op == "EDIT") {
      needText("originalImageUrl");
      needGiven("imageIndex");
    } else if (op == "DELETE") {
      needText("originalImageUrl");
    } else if (op == "REPLACE") {
      needText("originalImageUrl");
      needText("newImageUrl");
    }
    // Applies to any non-empty operation, even one already reported as invalid, so such an entry
    // can get two errors.
    if (imageSetRequired && !op.empty() && !editGiven(entry, "imageSetId")) {
      Errors.push_back(fmt::format("{}[{}] {} 操作需提供 imageSetId（从查询返回的图片数据中获取）", key, i, op));
    }
  }
}

// New entries need both texts, while EDIT and DELETE find their entry by sortOrder. EDIT does not
// have to give a question or answer.
void Validator::validateFAQList(const Json& value) {
  if (!value.is_array()) {
    Errors.emplace_back("faqs 必须为数组");
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& entry = value[i];
    if (!entry.is_object()) continue;
    const std::string op = requiredOp(entry, entryPath("faqs", i), itemOps());
    if (op == "ADD") {
      for (std::string_view field : {"question", "answer"}) {
        if (editMissingText(entry, field)) Errors.push_back(fmt::format("faqs[{}] ADD 操作需提供 {}", i, field));
      }
    } else if ((op == "EDIT" || op == "DELETE") && !editGiven(entry, "sortOrder")) {
      Errors.push_back(fmt::format("faqs[{}] {} 操作需提供 sortOrder", i, op));
    }
  }
}

}  // namespace sellbox::app::productedit
