// The checks that guard report rendering: the quality gate of report.md,
// the link self-check of the rendered page and the count of Markdown table
// separators that leaked into table cells.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace sellbox::render {

struct SkillConfig;

struct QualityResult {
  std::int64_t Characters = 0;                       // Unicode characters of the trimmed report
  std::vector<std::string> MissingRequiredSections;  // allowed to be missing; sorted
  std::optional<bool> HasTable;                      // only for table-checking skills
  bool Exempted = false;
};

struct LinkCheckResult {
  std::int64_t Anchors = 0;
  std::int64_t BareURLs = 0;
  std::int64_t NestedAnchors = 0;
  std::int64_t EmptyHref = 0;
};

// Carried by the error of leaked table separators (errors::As finds it);
// the page at HTMLPath has been written.
struct TableSeparatorError {
  std::int64_t Count = 0;
  std::string HTMLPath;
};
// "table separator leaked into table cells (N cells)".
[[nodiscard]] errors::Error NewTableSeparatorError(std::int64_t count, std::string htmlPath);

// Carried by the error of a report that fails the quality gate: what
// failed it, so a caller can tell which problems allowing missing sections
// waives (Sections) and which nothing waives (a report under the minimum
// length).
struct QualityGateError {
  std::vector<std::string> Sections;  // required sections, and the table, found missing
  bool TooShort = false;
  std::int64_t MinimumLength = 0;
};

[[nodiscard]] nlohmann::ordered_json ToJSON(const QualityResult& q);
[[nodiscard]] nlohmann::ordered_json ToJSON(const LinkCheckResult& l);

// Length, required sections by keyword (case-insensitive substring) and,
// for table-checking skills, a Markdown table. Every problem is named in one
// plain error; missing sections may be allowed (then listed in the result),
// a short report never is.
[[nodiscard]] std::expected<QualityResult, errors::Error> ValidateReportMD(std::string_view markdown,
                                                                           const SkillConfig& skill,
                                                                           std::string_view templateName,
                                                                           bool allowMissingSections);

// No visible URL outside scripts and style sheets, and every anchor a full
// web URL opening in a new tab with rel "noopener noreferrer". `result` gets
// the counters also on failure; the error names up to ten problems.
[[nodiscard]] std::expected<LinkCheckResult, errors::Error> ValidateHTMLLinks(std::string_view html,
                                                                              LinkCheckResult* result = nullptr);

// Table cells whose trimmed text is a separator such as "---" or ":--".
[[nodiscard]] std::int64_t CountLeakedTableSeparators(std::string_view html);

}  // namespace sellbox::render
