// Report rendering: an analysis report written in Markdown (report.md)
// becomes a customer-facing HTML page (report.html). Rendering is also a
// gate: a report below its skill's quality bar is not rendered, and a page
// that fails the link self-check or shows table separators is a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "render/checks.hpp"

namespace sellbox::render {

// Visible text for a link of its kind, given the lower-cased host (without
// port) and the lower-cased path; nullopt when the link is not its kind.
using LinkHandler = std::function<std::optional<std::string>(std::string_view host, std::string_view path)>;

// "打开商品" for product pages, "打开店铺" for store sites of each marketplace.
[[nodiscard]] std::optional<std::string> VeltrixLinkHandler(std::string_view host, std::string_view path);
[[nodiscard]] std::optional<std::string> AmazonLinkHandler(std::string_view host, std::string_view path);
[[nodiscard]] std::optional<std::string> LinkWexoHandler(std::string_view host, std::string_view path);

using SectionMap = std::map<std::string, std::vector<std::string>>;  // section name -> keywords

struct SkillConfig {
  std::string Subtitle;
  std::string FallbackTitle;
  std::int64_t MinValidMDLength = 0;  // characters of the trimmed report
  SectionMap QualitySections;
  std::vector<LinkHandler> LinkHandlers;
  std::map<std::string, SectionMap> TemplateSections;  // template -> replacement sections
  bool CheckMarkdownTable = false;
  bool MDSourceIsPath = false;
  bool IncludeTemplateInOutput = false;
};

// The configuration of a skill key ("hp", "ma", "bo", "dd", "pwexo"; exact,
// lower case); nullptr for any other key. Built on first use, read-only.
[[nodiscard]] const SkillConfig* LookupSkill(std::string_view skill);

struct ReportInput {
  std::string InputPath;       // report.md
  std::string HTMLOutputPath;  // report.html
  std::string Skill;
  std::string Template;  // only for a skill with template sections
  std::string Title;     // empty: inferred
  bool AllowMissingSections = false;
};

struct ReportOutput {
  bool OK = false;
  std::string HTMLPath;  // absolute
  std::string MDSource;  // absolute input path or "input"
  QualityResult MarkdownQuality;
  LinkCheckResult LinkCheck;  // only Anchors is carried
  std::string Template;       // omitted from JSON when empty
};

// {"ok", "html_path", "md_source", "markdown_quality", "link_check", "template"?}.
[[nodiscard]] nlohmann::ordered_json ToJSON(const ReportOutput& out);

// Renders report.md to report.html. Both paths must pass the flag-path
// checks (input "--input", output "--html-output") and differ. Failures
// before the page is written leave no output file (the output directory is
// created, though); a failed read-back link check and a TableSeparatorError
// (leaked separator cells) come after the page was written and leave it.
[[nodiscard]] std::expected<ReportOutput, errors::Error> Report(const ReportInput& input);

// The trimmed text of the first level-1 heading ("# Title"), else fallback.
[[nodiscard]] std::string InferTitle(std::string_view markdown, std::string_view fallback);

// The complete page: title, subtitle, the missing-sections banner and the
// converted body.
[[nodiscard]] std::string HTMLPage(std::string_view markdown, std::string_view title, std::string_view subtitle,
                                         const std::vector<LinkHandler>& handlers,
                                         const std::vector<std::string>& missingSections);

}  // namespace sellbox::render
