// The package is opened once; shared strings, cell styles and the date
// system are read at open, each sheet's XML when it is asked for.
#include "xlsx/display_reader.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "docs/workbook/number_format.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/xml.hpp"
#include "docs/package/zip.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::xlsx {

// Holds what stays the same for the life of the workbook, filled once by Open, while parse()
// rebuilds a sheet's grid on each call and keeps nothing. Raw cells pass through display(), which
// turns type, value and style into text. Rows() and MergedRanges() both build on the ParsedSheet
// that results.
struct DisplayWorkbook::Impl {
  std::string bytes;  // the archive views these; they move with the Impl
  std::optional<docs::ZipArchive> zip;
  std::vector<std::string> shared;
  docs::Workbook book;
  std::vector<std::string> names;
  docs::XLSXNumberFormats formats;
  bool date1904 = false;

  // rows is dense but ragged: index 0 is sheet row 1, and each row ends at its last non-empty
  // cell.
  struct ParsedSheet {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> mergeRefs;
  };
  [[nodiscard]] std::expected<ParsedSheet, errors::Error> parse(std::string_view sheet,
                                                               FormulaWithoutValue formulas) const;
  [[nodiscard]] std::string display(std::string_view type, std::string_view value, int style) const;
};

namespace {

// Gives the fallback for text that does not parse, for negatives and for values above 1 << 30, so
// the cast to int cannot overflow.
int atoiOr(std::string_view text, int fallback) {
  auto n = strutil::ParseInt64(strutil::TrimSpace(text));
  return n && *n >= 0 && *n <= 1 << 30 ? static_cast<int>(*n) : fallback;
}

}  // namespace

// The cell type picks the path: "s" looks up the shared strings, text-like types return the stored
// value untrimmed, "b" maps 1 and 0 to TRUE and FALSE, and anything else is treated as a number
// and formatted by its style.
std::string DisplayWorkbook::Impl::display(std::string_view type, std::string_view value, int style) const {
  if (type == "s") return docs::resolveXLSXCell(type, strutil::TrimSpace(value), shared);
  if (type == "inlineStr" || type == "str" || type == "e" || type == "d") return std::string(value);
  if (type == "b") {
    return strutil::TrimSpace(value) == "1" ? "TRUE" : strutil::TrimSpace(value) == "0" ? "FALSE" : std::string(value);
  }
  const std::string raw(strutil::TrimSpace(value));
  if (raw.empty()) return raw;
  return FormatCellNumber(raw, formats.CodeOfIndex(style), date1904);
}

std::expected<DisplayWorkbook::Impl::ParsedSheet, errors::Error> DisplayWorkbook::Impl::parse(
    std::string_view sheet, FormulaWithoutValue formulas) const {
  const docs::workbookSheet* entry = nullptr;
  // The match is exact and case-sensitive, and the first sheet with the name wins.
  for (const auto& s : book.Sheets) {
    if (s.Name == sheet) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(errors::New(fmt::format("sheet {} does not exist", sheet)));
  auto target = book.Targets.find(entry->RelID);
  // A sheet whose relation has no target goes on with an empty one; failure is reported only if
  // the part then cannot be read.
  const std::string part = docs::normalizeWorkbookTarget(target == book.Targets.end() ? "" : target->second);
  auto xml = docs::readZipEntry(*zip, part);
  if (!xml) return std::unexpected(errors::New(fmt::format("sheet {} has no readable part", sheet)));

  ParsedSheet out;
  // Ordered and sparse, so cells may arrive in any order and the last key gives the extent.
  std::map<std::int64_t, std::map<std::int64_t, std::string>> cells;
  docs::XLSXSheetEvents events;
  events.Cell = [&](const docs::XLSXRawCell& c) {
    if (!c.InRow) return true;
    const std::int64_t column = c.Column, row = c.Row;
    // The grid below is sized by the highest row and column kept, so these limits also bound its
    // memory.
    if (column > docs::kMaxSheetColumns || row > docs::kMaxSheetRows || row < 1) return true;
    std::string text = display(c.Type, c.Value, atoiOr(c.Style, -1));
    // The docs readers' rule: a formula shows where no cached value does (a
    // value a number format hides stays hidden).
    if (text.empty() && formulas == FormulaWithoutValue::Shown && !c.Formula.empty() && !c.Cached) {
      text = c.Array ? docs::xlsxArrayFormulaText(c.Formula) : docs::xlsxFormulaText(c.Formula);
    }
    // Empty text is never stored, so blank cells do not lengthen the grid and every inner map has
    // at least one entry. If a position repeats, the later non-empty text wins.
    if (!text.empty()) cells[row][column] = std::move(text);
    return true;
  };
  events.MergeCell = [&](std::string_view ref) { out.mergeRefs.emplace_back(ref); };
  docs::walkXLSXSheet(*xml, events);

  // A lone cell at row 5, column 3 gives five rows: four empty ones and a fifth of length 3. With
  // no cells the grid stays empty, as rbegin() would have nothing to point at.
  if (!cells.empty()) out.rows.resize(static_cast<std::size_t>(cells.rbegin()->first));
  for (auto& [row, columns] : cells) {
    std::vector<std::string>& line = out.rows[static_cast<std::size_t>(row - 1)];
    line.resize(static_cast<std::size_t>(columns.rbegin()->first));
    for (auto& [column, text] : columns) line[static_cast<std::size_t>(column - 1)] = std::move(text);
  }
  return out;
}

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
DisplayWorkbook::DisplayWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DisplayWorkbook::DisplayWorkbook(DisplayWorkbook&&) noexcept = default;
DisplayWorkbook& DisplayWorkbook::operator=(DisplayWorkbook&&) noexcept = default;
DisplayWorkbook::~DisplayWorkbook() = default;

std::expected<DisplayWorkbook, errors::Error> DisplayWorkbook::Open(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  // The bytes must be in their final place before the archive opens over them. Impl lives on the
  // heap, so moving the DisplayWorkbook later does not shift them.
  impl->bytes = std::move(bytes);
  impl->zip = docs::ZipArchive::Open(impl->bytes);
  if (!impl->zip) return std::unexpected(errors::New("not a readable XLSX package"));
  impl->book = docs::parseWorkbook(*impl->zip);
  if (impl->book.Sheets.empty()) return std::unexpected(errors::New("the workbook has no sheets"));
  for (const auto& s : impl->book.Sheets) impl->names.push_back(s.Name);
  impl->shared = docs::parseXLSXSharedStrings(*impl->zip);
  impl->formats = docs::parseXLSXNumberFormats(*impl->zip);
  impl->date1904 = docs::parseXLSXDate1904(*impl->zip);
  return DisplayWorkbook(std::move(impl));
}

std::expected<DisplayWorkbook, errors::Error> DisplayWorkbook::OpenFile(const std::string& path) {
  auto bytes = pathutils::ReadInputFile(path, {.bound = pathutils::kDocumentInput});
  if (!bytes) return std::unexpected(bytes.error());
  return Open(std::move(*bytes));
}

// The reference points into the Impl and lasts only as long as that does.
const std::vector<std::string>& DisplayWorkbook::SheetNames() const { return impl_->names; }

// Parses the sheet anew on each call, so callers should keep the result rather than ask again.
std::expected<std::vector<std::vector<std::string>>, errors::Error> DisplayWorkbook::Rows(std::string_view sheet,
                                                                                    FormulaWithoutValue formulas) const {
  auto parsed = impl_->parse(sheet, formulas);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->rows);
}

// Pairs each merge reference with the display text of its first cell, after a full parse of the
// sheet. For "B2:C3" that is B2, read from rows[1][1].
std::expected<std::vector<MergedRange>, errors::Error> DisplayWorkbook::MergedRanges(
    std::string_view sheet, FormulaWithoutValue formulas) const {
  auto parsed = impl_->parse(sheet, formulas);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<MergedRange> out;
  for (std::string& ref : parsed->mergeRefs) {
    std::string value;
    // Without a colon find() gives npos, and substr then takes the whole reference.
    const std::string_view first = std::string_view(ref).substr(0, ref.find(':'));
    const docs::A1Cell cell = docs::parseA1Cell(first);
    // Rows are ragged and stop at the last filled one, so a blank corner can lie outside the grid;
    // its range is still listed, with an empty value.
    if (cell.ok && cell.Row >= 1 && static_cast<std::size_t>(cell.Row) <= parsed->rows.size()) {
      const auto& row = parsed->rows[static_cast<std::size_t>(cell.Row - 1)];
      if (static_cast<std::size_t>(cell.Column) <= row.size()) value = row[static_cast<std::size_t>(cell.Column - 1)];
    }
    // ref is moved only now, since first is a view into it.
    out.push_back({std::move(ref), std::move(value)});
  }
  return out;
}

}  // namespace sellbox::xlsx
