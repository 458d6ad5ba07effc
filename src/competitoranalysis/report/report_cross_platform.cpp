// The cross-platform table of an authored report.
#include "competitoranalysis/report/report_markdown.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {

// Maps normalized headings to column positions, in any order; unknown headings are ignored and a
// repeated one takes its last position.
CrossPlatformColumns crossPlatformColumnIndexes(const std::vector<std::string>& header) {
  CrossPlatformColumns c;
  for (int i = 0; i < static_cast<int>(header.size()); ++i) {
    const std::string h = normalizedMarkdownHeader(header[i]);
    if (h == "平台") c.platform = i;
    if (h == "参考对象" || h == "对象" || h == "店铺" || h == "供应商") c.object = i;
    if (h == "代表商品/供给" || h == "代表商品" || h == "供给") c.products = i;
    if (h == "价格/销量信号" || h == "价格销量信号") c.price = i;
    if (h == "服务/信任特点" || h == "服务信任特点") c.service = i;
    if (h == "可借鉴动作") c.actions = i;
    if (h == "链接") c.link = i;
  }
  const std::initializer_list<int> all = {c.platform, c.object, c.products, c.price, c.service, c.actions, c.link};
  // Relies on an unmatched column holding a negative index: one missing heading pulls the minimum
  // below zero and the table does not count as structured.
  c.all = std::min(all) >= 0;
  // The highest index in use, which tells the caller how many cells a row must have before it may
  // be indexed.
  c.max = std::max(all);
  return c;
}

// Accepts a few fixed layouts. The joined headings must match completely, so a reordered or extra
// column is refused.
bool isCurrentCrossPlatformHeader(const std::vector<std::string>& header) {
  static const std::vector<std::string> accepted = {"维度|分析", "平台优势/做法|可借鉴动作",
                                                    "对比维度|博易站标杆|Wexo代表供应商",
                                                    "对比维度|博易站标杆|MIC标杆|Wexo代表供应商",
                                                    "Wexo真实做法/优势|对博易站店铺的可执行动作"};
  std::vector<std::string> norm;
  for (const std::string& h : header) norm.push_back(normalizedMarkdownHeader(h));
  const std::string joined = strutil::Join(norm, "|");
  return std::find(accepted.begin(), accepted.end(), joined) != accepted.end();
}

// Flattens links for a plain cell: text and target become "text (target)", while a cell whose text
// is empty or equals its target gives the target just once.
MarkdownRow markdownWorkbookRow(const std::vector<std::string>& cells) {
  MarkdownRow row;
  for (const std::string& cell : cells) {
    const std::string d = markdownDisplayText(cell), t = markdownLinkTarget(cell);
    if (t.empty()) {
      row.push_back(d);
    } else if (d.empty() || d == t) {
      row.push_back(t);
    } else {
      row.push_back(d + " (" + t + ")");
    }
  }
  return row;
}

// Tables with all seven columns are merged into one list under a fixed header; tables in the other
// accepted layouts are copied with their own headers. Anything else in the section is skipped.
std::expected<MarkdownRows, errors::Error> reportCrossPlatformRowsFromMarkdown(const ctx::Context& context,
                                                                             const std::string& path) {
  static const std::vector<std::string> kHeadings = {"跨平台参考", "跨平台分析"};
  auto section = markdownFileSection(context, path, kHeadings);
  if (!section) return std::unexpected(section.error());
  const std::vector<std::string>& body = *section;
  // The header is already in place, so a size above 1 means that at least one data row was found.
  std::vector<MarkdownRow> structured = {{"平台", "参考对象", "代表商品/供给", "价格/销量信号", "服务/信任特点", "可借鉴动作", "链接"}};
  std::vector<MarkdownRow> copied;
  for (const MarkdownSpan& t : findMarkdownTables(body)) {
    const std::vector<std::string> header = splitMarkdownTableRow(body[t.start]);
    const CrossPlatformColumns c = crossPlatformColumnIndexes(header);
    if (c.all) {
      // Starts two lines down to pass the header and the separator row; end is exclusive.
      for (int i = t.start + 2; i < t.end; ++i) {
        const std::vector<std::string> cells = splitMarkdownTableRow(body[i]);
        // Rows too short for the furthest column are dropped, since indexing them would read past
        // the end. With columns 0 to 6, a row needs at least 7 cells.
        if (static_cast<int>(cells.size()) <= c.max) continue;
        structured.push_back({markdownDisplayText(cells[c.platform]), markdownDisplayText(cells[c.object]),
                              markdownDisplayText(cells[c.products]), markdownDisplayText(cells[c.price]),
                              markdownDisplayText(cells[c.service]), markdownDisplayText(cells[c.actions]),
                              markdownLinkTarget(cells[c.link])});
      }
    } else if (isCurrentCrossPlatformHeader(header)) {
      // An empty row separates copied tables, as their column layouts may differ.
      if (!copied.empty()) copied.push_back({});
      copied.push_back(markdownWorkbookRow(header));
      for (int i = t.start + 2; i < t.end; ++i) copied.push_back(markdownWorkbookRow(splitMarkdownTableRow(body[i])));
    }
  }
  // Structured rows win, and copied tables are then left out altogether. A structured table
  // without usable rows falls through to the copied ones.
  if (structured.size() > 1) return MarkdownRows{std::move(structured), true};
  if (!copied.empty()) return MarkdownRows{std::move(copied), true};
  // A section with no matching table is not an error; the caller gets a default result, while a
  // failure to get the section is passed on above.
  return MarkdownRows{};
}

}  // namespace sellbox::competitoranalysis
