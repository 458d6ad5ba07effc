#include "app/businessdata/patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::businessdata {
namespace {

// One static per pattern text: compiled on first use, so a command that never
// reads a business-data question pays nothing. The tests check that every
// text compiles.
template <const std::string_view& Text>
const re2::RE2& compiledPattern() {
  static const re2::RE2 re(Text);
  return re;
}

}  // namespace

const re2::RE2& monthDayRangePattern() { return compiledPattern<kMonthDayRangePattern>(); }

const re2::RE2& numericDateRangePattern() {
  return compiledPattern<kNumericDateRangePattern>();
}

const re2::RE2& numericDateRangeTextPattern() {
  return compiledPattern<kNumericDateRangeTextPattern>();
}

const re2::RE2& monthRangePattern() { return compiledPattern<kMonthRangePattern>(); }

const re2::RE2& yearMonthPattern() { return compiledPattern<kYearMonthPattern>(); }

const re2::RE2& wholeYearPattern() { return compiledPattern<kWholeYearPattern>(); }

const re2::RE2& clickThresholdPattern() {
  return compiledPattern<kClickThresholdPattern>();
}

const re2::RE2& conversionRateThresholdPattern() {
  return compiledPattern<kConversionRateThresholdPattern>();
}

const re2::RE2& opportunityThresholdPattern() {
  return compiledPattern<kOpportunityThresholdPattern>();
}

}  // namespace sellbox::app::businessdata
