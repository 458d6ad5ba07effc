#include "app/competitor/report/report_file_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::competitor {

// Compiled on first use, so commands that never name a report file pay nothing.
const re2::RE2& reportUnsafeCharsPattern() {
  static const re2::RE2 re(kReportUnsafeCharsPattern);
  return re;
}

const re2::RE2& reportReservedNamePattern() {
  static const re2::RE2 re(kReportReservedNamePattern);
  return re;
}

const re2::RE2& reportTopHeadingPattern() {
  static const re2::RE2 re(kReportTopHeadingPattern);
  return re;
}

}  // namespace sellbox::app::competitor
