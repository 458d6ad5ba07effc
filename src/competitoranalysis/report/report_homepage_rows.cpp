// The homepage audit tables of an authored report as workbook rows.
#include "competitoranalysis/report/report_audit_rows.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/casemap.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Compares bytes and so is case-sensitive; the caller below folds the text to lower case first,
// which is why the Latin keywords are written in lower case.
bool containsAnyOf(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

// An empty list joins to an empty string, so nonEmptyCustomerValue settles what such a cell shows.
std::string joinedOrPlaceholder(const std::vector<std::string>& parts) {
  return nonEmptyCustomerValue(strutil::Join(parts, "; "));
}

}  // namespace

// Matches headers by their normalised text. When two columns match the same role, the later one
// wins, as each match overwrites the index.
HomepageAuditColumns homepageAuditColumnIndexes(const std::vector<std::string>& header) {
  HomepageAuditColumns c;
  for (int i = 0; i < static_cast<int>(header.size()); ++i) {
    const std::string h = normalizedMarkdownHeader(header[i]);
    if (h == "维度" || h == "拆解项") c.dimension = i;
    if (h == "分析" || h == "分析结论" || h == "页面证据" || h == "页面表现与分析结论") c.analysis = i;
    if (h == "借鉴动作" || h == "可复制动作" || h == "作用与可复制动作") c.action = i;
  }
  // Zero is a valid column, so a missing column shows as a negative index.
  c.all = c.dimension >= 0 && c.analysis >= 0 && c.action >= 0;
  return c;
}

// Walks upwards from the line above index and returns the heading line with its # marks. Fenced
// lines are passed over, as a # comment in a code block would otherwise pass for a heading.
std::string closestMarkdownHeading(const std::vector<std::string>& lines, int index) {
  const std::vector<bool> fenced = markdownFencedLines(lines);
  for (int i = index - 1; i >= 0; --i) {
    if (!fenced[i] && headingLevel(lines[i]) > 0) return lines[i];
  }
  return "";
}

// Splits a store heading into name and first link: "### Foo｜首页深拆" gives the name "Foo" and leaves
// the link unset.
HeadingIdentity homepageHeadingIdentity(std::string_view heading) {
  std::size_t b = 0;
  while (b < heading.size() && (heading[b] == '#' || heading[b] == ' ' || heading[b] == '\t')) ++b;
  const std::string h = strutil::Trim(heading.substr(b));
  HeadingIdentity id;
  const std::vector<std::string> links = markdownLinkTargets(h);
  if (!links.empty()) id.link = strutil::Trim(links.front());
  id.name = markdownDisplayText(h);
  // The suffixes with a bar come before the bare "首页深拆"; in the other order the bar would stay at
  // the end of the name.
  for (const char* suffix : {"｜首页深拆", "| 首页深拆", "— 六大维度深拆", "- 六大维度深拆", "首页深拆"}) {
    if (id.name.ends_with(suffix)) id.name = strutil::Trim(id.name.substr(0, id.name.size() - std::string_view(suffix).size()));
  }
  return id;
}

// Each table with all three columns and a usable row becomes one workbook row, named after the
// nearest heading above it.
std::expected<MarkdownRows, errors::Error> reportHomepageRowsFromMarkdown(const ctx::Context& context,
                                                                        const std::string& path) {
  auto section =
      markdownFileSection(context, path, {"店铺首页装修深拆", "店铺首页装修与 Listing 深拆", "店铺首页装修与Listing深拆"});
  if (!section) return std::unexpected(section.error());
  const std::vector<std::string>& body = *section;
  MarkdownRows out;
  // The eleven titles fix the cell order of the rows pushed below; change both together.
  out.rows.push_back({"店铺名称", "店铺链接", "首页楼层数", "楼层编排", "已识别模块", "设计风格", "缺失楼层", "信任信号",
                      "转化聚焦", "视觉资产数", "可复制动作"});
  for (const MarkdownSpan& t : findMarkdownTables(body)) {
    const HomepageAuditColumns c = homepageAuditColumnIndexes(splitMarkdownTableRow(body[t.start]));
    if (!c.all) continue;
    // The highest of the three indexes; shorter rows are skipped before a cell is read.
    const int max = std::max({c.dimension, c.analysis, c.action});
    std::string floors, order;
    std::vector<std::string> modules, visual, missing, trust, conversion, actions;
    // The first two lines of a table are its header and separator.
    for (int i = t.start + 2; i < t.end; ++i) {
      const std::vector<std::string> cells = splitMarkdownTableRow(body[i]);
      if (static_cast<int>(cells.size()) <= max) continue;
      const std::string d = markdownDisplayText(cells[c.dimension]), a = markdownDisplayText(cells[c.analysis]),
                        act = markdownDisplayText(cells[c.action]);
      if (d.empty() && a.empty() && act.empty()) continue;
      modules.push_back(nonEmptyCustomerValue(d));
      if (!act.empty()) actions.push_back(act);
      // One row can feed several lists: dimension "首屏 Banner" with analysis "工厂视频" goes to both
      // visual and trust. For floors and order the first non-empty match is kept.
      const std::string k = strutil::LowerUTF8(d + " " + a);
      if (floors.empty() && containsAnyOf(k, {"楼层数", "装修评分"})) floors = a;
      if (order.empty() && containsAnyOf(k, {"楼层顺序"})) order = a;
      if (containsAnyOf(k, {"认证", "信任", "工厂", "资质"})) trust.push_back(a);
      if (containsAnyOf(k, {"询盘", "转化", "chat", "导航"})) conversion.push_back(a);
      if (containsAnyOf(k, {"首屏", "banner", "图片", "视觉", "视频"})) visual.push_back(a);
      if (containsAnyOf(k, {"缺失", "未取得", "受限"})) missing.push_back(a);
    }
    if (modules.empty()) continue;
    const HeadingIdentity id = homepageHeadingIdentity(closestMarkdownHeading(body, t.start));
    // The visual asset count is a fixed placeholder, as no count is drawn from the audit table.
    out.rows.push_back({nonEmptyCustomerValue(id.name), nonEmptyCustomerValue(id.link), nonEmptyCustomerValue(floors),
                        nonEmptyCustomerValue(order), strutil::Join(modules, "; "), joinedOrPlaceholder(visual),
                        joinedOrPlaceholder(missing), joinedOrPlaceholder(trust), joinedOrPlaceholder(conversion),
                        std::string(kNotObtained), joinedOrPlaceholder(actions)});
  }
  // With the header alone, the result is empty and found stays false.
  if (out.rows.size() < 2) return MarkdownRows{};
  out.found = true;
  return out;
}

}  // namespace sellbox::competitoranalysis
