/*
 * Fills worksheets from column names and rows, styles them, and saves the finished workbook
 * through a staged file. JSON rows are first converted to typed cells and then take the same path
 * as SheetRow input: the writer fills the cells and calls the formatter with a row count that
 * includes the header. The sheet must already exist in the workbook. Rows and columns count from 0
 * here, with the header in row 0. Styles are kept as a list of ranges, and overlapping ranges
 * combine, so each one sets only the fields it needs.
 */
#include "app/analysisbrief/export/workbook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/analysisbrief/export/detail_output.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::app::analysisbrief {
namespace {

constexpr std::uint32_t abdetailMaxRows = xlsx::kMaxRows;
constexpr std::size_t abdetailMaxCols = xlsx::kMaxColumns;
constexpr std::uint32_t abdetailHeaderFill = 0x1F4E78;
constexpr std::uint32_t abdetailHeaderFont = 0xFFFFFF;
constexpr std::uint32_t abdetailLinkColour = 0x0563C1;

bool abdetailIsLink(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// The unsigned test has to come before the integer test, because is_number_integer() is also true
// for unsigned values. In the other order a value above the int64 range would be read as a
// negative number.
xlsx::CellValue abdetailCellOfJSON(const jsonstrict::Value& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (jsonstrict::IsNumberLiteral(v)) {
    std::string text = jsonstrict::NumberText(v);
    // std::stod throws when the text is out of range for a double, as with 1e999. The catch
    // swallows that, and the cell then holds the literal as text.
    try {
      std::size_t used = 0;
      double d = std::stod(text, &used);
      // stod stops at the first character it can't use, so the number counts only if the whole
      // text was consumed.
      if (used == text.size()) return d;
    } catch (...) {
    }
    return text;
  }
  return jsonstrict::Encode(v);
}

}  // namespace

// The sheet and size checks come before the first write, so a refused call leaves the sheet as it
// was. `columns` decides the order and the selection: row keys not listed there are ignored.
// Column names must be distinct, because each value is moved out of its row when its column is
// written.
errors::Error writeAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                           const std::vector<std::string>& columns,
                                           std::vector<SheetRow> rows) {
  xlsx::Sheet* sheet = workbook.sheet(sheetName);
  if (sheet == nullptr) return errors::New(fmt::format("worksheet {:?} not found", std::string(sheetName)));
  if (columns.size() > abdetailMaxCols) return errors::New("sheet columns exceed Excel column limit");
  // The extra 1 is the header row, which takes one row of the limit.
  if (rows.size() + 1 > abdetailMaxRows) return errors::New("sheet rows exceed Excel row limit");
  for (std::size_t c = 0; c < columns.size(); ++c) {
    sheet->cells[{0u, static_cast<std::uint16_t>(c)}] = {columns[c], {}};
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Entry 0 goes to row 1, just below the header.
    const auto row = static_cast<std::uint32_t>(r + 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto it = rows[r].find(columns[c]);
      if (it == rows[r].end() || std::holds_alternative<std::monostate>(it->second)) continue;
      const auto* text = std::get_if<std::string>(&it->second);
      if (text != nullptr && text->empty()) continue;
      // This must be decided before the move below, since `text` points into the value that is
      // moved away. The url is then copied from the entry, which holds the text by that time.
      const bool link = text != nullptr && abdetailIsLink(*text);
      xlsx::CellEntry entry{std::move(it->second), {}};
      if (link) entry.url = std::get<std::string>(entry.value);
      sheet->cells[{row, static_cast<std::uint16_t>(c)}] = std::move(entry);
    }
  }
  // One row and no columns stay in place while scrolling.
  sheet->freeze = std::make_pair(1u, static_cast<std::uint16_t>(0));
  return formatAnalysisBriefTradeSheet(workbook, sheetName, rows.size() + 1, columns.size());
}

errors::Error writeAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                           const std::vector<std::string>& columns,
                                           const std::vector<jsonstrict::Value>& rows) {
  std::vector<SheetRow> converted;
  converted.reserve(rows.size());
  for (const auto& row : rows) {
    SheetRow out;
    // A row that is not an object still adds an empty SheetRow, so the rows after it keep their
    // positions.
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

// With one character per column only A to Z can be named. "HI" means the two columns H and I, not
// a column called HI.
struct AbdetailColumnFormat {
  std::string_view columns;  // letters, one per character
  xlsx::CellStyle style;
};
// Widths and letters are tied to positions, not to column names, so a changed column order in the
// export needs the same change here.
struct AbdetailSheetLayout {
  std::string_view sheet;
  std::vector<double> widths;  // from column A
  std::vector<AbdetailColumnFormat> formats;
  bool wrapBody = false;
};

// Sets just the number format and leaves the other fields unset, so laying it over the top
// alignment of the body keeps that alignment.
xlsx::CellStyle abdetailNumStyle(int index) {
  xlsx::CellStyle s;
  s.numFormat = index;
  return s;
}
xlsx::CellStyle abdetailLinkStyle() {
  xlsx::CellStyle s;
  s.underline = true;
  s.fontColor = abdetailLinkColour;
  return s;
}

// Built on the first call and shared afterwards. A sheet name must match exactly to get its
// layout; other sheets get only the common header, alignment and filter.
const std::vector<AbdetailSheetLayout>& abdetailLayouts() {
  static const std::vector<AbdetailSheetLayout> layouts = {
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

errors::Error formatAnalysisBriefTradeSheet(xlsx::Workbook& workbook, std::string_view sheetName,
                                            std::size_t rowCount, std::size_t columnCount) {
  xlsx::Sheet* sheet = workbook.sheet(sheetName);
  if (sheet == nullptr) return errors::New(fmt::format("worksheet {:?} not found", std::string(sheetName)));
  // Returning early also keeps the subtractions below from wrapping around at zero.
  if (rowCount == 0 || columnCount == 0) return {};
  if (columnCount > abdetailMaxCols || rowCount > abdetailMaxRows) {
    return errors::New("sheet range exceeds Excel limits");
  }
  const auto lastRow = static_cast<std::uint32_t>(rowCount - 1);
  const auto lastCol = static_cast<std::uint16_t>(columnCount - 1);
  xlsx::CellStyle header;
  header.bold = true;
  header.fontColor = abdetailHeaderFont;
  header.fillColor = abdetailHeaderFill;
  header.centre = true;
  header.wrap = true;
  sheet->styles.push_back({0, 0, 0, lastCol, header});
  sheet->rowHeights[0] = 30;
  // With a header alone lastRow is 0, and a body range from row 1 to row 0 would be reversed, so
  // body styles are added only when data exists.
  const bool hasData = rowCount > 1;
  if (hasData) {
    xlsx::CellStyle top;
    top.top = true;
    sheet->styles.push_back({1, lastRow, 0, lastCol, top});
  }
  sheet->autoFilter = xlsx::Sheet::Filter{0, lastRow, 0, lastCol};
  for (const auto& layout : abdetailLayouts()) {
    if (layout.sheet != sheetName) continue;
    for (std::size_t c = 0; c < layout.widths.size(); ++c) {
      sheet->columnWidths[static_cast<std::uint16_t>(c)] = layout.widths[c];
    }
    // Placed after the widths, so an export without rows still gets its column widths.
    if (!hasData) break;
    for (const auto& f : layout.formats) {
      for (char letter : f.columns) {
        // The offset from 'A' gives the 0-based column: 'A' is 0 and 'J' is 9.
        auto col = static_cast<std::uint16_t>(letter - 'A');
        sheet->styles.push_back({1, lastRow, col, col, f.style});
      }
    }
    if (layout.wrapBody) {
      xlsx::CellStyle wrap;
      wrap.top = true;
      wrap.wrap = true;
      sheet->styles.push_back({1, lastRow, 0, static_cast<std::uint16_t>(layout.widths.size() - 1), wrap});
    }
  }
  return {};
}

// The steps depend on their order. The staged file is written and flushed before it is hashed, and
// publishing comes last, so a failure in any earlier step returns before the file is put at
// finalPath.
std::expected<std::string, errors::Error> saveAnalysisBriefWorkbookAtomic(const xlsx::Workbook& workbook,
                                                                          std::string_view finalPath,
                                                                          std::string_view tempPrefix,
                                                                          bool overwrite) {
  auto staged = pathutils::AtomicFile::CreateForWriter(
      std::string(finalPath), {.tempPrefix = std::string(tempPrefix), .noReplace = !overwrite});
  if (!staged) return std::unexpected(staged.error());
  if (errors::Error err = workbook.save(staged->TempPath())) return std::unexpected(err);
  if (auto flushed = staged->Flush(); !flushed) return std::unexpected(flushed.error());
  // The file is opened again so that the digest covers the bytes on disk and not the workbook in
  // memory. O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
  const int fd = ::open(staged->TempPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", staged->TempPath(), errno));
  auto sum = strutil::SHA256OfDescriptor(fd);
  ::close(fd);
  // The descriptor is closed before this check so that both outcomes release it. The error number
  // travels inside `sum`, so the close can't overwrite it.
  if (!sum) return std::unexpected(errors::FromErrno("read", staged->TempPath(), sum.error()));
  std::string digest = std::move(sum->hex);
  if (errors::Error err = publishAnalysisBriefStaged(*staged)) return std::unexpected(err);
  return digest;
}

}  // namespace sellbox::app::analysisbrief
