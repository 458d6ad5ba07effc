// Writes a list of sheet configs as an XLSX package: sheet names checked, empty columns pruned, one shared
// string table, then the fixed parts and worksheets zipped and written atomically. A text is a number only when
// the number keeps it ("007" stays text), and the bytes carry no time, so the same sheets give the same file.
#include "xlsx/sheet_config_writer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "docs/docs.hpp"
#include "docs/workbook/sheet_refs.hpp"
#include "docs/workbook/workbook.hpp"
#include "errors/error.hpp"
#include "jsonstrict/json.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

#include "xlsx/reasons.hpp"
namespace sellbox::xlsx {
namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Ends in a slash, unlike kRelNS, because the relationship builders put the bare type name, such
// as worksheet, straight after it.
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Builds the refusal for bad input, which callers can recognise by its reason. The hint is
// attached only when there is one, so an error without advice carries no empty hint.
errors::Error invalidData(std::string message, std::string hint = {}) {
  errors::Options options{errors::WithReason(reasons::kInvalidData)};
  if (!hint.empty()) options.push_back(errors::WithHint(std::move(hint)));
  return errors::NewValidation(std::move(message), options);
}

// Counterpart of invalidData for trouble with the output path: an internal error with its own
// reason, so a full disk is not reported as bad input.
errors::Error writeFailed(std::string message) {
  return errors::NewInternal(std::move(message), {errors::WithReason(reasons::kWriteOutputFailed)});
}

// The form set_cell writes a plan's number in.
std::string plainDouble(double v) { return docs::cellNumberText(v); }

bool isInteger(const Cell& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The unsigned form is tested first because values above the signed 64-bit maximum fit only there:
// 18446744073709551615 read as int64 would print as -1.
std::string integerText(const Cell& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

// Leaves the first fault found in `out` and does not touch it when all names pass, so the caller
// must hand in a successful value. The missing names have a pass of their own and win over other
// faults: for "a/b" and "" the message is "sheet 1 missing name". Sheet numbers in the messages
// count from zero.
void sheetNameChecks(const std::vector<SheetConfig>& sheets, std::expected<void, errors::Error>& out) {
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string& name = sheets[i].Name;
    if (name.empty()) {
      out = std::unexpected(invalidData(fmt::format("sheet {} missing name", i)));
      return;
    }
  }
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string& name = sheets[i].Name;
    const std::string quoted = strutil::Quote(name);
    if (const std::string fault = docs::sheetNameFault(name); !fault.empty()) {
      out = std::unexpected(invalidData(fmt::format("sheet {} name {} {}", i, quoted, fault),
                                        "spreadsheet programs refuse such sheet names: at most 31 characters, none "
                                        "of []:*?/\\ or control characters, no apostrophe at either end, not the "
                                        "reserved name History"));
      return;
    }
    // Only earlier sheets are compared, so the later of two equal names is the one reported:
    // "Data", "x", "DATA" gives sheet 2 repeating sheet 0.
    for (std::size_t j = 0; j < i; ++j) {
      if (docs::sameSheetName(sheets[j].Name, name)) {
        out = std::unexpected(invalidData(
            fmt::format("sheet {} name {} repeats the name of sheet {}", i, quoted, j),
            "sheet names must differ (letter case does not count)"));
        return;
      }
    }
  }
}

// Takes a zero-based column and writes the one-based number the format uses. Min and max are the
// same, so each element sets the width of one column.
void appendCol(std::string& out, std::size_t col, std::size_t width) {
  fmt::format_to(std::back_inserter(out), "<col min=\"{0}\" max=\"{0}\" width=\"{1}\" customWidth=\"1\"/>", col + 1,
                 width);
}

}  // namespace

// Gives the text that lands in the shared table and is measured for column widths. Null becomes an
// empty text, a double takes the plain number form (3.0 gives "3"), and lists and objects become
// their JSON text. Number cells are written to the worksheet with this same text, so a change here
// changes stored values and not just their look.
std::string toString(const Cell& value) {
  switch (value.type()) {
    case Cell::value_t::null:
    case Cell::value_t::discarded:
      return {};
    case Cell::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Cell::value_t::number_float:
      return plainDouble(value.get<double>());
    case Cell::value_t::string:
      return value.get<std::string>();
    case Cell::value_t::binary:
      // A number literal travels as a binary value, so it has to be recognised before the general
      // encoding. This keeps its digits as written: "12.50" does not become 12.5.
      if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
      return jsonstrict::Encode(value);
    default:
      // Integers of both signs arrive here through the default branch, leaving lists and objects
      // for the encoder.
      if (isInteger(value)) return integerText(value);
      return jsonstrict::Encode(value);
  }
}

// Decides whether prepareSheets marks a cell as a number. Booleans are not numbers here and get a
// mark of their own.
bool isNumeric(const Cell& value) {
  if (value.is_number() || jsonstrict::IsNumberLiteral(value)) return true;
  // A text is a number only when the number keeps it ("007" and 16-digit
  // codes stay text).
  return value.is_string() && docs::cellNumberKeepsText(value.get_ref<const std::string&>());
}

// Meant for values isNumeric accepts. A string comes back unchanged, so ".5" stays ".5", and only
// doubles reach the final toString.
std::string numericStr(const Cell& value) {
  if (value.is_string()) return value.get<std::string>();
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (isInteger(value)) return integerText(value);
  return toString(value);
}

// Says whether a cell gives its column a reason to stay. Null, false, blank text and a lone dash,
// even with spaces around it, count as empty. Numbers, lists and objects do not, so a 0 keeps its
// column while a column holding nothing but false is dropped.
bool isEmpty(const Cell& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (!value.is_string()) return false;
  const std::string_view t = strutil::TrimSpace(value.get_ref<const std::string&>());
  return t.empty() || t == "-";
}

// Handles markup characters only. Text that may hold control characters must go through
// escapeOOXMLControls as well, as buildSharedStringsXML does.
std::string xmlEscape(std::string_view text) { return docs::escapeXMLMarkup(text); }

// Columns count from zero in this code and from one in columnLetters, hence the added one: 0 gives
// A, 26 gives AA.
std::string colLetter(std::size_t col) { return docs::columnLetters(static_cast<std::int64_t>(col) + 1); }

std::string cellRef(std::size_t row, std::size_t col) { return colLetter(col) + std::to_string(row + 1); }

// Estimates how many narrow character cells a text takes up on screen. Han ideographs, CJK
// punctuation and the full-width forms block count two, everything else one, so "商品名" measures 6.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const strutil::Rune rune = strutil::DecodeRune(text, i);
    i += rune.size;
    // An undecodable byte still takes one place, and the loop goes on past it by the size the
    // decoder reports.
    if (!rune.valid) {
      width += 1;
      continue;
    }
    const char32_t cp = rune.cp;
    const bool wide = (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3000 && cp <= 0x303F) ||
                      (cp >= 0xFF00 && cp <= 0xFFEF);
    width += wide ? 2 : 1;
  }
  return width;
}

void pruneEmptyColumns(SheetConfig& sheet) {
  // Without data rows no column could prove itself filled, and every header would go. Such a sheet
  // keeps its headers.
  if (sheet.Headers.empty() || sheet.Rows.empty()) return;
  std::vector<std::size_t> keep;
  for (std::size_t col = 0; col < sheet.Headers.size(); ++col) {
    for (const auto& row : sheet.Rows) {
      // A row may be shorter than the header list; a cell it lacks counts as empty. Columns beyond
      // the last header are not looked at.
      if (col < row.size() && !isEmpty(row[col])) {
        keep.push_back(col);
        break;
      }
    }
  }
  // With nothing to drop the rows stay as they are, including cells past the last header. Once one
  // column goes, the rebuild below keeps only the listed columns and those extra cells go too.
  if (keep.size() == sheet.Headers.size()) return;
  std::vector<Cell> headers;
  headers.reserve(keep.size());
  for (std::size_t col : keep) headers.push_back(std::move(sheet.Headers[col]));
  sheet.Headers = std::move(headers);
  for (auto& row : sheet.Rows) {
    std::vector<Cell> cells;
    cells.reserve(keep.size());
    // Moving out of the row is sound because each column is in `keep` once. Short rows are filled
    // with nulls: with columns 0 and 2 kept, [2.0,"-"] becomes [2.0,null].
    for (std::size_t col : keep) cells.push_back(col < row.size() ? std::move(row[col]) : Cell());
    row = std::move(cells);
  }
}

// Returns the position of the text, adding it if it is new. `index` and `texts` must grow
// together, since the size of `texts` before the insertion is the position given out.
std::size_t SharedStrings::add(std::string text) {
  // The key is a copy of the text, which leaves the original whole to be moved into `texts`
  // afterwards.
  auto [it, inserted] = index.try_emplace(text, texts.size());
  if (inserted) texts.push_back(std::move(text));
  return it->second;
}

// An unknown text gives 0, which is also the position of the first text. Callers must therefore
// ask only for texts already in the table.
std::size_t SharedStrings::at(const std::string& text) const {
  auto it = index.find(text);
  return it == index.end() ? 0 : it->second;
}

// Makes the single pass over all sheets that fixes every string position. Headers come before rows
// and sheets go in list order, so reordering these loops would change the bytes of the output. The
// sheets must already be pruned, because widths and cells are tied to column numbers.
PreparedSheets prepareSheets(const std::vector<SheetConfig>& sheets) {
  PreparedSheets out;
  out.sheets.resize(sheets.size());
  std::size_t cells = 0;
  for (const SheetConfig& sheet : sheets) {
    cells += sheet.Headers.size();
    for (const auto& row : sheet.Rows) cells += row.size();
  }
  // At most one entry per cell: the table never rehashes while it fills.
  out.strings.index.reserve(cells);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const SheetConfig& sheet = sheets[i];
    PreparedSheet& p = out.sheets[i];
    p.headers.reserve(sheet.Headers.size());
    p.widths.reserve(sheet.Headers.size());
    for (const Cell& h : sheet.Headers) {
      std::string text = toString(h);
      p.widths.push_back(displayWidth(text));
      p.headers.push_back(static_cast<std::uint32_t>(out.strings.add(std::move(text))));
    }
    p.cells.resize(sheet.Rows.size());
    for (std::size_t r = 0; r < sheet.Rows.size(); ++r) {
      const auto& row = sheet.Rows[r];
      auto& cells = p.cells[r];
      cells.reserve(row.size());
      for (std::size_t c = 0; c < row.size(); ++c) {
        // A null must not reach the table: its text would be an empty string and would produce a
        // cell with an empty text.
        if (row[c].is_null()) {
          cells.push_back(kEmptyCell);
          continue;
        }
        std::string text = toString(row[c]);
        // Cells past the last header have no width entry and are skipped here, though they are
        // still stored and written.
        if (c < p.widths.size() && !row[c].is_null()) p.widths[c] = std::max(p.widths[c], displayWidth(text));
        auto pos = static_cast<std::uint32_t>(out.strings.add(std::move(text)));
        // The two top bits carry the kind and the rest the position, so the table must stay below
        // 2^30 entries. A text at position 5 is stored as 5, a number there as 0x80000005.
        cells.push_back(isNumeric(row[c]) ? pos | kNumericCell : row[c].is_boolean() ? pos | kBooleanCell : pos);
      }
    }
    // Two places of padding, then limits of 10 and 40. A longest text of 4 gives 6 and is raised
    // to 10; one of 60 gives 62 and is cut to 40.
    for (std::size_t& w : p.widths) w = std::clamp<std::size_t>(w + 2, 10, 40);
  }
  return out;
}

// Runs the full preparation and moves out its table, so the positions agree with those
// prepareSheets gives for the same sheets.
SharedStrings buildSharedStrings(const std::vector<SheetConfig>& sheets) {
  return prepareSheets(sheets).strings;
}

std::string buildContentTypes(std::size_t sheetCount) {
  std::string out(kDecl);
  out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
         "<Override PartName=\"/xl/sharedStrings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  // The part names count from one and must match the targets in buildWorkbookRels and the names
  // used in the archive.
  for (std::size_t i = 1; i <= sheetCount; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
                   "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
                   i);
  }
  out += "</Types>";
  return out;
}

std::string buildRels() {
  return fmt::format("{}<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}officeDocument\" "
                     "Target=\"xl/workbook.xml\"/></Relationships>",
                     kDecl, kPkgRelNS, kRelType);
}

std::string buildWorkbook(const std::vector<SheetConfig>& sheets) {
  std::string out = fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets>", kDecl, kMainNS, kRelNS);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The relationship id ties this entry to its worksheet part, so sheet i needs the same rId
    // here and in buildWorkbookRels. The name sits in a double-quoted attribute and has to be
    // escaped.
    fmt::format_to(std::back_inserter(out), "<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>",
                   xmlEscape(sheets[i].Name), i + 1, i + 1);
  }
  out += "</sheets></workbook>";
  return out;
}

std::string buildWorkbookRels(std::size_t sheetCount) {
  std::string out = fmt::format("{}<Relationships xmlns=\"{}\">", kDecl, kPkgRelNS);
  for (std::size_t i = 1; i <= sheetCount; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "<Relationship Id=\"rId{0}\" Type=\"{1}worksheet\" Target=\"worksheets/sheet{0}.xml\"/>", i,
                   kRelType);
  }
  // The ids after the sheets go to the shared strings and the styles. With two sheets these are
  // rId3 and rId4, clear of the worksheets' rId1 and rId2.
  fmt::format_to(std::back_inserter(out),
                 "<Relationship Id=\"rId{}\" Type=\"{}sharedStrings\" Target=\"sharedStrings.xml\"/>"
                 "<Relationship Id=\"rId{}\" Type=\"{}styles\" Target=\"styles.xml\"/></Relationships>",
                 sheetCount + 1, kRelType, sheetCount + 2, kRelType);
  return out;
}

// Cells refer to cellXfs entries by position: headers use 0, the bold font on a solid fill, and
// text and boolean cells use 2, which wraps. The first two fills are the ones spreadsheet programs
// reserve, so the header's own fill has to come third. Inserting an entry anywhere shifts the
// numbers buildSheet writes.
std::string buildStyles() {
  return fmt::format(
      "{}<styleSheet xmlns=\"{}\">"
      "<fonts count=\"3\">"
      "<font><b/><color rgb=\"FF000000\"/><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "<font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
      "</fonts>"
      "<fills count=\"3\">"
      "<fill><patternFill patternType=\"none\"/></fill>"
      "<fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF4472C4\"/></patternFill></fill>"
      "</fills>"
      "<borders count=\"1\">"
      "<border><left style=\"thin\"/><right style=\"thin\"/><top style=\"thin\"/><bottom style=\"thin\"/>"
      "<diagonal/></border>"
      "</borders>"
      "<cellXfs count=\"3\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" "
      "applyBorder=\"1\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
      "<alignment wrapText=\"1\"/></xf>"
      "</cellXfs>"
      "</styleSheet>",
      kDecl, kMainNS);
}

std::string buildSharedStringsXML(const SharedStrings& strings) {
  std::string out = fmt::format("{}<sst xmlns=\"{}\" count=\"{}\" uniqueCount=\"{}\">", kDecl, kMainNS,
                                strings.texts.size(), strings.texts.size());
  for (const std::string& text : strings.texts) {
    // XML readers may trim spaces at the ends of a text unless told to preserve them. Only the
    // space character is tested; an outer tab or line break does not set the attribute.
    const bool preserve = !text.empty() && (text.front() == ' ' || text.back() == ' ');
    out += preserve ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    out += xmlEscape(docs::escapeOOXMLControls(text));
    out += "</t></si>";
  }
  out += "</sst>";
  return out;
}

// For callers that have a sheet and a finished table but no prepared form. Every text of the sheet
// must already be in `strings`.
std::string buildSheet(const SheetConfig& sheet, const SharedStrings& strings) {
  // The same pass as the package's, with positions taken from `strings`.
  PreparedSheets prepared = prepareSheets({sheet});
  PreparedSheet& p = prepared.sheets.front();
  auto remap = [&](std::uint32_t v) {
    // The null mark holds no position, so looking it up would be meaningless; it passes through as
    // it is.
    if (v == kEmptyCell) return v;
    // The position in the private table leads to the text, and the text to its position in
    // `strings`. The kind bits are put back afterwards, so a number stays a number.
    const auto pos = static_cast<std::uint32_t>(strings.at(prepared.strings.texts[v & kCellPosition]));
    return static_cast<std::uint32_t>(pos | (v & ~kCellPosition));
  };
  for (auto& h : p.headers) h = remap(h);
  for (auto& row : p.cells) {
    for (auto& c : row) c = remap(c);
  }
  return buildSheet(sheet, p, strings);
}

// Writes the worksheet from prepared positions without reading the cell values again. `p` must
// come from this same sheet and its positions must refer to `strings`. The parts go out as views,
// columns, then data, the order the format requires.
std::string buildSheet(const SheetConfig& sheet, const PreparedSheet& p, const SharedStrings& strings) {
  std::string out;
  // A rough size, about 40 bytes a cell, to spare repeated growth. A wrong guess costs only time
  // or memory.
  out.reserve(256 + sheet.Rows.size() * 32 + sheet.Rows.size() * (sheet.Headers.size() + 1) * 40);
  out += fmt::format("{}<worksheet xmlns=\"{}\" xmlns:r=\"{}\">", kDecl, kMainNS, kRelNS);
  if (sheet.FreezePanes) {
    out += "<sheetViews><sheetView workbookViewId=\"0\">"
           "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
           "</sheetView></sheetViews>";
  }
  // A column list with no entries is not valid in the format, so the element is left out when
  // there are no headers to give widths.
  if (!sheet.Headers.empty()) {
    out += "<cols>";
    for (std::size_t col = 0; col < p.widths.size(); ++col) appendCol(out, col, p.widths[col]);
    out += "</cols>";
  }
  // Rows can be wider than the headers, so the letters are worked out once up to the widest row
  // and then reused for every cell.
  std::size_t widest = sheet.Headers.size();
  for (const auto& row : p.cells) widest = std::max(widest, row.size());
  std::vector<std::string> letters(widest);
  for (std::size_t c = 0; c < widest; ++c) letters[c] = colLetter(c);
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char num[24];
  auto appendNumber = [&](std::size_t n) {
    auto res = std::to_chars(num, num + sizeof num, n);
    out.append(num, res.ptr);
  };
  out += "<sheetData>";
  if (!sheet.Headers.empty()) {
    out += "<row r=\"1\">";
    for (std::size_t col = 0; col < p.headers.size(); ++col) {
      out += "<c r=\"";
      out += letters[col];
      out += "1\" t=\"s\" s=\"0\"><v>";
      appendNumber(p.headers[col]);
      out += "</v></c>";
    }
    out += "</row>";
  }
  for (std::size_t r = 0; r < p.cells.size(); ++r) {
    out += "<row r=\"";
    // Data starts in row 2 even when there is no header row, which keeps it below the frozen first
    // row.
    appendNumber(r + 2);
    out += "\">";
    const auto& row = p.cells[r];
    for (std::size_t col = 0; col < row.size(); ++col) {
      // This comparison must come before the bit tests: the null mark has both kind bits set and
      // would otherwise be taken for a number.
      if (row[col] == kEmptyCell) continue;
      out += "<c r=\"";
      out += letters[col];
      appendNumber(r + 2);
      if (row[col] & kNumericCell) {
        out += "\"><v>";
        // The value itself is written here, not a position, so a literal 12.50 keeps its last
        // zero.
        out += strings.texts[row[col] & kCellPosition];
      } else if (row[col] & kBooleanCell) {
        out += "\" t=\"b\" s=\"2\"><v>";
        out += strings.texts[row[col] & kCellPosition] == "true" ? "1" : "0";
      } else {
        out += "\" t=\"s\" s=\"2\"><v>";
        // No kind bit is set in this branch, so the stored value is the bare position.
        appendNumber(row[col]);
      }
      out += "</v></c>";
    }
    out += "</row>";
  }
  out += "</sheetData></worksheet>";
  return out;
}

// The order matters: names are checked before the disk is touched, and pruning comes before
// preparing so that positions and widths belong to the remaining columns.
std::expected<void, errors::Error> generateXLSX(std::vector<SheetConfig>& sheets, const std::string& path) {
  if (sheets.empty()) {
    return std::unexpected(invalidData("sheets config must contain at least one sheet",
                                       "the input data produced no non-empty sheet; nothing can be exported"));
  }
  std::expected<void, errors::Error> names;
  sheetNameChecks(sheets, names);
  if (!names) return names;
  for (SheetConfig& sheet : sheets) pruneEmptyColumns(sheet);
  const PreparedSheets prepared = prepareSheets(sheets);

  const std::size_t slash = path.rfind('/');
  // The root needs its slash kept: "/out.xlsx" gives "/", "a/b.xlsx" gives "a", and a bare file
  // name gives an empty parent.
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  // An empty parent or "." is the current directory, so there is nothing to create.
  if (!parent.empty() && parent != ".") {
    if (auto made = pathutils::MkdirAll(parent, 0755); !made) {
      return std::unexpected(
          writeFailed(fmt::format("creating output directory failed: {} ({})", parent, made.error().Text())));
    }
  }
  auto archive = buildPackage(sheets, prepared);
  // Handed on as buildPackage made it, without the write reason the neighbouring failures get.
  if (!archive) return std::unexpected(archive.error());
  pathutils::AtomicWriteOptions opts;
  opts.mode = 0644;
  if (auto written = pathutils::WriteFileAtomic(path, *archive, opts); !written) {
    return std::unexpected(
        writeFailed(fmt::format("writing XLSX output failed: {} ({})", path, written.error().Text())));
  }
  return {};
}

}  // namespace sellbox::xlsx
