#include "app/businessdata/patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::businessdata {
namespace {

// One static per pattern text: compiled on first use, so a command that never
// reads a business-data question pays nothing. The tests check that every
// text compiles.
template <const std::string_view& Text>
const re2::RE2& businessDataCompiled() {
  static const re2::RE2 re(Text);
  return re;
}

}  // namespace

const re2::RE2& businessDataMonthDayRangePattern() { return businessDataCompiled<kBusinessDataMonthDayRangePattern>(); }

const re2::RE2& businessDataNumericDateRangePattern() {
  return businessDataCompiled<kBusinessDataNumericDateRangePattern>();
}

const re2::RE2& businessDataNumericDateRangeTextPattern() {
  return businessDataCompiled<kBusinessDataNumericDateRangeTextPattern>();
}

const re2::RE2& businessDataMonthRangePattern() { return businessDataCompiled<kBusinessDataMonthRangePattern>(); }

const re2::RE2& businessDataYearMonthPattern() { return businessDataCompiled<kBusinessDataYearMonthPattern>(); }

const re2::RE2& businessDataWholeYearPattern() { return businessDataCompiled<kBusinessDataWholeYearPattern>(); }

const re2::RE2& businessDataClickThresholdPattern() {
  return businessDataCompiled<kBusinessDataClickThresholdPattern>();
}

const re2::RE2& businessDataConversionRateThresholdPattern() {
  return businessDataCompiled<kBusinessDataConversionRateThresholdPattern>();
}

const re2::RE2& businessDataOpportunityThresholdPattern() {
  return businessDataCompiled<kBusinessDataOpportunityThresholdPattern>();
}

}  // namespace sellbox::app::businessdata
