// Patterns with which the hot-product delivery check reads a completion
// claim, to make sure it claims no more coverage than the delivery has.
// Half-width and full-width digits count alike. Compiled once, on first use;
// safe from any thread.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace sellbox::app::hotproduct {

// Any digit or Chinese numeral: a claim without words of full coverage that
// holds one is a scoped (partial) claim.
inline constexpr std::string_view kNumberCharPattern = "[0-9０-９一二两三四五六七八九十]";
// 100 per cent, in half-width or full-width characters.
inline constexpr std::string_view kHundredPercentPattern = R"((?:1|１)(?:0|０){2}\s*[％%])";
// A fraction such as 3/3; captures: numerator, denominator.
inline constexpr std::string_view kFractionPattern = R"(([0-9０-９]+)\s*[/／]\s*([0-9０-９]+))";
// A number of platforms in Chinese numerals; capture: the numerals.
inline constexpr std::string_view kPlatformCountPattern = R"(([一二两三四五六七八九十]+)\s*个?平台)";

[[nodiscard]] const re2::RE2& numberCharPattern();
[[nodiscard]] const re2::RE2& hundredPercentPattern();
[[nodiscard]] const re2::RE2& fractionPattern();
[[nodiscard]] const re2::RE2& platformCountPattern();

}  // namespace sellbox::app::hotproduct
