// Structure read from plain text: the Markdown heading outline, Markdown pipe
// tables, the one table of a CSV or TSV file, and the pipe-table writer. A
// line inside a fenced or indented literal block is never a heading or a row.
#include "docs/readers/text_tables.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>

#include "docs/budget.hpp"
#include "docs/patterns.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::docs {

namespace {

// The line without the up to three blanks a block's marker may stand
// behind; nullopt when it is indented further (a tab reaches the fourth
// column), which makes it code or continued text, not a marker.
std::optional<std::string_view> markerIndent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 4 && line[i] == ' ') ++i;
  if (i == 4 || (i < line.size() && line[i] == '\t')) return std::nullopt;
  return line.substr(i);
}

std::size_t runOf(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

bool blankLine(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
bool asciiLetter(char c) { return asciiLower(c) >= 'a' && asciiLower(c) <= 'z'; }

// `prefix` is lower case.
bool startsWithFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool containsFolded(std::string_view s, std::string_view needle) {
  return strutil::Lower(s).find(needle) != std::string::npos;
}

// The tag name after "<" or "</": ASCII letters and digits, lower-cased.
std::string htmlTagName(std::string_view s) {
  std::string name;
  for (char c : s) {
    if (!strutil::IsASCIIDigit(c) && !asciiLetter(c)) break;
    name.push_back(asciiLower(c));
  }
  return name;
}

// The elements whose HTML block runs to the next blank line.
bool htmlBlockTag(const std::string& name) {
  static const std::set<std::string> kTags = {
      "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
      "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
      "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
      "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
      "optgroup", "option", "p", "param", "search", "section", "summary", "table", "tbody", "td", "tfoot",
      "th", "thead", "title", "tr", "track", "ul"};
  return kTags.contains(name);
}

// How an HTML block that opens on this line ends: the text that closes it
// (found anywhere in a line, that line included), or empty for a block
// that ends before the next blank line; nullopt when no HTML block opens.
std::optional<std::string> htmlBlockEnd(std::string_view s) {
  if (!s.starts_with('<')) return std::nullopt;
  for (const char* raw : {"script", "pre", "style", "textarea"}) {
    const std::string_view tag(raw);
    if (!startsWithFolded(s.substr(1), tag)) continue;
    const std::string_view after = s.substr(1 + tag.size());
    if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '>') return "</" + std::string(tag) + ">";
  }
  if (s.starts_with("<!--")) return std::string("-->");
  if (s.starts_with("<?")) return std::string("?>");
  if (s.starts_with("<![CDATA[")) return std::string("]]>");
  if (s.size() > 2 && s[1] == '!' && asciiLetter(s[2])) return std::string(">");
  const std::string_view rest = s.substr(s.starts_with("</") ? 2 : 1);
  const std::string name = htmlTagName(rest);
  if (name.empty() || !htmlBlockTag(name)) return std::nullopt;
  const std::string_view after = rest.substr(name.size());
  if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '>' || after.starts_with("/>")) {
    return std::string();
  }
  return std::nullopt;
}

}  // namespace

std::vector<bool> markdownLiteralLines(const std::vector<std::string>& lines) {
  std::vector<bool> literal(lines.size(), false);
  char fence = 0;             // the open fence's character
  std::size_t fenceRun = 0;   // and its length
  std::optional<std::string> htmlEnd;  // an open HTML block's closing text; empty: a blank line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (fence != 0) {
      literal[i] = true;
      // Closed only by a run of the same character at least as long, with
      // nothing but blanks after it.
      if (const auto s = markerIndent(line)) {
        const std::size_t run = runOf(*s, fence);
        if (run >= fenceRun && blankLine(s->substr(run))) fence = 0;
      }
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd->empty() && blankLine(line)) {
        htmlEnd.reset();
        continue;
      }
      literal[i] = true;
      if (!htmlEnd->empty() && containsFolded(line, *htmlEnd)) htmlEnd.reset();
      continue;
    }
    const auto s = markerIndent(line);
    if (!s) continue;
    for (const char c : {'`', '~'}) {
      const std::size_t run = runOf(*s, c);
      // A backtick fence's info text holds no backtick.
      if (run >= 3 && (c == '~' || s->substr(run).find('`') == std::string_view::npos)) {
        fence = c;
        fenceRun = run;
      }
    }
    if (fence != 0) {
      literal[i] = true;
      continue;
    }
    if (auto end = htmlBlockEnd(*s)) {
      literal[i] = true;
      // A block closed on its own opening line ends there.
      if (end->empty() || !containsFolded(*s, *end)) htmlEnd = std::move(*end);
    }
  }
  return literal;
}

namespace {

// An ATX heading's text without the closing run of number signs, which
// only closes it when a blank stands before it (or it is the whole text).
std::string withoutClosingHashes(std::string text) {
  text = trimSpace(text);
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '#') --end;
  if (end == text.size()) return text;
  if (end == 0) return {};
  if (text[end - 1] != ' ' && text[end - 1] != '\t') return text;
  return trimSpace(std::string_view(text).substr(0, end));
}

// The level a setext underline gives (1 for "=", 2 for "-"), 0 when the
// line is none: one character repeated, behind up to three blanks, with
// only blanks after it.
int setextLevel(std::string_view line) {
  const auto s = markerIndent(line);
  if (!s || s->empty() || (s->front() != '=' && s->front() != '-')) return 0;
  const std::size_t run = runOf(*s, s->front());
  if (!blankLine(s->substr(run))) return 0;
  return s->front() == '=' ? 1 : 2;
}

// A line that opens a block of its own: a quote, a list item or a
// thematic break. A paragraph holding one is not a setext heading's text.
bool opensOtherBlock(std::string_view line) {
  const auto s = markerIndent(line);
  if (!s || s->empty()) return false;
  const char c = s->front();
  if (c == '>') return true;
  if ((c == '-' || c == '*' || c == '+') && (s->size() == 1 || s->at(1) == ' ' || s->at(1) == '\t')) return true;
  std::size_t digits = 0;
  while (digits < s->size() && digits < 9 && strutil::IsASCIIDigit((*s)[digits])) ++digits;
  if (digits > 0 && digits < s->size() && ((*s)[digits] == '.' || (*s)[digits] == ')') &&
      (digits + 1 == s->size() || (*s)[digits + 1] == ' ' || (*s)[digits + 1] == '\t')) {
    return true;
  }
  if (c == '*' || c == '_') {
    std::size_t marks = 0;
    for (char ch : *s) {
      if (ch == c) {
        ++marks;
      } else if (ch != ' ' && ch != '\t') {
        return false;
      }
    }
    return marks >= 3;
  }
  return false;
}

// A front matter block on the first lines ("---" to "---" or "..."): data
// for the tools that publish the text, not headings.
std::size_t frontMatterLines(const std::vector<std::string>& lines) {
  if (lines.empty() || trimSpace(lines[0]) != "---") return 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string t = trimSpace(lines[i]);
    if (t == "---" || t == "...") return i + 1;
  }
  return 0;
}

}  // namespace

std::vector<Heading> markdownOutline(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  std::string hashes, text;
  std::vector<bool> literal = markdownLiteralLines(lines);
  const std::size_t front = frontMatterLines(lines);
  for (std::size_t i = 0; i < front; ++i) literal[i] = true;
  auto atx = [&](std::size_t i) {
    return !literal[i] && re2::RE2::FullMatch(lines[i], reMarkdownHeading(), &hashes, &text);
  };
  // The paragraph that ends at each line is gathered as the walk goes: its
  // first line, or npos when none is open.
  std::size_t paragraph = std::string::npos;
  bool blocked = false;  // the open paragraph began in a quote or list item
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (literal[i] || blankLine(lines[i])) {
      paragraph = std::string::npos;
      continue;
    }
    if (atx(i)) {
      paragraph = std::string::npos;
      if (!chargeDocumentRecord(text.size())) break;
      // Appended, not concatenated: g++ 12 warns falsely on "h" + to_string.
      std::string id = "h";
      id += std::to_string(out.size() + 1);
      out.push_back({std::move(id), static_cast<int>(hashes.size()), withoutClosingHashes(text), static_cast<int>(i + 1)});
      continue;
    }
    if (const int level = setextLevel(lines[i]); level > 0 && paragraph != std::string::npos && !blocked) {
      // Title lines over a line of "=" or "-": one heading, its text the
      // paragraph's lines, standing where the paragraph begins.
      std::vector<std::string> parts;
      for (std::size_t k = paragraph; k < i; ++k) parts.push_back(trimSpace(lines[k]));
      std::string title = strutil::Join(parts, " ");
      paragraph = std::string::npos;
      if (!chargeDocumentRecord(title.size())) break;
      std::string id = "h";
      id += std::to_string(out.size() + 1);
      out.push_back({std::move(id), level, std::move(title), static_cast<int>(i + 1 - parts.size())});
      continue;
    }
    // A pipe table's header over its separator opens a table, whose rows
    // hold no setext heading's text: a "---" under it is no underline.
    const bool table = lines[i].find('|') != std::string::npos && i + 1 < lines.size() && !literal[i + 1] &&
                       looksLikeMarkdownTableSeparator(lines[i + 1]);
    if (paragraph == std::string::npos) {
      // Code indented four blanks opens no paragraph.
      if (!markerIndent(lines[i])) continue;
      paragraph = i;
      blocked = opensOtherBlock(lines[i]) || table;
    } else if (opensOtherBlock(lines[i]) || table) {
      blocked = true;
    }
  }
  return out;
}

bool looksLikeMarkdownTableSeparator(std::string_view line) {
  if (line.find('|') == std::string_view::npos) return false;
  std::string rest;
  for (char c : line) {
    if (c != '|' && c != '-' && c != ':') rest.push_back(c);
  }
  return trimSpace(rest).empty();
}

std::vector<std::string> splitMarkdownRow(std::string_view line) {
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == '|' || line[b] == ' ')) ++b;
  while (e > b && (line[e - 1] == '|' || line[e - 1] == ' ')) --e;
  std::vector<std::string> cells;
  for (const std::string& c : strutil::Split(line.substr(b, e - b), "|")) cells.push_back(trimSpace(c));
  return cells;
}

std::vector<TableInfo> markdownTables(const std::vector<std::string>& lines) {
  std::vector<TableInfo> out;
  const std::vector<bool> literal = markdownLiteralLines(lines);
  std::size_t i = 0;
  while (i + 1 < lines.size()) {
    const std::string header = trimSpace(lines[i]);
    const std::string candidate = trimSpace(lines[i + 1]);
    if (literal[i] || literal[i + 1] || header.find('|') == std::string::npos ||
        !looksLikeMarkdownTableSeparator(candidate)) {
      ++i;
      continue;
    }
    if (!chargeDocumentRecord(header.size())) break;
    TableInfo t;
    t.ID = "table_" + std::to_string(out.size() + 1);
    t.Line = static_cast<int>(i + 1);
    t.Columns = splitMarkdownRow(header);
    std::size_t j = i + 2;
    while (j < lines.size() && !literal[j] && lines[j].find('|') != std::string::npos) ++j;
    t.RowCount = static_cast<int>(j - (i + 2));
    t.Delimiter = "|";
    out.push_back(std::move(t));
    i += 2;
  }
  return out;
}

CSVRecords readCSV(std::string_view content, char delimiter, bool forWriteBack) {
  strutil::CSVReadOptions options;
  options.Delimiter = delimiter;
  options.ForWriteBack = forWriteBack;
  options.LoneCREndsRecord = true;
  // Millions of short fields cost far more than their bytes.
  options.ChargeField = [](std::size_t size) { return chargeDocumentText(size); };
  return strutil::ReadCSV(content, options);
}

std::vector<TableInfo> delimitedTable(std::string_view content, char delimiter) {
  CSVRecords read = readCSV(content, delimiter);
  if (read.Error || read.Records.empty()) return {};
  TableInfo t;
  t.ID = "table_1";
  t.Line = 1;
  t.Columns = read.Records.front();
  t.RowCount = static_cast<int>(read.Records.size()) - 1;
  t.Delimiter = std::string(1, delimiter);
  return {t};
}

std::vector<TableInfo> detectTables(std::string_view type, std::string_view content,
                                    const std::vector<std::string>& lines) {
  if (type == "csv") return delimitedTable(content, ',');
  if (type == "tsv") return delimitedTable(content, '\t');
  return markdownTables(lines);
}

std::string escapeMarkdownTableCell(std::string_view cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    // A CR (alone or before its LF) would end the row where a reader takes
    // it for a line end.
    if (c == '\r' && i + 1 < cell.size() && cell[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "<br>";
    } else if (c == '|') {
      out += "\\|";
    } else {
      out.push_back(c);
    }
  }
  return trimSpace(out);
}

namespace {
void writeMarkdownRow(std::string& out, const std::vector<std::string>& cells) {
  out += "|";
  for (const std::string& c : cells) {
    out += " ";
    out += escapeMarkdownTableCell(c);
    out += " |";
  }
  out += "\n";
}
}  // namespace

std::string escapeMarkdownLineStart(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && at < 3 && line[at] == ' ') ++at;
  const std::string_view rest = line.substr(at);
  if (rest.empty()) return std::string(line);
  const char c = rest[0];
  bool marker = c == '#' || c == '>' || c == '=' || c == '|' || c == '`' || c == '~';
  // A list item's marker, a thematic break or a setext underline.
  if ((c == '-' || c == '*' || c == '+' || c == '_') &&
      (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t' || rest[1] == c)) {
    marker = true;
  }
  if (strutil::IsASCIIDigit(c)) {
    std::size_t d = 0;
    while (d < rest.size() && d < 9 && strutil::IsASCIIDigit(rest[d])) ++d;
    marker = d < rest.size() && (rest[d] == '.' || rest[d] == ')') &&
             (d + 1 == rest.size() || rest[d + 1] == ' ' || rest[d + 1] == '\t');
    if (marker) return std::string(line.substr(0, at + d)) + "\\" + std::string(rest.substr(d));
  }
  if (!marker) return std::string(line);
  return std::string(line.substr(0, at)) + "\\" + std::string(rest);
}

std::string markdownTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  // The widest row sets the width: a title alone in the first row must not
  // cut the cells of every other row.
  std::size_t width = columns.size();
  for (const auto& row : rows) width = std::max(width, row.size());
  if (width == 0) return {};
  std::string out;
  std::vector<std::string> header = columns;
  header.resize(width);
  writeMarkdownRow(out, header);
  writeMarkdownRow(out, std::vector<std::string>(width, "---"));
  for (const auto& row : rows) {
    std::vector<std::string> cells(width);
    for (std::size_t k = 0; k < row.size(); ++k) cells[k] = row[k];
    writeMarkdownRow(out, cells);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace sellbox::docs
