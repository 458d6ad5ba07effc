/*
 * Renders one store's homepage facts as a Markdown section with a heading, a two-column table and,
 * where it applies, a note on the data source. homepageStoreMarkdown joins the three.
 * competitorWorkflowHomepageRows picks the table: structured decoration facts when they exist or
 * when the store is marked unavailable, otherwise the general page findings. Store text passes
 * through one shared escape and length limit, and URLs through a separate link builder, so each
 * value must be escaped exactly once.
 */
#include "competitoranalysis/report/report_homepage.hpp"

#include <fmt/format.h>

#include <map>

#include <nlohmann/json.hpp>

#include "competitoranalysis/pages/decoration.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using json = nlohmann::json;

}  // namespace

namespace {

// Cell text escapes HTML and the Markdown emphasis and link characters, so a
// fact read from a store page cannot turn into markup.
std::string escapeDecorationCell(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Each input character is handled once, so the ampersands of the entities added here are not
      // escaped again. The pipe is left alone because markdownReportTable escapes it.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '[': out += "&#91;"; break;
      case ']': out += "&#93;"; break;
      case '*': out += "&#42;"; break;
      case '_': out += "&#95;"; break;
      case '`': out += "&#96;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Language codes of the visual facts, matched exactly.
std::string decorationLanguageName(const std::string& code) {
  static const std::map<std::string, std::string> names = {
      {"en", "英语"}, {"es", "西班牙语"}, {"fr", "法语"}, {"ru", "俄语"}, {"pt", "葡萄牙语"}, {"de", "德语"},
      {"it", "意大利语"}, {"ja", "日语"}, {"ko", "韩语"}, {"ar", "阿拉伯语"}, {"zh", "中文"}};
  auto it = names.find(code);
  // An unknown code is shown as it is, which includes "EN" in capitals.
  return it == names.end() ? code : it->second;
}

}  // namespace

std::string homepageDecorationText(const std::string& text) {
  const std::string value = nonEmptyCustomerValue(text);
  std::string e = escapeDecorationCell(value);
  // The limit applies to the escaped bytes: 400 apostrophes grow to 2000 and are summarised. The
  // cut is made on the raw value and escaped afterwards, so an entity is never split.
  if (e.size() > 1800) return escapeDecorationCell(concise(value, 250)) + "（长字段已摘要）";
  return e;
}

// The label survives whatever is wrong with the URL, and a short remark then replaces the link.
std::string homepageDecorationLink(const std::string& text, const std::string& url) {
  const std::string label = homepageDecorationText(concise(text, 80));
  auto u = strutil::ParseURL(strutil::Trim(url));
  // Refuses anything that is not a full HTTP URL, does not parse or carries user info. The parse
  // result is tested before it is dereferenced.
  if (!isFullHTTPURL(url) || !u || u->HasUserinfo) return label + "（链接未取得）";
  std::string enc;
  // A closing bracket would end the Markdown target and a pipe would split the table cell, so such
  // characters are percent-encoded.
  for (char c : strutil::URLString(*u)) {
    switch (c) {
      case '(': enc += "%28"; break;
      case ')': enc += "%29"; break;
      case '<': enc += "%3C"; break;
      case '>': enc += "%3E"; break;
      case '|': enc += "%7C"; break;
      case '\\': enc += "%5C"; break;
      default: enc.push_back(c);
    }
  }
  // Measured after encoding, where each replaced character takes three bytes: 1000 bytes with 13
  // brackets become 1026 and are refused. The URL is dropped whole, since a shortened one would
  // point elsewhere.
  if (enc.size() > 1024) return label + "（超长链接未展开）";
  return "[" + label + "](" + enc + ")";
}

std::string homepageDecorationVisuals(const HomepageDecorationFacts& d) {
  std::vector<std::string> items = {"主题色：" + homepageDecorationText(decorationColor(d.ThemeColor)),
                                    "背景：" + homepageDecorationText(d.BackgroundImageStatus),
                                    "语种：" + homepageDecorationText(decorationLanguageName(d.Language))};
  // At most three assets are listed, after the three fixed items.
  for (std::size_t i = 0; i < d.VisualAssets.size() && i < 3; ++i) {
    const HomepageVisualAsset& a = d.VisualAssets[i];
    items.push_back(homepageDecorationLink(a.Kind, a.URL) + "（" + homepageDecorationText(concise(a.Status, 80)) + "）");
  }
  return strutil::Join(items, "；");
}

std::string homepageDecorationLinks(const HomepageDecorationFacts& d) {
  if (d.OutboundLinks.empty()) return "未返回";
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < d.OutboundLinks.size() && i < 5; ++i) {
    shown.push_back(homepageDecorationLink(d.OutboundLinks[i].Label, d.OutboundLinks[i].URL));
  }
  // The total counts all links, not only those shown. Seven links give 共 7 个, five entries and the
  // closing remark.
  std::string out = fmt::format("共 {} 个：", d.OutboundLinks.size()) + strutil::Join(shown, "；");
  if (d.OutboundLinks.size() > 5) out += "（仅展示前 5 个）";
  return out;
}

// An empty list gives an empty string, which homepageDecorationText then turns into the
// not-obtained text. With 12 items and a limit of 10, the prefix states both numbers.
std::string homepageFactList(const std::vector<std::string>& items, int limit) {
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < items.size() && static_cast<int>(i) < limit; ++i) {
    shown.push_back(concise(decorationText(json(items[i])), 100));
  }
  std::string text = strutil::Join(shown, "；");
  if (limit < static_cast<int>(items.size())) text = fmt::format("共 {} 项，仅展示前 {} 项：", items.size(), limit) + text;
  return text;
}

// Escapes and shortens the second column only, and leaves rows with fewer than two cells alone.
// Cells passed in must not be escaped yet.
std::vector<std::vector<std::string>> homepageBoundedRows(std::vector<std::vector<std::string>> rows) {
  for (auto& row : rows) {
    if (row.size() >= 2) row[1] = homepageDecorationText(concise(row[1], 220));
  }
  return rows;
}

std::vector<std::vector<std::string>> competitorWorkflowHomepageRows(const std::string& quality,
                                                                     const HomepageDeepDive& h) {
  const auto& d = h.Decoration;
  // An unavailable store takes this branch whatever its source, so it gets the same ten row labels
  // as a store with structured data.
  if (d && (d->Source == "minisite_decoration_mcp" || d->Status == "unavailable")) {
    std::vector<std::vector<std::string>> rows = {
        {"店铺身份", homepageDecorationText(d->StoreIdentity)},
        {"资历与评分", homepageDecorationText(d->TenureAndRating)},
        {"平台层级", homepageDecorationText(d->PlatformLevel)},
        {"认证背书", homepageDecorationText(d->Certifications)},
        {"实力标签", homepageDecorationText(homepageFactList(d->AbilityTags, 10))},
        {"页面体量", fmt::format("业务组件 {} 个；layout {} 个；grid {} 个；结构单元 {} 个", d->ComponentCount,
                                 d->LayoutCount, d->GridCount, d->ModuleCount)},
        {"模块构成", homepageDecorationText(homepageFactList(d->ModuleComposition, 4))},
        {"富媒体投入", homepageDecorationText(homepageFactList(d->Media, 3))},
        {"视觉事实与素材", homepageDecorationVisuals(*d)},
        {"导流出口", homepageDecorationLinks(*d)}};
    // Nothing of an unavailable store is shown, not even what a partial
    // answer left behind.
    if (d->Status == "unavailable") {
      for (auto& row : rows) row[1] = std::string(kNotObtained);
    }
    return rows;
  }
  // These cells hold plain text, and the bounding step below escapes them. A floor count of 0 is
  // reported as not obtained, not as a fact.
  std::vector<std::vector<std::string>> rows = {
      {"页面信息完整度", nonEmptyCustomerValue(quality)},
      {"首页楼层数量", h.FloorCount > 0 ? std::to_string(h.FloorCount) : std::string(kNotObtained)},
      {"完整楼层顺序", competitorWorkflowListOrMissing(h.FloorSequence)},
      {"已识别模块", competitorWorkflowListOrMissing(h.DetectedModules)},
      {"设计风格", competitorWorkflowListOrMissing(h.DesignStyleTags)},
      {"工厂、认证与信任表达", competitorWorkflowListOrMissing(h.TrustLayers)},
      {"询盘与转化入口", competitorWorkflowListOrMissing(h.ConversionFocus)},
      {"未识别或缺失模块", competitorWorkflowListOrMissing(h.MissingModules)},
      {"可复制页面动作", competitorWorkflowListOrMissing(h.ReplicableMoves)}};
  rows = homepageBoundedRows(std::move(rows));
  // Added after the bounding step on purpose. This cell already holds finished links, and a second
  // pass would escape their brackets and might cut a URL in two.
  if (d && d->Source == "browser") rows.push_back({"视觉素材", homepageDecorationVisuals(*d)});
  return rows;
}

// The position is zero-based and printed from 01, so index 0 with acme.en.veltrix.com gives
// homepage-01-acme-en-veltrix-com. The number keeps ids apart even when two stores share a domain.
std::string homepageFragmentID(int position, const ReportStoreFacts& store) {
  return fmt::format("homepage-{:02d}-{}", position + 1, safeSlug(concise(store.Domain, 80), "store"));
}

std::string homepageStoreHeading(const ReportStoreFacts& store) {
  // The domain stands in when there is no supplier name. homepageDecorationLink shortens the label
  // again, to 80.
  std::string name = concise(firstNonEmpty({store.SupplierName, store.Domain}), 120);
  return "### " + homepageDecorationLink(name, store.StoreURL) + " 首页装修深拆";
}

// A null pointer gives an empty note. The unavailable status is tested before the source, so a
// store whose browser visit also failed gets the unavailable text.
std::string homepageDecorationNote(const HomepageDecorationFacts* d) {
  std::string note;
  if (d == nullptr) {
  } else if (d->Status == "unavailable") {
    note = "该店的结构化装修数据与公开首页均未取得，本模块暂缺，不影响其他已取得数据的交付。";
  } else if (d->Source == "browser") {
    note = "该店的结构化装修数据未取得，本次首页事实来自公开页面采集。页面文字规则不提供视觉风格结论，视觉判断需实际读取图片。";
  } else {
    note = "首页装修事实来自平台结构化装修数据；图片文案属于商家自述，不作为平台核验事实。本模块不含浏览量、点击量和转化效果。";
    // The two additions are independent, so a partial answer for the product page carries both
    // sentences.
    if (d->ResolvedPath == "products.htm") note += "接口实际返回商品页装修配置。";
    if (d->Status == "partial" || !d->Warnings.empty()) note += "部分配置字段或模块统计不完整，按实际返回内容展示。";
  }
  return note;
}

std::string homepageStoreMarkdown(const ReportStoreFacts& store) {
  std::string out = homepageStoreHeading(store) + "\n\n" +
                    markdownReportTable({"深拆维度", "页面事实"},
                                        competitorWorkflowHomepageRows(store.HomepageQuality, store.Homepage));
  const std::string note = homepageDecorationNote(store.Homepage.Decoration.get());
  // The blank line closes the table before the quoted note begins. Without a note the section ends
  // right after the last row.
  if (!note.empty()) out += "\n\n> " + note;
  return out + "\n";
}

}  // namespace sellbox::competitoranalysis
