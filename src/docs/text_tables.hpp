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

[[nodiscard]] std::vector<Heading> markdownOutline(const std::vector<std::string>& lines);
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

// The one table of a CSV or TSV file, read by the program's CSV reader under
using CSVError = strutil::CSVError;
using CSVRecords = strutil::CSVRecords;
// the document budget; `forWriteBack` as the reader's option of that name.
[[nodiscard]] CSVRecords readCSV(std::string_view content, char delimiter, bool forWriteBack = false);

}  // namespace sellbox::docs
