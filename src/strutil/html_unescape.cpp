// Character references decoded by the HTML parser itself (gumbo, linked
// from its static archive), so the program carries no entity table.
#include <gumbo.h>

#include <vector>

#include "strutil/html_escape.hpp"
#include "strutil/html_tree.hpp"

namespace sellbox::strutil {

std::string HTMLUnescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // RCDATA: the parser decodes every character reference and sees no tags;
  // the leading line feed is the one the parser drops after <textarea>.
  std::string doc = "<textarea>\n";
  doc.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '<') {
      doc += "&lt;";
    } else {
      doc += c;
    }
  }
  doc += "</textarea>";
  const HTMLTree tree(doc);
  std::string result;
  bool found = false;
  std::vector<const GumboNode*> stack = {tree.root()};
  while (!stack.empty() && !found) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboVector& children = node->v.element.children;
    if (node->v.element.tag == GUMBO_TAG_TEXTAREA) {
      found = true;
      for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) result += child->v.text.text;
      }
      break;
    }
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return found ? result : std::string(text);
}

}  // namespace sellbox::strutil
