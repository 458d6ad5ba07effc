#include "app/hotproduct/claim_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::hotproduct {

// Compiled on first use, so commands that never check a delivery pay nothing.
const re2::RE2& numberCharPattern() {
  static const re2::RE2 re(kNumberCharPattern);
  return re;
}

const re2::RE2& hundredPercentPattern() {
  static const re2::RE2 re(kHundredPercentPattern);
  return re;
}

const re2::RE2& fractionPattern() {
  static const re2::RE2 re(kFractionPattern);
  return re;
}

const re2::RE2& platformCountPattern() {
  static const re2::RE2 re(kPlatformCountPattern);
  return re;
}

}  // namespace sellbox::app::hotproduct
