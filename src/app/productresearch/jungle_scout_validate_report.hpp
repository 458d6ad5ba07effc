// The last gate of a research round: the final report's structure (seven
// sections, eight sub-dimensions, the summary, product and decision tables,
// supplier directions) and its HTML and XLSX companions. Every problem is a
// coded finding, and all of them come back in one validation error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/productresearch/jungle_scout_common.hpp"

namespace re2 {
class RE2;
}

namespace sellbox::app::productresearch {

struct JungleScoutReportFinding {
  std::string Code;
  std::string Category;
  std::string Message;
};

[[nodiscard]] std::vector<JungleScoutReportFinding> jungleScoutReportCompanionFindings(const std::string& reportPath);
[[nodiscard]] std::vector<JungleScoutReportFinding> validateJungleScoutReportStructure(std::string_view text);
[[nodiscard]] std::vector<JungleScoutReportFinding> validateJungleScoutProductTable(std::string_view section);
[[nodiscard]] bool validateJungleScoutDecisionTable(std::string_view section);
// Byte offsets of the first match standing at word boundaries.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> jungleScoutFirstBoundaryMatch(const re2::RE2& re,
                                                                                               std::string_view text);
[[nodiscard]] bool jungleScoutIsSequentialFakeASIN(std::string_view asin);
[[nodiscard]] std::string jungleScoutRowPreview(std::string_view row);
[[nodiscard]] errors::Error jungleScoutReportValidationError(const std::string& reportPath,
                                                            const std::vector<JungleScoutReportFinding>& findings);
[[nodiscard]] std::expected<JSJSON, errors::Error> runJungleScoutValidateReport(const std::string& reportPath,
                                                                                bool contentOnly);

}  // namespace sellbox::app::productresearch
