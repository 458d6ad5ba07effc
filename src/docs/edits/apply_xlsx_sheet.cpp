// The worksheet model of the workbook editor: a sheet's rows and cells read
// from its tree and written back, cells written as text, numbers and
// formulas, rows inserted, and shared formulas written out per cell.
#include "docs/edits/apply_xlsx_internal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>

#include "docs/package/xml.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

// Whether `n` is the element `local` of the main namespace; `known` keeps
// the last name found to be one, so siblings written alike cost no lookup of
// their namespace.
bool isKnownElement(pugi::xml_node n, std::string_view local, std::string& known) {
  if (n.type() != pugi::node_element) return false;
  // A match by name alone ignores `local`, so the caller must keep a separate `known` string for
  // each element name it looks for.
  if (known == n.name()) return true;
  if (!is(n, NS::Main, local)) return false;
  known = n.name();
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The element the schema places a new child `local` of the worksheet after:
// the last present of those that come before it.
pugi::xml_node worksheetAnchor(pugi::xml_node root, std::initializer_list<std::string_view> before) {
  // The winner is the last match in document order; the order of `before` plays no part. An empty
  // node comes back when none is present, and the caller then inserts at the front.
  pugi::xml_node last;
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    for (std::string_view name : before) {
      if (is(n, NS::Main, name)) last = n;
    }
  }
  return last;
}

// The range always starts at A1 and ends at the largest column and row found, so cells B7 and D2
// give "A1:D7". Cells without a reference of their own don't count.
void updateDimension(SheetModel& m) {
  std::int64_t maxCol = 0, maxRow = 0;
  for (const RowNode& r : m.Rows) {
    for (const CellNode& c : r.Cells) {
      if (!c.HasRef) continue;
      maxCol = std::max(maxCol, c.Col);
      maxRow = std::max(maxRow, r.Number);
    }
  }
  // With no referenced cell there is no corner to name, and an existing dimension stays as it was.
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

// The whole text must parse: "1e5" passes, while "+5", " 5" and "5 kg" don't. from_chars also
// accepts "inf" and "nan", which the finite test turns away.
bool readsAsNumber(std::string_view v) {
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size() && std::isfinite(d);
}

// Needs `m.Rows` sorted by number. Gives the first row with that number, or the place where it
// would be inserted.
std::vector<RowNode>::iterator rowAt(SheetModel& m, std::int64_t number) {
  return std::lower_bound(m.Rows.begin(), m.Rows.end(), number,
                          [](const RowNode& r, std::int64_t n) { return r.Number < n; });
}

// A new row element, in front of `before` (or last in the sheet data).
RowNode newRow(SheetModel& m, std::int64_t number, pugi::xml_node before) {
  // The element enters the tree here, but the returned row isn't in `m.Rows` yet; the caller must
  // insert it at the matching place.
  RowNode r;
  r.Number = number;
  r.HasRef = true;
  const std::string name = qname(m.Data, "row");
  r.Node = before ? m.Data.insert_child_before(name.c_str(), before) : m.Data.append_child(name.c_str());
  r.Node.append_attribute("r").set_value(static_cast<long long>(number));
  return r;
}

}  // namespace

// Empty text, trailing characters and overflow give nullopt. A minus sign is accepted, so callers
// that need a positive number check for it themselves.
std::optional<std::int64_t> decimal(std::string_view d) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || end != d.data() + d.size()) return std::nullopt;
  return v;
}

// Letters count as digits 1 to 26: "AB" is 1 * 26 + 2 = 28. Zero stands for empty text or an
// invalid character.
std::int64_t columnNameToNumber(std::string_view letters) {
  std::int64_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    n = n * 26 + (c - 'A' + 1);
    // Stops long input before `n` can overflow. The bound is 26 times the sheet width, so a result
    // may still exceed kMaxSheetColumns.
    if (n > kMaxSheetColumns * 26) return 0;
  }
  return n;
}

std::string cellRef(std::int64_t col, std::int64_t row) { return columnLetters(col) + std::to_string(row); }

// The model holds a pointer to `part` and handles into its tree, so the part must outlive it.
std::expected<SheetModel, EditRefusal> buildSheet(XmlPart& part, const std::string& entry) {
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
    // The element is added without marking the part dirty: building a model alone doesn't count as
    // an edit.
    m.Data = after ? m.Root.insert_child_after(name.c_str(), after) : m.Root.prepend_child(name.c_str());
  }
  std::int64_t lastRow = 0;
  std::string rowName, cellName;  // names already known to be rows and cells
  for (pugi::xml_node n = m.Data.first_child(); n; n = n.next_sibling()) {
    if (!isKnownElement(n, "row", rowName)) continue;
    RowNode row;
    row.Node = n;
    // A row without a usable number takes the one after its predecessor: following row 5 it
    // becomes 6. HasRef stays false, so writeSheet won't try to number it.
    if (const auto number = decimal(n.attribute("r").value()); number && *number > 0) {
      row.Number = *number;
      row.HasRef = true;
    } else {
      row.Number = lastRow + 1;
    }
    // A repeated number counts as unsorted too, not only a falling one.
    m.Unsorted = m.Unsorted || row.Number <= lastRow;
    lastRow = row.Number;
    std::int64_t lastCol = 0;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (!isKnownElement(c, "c", cellName)) continue;
      CellNode cell;
      cell.Node = c;
      const std::string_view ref = c.attribute("r").value();
      std::size_t letters = 0;
      while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
      // Only capital letters are read, and the row digits are ignored: a cell belongs to the row
      // element around it. Without a usable column it takes the one after the previous cell.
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
    // rowAt searches by halves and needs this order. The stable sort keeps rows with the same
    // number in document order; the tree itself stays unsorted until writeSheet.
    std::stable_sort(m.Rows.begin(), m.Rows.end(),
                     [](const RowNode& a, const RowNode& b) { return a.Number < b.Number; });
  }
  return m;
}

// Brings the tree in line with the model once the edits are done. Inserted rows and written cells
// are already in the tree; what remains are changed numbers, row order and the dimension.
void writeSheet(SheetModel& m) {
  if (m.Moved) {
    for (RowNode& r : m.Rows) {
      if (r.HasRef) r.Node.attribute("r").set_value(static_cast<long long>(r.Number));
      for (CellNode& c : r.Cells) {
        if (c.HasRef) c.Node.attribute("r").set_value(cellRef(c.Col, r.Number).c_str());
      }
    }
  }
  // Moving each row to the end in model order leaves the elements sorted. A sheet that gained no
  // rows or cells keeps the order it came with.
  if (m.Unsorted && m.Reshaped) {
    for (RowNode& r : m.Rows) m.Data.append_move(r.Node);
  }
  if (m.Reshaped) updateDimension(m);
}

// The reference and style go as well, so a caller must save the style first and write `r` again
// afterwards.
void clearCell(pugi::xml_node c) {
  while (c.first_attribute()) c.remove_attribute(c.first_attribute());
  while (c.first_child()) c.remove_child(c.first_child());
}

void setStyle(pugi::xml_node c, const std::string& style) {
  if (!style.empty()) c.append_attribute("s").set_value(style.c_str());
}

// Appends `t` without looking for an existing one, so the cell must be new or cleared.
void textCell(pugi::xml_node c, const std::string& v) {
  c.append_attribute("t").set_value("inlineStr");
  pugi::xml_node t = addChild(addChild(c, "is"), "t");
  // Without this mark a reader may trim blanks at either end of the text.
  if (!v.empty() && (isBlank(v.front()) || isBlank(v.back()))) t.append_attribute("xml:space").set_value("preserve");
  setText(t, xmlChars(escapeOOXMLControls(v)));
}

// "12.5" becomes a plain `v`, whose missing type means number. "007" and the empty string become
// inline text, and so does "=A1", since no formula is recognised here.
void valueCell(pugi::xml_node c, const std::string& v, const std::string& style) {
  setStyle(c, style);
  if (!v.empty() && cellNumberKeepsText(v)) {
    setText(addChild(c, "v"), v);
    return;
  }
  textCell(c, v);
}

// `v` is the result to cache beside the formula. One leading "=" is removed, so "=A1+1" is stored
// as "A1+1".
void formulaCell(pugi::xml_node c, std::string_view formula, const std::string& v, const std::string& style) {
  std::string f = strutil::Trim(formula);
  if (f.starts_with('=')) f.erase(0, 1);
  setStyle(c, style);
  const std::string upper = strutil::Upper(strutil::Trim(v));
  std::string type, cached = v;
  // Numbers and an empty result need no `t`. The branches below pick the type: "true" is cached as
  // 1 with type "b", error values in capitals with "e", and other text with "str".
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
  // No `v` is written for an empty result, so the cell shows nothing cached until it is
  // calculated.
  if (v.empty()) return;
  pugi::xml_node vn = addChild(c, "v");
  if (type == "str" && (isBlank(v.front()) || isBlank(v.back()))) vn.append_attribute("xml:space").set_value("preserve");
  setText(vn, xmlChars(cached));
}

// Overwrites the cell at this position or creates it, and its row if needed. `build` gets a cell
// holding only its reference, plus the old style, or an empty style for a new cell. Insertions can
// move rows and cells in memory, so pointers from findCell must be fetched again afterwards.
void writeCell(SheetModel& m, std::int64_t col, std::int64_t row, const CellBuilder& build) {
  auto it = rowAt(m, row);
  if (it == m.Rows.end() || it->Number != row) {
    it = m.Rows.insert(it, newRow(m, row, it == m.Rows.end() ? pugi::xml_node() : it->Node));
  }
  std::vector<CellNode>& cells = it->Cells;
  const std::string ref = cellRef(col, row);
  bool replaced = false;
  // The loop doesn't stop at the first match: should a row hold the same column twice, both cells
  // get the new content.
  for (CellNode& c : cells) {
    if (c.Col != col) continue;
    // Copied into a string because clearCell is about to destroy the attribute.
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
      // Placed after the last cell and not at the end of the row, so any other elements that
      // follow the cells stay behind them.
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
  // Entries may repeat and come in any order; dropStaleValues sorts them and removes duplicates.
  m.Written.emplace_back(row, col);
  m.Part->Dirty = m.Reshaped = true;
}

// Relies on the rows being sorted. A row without cells counts too.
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

// Adds the rows numbered from `first` on: three rows at 5 become 5, 6 and 7. Rows already there
// keep their numbers, so any from `first` on must have been moved out of the way beforehand.
void insertRows(SheetModel& m, std::int64_t first, const std::vector<std::vector<std::string>>& rows) {
  auto at = rowAt(m, first);
  // Each new row goes in front of this same node, which leaves them in their given order.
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
  // The model rows go in with a single insert, after the tree is complete, so `at` stays valid
  // throughout the loop.
  m.Rows.insert(at, std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
  m.Part->Dirty = m.Reshaped = true;
}

std::int64_t widestRow(const std::vector<std::vector<std::string>>& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n = std::max(n, r.size());
  return static_cast<std::int64_t>(n);
}

// The pointer leads into the row's own cell list and holds only until rows or cells are inserted.
// If a column occurs twice, the first cell is returned.
CellNode* findCell(SheetModel& m, std::int64_t col, std::int64_t row) {
  auto it = rowAt(m, row);
  if (it == m.Rows.end() || it->Number != row) return nullptr;
  for (CellNode& c : it->Cells) {
    if (c.Col == col) return &c;
  }
  return nullptr;
}

// Both ends belong to the range. One that failed to parse contains no cell.
bool inside(const A1Range& r, std::int64_t col, std::int64_t row) {
  return r.ok && r.FirstColumn <= col && col <= r.LastColumn && r.FirstRow <= row && row <= r.LastRow;
}

// Two passes: the first collects the masters whose text `pick` accepts, the second gives every
// cell of those groups its own formula. Groups not picked stay shared. An empty `onlyGroup` means
// all groups.
void unshareFormulas(SheetModel& m, const std::function<bool(const std::string& masterText)>& pick,
                     const std::string& onlyGroup) {
  if (!m.AnyFormula || !m.AnyShared) return;
  // Holds a copy of the text, because the second pass rewrites the master's own element, possibly
  // before its members are reached.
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
      // With `t`, `si` and `ref` gone, this is an ordinary formula. A master in C2 with text A2+B2
      // gives the member in C4 the offsets 0 and 2, hence A4+B4; the master itself moves by
      // nothing.
      setText(f, xmlChars(translateFormula(mm.Text, c.Col - mm.Col, r.Number - mm.Row)));
    }
  }
  m.Part->Dirty = true;
}

}  // namespace sellbox::docs::xlsxedit

namespace sellbox::docs {

// Accepts only plain decimals that a numeric cell can hold without losing digits. Anything with an
// exponent, a plus sign, blanks or separators is refused because the scan stops before the end.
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
  // Leading zeros would vanish from a number, so "007" is refused, while the single zero in "0.5"
  // is fine.
  if (intEnd - intBegin > 1 && v[intBegin] == '0') return false;
  std::string digits(v.substr(intBegin, intEnd - intBegin));
  digits.append(v.substr(fracBegin, fracEnd - fracBegin));
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return intBegin == 0;  // "-0" would show as 0
  const std::size_t last = digits.find_last_not_of('0');
  // A double keeps 15 significant decimal digits. Zeros at either end don't count: "1200" spans 2
  // digits, whereas an 18-digit identifier is refused and so stays text.
  if (last - first + 1 > 15) return false;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::fixed);
  // Few digits can still lie outside a double's range; those that overflow or shrink to zero are
  // refused.
  return end == v.data() + v.size() && ec == std::errc() && std::isfinite(d) && d != 0;
}

std::string cellNumberText(double v) {
  // Negative zero takes this way out too and loses its sign.
  if (v == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // digits and the exponent are then laid out by hand.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc() || !std::isfinite(v)) return std::string(buf, res.ptr);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  const char* from = sci.data() + e + 1;
  if (*from == '+') ++from;
  (void)std::from_chars(from, sci.data() + sci.size(), exponent);
  // Plain notation covers magnitudes from 1e-10 up to, but not including, 1e21. The call below
  // reuses `buf`, which `sci` looks into, so `sci` is no longer usable after it.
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
    // 0.00123 arrives as 1.23e-03: digits "123" and exponent -3 give two zeros after the point.
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // 1200 arrives as 1.2e+03: four integer places, two digits, so two zeros are added.
    out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01: the first two digits go before the point and "5" after it.
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
           digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

}  // namespace sellbox::docs
