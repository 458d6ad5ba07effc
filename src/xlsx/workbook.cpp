// The workbook model is turned into a file by libxlsxwriter only at save();
// every lxw_* handle lives inside save() and is released on every path. The
// library is loaded there, on first use (xlsxlib.hpp). Reading back goes
// through the document engine's package and XML readers.
#include "xlsx/workbook.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "docs/readers/ooxml.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/xml.hpp"
#include "docs/package/zip.hpp"
#include "pathutils/pathutils.hpp"
#include "xlsx/xlsxlib.hpp"

namespace sellbox::xlsx {
namespace {

errors::Error xlsxwLxwError(const Lib& x, std::string_view what, lxw_error err) {
  return errors::New(fmt::format("{}: {}", what, x.lxw_strerror(err)));
}

// Key of a distinct style, so that equal styles share one lxw_format.
using XlsxwStyleKey = std::tuple<int, std::int64_t, std::int64_t, int, int, int, int, int>;
// An unset flag becomes -1, apart from 0 for an explicit false, so the two get different keys.
// Colours are widened to 64 bits so that -1 cannot equal any 32-bit colour. Bold with number
// format 49 gives (1, -1, -1, -1, -1, -1, 49, -1). A field added to CellStyle needs a place here
// too, or styles differing only in it would share a format.
XlsxwStyleKey xlsxwKeyOf(const CellStyle& s) {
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

// The format belongs to `wb` and is released with it, so callers never free it. Null means the
// library could not create one.
lxw_format* xlsxwMakeFormat(const Lib& x, lxw_workbook* wb, const CellStyle& s) {
  lxw_format* f = x.workbook_add_format(wb);
  if (f == nullptr) return nullptr;
  if (s.bold.value_or(false)) x.format_set_bold(f);
  if (s.fontColor) x.format_set_font_color(f, *s.fontColor);
  if (s.fillColor) {
    x.format_set_pattern(f, LXW_PATTERN_SOLID);
    x.format_set_bg_color(f, *s.fillColor);
  }
  // Centre wins over top when both are set. The library keeps horizontal and vertical alignment
  // apart, so the second call does not undo the first.
  if (s.centre.value_or(false)) {
    x.format_set_align(f, LXW_ALIGN_CENTER);
    x.format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  } else if (s.top.value_or(false)) {
    x.format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
  }
  if (s.wrap.value_or(false)) x.format_set_text_wrap(f);
  // The library takes the index as an 8-bit number, so it must lie in 0..255.
  if (s.numFormat) x.format_set_num_format_index(f, static_cast<std::uint8_t>(*s.numFormat));
  if (s.underline.value_or(false)) x.format_set_underline(f, LXW_UNDERLINE_SINGLE);
  return f;
}

// A field explicitly set to false still counts as content: such a style gets its own plain format
// instead of none.
bool xlsxwStyleEmpty(const CellStyle& s) { return s == CellStyle{}; }

// Adds one sheet to `wb` and fills it. On an error the workbook is left half-built and still open;
// save() frees it.
errors::Error xlsxwWriteSheet(const Lib& x, lxw_workbook* wb, const Sheet& sheet) {
  lxw_worksheet* ws = x.workbook_add_worksheet(wb, sheet.name.c_str());
  if (ws == nullptr) return errors::New(fmt::format("add worksheet {:?}", sheet.name));
  std::map<XlsxwStyleKey, lxw_format*> formats;
  // Returns null for a cell without styling, which the library takes as its default format. The
  // cache lives for one sheet, so equal styles on two sheets make two formats.
  auto formatFor = [&](const CellStyle& s) -> lxw_format* {
    if (xlsxwStyleEmpty(s)) return nullptr;
    auto key = xlsxwKeyOf(s);
    auto it = formats.find(key);
    if (it != formats.end()) return it->second;
    lxw_format* f = xlsxwMakeFormat(x, wb, s);
    formats.emplace(key, f);
    return f;
  };
  for (const auto& [col, width] : sheet.columnWidths) {
    if (lxw_error e = x.worksheet_set_column(ws, col, col, width, nullptr); e != LXW_NO_ERROR) {
      return xlsxwLxwError(x, "set column width", e);
    }
  }
  for (const auto& [row, height] : sheet.rowHeights) {
    if (lxw_error e = x.worksheet_set_row(ws, row, height, nullptr); e != LXW_NO_ERROR) {
      return xlsxwLxwError(x, "set row height", e);
    }
  }
  // One row-major pass over the used rectangle: values where the model has
  // them, styled blanks where a range style covers an empty cell.
  std::uint32_t lastRow = 0;
  // Wider than the 16-bit column numbers it holds, as is the loop counter, so that `c <= lastCol`
  // can end even for column 65535, where a 16-bit counter would wrap to 0.
  std::uint32_t lastCol = 0;
  // Tells an empty sheet from one whose only cell is (0, 0): both leave lastRow and lastCol at 0.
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
  // The map is ordered by row, then column, the same order as the loops, so one iterator replaces
  // a lookup per cell. With cells (0,0) and (1,1) the loops visit (0,0), (0,1), (1,0), (1,1), and
  // `next` advances on the first and the last. Changing the loop order would leave it stuck and
  // drop cells.
  auto next = sheet.cells.begin();
  for (std::uint32_t row = 0; any && row <= lastRow; ++row) {
    for (std::uint32_t c = 0; c <= lastCol; ++c) {
      const auto col = static_cast<std::uint16_t>(c);
      const CellEntry* entry = nullptr;
      if (next != sheet.cells.end() && next->first == std::make_pair(row, col)) {
        entry = &next->second;
        ++next;
      }
      // Without range styles a gap cannot need a styled blank, so the style lookup is skipped.
      if (entry == nullptr && sheet.styles.empty()) continue;
      lxw_format* f = formatFor(sheet.styleAt(row, col));
      if (entry == nullptr) {
        if (f == nullptr) continue;
        if (lxw_error e = x.worksheet_write_blank(ws, row, col, f); e != LXW_NO_ERROR) {
          return xlsxwLxwError(x, "write blank cell", e);
        }
        continue;
      }
      lxw_error e = LXW_NO_ERROR;
      if (const auto* text = std::get_if<std::string>(&entry->value)) {
        // Only text cells become links; a url on a number or boolean is ignored. An address longer
        // than 2079 bytes goes straight to the plain string.
        if (!entry->url.empty() && entry->url.size() <= 2079) {
          e = x.worksheet_write_url_opt(ws, row, col, entry->url.c_str(), f, text->c_str(), nullptr);
          // An address the format cannot hold as a link stays a plain text.
          if (e != LXW_NO_ERROR && e != LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) {
            // The result of this second write replaces the link's error. A text that is itself too
            // long is not retried, as a plain string would hit the same limit.
            e = x.worksheet_write_string(ws, row, col, text->c_str(), f);
          }
        } else {
          e = x.worksheet_write_string(ws, row, col, text->c_str(), f);
        }
      } else if (const auto* bv = std::get_if<bool>(&entry->value)) {
        e = x.worksheet_write_boolean(ws, row, col, *bv ? 1 : 0, f);
      } else if (const auto* iv = std::get_if<std::int64_t>(&entry->value)) {
        // Spreadsheet numbers are doubles, so integers are exact only up to 2^53: 9007199254740993
        // would be stored as 9007199254740992.
        e = x.worksheet_write_number(ws, row, col, static_cast<double>(*iv), f);
      } else if (const auto* uv = std::get_if<std::uint64_t>(&entry->value)) {
        e = x.worksheet_write_number(ws, row, col, static_cast<double>(*uv), f);
      } else if (const auto* dv = std::get_if<double>(&entry->value)) {
        e = x.worksheet_write_number(ws, row, col, *dv, f);
      } else if (f != nullptr) {
        // A blank entry is written only for its style; without one nothing is written and `e`
        // stays LXW_NO_ERROR.
        e = x.worksheet_write_blank(ws, row, col, f);
      }
      if (e != LXW_NO_ERROR) {
        // The model counts from 0 and cell names from 1: row 6, column 2 is reported as C7.
        return xlsxwLxwError(x, fmt::format("write cell {}{}", ColumnLetter(c + 1u), row + 1), e);
      }
    }
  }
  if (sheet.freeze) x.worksheet_freeze_panes(ws, sheet.freeze->first, sheet.freeze->second);
  if (sheet.autoFilter) {
    const auto& af = *sheet.autoFilter;
    // The library wants the first corner and then the last, while Filter lists rows before
    // columns: Filter{0, 1, 0, 0} is passed as (0, 0, 1, 0), the range A1:A2.
    if (lxw_error e = x.worksheet_autofilter(ws, af.firstRow, af.firstCol, af.lastRow, af.lastCol); e != LXW_NO_ERROR) {
      return xlsxwLxwError(x, "set auto filter", e);
    }
  }
  return {};
}

// A new private file "<dir>/.workbook-XXXXXX.xlsx" (0600), closed again.
std::expected<std::string, errors::Error> xlsxwTempFile(std::string_view dir) {
  // An empty directory means the current one.
  std::string tmpl = dir.empty() ? std::string(".") : std::string(dir);
  if (tmpl.back() != '/') tmpl.push_back('/');
  tmpl.append(".workbook-XXXXXX.xlsx");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The 5 is the length of ".xlsx", which mkstemps keeps while it replaces the six X in place;
  // hence the writable, NUL-terminated buffer. The caller must unlink the file.
  const int fd = ::mkstemps(buf.data(), 5);
  if (fd < 0) return std::unexpected(errors::FromErrno("create temp", tmpl, errno));
  ::close(fd);
  return std::string(buf.data());
}

std::expected<std::string, errors::Error> xlsxwReadFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errors::FromErrno("open", path, errno));
  return pathutils::ReadDescriptor(pathutils::UniqueFd(fd), path);
}

}  // namespace

// A field unset in `over` leaves this style's value alone, while one set to false overrides true:
// bold=true merged with bold=false is not bold.
void CellStyle::merge(const CellStyle& over) {
  if (over.bold) bold = over.bold;
  if (over.fontColor) fontColor = over.fontColor;
  if (over.fillColor) fillColor = over.fillColor;
  if (over.centre) centre = over.centre;
  if (over.top) top = over.top;
  if (over.wrap) wrap = over.wrap;
  if (over.numFormat) numFormat = over.numFormat;
  if (over.underline) underline = over.underline;
}

// Range bounds are inclusive and later ranges win field by field. If the first range sets bold and
// wrap and a second one sets bold=false, a cell in both is wrapped but not bold. A cell outside
// every range gets an empty style.
CellStyle Sheet::styleAt(std::uint32_t row, std::uint16_t col) const {
  CellStyle out;
  for (const auto& rs : styles) {
    if (row >= rs.firstRow && row <= rs.lastRow && col >= rs.firstCol && col <= rs.lastCol) out.merge(rs.style);
  }
  return out;
}

// Null means no entry; an entry holding a blank value is still returned.
const CellEntry* Sheet::cell(std::uint32_t row, std::uint16_t col) const {
  auto it = cells.find({row, col});
  return it == cells.end() ? nullptr : &it->second;
}

Workbook Workbook::WithDefaultSheet() {
  Workbook wb;
  (void)wb.addSheet("Sheet1");
  return wb;
}

errors::Error Workbook::checkName(std::string_view name) {
  // The size counts bytes, not characters: 31 * 4 = 124 leaves room for 31 characters of four
  // UTF-8 bytes each.
  if (name.empty() || name.size() > 31 * 4 || name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return errors::New(fmt::format("invalid worksheet name {:?}", std::string(name)));
  }
  return {};
}

std::expected<Sheet*, errors::Error> Workbook::addSheet(std::string_view name) {
  if (errors::Error err = checkName(name)) return std::unexpected(err);
  if (sheet(name) != nullptr) {
    return std::unexpected(errors::New(fmt::format("duplicate worksheet name {:?}", std::string(name))));
  }
  auto s = std::make_unique<Sheet>();
  s->name = std::string(name);
  sheets_.push_back(std::move(s));
  // The pointer stays valid while more sheets are added, because the vector moves only the
  // unique_ptrs and not the sheets.
  return sheets_.back().get();
}

// Names are compared byte for byte, so case matters. Null when there is no such sheet.
Sheet* Workbook::sheet(std::string_view name) {
  for (auto& s : sheets_) {
    if (s->name == name) return s.get();
  }
  return nullptr;
}

std::vector<std::string> Workbook::sheetNames() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& s : sheets_) out.push_back(s->name);
  return out;
}

errors::Error Workbook::renameSheet(std::string_view from, std::string_view to) {
  Sheet* target = sheet(from);
  if (target == nullptr) return errors::New(fmt::format("no such worksheet {:?}", std::string(from)));
  if (errors::Error err = checkName(to)) return err;
  // The `other != target` test is what lets a sheet be renamed to its own name. All checks come
  // before the assignment, so a refused rename changes nothing.
  if (Sheet* other = sheet(to); other != nullptr && other != target) {
    return errors::New(fmt::format("duplicate worksheet name {:?}", std::string(to)));
  }
  target->name = std::string(to);
  return {};
}

errors::Error Workbook::save(const std::string& path) const {
  const Lib& x = xlsxlib();
  if (!x.loaded) return unavailable(x);
  lxw_workbook* wb = x.workbook_new(path.c_str());
  if (wb == nullptr) return errors::New(fmt::format("create workbook {}", path));
  for (const auto& s : sheets_) {
    if (errors::Error err = xlsxwWriteSheet(x, wb, *s)) {
      // Frees the handle without writing the workbook; closing it here would produce a file from
      // the half-built sheets.
      x.lxw_workbook_free(wb);
      ::unlink(path.c_str());
      return err;
    }
  }
  // The format needs at least one sheet; with a null name the library picks the name itself.
  if (sheets_.empty()) x.workbook_add_worksheet(wb, nullptr);
  // Closing assembles the file and frees `wb` whether it succeeds or fails, so the handle must not
  // be used or freed afterwards.
  if (lxw_error e = x.workbook_close(wb); e != LXW_NO_ERROR) {
    ::unlink(path.c_str());
    return xlsxwLxwError(x, fmt::format("write workbook {}", path), e);
  }
  return {};
}

std::expected<std::string, errors::Error> Workbook::bytes(std::string_view scratchDir) const {
  // An anonymous in-memory file, named through /proc for the library, keeps
  // the scratch copy off the disk; a file in scratchDir where there is none.
  const int mem = ::memfd_create("workbook.xlsx", MFD_CLOEXEC);
  if (mem >= 0) {
    // The path works only while `mem` is open, so the descriptor is kept until the bytes have been
    // read.
    const std::string path = "/proc/self/fd/" + std::to_string(mem);
    if (errors::Error err = save(path)) {
      ::close(mem);
      return std::unexpected(err);
    }
    // The library wrote through its own open of the path; this descriptor's
    // offset is still at the start.
    return pathutils::ReadDescriptor(pathutils::UniqueFd(mem), path);
  }
  auto temp = xlsxwTempFile(scratchDir);
  if (!temp) return std::unexpected(temp.error());
  errors::Error err = save(*temp);
  // The outcome is held in `out` so that the unlink below runs after a failed save or read as
  // well.
  std::expected<std::string, errors::Error> out = err ? std::unexpected(err) : xlsxwReadFile(*temp);
  ::unlink(temp->c_str());
  return out;
}

std::string ColumnLetter(std::size_t column) { return docs::columnLetters(static_cast<std::int64_t>(column)); }

std::string CellName(std::size_t column, std::size_t row) { return ColumnLetter(column) + std::to_string(row); }

std::expected<std::vector<ReadSheet>, errors::Error> ReadWorkbook(std::string_view bytes) {
  auto zip = docs::ZipArchive::Open(bytes);
  if (!zip) return std::unexpected(errors::New("read workbook: not a readable XLSX package"));
  // Cells refer to shared strings by index, so the table is read once before any sheet.
  const std::vector<std::string> shared = docs::parseXLSXSharedStrings(*zip);
  const docs::Workbook wb = docs::parseWorkbook(*zip);
  std::vector<ReadSheet> out;
  for (const docs::workbookSheet& entry : wb.Sheets) {
    auto target = wb.Targets.find(entry.RelID);
    const std::string part = docs::normalizeWorkbookTarget(target == wb.Targets.end() ? "" : target->second);
    auto xml = docs::readZipEntry(*zip, part);
    // One unreadable sheet fails the whole read rather than being left out of the result.
    if (!xml) return std::unexpected(errors::New(fmt::format("read workbook: sheet {:?} has no readable part", entry.Name)));
    ReadSheet sheet;
    sheet.name = entry.Name;
    sheet.rows = docs::parseXLSXRows(*xml, shared);
    docs::XMLHandlers h;
    h.Start = [&](std::string_view local, const std::vector<docs::XMLAttr>& attrs) {
      if (local == "sheetData") return false;  // widths come before the cells
      if (local != "col") return true;
      // A bound or width that is no number makes stoi or stod throw, and only that element's
      // widths are dropped.
      try {
        const int first = std::stoi(docs::xmlAttr(attrs, "min"));
        const int last = std::stoi(docs::xmlAttr(attrs, "max"));
        const double width = std::stod(docs::xmlAttr(attrs, "width"));
        // One element covers a 1-based range of columns: min=2, max=4, width=10 fills keys 1, 2
        // and 3 with 10. The clamp to 1..16384 bounds the loop and keeps the key within 16 bits.
        for (int c = std::max(first, 1); c <= std::min<int>(last, static_cast<int>(kMaxColumns)); ++c) {
          sheet.columnWidths[static_cast<std::uint16_t>(c - 1)] = width;
        }
      } catch (...) {
      }
      return true;
    };
    docs::walkXML(*xml, h);
    out.push_back(std::move(sheet));
  }
  // A successful result therefore holds at least one sheet.
  if (out.empty()) return std::unexpected(errors::New("read workbook: no sheets"));
  return out;
}

}  // namespace sellbox::xlsx
