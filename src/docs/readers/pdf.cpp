// PDF text page by page: through the PDF library where it opens the file,
// otherwise a lexical fallback over the raw content streams, whose strings
// are rebuilt into lines by word-joining rules. Either way the reader never
// fails; inspection's counts of streams, images and pages are taken here too.
#include "docs/readers/pdf.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "docs/budget.hpp"
#include "docs/model.hpp"
#include "docs/patterns.hpp"
#include "pdfrender/pdfrender.hpp"
#include "strutil/strutil.hpp"
#include "strutil/casemap.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

bool pdfIsSpace(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool pdfIsDelimiter(unsigned char c) {
  return pdfIsSpace(c) || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' || c == ']';
}

// Whether operator `op` starts at `i` and ends at a delimiter or the data's end.
bool pdfOperatorAt(std::string_view d, std::size_t i, std::string_view op) {
  if (i >= d.size() || d.substr(i, op.size()) != op) return false;
  const std::size_t end = i + op.size();
  return end >= d.size() || pdfIsDelimiter(static_cast<unsigned char>(d[end]));
}

std::size_t pdfSkipSpace(std::string_view d, std::size_t i) {
  while (i < d.size() && pdfIsSpace(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

bool pdfShowOperatorAt(std::string_view d, std::size_t i) {
  return pdfOperatorAt(d, i, "Tj") || pdfOperatorAt(d, i, "'") || pdfOperatorAt(d, i, "\"");
}

int pdfHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// From the byte after "<": the decoded string and the index of ">", or
// found false when there is no ">".
struct PDFHex {
  std::string text;
  std::size_t end = 0;
  bool found = false;
};
PDFHex readPDFHexString(std::string_view d, std::size_t start) {
  PDFHex out;
  std::string digits;
  std::size_t i = start;
  for (; i < d.size() && d[i] != '>'; ++i) {
    if (pdfHexValue(d[i]) >= 0) digits.push_back(d[i]);
  }
  if (i >= d.size()) return out;
  if (digits.size() % 2 == 1) digits.push_back('0');
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const int b = pdfHexValue(digits[k]) * 16 + pdfHexValue(digits[k + 1]);
    if (b >= 32) out.text.push_back(static_cast<char>(b));
  }
  out.end = i;
  out.found = true;
  return out;
}

// From the byte after "[": the index of the closing "]", npos when none.
std::size_t findPDFArrayEnd(std::string_view d, std::size_t start) {
  std::size_t i = start;
  while (i < d.size()) {
    const char c = d[i];
    if (c == '(') {
      i = readPDFLiteral(d, i + 1).second + 1;
    } else if (c == '<' && i + 1 < d.size() && d[i + 1] == '<') {
      i += 2;
    } else if (c == '<') {
      PDFHex h = readPDFHexString(d, i + 1);
      i = h.found ? h.end + 1 : i + 1;
    } else if (c == ']') {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

void pdfAddRun(std::vector<std::string>& runs, std::string_view s) {
  std::string t = trimSpace(s);
  if (!t.empty()) runs.push_back(std::move(t));
}

void pdfArrayStrings(std::string_view a, std::vector<std::string>& runs) {
  std::size_t i = 0;
  while (i < a.size()) {
    if (a[i] == '(') {
      auto [text, end] = readPDFLiteral(a, i + 1);
      pdfAddRun(runs, text);
      i = end + 1;
    } else if (a[i] == '<' && i + 1 < a.size() && a[i + 1] == '<') {
      i += 2;
    } else if (a[i] == '<') {
      PDFHex h = readPDFHexString(a, i + 1);
      if (!h.found) {
        ++i;
        continue;
      }
      pdfAddRun(runs, h.text);
      i = h.end + 1;
    } else {
      ++i;
    }
  }
}

std::vector<std::string> extractPDFTextOperatorValues(std::string_view d, int cap) {
  std::vector<std::string> runs;
  if (d.find("BT") == std::string_view::npos) return runs;
  int count = 0;
  std::size_t charged = 0;  // runs paid for
  auto counted = [&] {
    ++count;
    for (; charged < runs.size(); ++charged) {
      if (!chargeDocumentText(runs[charged].size())) return true;
    }
    return cap > 0 && count >= cap;
  };
  std::size_t i = 0;
  while (i < d.size()) {
    const char c = d[i];
    if (c == '(') {
      auto [text, end] = readPDFLiteral(d, i + 1);
      // An unclosed literal runs to the end of the data: no operator follows.
      if (end >= d.size()) break;
      const std::size_t op = pdfSkipSpace(d, end + 1);
      if (pdfShowOperatorAt(d, op)) {
        pdfAddRun(runs, text);
        if (counted()) return runs;
      }
      i = end + 1;
    } else if (c == '<' && i + 1 < d.size() && d[i + 1] == '<') {
      i += 2;
    } else if (c == '<') {
      PDFHex h = readPDFHexString(d, i + 1);
      if (!h.found) {
        ++i;
        continue;
      }
      const std::size_t op = pdfSkipSpace(d, h.end + 1);
      if (pdfShowOperatorAt(d, op)) {
        pdfAddRun(runs, h.text);
        if (counted()) return runs;
      }
      i = h.end + 1;
    } else if (c == '[') {
      const std::size_t end = findPDFArrayEnd(d, i + 1);
      if (end == std::string_view::npos) {
        ++i;
        continue;
      }
      const std::size_t op = pdfSkipSpace(d, end + 1);
      if (pdfOperatorAt(d, op, "TJ")) {
        pdfArrayStrings(d.substr(i, end - i + 1), runs);
        if (counted()) return runs;
      }
      i = end + 1;
    } else {
      ++i;
    }
  }
  return runs;
}

constexpr std::array<std::string_view, 35> kPDFStandaloneWords = {
    "a",    "an",   "as",   "at",   "by",   "he",    "if",    "in",    "is",    "it",    "of",    "on",
    "or",   "to",   "we",   "and",  "for",  "she",   "the",   "who",   "from",  "over",  "that",  "then",
    "they", "this", "time", "what", "when", "with",  "these", "those", "where", "which", "while"};

bool pdfStandalone(std::string_view word) {
  const std::string lower = strutil::LowerUTF8(word);
  for (std::string_view w : kPDFStandaloneWords) {
    if (lower == w) return true;
  }
  return false;
}

bool pdfIsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }
bool pdfIsLower(char32_t c) { return u_islower(static_cast<UChar32>(c)) != 0; }

// The last run of letters and at signs in `p` that ends at its last letter or
// at sign, with the index where it starts.
std::pair<std::u32string, std::size_t> lastPDFWord(const std::u32string& p) {
  std::size_t end = p.size();
  while (end > 0 && !(pdfIsLetter(p[end - 1]) || p[end - 1] == U'@')) --end;
  std::size_t start = end;
  while (start > 0 && (pdfIsLetter(p[start - 1]) || p[start - 1] == U'@')) --start;
  return {p.substr(start, end - start), start};
}

std::string pdfUTF8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) strutil::AppendRune(out, c);
  return out;
}

}  // namespace

std::pair<std::string, std::size_t> readPDFLiteral(std::string_view d, std::size_t start) {
  std::string out;
  int depth = 1;
  std::size_t i = start;
  while (i < d.size()) {
    const char c = d[i];
    if (c == '\\') {
      if (i + 1 >= d.size()) {
        out.push_back('\\');
        ++i;
        continue;
      }
      const char e = d[i + 1];
      if (e >= '0' && e <= '7') {
        int code = 0;
        std::size_t k = i + 1;
        int digits = 0;
        while (k < d.size() && digits < 3 && d[k] >= '0' && d[k] <= '7') {
          code = code * 8 + (d[k] - '0');
          ++k;
          ++digits;
        }
        if (code == 2) {
          out += "fi";
        } else if (code == 3) {
          out += "fl";
        } else if (code >= 32) {
          strutil::AppendRune(out, static_cast<char32_t>(code));
        }
        i = k;
        continue;
      }
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        default: out.push_back(e); break;
      }
      i += 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return {out, i};
      --depth;
    }
    out.push_back(c);
    ++i;
  }
  return {out, d.size()};
}

bool inflateZlib(std::string_view data, std::string& out, std::size_t cap) {
  out.clear();
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  char buf[64 * 1024];
  int rc = Z_OK;
  const bool paid = documentPartPaid(data.data());
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > cap || (!paid && !chargeDocument(sizeof buf - zs.avail_out))) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // truncated
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out.clear();
    return false;
  }
  markDocumentPartPaid(data.data());
  return true;
}

void forEachPDFStream(std::string_view pdf, const std::function<bool(std::string_view)>& visit) {
  std::size_t pos = 0;
  std::string inflated;
  for (;;) {
    if (documentBudgetSpent()) return;
    const std::size_t kw = pdf.find("stream", pos);
    if (kw == std::string_view::npos) return;
    std::size_t start = kw + 6;
    if (start < pdf.size() && pdf[start] == '\r') ++start;
    if (start < pdf.size() && pdf[start] == '\n') ++start;
    const std::size_t end = pdf.find("endstream", start);
    if (end == std::string_view::npos) return;
    std::string_view content = pdf.substr(start, end - start);
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    const std::size_t dictStart = pdf.rfind("<<", kw);
    const std::string_view dict =
        dictStart == std::string_view::npos ? std::string_view{} : pdf.substr(dictStart, kw - dictStart);
    if (dict.find("FlateDecode") != std::string_view::npos && inflateZlib(content, inflated)) content = inflated;
    pos = end + 9;
    if (!visit(content)) return;
  }
}

std::vector<std::string> pdfStreams(std::string_view pdf) {
  std::vector<std::string> out;
  forEachPDFStream(pdf, [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

bool shouldConcatenatePDFToken(std::string_view current, std::string_view next) {
  if (current.empty() || next.empty()) return false;
  if (current.back() == '-') return true;
  if (pdfStandalone(next) || next.find('@') != std::string_view::npos) return false;
  const std::u32string p = strutil::Runes(current);
  const std::u32string n = strutil::Runes(next);
  auto [w, wStart] = lastPDFWord(p);
  if (w.empty() || pdfStandalone(pdfUTF8(w))) return false;
  if (w.size() >= 2) {
    bool caps = true;
    for (char32_t c : w) caps = caps && c >= U'A' && c <= U'Z';
    if (caps) return false;
  }
  if (n.size() == 1 && pdfIsLower(n[0]) && pdfIsLower(w.back())) return true;
  if (wStart > 0 && p[wStart - 1] == U'-' && n.size() > 3) return false;
  if (w.size() > 5) return false;
  return pdfIsLower(n[0]) && (pdfIsLetter(w.back()) || w.back() == U'@');
}

namespace {

std::vector<std::string> coalescePDFFragments(const std::vector<std::string>& runs) {
  std::vector<std::string> lines;
  std::string cur;
  bool first = true;
  for (const std::string& run : runs) {
    for (const std::string& tok : unicodeFields(run)) {
      if (first) {
        cur = tok;
        first = false;
        continue;
      }
      const bool concat = shouldConcatenatePDFToken(cur, tok);
      std::string joined;
      if (concat) {
        joined = cur;
        if (!joined.empty() && joined.back() == '-') joined.pop_back();
        joined += tok;
      } else {
        joined = cur + " " + tok;
      }
      if (!concat && runeCount(joined) > 68 && runeCount(cur) > 23) {
        lines.push_back(cur);
        cur = tok;
      } else {
        cur = std::move(joined);
      }
    }
  }
  if (!trimSpace(cur).empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

std::vector<std::string> normalizePDFTextRuns(const std::vector<std::string>& input) {
  std::vector<std::string> runs;
  for (const std::string& r : input) {
    std::string t = trimSpace(r);
    if (!t.empty()) runs.push_back(std::move(t));
  }
  const std::size_t n = runs.size();
  std::size_t shortRuns = 0, total = 0;
  for (const std::string& r : runs) {
    const std::size_t len = static_cast<std::size_t>(runeCount(r));
    total += len;
    if (len < 5) ++shortRuns;
  }
  if (n < 8 || (2 * shortRuns < n && total / n > 8)) return runs;
  return coalescePDFFragments(runs);
}

std::vector<std::string> extractPDFStringsSample(std::string_view stream, int cap) {
  return normalizePDFTextRuns(extractPDFTextOperatorValues(stream, cap > 0 ? cap : 0));
}

std::vector<std::string> extractPDFStrings(std::string_view stream) { return extractPDFStringsSample(stream, 0); }

namespace {

constexpr int kMaxLibraryPageTextOperators = 8000;

// Whether `stream` holds more than `limit` text-showing operators.
bool pdfTextOperatorsPast(std::string_view stream, int limit) {
  int count = 0;
  for (std::size_t at = stream.find('T'); at != std::string_view::npos; at = stream.find('T', at + 1)) {
    if (at + 1 < stream.size() && (stream[at + 1] == 'j' || stream[at + 1] == 'J') && ++count > limit) return true;
  }
  return false;
}

// The page's text as lines, trimmed, blank ones dropped; the text is paid
// for as the document's.
std::vector<std::string> pdfPageLines(std::string_view text) {
  std::vector<std::string> lines;
  if (!chargeDocumentText(text.size())) return lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("\n\f", at);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trimSpace(text.substr(at, end - at));
    if (!line.empty()) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// The pages through the PDF library; -1 when it is unavailable or cannot
// open the file.
int forEachLibraryPDFPage(std::string_view pdf, const PDFPageVisitor& visit) {
  if (!pdf.starts_with("%PDF-") && pdf.substr(0, 1024).find("%PDF-") == std::string_view::npos) return -1;
  // The library inflates and interprets every content stream at its own
  // pace, beyond the document's budget: the budget pays for the streams
  // first (each is paid once), so a Flate bomb never reaches the library.
  // Its text layout also takes time that grows with the square of the text
  // objects on a page (a second for ten thousand, minutes for a hundred
  // thousand), so a stream drawing more than any real page does is read by
  // the lexical reader instead.
  // Every stream is paid for here, also past a crowded one, so a view that
  // reads only the first pages spends the budget as every other view does.
  bool crowded = false;
  forEachPDFStream(pdf, [&](std::string_view stream) {
    crowded = crowded || pdfTextOperatorsPast(stream, kMaxLibraryPageTextOperators);
    return true;
  });
  if (documentBudgetSpent() || crowded) return -1;
  auto pool = pdfrender::processPool();
  if (!pool) return -1;
  auto lease = (*pool)->Acquire();
  if (!lease) return -1;
  auto doc = lease->instance().Open(pdf);
  if (!doc) return -1;
  auto pages = (*doc)->PageCount();
  if (!pages) return -1;
  for (int i = 0; i < *pages; ++i) {
    if (documentBudgetSpent()) break;
    auto text = (*doc)->PageText(i);
    // A page the library cannot read shows no text; the others still count.
    if (!visit(i + 1, text ? pdfPageLines(*text) : std::vector<std::string>{})) break;
  }
  return *pages;
}

}  // namespace

int forEachPDFPage(std::string_view pdf, const PDFPageVisitor& visit, int sampleOperators) {
  const int pages = forEachLibraryPDFPage(pdf, visit);
  if (pages >= 0) return pages;
  // Without a page tree the streams that show text stand for the pages, in
  // file order, so every view numbers them alike.
  int number = 0;
  forEachPDFStream(pdf, [&](std::string_view s) {
    std::vector<std::string> lines = extractPDFStringsSample(s, sampleOperators);
    return lines.empty() || visit(++number, std::move(lines));
  });
  return -1;
}

std::vector<std::string> extractPDFLines(std::string_view pdf, int cap, int* pageCount) {
  std::vector<std::string> lines;
  const int pages = forEachPDFPage(pdf, [&](int, std::vector<std::string> page) {
    for (auto& l : page) lines.push_back(std::move(l));
    return !(cap > 0 && static_cast<int>(lines.size()) >= cap);
  });
  if (pageCount) *pageCount = pages;
  if (cap > 0 && static_cast<int>(lines.size()) > cap) lines.resize(static_cast<std::size_t>(cap));
  // What a spent budget left is refused anyway: no copies of it.
  if (documentBudgetSpent()) return {};
  return lines;
}

std::string extractPDFText(std::string_view pdf) { return joinLines(extractPDFLines(pdf, 0)); }

bool pdfLibraryOpens(std::string_view pdf) {
  auto pool = pdfrender::processPool();
  if (!pool) return false;
  auto lease = (*pool)->Acquire();
  if (!lease) return false;
  auto doc = lease->instance().Open(pdf);
  return doc && (*doc)->PageCount().has_value();
}

namespace {
int pdfCountMatches(std::string_view pdf, const re2::RE2& re) {
  int n = 0;
  re2::StringPiece input(pdf.data(), pdf.size());
  while (re2::RE2::FindAndConsume(&input, re)) {
    ++n;
  }
  return n;
}
}  // namespace

PDFInfo inspectPDFWithTextLineCount(std::string_view pdf, int c, int pageCount) {
  PDFInfo info;
  info.PageCount = pageCount >= 0 ? pageCount : pdfCountMatches(pdf, rePDFPage());
  info.ImageCount = pdfCountMatches(pdf, rePDFImage());
  info.StreamCount = pdfCountMatches(pdf, rePDFStream());
  info.TextLineCount = c;
  info.HasText = c > 0;
  info.NeedsOCR = c == 0 && info.PageCount > 0;
  return info;
}

PDFInfo inspectPDF(std::string_view pdf) {
  int c = 0;
  const int pages = forEachPDFPage(pdf, [&](int, std::vector<std::string> lines) {
    c += static_cast<int>(lines.size());
    return true;
  });
  PDFInfo info = inspectPDFWithTextLineCount(pdf, c, pages);
  int streams = 0;
  forEachPDFStream(pdf, [&](std::string_view) {
    ++streams;
    return true;
  });
  info.StreamCount = streams;
  return info;
}

std::string pdfReadFallback(std::string_view pdf) {
  const PDFInfo info = inspectPDF(pdf);
  if (!info.NeedsOCR) return {};
  return "## PDF\n\n(no extractable text; needs_ocr=true; page_count=" + std::to_string(info.PageCount) +
         "; image_count=" + std::to_string(info.ImageCount) + ")";
}

}  // namespace sellbox::docs
