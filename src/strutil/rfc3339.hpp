// RFC 3339 instants and calendar dates as text: one reader and one writer
// for every record that stores a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sellbox::strutil {

// A real calendar date written exactly "YYYY-MM-DD".
[[nodiscard]] std::optional<std::chrono::year_month_day> ParseISODate(std::string_view text);

struct RFC3339Instant {
  std::int64_t UnixSeconds = 0;
  std::int32_t Nanos = 0;
  std::int32_t OffsetSeconds = 0;  // the offset it was written with
};

// Why a text is no RFC 3339 instant: it does not even have the shape, or a
// field of it is out of range (`reason` names which).
struct RFC3339Error {
  enum class Kind { Shape, Range };
  Kind kind = Kind::Shape;
  std::string reason;  // empty for Shape
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with every field in
// range; fraction digits past the ninth are dropped. "T" and "Z" must be
// upper case unless `lowerCaseAllowed`.
[[nodiscard]] std::expected<RFC3339Instant, RFC3339Error> ParseRFC3339(std::string_view text,
                                                                       bool lowerCaseAllowed = false);

// The same as a clock reading; nullopt when the text is no instant.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseRFC3339Time(std::string_view text);

// The instant at the given offset ("Z" for 0), with as many fraction digits
// as it needs.
[[nodiscard]] std::string FormatRFC3339(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds = 0);
// The same for a clock reading; `wholeSeconds` drops the fraction.
[[nodiscard]] std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::int32_t offsetSeconds,
                                        bool wholeSeconds = false);
// The clock reading in whole seconds at the machine's own offset then ("Z"
// at UTC): for stamps a person reads beside their own files, never for
// business dates.
[[nodiscard]] std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);
// The instant's wall clock in the machine's own zone, written by a strftime
// pattern ("" when the zone cannot be read): for local stamps in names, logs
// and pages, never for business dates.
[[nodiscard]] std::string FormatLocalTime(std::int64_t unixSeconds, const char* pattern);
[[nodiscard]] std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* pattern);

}  // namespace sellbox::strutil
