/*
 * Pulls outlines, keys, tables, links and readable text out of YAML, XML and HTML. YAML and HTML
 * are scanned with regular expressions, while XML goes through walkXML with callbacks that fill
 * local variables. Each format has a parse function that yields a ParsedDocument and a shorter
 * summary, which inspectStructuredText selects by type name. The HTML functions each scan the raw
 * content again, and renderHTMLMarkdown joins their results into one text.
 */
#include "docs/structured_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "docs/patterns.hpp"
#include "docs/text_tables.hpp"
#include "docs/xml.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {
namespace {

constexpr std::size_t kXMLMaxPaths = 50;
constexpr std::size_t kHTMLMaxTextLines = 80;

// Works on a copy because GlobalReplace edits in place. RE2 reads the replacement as a rewrite
// string, so a backslash in it would be special; the callers pass a space or a line break.
std::string stReplaceAll(std::string_view text, const re2::RE2& re, std::string_view with) {
  std::string s(text);
  re2::RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
  return s;
}

std::string stJoinFields(std::string_view text) { return strutil::Join(unicodeFields(text), " "); }

}  // namespace

// Nesting is judged by leading spaces alone, two to a level: 0 gives level 1, 4 gives level 3, and
// 12 would give 7 but stops at 6. Ids count the keys found, while the last field is the source
// line counted from 1.
std::vector<Heading> yamlOutline(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  std::string key;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string trimmed = trimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    if (!re2::RE2::PartialMatch(line, reYAMLKey(), &key)) continue;
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    const int level = std::min(static_cast<int>(indent / 2) + 1, 6);
    out.push_back({"h" + std::to_string(out.size() + 1), level, key, static_cast<int>(i + 1)});
  }
  return out;
}

std::vector<std::string> yamlKeys(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const Heading& h : yamlOutline(lines)) {
    // An indent of one space also counts as level 1, because 1 / 2 is 0. A repeated key is listed
    // once, where it first appears.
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

StructureInfo inspectXML(std::string_view content) {
  StructureInfo info;
  info.Kind = "xml";
  std::vector<std::string> stack;
  std::set<std::string> paths, namespaces;
  XMLHandlers h;
  h.Start = [&](std::string_view local, const std::vector<XMLAttr>& attrs) {
    if (info.Root.empty()) info.Root = std::string(local);
    for (const XMLAttr& a : attrs) {
      std::string entry;
      // A prefixed declaration is kept as prefix=uri and a default one as the bare uri, so
      // xmlns:a="urn:x" gives "a=urn:x". The set drops repeats while the vector keeps document
      // order.
      if (a.Prefix == "xmlns") {
        entry = std::string(a.Local) + "=" + std::string(a.Value);
      } else if (a.Prefix.empty() && a.Local == "xmlns") {
        entry = std::string(a.Value);
      } else {
        continue;
      }
      if (!entry.empty() && namespaces.insert(entry).second) info.Namespaces.push_back(entry);
    }
    // The stack holds the open elements, so the path has to be built after the push. Two b
    // elements inside a yield /a and /a/b once each.
    stack.emplace_back(local);
    const std::string path = "/" + strutil::Join(stack, "/");
    if (paths.insert(path).second) {
      info.Paths.push_back(path);
      // The path that fills the list is still recorded; only then does the handler return false to
      // walkXML.
      if (info.Paths.size() >= kXMLMaxPaths) return false;
    }
    return true;
  };
  h.End = [&](std::string_view local) {
    // An end tag that does not match the innermost open element leaves the stack as it is.
    if (!stack.empty() && stack.back() == local) stack.pop_back();
    return true;
  };
  walkXML(content, h);
  return info;
}

// The content is walked twice because the first walk is bound by the path limit, while the second
// collects text without that limit.
ParsedDocument parseXMLDocument(std::string_view content) {
  ParsedDocument doc;
  const StructureInfo info = inspectXML(content);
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
    // Every path starts with a slash, so their number is the depth: /a/b gives 2. The line number
    // stored below is the position in the path list, not a source line.
    const int slashes = static_cast<int>(std::count(p.begin(), p.end(), '/'));
    doc.Headings.push_back({"h" + std::to_string(i + 1), std::clamp(slashes, 1, 6), p, static_cast<int>(i + 1)});
  }
  return doc;
}

// Tags go before entities are decoded, so an escaped &lt;b&gt; survives as the text <b>. Each tag
// becomes a space, which keeps the words on both sides of a <br> apart.
std::string cleanHTMLText(std::string_view fragment) {
  return stJoinFields(decodeHTMLEntities(stReplaceAll(fragment, reHTMLTag(), " ")));
}

std::string htmlTitle(std::string_view content) {
  std::string inner;
  if (!re2::RE2::PartialMatch(content, reHTMLTitle(), &inner)) return {};
  return cleanHTMLText(inner);
}

std::vector<Heading> htmlOutline(std::string_view content) {
  std::vector<Heading> out;
  re2::StringPiece input(content.data(), content.size());
  std::string level, inner;
  // FindAndConsume moves input past each match, which is what ends the loop. The first group must
  // begin with a digit, since "2" becomes level 2 by subtracting '0'.
  while (re2::RE2::FindAndConsume(&input, reHTMLHeading(), &level, &inner)) {
    const int n = static_cast<int>(out.size()) + 1;
    out.push_back({"h" + std::to_string(n), level[0] - '0', cleanHTMLText(inner), n});
  }
  return out;
}

std::vector<TableInfo> htmlTables(std::string_view content) {
  std::vector<TableInfo> out;
  re2::StringPiece input(content.data(), content.size());
  std::string tableInner;
  while (re2::RE2::FindAndConsume(&input, reHTMLTable(), &tableInner)) {
    std::vector<std::vector<std::string>> rows;
    // This view points into tableInner, which is not overwritten until all rows of the table have
    // been read.
    re2::StringPiece rowInput(tableInner);
    std::string rowInner;
    while (re2::RE2::FindAndConsume(&rowInput, reHTMLRow(), &rowInner)) {
      std::vector<std::string> cells;
      re2::StringPiece cellInput(rowInner);
      std::string cellInner;
      while (re2::RE2::FindAndConsume(&cellInput, reHTMLCell(), &cellInner)) cells.push_back(cleanHTMLText(cellInner));
      if (!cells.empty()) rows.push_back(std::move(cells));
    }
    // A table without cells is left out before an id is given, so the ids run without gaps. The
    // first row with cells serves as the header: three rows give a RowCount of 2.
    if (rows.empty()) continue;
    TableInfo t;
    t.ID = "table_" + std::to_string(out.size() + 1);
    t.Columns = rows.front();
    t.Rows.assign(rows.begin() + 1, rows.end());
    t.RowCount = static_cast<int>(rows.size()) - 1;
    t.Delimiter = "html";
    out.push_back(std::move(t));
  }
  return out;
}

namespace {
struct htmlLinkMatch {
  std::string target, text;
};
std::vector<htmlLinkMatch> htmlLinkMatches(std::string_view content) {
  std::vector<htmlLinkMatch> out;
  re2::StringPiece input(content.data(), content.size());
  std::string href, inner;
  while (re2::RE2::FindAndConsume(&input, reHTMLLink(), &href, &inner)) {
    out.push_back({trimSpace(href), cleanHTMLText(inner)});
  }
  return out;
}
}  // namespace

std::vector<std::string> htmlLinks(std::string_view content) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const htmlLinkMatch& m : htmlLinkMatches(content)) {
    if (m.target.empty()) continue;
    std::string entry = m.text.empty() ? m.target : m.text + " -> " + m.target;
    // Repeats are judged on the finished entry, so one target with two different link texts is
    // listed twice.
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> htmlTextLines(std::string_view content) {
  // Holds text that renderHTMLMarkdown prints elsewhere. Only whole lines are compared: with a
  // link text "docs", the line "docs" is dropped but "See docs" stays.
  std::set<std::string> skip;
  if (std::string t = htmlTitle(content); !t.empty()) skip.insert(t);
  for (const Heading& h : htmlOutline(content)) skip.insert(h.Text);
  for (const htmlLinkMatch& m : htmlLinkMatches(content)) {
    if (!m.text.empty()) skip.insert(m.text);
  }
  // The order matters. Scripts and styles go while their tags still mark where they end, block
  // tags become line breaks before the general pattern would turn them into spaces, and entities
  // come last so that a decoded "<" is not taken for a tag.
  std::string body = stReplaceAll(content, reHTMLScriptStyle(), " ");
  body = stReplaceAll(body, reHTMLBlockTag(), "\n");
  body = stReplaceAll(body, reHTMLTag(), " ");
  body = decodeHTMLEntities(body);
  std::vector<std::string> out;
  std::set<std::string> kept;
  for (const std::string& raw : splitLines(body)) {
    std::string line = stJoinFields(raw);
    if (line.empty() || skip.count(line) || !kept.insert(line).second) continue;
    out.push_back(std::move(line));
    // The limit counts lines kept, not lines read, so skipped and repeated lines do not use it up.
    if (out.size() >= kHTMLMaxTextLines) break;
  }
  return out;
}

StructureInfo inspectHTML(std::string_view content) {
  StructureInfo info;
  info.Kind = "html";
  info.Title = htmlTitle(content);
  info.Links = htmlLinks(content);
  for (const Heading& h : htmlOutline(content)) info.Paths.push_back(std::string(h.Level, '#') + " " + h.Text);
  return info;
}

std::string renderHTMLMarkdown(std::string_view content) {
  std::string out;
  if (std::string title = htmlTitle(content); !title.empty()) out += "# " + title + "\n\n";
  for (const Heading& h : htmlOutline(content)) out += std::string(std::max(h.Level, 1), '#') + " " + h.Text + "\n\n";
  for (const std::string& line : htmlTextLines(content)) out += line + "\n\n";
  const std::vector<TableInfo> tables = htmlTables(content);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    out += "## Table " + std::to_string(i + 1) + "\n\n" + markdownTable(tables[i].Columns, tables[i].Rows) + "\n\n";
  }
  const std::vector<std::string> links = htmlLinks(content);
  if (!links.empty()) {
    out += "## Links\n\n";
    for (const std::string& l : links) out += "- " + l + "\n";
  }
  return trimSpace(out);
}

// Lines come from the rendered Markdown, but headings and tables come from the raw content. A
// heading's line number is therefore its ordinal and not an index into Lines.
ParsedDocument parseHTMLDocument(std::string_view content) {
  ParsedDocument doc;
  doc.Text = renderHTMLMarkdown(content);
  doc.Lines = splitLines(doc.Text);
  doc.Headings = htmlOutline(content);
  doc.Tables = htmlTables(content);
  return doc;
}

// Type names are matched exactly, in lower case. An unknown type and content in which nothing was
// found both give nullopt.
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
