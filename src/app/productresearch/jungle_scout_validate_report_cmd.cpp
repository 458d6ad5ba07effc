// The validate-report command of the product-research workflow: the report Markdown is checked for its numbered
// sections, decision table and product table (no made-up sequential ASINs), and, unless --content-only, for the
// .html and .xlsx companions export-all writes beside it. Every finding is collected; any one fails the command.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/frame/contracts/static_contracts.hpp"
#include "app/frame/contracts/static_errors.hpp"
#include "app/frame/output/json_envelope.hpp"
#include "app/frame/output/output_helpers.hpp"
#include "app/productresearch/jungle_scout_validate_report.hpp"
#include "app/productresearch/jungle_scout_workflow_cmd.hpp"
#include "app/productresearch/reasons.hpp"
#include "app/productresearch/report_patterns.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "errors/try.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "textencoding/textencoding.hpp"

namespace sellbox::app::productresearch {
namespace {

// Structure findings all share one category, so however many there are, they add a single entry to
// the error's category list.
JungleScoutReportFinding structure(std::string code, std::string message) {
  return {std::move(code), "STRUCTURE", std::move(message)};
}

// The code doubles as the category, so each companion problem is listed under its own name. The
// copy is taken before code is moved from.
JungleScoutReportFinding companion(std::string code, std::string message) {
  std::string category = code;
  return {std::move(code), std::move(category), std::move(message)};
}

// The code point ending just before byte `pos`.
char32_t runeBefore(std::string_view text, std::size_t pos) {
  // Needs pos > 0, or the subtraction wraps. The loop steps back over at most three continuation
  // bytes: for a three-byte character ending at 3 it goes from 2 to 1 to 0 and stops at the lead
  // byte.
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const strutil::Rune r = strutil::DecodeRune(text, start);
  // The decoded character must end exactly at pos. Broken UTF-8 fails this and yields the
  // replacement rune instead of a character that does not really touch the match.
  return start + r.size == pos ? r.cp : strutil::kReplacementRune;
}

// Wider than RE2's \b, which knows ASCII word characters only: a non-ASCII letter directly beside
// a match also counts as part of a word.
bool wordRune(char32_t cp) { return cp == '_' || strutil::IsLetterOrDigitRune(cp); }

// Looks only at the neighbours outside the match, never at its own first or last character. A
// pattern that begins with "###" can therefore stand at a boundary after a newline, where \b would
// find none. The start and end of the text count as boundaries, and so does an invalid byte after
// the match.
bool atWordBoundary(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0 && wordRune(runeBefore(text, begin))) return false;
  if (end < text.size()) {
    const strutil::Rune r = strutil::DecodeRune(text, end);
    if (r.valid && wordRune(r.cp)) return false;
  }
  return true;
}

// Searches the whole text from an offset rather than a cut-off tail. The offsets returned are thus
// relative to text, and ^ still sees the byte before the starting point, so a resumed search does
// not take the middle of a line for its start.
std::optional<std::pair<std::size_t, std::size_t>> firstMatch(const re2::RE2& re, std::string_view text,
                                                              std::size_t from = 0) {
  re2::StringPiece match;
  if (from > text.size() ||
      !re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  const std::size_t begin = static_cast<std::size_t>(match.data() - text.data());
  return std::make_pair(begin, begin + match.size());
}

// A hit anywhere is enough here; the neighbours are not examined.
bool matches(const re2::RE2& re, std::string_view text) { return firstMatch(re, text).has_value(); }

// Takes n from 1 to 8 and does not check it. The patterns are compiled once, on first use, and
// shared by later calls.
const re2::RE2& sectionPattern(int n) {
  // Sections 3 to 7 are looked up on every run; the first two only here.
  static const std::vector<std::unique_ptr<re2::RE2>> patterns = [] {
    std::vector<std::unique_ptr<re2::RE2>> list;
    // The dot or blank required after the number keeps "## 10." from passing as section 1, and the
    // blank required after "##" keeps out deeper headings such as "### 3.1".
    for (int i = 1; i <= 8; ++i) list.push_back(std::make_unique<re2::RE2>(fmt::format(R"((?m)^##\s+{}[.\s])", i)));
    return list;
  }();
  return *patterns[static_cast<std::size_t>(n - 1)];
}

// Returns the slice from the heading of section n up to the heading numbered n + 1, or an empty
// view if section n is absent. The view borrows from text, which must outlive it.
std::string_view sectionText(std::string_view text, int n) {
  const auto head = firstMatch(sectionPattern(n), text);
  if (!head) return {};
  // Section 7 is the last one, so everything after its heading belongs to it.
  if (n == 7) return text.substr(head->first);
  // The search starts behind the heading just found, so a section n + 1 placed earlier in the
  // report does not end this one. If none follows, the slice runs to the end of the text.
  const auto next = firstMatch(sectionPattern(n + 1), text, head->second);
  const std::size_t end = next ? next->first : text.size();
  return text.substr(head->first, end - head->first);
}

// Any failure of stat reads as absent, and so do a directory and a zero-byte file.
bool companionPresent(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// Reads at most limit bytes. A shorter file is no error: the read then sets eof and fail but not
// bad, and the resize to gcount cuts off the unused zero bytes.
std::optional<std::string> companionHead(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(limit, '\0');
  in.read(head.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// Skips leading blanks and UTF-8 byte order marks, then lets the first other byte decide:
// "<!doctype" passes, while a newline followed by "{" fails as JSON. An unreadable file fails, and
// so does one whose first 512 bytes hold nothing but blanks.
bool htmlTypeValid(const std::string& path) {
  const auto head = companionHead(path, 512);
  if (!head) return false;
  std::size_t i = 0;
  while (i < head->size()) {
    const unsigned char c = static_cast<unsigned char>((*head)[i]);
    if ((c >= 9 && c <= 13) || c == 32) {
      ++i;
    } else if (c == 0xEF && i + 2 < head->size() && static_cast<unsigned char>((*head)[i + 1]) == 0xBB &&
               static_cast<unsigned char>((*head)[i + 2]) == 0xBF) {
      i += 3;
    } else {
      return c != '{';
    }
  }
  return false;
}

// An XLSX file is a ZIP archive, so it must open with the four signature bytes of a ZIP entry. A
// file of fewer than four bytes fails because the lengths differ.
bool xlsxTypeValid(const std::string& path) {
  const auto head = companionHead(path, 4);
  return head && *head == std::string_view("PK\x03\x04", 4);
}

// Drops only the last extension, so "report.final.md" gives "report.final".
std::string reportStem(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path.rfind('.');
  // A dot before the file name belongs to a folder: in "/r.v2/report" the dot is at 2 and the name
  // starts at 6, so the path is kept whole.
  return dot == std::string::npos || dot < nameStart ? path : path.substr(0, dot);
}

// The macro returns early on an error, so the success envelope is written only for a report
// without findings.
cobracmd::Result runValidate(cobracmd::Command& cmd, const std::string& report, bool contentOnly) {
  SELLBOX_ASSIGN_OR_RETURN(JSJSON result, runJungleScoutValidateReport(report, contentOnly));
  return writeSuccessEnvelopeJSONWithMeta(&cmd, result, nullptr);
}

}  // namespace

// Walks through successive matches until one stands free of adjoining word characters; a rejected
// match does not end the search.
std::optional<std::pair<std::size_t, std::size_t>> jungleScoutFirstBoundaryMatch(const re2::RE2& re,
                                                                                 std::string_view text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto m = firstMatch(re, text, from);
    if (!m) return std::nullopt;
    if (atWordBoundary(text, m->first, m->second)) return m;
    // A rejected match is skipped whole, so one that starts inside it is not tried. An empty match
    // moves on by one byte, since resuming at the same place would loop forever.
    from = m->second > m->first ? m->second : m->second + 1;
  }
  return std::nullopt;
}

// Looks at the last seven characters, which must be digits that each exceed the one before. Steps
// may be larger than one: 1234567 and 1245789 both qualify, while 0012345 does not, because its
// second 0 is no increase.
bool jungleScoutIsSequentialFakeASIN(std::string_view asin) {
  // Shorter input never qualifies, which also keeps the size() - 7 below from wrapping.
  if (asin.size() <= 6 || asin.size() < 7) return false;
  const std::string_view tail = asin.substr(asin.size() - 7);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (!strutil::IsASCIIDigit(tail[i])) return false;
    if (i > 0 && tail[i] <= tail[i - 1]) return false;
  }
  return true;
}

// Cuts by code points, not bytes, so a Chinese character at the limit is not split. Trimming comes
// last because the outer pipes have just become spaces: "| a | b |" ends as "a   b".
std::string jungleScoutRowPreview(std::string_view row) {
  std::string preview = strutil::RunePrefix(row, 80);
  for (char& c : preview) {
    if (c == '|') c = ' ';
  }
  return strutil::Trim(preview);
}

// Examines both files on each call, and gives at most one finding for each: content is tested only
// when the file is there and not empty.
std::vector<JungleScoutReportFinding> jungleScoutReportCompanionFindings(const std::string& reportPath) {
  std::vector<JungleScoutReportFinding> findings;
  const std::string stem = reportStem(reportPath);
  const std::string html = stem + ".html";
  const std::string xlsx = stem + ".xlsx";
  if (!companionPresent(html)) {
    findings.push_back(companion("MISSING_HTML", fmt::format("HTML 文件缺失或为空（{}），请先执行 Phase B-H 渲染", pathutils::BaseName(html))));
  } else if (!htmlTypeValid(html)) {
    // The doubled brace prints as a single one, since fmt would otherwise read it as a
    // placeholder.
    findings.push_back(companion(
        "INVALID_HTML", fmt::format("HTML 文件内容类型异常（{}）：首非空字节为 '{{'，疑似 JSON 错误信封被误写为产物，请重新执行 Phase B-H 渲染",
                                    pathutils::BaseName(html))));
  }
  if (!companionPresent(xlsx)) {
    findings.push_back(companion("MISSING_XLSX", fmt::format("XLSX 文件缺失或为空（{}），请先执行 Phase B-X 导出", pathutils::BaseName(xlsx))));
  } else if (!xlsxTypeValid(xlsx)) {
    findings.push_back(companion(
        "INVALID_XLSX",
        fmt::format("XLSX 文件内容类型异常（{}）：缺少 ZIP magic（PK\\x03\\x04），疑似错误信封或文本被误写为产物，请重新执行 Phase B-X 导出",
                    pathutils::BaseName(xlsx))));
  }
  return findings;
}

// If the pattern does not match, any three table lines of at least three columns will do. A
// header, its separator and one data row are enough: "|---|---|---|---|" has five pipes and
// counts, while the two-column "| a | b |" has three and does not. The lines need not be adjacent.
bool validateJungleScoutDecisionTable(std::string_view section) {
  if (matches(jungleScoutDecisionTablePattern(), section)) return true;
  int lines = 0;
  for (const std::string& line : strutil::Split(section, "\n")) {
    const std::string t = strutil::Trim(line);
    if (t.starts_with("|") && std::count(t.begin(), t.end(), '|') >= 4) ++lines;
  }
  return lines >= 3;
}

// First gathers the data rows, then judges them. Rows with product evidence always count. Other
// rows count only once the table has started, which either an evidence row or a recognised column
// header brings about.
std::vector<JungleScoutReportFinding> validateJungleScoutProductTable(std::string_view section) {
  std::vector<std::string> dataRows;
  bool started = false;
  for (const std::string& raw : strutil::Split(section, "\n")) {
    const std::string line = strutil::Trim(raw);
    // A row needs a pipe at both ends. Text and empty lines between rows are passed over without
    // resetting started, so rows of a later table in the section are gathered too.
    if (line.empty() || !line.starts_with("|") || !line.ends_with("|")) continue;
    if (matches(jungleScoutTableSeparatorPattern(), line)) continue;
    if (matches(jungleScoutProductEvidencePattern(), line)) {
      dataRows.push_back(line);
      started = true;
    } else if (!started) {
      if (matches(jungleScoutProductColumnPattern(), line)) started = true;
    } else if (strutil::RuneCount(line) > 30) {
      dataRows.push_back(line);
    }
  }
  std::vector<JungleScoutReportFinding> findings;
  // Too few rows do not stop the checks below, so one table can yield both this finding and
  // PRODUCT_ROW_FAKE.
  if (dataRows.size() < 4) {
    findings.push_back(structure(
        "PRODUCT_ROWS_INSUFFICIENT",
        fmt::format("Section 4 产品表格仅 {} 行数据行（至少需要 4 行真实产品，宁可少而真，不要凑数）", dataRows.size())));
  }
  std::vector<std::string> problems;
  // The tests form one chain, so a row adds at most one problem. The placeholder test comes first
  // and settles the row even if it also holds an ASIN.
  for (const std::string& row : dataRows) {
    const std::string preview = jungleScoutRowPreview(row);
    if (jungleScoutFirstBoundaryMatch(jungleScoutPlaceholderPattern(), row)) {
      problems.push_back("含编造占位 ID — " + preview);
    } else if (const auto asinMatch = jungleScoutFirstBoundaryMatch(jungleScoutASINPattern(), row)) {
      // Upper case on both sides keeps an id and its link from differing by letter case alone.
      const std::string asin = strutil::UpperUTF8(row.substr(asinMatch->first, asinMatch->second - asinMatch->first));
      if (jungleScoutIsSequentialFakeASIN(asin)) {
        problems.push_back(fmt::format("ASIN 尾部呈连续递增（疑似伪造 {}）— {}", asin, preview));
      } else if (const auto link = jungleScoutFirstBoundaryMatch(jungleScoutAmazonLinkPattern(), row)) {
        const std::string text = row.substr(link->first, link->second - link->first);
        // Takes the last ten characters of the match as the linked ASIN, as in
        // ".../dp/B0CQ2RT5LM". The link pattern must therefore end with the id: a match shorter
        // than ten bytes would make the subtraction wrap and substr throw.
        const std::string linked = strutil::UpperUTF8(text.substr(text.size() - 10));
        if (linked != asin) problems.push_back(fmt::format("ASIN 与链接不一致（{} vs {}）— {}", asin, linked, preview));
      } else {
        problems.push_back(fmt::format("缺少 {}/dp/ 真实链接 — {}", kUSProductPageHost, preview));
      }
    } else if (strutil::Contains(row, "![") || strutil::Contains(strutil::LowerUTF8(row), "amazon")) {
      problems.push_back("未发现合法 ASIN — " + preview);
    }
  }
  if (!problems.empty()) {
    // With seven bad rows the message says 7, quotes the first three and ends in "...".
    const std::size_t shown = std::min<std::size_t>(problems.size(), 3);
    std::vector<std::string> first(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(shown));
    findings.push_back(structure("PRODUCT_ROW_FAKE",
                                 fmt::format("Section 4 产品链接真实性检查失败（{} 行有问题）：{}{}", problems.size(),
                                             strutil::Join(first, "；"), problems.size() > 3 ? "..." : "")));
  }
  return findings;
}

// Collects findings in section order without stopping at the first. Content checks run only for
// sections whose heading was found, so a missing section is not also reported for a missing table.
std::vector<JungleScoutReportFinding> validateJungleScoutReportStructure(std::string_view text) {
  std::vector<JungleScoutReportFinding> findings;
  // Sized so that the section number itself is the index, 1 to 7.
  bool present[8] = {};
  for (int n = 1; n <= 7; ++n) {
    present[n] = matches(sectionPattern(n), text);
    if (!present[n]) {
      findings.push_back(structure("MISSING_SECTION", fmt::format("Section {} 缺失（未找到 '## {}.' 标题）", n, n)));
    }
  }
  // Searched in the whole text and not tied to section 3 being present: a report lacking section 3
  // and all its subheadings gives one finding plus eight.
  for (int n = 1; n <= 8; ++n) {
    const re2::RE2 sub(fmt::format(R"((?m)^###\s+3\.{})", n));
    // The pattern ends right after the digit, so the boundary test is what stops "### 3.10" from
    // standing in for 3.1. The search then goes on and can still find a real 3.1 further down.
    if (!jungleScoutFirstBoundaryMatch(sub, text)) {
      findings.push_back(structure("MISSING_SUBSECTION", fmt::format("Section 3.{} 子维度缺失", n)));
    }
  }
  if (present[3]) {
    const std::string_view s3 = sectionText(text, 3);
    bool summary = matches(jungleScoutSummaryHeadingPattern(), s3);
    if (!summary) {
      // Without a summary heading, a summary table header is accepted too, but only from the 3.8
      // subsection onwards, so that a similar table in an earlier subsection does not count.
      if (const auto at = s3.find("### 3.8"); at != std::string_view::npos) {
        summary = matches(jungleScoutDimensionHeaderPattern(), s3.substr(at));
      }
    }
    if (!summary) {
      findings.push_back(structure("MISSING_SUMMARY_TABLE", "Section 3 缺少 Analysis Summary / 分析总结 汇总表格"));
    }
  }
  if (present[4]) {
    for (auto& f : validateJungleScoutProductTable(sectionText(text, 4))) findings.push_back(std::move(f));
  }
  if (present[5] && !validateJungleScoutDecisionTable(sectionText(text, 5))) {
    findings.push_back(structure("MISSING_DECISION_TABLE", "Section 5 缺少选品决策对比表"));
  }
  if (present[7]) {
    const std::string_view s7 = sectionText(text, 7);
    // One of the two heading forms is enough.
    if (!matches(jungleScoutDirectionHeadingPattern(), s7) && !matches(jungleScoutSectionHeadingPattern(), s7)) {
      findings.push_back(structure("MISSING_DIRECTIONS", "Section 7 缺少供应商方向标题（### 方向 N / ### Direction N）"));
    }
  }
  return findings;
}

// Puts each finding into "missing" in the order given, while "categories" holds each category
// once, by first appearance. A MISSING_HTML followed by two STRUCTURE findings gives three entries
// in the first and two in the second; the message counts the three.
errors::Error jungleScoutReportValidationError(const std::string& reportPath,
                                              const std::vector<JungleScoutReportFinding>& findings) {
  JSJSON missing = JSJSON::array();
  JSJSON categories = JSJSON::array();
  std::vector<std::string> seen;
  for (const auto& f : findings) {
    missing.push_back(JSJSON{{"code", f.Code}, {"category", f.Category}, {"message", f.Message}});
    if (std::find(seen.begin(), seen.end(), f.Category) == seen.end()) {
      seen.push_back(f.Category);
      categories.push_back(f.Category);
    }
  }
  JSJSON details = JSJSON::object();
  details["report_path"] = reportPath;
  details["missing"] = std::move(missing);
  details["categories"] = std::move(categories);
  return errors::NewValidation(
      fmt::format("报告校验失败：{} 项缺失", findings.size()),
      {errors::WithReason(reasons::kReportValidationFailed),
       errors::WithHint("fix the listed items and re-run validate-report: MISSING_HTML/MISSING_XLSX require the "
                        "render/export phases first; INVALID_HTML/INVALID_XLSX mean the companion is not a real "
                        "HTML/XLSX artifact (rerun Phase B-H/B-X); STRUCTURE items require repairing report.md"),
       errors::WithDetails(details)});
}

// Reads the report, evens out its line endings, then gathers companion and structure findings
// before deciding. A file that cannot be read or is blank returns at once with its own error, not
// with a list of findings.
std::expected<JSJSON, errors::Error> runJungleScoutValidateReport(const std::string& reportPath, bool contentOnly) {
  // Made absolute first, so the companion paths, the errors and the result all refer to the same
  // location.
  const std::string path = mustAbs(reportPath);
  auto read = textencoding::ReadInputFileUTF8(path, pathutils::kTextInput.maxBytes);
  if (!read) {
    return std::unexpected(classifyInputFileError(
        path, read.error(), "the report is produced by the deep-dive workflow; run the report writing/render/export phases first"));
  }
  std::string text;
  // The text never grows, since each \r becomes one \n and a pair shrinks, so this reservation is
  // enough.
  text.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const char c = (*read)[i];
    // Turns CRLF and a lone CR into LF, because the line splitting and the ^ in the patterns know
    // only \n as a line end. "a\r\nb\rc" becomes "a\nb\nc".
    if (c == '\r') {
      text.push_back('\n');
      // Skips the second half of a CRLF pair, which would otherwise produce an extra empty line.
      if (i + 1 < read->size() && (*read)[i + 1] == '\n') ++i;
    } else {
      text.push_back(c);
    }
  }
  // Without this test a blank report would come back as fifteen structure findings, seven sections
  // and eight subsections, instead of one clear message.
  if (strutil::Blank(text)) {
    return std::unexpected(errors::NewValidation(
        fmt::format("report content is empty: {}", path),
        {errors::WithReason(reasons::kInvalidInputFile),
         errors::WithHint("the report markdown is empty; rerun the report generation step before validation")}));
  }
  std::vector<JungleScoutReportFinding> findings;
  // Companion findings go in first, so their categories also lead in the error. With contentOnly
  // the companion files are not touched at all.
  if (!contentOnly) findings = jungleScoutReportCompanionFindings(path);
  for (auto& f : validateJungleScoutReportStructure(text)) findings.push_back(std::move(f));
  if (!findings.empty()) return std::unexpected(jungleScoutReportValidationError(path, findings));
  JSJSON result = JSJSON::object();
  result["valid"] = true;
  result["report_path"] = path;
  // Fixed numbers, not a tally: adding or removing a check means changing them here and in the
  // command's description of checks_passed.
  result["checks_passed"] = contentOnly ? 7 : 9;
  // Both values can be plain true because any companion finding has already returned an error
  // above.
  if (!contentOnly) result["companion_files"] = JSJSON{{"html", true}, {"xlsx", true}};
  return result;
}

// A report that passes every structure check: what validate-report's
// example reads, so the example shows a passing run.
constexpr const char* kValidateReportExample = R"(# Portable blender: market validation

## 1. Executive summary

Demand is steady and no brand holds a third of sales.

## 2. Indicators

Search volume, competition, margin and seasonality from the round's data.

## 3. Analysis

### 3.1 Market size

About 120,000 searches a month.

### 3.2 Competition

Three sellers hold the first page.

### 3.3 Seasonality

Searches vary by under a fifth.

### 3.4 Margin

About 28% after fees.

### 3.5 Traffic

Two head keywords bring most clicks.

### 3.6 Niches

USB-C travel models are under-served.

### 3.7 Pain points

Weak motors and leaking lids.

### 3.8 Brands

The top three brands hold 40%.

### Analysis Summary

| 维度 | 结论 |
|---|---|
| demand | strong |

## 4. Product search

| 缩略图 | ASIN | 产品名 | 链接 |
|---|---|---|---|
| ![img](https://images.example.com/B0CQ2RT5LM.jpg) | B0CQ2RT5LM | Portable blender | [Amazon](https://www.amazon.com/dp/B0CQ2RT5LM) |
| ![img](https://images.example.com/B0DK7WNP3Z.jpg) | B0DK7WNP3Z | Travel blender | [Amazon](https://www.amazon.com/dp/B0DK7WNP3Z) |
| ![img](https://images.example.com/B0BX9HJ4QA.jpg) | B0BX9HJ4QA | USB-C blender | [Amazon](https://www.amazon.com/dp/B0BX9HJ4QA) |
| ![img](https://images.example.com/B0C8MV2TKE.jpg) | B0C8MV2TKE | Mini juicer | [Amazon](https://www.amazon.com/dp/B0C8MV2TKE) |

## 5. Decision

| 维度 | Pick 1 | Pick 2 | Pick 3 |
|---|---|---|---|
| Confidence | high | medium | low |

## 6. Conclusions

Worth a small first order.

## 7. Suppliers

### Direction 1 Premium blender

B2B supply for a USB-C travel model.
)";

// Builds the command, its flag and its described contract. Validation itself happens only when Run
// is called.
std::unique_ptr<cobracmd::Command> newJungleScoutValidateReportCommand() {
  auto cmd = cobracmd::NewCommand(
      "validate-report <report.md>", "Validate deep-dive report.md structure and companion files");
  // The companions come from export-all, which needs the round's data: the
  // example checks the report alone.
  cmd->Example =
      "sellbox workflow jungle-scout validate-report report.md --content-only\n"
      "sellbox workflow jungle-scout validate-report report.md --content-only --format json";
  // Run takes the first argument without a test of its own, so it depends on this rule.
  cmd->ArgsRule = cobracmd::ExactArgs(1);
  // The flag parser gets only a raw pointer. The Run closure below shares ownership, which keeps
  // the bool alive after this function returns.
  auto contentOnly = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(contentOnly.get(), "content-only", "", false, "Skip companion .html/.xlsx checks (structure only)");
  registerOutputFlagsWithDefault(*cmd, "json");
  attachStaticContract(cmd.get(), [] {
    StaticCommandContract c;
    c.Idempotent = true;
    // The name "report" recurs in the sample and input file entries below, so rename it in all
    // three together.
    c.Positionals = {{"report", "string",
                      "Path to the deep-dive report.md to validate (" + inputFileUsageNote("Markdown") + ")", true, {},
                      PositionalRead::File}};
    c.Samples["report"] = "report.md";
    // The example must keep passing the structure checks. It has exactly four product rows, the
    // minimum, so a stricter rule there means extending the example too.
    c.InputFiles = {{"report", "markdown",
                     "The deep-dive report the agent wrote, as the command `sellbox workflow jungle-scout save-report` "
                     "saved it, with the .html and .xlsx of the same name beside it (export-all makes them) unless "
                     "--content-only",
                     nullptr, kValidateReportExample}};
    // These names repeat the keys that runJungleScoutValidateReport sets; change both together.
    c.OutputFields = {{"valid", "boolean", "true when all checks pass"},
                      {"report_path", "string", "Absolute path of the validated report"},
                      {"companion_files", "object", "html/xlsx companion presence (omitted with --content-only)"},
                      {"checks_passed", "integer", "Number of checks executed and passed (9 default, 7 with --content-only)"}};
    c.ExitCodes = {{0, "success", "Validation ran; inspect valid/findings in the payload for the verdict"},
                   {30, reasons::kReportValidationFailed, "Report content or companion files failed validation rules"},
                   {30, reasons::kInvalidParameterValue, "report.md does not exist or cannot be read"},
                   {30, reasons::kInvalidInputFile, "report.md is not readable as UTF-8 text"}};
    return c;
  });
  // The flag is read through the pointer when the command runs, after parsing; copying the bool
  // here would fix it at false.
  cmd->Run = [contentOnly](cobracmd::Command& c, const cobracmd::Args& args) -> cobracmd::Result {
    return runValidate(c, args.front(), *contentOnly);
  };
  return cmd;
}

}  // namespace sellbox::app::productresearch
