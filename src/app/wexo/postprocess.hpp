// Wexo finder post-processing: the decoded value model the finder keeps every
// value in (jsonstrict::Value, objects in insertion order, numbers exact),
// its readers and text forms, the unwrapping of tool envelopes, the search
// for the product list, the normalised 27-key product record, the crowd tag
// filter and the comparison pick.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::app::wexo {

using Value = jsonstrict::Value;

// One JSON value, objects as ordered maps (a repeated key keeps its first
// place and takes the later value), numbers exact. Errors carry the
// tokenizer's text, or "extra data after JSON value" for anything but white
// space after the value.
[[nodiscard]] std::expected<Value, errors::Error> findWexoParseJSON(std::string_view text);

// The JSON form of a value: insertion order, compact, "<", ">", "&" escaped.
[[nodiscard]] std::string findWexoMarshalJSON(const Value& value);

[[nodiscard]] bool findWexoTruthy(const Value& value);
// The display text form: None/True/False, integers in decimal, floats as
// findWexoFloatRepr, decimal number texts re-read as floats, containers as
// compact JSON.
[[nodiscard]] std::string findWexoPyStr(const Value& value);
[[nodiscard]] std::string findWexoFloatRepr(double value);
[[nodiscard]] std::pair<double, bool> findWexoFloatOf(const Value& value);
[[nodiscard]] std::pair<std::int64_t, bool> findWexoIntOf(const Value& value);
[[nodiscard]] std::string findWexoIDStr(const Value& value);
// Null when the map lacks the key (or is no object).
[[nodiscard]] const Value& findWexoGet(const Value& map, std::string_view key);
[[nodiscard]] bool findWexoHas(const Value& map, std::string_view key);
[[nodiscard]] Value findWexoFirstTruthy(const Value& map, std::initializer_list<std::string_view> keys);
[[nodiscard]] bool findWexoYFlag(const Value& value);
[[nodiscard]] std::vector<std::string> findWexoParseItems(const Value& value);
[[nodiscard]] Value findWexoLoadsIfJSON(const Value& value);
[[nodiscard]] std::expected<Value, errors::Error> findWexoUnwrap(const Value& value);
[[nodiscard]] std::expected<std::vector<Value>, errors::Error> findWexoExtractProductItems(const Value& value);
[[nodiscard]] Value findWexoNormalizeTagList(const Value& value);
[[nodiscard]] Value findWexoNormalizeDimensionKeys(const Value& value);
[[nodiscard]] Value findWexoNormalizeProduct(const Value& item);

struct FindWexoNormalized {
  std::vector<Value> products;
  std::vector<std::string> crowdTypes;
};
[[nodiscard]] std::expected<FindWexoNormalized, errors::Error> findWexoNormalizeProducts(const Value& response);

// The offer page of a product id on the marketplace.
[[nodiscard]] std::string findWexoOfferURL(std::string_view id);

// --- crowd filter ---

// The six dimensions in order, each with its tags in default order.
struct FindWexoDimension {
  std::string_view name;
  std::vector<std::string_view> tags;
};
[[nodiscard]] const std::vector<FindWexoDimension>& findWexoDimensionOrder();
[[nodiscard]] std::vector<std::string> findWexoMergeWhitelist(const std::vector<std::string>& crowdTypes,
                                                              std::string_view dimension);
[[nodiscard]] Value findWexoFilterDimensionMap(const Value& map, const std::vector<std::string>& whitelist,
                                               const std::vector<std::string_view>& order, std::size_t minimum);
void findWexoFilterItemDimensionTags(Value& record, const std::vector<std::string>& crowdTypes);

// --- comparison ---

// Copies of the winners (highest sales, lowest price, best overall), each
// with `_compare_label`, in the order of first winning; a negative limit
// keeps all.
[[nodiscard]] std::vector<Value> findWexoSelectCompareProducts(const std::vector<Value>& products, int limit);

}  // namespace sellbox::app::wexo
