// Reading the product workbook back: the baseline of each product is the
// JSON of "基线JSON", and only the cells a seller edits are laid over it.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <optional>

#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/publish/item_validation.hpp"
#include "execpipeline/shared/gateway_replies.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/display_reader.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// A number written from a cell: whole values as integers, so 100 stays 100.
Json cellNumber(double d) {
  // The bound lies below 2^53, where a double holds whole values exactly, so the cast neither
  // loses digits nor overflows: 100.0 becomes 100, while 2.5 and 1e16 stay floating. NaN and
  // infinity fail the test too.
  if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return Json(static_cast<std::int64_t>(d));
  return Json(d);
}

std::string trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Returns null for a missing member or a non-object, so callers need one check for both. The
// pointer leads into the object's own storage and goes stale once a member is added to or erased
// from that object.
Json* mutableMember(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first cell whose header is not below `header`.
ExcelRow::const_iterator rowFrom(const ExcelRow& row, std::string_view header) {
  // The binary search relies on the row being in ascending byte order of its headers; an unsorted
  // row would make existing columns look absent.
  return std::lower_bound(row.begin(), row.end(), header,
                          [](const ExcelRow::value_type& cell, std::string_view h) { return cell.first < h; });
}

// The number of a numbered header and which of the suffixes it ends in,
// from what follows its prefix.
std::optional<std::pair<std::uint64_t, std::size_t>> numberedRest(std::string_view rest,
                                                                  std::initializer_list<std::string_view> suffixes) {
  // Takes the longest run of digits, then requires the whole remainder to equal one suffix. With
  // {"名称", "值"}, "12名称" gives (12, 0), while "12名称x" is refused. The suffix "" accepts headers
  // that end right after the digits.
  std::size_t digits = 0;
  while (digits < rest.size() && strutil::IsASCIIDigit(rest[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  const auto suffix = std::find(suffixes.begin(), suffixes.end(), rest.substr(digits));
  if (suffix == suffixes.end()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest.substr(0, digits)) {
    // Checks before multiplying, so the sum cannot wrap. Once the maximum is reached it stays
    // there, since the maximum itself exceeds the threshold.
    n = n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The suffix is given as its position in the caller's list, which indexedCols uses directly as
  // the slot in NumberedCells.
  return std::make_pair(n, static_cast<std::size_t>(suffix - suffixes.begin()));
}

// The cells of one number: by suffix, in the order the caller listed them,
// the trimmed text (a view into the row), or nullopt without such a column.
struct NumberedCells {
  std::uint64_t n = 0;
  // The views point into the row's cell texts, so the row must outlive them and stay unchanged. A
  // blank cell is an empty view, distinct from nullopt, which means that the sheet has no such
  // column.
  std::array<std::optional<std::string_view>, 4> cells;
};
// In ascending number; a number appears once some column of it is there.
using IndexedValues = std::vector<NumberedCells>;

// Collects the matching headers as hits, sorts them by number and folds equal numbers into one
// record. The sort is needed because byte order puts 图片10 before 图片2. For "SKU1编码" and "SKU1单价"
// the result is one record with n = 1 and slots 0 and 3 filled.
IndexedValues indexedCols(const ExcelRow& row, std::string_view prefix,
                          std::initializer_list<std::string_view> suffixes) {
  // The row is sorted by header, so the headers that start with the prefix
  // are one run from its lower bound.
  const auto first = rowFrom(row, prefix);
  auto last = first;
  while (last != row.end() && last->first.starts_with(prefix)) ++last;
  struct Hit {
    std::uint64_t n;
    std::size_t suffix;
    std::string_view text;
  };
  std::vector<Hit> hits;
  hits.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    const auto m = numberedRest(it->first.substr(prefix.size()), suffixes);
    // The second test keeps the slot within the fixed array; a match on a fifth or later suffix
    // would be dropped.
    if (m && m->second < NumberedCells{}.cells.size()) hits.push_back({m->first, m->second, strutil::TrimSpace(it->second)});
  }
  // By number, in row order within one, so that a later header of the same
  // number and suffix (图片01 after 图片1) wins. Few hits are sorted by
  // insertion (stable too), without a buffer from the heap.
  const auto byNumber = [](const Hit& a, const Hit& b) { return a.n < b.n; };
  if (hits.size() <= 32) {
    for (std::size_t i = 1; i < hits.size(); ++i) {
      const Hit h = hits[i];
      std::size_t j = i;
      for (; j > 0 && byNumber(h, hits[j - 1]); --j) hits[j] = hits[j - 1];
      hits[j] = h;
    }
  } else {
    std::stable_sort(hits.begin(), hits.end(), byNumber);
  }
  std::size_t numbers = 0;
  // Counts the distinct numbers in the sorted hits, so that the result is allocated once at its
  // final size.
  for (std::size_t i = 0; i < hits.size(); ++i) numbers += i == 0 || hits[i].n != hits[i - 1].n ? 1 : 0;
  IndexedValues out;
  out.reserve(numbers);
  for (const Hit& h : hits) {
    if (out.empty() || out.back().n != h.n) out.push_back(NumberedCells{h.n, {}});
    // Overwrites an earlier hit of the same number and suffix. 图片01 and 图片1 are both number 1, and
    // '0' sorts before '1', so the text of 图片1 is the one that stays, even if it is blank.
    out.back().cells[h.suffix] = h.text;
  }
  return out;
}

// Blank cells are skipped and the gap closes: with 图片1 and 图片3 filled and 图片2 blank, the result
// has two URLs, at positions 0 and 1.
std::vector<std::string> collectIndexedURLs(const ExcelRow& row, std::string_view prefix) {
  std::vector<std::string> out;
  for (const NumberedCells& c : indexedCols(row, prefix, {""})) {
    if (c.cells[0] && !c.cells[0]->empty()) out.emplace_back(*c.cells[0]);
  }
  return out;
}

// The trimmed cell under `header`, a view into the row; "" without one.
std::string_view rowValue(const ExcelRow& row, std::string_view header) {
  // A missing column and a blank cell both come back as an empty view. The overlay code reads
  // either one as "no edit" and keeps the baseline value.
  auto it = rowFrom(row, header);
  return it == row.end() || it->first != header ? std::string_view() : strutil::TrimSpace(it->second);
}

// `old` is the list being replaced: its entries are moved, not copied, and
// so are the URLs.
Json rebuildIndexedImageList(std::string_view kind, Json* old, std::vector<std::string> urls) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const bool kept = old != nullptr && old->is_array() && i < old->size() && (*old)[i].is_object();
    Json entry = kept ? std::move((*old)[i]) : Json::object();
    entry["imageIndex"] = i;
    entry["newImageUrl"] = std::move(urls[i]);
    // An id that is already present stays. The fallback depends on the kind, which is also the
    // member name of the list; for "images" no id is added.
    if (!hasNonEmpty(jsonstrict::Member(entry, "imageSetId"))) {
      if (kind == "detailImage") entry["imageSetId"] = "350";
      if (kind == "companyImage") entry["imageSetId"] = "750";
    }
    out.push_back(std::move(entry));
  }
  return out;
}

using LadderValues = std::map<std::uint64_t, std::pair<std::optional<double>, std::optional<double>>>;
// The map key is the number from the column header, counted from 1, so tier n reuses old entry n -
// 1. The result holds just the tiers in `values`; old tiers without a number in the sheet
// disappear. Values for 1 and 3 over a list of two reuse the first old entry and start a new one
// with ladderIndex 2.
Json rebuildLadderEntries(Json* old, const LadderValues& values, std::string_view firstKey,
                          std::string_view secondKey) {
  Json out = Json::array();
  for (const auto& [n, pair] : values) {
    // The test n >= 1 comes before the subtraction, because a header numbered 0 would otherwise
    // wrap n - 1 around. As the map holds a number once, no old entry is moved twice.
    const bool kept = old != nullptr && old->is_array() && n >= 1 && n <= old->size() && (*old)[n - 1].is_object();
    Json entry = kept ? std::move((*old)[n - 1]) : Json::object();
    if (!entry.contains("ladderIndex")) entry["ladderIndex"] = static_cast<std::int64_t>(n) - 1;
    // The halves are written separately, so a tier whose price alone was readable keeps the
    // minimum quantity of its old entry.
    if (pair.first) entry[std::string(firstKey)] = cellNumber(*pair.first);
    if (pair.second) entry[std::string(secondKey)] = cellNumber(*pair.second);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> nonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find('\n', start);
    // On the last line `end` is npos and the length end - start is far too large, but substr cuts
    // it at the end of the text. After a trailing newline `start` equals the size, which substr
    // still accepts.
    if (std::string_view t = strutil::TrimSpace(s.substr(start, end - start)); !t.empty()) out.emplace_back(t);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The last run of ASCII digits of a text ("1-100" gives 100).
std::optional<double> lastDigitRun(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && !strutil::IsASCIIDigit(s[end - 1])) --end;
  // A text without digits gives no number, and the caller then leaves that half of the tier unset.
  if (end == 0) return std::nullopt;
  std::size_t start = end;
  while (start > 0 && strutil::IsASCIIDigit(s[start - 1])) --start;
  return extractFirstNumber(s.substr(start, end - start));
}

// Replaces the attribute list with the named pairs of the row, in number order. An old attribute
// that the row no longer names is therefore removed, whereas a row that names none leaves the list
// alone. Old entries are matched by name, so their ids and other members carry over.
void overlayAttrs(Json& basic, const ExcelRow& row) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const NumberedCells& c : indexedCols(row, "属性", {"名称", "值"})) {
    if (!c.cells[0] || c.cells[0]->empty()) continue;
    // A name without a value column, or with a blank value, still counts and gets an empty value.
    pairs.emplace_back(*c.cells[0], c.cells[1].value_or(std::string_view()));
  }
  if (pairs.empty()) return;
  // The old entry of each name (the last of a repeated one), and the pair
  // that uses it last: that one takes it over, the others copy it.
  struct FiledEntry {
    Json* entry;
    std::size_t lastUse;
  };
  // The pointers lead into the old list inside `basic`. They hold because nothing adds to or
  // removes from that list before the assignment at the end replaces it.
  std::map<std::string, FiledEntry, std::less<>> filed;
  if (Json* old = mutableMember(basic, "attr"); old != nullptr && old->is_array()) {
    for (Json& e : *old) {
      if (!e.is_object()) continue;
      const Json* name = jsonstrict::Member(e, "attrName");
      if (std::string key = name ? jsonScalarText(*name) : std::string(); !key.empty()) filed[key] = {&e, 0};
    }
  }
  std::vector<FiledEntry*> used(pairs.size(), nullptr);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (auto it = filed.find(pairs[k].first); it != filed.end()) {
      used[k] = &it->second;
      // The loop goes upwards, so the last write leaves the highest index that uses this entry.
      it->second.lastUse = k;
    }
  }
  Json attrs = Json::array();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& [name, value] = pairs[k];
    Json entry;
    if (FiledEntry* f = used[k]; f != nullptr) {
      // Moving earlier would leave later users of the same name with an emptied entry. For the
      // names 颜色, 材质, 颜色, the pair at index 0 copies the old 颜色 and the pair at index 2 moves it.
      entry = f->lastUse == k ? std::move(*f->entry) : *f->entry;
      const Json* oldValue = jsonstrict::Member(entry, "attrValue");
      // The old id belongs to the old text, so a changed value resets it to -1. An unchanged value
      // keeps its id. The comparison has to come before attrValue is overwritten below.
      if ((oldValue ? jsonScalarText(*oldValue) : std::string()) != value) entry["attrValueId"] = -1;
    } else {
      entry = Json{{"imageUrl", nullptr}, {"attrNameId", -1}, {"attrName", std::string(name)}, {"attrValueId", -1}};
    }
    entry["attrValue"] = std::string(value);
    attrs.push_back(std::move(entry));
  }
  basic["attr"] = std::move(attrs);
}

// Updates the image and the unit price of SKUs that already exist in the baseline. It adds no SKU,
// removes none, and ignores row codes that match nothing. The 规格 column is recognised but not
// written back.
void overlaySKUs(Json& trade, const ExcelRow& row) {
  Json* list = trade.contains("sku") ? &trade["sku"] : nullptr;
  if (list == nullptr || !list->is_array()) return;
  std::map<std::string, std::size_t, std::less<>> filed;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& sku = (*list)[i];
    if (!sku.is_object()) continue;
    // The label is what the sheet's 编码 cell is compared with: the skuCode, else the value of the
    // first attribute, else the position. A third SKU with neither is found under "SKU3".
    std::string label;
    if (const Json* code = jsonstrict::Member(sku, "skuCode")) label = jsonScalarText(*code);
    if (label.empty()) {
      const Json* attrs = jsonstrict::Member(sku, "skuAttributes");
      if (attrs != nullptr && attrs->is_array() && !attrs->empty() && (*attrs)[0].is_object()) {
        if (const Json* v = jsonstrict::Member((*attrs)[0], "attrValue")) label = jsonScalarText(*v);
      }
    }
    if (label.empty()) label = fmt::format("SKU{}", i + 1);
    // When two SKUs share a label, the later one receives the edits.
    filed[label] = i;
  }
  for (const NumberedCells& c : indexedCols(row, "SKU", {"编码", "规格", "图片", "单价"})) {
    const auto& code = c.cells[0];
    if (!code || code->empty()) continue;
    auto it = filed.find(*code);
    if (it == filed.end()) continue;
    // The index map holds positions of object entries alone, so writing members here cannot hit
    // another JSON type.
    Json& sku = (*list)[it->second];
    if (const auto& image = c.cells[2]; image && !image->empty()) {
      Json* attrs = sku.contains("skuAttributes") ? &sku["skuAttributes"] : nullptr;
      // The image belongs to the first attribute. If the list is missing, null or empty, one
      // placeholder attribute is created to carry it; a skuAttributes value of another type is
      // left untouched.
      if (attrs != nullptr && attrs->is_array() && !attrs->empty()) {
        if ((*attrs)[0].is_object()) (*attrs)[0]["imageUrl"] = std::string(*image);
      } else if (attrs == nullptr || attrs->is_null() || (attrs->is_array() && attrs->empty())) {
        sku["skuAttributes"] = Json::array({Json{{"attrNameId", nullptr},
                                                 {"attrName", nullptr},
                                                 {"attrValueId", nullptr},
                                                 {"attrValue", nullptr},
                                                 {"imageUrl", std::string(*image)}}});
      }
    }
    if (const auto& price = c.cells[3]; price && !price->empty()) {
      // A price text in which no number is found leaves the old unitPrice in place.
      if (auto d = extractFirstNumber(*price)) sku["unitPrice"] = cellNumber(*d);
    }
  }
}

// The numbers of the tier columns `firstPrefix`N and `secondPrefix`N, by N.
LadderValues numberedPairs(const ExcelRow& row, std::string_view firstPrefix, std::string_view secondPrefix) {
  LadderValues values;
  for (const NumberedCells& c : indexedCols(row, firstPrefix, {""})) {
    // The slot can be dereferenced without a check: "" is the sole suffix here, so a record exists
    // just because slot 0 was filled. A tier enters the map when one of its cells yields a number,
    // hence an empty map means there is nothing to overlay.
    if (auto d = extractFirstNumber(*c.cells[0])) values[c.n].first = d;
  }
  for (const NumberedCells& c : indexedCols(row, secondPrefix, {""})) {
    if (auto d = extractFirstNumber(*c.cells[0])) values[c.n].second = d;
  }
  return values;
}

void overlayLadders(Json& trade, const ExcelRow& row) {
  const LadderValues values = numberedPairs(row, "阶梯价(最小起订量).", "阶梯价(单件价格).");
  if (values.empty()) return;
  // The right side is evaluated first, so the old entries are moved out before the member is
  // looked up again and replaced.
  trade["ladderPrices"] = rebuildLadderEntries(mutableMember(trade, "ladderPrices"), values, "minQuantity", "unitPrice");
}

// Numbered columns take precedence; the unnumbered 发货数量 and 发货天数 fill whichever half of tier 1 is
// still unset. A quantity range counts by its upper end: "1-100" gives the quantity 100.
void overlayPeriods(Json& fulfillment, const ExcelRow& row) {
  LadderValues values = numberedPairs(row, "发货期(数量).", "发货期(预计时间).");
  const std::string_view quantity = rowValue(row, "发货数量");
  const std::string_view days = rowValue(row, "发货天数");
  if (!quantity.empty() || !days.empty()) {
    auto& first = values[1];
    if (!first.first) first.first = lastDigitRun(quantity);
    if (!first.second) first.second = extractFirstNumber(days);
  }
  if (values.empty()) return;
  fulfillment["ladderPeriod"] =
      rebuildLadderEntries(mutableMember(fulfillment, "ladderPeriod"), values, "quantity", "period");
}

std::vector<std::string> splitLogistics(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (std::string t = trimmed(current); !t.empty()) out.push_back(std::move(t));
    current.clear();
  };
  constexpr std::string_view fullWidthComma = "，";
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ',') {
      flush();
      ++i;
    } else if (s.substr(i, fullWidthComma.size()) == fullWidthComma) {
      flush();
      i += fullWidthComma.size();
    } else {
      current.push_back(s[i++]);
    }
  }
  // Stores the piece after the last comma, which no separator has flushed.
  flush();
  return out;
}

// The detail cells are compared with the AI texts held in the same detail. Without `strip`, a cell
// equal to its AI counterpart is taken as unedited and not written. With `strip` it is written
// even when equal. The names of the members written go into `written`, which the caller passes to
// the AI backfill.
void overlayDetail(Json& detail, const ExcelRow& row, bool strip, std::set<std::string, std::less<>>& written) {
  if (std::string_view sp = rowValue(row, "商品卖点"); !sp.empty() && sp != "(无)") {
    std::vector<std::string> lines = nonEmptyLines(sp);
    std::vector<std::string> ai = nonEmptyLines(aiExtendText(detail, "highlights"));
    // Both sides are compared as trimmed non-empty lines, so a change in spacing or blank lines
    // alone does not count as an edit.
    if (strip || ai.empty() || ai != lines) {
      detail["productSellingPoint"] = strutil::Join(lines, "\n");
      written.insert("productSellingPoint");
    }
  }
  auto images = [&](std::string_view prefix, const std::string& key) {
    std::vector<std::string> urls = collectIndexedURLs(row, prefix);
    if (urls.empty()) return;
    std::vector<std::string> ai = aiExtendImages(detail, key);
    // This comparison must precede the rebuild, which moves the URLs away. It is an ordered one,
    // so swapping two images is an edit.
    if (!strip && !ai.empty() && ai == urls) return;
    detail[key] = rebuildIndexedImageList(key, mutableMember(detail, key), std::move(urls));
    written.insert(key);
  };
  images("详情图片", "detailImage");
  if (std::string_view desc = rowValue(row, "公司介绍"); !desc.empty() && desc != "(无)") {
    const std::string ai = trimmed(aiExtendText(detail, "company_desc"));
    if (strip || ai.empty() || ai != desc) {
      detail["companyDesc"] = std::string(desc);
      written.insert("companyDesc");
    }
  }
  images("公司图片", "companyImage");
  std::vector<std::pair<std::string, std::string>> faqs;
  for (const NumberedCells& c : indexedCols(row, "FAQ", {"问题", "回答"})) {
    std::string_view question = c.cells[0].value_or(std::string_view());
    std::string_view answer = c.cells[1].value_or(std::string_view());
    // One filled half is enough to keep a pair; a pair with both halves blank is dropped.
    if (!question.empty() || !answer.empty()) faqs.emplace_back(question, answer);
  }
  if (faqs.empty()) return;
  if (!strip && aiExtendFAQs(detail) == faqs) return;
  // Unlike the image lists, the FAQ list is built from nothing, so other members of old FAQ
  // entries do not carry over. sortOrder counts from 1.
  Json list = Json::array();
  for (std::size_t i = 0; i < faqs.size(); ++i) {
    list.push_back(Json{{"question", faqs[i].first}, {"answer", faqs[i].second}, {"sortOrder", i + 1}});
  }
  detail["faqs"] = std::move(list);
  written.insert("faqs");
}

ExcelParseError structureError(std::string msg, std::string hint = "确认 Excel 由 render-product-excel 生成") {
  return {"EXCEL_BAD_STRUCTURE", std::move(msg), std::move(hint)};
}

std::string encodeEditedJSON(const Json& payload) {
  jsonstrict::EncodeOptions opts;
  opts.indent = 2;
  opts.sort_keys = true;
  opts.escape_html = true;
  return jsonstrict::Encode(payload, opts) + "\n";
}

errors::Error parseIOError(std::string message, const errors::Error& cause) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kCliIoError), errors::WithCause(cause)});
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::string>> matchNumberedHeader(std::string_view header, std::string_view prefix,
                                                                         std::initializer_list<std::string_view> suffixes) {
  // Uses the same number and suffix rule as indexedCols. "属性3名称" with the prefix "属性" gives (3,
  // "名称"), while "属性名称" has no digits and gives nullopt.
  if (!strutil::StartsWith(header, prefix)) return std::nullopt;
  const auto m = numberedRest(header.substr(prefix.size()), suffixes);
  if (!m) return std::nullopt;
  return std::make_pair(m->first, std::string(*(suffixes.begin() + m->second)));
}

// Expects an object as baseline. A blank or missing cell keeps the baseline value, so a field
// cannot be cleared through the sheet. The returned set covers members of `detail` alone.
std::set<std::string, std::less<>> overlayProductRow(Json& baseline, const ExcelRow& row, bool strip) {
  std::set<std::string, std::less<>> written;
  bool allObjects = true;
  for (const char* key : {"basicInfo", "trade", "fulfillment", "detail"}) {
    if (!baseline.contains(key)) {
      baseline[key] = Json::object();
    } else if (!baseline[key].is_object()) {
      allObjects = false;
    }
  }
  // A section of the wrong type stops the overlay before any cell is applied, though missing
  // sections have already been added as empty objects.
  if (!allObjects) return written;
  // These references are taken after the loop has added the missing sections. An ordered_json
  // object keeps its members in a vector, so adding one later could move the others and leave the
  // references dangling.
  Json& basic = baseline["basicInfo"];
  Json& trade = baseline["trade"];
  Json& fulfillment = baseline["fulfillment"];
  Json& detail = baseline["detail"];
  if (std::string_view title = rowValue(row, "英文标题"); !title.empty()) basic["productTitle"] = std::string(title);
  if (std::string_view keywords = rowValue(row, "关键词"); !keywords.empty()) {
    basic["productKeywords"] = std::string(keywords);
  }
  if (std::vector<std::string> urls = collectIndexedURLs(row, "图片"); !urls.empty()) {
    basic["images"] = rebuildIndexedImageList("images", mutableMember(basic, "images"), std::move(urls));
  }
  overlayAttrs(basic, row);
  overlaySKUs(trade, row);
  overlayLadders(trade, row);
  overlayPeriods(fulfillment, row);
  for (auto [header, key] : {std::pair{"毛重", "pkgWeight"}, {"长", "pkgLength"}, {"宽", "pkgWidth"}, {"高", "pkgHeight"}}) {
    if (auto d = extractFirstNumber(rowValue(row, header))) fulfillment[key] = cellNumber(*d);
  }
  if (std::string_view props = rowValue(row, "物流属性"); !props.empty()) {
    // A cell with nothing but commas and spaces yields no parts and leaves the old list as it was.
    if (std::vector<std::string> parts = splitLogistics(props); !parts.empty()) fulfillment["logisticsProperty"] = std::move(parts);
  }
  if (auto d = extractFirstNumber(rowValue(row, "运费模版"))) fulfillment["shippingTemplateId"] = cellNumber(*d);
  overlayDetail(detail, row, strip, written);
  return written;
}

std::expected<ExcelParseResult, ExcelParseError> parseProductExcelToJSON(const std::string& path, bool requireImage,
                                                                        bool strip) {
  auto wb = xlsx::DisplayWorkbook::OpenFile(path);
  if (!wb) return std::unexpected(ExcelParseError{"EXCEL_PARSE_ERROR", "无法读取 Excel", "确认文件路径正确且为 .xlsx 格式"});
  // Cells become product fields and numbers: a formula without a cached value
  // has no value to give, so it reads as blank and the baseline keeps its own.
  auto info = wb->Rows(kProductInfoSheet, xlsx::FormulaWithoutValue::Empty);
  if (!info || info->empty()) return std::unexpected(structureError("未找到 Sheet「商品信息」"));
  std::vector<std::string> headers;
  for (const std::string& h : (*info)[0]) {
    std::string t = trimmed(h);
    // The first blank header ends the table; columns to its right are ignored, even if they have
    // headers.
    if (t.empty()) break;
    headers.push_back(std::move(t));
  }
  if (headers.empty()) return std::unexpected(structureError("Sheet 1 表头为空"));
  if (std::find(headers.begin(), headers.end(), "英文标题") == headers.end()) {
    return std::unexpected(
        ExcelParseError{"EXCEL_STRUCTURE_WARNING", "缺少必需列: 英文标题", "对照 product.sample.xlsx 修复 Sheet 1 表头"});
  }
  // The columns in header order, each header once (its last column, which
  // a repeated header's value comes from); the cells are moved, the sheet's
  // rows are not read again.
  std::vector<std::size_t> byHeader(headers.size());
  std::iota(byHeader.begin(), byHeader.end(), std::size_t{0});
  // Stability keeps equal headers in column order, so the last of a run is the rightmost column.
  // The headers 图片1, 英文标题, 图片1 give the columns 2 and 1.
  std::stable_sort(byHeader.begin(), byHeader.end(),
                   [&](std::size_t a, std::size_t b) { return headers[a] < headers[b]; });
  std::vector<std::size_t> columns;
  for (std::size_t k = 0; k < byHeader.size(); ++k) {
    if (k + 1 < byHeader.size() && headers[byHeader[k + 1]] == headers[byHeader[k]]) continue;
    columns.push_back(byHeader[k]);
  }
  std::vector<ExcelRow> rows;
  for (std::size_t r = 1; r < info->size(); ++r) {
    auto& cells = (*info)[r];
    bool any = false;
    for (std::size_t c = 0; c < headers.size() && c < cells.size(); ++c) {
      any = any || !strutil::TrimSpace(cells[c]).empty();
    }
    // Rows that are blank under all headers are skipped and not counted, so they do not disturb
    // the pairing with the baselines. The check has to run before the cells are moved out.
    if (!any) continue;
    ExcelRow& row = rows.emplace_back();
    row.reserve(columns.size());
    // The row views the strings in `headers`, which must not change from here on. Short rows are
    // padded with empty text. A column occurs once in `columns`, so no cell is moved twice.
    for (const std::size_t c : columns) row.emplace_back(headers[c], c < cells.size() ? std::move(cells[c]) : std::string());
  }
  if (rows.empty()) return std::unexpected(structureError("Sheet 1 无数据行", "确认 Excel 中有商品数据"));
  auto baseRows = wb->Rows(kProductBaselineSheet, xlsx::FormulaWithoutValue::Empty);
  if (!baseRows || baseRows->empty()) {
    return std::unexpected(structureError("未找到 Sheet「基线JSON」", "确认 Excel 由 render-product-excel 生成, 基线 JSON sheet 不可删除"));
  }
  std::vector<Json> baselines;
  for (std::size_t r = 1; r < baseRows->size(); ++r) {
    const auto& cells = (*baseRows)[r];
    // The JSON is read from the second column. Rows without it are skipped, and the remaining
    // baselines are paired with the data rows by position.
    if (cells.size() < 2 || strutil::TrimSpace(cells[1]).empty()) continue;
    auto decoded = jsonstrict::Decode(strutil::TrimSpace(cells[1]));
    if (!decoded || !decoded->is_object()) {
      // `r` counts from 0 with the header at 0, so r = 1 is reported as row 2.
      return std::unexpected(structureError(fmt::format("基线JSON 第 {} 行解析失败", r + 1), "修复 Sheet 2 中该行的 JSON 语法"));
    }
    baselines.push_back(std::move(*decoded));
  }
  std::vector<Json> products;
  if (baselines.size() == 1 && rows.size() > 1) {
    // One baseline and many rows: each row is a variant of the same product.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Every variant needs a document of its own, because the overlay edits it in place and moves
      // parts out of it.
      auto copy = jsonstrict::Decode(jsonstrict::Encode(baselines[0]));
      if (!copy) return std::unexpected(structureError("基线 JSON 复制失败", "确认 Sheet 2 基线 JSON 内容合法后重试"));
      products.push_back(std::move(*copy));
    }
  } else if (baselines.size() != rows.size()) {
    // No baseline at all ends here too, since there is at least one data row by now. Three rows
    // with two baselines are refused rather than paired in part.
    return std::unexpected(structureError(
        fmt::format("Sheet 1 有 {} 行数据, Sheet 2 有 {} 行基线 JSON, 数量不一致", rows.size(), baselines.size()),
        "确认两个 Sheet 的行数一致, 或 Sheet 2 仅保留 1 条基线(裂变模式)"));
  } else {
    products = std::move(baselines);
  }
  for (std::size_t i = 0; i < products.size(); ++i) {
    Json& product = products[i];
    std::set<std::string, std::less<>> written = overlayProductRow(product, rows[i], strip);
    const Json& basic = product["basicInfo"];
    // Checked after the overlay, so a title from the baseline is enough when the cell is blank.
    if (!hasNonEmpty(jsonstrict::Member(basic, "productTitle"))) {
      return std::unexpected(
          ExcelParseError{"EXCEL_PARSE_MISSING_TITLE", "缺少必填字段: 标题", "在 Sheet 1「商品信息」中补充 英文标题 列的值"});
    }
    if (requireImage) {
      const Json* images = jsonstrict::Member(basic, "images");
      if (images == nullptr || !images->is_array() || images->empty()) {
        // This number counts the non-blank data rows from 1, without the header row.
        return std::unexpected(ExcelParseError{"EXCEL_PARSE_MISSING_IMAGE", fmt::format("第 {} 行缺少商品图片", i + 1),
                                               "输入素材不完整, 建议补充完整"});
      }
    }
    if (strip) {
      // The names in `written` are handed over as exceptions, to keep the seller's cells from
      // being replaced by AI content.
      if (product["detail"].is_object()) backfillFromAIDetailExcept(product["detail"], &written);
      stripAgentEditAIDetail(product);
    }
    // Applies with and without `strip`; erasing an absent key does nothing.
    product.erase("categoryId");
    product.erase("catDesc");
  }
  ExcelParseResult result;
  result.count = products.size();
  // The shape follows the count: one product is stored as a bare object, two or more as an array.
  if (products.size() == 1) {
    result.payload = std::move(products[0]);
  } else {
    Json list = Json::array();
    for (Json& p : products) list.push_back(std::move(p));
    result.payload = std::move(list);
  }
  return result;
}

// Problems in the input or the workbook become a halt with a hint for the user, while a failed
// write is returned as an internal error. The order matters: the path is checked before probing,
// and nothing is written until the whole workbook has been parsed.
std::expected<void, errors::Error> stepParseProductExcel(const ctx::Context&, FlowState& state) {
  const std::string inParam = stringParam(state.Params, "in", "");
  if (inParam.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 in 参数", "请传入 --in <Product.xlsx 路径> 后重试 parse-product-excel"));
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(inParam, ec);
  if (ec) {
    return std::unexpected(haltPendingFix(state, fmt::format("in 路径无法解析: {}", inParam), "请检查路径合法性后重试 parse-product-excel"));
  }
  const std::string in = abs.lexically_normal().string();
  // Regular files only and bounded before the workbook library opens it: a
  // pipe or device would otherwise hold the reader, a directory or an
  // impossible name is the caller's input, not an internal failure.
  if (auto checked = pathutils::CheckInputFile(in, {.bound = pathutils::kDocumentInput}); !checked) {
    return std::unexpected(inputFileRefusal(
        checked.error(), "--in is a Product.xlsx workbook, written by render-product-excel (and edited by the "
                         "user); pass the path of that file, then retry parse-product-excel"));
  }
  if (!state.Values) state.Values.emplace();
  if (boolParam(state.Params, "probe", false)) {
    auto [isProduct, reason] = probeProductExcel(in);
    Json out{{"isProductXlsx", isProduct}};
    if (!reason.empty()) out["reason"] = reason;
    (*state.Values)[std::string(kOutputKey)] = std::move(out);
    // The probe result is already in the output at this point; returning the halt ends the flow
    // before any parsing or writing.
    return std::unexpected(ErrFlowHalted());
  }
  auto parsed = parseProductExcelToJSON(in, boolParam(state.Params, "require_image", false),
                                        boolParam(state.Params, "strip_agent_edit_ai_detail", false));
  if (!parsed) {
    const Json details{{"code", parsed.error().code}};
    return std::unexpected(haltPendingFix(state, parsed.error().msg, parsed.error().hint + "。修正后重试 parse-product-excel", &details));
  }
  std::string outPath = stringParam(state.Params, "out", "");
  // The default goes beside the input: /data/Product.xlsx gives /data/product_edited.json.
  if (outPath.empty()) outPath = pathutils::JoinPath(abs.parent_path().string(), "product_edited.json");
  // If the path cannot be made absolute, it is used as given.
  if (auto outAbs = std::filesystem::absolute(outPath, ec); !ec) outPath = outAbs.lexically_normal().string();
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  // Replaced whole by a rename, without a forced flush, as the other
  // hand-over files of the pipeline are.
  opts.sync = false;
  if (auto wrote = pathutils::WriteFileAtomic(outPath, encodeEditedJSON(*parsed->payload), opts); !wrote) {
    return std::unexpected(parseIOError(fmt::format("write {}: {}", outPath, wrote.error().Text()), wrote.error()));
  }
  (*state.Values)[std::string(kOutputKey)] = Json{{"jsonPath", outPath}, {"productCount", parsed->count}};
  return {};
}

CommandFlow newParseProductExcelFlow() {
  return AbortingFlow({{"parse-product-excel", stepParseProductExcel, true}});
}

}  // namespace sellbox::execpipeline
