// Loose readers shared by store-analytics collection: dotted paths, identifier text, loose integers and truth values,
// observed times, advertising report periods and business key values. All are free of side effects and a JSON null
// counts as absent; a time whose day lies outside the nanosecond clock's range is no time at all, never an overflow.
#include "storeengine/shared/readers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "storedata/values.hpp"
#include "jsonstrict/values.hpp"
#include "storeengine/reasons.hpp"
#include "storeengine/shared/ads_report_rows.hpp"
#include "strutil/sha256.hpp"
#include "strutil/strutil.hpp"
#include "biztime/dates.hpp"

namespace sellbox::storeengine {
namespace {

using SareadersValue = jsonstrict::Value;
namespace sareaders_chrono = std::chrono;


// Only a text with a point is shortened, so the zeros of "1200" survive. "0.250000000000000"
// becomes "0.25", and "1234567.000000000000000" loses its zeros and then the bare point.
std::string sareadersTrimmedZeros(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Accepts one optional sign and then digits to the very end of the text, so "+5" gives 5 while
// "12.0", "+" and "" give nullopt. The caller trims; a space in the text is refused here.
std::optional<std::int64_t> sareadersParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    // The sign is taken off by hand because from_chars does not accept '+', nor '-' for an
    // unsigned type. That also refuses a second sign, as in "+-5".
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops quietly at the first non-digit, so the end pointer has to be compared as well
  // as the error code.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive, to a magnitude of 2^63. That value
    // does not fit a positive int64, so the minimum is returned directly instead of being cast and
    // negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Reads exactly `width` digits at `pos`.
bool sareadersDigits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  // Written only on success; after a refusal the caller's variable still has its earlier value.
  out = value;
  return true;
}

std::optional<sareaders_chrono::sys_days> sareadersDatePrefix(std::string_view text) {
  // The length check must come first: a shorter text would give a short prefix, and an empty one
  // has nothing to read. Whatever follows the tenth byte is ignored, so callers check the rest
  // themselves.
  if (text.size() < 10) return std::nullopt;
  return storedata::parseAnalysisBriefDate(text.substr(0, 10));
}

// A date, `sep`, HH:MM and, with `withSeconds`, :SS and an optional
// fraction; `end` is where the zone suffix (if any) starts.
struct SareadersClock {
  // Day and time are as written in the text, with no offset applied yet; the caller turns them
  // into UTC.
  sareaders_chrono::sys_days day;
  sareaders_chrono::nanoseconds time{0};
  std::size_t end = 0;
};

// Works by fixed positions: date in bytes 0 to 9, separator at 10, hour at 11, colon at 13, minute
// at 14, and with seconds a colon at 16 and the second at 17. Text left over after the clock is
// not refused here but reported through `end`, so each caller must look at it.
std::optional<SareadersClock> sareadersDateTime(std::string_view text, char sep, bool withSeconds) {
  auto day = sareadersDatePrefix(text);
  // The order of the tests matters: the size is known to be at least 16 before bytes 10 and 13 are
  // read.
  if (!day || text.size() < 16 || text[10] != sep || text[13] != ':') return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!sareadersDigits(text, 11, 2, hh) || !sareadersDigits(text, 14, 2, mm)) return std::nullopt;
  std::size_t pos = 16;
  sareaders_chrono::nanoseconds frac{0};
  if (withSeconds) {
    if (text.size() < 19 || text[16] != ':' || !sareadersDigits(text, 17, 2, ss)) return std::nullopt;
    pos = 19;
    if (pos < text.size() && text[pos] == '.') {
      std::size_t start = ++pos;
      std::int64_t nanos = 0;
      int digits = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Digits after the ninth are passed over without being counted, which truncates to
        // nanoseconds and keeps the sum from overflowing. Shorter fractions are padded below: ".5"
        // starts as 5 and ends as 500000000.
        if (digits < 9) nanos = nanos * 10 + (text[pos] - '0'), ++digits;
        ++pos;
      }
      // A point with no digit after it refuses the whole text.
      if (pos == start) return std::nullopt;
      while (digits < 9) nanos *= 10, ++digits;
      frac = sareaders_chrono::nanoseconds(nanos);
    }
  }
  // Second 60 is allowed for leap seconds and simply carries over: 23:59:60 comes out as midnight
  // of the next day.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  auto clock = sareaders_chrono::hours(hh) + sareaders_chrono::minutes(mm) + sareaders_chrono::seconds(ss) + frac;
  return SareadersClock{*day, clock, pos};
}

// Whether a day lies well inside the nanosecond clock's range (about the years
// 1678 to 2261); a source's zero time (year 1) and other far dates do not, and
// reading them would overflow.
bool sareadersRepresentableDay(sareaders_chrono::sys_days day) {
  // The comparison is done in whole days, so it cannot overflow itself; it has to run before a day
  // is turned into nanoseconds. The spare day at each end leaves room for the time of day and a
  // zone offset of up to 23:59.
  constexpr auto lo = sareaders_chrono::floor<sareaders_chrono::days>(LocalStoreAnalyticsTime::min());
  constexpr auto hi = sareaders_chrono::floor<sareaders_chrono::days>(LocalStoreAnalyticsTime::max());
  return day > lo + sareaders_chrono::days(1) && day < hi - sareaders_chrono::days(1);
}

// Tries the written forms from the most to the least detailed and plain integers last. A form that
// matches but names a day out of range ends the search with nullopt, while a form that does not
// match lets the next one try.
std::optional<LocalStoreAnalyticsTime> sareadersObserved(std::string_view text) {
  // RFC 3339 with its own offset.
  if (auto clock = sareadersDateTime(text, 'T', true)) {
    if (!sareadersRepresentableDay(clock->day)) return std::nullopt;
    // The rest of the text must be exactly "Z", "z" or a signed HH:MM. A missing or malformed zone
    // does not count as UTC; it falls through to the forms below.
    std::string_view zone = text.substr(clock->end);
    LocalStoreAnalyticsTime local{clock->day.time_since_epoch() + clock->time};
    if (zone == "Z" || zone == "z") return local;
    int oh = 0, om = 0;
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && sareadersDigits(zone, 1, 2, oh) &&
        sareadersDigits(zone, 4, 2, om) && oh < 24 && om < 60) {
      auto offset = sareaders_chrono::hours(oh) + sareaders_chrono::minutes(om);
      // A positive offset means the local clock runs ahead of UTC, so it is subtracted: 18:00 at
      // +02:00 is 16:00 UTC.
      return zone[0] == '+' ? local - offset : local + offset;
    }
  }
  // Requiring the clock to end with the text refuses trailing characters, including a zone after
  // the form with a space.
  if (auto clock = sareadersDateTime(text, ' ', true); clock && clock->end == text.size()) {
    if (!sareadersRepresentableDay(clock->day)) return std::nullopt;
    // Without a zone the text is business-local time, so the offset is taken away: 2024-05-01
    // 00:00:00 at UTC+8 is 2024-04-30 16:00:00 UTC.
    return LocalStoreAnalyticsTime{clock->day.time_since_epoch() + clock->time - biztime::kBusinessOffset};
  }
  if (auto clock = sareadersDateTime(text, ' ', false); clock && clock->end == text.size()) {
    if (!sareadersRepresentableDay(clock->day)) return std::nullopt;
    return LocalStoreAnalyticsTime{clock->day.time_since_epoch() + clock->time - biztime::kBusinessOffset};
  }
  // The whole text is parsed here, not a ten-byte prefix, so a date followed by an unreadable time
  // is not quietly cut down to its date.
  if (auto day = storedata::parseAnalysisBriefDate(text)) {
    if (!sareadersRepresentableDay(*day)) return std::nullopt;
    return LocalStoreAnalyticsTime{day->time_since_epoch() - biztime::kBusinessOffset};
  }
  // Milliseconds are tested first because such values also pass the bound for seconds. Both bounds
  // are exclusive, and smaller numbers are no time: 20240501, a date without hyphens, gives
  // nullopt.
  if (auto n = sareadersParseDecimal(text)) {
    // Past about 2262 the instant has no nanosecond form.
    if (*n > 1000000000000LL) {
      // 9000000000000 ms is 9e18 ns, just under the int64 limit of about 9.22e18, so the
      // conversion below cannot overflow. The cap on seconds works out to the same instant.
      if (*n > 9000000000000LL) return std::nullopt;
      return LocalStoreAnalyticsTime{sareaders_chrono::milliseconds(*n)};
    }
    if (*n > 1000000000LL) {
      if (*n > 9000000000LL) return std::nullopt;
      return LocalStoreAnalyticsTime{sareaders_chrono::seconds(*n)};
    }
  }
  return std::nullopt;
}

// The first `count` code points of a UTF-8 text.
std::string_view sareadersFirstRunes(std::string_view text, std::size_t count) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // falls inside a character. A text shorter than `count` comes back whole, and the result is a
  // view into the input.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

const std::vector<std::string_view>* sareadersAliases(std::string_view key) {
  // The table is built on first use and never freed, so the returned pointers stay valid for the
  // life of the process. Within a list the order is the priority: the caller takes the first alias
  // that has a value, which is why broad names such as "id" or "name" stand behind the specific
  // ones.
  static const auto* table = new std::vector<std::pair<std::string_view, std::vector<std::string_view>>>{
      {"metric_date", {"metric_date", "metricDate", "statDate", "date", "queryDate"}},
      {"product_key",
       {"product_key", "productKey", "productId", "productID", "prodId", "id", "productName", "prodName", "subject",
        "title"}},
      {"channel_type", {"channel_type", "channelType", "channel"}},
      {"dimension", {"dimension", "dimensionType"}},
      {"region", {"region", "country", "regionName", "name"}},
      {"order_id", {"order_id", "orderId", "orderID", "id"}},
      {"metric_name", {"metric_name", "metricName", "name", "metric"}},
      {"account_key",
       {"account_key", "accountKey", "accountId", "zelId", "sellerZelId", "subMemberSeq", "userId", "fullName",
        "accountName", "name"}},
      {"flow_type", {"flow_type", "flowType", "sourceType", "trafficType", "channelType", "type", "code"}},
      {"source_type", {"source_type", "sourceType", "trafficType"}},
      {"profile_type", {"profile_type", "profileType", "indexName"}},
      {"profile_name",
       {"profile_name", "profileName", "name", "countryName", "country", "cateName", "categoryName", "sceneName",
        "channelName", "sourceName", "label", "title"}},
      {"visitor_id", {"visitor_id", "visitorId", "visitorID", "buyerId", "buyerZelId"}},
      {"contact_id", {"contact_id", "contactZelId", "contactId", "zelId", "id"}},
      {"conversation_id", {"conversation_id", "conversationId", "id"}},
  };
  for (const auto& [name, aliases] : *table) {
    if (name == key) return &aliases;
  }
  return nullptr;
}

}  // namespace

std::string localStoreAnalyticsIDString(const SareadersValue& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return strutil::Trim(value.get_ref<const std::string&>());
  // Comes before the numeric branches so that the source's own digits are kept: 12.50 stays
  // "12.50", and a long identifier is not rounded through a double.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity and NaN have no decimal digits to print, so they take the default text form.
    if (!std::isfinite(d)) return strutil::Trim(jsonstrict::defaultTextForm(value));
    // Fixed notation keeps large identifiers out of exponent form: 1234567.0 gives "1234567".
    return sareadersTrimmedZeros(fmt::format("{:.15f}", d));
  }
  return strutil::Trim(jsonstrict::defaultTextForm(value));
}

std::string localStoreAnalyticsIDString(const SareadersValue* value) {
  return value == nullptr ? std::string() : localStoreAnalyticsIDString(*value);
}

std::optional<bool> localStoreAnalyticsBool(const SareadersValue& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Numbers are refused, so a JSON 1 is not true although the text "1" is.
  if (!value.is_string()) return std::nullopt;
  std::string text = strutil::Lower(strutil::TrimView(value.get_ref<const std::string&>()));
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::optional<bool> localStoreAnalyticsBool(const SareadersValue* value) {
  return value == nullptr ? std::nullopt : localStoreAnalyticsBool(*value);
}

// At most one "$" and then one "." are dropped, so "$.a.b", ".a.b" and "a.b" are the same path.
// The returned pointer is valid only as long as `value` lives unchanged.
const SareadersValue* localStoreAnalyticsPathValue(const SareadersValue& value, std::string_view path) {
  path = strutil::TrimView(path);
  if (path.starts_with('$')) path.remove_prefix(1);
  if (path.starts_with('.')) path.remove_prefix(1);
  const SareadersValue* current = &value;
  if (path.empty()) return current;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view name = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Lists and plain values end the descent, so "list.0" finds nothing. As every dot splits the
    // path, a member whose own name contains a dot cannot be reached.
    if (!current->is_object()) return nullptr;
    current = jsonstrict::Member(*current, name);
    if (current == nullptr) return nullptr;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

std::string localStoreAnalyticsPathString(const SareadersValue& value, std::string_view path) {
  return localStoreAnalyticsIDString(localStoreAnalyticsPathValue(value, path));
}

std::optional<std::int64_t> localStoreAnalyticsInt(const SareadersValue& value) {
  if (value.is_string()) return sareadersParseDecimal(strutil::TrimView(value.get_ref<const std::string&>()));
  // A number literal is judged by its text, so 12.0 is refused here, whereas a double holding 7.0
  // passes the last branch as 7.
  if (jsonstrict::IsNumberLiteral(value)) return sareadersParseDecimal(jsonstrict::NumberText(value));
  if (value.is_number_integer()) return jsonstrict::integerInt64(value);
  if (value.is_number_float()) return jsonstrict::wholeDoubleInt64(value.get<double>());
  return std::nullopt;
}

std::optional<LocalStoreAnalyticsTime> localStoreAnalyticsObservedTime(const SareadersValue& value) {
  // Going through identifier text lets a JSON number and a quoted one share a single parser, and
  // trims quoted times on the way.
  std::string text = localStoreAnalyticsIDString(value);
  if (text.empty()) return std::nullopt;
  return sareadersObserved(text);
}

std::optional<LocalStoreAnalyticsAdsPeriodValue> localStoreAnalyticsAdsPeriod(const SareadersValue& row) {
  if (!row.is_object()) return std::nullopt;
  const SareadersValue* found = nullptr;
  for (std::string_view key : {"日期", "date", "statDate", "metric_date"}) {
    const SareadersValue* member = jsonstrict::Member(row, key);
    // The first non-null key decides. If its text turns out to be unreadable the row has no
    // period, even when a later key holds a good date.
    if (member != nullptr && !member->is_null()) {
      found = member;
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  std::string text = localStoreAnalyticsBundleText(*found);
  if (text.empty()) return std::nullopt;
  // Without a separator both ends stay the whole text, which makes a period of one day. Both are
  // views into `text`, so it must not change before the result is built.
  std::string_view start = text, end = text;
  // The hyphen needs its surrounding spaces, otherwise the hyphens inside the dates themselves
  // would split the text.
  for (std::string_view sep : {"~", "至", " - "}) {
    std::size_t at = text.find(sep);
    if (at != std::string::npos) {
      start = std::string_view(text).substr(0, at);
      end = std::string_view(text).substr(at + sep.size());
      break;
    }
  }
  // Ten characters are enough for a date and drop a time behind it: "2025-03-05 00:00:00" is read
  // as "2025-03-05".
  start = sareadersFirstRunes(strutil::TrimView(start), 10);
  end = sareadersFirstRunes(strutil::TrimView(end), 10);
  auto startDay = storedata::parseAnalysisBriefDate(start);
  auto endDay = storedata::parseAnalysisBriefDate(end);
  // A reversed period is refused; equal ends are a valid single day.
  if (!startDay || !endDay || *endDay < *startDay) return std::nullopt;
  return LocalStoreAnalyticsAdsPeriodValue{
      std::string(start), storedata::formatAnalysisBriefDate(*endDay + sareaders_chrono::days(1)), text};
}

// The period carries only its exclusive end, so the last day is found by stepping back one:
// "2025-03-01~2025-03-07" has the exclusive end 2025-03-08 and the metric date 2025-03-07.
std::optional<std::string> localStoreAnalyticsAdsMetricDate(const SareadersValue& row) {
  auto period = localStoreAnalyticsAdsPeriod(row);
  if (!period) return std::nullopt;
  auto end = storedata::parseAnalysisBriefDate(period->endExclusive);
  return storedata::formatAnalysisBriefDate(*end - sareaders_chrono::days(1));
}

std::string localStoreAnalyticsInclusiveEndToExclusive(std::string_view date) {
  auto day = storedata::parseAnalysisBriefDate(strutil::TrimView(date));
  if (!day) return {};
  return storedata::formatAnalysisBriefDate(*day + sareaders_chrono::days(1));
}

bool localStoreAnalyticsIsDate(std::string_view text) {
  // Checked on the raw text because the helper called at the end trims its input and would let
  // surrounding spaces pass.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // An impossible day (2025-02-30) has no following day.
  return !localStoreAnalyticsInclusiveEndToExclusive(text).empty();
}

std::optional<std::string> localStoreAnalyticsBusinessKeyValue(const SareadersValue& row, const SareadersValue& params,
                                                               std::string_view key) {
  if (key == "ads_row_key") {
    try {
      jsonstrict::EncodeOptions options;
      // Sorted keys make the hash independent of member order. Changing any of these options
      // changes the row keys of rows they affect, which then no longer match keys made earlier.
      options.sort_keys = true;
      options.escape_html = true;
      return strutil::SHA256Hex(jsonstrict::Encode(row, options));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // A key without aliases is looked up under its own name. `own` must live as long as
  // `candidates`, which may refer to it.
  std::vector<std::string_view> own{key};
  const auto* aliases = sareadersAliases(key);
  const auto& candidates = aliases != nullptr ? *aliases : own;
  // Row and parameters are both asked for one alias before the next is tried, so a parameter under
  // an early alias beats a row value under a later one. With row {"order_id":"  ","id":5} and
  // parameter orderId "P-9", the order_id is "P-9", not "5".
  for (std::string_view candidate : candidates) {
    if (std::string text = localStoreAnalyticsIDString(localStoreAnalyticsPathValue(row, candidate)); !text.empty()) {
      return text;
    }
    if (params.is_object()) {
      // Parameters are read by direct member name; a dotted candidate is not followed into them.
      if (std::string text = localStoreAnalyticsIDString(jsonstrict::Member(params, candidate)); !text.empty()) {
        return text;
      }
    }
  }
  return std::nullopt;
}

errors::Error invalidLocalStoreAnalyticsSourceShapeWithHint(std::string_view subject, std::string_view subreason,
                                                            std::string_view hint) {
  errors::Options options{errors::WithReason(reasons::kSourceContractInvalid), errors::WithSubreason(std::string(subreason))};
  // A blank hint is left out altogether, so the error does not carry a hint made of spaces.
  if (!strutil::Blank(hint)) options.push_back(errors::WithHint(std::string(hint)));
  return errors::NewValidation(
      fmt::format("source adapter {} response did not match its frozen business shape", strutil::Quote(subject)),
      options);
}

}  // namespace sellbox::storeengine
