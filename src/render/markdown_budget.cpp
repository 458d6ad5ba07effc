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
    case '[': case ']': case '*': case '_': case '~': case '`': case '<': case '!': case '&': case '\\': return true;
    default: return false;
  }
}

// The end of the line starting at `at`: a line ends at LF, CR or CR LF, as
// the parsers read it. `next` is where the following line starts.
std::size_t lineEnd(std::string_view text, std::size_t at, std::size_t& next) {
  const std::size_t end = text.find_first_of("\r\n", at);
  if (end == std::string_view::npos) {
    next = text.size();
    return text.size();
  }
  next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  return end;
}

// The length of a list marker at the start of `s` (- + * or up to nine
// digits and . or ), then a blank or the line's end), 0 when there is none.
std::size_t listMarker(std::string_view s) {
  std::size_t n = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == '*')) {
    n = 1;
  } else {
    while (n < s.size() && n < 9 && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n >= s.size() || (s[n] != '.' && s[n] != ')')) return 0;
    ++n;
  }
  return n == s.size() || s[n] == ' ' || s[n] == '\t' ? n : 0;
}

struct Containers {
  std::uint64_t opened = 0;  // a node a quote mark, two a list marker (its list and item)
  std::uint64_t markers = 0;
  std::uint64_t quotes = 0;
  std::uint64_t depth = 0;   // quotes, markers and indentation levels
  bool content = false;      // anything after them
};

// The blocks a line opens before its content: quote marks, list markers
// (a blank after each is theirs) and indentation, two blanks a level.
Containers containers(std::string_view line) {
  Containers c;
  std::uint64_t indent = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == ' ') {
      ++indent;
      ++i;
    } else if (ch == '\t') {
      indent += 4;
      ++i;
    } else if (ch == '>') {
      ++c.opened;
      ++c.quotes;
      ++i;
      if (i < line.size() && line[i] == ' ') ++i;
    } else if (const std::size_t n = listMarker(line.substr(i)); n > 0) {
      c.opened += 2;
      ++c.markers;
      i += n;
      if (i < line.size() && line[i] == ' ') ++i;
    } else {
      break;
    }
  }
  c.depth = c.quotes + c.markers + indent / 2;
  c.content = i < line.size();
  return c;
}

// Places a link maker finds an address at: "://", "www." and "@".
std::uint64_t countOf(std::string_view text, std::string_view what) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

std::expected<void, errors::Error> CheckMarkdownBudget(std::string_view markdown, const MarkdownBudget& budget) {
  if (markdown.size() > budget.maxBytes) {
    return std::unexpected(errors::NewValidation(
        fmt::format("report markdown is {} bytes, over the {} bytes a report may hold", markdown.size(), budget.maxBytes),
        {errors::WithReason(errors::reasons::kInputLimitExceeded), errors::WithSubreason("markdown_budget_exceeded"),
         errors::WithHint("Split the report into several smaller ones, then render each.")}));
  }
  std::uint64_t marks = 0, cells = 0, tableColumns = 0, nodes = 0, addressBytes = 0, line = 1;
  for (std::size_t at = 0, next = 0; at < markdown.size(); at = next, ++line) {
    const std::size_t end = lineEnd(markdown, at, next);
    const std::string_view text = markdown.substr(at, end - at);

    const Containers blocks = containers(text);
    if (blocks.depth > budget.maxDepth) return std::unexpected(overBudget("nesting levels", budget.maxDepth, line));
    nodes += blocks.opened + (blocks.content ? 1 : 0);

    std::uint64_t pipes = 0, lineMarks = 0, ats = 0;
    for (char c : text) {
      if (c == '|') ++pipes;
      else if (c == '@') ++ats;
      else if (isInlineMark(c)) ++lineMarks;
    }
    marks += lineMarks;
    if (marks > budget.maxMarks) return std::unexpected(overBudget("inline marks", budget.maxMarks, line));
    addressBytes += ats * text.size();
    if (addressBytes > budget.maxAddressBytes) {
      return std::unexpected(overBudget("e-mail address bytes (addresses times the length of their line)",
                                        budget.maxAddressBytes, line));
    }
    nodes += lineMarks + 2 * (ats + countOf(text, "://") + countOf(text, "www."));
    if (pipes == 0) {
      tableColumns = 0;  // a line without a pipe ends a table
    } else {
      const std::uint64_t columns = pipes + 1;
      if (columns > budget.maxColumns) return std::unexpected(overBudget("table columns", budget.maxColumns, line));
      tableColumns = std::max(tableColumns, columns);
      cells += tableColumns;
      if (cells > budget.maxCells) return std::unexpected(overBudget("table cells", budget.maxCells, line));
      nodes += tableColumns;
    }
    if (nodes > budget.maxNodes) {
      return std::unexpected(
          overBudget("nodes (lines, blocks, marks, links and table cells)", budget.maxNodes, line));
    }
  }
  return {};
}

}  // namespace sellbox::render
