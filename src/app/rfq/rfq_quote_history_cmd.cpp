// `rfq quote-history`: the seller's quotes of a date range in the business
// zone, fetched page by page within one time limit, without duplicates,
// newest first, optionally filtered by a keyword, counted, and written as a
// raw data file and a Markdown report.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "app/frame/output/json_envelope.hpp"
#include "app/rfq/command_frame.hpp"
#include "app/rfq/commands.hpp"
#include "app/rfq/lookup.hpp"
#include "app/rfq/reasons.hpp"
#include "biztime/zone.hpp"
#include "cli/tool_run.hpp"
#include "app/frame/commands/no_args_command.hpp"
#include "cobracmd/command.hpp"
#include "cobracmd/flags.hpp"
#include "ctx/time_limit.hpp"
#include "errors/reasons.hpp"
#include "errors/registry.hpp"
#include "errors/try.hpp"
#include "jsonstrict/json.hpp"
#include "output/files.hpp"
#include "pathutils/input.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/strutil.hpp"
#include "biztime/dates.hpp"

namespace sellbox::app::rfq {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxRangeDays = 90;
constexpr auto kHistoryTimeLimit = std::chrono::seconds(120);
constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of a civil date, and back.
std::int64_t civilDays(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d))
      .time_since_epoch()
      .count();
}

// The inverse of civilDays: 0 gives 1970-01-01 and -1 gives 1969-12-31.
std::string civilText(std::int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Reads exactly n digits, with no sign or blank, and leaves `out` untouched on failure. The length
// test comes first, so a caller may pass a position near or past the end of the text. Callers ask
// for 2 or 4 digits, which an int holds easily.
bool parsedDigitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!strutil::IsASCIIDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Local seconds since 1970-01-01 of "YYYY-MM-DD" at the start of `at`, with
// the date checked against the calendar.
std::optional<std::int64_t> parseDate(std::string_view s, std::size_t at = 0) {
  int y = 0, m = 0, d = 0;
  // The order of the tests protects the indexing: the length is checked before s[at + 4] and s[at
  // + 7] are read. Text after the tenth character is ignored, so "2024-05-01 09:30" yields its
  // date; a caller that wants a bare date must check the size itself.
  if (!parsedDigitsAt(s, at, 4, y) || s.size() < at + 10 || s[at + 4] != '-' || !parsedDigitsAt(s, at + 5, 2, m) ||
      s[at + 7] != '-' || !parsedDigitsAt(s, at + 8, 2, d)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits in the right places still allow 2024-02-30 or month 13. ok() refuses those, and a month
  // or day of zero.
  if (!ymd.ok()) return std::nullopt;
  return civilDays(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * kDay;
}

// "HH:MM" or "HH:MM:SS" at `at`; seconds of the day and the end.
std::optional<std::pair<std::int64_t, std::size_t>> parseClock(std::string_view s, std::size_t at, bool seconds) {
  int h = 0, mi = 0, se = 0;
  if (!parsedDigitsAt(s, at, 2, h) || s.size() < at + 5 || s[at + 2] != ':' || !parsedDigitsAt(s, at + 3, 2, mi)) {
    return std::nullopt;
  }
  // The end position lets the caller tell a full match from a prefix: "09:30:15" read without
  // seconds ends after "09:30", and the caller sees that text is left over.
  std::size_t end = at + 5;
  if (seconds) {
    if (s.size() < at + 8 || s[at + 5] != ':' || !parsedDigitsAt(s, at + 6, 2, se)) return std::nullopt;
    end = at + 8;
  }
  // 23:59:59 is the latest time accepted, so a leap second written 23:59:60 is refused. For 09:30
  // the result is 9 * 3600 + 30 * 60 = 34200.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return std::make_pair(static_cast<std::int64_t>(h) * 3600 + mi * 60 + se, end);
}

// Takes "Z" or the form "+HH:MM" and nothing else; "+0800" and "z" give no value. The result is
// what must be subtracted from local time to reach UTC: "+08:00" gives 28800 and "-05:30" gives
// -19800.
std::optional<std::int64_t> parseZoneDesignator(std::string_view s) {
  if (s == "Z") return 0;
  int h = 0, m = 0;
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !parsedDigitsAt(s, 1, 2, h) || s[3] != ':' ||
      !parsedDigitsAt(s, 4, 2, m)) {
    return std::nullopt;
  }
  const std::int64_t offset = static_cast<std::int64_t>(h) * 3600 + m * 60;
  return s[0] == '-' ? -offset : offset;
}

}  // namespace

// --- zone and dates ------------------------------------------------------------------

BusinessZone quoteHistoryZone(const ZoneLookup& lookup) {
  constexpr std::string_view kZoneName = "Asia/Shanghai";
  std::optional<BusinessZone> found;
  if (lookup) {
    found = lookup(kZoneName);
  } else if (auto zone = biztime::LoadZone(kZoneName)) {
    // Both functions below hold a share of the zone. They leave this function inside BusinessZone,
    // so a zone owned by the local scope would be gone when they are called.
    auto shared = std::make_shared<biztime::Zone>(std::move(*zone));
    found = BusinessZone{shared->Name(), [shared](std::int64_t utc) { return shared->OffsetAt(utc); },
                            [shared](std::int64_t local) { return shared->ToUTC(local); }};
  }
  if (found) return *found;
  constexpr std::int64_t kCST = biztime::kChatCSTOffsetSeconds;
  return {"CST", [](std::int64_t) { return kCST; }, [](std::int64_t local) { return local - kCST; }};
}

std::expected<QuoteHistoryRange, errors::Error> resolveQuoteHistoryRange(std::string_view startFlag,
                                                                              std::string_view endFlag,
                                                                              std::chrono::system_clock::time_point now,
                                                                              const BusinessZone& zone) {
  const std::int64_t utc = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t local = utc + zone.offsetAt(utc);
  // Integer division rounds toward zero, so times before 1970 are rounded down by hand: local = -1
  // gives -((1 + 86399) / 86400) = -1, the day 1969-12-31, where plain division would give day 0.
  const std::int64_t today = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
  QuoteHistoryRange range;
  range.end = endFlag.empty() ? civilText(today) : std::string(endFlag);
  // Today and the six days before it make seven calendar days: with today at 2024-05-10 the start
  // is 2024-05-04. The default start is counted from today even when an end date was given.
  range.start = startFlag.empty() ? civilText(today - 6) : std::string(startFlag);
  // parseDate lets trailing text pass, so it is the size test that refuses "2024-05-01 10:00" as a
  // flag value.
  const auto exact = [](const std::string& text) -> std::optional<std::int64_t> {
    if (text.size() != 10) return std::nullopt;
    return parseDate(text);
  };
  const auto start = exact(range.start);
  if (!start) {
    return std::unexpected(errors::NewValidation("invalid start-date format, expected YYYY-MM-DD",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  const auto end = exact(range.end);
  if (!end) {
    return std::unexpected(errors::NewValidation("invalid end-date format, expected YYYY-MM-DD",
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // The distance runs from midnight to midnight: 2024-01-01 to 2024-03-31 is 90 and passes, to
  // 2024-04-01 is 91 and is refused. A reversed range gives a negative number, gets through here
  // and is caught by the next test.
  const double days = static_cast<double>(zone.toUTC(*end) - zone.toUTC(*start)) / 3600.0 / 24.0;
  if (days > static_cast<double>(kMaxRangeDays)) {
    return std::unexpected(errors::NewValidation(fmt::format("date range exceeds {} days maximum", kMaxRangeDays),
                                                 {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  // A reversed range would be sent as asked and come back empty, which
  // reads as "no quotes": refuse it instead.
  if (*end < *start) {
    return std::unexpected(errors::NewValidation(
        fmt::format("end-date {} is before start-date {}", range.end, range.start),
        {errors::WithReason(reasons::kInvalidParameterValue)}));
  }
  return range;
}

// Gives a record's time as "YYYY-MM-DD HH:MM" in the business zone. A number above 10^12 is taken
// as milliseconds since 1970. Smaller numbers and plain text come back as text cut to 16
// characters, so "2024-05-01 09:30:15" becomes "2024-05-01 09:30". Deduplication, sorting and the
// counts per day all work on this form.
std::string formatDateField(const Json& value, const BusinessZone& zone) {
  const std::string text = anyString(value);
  if (text.empty()) return "";
  std::optional<std::int64_t> millis;
  // Integers are tried first because they parse exactly. from_chars has to use up the whole text:
  // for "1.7e12" it stops at the dot, and the value is left to the floating-point branches.
  if (jsonstrict::IsNumberLiteral(value) || value.is_number_integer()) {
    std::int64_t n = 0;
    const std::string digits = value.is_number_integer() ? text : jsonstrict::NumberText(value);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 1'000'000'000'000) millis = n;
  }
  if (!millis && value.is_number_float()) {
    const double d = value.get<double>();
    // The upper bound stays under 2^63, about 9.22e18, because casting a larger double to int64 is
    // undefined. NaN fails both comparisons and falls through to the text form.
    if (d > 1e12 && d < 9.2e18) millis = static_cast<std::int64_t>(d);
  }
  // Catches numbers held as literal text with a fraction or an exponent, such as 1.7e12, under the
  // same bounds as above.
  if (!millis && jsonstrict::IsNumberLiteral(value) && !millis) {
    double d = 0;
    const std::string digits = jsonstrict::NumberText(value);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (ec == std::errc() && end == digits.data() + digits.size() && d > 1e12 && d < 9.2e18) {
      millis = static_cast<std::int64_t>(d);
    }
  }
  if (millis) {
    const std::int64_t utc = *millis >= 0 ? *millis / 1000 : -((-*millis + 999) / 1000);
    const std::int64_t local = utc + zone.offsetAt(utc);
    const std::int64_t day = local >= 0 ? local / kDay : -((-local + kDay - 1) / kDay);
    // With an offset of 28800, 1714555800123 ms gives utc 1714555800, local 1714584600, day 19844
    // and secs 63000, shown as 2024-05-01 17:30. The seconds within the minute are dropped.
    const std::int64_t secs = local - day * kDay;
    return fmt::format("{} {:02d}:{:02d}", civilText(day), secs / 3600, (secs % 3600) / 60);
  }
  return text.size() > 16 ? text.substr(0, 16) : text;
}

// Gives UTC seconds, or nothing if the text fits none of the forms, in which case
// sortQuoteHistoryItems places the record after the dated ones. Text without a zone is read in the
// business zone, text with Z or an offset by that offset, so both kinds can be compared.
std::optional<std::int64_t> parseQuoteHistorySortTime(std::string_view raw, const BusinessZone& zone) {
  const std::string_view s = strutil::TrimView(raw);
  // 16 is the length of "YYYY-MM-DD HH:MM", the shortest form accepted, so s[10] and the clock
  // after it can be read below.
  if (s.size() < 16) return std::nullopt;
  const auto date = parseDate(s);
  if (!date) return std::nullopt;
  const auto inZone = [&](std::int64_t local) { return zone.toUTC(local); };
  if (s[10] == ' ') {
    // The clock must reach the end of the text. "2024-05-01 09:30:15" fails the round without
    // seconds and passes the one with them; trailing characters fail both.
    for (bool seconds : {false, true}) {
      auto clock = parseClock(s, 11, seconds);
      if (clock && clock->second == s.size()) return inZone(*date + clock->first);
    }
    return std::nullopt;
  }
  if (s[10] != 'T') return std::nullopt;
  // Fraction digits are skipped, so 2024-05-01T09:30:00.250+08:00 becomes 01:30:00 UTC of that
  // day. If no zone designator follows, the loop below reads the text in the business zone, but
  // there a fraction leaves characters over and gives no value.
  if (auto clock = parseClock(s, 11, true)) {
    std::size_t at = clock->second;
    if (at < s.size() && s[at] == '.') {
      ++at;
      while (at < s.size() && strutil::IsASCIIDigit(s[at])) ++at;
    }
    if (auto offset = parseZoneDesignator(s.substr(at))) return *date + clock->first - *offset;
  }
  for (bool seconds : {false, true}) {
    auto clock = parseClock(s, 11, seconds);
    if (clock && clock->second == s.size()) return inZone(*date + clock->first);
  }
  return std::nullopt;
}

// --- records ----------------------------------------------------------------------------

Json quoteHistoryItemJSON(const QuoteHistoryItem& item) {
  Json out = Json::object();
  out["rfqId"] = item.RfqID;
  out["rfqTitle"] = item.RfqTitle;
  out["rfqUrl"] = item.RfqURL;
  out["rfqCreateTime"] = item.RfqCreateTime;
  out["buyerName"] = item.BuyerName;
  out["buyerLevel"] = item.BuyerLevel;
  out["buyerCountry"] = item.BuyerCountry;
  out["quoteId"] = item.QuoteID;
  out["quoteTitle"] = item.QuoteTitle;
  out["quoteUrl"] = item.QuoteURL;
  out["quoteCreateTime"] = item.QuoteCreateTime;
  out["loginId"] = item.LoginID;
  out["documentaryStatus"] = item.DocumentaryStatus;
  out["quotationTags"] = item.QuotationTags;
  // An empty label list is written as null, so a reader of the raw file must expect null or an
  // array here.
  out["quotationTagLabels"] = item.QuotationTagLabels.empty() ? Json() : Json(item.QuotationTagLabels);
  return out;
}

namespace {

// A missing text field becomes an empty string and a missing id becomes null. The ids stay JSON
// values so that the output can write them back with the type they came in, a number as a number
// and a string as a string.
QuoteHistoryItem historyRecord(const Json& raw, const BusinessZone& zone) {
  QuoteHistoryItem r;
  const auto text = [&](const char* key) { return anyString(member(raw, key)); };
  const auto value = [&](const char* key) {
    const Json* v = member(raw, key);
    return v != nullptr ? *v : Json();
  };
  r.RfqID = value("rfqId");
  r.RfqTitle = text("rfqTitle");
  r.RfqURL = text("rfqUrl");
  r.RfqCreateTime = formatDateField(value("rfqCreateTime"), zone);
  r.BuyerName = text("buyerName");
  r.BuyerLevel = text("buyerLevel");
  r.BuyerCountry = text("buyerCountry");
  r.QuoteID = value("quoteId");
  r.QuoteTitle = text("quoteTitle");
  r.QuoteURL = text("quoteUrl");
  r.QuoteCreateTime = formatDateField(value("quoteCreateTime"), zone);
  r.LoginID = text("loginId");
  r.DocumentaryStatus = text("documentaryStatus");
  const Json tags = value("quotationTags");
  // Tags that are not an array are ignored. The labels are then derived from the tags the record
  // holds, not from the raw value, so the two fields agree.
  if (tags.is_array()) r.QuotationTags = tags;
  r.QuotationTagLabels = quoteHistoryTagLabels(r.QuotationTags);
  return r;
}

}  // namespace

// An answer this command cannot read is the service's: an invalid response,
// its cause shown in the message.
errors::Error quoteHistoryMalformedResponseError(std::string_view detail) {
  return errors::NewAPI(fmt::format("RFQ quote history upstream returned malformed response: {}", detail),
                        {errors::WithReason(reasons::kMcpInvalidResponse),
                         errors::WithDetails({{"cause", fmt::format("malformed response: {}", detail)}})});
}

// Code and message are optional and may come under several spellings; each is attached only when
// found. The upstream-rejected reason also matters further on: shouldPreserveQuoteHistoryMCPError
// turns it down, so on the first page this error is wrapped once more by
// newQuoteHistoryQueryError.
errors::Error quoteHistoryBusinessResponseError(const Json& reply) {
  static constexpr std::string_view codeKeys[] = {"errorCode", "error_code", "code"};
  static constexpr std::string_view messageKeys[] = {"errorMsg", "errorMessage", "error_message", "message"};
  const std::string code = firstText(reply, codeKeys);
  const std::string message = firstText(reply, messageKeys);
  errors::Options options = {errors::WithReason(reasons::kMcpUpstreamRejected)};
  if (!code.empty()) {
    errors::ServerDiagnostics diag;
    diag.ServerErrorCode = code;
    options.push_back(errors::WithServerDiag(diag));
  }
  if (!message.empty()) options.push_back(errors::WithUpstreamMessage(message));
  return errors::NewAPI("RFQ quote history upstream returned success=false", options);
}

// Reads the reply from the outside in: an inner envelope, then a refusal, then the page itself,
// and last JSON carried as text in "content". The refusal test must come before the page is read,
// or a reply with success=false and a list beside it would pass as a page.
std::expected<QuoteHistoryPage, errors::Error> parseQuoteHistoryResponse(const Json& reply,
                                                                           const BusinessZone& zone) {
  if (!reply.is_object()) return std::unexpected(quoteHistoryMalformedResponseError("root payload must be an object"));
  const Json* data = member(reply, "data");
  if (data != nullptr && data->is_object()) {
    // A boolean "success" inside "data" marks another envelope. The inner object is then read in
    // place of the whole reply, and its own flag decides. Each step goes one level deeper, so the
    // recursion ends with the nesting.
    if (const Json* inner = member(*data, "success"); inner != nullptr && inner->is_boolean()) {
      const Json unwrapped = *data;
      return parseQuoteHistoryResponse(unwrapped, zone);
    }
  }
  // Only a boolean false is a refusal. A missing flag, or one of another type, goes on to the
  // data.
  if (const Json* s = member(reply, "success"); s != nullptr && s->is_boolean() && !s->get<bool>()) {
    return std::unexpected(quoteHistoryBusinessResponseError(reply));
  }
  // The gateway may already have taken the page out of the tool's own
  // success envelope; such a page is read as the data object itself.
  if ((data == nullptr || !data->is_object()) && reply.contains("list")) data = &reply;
  if (data != nullptr && data->is_object()) {
    QuoteHistoryPage page;
    page.totalNum = anyInt(member(*data, "totalNum"));
    // hasTotalPage keeps a missing page count apart from a given one; the pagination relies on the
    // count only if it was given and is positive.
    std::tie(page.totalPage, page.hasTotalPage) = optionalInt(*data, "totalPage");
    const Json* list = member(*data, "list");
    if (list == nullptr || !list->is_array()) {
      return std::unexpected(quoteHistoryMalformedResponseError("data.list must be an array"));
    }
    for (const Json& element : *list) {
      // Elements that are not objects are dropped without an error. A page of nothing else ends up
      // with no records, which the pagination takes for the end.
      if (element.is_object()) page.records.push_back(historyRecord(element, zone));
    }
    return page;
  }
  if (const Json* content = member(reply, "content"); content != nullptr && content->is_array()) {
    for (const Json& entry : *content) {
      if (!entry.is_object()) continue;
      const Json* type = member(entry, "type");
      const Json* text = member(entry, "text");
      if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) continue;
      // The first text entry that decodes to an object is read as a reply of its own, and its
      // outcome, page or error, is final. Entries that are not JSON are passed over, so a plain
      // sentence ahead of the data does no harm.
      auto decoded = jsonstrict::Decode(text->get_ref<const std::string&>());
      if (decoded && decoded->is_object()) return parseQuoteHistoryResponse(*decoded, zone);
    }
  }
  return std::unexpected(quoteHistoryMalformedResponseError("missing data object"));
}

// The prefixes keep the two kinds of key from colliding. Without a quote id, the RFQ id and the
// formatted time stand in for it; that time has minutes as its finest unit, so two such quotes on
// one RFQ in the same minute share a key.
std::string quoteHistoryDedupKey(const QuoteHistoryItem& item) {
  const std::string quote = anyString(item.QuoteID);
  if (!quote.empty()) return "q:" + quote;
  return fmt::format("r:{}_{}", textForm(item.RfqID), item.QuoteCreateTime);
}

void sortQuoteHistoryItems(std::vector<QuoteHistoryItem>& items, const BusinessZone& zone) {
  // Time and id are worked out once per record, since a comparison sort would otherwise parse them
  // again on each comparison.
  struct Keyed {
    std::optional<std::int64_t> time;
    std::string quoteID;
    QuoteHistoryItem item;
  };
  std::vector<Keyed> rows;
  rows.reserve(items.size());
  for (QuoteHistoryItem& item : items) {
    // Braces evaluate their parts from left to right, so the time and id are read before the
    // record is moved. Moving the record to an earlier place in the list would read from an
    // emptied one.
    rows.push_back({parseQuoteHistorySortTime(item.QuoteCreateTime, zone), anyString(item.QuoteID), std::move(item)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    // Readable times come first, newest on top, followed by records without one. Ties go by the
    // time text and then by quote id, both descending as text, so id "9" comes before "10". The
    // tests must keep forming one consistent order, which stable_sort requires.
    if (a.time && b.time && *a.time != *b.time) return *a.time > *b.time;
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.item.QuoteCreateTime == b.item.QuoteCreateTime) return a.quoteID > b.quoteID;
    return a.item.QuoteCreateTime > b.item.QuoteCreateTime;
  });
  items.clear();
  for (Keyed& row : rows) items.push_back(std::move(row.item));
}

QuoteHistoryStats buildQuoteHistoryStats(const std::vector<QuoteHistoryItem>& items) {
  QuoteHistoryStats stats;
  for (const QuoteHistoryItem& item : items) {
    // A record without a time is left out of the dates but still counted by status and account,
    // where "-" stands for an empty value. The dates can therefore add up to less than the other
    // two. The first ten characters are the day: "2024-05-01 09:30" counts under "2024-05-01".
    if (!item.QuoteCreateTime.empty()) ++stats.ByDate[item.QuoteCreateTime.substr(0, 10)];
    ++stats.ByStatus[item.DocumentaryStatus.empty() ? std::string("-") : item.DocumentaryStatus];
    ++stats.ByAccount[item.LoginID.empty() ? std::string("-") : item.LoginID];
  }
  return stats;
}

// --- errors of a page ------------------------------------------------------------------------

std::string quoteHistoryRegisteredReason(std::string_view reason, const errors::Error& cause) {
  const std::string trimmed = strutil::Trim(reason);
  if (errors::LookupReason(trimmed) != nullptr) return trimmed;
  // A word of this family's own: the cause's registered reason (a refusal
  // stays a refusal, 11, as in the catalog commands), else unclassified.
  if (const errors::Structured* s = cause ? cause.Find() : nullptr;
      s != nullptr && !s->Reason.empty() && errors::LookupReason(s->Reason) != nullptr) {
    return s->Reason;
  }
  return std::string(reasons::kMcpUnclassifiedError);
}

// Decides whether an error goes out unchanged. A server error code or one of the three refusal
// reasons rules that out first, whatever the registry says about the reason; after that, only
// reasons registered for layer "mcp" and phase "mcp_call" qualify.
bool shouldPreserveQuoteHistoryMCPError(const errors::Error& err) {
  const errors::Structured* s = err.Find();
  if (s == nullptr || !s->ServerDiag.ServerErrorCode.empty()) return false;
  if (s->Reason == reasons::kMcpUpstreamRejected || s->Reason == reasons::kBusinessError || s->Reason == reasons::kBackendBusinessError) {
    return false;
  }
  const errors::ReasonSpec* spec = errors::LookupReason(strutil::Trim(s->Reason));
  return spec != nullptr && spec->Layer == "mcp" && spec->Phase == "mcp_call";
}

// Builds the error for a failed first page. The original stays attached as the cause, and its
// operation, server key, diagnostics and upstream message are copied up only where they are set,
// so the new error carries no blank fields.
errors::Error newQuoteHistoryQueryError(const errors::Error& err, bool contextEnded) {
  if (shouldPreserveQuoteHistoryMCPError(err)) return err.FindError();
  const std::string reason = classifyError(err, contextEnded);
  const std::string registered = quoteHistoryRegisteredReason(reason, err);
  errors::Options options = {errors::WithReason(registered), errors::WithCause(err)};
  // Added only when the registry led to another word, so that the finer classification is not
  // lost.
  if (registered != reason) options.push_back(errors::WithSubreason(reason));
  if (const errors::Structured* s = err.Find()) {
    if (!s->Operation.empty()) options.push_back(errors::WithOperation(s->Operation));
    if (!s->ServerKey.empty()) options.push_back(errors::WithServerKey(s->ServerKey));
    if (!s->ServerDiag.IsEmpty()) options.push_back(errors::WithServerDiag(s->ServerDiag));
    if (!s->UpstreamMessage.empty()) options.push_back(errors::WithUpstreamMessage(s->UpstreamMessage));
    // Carried over only if the cause states it. An explicit false is passed on as false, while an
    // unset value stays unset.
    if (const errors::RetryableResult r = errors::RetryableValue(err); r.set) {
      options.push_back(errors::WithRetryable(r.retryable));
    }
  }
  const std::string message = "quote history query failed: " + reason;
  return registered == reason ? errors::NewValidation(message, options) : errors::NewAPI(message, options);
}

// Text for a failure on a later page, which is reported as data beside the records rather than
// returned as an error. A known operation is put in front in brackets.
std::string quoteHistoryErrorMessage(const errors::Error& err) {
  if (const errors::Structured* s = err.Find()) {
    if (!s->Operation.empty()) return strutil::Trim(fmt::format("[{}] {}", s->Operation, s->Message));
    return strutil::Trim(s->Message);
  }
  return strutil::Trim(err.Text());
}

// Walks the pages from 1 upward. Only a failed first page is returned as an error. A later
// failure, the time limit or the page cap ends the walk with the records gathered so far,
// sourceComplete set to false and nextPage naming the page to go on from.
std::expected<QuoteHistoryPagination, errors::Error> paginateRFQQuoteHistory(
    const ctx::Context& context, const ToolCaller& call, std::int64_t maxPages, std::int64_t pageSize,
    const Json& baseParams, const BusinessZone& zone) {
  QuoteHistoryPagination out;
  std::set<std::string> seen;
  const auto ended = [&] { return context.StopToken().stop_requested(); };
  for (std::int64_t page = 1; page <= maxPages; ++page) {
    // Tested before each call, so no new page is requested once time is up. A call cut off while
    // running comes back as an error instead and is handled below.
    if (ended()) {
      out.sourceComplete = false;
      out.stoppedReason = "timeout";
      out.nextPage = page;
      return out;
    }
    Json params = cloneParams(baseParams);
    params["currentPage"] = page;
    params["pageSize"] = pageSize;
    std::expected<Json, errors::Error> reply = call(context, params);
    std::expected<QuoteHistoryPage, errors::Error> parsed =
        reply ? parseQuoteHistoryResponse(*reply, zone) : std::unexpected(reply.error());
    if (!parsed) {
      if (page == 1) return std::unexpected(newQuoteHistoryQueryError(parsed.error(), ended()));
      out.sourceComplete = false;
      out.stoppedReason = "page_error";
      out.nextPage = page;
      out.failedPage = page;
      out.pageErrorReason = classifyError(parsed.error(), ended());
      out.pageErrorMessage = quoteHistoryErrorMessage(parsed.error());
      return out;
    }
    // The source's own total, taken from the first page alone. It need not match the number of
    // records kept, because duplicates are dropped and the walk may stop early.
    if (page == 1) out.totalRecords = parsed->totalNum;
    for (QuoteHistoryItem& record : parsed->records) {
      // The key is built before the record is moved, and only a new key moves it. Moving elements
      // does not change the length of parsed->records, so the emptiness test below still sees what
      // the page brought, duplicates included.
      if (seen.insert(quoteHistoryDedupKey(record)).second) out.records.push_back(std::move(record));
    }
    // The end is a page without records or the last page by a positive totalPage. Without a usable
    // count, a source of 3 pages takes a fourth call, which returns the empty page.
    if (parsed->records.empty() || (parsed->hasTotalPage && parsed->totalPage > 0 && page >= parsed->totalPage)) {
      return out;
    }
    // The cap is tested after the end of the data, so reaching both at once counts as complete:
    // with maxPages = 30, a totalPage of 30 returns above, while 31 stops here with nextPage = 31.
    if (page >= maxPages) {
      out.sourceComplete = false;
      out.stoppedReason = "max_pages_reached";
      out.nextPage = page + 1;
      return out;
    }
  }
  return out;
}

// --- the command ---------------------------------------------------------------------------------

namespace {

Json statsJSON(const QuoteHistoryStats& stats) {
  const auto counts = [](const std::map<std::string, std::int64_t>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  return Json{{"by_date", counts(stats.ByDate)}, {"by_status", counts(stats.ByStatus)},
              {"by_account", counts(stats.ByAccount)}};
}

std::expected<void, errors::Error> runRFQQuoteHistory(cobracmd::Command& cmd, const BatchCatalogLoader& load,
                                                      const QuoteHistoryOptions& options) {
  const std::string dir = options.OutputDir.empty() ? std::string(".") : options.OutputDir;
  // Checked before the catalog is loaded or anything is called.
  if (auto usable = pathutils::CheckDirectoryPath(dir, /*mustExist=*/false,
                                                  "Point --output-dir at a directory (or one to create), then retry.");
      !usable) {
    return std::unexpected(usable.error());
  }
  const BusinessZone zone = quoteHistoryZone();
  SELLBOX_ASSIGN_OR_RETURN(QuoteHistoryRange range, resolveQuoteHistoryRange(options.StartDate, options.EndDate,
                                                                                   std::chrono::system_clock::now(),
                                                                                   zone));
  const ctx::Context context = cli::CommandContext();
  SELLBOX_ASSIGN_OR_RETURN(LoadedCatalog catalog, load(context));
  std::optional<ToolCaller> tool = findCatalogTool(catalog, kQuoteHistoryTool);
  if (!tool) {
    return std::unexpected(errors::NewValidation(
        "RFQ quote history tool not found in catalog",
        {errors::WithReason(reasons::kToolNotFound),
         errors::WithHint("Run `sellbox schema --search rfq-quote-history` to check.")}));
  }
  // The directory is made only after the dates and the tool have been checked, so a run refused
  // for either leaves no new directory behind.
  if (auto made = pathutils::MkdirAll(dir, 0755); !made) {
    return std::unexpected(errors::Wrapf("create output dir", made.error()));
  }
  SELLBOX_ASSIGN_OR_RETURN(std::vector<const QuoteHistoryColumn*> columns,
                           resolveQuoteHistoryColumns(options.Columns));

  Json base = Json::object();
  // Both days are covered in full: the same date for start and end asks for everything from
  // 00:00:00 to 23:59:59 of that day.
  base["gmtCreateFrom"] = range.start + " 00:00:00";
  base["gmtCreateTo"] = range.end + " 23:59:59";
  if (!options.Status.empty()) base["documentaryStatus"] = options.Status;
  if (!options.LoginID.empty()) base["loginId"] = options.LoginID;
  QuoteHistoryPagination pages;
  {
    // The braces end the time limit with the last page: it covers the calls, and the sorting and
    // file writing that follow run outside it.
    ctx::TimeLimit limit(context, kHistoryTimeLimit);
    SELLBOX_ASSIGN_OR_RETURN(pages, paginateRFQQuoteHistory(limit.context(), *tool, options.MaxPages, options.PageSize,
                                                            base, zone));
  }
  // Counted after duplicates were dropped and before the keyword filter, so it can exceed the
  // number shown. The statistics below cover only the records shown.
  const std::size_t fetched = pages.records.size();
  sortQuoteHistoryItems(pages.records, zone);
  const std::string keyword = strutil::Trim(options.Keyword);
  const std::vector<QuoteHistoryItem> shown = filterQuoteHistoryItems(pages.records, keyword);
  const QuoteHistoryStats stats = buildQuoteHistoryStats(shown);

  std::string reportName;
  // With nothing to show, no report is written and reportName stays empty, which is how the
  // envelope signals it. The raw data file is written in either case.
  if (!shown.empty()) {
    reportName = std::string(kQuoteHistoryReportFile);
    if (auto w = writeQuoteHistoryReport((fs::path(dir) / reportName).string(), shown, range.start, range.end, keyword,
                                         columns);
        !w) {
      return std::unexpected(errors::Wrapf("write report", w.error()));
    }
  }
  Json columnKeys = Json::array();
  Json columnTitles = Json::array();
  for (const QuoteHistoryColumn* c : columns) {
    columnKeys.push_back(c->Key);
    columnTitles.push_back(c->Title);
  }
  Json items = Json::array();
  for (const QuoteHistoryItem& item : shown) items.push_back(quoteHistoryItemJSON(item));
  Json meta = Json::object();  // keys in alphabetical order, as the file lists them
  meta["columns"] = columnKeys;
  meta["displayRecords"] = static_cast<std::int64_t>(shown.size());
  meta["endDate"] = range.end;
  meta["failedPage"] = pages.failedPage;
  meta["fetchedRecords"] = static_cast<std::int64_t>(fetched);
  meta["filterKeyword"] = keyword;
  meta["nextPage"] = pages.nextPage;
  meta["pageErrorMessage"] = pages.pageErrorMessage;
  meta["pageErrorReason"] = pages.pageErrorReason;
  meta["sourceComplete"] = pages.sourceComplete;
  meta["startDate"] = range.start;
  meta["stoppedReason"] = pages.stoppedReason;
  meta["totalRecords"] = pages.totalRecords;
  Json raw = Json::object();
  raw["items"] = std::move(items);
  raw["meta"] = std::move(meta);
  if (auto w = output::WriteJSONFile((fs::path(dir) / kQuoteHistoryRawFile).string(), raw); !w) {
    return std::unexpected(errors::Wrapf("write raw data", w.error()));
  }

  const std::size_t n = shown.size();
  Json render = Json::object();
  // Up to 10 records are shown in full: 10 give "inline_all" with a limit of 10, 11 give
  // "preview_plus_md" with a limit of 5. The limit below must use the same thresholds as the mode.
  render["display_mode"] = n == 0 ? "empty" : n <= 10 ? "inline_all" : "preview_plus_md";
  render["main_table_limit"] = n == 0 ? 0 : n <= 10 ? static_cast<std::int64_t>(n) : 5;
  render["report_file"] = reportName;
  render["columns"] = columnKeys;
  render["display_columns"] = columnTitles;
  Json data = Json::object();
  data["total_records"] = pages.totalRecords;
  data["fetched_records"] = static_cast<std::int64_t>(fetched);
  data["display_records"] = static_cast<std::int64_t>(n);
  data["source_complete"] = pages.sourceComplete;
  // The envelope leaves these keys out when they are empty or zero, while the raw file's meta
  // lists them every time. Page numbers start at 1, so 0 can stand for "none".
  if (!pages.stoppedReason.empty()) data["stopped_reason"] = pages.stoppedReason;
  if (pages.nextPage != 0) data["next_page"] = pages.nextPage;
  if (pages.failedPage != 0) data["failed_page"] = pages.failedPage;
  if (!pages.pageErrorReason.empty()) data["page_error_reason"] = pages.pageErrorReason;
  if (!pages.pageErrorMessage.empty()) data["page_error_message"] = pages.pageErrorMessage;
  if (!keyword.empty()) data["filter_keyword"] = keyword;
  data["date_range"] = Json{{"start", range.start}, {"end", range.end}};
  data["statistics"] = statsJSON(stats);
  data["render_plan"] = std::move(render);
  data["files"] = Json{{"report", reportName}, {"raw_data", std::string(kQuoteHistoryRawFile)}};
  return writeSuccessEnvelopeJSONWithMeta(&cmd, data, nullptr);
}

}  // namespace

std::unique_ptr<cobracmd::Command> newRFQQuoteHistoryCommand(const WorkflowGroupInputs& inputs) {
  auto cmd = newNoArgsCommand(
      "quote-history", "Query RFQ quote history with auto-pagination, statistics, and report generation");
  // The flags are bound to the fields of this object and filled in after this function has
  // returned. It is therefore held by a shared pointer, which finishCommand receives along with
  // the command.
  auto options = std::make_shared<QuoteHistoryOptions>();
  cobracmd::FlagSet& f = cmd->Flags();
  f.StringVar(&options->StartDate, "start-date", "", "", "Start date (YYYY-MM-DD), default 7 days ago");
  f.StringVar(&options->EndDate, "end-date", "", "", "End date (YYYY-MM-DD), default today");
  f.StringVar(&options->Status, "status", "", "", "Documentary status filter");
  f.StringVar(&options->LoginID, "login-id", "", "", "Sub-account loginId filter");
  f.Int64Var(&options->MaxPages, "max-pages", "", 30, "Max pages to fetch");
  f.Int64Var(&options->PageSize, "page-size", "", 20, "Page size");
  f.StringVar(&options->OutputDir, "output-dir", "", ".", "Output directory");
  f.StringVar(&options->Columns, "columns", "", "", "Comma-separated report columns");
  f.StringVar(&options->Keyword, "keyword", "", "", "Keyword filter matched against RFQ title and quote title");
  StaticCommandContract contract;
  contract.ExitCodes = {gatewayTokenMissingExit(), gatewayUnreachableExit(),
                        {10, errors::reasons::kMcpUnclassifiedError, "The quote tool failed"},
                        {10, errors::reasons::kGatewayTimeout,
                         "The first page got no answer within --timeout: nothing was written; retry later"},
                        {12, errors::reasons::kMcpInvalidResponse,
                         "The quote tool answered in a shape that could not be read (details.cause says how)"},
                        {11, errors::reasons::kMcpUpstreamRejected,
                         "The quote tool refused the query (the subreason says why)"},
                        {11, errors::reasons::kMcpRateLimited,
                         "The quote tool's rate limit turned the first page away: nothing was written; run the same "
                         "command after error.retry_after_ms"}};
  // Written by hand, so a change to the envelope built in runRFQQuoteHistory has to be repeated
  // here. Keys that appear only at times, such as stopped_reason and next_page, are not listed.
  contract.OutputFields = {{"success", "boolean", "true"},
                           {"data.total_records", "integer", "Quotes the source holds for the period"},
                           {"data.fetched_records", "integer", "Quotes fetched"},
                           {"data.display_records", "integer", "Quotes shown"},
                           {"data.source_complete", "boolean", "Whether every page was fetched"},
                           {"data.date_range", "object", "The period (start, end)"},
                           {"data.statistics", "object", "Totals of the quotes"},
                           {"data.render_plan", "object", "How to show them"},
                           {"data.files", "object", "The report and raw data files"}};
  finishCommand(*cmd, inputs, options, runRFQQuoteHistory, std::move(contract));
  return cmd;
}

}  // namespace sellbox::app::rfq
