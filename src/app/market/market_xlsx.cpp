/*
 * Turns a report JSON file into an XLSX workbook for two commands that share one path and differ
 * by a blueOcean flag. Both run runExport, which checks the output path, reads the report, builds
 * the sheets, refuses a workbook without rows, writes the file and then the receipt. Tables of
 * columns decide what a sheet holds: a column lists JSON key names in order of preference, and
 * buildSheet makes one row per list element from them. The schema in reportDocument repeats the
 * first key of those columns, so the two have to change together.
 */
#include "app/market/market_xlsx.hpp"

#include <fmt/format.h>

#include <span>

#include <nlohmann/json.hpp>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/market/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/contracts/export_contract.hpp"
#include "app/frame/output/export_receipt.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "pathutils/input.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::market {
namespace {

// Number keeps a JSON number as a number cell and lets other text through, Text turns even a
// number into a string cell, and Position ignores the report and writes the row's 1-based count.
enum class Conv { Text, Number, Position };

// One workbook column. The order of keys is the order of preference, and a table entry that leaves
// conv out gets a text column. The header is a view, so it must refer to text that outlives the
// column; the tables pass literals.
struct Column {
  std::string_view header;
  MKeys keys;
  Conv conv = Conv::Text;
};

// Earlier names win: an object with both "name" and "title" shows "name" unless that is null or
// blank. Several tables share these lists, so a reordering here changes each of those sheets.
constexpr std::string_view kProductName[] = {"name", "product_name", "title", "item_name"};
constexpr std::string_view kPrice[] = {"price", "unit_price", "price_usd"};
constexpr std::string_view kURL[] = {"url", "link", "product_url"};
constexpr std::string_view kOpportunityName[] = {"name",       "sceneNameCn",      "sceneName", "scene_name_cn",
                                                 "scene_name", "opportunity_name", "title",     "category",
                                                 "direction",  "niche",            "segment"};

MKeys xlsxKeys(std::span<const std::string_view> keys) { return {keys.begin(), keys.end()}; }

Column xlsxPosition() { return {"#", {}, Conv::Position}; }

// The headers are filled in before the list is looked up, so a missing key or a value that is no
// array gives a sheet with headers and no rows. blueOceanBuildXlsxSheets relies on that to return
// its four sheets for any report.
xlsx::SheetConfig buildSheet(std::string name, const std::vector<Column>& columns, const MJ& report,
                             std::string_view key) {
  xlsx::SheetConfig sheet;
  sheet.Name = std::move(name);
  sheet.FreezePanes = true;
  sheet.WrapText = false;
  for (const Column& c : columns) sheet.Headers.emplace_back(std::string(c.header));
  const MJ* list = field(report, key);
  if (!list || !list->is_array()) return sheet;
  std::int64_t position = 0;
  for (const MJ& element : *list) {
    // Counts every element, also one that is no object and has no readable keys, so the number
    // shown is the element's place in the JSON list. The second element of top_products gets 2
    // whatever the first one held.
    ++position;
    std::vector<xlsx::Cell> row;
    for (const Column& c : columns) {
      if (c.conv == Conv::Position) {
        row.emplace_back(position);
        continue;
      }
      const std::optional<MJ> value = xlsxFirstKey(element, c.keys);
      row.push_back(c.conv == Conv::Number ? xlsxSafeNum(value) : xlsxSafeStr(value));
    }
    sheet.Rows.push_back(std::move(row));
  }
  return sheet;
}

// The flag and path checks come before the report is read, so a bad --output is reported without
// opening the input, and the file is written last, so no earlier failure leaves a workbook behind.
cobracmd::Result runExport(cobracmd::Command& cmd, const std::string& reportPath, const std::string& output,
                           bool blueOcean) {
  if (errors::Error fault = exportXlsxFaultInjectionError()) return std::unexpected(fault);
  if (output.empty()) {
    return std::unexpected(newMissingRequiredFlagError("--output", "Pass --output <file.xlsx>: the path the workbook is written to."));
  }
  auto path = validate::SafeOutputPathForFlag(output, "--output");
  if (!path) return std::unexpected(path.error());
  auto report = readReportJSON(reportPath);
  if (!report) return std::unexpected(report.error());
  std::vector<xlsx::SheetConfig> sheetList =
      blueOcean ? blueOceanBuildXlsxSheets(*report) : buildXlsxSheets(*report);
  // The number of sheets can't show that a report is empty, because the blue-ocean builder returns
  // four sheets in any case. For the report {} that is four header-only sheets with 0 rows, which
  // ends in the no-data error.
  std::size_t rows = 0;
  for (const auto& sheet : sheetList) rows += sheet.Rows.size();
  if (rows == 0) {
    return std::unexpected(exportNoDataError(
        blueOcean ? "blue-ocean" : "market", reportPath,
        "the input JSON is valid but produced no non-empty sheet, so no XLSX was written; rerun the upstream "
        "data/analysis phase or verify the report data contains rows"));
  }
  if (auto written = xlsx::generateXLSX(sheetList, *path); !written) return std::unexpected(written.error());
  // Reached after a successful write, so a receipt stands for a file that exists. The sheet count
  // it gets includes blue-ocean sheets that hold headers alone.
  return writeExportReceipt(cmd, *path, sheetList.size(), rows);
}

// The report the agent writes from the market phases' answers: one list of
// objects per sheet (the columns read the key names listed).
XlsxInputDocument reportDocument(bool blueOcean) {
  // Builds the schema of one sheet's list: an array of objects whose listed keys may each be a
  // string or a number. Nothing is marked as required, in line with the "-" that the cell
  // converters put in for a missing value.
  const auto list = [](std::initializer_list<const char*> keys) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const char* k : keys) props[k] = {{"type", {"string", "number"}}};
    return nlohmann::ordered_json{{"type", "array"}, {"items", {{"type", "object"}, {"properties", props}}}};
  };
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  // The key names are the first choice of the matching columns, such as d_or_s for the third
  // column of the opportunities sheet. The later aliases are still read from a report but are not
  // advertised here.
  if (blueOcean) {
    members["score_model"] = {{"type", "string"}, {"enum", {"dcgf", "svgf"}}};
    members["opportunities"] = list({"name", "d_or_s", "c_or_v", "g", "f", "total", "judgment"});
    members["opportunity_detail"] = list({"name", "supply_data", "demand_data", "score", "conclusion"});
    members["recommended_products"] = list({"name", "platform", "price", "url", "direction"});
    members["listing_strategy"] =
        list({"direction", "keywords", "title_template", "selling_points_en", "selling_points_zh", "price_ref"});
  } else {
    members["market_overview"] = list({"name", "value", "rank", "note"});
    members["top_products"] = list({"name", "gmv", "inquiry", "price", "url"});
    members["country_demand"] = list({"country", "strength", "preference", "background"});
    members["buyer_profile"] = list({"dimension", "distribution", "note"});
    members["recommended_products"] = list({"name", "price", "moq", "url"});
  }
  std::string keys;
  // Joins the member names in the order they were inserted, as in "market_overview, top_products,
  // ...". This has to happen before members is moved into the schema below.
  for (const auto& [k, v] : members.items()) keys += (keys.empty() ? "" : ", ") + k;
  return {"report.json",
          fmt::format("The {} report, written by the agent from the analysis phases' answers: a JSON object "
                      "with {}",
                      blueOcean ? "blue ocean opportunity" : "market analysis", keys),
          std::make_shared<nlohmann::ordered_json>(
              nlohmann::ordered_json{{"type", "object"}, {"properties", std::move(members)}}),
          blueOcean ? R"({"opportunities":[{"name":"TPE yoga mats","d_or_s":8,"c_or_v":6,"g":7,"f":8,"total":7.4}]})"
                    : R"({"top_products":[{"name":"Yoga mat","gmv":80,"inquiry":60,"price":9.5}]})"};
}

// ExactArgs(1) is what makes args.front() in the Run closure valid. blueOcean goes both to the
// contract and to the run, so the documented input matches the sheets that are built.
std::unique_ptr<cobracmd::Command> exportCommand(std::string use, std::string shortText, std::string_view subject,
                                                 std::string_view producer, bool blueOcean) {
  auto cmd = cobracmd::NewCommand(std::move(use), std::move(shortText), {}, cobracmd::ExactArgs(1));
  // The two views are copied into strings because the closure can be called after this function
  // has returned, when the text they view may be gone.
  attachStaticContract(cmd.get(), [subject = std::string(subject), producer = std::string(producer), blueOcean] {
    return exportXlsxStaticContract(subject, producer, reportDocument(blueOcean));
  });
  // The flag values are filled in at parsing, long after this function returns. The shared pointer
  // held by the Run closure keeps them alive until then.
  auto flags = std::make_shared<ExportFlagValues>();
  registerExportOutputFlags(*cmd, *flags);
  cmd->Run = [flags, blueOcean](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return runExport(c, args.front(), flags->Output, blueOcean);
  };
  return cmd;
}

}  // namespace

// Fails in stages with different errors: a refused path, a file that can't be read, text that
// doesn't parse, and a top-level value that is no object. On success the caller can rely on having
// an object to look keys up in.
std::expected<MJ, errors::Error> readReportJSON(std::string_view path) {
  auto resolved = validate::SafeInputPath(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto text = textencoding::ReadInputFileUTF8(*resolved, pathutils::kJSONInput.maxBytes);
  if (!text) {
    return std::unexpected(classifyInputFileError(
        *resolved, text.error(), "the report JSON is produced by the market analysis workflow; run the data fetch phases first"));
  }
  jsonstrict::DecodeOptions options;
  // Keeps a number as the report spelled it, so 12.50 reaches its cell as 12.50 and not as 12.5.
  options.numbers = jsonstrict::NumberMode::Exact;
  // Decodes the first JSON value and accepts what follows it: {"a": 1} trailing words reads as
  // {"a": 1}. A lone { is an error.
  auto decoded = jsonstrict::DecodeFirst(*text, options);
  if (!decoded) {
    return std::unexpected(errors::NewValidation(
        fmt::format("report JSON is not parseable: {} ({})", *resolved, decoded.error().message),
        {errors::WithReason(reasons::kInvalidJsonStructure),
         errors::WithHint("the input is not valid JSON; check the producing step wrote complete output (truncation, "
                          "NaN/Infinity, envelope JSON instead of data)")}));
  }
  if (!decoded->is_object()) {
    return std::unexpected(
        errors::NewValidation("input JSON must be an object", {errors::WithReason(reasons::kInvalidJsonStructure)}));
  }
  return std::move(*decoded);
}

// Tries the keys in order and returns a copy of the first usable value. Null and blank strings are
// passed over, while 0, false and an empty array count as values. {"name": " ", "indicator":
// "CTR"} gives "CTR" for the keys name, indicator.
std::optional<MJ> xlsxFirstKey(const MJ& object, const MKeys& keys) {
  for (std::string_view key : keys) {
    const MJ* v = field(object, key);
    if (!v || v->is_null()) continue;
    if (v->is_string() && strutil::Blank(v->get_ref<const std::string&>())) continue;
    return *v;
  }
  return std::nullopt;
}

// Absent values become the empty string, which the callers test for: the cell converters replace
// it with "-", and the score model falls back to its default.
std::string xlsxStr(const std::optional<MJ>& value) {
  if (!value) return {};
  return std::string(strutil::TrimSpace(jsonstrict::plainTextForm(*value)));
}

// The cell is a string even when the value is a number, so 9.5 ends up as the text "9.5".
xlsx::Cell xlsxSafeStr(const std::optional<MJ>& value) {
  std::string text = xlsxStr(value);
  return text.empty() ? std::string("-") : text;
}

// A JSON number goes through untouched, but numeric text is not converted: "$12.50" or "80" stays
// a text cell. This keeps currency signs and units that a conversion would lose or reject.
xlsx::Cell xlsxSafeNum(const std::optional<MJ>& value) {
  if (!value) return "-";
  if (jsonstrict::IsNumber(*value)) return *value;
  std::string text = xlsxStr(value);
  if (text.empty() || text == "-") return "-";
  return text;
}

std::vector<xlsx::SheetConfig> buildXlsxSheets(const MJ& report) {
  const std::vector<Column> overview = {{"指标名", {"name", "indicator", "metric"}},
                                        {"数值", {"value", "val", "amount"}, Conv::Number},
                                        {"排名", {"rank", "ranking", "order"}, Conv::Number},
                                        {"说明", {"note", "description", "remark"}}};
  const std::vector<Column> top = {xlsxPosition(),
                                   {"商品名", xlsxKeys(kProductName)},
                                   {"价格(USD)", xlsxKeys(kPrice), Conv::Number},
                                   {"GMV指数", {"gmv", "gmv_index", "sales_volume"}, Conv::Number},
                                   {"市场规模指数", {"inquiry", "inquiry_index", "demand_index"}, Conv::Number},
                                   {"链接", xlsxKeys(kURL)}};
  const std::vector<Column> country = {xlsxPosition(),
                                       {"国家/地区", {"country", "country_name", "region"}},
                                       {"需求强度", {"strength", "demand_strength", "intensity"}},
                                       {"规格/款式偏好", {"preference", "spec_preference", "style"}},
                                       {"文化/季节背景", {"background", "cultural_bg", "season"}}};
  const std::vector<Column> buyer = {{"维度", {"dimension", "dim", "type"}},
                                     {"分布", {"distribution", "ratio", "percentage"}},
                                     {"说明", {"note", "description", "detail"}}};
  const std::vector<Column> recommended = {xlsxPosition(),
                                           {"商品名", xlsxKeys(kProductName)},
                                           {"参考价(USD)", xlsxKeys(kPrice), Conv::Number},
                                           {"MOQ", {"moq", "min_order", "minimum_order"}, Conv::Number},
                                           {"链接", xlsxKeys(kURL)}};
  // Sets both the order of the sheets and the report key each one reads. It holds pointers to the
  // column vectors above, so those must stay in scope until the loop is done.
  const std::vector<std::tuple<std::string, std::string_view, const std::vector<Column>*>> table = {
      {"行业大盘", "market_overview", &overview},   {"商品排行", "top_products", &top},
      {"国家需求", "country_demand", &country},     {"买家画像", "buyer_profile", &buyer},
      {"推荐商品", "recommended_products", &recommended}};
  std::vector<xlsx::SheetConfig> out;
  for (const auto& [name, key, columns] : table) {
    const MJ* list = field(report, key);
    // A missing, non-array or empty list drops its sheet, so the result has between zero and five
    // sheets. A list whose elements are all unreadable still gets one, with rows of "-".
    if (!list || !list->is_array() || list->empty()) continue;
    out.push_back(buildSheet(name, *columns, report, key));
  }
  return out;
}

std::vector<xlsx::SheetConfig> blueOceanBuildXlsxSheets(const MJ& report) {
  // The model name is trimmed and lowercased, so " SVGF " selects svgf. A missing or blank name,
  // like any other text, leads to the D and C headers.
  std::string model = strutil::Lower(xlsxStr(xlsxFirstKey(report, {"score_model"})));
  if (model.empty()) model = "dcgf";
  const bool svgf = model == "svgf";
  // The model changes the two headers and not the keys, so values are read alike for both. An
  // object with "s": 5 and "supplyNeedsRate": 3.2 shows 3.2, because "s" is not among the keys.
  const std::vector<Column> overview = {
      xlsxPosition(),
      {"机会名", xlsxKeys(kOpportunityName)},
      {svgf ? "S（供需缺口）" : "D（需求强度）",
       {"d_or_s", "supplyNeedsRate", "supply_needs_rate", "needsRate", "demand", "demand_score", "supply_gap", "s_score",
        "d_score"},
       Conv::Number},
      {svgf ? "V（需求验证）" : "C（竞争密度）",
       {"c_or_v", "busProdRate", "bus_prod_rate", "businessProductRate", "competition", "competition_score",
        "validation", "v_score", "c_score"},
       Conv::Number},
      {"G（成长斜率）",
       {"g", "needsIndexQoq", "busProdRateQoq", "needs_index_qoq", "growth", "growth_score", "growth_rate", "g_score"},
       Conv::Number},
      {"F（能力匹配）", {"f", "fit", "capability_match", "f_score", "dcgf", "svgf"}, Conv::Number},
      {"总分", {"total", "score", "total_score", "weighted_score", "final_score"}, Conv::Number},
      {"判断", {"judgment", "verdict", "conclusion", "label", "assessment", "recommendation"}}};
  // The score column prefers "score" to "total", the reverse of the overview sheet. An object with
  // both shows a different one depending on the list it stands in.
  const std::vector<Column> detail = {
      xlsxPosition(),
      {"机会名", xlsxKeys(kOpportunityName)},
      {"供给侧关键数据", {"supply_data", "supply", "supply_info", "supply_metrics", "supply_summary"}},
      {"需求侧关键数据", {"demand_data", "demand", "demand_info", "demand_metrics", "demand_summary"}},
      {"评分", {"score", "total_score", "total", "weighted_score"}, Conv::Number},
      {"结论", {"conclusion", "verdict", "judgment", "assessment", "recommendation"}}};
  // The price is a text column here, unlike in the market sheets, so a numeric price is written as
  // a string.
  const std::vector<Column> products = {xlsxPosition(),
                                        {"商品名", xlsxKeys(kProductName)},
                                        {"平台", {"platform", "source", "marketplace"}},
                                        {"价格", xlsxKeys(kPrice)},
                                        {"链接", xlsxKeys(kURL)},
                                        {"所属方向", {"direction", "strategy_direction", "focus"}}};
  const std::vector<Column> strategy = {{"方向", {"direction", "strategy_direction", "focus"}},
                                        {"关键词", {"keywords", "search_keywords", "tags"}},
                                        {"标题模板", {"title_template", "title", "title_example"}},
                                        {"卖点话术(EN)", {"selling_points_en", "selling_points", "points_en"}},
                                        {"卖点话术(ZH)", {"selling_points_zh", "selling_points_cn", "points_zh"}},
                                        {"定价参考", {"price_ref", "reference_price", "price_range"}}};
  return {buildSheet("机会概览", overview, report, "opportunities"),
          buildSheet("机会深度", detail, report, "opportunity_detail"),
          buildSheet("推荐产品", products, report, "recommended_products"),
          buildSheet("发品策略", strategy, report, "listing_strategy")};
}

// Five is the size of the table in buildXlsxSheets and so the upper limit; a report that lacks
// some lists gives fewer sheets.
std::unique_ptr<cobracmd::Command> newMarketExportXlsxCommand() {
  return exportCommand("export-xlsx <report_data.json>", "Export market analysis report to XLSX (5 sheets)",
                       "market analysis", "run the market data phases first", false);
}

std::unique_ptr<cobracmd::Command> newMarketExportXlsxBlueOceanCommand() {
  return exportCommand("export-xlsx-blue-ocean <report_data.json>",
                       "Export blue ocean opportunity report to XLSX (4 sheets)", "blue ocean opportunity",
                       "run the blue ocean analysis phase first", true);
}

}  // namespace sellbox::app::market
