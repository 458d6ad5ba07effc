// The work budget of a Markdown report: every renderer builds a tree whose
// size follows the blocks, lines, marks, links, table cells and nesting of its
// input, not only its bytes, so a small file can ask for gigabytes. The budget
// is checked on the text before any parser sees it, and counts every kind of
// node a parser makes, each at least once: the worst file within it renders in
// under 256 MB.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::render {

struct MarkdownBudget {
  // The largest report read, in bytes: what the renderers' input flags declare.
  std::uint64_t maxBytes = 4u << 20;
  // Inline marks ([ ] * _ ~ ` < ! & \), each a possible node or delimiter.
  std::uint64_t maxMarks = 100'000;
  // Nodes in all: every line with content (a paragraph, heading or line of
  // text), every quote mark that opens a block on it, two for every list
  // marker (a list and its item), every inline mark, two for every link
  // address (the link and its text) and every table cell.
  std::uint64_t maxNodes = 150'000;
  // E-mail addresses times the length of their line: the link maker keeps a
  // copy of the rest of the line for each address it links.
  std::uint64_t maxAddressBytes = 32u << 20;
  // Table cells, every row counted at its table's widest column count.
  std::uint64_t maxCells = 20'000;
  // Columns of one table row.
  std::uint64_t maxColumns = 256;
  // Block nesting of one line: quote marks, list markers and indentation levels.
  std::uint64_t maxDepth = 32;
};

inline constexpr MarkdownBudget kMarkdownBudget{};

// Success when `markdown` fits `budget`; else input_limit_exceeded (exit 30),
// subreason markdown_budget_exceeded, the message naming the budget passed
// and the line where it was.
[[nodiscard]] std::expected<void, errors::Error> CheckMarkdownBudget(std::string_view markdown,
                                                                     const MarkdownBudget& budget = kMarkdownBudget);

}  // namespace sellbox::render
