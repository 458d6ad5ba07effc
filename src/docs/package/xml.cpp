// The XML helpers of the document engine: the streaming reader (expat), the
// text escapes of the parts the editors write, and the element-tree helpers
// of xml_tree.hpp.
#include "docs/package/xml.hpp"

#include <expat.h>

#include <algorithm>
#include <optional>

#include "docs/budget.hpp"
#include "docs/docs.hpp"
#include "docs/package/xml_tree.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

// State of one walk, handed to the expat callbacks as user data. It lives on the stack of walkXML,
// and the views in attrs point into expat's memory, so they hold only during the Start call.
struct XMLWalk {
  const XMLHandlers* handlers = nullptr;
  XML_Parser parser = nullptr;
  int depth = 0;  // the synthetic wrapper element is depth 1
  bool stopped = false;
  bool tooDeep = false;
  std::string text;
  std::vector<XMLAttr> attrs;
  // Added to the parser's byte index to give an offset in the content.
  std::ptrdiff_t base = 0;
  std::size_t maxDepth = kMaxDocumentDepth;

  // A stop that is not resumable makes XML_Parse report an error. Expat may still deliver a few
  // callbacks after it, which is why the callbacks that do work test stopped first.
  void stop() {
    if (stopped) return;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
  // Hands the collected text to the handler as one run. The markup callbacks call it first, so
  // text reaches the handler before the tag that follows it.
  void flush() {
    if (stopped || text.empty()) return;
    if (handlers->Text && !handlers->Text(text)) stop();
    text.clear();
  }
};

// The innermost walk on this thread, so that xmlCurrentSpan can be called from a handler without
// being given the walk.
thread_local XMLWalk* currentWalk = nullptr;

// Splits at the last colon: "w:p" gives "p" with prefix "w". Both results are views into name.
std::string_view xmlLocalName(const char* name, std::string_view* prefix = nullptr) {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  if (colon == std::string_view::npos) {
    if (prefix) *prefix = {};
    return n;
  }
  if (prefix) *prefix = n.substr(0, colon);
  return n.substr(colon + 1);
}

void XMLCALL xmlOnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* w = static_cast<XMLWalk*>(data);
  if (w->stopped) return;
  w->flush();
  ++w->depth;
  // The wrapper element is not the document's.
  if (static_cast<std::size_t>(w->depth) > w->maxDepth + 1) {
    // The wrapper takes one level: with a limit of 2, depth 3 is the deepest allowed and depth 4
    // ends up here. The flag lets walkXML tell this stop, which sets an error, from a handler's
    // own stop, which does not.
    w->tooDeep = true;
    refuseDocumentDepth("XML elements nest past " + std::to_string(w->maxDepth) + " levels at line " +
                        std::to_string(XML_GetCurrentLineNumber(w->parser)));
    w->stop();
    return;
  }
  // The flush above may have stopped the walk, and then Start must not run for this element.
  if (w->depth == 1 || w->stopped || !w->handlers->Start) return;
  w->attrs.clear();
  // Expat passes names and values in turn, ended by a null pointer.
  for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
    std::string_view prefix;
    std::string_view local = xmlLocalName(atts[i], &prefix);
    w->attrs.push_back({prefix, local, atts[i + 1]});
  }
  if (!w->handlers->Start(xmlLocalName(name), w->attrs)) w->stop();
}

void XMLCALL xmlOnEnd(void* data, const XML_Char* name) {
  auto* w = static_cast<XMLWalk*>(data);
  if (w->stopped) return;
  w->flush();
  // The depth before the decrement is the closing element's own, so 1 marks the wrapper, whose end
  // is not reported.
  const int depth = w->depth--;
  if (depth == 1 || w->stopped || !w->handlers->End) return;
  if (!w->handlers->End(xmlLocalName(name))) w->stop();
}

// Expat may split one run of text at line ends, entities and buffer edges, so the pieces are only
// gathered here.
void XMLCALL xmlOnText(void* data, const XML_Char* s, int len) {
  auto* w = static_cast<XMLWalk*>(data);
  if (!w->stopped) w->text.append(s, static_cast<std::size_t>(len));
}

// Comments, processing instructions and both edges of a CDATA section break the text: "a<!--x-->b"
// reaches the handler as "a" and then "b".
void XMLCALL xmlOnMarkup(void* data) { static_cast<XMLWalk*>(data)->flush(); }
void XMLCALL xmlOnComment(void* data, const XML_Char*) { static_cast<XMLWalk*>(data)->flush(); }
void XMLCALL xmlOnPI(void* data, const XML_Char*, const XML_Char*) { static_cast<XMLWalk*>(data)->flush(); }

// The value of `key="..."` inside an XML declaration; found false when absent.
std::string_view xmlDeclValue(std::string_view decl, std::string_view key, bool& found) {
  found = false;
  std::size_t at = 0;
  while ((at = decl.find(key, at)) != std::string_view::npos) {
    std::size_t i = at + key.size();
    // The key must start the declaration or follow white space, so a longer name that merely ends
    // in it does not match.
    const bool boundary = at == 0 || decl[at - 1] == ' ' || decl[at - 1] == '\t' || decl[at - 1] == '\n' ||
                          decl[at - 1] == '\r';
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) ++i;
    if (!boundary || i >= decl.size() || decl[i] != '=') {
      at += key.size();
      continue;
    }
    ++i;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) ++i;
    // A key without a quoted value counts as absent: found stays false.
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    const char q = decl[i];
    const std::size_t end = decl.find(q, i + 1);
    if (end == std::string_view::npos) return {};
    found = true;
    return decl.substr(i + 1, end - i - 1);
  }
  return {};
}

bool xmlIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips a document type declaration (with its internal subset) that opens the
// body; the wrapper element could not hold it.
std::string_view xmlSkipDoctype(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && xmlIsSpace(body[i])) ++i;
  // Entities declared in a skipped doctype stay unknown to the parser, so a reference to one in
  // the body is a syntax error.
  if (body.substr(i, 9) != "<!DOCTYPE") return body;
  // A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
  // "]>">]> the quoted "]>" is passed over, the next '>' is still inside the bracket, and the last
  // one ends it.
  int bracket = 0;
  char quote = 0;
  for (std::size_t j = i + 9; j < body.size(); ++j) {
    const char c = body[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']') {
      --bracket;
    } else if (c == '>' && bracket <= 0) {
      return body.substr(j + 1);
    }
  }
  return {};
}

}  // namespace

// Looks only at the prolog: white space, processing instructions and comments are stepped over,
// and the first other thing decides. The match ignores case.
bool xmlDeclaresDoctype(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::size_t i = 0;
  for (;;) {
    while (i < content.size() && xmlIsSpace(content[i])) ++i;
    const std::string_view rest = content.substr(i);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("<?")) {
      end = rest.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("<!--")) {
      end = rest.find("-->");
      if (end != std::string_view::npos) end += 3;
    } else {
      return rest.size() >= 9 && strutil::EqualFold(rest.substr(0, 9), "<!DOCTYPE");
    }
    // An unterminated comment or instruction leaves nothing after it to find.
    if (end == std::string_view::npos) return false;
    i += end;
  }
}

// The prefix is ignored and the first match wins, so attributes that differ only in prefix cannot
// be told apart. A missing attribute and an empty one both give "".
std::string xmlAttr(const std::vector<XMLAttr>& attrs, std::string_view local) {
  for (const XMLAttr& a : attrs) {
    if (a.Local == local) return std::string(a.Value);
  }
  return {};
}

// Useful only inside a handler; with no walk running it gives an empty span. Text is delivered
// when the next markup arrives, so in a Text handler the span is normally that of the markup, not
// of the text.
XMLSpan xmlCurrentSpan() {
  const XMLWalk* w = currentWalk;
  if (w == nullptr || w->parser == nullptr) return {};
  const auto at = static_cast<std::ptrdiff_t>(XML_GetCurrentByteIndex(w->parser)) + w->base;
  return {static_cast<std::size_t>(std::max<std::ptrdiff_t>(at, 0)),
          static_cast<std::size_t>(std::max(XML_GetCurrentByteCount(w->parser), 0))};
}

// The body is parsed inside a synthetic element, so a fragment with several top-level elements or
// bare text is accepted. True means the whole content was read; a handler that stops the walk
// gives false and leaves error untouched.
bool walkXML(std::string_view content, const XMLHandlers& handlers, std::string* error) {
  // Taken before the byte order mark is dropped, so that spans count from the start of the
  // caller's content.
  const char* const origin = content.data();
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string_view body = content;
  auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  // The white space test keeps <?xml-stylesheet from passing for the declaration. The declaration
  // must be cut off because XML allows it only at the very start, where the wrapper now stands.
  if (body.starts_with("<?xml") && body.size() > 5 && xmlIsSpace(body[5])) {
    const std::size_t end = body.find("?>");
    if (end == std::string_view::npos) return fail("XML syntax error on line 1: unterminated XML declaration");
    const std::string_view decl = body.substr(5, end - 5);
    bool found = false;
    const std::string_view version = xmlDeclValue(decl, "version", found);
    // A declaration without a version passes; only a different one is refused. The encoding is
    // treated the same way.
    if (found && version != "1.0") {
      return fail("xml: unsupported version " + strutil::Quote(version) + "; only version 1.0 is supported");
    }
    const std::string_view encoding = xmlDeclValue(decl, "encoding", found);
    if (found && !strutil::EqualFold(encoding, "utf-8")) {
      return fail("xml: unsupported encoding " + strutil::Quote(encoding) + "; only UTF-8 is supported");
    }
    body.remove_prefix(end + 2);
  }
  body = xmlSkipDoctype(body);
  // Lines of the declaration and doctype the parser never sees.
  int lineOffset = 0;
  for (char c : content.substr(0, content.size() - body.size())) lineOffset += c == '\n';

  XMLWalk walk;
  walk.handlers = &handlers;
  walk.parser = XML_ParserCreate("UTF-8");
  if (!walk.parser) return false;
  static constexpr std::string_view kOpen = "<sellbox-docs>";
  static constexpr std::string_view kClose = "</sellbox-docs>";
  // The parser counts the 14 bytes of the opening wrapper. After a 3-byte mark and no declaration
  // the base is 3 - 14 = -11, so parser index 14, the first body byte, maps to offset 3.
  walk.base = (body.data() - origin) - static_cast<std::ptrdiff_t>(kOpen.size());
  if (const DocumentBudget* budget = currentDocumentBudget()) walk.maxDepth = budget->XMLDepth();
  // A handler may start a walk of its own; the outer one is put back when the inner one ends.
  XMLWalk* const outer = currentWalk;
  currentWalk = &walk;
  XML_SetUserData(walk.parser, &walk);
  XML_SetElementHandler(walk.parser, xmlOnStart, xmlOnEnd);
  XML_SetCharacterDataHandler(walk.parser, xmlOnText);
  XML_SetCdataSectionHandler(walk.parser, xmlOnMarkup, xmlOnMarkup);
  XML_SetCommentHandler(walk.parser, xmlOnComment);
  XML_SetProcessingInstructionHandler(walk.parser, xmlOnPI);
  bool ok = XML_Parse(walk.parser, kOpen.data(), static_cast<int>(kOpen.size()), XML_FALSE) == XML_STATUS_OK;
  // Fed in slices so a part larger than an int can hold still parses.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  // A slice may end in the middle of a tag or character, since expat carries the remainder over to
  // the next call.
  for (std::size_t at = 0; ok && at < body.size(); at += kSlice) {
    const std::string_view part = body.substr(at, kSlice);
    ok = XML_Parse(walk.parser, part.data(), static_cast<int>(part.size()), XML_FALSE) == XML_STATUS_OK;
  }
  if (ok) ok = XML_Parse(walk.parser, kClose.data(), static_cast<int>(kClose.size()), XML_TRUE) == XML_STATUS_OK;
  // Written here because the general message below is skipped for a stopped walk.
  if (walk.tooDeep && error) {
    *error = "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(walk.parser) + lineOffset) +
             ": elements nest past " + std::to_string(walk.maxDepth) + " levels";
  }
  if (!ok && error && !walk.stopped) {
    const XML_Error code = XML_GetErrorCode(walk.parser);
    const auto line = static_cast<long>(XML_GetCurrentLineNumber(walk.parser)) + lineOffset;
    // An element left open shows up as a mismatch with the wrapper's end tag.
    const char* text = code == XML_ERROR_TAG_MISMATCH && XML_GetCurrentByteIndex(walk.parser) >=
                                                             static_cast<XML_Index>(kOpen.size() + body.size())
                           ? "unexpected end of input: element not closed"
                           : XML_ErrorString(code);
    *error = "XML syntax error on line " + std::to_string(line) + ": " + (text ? text : "malformed XML");
  }
  // Text before a fault was read and counts.
  if (!walk.stopped) walk.flush();
  // The last flush comes before this so that its handler can still ask for a span. The pointer has
  // to be reset before the parser it leads to is freed.
  currentWalk = outer;
  XML_ParserFree(walk.parser);
  return ok && !walk.stopped;
}

// Puts U+FFFD in place of what XML 1.0 cannot carry: control characters other than tab, line feed
// and carriage return, broken UTF-8, and U+FFFE and U+FFFF.
std::string xmlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? std::string("\xEF\xBF\xBD") : std::string(1, text[i]);
      ++i;
      continue;
    }
    // The window may also take in the start of the next character, so the valid length is compared
    // with what the lead byte calls for. A cut-off E2 82 fails at both bytes and gives two
    // replacement characters.
    const std::size_t valid = strutil::ValidUTF8Prefix(text.substr(i, std::min<std::size_t>(4, text.size() - i)));
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (valid < len) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, len);
    // These two are well-formed UTF-8 and pass the check above, but XML does not allow them as
    // characters.
    out.append(seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF" ? std::string_view("\xEF\xBF\xBD") : seq);
    i += len;
  }
  return out;
}

namespace {

// Markup: & < > and " as entities, the rest as it is. Text: besides those,
// ' and the white space an attribute value would fold, as character references.
enum class Escapes { Markup, Text };

// A parser turns a raw tab or line feed in an attribute value into a space and a raw carriage
// return into a line feed; character references survive both. Text therefore suits attribute
// values as well as element text.
std::string escapeEntities(std::string_view text, Escapes escapes) {
  const bool all = escapes == Escapes::Text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += all ? "&#34;" : "&quot;"; break;
      case '\'': out += all ? "&#39;" : "'"; break;
      case '\t': out += all ? "&#x9;" : "\t"; break;
      case '\n': out += all ? "&#xA;" : "\n"; break;
      case '\r': out += all ? "&#xD;" : "\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Does not go through xmlChars, so control characters and broken UTF-8 pass unchanged.
std::string escapeXMLMarkup(std::string_view text) { return escapeEntities(text, Escapes::Markup); }

// A letter a, byte 01, '<' and a line feed come out as a, U+FFFD, &lt; and &#xA;.
std::string escapeXMLText(std::string_view text) { return escapeEntities(xmlChars(text), Escapes::Text); }

}  // namespace sellbox::docs

namespace sellbox::docs::xmltree {

namespace {

// Where two addresses are listed, they are the transitional and the strict form of the same OOXML
// namespace, and both must match for files saved either way.
bool uriIn(NS ns, std::string_view uri) {
  switch (ns) {
    case NS::Main:
      return uri == "http://schemas.openxmlformats.org/spreadsheetml/2006/main" ||
             uri == "http://purl.oclc.org/ooxml/spreadsheetml/main";
    case NS::PackageRels: return uri == "http://schemas.openxmlformats.org/package/2006/relationships";
    case NS::ContentTypes: return uri == "http://schemas.openxmlformats.org/package/2006/content-types";
    case NS::Drawing:
      return uri == "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" ||
             uri == "http://purl.oclc.org/ooxml/drawingml/spreadsheetDrawing";
    case NS::ExcelMain: return uri == "http://schemas.microsoft.com/office/excel/2006/main";
    case NS::DocPropsVT:
      return uri == "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes" ||
             uri == "http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes";
    case NS::Any: return true;
  }
  return false;
}

std::string_view localName(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view prefixOf(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? std::string_view() : n.substr(0, colon);
}

// The namespace the element's prefix (or the default) stands for where it
// is; nullopt when nothing in scope declares one.
std::optional<std::string_view> namespaceOf(pugi::xml_node node) {
  // The search goes from the node outwards, so the nearest declaration wins. It ends at the
  // document node, which is not an element.
  const std::string_view prefix = prefixOf(node.name());
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view an(a.name());
      if (!an.starts_with("xmlns")) continue;
      // Without a prefix only the bare "xmlns" (5 characters) fits; for prefix "x" the name must
      // be "xmlns:x", 6 + 1 characters. An empty declared value is returned as an empty address,
      // not as nullopt.
      if (prefix.empty() ? an.size() == 5 : (an.size() == 6 + prefix.size() && an[5] == ':' && an.substr(6) == prefix)) {
        return std::string_view(a.value());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// An element whose prefix nobody declares still matches by local name; only a declared namespace
// of another kind rules it out.
bool is(pugi::xml_node n, NS ns, std::string_view local) {
  if (n.type() != pugi::node_element || localName(n.name()) != local) return false;
  if (ns == NS::Any) return true;
  const auto uri = namespaceOf(n);
  return !uri || uriIn(ns, *uri);
}

// Looks at direct children only and returns the first match, or a null node that tests false.
pugi::xml_node child(pugi::xml_node parent, NS ns, std::string_view local) {
  for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
    if (is(n, ns, local)) return n;
  }
  return {};
}

// Takes over the parent's prefix so that the new element falls in the parent's namespace: under
// "x:row", "c" becomes "x:c".
std::string qname(pugi::xml_node parent, std::string_view local) {
  const std::string_view prefix = prefixOf(parent.name());
  return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

// Appends after the existing children; where the schema fixes an order, the caller has to see to
// it.
pugi::xml_node addChild(pugi::xml_node parent, std::string_view local) {
  return parent.append_child(qname(parent, local).c_str());
}

// Joins the element's own text and CDATA but not that of nested elements: <t>a<b>c</b>d</t> gives
// "ad".
std::string textOf(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Replaces the whole content: unless the only child is a plain text node, which is reused, child
// elements are removed too.
void setText(pugi::xml_node n, const std::string& text) {
  pugi::xml_node first = n.first_child();
  if (first && first.type() == pugi::node_pcdata && !first.next_sibling()) {
    first.set_value(text.c_str(), text.size());
    return;
  }
  while (n.first_child()) n.remove_child(n.first_child());
  n.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
}

// Visits the elements below top in document order without recursion, so deep nesting costs no
// stack. The skip element is itself visited but not entered, and a null skip leaves nothing out.
// The next step is read from the node after fn returns, so fn may change its content but must not
// remove the node.
void forEachElement(pugi::xml_node top, pugi::xml_node skip, const std::function<void(pugi::xml_node)>& fn) {
  pugi::xml_node n = top.first_child();
  while (n) {
    const bool element = n.type() == pugi::node_element;
    if (element) fn(n);
    if (element && n != skip && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != top && !n.next_sibling()) n = n.parent();
    if (!n || n == top) break;
    n = n.next_sibling();
  }
}

// Counts element levels below top, without top itself: for a document holding <a><b/></a> it gives
// 2. Like forEachElement it loops instead of recursing, since its input may be nested deeply.
std::size_t depthOf(pugi::xml_node top) {
  std::size_t depth = 0, deepest = 0;
  pugi::xml_node n = top.first_child();
  while (n) {
    if (n.type() == pugi::node_element) deepest = std::max(deepest, depth + 1);
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      ++depth;
      continue;
    }
    // Each climb takes back one descent. Reaching top steps once more than was descended and wraps
    // the unsigned depth, but the loop ends there and the value is not used again.
    while (n && n != top && !n.next_sibling()) {
      n = n.parent();
      --depth;
    }
    if (!n || n == top) break;
    n = n.next_sibling();
  }
  return deepest;
}

std::string serialize(const pugi::xml_document& doc) {
  // Collects the output, which pugixml hands over in chunks.
  struct Writer : pugi::xml_writer {
    std::string Out;
    void write(const void* data, std::size_t size) override { Out.append(static_cast<const char*>(data), size); }
  } w;
  // Raw format adds no indents or line breaks, which would read back as text. The other flag keeps
  // pugixml from adding a declaration of its own.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // A carriage return in text came from a character reference (the parser
  // turns literal ones into line feeds): written raw it would read back as a
  // line feed.
  if (w.Out.find('\r') == std::string::npos) return std::move(w.Out);
  // Working on the finished output covers the whole document in one pass, and the copy is made
  // only when a carriage return is present.
  std::string out;
  out.reserve(w.Out.size() + 16);
  for (char c : w.Out) {
    if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace sellbox::docs::xmltree
