// Workbook edits on the package's XML trees. Each part a plan touches is
// parsed once, every operation edits its tree, and it is written back once at
// the end, so a plan costs time in proportion to its operations. Elements are
// found by their namespace and local name, whatever prefix the writer chose
// (x:worksheet, or none), and new elements take the prefix their parent has.
// Every entry nothing changed is copied as it was. This file is the driver:
// it reads the plan's operations in turn and runs each through the steps of
// apply_xlsx_internal.hpp.
#include "docs/edits/apply_xlsx_internal.hpp"

#include <algorithm>

#include "docs/package/xml.hpp"
#include "docs/workbook/formula.hpp"
#include "docs/workbook/sheet_refs.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs::xlsxedit {
namespace {

std::expected<std::string, EditRefusal> applyOperations(std::string_view bytes,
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
  // An edit writes the whole package again, and must not write out one that
  // lacks a sheet as though it were whole.
  if (const auto missing = workbookMissingSheetParts(*zip, wb); !missing.empty()) {
    return std::unexpected("xlsx workbook lists sheet " + strutil::Quote(missing.front().Sheet) + " but " +
                           missingSheetPartClause(missing.front()) +
                           "; an edit would rewrite a broken package, so none is made");
  }
  auto entries = readZipEntries(*zip);
  if (!entries) return std::unexpected(std::move(entries.error().Message));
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
      return std::unexpected(
          EditRefusal(EditFault::Unsupported, "unsupported xlsx operation " + strutil::Quote(op.Op)));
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
                     const CellBuilder& build, bool wholeArray = false) -> std::expected<void, EditRefusal> {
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
      // A reference to a sheet the workbook lacks computes #REF!, and
      // validate calls the workbook invalid.
      for (const std::string& named : formulaSheetNames(formula)) {
        const bool held = std::any_of(book.SheetOrder.begin(), book.SheetOrder.end(),
                                      [&](const std::string& s) { return sameSheetName(s, named); });
        if (held) continue;
        std::vector<std::string> names;
        for (const std::string& n : book.SheetOrder) names.push_back(strutil::Quote(n));
        return std::unexpected("set_formula refused: the formula " + strutil::Quote(formula) + " refers to the sheet " +
                               strutil::Quote(named) + ", which the workbook does not hold (its sheets: " +
                               strutil::Join(names, ", ") + ")");
      }
      if (const std::vector<std::string> forms = formulaPeerForms(formula); !forms.empty()) {
        return std::unexpected("set_formula refused: the formula " + strutil::Quote(formula) +
                               " uses a form only some spreadsheet programs read: " + forms.front());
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
      const SheetInsertion ins{.Sheet = sheetNameOf(book, *entry), .Rows = true, .At = op.Row, .By = count};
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
        const SheetInsertion ins{.Sheet = sheetNameOf(book, *entry), .Rows = false, .At = column, .By = 1};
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
  auto packed = writeZipArchive(book.Entries, /*undated=*/false, /*deflateLevel=*/6);
  if (!packed) return std::unexpected(packed.error().Text());
  return std::move(*packed);
}

}  // namespace
}  // namespace sellbox::docs::xlsxedit

namespace sellbox::docs {

std::expected<std::string, EditRefusal> applyXLSX(std::string_view bytes, const std::vector<ApplyOperation>& ops) {
  std::size_t i = 0;
  return applyXLSXEach(bytes, [&]() -> const ApplyOperation* { return i < ops.size() ? &ops[i++] : nullptr; });
}

std::expected<std::string, EditRefusal> applyXLSXEach(std::string_view bytes,
                                                      const std::function<const ApplyOperation*()>& next) {
  return xlsxedit::applyOperations(bytes, next);
}

}  // namespace sellbox::docs
