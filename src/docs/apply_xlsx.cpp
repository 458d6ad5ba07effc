// Workbook edits as text edits of the package's XML: one worksheet (or the
// workbook part for a rename) changes, every other entry is copied.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "docs/docs.hpp"
#include "docs/patterns.hpp"
#include "docs/workbook.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

using re2::RE2;
using re2::StringPiece;

// Every match of `re` replaced by what `fn` makes of its groups (group 0 the
// whole match).
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const std::vector<StringPiece>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> groups(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  const StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(groups);
    pos = start + groups[0].size();
    if (groups[0].empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string sv(const StringPiece& p) { return std::string(p.data(), p.size()); }

std::int64_t columnNameToNumber(std::string_view letters) {
  std::int64_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    n = n * 26 + (c - 'A' + 1);
    if (n > kMaxSheetColumns * 26) return 0;
  }
  return n;
}

bool looksNumeric(std::string_view v) {
  if (v.empty() || v.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  // Infinities, NaN and hexadecimal forms read as floats but are no cell numbers.
  if (v.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (end == v.data() + v.size() && ec == std::errc()) return true;
  // A leading "+" is accepted as a sign.
  if (v[0] == '+' && v.size() > 1 && v[1] != '-' && v[1] != '+') return looksNumeric(v.substr(1));
  return false;
}

std::string escapeXMLAttr(std::string_view text) { return escapeXMLText(text); }

const RE2& reRowNumberRewrite() {
  static const RE2 re(R"re((<row\b[^>]*\br=")([0-9]+)("))re");
  return re;
}
const RE2& reCellRefRewrite() {
  static const RE2 re(R"re((\br=")([A-Z]+)([0-9]+)("))re");
  return re;
}
const RE2& reStyleAttr() {
  static const RE2 re(R"re(^<c\b[^>]*?\ss="([0-9]+)")re");
  return re;
}

std::string cellXML(const std::string& ref, std::string_view value, const std::string& style) {
  const std::string v = strutil::Trim(value);
  const std::string s = style.empty() ? "" : " s=\"" + style + "\"";
  if (!v.empty() && looksNumeric(v)) return "<c r=\"" + ref + "\"" + s + "><v>" + v + "</v></c>";
  return "<c r=\"" + ref + "\"" + s + " t=\"inlineStr\"><is><t>" + escapeXMLText(v) + "</t></is></c>";
}

std::string formulaCellXML(const std::string& ref, std::string_view formula, std::string_view value,
                           const std::string& style) {
  std::string f = strutil::Trim(formula);
  if (f.starts_with('=')) f.erase(0, 1);
  const std::string s = style.empty() ? "" : " s=\"" + style + "\"";
  return "<c r=\"" + ref + "\"" + s + "><f>" + escapeXMLText(f) + "</f><v>" + escapeXMLText(strutil::Trim(value)) +
         "</v></c>";
}

std::string insertRowXML(std::string sheet, const std::string& rows) {
  if (const std::size_t at = sheet.find("</sheetData>"); at != std::string::npos) {
    sheet.insert(at, rows);
    return sheet;
  }
  // An empty sheet data element takes the rows in its place.
  static const RE2 emptyData(R"re(<sheetData\s*/>)re");
  if (RE2::Replace(&sheet, emptyData, "<sheetData>" + std::string() + "\x01</sheetData>")) {
    const std::size_t mark = sheet.find('\x01');
    sheet.replace(mark, 1, rows);
    return sheet;
  }
  if (const std::size_t at = sheet.find("</worksheet>"); at != std::string::npos) {
    sheet.replace(at, 12, "<sheetData>" + rows + "</sheetData></worksheet>");
    return sheet;
  }
  return sheet + "<sheetData>" + rows + "</sheetData>";
}

std::string updateDimension(std::string sheet) {
  std::int64_t maxCol = 0, maxRow = 0;
  StringPiece input(sheet);
  std::string ref;
  while (RE2::FindAndConsume(&input, reSheetCellRef(), &ref)) {
    const A1Cell c = parseA1Cell(ref);
    if (!c.ok) continue;
    maxCol = std::max(maxCol, c.Column);
    maxRow = std::max(maxRow, c.Row);
  }
  if (maxCol == 0) return sheet;
  const std::string dim = "<dimension ref=\"A1:" + columnLetters(maxCol) + std::to_string(maxRow) + "\"/>";
  if (RE2::PartialMatch(sheet, reSheetDimension())) {
    std::string quoted = dim;
    // The replacement is literal: RE2 reads backslashes in rewrites.
    RE2::GlobalReplace(&sheet, reSheetDimension(), "\x01");
    std::string out;
    for (char c : sheet) {
      if (c == '\x01') {
        out += quoted;
      } else {
        out += c;
      }
    }
    return out;
  }
  static const RE2 sheetPr(R"re((?s)<sheetPr\b[^>]*/>|<sheetPr\b[^>]*>.*?</sheetPr>)re");
  StringPiece m;
  if (RE2::PartialMatch(sheet, "(" + sheetPr.pattern() + ")", &m)) {
    const auto at = static_cast<std::size_t>(m.data() - sheet.data()) + m.size();
    sheet.insert(at, dim);
    return sheet;
  }
  static const RE2 root(R"re((<worksheet\b[^>]*>))re");
  if (RE2::PartialMatch(sheet, root, &m)) {
    const auto at = static_cast<std::size_t>(m.data() - sheet.data()) + m.size();
    sheet.insert(at, dim);
  }
  return sheet;
}

// Literal text replaced at each of the ranges; ranges in order, not overlapping.
struct Span {
  std::size_t Begin, End;
};
std::vector<Span> findAll(const std::string& text, const RE2& re) {
  std::vector<Span> out;
  StringPiece input(text);
  StringPiece m;
  const RE2 wrapped("(" + re.pattern() + ")");
  while (RE2::FindAndConsume(&input, wrapped, &m)) {
    const auto b = static_cast<std::size_t>(m.data() - text.data());
    out.push_back({b, b + m.size()});
    if (m.empty()) {
      if (input.empty()) break;
      input.remove_prefix(1);
    }
  }
  return out;
}

std::string writeCell(std::string sheet, std::string_view cell,
                      const std::function<std::string(const std::string& ref, const std::string& style)>& build) {
  const std::string ref = strutil::Upper(strutil::Trim(cell));
  const A1Cell a1 = parseA1Cell(ref);
  const std::string q = RE2::QuoteMeta(ref);
  const RE2 cellRe("(?s)<c\\b[^>]*\\br=\"" + q + "\"[^>]*/>|(?s)<c\\b[^>]*\\br=\"" + q + "\"[^>]*>.*?</c>");
  const std::vector<Span> cells = findAll(sheet, cellRe);
  if (!cells.empty()) {
    std::string out;
    std::size_t pos = 0;
    for (const Span& s : cells) {
      out.append(sheet, pos, s.Begin - pos);
      // The old cell's style stays with the new value.
      std::string style;
      RE2::PartialMatch(std::string_view(sheet).substr(s.Begin, s.End - s.Begin), reStyleAttr(), &style);
      out += build(ref, style);
      pos = s.End;
    }
    out.append(sheet, pos);
    return updateDimension(std::move(out));
  }
  const std::string xml = build(ref, "");
  const RE2 rowRe("(?s)<row\\b[^>]*\\br=\"" + std::to_string(a1.Row) + "\"[^>]*>.*?</row>");
  const std::vector<Span> rows = findAll(sheet, rowRe);
  if (!rows.empty()) {
    std::string out;
    std::size_t pos = 0;
    for (const Span& s : rows) {
      const std::size_t close = s.End - 6;  // "</row>"
      out.append(sheet, pos, close - pos);
      out += xml;
      pos = close;
    }
    out.append(sheet, pos);
    return updateDimension(std::move(out));
  }
  return updateDimension(insertRowXML(std::move(sheet), "<row r=\"" + std::to_string(a1.Row) + "\">" + xml + "</row>"));
}

std::int64_t maxRow(const std::string& sheet) {
  std::int64_t n = 0;
  StringPiece input(sheet);
  std::string digits;
  while (RE2::FindAndConsume(&input, reSheetRowNumber(), &digits)) {
    std::int64_t v = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc()) n = std::max(n, v);
  }
  return n;
}

std::int64_t maxCol(const std::string& sheet) {
  std::int64_t n = 0;
  StringPiece input(sheet);
  std::string ref;
  while (RE2::FindAndConsume(&input, reSheetCellRef(), &ref)) {
    std::size_t k = 0;
    while (k < ref.size() && ref[k] >= 'A' && ref[k] <= 'Z') ++k;
    n = std::max(n, columnNameToNumber(ref.substr(0, k)));
  }
  return n;
}

std::string buildRows(std::int64_t first, const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string r = std::to_string(first + static_cast<std::int64_t>(i));
    out += "<row r=\"" + r + "\">";
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      out += cellXML(columnLetters(static_cast<std::int64_t>(k + 1)) + r, rows[i][k], "");
    }
    out += "</row>";
  }
  return out;
}

std::string shiftRows(const std::string& sheet, std::int64_t from, std::int64_t by) {
  auto bump = [&](const StringPiece& digits) {
    std::int64_t v = 0;
    const std::string d = sv(digits);
    if (std::from_chars(d.data(), d.data() + d.size(), v).ec != std::errc()) return d;
    return v >= from ? std::to_string(v + by) : d;
  };
  std::string out = replaceEach(sheet, reRowNumberRewrite(), [&](const std::vector<StringPiece>& g) {
    return sv(g[1]) + bump(g[2]) + sv(g[3]);
  });
  return replaceEach(out, reCellRefRewrite(), [&](const std::vector<StringPiece>& g) {
    return sv(g[1]) + sv(g[2]) + bump(g[3]) + sv(g[4]);
  });
}

std::string shiftColumns(const std::string& sheet, std::int64_t from) {
  return replaceEach(sheet, reCellRefRewrite(), [&](const std::vector<StringPiece>& g) {
    const std::int64_t col = columnNameToNumber(sv(g[2]));
    if (col < from) return sv(g[0]);
    std::int64_t row = 0;
    const std::string d = sv(g[3]);
    (void)std::from_chars(d.data(), d.data() + d.size(), row);
    return sv(g[1]) + columnLetters(col + 1) + std::to_string(row) + sv(g[4]);
  });
}

struct Book {
  std::vector<ZipEntry> Entries;
  std::map<std::string, std::size_t> Index;  // entry name -> position
  std::vector<std::string> SheetOrder;
  std::map<std::string, std::string> SheetEntry;
  std::string WorkbookXML;  // for defined names
};

std::expected<std::string, std::string> chooseSheet(const Book& book, const ApplyOperation& op) {
  std::string name = strutil::Trim(op.Sheet);
  if (name.empty()) name = strutil::Trim(op.Target);
  if (name.empty() && !book.SheetOrder.empty()) name = book.SheetOrder.front();
  const auto it = book.SheetEntry.find(name);
  if (it == book.SheetEntry.end() || it->second.empty()) return std::unexpected("worksheet not found: " + name);
  if (!book.Index.contains(it->second)) return std::unexpected("worksheet not found: " + it->second);
  return it->second;
}

// Structural edits move cells; formulas, merged ranges and defined names that
// point into the sheet would then point at the wrong cells.
std::expected<void, std::string> refuseStructuralEdit(const Book& book, const std::string& sheetName,
                                                      const std::string& xml, const std::string& op) {
  static const RE2 formula(R"re(<f[\s>/])re");
  static const RE2 merge(R"re(<mergeCell\b)re");
  if (RE2::PartialMatch(xml, formula)) {
    return std::unexpected(op + " refused: worksheet " + sheetName + " has formulas that would point at moved cells");
  }
  if (RE2::PartialMatch(xml, merge)) {
    return std::unexpected(op + " refused: worksheet " + sheetName + " has merged cells that would not move");
  }
  static const RE2 defined(R"re((?s)<definedName\b[^>]*>(.*?)</definedName>)re");
  StringPiece input(book.WorkbookXML);
  std::string body;
  while (RE2::FindAndConsume(&input, defined, &body)) {
    if (body.find(sheetName + "!") != std::string::npos || body.find("'" + sheetName + "'!") != std::string::npos ||
        body.find(escapeXMLText(sheetName) + "!") != std::string::npos) {
      return std::unexpected(op + " refused: a defined name points at worksheet " + sheetName);
    }
  }
  return {};
}

std::string sheetNameOf(const Book& book, const std::string& entry) {
  for (const auto& [name, e] : book.SheetEntry) {
    if (e == entry) return name;
  }
  return entry;
}

}  // namespace

std::string escapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (c < 0x20) {
            out += "\xEF\xBF\xBD";
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t valid = strutil::ValidUTF8Prefix(text.substr(i, std::min<std::size_t>(4, text.size() - i)));
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (valid < len) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    // U+FFFE and U+FFFF are not XML characters.
    if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(seq);
    }
    i += len;
  }
  return out;
}

std::expected<std::string, std::string> applyXLSX(std::string_view bytes, const std::vector<ApplyOperation>& ops) {
  const auto zip = ZipArchive::Open(bytes);
  if (!zip) return std::unexpected("read xlsx package: zip: not a valid zip file");
  const Workbook wb = parseWorkbook(*zip);
  Book book;
  for (const workbookSheet& s : wb.Sheets) {
    const auto t = wb.Targets.find(s.RelID);
    book.SheetEntry[s.Name] = t == wb.Targets.end() ? std::string() : normalizeWorkbookTarget(t->second);
    book.SheetOrder.push_back(s.Name);
  }
  if (book.SheetEntry.empty()) return std::unexpected("xlsx workbook has no worksheets");
  auto entries = readZipEntries(*zip);
  if (!entries) return std::unexpected(entries.error());
  book.Entries = std::move(*entries);
  for (std::size_t i = 0; i < book.Entries.size(); ++i) book.Index.emplace(book.Entries[i].first, i);
  auto entryBytes = [&](const std::string& name) -> std::string& { return book.Entries[book.Index.at(name)].second; };
  if (book.Index.contains("xl/workbook.xml")) book.WorkbookXML = entryBytes("xl/workbook.xml");

  for (const ApplyOperation& op : ops) {
    if (op.Op == "rename_sheet") {
      std::string oldName = strutil::Trim(op.Sheet);
      if (oldName.empty()) oldName = strutil::Trim(op.Target);
      std::string newName = strutil::Trim(op.Name);
      if (newName.empty()) newName = strutil::Trim(op.Value);
      if (oldName.empty() || newName.empty()) return std::unexpected("rename_sheet requires sheet/target and name/value");
      std::string xml = book.Index.contains("xl/workbook.xml") ? entryBytes("xl/workbook.xml") : std::string();
      const std::string needle = "name=\"" + escapeXMLAttr(oldName) + "\"";
      static const RE2 sheetTag(R"re((?s)<sheet\b[^>]*/?>)re");
      static const RE2 nameAttr(R"re(\bname="[^"]*")re");
      bool changed = false;
      for (const Span& s : findAll(xml, sheetTag)) {
        std::string tag = xml.substr(s.Begin, s.End - s.Begin);
        if (tag.find(needle) == std::string::npos) continue;
        const std::string replacement = "name=\"" + escapeXMLAttr(newName) + "\"";
        tag = replaceEach(tag, nameAttr, [&](const std::vector<StringPiece>&) { return replacement; });
        xml = xml.substr(0, s.Begin) + tag + xml.substr(s.End);
        changed = true;
        break;
      }
      if (!changed) return std::unexpected("worksheet not found: " + oldName);
      if (book.Index.contains("xl/workbook.xml")) {
        entryBytes("xl/workbook.xml") = xml;
        book.WorkbookXML = xml;
      }
      const auto node = book.SheetEntry.extract(oldName);
      if (!node.empty()) book.SheetEntry[newName] = node.mapped();
      for (std::string& name : book.SheetOrder) {
        if (name == oldName) name = newName;
      }
      continue;
    }
    if (op.Op != "set_cell" && op.Op != "set_formula" && op.Op != "add_column" && op.Op != "append_rows" &&
        op.Op != "insert_row" && op.Op != "insert_rows") {
      return std::unexpected("unsupported xlsx operation " + strutil::Quote(op.Op));
    }
    auto entry = chooseSheet(book, op);
    if (!entry) return std::unexpected(entry.error());
    std::string& sheet = entryBytes(*entry);
    if (op.Op == "set_cell") {
      if (!parseA1Cell(op.Cell).ok) return std::unexpected("set_cell requires A1 cell");
      const std::string value = op.Value;
      sheet = writeCell(std::move(sheet), op.Cell,
                        [&](const std::string& ref, const std::string& style) { return cellXML(ref, value, style); });
    } else if (op.Op == "set_formula") {
      if (!parseA1Cell(op.Cell).ok) return std::unexpected("set_formula requires A1 cell");
      std::string formula = strutil::Trim(op.Formula);
      if (formula.empty()) formula = strutil::Trim(op.Value);
      if (formula.empty()) return std::unexpected("set_formula requires formula");
      sheet = writeCell(std::move(sheet), op.Cell, [&](const std::string& ref, const std::string& style) {
        return formulaCellXML(ref, formula, op.Value, style);
      });
    } else if (op.Op == "append_rows") {
      if (op.Rows.empty()) return std::unexpected("append_rows requires rows");
      sheet = updateDimension(insertRowXML(std::move(sheet), buildRows(maxRow(sheet) + 1, op.Rows)));
    } else if (op.Op == "insert_row" || op.Op == "insert_rows") {
      if (op.Row < 1) return std::unexpected(op.Op + " requires row");
      if (op.Rows.empty()) return std::unexpected(op.Op + " requires rows");
      if (auto ok = refuseStructuralEdit(book, sheetNameOf(book, *entry), sheet, op.Op); !ok) {
        return std::unexpected(ok.error());
      }
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      std::string shifted = shiftRows(sheet, op.Row, count);
      const std::string rows = buildRows(op.Row, op.Rows);
      const RE2 next("(?s)<row\\b[^>]*\\br=\"" + std::to_string(op.Row + count) + "\"[^>]*>.*?</row>");
      const std::vector<Span> found = findAll(shifted, next);
      if (!found.empty()) {
        shifted.insert(found.front().Begin, rows);
      } else {
        shifted = insertRowXML(std::move(shifted), rows);
      }
      sheet = updateDimension(std::move(shifted));
    } else {  // add_column
      std::int64_t column = 0;
      const std::string letters = strutil::Trim(op.Column);
      if (!letters.empty()) {
        column = columnNameToNumber(letters);
        if (column == 0) return std::unexpected("add_column requires column letters");
      }
      if (strutil::Trim(op.Name).empty() && op.Values.empty()) return std::unexpected("add_column requires name or values");
      if (auto ok = refuseStructuralEdit(book, sheetNameOf(book, *entry), sheet, op.Op); !ok) {
        return std::unexpected(ok.error());
      }
      std::string edited = column > 0 ? shiftColumns(sheet, column) : sheet;
      if (column == 0) column = maxCol(sheet) + 1;
      std::vector<std::string> cells{op.Name};
      cells.insert(cells.end(), op.Values.begin(), op.Values.end());
      for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k == 0 && strutil::Trim(cells[0]).empty()) continue;
        const std::string ref = columnLetters(column) + std::to_string(k + 1);
        const std::string value = cells[k];
        edited = writeCell(std::move(edited), ref,
                           [&](const std::string& r, const std::string& style) { return cellXML(r, value, style); });
      }
      sheet = std::move(edited);
    }
  }
  return writeZipArchive(book.Entries);
}

}  // namespace sellbox::docs
