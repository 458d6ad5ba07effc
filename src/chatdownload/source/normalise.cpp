// The normalisation of source rows into stored records: value readers, source times, conversation and message
// records, message content and cards, canonical chat links, and the object candidates the store writes.
// A row that breaks the source contract is an error, not a skipped record; candidates are built record by record
// into their canonical text, so no stage of a day ever holds every record twice.
#include "chatdownload/source/normalise.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "strutil/rfc3339.hpp"
#include "strutil/url.hpp"
#include "objectcontract/errorkind.hpp"
#include "objectcontract/objects.hpp"
#include "objectstore/storage.hpp"
#include "chatdownload/source/record_schema.hpp"
#include "chatdownload/shared/request.hpp"
#include "chatdownload/source/internal/idn2lib.hpp"
#include "chatdownload/source/source_errors.hpp"
#include "strutil/strutil.hpp"
#include "biztime/dates.hpp"

namespace sellbox::chatdownload {

namespace oc = objectcontract;
namespace om = objectmodel;
using NormValue = jsonstrict::Value;

namespace {

// Order is priority: firstChatAnalysisTimeValue takes the first key holding a usable value. The
// same list serves stored messages, active-conversation messages and the check on whether
// latestMessage has its own time, so a change here moves all three together.
constexpr std::array<std::string_view, 4> kNormTimeKeys = {"timestamp", "sendTime", "sentAt", "time"};
constexpr std::array<std::string_view, 3> kNormMessageIdKeys = {"messageId", "msgId", "id"};

errors::Error normContract(std::string_view detail) { return SourceContractError(detail); }

// Succeeds only when the whole text is one decimal number in the range of T: "12x", "+12", "" and
// an overflowing value all fail. A failed call may still have written `out` ("12x" leaves 12
// there), so callers must use it only after true.
template <class T>
bool normParseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (s.front() == '-' || s.front() == '+') return false;
  } else {
    if (s.front() == '+') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Whole doubles in range; 2^63 itself is out of range.
bool normWholeInt64(double d, std::int64_t& out) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The upper test is >= because the largest int64, 2^63 - 1, has no exact double and rounds up to
  // 2^63. The lower bound, -2^63, is exact and allowed. Checking before the cast matters, since
  // casting an out-of-range double to an integer is undefined.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<std::int64_t>(d);
  return true;
}

const NormValue* normMember(const NormValue& row, std::string_view key) { return jsonstrict::Member(row, key); }

bool normPresentNonNull(const NormValue* v) { return v != nullptr && !v->is_null(); }

// The first of `keys` present with a non-null value.
const NormValue* normFirstNonNull(const NormValue& row, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const NormValue* v = normMember(row, k);
    if (normPresentNonNull(v)) return v;
  }
  return nullptr;
}

// A key whose value is null or blank does not end the search: {"messageId": " ", "id": 7} gives
// "7". An empty result means the row has no id, and callers then leave messageId out of the record
// instead of storing an empty one.
std::string normMessageId(const NormValue& row) {
  for (auto k : kNormMessageIdKeys) {
    const NormValue* v = normMember(row, k);
    if (!v) continue;
    std::string s = stringValue(v);
    auto t = strutil::TrimView(s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Days since 1970-01-01 for a civil date, or nullopt when the date is not real.
std::optional<std::chrono::sys_days> normCivil(int y, unsigned m, unsigned d) {
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // ok() refuses dates the calendar lacks, such as 30 February or month 13. Converting to sys_days
  // without it would give some other day or an unspecified one.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Reads exactly `n` digits from `pos`, and fails when the text ends too soon, so callers may ask
// for a field without checking the length first. Signs and spaces are not digits and fail as well.
bool normDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM" then optional ":SS"; returns the position after it.
std::optional<std::pair<ChatInstant, std::size_t>> normParseDateTime(std::string_view s, char sep, bool needSeconds) {
  int y, mo, d, h, mi, sec = 0;
  // The order of the tests keeps indexing in range: the size test comes before the first direct
  // read of `s`, and 16 is the length of "YYYY-MM-DD?HH:MM", so each fixed position up to 15
  // exists once it has passed.
  if (!normDigits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !normDigits(s, 5, 2, mo) || s[7] != '-' ||
      !normDigits(s, 8, 2, d) || s[10] != sep || !normDigits(s, 11, 2, h) || s[13] != ':' ||
      !normDigits(s, 14, 2, mi)) {
    return std::nullopt;
  }
  std::size_t pos = 16;
  if (pos < s.size() && s[pos] == ':') {
    if (!normDigits(s, 17, 2, sec)) return std::nullopt;
    pos = 19;
  } else if (needSeconds) {
    return std::nullopt;
  }
  // normDigits only guarantees two digits, so 24:00, minute 60 and a leap second written as :60
  // are refused here instead of rolling over into the next unit.
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto days = normCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  if (!days) return std::nullopt;
  ChatInstant t = std::chrono::time_point_cast<std::chrono::nanoseconds>(*days) + std::chrono::hours(h) +
                  std::chrono::minutes(mi) + std::chrono::seconds(sec);
  return std::make_pair(t, pos);
}

std::optional<ChatInstant> normParseRFC3339(std::string_view s) {
  auto t = strutil::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return ChatInstant(std::chrono::seconds(t->UnixSeconds) + std::chrono::nanoseconds(t->Nanos));
}

// For text without a zone, read as business time. The parse must end at the end of the text:
// "2024-05-01 08:30" stops at 16 and "2024-05-01 08:30:15" at 19, both equal to their lengths,
// while a trailing "Z" or fraction leaves characters over and is refused.
std::optional<ChatInstant> normParseLocal(std::string_view s) {
  auto parsed = normParseDateTime(s, ' ', false);
  if (!parsed || parsed->second != s.size()) return std::nullopt;
  // The fields were assembled as if they were UTC, so the business offset is subtracted to reach
  // the real instant. With an offset of +8 hours, for instance, 08:30 local would become 00:30
  // UTC.
  return parsed->first - biztime::kBusinessOffset;
}

std::expected<std::string, std::string> normQueryUnescape(std::string_view s) {
  // The error side is plain text, not an errors::Error, because CanonicalizeChatLink puts its own
  // "URL query is malformed" in front of it.
  if (auto decoded = strutil::QueryUnescape(s)) return std::move(*decoded);
  return std::unexpected(fmt::format("invalid URL escape \"{}\"", strutil::FirstBadEscape(s).value_or("%")));
}

// Host to ASCII for lookup: IDNA ToASCII under the UTS #46 lookup rules
// (non-transitional mapping, STD3 ASCII rules), which also folds case. The
// library's absence is an error of its own, not a refusal of the host.
std::expected<std::string, errors::Error> normHostToASCII(std::string_view host) {
  auto refused = [](std::string_view why) {
    return oc::ContractError(fmt::format("URL host is not valid IDNA: {}", why));
  };
  // The STD3 rules allow only letters, digits and hyphens of ASCII in a
  // label; the library maps some others away instead of refusing them.
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // A colon is left to the domain-name check that follows.
    if (c < 0x80 && !std::isalnum(c) && c != '-' && c != '.' && c != ':') {
      return std::unexpected(
          refused(fmt::format("disallowed character {} in host", strutil::Quote(std::string(1, ch)))));
    }
  }
  // Such a host comes from a bracketed literal like "[::1]" or from an extra colon as in
  // "a:b:443". It is returned unchanged, without loading the library, and CanonicalizeChatLink
  // then refuses it for the colon.
  if (host.find(':') != std::string_view::npos) return std::string(host);
  const chatdownload_internal::Idn2Lib& idn = chatdownload_internal::idn2lib();
  if (!idn.loaded) return std::unexpected(chatdownload_internal::idn2Unavailable(idn));
  // The library reads a NUL-terminated string, which a string_view does not promise, hence the
  // copy. An embedded NUL cannot cut the host short, because the loop above has already refused it
  // as a disallowed ASCII character.
  const std::string input(host);
  char* ascii = nullptr;
  const int rc = idn.idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&ascii),
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK) return std::unexpected(refused(idn.idn2_strerror(rc)));
  // The library allocated `ascii`, so the text is copied out first and the buffer is then released
  // with the library's own free function.
  std::string out(ascii);
  idn.idn2_free(ascii);
  return out;
}

// Records of this many bytes or more free enough to be worth handing back.
constexpr std::size_t kNormTrimAfterBytes = std::size_t{512} << 10;

// Declared ahead because normBuildCandidate calls it. `spans` must describe the text of each
// record inside `encoded`, without the commas and brackets.
std::expected<om::LatestObjectCandidate, errors::Error> normFinishCandidate(
    std::string_view kind, const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::string encoded, const std::vector<std::pair<std::size_t, std::size_t>>& spans);

std::expected<om::LatestObjectCandidate, errors::Error> normBuildCandidate(
    std::string_view kind, const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::vector<NormValue> records) {
  // The array's compact text, element by element, each record released as
  // soon as it is written: a copy into one array, or the records kept to the
  // end, would hold every record twice.
  std::string encoded = "[";
  // Offsets rather than views, since `encoded` may move its buffer while it grows and is later
  // moved into the finishing step. For the records {} and {"a":1} the text is [{},{"a":1}] and the
  // spans are (1, 2) and (4, 7).
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, size of each record's text
  spans.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) encoded += ',';
    const std::size_t at = encoded.size();
    encoded += jsonstrict::Encode(records[i]);
    // Swapping with a temporary destroys the record's tree at the end of this statement. The
    // record must already be encoded by then, and nothing after this may read records[i].
    NormValue().swap(records[i]);
    spans.emplace_back(at, encoded.size() - at);
  }
  encoded += ']';
  std::vector<NormValue>().swap(records);
  return normFinishCandidate(kind, key, window, dependencyKey, std::move(encoded), spans);
}

// The shared last stage for records that came as values and for those that came as ready text: it
// checks each record's text, wraps the array in the canonical object for `kind`, and hands the
// bytes on. A record that fails the check stops the whole candidate, before any canonical bytes
// are made.
std::expected<om::LatestObjectCandidate, errors::Error> normFinishCandidate(
    std::string_view kind, const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::string encoded, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  // The records' trees went in small blocks the heap keeps for later small
  // blocks; the canonical document about to be written is one large block
  // mapped of its own, so those pages would only stand idle beside it while
  // the other days in flight build theirs.
  if (encoded.size() >= kNormTrimAfterBytes) malloc_trim(0);
  // The records are checked as they will be stored, one at a time.
  std::vector<std::string_view> elements;
  elements.reserve(spans.size());
  for (const auto& [at, size] : spans) elements.push_back(std::string_view(encoded).substr(at, size));
  if (auto ok = validateChatRecordElements(kind, elements, window, chatResourceLimits()); !ok) {
    return std::unexpected(ok.error());
  }
  // The views point into `encoded`, which is moved into the object just below, so they are dropped
  // first, along with their memory.
  std::vector<std::string_view>().swap(elements);
  std::expected<std::string, errors::Error> bytes;
  // Any kind other than "conversation" is written as a message object, so a new kind would need a
  // branch of its own here.
  if (kind == "conversation") {
    bytes = oc::MarshalCanonicalConversationObject(oc::ConversationObject{1, key.Scope(), window, std::move(encoded)});
  } else {
    bytes = oc::MarshalCanonicalMessageObject(oc::MessageObject{1, key.Scope(), window, std::move(encoded)});
  }
  if (!bytes) return std::unexpected(bytes.error());
  return buildChatAnalysisCandidate(key, window, dependencyKey, std::move(*bytes));
}

}  // namespace

// --- times ---

std::string FormatChatTimestamp(ChatInstant instant) {
  return biztime::ClockText(instant, biztime::ClockFraction::Kept);
}

// An error kind of its own, built once on first use, so that a row with a valid time outside the
// window stays distinct from the contract errors that normContract makes for malformed rows.
const errors::Error& ErrSourceRowOutsideWindow() {
  static const errors::Error kind = oc::NewErrorKind("chat-analysis source row is outside requested window");
  return kind;
}

std::span<const std::string_view> chatAnalysisMessageTimeKeys() { return kNormTimeKeys; }

// --- value readers ---

std::string stringValue(const NormValue* value) {
  // A missing member and an explicit null both read as "", which lets callers pass the result of
  // normMember straight in and test only for emptiness.
  if (!value || value->is_null()) return "";
  return stringValue(*value);
}

std::string stringValue(const NormValue& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get_ref<const std::string&>();
  // Number literals are handled before the general cases so that their own text is returned and no
  // digits pass through a double, which would round long ids.
  if (jsonstrict::IsNumberLiteral(value)) return jsonstrict::NumberText(value);
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Ids may arrive as floats, so exponents are avoided: 1e15 becomes "1000000000000000" here,
    // and a fractional value such as 0.000001 is written in fixed form below, not as "1e-06".
    if (std::isfinite(d) && std::trunc(d) == d) return fmt::format("{:.0f}", d);
    std::array<char, 512> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf.data(), ptr);
    return fmt::format("{}", d);
  }
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_boolean()) return value.dump();
  return jsonstrict::Encode(value);
}

// The view points into the temporary string from stringValue, which lives until the end of this
// full expression. The copy must therefore be made in the same statement; storing the view first
// would leave it dangling.
std::string idString(const NormValue* value) { return std::string(strutil::TrimView(stringValue(value))); }

// Accepts an integer in whichever form the source wrote it: 42, "42", " 42 " and 42.0 all give 42.
// Fractions, values beyond the int64 range, booleans, null and containers give an error.
std::expected<std::int64_t, errors::Error> int64Value(const NormValue& value) {
  std::int64_t out = 0;
  if (value.is_string()) {
    if (normParseInt(strutil::TrimView(value.get_ref<const std::string&>()), out)) return out;
  } else if (jsonstrict::IsNumberLiteral(value)) {
    if (normParseInt(std::string_view(jsonstrict::NumberText(value)), out)) return out;
  } else if (value.is_number_unsigned()) {
    // Unsigned values are tested before the integer branch because is_number_integer() is true for
    // them too, and reading one above the int64 maximum as signed would give a wrong value.
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    if (normWholeInt64(value.get<double>(), out)) return out;
  }
  return std::unexpected(errors::New(fmt::format("not an integer: {}", value.type_name())));
}

NormValue cloneJSONValue(const NormValue& value) { return value; }

// Chooses by presence, not by validity: null and blank values are passed over, but the first other
// value is returned even if it later fails to parse, and no further key is tried. The pointer
// refers into `row` and is good only while the row lives unchanged.
const NormValue* firstChatAnalysisTimeValue(const NormValue& row, std::span<const std::string_view> keys) {
  for (auto k : keys) {
    const NormValue* v = normMember(row, k);
    if (!normPresentNonNull(v)) continue;
    if (strutil::TrimView(stringValue(v)).empty()) continue;
    return v;
  }
  return nullptr;
}

std::expected<ChatInstant, errors::Error> chatAnalysisUnixMilli(std::int64_t millis) {
  // Zero is refused along with negatives, so a source that writes 0 for "no time" cannot yield a
  // record dated 1970.
  if (millis <= 0) return std::unexpected(normContract("Source timestamp must be positive"));
  return ChatInstant(std::chrono::milliseconds(millis));
}

// Numbers are always milliseconds since 1970. Text may be the same integer in quotes, an RFC 3339
// time with its own offset, or a local business time without one. Every other form is an error.
std::expected<ChatInstant, errors::Error> parseChatAnalysisSourceTime(const NormValue& value) {
  if (value.is_string()) {
    std::string_view s = strutil::TrimView(value.get_ref<const std::string&>());
    std::int64_t millis = 0;
    // The integer reading comes first and must take the whole text. "1714523400000" is
    // milliseconds and "2024" is 2024 milliseconds, not a year, while "2024-05-01 08:30" stops at
    // the first hyphen, fails here and fails as RFC 3339, and is then read as local time.
    if (normParseInt(s, millis)) return chatAnalysisUnixMilli(millis);
    if (auto t = normParseRFC3339(s)) return *t;
    if (auto t = normParseLocal(s)) return *t;
    return std::unexpected(normContract("Source timestamp is invalid"));
  }
  if (jsonstrict::IsNumberLiteral(value)) {
    std::int64_t millis = 0;
    if (normParseInt(std::string_view(jsonstrict::NumberText(value)), millis)) return chatAnalysisUnixMilli(millis);
    return std::unexpected(normContract("Source timestamp must be integer milliseconds"));
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(normContract("Source timestamp must be integer milliseconds"));
    }
    return chatAnalysisUnixMilli(static_cast<std::int64_t>(u));
  }
  if (value.is_number_integer()) return chatAnalysisUnixMilli(value.get<std::int64_t>());
  if (value.is_number_float()) {
    std::int64_t millis = 0;
    if (!normWholeInt64(value.get<double>(), millis)) {
      return std::unexpected(normContract("Source timestamp must be integer milliseconds"));
    }
    return chatAnalysisUnixMilli(millis);
  }
  return std::unexpected(normContract("Source timestamp is invalid"));
}

// --- records ---

std::expected<std::vector<std::string>, errors::Error> normalizeChatAnalysisConversationTags(const NormValue* value) {
  // Produces a set in sorted order, so the stored text does not depend on the order in which the
  // source listed the tags: [" b", "a", "b", ""] gives ["a", "b"]. Missing and null tags give an
  // empty list, but a single item that is not a string fails the whole row.
  std::vector<std::string> out;
  if (!value || value->is_null()) return out;
  if (!value->is_array()) return std::unexpected(normContract("Conversation tags must be an array of strings"));
  std::set<std::string> seen;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::unexpected(normContract("Conversation tags items must be strings"));
    std::string t(strutil::TrimView(item.get_ref<const std::string&>()));
    // insert takes a copy of `t`, which leaves the original free to be moved into `out` on the
    // next line.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The unsigned counterpart of int64Value, reaching up to 2^64 - 1. `label` only names the field in
// the error message.
std::expected<std::uint64_t, errors::Error> chatAnalysisNonNegativeInteger(const NormValue& value, std::string_view label) {
  std::uint64_t out = 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  } else if (jsonstrict::IsNumberLiteral(value)) {
    if (normParseInt(std::string_view(jsonstrict::NumberText(value)), out)) return out;
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound is 2^64, the first double too large for uint64; 2^64 - 1 itself would round up to
    // it. The range is checked before the cast because an out-of-range cast is undefined.
    if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) {
      return static_cast<std::uint64_t>(d);
    }
  } else if (value.is_string()) {
    if (normParseInt(strutil::TrimView(value.get_ref<const std::string&>()), out)) return out;
  }
  return std::unexpected(normContract(fmt::format("{} must be a non-negative integer", label)));
}

// Builds a fresh record from the fields it knows, so unknown members of the row never reach
// storage. The time is settled first, and a row outside the window is refused before its content
// is looked at.
std::expected<NormValue, errors::Error> normalizeChatAnalysisMessage(const NormValue& row, ChatInstant windowStart,
                                                                 ChatInstant windowEnd,
                                                                 std::span<const std::string_view> timeKeys) {
  const NormValue* timeValue = firstChatAnalysisTimeValue(row, timeKeys);
  if (!timeValue) return std::unexpected(normContract("Message source row requires a timestamp"));
  auto sentAt = parseChatAnalysisSourceTime(*timeValue);
  if (!sentAt) return std::unexpected(sentAt.error());
  // The window includes its start and excludes its end, so a message exactly on a boundary belongs
  // to one of two adjoining windows and not to both.
  if (*sentAt < windowStart || !(*sentAt < windowEnd)) return std::unexpected(ErrSourceRowOutsideWindow());

  NormValue out = NormValue::object();
  out["sentAt"] = FormatChatTimestamp(*sentAt);
  if (std::string id = normMessageId(row); !id.empty()) out["messageId"] = id;
  if (std::string sender = idString(normMember(row, "senderZelId")); !sender.empty()) out["senderZelId"] = sender;

  std::optional<NormValue> derivedCard;
  const NormValue* text = normMember(row, "text");
  // The fallback depends on presence alone. {"text": null, "content": "hi"} stores a null text,
  // because `text` exists. With neither key, the record has no text member at all.
  if (!text) text = normMember(row, "content");
  if (text) {
    if (text->is_null()) {
      out["text"] = nullptr;
    } else if (text->is_string()) {
      auto content = normalizeMessageContent(*text);
      out["text"] = std::move(content.text);
      derivedCard = std::move(content.card);
    } else {
      return std::unexpected(normContract("Message text/content must be string or null"));
    }
  }
  if (const NormValue* card = normMember(row, "card")) {
    if (!card->is_null()) {
      if (!card->is_object()) return std::unexpected(normContract("Message card must be object or null"));
      // A card may come both as its own member and encoded inside the text. The two must agree,
      // whatever their key order, otherwise the row is refused, as there is no ground for
      // preferring one.
      if (derivedCard && !chatAnalysisCardMapsEqual(*card, *derivedCard)) {
        return std::unexpected(normContract("explicit card conflicts with content-derived card"));
      }
      out["card"] = *card;
    } else if (derivedCard) {
      // An explicit null does not hide a card found in the text. Only when the text held none is
      // the null stored, which keeps it apart from a row that has no card member.
      out["card"] = *derivedCard;
    } else {
      out["card"] = nullptr;
    }
  } else if (derivedCard) {
    out["card"] = *derivedCard;
  }
  return out;
}

// The lenient counterpart of normalizeChatAnalysisMessage: a missing or unreadable time gives
// nullopt instead of an error, and no window is applied. Callers must handle the empty result.
std::optional<NormValue> normalizeActiveConversationMessage(const NormValue& row) {
  const NormValue* timeValue = firstChatAnalysisTimeValue(row, kNormTimeKeys);
  if (!timeValue) return std::nullopt;
  auto sentAt = parseChatAnalysisSourceTime(*timeValue);
  if (!sentAt) return std::nullopt;
  NormValue out = NormValue::object();
  out["sentAt"] = FormatChatTimestamp(*sentAt);
  if (std::string sender = idString(normMember(row, "senderZelId")); !sender.empty()) out["senderZelId"] = sender;
  if (std::string id = normMessageId(row); !id.empty()) out["messageId"] = id;
  // These are copied as they came, without type checks or card decoding, and a member that is
  // present but null stays null.
  for (std::string_view key : {"content", "senderRole", "isRead", "quoteMessage"}) {
    if (const NormValue* v = normMember(row, key)) out[std::string(key)] = *v;
  }
  return out;
}

// Checks the fields in turn and stops at the first error, so no partly filled record is returned.
// `activityTime` stands in for the time of a latest message that has none, and must then lie
// inside the window as well.
std::expected<NormValue, errors::Error> normalizeChatAnalysisConversationRecord(const NormValue& row, ChatInstant activityTime,
                                                                            ChatInstant windowStart,
                                                                            ChatInstant windowEnd) {
  NormValue out = NormValue::object();
  std::string id(strutil::TrimView(stringValue(normMember(row, "conversationId"))));
  if (id.empty()) return std::unexpected(normContract("Conversation source record requires conversationId"));
  out["conversationId"] = id;
  if (std::string zel = idString(normMember(row, "contactZelId")); !zel.empty()) out["contactZelId"] = zel;

  // Shared rule for plain text fields: the first non-null key wins, and with none the output still
  // gets "", so the stored record always has the member. A non-string is an error, and the message
  // uses the output name, not the source key.
  auto textField = [&](std::string_view outKey, std::initializer_list<std::string_view> keys,
                       bool trim) -> std::expected<void, errors::Error> {
    const NormValue* v = normFirstNonNull(row, keys);
    if (!v) {
      out[std::string(outKey)] = "";
      return {};
    }
    if (!v->is_string()) return std::unexpected(normContract(fmt::format("Conversation {} must be a string", outKey)));
    const auto& s = v->get_ref<const std::string&>();
    out[std::string(outKey)] = trim ? std::string(strutil::TrimView(s)) : s;
    return {};
  };
  if (auto r = textField("contactLoginId", {"contactLoginId"}, true); !r) return std::unexpected(r.error());
  if (auto r = textField("contactName", {"contactName"}, false); !r) return std::unexpected(r.error());
  if (auto r = textField("contactLevel", {"contactLevel"}, false); !r) return std::unexpected(r.error());
  // contactCountry takes precedence, and `country` is read only when it is missing or null. An
  // empty contactCountry string still counts as a value and is stored.
  if (auto r = textField("country", {"contactCountry", "country"}, false); !r) return std::unexpected(r.error());

  for (std::string_view key : {"conversationCreateTime", "conversationModifyTime"}) {
    const NormValue* v = normMember(row, key);
    // Blank is tested here because these times are optional: no value is stored as "", whereas
    // passing blank text to the parser would fail the row.
    if (!normPresentNonNull(v) || strutil::TrimView(stringValue(v)).empty()) {
      out[std::string(key)] = "";
      continue;
    }
    auto t = parseChatAnalysisSourceTime(*v);
    if (!t) return std::unexpected(normContract(fmt::format("Conversation {} is invalid", key)));
    out[std::string(key)] = FormatChatTimestamp(*t);
  }

  if (const NormValue* stage = normMember(row, "stage"); normPresentNonNull(stage)) {
    if (!stage->is_string()) return std::unexpected(normContract("Conversation stage must be a string"));
    auto [normalized, known] = NormalizeConversationStage(stage->get_ref<const std::string&>());
    // A missing or null stage is stored as "", but a string that is not recognised, an empty one
    // included, is judged by `known` alone and fails the row if that is false.
    if (!known) {
      return std::unexpected(normContract(
          "Conversation stage must be one of PAYMENT, QUOTATION, CONNECTION, AFTER_SALES, REQUIREMENT, "
          "ORDER_NEGOTIATION, CANNOT"));
    }
    out["stage"] = normalized;
  } else {
    out["stage"] = "";
  }
  if (auto r = textField("contactEmail", {"contactEmail"}, true); !r) return std::unexpected(r.error());

  auto tags = normalizeChatAnalysisConversationTags(normMember(row, "tags"));
  if (!tags) return std::unexpected(tags.error());
  out["tags"] = *tags;

  if (const NormValue* v = normMember(row, "latestMessageTimestamp"); normPresentNonNull(v)) {
    auto n = chatAnalysisNonNegativeInteger(*v, "latestMessageTimestamp");
    if (!n) return std::unexpected(n.error());
    // The integer reader allows 0, which is right for the unread count below but not for a
    // timestamp, so zero is refused separately.
    if (*n == 0) return std::unexpected(normContract("latestMessageTimestamp must be a positive integer"));
    out["latestMessageTimestamp"] = *n;
  } else {
    out["latestMessageTimestamp"] = nullptr;
  }

  // Unlike latestMessageTimestamp, which is written as null when there is none, this member is
  // left out of the record entirely when it is missing or null.
  if (const NormValue* v = normMember(row, "latestMessageIsRead"); normPresentNonNull(v)) {
    if (!v->is_boolean()) return std::unexpected(normContract("latestMessageIsRead must be boolean or null"));
    out["latestMessageIsRead"] = *v;
  }

  std::uint64_t unread = 0;
  if (const NormValue* v = normFirstNonNull(row, {"unreadMessageCount", "unreadCount"})) {
    auto n = chatAnalysisNonNegativeInteger(*v, "unreadMessageCount");
    if (!n) return std::unexpected(n.error());
    unread = *n;
  }
  out["unreadMessageCount"] = unread;

  const NormValue* source = normMember(row, "latestMessage");
  const bool hasObject = source && source->is_object();
  NormValue latest = NormValue::object();
  if (hasObject) {
    latest = *source;
    // Reached only when all the time keys are missing, null or blank, so writing sentAt makes it
    // the one usable time, whatever its position in the key order. `latest` is a copy, so the
    // caller's row is not changed.
    if (!firstChatAnalysisTimeValue(latest, kNormTimeKeys)) latest["sentAt"] = FormatChatTimestamp(activityTime);
  } else {
    latest["sentAt"] = FormatChatTimestamp(activityTime);
  }
  auto message = normalizeChatAnalysisMessage(latest, windowStart, windowEnd, kNormTimeKeys);
  // A latest message outside the window or against the contract fails the whole conversation; the
  // wrapping tells which part of the row was at fault.
  if (!message) return std::unexpected(errors::Wrapf("normalize latestMessage", message.error()));
  if (hasObject) {
    // isRead and quoteMessage are read from `source`, because normalizeChatAnalysisMessage does
    // not carry them into its result.
    if (const NormValue* isRead = normMember(*source, "isRead")) {
      if (!isRead->is_boolean() && !isRead->is_null()) {
        return std::unexpected(normContract("latestMessage isRead must be boolean or null"));
      }
      (*message)["isRead"] = *isRead;
    }
    if (const NormValue* quote = normMember(*source, "quoteMessage")) {
      if (quote->is_null()) {
        (*message)["quoteMessage"] = nullptr;
      } else if (quote->is_object()) {
        // Only three members of a quote are kept, each copied as it is when present. A quote with
        // none of them is stored as an empty object, and a null quote stays null.
        NormValue reduced = NormValue::object();
        for (std::string_view key : {"senderId", "messageId", "content"}) {
          if (const NormValue* v = normMember(*quote, key)) reduced[std::string(key)] = *v;
        }
        (*message)["quoteMessage"] = std::move(reduced);
      } else {
        return std::unexpected(normContract("latestMessage quoteMessage must be object or null"));
      }
    }
  }
  out["latestMessage"] = std::move(*message);
  return out;
}

// --- message content and cards ---

std::optional<NormValue> decodeMessageCard(std::string_view text) {
  // Most callers pass ordinary chat text, so failing to decode is a normal answer and not an
  // error. Only a JSON object with a cardType member counts as a card; a message that is merely
  // valid JSON, such as "42" or "[1]", stays text.
  if (strutil::TrimView(text).empty()) return std::nullopt;
  jsonstrict::DecodeOptions options;
  options.numbers = jsonstrict::NumberMode::Exact;
  auto decoded = jsonstrict::Decode(text, options);
  if (!decoded || !decoded->is_object() || !decoded->contains("cardType")) return std::nullopt;
  return std::move(*decoded);
}

// Only strings and numbers are usable as a product name or id. Booleans, null, arrays and objects
// give "", which the caller treats as absent, so no JSON text ends up in the sentence.
std::string cardScalar(const NormValue* value) {
  if (!value || !(value->is_string() || jsonstrict::IsNumber(*value))) return "";
  return std::string(strutil::TrimView(stringValue(*value)));
}

// For {"cardType":3,"params":{"id":42,"name":"Lamp"}} the text becomes "This is a single product
// card. Product id is 42, product name is Lamp." and the decoded object is returned as the card.
// Text that is no card comes back unchanged with no card.
MessageContent normalizeMessageContent(const NormValue& value) {
  if (!value.is_string()) return {value, std::nullopt};
  const auto& text = value.get_ref<const std::string&>();
  auto card = decodeMessageCard(text);
  if (!card) return {value, std::nullopt};
  NormValue outText = value;
  const NormValue* params = normMember(*card, "params");
  // stringValue lets cardType be 3 or "3". Other card types, and cards with neither name nor id,
  // keep their original JSON as the text, though the card itself is still returned.
  if (strutil::TrimView(stringValue(normMember(*card, "cardType"))) == "3" && params && params->is_object()) {
    std::string name = cardScalar(normMember(*params, "name"));
    std::string id = cardScalar(normMember(*params, "id"));
    if (!name.empty() && !id.empty()) {
      outText = "This is a single product card. Product id is " + id + ", product name is " + name + ".";
    } else if (!name.empty()) {
      outText = "This is a single product card. Product name is " + name;
    } else if (!id.empty()) {
      outText = "This is a single product card. Product id is " + id;
    }
  }
  return {std::move(outText), std::move(card)};
}

// Compares the encoded texts with sorted keys, so the order of members does not matter while the
// order of array items does.
bool chatAnalysisCardMapsEqual(const NormValue& a, const NormValue& b) {
  jsonstrict::EncodeOptions options;
  options.sort_keys = true;
  return jsonstrict::Encode(a, options) == jsonstrict::Encode(b, options);
}

// --- chat links ---

std::expected<std::pair<std::string, ParsedChatLink>, errors::Error> CanonicalizeChatLink(std::string_view link,
                                                                                          std::size_t maxBytes) {
  if (link.empty() || strutil::TrimView(link).size() != link.size() || link.size() > maxBytes) {
    return std::unexpected(
        oc::ContractError(fmt::format("URL is empty, non-canonical, or exceeds {} bytes", maxBytes)));
  }
  auto notHTTPS = [] { return oc::ContractError("URL must be absolute HTTPS without userinfo"); };
  // `parsed` keeps the parts as the link wrote them: host case, port and raw query are not
  // rewritten. Only the returned string is canonical, so links should be compared by that string
  // and not by these parts.
  ParsedChatLink parsed;
  std::string_view rest = link;
  // The fragment is cut off before anything else, so a '?', '/' or ':' inside it cannot be taken
  // for part of the query, path or scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parsed.Fragment = std::string(rest.substr(hash + 1));
    parsed.HasFragment = true;
    rest = rest.substr(0, hash);
  }
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(notHTTPS());
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c))) {
      return std::unexpected(notHTTPS());
    }
  }
  parsed.Scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (!strutil::EqualFold(parsed.Scheme, "https") || !rest.starts_with("//")) return std::unexpected(notHTTPS());
  rest = rest.substr(2);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parsed.RawQuery = std::string(rest.substr(q + 1));
    parsed.ForceQuery = parsed.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parsed.Path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::unexpected(notHTTPS());
  std::string_view hostPort = authority;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::unexpected(notHTTPS());
    // The brackets are dropped, so an address literal is known later only by the colons in it,
    // which is how it comes to be refused as a domain name.
    parsed.Host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(notHTTPS());
      parsed.Port = std::string(after.substr(1));
    }
  } else if (auto pc = hostPort.rfind(':'); pc != std::string_view::npos) {
    // The last colon separates the port, so "a:b:443" gives host "a:b", whose remaining colon
    // fails the domain-name check further down.
    parsed.Host = std::string(hostPort.substr(0, pc));
    parsed.Port = std::string(hostPort.substr(pc + 1));
  } else {
    parsed.Host = std::string(hostPort);
  }
  for (char c : parsed.Port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(notHTTPS());
  }
  if (parsed.Host.empty()) return std::unexpected(notHTTPS());

  // Names keep their values in order; std::map gives the sorted names.
  std::map<std::string, std::vector<std::string>> query;
  std::string_view raw = parsed.RawQuery;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Tested on the raw part, before unescaping: a literal ';' is refused, but "%3B" is accepted
    // and becomes part of the value.
    if (part.find(';') != std::string_view::npos) {
      return std::unexpected(oc::ContractError("URL query is malformed: invalid semicolon separator in query"));
    }
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = normQueryUnescape(part.substr(0, eq));
    // A parameter without '=' gets an empty value and is written back with one, so "?a" and "?a="
    // share the canonical form "?a=".
    auto value = normQueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!name) return std::unexpected(oc::ContractError("URL query is malformed: " + name.error()));
    if (!value) return std::unexpected(oc::ContractError("URL query is malformed: " + value.error()));
    query[*name].push_back(*value);
  }

  if (!parsed.Port.empty() && parsed.Port != "443") {
    return std::unexpected(oc::ContractError("URL port must be empty or 443"));
  }
  auto ascii = normHostToASCII(parsed.Host);
  if (!ascii) return std::unexpected(ascii.error());
  // A trailing dot is refused and not trimmed, so "a.com." is an error instead of a second
  // spelling of "a.com".
  if (ascii->empty() || ascii->ends_with('.') || ascii->find(':') != std::string::npos) {
    return std::unexpected(oc::ContractError("URL host is not a canonical domain name"));
  }

  std::string encodedQuery;
  // Sorting by name makes the order of different parameters irrelevant, while repeated names keep
  // theirs: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  for (const auto& [name, values] : query) {
    for (const auto& v : values) {
      if (!encodedQuery.empty()) encodedQuery += '&';
      encodedQuery += strutil::QueryEscape(name) + "=" + strutil::QueryEscape(v);
    }
  }
  std::string out = "https://" + *ascii + parsed.Path;
  if (!encodedQuery.empty() || parsed.ForceQuery) out += "?" + encodedQuery;
  if (parsed.HasFragment) out += "#" + parsed.Fragment;
  // Checked again because the result can be longer than the input: escaping the query and
  // converting the host to ASCII both add characters.
  if (out.size() > maxBytes) {
    return std::unexpected(oc::ContractError(fmt::format("canonical URL exceeds {} bytes", maxBytes)));
  }
  return std::make_pair(std::move(out), std::move(parsed));
}

// --- object candidates ---

std::expected<om::LatestObjectCandidate, errors::Error> buildChatAnalysisConversationCandidate(
    const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::vector<NormValue> records) {
  return normBuildCandidate("conversation", key, window, dependencyKey, std::move(records));
}

std::expected<om::LatestObjectCandidate, errors::Error> buildChatAnalysisConversationCandidateFromTexts(
    const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::vector<std::string> recordTexts) {
  // Two brackets plus each text and a comma. That is at most one byte more than needed, so the
  // array is built without regrowing its buffer, which would briefly hold two copies.
  std::size_t total = 2;
  for (const std::string& text : recordTexts) total += text.size() + 1;
  std::string encoded = "[";
  encoded.reserve(total);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(recordTexts.size());
  for (std::size_t i = 0; i < recordTexts.size(); ++i) {
    if (i > 0) encoded += ',';
    // The offset is taken after the comma and before the text, so the span covers the record
    // alone. The texts are joined without being parsed here; normFinishCandidate checks them
    // afterwards through these spans.
    spans.emplace_back(encoded.size(), recordTexts[i].size());
    encoded += recordTexts[i];
    std::string().swap(recordTexts[i]);
  }
  encoded += ']';
  std::vector<std::string>().swap(recordTexts);
  return normFinishCandidate("conversation", key, window, dependencyKey, std::move(encoded), spans);
}

std::expected<om::LatestObjectCandidate, errors::Error> buildChatAnalysisMessageCandidate(
    const oc::LogicalKey& key, const oc::ObjectWindow& window, std::string_view dependencyKey,
    std::vector<NormValue> records) {
  return normBuildCandidate("message", key, window, dependencyKey, std::move(records));
}

std::expected<om::LatestObjectCandidate, errors::Error> buildChatAnalysisCandidate(const oc::LogicalKey& key,
                                                                                   const oc::ObjectWindow& window,
                                                                                   std::string_view /*dependencyKey*/,
                                                                                   std::string canonicalBytes) {
  // The proof is made for the window's exclusive end, so callers should build a candidate only
  // once they have read every page up to that time.
  auto proof = om::NewCompletePaginationProof(window.EndExclusive);
  if (!proof) return std::unexpected(proof.error());
  // Hashed here, where the bytes are made, and carried with them.
  std::string checksum = objectstore::ChecksumBytes(canonicalBytes);
  // The checksum has to be computed before this line, since canonicalBytes is moved out here.
  return om::LatestObjectCandidate{key, std::move(canonicalBytes), *proof, nullptr, std::move(checksum)};
}

}  // namespace sellbox::chatdownload
