/*
 * Reports a document's shape without its body text: title guess, outline, tables, package details
 * and an expected chunk count. Inspect parses first, then runs the inspection for the format,
 * because the chunk count and NeedsLLM depend on the OCR flag and package data found there. The
 * title helpers are shared with the digest view, so a change to their cleaning or confidence
 * values alters both results.
 */
#include <re2/re2.h>

#include "docs/docs.hpp"
#include "docs/patterns.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/structured_text.hpp"
#include "strutil/sha256.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

// A PDF's title, outline and tables are therefore drawn from this sample alone.
constexpr int kInspectPDFSampleLines = 12;
constexpr int kTitleLimit = 120;

// Covers list dashes, table pipes and separators as well as white space; applied to both ends of a
// title, never its middle.
bool inspectTitleTrimChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == '|' || c == ',' || c == ';';
}

// The last path element without its extension; the whole element when that
// would leave nothing or a single dot.
std::string inspectFileTitle(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // Only the last extension goes: "a/report.tar.gz" gives "report.tar", while ".env" has an empty
  // stem and is kept whole.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  const std::string_view stem = base.substr(0, dot);
  if (stem.empty() || stem == ".") return std::string(base);
  return std::string(stem);
}

}  // namespace

// Web addresses go before the trim, so separators left dangling beside them are removed too: "- Q1
// plan |" becomes "Q1 plan". The limit counts runes, not bytes, and the result may be empty.
std::string cleanTitleCandidate(std::string_view text, int limit) {
  std::string s = trimSpace(text);
  re2::RE2::GlobalReplace(&s, reWebAddress(), "");
  std::size_t b = 0, e = s.size();
  while (b < e && inspectTitleTrimChar(s[b])) ++b;
  while (e > b && inspectTitleTrimChar(s[e - 1])) --e;
  s = s.substr(b, e - b);
  re2::RE2::GlobalReplace(&s, reWhiteSpaceRun(), " ");
  if (s.empty()) return s;
  if (runeCount(s) > limit) return strutil::RunePrefix(s, static_cast<std::size_t>(limit));
  return s;
}

// Tries sources from strongest to weakest and stops at the first that exists. A level 1 heading
// wins even when deeper headings precede it. The chosen text can still clean down to nothing, as a
// first line of "---" does, so callers must accept an empty title.
TitleGuess inferTitle(std::string_view path, const std::vector<std::string>& lines,
                      const std::vector<Heading>& outline) {
  for (const Heading& h : outline) {
    if (h.Level == 1) return {cleanTitleCandidate(h.Text, kTitleLimit), "markdown_h1", 0.98};
  }
  if (!outline.empty()) return {cleanTitleCandidate(outline.front().Text, kTitleLimit), "markdown_heading", 0.85};
  for (const std::string& line : lines) {
    const std::string t = trimSpace(line);
    if (!t.empty()) return {cleanTitleCandidate(t, kTitleLimit), "first_non_empty_line", 0.6};
  }
  return {inspectFileTitle(path), "filename", 0.4};
}

InspectResult Inspect(const Document& document) {
  InspectResult r;
  const std::string_view path = document.Path;
  const std::string_view content = document.Content;
  const DocumentType& kind = document.Type;
  const std::string& type = kind.Name;
  int pdfPages = -1;
  const ParsedDocument doc = parseDocumentSample(document, kInspectPDFSampleLines, &pdfPages);
  const TitleGuess title = inferTitle(path, doc.Lines, doc.Headings);
  bool needsOCR = false;
  if (kind.Format == DocumentFormat::DOCX) r.DOCX = inspectDOCXPackage(content);
  if (kind.Format == DocumentFormat::PDF) {
    PDFInfo info = inspectPDFWithTextLineCount(content, static_cast<int>(doc.Lines.size()), pdfPages);
    info.Sampled = true;
    // The form's shape: inspection shows no document text, so no values.
    info.Fields = pdfFormFieldList(content);
    // Clears the values but keeps the rest of each field's entry; this must happen before info is
    // copied into the result.
    for (PDFField& f : info.Fields) f.Value.clear();
    needsOCR = info.NeedsOCR;
    r.PDF = info;
  }
  if (kind.Format == DocumentFormat::PPTX) {
    r.PPTX = inspectPPTXPackage(content);
    needsOCR = r.PPTX->NeedsOCR;
  }
  int chunkCount = 0;
  if (kind.Format == DocumentFormat::PDF) {
    // One chunk per page, or none when there is no text to cut. r.PDF was set above for this same
    // format, so the dereference holds.
    chunkCount = needsOCR ? 0 : r.PDF->PageCount;
  } else if (kind.Format == DocumentFormat::Workbook) {
    chunkCount = static_cast<int>(doc.Tables.size());
  } else if (kind.Format == DocumentFormat::DOCX) {
    // As chunk cuts it: the body, its tables and its other parts.
    chunkCount = static_cast<int>(docxChunks(type, doc, r.DOCX, {}).Chunks.size());
  } else if (kind.Format == DocumentFormat::PPTX) {
    chunkCount = static_cast<int>(doc.Headings.size());
  } else if (!doc.Headings.empty()) {
    chunkCount = static_cast<int>(headingChunks(content, doc, 0).Chunks.size());
  } else {
    // Rounds up to blocks of 4000 runes: 4000 gives 1, 4001 gives 2 and empty text gives 0.
    chunkCount = (runeCount(doc.Text) + 3999) / 4000;
  }
  r.File = Manifest(document, static_cast<int>(doc.Lines.size()));
  r.Summary.Title = title.Title;
  r.Summary.TitleSource = title.Source;
  r.Summary.TitleConfidence = title.Confidence;
  r.Summary.OutlineCount = static_cast<int>(doc.Headings.size());
  r.Summary.TableCount = static_cast<int>(doc.Tables.size());
  r.Summary.ChunkCount = chunkCount;
  // Uses the same 0.7 threshold as Digest; keep the two in step so both views agree on a document.
  r.Summary.NeedsLLM = title.Confidence < 0.7 && !needsOCR;
  r.Summary.NeedsOCR = needsOCR;
  r.Outline = doc.Headings;
  r.Tables = doc.Tables;
  r.Struct = inspectStructuredText(type, content);
  r.XLSX = doc.Workbook;
  return r;
}

}  // namespace sellbox::docs
