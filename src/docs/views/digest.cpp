/*
 * Condenses a document into a few summary lines plus signals for further handling. Digest parses
 * the document once, a PDF only as a sample, and passes the lines and headings to inferTitle,
 * whose confidence later decides NeedsLLM. PDF and PPTX content is also inspected for counts and
 * the OCR flag, which must be set before NeedsLLM is worked out. Logs are then summarised by
 * severity counts, while other types get title, heading and table counts, an OCR note and the
 * first few lines that do not repeat the title.
 */
#include <re2/re2.h>

#include "docs/docs.hpp"
#include "docs/patterns.hpp"
#include "docs/readers/ooxml.hpp"
#include "docs/readers/pdf.hpp"
#include "docs/readers/text_tables.hpp"
#include "strutil/casemap.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

// Bounds PDF parsing only: parseDocumentSample ignores it for other formats and parses them whole.
constexpr int kDigestPDFSampleLines = 12;
constexpr int kSummaryTextLines = 3;
constexpr int kSummaryLineLimit = 160;
constexpr int kFirstErrorLimit = 180;

// Builds a comparison key, not display text. Lower-casing and rejoining the fields with single
// spaces makes "Annual  Report" and "annual report" equal.
std::string normalizedSummaryLine(std::string_view line) {
  return strutil::Join(unicodeFields(strutil::LowerUTF8(cleanSummaryTextLine(line))), " ");
}

// Digest sets at most one of the two flags, and the counts mean something only for the format
// flagged.
struct DigestCounts {
  bool HasPPTX = false, HasPDF = false;
  int Slides = 0, Pages = 0, Images = 0;
};

std::string ocrSummaryLine(const DigestCounts& c) {
  if (c.HasPPTX) {
    return "Needs OCR: no extractable text; slide_count=" + std::to_string(c.Slides) +
           "; image_count=" + std::to_string(c.Images);
  }
  if (c.HasPDF) {
    return "Needs OCR: no extractable text; page_count=" + std::to_string(c.Pages) +
           "; image_count=" + std::to_string(c.Images);
  }
  return "Needs OCR: no extractable text";
}

std::vector<std::string> logSummary(const std::vector<std::string>& lines, std::map<std::string, int>& signals) {
  int errors = 0, warns = 0, infos = 0;
  std::string firstError;
  bool remembered = false;
  for (const std::string& line : lines) {
    const std::string upper = strutil::UpperUTF8(line);
    // The branches are exclusive, so a line holding both ERROR and WARN counts once, as an error.
    // Matching is by substring in any case, so "errors" counts too.
    if (upper.find("ERROR") != std::string::npos) {
      ++errors;
      if (!remembered) {
        firstError = trimSpace(line);
        remembered = true;
      }
    } else if (upper.find("WARN") != std::string::npos) {
      ++warns;
    } else if (upper.find("INFO") != std::string::npos) {
      ++infos;
    }
  }
  // The ERROR count is listed even at zero, unlike WARN and INFO; signals carries all three
  // regardless.
  std::vector<std::string> out{"ERROR lines: " + std::to_string(errors)};
  if (warns > 0) out.push_back("WARN lines: " + std::to_string(warns));
  if (infos > 0) out.push_back("INFO lines: " + std::to_string(infos));
  if (remembered) out.push_back("First error: " + strutil::RunePrefix(firstError, kFirstErrorLimit));
  signals = {{"error", errors}, {"warn", warns}, {"info", infos}};
  return out;
}

}  // namespace

std::string cleanSummaryTextLine(std::string_view line) {
  std::string s = cleanTitleCandidate(line, 2000);
  re2::RE2::GlobalReplace(&s, reCommaWithoutSpace(), "\\1, \\2");
  return s;
}

DigestResult Digest(const Document& document) {
  DigestResult r;
  const std::string_view path = document.Path;
  const std::string_view content = document.Content;
  const DocumentType& kind = document.Type;
  const std::string& type = kind.Name;
  const bool sampled = kind.Format == DocumentFormat::PDF;
  // Filled by the PDF sample reader and handed on to the PDF inspection below; it stays -1 for
  // other formats.
  int pdfPages = -1;
  const ParsedDocument doc = parseDocumentSample(document, kDigestPDFSampleLines, &pdfPages);
  r.TitleGuess = inferTitle(path, doc.Lines, doc.Headings);
  const int lineCount = static_cast<int>(doc.Lines.size());
  r.File = Manifest(document, lineCount);
  DigestCounts counts;
  if (kind.Format == DocumentFormat::PDF) {
    const PDFInfo info = inspectPDFWithTextLineCount(content, lineCount, pdfPages);
    counts.HasPDF = true;
    counts.Pages = info.PageCount;
    counts.Images = info.ImageCount;
    r.NeedsOCR = info.NeedsOCR;
  } else if (kind.Format == DocumentFormat::PPTX) {
    const PPTXInfo info = inspectPPTXPackage(content);
    counts.HasPPTX = true;
    counts.Slides = info.SlideCount;
    counts.Images = info.ImageCount;
    r.NeedsOCR = info.NeedsOCR;
  }
  // With inferTitle's scores, a title from a heading (0.98 or 0.85) passes, while a first line
  // (0.6) or file name (0.4) asks for the LLM. A document that needs OCR never does.
  r.NeedsLLM = r.TitleGuess.Confidence < 0.7 && !r.NeedsOCR;
  r.Outline = doc.Headings;
  if (type == "log") {
    std::map<std::string, int> signals;
    r.ExtractiveSummary = logSummary(doc.Lines, signals);
    r.Signals = std::move(signals);
  } else {
    std::vector<std::string>& out = r.ExtractiveSummary;
    if (!r.TitleGuess.Title.empty()) out.push_back("Title: " + r.TitleGuess.Title);
    if (!doc.Headings.empty()) out.push_back("Headings: " + std::to_string(doc.Headings.size()));
    if (!doc.Tables.empty()) out.push_back("Tables: " + std::to_string(doc.Tables.size()));
    if (r.NeedsOCR) out.push_back(ocrSummaryLine(counts));
    const std::string reference = normalizedSummaryLine(r.TitleGuess.Title);
    int taken = 0;
    // A heading's line is no text; a line of code that looks like one is.
    const std::vector<bool> literal = markdownLiteralLines(doc.Lines);
    for (std::size_t i = 0; i < doc.Lines.size(); ++i) {
      const std::string& line = doc.Lines[i];
      if (taken >= kSummaryTextLines) break;
      std::string candidate = cleanSummaryTextLine(line);
      if (candidate.empty() || (!literal[i] && re2::RE2::FullMatch(candidate, reMarkdownHeading()))) continue;
      // Skips the line the title came from without using up one of the three places. The uncut
      // line is compared, before the length limit below can alter it.
      if (normalizedSummaryLine(line) == reference) continue;
      if (runeCount(candidate) > kSummaryLineLimit) candidate = strutil::RunePrefix(candidate, kSummaryLineLimit);
      out.push_back((taken == 0 ? "First text: " : "Text: ") + candidate);
      ++taken;
    }
  }
  r.Sampled = sampled;
  // For a PDF this is the number of lines sampled, not the document's length; zero means the
  // document was parsed whole or the sample gave no lines.
  r.SampleLineCount = sampled ? lineCount : 0;
  return r;
}

}  // namespace sellbox::docs
