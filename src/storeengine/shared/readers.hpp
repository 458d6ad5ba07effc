// Loose value readers shared by the store-analytics collection: dotted path
// lookup, identifier text, loose integers and truth values, observed times,
// advertising report periods, business key values and the refusal error of
// a source reply whose shape does not match its frozen business shape.
//
// All are free of side effects; a JSON null counts as an absent value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

using LocalStoreAnalyticsTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Identifier text: a text trimmed; a number literal unchanged; an integer in
// decimal; a double with fifteen decimals, trailing zeros and point removed;
// null/absent ""; anything else its default text form, trimmed.
[[nodiscard]] std::string localStoreAnalyticsIDString(const jsonstrict::Value& value);
[[nodiscard]] std::string localStoreAnalyticsIDString(const jsonstrict::Value* value);

// A boolean itself; a text that, trimmed and lower-cased, is "true"/"1" or
// "false"/"0". Anything else: nullopt.
[[nodiscard]] std::optional<bool> localStoreAnalyticsBool(const jsonstrict::Value& value);
[[nodiscard]] std::optional<bool> localStoreAnalyticsBool(const jsonstrict::Value* value);

// The value at a dotted path ("$" and "." prefixes allowed, "" is the value
// itself), descending through objects only; nullptr when not found. The
// result refers into `value`.
[[nodiscard]] const jsonstrict::Value* localStoreAnalyticsPathValue(const jsonstrict::Value& value,
                                                                    std::string_view path);
// The value at the path as identifier text; "" when not found.
[[nodiscard]] std::string localStoreAnalyticsPathString(const jsonstrict::Value& value, std::string_view path);

// A decimal integer: text trimmed (optional sign), number literal untrimmed,
// integers as they are, doubles without fraction. Anything else: nullopt.
[[nodiscard]] std::optional<std::int64_t> localStoreAnalyticsInt(const jsonstrict::Value& value);

// RFC 3339, "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD" (UTC+8
// unless an offset is given), else an integer above 1e12 as epoch
// milliseconds or above 1e9 as epoch seconds. nullopt otherwise.
[[nodiscard]] std::optional<LocalStoreAnalyticsTime> localStoreAnalyticsObservedTime(const jsonstrict::Value& value);

struct LocalStoreAnalyticsAdsPeriodValue {
  std::string start;         // YYYY-MM-DD
  std::string endExclusive;  // the day after the last day
  std::string text;          // the trimmed period text
};

// The report period of an advertising row, read from the first non-null of
// "日期", "date", "statDate", "metric_date"; nullopt when unreadable.
[[nodiscard]] std::optional<LocalStoreAnalyticsAdsPeriodValue> localStoreAnalyticsAdsPeriod(
    const jsonstrict::Value& row);
// The last day of the row's report period.
[[nodiscard]] std::optional<std::string> localStoreAnalyticsAdsMetricDate(const jsonstrict::Value& row);

// The day after a YYYY-MM-DD date (trimmed); "" when the text is no date.
[[nodiscard]] std::string localStoreAnalyticsInclusiveEndToExclusive(std::string_view date);
// Whether the text is exactly a real day written YYYY-MM-DD (untrimmed).
[[nodiscard]] bool localStoreAnalyticsIsDate(std::string_view text);

// The value of a business key: "ads_row_key" is the SHA-256 hex of the row's
// canonical JSON; other keys are read under their aliases from the row (as
// dotted paths) and then from the request parameters. nullopt when none has
// a non-empty identifier text.
[[nodiscard]] std::optional<std::string> localStoreAnalyticsBusinessKeyValue(const jsonstrict::Value& row,
                                                                             const jsonstrict::Value& params,
                                                                             std::string_view key);

// Validation error `source adapter "<subject>" response did not match its
// frozen business shape`, reason source_contract_invalid, the subreason, and
// the hint when not blank.
[[nodiscard]] errors::Error invalidLocalStoreAnalyticsSourceShapeWithHint(std::string_view subject,
                                                                          std::string_view subreason,
                                                                          std::string_view hint);

}  // namespace sellbox::storeengine
