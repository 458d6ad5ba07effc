// The value conversions with which every row normaliser reads loosely typed
// source fields, the compact JSON encoding of JSON-text columns and key
// texts, and the merge of rows that share their business keys. A row is a
// JSON object from column name to value. Nothing here keeps state.
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

// Canonical rows by catalog dataset id.
using LocalStoreAnalyticsNormalizedRows = std::map<std::string, std::vector<jsonstrict::Value>>;

// No spaces, object members in ascending byte order, exact-number literals
// as their text, doubles in shortest form, <, >, &, U+2028 and U+2029
// escaped; null (or a null pointer) as "null". Fails only on a value JSON
// cannot carry (a non-finite number).
[[nodiscard]] std::expected<std::string, errors::Error> localStoreAnalyticsCompactJSON(const jsonstrict::Value& value);

// The value of the first key the row holds with a non-null value; nullptr
// when none (or when `row` is not an object).
[[nodiscard]] const jsonstrict::Value* localStoreAnalyticsFirstPresent(const jsonstrict::Value& row,
                                                                      std::span<const std::string_view> keys);
[[nodiscard]] const jsonstrict::Value* localStoreAnalyticsFirstPresent(const jsonstrict::Value& row,
                                                                      std::initializer_list<std::string_view> keys);

// Every conversion takes a value that may be absent (nullptr) and never
// fails. "No value" is nullopt, or a null Value where the result is a JSON
// value. The text conversion, localStoreAnalyticsBundleText, lives in
// ads_report_rows.hpp.
// A JSON number (integer kept as integer, double as double) or null.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleNumber(const jsonstrict::Value* value);
// The same number as a double, or nullopt.
[[nodiscard]] std::optional<double> localStoreAnalyticsBundleNumberValue(const jsonstrict::Value* value);
// The number as a double, 0 without one.
[[nodiscard]] double localStoreAnalyticsBundleFloat(const jsonstrict::Value* value);
// A fraction: numbers above 1 or below -1 are divided by 100.
[[nodiscard]] std::optional<double> localStoreAnalyticsBundleRate(const jsonstrict::Value* value);
[[nodiscard]] std::optional<double> localStoreAnalyticsBundleMultiply(const jsonstrict::Value* value, double factor);
// 1, 0 or nullopt.
[[nodiscard]] std::optional<int> localStoreAnalyticsBundleBoolInt(const jsonstrict::Value* value);
[[nodiscard]] std::string localStoreAnalyticsBundleCurrency(const jsonstrict::Value* value);
// Seconds from the first key holding a number: replyTime as is,
// avgReplyHours times 3600, any other key times 60.
[[nodiscard]] std::optional<double> localStoreAnalyticsBundleReplySeconds(const jsonstrict::Value* row,
                                                                         const std::vector<std::string_view>& keys);
// The identifier text under `key`, else under params.`key`; "" when none.
[[nodiscard]] std::string localStoreAnalyticsLineageText(const jsonstrict::Value* row, std::string_view key);
// Every object inside the value (itself included), pre-order, members in
// ascending name order; pointers into `value`.
[[nodiscard]] std::vector<const jsonstrict::Value*> localStoreAnalyticsBundleAllRecords(
    const jsonstrict::Value& value);
// The first member among `names` holding an object, over those records in
// turn; an empty object when none.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsBundleNamedRecord(const jsonstrict::Value& value,
                                                                     const std::vector<std::string_view>& names);

// Column conventions of the row tables: text with "" stored as null; a
// number; a rate; a flag (null when none).
[[nodiscard]] jsonstrict::Value localStoreAnalyticsTextColumn(const jsonstrict::Value* value);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsRateColumn(const jsonstrict::Value* value);
[[nodiscard]] jsonstrict::Value localStoreAnalyticsFlagColumn(const jsonstrict::Value* value);
// A double (or nullopt) as a JSON number or null.
[[nodiscard]] jsonstrict::Value localStoreAnalyticsOptionalNumber(const std::optional<double>& value);

// One row per business-key text, later rows filling in their non-null,
// non-empty columns, in ascending key-text order. A missing key is refused
// (prepare_business_key_missing, invalid_parameter_value).
[[nodiscard]] std::expected<std::vector<jsonstrict::Value>, errors::Error> mergeLocalStoreAnalyticsRowsByBusinessKeys(
    const std::vector<jsonstrict::Value>& rows, const std::vector<std::string>& keys);

}  // namespace sellbox::storeengine
