// Chinese names of the two-letter country codes the customer-profile tool
// reports visitor countries by.
#pragma once

#include <string>
#include <string_view>

namespace sellbox::competitoranalysis {

// The Chinese name of the code (trimmed, upper-cased), else the upper-cased
// code itself.
[[nodiscard]] std::string customerProfileCountryLabel(std::string_view code);

}  // namespace sellbox::competitoranalysis
