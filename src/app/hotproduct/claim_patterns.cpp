#include "app/hotproduct/claim_patterns.hpp"

#include <re2/re2.h>

namespace sellbox::app::hotproduct {

// Compiled on first use, so commands that never check a delivery pay nothing.
const re2::RE2& hotProductNumberCharPattern() {
  static const re2::RE2 re(kHotProductNumberCharPattern);
  return re;
}

const re2::RE2& hotProductHundredPercentPattern() {
  static const re2::RE2 re(kHotProductHundredPercentPattern);
  return re;
}

const re2::RE2& hotProductFractionPattern() {
  static const re2::RE2 re(kHotProductFractionPattern);
  return re;
}

const re2::RE2& hotProductPlatformCountPattern() {
  static const re2::RE2 re(kHotProductPlatformCountPattern);
  return re;
}

}  // namespace sellbox::app::hotproduct
