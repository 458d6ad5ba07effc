// A small mutable HTML tree over the HTML5 parser's output, and its
// serialisation, for the report sanitiser and the page checks.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"

struct GumboInternalNode;

namespace sellbox::competitoranalysis {

// The HTML5 parser's own tree of a fragment (div context; its nodes are the
// children of root()) or of a whole document, read without copying. The
// parser's allocations come from one arena released with the tree.
class GumboTree {
 public:
  GumboTree(std::string_view html, bool fragment);
  ~GumboTree();
  GumboTree(const GumboTree&) = delete;
  GumboTree& operator=(const GumboTree&) = delete;
  [[nodiscard]] const GumboInternalNode* root() const { return root_; }

 private:
  struct Arena;
  std::unique_ptr<Arena> arena_;
  const GumboInternalNode* root_ = nullptr;
};
[[nodiscard]] std::string gumboTagName(const GumboInternalNode* element);

struct HTMLNode {
  enum class Kind { Document, Element, Text, Comment, Doctype };
  Kind kind = Kind::Text;
  std::string tag;  // lower case, elements only
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;  // text, comment or doctype name
  std::vector<std::unique_ptr<HTMLNode>> children;
  HTMLNode* parent = nullptr;

  [[nodiscard]] bool isElement(std::string_view name) const { return kind == Kind::Element && tag == name; }
  [[nodiscard]] bool hasAncestor(std::initializer_list<std::string_view> names) const;
  [[nodiscard]] std::size_t indexInParent() const;
  void append(std::unique_ptr<HTMLNode> child);
};

// A fragment parsed in the context of a div (the top-level nodes are the
// children of the returned node), or a whole document.
[[nodiscard]] std::expected<std::unique_ptr<HTMLNode>, errors::Error> parseHTMLFragment(std::string_view html);
[[nodiscard]] std::expected<std::unique_ptr<HTMLNode>, errors::Error> parseHTMLDocument(std::string_view html);
// The node as HTML text.
void serializeHTMLNode(const HTMLNode& node, std::string& out);
// White-space runs to one blank, none at the ends.
[[nodiscard]] std::string collapseReportSpace(std::string_view s);
// & ' < > " as &amp; &#39; &lt; &gt; &#34;.
[[nodiscard]] std::string escapeReportHTML(std::string_view text);

}  // namespace sellbox::competitoranalysis
