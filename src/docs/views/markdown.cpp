// Markdown rendered from each document type's parsed form (DOCX with its
// comments and revisions, XLSX sheets, PPTX slides, PDF pages, delimited and
// JSON text), and the parse dispatch that turns a Document into that form.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/structured_text.hpp"
#include "docs/readers/text_tables.hpp"
#include "strutil/sha256.hpp"

namespace sellbox::docs {
namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A document's own text as Markdown that reads it as text, line by line: a
// paragraph that begins "# " or "- " is no heading or list item of read's.
std::string bodyText(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    out += escapeMarkdownLineStart(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    at = end + 1;
  }
  return out;
}

// How much larger than the text its re-indented form may be.
constexpr std::size_t kMaxReindentGrowth = 8;
constexpr std::size_t kReindentSlack = 64 << 10;

// The content in a code fence longer than any run of backticks that opens
// one of its lines, so that no line of it ends the block early.
std::string fenced(std::string_view lang, std::string_view content) {
  std::size_t longest = 0;
  for (std::size_t at = 0; at <= content.size();) {
    std::size_t i = at, blanks = 0;
    for (; i < content.size() && content[i] == ' ' && blanks < 3; ++i) ++blanks;
    std::size_t run = 0;
    while (i + run < content.size() && content[i + run] == '`') ++run;
    longest = std::max(longest, run);
    const std::size_t end = content.find_first_of("\r\n", i + run);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  const std::string fence(longest < 3 ? 3 : longest + 1, '`');
  std::string out = fence;
  out += lang;
  out += '\n';
  out += content;
  out += '\n';
  out += fence;
  return out;
}

std::string heading(int level, std::string_view text) {
  return std::string(static_cast<std::size_t>(level), '#') + " " + std::string(text);
}

}  // namespace

std::string docxPartTitle(const DOCXPartText& part) {
  static const std::map<std::string, std::string, std::less<>> kTitles = {
      {"header", "页眉"}, {"footer", "页脚"}, {"footnotes", "脚注"}, {"endnotes", "尾注"}};
  const auto title = kTitles.find(part.Kind);
  return (title == kTitles.end() ? part.Kind : title->second) + "（" + part.Part + "）";
}

std::string docxCommentList(const std::vector<DOCXComment>& comments) {
  std::string out;
  for (const DOCXComment& c : comments) {
    out += "- ";
    if (!c.Author.empty()) out += c.Author + ": ";
    out += c.Text + "\n";
  }
  return out;
}

std::string docxRevisionList(const std::vector<DOCXRevision>& revisions) {
  std::string out;
  for (const DOCXRevision& r : revisions) {
    out += "- " + r.Type;
    if (!r.Author.empty()) out += " by " + r.Author;
    if (!r.Text.empty()) out += ": " + r.Text;
    out += '\n';
  }
  return out;
}

namespace {

std::string renderDOCXMarkdown(std::string_view content) {
  const ParsedDocument doc = parseDOCX(content);
  std::string out = heading(2, "文档内容") + "\n\n";
  std::map<int, const Heading*> byLine;
  for (const Heading& h : doc.Headings) byLine[h.Line] = &h;
  // Each table where it stands among the paragraphs, a nested one right
  // after the table that holds it.
  std::size_t table = 0;
  auto tablesBefore = [&](std::size_t line) {
    for (; table < doc.Tables.size(); ++table) {
      const std::size_t place =
          table < doc.TablePlaces.size() ? static_cast<std::size_t>(doc.TablePlaces[table]) : doc.Lines.size();
      if (place > line) break;
      out += heading(3, "表格 " + std::to_string(table + 1)) + "\n\n";
      out += markdownTable(doc.Tables[table].Columns, doc.Tables[table].Rows);
      out += "\n\n";
    }
  };
  for (std::size_t i = 0; i < doc.Lines.size(); ++i) {
    tablesBefore(i);
    const auto it = byLine.find(static_cast<int>(i + 1));
    if (it != byLine.end()) {
      out += heading(std::min(it->second->Level + 1, 6), it->second->Text);
    } else {
      out += bodyText(doc.Lines[i]);
    }
    out += "\n\n";
  }
  tablesBefore(doc.Lines.size());
  if (const auto info = inspectDOCXPackage(content)) {
    // Headers, footers and notes after the body, each under its kind and part.
    for (const DOCXPartText& part : info->OtherParts) {
      out += heading(2, docxPartTitle(part)) + "\n\n";
      for (const std::string& line : part.Lines) out += bodyText(line) + "\n\n";
    }
    if (!info->Comments.empty()) out += heading(2, "批注") + "\n\n" + docxCommentList(info->Comments) + "\n";
    if (!info->Revisions.empty()) out += heading(2, "修订") + "\n\n" + docxRevisionList(info->Revisions) + "\n";
  }
  return trimSpace(out);
}

std::string renderXLSXMarkdown(const ParsedDocument& doc) {
  std::string out;
  // A sheet the workbook hides says so, as a hidden slide does.
  auto stateOf = [](const XLSXSheetInfo& sheet) {
    return !sheet.Hidden() ? "" : sheet.State == "veryHidden" ? " (very hidden)" : " (hidden)";
  };
  std::size_t next = 0;
  auto table = [&](std::size_t i, std::string_view state) {
    std::string name;
    if (i < doc.Headings.size() && !trimSpace(doc.Headings[i].Text).empty()) {
      name = doc.Headings[i].Text;
    } else {
      name = "Sheet " + std::to_string(i + 1);
    }
    const TableInfo& t = doc.Tables[i];
    out += heading(2, "Sheet: " + name + std::string(state)) + "\n\n";
    if (!t.Columns.empty() || !t.Rows.empty()) {
      out += markdownTable(t.Columns, t.Rows);
      out += '\n';
    } else {
      out += "(空表)\n\n";
    }
    next = i + 1;
  };
  // In the book's order: a sheet without rows has its heading too.
  if (doc.Workbook) {
    for (const XLSXSheetInfo& sheet : doc.Workbook->Sheets) {
      if (sheet.Empty) {
        out += heading(2, "Sheet: " + sheet.Name + stateOf(sheet)) + "\n\n(空表)\n\n";
        continue;
      }
      if (sheet.Table.empty() || next >= doc.Tables.size() || doc.Tables[next].ID != sheet.Table) continue;
      table(next, stateOf(sheet));
    }
  }
  while (next < doc.Tables.size()) table(next, "");
  // Sheets whose parts the package lacks, listed as a deck lists what it
  // could not read.
  if (doc.Workbook && !doc.Workbook->PassedOver.empty()) {
    out += heading(2, "未读取的内容") + "\n\n";
    for (const std::string& what : doc.Workbook->PassedOver) out += "- " + what + "\n";
  }
  return trimSpace(out);
}

std::string renderPPTXMarkdown(std::string_view content) {
  std::vector<PPTXSlide> slides;
  if (auto zip = ZipArchive::Open(content)) slides = readPPTXSlides(*zip);
  // Every slide under the deck's number, as inspect, chunk and extract
  // number them: one without text says so, a hidden one too. What could
  // not be read is listed after them, by the same number.
  std::string out;
  bool anyText = false;
  std::vector<std::string> passedOver;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    for (const std::string& what : slides[i].PassedOver) {
      passedOver.push_back("slide " + std::to_string(i + 1) + ": " + what);
    }
    out += heading(2, "幻灯片 " + std::to_string(i + 1) + (slides[i].Hidden ? "（隐藏）" : "")) + "\n\n";
    if (slides[i].Texts.empty() && slides[i].Notes.empty()) {
      out += "（无文本）\n\n";
      continue;
    }
    anyText = true;
    if (!slides[i].Texts.empty()) out += trimSpace(joinLines(slides[i].Texts)) + "\n\n";
    if (!slides[i].Notes.empty()) out += std::string(kPPTXNotesLabel) + "\n" + joinLines(slides[i].Notes) + "\n\n";
  }
  if (!anyText && passedOver.empty()) out.clear();
  if (!passedOver.empty()) {
    out += heading(2, "未读取的内容") + "\n\n";
    for (const std::string& what : passedOver) out += "- " + what + "\n";
  }
  if (!trimSpace(out).empty()) return trimSpace(out);
  const PPTXInfo info = inspectPPTXPackage(content);
  if (info.SlideCount < 1) return {};
  return "## PPTX\n\n(no extractable text; needs_ocr=" + std::string(info.NeedsOCR ? "true" : "false") +
         "; slide_count=" + std::to_string(info.SlideCount) + "; image_count=" + std::to_string(info.ImageCount) +
         ")";
}

std::string renderPDFMarkdown(std::string_view content) {
  std::string out;
  forEachPDFPage(content, [&](int number, const std::vector<std::string>& lines) {
    if (!lines.empty()) {
      out += heading(2, "第 " + std::to_string(number) + " 页") + "\n\n";
      out += bodyText(joinLines(lines)) + "\n\n";
    }
    return true;
  });
  out = trimSpace(out);
  if (!out.empty()) return out;
  return pdfReadFallback(content);
}

}  // namespace

namespace {

// How deep the arrays and objects of `text` nest, strings skipped.
std::size_t jsonNestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) i += text[i] == '\\' ? 1 : 0;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool isOneJSONValue(std::string_view text) {
  if (jsonNestingDepth(text) > kMaxDocumentDepth) {
    refuseDocumentDepth("JSON arrays and objects nest past " + std::to_string(kMaxDocumentDepth) + " levels");
    return false;
  }
  return nlohmann::json::accept(text);
}

std::optional<std::string> reindentJSON(std::string_view text) {
  if (!isOneJSONValue(text)) return std::nullopt;
  std::size_t end = text.size();
  while (end > 0 && jsonSpace(text[end - 1])) --end;
  // Indentation grows with the square of the depth: a short text nested
  // thousands deep would indent to gigabytes. Past a few times its own size
  // the text is shown as written.
  std::size_t indented = text.size();
  {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < end && indented <= kMaxReindentGrowth * text.size() + kReindentSlack; ++i) {
      const char c = text[i];
      if (c == '"') {
        ++i;
        while (i < end && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      } else if (c == '{' || c == '[') {
        std::size_t j = i + 1;
        while (j < end && jsonSpace(text[j])) ++j;
        if (j < end && (text[j] == '}' || text[j] == ']')) {
          i = j;  // an empty one stays on its line
          continue;
        }
        indented += 1 + 2 * ++depth;
      } else if (c == '}' || c == ']') {
        indented += 1 + 2 * (depth > 0 ? --depth : 0);
      } else if (c == ',') {
        indented += 1 + 2 * depth;
      }
    }
    if (indented > kMaxReindentGrowth * text.size() + kReindentSlack) return std::nullopt;
  }
  std::string out;
  out.reserve(indented);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (jsonSpace(c)) continue;
    if (c == '"') {
      // Strings are copied as written, escapes included.
      const std::size_t start = i++;
      while (i < end && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.append(text.substr(start, i - start + 1));
    } else if (c == '{' || c == '[') {
      std::size_t j = i + 1;
      while (j < end && jsonSpace(text[j])) ++j;
      if (j < end && (text[j] == '}' || text[j] == ']')) {
        out += c;
        out += text[j];
        i = j;
        continue;
      }
      out += c;
      ++depth;
      newline();
    } else if (c == '}' || c == ']') {
      --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += ',';
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
  // Like the standard re-indenters, trailing white space is kept.
  out.append(text.substr(end));
  return out;
}

std::string renderDelimitedMarkdown(std::string_view content, char delimiter) {
  const CSVRecords read = readCSV(content, delimiter);
  if (read.Error || read.Records.empty()) return {};
  std::vector<std::vector<std::string>> rows(read.Records.begin() + 1, read.Records.end());
  return markdownTable(read.Records.front(), rows);
}

std::string renderMarkdown(const Document& document) {
  const std::string_view content = document.Content;
  const std::string& type = document.Type.Name;
  if (type == "csv" || type == "tsv") {
    std::string table = renderDelimitedMarkdown(content, type == "csv" ? ',' : '\t');
    return table.empty() ? std::string(content) : table;
  }
  if (type == "xml") return fenced("xml", content);
  if (type == "yml" || type == "yaml") return fenced("yaml", content);
  if (type == "jsonl") return fenced("jsonl", content);
  if (type == "json") {
    const auto indented = reindentJSON(content);
    return indented ? fenced("json", *indented) : std::string(content);
  }
  switch (document.Type.Format) {
    case DocumentFormat::DOCX: return renderDOCXMarkdown(content);
    case DocumentFormat::Workbook: return renderXLSXMarkdown(parseXLSX(content));
    case DocumentFormat::PPTX: return renderPPTXMarkdown(content);
    case DocumentFormat::PDF: return renderPDFMarkdown(content);
    case DocumentFormat::Text: break;
  }
  if (type == "html") return renderHTMLMarkdown(content);
  return std::string(content);
}

MarkdownResult ReadMarkdown(const Document& doc) {
  MarkdownResult r;
  if (doc.Type.Format == DocumentFormat::Workbook) {
    // Read once: the text and what the workbook's cells carry beside it.
    ParsedDocument book = parseXLSX(doc.Content);
    r.Markdown = renderXLSXMarkdown(book);
    r.XLSX = std::move(book.Workbook);
  } else {
    r.Markdown = renderMarkdown(doc);
  }
  // The answer's lines are counted, not kept: the document has paid for what they hold.
  r.LineCount = countLines(r.Markdown);
  r.CharCount = runeCount(r.Markdown);
  r.File = Manifest(doc, r.LineCount);
  return r;
}

// Any document to text, lines, headings and tables: the formats with a
// structure of their own are read by their readers, the rest as text.
ParsedDocument parsedTextDocument(std::string_view text) {
  ParsedDocument doc;
  doc.Text = std::string(text);
  doc.Lines = splitLines(text);
  doc.Headings = markdownOutline(doc.Lines);
  doc.Tables = markdownTables(doc.Lines);
  return doc;
}

ParsedDocument parseDocument(const Document& document) {
  const DocumentType& kind = document.Type;
  const std::string_view content = document.Content;
  switch (kind.Format) {
    case DocumentFormat::PDF: return parsedTextDocument(extractPDFText(content));
    case DocumentFormat::DOCX: return parseDOCX(content);
    case DocumentFormat::Workbook: return parseXLSX(content);
    case DocumentFormat::PPTX: return parsePPTX(content);
    case DocumentFormat::Text: break;
  }
  const std::string& type = kind.Name;
  if (type == "xml") return parseXMLDocument(content);
  if (type == "yaml" || type == "yml") return parseYAMLDocument(content);
  if (type == "html") return parseHTMLDocument(content);
  ParsedDocument doc;
  doc.Text = std::string(content);
  doc.Lines = splitLines(content);
  doc.Headings = markdownOutline(doc.Lines);
  doc.Tables = detectTables(type, content, doc.Lines);
  return doc;
}

ParsedDocument parseDocumentSample(const Document& document, int pdfSampleLines, int* pdfPages) {
  if (document.Type.Format != DocumentFormat::PDF) return parseDocument(document);
  return parsedTextDocument(joinLines(extractPDFLines(document.Content, pdfSampleLines, pdfPages)));
}

}  // namespace sellbox::docs
