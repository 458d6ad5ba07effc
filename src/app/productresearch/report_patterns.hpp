// Patterns with which the product-research round validates an authored
// report: section headings, the summary and decision tables, product rows
// and the identifiers and links in them. Compiled once, on first use; safe
// from any thread.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace sellbox::app::productresearch {

// The product-page host of the United States marketplace.
inline constexpr std::string_view kUSProductPageHost = "amazon.com";

// The heading of the section-3 summary; capture: its title.
inline constexpr std::string_view kJungleScoutSummaryHeadingPattern =
    R"((?m)^###\s+(Analysis Summary|分析总结|分析汇总))";
// The header cell of the summary table.
inline constexpr std::string_view kJungleScoutDimensionHeaderPattern = R"(\|\s*(维度|Dimension)\s*\|)";
// The separator row of a Markdown table, matched against one line.
inline constexpr std::string_view kJungleScoutTableSeparatorPattern = R"(^\|[\s\-|:]+\|$)";
// An image or an ASIN-like token: the marks of a product row.
inline constexpr std::string_view kJungleScoutProductEvidencePattern = R"(!\[.*?\]\(|B0[A-Z0-9]{8,})";
// A column header that marks the product table.
inline constexpr std::string_view kJungleScoutProductColumnPattern =
    R"((?i)(ASIN|产品名|Product\s*Title|缩略图|Image))";
// An invented placeholder identifier.
inline constexpr std::string_view kJungleScoutPlaceholderPattern =
    R"((?i)(BSTIER\d*[-_]?\d+|PLACEHOLDER|FAKE-\d+|TIER\d+[-_]\d+))";
// An ASIN: B0 and eight letters or digits.
inline constexpr std::string_view kJungleScoutASINPattern = R"(B0[A-Z0-9]{8})";
// Words of the section-5 decision table.
inline constexpr std::string_view kJungleScoutDecisionTablePattern =
    R"((?i)(选品决策|决策对比|Top\s*Pick|推荐\s*\d|Confidence|置信度))";
// A numbered supplier-direction heading of section 7.
inline constexpr std::string_view kJungleScoutDirectionHeadingPattern = R"((?m)^###\s+(方向|Direction)\s*\d)";
// Any level-three heading.
inline constexpr std::string_view kJungleScoutSectionHeadingPattern = R"((?m)^###\s+)";

[[nodiscard]] const re2::RE2& jungleScoutSummaryHeadingPattern();
[[nodiscard]] const re2::RE2& jungleScoutDimensionHeaderPattern();
[[nodiscard]] const re2::RE2& jungleScoutTableSeparatorPattern();
[[nodiscard]] const re2::RE2& jungleScoutProductEvidencePattern();
[[nodiscard]] const re2::RE2& jungleScoutProductColumnPattern();
[[nodiscard]] const re2::RE2& jungleScoutPlaceholderPattern();
[[nodiscard]] const re2::RE2& jungleScoutASINPattern();
// A product link on kUSProductPageHost, in any letter case: the host, "/dp/"
// and the captured ASIN. The host must start a word, so a look-alike such as
// "notamazon.com" is no link of the marketplace.
[[nodiscard]] const re2::RE2& jungleScoutAmazonLinkPattern();
[[nodiscard]] const re2::RE2& jungleScoutDecisionTablePattern();
[[nodiscard]] const re2::RE2& jungleScoutDirectionHeadingPattern();
[[nodiscard]] const re2::RE2& jungleScoutSectionHeadingPattern();

}  // namespace sellbox::app::productresearch
