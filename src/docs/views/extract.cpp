// Extraction of one part of a document: a chunk by id or by name, a workbook
// range or sheet, a PDF page or a slide. Like every view it never fails; a
// target that finds nothing gives an extract marked as not found.
#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/text_tables.hpp"
#include "docs/workbook/workbook.hpp"
#include "strutil/utf8.hpp"
#include "strutil/strutil.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace sellbox::docs {
namespace {

bool extractIsWorkbook(const Document& doc) { return doc.Type.Format == DocumentFormat::Workbook; }

// Taken by value: the chunk found is moved out, not copied.
std::optional<Chunk> extractByID(std::vector<Chunk> chunks, std::string_view id) {
  for (Chunk& c : chunks) {
    if (c.ID == id) return std::move(c);
  }
  return std::nullopt;
}

// Unicode simple case folding of every character; invalid bytes kept.
std::string extractFold(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const strutil::Rune r = strutil::DecodeRune(s, i);
    if (r.valid) {
      strutil::AppendRune(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.cp), U_FOLD_CASE_DEFAULT)));
    } else {
      out.push_back(s[i]);
    }
    i += r.size;
  }
  return out;
}

Extracted extractFound(Chunk c) { return {std::move(c), true}; }

// A workbook's heading chunk is its sheet's rows: heading hN heads sheet_N.
Chunk withSheetInfo(Chunk c, const ParsedDocument& wb) {
  if (wb.Workbook && c.ID.starts_with('h')) c.Workbook = xlsxSheetInfo(*wb.Workbook, "sheet_" + c.ID.substr(1));
  return c;
}

// A table inspect lists of a text (Markdown, HTML, CSV, a PDF's text): its
// lines as the text holds them, or for HTML the table read writes.
std::optional<Chunk> extractTextTable(const ParsedDocument& parsed, std::string_view id) {
  for (std::size_t i = 0; i < parsed.Tables.size(); ++i) {
    const TableInfo& t = parsed.Tables[i];
    if (t.ID != id) continue;
    const std::string title = "表格 " + std::to_string(i + 1);
    if (t.Delimiter == "html") return buildChunk(t.ID, title, "table", 0, 0, 0, markdownTable(t.Columns, t.Rows));
    const auto lineCount = static_cast<std::int64_t>(parsed.Lines.size());
    // A pipe table is its header, its separator and its rows; a delimited
    // file's one table is the whole file.
    const std::int64_t first = t.Delimiter == "|" ? t.Line : 1;
    const std::int64_t last = t.Delimiter == "|" ? std::min<std::int64_t>(t.Line + 1 + t.RowCount, lineCount) : lineCount;
    if (first < 1 || first > last) return std::nullopt;
    std::vector<std::string> lines(parsed.Lines.begin() + (first - 1), parsed.Lines.begin() + last);
    return buildChunk(t.ID, title, "table", 0, first, last, joinLines(lines));
  }
  return std::nullopt;
}

}  // namespace

Extracted ExtractTarget(const Document& doc, std::string_view target, const ChunkOptions& options) {
  const std::string t = trimSpace(target);
  if (t.empty()) return {};
  const bool workbook = extractIsWorkbook(doc);
  const bool sheetStrategy = options.Strategy.empty() || options.Strategy == "auto" || options.Strategy == "sheet";
  if (workbook && sheetStrategy) {
    if (auto c = extractByID(chunksByXLSXSheetLimited(parseXLSX(doc.Content), 0).Chunks, t)) {
      return extractFound(std::move(*c));
    }
  } else if (auto c = extractByID(ChunkDocumentResult(doc, options).Chunks, t)) {
    return extractFound(std::move(*c));
  }
  // The ids inspect lists name the same text under every chunking: the
  // outline's headings (a workbook's sheets, a deck's slides, a PDF's
  // headings) and a text's tables.
  const ParsedDocument parsed = parseDocument(doc);
  if (auto c = extractByID(headingChunks(doc.Content, parsed, 0).Chunks, t)) {
    return extractFound(workbook ? withSheetInfo(std::move(*c), parsed) : std::move(*c));
  }
  if (doc.Type.Format == DocumentFormat::Text || doc.Type.Format == DocumentFormat::PDF) {
    if (auto c = extractTextTable(parsed, t)) return extractFound(std::move(*c));
  }
  return {};
}

Extracted ExtractNamedChunk(const Document& doc, std::string_view name, const ChunkOptions& options) {
  const std::string n = trimSpace(name);
  if (n.empty()) return {};
  const std::string folded = extractFold(n);
  for (Chunk& c : ChunkDocumentResult(doc, options).Chunks) {
    if (extractFold(c.Title) == folded || extractFold(c.ID) == folded) return extractFound(std::move(c));
  }
  return {};
}

namespace {

// The range text's sheet ("Sheet!", "'My sheet'!", its '' an apostrophe)
// and cells: one cell, two corners, whole columns ("A:C") or whole rows
// ("2:5"). Whole columns and rows reach the format's last row or column.
struct ExtractRangeText {
  std::optional<std::string> Sheet;
  A1Range Range;
};

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

ExtractRangeText parseExtractRange(std::string_view text) {
  ExtractRangeText out;
  std::string cells = trimSpace(text);
  if (const std::size_t bang = cells.rfind('!'); bang != std::string::npos) {
    std::string name = trimSpace(std::string_view(cells).substr(0, bang));
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
      std::string unquoted;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        unquoted.push_back(name[i]);
        if (name[i] == '\'' && i + 2 < name.size() && name[i + 1] == '\'') ++i;
      }
      name = std::move(unquoted);
    }
    if (name.empty()) return out;
    out.Sheet = std::move(name);
    cells = trimSpace(std::string_view(cells).substr(bang + 1));
  }
  // An absolute reference ($A$1, $A:$C, $2:$5) names the same cells.
  std::erase(cells, '$');
  const std::size_t colon = cells.find(':');
  if (colon != std::string::npos) {
    const std::string a = trimSpace(std::string_view(cells).substr(0, colon));
    const std::string b = trimSpace(std::string_view(cells).substr(colon + 1));
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (allOf(a, letter) && allOf(b, letter)) {
      cells = a + "1:" + b + std::to_string(kMaxSheetRows);
    } else if (allOf(a, digit) && allOf(b, digit)) {
      cells = "A" + a + ":" + columnLetters(kMaxSheetColumns) + b;
    }
  }
  out.Range = parseA1Range(cells);
  return out;
}

}  // namespace

Extracted ExtractRange(const Document& doc, std::string_view sheet, std::string_view rangeText, RangeMiss* miss) {
  RangeMiss ignored;
  RangeMiss& why = miss ? *miss : ignored;
  why = RangeMiss::NotFound;
  if (!extractIsWorkbook(doc)) return {};
  const std::string_view content = doc.Content;
  ExtractRangeText parsed = parseExtractRange(rangeText);
  A1Range range = parsed.Range;
  if (!range.ok) {
    why = RangeMiss::Unreadable;
    return {};
  }
  // Past the format's last row or column no workbook holds a cell.
  if (range.LastColumn > kMaxSheetColumns || range.LastRow > kMaxSheetRows) {
    why = RangeMiss::PastTheSheet;
    return {};
  }
  // The range's own sheet, when it names one; a different --sheet is a
  // contradiction, not a choice.
  if (parsed.Sheet) {
    if (!trimSpace(sheet).empty() && extractFold(trimSpace(sheet)) != extractFold(*parsed.Sheet)) {
      why = RangeMiss::SheetConflict;
      return {};
    }
    sheet = *parsed.Sheet;
  }
  auto zip = ZipArchive::Open(content);
  if (!zip) return {};
  const std::vector<std::string> shared = parseXLSXSharedStrings(*zip);
  const Workbook wb = parseWorkbook(*zip);
  if (wb.Sheets.empty()) return {};
  const workbookSheet* chosen = nullptr;
  if (trimSpace(sheet).empty()) {
    chosen = &wb.Sheets.front();
  } else {
    const std::string folded = extractFold(sheet);
    for (const workbookSheet& s : wb.Sheets) {
      if (extractFold(s.Name) == folded) {
        chosen = &s;
        break;
      }
    }
  }
  if (!chosen) {
    why = RangeMiss::NoSheet;
    return {};
  }
  const std::string entry = workbookSheetPart(wb, *chosen);
  auto part = entry.empty() ? ZipEntryRead(std::unexpected(ZipEntryError{})) : readZipEntry(*zip, entry);
  if (!part) {
    if (part.error().Fault != ZipEntryFault::Missing) return {};
    why = RangeMiss::SheetPartMissing;
    Extracted missing;
    missing.Chunk.Title = chosen->Name;
    return missing;
  }
  // Only the range's cells are kept: a large sheet costs its walk, not a map of every cell.
  const XLSXCellBounds bounds{range.FirstColumn, range.FirstRow, range.LastColumn, range.LastRow};
  const XLSXCellKinds kinds = parseXLSXCellKinds(*zip);
  XLSXInfo info;
  info.DateSystem = kinds.Date1904 ? 1904 : 1900;
  info.Sheets.push_back({chosen->Name, chosen->State, ""});
  const XLSXMarking marking{&kinds, chosen->Name, &info.Cells, {}, shared.size()};
  const XLSXCellMap cells = parseXLSXCellMap(*part, shared, &bounds, &marking);
  // What a spent budget left is refused anyway: no text is built of it.
  if (documentBudgetSpent()) return {};
  // A range reaching past the cells the sheet holds gives those it holds:
  // A1:A1048576 of a 30-row sheet is A1:A30.
  std::int64_t lastRow = range.FirstRow, lastColumn = range.FirstColumn;
  for (const auto& [r, row] : cells) {
    lastRow = std::max(lastRow, r);
    if (!row.empty()) lastColumn = std::max(lastColumn, row.rbegin()->first);
  }
  range.LastRow = std::min(range.LastRow, lastRow);
  range.LastColumn = std::min(range.LastColumn, lastColumn);
  if ((range.LastColumn - range.FirstColumn + 1) * (range.LastRow - range.FirstRow + 1) > kMaxRangeCells) {
    why = RangeMiss::TooManyCells;
    return {};
  }
  std::string text;
  for (std::int64_t r = range.FirstRow; r <= range.LastRow; ++r) {
    if (r > range.FirstRow) text.push_back('\n');
    auto row = cells.find(r);
    for (std::int64_t c = range.FirstColumn; c <= range.LastColumn; ++c) {
      if (c > range.FirstColumn) text.push_back('\t');
      if (row == cells.end()) continue;
      auto cell = row->second.find(c);
      if (cell != row->second.end()) appendTabField(text, cell->second);
    }
  }
  const std::string formatted =
      formatA1Range(range.FirstColumn, range.FirstRow, range.LastColumn, range.LastRow);
  std::string id = "range_" + strutil::Lower(formatted);
  for (char& ch : id) {
    if (ch == ':') ch = '_';
  }
  Chunk chunk = buildChunk(std::move(id), chosen->Name + "!" + formatted, "range", 0, range.FirstRow, range.LastRow,
                           std::move(text));
  chunk.Workbook = std::move(info);
  why = RangeMiss::None;
  return extractFound(std::move(chunk));
}

std::optional<std::string> WorkbookSheetPartMissing(const Document& doc, std::string_view name) {
  if (!extractIsWorkbook(doc)) return std::nullopt;
  auto zip = ZipArchive::Open(doc.Content);
  if (!zip) return std::nullopt;
  const std::string folded = extractFold(trimSpace(name));
  for (const MissingSheetPart& missing : workbookMissingSheetParts(*zip, parseWorkbook(*zip))) {
    if (extractFold(missing.Sheet) == folded) return missingSheetPartClause(missing);
  }
  return std::nullopt;
}

Extracted ExtractEmptySheet(const Document& doc, std::string_view name) {
  if (!extractIsWorkbook(doc)) return {};
  auto zip = ZipArchive::Open(doc.Content);
  if (!zip) return {};
  const std::string folded = extractFold(trimSpace(name));
  const Workbook wb = parseWorkbook(*zip);
  const std::vector<MissingSheetPart> missing = workbookMissingSheetParts(*zip, wb);
  for (const workbookSheet& s : wb.Sheets) {
    if (extractFold(s.Name) != folded) continue;
    // A sheet whose part is missing is not read, not read as empty.
    if (std::any_of(missing.begin(), missing.end(), [&](const MissingSheetPart& m) { return m.Sheet == s.Name; })) {
      return {};
    }
    Chunk chunk = buildChunk("", s.Name, "sheet", 0, 0, 0, "");
    XLSXInfo info;
    info.DateSystem = parseXLSXCellKinds(*zip).Date1904 ? 1904 : 1900;
    info.Sheets.push_back({s.Name, s.State, ""});
    chunk.Workbook = std::move(info);
    return extractFound(std::move(chunk));
  }
  return {};
}

Extracted ExtractPage(const Document& doc, int page) {
  if (page <= 0 || doc.Type.Format != DocumentFormat::PDF) return {};
  const std::string_view content = doc.Content;
  Extracted out;
  forEachPDFPage(content, [&](int number, const std::vector<std::string>& lines) {
    if (number < page) return true;
    std::string text = joinLines(lines);
    // The page itself, found or not: one without text is not extracted.
    if (number == page && !trimSpace(text).empty()) {
      out = extractFound(buildChunk("page_" + std::to_string(page), "Page " + std::to_string(page), "page", 0, page,
                                    page, std::move(text)));
    }
    return false;
  });
  return out;
}

Extracted ExtractSlide(const Document& doc, int slide) {
  if (slide <= 0 || doc.Type.Format != DocumentFormat::PPTX) return {};
  const std::string_view content = doc.Content;
  for (Chunk& c : chunksByPPTXSlideLimited(parsePPTX(content), 0).Chunks) {
    if (c.LineStart == slide) return extractFound(std::move(c));
  }
  return {};
}

std::vector<std::string> WorkbookSheetNames(std::string_view content) {
  std::vector<std::string> out;
  const auto zip = ZipArchive::Open(content);
  if (!zip) return out;
  for (const workbookSheet& s : parseWorkbook(*zip).Sheets) out.push_back(s.Name);
  return out;
}

}  // namespace sellbox::docs
