/*
 * Walks XML text held in memory with expat and hands its elements, attributes and text to the
 * caller's handlers. walkXML checks and strips the byte order mark, declaration and document type,
 * then feeds the rest between the tags of a synthetic wrapper element. The expat callbacks share
 * one XMLWalk, gather character data in it and flush that as a single run before the next markup
 * is reported. A handler that returns false stops the walk. xmlCurrentSpan finds the running walk
 * through a thread-local pointer, so it has an answer only while walkXML is running on the same
 * thread.
 */
#include "docs/xml.hpp"

#include <expat.h>

#include <algorithm>

#include "docs/budget.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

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

  // XML_FALSE makes the stop final, so XML_Parse fails as aborted. Expat may still deliver a
  // callback after this, which is why `stopped` is tested again wherever a handler could be
  // called.
  void stop() {
    if (stopped) return;
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
  // The run is cleared even when there is no Text handler, so it cannot spill into the next one.
  void flush() {
    if (stopped || text.empty()) return;
    if (handlers->Text && !handlers->Text(text)) stop();
    text.clear();
  }
};

// walkXML saves the outer value and puts it back, so a handler may itself start a walk.
thread_local XMLWalk* currentWalk = nullptr;

// Splits at the last colon: `w:p` gives prefix `w` and local name `p`; without a colon the prefix
// is empty. Both views point into `name` and live no longer than it does.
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
  // Pending text precedes this tag in the document, so its handler runs first. It may stop the
  // walk, hence the second test of `stopped` below.
  w->flush();
  ++w->depth;
  // The wrapper element is not the document's.
  if (static_cast<std::size_t>(w->depth) > w->maxDepth + 1) {
    // With a limit of 2, depths 2 and 3 are the document's own levels and depth 4 is refused.
    w->tooDeep = true;
    refuseDocumentDepth("XML elements nest past " + std::to_string(w->maxDepth) + " levels at line " +
                        std::to_string(XML_GetCurrentLineNumber(w->parser)));
    w->stop();
    return;
  }
  if (w->depth == 1 || w->stopped || !w->handlers->Start) return;
  // The views put in here point at expat's strings, which last only for this callback; a handler
  // must copy what it wants to keep.
  w->attrs.clear();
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
  // Takes the level of the element being closed, before the decrement, so 1 means the wrapper.
  const int depth = w->depth--;
  if (depth == 1 || w->stopped || !w->handlers->End) return;
  if (!w->handlers->End(xmlLocalName(name))) w->stop();
}

// Expat may deliver one text in pieces, for instance around line breaks, entities and slice ends;
// they are joined here and reported by flush.
void XMLCALL xmlOnText(void* data, const XML_Char* s, int len) {
  auto* w = static_cast<XMLWalk*>(data);
  if (!w->stopped) w->text.append(s, static_cast<std::size_t>(len));
}

// Both ends of a CDATA section break a run, as do comments and processing instructions: a comment
// between `a` and `b` gives two Text calls.
void XMLCALL xmlOnMarkup(void* data) { static_cast<XMLWalk*>(data)->flush(); }
void XMLCALL xmlOnComment(void* data, const XML_Char*) { static_cast<XMLWalk*>(data)->flush(); }
void XMLCALL xmlOnPI(void* data, const XML_Char*, const XML_Char*) { static_cast<XMLWalk*>(data)->flush(); }

// The value of `key="..."` inside an XML declaration; found false when absent.
std::string_view xmlDeclValue(std::string_view decl, std::string_view key, bool& found) {
  found = false;
  std::size_t at = 0;
  while ((at = decl.find(key, at)) != std::string_view::npos) {
    std::size_t i = at + key.size();
    // The key must open the declaration or follow white space, so `version` does not match the
    // tail of a longer name.
    const bool boundary = at == 0 || decl[at - 1] == ' ' || decl[at - 1] == '\t' || decl[at - 1] == '\n' ||
                          decl[at - 1] == '\r';
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) ++i;
    if (!boundary || i >= decl.size() || decl[i] != '=') {
      at += key.size();
      continue;
    }
    ++i;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\n' || decl[i] == '\r')) ++i;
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
  if (body.substr(i, 9) != "<!DOCTYPE") return body;
  int bracket = 0;
  char quote = 0;
  for (std::size_t j = i + 9; j < body.size(); ++j) {
    const char c = body[j];
    // Inside quotes, brackets and `>` are plain text; inside the internal subset, `>` closes just
    // one inner declaration. The doctype ends at the first `>` outside both.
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

// Steps over white space, processing instructions (the XML declaration has the same form) and
// comments, then tests what comes next, in any letter case. An unclosed comment or instruction
// gives false.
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
    if (end == std::string_view::npos) return false;
    i += end;
  }
}

// The prefix is ignored and the first match wins. A missing attribute and an empty one both give
// an empty string.
std::string xmlAttr(const std::vector<XMLAttr>& attrs, std::string_view local) {
  for (const XMLAttr& a : attrs) {
    if (a.Local == local) return std::string(a.Value);
  }
  return {};
}

XMLSpan xmlCurrentSpan() {
  const XMLWalk* w = currentWalk;
  if (w == nullptr || w->parser == nullptr) return {};
  // Expat's index counts from the wrapper's opening tag; `base` turns it into an offset in the
  // caller's content. When markup triggers a Text call, the span is that of the markup which ended
  // the text.
  const auto at = static_cast<std::ptrdiff_t>(XML_GetCurrentByteIndex(w->parser)) + w->base;
  return {static_cast<std::size_t>(std::max<std::ptrdiff_t>(at, 0)),
          static_cast<std::size_t>(std::max(XML_GetCurrentByteCount(w->parser), 0))};
}

bool walkXML(std::string_view content, const XMLHandlers& handlers, std::string* error) {
  const char* const origin = content.data();
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::string_view body = content;
  auto fail = [&](std::string message) {
    if (error) *error = std::move(message);
    return false;
  };
  // The white space test keeps an instruction such as `<?xml-stylesheet` from being taken for the
  // declaration.
  if (body.starts_with("<?xml") && body.size() > 5 && xmlIsSpace(body[5])) {
    const std::size_t end = body.find("?>");
    if (end == std::string_view::npos) return fail("XML syntax error on line 1: unterminated XML declaration");
    const std::string_view decl = body.substr(5, end - 5);
    bool found = false;
    const std::string_view version = xmlDeclValue(decl, "version", found);
    if (found && version != "1.0") {
      return fail("xml: unsupported version " + strutil::Quote(version) + "; only version 1.0 is supported");
    }
    const std::string_view encoding = xmlDeclValue(decl, "encoding", found);
    if (found && !strutil::EqualFold(encoding, "utf-8")) {
      return fail("xml: unsupported encoding " + strutil::Quote(encoding) + "; only UTF-8 is supported");
    }
    // Expat accepts a declaration only at the very start of its input, where the wrapper's tag now
    // stands, so it has to go.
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
  // The opening tag is 14 bytes long. With nothing stripped, base is -14 and parser index 14 maps
  // to offset 0; after a 3-byte byte order mark, base is -11 and index 14 maps to 3.
  walk.base = (body.data() - origin) - static_cast<std::ptrdiff_t>(kOpen.size());
  if (const DocumentBudget* budget = currentDocumentBudget()) walk.maxDepth = budget->XMLDepth();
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
  for (std::size_t at = 0; ok && at < body.size(); at += kSlice) {
    const std::string_view part = body.substr(at, kSlice);
    ok = XML_Parse(walk.parser, part.data(), static_cast<int>(part.size()), XML_FALSE) == XML_STATUS_OK;
  }
  if (ok) ok = XML_Parse(walk.parser, kClose.data(), static_cast<int>(kClose.size()), XML_TRUE) == XML_STATUS_OK;
  if (walk.tooDeep && error) {
    *error = "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(walk.parser) + lineOffset) +
             ": elements nest past " + std::to_string(walk.maxDepth) + " levels";
  }
  // A walk stopped by a handler also makes XML_Parse fail, but that is no syntax error, so `error`
  // is left alone.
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
  // Comes after the last flush, whose Text handler may still ask for xmlCurrentSpan, and before
  // the parser that function reads is freed.
  currentWalk = outer;
  XML_ParserFree(walk.parser);
  // The last flush can stop the walk after a successful parse, so both conditions count.
  return ok && !walk.stopped;
}

}  // namespace sellbox::docs
