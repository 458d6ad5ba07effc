// Reading an authored competitor report back: the Markdown scanning every
// report reader and check shares (tables, heading levels, sections, table
// rows and cells), and the readers of its top-product and cross-platform
// tables. Fenced code blocks are skipped, as the rendered page shows them as
// code and not as headings or tables.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace re2 {
class RE2;
}

namespace sellbox::competitoranalysis {

using MarkdownCell = nlohmann::json;  // text, 64-bit integer or float
using MarkdownRow = std::vector<MarkdownCell>;

struct MarkdownSpan {
  int start = -1;
  int end = -1;  // exclusive
};

// The text split on "\n" alone.
[[nodiscard]] std::vector<std::string> markdownLines(std::string_view text);
// For each line, whether it is a fence line or inside a fenced code block
// (an unclosed block runs to the end).
[[nodiscard]] std::vector<bool> markdownFencedLines(const std::vector<std::string>& lines);
struct MarkdownFence {
  char ch = 0;
  std::size_t run = 0;
  std::string_view rest;
};
// Up to three blanks, then at least three backticks or tildes.
[[nodiscard]] bool markdownFence(std::string_view line, MarkdownFence* fence);

[[nodiscard]] std::vector<MarkdownSpan> findMarkdownTables(const std::vector<std::string>& lines);
[[nodiscard]] bool isMarkdownTableSeparator(std::string_view line);
[[nodiscard]] int headingLevel(std::string_view line);
[[nodiscard]] std::string sectionText(std::string_view text, const re2::RE2& heading);
// The byte position of the leftmost match that does not begin inside a
// fenced block, or npos.
[[nodiscard]] std::size_t markdownMatchOutsideFences(std::string_view text, const re2::RE2& pattern);
[[nodiscard]] std::vector<std::string> splitMarkdownTableRow(std::string_view line);
[[nodiscard]] MarkdownSpan markdownHeadingSection(const std::vector<std::string>& lines, std::string_view heading);
[[nodiscard]] MarkdownSpan markdownHeadingSectionAny(const std::vector<std::string>& lines,
                                                     const std::vector<std::string>& headings);
// The lines below the heading of the first section markdownHeadingSectionAny
// finds in the report at `path` (none when it has no such section); a read
// error passes through.
[[nodiscard]] std::expected<std::vector<std::string>, errors::Error> markdownFileSection(
    const ctx::Context& context, const std::string& path, const std::vector<std::string>& headings);
[[nodiscard]] std::string normalizedMarkdownHeader(std::string_view cell);
[[nodiscard]] std::string markdownDisplayText(std::string_view cell);
[[nodiscard]] std::string markdownLinkTarget(std::string_view cell);
// Every address of a "[label](http...)" link, as written.
[[nodiscard]] std::vector<std::string> markdownLinkTargets(std::string_view text);
[[nodiscard]] MarkdownCell markdownNumericCell(std::string_view cell);

struct TopProductColumns {
  int rank = -1, date = -1, store = -1, product = -1, draft = -1, link = -1;
  int max = -1;
  bool all = false;
};
[[nodiscard]] TopProductColumns topProductColumnIndexes(const std::vector<std::string>& header);
struct CrossPlatformColumns {
  int platform = -1, object = -1, products = -1, price = -1, service = -1, actions = -1, link = -1;
  int max = -1;
  bool all = false;
};
[[nodiscard]] CrossPlatformColumns crossPlatformColumnIndexes(const std::vector<std::string>& header);
[[nodiscard]] bool isCurrentCrossPlatformHeader(const std::vector<std::string>& header);
[[nodiscard]] MarkdownRow markdownWorkbookRow(const std::vector<std::string>& cells);

// Rows (header first) and whether any data row was found; an error only when
// the context has ended or the file cannot be read.
struct MarkdownRows {
  std::vector<MarkdownRow> rows;
  bool found = false;
};
[[nodiscard]] std::expected<MarkdownRows, errors::Error> reportTopProductRowsFromMarkdown(const ctx::Context& context,
                                                                                         const std::string& path);
[[nodiscard]] std::expected<MarkdownRows, errors::Error> reportCrossPlatformRowsFromMarkdown(
    const ctx::Context& context, const std::string& path);

}  // namespace sellbox::competitoranalysis
