// Markdown tables of the five tabular follow-up types.
#include "app/analysisbrief/brief/followup_markdown.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "app/analysisbrief/brief/followup_format.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {
namespace {

using AbfmdJson = jsonstrict::Value;

const std::vector<FollowupColumn>& abfmdProductColumns() {
  static const std::vector<FollowupColumn> columns = {
      {"subject", "商品名称"},          {"prodLevel3", "等级"},         {"sumProdShowNum", "曝光"},
      {"sumProdClickNum", "点击"},      {"sumProdClickRate", "点击率"}, {"sumProdVisitorCnt", "访客"},
      {"sumProdFbNum", "商机"},         {"sumProdFbRate", "商机率"},    {"sumProdShowNumCoc", "曝光环比"},
      {"sumProdClickNumCoc", "点击环比"}, {"sumProdVisitorCntCoc", "访客环比"}, {"zqkFbUv", "ZQK商机"},
      {"crtOrd", "创建订单"},           {"rtsOnlineAmt", "RTS金额"},    {"addCartCnt", "加购"},
      {"isP4pProd", "P4P"},             {"isGuanping", "冠屏"},         {"isShowcase", "橱窗"},
      {"abCnt30d", "30天询盘"}};
  return columns;
}

const std::vector<FollowupColumn>& abfmdTradeColumns() {
  static const std::vector<FollowupColumn> columns = {
      {"status", "状态"},       {"createDate", "日期"},       {"buyerCompany", "买家公司"},
      {"buyerCountry", "国家"}, {"totalAmount", "金额"},      {"currency", "币种"},
      {"receivedAmount", "已收款"}, {"businessType", "类型"}, {"origin", "来源"}};
  return columns;
}

const std::vector<FollowupColumn>& abfmdVisitorColumns() {
  static const std::vector<FollowupColumn> columns = {
      {"buyerCountryId", "国家"}, {"visitPv", "PV"},      {"staySecond", "停留(秒)"}, {"serKeywords", "搜索词"},
      {"levelTag", "等级"},       {"logTime", "时间"},    {"isMcFb", "MC商机"},       {"isZqkFb", "ZQK商机"},
      {"isClickPlaceOrder", "下单"}, {"isAddInquiryCart", "加购"}};
  return columns;
}

const std::vector<FollowupColumn>& abfmdLogisticsColumns() {
  static const std::vector<FollowupColumn> columns = {
      {"orderNumber", "物流单号"},        {"headOrderNumber", "头程单号"}, {"orderStatus", "状态码"},
      {"orderStatusDesc", "状态"},        {"destinationCountryName", "目的国"}, {"solutionName", "方案"}};
  return columns;
}

const std::vector<FollowupColumn>& abfmdAccountColumns() {
  static const std::vector<FollowupColumn> columns = {
      {"fullName", "姓名"},     {"totalProductCount", "总品数"}, {"newProductCount", "新品"},
      {"impression", "曝光"},   {"clicks", "点击"},              {"fbPv", "商机PV"},
      {"uvFbZqk", "ZQK商机"},   {"replyRate", "回复率"},         {"replyAvgTime", "回复时间"},
      {"fst5minReplyRate30d", "5分钟率"}, {"prepayMordCnt", "预付单"}, {"rcvdAmt", "收款额"},
      {"busToOrdRate", "转化率"}};
  return columns;
}

std::vector<std::string> abfmdHeaders(const std::vector<FollowupColumn>& columns) {
  std::vector<std::string> headers;
  headers.reserve(columns.size());
  for (const FollowupColumn& column : columns) headers.push_back(column.Header);
  return headers;
}

const AbfmdJson& abfmdEmptyList() {
  static const AbfmdJson empty = AbfmdJson::array();
  return empty;
}

// The record object (or none) and its item list (or an empty one).
struct AbfmdRecord {
  const AbfmdJson* Object = nullptr;
  const AbfmdJson* Items = nullptr;
};

AbfmdRecord abfmdRecordOf(const AbfmdJson& compacted, std::string_view listKey) {
  AbfmdRecord record;
  record.Items = &abfmdEmptyList();
  if (!compacted.is_object()) return record;
  record.Object = &compacted;
  if (const AbfmdJson* list = jsonstrict::Member(compacted, listKey); list != nullptr && list->is_array()) {
    record.Items = list;
  }
  return record;
}

std::string abfmdRender(const AbfmdJson& compacted, std::string_view listKey, std::string_view countKey,
                        std::string_view titleFormat, const std::vector<FollowupColumn>& columns,
                        const FollowupCellTransform& transform = {}) {
  const AbfmdRecord record = abfmdRecordOf(compacted, listKey);
  const std::int64_t count =
      followupCountOrLen(record.Object, countKey, static_cast<std::int64_t>(record.Items->size()));
  const std::string table = followupMDTable(abfmdHeaders(columns), followupBuildRows(*record.Items, columns, transform));
  return fmt::format(fmt::runtime(titleFormat), count, table);
}

std::string abfmdTagsCell(const AbfmdJson& item) {
  const AbfmdJson* tags = jsonstrict::Member(item, "tags");
  if (tags == nullptr || !tags->is_array() || tags->empty()) return "-";
  std::vector<std::string> parts;
  for (const AbfmdJson& tag : *tags) parts.push_back(followupTextForm(tag));
  return strutil::Join(parts, ",");
}

std::string abfmdProductsCell(const AbfmdJson& item) {
  const AbfmdJson* products = jsonstrict::Member(item, "products");
  if (products == nullptr || !products->is_array()) return "-";
  std::vector<std::string> parts;
  std::size_t seen = 0;
  for (const AbfmdJson& product : *products) {
    if (seen++ == 3) break;
    if (!product.is_object()) continue;
    std::string piece = followupCutBytes(followupTextForm(jsonstrict::Member(product, "name")), 30);
    if (const std::string qty = followupTextForm(jsonstrict::Member(product, "qty")); !qty.empty()) {
      piece += "×" + qty;
    }
    parts.push_back(std::move(piece));
  }
  if (parts.empty()) return "-";
  return strutil::Join(parts, "; ");
}

}  // namespace

const std::map<std::string, FollowupMarkdownRenderer, std::less<>>& followupMarkdownRenderers() {
  static const std::map<std::string, FollowupMarkdownRenderer, std::less<>> renderers = {
      {"product", &followupRenderProductMD},
      {"trade", &followupRenderTradeMD},
      {"visitor", &followupRenderVisitorMD},
      {"logistics", &followupRenderLogisticsMD},
      {"account", &followupRenderAccountMD},
  };
  return renderers;
}

std::string followupFmtVal(const jsonstrict::Value* value) {
  if (value == nullptr || value->is_null()) return "-";
  std::string text = followupTextForm(*value);
  return text.empty() ? "-" : text;
}

std::vector<std::vector<std::string>> followupBuildRows(const jsonstrict::Value& items,
                                                        const std::vector<FollowupColumn>& columns,
                                                        const FollowupCellTransform& transform) {
  std::vector<std::vector<std::string>> rows;
  if (!items.is_array()) return rows;
  for (const AbfmdJson& item : items) {
    if (!item.is_object()) continue;
    std::vector<std::string> row;
    row.reserve(columns.size());
    for (const FollowupColumn& column : columns) {
      std::string cell = followupFmtVal(jsonstrict::Member(item, column.Key));
      if (transform) cell = transform(column.Key, std::move(cell));
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string followupMDTable(const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size() + 2);
  lines.push_back("| " + strutil::Join(headers, " | ") + " |");
  lines.push_back("| " + strutil::Join(std::vector<std::string>(headers.size(), "---"), " | ") + " |");
  for (const auto& row : rows) lines.push_back("| " + strutil::Join(row, " | ") + " |");
  return strutil::Join(lines, "\n");
}

std::int64_t followupCountOrLen(const jsonstrict::Value* record, std::string_view key, std::int64_t fallback) {
  if (record == nullptr) return fallback;
  const AbfmdJson* value = jsonstrict::Member(*record, key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                        : static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  // Decoded decimals (doubles included) stand for the text they were
  // written as: only a base-10 integer text counts, so 3.0 does not.
  if (value->is_number_float() || jsonstrict::IsNumberLiteral(*value)) {
    const std::string text = jsonstrict::NumberText(*value);
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec == std::errc() && end == text.data() + text.size()) return parsed;
  }
  return fallback;
}

std::string followupRenderProductMD(const jsonstrict::Value& compacted) {
  return abfmdRender(compacted, "returnValue", "recordCount", "## 商品效果数据 (共{}条)\n\n{}", abfmdProductColumns(),
                     [](std::string_view key, std::string cell) {
                       return key == "subject" ? followupCutBytes(cell, 40) : cell;
                     });
}

std::string followupRenderTradeMD(const jsonstrict::Value& compacted) {
  const AbfmdRecord record = abfmdRecordOf(compacted, "tradeList");
  const std::int64_t count =
      followupCountOrLen(record.Object, "totalCount", static_cast<std::int64_t>(record.Items->size()));
  std::vector<std::vector<std::string>> rows;
  for (const AbfmdJson& item : *record.Items) {
    if (!item.is_object()) continue;
    std::vector<std::string> row;
    for (const FollowupColumn& column : abfmdTradeColumns()) {
      row.push_back(followupFmtVal(jsonstrict::Member(item, column.Key)));
    }
    row.push_back(abfmdTagsCell(item));
    row.push_back(abfmdProductsCell(item));
    rows.push_back(std::move(row));
  }
  std::vector<std::string> headers = abfmdHeaders(abfmdTradeColumns());
  headers.push_back("标签");
  headers.push_back("商品");
  return fmt::format("## 订单列表 (共{}笔)\n\n{}", count, followupMDTable(headers, rows));
}

std::string followupRenderVisitorMD(const jsonstrict::Value& compacted) {
  return abfmdRender(compacted, "returnValue", "recordCount", "## 访客明细 (共{}条)\n\n{}", abfmdVisitorColumns());
}

std::string followupRenderLogisticsMD(const jsonstrict::Value& compacted) {
  return abfmdRender(compacted, "dataList", "total", "## 物流列表 (共{}单)\n\n{}", abfmdLogisticsColumns());
}

std::string followupRenderAccountMD(const jsonstrict::Value& compacted) {
  return abfmdRender(compacted, "returnValue", "recordCount", "## 员工数据 (共{}人)\n\n{}", abfmdAccountColumns());
}

}  // namespace sellbox::app::analysisbrief
