/*
 * Cuts a document into chunks that carry an id, a preview, counts and, where known, a position.
 * ChunkDocumentResult picks the cut by format and strategy: sheets, PDF pages, slides or the DOCX
 * assembly first, then heading sections, delimited rows and, failing those, fixed pieces. The
 * cutters build their chunks through buildChunk, so counts and previews are made one way. Heading
 * sections over the size limit are split afterwards, which raises the count, so the chunk limit is
 * applied again after the split. Limited tells the caller that the limit held something back. A
 * line range of 0 means no position is given, and for slides and pages the range holds the slide
 * or page number.
 */
#include <algorithm>
#include <map>

#include "docs/docs.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/text_tables.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

constexpr int kChunkPreviewRunes = 180;
constexpr int kChunkDefaultMaxChars = 4000;
constexpr int kChunkPDFSampleOperators = 16;
constexpr std::string_view kPreambleChunkID = "preamble";

// An empty strategy and "auto" match whichever name is asked for, so the caller's order of checks
// decides which cut they get.
bool chunkStrategyIs(std::string_view strategy, std::string_view name) {
  return strategy.empty() || strategy == "auto" || strategy == name;
}

std::string chunkJoinLines(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

// The content is counted and previewed before it is moved into the chunk; moving it earlier would
// leave both with an emptied string.
Chunk buildChunk(std::string id, std::string title, std::string kind, int level, std::int64_t lineStart,
                 std::int64_t lineEnd, std::string content) {
  Chunk c;
  c.ID = std::move(id);
  c.Title = std::move(title);
  c.Kind = std::move(kind);
  c.Level = level;
  c.LineStart = lineStart;
  c.LineEnd = lineEnd;
  c.CharCount = runeCount(content);
  // One token per four characters, rounded up: 10 characters give (10 + 3) / 4 = 3, and empty
  // content gives 0.
  c.TokenEstimate = (c.CharCount + 3) / 4;
  // A view and a prefix: a sheet's chunk can be megabytes, its preview is 180 characters.
  c.Preview = strutil::RunePrefix(strutil::TrimSpace(content), kChunkPreviewRunes);
  c.Content = std::move(content);
  return c;
}

// A cell is quoted if it holds a tab or line break, which would split it, or opens with a quote,
// which would read as quoting. A quote further in stays bare: 5" pipe is written as it is, while
// "x" becomes """x""".
void appendTabField(std::string& out, std::string_view cell) {
  if (cell.find_first_of("\t\r\n") == std::string_view::npos && !cell.starts_with('"')) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string tabSeparatedRow(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back('\t');
    appendTabField(out, cells[i]);
  }
  return out;
}

// An empty delimiter means tab. Empty columns add no line, so the first data row then stands on
// the first line.
std::string delimitedRows(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows,
                          std::string_view delimiter) {
  const std::string sep = delimiter.empty() ? "\t" : std::string(delimiter);
  // Tab-separated cells are quoted as a range quotes them; another
  // delimiter's rows are the source's own lines.
  auto line = [&](const std::vector<std::string>& cells) {
    return sep == "\t" ? tabSeparatedRow(cells) : strutil::Join(cells, sep);
  };
  std::vector<std::string> lines;
  if (!columns.empty()) lines.push_back(line(columns));
  for (const auto& row : rows) lines.push_back(line(row));
  return strutil::Join(lines, "\n");
}

// Sections are whole lines, from a heading to the line before the next heading on a later line.
// Without headings the result is empty, since there is no text before a first heading either.
ChunkResult chunksByHeadingLimited(const std::vector<std::string>& lines, const std::vector<Heading>& headings,
                                   int limit) {
  ChunkResult r;
  const auto n = static_cast<std::int64_t>(lines.size());
  // The text before the first heading (a README's introduction, a front
  // matter) is a chunk of its own, counted against the limit as one.
  std::int64_t before = headings.empty() ? 0 : std::min<std::int64_t>(headings.front().Line - 1, n);
  bool preamble = false;
  // Only white space before the first heading makes no chunk, and then takes no place from the
  // limit.
  for (std::int64_t i = 0; i < before && !preamble; ++i) preamble = !trimSpace(lines[static_cast<std::size_t>(i)]).empty();
  std::size_t visit = headings.size();
  // The preamble uses one place: with limit 5 and a preamble, four headings are visited. With
  // limit 1 the preamble is the whole result.
  const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) - (preamble ? 1 : 0) : visit;
  if (limit > 0 && room < headings.size()) {
    r.Limited = true;
    visit = room;
  }
  if (preamble) {
    r.Chunks.push_back(buildChunk(std::string(kPreambleChunkID), "(before the first heading)", "preamble", 0, 1, before,
                                  chunkJoinLines(lines, 0, static_cast<std::size_t>(before))));
  }
  // Where each heading's section ends: before the next heading on a later
  // line (a heading inside another stands on that one's line).
  std::vector<std::int64_t> ends(headings.size(), n);
  for (std::size_t i = headings.size(); i-- > 1;) {
    ends[i - 1] = headings[i].Line > headings[i - 1].Line ? headings[i].Line - 1 : ends[i];
  }
  for (std::size_t i = 0; i < visit; ++i) {
    const Heading& h = headings[i];
    const std::int64_t start = h.Line;
    std::int64_t end = ends[i];
    // A heading whose line lies outside the text is skipped, so its place in the limit stays
    // unused.
    if (start < 1 || start > n || end < start) continue;
    end = std::min(end, n);
    r.Chunks.push_back(buildChunk(h.ID, h.Text, "heading", h.Level, start, end,
                                  chunkJoinLines(lines, static_cast<std::size_t>(start - 1),
                                                 static_cast<std::size_t>(end))));
  }
  return r;
}

// The cut for sources whose headings are known by byte offset, where a section may begin or end
// inside a line. Only headings that have an offset are used, and the offsets must index into this
// same text.
ChunkResult chunksByHeadingOffsets(std::string_view text, const std::vector<Heading>& headings,
                                   const std::vector<std::size_t>& offsets, int limit) {
  ChunkResult r;
  const std::size_t count = std::min(headings.size(), offsets.size());
  if (count == 0) return r;
  // One section of the text, without the white space that parts it from the next.
  auto section = [&](std::size_t from, std::size_t to) { return strutil::TrimSpace(text.substr(from, to - from)); };
  const std::string_view before = section(0, std::min(offsets.front(), text.size()));
  std::size_t visit = count;
  const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) - (before.empty() ? 0 : 1) : visit;
  if (limit > 0 && room < count) {
    r.Limited = true;
    visit = room;
  }
  // The piece must be a non-empty view into `text`: its start is found by pointer difference, and
  // its last byte, not the one after it, gives the last line.
  auto lines = [&](std::string_view piece) {
    const auto from = static_cast<std::size_t>(piece.data() - text.data());
    return std::pair<std::int64_t, std::int64_t>{lineOfOffset(text, from), lineOfOffset(text, from + piece.size() - 1)};
  };
  if (!before.empty()) {
    const auto [first, last] = lines(before);
    r.Chunks.push_back(buildChunk(std::string(kPreambleChunkID), "(before the first heading)", "preamble", 0, first,
                                  last, std::string(before)));
  }
  for (std::size_t i = 0; i < visit; ++i) {
    const std::size_t from = std::min(offsets[i], text.size());
    // The end is never before the start, so offsets out of order give an empty piece, which is
    // skipped, and not a wrapped length.
    const std::size_t to = i + 1 < count ? std::max(from, std::min(offsets[i + 1], text.size())) : text.size();
    const std::string_view piece = section(from, to);
    if (piece.empty()) continue;
    const auto [first, last] = lines(piece);
    r.Chunks.push_back(buildChunk(headings[i].ID, headings[i].Text, "heading", headings[i].Level, first, last,
                                  std::string(piece)));
  }
  return r;
}

// Offsets win over lines when the parser supplied them. They are applied to `source`, while the
// other cut uses the lines of the parsed document.
ChunkResult headingChunks(std::string_view source, const ParsedDocument& doc, int limit) {
  if (!doc.HeadingOffsets.empty()) return chunksByHeadingOffsets(source, doc.Headings, doc.HeadingOffsets, limit);
  return chunksByHeadingLimited(doc.Lines, doc.Headings, limit);
}

// The default size is left out of the id: the third piece is chunk_3 at 4000 characters and
// chunk_3_max1000 at 1000. fixedChunkIDSize reads the size back, so the two must change together.
std::string fixedChunkID(int number, int maxChars) {
  std::string id = "chunk_" + std::to_string(number);
  if (maxChars > 0 && maxChars != kChunkDefaultMaxChars) id += "_max" + std::to_string(maxChars);
  return id;
}

// Gives the piece size an id stands for, or nothing if it is not the id of a fixed piece. chunk_3
// gives 4000, chunk_3_max1000 gives 1000, and chunk_03 is refused.
std::optional<int> fixedChunkIDSize(std::string_view id) {
  if (!id.starts_with("chunk_")) return std::nullopt;
  std::string_view rest = id.substr(6);
  // At most nine digits keeps the number within an int, so std::stoi below cannot throw. Refusing
  // a leading zero also rules out 0.
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 9 && s.front() != '0' &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t mark = rest.find("_max");
  if (mark == std::string_view::npos) return digits(rest) ? std::optional<int>(kChunkDefaultMaxChars) : std::nullopt;
  const std::string_view size = rest.substr(mark + 4);
  if (!digits(rest.substr(0, mark)) || !digits(size)) return std::nullopt;
  return std::stoi(std::string(size));
}

// One chunk per sheet, with ids that follow the order of the tables: the first is sheet_1 whatever
// its title.
ChunkResult chunksByXLSXSheetLimited(const ParsedDocument& wb, int limit) {
  ChunkResult r;
  std::size_t visit = wb.Tables.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < wb.Tables.size()) {
    r.Limited = true;
    visit = static_cast<std::size_t>(limit);
  }
  for (std::size_t j = 0; j < visit; ++j) {
    const TableInfo& t = wb.Tables[j];
    const std::string n = std::to_string(j + 1);
    std::string title = j < wb.Headings.size() && !strutil::Blank(wb.Headings[j].Text) ? wb.Headings[j].Text : "Sheet " + n;
    // Line N is the sheet's row N: an empty first row is a line too.
    std::string rows = delimitedRows(t.Columns, t.Rows, t.Delimiter);
    if (t.Columns.empty() && !t.Rows.empty()) rows.insert(rows.begin(), '\n');
    r.Chunks.push_back(buildChunk("sheet_" + n, std::move(title), "sheet", 0, t.Line,
                                  std::max<std::int64_t>(t.Line, t.Line + t.RowCount), std::move(rows)));
    if (wb.Workbook) {
      // The sheet is looked up by the table's id, not by the number in the chunk's id. Without
      // sheet information the chunk counts as not hidden.
      r.Chunks.back().Workbook = xlsxSheetInfo(*wb.Workbook, t.ID);
      const auto& own = r.Chunks.back().Workbook;
      r.Chunks.back().Hidden = own && !own->Sheets.empty() && own->Sheets.front().Hidden();
    }
  }
  return r;
}

// A slide's text runs from its heading line to the line before the next heading. The chunk's range
// is the slide number, not these lines.
ChunkResult chunksByPPTXSlideLimited(const ParsedDocument& deck, int limit) {
  ChunkResult r;
  const auto n = static_cast<std::int64_t>(deck.Lines.size());
  for (std::size_t j = 0; j < deck.Headings.size(); ++j) {
    const Heading& h = deck.Headings[j];
    const std::int64_t start = h.Line;
    const std::int64_t end = j + 1 < deck.Headings.size() ? deck.Headings[j + 1].Line - 1 : n;
    if (start < 1 || start > n || end < start) continue;
    // Checked after the skip above, so Limited is set only when another slide that would give a
    // chunk is left.
    if (limit > 0 && static_cast<int>(r.Chunks.size()) >= limit) {
      r.Limited = true;
      break;
    }
    // The deck's own number: a slide without text before this one still counts.
    const auto number = static_cast<std::int64_t>(j < deck.SlideNumbers.size() ? deck.SlideNumbers[j] : j + 1);
    r.Chunks.push_back(buildChunk("slide_" + std::to_string(number), h.Text, "slide", 0, number, number,
                                  chunkJoinLines(deck.Lines, static_cast<std::size_t>(start - 1),
                                                 static_cast<std::size_t>(std::min(end, n)))));
    r.Chunks.back().Hidden = std::find(deck.HiddenSlides.begin(), deck.HiddenSlides.end(), number) != deck.HiddenSlides.end();
  }
  return r;
}

// Pages without text give no chunk but keep their number: if page 2 is blank, page_1 is followed
// by page_3.
ChunkResult chunksByPDFPage(std::string_view pdf, bool manifestOnly, int limit) {
  ChunkResult r;
  forEachPDFPage(pdf, [&](int number, const std::vector<std::string>& lines) {
    std::string text = joinLines(lines);
    if (trimSpace(text).empty()) return true;
    if (limit > 0 && static_cast<int>(r.Chunks.size()) >= limit) {
      r.Limited = true;
      return false;
    }
    // Named by the page's own number, as read and extract name it.
    const auto n = static_cast<std::int64_t>(number);
    Chunk c = buildChunk("page_" + std::to_string(n), "Page " + std::to_string(n), "page", 0, n, n, std::move(text));
    // Cleared only after buildChunk has taken the counts and the preview from the text, so a
    // manifest entry still has both.
    if (manifestOnly) c.Content.clear();
    r.Chunks.push_back(std::move(c));
    return true;
  }, manifestOnly ? kChunkPDFSampleOperators : 0);
  return r;
}

// Cuts by characters alone, without regard to lines: 9000 characters at the default size give
// pieces of 4000, 4000 and 1000. Empty text gives no chunks.
ChunkResult fixedChunks(std::string_view typeName, std::string_view text, int maxChars, int limit) {
  ChunkResult r;
  if (maxChars <= 0) maxChars = kChunkDefaultMaxChars;
  const std::string type(typeName);
  std::size_t at = 0;
  while (at < text.size()) {
    // Reached only while text remains, so a text that ends exactly at the limit is not reported as
    // limited.
    if (limit > 0 && static_cast<int>(r.Chunks.size()) >= limit) {
      r.Limited = true;
      break;
    }
    std::size_t end = at;
    // Advances by whole characters, so a multi-byte one is not cut in two; maxChars counts
    // characters, not bytes.
    for (int k = 0; k < maxChars && end < text.size(); ++k) end += strutil::DecodeRune(text, end).size;
    const int number = static_cast<int>(r.Chunks.size()) + 1;
    // Pieces of another size are other pieces: their ids say the size, so
    // an id never names a piece of another cutting.
    r.Chunks.push_back(buildChunk(fixedChunkID(number, maxChars), type + " chunk " + std::to_string(number), "fixed", 0, 0, 0,
                                  std::string(text.substr(at, end - at))));
    at = end;
  }
  return r;
}

// A delimited file in fixed pieces cut at row ends (a line end outside a
// quoted field), each piece after the first opening with the header row, so
// that every piece reads as the table it is part of. A header too long to
// leave room for rows gives plain fixed pieces.
ChunkResult delimitedChunks(std::string_view typeName, std::string_view text, int maxChars, int limit) {
  if (maxChars <= 0) maxChars = kChunkDefaultMaxChars;
  struct Row {
    std::string_view Text;
    std::int64_t First = 0, Last = 0;
  };
  std::vector<Row> rows;
  // Tells whether the scan is inside a quoted field, where a line break belongs to the field and
  // does not end the row.
  bool quoted = false;
  std::size_t start = 0;
  std::int64_t line = 1, rowLine = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A doubled quote inside a field flips the state twice and so leaves it as it was.
    if (text[i] == '"') quoted = !quoted;
    if (text[i] != '\n') continue;
    if (!quoted) {
      // The carriage return of a CRLF ending is left out of the row, and so out of its character
      // count.
      const std::size_t end = i > start && text[i - 1] == '\r' ? i - 1 : i;
      rows.push_back({text.substr(start, end - start), rowLine, line});
      start = i + 1;
      rowLine = line + 1;
    }
    ++line;
  }
  // The last row may have no line break after it.
  if (start < text.size()) rows.push_back({text.substr(start), rowLine, line});
  // Plain fixed pieces serve three cases: no row below the header, a header over half the size,
  // and a file that fits one piece. At 4000 characters a header of 2000 still repeats and one of
  // 2001 does not.
  const int headerChars = rows.empty() ? 0 : runeCount(rows.front().Text);
  // A file that fits one piece is that piece, as written.
  if (rows.size() < 2 || headerChars * 2 > maxChars || runeCount(text) <= maxChars) {
    return fixedChunks(typeName, text, maxChars, limit);
  }
  ChunkResult r;
  const std::string type(typeName);
  std::string body(rows.front().Text);
  int chars = headerChars;
  std::int64_t first = 1, last = rows.front().Last;
  bool holdsRows = false;
  // Moves `body` out, so the caller must fill it again before adding more rows.
  auto emit = [&] {
    const int number = static_cast<int>(r.Chunks.size()) + 1;
    r.Chunks.push_back(buildChunk(fixedChunkID(number, maxChars), type + " chunk " + std::to_string(number), "fixed", 0,
                                  first, last, std::move(body)));
  };
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const int rowChars = runeCount(rows[k].Text);
    // A piece closes before the row that would overfill it, counting 1 for the line break. With a
    // header of 10, rows of 30 and a size of 100, two rows make 72 and a third would make 103. A
    // row too long for any piece is still kept whole, beside the header.
    if (holdsRows && chars + 1 + rowChars > maxChars) {
      // The piece about to be written is the last one allowed and row k is still waiting, so the
      // result is limited.
      if (limit > 0 && static_cast<int>(r.Chunks.size()) + 1 >= limit) {
        emit();
        r.Limited = true;
        return r;
      }
      emit();
      body = std::string(rows.front().Text);
      chars = headerChars;
      // The range starts at the piece's own first row; the repeated header above it is not counted
      // in.
      first = rows[k].First;
    }
    body.push_back('\n');
    body.append(rows[k].Text);
    chars += 1 + rowChars;
    last = rows[k].Last;
    holdsRows = true;
  }
  // Rows are stored without their line ends, so the file's final break is put back on the last
  // piece.
  if (text.ends_with('\n')) body.push_back('\n');
  emit();
  return r;
}

// A section longer than `maxChars` in pieces of at most that many
// characters, cut at line ends where a line fits (a longer line is cut
// inside): <id>_part1, <id>_part2, ... The section's own id still names the
// whole section through extract's outline ids, never one piece of it.
void splitLongSections(ChunkResult& r, int maxChars) {
  if (maxChars <= 0) maxChars = kChunkDefaultMaxChars;
  const auto size = static_cast<std::size_t>(maxChars);
  std::vector<Chunk> out;
  for (Chunk& c : r.Chunks) {
    // Sheets, slides, pages and fixed pieces pass through whole, and so does a section of exactly
    // maxChars.
    if ((c.Kind != "heading" && c.Kind != "preamble") || c.CharCount <= maxChars) {
      out.push_back(std::move(c));
      continue;
    }
    const std::string_view text = c.Content;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // byte ranges
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = at, lastLineEnd = std::string_view::npos;
      std::size_t runes = 0;
      while (end < text.size() && runes < size) {
        if (text[end] == '\n') lastLineEnd = end;
        end += strutil::DecodeRune(text, end).size;
        ++runes;
      }
      // A line that fills the window exactly has its break just past the end; noting it keeps that
      // line whole.
      if (end < text.size() && text[end] == '\n') lastLineEnd = end;
      std::size_t next = end;
      // The break at the cut belongs to neither piece. With size 10, "aaaa\nbbbb\ncccc" gives
      // "aaaa\nbbbb" and "cccc". A break at the very start is not used, as it would give an empty
      // piece.
      if (end < text.size() && lastLineEnd != std::string_view::npos && lastLineEnd > at) {
        end = lastLineEnd;
        next = lastLineEnd + 1;
      }
      pieces.emplace_back(at, end);
      at = next;
    }
    const std::string total = std::to_string(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const auto [from, to] = pieces[k];
      const std::int64_t before = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), '\n');
      const std::int64_t inside =
          std::count(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to), '\n');
      const std::int64_t first = c.LineStart > 0 ? c.LineStart + before : 0;
      // The first piece keeps the section's title, kind and level, so the outline still shows the
      // section once; later pieces are of kind "part" at level 0.
      Chunk piece = buildChunk(c.ID + "_part" + std::to_string(k + 1),
                               k == 0 ? c.Title : c.Title + " (part " + std::to_string(k + 1) + " of " + total + ")",
                               k == 0 ? c.Kind : "part", k == 0 ? c.Level : 0, first, c.LineStart > 0 ? first + inside : 0,
                               std::string(text.substr(from, to - from)));
      piece.Hidden = c.Hidden;
      out.push_back(std::move(piece));
    }
  }
  r.Chunks = std::move(out);
}

// Joins the body text, its tables, the other parts, comments and revisions into one list, in that
// order except that tables are set among the body chunks where lines are known. The body is cut
// without a limit because the limit applies to the whole list at the end.
ChunkResult docxChunks(std::string_view typeName, const ParsedDocument& doc, const std::optional<DOCXInfo>& info,
                       const ChunkOptions& o) {
  ChunkResult body = !doc.Headings.empty() && chunkStrategyIs(o.Strategy, "heading")
                         ? chunksByHeadingLimited(doc.Lines, doc.Headings, 0)
                         : fixedChunks(typeName, doc.Text, o.MaxChars, 0);
  splitLongSections(body, o.MaxChars);
  // A body table's chunk holds its rows and, after them, every table its
  // cells hold, as read writes them; a held table has a chunk of its own too.
  auto tableText = [&](std::size_t t) {
    std::string text = markdownTable(doc.Tables[t].Columns, doc.Tables[t].Rows);
    // Collects the table and those held in it at any depth. One pass forward is enough when a
    // holder comes before what it holds: if table 2 is in 1 and 3 is in 2, both join the text of
    // 1.
    std::vector<std::size_t> held{t};
    for (std::size_t k = t + 1; k < doc.Tables.size(); ++k) {
      const int holder = k < doc.TableHolders.size() ? doc.TableHolders[k] : -1;
      if (holder < 0 || std::find(held.begin(), held.end(), static_cast<std::size_t>(holder)) == held.end()) continue;
      held.push_back(k);
      text += "\n\n### 表格 " + std::to_string(k + 1) + "\n\n" + markdownTable(doc.Tables[k].Columns, doc.Tables[k].Rows);
    }
    return text;
  };
  ChunkResult r;
  std::size_t table = 0;
  // Tables standing before line `line` (1-based), in document order.
  auto tablesBefore = [&](std::int64_t line) {
    for (; table < doc.Tables.size(); ++table) {
      const std::int64_t place = table < doc.TablePlaces.size() ? doc.TablePlaces[table] : 0;
      if (line > 0 && place >= line) break;
      r.Chunks.push_back(buildChunk(doc.Tables[table].ID, "表格 " + std::to_string(table + 1), "table", 0, 0, 0,
                                    tableText(table)));
    }
  };
  for (Chunk& c : body.Chunks) {
    // Fixed pieces have no lines, so with them the tables wait for the call after the loop.
    if (c.LineStart > 0) tablesBefore(c.LineStart);
    r.Chunks.push_back(std::move(c));
  }
  tablesBefore(0);
  if (info) {
    std::map<std::string, int> perKind;
    for (const DOCXPartText& part : info->OtherParts) {
      // Numbers run separately for each kind, from 1.
      const std::string id = part.Kind + "_" + std::to_string(++perKind[part.Kind]);
      r.Chunks.push_back(buildChunk(id, docxPartTitle(part), part.Kind, 0, 0, 0, joinLines(part.Lines)));
    }
    if (!info->Comments.empty()) {
      r.Chunks.push_back(buildChunk("comments", "批注", "comments", 0, 0, 0, trimSpace(docxCommentList(info->Comments))));
    }
    if (!info->Revisions.empty()) {
      r.Chunks.push_back(
          buildChunk("revisions", "修订", "revisions", 0, 0, 0, trimSpace(docxRevisionList(info->Revisions))));
    }
  }
  // The cut falls on the end of the list, so revisions and comments are the first to go.
  if (o.Limit > 0 && r.Chunks.size() > static_cast<std::size_t>(o.Limit)) {
    r.Chunks.resize(static_cast<std::size_t>(o.Limit));
    r.Limited = true;
  }
  return r;
}

// A strategy that does not fit the format is no error: the document falls through to the general
// cuts below, ending in fixed pieces. DOCX is the exception, as docxChunks settles the strategy
// itself.
ChunkResult ChunkDocumentResult(const Document& document, const ChunkOptions& o) {
  const std::string_view content = document.Content;
  const DocumentFormat format = document.Type.Format;
  if (format == DocumentFormat::Workbook && chunkStrategyIs(o.Strategy, "sheet")) {
    return chunksByXLSXSheetLimited(parseXLSX(content), o.Limit);
  }
  if (format == DocumentFormat::PDF && chunkStrategyIs(o.Strategy, "page")) {
    return chunksByPDFPage(content, o.ManifestOnly, o.Limit);
  }
  if (format == DocumentFormat::PPTX && chunkStrategyIs(o.Strategy, "slide")) {
    return chunksByPPTXSlideLimited(parsePPTX(content), o.Limit);
  }
  if (format == DocumentFormat::DOCX) {
    return docxChunks(document.Type.Name, parseDOCX(content), inspectDOCXPackage(content), o);
  }
  const ParsedDocument doc = parseDocument(document);
  if (!doc.Headings.empty() && chunkStrategyIs(o.Strategy, "heading")) {
    ChunkResult r = headingChunks(content, doc, o.Limit);
    splitLongSections(r, o.MaxChars);
    // Splitting can add chunks after the first limit was met: five sections under a limit of 5,
    // one of them cut in three, make seven and are brought back to five.
    if (o.Limit > 0 && r.Chunks.size() > static_cast<std::size_t>(o.Limit)) {
      r.Chunks.resize(static_cast<std::size_t>(o.Limit));
      r.Limited = true;
    }
    return r;
  }
  // Comes before the plain cut so that delimited files break at row ends and repeat their header.
  if (document.Type.Name == "csv" || document.Type.Name == "tsv") {
    return delimitedChunks(document.Type.Name, doc.Text, o.MaxChars, o.Limit);
  }
  return fixedChunks(document.Type.Name, doc.Text, o.MaxChars, o.Limit);
}

}  // namespace sellbox::docs
