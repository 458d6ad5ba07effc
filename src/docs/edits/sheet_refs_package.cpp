// References rewritten across a workbook package (with the formula text
// rules of sheet_refs.cpp): rows and columns inserted, a sheet or a table
// column renamed, and tables grown by the rows appended under them.
#include "docs/edits/apply_xlsx_internal.hpp"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include "docs/package/xml.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/replace_matches.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

using re2::RE2;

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
std::expected<void, EditRefusal> walkReferences(Book& book, const RefVisitor& v) {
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
    auto tables = forEachRelatedPart(book, entry, "table", [&](const std::string& name, XmlPart& table) -> Walked {
      if (!tablesSeen.insert(name).second) return {};
      forEachElement(table.Doc, {}, [&](pugi::xml_node n) {
        if (isTableFormula(n)) editText(table, n, local);
      });
      return {};
    });
    if (!tables) return tables;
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

std::string sv(std::string_view p) { return std::string(p); }

// The notes of a legacy drawing moved with their cells: a note whose
// anchor cell (Row, Column, counted from 0) is at or past the insertion
// moves, its box (Anchor: column, offset, row, offset, twice) with it. The
// drawing is kept as text: its writers leave tags open that XML would close.
std::string shiftNoteDrawings(const std::string& vml, const SheetInsertion& ins) {
  // Writers pick their own prefix for the drawing's namespace (x:, ns2:, ...).
  static const RE2 clientData(R"re((?s)<(?:[\w.-]+:)?ClientData\b[^>]*>.*?</(?:[\w.-]+:)?ClientData>)re");
  static const RE2 rowTag(R"re((<(?:[\w.-]+:)?Row>)\s*([0-9]+)\s*(</(?:[\w.-]+:)?Row>))re");
  static const RE2 colTag(R"re((<(?:[\w.-]+:)?Column>)\s*([0-9]+)\s*(</(?:[\w.-]+:)?Column>))re");
  static const RE2 anchorTag(R"re((<(?:[\w.-]+:)?Anchor>)([^<]*)(</(?:[\w.-]+:)?Anchor>))re");
  return strutil::ReplaceMatches(vml, clientData, [&](std::span<const std::string_view> g) {
    std::string data = sv(g[0]);
    std::string index;
    if (!RE2::PartialMatch(data, ins.Rows ? rowTag : colTag, nullptr, &index)) return data;
    std::int64_t at = 0;
    if (std::from_chars(index.data(), index.data() + index.size(), at).ec != std::errc() || at + 1 < ins.At) {
      return data;
    }
    data = strutil::ReplaceMatches(data, ins.Rows ? rowTag : colTag, [&](std::span<const std::string_view> t) {
      return sv(t[1]) + std::to_string(at + ins.By) + sv(t[3]);
    });
    return strutil::ReplaceMatches(data, anchorTag, [&](std::span<const std::string_view> t) {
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

std::optional<std::string> areaEdit(const std::string& text, const SheetInsertion& ins) {
  std::string moved = shiftAreaList(text, ins);
  return moved == text ? std::nullopt : std::optional<std::string>(std::move(moved));
}

}  // namespace

std::expected<void, EditRefusal> moveReferences(Book& book, const std::string& editedEntry,
                                                const SheetInsertion& ins, const std::string& op) {
  auto tables = sheetRelated(book, editedEntry, "table");
  if (!tables) return std::unexpected(tables.error());
  // Tables first: a column inserted through a table would need a new table column.
  if (!ins.Rows) {
    auto fits = forEachPart(book, *tables, [&](const std::string&, XmlPart& table) -> Walked {
      const pugi::xml_node root = table.Doc.document_element();
      const A1Range r = parseA1Range(root.attribute("ref").value());
      if (r.ok && r.FirstColumn < ins.At && ins.At <= r.LastColumn) {
        return std::unexpected(op + " refused: column " + columnLetters(ins.At) + " falls inside table " +
                               root.attribute("name").value());
      }
      return {};
    });
    if (!fits) return fits;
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
  auto grown = forEachPart(book, *tables, [&](const std::string&, XmlPart& table) -> Walked {
    forEachElement(table.Doc, {}, [&](pugi::xml_node n) {
      if (is(n, NS::Main, "table") || is(n, NS::Main, "autoFilter") || is(n, NS::Main, "sortState") ||
          is(n, NS::Main, "sortCondition")) {
        editAttr(table, n, "ref", areas);
      }
    });
    return {};
  });
  if (!grown) return grown;
  // Notes sit on their cells: the comments part names each by its cell, the
  // note's drawing by its 0-based row and column and the box around it.
  for (const char* kind : {"comments", "threadedComment"}) {
    auto notes = forEachRelatedPart(book, editedEntry, kind, [&](const std::string&, XmlPart& p) -> Walked {
      forEachElement(p.Doc, {}, [&](pugi::xml_node n) {
        if (is(n, NS::Main, "comment") || is(n, NS::Any, "threadedComment")) editAttr(p, n, "ref", areas);
      });
      return {};
    });
    if (!notes) return notes;
  }
  auto vmls = sheetRelated(book, editedEntry, "vmlDrawing");
  if (!vmls) return std::unexpected(vmls.error());
  for (const std::string& name : *vmls) {
    if (std::string* vml = book.bytes(name)) *vml = shiftNoteDrawings(*vml, ins);
  }
  auto drawings = forEachRelatedPart(book, editedEntry, "drawing", [&](const std::string&, XmlPart& p) -> Walked {
    shiftDrawingAnchors(p, ins);
    return {};
  });
  if (!drawings) return drawings;
  if (auto asked = requestRecalculation(book); !asked) return asked;
  return dropCalcChain(book);
}

std::expected<void, EditRefusal> renameSheetReferences(Book& book, const std::string& from, const std::string& to) {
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

std::expected<void, EditRefusal> extendTablesBelow(Book& book, SheetModel& sheet, const std::string& entry,
                                                   std::int64_t first, std::int64_t count, std::int64_t width) {
  const std::int64_t last = first + count - 1;
  return forEachRelatedPart(book, entry, "table", [&](const std::string&, XmlPart& table) -> Walked {
    pugi::xml_node root = table.Doc.document_element();
    const A1Range r = parseA1Range(root.attribute("ref").value());
    if (!r.ok || decimal(root.attribute("totalsRowCount").value()).value_or(0) > 0 || r.LastRow + 1 != first ||
        r.FirstColumn > width) {
      return {};
    }
    root.attribute("ref").set_value(formatA1Range(r.FirstColumn, r.FirstRow, r.LastColumn, last).c_str());
    if (pugi::xml_node filter = child(root, NS::Main, "autoFilter")) {
      const A1Range f = parseA1Range(filter.attribute("ref").value());
      if (f.ok) filter.attribute("ref").set_value(formatA1Range(f.FirstColumn, f.FirstRow, f.LastColumn, last).c_str());
    }
    table.Dirty = true;
    sheet.StructuresKnown = false;
    return {};
  });
}

std::expected<void, EditRefusal> renameTableColumn(Book& book, const HeaderRename& h, const std::string& name) {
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

}  // namespace sellbox::docs::xlsxedit
