// The workbook reader: an XLSX package's sheets, rows and cells read into
// text, shared strings resolved, formulas shown without their storage
// prefixes and _xHHHH_ escapes undone. It never fails: a part that cannot be
// read ends where its fault is, as every Office Open XML reader here does.
#include <algorithm>
#include <cmath>
#include <map>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/workbook/formula.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/workbook/sheet_refs.hpp"
#include "docs/workbook/workbook.hpp"
#include "docs/package/xml.hpp"
#include "strutil/numparse.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

int ooxmlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of an _xHHHH_ escape at `i`, or -1.
int ooxmlEscapeAt(std::string_view text, std::size_t i) {
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return -1;
  int cp = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = ooxmlHexValue(text[k]);
    if (h < 0) return -1;
    cp = cp * 16 + h;
  }
  return cp;
}

// Whether a shown value would read as a formula shown for want of a value:
// "=..." or "{=...}" after any apostrophes.
bool xlsxValueReadsAsFormula(std::string_view text) {
  while (text.starts_with('\'')) text.remove_prefix(1);
  return text.starts_with('=') || text.starts_with("{=");
}

}  // namespace

std::string escapeOOXMLControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '_' && ooxmlEscapeAt(text, i) >= 0) {
      out += "_x005F_";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "_x00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '_';
    } else if (c == 0xEF && (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF")) {
      out += text[i + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescapeOOXMLControls(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int cp = ooxmlEscapeAt(text, i);
    if (cp < 0) {
      out += text[i];
      continue;
    }
    strutil::AppendRune(out, static_cast<char32_t>(cp));
    i += 6;
  }
  return out;
}

std::vector<std::string> parseXLSXSharedStrings(const ZipArchive& zip) {
  std::vector<std::string> out;
  auto part = readZipEntry(zip, "xl/sharedStrings.xml");
  if (!part) return out;
  bool inSI = false, inT = false;
  // Phonetic guides (<rPh>) are reading aids over the text, not part of it.
  int phonetic = 0;
  std::string buf;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>&) {
    if (local == "si") {
      inSI = true;
      phonetic = 0;
      buf.clear();
    } else if (local == "rPh" && inSI) {
      ++phonetic;
    } else if (local == "t" && inSI && phonetic == 0) {
      inT = true;
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (inT) buf.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "t") {
      inT = false;
    } else if (local == "rPh") {
      if (phonetic > 0) --phonetic;
    } else if (local == "si" && inSI) {
      if (!chargeDocumentText(buf.size())) return false;
      out.push_back(unescapeOOXMLControls(buf));
      inSI = false;
    }
    return true;
  };
  walkXML(*part, h);
  return out;
}

bool xlsxSharedIndexMissing(std::string_view type, std::string_view value, std::size_t count) {
  if (type != "s") return false;
  const std::string index = trimSpace(value);
  if (index.empty() || index.size() > 18 || !std::all_of(index.begin(), index.end(), strutil::IsASCIIDigit)) return true;
  return std::stoull(index) >= count;
}

std::string resolveXLSXCell(std::string_view type, std::string_view value, const std::vector<std::string>& shared) {
  if (type == "s" && !value.empty() && value.size() <= 18) {
    std::size_t n = 0;
    bool digits = true;
    for (char c : value) {
      if (!strutil::IsASCIIDigit(c)) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && n < shared.size()) return shared[n];
  }
  // A shared-string cell whose string is missing shows nothing, never its
  // index as if it were the text.
  if (type == "s") return {};
  if (type == "inlineStr" || type == "str") return unescapeOOXMLControls(value);
  return std::string(value);
}

std::string xlsxCellText(const XLSXRawCell& cell, const std::vector<std::string>& shared) {
  // A text keeps its spaces, as shared strings do; a number or index is read trimmed.
  const bool text_ = cell.Type == "str" || cell.Type == "inlineStr";
  std::string text = resolveXLSXCell(cell.Type, text_ ? std::string(cell.Value) : trimSpace(cell.Value), shared);
  // A cached result, blank or not, is what the cell shows.
  if (!text.empty() || cell.Cached) return text;
  return cell.Array ? xlsxArrayFormulaText(cell.Formula) : xlsxFormulaText(cell.Formula);
}

std::optional<XLSXInfo> xlsxSheetInfo(const XLSXInfo& book, std::string_view table) {
  for (const XLSXSheetInfo& sheet : book.Sheets) {
    if (sheet.Table != table) continue;
    XLSXInfo out;
    out.DateSystem = book.DateSystem;
    out.Sheets.push_back(sheet);
    for (const XLSXCellMark& m : book.Cells) {
      if (m.Sheet == sheet.Name) out.Cells.push_back(m);
    }
    return out;
  }
  return std::nullopt;
}

namespace {

XLSXCellMark xlsxCellKindMark(const XLSXRawCell& cell, std::string_view shown, const XLSXCellKinds& kinds) {
  XLSXCellMark mark;
  mark.Formula = !trimSpace(cell.Formula).empty();
  if (mark.Formula && !cell.Cached) {
    mark.Kind = "formula";
    return mark;
  }
  if (shown.starts_with('\'') && xlsxValueReadsAsFormula(shown.substr(1))) {
    mark.Kind = "text";
    return mark;
  }
  // A boolean reads "1" or "0" as stored, like the numbers beside it.
  if (cell.Type == "b") {
    mark.Kind = "boolean";
    mark.Value = std::string(shown);
    return mark;
  }
  // A date stored as its ISO 8601 text: what it names is the text itself.
  if (cell.Type == "d") {
    const std::string iso = trimSpace(cell.Value);
    if (iso.empty()) return mark;
    const std::size_t t = iso.find('T');
    mark.Kind = t == std::string::npos ? (iso.find(':') == std::string::npos ? "date" : "time") : "datetime";
    mark.Value = std::string(shown);
    mark.ISO = iso;
    return mark;
  }
  if (cell.Type != "" && cell.Type != "n") return mark;
  const NumberKind kind = kinds.Of(cell.Style);
  if (kind == NumberKind::Number) return mark;
  const std::optional<double> v = strutil::ParseFloat64(trimSpace(cell.Value));
  if (!v || !std::isfinite(*v)) return mark;
  mark.Kind = std::string(numberKindName(kind));
  mark.Value = std::string(shown);
  mark.ISO = serialISO(*v, kinds.Date1904, kind);
  return mark;
}

}  // namespace

XLSXCellMark xlsxCellMark(const XLSXRawCell& cell, std::string_view shown, const XLSXCellKinds& kinds) {
  XLSXCellMark mark = xlsxCellKindMark(cell, shown, kinds);
  mark.Column = cell.Column;
  mark.FirstRow = mark.LastRow = cell.Row;
  return mark;
}


std::string xlsxFormulaText(std::string_view formula) {
  const std::string trimmed = trimSpace(formula);
  if (trimmed.empty()) return {};
  return "=" + withoutFunctionPrefixes(trimmed);
}

std::string xlsxArrayFormulaText(std::string_view formula) {
  std::string text = xlsxFormulaText(formula);
  return text.empty() ? text : "{" + text + "}";
}

void walkXLSXSheet(std::string_view sheet, const XLSXSheetEvents& events) {
  bool inRow = false, inCell = false, inValue = false, cellInRow = false, inFormula = false, cached = false;
  int phonetic = 0;
  // Where a spreadsheet program places a row or cell written without its
  // reference: right after the one before it.
  std::int64_t rowNumber = 0, nextColumn = 1;
  std::string type, ref, style, value, formula, sharedIndex;
  bool sharedFormula = false;
  // The masters of the sheet's shared formula groups: their text and cell.
  struct Master {
    std::string Text;
    A1Cell At;
  };
  std::map<std::string, Master, std::less<>> masters;
  // The sheet's array formulas: their range and text. A spreadsheet program
  // shows the array's formula in every cell of it.
  struct ArrayFormula {
    A1Range At;
    std::string Text;
  };
  std::vector<ArrayFormula> arrays;
  bool arrayFormula = false;
  std::string arrayRef;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "row") {
      inRow = true;
      const std::string r = xmlAttr(attrs, "r");
      std::int64_t n = 0;
      bool digits = !r.empty() && r.size() <= 8;
      for (char ch : r) {
        if (!strutil::IsASCIIDigit(ch)) digits = false;
        if (digits) n = n * 10 + (ch - '0');
      }
      rowNumber = digits && n > 0 ? n : rowNumber + 1;
      nextColumn = 1;
      if (events.RowStart) return events.RowStart(r);
    } else if (local == "c") {
      type = xmlAttr(attrs, "t");
      ref = xmlAttr(attrs, "r");
      style = xmlAttr(attrs, "s");
      value.clear();
      formula.clear();
      sharedFormula = false;
      arrayFormula = false;
      cached = false;
      inCell = true;
      cellInRow = inRow;
    } else if (local == "rPh") {
      ++phonetic;
    } else if ((local == "t" || local == "v") && inCell && phonetic == 0) {
      inValue = true;
      cached = true;
    } else if (local == "f" && inCell) {
      inFormula = true;
      sharedFormula = xmlAttr(attrs, "t") == "shared";
      arrayFormula = xmlAttr(attrs, "t") == "array";
      arrayRef = xmlAttr(attrs, "ref");
      sharedIndex = xmlAttr(attrs, "si");
    } else if (local == "mergeCell") {
      if (events.MergeCell) events.MergeCell(xmlAttr(attrs, "ref"));
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (inValue) value.append(text);
    if (inFormula) formula.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "t" || local == "v") {
      inValue = false;
    } else if (local == "f") {
      inFormula = false;
    } else if (local == "rPh") {
      if (phonetic > 0) --phonetic;
    } else if (local == "c") {
      const bool was = inCell;
      inCell = false;
      const A1Cell placed = parseA1Cell(ref);
      std::int64_t column = nextColumn, row = std::max<std::int64_t>(rowNumber, 1);
      if (placed.ok) {
        column = placed.Column;
        row = placed.Row;
        if (cellInRow) rowNumber = row;
      }
      nextColumn = column + 1;
      if (sharedFormula && !sharedIndex.empty()) {
        const A1Cell at = parseA1Cell(ref);
        if (!trimSpace(formula).empty()) {
          if (!chargeDocumentText(formula.size())) return false;
          masters[sharedIndex] = {formula, at};
        } else if (const auto m = masters.find(sharedIndex); m != masters.end() && at.ok && m->second.At.ok) {
          formula = translateFormula(m->second.Text, at.Column - m->second.At.Column, at.Row - m->second.At.Row);
        }
      }
      // An empty <v/> holds no number (some writers put one under every
      // uncalculated formula); a text result may be blank.
      const bool result = cached && (type == "str" || type == "inlineStr" || !trimSpace(value).empty());
      bool member = false;
      if (arrayFormula && !trimSpace(formula).empty()) {
        if (const A1Range at = parseA1Range(arrayRef.empty() ? ref : arrayRef); at.ok && arrays.size() < 100000) {
          if (!chargeDocumentText(formula.size())) return false;
          arrays.push_back({at, formula});
        }
        member = true;
      } else if (trimSpace(formula).empty() && !result) {
        for (auto a = arrays.rbegin(); a != arrays.rend(); ++a) {
          if (column < a->At.FirstColumn || column > a->At.LastColumn || row < a->At.FirstRow || row > a->At.LastRow) {
            continue;
          }
          formula = a->Text;
          member = true;
          break;
        }
      }
      if (was && events.Cell) {
        return events.Cell(XLSXRawCell{type, ref, style, value, cellInRow, formula, row, column, result, member});
      }
    } else if (local == "row") {
      const bool was = inRow;
      inRow = false;
      if (was && events.RowEnd) return events.RowEnd();
    }
    return true;
  };
  walkXML(sheet, h);
}

namespace {

// For a view that marks its cells: a value that would read as a shown
// formula gets its apostrophe, and the cell's mark, when it has one, is
// added at `row` of the view's rows; false when the document's budget is
// spent.
bool markXLSXCell(const XLSXMarking* marking, const XLSXRawCell& cell, std::string& shown, std::size_t row) {
  if (marking == nullptr || marking->Kinds == nullptr || marking->Marks == nullptr) return true;
  const bool value = trimSpace(cell.Formula).empty() || cell.Cached;
  if (value && xlsxValueReadsAsFormula(shown)) shown.insert(shown.begin(), '\'');
  XLSXCellMark mark = xlsxCellMark(cell, shown, *marking->Kinds);
  // A cell naming a shared string the table lacks shows nothing; its mark
  // says so, with the index it names.
  if (mark.Kind.empty() && xlsxSharedIndexMissing(cell.Type, cell.Value, marking->SharedCount)) {
    mark.Kind = "missing_string";
    mark.Value = trimSpace(cell.Value);
  }
  if (mark.Kind.empty()) return true;
  std::vector<XLSXCellMark>& marks = *marking->Marks;
  if (auto open = marking->Open.find(cell.Column); open != marking->Open.end() && open->second < marks.size()) {
    XLSXCellMark& above = marks[open->second];
    if (above.LastRow + 1 == cell.Row && above.Kind == mark.Kind && above.Formula == mark.Formula) {
      above.LastRow = cell.Row;
      above.Value.clear();
      above.ISO.clear();
      return true;
    }
  }
  if (!chargeDocumentHolding(sizeof(XLSXCellMark) + marking->Sheet.size() + mark.Value.size() + mark.ISO.size())) {
    return false;
  }
  marking->Open[cell.Column] = marks.size();
  mark.Sheet = std::string(marking->Sheet);
  mark.Row = row;
  marking->Marks->push_back(std::move(mark));
  return true;
}

}  // namespace

std::string xlsxRowGapText(std::int64_t first, std::int64_t last) {
  return "[rows " + std::to_string(first) + "-" + std::to_string(last) + " empty]";
}

std::vector<std::vector<std::string>> parseXLSXRows(std::string_view sheet, const std::vector<std::string>& shared,
                                                    const XLSXMarking* marking, bool numbered) {
  std::vector<std::vector<std::string>> out;
  std::map<std::int64_t, std::string> row;
  std::int64_t highest = 0;
  // The sheet's number of the last row given, the number the row element
  // states (0 when it states none), and whether the rows it skips stand
  // before the current row already.
  std::int64_t last = 0, stated = 0;
  bool placed = false;
  auto place = [&](std::int64_t number) {
    if (!numbered || placed) return true;
    placed = true;
    const std::int64_t skipped = number - last - 1;
    if (skipped > kXLSXRowGapShown) {
      if (!chargeDocumentText(32)) return false;
      out.push_back({xlsxRowGapText(last + 1, number - 1)});
    } else {
      for (std::int64_t k = 0; k < skipped; ++k) {
        if (!chargeDocumentHolding(sizeof(std::vector<std::string>) + sizeof(std::string))) return false;
        out.emplace_back();
      }
    }
    last = std::max(last, number);
    return true;
  };
  XLSXSheetEvents events;
  events.RowStart = [&](std::string_view r) {
    row.clear();
    highest = 0;
    placed = false;
    stated = 0;
    if (!r.empty() && r.size() <= 8 && std::all_of(r.begin(), r.end(), strutil::IsASCIIDigit)) {
      for (char ch : r) stated = stated * 10 + (ch - '0');
    }
    return true;
  };
  events.Cell = [&](const XLSXRawCell& c) {
    if (!c.InRow) return true;
    // The row's place is known by its first cell when the row states none.
    if (!place(stated > 0 ? stated : c.Row)) return false;
    const std::int64_t column = c.Column;
    // A reference far past the format's last column would make the row
    // list enormous; such a cell is dropped.
    if (column > kMaxSheetColumns) return true;
    std::string text = xlsxCellText(c, shared);
    // A cell that shows a shared string costs its own copy of it.
    if (!chargeDocumentText(text.size())) return false;
    if (!markXLSXCell(marking, c, text, out.size())) return false;
    row[column] = std::move(text);
    if (column > highest) highest = column;
    return true;
  };
  events.RowEnd = [&] {
    if (!place(stated > 0 ? stated : last + 1)) return false;
    // A row costs its list and its line even when it has no cells, and
    // a slot for every empty column up to its last cell (one cell far right
    // makes thousands of them); a cell's own slot was paid with its text.
    const std::size_t slots = (static_cast<std::size_t>(highest) - row.size()) * sizeof(std::string);
    if (!chargeDocumentHolding(sizeof(std::vector<std::string>) + sizeof(std::string) + slots)) return false;
    std::vector<std::string> cells(static_cast<std::size_t>(highest));
    for (auto& [col, text] : row) cells[static_cast<std::size_t>(col - 1)] = std::move(text);
    out.push_back(std::move(cells));
    return true;
  };
  walkXLSXSheet(sheet, events);
  return out;
}

XLSXCellMap parseXLSXCellMap(std::string_view sheet, const std::vector<std::string>& shared,
                             const XLSXCellBounds* within, const XLSXMarking* marking) {
  XLSXCellMap cells;
  XLSXSheetEvents events;
  events.Cell = [&](const XLSXRawCell& c) {
    // Placed as the sheet readers place it, a cell without a reference
    // included; one outside every row is no cell of the sheet.
    if (!c.InRow && !parseA1Cell(c.Ref).ok) return true;
    const bool inside = !within || (c.Column >= within->FirstColumn && c.Column <= within->LastColumn &&
                                    c.Row >= within->FirstRow && c.Row <= within->LastRow);
    if (!inside) return true;
    std::string text = xlsxCellText(c, shared);
    // As in every sheet view: a cell that shows a shared string costs its
    // own copy of it, so a range of them is refused as the sheet would be.
    if (!chargeDocumentText(text.size())) return false;
    if (!markXLSXCell(marking, c, text, static_cast<std::size_t>(c.Row - (within ? within->FirstRow : 1)))) return false;
    cells[c.Row][c.Column] = std::move(text);
    return true;
  };
  walkXLSXSheet(sheet, events);
  return cells;
}

ParsedDocument parseXLSX(std::string_view bytes) {
  ParsedDocument doc;
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return doc;
  const std::vector<std::string> shared = parseXLSXSharedStrings(*zip);
  const Workbook wb = parseWorkbook(*zip);
  const XLSXCellKinds kinds = parseXLSXCellKinds(*zip);
  XLSXInfo& info = doc.Workbook.emplace();
  info.DateSystem = kinds.Date1904 ? 1904 : 1900;
  for (const MissingSheetPart& missing : workbookMissingSheetParts(*zip, wb)) {
    info.PassedOver.push_back(missingSheetPartNote(missing));
  }
  for (const workbookSheet& sheet : wb.Sheets) {
    info.Sheets.push_back({sheet.Name, sheet.State, ""});
    const std::string entry = workbookSheetPart(wb, sheet);
    if (entry.empty()) continue;
    auto part = readZipEntry(*zip, entry);
    if (!part) continue;
    std::vector<XLSXCellMark> marks;
    const XLSXMarking marking{&kinds, sheet.Name, &marks, {}, shared.size()};
    std::vector<std::vector<std::string>> rows = parseXLSXRows(*part, shared, &marking, true);
    // What a spent budget left is refused anyway: no copies of it.
    if (documentBudgetSpent()) return {};
    if (rows.empty()) {
      info.Sheets.back().Empty = true;
      continue;
    }
    std::move(marks.begin(), marks.end(), std::back_inserter(info.Cells));
    const int n = static_cast<int>(doc.Tables.size()) + 1;
    info.Sheets.back().Table = "sheet_" + std::to_string(n);
    const int line = static_cast<int>(doc.Lines.size()) + 1;
    doc.Headings.push_back({"h" + std::to_string(n), 1, sheet.Name, line});
    TableInfo t;
    t.ID = "sheet_" + std::to_string(n);
    t.Line = line;
    for (const auto& r : rows) doc.Lines.push_back(tabSeparatedRow(r));
    // Moved, not copied: a large sheet's cells are most of the parse.
    t.Columns = std::move(rows.front());
    t.Rows.assign(std::make_move_iterator(rows.begin() + 1), std::make_move_iterator(rows.end()));
    t.RowCount = static_cast<int>(t.Rows.size());
    t.Delimiter = "\t";
    doc.Tables.push_back(std::move(t));
  }
  doc.Text = joinLines(doc.Lines);
  return doc;
}

}  // namespace sellbox::docs
