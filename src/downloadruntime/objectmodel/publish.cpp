/*
 * Builds and checks the proof that a source was read up to a given instant.
 * NewCompletePaginationProof normalizes the instant and marks the proof as covering the full
 * window. ValidateSourceObservationProof later compares it with an object window, using
 * parseObservedThroughInstant to turn the text into seconds, nanoseconds and an offset. Failures
 * come back as errors in the result.
 */
#include "downloadruntime/objectmodel/publish.hpp"

#include <array>

#include "downloadruntime/objectcontract/errorkind.hpp"

namespace sellbox::downloadruntime::objectmodel {

namespace {

namespace oc = objectcontract;

// Accepts exactly `count` ASCII digits, without sign or space, and leaves `out` alone on failure.
// Callers ask for at most 4 digits, so the int cannot overflow.
bool omPubDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// 2000 is a leap year, 1900 is not.
bool omPubLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int omPubDaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && omPubLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t omPubDaysFromCivil(std::int64_t y, int m, int d) {
  // Counts January and February as months of the year before, so a leap day falls at the end of
  // the counted year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

std::expected<oc::ObjectInstant, errors::Error> parseObservedThroughInstant(std::string_view text) {
  const auto invalid = [] { return std::unexpected(oc::ContractError("observedThrough is invalid")); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The 19 characters of date and time plus at least one for the zone make 20, so the fixed
  // positions read here exist.
  if (text.size() < 20 || !omPubDigits(text, 0, 4, year) || text[4] != '-' || !omPubDigits(text, 5, 2, month) ||
      text[7] != '-' || !omPubDigits(text, 8, 2, day) || text[10] != 'T' || !omPubDigits(text, 11, 2, hour) ||
      text[13] != ':' || !omPubDigits(text, 14, 2, minute) || text[16] != ':' || !omPubDigits(text, 17, 2, second)) {
    return invalid();
  }
  // The month is tested before omPubDaysInMonth uses it as a table index. A leap second, written
  // as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > omPubDaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return invalid();
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and do not count.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return invalid();
    // Scales the fraction to nanoseconds: `.5` leaves 5 after one digit, and eight more zeros make
    // 500000000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    // The zone must fill the rest of the text, so anything after `Z` or `+02:00` makes it invalid.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !omPubDigits(zone, 1, 2, oh) || zone[3] != ':' ||
        !omPubDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return invalid();
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  oc::ObjectInstant instant;
  // Local time minus its offset gives UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0. The day
  // count is 64-bit, which keeps the whole sum 64-bit.
  instant.UnixSeconds = omPubDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  instant.Nanos = nanos;
  instant.OffsetSeconds = offset;
  return instant;
}

std::expected<SourceObservationProof, errors::Error> NewCompletePaginationProof(std::string_view observedThrough) {
  auto normalized = oc::NormalizeObservedThrough(observedThrough);
  if (!normalized) return std::unexpected(normalized.error());
  SourceObservationProof proof;
  proof.kind_ = sourceObservationProofKind::completePagination;
  proof.observedThrough_ = std::move(*normalized);
  proof.fullSourceWindow_ = true;
  return proof;
}

// Reads the private fields for the validation below.
struct SourceObservationProofAccess {
  static sourceObservationProofKind kind(const SourceObservationProof& p) { return p.kind_; }
  static bool full(const SourceObservationProof& p) { return p.fullSourceWindow_; }
};

std::expected<ValidatedSourceObservation, errors::Error> ValidateSourceObservationProof(
    const SourceObservationProof& proof, std::string_view windowStart, std::string_view windowEndExclusive) {
  // A proof not marked as covering the full window is turned away before its instant or the window
  // is looked at.
  if (!SourceObservationProofAccess::full(proof)) {
    return std::unexpected(oc::ContractError("Source observation proof is incomplete"));
  }
  auto normalized = oc::NormalizeObservedThrough(proof.ObservedThrough());
  if (!normalized) return std::unexpected(normalized.error());
  auto window = oc::ValidateObjectWindow(windowStart, windowEndExclusive);
  if (!window) return std::unexpected(window.error());
  auto observed = parseObservedThroughInstant(*normalized);
  if (!observed) return std::unexpected(observed.error());
  if (SourceObservationProofAccess::kind(proof) != sourceObservationProofKind::completePagination) {
    return std::unexpected(oc::ContractError("unsupported Source observation proof"));
  }
  // Compares parsed instants rather than texts. An observation that ends before or after the
  // window's end is refused.
  if (!observed->SameMoment(window->EndExclusive)) {
    return std::unexpected(oc::ContractError("complete pagination observedThrough must equal window.endExclusive"));
  }
  // Hands on the normalized text, not the form the proof held.
  return ValidatedSourceObservation{std::move(*normalized), true};
}

}  // namespace sellbox::downloadruntime::objectmodel
