// Patterns of the competitor report files: the characters a report title
// loses when it becomes a file stem, the reserved device names of Windows,
// and the top-N heading of a report. Compiled once, on first use; safe from
// any thread.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace sellbox::app::competitor {

// Backslash, slash, colon, asterisk, question mark, double quote, angle
// brackets, vertical bar and U+0000 to U+001F; each is replaced by a space.
inline constexpr std::string_view kReportUnsafeCharsPattern = R"([\\/:*?"<>|\x00-\x1f])";
// A stem that is a reserved device name, with or without an extension, in any
// letter case; such a stem gets kReportReservedNamePrefix.
inline constexpr std::string_view kReportReservedNamePattern =
    R"((?i)^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$)";
inline constexpr std::string_view kReportReservedNamePrefix = "竞品分析-";
// A level-one heading announcing a top N; the capture is N (one or two digits).
inline constexpr std::string_view kReportTopHeadingPattern = R"((?im)^#\s+.*?\btop\s*([0-9]{1,2})\b)";

[[nodiscard]] const re2::RE2& reportUnsafeCharsPattern();
[[nodiscard]] const re2::RE2& reportReservedNamePattern();
[[nodiscard]] const re2::RE2& reportTopHeadingPattern();

}  // namespace sellbox::app::competitor
