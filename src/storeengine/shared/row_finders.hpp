// Finders of rows, dates and numbers in store-analytics tool replies whose
// envelope is not known in advance (rows at the top, under data, under
// named metric groups, keyed by dates, or as JSON text inside a string).
//
// Free of side effects: results are copies, the input is never changed.
// Object members are visited in sorted key order, so results are the same
// across runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonstrict/json.hpp"

namespace sellbox::storeengine {

struct LocalStoreAnalyticsRowList {
  std::vector<jsonstrict::Value> rows;
  bool ok = false;
};

using LocalStoreAnalyticsRowFilter = std::function<bool(const jsonstrict::Value&)>;

// An object is one row; an array of objects its rows (empty is fine); a text
// is decoded as JSON and judged alike; anything else is not row-shaped.
[[nodiscard]] LocalStoreAnalyticsRowList localStoreAnalyticsTopLevelRows(const jsonstrict::Value& value);

// Values of all members so named (letter case ignored), at any depth, also
// inside JSON text held by string members that starts with { or [.
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsFindNamedValues(
    const jsonstrict::Value& value, const std::vector<std::string_view>& names);

// Whether a member with one of the exact names exists at any depth (texts are
// not decoded).
[[nodiscard]] bool localStoreAnalyticsHasAnyKey(const jsonstrict::Value& value,
                                                const std::vector<std::string_view>& names);

// Rows of a store summary reply: named metric groups, else the usual record
// paths, else data objects passing `filter`.
[[nodiscard]] LocalStoreAnalyticsRowList localStoreAnalyticsAdvisorRows(const jsonstrict::Value& value,
                                                                        const std::vector<std::string_view>& groups,
                                                                        const LocalStoreAnalyticsRowFilter& filter);

// Rows under dataList/items/rows (any depth) and data.data.data; else the
// value's own top-level rows.
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsVisitorRows(const jsonstrict::Value& value);

// Dated channel or leaf rows, with statDate set from an enclosing date key
// when a row has no record date; ok when at least one row was found.
[[nodiscard]] LocalStoreAnalyticsRowList localStoreAnalyticsTrafficDatedRows(const jsonstrict::Value& value);

// Dated leaf business rows with statDate (from a date key, else the fallback
// date) and _bucket_key (the nearest non-envelope member above the row).
[[nodiscard]] std::vector<jsonstrict::Value> localStoreAnalyticsGenericDatedLeafRows(const jsonstrict::Value& value,
                                                                                     std::string_view fallbackDate);

// Whether a member name (trimmed, lower-cased) is an envelope key such as
// data, list or result.
[[nodiscard]] bool localStoreAnalyticsGenericEnvelopeKey(std::string_view name);

// Whether an object looks like a business row.
[[nodiscard]] bool localStoreAnalyticsPotentialBusinessRow(const jsonstrict::Value& object);

// The first of statDate, statsDate, statisticsDate, metricDate, queryDate,
// date whose first ten characters are a date.
[[nodiscard]] std::optional<std::string> localStoreAnalyticsRecordDate(const jsonstrict::Value& object);

// Sorted distinct dates found under observed-date keys and in member names.
[[nodiscard]] std::vector<std::string> localStoreAnalyticsObservedDates(const jsonstrict::Value& value);

// A loose number: text (trimmed) or number literal wholly parsed as a double;
// integers and doubles. Anything else: nullopt.
[[nodiscard]] std::optional<double> localStoreAnalyticsNumber(const jsonstrict::Value& value);
[[nodiscard]] std::optional<double> localStoreAnalyticsNumber(const jsonstrict::Value* value);

// How many groups have a member holding a loose number.
[[nodiscard]] int localStoreAnalyticsNumericGroupCount(const jsonstrict::Value& object,
                                                       const std::vector<std::vector<std::string_view>>& groups);

}  // namespace sellbox::storeengine
