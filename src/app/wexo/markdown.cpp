// The Markdown views of found products: the product table, the single-product card, the multi-product table and the
// comparison table, with dimension tags under their labels. Remote text stays text: cells are escaped so no markup of
// its own making renders, and only http(s) addresses become links or images.
#include "app/wexo/markdown.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "app/wexo/recommend.hpp"
#include "strutil/strutil.hpp"
#include "strutil/url.hpp"

namespace sellbox::app::wexo {
namespace {

// Labels for the dimension tags. The views point at string literals and the map is built once, on
// first use. A tag without an entry here is still shown, under its raw key, so a new tag needs a
// line only to get a readable label.
const std::map<std::string_view, std::string_view>& tagLabels() {
  static const std::map<std::string_view, std::string_view> labels = {
      {"rfd_quality_rate", "品质退款率"},
      {"is_official_inspect", "官方验货（包含合格证）"},
      {"cert_name", "关键类目资质认证"},
      {"no_ip_complaint", "无知识产权投诉"},
      {"is_yxpzbf", "品质不符包赔"},
      {"is_old_price_60", "60天老客价"},
      {"is_price_stable_30d", "近30天价格稳定"},
      {"is_post_fee_good", "运费优秀"},
      {"lgt_3m_24h_avg", "24小时支揽率"},
      {"is_has_inventory", "库存稳定"},
      {"invoice_content", "支持开票"},
      {"is_late_ship_compensate", "支持晚发必赔"},
      {"rebuy_cnt_30d", "近30天复购次数"},
      {"pay_ord_cnt_30d", "近30天销量"},
      {"favor_cnt_30d", "近30日收藏次数"},
      {"cart_cnt_30d", "近30日加购次数"},
      {"chat_cnt_30d", "近30日询盘次数"},
      {"puhuo_cnt_30d", "近30日铺货次数"},
      {"favor_uv_7d", "近7天收藏"},
      {"cart_uv_7d", "近7天加购"},
      {"chat_uv_7d", "近7天询盘"},
      {"puhuo_uv_7d", "近7天铺货"},
      {"pay_ord_byr_7d", "近7天买家数"},
      {"poling_dates", "首单破0天数"},
      {"pay_ord_byr_30d", "30天内单品买家数"},
      {"is_official_partner", "Wexo官方联营认证"},
      {"is_factory_verified", "真实性验证（验厂）"},
      {"shop_year_count", "开店年数"},
      {"customer_scale", "客户规模"},
      {"repeated_rate", "店铺回头率"},
      {"slr_new_item_cnt_180d", "180天发新数量"},
  };
  return labels;
}

}  // namespace

// Dimension sets shared with the product wall.
const std::set<std::string_view>& findWexoSkippedDimensionKeys() {
  // Tags listed here are left out by findWexoRenderDimCell whatever their value.
  static const std::set<std::string_view> keys = {"core_decision_attr"};
  return keys;
}
// Tags whose numbers are rates. findWexoFmtDimVal accepts them both as fractions and as
// percentages.
const std::set<std::string_view>& findWexoPercentDimensionFields() {
  static const std::set<std::string_view> keys = {"repeated_rate", "lgt_3m_24h_avg", "response_rate", "delivery_rate"};
  return keys;
}

namespace {

// Formats one double, so the format must hold exactly one floating-point conversion. Output longer
// than 63 characters is cut by snprintf, not written past the buffer.
std::string printf1(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Decides whether a record is worth a row. A detail address alone is enough, so a record without a
// title can pass and is then named by titleCell.
bool hasTitle(const Value& r) {
  return findWexoTruthy(findWexoGet(r, "title")) || findWexoTruthy(findWexoGet(r, "detail_url"));
}

// Copies the records that pass, in their order. Callers must test this result for emptiness, not
// the input, since all records may drop out.
std::vector<Value> shown(const std::vector<Value>& records) {
  std::vector<Value> out;
  for (const Value& r : records) {
    if (hasTitle(r)) out.push_back(r);
  }
  return out;
}

// A missing title and a null one differ: the first gives the placeholder name, the second an empty
// cell.
std::string titleCell(const Value& r) {
  if (!findWexoHas(r, "title")) return "未知商品";
  const Value& t = findWexoGet(r, "title");
  return t.is_null() ? std::string() : findWexoEscapeCell(findWexoPyStr(t));
}

// The test is for null, not for truth, so a price of zero is still shown with its currency sign.
std::string priceCell(const Value& r) {
  const Value& p = findWexoGet(r, "price");
  return p.is_null() ? std::string("-") : "￥" + findWexoPyStr(p);
}

// A remote address as a Markdown link or image target: only http(s) (any
// other scheme, javascript: or data: among them, becomes no link at all),
// with the characters that would end the target or open markup
// percent-encoded.
std::string linkTarget(const std::string& url) {
  if (!strutil::IsWebURL(url)) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : url) {
    // The byte must be unsigned: with a signed char, a byte of 0x80 or more would count as below
    // 0x20 and give a negative index into kHex. A space becomes %20 and an opening bracket %28.
    // The percent sign itself is not in the list, so an address that is already encoded is not
    // encoded twice.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || std::string_view("()<>[]|\"`'").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string cutQuery(std::string s) {
  if (auto q = s.find('?'); q != std::string::npos) s.resize(q);
  return s;
}

std::string textOrDash(const Value& v) {
  if (v.is_null()) return "-";
  std::string s = findWexoPyStr(v);
  return s.empty() ? "-" : s;
}

// Works by appending to lines. The empty line after the head keeps it a paragraph apart from the
// table; an empty head adds nothing, so the output then starts with the table itself.
std::string heading(std::vector<std::string>& lines, std::string_view h) {
  if (!h.empty()) {
    lines.emplace_back(h);
    lines.emplace_back("");
  }
  return {};
}

// One line of the comparison. The cell is a plain function pointer, so the lambdas in the list
// cannot capture anything and depend on the record alone.
struct CompareRow {
  std::string_view name;
  std::string (*cell)(const Value&);
};

// The single source of rows for both the card and the multi-product table: a row added, removed or
// moved here changes both in the same way.
const std::vector<CompareRow>& compareRows() {
  static const std::vector<CompareRow> rows = {
      {"商品", [](const Value& r) { return titleCell(r); }},
      {"📷 图片",
       [](const Value& r) {
         // An address refused by linkTarget gives a dash, not an image with an empty target.
         const Value& v = findWexoGet(r, "image_url");
         std::string s = v.is_null() ? std::string() : linkTarget(findWexoPyStr(v));
         return s.empty() ? std::string("-") : fmt::format("![商品图]({})", s);
       }},
      {"💰 单价", [](const Value& r) { return priceCell(r); }},
      {"📦 规格",
       [](const Value& r) {
         const Value& v = findWexoGet(r, "sku_title");
         std::string s = v.is_null() ? std::string() : findWexoEscapeCell(findWexoPyStr(v));
         return s.empty() ? std::string("-") : s;
       }},
      {"⭐ 严选指数", [](const Value& r) { return findWexoFormatYxIndex(r); }},
      {"📊 起批量", [](const Value& r) { return findWexoFormatQuantity(r); }},
      {"销量",
       [](const Value& r) {
         // A count of zero reads as unknown and gives a dash, as does one that is no integer.
         const Value& v = findWexoGet(r, "sold_count");
         if (!findWexoTruthy(v)) return std::string("-");
         auto [n, ok] = findWexoIntOf(v);
         return ok ? findWexoFormatNumber(n) : std::string("-");
       }},
      {"库存",
       [](const Value& r) {
         // A missing or unreadable stock value is shown as out of stock, the same as zero; any
         // count from 1 up is in stock.
         const Value& v = findWexoGet(r, "stock_amount");
         return findWexoTruthy(v) && findWexoIntOf(v).first >= 1 ? std::string("有货") : std::string("缺货");
       }},
      {"服务",
       [](const Value& r) {
         auto items = findWexoParseItems(findWexoGet(r, "service_infos"));
         return items.empty() ? std::string("-") : strutil::Join(items, "、");
       }},
      {"卖点",
       [](const Value& r) {
         auto items = findWexoParseItems(findWexoGet(r, "selling_points"));
         return items.empty() ? std::string("-") : strutil::Join(items, "、");
       }},
      {"供应商", [](const Value& r) { return findWexoTruncate(textOrDash(findWexoGet(r, "supplier")), 12); }},
      {"链接",
       [](const Value& r) {
         const Value& v = findWexoGet(r, "detail_url");
         std::string s = v.is_null() ? std::string() : linkTarget(cutQuery(findWexoPyStr(v)));
         return s.empty() ? std::string("-") : fmt::format("[查看]({})", s);
       }},
  };
  return rows;
}

// The label stands in the title of the card and in the column heads of the table. Without one, the
// first column reads 推荐 1 (推荐).
std::string compareLabel(const Value& r) {
  const Value& v = findWexoGet(r, "_compare_label");
  std::string s = v.is_null() ? std::string() : findWexoPyStr(v);
  return s.empty() ? std::string("推荐") : s;
}

}  // namespace

// A pipe would start a new cell and a newline would end the row, so the first becomes its
// full-width form and the second a space. For example, a|b<c becomes a｜b\<c. Trimming comes last,
// so that spaces made from outer newlines go as well.
std::string findWexoEscapeCell(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "｜";
    } else if (c == '\n') {
      out += ' ';
    } else if (c == '<' || c == '>' || c == '[' || c == ']' || c == '`' || c == '\\') {
      // Remote text stays text: no HTML tag, autolink, link or code span
      // of its own making once the Markdown is rendered.
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return strutil::Trim(out);
}

// Shortens to maxRunes characters, the two dots included: with a limit of 12, a text of 13 keeps
// 10 and gets the dots. Escaping comes first, so added backslashes count towards the limit.
std::string findWexoTruncate(std::string_view text, std::size_t maxRunes) {
  if (text.empty()) return "";
  std::string escaped = findWexoEscapeCell(text);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Recording just the other positions
    // gives the character starts, so the cut never splits a multi-byte character.
    if ((static_cast<unsigned char>(escaped[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= maxRunes) return escaped;
  // Past the return above there are more starts than maxRunes, so starts[keep] is always in range,
  // even with a limit of 0.
  std::size_t keep = maxRunes >= 2 ? maxRunes - 2 : 0;
  return escaped.substr(0, starts[keep]) + "..";
}

// Below 10000 the number is exact, then it is counted in 万 without decimals and from 100000000 in
// 亿 with one. So 12345 gives 1万 and 123456789 gives 1.2亿. Rounding can reach the next unit without
// switching to it: 99999999 gives 10000万.
std::string findWexoFormatNumber(std::int64_t value) {
  if (value >= 100000000) return printf1("%.1f", static_cast<double>(value) / 100000000.0) + "亿";
  if (value < 10000) return std::to_string(value);
  return printf1("%.0f", static_cast<double>(value) / 10000.0) + "万";
}

// Turns one tag value into its display text. An empty result tells findWexoRenderDimCell to drop
// the tag, which is how a plain N disappears. The order of the cases matters: Y and N are settled
// first, for every tag, before the rules of single tags apply.
std::string findWexoFmtDimVal(std::string_view tag, const Value& value) {
  std::string s = strutil::Trim(findWexoPyStr(value));
  const std::string u = strutil::Upper(s);
  if (u.size() == 1) {
    if (u == "Y") return "✓";
    if (u == "N") return "";
  }
  if (s.empty()) return "";
  if (tag == "invoice_content") {
    // The value may be JSON text whose kp_type names the kind of invoice. Any other non-empty
    // value, broken JSON included, gives the general wording.
    auto parsed = findWexoParseJSON(s);
    if (parsed && parsed->is_object() && findWexoTruthy(findWexoGet(*parsed, "kp_type"))) {
      return findWexoPyStr(findWexoGet(*parsed, "kp_type"));
    }
    return "可开票";
  }
  if (findWexoPercentDimensionFields().contains(tag)) {
    auto [x, ok] = findWexoFloatOf(Value(s));
    if (ok) {
      // A number above 1 is taken as a percentage already, and one up to and including 1 as a
      // fraction: 0.25 gives 25%, and 1 gives 100%.
      if (x > 1) return findWexoFloatRepr(x) + "%";
      return printf1("%.0f", x * 100) + "%";
    }
  }
  // Past this line comes just shop_year_count without a percent sign. A rate that did not parse as
  // a number ends here and is shown as it came.
  if (s.find('%') != std::string::npos || tag != "shop_year_count") return s;
  auto [x, ok] = findWexoFloatOf(Value(s));
  // Part years are cut off, not rounded: 5.8 becomes 5年.
  if (ok) return fmt::format("{}年", static_cast<std::int64_t>(std::trunc(x)));
  return s;
}

// Joins the tags of one dimension into a cell, or gives a dash when the value is no object or no
// tag survives. Null, blank and skipped tags are passed over before any formatting.
std::string findWexoRenderDimCell(const Value& map) {
  if (!map.is_object() || map.empty()) return "-";
  std::vector<std::string> entries;
  for (const auto& [tag, v] : map.items()) {
    if (findWexoSkippedDimensionKeys().contains(tag) || v.is_null()) continue;
    if (strutil::Trim(findWexoPyStr(v)).empty()) continue;
    std::string shownValue = findWexoFmtDimVal(tag, v);
    if (shownValue.empty()) continue;
    auto l = tagLabels().find(tag);
    std::string label = l == tagLabels().end() ? tag : std::string(l->second);
    // A plain yes follows its label without a colon. So is_official_inspect with Y ends in a tick,
    // while repeated_rate with 0.35 gives 店铺回头率：35%.
    entries.push_back(shownValue == "✓" ? label + " ✓" : label + "：" + shownValue);
  }
  return entries.empty() ? "-" : strutil::Join(entries, "、");
}

std::string findWexoDimCellReputation(const Value& record) {
  Value merged = Value::object();
  // The order is the precedence: a tag present in several sets keeps the value from the first one,
  // so it appears once in the cell.
  for (std::string_view dim : {"old_reputation_tags", "new_reputation_tags", "merchant_reputation_tags"}) {
    const Value& m = findWexoGet(record, dim);
    if (!m.is_object()) continue;
    for (const auto& [k, v] : m.items()) {
      if (!merged.contains(k)) merged[k] = v;
    }
  }
  return findWexoRenderDimCell(merged);
}

std::string findWexoFormatYxIndex(const Value& record) {
  const Value& v = findWexoGet(record, "yx_index");
  if (v.is_null()) return "-";
  auto [x, ok] = findWexoFloatOf(v);
  if (!ok) return "-";
  // Cuts to two decimals before printing, because the format alone would round up: 4.876 gives
  // 4.87, not 4.88.
  return printf1("%.2f", std::trunc(x * 100) / 100);
}

// The unit follows the number directly, as in 2件; without a unit the number stands alone. A
// quantity that is no integer gives a dash.
std::string findWexoFormatQuantity(const Value& record) {
  const Value& q = findWexoGet(record, "quantity_begin");
  if (q.is_null()) return "-";
  auto [n, ok] = findWexoIntOf(q);
  if (!ok) return "-";
  const Value& unit = findWexoGet(record, "unit");
  return std::to_string(n) + (unit.is_null() ? std::string() : findWexoPyStr(unit));
}

// Renders one row per record that passes shown. When none does, the text for no match is returned
// alone, without the head.
std::string findWexoFormatProductsTable(const std::vector<Value>& records, std::string_view head,
                                        const std::vector<std::string>& crowdTypes) {
  std::vector<Value> rows = shown(records);
  if (rows.empty()) return "未找到匹配商品";
  std::vector<std::string> lines;
  heading(lines, head);
  lines.emplace_back("| 序号 | 商品图 | 商品名称 | 价格 | 品质 | 价格标 | 服务 | 商家商誉 | 推荐理由 | 链接 |");
  lines.emplace_back("|:-:|:----:|:-----|------:|:------|:------|:------|:------|:------|:----:|");
  int n = 0;
  for (const Value& r : rows) {
    const Value& img = findWexoGet(r, "image_url");
    // Outer spaces are trimmed first, since linkTarget would encode them as %20 and make them part
    // of the address.
    std::string imgText = img.is_null() ? std::string() : linkTarget(strutil::Trim(findWexoPyStr(img)));
    std::string imgCell = imgText.empty() ? std::string("-") : fmt::format("![img]({})", imgText);
    // Anything but an object is replaced by an empty one, which renders as a dash, so each row
    // keeps its ten columns.
    auto dim = [&](std::string_view key) {
      const Value& m = findWexoGet(r, key);
      return findWexoRenderDimCell(m.is_object() ? m : Value::object());
    };
    std::string reason;
    // A reason that came with the record has precedence; one is generated from the record and the
    // crowd types only when it is missing or empty.
    const Value& own = findWexoGet(r, "recommend_reason");
    if (findWexoTruthy(own)) {
      reason = findWexoEscapeCell(findWexoPyStr(own));
    } else {
      reason = findWexoEscapeCell(findWexoGenerateRecommendReason(r, crowdTypes, "zh"));
    }
    if (reason.empty()) reason = "-";
    const Value& detail = findWexoGet(r, "detail_url");
    std::string link = detail.is_null() ? std::string() : linkTarget(cutQuery(findWexoPyStr(detail)));
    std::string linkCell = link.empty() ? std::string("-") : fmt::format("[详情]({})", link);
    // The number counts rendered rows, from 1, so dropped records leave no gap. Nothing else in
    // the call reads n, so the order in which the arguments are evaluated does not matter.
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |", ++n, imgCell, titleCell(r),
                                priceCell(r), dim("quality_tags"), dim("price_tags"), dim("service_tags"),
                                findWexoDimCellReputation(r), reason, linkCell));
  }
  return strutil::Join(lines, "\n");
}

// Renders a single record as a two-column table, one line for each entry of compareRows. It does
// not check the record; findWexoFormatCompareTable filters before calling.
std::string findWexoFormatSingleProductCard(const Value& record, std::string_view head) {
  std::vector<std::string> lines;
  heading(lines, head);
  lines.push_back(fmt::format("**🏆 {}**", compareLabel(record)));
  lines.emplace_back("");
  lines.emplace_back("| 维度 | 详情 |");
  lines.emplace_back("|:-----|:-----|");
  for (const CompareRow& row : compareRows()) lines.push_back(fmt::format("| {} | {} |", row.name, row.cell(record)));
  return strutil::Join(lines, "\n");
}

// The table lies on its side: each product is a column and each entry of compareRows a line.
// Records are rendered as given, without the filter of shown.
std::string findWexoFormatMultiProductTable(const std::vector<Value>& records, std::string_view head) {
  std::vector<std::string> lines;
  heading(lines, head);
  std::vector<std::string> heads;
  for (std::size_t i = 0; i < records.size(); ++i) {
    heads.push_back(fmt::format("推荐 {} ({})", i + 1, compareLabel(records[i])));
  }
  lines.push_back("| 维度 | " + strutil::Join(heads, " | ") + " |");
  // The alignment line needs as many columns as the head line, one for the labels and one per
  // record. Two records give |:-----|:------|:------|.
  std::string align = "|:-----";
  for (std::size_t i = 0; i < records.size(); ++i) align += "|:------";
  lines.push_back(align + "|");
  for (const CompareRow& row : compareRows()) {
    std::vector<std::string> cells;
    for (const Value& r : records) cells.push_back(row.cell(r));
    lines.push_back(fmt::format("| {} | {} |", row.name, strutil::Join(cells, " | ")));
  }
  return strutil::Join(lines, "\n");
}

// Chooses the form by the number of records left after filtering, not by the number passed in:
// three records of which one passes give the card.
std::string findWexoFormatCompareTable(const std::vector<Value>& records, std::string_view head) {
  std::vector<Value> rows = shown(records);
  if (rows.empty()) return "未找到可比价的同款商品";
  if (rows.size() == 1) return findWexoFormatSingleProductCard(rows.front(), head);
  return findWexoFormatMultiProductTable(rows, head);
}

}  // namespace sellbox::app::wexo
