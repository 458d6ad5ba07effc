// direct_answer.md: the short Chinese answer a hot-product delivery ends
// with, built from the finished manifest (and the agent's own summary body
// when finalize found it safe to show). It never claims more than the
// manifest supports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/hotproduct/delivery.hpp"

namespace sellbox::app::hotproduct {

[[nodiscard]] std::string buildHotProductDirectAnswer(const std::vector<std::string>& issues, std::string_view body,
                                                      const Manifest& manifest);
void writeHotProductCoverageText(std::string& out, const Manifest& manifest);
[[nodiscard]] bool coverageShowsProblem(const Manifest& manifest);
[[nodiscard]] std::string userFacingCoverageMissing(std::string_view coverageMissing);
[[nodiscard]] bool looksUserFacingCoverageReason(std::string_view text);

}  // namespace sellbox::app::hotproduct
