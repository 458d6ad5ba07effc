/*
 * Turns structured product JSON into template workbooks, one per product, each with an information
 * sheet, an image strategy sheet, usage notes and a baseline sheet holding the product's JSON. The
 * step checks its parameters, then reads and parses the input, and creates the output directory
 * only when there is at least one product. It picks a path for each product and hands both to the
 * writer, which builds the workbook in memory and saves it last. Parameter and content problems
 * halt as pending_fix; read, directory and save failures are errors. The saved paths go into the
 * flow's output value.
 */
#include "execpipeline/excel/template_export.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "execpipeline/excel/product_workbook.hpp"
#include "execpipeline/shared/reasons.hpp"
#include "execpipeline/shared/step_conventions.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/utf8.hpp"
#include "xlsx/workbook.hpp"
#include "pathutils/input.hpp"

namespace sellbox::execpipeline {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Heads the name column on both the information sheet and the baseline sheet, so the two change
// together.
constexpr std::string_view kTeNameHeader = "模版名称";

struct TeRow {
  std::string_view first;
  std::string_view second;
};

// The sheet's rows and its styled range are counted from this table, so entries can be added
// without touching the writer.
constexpr TeRow kTeImageTypes[] = {
    {"白底正面图", "主图首图，突出商品整体轮廓，适用于搜索结果展示"},
    {"白底侧面图", "辅助主图，展示侧面结构与材质细节"},
    {"细节图", "放大展示工艺、材质、缝线等品质卖点"},
    {"场景图", "配合环境还原使用场景，提升代入感"},
    {"模特图", "真人或道具搭配展示，体现尺寸感与使用状态"},
    {"营销图", "含卖点文案的促销图，适用于活动场景与栖店 Banner"},
};

// Adjacent literals join into one note, and only a comma ends it. A comma lost or added at a line
// break would merge two notes or split one.
constexpr std::string_view kTeUsageNotes[] = {
    "模版整体使用：发品时参考本模版，AI 将自动生成标题、属性、SKU、物流及详情公司信息等，同时结合上传的图片等素材生成商品图、SKU "
    "图、详描图。",
    "模版部分使用：告知「仅参考 基本信息 / 商品属性 / 交易信息 / 物流信息 / 详情公司信息」，AI "
    "只引用对应内容，其余以本次上传素材为准。",
    "删除和修改模版：直接在对话框告诉 Agent 如何调整，模版自动更新。",
    "模版存放：模版保存为 .xlsx 文件，可在会话产物面板中查看。",
};

// Month and day in local time, as tm_mon counts from 0: 5 March gives "0305". There is no year, so
// the suffix repeats after twelve months.
std::string teToday() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02d}{:02d}", local.tm_mon + 1, local.tm_mday);
}

// A failed check reads as absent and does not throw.
bool teExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Works on the text of the path: it need not exist, and . and .. are folded without following
// symbolic links. Empty input gives nullopt instead of the current directory.
std::optional<std::string> teAbsolute(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal().string();
}

// The category becomes part of a file name: it must not lead out of the
// output directory or carry bytes a file name cannot show.
bool teUnsafeCategory(std::string_view category) {
  // Refused anywhere in the name, so "a..b" fails too.
  if (category.find("..") != std::string_view::npos) return true;
  return std::any_of(category.begin(), category.end(), [](char ch) {
    // Where char is signed, the bytes of a Chinese category are negative and would all fall below
    // 0x20; the cast keeps such names valid.
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '\\' || c < 0x20 || c == 0x7F;
  });
}

// Measures characters, not bytes, and only the first line of the value. A 4-character header with
// a 10-character value gives 14, and a 200-character value is cut to 60 and gives 64. The limit of
// 65 matters only for a header longer than 61.
double teColumnWidth(std::string_view header, std::string_view value) {
  const std::size_t h = strutil::RuneCount(header);
  const std::size_t m = strutil::RuneCount(value.substr(0, value.find('\n')));
  return static_cast<double>(std::min<std::size_t>(std::max(h, std::min<std::size_t>(m, 60)) + 4, 65));
}

// Rows and columns count from 0. The test comes before the cell is touched, so a text that is too
// long creates no cell; one exactly at the limit is kept.
void teSetText(xlsx::Sheet& sheet, std::uint32_t row, std::uint16_t col, std::string text) {
  // A text the cell cannot hold is left out, as a failed cell write is.
  if (strutil::RuneCount(text) > kExcelCellTextLimit) return;
  sheet.cells[{row, col}].value = std::move(text);
}

}  // namespace

// The plain name is used while it is free and no date is asked for; otherwise 杯子发品模版.xlsx becomes
// 杯子发品模版0305.xlsx. The dated path is not checked, so two runs on one day get the same one.
std::string resolveTemplateName(std::string_view category, const std::string& outDir, bool withDate) {
  const std::string plain = pathutils::JoinPath(outDir, fmt::format("{}发品模版.xlsx", category));
  if (!withDate && !teExists(plain)) return plain;
  return pathutils::JoinPath(outDir, fmt::format("{}发品模版{}.xlsx", category, teToday()));
}

std::expected<void, errors::Error> writeTemplateExcel(const Json& product, const std::string& path,
                                                      std::string_view templateName) {
  const ProductFields fields = extractProductFields(product);
  xlsx::Workbook wb = xlsx::Workbook::WithDefaultSheet();
  // An error that tests true is a failure. The rename must come before the lookup below, which
  // finds the sheet by its new name.
  if (errors::Error err = wb.renameSheet("Sheet1", "模版信息")) {
    return std::unexpected(renderExcelInternalError("rename template sheet", err));
  }
  const xlsx::CellStyle header = productHeaderStyle();
  const xlsx::CellStyle body = productBodyStyle();

  xlsx::Sheet* info = wb.sheet("模版信息");
  // The template name comes first and the product columns follow. The list is therefore never
  // empty, and ncols - 1 further down cannot wrap.
  std::vector<std::pair<std::string, std::string>> columns{{std::string(kTeNameHeader), std::string(templateName)}};
  for (const ExcelColumn& col : buildProductColumns({fields})) columns.emplace_back(col.Name, col.Getter(fields));
  const std::size_t ncols = std::min(columns.size(), xlsx::kMaxColumns);
  for (std::size_t c = 0; c < ncols; ++c) {
    const auto col = static_cast<std::uint16_t>(c);
    teSetText(*info, 0, col, columns[c].first);
    // An empty value leaves no cell, though the body style below still covers its column.
    if (!columns[c].second.empty()) teSetText(*info, 1, col, columns[c].second);
    info->columnWidths[col] = teColumnWidth(columns[c].first, columns[c].second);
  }
  const auto last = static_cast<std::uint16_t>(ncols - 1);
  // A style range is given as first row, last row, first column, last column.
  info->styles.push_back({0, 0, 0, last, header});
  info->styles.push_back({1, 1, 0, last, body});
  info->freeze = {{1, 0}};

  // Each sheet is filled completely before the next is added. Keep that order: no sheet pointer is
  // then used after a later addSheet.
  auto images = wb.addSheet("商品图策略");
  if (!images) return std::unexpected(renderExcelInternalError("create image strategy sheet", images.error()));
  xlsx::Sheet* img = *images;
  img->cells[{0, 0}].value = std::string("图片类型");
  img->cells[{0, 1}].value = std::string("用途说明");
  std::uint32_t row = 1;
  for (const TeRow& r : kTeImageTypes) {
    img->cells[{row, 0}].value = std::string(r.first);
    img->cells[{row, 1}].value = std::string(r.second);
    ++row;
  }
  img->styles.push_back({0, 0, 0, 1, header});
  // row now stands one past the last entry, so the range is rows 1 to 6 for the six types. Only
  // the description column gets the body style.
  img->styles.push_back({1, row - 1, 1, 1, body});
  img->columnWidths[0] = 16;
  img->columnWidths[1] = 60;
  img->freeze = {{1, 0}};

  auto usage = wb.addSheet("使用说明");
  if (!usage) return std::unexpected(renderExcelInternalError("create usage sheet", usage.error()));
  xlsx::Sheet* notes = *usage;
  notes->cells[{0, 0}].value = std::string("说明");
  row = 1;
  for (std::string_view note : kTeUsageNotes) notes->cells[{row++, 0}].value = std::string(note);
  notes->styles.push_back({0, 0, 0, 0, header});
  notes->styles.push_back({1, row - 1, 0, 0, body});
  notes->columnWidths[0] = 100;
  notes->freeze = {{1, 0}};

  auto baseline = wb.addSheet(kProductBaselineSheet);
  if (!baseline) return std::unexpected(renderExcelInternalError("create baseline sheet", baseline.error()));
  xlsx::Sheet* base = *baseline;
  base->cells[{0, 0}].value = std::string(kTeNameHeader);
  base->cells[{0, 1}].value = std::string("基线JSON");
  base->styles.push_back({0, 0, 0, 1, header});
  base->columnWidths[0] = 30;
  base->columnWidths[1] = 120;
  std::string json = productBaselineJSON(product);
  // An oversized baseline stops the export, where teSetText would leave the cell out and the
  // workbook would lack its JSON. Nothing has been saved at this point.
  if (strutil::RuneCount(json) > kExcelCellTextLimit) {
    return std::unexpected(errors::NewValidation(
        "基线 JSON 长度超过 Excel 单元格上限",
        {errors::WithReason(reasons::kExcelCellLimit), errors::WithHint("基线 JSON 超长, 考虑精简 agentEditAiDetailDTO 后重试")}));
  }
  teSetText(*base, 1, 0, std::string(templateName));
  base->cells[{1, 1}].value = std::move(json);
  base->styles.push_back({1, 1, 1, 1, body});
  base->freeze = {{1, 0}};

  // Saving comes last, so a failure in any earlier part does not touch the target path.
  if (auto saved = saveWorkbookReplacing(wb, path); !saved) {
    return std::unexpected(renderExcelInternalError("save template xlsx", saved.error()));
  }
  return {};
}

std::expected<void, errors::Error> stepExportTemplateExcel(const ctx::Context& context, FlowState& state) {
  const std::string in(strutil::TrimSpace(stringParam(state.Params, "in", "")));
  if (in.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 in 参数", "请传入 --in <结构化 JSON 路径> 后重试 export-template-excel"));
  }
  const std::string category(strutil::TrimSpace(stringParam(state.Params, "category", "")));
  if (category.empty()) {
    return std::unexpected(haltPendingFix(state, "缺少 category 参数", "请传入 --category <类目名称> 后重试 export-template-excel"));
  }
  if (teUnsafeCategory(category)) {
    return std::unexpected(haltPendingFix(state, fmt::format("category 含非法字符: {}", category),
                                          "类目名称会用作文件名, 不能包含路径分隔符、\"..\" 或控制字符, 请修正 --category 后重试 "
                                          "export-template-excel"));
  }
  const std::optional<std::string> absIn = teAbsolute(in);
  if (!absIn) {
    return std::unexpected(haltPendingFix(state, fmt::format("in 路径无法解析: {}", in), "请检查路径合法性后重试 export-template-excel"));
  }
  std::string outDir(strutil::TrimSpace(stringParam(state.Params, "out_dir", "")));
  // The default is the directory of the input file, which is why the input path is resolved first.
  if (outDir.empty()) outDir = fs::path(*absIn).parent_path().string();
  const std::optional<std::string> absOut = teAbsolute(outDir);
  if (!absOut) {
    return std::unexpected(
        haltPendingFix(state, fmt::format("out_dir 路径无法解析: {}", outDir), "请检查输出目录合法性后重试 export-template-excel"));
  }
  const bool withDate = boolParam(state.Params, "with_date", false);

  if (auto present = awaitStepInputFile(
          context, *absIn, fmt::format("输入 JSON 文件尚不可访问: {}", *absIn),
          "--in 应指向上游步骤产出的结构化商品 JSON (fetch-material-result --out 写出的 product.json); "
          "先产出该文件或改正路径, 再运行 export-template-excel");
      !present) {
    return std::unexpected(present.error());
  }
  auto raw = pathutils::ReadInputFile(*absIn, {.bound = pathutils::kJSONInput});
  if (!raw) {
    const auto* refusal = errors::As<pathutils::InputRefusal>(raw.error());
    // A refusal goes to the caller unchanged; other read failures are wrapped below as an I/O
    // error with their cause kept.
    if (refusal != nullptr) return std::unexpected(raw.error());
    // The reader's own text already starts "read <path>: "; not said twice.
    const std::string prefix = fmt::format("read {}: ", *absIn);
    std::string text = raw.error().Text();
    if (!text.starts_with(prefix)) text = prefix + text;
    return std::unexpected(errors::NewInternal(std::move(text),
                                               {errors::WithReason(reasons::kCliIoError), errors::WithCause(raw.error())}));
  }
  auto normalized = normalizeExternalBytes(*raw, *absIn);
  // If normalizing fails, the raw bytes are parsed instead, and the parser's message is what the
  // user sees when no product comes out.
  auto [products, parseMessage] = parseProductsTop(normalized ? *normalized : *raw);
  if (products.empty()) {
    return std::unexpected(
        haltPendingFix(state, parseMessage, "请确认输入为合法的商品结构化 JSON(单对象或数组)后重试 export-template-excel"));
  }
  if (auto made = pathutils::MkdirAll(*absOut, 0755); !made) {
    return std::unexpected(errors::NewInternal(fmt::format("create out dir: {}", made.error().Text()),
                                               {errors::WithReason(reasons::kCliIoError), errors::WithCause(made.error())}));
  }

  // Carries neither date nor number, so the workbooks of one run share this name even though their
  // files differ.
  const std::string templateName = category + "发品模版";
  Json paths = Json::array();
  for (std::size_t i = 0; i < products.size(); ++i) {
    std::string path;
    if (products.size() == 1) {
      path = resolveTemplateName(category, *absOut, withDate);
    } else {
      // Several products are numbered from 1, as in 杯子发品模版_2.xlsx; a name already taken gets the
      // day added, 杯子发品模版_2_0305.xlsx. with_date applies to a single product only.
      path = pathutils::JoinPath(*absOut, fmt::format("{}发品模版_{}.xlsx", category, i + 1));
      if (teExists(path)) path = pathutils::JoinPath(*absOut, fmt::format("{}发品模版_{}_{}.xlsx", category, i + 1, teToday()));
    }
    // The first failure ends the run. Workbooks written before it stay on disk, but no output
    // value lists them.
    if (auto wrote = writeTemplateExcel(products[i], path, templateName); !wrote) return std::unexpected(wrote.error());
    paths.push_back(path);
  }
  if (!state.Values) state.Values.emplace();
  (*state.Values)[std::string(kOutputKey)] =
      Json{{"templatePaths", std::move(paths)}, {"templateName", templateName}, {"productCount", products.size()}};
  return {};
}

// The flow is this one step, which takes its input from Params and needs no values from an earlier
// step.
CommandFlow newExportTemplateExcelFlow() {
  return AbortingFlow({{"export-template-excel", stepExportTemplateExcel, false}});
}

}  // namespace sellbox::execpipeline
