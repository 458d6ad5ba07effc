/*
 * Produces text for log records: compact durations, URLs stripped of their sensitive parts, and
 * timestamps with a zone offset. Durations and timestamps both work on integer nanoseconds, so no
 * digit is lost to rounding, and both drop trailing zeros from the fraction.
 */
#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "logging/format.hpp"
#include "strutil/url.hpp"

namespace sellbox::logging_internal {

namespace {

// Appends the integer part of v / 10^prec and its fraction without trailing
// zeros (no point when the fraction is zero).
void appendScaled(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += fmt::format("{}", v / scale);
  if (prec == 0) return;
  // Padding to prec digits keeps leading zeros: 1005 with prec 3 gives "005" and so "1.005", where
  // an unpadded 5 would read as "1.5".
  std::string frac = fmt::format("{:0{}}", v % scale, prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be passed in lowercase.
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'';
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) return "0s";
  // Through unsigned so that the most negative value keeps its magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  // Two's complement negation in unsigned arithmetic, which is defined even for the minimum,
  // whereas negating the signed count would overflow.
  if (count < 0) u = ~u + 1;

  std::string out = count < 0 ? "-" : "";
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    appendScaled(out, u, 0);
    out += "ns";
  } else if (u < kMilli) {
    appendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < kSecond) {
    appendScaled(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t totalSeconds = u / kSecond;
    // Minutes and hours are running totals, reduced when printed. 3723.5 seconds give 62 minutes
    // and 1 hour, printed as "1h2m3.5s"; exactly one hour gives "1h0m0s".
    const std::uint64_t minutes = totalSeconds / 60;
    const std::uint64_t hours = minutes / 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    if (minutes > 0) out += fmt::format("{}m", minutes % 60);
    appendScaled(out, (totalSeconds % 60) * kSecond + u % kSecond, 9);
    out += "s";
  }
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (!startsWithNoCase(rest, "http://") && !startsWithNoCase(rest, "https://")) {
      out += text[i++];
      continue;
    }
    std::size_t end = 0;
    while (end < rest.size() && !endsURL(rest[end])) ++end;
    const std::string_view url = rest.substr(0, end);
    // The query and fragment are cut before the user info is removed. Without either,
    // find_first_of returns npos and the whole URL is kept.
    out += strutil::URLWithoutUserinfo(url.substr(0, url.find_first_of("?#")));
    // Skips the full original URL, including the part just cut, so none of it is copied by the
    // loop.
    i += end;
  }
  return out;
}

}  // namespace sellbox::logging_internal

namespace sellbox::logging {
namespace {

std::string formatTime(std::chrono::system_clock::time_point t, bool utc) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: half a second before the
  // epoch becomes second -1 with a fraction of 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc || localtime_r(&tt, &tm) == nullptr) {
    // Out of the calendar's range: fall back to UTC fields so the record stays readable.
    gmtime_r(&tt, &tm);
    tm.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is nonzero here, so the trimming loop stops at a digit.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is taken off before dividing so both fields stay positive: -12600 seconds become
    // 210 minutes and print as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) { return formatTime(t, false); }
std::string FormatTimeUTC(std::chrono::system_clock::time_point t) { return formatTime(t, true); }

}  // namespace sellbox::logging
