// The content gates of a rendered report body and the self-check of the
// whole page.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "competitoranalysis/report/report_html_tree.hpp"
#include "competitoranalysis/report/report_render.hpp"
#include "competitoranalysis/toolbox.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::competitoranalysis {
namespace {

using OJ = nlohmann::ordered_json;

bool urlStop(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '<' || c == '>' || c == '"' || c == '\'';
}

bool hiddenElement(std::string_view t) {
  return t == "pre" || t == "code" || t == "form" || t == "embed" || t == "style" || t == "iframe" || t == "object" ||
         t == "script";
}

void collectVisible(const HTMLNode& n, std::vector<std::string>& out) {
  if (n.kind == HTMLNode::Kind::Comment || n.kind == HTMLNode::Kind::Doctype) return;
  if (n.kind == HTMLNode::Kind::Element && hiddenElement(n.tag)) return;
  if (n.kind == HTMLNode::Kind::Text) {
    out.push_back(n.text);
    return;
  }
  for (const auto& c : n.children) collectVisible(*c, out);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    strutil::Rune r = strutil::DecodeRune(s, i);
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

std::string attr(const HTMLNode& n, std::string_view name) {
  for (const auto& [k, v] : n.attrs) {
    if (strutil::EqualFold(k, name)) return strutil::Trim(v);
  }
  return "";
}

struct Walk {
  ReportLinkCheck counts;
  std::vector<std::string> problems;
  void add(std::string p) {
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(std::move(p));
  }
  void visit(const HTMLNode& n, int link, int code) {
    if (n.kind == HTMLNode::Kind::Text) {
      if (link == 0 && code == 0 && !reportURLRuns(n.text).empty()) ++counts.BareURLs;
      return;
    }
    int childLink = link, childCode = code;
    if (n.kind == HTMLNode::Kind::Element) {
      const std::string& t = n.tag;
      if (t == "a") {
        if (link > 0) ++counts.NestedAnchors;
        ++counts.Anchors;
        const std::string href = attr(n, "href");
        if (href.empty()) {
          ++counts.EmptyHref;
        } else if (!isFullHTTPURL(href)) {
          add("anchor has a non-HTTP(S) href");
        }
        std::string target;
        for (const auto& [k, v] : n.attrs) {
          if (strutil::EqualFold(k, "target")) {
            target = strutil::Trim(v);
            break;
          }
        }
        if (target != "_blank") add("anchor is missing target=_blank");
        const std::vector<std::string> rel = strutil::Fields(strutil::Lower(attr(n, "rel")));
        if (std::find(rel.begin(), rel.end(), "noopener") == rel.end() ||
            std::find(rel.begin(), rel.end(), "noreferrer") == rel.end()) {
          add("anchor is missing rel=noopener noreferrer");
        }
        ++childLink;
      } else if (t == "img") {
        if (!isFullHTTPURL(attr(n, "src"))) add("image has a non-HTTP(S) src");
      } else if (t == "pre" || t == "code" || t == "style") {
        ++childCode;
      } else if (t == "form" || t == "embed" || t == "iframe" || t == "object" || t == "script") {
        add("forbidden <" + t + "> element");
      }
      for (const auto& [k, v] : n.attrs) {
        const std::string name = strutil::Lower(k);
        if (name.starts_with("on")) add("event handler attribute " + name);
      }
    }
    for (const auto& c : n.children) visit(*c, childLink, childCode);
  }
};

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
    if (end == i + scheme + 3) {
      ++i;
      continue;
    }
    runs.emplace_back(i, end);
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

std::expected<std::string, errors::Error> visibleReportText(std::string_view fragment) {
  auto root = parseHTMLFragment(fragment);
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> parts;
  collectVisible(**root, parts);
  return collapseSpace(strutil::Join(parts, " "));
}

std::expected<ReportMarkdownQuality, errors::Error> validateRenderedReportBody(const std::string& body) {
  static const std::vector<RequiredContent> kRequired = {
      {"结论/摘要", {"结论", "摘要", "核心发现"}},
      {"标杆对象/入选依据", {"标杆", "入选依据", "对标对象", "参考商家", "优先参考", "商家清单"}},
      {"店铺首页装修深拆", {"首页", "装修", "banner", "楼层"}},
      {"代表商品 Listing 深拆", {"listing", "代表商品", "主图", "详情页"}},
      {"差距诊断", {"差距", "诊断", "我方", "对你的启发"}},
      {"行动建议/下一步建议", {"行动建议", "下一步建议", "优化建议", "可落地"}},
  };
  auto text = visibleReportText(body);
  if (!text) return std::unexpected(errors::Wrapf("inspect rendered report text", text.error()));
  const auto characters = static_cast<std::int64_t>(strutil::RuneCount(*text));
  std::vector<std::string> gaps;
  if (characters < kFormalReportMinCharacters) gaps.push_back(fmt::format("正文长度不足 {} 字符", kFormalReportMinCharacters));
  const std::string lower = strutil::LowerUTF8(*text);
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
  return ReportMarkdownQuality{characters, {}};
}

std::expected<ReportMarkdownQuality, errors::Error> validateCustomRenderedReportBody(const std::string& body) {
  auto text = visibleReportText(body);
  if (!text) return std::unexpected(errors::Wrapf("inspect rendered report text", text.error()));
  if (text->empty()) return std::unexpected(errors::New("custom report Markdown has no visible content"));
  return ReportMarkdownQuality{static_cast<std::int64_t>(strutil::RuneCount(*text)), {}};
}

GeneratedHTMLCheck validateGeneratedHTML(std::string_view page) {
  GeneratedHTMLCheck out;
  if (!strutil::ValidUTF8(page)) {
    out.err = errors::New("generated HTML is not valid UTF-8");
    return out;
  }
  auto doc = parseHTMLDocument(page);
  if (!doc) {
    out.err = errors::Wrapf("parse generated HTML", doc.error());
    return out;
  }
  Walk w;
  w.visit(**doc, 0, 0);
  if (w.counts.EmptyHref > 0) w.add("empty anchor href");
  if (w.counts.NestedAnchors > 0) w.add("nested anchors");
  if (w.counts.BareURLs > 0) w.add("bare URL text");
  out.counts = w.counts;
  if (!w.problems.empty()) out.err = errors::New("HTML 安全自检失败：" + strutil::Join(w.problems, "; "));
  return out;
}

}  // namespace sellbox::competitoranalysis
