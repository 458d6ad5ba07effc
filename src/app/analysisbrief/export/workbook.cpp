// The workbook model is turned into a file by libxlsxwriter only at save();
// every lxw_* handle lives inside save() and is released on every path. The
// library is loaded there, on first use (internal/xlsxlib.hpp).
#include "pathutils/pathutils.hpp"
#include "app/analysisbrief/export/workbook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysisbrief/export/detail_output.hpp"
#include "app/analysisbrief/export/internal/xlsxlib.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using analysisbrief_internal::XlsxLib;

constexpr std::uint32_t abdetailMaxRows = 1048576;
constexpr std::size_t abdetailMaxCols = 16384;
constexpr std::uint32_t abdetailHeaderFill = 0x1F4E78;
constexpr std::uint32_t abdetailHeaderFont = 0xFFFFFF;
constexpr std::uint32_t abdetailLinkColour = 0x0563C1;

errors::Error abdetailLxwError(const XlsxLib& x, std::string_view what, lxw_error err) {
  return errors::New(fmt::format("{}: {}", what, x.lxw_strerror(err)));
}

bool abdetailIsLink(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// Key of a distinct style, so that equal styles share one lxw_format.
using abdetailStyleKey = std::tuple<int, std::int64_t, std::int64_t, int, int, int, int, int>;
abdetailStyleKey abdetailKeyOf(const analysisBriefCellStyle& s) {
  auto b = [](const std::optional<bool>& v) { return v.has_value() ? (*v ? 1 : 0) : -1; };
  return {b(s.bold),
          s.fontColor ? static_cast<std::int64_t>(*s.fontColor) : -1,
          s.fillColor ? static_cast<std::int64_t>(*s.fillColor) : -1,
          b(s.centre),
          b(s.top),
          b(s.wrap),
          s.numFormat.value_or(-1),
          b(s.underline)};
}

lxw_format* abdetailMakeFormat(const XlsxLib& x, lxw_workbook* wb, const analysisBriefCellStyle& s) {
  lxw_format* f = x.workbook_add_format(wb);
  if (f == nullptr) return nullptr;
  if (s.bold.value_or(false)) x.format_set_bold(f);
  if (s.fontColor) x.format_set_font_color(f, *s.fontColor);
  if (s.fillColor) {
    x.format_set_pattern(f, LXW_PATTERN_SOLID);
    x.format_set_bg_color(f, *s.fillColor);
  }
  if (s.centre.value_or(false)) {
    x.format_set_align(f, LXW_ALIGN_CENTER);
    x.format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  } else if (s.top.value_or(false)) {
    x.format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  }
  if (s.wrap.value_or(false)) x.format_set_text_wrap(f);
  if (s.numFormat) x.format_set_num_format_index(f, static_cast<std::uint8_t>(*s.numFormat));
  if (s.underline.value_or(false)) x.format_set_underline(f, LXW_UNDERLINE_SINGLE);
  return f;
}

bool abdetailStyleEmpty(const analysisBriefCellStyle& s) { return s == analysisBriefCellStyle{}; }

errors::Error abdetailWriteSheet(const XlsxLib& x, lxw_workbook* wb, const analysisBriefSheet& sheet) {
  lxw_worksheet* ws = x.workbook_add_worksheet(wb, sheet.name.c_str());
  if (ws == nullptr) return errors::New(fmt::format("add worksheet {:?}", sheet.name));
  std::map<abdetailStyleKey, lxw_format*> formats;
  auto formatFor = [&](const analysisBriefCellStyle& s) -> lxw_format* {
    if (abdetailStyleEmpty(s)) return nullptr;
    auto key = abdetailKeyOf(s);
    auto it = formats.find(key);
    if (it != formats.end()) return it->second;
    lxw_format* f = abdetailMakeFormat(x, wb, s);
    formats.emplace(key, f);
    return f;
  };
  for (const auto& [col, width] : sheet.columnWidths) {
    if (lxw_error e = x.worksheet_set_column(ws, col, col, width, nullptr); e != LXW_NO_ERROR) {
      return abdetailLxwError(x, "set column width", e);
    }
  }
  for (const auto& [row, height] : sheet.rowHeights) {
    if (lxw_error e = x.worksheet_set_row(ws, row, height, nullptr); e != LXW_NO_ERROR) {
      return abdetailLxwError(x, "set row height", e);
    }
  }
  // One row-major pass over the used rectangle: values where the model has
  // them, styled blanks where a range style covers an empty cell.
  std::uint32_t lastRow = 0;
  std::uint32_t lastCol = 0;
  bool any = false;
  for (const auto& [pos, _] : sheet.cells) {
    lastRow = std::max(lastRow, pos.first);
    lastCol = std::max<std::uint32_t>(lastCol, pos.second);
    any = true;
  }
  for (const auto& rs : sheet.styles) {
    lastRow = std::max(lastRow, rs.lastRow);
    lastCol = std::max<std::uint32_t>(lastCol, rs.lastCol);
    any = true;
  }
  auto next = sheet.cells.begin();
  for (std::uint32_t row = 0; any && row <= lastRow; ++row) {
    for (std::uint32_t c = 0; c <= lastCol; ++c) {
      const auto col = static_cast<std::uint16_t>(c);
      const analysisBriefSheetCellEntry* entry = nullptr;
      if (next != sheet.cells.end() && next->first == std::make_pair(row, col)) {
        entry = &next->second;
        ++next;
      }
      if (entry == nullptr && sheet.styles.empty()) continue;
      lxw_format* f = formatFor(sheet.styleAt(row, col));
      if (entry == nullptr) {
        if (f == nullptr) continue;
        if (lxw_error e = x.worksheet_write_blank(ws, row, col, f); e != LXW_NO_ERROR) {
          return abdetailLxwError(x, "write blank cell", e);
        }
        continue;
      }
      lxw_error e = LXW_NO_ERROR;
      if (const auto* text = std::get_if<std::string>(&entry->value)) {
        if (!entry->url.empty() && entry->url.size() <= 2079) {
          e = x.worksheet_write_url_opt(ws, row, col, entry->url.c_str(), f, text->c_str(), nullptr);
          // An address the format cannot hold as a link stays a plain text.
          if (e != LXW_NO_ERROR && e != LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
            e = x.worksheet_write_string(ws, row, col, text->c_str(), f);
          }
        } else {
          e = x.worksheet_write_string(ws, row, col, text->c_str(), f);
        }
      } else if (const auto* bv = std::get_if<bool>(&entry->value)) {
        e = x.worksheet_write_boolean(ws, row, col, *bv ? 1 : 0, f);
      } else if (const auto* iv = std::get_if<std::int64_t>(&entry->value)) {
        e = x.worksheet_write_number(ws, row, col, static_cast<double>(*iv), f);
      } else if (const auto* uv = std::get_if<std::uint64_t>(&entry->value)) {
        e = x.worksheet_write_number(ws, row, col, static_cast<double>(*uv), f);
      } else if (const auto* dv = std::get_if<double>(&entry->value)) {
        e = x.worksheet_write_number(ws, row, col, *dv, f);
      } else if (f != nullptr) {
        e = x.worksheet_write_blank(ws, row, col, f);
      }
      if (e != LXW_NO_ERROR) {
        return abdetailLxwError(x, fmt::format("write cell {}{}", analysisBriefColumnLetter(c + 1u), row + 1), e);
      }
    }
  }
  if (sheet.freeze) x.worksheet_freeze_panes(ws, sheet.freeze->first, sheet.freeze->second);
  if (sheet.autoFilter) {
    const auto& af = *sheet.autoFilter;
    if (lxw_error e = x.worksheet_autofilter(ws, af.firstRow, af.firstCol, af.lastRow, af.lastCol); e != LXW_NO_ERROR) {
      return abdetailLxwError(x, "set auto filter", e);
    }
  }
  return {};
}

std::expected<std::string, errors::Error> abdetailReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  return pathutils::ReadDescriptor(fd, path);
}

analysisBriefSheetCell abdetailCellOfJSON(const jsonstrict::Value& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (jsonstrict::IsNumberLiteral(v)) {
    std::string text = jsonstrict::NumberText(v);
    try {
      std::size_t used = 0;
      double d = std::stod(text, &used);
      if (used == text.size()) return d;
    } catch (...) {
    }
    return text;
  }
  return jsonstrict::Encode(v);
}

}  // namespace

void analysisBriefCellStyle::merge(const analysisBriefCellStyle& over) {
  if (over.bold) bold = over.bold;
  if (over.fontColor) fontColor = over.fontColor;
  if (over.fillColor) fillColor = over.fillColor;
  if (over.centre) centre = over.centre;
  if (over.top) top = over.top;
  if (over.wrap) wrap = over.wrap;
  if (over.numFormat) numFormat = over.numFormat;
  if (over.underline) underline = over.underline;
}

analysisBriefCellStyle analysisBriefSheet::styleAt(std::uint32_t row, std::uint16_t col) const {
  analysisBriefCellStyle out;
  for (const auto& rs : styles) {
    if (row >= rs.firstRow && row <= rs.lastRow && col >= rs.firstCol && col <= rs.lastCol) out.merge(rs.style);
  }
  return out;
}

const analysisBriefSheetCellEntry* analysisBriefSheet::cell(std::uint32_t row, std::uint16_t col) const {
  auto it = cells.find({row, col});
  return it == cells.end() ? nullptr : &it->second;
}

std::expected<analysisBriefSheet*, errors::Error> analysisBriefWorkbook::addSheet(std::string_view name) {
  if (name.empty() || name.size() > 31 * 4 || name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return std::unexpected(errors::New(fmt::format("invalid worksheet name {:?}", std::string(name))));
  }
  if (sheet(name) != nullptr) {
    return std::unexpected(errors::New(fmt::format("duplicate worksheet name {:?}", std::string(name))));
  }
  auto s = std::make_unique<analysisBriefSheet>();
  s->name = std::string(name);
  sheets_.push_back(std::move(s));
  return sheets_.back().get();
}

analysisBriefSheet* analysisBriefWorkbook::sheet(std::string_view name) {
  for (auto& s : sheets_) {
    if (s->name == name) return s.get();
  }
  return nullptr;
}

errors::Error analysisBriefWorkbook::save(const std::string& path) const {
  const XlsxLib& x = analysisbrief_internal::xlsxlib();
  if (!x.loaded) return analysisbrief_internal::xlsxUnavailable(x);
  lxw_workbook* wb = x.workbook_new(path.c_str());
  if (wb == nullptr) return errors::New(fmt::format("create workbook {}", path));
  for (const auto& s : sheets_) {
    if (errors::Error err = abdetailWriteSheet(x, wb, *s)) {
      x.lxw_workbook_free(wb);
      ::unlink(path.c_str());
      return err;
    }
  }
  if (sheets_.empty()) x.workbook_add_worksheet(wb, nullptr);
  if (lxw_error e = x.workbook_close(wb); e != LXW_NO_ERROR) {
    ::unlink(path.c_str());
    return abdetailLxwError(x, fmt::format("write workbook {}", path), e);
  }
  return {};
}

std::expected<std::string, errors::Error> analysisBriefWorkbook::bytes(std::string_view scratchDir) const {
  auto temp = createAnalysisBriefTempFile(scratchDir, ".analysis-brief-workbook-", ".xlsx");
  if (!temp) return std::unexpected(temp.error());
  errors::Error err = save(*temp);
  std::expected<std::string, errors::Error> out = err ? std::unexpected(err) : abdetailReadFile(*temp);
  ::unlink(temp->c_str());
  return out;
}

std::string analysisBriefColumnLetter(std::size_t column) {
  std::string out;
  while (column > 0) {
    std::size_t rem = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return out;
}

errors::Error writeAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                           const std::vector<std::string>& columns,
                                           std::vector<analysisBriefSheetRow> rows) {
  analysisBriefSheet* sheet = workbook.sheet(sheetName);
  if (sheet == nullptr) return errors::New(fmt::format("worksheet {:?} not found", std::string(sheetName)));
  if (columns.size() > abdetailMaxCols) return errors::New("sheet columns exceed Excel column limit");
  if (rows.size() + 1 > abdetailMaxRows) return errors::New("sheet rows exceed Excel row limit");
  for (std::size_t c = 0; c < columns.size(); ++c) {
    sheet->cells[{0u, static_cast<std::uint16_t>(c)}] = {columns[c], {}};
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto row = static_cast<std::uint32_t>(r + 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto it = rows[r].find(columns[c]);
      if (it == rows[r].end() || std::holds_alternative<std::monostate>(it->second)) continue;
      const auto* text = std::get_if<std::string>(&it->second);
      if (text != nullptr && text->empty()) continue;
      const bool link = text != nullptr && abdetailIsLink(*text);
      analysisBriefSheetCellEntry entry{std::move(it->second), {}};
      if (link) entry.url = std::get<std::string>(entry.value);
      sheet->cells[{row, static_cast<std::uint16_t>(c)}] = std::move(entry);
    }
  }
  sheet->freeze = std::make_pair(1u, static_cast<std::uint16_t>(0));
  return formatAnalysisBriefTradeSheet(workbook, sheetName, rows.size() + 1, columns.size());
}

errors::Error writeAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                           const std::vector<std::string>& columns,
                                           const std::vector<jsonstrict::Value>& rows) {
  std::vector<analysisBriefSheetRow> converted;
  converted.reserve(rows.size());
  for (const auto& row : rows) {
    analysisBriefSheetRow out;
    if (row.is_object()) {
      for (const auto& column : columns) {
        if (const jsonstrict::Value* v = jsonstrict::Member(row, column)) out.emplace(column, abdetailCellOfJSON(*v));
      }
    }
    converted.push_back(std::move(out));
  }
  return writeAnalysisBriefTradeSheet(workbook, sheetName, columns, std::move(converted));
}

namespace {

struct abdetailColumnFormat {
  std::string_view columns;  // letters, one per character
  analysisBriefCellStyle style;
};
struct abdetailSheetLayout {
  std::string_view sheet;
  std::vector<double> widths;  // from column A
  std::vector<abdetailColumnFormat> formats;
  bool wrapBody = false;
};

analysisBriefCellStyle abdetailNumStyle(int index) {
  analysisBriefCellStyle s;
  s.numFormat = index;
  return s;
}
analysisBriefCellStyle abdetailLinkStyle() {
  analysisBriefCellStyle s;
  s.underline = true;
  s.fontColor = abdetailLinkColour;
  return s;
}

const std::vector<abdetailSheetLayout>& abdetailLayouts() {
  static const std::vector<abdetailSheetLayout> layouts = {
      {"成交商品汇总",
       {17, 48, 24, 45, 45, 20, 18, 18, 14, 22, 34, 48},
       {{"A", abdetailNumStyle(49)}, {"HI", abdetailNumStyle(3)}, {"J", abdetailNumStyle(4)},
        {"DE", abdetailLinkStyle()}},
       false},
      {"订单商品明细",
       {22, 16, 21, 21, 21, 22, 18, 18, 10, 42, 14, 17, 48, 24, 12, 45, 45, 45, 45, 20, 18, 48},
       {{"AL", abdetailNumStyle(49)}, {"GH", abdetailNumStyle(4)}, {"KO", abdetailNumStyle(3)},
        {"PQRS", abdetailLinkStyle()}},
       false},
      {"数据口径与缺失说明", {24, 48, 96}, {}, true},
  };
  return layouts;
}

}  // namespace

errors::Error formatAnalysisBriefTradeSheet(analysisBriefWorkbook& workbook, std::string_view sheetName,
                                            std::size_t rowCount, std::size_t columnCount) {
  analysisBriefSheet* sheet = workbook.sheet(sheetName);
  if (sheet == nullptr) return errors::New(fmt::format("worksheet {:?} not found", std::string(sheetName)));
  if (rowCount == 0 || columnCount == 0) return {};
  if (columnCount > abdetailMaxCols || rowCount > abdetailMaxRows) {
    return errors::New("sheet range exceeds Excel limits");
  }
  const auto lastRow = static_cast<std::uint32_t>(rowCount - 1);
  const auto lastCol = static_cast<std::uint16_t>(columnCount - 1);
  analysisBriefCellStyle header;
  header.bold = true;
  header.fontColor = abdetailHeaderFont;
  header.fillColor = abdetailHeaderFill;
  header.centre = true;
  header.wrap = true;
  sheet->styles.push_back({0, 0, 0, lastCol, header});
  sheet->rowHeights[0] = 30;
  const bool hasData = rowCount > 1;
  if (hasData) {
    analysisBriefCellStyle top;
    top.top = true;
    sheet->styles.push_back({1, lastRow, 0, lastCol, top});
  }
  sheet->autoFilter = analysisBriefSheet::Filter{0, lastRow, 0, lastCol};
  for (const auto& layout : abdetailLayouts()) {
    if (layout.sheet != sheetName) continue;
    for (std::size_t c = 0; c < layout.widths.size(); ++c) {
      sheet->columnWidths[static_cast<std::uint16_t>(c)] = layout.widths[c];
    }
    if (!hasData) break;
    for (const auto& f : layout.formats) {
      for (char letter : f.columns) {
        auto col = static_cast<std::uint16_t>(letter - 'A');
        sheet->styles.push_back({1, lastRow, col, col, f.style});
      }
    }
    if (layout.wrapBody) {
      analysisBriefCellStyle wrap;
      wrap.top = true;
      wrap.wrap = true;
      sheet->styles.push_back({1, lastRow, 0, static_cast<std::uint16_t>(layout.widths.size() - 1), wrap});
    }
  }
  return {};
}

std::expected<std::string, errors::Error> saveAnalysisBriefWorkbookAtomic(const analysisBriefWorkbook& workbook,
                                                                          std::string_view finalPath,
                                                                          std::string_view tempPrefix,
                                                                          bool overwrite) {
  auto temp = createAnalysisBriefTempFile(analysisBriefDirOf(finalPath), tempPrefix, ".xlsx");
  if (!temp) return std::unexpected(temp.error());
  auto run = [&]() -> std::expected<std::string, errors::Error> {
    if (errors::Error err = workbook.save(*temp)) return std::unexpected(err);
    if (errors::Error err = syncAnalysisBriefFile(*temp)) return std::unexpected(err);
    const int fd = ::open(temp->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errors::FromErrno("open", *temp, errno));
    auto sum = strutil::SHA256OfDescriptor(fd);
    ::close(fd);
    if (!sum) return std::unexpected(errors::FromErrno("read", *temp, sum.error()));
    std::string digest = std::move(sum->hex);
    if (errors::Error err = publishAnalysisBriefTempFile(*temp, finalPath, overwrite)) return std::unexpected(err);
    return digest;
  };
  auto out = run();
  ::unlink(temp->c_str());  // nothing left after a rename; the link publish removed it too
  return out;
}

}  // namespace sellbox::app::analysisbrief
