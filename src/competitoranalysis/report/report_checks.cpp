// The content gates of a rendered report body and the self-check of the
// whole page.
#include <fmt/format.h>
#include <gumbo.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "competitoranalysis/report/report_html_tree.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/casemap.hpp"
#include "strutil/html_tree.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

bool urlStop(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '<' || c == '>' || c == '"' || c == '\'';
}

// Elements whose whole subtree is left out of the visible text, so code samples count neither
// towards the report length nor as required words. Walk::visit uses different groupings of these
// tags.
bool hiddenElement(std::string_view t) {
  return t == "pre" || t == "code" || t == "form" || t == "embed" || t == "style" || t == "iframe" || t == "object" ||
         t == "script";
}

// Gumbo keeps node data in a union, so the type has to be tested before a member is read. Text and
// comment nodes have no child list and give null.
const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}
bool textNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}
bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Appends the visible text pieces in document order. The views point into the parsed tree, so the
// tree must outlive the vector.
void collectVisible(const GumboNode* n, std::vector<std::string_view>& out) {
  if (textNode(n)) {
    out.emplace_back(n->v.text.text);
    return;
  }
  if (isElement(n) && hiddenElement(gumboTagName(n))) return;
  if (const GumboVector* kids = childrenOf(n)) {
    for (unsigned i = 0; i < kids->length; ++i) collectVisible(static_cast<const GumboNode*>(kids->data[i]), out);
  }
}

}  // namespace

// Turns each run of Unicode white space into one space and drops it at both ends. A space is
// written just before the next visible character, so "  a \n b " becomes "a b" with nothing left
// to trim.
std::string collapseReportSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    strutil::Rune r = strutil::DecodeRune(s, i);
    // A decoded size of zero still advances one byte, which keeps the loop from standing still.
    const std::size_t size = r.size == 0 ? 1 : r.size;
    if (strutil::IsSpaceRune(r.cp)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

namespace {

// Expects an element node. A missing attribute and an empty one both give "", so callers cannot
// tell them apart.
std::string attr(const GumboNode* n, std::string_view name, bool trim = true) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (strutil::EqualFold(a->name, name)) return trim ? strutil::Trim(a->value) : std::string(a->value);
  }
  return "";
}

// Collects link counts and distinct problem texts over one page. The parameters link and code hold
// how many enclosing anchors and code-like elements there are; they are passed by value, so
// siblings do not affect each other.
struct Walk {
  ReportLinkCheck counts;
  std::vector<std::string> problems;
  void add(std::string p) {
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(std::move(p));
  }
  void visit(const GumboNode* n, int link, int code) {
    if (textNode(n)) {
      // Counts text nodes, not URLs: two addresses in one paragraph's text node add 1. Text inside
      // an anchor or a code-like element is exempt.
      if (link == 0 && code == 0 && !reportURLRuns(n->v.text.text).empty()) ++counts.BareURLs;
      return;
    }
    int childLink = link, childCode = code;
    if (isElement(n)) {
      const std::string t = gumboTagName(n);
      if (t == "a") {
        if (link > 0) ++counts.NestedAnchors;
        ++counts.Anchors;
        const std::string href = attr(n, "href");
        // An anchor without href, or with one made of spaces, lands here too, because attr returns
        // "" for both. The matching problem text is added after the walk.
        if (href.empty()) {
          ++counts.EmptyHref;
        } else if (!isFullHTTPURL(href)) {
          add("anchor has a non-HTTP(S) href");
        }
        if (attr(n, "target") != "_blank") add("anchor is missing target=_blank");
        // Compared as lower-case tokens, so order and extra values do not matter: "NoReferrer
        // external noopener" passes.
        const std::vector<std::string> rel = strutil::Fields(strutil::Lower(attr(n, "rel")));
        if (std::find(rel.begin(), rel.end(), "noopener") == rel.end() ||
            std::find(rel.begin(), rel.end(), "noreferrer") == rel.end()) {
          add("anchor is missing rel=noopener noreferrer");
        }
        // Raised for the children alone, so an anchor does not count itself as nested.
        ++childLink;
      } else if (t == "img") {
        if (!isFullHTTPURL(attr(n, "src"))) add("image has a non-HTTP(S) src");
      } else if (t == "pre" || t == "code" || t == "style") {
        // This exempts URLs in the text below; elements inside are still checked like any others.
        ++childCode;
      } else if (t == "form" || t == "embed" || t == "iframe" || t == "object" || t == "script") {
        add("forbidden <" + t + "> element");
      }
      const GumboVector& attrs = n->v.element.attributes;
      for (unsigned i = 0; i < attrs.length; ++i) {
        const std::string name = strutil::Lower(static_cast<const GumboAttribute*>(attrs.data[i])->name);
        // Matches by prefix on every element, so any attribute whose name begins with "on" is a
        // problem, whether or not it is a known event.
        if (name.starts_with("on")) add("event handler attribute " + name);
      }
    }
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = 0; i < kids->length; ++i) visit(static_cast<const GumboNode*>(kids->data[i]), childLink, childCode);
    }
  }
};

// One topic a formal report must cover. Any one of the words is enough; the label is what the
// error message shows when none is found.
struct RequiredContent {
  const char* label;
  std::vector<std::string> words;
};

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> reportURLRuns(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i + 7 <= text.size();) {
    const char c = text[i];
    if (c != 'h' && c != 'H') {
      ++i;
      continue;
    }
    std::size_t scheme = 0;
    if (strutil::EqualFold(text.substr(i, 4), "http")) {
      scheme = 4;
      if (i + 5 <= text.size() && (text[i + 4] == 's' || text[i + 4] == 'S')) {
        if (text.substr(i + 5, 3) == "://") scheme = 5;
      }
    }
    if (scheme == 0 || text.substr(i + scheme, 3) != "://") {
      ++i;
      continue;
    }
    std::size_t end = i + scheme + 3;
    while (end < text.size() && !urlStop(text[end])) ++end;
    // A scheme with nothing after it is not a URL, so scanning moves on by one byte.
    if (end == i + scheme + 3) {
      ++i;
      continue;
    }
    runs.emplace_back(i, end);
    // Continuing at the end keeps an address inside another one's query from being reported
    // separately.
    i = end;
  }
  return runs;
}

OJ toJSON(const ReportMarkdownQuality& q) {
  OJ o = OJ::object();
  o["characters"] = q.Characters;
  o["missing_required_sections"] = q.MissingRequiredSections;
  return o;
}

// Walk never sets PreWriteAnchors, so that number does not come from the page walk.
OJ toJSON(const ReportLinkCheck& l) {
  return OJ{{"anchors", l.Anchors},
            {"bare_urls", l.BareURLs},
            {"nested_anchors", l.NestedAnchors},
            {"empty_href", l.EmptyHref},
            {"pre_write_anchors", l.PreWriteAnchors}};
}

OJ toJSON(const RenderReportResult& r) {
  OJ o = OJ::object();
  o["ok"] = r.OK;
  o["html_path"] = r.HTMLPath;
  o["md_source"] = r.MDSource;
  o["markdown_quality"] = toJSON(r.MarkdownQuality);
  o["link_check"] = toJSON(r.LinkCheck);
  return o;
}

// Pieces from separate text nodes are joined with a space, so words in neighbouring elements do
// not run together. The cost is that a word split by markup is split here as well: "摘<b>要</b>"
// reads as "摘 要" and no longer matches "摘要".
std::expected<std::string, errors::Error> visibleReportText(std::string_view fragment) {
  const strutil::HTMLTree tree(fragment, strutil::HTMLTree::Context::DivFragment);
  if (tree.root() == nullptr) return std::unexpected(errors::New("HTML fragment could not be parsed"));
  std::vector<std::string_view> parts;
  if (const GumboVector* kids = childrenOf(tree.root())) {
    for (unsigned i = 0; i < kids->length; ++i) collectVisible(static_cast<const GumboNode*>(kids->data[i]), parts);
  }
  std::string joined;
  for (std::string_view p : parts) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(p);
  }
  return collapseReportSpace(joined);
}

// Length is counted in code points, not bytes, and a text of exactly the minimum passes. Words are
// searched anywhere in the lower-cased text, not just in headings, so "Banner" in a sentence
// satisfies the home page topic. All gaps are gathered first, so the author sees them in a single
// error.
std::expected<ReportMarkdownQuality, errors::Error> formalReportGate(const std::string& visible) {
  static const std::vector<RequiredContent> kRequired = {
      {"结论/摘要", {"结论", "摘要", "核心发现"}},
      {"标杆对象/入选依据", {"标杆", "入选依据", "对标对象", "参考商家", "优先参考", "商家清单"}},
      {"店铺首页装修深拆", {"首页", "装修", "banner", "楼层"}},
      {"代表商品 Listing 深拆", {"listing", "代表商品", "主图", "详情页"}},
      {"差距诊断", {"差距", "诊断", "我方", "对你的启发"}},
      {"行动建议/下一步建议", {"行动建议", "下一步建议", "优化建议", "可落地"}},
  };
  const auto characters = static_cast<std::int64_t>(strutil::RuneCount(visible));
  std::vector<std::string> gaps;
  if (characters < kFormalReportMinCharacters) gaps.push_back(fmt::format("正文长度不足 {} 字符", kFormalReportMinCharacters));
  const std::string lower = strutil::LowerUTF8(visible);
  for (const auto& row : kRequired) {
    const bool present = std::any_of(row.words.begin(), row.words.end(), [&](const std::string& w) {
      return lower.find(strutil::LowerUTF8(w)) != std::string::npos;
    });
    if (!present) gaps.push_back(row.label);
  }
  if (!gaps.empty()) {
    return std::unexpected(errors::New(
        fmt::format("report.md 未达到正式报告门槛，不能渲染 report.html。缺失：{}。请先基于采集数据手写/综合深度 report.md",
                    strutil::Join(gaps, "、"))));
  }
  // Reached only without gaps, hence the empty list of missing sections.
  return ReportMarkdownQuality{characters, {}};
}

// Asks for nothing but some visible text. Markup holding only white space or code fails as well,
// because visibleReportText has already reduced it to an empty string.
std::expected<ReportMarkdownQuality, errors::Error> customReportGate(const std::string& visible) {
  if (visible.empty()) return std::unexpected(errors::New("custom report Markdown has no visible content"));
  return ReportMarkdownQuality{static_cast<std::int64_t>(strutil::RuneCount(visible)), {}};
}

std::expected<ReportMarkdownQuality, errors::Error> validateRenderedReportBody(const std::string& body) {
  auto text = visibleReportText(body);
  if (!text) return std::unexpected(errors::Wrapf("inspect rendered report text", text.error()));
  return formalReportGate(*text);
}

std::expected<ReportMarkdownQuality, errors::Error> validateCustomRenderedReportBody(const std::string& body) {
  auto text = visibleReportText(body);
  if (!text) return std::unexpected(errors::Wrapf("inspect rendered report text", text.error()));
  return customReportGate(*text);
}

// Reports through err instead of an expected, so the counts reach the caller even when the check
// fails. If the encoding or the parsing fails, the walk does not run and the counts keep their
// initial values.
GeneratedHTMLCheck validateGeneratedHTML(std::string_view page) {
  GeneratedHTMLCheck out;
  if (!strutil::ValidUTF8(page)) {
    out.err = errors::New("generated HTML is not valid UTF-8");
    return out;
  }
  const strutil::HTMLTree tree(page);
  if (tree.document() == nullptr) {
    out.err = errors::New("parse generated HTML: HTML document could not be parsed");
    return out;
  }
  Walk w;
  w.visit(tree.document(), 0, 0);
  // Counted faults become problem texts only now, so they follow the ones found during the walk
  // and appear once each, however high the count.
  if (w.counts.EmptyHref > 0) w.add("empty anchor href");
  if (w.counts.NestedAnchors > 0) w.add("nested anchors");
  if (w.counts.BareURLs > 0) w.add("bare URL text");
  out.counts = w.counts;
  if (!w.problems.empty()) out.err = errors::New("HTML 安全自检失败：" + strutil::Join(w.problems, "; "));
  return out;
}

}  // namespace sellbox::competitoranalysis
