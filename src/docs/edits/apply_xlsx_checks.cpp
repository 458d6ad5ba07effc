// The checks of a workbook edit against what the sheet's structures own
// (array formulas, merged ranges, table headers) and the sheet's bounds, and
// the refusals they give, named by the operation's place in the plan.
#include "docs/edits/apply_xlsx_internal.hpp"

#include "docs/workbook/workbook.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

// Fills Arrays, Merges and Headers once and keeps them until something clears StructuresKnown. The
// flag is set only at the end, so a table part that fails to parse leaves it false and the next
// call starts over; the lists are cleared first so that a second run adds no duplicates.
std::expected<void, EditRefusal> learnStructures(Book& book, SheetModel& m, const std::string& entry) {
  if (m.StructuresKnown) return {};
  m.Arrays.clear();
  m.Merges.clear();
  m.Headers.clear();
  // The walk over every cell is skipped when no formula names a range, as an array formula always
  // has one.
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
      // A merged range is held by its top left cell, the only one checkCellWrite lets a write
      // reach.
      if (range.ok) m.Merges.push_back({range, range.FirstColumn, range.FirstRow, {}});
    }
  }
  auto headers = forEachRelatedPart(book, entry, "table", [&](const std::string& name, XmlPart& table) -> Walked {
    const pugi::xml_node root = table.Doc.document_element();
    const A1Range range = parseA1Range(root.attribute("ref").value());
    // Only an explicit count of 0 means a table without a header; a count that decimal cannot read
    // stands for 1.
    if (!range.ok || decimal(root.attribute("headerRowCount").value()).value_or(1) == 0) return {};
    // Only the first row of the table's range is kept: a table over B2:D10 gives the header range
    // B2:D2. The part name goes along so that checkCellWrite can open the table again.
    m.Headers.push_back({{range.FirstColumn, range.FirstRow, range.LastColumn, range.FirstRow, true},
                         range.FirstColumn, range.FirstRow, name});
    return {};
  });
  if (!headers) return headers;
  m.StructuresKnown = true;
  return {};
}

EditRefusal refusal(const CellWrite& w, const std::string& why) {
  return operationRefusal(w.Number, w.Op, "cell " + cellRef(w.Col, w.Row) + " " + why);
}

}  // namespace

EditRefusal operationRefusal(std::size_t number, const std::string& op, const std::string& why) {
  return {EditFault::Refused, "docs apply plan operation " + std::to_string(number) + " (" + op + "): " + why, number};
}

std::optional<std::string> cellBeyondSheet(const std::string& op, std::int64_t column, std::int64_t row,
                                           const std::string& what) {
  // Only the upper bounds are tested, the column first, so a place past both is refused for its
  // column. Zero and negative numbers pass.
  if (column > kMaxSheetColumns) return op + " refused: " + what + " lies beyond the sheet's last column XFD";
  if (row > kMaxSheetRows) return op + " refused: " + what + " lies beyond the sheet's last row 1048576";
  return std::nullopt;
}

// Only array formulas can stop an insertion here; merged ranges and table headers are not looked
// at.
std::expected<void, EditRefusal> checkInsertion(Book& book, SheetModel& m, const std::string& entry,
                                                const SheetInsertion& ins, const std::string& op, std::size_t number) {
  if (auto known = learnStructures(book, m, entry); !known) return std::unexpected(known.error());
  for (const OwnedRange& a : m.Arrays) {
    const std::int64_t first = ins.Rows ? a.Range.FirstRow : a.Range.FirstColumn;
    const std::int64_t last = ins.Rows ? a.Range.LastRow : a.Range.LastColumn;
    // New rows or columns take the place At and push what was there onward. For an array over rows
    // 2 to 5, At 3, 4 or 5 would split it, while At 2 moves it whole and At 6 lies below it.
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

// Arrays are checked first, then merged ranges, then table headers, and the first refusal wins.
// Nothing is written here: an empty optional means the write touches no header, and a HeaderRename
// tells the caller which column takes the new text.
std::expected<std::optional<HeaderRename>, EditRefusal> checkCellWrite(Book& book, SheetModel& m,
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
    // Only the cell that holds the array gets this far. An array of a single cell, such as C3:C3,
    // may be overwritten by a plain write, as it has no other cells to empty.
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
  // Braces can rewrite an existing array but not create one, because the range to fill comes from
  // the array already there.
  if (w.WholeArray && !startsArray) {
    return std::unexpected(refusal(w, "starts no array formula; a formula in braces ({=...}) rewrites the array "
                                      "formula of the cell it starts"));
  }
  // For a merge over B2:C3, a write of B2 passes and writes of C2, B3 and C3 are refused.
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
    // The display name is preferred, with the plain name used when it is absent or empty. The same
    // text goes into the refusals and into HeaderRename.
    const std::string tableName = root.attribute("displayName").value()[0] != '\0'
                                      ? root.attribute("displayName").value()
                                      : root.attribute("name").value();
    if (w.Formula) {
      return std::unexpected(refusal(w, "is a header of table " + tableName + ", which holds a column name, not a formula"));
    }
    const std::string name = strutil::Trim(w.Value);
    if (name.empty()) return std::unexpected(refusal(w, "is a header of table " + tableName + ", whose columns need a name"));
    // The column's place in the table, from 0: in a table over B2:D10, a write of D2 gives 2. It
    // is matched below against the order of the tableColumn elements.
    const auto index = static_cast<std::size_t>(w.Col - h.Range.FirstColumn);
    std::size_t k = 0;
    for (pugi::xml_node c : child(root, NS::Main, "tableColumns").children()) {
      if (!is(c, NS::Main, "tableColumn")) continue;
      // The counter moves on for every column, whether or not the names match. The written column
      // is exempt, so a header may be given its own name again or change only its case, while
      // another column's name is refused regardless of case.
      if (k++ != index && strutil::EqualFold(c.attribute("name").value(), name)) {
        return std::unexpected(
            refusal(w, "is a header of table " + tableName + ", which has a column named " + strutil::Quote(name) + " already"));
      }
    }
    return HeaderRename{h.Owner, tableName, index};
  }
  return std::nullopt;
}

// This has to run while the cell still holds its old formula, since the formula element tells what
// to release. A cell that is absent or has no formula needs nothing.
void releaseCell(SheetModel& m, std::int64_t col, std::int64_t row) {
  CellNode* c = findCell(m, col, row);
  if (c == nullptr) return;
  const pugi::xml_node f = formulaOf(*c);
  if (!f) return;
  const std::string_view type = f.attribute("t").value();
  if (type == "shared") {
    // The predicate takes any master text, so the si value alone picks the group. Its members get
    // formulas of their own before the write can remove a master they depend on.
    unshareFormulas(m, [](const std::string&) { return true; }, f.attribute("si").value());
  } else if (type == "array") {
    const A1Range range = parseA1Range(f.attribute("ref").value());
    // The rest of the array's range holds only results, which mean nothing once the formula goes.
    // For an array over C2:C4 written at C2, cells C3 and C4 are emptied.
    for (RowNode& r : m.Rows) {
      if (r.Number < range.FirstRow || r.Number > range.LastRow) continue;
      for (CellNode& other : r.Cells) {
        // The written cell is left to the write itself, and a cell with a formula of its own keeps
        // it.
        if (!inside(range, other.Col, r.Number) || (other.Col == col && r.Number == row) || other.Formula) continue;
        // The style is read before the cell is cleared and set again afterwards, so the cell loses
        // its value but not its formatting.
        const std::string style = other.Node.attribute("s").value();
        clearCell(other.Node);
        other.Node.append_attribute("r").set_value(cellRef(other.Col, r.Number).c_str());
        setStyle(other.Node, style);
        // Emptied cells count as written, row first, so that dropStaleValues also reaches the
        // formulas that read them.
        m.Written.emplace_back(r.Number, other.Col);
      }
    }
    // The array list still names the old formula, so the next check has to learn the structures
    // again. Shared formulas are in none of the lists, so their branch leaves the flag alone.
    m.StructuresKnown = false;
    m.Part->Dirty = true;
  }
}

}  // namespace sellbox::docs::xlsxedit
