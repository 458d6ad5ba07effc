// The report pages' own Markdown converter. It is line based on purpose:
// the reports use a small, fixed subset, and every construct it does not
// know is shown literally (escaped) rather than guessed at.
#include "render/markdown.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>

#include "render/internal/html.hpp"
#include "strutil/replace_matches.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::render_internal {
namespace {

// Each use defines a function that compiles its pattern on the first call and returns the same
// object afterwards. C++ runs the initialiser of a local static once, even when several threads
// arrive together.
#define SELLBOX_RE(name, pattern)       \
  const RE2& name() {                   \
    static const RE2 compiled(pattern); \
    return compiled;                    \
  }

// Text must stand on both sides of one pipe, so "a|b" is a table row while "|word|" is not:
// nothing comes before its first pipe or after its last.
SELLBOX_RE(reTableLine, R"(^\s*\|?.+\|.+)")
SELLBOX_RE(reRule, R"(^\s*---+\s*$)")
SELLBOX_RE(reHeading, R"(^(#{1,4})\s+(.+)$)")
SELLBOX_RE(reQuote, R"(^>\s*(.+)$)")
SELLBOX_RE(reOrdered, R"(^(\s*)\d+\.\s+(.+)$)")
SELLBOX_RE(reBullet, R"(^(\s*)[-*]\s+(.+)$)")
SELLBOX_RE(reTask, R"(^\[([ xX])\]\s+(.+)$)")
SELLBOX_RE(reContinuation, R"(^\s{2,}\S)")
SELLBOX_RE(reDashSeparator, R"(^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$)")
SELLBOX_RE(reGFMCell, R"(^:?-+:?$)")
SELLBOX_RE(reImage, R"(!\[([^\]]*)\]\(([^)]+)\))")
SELLBOX_RE(reLink, R"(\[([^\]]+)\]\(([^)]+)\))")
SELLBOX_RE(reDel, R"(~~([^~]+)~~)")
SELLBOX_RE(reCode, R"(``([^`]+)``)")
SELLBOX_RE(reStrong1, R"(\*\*([^*]+)\*\*)")
SELLBOX_RE(reStrong2, R"(__([^_]+)__)")
SELLBOX_RE(reEm, R"(\*([^*]+)\*)")
SELLBOX_RE(reBareURL, R"((?i:https?)://[^\s<>"']+)")

#undef SELLBOX_RE

// Replaces every match of `pattern` (with two or fewer groups) by fn(whole, g1, g2).
template <class Fn>
std::string replaceEach(std::string_view text, const RE2& pattern, Fn fn) {
  return strutil::ReplaceMatches(text, pattern, [&](std::span<const std::string_view> g) {
    // A pattern without groups, such as reBareURL, still has to fill three arguments, so the
    // absent groups are passed as empty views.
    auto group = [&](std::size_t i) { return i < g.size() ? g[i] : std::string_view(); };
    return fn(group(0), group(1), group(2));
  });
}

// The match is unanchored; a pattern that must cover the whole line carries its own ^ and $.
bool matches(std::string_view text, const RE2& pattern) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position and
// the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// A tab counts as four columns wherever it stands, so a space and a tab make 5; there are no tab
// stops.
size_t indentWidth(std::string_view leading) {
  size_t w = 0;
  for (char c : leading) w += c == '\t' ? 4 : 1;
  return w;
}

// Splits at pipes after dropping one outer pipe on each side, and trims the cells. "| x \| y | z
// |" gives "x | y" and "z". The result has at least one cell, which may be empty.
std::vector<std::string> splitTableRow(std::string_view line) {
  std::string_view s = strutil::TrimView(line);
  if (s.starts_with('|')) s.remove_prefix(1);
  if (s.ends_with('|')) s.remove_suffix(1);
  std::vector<std::string> cells(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (s[i] == '|') {
      cells.emplace_back();
    } else {
      cells.back() += s[i];
    }
  }
  for (auto& c : cells) c = strutil::Trim(c);
  return cells;
}

// Accepts separators with as few as one dash per cell, such as "| -- | :-: |". Such cells could
// also be data, which is why tableHTML asks only about the second line.
bool isTableSeparatorGFM(std::string_view line) {
  if (line.find('|') == std::string_view::npos) return false;
  const auto cells = splitTableRow(line);
  if (cells.size() < 2) return false;
  for (const auto& c : cells) {
    if (!matches(c, reGFMCell())) return false;
  }
  return true;
}

// The first row kept becomes the header, whether or not a separator follows it. Rows are written
// with the cells they have, without padding to the header's width.
std::string tableHTML(const std::vector<std::string>& lines, const Handlers& handlers) {
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Rows of three or more dashes per cell are dropped at any position, shorter ones only at
    // index 1. A third line "| -- | -- |" therefore stays as data.
    if (matches(lines[i], reDashSeparator()) || (i == 1 && isTableSeparatorGFM(lines[i]))) continue;
    rows.push_back(splitTableRow(lines[i]));
  }
  // A table made of separator rows alone leaves nothing to use as a header and renders as nothing.
  if (rows.empty()) return {};
  std::string out = "<div class=\"table-wrap\"><table><thead><tr>";
  for (const auto& cell : rows[0]) out += "<th>" + inlineMarkdown(cell, handlers) + "</th>";
  out += "</tr></thead><tbody>";
  for (size_t r = 1; r < rows.size(); ++r) {
    out += "<tr>";
    for (const auto& cell : rows[r]) out += "<td>" + inlineMarkdown(cell, handlers) + "</td>";
    out += "</tr>";
  }
  out += "</tbody></table></div>";
  return out;
}

// The language is lower-cased only for the comparison; the class attribute keeps the spelling of
// the fence. The lines are escaped but not passed through inlineMarkdown, so marks inside a fence
// stay literal.
std::string fencedBlock(const std::vector<std::string>& lines, const std::string& language) {
  const std::string text = htmlEscape(strutil::Join(lines, "\n"));
  const std::string lang = strutil::Lower(language);
  if (lang.empty() || lang == "text" || lang == "txt" || lang == "report" || lang == "template" || lang == "example" ||
      lang == "plain") {
    return "<div class=\"example-block\">" + text + "</div>";
  }
  return fmt::format("<pre><code class=\"language-{}\">{}</code></pre>", htmlEscape(language), text);
}

// One list whose closing tag is still owed. `liOpen` says that its last item is also unclosed,
// which is what lets a nested list or a continuation land inside that item.
struct ListState {
  std::string tag;  // "ul" or "ol"
  size_t indent = 0;
  bool liOpen = false;
};

// Paragraph, quote and table lines wait in their own vector until a line of another kind flushes
// them. At most one of the three holds lines at a time, which keeps blocks in source order. List
// items are written to out_ at once, with their closing tags owed by lists_.
class Converter {
 public:
  explicit Converter(const Handlers& handlers) : handlers_(handlers) {}

  // Call it once per object: the result is moved out of out_ and the other state is not reset.
  std::string Run(std::string_view markdown) {
    size_t start = 0;
    while (true) {
      const size_t nl = markdown.find('\n', start);
      std::string_view raw = markdown.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
      // Trailing blanks and the CR of a CR LF ending are already gone here, also for lines inside
      // a fence.
      line(raw);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    flushTable();
    flushParagraph();
    flushQuote();
    closeLists();
    // A fence left open at the end of the input is still rendered, with everything after its
    // opening line as content.
    if (fenceOpen_) out_ += fencedBlock(fenceLines_, fenceLang_);
    return std::move(out_);
  }

 private:
  void line(std::string_view l) {
    std::string g1, g2;
    // Fences are tested first so that their content never reaches the other rules. Only a line
    // with the backticks in column one counts; the same test closes the block, and words after a
    // closing fence are ignored.
    if (l.starts_with("```")) {
      flushTable();
      flushParagraph();
      flushQuote();
      closeLists();
      if (fenceOpen_) {
        out_ += fencedBlock(fenceLines_, fenceLang_);
        fenceLines_.clear();
        fenceLang_.clear();
      } else {
        const auto words = strutil::Fields(l.substr(3));
        fenceLang_ = words.empty() ? std::string() : words[0];
      }
      fenceOpen_ = !fenceOpen_;
      return;
    }
    if (fenceOpen_) {
      fenceLines_.emplace_back(l);
      return;
    }
    // This comes before headings, quotes and lists, so "- a | b" is a table row and not a bullet.
    // Open lists are left alone here; flushTable closes them before it writes the table.
    if (l.find('|') != std::string_view::npos && matches(l, reTableLine())) {
      flushParagraph();
      flushQuote();
      table_.emplace_back(l);
      return;
    }
    flushTable();
    const re2::StringPiece piece(l.data(), l.size());
    if (strutil::TrimView(l).empty()) {
      flushParagraph();
      flushQuote();
      closeLists();
    } else if (matches(l, reRule())) {
      flushParagraph();
      flushQuote();
      closeLists();
      out_ += "<hr>";
    } else if (RE2::FullMatch(piece, reHeading(), &g1, &g2)) {
      flushParagraph();
      flushQuote();
      closeLists();
      out_ += fmt::format("<h{0}>{1}</h{0}>", g1.size(), inlineMarkdown(g2, handlers_));
    } else if (RE2::FullMatch(piece, reQuote(), &g1)) {
      // reQuote needs text after the mark, so a lone ">" does not get here and becomes a paragraph
      // line.
      flushParagraph();
      closeLists();
      quote_.push_back(g1);
    } else {
      flushQuote();
      if (RE2::FullMatch(piece, reOrdered(), &g1, &g2)) {
        flushParagraph();
        // The number itself is not captured, so the output does not carry the source numbering.
        appendListItem("ol", indentWidth(g1), g2);
      } else if (RE2::FullMatch(piece, reBullet(), &g1, &g2)) {
        flushParagraph();
        std::string mark, label;
        // Only bullet text is tested for a task mark; "1. [x] a" stays an ordinary item with the
        // brackets shown.
        if (RE2::FullMatch(g2, reTask(), &mark, &label)) {
          openOrReuseList("ul", indentWidth(g1));
          // The same steps as appendListItem, written out because the item needs its own class and
          // checkbox.
          if (lists_.back().liOpen) out_ += "</li>";
          out_ += fmt::format("<li class=\"task-list-item\"><input type=\"checkbox\" disabled{}> {}",
                              mark == " " ? "" : " checked", inlineMarkdown(label, handlers_));
          lists_.back().liOpen = true;
        } else {
          appendListItem("ul", indentWidth(g1), g2);
        }
      } else if (!lists_.empty() && matches(l, reContinuation())) {
        flushParagraph();
        appendListContinuation(l);
      } else {
        // An unindented line ends the list, and so does a blank one above, so items parted by a
        // blank line form separate lists.
        closeLists();
        paragraph_.emplace_back(l);
      }
    }
  }

  // Does nothing when no lines wait, so callers can flush without checking first.
  void flushLines(std::vector<std::string>& lines, std::string_view open, std::string_view close) {
    if (lines.empty()) return;
    out_ += open;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out_ += "<br>";
      out_ += inlineMarkdown(lines[i], handlers_);
    }
    out_ += close;
    lines.clear();
  }
  void flushParagraph() { flushLines(paragraph_, "<p>", "</p>"); }
  void flushQuote() { flushLines(quote_, "<blockquote>", "</blockquote>"); }
  void flushTable() {
    if (table_.empty()) return;
    // The list must be closed before the table is written, or the table would land inside its last
    // open item.
    closeLists();
    flushParagraph();
    flushQuote();
    out_ += tableHTML(table_, handlers_);
    table_.clear();
  }

  void openList(const std::string& tag, size_t indent) {
    out_ += "<" + tag + ">";
    lists_.push_back({tag, indent, false});
  }
  void closeTop() {
    if (lists_.back().liOpen) out_ += "</li>";
    out_ += "</" + lists_.back().tag + ">";
    lists_.pop_back();
  }
  void closeLists() {
    while (!lists_.empty()) closeTop();
  }
  void closeListsToIndent(size_t width) {
    while (!lists_.empty() && lists_.back().indent > width) closeTop();
  }
  // Leaves a list of this tag and indent on top of the stack, where indents grow strictly from
  // bottom to top. A deeper indent nests. Otherwise deeper lists are closed and an exact match is
  // reused; with no match, every list is closed. After items at 0 and 4, one at 2 starts a new
  // outermost list.
  void openOrReuseList(const std::string& tag, size_t indent) {
    if (!lists_.empty() && lists_.back().indent >= indent) {
      closeListsToIndent(indent);
      if (!lists_.empty() && lists_.back().indent == indent && lists_.back().tag == tag) return;
      closeLists();
    }
    openList(tag, indent);  // nested inside the open item when a list is open
  }
  void appendListItem(const std::string& tag, size_t indent, std::string_view text) {
    openOrReuseList(tag, indent);
    // The previous item is closed only now, because a nested list might have followed it. The new
    // item stays open for the same reason.
    if (lists_.back().liOpen) out_ += "</li>";
    out_ += "<li>" + inlineMarkdown(text, handlers_);
    lists_.back().liOpen = true;
  }
  void appendListContinuation(std::string_view l) {
    if (lists_.empty()) return;
    if (!lists_.back().liOpen) {
      out_ += "<li>";
      lists_.back().liOpen = true;
    }
    out_ += "<div class=\"li-cont\">" + inlineMarkdown(strutil::TrimView(l), handlers_) + "</div>";
  }

  // Held by reference, so the handlers must outlive the converter.
  const Handlers& handlers_;
  std::string out_;
  std::vector<std::string> paragraph_, quote_, table_;
  std::vector<ListState> lists_;
  bool fenceOpen_ = false;
  std::vector<std::string> fenceLines_;
  std::string fenceLang_;
};

}  // namespace

bool isFullHTTPURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || u->host.empty()) return false;
  const std::string scheme = strutil::Lower(u->scheme);
  return scheme == "http" || scheme == "https";
}

// Removes one mark per pass until none matches. Whole UTF-8 sequences are compared, so the cut
// never falls inside a multi-byte mark.
std::pair<std::string, std::string> splitTrailingPunctuation(std::string_view text) {
  static constexpr std::string_view kPunct[] = {".", ",", "!", "?", "，", "。", "！", "？", "、", ")", "]", "}"};
  size_t end = text.size();
  for (bool found = true; found && end > 0;) {
    found = false;
    for (std::string_view p : kPunct) {
      if (text.substr(0, end).ends_with(p)) {
        end -= p.size();
        found = true;
        break;
      }
    }
  }
  return {std::string(text.substr(0, end)), std::string(text.substr(end))};
}

std::string resolveLinkText(std::string_view url, const Handlers& handlers) {
  // An address that does not parse skips the handlers and gets the fallback text.
  if (auto u = parseURL(url)) {
    const std::string host = strutil::Lower(u->host);
    const std::string path = strutil::Lower(u->path);
    for (const auto& h : handlers) {
      if (!h) continue;
      if (auto text = h(host, path)) return *text;
    }
  }
  return "打开链接";
}

std::string makeAnchor(std::string_view hrefIn, std::string_view text, const Handlers& handlers) {
  // The href may arrive with "&amp;" already in it; decoding first means the escape on output is
  // applied once, not twice.
  const std::string href = htmlUnescape(strutil::TrimView(hrefIn));
  if (!isFullHTTPURL(href)) return htmlEscape(text.empty() ? std::string_view(href) : text);
  const std::string trimmed = strutil::Trim(text);
  bool onlyURL = false;
  if (!trimmed.empty()) {
    int found = 0;
    // The replacement serves to count the addresses and to see what is left. Exactly one address
    // and only blanks around it means the label would just repeat a URL.
    const std::string rest = replaceEach(trimmed, reBareURL(), [&](auto, auto, auto) {
      ++found;
      return std::string();
    });
    onlyURL = found == 1 && strutil::TrimView(rest).empty();
  }
  const std::string label =
      trimmed.empty() || onlyURL ? htmlEscape(resolveLinkText(href, handlers)) : htmlEscape(trimmed);
  return fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\">{}</a>", htmlEscape(href), label);
}

// Images and links are built first and parked behind keys, so that neither the escaping nor the
// emphasis patterns touch their HTML. The keys contain no character that those steps change.
std::string inlineMarkdown(std::string_view text, const Handlers& handlers) {
  std::vector<std::pair<std::string, std::string>> links, images;
  size_t made = 0;
  // Images go before links because "![a](b)" also contains "[a](b)". It also turns
  // "[![p](src)](href)" into "[@@IMAGE0@@](href)", whose label reLink can match.
  std::string s = replaceEach(text, reImage(), [&](auto, std::string_view alt, std::string_view src) {
    const std::string a = strutil::Trim(alt);
    const std::string source = htmlUnescape(strutil::TrimView(src));
    std::string html;
    if (isFullHTTPURL(source)) {
      html = fmt::format("<img class=\"report-image\" src=\"{}\" alt=\"{}\" loading=\"lazy\">", htmlEscape(source),
                         htmlEscape(a));
    } else {
      html = htmlEscape(a.empty() ? source : a);
    }
    std::string key = fmt::format("@@IMAGE{}@@", made++);
    images.emplace_back(key, std::move(html));
    return key;
  });
  s = replaceEach(s, reLink(), [&](auto, std::string_view label, std::string_view href) {
    std::string key = fmt::format("@@LINK{}@@", made++);
    links.emplace_back(key, makeAnchor(href, label, handlers));
    return key;
  });
  // Escaping comes before the tags below are added, otherwise they would be escaped as well.
  s = htmlEscape(s);
  RE2::GlobalReplace(&s, reDel(), R"(<del>\1</del>)");
  RE2::GlobalReplace(&s, reCode(), R"(<code>\1</code>)");
  // Double marks go before single ones; reEm run first on "**b**" would take the inner "*b*".
  RE2::GlobalReplace(&s, reStrong1(), R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&s, reStrong2(), R"(<strong>\1</strong>)");
  RE2::GlobalReplace(&s, reEm(), R"(<em>\1</em>)");
  // This runs while anchors are still keys, so the addresses in their href attributes are not
  // linked a second time. The text is escaped by now, hence the decoding of each match.
  s = replaceEach(s, reBareURL(), [&](std::string_view url, auto, auto) {
    auto [bare, punct] = splitTrailingPunctuation(url);
    return makeAnchor(htmlUnescape(bare), "", handlers) + htmlEscape(punct);
  });
  // Links are restored before images, since a link's label may itself hold an image key.
  for (const auto& [key, html] : links) replaceAll(s, key, html);
  for (const auto& [key, html] : images) replaceAll(s, key, html);
  return s;
}

std::string markdownToBody(std::string_view markdown, const Handlers& handlers) {
  return Converter(handlers).Run(markdown);
}

}  // namespace sellbox::render_internal
