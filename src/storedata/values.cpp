// Loose-value readers of the analysis brief: numbers, truth values, texts and identifiers read out of decoded tool
// replies whose types vary from tool to tool, the trade-order key, trade times and the missing_reason list of export
// rows. None fails except parseAnalysisBriefTradeTime, which says why; integers are taken as they stand so large ids
// keep every digit, and a trade time's fraction longer than nine digits is refused rather than cut.
#include "storedata/values.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "jsonstrict/values.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"
#include "strutil/utf8.hpp"
#include "biztime/dates.hpp"

namespace sellbox::storedata {
namespace {

using AbcoreJSON = jsonstrict::Value;

// A whole-text decimal float parse: an optional sign, digits with an
// optional fraction and exponent, or inf/infinity/nan. Out-of-range values
// give +-inf (or a signed 0 when too small), like a standard library parse.
std::optional<double> abcoreParseFloat(std::string_view text, bool* overflowed = nullptr) {
  // Checked first because front() on an empty view is undefined.
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
    // from_chars takes a leading minus only; a second sign is no number.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The number must use up the whole text, so "12a" and "1 " are refused. An unparsable text
  // leaves ptr at the start and is caught here too.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `value` untouched when out of range, so strtod decides between infinity
    // and a tiny result: "1e999" gives inf, "1e-999" gives 0. The flag is set only for overflow; a
    // literal "inf" parses normally and does not set it.
    value = std::strtod(std::string(body).c_str(), nullptr);
    if (overflowed != nullptr && std::isinf(value)) *overflowed = true;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign was cut off before parsing and is put back here, so "-1e999" becomes -inf.
  return negative ? -value : value;
}

// The shortest digits that read back as `v`, in plain notation.
std::string abcorePlainDecimal(double v) {
  // Fixed notation of a double needs at most about 330 characters (hundreds of zeros for the
  // smallest values), so the buffer has room to spare.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Guards casts to int64, which are undefined outside the range. NaN fails both comparisons and is
// refused.
bool abcoreFitsInt64(double v) {
  // 2^63 is exactly representable; the range is [-2^63, 2^63).
  return v >= -9223372036854775808.0 && v < 9223372036854775808.0;
}


}  // namespace

// --- readers of the brief's own data ---------------------------------------

double toFloat(const jsonstrict::Value& value) {
  // Text is not trimmed here, so " 5" reads as 0, while analysisBriefNumber trims first and gives
  // 5. Text that is no number also gives 0.
  if (value.is_string()) return abcoreParseFloat(value.get_ref<const std::string&>()).value_or(0);
  if (jsonstrict::IsNumberLiteral(value)) return abcoreParseFloat(jsonstrict::NumberText(value)).value_or(0);
  // Decoded replies hold every non-negative integer as an unsigned number.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  // is_number_integer is true for unsigned values as well, so the unsigned test has to come first;
  // otherwise a value above 2^63 - 1 would turn negative.
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    return std::isnan(v) ? 0 : v;
  }
  // Null, booleans, lists and objects count as 0.
  return 0;
}
double toFloat(const jsonstrict::Value* value) { return value == nullptr ? 0 : toFloat(*value); }

// Cuts towards zero: "12.9" gives 12 and -12.9 gives -12. analysisBriefInt, in contrast, refuses
// fractions.
std::int64_t analysisBriefTruncatedInt(const jsonstrict::Value* value) {
  const double f = std::trunc(toFloat(value));
  // The limits lie just inside the int64 range, about 9.223e18, so the cast is defined; anything
  // beyond them, and infinity or NaN, gives 0.
  if (!std::isfinite(f) || f < -9.2e18 || f > 9.2e18) return 0;
  return static_cast<std::int64_t>(f);
}

bool boolValue(const jsonstrict::Value& value) {
  // Must come before the toFloat fallback, which would read true as 0.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Only "true" in any letter case and "1" are true as text; "yes" and "2" are false, although
    // the number 2 is true.
    return strutil::EqualFold(text, "true") || text == "1";
  }
  return toFloat(value) != 0;
}
bool boolValue(const jsonstrict::Value* value) { return value != nullptr && boolValue(*value); }

std::string cleanAnalysisBriefString(const jsonstrict::Value& value) {
  if (value.is_null()) return "";
  std::string text = std::string(strutil::TrimSpace(jsonstrict::defaultTextForm(value)));
  // The literal text "<nil>" stands for no value and is turned into "". Trimming comes first, so a
  // padded one is caught as well.
  return text == "<nil>" ? "" : text;
}
std::string cleanAnalysisBriefString(const jsonstrict::Value* value) {
  return value == nullptr ? "" : cleanAnalysisBriefString(*value);
}

std::string cleanAnalysisBriefIDString(const jsonstrict::Value& value) {
  if (value.is_null()) return "";
  // Tested before the signed case, so ids above 2^63 - 1 do not wrap to negative numbers.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (jsonstrict::IsNumberLiteral(value)) return std::string(strutil::TrimSpace(jsonstrict::NumberText(value)));
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isnan(v)) return "";
    // An id that arrives as a float is written without a fraction or exponent: 12.0 gives "12" and
    // 1e15 gives "1000000000000000".
    if (std::isfinite(v) && v == std::trunc(v)) return abcorePlainDecimal(std::trunc(v));
    return abcorePlainDecimal(v);
  }
  // Text ids, and whatever else is not a number, follow the general text rule: trimmed, with
  // "<nil>" as empty.
  return cleanAnalysisBriefString(value);
}
std::string cleanAnalysisBriefIDString(const jsonstrict::Value* value) {
  return value == nullptr ? "" : cleanAnalysisBriefIDString(*value);
}

namespace {
bool abcoreHasValue(const jsonstrict::Value& object, std::string_view key) {
  const auto* member = jsonstrict::Member(object, key);
  if (member == nullptr || member->is_null()) return false;
  const std::string text = jsonstrict::defaultTextForm(*member);
  // The text is not trimmed, so a string of blanks still counts as a value here, though
  // cleanAnalysisBriefString would return "" for it.
  return !text.empty() && text != "<nil>";
}
}  // namespace

// One usable key is enough; an empty key list gives false.
bool hasAnyValue(const jsonstrict::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (abcoreHasValue(object, key)) return true;
  }
  return false;
}
bool hasAnyValue(const jsonstrict::Value& object, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (abcoreHasValue(object, key)) return true;
  }
  return false;
}

// Returns a reference to `answer` or to its `data`, so the caller must keep `answer` alive while
// using the result. Only one wrapper level is removed.
const jsonstrict::Value& analysisBriefUnwrap(const jsonstrict::Value& answer) {
  if (!answer.is_object()) return answer;
  const auto* success = jsonstrict::Member(answer, "success");
  // Only a boolean true marks a wrapper; "true" as text or the number 1 leaves the answer as it
  // is.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) return answer;
  // A `data` that is present but null is returned as null; only a missing one falls back to the
  // whole answer.
  if (const auto* data = jsonstrict::Member(answer, "data")) return *data;
  return answer;
}

// `values` may be an object or a text holding the JSON of one. Decoded text has no home in the
// payload, so the result is returned by value in both cases.
std::optional<jsonstrict::Value> analysisBriefValuesMap(const jsonstrict::Value& payload) {
  const auto& object = analysisBriefUnwrap(payload);
  const auto* values = jsonstrict::Member(object, "values");
  if (values == nullptr) return std::nullopt;
  if (values->is_object()) return *values;
  if (!values->is_string()) return std::nullopt;
  const auto& text = values->get_ref<const std::string&>();
  if (strutil::TrimSpace(text).empty()) return std::nullopt;
  auto decoded = jsonstrict::Decode(text);
  // Broken JSON and JSON that is not an object are treated like a missing `values`.
  if (!decoded || !decoded->is_object()) return std::nullopt;
  return std::move(*decoded);
}

std::string analysisBriefInvokeStatus(const jsonstrict::Value& payload) {
  if (auto values = analysisBriefValuesMap(payload)) {
    std::string status = cleanAnalysisBriefString(jsonstrict::Member(*values, "invokeStatus"));
    // A blank status inside `values` does not count; the one beside it is then tried.
    if (!status.empty()) return status;
  }
  return cleanAnalysisBriefString(jsonstrict::Member(analysisBriefUnwrap(payload), "invokeStatus"));
}

// --- loose readers of exports ----------------------------------------------

std::string analysisBriefString(const jsonstrict::Value& value) {
  // Only text and numbers have a form here: null, booleans, lists and objects fall through to "".
  // A text "<nil>" is kept, unlike in cleanAnalysisBriefString.
  if (value.is_string()) return std::string(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // A non-finite double has no decimal form.
    if (!std::isfinite(v)) return "";
    if (v == std::trunc(v)) {
      // Going through an integer also writes -0.0 as "0". Whole numbers beyond the int64 range
      // cannot be cast and take the plain notation below: 1e20 gives "100000000000000000000".
      if (abcoreFitsInt64(v)) return std::to_string(static_cast<std::int64_t>(v));
      return abcorePlainDecimal(v);
    }
    return abcorePlainDecimal(v);
  }
  return "";
}
std::string analysisBriefString(const jsonstrict::Value* value) {
  return value == nullptr ? "" : analysisBriefString(*value);
}

// Returns nullopt where toFloat would return 0, so callers can tell "not a number" from a real
// zero.
std::optional<double> analysisBriefNumber(const jsonstrict::Value& value) {
  // A text past the double range is no number here (toFloat gives +-inf).
  auto inRange = [](std::string_view text) -> std::optional<double> {
    bool overflowed = false;
    auto number = abcoreParseFloat(text, &overflowed);
    // Refuses digits that overflow, such as "1e999". The text "inf" does not set the flag and
    // comes back as infinity, which is why analysisBriefInt tests for finite values itself.
    if (overflowed) return std::nullopt;
    return number;
  };
  if (value.is_string()) return inRange(strutil::TrimSpace(value.get_ref<const std::string&>()));
  if (jsonstrict::IsNumberLiteral(value)) return inRange(jsonstrict::NumberText(value));
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}
std::optional<double> analysisBriefNumber(const jsonstrict::Value* value) {
  return value == nullptr ? std::nullopt : analysisBriefNumber(*value);
}

std::optional<std::int64_t> analysisBriefInt(const jsonstrict::Value& value) {
  // An integer is taken as it stands, so large ids keep every digit.
  if (value.is_number_integer()) return jsonstrict::integerInt64(value);
  auto number = analysisBriefNumber(value);
  // "12.0" gives 12 and "12.5" nothing. The finite test is needed because infinity equals its own
  // truncation, and the range test keeps the cast below defined.
  if (!number || !std::isfinite(*number) || *number != std::trunc(*number) || !abcoreFitsInt64(*number)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*number);
}
std::optional<std::int64_t> analysisBriefInt(const jsonstrict::Value* value) {
  return value == nullptr ? std::nullopt : analysisBriefInt(*value);
}

// Takes the first key that reads as a number, even if it is 0. The result 0 also means that no key
// did, so callers cannot tell the two apart.
double analysisBriefFirstNumber(const jsonstrict::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto number = analysisBriefNumber(jsonstrict::Member(object, key))) return *number;
  }
  return 0;
}

// Folds missing and null into nullptr so that callers need one test. Values such as 0, false and
// "" still count as present.
const jsonstrict::Value* analysisBriefPresent(const jsonstrict::Value& object, std::string_view key) {
  const jsonstrict::Value* v = jsonstrict::Member(object, key);
  return (v != nullptr && !v->is_null()) ? v : nullptr;
}

// Follows the keys one object at a time. In {"a": {"b": 1}} the path a, b finds 1, while a, b, c
// stops at the 1, which is no object, and gives nullptr. A null at the end of the path is returned
// as a value; analysisBriefPresentAt filters it out.
const jsonstrict::Value* analysisBriefAt(const jsonstrict::Value& object, std::initializer_list<std::string_view> path) {
  // An empty path names nothing; it does not mean the object itself.
  if (path.size() == 0) return nullptr;
  const jsonstrict::Value* current = &object;
  for (std::string_view key : path) {
    if (!current->is_object()) return nullptr;
    current = jsonstrict::Member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

const jsonstrict::Value* analysisBriefPresentAt(const jsonstrict::Value& object,
                                                std::initializer_list<std::string_view> path) {
  const jsonstrict::Value* v = analysisBriefAt(object, path);
  return (v != nullptr && !v->is_null()) ? v : nullptr;
}

std::string analysisBriefNestedString(const jsonstrict::Value& object, std::initializer_list<std::string_view> path) {
  // A broken path gives nullptr, which the pointer overload turns into "".
  return analysisBriefString(analysisBriefAt(object, path));
}

std::optional<double> analysisBriefNestedNumber(const jsonstrict::Value& object,
                                                std::initializer_list<std::string_view> path) {
  return analysisBriefNumber(analysisBriefAt(object, path));
}

// The order of the keys is the priority: a usable `id` wins over the others. The number 123 and
// the text "123" give the same key, while blank or null entries pass to the next name.
std::string analysisBriefTradeOrderKey(const jsonstrict::Value& order) {
  for (std::string_view key : {"id", "tradeId", "orderId", "orderID"}) {
    std::string text = analysisBriefString(jsonstrict::Member(order, key));
    if (!text.empty()) return text;
  }
  return "";
}

// --- trade time --------------------------------------------------------------

namespace {

// Reads exactly `width` digits at `pos`.
bool abcoreDigits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // Nothing is changed on failure: `pos` and `out` are set only after all digits have been read.
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!strutil::IsASCIIDigit(c)) return false;
    // Callers ask for at most four digits, so the int cannot overflow.
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool abcoreLiteral(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Three numbers parted by `sep`: the first of `firstWidth` digits, the
// others of two ("YYYY-MM-DD", "HH:MM:SS").
bool abcoreThree(std::string_view text, std::size_t& pos, std::size_t firstWidth, char sep, int& a, int& b, int& c) {
  // The steps run left to right and stop at the first mismatch, which can leave `pos` part way
  // through the text. A caller that wants to try another form must start from a fresh position.
  return abcoreDigits(text, pos, firstWidth, a) && abcoreLiteral(text, pos, sep) && abcoreDigits(text, pos, 2, b) &&
         abcoreLiteral(text, pos, sep) && abcoreDigits(text, pos, 2, c);
}

// YYYY-MM-DD, a real calendar day; the days since 1970-01-01.
bool abcoreDate(std::string_view text, std::size_t& pos, std::int64_t& days) {
  int y = 0, m = 0, d = 0;
  if (!abcoreThree(text, pos, 4, '-', y, m, d)) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // The parts are only digits so far; this refuses 2025-02-30 or month 13 and accepts 2024-02-29.
  // It must precede the conversion to sys_days, which expects a real date.
  if (!ymd.ok()) return false;
  days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return true;
}

// HH:MM:SS; seconds since midnight.
bool abcoreClock(std::string_view text, std::size_t& pos, std::int64_t& seconds) {
  int h = 0, mi = 0, s = 0;
  if (!abcoreThree(text, pos, 2, ':', h, mi, s)) return false;
  // Only upper limits are needed, as digits alone cannot give a negative number. A leap second
  // written as 60 is refused.
  if (h > 23 || mi > 59 || s > 59) return false;
  seconds = h * 3600 + mi * 60 + s;
  return true;
}

// Turns local time into UTC by subtracting the offset, which is positive ahead of UTC: 1970-01-02
// 00:00:00 at offset 3600 gives 86400 - 3600 = 82800 seconds.
AnalysisBriefTime abcoreInstant(std::int64_t days, std::int64_t seconds, std::int64_t nanos, std::int64_t offset) {
  return AnalysisBriefTime(std::chrono::seconds(days * 86400 + seconds - offset) + std::chrono::nanoseconds(nanos));
}

// RFC 3339 with a fraction of at most 9 digits (a longer one is refused,
// where the shared reader would drop the rest).
std::optional<AnalysisBriefTime> abcoreRFC3339(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" takes positions 0 to 18, so a fraction starts with the dot at 19 and its
  // digits at 20. They are counted before parsing, because the parsed result no longer shows how
  // many there were.
  if (text.size() > 19 && text[19] == '.') {
    std::size_t digits = 0;
    while (20 + digits < text.size() && strutil::IsASCIIDigit(text[20 + digits])) ++digits;
    if (digits > 9) return std::nullopt;
  }
  auto instant = strutil::ParseRFC3339(text);
  if (!instant) return std::nullopt;
  return AnalysisBriefTime(std::chrono::seconds(instant->UnixSeconds) + std::chrono::nanoseconds(instant->Nanos));
}

// Applied to trade times that carry no offset of their own.
constexpr std::int64_t kAbcoreChinaOffset = biztime::kChatCSTOffsetSeconds;

}  // namespace

std::optional<std::chrono::sys_days> parseAnalysisBriefDate(std::string_view text) {
  auto ymd = strutil::ParseISODate(text);
  if (!ymd) return std::nullopt;
  return std::chrono::sys_days(*ymd);
}

std::string formatAnalysisBriefDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buf[32];
  // Zero padding makes the text sort in date order for years 0 to 9999.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Tries three forms in turn: RFC 3339 with its own offset, then "YYYY-MM-DD HH:MM:SS", then a bare
// date, the last two read as China time. Each attempt has its own `pos`, since a failed one may
// stop in the middle.
std::expected<AnalysisBriefTime, errors::Error> parseAnalysisBriefTradeTime(std::string_view text) {
  const std::string_view trimmed = strutil::TrimSpace(text);
  if (auto instant = abcoreRFC3339(trimmed)) return *instant;
  {
    std::size_t pos = 0;
    std::int64_t days = 0, seconds = 0;
    // The final position test refuses trailing text, so "2025-01-01 10:00:00.5" does not match
    // this form.
    if (abcoreDate(trimmed, pos, days) && abcoreLiteral(trimmed, pos, ' ') && abcoreClock(trimmed, pos, seconds) &&
        pos == trimmed.size()) {
      return abcoreInstant(days, seconds, 0, kAbcoreChinaOffset);
    }
  }
  {
    std::size_t pos = 0;
    std::int64_t days = 0;
    // A bare date means midnight at the start of that day in China.
    if (abcoreDate(trimmed, pos, days) && pos == trimmed.size()) return abcoreInstant(days, 0, 0, kAbcoreChinaOffset);
  }
  return std::unexpected(errors::New("unsupported trade time " + strutil::Quote(trimmed)));
}

void appendAnalysisBriefMissingReason(jsonstrict::Value& row, std::string_view code) {
  if (!row.is_object()) return;
  // An owned copy, because `body` views into it and must stay valid while the row's own text is
  // replaced.
  const std::string existing(strutil::TrimSpace(jsonstrict::stringFromAny(jsonstrict::Member(row, "missing_reason"))));
  std::string_view body = existing;
  while (!body.empty() && body.front() == ';') body.remove_prefix(1);
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  // Nothing but semicolons, or no text at all, counts as an empty list, so the code stands alone
  // without a separator.
  if (body.empty()) {
    row["missing_reason"] = std::string(code);
    return;
  }
  for (const auto& part : strutil::Split(body, ";")) {
    // A code already listed is not added again, and the row keeps its text exactly as it was,
    // outer semicolons included.
    if (part == code) return;
  }
  // Joins to the stripped list, so ";a;b;" with the code "c" becomes "a;b;c" and no empty entry
  // appears between them.
  row["missing_reason"] = std::string(body) + ";" + std::string(code);
}

}  // namespace sellbox::storedata
