#include "competitoranalysis/report/report_html_tree.hpp"

#include <gumbo.h>

#include <algorithm>

#include "strutil/html_escape.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

std::string tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return strutil::Lower(std::string_view(piece.data, piece.length));
}

std::unique_ptr<HTMLNode> convert(const GumboNode* n) {
  auto out = std::make_unique<HTMLNode>();
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: {
      out->kind = HTMLNode::Kind::Document;
      const GumboDocument& d = n->v.document;
      if (d.has_doctype) {
        auto dt = std::make_unique<HTMLNode>();
        dt->kind = HTMLNode::Kind::Doctype;
        dt->text = d.name;
        out->append(std::move(dt));
      }
      for (unsigned i = 0; i < d.children.length; ++i) out->append(convert(static_cast<GumboNode*>(d.children.data[i])));
      break;
    }
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      out->kind = HTMLNode::Kind::Element;
      out->tag = tagName(e);
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<GumboAttribute*>(e.attributes.data[i]);
        out->attrs.emplace_back(strutil::Lower(a->name), a->value);
      }
      for (unsigned i = 0; i < e.children.length; ++i) out->append(convert(static_cast<GumboNode*>(e.children.data[i])));
      break;
    }
    case GUMBO_NODE_COMMENT:
      out->kind = HTMLNode::Kind::Comment;
      out->text = n->v.text.text;
      break;
    default:
      out->kind = HTMLNode::Kind::Text;
      out->text = n->v.text.text;
  }
  return out;
}


bool voidElement(std::string_view t) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",    "embed", "hr",    "img",
                                               "input", "link", "meta", "source", "track", "wbr",   "param",
                                               "keygen"};
  return std::find(std::begin(kVoid), std::end(kVoid), t) != std::end(kVoid);
}
bool rawTextElement(std::string_view t) {
  return t == "style" || t == "script" || t == "xmp" || t == "iframe" || t == "noembed" || t == "noframes" ||
         t == "plaintext";
}

}  // namespace

struct GumboTree::Arena {
  std::vector<std::unique_ptr<char[]>> chunks;
  char* cur = nullptr;
  std::size_t left = 0;
  static void* alloc(void* self, std::size_t size) {
    auto* a = static_cast<Arena*>(self);
    size = (size + 15) & ~static_cast<std::size_t>(15);
    if (size > a->left) {
      const std::size_t n = std::max<std::size_t>(size, 1 << 20);
      a->chunks.emplace_back(new char[n]);  // left uninitialised: the parser writes before it reads
      a->cur = a->chunks.back().get();
      a->left = n;
    }
    void* p = a->cur;
    a->cur += size;
    a->left -= size;
    return p;
  }
  static void release(void*, void*) {}
};

GumboTree::GumboTree(std::string_view html, bool fragment) : arena_(std::make_unique<Arena>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::alloc;
  options.deallocator = &Arena::release;
  options.userdata = arena_.get();
  if (fragment) {
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  if (out != nullptr) root_ = fragment ? out->root : out->document;
}

GumboTree::~GumboTree() = default;

std::string gumboTagName(const GumboNode* n) { return tagName(n->v.element); }

bool HTMLNode::hasAncestor(std::initializer_list<std::string_view> names) const {
  for (const HTMLNode* p = parent; p != nullptr; p = p->parent) {
    if (p->kind != Kind::Element) continue;
    for (std::string_view n : names) {
      if (p->tag == n) return true;
    }
  }
  return false;
}

std::size_t HTMLNode::indexInParent() const {
  for (std::size_t i = 0; parent != nullptr && i < parent->children.size(); ++i) {
    if (parent->children[i].get() == this) return i;
  }
  return 0;
}

void HTMLNode::append(std::unique_ptr<HTMLNode> child) {
  child->parent = this;
  children.push_back(std::move(child));
}

std::expected<std::unique_ptr<HTMLNode>, errors::Error> parseHTMLFragment(std::string_view html) {
  GumboTree tree(html, true);
  if (tree.root() == nullptr) return std::unexpected(errors::New("HTML fragment could not be parsed"));
  // In fragment mode the parsed nodes are the children of the root element.
  auto root = convert(tree.root());
  root->kind = HTMLNode::Kind::Document;
  root->tag.clear();
  root->attrs.clear();
  return root;
}

std::expected<std::unique_ptr<HTMLNode>, errors::Error> parseHTMLDocument(std::string_view html) {
  GumboTree tree(html, false);
  if (tree.root() == nullptr) return std::unexpected(errors::New("HTML document could not be parsed"));
  return convert(tree.root());
}

std::string escapeReportHTML(std::string_view text) { return strutil::HTMLEscape(text); }

void serializeHTMLNode(const HTMLNode& n, std::string& out) {
  switch (n.kind) {
    case HTMLNode::Kind::Document:
      for (const auto& c : n.children) serializeHTMLNode(*c, out);
      return;
    case HTMLNode::Kind::Doctype:
      out += "<!DOCTYPE " + escapeReportHTML(n.text) + ">";
      return;
    case HTMLNode::Kind::Comment:
      out += "<!--" + n.text + "-->";
      return;
    case HTMLNode::Kind::Text:
      if (n.parent != nullptr && n.parent->kind == HTMLNode::Kind::Element && rawTextElement(n.parent->tag)) {
        out += n.text;
      } else {
        out += escapeReportHTML(n.text);
      }
      return;
    case HTMLNode::Kind::Element:
      break;
  }
  out += "<" + n.tag;
  for (const auto& [k, v] : n.attrs) out += " " + k + "=\"" + escapeReportHTML(v) + "\"";
  if (voidElement(n.tag)) {
    out += "/>";
    return;
  }
  out += ">";
  if ((n.tag == "pre" || n.tag == "textarea" || n.tag == "listing") && !n.children.empty() &&
      n.children.front()->kind == HTMLNode::Kind::Text && n.children.front()->text.starts_with('\n')) {
    out += "\n";
  }
  for (const auto& c : n.children) serializeHTMLNode(*c, out);
  out += "</" + n.tag + ">";
}

}  // namespace sellbox::competitoranalysis
