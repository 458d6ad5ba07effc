// The customer page of a competitor report.
#include "competitoranalysis/report/report_render.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <gumbo.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "competitoranalysis/report/report_html_tree.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "pathutils/input.hpp"
#include "render/markdown_budget.hpp"
#include "strutil/html_tree.hpp"
#include "strutil/parser_heap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

// Template for renderReportShell, which looks for the two placeholder names and steps over them by
// fixed lengths, so renaming one means changing the lengths there. The title appears twice, in the
// head and in the page header. The body is inserted as HTML, not escaped.
constexpr std::string_view kShell = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{REPORT_TITLE}}</title>
<style>
:root{--ink:#17202a;--muted:#667085;--line:#e5e7eb;--bg:#f7f8fa;--panel:#ffffff;--brand:#0f766e;--soft:#ecfdf5}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font-family:-apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Hiragino Sans GB","Microsoft YaHei","Noto Sans CJK SC",sans-serif;line-height:1.65}
header{background:var(--panel);border-bottom:1px solid var(--line)}
.shell{max-width:1160px;margin:0 auto;padding:28px 32px}
header h1{margin:0;font-size:28px;line-height:1.3}
.subtitle{margin-top:6px;color:var(--muted);font-size:14px}
main{max-width:1160px;margin:0 auto;padding:24px 32px 56px;background:var(--panel)}
h2{margin-top:40px;padding-top:24px;border-top:1px solid var(--line);font-size:22px}
h3{margin-top:28px;font-size:18px}
a{color:var(--brand);text-decoration:none;overflow-wrap:anywhere;word-break:break-all}
a:hover{text-decoration:underline}
blockquote{margin:16px 0;padding:10px 16px;border-left:4px solid var(--brand);background:var(--soft);color:var(--ink)}
li.task-list-item,ul.task-list{list-style:none}
.report-image{display:block;max-width:100%;height:auto;border:1px solid var(--line);border-radius:8px;margin:12px 0}
code{background:#f2f4f7;border-radius:4px;padding:1px 5px;font-size:.92em}
pre{background:#1f2933;color:#f8fafc;border-radius:8px;padding:14px 16px;overflow-x:auto}
pre code{background:transparent;color:inherit;padding:0}
table{width:100%;min-width:760px;border-collapse:collapse;margin:16px 0;font-size:14px}
th,td{border:1px solid var(--line);padding:8px 10px;vertical-align:top;text-align:left;white-space:pre-line}
th{background:#f2f4f7;font-weight:600}
@media (max-width:720px){.shell,main{padding:18px 16px}header h1{font-size:22px}h2{font-size:19px}h3{font-size:16px}table{min-width:640px}}
@media print{body,main,header{background:#ffffff}.shell,main{max-width:none}a{color:var(--ink)}}
</style>
</head>
<body>
<header>
<div class="shell">
<h1>{{REPORT_TITLE}}</h1>
<div class="subtitle">韦特力博易站竞品分析报告</div>
</div>
</header>
<main>
{{REPORT_BODY}}
</main>
</body>
</html>
)";

// The converter allocates on a heap of the document's own: running out of
// memory in it throws std::bad_alloc rather than aborting, and the heap's
// end frees the parser and its tree at once. Every call that may allocate
// goes through the heap.
cmark_mem* converterMemory() {
  // The table holds no pointer to a heap, so one static instance serves all documents; the cast
  // selects the plain function type the converter's struct asks for.
  static cmark_mem mem{&strutil::ParserHeap::AllocateZeroed, &strutil::ParserHeap::Reallocate,
                       static_cast<void (*)(void*)>(&strutil::ParserHeap::Release)};
  return &mem;
}

// Holds one parsed document. The parser and tree are plain pointers into the heap's memory and are
// never freed one by one, so they must not be used after this object is gone. The parser is kept
// after parsing because rendering needs its list of extensions.
struct CmarkDoc {
  strutil::ParserHeap heap;
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;

  // Goes through the heap because the converter may have to make a terminated copy of the text.
  // The result can be null, which callers test.
  const char* literal(cmark_node* n) {
    return heap.Call([n] { return cmark_node_get_literal(n); });
  }
};

// The converter's autolinks end only at ASCII punctuation: trailing
// punctuation of any script (a Chinese full stop, say) and unbalanced closing
// brackets move out of the link, as for the addresses the link maker finds.
void trimAutolinkPunctuation(CmarkDoc& d) {
  // Links are gathered first and edited afterwards, since inserting nodes while the iterator walks
  // the tree could upset the walk.
  std::vector<cmark_node*> links;
  cmark_iter* it = d.heap.Call([&] { return cmark_iter_new(d.doc); });
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    // A link is reported on entry and on exit; taking just the entry keeps it from being listed
    // twice.
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_LINK) links.push_back(n);
  }
  cmark_iter_free(it);
  for (cmark_node* link : links) {
    cmark_node* child = cmark_node_first_child(link);
    // An autolink has exactly one child, a text node. Links with formatted or mixed labels are
    // left as they are.
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) continue;
    const char* lit = d.literal(child);
    const char* url = d.heap.Call([link] { return cmark_node_get_url(link); });
    if (lit == nullptr || url == nullptr) continue;
    // Copied before the edits below, because setting a new literal or address replaces the storage
    // these pointers refer to.
    const std::string literal(lit), address(url);
    const bool www = address == "http://" + literal;
    if (address != literal && !www) continue;
    auto [kept, trailing] = splitTrailingURLPunctuation(literal);
    // With nothing to move there is no edit, and a link that would end up with no text stays
    // whole.
    if (trailing.empty() || kept.empty()) continue;
    const std::string keptURL = www ? "http://" + kept : kept;
    d.heap.Call([&] {
      cmark_node_set_literal(child, kept.c_str());
      cmark_node_set_url(link, keptURL.c_str());
      cmark_node* rest = cmark_node_new_with_mem(CMARK_NODE_TEXT, converterMemory());
      cmark_node_set_literal(rest, trailing.c_str());
      cmark_node_insert_after(link, rest);
    });
  }
}

// GitHub Flavored Markdown with default options: raw HTML is left out.
std::unique_ptr<CmarkDoc> parseMarkdown(std::string_view markdown) {
  static std::once_flag once;
  // Extension registration is global to the process, so it runs once even when several threads
  // parse at the same time.
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  auto d = std::make_unique<CmarkDoc>();
  d->doc = d->heap.Call([&] {
    cmark_parser* parser = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, converterMemory());
    d->parser = parser;
    // Extensions have to be attached before any text is fed, or the parser won't recognise their
    // syntax. A name that isn't found is skipped and its syntax stays ordinary text.
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
      if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
        cmark_parser_attach_syntax_extension(parser, ext);
      }
    }
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    return cmark_parser_finish(parser);
  });
  // Done here so that the title and the HTML are both taken from the corrected tree.
  trimAutolinkPunctuation(*d);
  return d;
}

std::string renderHTML(CmarkDoc& d) {
  char* html = d.heap.Call([&] {
    // The extensions attached at parsing time are passed on, as they also take part in rendering
    // their nodes.
    return cmark_render_html_with_mem(d.doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(d.parser),
                                      converterMemory());
  });
  // Copied into a string first, as the buffer belongs to the document's heap and is released on
  // the next line.
  std::string out = html == nullptr ? std::string() : std::string(html);
  strutil::ParserHeap::Release(html);
  return out;
}

// Appends the plain text below a node, depth first and without markup: a heading with "A **b**
// `c`" gives "A b c". Line breaks become line feeds. Nodes with neither text nor children, such as
// raw HTML, add nothing.
void nodeText(CmarkDoc& d, cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* l = d.literal(c)) out += l;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += "\n";
        break;
      default:
        nodeText(d, c, out);
    }
  }
}

// Takes the first level-1 heading in document order, wherever it is nested, with its internal
// words reworded. The search ends there even if that heading is empty. The result is empty when
// there is none, and the caller chooses the fallback.
std::string inferTitle(CmarkDoc& d) {
  cmark_iter* it = d.heap.Call([&] { return cmark_iter_new(d.doc); });
  std::string title;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING && cmark_node_get_heading_level(n) == 1) {
      nodeText(d, n, title);
      title = strutil::Trim(sanitizeReportText(title));
      break;
    }
  }
  cmark_iter_free(it);
  return title;
}

// The internal words and their customer wording, matched as whole words
// without regard to case, in one pass (no word contains another).
std::string rewriteTerms(std::string s) {
  // RE2 word boundaries look at ASCII word characters, so a Chinese character next to a word
  // counts as a boundary: "JSON文件" is reworded, while "JSONL" and "workers" are not. A new word
  // needs an entry here and a lower-case one in the table below.
  static const re2::RE2 words(
      R"((?i)\b(webfetch|web_fetch|product_supplier_search|CDP|BrowserSession|worker|selector|DOM|JSON)\b)");
  static const std::vector<std::pair<std::string, const char*>> kWording = {
      {"webfetch", "公开页面采集"},     {"web_fetch", "公开页面采集"}, {"product_supplier_search", "平台搜索结果"},
      {"cdp", "浏览器环境"},            {"browsersession", "页面访问会话"}, {"worker", "采集任务"},
      {"selector", "页面元素"},         {"dom", "页面结构"},           {"json", "结构化数据"}};
  // The input and the matched word are views into `s`, and the pointer arithmetic below depends on
  // that, so `s` must not change inside the loop.
  re2::StringPiece input(s), word;
  std::string out;
  // Marks the end of the part already copied. For "a JSON b" the loop appends "a " and the
  // wording, then moves this past "JSON"; the tail " b" is added after the loop.
  const char* done = s.data();
  bool changed = false;
  while (re2::RE2::FindAndConsume(&input, words, &word)) {
    const std::string lower = strutil::Lower(std::string_view(word.data(), word.size()));
    for (const auto& [w, replacement] : kWording) {
      if (w == lower) {
        out.append(done, static_cast<std::size_t>(word.data() - done));
        out += replacement;
        done = word.data() + word.size();
        changed = true;
        break;
      }
    }
  }
  if (!changed) return s;
  out.append(done, static_cast<std::size_t>(s.data() + s.size() - done));
  return out;
}

bool allowedClassToken(std::string_view t) {
  static const re2::RE2 lang(R"(language-[a-zA-Z0-9_+.-]+)");
  return re2::RE2::FullMatch(t, lang) || t == "task-list" || t == "task-list-item" || t == "task-list-item-checkbox";
}

// Keeps the permitted class names in their order and drops the rest, so "task-list wide" gives
// "task-list". An empty result tells the caller to write no class attribute.
std::string safeClassValue(std::string_view value) {
  std::vector<std::string> kept;
  for (const std::string& t : strutil::Fields(value)) {
    if (allowedClassToken(t)) kept.push_back(t);
  }
  return strutil::Join(kept, " ");
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The first attribute of that name (in any case), trimmed or as written.
const GumboAttribute* findAttribute(const GumboElement& e, std::string_view name) {
  // Returns null when the attribute is absent, which lets the caller tell a bare "checked" from
  // none. The pointer belongs to the parsed tree.
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (strutil::EqualFold(a->name, name)) return a;
  }
  return nullptr;
}
// Absent and empty attributes both come back as an empty string; use findAttribute where the
// difference matters.
std::string rawAttribute(const GumboElement& e, std::string_view name) {
  const GumboAttribute* a = findAttribute(e, name);
  return a == nullptr ? std::string() : std::string(a->value);
}
std::string attributeValue(const GumboElement& e, std::string_view name) { return strutil::Trim(rawAttribute(e, name)); }

// Elements left out together with everything inside them. Names are compared exactly, in lower
// case.
bool droppedElement(std::string_view tag) {
  return tag == "form" || tag == "embed" || tag == "style" || tag == "iframe" || tag == "object" || tag == "script";
}

// The sanitised page body written straight from the parser's tree, with its
// visible text: no second tree is built beside it. Elements that may run
// code are dropped, every other element keeps only the attributes the page
// needs, links and images only full web addresses; text outside code has its
// internal words reworded and its bare addresses made links.
class FragmentWriter {
 public:
  FragmentWriter(std::string& out, std::string* visible) : out_(out), visible_(visible) {}

  // `tag` is the name of the element as written, not as parsed, because it decides how the texts
  // below are escaped. Document and element nodes keep their children in different members of the
  // union.
  void children(const GumboNode* n, std::string_view tag) {
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) node(static_cast<const GumboNode*>(kids.data[i]), tag);
  }

 private:
  void node(const GumboNode* n, std::string_view parentTag) {
    switch (n->type) {
      case GUMBO_NODE_COMMENT:
        return;
      case GUMBO_NODE_DOCUMENT:
        children(n, parentTag);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n);
        return;
      // Plain text, whitespace and CDATA nodes all carry their content in the same text member.
      default:
        text(n->v.text.text, parentTag);
    }
  }

  // One text of the page as it is written and read.
  void piece(std::string_view t, std::string_view parentTag) {
    // A space goes before each piece so that words from neighbouring cells don't run together; the
    // surplus is collapsed at the end. An empty piece therefore still acts as a separator in the
    // visible text.
    if (visible_ != nullptr && inCode_ == 0) {
      *visible_ += ' ';
      visible_->append(t);
    }
    if (t.empty()) return;
    // HTML doesn't decode entities inside raw-text elements, so escaping there would change what
    // is shown.
    if (rawTextHTMLElement(parentTag)) {
      out_.append(t);
    } else {
      out_ += escapeReportHTML(t);
    }
  }

  void text(std::string_view raw, std::string_view parentTag) {
    // Code is written unchanged: no rewording and no links.
    if (inCode_ > 0) return piece(raw, parentTag);
    const std::string t = sanitizeReportText(raw);
    // Text within a link is still reworded, but its addresses aren't linked, as HTML doesn't allow
    // links inside links.
    if (inAnchor_ > 0) return piece(t, parentTag);
    // The ranges are found in the reworded text and are byte offsets into `t`, not into `raw`,
    // whose length may differ.
    const auto runs = reportURLRuns(t);
    if (runs.empty()) return piece(t, parentTag);
    std::size_t prev = 0;
    for (auto [b, e] : runs) {
      if (b > prev) piece(std::string_view(t).substr(prev, b - prev), parentTag);
      auto [address, trailing] = splitTrailingURLPunctuation(std::string_view(t).substr(b, e - b));
      if (isFullHTTPURL(address)) {
        out_ += "<a href=\"" + escapeReportHTML(address) + "\" target=\"_blank\" rel=\"noopener noreferrer\">";
        piece(address, "a");
        out_ += "</a>";
      } else {
        // A run that isn't a full web address stays readable as plain text.
        piece(address, parentTag);
      }
      // The trailing marks are written after the link is closed, then the scan goes on from the
      // end of the run.
      if (!trailing.empty()) piece(trailing, parentTag);
      prev = e;
    }
    if (prev < t.size()) piece(std::string_view(t).substr(prev), parentTag);
  }

  void element(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    // `tag` is the name that will be written; the branches below may change it to "span", and the
    // code after them goes by the new name.
    std::string tag = gumboTagName(n);
    // Nothing is written for a dropped element, but the empty piece still separates the visible
    // words on either side.
    if (droppedElement(tag)) return piece("", "");
    Attributes attrs;
    std::optional<std::string> shownAlt;  // an image shown as its alternative text
    if (tag == "a") {
      const std::string href = attributeValue(e, "href");
      if (isFullHTTPURL(href)) {
        const std::string title = attributeValue(e, "title");
        attrs = {{"href", href}, {"target", "_blank"}, {"rel", "noopener noreferrer"}};
        if (!title.empty()) attrs.emplace_back("title", title);
      } else {
        // A link to a relative or otherwise incomplete address loses its link but keeps its
        // content. As a span it doesn't count as an anchor, so a bare web address in its text can
        // still be linked.
        tag = "span";
      }
    } else if (tag == "img") {
      const std::string src = attributeValue(e, "src"), alt = attributeValue(e, "alt");
      if (isFullHTTPURL(src)) {
        attrs = {{"class", "report-image"}, {"src", src}, {"alt", alt}, {"loading", "lazy"}};
      } else {
        tag = "span";
        // The alternative text takes the place of the image and goes through text(), so it is
        // reworded and counted as visible.
        shownAlt = alt;
      }
    } else if (tag == "input") {
      if (strutil::Lower(attributeValue(e, "type")) == "checkbox") {
        const std::string cls = safeClassValue(rawAttribute(e, "class"));
        // Checkboxes come from task lists and are written disabled, so a reader of the page can't
        // toggle them. Other inputs become spans.
        attrs = {{"type", "checkbox"}, {"disabled", ""}};
        if (findAttribute(e, "checked") != nullptr) attrs.emplace_back("checked", "");
        if (!cls.empty()) attrs.emplace_back("class", cls);
      } else {
        tag = "span";
      }
    } else {
      const std::string rawClass = rawAttribute(e, "class");
      std::string cls = safeClassValue(rawClass);
      if (tag == "code") {
        static const re2::RE2 lang(R"(language-[a-zA-Z0-9_+.-]+)");
        const std::string whole = strutil::Trim(rawClass);
        if (re2::RE2::FullMatch(whole, lang)) cls = whole;
      }
      if (!cls.empty()) attrs.emplace_back("class", cls);
      if (tag == "td" || tag == "th") {
        const std::string align = strutil::Lower(rawAttribute(e, "align"));
        if (align == "left" || align == "center" || align == "right") attrs.emplace_back("align", align);
      } else if (tag == "ol") {
        const std::string start = rawAttribute(e, "start");
        // The empty case is tested by itself because all_of is true for an empty range. "3" is
        // kept; "-1" or "3a" is dropped, and the list then counts from 1.
        if (!start.empty() && std::all_of(start.begin(), start.end(), strutil::IsASCIIDigit)) {
          attrs.emplace_back("start", start);
        }
      }
    }
    out_ += "<" + tag;
    // Attribute names are the fixed ones chosen above; values come from the report and are
    // escaped.
    for (const auto& [k, v] : attrs) out_ += " " + k + "=\"" + escapeReportHTML(v) + "\"";
    // Void elements have no content or closing tag, so the work ends here, before the counters are
    // raised.
    if (voidHTMLElement(tag)) {
      out_ += "/>";
      return;
    }
    out_ += ">";
    // A text "\nx" is written as two line feeds and "x", so that one line feed is left after the
    // page is parsed again.
    if ((tag == "pre" || tag == "textarea" || tag == "listing") && startsWithLineFeed(e)) out_ += "\n";
    // Computed once so the same amounts are taken off again below. Counters rather than flags are
    // used because code can sit inside pre, and leaving the inner one must not end the outer.
    const int anchor = tag == "a" ? 1 : 0, code = tag == "code" || tag == "pre" ? 1 : 0;
    inAnchor_ += anchor;
    inCode_ += code;
    if (shownAlt) {
      if (!shownAlt->empty()) text(*shownAlt, tag);
    } else {
      children(n, tag);
    }
    inAnchor_ -= anchor;
    inCode_ -= code;
    out_ += "</" + tag + ">";
  }

  // Whether the first child written is a text beginning with a line feed
  // (which the parser drops after these tags, so it is written twice).
  static bool startsWithLineFeed(const GumboElement& e) {
    for (unsigned i = 0; i < e.children.length; ++i) {
      auto* c = static_cast<const GumboNode*>(e.children.data[i]);
      // Comments aren't written, so they can't stand between the tag and its first text.
      if (c->type == GUMBO_NODE_COMMENT) continue;
      if (c->type != GUMBO_NODE_TEXT && c->type != GUMBO_NODE_WHITESPACE && c->type != GUMBO_NODE_CDATA) return false;
      return c->v.text.text[0] == '\n';
    }
    return false;
  }

  std::string& out_;
  // Null when the caller doesn't want the visible text. The target is not owned and must outlive
  // the writer.
  std::string* visible_;
  int inAnchor_ = 0;  // written link elements around the node
  int inCode_ = 0;    // code and pre elements around it: text as written, not visible
};

// Outer spaces are trimmed before expansion; whether the result is empty is for the caller to
// test.
std::expected<std::string, errors::Error> resolvePath(const std::string& path) {
  return expandPath(strutil::Trim(path));
}

}  // namespace

std::string sanitizeReportText(std::string_view text) {
  const auto runs = reportURLRuns(text);
  if (runs.empty()) return rewriteTerms(std::string(text));
  std::string out;
  std::size_t prev = 0;
  for (auto [b, e] : runs) {
    out += rewriteTerms(std::string(text.substr(prev, b - prev)));
    out.append(text.substr(b, e - b));
    prev = e;
  }
  out += rewriteTerms(std::string(text.substr(prev)));
  return out;
}

// Splits without losing bytes: the two parts joined give the run again. The first part is empty if
// the run is all punctuation.
std::pair<std::string, std::string> splitTrailingURLPunctuation(std::string_view run) {
  std::vector<std::pair<std::size_t, char32_t>> chars;  // byte offset, code point
  // Works on code points, because marks such as "。" take several bytes in UTF-8. A decoded size of
  // 0 still advances by one byte, so the loop ends.
  for (std::size_t i = 0; i < run.size();) {
    strutil::Rune r = strutil::DecodeRune(run, i);
    chars.emplace_back(i, r.cp);
    i += r.size == 0 ? 1 : r.size;
  }
  std::size_t len = chars.size();
  static const std::u32string kDrop = U".,!?，。！？、";
  while (len > 0) {
    const char32_t c = chars[len - 1].second;
    if (kDrop.find(c) != std::u32string::npos) {
      --len;
      continue;
    }
    if (c == U')' || c == U']' || c == U'}') {
      const char32_t open = c == U')' ? U'(' : (c == U']' ? U'[' : U'{');
      int sum = 0;
      for (std::size_t i = 0; i < len; ++i) {
        if (chars[i].second == open) ++sum;
        if (chars[i].second == c) --sum;
      }
      if (sum < 0) {
        --len;
        continue;
      }
    }
    break;
  }
  // `len` counts characters, so it is turned back into a byte offset: the start of the first
  // dropped character, or the end of the run if none was dropped.
  const std::size_t cut = len == chars.size() ? run.size() : chars[len].first;
  return {std::string(run.substr(0, cut)), std::string(run.substr(cut))};
}

// Rewrites an HTML fragment as the page body and, if `visible` is given, also collects the
// readable text. `visible` is set only on success; on a parse error it is left as it was.
std::expected<std::string, errors::Error> sanitizeRenderedFragment(std::string_view html, std::string* visible) {
  const strutil::HTMLTree tree(html, strutil::HTMLTree::Context::DivFragment);
  if (tree.root() == nullptr) return std::unexpected(errors::New("HTML fragment could not be parsed"));
  std::string out, text;
  // A quarter more than the input leaves room for escapes and added link attributes; it is an
  // estimate, and the string can still grow.
  out.reserve(html.size() + html.size() / 4);
  FragmentWriter(out, visible == nullptr ? nullptr : &text).children(tree.root(), "");
  if (visible != nullptr) *visible = collapseReportSpace(text);
  return out;
}

// Escapes the title but inserts the body as it stands, so the body has to be sanitised HTML
// already.
std::string renderReportShell(std::string_view title, std::string_view body) {
  const std::string t = escapeReportHTML(title);
  std::string out;
  out.reserve(kShell.size() + t.size() * 2 + body.size());
  std::size_t pos = 0;
  while (pos < kShell.size()) {
    // Only the template is searched, never the inserted values, so a title or body that contains a
    // placeholder name is shown literally and not replaced.
    const std::size_t a = kShell.find("{{REPORT_", pos);
    if (a == std::string_view::npos) {
      out.append(kShell.substr(pos));
      break;
    }
    out.append(kShell.substr(pos, a - pos));
    if (kShell.substr(a).starts_with("{{REPORT_TITLE}}")) {
      out += t;
      pos = a + 16;
    } else if (kShell.substr(a).starts_with("{{REPORT_BODY}}")) {
      out.append(body);
      pos = a + 15;
    } else {
      // An unknown placeholder is copied as text. Moving past its nine-character prefix keeps the
      // loop from finding it again.
      out += "{{REPORT_";
      pos = a + 9;
    }
  }
  return out;
}

namespace {
// Declared ahead because the public function below calls it before its definition.
std::expected<void, errors::Error> writeReportPage(const ctx::Context& context, const std::string& path,
                                                   std::string_view page, bool checked);
}  // namespace

std::expected<void, errors::Error> writeReportAtomically(const ctx::Context& context, const std::string& path,
                                                         std::string_view page) {
  // The caller's page hasn't been checked here, so the check has to run before the write.
  return writeReportPage(context, path, page, false);
}

namespace {
// `checked`: the caller has just run the page check on these very bytes.
std::expected<void, errors::Error> writeReportPage(const ctx::Context& context, const std::string& path,
                                                   std::string_view page, bool checked) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent path, and nothing needs to be created for it.
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(errors::WithErrno("create report directory " + parent.string() + ": " + ec.message(), ec));
    }
  }
  // A new report gets mode 0644; an existing file passes its own permission bits to the
  // replacement.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(errors::WithErrno("output path is a directory", EISDIR));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(errors::FromErrno("stat", path, errno));
  }
  // The page that replaces the file is checked before anything is written.
  if (!checked) {
    if (GeneratedHTMLCheck check = validateGeneratedHTML(page); check.err) {
      return std::unexpected(errors::Wrapf("validate temporary report", check.err));
    }
  }
  // Checking a large page can take a while, so cancellation is tested again just before the file
  // is replaced.
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  return writeFileAtomicContext(context, path, page, mode);
}
}  // namespace

// The parsed document is a temporary that lives until the end of the full expression, long enough
// for the rendering to return its own copy. The result hasn't been through
// sanitizeRenderedFragment.
std::string convertReportMarkdown(std::string_view markdown) { return renderHTML(*parseMarkdown(markdown)); }

std::expected<RenderedReportBody, errors::Error> renderReportBody(std::string_view markdown) {
  RenderedReportBody out;
  std::string rendered;
  {
    auto doc = parseMarkdown(markdown);
    // May be empty; unlike renderReportContext, this function doesn't put a default title in its
    // place.
    out.title = inferTitle(*doc);
    rendered = renderHTML(*doc);
  }  // one tree at a time: the Markdown one is gone before the HTML one is built
  auto body = sanitizeRenderedFragment(rendered, &out.visible);
  if (!body) return std::unexpected(errors::Wrapf("sanitize rendered report", body.error()));
  out.body = std::move(*body);
  return out;
}

// Runs the whole path from Markdown file to checked HTML file. Whatever fails before the write,
// cancellation and the gate included, leaves an existing output file untouched. The context is
// tested between the costly steps, because the parsers themselves aren't given it.
std::expected<RenderReportResult, errors::Error> renderReportContext(const ctx::Context& context,
                                                                     const std::string& markdown_path,
                                                                     const std::string& html_path,
                                                                     const std::string& title,
                                                                     const ReportContentGate& gate) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto md = resolvePath(markdown_path);
  if (!md) return std::unexpected(errors::Wrapf("resolve report markdown path", md.error()));
  auto html = resolvePath(html_path);
  if (!html) return std::unexpected(errors::Wrapf("resolve report HTML path", html.error()));
  // Tested after trimming and expansion, so a path of spaces alone counts as empty.
  if (md->empty() || html->empty()) return std::unexpected(errors::New("input and output paths are required"));
  // Normalising first makes "/r/./a.md" and "/r/a.md" equal, so the report can't be written over
  // its own source.
  if (fs::path(*md).lexically_normal() == fs::path(*html).lexically_normal()) {
    return std::unexpected(errors::New("report HTML output must differ from the Markdown input"));
  }
  if (!strutil::ValidUTF8(title)) return std::unexpected(errors::New("report title is not valid UTF-8"));
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // Bounded before the Markdown parser sees it, which needs many times the
  // file's size in memory.
  auto source = pathutils::ReadInputFile(*md, {.bound = {render::kMarkdownBudget.maxBytes, "report markdown"}});
  if (!source) return std::unexpected(errors::Wrapf("read report markdown " + *md, source.error()));
  if (!strutil::ValidUTF8(*source)) return std::unexpected(errors::New("report markdown is not valid UTF-8: " + *md));
  // Its tree too: a node per mark or cell, whatever the bytes.
  if (auto fits = render::CheckMarkdownBudget(*source); !fits) return std::unexpected(fits.error());
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // The title is chosen in order: the one passed in, then the first level-1 heading, then the
  // default. Each step applies only if the one before gave an empty string after trimming.
  std::string pageTitle = strutil::Trim(sanitizeReportText(title));
  std::string rendered;
  {
    auto doc = parseMarkdown(*source);
    if (errors::Error e = ContextErr(context)) return std::unexpected(e);
    if (pageTitle.empty()) pageTitle = inferTitle(*doc);
    rendered = renderHTML(*doc);
  }  // one tree at a time: the Markdown one is gone before the HTML one is built
  // Swapping with an empty string gives the memory back, where clear() would usually keep it.
  std::string().swap(*source);  // each text too, once the next is made
  if (pageTitle.empty()) pageTitle = std::string(kDefaultReportTitle);
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::string visible;
  auto body = sanitizeRenderedFragment(rendered, &visible);
  std::string().swap(rendered);
  if (!body) return std::unexpected(errors::Wrapf("sanitize rendered report", body.error()));
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // The gate sees the visible text without code blocks, and its refusal ends the run before a page
  // is built or written.
  auto quality = gate(visible);
  if (!quality) return std::unexpected(quality.error());
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::string page = renderReportShell(pageTitle, *body);
  std::string().swap(*body);
  // The counts from this check are kept for the result, next to those taken after the write.
  GeneratedHTMLCheck before = validateGeneratedHTML(page);
  if (before.err) return std::unexpected(errors::Wrapf("validate generated report before write", before.err));
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  // `true` skips a second check, as these same bytes were validated just above; the page must not
  // change in between.
  if (auto w = writeReportPage(context, *html, page, true); !w) {
    return std::unexpected(errors::Wrapf("write report HTML " + *html, w.error()));
  }
  std::string().swap(page);
  // The file is read back so that the reported counts describe what is on disk. The page is
  // already in place by now, so an error from here on doesn't bring back the earlier file.
  auto written = readFileContext(context, *html);
  if (!written) return std::unexpected(errors::Wrapf("read rendered report " + *html, written.error()));
  GeneratedHTMLCheck after = validateGeneratedHTML(*written);
  if (after.err) return std::unexpected(errors::Wrapf("validate generated report after write", after.err));
  RenderReportResult r;
  r.OK = true;
  r.HTMLPath = *html;
  r.MDSource = "input";
  r.MarkdownQuality = std::move(*quality);
  r.LinkCheck = after.counts;
  // The remaining counts come from the file read back; the anchor count from before the write is
  // added so the two can be compared.
  r.LinkCheck.PreWriteAnchors = before.counts.Anchors;
  return r;
}

std::expected<RenderReportResult, errors::Error> RenderReportContext(const ctx::Context& context,
                                                                     const std::string& markdown_path,
                                                                     const std::string& html_path,
                                                                     const std::string& title) {
  // Differs from the custom variant below only in the gate that judges the visible text.
  return renderReportContext(context, markdown_path, html_path, title, formalReportGate);
}

std::expected<RenderReportResult, errors::Error> RenderCustomReportContext(const ctx::Context& context,
                                                                           const std::string& markdown_path,
                                                                           const std::string& html_path,
                                                                           const std::string& title) {
  return renderReportContext(context, markdown_path, html_path, title, customReportGate);
}

}  // namespace sellbox::competitoranalysis
