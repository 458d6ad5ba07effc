/*
 * Turns a report JSON written by the agent into an XLSX workbook. runExport reads and decodes the
 * file, buildHotProductXLSXConfig makes one sheet per list in the report and drops those without
 * rows, and the writer saves the rest before a receipt is printed. Columns are data: a table of
 * accepted key names and a header drives both the header row and the cell lookup in hpString, so a
 * new column needs a table entry and no new code. The tables are static, and functions hand out
 * references to them.
 */
#include "app/hotproduct/export_xlsx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <map>
#include <span>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/hotproduct/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/contracts/export_contract.hpp"
#include "app/frame/output/export_receipt.hpp"
#include "cobracmd/command.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"
#include "pathutils/input.hpp"

namespace sellbox::app::hotproduct {
namespace {

using Keys = std::vector<std::string_view>;

// This single key marks the row-number column. isIndex recognises it, and the cell is then filled
// from the entry's position, not from a value in the report.
constexpr std::string_view kIndex[] = {"index"};
// In these lists the order is the priority: an entry with both "name" and "title" shows "name",
// unless that is empty text or null.
constexpr std::string_view kName[] = {"name", "product_name", "title", "item_name"};
constexpr std::string_view kImage[] = {"image_url", "img_url", "image", "picture_url"};
constexpr std::string_view kPrice[] = {"price", "unit_price", "price_usd"};
constexpr std::string_view kMOQ[] = {"moq", "min_order", "minimum_order"};
constexpr std::string_view kRating[] = {"rating", "score", "avg_rating"};
constexpr std::string_view kReviews[] = {"reviews", "review_count", "comment_count"};
constexpr std::string_view kURL[] = {"url", "link", "product_url"};
// "name" stands last so that an entry carrying a dimension, type or category uses that as its
// label first.
constexpr std::string_view kDimension[] = {"dimension", "type", "category", "name"};
constexpr std::string_view kContent[] = {"content", "analysis", "description", "detail"};

// A column's keys from one of the lists above.
Keys hpKeys(std::span<const std::string_view> keys) { return {keys.begin(), keys.end()}; }

// The transparent comparator lets columnsFor look up a string_view without building a string.
const std::map<std::string, std::vector<HpColDef>, std::less<>>& columnTables() {
  // Key order differs between platforms on purpose of lookup: with both sales_30d and
  // monthly_sales present, the amazon table shows monthly_sales and the global table shows
  // sales_30d.
  static const std::map<std::string, std::vector<HpColDef>, std::less<>> tables = {
      {"veltrix",
       {{hpKeys(kIndex), "#"},
        {hpKeys(kName), "商品名"},
        {hpKeys(kImage), "图片URL"},
        {hpKeys(kPrice), "价格(USD)"},
        {hpKeys(kMOQ), "MOQ"},
        {{"gmv_index", "gmv", "sales_volume", "sales_index"}, "GMV指数(30d)"},
        {{"inquiry_index", "inquiry", "demand_index"}, "市场规模指数(30d)"},
        {hpKeys(kRating), "评分"},
        {hpKeys(kReviews), "评论数"},
        {hpKeys(kURL), "链接"}}},
      {"amazon",
       {{hpKeys(kIndex), "#"},
        {hpKeys(kName), "商品名"},
        {hpKeys(kImage), "图片URL"},
        {hpKeys(kPrice), "价格(USD)"},
        {{"monthly_sales", "sales_30d", "sales"}, "月销量"},
        {{"monthly_revenue", "revenue", "monthly_rev"}, "月营收(USD)"},
        {hpKeys(kRating), "评分"},
        {hpKeys(kReviews), "评论数"},
        {hpKeys(kURL), "链接"}}},
      {"global",
       {{hpKeys(kIndex), "#"},
        {hpKeys(kName), "商品名"},
        {hpKeys(kImage), "图片URL"},
        {hpKeys(kPrice), "价格(USD)"},
        {{"sales_30d", "monthly_sales", "sales"}, "30天销量"},
        {hpKeys(kRating), "评分"},
        {hpKeys(kReviews), "评论数"},
        {{"positive_tags", "positive_tag", "positive_label"}, "正面标签"},
        {{"negative_tags", "negative_tag", "negative_label"}, "负面标签"},
        {hpKeys(kURL), "链接"}}},
      {"websearch",
       {{hpKeys(kIndex), "#"},
        {hpKeys(kName), "商品名"},
        {hpKeys(kPrice), "价格(USD)"},
        {hpKeys(kRating), "评分"},
        {hpKeys(kReviews), "评论数"},
        {hpKeys(kURL), "链接"}}},
  };
  return tables;
}

// The size check keeps a column that merely lists "index" among other keys from being taken for
// the row number.
bool isIndex(const HpColDef& col) { return col.keys.size() == 1 && col.keys[0] == "index"; }

// One row per object entry of the list member; row numbers count every
// entry, objects or not.
template <typename Row>
std::vector<std::vector<xlsx::Cell>> rowsOf(const JSON& report, std::string_view member, Row row) {
  std::vector<std::vector<xlsx::Cell>> rows;
  const JSON* list = jsonstrict::Member(report, member);
  // A missing list and a member of another type, such as the text "none", both give no rows, and
  // the sheet is later dropped without an error.
  if (!list || !list->is_array()) return rows;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const JSON& entry = (*list)[i];
    // The number comes from the position in the list. For [object, "skip", object] the rows are
    // numbered 1 and 3, so a number still leads back to the entry in the report.
    if (entry.is_object()) rows.push_back(row(entry, static_cast<std::int64_t>(i + 1)));
  }
  return rows;
}

// Headers and cells are both produced by walking cols in order, which keeps each cell under its
// own header.
xlsx::SheetConfig sheetOf(std::string name, const std::vector<HpColDef>& cols, const JSON& report,
                          std::string_view member) {
  xlsx::SheetConfig sheet;
  sheet.Name = std::move(name);
  sheet.FreezePanes = true;
  sheet.WrapText = true;
  for (const auto& col : cols) sheet.Headers.emplace_back(std::string(col.header));
  sheet.Rows = rowsOf(report, member, [&](const JSON& entry, std::int64_t number) {
    std::vector<xlsx::Cell> cells;
    for (const auto& col : cols) {
      // The row number stays an integer cell, while other values are written as text, so a price
      // of 12.5 arrives as "12.5".
      cells.push_back(isIndex(col) ? xlsx::Cell(number) : xlsx::Cell(hpString(entry, col.keys)));
    }
    return cells;
  });
  return sheet;
}

// Builds the two-column table for a pair of headers once and returns the cached one afterwards.
// The map keeps views of the header texts, in its keys and in the columns, so callers must pass
// strings that live as long as the program, such as literals. References stay valid because a
// std::map does not move its elements.
const std::vector<HpColDef>& kvColumns(std::string_view first, std::string_view second) {
  static std::map<std::pair<std::string_view, std::string_view>, std::vector<HpColDef>> cache;
  auto& cols = cache[{first, second}];
  if (cols.empty()) cols = {{hpKeys(kDimension), first}, {hpKeys(kContent), second}};
  return cols;
}

// The insight report the agent writes from the fetched data: one list per
// sheet, each entry an object (the columns read the key names listed).
XlsxInputDocument reportDocument() {
  // The schema names the main spelling of the keys, while the column tables also take aliases such
  // as product_name. A key added to the tables has to be added here as well if the agent is to
  // learn of it.
  return {"report.json",
          "The hot product insight report, written by the agent from the fetched data: a JSON object with a list "
          "per sheet (hot_products, top5_deep_dive, buyer_demand, competition_landscape, risk_assessment, "
          "suppliers); platform picks the hot_products columns (veltrix, amazon, global, websearch)",
          std::make_shared<nlohmann::ordered_json>(nlohmann::ordered_json::parse(R"({
            "type": "object",
            "properties": {
              "platform": {"type": "string", "enum": ["veltrix", "amazon", "global", "websearch"]},
              "hot_products": {"type": "array", "items": {"type": "object", "properties": {
                "name": {"type": "string"}, "image_url": {"type": "string"}, "price": {"type": "number"},
                "moq": {"type": "number"}, "gmv_index": {"type": "number"}, "inquiry_index": {"type": "number"},
                "monthly_sales": {"type": "number"}, "sales_30d": {"type": "number"}, "rating": {"type": "number"},
                "reviews": {"type": "number"}, "url": {"type": "string"}}}},
              "top5_deep_dive": {"type": "array", "items": {"type": "object", "properties": {
                "name": {"type": "string"}, "competition": {"type": "string"}, "metrics": {"type": "string"},
                "profit": {"type": "string"}, "conclusion": {"type": "string"}}}},
              "buyer_demand": {"type": "array", "items": {"$ref": "#/$defs/finding"}},
              "competition_landscape": {"type": "array", "items": {"$ref": "#/$defs/finding"}},
              "risk_assessment": {"type": "array", "items": {"$ref": "#/$defs/finding"}},
              "suppliers": {"type": "array", "items": {"type": "object", "properties": {
                "name": {"type": "string"}, "product": {"type": "string"}, "price": {"type": "number"},
                "moq": {"type": "number"}, "url": {"type": "string"}}}}},
            "$defs": {"finding": {"type": "object", "properties": {
              "dimension": {"type": "string"}, "content": {"type": "string"}}}}})")),
          R"({"platform":"veltrix","hot_products":[{"name":"Yoga mat","price":9.5,"moq":50,"gmv_index":80,)"
          R"("url":"https://www.veltrix.com/p/1"}],"buyer_demand":[{"dimension":"材质","content":"偏好环保 TPE"}]})"};
}

// The steps run from input to output: read, decode, check the flag and path, build sheets, write,
// report. An unreadable report is therefore reported before a missing --output, and no workbook is
// written until the earlier checks have passed.
cobracmd::Result runExport(cobracmd::Command& cmd, const std::string& reportPath, const ExportFlagValues& flags) {
  if (errors::Error fault = exportXlsxFaultInjectionError()) return std::unexpected(fault);
  // The read is bounded by the shared limit for text input, and its failure carries a hint to run
  // the fetch step first.
  auto text = textencoding::ReadInputFileUTF8(reportPath, pathutils::kTextInput.maxBytes);
  if (!text) {
    return std::unexpected(classifyInputFileError(
        reportPath, text.error(), "the report JSON is produced by the hot-product insight phase; run the data fetch step first"));
  }
  auto report = decodeExportReport(*text);
  if (!report) return std::unexpected(exportReportNotParseableError(reportPath, report.error().Text()));
  // A blank value counts as missing, so --output "  " gets the same error as leaving the flag out.
  if (strutil::Blank(flags.Output)) return std::unexpected(newMissingRequiredFlagError("--output", "Pass --output <file.xlsx>: the path the workbook is written to."));
  auto path = validate::SafeOutputPathForFlag(flags.Output, "--output");
  if (!path) return std::unexpected(path.error());
  std::vector<xlsx::SheetConfig> sheetList = buildHotProductXLSXConfig(*report);
  // Valid JSON can still yield nothing, for example when every list is empty or holds no objects.
  // That is an error here, so the user does not receive an empty workbook.
  if (sheetList.empty()) {
    return std::unexpected(exportNoDataError(
        "hot-product", reportPath,
        "the input JSON is valid but produced no non-empty sheet, so no XLSX was written; rerun the upstream "
        "data/analysis phase or verify the report data contains rows"));
  }
  if (auto written = xlsx::generateXLSX(sheetList, *path); !written) return std::unexpected(written.error());
  // The receipt counts data rows over the sheets that were kept; headers are held apart from Rows
  // and do not add to the sum.
  std::size_t rows = 0;
  for (const auto& sheet : sheetList) rows += sheet.Rows.size();
  return writeExportReceipt(cmd, *path, sheetList.size(), rows);
}

}  // namespace

const std::vector<HpColDef>& columnsFor(std::string_view platform) {
  const auto& tables = columnTables();
  auto it = tables.find(platform);
  // The fallback is dereferenced without a check, so the "veltrix" entry must stay in the table.
  return it == tables.end() ? tables.find("veltrix")->second : it->second;
}

// Null and empty text move the search on to the next key, but a text of one space counts as a
// value and is returned. Zero and false also count, since the emptiness test applies to strings
// alone.
std::string hpString(const JSON& object, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    const JSON* v = jsonstrict::Member(object, key);
    if (!v || v->is_null()) continue;
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().empty()) continue;
      return v->get<std::string>();
    }
    // Values that are not text are written in the library's default form: 1500000.0 becomes
    // "1.5e+06", and an object becomes its JSON.
    return jsonstrict::defaultTextForm(*v);
  }
  return "-";
}

std::vector<xlsx::SheetConfig> buildHotProductXLSXConfig(const JSON& report) {
  std::string platform;
  // A missing platform, or one that is not text, leaves the string empty, and columnsFor then
  // chooses the veltrix table.
  if (const JSON* p = jsonstrict::Member(report, "platform"); p && p->is_string()) platform = p->get<std::string>();
  static const std::vector<HpColDef> top5 = {{hpKeys(kIndex), "#"},
                                             {hpKeys(kName), "产品名"},
                                             {{"competition", "competition_level", "compete_level"}, "竞争评估"},
                                             {{"metrics", "key_metrics", "indicators"}, "核心指标"},
                                             {{"profit", "profit_chain", "margin"}, "利润链估算"},
                                             {{"conclusion", "summary", "takeaway"}, "结论"}};
  static const std::vector<HpColDef> suppliers = {{hpKeys(kIndex), "#"},
                                                  {{"name", "supplier_name", "company", "supplier"}, "供应商名"},
                                                  {{"product", "product_name", "representative_product"}, "代表产品"},
                                                  {hpKeys(kPrice), "价格(USD)"},
                                                  {hpKeys(kMOQ), "MOQ"},
                                                  {hpKeys(kURL), "链接"}};
  // The order of these calls is the order of the sheets in the workbook. Sheets are built in full
  // first and filtered afterwards, so dropping one does not disturb the sequence.
  std::vector<xlsx::SheetConfig> all;
  all.push_back(sheetOf("热品排行", columnsFor(platform), report, "hot_products"));
  all.push_back(sheetOf("Top5深度", top5, report, "top5_deep_dive"));
  all.push_back(sheetOf("买家需求", kvColumns("维度", "分析内容"), report, "buyer_demand"));
  all.push_back(sheetOf("竞争格局", kvColumns("维度", "分析内容"), report, "competition_landscape"));
  all.push_back(sheetOf("风险评估", kvColumns("风险类型", "评估内容"), report, "risk_assessment"));
  all.push_back(sheetOf("供应商", suppliers, report, "suppliers"));
  std::vector<xlsx::SheetConfig> kept;
  for (auto& sheet : all) {
    // Testing Rows is enough, because Headers is filled even when the report has no such list.
    if (!sheet.Rows.empty()) kept.push_back(std::move(sheet));
  }
  return kept;
}

std::unique_ptr<cobracmd::Command> newHotProductExportXlsxCommand() {
  // ExactArgs(1) is what allows the handler below to take args.front() without checking for an
  // empty list.
  auto cmd = cobracmd::NewCommand(
      "export-xlsx <report_data.json>", "Export hot product insight report to XLSX", {}, cobracmd::ExactArgs(1));
  attachStaticContract(cmd.get(), [] {
    return exportXlsxStaticContract("hot product insight", "run the hot-product data fetch step first",
                                    reportDocument());
  });
  // The flags are registered by reference and read when the command runs, after this function has
  // returned. The handler's copy of the shared pointer keeps them alive until then.
  auto flags = std::make_shared<ExportFlagValues>();
  registerExportOutputFlags(*cmd, *flags);
  cmd->Run = [flags](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return runExport(c, args.front(), *flags);
  };
  return cmd;
}

}  // namespace sellbox::app::hotproduct
