/*
 * Turns the pattern texts of the header into shared RE2 objects, one accessor per pattern. Most
 * accessors go through the compiled template; the product-link one assembles its text at run time
 * and keeps its own static. Callers get references to objects that live until static destruction,
 * so they must not free them.
 */
#include "app/productresearch/report_patterns.hpp"

#include <re2/re2.h>

#include <string>

namespace sellbox::app::productresearch {
namespace {

// One static per pattern text: compiled on first use, so a command that never
// validates a report pays nothing. The tests check that every text compiles.
template <const std::string_view& Text>
const re2::RE2& compiled() {
  // Each Text argument instantiates its own function and so its own static, which C++ initializes
  // once even under concurrent first calls.
  static const re2::RE2 re(Text);
  return re;
}

}  // namespace

const re2::RE2& jungleScoutSummaryHeadingPattern() {
  return compiled<kJungleScoutSummaryHeadingPattern>();
}

const re2::RE2& jungleScoutDimensionHeaderPattern() {
  return compiled<kJungleScoutDimensionHeaderPattern>();
}

const re2::RE2& jungleScoutTableSeparatorPattern() {
  return compiled<kJungleScoutTableSeparatorPattern>();
}

const re2::RE2& jungleScoutProductEvidencePattern() {
  return compiled<kJungleScoutProductEvidencePattern>();
}

const re2::RE2& jungleScoutProductColumnPattern() {
  return compiled<kJungleScoutProductColumnPattern>();
}

const re2::RE2& jungleScoutPlaceholderPattern() { return compiled<kJungleScoutPlaceholderPattern>(); }

const re2::RE2& jungleScoutASINPattern() { return compiled<kJungleScoutASINPattern>(); }

const re2::RE2& jungleScoutAmazonLinkPattern() {
  // QuoteMeta makes the host's dot literal, so "amazonxcom/dp/" does not match. The (?i) covers
  // the ASIN too: "b0abcdefgh" matches in a link, though not with jungleScoutASINPattern.
  static const re2::RE2 re(R"((?i)\b)" + re2::RE2::QuoteMeta(kUSProductPageHost) + "/dp/(" +
                           std::string(kJungleScoutASINPattern) + ")");
  return re;
}

const re2::RE2& jungleScoutDecisionTablePattern() {
  return compiled<kJungleScoutDecisionTablePattern>();
}

const re2::RE2& jungleScoutDirectionHeadingPattern() {
  return compiled<kJungleScoutDirectionHeadingPattern>();
}

const re2::RE2& jungleScoutSectionHeadingPattern() {
  return compiled<kJungleScoutSectionHeadingPattern>();
}

}  // namespace sellbox::app::productresearch
