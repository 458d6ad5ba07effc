// Workbook edits on the package's XML trees. Each part a plan touches is
// parsed once, every operation edits its tree, and it is written back once at
// the end, so a plan costs time in proportion to its operations. Elements are
// found by their namespace and local name, whatever prefix the writer chose
// (x:worksheet, or none), and new elements take the prefix their parent has.
// Every entry nothing changed is copied as it was.
#include <pugixml.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "docs/docs.hpp"
#include "docs/sheet_refs.hpp"
#include "docs/workbook.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

using re2::RE2;
using re2::StringPiece;

// ---------------------------------------------------------------------------
// Names by namespace.

enum class NS { Main, PackageRels, ContentTypes, Drawing, ExcelMain, DocPropsVT, Any };

bool uriIn(NS ns, std::string_view uri) {
  switch (ns) {
    case NS::Main:
      return uri == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
             uri == "http://purl.oclc.org/ooxml/spreadsheetml/main";
    case NS::PackageRels: return uri == "http://schemas.openxmlformats.org/package/2006/relationships";
    case NS::ContentTypes: return uri == "http://schemas.openxmlformats.org/package/2006/content-types";
    case NS::Drawing:
      return uri == "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" ||
             uri == "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing";
    case NS::ExcelMain: return uri == "http://schemas.microsoft.com/office/excel/2006/main";
    case NS::DocPropsVT:
      return uri == "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes" ||
             uri == "http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes";
    case NS::Any: return true;
  }
  return false;
}

std::string_view localName(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view prefixOf(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The namespace the element's prefix (or the default) stands for where it
// is; nullopt when nothing in scope declares one.
std::optional<std::string_view> namespaceOf(pugi::xml_node node) {
  const std::string_view prefix = prefixOf(node.name());
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view an(a.name());
      if (!an.starts_with("xmlns")) continue;
      if (prefix.empty() ? an.size() == 5 : (an.size() == 6 + prefix.size() && an[5] == ':' && an.substr(6) == prefix)) {
        return std::string_view(a.value());
      }
    }
  }
  return std::nullopt;
}

// Whether `n` is the element `local` of namespace `ns`. A name no declaration
// in scope binds (hand-written parts) is taken by its local name, as the
// reader takes it.
bool is(pugi::xml_node n, NS ns, std::string_view local) {
  if (n.type() != pugi::node_element || localName(n.name()) != local) return false;
  if (ns == NS::Any) return true;
  const auto uri = namespaceOf(n);
  return !uri || uriIn(ns, *uri);
}

pugi::xml_node child(pugi::xml_node parent, NS ns, std::string_view local) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (is(n, ns, local)) return n;
  }
  return {};
}

// The name a new child of `parent` in its namespace is written with.
std::string qname(pugi::xml_node parent, std::string_view local) {
  const std::string_view prefix = prefixOf(parent.name());
  return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

std::string textOf(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The element's text set in place: its one text node takes the new value
// (in the old one's memory when it fits). The tree's memory is given back
// only when the document goes, so a node made anew on every edit would grow
// it with each insertion that rewrites the references.
void setText(pugi::xml_node n, const std::string& text) {
  pugi::xml_node first = n.first_child();
  if (first && first.type() == pugi::node_pcdata && !first.next_sibling()) {
    first.set_value(text.c_str(), text.size());
    return;
  }
  while (n.first_child()) n.remove_child(n.first_child());
  n.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
}

// Every element under `top` in document order, `skip`'s content left out;
// no recursion, so a deep part costs no stack.
void forEachElement(pugi::xml_node top, pugi::xml_node skip, const std::function<void(pugi::xml_node)>& fn) {
  pugi::xml_node n = top.first_child();
  while (n) {
    const bool element = n.type() == pugi::node_element;
    if (element) fn(n);
    if (element && n != skip && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != top && !n.next_sibling()) n = n.parent();
    if (!n || n == top) break;
    n = n.next_sibling();
  }
}

std::optional<std::int64_t> decimal(std::string_view d) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  return v;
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

std::string cellRef(std::int64_t col, std::int64_t row) { return columnLetters(col) + std::to_string(row); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` with what XML cannot carry (bytes that are not UTF-8, control
// characters, U+FFFE, U+FFFF) as U+FFFD; markup is the serialiser's.
std::string xmlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? std::string("\xEF\xBF\xBD") : std::string(1, text[i]);
      ++i;
      continue;
    }
    const std::size_t valid = strutil::ValidUTF8Prefix(text.substr(i, std::min<std::size_t>(4, text.size() - i)));
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (valid < len) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    out.append(seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF" ? std::string_view("\xEF\xBF\xBD") : seq);
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parts as trees.

struct XmlPart {
  pugi::xml_document Doc;
  bool Dirty = false;
};

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

// The one bound of office package parts' depth: it keeps the walks that
// look up a name's namespace among its ancestors linear.
constexpr std::size_t kMaxPartDepth = kMaxPackageXMLDepth;

// How deep elements nest below `top`, counted as the readers count them:
// the document element is at depth 1, text and other nodes are no level.
std::size_t depthOf(pugi::xml_node top) {
  std::size_t depth = 0, deepest = 0;
  pugi::xml_node n = top.first_child();
  while (n) {
    if (n.type() == pugi::node_element) deepest = std::max(deepest, depth + 1);
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    while (n && n != top && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (!n || n == top) break;
    n = n.next_sibling();
  }
  return deepest;
}

std::string serialize(const pugi::xml_document& doc) {
  struct Writer : pugi::xml_writer {
    std::string Out;
    void write(const void* data, std::size_t size) override { Out.append(static_cast<const char*>(data), size); }
  } w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // A carriage return in text came from a character reference (the parser
  // turns literal ones into line feeds): written raw it would read back as a
  // line feed.
  if (w.Out.find('\r') == std::string::npos) return std::move(w.Out);
  std::string out;
  out.reserve(w.Out.size() + 16);
  for (char c : w.Out) {
    if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The worksheet model: the tree, with the sheet data's rows and cells indexed
// by number. A row's or cell's reference is written from its number when the
// sheet is written, so moving rows and columns is arithmetic.

struct CellNode {
  std::int64_t Col = 0;
  pugi::xml_node Node;
  bool HasRef = false;  // a cell without r keeps its markup as it was
  bool Formula = false;
  // The cell's formula element, found once: every insertion reads each
  // formula again, and finding an element by namespace walks its ancestors.
  pugi::xml_node F;
  void findFormula() {
    F = child(Node, NS::Main, "f");
    Formula = static_cast<bool>(F);
  }
};

struct RowNode {
  std::int64_t Number = 0;
  pugi::xml_node Node;
  bool HasRef = false;
  std::vector<CellNode> Cells;
};

// A range of cells that one structure owns, with the cell that holds it.
struct OwnedRange {
  A1Range Range;
  std::int64_t Col = 0, Row = 0;
  std::string Owner;  // a table's part name
};

struct SheetModel {
  XmlPart* Part = nullptr;
  pugi::xml_node Root, Data;
  std::vector<RowNode> Rows;
  bool Moved = false, Reshaped = false, AnyFormula = false, Unsorted = false;
  // Whether a shared formula may be left (none is ever written), and
  // whether any formula names a range (an array's, a shared group's).
  bool AnyShared = true, AnyRanged = false;
  // Array formulas, merged ranges and table headers, found when first asked
  // for and again after anything moved them.
  bool StructuresKnown = false;
  std::vector<OwnedRange> Arrays, Merges, Headers;
  // The cells the plan wrote (row, column), and whether it moved them all.
  // A list while the plan runs (one entry a write), sorted once at the end.
  std::vector<std::pair<std::int64_t, std::int64_t>> Written;
  bool AllChanged = false;
};

pugi::xml_node formulaOf(const CellNode& c) { return c.Formula ? c.F : pugi::xml_node(); }

// The element the schema places a new child `local` of the worksheet after:
// the last present of those that come before it.
pugi::xml_node worksheetAnchor(pugi::xml_node root, std::initializer_list<std::string_view> before) {
  pugi::xml_node last;
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    for (std::string_view name : before) {
      if (is(n, NS::Main, name)) last = n;
    }
  }
  return last;
}

std::expected<SheetModel, std::string> buildSheet(XmlPart& part, const std::string& entry) {
  const std::string fault = "read xlsx worksheet " + entry + ": malformed sheet data";
  SheetModel m;
  m.Part = &part;
  m.Root = part.Doc.document_element();
  if (!m.Root) return std::unexpected(fault);
  // A chart sheet holds no cells; only the reference walk reads it.
  if (!is(m.Root, NS::Main, "worksheet")) return m;
  m.Data = child(m.Root, NS::Main, "sheetData");
  if (!m.Data) {
    // Rows added go where the schema places the sheet data.
    const pugi::xml_node after = worksheetAnchor(m.Root, {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols"});
    const std::string name = qname(m.Root, "sheetData");
    m.Data = after ? m.Root.insert_child_after(name.c_str(), after) : m.Root.prepend_child(name.c_str());
  }
  std::int64_t lastRow = 0;
  std::string rowName, cellName;  // names already known to be rows and cells
  for (pugi::xml_node n = m.Data.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    if (rowName != n.name()) {
      if (!is(n, NS::Main, "row")) continue;
      rowName = n.name();
    }
    RowNode row;
    row.Node = n;
    if (const auto number = decimal(n.attribute("r").value()); number && *number > 0) {
      row.Number = *number;
      row.HasRef = true;
    } else {
      row.Number = lastRow + 1;
    }
    m.Unsorted = m.Unsorted || row.Number <= lastRow;
    lastRow = row.Number;
    std::int64_t lastCol = 0;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (cellName != c.name()) {
        if (!is(c, NS::Main, "c")) continue;
        cellName = c.name();
      }
      CellNode cell;
      cell.Node = c;
      const std::string_view ref = c.attribute("r").value();
      std::size_t letters = 0;
      while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
      const std::int64_t col = letters > 0 ? columnNameToNumber(ref.substr(0, letters)) : 0;
      if (col > 0) {
        cell.Col = col;
        cell.HasRef = true;
      } else {
        cell.Col = lastCol + 1;
      }
      lastCol = cell.Col;
      cell.findFormula();
      m.AnyFormula = m.AnyFormula || cell.Formula;
      m.AnyRanged = m.AnyRanged || (cell.Formula && cell.F.attribute("ref"));
      row.Cells.push_back(cell);
    }
    m.Rows.push_back(std::move(row));
  }
  if (m.Unsorted) {
    std::stable_sort(m.Rows.begin(), m.Rows.end(),
                     [](const RowNode& a, const RowNode& b) { return a.Number < b.Number; });
  }
  return m;
}

void updateDimension(SheetModel& m) {
  std::int64_t maxCol = 0, maxRow = 0;
  for (const RowNode& r : m.Rows) {
    for (const CellNode& c : r.Cells) {
      if (!c.HasRef) continue;
      maxCol = std::max(maxCol, c.Col);
      maxRow = std::max(maxRow, r.Number);
    }
  }
  if (maxCol == 0) return;
  pugi::xml_node dim = child(m.Root, NS::Main, "dimension");
  if (!dim) {
    const std::string name = qname(m.Root, "dimension");
    const pugi::xml_node pr = child(m.Root, NS::Main, "sheetPr");
    dim = pr ? m.Root.insert_child_after(name.c_str(), pr) : m.Root.prepend_child(name.c_str());
  }
  pugi::xml_attribute ref = dim.attribute("ref");
  if (!ref) ref = dim.append_attribute("ref");
  ref.set_value(("A1:" + cellRef(maxCol, maxRow)).c_str());
}

void writeSheet(SheetModel& m) {
  if (m.Moved) {
    for (RowNode& r : m.Rows) {
      if (r.HasRef) r.Node.attribute("r").set_value(static_cast<long long>(r.Number));
      for (CellNode& c : r.Cells) {
        if (c.HasRef) c.Node.attribute("r").set_value(cellRef(c.Col, r.Number).c_str());
      }
    }
  }
  if (m.Unsorted && m.Reshaped) {
    for (RowNode& r : m.Rows) m.Data.append_move(r.Node);
  }
  if (m.Reshaped) updateDimension(m);
}

// ---------------------------------------------------------------------------
// Cells as written.

void clearCell(pugi::xml_node c) {
  while (c.first_attribute()) c.remove_attribute(c.first_attribute());
  while (c.first_child()) c.remove_child(c.first_child());
}

pugi::xml_node addChild(pugi::xml_node parent, std::string_view local) {
  return parent.append_child(qname(parent, local).c_str());
}

void setStyle(pugi::xml_node c, const std::string& style) {
  if (!style.empty()) c.append_attribute("s").set_value(style.c_str());
}

void textCell(pugi::xml_node c, const std::string& v) {
  c.append_attribute("t").set_value("inlineStr");
  pugi::xml_node t = addChild(addChild(c, "is"), "t");
  if (!v.empty() && (isBlank(v.front()) || isBlank(v.back()))) t.append_attribute("xml:space").set_value("preserve");
  setText(t, xmlChars(escapeOOXMLControls(v)));
}

// A value as a spreadsheet reads it: a number only when its text stays as
// written; everything else, spaces included, text as given.
void valueCell(pugi::xml_node c, const std::string& v, const std::string& style) {
  setStyle(c, style);
  if (!v.empty() && cellNumberKeepsText(v)) {
    setText(addChild(c, "v"), v);
    return;
  }
  textCell(c, v);
}

bool readsAsNumber(std::string_view v) {
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && std::isfinite(d);
}

// A formula cell; its cached value carries the type of what it is: a
// number, a truth value (t="b"), an error (t="e") or text (t="str").
void formulaCell(pugi::xml_node c, std::string_view formula, const std::string& v, const std::string& style) {
  std::string f = strutil::Trim(formula);
  if (f.starts_with('=')) f.erase(0, 1);
  setStyle(c, style);
  const std::string upper = strutil::Upper(strutil::Trim(v));
  std::string type, cached = v;
  if (v.empty() || readsAsNumber(v)) {
  } else if (upper == "TRUE" || upper == "FALSE") {
    type = "b";
    cached = upper == "TRUE" ? "1" : "0";
  } else if (isXLSXErrorValue(v)) {
    type = "e";
    cached = upper;
  } else {
    type = "str";
    cached = escapeOOXMLControls(v);
  }
  if (!type.empty()) c.append_attribute("t").set_value(type.c_str());
  setText(addChild(c, "f"), xmlChars(f));
  if (v.empty()) return;
  pugi::xml_node vn = addChild(c, "v");
  if (type == "str" && (isBlank(v.front()) || isBlank(v.back()))) vn.append_attribute("xml:space").set_value("preserve");
  setText(vn, xmlChars(cached));
}

std::vector<RowNode>::iterator rowAt(SheetModel& m, std::int64_t number) {
  return std::lower_bound(m.Rows.begin(), m.Rows.end(), number,
                          [](const RowNode& r, std::int64_t n) { return r.Number < n; });
}

// A new row element, in front of `before` (or last in the sheet data).
RowNode newRow(SheetModel& m, std::int64_t number, pugi::xml_node before) {
  RowNode r;
  r.Number = number;
  r.HasRef = true;
  const std::string name = qname(m.Data, "row");
  r.Node = before ? m.Data.insert_child_before(name.c_str(), before) : m.Data.append_child(name.c_str());
  r.Node.append_attribute("r").set_value(static_cast<long long>(number));
  return r;
}

using CellBuilder = std::function<void(pugi::xml_node cell, const std::string& style)>;

// One cell written; `build` gets the style of the cell it replaces ("" for
// none) and fills the emptied element.
void writeCell(SheetModel& m, std::int64_t col, std::int64_t row, const CellBuilder& build) {
  auto it = rowAt(m, row);
  if (it == m.Rows.end() || it->Number != row) {
    it = m.Rows.insert(it, newRow(m, row, it == m.Rows.end() ? pugi::xml_node() : it->Node));
  }
  std::vector<CellNode>& cells = it->Cells;
  const std::string ref = cellRef(col, row);
  bool replaced = false;
  for (CellNode& c : cells) {
    if (c.Col != col) continue;
    const std::string style = c.Node.attribute("s").value();
    clearCell(c.Node);
    c.Node.append_attribute("r").set_value(ref.c_str());
    build(c.Node, style);
    c.HasRef = true;
    c.findFormula();
    m.AnyFormula = m.AnyFormula || c.Formula;
    replaced = true;
  }
  if (!replaced) {
    const auto at = std::find_if(cells.begin(), cells.end(), [&](const CellNode& c) { return c.Col > col; });
    const std::string name = qname(it->Node, "c");
    CellNode c;
    c.Col = col;
    c.HasRef = true;
    if (at != cells.end()) {
      c.Node = it->Node.insert_child_before(name.c_str(), at->Node);
    } else if (!cells.empty()) {
      c.Node = it->Node.insert_child_after(name.c_str(), cells.back().Node);
    } else {
      c.Node = it->Node.prepend_child(name.c_str());
    }
    c.Node.append_attribute("r").set_value(ref.c_str());
    build(c.Node, "");
    c.findFormula();
    m.AnyFormula = m.AnyFormula || c.Formula;
    cells.insert(at, c);
  }
  m.Written.emplace_back(row, col);
  m.Part->Dirty = m.Reshaped = true;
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

// New rows numbered from `first`, placed in front of the first row numbered
// past them (or last).
void insertRows(SheetModel& m, std::int64_t first, const std::vector<std::vector<std::string>>& rows) {
  auto at = rowAt(m, first);
  const pugi::xml_node before = at == m.Rows.end() ? pugi::xml_node() : at->Node;
  std::vector<RowNode> built;
  built.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowNode r = newRow(m, first + static_cast<std::int64_t>(i), before);
    r.Cells.reserve(rows[i].size());
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      CellNode c;
      c.Col = static_cast<std::int64_t>(k + 1);
      c.HasRef = true;
      c.Node = addChild(r.Node, "c");
      c.Node.append_attribute("r").set_value(cellRef(c.Col, r.Number).c_str());
      valueCell(c.Node, rows[i][k], "");
      // Once the sheet moved, every formula reading it counts as stale
      // anyway: its cells need no list.
      if (!m.AllChanged) m.Written.emplace_back(r.Number, c.Col);
      r.Cells.push_back(c);
    }
    built.push_back(std::move(r));
  }
  m.Rows.insert(at, std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  m.Part->Dirty = m.Reshaped = true;
}

std::int64_t widestRow(const std::vector<std::vector<std::string>>& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<std::int64_t>(n);
}

// ---------------------------------------------------------------------------
// The package.

struct Book {
  std::vector<ZipEntry> Entries;
  std::map<std::string, std::size_t> Index;  // entry name -> position
  std::vector<std::string> SheetOrder;
  std::map<std::string, std::string> SheetEntry;
  std::map<std::string, std::unique_ptr<XmlPart>> Parts;  // parts parsed so far
  std::map<std::string, SheetModel> Models;               // worksheets read so far, by entry

  std::string* bytes(const std::string& name) {
    const auto it = Index.find(name);
    return it == Index.end() ? nullptr : &Entries[it->second].second;
  }
  // The part's tree, parsed on first use; nullptr for a part the package
  // lacks.
  std::expected<XmlPart*, std::string> part(const std::string& name) {
    if (auto it = Parts.find(name); it != Parts.end()) return it->second.get();
    const std::string* text = bytes(name);
    if (text == nullptr) return nullptr;
    auto p = std::make_unique<XmlPart>();
    const pugi::xml_parse_result parsed =
        p->Doc.load_buffer(text->data(), text->size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed || !p->Doc.document_element()) {
      return std::unexpected("read xlsx part " + name + ": not well-formed XML (" + parsed.description() + ")");
    }
    if (depthOf(p->Doc) > kMaxPartDepth) {
      // Refused as every reader of the package refuses it.
      refuseDocumentDepth("XML elements nest past " + std::to_string(kMaxPartDepth) + " levels in part " + name);
      return std::unexpected("read xlsx part " + name + ": XML elements nest past " + std::to_string(kMaxPartDepth) +
                             " levels");
    }
    return Parts.emplace(name, std::move(p)).first->second.get();
  }
  std::expected<SheetModel*, std::string> model(const std::string& entry) {
    if (auto it = Models.find(entry); it != Models.end()) return &it->second;
    auto p = part(entry);
    if (!p || *p == nullptr) return std::unexpected(p ? "worksheet not found: " + entry : p.error());
    auto built = buildSheet(**p, entry);
    if (!built) return std::unexpected(built.error());
    return &Models.emplace(entry, std::move(*built)).first->second;
  }
  void remove(const std::string& name) {
    std::erase_if(Entries, [&](const ZipEntry& e) { return e.first == name; });
    Parts.erase(name);
    Index.clear();
    for (std::size_t i = 0; i < Entries.size(); ++i) Index.emplace(Entries[i].first, i);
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
  std::expected<void, std::string> flush() {
    for (auto& [entry, model] : Models) {
      if (model.Part->Dirty) writeSheet(model);
    }
    for (auto& [name, p] : Parts) {
      if (!p->Dirty) continue;
      if (std::string* b = bytes(name)) *b = serialize(p->Doc);
    }
    return {};
  }
};

// The refusal of sheet `name`, which the workbook does not have: its
// sheets named, so the plan can name one (a workbook saved by another
// program may call its only sheet after the file, not "Sheet1").
std::string sheetNotFound(const Book& book, const std::string& name) {
  std::vector<std::string> names;
  for (const std::string& n : book.SheetOrder) names.push_back(strutil::Quote(n));
  return "worksheet not found: " + name + "; the workbook's sheets are " + strutil::Join(names, ", ");
}

std::expected<std::string, std::string> chooseSheet(const Book& book, const ApplyOperation& op) {
  std::string name = strutil::Trim(op.Sheet);
  if (name.empty()) name = strutil::Trim(op.Target);
  if (name.empty() && !book.SheetOrder.empty()) name = book.SheetOrder.front();
  const auto it = book.SheetEntry.find(name);
  if (it == book.SheetEntry.end()) return std::unexpected(sheetNotFound(book, name));
  if (it->second.empty()) return std::unexpected("worksheet not found: " + name);
  if (!book.Index.contains(it->second)) return std::unexpected("worksheet not found: " + it->second);
  return it->second;
}

// The relationship part of package entry `entry`.
std::string relsOf(const std::string& entry) {
  const std::size_t slash = entry.rfind('/');
  return entry.substr(0, slash + 1) + "_rels/" + entry.substr(slash + 1) + ".rels";
}

// Each relationship of part `entry` whose type ends in "/" + `kind`.
std::expected<std::vector<pugi::xml_node>, std::string> relationships(Book& book, const std::string& entry,
                                                                     const std::string& kind) {
  std::vector<pugi::xml_node> out;
  auto rels = book.part(relsOf(entry));
  if (!rels) return std::unexpected(rels.error());
  if (*rels == nullptr) return out;
  const std::string suffix = "/" + kind;
  for (pugi::xml_node r = (*rels)->Doc.document_element().first_child(); r; r = r.next_sibling()) {
    if (is(r, NS::PackageRels, "Relationship") && std::string_view(r.attribute("Type").value()).ends_with(suffix)) {
      out.push_back(r);
    }
  }
  return out;
}

// The package entries that belong to a worksheet part by its relationships
// of type `kind` ("table", ...), as entry names.
std::expected<std::vector<std::string>, std::string> sheetRelated(Book& book, const std::string& sheetEntry,
                                                                  const std::string& kind) {
  auto rels = relationships(book, sheetEntry, kind);
  if (!rels) return std::unexpected(rels.error());
  std::vector<std::string> out;
  const std::vector<std::string> dir = strutil::Split(sheetEntry.substr(0, sheetEntry.rfind('/')), "/");
  for (pugi::xml_node r : *rels) {
    if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
    const std::string_view target = r.attribute("Target").value();
    std::vector<std::string> parts = target.starts_with('/') ? std::vector<std::string>() : dir;
    for (const std::string& seg : strutil::Split(target, "/")) {
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.push_back(seg);
      }
    }
    out.push_back(strutil::Join(parts, "/"));
  }
  return out;
}

// Rewrites one text in place: `fn` returns the new text or nullopt to keep it.
using TextEdit = std::function<std::optional<std::string>(const std::string&)>;

bool editText(XmlPart& p, pugi::xml_node n, const TextEdit& fn) {
  auto out = fn(textOf(n));
  if (!out) return false;
  setText(n, xmlChars(*out));
  p.Dirty = true;
  return true;
}

bool editAttr(XmlPart& p, pugi::xml_node n, const char* name, const TextEdit& fn) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return false;
  auto out = fn(a.value());
  if (!out) return false;
  a.set_value(xmlChars(*out).c_str());
  p.Dirty = true;
  return true;
}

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

bool isTableFormula(pugi::xml_node n) {
  return is(n, NS::Main, "calculatedColumnFormula") || is(n, NS::Main, "totalsRowFormula");
}

// Every place of the package that names a sheet, a row or a column: cell
// formulas, conditional formats and validations, hyperlinks (a location or a
// relationship target "#Sheet!A1"), table formulas, defined names, chart
// series, pivot sources and the package's sheet titles. Renames and
// insertions both go through it, so none is missed by one.
std::expected<void, std::string> walkReferences(Book& book, const RefVisitor& v) {
  const TextEdit global = [&](const std::string& text) { return v.Formula(text, ""); };
  std::set<std::string> tablesSeen;
  for (const std::string& entry : book.sheetEntries()) {
    auto model = book.model(entry);
    if (!model) return std::unexpected(model.error());
    SheetModel& s = **model;
    XmlPart& part = *s.Part;
    const TextEdit local = [&](const std::string& text) { return v.Formula(text, entry); };
    if (s.AnyFormula) {
      for (RowNode& r : s.Rows) {
        for (CellNode& c : r.Cells) {
          if (pugi::xml_node f = formulaOf(c)) editText(part, f, local);
        }
      }
    }
    forEachElement(s.Root, s.Data, [&](pugi::xml_node n) {
      if (is(n, NS::Main, "formula") || is(n, NS::Main, "formula1") || is(n, NS::Main, "formula2") ||
          is(n, NS::ExcelMain, "f")) {
        editText(part, n, local);
      } else if (is(n, NS::Main, "hyperlink")) {
        editAttr(part, n, "location", local);
      }
    });
    auto links = relationships(book, entry, "hyperlink");
    if (!links) return std::unexpected(links.error());
    for (pugi::xml_node rel : *links) {
      const std::string target = rel.attribute("Target").value();
      if (!target.starts_with('#')) continue;
      if (const auto moved = local(target.substr(1))) {
        rel.attribute("Target").set_value(("#" + xmlChars(*moved)).c_str());
        (*book.part(relsOf(entry)))->Dirty = true;
      }
    }
    // A table's formulas read cells of the sheet the table sits on.
    auto tables = sheetRelated(book, entry, "table");
    if (!tables) return std::unexpected(tables.error());
    for (const std::string& name : *tables) {
      auto table = book.part(name);
      if (!table) return std::unexpected(table.error());
      if (*table == nullptr || !tablesSeen.insert(name).second) continue;
      forEachElement((*table)->Doc, {}, [&](pugi::xml_node n) {
        if (isTableFormula(n)) editText(**table, n, local);
      });
    }
  }
  auto wb = book.part("xl/workbook.xml");
  if (!wb) return std::unexpected(wb.error());
  if (*wb != nullptr) {
    forEachElement((*wb)->Doc, {}, [&](pugi::xml_node n) {
      if (is(n, NS::Main, "definedName")) editText(**wb, n, global);
    });
  }
  std::vector<std::string> names;
  for (const auto& [name, bytes] : book.Entries) {
    if (!name.ends_with(".xml")) continue;
    if ((name.starts_with("xl/charts/") && !name.starts_with("xl/charts/_rels/")) ||
        (name.starts_with("xl/tables/") && !tablesSeen.contains(name)) ||
        (name.starts_with("xl/pivotCache/pivotCacheDefinition") && v.Source) || (name == "docProps/app.xml" && v.Title)) {
      names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    auto p = book.part(name);
    if (!p) return std::unexpected(p.error());
    if (*p == nullptr) continue;
    XmlPart& part = **p;
    if (name.starts_with("xl/charts/")) {
      // A chart's series and labels, in whatever chart namespace they are
      // written (c:f, c15:f, or f under a default namespace).
      forEachElement(part.Doc, {}, [&](pugi::xml_node n) {
        if (is(n, NS::Any, "f")) editText(part, n, global);
      });
    } else if (name.starts_with("xl/tables/")) {
      forEachElement(part.Doc, {}, [&](pugi::xml_node n) {
        if (isTableFormula(n)) editText(part, n, global);
      });
    } else if (name.starts_with("xl/pivotCache/")) {
      forEachElement(part.Doc, {}, [&](pugi::xml_node n) {
        if (!is(n, NS::Main, "worksheetSource")) return;
        std::string sheet = n.attribute("sheet").value(), ref = n.attribute("ref").value();
        const std::string sheetBefore = sheet, refBefore = ref;
        if (sheet.empty() || !v.Source(sheet, ref)) return;
        if (sheet != sheetBefore) n.attribute("sheet").set_value(xmlChars(sheet).c_str());
        if (ref != refBefore && n.attribute("ref")) n.attribute("ref").set_value(xmlChars(ref).c_str());
        part.Dirty = true;
      });
    } else {
      forEachElement(part.Doc, {}, [&](pugi::xml_node n) {
        if (is(n, NS::DocPropsVT, "lpstr")) editText(part, n, v.Title);
      });
    }
  }
  return {};
}

// Each shared formula of group `si` (every group when empty) that `pick`
// takes written out per cell: each member gets its master's text moved by
// its distance from the master.
void unshareFormulas(SheetModel& m, const std::function<bool(const std::string& masterText)>& pick,
                     const std::string& onlyGroup = {}) {
  if (!m.AnyFormula || !m.AnyShared) return;
  struct Master {
    std::int64_t Col = 0, Row = 0;
    std::string Text;
  };
  std::map<std::string, Master> masters;
  auto shared = [&](const CellNode& c) -> pugi::xml_node {
    pugi::xml_node f = formulaOf(c);
    if (!f || std::string_view(f.attribute("t").value()) != "shared") return {};
    if (!onlyGroup.empty() && f.attribute("si").value() != onlyGroup) return {};
    return f;
  };
  bool anyShared = false;
  for (RowNode& r : m.Rows) {
    for (CellNode& c : r.Cells) {
      const pugi::xml_node f = shared(c);
      if (!f) continue;
      anyShared = true;
      const std::string text = textOf(f);
      if (strutil::Trim(text).empty() || !pick(text)) continue;
      masters.emplace(f.attribute("si").value(), Master{c.Col, r.Number, text});
    }
  }
  // A sheet with no shared formula left is not searched again.
  if (onlyGroup.empty() && !anyShared) m.AnyShared = false;
  if (masters.empty()) return;
  for (RowNode& r : m.Rows) {
    for (CellNode& c : r.Cells) {
      pugi::xml_node f = shared(c);
      if (!f) continue;
      const auto master = masters.find(f.attribute("si").value());
      if (master == masters.end()) continue;
      const Master& mm = master->second;
      while (f.first_attribute()) f.remove_attribute(f.first_attribute());
      setText(f, xmlChars(translateFormula(mm.Text, c.Col - mm.Col, r.Number - mm.Row)));
    }
  }
  m.Part->Dirty = true;
}

// The notes of a legacy drawing moved with their cells: a note whose
// anchor cell (Row, Column, counted from 0) is at or past the insertion
// moves, its box (Anchor: column, offset, row, offset, twice) with it. The
// drawing is kept as text: its writers leave tags open that XML would close.
std::string replaceEach(std::string_view text, const RE2& re,
                        const std::function<std::string(const std::vector<StringPiece>&)>& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> groups(static_cast<std::size_t>(n));
  std::string out;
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

// The shapes and charts of a drawing moved with the cells they sit on, as a
// spreadsheet program moves them: a two-cell anchor's corners each move when
// at or past the insertion (so one that spans it grows), a one-cell anchor
// moves whole with its first corner, an absolute one stays.
void shiftDrawingAnchors(XmlPart& p, const SheetInsertion& ins) {
  const char* axis = ins.Rows ? "row" : "col";
  auto index = [&](pugi::xml_node corner) -> pugi::xml_node { return child(corner, NS::Drawing, axis); };
  auto at = [&](pugi::xml_node n) -> std::optional<std::int64_t> {
    return n ? decimal(strutil::Trim(textOf(n))) : std::nullopt;
  };
  auto move = [&](pugi::xml_node n, std::int64_t v) {
    setText(n, std::to_string(v + ins.By));
    p.Dirty = true;
  };
  for (pugi::xml_node a = p.Doc.document_element().first_child(); a; a = a.next_sibling()) {
    const bool two = is(a, NS::Drawing, "twoCellAnchor");
    if (!two && !is(a, NS::Drawing, "oneCellAnchor")) continue;
    const std::string_view editAs = a.attribute("editAs").value();
    if (two && editAs == "absolute") continue;
    const pugi::xml_node from = index(child(a, NS::Drawing, "from"));
    const pugi::xml_node to = two ? index(child(a, NS::Drawing, "to")) : pugi::xml_node();
    const auto f = at(from), t = at(to);
    const bool fromMoves = f && *f + 1 >= ins.At;
    if (fromMoves) move(from, *f);
    if (t && (editAs == "oneCell" ? fromMoves : *t + 1 >= ins.At)) move(to, *t);
  }
}

// The cell references in r attributes outside the sheet data (cell watches)
// moved as the rows and columns are.
std::optional<std::string> shiftCellAttr(const std::string& value, const SheetInsertion& ins) {
  std::size_t letters = 0;
  while (letters < value.size() && value[letters] >= 'A' && value[letters] <= 'Z') ++letters;
  const auto row = decimal(std::string_view(value).substr(letters));
  const std::int64_t col = letters > 0 ? columnNameToNumber(value.substr(0, letters)) : 0;
  if (col == 0 || !row) return std::nullopt;
  if (ins.Rows) return *row >= ins.At ? std::optional<std::string>(cellRef(col, *row + ins.By)) : std::nullopt;
  return col >= ins.At ? std::optional<std::string>(cellRef(col + ins.By, *row)) : std::nullopt;
}

// The workbook asks for a recalculation when it is next opened.
std::expected<void, std::string> requestRecalculation(Book& book) {
  auto wb = book.part("xl/workbook.xml");
  if (!wb) return std::unexpected(wb.error());
  if (*wb == nullptr) return {};
  pugi::xml_node root = (*wb)->Doc.document_element();
  pugi::xml_node calc = child(root, NS::Main, "calcPr");
  if (!calc) {
    // The schema places calcPr right after the defined names (or what
    // precedes them).
    pugi::xml_node after;
    for (const char* name : {"definedNames", "externalReferences", "functionGroups", "sheets"}) {
      if ((after = child(root, NS::Main, name))) break;
    }
    const std::string q = qname(root, "calcPr");
    calc = after ? root.insert_child_after(q.c_str(), after) : root.append_child(q.c_str());
  }
  (*wb)->Dirty = true;
  // Every insertion of a plan asks again; an attribute made anew each time
  // would stay in the tree's memory.
  if (calc.first_attribute() == calc.attribute("fullCalcOnLoad") && std::string_view(calc.first_attribute().value()) == "1") {
    return {};
  }
  calc.remove_attribute("fullCalcOnLoad");
  calc.prepend_attribute("fullCalcOnLoad").set_value("1");
  (*wb)->Dirty = true;
  return {};
}

// The calculation chain lists cells by their places; once they moved it
// would name the wrong ones, so it goes.
std::expected<void, std::string> dropCalcChain(Book& book) {
  if (!book.Index.contains("xl/calcChain.xml")) return {};
  book.remove("xl/calcChain.xml");
  auto types = book.part("[Content_Types].xml");
  if (!types) return std::unexpected(types.error());
  if (*types != nullptr) {
    pugi::xml_node root = (*types)->Doc.document_element();
    for (pugi::xml_node o = root.first_child(); o;) {
      const pugi::xml_node next = o.next_sibling();
      if (is(o, NS::ContentTypes, "Override") && std::string_view(o.attribute("PartName").value()) == "/xl/calcChain.xml") {
        root.remove_child(o);
        (*types)->Dirty = true;
      }
      o = next;
    }
  }
  auto rels = book.part("xl/_rels/workbook.xml.rels");
  if (!rels) return std::unexpected(rels.error());
  if (*rels != nullptr) {
    pugi::xml_node root = (*rels)->Doc.document_element();
    for (pugi::xml_node r = root.first_child(); r;) {
      const pugi::xml_node next = r.next_sibling();
      if (is(r, NS::PackageRels, "Relationship") &&
          std::string_view(r.attribute("Target").value()).ends_with("calcChain.xml")) {
        root.remove_child(r);
        (*rels)->Dirty = true;
      }
      r = next;
    }
  }
  return {};
}

std::optional<std::string> areaEdit(const std::string& text, const SheetInsertion& ins) {
  std::string moved = shiftAreaList(text, ins);
  return moved == text ? std::nullopt : std::optional<std::string>(std::move(moved));
}

// An insertion's references moved everywhere a spreadsheet program moves
// them: the reference walk's places, and on the edited sheet its cells, merged
// ranges, conditional formats, data validations, hyperlinks, selections,
// tables, notes and drawings. A frozen pane stays where it is when the
// insertion lies past the frozen rows (or columns). The calculation chain
// goes, and the workbook asks for a recalculation on load (a range that grew
// around new rows has a stale cached value).
std::expected<void, std::string> moveReferences(Book& book, const std::string& editedEntry,
                                                const SheetInsertion& ins, const std::string& op) {
  auto tables = sheetRelated(book, editedEntry, "table");
  if (!tables) return std::unexpected(tables.error());
  // Tables first: a column inserted through a table would need a new table column.
  if (!ins.Rows) {
    for (const std::string& name : *tables) {
      auto table = book.part(name);
      if (!table) return std::unexpected(table.error());
      if (*table == nullptr) continue;
      const pugi::xml_node root = (*table)->Doc.document_element();
      const A1Range r = parseA1Range(root.attribute("ref").value());
      if (r.ok && r.FirstColumn < ins.At && ins.At <= r.LastColumn) {
        return std::unexpected(op + " refused: column " + columnLetters(ins.At) + " falls inside table " +
                               root.attribute("name").value());
      }
    }
  }
  auto edited = book.model(editedEntry);
  if (!edited) return std::unexpected(edited.error());
  SheetModel& sheet = **edited;
  // A shared group is unshared when it lives on the edited sheet or its text
  // points there: an insertion between its cells would give the members
  // other distances than their references moved.
  for (const std::string& entry : book.sheetEntries()) {
    auto m = book.model(entry);
    if (!m) return std::unexpected(m.error());
    const bool onSheet = entry == editedEntry;
    unshareFormulas(**m, [&](const std::string& text) { return onSheet || shiftFormulaRefs(text, ins, false).Mentions; });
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

  XmlPart& part = *sheet.Part;
  const TextEdit areas = [&](const std::string& text) { return areaEdit(text, ins); };
  if (sheet.AnyFormula && sheet.AnyRanged) {
    // Array formulas name the range they fill.
    for (RowNode& r : sheet.Rows) {
      for (CellNode& c : r.Cells) {
        if (pugi::xml_node f = formulaOf(c)) editAttr(part, f, "ref", areas);
      }
    }
  }
  static constexpr std::string_view kAreaTags[] = {"mergeCell",   "hyperlink",      "autoFilter",   "sortState",
                                                   "sortCondition", "conditionalFormatting", "dataValidation",
                                                   "selection",   "protectedRange", "ignoredError"};
  forEachElement(sheet.Root, sheet.Data, [&](pugi::xml_node n) {
    if (n == sheet.Data) return;
    if (is(n, NS::Main, "pane")) {
      const std::string_view state = n.attribute("state").value();
      if (state == "frozen" || state == "frozenSplit") {
        double split = 0;
        const std::string_view text = n.attribute(ins.Rows ? "ySplit" : "xSplit").value();
        (void)std::from_chars(text.data(), text.data() + text.size(), split);
        // New rows under the frozen ones leave the frozen part and the first
        // row under it as they were.
        if (static_cast<double>(ins.At) > split) return;
      }
      editAttr(part, n, "topLeftCell", areas);
      return;
    }
    if (is(n, NS::ExcelMain, "sqref")) {
      editText(part, n, areas);
      return;
    }
    if (!ins.Rows && is(n, NS::Main, "col")) {
      // Column widths move with their columns.
      const auto lo = decimal(n.attribute("min").value()), hi = decimal(n.attribute("max").value());
      if (lo && hi && *hi >= ins.At) {
        n.attribute("min").set_value(static_cast<long long>(*lo >= ins.At ? *lo + ins.By : *lo));
        n.attribute("max").set_value(static_cast<long long>(*hi + ins.By));
        part.Dirty = true;
      }
      return;
    }
    for (std::string_view tag : kAreaTags) {
      if (!is(n, NS::Main, tag)) continue;
      for (const char* attr : {"ref", "sqref", "activeCell", "topLeftCell"}) editAttr(part, n, attr, areas);
      break;
    }
    editAttr(part, n, "r", [&](const std::string& v) { return shiftCellAttr(v, ins); });
  });
  if (ins.Rows) {
    for (RowNode& r : sheet.Rows) {
      if (r.Number >= ins.At) r.Number += ins.By;
    }
  } else {
    // Row spans are only hints, and would now be wrong.
    for (RowNode& r : sheet.Rows) {
      r.Node.remove_attribute("spans");
      for (CellNode& c : r.Cells) {
        if (c.HasRef && c.Col >= ins.At) c.Col += ins.By;
      }
    }
  }
  part.Dirty = sheet.Moved = sheet.Reshaped = sheet.AllChanged = true;
  sheet.StructuresKnown = false;
  for (const std::string& name : *tables) {
    auto table = book.part(name);
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) continue;
    forEachElement((*table)->Doc, {}, [&](pugi::xml_node n) {
      if (is(n, NS::Main, "table") || is(n, NS::Main, "autoFilter") || is(n, NS::Main, "sortState") ||
          is(n, NS::Main, "sortCondition")) {
        editAttr(**table, n, "ref", areas);
      }
    });
  }
  // Notes sit on their cells: the comments part names each by its cell, the
  // note's drawing by its 0-based row and column and the box around it.
  for (const char* kind : {"comments", "threadedComment"}) {
    auto parts = sheetRelated(book, editedEntry, kind);
    if (!parts) return std::unexpected(parts.error());
    for (const std::string& name : *parts) {
      auto p = book.part(name);
      if (!p) return std::unexpected(p.error());
      if (*p == nullptr) continue;
      forEachElement((*p)->Doc, {}, [&](pugi::xml_node n) {
        if (is(n, NS::Main, "comment") || is(n, NS::Any, "threadedComment")) editAttr(**p, n, "ref", areas);
      });
    }
  }
  auto vmls = sheetRelated(book, editedEntry, "vmlDrawing");
  if (!vmls) return std::unexpected(vmls.error());
  for (const std::string& name : *vmls) {
    if (std::string* vml = book.bytes(name)) *vml = shiftNoteDrawings(*vml, ins);
  }
  auto drawings = sheetRelated(book, editedEntry, "drawing");
  if (!drawings) return std::unexpected(drawings.error());
  for (const std::string& name : *drawings) {
    auto p = book.part(name);
    if (!p) return std::unexpected(p.error());
    if (*p != nullptr) shiftDrawingAnchors(**p, ins);
  }
  if (auto asked = requestRecalculation(book); !asked) return asked;
  return dropCalcChain(book);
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
std::expected<void, std::string> extendTablesBelow(Book& book, SheetModel& sheet, const std::string& entry,
                                                   std::int64_t first, std::int64_t count, std::int64_t width) {
  auto tables = sheetRelated(book, entry, "table");
  if (!tables) return std::unexpected(tables.error());
  const std::int64_t last = first + count - 1;
  for (const std::string& name : *tables) {
    auto table = book.part(name);
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) continue;
    pugi::xml_node root = (*table)->Doc.document_element();
    const A1Range r = parseA1Range(root.attribute("ref").value());
    if (!r.ok || decimal(root.attribute("totalsRowCount").value()).value_or(0) > 0 || r.LastRow + 1 != first ||
        r.FirstColumn > width) {
      continue;
    }
    root.attribute("ref").set_value(formatA1Range(r.FirstColumn, r.FirstRow, r.LastColumn, last).c_str());
    if (pugi::xml_node filter = child(root, NS::Main, "autoFilter")) {
      const A1Range f = parseA1Range(filter.attribute("ref").value());
      if (f.ok) filter.attribute("ref").set_value(formatA1Range(f.FirstColumn, f.FirstRow, f.LastColumn, last).c_str());
    }
    (*table)->Dirty = true;
    sheet.StructuresKnown = false;
  }
  return {};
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

// ---------------------------------------------------------------------------
// Structures a cell write can disturb.

bool inside(const A1Range& r, std::int64_t col, std::int64_t row) {
  return r.ok && r.FirstColumn <= col && col <= r.LastColumn && r.FirstRow <= row && row <= r.LastRow;
}

std::expected<void, std::string> learnStructures(Book& book, SheetModel& m, const std::string& entry) {
  if (m.StructuresKnown) return {};
  m.Arrays.clear();
  m.Merges.clear();
  m.Headers.clear();
  if (m.AnyFormula && m.AnyRanged) {
    for (const RowNode& r : m.Rows) {
      for (const CellNode& c : r.Cells) {
        const pugi::xml_node f = formulaOf(c);
        if (!f || std::string_view(f.attribute("t").value()) != "array") continue;
        const A1Range range = parseA1Range(f.attribute("ref").value());
        if (range.ok) m.Arrays.push_back({range, c.Col, r.Number, {}});
      }
    }
  }
  if (const pugi::xml_node merges = child(m.Root, NS::Main, "mergeCells")) {
    for (pugi::xml_node n = merges.first_child(); n; n = n.next_sibling()) {
      if (!is(n, NS::Main, "mergeCell")) continue;
      const A1Range range = parseA1Range(n.attribute("ref").value());
      if (range.ok) m.Merges.push_back({range, range.FirstColumn, range.FirstRow, {}});
    }
  }
  auto tables = sheetRelated(book, entry, "table");
  if (!tables) return std::unexpected(tables.error());
  for (const std::string& name : *tables) {
    auto table = book.part(name);
    if (!table) return std::unexpected(table.error());
    if (*table == nullptr) continue;
    const pugi::xml_node root = (*table)->Doc.document_element();
    const A1Range range = parseA1Range(root.attribute("ref").value());
    if (!range.ok || decimal(root.attribute("headerRowCount").value()).value_or(1) == 0) continue;
    m.Headers.push_back({{range.FirstColumn, range.FirstRow, range.LastColumn, range.FirstRow, true},
                         range.FirstColumn, range.FirstRow, name});
  }
  m.StructuresKnown = true;
  return {};
}

// The refusal (or the carrying through) of a write of cell (col, row) that
// the sheet's structures own: a cell inside another cell's array formula or
// hidden under a merged range is refused; a table header's new text renames
// its column; a shared formula's group is written out per cell first, so no
// other member loses its formula.
struct CellWrite {
  std::string Op;
  std::size_t Number = 0;  // the operation's place in the plan, from 1
  std::int64_t Col = 0, Row = 0;
  bool Formula = false;
  std::string Value;
  // A formula in braces: the array formula the cell starts, rewritten over
  // its range.
  bool WholeArray = false;
};

// A refusal named by the operation's place in the plan (from 1), as the plan
// decoder names the operations it refuses.
std::string operationRefusal(std::size_t number, const std::string& op, const std::string& why) {
  return "docs apply plan operation " + std::to_string(number) + " (" + op + "): " + why;
}

// An insertion through an array formula would change part of it, which a
// spreadsheet program refuses.
std::expected<void, std::string> checkInsertion(Book& book, SheetModel& m, const std::string& entry,
                                                const SheetInsertion& ins, const std::string& op, std::size_t number) {
  if (auto known = learnStructures(book, m, entry); !known) return known;
  for (const OwnedRange& a : m.Arrays) {
    const std::int64_t first = ins.Rows ? a.Range.FirstRow : a.Range.FirstColumn;
    const std::int64_t last = ins.Rows ? a.Range.LastRow : a.Range.LastColumn;
    if (first < ins.At && ins.At <= last) {
      return std::unexpected(operationRefusal(
          number, op,
          (ins.Rows ? "row " + std::to_string(ins.At) : "column " + columnLetters(ins.At)) +
              " falls inside the array formula " +
              formatA1Range(a.Range.FirstColumn, a.Range.FirstRow, a.Range.LastColumn, a.Range.LastRow) + " of cell " +
              cellRef(a.Col, a.Row) + ", which changes only as a whole"));
    }
  }
  return {};
}

std::string refusal(const CellWrite& w, const std::string& why) {
  return operationRefusal(w.Number, w.Op, "cell " + cellRef(w.Col, w.Row) + " " + why);
}

CellNode* findCell(SheetModel& m, std::int64_t col, std::int64_t row) {
  auto it = rowAt(m, row);
  if (it == m.Rows.end() || it->Number != row) return nullptr;
  for (CellNode& c : it->Cells) {
    if (c.Col == col) return &c;
  }
  return nullptr;
}

// Checks a cell write against the sheet's structures, and returns what the
// write must do to the table it names (the table part and column index),
// if any.
struct HeaderRename {
  std::string Table, Name;  // the table's part and the name formulas call it by
  std::size_t Column = 0;
};

std::expected<std::optional<HeaderRename>, std::string> checkCellWrite(Book& book, SheetModel& m,
                                                                       const std::string& entry, const CellWrite& w) {
  if (auto known = learnStructures(book, m, entry); !known) return std::unexpected(known.error());
  bool startsArray = false;
  for (const OwnedRange& a : m.Arrays) {
    if (!inside(a.Range, w.Col, w.Row)) continue;
    const std::string range =
        formatA1Range(a.Range.FirstColumn, a.Range.FirstRow, a.Range.LastColumn, a.Range.LastRow);
    if (a.Col != w.Col || a.Row != w.Row) {
      return std::unexpected(refusal(w, "lies inside the array formula " + range + " of cell " + cellRef(a.Col, a.Row) +
                                            "; an array formula is changed as a whole, from its first cell"));
    }
    startsArray = true;
    // Written alone, the first cell would take the array with it and leave
    // the rest of its range empty.
    if (!w.WholeArray && (a.Range.FirstColumn != a.Range.LastColumn || a.Range.FirstRow != a.Range.LastRow)) {
      return std::unexpected(refusal(w, "starts the array formula " + range +
                                            ", whose other cells a write of this cell alone would empty; rewrite the "
                                            "array as a whole with set_formula and its new formula in braces "
                                            "({=...})"));
    }
  }
  if (w.WholeArray && !startsArray) {
    return std::unexpected(refusal(w, "starts no array formula; a formula in braces ({=...}) rewrites the array "
                                      "formula of the cell it starts"));
  }
  for (const OwnedRange& g : m.Merges) {
    if (inside(g.Range, w.Col, w.Row) && (g.Col != w.Col || g.Row != w.Row)) {
      return std::unexpected(refusal(w, "is hidden under the merged range " +
                                            formatA1Range(g.Range.FirstColumn, g.Range.FirstRow, g.Range.LastColumn,
                                                          g.Range.LastRow) +
                                            "; write its first cell " + cellRef(g.Col, g.Row) + " instead"));
    }
  }
  for (const OwnedRange& h : m.Headers) {
    if (!inside(h.Range, w.Col, w.Row)) continue;
    auto table = book.part(h.Owner);
    if (!table || *table == nullptr) continue;
    const pugi::xml_node root = (*table)->Doc.document_element();
    const std::string tableName = root.attribute("displayName").value()[0] != '\0'
                                      ? root.attribute("displayName").value()
                                      : root.attribute("name").value();
    if (w.Formula) {
      return std::unexpected(refusal(w, "is a header of table " + tableName + ", which holds a column name, not a formula"));
    }
    const std::string name = strutil::Trim(w.Value);
    if (name.empty()) return std::unexpected(refusal(w, "is a header of table " + tableName + ", whose columns need a name"));
    const auto index = static_cast<std::size_t>(w.Col - h.Range.FirstColumn);
    std::size_t k = 0;
    for (pugi::xml_node c : child(root, NS::Main, "tableColumns").children()) {
      if (!is(c, NS::Main, "tableColumn")) continue;
      if (k++ != index && strutil::EqualFold(c.attribute("name").value(), name)) {
        return std::unexpected(
            refusal(w, "is a header of table " + tableName + ", which has a column named " + strutil::Quote(name) + " already"));
      }
    }
    return HeaderRename{h.Owner, tableName, index};
  }
  return std::nullopt;
}

// What a cell write does to what the cell held: a shared formula's group is
// written out per cell, so its other members keep their formulas; the cells
// an overwritten array formula filled lose the results it left there.
void releaseCell(SheetModel& m, std::int64_t col, std::int64_t row) {
  CellNode* c = findCell(m, col, row);
  if (c == nullptr) return;
  const pugi::xml_node f = formulaOf(*c);
  if (!f) return;
  const std::string_view type = f.attribute("t").value();
  if (type == "shared") {
    unshareFormulas(m, [](const std::string&) { return true; }, f.attribute("si").value());
  } else if (type == "array") {
    const A1Range range = parseA1Range(f.attribute("ref").value());
    for (RowNode& r : m.Rows) {
      if (r.Number < range.FirstRow || r.Number > range.LastRow) continue;
      for (CellNode& other : r.Cells) {
        if (!inside(range, other.Col, r.Number) || (other.Col == col && r.Number == row) || other.Formula) continue;
        const std::string style = other.Node.attribute("s").value();
        clearCell(other.Node);
        other.Node.append_attribute("r").set_value(cellRef(other.Col, r.Number).c_str());
        setStyle(other.Node, style);
        m.Written.emplace_back(r.Number, other.Col);
      }
    }
    m.StructuresKnown = false;
    m.Part->Dirty = true;
  }
}

// A header's new text names its table column, and the structured
// references to the column follow it, as a spreadsheet program renames them.
std::expected<void, std::string> renameTableColumn(Book& book, const HeaderRename& h, const std::string& name) {
  auto table = book.part(h.Table);
  if (!table) return std::unexpected(table.error());
  std::size_t k = 0;
  std::string old;
  for (pugi::xml_node c : child((*table)->Doc.document_element(), NS::Main, "tableColumns").children()) {
    if (!is(c, NS::Main, "tableColumn")) continue;
    if (k++ != h.Column) continue;
    old = c.attribute("name").value();
    if (!c.attribute("name")) c.append_attribute("name");
    c.attribute("name").set_value(name.c_str());
    (*table)->Dirty = true;
    break;
  }
  if (old.empty() || old == name) return {};
  RefVisitor visitor;
  visitor.Formula = [&](const std::string& text, const std::string&) -> std::optional<std::string> {
    ShiftedText t = renameTableColumnInFormula(text, h.Name, old, name);
    return t.Changed ? std::optional<std::string>(std::move(t.Text)) : std::nullopt;
  };
  visitor.Source = [](std::string&, std::string&) { return false; };
  return walkReferences(book, visitor);
}

// A formula cell's cached value dropped: what it showed no longer holds.
void dropCachedValue(SheetModel& m, CellNode& c) {
  for (pugi::xml_node v = child(c.Node, NS::Main, "v"); v; v = child(c.Node, NS::Main, "v")) c.Node.remove_child(v);
  c.Node.remove_attribute("t");
  m.Part->Dirty = true;
}

// No cached value the plan's edits contradict: every formula that reads a
// cell the plan wrote or moved, directly or through other formulas and on
// any sheet, loses its cached value (an array formula's results with it),
// and a workbook with formulas asks for a full recalculation when it is
// next opened. Formulas the plan wrote keep what the plan gave them; a
// formula whose cells no reference names (a defined name, a structured or
// 3-D reference, INDIRECT) counts as reading everything.
std::expected<void, std::string> dropStaleValues(Book& book) {
  using Cell = std::pair<std::int64_t, std::int64_t>;  // row, column
  // The cells the plan wrote, sorted, and those whose values went since.
  std::map<std::string, const std::vector<Cell>*> written;
  std::map<std::string, std::set<Cell>> changed;
  std::set<std::string> allChanged;
  for (auto& [entry, m] : book.Models) {
    std::sort(m.Written.begin(), m.Written.end());
    m.Written.erase(std::unique(m.Written.begin(), m.Written.end()), m.Written.end());
    // A sheet that moved counts as changed throughout: the cells written on
    // it need not be listed again.
    if (m.AllChanged) {
      allChanged.insert(entry);
    } else if (!m.Written.empty()) {
      written[entry] = &m.Written;
    }
  }
  if (written.empty() && allChanged.empty()) return {};
  auto entryOfSheet = [&](const std::string& name) -> std::string {
    for (const auto& [n, e] : book.SheetEntry) {
      if (sameSheetName(n, name)) return e;
    }
    return {};
  };
  struct Item {
    std::string Entry;
    SheetModel* Sheet = nullptr;
    CellNode* Cell = nullptr;
    std::int64_t Row = 0;
    std::vector<std::pair<std::string, FormulaArea>> Reads;
    bool Opaque = false, Done = false;
  };
  std::vector<Item> items;
  for (const std::string& entry : book.sheetEntries()) {
    auto model = book.model(entry);
    if (!model) return std::unexpected(model.error());
    SheetModel& s = **model;
    if (!s.AnyFormula) continue;
    // A shared group's members read their master's text moved to them.
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::string>> masters;
    for (RowNode& r : s.Rows) {
      for (CellNode& c : r.Cells) {
        const pugi::xml_node f = formulaOf(c);
        if (f && std::string_view(f.attribute("t").value()) == "shared" && !strutil::Trim(textOf(f)).empty()) {
          masters.emplace(f.attribute("si").value(), std::make_tuple(c.Col, r.Number, textOf(f)));
        }
      }
    }
    for (RowNode& r : s.Rows) {
      for (CellNode& c : r.Cells) {
        const pugi::xml_node f = formulaOf(c);
        if (!f) continue;
        std::string text = textOf(f);
        if (strutil::Trim(text).empty()) {
          const auto m = masters.find(f.attribute("si").value());
          if (m == masters.end()) continue;
          const auto& [col, row, master] = m->second;
          text = translateFormula(master, c.Col - col, r.Number - row);
        }
        const FormulaReads reads = formulaReads(text);
        Item item{entry, &s, &c, r.Number, {}, reads.Opaque,
                  std::binary_search(s.Written.begin(), s.Written.end(), std::make_pair(r.Number, c.Col))};
        for (const FormulaArea& a : reads.Areas) item.Reads.emplace_back(a.Sheet ? entryOfSheet(*a.Sheet) : entry, a);
        items.push_back(std::move(item));
      }
    }
  }
  if (items.empty()) return {};
  auto reads = [&](const std::string& entry, const FormulaArea& a) {
    if (entry.empty()) return false;
    if (allChanged.contains(entry)) return true;
    auto within = [&](auto p, auto end) {
      for (; p != end && p->first <= a.LastRow; ++p) {
        if (p->second >= a.FirstCol && p->second <= a.LastCol) return true;
      }
      return false;
    };
    if (const auto w = written.find(entry); w != written.end()) {
      const std::vector<Cell>& cells = *w->second;
      if (within(std::lower_bound(cells.begin(), cells.end(), Cell{a.FirstRow, 0}), cells.end())) return true;
    }
    const auto it = changed.find(entry);
    return it != changed.end() && within(it->second.lower_bound({a.FirstRow, 0}), it->second.end());
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (Item& item : items) {
      if (item.Done) continue;
      bool hit = item.Opaque;
      for (const auto& [entry, area] : item.Reads) hit = hit || reads(entry, area);
      if (!hit) continue;
      item.Done = grew = true;
      SheetModel& s = *item.Sheet;
      auto& mine = changed[item.Entry];
      const pugi::xml_node f = formulaOf(*item.Cell);
      if (std::string_view(f.attribute("t").value()) == "array") {
        const A1Range range = parseA1Range(f.attribute("ref").value());
        for (RowNode& r : s.Rows) {
          if (r.Number < range.FirstRow || r.Number > range.LastRow) continue;
          for (CellNode& c : r.Cells) {
            if (!inside(range, c.Col, r.Number) || c.Formula) continue;
            dropCachedValue(s, c);
            mine.emplace(r.Number, c.Col);
          }
        }
      }
      dropCachedValue(s, *item.Cell);
      mine.emplace(item.Row, item.Cell->Col);
    }
  }
  if (auto asked = requestRecalculation(book); !asked) return asked;
  return dropCalcChain(book);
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

std::string cellNumberText(double v) {
  if (v == 0) return "0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc() || !std::isfinite(v)) return std::string(buf, res.ptr);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  const char* from = sci.data() + e + 1;
  if (*from == '+') ++from;
  (void)std::from_chars(from, sci.data() + sci.size(), exponent);
  if (exponent < -10 || exponent >= 21) {
    const auto shortest = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, shortest.ptr);
  }
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

std::string escapeXMLText(std::string_view text) {
  const std::string clean = xmlChars(text);
  std::string out;
  out.reserve(clean.size() + 16);
  for (char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> applyXLSX(std::string_view bytes, const std::vector<ApplyOperation>& ops) {
  std::size_t i = 0;
  return applyXLSXEach(bytes, [&]() -> const ApplyOperation* { return i < ops.size() ? &ops[i++] : nullptr; });
}

std::expected<std::string, std::string> applyXLSXEach(std::string_view bytes,
                                                      const std::function<const ApplyOperation*()>& next) {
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

  std::size_t number = 0;
  while (const ApplyOperation* current = next()) {
    const ApplyOperation& op = *current;
    ++number;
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
      auto workbookPart = book.part("xl/workbook.xml");
      if (!workbookPart) return std::unexpected(workbookPart.error());
      bool changed = false;
      if (*workbookPart != nullptr) {
        XmlPart& p = **workbookPart;
        const pugi::xml_node sheets = child(p.Doc.document_element(), NS::Main, "sheets");
        for (pugi::xml_node s = sheets.first_child(); s && !changed; s = s.next_sibling()) {
          if (!is(s, NS::Main, "sheet") || oldName != s.attribute("name").value()) continue;
          s.attribute("name").set_value(xmlChars(newName).c_str());
          changed = p.Dirty = true;
        }
      }
      if (!changed) return std::unexpected(sheetNotFound(book, oldName));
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
    if (!sheet.Data) {
      return std::unexpected(operationRefusal(number, op.Op,
                                              "sheet " + strutil::Quote(sheetNameOf(book, *entry)) +
                                                  " is not a worksheet and holds no cells"));
    }
    // One cell written by the plan, through the structures that own it.
    auto write = [&](std::int64_t col, std::int64_t row, bool formula, const std::string& value,
                     const CellBuilder& build, bool wholeArray = false) -> std::expected<void, std::string> {
      auto header = checkCellWrite(book, sheet, *entry, {op.Op, number, col, row, formula, value, wholeArray});
      if (!header) return std::unexpected(header.error());
      releaseCell(sheet, col, row);
      if (*header) {
        // A header holds its column's name, as text whatever it reads as.
        const std::string name = strutil::Trim(value);
        if (auto renamed = renameTableColumn(book, **header, xmlChars(name)); !renamed) return renamed;
        writeCell(sheet, col, row, [&](pugi::xml_node c, const std::string& style) {
          setStyle(c, style);
          textCell(c, name);
        });
        return {};
      }
      writeCell(sheet, col, row, build);
      return {};
    };
    if (op.Op == "set_cell" || op.Op == "set_formula") {
      // Any spelling of a cell (a1, A01) is the one cell it names.
      const A1Cell at = parseA1Cell(op.Cell);
      if (!at.ok) return std::unexpected(op.Op + " requires A1 cell");
      if (at.Column > kMaxSheetColumns || at.Row > kMaxSheetRows) {
        return std::unexpected(*cellBeyondSheet(op.Op, at.Column, at.Row, "cell " + strutil::Upper(strutil::Trim(op.Cell))));
      }
      if (op.Op == "set_cell") {
        auto done = write(at.Column, at.Row, false, op.Value, [&](pugi::xml_node c, const std::string& style) {
          // A JSON number or truth value is one in the cell, whatever its text.
          if (op.ValueKind == ApplyOperation::ValueType::Number) {
            setStyle(c, style);
            setText(addChild(c, "v"), op.Value);
          } else if (op.ValueKind == ApplyOperation::ValueType::Boolean) {
            setStyle(c, style);
            c.append_attribute("t").set_value("b");
            setText(addChild(c, "v"), op.Value == "TRUE" ? "1" : "0");
          } else {
            valueCell(c, op.Value, style);
          }
        });
        if (!done) return std::unexpected(done.error());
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
      // {=...}, as spreadsheet programs show an array formula: the array the
      // cell starts, rewritten as a whole over its range.
      const bool wholeArray = formula.starts_with("{=") && formula.ends_with('}');
      std::string arrayRange;
      if (wholeArray) {
        formula = strutil::Trim(std::string_view(formula).substr(2, formula.size() - 3));
        if (formula.empty()) return std::unexpected("set_formula requires formula");
        if (CellNode* c = findCell(sheet, at.Column, at.Row)) {
          if (const pugi::xml_node f = formulaOf(*c); f && std::string_view(f.attribute("t").value()) == "array") {
            arrayRange = f.attribute("ref").value();
          }
        }
      }
      if (!formula.empty() && formula.front() == '=') formula.erase(0, 1);
      if (const std::string fault = formulaSyntaxFault(formula); !fault.empty()) {
        return std::unexpected("set_formula refused: the formula " + strutil::Quote(formula) +
                               " cannot be stored in a workbook: " + fault);
      }
      formula = withFunctionPrefixes(formula);
      auto done = write(
          at.Column, at.Row, true, formula,
          [&](pugi::xml_node c, const std::string& style) {
            formulaCell(c, formula, cached, style);
            if (wholeArray) {
              pugi::xml_node f = child(c, NS::Main, "f");
              f.append_attribute("t").set_value("array");
              f.append_attribute("ref").set_value(arrayRange.c_str());
            }
          },
          wholeArray);
      if (!done) return std::unexpected(done.error());
      sheet.AnyRanged = sheet.AnyRanged || wholeArray;
    } else if (op.Op == "append_rows") {
      if (op.Rows.empty()) return std::unexpected("append_rows requires rows");
      const std::int64_t first = maxRow(sheet) + 1;
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), first + count - 1, "the last new row")) {
        return std::unexpected(*fault);
      }
      if (auto grown = extendTablesBelow(book, sheet, *entry, first, count, widestRow(op.Rows)); !grown) {
        return std::unexpected(grown.error());
      }
      insertRows(sheet, first, op.Rows);
    } else if (op.Op == "insert_row" || op.Op == "insert_rows") {
      if (op.Row < 1) return std::unexpected(op.Op + " requires row");
      if (op.Rows.empty()) return std::unexpected(op.Op + " requires rows");
      const auto count = static_cast<std::int64_t>(op.Rows.size());
      if (auto fault = cellBeyondSheet(op.Op, widestRow(op.Rows), std::max(op.Row, maxRow(sheet) + 1) + count - 1,
                                       "the last row after the insertion")) {
        return std::unexpected(*fault);
      }
      const SheetInsertion ins{sheetNameOf(book, *entry), true, op.Row, count};
      if (auto fits = checkInsertion(book, sheet, *entry, ins, op.Op, number); !fits) return std::unexpected(fits.error());
      if (auto moved = moveReferences(book, *entry, ins, op.Op); !moved) return std::unexpected(moved.error());
      insertRows(sheet, op.Row, op.Rows);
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
        const SheetInsertion ins{sheetNameOf(book, *entry), false, column, 1};
        if (auto fits = checkInsertion(book, sheet, *entry, ins, op.Op, number); !fits) {
          return std::unexpected(fits.error());
        }
        if (auto moved = moveReferences(book, *entry, ins, op.Op); !moved) return std::unexpected(moved.error());
      }
      if (column == 0) column = next;  // nothing moved the sheet
      std::vector<std::string> cells{op.Name};
      cells.insert(cells.end(), op.Values.begin(), op.Values.end());
      for (std::size_t k = 0; k < cells.size(); ++k) {
        if (k == 0 && strutil::Trim(cells[0]).empty()) continue;
        auto done = write(column, static_cast<std::int64_t>(k + 1), false, cells[k],
                          [&](pugi::xml_node c, const std::string& style) { valueCell(c, cells[k], style); });
        if (!done) return std::unexpected(done.error());
      }
    }
  }
  if (auto dropped = dropStaleValues(book); !dropped) return std::unexpected(dropped.error());
  if (auto flushed = book.flush(); !flushed) return std::unexpected(flushed.error());
  // zlib's default level, as office programs write: the best level costs
  // five times the time of the whole edit for a package 0.6% smaller.
  return writeZipArchive(book.Entries, /*undated=*/false, /*deflateLevel=*/6);
}

}  // namespace sellbox::docs
