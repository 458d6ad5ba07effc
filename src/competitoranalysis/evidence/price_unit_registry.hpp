// The marketplace's price units: numeric codes 1 to 92 with their English
// and Chinese labels.
#pragma once

#include <optional>
#include <string_view>

namespace sellbox::competitoranalysis {

struct PriceUnitLabels {
  std::string_view en, zh;
};

// The labels of a code text (trimmed, a decimal integer from 1 to 92).
[[nodiscard]] std::optional<PriceUnitLabels> resolvePriceUnitCode(std::string_view code);

}  // namespace sellbox::competitoranalysis
