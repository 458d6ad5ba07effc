// Patterns with which the business-data questions read a Chinese question:
// explicit report periods (day ranges, month ranges, one month, a whole year)
// and the thresholds of an ad-region condition group. Each is compiled once,
// on first use, and never changes; the accessors are safe from any thread.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace sellbox::app::businessdata {

// A day range with 年, 月 and 日 (years optional). Captures: start year, month,
// day, end year, month, day; an absent year captures nothing.
inline constexpr std::string_view kMonthDayRangePattern =
    R"((?:(\d{4})年)?(\d{1,2})月(\d{1,2})日?\s*(?:至|到|[-~～—])\s*(?:(\d{4})年)?(\d{1,2})月(\d{1,2})日)";
// A day range in digits. Captures: start year, its separator, month, separator,
// day, end year, its separator, month, separator, day; the separators are
// captured so that a range mixing ".", "/" and "-" can be refused.
inline constexpr std::string_view kNumericDateRangePattern =
    R"((?:(\d{4})([./-]))?(\d{1,2})([./-])(\d{1,2})\s*(?:至|到|[-~～—])\s*(?:(\d{4})([./-]))?(\d{1,2})([./-])(\d{1,2}))";
// The same shape as the numeric range without captures: text that looks like a
// range, resolvable or not.
inline constexpr std::string_view kNumericDateRangeTextPattern =
    R"((?:\d{4}[./-])?\d{1,2}[./-]\d{1,2}\s*(?:至|到|[-~～—])\s*(?:\d{4}[./-])?\d{1,2}[./-]\d{1,2})";
// A month range. Captures: start year, month, end year, month.
inline constexpr std::string_view kMonthRangePattern =
    R"((?:(\d{4})年)?(\d{1,2})月?\s*(?:至|到|[-~～—])\s*(?:(\d{4})年)?(\d{1,2})月)";
// One month. Captures: year, month.
inline constexpr std::string_view kYearMonthPattern = R"((\d{4})年(\d{1,2})月)";
// A whole year. Capture: the year.
inline constexpr std::string_view kWholeYearPattern = R"((\d{4})年?\s*(?:各个?月份|全年|年度))";
// Threshold conditions. Captures: the number, then the comparison word
// (及以上, 及以下, 以上 or 以下).
inline constexpr std::string_view kClickThresholdPattern =
    R"(点击量\s*(\d+(?:\.\d+)?)\s*次?\s*(及以上|及以下|以上|以下))";
inline constexpr std::string_view kConversionRateThresholdPattern =
    R"(全站商机转化率\s*(\d+(?:\.\d+)?)\s*%\s*(及以上|及以下|以上|以下))";
inline constexpr std::string_view kOpportunityThresholdPattern =
    R"(全站商机量\s*(\d+(?:\.\d+)?)\s*个?\s*(及以上|及以下|以上|以下))";

[[nodiscard]] const re2::RE2& monthDayRangePattern();
[[nodiscard]] const re2::RE2& numericDateRangePattern();
[[nodiscard]] const re2::RE2& numericDateRangeTextPattern();
[[nodiscard]] const re2::RE2& monthRangePattern();
[[nodiscard]] const re2::RE2& yearMonthPattern();
[[nodiscard]] const re2::RE2& wholeYearPattern();
[[nodiscard]] const re2::RE2& clickThresholdPattern();
[[nodiscard]] const re2::RE2& conversionRateThresholdPattern();
[[nodiscard]] const re2::RE2& opportunityThresholdPattern();

}  // namespace sellbox::app::businessdata
