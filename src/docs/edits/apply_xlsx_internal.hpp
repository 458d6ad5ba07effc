// What the workbook editor's files share, internal to the document engine:
// the worksheet model, the package as parts parsed on demand, and the steps
// the driver (apply_xlsx.cpp) runs. Each step fails with the EditRefusal the
// whole edit returns.

// The steps: cell writes (apply_xlsx_sheet.cpp), the package
// (apply_xlsx_book.cpp), reference rewriting (sheet_refs_package.cpp),
// recalculation (apply_xlsx_recalc.cpp) and operation checks
// (apply_xlsx_checks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/docs.hpp"
#include "docs/workbook/sheet_refs.hpp"
#include "docs/package/xml_tree.hpp"
#include "docs/package/zip.hpp"
#include "docs/workbook/workbook.hpp"

namespace sellbox::docs::xlsxedit {

using xmltree::addChild;
using xmltree::child;
using xmltree::forEachElement;
using xmltree::is;
using xmltree::NS;
using xmltree::qname;
using xmltree::setText;
using xmltree::textOf;
using xmltree::XmlPart;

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

inline pugi::xml_node formulaOf(const CellNode& c) { return c.Formula ? c.F : pugi::xml_node(); }

// Fills an emptied cell element; gets the style of the cell it replaces.
using CellBuilder = std::function<void(pugi::xml_node cell, const std::string& style)>;

[[nodiscard]] std::optional<std::int64_t> decimal(std::string_view d);

[[nodiscard]] std::int64_t columnNameToNumber(std::string_view letters);

[[nodiscard]] std::string cellRef(std::int64_t col, std::int64_t row);

[[nodiscard]] std::expected<SheetModel, EditRefusal> buildSheet(XmlPart& part, const std::string& entry);

void writeSheet(SheetModel& m);

void clearCell(pugi::xml_node c);

void setStyle(pugi::xml_node c, const std::string& style);

void textCell(pugi::xml_node c, const std::string& v);

// A value as a spreadsheet reads it: a number only when its text stays as
// written; everything else, spaces included, text as given.
void valueCell(pugi::xml_node c, const std::string& v, const std::string& style);

// A formula cell; its cached value carries the type of what it is: a
// number, a truth value (t="b"), an error (t="e") or text (t="str").
void formulaCell(pugi::xml_node c, std::string_view formula, const std::string& v, const std::string& style);

// One cell written; `build` gets the style of the cell it replaces ("" for
// none) and fills the emptied element.
void writeCell(SheetModel& m, std::int64_t col, std::int64_t row, const CellBuilder& build);

[[nodiscard]] std::int64_t maxRow(const SheetModel& m);

[[nodiscard]] std::int64_t maxCol(const SheetModel& m);

// New rows numbered from `first`, placed in front of the first row numbered
// past them (or last).
void insertRows(SheetModel& m, std::int64_t first, const std::vector<std::vector<std::string>>& rows);

[[nodiscard]] std::int64_t widestRow(const std::vector<std::vector<std::string>>& rows);

[[nodiscard]] CellNode* findCell(SheetModel& m, std::int64_t col, std::int64_t row);

[[nodiscard]] bool inside(const A1Range& r, std::int64_t col, std::int64_t row);

// Each shared formula of group `si` (every group when empty) that `pick`
// takes written out per cell: each member gets its master's text moved by
// its distance from the master.
void unshareFormulas(SheetModel& m, const std::function<bool(const std::string& masterText)>& pick,
                     const std::string& onlyGroup = {});

// ---------------------------------------------------------------------------
// The package: its entries, and the parts and worksheets read so far.

struct Book {
  std::vector<ZipEntry> Entries;
  std::map<std::string, std::size_t> Index;  // entry name -> position
  std::vector<std::string> SheetOrder;
  std::map<std::string, std::string> SheetEntry;
  std::map<std::string, std::unique_ptr<XmlPart>> Parts;  // parts parsed so far
  std::map<std::string, SheetModel> Models;               // worksheets read so far, by entry

  std::string* bytes(const std::string& name);
  // The part's tree, parsed on first use; nullptr for a part the package
  // lacks.
  std::expected<XmlPart*, EditRefusal> part(const std::string& name);
  std::expected<SheetModel*, EditRefusal> model(const std::string& entry);
  void remove(const std::string& name);
  // The worksheets of the workbook, each entry once.
  std::vector<std::string> sheetEntries() const;
  // Every changed sheet and part written back into its entry.
  std::expected<void, EditRefusal> flush();
};

// The refusal of sheet `name`, which the workbook does not have: its
// sheets named, so the plan can name one (a workbook saved by another
// program may call its only sheet after the file, not "Sheet1").
[[nodiscard]] EditRefusal sheetNotFound(const Book& book, const std::string& name);

[[nodiscard]] std::expected<std::string, EditRefusal> chooseSheet(const Book& book, const ApplyOperation& op);

[[nodiscard]] std::string sheetNameOf(const Book& book, const std::string& entry);

// The relationship part of package entry `entry`.
[[nodiscard]] std::string relsOf(const std::string& entry);

// Each relationship of part `entry` whose type ends in "/" + `kind`.
[[nodiscard]] std::expected<std::vector<pugi::xml_node>, EditRefusal> relationships(Book& book,
                                                                                    const std::string& entry,
                                                                                    const std::string& kind);

// The package entries that belong to a worksheet part by its relationships
// of type `kind` ("table", ...), as entry names.
[[nodiscard]] std::expected<std::vector<std::string>, EditRefusal> sheetRelated(Book& book,
                                                                                const std::string& sheetEntry,
                                                                                const std::string& kind);

// What a walk over parts does with each; an error stops the walk.
using Walked = std::expected<void, EditRefusal>;
using PartVisit = std::function<Walked(const std::string& name, XmlPart& part)>;

// Each of the parts `names` the package holds, parsed in its turn; a part
// that does not parse stops the walk with its error.
[[nodiscard]] std::expected<void, EditRefusal> forEachPart(Book& book, const std::vector<std::string>& names,
                                                           const PartVisit& fn);

// The same over the parts related to worksheet `sheetEntry` by type `kind`.
[[nodiscard]] std::expected<void, EditRefusal> forEachRelatedPart(Book& book, const std::string& sheetEntry,
                                                                  const std::string& kind, const PartVisit& fn);

// ---------------------------------------------------------------------------
// Cell writes the operation checks pass.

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

// The table column a write of a table header renames.
struct HeaderRename {
  std::string Table, Name;  // the table's part and the name formulas call it by
  std::size_t Column = 0;
};

// ---------------------------------------------------------------------------
// References rewritten across the package.

// An insertion's references moved everywhere a spreadsheet program moves
// them: the reference walk's places, and on the edited sheet its cells, merged
// ranges, conditional formats, data validations, hyperlinks, selections,
// tables, notes and drawings. A frozen pane stays where it is when the
// insertion lies past the frozen rows (or columns). The calculation chain
// goes, and the workbook asks for a recalculation on load (a range that grew
// around new rows has a stale cached value).
[[nodiscard]] std::expected<void, EditRefusal> moveReferences(Book& book, const std::string& editedEntry,
                                                              const SheetInsertion& ins, const std::string& op);

// Every reference that names sheet `from` names `to` instead: a spreadsheet
// program renames them with the sheet, so none of them breaks.
[[nodiscard]] std::expected<void, EditRefusal> renameSheetReferences(Book& book, const std::string& from,
                                                                     const std::string& to);

// Rows appended right under a table (one without a totals row) join it, as
// a spreadsheet program grows a table typed under: its range and its
// filter's range reach the last new row.
[[nodiscard]] std::expected<void, EditRefusal> extendTablesBelow(Book& book, SheetModel& sheet,
                                                                 const std::string& entry, std::int64_t first,
                                                                 std::int64_t count, std::int64_t width);

// A header's new text names its table column, and the structured
// references to the column follow it, as a spreadsheet program renames them.
[[nodiscard]] std::expected<void, EditRefusal> renameTableColumn(Book& book, const HeaderRename& h,
                                                                 const std::string& name);

// ---------------------------------------------------------------------------
// Recalculation.

// The workbook asks for a recalculation when it is next opened.
[[nodiscard]] std::expected<void, EditRefusal> requestRecalculation(Book& book);

// The calculation chain lists cells by their places; once they moved it
// would name the wrong ones, so it goes.
[[nodiscard]] std::expected<void, EditRefusal> dropCalcChain(Book& book);

// No cached value the plan's edits contradict: every formula that reads a
// cell the plan wrote or moved, directly or through other formulas and on
// any sheet, loses its cached value (an array formula's results with it),
// and a workbook with formulas asks for a full recalculation when it is
// next opened. Formulas the plan wrote keep what the plan gave them; a
// formula whose cells no reference names (a defined name, a structured or
// 3-D reference, INDIRECT) counts as reading everything.
[[nodiscard]] std::expected<void, EditRefusal> dropStaleValues(Book& book);

// ---------------------------------------------------------------------------
// Operation checks: structures a cell write can disturb.

// A refusal named by the operation's place in the plan (from 1), as the plan
// decoder names the operations it refuses.
[[nodiscard]] EditRefusal operationRefusal(std::size_t number, const std::string& op, const std::string& why);

// A workbook holds no cell past column XFD or row 1048576: the refusal of
// an edit that would write one, `what` naming the place.
[[nodiscard]] std::optional<std::string> cellBeyondSheet(const std::string& op, std::int64_t column, std::int64_t row,
                                                         const std::string& what);

// An insertion through an array formula would change part of it, which a
// spreadsheet program refuses.
[[nodiscard]] std::expected<void, EditRefusal> checkInsertion(Book& book, SheetModel& m, const std::string& entry,
                                                              const SheetInsertion& ins, const std::string& op,
                                                              std::size_t number);

// Checks a cell write against the sheet's structures, and returns what the
// write must do to the table it names (the table part and column index),
// if any.
[[nodiscard]] std::expected<std::optional<HeaderRename>, EditRefusal> checkCellWrite(Book& book, SheetModel& m,
                                                                                     const std::string& entry,
                                                                                     const CellWrite& w);

// What a cell write does to what the cell held: a shared formula's group is
// written out per cell, so its other members keep their formulas; the cells
// an overwritten array formula filled lose the results it left there.
void releaseCell(SheetModel& m, std::int64_t col, std::int64_t row);

}  // namespace sellbox::docs::xlsxedit
