/*
 * Repairs a report file in place, reading it whole and writing it back only when something
 * changed. Two of the repairs, for tables and for terms, share one routine that passes the lines
 * outside fenced code through a function, so code samples stay as they were. The third works on
 * the whole text, because it has to find headings and insert a section between them. Each returns
 * true after a write, false when there was nothing to do, and an error when the context, the read
 * or the write fails.
 */
#include "competitoranalysis/report/report_repair.hpp"

#include <re2/re2.h>

#include <functional>
#include <vector>

#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Lines outside fenced blocks (fence lines excluded) go through `fix`.
std::expected<bool, errors::Error> rewriteOutsideFences(const ctx::Context& context, const std::string& path,
                                                        const std::function<bool(std::string_view)>& wanted,
                                                        const std::function<std::string(std::string_view)>& fix) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto text = readFileContext(context, path);
  if (!text) return std::unexpected(text.error());
  // A quick look at the whole text that spares the split in the common case. It also sees fenced
  // lines, so passing it does not mean that anything will be rewritten.
  if (!wanted(*text)) return false;
  std::vector<std::string> lines = markdownLines(*text);
  // Computed once, before any line is altered. A fix may return text with line breaks in it, but
  // it stays one element of the vector, so the indexes of both vectors keep matching.
  const std::vector<bool> fenced = markdownFencedLines(lines);
  bool changed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (fenced[i]) continue;
    std::string next = fix(lines[i]);
    if (next != lines[i]) {
      lines[i] = std::move(next);
      changed = true;
    }
  }
  // Text that was wanted but found only inside fences ends here, leaving the file untouched.
  if (!changed) return false;
  if (auto w = writeFileAtomicContext(context, path, strutil::Join(lines, "\n"), 0600); !w) {
    return std::unexpected(w.error());
  }
  return true;
}

// Tells whether a piece is the row under a table header. Each cell needs at least two hyphens,
// with optional colons for alignment: "|---|:--|" matches and "|-|-|" does not.
bool delimiterRow(std::string_view piece) {
  static const re2::RE2 re(R"(^\|(?:\s*:?-{2,}:?\s*\|)+\s*$)");
  return re2::RE2::FullMatch(strutil::TrimView(piece), re);
}

// Scans from left to right and replaces the first term of the list that starts at the current
// byte. The order matters where one term begins another: with "crtOrd" ahead of "crtOrd DESC", the
// text "crtOrd DESC" would keep a stray " DESC". No replacement contains "crtOrd", so a second
// pass finds nothing.
std::string rewriteTermsInLine(std::string_view line) {
  static const std::vector<std::pair<std::string, std::string>> kTerms = {
      {"`orderBy=crtOrd`", "按起草订单指数排序"}, {"orderBy=crtOrd", "按起草订单指数排序"},
      {"`crtOrd DESC`", "起草订单指数降序"},      {"crtOrd DESC", "起草订单指数降序"},
      {"`crtOrd`", "起草订单指数"},               {"crtOrd", "起草订单指数"}};
  if (line.find("crtOrd") == std::string_view::npos) return std::string(line);
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    bool matched = false;
    for (const auto& [from, to] : kTerms) {
      if (line.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    // Copying single bytes keeps UTF-8 text whole, because the terms are plain ASCII and cannot
    // match inside a multibyte character.
    if (!matched) out.push_back(line[i++]);
  }
  return out;
}

std::string trimTrailingBreaks(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(0, e));
}
// Strips line breaks but not spaces, unlike its counterpart above, so that the indentation of the
// first remaining line survives.
std::string_view trimLeadingBreaks(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && (s[b] == '\r' || s[b] == '\n')) ++b;
  return s.substr(b);
}

}  // namespace

// The count of two rejects a lone "|", which is both the first and the last character of its text.
bool isMarkdownPipeTableLine(std::string_view text) {
  std::string_view t = strutil::TrimView(text);
  return !t.empty() && t.front() == '|' && t.back() == '|' && std::count(t.begin(), t.end(), '|') >= 2;
}

// Splits the line at each literal backslash-n and turns only those between the rows of a table
// into real line breaks. A run counts as a table when a pipe row is followed by a delimiter row;
// other sequences, such as one inside a cell, are put back as they were.
std::string normalizeLiteralMarkdownTableLine(std::string_view line) {
  const std::vector<std::string> pieces = strutil::Split(line, "\\n");
  if (pieces.size() < 2) return std::string(line);
  // breaks[t] belongs to the gap between pieces[t] and pieces[t + 1].
  std::vector<bool> breaks(pieces.size() - 1, false);
  bool any = false;
  for (std::size_t j = 0; j + 1 < pieces.size();) {
    if (isMarkdownPipeTableLine(pieces[j]) && delimiterRow(pieces[j + 1])) {
      // Extends e to the last row. For the pieces intro, header, delimiter, row, after, the match
      // is at j = 1 and e ends at 3, so gaps 1 and 2 become line breaks while gaps 0 and 3 stay
      // literal.
      std::size_t e = j + 1;
      while (e + 1 < pieces.size() && isMarkdownPipeTableLine(pieces[e + 1])) ++e;
      for (std::size_t t = j; t < e; ++t) breaks[t] = true;
      any = true;
      j = e + 1;
    } else {
      ++j;
    }
  }
  if (!any) return std::string(line);
  std::string out = pieces[0];
  for (std::size_t t = 0; t < breaks.size(); ++t) {
    out += breaks[t] ? "\n" : "\\n";
    out += pieces[t + 1];
  }
  return out;
}

std::expected<bool, errors::Error> NormalizeLiteralMarkdownTableNewlinesContext(const ctx::Context& context,
                                                                                const std::string& path) {
  return rewriteOutsideFences(
      context, path, [](std::string_view t) { return t.find("\\n|") != std::string_view::npos; },
      normalizeLiteralMarkdownTableLine);
}

std::expected<bool, errors::Error> NormalizeCustomerFacingShopProductTermsContext(const ctx::Context& context,
                                                                                 const std::string& path) {
  return rewriteOutsideFences(
      context, path, [](std::string_view t) { return t.find("crtOrd") != std::string_view::npos; },
      rewriteTermsInLine);
}

// Makes sure both fixed questions are in the report. They are searched for as exact text anywhere
// in it, so their position and order do not matter, and once both are present a further call
// changes nothing.
std::expected<bool, errors::Error> EnsureCompetitorFollowUpSectionContext(const ctx::Context& context,
                                                                         const std::string& path) {
  static const re2::RE2 followUp(
      R"((?m)^#{1,6}[ \t]+(?:[一二三四五六七八九十0-9]+[、.．][ \t]*)?后续可选分析[ \t]*$)");
  static const re2::RE2 dataSource(
      R"((?m)^#{1,6}[ \t]+(?:[一二三四五六七八九十0-9]+[、.．][ \t]*)?数据来源(?:与限制)?[ \t]*$)");
  static const re2::RE2 anyHeading(R"((?m)^#{1,6}[ \t]+\S)");
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto read = readFileContext(context, path);
  if (!read) return std::unexpected(read.error());
  const std::string& text = *read;
  std::vector<std::string> missing;
  for (std::string_view q : {kFollowUpQuestion1, kFollowUpQuestion2}) {
    if (text.find(q) == std::string::npos) missing.emplace_back(q);
  }
  if (missing.empty()) return false;
  // Both pieces point into text, which is why the difference of data pointers below is a byte
  // offset.
  re2::StringPiece input(text), match;
  std::string out;
  if (followUp.Match(input, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // Taken before the next search, which overwrites match.
    const std::size_t h = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    std::size_t end = text.size();
    // The section ends at the next heading of any level, or at the end of the text. The missing
    // questions go after its existing content.
    if (anyHeading.Match(input, h, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
      end = static_cast<std::size_t>(match.data() - text.data());
    }
    out = trimTrailingBreaks(std::string_view(text).substr(0, end)) + "\n\n" + strutil::Join(missing, "\n") + "\n";
    std::string_view rest = trimLeadingBreaks(std::string_view(text).substr(end));
    if (!rest.empty()) out += "\n" + std::string(rest);
  } else {
    // Without such a section a new one is placed before the data source heading, or at the end
    // when there is none. It receives both questions, even if one of them already stands elsewhere
    // in the text.
    std::size_t at = text.size();
    if (dataSource.Match(input, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
      at = static_cast<std::size_t>(match.data() - text.data());
    }
    out = trimTrailingBreaks(std::string_view(text).substr(0, at)) + "\n\n## 后续可选分析\n\n" +
          std::string(kFollowUpQuestion1) + "\n" + std::string(kFollowUpQuestion2) + "\n";
    std::string_view rest = trimLeadingBreaks(std::string_view(text).substr(at));
    if (!rest.empty()) out += "\n" + std::string(rest);
  }
  if (auto w = writeFileAtomicContext(context, path, out, 0600); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace sellbox::competitoranalysis
