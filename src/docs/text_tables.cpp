/*
 * Finds headings and tables in plain text and writes tables out as Markdown. CSV and TSV content
 * goes to the delimited reader, which yields at most one table; any other type goes to a scan of
 * lines the caller has already split. What is found is charged to the document budget, and when a
 * charge is refused the outline and the pipe-table scan stop and return what they have so far.
 * Line numbers and the numbers in ids count from 1.
 */
#include "docs/text_tables.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "docs/budget.hpp"
#include "docs/patterns.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {

std::vector<Heading> markdownOutline(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  std::string hashes, text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!re2::RE2::FullMatch(lines[i], reMarkdownHeading(), &hashes, &text)) continue;
    if (!chargeDocumentRecord(text.size())) break;
    // Appended, not concatenated: g++ 12 warns falsely on "h" + to_string.
    std::string id = "h";
    id += std::to_string(out.size() + 1);
    out.push_back({std::move(id), static_cast<int>(hashes.size()), trimSpace(text), static_cast<int>(i + 1)});
  }
  return out;
}

// A separator needs a pipe and, besides pipes, dashes and colons, may hold only white space. "|
// :--- | ---: |" passes; "| a |" fails, and so does "---", which has no pipe.
bool looksLikeMarkdownTableSeparator(std::string_view line) {
  if (line.find('|') == std::string_view::npos) return false;
  std::string rest;
  for (char c : line) {
    if (c != '|' && c != '-' && c != ':') rest.push_back(c);
  }
  return trimSpace(rest).empty();
}

// The outer pipes and spaces go first, so "| a | b |" splits into "a" and "b" without an empty
// cell at either end.
std::vector<std::string> splitMarkdownRow(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == '|' || line[b] == ' ')) ++b;
  while (e > b && (line[e - 1] == '|' || line[e - 1] == ' ')) --e;
  std::vector<std::string> cells;
  for (const std::string& c : strutil::Split(line.substr(b, e - b), "|")) cells.push_back(trimSpace(c));
  return cells;
}

// A table starts where a line with a pipe stands directly above a separator, and its body runs to
// the first line without a pipe.
std::vector<TableInfo> markdownTables(const std::vector<std::string>& lines) {
  std::vector<TableInfo> out;
  std::size_t i = 0;
  while (i + 1 < lines.size()) {
    const std::string header = trimSpace(lines[i]);
    const std::string candidate = trimSpace(lines[i + 1]);
    if (header.find('|') == std::string::npos || !looksLikeMarkdownTableSeparator(candidate)) {
      ++i;
      continue;
    }
    if (!chargeDocumentRecord(header.size())) break;
    TableInfo t;
    t.ID = "table_" + std::to_string(out.size() + 1);
    t.Line = static_cast<int>(i + 1);
    t.Columns = splitMarkdownRow(header);
    std::size_t j = i + 2;
    while (j < lines.size() && lines[j].find('|') != std::string::npos) ++j;
    // The body begins two lines below the header: with i = 4 and the first line without a pipe at
    // j = 9, the count is 3.
    t.RowCount = static_cast<int>(j - (i + 2));
    t.Delimiter = "|";
    out.push_back(std::move(t));
    i += 2;
  }
  return out;
}

CSVRecords readCSV(std::string_view content, char delimiter, bool forWriteBack) {
  strutil::CSVReadOptions options;
  options.Delimiter = delimiter;
  options.ForWriteBack = forWriteBack;
  // Millions of short fields cost far more than their bytes.
  options.ChargeField = [](std::size_t size) { return chargeDocumentText(size); };
  return strutil::ReadCSV(content, options);
}

std::vector<TableInfo> delimitedTable(std::string_view content, char delimiter) {
  CSVRecords read = readCSV(content, delimiter);
  // A read error gives no table at all, even when some records were read before it.
  if (read.Error || read.Records.empty()) return {};
  TableInfo t;
  t.ID = "table_1";
  t.Line = 1;
  t.Columns = read.Records.front();
  // The first record is the header and is not counted: three records give 2, a header alone gives
  // 0.
  t.RowCount = static_cast<int>(read.Records.size()) - 1;
  t.Delimiter = std::string(1, delimiter);
  return {t};
}

std::vector<TableInfo> detectTables(std::string_view type, std::string_view content,
                                    const std::vector<std::string>& lines) {
  if (type == "csv") return delimitedTable(content, ',');
  if (type == "tsv") return delimitedTable(content, '\t');
  return markdownTables(lines);
}

// A raw pipe or line break would end the cell or the row early. Trimming comes last, so a line
// break at the edge of a cell stays as <br> while outer spaces go.
std::string escapeMarkdownTableCell(std::string_view cell) {
  std::string out;
  for (char c : cell) {
    if (c == '\n') {
      out += "<br>";
    } else if (c == '|') {
      out += "\\|";
    } else {
      out.push_back(c);
    }
  }
  return trimSpace(out);
}

namespace {
void writeMarkdownRow(std::string& out, const std::vector<std::string>& cells) {
  out += "|";
  for (const std::string& c : cells) {
    out += " ";
    out += escapeMarkdownTableCell(c);
    out += " |";
  }
  out += "\n";
}
}  // namespace

std::string markdownTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  // The widest row sets the width: a title alone in the first row must not
  // cut the cells of every other row.
  std::size_t width = columns.size();
  for (const auto& row : rows) width = std::max(width, row.size());
  // With neither columns nor cells there is nothing to draw, and the result is empty instead of
  // bare pipes.
  if (width == 0) return {};
  std::string out;
  std::vector<std::string> header = columns;
  // The padding gives the header as many cells as the separator and the body rows.
  header.resize(width);
  writeMarkdownRow(out, header);
  writeMarkdownRow(out, std::vector<std::string>(width, "---"));
  for (const auto& row : rows) {
    std::vector<std::string> cells(width);
    // The index stays in bounds because width is at least the size of the widest row.
    for (std::size_t k = 0; k < row.size(); ++k) cells[k] = row[k];
    writeMarkdownRow(out, cells);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace sellbox::docs
