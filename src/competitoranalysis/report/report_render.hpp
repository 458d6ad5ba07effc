// The customer page of a competitor report: the authored Markdown converted
// as GitHub Flavored Markdown (raw HTML never passes), an allowlist
// sanitiser that keeps only absolute web links opening safely, customer
// wording in place of internal terms, the content gates of a formal and of a
// custom report, and the self-check of the whole page before and after it
// is written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctx/context.hpp"
#include "errors/error.hpp"

namespace sellbox::competitoranalysis {

struct ReportMarkdownQuality {
  std::int64_t Characters = 0;
  std::vector<std::string> MissingRequiredSections;
};

struct ReportLinkCheck {
  std::int64_t Anchors = 0;
  std::int64_t BareURLs = 0;
  std::int64_t NestedAnchors = 0;
  std::int64_t EmptyHref = 0;
  std::int64_t PreWriteAnchors = 0;
};

struct RenderReportResult {
  bool OK = false;
  std::string HTMLPath;
  std::string MDSource;
  ReportMarkdownQuality MarkdownQuality;
  ReportLinkCheck LinkCheck;
};

[[nodiscard]] nlohmann::ordered_json toJSON(const ReportMarkdownQuality& q);
[[nodiscard]] nlohmann::ordered_json toJSON(const ReportLinkCheck& l);
[[nodiscard]] nlohmann::ordered_json toJSON(const RenderReportResult& r);

inline constexpr std::string_view kDefaultReportTitle = "韦特力博易站竞品分析报告";
inline constexpr std::int64_t kFormalReportMinCharacters = 1500;

// A content gate over the visible text of the sanitised body (the pipeline
// has it from the sanitised tree; the body gates below compute it).
using ReportContentGate =
    std::function<std::expected<ReportMarkdownQuality, errors::Error>(const std::string& visible_text)>;
[[nodiscard]] std::expected<ReportMarkdownQuality, errors::Error> formalReportGate(const std::string& visible_text);
[[nodiscard]] std::expected<ReportMarkdownQuality, errors::Error> customReportGate(const std::string& visible_text);

[[nodiscard]] std::expected<RenderReportResult, errors::Error> RenderReportContext(const ctx::Context& context,
                                                                                   const std::string& markdown_path,
                                                                                   const std::string& html_path,
                                                                                   const std::string& title);
[[nodiscard]] std::expected<RenderReportResult, errors::Error> RenderCustomReportContext(
    const ctx::Context& context, const std::string& markdown_path, const std::string& html_path,
    const std::string& title);
[[nodiscard]] std::expected<RenderReportResult, errors::Error> renderReportContext(const ctx::Context& context,
                                                                                   const std::string& markdown_path,
                                                                                   const std::string& html_path,
                                                                                   const std::string& title,
                                                                                   const ReportContentGate& gate);

// The converted and sanitised body of a Markdown text, and the title of its
// first level-one heading (empty when there is none).
struct RenderedReportBody {
  std::string body;
  std::string title;
  std::string visible;  // the body's visible text
};
[[nodiscard]] std::expected<RenderedReportBody, errors::Error> renderReportBody(std::string_view markdown);
// The converter's own HTML, without sanitising (what the benchmark compares).
[[nodiscard]] std::string convertReportMarkdown(std::string_view markdown);

[[nodiscard]] std::string sanitizeReportText(std::string_view text);
[[nodiscard]] std::expected<std::string, errors::Error> sanitizeRenderedFragment(std::string_view html,
                                                                               std::string* visible_text = nullptr);
[[nodiscard]] std::pair<std::string, std::string> splitTrailingURLPunctuation(std::string_view run);
[[nodiscard]] std::string renderReportShell(std::string_view title, std::string_view body);
[[nodiscard]] std::expected<void, errors::Error> writeReportAtomically(const ctx::Context& context,
                                                                       const std::string& path, std::string_view page);

// The checks.
[[nodiscard]] std::expected<std::string, errors::Error> visibleReportText(std::string_view fragment);
[[nodiscard]] std::expected<ReportMarkdownQuality, errors::Error> validateRenderedReportBody(const std::string& body);
[[nodiscard]] std::expected<ReportMarkdownQuality, errors::Error> validateCustomRenderedReportBody(
    const std::string& body);
// The counters also on failure.
struct GeneratedHTMLCheck {
  ReportLinkCheck counts;
  errors::Error err;
};
[[nodiscard]] GeneratedHTMLCheck validateGeneratedHTML(std::string_view page);
// The byte ranges of the URL runs of a text: "http" or "https" in any case,
// "://", then characters up to ASCII white space, "<", ">", '"' or "'".
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> reportURLRuns(std::string_view text);

}  // namespace sellbox::competitoranalysis
