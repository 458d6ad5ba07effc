// The export-xlsx and export-all commands of the product-research workflow: the deep-dive report JSON the agent wrote
// becomes a workbook, one sheet per section, with rows also read from the CSV files its csv_paths name. export-all
// also renders the round's .md report to HTML beside it; the two exports run independently, one failing alone.
#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/productresearch/flags.hpp"
#include "app/productresearch/reasons.hpp"
#include "jsonstrict/values.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"
#include "app/productresearch/jungle_scout_xlsx.hpp"
#include "app/frame/contracts/export_contract.hpp"
#include "app/frame/output/export_receipt.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "render/checks.hpp"
#include "render/report.hpp"
#include "strutil/strutil.hpp"
#include "textencoding/textencoding.hpp"
#include "validate/path.hpp"

namespace sellbox::app::productresearch {
namespace fs = std::filesystem;

namespace {

using Keys = std::initializer_list<std::string_view>;
using xlsx::Cell;

// --- value functions ---------------------------------------------------------

const JSJSON* ddFirst(const JSJSON* object, Keys keys) {
  if (!object || !object->is_object()) return nullptr;
  // Keys are tried in order of preference. A null or blank value counts as missing, so a later
  // alias can supply it: with "name" set to " " and "metric_name" to "CTR", the result is "CTR".
  // Zero and false count as present. The pointer returned points into the object and lives only as
  // long as it does.
  for (std::string_view key : keys) {
    const JSJSON* v = jsonstrict::Member(*object, key);
    if (!v || v->is_null()) continue;
    if (v->is_string() && strutil::Blank(v->get_ref<const std::string&>())) continue;
    return v;
  }
  return nullptr;
}

std::string ddSafeStr(const JSJSON* v) {
  // "-" marks an empty cell throughout the workbook, both for a missing value and for one that is
  // blank after trimming.
  if (!v) return "-";
  std::string text = strutil::Trim(v->is_string() ? v->get<std::string>() : jsonstrict::defaultTextForm(*v));
  return text.empty() ? "-" : text;
}

std::string ddSafeStrWithDefault(const JSJSON* v, const std::string& fallback) {
  if (!v) return fallback;
  std::string text = strutil::Trim(v->is_string() ? v->get<std::string>() : jsonstrict::defaultTextForm(*v));
  // A "-" counts as missing too, so a placeholder already in the data gives way to the fallback.
  return text.empty() || text == "-" ? fallback : text;
}

// Turns a value into a number cell only if it is a number in the JSON. Text stays text after
// trimming, so "19.90" keeps its last zero here, and any other kind of value is written in its
// text form.
Cell ddSafeNum(const JSJSON* v) {
  if (!v) return "-";
  if (v->is_string()) {
    std::string text = strutil::Trim(v->get_ref<const std::string&>());
    return text.empty() || text == "-" ? Cell("-") : Cell(text);
  }
  if (jsonstrict::IsNumber(*v)) return *v;
  return jsonstrict::defaultTextForm(*v);
}

std::string ddStringVal(const JSJSON* v) {
  // Gives an empty string, not "-", for a missing value, so that callers can test the result for
  // emptiness.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return jsonstrict::defaultTextForm(*v);
}

// Takes the "value" text of each object in a list. Entries that are not objects and blank values
// are dropped: [{"value":" a "},{"value":""},7] gives just "a".
std::vector<std::string> ddCollectValues(const JSJSON* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const JSJSON& e : *list) {
    if (!e.is_object()) continue;
    std::string v = strutil::Trim(ddStringVal(jsonstrict::Member(e, "value")));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

// --- CSV input ---------------------------------------------------------------

struct CsvRead {
  // Rows map a column name to its cell, in file order. They stay empty whenever a warning is set,
  // because a file is taken whole or not at all.
  std::vector<JSCSVRow> rows;
  // Empty when nothing went wrong, which includes an empty path and a file with only a header.
  std::string warning;
};

// Reads a CSV file without ever failing the export: trouble becomes one line on the stream, if
// there is one, and a warning for the caller to report. An empty path means that no file was
// named, and gives neither rows nor a warning.
CsvRead ddReadCSVSafe(const std::string& path, std::ostream* err) {
  CsvRead out;
  if (path.empty()) return out;
  auto warn = [&](const std::string& line, std::string warning) {
    if (err) *err << line << "\n";
    out.warning = std::move(warning);
  };
  struct stat st{};
  // Only a missing file is reported from here. Other stat failures, such as a denied folder, go on
  // to the read below, whose error text says more.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    warn(fmt::format("warning: CSV file not found {}, skipping", path), fmt::format("csv not found: {}", path));
    return out;
  }
  auto text = pathutils::ReadInputFile(path, {.bound = pathutils::kTextInput});
  if (!text) {
    warn(fmt::format("warning: CSV open failed {}: {}", path, text.error().Text()),
         fmt::format("csv read failed: {}: {}", path, text.error().Text()));
    return out;
  }
  auto records = parseJungleScoutCSVRecords(*text);
  std::string failure;
  if (!records) {
    failure = records.error().Text();
  } else {
    for (std::size_t i = 1; i < records->size(); ++i) {
      if ((*records)[i].size() != records->front().size()) {
        failure = fmt::format("record on line {}: wrong number of fields", i + 1);
        break;
      }
    }
  }
  if (!failure.empty()) {
    warn(fmt::format("warning: CSV read failed {}: {}", path, failure), fmt::format("csv read failed: {}: {}", path, failure));
    return out;
  }
  if (records->size() < 2) return out;
  std::vector<std::string> header = records->front();
  // A UTF-8 byte order mark would otherwise become part of the first column's name, and a lookup
  // of "title" would miss it.
  if (!header.empty() && header[0].starts_with("\xEF\xBB\xBF")) header[0].erase(0, 3);
  for (std::size_t r = 1; r < records->size(); ++r) {
    JSCSVRow row;
    // If the header repeats a name, the later column overwrites the earlier one.
    for (std::size_t i = 0; i < header.size(); ++i) row[header[i]] = (*records)[r][i];
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The first listed cell that exists and is not empty text, else none.
std::optional<std::string> csvCell(const JSCSVRow& row, Keys keys) {
  for (std::string_view key : keys) {
    auto it = row.find(std::string(key));
    if (it != row.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// The lookup passes over empty cells only, so a cell of spaces is still chosen, and it shows as
// "-" after the trim.
std::string csvT(const JSCSVRow& row, Keys keys) {
  const auto v = csvCell(row, keys);
  if (!v) return "-";
  std::string t = strutil::Trim(*v);
  return t.empty() ? "-" : t;
}

Cell csvN(const JSCSVRow& row, Keys keys) {
  const auto v = csvCell(row, keys);
  if (!v) return "-";
  // Wrapped as a JSON string so that CSV cells follow the same rules as report values; a price
  // read from a file is therefore a text cell.
  const JSJSON text(*v);
  return ddSafeNum(&text);
}

// --- sheets ------------------------------------------------------------------

xlsx::SheetConfig sheetNamed(std::string name, std::vector<std::string> headers) {
  xlsx::SheetConfig s;
  s.Name = std::move(name);
  for (auto& h : headers) s.Headers.emplace_back(std::move(h));
  return s;
}

template <typename Row>
void fromArray(xlsx::SheetConfig& sheet, const JSJSON* list, Row row) {
  // A section that is missing or is not a list adds no rows, which later removes its sheet.
  // Entries that are not objects are skipped, and the order of the list is kept.
  if (!list || !list->is_array()) return;
  for (const JSJSON& e : *list) {
    if (e.is_object()) sheet.Rows.push_back(row(e));
  }
}

Cell T(const JSJSON& e, Keys keys) { return ddSafeStr(ddFirst(&e, keys)); }
Cell N(const JSJSON& e, Keys keys) { return ddSafeNum(ddFirst(&e, keys)); }

// Joins two bounds, either of which may be missing: "3" and "5" give "3-5", "-" and "5" give "5",
// and two missing bounds give "-". Equal bounds are not merged, so "3" and "3" give "3-3".
Cell priceRange(std::string lo, std::string hi) {
  if (lo.empty()) lo = "-";
  if (hi.empty()) hi = "-";
  std::string text;
  if (lo == "-" && hi == "-") {
    text = "-";
  } else if (lo == "-") {
    text = hi;
  } else if (hi == "-") {
    text = lo;
  } else {
    text = lo + "-" + hi;
  }
  const JSJSON v(text);
  return ddSafeNum(&v);
}

// Expects a cleaned path: with a trailing slash the result would be empty.
std::string lastElement(const std::string& cleanedBase) {
  const auto slash = cleanedBase.rfind('/');
  return slash == std::string::npos ? cleanedBase : cleanedBase.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st{};
  // Any failure of stat counts as not existing, not just a missing file; a directory counts as
  // existing.
  return ::stat(path.c_str(), &st) == 0;
}

// The last element's extension replaced (or the suffix appended).
std::string withExtension(const std::string& path, std::string_view ext) {
  const auto slash = path.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder and is no extension: "round.1/report" becomes
  // "round.1/report.xlsx", while "round.1/report.md" has its ".md" replaced.
  const std::string stem = dot == std::string::npos || dot < nameStart ? path : path.substr(0, dot);
  return stem + std::string(ext);
}

}  // namespace

// Finds a CSV file whose path may be written relative to the base folder or may already start with
// that folder's own name. With base "out/round-1" and path "round-1/data/supply.csv", the plain
// join "out/round-1/round-1/data/supply.csv" is tried first; if it does not exist, the repeated
// name is dropped and "out/round-1/data/supply.csv" is tried.
std::string ddResolveCSVPath(const std::string& baseDir, const std::string& path) {
  // An empty path is returned as it is and not joined, since the reader takes it to mean that no
  // file was named.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  // Joined and cleaned, so "." as the base adds nothing to the name.
  const std::string candidate = validate::CleanPath(pathutils::JoinPath(baseDir, path));
  if (exists(candidate)) return candidate;
  const std::string cleanedBase = validate::CleanPath(baseDir);
  const std::string cleaned = validate::CleanPath(path);
  const std::string prefix = lastElement(cleanedBase) + "/";
  // The prefix ends in a slash, so a base called "round-1" does not match a path that starts with
  // "round-10/".
  if (cleaned.starts_with(prefix)) {
    const std::string rebased = validate::CleanPath(pathutils::JoinPath(baseDir, cleaned.substr(prefix.size())));
    if (exists(rebased)) return rebased;
  }
  // When neither file exists the plain join is returned, so the warning names the path as the
  // report meant it.
  return candidate;
}

// Builds the sheets in a fixed order, each from one report section or from a CSV file the report
// names, and returns those that have rows. It has no failure result: missing sections just leave
// sheets out, and CSV trouble ends up in the warnings. An empty sheet list is for the caller to
// judge.
JSSheets buildJungleScoutXlsxSheets(const JSJSON* report, const std::string& baseDir, std::ostream* err) {
  // Static because the reference below may be bound to it. A report that is null or not an object
  // is read as an empty one.
  static const JSJSON kEmpty = JSJSON::object();
  const JSJSON& r = report && report->is_object() ? *report : kEmpty;
  JSSheets out;
  std::vector<xlsx::SheetConfig> all;

  auto indicators = sheetNamed("指标框架", {"指标名", "数值", "说明"});
  fromArray(indicators, jsonstrict::Member(r, "indicator_framework"), [](const JSJSON& e) {
    // Each column lists the accepted spellings of its key, the preferred one first. The cells must
    // stay in the order of the headers above, as nothing ties the two together by name.
    return std::vector<Cell>{T(e, {"name", "indicator_name", "metric_name"}), N(e, {"value", "metric_value", "data_value"}),
                             T(e, {"note", "description", "remark"})};
  });
  all.push_back(std::move(indicators));

  auto summary = sheetNamed("分析总结", {"维度", "置信度", "核心发现", "决策影响"});
  fromArray(summary, jsonstrict::Member(r, "analysis_summary"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"dimension", "category", "aspect"}), T(e, {"confidence", "confidence_level", "certainty"}),
                             T(e, {"finding", "core_finding", "insight"}), T(e, {"impact", "decision_impact", "effect"})};
  });
  all.push_back(std::move(summary));

  const JSJSON* paths = jsonstrict::Member(r, "csv_paths");
  // Yields an empty path when the report names no file under the key, which the reader accepts
  // without a warning. A named file that cannot be read does give one.
  auto csvPath = [&](std::string_view key) -> std::string {
    if (!paths || !paths->is_object()) return "";
    const JSJSON* v = jsonstrict::Member(*paths, key);
    if (!v || v->is_null()) return "";
    return ddResolveCSVPath(baseDir, v->is_string() ? v->get<std::string>() : jsonstrict::defaultTextForm(*v));
  };

  auto recommended = sheetNamed("产品推荐", {"Image URL", "ASIN", "产品名", "价格(USD)", "月销", "评分", "战略洞察", "链接"});
  {
    // This sheet is filled from the CSV file alone; the report has no section for it that is read
    // here.
    CsvRead read = ddReadCSVSafe(csvPath("recommendations"), err);
    if (!read.warning.empty()) out.warnings.push_back(read.warning);
    for (const JSCSVRow& row : read.rows) {
      // Each column is looked up under its raw field name and then, for most, under a display
      // name, so files with either kind of header can be read.
      recommended.Rows.push_back({csvT(row, {"imageUrl", "Image Url"}), csvT(row, {"asin", "ASIN"}),
                                  csvT(row, {"title", "Title"}), csvN(row, {"price", "Price"}),
                                  csvN(row, {"sales_cnt_30d", "Monthly Sales"}), csvN(row, {"rating", "Rating"}),
                                  csvT(row, {"recommendation_reason"}), csvT(row, {"prodUrl", "Product Url"})});
    }
  }
  all.push_back(std::move(recommended));

  auto decision = sheetNamed("决策对比", {"维度", "Pick 1", "Pick 2", "Pick 3"});
  fromArray(decision, jsonstrict::Member(r, "decision_comparison"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"dimension", "category", "aspect"}), T(e, {"pick1", "option_1", "choice_1"}),
                             T(e, {"pick2", "option_2", "choice_2"}), T(e, {"pick3", "option_3", "choice_3"})};
  });
  all.push_back(std::move(decision));

  auto supply = sheetNamed("B2B供应", {"商品名", "平台", "价格(USD)", "MOQ", "链接"});
  fromArray(supply, jsonstrict::Member(r, "b2b_supply"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"title"}), ddSafeStrWithDefault(ddFirst(&e, {"supplier_name"}), "Veltrix.com"),
                             priceRange(ddSafeStr(ddFirst(&e, {"price_min"})), ddSafeStr(ddFirst(&e, {"price_max"}))),
                             T(e, {"moq"}), T(e, {"url"})};
  });
  // The CSV file is only a substitute for rows in the report. Once b2b_supply has given a row the
  // file is not opened, so a bad supply path then causes no warning.
  if (supply.Rows.empty()) {
    CsvRead read = ddReadCSVSafe(csvPath("supply"), err);
    if (!read.warning.empty()) out.warnings.push_back(read.warning);
    for (const JSCSVRow& row : read.rows) {
      const auto supplier = csvCell(row, {"supplier_name"});
      // The value needs a variable of its own because the helper takes a pointer. For a missing
      // supplier a null pointer is passed, not a JSON null, as it is the pointer that selects the
      // fallback.
      const JSJSON supplierValue = supplier ? JSJSON(*supplier) : JSJSON();
      supply.Rows.push_back({csvT(row, {"title", "name"}),
                             ddSafeStrWithDefault(supplier ? &supplierValue : nullptr, "Veltrix.com"),
                             priceRange(csvCell(row, {"price_min"}).value_or("-"), csvCell(row, {"price_max"}).value_or("-")),
                             csvT(row, {"moq"}), csvT(row, {"url"})});
    }
  }
  all.push_back(std::move(supply));

  // The model changes only the titles of the second and third columns; the cells come from d_or_s
  // and c_or_v in either case. "dcgf" gives the demand and competition titles, "svgf" the supply
  // and volume ones, and any other value keeps the combined "D/S" and "C/V".
  const std::string model = ddStringVal(jsonstrict::Member(r, "score_model"));
  std::string d = "D/S";
  std::string c = "C/V";
  if (model == "dcgf") {
    d = "D(需求)";
    c = "C(竞争)";
  } else if (model == "svgf") {
    d = "S(供给)";
    c = "V(体量)";
  }
  auto scores = sheetNamed("机会评分", {"机会方向", d, c, "G", "F", "总分", "判定"});
  fromArray(scores, jsonstrict::Member(r, "opportunities"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"name"}), N(e, {"d_or_s"}), N(e, {"c_or_v"}), N(e, {"g"}),
                             N(e, {"f"}),    N(e, {"totalScore"}), T(e, {"judgment"})};
  });
  all.push_back(std::move(scores));

  auto detail = sheetNamed("机会详情", {"机会方向", "供给数据", "需求数据", "评分", "结论"});
  fromArray(detail, jsonstrict::Member(r, "opportunity_detail"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"name"}), T(e, {"supply_data"}), T(e, {"demand_data"}), N(e, {"score"}),
                             T(e, {"conclusion"})};
  });
  all.push_back(std::move(detail));

  auto directed = sheetNamed("产品推荐(方向)", {"产品名", "平台", "价格", "链接", "所属方向"});
  fromArray(directed, jsonstrict::Member(r, "recommended_products"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"name"}), T(e, {"platform"}), N(e, {"price"}), T(e, {"url"}), T(e, {"direction"})};
  });
  all.push_back(std::move(directed));

  auto listing = sheetNamed("Listing策略", {"方向", "关键词", "标题模板", "卖点(EN)", "卖点(ZH)", "参考价"});
  fromArray(listing, jsonstrict::Member(r, "listing_strategy"), [](const JSJSON& e) {
    return std::vector<Cell>{T(e, {"direction"}), T(e, {"keywords"}), T(e, {"title_template"}),
                             T(e, {"selling_points_en"}), T(e, {"selling_points_zh"}), T(e, {"price_ref"})};
  });
  all.push_back(std::move(listing));

  const JSJSON* similar = jsonstrict::Member(r, "similar_products");
  // The list may also sit one level down, under "data". The top-level one wins whenever it is an
  // array, even an empty one.
  if (!similar || !similar->is_array()) {
    if (const JSJSON* data = jsonstrict::Member(r, "data"); data && data->is_object()) {
      similar = jsonstrict::Member(*data, "similar_products");
    }
  }
  auto goods = sheetNamed("商品清单", {"商品名称", "图片", "价格", "销量", "供应商", "服务与卖点", "链接"});
  fromArray(goods, similar, [](const JSJSON& e) {
    // Service entries come first and selling points after them, joined into one cell. With
    // neither, the joined text is empty and the cell shows "-".
    std::vector<std::string> points = ddCollectValues(jsonstrict::Member(e, "service_infos"));
    for (auto& p : ddCollectValues(jsonstrict::Member(e, "selling_points"))) points.push_back(std::move(p));
    const JSJSON joined(strutil::Join(points, "；"));
    return std::vector<Cell>{T(e, {"title"}), T(e, {"image_url"}), N(e, {"price"}), N(e, {"sold_count"}),
                             T(e, {"supplier"}), ddSafeStr(&joined), T(e, {"detail_url"})};
  });
  all.push_back(std::move(goods));

  // Dropping empty sheets only here keeps the order of the others. Callers rely on it: an empty
  // result means that there is nothing to write.
  for (auto& sheet : all) {
    if (!sheet.Rows.empty()) out.sheets.push_back(std::move(sheet));
  }
  return out;
}

// Runs the workbook step and then the HTML step. Each one adds its own messages to a shared list
// and sets its path only when it has one to report, and the status is worked out from those at the
// end. Neither step reads what the other produced, so a failure in the first does not stop the
// second.
JSJSON exportJungleScoutAll(std::ostream* err, const std::string& baseDirFlag, const std::string& inputFlag,
                            const std::string& skill) {
  const std::string base = mustAbs(baseDirFlag);
  // A relative input is taken from the base folder and not from the working directory. Both output
  // names are derived from this path.
  const std::string input = fs::path(inputFlag).is_absolute() ? inputFlag : pathutils::JoinPath(base, inputFlag);
  std::vector<std::string> errorsList;
  // Both paths start as JSON null, which is also how a step without an output appears in the
  // result.
  JSJSON xlsxPath;
  JSJSON htmlPath;

  // Wrapped in a lambda called on the spot, so that a return ends this step alone and not the
  // whole export.
  [&] {
    const std::string raw = pathutils::JoinPath(pathutils::JoinPath(base, "data"), "xlsx_raw_data.json");
    auto text = textencoding::ReadInputFileUTF8(raw, pathutils::kJSONInput.maxBytes);
    if (!text) {
      // A missing file gets a message of its own with the full path looked for, since it usually
      // means that the earlier step has not been run for this folder.
      if (errors::Is(text.error(), errors::Condition::NotExist)) {
        errorsList.push_back(fmt::format("xlsx: raw data not found: {}", raw));
      } else {
        errorsList.push_back(fmt::format("xlsx: reading input file: {}", text.error().Text()));
      }
      return;
    }
    auto decoded = decodeExportReport(*text);
    if (!decoded) {
      errorsList.push_back(fmt::format("xlsx: parsing JSON: {}", decoded.error().Text()));
      return;
    }
    JSSheets built = buildJungleScoutXlsxSheets(&*decoded, base, err);
    // CSV warnings are listed as errors, so a workbook written without one of its CSV files makes
    // the overall status "partial" and not "success".
    for (const auto& w : built.warnings) errorsList.push_back("xlsx: " + w);
    if (built.sheets.empty()) {
      errorsList.push_back("xlsx: no recognizable data sections in xlsx_raw_data.json");
      return;
    }
    // The name comes from the report, not from the JSON: "/r/report.md" gives "/r/report.xlsx".
    // The .md file need not exist for this step.
    auto path = validate::SafeOutputPathForFlag(withExtension(input, ".xlsx"), "xlsx output");
    if (!path) {
      errorsList.push_back(fmt::format("xlsx: output path validation: {}", path.error().Text()));
      return;
    }
    if (auto written = xlsx::generateXLSX(built.sheets, *path); !written) {
      errorsList.push_back(fmt::format("xlsx: generating XLSX: {}", written.error().Text()));
      return;
    }
    // Set only after the file has been written, because a non-null path counts as an output below.
    xlsxPath = *path;
  }();

  [&] {
    struct stat st{};
    // errno is read straight after the failed call, before another call can change it.
    if (::stat(input.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        errorsList.push_back(fmt::format(
            "html: input file not found: {} (note: --input is resolved relative to --base-dir)", input));
      } else {
        errorsList.push_back(fmt::format("html: reading input file: {}", errors::FromErrno("stat", input, errno).Text()));
      }
      return;
    }
    // A directory or a zero-byte file yields no page and adds no message, so the status then
    // depends on the workbook step alone.
    if (S_ISDIR(st.st_mode) || st.st_size == 0) return;
    auto path = validate::SafeOutputPathForFlag(withExtension(input, ".html"), "html output");
    if (!path) {
      errorsList.push_back(fmt::format("html: output path validation: {}", path.error().Text()));
      return;
    }
    render::ReportInput options;
    options.InputPath = input;
    options.HTMLOutputPath = *path;
    options.Skill = skill;
    auto rendered = render::Report(options);
    if (!rendered) {
      errorsList.push_back(fmt::format("html: {}", rendered.error().Text()));
      // This kind of error carries the path of a page. It is reported next to the error, so the
      // status becomes "partial" even if there is no workbook.
      if (const auto* leaked = errors::As<render::TableSeparatorError>(rendered.error())) htmlPath = leaked->HTMLPath;
      return;
    }
    htmlPath = rendered->HTMLPath;
  }();

  JSJSON result = JSJSON::object();
  const bool produced = !xlsxPath.is_null() || !htmlPath.is_null();
  // No output at all is "error", outputs without a message are "success", and the rest is
  // "partial". A workbook with a missing .md file, for example, is "partial", with "html" null.
  result["status"] = !produced ? "error" : (errorsList.empty() ? "success" : "partial");
  result["xlsx"] = xlsxPath;
  result["html"] = htmlPath;
  // The key is left out when there is nothing to report, so readers must not expect an empty list.
  if (!errorsList.empty()) result["errors"] = errorsList;
  return result;
}

namespace {

struct ExportXlsxValues : ExportFlagValues {
  // Left empty when the flag is not given; the run then falls back to the folder of the report.
  std::string BaseDir;
};

// The deep-dive report the agent writes: a list of objects per section, and
// csv_paths naming CSV files (beside it, or under --base-dir) to read rows from.
XlsxInputDocument deepDiveDocument() {
  // The same loose schema serves every list section: the items must be objects, but their keys are
  // not spelled out, since the builder accepts several names for many of them.
  const auto list = nlohmann::ordered_json{{"type", "array"}, {"items", {{"type", "object"}}}};
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const char* k : {"indicator_framework", "analysis_summary", "decision_comparison", "opportunities",
                        "opportunity_detail", "recommended_products", "similar_products", "listing_strategy"}) {
    members[k] = list;
  }
  // These are the two values for which the score sheet has titles of its own.
  members["score_model"] = {{"type", "string"}, {"enum", {"dcgf", "svgf"}}};
  members["csv_paths"] = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  return {"report.json",
          "The deep-dive report, written by the agent from the round's data: a JSON object with lists of objects "
          "(indicator_framework, analysis_summary, decision_comparison, opportunities, opportunity_detail, "
          "recommended_products, similar_products, listing_strategy), score_model, and csv_paths naming CSV files "
          "to read rows from",
          std::make_shared<nlohmann::ordered_json>(
              nlohmann::ordered_json{{"type", "object"}, {"properties", std::move(members)}}),
          R"({"analysis_summary":[{"dimension":"需求","confidence":"高","finding":"TPE 材质需求上升","impact":"优先选品"}]})"};
}

// Checks the output flag and path first, then reads and decodes the report, builds the sheets and
// writes them. Every failure up to the empty-sheet check returns before the workbook is generated.
cobracmd::Result runExportXlsx(cobracmd::Command& cmd, const std::string& reportPath, const ExportXlsxValues& v) {
  if (errors::Error fault = exportXlsxFaultInjectionError()) return std::unexpected(fault);
  if (v.Output.empty()) {
    return std::unexpected(newMissingRequiredFlagError("--output", "Pass --output <file.xlsx>: the path the workbook is written to."));
  }
  // Validated before the report is read, so a bad output path is reported without depending on the
  // input. The writer below uses the validated path, not the raw flag.
  SELLBOX_ASSIGN_OR_RETURN(std::string path, validate::SafeOutputPathForFlag(v.Output, "--output"));
  auto text = textencoding::ReadInputFileUTF8(reportPath, pathutils::kTextInput.maxBytes);
  if (!text) {
    return std::unexpected(classifyInputFileError(
        reportPath, text.error(), "the report JSON is produced by the jungle-scout data phase; run fetch-data/convert-data first"));
  }
  auto report = decodeExportReport(*text);
  if (!report) return std::unexpected(exportReportNotParseableError(reportPath, report.error().Text()));
  std::string base = v.BaseDir;
  // A bare "report.json" has no parent folder, so the base becomes "."; for "out/report.json" it
  // is "out".
  if (base.empty()) {
    base = fs::path(reportPath).parent_path().string();
    if (base.empty()) base = ".";
  }
  // A report that is the JSON value null is passed on as absent and ends in the no-data error
  // below. CSV warnings go to the error stream as they occur, and again into the receipt.
  JSSheets built = buildJungleScoutXlsxSheets(report->is_null() ? nullptr : &*report, base, &cmd.ErrOrStderr());
  // A valid report without any rows is an error here, so that an empty workbook is not taken for a
  // result.
  if (built.sheets.empty()) {
    return std::unexpected(exportNoDataError(
        "deep-dive", reportPath,
        "the input JSON is valid but produced no non-empty sheet, so no XLSX was written; rerun the upstream "
        "data/analysis phase or verify the report data contains rows"));
  }
  if (auto written = xlsx::generateXLSX(built.sheets, path); !written) {
    return std::unexpected(errors::Wrapf("generating XLSX", written.error()));
  }
  // Counts data rows only, as the headers are held apart from the rows in each sheet.
  std::size_t rows = 0;
  for (const auto& sheet : built.sheets) rows += sheet.Rows.size();
  return writeExportReceipt(cmd, path, built.sheets.size(), rows, built.warnings);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newJungleScoutExportXlsxCommand() {
  auto cmd = cobracmd::NewCommand(
      "export-xlsx <report_data.json>", "Export deep-dive analysis report to XLSX", {}, cobracmd::ExactArgs(1));
  // Shared because the flags keep a raw pointer into these values while the run handler reads them
  // after this function has returned. The copy of the pointer held by the handler keeps them
  // alive.
  auto v = std::make_shared<ExportXlsxValues>();
  registerExportOutputFlags(*cmd, *v);
  cmd->Flags().StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "",
             "Base directory for CSV file paths (default: directory of report JSON)");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c =
        exportXlsxStaticContract("deep-dive analysis", "run jungle-scout fetch-data/convert-data first", deepDiveDocument());
    // Added to the common export contract, because CSV files are a second input that can fail
    // without failing the command.
    c.OutputFields.push_back({"warnings", "array",
                              "CSV files declared in csv_paths but failed to read (present only when at least one "
                              "csv_paths entry failed)"});
    return c;
  });
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    // front() relies on the rule of exactly one argument set above.
    return runExportXlsx(c, args.front(), *v);
  };
  return cmd;
}

constexpr std::string_view kExportAllReport =
    "# Portable blender: deep dive\n\n## Market size\n\nAbout 120,000 searches a month.\n";
// A round folder export-all reads, file by file.
constexpr std::string_view kExportAllBaseDirSchema = R"json({
  "type": "object",
  "description": "Files by their path under the round folder: data/xlsx_raw_data.json (the report JSON export-xlsx takes) and the report .md",
  "example": {
    "data/xlsx_raw_data.json": {"analysis_summary": [{"dimension": "需求", "finding": "TPE 材质需求上升", "impact": "优先选品", "confidence": "高"}]},
    "report.md": "# Portable blender: deep dive\n\n## Market size\n\nAbout 120,000 searches a month.\n"
  }
})json";

std::unique_ptr<cobracmd::Command> newJungleScoutExportAllCommand() {
  auto cmd = cobracmd::NewCommand(
      "export-all", "Export both XLSX and HTML in one call",
      "Export both XLSX and HTML in one call. Reads xlsx_raw_data.json from base-dir for XLSX export, and renders the "
      "input .md report to HTML. Both outputs are written alongside the input .md with the same basename (e.g. "
      "report.md -> report.xlsx + report.html).\n\nBoth steps execute independently - if one fails, the other still "
      "completes.");
  cmd->Example = "  sellbox workflow jungle-scout export-all --base-dir round-1 --input report.md --skill dd";
  cmd->ArgsRule = cobracmd::NoArgs();
  struct Values {
    // The default skill is given here and again where the flag is registered; keep the two the
    // same.
    std::string BaseDir, Input, Skill = "dd";
  };
  // Captured by the run handler below, which keeps the values alive for the pointers handed to the
  // flags.
  auto v = std::make_shared<Values>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&v->BaseDir, flagnames::kFlagBaseDir, "", "", "Round base directory");
  f.StringVar(&v->Input, "input", "", "", "Path to the report.md file, under --base-dir unless absolute");
  f.StringVar(&v->Skill, "skill", "", "dd", "Skill type for HTML rendering: hp, ma, bo, dd, or pwexo");
  (void)describeInputFileFlag(*cmd, flagnames::kFlagBaseDir, "Directory");
  (void)describeInputFileFlag(*cmd, "input", "Markdown");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.InputFiles = {{std::string(flagnames::kFlagBaseDir), "directory",
                     "The round's folder: the report data the agent wrote (data/xlsx_raw_data.json, an export-xlsx "
                     "report) and the report .md --input names under it",
                     staticInputSchema(kExportAllBaseDirSchema), ""},
                    {"input", "markdown",
                     "The report the agent wrote, as a .md file under --base-dir (a relative --input is read there); "
                     "the XLSX and HTML are written beside it under its basename (the XLSX from the round's "
                     "xlsx_raw_data.json)",
                     nullptr, std::string(kExportAllReport)}};
    // These match the command's example line and the report.md entry in the folder schema, so a
    // changed name has to be changed in all of them.
    c.Samples = {{std::string(flagnames::kFlagBaseDir), "round-1"}, {"input", "report.md"}};
    c.Idempotent = true;
    c.ExitCodes = {reportedFailureExit("Nothing was exported (status error); the result is the error's details")};
    // "xlsx" and "html" are always in the result, as null when there is no output, while "errors"
    // appears only when a step reported something.
    c.OutputFields = {
        {"status", "string", "success, partial, or error"},
        {"xlsx", "string", "Path to generated XLSX file (alongside input md, same basename) or null"},
        {"html", "string", "Path to generated HTML file (alongside input md, same basename) or null"},
        {"errors", "array", "Error messages if any step failed"}};
    c.RequiredFlags = {{"base-dir", true}, {"input", true}};
    return c;
  });
  cmd->Run = [v](cobracmd::Command& c, const cobracmd::Args&) -> cobracmd::Result {
    // Tests the value and not just the presence of the flag, so an explicitly empty --base-dir is
    // refused as well.
    if (v->BaseDir.empty()) return std::unexpected(jungleScoutMissing("--base-dir is required"));
    if (v->Input.empty()) return std::unexpected(jungleScoutMissing("--input is required"));
    // All three statuses come back as an ordinary result and go through the same writer; a caller
    // tells them apart by the "status" field.
    const JSJSON result = exportJungleScoutAll(&c.ErrOrStderr(), v->BaseDir, v->Input, v->Skill);
    return writeSuccessEnvelopeJSONWithMeta(&c, result, nullptr);
  };
  return cmd;
}

}  // namespace sellbox::app::productresearch
