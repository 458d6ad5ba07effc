// The Markdown scanning of authored reports and the top-product reader.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Compares bytes directly, so it ignores the locale and is well defined for negative char values;
// no byte of a multi-byte UTF-8 character counts as a space.
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Group 1 is the label and group 2 the target. Only http and https targets count as links, and a
// target ends at its first closing parenthesis. The static local is compiled once and shared by
// the display, target and list functions.
const re2::RE2& linkPattern() {
  static const re2::RE2 re(R"(\[([^\]]+)\]\((https?://[^)]+)\))");
  return re;
}

bool tableRowLine(std::string_view line) {
  std::string_view t = strutil::TrimView(line);
  return !t.empty() && t.front() == '|';
}

}  // namespace

std::vector<std::string> markdownLines(std::string_view text) { return strutil::Split(text, "\n"); }

// Up to three leading spaces are allowed; a fourth space or a tab leaves a character that is
// neither a backtick nor a tilde, so the line is rejected. Pass a null fence for a plain yes or
// no. The stored rest is a view into line, so it must not outlive the line's storage.
bool markdownFence(std::string_view line, MarkdownFence* fence) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  const char ch = line[i];
  std::size_t run = 0;
  while (i + run < line.size() && line[i + run] == ch) ++run;
  if (run < 3) return false;
  if (fence != nullptr) *fence = {ch, run, line.substr(i + run)};
  return true;
}

// Gives one flag per line, with the opening and closing fence lines flagged too. A fence that is
// never closed runs to the last line, so every later heading or table is ignored by the scanners
// that use these flags.
std::vector<bool> markdownFencedLines(const std::vector<std::string>& lines) {
  std::vector<bool> fenced(lines.size(), false);
  bool open = false;
  MarkdownFence opening;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    MarkdownFence f;
    const bool isFence = markdownFence(lines[i], &f);
    if (!open) {
      if (isFence) {
        open = true;
        opening = f;
        fenced[i] = true;
      }
      continue;
    }
    fenced[i] = true;
    // A closer needs the opener's character, at least its length and nothing after it. Inside a
    // block opened with four backticks, a line of three stays content, and so does one of four
    // followed by a language name.
    if (isFence && f.ch == opening.ch && f.run >= opening.run && strutil::Blank(f.rest)) open = false;
  }
  return fenced;
}

// Each column needs two or more dashes with optional colons, so "|---|:--:|" passes and "|-|-|"
// does not. Outer pipes are optional, which means a bare "--" also passes; findMarkdownTables
// therefore checks the header line for a leading pipe as well.
bool isMarkdownTableSeparator(std::string_view line) {
  static const re2::RE2 re(R"(^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$)");
  return re2::RE2::FullMatch(line, re);
}

std::vector<MarkdownSpan> findMarkdownTables(const std::vector<std::string>& lines) {
  const std::vector<bool> fenced = markdownFencedLines(lines);
  std::vector<MarkdownSpan> out;
  const std::size_t n = lines.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    if (fenced[i] || fenced[i + 1] || !tableRowLine(lines[i]) || !isMarkdownTableSeparator(lines[i + 1])) {
      ++i;
      continue;
    }
    std::size_t end = i + 2;
    while (end < n && !fenced[end] && tableRowLine(lines[end])) ++end;
    out.push_back({static_cast<int>(i), static_cast<int>(end)});
    // Resuming at the end keeps spans from overlapping and stops a data row from being taken as
    // the header of another table.
    i = end;
  }
  return out;
}

// Returns 0 for anything that is not a heading: no hash, seven or more hashes, or hashes without
// whitespace after them. "## A" gives 2, while "##A" and a bare "##" give 0.
int headingLevel(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t hashes = 0;
  while (i + hashes < line.size() && line[i + hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || i + hashes >= line.size() || !asciiSpace(line[i + hashes])) return 0;
  return static_cast<int>(hashes);
}

// Returns a byte offset into text, or npos. The pattern runs over the whole text rather than line
// by line, and a hit is then mapped to its line to see whether that line is fenced.
std::size_t markdownMatchOutsideFences(std::string_view text, const re2::RE2& pattern) {
  const std::vector<std::string> lines = markdownLines(text);
  const std::vector<bool> fenced = markdownFencedLines(lines);
  std::vector<std::size_t> starts;
  starts.reserve(lines.size());
  // The extra 1 stands for the newline removed by the split, which keeps the offsets aligned with
  // the original text.
  for (std::size_t i = 0, at = 0; i < lines.size(); at += lines[i].size() + 1, ++i) starts.push_back(at);
  re2::StringPiece input(text.data(), text.size()), match;
  std::size_t pos = 0;
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t line = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
    if (!fenced[line]) return at;
    // A fenced hit restarts the search at the next line. On the last line, pos goes one past
    // text.size(), which ends the loop.
    pos = line + 1 < starts.size() ? starts[line + 1] : text.size() + 1;
  }
  return std::string_view::npos;
}

// Returns the body below the first unfenced match, without the matched line. An absent section and
// an empty one both give an empty string.
std::string sectionText(std::string_view text, const re2::RE2& heading) {
  const std::size_t at = markdownMatchOutsideFences(text, heading);
  if (at == std::string_view::npos) return "";
  const std::vector<std::string> lines = markdownLines(text);
  const std::vector<bool> fenced = markdownFencedLines(lines);
  int found = static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  if (found < 0) return "";
  const int level = headingLevel(lines[found]);
  std::vector<std::string> out;
  for (std::size_t i = static_cast<std::size_t>(found) + 1; i < lines.size(); ++i) {
    const int l = fenced[i] ? 0 : headingLevel(lines[i]);
    // Deeper headings stay in the section; one of the same or a higher rank ends it. If the
    // matched line is no heading, level is 0 and the body runs to the end of the text.
    if (level > 0 && l >= 1 && l <= level) break;
    // Fenced lines become empty strings, so code samples cannot satisfy a later term or table
    // check while the line count is preserved.
    out.push_back(fenced[i] ? std::string() : lines[i]);
  }
  return strutil::Join(out, "\n");
}

// Outer pipes are dropped first, so they create no empty edge cells. An escaped pipe is data: "|
// a\|b | c |" gives "a|b" and "c". A blank line gives one empty cell.
std::vector<std::string> splitMarkdownTableRow(std::string_view line) {
  std::string_view t = strutil::TrimSpace(line);
  if (t.starts_with('|')) t.remove_prefix(1);
  if (t.ends_with('|')) t.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cell;
  bool escape = false;
  for (char c : t) {
    if (escape) {
      // Only an escaped pipe or backslash loses its backslash; before any other character the
      // backslash is kept as text.
      if (c != '|' && c != '\\') cell.push_back('\\');
      cell.push_back(c);
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '|') {
      cells.push_back(std::string(strutil::TrimSpace(cell)));
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  if (escape) cell.push_back('\\');
  cells.push_back(std::string(strutil::TrimSpace(cell)));
  return cells;
}

// The heading argument matches as a substring, so numbering or decoration around it does no harm,
// and the first match wins. The span starts at the heading line and its end is exclusive. Callers
// recognise "not found" by a negative start.
MarkdownSpan markdownHeadingSection(const std::vector<std::string>& lines, std::string_view heading) {
  const std::vector<bool> fenced = markdownFencedLines(lines);
  const int n = static_cast<int>(lines.size());
  for (int i = 0; i < n; ++i) {
    const int level = fenced[i] ? 0 : headingLevel(lines[i]);
    if (level == 0 || lines[i].find(heading) == std::string::npos) continue;
    int end = n;
    for (int j = i + 1; j < n; ++j) {
      const int l = fenced[j] ? 0 : headingLevel(lines[j]);
      if (l >= 1 && l <= level) {
        end = j;
        break;
      }
    }
    return {i, end};
  }
  return {};
}

// Priority follows the order of headings, not the position in the document: a later name is tried
// only when the earlier ones match nowhere.
MarkdownSpan markdownHeadingSectionAny(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& headings) {
  for (const std::string& h : headings) {
    MarkdownSpan s = markdownHeadingSection(lines, h);
    if (s.start >= 0) return s;
  }
  return {};
}

// Cancellation and read failures are errors, but a missing section is a successful empty list, the
// same result as a heading with nothing below it.
std::expected<std::vector<std::string>, errors::Error> markdownFileSection(const ctx::Context& context,
                                                                         const std::string& path,
                                                                         const std::vector<std::string>& headings) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto bytes = readFileContext(context, path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::vector<std::string> lines = markdownLines(*bytes);
  const MarkdownSpan section = markdownHeadingSectionAny(lines, headings);
  if (section.start < 0) return std::vector<std::string>{};
  return std::vector<std::string>(lines.begin() + section.start + 1, lines.begin() + section.end);
}

// Each link is replaced by its label, and text around the links stays.
std::string markdownDisplayText(std::string_view cell) {
  std::string s(cell);
  re2::RE2::GlobalReplace(&s, linkPattern(), R"(\1)");
  return std::string(strutil::TrimSpace(s));
}

// The first link wins. A cell without one is returned trimmed, so a bare address typed into the
// cell still comes through.
std::string markdownLinkTarget(std::string_view cell) {
  std::string label, target;
  if (re2::RE2::PartialMatch(cell, linkPattern(), &label, &target)) return std::string(strutil::TrimSpace(target));
  return std::string(strutil::TrimSpace(cell));
}

// Targets keep document order and duplicates; FindAndConsume moves input past each hit, which ends
// the loop.
std::vector<std::string> markdownLinkTargets(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string label, target;
  while (re2::RE2::FindAndConsume(&input, linkPattern(), &label, &target)) out.push_back(target);
  return out;
}

// Removes emphasis, code marks and inner spaces, so "**店内 排名**" compares equal to "店内排名".
std::string normalizedMarkdownHeader(std::string_view cell) {
  std::string d = markdownDisplayText(cell);
  std::string out;
  for (char c : d) {
    if (c != ' ' && c != '\t' && c != '*' && c != '`') out.push_back(c);
  }
  return std::string(strutil::TrimSpace(out));
}

// Yields an integer, a double or the trimmed text. "007" becomes 7 and "12.50" becomes 12.5, while
// "1,234" stays text.
MarkdownCell markdownNumericCell(std::string_view cell) {
  const std::string t(strutil::TrimSpace(cell));
  if (t.empty()) return t;
  {
    std::string_view digits = t;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && strutil::IsASCIIDigit(c);
    if (allDigits) {
      std::int64_t v = 0;
      // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over.
      const char* b = t.data() + (t.front() == '+' ? 1 : 0);
      auto r = std::from_chars(b, t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
      return t;  // out of range
    }
  }
  // A float literal: decimal, exponent or hexadecimal form, infinity and NaN.
  static const re2::RE2 floatForm(
      R"((?i)[+-]?(?:(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:e[+-]?\d+)?|0x(?:[0-9a-f]+\.?[0-9a-f]*|\.[0-9a-f]+)(?:p[+-]?\d+)?|inf(?:inity)?|nan))");
  // The form admits underscores only for them to be refused here, so "1_000" stays text.
  if (!re2::RE2::FullMatch(t, floatForm) || t.find('_') != std::string::npos) return t;
  // strtod sets errno on a range error but never clears it, so a stale ERANGE would otherwise turn
  // a written "inf" into text.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return t;
  // Overflow such as "1e999" keeps its text, whereas a value too small for a double is returned as
  // strtod rounded it.
  if (errno == ERANGE && std::isinf(d)) return t;
  return d;
}

// Accepts several spellings per column, and if two headers fit the same column the later one wins.
TopProductColumns topProductColumnIndexes(const std::vector<std::string>& header) {
  TopProductColumns c;
  for (int i = 0; i < static_cast<int>(header.size()); ++i) {
    const std::string h = normalizedMarkdownHeader(header[i]);
    if (h == "排名" || h == "店内排名") c.rank = i;
    if (h == "数据日" || h == "统计日" || h == "商品数据日") c.date = i;
    if (h == "店铺" || h == "竞店" || h == "竞品店铺") c.store = i;
    if (h == "商品" || h == "商品名称") c.product = i;
    if (h == "起草订单数" || h == "起草订单指数") c.draft = i;
    if (h == "链接" || h == "商品链接") c.link = i;
  }
  // The date column is optional, so it counts neither here nor in max. For columns rank, store,
  // product, draft and link in that order, max is 4 and a row needs five cells.
  c.all = c.rank >= 0 && c.store >= 0 && c.product >= 0 && c.draft >= 0 && c.link >= 0;
  c.max = std::max({c.rank, c.store, c.product, c.draft, c.link});
  return c;
}

// Rows from all suitable tables in the section are gathered under one fixed header row. Tables
// lacking a required column are skipped, as are rows too short to reach the highest required
// column.
std::expected<MarkdownRows, errors::Error> reportTopProductRowsFromMarkdown(const ctx::Context& context,
                                                                          const std::string& path) {
  auto section = markdownFileSection(context, path, {"高订单指数 Top5 商品", "竞店销量前5商品"});
  if (!section) return std::unexpected(section.error());
  const std::vector<std::string>& body = *section;
  MarkdownRows out;
  out.rows.push_back({"店内排名", "商品数据日", "店铺", "商品", "起草订单指数", "商品链接"});
  for (const MarkdownSpan& t : findMarkdownTables(body)) {
    const TopProductColumns c = topProductColumnIndexes(splitMarkdownTableRow(body[t.start]));
    if (!c.all) continue;
    for (int i = t.start + 2; i < t.end; ++i) {
      const std::vector<std::string> cells = splitMarkdownTableRow(body[i]);
      if (static_cast<int>(cells.size()) <= c.max) continue;
      const std::string date =
          c.date >= 0 && c.date < static_cast<int>(cells.size()) ? markdownDisplayText(cells[c.date]) : std::string();
      out.rows.push_back({markdownNumericCell(cells[c.rank]), date, markdownDisplayText(cells[c.store]),
                          markdownDisplayText(cells[c.product]), markdownNumericCell(cells[c.draft]),
                          markdownLinkTarget(cells[c.link])});
    }
  }
  // One row means only the fixed header was added, so the default result is returned instead of a
  // table without data.
  if (out.rows.size() < 2) return MarkdownRows{};
  out.found = true;
  return out;
}

}  // namespace sellbox::competitoranalysis
