// Workbook edits on the package's XML. Each worksheet a plan touches is read
// once into rows and cells, every operation edits that model, and it is
// written back once at the end, so a plan costs time in proportion to its
// operations. Parts outside the sheet data are small and edited as text;
// every entry nothing changed is copied as it was.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

using re2::RE2;
using re2::StringPiece;

// Every match of `re` replaced by what `fn` makes of its groups (group 0 the
// whole match).
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const std::vector<StringPiece>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> groups(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0;
  const StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    if (out.empty()) out.reserve(text.size() + 64);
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

// A pattern compiled once however often an edit asks for it.
const RE2& cachedRE(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  const std::lock_guard<std::mutex> lock(mu);
  auto& re = cache[pattern];
  if (!re) re = std::make_unique<RE2>(pattern);
  return *re;
}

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

std::string attrOf(std::string_view tag, const std::string& name) {
  const RE2& re = cachedRE("\\b" + RE2::QuoteMeta(name) + "=\"([^\"]*)\"");
  std::string v;
  RE2::PartialMatch(tag, re, &v);
  return v;
}

// `tag` with attribute `name` set to the raw (already escaped) `value`.
std::string withAttr(const std::string& tag, const std::string& name, const std::string& value) {
  const RE2& re = cachedRE("\\b" + RE2::QuoteMeta(name) + "=\"[^\"]*\"");
  return replaceEach(tag, re, [&](const std::vector<StringPiece>&) { return name + "=\"" + value + "\""; });
}

// Every element whose name `tagPattern` matches (a regular expression of the
// name, no groups) with its text run through `fn`; the element stays byte for
// byte when `fn` keeps it.
std::string rewriteElementText(const std::string& xml, const std::string& tagPattern,
                               const std::function<std::optional<std::string>(const std::string&)>& fn) {
  const RE2& re = cachedRE("(?s)(<(?:" + tagPattern + ")>|<(?:" + tagPattern + ")\\s[^>]*[^/]>)(.*?)(</(?:" +
                           tagPattern + ")>)");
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

// The elements of a sheet outside its cells that hold a formula: conditional
// formats, data validations and the extension lists' formulas.
constexpr const char* kSheetFormulaTags = "formula|formula1|formula2|xm:f";
// A chart's series and labels, in whatever namespace prefix the writer chose
// (c:f, or f under a default chart namespace).
constexpr const char* kChartFormulaTags = "(?:[A-Za-z_][\\w.-]*:)?f";

// ---------------------------------------------------------------------------
// The worksheet model: the sheet data as rows of cells, everything around it
// as text. A cell's or row's reference is cut out of its markup and written
// from its number when the sheet is written, so moving rows and columns is
// arithmetic.

struct CellNode {
  std::int64_t Col = 0;
  std::string Lead;       // text in front of the element
  std::string Pre, Post;  // the element around its r value
  bool HasRef = false;    // a cell without r keeps its markup as it was
  bool Formula = false;
};

struct RowNode {
  std::int64_t Number = 0;
  std::string Lead, Pre, Post;  // Post ends the start tag with ">"
  bool HasRef = false, SelfClosing = false;
  std::vector<CellNode> Cells;
  std::string Tail;
};

struct SheetModel {
  std::string Head;  // up to and including the sheetData start tag
  std::vector<RowNode> Rows;
  std::string DataTail, Rest;  // Rest from "</sheetData>" on
  bool Dirty = false, Reshaped = false, AnyFormula = false;
};

bool boundaryAfter(std::string_view s, std::size_t p) {
  return p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n' || s[p] == '>' || s[p] == '/');
}

// The next start tag `<name` at or after `from`, its name followed by a blank,
// ">" or "/".
std::size_t findTag(std::string_view s, std::string_view name, std::size_t from) {
  const std::string open = "<" + std::string(name);
  for (std::size_t p = s.find(open, from); p != std::string_view::npos; p = s.find(open, p + 1)) {
    if (boundaryAfter(s, p + open.size())) return p;
  }
  return std::string_view::npos;
}

// Where the value of the r attribute of start tag `tag` begins and how long
// it is; npos when the tag has none.
std::pair<std::size_t, std::size_t> refValue(std::string_view tag) {
  for (std::size_t p = 1; p + 3 <= tag.size(); ++p) {
    if (tag[p] != 'r' || tag[p + 1] != '=' || tag[p + 2] != '"') continue;
    const char b = tag[p - 1];
    if (b != ' ' && b != '\t' && b != '\r' && b != '\n') continue;
    const std::size_t end = tag.find('"', p + 3);
    if (end == std::string_view::npos) break;
    return {p + 3, end - p - 3};
  }
  return {std::string_view::npos, 0};
}

std::optional<std::int64_t> decimal(std::string_view d) {
  std::int64_t v = 0;
  if (d.empty() || std::from_chars(d.data(), d.data() + d.size(), v).ec != std::errc() ||
      std::from_chars(d.data(), d.data() + d.size(), v).ptr != d.data() + d.size()) {
    return std::nullopt;
  }
  return v;
}

std::expected<SheetModel, std::string> parseSheet(const std::string& xml, const std::string& entry) {
  const std::string fault = "read xlsx worksheet " + entry + ": malformed sheet data";
  SheetModel m;
  std::string_view body;
  const std::size_t open = findTag(xml, "sheetData", 0);
  if (open == std::string::npos) {
    // No sheet data: rows added go where the worksheet ends.
    const std::size_t end = xml.find("</worksheet>");
    m.Head = xml.substr(0, end) + "<sheetData>";
    m.Rest = "</sheetData>" + (end == std::string::npos ? std::string() : xml.substr(end));
    return m;
  }
  const std::size_t tagEnd = xml.find('>', open);
  if (tagEnd == std::string::npos) return std::unexpected(fault);
  if (xml[tagEnd - 1] == '/') {
    m.Head = xml.substr(0, tagEnd - 1) + ">";
    m.Rest = "</sheetData>" + xml.substr(tagEnd + 1);
    return m;
  }
  const std::size_t close = xml.find("</sheetData>", tagEnd);
  if (close == std::string::npos) return std::unexpected(fault);
  m.Head = xml.substr(0, tagEnd + 1);
  m.Rest = xml.substr(close);
  body = std::string_view(xml).substr(tagEnd + 1, close - tagEnd - 1);
  std::size_t pos = 0;
  std::int64_t lastRow = 0;
  bool sorted = true;
  while (true) {
    const std::size_t p = findTag(body, "row", pos);
    if (p == std::string_view::npos) {
      m.DataTail = std::string(body.substr(pos));
      break;
    }
    RowNode row;
    row.Lead = std::string(body.substr(pos, p - pos));
    const std::size_t end = body.find('>', p);
    if (end == std::string_view::npos) return std::unexpected(fault);
    row.SelfClosing = body[end - 1] == '/';
    std::string tag(body.substr(p, end + 1 - p));
    if (row.SelfClosing) tag.erase(tag.size() - 2, 1);
    std::string_view inner;
    if (row.SelfClosing) {
      pos = end + 1;
    } else {
      const std::size_t rowClose = body.find("</row>", end);
      if (rowClose == std::string_view::npos) return std::unexpected(fault);
      inner = body.substr(end + 1, rowClose - end - 1);
      pos = rowClose + 6;
    }
    const auto [at, len] = refValue(tag);
    const auto number = at == std::string::npos ? std::nullopt : decimal(std::string_view(tag).substr(at, len));
    if (number) {
      row.Number = *number;
      row.HasRef = true;
      row.Pre = tag.substr(0, at);
      row.Post = tag.substr(at + len);
    } else {
      row.Number = lastRow + 1;
      row.Pre = tag;
    }
    sorted = sorted && row.Number > lastRow;
    lastRow = row.Number;
    std::size_t q = 0;
    std::int64_t lastCol = 0;
    while (true) {
      const std::size_t c = findTag(inner, "c", q);
      if (c == std::string_view::npos) {
        row.Tail = std::string(inner.substr(q));
        break;
      }
      CellNode cell;
      cell.Lead = std::string(inner.substr(q, c - q));
      const std::size_t cEnd = inner.find('>', c);
      if (cEnd == std::string_view::npos) return std::unexpected(fault);
      std::size_t after = cEnd + 1;
      if (inner[cEnd - 1] != '/') {
        const std::size_t cClose = inner.find("</c>", cEnd);
        if (cClose == std::string_view::npos) return std::unexpected(fault);
        after = cClose + 4;
      }
      const std::string element(inner.substr(c, after - c));
      q = after;
      const auto [rAt, rLen] = refValue(std::string_view(element).substr(0, cEnd + 1 - c));
      std::size_t letters = 0;
      if (rAt != std::string::npos) {
        while (letters < rLen && element[rAt + letters] >= 'A' && element[rAt + letters] <= 'Z') ++letters;
      }
      const std::int64_t col = letters > 0 ? columnNameToNumber(element.substr(rAt, letters)) : 0;
      if (col > 0) {
        cell.Col = col;
        cell.HasRef = true;
        cell.Pre = element.substr(0, rAt);
        cell.Post = element.substr(rAt + rLen);
      } else {
        cell.Col = lastCol + 1;
        cell.Pre = element;
      }
      lastCol = cell.Col;
      cell.Formula = element.find("<f") != std::string::npos;
      m.AnyFormula = m.AnyFormula || cell.Formula;
      row.Cells.push_back(std::move(cell));
    }
    m.Rows.push_back(std::move(row));
  }
  if (!sorted) {
    std::stable_sort(m.Rows.begin(), m.Rows.end(),
                     [](const RowNode& a, const RowNode& b) { return a.Number < b.Number; });
  }
  return m;
}

std::string cellRef(std::int64_t col, std::int64_t row) { return columnLetters(col) + std::to_string(row); }

std::string updateDimension(std::string head, std::int64_t maxCol, std::int64_t maxRow) {
  if (maxCol == 0) return head;
  const std::string dim = "<dimension ref=\"A1:" + cellRef(maxCol, maxRow) + "\"/>";
  if (RE2::PartialMatch(head, reSheetDimension())) {
    return replaceEach(head, reSheetDimension(), [&](const std::vector<StringPiece>&) { return dim; });
  }
  static const RE2 sheetPr(R"re((?s)(<sheetPr\b[^>]*/>|<sheetPr\b[^>]*>.*?</sheetPr>))re");
  StringPiece m;
  if (RE2::PartialMatch(head, sheetPr, &m)) {
    head.insert(static_cast<std::size_t>(m.data() - head.data()) + m.size(), dim);
    return head;
  }
  static const RE2 root(R"re((<worksheet\b[^>]*>))re");
  if (RE2::PartialMatch(head, root, &m)) head.insert(static_cast<std::size_t>(m.data() - head.data()) + m.size(), dim);
  return head;
}

std::string writeSheet(const SheetModel& m) {
  std::int64_t maxCol = 0, maxRow = 0;
  std::string out;
  std::size_t size = m.Head.size() + m.Rest.size() + m.DataTail.size();
  for (const RowNode& r : m.Rows) {
    size += r.Lead.size() + r.Pre.size() + r.Post.size() + r.Tail.size() + 16;
    for (const CellNode& c : r.Cells) size += c.Lead.size() + c.Pre.size() + c.Post.size() + 12;
  }
  out.reserve(size);
  std::string body;
  for (const RowNode& r : m.Rows) {
    out += r.Lead;
    out += r.Pre;
    if (r.HasRef) out += std::to_string(r.Number);
    out += r.Post;
    if (r.SelfClosing && r.Cells.empty() && r.Tail.empty()) {
      out.insert(out.size() - 1, "/");
      continue;
    }
    for (const CellNode& c : r.Cells) {
      out += c.Lead;
      out += c.Pre;
      if (c.HasRef) {
        out += cellRef(c.Col, r.Number);
        maxCol = std::max(maxCol, c.Col);
        maxRow = std::max(maxRow, r.Number);
      }
      out += c.Post;
    }
    out += r.Tail;
    out += "</row>";
  }
  out += m.DataTail;
  out += m.Rest;
  return (m.Reshaped ? updateDimension(m.Head, maxCol, maxRow) : m.Head) + out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A value as a spreadsheet reads it: a number only when its text stays as
// written; everything else, spaces included, text as given.
std::string cellBody(std::string_view value, const std::string& style) {
  const std::string s = style.empty() ? "" : " s=\"" + style + "\"";
  const std::string v(value);
  if (!v.empty() && cellNumberKeepsText(v)) return s + "><v>" + v + "</v></c>";
  const bool blankEnds = !v.empty() && (isBlank(v.front()) || isBlank(v.back()));
  return s + " t=\"inlineStr\"><is><t" + (blankEnds ? " xml:space=\"preserve\"" : "") + ">" +
         escapeXMLText(escapeOOXMLControls(v)) + "</t></is></c>";
}

bool readsAsNumber(std::string_view v) {
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && std::isfinite(d);
}

// A formula cell; its cached value carries the type of what it is: a
// number, a truth value (t="b"), an error (t="e") or text (t="str").
std::string formulaBody(std::string_view formula, std::string_view cached, const std::string& style) {
  std::string f = strutil::Trim(formula);
  if (f.starts_with('=')) f.erase(0, 1);
  const std::string s = style.empty() ? "" : " s=\"" + style + "\"";
  const std::string v(cached);
  const std::string fx = "<f>" + escapeXMLText(f) + "</f>";
  if (v.empty()) return s + ">" + fx + "</c>";
  if (readsAsNumber(v)) return s + ">" + fx + "<v>" + v + "</v></c>";
  const std::string upper = strutil::Upper(strutil::Trim(v));
  if (upper == "TRUE" || upper == "FALSE") return s + " t=\"b\">" + fx + "<v>" + (upper == "TRUE" ? "1" : "0") + "</v></c>";
  if (isXLSXErrorValue(v)) return s + " t=\"e\">" + fx + "<v>" + upper + "</v></c>";
  const bool blankEnds = isBlank(v.front()) || isBlank(v.back());
  return s + " t=\"str\">" + fx + "<v" + (blankEnds ? " xml:space=\"preserve\"" : "") + ">" +
         escapeXMLText(escapeOOXMLControls(v)) + "</v></c>";
}

CellNode newCell(std::int64_t col, std::string body) {
  CellNode c;
  c.Col = col;
  c.HasRef = true;
  c.Pre = "<c r=\"";
  c.Post = "\"" + std::move(body);
  c.Formula = c.Post.find("<f>") != std::string::npos;
  return c;
}

RowNode newRow(std::int64_t number) {
  RowNode r;
  r.Number = number;
  r.HasRef = true;
  r.Pre = "<row r=\"";
  r.Post = "\">";
  return r;
}

std::vector<RowNode>::iterator rowAt(SheetModel& m, std::int64_t number) {
  return std::lower_bound(m.Rows.begin(), m.Rows.end(), number,
                          [](const RowNode& r, std::int64_t n) { return r.Number < n; });
}

// One cell written; `build` gets the style of the cell it replaces ("" for
// none) and returns the markup after the reference.
void writeCell(SheetModel& m, std::int64_t col, std::int64_t row,
               const std::function<std::string(const std::string& style)>& build) {
  auto it = rowAt(m, row);
  if (it == m.Rows.end() || it->Number != row) it = m.Rows.insert(it, newRow(row));
  std::vector<CellNode>& cells = it->Cells;
  bool replaced = false;
  for (CellNode& c : cells) {
    if (c.Col != col) continue;
    std::string style;
    RE2::PartialMatch(c.Pre + "A1" + c.Post, reStyleAttr(), &style);
    CellNode fresh = newCell(col, build(style));
    fresh.Lead = std::move(c.Lead);
    c = std::move(fresh);
    replaced = true;
  }
  if (!replaced) {
    const auto at = std::find_if(cells.begin(), cells.end(), [&](const CellNode& c) { return c.Col > col; });
    cells.insert(at, newCell(col, build("")));
  }
  m.AnyFormula = m.AnyFormula || std::any_of(cells.begin(), cells.end(), [](const CellNode& c) { return c.Formula; });
  m.Dirty = m.Reshaped = true;
}

std::int64_t maxRow(const SheetModel& m) { return m.Rows.empty() ? 0 : m.Rows.back().Number; }

std::int64_t maxCol(const SheetModel& m) {
  std::int64_t n = 0;
  for (const RowNode& r : m.Rows) {
    for (const CellNode& c : r.Cells) {
      if (c.HasRef) n = std::max(n, c.Col);
    }
  }
  return n;
}

std::vector<RowNode> buildRows(std::int64_t first, const std::vector<std::vector<std::string>>& rows) {
  std::vector<RowNode> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowNode r = newRow(first + static_cast<std::int64_t>(i));
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      r.Cells.push_back(newCell(static_cast<std::int64_t>(k + 1), cellBody(rows[i][k], "")));
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::int64_t widestRow(const std::vector<std::vector<std::string>>& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<std::int64_t>(n);
}

// Cell references in r attributes outside the sheet data (cell watches)
// moved as the rows and columns are.
std::string shiftRowsText(const std::string& text, std::int64_t from, std::int64_t by) {
  auto bump = [&](const StringPiece& digits) {
    const std::string d = sv(digits);
    const auto v = decimal(d);
    return v && *v >= from ? std::to_string(*v + by) : d;
  };
  std::string out = replaceEach(text, reRowNumberRewrite(), [&](const std::vector<StringPiece>& g) {
    return sv(g[1]) + bump(g[2]) + sv(g[3]);
  });
  return replaceEach(out, reCellRefRewrite(), [&](const std::vector<StringPiece>& g) {
    return sv(g[1]) + sv(g[2]) + bump(g[3]) + sv(g[4]);
  });
}

std::string shiftColumnsText(const std::string& text, std::int64_t from) {
  return replaceEach(text, reCellRefRewrite(), [&](const std::vector<StringPiece>& g) {
    const std::int64_t col = columnNameToNumber(sv(g[2]));
    if (col < from) return sv(g[0]);
    return sv(g[1]) + columnLetters(col + 1) + std::to_string(decimal(sv(g[3])).value_or(0)) + sv(g[4]);
  });
}

struct Book {
  std::vector<ZipEntry> Entries;
  std::map<std::string, std::size_t> Index;  // entry name -> position
  std::vector<std::string> SheetOrder;
  std::map<std::string, std::string> SheetEntry;
  std::map<std::string, SheetModel> Models;  // worksheets read so far, by entry

  std::string* bytes(const std::string& name) {
    const auto it = Index.find(name);
    return it == Index.end() ? nullptr : &Entries[it->second].second;
  }
  std::expected<SheetModel*, std::string> model(const std::string& entry) {
    if (auto it = Models.find(entry); it != Models.end()) return &it->second;
    const std::string* xml = bytes(entry);
    if (xml == nullptr) return std::unexpected("worksheet not found: " + entry);
    auto parsed = parseSheet(*xml, entry);
    if (!parsed) return std::unexpected(parsed.error());
    return &Models.emplace(entry, std::move(*parsed)).first->second;
  }
  // The worksheets of the workbook, each entry once.
  std::vector<std::string> sheetEntries() const {
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& [name, entry] : SheetEntry) {
      if (!entry.empty() && Index.contains(entry) && seen.insert(entry).second) out.push_back(entry);
    }
    return out;
  }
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

// The relationship part of package entry `entry`.
std::string relsOf(const std::string& entry) {
  const std::size_t slash = entry.rfind('/');
  return entry.substr(0, slash + 1) + "_rels/" + entry.substr(slash + 1) + ".rels";
}

// The package entries that belong to a worksheet part by its relationships
// of type `kind` ("table", ...), as entry names.
std::vector<std::string> sheetRelated(Book& book, const std::string& sheetEntry, const std::string& kind) {
  std::vector<std::string> out;
  const std::string* rels = book.bytes(relsOf(sheetEntry));
  if (rels == nullptr) return out;
  const std::string dir = sheetEntry.substr(0, sheetEntry.rfind('/') + 1);
  static const RE2 rel(R"re(<Relationship\b[^>]*>)re");
  (void)replaceEach(*rels, rel, [&](const std::vector<StringPiece>& g) {
    const std::string tag = sv(g[0]);
    if (!attrOf(tag, "Type").ends_with("/" + kind)) return tag;
    std::string target = decodeXMLText(attrOf(tag, "Target"));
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
    return tag;
  });
  return out;
}

// The markup of a cell that holds its formula.
std::string& cellMarkup(CellNode& c) { return c.HasRef ? c.Post : c.Pre; }

// What the reference walk does where it finds a reference.
struct RefVisitor {
  // A formula, a defined name, a chart series or a link's location; `home`
  // is the worksheet entry its references without a sheet name point into
  // ("" where references always name their sheet).
  std::function<std::optional<std::string>(const std::string& text, const std::string& home)> Formula;
  // A pivot cache's source, its sheet name and range; true when either changed.
  std::function<bool(std::string& sheet, std::string& ref)> Source;
  // A sheet title the package properties list; only a rename changes them.
  std::function<std::optional<std::string>(const std::string& title)> Title;
};

// Every place of the package that names a sheet, a row or a column: cell
// formulas, conditional formats and validations, hyperlinks (a location or a
// relationship target "#Sheet!A1"), table formulas, defined names, chart
// series under any namespace prefix, pivot sources and the package's sheet
// titles. Renames and insertions both go through it, so none is missed by one.
std::expected<void, std::string> walkReferences(Book& book, const RefVisitor& v) {
  auto global = [&](const std::string& text) { return v.Formula(text, ""); };
  static constexpr const char* kTableFormulaTags = "calculatedColumnFormula|totalsRowFormula";
  std::set<std::string> tablesSeen;
  for (const std::string& entry : book.sheetEntries()) {
    auto model = book.model(entry);
    if (!model) return std::unexpected(model.error());
    SheetModel& s = **model;
    auto local = [&](const std::string& text) { return v.Formula(text, entry); };
    if (s.AnyFormula) {
      for (RowNode& r : s.Rows) {
        for (CellNode& c : r.Cells) {
          if (!c.Formula) continue;
          std::string& markup = cellMarkup(c);
          std::string out = rewriteElementText(markup, "f", local);
          if (out != markup) {
            markup = std::move(out);
            s.Dirty = true;
          }
        }
      }
    }
    static const RE2 linkTags(R"re(<hyperlink\b[^>]*>)re");
    static const RE2 locationAttr(R"re(\b(location)="([^"]*)")re");
    for (std::string* part : {&s.Head, &s.Rest}) {
      std::string out = rewriteAttrs(rewriteElementText(*part, kSheetFormulaTags, local), linkTags, locationAttr, local);
      if (out != *part) {
        *part = std::move(out);
        s.Dirty = true;
      }
    }
    if (std::string* rels = book.bytes(relsOf(entry))) {
      static const RE2 rel(R"re(<Relationship\b[^>]*>)re");
      *rels = replaceEach(*rels, rel, [&](const std::vector<StringPiece>& g) {
        const std::string tag = sv(g[0]);
        if (!attrOf(tag, "Type").ends_with("/hyperlink")) return tag;
        const std::string target = decodeXMLText(attrOf(tag, "Target"));
        if (!target.starts_with('#')) return tag;
        const auto moved = local(target.substr(1));
        return moved ? withAttr(tag, "Target", escapeXMLMarkup("#" + *moved)) : tag;
      });
    }
    // A table's formulas read cells of the sheet the table sits on.
    for (const std::string& name : sheetRelated(book, entry, "table")) {
      std::string* table = book.bytes(name);
      if (table == nullptr || !tablesSeen.insert(name).second) continue;
      *table = rewriteElementText(*table, kTableFormulaTags, local);
    }
  }
  if (std::string* wb = book.bytes("xl/workbook.xml")) *wb = rewriteElementText(*wb, "definedName", global);
  for (auto& [name, bytes] : book.Entries) {
    if (!name.ends_with(".xml")) continue;
    if (name.starts_with("xl/charts/")) {
      bytes = rewriteElementText(bytes, kChartFormulaTags, global);
    } else if (name.starts_with("xl/tables/") && !tablesSeen.contains(name)) {
      bytes = rewriteElementText(bytes, kTableFormulaTags, global);
    } else if (name.starts_with("xl/pivotCache/") && v.Source) {
      static const RE2 source(R"re(<worksheetSource\b[^>]*>)re");
      bytes = replaceEach(bytes, source, [&](const std::vector<StringPiece>& g) {
        std::string tag = sv(g[0]);
        std::string sheet = decodeXMLText(attrOf(tag, "sheet")), ref = decodeXMLText(attrOf(tag, "ref"));
        const std::string sheetBefore = sheet, refBefore = ref;
        if (sheet.empty() || !v.Source(sheet, ref)) return tag;
        if (sheet != sheetBefore) tag = withAttr(tag, "sheet", escapeXMLMarkup(sheet));
        if (ref != refBefore) tag = withAttr(tag, "ref", escapeXMLMarkup(ref));
        return tag;
      });
    } else if (name == "docProps/app.xml" && v.Title) {
      bytes = rewriteElementText(bytes, "vt:lpstr", v.Title);
    }
  }
  return {};
}

// Shared formulas written out per cell: each member gets its master's text
// moved by its distance from the master. A group is unshared when it lives on
// the edited sheet or its text points there, since an insertion between its
// cells would give the members other distances than their references moved.
void unshareFormulas(SheetModel& m, const SheetInsertion& ins, bool onSheet) {
  if (!m.AnyFormula) return;
  static const RE2 fTag(R"re((?s)<f\b([^>]*?)(?:/>|>(.*?)</f>))re");
  struct Master {
    std::int64_t Col = 0, Row = 0;
    std::string Text;
  };
  std::map<std::string, Master> masters;
  for (RowNode& r : m.Rows) {
    for (CellNode& c : r.Cells) {
      if (!c.Formula || cellMarkup(c).find("shared") == std::string::npos) continue;
      std::string attrs, text;
      if (!RE2::PartialMatch(cellMarkup(c), fTag, &attrs, &text)) continue;
      if (attrOf(attrs, "t") != "shared" || text.empty()) continue;
      const std::string decoded = decodeXMLText(text);
      if (!onSheet && !shiftFormulaRefs(decoded, ins, false).Mentions) continue;
      masters[attrOf(attrs, "si")] = {c.Col, r.Number, decoded};
    }
  }
  if (masters.empty()) return;
  for (RowNode& r : m.Rows) {
    for (CellNode& c : r.Cells) {
      if (!c.Formula || cellMarkup(c).find("shared") == std::string::npos) continue;
      cellMarkup(c) = replaceEach(cellMarkup(c), fTag, [&](const std::vector<StringPiece>& f) {
        const std::string attrs = sv(f[1]);
        if (attrOf(attrs, "t") != "shared") return sv(f[0]);
        const auto master = masters.find(attrOf(attrs, "si"));
        if (master == masters.end()) return sv(f[0]);
        const Master& mm = master->second;
        return "<f>" + escapeXMLMarkup(translateFormula(mm.Text, c.Col - mm.Col, r.Number - mm.Row)) + "</f>";
      });
    }
  }
  m.Dirty = true;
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
// them: the reference walk's places, and on the edited sheet its cells, merged
// ranges, conditional formats, data validations, hyperlinks, selections,
// tables and notes. A frozen pane stays where it is when the insertion lies
// past the frozen rows (or columns). The calculation chain lists cells by
// their old places, so it goes, and the workbook asks for a recalculation on
// load (a range that grew around new rows has a stale cached value).
std::expected<void, std::string> moveReferences(Book& book, const std::string& editedEntry,
                                                const SheetInsertion& ins, const std::string& op) {
  // Tables first: a column inserted through a table would need a new table column.
  static const RE2 tableTag(R"re((<table\b[^>]*>))re");
  if (!ins.Rows) {
    for (const std::string& name : sheetRelated(book, editedEntry, "table")) {
      const std::string* table = book.bytes(name);
      std::string tag;
      if (table == nullptr || !RE2::PartialMatch(*table, tableTag, &tag)) continue;
      const A1Range r = parseA1Range(attrOf(tag, "ref"));
      if (r.ok && r.FirstColumn < ins.At && ins.At <= r.LastColumn) {
        return std::unexpected(op + " refused: column " + columnLetters(ins.At) + " falls inside table " +
                               attrOf(tag, "name"));
      }
    }
  }
  auto edited = book.model(editedEntry);
  if (!edited) return std::unexpected(edited.error());
  SheetModel& sheet = **edited;
  for (const std::string& entry : book.sheetEntries()) {
    auto m = book.model(entry);
    if (!m) return std::unexpected(m.error());
    unshareFormulas(**m, ins, entry == editedEntry);
  }
  RefVisitor visitor;
  visitor.Formula = [&](const std::string& text, const std::string& home) -> std::optional<std::string> {
    ShiftedText t = shiftFormulaRefs(text, ins, home == editedEntry);
    return t.Changed ? std::optional<std::string>(std::move(t.Text)) : std::nullopt;
  };
  visitor.Source = [&](std::string& name, std::string& ref) {
    if (!sameSheetName(name, ins.Sheet)) return false;
    ref = shiftAreaList(ref, ins);
    return true;
  };
  if (auto walked = walkReferences(book, visitor); !walked) return walked;

  auto areas = [&](const std::string& text) -> std::optional<std::string> {
    std::string moved = shiftAreaList(text, ins);
    return moved == text ? std::nullopt : std::optional<std::string>(std::move(moved));
  };
  static const RE2 refAttr(R"re(\b(ref)="([^"]*)")re");
  if (sheet.AnyFormula) {
    // Array formulas name the range they fill.
    static const RE2 fTags(R"re(<f\b[^>]*>)re");
    for (RowNode& r : sheet.Rows) {
      for (CellNode& c : r.Cells) {
        if (c.Formula) cellMarkup(c) = rewriteAttrs(cellMarkup(c), fTags, refAttr, areas);
      }
    }
  }
  static const RE2 areaTags(
      R"re(<(?:mergeCell|hyperlink|autoFilter|sortState|sortCondition|conditionalFormatting|dataValidation|selection|protectedRange|ignoredError)\b[^>]*>)re");
  static const RE2 areaAttrs(R"re(\b(ref|sqref|activeCell|topLeftCell)="([^"]*)")re");
  static const RE2 paneTag(R"re(<pane\b[^>]*>)re");
  static const RE2 topLeftAttr(R"re(\b(topLeftCell)="([^"]*)")re");
  static const RE2 anyTag(R"re(^<[^>]*>)re");
  for (std::string* part : {&sheet.Head, &sheet.Rest}) {
    std::string out = replaceEach(*part, paneTag, [&](const std::vector<StringPiece>& g) {
      const std::string tag = sv(g[0]);
      const std::string state = attrOf(tag, "state");
      if (state == "frozen" || state == "frozenSplit") {
        double split = 0;
        const std::string text = attrOf(tag, ins.Rows ? "ySplit" : "xSplit");
        (void)std::from_chars(text.data(), text.data() + text.size(), split);
        // New rows under the frozen ones leave the frozen part and the first
        // row under it as they were.
        if (static_cast<double>(ins.At) > split) return tag;
      }
      return rewriteAttrs(tag, anyTag, topLeftAttr, areas);
    });
    out = rewriteAttrs(out, areaTags, areaAttrs, areas);
    out = rewriteElementText(out, "xm:sqref", areas);
    out = ins.Rows ? shiftRowsText(out, ins.At, ins.By) : shiftColumnsText(out, ins.At);
    *part = std::move(out);
  }
  if (ins.Rows) {
    for (RowNode& r : sheet.Rows) {
      if (r.Number >= ins.At) r.Number += ins.By;
    }
  } else {
    // Column widths move with their columns; row spans are only hints and
    // would now be wrong.
    static const RE2 colTag(R"re(<col\b[^>]*>)re");
    sheet.Head = replaceEach(sheet.Head, colTag, [&](const std::vector<StringPiece>& g) {
      std::string tag = sv(g[0]);
      const auto lo = decimal(attrOf(tag, "min")), hi = decimal(attrOf(tag, "max"));
      if (!lo || !hi) return tag;
      tag = withAttr(tag, "min", std::to_string(*lo >= ins.At ? *lo + ins.By : *lo));
      return withAttr(tag, "max", std::to_string(*hi >= ins.At ? *hi + ins.By : *hi));
    });
    static const RE2 spans(R"re(\sspans="[^"]*")re");
    for (RowNode& r : sheet.Rows) {
      RE2::GlobalReplace(&r.Pre, spans, "");
      RE2::GlobalReplace(&r.Post, spans, "");
      for (CellNode& c : r.Cells) {
        if (c.HasRef && c.Col >= ins.At) c.Col += ins.By;
      }
    }
  }
  sheet.Dirty = sheet.Reshaped = true;
  for (const std::string& name : sheetRelated(book, editedEntry, "table")) {
    if (std::string* table = book.bytes(name)) {
      static const RE2 tableTags(R"re(<(?:table|autoFilter|sortState|sortCondition)\b[^>]*>)re");
      *table = rewriteAttrs(*table, tableTags, refAttr, areas);
    }
  }
  // Notes sit on their cells: the comments part names each by its cell, the
  // note's drawing by its 0-based row and column and the box around it.
  for (const char* kind : {"comments", "threadedComment"}) {
    for (const std::string& name : sheetRelated(book, editedEntry, kind)) {
      if (std::string* part = book.bytes(name)) {
        static const RE2 commentTags(R"re(<(?:comment|threadedComment)\b[^>]*>)re");
        *part = rewriteAttrs(*part, commentTags, refAttr, areas);
      }
    }
  }
  for (const std::string& name : sheetRelated(book, editedEntry, "vmlDrawing")) {
    if (std::string* vml = book.bytes(name)) *vml = shiftNoteDrawings(*vml, ins);
  }
  if (std::string* wbXML = book.bytes("xl/workbook.xml")) {
    static const RE2 calcPr(R"re(<calcPr\b[^>]*?/?>)re");
    if (RE2::PartialMatch(*wbXML, calcPr)) {
      *wbXML = replaceEach(*wbXML, calcPr, [](const std::vector<StringPiece>& g) {
        std::string tag = sv(g[0]);
        static const RE2 full(R"re(\sfullCalcOnLoad="[^"]*")re");
        RE2::GlobalReplace(&tag, full, "");
        return tag.insert(std::strlen("<calcPr"), " fullCalcOnLoad=\"1\"");
      });
    } else {
      // The schema places calcPr right after the defined names (or what
      // precedes them).
      for (const char* close : {"</definedNames>", "<definedNames/>", "</externalReferences>", "</functionGroups>",
                                "<functionGroups/>", "</sheets>"}) {
        if (const std::size_t p = wbXML->find(close); p != std::string::npos) {
          wbXML->insert(p + std::strlen(close), "<calcPr fullCalcOnLoad=\"1\"/>");
          break;
        }
      }
    }
  }
  if (book.Index.contains("xl/calcChain.xml")) {
    std::erase_if(book.Entries, [](const ZipEntry& e) { return e.first == "xl/calcChain.xml"; });
    static const RE2 override(R"re(<Override\b[^>]*PartName="/xl/calcChain.xml"[^>]*/>)re");
    static const RE2 rel(R"re(<Relationship\b[^>]*Target="[^"]*calcChain.xml"[^>]*/>)re");
    book.Index.clear();
    for (std::size_t i = 0; i < book.Entries.size(); ++i) book.Index.emplace(book.Entries[i].first, i);
    if (std::string* types = book.bytes("[Content_Types].xml")) RE2::GlobalReplace(types, override, "");
    if (std::string* rels = book.bytes("xl/_rels/workbook.xml.rels")) RE2::GlobalReplace(rels, rel, "");
  }
  return {};
}

// Every reference that names sheet `from` names `to` instead: a spreadsheet
// program renames them with the sheet, so none of them breaks.
std::expected<void, std::string> renameSheetReferences(Book& book, const std::string& from, const std::string& to) {
  RefVisitor visitor;
  visitor.Formula = [&](const std::string& text, const std::string&) -> std::optional<std::string> {
    ShiftedText t = renameSheetInFormula(text, from, to);
    return t.Changed ? std::optional<std::string>(std::move(t.Text)) : std::nullopt;
  };
  visitor.Source = [&](std::string& name, std::string&) {
    if (!sameSheetName(name, from)) return false;
    name = to;
    return true;
  };
  // The sheet titles the package lists beside the workbook.
  visitor.Title = [&](const std::string& title) -> std::optional<std::string> {
    if (title == from) return to;
    return visitor.Formula(title, "");
  };
  return walkReferences(book, visitor);
}

// Rows appended right under a table (one without a totals row) join it, as
// a spreadsheet program grows a table typed under: its range and its
// filter's range reach the last new row.
void extendTablesBelow(Book& book, const std::string& entry, std::int64_t first, std::int64_t count,
                       std::int64_t width) {
  static const RE2 tableTag(R"re(<table\b[^>]*>)re");
  static const RE2 filterTag(R"re(<autoFilter\b[^>]*>)re");
  for (const std::string& name : sheetRelated(book, entry, "table")) {
    std::string* table = book.bytes(name);
    if (table == nullptr) continue;
    bool seen = false, grown = false;
    const std::int64_t last = first + count - 1;
    *table = replaceEach(*table, tableTag, [&](const std::vector<StringPiece>& g) {
      const std::string tag = sv(g[0]);
      if (seen) return tag;
      seen = true;
      const A1Range r = parseA1Range(attrOf(tag, "ref"));
      if (!r.ok || decimal(attrOf(tag, "totalsRowCount")).value_or(0) > 0 || r.LastRow + 1 != first ||
          r.FirstColumn > width) {
        return tag;
      }
      grown = true;
      return withAttr(tag, "ref", formatA1Range(r.FirstColumn, r.FirstRow, r.LastColumn, last));
    });
    if (!grown) continue;
    *table = replaceEach(*table, filterTag, [&](const std::vector<StringPiece>& g) {
      const std::string tag = sv(g[0]);
      const A1Range r = parseA1Range(attrOf(tag, "ref"));
      return r.ok ? withAttr(tag, "ref", formatA1Range(r.FirstColumn, r.FirstRow, r.LastColumn, last)) : tag;
    });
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
      // The sheet tag whose name, as the XML reader reads it, is the old
      // name: writers spell an apostrophe as ', &apos; or &#39;.
      std::string* workbookXML = book.bytes("xl/workbook.xml");
      static const RE2 sheetTag(R"re((?s)<sheet\b[^>]*/?>)re");
      bool changed = false;
      if (workbookXML != nullptr) {
        std::string xml = replaceEach(*workbookXML, sheetTag, [&](const std::vector<StringPiece>& g) {
          const std::string tag = sv(g[0]);
          if (changed || decodeXMLText(attrOf(tag, "name")) != oldName) return tag;
          changed = true;
          return withAttr(tag, "name", escapeXMLAttr(newName));
        });
        if (changed) *workbookXML = std::move(xml);
      }
      if (!changed) return std::unexpected("worksheet not found: " + oldName);
      if (auto renamed = renameSheetReferences(book, oldName, newName); !renamed) {
        return std::unexpected(renamed.error());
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
    auto model = book.model(*entry);
    if (!model) return std::unexpected(model.error());
    SheetModel& sheet = **model;
    if (op.Op == "set_cell" || op.Op == "set_formula") {
      // Any spelling of a cell (a1, A01) is the one cell it names.
      const A1Cell at = parseA1Cell(op.Cell);
      if (!at.ok) return std::unexpected(op.Op + " requires A1 cell");
      if (auto fault = cellBeyondSheet(op.Op, at.Column, at.Row, "cell " + strutil::Upper(strutil::Trim(op.Cell)))) {
        return std::unexpected(*fault);
      }
      if (op.Op == "set_cell") {
        writeCell(sheet, at.Column, at.Row, [&](const std::string& style) { return cellBody(op.Value, style); });
        continue;
      }
      std::string formula = strutil::Trim(op.Formula);
      // A formula given as `value` has no cached result of its own.
      std::string cached = op.Value;
      if (formula.empty()) {
        formula = strutil::Trim(op.Value);
        cached.clear();
      }
      if (formula.empty()) return std::unexpected("set_formula requires formula");
      if (!formula.empty() && formula.front() == '=') formula.erase(0, 1);
      if (const std::string fault = formulaSyntaxFault(formula); !fault.empty()) {
        return std::unexpected("set_formula refused: the formula " + strutil::Quote(formula) +
                               " cannot be stored in a workbook: " + fault);
      }
      formula = withFunctionPrefixes(formula);
      writeCell(sheet, at.Column, at.Row,
                [&](const std::string& style) { return formulaBody(formula, cached, style); });
    } else if (op.Op == "append_rows") {
      if (op.Rows.empty()) return std::unexpected("append_rows requires rows");
      const std::int64_t first = maxRow(sheet) + 1;
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), first + count - 1, "the last new row")) {
        return std::unexpected(*fault);
      }
      extendTablesBelow(book, *entry, first, count, widestRow(op.Rows));
      std::vector<RowNode> rows = buildRows(first, op.Rows);
      sheet.Rows.insert(sheet.Rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      sheet.Dirty = sheet.Reshaped = true;
    } else if (op.Op == "insert_row" || op.Op == "insert_rows") {
      if (op.Row < 1) return std::unexpected(op.Op + " requires row");
      if (op.Rows.empty()) return std::unexpected(op.Op + " requires rows");
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), std::max(op.Row, maxRow(sheet) + 1) + count - 1,
                                       "the last row after the insertion")) {
        return std::unexpected(*fault);
      }
      if (auto moved = moveReferences(book, *entry, {sheetNameOf(book, *entry), true, op.Row, count}, op.Op); !moved) {
        return std::unexpected(moved.error());
      }
      std::vector<RowNode> rows = buildRows(op.Row, op.Rows);
      sheet.Rows.insert(rowAt(sheet, op.Row), std::make_move_iterator(rows.begin()),
                        std::make_move_iterator(rows.end()));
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
      const std::int64_t next = maxCol(sheet) + 1;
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
      if (column == 0) column = next;  // nothing moved the sheet
      std::vector<std::string> cells{op.Name};
      cells.insert(cells.end(), op.Values.begin(), op.Values.end());
      for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k == 0 && strutil::Trim(cells[0]).empty()) continue;
        writeCell(sheet, column, static_cast<std::int64_t>(k + 1),
                  [&](const std::string& style) { return cellBody(cells[k], style); });
      }
    }
  }
  for (const auto& [entry, model] : book.Models) {
    if (!model.Dirty) continue;
    if (std::string* xml = book.bytes(entry)) *xml = writeSheet(model);
  }
  return writeZipArchive(book.Entries);
}

}  // namespace sellbox::docs
