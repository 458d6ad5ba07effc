// The customer page of a competitor report.
#include "competitoranalysis/report/report_render.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "competitoranalysis/report/report_html_tree.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "pathutils/input.hpp"
#include "render/markdown_budget.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

namespace fs = std::filesystem;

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

struct CmarkDoc {
  cmark_parser* parser = nullptr;
  cmark_node* doc = nullptr;
  ~CmarkDoc() {
    if (doc != nullptr) cmark_node_free(doc);
    if (parser != nullptr) cmark_parser_free(parser);
  }
};

// The converter's autolinks end only at ASCII punctuation: trailing
// punctuation of any script (a Chinese full stop, say) and unbalanced closing
// brackets move out of the link, as for the addresses the link maker finds.
void trimAutolinkPunctuation(cmark_node* doc) {
  std::vector<cmark_node*> links;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_LINK) links.push_back(n);
  }
  cmark_iter_free(it);
  for (cmark_node* link : links) {
    cmark_node* child = cmark_node_first_child(link);
    if (child == nullptr || cmark_node_next(child) != nullptr || cmark_node_get_type(child) != CMARK_NODE_TEXT) continue;
    const char* lit = cmark_node_get_literal(child);
    const char* url = cmark_node_get_url(link);
    if (lit == nullptr || url == nullptr) continue;
    const std::string literal(lit), address(url);
    const bool www = address == "http://" + literal;
    if (address != literal && !www) continue;
    auto [kept, trailing] = splitTrailingURLPunctuation(literal);
    if (trailing.empty() || kept.empty()) continue;
    cmark_node_set_literal(child, kept.c_str());
    cmark_node_set_url(link, (www ? "http://" + kept : kept).c_str());
    cmark_node* rest = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(rest, trailing.c_str());
    cmark_node_insert_after(link, rest);
  }
}

// GitHub Flavored Markdown with default options: raw HTML is left out.
std::unique_ptr<CmarkDoc> parseMarkdown(std::string_view markdown) {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
  auto d = std::make_unique<CmarkDoc>();
  d->parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(d->parser, ext);
    }
  }
  cmark_parser_feed(d->parser, markdown.data(), markdown.size());
  d->doc = cmark_parser_finish(d->parser);
  trimAutolinkPunctuation(d->doc);
  return d;
}

std::string renderHTML(const CmarkDoc& d) {
  char* html = cmark_render_html(d.doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(d.parser));
  std::string out = html == nullptr ? std::string() : std::string(html);
  free(html);  // NOLINT: the converter allocates with malloc
  return out;
}

void nodeText(cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        if (const char* l = cmark_node_get_literal(c)) out += l;
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += "\n";
        break;
      default:
        nodeText(c, out);
    }
  }
}

std::string inferTitle(const CmarkDoc& d) {
  cmark_iter* it = cmark_iter_new(d.doc);
  std::string title;
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING && cmark_node_get_heading_level(n) == 1) {
      nodeText(n, title);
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
  static const re2::RE2 words(
      R"((?i)\b(webfetch|web_fetch|product_supplier_search|CDP|BrowserSession|worker|selector|DOM|JSON)\b)");
  static const std::vector<std::pair<std::string, const char*>> kWording = {
      {"webfetch", "公开页面采集"},     {"web_fetch", "公开页面采集"}, {"product_supplier_search", "平台搜索结果"},
      {"cdp", "浏览器环境"},            {"browsersession", "页面访问会话"}, {"worker", "采集任务"},
      {"selector", "页面元素"},         {"dom", "页面结构"},           {"json", "结构化数据"}};
  re2::StringPiece input(s), word;
  std::string out;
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

std::string safeClassValue(std::string_view value) {
  std::vector<std::string> kept;
  for (const std::string& t : strutil::Fields(value)) {
    if (allowedClassToken(t)) kept.push_back(t);
  }
  return strutil::Join(kept, " ");
}

std::string attributeValue(const HTMLNode& n, std::string_view name) {
  for (const auto& [k, v] : n.attrs) {
    if (strutil::EqualFold(k, name)) return strutil::Trim(v);
  }
  return "";
}
bool hasAttribute(const HTMLNode& n, std::string_view name) {
  for (const auto& [k, v] : n.attrs) {
    if (strutil::EqualFold(k, name)) return true;
  }
  return false;
}
std::string rawAttribute(const HTMLNode& n, std::string_view name) {
  for (const auto& [k, v] : n.attrs) {
    if (strutil::EqualFold(k, name)) return v;
  }
  return "";
}

void toSpan(HTMLNode& n) {
  n.tag = "span";
  n.attrs.clear();
}
void removeElement(HTMLNode& n) {
  n.kind = HTMLNode::Kind::Text;
  n.tag.clear();
  n.attrs.clear();
  n.text.clear();
  n.children.clear();
}

std::unique_ptr<HTMLNode> textNode(std::string text) {
  auto t = std::make_unique<HTMLNode>();
  t->kind = HTMLNode::Kind::Text;
  t->text = std::move(text);
  return t;
}

void linkifyRenderedText(HTMLNode& node) {
  HTMLNode* parent = node.parent;
  if (parent == nullptr || node.text.empty() || node.hasAncestor({"a"})) return;
  const auto runs = reportURLRuns(node.text);
  if (runs.empty()) return;
  std::vector<std::unique_ptr<HTMLNode>> made;
  std::size_t prev = 0;
  const std::string& t = node.text;
  for (auto [b, e] : runs) {
    if (b > prev) made.push_back(textNode(t.substr(prev, b - prev)));
    auto [address, trailing] = splitTrailingURLPunctuation(std::string_view(t).substr(b, e - b));
    if (isFullHTTPURL(address)) {
      auto a = std::make_unique<HTMLNode>();
      a->kind = HTMLNode::Kind::Element;
      a->tag = "a";
      a->attrs = {{"href", address}, {"target", "_blank"}, {"rel", "noopener noreferrer"}};
      a->append(textNode(address));
      made.push_back(std::move(a));
    } else {
      made.push_back(textNode(address));
    }
    if (!trailing.empty()) made.push_back(textNode(trailing));
    prev = e;
  }
  if (prev < t.size()) made.push_back(textNode(t.substr(prev)));
  const std::size_t at = node.indexInParent();
  std::vector<std::unique_ptr<HTMLNode>> kids;
  kids.reserve(parent->children.size() + made.size());
  for (std::size_t i = 0; i < parent->children.size(); ++i) {
    if (i == at) {
      for (auto& m : made) {
        m->parent = parent;
        kids.push_back(std::move(m));
      }
    } else {
      kids.push_back(std::move(parent->children[i]));
    }
  }
  parent->children = std::move(kids);  // the split node is gone now
}

void sanitizeNode(HTMLNode& n);

void sanitizeChildren(HTMLNode& n) {
  // Children are taken by position; nodes the link maker inserts are skipped.
  for (std::size_t i = 0; i < n.children.size();) {
    HTMLNode& c = *n.children[i];
    if (c.kind == HTMLNode::Kind::Comment) {
      n.children.erase(n.children.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::size_t before = n.children.size();
    sanitizeNode(c);
    i += 1 + (n.children.size() - before);
  }
}

void sanitizeElement(HTMLNode& n) {
  const std::string tag = n.tag;
  if (tag == "form" || tag == "embed" || tag == "style" || tag == "iframe" || tag == "object" || tag == "script") {
    removeElement(n);
    return;
  }
  if (tag == "a") {
    const std::string href = attributeValue(n, "href");
    if (isFullHTTPURL(href)) {
      const std::string title = attributeValue(n, "title");
      n.attrs = {{"href", href}, {"target", "_blank"}, {"rel", "noopener noreferrer"}};
      if (!title.empty()) n.attrs.emplace_back("title", title);
    } else {
      toSpan(n);
    }
  } else if (tag == "img") {
    const std::string src = attributeValue(n, "src"), alt = attributeValue(n, "alt");
    if (isFullHTTPURL(src)) {
      n.attrs = {{"class", "report-image"}, {"src", src}, {"alt", alt}, {"loading", "lazy"}};
    } else {
      toSpan(n);
      n.children.clear();
      if (!alt.empty()) n.append(textNode(alt));
    }
  } else if (tag == "input") {
    if (strutil::Lower(attributeValue(n, "type")) == "checkbox") {
      const bool checked = hasAttribute(n, "checked");
      const std::string cls = safeClassValue(rawAttribute(n, "class"));
      n.attrs = {{"type", "checkbox"}, {"disabled", ""}};
      if (checked) n.attrs.emplace_back("checked", "");
      if (!cls.empty()) n.attrs.emplace_back("class", cls);
    } else {
      toSpan(n);
    }
  } else {
    std::vector<std::pair<std::string, std::string>> kept;
    const std::string rawClass = rawAttribute(n, "class");
    std::string cls = safeClassValue(rawClass);
    if (tag == "code") {
      static const re2::RE2 lang(R"(language-[a-zA-Z0-9_+.-]+)");
      const std::string whole = strutil::Trim(rawClass);
      if (re2::RE2::FullMatch(whole, lang)) cls = whole;
    }
    if (!cls.empty()) kept.emplace_back("class", cls);
    if (tag == "td" || tag == "th") {
      const std::string align = strutil::Lower(rawAttribute(n, "align"));
      if (align == "left" || align == "center" || align == "right") kept.emplace_back("align", align);
    } else if (tag == "ol") {
      const std::string start = rawAttribute(n, "start");
      const bool digits = !start.empty() && std::all_of(start.begin(), start.end(), strutil::IsASCIIDigit);
      if (digits) kept.emplace_back("start", start);
    }
    n.attrs = std::move(kept);
  }
  sanitizeChildren(n);
}

void sanitizeNode(HTMLNode& n) {
  switch (n.kind) {
    case HTMLNode::Kind::Text:
      if (n.hasAncestor({"code", "pre"})) return;
      n.text = sanitizeReportText(n.text);
      if (!n.hasAncestor({"a"})) linkifyRenderedText(n);  // may replace n: touch it no more
      return;
    case HTMLNode::Kind::Element:
      sanitizeElement(n);
      return;
    default:
      sanitizeChildren(n);
  }
}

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

std::pair<std::string, std::string> splitTrailingURLPunctuation(std::string_view run) {
  std::vector<std::pair<std::size_t, char32_t>> chars;  // byte offset, code point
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
  const std::size_t cut = len == chars.size() ? run.size() : chars[len].first;
  return {std::string(run.substr(0, cut)), std::string(run.substr(cut))};
}

void visibleText(const HTMLNode& n, std::string& out) {
  if (n.kind == HTMLNode::Kind::Comment || n.kind == HTMLNode::Kind::Doctype) return;
  if (n.kind == HTMLNode::Kind::Text) {
    out += ' ';
    out += n.text;
    return;
  }
  if (n.kind == HTMLNode::Kind::Element) {
    const std::string& t = n.tag;
    if (t == "pre" || t == "code" || t == "form" || t == "embed" || t == "style" || t == "iframe" || t == "object" ||
        t == "script") {
      return;
    }
  }
  for (const auto& c : n.children) visibleText(*c, out);
}

std::expected<std::string, errors::Error> sanitizeRenderedFragment(std::string_view html, std::string* visible) {
  auto root = parseHTMLFragment(html);
  if (!root) return std::unexpected(root.error());
  HTMLNode& r = **root;
  std::string out;
  out.reserve(html.size() + html.size() / 4);
  // Top-level nodes: comments are dropped, empty text nodes not written.
  for (std::size_t i = 0; i < r.children.size();) {
    if (r.children[i]->kind == HTMLNode::Kind::Comment) {
      r.children.erase(r.children.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::size_t before = r.children.size();
    sanitizeNode(*r.children[i]);
    i += 1 + (r.children.size() - before);
  }
  for (const auto& c : r.children) {
    if (c->kind == HTMLNode::Kind::Text && c->text.empty()) continue;
    serializeHTMLNode(*c, out);
  }
  if (visible != nullptr) {
    std::string text;
    visibleText(r, text);
    *visible = collapseReportSpace(text);
  }
  return out;
}

std::string renderReportShell(std::string_view title, std::string_view body) {
  const std::string t = escapeReportHTML(title);
  std::string out;
  out.reserve(kShell.size() + t.size() * 2 + body.size());
  std::size_t pos = 0;
  while (pos < kShell.size()) {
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
      out += "{{REPORT_";
      pos = a + 9;
    }
  }
  return out;
}

namespace {
std::expected<void, errors::Error> writeReportPage(const ctx::Context& context, const std::string& path,
                                                   std::string_view page, bool checked);
}  // namespace

std::expected<void, errors::Error> writeReportAtomically(const ctx::Context& context, const std::string& path,
                                                         std::string_view page) {
  return writeReportPage(context, path, page, false);
}

namespace {
// `checked`: the caller has just run the page check on these very bytes.
std::expected<void, errors::Error> writeReportPage(const ctx::Context& context, const std::string& path,
                                                   std::string_view page, bool checked) {
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(errors::New("create report directory " + parent.string() + ": " + ec.message()));
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(errors::New("output path is a directory"));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(errors::New(std::string("stat ") + path + ": " + std::strerror(errno)));
  }
  // The page that replaces the file is checked before anything is written.
  if (!checked) {
    if (GeneratedHTMLCheck check = validateGeneratedHTML(page); check.err) {
      return std::unexpected(errors::Wrapf("validate temporary report", check.err));
    }
  }
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  return writeFileAtomicContext(context, path, page, mode);
}
}  // namespace

std::string convertReportMarkdown(std::string_view markdown) { return renderHTML(*parseMarkdown(markdown)); }

std::expected<RenderedReportBody, errors::Error> renderReportBody(std::string_view markdown) {
  auto doc = parseMarkdown(markdown);
  RenderedReportBody out;
  out.title = inferTitle(*doc);
  auto body = sanitizeRenderedFragment(renderHTML(*doc), &out.visible);
  if (!body) return std::unexpected(errors::Wrapf("sanitize rendered report", body.error()));
  out.body = std::move(*body);
  return out;
}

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
  if (md->empty() || html->empty()) return std::unexpected(errors::New("input and output paths are required"));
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
  auto doc = parseMarkdown(*source);
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::string pageTitle = strutil::Trim(sanitizeReportText(title));
  if (pageTitle.empty()) pageTitle = inferTitle(*doc);
  if (pageTitle.empty()) pageTitle = std::string(kDefaultReportTitle);
  const std::string rendered = renderHTML(*doc);
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  std::string visible;
  auto body = sanitizeRenderedFragment(rendered, &visible);
  if (!body) return std::unexpected(errors::Wrapf("sanitize rendered report", body.error()));
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  auto quality = gate(visible);
  if (!quality) return std::unexpected(quality.error());
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  const std::string page = renderReportShell(pageTitle, *body);
  GeneratedHTMLCheck before = validateGeneratedHTML(page);
  if (before.err) return std::unexpected(errors::Wrapf("validate generated report before write", before.err));
  if (errors::Error e = ContextErr(context)) return std::unexpected(e);
  if (auto w = writeReportPage(context, *html, page, true); !w) {
    return std::unexpected(errors::Wrapf("write report HTML " + *html, w.error()));
  }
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
  r.LinkCheck.PreWriteAnchors = before.counts.Anchors;
  return r;
}

std::expected<RenderReportResult, errors::Error> RenderReportContext(const ctx::Context& context,
                                                                     const std::string& markdown_path,
                                                                     const std::string& html_path,
                                                                     const std::string& title) {
  return renderReportContext(context, markdown_path, html_path, title, formalReportGate);
}

std::expected<RenderReportResult, errors::Error> RenderCustomReportContext(const ctx::Context& context,
                                                                           const std::string& markdown_path,
                                                                           const std::string& html_path,
                                                                           const std::string& title) {
  return renderReportContext(context, markdown_path, html_path, title, customReportGate);
}

}  // namespace sellbox::competitoranalysis
