// The vocabulary the competitor code shares beyond the collection engine:
// collection status words, the customer-facing rewrites of engine terms, the
// report headings and line shapes, identifier shapes, the country labels and
// the listing audit row labels. Every pattern is compiled on first use and
// read-only after that, so any thread may use them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace sellbox::competitoranalysis {

// "not_called", "success_with_data", "success_empty", "failed", "partial".
[[nodiscard]] const std::vector<std::string>& collectionStatuses();
[[nodiscard]] bool isCollectionStatus(std::string_view status);

// Fixed texts replaced left to right without overlaps; at each position the
// first pair (in table order) whose old text starts there wins.
class TextReplacer {
 public:
  explicit TextReplacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  [[nodiscard]] std::string Replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The draft-order index terms of shop-product evidence in reader words.
[[nodiscard]] const TextReplacer& orderIndexTermReplacer();

struct PatternReplacement {
  const re2::RE2* pattern;
  std::string replacement;
};
// Engine words turned into reader words in report texts, applied in order.
[[nodiscard]] const std::vector<PatternReplacement>& technicalTermReplacements();

struct ReportSectionPattern {
  std::string id;
  const re2::RE2* heading;
};
// The required sections of a report, by their Markdown headings.
[[nodiscard]] const std::vector<ReportSectionPattern>& reportSectionPatterns();

[[nodiscard]] const re2::RE2& storeDomainLabelPattern();
[[nodiscard]] const re2::RE2& numericIDPattern();
[[nodiscard]] const re2::RE2& semanticVersionPattern();
// The capture is the product identifier.
[[nodiscard]] const re2::RE2& productIDSuffixPattern();
[[nodiscard]] const re2::RE2& followUpHeadingPattern();
[[nodiscard]] const re2::RE2& markdownHeadingPattern();
[[nodiscard]] const re2::RE2& dataSourceHeadingPattern();
[[nodiscard]] const re2::RE2& bareURLPattern();
[[nodiscard]] const re2::RE2& digitsOnlyPattern();
[[nodiscard]] const re2::RE2& codeLanguageClassPattern();
[[nodiscard]] const re2::RE2& literalTableSeparatorPattern();
// Captures: the link text and the target.
[[nodiscard]] const re2::RE2& markdownLinkPattern();
[[nodiscard]] const re2::RE2& tableSeparatorLinePattern();
[[nodiscard]] const re2::RE2& headingLinePattern();
[[nodiscard]] const re2::RE2& thematicBreakPattern();
[[nodiscard]] const re2::RE2& summaryHeadingPattern();
[[nodiscard]] const re2::RE2& gapHeadingPattern();
// The capture is the target.
[[nodiscard]] const re2::RE2& markdownLinkTargetPattern();
[[nodiscard]] const re2::RE2& indexDisclaimerPattern();
[[nodiscard]] const re2::RE2& orderCountTermPattern();
[[nodiscard]] const re2::RE2& unresolvedUnitPattern();
[[nodiscard]] const re2::RE2& isoDatePattern();
[[nodiscard]] const re2::RE2& decimalNumberPattern();
// ",", ";" and "|" runs between supplier product names (no slash, unlike the
// keyword separators).
[[nodiscard]] const re2::RE2& listSeparatorPattern();

// Two-letter country code (upper case, plus "UK") to its short Chinese name.
[[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& countryLabelTable();
// The Chinese name of the trimmed, upper-cased code, else that code itself.
[[nodiscard]] std::string customerProfileCountryLabel(std::string_view code);

struct ListingFieldRowLabels {
  std::string_view field;
  std::vector<std::string_view> labels;
};
// Listing audit field key to the row labels that name it in an audit table,
// in display order.
[[nodiscard]] const std::vector<ListingFieldRowLabels>& listingFieldRowLabels();

}  // namespace sellbox::competitoranalysis
