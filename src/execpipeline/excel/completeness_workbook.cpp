/*
 * Renders one product item as a single-sheet workbook in which the columns of its missing fields
 * stand out in red, for the seller to fill in. stepRenderCompletenessExcel drives the rest: it
 * checks the parameters, loads the item, extracts its fields, pads the lists, builds the columns,
 * picks those to mark and writes the sheet. Padding has to come before the columns are built, or
 * an element the item lacks would have no column to mark. Paths tie to columns only through header
 * text: a path prefix gives a header prefix, and the path's 0-based index gives the header's
 * 1-based number.
 */
#include "execpipeline/excel/completeness_workbook.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>

#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/workbook.hpp"
#include "pathutils/input.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;

// Both views point at string literals, so a header taken from a row stays valid for the whole run.
struct CompletenessPrefixRow {
  std::string_view path;
  std::string_view header;
};

// Searched from the top by plain text prefix, so trade.sku[0].unitPrice finds the trade.sku row.
// No path here is a prefix of another, which keeps the result independent of the order; a new row
// that broke this would have to stand before the shorter one. A header may itself be a prefix: 阶梯价
// covers both the quantity and the price columns of the ladder.
constexpr CompletenessPrefixRow kCompletenessPrefixes[] = {
    {"basicInfo.productTitle", "英文标题"},
    {"basicInfo.categoryName", "类目"},
    {"basicInfo.productKeywords", "关键词"},
    {"basicInfo.images", "图片"},
    {"basicInfo.attr", "属性"},
    {"trade.sku", "SKU"},
    {"trade.ladderPrices", "阶梯价"},
    {"fulfillment.ladderPeriod", "发货期"},
    {"fulfillment.pkgWeight", "毛重"},
    {"fulfillment.pkgLength", "长"},
    {"fulfillment.pkgWidth", "宽"},
    {"fulfillment.pkgHeight", "高"},
    {"fulfillment.logisticsProperty", "物流属性"},
    {"fulfillment.shippingTemplateId", "运费模版"},
    {"detail.productSellingPoint", "商品卖点"},
    {"detail.detailImage", "详情图片"},
    {"detail.companyDesc", "公司介绍"},
    {"detail.companyImage", "公司图片"},
    {"detail.faqs", "FAQ"},
};

// Makes the list `Member` of the fields at least `n` entries long.
template <auto Member>
void growTo(ProductFields& fields, std::size_t n) {
  // Only ever lengthens: a shorter n must not cut off elements the item already has.
  if ((fields.*Member).size() < n) (fields.*Member).resize(n);
}

// The list a missing path's first prefix names; a path under none grows none.
constexpr std::pair<std::string_view, void (*)(ProductFields&, std::size_t)> kGrownLists[] = {
    {"basicInfo.images", growTo<&ProductFields::Images>},
    {"basicInfo.attr", growTo<&ProductFields::Attrs>},
    {"trade.sku", growTo<&ProductFields::SKUs>},
    {"trade.ladderPrices", growTo<&ProductFields::Ladders>},
    {"fulfillment.ladderPeriod", growTo<&ProductFields::Periods>},
    {"detail.detailImage", growTo<&ProductFields::DetailImgs>},
    {"detail.companyImage", growTo<&ProductFields::CompanyImgs>},
    {"detail.faqs", growTo<&ProductFields::FAQs>},
};

// The result is a view into the argument, so the argument must outlive it.
std::string_view firstLine(std::string_view s) {
  auto lf = s.find('\n');
  return lf == std::string_view::npos ? s : s.substr(0, lf);
}

// Gives the rename failure and the save failure the same reason and hint, and keeps the underlying
// error as the cause.
errors::Error completenessWriteError(const errors::Error& cause) {
  return errors::NewInternal(fmt::format("write completeness excel: {}", cause.Text()),
                             {errors::WithReason(reasons::kCliIoError), errors::WithCause(cause),
                              errors::WithHint("完整性校验 Excel 写入失败, 请确认输出目录可写后重试")});
}

}  // namespace

std::string_view completenessColumnPrefix(std::string_view path) {
  for (const auto& row : kCompletenessPrefixes) {
    if (strutil::StartsWith(path, row.path)) return row.header;
  }
  // An empty prefix tells the caller that the path concerns no column. It has to be tested for,
  // because each header starts with the empty text.
  return {};
}

// For trade.sku[12].unitPrice the result is 12. A bracket without a plain number is passed over,
// so a[x].b[3] gives 3, and a path with no usable bracket gives nothing.
std::optional<std::uint64_t> missingPathIndex(std::string_view path) {
  for (std::size_t open = path.find('['); open != std::string_view::npos; open = path.find('[', open + 1)) {
    std::size_t end = open + 1;
    while (end < path.size() && strutil::IsASCIIDigit(path[end])) ++end;
    // Refuses "[]", a digit run that meets the end of the path, and one followed by something
    // other than the closing bracket.
    if (end == open + 1 || end >= path.size() || path[end] != ']') continue;
    std::uint64_t k = 0;
    for (std::size_t i = open + 1; i < end; ++i) {
      // The bound is the largest k for which k * 10 + 9 still fits. Above it the value sticks at
      // the maximum, since that is over the bound too; wrapping instead could turn a huge index
      // into a small one that passes the limit check.
      k = k > (UINT64_MAX - 9) / 10 ? UINT64_MAX : k * 10 + static_cast<std::uint64_t>(path[i] - '0');
    }
    return k;
  }
  return std::nullopt;
}

void growFieldsForMissing(ProductFields& fields, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // An index k needs k + 1 elements, so trade.sku[2].unitPrice asks for three; a path without an
    // index asks for one, enough to make its family appear.
    const std::optional<std::uint64_t> k = missingPathIndex(path);
    // Callers refuse indexes past the sheet's columns; the bound keeps this
    // safe on its own as well.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k ? *k + 1 : 1, kMaxCompletenessIndex + 1));
    for (const auto& [prefix, grow] : kGrownLists) {
      if (strutil::StartsWith(path, prefix)) {
        grow(fields, n);
        break;
      }
    }
  }
}

// A path with an index marks the family's columns of that number, while one without an index marks
// the whole family. Marking goes by element and not by attribute: trade.sku[0].unitPrice marks
// each SKU column numbered 1. The set merges columns named by several paths.
std::set<std::size_t> findCompletenessHighlights(const std::vector<ExcelColumn>& columns,
                                                 const std::vector<std::string>& paths) {
  std::set<std::size_t> marked;
  for (const std::string& path : paths) {
    const std::string_view prefix = completenessColumnPrefix(path);
    if (prefix.empty()) continue;
    const std::optional<std::uint64_t> k = missingPathIndex(path);
    const std::string want = k ? std::to_string(*k + 1) : std::string();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string_view header = columns[c].Name;
      if (!strutil::StartsWith(header, prefix)) continue;
      // A header equal to the prefix has no number to compare, so an index in the path does not
      // keep it from being marked.
      if (!k || header == prefix) {
        marked.insert(c);
        continue;
      }
      // The number need not follow the prefix directly: for 阶梯价(最小起订量).2 the text in parentheses
      // is skipped and 2 is read.
      std::string_view rest = header.substr(prefix.size());
      std::size_t start = 0;
      while (start < rest.size() && !strutil::IsASCIIDigit(rest[start])) ++start;
      std::size_t end = start;
      while (end < rest.size() && strutil::IsASCIIDigit(rest[end])) ++end;
      // The whole digit run is compared, so a wanted 1 does not match a column numbered 10.
      if (end > start && rest.substr(start, end - start) == want) marked.insert(c);
    }
  }
  return marked;
}

std::expected<void, errors::Error> writeCompletenessExcel(const std::vector<ExcelColumn>& columns,
                                                         const std::set<std::size_t>& marked, const std::string& out,
                                                         const ProductFields& fields) {
  xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
  if (errors::Error err = wb.renameSheet("Sheet1", kProductInfoSheet)) return std::unexpected(completenessWriteError(err));
  // Looked up after the rename, since the sheet is only known by its new name from then on.
  xlsx::Sheet* sheet = wb.sheet(kProductInfoSheet);
  const xlsx::CellStyle header = productHeaderStyle();
  const xlsx::CellStyle body = productBodyStyle();
  xlsx::CellStyle markedHeader = header;
  markedHeader.fontColor = 0xFF0000;
  xlsx::CellStyle markedBody = body;
  markedBody.fontColor = 0xFF0000;
  // Columns beyond what a sheet can hold are dropped.
  const std::size_t ncols = std::min(columns.size(), xlsx::kMaxColumns);
  for (std::size_t c = 0; c < ncols; ++c) {
    const auto col = static_cast<std::uint16_t>(c);
    const bool isMarked = marked.contains(c);
    std::string value = columns[c].Getter(fields);
    // Only marked columns get the placeholder; an empty unmarked value leaves its cell unset.
    if (isMarked && value.empty()) value = std::string(kCompletenessPlaceholder);
    const std::size_t h = strutil::RuneCount(columns[c].Name);
    const std::size_t m = strutil::RuneCount(firstLine(value));
    // A 4-rune header over a 10-rune value gives width 14, and a value whose first line is longer
    // than 60 runes gives 64.
    sheet->columnWidths[col] = static_cast<double>((m > 60 ? 60 : std::max(h, m)) + 4);
    sheet->cells[{0, col}].value = columns[c].Name;
    // A text the cell cannot hold is left out, as a failed cell write is.
    if (!value.empty() && strutil::RuneCount(value) <= kExcelCellTextLimit) sheet->cells[{1, col}].value = std::move(value);
  }
  // One style range per run of equally marked columns keeps the ranges few.
  for (std::size_t c = 0; c < ncols;) {
    // With six columns and 2 and 3 marked, the runs are 0-1, 2-3 and 4-5, each giving one range
    // for the header row and one for the value row.
    const bool isMarked = marked.contains(c);
    std::size_t end = c;
    while (end + 1 < ncols && marked.contains(end + 1) == isMarked) ++end;
    const auto first = static_cast<std::uint16_t>(c), last = static_cast<std::uint16_t>(end);
    sheet->styles.push_back({0, 0, first, last, isMarked ? markedHeader : header});
    sheet->styles.push_back({1, 1, first, last, isMarked ? markedBody : body});
    c = end + 1;
  }
  sheet->freeze = {{1, 0}};
  if (auto saved = saveWorkbookReplacing(wb, out); !saved) return std::unexpected(completenessWriteError(saved.error()));
  return {};
}

std::expected<void, errors::Error> stepRenderCompletenessExcel(const ctx::Context& context, FlowState& state) {
  const std::string product = stringParam(state.Params, "product", "");
  const std::string out = stringParam(state.Params, "out", "");
  if (product.empty() || out.empty()) {
    return std::unexpected(haltPendingFix(
        state, "缺少必填参数",
        "请同时传入 --product <item JSON 路径>、--missing-fields <逗号分隔的缺失字段path> 与 --out <输出xlsx路径>"));
  }
  std::vector<std::string> paths;
  for (const std::string& piece : strutil::Split(stringParam(state.Params, "missing_fields", ""), ",")) {
    // Blank pieces are dropped, so "a,,b," yields two paths, and a list of nothing but commas ends
    // in the halt below.
    if (std::string t(strutil::TrimSpace(piece)); !t.empty()) paths.push_back(std::move(t));
  }
  if (paths.empty()) {
    return std::unexpected(haltPendingFix(state, "未指定缺失字段",
                                          "请从发品失败的 errorCode/errorMsg 中解析全部缺失字段 path, 以逗号分隔传入 "
                                          "--missing-fields (如 fulfillment.pkgWeight,trade.sku[0].unitPrice)"));
  }
  for (const std::string& path : paths) {
    // Refused here because growFieldsForMissing would cap the index silently and the field would
    // end up without its column. Index 16383 passes and 16384 does not; a saturated index is
    // caught here as well.
    if (auto k = missingPathIndex(path); k && *k > kMaxCompletenessIndex) {
      return std::unexpected(haltPendingFix(state, fmt::format("缺失字段 {} 的下标超出上限 {}", path, kMaxCompletenessIndex),
                                            "请核对 --missing-fields 中各 path 的下标后重试"));
    }
  }
  constexpr std::string_view kProductHint =
      "--product 应指向 publish-from-json 写出的 publish_items/item_NNN.json; 改正路径后再运行 "
      "render-completeness-excel";
  if (auto present = awaitStepInputFile(context, product, fmt::format("商品 item JSON 不存在: {}", product),
                                        std::string(kProductHint));
      !present) {
    return std::unexpected(present.error());
  }
  auto bytes = pathutils::ReadInputFile(product, {.bound = pathutils::kJSONInput});
  if (!bytes) return std::unexpected(inputFileRefusal(bytes.error(), kProductHint));
  std::string data = std::move(*bytes);
  // If the conversion fails, the bytes stay as read and the JSON decoding decides.
  if (auto utf8 = normalizeExternalBytes(data, product)) data = std::move(*utf8);
  auto item = jsonstrict::DecodeFirst(data);
  if (!item || !item->is_object()) {
    return std::unexpected(haltPendingFix(state, "商品 item JSON 不是合法 JSON", "请检查该 item 文件内容后重试"));
  }
  ProductFields fields = extractProductFields(*item);
  growFieldsForMissing(fields, paths);
  const std::vector<ExcelColumn> columns = buildProductColumns({fields});
  const std::set<std::size_t> marked = findCompletenessHighlights(columns, paths);
  if (auto written = writeCompletenessExcel(columns, marked, out, fields); !written) return std::unexpected(written.error());
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] =
      Json{{"status", "done"},
           {"outPath", out},
           {"missingFields", paths},
           {"highlightedCols", marked.size()},
           {"next_step",
            "将该 Excel 提供给用户下载补全(红色列为缺失字段, 「待补充」为空值占位); 用户回传后执行 parse-completed-excel "
            "将补全值写回 item JSON"}};
  return {};
}

CommandFlow newRenderCompletenessExcelFlow() {
  return AbortingFlow({{"render-completeness", stepRenderCompletenessExcel, true}});
}

}  // namespace sellbox::execpipeline
