/*
 * Names elements of a parsed Gumbo tree and answers how a tag has to be written back out: without
 * an end tag, or with its text unescaped. The tag tests compare exact lower-case names, the form
 * gumboTagName returns.
 */
#include "competitoranalysis/report/report_html_tree.hpp"

#include <gumbo.h>

#include <algorithm>

#include "strutil/html_escape.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// The node must be an element, as v.element is one member of a union.
std::string gumboTagName(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Works on a copy, because Gumbo narrows the piece in place from the whole source tag to its
  // name.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return strutil::Lower(std::string_view(piece.data, piece.length));
}

bool voidHTMLElement(std::string_view t) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",    "embed", "hr",    "img",
                                               "input", "link", "meta", "source", "track", "wbr",   "param",
                                               "keygen"};
  return std::find(std::begin(kVoid), std::end(kVoid), t) != std::end(kVoid);
}

bool rawTextHTMLElement(std::string_view t) {
  return t == "style" || t == "script" || t == "xmp" || t == "iframe" || t == "noembed" || t == "noframes" ||
         t == "plaintext";
}

std::string escapeReportHTML(std::string_view text) { return strutil::HTMLEscape(text); }

}  // namespace sellbox::competitoranalysis
