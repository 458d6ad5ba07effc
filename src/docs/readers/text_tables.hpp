// Structure read into plain text: the Markdown heading outline, Markdown pipe
// tables, the one table of a CSV or TSV file, and the pipe-table writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"
#include "strutil/csv.hpp"

namespace sellbox::docs {

// Which lines are literal text, never read for headings or tables: fenced
// code (``` or ~~~, behind up to three blanks, closed only by a run of the
// same character at least as long; an unclosed fence runs to the end) with
// its fence lines, and HTML blocks (<pre>, <script>, <style>, <textarea>
// and comments to their closing text, block elements to the next blank
// line). Every walk of Markdown structure reads lines through this.
[[nodiscard]] std::vector<bool> markdownLiteralLines(const std::vector<std::string>& lines);
// ATX headings outside literal lines.
[[nodiscard]] std::vector<Heading> markdownOutline(const std::vector<std::string>& lines);
// Pipe tables outside literal lines.
[[nodiscard]] std::vector<TableInfo> markdownTables(const std::vector<std::string>& lines);
[[nodiscard]] std::vector<TableInfo> detectTables(std::string_view type, std::string_view content,
                                                  const std::vector<std::string>& lines);
[[nodiscard]] std::vector<TableInfo> delimitedTable(std::string_view content, char delimiter);
[[nodiscard]] bool looksLikeMarkdownTableSeparator(std::string_view line);
[[nodiscard]] std::vector<std::string> splitMarkdownRow(std::string_view line);
// A Markdown table as wide as its widest row (the header row included);
// shorter rows are padded with empty cells.
[[nodiscard]] std::string markdownTable(const std::vector<std::string>& columns,
                                        const std::vector<std::vector<std::string>>& rows);
[[nodiscard]] std::string escapeMarkdownTableCell(std::string_view cell);
// A line of body text as Markdown that reads it as text: a backslash before a
// start that would open a heading, list item, quote, fence, table row,
// thematic break or setext underline.
[[nodiscard]] std::string escapeMarkdownLineStart(std::string_view line);

// The one table of a CSV or TSV file, read by the program's CSV reader under
using CSVError = strutil::CSVError;
using CSVRecords = strutil::CSVRecords;
// the document budget; `forWriteBack` as the reader's option of that name.
[[nodiscard]] CSVRecords readCSV(std::string_view content, char delimiter, bool forWriteBack = false);

}  // namespace sellbox::docs
