/*
 * Picks one piece out of a document, addressed by chunk ID, by title, by cell range, by page or by
 * slide, and hands it back as an Extracted. A failed lookup, a wrong format or an archive that
 * does not open gives a default Extracted rather than an error. ID, name and slide lookups run the
 * chunkers and move the first match out of their result, while a range reads one sheet's part and
 * builds its chunk from the cells. The entry points keep no state between calls, so each call
 * parses the content again.
 */
#include "docs/docs.hpp"
#include "docs/workbook.hpp"
#include "strutil/utf8.hpp"
#include "strutil/strutil.hpp"

#include <unicode/uchar.h>

namespace sellbox::docs {
namespace {

bool extractIsWorkbook(const Document& doc) { return doc.Type.Format == DocumentFormat::Workbook; }

// Taken by value: the chunk found is moved out, not copied.
std::optional<Chunk> extractByID(std::vector<Chunk> chunks, std::string_view id) {
  for (Chunk& c : chunks) {
    // With duplicate IDs the first chunk in document order of the list wins.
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
      // Simple folding maps one character to one character, so "ß" does not match "ss".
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

}  // namespace

// IDs are compared byte for byte after the target is trimmed; folding case is left to
// ExtractNamedChunk.
Extracted ExtractTarget(const Document& doc, std::string_view target, const ChunkOptions& options) {
  const std::string_view content = doc.Content;
  const std::string t = trimSpace(target);
  if (t.empty()) return {};
  const bool workbook = extractIsWorkbook(doc);
  const bool sheetStrategy = options.Strategy.empty() || options.Strategy == "auto" || options.Strategy == "sheet";
  // One parse serves both tries. Sheet chunks come first, so an ID found among both sheets and
  // headings gives the sheet's chunk.
  if (workbook && sheetStrategy) {
    const ParsedDocument wb = parseXLSX(content);
    if (auto c = extractByID(chunksByXLSXSheetLimited(wb, 0).Chunks, t)) return extractFound(std::move(*c));
    if (auto c = extractByID(chunksByHeadingLimited(wb.Lines, wb.Headings, 0).Chunks, t)) {
      return extractFound(withSheetInfo(std::move(*c), wb));
    }
    return {};
  }
  if (auto c = extractByID(ChunkDocumentResult(doc, options).Chunks, t)) return extractFound(std::move(*c));
  // Another strategy yields its own IDs, tried above. Heading IDs such as "h2" still resolve for a
  // workbook through this second parse.
  if (workbook) {
    const ParsedDocument wb = parseXLSX(content);
    if (auto c = extractByID(chunksByHeadingLimited(wb.Lines, wb.Headings, 0).Chunks, t)) {
      return extractFound(withSheetInfo(std::move(*c), wb));
    }
  }
  return {};
}

Extracted ExtractNamedChunk(const Document& doc, std::string_view name, const ChunkOptions& options) {
  const std::string n = trimSpace(name);
  if (n.empty()) return {};
  const std::string folded = extractFold(n);
  for (Chunk& c : ChunkDocumentResult(doc, options).Chunks) {
    // Title and ID are tested together on each chunk, so an earlier chunk's ID beats a later
    // chunk's title.
    if (extractFold(c.Title) == folded || extractFold(c.ID) == folded) return extractFound(std::move(c));
  }
  return {};
}

Extracted ExtractRange(const Document& doc, std::string_view sheet, std::string_view rangeText) {
  if (!extractIsWorkbook(doc)) return {};
  const std::string_view content = doc.Content;
  const A1Range range = parseA1Range(rangeText);
  if (!range.ok) return {};
  // Far past the format's last row or column, or too many cells to build:
  // no workbook holds such a range.
  const std::int64_t columns = range.LastColumn - range.FirstColumn + 1;
  const std::int64_t rows = range.LastRow - range.FirstRow + 1;
  // The column and row limits are tested before the product is formed, so oversized ends never
  // reach the multiplication. B2:D5 counts 3 columns by 4 rows, 12 cells.
  if (range.LastColumn > kMaxSheetColumns || range.LastRow > kMaxSheetRows || columns * rows > kMaxRangeCells) {
    return {};
  }
  auto zip = ZipArchive::Open(content);
  if (!zip) return {};
  const std::vector<std::string> shared = parseXLSXSharedStrings(*zip);
  const Workbook wb = parseWorkbook(*zip);
  if (wb.Sheets.empty()) return {};
  // Points into wb.Sheets, so wb must stay alive and its sheet list unchanged until the chunk is
  // built.
  const workbookSheet* chosen = nullptr;
  if (trimSpace(sheet).empty()) {
    // A blank name means the first sheet in the book's list, whatever its state.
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
  if (!chosen) return {};
  // The sheet list holds relationship IDs; the part's name in the archive comes from the target
  // that ID leads to.
  auto target = wb.Targets.find(chosen->RelID);
  const std::string entry = normalizeWorkbookTarget(target == wb.Targets.end() ? "" : target->second);
  if (entry.empty()) return {};
  auto part = readZipEntry(*zip, entry);
  if (!part) return {};
  // Only the range's cells are kept: a large sheet costs its walk, not a map of every cell.
  const XLSXCellBounds bounds{range.FirstColumn, range.FirstRow, range.LastColumn, range.LastRow};
  const XLSXCellKinds kinds = parseXLSXCellKinds(*zip);
  XLSXInfo info;
  info.DateSystem = kinds.Date1904 ? 1904 : 1900;
  info.Sheets.push_back({chosen->Name, chosen->State, ""});
  // The marking holds pointers to kinds and info.Cells, through which the parse below delivers its
  // marks. Hence info may be moved into the chunk after that parse, not before.
  const XLSXMarking marking{&kinds, chosen->Name, &info.Cells};
  const XLSXCellMap cells = parseXLSXCellMap(*part, shared, &bounds, &marking);
  std::string text;
  for (std::int64_t r = range.FirstRow; r <= range.LastRow; ++r) {
    if (r > range.FirstRow) text.push_back('\n');
    auto row = cells.find(r);
    for (std::int64_t c = range.FirstColumn; c <= range.LastColumn; ++c) {
      // Separators are written even where a row or cell is missing, so every value keeps its place
      // in the grid. For A1:C2 with just B2 holding 5, the text is two tabs, a line break, a tab,
      // 5 and a tab.
      if (c > range.FirstColumn) text.push_back('\t');
      if (row == cells.end()) continue;
      auto cell = row->second.find(c);
      if (cell != row->second.end()) text += cell->second;
    }
  }
  const std::string formatted =
      formatA1Range(range.FirstColumn, range.FirstRow, range.LastColumn, range.LastRow);
  // B2:D5 gives the ID "range_b2_d5", while the title keeps the form "Data!B2:D5".
  std::string id = "range_" + strutil::Lower(formatted);
  for (char& ch : id) {
    if (ch == ':') ch = '_';
  }
  Chunk chunk = buildChunk(std::move(id), chosen->Name + "!" + formatted, "range", 0, range.FirstRow, range.LastRow,
                           std::move(text));
  chunk.Workbook = std::move(info);
  // A range whose cells are all empty still counts as found, unlike a page without text.
  return extractFound(std::move(chunk));
}

Extracted ExtractPage(const Document& doc, int page) {
  if (page <= 0 || doc.Type.Format != DocumentFormat::PDF) return {};
  const std::string_view content = doc.Content;
  Extracted out;
  forEachPDFPage(content, [&](int number, const std::vector<std::string>& lines) {
    // True asks for the next page; the first number at or past the wanted one ends the walk.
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
    // LineStart carries the slide's number here. Comparing it, rather than the position in the
    // list, keeps the lookup right when a slide has no chunk.
    if (c.LineStart == slide) return extractFound(std::move(c));
  }
  return {};
}

std::vector<std::string> WorkbookSheetNames(std::string_view content) {
  std::vector<std::string> out;
  const auto zip = ZipArchive::Open(content);
  if (!zip) return out;
  // Names come in the book's order, hidden sheets included. An empty list can also mean that the
  // archive did not open.
  for (const workbookSheet& s : parseWorkbook(*zip).Sheets) out.push_back(s.Name);
  return out;
}

}  // namespace sellbox::docs
