#include "strutil/html_tree.hpp"

#include <gumbo.h>

namespace sellbox::strutil {

HTMLTree::HTMLTree(std::string_view html, Context context, std::size_t ceiling) : heap_(ceiling) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserHeap::Allocate;
  options.deallocator = &ParserHeap::Release;
  options.userdata = &heap_;
  options.max_errors = 0;  // nobody reads them; each would be one more allocation
  if (context == Context::DivFragment) {
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  // Nothing is destroyed through the parser: the heap's end frees the tree.
  out_ = heap_.Call([&] { return gumbo_parse_with_options(&options, html.data(), html.size()); });
}

const GumboNode* HTMLTree::document() const { return out_->document; }
const GumboNode* HTMLTree::root() const { return out_->root; }

}  // namespace sellbox::strutil
