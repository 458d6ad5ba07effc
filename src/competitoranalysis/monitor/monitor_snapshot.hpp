// Monitor snapshots built from the raw replies of the marketplace's analytics
// tools: a store snapshot from the supplier-selection, shop-product and
// customer-profile replies, a product snapshot from one shop-product reply.
// The builders are pure: every source's outcome lands in the snapshot's
// field_status, and only a snapshot with no usable source at all fails.
// Also the two date functions the whole monitor shares.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "competitoranalysis/shared/fwd.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

// "yyyy-MM-dd" of a trimmed "yyyy-MM-dd" or "yyyyMMdd" calendar date; "" for
// anything else.
[[nodiscard]] std::string monitorNormalizeDataDate(std::string_view text);

// {expected_date, actual_date, status[, lag_days | lead_days]}: "exact",
// "fallback" (data older than expected), "source_newer" or "unavailable"
// (no actual date).
[[nodiscard]] nlohmann::json monitorDateResolution(std::string_view expected, std::string_view actual);

// "yyyyMMddTHHmm" of the capture time in China Standard Time: a snapshot's
// provisional id.
[[nodiscard]] std::string monitorSnapshotMinuteID(std::chrono::system_clock::time_point captured);

// Raw replies by customer-profile dimension: "country", "byr_identity",
// "source", "shop_keyword".
using MonitorProfileReplies = std::map<std::string, std::string, std::less<>>;

struct StoreMonitorSnapshotInput {
  std::string_view supplier_reply;
  std::string_view top5_reply;
  std::string_view new5_reply;
  MonitorProfileReplies profile_replies;
  std::string_view target_date;   // T-2
  std::string_view product_date;  // the day the shop-product replies are for
  std::string_view history_date;  // the past day re-collected, history mode
  bool history = false;
};

// "store-snapshot/v4"; fails only with "all store monitor sources failed for
// <domain>".
[[nodiscard]] std::expected<nlohmann::json, errors::Error> BuildStoreMonitorSnapshot(
    const MonitorTarget& target, std::chrono::system_clock::time_point captured,
    const StoreMonitorSnapshotInput& input);

// "product-snapshot/v5" from the shop-product reply; `collection_error` is
// the collector's failure text when there is no reply.
[[nodiscard]] std::expected<nlohmann::json, errors::Error> BuildProductMonitorSnapshot(
    const MonitorTarget& target, std::chrono::system_clock::time_point captured, std::string_view reply,
    std::string_view collection_error, std::string_view target_date, std::string_view product_date);

// Reading tool records (decoded with numbers kept as their decimal text).
// The text of a value: a number's decimal text (a whole double without
// exponent or fraction), a string trimmed, "true"/"false", compact JSON for
// objects and lists, "<nil>" for null or a missing value.
[[nodiscard]] std::string monitorValueText(const nlohmann::ordered_json* value);
// The first of `keys` whose text is neither empty nor "<nil>"; "" otherwise.
[[nodiscard]] std::string monitorRecordText(const nlohmann::ordered_json& record,
                                            std::initializer_list<std::string_view> keys);
// A finite number given as a JSON number or a numeric string.
[[nodiscard]] std::optional<double> monitorOptionalNumber(const nlohmann::ordered_json& value);
[[nodiscard]] std::optional<double> monitorOptionalRecordNumber(const nlohmann::ordered_json& record,
                                                                std::string_view key);

// Whether a shop-product reply holds a record of the (trimmed) product id.
[[nodiscard]] std::expected<bool, errors::Error> ShopProductResponseContainsProductID(std::string_view reply,
                                                                                     std::string_view product_id);

}  // namespace sellbox::competitoranalysis
