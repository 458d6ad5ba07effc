#include "render/markdown_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "errors/reasons.hpp"

namespace sellbox::render {
namespace {

errors::Error overBudget(std::string_view what, std::uint64_t limit, std::uint64_t line) {
  return errors::NewValidation(
      fmt::format("report markdown has more {} than the {} a report may hold (line {})", what, limit, line),
      {errors::WithReason(errors::reasons::kInputLimitExceeded), errors::WithSubreason("markdown_budget_exceeded"),
       errors::WithHint("Shorten the report: fewer or smaller tables, less nesting and fewer marks; split a very "
                        "long report into several, then render again.")});
}

bool isInlineMark(char c) {
  switch (c) {
    case '[': case ']': case '*': case '_': case '~': case '`': case '<': case '!': case '&': return true;
    default: return false;
  }
}

}  // namespace

std::expected<void, errors::Error> CheckMarkdownBudget(std::string_view markdown, const MarkdownBudget& budget) {
  if (markdown.size() > budget.maxBytes) {
    return std::unexpected(errors::NewValidation(
        fmt::format("report markdown is {} bytes, over the {} bytes a report may hold", markdown.size(), budget.maxBytes),
        {errors::WithReason(errors::reasons::kInputLimitExceeded), errors::WithSubreason("markdown_budget_exceeded"),
         errors::WithHint("Split the report into several smaller ones, then render each.")}));
  }
  std::uint64_t marks = 0, cells = 0, tableColumns = 0, line = 1;
  for (std::size_t at = 0; at < markdown.size(); ++line) {
    std::size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view text = markdown.substr(at, end - at);
    at = end + 1;

    // Nesting: quote marks and list indentation before the line's content.
    std::uint64_t depth = 0, indent = 0;
    for (char c : text) {
      if (c == '>') {
        ++depth;
      } else if (c == ' ') {
        ++indent;
      } else if (c == '\t') {
        indent += 4;
      } else {
        break;
      }
    }
    depth += indent / 2;
    if (depth > budget.maxDepth) return std::unexpected(overBudget("nesting levels", budget.maxDepth, line));

    std::uint64_t pipes = 0;
    for (char c : text) {
      if (c == '|') ++pipes;
      else if (isInlineMark(c)) ++marks;
    }
    if (marks > budget.maxMarks) return std::unexpected(overBudget("inline marks", budget.maxMarks, line));
    if (pipes == 0) {
      tableColumns = 0;  // a line without a pipe ends a table
      continue;
    }
    const std::uint64_t columns = pipes + 1;
    if (columns > budget.maxColumns) return std::unexpected(overBudget("table columns", budget.maxColumns, line));
    tableColumns = std::max(tableColumns, columns);
    cells += tableColumns;
    if (cells > budget.maxCells) return std::unexpected(overBudget("table cells", budget.maxCells, line));
  }
  return {};
}

}  // namespace sellbox::render
