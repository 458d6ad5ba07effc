/*
 * Turns loosely typed JSON cells into the numbers, rates, flags and texts of normalized rows, and
 * merges rows that share a business key. The numeric readers build on
 * localStoreAnalyticsBundleNumber, and a missing or unreadable cell gives null, an empty optional
 * or a default instead of an error. Only the compact encoder and the merge can fail, and the merge
 * uses the encoder's text as its map key. The functions keep no state between calls, but several
 * return pointers into the caller's JSON tree, which must outlive them.
 */
#include "storeengine/bundle/bundle_values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "jsonstrict/values.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "storeengine/shared/readers.hpp"
#include "storeengine/plans/requirement.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::storeengine {
namespace {

using SabundleValue = jsonstrict::Value;

// Whether the tree holds a double, and whether every double in it is finite.
struct DoubleScan {
  // While this stays false the encoder can use the value directly, without a rewritten copy.
  bool any = false;
  bool finite = true;
};

void scanDoubles(const SabundleValue& value, DoubleScan& scan) {
  if (value.is_number_float()) {
    scan.any = true;
    if (!std::isfinite(value.get<double>())) scan.finite = false;
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (const SabundleValue& child : value) {
      scanDoubles(child, scan);
      // Stops at the first non-finite double. The any flag may then be incomplete, which does no
      // harm because the caller refuses the value first.
      if (!scan.finite) return;
    }
  }
}

// Shortest round-trip digits; exponent form below 1e-6 and from 1e21 on,
// with a one-digit negative exponent written without its leading zero.
std::string shortestDouble(double d) {
  const double magnitude = std::fabs(d);
  // Zero is kept in fixed form, as it would otherwise fall below the 1e-6 bound. So 0.000001 is
  // written out in full, and 1e21 takes an exponent.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  const std::size_t n = text.size();
  // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 here, while 1e-10 has no
  // leading zero and stays.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

// A copy in which every double is the number literal of its shortest form,
// so the encoder writes our digits rather than its own.
SabundleValue withDoubleLiterals(const SabundleValue& value) {
  // The caller must have ruled out NaN and infinity, which have no JSON number form.
  if (value.is_number_float()) return jsonstrict::MakeNumberLiteral(shortestDouble(value.get<double>()));
  if (value.is_object()) {
    SabundleValue out = SabundleValue::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = withDoubleLiterals(it.value());
    return out;
  }
  if (value.is_array()) {
    SabundleValue out = SabundleValue::array();
    for (const SabundleValue& element : value) out.push_back(withDoubleLiterals(element));
    return out;
  }
  return value;
}

bool absent(const SabundleValue* value) { return value == nullptr || value->is_null(); }

// A decimal float, the whole text; non-finite and out-of-range results are
// no number.
std::optional<double> parseDecimal(std::string_view text) {
  // from_chars does not accept a leading plus sign, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
  // The end pointer check refuses trailing text such as 12abc. The finite check is needed because
  // from_chars also reads the words inf and nan.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// "$1,234.50" becomes 1234.5. A percent sign is only dropped, so "12%" gives 12 and scaling is
// left to the rate reader.
std::optional<double> numberFromText(std::string_view text) {
  std::string stripped;
  stripped.reserve(text.size());
  for (char c : strutil::TrimView(text)) {
    if (c != ',' && c != '$' && c != '%') stripped += c;
  }
  return parseDecimal(stripped);
}

// Lists a parent before its children and visits members in sorted key order, so the result does
// not depend on how the object was built.
void collectRecords(const SabundleValue& value, std::vector<const SabundleValue*>& out) {
  if (value.is_object()) {
    out.push_back(&value);
    for (const std::string& key : jsonstrict::SortedKeys(value)) collectRecords(value.at(key), out);
    return;
  }
  if (value.is_array()) {
    for (const SabundleValue& element : value) collectRecords(element, out);
  }
}

}  // namespace

std::expected<std::string, errors::Error> localStoreAnalyticsCompactJSON(const SabundleValue& value) {
  DoubleScan scan;
  scanDoubles(value, scan);
  // This check must come before the rewrite, because a number literal made from NaN would no
  // longer be seen as a double.
  if (!scan.finite) return std::unexpected(errors::NewValidation("JSON value holds a non-finite number"));
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  options.escape_html = true;
  if (!scan.any) return jsonstrict::Encode(value, options);
  return jsonstrict::Encode(withDoubleLiterals(value), options);
}

// A null member is passed over, but an empty text, 0 or false counts as present and ends the
// search.
const SabundleValue* localStoreAnalyticsFirstPresent(const SabundleValue& row, std::span<const std::string_view> keys) {
  if (!row.is_object()) return nullptr;
  for (std::string_view key : keys) {
    const SabundleValue* found = jsonstrict::Member(row, key);
    if (!absent(found)) return found;
  }
  return nullptr;
}
// The span borrows the list for the duration of the call only. The returned pointer refers to the
// row, not to the keys.
const SabundleValue* localStoreAnalyticsFirstPresent(const SabundleValue& row,
                                                     std::initializer_list<std::string_view> keys) {
  return localStoreAnalyticsFirstPresent(row, std::span<const std::string_view>(keys.begin(), keys.size()));
}

SabundleValue localStoreAnalyticsBundleNumber(const SabundleValue* value) {
  // A boolean is not read as 0 or 1; flags have their own reader below.
  if (absent(value) || value->is_boolean()) return nullptr;
  if (value->is_number_integer()) return *value;
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
  // Unwraps nested amounts, so {"value":{"amount":"12"}} gives 12. The first present member
  // decides: with an unreadable value, amount is not tried.
  if (value->is_object())
    return localStoreAnalyticsBundleNumber(localStoreAnalyticsFirstPresent(*value, {"value", "amount"}));
  if (value->is_string()) {
    if (auto d = numberFromText(value->get_ref<const std::string&>())) return *d;
    return nullptr;
  }
  // Number literals (and anything else) go through their text form.
  if (auto d = numberFromText(jsonstrict::defaultTextForm(*value))) return *d;
  return nullptr;
}

std::optional<double> localStoreAnalyticsBundleNumberValue(const SabundleValue* value) {
  const SabundleValue number = localStoreAnalyticsBundleNumber(value);
  // Unsigned has to be tested first, because is_number_integer is also true for it and reading a
  // value above the int64 maximum as signed would be wrong.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
  if (number.is_number_float()) return number.get<double>();
  return std::nullopt;
}

// Gives 0 for a missing or unreadable cell, so use the optional form where that must differ from a
// real zero.
double localStoreAnalyticsBundleFloat(const SabundleValue* value) {
  return localStoreAnalyticsBundleNumberValue(value).value_or(0);
}

std::optional<double> localStoreAnalyticsBundleRate(const SabundleValue* value) {
  std::optional<double> x = localStoreAnalyticsBundleNumberValue(value);
  if (!x) return std::nullopt;
  // A size above 1 is taken as a percentage: 45 becomes 0.45. Values from -1 to 1 are taken as
  // fractions already, so 1 stays 1.
  if (*x > 1 || *x < -1) return *x / 100;
  return x;
}

std::optional<double> localStoreAnalyticsBundleMultiply(const SabundleValue* value, double factor) {
  std::optional<double> x = localStoreAnalyticsBundleNumberValue(value);
  if (!x) return std::nullopt;
  return *x * factor;
}

std::optional<int> localStoreAnalyticsBundleBoolInt(const SabundleValue* value) {
  // The flag reader goes first since the number reader turns booleans into null. The fallback maps
  // any nonzero number to 1.
  if (std::optional<bool> flag = localStoreAnalyticsBool(value)) return *flag ? 1 : 0;
  std::optional<double> x = localStoreAnalyticsBundleNumberValue(value);
  if (!x) return std::nullopt;
  return *x != 0 ? 1 : 0;
}

std::string localStoreAnalyticsBundleCurrency(const SabundleValue* value) {
  if (value != nullptr && value->is_object()) {
    for (std::string_view member : {"currencyCode", "code", "currency"}) {
      // The recursion allows nested forms: {"currency":{"code":"USD"}} gives USD. An empty result
      // moves on to the next member name.
      std::string text = localStoreAnalyticsBundleCurrency(jsonstrict::Member(*value, member));
      if (!text.empty()) return text;
    }
    return "";
  }
  return localStoreAnalyticsBundleText(value);
}

std::optional<double> localStoreAnalyticsBundleReplySeconds(const SabundleValue* row,
                                                            const std::vector<std::string_view>& keys) {
  if (row == nullptr || !row->is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    std::optional<double> x = localStoreAnalyticsBundleNumberValue(jsonstrict::Member(*row, key));
    // An unreadable cell does not end the search. The key that matches sets the unit: replyTime is
    // already in seconds, avgReplyHours is hours, and any other key is taken as minutes, so 2
    // gives 120.
    if (!x) continue;
    if (key == "replyTime") return x;
    if (key == "avgReplyHours") return *x * 3600;
    return *x * 60;
  }
  return std::nullopt;
}

std::string localStoreAnalyticsLineageText(const SabundleValue* row, std::string_view key) {
  if (row == nullptr || !row->is_object()) return "";
  std::string text = strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(*row, key)));
  if (!text.empty()) return text;
  // The row's own member wins; params is consulted only when that text is empty after trimming.
  const SabundleValue* params = jsonstrict::Member(*row, "params");
  if (params == nullptr || !params->is_object()) return "";
  return strutil::Trim(localStoreAnalyticsIDString(jsonstrict::Member(*params, key)));
}

std::vector<const SabundleValue*> localStoreAnalyticsBundleAllRecords(const SabundleValue& value) {
  std::vector<const SabundleValue*> out;
  collectRecords(value, out);
  return out;
}

SabundleValue localStoreAnalyticsBundleNamedRecord(const SabundleValue& value,
                                                   const std::vector<std::string_view>& names) {
  // Records are the outer loop, so an outer record matching a later name beats a nested one
  // matching the first name. The result is a copy, or an empty object when nothing matches.
  for (const SabundleValue* record : localStoreAnalyticsBundleAllRecords(value)) {
    for (std::string_view name : names) {
      const SabundleValue* member = jsonstrict::Member(*record, name);
      if (member != nullptr && member->is_object()) return *member;
    }
  }
  return SabundleValue::object();
}

SabundleValue localStoreAnalyticsTextColumn(const SabundleValue* value) {
  std::string text = localStoreAnalyticsBundleText(value);
  if (text.empty()) return nullptr;
  return text;
}

SabundleValue localStoreAnalyticsRateColumn(const SabundleValue* value) {
  return localStoreAnalyticsOptionalNumber(localStoreAnalyticsBundleRate(value));
}

SabundleValue localStoreAnalyticsFlagColumn(const SabundleValue* value) {
  std::optional<int> flag = localStoreAnalyticsBundleBoolInt(value);
  if (!flag) return nullptr;
  return *flag;
}

SabundleValue localStoreAnalyticsOptionalNumber(const std::optional<double>& value) {
  // Turning infinity into null matters after a multiplication that overflows, since the compact
  // encoder refuses non-finite doubles.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

std::expected<std::vector<SabundleValue>, errors::Error> mergeLocalStoreAnalyticsRowsByBusinessKeys(
    const std::vector<SabundleValue>& rows, const std::vector<std::string>& keys) {
  // The map orders the output by the bytes of the key text, not by input order: [10] comes before
  // [9]. With no key names, the rows would share the key [] and merge into one.
  std::map<std::string, SabundleValue> merged;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const SabundleValue& row = rows[index];
    SabundleValue keyValues = SabundleValue::array();
    for (const std::string& key : keys) {
      const SabundleValue* value = jsonstrict::Member(row, key);
      // Null and blank texts count as missing, while 0 and false are valid key values. One such
      // row fails the whole merge, and the index in the message starts at 0.
      if (absent(value) || (value->is_string() && strutil::Blank(value->get_ref<const std::string&>()))) {
        return std::unexpected(invalidLocalStoreAnalyticsRequirement(
            fmt::format("normalized row {} is missing business key {}", index, strutil::Quote(key)),
            "prepare_business_key_missing"));
      }
      keyValues.push_back(*value);
    }
    // Encoding the values as one array keeps their types and borders apart: "1" and 1 differ. The
    // double 1.0 is written as 1 and so matches the integer.
    auto keyText = localStoreAnalyticsCompactJSON(keyValues);
    if (!keyText) {
      return std::unexpected(invalidLocalStoreAnalyticsRequirement("normalized business key is not JSON-compatible",
                                                                   "prepare_business_key_invalid"));
    }
    auto [slot, inserted] = merged.try_emplace(std::move(*keyText), row);
    // The first row with a key is kept whole, including its empty columns. Later rows only update
    // it.
    if (inserted || !row.is_object()) continue;
    SabundleValue& retained = slot->second;
    for (auto it = row.begin(); it != row.end(); ++it) {
      const SabundleValue& column = it.value();
      // Later rows fill in or replace but do not erase: {"a":5,"b":"x"} followed by
      // {"a":null,"b":"y"} keeps a at 5 and sets b to y. A 0 or false does replace the earlier
      // value.
      if (column.is_null() || (column.is_string() && column.get_ref<const std::string&>().empty())) continue;
      retained[it.key()] = column;
    }
  }
  std::vector<SabundleValue> out;
  out.reserve(merged.size());
  for (auto& [keyText, row] : merged) out.push_back(std::move(row));
  return out;
}

}  // namespace sellbox::storeengine
