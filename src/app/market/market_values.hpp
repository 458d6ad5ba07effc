// The value layer of the market workflow: reading a saved tool output,
// peeling the envelopes around its payload, finding item lists, and the
// text, number, price, link and concentration helpers the extract and score
// commands build their rows from. Everything but readMarketJSON is a pure
// function of decoded values and never fails.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::market {

using MJ = jsonstrict::Value;
using MKeys = std::vector<std::string_view>;

// The file at `path` (checked as a --file path), decoded with literal
// numbers and unwrapped with unwrapMarketInput.
[[nodiscard]] std::expected<MJ, errors::Error> readMarketJSON(std::string_view path);

// Peels success envelopes and tool replies whose first content part holds
// JSON text, however deeply nested; any other value comes back unchanged.
[[nodiscard]] MJ unwrapMarketInput(MJ value);
// The value held as JSON text under data.result (else result), or the value.
[[nodiscard]] MJ unwrapAmazonNestedEnvelope(const MJ& value);

// Item lists: the list found inside `value` (which must outlive the
// reference), or a shared empty list.
[[nodiscard]] const MJ& itemsFromKey(const MJ& value, std::string_view key);
[[nodiscard]] const MJ& genericItems(const MJ& value);
[[nodiscard]] const MJ& globalItems(const MJ& value);
// The generic items, or the object itself when they are empty and it has
// keys (the single-object fallback of the extract commands).
[[nodiscard]] MJ itemsOrSelf(const MJ& value);

// Member lookups that treat a non-object as empty; nullptr when absent.
[[nodiscard]] const MJ* field(const MJ& object, std::string_view key);
// The member, or null.
[[nodiscard]] MJ valueAt(const MJ& object, std::string_view key);
// The first of the keys whose value is present, not null and not a blank
// text (firstNonEmptyAny over the keys); null when none.
[[nodiscard]] MJ firstPresent(const MJ& object, const MKeys& keys);

// The value when it is an object, else a shared empty object.
[[nodiscard]] const MJ& objectOf(const MJ& value);
// The member `key` when it is an object, else the shared empty object.
[[nodiscard]] const MJ& objectAt(const MJ& object, std::string_view key);
// num / anyString of firstPresent over the keys.
[[nodiscard]] double numOf(const MJ& object, const MKeys& keys);
[[nodiscard]] std::string textOf(const MJ& object, const MKeys& keys);

// Trimmed text form; "" for null.
[[nodiscard]] std::string anyString(const MJ& value);
[[nodiscard]] std::string anyString(const MJ* value);
// Number of a value (0 when it does not read).
[[nodiscard]] double num(const MJ& value);
[[nodiscard]] double num(const MJ* value);

// x rounded to `decimals` places, halves away from zero.
[[nodiscard]] double roundTo(double x, int decimals);
// The first `count` code points of `text`.
[[nodiscard]] std::string cut(std::string_view text, std::size_t count);

[[nodiscard]] std::string thumbnail(std::string_view url);
[[nodiscard]] std::string link(std::string_view label, std::string_view url);
[[nodiscard]] MJ normalizePriceValue(const MJ& value);
struct PriceRange {
  double low = 0;
  double high = 0;
};
[[nodiscard]] PriceRange parseMarketPriceRange(const MJ& value);
[[nodiscard]] double concentration(const std::vector<double>& values, int n);
[[nodiscard]] MJ priceBand(const std::vector<double>& values);
[[nodiscard]] std::string priceRangeString(const std::vector<double>& values);
[[nodiscard]] double priceSpread(const std::vector<double>& values);
[[nodiscard]] std::size_t supplierCount(const std::vector<MJ>& rows);
[[nodiscard]] std::vector<std::string> keywords(const MJ& value);
[[nodiscard]] std::string formatPct(double x);

// A JSON array of the texts.
[[nodiscard]] MJ textList(const std::vector<std::string>& texts);
// Rows as a JSON array; null when there is none (the extracts' "rows").
[[nodiscard]] MJ rowsOrNull(std::vector<MJ> rows);

}  // namespace sellbox::app::market
