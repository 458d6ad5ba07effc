// Rows of the trade export: paid orders flattened to one row per item, all
// or undelivered orders one row each, the current-product enrichment of
// paid rows, product summaries, the delivery status of the receipt and the
// fixed methodology notes.
//
// Historical order facts are never invented: a field the source did not
// give stays empty and the row's `missing_reason` says why.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

#include "storedata/fwd.hpp"
namespace sellbox::app::analysisbrief {
struct TradeExport;

// Kept raw orders and the rows built from them, both in input order.
struct TradeRows {
  std::vector<jsonstrict::Value> orders;
  std::vector<jsonstrict::Value> rows;
};

// Paid orders (received amount > 0, a first payment time, or a payment
// status containing "paid"/"success") and one 22-member row per item.
[[nodiscard]] TradeRows flattenPaidAnalysisBriefTradeOrders(const std::vector<jsonstrict::Value>& orders);

// Every order (or only status.status "undeliver"/"wait_seller_ship") with
// one order row each; undelivered rows carry the shipment/source fields.
[[nodiscard]] TradeRows projectAnalysisBriefTradeOrders(const std::vector<jsonstrict::Value>& orders,
                                                                    bool undeliveredOnly);

// The product-list call of one enrichment page.
inline constexpr std::string_view kTradeProductTool = "ulvo.advisor.data-compass-shop-product";
inline constexpr std::int64_t kTradeProductPageSize = 20;

// Looks every item's product up in the store's current product list (pages
// 1..maxPages, six at a time, statDate the day before `endExclusive`) and
// fills the current fields of exp.Details. `ex` should carry a bounded
// context. On failure the rows are left unchanged.
[[nodiscard]] errors::Error enrichAnalysisBriefTradeProducts(const storedata::AnalysisBriefExecutor& ex, std::int64_t maxPages,
                                                             std::chrono::sys_days endExclusive,
                                                             TradeExport& exp);

// Marks every row with a product id `current_product_lookup_unavailable`.
void markAnalysisBriefTradeEnrichmentUnavailable(std::vector<jsonstrict::Value>& rows);

// One summary row per product (or "missing:" + title), ascending by key.
[[nodiscard]] std::vector<jsonstrict::Value> summarizeAnalysisBriefTradeDetails(
    const std::vector<jsonstrict::Value>& rows);

// Per field: the number of rows whose value, as trimmed text, is empty.
[[nodiscard]] std::map<std::string, std::int64_t> countMissingFields(
    const std::vector<jsonstrict::Value>& rows, const std::vector<std::string>& fields);

struct TradeDeliveryStatus {
  std::string status;            // "success" or "partial_success"
  std::string enrichmentStatus;  // "not_required", "success", "partial", "unavailable"
  std::vector<std::string> warnings;
  std::map<std::string, std::int64_t> missingFieldCounts;
};
// The status of a paid export from its summary rows and the enrichment
// outcome (`enrichmentFailed`).
[[nodiscard]] TradeDeliveryStatus tradeDeliveryStatusFor(
    const std::vector<jsonstrict::Value>& summary, bool enrichmentFailed);

// The fixed notes of a scope ("", "all", "undeliver").
[[nodiscard]] std::vector<jsonstrict::Value> tradeMethodologyNotes(std::chrono::sys_days start,
                                                                               std::chrono::sys_days endExclusive,
                                                                               std::string_view scope);

// The note appended when the enrichment failed.
[[nodiscard]] jsonstrict::Value tradeEnrichmentUnavailableNote();

// A note row {item, value, description}.
[[nodiscard]] jsonstrict::Value tradeNote(std::string_view item, std::string_view value,
                                                       std::string_view description);

}  // namespace sellbox::app::analysisbrief
