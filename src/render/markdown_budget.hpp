// The work budget of a Markdown report: every renderer builds a tree whose
// size follows the marks, table cells and nesting of its input, not only its
// bytes, so a small file can ask for gigabytes. The budget is checked on the
// text before any parser sees it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "errors/error.hpp"

namespace sellbox::render {

struct MarkdownBudget {
  // The largest report read, in bytes: what the renderers' input flags declare.
  std::uint64_t maxBytes = 4u << 20;
  // Inline marks ([ ] * _ ~ ` < ! &), each a possible node or delimiter.
  std::uint64_t maxMarks = 100'000;
  // Table cells, every row counted at its table's widest column count.
  std::uint64_t maxCells = 20'000;
  // Columns of one table row.
  std::uint64_t maxColumns = 256;
  // Block nesting of one line: quote marks and list indentation levels.
  std::uint64_t maxDepth = 32;
};

inline constexpr MarkdownBudget kMarkdownBudget{};

// Success when `markdown` fits `budget`; else input_limit_exceeded (exit 30),
// subreason markdown_budget_exceeded, the message naming the budget passed
// and the line where it was.
[[nodiscard]] std::expected<void, errors::Error> CheckMarkdownBudget(std::string_view markdown,
                                                                     const MarkdownBudget& budget = kMarkdownBudget);

}  // namespace sellbox::render
