#include "app/chatanalysis/shared/conversation_filter_support.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

#include "chatdownload/source/source_errors.hpp"
#include "biztime/dates.hpp"
#include "app/chatanalysis/shared/message_text.hpp"
#include "storedata/chat_values.hpp"
#include "strutil/rfc3339.hpp"
#include "strutil/strutil.hpp"

namespace sellbox::app::chatanalysis {
using namespace biztime;  // the business-zone calendar
namespace {

using namespace std::chrono;

bool filterSupportCausedBy(const errors::Error& err, const errors::Error& target) {
  if (!err) return false;
  if (err.SameValue(target)) return true;
  for (const errors::Error& cause : err.Causes()) {
    if (filterSupportCausedBy(cause, target)) return true;
  }
  if (const errors::Structured* s = err.Self()) return filterSupportCausedBy(s->Cause, target);
  return false;
}

std::optional<std::int64_t> filterSupportDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Epoch milliseconds of a positive integer value: an integer, a whole
// floating number, a number literal or a string of digits.
std::optional<std::int64_t> filterSupportEpochMillis(const jsonstrict::Value& value, std::string_view text) {
  std::optional<std::int64_t> ms;
  if (value.is_number_integer()) {
    ms = value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
             ? std::nullopt
             : std::optional<std::int64_t>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d < 9.2e18) ms = static_cast<std::int64_t>(d);
  } else if (jsonstrict::IsNumberLiteral(value)) {
    ms = filterSupportDigits(text);
    if (!ms) {
      if (std::optional<double> d = storedata::chatFloat(value); d && std::isfinite(*d) && *d == std::floor(*d) && *d < 9.2e18) {
        ms = static_cast<std::int64_t>(*d);
      }
    }
  } else if (value.is_string()) {
    const bool allDigits = !text.empty() && std::all_of(text.begin(), text.end(), strutil::IsASCIIDigit);
    if (allDigits) ms = filterSupportDigits(text);
  }
  if (ms && *ms > 0 && chatUnixMillisRepresentable(*ms)) return ms;
  return std::nullopt;
}

struct FilterSupportCursor {
  std::string_view s;
  std::size_t i = 0;
  std::optional<int> digits(std::size_t n) {
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (!strutil::IsASCIIDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool done() const { return i == s.size(); }
};

// The instant of a wall-clock date and time east of UTC by `offsetSeconds`.
std::optional<system_clock::time_point> filterSupportWallClock(int y, int mo, int d, int h, int mi, int sec,
                                                               nanoseconds frac, std::int64_t offsetSeconds) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const sys_time<nanoseconds> local =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - seconds(offsetSeconds);
  return time_point_cast<system_clock::duration>(local);
}

std::optional<system_clock::time_point> filterSupportRFC3339(std::string_view text) {
  auto t = strutil::ParseRFC3339(text, /*lowerCaseAllowed=*/true);
  if (!t) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_time<nanoseconds>(seconds(t->UnixSeconds) + nanoseconds(t->Nanos)));
}

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM" in CST.
std::optional<system_clock::time_point> filterSupportCSTText(std::string_view text) {
  FilterSupportCursor c{text};
  auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.take('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !c.take(' ')) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  int sec = 0;
  if (c.take(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    sec = *s;
  }
  if (!c.done()) return std::nullopt;
  return filterSupportWallClock(*y, *mo, *d, *h, *mi, sec, nanoseconds(0), kChatCSTOffsetSeconds);
}

}  // namespace

// The download pipeline owns the value, so a source-time failure here and a
// contract failure there are recognised as one kind.
errors::Error chatErrInvalidSourceContract() { return chatdownload::ErrInvalidSourceContract(); }

bool chatIsInvalidSourceContract(const errors::Error& err) {
  return filterSupportCausedBy(err, chatErrInvalidSourceContract());
}

std::optional<std::pair<std::string, const jsonstrict::Value*>> firstSourceTimeValue(
    const jsonstrict::Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const jsonstrict::Value* value = jsonstrict::Member(object, key);
    if (!value || value->is_null()) continue;
    if (strutil::Blank(storedata::chatAnalysisString(value))) continue;
    return std::make_pair(std::string(key), value);
  }
  return std::nullopt;
}

std::expected<system_clock::time_point, errors::Error> parseSourceTime(const jsonstrict::Value& value,
                                                                                 std::string_view name) {
  if (value.is_string() || value.is_number() || jsonstrict::IsNumberLiteral(value)) {
    const std::string text = strutil::Trim(storedata::chatAnalysisString(value));
    if (std::optional<std::int64_t> ms = filterSupportEpochMillis(value, text)) return chatInstantFromUnixMillis(*ms);
    if (value.is_string()) {
      if (auto t = filterSupportRFC3339(text)) return *t;
      if (auto t = filterSupportCSTText(text)) return *t;
    }
  }
  return std::unexpected(errors::Wrap(
      fmt::format("invalid Source contract: {} must be a positive timestamp or supported time string", name),
      chatErrInvalidSourceContract()));
}

std::expected<system_clock::time_point, errors::Error> conversationSourceTime(
    const jsonstrict::Value& conversation) {
  auto found = firstSourceTimeValue(conversation, {"latestMessageTimestamp"});
  if (!found) {
    if (const jsonstrict::Value* latest = jsonstrict::Member(conversation, "latestMessage");
        latest && latest->is_object()) {
      found = firstSourceTimeValue(*latest, {"timestamp", "sendTime", "sentAt", "time"});
      if (found) found->first = "latestMessage." + found->first;
    }
  }
  if (!found) {
    found = firstSourceTimeValue(conversation, {"conversationModifyTime", "lastActiveTime",
                                                            "lastMessageTime", "lastMsgTime", "modifyTime",
                                                            "gmtModified"});
  }
  if (!found) {
    return std::unexpected(errors::Wrap("invalid Source contract: conversation has no parseable activity time",
                                        chatErrInvalidSourceContract()));
  }
  return parseSourceTime(*found->second, found->first);
}

std::string resolveMessageFilterSender(const jsonstrict::Value& message) {
  // Roles are read through the message text normalisation, so full-width
  // or oddly spaced role names still count.
  for (const char* key : {"from", "senderRole", "sender"}) {
    std::string side = normalizeMessageFilterSender(jsonstrict::Member(message, key));
    if (side != "unknown") return side;
  }
  return "unknown";
}

ChatSilence CalculateSilence(std::int64_t buyerLastMsgMillis, system_clock::time_point now) {
  ChatSilence s;
  s.now = now;
  s.buyerTime = chatInstantFromUnixMillis(buyerLastMsgMillis);
  // Whole hours plus the remainder keeps full precision for long silences.
  const auto diff = duration_cast<nanoseconds>(now - s.buyerTime);
  const auto whole = duration_cast<std::chrono::hours>(diff);
  s.hours = static_cast<double>(whole.count()) + static_cast<double>((diff - whole).count()) / 3.6e12;
  s.days = s.hours / 24;
  struct Level {
    const char* name;
    const char* label;
  };
  Level chosen{"dormant", "长期沉寂（超过30天）"};
  if (s.hours <= 12) {
    chosen = {"active", "活跃（≤12h）"};
  } else if (s.days <= 3) {
    chosen = {"light", "轻度沉寂（12h~3天）"};
  } else if (s.days <= 7) {
    chosen = {"medium", "中度沉寂（3~7天）"};
  } else if (s.days <= 30) {
    chosen = {"heavy", "重度沉寂（7~30天）"};
  }
  s.level = chosen.name;
  s.label = chosen.label;
  s.scenario = s.level == "active" ? "deal-assist" : "activate-marketing";
  return s;
}

}  // namespace sellbox::app::chatanalysis
