// Writing a completed completeness workbook back into its item JSON: each
// header has a fixed place in the item, so the sheet is read by header.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <nlohmann/json.hpp>

#include "execpipeline/excel/completeness_workbook.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/display_reader.hpp"
#include "pathutils/input.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// A double as the item file writes it: the shortest text that reads back,
// in plain decimals from 1e-6 up to 1e21 and in exponent form elsewhere.
Json completedDoubleJSON(double d) {
  // Ample for both forms, as fixed notation is limited to values below 1e21.
  char buf[400];
  const double mag = std::fabs(d);
  // Zero is tested separately because it lies below 1e-6 and would otherwise be written with an
  // exponent. 0.5 stays 0.5, while 1e21 takes the exponent form.
  const auto format = (mag == 0 || (mag >= 1e-6 && mag < 1e21)) ? std::chars_format::fixed : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, d, format);
  if (res.ec != std::errc()) return Json(d);
  return jsonstrict::MakeNumberLiteral(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Integers bypass the double path, so large ones keep all their digits. A cell with 12.0 holds a
// double but is still written as 12, the shortest text for it.
Json completedNumberJSON(const CompletedNumber& n) {
  if (const auto* i = std::get_if<std::int64_t>(&n)) return Json(*i);
  return completedDoubleJSON(std::get<double>(n));
}

// The list under `key`, a new one when it is none, with at least n entries.
Json& extendList(Json& section, std::string_view key, std::size_t n, const Json& entry) {
  // Indexing creates an absent key as null, so the array test below covers a missing key, a null
  // and a value of another type alike; the last is replaced by an empty list. Entries already in
  // an array are kept, and copies of `entry` fill the gap.
  Json& list = section[std::string(key)];
  if (!list.is_array()) list = Json::array();
  while (list.size() < n) list.push_back(entry);
  return list;
}

void setImage(Json& element, const std::string& value) {
  // An object keeps its other keys; an element of any other kind, such as a bare string, is
  // replaced by an object holding just the new URL.
  if (element.is_object()) {
    element["newImageUrl"] = value;
  } else {
    element = Json{{"newImageUrl", value}};
  }
}

// Sets the SKU image: on the first attribute when the SKU has attributes
// (and that is an object), else as a new one-attribute list.
bool setSKUImage(Json& sku, const std::string& value) {
  Json* attrs = sku.contains("skuAttributes") ? &sku["skuAttributes"] : nullptr;
  if (attrs != nullptr && attrs->is_array() && !attrs->empty()) {
    // Refused without a change, so the caller does not report the header as applied.
    if (!(*attrs)[0].is_object()) return false;
    (*attrs)[0]["imageUrl"] = value;
    return true;
  }
  // Reached when the attributes are absent, not a list or an empty list; whatever stood there is
  // replaced.
  sku["skuAttributes"] = Json::array({Json{{"imageUrl", value}}});
  return true;
}

using FamilyApply = std::function<bool(Json& element, std::string_view suffix, const std::string& value)>;

// Every header of the family: the list is extended to the header's number
// before the value is tested, then `apply` decides whether it is taken.
void applyFamily(Json& section, std::string_view key, std::string_view prefix,
                 std::initializer_list<std::string_view> suffixes, const Json& newEntry, const CompletedRow& row,
                 const FamilyApply& apply, std::vector<std::string>& applied) {
  // The row is ordered by header text, so number 10 may come before number 2. That does no harm,
  // because the list grows on demand and each value goes to the position its own number gives.
  for (const auto& [header, value] : row) {
    auto m = matchNumberedHeader(header, prefix, suffixes);
    // Header numbers start at 1, so 0 is refused before the subtraction below could wrap. The
    // upper bound limits how far one header can stretch the list.
    if (!m || m->first < 1 || m->first > kMaxCompletenessIndex + 1) continue;
    // Number 3 on an empty list creates three entries and hands the third to `apply`; the two
    // before it stay as copies of `newEntry`. The reference is used at once, as a later extension
    // or a new key in the section could move the list's contents.
    Json& list = extendList(section, key, static_cast<std::size_t>(m->first), newEntry);
    if (apply(list[static_cast<std::size_t>(m->first - 1)], m->second, value)) applied.push_back(header);
  }
}

// Both checks come before the write, so a refused value leaves the old number in place.
bool objectNumber(Json& element, std::string_view key, const std::string& value) {
  if (!element.is_object()) return false;
  auto n = completedNum(value);
  if (!n) return false;
  element[std::string(key)] = completedNumberJSON(*n);
  return true;
}

// The first numbered header whose number names an index past the sheet's
// columns, if any.
std::optional<std::string> oversizedHeader(const CompletedRow& row) {
  struct Family {
    std::string_view prefix;
    std::initializer_list<std::string_view> suffixes;
  };
  // These prefixes and suffixes mirror the applyFamily calls in applyCompletedRowToProduct. A
  // family added there needs an entry here too; otherwise applyFamily would pass over its
  // oversized headers without the user being told.
  const Family families[] = {
      {"图片", {""}},
      {"属性", {"名称", "值"}},
      {"SKU", {"编码", "规格", "图片", "单价"}},
      {"阶梯价(最小起订量).", {""}},
      {"阶梯价(单件价格).", {""}},
      {"发货期(数量).", {""}},
      {"发货期(预计时间).", {""}},
      {"详情图片", {""}},
      {"公司图片", {""}},
      {"FAQ", {"问题", "回答"}},
  };
  for (const auto& [header, value] : row) {
    (void)value;
    for (const Family& f : families) {
      // Numbers are 1-based while the limit is an index, hence the + 1: 16384 is accepted and
      // 16385 is reported.
      if (auto m = matchNumberedHeader(header, f.prefix, f.suffixes); m && m->first > kMaxCompletenessIndex + 1) return header;
    }
  }
  return std::nullopt;
}

errors::Error completedError(std::string message, const errors::Error& cause, std::string_view reason) {
  return errors::NewInternal(std::move(message), {errors::WithReason(std::string(reason)), errors::WithCause(cause)});
}

}  // namespace

// Only a file that cannot be opened or read, or one without sheets, is an error. An empty sheet
// returns its name with no headers, and a sheet with just a header row returns an empty Row; the
// caller tells these cases apart by Headers and Row.
std::expected<CompletedSheet, errors::Error> readCompletedExcelSheet(const std::string& path) {
  auto wb = xlsx::DisplayWorkbook::OpenFile(path);
  if (!wb) return std::unexpected(wb.error());
  if (wb->SheetNames().empty()) return std::unexpected(errors::New("workbook has no sheet"));
  CompletedSheet out;
  out.Name = wb->SheetNames().front();
  // Cells become item fields and numbers: a formula without a cached value
  // has no value to give, so it is not applied.
  auto rows = wb->Rows(out.Name, xlsx::FormulaWithoutValue::Empty);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return out;
  out.Headers = (*rows)[0];
  if (rows->size() < 2) return out;
  const auto& headers = (*rows)[0];
  const auto& values = (*rows)[1];
  for (std::size_t c = 0; c < headers.size(); ++c) {
    // The value row may be shorter than the header row, and a value under a blank header has no
    // field to go to.
    if (headers[c].empty() || c >= values.size()) continue;
    std::string value(strutil::TrimSpace(values[c]));
    // A placeholder the seller left untouched counts as not filled in, so it never reaches the
    // item.
    if (value.empty() || value == kCompletenessPlaceholder) continue;
    // If a header occurs twice, the last column with a usable value wins.
    out.Row[headers[c]] = std::move(value);
  }
  return out;
}

std::expected<CompletedRow, errors::Error> readCompletedExcelRow(const std::string& path) {
  auto sheet = readCompletedExcelSheet(path);
  if (!sheet) return std::unexpected(sheet.error());
  return std::move(sheet->Row);
}

// Text around the number is ignored: "约12.5kg" gives the double 12.5 and "3件" the integer 3. Only
// the first number counts, and text without a digit gives nothing.
std::optional<CompletedNumber> completedNum(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A minus belongs to the number only when a digit follows directly. In "10-20" the scan has
    // already stopped at 10, so the dash there plays no part.
    const bool minus = text[i] == '-' && i + 1 < text.size() && strutil::IsASCIIDigit(text[i + 1]);
    if (!minus && !strutil::IsASCIIDigit(text[i])) continue;
    std::size_t j = minus ? i + 1 : i;
    while (j < text.size() && strutil::IsASCIIDigit(text[j])) ++j;
    bool point = false;
    // The point needs a digit after it, so "3." is read as the integer 3.
    if (j + 1 < text.size() && text[j] == '.' && strutil::IsASCIIDigit(text[j + 1])) {
      point = true;
      j += 1;
      while (j < text.size() && strutil::IsASCIIDigit(text[j])) ++j;
    }
    const std::string_view match = text.substr(i, j - i);
    if (!point) {
      std::int64_t v = 0;
      auto res = std::from_chars(match.data(), match.data() + match.size(), v);
      // Digits that do not fit 64 bits fail here and go on to the double conversion below.
      if (res.ec == std::errc() && res.ptr == match.data() + match.size()) return v;
    }
    if (auto d = strutil::ParseFloat64(match)) return *d;
    return std::nullopt;
  }
  return std::nullopt;
}

// Each rule looks up its own headers, so column order does not matter and unknown headers are
// ignored. A header is returned only if its value was taken. The item can change even when nothing
// is returned, because sections are created and lists extended before values are tested.
std::vector<std::string> applyCompletedRowToProduct(Json& item, const CompletedRow& row) {
  // All four sections must exist before the references below are taken. An ordered_json object
  // keeps its members in a vector, so adding a key later could move the others and leave those
  // references dangling.
  for (const char* key : {"basicInfo", "trade", "fulfillment", "detail"}) {
    if (!item.contains(key) || !item[key].is_object()) item[key] = Json::object();
  }
  Json& basic = item["basicInfo"];
  Json& trade = item["trade"];
  Json& fulfillment = item["fulfillment"];
  Json& detail = item["detail"];
  std::vector<std::string> applied;
  // Stores the cell's text as a string; a header that is absent from the row leaves the field as
  // it was.
  auto text = [&](Json& section, std::string_view header, std::string_view key) {
    if (auto it = row.find(header); it != row.end()) {
      section[std::string(key)] = it->second;
      applied.push_back(it->first);
    }
  };
  auto number = [&](Json& section, std::string_view header, std::string_view key) {
    auto it = row.find(header);
    if (it == row.end()) return;
    // Text without a number leaves the old value in place and the header out of the result.
    if (auto n = completedNum(it->second)) {
      section[std::string(key)] = completedNumberJSON(*n);
      applied.push_back(it->first);
    }
  };
  const Json emptyEntry = Json::object();
  const FamilyApply image = [](Json& e, std::string_view, const std::string& v) {
    setImage(e, v);
    return true;
  };
  auto objectNum = [](std::string_view key) {
    // The key is captured by value because the inner lambda outlives this call; the view it holds
    // refers to a literal at each use below.
    return [key](Json& e, std::string_view, const std::string& v) { return objectNumber(e, key, v); };
  };
  // A two-column family: the `firstSuffix` column sets `firstKey`, the other `secondKey`.
  auto textPair = [](std::string_view firstSuffix, const char* firstKey, const char* secondKey) {
    return [=](Json& e, std::string_view suffix, const std::string& v) {
      // An existing element that is no object is left alone, since a key cannot be set on it.
      if (!e.is_object()) return false;
      e[suffix == firstSuffix ? firstKey : secondKey] = v;
      return true;
    };
  };

  // The order of the calls from here on is the order of the returned headers; within a family it
  // is the row's text order.
  text(basic, "英文标题", "productTitle");
  text(basic, "类目", "categoryName");
  text(basic, "关键词", "productKeywords");
  applyFamily(basic, "images", "图片", {""}, emptyEntry, row, image, applied);
  // New entries start with both keys, so an attribute with only its value filled in still has an
  // empty attrName beside it.
  applyFamily(basic, "attr", "属性", {"名称", "值"}, Json{{"attrName", ""}, {"attrValue", ""}}, row,
              textPair("名称", "attrName", "attrValue"), applied);
  applyFamily(trade, "sku", "SKU", {"编码", "规格", "图片", "单价"}, Json{{"skuAttributes", Json::array()}}, row,
              [](Json& e, std::string_view suffix, const std::string& v) {
                // The 规格 column is recognised but never written back. Its header still counts
                // towards the length of the list, like the others of its family.
                if (!e.is_object() || suffix == "规格") return false;
                if (suffix == "编码") {
                  e["skuCode"] = v;
                  return true;
                }
                if (suffix == "单价") return objectNumber(e, "unitPrice", v);
                return setSKUImage(e, v);
              },
              applied);
  // The quantity and price columns share one list: number 2 of either goes to the second entry, so
  // the two calls together complete it. The ladderPeriod calls below work the same way.
  applyFamily(trade, "ladderPrices", "阶梯价(最小起订量).", {""}, emptyEntry, row, objectNum("minQuantity"), applied);
  applyFamily(trade, "ladderPrices", "阶梯价(单件价格).", {""}, emptyEntry, row, objectNum("unitPrice"), applied);
  applyFamily(fulfillment, "ladderPeriod", "发货期(数量).", {""}, emptyEntry, row, objectNum("quantity"), applied);
  applyFamily(fulfillment, "ladderPeriod", "发货期(预计时间).", {""}, emptyEntry, row, objectNum("period"), applied);
  number(fulfillment, "毛重", "pkgWeight");
  number(fulfillment, "长", "pkgLength");
  number(fulfillment, "宽", "pkgWidth");
  number(fulfillment, "高", "pkgHeight");
  if (auto it = row.find("物流属性"); it != row.end()) {
    Json parts = Json::array();
    // "a, b," becomes a list of a and b.
    for (const std::string& piece : strutil::Split(it->second, ",")) {
      if (std::string t(strutil::TrimSpace(piece)); !t.empty()) parts.push_back(std::move(t));
    }
    // A cell of nothing but commas stores null and still counts as applied, so it clears the
    // field.
    fulfillment["logisticsProperty"] = parts.empty() ? Json(nullptr) : std::move(parts);
    applied.push_back(it->first);
  }
  text(fulfillment, "运费模版", "shippingTemplateId");
  text(detail, "商品卖点", "productSellingPoint");
  applyFamily(detail, "detailImage", "详情图片", {""}, emptyEntry, row, image, applied);
  text(detail, "公司介绍", "companyDesc");
  applyFamily(detail, "companyImage", "公司图片", {""}, emptyEntry, row, image, applied);
  applyFamily(detail, "faqs", "FAQ", {"问题", "回答"}, Json{{"question", ""}, {"answer", ""}}, row,
              textPair("问题", "question", "answer"), applied);
  return applied;
}

// Merges the seller's sheet into the base item and writes the result to `out`, or over the base
// when no `out` is given. The item is changed in memory only, and every check comes before the
// single write at the end, so a halt on the way leaves the files as they were.
std::expected<void, errors::Error> stepParseCompletedExcel(const ctx::Context& context, FlowState& state) {
  const std::string in = stringParam(state.Params, "in", "");
  const std::string base = stringParam(state.Params, "base", "");
  const std::string outParam = stringParam(state.Params, "out", "");
  if (in.empty() || base.empty()) {
    return std::unexpected(haltPendingFix(
        state, "缺少必填参数",
        "请同时传入 --in <用户补全后的xlsx>、--base <原item JSON> 与可选 --out <输出JSON路径, 默认覆盖base>"));
  }
  // The base is loaded and decoded before the workbook is looked at, so a bad base is reported
  // without waiting for the upload.
  if (auto present = awaitStepInputFile(context, base, fmt::format("原始 item JSON 尚未就绪: {}", base),
                                        "--base 应指向发品失败的 item JSON (publish-from-json 写出的 "
                                        "publish_items/item_NNN.json); 改正路径后再运行 parse-completed-excel");
      !present) {
    return std::unexpected(present.error());
  }
  auto bytes = pathutils::ReadInputFile(base, {.bound = pathutils::kJSONInput});
  if (!bytes) return std::unexpected(bytes.error());
  std::string data = std::move(*bytes);
  // Conversion is tried, not required: on failure the raw bytes go to the decoder.
  if (auto utf8 = normalizeExternalBytes(data, base)) data = std::move(*utf8);
  auto item = jsonstrict::DecodeFirst(data);
  if (!item || !item->is_object()) {
    return std::unexpected(haltPendingFix(state, "原始 item JSON 不是合法 JSON", "请检查 --base 文件内容后重试"));
  }
  if (auto present = awaitStepInputFile(context, in, fmt::format("补全 Excel 无法读取: {}", in),
                                        "--in 应指向用户补全后上传的 xlsx (render-completeness-excel 生成的补全表); "
                                        "请用户上传后再运行 parse-completed-excel");
      !present) {
    return std::unexpected(present.error());
  }
  auto sheet = readCompletedExcelSheet(in);
  if (!sheet) {
    // There, but no workbook: a retry reads the same bytes.
    return std::unexpected(errors::NewValidation(
        fmt::format("补全 Excel 无法读取: {}: {}", in, sheet.error().Text()),
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint("--in 应是 render-completeness-excel 生成、用户补全后保存的 xlsx; 请用户重新保存上传后再运行"),
         errors::WithCause(sheet.error())}));
  }
  // The completed template starts with the title column, as every product
  // workbook does; a workbook without it is another one, and nothing of it
  // belongs in the item.
  if (std::find(sheet->Headers.begin(), sheet->Headers.end(), "英文标题") == sheet->Headers.end()) {
    return std::unexpected(haltPendingFix(
        state, fmt::format("补全 Excel 不是补全表: 首个工作表「{}」缺少必需列: 英文标题", sheet->Name),
        "--in 应是 render-completeness-excel 生成、用户补全后保存的 xlsx (首行表头含 英文标题); 请用户在该补全表中填写后重新上传"));
  }
  const CompletedRow* row = &sheet->Row;
  // Reached when the sheet has the title column but each cell is blank, a placeholder or without a
  // usable value.
  if (row->empty()) {
    return std::unexpected(haltPendingFix(
        state, "补全 Excel 中无有效数据",
        "请确认用户已在红色高亮列填写缺失字段(「待补充」占位不算有效值)后重新上传"));
  }
  // Has to run before the row is applied, since applyFamily skips such a header silently and the
  // seller's value would be lost.
  if (auto header = oversizedHeader(*row)) {
    return std::unexpected(haltPendingFix(state, fmt::format("补全 Excel 表头 {} 的序号超出上限 {}", *header, kMaxCompletenessIndex + 1),
                                          "请检查补全 Excel 的表头序号后重新上传"));
  }
  std::vector<std::string> applied = applyCompletedRowToProduct(*item, *row);
  // Nothing taken is nothing to publish again: the item stays as it was.
  if (applied.empty()) {
    return std::unexpected(haltPendingFix(
        state, "补全 Excel 中没有可回填的值",
        "补全表中填写的值都不能写回 item (如数字列填了非数字); 请确认用户在红色高亮列填写有效值后重新上传"));
  }
  jsonstrict::EncodeOptions opts;
  // Sorted keys make the file's layout independent of the order in which the rules added them.
  opts.sort_keys = true;
  opts.escape_html = true;
  const std::string encoded = jsonstrict::Encode(*item, opts);
  const std::string outPath = outParam.empty() ? base : outParam;
  pathutils::AtomicWriteOptions wopts;
  wopts.mode = 0644;
  wopts.sync = false;  // replaced whole by a rename, not forced to disk
  // With the base as target, the whole-file replacement keeps a failed write from leaving a
  // half-written item behind.
  if (auto wrote = pathutils::WriteFileAtomic(outPath, encoded, wopts); !wrote) {
    return std::unexpected(completedError(fmt::format("write {}: {}", outPath, wrote.error().Text()), wrote.error(), reasons::kCliIoError));
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] =
      Json{{"status", "done"},
           {"outPath", outPath},
           {"appliedFields", applied.empty() ? Json(nullptr) : Json(applied)},
           {"next_step", fmt::format("用更新后的 item JSON 重新发品: publish-from-json --input {}", outPath)}};
  return {};
}

CommandFlow newParseCompletedExcelFlow() {
  return AbortingFlow({{"parse-completed", stepParseCompletedExcel, true}});
}

}  // namespace sellbox::execpipeline
