// The HTML5 parser's tree of a text, built on a heap of its own: a parse
// that runs out of memory throws std::bad_alloc instead of crashing, and the
// tree's end releases all the parser made at once. The one way the program
// runs the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strutil/parser_heap.hpp"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace sellbox::strutil {

class HTMLTree {
 public:
  // A whole document, or a fragment parsed as a div's content (its nodes are
  // the children of root()). `ceiling` as for ParserHeap.
  enum class Context { Document, DivFragment };
  explicit HTMLTree(std::string_view html, Context context = Context::Document, std::size_t ceiling = SIZE_MAX);
  HTMLTree(const HTMLTree&) = delete;
  HTMLTree& operator=(const HTMLTree&) = delete;

  [[nodiscard]] const GumboInternalNode* document() const;
  // The html element of a document; the fragment's parent element.
  [[nodiscard]] const GumboInternalNode* root() const;

 private:
  ParserHeap heap_;
  GumboInternalOutput* out_ = nullptr;
};

}  // namespace sellbox::strutil
