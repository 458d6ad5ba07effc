// Structure read into plain text: the Markdown heading outline, Markdown pipe
// tables, the one table of a CSV or TSV file, and the pipe-table writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docs/model.hpp"

namespace sellbox::docs {

[[nodiscard]] std::vector<Heading> markdownOutline(const std::vector<std::string>& lines);
[[nodiscard]] std::vector<TableInfo> markdownTables(const std::vector<std::string>& lines);
[[nodiscard]] std::vector<TableInfo> detectTables(std::string_view type, std::string_view content,
                                                  const std::vector<std::string>& lines);
[[nodiscard]] std::vector<TableInfo> delimitedTable(std::string_view content, char delimiter);
[[nodiscard]] bool looksLikeMarkdownTableSeparator(std::string_view line);
[[nodiscard]] std::vector<std::string> splitMarkdownRow(std::string_view line);
[[nodiscard]] std::string markdownTable(const std::vector<std::string>& columns,
                                        const std::vector<std::vector<std::string>>& rows);
[[nodiscard]] std::string escapeMarkdownTableCell(std::string_view cell);

// RFC 4180 records with a chosen delimiter: quoted fields may hold
// delimiters, doubled quotes and line breaks; empty lines are skipped; a CR
// before LF is dropped; a bare quote in an unquoted field or an unclosed
// quoted field is an error at a 1-based record line and column.
struct CSVError {
  int Line = 0;
  int RecordLine = 0;  // where the faulty record began
  int Column = 0;
  std::string Message;
};
struct CSVRecords {
  std::vector<std::vector<std::string>> Records;
  std::optional<CSVError> Error;
};
[[nodiscard]] CSVRecords readCSV(std::string_view content, char delimiter);

}  // namespace sellbox::docs
