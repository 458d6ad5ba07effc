// Logical keys ("kind/domain/accountId/leaf"), object windows and coverage, and the strict RFC 3339 instants
// they are made of. A key must already be clean and canonical, never normalised into one; each window is
// checked against its key's leaf, and the key alone yields the object's path under "objects/".
#include "objectcontract/logicalkey.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "objectcontract/errorkind.hpp"
#include "objectcontract/internal/text.hpp"
#include "pathutils/pathutils.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/utf8.hpp"

namespace sellbox::objectcontract {

namespace {

using objectcontract_internal::quoteText;

constexpr std::int64_t kLkSecondsPerDay = 86400;

// The usual exit for failures here: the detail is wrapped in the contract kind, so callers can
// test it with HasErrorKind. The result converts to any std::expected whose error type is
// errors::Error.
std::unexpected<errors::Error> lkFail(std::string_view detail) { return std::unexpected(ContractError(detail)); }

// A calendar date and time of day; once filled, month and day count from 1.
struct LkCivil {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The wall-clock fields of an instant in its own offset.
LkCivil lkCivil(const ObjectInstant& t) {
  // Adding the offset first lets the rest compute as if the time were UTC.
  const std::int64_t local = t.UnixSeconds + t.OffsetSeconds;
  std::int64_t days = local / kLkSecondsPerDay;
  std::int64_t secs = local % kLkSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a step down. For local = -1 this
  // turns day 0, second -1 into day -1, second 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kLkSecondsPerDay;
    --days;
  }
  // Counts days from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day
  // comes last, so month lengths follow one formula. An era is 400 years, or 146097 days, and the
  // adjustment for negative z makes the division round down.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp is the month counted from March as 0. For 1970-01-01, z = 719468 gives era 4, doe 135080,
  // yoe 369 and doy 306, so mp = 1532 / 153 = 10, day 1 and month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  LkCivil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 4 * 400 + 1 = 1970.
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

bool lkDigit(char c) { return c >= '0' && c <= '9'; }

// Does no checks of its own: the caller must have made sure that the n characters exist and are
// digits.
unsigned lkNum(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", fields in range;
// fraction digits past the ninth are ignored.
std::expected<ObjectInstant, InstantError> lkParseRFC3339(std::string_view s, bool lowerCaseAllowed = false) {
  auto parsed = strutil::ParseRFC3339(s, lowerCaseAllowed);
  if (!parsed) {
    // A shape error gets a message that quotes the input; for other errors the parser's own reason
    // is passed on.
    if (parsed.error().kind == strutil::RFC3339Error::Kind::Shape) {
      return std::unexpected(InstantError{fmt::format("cannot parse {} as an RFC 3339 instant", quoteText(s))});
    }
    return std::unexpected(InstantError{parsed.error().reason});
  }
  ObjectInstant t;
  t.UnixSeconds = parsed->UnixSeconds;
  t.Nanos = parsed->Nanos;
  t.OffsetSeconds = parsed->OffsetSeconds;
  return t;
}

// Zero is written "Z", never "+00:00", and the canonical check relies on that one spelling. -19800
// gives "-05:30".
std::string lkZone(std::int32_t offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

// The instant in its own offset, without fraction.
std::string lkFormat(const ObjectInstant& t) {
  const LkCivil c = lkCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     lkZone(t.OffsetSeconds));
}

// Passes the nanoseconds on, which lkFormat leaves out.
std::string lkFormatNano(const ObjectInstant& t) {
  return strutil::FormatRFC3339(t.UnixSeconds, t.Nanos, t.OffsetSeconds);
}

// The date depends on the offset: second 0 is 19700101 at Z but 19691231 at -01:00.
std::string lkYMD(const ObjectInstant& t) {
  const LkCivil c = lkCivil(t);
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}

// Names the hour the instant falls in, so 14:00 and 14:59 share one bucket.
std::string lkYMDH(const ObjectInstant& t) {
  const LkCivil c = lkCivil(t);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour);
}

// 00:00 of the instant's calendar day in its own offset.
ObjectInstant lkDayStart(const ObjectInstant& t) {
  const LkCivil c = lkCivil(t);
  ObjectInstant d = t;
  // Subtracts the local time of day; rounding UnixSeconds down to a multiple of 86400 would give
  // midnight in UTC instead.
  d.UnixSeconds = t.UnixSeconds - (c.hour * 3600 + c.minute * 60 + c.second);
  d.Nanos = 0;
  return d;
}

// An ObjectInstant has a fixed offset, so its next midnight is exactly 86400 seconds on, with no
// daylight saving shift.
ObjectInstant lkAddDay(const ObjectInstant& t) {
  ObjectInstant d = t;
  d.UnixSeconds += kLkSecondsPerDay;
  return d;
}

// Strict: equal moments are not after each other, so !lkAfter(a, b) means a is at or before b.
bool lkAfter(const ObjectInstant& a, const ObjectInstant& b) { return b.Before(a); }

// Empty parts are kept and there is at least one part, so callers can rely on the count: "a__b"
// split at '_' gives "a", "", "b". The parts are views into s and must not outlive its bytes.
std::vector<std::string_view> lkSplit(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = s.find(sep, begin);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(begin));
      return parts;
    }
    parts.push_back(s.substr(begin, at - begin));
    begin = at + 1;
  }
}

bool lkSafeSegment(std::string_view value) {
  return !value.empty() && strutil::TrimSpace(value).size() == value.size() &&
         value.find_first_of("/\\") == std::string_view::npos;
}

std::expected<ObjectInstant, errors::Error> lkParseCanonicalTime(std::string_view label, std::string_view text) {
  if (text.empty() || strutil::TrimSpace(text).size() != text.size()) {
    return lkFail(fmt::format("{} is required and canonical", label));
  }
  auto t = lkParseRFC3339(text);
  if (!t) return lkFail(fmt::format("{} must be RFC3339: {}", label, t.error().reason));
  // Formatting the parsed instant again must give the same text. That refuses a fraction, which
  // lkFormat drops, and "+00:00", which it writes as "Z". Window bounds are therefore whole
  // seconds with one spelling per moment and offset.
  if (lkFormat(*t) != text) return lkFail(fmt::format("{} must be canonical RFC3339", label));
  return *t;
}

std::string lkConversationEndLeaf(const ObjectInstant& end) {
  const ObjectInstant dayStart = lkDayStart(end);
  // The end is exclusive, so an end at midnight names the day before as the last one covered:
  // 2024-03-02T00:00:00Z gives "20240301". Another end gives its hour, as 2024-03-01T14:30:00Z
  // gives "2024030114".
  if (dayStart.SameMoment(end)) {
    ObjectInstant previous = end;
    previous.UnixSeconds -= kLkSecondsPerDay;
    return lkYMD(previous);
  }
  return lkYMDH(end);
}

// Checks a coverage from scratch, since its key, kind, scope and window are separate fields that
// may disagree. Any failure gives nullopt without a reason. The bounds are parsed before the two
// window checks, which need them as instants.
std::optional<WindowInstants> lkCoverageWindowInstants(const ObjectCoverage& coverage) {
  if (!ValidateLogicalKeyValue(coverage.LogicalKey)) return std::nullopt;
  if (coverage.Kind != coverage.LogicalKey.ObjectKind()) return std::nullopt;
  if (!(coverage.Scope == coverage.LogicalKey.Scope())) return std::nullopt;
  auto instants = ValidateObjectWindow(coverage.Window.Start, coverage.Window.EndExclusive);
  if (!instants) return std::nullopt;
  if (!validateWindowShape(coverage.Kind, instants->Start, instants->EndExclusive)) return std::nullopt;
  if (!validateWindowAgainstKey(coverage.LogicalKey, instants->Start, instants->EndExclusive)) return std::nullopt;
  return *instants;
}

// Includes equality at both ends, so equal windows cover each other.
bool lkCovers(const WindowInstants& a, const WindowInstants& b) {
  return !lkAfter(a.Start, b.Start) && !a.EndExclusive.Before(b.EndExclusive);
}

bool lkHasNumericTimezoneSuffix(std::string_view s) {
  if (s.size() < 6) return false;
  const std::string_view z = s.substr(s.size() - 6);
  // The digit tests must come before lkNum below, which would turn other characters into
  // meaningless numbers.
  if ((z[0] != '+' && z[0] != '-') || !lkDigit(z[1]) || !lkDigit(z[2]) || z[3] != ':' || !lkDigit(z[4]) ||
      !lkDigit(z[5])) {
    return false;
  }
  return lkNum(z, 1, 2) < 24 && lkNum(z, 4, 2) < 60;
}

// Judges the spelling only: digits and separators must be in place, while a month of 13 is left
// for the parser to refuse. Of the ranges, only those of a numeric zone are checked here.
bool lkIsStrictRFC3339Lexeme(std::string_view s) {
  // Twenty characters is the shortest form, "YYYY-MM-DDTHH:MM:SSZ"; it also makes the fixed
  // positions and s[19] below valid to read.
  if (s.size() < 20) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!lkDigit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t begin = pos;
    while (pos < s.size() && lkDigit(s[pos])) ++pos;
    // A point must be followed by at least one digit.
    if (pos == begin) return false;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") return true;
  // The suffix test looks only at the last six characters, so the size check is what refuses extra
  // text between the seconds and the zone.
  return zone.size() == 6 && lkHasNumericTimezoneSuffix(zone);
}

}  // namespace

// Offsets play no part: instants are ordered by the moment they name.
bool ObjectInstant::Before(const ObjectInstant& other) const {
  return UnixSeconds < other.UnixSeconds || (UnixSeconds == other.UnixSeconds && Nanos < other.Nanos);
}

// 2024-03-01T08:00:00+08:00 and 2024-03-01T00:00:00Z are the same moment, although their calendar
// texts differ.
bool ObjectInstant::SameMoment(const ObjectInstant& other) const {
  return UnixSeconds == other.UnixSeconds && Nanos == other.Nanos;
}

// Its error is a plain InstantError without the contract kind; callers here that need the kind put
// the reason into lkFail.
std::expected<ObjectInstant, InstantError> ParseRFC3339Instant(std::string_view text, bool lowerCaseAllowed) {
  return lkParseRFC3339(text, lowerCaseAllowed);
}

std::string FormatRFC3339UTC(std::int64_t unixSeconds, std::int32_t nanos) {
  ObjectInstant t;
  t.UnixSeconds = unixSeconds;
  t.Nanos = nanos;
  return lkFormatNano(t);
}

std::string_view CoverageComparisonText(CoverageComparison comparison) {
  switch (comparison) {
    case CoverageComparison::Equal: return "Equal";
    case CoverageComparison::CurrentCoversCandidate: return "CurrentCoversCandidate";
    case CoverageComparison::CandidateExpandsCurrent: return "CandidateExpandsCurrent";
    case CoverageComparison::Incomparable: break;
  }
  return "Incomparable";
}

// Accepts any object kind text that is a valid segment; which kinds are supported is decided
// later, in validateWindowShape.
std::expected<LogicalKey, errors::Error> ParseLogicalKey(std::string_view text) {
  if (text.empty() || strutil::TrimSpace(text).size() != text.size() || text.find('\\') != std::string_view::npos ||
      text.front() == '/' || pathutils::CleanSlashPath(text) != text) {
    return lkFail(fmt::format("logicalKey {} is unsafe or non-canonical", quoteText(text)));
  }
  const std::vector<std::string_view> parts = lkSplit(text, '/');
  if (parts.size() != 4) return lkFail(fmt::format("logicalKey {} must have four segments", quoteText(text)));
  static constexpr std::string_view kLabels[] = {"object kind", "domain", "accountId", "leaf"};
  // The trim test above sees only the ends of the whole text. In "k/ d/a/l" the space before d
  // gets past it and is caught here, with the segment's label in the message.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!lkSafeSegment(parts[i])) return lkFail(fmt::format("logicalKey {} segment is empty or unsafe", kLabels[i]));
  }
  LogicalKey key;
  key.raw_ = std::string(text);
  key.objectKind_ = std::string(parts[0]);
  key.scope_ = ObjectScope{std::string(parts[1]), std::string(parts[2])};
  key.leaf_ = std::string(parts[3]);
  return key;
}

// Parses the key's own text again and compares the result with the key, so a key that does not
// equal what its text yields is refused.
std::expected<void, errors::Error> ValidateLogicalKeyValue(const LogicalKey& key) {
  auto parsed = ParseLogicalKey(key.String());
  if (!parsed) return std::unexpected(parsed.error());
  if (!(*parsed == key)) return lkFail("forged LogicalKey value");
  return {};
}

std::expected<void, errors::Error> ValidateKeySegment(std::string_view label, std::string_view value) {
  if (!lkSafeSegment(value)) return lkFail(fmt::format("{} segment is empty or unsafe", label));
  return {};
}

// Applies the segment rule that ParseLogicalKey uses, so both values can stand as segments of a
// key.
std::expected<ObjectScope, errors::Error> NewObjectScope(std::string_view domain, std::string_view accountID) {
  if (auto r = ValidateKeySegment("domain", domain); !r) return std::unexpected(r.error());
  if (auto r = ValidateKeySegment("accountId", accountID); !r) return std::unexpected(r.error());
  return ObjectScope{std::string(domain), std::string(accountID)};
}

std::expected<WindowInstants, errors::Error> ValidateObjectWindow(std::string_view start,
                                                                 std::string_view endExclusive) {
  auto s = lkParseCanonicalTime("window.start", start);
  if (!s) return std::unexpected(s.error());
  auto e = lkParseCanonicalTime("window.endExclusive", endExclusive);
  if (!e) return std::unexpected(e.error());
  // Bounds are compared as moments, so they may carry different offsets, and equal moments are
  // refused as an empty window.
  if (!s->Before(*e)) return lkFail("window must be non-empty and increasing");
  return WindowInstants{*s, *e};
}

std::expected<ObjectWindow, errors::Error> NewObjectWindow(std::string_view start, std::string_view endExclusive) {
  if (auto r = ValidateObjectWindow(start, endExclusive); !r) return std::unexpected(r.error());
  // The texts are stored as given, since validation has shown them to be canonical already.
  return ObjectWindow{std::string(start), std::string(endExclusive)};
}

std::expected<void, errors::Error> validateWindowShape(std::string_view kind, const ObjectInstant& start,
                                                      const ObjectInstant& end) {
  if (kind == ObjectKindMessage) {
    const ObjectInstant dayStart = lkDayStart(start);
    const ObjectInstant dayEnd = lkAddDay(dayStart);
    // The start must be midnight in its own offset and the end must lie in (dayStart, dayEnd].
    // From 2024-03-01T00:00:00Z, an end of 2024-03-02T00:00:00Z still passes and one second later
    // fails.
    if (!start.SameMoment(dayStart) || !lkAfter(end, dayStart) || lkAfter(end, dayEnd)) {
      return lkFail("Message Object window must be a full day or a current-day open tail");
    }
    return {};
  }
  // A Conversation window may span any number of days; its bounds are tied down by the key check
  // instead.
  if (kind == ObjectKindConversation) return {};
  return lkFail(fmt::format("unsupported object kind {}", quoteText(kind)));
}

std::expected<void, errors::Error> validateWindowAgainstKey(const LogicalKey& key, const ObjectInstant& start,
                                                           const ObjectInstant& end) {
  const std::vector<std::string_view> parts = lkSplit(key.Leaf(), '_');
  if (key.ObjectKind() == ObjectKindMessage) {
    const ObjectInstant dayStart = lkDayStart(start);
    const ObjectInstant dayEnd = lkAddDay(dayStart);
    // One part, such as "20240301", stands for the full day, so the end must be exactly the next
    // midnight.
    if (parts.size() == 1) {
      if (parts[0] != lkYMD(dayStart) || !start.SameMoment(dayStart) || !end.SameMoment(dayEnd)) {
        return lkFail("Message day window does not match logicalKey");
      }
      return {};
    }
    if (parts.size() == 2) {
      if (parts[0] != lkYMD(dayStart) || !start.SameMoment(dayStart)) {
        return lkFail("Message open-tail start does not match logicalKey");
      }
      // Unlike the shape check, this excludes dayEnd: a full day has to use the one-part leaf,
      // which leaves each Message window one form of key.
      if (!lkAfter(end, dayStart) || !end.Before(dayEnd)) {
        return lkFail("Message open-tail end must lie within its natural day");
      }
      // The hour is read in the end's own offset. "20240301_2024030114" fits every end on that day
      // from 14:00:00 up to, but not including, 15:00:00.
      if (parts[1] != lkYMDH(end)) return lkFail("Message open-tail hour bucket does not match logicalKey");
      return {};
    }
    return lkFail("Message logicalKey leaf is malformed");
  }
  // Every kind except Message arrives here, so unsupported kinds must be refused beforehand;
  // lkCoverageWindowInstants does that by calling validateWindowShape first.
  if (parts.size() != 2) return lkFail("Conversation logicalKey leaf must have exactly one underscore");
  // The start is matched by day only, so it need not be midnight. "20240301_20240303" fits an end
  // of midnight on March 4.
  if (parts[0] != lkYMD(start) || parts[1] != lkConversationEndLeaf(end)) {
    return lkFail("Conversation window does not match logicalKey buckets");
  }
  return {};
}

// Windows can differ under one key because the leaf holds only an hour or a day. With equal
// starts, a current end of 14:10 and a candidate end of 14:40 give CandidateExpandsCurrent. A
// coverage that fails validation is Incomparable, even with itself.
CoverageComparison CompareObjectCoverage(const ObjectCoverage& current, const ObjectCoverage& candidate) {
  if (!(current.LogicalKey == candidate.LogicalKey) || current.Kind != candidate.Kind ||
      !(current.Scope == candidate.Scope)) {
    return CoverageComparison::Incomparable;
  }
  const auto a = lkCoverageWindowInstants(current);
  const auto b = lkCoverageWindowInstants(candidate);
  if (!a || !b) return CoverageComparison::Incomparable;
  // Must come before the two cover tests, because equal windows would pass the first of them.
  if (a->Start.SameMoment(b->Start) && a->EndExclusive.SameMoment(b->EndExclusive)) return CoverageComparison::Equal;
  if (lkCovers(*a, *b)) return CoverageComparison::CurrentCoversCandidate;
  if (lkCovers(*b, *a)) return CoverageComparison::CandidateExpandsCurrent;
  return CoverageComparison::Incomparable;
}

// Extends a Message open tail to the end of the Conversation window that covers it, and otherwise
// returns the message unchanged. The logical key stays the same, so the new end must still fit the
// key's hour bucket.
std::expected<ObjectCoverage, errors::Error> DeriveEffectiveMessageCoverage(const ObjectCoverage& message,
                                                                           const ObjectCoverage& conversation) {
  const auto m = lkCoverageWindowInstants(message);
  if (!m || message.Kind != ObjectKindMessage) {
    return lkFail("effective Message coverage requires valid Message coverage");
  }
  const auto c = lkCoverageWindowInstants(conversation);
  if (!c || conversation.Kind != ObjectKindConversation) {
    return lkFail("effective Message coverage requires valid Conversation coverage");
  }
  if (!(message.Scope == conversation.Scope)) return lkFail("Message and Conversation coverage must have the same scope");
  if (!lkCovers(*c, *m)) return lkFail("Conversation dependency window does not cover Message window");

  const ObjectInstant dayStart = lkDayStart(m->Start);
  const ObjectInstant dayEnd = lkAddDay(dayStart);
  const bool fullDay = m->Start.SameMoment(dayStart) && m->EndExclusive.SameMoment(dayEnd);
  const bool openTail =
      m->Start.SameMoment(dayStart) && lkAfter(m->EndExclusive, dayStart) && m->EndExclusive.Before(dayEnd);
  // Nothing to extend when the day is already full or the Conversation ends at the same moment as
  // the Message.
  if (fullDay || !openTail || !lkAfter(c->EndExclusive, m->EndExclusive)) return message;

  // The Message window may not leave its day, so a later Conversation end is cut to the next
  // midnight.
  const ObjectInstant newEnd = lkAfter(c->EndExclusive, dayEnd) ? dayEnd : c->EndExclusive;
  auto window = NewObjectWindow(message.Window.Start, lkFormat(newEnd));
  if (!window) return std::unexpected(window.error());
  ObjectCoverage result = message;
  result.Window = std::move(*window);
  // Comparing the result with itself serves as validation: Equal comes back only when the new
  // window fits the key. For a tail ending 14:10, a Conversation end of 14:40 passes and 15:05
  // fails, because the leaf still says hour 14. An end cut to midnight fails too, as a two-part
  // leaf needs an end before it.
  if (CompareObjectCoverage(result, result) != CoverageComparison::Equal) {
    return lkFail("effective Message coverage changes the logicalKey bucket");
  }
  return result;
}

std::expected<std::string, errors::Error> NormalizeObservedThrough(std::string_view text) {
  // The spelling is checked before parsing, so the offset must be written out. Fractions are
  // allowed here, unlike in window bounds.
  if (text.empty() || strutil::TrimSpace(text).size() != text.size() || !lkIsStrictRFC3339Lexeme(text)) {
    return lkFail("observedThrough must be RFC3339 with an explicit timezone");
  }
  auto t = lkParseRFC3339(text);
  if (!t) return lkFail(fmt::format("observedThrough must be RFC3339: {}", t.error().reason));
  // Returns the text formatted anew from the parsed instant, in the offset it was given, not the
  // caller's spelling.
  return lkFormatNano(*t);
}

std::expected<std::string, errors::Error> relativePath(std::string_view prefix, const LogicalKey& key) {
  // The key is checked again before it becomes part of a file path.
  if (auto r = ValidateLogicalKeyValue(key); !r) return std::unexpected(r.error());
  std::string path(prefix);
  path += '/';
  path += key.String();
  path += ".json";
  // A clean relative path may still climb out through a leading "..".
  if (path.empty() || path.front() == '/' || pathutils::CleanSlashPath(path) != path || path.starts_with("../")) {
    // A ".." as the key's first segment would give "objects/../", which cleaning shortens, so the
    // comparison with the cleaned path refuses it.
    return lkFail("derived path is unsafe");
  }
  return path;
}

std::expected<std::string, errors::Error> ObjectRelativePath(const LogicalKey& key) {
  return relativePath("objects", key);
}

}  // namespace sellbox::objectcontract
