#include "app/competitor/report/report_file_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::competitor {

// Compiled on first use, so commands that never name a report file pay nothing.
const re2::RE2& competitorReportUnsafeCharsPattern() {
  static const re2::RE2 re(kCompetitorReportUnsafeCharsPattern);
  return re;
}

const re2::RE2& competitorReportReservedNamePattern() {
  static const re2::RE2 re(kCompetitorReportReservedNamePattern);
  return re;
}

const re2::RE2& competitorReportTopHeadingPattern() {
  static const re2::RE2 re(kCompetitorReportTopHeadingPattern);
  return re;
}

}  // namespace sellbox::app::competitor
