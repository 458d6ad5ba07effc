/*
 * Converts text to and from HTML escapes and splits a URL into scheme, host and path. Decoding is
 * left to the HTML parser, which is given the text as a one-paragraph document. The URL parser
 * cuts its input piece by piece, so the order of the cuts matters, and it returns nullopt for
 * malformed input.
 */
#include "render/internal/html.hpp"

#include <gumbo.h>

#include <memory>

#include "strutil/html_escape.hpp"
#include "strutil/html_tree.hpp"

namespace sellbox::render_internal {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each "%" must be followed by two hex digits: "%41" passes, "%4" and "%zz" do not.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a registered host name may hold besides letters, digits and
// bytes of multi-byte characters.
bool hostChar(char c) {
  static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
  return static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) ||
         kAllowed.find(c) != std::string_view::npos;
}

std::optional<std::string> parseHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:80" gives host "::1" and port "80".
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
  }
  for (char c : host) {
    if (!hostChar(c)) return std::nullopt;
  }
  // hostChar lets "%" through, so its digits are checked here. The host is returned with its
  // escapes undecoded.
  if (!validEscapes(host)) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::string htmlEscape(std::string_view text) { return strutil::HTMLEscape(text); }

std::string htmlUnescape(std::string_view text) {
  // Text without "&" holds no reference, so it is returned without a parse.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // The HTML5 parser knows every named reference: let it decode the text of
  // one paragraph whose markup characters are themselves references.
  std::string doc = "<p>";
  for (char c : text) {
    // A raw "<" could open a tag and split the paragraph. "&" stays as it is, since the references
    // are what must be decoded: "a<b &amp; c" becomes "a<b & c".
    if (c == '<') {
      doc += "&lt;";
    } else {
      doc += c;
    }
  }
  const strutil::HTMLTree out(doc);
  // html > body > p > text
  const GumboNode* body = nullptr;
  const GumboVector& top = out.root()->v.element.children;
  for (unsigned i = 0; i < top.length; ++i) {
    auto* n = static_cast<const GumboNode*>(top.data[i]);
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) body = n;
  }
  std::string decoded;
  // If the paragraph cannot be found, the input comes back undecoded.
  if (!body || body->v.element.children.length == 0) return std::string(text);
  auto* p = static_cast<const GumboNode*>(body->v.element.children.data[0]);
  const GumboVector& kids = p->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* n = static_cast<const GumboNode*>(kids.data[i]);
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) decoded += n->v.text.text;
  }
  return decoded;
}

std::optional<ParsedURL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  // The fragment goes first, because it may itself contain "?", "/" or ":".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  ParsedURL u;
  // A scheme is a letter, then letters, digits, "+", "-" or "."; a ":" first
  // means a missing scheme, any other character ends the search.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Cut before the authority is split, or the slash in "//h?a=/b" would be taken for the start of
  // the path. The escapes of the query are not checked.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Drops any user part. The last "@" counts, so an earlier one stays in the dropped part.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    auto host = parseHost(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  if (!validEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

}  // namespace sellbox::render_internal
