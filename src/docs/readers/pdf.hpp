// PDF text page by page through the PDF library (loaded on first use), which
// decodes what each page draws through its fonts' encodings and Unicode maps
// and lays it out in reading order. Where the library cannot open a file, a
// lexical fallback: content streams found in the raw bytes, Flate streams
// inflated, the strings of the text-showing operators taken as bytes and
// rebuilt into lines by word-joining rules, each stream standing for a page.
// A lexical pass counts streams and images (and pages in the fallback).
// Never fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/model.hpp"

namespace sellbox::docs {

// The most bytes one stream inflates to; a larger one is read raw, so a
// decompression bomb costs this much memory at most.
inline constexpr std::size_t kMaxInflatedStreamBytes = std::size_t{64} << 20;


// Calls `visit` with each page's 1-based number and its non-empty lines,
// trimmed, in page order; stops when it returns false. The number is the
// page's own index in the document, so pages without text leave gaps. In
// the fallback each stream that shows text is the next page, read with at
// most `sampleOperators` text operators (0: all). The page count the
// library gives; -1 when it could not open the file.
using PDFPageVisitor = std::function<bool(int number, std::vector<std::string> lines)>;
int forEachPDFPage(std::string_view pdf, const PDFPageVisitor& visit, int sampleOperators = 0);

[[nodiscard]] std::string extractPDFText(std::string_view pdf);
// Whether the PDF library the pages are read through opens `pdf`: false
// when it cannot, or when the library is unavailable.
[[nodiscard]] bool pdfLibraryOpens(std::string_view pdf);
// Lines of the pages in order, at most `cap` (0: all); with `pageCount`, the
// library's page count there (-1 in the fallback).
[[nodiscard]] std::vector<std::string> extractPDFLines(std::string_view pdf, int cap, int* pageCount = nullptr);
[[nodiscard]] std::vector<std::string> pdfStreams(std::string_view pdf);
// Calls `visit` with each stream's content; stops when it returns false.
void forEachPDFStream(std::string_view pdf, const std::function<bool(std::string_view)>& visit);
[[nodiscard]] std::vector<std::string> extractPDFStrings(std::string_view stream);
[[nodiscard]] std::vector<std::string> extractPDFStringsSample(std::string_view stream, int cap);
[[nodiscard]] PDFInfo inspectPDF(std::string_view pdf);
// `pageCount` as the library gave it; -1 counts page objects in the bytes.
[[nodiscard]] PDFInfo inspectPDFWithTextLineCount(std::string_view pdf, int textLineCount, int pageCount = -1);
[[nodiscard]] std::string pdfReadFallback(std::string_view pdf);
// The decoded literal starting after "(" at `start`, and the index of its
// closing ")" (data.size() when there is none).
[[nodiscard]] std::pair<std::string, std::size_t> readPDFLiteral(std::string_view data, std::size_t start);
// RFC 1950 data inflated whole; false on any fault or past `cap` bytes.
[[nodiscard]] bool inflateZlib(std::string_view data, std::string& out, std::size_t cap = kMaxInflatedStreamBytes);
[[nodiscard]] std::vector<std::string> normalizePDFTextRuns(const std::vector<std::string>& runs);
[[nodiscard]] bool shouldConcatenatePDFToken(std::string_view current, std::string_view next);

// The indirect object around byte `pos`: "N G obj" before it with no
// "endobj" between, and the "endobj" after it. Key is "N G".
struct PDFObjectSpan {
  bool Found = false;
  std::string Key;
  std::size_t HeaderStart = 0;  // where "N G obj" begins
  std::size_t BodyStart = 0;    // just after "obj"
  std::size_t BodyEnd = 0;      // where "endobj" begins
};
[[nodiscard]] PDFObjectSpan pdfEnclosingObject(std::string_view pdf, std::size_t pos);

}  // namespace sellbox::docs
