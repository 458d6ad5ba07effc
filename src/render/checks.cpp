/*
 * Judges the Markdown source of a report and the HTML of a page. The report gate works on the
 * trimmed text: it counts characters, looks for section keywords and, where the skill asks for it,
 * a table row, then returns a result or one error that joins the problems. Both page checks parse
 * the HTML with Gumbo: the link check flattens the tree into events in source order and tracks
 * nesting depth over them, while the separator count walks the tree directly. Calls share no state
 * beyond the compiled patterns kept in function statics.
 */
#include "render/checks.hpp"

#include <fmt/format.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "render/markdown.hpp"
#include "render/report.hpp"
#include "strutil/html_tree.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::render {
namespace {

constexpr size_t kMaxLinkProblems = 10;
constexpr std::string_view kTableSection = "商品表格";


// The page as the token stream it was written as: the parser's tree gives
// every tag that is in the source (parser-made elements and implied end tags
// are left out) with its source offset.
struct Event {
  enum class Kind { Start, End, Text };
  Kind kind;
  unsigned offset;
  // Borrowed from the parsed tree, which must outlive the event.
  const GumboNode* node;
};

// Emits a node's start, then its children, then its end. An element the parser made gives no event
// of its own, but its children are still visited, so text under an implied body is kept.
void collectEvents(const GumboNode* node, std::vector<Event>& events) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    events.push_back({Event::Kind::Text, node->v.text.start_pos.offset, node});
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  const GumboElement* el = node->type == GUMBO_NODE_ELEMENT ? &node->v.element : nullptr;
  // Flags of elements that have no tag of their own in the source. Without this filter, a clone
  // made while repairing misnested formatting would make one written link count twice.
  constexpr unsigned kMade = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_IMPLIED |
                             GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
  const bool written = el && el->original_tag.length > 0 && (node->parse_flags & kMade) == 0;
  if (written) events.push_back({Event::Kind::Start, el->start_pos.offset, node});
  const GumboVector& kids = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : el->children;
  for (unsigned i = 0; i < kids.length; ++i) collectEvents(static_cast<const GumboNode*>(kids.data[i]), events);
  // An element without an end tag in the source gets a Start and no End, which is how the link
  // check notices an unclosed anchor.
  if (written && el->original_end_tag.length > 0) events.push_back({Event::Kind::End, el->end_pos.offset, node});
}

std::vector<Event> tokenEvents(const strutil::HTMLTree& tree) {
  std::vector<Event> events;
  collectEvents(tree.document(), events);
  // Tree order can differ from source order, for instance when the parser moves stray content out
  // of a table. The sort is stable so that events at the same offset keep the order of the walk.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });
  return events;
}

// Valid for Start and End events; the node of a Text event uses another member of the union.
GumboTag tagOf(const Event& e) { return e.node->v.element.tag; }

// A missing attribute and an empty one both give an empty string, so callers treat them alike.
std::string lastAttribute(const GumboElement& el, std::string_view name) {
  std::string value;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (strutil::EqualFold(a->name, name)) value = a->value;
  }
  return value;
}

const RE2& bareURL() {
  static const RE2 re(R"(https?://[^\s<>"']+)");
  return re;
}

// (?m) makes ^ and $ work per line. One row is enough: "| a |" matches, while "a | b" does not,
// because a pipe must come first.
const RE2& tableLine() {
  static const RE2 re(R"((?m)^\s*\|.+\|.*$)");
  return re;
}

}  // namespace

errors::Error NewTableSeparatorError(std::int64_t count, std::string htmlPath) {
  return errors::Typed(fmt::format("table separator leaked into table cells ({} cells)", count),
                       TableSeparatorError{count, std::move(htmlPath)});
}

nlohmann::ordered_json ToJSON(const QualityResult& q) {
  nlohmann::ordered_json j;
  j["characters"] = q.Characters;
  j["missing_required_sections"] = q.MissingRequiredSections;
  // Left out when no table check ran, so a reader can tell "not checked" from false.
  if (q.HasTable) j["has_table"] = *q.HasTable;
  if (q.Exempted) j["exempted"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const LinkCheckResult& l) {
  return {{"anchors", l.Anchors},
          {"bare_urls", l.BareURLs},
          {"nested_anchors", l.NestedAnchors},
          {"empty_href", l.EmptyHref}};
}

std::expected<QualityResult, errors::Error> ValidateReportMD(std::string_view markdown, const SkillConfig& skill,
                                                             std::string_view templateName, bool allowMissingSections) {
  const std::string_view text = strutil::TrimSpace(markdown);
  const std::string lower = strutil::Lower(text);
  QualityResult result;
  // Steps by decoded character, not by byte: "灯" takes three bytes in UTF-8 and adds one.
  for (size_t i = 0; i < text.size(); i += strutil::DecodeRune(text, i).size) ++result.Characters;

  const SectionMap* sections = &skill.QualitySections;
  // An unknown or empty template name with no entry of its own falls back to the skill's general
  // sections.
  if (auto it = skill.TemplateSections.find(std::string(templateName)); it != skill.TemplateSections.end()) {
    sections = &it->second;
  }
  std::vector<std::string> problems;
  // The length problem bypasses `missing`, so no flag waives it, and it goes in first: the gate
  // error below drops the front entry when the report is too short.
  if (result.Characters < skill.MinValidMDLength) {
    std::string p = fmt::format("正文长度不足 {} 字符", skill.MinValidMDLength);
    if (skill.CheckMarkdownTable) p += fmt::format("（当前 {}）", result.Characters);
    problems.push_back(std::move(p));
  }
  // One reference decides what a missing section means: listed in the result and tolerated, or
  // added to the problems and fatal.
  std::vector<std::string>& missing = allowMissingSections ? result.MissingRequiredSections : problems;
  for (const auto& [name, keywords] : *sections) {
    // An empty keyword list makes any_of false, so such a section counts as missing whatever the
    // report says.
    const bool present = std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
      return lower.find(strutil::Lower(k)) != std::string::npos;
    });
    if (!present) missing.push_back(name);
  }
  if (skill.CheckMarkdownTable) {
    result.HasTable = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), tableLine());
    auto named = [](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(), [](const std::string& s) { return s.starts_with(kTableSection); });
    };
    // If the keyword check has already named the table section, in whichever list, it is not named
    // a second time.
    if (!*result.HasTable && !named(problems) && !named(result.MissingRequiredSections)) {
      missing.push_back(std::string(kTableSection) + "（未检测到 Markdown 表格）");
    }
  }
  if (!problems.empty()) {
    const bool tooShort = result.Characters < skill.MinValidMDLength;
    // Copies the section names without the length entry; `problems` stays whole for the message
    // built next.
    QualityGateError gate{std::vector<std::string>(problems.begin() + (tooShort ? 1 : 0), problems.end()), tooShort,
                          skill.MinValidMDLength};
    return std::unexpected(errors::Typed(
        fmt::format("report.md 未达到正式报告门槛，不能渲染 report.html。缺失：{}。请先基于采集数据完成完整 report.md。",
                    strutil::Join(problems, "、")),
        std::move(gate)));
  }
  std::sort(result.MissingRequiredSections.begin(), result.MissingRequiredSections.end());
  result.Exempted = !result.MissingRequiredSections.empty();
  return result;
}

std::expected<LinkCheckResult, errors::Error> ValidateHTMLLinks(std::string_view html, LinkCheckResult* out) {
  const strutil::HTMLTree parsed(html);
  LinkCheckResult result;
  std::vector<std::string> problems;
  int rawDepth = 0;  // open script and style elements
  // Written anchors opened but not yet closed at this point of the source.
  int anchorDepth = 0;
  for (const Event& e : tokenEvents(parsed)) {
    if (e.kind == Event::Kind::Text) {
      if (rawDepth > 0) continue;
      const char* text = e.node->v.text.text;
      re2::StringPiece found;
      // Takes the first match of each text node, so two URLs in one node add one. Text inside an
      // anchor is checked as well.
      if (bareURL().Match(text, 0, std::strlen(text), RE2::UNANCHORED, &found, 1)) {
        problems.push_back(fmt::format("检测到裸 URL 文本：{}", std::string_view(found.data(), found.size())));
        ++result.BareURLs;
      }
      continue;
    }
    const GumboTag tag = tagOf(e);
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) {
      rawDepth = e.kind == Event::Kind::Start ? rawDepth + 1 : std::max(0, rawDepth - 1);
      continue;
    }
    if (tag != GUMBO_TAG_A) continue;
    if (e.kind == Event::Kind::End) {
      anchorDepth = std::max(0, anchorDepth - 1);
      continue;
    }
    const GumboElement& el = e.node->v.element;
    if (anchorDepth > 0) {
      problems.push_back("检测到嵌套 <a> 标签。");
      ++result.NestedAnchors;
    }
    const std::string href = strutil::Trim(lastAttribute(el, "href"));
    const std::string target = lastAttribute(el, "target");
    const std::string shown = href.empty() ? "<empty>" : href;
    if (href.empty()) {
      problems.push_back("检测到空 href。");
      ++result.EmptyHref;
    } else if (!render_internal::isFullHTTPURL(href)) {
      problems.push_back(fmt::format("检测到非完整 URL href：{}", href));
    }
    // Compared exactly, so "_BLANK" fails; the rel words below are lowercased and may come in any
    // order.
    if (target != "_blank") problems.push_back(fmt::format("链接缺少 target=\"_blank\"：{}", shown));
    std::set<std::string> rel;
    for (const std::string& w : strutil::Fields(lastAttribute(el, "rel"))) rel.insert(strutil::Lower(w));
    if (!rel.contains("noopener") || !rel.contains("noreferrer")) {
      problems.push_back(fmt::format("链接缺少 rel=\"noopener noreferrer\"：{}", shown));
    }
    // Raised after the nesting test, so an anchor is not taken as nested in itself.
    ++anchorDepth;
    ++result.Anchors;
  }
  if (anchorDepth > 0) problems.push_back("检测到未闭合 <a> 标签。");
  if (out) *out = result;
  // Each of the other counters rises together with a problem, so with no problems they are zero.
  if (problems.empty()) return LinkCheckResult{result.Anchors, 0, 0, 0};
  std::vector<std::string> unique;
  // Duplicates go before the cut, so a repeated problem cannot crowd out a different one. The
  // counters still include the repeats.
  for (auto& p : problems) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  }
  if (unique.size() > kMaxLinkProblems) unique.resize(kMaxLinkProblems);
  return std::unexpected(errors::New(fmt::format("HTML 链接自检失败：{}", strutil::Join(unique, "; "))));
}

std::int64_t CountLeakedTableSeparators(std::string_view html) {
  // Needs two or more hyphens with an optional colon at either end: "--" and ":--:" match, "-"
  // does not.
  static const RE2 separator(R"(^:?-{2,}:?$)");
  const strutil::HTMLTree parsed(html);
  std::int64_t count = 0;
  // Text of a cell, nested elements included.
  std::function<void(const GumboNode*, std::string&)> textOf = [&](const GumboNode* n, std::string& buf) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      buf += n->v.text.text;
    } else if (n->type == GUMBO_NODE_ELEMENT) {
      const GumboVector& kids = n->v.element.children;
      for (unsigned i = 0; i < kids.length; ++i) textOf(static_cast<const GumboNode*>(kids.data[i]), buf);
    }
  };
  std::function<void(const GumboNode*)> walk = [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) return;
    if (n->type == GUMBO_NODE_ELEMENT && (n->v.element.tag == GUMBO_TAG_TD || n->v.element.tag == GUMBO_TAG_TH)) {
      std::string buf;
      textOf(n, buf);
      const std::string_view t = strutil::TrimSpace(buf);
      if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), separator)) ++count;
    }
    const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    // The walk continues inside cells, so the cells of a nested table are tested too.
    for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]));
  };
  walk(parsed.document());
  return count;
}

}  // namespace sellbox::render
