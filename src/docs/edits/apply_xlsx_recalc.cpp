// Recalculation after a workbook edit: the cached values the plan's edits
// made stale dropped, the calculation chain removed and a full
// recalculation asked for when the workbook is next opened.
#include "docs/edits/apply_xlsx_internal.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

// The children of the part's document element that `drop` picks, removed.
void removeChildren(XmlPart& part, const std::function<bool(pugi::xml_node)>& drop) {
  pugi::xml_node root = part.Doc.document_element();
  for (pugi::xml_node n = root.first_child(); n;) {
    // The next sibling is fetched before `drop` runs, because a removed node can no longer be
    // asked for its neighbour.
    const pugi::xml_node next = n.next_sibling();
    if (drop(n)) {
      root.remove_child(n);
      // Set only on a removal, so a part with no match isn't marked as changed.
      part.Dirty = true;
    }
    n = next;
  }
}

// A formula cell's cached value dropped: what it showed no longer holds.
void dropCachedValue(SheetModel& m, CellNode& c) {
  // The child is looked up afresh each round, since the handle just removed is dead; repeated `v`
  // elements go too.
  for (pugi::xml_node v = child(c.Node, NS::Main, "v"); v; v = child(c.Node, NS::Main, "v")) c.Node.remove_child(v);
  // The cell's `t` gives the type of the cached value ("str", "b", "e") and means nothing without
  // it. The formula's own `t` sits on the `f` element and stays.
  c.Node.remove_attribute("t");
  m.Part->Dirty = true;
}

}  // namespace

std::expected<void, EditRefusal> requestRecalculation(Book& book) {
  auto wb = book.part("xl/workbook.xml");
  if (!wb) return std::unexpected(wb.error());
  // A null part means the package has no workbook part; that counts as success, while a failed
  // read is passed on.
  if (*wb == nullptr) return {};
  pugi::xml_node root = (*wb)->Doc.document_element();
  pugi::xml_node calc = child(root, NS::Main, "calcPr");
  if (!calc) {
    // The schema places calcPr right after the defined names (or what
    // precedes them).
    pugi::xml_node after;
    // The names run from the latest schema position to the earliest, so the first one found is the
    // closest predecessor. With both `sheets` and `definedNames` present, calcPr lands after
    // `definedNames`.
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

// The part, its content type override and its workbook relationship go together: either entry left
// behind would point at a part that is no longer in the package.
std::expected<void, EditRefusal> dropCalcChain(Book& book) {
  if (!book.Index.contains("xl/calcChain.xml")) return {};
  book.remove("xl/calcChain.xml");
  auto types = book.part("[Content_Types].xml");
  if (!types) return std::unexpected(types.error());
  if (*types != nullptr) {
    removeChildren(**types, [](pugi::xml_node o) {
      return is(o, NS::ContentTypes, "Override") &&
             std::string_view(o.attribute("PartName").value()) == "/xl/calcChain.xml";
    });
  }
  auto rels = book.part("xl/_rels/workbook.xml.rels");
  if (!rels) return std::unexpected(rels.error());
  if (*rels != nullptr) {
    // The suffix test matches a relative target such as "calcChain.xml" as well as an absolute
    // "/xl/calcChain.xml".
    removeChildren(**rels, [](pugi::xml_node r) {
      return is(r, NS::PackageRels, "Relationship") &&
             std::string_view(r.attribute("Target").value()).ends_with("calcChain.xml");
    });
  }
  return {};
}

// Lists every formula cell with the areas it reads, then sweeps the list until no further cell
// turns stale. With A1 written, B1 holding A1+1 and C1 holding B1*2, B1 goes stale through
// `written` and C1 through `changed`. If nothing was written or no formula exists, the workbook is
// left without a recalculation request.
std::expected<void, EditRefusal> dropStaleValues(Book& book) {
  using Cell = std::pair<std::int64_t, std::int64_t>;  // row, column
  // The cells the plan wrote, sorted, and those whose values went since.
  std::map<std::string, const std::vector<Cell>*> written;
  std::map<std::string, std::set<Cell>> changed;
  std::set<std::string> allChanged;
  for (auto& [entry, m] : book.Models) {
    // The binary searches below need this order, row first and then column. `written` keeps
    // pointers to these lists, so they must not change again before the function ends.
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
  // An empty result means no sheet has that name; `reads` then reports no hit for the area.
  auto entryOfSheet = [&](const std::string& name) -> std::string {
    for (const auto& [n, e] : book.SheetEntry) {
      if (sameSheetName(n, name)) return e;
    }
    return {};
  };
  // One formula cell. `Sheet` and `Cell` point into the sheet models, so no row or cell may be
  // inserted while the list is in use; dropping values touches only the XML tree.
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
          // Stored as column, row, text. If two cells claim the same `si`, emplace keeps the
          // first.
          masters.emplace(f.attribute("si").value(), std::make_tuple(c.Col, r.Number, textOf(f)));
        }
      }
    }
    for (RowNode& r : s.Rows) {
      for (CellNode& c : r.Cells) {
        const pugi::xml_node f = formulaOf(c);
        if (!f) continue;
        std::string text = textOf(f);
        // A formula without text is a member of a shared group. With the master in B2 and the
        // member in B5 the offsets are 0 columns and 3 rows, so a relative A2 is read as A5.
        // Without a master there is nothing to follow and the cell is skipped.
        if (strutil::Trim(text).empty()) {
          const auto m = masters.find(f.attribute("si").value());
          if (m == masters.end()) continue;
          const auto& [col, row, master] = m->second;
          text = translateFormula(master, c.Col - col, r.Number - row);
        }
        const FormulaReads reads = formulaReads(text);
        // A formula the plan itself wrote starts as done, which keeps the value written with it.
        // Its dependents still find it through `written`.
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
    // Expects cells in row order, starting at the area's first row. For B2:C4 the search starts at
    // {2, 0}, ahead of any column in row 2, and stops at the first cell in row 5.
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
  // A cell can depend on one later in the list, so one sweep may not be enough. Each repeat needs
  // a newly done item, so the loop ends even when formulas refer to each other in a circle.
  for (bool grew = true; grew;) {
    grew = false;
    for (Item& item : items) {
      if (item.Done) continue;
      // An opaque formula has reads that can't be relied on as a full list, so it counts as stale
      // as soon as anything changed.
      bool hit = item.Opaque;
      for (const auto& [entry, area] : item.Reads) hit = hit || reads(entry, area);
      if (!hit) continue;
      item.Done = grew = true;
      SheetModel& s = *item.Sheet;
      auto& mine = changed[item.Entry];
      const pugi::xml_node f = formulaOf(*item.Cell);
      // An array formula's results fill its whole `ref`. For D1:D3 held in D1, the values in D2
      // and D3 are dropped as well and recorded as changed, so formulas reading only D3 are
      // caught. Cells with a formula of their own are left to their own item.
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
  // Reached whenever the workbook has formulas and something changed, even if no value was
  // dropped.
  if (auto asked = requestRecalculation(book); !asked) return asked;
  return dropCalcChain(book);
}

}  // namespace sellbox::docs::xlsxedit
