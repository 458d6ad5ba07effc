#include <fmt/format.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>

#include "storedata/values.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "storeengine/bundle/row_normalisers.hpp"
#include "storeengine/collect/watermarks.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SatradeValue = jsonstrict::Value;
using SatradeKeys = std::vector<std::string_view>;

// Trade days are calendar days of the marketplace's home zone, a fixed UTC+8.
constexpr std::chrono::hours kSatradeDayOffset{8};

constexpr std::string_view kSatradeTotalAmountKeys[] = {"totalAmount", "paidTransactionAmount", "paidOrderAmount"};
constexpr std::string_view kSatradeReceivedAmountKeys[] = {"receivedAmount", "paidOrderAmount",
                                                           "paidTransactionAmount"};

// The member when it is an object, else nullptr.
const SatradeValue* satradeObjectMember(const SatradeValue& record, std::string_view key) {
  const SatradeValue* member = jsonstrict::Member(record, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

SatradeValue satradeText(const SatradeValue* record, const SatradeKeys& keys) {
  if (record == nullptr) return nullptr;
  return localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(*record, keys));
}

SatradeValue satradeNumber(const SatradeValue& record, const SatradeKeys& keys) {
  return localStoreAnalyticsBundleNumber(localStoreAnalyticsFirstPresent(record, keys));
}

// An amount is read from the payment first; the record's own keys count
// only when the payment holds none of them.
const SatradeValue* satradeAmount(const SatradeValue& record, const SatradeValue* payment,
                                  std::span<const std::string_view> keys) {
  if (payment != nullptr) {
    if (const SatradeValue* found = localStoreAnalyticsFirstPresent(*payment, keys)) return found;
  }
  return localStoreAnalyticsFirstPresent(record, keys);
}

// An object status speaks only through its own status, code or name.
SatradeValue satradeStatus(const SatradeValue& record) {
  const SatradeValue* status = jsonstrict::Member(record, "status");
  if (status != nullptr && !status->is_null()) {
    if (status->is_object())
      return localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(*status, {"status", "code", "name"}));
    return localStoreAnalyticsTextColumn(status);
  }
  return localStoreAnalyticsTextColumn(localStoreAnalyticsFirstPresent(record, {"orderStatus", "tradeStatus"}));
}

// The record's own currency, else that of an amount given as an object.
SatradeValue satradeCurrency(const SatradeValue& record, const SatradeValue* total, const SatradeValue* received) {
  std::string currency =
      localStoreAnalyticsBundleCurrency(localStoreAnalyticsFirstPresent(record, {"currency", "currencyCode"}));
  if (currency.empty() && total != nullptr && total->is_object()) currency = localStoreAnalyticsBundleCurrency(total);
  if (currency.empty() && received != nullptr && received->is_object()) {
    currency = localStoreAnalyticsBundleCurrency(received);
  }
  if (currency.empty()) return nullptr;
  return currency;
}

std::string satradeDay(const LocalStoreAnalyticsTime& instant) {
  return storedata::formatAnalysisBriefDate(std::chrono::floor<std::chrono::days>(instant + kSatradeDayOffset));
}

struct SatradeOrder {
  SatradeValue row;
  std::vector<SatradeValue> items;
};

// The item rows of a details list; elements that are no object keep their
// position in the count.
std::vector<SatradeValue> satradeItems(const SatradeValue& details, const std::string& orderID,
                                       const std::string& createdDate) {
  std::vector<SatradeValue> items;
  if (!details.is_array()) return items;
  std::int64_t index = 0;
  for (const SatradeValue& element : details) {
    const std::int64_t position = index++;
    if (!element.is_object()) continue;
    SatradeValue item = SatradeValue::object();
    item["order_id"] = orderID;
    item["created_date"] = createdDate;
    item["item_index"] = position;
    item["product_name"] = satradeText(&element, {"name", "productName", "subject"});
    item["product_id"] = satradeText(&element, {"productId", "id"});
    item["quantity"] = satradeNumber(element, {"quantity", "count"});
    item["unit_price"] = satradeNumber(element, {"unitPrice"});
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<SatradeOrder, errors::Error> satradeOrder(const SatradeValue& record, const std::string& orderID) {
  const SatradeValue* buyer = satradeObjectMember(record, "buyer");
  const SatradeValue* payment = satradeObjectMember(record, "payment");
  const SatradeValue* subject = satradeObjectMember(record, "subjectMatter");
  const SatradeValue* total = satradeAmount(record, payment, kSatradeTotalAmountKeys);
  const SatradeValue* received = satradeAmount(record, payment, kSatradeReceivedAmountKeys);

  const SatradeValue* creation = localStoreAnalyticsFirstPresent(record, {"createDate", "createdAt", "create_time"});
  std::optional<LocalStoreAnalyticsTime> created;
  if (creation != nullptr) created = localStoreAnalyticsObservedTime(*creation);
  if (!created) {
    return std::unexpected(invalidLocalStoreAnalyticsRequirement(
        fmt::format("trade order {} is missing a valid creation timestamp", strutil::Quote(orderID)),
        "prepare_trade_created_at_missing"));
  }
  const std::string createdDate = satradeDay(*created);

  SatradeOrder order;
  SatradeValue& row = order.row;
  row = SatradeValue::object();
  row["order_id"] = orderID;
  row["created_date"] = createdDate;
  row["created_at"] = localStoreAnalyticsBundleText(creation);
  row["modified_at"] = satradeText(&record, {"modifyDate", "modifiedAt", "lastModifiedTime"});
  row["status"] = satradeStatus(record);
  row["buyer_id"] = satradeText(buyer, {"loginId", "id", "zelId"});
  row["buyer_name"] = satradeText(buyer, {"companyName", "participantName", "name"});
  row["buyer_country"] = satradeText(buyer, {"country", "countryName"});
  row["business_type"] = satradeText(&record, {"businessType"});
  row["channel_type"] = satradeText(&record, {"channelType", "channel"});
  row["origin"] = satradeText(&record, {"origin"});
  row["buyer_todo"] = satradeText(&record, {"buyerTodo"});
  row["seller_todo"] = satradeText(&record, {"sellerTodo"});
  row["fulfillment_channel"] = satradeText(&record, {"fulfillmentChannel"});
  row["contract_number"] = satradeText(&record, {"contractNumber"});
  row["product_count"] = satradeNumber(record, {"productNum", "productCount", "productCnt"});
  row["item_detail_state"] = "unobservable";
  row["currency"] = satradeCurrency(record, total, received);
  row["total_amount"] = localStoreAnalyticsBundleNumber(total);
  row["received_amount"] = localStoreAnalyticsBundleNumber(received);

  if (subject != nullptr) {
    if (row["product_count"].is_null()) row["product_count"] = satradeNumber(*subject, {"productNum"});
    // A details member, even null, shows the source lists items for this
    // order, so an empty item list then means no items.
    if (const SatradeValue* details = jsonstrict::Member(*subject, "details")) {
      row["item_detail_state"] = "available";
      order.items = satradeItems(*details, orderID, createdDate);
    }
  }
  return order;
}

}  // namespace

LocalStoreAnalyticsRowsResult normalizeLocalStoreAnalyticsTradeRows(const LocalStoreAnalyticsPayloads& payloads) {
  // The last record of an order id, over all pages, replaces earlier ones
  // whole, items included.
  std::map<std::string, SatradeOrder> orders;
  for (const SatradeValue& page : payloads) {
    for (const SatradeValue& record : localStoreAnalyticsTradeRows(page).rows) {
      std::string orderID =
          localStoreAnalyticsBundleText(localStoreAnalyticsFirstPresent(record, {"orderId", "tradeId", "id"}));
      if (orderID.empty()) continue;
      auto order = satradeOrder(record, orderID);
      if (!order) return std::unexpected(order.error());
      orders.insert_or_assign(std::move(orderID), std::move(*order));
    }
  }
  std::vector<SatradeValue> orderRows;
  std::vector<SatradeValue> itemRows;
  orderRows.reserve(orders.size());
  for (auto& [orderID, order] : orders) {
    orderRows.push_back(std::move(order.row));
    for (SatradeValue& item : order.items) itemRows.push_back(std::move(item));
  }
  LocalStoreAnalyticsNormalizedRows out;
  out.emplace("trade_orders", std::move(orderRows));
  out.emplace("trade_order_items", std::move(itemRows));
  return out;
}

}  // namespace sellbox::storeengine
