// The five computed fact tables of a competitor report and their Markdown.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "competitoranalysis/evidence/supplier_metrics.hpp"
#include "competitoranalysis/report/report_facts.hpp"
#include "competitoranalysis/shared/identity.hpp"
#include "competitoranalysis/shared/toolbox.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::competitoranalysis {
namespace {

// Made on first use and never destroyed, so no start or exit pays for them.
const std::string& kNA() {
  static const auto* value = new std::string(kNotObtained);
  return *value;
}
// Stands for a query that succeeded but returned nothing. kNA stands for data that is missing,
// failed or not computable, and the two must stay distinct for the reader.
const std::string& kEmpty() {
  static const auto* value = new std::string(kNoData);
  return *value;
}

// The fixed part of a table. Rows are matched to headers by position alone.
struct TableSpec {
  std::string id;
  std::vector<std::string> headers;
  std::vector<std::string> notes;
};

// The single source of the table ids, headers and notes. The row builders below fill cells in
// exactly this column order, so adding or moving a column means changing the matching builder too,
// its placeholder rows included.
const std::vector<TableSpec>& tableSpecs() {
  static const std::string ownNote = "本店本轮覆盖经营指标、商品结构和买家画像，不包含页面证据。";
  static const std::vector<TableSpec> specs = {
      {"key_metrics_raw",
       {"对象", "DUV 指数（窗口和 / 有效日均）", "询盘指数（窗口和 / 有效日均）", "订单指数（窗口和 / 有效日均）",
        "GMV 指数（窗口和 / 有效日均）"},
       {"平台指数不代表真实访客量、询盘量、订单量或成交金额。", ownNote}},
      {"key_metrics_derived",
       {"对象", "询盘相对强度（询盘指数/DUV 指数）", "订单相对强度（订单指数/询盘指数）",
        "GMV 相对强度（GMV 指数/订单指数）", "趋势（近 7 个有效数据日 vs 前 7 个有效数据日）"},
       {"相对强度是平台指数比值，不代表真实转化率、成交效率或客单价。", ownNote}},
      {"customer_profile",
       {"店铺", "Top 买家国家", "主要买家身份", "主要来源渠道", "Top 进店词（搜索指数）"},
       {"国家、买家身份和来源渠道均为近 30 天平台买家画像占比，不代表真实买家数量、询盘量或成交金额；各维度独立统计，"
        "不得跨维度加总。",
        "Top 进店词展示接口返回的原始搜索指数（pv），不计算占比；搜索指数不代表真实搜索次数或搜索人数。"}},
      {"product_richness",
       {"店铺", "商品数据日", "有行为数据商品数", "高订单指数样本商品数（n）", "主营品类", "高订单指数样本品类分布",
        "样本价格带分布", "样本 MOQ 梯度"},
       {"样本为表内所列单个业务日有行为数据商品中按起草订单指数降序取得的前 20 条实际可用商品，不代表全部在架商品。"}},
      {"top_products",
       {"店内排名", "商品数据日", "店铺", "商品", "起草订单指数", "商品链接"},
       {"高订单指数 Top5 商品按表内所列单个业务日有行为数据商品范围内的起草订单指数排序，不代表真实销量、支付订单或真实"
        "订单量。"}},
  };
  return specs;
}

// Gives a member only if it is an object, and otherwise one shared null value. That value is
// static because a reference to it is returned.
const Value& objectMember(const Value& o, const char* key) {
  static const Value null;
  const Value& v = jsonMember(o, key);
  return v.is_object() ? v : null;
}

// The shortest plain decimal form, never with an exponent.
std::string plainDecimal(double v) {
  // Large enough for any finite double in fixed form, which stays below 400 characters even for
  // the smallest values, so the error code of to_chars is not looked at.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Five cells, which suits the two key metrics tables and no table of another width.
ReportRow placeholderRow(const std::string& label, const std::string& fill) { return {label, fill, fill, fill, fill}; }

// Missing metrics and an empty result each give a full placeholder row, so that the store still
// appears. Otherwise each cell pairs the sum of the window with its effective daily average.
ReportRow keyMetricRawRow(const std::string& label, const std::optional<ReportBusinessMetrics>& m) {
  if (!m) return placeholderRow(label, kNA());
  if (m->Status == "success_empty") return placeholderRow(label, kEmpty());
  const Value& sum = objectMember(m->WindowSummary, "sum");
  const Value& avg = objectMember(m->WindowSummary, "effective_daily_average");
  ReportRow row{label};
  // The order of the keys is the order of the headers: DUV, inquiries, orders, GMV.
  for (const char* k : {"uv_detail_index", "ab_cnt_index", "prepay_ord_cnt_index", "rec_ord_amt_index"}) {
    row.push_back(reportMetricPair(jsonMember(sum, k), jsonMember(avg, k)));
  }
  return row;
}

ReportRow keyMetricDerivedRow(const std::string& label, const std::optional<ReportBusinessMetrics>& m) {
  if (!m) return placeholderRow(label, kNA());
  if (m->Status == "success_empty") return placeholderRow(label, kEmpty());
  const Value& d = m->DerivedMetrics;
  // The two ratios keep four decimals and the GMV one a single decimal; 0.123456 is shown as
  // 0.1235.
  return {label, reportMetricValue(jsonMember(d, "inquiry_efficiency_index"), 4),
          reportMetricValue(jsonMember(d, "order_efficiency_index"), 4),
          reportMetricValue(jsonMember(d, "gmv_intensity_index"), 1), reportTrendText(objectMember(d, "trend"))};
}

ReportRow customerProfileRow(const std::string& label, const CustomerProfileStoreSummary& s) {
  ReportRow row{label};
  // One cell for each dimension, in the order of the list, which has to agree with the headers. A
  // dimension absent from the store's map is rendered from a default summary, so that later cells
  // do not shift to the left.
  for (std::string_view dim : customerProfileDimensions()) {
    auto it = s.dimensions.find(std::string(dim));
    row.push_back(reportCustomerProfileCell(dim, it == s.dimensions.end() ? CustomerProfileDimensionSummary{} : it->second));
  }
  return row;
}

std::string lines(const std::vector<std::string>& parts, const std::string& none) {
  return parts.empty() ? none : strutil::Join(parts, "\n");
}

std::string categoryDistribution(const std::vector<ShopProductCategorySummary>& cats, std::int64_t total) {
  std::vector<std::string> out;
  for (const auto& c : cats) {
    // The name is preferred, then the id, then a fixed word for an unresolved category, so that
    // the share never stands without a label.
    out.push_back(reportDistributionPart(firstNonEmpty({c.category_name, c.category_id, "未解析"}), c.count, total));
  }
  return lines(out, kNA());
}

std::string bucketDistribution(const std::vector<ShopProductBucketSummary>& buckets, std::int64_t total) {
  std::vector<std::string> out;
  for (const auto& b : buckets) out.push_back(reportDistributionPart(b.bucket, b.count, total));
  return lines(out, kNA());
}

// Moves the currency in front of the comparison sign. The keys must equal the bucket names byte
// for byte, en dash included; an unknown bucket is shown under its own name.
std::string priceBucketLabel(const std::string& b) {
  static const std::map<std::string, std::string> shown = {{"≤$2", "USD ≤2"},
                                                           {">$2–5", "USD >2–5"},
                                                           {">$5–10", "USD >5–10"},
                                                           {">$10–30", "USD >10–30"},
                                                           {">$30", "USD >30"}};
  auto it = shown.find(b);
  return it == shown.end() ? b : it->second;
}

// Lists one line for each price bucket of the units that may be shown to the customer. An
// unavailable analysis yields its note alone.
std::string priceDistribution(const ShopProductStoreSummary& s) {
  const auto& pa = s.price_analysis;
  if (pa.status == "unavailable") return nonEmptyCustomerValue(pa.customer_note);
  std::vector<std::string> out;
  for (const auto& u : s.price_by_unit) {
    if (!u.customer_visible) continue;
    for (const auto& b : u.buckets) {
      // The share is taken of the whole sample, not of the products in this unit. Five products of
      // a sample of 20 give 25.0% even if their unit holds just ten, so the lines of one unit need
      // not add up to 100%.
      out.push_back(reportDistributionPart(u.customer_label + " " + priceBucketLabel(b.bucket), b.count, s.sample_size));
    }
  }
  if (out.empty()) out.push_back(nonEmptyCustomerValue(pa.customer_note));
  if (pa.status == "partial" && !strutil::Blank(pa.customer_note)) out.push_back(pa.customer_note);
  return strutil::Join(out, "\n");
}

// A failed and a partial fetch both show their figures as not obtained, so that incomplete numbers
// are not presented as complete. The data date and the main category are kept in any case, as they
// do not depend on the sample.
ReportRow productRichnessRow(const std::string& label, const std::string& main, const ShopProductStoreSummary& s) {
  std::string fill;
  if (s.status == "failed" || s.status == "partial") fill = kNA();
  if (s.status == "success_empty") fill = kEmpty();
  const std::string date = nonEmptyCustomerValue(s.stat_date);
  if (!fill.empty()) return {label, date, fill, fill, nonEmptyCustomerValue(main), fill, fill, fill};
  ReportRow row{label, date};
  // The count is optional: a known zero is shown as 0 and an unknown count as not obtained.
  // Numbers go into the row as numbers and become text only in markdownReportTable.
  if (s.unfiltered_record_count) {
    row.push_back(*s.unfiltered_record_count);
  } else {
    row.push_back(kNA());
  }
  row.push_back(s.sample_size);
  row.push_back(nonEmptyCustomerValue(main));
  row.push_back(categoryDistribution(s.top_categories, s.sample_size));
  row.push_back(priceDistribution(s));
  row.push_back(bucketDistribution(s.moq_buckets, s.sample_size));
  return row;
}

}  // namespace

const std::vector<std::string>& reportTableIDs() {
  // Derived from the specs, so the ids keep the same order and cannot drift from them.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& s : tableSpecs()) out.push_back(s.id);
    return out;
  }();
  return ids;
}

const std::vector<std::string>& reportTableHeaders(std::string_view id) {
  // Static, so that the reference returned for an unknown id stays valid.
  static const std::vector<std::string> none;
  for (const auto& s : tableSpecs()) {
    if (s.id == id) return s.headers;
  }
  return none;
}

std::string reportStoreLabel(const ReportStoreFacts& s) {
  if (s.Role == "own_store") return "本店";
  return firstNonEmpty({s.SupplierName, s.Domain});
}

// Identifies the store behind a row. A non-blank first object key wins over the domain, and later
// object keys are ignored. The role is trimmed and lowered but the object key is only trimmed: "
// Own_Store " with " K1 " gives "own_store|K1".
std::string reportTableRowKey(std::string_view role, std::string_view domain,
                              const std::vector<std::string>& object_keys) {
  std::string key = strutil::Lower(strutil::Trim(role)) + "|";
  if (!object_keys.empty() && !strutil::Blank(object_keys.front())) return key + strutil::Trim(object_keys.front());
  return key + domainFromShopValue(domain);
}

// Rounds to the given decimals and drops trailing zeros: 1234.56 with one decimal gives "1234.6",
// and 12 gives "12". A value that is not a number is shown as not obtained.
std::string reportMetricValue(const Value& value, int decimals) {
  auto n = supplierMetricNumber(value);
  if (!n) return kNA();
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(*n * scale) / scale;
  std::string s = fmt::format("{:.{}f}", rounded, decimals);
  // Zeros are cut only after a decimal point. Without this test, 100 printed with no decimals
  // would shrink to "1".
  if (s.find('.') != std::string::npos) {
    while (s.ends_with('0')) s.pop_back();
    while (s.ends_with('.')) s.pop_back();
  }
  // A tiny negative value such as -0.00001 at four decimals prints as "-0.0000" and is trimmed to
  // "-0", which would look like a sign of decline.
  if (s == "-0") s = "0";
  return s;
}

std::string reportMetricPair(const Value& a, const Value& b) {
  // Both numbers or neither: half a pair would leave unclear which of the two is shown.
  if (!supplierMetricNumber(a) || !supplierMetricNumber(b)) return kNA();
  return reportMetricValue(a, 1) + " / " + reportMetricValue(b, 2);
}

// Joins the changes of up to four metrics in a fixed order. A metric without an entry is skipped,
// while one whose entry lacks a usable ratio is named as not obtained.
std::string reportTrendText(const Value& trend) {
  std::vector<std::string> parts;
  for (auto [key, label] : {std::pair{"uv_detail_index", "DUV"}, std::pair{"ab_cnt_index", "询盘"},
                            std::pair{"prepay_ord_cnt_index", "订单"}, std::pair{"rec_ord_amt_index", "GMV"}}) {
    const Value& e = jsonMember(trend, key);
    if (!e.is_object() || e.empty()) continue;
    if (auto r = supplierMetricNumber(jsonMember(e, "change_ratio"))) {
      // The arrow carries the sign, so the figure is printed as an absolute value: 0.1234 for DUV
      // gives "DUV↑12.3%". It follows the unrounded ratio, which means that -0.0004 still shows
      // "↓0.0%".
      const char* arrow = *r > 0 ? "↑" : (*r < 0 ? "↓" : "→");
      parts.push_back(fmt::format("{}{}{:.1f}%", label, arrow, std::fabs(*r) * 100));
    } else {
      parts.push_back(std::string(label) + kNA());
    }
  }
  return parts.empty() ? kNA() : strutil::Join(parts, "；");
}

std::string reportCustomerProfileCell(std::string_view dimension, const CustomerProfileDimensionSummary& d) {
  if (d.status == "success_empty") return kEmpty();
  if (d.status != "success_with_data" || d.top3.empty()) return kNA();
  std::vector<std::string> out;
  // Looks at the first three items only. One that is skipped for a missing label or an invalid
  // number is not replaced by a fourth, so the cell may hold fewer lines; with none left it reads
  // as not obtained.
  for (std::size_t i = 0; i < d.top3.size() && i < 3; ++i) {
    const CustomerProfileItem& item = d.top3[i];
    std::string label = strutil::Trim(item.display_label);
    if (label.empty()) label = strutil::Trim(item.raw_label);
    if (label.empty()) continue;
    // Keywords come with a raw search index, so they are printed as plain numbers, without a
    // percentage.
    if (dimension == "shop_keyword") {
      if (!item.pv || !std::isfinite(*item.pv) || *item.pv < 0) continue;
      out.push_back(label + " " + plainDecimal(*item.pv));
    } else {
      // The share is a fraction of one, and a value outside 0 to 1 is dropped rather than clamped.
      // Rounding is half up to one decimal: 0.3456 becomes 345.6, then 346, then 34.6%.
      if (!item.share || !std::isfinite(*item.share) || *item.share < 0 || *item.share > 1) continue;
      out.push_back(fmt::format("{} {:.1f}%", label, std::floor(*item.share * 1000 + 0.5) / 10));
    }
  }
  return lines(out, kNA());
}

std::string reportDistributionPart(std::string_view label, std::int64_t count, std::int64_t total) {
  // Avoids a division by zero. The count is still shown, with a remark in place of the percentage;
  // 3 of 20 would read 15.0%.
  if (total <= 0) return fmt::format("{}：{}（本次无法计算）", label, count);
  return fmt::format("{}：{}（{:.1f}%）", label, count, static_cast<double>(count) * 100 / static_cast<double>(total));
}

std::string markdownReportCell(std::string_view text) { return markdownTableCell(text); }

std::vector<std::string> markdownReportCells(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(markdownReportCell(t));
  return out;
}

std::string markdownReportTable(const std::vector<std::string>& headers, const std::vector<ReportRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const ReportRow& r : rows) {
    std::vector<std::string> row;
    // Cells beyond the last header are dropped; a shorter row is passed on as it is, without
    // filling.
    for (std::size_t i = 0; i < r.size() && i < headers.size(); ++i) row.push_back(formatValue(r[i]));
    cells.push_back(std::move(row));
  }
  // Calls the overload for string cells, chosen by the type of the argument, so this is no
  // recursion.
  return markdownReportTable(headers, cells);
}

std::vector<std::string> canonicalReportTableNoteLines(const std::vector<std::string>& notes) {
  std::vector<std::string> out;
  for (const std::string& n : notes) {
    if (!strutil::Blank(n)) out.push_back("> " + strutil::Trim(n));
  }
  return out;
}

std::string canonicalReportTableMarkdown(std::string_view id, const ReportTableFacts& table) {
  std::string md = markdownReportTable(table.Headers, table.Rows);
  std::vector<std::string> notes = canonicalReportTableNoteLines(table.Notes);
  if (id.empty() || notes.empty()) return md;
  // The blank line ends the quote. Without it Markdown would read the header row as a continuation
  // of the last note, and no table would appear.
  return strutil::Join(notes, "\n") + "\n\n" + md;
}

// Builds all tables in one pass over the stores. Every store gets at least one row in each table,
// with placeholders where its data is missing, so it cannot drop out of a comparison unnoticed.
std::map<std::string, ReportTableFacts> buildReportTables(const std::vector<ReportStoreFacts>& stores,
                                                          const ShopProductStoreIndex& behavior,
                                                          const CustomerProfileStoreIndex& profiles) {
  std::map<std::string, ReportTableFacts> tables;
  // Creates every table before the stores are read, so that all ids exist with headers and notes
  // even for an empty list of stores.
  for (const auto& spec : tableSpecs()) {
    ReportTableFacts& t = tables[spec.id];
    t.Headers = spec.headers;
    t.Notes = spec.notes;
  }
  // The one place where rows are added, which keeps Rows and RowKeys the same length and
  // RowKeys[i] the key of Rows[i].
  auto add = [&](const char* id, ReportRow row, const std::string& key) {
    tables[id].Rows.push_back(std::move(row));
    tables[id].RowKeys.push_back(key);
  };
  for (const ReportStoreFacts& s : stores) {
    const std::string label = reportStoreLabel(s);
    const std::string rowKey = reportTableRowKey(s.Role, s.Domain, {s.ObjectKey});
    // Used for finding the fetched data of the store, and separate from rowKey, which is stored
    // with the rows.
    const std::string lookup = fetchObjectKey(s.Role, s.Domain, s.ObjectKey);
    add("key_metrics_raw", keyMetricRawRow(label, s.BusinessMetrics), rowKey);
    add("key_metrics_derived", keyMetricDerivedRow(label, s.BusinessMetrics), rowKey);
    auto p = profiles.find(lookup);
    // A profile found under the key but recorded for another role is not used; the row is then
    // built from an empty summary.
    add("customer_profile",
        customerProfileRow(label, p != profiles.end() && p->second.role == s.Role ? p->second
                                                                                   : CustomerProfileStoreSummary{}),
        rowKey);
    auto b = behavior.find(lookup);
    const ShopProductStoreSummary summary = b == behavior.end() ? ShopProductStoreSummary{} : b->second;
    const std::string date = nonEmptyCustomerValue(summary.stat_date);
    if (!s.TopProducts.empty()) {
      for (std::size_t i = 0; i < s.TopProducts.size() && i < 5; ++i) {
        const auto& item = s.TopProducts[i];
        const std::string url = strutil::Trim(item.product_url);
        // At most five rows for a store, all with the same row key, so keys in this table are not
        // unique. The rank starts at 1, and a product without an address gets an empty link cell.
        add("top_products",
            {static_cast<std::int64_t>(i + 1), date, label, nonEmptyCustomerValue(item.product_name),
             item.draft_order_index, url.empty() ? std::string() : fmt::format("[查看商品]({})", url)},
            rowKey);
      }
    } else {
      // A store without products keeps one row, with no rank and the reason in the product column.
      add("top_products", {"", date, label, summary.status == "success_empty" ? kEmpty() : kNA(), "", ""}, rowKey);
    }
    if (b != behavior.end()) {
      add("product_richness", productRichnessRow(label, s.MainProducts, b->second), rowKey);
    } else {
      // Eight cells, as in productRichnessRow. The main category comes from the store facts and is
      // therefore shown even without behaviour data.
      add("product_richness",
          {label, kNA(), kNA(), kNA(), nonEmptyCustomerValue(s.MainProducts), kNA(), kNA(), kNA()}, rowKey);
    }
  }
  // Done last, since the text needs all rows. Only top_products passes its id, so its Markdown
  // begins with the notes; the other tables carry theirs in Notes alone.
  for (auto& [id, t] : tables) t.Markdown = canonicalReportTableMarkdown(id == "top_products" ? id : "", t);
  return tables;
}

}  // namespace sellbox::competitoranalysis
