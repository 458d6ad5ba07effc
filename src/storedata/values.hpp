// Loose-value readers of the analysis brief: numbers, truth values, texts
// and identifiers read out of decoded tool replies whose types vary from
// tool to tool, plus trade-order identity, trade times and the
// `missing_reason` list of export rows.
//
// None of these fails (except parseAnalysisBriefTradeTime, which says why).
// Pointer overloads take jsonstrict::Member results directly: nullptr is an
// absent key. "Number literal" is a JSON number kept as its decimal text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "jsonstrict/json.hpp"

namespace sellbox::storedata {

// --- readers of the brief's own data --------------------------------------

// Null or absent: 0. A text or number literal: a standard double parse of
// the whole text, untrimmed (0 when it is no number; overflow gives +-inf).
// An integer (signed or unsigned): its value. A double: itself, NaN giving
// 0. Anything else (booleans, lists, objects): 0.
[[nodiscard]] double toFloat(const jsonstrict::Value& value);
[[nodiscard]] double toFloat(const jsonstrict::Value* value);

// toFloat truncated toward zero; 0 when that is no finite number within
// about +-9.2e18.
[[nodiscard]] std::int64_t analysisBriefTruncatedInt(const jsonstrict::Value* value);

// A boolean itself; a text is true for "true" in any letter case or exactly
// "1"; anything else is true when toFloat of it is not 0.
[[nodiscard]] bool boolValue(const jsonstrict::Value& value);
[[nodiscard]] bool boolValue(const jsonstrict::Value* value);

// The default text form (jsonstrict::defaultTextForm) trimmed; null and absent give
// "". Doubles keep their exponent form (1234567.0 gives "1.234567e+06"), so
// identifiers go through cleanAnalysisBriefIDString.
[[nodiscard]] std::string cleanAnalysisBriefString(const jsonstrict::Value& value);
[[nodiscard]] std::string cleanAnalysisBriefString(const jsonstrict::Value* value);

// Null/absent: "". Integers (signed or unsigned): decimal digits. Number
// literal: trimmed. Double: NaN "", whole numbers as integer digits, others
// the shortest plain decimal. Anything else: cleanAnalysisBriefString.
[[nodiscard]] std::string cleanAnalysisBriefIDString(const jsonstrict::Value& value);
[[nodiscard]] std::string cleanAnalysisBriefIDString(const jsonstrict::Value* value);

// True when `object` holds, under one of `keys`, a non-null value whose
// default text form is neither empty nor "<nil>". False for a non-object.
[[nodiscard]] bool hasAnyValue(const jsonstrict::Value& object, std::initializer_list<std::string_view> keys);
[[nodiscard]] bool hasAnyValue(const jsonstrict::Value& object, const std::vector<std::string>& keys);

// An answer unwrapped: the value of "data" when the answer is an object
// whose "success" is the boolean true and that has a "data" key; otherwise
// the answer itself. The result refers into `answer`.
[[nodiscard]] const jsonstrict::Value& analysisBriefUnwrap(const jsonstrict::Value& answer);

// The "values" object of an (unwrapped) answer: the member itself when it is
// an object, or the object decoded from it when it is a non-blank JSON text.
// nullopt otherwise, also when decoding fails or gives no object.
[[nodiscard]] std::optional<jsonstrict::Value> analysisBriefValuesMap(const jsonstrict::Value& payload);

// The cleaned "invokeStatus" of the values object when non-empty, else that
// of the unwrapped answer object, else "". Pending async answers show here.
[[nodiscard]] std::string analysisBriefInvokeStatus(const jsonstrict::Value& payload);

// --- loose readers of exports ---------------------------------------------

// Text: trimmed. Number literal: unchanged. Integers: decimal digits. Double:
// a whole value as integer digits (12.0 -> "12"), else the shortest plain
// decimal without exponent (0.000001 -> "0.000001"). Anything else, absent
// included: "".
[[nodiscard]] std::string analysisBriefString(const jsonstrict::Value& value);
[[nodiscard]] std::string analysisBriefString(const jsonstrict::Value* value);

// Text: trimmed then parsed as a double (a value past the double range is
// no number). Number literal: parsed untrimmed.
// Integers (signed or unsigned) converted, doubles as they are. Anything
// else: nullopt.
[[nodiscard]] std::optional<double> analysisBriefNumber(const jsonstrict::Value& value);
[[nodiscard]] std::optional<double> analysisBriefNumber(const jsonstrict::Value* value);

// analysisBriefNumber when that is whole and within the int64 range; else
// nullopt ("25" and 25.0 give 25; 25.5, "abc" and true give nullopt).
[[nodiscard]] std::optional<std::int64_t> analysisBriefInt(const jsonstrict::Value& value);
[[nodiscard]] std::optional<std::int64_t> analysisBriefInt(const jsonstrict::Value* value);

// The number of the first key, in order, whose value has one; 0 when none.
[[nodiscard]] double analysisBriefFirstNumber(const jsonstrict::Value& object,
                                              std::initializer_list<std::string_view> keys);

// The member under `key` when present and not null; nullptr otherwise
// (also for a non-object).
[[nodiscard]] const jsonstrict::Value* analysisBriefPresent(const jsonstrict::Value& object, std::string_view key);

// The value at a path of keys: every key but the last must lead to an
// object. An empty path, or a step through anything else, gives no value
// (nullptr / "" / nullopt), never an error. The result refers into `object`.
[[nodiscard]] const jsonstrict::Value* analysisBriefAt(const jsonstrict::Value& object,
                                                       std::initializer_list<std::string_view> path);
// analysisBriefAt, with a null value counted as none.
[[nodiscard]] const jsonstrict::Value* analysisBriefPresentAt(const jsonstrict::Value& object,
                                                              std::initializer_list<std::string_view> path);
[[nodiscard]] std::string analysisBriefNestedString(const jsonstrict::Value& object,
                                                    std::initializer_list<std::string_view> path);
[[nodiscard]] std::optional<double> analysisBriefNestedNumber(const jsonstrict::Value& object,
                                                              std::initializer_list<std::string_view> path);

// The first non-empty analysisBriefString of id, tradeId, orderId, orderID;
// "" when the order has none.
[[nodiscard]] std::string analysisBriefTradeOrderKey(const jsonstrict::Value& order);

// A calendar date written exactly YYYY-MM-DD (leading zeros, a real day;
// nothing else around it); nullopt otherwise.
[[nodiscard]] std::optional<std::chrono::sys_days> parseAnalysisBriefDate(std::string_view text);
// The date written YYYY-MM-DD.
[[nodiscard]] std::string formatAnalysisBriefDate(std::chrono::sys_days day);

using AnalysisBriefTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The trimmed text as RFC 3339 (zone offset or Z, optional fraction of up
// to nine digits), else "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" at UTC+8
// whatever the machine's zone. Fails with `unsupported trade time "<text>"`.
[[nodiscard]] std::expected<AnalysisBriefTime, errors::Error> parseAnalysisBriefTradeTime(std::string_view text);

// Adds `code` to the row's ";"-separated `missing_reason` text unless it is
// already one of the parts; surrounding blanks and ";" are dropped first.
// The stored value is always a text. `row` must be an object.
void appendAnalysisBriefMissingReason(jsonstrict::Value& row, std::string_view code);

}  // namespace sellbox::storedata
