// The rows of the analysis-brief trade export: paid orders flattened to one row per item, the undelivered scope,
// per-product summaries, the product enrichment lookup, delivery status and methodology notes. Amounts are
// order-level and never split across a multi-product order's items: a summary counts each order once per product.
#include "app/analysisbrief/export/trade_rows.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/analysisbrief/export/detail_export.hpp"
#include "storedata/executor.hpp"
#include "app/analysisbrief/export/trade_export.hpp"
#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "cli/tool_run.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::analysisbrief {

namespace {

using AbtradeJ = jsonstrict::Value;

// Written to every flattened row, because the order's amounts are repeated on each of its item
// rows. Two items in an order with 100 received give two rows showing 100, so adding up the column
// would give 200.
constexpr std::string_view abtradeRowAmountBasis = "订单级总额/实收金额，不在多商品订单中臆测拆分";
constexpr std::string_view abtradeSummaryAmountBasis =
    "订单级实收金额引用；多商品订单可能在不同商品行重复，不代表可拆分商品收入";

// The order of `keys` is the priority: the first one with non-empty text wins and later ones are
// not read. An empty result means none of them had text.
std::string abtradeFirstString(const AbtradeJ& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = storedata::analysisBriefString(jsonstrict::Member(object, key));
    if (!text.empty()) return text;
  }
  return {};
}

// A member only when it is a text, trimmed.
std::string abtradeTextOnly(const AbtradeJ& object, std::string_view key) {
  const AbtradeJ* value = jsonstrict::Member(object, key);
  // A number or object under the key counts as absent here, where `abtradeFirstString` would hand
  // it to the text conversion.
  if (value == nullptr || !value->is_string()) return {};
  return storedata::analysisBriefString(*value);
}

// The facts of one order shared by every scope.
struct AbtradeOrderFacts {
  // Becomes `order_id` in the rows, which the summary later uses to tell orders apart.
  std::string key;
  std::string nestedStatus;
  std::string createTime;
  std::string paidTime;
  std::string paymentStatus;
  // Kept optional so that the paid test can tell no amount from an amount. The rows write 0 in
  // both the absent and the zero case.
  std::optional<double> received;
  double totalAmount = 0;
  std::string currency;
};

// Reads each fact from its nested place first and tries the flat or alternative names only when
// that gives empty text. Both row builders use it, so the two kinds of export agree on ids, times
// and amounts.
AbtradeOrderFacts abtradeReadOrder(const AbtradeJ& order) {
  AbtradeOrderFacts f;
  f.key = storedata::analysisBriefTradeOrderKey(order);
  // Comes only from the nested `status.status`. An order whose `status` is plain text leaves this
  // empty, and the flattening handles that case itself.
  f.nestedStatus = storedata::analysisBriefNestedString(order, {"status", "status"});
  f.createTime = abtradeFirstString(order, {"createDate", "createTime", "gmtCreate"});
  f.paidTime = storedata::analysisBriefNestedString(order, {"payment", "firstPayDate"});
  if (f.paidTime.empty()) f.paidTime = abtradeFirstString(order, {"firstPayDate", "payDate", "paymentDate"});
  f.paymentStatus = storedata::analysisBriefNestedString(order, {"payment", "status"});
  if (f.paymentStatus.empty()) f.paymentStatus = storedata::analysisBriefNestedString(order, {"payment", "paymentStatus"});
  if (f.paymentStatus.empty()) f.paymentStatus = storedata::analysisBriefString(jsonstrict::Member(order, "paymentStatus"));
  // Lowered because `abtradeOrderPaid` searches for lower-case words; a status of "PAID" would
  // otherwise not match.
  f.paymentStatus = strutil::Lower(f.paymentStatus);
  f.received = storedata::analysisBriefNestedNumber(order, {"payment", "receivedAmount", "amount"});
  // An absent total becomes 0, so the rows can't show the difference between unknown and zero.
  f.totalAmount = storedata::analysisBriefNestedNumber(order, {"payment", "totalAmount", "amount"}).value_or(0);
  f.currency = storedata::analysisBriefNestedString(order, {"payment", "receivedAmount", "currency", "currencyCode"});
  // The received amount's currency goes first, and the total's stands in when there is no received
  // currency.
  if (f.currency.empty()) {
    f.currency = storedata::analysisBriefNestedString(order, {"payment", "totalAmount", "currency", "currencyCode"});
  }
  return f;
}

// One piece of evidence is enough, so an order with a payment time passes even if no received
// amount was given. The optional is tested before it is read.
bool abtradeOrderPaid(const AbtradeOrderFacts& f) {
  return (f.received && *f.received > 0) || !f.paidTime.empty() ||
         f.paymentStatus.find("paid") != std::string::npos || f.paymentStatus.find("success") != std::string::npos;
}

// The columns common to both one-row-per-order scopes. The undelivered scope adds its own to the
// returned row.
AbtradeJ abtradeOrderRow(const AbtradeOrderFacts& f) {
  AbtradeJ row = AbtradeJ::object();
  row["order_id"] = f.key;
  row["order_status"] = f.nestedStatus;
  row["order_create_time"] = f.createTime;
  row["order_total_amount"] = f.totalAmount;
  row["order_received_amount"] = f.received.value_or(0);
  row["currency"] = f.currency;
  return row;
}

std::string abtradeRowText(const AbtradeJ& row, std::string_view key) {
  return storedata::analysisBriefString(jsonstrict::Member(row, key));
}

// A missing or non-numeric value adds 0, so one incomplete row doesn't stop a summary's totals.
double abtradeRowNumber(const AbtradeJ& row, std::string_view key) {
  return storedata::analysisBriefNumber(jsonstrict::Member(row, key)).value_or(0);
}

// Returns an empty error while work may go on. The executor's own context decides when it has one;
// the command's token is asked only when there is no context but a command is set. Any stop
// request, whatever its cause, is reported as an exceeded deadline.
errors::Error abtradeContextError(const storedata::AnalysisBriefExecutor& ex) {
  std::stop_token token;
  if (ex.ctx) {
    token = ex.ctx->StopToken();
  } else if (ex.cmd != nullptr) {
    token = cli::CommandContext().StopToken();
  }
  // With neither a context nor a command the token is default-constructed, has no stop state and
  // never reports a request, so the work runs without a limit here.
  if (!token.stop_requested()) return {};
  return errors::WithCondition("context deadline exceeded", errors::Condition::DeadlineExceeded);
}

}  // namespace

// The two result lists don't run in step: an order with three item objects adds one entry to
// `orders` and three to `rows`.
TradeRows flattenPaidAnalysisBriefTradeOrders(const std::vector<AbtradeJ>& orders) {
  TradeRows out;
  for (const AbtradeJ& order : orders) {
    AbtradeOrderFacts f = abtradeReadOrder(order);
    if (!abtradeOrderPaid(f)) continue;
    // Kept before the items are looked at, so a paid order without a usable `details` array still
    // counts among the orders though it yields no row.
    out.orders.push_back(order);
    std::string status = f.nestedStatus;
    if (status.empty()) status = abtradeTextOnly(order, "status");
    const AbtradeJ* subject = jsonstrict::Member(order, "subjectMatter");
    const AbtradeJ* details = subject != nullptr ? jsonstrict::Member(*subject, "details") : nullptr;
    if (details == nullptr || !details->is_array()) continue;
    std::int64_t index = 0;
    for (const AbtradeJ& item : *details) {
      // Counted before the object check so that the index stays the item's position in the source.
      // If the second of three entries is not an object, the rows carry 1 and 3.
      ++index;
      if (!item.is_object()) continue;
      std::string productID = abtradeFirstString(item, {"productId", "productID", "id"});
      // An id of "0" is treated as no id. The row then gets a missing reason, is not looked up,
      // and is summarized by title.
      if (productID == "0") productID.clear();
      std::string model =
          abtradeFirstString(item, {"skuCode", "sku", "model", "productModel", "skuDescription", "specificationDesc"});
      AbtradeJ row = AbtradeJ::object();
      row["order_id"] = f.key;
      row["order_status"] = status;
      row["order_create_time"] = f.createTime;
      row["paid_time"] = f.paidTime;
      // Falls back to the creation time when no payment time is known; the next column records
      // which one was used, so the two conditions must stay the same.
      row["transaction_time"] = f.paidTime.empty() ? f.createTime : f.paidTime;
      row["transaction_time_basis"] = f.paidTime.empty() ? "order_create_time" : "first_payment_time";
      row["order_total_amount"] = f.totalAmount;
      row["order_received_amount"] = f.received.value_or(0);
      row["currency"] = f.currency;
      row["amount_basis"] = abtradeRowAmountBasis;
      row["order_item_index"] = index;
      row["product_id"] = productID;
      row["product_title"] = abtradeFirstString(item, {"name", "productName", "subject"});
      row["product_model"] = model;
      row["quantity"] = storedata::analysisBriefFirstNumber(item, {"quantity", "qty", "count"});
      row["historical_product_url"] = abtradeFirstString(item, {"detailUrl", "productUrl", "url", "snapshotUrl"});
      row["historical_image"] = abtradeFirstString(
          item, {"image", "imageUrl", "productImage", "snapshotImage", "skuImageUrl", "customProductImageUrl"});
      // These four columns stay blank until `enrichAnalysisBriefTradeProducts` fills them.
      // Creating them here gives every row the same members even if the lookup fails or never
      // runs.
      row["current_product_url"] = "";
      row["current_image"] = "";
      row["product_type"] = "";
      row["product_level"] = "";
      row["missing_reason"] = "";
      if (productID.empty()) storedata::appendAnalysisBriefMissingReason(row, "historical_order_has_no_product_id");
      if (model.empty()) storedata::appendAnalysisBriefMissingReason(row, "historical_order_has_no_product_model");
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

// Unlike the flattening, this applies no payment test and adds one row per kept order, so
// `orders[i]` and `rows[i]` belong together.
TradeRows projectAnalysisBriefTradeOrders(const std::vector<AbtradeJ>& orders, bool undeliveredOnly) {
  TradeRows out;
  for (const AbtradeJ& order : orders) {
    AbtradeOrderFacts f = abtradeReadOrder(order);
    // Compares the nested status exactly, including case. An order with only a plain text `status`
    // has an empty value here and is left out of the undelivered scope.
    if (undeliveredOnly && f.nestedStatus != "undeliver" && f.nestedStatus != "wait_seller_ship") continue;
    out.orders.push_back(order);
    AbtradeJ row = abtradeOrderRow(f);
    if (undeliveredOnly) {
      const std::string seller = abtradeTextOnly(order, "seller");
      const std::string exportService = abtradeTextOnly(order, "exportServiceType");
      row["actual_shipment_time"] = "";
      row["salesperson"] = seller;
      row["export_service_type"] = exportService;
      row["missing_reason"] = "";
      // Added to every undelivered row, since the shipment time above is always written blank. The
      // next two reasons depend on what the order holds.
      storedata::appendAnalysisBriefMissingReason(row, "actual_shipment_time:not_shipped");
      if (seller.empty()) storedata::appendAnalysisBriefMissingReason(row, "salesperson:source_unavailable");
      if (exportService.empty()) storedata::appendAnalysisBriefMissingReason(row, "export_service_type:source_unavailable");
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Works in three steps: collect the distinct ids, scan the product list, then fill the rows. Every
// error return comes before the filling step, which is why a failure leaves `exp.Details`
// untouched.
errors::Error enrichAnalysisBriefTradeProducts(const storedata::AnalysisBriefExecutor& ex, std::int64_t maxPages,
                                               std::chrono::sys_days endExclusive, TradeExport& exp) {
  std::set<std::string> wanted;
  for (const AbtradeJ& row : exp.Details) {
    std::string id = abtradeRowText(row, "product_id");
    if (!id.empty()) wanted.insert(std::move(id));
  }
  // Without any id there is nothing to look up, so no call is made and the rows stay as they are.
  if (wanted.empty()) return {};

  // The end day itself is outside the range, so an end on the 8th asks for the statistics of the
  // 7th.
  const std::string statDate = storedata::formatAnalysisBriefDate(endExclusive - std::chrono::days(1));
  std::map<std::string, AbtradeJ> found;
  std::set<std::string> seenPages;
  bool scanEnded = false;
  // With `maxPages` 8 the batches are pages 1 to 6 and 7 to 8. With 0 the loop doesn't run and
  // every row ends up as not found.
  for (std::int64_t first = 1; first <= maxPages && !scanEnded; first += 6) {
    // Comparing sizes is enough because `found` only ever receives ids from `wanted`. The test
    // runs between batches, so a batch already sent is not cut short by it.
    if (found.size() == wanted.size()) break;
    if (errors::Error err = abtradeContextError(ex)) return err;
    const std::int64_t last = std::min(first + 5, maxPages);
    storedata::AnalysisBriefSourceCalls calls;
    // Zero-padded names keep the table's order the page order.
    auto pageName = [](std::int64_t page) { return fmt::format("page_{:06d}", page); };
    for (std::int64_t page = first; page <= last; ++page) {
      AbtradeJ params = AbtradeJ::object();
      params["statisticsType"] = "day";
      params["statDate"] = statDate;
      params["orderBy"] = "views";
      params["orderModel"] = "DESC";
      params["pageNo"] = page;
      params["pageSize"] = kTradeProductPageSize;
      calls[pageName(page)] = storedata::AnalysisBriefSourceCall{std::string(kTradeProductTool), params};
    }
    // The limit equals the number of calls, so a whole batch, six at most, may be in flight
    // together.
    const storedata::AnalysisBriefCallResults results = ex.callParallelWithLimit(calls, static_cast<int>(calls.size()));
    // Results are read in page order whatever order the calls finished in, so where the scan ends
    // and which duplicate wins don't depend on timing.
    for (std::int64_t page = first; page <= last; ++page) {
      auto it = results.find(pageName(page));
      // A page without a result is an error, not an empty page; taking it as empty would end the
      // scan early and mark products as not found.
      if (it == results.end()) return errors::NewInternal("product enrichment lost a page result");
      const storedata::AnalysisBriefCallResult& result = it->second;
      if (result.err) return *result.err;
      const AbtradeJ reply = result.value.has_value() ? *result.value : AbtradeJ();
      auto extracted = extractAnalysisBriefDetailPage("product", reply);
      if (!extracted) return extracted.error();
      const std::vector<AbtradeJ>& rows = extracted->rows;
      // A page with the same rows as an earlier one means the list is no longer advancing, so the
      // scan stops. Later pages of the batch are then not read, nor are their errors.
      if (!seenPages.insert(detailDigest(AbtradeJ(rows))).second) {
        scanEnded = true;
        break;
      }
      for (const AbtradeJ& product : rows) {
        if (!product.is_object()) continue;
        std::string id = jsonstrict::firstNonEmptyString({storedata::analysisBriefString(jsonstrict::Member(product, "id")),
                                              storedata::analysisBriefString(jsonstrict::Member(product, "productId")),
                                              storedata::analysisBriefString(jsonstrict::Member(product, "productID"))});
        // If the same id appears again, the later product replaces the earlier one.
        if (wanted.contains(id)) found[id] = product;
      }
      // A page that isn't full is the last. With 45 products the pages hold 20, 20 and 5, and the
      // third ends the scan; with 40, the empty third page does.
      if (static_cast<std::int64_t>(rows.size()) < kTradeProductPageSize) {
        scanEnded = true;
        break;
      }
    }
  }

  for (AbtradeJ& row : exp.Details) {
    const std::string id = abtradeRowText(row, "product_id");
    auto it = id.empty() ? found.end() : found.find(id);
    // Covers rows without an id as well as ids the scan didn't reach, so a product listed beyond
    // `maxPages` also gets this reason.
    if (it == found.end()) {
      storedata::appendAnalysisBriefMissingReason(row, "current_product_not_found");
      continue;
    }
    const AbtradeJ& product = it->second;
    row["current_product_url"] = abtradeFirstString(product, {"detailUrl", "productUrl", "url"});
    row["current_image"] = abtradeFirstString(product, {"prodImage", "image", "imageUrl"});
    row["product_type"] = abtradeFirstString(product, {"cateName", "productType", "categoryName"});
    row["product_level"] = abtradeFirstString(product, {"prodLevel3", "productLevel", "level"});
    // The title from the order is kept when there is one, as the product may have been renamed
    // since; the current name only fills a gap.
    if (abtradeRowText(row, "product_title").empty()) {
      row["product_title"] = abtradeFirstString(product, {"prodName", "subject", "productName"});
    }
    if (abtradeRowText(row, "current_product_url").empty()) {
      storedata::appendAnalysisBriefMissingReason(row, "current_product_url_missing");
    }
    if (abtradeRowText(row, "current_image").empty()) {
      storedata::appendAnalysisBriefMissingReason(row, "current_product_image_missing");
    }
  }
  return {};
}

// For use when the lookup failed. Rows without an id are passed over, since the failure changed
// nothing for them.
void markAnalysisBriefTradeEnrichmentUnavailable(std::vector<AbtradeJ>& rows) {
  for (AbtradeJ& row : rows) {
    if (!row.is_object()) continue;
    if (!abtradeRowText(row, "product_id").empty()) {
      storedata::appendAnalysisBriefMissingReason(row, "current_product_lookup_unavailable");
    }
  }
}

// Groups hold pointers into `rows` rather than copies, so `rows` must not change until the output
// is built.
std::vector<AbtradeJ> summarizeAnalysisBriefTradeDetails(const std::vector<AbtradeJ>& rows) {
  struct Group {
    const AbtradeJ* first = nullptr;
    std::set<std::string> orders;
    double quantity = 0;
    double received = 0;
  };
  std::map<std::string, Group> groups;  // ascending byte order of the key
  for (const AbtradeJ& row : rows) {
    std::string key = abtradeRowText(row, "product_id");
    // Rows without an id are grouped by title, and those lacking both share the single key
    // "missing:".
    if (key.empty()) key = "missing:" + abtradeRowText(row, "product_title");
    Group& g = groups[key];
    // The group's first row supplies all descriptive columns. Values from later rows are not
    // merged in, even where the first row's are empty.
    if (g.first == nullptr) g.first = &row;
    // Amounts are order-level: count each order once per product.
    if (g.orders.insert(abtradeRowText(row, "order_id")).second) g.received += abtradeRowNumber(row, "order_received_amount");
    // Quantity is added for every row, unlike the amount. One order with 100 received and two rows
    // of the same product, of 2 and 3 pieces, gives quantity 5, received 100 and an order count of
    // 1.
    g.quantity += abtradeRowNumber(row, "quantity");
  }
  std::vector<AbtradeJ> out;
  out.reserve(groups.size());
  auto member = [](const AbtradeJ& row, std::string_view key) {
    const AbtradeJ* v = jsonstrict::Member(row, key);
    return v != nullptr ? *v : AbtradeJ("");
  };
  for (const auto& [key, g] : groups) {
    const AbtradeJ& first = *g.first;
    AbtradeJ s = AbtradeJ::object();
    // Read from the row, not from the group key, so the "missing:" prefix doesn't reach the output
    // and the id stays empty.
    s["product_id"] = abtradeRowText(first, "product_id");
    s["product_title"] = member(first, "product_title");
    s["product_model"] = member(first, "product_model");
    // The current link is preferred and the one from the order stands in, so a summary can have a
    // link although the product was not found.
    s["product_url"] =
        jsonstrict::firstNonEmptyString({abtradeRowText(first, "current_product_url"), abtradeRowText(first, "historical_product_url")});
    s["main_image"] = jsonstrict::firstNonEmptyString({abtradeRowText(first, "current_image"), abtradeRowText(first, "historical_image")});
    s["product_type"] = member(first, "product_type");
    s["product_level"] = member(first, "product_level");
    s["transaction_order_count"] = static_cast<std::int64_t>(g.orders.size());
    s["item_quantity"] = g.quantity;
    s["order_received_amount_reference"] = g.received;
    s["amount_basis"] = abtradeSummaryAmountBasis;
    s["missing_reason"] = member(first, "missing_reason");
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, std::int64_t> countMissingFields(const std::vector<AbtradeJ>& rows,
                                                                    const std::vector<std::string>& fields) {
  std::map<std::string, std::int64_t> counts;
  // Seeding with 0 makes every requested field appear in the result, even when none is missing or
  // there are no rows.
  for (const std::string& field : fields) counts[field] = 0;
  for (const AbtradeJ& row : rows) {
    for (const std::string& field : fields) {
      if (abtradeRowText(row, field).empty()) ++counts[field];
    }
  }
  return counts;
}

// The checks run from strongest to weakest: no rows, failed lookup, missing fields, success. With
// no summary rows the result is a success even if `enrichmentFailed` is set.
TradeDeliveryStatus tradeDeliveryStatusFor(const std::vector<AbtradeJ>& summary,
                                                                     bool enrichmentFailed) {
  TradeDeliveryStatus st;
  // Counted before the first return so that each outcome carries the counts, all 0 for an empty
  // summary.
  st.missingFieldCounts =
      countMissingFields(summary, {"product_url", "main_image", "product_type", "product_level"});
  if (summary.empty()) {
    st.status = "success";
    st.enrichmentStatus = "not_required";
    return st;
  }
  if (enrichmentFailed) {
    st.status = "partial_success";
    st.enrichmentStatus = "unavailable";
    st.warnings.push_back("核心订单事实完整，但当前商品资料补充不可用；相关字段已留空并统计缺失。");
    return st;
  }
  // One empty field in one summary row is enough to make the whole delivery partial.
  const bool anyMissing = std::any_of(st.missingFieldCounts.begin(), st.missingFieldCounts.end(),
                                      [](const auto& entry) { return entry.second > 0; });
  if (anyMissing) {
    st.status = "partial_success";
    st.enrichmentStatus = "partial";
    st.warnings.push_back("核心订单事实完整，但部分当前商品字段缺失；请结合 missing_field_counts 使用。");
    return st;
  }
  st.status = "success";
  st.enrichmentStatus = "success";
  return st;
}

AbtradeJ tradeNote(std::string_view item, std::string_view value, std::string_view description) {
  AbtradeJ note = AbtradeJ::object();
  note["item"] = item;
  note["value"] = value;
  note["description"] = description;
  return note;
}

// Scopes other than "all" and "undeliver" get the notes of the paid export, so a new scope needs
// its own branch before the last return.
std::vector<AbtradeJ> tradeMethodologyNotes(std::chrono::sys_days start, std::chrono::sys_days endExclusive,
                                                  std::string_view scope) {
  // The bracket and parenthesis mark the start day as included and the end day as excluded. The
  // time zone is only a label here; no conversion takes place.
  const std::string range = fmt::format("[{}, {}) America/Los_Angeles", storedata::formatAnalysisBriefDate(start),
                                        storedata::formatAnalysisBriefDate(endExclusive));
  if (scope == "all") {
    return {tradeNote("date_range", range, "按美西业务日筛选 createDate。"),
            tradeNote("order_scope", "all", "保留日期范围内全部订单，不应用付款过滤；每笔订单一行。")};
  }
  if (scope == "undeliver") {
    return {tradeNote("date_range", range,
                                   "先完整分页取得订单快照，再按美西业务日筛选 createDate，最后按未发货状态筛选。"),
            tradeNote("actual_shipment_time", "blank", "订单尚未实际发货，因此实际发货时间为空。"),
            tradeNote("source_fields", "blank_with_reason",
                                   "数据源没有返回业务员或出口方式时保留空值并写入 missing_reason。")};
  }
  return {
      tradeNote("date_range", range, "先完整分页取得订单快照，再按美西业务日筛选 createDate。"),
      tradeNote("paid_filter", "received_amount>0 OR payment timestamp/status evidence",
                             "排除未付款及零收款关闭订单；仅保留有实际支付/收款证据的订单。"),
      tradeNote("amount_basis", "order-level", "订单总额和实收金额是订单级口径；多商品订单不臆测拆分到商品。"),
      tradeNote("missing_fields", "blank_with_reason",
                             "历史订单缺失 productId、链接、主图或型号时留空并写 missing_reason，不拼造链接或错误关联当前商品。")};
}

AbtradeJ tradeEnrichmentUnavailableNote() {
  return tradeNote("current_product_enrichment", "unavailable",
                                "当前商品资料补充失败；历史订单事实仍完整，相关字段留空并标注 missing_reason。");
}

}  // namespace sellbox::app::analysisbrief
