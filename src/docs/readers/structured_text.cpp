// YAML, XML and HTML read into outlines and text: YAML and XML by line scans,
// patterns and the XML tokenizer, HTML through its parser after the page is
// decoded from the charset it declares. Malformed input never fails.
#include "docs/readers/structured_text.hpp"

#include <gumbo.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "docs/budget.hpp"
#include "docs/package/xml.hpp"
#include "docs/patterns.hpp"
#include "docs/readers/text_tables.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::docs {
namespace {

constexpr std::size_t kXMLMaxPaths = 50;

std::string stJoinFields(std::string_view text) { return strutil::Join(unicodeFields(text), " "); }

}  // namespace

namespace {

// Whether `rest`, what follows a key's colon or an item's dash, opens a block
// scalar (| or > with its indicators), after an anchor or tag and before a
// comment.
bool yamlOpensBlockScalar(std::string_view rest) {
  const std::vector<std::string> words = unicodeFields(rest);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("#")) return false;
    const bool last = i + 1 == words.size() || words[i + 1].starts_with("#");
    if (last) {
      if (w[0] != '|' && w[0] != '>') return false;
      return std::all_of(w.begin() + 1, w.end(), [](char c) { return c == '+' || c == '-' || strutil::IsASCIIDigit(c); });
    }
    if (w[0] != '&' && w[0] != '!') return false;
  }
  return false;
}

}  // namespace

std::vector<Heading> yamlOutline(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  std::string key;
  // While inside a block scalar, the column its lines must pass: its text
  // is text, whatever looks like a key in it.
  std::optional<std::size_t> blockAbove;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string trimmed = trimSpace(line);
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (blockAbove) {
      if (trimmed.empty() || indent > *blockAbove) continue;
      blockAbove.reset();
    }
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    // The node's column: where the key (or an item's value) starts.
    std::size_t column = indent;
    if (column < line.size() && line[column] == '-') {
      const std::size_t dash = column++;
      while (column < line.size() && (line[column] == ' ' || line[column] == '\t')) ++column;
      if (yamlOpensBlockScalar(std::string_view(line).substr(column))) {
        blockAbove = dash;
        continue;
      }
    }
    if (!re2::RE2::PartialMatch(line, reYAMLKey(), &key)) continue;
    const int level = std::min(static_cast<int>(indent / 2) + 1, 6);
    out.push_back({"h" + std::to_string(out.size() + 1), level, key, static_cast<int>(i + 1)});
    const std::size_t colon = line.find(':', column + key.size());
    if (colon != std::string::npos && yamlOpensBlockScalar(std::string_view(line).substr(colon + 1))) {
      blockAbove = column;
    }
  }
  return out;
}

std::vector<std::string> yamlKeys(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const Heading& h : yamlOutline(lines)) {
    if (h.Level == 1 && seen.insert(h.Text).second) keys.push_back(h.Text);
  }
  return keys;
}

ParsedDocument parseYAMLDocument(std::string_view content) {
  ParsedDocument doc;
  doc.Text = std::string(content);
  doc.Lines = splitLines(content);
  doc.Headings = yamlOutline(doc.Lines);
  return doc;
}

StructureInfo inspectXML(std::string_view content, std::vector<std::size_t>* pathOffsets) {
  StructureInfo info;
  info.Kind = "xml";
  std::vector<std::string> stack;
  std::set<std::string> paths, namespaces;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (info.Root.empty()) info.Root = std::string(local);
    for (const XMLAttr& a : attrs) {
      std::string entry;
      if (a.Prefix == "xmlns") {
        entry = std::string(a.Local) + "=" + std::string(a.Value);
      } else if (a.Prefix.empty() && a.Local == "xmlns") {
        entry = std::string(a.Value);
      } else {
        continue;
      }
      if (!entry.empty() && namespaces.insert(entry).second) info.Namespaces.push_back(entry);
    }
    stack.emplace_back(local);
    const std::string path = "/" + strutil::Join(stack, "/");
    if (paths.insert(path).second) {
      info.Paths.push_back(path);
      if (pathOffsets) pathOffsets->push_back(xmlCurrentSpan().Offset);
      if (info.Paths.size() >= kXMLMaxPaths) return false;
    }
    return true;
  };
  h.End = [&](std::string_view local) {
    if (!stack.empty() && stack.back() == local) stack.pop_back();
    return true;
  };
  walkXML(content, h);
  return info;
}

ParsedDocument parseXMLDocument(std::string_view content) {
  ParsedDocument doc;
  const StructureInfo info = inspectXML(content, &doc.HeadingOffsets);
  XMLHandlers h;
  h.Text = [&](std::string_view text) {
    std::string t = trimSpace(text);
    if (!t.empty()) doc.Lines.push_back(std::move(t));
    return true;
  };
  walkXML(content, h);
  doc.Text = joinLines(doc.Lines);
  for (std::size_t i = 0; i < info.Paths.size(); ++i) {
    const std::string& p = info.Paths[i];
    const int slashes = static_cast<int>(std::count(p.begin(), p.end(), '/'));
    // Appended rather than "h" + text: g++ 12 misreads that form as an overlapping copy.
    std::string id = "h";
    id += std::to_string(i + 1);
    // The line of the source where the path's first element opens.
    const int line = i < doc.HeadingOffsets.size() ? lineOfOffset(content, doc.HeadingOffsets[i]) : 0;
    doc.Headings.push_back({std::move(id), std::clamp(slashes, 1, 6), p, line});
  }
  doc.HeadingOffsets.resize(doc.Headings.size());
  return doc;
}

namespace {

// What one parse of an HTML page gives: the parser builds the tree as a
// browser does (comments, scripts and character references dealt with by
// the standard's rules), and one walk in document order collects the rest.
struct HTMLView {
  std::string Title;
  std::vector<Heading> Headings;
  std::vector<TableInfo> Tables;
  struct Link {
    std::string Target, Text;
  };
  std::vector<Link> Links;
  // The body in document order: runs of text (a line feed at every block
  // boundary) and, between them, each heading in its place.
  struct Piece {
    int HeadingIndex = -1;  // into Headings; -1 for a text run or a table
    std::string Text;
    int TableIndex = -1;  // into Tables, for a table in its place
    bool Verbatim = false;  // a <pre> block's text as written
  };
  std::vector<Piece> Body;
  // For each heading, the piece of Body it stands in: its own, or for a
  // heading inside another heading or a table, that one's; -1 for none.
  std::vector<int> HeadingPieces;
};

const GumboVector* htmlChildren(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

bool htmlSkipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE;
}

bool htmlBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_BR:
    case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FORM: case GUMBO_TAG_HR: case GUMBO_TAG_TABLE: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_BODY:
    case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD: case GUMBO_TAG_TITLE: case GUMBO_TAG_LEGEND:
      return true;
    default:
      return false;
  }
}

int htmlHeadingLevel(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

bool htmlCollectTable(const GumboNode* table, std::vector<TableInfo>& tables);

// The text under `node`, a blank at every element's edges, scripts and
// styles left out. With `tables` (a table cell's text), each table nested in
// it is collected on its own and named in its place ("[table_2]").
void htmlAppendText(const GumboNode* node, std::string& out, std::vector<TableInfo>* tables = nullptr) {
  switch (node->type) {
    case GUMBO_NODE_TEXT: case GUMBO_NODE_CDATA: case GUMBO_NODE_WHITESPACE:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
      if (tables != nullptr && node->v.element.tag == GUMBO_TAG_TABLE) {
        const std::size_t index = tables->size();
        if (htmlCollectTable(node, *tables)) out += " [table_" + std::to_string(index + 1) + "] ";
        return;
      }
      if (htmlSkipped(node->v.element.tag)) return;
      break;
    case GUMBO_NODE_DOCUMENT:
      break;
    default:
      return;
  }
  const GumboVector* children = htmlChildren(node);
  // Inline elements join their text as a browser shows it: "Sec<small>ond"
  // is one word.
  const bool edge = node->type != GUMBO_NODE_ELEMENT || htmlBlock(node->v.element.tag);
  if (edge) out += ' ';
  for (unsigned i = 0; i < children->length; ++i) {
    htmlAppendText(static_cast<const GumboNode*>(children->data[i]), out, tables);
  }
  if (edge) out += ' ';
}

// The text under a <pre> as written: its line ends and blanks kept, a <br>
// a line end.
void htmlAppendVerbatim(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT: case GUMBO_NODE_CDATA: case GUMBO_NODE_WHITESPACE:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
      if (node->v.element.tag == GUMBO_TAG_BR) {
        out += '\n';
        return;
      }
      if (htmlSkipped(node->v.element.tag)) return;
      break;
    default:
      return;
  }
  const GumboVector* children = htmlChildren(node);
  for (unsigned i = 0; i < children->length; ++i) {
    htmlAppendVerbatim(static_cast<const GumboNode*>(children->data[i]), out);
  }
}

// The words under `node`, joined by single blanks.
std::string htmlNodeText(const GumboNode* node) {
  std::string raw;
  htmlAppendText(node, raw);
  return stJoinFields(raw);
}

// The rows of `table`, through its sections but not into a table nested in
// one of its cells, which is collected after it; a row without cells is
// dropped.
void htmlCollectRows(const GumboNode* node, std::vector<std::vector<std::string>>& rows,
                     std::vector<TableInfo>& tables) {
  const GumboVector* children = htmlChildren(node);
  for (unsigned i = 0; i < children->length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children->data[i]);
    if (child->type != GUMBO_NODE_ELEMENT) continue;
    const GumboTag tag = child->v.element.tag;
    if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
      htmlCollectRows(child, rows, tables);
    } else if (tag == GUMBO_TAG_TR) {
      std::vector<std::string> cells;
      const GumboVector& cellNodes = child->v.element.children;
      for (unsigned j = 0; j < cellNodes.length; ++j) {
        const auto* cell = static_cast<const GumboNode*>(cellNodes.data[j]);
        if (cell->type != GUMBO_NODE_ELEMENT) continue;
        if (cell->v.element.tag != GUMBO_TAG_TD && cell->v.element.tag != GUMBO_TAG_TH) continue;
        std::string raw;
        htmlAppendText(cell, raw, &tables);
        std::string text = stJoinFields(raw);
        if (!chargeDocumentText(text.size())) return;
        cells.push_back(std::move(text));
      }
      if (!cells.empty()) rows.push_back(std::move(cells));
    }
  }
}

// Collects `table` into `tables` where it opens, before the tables nested
// in its cells; true when it has rows (one without gives its place back).
bool htmlCollectTable(const GumboNode* table, std::vector<TableInfo>& tables) {
  if (!chargeDocumentRecord(0)) return false;
  const std::size_t index = tables.size();
  tables.emplace_back();
  std::vector<std::vector<std::string>> rows;
  htmlCollectRows(table, rows, tables);
  if (rows.empty()) {
    // Without a cell it nests nothing: it is the last one collected.
    tables.erase(tables.begin() + static_cast<std::ptrdiff_t>(index), tables.end());
    return false;
  }
  TableInfo& t = tables[index];
  t.Columns = rows.front();
  t.Rows.assign(rows.begin() + 1, rows.end());
  t.RowCount = static_cast<int>(rows.size()) - 1;
  t.Delimiter = "html";
  return true;
}

// The text run that the body's next text joins.
std::string& htmlBodyText(HTMLView& view) {
  if (view.Body.empty() || view.Body.back().HeadingIndex >= 0 || view.Body.back().TableIndex >= 0 ||
      view.Body.back().Verbatim) {
    view.Body.emplace_back();
  }
  return view.Body.back().Text;
}

// Where the walk is: `muted` while under an element whose text the body
// carries otherwise (a heading, which stands in its place as a whole, the
// title, and a table, whose cells it shows as a table in its place);
// `inTable` under a table already collected.
struct HTMLWalkPlace {
  bool muted = false;
  bool inTable = false;
  // Inside a list: how deep, whether it is numbered, and its items so far.
  int listDepth = 0;
  bool ordered = false;
  int* items = nullptr;
};

// Marks the start of a list item's line in a text run, once per level of
// nesting, before the item's marker: never white space, so it survives the
// joining of words.
constexpr char kHTMLListIndent = '\x02';

void htmlWalk(const GumboNode* node, HTMLView& view, HTMLWalkPlace at) {
  if (documentBudgetSpent()) return;
  switch (node->type) {
    case GUMBO_NODE_TEXT: case GUMBO_NODE_CDATA: case GUMBO_NODE_WHITESPACE:
      // A source line end inside a paragraph is a blank, as a browser shows
      // it; only block edges end lines.
      if (!at.muted) {
        std::string& run = htmlBodyText(view);
        for (const char* c = node->v.text.text; *c != '\0'; ++c) run += *c == '\n' || *c == '\r' ? ' ' : *c;
      }
      return;
    case GUMBO_NODE_ELEMENT: case GUMBO_NODE_DOCUMENT:
      break;
    default:
      return;  // comments
  }
  const GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
  if (htmlSkipped(tag)) {
    if (!at.muted) htmlBodyText(view) += ' ';
    return;
  }
  if (tag == GUMBO_TAG_TITLE) {
    if (view.Title.empty()) view.Title = htmlNodeText(node);
    at.muted = true;
  }
  if (const int level = htmlHeadingLevel(tag); level > 0) {
    std::string text = htmlNodeText(node);
    if (!chargeDocumentRecord(text.size())) return;
    const int n = static_cast<int>(view.Headings.size()) + 1;
    view.Headings.push_back({"h" + std::to_string(n), level, std::move(text), n});
    // A heading inside a heading is text of the outer one.
    if (!at.muted) view.Body.push_back({n - 1, {}});
    view.HeadingPieces.push_back(static_cast<int>(view.Body.size()) - 1);
    at.muted = true;
  }
  if (tag == GUMBO_TAG_A) {
    if (const GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href")) {
      std::string target = trimSpace(href->value);
      if (!target.empty() && chargeDocumentRecord(target.size())) {
        view.Links.push_back({std::move(target), htmlNodeText(node)});
      }
    }
  }
  if (tag == GUMBO_TAG_TABLE && !at.inTable) {
    // Numbered in the order tables open, an outer one before those nested
    // in its cells, and shown once, in its place.
    const std::size_t first = view.Tables.size();
    if (htmlCollectTable(node, view.Tables)) {
      for (std::size_t i = first; i < view.Tables.size() && !at.muted; ++i) {
        view.Body.push_back({-1, {}, static_cast<int>(i)});
      }
      at.muted = true;
      at.inTable = true;
    }
  }
  if (tag == GUMBO_TAG_PRE && !at.muted) {
    std::string text;
    htmlAppendVerbatim(node, text);
    if (!chargeDocumentText(text.size())) return;
    HTMLView::Piece piece;
    piece.Text = std::move(text);
    piece.Verbatim = true;
    view.Body.push_back(std::move(piece));
    return;
  }
  const bool block = htmlBlock(tag);
  if (block && !at.muted) htmlBodyText(view) += '\n';
  int items = 0;
  if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
    ++at.listDepth;
    at.ordered = tag == GUMBO_TAG_OL;
    at.items = &items;
  }
  if (tag == GUMBO_TAG_LI && at.items != nullptr && !at.muted) {
    ++*at.items;
    std::string& run = htmlBodyText(view);
    run.append(static_cast<std::size_t>(at.listDepth), kHTMLListIndent);
    run += at.ordered ? std::to_string(*at.items) + ". " : std::string("- ");
  }
  const GumboVector* children = htmlChildren(node);
  for (unsigned i = 0; i < children->length; ++i) {
    htmlWalk(static_cast<const GumboNode*>(children->data[i]), view, at);
  }
  if (block && !at.muted) htmlBodyText(view) += '\n';
}

// Elements whose end tag a page may leave out, which the parser closes by
// itself, and those that hold no content: neither nests.
bool htmlNestsNothing(std::string_view tag) {
  static const std::set<std::string_view> tags = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track",
      "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "thead", "tbody", "tfoot", "colgroup",
      "caption", "rp", "rt", "html", "head", "body"};
  return tags.contains(tag);
}

// How deep the page's elements nest, as far as its tags show, in one pass:
// the parser's work per tag grows with the depth it is at, and its tree is
// walked to that depth.
std::size_t htmlNestingDepth(std::string_view html) {
  std::size_t depth = 0, deepest = 0;
  std::string tag;
  for (std::size_t i = html.find('<'); i != std::string_view::npos && i + 1 < html.size(); i = html.find('<', i)) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = html[i + 1] == '/';
    std::size_t j = i + (closing ? 2 : 1);
    tag.clear();
    while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j]))) {
      tag += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j])));
      ++j;
    }
    if (tag.empty()) {
      i = j;
      continue;
    }
    // The tag's end, past quoted attribute values.
    char quote = 0;
    while (j < html.size() && (quote != 0 || html[j] != '>')) {
      if (quote != 0 && html[j] == quote) quote = 0;
      else if (quote == 0 && (html[j] == '"' || html[j] == '\'')) quote = html[j];
      ++j;
    }
    const bool selfClosing = j > 0 && j < html.size() && html[j - 1] == '/';
    i = j;
    if (htmlNestsNothing(tag)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    if (tag == "script" || tag == "style" || tag == "textarea" || tag == "title" || tag == "xmp") {
      const std::size_t end = html.find("</", i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (!selfClosing) deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

// How far into a page its charset declaration is looked for, as browsers
// look for it before they parse.
constexpr std::size_t kHTMLCharsetWindow = 1024;

// The charset the page's first bytes declare (<meta charset>, or a
// Content-Type <meta> naming one), lower-cased; empty when none.
std::string htmlDeclaredCharset(std::string_view content) {
  const std::string head = strutil::Lower(content.substr(0, kHTMLCharsetWindow));
  for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const std::size_t end = head.find('>', at);
    const std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t key = tag.find("charset");
    if (key == std::string_view::npos) continue;
    std::size_t i = key + 7;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '=' || tag[i] == '"' || tag[i] == '\'')) ++i;
    std::size_t j = i;
    while (j < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[j])) || tag[j] == '-' || tag[j] == '_' ||
                              tag[j] == ':' || tag[j] == '.')) {
      ++j;
    }
    if (j > i) return std::string(tag.substr(i, j - i));
  }
  return {};
}

}  // namespace

// The page as UTF-8 when it declares another charset and its bytes are no
// UTF-8: read in the charset it names (the Chinese labels as GB18030, their
// superset; Latin-1 as windows-1252, as browsers read them). nullopt leaves
// the bytes as they are: UTF-8 already, no declaration, or a charset this
// reader does not know.
namespace {
// The converter name of the charset a page declares: the Chinese labels as
// GB18030, their superset; Latin-1 as windows-1252, as browsers read them.
std::string htmlConverterName(std::string_view content) {
  std::string charset = htmlDeclaredCharset(content);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return {};
  if (charset == "gb2312" || charset == "gbk" || charset == "x-gbk" || charset == "gb_2312-80") charset = "gb18030";
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    charset = "windows-1252";
  }
  return charset;
}
}  // namespace

std::string htmlReadCharset(std::string_view content) {
  if (strutil::ValidUTF8(content)) return {};
  const std::string charset = htmlConverterName(content);
  if (charset.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return {};
  ucnv_close(from);
  return charset;
}

std::optional<std::string> htmlInDeclaredCharset(std::string_view content) {
  if (strutil::ValidUTF8(content)) return std::nullopt;
  const std::string charset = htmlConverterName(content);
  if (charset.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || from == nullptr) return std::nullopt;
  std::unique_ptr<UConverter, void (*)(UConverter*)> owned(from, ucnv_close);
  // Each byte becomes at most one UTF-16 unit, a UTF-16 unit at most three bytes.
  if (!chargeDocumentHolding(content.size() * 5)) return std::nullopt;
  std::u16string wide(content.size() + 1, u'\0');
  const int32_t units = ucnv_toUChars(from, wide.data(), static_cast<int32_t>(wide.size()), content.data(),
                                      static_cast<int32_t>(content.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), units, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

HTMLView htmlView(std::string_view content) {
  HTMLView view;
  const std::optional<std::string> decoded = htmlInDeclaredCharset(content);
  if (decoded) content = *decoded;
  // The tree costs a few times the page; the page pays once for it.
  if (!chargeDocument(content.size())) return view;
  if (htmlNestingDepth(content) > kMaxHTMLDepth) {
    refuseDocumentDepth("HTML elements nest past " + std::to_string(kMaxHTMLDepth) + " levels");
    return view;
  }
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, content.data(), content.size());
  if (output == nullptr) return view;
  htmlWalk(output->document, view, {});
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  for (std::size_t i = 0; i < view.Tables.size(); ++i) view.Tables[i].ID = "table_" + std::to_string(i + 1);
  return view;
}

std::vector<std::string> htmlLinkEntries(const HTMLView& view) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const HTMLView::Link& m : view.Links) {
    std::string entry = m.Text.empty() ? m.Target : m.Text + " -> " + m.Target;
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

// The body's text lines in document order, each with its words joined by
// single blanks; every line is kept, repeated ones too.
std::vector<std::string> htmlRunLines(const std::string& run) {
  std::vector<std::string> out;
  for (const std::string& raw : splitLines(run)) {
    std::string line = stJoinFields(raw);
    if (line.empty()) continue;
    // A list item: its marker as written, indented by its level; any other
    // line is text, whatever it begins with.
    std::size_t depth = 0;
    while (depth < line.size() && line[depth] == kHTMLListIndent) ++depth;
    std::string_view rest = std::string_view(line).substr(depth);
    std::size_t marker = 0;
    if (rest.starts_with("- ")) {
      marker = 2;
    } else {
      while (marker < rest.size() && strutil::IsASCIIDigit(rest[marker])) ++marker;
      marker = marker > 0 && rest.substr(marker).starts_with(". ") ? marker + 2 : 0;
    }
    std::string text;
    if (depth > 0 && marker > 0) {
      text = std::string((depth - 1) * 4, ' ') + std::string(rest.substr(0, marker)) +
             escapeMarkdownLineStart(rest.substr(marker));
    } else {
      text = escapeMarkdownLineStart(rest);
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A <pre> block's text in a fence longer than any run of backticks it
// holds, its lines and their indentation as written.
std::string htmlFence(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '`') ++run;
    longest = std::max(longest, run);
    i += run > 0 ? run : 1;
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  // A line end just after <pre> is not the block's text.
  if (text.starts_with("\r\n")) text.remove_prefix(2);
  else if (text.starts_with('\n')) text.remove_prefix(1);
  std::string body(text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return fence + "\n" + body + "\n" + fence;
}

std::vector<std::string> htmlBodyLines(const HTMLView& view) {
  std::vector<std::string> out;
  for (const HTMLView::Piece& p : view.Body) {
    if (p.HeadingIndex >= 0 || p.TableIndex >= 0) continue;
    for (std::string& line : htmlRunLines(p.Text)) out.push_back(std::move(line));
  }
  return out;
}

StructureInfo htmlStructure(const HTMLView& view) {
  StructureInfo info;
  info.Kind = "html";
  info.Title = view.Title;
  info.Links = htmlLinkEntries(view);
  for (const Heading& h : view.Headings) info.Paths.push_back(std::string(h.Level, '#') + " " + h.Text);
  return info;
}

// With `headingLines`, the line of the text returned that each heading of
// the view is written on.
std::string htmlMarkdown(const HTMLView& view, std::vector<int>* headingLines = nullptr) {
  std::string out;
  std::vector<std::size_t> pieceAt(view.Body.size(), 0);
  if (!view.Title.empty()) out += "# " + view.Title + "\n\n";
  // The whole body in document order: each heading above its own text, each
  // table in its place.
  for (std::size_t k = 0; k < view.Body.size(); ++k) {
    const HTMLView::Piece& p = view.Body[k];
    pieceAt[k] = out.size();
    if (p.TableIndex >= 0) {
      const TableInfo& t = view.Tables[static_cast<std::size_t>(p.TableIndex)];
      out += "## Table " + std::to_string(p.TableIndex + 1) + "\n\n" + markdownTable(t.Columns, t.Rows) + "\n\n";
      continue;
    }
    if (p.HeadingIndex >= 0) {
      const Heading& h = view.Headings[static_cast<std::size_t>(p.HeadingIndex)];
      out += std::string(std::max(h.Level, 1), '#') + " " + h.Text + "\n\n";
      continue;
    }
    if (p.Verbatim) {
      out += htmlFence(p.Text) + "\n\n";
      continue;
    }
    for (const std::string& line : htmlRunLines(p.Text)) out += line + "\n\n";
  }
  const std::vector<std::string> links = htmlLinkEntries(view);
  if (!links.empty()) {
    out += "## Links\n\n";
    for (const std::string& l : links) out += "- " + l + "\n";
  }
  const std::string_view trimmed = strutil::TrimSpace(out);
  std::string text(trimmed);
  if (headingLines) {
    // The text is `out` without its leading white space: each heading's
    // line counts the line ends between that and the heading.
    const std::size_t lead = trimmed.empty() ? out.size() : static_cast<std::size_t>(trimmed.data() - out.data());
    headingLines->clear();
    for (std::size_t i = 0; i < view.Headings.size(); ++i) {
      const int piece = i < view.HeadingPieces.size() ? view.HeadingPieces[i] : -1;
      const std::size_t offset = piece >= 0 ? pieceAt[static_cast<std::size_t>(piece)] : 0;
      headingLines->push_back(offset < lead ? 1 : lineOfOffset(std::string_view(out).substr(lead), offset - lead));
    }
  }
  return text;
}

}  // namespace

std::string cleanHTMLText(std::string_view fragment) {
  if (fragment.find_first_of("<&") == std::string_view::npos) return stJoinFields(fragment);
  if (htmlNestingDepth(fragment) > kMaxHTMLDepth) {
    refuseDocumentDepth("HTML elements nest past " + std::to_string(kMaxHTMLDepth) + " levels");
    return {};
  }
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, fragment.data(), fragment.size());
  if (output == nullptr) return {};
  std::string text = htmlNodeText(output->document);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return text;
}

std::string htmlTitle(std::string_view content) { return htmlView(content).Title; }
namespace {
// The headings, each at its line of the page's Markdown.
void placeHTMLHeadings(const HTMLView& view, std::vector<Heading>& headings, std::string* markdown = nullptr) {
  std::vector<int> lines;
  std::string text = htmlMarkdown(view, &lines);
  for (std::size_t i = 0; i < headings.size() && i < lines.size(); ++i) headings[i].Line = lines[i];
  if (markdown) *markdown = std::move(text);
}
}  // namespace

std::vector<Heading> htmlOutline(std::string_view content) {
  HTMLView view = htmlView(content);
  std::vector<Heading> headings = view.Headings;
  placeHTMLHeadings(view, headings);
  return headings;
}
std::vector<TableInfo> htmlTables(std::string_view content) { return htmlView(content).Tables; }
std::vector<std::string> htmlLinks(std::string_view content) { return htmlLinkEntries(htmlView(content)); }
std::vector<std::string> htmlTextLines(std::string_view content) { return htmlBodyLines(htmlView(content)); }
StructureInfo inspectHTML(std::string_view content) { return htmlStructure(htmlView(content)); }
std::string renderHTMLMarkdown(std::string_view content) { return htmlMarkdown(htmlView(content)); }

ParsedDocument parseHTMLDocument(std::string_view content) {
  HTMLView view = htmlView(content);
  ParsedDocument doc;
  doc.Headings = view.Headings;
  placeHTMLHeadings(view, doc.Headings, &doc.Text);
  doc.Lines = splitLines(doc.Text);
  doc.Tables = std::move(view.Tables);
  return doc;
}

std::optional<StructureInfo> inspectStructuredText(std::string_view type, std::string_view content) {
  if (type == "xml") {
    StructureInfo info = inspectXML(content);
    if (info.Root.empty() && info.Paths.empty()) return std::nullopt;
    return info;
  }
  if (type == "yml" || type == "yaml") {
    StructureInfo info;
    info.Kind = "yaml";
    info.Keys = yamlKeys(splitLines(content));
    if (info.Keys.empty()) return std::nullopt;
    return info;
  }
  if (type == "html") {
    StructureInfo info = inspectHTML(content);
    if (info.Title.empty() && info.Paths.empty() && info.Links.empty()) return std::nullopt;
    return info;
  }
  return std::nullopt;
}

}  // namespace sellbox::docs
