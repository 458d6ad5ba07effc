// The listing audit tables of an authored report as workbook rows, and
// their completion from the collected product pages.
#include <map>

#include "competitoranalysis/report/report_audit_rows.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/fileops.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/runctx.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::competitoranalysis {
namespace {

using AuditMap = std::map<std::string, std::string>;

// A cell read as the text it shows or as the target of its link.
enum class AuditCell { Text, Link };

// The labels are tried in the order given, so the preferred name goes first; a blank value counts
// as absent and the next label is tried.
std::string firstAuditValue(const AuditMap& audit, std::initializer_list<const char*> labels, AuditCell cell) {
  for (const char* l : labels) {
    auto it = audit.find(l);
    if (it == audit.end() || strutil::Blank(it->second)) continue;
    return cell == AuditCell::Link ? markdownLinkTarget(it->second) : markdownDisplayText(it->second);
  }
  return "";
}

// Tells a product audit from other tables with the same two column titles: at least one of these
// labels must have a value that is not blank.
bool identified(const AuditMap& audit) {
  for (const char* l : {"商品链接", "代表商品选择依据", "商品行为证据", "主图数量", "标题策略", "标题打法"}) {
    auto it = audit.find(l);
    if (it != audit.end() && !strutil::Blank(it->second)) return true;
  }
  return false;
}

// Removes the suffix once, and only as a whole, so a multi-byte character is not cut apart.
std::string cutSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.erase(s.size() - suffix.size());
  return s;
}

std::string cellText(const MarkdownCell& c) { return fmtSprint(c); }

// A list shorter than n is taken whole, as the end is bounded by its size.
std::string firstEntries(const std::vector<std::string>& list, std::size_t n, std::string_view sep) {
  std::vector<std::string> head(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
  return strutil::Join(head, sep);
}

}  // namespace

// Finds the two columns by normalised title, the later column winning when two match. The reader
// skips a table that lacks either.
ListingAuditColumns listingAuditColumnIndexes(const std::vector<std::string>& header) {
  ListingAuditColumns c;
  for (int i = 0; i < static_cast<int>(header.size()); ++i) {
    const std::string h = normalizedMarkdownHeader(header[i]);
    if (h == "拆解项") c.item = i;
    if (h == "分析结论" || h == "证据与判断" || h == "页面表现与分析结论") c.value = i;
  }
  c.both = c.item >= 0 && c.value >= 0;
  return c;
}

// Reduces an address to lower-case host and path without one trailing slash, so that scheme, port,
// query and fragment do not keep two links to one product apart. For example, the path "/Item/5/"
// ends as "/item/5". Text without a host is compared as a whole, and empty text gives an empty
// identity.
std::string productURLIdentity(std::string_view text) {
  const std::string u = strutil::Trim(text);
  auto parsed = strutil::ParseURL(u);
  if (!parsed || parsed->Hostname().empty()) {
    std::string out = u;
    if (out.ends_with('/')) out.pop_back();
    return strutil::Lower(out);
  }
  // The raw path is set when the escaped spelling matters, so it is preferred to the decoded one.
  std::string path = parsed->RawPath.empty() ? parsed->Path : parsed->RawPath;
  if (path.ends_with('/')) path.pop_back();
  return strutil::Lower(parsed->Hostname() + path);
}

// The header comes first and is present even for an empty list; the report reader calls it that
// way to get the titles. The twelve columns are addressed by position in mergeFormalListingRows.
std::vector<MarkdownRow> productRows(const std::vector<Product>& products) {
  std::vector<MarkdownRow> rows = {{"商品标题", "商品链接", "价格", "MOQ", "供应商", "店铺链接", "主图数量", "主图类型",
                                    "详情模块顺序", "内容资产缺口", "建议导流能力", "采集时间"}};
  for (const Product& p : products) {
    const VisualAnalysis& va = p.VisualAnalysis;
    // The image count stays a number in the workbook, while lists become text; the module order
    // stops after eight entries.
    rows.push_back({p.Title, p.ProductURL, p.Price, p.MOQ, p.SupplierName, p.StoreURL, va.ImageCount,
                    strutil::Join(va.MainImageTypes, "; "), firstEntries(va.DetailModuleSequence, 8, " > "),
                    strutil::Join(va.AssetGaps, "; "), strutil::Join(va.OptimizationRoutes, " / "), p.CollectedAt});
  }
  return rows;
}

// Turns each audit table of the section into one row by first gathering its lines into a
// label-to-value map, so the order of the lines in the report does not matter.
std::expected<MarkdownRows, errors::Error> reportListingRowsFromMarkdown(const ctx::Context& context,
                                                                       const std::string& path) {
  auto section = markdownFileSection(context, path, {"商品组合与 Listing 深拆", "商品组合与Listing深拆"});
  if (!section) return std::unexpected(section.error());
  const std::vector<std::string>& body = *section;
  MarkdownRows out;
  out.rows.push_back(productRows({}).front());
  for (const MarkdownSpan& t : findMarkdownTables(body)) {
    const ListingAuditColumns c = listingAuditColumnIndexes(splitMarkdownTableRow(body[t.start]));
    if (!c.both) continue;
    AuditMap audit;
    for (int i = t.start + 2; i < t.end; ++i) {
      const std::vector<std::string> cells = splitMarkdownTableRow(body[i]);
      if (static_cast<int>(cells.size()) <= std::max(c.item, c.value)) continue;
      const std::string key = normalizedMarkdownHeader(cells[c.item]);
      // When a label is repeated in one table, the last value stands.
      if (!key.empty()) audit[key] = strutil::Trim(cells[c.value]);
    }
    if (!identified(audit)) continue;
    std::string heading = closestMarkdownHeading(body, t.start);
    std::size_t b = 0;
    while (b < heading.size() && (heading[b] == '#' || heading[b] == ' ' || heading[b] == '\t')) ++b;
    std::string title = markdownDisplayText(strutil::Trim(heading.substr(b)));
    // Takes off the audit suffix with either a full-width or a plain bar: "Foo｜代表商品审计" becomes
    // "Foo". If nothing is left, the table's own product name is used.
    title = strutil::Trim(cutSuffix(cutSuffix(title, "｜代表商品审计"), "| 代表商品审计"));
    if (title.empty()) title = firstAuditValue(audit, {"商品名称", "代表商品"}, AuditCell::Text);
    // The cells follow the header of productRows. The last one, the collection time, is left empty
    // for mergeFormalListingRows to fill from the collected product.
    out.rows.push_back({title, firstAuditValue(audit, {"商品链接"}, AuditCell::Link),
                        firstAuditValue(audit, {"价格", "价格带"}, AuditCell::Text),
                        firstAuditValue(audit, {"MOQ", "起订量"}, AuditCell::Text),
                        firstAuditValue(audit, {"供应商", "店铺"}, AuditCell::Text),
                        firstAuditValue(audit, {"店铺链接"}, AuditCell::Link),
                        firstAuditValue(audit, {"主图数量"}, AuditCell::Text),
                        firstAuditValue(audit, {"主图类型"}, AuditCell::Text),
                        firstAuditValue(audit, {"详情模块顺序"}, AuditCell::Text),
                        firstAuditValue(audit, {"内容资产缺口"}, AuditCell::Text),
                        firstAuditValue(audit, {"优化导流", "建议导流能力", "可复制动作"}, AuditCell::Text), ""});
  }
  if (out.rows.size() < 2) return MarkdownRows{};
  out.found = true;
  return out;
}

// Completes the authored rows without replacing what the report says: just blank cells are filled.
// The number and order of rows stay the same, and products the report does not mention add none.
std::vector<MarkdownRow> mergeFormalListingRows(const std::vector<MarkdownRow>& rows,
                                                const std::vector<Product>& products,
                                                const std::vector<MarkdownRow>& stores) {
  if (rows.empty()) return rows;
  std::vector<MarkdownRow> out = rows;
  // Holds pointers into products, which must not change while the map is in use. An empty identity
  // is kept out, so a row without a link matches no product.
  std::map<std::string, const Product*> byURL;
  for (const Product& p : products) {
    if (std::string id = productURLIdentity(p.ProductURL); !id.empty()) byURL[id] = &p;
  }
  std::map<std::string, std::string> storeNames;
  // Row 0 is the header; in the others cell 0 is read as the store name and cell 1 as its link.
  for (std::size_t i = 1; i < stores.size(); ++i) {
    if (stores[i].size() < 2) continue;
    auto store = normalizeVeltrixStore(strutil::Trim(cellText(stores[i][1])));
    if (store && !store->label.empty()) storeNames[store->label] = strutil::Trim(cellText(stores[i][0]));
  }
  auto blank = [](const MarkdownCell& c) { return strutil::Blank(cellText(c)); };
  for (std::size_t r = 1; r < out.size(); ++r) {
    // Padding makes the fixed positions below readable and lets a short row receive every column.
    MarkdownRow& row = out[r];
    while (row.size() < 12) row.push_back("");
    if (auto it = byURL.find(productURLIdentity(cellText(row[1]))); it != byURL.end()) {
      // Index 1 is the product itself, after the header.
      const MarkdownRow product = productRows({*it->second})[1];
      for (std::size_t i = 0; i < row.size() && i < product.size(); ++i) {
        if (blank(row[i])) row[i] = product[i];
      }
      // If the product names no supplier either, the store list is searched by store label. An
      // unknown store leaves the cell empty for the loop below.
      if (blank(row[4])) {
        if (auto store = normalizeVeltrixStore(it->second->StoreURL)) {
          auto name = storeNames.find(store->label);
          row[4] = name == storeNames.end() ? std::string() : name->second;
        }
      }
    }
    // Has to come last: a placeholder set earlier would count as a value and keep the collected
    // data out.
    for (MarkdownCell& c : row) {
      if (blank(c)) c = std::string(kNotObtained);
    }
  }
  return out;
}

}  // namespace sellbox::competitoranalysis
