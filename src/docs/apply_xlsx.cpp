// Workbook edits as text edits of the package's XML: one worksheet (or the
// workbook part for a rename) changes, every other entry is copied.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "docs/docs.hpp"
#include "docs/patterns.hpp"
#include "docs/sheet_refs.hpp"
#include "docs/workbook.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

// The elements of a sheet that hold a formula: cells, conditional formats,
// data validations and the extension lists' formulas.
constexpr const char* kFormulaTags[] = {"f", "formula", "formula1", "formula2", "xm:f"};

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
  if (!v.empty() && cellNumberKeepsText(v)) return "<c r=\"" + ref + "\"" + s + "><v>" + v + "</v></c>";
  return "<c r=\"" + ref + "\"" + s + " t=\"inlineStr\"><is><t>" + escapeXMLText(escapeOOXMLControls(v)) +
         "</t></is></c>";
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

std::int64_t widestRow(const std::vector<std::vector<std::string>>& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<std::int64_t>(n);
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

// Element text as the XML reader decodes it.
std::string decodeXMLText(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  XMLHandlers h;
  h.Text = [&](std::string_view t) {
    out.append(t);
    return true;
  };
  if (!walkXML("<x>" + std::string(raw) + "</x>", h)) return std::string(raw);
  return out;
}

// Every `<tag ...>text</tag>` element (and `<tag>text</tag>`) with its text
// run through `fn`; the element stays byte for byte when `fn` keeps it.
std::string rewriteElementText(const std::string& xml, const std::string& tag,
                               const std::function<std::optional<std::string>(const std::string&)>& fn) {
  const std::string q = RE2::QuoteMeta(tag);
  const RE2 re("(?s)(<" + q + ">|<" + q + "\\s[^>]*[^/]>)(.*?)(</" + q + ">)");
  return replaceEach(xml, re, [&](const std::vector<StringPiece>& g) {
    auto text = fn(decodeXMLText(sv(g[2])));
    return text ? sv(g[1]) + escapeXMLMarkup(*text) + sv(g[3]) : sv(g[0]);
  });
}

// The attributes `names` of every tag `tags` matches, rewritten by `fn`.
std::string rewriteAttrs(const std::string& xml, const RE2& tags, const RE2& names,
                         const std::function<std::optional<std::string>(const std::string&)>& fn) {
  return replaceEach(xml, tags, [&](const std::vector<StringPiece>& g) {
    return replaceEach(sv(g[0]), names, [&](const std::vector<StringPiece>& a) {
      auto v = fn(decodeXMLText(sv(a[2])));
      return v ? sv(a[1]) + "=\"" + escapeXMLMarkup(*v) + "\"" : sv(a[0]);
    });
  });
}

std::string attrOf(std::string_view tag, const std::string& name) {
  const RE2 re("\\b" + RE2::QuoteMeta(name) + "=\"([^\"]*)\"");
  std::string v;
  RE2::PartialMatch(tag, re, &v);
  return v;
}

// Shared formulas written out per cell: each member gets its master's text
// moved by its distance from the master. A group is unshared when it lives on
// the edited sheet or its text points there, since an insertion between its
// cells would give the members other distances than their references moved.
std::string unshareFormulas(const std::string& xml, const SheetInsertion& ins, bool onSheet) {
  if (xml.find("t=\"shared\"") == std::string::npos) return xml;
  static const RE2 cell(R"re((?s)<c\b[^>]*\br="([A-Z]+[0-9]+)"[^>]*>(.*?)</c>)re");
  static const RE2 fTag(R"re((?s)<f\b([^>]*?)(?:/>|>(.*?)</f>))re");
  struct Master {
    A1Cell At;
    std::string Text;
  };
  std::map<std::string, Master> masters;
  StringPiece input(xml);
  std::string ref, inner;
  while (RE2::FindAndConsume(&input, cell, &ref, &inner)) {
    std::string attrs, text;
    if (!RE2::PartialMatch(inner, fTag, &attrs, &text)) continue;
    if (attrOf(attrs, "t") != "shared" || text.empty()) continue;
    const std::string decoded = decodeXMLText(text);
    if (!onSheet && !shiftFormulaRefs(decoded, ins, false).Mentions) continue;
    masters[attrOf(attrs, "si")] = {parseA1Cell(ref), decoded};
  }
  if (masters.empty()) return xml;
  return replaceEach(xml, cell, [&](const std::vector<StringPiece>& g) {
    const std::string whole = sv(g[0]);
    return replaceEach(whole, fTag, [&](const std::vector<StringPiece>& f) {
      const std::string attrs = sv(f[1]);
      if (attrOf(attrs, "t") != "shared") return sv(f[0]);
      const auto m = masters.find(attrOf(attrs, "si"));
      if (m == masters.end()) return sv(f[0]);
      const A1Cell at = parseA1Cell(sv(g[1]));
      const std::string text =
          translateFormula(m->second.Text, at.Column - m->second.At.Column, at.Row - m->second.At.Row);
      return "<f>" + escapeXMLMarkup(text) + "</f>";
    });
  });
}

// The package entries that belong to a worksheet part by its relationships
// of type `kind` ("table", ...), as entry names.
std::vector<std::string> sheetRelated(const std::map<std::string, std::size_t>& index,
                                      const std::vector<ZipEntry>& entries, const std::string& sheetEntry,
                                      const std::string& kind) {
  const std::size_t slash = sheetEntry.rfind('/');
  const std::string dir = sheetEntry.substr(0, slash + 1);
  const auto it = index.find(dir + "_rels/" + sheetEntry.substr(slash + 1) + ".rels");
  std::vector<std::string> out;
  if (it == index.end()) return out;
  static const RE2 rel(R"re(<Relationship\b[^>]*>)re");
  for (const Span& s : findAll(entries[it->second].second, rel)) {
    const std::string tag = entries[it->second].second.substr(s.Begin, s.End - s.Begin);
    const std::string type = attrOf(tag, "Type");
    if (!type.ends_with("/" + kind)) continue;
    std::string target = attrOf(tag, "Target");
    std::string base = dir;
    if (target.starts_with('/')) {
      target.erase(0, 1);
      base.clear();
    }
    while (target.starts_with("../")) {
      target.erase(0, 3);
      if (!base.empty()) base.pop_back();
      base = base.substr(0, base.rfind('/') + 1);
    }
    out.push_back(base + target);
  }
  return out;
}

// The notes of a legacy drawing moved with their cells: a note whose
// anchor cell (Row, Column, counted from 0) is at or past the insertion
// moves, its box (Anchor: column, offset, row, offset, twice) with it.
std::string shiftNoteDrawings(const std::string& vml, const SheetInsertion& ins) {
  // Writers pick their own prefix for the drawing's namespace (x:, ns2:, ...).
  static const RE2 clientData(R"re((?s)<(?:[\w.-]+:)?ClientData\b[^>]*>.*?</(?:[\w.-]+:)?ClientData>)re");
  static const RE2 rowTag(R"re((<(?:[\w.-]+:)?Row>)\s*([0-9]+)\s*(</(?:[\w.-]+:)?Row>))re");
  static const RE2 colTag(R"re((<(?:[\w.-]+:)?Column>)\s*([0-9]+)\s*(</(?:[\w.-]+:)?Column>))re");
  static const RE2 anchorTag(R"re((<(?:[\w.-]+:)?Anchor>)([^<]*)(</(?:[\w.-]+:)?Anchor>))re");
  return replaceEach(vml, clientData, [&](const std::vector<StringPiece>& g) {
    std::string data = sv(g[0]);
    std::string index;
    if (!RE2::PartialMatch(data, ins.Rows ? rowTag : colTag, nullptr, &index)) return data;
    std::int64_t at = 0;
    if (std::from_chars(index.data(), index.data() + index.size(), at).ec != std::errc() || at + 1 < ins.At) {
      return data;
    }
    data = replaceEach(data, ins.Rows ? rowTag : colTag, [&](const std::vector<StringPiece>& t) {
      return sv(t[1]) + std::to_string(at + ins.By) + sv(t[3]);
    });
    return replaceEach(data, anchorTag, [&](const std::vector<StringPiece>& t) {
      const std::vector<std::string> parts = strutil::Split(sv(t[2]), ",");
      if (parts.size() != 8) return sv(t[0]);
      std::vector<std::string> moved;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string p = strutil::Trim(parts[k]);
        std::int64_t v = 0;
        if (std::from_chars(p.data(), p.data() + p.size(), v).ec != std::errc()) return sv(t[0]);
        // Columns are items 0 and 4, rows items 2 and 6.
        const bool moves = ins.Rows ? (k == 2 || k == 6) : (k == 0 || k == 4);
        moved.push_back(std::to_string(moves ? v + ins.By : v));
      }
      return sv(t[1]) + strutil::Join(moved, ", ") + sv(t[3]);
    });
  });
}

// An insertion's references moved everywhere a spreadsheet program moves
// them: formulas of every sheet, the edited sheet's merged ranges, conditional
// formats, data validations, hyperlinks, selections and tables, defined names,
// chart series and pivot sources. The calculation chain lists cells by their
// old places, so it goes, and the workbook asks for a recalculation on load
// (a range that grew around new rows has a stale cached value).
std::expected<void, std::string> moveReferences(Book& book, const std::string& editedEntry,
                                                const SheetInsertion& ins, const std::string& op) {
  auto bytesOf = [&](const std::string& name) -> std::string* {
    const auto it = book.Index.find(name);
    return it == book.Index.end() ? nullptr : &book.Entries[it->second].second;
  };
  // Tables first: a column inserted through a table would need a new table column.
  for (const std::string& name : sheetRelated(book.Index, book.Entries, editedEntry, "table")) {
    std::string* table = bytesOf(name);
    if (table == nullptr) continue;
    static const RE2 tableTag(R"re(<table\b[^>]*>)re");
    StringPiece tag;
    if (!RE2::PartialMatch(*table, "(" + tableTag.pattern() + ")", &tag)) continue;
    const A1Range r = parseA1Range(attrOf(sv(tag), "ref"));
    if (!ins.Rows && r.ok && r.FirstColumn < ins.At && ins.At <= r.LastColumn) {
      return std::unexpected(op + " refused: column " + columnLetters(ins.At) + " falls inside table " +
                             attrOf(sv(tag), "name"));
    }
  }
  auto formula = [&](bool onSheet) {
    return [&ins, onSheet](const std::string& text) -> std::optional<std::string> {
      ShiftedText t = shiftFormulaRefs(text, ins, onSheet);
      return t.Changed ? std::optional<std::string>(std::move(t.Text)) : std::nullopt;
    };
  };
  auto areas = [&](const std::string& text) -> std::optional<std::string> {
    std::string moved = shiftAreaList(text, ins);
    return moved == text ? std::nullopt : std::optional<std::string>(std::move(moved));
  };
  static const RE2 areaTags(
      R"re(<(?:mergeCell|hyperlink|autoFilter|sortState|sortCondition|conditionalFormatting|dataValidation|selection|pane|f|protectedRange|ignoredError)\b[^>]*>)re");
  static const RE2 areaAttrs(R"re(\b(ref|sqref|activeCell|topLeftCell)="([^"]*)")re");
  static const RE2 linkTags(R"re(<hyperlink\b[^>]*>)re");
  static const RE2 locationAttr(R"re(\b(location)="([^"]*)")re");
  std::set<std::string> done;
  for (const auto& [sheetName, entry] : book.SheetEntry) {
    std::string* xml = entry.empty() || done.contains(entry) ? nullptr : bytesOf(entry);
    if (xml == nullptr) continue;
    done.insert(entry);
    const bool onSheet = entry == editedEntry;
    std::string out = unshareFormulas(*xml, ins, onSheet);
    for (const char* tag : kFormulaTags) {
      out = rewriteElementText(out, tag, formula(onSheet));
    }
    out = rewriteAttrs(out, linkTags, locationAttr, formula(onSheet));
    if (onSheet) {
      out = rewriteAttrs(out, areaTags, areaAttrs, areas);
      out = rewriteElementText(out, "xm:sqref", areas);
      out = ins.Rows ? shiftRows(out, ins.At, ins.By) : shiftColumns(out, ins.At);
      if (!ins.Rows) {
        // Column widths move with their columns; row spans are only hints and
        // would now be wrong.
        static const RE2 colTag(R"re(<col\b[^>]*>)re");
        out = replaceEach(out, colTag, [&](const std::vector<StringPiece>& g) {
          std::string tag = sv(g[0]);
          const std::string minText = attrOf(tag, "min"), maxText = attrOf(tag, "max");
          std::int64_t lo = 0, hi = 0;
          if (std::from_chars(minText.data(), minText.data() + minText.size(), lo).ec != std::errc() ||
              std::from_chars(maxText.data(), maxText.data() + maxText.size(), hi).ec != std::errc()) {
            return tag;
          }
          if (lo >= ins.At) ++lo;
          if (hi >= ins.At) ++hi;
          static const RE2 minAttr(R"re(\bmin="[^"]*")re"), maxAttr(R"re(\bmax="[^"]*")re");
          tag = replaceEach(tag, minAttr, [&](const auto&) { return "min=\"" + std::to_string(lo) + "\""; });
          return replaceEach(tag, maxAttr, [&](const auto&) { return "max=\"" + std::to_string(hi) + "\""; });
        });
        static const RE2 spans(R"re(\sspans="[^"]*")re");
        RE2::GlobalReplace(&out, spans, "");
      }
    }
    *xml = std::move(out);
  }
  for (const std::string& name : sheetRelated(book.Index, book.Entries, editedEntry, "table")) {
    if (std::string* table = bytesOf(name)) {
      static const RE2 tableTags(R"re(<(?:table|autoFilter|sortState|sortCondition)\b[^>]*>)re");
      static const RE2 refAttr(R"re(\b(ref)="([^"]*)")re");
      *table = rewriteAttrs(*table, tableTags, refAttr, areas);
    }
  }
  // Notes sit on their cells: the comments part names each by its cell, the
  // note's drawing by its 0-based row and column and the box around it.
  for (const char* kind : {"comments", "threadedComment"}) {
    for (const std::string& name : sheetRelated(book.Index, book.Entries, editedEntry, kind)) {
      if (std::string* part = bytesOf(name)) {
        static const RE2 commentTags(R"re(<(?:comment|threadedComment)\b[^>]*>)re");
        static const RE2 refAttr(R"re(\b(ref)="([^"]*)")re");
        *part = rewriteAttrs(*part, commentTags, refAttr, areas);
      }
    }
  }
  for (const std::string& name : sheetRelated(book.Index, book.Entries, editedEntry, "vmlDrawing")) {
    if (std::string* vml = bytesOf(name)) *vml = shiftNoteDrawings(*vml, ins);
  }
  if (std::string* wbXML = bytesOf("xl/workbook.xml")) {
    std::string out = rewriteElementText(*wbXML, "definedName", formula(false));
    static const RE2 calcPr(R"re(<calcPr\b[^>]*?/?>)re");
    if (RE2::PartialMatch(out, calcPr)) {
      out = replaceEach(out, calcPr, [](const std::vector<StringPiece>& g) {
        std::string tag = sv(g[0]);
        static const RE2 full(R"re(\sfullCalcOnLoad="[^"]*")re");
        RE2::GlobalReplace(&tag, full, "");
        return tag.insert(std::strlen("<calcPr"), " fullCalcOnLoad=\"1\"");
      });
    } else {
      // The schema places calcPr right after the defined names (or what
      // precedes them).
      std::size_t at = std::string::npos;
      for (const char* close : {"</definedNames>", "<definedNames/>", "</externalReferences>", "</functionGroups>",
                                "<functionGroups/>", "</sheets>"}) {
        if (const std::size_t p = out.find(close); p != std::string::npos) {
          at = p + std::strlen(close);
          break;
        }
      }
      if (at != std::string::npos) out.insert(at, "<calcPr fullCalcOnLoad=\"1\"/>");
    }
    *wbXML = out;
    book.WorkbookXML = out;
  }
  for (std::size_t k = 0; k < book.Entries.size(); ++k) {
    std::string& name = book.Entries[k].first;
    std::string& bytes = book.Entries[k].second;
    if (name.starts_with("xl/charts/") && name.ends_with(".xml")) {
      bytes = rewriteElementText(bytes, "c:f", formula(false));
    } else if (name.starts_with("xl/pivotCache/") && name.ends_with(".xml")) {
      static const RE2 source(R"re(<worksheetSource\b[^>]*>)re");
      bytes = replaceEach(bytes, source, [&](const std::vector<StringPiece>& g) {
        const std::string tag = sv(g[0]);
        if (!sameSheetName(decodeXMLText(attrOf(tag, "sheet")), ins.Sheet)) return tag;
        static const RE2 refAttr(R"re(\b(ref)="([^"]*)")re");
        return replaceEach(tag, refAttr, [&](const std::vector<StringPiece>& a) {
          return sv(a[1]) + "=\"" + shiftAreaList(sv(a[2]), ins) + "\"";
        });
      });
    }
  }
  if (book.Index.contains("xl/calcChain.xml")) {
    std::erase_if(book.Entries, [](const ZipEntry& e) { return e.first == "xl/calcChain.xml"; });
    static const RE2 override(R"re(<Override\b[^>]*PartName="/xl/calcChain.xml"[^>]*/>)re");
    static const RE2 rel(R"re(<Relationship\b[^>]*Target="[^"]*calcChain.xml"[^>]*/>)re");
    book.Index.clear();
    for (std::size_t i = 0; i < book.Entries.size(); ++i) book.Index.emplace(book.Entries[i].first, i);
    if (std::string* types = bytesOf("[Content_Types].xml")) RE2::GlobalReplace(types, override, "");
    if (std::string* rels = bytesOf("xl/_rels/workbook.xml.rels")) RE2::GlobalReplace(rels, rel, "");
  }
  return {};
}

// Every formula, defined name, hyperlink, table formula, chart series and
// pivot source that names sheet `from` names `to` instead: a spreadsheet program renames
// them with the sheet, so none of them breaks.
void renameSheetReferences(Book& book, const std::string& from, const std::string& to) {
  auto formula = [&](const std::string& text) -> std::optional<std::string> {
    ShiftedText t = renameSheetInFormula(text, from, to);
    return t.Changed ? std::optional<std::string>(std::move(t.Text)) : std::nullopt;
  };
  static const RE2 linkTags(R"re(<hyperlink\b[^>]*>)re");
  static const RE2 locationAttr(R"re(\b(location)="([^"]*)")re");
  static const RE2 source(R"re(<worksheetSource\b[^>]*>)re");
  static const RE2 sheetAttr(R"re(\b(sheet)="([^"]*)")re");
  std::set<std::string> sheets;
  for (const auto& [name, entry] : book.SheetEntry) sheets.insert(entry);
  for (auto& [name, bytes] : book.Entries) {
    if (!name.ends_with(".xml")) continue;
    if (sheets.contains(name)) {
      for (const char* tag : kFormulaTags) bytes = rewriteElementText(bytes, tag, formula);
      bytes = rewriteAttrs(bytes, linkTags, locationAttr, formula);
    } else if (name == "xl/workbook.xml") {
      bytes = rewriteElementText(bytes, "definedName", formula);
      book.WorkbookXML = bytes;
    } else if (name.starts_with("xl/charts/")) {
      bytes = rewriteElementText(bytes, "c:f", formula);
    } else if (name.starts_with("xl/tables/")) {
      for (const char* tag : {"calculatedColumnFormula", "totalsRowFormula"}) {
        bytes = rewriteElementText(bytes, tag, formula);
      }
    } else if (name.starts_with("xl/pivotCache/")) {
      bytes = rewriteAttrs(bytes, source, sheetAttr, [&](const std::string& v) -> std::optional<std::string> {
        return sameSheetName(v, from) ? std::optional<std::string>(to) : std::nullopt;
      });
    } else if (name == "docProps/app.xml") {
      // The sheet titles the package lists beside the workbook.
      bytes = rewriteElementText(bytes, "vt:lpstr", [&](const std::string& v) -> std::optional<std::string> {
        if (v == from) return to;
        return formula(v);
      });
    }
  }
}

// A workbook holds no cell past column XFD or row 1048576: the refusal of
// an edit that would write one, `what` naming the place.
std::optional<std::string> cellBeyondSheet(const std::string& op, std::int64_t column, std::int64_t row,
                                           const std::string& what) {
  if (column > kMaxSheetColumns) return op + " refused: " + what + " lies beyond the sheet's last column XFD";
  if (row > kMaxSheetRows) return op + " refused: " + what + " lies beyond the sheet's last row 1048576";
  return std::nullopt;
}

std::string sheetNameOf(const Book& book, const std::string& entry) {
  for (const auto& [name, e] : book.SheetEntry) {
    if (e == entry) return name;
  }
  return entry;
}

}  // namespace

std::string escapeXMLMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

bool cellNumberKeepsText(std::string_view v) {
  std::size_t i = v.starts_with('-') ? 1 : 0;
  const std::size_t intBegin = i;
  while (i < v.size() && strutil::IsASCIIDigit(v[i])) ++i;
  const std::size_t intEnd = i;
  std::size_t fracBegin = i, fracEnd = i;
  if (i < v.size() && v[i] == '.') {
    fracBegin = ++i;
    while (i < v.size() && strutil::IsASCIIDigit(v[i])) ++i;
    fracEnd = i;
  }
  if (i != v.size() || (intEnd == intBegin && fracEnd == fracBegin)) return false;
  if (intEnd - intBegin > 1 && v[intBegin] == '0') return false;
  std::string digits(v.substr(intBegin, intEnd - intBegin));
  digits.append(v.substr(fracBegin, fracEnd - fracBegin));
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return intBegin == 0;  // "-0" would show as 0
  const std::size_t last = digits.find_last_not_of('0');
  if (last - first + 1 > 15) return false;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
  return end == v.data() + v.size() && ec == std::errc() && std::isfinite(d) && d != 0;
}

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
      if (const std::string fault = sheetNameFault(newName); !fault.empty()) {
        return std::unexpected("rename_sheet refused: sheet name " + strutil::Quote(newName) + " " + fault);
      }
      // Another sheet by that name, letter case aside, would make two.
      if (book.SheetEntry.contains(oldName)) {
        for (const std::string& other : book.SheetOrder) {
          if (other != oldName && sameSheetName(other, newName)) {
            return std::unexpected("rename_sheet refused: sheet name " + strutil::Quote(newName) +
                                   " is taken by sheet " + strutil::Quote(other) +
                                   " (sheet names differ by more than letter case)");
          }
        }
      }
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
      renameSheetReferences(book, oldName, newName);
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
    if (op.Op == "set_cell") {
      const A1Cell at = parseA1Cell(op.Cell);
      if (!at.ok) return std::unexpected("set_cell requires A1 cell");
      if (auto fault = cellBeyondSheet(op.Op, at.Column, at.Row, "cell " + strutil::Upper(strutil::Trim(op.Cell)))) {
        return std::unexpected(*fault);
      }
      std::string& sheet = entryBytes(*entry);
      const std::string value = op.Value;
      sheet = writeCell(std::move(sheet), op.Cell,
                        [&](const std::string& ref, const std::string& style) { return cellXML(ref, value, style); });
    } else if (op.Op == "set_formula") {
      const A1Cell at = parseA1Cell(op.Cell);
      if (!at.ok) return std::unexpected("set_formula requires A1 cell");
      if (auto fault = cellBeyondSheet(op.Op, at.Column, at.Row, "cell " + strutil::Upper(strutil::Trim(op.Cell)))) {
        return std::unexpected(*fault);
      }
      std::string formula = strutil::Trim(op.Formula);
      if (formula.empty()) formula = strutil::Trim(op.Value);
      if (formula.empty()) return std::unexpected("set_formula requires formula");
      std::string& sheet = entryBytes(*entry);
      sheet = writeCell(std::move(sheet), op.Cell, [&](const std::string& ref, const std::string& style) {
        return formulaCellXML(ref, formula, op.Value, style);
      });
    } else if (op.Op == "append_rows") {
      if (op.Rows.empty()) return std::unexpected("append_rows requires rows");
      std::string& sheet = entryBytes(*entry);
      const std::int64_t first = maxRow(sheet) + 1;
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), first + static_cast<std::int64_t>(op.Rows.size()) - 1,
                                       "the last new row")) {
        return std::unexpected(*fault);
      }
      sheet = updateDimension(insertRowXML(std::move(sheet), buildRows(first, op.Rows)));
    } else if (op.Op == "insert_row" || op.Op == "insert_rows") {
      if (op.Row < 1) return std::unexpected(op.Op + " requires row");
      if (op.Rows.empty()) return std::unexpected(op.Op + " requires rows");
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), std::max(op.Row, maxRow(entryBytes(*entry)) + 1) +
                                                                      count - 1,
                                       "the last row after the insertion")) {
        return std::unexpected(*fault);
      }
      if (auto moved = moveReferences(book, *entry, {sheetNameOf(book, *entry), true, op.Row, count}, op.Op); !moved) {
        return std::unexpected(moved.error());
      }
      std::string& sheet = entryBytes(*entry);
      std::string shifted = sheet;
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
      // The column after the last one, before any move: a new column at the
      // end goes there.
      const std::int64_t next = maxCol(entryBytes(*entry)) + 1;
      if (auto fault = cellBeyondSheet(op.Op, column == 0 ? next : std::max(column, next),
                                       static_cast<std::int64_t>(op.Values.size()) + 1,
                                       column == 0 ? "the new column" : "the last column after the insertion")) {
        return std::unexpected(*fault);
      }
      if (column > 0) {
        if (auto moved = moveReferences(book, *entry, {sheetNameOf(book, *entry), false, column, 1}, op.Op); !moved) {
          return std::unexpected(moved.error());
        }
      }
      std::string& sheet = entryBytes(*entry);
      std::string edited = sheet;
      if (column == 0) column = next;  // nothing moved the sheet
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
