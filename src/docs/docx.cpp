/*
 * Reads a DOCX package by walking its XML parts with handlers that share flags and buffers
 * captured by reference. parseDOCX turns the main part into lines, headings and tables, charging
 * what it keeps to the document budget as it goes. The comment and revision readers instead
 * collect text between an element's start and its end, and inspectDOCXPackage joins their results.
 * Elements are matched by local name, and a package or part that cannot be read gives an empty
 * result, not an error.
 */
#include <algorithm>
#include <utility>

#include "docs/budget.hpp"
#include "docs/ooxml.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {

// Blanks are dropped and case is ignored, so "Heading 2" and "heading2" both give 2. Level 0 means
// no heading: "Heading10" reads as 10, past the last level, and gives 0 just as "Normal" does.
int docxHeadingLevel(std::string_view styleID) {
  std::string s;
  for (char c : trimSpace(styleID)) {
    if (c != ' ') s.push_back(c);
  }
  s = strutil::Lower(s);
  if (!s.starts_with("heading")) return 0;
  const std::string rest = s.substr(7);
  if (rest.empty() || rest.size() > 3) return 0;
  int n = 0;
  for (char c : rest) {
    if (!strutil::IsASCIIDigit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 6 ? n : 0;
}

namespace {

// Without a grid of its own a table is taken as wide as a word processor's
// widest table.
constexpr std::size_t kMaxDOCXGridColumns = 63;

// A count of grid columns (w:gridSpan, w:gridBefore); 0 when it is no
// decimal number.
std::size_t gridCount(std::string_view value) {
  const std::string t = trimSpace(value);
  // Nine digits stay below 1,000,000,000, so the sum below cannot overflow; a longer number counts
  // as none.
  if (t.empty() || t.size() > 9) return 0;
  std::size_t n = 0;
  for (char c : t) {
    if (!strutil::IsASCIIDigit(c)) return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

ParsedDocument parseDOCX(std::string_view bytes) {
  ParsedDocument doc;
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return doc;
  auto part = readZipEntry(*zip, "word/document.xml");
  if (!part) return doc;

  std::string para, style, cell;
  bool inPara = false, inText = false, inTable = false, inRow = false, inCell = false;
  std::vector<std::vector<std::string>> tableRows;
  std::vector<std::string> row;
  // Grid columns the current cell spans, and those the row leaves empty
  // before its first cell: a merged cell takes the columns it covers, so the
  // cells after it stay under their own headers.
  std::size_t span = 1;
  bool rowStarted = false;
  // The table's grid width (its w:gridCol entries): no row is padded past
  // it, so a forged span of millions costs nothing.
  std::size_t gridColumns = 0;
  bool inGrid = false;
  // Empty cells for the grid columns a row skips or a merged cell covers.
  auto padRow = [&](std::size_t n) {
    const std::size_t width = gridColumns > 0 ? gridColumns : kMaxDOCXGridColumns;
    // With a grid of four columns and three cells in the row, a request for five adds one. A row
    // already at or past the width adds none, where a plain subtraction would wrap around.
    n = std::min(n, width > row.size() ? width - row.size() : 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Empty cells are charged too, and a refusal goes back through the handler that asked for
      // the padding.
      if (!chargeDocumentText(0)) return false;
      row.emplace_back();
    }
    return true;
  };

  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "p") {
      para.clear();
      style.clear();
      inPara = true;
    } else if (local == "t") {
      inText = true;
    } else if (local == "tbl") {
      inTable = true;
      tableRows.clear();
      gridColumns = 0;
    } else if (local == "tblGrid") {
      // Grid columns count only inside a table's own grid element, as they set the width padRow
      // pads to.
      inGrid = inTable;
    } else if (local == "gridCol") {
      if (inGrid) ++gridColumns;
    } else if (local == "tr") {
      if (inTable) {
        row.clear();
        inRow = true;
        rowStarted = false;
      }
    } else if (local == "tc") {
      if (inRow) {
        cell.clear();
        inCell = true;
        rowStarted = true;
        span = 1;
      }
    } else if (local == "gridSpan") {
      // An unreadable span comes back as 0; raising it to 1 keeps span - 1 from wrapping when the
      // cell ends.
      if (inCell) span = std::max<std::size_t>(gridCount(xmlAttr(attrs, "val")), 1);
    } else if (local == "gridBefore") {
      // Skipped columns must be filled before the first cell is added: a value of 2 puts two
      // blanks in front, so that cell lands in the third column.
      if (inRow && !rowStarted && !padRow(gridCount(xmlAttr(attrs, "val")))) return false;
    } else if (local == "pStyle") {
      style = xmlAttr(attrs, "val");
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    // Only text inside a "t" element is kept. Within a table it goes to both buffers: the cell's
    // becomes the row's, the paragraph's is dropped at the paragraph's end.
    if (!inText) return true;
    if (inPara) para.append(text);
    if (inCell) cell.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "p") {
      if (inPara) {
        std::string t = trimSpace(para);
        if (!t.empty() && !inTable) {
          if (!chargeDocumentText(t.size())) return false;
          doc.Lines.push_back(t);
          if (const int level = docxHeadingLevel(style); level >= 1) {
            doc.Headings.push_back({"h" + std::to_string(doc.Headings.size() + 1), level, t,
                                    static_cast<int>(doc.Lines.size())});
          }
        }
      }
      inPara = false;
    } else if (local == "t") {
      inText = false;
    } else if (local == "tblGrid") {
      inGrid = false;
    } else if (local == "tc") {
      if (inCell) {
        if (!chargeDocumentText(cell.size())) return false;
        row.push_back(trimSpace(cell));
        // The text takes the first column of the span and blanks the rest: a span of 3 adds the
        // cell and up to two blanks.
        if (!padRow(span - 1)) return false;
      }
      inCell = false;
    } else if (local == "tr") {
      if (inRow) {
        // The row object is charged apart from its cells, so rows without cells also count against
        // the budget.
        if (!chargeDocumentHolding(sizeof(std::vector<std::string>))) return false;
        tableRows.push_back(row);
      }
      inRow = false;
    } else if (local == "tbl") {
      if (inTable && !tableRows.empty()) {
        TableInfo t;
        t.ID = "table_" + std::to_string(doc.Tables.size() + 1);
        // The first row serves as the column names and is not counted: a table of five rows has a
        // RowCount of 4, one of a single row 0.
        t.Columns = tableRows.front();
        t.Rows.assign(tableRows.begin() + 1, tableRows.end());
        t.RowCount = static_cast<int>(t.Rows.size());
        t.Delimiter = "cell";
        doc.Tables.push_back(std::move(t));
      }
      inTable = false;
    }
    return true;
  };
  walkXML(*part, h);
  // What a spent budget left is refused anyway: no copies of it.
  if (documentBudgetSpent()) return {};
  doc.Text = joinLines(doc.Lines);
  return doc;
}

std::vector<DOCXComment> parseDOCXComments(const ZipArchive& zip) {
  std::vector<DOCXComment> out;
  auto part = readZipEntry(zip, "word/comments.xml");
  if (!part) return out;
  // Holds a value only between a comment's start and its end, so text outside a comment is not
  // collected.
  std::optional<DOCXComment> open;
  bool inText = false;
  std::string buf;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (local == "comment") {
      open = DOCXComment{xmlAttr(attrs, "id"), xmlAttr(attrs, "author"), xmlAttr(attrs, "date"), ""};
      buf.clear();
    } else if ((local == "t" || local == "delText") && open) {
      inText = true;
    }
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (inText) buf.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (local == "t" || local == "delText") {
      inText = false;
    } else if (local == "comment" && open) {
      open->Text = trimSpace(buf);
      // A comment whose text is blank is left out, and so does not count in CommentCount either.
      if (!open->Text.empty()) out.push_back(std::move(*open));
      // Moving from the record leaves the optional engaged; without the reset the comment would
      // still seem open.
      open.reset();
    }
    return true;
  };
  walkXML(*part, h);
  return out;
}

// Records the outermost revision element only; one nested inside it adds its text to the outer
// record. A revision without text is kept, unlike a comment.
std::vector<DOCXRevision> parseDOCXRevisions(std::string_view documentXML) {
  std::vector<DOCXRevision> out;
  std::optional<DOCXRevision> open;
  int depth = 0;
  bool inText = false;
  std::string buf;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (!open) {
      const char* type = local == "ins"        ? "insert"
                         : local == "del"      ? "delete"
                         : local == "moveTo"   ? "move_to"
                         : local == "moveFrom" ? "move_from"
                                               : nullptr;
      if (type) {
        open = DOCXRevision{type, xmlAttr(attrs, "id"), xmlAttr(attrs, "author"), xmlAttr(attrs, "date"), ""};
        buf.clear();
        depth = 1;
      }
      return true;
    }
    if (local == "t" || local == "delText") inText = true;
    // Every element inside the revision counts, whatever its name. For ins, r, t the depth runs 1,
    // 2, 3, and falls back to 1 by the time the end of ins arrives.
    ++depth;
    return true;
  };
  h.Text = [&](std::string_view text) {
    if (open && inText) buf.append(text);
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!open) return true;
    if (local == "t" || local == "delText") inText = false;
    // Tested before the decrement, so depth 1 means this end tag belongs to the revision itself.
    if (depth == 1) {
      open->Text = trimSpace(buf);
      out.push_back(std::move(*open));
      open.reset();
    }
    --depth;
    return true;
  };
  walkXML(documentXML, h);
  return out;
}

std::optional<DOCXInfo> inspectDOCXPackage(std::string_view bytes) {
  auto zip = ZipArchive::Open(bytes);
  if (!zip) return std::nullopt;
  DOCXInfo info;
  info.Comments = parseDOCXComments(*zip);
  info.CommentCount = static_cast<int>(info.Comments.size());
  info.HasComments = info.CommentCount > 0;
  if (auto part = readZipEntry(*zip, "word/document.xml")) {
    info.Revisions = parseDOCXRevisions(*part);
    info.RevisionCount = static_cast<int>(info.Revisions.size());
  }
  // A package with neither comments nor revisions gives the same answer as one that does not open,
  // so a returned value holds at least one entry.
  if (info.CommentCount == 0 && info.RevisionCount == 0) return std::nullopt;
  return info;
}

}  // namespace sellbox::docs
